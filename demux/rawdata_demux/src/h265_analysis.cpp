// H.265 (Annex B) analysis: VPS id, SPS, PPS and first slice segment readers,
// the quick analysis, the stream probe, the full analysis, the PPS id check,
// and the boundary search and frame-record step of the raw-data splitter.
#include "h265_analysis.h"

#include "bitstream/bit_io.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint32_t { kVps = 32, kSps = 33, kPps = 34, kSeiPrefix = 39, kSeiSuffix = 40 };

struct NalHeader {
  uint32_t type;
  uint32_t layer;
};

// The two header bytes at p[at]; a missing second byte reads as 0.
NalHeader HeaderAt(const uint8_t* p, size_t end, size_t at) {
  // The type is the six bits below the top bit of the first byte, and the layer id straddles both
  // bytes, its highest bit being the lowest of b0. Bytes 42 01 give type 33 (SPS) and layer 0.
  // p[at] must be readable; only the second byte is checked against end.
  NalHeader h;
  uint8_t b0 = p[at], b1 = at + 1 < end ? p[at + 1] : 0;
  h.type = (b0 >> 1) & 0x3F;
  h.layer = (uint32_t(b0 & 1) << 5) | (b1 >> 3);
  return h;
}

// Types 10 to 15 and 22 to 31 are reserved and carry no slice this code could read, so they count
// as non-VCL.
bool IsVcl(uint32_t t) { return t <= 9 || (t >= 16 && t <= 21); }
// Wider than the IRAP part of IsVcl: the standard ties no_output_of_prior_pics_flag to the whole
// range 16 to 23, reserved types included.
bool IsIrap(uint32_t t) { return t >= 16 && t <= 23; }

// max_sub_layers_minus1 must not exceed 6; ParseH265Sps rejects 7 before calling.
void SkipProfileTierLevel(BitReader& r, uint32_t max_sub_layers_minus1) {
  r.skip(96);  // general profile, tier and level
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.flag();
    level_present[i] = r.flag();
  }
  // With any sub-layers, flags and padding together fill 16 bits: for a value of 2, four flag bits
  // are read and 2 * 6 = 12 are skipped. The sub-layer data starts only after that padding.
  if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
}

void SkipScalingListData(BitReader& r) {
  for (unsigned size = 0; size < 4 && !r.error(); ++size) {
    // The 32x32 size codes only matrices 0 and 3, hence the step of 3.
    for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
      if (!r.flag()) {
        r.ue();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Gives 16, 64, 256 and 1024 for the four sizes; at most 64 coefficients are coded, and the
      // two larger sizes add a separate DC value before them.
      unsigned coefs = 1u << (4 + 2 * size);
      if (coefs > 64) coefs = 64;
      if (size > 1) r.se();  // scaling_list_dc_coef_minus8
      for (unsigned i = 0; i < coefs && !r.error(); ++i) r.se();
    }
  }
}

// Short-term reference picture sets of the SPS; false on a breach of limits.
bool SkipShortTermRefSets(BitReader& r, uint32_t count) {
  // Picture count of each set parsed so far. A predicted set codes its flags per picture of its
  // reference, so its length can't be known without this. The array holds 64 sets, the limit the
  // caller applies to count.
  uint32_t num_delta_pocs[64] = {};
  for (uint32_t idx = 0; idx < count; ++idx) {
    // Set 0 has no predecessor, so the flag is absent from the stream and must not be read for it.
    bool predicted = idx != 0 && r.flag();
    uint32_t pictures = 0;
    if (predicted) {
      // In the SPS the reference is always the set just before.
      const uint32_t ref = idx - 1;
      r.bit();  // delta_rps_sign
      if (r.ue() > 32767) return false;  // abs_delta_rps_minus1
      // One entry more than the reference has pictures, for the reference picture itself: after a
      // set with 3 pictures, 4 entries are read.
      for (uint32_t j = 0; j <= num_delta_pocs[ref]; ++j) {
        bool used = r.flag();
        // The second flag is in the stream only when the first is 0; otherwise it is inferred as
        // 1. Reading it regardless would shift everything after it.
        bool use_delta = used ? true : r.flag();
        if (use_delta) ++pictures;
      }
    } else {
      uint32_t neg = r.ue(), pos = r.ue();
      if (neg > 15 || pos > 15) return false;
      for (uint32_t j = 0; j < neg + pos; ++j) {
        if (r.ue() > 32767) return false;  // delta_poc_s0/s1_minus1
        r.bit();                           // used_by_curr_pic flag
      }
      pictures = neg + pos;
    }
    // Bounds the entry loop of the following set, which runs on this count, and ends the walk when
    // the data runs out.
    if (pictures > 32 || r.error()) return false;
    num_delta_pocs[idx] = pictures;
  }
  return true;
}

