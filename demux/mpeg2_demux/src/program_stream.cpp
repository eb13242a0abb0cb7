// Program-stream road: one unit per call, resynchronising on system start codes.
#include <string.h>

#include "bitstream/start_code.h"
#include "mpeg2_context.h"
#include "mpeg2_descriptor.h"

namespace {

using vt::LoadBE16;
using vt::LoadBE32;

void Report(Mpeg2DemuxContext* ctx, uint16_t number, uint32_t line, const char* function, uint8_t level = 2) {
  mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, number), kMpeg2SrcProgramStream, line, function, level);
}

// Reads four bytes, so callers must have checked that many. The limit of 0xB9 shuts out the video
// start codes below it, which occur inside payloads.
bool IsSystemStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xB9; }

// Offset of the next 00 00 01 xx with xx >= 0xB9 at or after `from`, or -1.
int64_t mpeg2_find_start_code(const uint8_t* data, uint32_t length, uint32_t from) {
  // Also keeps `length - 1` below from wrapping round.
  if (length < 4) return -1;
  size_t pos = from;
  while (true) {
    // The search leaves out the last byte, so that data[j + 3] exists for each hit.
    size_t j = vt::FindStartCode3(data, length - 1, pos);
    if (j >= size_t(length) - 1) return -1;
    if (data[j + 3] >= 0xB9) return int64_t(j);
    pos = j + 1;
  }
}

int32_t FindStream(const Mpeg2DemuxContext* ctx, uint32_t id) {
  for (uint32_t i = 0; i < ctx->count; ++i) {
    if (ctx->streams[i].stream_id == id) return int32_t(i);
  }
  return -1;
}

int32_t mpeg2_parse_pack_header(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  if (n < 14) return kMpeg2NeedMore;
  // An MPEG-2 pack has the bits 01 here; an MPEG-1 pack header is refused.
  if ((p[4] & 0xC0) != 0x40) {
    Report(ctx, 0x0005, __LINE__, "mpeg2_parse_pack_header");
    return kMpeg2Refused;
  }
  uint32_t stuffing = p[13] & 7;
  if (14 + stuffing > n) return kMpeg2NeedMore;
  // The private value is the last four of exactly six stuffing bytes, at 16 to 19; the check above
  // has made sure they are present.
  if (stuffing == 6) ctx->private_value = LoadBE32(p + 16);
  ctx->header_kind = 2;
  // A pack header is recorded only when no unit is yet, while maps and skipped packets replace
  // what is there.
  if (ctx->last_unit == nullptr) ctx->last_unit = p;
  return int32_t(14 + stuffing);
}

int32_t mpeg2_parse_map(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  const char* fn = "mpeg2_parse_map";
  if (n < 6) return kMpeg2NeedMore;
  const uint32_t l = LoadBE16(p + 4);
  // Incomplete maps wait for more data before their length is judged.
  if (l + 6 > n) return kMpeg2NeedMore;
  if (l < 10 || l > 1030) {
    Report(ctx, 0x0006, __LINE__, fn);
    return kMpeg2Refused;
  }
  // Refused without a report, unlike the length errors around it.
  if ((p[7] & 1) == 0) return kMpeg2Refused;
  const uint32_t info = LoadBE16(p + 8);
  if (info + 10 > l) {
    Report(ctx, 0x0007, __LINE__, fn);
    return kMpeg2Refused;
  }
  const uint32_t es_length = LoadBE16(p + 10 + info);
  if (es_length + info + 6 > l) {
    Report(ctx, 0x0008, __LINE__, fn);
    return kMpeg2Refused;
  }
  if (ctx->capacity > kMpeg2MaxStreams) return kMpeg2Refused;

  // Check every entry's info length before anything changes, so that a map
  // refused here leaves the tables read earlier in force.
  const uint32_t end = l + 2;
  for (uint32_t off = info + 12; off < end;) {
    uint32_t next = off + LoadBE16(p + off + 2) + 4;
    if (next > l + 6) {
      Report(ctx, 0x0009, __LINE__, fn);
      return kMpeg2Refused;
    }
    off = next;
  }

  Mpeg2DescriptorTargets t = mpeg2_program_targets(ctx);
  // Must run before the stream entries, whose descriptors are read by the marker, version and
  // stream kind stored here.
  mpeg2_parse_descriptors(p + 10, info, &t);

  // Streams missing from the new map stay in the table with `listed` at 0, so FindStream still
  // finds them.
  for (uint32_t i = 0; i < ctx->count; ++i) ctx->streams[i].listed = 0;
  uint32_t videos = 0, audios = 0;
  for (uint32_t off = info + 12; off < end;) {
    const uint32_t type = p[off];
    const uint32_t id = p[off + 1];
    const uint32_t es_info = LoadBE16(p + off + 2);
    int32_t idx = FindStream(ctx, id);
    if (idx < 0) {
      // When the table is full the remaining entries are dropped, but the map is still accepted.
      if (ctx->count >= ctx->capacity) break;
      idx = int32_t(ctx->count++);
      mpeg2_init_entry(&ctx->streams[idx], id, type);
    }
    Mpeg2StreamEntry& e = ctx->streams[idx];
    e.stream_type = type;
    e.listed = 1;
    ctx->current = uint32_t(idx);
    // Only the flags and clip are cleared, so a clip from an earlier map cannot linger. The frame
    // rate is kept, since the video descriptor may compare against it.
    e.detail.flags = 0;
    memset(e.detail.clip, 0, sizeof(e.detail.clip));
    // Both targets are the same entry; the descriptor's tag decides which part is filled.
    t.video = &e.detail;
    t.audio = &e.detail;
    t.track_bytes = e.track_bytes;
    mpeg2_parse_descriptors(p + off + 4, es_info, &t);
    mpeg2_summarise_stream(e, &ctx->summary, &videos, &audios);
    off += es_info + 4;
  }
  // Private stream 1 gets an entry even when the map leaves it out, so that its packets are parsed
  // and not skipped. A type given by the map is overwritten.
  int32_t bd = FindStream(ctx, 0xBD);
  if (bd >= 0) {
    ctx->streams[bd].stream_type = 0xBD;
  } else if (ctx->count < ctx->capacity) {
    mpeg2_init_entry(&ctx->streams[ctx->count++], 0xBD, 0xBD);
  }
  ctx->header_kind = 1;
  ctx->last_unit = p;
  ctx->summary.map_seen = 1;
  ctx->summary.video_count = uint16_t(videos);
  ctx->summary.audio_count = uint16_t(audios);
  return int32_t(l + 6);
}

