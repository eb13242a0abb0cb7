// PES packets of known streams: time stamps, the maker's private data, the
// NAL start-code index of PS video, and the output record.
#include <string.h>

#include "bitstream/start_code.h"
#include "mpeg2_context.h"
#include "mpeg2_descriptor.h"

namespace {

// Takes one PES packet of the current stream apart and hands its payload out in place, without
// copying it. mpeg2_parse_es_packet checks start and length, has clear program-stream video
// scanned for start codes, and reads time stamps and private data into the stream's entry and the
// context. It ends in mpeg2_output_payload, which builds the output record from that state, so the
// values must be stored before that call. The caller chooses the stream through ctx->current
// beforehand. Negative results are step codes; others count the bytes taken.
const char kFunction[] = "mpeg2_parse_es_packet";

// The 33-bit 90 kHz value lies in five bytes as 3, 15 and 15 bits with marker bits between, which
// the shifts drop. Halving it gives 45 kHz and makes it fit 32 bits: 90000 becomes 45000.
uint32_t ReadTimeStamp(const uint8_t* b) {
  uint64_t v = (uint64_t((b[0] >> 1) & 7) << 30) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] >> 1) << 15) |
               (uint64_t(b[3]) << 7) | (b[4] >> 1);
  return uint32_t(v >> 1);
}

bool IsVideoId(uint32_t id) { return id >= 0xE0 && id <= 0xEF; }

void Refuse(Mpeg2DemuxContext* ctx, uint16_t number, uint32_t line) {
  mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, number), kMpeg2SrcElementStream, line, kFunction, 2);
}

// Makes the recorded offsets (counted from byte 6 of the packet) relative to
// a payload that begins `skip` bytes later; offsets in front of it go.
void RebaseNalIndex(Mpeg2NalIndex* nal, uint32_t skip) {
  // Compacts in place: n never passes i, so no offset is overwritten before it is read. With skip
  // 8, the offsets 3, 8 and 20 become 0 and 12.
  uint32_t n = 0;
  for (uint32_t i = 0; i < nal->count; ++i) {
    if (nal->offsets[i] >= skip) nal->offsets[n++] = nal->offsets[i] - skip;
  }
  nal->count = n;
}

}  // namespace

// Appends to the index without clearing it, so the caller sets the count to zero first.
int32_t mpeg2_scan_nal_index(const uint8_t* b, uint32_t n, Mpeg2DemuxContext* ctx) {
  if (n < 4) return -1;
  Mpeg2NalIndex* nal = &ctx->nal;
  size_t from = 0;
  while (true) {
    size_t j = vt::FindStartCode3(b, n, from);
    if (j >= n) break;
    if (j + 3 < n && b[j + 3] >= 0xB9) return int32_t(j);  // the next system unit begins here
    // A four-byte start code is recorded at its first zero.
    size_t at = (j > from && b[j - 1] == 0) ? j - 1 : j;
    if (nal->count < kMpeg2MaxNalOffsets) {
      nal->offsets[nal->count++] = uint32_t(at);
    } else {
      // Full: keep the first 64 but go on looking for a system start code.
      ctx->flags |= kMpeg2FlagNalIndexFull;
    }
    from = j + 3;
  }
  return -1;
}

// Behind the two letters, a record is a byte with the type high and a length k low, a byte c equal
// to k - 1, and c data bytes: 14 03 and three bytes make 5. A later record replaces an earlier
// one.
int32_t mpeg2_parse_private_tlv(const uint8_t* b, uint32_t n, Mpeg2DemuxContext* ctx) {
  if (n < 4) return int32_t(0x80000001u);
  if (b[0] != 'V' || b[1] != 'Z') return int32_t(0x80000002u);
  uint32_t off = 2;
  while (n - off >= 2) {
    uint32_t type = b[off] >> 4;
    uint32_t k = b[off] & 15;
    // Another type ends the list without an error; 0xFF stuffing reads as type 15 and stops here.
    // The bound on k keeps the whole record, k + 1 bytes, inside the input, so n - off cannot
    // wrap.
    if (type != 1 || k > n - off - 1) return 0;
    uint32_t c = b[off + 1];
    if (k == 0 || c != k - 1 || c > 14) return int32_t(0x80000002u);
    ctx->private_data.count = uint8_t(c);
    memcpy(ctx->private_data.bytes, b + off + 2, c);
    off += c + 2;
  }
  return 0;
}

