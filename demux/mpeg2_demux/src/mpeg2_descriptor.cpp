/*
 * Decodes a run of tag-length-value descriptors into the structures its caller points to, and
 * separately unpacks the short MFI header. mpeg2_parse_descriptors picks a handler by tag byte;
 * the handler measures the descriptor, stores its fields in a target and returns the step to the
 * next one. Handlers share state through the program record: 0x40 stores the marker, version and
 * stream kind that 0x41 and 0x42 test, so it has to be walked before them. mpeg2_program_targets
 * supplies the program-level pointers, and the caller adds the stream pointers before it walks a
 * stream's descriptors.
 */
#include "mpeg2_descriptor.h"
#include <string.h>

#include "mpeg2_context.h"

namespace {

using vt::LoadBE16;
using vt::LoadBE32;

const char kSource[] = "demux/mpeg2_demux/src/mpeg2_descriptor.cpp";

// Shape of a descriptor at `b` with `left` bytes: its step when it can be
// read whole (length + 2), or 0 when it runs past the loop (the walk then
// takes all bytes left).
uint32_t WholeStep(const uint8_t* b, uint32_t left) {
  if (left < 2) return 0;
  // The length byte does not count the tag and itself: a length of 14 gives a step of 16, which
  // fits only if `left` is at least 16.
  uint32_t step = uint32_t(b[1]) + 2;
  return step > left ? 0 : step;
}

// How far a reader steps over the descriptor at `b`, and whether it reads
// it: one that runs past the loop takes all bytes left; one shorter than
// `min` is stepped over and, when `number` is given, reported.
struct Shape {
  int32_t step;
  bool read;
};
Shape Check(const uint8_t* b, uint32_t left, uint32_t min, const Mpeg2DescriptorTargets* t, uint16_t number,
            uint32_t line, const char* function) {
  uint32_t step = WholeStep(b, left);
  if (step == 0) return {int32_t(left), false};
  // `min` counts the bytes behind the length byte, so a descriptor that passes has b[0] to b[min +
  // 1] readable. A handler that reads further needs a larger `min`.
  if (b[1] < min) {
    if (number != 0 && t->errors != nullptr && t->rules == kMpeg2DescriptorsMpeg2) {
      ParserReport(t->errors, ModuleErrorCode(kModuleMpeg2, number), kSource, line, function, 1);
    }
    return {int32_t(step), false};
  }
  return {int32_t(step), true};
}

int32_t mpeg2_parse_zav_basic_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 14, t, 0, 0, nullptr);
  if (!s.read || t->program == nullptr) return s.step;
  Mpeg2ProgramInfo* p = t->program;
  p->marker = LoadBE16(b + 2);
  p->version = LoadBE16(b + 4);
  p->flags |= kMpeg2ProgramBasicRead;
  p->year = uint32_t(b[6]) + 2000;
  p->month = b[7] >> 4;
  // The date fields are packed without regard to byte borders. The day joins the low four bits of
  // byte 7 to the top bit of byte 8, and the mask drops the month bits shifted in above them.
  p->day = ((uint32_t(b[7]) << 1) | (b[8] >> 7)) & 31;
  p->hour = (b[8] >> 2) & 31;
  p->minute = ((uint32_t(b[8]) << 4) | (b[9] >> 4)) & 63;
  p->second = ((uint32_t(b[9]) << 2) | (b[10] >> 6)) & 63;
  p->millisecond = ((uint32_t(b[10]) << 5) | (b[11] >> 3)) & 1023;
  // Reset here and set again by 0x80, so an encrypt descriptor counts only when it comes behind
  // this one.
  p->encrypt_type = 0;
  p->stream_kind = b[12];
  // Bits 3 to 6 count fours and the low three bits count ones, in steps of 15; bit 7 is the sign.
  // 0x40 gives 8 * 4 * 15 = 480 and 0xC0 gives -480.
  int32_t zone = int32_t(((b[13] & 7) + ((b[13] >> 3) & 15) * 4) * 15);
  p->time_zone = (b[13] & 0x80) ? -zone : zone;
  if (p->version < 258) {
    // -1 means unknown: below version 258 the stream kind is not used to decide the flag.
    p->mfi_flag = -1;
  } else {
    p->mfi_flag = p->stream_kind == 132 ? 1 : 0;
  }
  return s.step;
}

