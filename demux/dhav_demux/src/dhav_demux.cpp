/*
 * Splits a byte buffer into "DHAV" chunks and hands out each payload with its decoded header and
 * extension fields. DHAVDemux_Process starts at the front of the input on every call and repeats
 * one cycle: find the magic, check the header, step over chunks of the skipped type, take the
 * extension fields, fill the output. With an output callback it continues until a read returns
 * something other than kDhavOk; without one it returns after a single chunk. No input bytes are
 * kept between calls, so the caller presents the unconsumed tail, counted in the remaining field,
 * again with more data behind it.
 */
#include "dhav_demux.h"

#include <string.h>

#include "bitstream/byte_io.h"

namespace {

const char kSource[] = "demux/dhav_demux/src/dhav_demux.cpp";

constexpr uint32_t kMagicLen = 4;
constexpr uint32_t kLengthEnd = 16;     // magic to chunk length
constexpr uint32_t kHeaderLen = 24;
// Only counted when the payload length is worked out; the trailer's bytes are not read.
constexpr uint32_t kTrailerLen = 8;

struct DhavDemuxContext {
  DhavOutputCallBack output_fn;
  void* output_user;
  uint32_t position;  // in the current input
  // Shared by all chunks and not cleared between them: a chunk without, say, a 0x81 field still
  // shows the video codec and frame rate of an earlier one.
  DhavDemuxOutput out;
  ParserErrorSink errors;
};

// Codec numbers of CodecType.
enum : uint32_t {
  kVideoMpeg4 = 3,
  kVideoMjpeg = 4,
  kVideoH265 = 5,
  kVideoH264 = 0x100,
  kAudioAdpcm = 0x1000,
  kAudioAac = 0x2001,
  kAudioMpegAvi = 0x3001,
  kAudioPcm7000 = 0x7000,
  kAudioPcm = 0x7001,
  kAudioG711U = 0x7110,
  kAudioG711A = 0x7111,
};

struct CodeMap {
  uint8_t code;
  uint32_t codec;
};

const CodeMap kVideoCodecs[] = {
    {1, kVideoMpeg4}, {2, kVideoH264}, {4, kVideoH264}, {8, kVideoH264}, {3, kVideoMjpeg}, {12, kVideoH265},
};

const CodeMap kAudioCodecs[] = {
    {7, kAudioPcm7000}, {10, kAudioG711U}, {22, kAudioG711U}, {12, kAudioPcm},    {16, kAudioPcm},
    {13, kAudioAdpcm},  {14, kAudioG711A}, {26, kAudioAac},   {31, kAudioMpegAvi}, {33, kAudioMpegAvi},
};

// Sample rates by index; an index past the table gives 8000.
const uint32_t kSampleRates[] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 192000, 64000};

// Gives 0 for a code not in the map, a value none of the codec numbers above uses.
uint32_t MapCode(const CodeMap* map, size_t n, uint8_t code) {
  for (size_t i = 0; i < n; ++i)
    if (map[i].code == code) return map[i].codec;
  return 0;
}

uint32_t SampleRate(uint8_t index) {
  return index < sizeof(kSampleRates) / sizeof(kSampleRates[0]) ? kSampleRates[index] : 8000;
}

// Sizes of the extension fields by tag; a tag not listed ends the fields.
struct FieldSize {
  uint8_t tag;
  uint8_t size;
};
// Each size counts the tag byte itself. TakeField relies on this table for its bounds: a tag it
// reads must be listed with a size that covers the highest byte it touches, such as 8 for 0x82,
// which reads up to f[7].
const FieldSize kFieldSizes[] = {
    {0x80, 4}, {0x81, 4}, {0x82, 8}, {0x83, 4}, {0x8C, 8},
    {0x84, 4}, {0x85, 4}, {0x8B, 4}, {0x94, 4}, {0x96, 4}, {0xA0, 4}, {0xB2, 4}, {0xB4, 4},
    {0x88, 8}, {0x91, 8}, {0x92, 8}, {0x93, 8}, {0x95, 8}, {0x9A, 8}, {0x9B, 8}, {0xB3, 8},
};

uint32_t SizeOfField(uint8_t tag) {
  for (const FieldSize& f : kFieldSizes)
    if (f.tag == tag) return f.size;
  return 0;
}

