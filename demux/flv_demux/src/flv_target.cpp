/*
 * Turns FLV input into at most one output record per call, without allocating memory or copying
 * frames. Process checks the file header first, then ReadTag measures the next tag and passes its
 * body to the audio, video, script or private reader. These readers either fill the context's
 * single output record through Output or only update the stream info it points to. Parameter sets
 * are copied, into an area inside the context. A tag is consumed whole or not at all, so the
 * caller must present unconsumed bytes again, followed by more data.
 */
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/flv_tag.h"
#include "flv_demux.h"

namespace {

constexpr const char* kSource = "demux/flv_demux/src/flv_target.cpp";
constexpr uint32_t kMagic = 0x464C5644u;
constexpr uint32_t kH264 = 0x100, kH265 = 5, kAlaw = 0x7111, kAac = 0x2001;
constexpr uint32_t kErrNotFlv = ModuleErrorCode(kModuleFlv, 1);
constexpr uint32_t kErrTag = ModuleErrorCode(kModuleFlv, 2);
constexpr uint32_t kErrRefused = ModuleErrorCode(kModuleFlv, 3);

struct Context {
  uint32_t magic;
  // Set only after the first whole tag has been consumed; until then each call expects the file
  // header again.
  uint32_t header_read;
  uint32_t video_present, audio_present;
  double duration;  // seconds, from onMetaData
  // Points at param_area below, so the context must stay at the address it was created at.
  uint8_t* area;
  uint32_t area_used;
  FlvStreamInfo info;
  FlvDemuxOutput out;
  ParserErrorSink sink;
  uint32_t enhanced;  // HEVC tags come in the enhanced form
  uint8_t param_area[FLVDEMUX_PARAM_AREA];
};

// How one tag ended.
enum class Step { kDone, kNeedMore, kRefused };

Context* Ctx(void* h) {
  Context* c = static_cast<Context*>(h);
  return (c != nullptr && c->magic == kMagic) ? c : nullptr;
}

void Output(Context* c, uint32_t codec, uint32_t kind, uint32_t time, int32_t cts, const uint8_t* data,
            uint32_t len) {
  c->out.dwCodec = codec;
  c->out.dwKind = kind;
  c->out.dwTimeStamp = time;
  c->out.nCompTime = cts;
  c->out.pstInfo = &c->info;
  c->out.pData = data;
  c->out.dwLength = len;
}

// Reads a signed big-endian value. The bytes FF FF D8 give 0xFFFFD8; bit 23 is set, so the top
// byte is filled with ones and the result is -40.
int32_t Si24(const uint8_t* p) {
  const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  return (v & 0x800000) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

// Copies the parameter sets, each behind its 2-byte length, into the area.
bool StoreSets(Context* c, const uint8_t* const* sets, const uint32_t* lens, int n) {
  uint32_t total = 0;
  for (int i = 0; i < n; ++i) total += 2 + lens[i];
  // Checked before the first write, so a refusal leaves the former sets intact. An SPS of 30 bytes
  // and a PPS of 5 need 32 + 7 = 39 bytes.
  if (total > FLVDEMUX_PARAM_AREA) return false;
  uint8_t* p = c->area;
  for (int i = 0; i < n; ++i) {
    vt::StoreBE16(p, uint16_t(lens[i]));
    std::memcpy(p + 2, sets[i], lens[i]);
    p += 2 + lens[i];
  }
  c->area_used = total;
  return true;
}

Step AvcConfig(Context* c, const uint8_t* b, uint32_t n, uint32_t time) {
  if (n < 8) return Step::kRefused;
  if ((b[5] & 0x1F) != 1) return Step::kRefused;
  const uint32_t sps_len = vt::LoadBE16(b + 6);
  // The extra byte is the PPS count, which q[0] reads below and which must be 1. With an SPS of 30
  // bytes, q is at offset 38, the PPS length at 39 and the PPS at 41.
  if (sps_len >= 1023 || 8 + sps_len + 1 > n) return Step::kRefused;
  const uint8_t* sps = b + 8;
  const uint8_t* q = sps + sps_len;
  if (q[0] != 1 || 8 + sps_len + 3 > n) return Step::kRefused;
  const uint32_t pps_len = vt::LoadBE16(q + 1);
  if (8 + sps_len + 3 + pps_len > n) return Step::kRefused;
  const uint8_t* sets[2] = {sps, q + 3};
  const uint32_t lens[2] = {sps_len, pps_len};
  if (!StoreSets(c, sets, lens, 2)) return Step::kRefused;
  Output(c, kH264, FLVDEMUX_KIND_PARAM_SETS, time, 0, c->area, c->area_used);
  return Step::kDone;
}

// An HEVC decoder configuration record: the first VPS, SPS and PPS arrays.
Step HevcConfig(Context* c, const uint8_t* b, uint32_t n, uint32_t time) {
  if (n < 28) return Step::kRefused;
  const uint8_t* sets[3] = {};
  uint32_t lens[3] = {};
  const uint32_t arrays = b[22];
  uint32_t at = 23;
  for (uint32_t a = 0; a < arrays; ++a) {
    if (at + 3 > n) return Step::kRefused;
    const uint32_t type = b[at] & 0x3F;
    const uint32_t count = vt::LoadBE16(b + at + 1);
    at += 3;
    // Types 32, 33 and 34 are VPS, SPS and PPS. Each must come as one array with one set; a second
    // array of the same type refuses the record. Other types are stepped over under the same
    // bounds checks.
    const int slot = type == 32 ? 0 : type == 33 ? 1 : type == 34 ? 2 : -1;
    if (slot >= 0 && (count != 1 || sets[slot] != nullptr)) return Step::kRefused;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > n) return Step::kRefused;
      const uint32_t len = vt::LoadBE16(b + at);
      if (at + 2 + len > n || (slot >= 0 && len >= 1023)) return Step::kRefused;
      if (slot >= 0) {
        sets[slot] = b + at + 2;
        lens[slot] = len;
      }
      at += 2 + len;
    }
  }
  if (!sets[0] || !sets[1] || !sets[2] || !StoreSets(c, sets, lens, 3)) return Step::kRefused;
  Output(c, kH265, FLVDEMUX_KIND_PARAM_SETS, time, 0, c->area, c->area_used);
  return Step::kDone;
}

