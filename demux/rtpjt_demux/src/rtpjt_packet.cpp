#include <string.h>

#include "bitstream/byte_io.h"
#include "rtpjt_demux.h"

namespace {

const char kSource[] = "demux/rtpjt_demux/src/rtpjt_packet.cpp";

constexpr uint32_t kPrefixLen = 4;      // the little-endian length before each packet
constexpr uint32_t kFixedPart = 16;     // up to the data-type byte with a 6-byte SIM number
constexpr uint32_t kLongSimExtra = 4;   // a 10-byte SIM number moves the fields behind it
constexpr uint32_t kAacPayloadType = 19;
constexpr uint32_t kAuHeaderLen = 4;

struct RtpJtDemuxContext {
  uint32_t loss;
  RtpJtOutputCallBack output_fn;
  void* output_user;
  RtpJtStreamEntry* entries;  // stream_count + 1, behind the context
  uint32_t stream_count;
  uint32_t current;           // entry the last packet selected; stream_count: the spare one
  RtpJtDemuxOutput out;
  const RtpJtDemuxOutput* output;
  uint32_t sim_length_flag;
  ParserErrorSink errors;
};

// The layout of the header behind the data-type byte, by data type; offsets
// for a 6-byte SIM number.
struct DataTypeLayout {
  uint32_t header_len;
  uint32_t time_stamp_at;  // 0: no time stamp of its own
  uint32_t body_len_at;
};
const DataTypeLayout kLayouts[] = {
    {30, 16, 28},  // 0 video I-frame (bytes 24-27: the two frame intervals)
    {30, 16, 28},  // 1 video P-frame
    {30, 16, 28},  // 2 video B-frame
    {26, 16, 24},  // 3 audio
    {18, 0, 16},   // 4 transparent data: the time of the stream selected before
};

enum class Filter { kConsumed, kCarried, kAsIs };

Filter FilterOf(uint32_t pt) {
  struct Range {
    uint32_t first, last;
    Filter filter;
  };
  static const Range kRanges[] = {
      {1, 9, Filter::kCarried},   {17, 17, Filter::kCarried}, {19, 19, Filter::kCarried},
      {22, 23, Filter::kCarried}, {25, 28, Filter::kCarried}, {98, 101, Filter::kAsIs},
  };
  for (const Range& r : kRanges)
    if (pt >= r.first && pt <= r.last) return r.filter;
  return Filter::kConsumed;
}

RtpJtStreamEntry* FindStream(RtpJtDemuxContext* ctx, uint32_t pt, uint32_t* index) {
  for (uint32_t i = 0; i < ctx->stream_count; ++i) {
    if (ctx->entries[i].payload_type == pt) {
      *index = i;
      return &ctx->entries[i];
    }
  }
  *index = ctx->stream_count;
  return nullptr;
}

void rtpjt_output_payload(RtpJtDemuxContext* ctx, const RtpJtStreamEntry* e, const uint8_t* body, uint32_t len) {
  RtpJtDemuxOutput* o = &ctx->out;
  memset(o, 0, sizeof(*o));
  o->payload_type = e->payload_type;
  o->time_stamp_high = e->time_stamp_high;
  o->time_stamp_low = e->time_stamp_low;
  o->marker = (e->flags >> 2) & 1u;
  o->loss = ctx->loss;
  o->payload = body;
  o->payload_length = len;
  if (ctx->output_fn != nullptr)
    ctx->output_fn(o, ctx->output_user);
  else
    ctx->output = o;
}

// Hands the body out unless the stream's payload type is not carried. AAC
// bodies lose their AU header section, which must describe one AU filling
// the body; a body that does not is handed out nowhere.
void rtpjt_filter_payload(RtpJtDemuxContext* ctx, const RtpJtStreamEntry* e, const uint8_t* body, uint32_t len) {
  const Filter f = FilterOf(e->payload_type);
  if (f == Filter::kConsumed) return;
  if (f == Filter::kCarried && e->payload_type == kAacPayloadType) {
    if (len < kAuHeaderLen) return;
    vt::ByteReader r(body, len);
    const uint32_t headers_bits = r.be16();
    const uint32_t au = r.be16();
    if (headers_bits / 8 != 2 || (au >> 3) != len - kAuHeaderLen) return;
    body += kAuHeaderLen;
    len -= kAuHeaderLen;
  }
  rtpjt_output_payload(ctx, e, body, len);
}

// One packet of n bytes: kRtpJtOk when it was read (handed out or not),
// kRtpJtErrPacket when it is refused.
uint32_t zav_rtpjt_parse_packet(const uint8_t* p, uint32_t n, RtpJtDemuxContext* ctx) {
  static const char kFn[] = "zav_rtpjt_parse_packet";
  const uint32_t shift = ctx->sim_length_flag == 1 ? kLongSimExtra : 0;
  // The data-type byte must be there, whichever the SIM length.
  if (n < kFixedPart + shift) return kRtpJtErrPacket;
  vt::ByteReader r(p, n);
  if (memcmp(p, "01cd", 4) != 0) {
    ParserReport(&ctx->errors, kRtpJtErrFrameHeader, kSource, __LINE__, kFn, 2);
    return kRtpJtErrPacket;
  }
  r.skip(4);
  // Version 2, no padding, no extension, one CSRC.
  if (r.u8() != 0x81) return kRtpJtErrPacket;
  const uint32_t b5 = r.u8();
  const uint32_t marker = b5 >> 7;
  const uint32_t pt = b5 & 0x7F;
  const uint32_t sequence = r.be16();
  r.seek(15 + shift);
  const uint32_t data_type = r.u8() >> 4;
  if (data_type >= sizeof(kLayouts) / sizeof(kLayouts[0])) return kRtpJtErrPacket;
  const DataTypeLayout& l = kLayouts[data_type];
  const uint32_t header_len = l.header_len + shift;
  if (n < header_len) return kRtpJtErrPacket;
  r.seek(l.body_len_at + shift);
  const uint32_t body_len = r.be16();
  if (body_len > n - header_len) return kRtpJtErrPacket;

  uint32_t high, low;
  if (l.time_stamp_at != 0) {
    r.seek(l.time_stamp_at + shift);
    high = r.be32();
    low = r.be32();
  } else {
    const RtpJtStreamEntry& prev = ctx->entries[ctx->current];
    high = prev.time_stamp_high;
    low = prev.time_stamp_low;
  }

  uint32_t index = 0;
  RtpJtStreamEntry* e = FindStream(ctx, pt, &index);
  ctx->current = index;
  if (e == nullptr) return kRtpJtOk;
  // The first packet of a stream is expected to be number 1 and never counts
  // as a loss; numbers wrap from 65535 to 0.
  const uint32_t expected = (e->last_sequence + 1) & 0xFFFFu;
  if (sequence == expected)
    ctx->loss = 0;
  else if (expected != 1)
    ctx->loss = 1;
  e->last_sequence = sequence;
  e->flags = marker << 2;
  e->time_stamp_high = high;
  e->time_stamp_low = low;
  rtpjt_filter_payload(ctx, e, p + header_len, n - header_len);
  return kRtpJtOk;
}

}  // namespace

