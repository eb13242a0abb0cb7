#include "rtmp_mux.h"

#include <cstddef>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/codec_config.h"
#include "bitstream/flv_tag.h"
#include "bitstream/start_code.h"

namespace {

constexpr uint32_t kMagic = 0x52544D50u;
constexpr uint32_t kH264 = 0x100, kH265 = 5;
constexpr uint32_t kMpegAudio = 0x2000, kAac = 0x2001, kUlaw = 0x7110, kAlaw = 0x7111;
constexpr uint8_t kTypeAudio = 8, kTypeVideo = 9, kTypeAggregate = 22;
constexpr uint32_t kMaxUnits = 1024;
constexpr uint8_t kFourcc[4] = {'h', 'v', 'c', '1'};

// Clock of a chunk stream (video, audio): time of its last message header.
struct Medium {
  uint32_t started;
  uint32_t prev;
};

// What a failed call puts back.
struct State {
  Medium video, audio;
  uint32_t video_msg_sent;  // fmt 0 is used once per medium
  uint32_t audio_msg_sent;
  uint32_t aac_config_len;  // AudioSpecificConfig last sent, 0 before the first
  uint8_t aac_config[3];
  uint32_t avc_header_sent;  // aggregate mode: once
  // Aggregate mode.
  uint32_t fill;        // bytes in the buffer
  uint32_t boundary;    // bytes of completed output
  uint32_t agg_open;
  uint32_t agg_csid;
  uint32_t agg_len_at;  // offset of the open aggregate's length field
  uint32_t agg_body;
  uint32_t agg_video, agg_audio;
  uint32_t agg_left;    // bytes left in the current chunk
  uint32_t agg_cont_len;
  uint8_t agg_cont[7];  // continuation header of the open aggregate
};

struct Context {
  uint32_t magic;
  RtmpMuxPara para;
  State s;
  uint32_t sps_len, pps_len, vps_len;
  uint8_t sps[RTMPMUX_PARAM_SET_MAX];
  uint8_t pps[RTMPMUX_PARAM_SET_MAX];
  uint8_t vps[RTMPMUX_PARAM_SET_MAX];
};

struct Unit {
  uint32_t at;   // payload, after the start code
  uint32_t len;
  uint32_t type;
};

Context* Ctx(void* h) {
  Context* c = static_cast<Context*>(h);
  return (c != nullptr && c->magic == kMagic) ? c : nullptr;
}

uintptr_t AlignUp(uintptr_t v) { return (v + 7) & ~uintptr_t(7); }

uint32_t BasicHeader(uint8_t* p, uint32_t fmt, uint32_t csid) {
  if (csid >= 2 && csid < 64) {
    p[0] = uint8_t((fmt << 6) | csid);
    return 1;
  }
  if (csid >= 64 && csid < 320) {
    p[0] = uint8_t(fmt << 6);
    p[1] = uint8_t(csid - 64);
    return 2;
  }
  p[0] = uint8_t((fmt << 6) | 1);
  p[1] = uint8_t((csid - 64) & 0xFF);
  p[2] = uint8_t((csid - 64) >> 8);
  return 3;
}

// The output with its chunking: every `chunk` payload bytes a continuation
// header (fmt 3, and the extended time stamp again when the message has one).
struct ChunkOut {
  uint8_t* buf;
  uint32_t cap;
  uint32_t pos;
  uint32_t chunk;
  uint32_t left;
  uint8_t cont[7];
  uint32_t cont_len;

