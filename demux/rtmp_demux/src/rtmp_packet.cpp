#include <algorithm>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/flv_tag.h"
#include "rtmp_demux.h"

namespace {

constexpr const char* kSource = "demux/rtmp_demux/src/rtmp_packet.cpp";
constexpr uint32_t kMagic = 0x52544D44u;
constexpr uint32_t kStreams = 32;
constexpr uint32_t kHeadroom = 16;  // in front of each message: room for an ADTS header
constexpr uint32_t kArenaSize = 2 * (RTMPDEMUX_MAX_MESSAGE + kHeadroom);
constexpr uint32_t kParamArea = 3 * (4 + 1023) + 16;
constexpr uint32_t kErrStreams = ModuleErrorCode(kModuleRtmp, 2);
constexpr uint32_t kErrType = ModuleErrorCode(kModuleRtmp, 3);
constexpr uint32_t kErrSkipped = ModuleErrorCode(kModuleRtmp, 4);
constexpr uint32_t kErrUnknownStream = ModuleErrorCode(kModuleRtmp, 5);

enum : uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAck = 3,
  kUserControl = 4,
  kWindowAck = 5,
  kPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kAggregate = 22,
  kPrivate = 0xBD,
};

// A place in the message buffer: the headroom and the message behind it.
struct Region {
  uint32_t at;
  uint32_t size;  // 0: none
};

struct ChunkStream {
  uint32_t csid;       // 0: unused entry
  uint32_t used;       // last use, for replacing the oldest
  uint32_t ts;         // absolute time of the stream's last message header
  uint32_t delta;
  uint32_t ts_field;   // the 24-bit field last read; 0xFFFFFF: extended
  uint32_t ext_value;  // the extended field last read
  uint32_t msg_len;
  uint32_t msg_type;
  uint32_t active;     // a message is being gathered
  uint32_t skipping;   // ... and stepped over rather than kept
  uint32_t gathered;
  uint32_t msg_ts;
  Region reg;
};

struct Context {
  uint32_t magic;
  RtmpDemuxOutputCallBack cb;
  void* user;
  RtmpDemuxOutput out;
  ParserErrorSink sink;
  uint32_t chunk_size;
  uint32_t last_ts[3];  // handed out: video, audio, private
  uint32_t aac_valid, aac_index, aac_channels;
  uint32_t channels;    // audio channels kept
  uint32_t clock;
  ChunkStream streams[kStreams];
  // An aggregate message being walked.
  uint32_t agg_active;
  Region agg_reg;
  uint32_t agg_len, agg_pos, agg_ts, agg_first, agg_first_set;
  Region held;  // region of the output handed out last
  uint32_t top;
  uint8_t params[kParamArea];
  uint8_t* arena;
};

Context* Ctx(void* h) {
  Context* c = static_cast<Context*>(h);
  return (c != nullptr && c->magic == kMagic) ? c : nullptr;
}

uint8_t* Data(Context* c, const Region& r) { return c->arena + r.at + kHeadroom; }

void Report(Context* c, uint32_t code, uint32_t line, const char* fn, uint8_t level) {
  ParserReport(&c->sink, code, kSource, line, fn, level);
}

// ---- message buffer ----------------------------------------------------------

// Packs the regions in use to the front of the buffer.
void Compact(Context* c) {
  Region* live[kStreams + 2];
  uint32_t n = 0;
  for (ChunkStream& s : c->streams)
    if (s.csid && s.reg.size) live[n++] = &s.reg;
  if (c->agg_active && c->agg_reg.size) live[n++] = &c->agg_reg;
  if (c->held.size) live[n++] = &c->held;
  std::sort(live, live + n, [](const Region* a, const Region* b) { return a->at < b->at; });
  uint32_t pos = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (live[i]->at != pos) std::memmove(c->arena + pos, c->arena + live[i]->at, live[i]->size);
    live[i]->at = pos;
    pos += live[i]->size;
  }
  c->top = pos;
}

bool Alloc(Context* c, uint32_t len, Region* r) {
  const uint32_t size = kHeadroom + len;
  if (kArenaSize - c->top < size) Compact(c);
  if (kArenaSize - c->top < size) return false;
  r->at = c->top;
  r->size = size;
  c->top += size;
  return true;
}

