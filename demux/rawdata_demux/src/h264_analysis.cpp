// H.264 (Annex B) analysis: SPS, recovery point SEI and slice-header head
// readers, the quick analysis, the stream probe and the full analysis.
#include "h264_analysis.h"

#include <cstring>

#include "bitstream/bit_io.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint32_t {
  kNalSlice = 1,
  kNalPartitionA = 2,
  kNalIdr = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
};

bool IsSlice(uint32_t t) { return t == kNalSlice || t == kNalIdr; }

}  // namespace

uint16_t H264FrameType(uint32_t slice_type) {
  switch (slice_type) {
    case 0: case 5: return VA_FRAME_P;
    case 1: case 6: return VA_FRAME_B;
    case 2: case 7: return VA_FRAME_I;
    default: return 0;
  }
}

bool ParseH264Sps(const uint8_t* p, size_t n, H264Sps* s) {
  *s = H264Sps{};
  vt::H264SpsSyntax x;
  if (!vt::ReadH264Sps(p, n, &x)) return false;
  s->profile_idc = x.profile_idc;
  s->chroma_format_idc = x.chroma_format_idc;
  s->log2_max_frame_num = x.log2_max_frame_num;
  s->ref_frames = x.max_num_ref_frames;
  s->interlace = x.frame_mbs_only ? 0 : 1;
  if (!SetCodedSize(s, x.width, x.height, x.cropping != 0, x.crop, x.crop_unit_x, x.crop_unit_y)) return false;
  if (x.colour.present) {
    s->colour_present = 1;
    s->full_range = x.colour.full_range;
    s->colour_primaries = x.colour.primaries;
    s->transfer = x.colour.transfer;
    s->matrix = x.colour.matrix;
  }
  if (x.timing_present) {
    s->frame_rate = x.num_units_in_tick == 0
                        ? 25.0f
                        : static_cast<float>(double(x.time_scale) / (2.0 * double(x.num_units_in_tick)));
  }
  if (x.reorder_present) s->reorder_frames = x.max_num_reorder_frames;
  return true;
}

bool ReadH264SliceHead(const uint8_t* p, size_t n, bool field_coding, uint32_t frame_num_bits,
                       H264SliceHead* h) {
  *h = H264SliceHead{};
  BitReader r(p, n, true);
  h->first_mb = r.ue();
  h->slice_type = r.ue();
  h->pps_id = r.ue();
  if (field_coding) {
    h->frame_num = r.bits(frame_num_bits > 16 ? 16 : frame_num_bits);
    h->field_pic = r.flag();
    if (h->field_pic) h->bottom_field = r.flag();
  }
  return !r.error();
}

bool FindH264RecoveryPoint(const uint8_t* p, size_t n, uint32_t* cnt) {
  BitReader r(p, n, true);
  for (;;) {
    uint32_t type = 0, size = 0, b;
    do {
      b = r.bits(8);
      if (r.error()) return false;
      type += b;
    } while (b == 0xFF);
    do {
      b = r.bits(8);
      if (r.error()) return false;
      size += b;
    } while (b == 0xFF);
    if (type == 6) {
      uint32_t v = r.ue();
      if (r.error()) return false;
      *cnt = v;
      return true;
    }
    r.skip(uint64_t(size) * 8);
    // A further message needs a type and a size byte; what is left may only
    // be the trailing bits.
    if (r.error() || r.bits_left() < 16) return false;
  }
}

namespace {

void StoreSps(const H264Sps& sps, CodecInfoFast* info) {
  info->nWidth = static_cast<uint16_t>(sps.width);
  info->nHeight = static_cast<uint16_t>(sps.height);
  info->nInterlace = static_cast<uint16_t>(sps.interlace);
  info->nRefFrames = static_cast<uint8_t>(sps.ref_frames > 255 ? 255 : sps.ref_frames);
  info->fFrameRate = sps.frame_rate;
}

// The fields of an SPS that the full analysis and the frame records share.
void StoreSps(const H264Sps& sps, CodecInfo* info) {
  info->fFrameRate = sps.frame_rate;
  info->nInterlace = static_cast<uint16_t>(sps.interlace);
  info->nRefFrames = static_cast<uint8_t>(sps.ref_frames > 255 ? 255 : sps.ref_frames);
  StoreCodedSize(sps, info);
}

}  // namespace

