/*
 * Works out how many leading bytes of a unit stay readable, and writes and parses two
 * variable-length number forms, one for the length field and one for list entries. In both, high
 * bits of the first byte tell how many bytes follow, so a reader can check the space left before
 * it reads on. The list record is built from such entries and parsed back with the matching
 * reader. Nothing is kept between calls: the functions work on the caller's buffers and report
 * failure through their return values.
 */
#include "unit_forms.h"

#include <cstring>

#include "bitstream/start_code.h"

namespace vt::units {
namespace {

uint32_t StartCodeAt(const uint8_t* p, uint32_t len) { return p == nullptr ? 0 : vt::StartCodeLengthAt(p, len, 0); }

}  // namespace

int32_t FindSosEnd(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len < 4) return -1;
  // The last position tried is len - 4, so the marker and both length bytes can be read, and the
  // check above keeps len - 3 from wrapping. FF DA 00 0C at offset 10 gives 10 + 2 + 12 = 24,
  // because the segment length counts its own two bytes.
  for (uint32_t p = 0; p < len - 3; ++p) {
    if (data[p] == 0xFF && data[p + 1] == 0xDA) {
      const uint32_t seg = (uint32_t(data[p + 2]) << 8) | data[p + 3];
      return static_cast<int32_t>(p + 2 + seg);
    }
  }
  return -1;
}

uint32_t WriterClearHead(bool audio, uint32_t codec, const uint8_t* unit, uint32_t len) {
  if (audio) return codec == kCodecAac ? 7 : 0;
  switch (codec) {
    case kCodecH264:
    case kCodecH265: {
      const uint32_t sc = StartCodeAt(unit, len);
      if (sc == 0) return kHeadUnknown;
      // The H.265 NAL header takes two bytes, so a 4-byte start code gives 6 here and 4 for H.264.
      return codec == kCodecH265 ? sc + 2 : sc;
    }
    case kCodecMpeg4:
      return 3;
    case kCodecMjpeg: {
      const int32_t end = FindSosEnd(unit, len);
      return end < 0 ? 0 : static_cast<uint32_t>(end);
    }
    case kCodecZav:
      return 20;
    default:
      return 0;
  }
}

uint32_t ReaderClearHead(uint32_t codec, const uint8_t* unit, uint32_t len, uint32_t fallback) {
  switch (codec) {
    case kCodecH264:
    case kCodecH265:
    case kCodecSvac: {
      uint32_t sc = StartCodeAt(unit, len);
      if (sc == 0) sc = fallback;
      return codec == kCodecH265 ? sc + 2 : sc;
    }
    case kCodecMpeg4:
      return 3;
    case kCodecMjpeg: {
      const int32_t end = FindSosEnd(unit, len);
      return end < 0 ? kHeadUnknown : static_cast<uint32_t>(end);
    }
    case kCodecZav:
      return 20;
    case kCodecAac:
      return len < 7 ? kHeadUnknown : 7;
    default:
      return 0;
  }
}

// The first byte holds six value bits and each further byte eight, which gives the bounds 2^6,
// 2^14, 2^22 and 2^30.
uint32_t LengthPrefixSize(uint32_t unit_len) {
  if (unit_len < 64) return 2;
  if (unit_len < 16384) return 3;
  if (unit_len < 0x400000) return 4;
  if (unit_len < 0x40000000) return 5;
  return 0;
}

uint32_t WriteLengthPrefix(uint8_t* out, uint32_t v, uint32_t unit_len) {
  const uint32_t size = LengthPrefixSize(unit_len);
  if (size == 0) return 0;
  const uint32_t n = size - 2;  // bytes behind the first
  // The class follows unit_len, so v must not exceed unit_len or its high bits can be lost. With v
  // = 95 and unit_len = 100, n is 1 and the bytes are 40 5F 40, the last one being the marker.
  out[0] = static_cast<uint8_t>((n << 6) | ((v >> (8 * n)) & 0x3F));
  for (uint32_t i = 1; i <= n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - i)));
  out[n + 1] = kLengthMarker;
  return size;
}

