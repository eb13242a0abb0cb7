// Payload handlers of the RTP reader: one per codec word, each turning a
// packet's payload into the unit it hands out.
#include <string.h>

#include "mpeg2_descriptor.h"
#include "rtp_context.h"

using vt::LoadBE16;
using vt::StoreBE16;

// Dispatches one packet's payload by the codec word of the current stream entry and hands out at
// most one unit for it. The handlers strip or rebuild the codec's RTP headers, leave kind, flags
// and hint in the entry, and pass a pointer and length to zav_rtp_output_packet through Out. Units
// point into the input, except the first fragment of a JPEG picture, which is assembled behind a
// generated header in the context's buffer. Private units take a separate entry point; the
// descriptors and program flags they leave in the context influence how later payloads are read.
const char kRtpSrcPacket[] = "demux/rtp_demux/src/rtp_packet.cpp";

namespace {

// ctx->current must already select the packet's stream: every handler finds its state through this
// index.
RtpStreamEntry* Entry(RtpDemuxContext* ctx) { return &ctx->streams[ctx->current]; }

enum : uint32_t { kFlagEnd = 1, kFlagStart = 2 };

// The entry must be filled before the output call, which receives only the unit and the context.
// Kind is replaced but flags are ORed in, so bits already set in the entry stay set.
int32_t Out(const uint8_t* unit, uint32_t length, uint32_t kind, uint32_t flags, RtpDemuxContext* ctx) {
  RtpStreamEntry* e = Entry(ctx);
  e->packet_kind = kind;
  e->packet_flags |= flags;
  return zav_rtp_output_packet(unit, length, ctx);
}

// Types 16 to 21 are the random access pictures and 33 is the sequence parameter set, so a decoder
// can begin there. Types 0 to 9 are other slices; the rest, such as 32 or 34, stay unknown.
uint32_t H265Hint(uint32_t t) {
  if (t == 33 || (t >= 16 && t <= 21)) return kRtpHintKey;
  return t <= 9 ? uint32_t(kRtpHintOther) : uint32_t(kRtpHintUnknown);
}

// The low five bits of the first byte choose between aggregate, fragment and single unit. Only
// encrypted streams get a hint here; clear units keep kRtpHintUnknown.
int32_t zav_rtp_parse_h264(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  if (n == 0) return int32_t(kParserError1);
  RtpStreamEntry* e = Entry(ctx);
  e->hint = kRtpHintUnknown;
  const bool encrypted = ctx->program.encrypt_type != 0;
  const uint32_t type = b[0] & 31;
  switch (type) {
    case 24:
      return Out(b + 1, n - 1, kRtpKindAggregate, 0, ctx);
    case 25:
    case 26:
    case 27:
      // These three types have a 16-bit decoding order number behind the type byte, so units begin
      // at byte 3; type 24 has none and begins at byte 1.
      if (n < 3) return int32_t(kParserError1);
      return Out(b + 3, n - 3,
                 type == 25 ? uint32_t(kRtpKindAggregate) : type == 26 ? uint32_t(kRtpKindMtap16) : uint32_t(kRtpKindMtap24),
                 0, ctx);
    case 28:
    case 29: {
      // An FU-B carries its decoding order number behind the FU header.
      const uint32_t skip = type == 29 ? 2 : 0;
      if (n < 2 + skip) return int32_t(kParserError1);
      const uint8_t fu = b[1];
      const uint32_t kind = type == 29 ? uint32_t(kRtpKindFragmentB) : uint32_t(kRtpKindFragment);
      uint32_t flags = (fu & 0x40) ? uint32_t(kFlagEnd) : 0u;
      if (fu & 0x80) {
        flags |= kFlagStart;
        if (type == 29 || !encrypted) {
          // The original NAL header is put together from the top three bits of the indicator and
          // the type in the FU header: 0x7C and 0x85 give 0x65, an IDR slice.
          ctx->nal_header[0] = uint8_t((b[0] & 0xE0) | (fu & 0x1F));
          ctx->nal_header_length = 1;
          // The unit begins one byte before the fragment data. That spare byte, the FU header or
          // the last byte of the order number, is where the caller writes nal_header, so no data
          // has to be moved.
          return Out(b + 1 + skip, n - 1 - skip, kind, flags, ctx);
        }
        uint32_t t = fu & 0x1F;
        // An encrypted FU-A start goes out without a rebuilt header, so the hint is what remains
        // of the slice type.
        e->hint = t == 5 ? uint32_t(kRtpHintKey) : t == 1 ? uint32_t(kRtpHintOther) : uint32_t(kRtpHintUnknown);
      }
      return Out(b + 2 + skip, n - 2 - skip, kind, flags, ctx);
    }
    default:
      if (encrypted) {
        // The header byte is dropped below, so the hint keeps what it told: parameter sets (7 and
        // 8) count as key, other types as unknown.
        e->hint = (type == 7 || type == 8) ? uint32_t(kRtpHintKey) : uint32_t(kRtpHintUnknown);
        return Out(b + 1, n - 1, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
      }
      return Out(b, n, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
  }
}

int32_t zav_rtp_parse_h265(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  if (n == 0) return int32_t(kParserError1);
  RtpStreamEntry* e = Entry(ctx);
  e->hint = kRtpHintUnknown;
  const bool encrypted = ctx->program.encrypt_type != 0;
  // The H.265 header is two bytes long, with the type in bits 1 to 6 of the first.
  const uint32_t type = (b[0] >> 1) & 63;
  if (type == 48) {
    // Aggregation packets carry the parameter sets of common senders: they
    // are handed out whole, to be split by their 16-bit unit sizes.
    if (n < 3) return int32_t(kParserError1);
    return Out(b + 2, n - 2, kRtpKindAggregate, 0, ctx);
  }
  // Type 50 (PACI) is stepped over: returning n without calling Out reports no error and hands out
  // nothing.
  if (type == 50) return int32_t(n);
  if (type == 49) {
    if (n < 3) return int32_t(kParserError1);
    const uint8_t fu = b[2];
    const uint32_t t = fu & 63;
    if (fu & 0x80) {
      // The type in the FU header replaces 49 while the outer bits of the byte stay: 0x62 with FU
      // header 0x93 (start, type 19) gives 0x26. The second header byte is the same in every
      // fragment and is copied.
      ctx->nal_header[0] = uint8_t((b[0] & 0x81) | (t << 1));
      ctx->nal_header[1] = b[1];
      ctx->nal_header_length = 2;
      if (encrypted) e->hint = H265Hint(t);
      // Starting at b + 1 leaves two bytes, b[1] and b[2], for the caller to overwrite with the
      // two-byte header.
      return Out(b + 1, n - 1, kRtpKindFragment, kFlagStart | ((fu & 0x40) ? uint32_t(kFlagEnd) : 0u), ctx);
    }
    return Out(b + 3, n - 3, kRtpKindFragment, (fu & 0x40) ? uint32_t(kFlagEnd) : 0u, ctx);
  }
  if (encrypted) e->hint = H265Hint(type);
  return Out(b, n, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
}

int32_t zav_rtp_parse_svac(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  if (n == 0) return int32_t(kParserError1);
  RtpStreamEntry* e = Entry(ctx);
  e->hint = kRtpHintUnknown;
  const bool encrypted = ctx->program.encrypt_type != 0;
  // Both byte values have 28 in their low five bits and would otherwise be read as fragments
  // below. A short payload starting with one of them is a whole unit as long as the record holds
  // no payload.
  if (n < 24 && (b[0] == 0x5C || b[0] == 0xDC) && ctx->record.payload_length == 0)
    return Out(b, n, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
  const uint32_t type = b[0] & 31;
  if ((type >= 24 && type <= 27) || type >= 29) return int32_t(n);
  if (type == 28) {
    if (n < 2) return int32_t(kParserError1);
    const uint8_t fu = b[1];
    if (fu & 0x80) {
      // An encrypted first fragment goes out behind both header bytes and without a rebuilt
      // header; a clear one keeps one byte of room for it.
      if (encrypted) return Out(b + 2, n - 2, kRtpKindFragment, kFlagStart, ctx);
      ctx->nal_header[0] = uint8_t((b[0] & 0xE0) | (fu & 0x1F));
      ctx->nal_header_length = 1;
      return Out(b + 1, n - 1, kRtpKindFragment, kFlagStart, ctx);
    }
    return Out(b + 2, n - 2, kRtpKindFragment, (fu & 0x40) ? uint32_t(kFlagEnd) : 0u, ctx);
  }
  if (encrypted) return Out(b + 1, n - 1, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
  return Out(b, n, kRtpKindWhole, kFlagStart | kFlagEnd, ctx);
}

// Tests the 12-bit sync word and the zero layer field. The mask leaves out the MPEG version bit
// and the protection bit, so either value of them matches.
bool IsAdts(const uint8_t* b, uint32_t n) { return n >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0; }

// RFC 3640 with one AU header per packet. A packet whose AU size is larger
// than its payload is a fragment of that access unit: every fragment repeats
// the header with the whole unit's size, and the caller joins the fragments
// up to the marker.
int32_t zav_rtp_parse_aac(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  bool adts = false;
  // A leading ADTS header is dropped first. It also makes the handler lenient: what follows may
  // lack an AU header and is then handed out as it is, where a packet without ADTS would be
  // refused.
  if (IsAdts(b, n)) {
    if (n < 7) return int32_t(kParserError2);
    b += 7;
    n -= 7;
    adts = true;
  }
  if (n < 4) {
    if (adts) return Out(b, n, kRtpKindWhole, 0, ctx);
    return int32_t(kParserError1);
  }
  // The first 16 bits give the length of the AU headers in bits; 9 to 16 bits round up to the two
  // bytes of a single AU header.
  if (((uint32_t(LoadBE16(b)) + 7) >> 3) == 2) {
    // The AU size is the upper 13 bits of the header: bytes 0x0B 0xB8 give 352 + 23 = 375, so a
    // whole unit needs n = 379.
    const uint32_t size = (uint32_t(b[2]) << 5) | (b[3] >> 3);
    const uint8_t* au = b + 4;
    const uint32_t have = n - 4;
    if (size == have) {
      if (IsAdts(au, have)) {
        if (have < 7) return int32_t(kParserError2);
        return Out(au + 7, have - 7, kRtpKindWhole, 0, ctx);
      }
      return Out(au, have, kRtpKindWhole, 0, ctx);
    }
    if (size > have) return Out(au, have, kRtpKindFragment, 0, ctx);
    // A size below the payload would mean further units or stray bytes behind the first, which one
    // AU header cannot describe.
    return int32_t(kParserError2);
  }
  if (adts) return Out(b, n, kRtpKindWhole, 0, ctx);
  return int32_t(kParserError2);
}

// Quantization tables of RFC 2435 (zigzag order).
const uint8_t kLumaQ[64] = {16, 11, 12, 14,  12, 10,  16, 14,  13, 14,  18, 17,  16,  19,  24,  40,
                            26, 24, 22, 22,  24, 49,  35, 37,  29, 40,  58, 51,  61,  60,  57,  51,
                            56, 55, 64, 72,  92, 78,  64, 68,  87, 69,  55, 56,  80,  109, 81,  87,
                            95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
const uint8_t kChromaQ[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Scales the standard tables, luma first and then chroma. Q 75 gives factor 50, so 16 becomes (800
// + 50) / 100 = 8. Q 0 has its own case to avoid dividing by zero, and Q 100 to 127 act like 99.
// Results are held in 1 to 255, since a zero divisor is not valid and an entry is one byte.
void MakeTables(uint32_t q, uint8_t* out) {
  uint32_t factor = q == 0 ? 5000 : q < 50 ? 5000 / q : q < 100 ? 200 - 2 * q : 2;
  for (int i = 0; i < 128; ++i) {
    uint32_t std = i < 64 ? kLumaQ[i] : kChromaQ[i - 64];
    uint32_t v = (std * factor + 50) / 100;
    out[i] = uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
  }
}

// The standard Huffman tables of ITU-T T.81 Annex K.3: 16 counts, then values.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The length field counts itself, the class byte, the 16 counts and the values: 31 for 12 values.
// cls has the table class (0 DC, 1 AC) in its high half and the table number in the low half;
// count must equal the sum of bits.
void PutDht(vt::ByteWriter* w, uint8_t cls, const uint8_t* bits, const uint8_t* values, uint32_t count) {
  w->u8(0xFF);
  w->u8(0xC4);
  w->be16(uint16_t(3 + 16 + count));
  w->u8(cls);
  w->bytes(bits, 16);
  w->bytes(values, count);
}

// Reads the RFC 2435 headers in order: main header, restart header, then, in the first fragment
// only, quantization tables. off stays at or below n throughout, so the n - off tests cannot wrap.
int32_t zav_rtp_parse_jpeg(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  if (ctx->jpeg == nullptr || n < 8) return int32_t(kParserError1);
  RtpStreamEntry* e = Entry(ctx);
  const uint32_t offset = vt::LoadBE24(b + 1);
  uint32_t type = b[4];
  const uint32_t q = b[5];
  uint32_t width = uint32_t(b[6]) * 8, height = uint32_t(b[7]) * 8;
  // Sizes come in units of 8 pixels, so a byte reaches 2040 at most. If either is zero, both are
  // taken from the stream's video details.
  if (width == 0 || height == 0) {
    width = e->detail.video.width;
    height = e->detail.video.height;
  }
  uint32_t off = 8;
  uint32_t restart = 0;
  // Types with bit 64 set have a 4-byte restart header behind the main one. The bit is then
  // cleared, so 65 is treated as type 1 with restart markers.
  if (type & 64) {
    if (n - off < 4) return int32_t(kParserError1);
    restart = LoadBE16(b + off);
    off += 4;
    type &= ~64u;
  }
  // Later fragments need no header and go out straight from the input, without a start flag.
  if (offset != 0) return Out(b + off, n - off, kRtpKindWhole, 0, ctx) < 0 ? int32_t(kParserError2) : 0;
  uint8_t made[128];
  const uint8_t* tables = made;
  uint32_t table_length = 128;
  if (q < 128) {
    MakeTables(q, made);
  } else {
    if (n - off < 4) return int32_t(kParserError1);
    table_length = LoadBE16(b + off + 2);
    off += 4;
    // A length of zero means the tables were sent earlier under the same Q, so they come from the
    // context. Q 255 has no slot, and its tables must be in the packet.
    if (table_length != 0) {
      if (table_length > n - off) return int32_t(kParserError2);
      tables = b + off;
      off += table_length;
      uint32_t slot = q - 128;
      // Slots 0 to 126 belong to Q 128 to 254. The first set seen for a Q is kept and later ones
      // do not replace it, though a packet that brings tables is decoded with its own.
      if (q < 255 && ctx->jpeg_table_length[slot] == 0 && table_length <= 128) {
        memcpy(ctx->jpeg_tables[slot], tables, table_length);
        ctx->jpeg_table_length[slot] = uint8_t(table_length);
      }
    } else {
      if (q == 255 || ctx->jpeg_table_length[q - 128] == 0) return int32_t(kParserError2);
      tables = ctx->jpeg_tables[q - 128];
      table_length = ctx->jpeg_table_length[q - 128];
    }
  }
  uint32_t header_length;
  // Once a private unit has set kMpeg2ProgramBasicRead, a table field that begins with the JPEG
  // start marker is taken as a complete picture header and copied instead of building one.
  if ((ctx->program.flags & kMpeg2ProgramBasicRead) && tables != made && table_length >= 3 && tables[0] == 0xFF &&
      tables[1] == 0xD8) {
    if (table_length > 1024) return int32_t(kParserError4);
    memcpy(ctx->jpeg, tables, table_length);
    header_length = table_length;
  } else {
    int32_t h = zav_rtp_build_jpeg_header(ctx->jpeg, 1024, type, width, height, tables, table_length, restart);
    if (h < 0) return int32_t(kParserError2);
    header_length = uint32_t(h);
  }
  const uint32_t data = n - off;
  // The sum is made in 64 bits so that it cannot wrap. With a usual 623-byte header, 64913 bytes
  // of scan data still fit.
  if (uint64_t(header_length) + data > kRtpJpegBufferSize) return int32_t(kParserError4);
  memcpy(ctx->jpeg + header_length, b + off, data);
  // The first fragment begins the picture: a receiver resumes there after a loss.
  Out(ctx->jpeg, header_length + data, kRtpKindWhole, kFlagStart, ctx);
  return 0;
}

// The private units of the descriptor loop go to the walker with the stream
// details of the first video and the first audio stream.
void ReadDescriptorUnit(const uint8_t* body, uint32_t length, RtpDemuxContext* ctx) {
  Mpeg2DescriptorTargets t = {};
  t.program = &ctx->program;
  for (uint32_t i = 0; i < ctx->stream_count; ++i) {
    // The null tests make the first stream of each sort win. A target stays null when the table
    // has no such stream.
    if (t.video == nullptr && RtpIsVideoWord(ctx->streams[i].codec_word)) t.video = &ctx->streams[i].detail;
    if (t.audio == nullptr && RtpIsAudioWord(ctx->streams[i].codec_word)) t.audio = &ctx->streams[i].detail;
  }
  t.splice = &ctx->splice;
  // The walker writes straight into the record, which is how the value outlives this packet.
  t.frame_field = &ctx->record.frame_field;
  t.rules = kMpeg2DescriptorsRtp;
  mpeg2_parse_descriptors(body, length, &t);
  ctx->descriptors_read = 1;
}

}  // namespace

// Writes the segments a decoder needs before the scan data, from start of image to start of scan.
// Room is checked once at the end: the result is the header's length, or -1 when capacity was too
// small.
int32_t zav_rtp_build_jpeg_header(uint8_t* out, uint32_t capacity, uint32_t type, uint32_t width, uint32_t height,
                                  const uint8_t* tables, uint32_t n, uint32_t restart) {
  static const uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00,
                                  0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  static const uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  vt::ByteWriter w(out, capacity);
  w.u8(0xFF);
  w.u8(0xD8);
  w.bytes(kApp0, sizeof(kApp0));
  // A restart interval of zero means no restart markers, and the segment is left out.
  if (restart != 0) {
    w.u8(0xFF);
    w.u8(0xDD);
    w.be16(4);
    w.be16(uint16_t(restart));
  }
  // Up to 64 bytes are one table shared by all components. More are split in halves for luma and
  // chroma: 128 gives k = 64 and a segment length of 67.
  const uint32_t k = n > 64 ? n / 2 : n;
  w.u8(0xFF);
  w.u8(0xDB);
  w.be16(uint16_t(k + 3));
  w.u8(0);
  w.bytes(tables, k);
  if (n > 64) {
    w.u8(0xFF);
    w.u8(0xDB);
    w.be16(uint16_t(n - k + 3));
    w.u8(1);
    w.bytes(tables + k, n - k);
  }
  const uint8_t chroma_table = n > 64 ? 1 : 0;
  // Height comes before width here. Type bit 0 selects the luma sampling: 0x22 for 4:2:0, 0x21 for
  // 4:2:2. The component numbers 1 to 3 must match those listed in kSos.
  const uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x11, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                         uint8_t(width), 3, 1, uint8_t((type & 1) ? 0x22 : 0x21), 0, 2, 0x11, chroma_table, 3,
                         0x11, chroma_table};
  w.bytes(sof, sizeof(sof));
  PutDht(&w, 0x00, kDcLumaBits, kDcValues, 12);
  PutDht(&w, 0x10, kAcLumaBits, kAcLumaValues, 162);
  PutDht(&w, 0x01, kDcChromaBits, kDcValues, 12);
  PutDht(&w, 0x11, kAcChromaBits, kAcChromaValues, 162);
  w.bytes(kSos, sizeof(kSos));
  return w.error() ? -1 : int32_t(w.pos());
}

// A unit has a 16-bit type, a 16-bit length in 4-byte words, and its body. Only type 9 may run
// over several packets; private_expected counts the bytes still to come.
int32_t zav_rtp_parse_private_unit(const uint8_t* b, uint32_t n, RtpDemuxContext* ctx) {
  if (n < 4) return int32_t(kParserError1);
  RtpStreamEntry* e = Entry(ctx);
  e->packet_kind = kRtpKindWhole;
  // This must come before the header is read, as continuation pieces have none. A 2004-byte unit
  // whose first packet brings 1400 bytes leaves 604, and a piece of 604 ends it.
  if (e->private_type == 9 && ctx->private_expected != 0) {
    if (n > ctx->private_expected) {
      ctx->error_flags |= kRtpFlagPrivate;
      // An overlong piece ends the unit, so the next packet is read as a new header rather than as
      // a continuation.
      ctx->private_expected = 0;
      return int32_t(kParserError2);
    }
    ctx->private_expected -= n;
    Out(b, n, kRtpKindPrivateMore, 0, ctx);
    return int32_t(n);
  }
  const uint32_t type = LoadBE16(b);
  const uint64_t unit = 4 + uint64_t(LoadBE16(b + 2)) * 4;
  if (type == 9) {
    // A unit longer than the packet is allowed here and is continued; one shorter than the packet
    // is refused.
    if (unit < n) {
      ctx->error_flags |= kRtpFlagPrivate;
      return int32_t(kParserError2);
    }
    ctx->private_expected = uint32_t(unit - n);
    ctx->program.flags |= kMpeg2ProgramBasicRead;
    e->private_type = 9;
    Out(b, n, kRtpKindPrivate, 0, ctx);
    return int32_t(n);
  }
  if (unit != n) {
    ctx->error_flags |= kRtpFlagPrivate;
    return int32_t(kParserError2);
  }
  // Type 2 counts as a descriptor unit only when its body starts with a tag from 0x40 to 0x45; n >
  // 4 ensures that byte exists. Descriptor units update the context and give no output.
  if (type == 1 || (type == 2 && n > 4 && b[4] >= 0x40 && b[4] <= 0x45)) {
    ReadDescriptorUnit(b + 4, n - 4, ctx);
    return int32_t(n);
  }
  if (type != 2) ctx->program.flags |= kMpeg2ProgramBasicRead;
  e->private_type = type;
  Out(b, n, kRtpKindWhole, 0, ctx);
  return int32_t(n);
}

int32_t zav_rtp_parse_payload(const uint8_t* payload, uint32_t n, RtpDemuxContext* ctx) {
  // Cleared for each packet, so that a header rebuilt for an earlier fragment is not written over
  // this payload.
  ctx->nal_header_length = 0;
  const uint32_t word = Entry(ctx)->codec_word;
  switch (word) {
    case kRtpWordH264: return zav_rtp_parse_h264(payload, n, ctx);
    case kRtpWordH265: return zav_rtp_parse_h265(payload, n, ctx);
    case kRtpWordSvac: return zav_rtp_parse_svac(payload, n, ctx);
    case kRtpWordJpeg: return zav_rtp_parse_jpeg(payload, n, ctx);
    case kRtpWordAac: return zav_rtp_parse_aac(payload, n, ctx);
    case kRtpWordMp2v:
    case kRtpWordMpa:
      if (n < 4) return int32_t(kParserError1);
      // MPEG video and audio have a 4-byte header in front of the data (RFC 2250), which is
      // dropped unread.
      return Out(payload + 4, n - 4, kRtpKindWhole, 0, ctx);
    case kRtpWordMp4v:
      if (ctx->program.encrypt_type != 0 && n >= 2) return Out(payload + 2, n - 2, kRtpKindWhole, 0, ctx);
      return Out(payload, n, kRtpKindWhole, 0, ctx);
    case kRtpWordAacRaw:
    case kRtpWordDvi4:
    case kRtpWordG722:
    case kRtpWordG723:
    case kRtpWordG726:
    case kRtpWordG729:
    case kRtpWordPcma:
    case kRtpWordPcmu:
    case kRtpWordRpcm:
    case kRtpWordOpus:
      return Out(payload, n, kRtpKindWhole, 0, ctx);
    default:
      // An entry with any other codec word consumes the packet without output or error.
      return int32_t(n);
  }
}