  void Put(const uint8_t* p, uint32_t n) {
    while (n) {
      if (left == 0) {
        std::memcpy(buf + pos, cont, cont_len);
        pos += cont_len;
        left = chunk;
      }
      const uint32_t k = n < left ? n : left;
      std::memcpy(buf + pos, p, k);
      pos += k;
      left -= k;
      p += k;
      n -= k;
    }
  }
  void Be32(uint32_t v) {
    uint8_t b[4];
    vt::StoreBE32(b, v);
    Put(b, 4);
  }
};

// Bytes a message of `len` bytes needs at most.
uint64_t MessageRoom(uint64_t len, uint32_t chunk) {
  return len + (len / chunk + 1) * RTMPMUX_CHUNK_OVERHEAD;
}

// Writes a message header (fmt 0 with the time stamp, fmt 1 with the delta)
// and prepares the chunking of its body. Returns the position of the
// length field.
uint32_t BeginMessage(Context* c, ChunkOut& o, uint32_t fmt, uint32_t csid, uint32_t time, uint32_t len,
                      uint8_t type) {
  uint8_t* p = o.buf + o.pos;
  uint32_t n = BasicHeader(p, fmt, csid);
  const bool ext = time >= 0xFFFFFF;
  p[n++] = ext ? 0xFF : uint8_t(time >> 16);
  p[n++] = ext ? 0xFF : uint8_t(time >> 8);
  p[n++] = ext ? 0xFF : uint8_t(time);
  const uint32_t len_at = o.pos + n;
  p[n++] = uint8_t(len >> 16);
  p[n++] = uint8_t(len >> 8);
  p[n++] = uint8_t(len);
  p[n++] = type;
  if (fmt == 0) {
    vt::StoreLE32(p + n, c->para.dwMsgStreamId);
    n += 4;
  }
  if (ext) {
    vt::StoreBE32(p + n, time);
    n += 4;
  }
  o.pos += n;
  o.chunk = c->para.dwChunkSize;
  o.left = o.chunk;
  o.cont_len = BasicHeader(o.cont, 3, csid);
  if (ext) {
    vt::StoreBE32(o.cont + o.cont_len, time);
    o.cont_len += 4;
  }
  return len_at;
}

uint32_t VideoCsid(const Context* c) { return c->para.dwVideoCsid; }
uint32_t AudioCsid(const Context* c) { return c->para.dwVideoCsid + 2; }

bool Enhanced(const Context* c) { return c->para.dwEnhanced != 0; }
bool Hevc(const Context* c) { return c->para.dwVideoCodec == kH265; }

// Tag bytes of a coded video frame: 5, or 8 in the enhanced form.
uint32_t FrameTagBytes(const Context* c, uint8_t* p, bool key, uint32_t cts) {
  if (Enhanced(c)) {
    p[0] = key ? 0x91 : 0xA1;
    std::memcpy(p + 1, kFourcc, 4);
    p[5] = uint8_t(cts >> 16), p[6] = uint8_t(cts >> 8), p[7] = uint8_t(cts);
    return 8;
  }
  const uint8_t codec = Hevc(c) ? 12 : 7;
  p[0] = uint8_t(((key ? 1 : 2) << 4) | codec);
  p[1] = 0x01;
  p[2] = uint8_t(cts >> 16), p[3] = uint8_t(cts >> 8), p[4] = uint8_t(cts);
  return 5;
}

uint32_t SequenceHeaderLen(const Context* c) {
  return 5 + (Hevc(c) ? vt::HevcConfigSize(c->vps_len, c->sps_len, c->pps_len)
                      : vt::AvcConfigSize(c->sps_len, c->pps_len));
}

// Delta of a message header on a chunk stream to the header before it; the
// first header of a stream has delta 0 (and is written with fmt 0).
uint32_t DeltaOf(Medium& m, uint32_t time) {
  if (!m.started) {
    m.started = 1;
    m.prev = time;
  }
  const uint32_t d = time - m.prev;
  m.prev = time;
  return d;
}

uint32_t WriteSequenceHeaderMessage(Context* c, ChunkOut& o, uint32_t fmt, uint32_t time) {
  const uint32_t len = SequenceHeaderLen(c);
  if (o.pos + MessageRoom(len, c->para.dwChunkSize) > o.cap) return RTMPMUX_E_ROOM;
  uint8_t body[5 + 3 * (RTMPMUX_PARAM_SET_MAX + 5) + 64];
  vt::ByteWriter w(body, sizeof body);
  if (Enhanced(c)) {
    w.u8(0x90);
    w.bytes(kFourcc, 4);
  } else {
    w.u8(Hevc(c) ? 0x1C : 0x17);
    w.be32(0);
  }
  if (Hevc(c)) {
    vt::WriteHevcConfig(w, c->vps, c->vps_len, c->sps, c->sps_len, c->pps, c->pps_len, false);
  } else {
    vt::WriteAvcConfig(w, c->sps, c->sps_len, c->pps, c->pps_len);
  }
  BeginMessage(c, o, fmt, VideoCsid(c), time, len, kTypeVideo);
  o.Put(body, uint32_t(w.pos()));
  return RTMPMUX_OK;
}

bool IsKeyUnit(const Context* c, uint32_t type) { return Hevc(c) ? (type >= 16 && type <= 21) : type == 5; }

// Splits an Annex B frame at its 3- and 4-byte start codes; a key frame is
// one the caller marks (kind 0) or one with an IDR or IRAP unit.
uint32_t SplitFrame(const Context* c, const RtmpMuxFrame* f, Unit* u, uint32_t* count, bool* key) {
  const uint8_t* d = f->pData;
  const uint32_t n = f->dwDataLen;
  if (n < 4) return RTMPMUX_E_DATA;
  unsigned sc = vt::StartCodeLengthAt(d, n, 0);
  if (sc == 0) return RTMPMUX_E_DATA;
  size_t at = 0;
  uint32_t k = 0;
  while (at < n) {
    const size_t body = at + sc;
    unsigned next_sc = 0;
    const size_t next = vt::FindStartCode(d, n, body, &next_sc);
    if (next > body) {
      if (k == kMaxUnits) return RTMPMUX_E_DATA;
      u[k].at = uint32_t(body);
      u[k].len = uint32_t(next - body);
      u[k].type = Hevc(c) ? (d[body] >> 1) & 0x3F : d[body] & 0x1F;
      ++k;
    }
    at = next;
    sc = next_sc;
  }
  *count = k;
  *key = f->nKind == 0;
  for (uint32_t i = 0; i < k && !*key; ++i) *key = IsKeyUnit(c, u[i].type);
  return k ? RTMPMUX_OK : RTMPMUX_E_DATA;
}

bool IsLeadingUnit(const Context* c, uint32_t type) {
  if (Hevc(c)) return type == 32 || type == 33 || type == 34 || type == 39;
  return type == 7 || type == 8 || type == 9 || type == 6;
}

uint32_t StoreSet(uint8_t* dst, uint32_t* len, const uint8_t* p, uint32_t n) {
  if (n > RTMPMUX_PARAM_SET_MAX) return RTMPMUX_E_SET;
  std::memcpy(dst, p, n);
  *len = n;
  return RTMPMUX_OK;
}

// Takes the parameter sets out of the leading units of a key frame; returns
// the index of the first unit that goes into the frame message.
uint32_t TakeLeadingUnits(Context* c, const uint8_t* d, const Unit* u, uint32_t count, uint32_t* first) {
  uint32_t i = 0;
  for (; i < count && IsLeadingUnit(c, u[i].type); ++i) {
    uint32_t r = RTMPMUX_OK;
    const uint32_t t = u[i].type;
    if (Hevc(c)) {
      if (t == 32) r = StoreSet(c->vps, &c->vps_len, d + u[i].at, u[i].len);
      if (t == 33) r = StoreSet(c->sps, &c->sps_len, d + u[i].at, u[i].len);
      if (t == 34) r = StoreSet(c->pps, &c->pps_len, d + u[i].at, u[i].len);
    } else {
      if (t == 7) r = StoreSet(c->sps, &c->sps_len, d + u[i].at, u[i].len);
      if (t == 8) r = StoreSet(c->pps, &c->pps_len, d + u[i].at, u[i].len);
    }
    if (r != RTMPMUX_OK) return r;
  }
  *first = i;
  return RTMPMUX_OK;
}

uint8_t AudioTagByte(const Context* c, uint32_t format, uint32_t rate) {
  const uint32_t idx = vt::FlvSoundRateIndex(rate);
  const uint32_t size_bit = c->para.dwBitsPerSample == 8 ? 0 : 1;
  const uint32_t type_bit = c->para.dwChannels == 1 ? 0 : 1;
  return uint8_t((format << 4) | (idx << 2) | (size_bit << 1) | type_bit);
}

// ---- normal mode ---------------------------------------------------------

uint32_t NormalVideo(Context* c, RtmpMuxFrame* f, ChunkOut& o) {
  static thread_local Unit units[kMaxUnits];
  uint32_t count = 0;
  bool key = false;
  uint32_t r = SplitFrame(c, f, units, &count, &key);
  if (r != RTMPMUX_OK) return r;
  uint32_t first = 0;
  if (key) {
    r = TakeLeadingUnits(c, f->pData, units, count, &first);
    if (r != RTMPMUX_OK) return r;
    if (c->sps_len == 0 || c->pps_len == 0 || (Hevc(c) && c->vps_len == 0)) return RTMPMUX_E_DATA;
  }
  uint8_t tag[8];
  const uint32_t tag_len = FrameTagBytes(c, tag, key, f->dwCompTime & 0xFFFFFF);
  uint64_t len = tag_len;
  for (uint32_t i = first; i < count; ++i) len += 4 + uint64_t(units[i].len);
  if (len > 0xFFFFFF) return RTMPMUX_E_ROOM;
  uint64_t room = MessageRoom(len, c->para.dwChunkSize) + (key ? MessageRoom(SequenceHeaderLen(c), c->para.dwChunkSize) : 0) +
                  (f->dwEndOfSequence ? RTMPMUX_CHUNK_OVERHEAD + 8 : 0);
  if (o.pos + room > o.cap) return RTMPMUX_E_ROOM;

  const uint32_t delta = DeltaOf(c->s.video, f->dwTimeStamp);
  uint32_t frame_delta = delta;
  if (key) {
    const uint32_t fmt = c->s.video_msg_sent ? 1 : 0;
    WriteSequenceHeaderMessage(c, o, fmt, fmt == 0 ? f->dwTimeStamp : delta);
    c->s.video_msg_sent = 1;
    f->dwOutFlags |= RTMPMUX_OUT_VIDEO_HEADER;
    frame_delta = 0;
  }
  const uint32_t fmt = c->s.video_msg_sent ? 1 : 0;
  BeginMessage(c, o, fmt, VideoCsid(c), fmt == 0 ? f->dwTimeStamp : frame_delta, uint32_t(len), kTypeVideo);
  c->s.video_msg_sent = 1;
  o.Put(tag, tag_len);
  for (uint32_t i = first; i < count; ++i) {
    o.Be32(units[i].len);
    o.Put(f->pData + units[i].at, units[i].len);
  }
  f->dwOutFlags |= RTMPMUX_OUT_VIDEO;
  if (f->dwEndOfSequence) {
    uint8_t eos[5];
    if (Enhanced(c)) {
      eos[0] = 0xA2;
      std::memcpy(eos + 1, kFourcc, 4);
    } else {
      eos[0] = Hevc(c) ? 0x1C : 0x17;
      eos[1] = 0x02, eos[2] = eos[3] = eos[4] = 0;
    }
    BeginMessage(c, o, 1, VideoCsid(c), 0, 5, kTypeVideo);
    o.Put(eos, 5);
  }
  return RTMPMUX_OK;
}

// One ADTS frame (or a raw AAC frame) of an input.
struct AacFrame {
  const uint8_t* raw;
  uint32_t raw_len;
  uint32_t frame_len;  // bytes of the input taken
  uint32_t object_type, index, channels;
};

// Reads the ADTS frame at p: 0 when the sync word is missing (raw AAC).
uint32_t ReadAdts(const uint8_t* p, uint32_t n, AacFrame* a) {
  vt::AdtsHeader h;
  if (!vt::ReadAdtsHeader(p, n, &h)) return 0;
  const uint32_t head = h.protection_absent ? 7 : 9;
  if (h.frame_length < head || h.frame_length > n) return RTMPMUX_E_ADTS;
  if (vt::AacSampleRateOfIndex(h.sampling_index) == 0 || h.channel_config == 0) return RTMPMUX_E_CODEC;
  a->raw = p + head;
  a->raw_len = h.frame_length - head;
  a->frame_len = h.frame_length;
  a->object_type = h.profile + 1;
  a->index = h.sampling_index;
  a->channels = h.channel_config;
  return 1;
}

// Calls fn for each AAC frame of the input: one per ADTS frame, or the
// whole input as one raw frame, each 1024 samples after the one before.
template <typename Fn>
uint32_t EachAacFrame(const Context* c, const RtmpMuxFrame* f, Fn fn) {
  const uint8_t* p = f->pData;
  uint32_t n = f->dwDataLen;
  AacFrame a{};
  uint32_t r = ReadAdts(p, n, &a);
  if (r == 0) {
    a.raw = p;
    a.raw_len = n;
    a.frame_len = n;
    a.object_type = 2;
    a.index = vt::AacIndexOfSampleRate(c->para.dwSampleRate, 8);
    a.channels = c->para.dwChannels;
    return fn(a, f->dwTimeStamp);
  }
  uint32_t i = 0;
  while (n > 0) {
    if (r != 1) return r;
    const uint32_t rate = vt::AacSampleRateOfIndex(a.index);
    r = fn(a, f->dwTimeStamp + uint32_t(uint64_t(i) * 1024000 / rate));
    if (r != RTMPMUX_OK) return r;
    p += a.frame_len;
    n -= a.frame_len;
    ++i;
    if (n > 0) {
      r = ReadAdts(p, n, &a);
      if (r == 0) return RTMPMUX_OK;  // trailing bytes without a frame
    }
  }
  return RTMPMUX_OK;
}

// The AudioSpecificConfig of a frame; true when it differs from the one sent.
bool ConfigChanged(const Context* c, const AacFrame& a, uint8_t* config, uint32_t* len) {
  *len = vt::WriteAudioSpecificConfig(config, a.object_type, a.index, a.channels);
  return *len != c->s.aac_config_len || std::memcmp(config, c->s.aac_config, *len) != 0;
}

// One AAC frame as a message of its own, behind the sequence header when
// the configuration is new.
uint32_t PlainAac(Context* c, RtmpMuxFrame* f, ChunkOut& o, const AacFrame& a, uint32_t time) {
  uint8_t config[3];
  uint32_t config_len = 0;
  const bool changed = ConfigChanged(c, a, config, &config_len);
  const uint32_t rate = vt::AacSampleRateOfIndex(a.index);
  const uint8_t tag = AudioTagByte(c, 10, rate);
  if (o.pos + MessageRoom(2 + a.raw_len, c->para.dwChunkSize) + 2 * RTMPMUX_CHUNK_OVERHEAD + 8 > o.cap)
    return RTMPMUX_E_ROOM;
  uint32_t delta = DeltaOf(c->s.audio, time);
  if (changed) {
    // The sequence header goes first, and again when the configuration changes.
    const uint32_t fmt = c->s.audio_msg_sent ? 1 : 0;
    BeginMessage(c, o, fmt, AudioCsid(c), fmt == 0 ? time : delta, 2 + config_len, kTypeAudio);
    const uint8_t head[2] = {tag, 0x00};
    o.Put(head, 2);
    o.Put(config, config_len);
    std::memcpy(c->s.aac_config, config, config_len);
    c->s.aac_config_len = config_len;
    c->s.audio_msg_sent = 1;
    f->dwOutFlags |= RTMPMUX_OUT_AAC_HEADER;
    delta = 0;
  }
  const uint32_t fmt = c->s.audio_msg_sent ? 1 : 0;
  BeginMessage(c, o, fmt, AudioCsid(c), fmt == 0 ? time : delta, 2 + a.raw_len, kTypeAudio);
  c->s.audio_msg_sent = 1;
  const uint8_t head[2] = {tag, 0x01};
  o.Put(head, 2);
  o.Put(a.raw, a.raw_len);
  f->dwOutFlags |= RTMPMUX_OUT_AAC;
  return RTMPMUX_OK;
}

uint32_t NormalAudio(Context* c, RtmpMuxFrame* f, ChunkOut& o) {
  const uint32_t codec = c->para.dwAudioCodec;
  if (codec == kAac) {
    return EachAacFrame(c, f, [&](const AacFrame& a, uint32_t time) { return PlainAac(c, f, o, a, time); });
  }
  uint32_t format;
  switch (codec) {
    case kMpegAudio: format = 2; break;
    case kAlaw: format = 7; break;
    case kUlaw: format = 8; break;
    default: return RTMPMUX_E_CODEC;
  }
  if (o.pos + MessageRoom(1 + uint64_t(f->dwDataLen), c->para.dwChunkSize) > o.cap) return RTMPMUX_E_ROOM;
  const uint32_t delta = DeltaOf(c->s.audio, f->dwTimeStamp);
  const uint32_t fmt = c->s.audio_msg_sent ? 1 : 0;
  BeginMessage(c, o, fmt, AudioCsid(c), fmt == 0 ? f->dwTimeStamp : delta, 1 + f->dwDataLen, kTypeAudio);
  c->s.audio_msg_sent = 1;
  const uint8_t tag = AudioTagByte(c, format, c->para.dwSampleRate);
  o.Put(&tag, 1);
  o.Put(f->pData, f->dwDataLen);
  return RTMPMUX_OK;
}

// ---- aggregate mode ------------------------------------------------------

void CloseAggregate(Context* c, ChunkOut& o, RtmpMuxFrame* f) {
  State& s = c->s;
  if (!s.agg_open) return;
  uint8_t* p = o.buf + s.agg_len_at;
  p[0] = uint8_t(s.agg_body >> 16), p[1] = uint8_t(s.agg_body >> 8), p[2] = uint8_t(s.agg_body);
  s.agg_open = 0;
  s.boundary = o.pos;
  f->dwOutFlags |= RTMPMUX_OUT_AGGREGATE;
}

void OpenAggregate(Context* c, ChunkOut& o, uint32_t fmt, uint32_t csid, uint32_t time) {
  State& s = c->s;
  s.boundary = o.pos;  // what stands before the open aggregate is complete
  s.agg_len_at = BeginMessage(c, o, fmt, csid, time, 0, kTypeAggregate);
  s.agg_open = 1;
  s.agg_csid = csid;
  s.agg_body = 0;
  s.agg_video = s.agg_audio = 0;
}

// Continues the open aggregate's chunking from where the last call left it.
void ResumeChunks(const Context* c, ChunkOut& o) {
  o.chunk = c->para.dwChunkSize;
  o.left = c->s.agg_left;
  o.cont_len = c->s.agg_cont_len;
  std::memcpy(o.cont, c->s.agg_cont, sizeof o.cont);
}

void SaveChunks(Context* c, const ChunkOut& o) {
  c->s.agg_left = o.left;
  c->s.agg_cont_len = o.cont_len;
  std::memcpy(c->s.agg_cont, o.cont, sizeof o.cont);
}

// One FLV tag into the open aggregate: header, data pieces, back pointer.
void AppendTag(Context* c, ChunkOut& o, uint8_t type, uint32_t time, const uint8_t* head, uint32_t head_len,
               const uint8_t* d, const Unit* units, uint32_t first, uint32_t count, uint32_t size) {
  uint8_t h[vt::kFlvTagHeaderLen];
  vt::WriteFlvTagHeader(h, type, size, time, c->para.dwMsgStreamId);
  o.Put(h, sizeof h);
  o.Put(head, head_len);
  if (units) {
    for (uint32_t i = first; i < count; ++i) {
      o.Be32(units[i].len);
      o.Put(d + units[i].at, units[i].len);
    }
  } else {
    o.Put(d, size - head_len);
  }
  o.Be32(vt::kFlvTagHeaderLen + size);
  c->s.agg_body += vt::kFlvTagHeaderLen + size + 4;
}

uint32_t AggregateVideo(Context* c, RtmpMuxFrame* f, ChunkOut& o) {
  if (c->para.dwVideoCodec != kH264) return RTMPMUX_E_CODEC;
  static thread_local Unit units[kMaxUnits];
  uint32_t count = 0;
  bool key = false;
  uint32_t r = SplitFrame(c, f, units, &count, &key);
  if (r != RTMPMUX_OK) return r;
  State& s = c->s;
  // Frames before the first key frame have no aggregate to go into.
  if (!s.avc_header_sent && !key) return RTMPMUX_OK;
  if (f->dwTimeStamp == 0) {
    // Time 0 goes out as a message of its own: a reader that renormalises
    // sub-message times from the first one (ffmpeg) misreads an aggregate
    // whose first message has time 0.
    CloseAggregate(c, o, f);
    r = NormalVideo(c, f, o);
    if (r == RTMPMUX_OK) {
      s.avc_header_sent = 1;
      s.boundary = o.pos;
    }
    return r;
  }
  uint32_t first = 0;
  if (key) {
    r = TakeLeadingUnits(c, f->pData, units, count, &first);
    if (r != RTMPMUX_OK) return r;
    if (c->sps_len == 0 || c->pps_len == 0) return RTMPMUX_E_DATA;
  }
  uint8_t tag[8];
  const uint32_t tag_len = FrameTagBytes(c, tag, key, f->dwCompTime & 0xFFFFFF);
  uint64_t size = tag_len;
  for (uint32_t i = first; i < count; ++i) size += 4 + uint64_t(units[i].len);
  if (size > 0xFFFFF0) return RTMPMUX_E_ROOM;
  const uint64_t room = MessageRoom(size + 15, c->para.dwChunkSize) + MessageRoom(SequenceHeaderLen(c), c->para.dwChunkSize) +
                        RTMPMUX_CHUNK_OVERHEAD;
  if (o.pos + room > o.cap) return RTMPMUX_E_ROOM;

  const bool opens = !s.agg_open || s.agg_video >= c->para.dwAggregate || s.agg_audio > 0 || !s.avc_header_sent;
  if (opens) {
    CloseAggregate(c, o, f);
    const uint32_t delta = DeltaOf(s.video, f->dwTimeStamp);
    uint32_t fmt = key ? 0 : 1;
    if (!s.avc_header_sent) {
      WriteSequenceHeaderMessage(c, o, 0, f->dwTimeStamp);
      s.avc_header_sent = 1;
      s.video_msg_sent = 1;
      f->dwOutFlags |= RTMPMUX_OUT_VIDEO_HEADER;
      fmt = 0;
    }
    OpenAggregate(c, o, fmt, VideoCsid(c), fmt == 0 ? f->dwTimeStamp : delta);
  } else {
    ResumeChunks(c, o);
  }
  AppendTag(c, o, kTypeVideo, f->dwTimeStamp, tag, tag_len, f->pData, units, first, count, uint32_t(size));
  ++s.agg_video;
  SaveChunks(c, o);
  f->dwOutFlags |= RTMPMUX_OUT_VIDEO;
  return RTMPMUX_OK;
}

uint32_t AggregateAudio(Context* c, RtmpMuxFrame* f, ChunkOut& o) {
  if (c->para.dwAudioCodec != kAac) return RTMPMUX_E_CODEC;
  State& s = c->s;
  return EachAacFrame(c, f, [&](const AacFrame& a, uint32_t time) -> uint32_t {
    if (time == 0) {
      // As for video: time 0 leaves as a message of its own.
      CloseAggregate(c, o, f);
      const uint32_t r = PlainAac(c, f, o, a, time);
      if (r == RTMPMUX_OK) s.boundary = o.pos;
      return r;
    }
    uint8_t config[3];
    uint32_t config_len = 0;
    const bool changed = ConfigChanged(c, a, config, &config_len);
    const uint8_t tag = AudioTagByte(c, 10, vt::AacSampleRateOfIndex(a.index));
    const uint32_t size = 2 + a.raw_len;
    if (o.pos + MessageRoom(size + 15, c->para.dwChunkSize) + 3 * RTMPMUX_CHUNK_OVERHEAD > o.cap)
      return RTMPMUX_E_ROOM;
    if (s.agg_open && s.agg_video < c->para.dwAggregate && !changed) {
      ResumeChunks(c, o);
    } else {
      // A new aggregate on the audio chunk stream, behind the sequence header
      // when that has not gone out in this configuration.
      CloseAggregate(c, o, f);
      DeltaOf(s.audio, time);
      uint32_t fmt = 0;
      if (changed) {
        BeginMessage(c, o, 0, AudioCsid(c), time, 2 + config_len, kTypeAudio);
        const uint8_t head[2] = {tag, 0x00};
        o.Put(head, 2);
        o.Put(config, config_len);
        std::memcpy(s.aac_config, config, config_len);
        s.aac_config_len = config_len;
        s.audio_msg_sent = 1;
        f->dwOutFlags |= RTMPMUX_OUT_AAC_HEADER;
        fmt = 1;
      }
      OpenAggregate(c, o, fmt, AudioCsid(c), fmt == 0 ? time : 0);
    }
    const uint8_t head[2] = {tag, 0x01};
    AppendTag(c, o, kTypeAudio, time, head, 2, a.raw, nullptr, 0, 0, size);
    ++s.agg_audio;
    SaveChunks(c, o);
    return RTMPMUX_OK;
  });
}

// What the last call reported has gone out: the open aggregate moves to
// the front of the buffer.
void MovePendingToFront(Context* c, uint8_t* out) {
  State& s = c->s;
  if (s.boundary == 0) return;
  if (s.fill > s.boundary) std::memmove(out, out + s.boundary, s.fill - s.boundary);
  s.fill -= s.boundary;
  if (s.agg_open) s.agg_len_at -= s.boundary;
  s.boundary = 0;
}

}  // namespace