struct SliceStart {
  bool other_layer = false;
  bool first_in_pic = false;
  bool ok = false;  // the fields below could be read
  uint32_t pps_id = 0;
  uint32_t slice_type = 0;
};

// Head of a slice segment header, from the bytes after the NAL header.
SliceStart ReadSliceStart(const uint8_t* p, size_t n, NalHeader h) {
  SliceStart s;
  // Returns with ok still false, so a caller that treats unreadable slices as errors has to test
  // other_layer or the header's layer first.
  if (h.layer != 0) {
    s.other_layer = true;
    return s;
  }
  BitReader r(p, n, true);
  s.first_in_pic = r.flag();
  if (IsIrap(h.type)) r.bit();  // no_output_of_prior_pics_flag
  s.pps_id = r.ue();
  // In later segments a segment address comes before the slice type, and its width depends on the
  // picture size, which isn't at hand here. Their slice_type stays 0 and must not be taken for a B
  // slice.
  if (s.first_in_pic) s.slice_type = r.ue();
  s.ok = !r.error();
  return s;
}

uint16_t FrameTypeOf(uint32_t slice_type) {
  switch (slice_type) {
    case 0: return VA_FRAME_B;
    case 1: return VA_FRAME_P;
    case 2: return VA_FRAME_I;
    default: return 0;
  }
}

// The frame type a VCL unit gives: 0 for "no type"; *other_layer when the
// unit belongs to another layer.
uint16_t SliceFrameType(const uint8_t* p, size_t n, NalHeader h, bool* other_layer) {
  SliceStart s = ReadSliceStart(p, n, h);
  *other_layer = s.other_layer;
  // A return of 0 covers another layer, a failed read, a segment that isn't the first of its
  // picture and, through FrameTypeOf, an invalid slice type. Only *other_layer sets the first case
  // apart.
  if (s.other_layer || !s.ok || !s.first_in_pic) return 0;
  return FrameTypeOf(s.slice_type);
}

// Reads a PPS from the bytes after the NAL header. With `info` its SPS id
// must match info->nSpsId.
bool ParsePps(const uint8_t* p, size_t n, const CodecInfo* info, uint32_t* pps_id, bool* tiles) {
  BitReader r(p, n, true);
  uint32_t id = r.ue();
  uint32_t sps_id = r.ue();
  if (r.error() || id > 63 || sps_id > 15) return false;
  // Relies on ParseH265Sps having stored nSpsId in the same info, in this walk or earlier.
  if (info != nullptr && sps_id != info->nSpsId) return false;
  *pps_id = id;
  // Callers that only want the id pass null and so don't depend on the rest of the PPS being
  // present.
  if (tiles == nullptr) return true;
  r.bit();      // dependent_slice_segments_enabled_flag
  r.bit();      // output_flag_present_flag
  r.bits(3);    // num_extra_slice_header_bits
  r.bit();      // sign_data_hiding_enabled_flag
  r.bit();      // cabac_init_present_flag
  r.ue();       // num_ref_idx_l0_default_active_minus1
  r.ue();       // num_ref_idx_l1_default_active_minus1
  r.se();       // init_qp_minus26
  r.bit();      // constrained_intra_pred_flag
  r.bit();      // transform_skip_enabled_flag
  if (r.flag()) r.ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  r.se();       // pps_cb_qp_offset
  r.se();       // pps_cr_qp_offset
  r.bits(4);    // slice chroma qp offsets, weighted pred and bipred, transquant bypass
  *tiles = r.flag();
  // Both outputs may already be written when this is false, so they count only on a true return.
  return !r.error();
}

}  // namespace