void Free(Context* c, Region* r) {
  if (r->size == 0) return;
  if (r->at + r->size == c->top) c->top = r->at;
  r->size = 0;
  bool any = c->agg_active && c->agg_reg.size;
  for (const ChunkStream& s : c->streams) any = any || (s.csid && s.reg.size);
  if (!any && c->held.size == 0) c->top = 0;
}

// ---- chunk streams ---------------------------------------------------------

ChunkStream* FindStream(Context* c, uint32_t csid, bool create) {
  ChunkStream* free_entry = nullptr;
  for (ChunkStream& s : c->streams) {
    if (s.csid == csid) {
      s.used = ++c->clock;
      return &s;
    }
    if (s.csid == 0 && free_entry == nullptr) free_entry = &s;
  }
  if (!create) return nullptr;
  ChunkStream* e = free_entry;
  if (e == nullptr) {
    // The table is full: the stream used longest ago gives way, preferably
    // one without a message under way.
    for (int pass = 0; pass < 2 && e == nullptr; ++pass) {
      for (ChunkStream& s : c->streams) {
        if (pass == 0 && s.active) continue;
        if (e == nullptr || s.used < e->used) e = &s;
      }
    }
    if (e->active) Report(c, kErrStreams, __LINE__, "zav_rtmp_read_tag_head", 3);
    Free(c, &e->reg);
  }
  *e = ChunkStream{};
  e->csid = csid;
  e->used = ++c->clock;
  return e;
}

void DropMessage(Context* c, ChunkStream* s) {
  Free(c, &s->reg);
  s->active = s->skipping = s->gathered = 0;
}

// ---- payloads -----------------------------------------------------------

void Finish(Context* c, uint32_t kind, uint32_t ts, const uint8_t* data, uint32_t len) {
  RtmpDemuxOutput& o = c->out;
  o.dwKind = kind;
  o.dwLength = len;
  o.pData = data;
  o.dwTimeStamp = ts;
  const uint32_t slot = kind == RTMPDEMUX_KIND_VIDEO ? 0 : kind == RTMPDEMUX_KIND_AUDIO ? 1 : 2;
  o.dwTimeDelta = ts - c->last_ts[slot];
  c->last_ts[slot] = ts;
}

int32_t Si24(const uint8_t* p) {
  const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  return (v & 0x800000) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

uint32_t Presentation(uint32_t ts, int32_t cts) {
  const int64_t t = int64_t(ts) + cts;
  return t < 0 ? 0 : uint32_t(t);
}

// Parameter sets of a decoder configuration record into the parameter
// area, each behind a start code.
bool PutSet(Context* c, uint32_t* fill, const uint8_t* p, uint32_t len) {
  if (len == 0 || *fill + 4 + len > kParamArea) return false;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::memcpy(c->params + *fill, kStart, 4);
  std::memcpy(c->params + *fill + 4, p, len);
  *fill += 4 + len;
  return true;
}

bool AvcConfig(Context* c, const uint8_t* b, uint32_t n, uint32_t* fill) {
  // Record bytes from offset 5 of the message: counts at 5 and after the SPS.
  if (n < 8) return false;
  const uint32_t sps_count = b[5] & 0x1F;
  if (sps_count > 1) return false;
  uint32_t at = 6;
  for (uint32_t i = 0; i < sps_count; ++i) {
    if (at + 2 > n) return false;
    const uint32_t len = vt::LoadBE16(b + at);
    if (at + 2 + len > n || !PutSet(c, fill, b + at + 2, len)) return false;
    at += 2 + len;
  }
  if (at + 1 > n) return false;
  const uint32_t pps_count = b[at++];
  if (pps_count > 1) return false;
  for (uint32_t i = 0; i < pps_count; ++i) {
    if (at + 2 > n) return false;
    const uint32_t len = vt::LoadBE16(b + at);
    if (at + 2 + len > n || !PutSet(c, fill, b + at + 2, len)) return false;
    at += 2 + len;
  }
  return true;
}

bool HevcConfig(Context* c, const uint8_t* b, uint32_t n, uint32_t* fill) {
  if (n < 23) return false;
  const uint8_t* sets[3] = {};
  uint32_t lens[3] = {};
  uint32_t at = 23;
  for (uint32_t a = 0; a < b[22]; ++a) {
    if (at + 3 > n) return false;
    const uint32_t type = b[at] & 0x3F, count = vt::LoadBE16(b + at + 1);
    at += 3;
    const int slot = type == 32 ? 0 : type == 33 ? 1 : type == 34 ? 2 : -1;
    if (slot >= 0 && count > 1) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > n) return false;
      const uint32_t len = vt::LoadBE16(b + at);
      if (at + 2 + len > n) return false;
      if (slot >= 0) sets[slot] = b + at + 2, lens[slot] = len;
      at += 2 + len;
    }
  }
  for (int i = 0; i < 3; ++i)
    if (sets[i] && !PutSet(c, fill, sets[i], lens[i])) return false;
  return *fill > 0;
}

