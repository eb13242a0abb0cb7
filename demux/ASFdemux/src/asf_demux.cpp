/*
 * Parses an ASF header into a context, then cuts each data packet into payloads without copying
 * them. ASFDemux_Process runs ParseHeader until header_done is set, and from then on ReadPayload.
 * A call consumes bytes from the front of the input and reports the unconsumed tail in nRemaining,
 * so the caller must present that tail again, with more data after it. The position inside a
 * packet lives in the context between calls, with a copy from before the last payload so that
 * payload can be repeated.
 */
#include "asf_demux.h"

#include <cstring>
#include <new>

#include "bitstream/asf_guids.h"
#include "bitstream/byte_io.h"

namespace {

constexpr const char kSource[] = "demux/ASFdemux/src/Asf_demux";
// Bytes stepped over between the end of the Header Object and the first data packet.
constexpr uint32_t kDataHead = 50;
constexpr uint32_t kMaxPacket = 0x100000;

// CodecType values.
enum : uint32_t {
  kH264 = 0x100, kMjpeg = 4, kMpeg4 = 3,
  kG711A = 0x7111, kG711U = 0x7110, kG726_16 = 0x7262, kG7221 = 0x7221,
};

// Position inside the current packet; all zero means between packets. The *_type fields hold
// two-bit length codes, which FieldLen turns into byte counts.
struct PacketState {
  uint32_t in_packet;
  uint32_t left;          // bytes of the packet not yet consumed
  // Bytes at the packet's end that hold no payload; they are still counted in left.
  uint32_t padding;
  uint32_t payloads_left;
  uint32_t multiple;
  uint32_t rep_type, off_type, num_type, len_type;
};

struct AsfContext {
  ParserErrorSink sink;
  uint32_t header_done;
  // Stream numbers from the header; 0 means no such stream was found.
  uint32_t video_stream, audio_stream;
  uint16_t width, height;
  uint32_t video_codec;
  AsfAudioPara audio;
  uint32_t preroll;
  uint32_t packet_size;
  PacketState state, saved;
  // Overwritten by each payload; pOutput points here, so a caller must use or copy it before the
  // next one.
  AsfDemuxOutput out;
  uint32_t param_len;
  uint8_t params[kAsfMaxParamSets];
};

AsfContext* Ctx(void* p) { return static_cast<AsfContext*>(p); }

uint32_t MapFourcc(const uint8_t* p) {
  if (std::memcmp(p, "H264", 4) == 0 || std::memcmp(p, "h264", 4) == 0) return kH264;
  if (std::memcmp(p, "MJPG", 4) == 0) return kMjpeg;
  if (std::memcmp(p, "MP4S", 4) == 0 || std::memcmp(p, "MP4V", 4) == 0) return kMpeg4;
  return 0;
}

uint32_t MapWaveTag(uint32_t tag) {
  switch (tag) {
    case 6: return kG711A;
    case 7: return kG711U;
    case 100: return kG726_16;
    case 101: return kG7221;
    default: return 0;
  }
}

uint32_t StreamTypeOf(uint32_t codec) {
  switch (codec) {
    case 0x7111: return 0x90;
    case 0x7110: return 0x91;
    case 0x7221: return 0x92;
    case 0x7231: return 0x93;
    case 0x7260: return 0x96;
    case 0x7262: return 0x98;
    case 0x7290: return 0x99;
    case 0x7001: return 0x9C;
    case 0x2000: return 0x03;
    case 0x2001: return 0x0F;
    default: return 0;
  }
}

// Returns the error code so a caller can report and leave in one statement. header_done stays 0,
// so the next call parses the header from its start again.
uint32_t Refuse(AsfContext* c, uint16_t number, uint32_t line, const char* fn) {
  ParserReport(&c->sink, ModuleErrorCode(kModuleAsf, number), kSource, line, fn, 2);
  return ASFDEMUX_E_DATA;
}

// The video stream's parameter sets, kept in Annex B form: as they stand,
// or taken out of an AVC configuration record.
void KeepParamSets(AsfContext* c, const uint8_t* p, uint32_t n) {
  // The length is cleared first and set only on success, so a set that is too large or cut short
  // reads as empty.
  c->param_len = 0;
  if (n >= 4 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1))) {
    if (n > kAsfMaxParamSets) return;
    std::memcpy(c->params, p, n);
    c->param_len = n;
    return;
  }
  // A configuration record starts with version 1; five bytes are skipped to reach the first count.
  if (n < 7 || p[0] != 1) return;
  vt::ByteReader r(p, n);
  r.skip(5);
  uint32_t out = 0;
  // Pass 0 takes the SPS, whose count is the low five bits, and pass 1 the PPS. Each two-byte
  // length becomes a four-byte start code: an SPS of 10 bytes and a PPS of 4 give 22 bytes.
  for (int set = 0; set < 2; ++set) {
    uint32_t count = r.u8();
    if (set == 0) count &= 0x1F;
    for (uint32_t i = 0; i < count && !r.error(); ++i) {
      const uint32_t len = r.be16();
      if (!r.has(len) || out + 4 + len > kAsfMaxParamSets) return;
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      std::memcpy(c->params + out, kStart, 4);
      r.read(c->params + out + 4, len);
      out += 4 + len;
    }
  }
  if (!r.error()) c->param_len = out;
}