bool ReadLengthField(const uint8_t* p, uint32_t avail, uint32_t* value, uint32_t* field_size) {
  if (p == nullptr || avail < 1) return false;
  const uint32_t n = p[0] >> 6;
  if (avail < n + 1) return false;
  uint32_t v = p[0] & 0x3Fu;
  for (uint32_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
  *value = v;
  *field_size = n + 1;
  return true;
}

uint32_t ListEntrySize(uint32_t len) {
  if (len < 32) return 1;
  if (len < 8192) return 2;
  if (len < 0x200000) return 3;
  if (len < 0x20000000) return 4;
  return 0;
}

uint32_t WriteListEntry(uint8_t* out, uint32_t len) {
  const uint32_t size = ListEntrySize(len);
  if (size == 0) return 0;
  const uint32_t n = size - 1;
  // Five value bits fit beside the count. A length of 300 (0x12C) has n = 1 and becomes 21 2C.
  out[0] = static_cast<uint8_t>((n << 5) | ((len >> (8 * n)) & 0x1F));
  for (uint32_t i = 1; i <= n; ++i) out[i] = static_cast<uint8_t>(len >> (8 * (n - i)));
  return size;
}

bool ReadListEntry(const uint8_t* p, uint32_t avail, uint32_t* len, uint32_t* size) {
  if (p == nullptr || avail < 1) return false;
  const uint32_t n = (p[0] >> 5) & 3u;
  if (avail < n + 1) return false;
  uint32_t v = p[0] & 0x1Fu;
  for (uint32_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
  *len = v;
  *size = n + 1;
  return true;
}

uint32_t BuildListRecord(uint8_t* out, const uint32_t* lengths, uint32_t count, bool with_reference,
                         uint8_t stream_id) {
  if (out == nullptr || count > 255 || (count != 0 && lengths == nullptr)) return 0;
  // The four head bytes are filled last, since the word count is known only after padding. Lengths
  // 20 and 300 without a reference end at 9, are padded to 12 and give 2 words.
  uint32_t pos = 4;
  out[pos++] = with_reference ? 0x3F : 0x2F;
  if (with_reference) {
    out[pos++] = 0;
    out[pos++] = 0;
    out[pos++] = 0;
    out[pos++] = stream_id;
  }
  out[pos++] = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = WriteListEntry(out + pos, lengths[i]);
    if (n == 0) return 0;
    pos += n;
  }
  while (pos % 4) out[pos++] = 0;
  const uint32_t words = (pos - 4) / 4;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(kListType);
  out[2] = static_cast<uint8_t>(words >> 8);
  out[3] = static_cast<uint8_t>(words);
  return pos;
}

ListResult ParseList(const uint8_t* p, uint32_t len, bool ps_stream_id, ParsedList* out) {
  if (p == nullptr || out == nullptr || len < 2) return ListResult::kTooShort;
  uint32_t pos = 1;
  out->reference = 0;
  if (p[0] & 0x10) {
    if (len < 5) return ListResult::kMalformed;
    // BuildListRecord sends 00 00 00 and the id, which misses this test, but the big-endian word
    // below then equals the id as well.
    if (ps_stream_id && p[1] == 0 && p[2] == 0 && p[3] == 1) {
      out->reference = p[4];
    } else {
      out->reference = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
    }
    pos = 5;
  }
  if (pos >= len) return ListResult::kMalformed;
  const uint32_t count = p[pos++];
  if (count > kListMaxUnits) return ListResult::kMalformed;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!ReadListEntry(p + pos, len - pos, &out->lengths[i], &size)) return ListResult::kMalformed;
    pos += size;
  }
  // Set only after every entry has been read; on kMalformed the reference and some lengths may
  // already have been overwritten.
  out->count = count;
  return ListResult::kOk;
}

}  // namespace vt::units