// With head_only the parse ends once the coded size is known and info is left untouched. Otherwise
// a non-null info must already hold the matching VPS id, and it receives the SPS id, colour and
// frame rate along the way, so a false return can leave nSpsId changed.
bool ParseH265Sps(const uint8_t* p, size_t n, bool head_only, CodecInfo* info, H265Sps* s) {
  *s = H265Sps{};
  BitReader r(p, n, true);
  s->vps_id = r.bits(4);
  const uint32_t max_sub_layers_minus1 = r.bits(3);
  r.bit();  // sps_temporal_id_nesting_flag
  if (!head_only) {
    if (info != nullptr && s->vps_id != info->nVpsId) return false;
  }
  // Must come before SkipProfileTierLevel, whose flag arrays and padding formula depend on this
  // limit.
  if (max_sub_layers_minus1 > 6) return false;
  SkipProfileTierLevel(r, max_sub_layers_minus1);
  s->sps_id = r.ue();
  if (s->sps_id > 15) return false;
  const uint32_t chroma = r.ue();
  if (chroma > 3) return false;
  s->chroma_format_idc = chroma;
  if (chroma == 3) r.bit();  // separate_colour_plane_flag
  const uint64_t width = r.ue(), height = r.ue();
  uint64_t win[4] = {0, 0, 0, 0};
  const bool window = r.flag();
  if (window) {
    for (auto& w : win) w = r.ue();
  }
  // Window offsets count chroma samples, so they are scaled to luma: 2x2 for 4:2:0, 2x1 for 4:2:2,
  // 1x1 otherwise. In 4:2:0, a height of 1088 with a bottom offset of 4 loses 8 rows and becomes
  // 1080.
  const uint64_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
  const uint64_t sub_h = chroma == 1 ? 2 : 1;
  if (r.error() || !SetCodedSize(s, width, height, window, win, sub_w, sub_h)) return false;
  if (head_only) return true;

  if (info != nullptr) info->nSpsId = static_cast<uint16_t>(s->sps_id);
  r.ue();  // bit_depth_luma_minus8
  r.ue();  // bit_depth_chroma_minus8
  // Kept because each long-term reference entry further down is a field of exactly this many bits.
  const uint32_t poc_lsb_bits = r.ue() + 4;
  if (poc_lsb_bits > 16) return false;
  const bool all_sub_layers = r.flag();
  // When the flag is 0, only the highest sub-layer's values are coded, so the loop runs once,
  // starting at max_sub_layers_minus1.
  for (uint32_t i = all_sub_layers ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    r.ue();                               // sps_max_dec_pic_buffering_minus1
    const uint32_t reorder = r.ue();      // sps_max_num_reorder_pics
    r.ue();                               // sps_max_latency_increase_plus1
    if (!r.error()) s->reorder_frames = reorder;  // the highest sub-layer's is kept
  }
  for (int i = 0; i < 6; ++i) r.ue();  // coding block and transform sizes and depths
  // The short circuit matters: the second flag exists in the stream only when the first is 1.
  if (r.flag() && r.flag()) SkipScalingListData(r);  // scaling_list_enabled, data present
  r.bit();  // amp_enabled_flag
  r.bit();  // sample_adaptive_offset_enabled_flag
  if (r.flag()) {  // pcm_enabled_flag
    r.bits(8);     // PCM sample bit depths
    r.ue();
    r.ue();
    r.bit();
  }
  const uint32_t st_sets = r.ue();
  // The limit of 64 is also the size of the array in SkipShortTermRefSets, so it is tested before
  // the call.
  if (st_sets > 64 || !SkipShortTermRefSets(r, st_sets)) return false;
  if (r.flag()) {  // long_term_ref_pics_present_flag
    const uint32_t lt = r.ue();
    if (lt > 32) return false;
    for (uint32_t i = 0; i < lt; ++i) {
      r.bits(poc_lsb_bits);
      r.bit();
    }
  }
  r.bit();  // sps_temporal_mvp_enabled_flag
  r.bit();  // strong_intra_smoothing_enabled_flag
  if (r.error()) return false;
  if (!r.flag()) return true;  // vui_parameters_present_flag

  // From here on a read error no longer fails the parse: size, ids and reorder depth are known,
  // and the VUI only adds to them. ReadVuiHead has to leave the reader at
  // neutral_chroma_indication_flag.
  const VuiColour colour = ReadVuiHead(r);
  if (info != nullptr && colour.present) {
    info->bColourPresent = 1;
    info->bFullRange = colour.full_range;
    info->nColourPrimaries = colour.primaries;
    info->nTransfer = colour.transfer;
    info->nMatrix = colour.matrix;
  }
  r.bit();  // neutral_chroma_indication_flag
  r.bit();  // field_seq_flag
  r.bit();  // frame_field_info_present_flag
  if (r.flag()) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (r.flag()) {  // vui_timing_info_present_flag
    const uint32_t tick = r.bits(32), scale = r.bits(32);
    // Guards the division and keeps the previous frame rate when the timing is cut off. A tick of
    // 1001 with a scale of 30000 gives about 29.97.
    if (info != nullptr && !r.error() && tick != 0) {
      info->fFrameRate = static_cast<float>(double(scale) / double(tick));
    }
  }
  return true;
}