// Coded frames: NAL units each behind a 4-byte length, handed out as they stand.
Step CodedFrames(Context* c, uint32_t codec, uint32_t kind, const uint8_t* b, uint32_t n, uint32_t time,
                 int32_t cts) {
  // The sum is 64 bits wide because a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass.
  if (n < 4 || uint64_t(vt::LoadBE32(b)) + 4 > n) return Step::kRefused;
  Output(c, codec, kind, time, cts, b, n);
  return Step::kDone;
}

// Both forms start with five bytes: flags, packet type and a 24-bit composition time, or flags and
// a four-character code. Legacy 0x17 is a key frame of codec 7; enhanced 0x91 is a key frame with
// packet type 1, whose composition time follows the code.
Step VideoTag(Context* c, const uint8_t* d, uint32_t n, uint32_t time) {
  if (n < 5) return Step::kRefused;
  const bool ex = (d[0] & 0x80) != 0;
  const uint32_t frame_type = ex ? (d[0] >> 4) & 7 : d[0] >> 4;
  uint32_t kind;
  if (frame_type == 1) kind = FLVDEMUX_KIND_KEY;
  else if (frame_type == 2) kind = FLVDEMUX_KIND_INTER;
  else return Step::kRefused;
  if (ex) {
    if (std::memcmp(d + 1, "hvc1", 4) != 0) return Step::kRefused;
    c->enhanced = 1;
    switch (d[0] & 0x0F) {
      case 0: return HevcConfig(c, d + 5, n - 5, time);
      case 1:
        if (n < 8) return Step::kRefused;
        return CodedFrames(c, kH265, kind, d + 8, n - 8, time, Si24(d + 5));
      case 3: return CodedFrames(c, kH265, kind, d + 5, n - 5, time, 0);  // no composition time
      default: return Step::kDone;  // sequence end, metadata: nothing to hand out
    }
  }
  const uint32_t codec_id = d[0] & 0x0F;
  if (codec_id != 7 && codec_id != 12) return Step::kRefused;
  const uint32_t codec = codec_id == 7 ? kH264 : kH265;
  const int32_t cts = Si24(d + 2);
  switch (d[1]) {
    case 0: return codec == kH264 ? AvcConfig(c, d + 5, n - 5, time) : HevcConfig(c, d + 5, n - 5, time);
    case 1: return CodedFrames(c, codec, kind, d + 5, n - 5, time, cts);
    default: return Step::kDone;  // end of sequence
  }
}