uint32_t ParseStreamProperties(AsfContext* c, const uint8_t* o, uint64_t size) {
  if (size < 78) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
  const uint32_t specific = vt::LoadLE32(o + 64);
  // Added in 64 bits, since a length near 2^32 would wrap and pass the check.
  if (uint64_t(78) + specific > size) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
  const uint8_t* t = o + 78;
  // The low seven bits are the stream number, the same mask ReadPayload puts on a payload's stream
  // byte.
  const uint32_t stream = vt::LoadLE16(o + 72) & 0x7F;
  if (vt::asf::IsGuid(o + 24, vt::asf::kVideoMedia)) {
    if (specific < 11) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
    c->video_stream = stream;
    c->width = uint16_t(vt::LoadLE32(t));
    c->height = uint16_t(vt::LoadLE32(t + 4));
    const uint32_t format = vt::LoadLE16(t + 9);
    c->video_codec = 0;
    if (format != 0) {
      // The FourCC ends at byte 20 of the format data, hence the minimum. Bytes beyond the 40-byte
      // bitmap header are codec data: a format size of 80 leaves 40 for KeepParamSets.
      if (format < 20 || 11 + uint64_t(format) > specific) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
      c->video_codec = MapFourcc(t + 11 + 16);
      if (format > 40) KeepParamSets(c, t + 11 + 40, format - 40);
    }
    return ASFDEMUX_OK;
  }
  if (vt::asf::IsGuid(o + 24, vt::asf::kAudioMedia)) {
    if (specific < 16) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
    c->audio_stream = stream;
    c->audio.nCodec = MapWaveTag(vt::LoadLE16(t));
    c->audio.nChannels = vt::LoadLE16(t + 2);
    c->audio.nSampleRate = vt::LoadLE32(t + 4);
    // The field counts bytes per second: 4000 becomes 32000 bits per second.
    c->audio.nBitRate = vt::LoadLE32(t + 8) * 8;
    c->audio.nBitsPerSample = vt::LoadLE16(t + 14);
    c->audio.nStreamType = StreamTypeOf(c->audio.nCodec);
    return ASFDEMUX_OK;
  }
  return Refuse(c, 4, __LINE__, "StreamParseASFHeader");
}

uint32_t ParseHeader(AsfContext* c, AsfDemuxProcessPara* p) {
  if (p->nLength < 24) return ASFDEMUX_NEED_MORE;
  const uint8_t* d = p->pData;
  if (!vt::asf::IsGuid(d, vt::asf::kHeaderObject)) return Refuse(c, 2, __LINE__, "StreamParseASFHeader");
  const uint64_t size = vt::LoadLE32(d + 16) | (uint64_t(vt::LoadLE32(d + 20)) << 32);
  // This cap also keeps size + kDataHead within 32 bits for the subtraction at the end.
  if (size < 30 || size > kAsfMaxHeader) return Refuse(c, 5, __LINE__, "StreamParseASFHeader");
  if (p->nLength < size + kDataHead) return ASFDEMUX_NEED_MORE;
  uint32_t packet = 0;
  // The children start after the 24-byte object head, a four-byte count and two reserved bytes.
  uint64_t off = 30;
  while (off + 24 <= size) {
    const uint8_t* o = d + off;
    // The minimum of 24 makes every round advance, and comparing with size - off cannot wrap as
    // off + osize could.
    const uint64_t osize = vt::LoadLE32(o + 16) | (uint64_t(vt::LoadLE32(o + 20)) << 32);
    // A child that does not lie inside the header is refused.
    if (osize < 24 || osize > size - off) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
    if (vt::asf::IsGuid(o, vt::asf::kFilePropertiesObject)) {
      if (osize < 104) return Refuse(c, 3, __LINE__, "StreamParseASFHeader");
      c->preroll = vt::LoadLE32(o + 80);
      packet = vt::LoadLE32(o + 92);
      // Smallest and largest packet size must agree, because ReadPayload steps through the data in
      // packets of one fixed size.
      if (packet < 20 || packet > kMaxPacket || packet != vt::LoadLE32(o + 96))
        return Refuse(c, 6, __LINE__, "StreamParseASFHeader");
    } else if (vt::asf::IsGuid(o, vt::asf::kStreamPropertiesObject)) {
      const uint32_t r = ParseStreamProperties(c, o, osize);
      if (r != ASFDEMUX_OK) return r;
    }
    off += osize;
  }
  if (packet == 0) return Refuse(c, 6, __LINE__, "StreamParseASFHeader");  // no File Properties
  c->packet_size = packet;
  c->header_done = 1;
  p->nRemaining = p->nLength - uint32_t(size + kDataHead);
  return ASFDEMUX_OK;
}