extern "C" uint32_t RTMPMux_GetMemSize(RtmpMuxPara* pstPara) {
  if (pstPara == nullptr) return RTMPMUX_E_NULL;
  pstPara->dwMemSize = uint32_t(sizeof(Context) + 8);
  return RTMPMUX_OK;
}

extern "C" uint32_t RTMPMux_Create(void** phHandle, RtmpMuxPara* p) {
  if (phHandle == nullptr || p == nullptr || p->pMem == nullptr) return RTMPMUX_E_NULL;
  if (p->dwChunkSize < 128 || p->dwChunkSize > 65536) return RTMPMUX_E_NULL;
  // The context lies 8-aligned inside the block, and must fit there.
  const uintptr_t start = uintptr_t(p->pMem);
  const uintptr_t at = AlignUp(start);
  if (p->dwMemSize < at - start || p->dwMemSize - (at - start) < sizeof(Context)) return RTMPMUX_E_MEMORY;
  const uint32_t v = p->dwVideoCodec, a = p->dwAudioCodec;
  if (p->dwEnhanced) {
    if (p->dwAggregate != 0 || v != kH265 || (a != 0 && a != kMpegAudio && a != kAac)) return RTMPMUX_E_CODEC;
  } else if ((v != 0 && v != kH265 && v != kH264) ||
             (a != 0 && a != kMpegAudio && a != kAac && a != kUlaw && a != kAlaw)) {
    return RTMPMUX_E_CODEC;
  }
  std::memset(p->pMem, 0, p->dwMemSize);
  Context* c = reinterpret_cast<Context*>(at);
  c->magic = kMagic;
  c->para = *p;
  *phHandle = c;
  return RTMPMUX_OK;
}