// One whole field at f: its values go into the output.
void TakeField(DhavDemuxOutput* o, const uint8_t* f) {
  switch (f[0]) {
    // One byte per dimension in units of 8, so 44 gives a width of 352 and the largest value is
    // 2040. Tag 0x82 carries 16-bit dimensions instead; if a chunk has both, the later field wins.
    case 0x80:
      o->width = uint32_t(f[2]) * 8;
      o->height = uint32_t(f[3]) * 8;
      break;
    case 0x81:
      o->video_codec = MapCode(kVideoCodecs, sizeof(kVideoCodecs) / sizeof(kVideoCodecs[0]), f[2]);
      o->frame_rate = f[3];
      break;
    case 0x82:
      o->width = vt::LoadLE16(f + 4);
      o->height = vt::LoadLE16(f + 6);
      break;
    case 0x83:
      o->channels = f[1];
      o->audio_codec = MapCode(kAudioCodecs, sizeof(kAudioCodecs) / sizeof(kAudioCodecs[0]), f[2]);
      o->sample_rate = SampleRate(f[3]);
      break;
    // The same three values as 0x83, each one byte further on.
    case 0x8C:
      o->channels = f[2];
      o->audio_codec = MapCode(kAudioCodecs, sizeof(kAudioCodecs) / sizeof(kAudioCodecs[0]), f[3]);
      o->sample_rate = SampleRate(f[4]);
      break;
    default:
      break;  // stepped over
  }
}

// The extension fields of one chunk, all inside the chunk.
uint32_t dhav_parse_extensions(DhavDemuxContext* ctx, const uint8_t* p, uint32_t n) {
  vt::ByteReader r(p, n);
  while (r.remaining() != 0) {
    const uint8_t* f = r.current();
    const uint32_t size = SizeOfField(f[0]);
    if (size == 0) return kDhavOk;
    // A field cut off by the end of the extension area is an error, but the fields before it have
    // already been written to the output.
    if (!r.has(size)) return kDhavErrField;
    TakeField(&ctx->out, f);
    r.skip(size);
  }
  return kDhavOk;
}

// The fields fill all 32 bits, from the top: 6 year, 4 month, 5 day, 5 hour, 6 minute, 6 second.
// Low bits of 0xDB5E, for example, give 13:45:30, and the year runs from 2000 to 2063.
void UnpackDateTime(DhavDemuxOutput* o, uint32_t v) {
  o->second = v & 63;
  o->minute = (v >> 6) & 63;
  o->hour = (v >> 12) & 31;
  o->day = (v >> 17) & 31;
  o->month = (v >> 22) & 15;
  o->year = (v >> 26) + 2000;
}

// Moves the position to the next "DHAV" among the bytes that may begin a
// chunk header; without one, past them, keeping the last four.
uint32_t dhav_resync(DhavDemuxContext* ctx, const uint8_t* data, uint32_t length) {
  const uint32_t remaining = length - ctx->position;
  if (remaining < kMagicLen + 1) return kDhavMore;
  const uint8_t* p = data + ctx->position;
  // With 10 bytes left, offsets 0 to 5 are searched, so the four-byte compare stays inside the
  // input. Without a hit the position moves on by 6, and the last four bytes remain in case a
  // magic begins there.
  const uint32_t n = remaining - kMagicLen;  // start offsets searched
  for (uint32_t i = 0; i < n;) {
    const void* d = memchr(p + i, 'D', n - i);
    if (d == nullptr) break;
    i = uint32_t(static_cast<const uint8_t*>(d) - p);
    if (memcmp(p + i, "DHAV", kMagicLen) == 0) {
      ctx->position += i;
      return kDhavOk;
    }
    ++i;
  }
  ctx->position += n;
  return kDhavMore;
}

// A chunk whose header cannot be right: reported, and one byte past its
// start is consumed so that the next read looks for the chunk behind it.
uint32_t BadHeader(DhavDemuxContext* ctx, uint32_t start, uint32_t line) {
  ParserReport(&ctx->errors, kDhavErrChunkHeader, kSource, line, "dhav_read_chunk", 2);
  ctx->position = start + 1;
  return kDhavErrHeader;
}

