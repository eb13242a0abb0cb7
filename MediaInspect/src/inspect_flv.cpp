// FLV probe: the video and audio codecs of the first tags and the audio
// values of the onMetaData script (AMF0).
#include <math.h>
#include <string.h>

#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

struct CodeRow {
  uint32_t number;
  uint16_t codec;
};
// The numbers 7 and 12 also serve tags that carry a FourCC: ReadTag translates "avc1" and "hvc1"
// to them, so one table covers both forms.
const CodeRow kVideoCodecs[] = {{1, VIDEO_MJPEG}, {7, VIDEO_H264}, {12, VIDEO_H265}};
const CodeRow kSoundFormats[] = {
    {0, AUDIO_PCM}, {2, AUDIO_MPEG}, {7, AUDIO_G711A}, {8, AUDIO_G711U}, {10, AUDIO_AAC},
};

template <size_t N>
uint16_t CodecOf(const CodeRow (&rows)[N], uint32_t number) {
  for (const CodeRow& r : rows)
    if (r.number == number) return r.codec;
  return 0;
}

// Codec and kind hold the raw numbers of the tag, not the library's codec values. For video, kind
// is the frame type, where 1 is a key frame.
struct Tag {
  uint32_t type, codec, kind, size;
};

// Both pointers belong to the caller, and the metadata reader writes straight through them; values
// stored before a stop stay there.
struct FlvState {
  InspectSummary* s;
  InspectMediaInfo* info;
};

// Whole part of an AMF0 number (8-byte big-endian double), clamped to u32.
uint32_t Whole(const uint8_t* p) {
  const uint64_t bits = (uint64_t(vt::LoadBE32(p)) << 32) | vt::LoadBE32(p + 4);
  double d;
  memcpy(&d, &bits, sizeof(d));
  // Written as a negation so that NaN also gives 0, like zero and negative numbers.
  if (!(d > 0.0)) return 0;
  if (d >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(d);
}

// Bytes an AMF0 value of the given type takes after its marker; 0 for a
// type the reader does not step over.
bool ValueSize(uint8_t type, const uint8_t* p, size_t left, size_t* n) {
  // Only a string needs its own bytes to tell its size; for every type the caller must still
  // compare the result with the bytes left. Nested objects and arrays return false, which ends the
  // metadata.
  switch (type) {
    case 0: *n = 8; return true;
    case 1: *n = 1; return true;
    case 2:
      if (left < 2) return false;
      *n = 2 + size_t(vt::LoadBE16(p));
      return true;
    case 11: *n = 10; return true;
    default: return false;
  }
}

// Properties of an ECMA array from p on; the bytes consumed, or 0 to stop.
size_t ReadProperties(const uint8_t* p, size_t n, FlvState& st) {
  size_t pos = 0;
  for (;;) {
    if (n - pos < 3) return 0;
    // An empty name followed by type 9 is the AMF0 end marker, and the only way to leave with a
    // nonzero count.
    if (p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 9) return pos + 3;
    const size_t name_len = vt::LoadBE16(p + pos);
    if (name_len > 32 || n - pos < 2 + name_len + 1) return 0;
    const char* name = reinterpret_cast<const char*>(p + pos + 2);
    const uint8_t type = p[pos + 2 + name_len];
    const uint8_t* v = p + pos + 3 + name_len;
    const size_t left = n - pos - 3 - name_len;
    size_t vn = 0;
    if (!ValueSize(type, v, left, &vn) || vn > left) return 0;
    // Names in the file have no terminating zero, so the length is compared first and then exactly
    // that many bytes.
    auto is = [&](const char* k) { return strlen(k) == name_len && memcmp(name, k, name_len) == 0; };
    if (type == 0) {
      const uint32_t x = Whole(v);
      if (is("audiocodecid")) {
        const uint16_t codec = CodecOf(kSoundFormats, x);
        st.s->wAudioCodec = codec;
        st.info->dwAudioCount = 1;
        st.info->stAudio[0].wCodec = codec;
      } else if (is("audiosamplerate")) {
        st.s->dwSampleRate = x;
      } else if (is("audiosamplesize")) {
        st.s->byBitsPerSample = uint8_t(x);
      } else if (is("audiodatarate")) {
        // The metadata gives kilobits per second.
        const uint64_t bps = uint64_t(x) * 1000u;
        st.s->dwBitRate = bps > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bps);
      }
    } else if (type == 1 && is("stereo")) {
      st.s->byChannels = v[0] != 0 ? 2 : 1;
    }
    pos += 3 + name_len + vn;
  }
}