extern "C" {

uint32_t RTPJTDemux_GetMemSize(RtpJtDemuxCreatePara* para) {
  if (para == nullptr || para->stream_count > kRtpJtMaxStreams) return kRtpJtErrPara;
  para->memory_size = uint32_t(sizeof(RtpJtDemuxContext) + (para->stream_count + 1) * sizeof(RtpJtStreamEntry));
  return kRtpJtOk;
}

uint32_t RTPJTDemux_Create(RtpJtDemuxCreatePara* para, void** handle) {
  if (para == nullptr || handle == nullptr || para->memory == nullptr) return kRtpJtErrPara;
  if (para->stream_count > kRtpJtMaxStreams) return kRtpJtErrPara;
  // The context holds pointers: the block must be large enough and aligned.
  const size_t need = sizeof(RtpJtDemuxContext) + (para->stream_count + 1) * sizeof(RtpJtStreamEntry);
  if (para->memory_size < need || reinterpret_cast<uintptr_t>(para->memory) % 8 != 0) return kRtpJtErrPara;
  memset(para->memory, 0, para->memory_size);
  RtpJtDemuxContext* ctx = static_cast<RtpJtDemuxContext*>(para->memory);
  ctx->output_fn = para->output;
  ctx->output_user = para->user;
  ctx->stream_count = para->stream_count;
  ctx->sim_length_flag = para->sim_length_flag;
  ctx->entries = reinterpret_cast<RtpJtStreamEntry*>(ctx + 1);
  for (uint32_t i = 0; i < para->stream_count; ++i) ctx->entries[i].payload_type = para->payload_types[i];
  ctx->current = ctx->stream_count;
  *handle = ctx;
  return kRtpJtOk;
}

uint32_t RTPJTDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr || callback == nullptr) return kRtpJtErrHandle;
  ParserSetErrorCallBack(&static_cast<RtpJtDemuxContext*>(handle)->errors, callback, user);
  return kRtpJtOk;
}

uint32_t RTPJTDemux_Process(RtpJtDemuxProcessPara* para, void* handle) {
  if (para == nullptr || handle == nullptr) return kRtpJtErrHandle;
  if (para->data == nullptr) return kRtpJtErrPara;
  RtpJtDemuxContext* ctx = static_cast<RtpJtDemuxContext*>(handle);
  ctx->output = nullptr;
  para->output = nullptr;
  ParserBeginCall(&ctx->errors);
  if (ctx->out.marker != 0) memset(&ctx->out, 0, sizeof(ctx->out));
  const uint8_t* data = para->data;
  const uint32_t n = para->length;
  uint32_t pos = 0;
  bool failed = false;
  while (n - pos >= kPrefixLen) {
    const uint32_t len = vt::LoadLE32(data + pos);
    if (len > n - pos - kPrefixLen) {
      failed = true;  // the packet is not whole: it stays for the next call
      break;
    }
    if (zav_rtpjt_parse_packet(data + pos + kPrefixLen, len, ctx) != kRtpJtOk) failed = true;
    pos += kPrefixLen + len;
    if (ctx->output_fn == nullptr) {
      para->output = ctx->output;
      break;
    }
  }
  para->remaining = n - pos;
  return (ctx->loss != 0 || failed) ? kRtpJtFailed : kRtpJtOk;
}

}  // extern "C"