int32_t mpeg2_parse_mfi_info(const uint8_t* b, uint32_t n, MfiHeader* mfi, Mpeg2SpliceInfo* splice,
                             Mpeg2DemuxContext* ctx) {
  if (n < 3) {
    mpeg2_report(ctx, ModuleErrorCode(kModuleMpeg2, 0x0016), kMpeg2SrcElementStream, __LINE__,
                 "mpeg2_parse_mfi_info", 1);
    return int32_t(0x80000002u);
  }
  mpeg2_read_mfi_bytes(b, n, mfi, splice);
  return 0;
}

void mpeg2_output_payload(const uint8_t* payload, uint32_t length, Mpeg2DemuxContext* ctx) {
  const Mpeg2StreamEntry* e = &ctx->streams[ctx->current];
  Mpeg2EsOutput* out = &ctx->output;
  // The record is reused and cleared for each payload; frame_field is carried over because it
  // comes from a descriptor, not from the packet.
  uint32_t frame_field = out->frame_field;
  memset(out, 0, sizeof(*out));
  out->frame_field = frame_field;
  out->stream_index = ctx->current;
  out->stream_type = e->stream_type;
  out->stream_id = ctx->system == kMpeg2SystemTs ? e->pid : e->stream_id;
  out->pts = e->pts;
  out->dts = e->dts;
  out->program_role = mpeg2_program_role(ctx, *e);
  bool video_id = IsVideoId(e->stream_id);
  if (video_id) out->private_value = ctx->private_value;
  out->payload = payload;
  out->payload_length = length;
  out->scrambling = ctx->scrambling;
  out->summary = &ctx->summary;
  memcpy(out->track_bytes, e->track_bytes, sizeof(out->track_bytes));
  if (mpeg2_basic_read(ctx)) {
    Mpeg2ExtendedInfo* x = &ctx->ext;
    // The flag byte was inverted when stored: a header byte 0xFC gives 0x03, so frame_start and
    // piece_end are 1 and frame_end is 0.
    x->frame_start = (ctx->flag_byte >> 1) & 1;
    x->piece_end = ctx->flag_byte & 1;
    x->frame_end = (ctx->flag_byte >> 2) & 1;
    if (x->program.encrypt_type != 0) {
      x->encrypt_value = ctx->scrambling != 0 ? x->program.encrypt_type : 0;
    } else {
      x->encrypt_value = ctx->scrambling;
    }
    x->detail = e->detail;
    if (video_id) {
      x->detail.video.mark = ctx->private_value;
      x->detail.key_class = ctx->header_kind;
    }
    out->extended = x;
  }
  if (ctx->output_callback != nullptr) {
    ctx->output_callback(out, ctx->user);
  } else {
    ctx->output_ptr = out;
  }
}