// The script name is stepped over as a plain string and not compared; any marker other than string
// or ECMA array ends the reading.
void ReadMetadata(const uint8_t* p, size_t n, FlvState& st) {
  size_t pos = 0;
  while (pos + 3 < n) {
    const uint8_t marker = p[pos];
    if (marker == 2) {
      pos += 3 + size_t(vt::LoadBE16(p + pos + 1));
    } else if (marker == 8) {
      // Five bytes are the marker and a 32-bit element count. The count is not used, since the end
      // marker closes the array.
      if (n - pos < 5) return;
      const size_t used = ReadProperties(p + pos + 5, n - pos - 5, st);
      if (used == 0) return;
      pos += 5 + used;
    } else {
      return;
    }
  }
}

// One tag at p with n bytes left; false when it is cut by the end.
bool ReadTag(const uint8_t* p, size_t n, Tag* t, FlvState& st) {
  if (n < 11) return false;
  t->type = p[0];
  t->size = vt::LoadBE24(p + 1);
  // An empty tag is refused too, because the code below reads d[0] without another check.
  if (n < size_t(t->size) + 11 || t->size == 0) return false;
  const uint8_t* d = p + 11;
  t->codec = 0;
  t->kind = 0;
  if (t->type == 8) {
    t->codec = d[0] >> 4;
    t->kind = 4;
  } else if (t->type == 9 && (d[0] & 0x80) == 0) {
    // The low half is the codec and the high half the frame type: 0x17 is a key frame of codec 7.
    t->codec = d[0] & 0x0F;
    t->kind = d[0] >> 4;
  } else if (t->type == 9) {
    if (t->size < 5) return false;
    t->codec = memcmp(d + 1, "hvc1", 4) == 0 ? 12 : memcmp(d + 1, "avc1", 4) == 0 ? 7 : 0;
    // The top bit only flags the FourCC form and is masked off, so 0x90 gives kind 1.
    t->kind = (d[0] >> 4) & 7;
    st.s->wSystemFormat = INSPECT_SYSTEM_FLV_FOURCC;
  } else if (t->type == 18) {
    ReadMetadata(d, t->size, st);
  }
  return true;
}

}  // namespace

extern "C" {

uint32_t inspect_flv_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  if (data == nullptr || s == nullptr || info == nullptr) return kInspectBadArgument;
  if (length <= 3) return kInspectMiss;
  const size_t n = length;
  const size_t f = vt::inspect::Find(data, n, 0, n, "FLV", 3);
  if (f == n) return kInspectMiss;
  // The tags start 13 bytes in, after the 9-byte header and the 4-byte size field that precedes
  // the first tag.
  if (n < f + 13) return kInspectNeedMore;
  FlvState st{s, info};
  bool video_seen = false, audio_seen = false, success = false;
  size_t pos = f + 13;
  while (pos < n && !success) {
    Tag t;
    if (!ReadTag(data + pos, n - pos, &t, st)) break;
    if (t.type == 9 && t.kind == 1) {
      // An unknown codec leaves 0 here, so the next key frame gets another try.
      if (s->wVideoCodec == 0) {
        s->wVideoCodec = CodecOf(kVideoCodecs, t.codec);
        video_seen = true;
      }
      if (audio_seen) success = true;
    } else if (t.type == 8) {
      if (!audio_seen) {
        // The codec in the first audio tag replaces the one the metadata may have given.
        s->wAudioCodec = CodecOf(kSoundFormats, t.codec);
        audio_seen = true;
      }
      if (video_seen) success = true;
    }
    // Each tag is its 11-byte head, the payload and a 4-byte copy of the tag size.
    pos += 11 + size_t(t.size) + 4;
  }
  // A key frame is required, so audio tags alone give a miss. ReadTag may have set the format
  // already, hence the reset.
  if (!success && !video_seen) {
    s->wSystemFormat = 0;
    return kInspectMiss;
  }
  if (s->wSystemFormat != INSPECT_SYSTEM_FLV_FOURCC) s->wSystemFormat = INSPECT_SYSTEM_FLV;
  info->wSystemFormat = s->wSystemFormat;
  if (s->wVideoCodec != 0) {
    info->dwVideoCount = 1;
    info->stVideo[0].dwCodec = s->wVideoCodec;
  }
  if (s->wAudioCodec != 0) {
    info->dwAudioCount = 1;
    vt::inspect::SetAudioFromSummary(&info->stAudio[0], *s);
  }
  return kInspectOk;
}

uint32_t inspect_flv_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info) {
  if (file == nullptr || work == nullptr || work_size == 0) return kInspectMiss;
  const uint32_t n = ZV_ReadFile(file, work_size, work);
  if (n == 0) return kInspectMiss;
  // Only this one buffer is examined, read from the current file position; the call also checks s
  // and info for null.
  return inspect_flv_stream(work, n, s, info);
}

}  // extern "C"