uint32_t dhav_read_chunk(DhavDemuxContext* ctx, const uint8_t* data, uint32_t length) {
  for (;;) {
    if (dhav_resync(ctx, data, length) != kDhavOk) return kDhavMore;
    const uint32_t start = ctx->position;
    const uint32_t remaining = length - start;
    // The position stays on the magic, so the caller's remaining count covers the whole chunk
    // start.
    if (remaining < kLengthEnd) return kDhavMore;
    vt::ByteReader r(data + start, remaining);
    if (memcmp(r.current(), "DHAV", kMagicLen) != 0) return BadHeader(ctx, start, __LINE__);
    r.skip(kMagicLen);
    const uint32_t type = r.u8();
    const uint32_t sub_type = r.u8();
    const uint32_t byte6 = r.u8();
    const uint32_t byte7 = r.u8();
    const uint32_t number = r.le32();
    const uint32_t chunk_len = r.le32();
    // Together with the next check, this also guarantees that the rest of the 24-byte header can
    // be read below.
    if (chunk_len < kHeaderLen) return BadHeader(ctx, start, __LINE__);
    if (chunk_len > remaining) return kDhavMore;
    if (type == kDhavChunkSkipped) {
      ctx->position = start + chunk_len;
      continue;
    }
    const uint32_t date_time = r.le32();
    const uint32_t time_stamp = r.le16();
    const uint32_t ext_len = r.u8();
    const uint32_t byte23 = r.u8();
    // The extension fields and the trailer lie inside the chunk.
    if (kHeaderLen + ext_len + kTrailerLen > chunk_len) return BadHeader(ctx, start, __LINE__);
    DhavDemuxOutput* o = &ctx->out;
    // A zero date leaves the values of the previous dated chunk in place.
    if (date_time != 0) UnpackDateTime(o, date_time);
    const uint8_t* chunk = data + start;
    // Moved before the fields are parsed, so a field error consumes the whole chunk, whereas a bad
    // header consumes one byte.
    ctx->position = start + chunk_len;
    const uint32_t ext = dhav_parse_extensions(ctx, chunk + kHeaderLen, ext_len);
    if (ext != kDhavOk) return ext;
    o->chunk_type = type;
    o->sub_type = sub_type;
    o->number = number;
    o->byte7 = byte7;
    o->byte6 = byte6;
    o->time_stamp = time_stamp;
    o->extension_length = ext_len;
    o->byte23 = byte23;
    o->payload = chunk + kHeaderLen + ext_len;
    // Cannot wrap below zero because of the length check above. A chunk of 100 bytes with 12
    // extension bytes leaves 100 - 24 - 8 - 12 = 56; a result of 0 is still handed out.
    o->payload_length = chunk_len - kHeaderLen - kTrailerLen - ext_len;
    return kDhavOk;
  }
}

}  // namespace

extern "C" {

uint32_t DHAVDemux_GetMemSize(DhavDemuxCreatePara* para) {
  if (para == nullptr) return kDhavErrPara;
  para->memory_size = sizeof(DhavDemuxContext);
  return kDhavOk;
}

uint32_t DHAVDemux_Create(DhavDemuxCreatePara* para, void** handle) {
  if (para == nullptr || para->memory == nullptr) return kDhavErrPara;
  if (handle == nullptr) return kDhavErrOut;
  // The context holds pointers: the block must be large enough and aligned.
  if (para->memory_size < sizeof(DhavDemuxContext) || reinterpret_cast<uintptr_t>(para->memory) % 8 != 0)
    return kDhavErrPara;
  // Clears the kept output values too, so fields no chunk has supplied yet read as zero.
  memset(para->memory, 0, para->memory_size);
  DhavDemuxContext* ctx = static_cast<DhavDemuxContext*>(para->memory);
  ctx->output_fn = para->output;
  ctx->output_user = para->user;
  *handle = ctx;
  return kDhavOk;
}

uint32_t DHAVDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr || callback == nullptr) return kDhavErrPara;
  ParserSetErrorCallBack(&static_cast<DhavDemuxContext*>(handle)->errors, callback, user);
  return kDhavOk;
}

uint32_t DHAVDemux_Process(void* handle, DhavDemuxProcessPara* para) {
  if (handle == nullptr || para == nullptr || (para->data == nullptr && para->length != 0)) return kDhavErrPara;
  DhavDemuxContext* ctx = static_cast<DhavDemuxContext*>(handle);
  ParserBeginCall(&ctx->errors);
  ctx->position = 0;
  para->remaining = para->length;
  para->output = nullptr;
  for (;;) {
    const uint32_t r = dhav_read_chunk(ctx, para->data, para->length);
    // Set before the result is tested, so the count is right on errors as well and the caller can
    // resume behind the bad data.
    para->remaining = para->length - ctx->position;
    if (r != kDhavOk) return r;
    if (ctx->output_fn == nullptr) {
      // Points into the context, and its payload into the caller's input: the next call overwrites
      // the one, and the other lasts only as long as that buffer.
      para->output = &ctx->out;
      return kDhavOk;
    }
    // The callback gets the same shared structure for each chunk and must copy what it wants to
    // keep.
    ctx->output_fn(&ctx->out, ctx->output_user);
  }
}

}  // extern "C"
