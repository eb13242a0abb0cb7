#include "zav_stream.h"

#include <string.h>

#include "bitstream/byte_io.h"

namespace {

const char kSource[] = "demux/zav_demux/src/zav_stream.cpp";

constexpr uint32_t kStreamHeaderLen = 40;
constexpr uint32_t kGroupHeaderLen = 48;
constexpr uint32_t kBlockHeaderLen = 20;
constexpr uint32_t kMaxBlocksPerGroup = 6;
constexpr uint32_t kPrivateLimit = 4096;

constexpr uint32_t kVideoZav264 = 1;
constexpr uint32_t kVideoMpeg2 = 2;
constexpr uint32_t kVideoMpeg4 = 3;
constexpr uint32_t kVideoH264 = 0x100;
constexpr uint32_t kCodecPrivate = 0xBDBF;

// Header version words with a meaning of their own.
constexpr uint32_t kVersionNoGroupSize = 0x20020302;  // picture size from the stream header only
constexpr uint32_t kVersionFullHeight = 0x20040309;   // marks 704-wide full-height pictures

enum StepResult : uint32_t {
  kStepRead = 0,
  kStepMore = 1,
  kStepBadGroup = 0x80000002u,
  kStepBadBlock = 0x80000003u,
};

struct ZavDemuxContext {
  uint32_t version;       // header version word of an older header, else 0
  uint32_t standard;      // video standard of an older header, else 0
  uint32_t block_type;    // group block type
  uint32_t frame_base;    // frame number of the group's first block
  uint32_t time_value;    // group time value, 1/64 s
  uint32_t blocks;        // blocks per group
  uint32_t resolution;    // group resolution code
  uint32_t frame_rate;    // group frame rate, at least 1
  uint32_t date_time;     // packed date and time of the group
  ZavOutputCallBack output_fn;
  void* output_user;
  uint32_t last_kind;
  uint32_t counter;       // blocks read in the group
  uint32_t searching;     // a bad unit was met: only a group start is taken until one is read
  const uint8_t* frame_start;
  ZavDemuxOutput out;
  const ZavDemuxOutput* output;
  ZavFrameExtra extra;
  ParserErrorSink errors;
  ZavStreamInfo stream;
};

uint32_t Le32(const uint8_t* p) { return vt::LoadLE32(p); }

bool HasMagic(const uint8_t* p, const char* magic) { return memcmp(p, magic, 4) == 0; }

uint32_t MapOldAudioCode(uint32_t code) {
  if (code == 0x1001) return 0x1000;  // ADPCM
  if (code == 0x1002) return 0x7290;  // G.729
  if (code >= 0x1011 && code <= 0x1013) return 0x7221;  // G.722.1
  if (code == 0x1014) return 0x2000;  // MPEG audio
  return code;
}

void Report(ZavDemuxContext* ctx, uint32_t code, uint32_t line, const char* function) {
  ParserReport(&ctx->errors, code, kSource, line, function, 2);
}

uint32_t zav_parse_stream_header(ZavDemuxContext* ctx, const uint8_t* h) {
  ZavStreamEntry* v = &ctx->stream.entry[kZavKindVideo];
  ZavStreamEntry* a = &ctx->stream.entry[kZavKindAudio];
  vt::ByteReader r(h, kStreamHeaderLen);
  if (HasMagic(h, "IMVZ")) {
    r.seek(8);
    if (r.le16() != 1) return kZavErrHeader;
    v->codec = r.le16();
    a->codec = r.le16();
    a->values.audio.channels = r.u8();
    a->values.audio.bits_per_sample = r.u8();
    a->values.audio.sample_rate = r.le32();
    a->values.audio.bit_rate = r.le32();
  } else {
    uint32_t codec;
    if (HasMagic(h, "4QVZ")) {
      codec = kVideoZav264;
    } else if (HasMagic(h, "2MSQ")) {
      codec = kVideoMpeg2;
    } else if (HasMagic(h, "4MSQ")) {
      codec = kVideoMpeg4;
    } else if (HasMagic(h, "4MVZ")) {
      return kZavErrHeader;  // an older header that names no codec this reader knows
    } else {
      return kZavErrPara;
    }
    v->codec = codec;
    r.seek(8);
    ctx->version = r.le32();
    r.seek(18);
    ctx->standard = r.le16();
    const uint32_t channels = r.le16();
    a->values.audio.channels = channels >= 4096 ? channels - 4096 : channels;
    a->values.audio.bits_per_sample = r.le16();
    a->values.audio.sample_rate = r.le32();
    const uint32_t resolution = r.le32();
    a->codec = MapOldAudioCode(r.le32());
    zav_get_resolution(resolution, ctx->standard, &v->values.video.width, &v->values.video.height);
  }
  ctx->stream.entry[kZavKindPrivate].codec = kCodecPrivate;
  return kZavOk;
}

// The 48-byte group header at p.
bool zav_parse_group_header(ZavDemuxContext* ctx, const uint8_t* p) {
  static const char kFn[] = "zav_parse_group_header";
  vt::ByteReader r(p, kGroupHeaderLen);
  uint32_t w[12];
  for (uint32_t& x : w) x = r.le32();
  if (w[0] != 1) {
    Report(ctx, kZavErrGroupHeader, __LINE__, kFn);
    return false;
  }
  if (w[3] != 4096 && w[3] != 4097) {
    Report(ctx, kZavErrGroupHeader, __LINE__, kFn);
    return false;
  }
  if (w[4] < 4096 || w[4] - 4096 > kMaxBlocksPerGroup) {
    Report(ctx, kZavErrGroupHeader, __LINE__, kFn);
    return false;
  }
  const uint32_t type = w[6];
  if (!((type >= 0x1001 && type <= 0x1007) || type == 0x2001 || type == 0x3001)) return false;
  ctx->frame_base = w[1] - 4096;
  ctx->time_value = w[2];
  ctx->blocks = w[4] - 4096;
  ctx->resolution = w[5];
  ctx->block_type = type;
  ctx->frame_rate = w[7] == 4096 ? 1 : w[7] - 4096;
  ctx->date_time = w[11];
  ctx->frame_start = p;
  return true;
}

void UnpackDateTime(ZavDemuxContext* ctx) {
  const uint32_t t = ctx->date_time;
  ctx->extra.year = 2000 + (t >> 26);
  ctx->extra.month = (t >> 22) & 15;
  ctx->extra.day = (t >> 17) & 31;
  ctx->extra.hour = (t >> 12) & 31;
  ctx->extra.minute = (t >> 6) & 63;
  ctx->extra.second = t & 63;
}

uint32_t KindOfBlockType(uint32_t type) {
  if (type == 0x1001 || type == 0x1002) return kZavKindAudio;
  if (type >= 0x1003 && type <= 0x1005) return kZavKindVideo;
  if (type == 0x2001 || type == 0x2002 || (type >= 0x3001 && type <= 0x3003)) return kZavKindPrivate;
  return 0xFFFFFFFFu;
}

// The picture size of the group, then the longest video block it allows.
uint64_t VideoLimit(ZavDemuxContext* ctx) {
  ZavVideoValues* v = &ctx->stream.entry[kZavKindVideo].values.video;
  if (ctx->version != kVersionNoGroupSize) zav_get_resolution(ctx->resolution, ctx->standard, &v->width, &v->height);
  return uint64_t(v->width) * v->height * 3 / 2;
}

// A block header with the group's values: false when it is refused.
bool zav_parse_block_header(ZavDemuxContext* ctx, const uint8_t* p, uint32_t* kind, uint32_t* length) {
  const uint32_t type = vt::LoadLE16(p);
  const uint32_t flags = Le32(p + 8);
  const uint32_t len = Le32(p + 16);
  const uint32_t k = KindOfBlockType(type);
  // Products and sums in 64 bits: a large time value or size must not wrap.
  const uint64_t tv = ctx->time_value;
  const uint64_t counter = ctx->counter;
  switch (k) {
    case kZavKindAudio: {
      ZavStreamEntry* a = &ctx->stream.entry[kZavKindAudio];
      const uint64_t limit = uint64_t(a->values.audio.bits_per_sample) * a->values.audio.sample_rate / 80;
      if (len > limit) return false;
      a->time_stamp = static_cast<uint32_t>((tv + 2 * counter) * 1000 / 64);
      a->values.audio.frame_number = ctx->frame_base + ctx->counter;
      UnpackDateTime(ctx);
      break;
    }
    case kZavKindVideo: {
      if (len > VideoLimit(ctx)) return false;
      ZavStreamEntry* v = &ctx->stream.entry[kZavKindVideo];
      ZavVideoValues* vv = &v->values.video;
      UnpackDateTime(ctx);
      ctx->extra.block_flag = flags >> 8;
      v->time_stamp = static_cast<uint32_t>(tv * 1000 / 64 + counter * 1000 / ctx->frame_rate);
      vv->frame_number = ctx->frame_base + ctx->counter;
      vv->blocks_minus_one = ctx->blocks - 1;
      vv->frame_rate = static_cast<float>(ctx->frame_rate);
      vv->one_bit = (flags >> 5) & 1;
      if (ctx->version == kVersionFullHeight && vv->width == 704 && (vv->height == 576 || vv->height == 480))
        vv->flags |= 1;
      break;
    }
    case kZavKindPrivate:
      if (len > kPrivateLimit) return false;
      ctx->stream.entry[kZavKindPrivate].time_stamp = ctx->time_value;
      break;
    default:
      Report(ctx, kZavErrBlockHeader, __LINE__, "zav_parse_block_header");
      return false;
  }
  *kind = k;
  *length = len;
  return true;
}

// A whole video block within the group's limit stands at p: the block that a
// writer puts behind a group without a group header of its own (B-frames).
bool IsWholeVideoBlock(ZavDemuxContext* ctx, const uint8_t* p, uint32_t n, bool* whole) {
  if (n < kBlockHeaderLen) return false;
  const uint32_t type = vt::LoadLE16(p);
  if (type < 0x1003 || type > 0x1005) return false;
  const uint32_t len = Le32(p + 16);
  if (len > VideoLimit(ctx)) return false;
  *whole = len <= n - kBlockHeaderLen;
  return true;
}

void zav_output_block(ZavDemuxContext* ctx, const uint8_t* p, uint32_t kind, uint32_t len) {
  ZavStreamEntry* e = &ctx->stream.entry[kind];
  const uint8_t* data = p + kBlockHeaderLen;
  uint32_t out_len = len;
  if (kind == kZavKindVideo && e->codec == kVideoZav264) {
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
      e->codec = kVideoH264;  // for the rest of the stream
    } else {
      data = p;
      out_len = len + kBlockHeaderLen;
    }
  } else if (kind == kZavKindPrivate) {
    data = p;
    out_len = len + kBlockHeaderLen;
  }
  memset(&ctx->out, 0, sizeof(ctx->out));
  ctx->out.kind = kind;
  ctx->out.codec = e->codec;
  ctx->out.block_type = ctx->block_type;
  ctx->out.time_stamp = e->time_stamp;
  ctx->out.data = data;
  ctx->out.length = out_len;
  ctx->out.extra = &ctx->extra;
  ctx->out.values = &e->values;
  ctx->last_kind = kind;
  if (ctx->output_fn != nullptr)
    ctx->output_fn(&ctx->out, ctx->output_user);
  else
    ctx->output = &ctx->out;
}

