/*
 * Sets up a reader in one block of the caller's memory and passes each process call to the step
 * for program or transport streams. The order of calls is MPEG2Demux_GetMemSize,
 * MPEG2Demux_Create, then MPEG2Demux_Process or MPEG2Demux_ProcessEx for each piece of input. The
 * context lies at the front of the block with the stream table behind it, and the handle is the
 * context itself, so the block must outlive the handle. MPEG2Demux_GetStreamInfo copies the listed
 * entries of that table.
 */
#include "mpeg2_demux.h"

#include <string.h>

#include "mpeg2_context.h"

const char kMpeg2SrcDemux[] = "demux/mpeg2_demux/src/mpeg2_demux.cpp";
const char kMpeg2SrcProgramStream[] = "demux/mpeg2_demux/src/program_stream.cpp";
const char kMpeg2SrcTransportStream[] = "demux/mpeg2_demux/src/transport_stream.cpp";
const char kMpeg2SrcElementStream[] = "demux/mpeg2_demux/src/element_stream.cpp";
const char kMpeg2SrcDescriptor[] = "demux/mpeg2_demux/src/mpeg2_descriptor.cpp";

namespace {

constexpr uint32_t kNull = 0x80000001u;

// The head is padded so that the stream table behind it stays aligned.
constexpr size_t kHeadSize = (sizeof(Mpeg2DemuxContext) + alignof(Mpeg2StreamEntry) - 1) /
                             alignof(Mpeg2StreamEntry) * alignof(Mpeg2StreamEntry);

bool ValidSystem(uint32_t system) { return system == kMpeg2SystemPs || system == kMpeg2SystemTs; }

// The sum fits 32 bits because both callers limit the capacity to 64 first. They share this
// formula, so the size told is the size demanded.
uint32_t MemSize(uint32_t capacity) { return uint32_t(kHeadSize + capacity * sizeof(Mpeg2StreamEntry)); }

}  // namespace

// Zero also leaves the entry unlisted and its pid 0, which marks it free in a transport stream.
// The time stamps need all ones instead, since 0 is a valid time.
void mpeg2_init_entry(Mpeg2StreamEntry* entry, uint32_t stream_id, uint32_t stream_type) {
  memset(entry, 0, sizeof(*entry));
  entry->stream_id = stream_id;
  entry->stream_type = stream_type;
  entry->pts = 0xFFFFFFFFu;
  entry->dts = 0xFFFFFFFFu;
}

// A later stream of the same class replaces the type and values, while the caller's counters add
// up: two audio streams raise the count by 2 and leave the second one's values.
void mpeg2_summarise_stream(const Mpeg2StreamEntry& e, Mpeg2ProgramSummary* s, uint32_t* videos,
                            uint32_t* audios) {
  uint32_t cls = mpeg2_stream_type_class(e.stream_type);
  if (cls == kMpeg2ClassVideo) {
    s->video_type = uint8_t(e.stream_type);
    ++*videos;
  } else if (cls == kMpeg2ClassAudio) {
    s->audio_type = uint8_t(e.stream_type);
    s->audio_channels = uint8_t(e.detail.audio.channels);
    s->audio_sample_rate = e.detail.audio.sample_rate;
    s->audio_bit_rate = e.detail.audio.bit_rate;
    s->audio_bits_per_sample = e.detail.audio.bits_per_sample;
    ++*audios;
  }
}

uint32_t mpeg2_stream_type_class(uint32_t t) {
  switch (t) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x80:
    case 0xA8: case 0xA9: case 0xAA: case 0xB0: case 0xB1: case 0xB2:
      return kMpeg2ClassVideo;
    case 0x03: case 0x04: case 0x0F: case 0x81: case 0x90: case 0x91: case 0x92: case 0x93:
    case 0x96: case 0x98: case 0x99: case 0x9C: case 0x9D: case 0x9E: case 0xA5: case 0xA6:
      return kMpeg2ClassAudio;
    case 0xBD: case 0xBF:
      return kMpeg2ClassPrivate;
    default:
      return kMpeg2ClassOther;
  }
}

uint32_t MPEG2Demux_GetMemSize(Mpeg2DemuxCreatePara* para) {
  if (para == nullptr || !ValidSystem(para->system)) return kNull;
  if (para->stream_capacity == 0 || para->stream_capacity > kMpeg2MaxStreams) return kNull;
  para->memory_size = MemSize(para->stream_capacity);
  return 0;
}