Step AudioTag(Context* c, const uint8_t* d, uint32_t n, uint32_t time) {
  if (n < 1) return Step::kRefused;
  switch (d[0] >> 4) {
    case 7:
      if (n > 1) Output(c, kAlaw, FLVDEMUX_KIND_AUDIO, time, 0, d + 1, n - 1);
      return Step::kDone;
    case 10:
      if (n < 2) return Step::kRefused;
      if (d[1] == 0) {
        if (n < 4) return Step::kRefused;
        // The 4-bit rate index of the AudioSpecificConfig straddles two bytes: 0x12 0x10 gives
        // index 4 and 2 channels. This tag yields no output; its values reach the caller through
        // the info of later records.
        c->info.dwChannels = (d[3] >> 3) & 0x0F;
        c->info.dwSampleRate = vt::AacSampleRateOfIndex(((d[2] & 7u) << 1) | (d[3] >> 7));
      } else if (d[1] == 1 && n > 2) {
        Output(c, kAac, FLVDEMUX_KIND_AUDIO, time, 0, d + 2, n - 2);
      }
      return Step::kDone;
    default:
      return Step::kDone;  // other sound formats are not read
  }
}

double Be64Double(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Converting a double outside the target range is undefined, so such values become 0, as does NaN,
// which fails the comparisons. Fractions are cut: 29.97 gives 29.
uint32_t ToU32(double v) { return (v >= 0.0 && v < 4294967296.0) ? uint32_t(v) : 0; }

// Steps over an AMF0 value; false for a type it cannot skip or a value
// running past the end.
bool SkipValue(vt::ByteReader& r) {
  const uint8_t type = r.u8();
  switch (type) {
    case 0: return r.skip(8);
    case 1: return r.skip(1);
    case 2: return r.skip(r.be16()) && !r.error();
    case 11: return r.skip(10);
    default: return false;
  }
}

// Steps over leading strings without comparing the name, then reads the first ECMA array. The
// array's 4-byte count is skipped, since the loop ends at an empty key, at the end of the data or
// at a value it cannot use. Fields stored before such a stop keep their new values.
void ScriptTag(Context* c, const uint8_t* d, uint32_t n) {
  vt::ByteReader r(d, n);
  while (r.remaining() > 3) {
    const uint8_t type = r.u8();
    if (type == 2) {
      if (!r.skip(r.be16())) return;
      continue;
    }
    if (type != 8 || !r.skip(4)) return;
    while (r.remaining() > 2) {
      const uint16_t klen = r.be16();
      if (klen == 0 || !r.has(klen)) return;
      const uint8_t* key = r.current();
      r.skip(klen);
      auto is = [&](const char* name) { return std::strlen(name) == klen && std::memcmp(key, name, klen) == 0; };
      struct Kept {
        const char* name;
        int slot;
      };
      static const Kept kKept[] = {{"duration", 0},        {"width", 1},           {"height", 2},
                                   {"framerate", 3},       {"audiosamplerate", 4}, {"audiosamplesize", 5}};
      int slot = -1;
      for (const Kept& k : kKept)
        if (is(k.name)) slot = k.slot;
      if (slot < 0) {
        if (!SkipValue(r)) return;
        continue;
      }
      // A kept value must be a number.
      if (!r.has(9) || r.current()[0] != 0) return;
      const double v = Be64Double(r.current() + 1);
      r.skip(9);
      switch (slot) {
        case 0: c->duration = v; break;
        case 1: c->info.dwWidth = ToU32(v); break;
        case 2: c->info.dwHeight = ToU32(v); break;
        case 3: c->info.fFrameRate = float(v); break;
        case 4: c->info.dwSampleRate = ToU32(v); break;
        case 5: c->info.dwBitsPerSample = ToU32(v); break;
      }
    }
    return;
  }
}

void PrivateTag(Context* c, const uint8_t* d, uint32_t n, uint32_t time) {
  if (n < 4) return;
  const uint32_t type = vt::LoadBE16(d);
  const uint32_t words = vt::LoadBE16(d + 2);
  if (type == 0x400E) {
    // Device time; a shorter tag holds none.
    if (n < 16) return;
    // Five bytes form one 40-bit field, read from the top: month, day, hour, minute, second, then
    // milliseconds in bits 12 to 3. For example, B6 D7 80 in d[8] to d[10] is 13:45:30.
    const uint64_t v = (uint64_t(d[7]) << 32) | (uint64_t(d[8]) << 24) | (uint64_t(d[9]) << 16) |
                       (uint64_t(d[10]) << 8) | d[11];
    c->info.dwYear = d[6] + 2000u;
    c->info.dwMonth = uint32_t(v >> 36) & 0x0F;
    c->info.dwDay = uint32_t(v >> 31) & 0x1F;
    c->info.dwHour = uint32_t(v >> 26) & 0x1F;
    c->info.dwMinute = uint32_t(v >> 20) & 0x3F;
    c->info.dwSecond = uint32_t(v >> 14) & 0x3F;
    c->info.dwMillisecond = uint32_t(v >> 3) & 0x3FF;
    return;
  }
  // The count is in 4-byte words behind the 4-byte head, so 3 words make 16 bytes. The record
  // handed out includes the head.
  const uint64_t len = uint64_t(words) * 4 + 4;
  if (len > n) return;
  c->info.dwPrivateType = type;
  Output(c, FLVDEMUX_CODEC_PRIVATE, FLVDEMUX_KIND_PRIVATE, time, 0, d, uint32_t(len));
}

// Reads the tag at p (behind the previous tag size).
Step ReadTag(Context* c, const uint8_t* p, uint32_t n, uint32_t* used) {
  // The 4 bytes are the previous tag size, which is skipped without a check. *used is written only
  // once the whole tag is present: 100 data bytes give 4 + 11 + 100 = 115.
  if (n < 4 + vt::kFlvTagHeaderLen) return Step::kNeedMore;
  const vt::FlvTagHeader h = vt::ReadFlvTagHeader(p + 4);
  const uint64_t whole = 4 + vt::kFlvTagHeaderLen + uint64_t(h.data_size);
  if (whole > n) return Step::kNeedMore;
  *used = uint32_t(whole);
  const uint8_t* d = p + 4 + vt::kFlvTagHeaderLen;
  switch (h.type) {
    case vt::kFlvTagAudio: return AudioTag(c, d, h.data_size, h.time);
    case vt::kFlvTagVideo: return VideoTag(c, d, h.data_size, h.time);
    case vt::kFlvTagScript: ScriptTag(c, d, h.data_size); return Step::kDone;
    case 0xBF:
      PrivateTag(c, d, h.data_size, h.time);
      ParserReport(&c->sink, kErrTag, kSource, __LINE__, "zav_flv_parse_tag", 1);
      return Step::kDone;
    default:
      ParserReport(&c->sink, kErrTag, kSource, __LINE__, "zav_flv_parse_tag", 1);
      return Step::kDone;
  }
}

}  // namespace