// Codes 0, 1, 2 and 3 stand for 0, 1, 2 and 4 bytes; 0 means the field is absent.
uint32_t FieldLen(uint32_t type) { return type == 3 ? 4 : type; }

uint32_t ReadField(vt::ByteReader& r, uint32_t type) { return uint32_t(r.take(FieldLen(type), true)); }

// The packet cannot be followed: its bytes are stepped over.
uint32_t DropPacket(AsfContext* c, AsfDemuxProcessPara* p, uint32_t consumed_before, uint16_t number, uint32_t line) {
  ParserReport(&c->sink, ModuleErrorCode(kModuleAsf, number), kSource, line, "asf_read_payload", 2);
  // left no longer includes head bytes once they are subtracted, so the caller passes them in: 20
  // head bytes and 980 left step over a packet of 1000. The result is OK with pOutput null.
  const uint32_t left = c->state.left;
  std::memset(&c->state, 0, sizeof(c->state));
  p->nRemaining = p->nLength - (consumed_before + left);
  return ASFDEMUX_OK;
}

uint32_t ReadPayload(AsfContext* c, AsfDemuxProcessPara* p) {
  PacketState& s = c->state;
  uint32_t head = 0;  // packet head bytes read in this call
  if (!s.in_packet) {
    if (p->nLength >= 16 && vt::asf::IsGuid(p->pData, vt::asf::kSimpleIndexObject)) {
      p->nRemaining = 0;
      return ASFDEMUX_END;
    }
    // Checked before the state is touched, so the call can simply be repeated with more input.
    if (p->nLength < c->packet_size) return ASFDEMUX_NEED_MORE;
    vt::ByteReader r(p->pData, c->packet_size);
    std::memset(&s, 0, sizeof(s));
    s.in_packet = 1;
    s.left = c->packet_size;
    uint32_t flags = r.u8();
    // A set top bit announces error correction data, its length in the low four bits; the real
    // flags follow it.
    if (flags & 0x80) {
      r.skip((flags & 0x0F));
      flags = r.u8();
    }
    const uint32_t props = r.u8();
    s.multiple = flags & 1;
    const uint32_t seq_type = (flags >> 1) & 3, pad_type = (flags >> 3) & 3, len_type = (flags >> 5) & 3;
    s.rep_type = props & 3;
    s.off_type = (props >> 2) & 3;
    s.num_type = (props >> 4) & 3;
    const uint32_t plen = ReadField(r, len_type);
    ReadField(r, seq_type);
    s.padding = ReadField(r, pad_type);
    // Send time (four bytes) and duration (two) are not used.
    r.skip(6);
    s.payloads_left = 1;
    if (s.multiple) {
      const uint32_t pf = r.u8();
      // Low six bits: number of payloads; top two: length code of each payload's size field.
      s.payloads_left = pf & 0x3F;
      s.len_type = pf >> 6;
    }
    head = uint32_t(r.pos());
    if (r.error() || s.payloads_left == 0 || (len_type != 0 && (plen > c->packet_size || plen < head)) ||
        ((props >> 6) & 3) != 1)
      return DropPacket(c, p, 0, 7, __LINE__);
    // Padding a shorter packet length leaves is padding too.
    if (len_type != 0) s.padding += c->packet_size - plen;
    // With packets of 1000, a stated length of 900 and 10 bytes of padding, the padding becomes
    // 110. This check keeps s.left - s.padding from going below zero.
    if (s.padding > c->packet_size - head) return DropPacket(c, p, 0, 7, __LINE__);
    s.left -= head;
  }
  // Matters for later payloads of an open packet, where head is 0 and the input may have been cut
  // short.
  if (p->nLength < head + s.left) return ASFDEMUX_NEED_MORE;
  // One payload, inside what the packet holds before its padding.
  const uint32_t area = s.left - s.padding;
  vt::ByteReader r(p->pData + head, area);
  const uint32_t stream_byte = r.u8();
  const uint32_t number = ReadField(r, s.num_type);
  const uint32_t offset = ReadField(r, s.off_type);
  const uint32_t rep = ReadField(r, s.rep_type);
  if (r.error()) return DropPacket(c, p, head, 8, __LINE__);
  // Compressed payloads (1) and replicated data without size and time are refused.
  if (rep < 8) return DropPacket(c, p, head, 9, __LINE__);
  // The replicated data begins with the object's size and its presentation time; the rest is
  // skipped.
  const uint32_t object = r.le32();
  const uint32_t time = r.le32();
  r.skip(rep - 8);
  if (r.error() || object == 0) return DropPacket(c, p, head, 10, __LINE__);
  uint32_t len;
  if (s.multiple) {
    len = ReadField(r, s.len_type);
  } else {
    len = uint32_t(r.remaining());
  }
  // len > object is tested first so that object - len cannot wrap. For an object of 1000 at offset
  // 900, 100 bytes pass and 101 are refused.
  if (r.error() || len > r.remaining() || len > object || offset > object - len)
    return DropPacket(c, p, head, 11, __LINE__);
  AsfDemuxOutput& o = c->out;
  std::memset(&o, 0, sizeof(o));
  const uint32_t stream = stream_byte & 0x7F;
  // The test against 0 keeps a payload numbered 0 from matching a stream that is absent. Payloads
  // of other streams still go out, as kAsfOther.
  if (stream == c->video_stream && c->video_stream != 0) {
    o.nKind = (stream_byte & 0x80) ? kAsfVideoKey : kAsfVideo;
    o.wWidth = c->width;
    o.wHeight = c->height;
    o.nVideoCodec = c->video_codec;
  } else if (stream == c->audio_stream && c->audio_stream != 0) {
    o.nKind = kAsfAudio;
  }
  o.nTimeStamp = time;
  o.pData = r.current();
  o.nLength = len;
  o.nObjectSize = object;
  o.nObjectOffset = offset;
  o.nObjectNumber = number;
  o.nPreroll = c->preroll;
  o.stAudio = c->audio;
  p->pOutput = &o;
  // The reader stands at the payload's first byte, so its length is added by hand. head joins only
  // afterwards, as s.left has already lost it.
  uint32_t used = uint32_t(r.pos()) + len;
  s.left -= used;
  used += head;
  // The packet ends when its payloads are used up; the rest is padding. A
  // packet that names more payloads than its bytes hold ends here too, so
  // that no later call is left with nothing to read.
  const bool short_of_payloads = --s.payloads_left != 0 && s.left == s.padding;
  if (s.payloads_left == 0 || short_of_payloads) {
    if (short_of_payloads)
      ParserReport(&c->sink, ModuleErrorCode(kModuleAsf, 8), kSource, __LINE__, "asf_read_payload", 2);
    // Takes the padding along: head 20, payload 880 and padding 100 consume the whole 1000.
    used += s.left;
    std::memset(&s, 0, sizeof(s));
  }
  p->nRemaining = p->nLength - used;
  return ASFDEMUX_OK;
}

}  // namespace