// A video message (or aggregate sub-message) in the buffer: units are put
// behind start codes where their lengths stand.
bool Video(Context* c, uint8_t* m, uint32_t n, uint32_t ts) {
  if (n < 6 || (m[0] & 0x80)) return false;  // the enhanced form is not read here
  const uint32_t codec = m[0] & 0x0F;
  if (codec != 7 && codec != 8 && codec != 12) return false;
  const bool hevc = codec != 7;
  const int32_t cts = Si24(m + 2);
  RtmpDemuxOutput& o = c->out;
  if (m[1] == 0) {
    uint32_t fill = 0;
    if (!(hevc ? HevcConfig(c, m + 5, n - 5, &fill) : AvcConfig(c, m + 5, n - 5, &fill)) || fill == 0) return false;
    o.dwFrameType = RTMPDEMUX_FRAME_PARAM_SETS;
    o.dwCodecId = codec;
    Finish(c, RTMPDEMUX_KIND_VIDEO, ts, c->params, fill);
    return true;
  }
  if (m[1] != 1) return false;  // end of sequence
  uint8_t* body = m + 5;
  const uint32_t len = n - 5;
  uint32_t at = 0, units = 0;
  bool key = false, last_non_ref = false;
  while (at + 4 <= len) {
    const uint32_t u = vt::LoadBE32(body + at);
    if (u == 0 || u > len - at - 4) return false;
    const uint8_t h = body[at + 4];
    if (hevc) {
      const uint32_t t = (h >> 1) & 0x3F;
      if (t >= 16 && t <= 21) key = true;
    } else {
      const uint32_t t = h & 0x1F;
      if (t == 5) key = true;
      if (t == 1 || t == 5) last_non_ref = t == 1 && (h & 0x60) == 0;
    }
    body[at] = 0, body[at + 1] = 0, body[at + 2] = 0, body[at + 3] = 1;
    at += 4 + u;
    ++units;
  }
  if (units == 0 || at != len) return false;
  o.dwFrameType = key ? RTMPDEMUX_FRAME_KEY : last_non_ref ? RTMPDEMUX_FRAME_NON_REF : RTMPDEMUX_FRAME_INTER;
  o.dwCodecId = codec;
  o.nCompTime = cts;
  Finish(c, RTMPDEMUX_KIND_VIDEO, Presentation(ts, cts), body, len);
  return true;
}