uint32_t H264QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  if (len < 5) return VA_E_ARGUMENT;
  size_t pos = 0;
  unsigned sc = 0;
  while (NextStartCode(p, len, pos, &pos, &sc) && len - pos >= 6) {
    const Unit u = UnitAt(p, len, pos, sc, 1);
    const uint32_t type = p[u.header] & 0x1F;
    if (IsSlice(type)) {
      H264SliceHead h;
      bool ok = ReadH264SliceHead(p + u.body, u.end - u.body, false, 0, &h);
      uint16_t ft = H264FrameType(h.slice_type);
      if (!ok || ft == 0) return VA_E_UNSUPPORTED;
      info->nFrameType = ft;
      return VA_OK;
    }
    if (type == kNalSps) {
      // A frame that carries an SPS before its first slice is an I-frame,
      // even when the SPS itself cannot be read.
      info->nFrameType = VA_FRAME_I;
      H264Sps sps;
      if (ParseH264Sps(p + u.body, u.end - u.body, &sps)) StoreSps(sps, info);
      return VA_OK;
    }
    pos = u.header;
  }
  return VA_E_UNSUPPORTED;
}

uint32_t H264Probe(const uint8_t* p, size_t len, CodecInfoFast* info) {
  bool sps_seen = false;
  size_t pos = 0;
  unsigned sc = 0;
  while (NextStartCode(p, len, pos, &pos, &sc) && len - pos >= 6) {
    const Unit u = UnitAt(p, len, pos, sc, 1);
    const uint32_t type = p[u.header] & 0x1F;
    if (type == kNalSps) {
      H264Sps sps;
      if (ParseH264Sps(p + u.body, u.end - u.body, &sps)) {
        StoreSps(sps, info);
        sps_seen = true;
      }
    } else if (type == kNalSei || type == kNalPps) {
      // leave the flag
    } else if (IsSlice(type)) {
      H264SliceHead h;
      bool ok = ReadH264SliceHead(p + u.body, u.end - u.body, false, 0, &h);
      if (ok && sps_seen && (h.slice_type == 2 || h.slice_type == 7)) {
        info->nFrameType = VA_FRAME_I;
        return VA_OK;
      }
      sps_seen = false;
    } else {
      sps_seen = false;
    }
    pos = u.header;
  }
  return VA_E_START_CODE;
}

uint32_t H264FullAnalysis(const uint8_t* p, size_t len, CodecInfo* info, NalContext* ctx) {
  if (len < 5 || info == nullptr) return VA_E_ARGUMENT;
  const bool check = ctx != nullptr && ctx->bStartCodeCheck != 0;
  UnitCursor cursor(p, len, ctx ? &ctx->stOffsetHint : nullptr);
  size_t pos = 0;
  unsigned sc = 0;
  if (!cursor.Next(0, &pos, &sc)) return VA_E_UNSUPPORTED;
  bool field_coding = false;  // from an SPS earlier in this frame
  uint32_t frame_num_bits = 0;
  ParamSetLength params;
  uint32_t slices = 0;
  for (;;) {
    size_t body = pos + sc + 1;
    size_t end;
    unsigned next_sc = 0;
    if (!cursor.Next(pos + sc, &end, &next_sc)) end = len;
    const uint32_t type = p[pos + sc] & 0x1F;
    const size_t unit_len = end - pos;
    switch (type) {
      case kNalSlice:
      case kNalIdr: {
        H264SliceHead h;
        bool ok = ReadH264SliceHead(p + body, end - body, field_coding, frame_num_bits, &h);
        if (info->nFrameType == 0) {
          uint16_t ft = H264FrameType(h.slice_type);
          if (!ok || ft == 0) return VA_E_UNSUPPORTED;
          info->nFrameType = ft;
        }
        ++slices;
        params.End();
        info->nParamSetLen = params.total();
        info->nInterlace = field_coding ? (h.field_pic ? 1 : 0) : 0;
        break;
      }
      case kNalSei: {
        uint32_t cnt;
        if (FindH264RecoveryPoint(p + body, end - body, &cnt)) info->nRecoveryFrameCnt = ClampU16(cnt);
        break;
      }
      case kNalSps: {
        H264Sps sps;
        if (!ParseH264Sps(p + body, end - body, &sps)) return VA_E_BAD_SPS;
        StoreSps(sps, info);
        if (sps.colour_present) {
          info->bColourPresent = 1;
          info->bFullRange = sps.full_range;
          info->nColourPrimaries = sps.colour_primaries;
          info->nTransfer = sps.transfer;
          info->nMatrix = sps.matrix;
        }
        field_coding = sps.interlace != 0;
        frame_num_bits = sps.log2_max_frame_num;
        params.Begin();
        if (check) info->nFrameType = VA_FRAME_I;
        break;
      }
      case kNalPps:
      case kNalAud:
        if (check) info->nFrameType = VA_FRAME_I;
        break;
      default:
        break;
    }
    params.Add(unit_len, type == kNalPps);
    if (!AppendNalSize(ctx, unit_len)) return VA_E_TABLE_FULL;
    if (end >= len) break;
    pos = end;
    sc = next_sc;
  }
  if (slices == 0) return VA_E_UNSUPPORTED;
  info->bSeveralSlices = (slices >= 2 && info->nInterlace == 0) ? 1 : 0;
  return VA_OK;
}