int32_t mpeg2_parse_zav_track_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  uint32_t step = WholeStep(b, left);
  // The marker needs four bytes, so with fewer left the walk ends here even if an empty descriptor
  // would fit.
  if (left < 4 || step == 0) return int32_t(left);
  uint32_t length = b[1];
  if (length < 2 || t->program == nullptr) return int32_t(step);
  uint32_t marker = LoadBE16(b + 2);
  if (t->rules == kMpeg2DescriptorsRtp) {
    t->program->marker = marker;
    if (marker == kMpeg2MarkerZV) t->program->flags |= kMpeg2ProgramBasicRead;
    return int32_t(step);
  }
  if (marker == kMpeg2MarkerZV) t->program->flags |= kMpeg2ProgramBasicRead;
  // The first two of the `length` bytes are the marker, so the limit of 18 keeps the copy within
  // the 16 track bytes. A shorter copy leaves the rest of them as they were.
  if (t->program->stream_kind == 133 && length <= 18 && t->track_bytes != nullptr) {
    for (uint32_t i = 0; i < length - 2; ++i) t->track_bytes[i] = b[4 + i];
  }
  return int32_t(step);
}

int32_t mpeg2_parse_zav_video_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 14, t, 0x000A, __LINE__, "mpeg2_parse_zav_video_descriptor");
  if (!s.read) return s.step;
  Mpeg2ProgramInfo* p = t->program;
  // Without a program record the flags count as 0, so the rate rule at the end of this method is
  // off.
  uint32_t vflags = p != nullptr ? p->video_flags : 0;
  if (p != nullptr) {
    bool zv = p->marker == kMpeg2MarkerZV;
    // The low five bits are rebuilt from each descriptor and stay clear when the marker is not ZV;
    // the higher bits are kept.
    vflags &= ~uint32_t(0x1F);
    if (zv && p->version >= 2) {
      if ((b[11] & 3) == 1) vflags |= 2;
      if (b[10] & 0x08) vflags |= 4;
      if (!(b[10] & 0x10)) vflags |= 1;
    }
    if (zv && p->version >= 257) {
      if ((b[12] >> 6) == 1) vflags |= 8;
      if ((b[12] >> 6) == 2) vflags |= 16;
    }
    p->video_flags = vflags;
  }
  // Stored before the test for a stream target, so a descriptor at program level still sets it.
  if (t->frame_field != nullptr) *t->frame_field = (b[12] >> 3) & 7;
  if (t->video == nullptr) return s.step;
  Mpeg2VideoDetail* v = &t->video->video;
  v->mark = 0xFFFFFFFFu;
  v->width = LoadBE16(b + 6);
  v->height = LoadBE16(b + 8);
  v->field_flag = b[10] >> 7;
  v->part_count = (b[10] >> 5) & 3;
  v->frame_kind = b[11] >> 5;
  // A 23-bit frame interval in 90 kHz ticks; the lowest bit of byte 15 is not part of it.
  uint32_t interval = (uint32_t(b[13]) << 15) | (uint32_t(b[14]) << 7) | (b[15] >> 1);
  if (interval == 0x7FFFFE) {
    interval = 0x7FFFFF;
  } else if (interval < 187 || (interval >= 1530001 && interval < 0x7FFFFE)) {
    // Intervals out of range, 0 among them, become 3600, which is 25 frames per second. This also
    // keeps the division below from dividing by zero.
    interval = 3600;
  }
  float rate = 90000.0f / float(interval);
  // With flag 2 set the rate may rise but not fall: a stored 25 stays when the new interval of
  // 7200 gives 12.5. This relies on callers keeping the detail between maps.
  if ((vflags & 2) && v->frame_rate != 0.0f && v->frame_rate > rate) rate = v->frame_rate;
  v->frame_rate = rate;
  return s.step;
}