// An audio message; an AAC frame gets its ADTS header in the 7 bytes
// before it (the headroom, or the head of an aggregate's sub-message).
bool Audio(Context* c, uint8_t* m, uint32_t n, uint32_t ts) {
  if (n < 2) return false;
  const uint32_t format = m[0] >> 4;
  if (c->channels == 0) c->channels = (m[0] & 1) + 1;
  RtmpDemuxOutput& o = c->out;
  if (format == 10) {
    if (n < 3) return false;
    if (m[1] == 0) {
      if (n < 4) return false;
      c->aac_index = ((m[2] & 7u) << 1) | (m[3] >> 7);
      c->aac_channels = (m[3] >> 3) & 0x0F;
      c->aac_valid = vt::AacSampleRateOfIndex(c->aac_index) != 0;
      return false;
    }
    // Without its AudioSpecificConfig a frame cannot be described.
    if (m[1] != 1 || !c->aac_valid) return false;
    const uint32_t raw = n - 2;
    if (raw + 7 > 0x1FFF) return false;
    uint8_t* adts = m + 2 - 7;
    vt::WriteAdtsHeader(adts, raw + 7, c->aac_index, c->aac_channels);
    o.dwSampleRate = vt::AacSampleRateOfIndex(c->aac_index);
    o.dwChannels = c->aac_channels;
    o.dwAudioFormat = 10;
    Finish(c, RTMPDEMUX_KIND_AUDIO, ts, adts, raw + 7);
    return true;
  }
  if (format == 7) {
    o.dwSampleRate = 8000;
    o.dwChannels = c->channels;
    o.dwAudioFormat = 7;
    Finish(c, RTMPDEMUX_KIND_AUDIO, ts, m + 1, n - 1);
    return true;
  }
  return false;
}

bool Private(Context* c, const uint8_t* m, uint32_t n, uint32_t ts) {
  if (n < 4) return false;
  const uint32_t words = vt::LoadBE16(m + 2);
  if (uint64_t(words) * 4 + 4 != n) return false;
  c->out.dwPrivateType = vt::LoadBE16(m);
  c->out.dwPrivateLength = words * 4;
  Finish(c, RTMPDEMUX_KIND_PRIVATE, ts, m, n);
  return true;
}

// Walks the aggregate until a sub-message gives output; false at its end.
bool WalkAggregate(Context* c) {
  uint8_t* base = Data(c, c->agg_reg);
  while (c->agg_pos + vt::kFlvTagHeaderLen <= c->agg_len) {
    const vt::FlvTagHeader h = vt::ReadFlvTagHeader(base + c->agg_pos);
    const uint32_t data_at = c->agg_pos + vt::kFlvTagHeaderLen;
    if (uint64_t(data_at) + h.data_size > c->agg_len) break;
    c->agg_pos = data_at + h.data_size + 4;  // the back pointer
    // Sub-message times count from the first one, renormalised to the aggregate's.
    if (!c->agg_first_set) {
      c->agg_first = h.time;
      c->agg_first_set = 1;
    }
    const uint32_t ts = c->agg_ts + (h.time - c->agg_first);
    std::memset(&c->out, 0, sizeof c->out);
    bool got = false;
    if (h.type == kVideo) got = Video(c, base + data_at, h.data_size, ts);
    else if (h.type == kAudio) got = Audio(c, base + data_at, h.data_size, ts);
    if (got) return true;
  }
  std::memset(&c->out, 0, sizeof c->out);
  c->agg_active = 0;
  return false;
}

// A whole message: true when it gave output. The region is then held for
// the caller, or kept by an aggregate walk.
bool Message(Context* c, ChunkStream* s) {
  const uint32_t type = s->msg_type, n = s->msg_len;
  uint8_t* m = s->reg.size ? Data(c, s->reg) : nullptr;
  std::memset(&c->out, 0, sizeof c->out);
  switch (type) {
    case kSetChunkSize:
      if (m && n >= 4) {
        const uint32_t size = vt::LoadBE32(m) & 0x7FFFFFFF;
        if (size >= 1) c->chunk_size = std::min<uint32_t>(size, 0xFFFFFF);
      }
      return false;
    case kAbort:
      if (m && n >= 4) {
        ChunkStream* t = FindStream(c, vt::LoadBE32(m), false);
        if (t && t != s) DropMessage(c, t);
      }
      return false;
    case kAck: case kUserControl: case kWindowAck: case kPeerBandwidth:
      return false;
    case kVideo: return m && Video(c, m, n, s->msg_ts);
    case kAudio: return m && Audio(c, m, n, s->msg_ts);
    case kPrivate: return m && Private(c, m, n, s->msg_ts);
    case kAggregate:
      if (!m) return false;
      c->agg_active = 1;
      c->agg_reg = s->reg;
      s->reg.size = 0;
      c->agg_len = n;
      c->agg_pos = 0;
      c->agg_ts = s->msg_ts;
      c->agg_first_set = 0;
      if (WalkAggregate(c)) return true;
      Free(c, &c->agg_reg);
      return false;
    default:
      Report(c, kErrType, __LINE__, "zav_rtmp_process_payload", 2);
      return false;
  }
}