// ---------------------------------------------------------------------------
// Frame boundaries of a raw H.264 stream arriving in pieces.

namespace {

// Byte states of the boundary search.
enum : uint32_t {
  kZeros3 = 0,     // three or more zero bytes seen (also a fresh scan)
  kZeros2 = 1,
  kZeros1 = 2,
  kHeader3 = 4,    // the current byte is a NAL header after 00 00 01
  kHeader4 = 5,    // ... after 00 00 00 01
  kSearch = 7,     // looking for a zero byte
  kSlice3 = 12,    // the slice header's first byte is due (kHeader3 + 8)
  kSlice4 = 13,
};

// Decodes first_mb_in_slice from the slice header at p[0..n). 1: done,
// 0: the data ends before the code does, -1: not decodable (counts as 0).
int DecodeFirstMb(const uint8_t* p, size_t n, uint32_t* v) {
  BitReader r(p, n, true);
  *v = r.ue();
  if (!r.error()) return 1;
  *v = 0;
  return r.at_end() ? 0 : -1;
}

// First hint offset at or after `from`, or SIZE_MAX.
size_t NextHint(const NalOffsetHint& hint, size_t from) {
  uint32_t n = hint.nCount < VA_MAX_NALS ? hint.nCount : VA_MAX_NALS;
  for (uint32_t k = 0; k < n; ++k) {
    if (hint.anOffset[k] >= from) return hint.anOffset[k];
  }
  return SIZE_MAX;
}

}  // namespace
}  // namespace vt::va

using namespace vt::va;

uint32_t rawdata_h264_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr) return VA_E_ARGUMENT;
  if (!ScanStateUsable(st)) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  const bool hinted = HintUsable(&st->stOffsetHint);
  uint32_t state = st->nH264State > kSlice4 ? kSearch : st->nH264State;
  size_t i = base;
  // Resuming after a hinted search: a start code that began in the last
  // three bytes of the previous data was not complete there, so no hint
  // named it, and the bytes a jump passed over were not looked at. The first
  // jump or zero search, hinted or not, may go back to such a start code,
  // never to bytes the walk examined.
  size_t lookback = SIZE_MAX;
  if (state == kSearch) {
    const size_t skipped = st->nH264Skipped < base ? st->nH264Skipped : base;
    lookback = base >= 3 && base - 3 > skipped ? base - 3 : skipped;
  }
  size_t skipped = len;  // where this call's walk stopped looking at bytes
  for (;;) {
    if (state == kSlice3 || state == kSlice4) {
      // The slice header begins at nH264SliceHeader, possibly before this
      // call's range: the caller keeps every byte from the frame start.
      const size_t hdr = st->nH264SliceHeader;
      uint32_t mb = 0;
      if (hdr > len) {
        state = kSearch;
        continue;
      }
      if (DecodeFirstMb(p + hdr, len - hdr, &mb) == 0) {
        st->nH264State = state;  // wait for more data
        return VA_E_NO_BOUNDARY;
      }
      const size_t code = state == kSlice3 ? 3 : 4;
      bool boundary = false;
      if (!st->bSliceSeen) {
        st->bSliceSeen = 1;
      } else {
        boundary = mb <= st->nH264LastFirstMb;
      }
      st->nH264LastFirstMb = mb;
      state = kSearch;
      if (boundary) {
        st->bSliceSeen = 0;
        st->nH264State = kSearch;
        int64_t at = int64_t(hdr) - 1 - int64_t(code);
        if (at < 0) at = 0;
        st->nH264Skipped = uint32_t(at);
        *out = at - int64_t(base);
        return VA_OK;
      }
      // The walk goes on at the slice header: its bytes were decoded, not
      // examined, and a zero among them may open the next start code.
      i = hdr;
      continue;
    }
    if (i >= len) break;
    const uint8_t b = p[i];
    switch (state) {
      case kZeros3:
      case kZeros2:
      case kZeros1:
        if (b == 1) state ^= 5;
        else if (b == 0) state >>= 1;
        else state = kSearch;
        ++i;
        break;
      case kHeader3:
      case kHeader4: {
        const uint32_t type = b & 0x1F;
        if (b == 0) {
          // A zero where the unit header is due opens the next start code
          // (an empty unit), as a hinted search, which counts a start code
          // from its first zero, takes it too.
          state = kZeros1;
        } else if (type >= 6 && type <= 9) {
          if (st->bSliceSeen) {
            st->bSliceSeen = 0;
            st->nH264State = kSearch;
            int64_t at = int64_t(i) - (state == kHeader3 ? 3 : 4);
            if (at < 0) at = 0;
            st->nH264Skipped = uint32_t(at);
            *out = at - int64_t(base);
            return VA_OK;
          }
          state = kSearch;
        } else if (type == 1 || type == 2 || type == 5) {
          state += 8;
          st->nH264SliceHeader = static_cast<uint32_t>(i + 1);
        } else {
          state = kSearch;
        }
        ++i;
        break;
      }
      default: {  // kSearch: jump to the next zero byte or hinted start code
        size_t next;
        const size_t from = lookback < i ? lookback : i;
        if (hinted) {
          next = NextHint(st->stOffsetHint, from);
          lookback = SIZE_MAX;
          if (next >= len) next = len;
        } else {
          lookback = SIZE_MAX;
          const void* z = memchr(p + from, 0, len - from);
          next = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : len;
        }
        if (next >= len) {
          if (hinted) skipped = from;
          i = len;
          break;
        }
        state = kZeros1;
        i = next + 1;
        break;
      }
    }
  }
  st->nH264State = state;
  st->nH264Skipped = uint32_t(skipped);
  return VA_E_NO_BOUNDARY;
}