// One block at p: hands it out and counts it.
uint32_t ReadBlock(ZavDemuxContext* ctx, const uint8_t* p, uint32_t n, uint32_t* used) {
  uint32_t kind = 0, len = 0;
  if (!zav_parse_block_header(ctx, p, &kind, &len)) return kStepBadBlock;
  if (len > n - kBlockHeaderLen) return kStepMore;
  if (ctx->frame_start == nullptr) ctx->frame_start = p;
  zav_output_block(ctx, p, kind, len);
  ++ctx->counter;
  *used = kBlockHeaderLen + len;
  return kStepRead;
}

uint32_t ReadGroup(ZavDemuxContext* ctx, const uint8_t* p, uint32_t* used) {
  if (!zav_parse_group_header(ctx, p)) return kStepBadGroup;
  ctx->counter = 0;
  ctx->searching = 0;
  *used = kGroupHeaderLen;
  return kStepRead;
}

// One unit at p: a group header or a block, read once it is whole. Only bytes
// that begin a group (01 00 00 00), or hold no whole block, wait for 48.
uint32_t zav_parse_step(ZavDemuxContext* ctx, const uint8_t* p, uint32_t n, uint32_t* used) {
  if (n < 4) return kStepMore;
  const bool group_start = Le32(p) == 1;
  if (ctx->counter >= ctx->blocks) {
    // While searching, bytes that do not begin a group are stepped over.
    if (!group_start && ctx->searching) return kStepBadGroup;
    if (!group_start) {
      bool whole = false;
      if (IsWholeVideoBlock(ctx, p, n, &whole)) return whole ? ReadBlock(ctx, p, n, used) : kStepMore;
    }
    if (n < kGroupHeaderLen) return kStepMore;
    return ReadGroup(ctx, p, used);
  }
  if (group_start) {
    if (n < kGroupHeaderLen) return kStepMore;
    if (Le32(p + 24) == 0x1001) return ReadGroup(ctx, p, used);  // a group that begins early
  }
  if (n < kBlockHeaderLen) return kStepMore;
  return ReadBlock(ctx, p, n, used);
}