// ---- chunks -----------------------------------------------------------------

enum class Chunk { kNeedMore, kTaken, kMessage };

// Reads one chunk: header and payload must both be in the input.
Chunk ReadChunk(Context* c, const uint8_t* p, uint32_t n, uint32_t* used, ChunkStream** done) {
  if (n < 1) return Chunk::kNeedMore;
  const uint32_t fmt = p[0] >> 6;
  uint32_t csid = p[0] & 0x3F, at = 1;
  if (csid == 0) {
    if (n < 2) return Chunk::kNeedMore;
    csid = p[1] + 64u, at = 2;
  } else if (csid == 1) {
    if (n < 3) return Chunk::kNeedMore;
    csid = p[1] + (uint32_t(p[2]) << 8) + 64u, at = 3;
  }
  static const uint32_t kFields[4] = {11, 7, 3, 0};
  if (n < at + kFields[fmt]) return Chunk::kNeedMore;
  ChunkStream* s = FindStream(c, csid, fmt <= 1);
  uint32_t field = 0, len = 0, type = 0;
  if (fmt < 3) field = vt::LoadBE24(p + at);
  if (fmt <= 1) {
    len = vt::LoadBE24(p + at + 3);
    type = p[at + 6];
  }
  at += kFields[fmt];
  // The extended time stamp: behind a full field, and again on fmt 3 chunks
  // of a stream whose last field was full.
  uint32_t ext = 0;
  bool has_ext = false;
  if (fmt < 3 && field == 0xFFFFFF) {
    if (n < at + 4) return Chunk::kNeedMore;
    ext = vt::LoadBE32(p + at), at += 4, has_ext = true;
  } else if (fmt == 3 && s && s->ts_field == 0xFFFFFF) {
    if (n < at + 4) return Chunk::kNeedMore;
    const uint32_t v = vt::LoadBE32(p + at);
    // A continuation repeats the value; a writer that leaves it out is read too.
    if (!s->active || v == s->ext_value) ext = v, at += 4, has_ext = true;
  }
  if (s == nullptr) {
    // fmt 2 or 3 on a stream never described: its length is unknown.
    Report(c, kErrUnknownStream, __LINE__, "zav_rtmp_read_tag_head", 3);
    *used = at;
    return Chunk::kTaken;
  }
  const uint32_t value = has_ext ? ext : field;
  if (fmt < 3 && s->active) DropMessage(c, s);  // a new header cuts the message short
  // What the header makes of the stream, applied once the chunk is whole.
  uint32_t ts = s->ts, delta = s->delta, msg_len = s->msg_len;
  if (!s->active) {
    switch (fmt) {
      case 0: ts = value, delta = value; break;
      case 1: case 2: delta = value, ts = s->ts + value; break;
      default: ts = s->ts + s->delta; break;
    }
    if (fmt <= 1) msg_len = len;
  }
  const uint32_t want = s->active ? s->msg_len - s->gathered : msg_len;
  const uint32_t k = std::min(want, c->chunk_size);
  if (uint64_t(n) < uint64_t(at) + k) return Chunk::kNeedMore;
  if (!s->active) {
    s->ts = ts;
    s->delta = delta;
    if (fmt <= 1) s->msg_len = len, s->msg_type = type;
    if (fmt < 3) s->ts_field = field;
    if (has_ext) s->ext_value = ext;
  }
  if (!s->active) {
    s->active = 1;
    s->gathered = 0;
    s->msg_ts = s->ts;
    s->skipping = 0;
    if (s->msg_len > RTMPDEMUX_MAX_MESSAGE || !Alloc(c, s->msg_len, &s->reg)) {
      // Too long to hold: stepped over chunk by chunk.
      s->skipping = 1;
      Report(c, kErrSkipped, __LINE__, "rtmp_read_chunk_data", 2);
    }
  }
  if (!s->skipping) std::memcpy(Data(c, s->reg) + s->gathered, p + at, k);
  s->gathered += k;
  *used = at + k;
  if (s->gathered < s->msg_len) return Chunk::kTaken;
  s->active = 0;
  *done = s;
  return Chunk::kMessage;
}

}  // namespace