int32_t mpeg2_parse_ps_packet(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  if (n < 4) return kMpeg2NeedMore;
  if (!IsSystemStart(p)) {
    // IMVZ, a known header, is passed over without a report or a sync-lost flag; the caller still
    // searches for the next start code.
    if (memcmp(p, "IMVZ", 4) != 0) {
      ctx->flags |= kMpeg2FlagSyncLost;
      Report(ctx, 0x0003, __LINE__, "mpeg2_parse_ps_packet", 1);
    }
    return kMpeg2NotStart;
  }
  const uint32_t id = p[3];
  int32_t r;
  switch (id) {
    case 0xB9:
      return 4;
    case 0xBA:
      r = mpeg2_parse_pack_header(p, n, ctx);
      if (r == kMpeg2Refused) ctx->flags |= kMpeg2FlagPackRefused;
      return r;
    case 0xBC:
      r = mpeg2_parse_map(p, n, ctx);
      if (r == kMpeg2Refused) ctx->flags |= kMpeg2FlagMapRefused;
      return r;
    default:
      break;
  }
  // System headers (0xBB) and 0xFF are never elementary streams, so they are skipped by length
  // even if a map listed their id.
  int32_t idx = (id == 0xBB || id == 0xFF) ? -1 : FindStream(ctx, id);
  if (idx < 0) {
    if (n < 6) return kMpeg2NeedMore;
    // The length field does not count the six bytes up to its own end: a field of 10 skips 16.
    uint32_t size = LoadBE16(p + 4) + 6u;
    if (size > n) return kMpeg2NeedMore;
    ctx->last_unit = p;
    return int32_t(size);
  }
  ctx->current = uint32_t(idx);
  r = mpeg2_parse_es_packet(p, n, ctx);
  // Waiting for more data is not an error and sets no flag.
  if (r < 0 && r != kMpeg2NeedMore) ctx->flags |= kMpeg2FlagPesRefused;
  return r;
}

}  // namespace

uint32_t mpeg2_parse_program_stream(const uint8_t* data, uint32_t length, Mpeg2DemuxContext* ctx,
                                    Mpeg2DemuxProcessPara* para) {
  mpeg2_begin_step(ctx, para);
  uint32_t refused = 0;
  uint32_t pos = 0;

  auto finish = [&](uint32_t remaining, bool with_output) {
    para->remaining = remaining;
    para->output = with_output ? ctx->output_ptr : nullptr;
    para->flags = ctx->flags;
    // The last unit may be unset or lie outside this buffer, where an offset would mean nothing.
    // The answer is then -1 with output and 0 without.
    if (ctx->last_unit != nullptr && ctx->last_unit >= data && ctx->last_unit < data + length) {
      para->unit_offset = int32_t(ctx->last_unit - data);
    } else {
      para->unit_offset = with_output ? -1 : 0;
    }
    return refused;
  };

  int32_t r = mpeg2_parse_ps_packet(data, length, ctx);
  while (true) {
    if (r == kMpeg2NeedMore) return finish(length - pos, false);
    // Only a refusal makes the call return 1; bytes that are merely no start code do not.
    if (r == kMpeg2Refused) refused = 1;
    if (r == kMpeg2Refused || r == kMpeg2NotStart) {
      // Starting one byte on keeps the search from finding the refused unit again and looping for
      // ever.
      int64_t found = mpeg2_find_start_code(data, length, pos + 1);
      if (found < 0) {
        mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, 0x0017), kMpeg2SrcProgramStream, __LINE__,
                     "mpeg2_parse_program_stream", 2);
        // Up to three bytes are kept, because a start code may be split between calls, as in 00 00
        // 01 and then BA.
        return finish(length - pos < 3 ? length - pos : 3, false);
      }
      pos = uint32_t(found);
    } else {
      // Without a callback the call ends after one unit, and `remaining` counts the bytes behind
      // it. With one, the loop goes on until data runs short or no start code is found.
      if (ctx->output_callback == nullptr) return finish(length - pos - uint32_t(r), true);
      pos += uint32_t(r);
    }
    r = mpeg2_parse_ps_packet(data + pos, length - pos, ctx);
  }
}
