// Transport-stream road: one 188-byte packet per call. Sections are read from
// one packet each, without reassembly and without CRC, continuity or version
// checks. Every program keeps its own streams in the table: a PMT replaces
// only the entries of its own program.
#include <string.h>

#include "mpeg2_context.h"
#include "mpeg2_descriptor.h"

namespace {

using vt::LoadBE16;
using vt::LoadBE32;

constexpr uint32_t kPacket = 188;

void Report(Mpeg2DemuxContext* ctx, uint16_t number, uint32_t line, const char* function) {
  mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, number), kMpeg2SrcTransportStream, line, function, 2);
}

// Offset of the first i at which bytes i and i + 188 are both 0x47, or -1.
int64_t mpeg2_search_sync_byte(const uint8_t* data, uint32_t length) {
  if (length < kPacket + 1) return -1;
  const uint32_t last = length - kPacket - 1;
  uint32_t i = 0;
  while (i <= last) {
    const void* hit = memchr(data + i, 0x47, last - i + 1);
    if (hit == nullptr) return -1;
    i = uint32_t(static_cast<const uint8_t*>(hit) - data);
    if (data[i + kPacket] == 0x47) return i;
    ++i;
  }
  return -1;
}

// Reads the private value out of the adaptation field (the A bytes behind its
// length byte); 0 when read, -1 when the field falls short.
int32_t mpeg2_parse_adaptation_field(const uint8_t* b, uint32_t a, uint32_t* value) {
  if (a < 1) return -1;
  const uint32_t flags = b[0];
  uint32_t off = 1;
  if (flags & 0x10) off += 6;  // PCR
  if (flags & 0x08) off += 6;  // OPCR
  if (flags & 0x04) off += 1;  // splice countdown
  if (off > a) return -1;
  if (flags & 0x02) {
    if (off >= a) return -1;
    const uint32_t p = b[off];
    if (p + 1 > a - off || p < 4) return -1;
    *value = LoadBE32(b + off + 1);
  }
  return 0;
}

// 0: a PMT PID of the PAT table (remembered); 1: the elementary PID of a
// stream entry (made current); -1: neither.
int32_t mpeg2_find_pid(uint32_t pid, Mpeg2DemuxContext* ctx) {
  if (ctx->pat_matched < ctx->pat_count && ctx->pat[ctx->pat_matched].pmt_pid == pid) return 0;
  for (uint32_t i = 0; i < ctx->pat_count; ++i) {
    if (ctx->pat[i].pmt_pid == pid) {
      ctx->pat_matched = i;
      return 0;
    }
  }
  if (ctx->streams[ctx->current].pid == pid) return 1;
  for (uint32_t i = 0; i < ctx->count; ++i) {
    if (ctx->streams[i].pid == pid) {
      ctx->current = i;
      return 1;
    }
  }
  return -1;
}

struct SectionRules {
  uint8_t table_id;
  uint32_t min_length;
  uint16_t bad_table, bad_bit, bad_length;  // detail numbers of the refusals
  const char* function;
};

// Checks a section header: the section length, more data needed, or a refusal.
int32_t CheckSection(const uint8_t* p, uint32_t n, const SectionRules& r, Mpeg2DemuxContext* ctx) {
  if (n < 3) return kMpeg2NeedMore;
  if (p[0] != r.table_id) {
    Report(ctx, r.bad_table, __LINE__, r.function);
    return kMpeg2Refused;
  }
  if (p[1] & 0x40) {
    Report(ctx, r.bad_bit, __LINE__, r.function);
    return kMpeg2Refused;
  }
  const uint32_t s = LoadBE16(p + 1) & 0x0FFF;
  if (s + 3 > n) return kMpeg2NeedMore;
  if (s < r.min_length || s > 1021) {
    Report(ctx, r.bad_length, __LINE__, r.function);
    return kMpeg2Refused;
  }
  return int32_t(s);
}