void zav_parse_stream(ZavDemuxContext* ctx, ZavDemuxProcessPara* para) {
  const uint8_t* data = para->data;
  const uint32_t n = para->length;
  ctx->output = nullptr;
  ctx->frame_start = nullptr;
  para->output = nullptr;
  uint32_t pos = 0;
  for (;;) {
    uint32_t used = 0;
    const uint32_t r = data != nullptr ? zav_parse_step(ctx, data + pos, n - pos, &used) : kStepMore;
    if (r == kStepMore) {
      para->remaining = n - pos;
      para->frame_offset = static_cast<int32_t>(pos);
      return;
    }
    if (r == kStepBadGroup || r == kStepBadBlock) {
      // Step on and search the next group start; a group header is expected.
      ++pos;
      ctx->counter = ctx->blocks;
      ctx->searching = 1;
      ctx->frame_start = nullptr;
      uint32_t found = n;
      for (uint32_t i = pos; n - i >= 4 && n >= 4; ++i) {
        if (data[i] == 1 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 0) {
          found = i;
          break;
        }
      }
      if (found == n) {
        // Keep the last three bytes: they may begin the next group start.
        const uint32_t keep = n - pos < 3 ? n - pos : 3;
        para->remaining = keep;
        para->frame_offset = static_cast<int32_t>(n - keep);
        return;
      }
      pos = found;
      continue;
    }
    if (ctx->output_fn == nullptr) {
      para->remaining = n - pos - used;
      para->output = ctx->output;
      para->frame_offset = static_cast<int32_t>(ctx->frame_start - data);
      return;
    }
    pos += used;
  }
}

}  // namespace