uint32_t ASFDemux_GetMemSize(uint32_t* n) {
  if (n == nullptr) return ASFDEMUX_E_ARG;
  *n = sizeof(AsfContext);
  return ASFDEMUX_OK;
}

// The context is built zeroed in the caller's memory, which must be suitably aligned and outlive
// its use.
uint32_t ASFDemux_Create(void* mem, uint32_t size, void** out) {
  if (mem == nullptr || out == nullptr || size < sizeof(AsfContext)) return ASFDEMUX_E_ARG;
  *out = new (mem) AsfContext{};
  return ASFDEMUX_OK;
}

uint32_t ASFDemux_SetErrorCallBack(void* ctx, ErrorDetailCallBack pfn, void* user) {
  if (ctx == nullptr || pfn == nullptr) return ASFDEMUX_E_ARG;
  return ParserSetErrorCallBack(&Ctx(ctx)->sink, pfn, user) ? ASFDEMUX_OK : ASFDEMUX_E_ARG;
}

uint32_t ASFDemux_Process(AsfDemuxProcessPara* p, void* ctx) {
  if (p == nullptr || ctx == nullptr || p->pData == nullptr) return ASFDEMUX_E_ARG;
  AsfContext* c = Ctx(ctx);
  ParserBeginCall(&c->sink);
  p->pOutput = nullptr;
  // Default for calls that consume nothing, such as NEED_MORE or a refused header.
  p->nRemaining = p->nLength;
  if (!c->header_done) {
    const uint32_t r = ParseHeader(c, p);
    p->nHeaderDone = c->header_done;
    return r;
  }
  p->nHeaderDone = 1;
  // Restoring comes before saving, so the same payload can be repeated any number of times. The
  // input must then start again where it did for that payload.
  if (p->nRestore) c->state = c->saved;
  c->saved = c->state;
  return ReadPayload(c, p);
}

// The pointer leads into the context and is non-null even when the length is 0.
const uint8_t* ASFDemux_ParamSets(void* ctx, uint32_t* n) {
  if (ctx == nullptr || n == nullptr) return nullptr;
  *n = Ctx(ctx)->param_len;
  return Ctx(ctx)->params;
}