int32_t mpeg2_parse_pat(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  static const SectionRules kRules = {0, 9, 0x001B, 0x001C, 0x001D, "mpeg2_parse_pat"};
  const int32_t length = CheckSection(p, n, kRules, ctx);
  if (length < 0) return length;
  const uint32_t s = uint32_t(length);
  if (s > 9) {
    const uint32_t entries = (s - 10) / 4 + 1;
    for (uint32_t k = 0; k < entries; ++k) {
      const uint8_t* e = p + 8 + 4 * k;
      const uint32_t program = LoadBE16(e);
      const uint32_t pid = LoadBE16(e + 2) & 0x1FFF;
      if (program == 0) continue;
      uint32_t i = 0;
      while (i < ctx->pat_count && ctx->pat[i].program != program) ++i;
      if (i == ctx->pat_count) {
        if (ctx->pat_count >= kMpeg2MaxPrograms) continue;
        ++ctx->pat_count;
      }
      ctx->pat[i].program = program;
      ctx->pat[i].pmt_pid = pid;
    }
  }
  mpeg2_choose_main_program(ctx);
  return int32_t(s + 3);
}

int32_t mpeg2_parse_pmt(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  static const SectionRules kRules = {2, 13, 0x001F, 0x0020, 0x0021, "mpeg2_parse_pmt"};
  const char* fn = kRules.function;
  const int32_t length = CheckSection(p, n, kRules, ctx);
  if (length < 0) return length;
  const uint32_t s = uint32_t(length);
  const uint32_t program = ctx->pat[ctx->pat_matched].program;
  if (LoadBE16(p + 3) != program) {
    Report(ctx, 0x0022, __LINE__, fn);
    return kMpeg2Refused;
  }
  if (p[6] != 0 || p[7] != 0) {
    Report(ctx, 0x0022, __LINE__, fn);
    return kMpeg2Refused;
  }
  const uint32_t info = LoadBE16(p + 10) & 0x0FFF;
  // The program descriptors must lie in the section.
  if (info + 13 > s + 3) {
    Report(ctx, 0x0024, __LINE__, fn);
    return kMpeg2Refused;
  }
  // Check every stream's info length first: a refused PMT changes nothing.
  const uint32_t crc = s - 1;  // offset of the CRC
  for (uint32_t off = info + 12; off + 5 <= crc;) {
    const uint32_t es_info = LoadBE16(p + off + 3) & 0x0FFF;
    if (es_info > crc - off - 5) {
      Report(ctx, 0x0025, __LINE__, fn);
      return kMpeg2Refused;
    }
    off += 5 + es_info;
  }

  Mpeg2DescriptorTargets t = mpeg2_program_targets(ctx);
  mpeg2_parse_descriptors(p + 12, info, &t);

  bool stale[kMpeg2MaxStreams] = {};
  for (uint32_t i = 0; i < ctx->count; ++i) {
    const Mpeg2StreamEntry& e = ctx->streams[i];
    stale[i] = e.pid != 0 && e.program == program;
  }
  Mpeg2ProgramSummary* sum = &ctx->summary;
  uint32_t videos = 0, audios = 0;
  for (uint32_t off = info + 12; off + 5 <= crc;) {
    const uint32_t type = p[off];
    const uint32_t pid = LoadBE16(p + off + 1) & 0x1FFF;
    const uint32_t es_info = LoadBE16(p + off + 3) & 0x0FFF;
    const uint8_t* descriptors = p + off + 5;
    off += 5 + es_info;
    if (pid == 0) continue;  // PID 0 is the PAT, never a stream
    // The same PID keeps its entry (and its stream id and time stamps).
    uint32_t idx = ctx->capacity;
    for (uint32_t i = 0; i < ctx->count; ++i) {
      if (ctx->streams[i].pid == pid) {
        idx = i;
        break;
      }
    }
    if (idx == ctx->capacity) {
      for (uint32_t i = 0; i < ctx->capacity; ++i) {
        if (ctx->streams[i].pid == 0) {
          idx = i;
          break;
        }
      }
      if (idx == ctx->capacity) continue;  // table full: the stream is left out
      mpeg2_init_entry(&ctx->streams[idx], 0, type);
      if (idx >= ctx->count) ctx->count = idx + 1;
    }
    Mpeg2StreamEntry& e = ctx->streams[idx];
    stale[idx] = false;
    e.stream_type = type;
    e.pid = pid;
    e.program = program;
    e.detail.flags = 0;
    memset(e.detail.clip, 0, sizeof(e.detail.clip));
    t.video = &e.detail;
    t.audio = &e.detail;
    t.track_bytes = e.track_bytes;
    mpeg2_parse_descriptors(descriptors, es_info, &t);
    uint32_t listed_videos = 0, listed_audios = 0;  // the counts below take every program
    mpeg2_summarise_stream(e, sum, &listed_videos, &listed_audios);
  }
  // Streams this PMT no longer lists stop matching.
  for (uint32_t i = 0; i < ctx->count; ++i) {
    if (stale[i]) mpeg2_init_entry(&ctx->streams[i], 0, 0);
  }
  while (ctx->count > 0 && ctx->streams[ctx->count - 1].pid == 0) --ctx->count;
  if (ctx->current >= ctx->capacity) ctx->current = 0;
  // The summary counts the streams of every program.
  for (uint32_t i = 0; i < ctx->count; ++i) {
    const Mpeg2StreamEntry& e = ctx->streams[i];
    if (e.pid == 0) continue;
    uint32_t cls = mpeg2_stream_type_class(e.stream_type);
    if (cls == kMpeg2ClassVideo) ++videos;
    if (cls == kMpeg2ClassAudio) ++audios;
  }
  sum->map_seen = 1;
  sum->video_count = uint16_t(videos);
  sum->audio_count = uint16_t(audios);
  mpeg2_choose_main_program(ctx);
  return int32_t(s + 3);
}

