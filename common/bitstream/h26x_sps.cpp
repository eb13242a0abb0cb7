/*
 * Walks the bit syntax of H.264 and H.265 sequence parameter sets and keeps a few of the values.
 * Fields vary in length, so even unwanted ones are read in stream order, or what follows them
 * would be misread. Both readers clear their output first and test the reader's error state at set
 * points rather than after each read. In H.264 the part before the VUI must be complete, while the
 * VUI is optional and marks what could be read with present flags.
 */
#include "bitstream/h26x_sps.h"

namespace vt {
namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool HasChromaInfo(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void SkipScalingList(BitReader& r, unsigned size) {
  int64_t last = 8, next = 8;
  for (unsigned j = 0; j < size && !r.error(); ++j) {
    if (next != 0) {
      int64_t delta = r.se();
      // Wraps the sum into 0 to 255. C++ remainders can be negative, hence the added 256: last 8
      // and delta -10 give -2, then 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
    else break;  // the rest of the list repeats the last value
  }
}

void SkipHrdParameters(BitReader& r) {
  const uint32_t cpb_cnt = r.ue() + 1;
  if (cpb_cnt > 32) {
    r.skip(r.bits_left() + 1);  // not a valid set: ends the read
    return;
  }
  r.bits(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && !r.error(); ++i) {
    r.ue();   // bit_rate_value_minus1
    r.ue();   // cpb_size_value_minus1
    r.bit();  // cbr_flag
  }
  r.bits(20);  // four delay and offset lengths of five bits
}

}  // namespace

VuiColour ReadVuiHead(BitReader& r) {
  VuiColour c;
  if (r.flag()) {                      // aspect_ratio_info_present_flag
    // The value 255 means that the ratio follows as two 16-bit numbers instead of being a table
    // index.
    if (r.bits(8) == 255) r.bits(32);  // sar_width, sar_height
  }
  if (r.flag()) r.bit();  // overscan_info_present_flag, overscan_appropriate_flag
  if (r.flag()) {         // video_signal_type_present_flag
    r.bits(3);            // video_format
    const uint32_t full_range = r.bit();
    if (r.flag()) {  // colour_description_present_flag
      const uint32_t prim = r.bits(8), trc = r.bits(8), mat = r.bits(8);
      // The values are stored together after the check, so a set cut off here leaves no half-read
      // description.
      if (!r.error()) {
        c.present = 1;
        c.full_range = full_range;
        c.primaries = prim;
        c.transfer = trc;
        c.matrix = mat;
      }
    }
  }
  if (r.flag()) {  // chroma_loc_info_present_flag
    r.ue();
    r.ue();
  }
  return c;
}

bool ReadH264Sps(const uint8_t* p, size_t n, H264SpsSyntax* s) {
  *s = H264SpsSyntax{};
  BitReader r(p, n, true);
  s->profile_idc = r.bits(8);
  s->constraint_flags = r.bits(8);
  s->level_idc = r.bits(8);
  r.ue();  // seq_parameter_set_id
  uint32_t chroma = 1;
  if (HasChromaInfo(s->profile_idc)) {
    chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) r.bit();  // separate_colour_plane_flag
    r.ue();                    // bit_depth_luma_minus8
    r.ue();                    // bit_depth_chroma_minus8
    r.bit();                   // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {             // seq_scaling_matrix_present_flag
      // In 4:4:4 the Cb and Cr planes have 8x8 lists of their own, which makes twelve. The first
      // six lists are 4x4, the rest 8x8.
      unsigned lists = chroma == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists && !r.error(); ++i) {
        if (r.bit()) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  s->chroma_format_idc = chroma;
  uint32_t l2fn = r.ue();
  if (l2fn > 12) return false;
  s->log2_max_frame_num = l2fn + 4;
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    uint32_t cycle = r.ue();
    if (cycle > 16) return false;
    for (uint32_t i = 0; i < cycle; ++i) r.se();
  } else if (poc_type != 2) {
    return false;
  }
  s->max_num_ref_frames = r.ue();
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  // Widened to 64 bits before the 1 is added, so the largest code cannot wrap to 0. A coded 119
  // means 120 macroblocks, 1920 pixels.
  s->width = (uint64_t(r.ue()) + 1) * 16;
  s->height = (uint64_t(r.ue()) + 1) * 16;
  s->frame_mbs_only = r.flag() ? 1 : 0;
  if (!s->frame_mbs_only) {
    // When fields are allowed, the coded height counts macroblock rows of one field: a coded 33
    // gives 544, doubled to 1088.
    s->height *= 2;
    r.bit();  // mb_adaptive_frame_field_flag
  }
  r.bit();  // direct_8x8_inference_flag
  s->cropping = r.flag() ? 1 : 0;
  if (s->cropping) {
    for (auto& c : s->crop) c = r.ue();
  }
  s->crop_unit_x = (chroma == 1 || chroma == 2) ? 2 : 1;
  // Width and height stay uncropped; these units only scale the crop values. In frame-only 4:2:0 a
  // bottom crop of 4 means 8 rows, which would take 1088 to 1080.
  s->crop_unit_y = (chroma == 1 ? 2 : 1) * (s->frame_mbs_only ? 1 : 2);
  // Everything up to here is needed; an SPS cut short is not an SPS.
  if (r.error()) return false;

  if (!r.flag()) return true;  // vui_parameters_present_flag
  s->colour = ReadVuiHead(r);
  if (r.flag()) {  // timing_info_present_flag
    s->num_units_in_tick = r.bits(32);
    s->time_scale = r.bits(32);
    // The set is still valid here, but timing_present stays 0, so the two values just read must
    // not be used.
    if (r.error()) return true;
    s->timing_present = 1;
    r.bit();  // fixed_frame_rate_flag
  }
  const bool nal_hrd = r.flag();
  if (nal_hrd) SkipHrdParameters(r);
  const bool vcl_hrd = r.flag();
  if (vcl_hrd) SkipHrdParameters(r);
  // This flag is coded once, and only if at least one of the two HRD blocks was there.
  if (nal_hrd || vcl_hrd) r.bit();  // low_delay_hrd_flag
  r.bit();                          // pic_struct_present_flag
  if (r.flag()) {                   // bitstream_restriction_flag
    r.bit();  // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i) r.ue();  // byte and bit limits, motion vector lengths
    const uint32_t reorder = r.ue();
    r.ue();  // max_dec_frame_buffering
    if (!r.error()) {
      s->reorder_present = 1;
      s->max_num_reorder_frames = reorder;
    }
  }
  return true;
}

bool ReadHevcSpsHeader(const uint8_t* sps, size_t len, HevcSpsHeader* h) {
  *h = HevcSpsHeader{};
  // Leaves at least one byte after the NAL header and keeps len - 2 from wrapping.
  if (len < 3) return false;
  BitReader r(sps + 2, len - 2, true);
  r.bits(4);
  const uint32_t max_sub = r.bits(3);
  h->nested = r.bits(1);
  for (int i = 0; i < 12; ++i) h->ptl[i] = uint8_t(r.bits(8));
  bool prof[8] = {}, lev[8] = {};
  for (uint32_t i = 0; i < max_sub; ++i) {
    prof[i] = r.flag();
    lev[i] = r.flag();
  }
  // With sub-layers the flag pairs are padded to eight: max_sub 2 has six unused pairs after its
  // own. Without sub-layers no pairs are coded at all.
  if (max_sub > 0)
    for (uint32_t i = max_sub; i < 8; ++i) r.bits(2);
  for (uint32_t i = 0; i < max_sub; ++i) {
    // Sub-layer profile and level data are stepped over, since ptl keeps the general ones. Their
    // size depends on the flags read above.
    if (prof[i]) r.skip(88);
    if (lev[i]) r.skip(8);
  }
  r.ue();  // sps id
  h->chroma_format = r.ue();
  if (h->chroma_format == 3) r.bits(1);
  r.ue(), r.ue();  // picture size
  if (r.flag()) r.ue(), r.ue(), r.ue(), r.ue();
  h->luma_minus8 = r.ue();
  h->chroma_minus8 = r.ue();
  h->temporal_layers = max_sub + 1;
  // The chroma limit also makes the value fit the two bits that WriteHevcConfig has for it.
  return !r.error() && h->chroma_format <= 3 && h->luma_minus8 <= 8 && h->chroma_minus8 <= 8;
}

}  // namespace vt