int32_t mpeg2_parse_zav_audio_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 10, t, 0x000C, __LINE__, "mpeg2_parse_zav_audio_descriptor");
  if (!s.read || t->audio == nullptr) return s.step;
  Mpeg2AudioDetail* a = &t->audio->audio;
  a->channels = (b[4] & 1) + 1u;
  a->bits_per_sample = 16;
  // Rates are 22-bit values that end above the low two bits of their third byte: 00 7D 00 gives
  // 125 * 64 = 8000.
  a->sample_rate = (uint32_t(b[5]) << 14) | (uint32_t(b[6]) << 6) | (b[7] >> 2);
  a->bit_rate = (uint32_t(b[8]) << 14) | (uint32_t(b[9]) << 6) | (b[10] >> 2);
  // The upper seven bits of byte 4 must equal 1, so only the byte values 2 and 3 set the flag.
  a->flag1 = (b[4] >> 1) == 1 ? 1 : 0;
  a->flag2 = (a->flag1 && (b[10] & 3) == 1) ? 1 : 0;
  return s.step;
}

int32_t mpeg2_parse_zav_video_clip_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 10, t, 0x000D, __LINE__, "mpeg2_parse_zav_video_clip_descriptor");
  if (!s.read || t->video == nullptr) return s.step;
  Mpeg2StreamDetail* d = t->video;
  // Tells a clip that was read from one that is all zero; callers clear it before each stream's
  // descriptors.
  d->flags |= kMpeg2DetailClipRead;
  d->clip[0] = LoadBE16(b + 2);
  // The writer forces the top bit of byte 4; the value is its low 15 bits.
  d->clip[1] = (uint32_t(b[4] & 0x7F) << 8) | b[5];
  d->clip[2] = LoadBE16(b + 6);
  d->clip[3] = LoadBE16(b + 8);
  return s.step;
}

int32_t mpeg2_parse_zav_video_splice_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 22, t, 0x000B, __LINE__, "mpeg2_parse_zav_video_splice_descriptor");
  if (!s.read || t->splice == nullptr) return s.step;
  Mpeg2SpliceInfo* sp = t->splice;
  sp->total_width = LoadBE32(b + 2);
  sp->total_height = LoadBE32(b + 6);
  sp->left = LoadBE32(b + 10);
  sp->top = LoadBE32(b + 14);
  sp->right = LoadBE16(b + 18);
  sp->bottom = LoadBE16(b + 20);
  return s.step;
}

int32_t mpeg2_parse_zav_extra_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 6, t, 0, 0, nullptr);
  if (!s.read || t->extra == nullptr || t->rules != kMpeg2DescriptorsMpeg2) return s.step;
  t->extra->present = 1;
  for (int i = 0; i < 5; ++i) t->extra->values[i] = b[2 + i];
  return s.step;
}

int32_t mpeg2_parse_zav_encrypt_descriptor(const uint8_t* b, uint32_t left, const Mpeg2DescriptorTargets* t) {
  Shape s = Check(b, left, 6, t, 0x000D, __LINE__, "mpeg2_parse_zav_encrypt_descriptor");
  if (!s.read || t->program == nullptr) return s.step;
  uint32_t a4 = b[4] >> 4, b4 = b[4] & 15, a5 = b[5] >> 4, b5 = b[5] & 15;
  uint32_t type = 0;
  // Tested first, because a high nibble of 2 in byte 5 would otherwise be taken as type 2. Bytes
  // 0x31 0x23 give type 3, and the high nibble 3 of byte 4 then makes it 19.
  if (b4 == 1 && b5 == 3 && (a5 == 2 || a5 == 3)) {
    type = 3;
  } else if (a5 == 1) {
    type = 1;
  } else if (a5 == 2) {
    type = 2;
  }
  if (type != 0 && a4 == 3) type += 16;
  // Written even when no case matched, so an unknown combination puts back 0.
  t->program->encrypt_type = type;
  return s.step;
}

}  // namespace