int32_t mpeg2_parse_es_packet(const uint8_t* p, uint32_t n, Mpeg2DemuxContext* ctx) {
  const bool ps = ctx->system == kMpeg2SystemPs;
  if (n < 6) return kMpeg2NeedMore;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) {
    Refuse(ctx, 0x000F, __LINE__);
    return kMpeg2NotStart;
  }
  Mpeg2StreamEntry* e = &ctx->streams[ctx->current];
  const uint32_t id = p[3];
  e->stream_id = id;

  // L: the bytes behind the 6-byte start (PS: PES_packet_length; TS: the rest
  // of the TS payload, so that a header can never run past its packet).
  uint32_t length;
  if (ps) {
    ctx->nal.count = 0;
    length = vt::LoadBE16(p + 4);
    if (length + 6 > n) return kMpeg2NeedMore;
  } else {
    length = n - 6;
  }
  ctx->scrambling = length > 0 ? (p[6] >> 4) & 3 : 0;
  // Start codes mean nothing in scrambled or encrypted bytes, so those are not searched. An H.264
  // or HEVC NAL header (types 0x1B, 0x24) begins with a zero bit and so cannot look like a system
  // code of 0xB9 or more.
  if (ps && IsVideoId(id) && ctx->scrambling == 0 && ctx->ext.program.encrypt_type == 0 &&
      (e->stream_type == 0x1B || e->stream_type == 0x24 || e->stream_type == 0xB2)) {
    int32_t o = mpeg2_scan_nal_index(p + 6, length, ctx);
    // A system start code inside the stated length ends the packet there: with 2000 stated and a
    // code at 1500, 1506 bytes are consumed and the next unit begins at that code.
    if (o >= 0 && uint32_t(o) < length) length = uint32_t(o);
  }
  const uint32_t consumed = ps ? length + 6 : n;

  if (id == 0xBE || id == 0xFE) {
    ctx->last_unit = p;
    return int32_t(consumed);
  }
  const uint8_t* payload;
  uint32_t payload_length;
  if (id == 0xBF && ps) {
    if (length < 3) {
      Refuse(ctx, 0x0010, __LINE__);
      return kMpeg2Refused;
    }
    if ((p[6] & 0xC0) != 0x80) {
      Refuse(ctx, 0x0011, __LINE__);
      return kMpeg2Refused;
    }
    uint32_t h = p[8];
    if (h > length - 3) {
      Refuse(ctx, 0x0012, __LINE__);
      return kMpeg2Refused;
    }
    e->pts = 0;
    e->dts = 0xFFFFFFFFu;
    // The flag byte is the last byte of the header data, at 9 + h - 1. Stuffing (0xFF) inverts to
    // 0, no flag set; a header without data leaves the earlier value.
    if (mpeg2_basic_read(ctx) && h > 0) ctx->flag_byte = uint8_t(~p[8 + h]);
    payload = p + 9 + h;
    payload_length = length - h - 3;
    RebaseNalIndex(&ctx->nal, h + 3);
  } else if (id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xBF) {
    e->pts = 0xFFFFFFFFu;
    e->dts = 0xFFFFFFFFu;
    payload = p + 6;
    payload_length = length;
  } else {
    if (length < 3) {
      Refuse(ctx, 0x0013, __LINE__);
      return kMpeg2Refused;
    }
    if ((p[6] & 0xC0) != 0x80) {
      Refuse(ctx, 0x0014, __LINE__);
      return kMpeg2Refused;
    }
    const uint32_t flags = p[7];
    const uint32_t h = p[8];
    const bool has_pts = (flags & 0x80) != 0;
    const bool has_dts = has_pts && (flags & 0x40) != 0;
    const uint32_t t = has_dts ? 10 : has_pts ? 5 : 0;
    // The header data must hold the flagged time stamps.
    if (h > length - 3 || h < t) {
      Refuse(ctx, 0x0015, __LINE__);
      return kMpeg2Refused;
    }
    const uint8_t* data = p + 9;
    // Without these flags the entry keeps its earlier time stamps, and the output record repeats
    // them.
    if (has_pts) {
      e->pts = ReadTimeStamp(data);
      if (has_dts) e->dts = ReadTimeStamp(data + 5);
    }
    memset(&ctx->ext.mfi, 0, sizeof(ctx->ext.mfi));
    if (id != 0xBD && id != 0xBF) ctx->private_data.count = 0;
    if (mpeg2_basic_read(ctx) && h > t + 5) {
      const uint8_t* priv = data + t;
      uint32_t priv_length = h - t;
      if (priv[0] == 'V' && priv[1] == 'Z') {
        if (mpeg2_parse_private_tlv(priv, priv_length, ctx) != 0) return kMpeg2NotStart;
      } else if (ctx->ext.program.mfi_flag == 1 || ctx->ext.program.mfi_flag == -1) {
        mpeg2_parse_mfi_info(priv, priv_length, &ctx->ext.mfi, &ctx->ext.splice, ctx);
      }
    }
    // A private packet without a block of its own gets a one-byte block holding the id of the
    // video stream, which is possible only while the summary counts exactly one.
    if ((id == 0xBD || id == 0xBF) && ctx->private_data.count == 0 && ctx->summary.video_count == 1) {
      uint32_t limit = ctx->count < uint32_t(kMpeg2MaxStreams) ? ctx->count : uint32_t(kMpeg2MaxStreams);
      for (uint32_t i = 0; i < limit; ++i) {
        const Mpeg2StreamEntry& s = ctx->streams[i];
        if ((ctx->system == kMpeg2SystemPs || s.pid != 0) &&
            mpeg2_stream_type_class(s.stream_type) == kMpeg2ClassVideo) {
          ctx->private_data.count = 1;
          ctx->private_data.bytes[0] = uint8_t(s.stream_id);
          break;
        }
      }
    }
    if (mpeg2_basic_read(ctx) && h > 0) ctx->flag_byte = uint8_t(~data[h - 1]);
    payload = data + h;
    payload_length = length - h - 3;
    // Offsets count from byte 6 and the payload begins at 9 + h, hence h + 3: with h = 5, offset 8
    // becomes 0.
    if (ps) RebaseNalIndex(&ctx->nal, h + 3);
  }
  mpeg2_output_payload(payload, payload_length, ctx);
  ctx->last_unit = p;
  return int32_t(consumed);
}