// Skips the pointer field of a section start; false when it runs past the payload.
bool SkipPointer(const uint8_t** payload, uint32_t* length) {
  if (*length < 1) return false;
  uint32_t f = (*payload)[0];
  if (f + 1 > *length) return false;
  *payload += f + 1;
  *length -= f + 1;
  return true;
}

int32_t mpeg2_parse_ts_packet(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  const char* fn = "mpeg2_parse_ts_packet";
  (void)n;  // always one packet
  if (p[0] != 0x47) {
    if (memcmp(p, "IMVZ", 4) == 0) return kMpeg2NotStart;
    Report(ctx, 0x0018, __LINE__, fn);
    ctx->flags |= kMpeg2FlagSyncLost;
    return kMpeg2NotStart;
  }
  const uint32_t pid = LoadBE16(p + 1) & 0x1FFF;
  const bool unit_start = (p[1] & 0x40) != 0;
  const uint32_t control = (p[3] >> 4) & 3;
  const uint8_t* payload;
  uint32_t length;
  if (control == 0) return 0;
  if (control == 1) {
    payload = p + 4;
    length = kPacket - 4;
  } else {
    const uint32_t a = p[4];
    if (a + 5 > kPacket) {
      ctx->flags |= kMpeg2FlagSyncLost;
      Report(ctx, 0x0019, __LINE__, fn);
      return kMpeg2Refused;
    }
    if (a > 0) {
      uint32_t value = 0;
      if (mpeg2_parse_adaptation_field(p + 5, a, &value) == 0 && value != 0) ctx->private_value = value;
    }
    if (control == 2) return 0;
    payload = p + 5 + a;
    length = kPacket - 5 - a;
  }

  if (pid == 0) {
    if (unit_start && !SkipPointer(&payload, &length)) {
      ctx->flags |= kMpeg2FlagSyncLost;
      Report(ctx, 0x001A, __LINE__, fn);
      return kMpeg2Refused;
    }
    int32_t r = mpeg2_parse_pat(payload, length, ctx);
    if (r < 0 && r != kMpeg2NeedMore) ctx->flags |= kMpeg2FlagPatRefused;
  } else if (pid <= 15 || pid == 0x1FFF) {
    ctx->flags |= kMpeg2FlagReservedPid;
    return int32_t(length);
  } else {
    switch (mpeg2_find_pid(pid, ctx)) {
      case 0: {
        if (unit_start && !SkipPointer(&payload, &length)) {
          ctx->flags |= kMpeg2FlagSyncLost;
          Report(ctx, 0x001E, __LINE__, fn);
          return kMpeg2Refused;
        }
        int32_t r = mpeg2_parse_pmt(payload, length, ctx);
        if (r < 0 && r != kMpeg2NeedMore) ctx->flags |= kMpeg2FlagPmtRefused;
        break;
      }
      case 1:
        if (unit_start) {
          int32_t r = mpeg2_parse_es_packet(payload, length, ctx);
          if (r < 0 && r != kMpeg2NeedMore) ctx->flags |= kMpeg2FlagPesRefused;
        } else if (length > 0) {
          mpeg2_output_payload(payload, length, ctx);
        }
        break;
      default:
        break;
    }
  }
  ctx->last_unit = p;
  return int32_t(length);
}

}  // namespace