Mpeg2DescriptorTargets mpeg2_program_targets(Mpeg2DemuxContext* ctx) {
  // Clearing leaves the stream targets and track bytes null, so stream descriptors found at
  // program level fill no stream's detail.
  Mpeg2DescriptorTargets t = {};
  t.program = &ctx->ext.program;
  t.splice = &ctx->ext.splice;
  t.extra = &ctx->ext.extra;
  t.frame_field = &ctx->output.frame_field;
  t.errors = &ctx->errors;
  t.rules = kMpeg2DescriptorsMpeg2;
  return t;
}

uint32_t mpeg2_parse_descriptors(const uint8_t* bytes, uint32_t length, const Mpeg2DescriptorTargets* t) {
  uint32_t off = 0;
  while (off < length) {
    const uint8_t* b = bytes + off;
    uint32_t left = length - off;
    // In RTP descriptor packets a stream descriptor of a stream the reader
    // does not carry ends the walk.
    if (t->rules == kMpeg2DescriptorsRtp &&
        (((b[0] == 0x42 || b[0] == 0x44) && t->video == nullptr) || (b[0] == 0x43 && t->audio == nullptr)))
      break;
    int32_t step;
    switch (b[0]) {
      case 0x40: step = mpeg2_parse_zav_basic_descriptor(b, left, t); break;
      case 0x41: step = mpeg2_parse_zav_track_descriptor(b, left, t); break;
      case 0x42: step = mpeg2_parse_zav_video_descriptor(b, left, t); break;
      case 0x43: step = mpeg2_parse_zav_audio_descriptor(b, left, t); break;
      case 0x44: step = mpeg2_parse_zav_video_clip_descriptor(b, left, t); break;
      case 0x47: step = mpeg2_parse_zav_video_splice_descriptor(b, left, t); break;
      case 0x48: step = mpeg2_parse_zav_extra_descriptor(b, left, t); break;
      case 0x80: step = mpeg2_parse_zav_encrypt_descriptor(b, left, t); break;
      default: {
        // Unknown tags are stepped over by their length, so new descriptor types do not stop the
        // walk.
        uint32_t whole = WholeStep(b, left);
        step = int32_t(whole == 0 ? left : whole);
        break;
      }
    }
    // A step that is not positive would keep the loop in place or move it backwards.
    if (step <= 0) break;
    off += uint32_t(step);
  }
  return off > length ? length : off;
}

void mpeg2_read_mfi_bytes(const uint8_t* b, uint32_t n, MfiHeader* mfi, Mpeg2SpliceInfo* splice) {
  memset(mfi, 0, sizeof(*mfi));
  if (n >= 3) {
    uint32_t version = b[1] >> 6;
    bool v1 = b[0] == 0xFF && version == 1;
    bool v2 = b[0] == 'Z' && version == 2 && n >= 4;
    if (v1 || v2) {
      mfi->version = version;
      mfi->kind = (b[1] >> 4) & 3;
      mfi->mfi_flag = (b[1] >> 3) & 1;
      mfi->end_flag = (b[1] >> 2) & 1;
      mfi->type = b[1] & 3;
      // Version 1 packs both numbers into one byte: 0x13 is sequence 1 of sum 3. As the sum must
      // be greater, sequences count from 0.
      mfi->sequence = v1 ? uint32_t(b[2] >> 4) : b[2];
      mfi->sum = v1 ? uint32_t(b[2] & 15) : b[3];
      // One rule for both forms: a sum not greater than the sequence makes the
      // MFI bytes invalid, and the header is cleared (version 0).
      if (mfi->sum <= mfi->sequence) memset(mfi, 0, sizeof(*mfi));
    }
  }
  // Also written for invalid bytes, so a version from an earlier header does not stay behind.
  if (splice != nullptr) splice->mfi_version = mfi->version;
}