extern "C" {

void zav_get_resolution(uint32_t code, uint32_t standard, uint32_t* width, uint32_t* height) {
  struct Size {
    uint32_t code, width, height_625, height_525;
  };
  static const Size kSizes[] = {
      {4097, 352, 288, 240}, {4098, 176, 144, 128}, {4099, 704, 576, 480}, {4100, 704, 288, 240},
      {4101, 96, 80, 64},    {4102, 320, 240, 240}, {4103, 160, 128, 128}, {4104, 528, 384, 320},
  };
  if (code == 0) return;
  for (const Size& s : kSizes) {
    if (s.code == code) {
      *width = s.width;
      *height = standard == 4097 ? s.height_625 : s.height_525;
      return;
    }
  }
  *width = code & 0xFFFF;
  *height = code >> 16;
}

uint32_t ZAVDemux_GetMemSize(ZavDemuxCreatePara* para) {
  if (para == nullptr) return kZavErrPara;
  para->memory_size = sizeof(ZavDemuxContext);
  return kZavOk;
}

uint32_t ZAVDemux_Create(ZavDemuxCreatePara* para, void** handle) {
  if (para == nullptr || para->memory == nullptr || handle == nullptr || para->header == nullptr) return kZavErrPara;
  // The context holds pointers: the block must be large enough and aligned.
  if (para->memory_size < sizeof(ZavDemuxContext) || reinterpret_cast<uintptr_t>(para->memory) % 8 != 0)
    return kZavErrPara;
  memset(para->memory, 0, para->memory_size);
  ZavDemuxContext* ctx = static_cast<ZavDemuxContext*>(para->memory);
  ctx->output_fn = para->output;
  ctx->output_user = para->user;
  ctx->frame_rate = 1;
  const uint32_t r = zav_parse_stream_header(ctx, para->header);
  if (r != kZavOk) return r;
  *handle = ctx;
  return kZavOk;
}

uint32_t ZAVDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr) return kZavErrPara;
  ZavDemuxContext* ctx = static_cast<ZavDemuxContext*>(handle);
  return ParserSetErrorCallBack(&ctx->errors, callback, user) ? kZavOk : kZavErrPara;
}

uint32_t ZAVDemux_Process(ZavDemuxProcessPara* para, void* handle) {
  if (handle == nullptr || para == nullptr || (para->data == nullptr && para->length != 0)) return kZavErrHandle;
  zav_parse_stream(static_cast<ZavDemuxContext*>(handle), para);
  return kZavOk;
}

}  // extern "C"