extern "C" uint32_t RTMPDemux_GetMemSize(RtmpDemuxCreatePara* p) {
  if (p == nullptr) return RTMPDEMUX_E_NULL;
  p->dwMemSize = uint32_t(sizeof(Context) + kArenaSize);
  return RTMPDEMUX_OK;
}

extern "C" uint32_t RTMPDemux_Create(RtmpDemuxCreatePara* p, void** out) {
  if (p == nullptr || out == nullptr || p->pMem == nullptr) return RTMPDEMUX_E_NULL;
  if (p->dwMemSize < sizeof(Context) + kArenaSize || (uintptr_t(p->pMem) % alignof(Context)) != 0)
    return RTMPDEMUX_E_MEMORY;
  std::memset(p->pMem, 0, sizeof(Context));
  Context* c = static_cast<Context*>(p->pMem);
  c->magic = kMagic;
  c->cb = p->pfOutput;
  c->user = p->pUser;
  c->chunk_size = p->dwChunkSize ? p->dwChunkSize : 4096;
  c->arena = reinterpret_cast<uint8_t*>(c + 1);
  *out = c;
  return RTMPDEMUX_OK;
}

extern "C" uint32_t RTMPDemux_SetErrorCallBack(void* h, ErrorDetailCallBack cb, void* user) {
  Context* c = Ctx(h);
  if (c == nullptr || !ParserSetErrorCallBack(&c->sink, cb, user)) return RTMPDEMUX_E_NULL;
  return RTMPDEMUX_OK;
}

extern "C" uint32_t RTMPDemux_Process(RtmpDemuxProcessPara* p, void* h) {
  Context* c = Ctx(h);
  if (p == nullptr || c == nullptr || (p->pData == nullptr && p->dwLength != 0)) return RTMPDEMUX_E_NULL;
  p->pstOutput = nullptr;
  std::memset(&c->out, 0, sizeof c->out);
  ParserBeginCall(&c->sink);
  // What the last call handed out is no longer needed.
  Free(c, &c->held);
  const uint32_t n = p->dwLength;
  uint32_t consumed = 0;
  bool output = false;
  for (;;) {
    if (c->agg_active) {
      if (WalkAggregate(c)) {
        if (c->cb) {
          c->cb(&c->out, c->user, &c->out);
          continue;
        }
        output = true;
        break;
      }
      Free(c, &c->agg_reg);
    }
    if (consumed >= n) break;
    uint32_t used = 0;
    ChunkStream* s = nullptr;
    const Chunk r = ReadChunk(c, p->pData + consumed, n - consumed, &used, &s);
    if (r == Chunk::kNeedMore) break;
    consumed += used;
    if (r != Chunk::kMessage) continue;
    const bool got = Message(c, s);
    if (s->reg.size) {
      // The output lies in the message's region: kept until the next call.
      if (got && !c->cb) {
        c->held = s->reg;
        s->reg.size = 0;
      } else {
        Free(c, &s->reg);
      }
    }
    if (!got) continue;
    if (c->cb) {
      c->cb(&c->out, c->user, &c->out);
      continue;
    }
    output = true;
    break;
  }
  p->dwRemaining = n - consumed;
  if (output) {
    p->pstOutput = &c->out;
    return RTMPDEMUX_OK;
  }
  if (consumed == 0 && n != 0) return RTMPDEMUX_E_NEED_MORE;
  return RTMPDEMUX_OK;
}

extern "C" uint32_t RTMPDemux_GetGathering(void* h, uint32_t* gathering) {
  Context* c = Ctx(h);
  if (c == nullptr || gathering == nullptr) return RTMPDEMUX_E_NULL;
  *gathering = 0;
  for (const ChunkStream& s : c->streams)
    if (s.csid && s.active) *gathering = 1;
  return RTMPDEMUX_OK;
}