uint32_t H265QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  if (len < 5) return VA_E_ARGUMENT;
  size_t pos = 0;
  unsigned sc = 0;
  // A unit with fewer than 4 bytes left after its start code ends the search, since later units
  // would have even fewer.
  while (NextStartCode(p, len, pos, &pos, &sc) && len - (pos + sc) >= 4) {
    const Unit u = UnitAt(p, len, pos, sc, 2);
    const size_t hdr = u.header, body = u.body, end = u.end;
    const NalHeader h = HeaderAt(p, end, hdr);
    if (h.type == kVps) {
      info->nFrameType = VA_FRAME_I;
      return VA_OK;
    }
    if (h.type == kSps) {
      H265Sps sps;
      info->nFrameType = VA_FRAME_I;
      if (ParseH265Sps(p + body, end - body, true, nullptr, &sps)) {
        info->nWidth = static_cast<uint16_t>(sps.width);
        info->nHeight = static_cast<uint16_t>(sps.height);
      }
      return VA_OK;
    }
    if (IsVcl(h.type)) {
      bool other_layer = false;
      uint16_t ft = SliceFrameType(p + body, end - body, h, &other_layer);
      if (!other_layer) {
        // A base-layer slice without a type, such as a later segment of a picture, ends the
        // analysis instead of being skipped.
        if (ft == 0) return VA_E_UNSUPPORTED;
        info->nFrameType = ft;
        return VA_OK;
      }
    }
    // Continues behind this start code; searching from pos again would find the same one.
    pos = hdr;
  }
  return VA_E_UNSUPPORTED;
}

uint32_t H265Probe(const uint8_t* p, size_t len, CodecInfoFast* info) {
  bool have_pps = false;
  uint32_t latest_pps = 0;
  size_t pos = 0;
  unsigned sc = 0;
  while (NextStartCode(p, len, pos, &pos, &sc)) {
    const Unit u = UnitAt(p, len, pos, sc, 2);
    const size_t hdr = u.header, body = u.body, end = u.end;
    const NalHeader h = HeaderAt(p, end, hdr);
    if (h.type == kSps) {
      H265Sps sps;
      if (ParseH265Sps(p + body, end - body, false, nullptr, &sps)) {
        info->nWidth = static_cast<uint16_t>(sps.width);
        info->nHeight = static_cast<uint16_t>(sps.height);
      }
    } else if (h.type == kPps) {
      uint32_t id;
      if (ParsePps(p + body, end - body, nullptr, &id, nullptr)) {
        latest_pps = id;
        have_pps = true;
      }
    } else if (IsVcl(h.type)) {
      SliceStart s = ReadSliceStart(p + body, end - body, h);
      if (s.ok && s.first_in_pic && s.slice_type == 2 && have_pps && s.pps_id == latest_pps) {
        info->nFrameType = VA_FRAME_I;
        return VA_OK;
      }
    }
    pos = hdr;
  }
  return VA_E_START_CODE;
}