extern "C" uint32_t RTMPMux_Process(void* hHandle, RtmpMuxFrame* f) {
  Context* c = Ctx(hHandle);
  if (c == nullptr || f == nullptr || f->pOut == nullptr || f->pData == nullptr) return RTMPMUX_E_NULL;
  if (f->nKind < 0 || f->nKind > 2) return RTMPMUX_E_CODEC;
  f->dwOutFlags = 0;
  f->dwPending = 0;
  const bool aggregate = c->para.dwAggregate != 0;
  State& s = c->s;
  if (aggregate) {
    MovePendingToFront(c, f->pOut);
  } else {
    s.fill = f->dwOutLen;
  }
  if (s.fill > f->dwOutCap) return RTMPMUX_E_ROOM;
  const State saved = s;
  ChunkOut o{f->pOut, f->dwOutCap, s.fill, c->para.dwChunkSize, 0, {}, 0};
  uint32_t r;
  if (f->nKind == 2) {
    // Audio waits for the first video message.
    if (!s.video_msg_sent) {
      r = RTMPMUX_OK;
    } else {
      r = aggregate ? AggregateAudio(c, f, o) : NormalAudio(c, f, o);
    }
  } else if (c->para.dwVideoCodec != kH264 && c->para.dwVideoCodec != kH265) {
    r = RTMPMUX_E_CODEC;
  } else {
    r = aggregate ? AggregateVideo(c, f, o) : NormalVideo(c, f, o);
  }
  if (r != RTMPMUX_OK) {
    s = saved;
    f->dwOutLen = aggregate ? 0 : s.fill;
    f->dwOutFlags = 0;
    f->dwPending = aggregate ? s.fill - s.boundary : 0;
    return r;
  }
  s.fill = o.pos;
  f->dwOutLen = aggregate ? s.boundary : s.fill;
  f->dwPending = aggregate ? s.fill - s.boundary : 0;
  return RTMPMUX_OK;
}