uint32_t rawdata_h264_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nDataLen < st->nUnitStart ||
      st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  const uint8_t* p = st->pData;
  const size_t start = st->nUnitStart;
  const size_t end = st->nBoundary;  // the walk sees only the range
  fr->pData = p;
  size_t pos = 0;
  unsigned sc = 0;
  if (!NextStartCode(p, end, start, &pos, &sc)) return VA_E_START_CODE;
  const size_t lead = pos - start;

  // A first field waits for its partner. When this range turns out not to
  // hold it, the frame is the first field alone and this range is left for
  // the next frame, so what the walk writes must be undone.
  const bool partner_pending = st->nFieldCount == 1;
  RawFrameInfo saved_frame;
  CodecInfo saved_info;
  if (partner_pending) {
    saved_frame = *fr;
    saved_info = *ci;
  }

  ParamSetLength params;
  for (;;) {
    const uint8_t hdr = p[pos + sc];
    // Only the forbidden bit keeps a unit from being examined.
    const uint32_t type = (hdr & 0x80) ? 10 : (hdr & 0x1F);
    const size_t body = pos + sc + 1;
    size_t next;
    unsigned next_sc = 0;
    if (!NextStartCode(p, end, pos + sc, &next, &next_sc)) next = end;

    if (type == 1 || type == 2 || type == 5) {
      const bool field_coding = ci->nSeqFieldCoding != 0;
      H264SliceHead h;
      bool ok = ReadH264SliceHead(p + body, next - body, field_coding, ci->nFrameNumBits, &h);
      const bool field = ok && field_coding && h.field_pic;
      if (partner_pending) {
        const bool partner = field && (h.bottom_field ? 1u : 0u) != st->nFieldParity &&
                             h.frame_num == st->nFieldFrameNum;
        if (!partner) {
          *fr = saved_frame;
          *ci = saved_info;
          st->bComplete = 1;
          ci->bSeveralSlices = 0;
          return VA_OK;
        }
        st->nFieldCount = 2;
      } else if (field) {
        st->nFieldCount += 1;
        st->nFieldParity = h.bottom_field ? 1 : 0;
        st->nFieldFrameNum = h.frame_num;
      } else {
        st->nFieldCount += 2;
      }
      if (ci->nFrameType == 0 && ok) ci->nFrameType = H264FrameType(h.slice_type);
      if (!partner_pending || params.total() != 0) ci->nParamSetLen = params.total();
      ci->nInterlace = field ? 1 : 0;
      st->nUnitStart = static_cast<uint32_t>(end);
      if (!AppendFrameUnit(fr, type, end - pos)) return VA_E_START_CODE;
      fr->nLength += static_cast<uint32_t>(end - pos + lead);
      break;
    }
    if (type == 6) {
      uint32_t cnt;
      if (FindH264RecoveryPoint(p + body, next - body, &cnt)) ci->nRecoveryFrameCnt = ClampU16(cnt);
    } else if (type == 7) {
      H264Sps sps;
      if (ParseH264Sps(p + body, next - body, &sps)) {
        StoreSps(sps, ci);
        ci->nSeqFieldCoding = static_cast<uint16_t>(sps.interlace);
        ci->nFrameNumBits = sps.log2_max_frame_num;
        params.Begin();
      }
    }
    params.Add(next - pos, type == 8);
    if (!AppendFrameUnit(fr, type, next - pos)) return VA_E_START_CODE;
    fr->nLength += static_cast<uint32_t>(next - pos);
    if (next >= end) return VA_E_UNSUPPORTED;  // no slice in the range
    pos = next;
    sc = next_sc;
  }
  if (st->nFieldCount > 1) st->bComplete = 1;
  ci->bSeveralSlices = 0;
  return VA_OK;
}