// Walks every unit, fills info and records the unit sizes in ctx, which may be null. A bad
// parameter set is an error here, and ids are checked along the chain VPS, SPS, PPS, so these must
// arrive in that order or info must hold the ids from before.
uint32_t H265FullAnalysis(const uint8_t* p, size_t len, CodecInfo* info, NalContext* ctx) {
  if (len < 5 || info == nullptr) return VA_E_ARGUMENT;
  const bool check = ctx != nullptr && ctx->bStartCodeCheck != 0;
  UnitCursor cursor(p, len, ctx ? &ctx->stOffsetHint : nullptr);
  size_t pos = 0;
  unsigned sc = 0;
  if (!cursor.Next(0, &pos, &sc)) return VA_E_UNSUPPORTED;
  ParamSetLength params;
  bool typed = false;
  for (;;) {
    const size_t hdr = pos + sc;
    size_t end;
    unsigned next_sc = 0;
    if (!cursor.Next(hdr, &end, &next_sc)) end = len;
    const NalHeader h = HeaderAt(p, end, hdr);
    const size_t body = hdr + 2 < end ? hdr + 2 : end;
    // Includes the start code, so the recorded sizes add up to the span from the first start code
    // to len.
    const size_t unit_len = end - pos;
    if (h.type == kVps) {
      if (end - hdr < 3) return VA_E_BAD_SPS;
      info->nVpsId = static_cast<uint16_t>(p[hdr + 2] >> 4);
      params.Begin();
      // Under bStartCodeCheck a parameter set alone marks the frame as I. The slice below then
      // doesn't replace that type, even if it is a P or B slice.
      if (check) info->nFrameType = VA_FRAME_I;
    } else if (h.type == kSps) {
      H265Sps sps;
      if (!ParseH265Sps(p + body, end - body, false, info, &sps)) return VA_E_UNSUPPORTED;
      StoreCodedSize(sps, info);
      if (check) info->nFrameType = VA_FRAME_I;
    } else if (h.type == kPps) {
      uint32_t id;
      bool tiles = false;
      if (!ParsePps(p + body, end - body, info, &id, &tiles)) return VA_E_UNSUPPORTED;
      info->bTiles = tiles ? 1 : 0;
      if (check) info->nFrameType = VA_FRAME_I;
    } else if (IsVcl(h.type)) {
      bool other_layer = false;
      const uint16_t ft = SliceFrameType(p + body, end - body, h, &other_layer);
      if (!other_layer) {
        // The first base-layer slice must yield a type; later ones only set bSeveralSlices, so
        // their zero type does no harm.
        if (!typed) {
          if (ft == 0) return VA_E_UNSUPPORTED;
          typed = true;
          if (info->nFrameType == 0) info->nFrameType = ft;
          // Uses the type of the slice itself, not nFrameType, which a parameter set or the caller
          // may have set already.
          if (ft == VA_FRAME_I) info->nParamSetLen = params.total();
        } else {
          info->bSeveralSlices = 1;
        }
      }
      params.End();
    }
    params.Add(unit_len, h.type == kPps);
    if (!AppendNalSize(ctx, unit_len)) return VA_E_TABLE_FULL;
    if (end >= len) break;
    pos = end;
    sc = next_sc;
  }
  return VA_OK;
}