extern "C" uint32_t RTMPMux_Flush(void* hHandle, RtmpMuxFrame* f) {
  Context* c = Ctx(hHandle);
  if (c == nullptr || f == nullptr || f->pOut == nullptr) return RTMPMUX_E_NULL;
  f->dwOutFlags = 0;
  f->dwPending = 0;
  f->dwOutLen = 0;
  if (c->para.dwAggregate == 0) return RTMPMUX_OK;
  MovePendingToFront(c, f->pOut);
  ChunkOut o{f->pOut, f->dwOutCap, c->s.fill, c->para.dwChunkSize, 0, {}, 0};
  CloseAggregate(c, o, f);
  c->s.boundary = c->s.fill;
  f->dwOutLen = c->s.boundary;
  return RTMPMUX_OK;
}

extern "C" uint32_t RTMPMux_Reset(void* hHandle, RtmpMuxResetPara* pstPara) {
  Context* c = Ctx(hHandle);
  if (c == nullptr || pstPara == nullptr) return RTMPMUX_E_NULL;
  State& s = c->s;
  s.fill = s.boundary = 0;
  s.agg_open = 0;
  s.agg_body = s.agg_video = s.agg_audio = 0;
  s.agg_left = s.agg_cont_len = 0;
  s.video.started = s.audio.started = 1;
  s.video.prev = s.audio.prev = pstPara->dwTimeStamp;
  if (c->para.dwAggregate) s.aac_config_len = 0;  // the AAC sequence header goes out again
  return RTMPMUX_OK;
}