extern "C" uint32_t FLVDemux_GetMemSize(FlvDemuxCreatePara* p) {
  if (p == nullptr) return FLVDEMUX_E_NULL;
  p->dwSize = uint32_t(sizeof(Context));
  return FLVDEMUX_OK;
}

extern "C" uint32_t FLVDemux_Create(FlvDemuxCreatePara* p, void** out) {
  if (p == nullptr || out == nullptr || p->pMem == nullptr) return FLVDEMUX_E_NULL;
  // The context holds pointers: the block must be aligned for them and hold it whole.
  if (p->dwSize < sizeof(Context) || (uintptr_t(p->pMem) % alignof(Context)) != 0) return FLVDEMUX_E_NULL;
  // This clears the error sink as well, so a callback has to be set after creation.
  std::memset(p->pMem, 0, p->dwSize);
  Context* c = static_cast<Context*>(p->pMem);
  c->magic = kMagic;
  c->area = c->param_area;
  *out = c;
  return FLVDEMUX_OK;
}

extern "C" uint32_t FLVDemux_SetErrorCallBack(void* h, ErrorDetailCallBack cb, void* user) {
  Context* c = Ctx(h);
  if (c == nullptr || !ParserSetErrorCallBack(&c->sink, cb, user)) return FLVDEMUX_E_NULL;
  return FLVDEMUX_OK;
}