// Succeeds when all base-layer PPS units and slices name one id. PPS 0 with slices using 0 passes,
// while a single slice using 1 fails. *has_pps is only ever set to 1, so the caller clears it
// beforehand. With neither PPS nor slice the result is VA_OK and id 0xFFFFFFFF.
uint32_t H265PpsId(const uint8_t* p, size_t len, uint32_t* has_pps, uint32_t* pps_id) {
  bool found = false;
  uint32_t id = 0xFFFFFFFF;
  size_t pos = 0;
  unsigned sc = 0;
  bool more = NextStartCode(p, len, 0, &pos, &sc);
  while (more) {
    const size_t hdr = pos + sc;
    size_t end;
    unsigned next_sc = 0;
    more = NextStartCode(p, len, hdr, &end, &next_sc);
    if (!more) end = len;
    // Tested before HeaderAt, which reads the byte at hdr unconditionally.
    if (end == hdr) return VA_E_START_CODE;  // an empty unit
    const NalHeader h = HeaderAt(p, end, hdr);
    const size_t body = hdr + 2 < end ? hdr + 2 : end;
    bool have = false;
    uint32_t unit_id = 0;
    if (h.type == kPps && h.layer == 0) {
      if (!ParsePps(p + body, end - body, nullptr, &unit_id, nullptr)) return VA_E_START_CODE;
      *has_pps = 1;
      have = true;
    } else if (IsVcl(h.type) && h.layer == 0) {
      SliceStart s = ReadSliceStart(p + body, end - body, h);
      if (!s.ok) return VA_E_START_CODE;
      unit_id = s.pps_id;
      have = true;
    }
    if (have) {
      if (found && unit_id != id) return VA_E_START_CODE;
      found = true;
      id = unit_id;
    }
    pos = end;
    sc = next_sc;
  }
  *pps_id = id;
  return VA_OK;
}

}  // namespace vt::va

using namespace vt::va;

// ---------------------------------------------------------------------------
// Frame boundaries of a raw H.265 stream arriving in pieces. A start code is
// judged when the byte after its two-byte NAL header is there: that byte
// carries first_slice_segment_in_pic_flag. The caller keeps every byte from
// the frame start, so the search reads those bytes again instead of keeping
// a copy of them.

uint32_t rawdata_h265_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr) return VA_E_ARGUMENT;
  if (!ScanStateUsable(st)) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  if (base >= len) return VA_E_NO_BOUNDARY;
  // Start codes judged at a byte in [base, len): their 00 00 01 begins five
  // bytes before that byte.
  size_t k = base >= 5 ? base - 5 : 0;
  const bool hinted = HintUsable(&st->stOffsetHint);
  uint32_t hint_idx = 0;
  // Clamped so that the index into anOffset stays below VA_MAX_NALS.
  const uint32_t hint_count =
      st->stOffsetHint.nCount < VA_MAX_NALS ? st->stOffsetHint.nCount : VA_MAX_NALS;
  for (;;) {
    if (hinted) {
      // Jump to the next hinted start code; its 00 00 01 may follow a zero.
      size_t found = len;
      // hint_idx only moves forward, so offsets are expected in ascending order. Entries that
      // don't point at a start code, or lie before k, are passed over.
      while (hint_idx < hint_count) {
        size_t h = st->stOffsetHint.anOffset[hint_idx++];
        unsigned l = vt::StartCodeLengthAt(p, len, h);
        // A four-byte start code is moved on by one, so that k always stands on 00 00 01 and the
        // fixed offsets k + 3 and k + 5 hold for both lengths.
        size_t at = l == 4 ? h + 1 : h;
        if (l != 0 && at >= k) {
          found = at;
          break;
        }
      }
      k = found;
    } else {
      k = vt::FindStartCode3(p, len, k);
    }
    if (k >= len || k + 5 >= len) break;  // judged in a later call
    const uint32_t type = (p[k + 3] >> 1) & 0x3F;
    bool boundary = false;
    // Units that may precede the slices of a picture. Suffix SEI (40) and filler data (38) are
    // absent because they belong to the picture before them.
    if ((type >= 32 && type <= 37) || type == 39 || (type >= 41 && type <= 44) ||
        (type >= 48 && type <= 55)) {
      // Before any picture has been seen, these units are the lead-in of the current frame and
      // don't end it.
      boundary = st->bSliceSeen != 0;
    } else if (IsVcl(type) && (p[k + 5] & 0x80)) {
      // The first picture start is the frame's own; the second one is the boundary. The flag lives
      // in st, so the two may arrive in different calls.
      if (st->bSliceSeen) boundary = true;
      else st->bSliceSeen = 1;
    }
    if (boundary) {
      st->bSliceSeen = 0;
      // A zero before 00 00 01 goes to the new frame as part of its start code. The result is
      // relative to base and can be negative: base 100 with the code at 95 and a zero at 94 gives
      // -6.
      const size_t at = (k > 0 && p[k - 1] == 0) ? k - 1 : k;
      *out = int64_t(at) - int64_t(base);
      return VA_OK;
    }
    k += 3;
  }
  return VA_E_NO_BOUNDARY;
}