uint32_t MPEG2Demux_Create(Mpeg2DemuxCreatePara* para, void** handle) {
  if (para == nullptr || handle == nullptr || para->memory == nullptr) return kNull;
  uint32_t capacity = para->stream_capacity;
  if (capacity == 0 || capacity > kMpeg2MaxStreams) return kNull;
  // The block must hold the head and the whole table, suitably aligned.
  if (para->memory_size < MemSize(capacity)) return kNull;
  if (reinterpret_cast<uintptr_t>(para->memory) % alignof(Mpeg2DemuxContext) != 0) return kNull;
  // A video preset takes two entries, its own and one for private stream 0xBD. Both presets
  // together need 3, so a capacity of 2 is refused here, before the table is written.
  uint32_t presets = (para->video_stream_type != 0 ? 2 : 0) + (para->audio_stream_type != 0 ? 1 : 0);
  if (presets > capacity) return kNull;

  // Must come before the first field is set: the entry count, the error sink and the NAL index all
  // start from this zero.
  memset(para->memory, 0, para->memory_size);
  Mpeg2DemuxContext* ctx = static_cast<Mpeg2DemuxContext*>(para->memory);
  ctx->output_callback = para->output_callback;
  ctx->user = para->user;
  ctx->system = para->system;
  ctx->capacity = capacity;
  ctx->streams = reinterpret_cast<Mpeg2StreamEntry*>(static_cast<uint8_t*>(para->memory) + kHeadSize);
  for (uint32_t i = 0; i < capacity; ++i) mpeg2_init_entry(&ctx->streams[i], 0, 0);
  // Presets fill the table from the front: video at 0, its private stream at 1, then audio at 2,
  // or audio at 0 when alone. They are not marked as listed, so MPEG2Demux_GetStreamInfo passes
  // over them as they stand here.
  if (para->video_stream_type != 0) {
    mpeg2_init_entry(&ctx->streams[ctx->count++], 0xE0, para->video_stream_type);
    mpeg2_init_entry(&ctx->streams[ctx->count++], 0xBD, 0xBD);
  }
  if (para->audio_stream_type != 0) {
    mpeg2_init_entry(&ctx->streams[ctx->count++], 0xC0, para->audio_stream_type);
  }
  *handle = ctx;
  return 0;
}

uint32_t MPEG2Demux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user) {
  if (handle == nullptr) return kNull;
  Mpeg2DemuxContext* ctx = static_cast<Mpeg2DemuxContext*>(handle);
  return ParserSetErrorCallBack(&ctx->errors, callback, user) ? 0 : kNull;
}

uint32_t MPEG2Demux_Process(Mpeg2DemuxProcessPara* para, void* handle) {
  if (handle == nullptr || para == nullptr) return 0x80000000u;
  // A null pointer is accepted together with length 0.
  if (para->data == nullptr && para->length != 0) return 0x80000000u;
  Mpeg2DemuxContext* ctx = static_cast<Mpeg2DemuxContext*>(handle);
  ParserBeginCall(&ctx->errors);
  if (ctx->system == kMpeg2SystemPs) return mpeg2_parse_program_stream(para->data, para->length, ctx, para);
  if (ctx->system == kMpeg2SystemTs) return mpeg2_parse_transport_stream(para->data, para->length, ctx, para);
  mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, 0x0004), kMpeg2SrcDemux, __LINE__, "MPEG2Demux_Process", 3);
  return 0x80000000u;
}

uint32_t MPEG2Demux_ProcessEx(Mpeg2DemuxProcessPara* para, Mpeg2ProcessExOutput* out, void* handle) {
  if (para == nullptr || handle == nullptr) return kNull;
  uint32_t r = MPEG2Demux_Process(para, handle);
  // 1 says a unit was refused before the one this step read: the addresses
  // belong to that unit as they do after 0, whatever the input's cutting
  // put into the same call.
  if (r <= 1 && out != nullptr) {
    Mpeg2DemuxContext* ctx = static_cast<Mpeg2DemuxContext*>(handle);
    // Both addresses lie in the context, so later calls change what they show. The reader of them
    // relies on the member order: the count directly before the private bytes, and directly behind
    // the 64 offsets.
    out->private_data = &ctx->private_data.count;
    out->nal_index = ctx->nal.offsets;
  }
  return r;
}

uint32_t MPEG2Demux_GetStreamInfo(Mpeg2StreamInfo* info, void* handle) {
  if (info == nullptr || handle == nullptr) return kNull;
  Mpeg2DemuxContext* ctx = static_cast<Mpeg2DemuxContext*>(handle);
  // Set before the check below, so that a caller who gets 1 finds an empty list.
  info->count = 0;
  if (ctx->count > ctx->capacity || ctx->count > kMpeg2MaxStreams) return 1;
  info->program = ctx->ext.program;
  uint32_t n = 0;
  for (uint32_t i = 0; i < ctx->count; ++i) {
    const Mpeg2StreamEntry& e = ctx->streams[i];
    // Listed entries are packed to the front: if 0 and 2 of three are listed, they become
    // streams[0] and streams[1] with count 2.
    if (!e.listed) continue;
    Mpeg2StreamInfoEntry& out = info->streams[n++];
    out.stream_id = e.stream_id;
    out.stream_type = e.stream_type;
    out.detail = e.detail;
    memcpy(out.track_bytes, e.track_bytes, sizeof(out.track_bytes));
  }
  info->count = n;
  return 0;
}