extern "C" uint32_t FLVDemux_Process(FlvDemuxProcessPara* p, void* h) {
  Context* c = Ctx(h);
  if (p == nullptr || c == nullptr || p->pData == nullptr) return FLVDEMUX_E_NULL;
  p->pstOutput = nullptr;
  std::memset(&c->out, 0, sizeof c->out);
  ParserBeginCall(&c->sink);
  const uint8_t* d = p->pData;
  const uint32_t n = p->dwLength;
  uint32_t head = 0;
  if (!c->header_read) {
    // 13 is the 9-byte header plus the 4-byte size field in front of the first tag.
    if (n < 13) {
      p->dwRemaining = n;
      return FLVDEMUX_E_NEED_MORE;
    }
    if (std::memcmp(d, "FLV", 3) != 0) {
      ParserReport(&c->sink, kErrNotFlv, kSource, __LINE__, "zav_flv_parse_head", 3);
      p->dwRemaining = n;
      return FLVDEMUX_E_NOT_FLV;
    }
    if (d[3] != 1) {
      p->dwRemaining = n;
      return FLVDEMUX_E_NOT_FLV;
    }
    c->video_present = d[4] & 1;
    c->audio_present = (d[4] >> 2) & 1;
    // The header is consumed only together with the first whole tag. From 200 bytes with a
    // 115-byte tag, 200 - 9 - 115 = 76 remain; if the tag is incomplete, all 200 are handed back,
    // header included.
    head = 9;  // the data offset is not read
  }
  uint32_t used = 0;
  const Step s = ReadTag(c, d + head, n - head, &used);
  if (s == Step::kNeedMore) {
    std::memset(&c->out, 0, sizeof c->out);
    p->dwRemaining = n;
    return FLVDEMUX_E_NEED_MORE;
  }
  if (s == Step::kRefused) {
    // A whole tag that cannot be read is stepped over, never presented again.
    std::memset(&c->out, 0, sizeof c->out);
    ParserReport(&c->sink, kErrRefused, kSource, __LINE__, "zav_flv_parse_tag", 2);
  }
  c->header_read = 1;
  p->dwRemaining = n - head - used;
  // Script, audio configuration and end-of-sequence tags are consumed with FLVDEMUX_OK and a null
  // pstOutput, so null does not mean that the input has run out. The next call reuses the record.
  if (c->out.dwLength != 0 || c->out.dwKind != 0) p->pstOutput = &c->out;
  return FLVDEMUX_OK;
}