// Records the units between nUnitStart and nBoundary in fr and updates ci from their parameter
// sets. The first base-layer slice closes the frame; without one the units are kept and bComplete
// isn't set. Lengths are added to fr->nLength, so a new frame needs a cleared record.
uint32_t rawdata_h265_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  const uint8_t* p = st->pData;
  const size_t start = st->nUnitStart;
  const size_t end = st->nBoundary;
  size_t pos = 0;
  unsigned sc = 0;
  if (!NextStartCode(p, end, start, &pos, &sc)) return VA_E_UNSUPPORTED;
  fr->pData = p;
  fr->nLength += static_cast<uint32_t>(pos - start);  // bytes before the first start code
  ParamSetLength params;
  for (;;) {
    const size_t hdr = pos + sc;
    size_t next;
    unsigned next_sc = 0;
    if (!NextStartCode(p, end, hdr, &next, &next_sc)) next = end;
    const NalHeader h = HeaderAt(p, next, hdr);
    const size_t body = hdr + 2 < next ? hdr + 2 : next;
    if (IsVcl(h.type) && h.layer == 0) {
      bool other_layer = false;
      const uint16_t ft = SliceFrameType(p + body, next - body, h, &other_layer);
      // The slice that closes the frame must be the first of its picture; a later segment has no
      // type and is refused.
      if (ft == 0) return VA_E_UNSUPPORTED;
      ci->nFrameType = ft;
      if (ft == VA_FRAME_I) ci->nParamSetLen = params.total();
      // Everything from the first slice to the boundary becomes one entry. In a range ending at
      // 1000 with slices at 100 and 600, a single unit of 900 bytes is recorded.
      if (!AppendFrameUnit(fr, h.type, end - pos)) return VA_E_START_CODE;
      fr->nLength += static_cast<uint32_t>(end - pos);
      st->bComplete = 1;
      st->nUnitStart = static_cast<uint32_t>(end);
      return VA_OK;
    }
    if (h.type == kVps) {
      if (next - hdr >= 3) ci->nVpsId = static_cast<uint16_t>(p[hdr + 2] >> 4);
      params.Begin();
    } else if (h.type == kSps) {
      H265Sps sps;
      // Unlike in the full analysis, an SPS or PPS that fails to parse isn't an error here: the
      // unit is still recorded, and the stored size or tile flag stays as it was.
      if (ParseH265Sps(p + body, next - body, false, ci, &sps)) StoreCodedSize(sps, ci);
    } else if (h.type == kPps) {
      uint32_t id;
      bool tiles = false;
      if (ParsePps(p + body, next - body, ci, &id, &tiles)) ci->bTiles = tiles ? 1 : 0;
    }
    params.Add(next - pos, h.type == kPps);
    if (!AppendFrameUnit(fr, h.type, next - pos)) return VA_E_START_CODE;
    fr->nLength += static_cast<uint32_t>(next - pos);
    if (next >= end) break;
    pos = next;
    sc = next_sc;
  }
  // No picture in the range (the last data of a stream): the units are kept.
  st->nUnitStart = static_cast<uint32_t>(end);
  return VA_OK;
}