uint32_t mpeg2_parse_transport_stream(const uint8_t* data, uint32_t length, Mpeg2DemuxContext* ctx,
                                      Mpeg2DemuxProcessPara* para) {
  mpeg2_begin_step(ctx, para);
  uint32_t resync = 0;
  uint32_t pos = 0;
  while (length - pos >= kPacket) {
    if (ctx->ts_sync_lost) {
      // The bytes kept after a failed search: a start there counts only
      // with the sync byte of the packet behind it.
      const int64_t found = mpeg2_search_sync_byte(data + pos, length - pos);
      if (found < 0) {
        Report(ctx, 0x0026, __LINE__, "mpeg2_search_sync_byte");
        para->remaining = kPacket;
        para->flags = ctx->flags;
        return 1;
      }
      ctx->ts_sync_lost = 0;
      resync = 1;
      pos += uint32_t(found);
    }
    int32_t r = mpeg2_parse_ts_packet(data + pos, kPacket, ctx);
    if (r == kMpeg2NotStart || r == kMpeg2Refused) {
      ++pos;
      int64_t found = mpeg2_search_sync_byte(data + pos, length - pos);
      if (found < 0) {
        Report(ctx, 0x0026, __LINE__, "mpeg2_search_sync_byte");
        ctx->ts_sync_lost = 1;
        // The last 188 bytes, never the byte that just failed.
        para->remaining = length - pos < kPacket ? length - pos : kPacket;
        para->flags = ctx->flags;
        return 1;
      }
      resync = 1;
      pos += uint32_t(found);
      continue;
    }
    if (ctx->output_callback == nullptr) {
      para->remaining = length - pos - kPacket;
      para->output = ctx->output_ptr;
      para->flags = ctx->flags;
      para->unit_offset = int32_t(pos);
      return resync;
    }
    pos += kPacket;
  }
  para->remaining = length - pos;
  para->flags = ctx->flags;
  return resync;
}

void mpeg2_choose_main_program(Mpeg2DemuxContext* ctx) {
  ctx->main_program = 0;
  ctx->main_video_pid = 0;
  for (uint32_t k = 0; k < ctx->pat_count; ++k) {
    for (uint32_t i = 0; i < ctx->count; ++i) {
      const Mpeg2StreamEntry& e = ctx->streams[i];
      if (e.pid == 0 || e.program != ctx->pat[k].program) continue;
      if (mpeg2_stream_type_class(e.stream_type) != kMpeg2ClassVideo) continue;
      ctx->main_program = e.program;
      ctx->main_video_pid = e.pid;
      return;
    }
  }
}

uint32_t mpeg2_program_role(const Mpeg2DemuxContext* ctx, const Mpeg2StreamEntry& e) {
  if (ctx->system != kMpeg2SystemTs || ctx->main_program == 0) return kMpeg2RoleUnknown;
  if (e.program != ctx->main_program) return kMpeg2RoleOther;
  if (mpeg2_stream_type_class(e.stream_type) == kMpeg2ClassVideo && e.pid != ctx->main_video_pid)
    return kMpeg2RoleOther;
  return kMpeg2RoleMain;
}
