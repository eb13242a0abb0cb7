// Builders of synthetic H.264 units for the tests.
#pragma once
#include "va_test_util.h"

namespace vt::test {

// Writes synthetic H.264 units bit by bit, so that a test can choose header values and know what
// must be read back. A parameter struct holds the choices; its builder pushes them through an Rbsp
// in syntax order, and Nal adds the start code and unit header. A field added, dropped or resized
// shifts the bits after it. SPS, PPS and slice are built apart, so the caller must keep the values
// they share in step.
struct H264SpsParams {
  uint32_t profile = 66;
  uint32_t chroma = 1;
  bool scaling = false;
  // The SPS announces l2fn_minus4 + 4 bits for frame_num, so 0 matches the default 4 of
  // frame_num_bits in H264SliceParams; change both together.
  uint32_t l2fn_minus4 = 0;
  uint32_t poc_type = 2;
  uint32_t poc_cycle = 0;
  uint32_t width_mbs = 20;     // pic_width_in_mbs_minus1 + 1
  // A map unit is one macroblock row when frame_mbs_only is true, here 15 * 16 = 240 lines, and
  // two rows otherwise, which makes 480.
  uint32_t height_units = 15;  // pic_height_in_map_units_minus1 + 1
  bool frame_mbs_only = true;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom offsets
  bool vui = false;
  bool colour = false;
  uint32_t full_range = 0, primaries = 1, transfer = 1, matrix = 1;
  bool timing = false;
  // H.264 ticks count fields, so the rate is scale / (2 * tick): 50 / 2 = 25 frames per second.
  uint32_t tick = 1, scale = 50;
};

inline Bytes H264Sps(const H264SpsParams& s, unsigned start_code = 4) {
  Rbsp r;
  r.u(8, s.profile).u(8, 0).u(8, 30).ue(0);
  // Only these profiles carry chroma and scaling fields; with another, such as the default 66,
  // both parameters are ignored.
  switch (s.profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      r.ue(s.chroma);
      if (s.chroma == 3) r.u(1, 0);
      r.ue(0).ue(0).u(1, 0);
      r.u(1, s.scaling ? 1 : 0);
      if (s.scaling) {
        unsigned lists = s.chroma == 3 ? 12 : 8;
        for (unsigned i = 0; i < lists; ++i) {
          if (i == 0) {
            r.u(1, 1).se(-8);  // nextScale 0 at once: the default list
          } else if (i == 6) {
            r.u(1, 1);
            // The scale runs 8, 6, 9, 7, 10 and so on; it never reaches 0, which would end the
            // list before its 64 deltas.
            for (int j = 0; j < 64; ++j) r.se(j % 2 ? 3 : -2);
          } else {
            r.u(1, 0);
          }
        }
      }
      break;
    default:
      break;
  }
  r.ue(s.l2fn_minus4).ue(s.poc_type);
  if (s.poc_type == 0) r.ue(2);
  if (s.poc_type == 1) {
    r.u(1, 0).se(-1).se(2).ue(s.poc_cycle);
    for (uint32_t i = 0; i < s.poc_cycle; ++i) r.se(static_cast<int32_t>(i) - 1);
  }
  r.ue(2).u(1, 0).ue(s.width_mbs - 1).ue(s.height_units - 1);
  r.u(1, s.frame_mbs_only ? 1 : 0);
  if (!s.frame_mbs_only) r.u(1, 1);
  r.u(1, 1);
  bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
  r.u(1, crop ? 1 : 0);
  if (crop) for (uint32_t c : s.crop) r.ue(c);
  r.u(1, s.vui ? 1 : 0);
  if (s.vui) {
    r.u(1, 1).u(8, 255).u(16, 4).u(16, 3);  // sample aspect ratio
    r.u(1, 0);
    r.u(1, s.colour ? 1 : 0);
    if (s.colour) r.u(3, 5).u(1, s.full_range).u(1, 1).u(8, s.primaries).u(8, s.transfer).u(8, s.matrix);
    r.u(1, 1).ue(0).ue(0);  // chroma location
    r.u(1, s.timing ? 1 : 0);
    if (s.timing) r.u(32, s.tick).u(32, s.scale).u(1, 1);
    r.u(1, 0).u(1, 0).u(1, 0).u(1, 0);
  }
  return Nal({0x67}, r.done(), start_code);
}

inline Bytes H264Pps(unsigned start_code = 4) {
  Rbsp r;
  r.ue(0).ue(0).u(1, 1).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
  return Nal({0x68}, r.done(), start_code);
}

struct H264SliceParams {
  uint32_t nal_type = 1;
  uint32_t ref_idc = 2;
  uint32_t first_mb = 0;
  uint32_t slice_type = 5;
  uint32_t pps_id = 0;
  // For an SPS with frame_mbs_only_flag 0:
  bool field_coding = false;
  uint32_t frame_num_bits = 4;
  uint32_t frame_num = 0;
  bool field_pic = false;
  bool bottom = false;
  unsigned start_code = 4;
  unsigned payload = 40;  // bytes of slice data after the header fields
};

inline Bytes H264Slice(const H264SliceParams& s) {
  Rbsp r;
  r.ue(s.first_mb).ue(s.slice_type).ue(s.pps_id);
  // Without field_coding the filler follows pps_id directly, and frame_num, field_pic and bottom
  // have no effect.
  if (s.field_coding) {
    r.u(s.frame_num_bits, s.frame_num).u(1, s.field_pic ? 1 : 0);
    if (s.field_pic) r.u(1, s.bottom ? 1 : 0);
  }
  for (unsigned i = 0; i < s.payload; ++i) r.u(8, 0x5A + i);
  return Nal({static_cast<uint8_t>((s.ref_idc << 5) | s.nal_type)}, r.done(), s.start_code);
}

inline Bytes H264Sei(std::initializer_list<std::pair<uint32_t, Bytes>> messages) {
  Bytes rbsp;
  for (auto& [type, payload] : messages) {
    uint32_t t = type, n = static_cast<uint32_t>(payload.size());
    // A byte below 255 ends the number, so 300 becomes 0xFF 0x2D and 255 becomes 0xFF 0x00.
    while (t >= 255) { rbsp.push_back(0xFF); t -= 255; }
    rbsp.push_back(static_cast<uint8_t>(t));
    while (n >= 255) { rbsp.push_back(0xFF); n -= 255; }
    rbsp.push_back(static_cast<uint8_t>(n));
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
  }
  rbsp.push_back(0x80);
  return Nal({0x06}, rbsp);
}

// recovery_point payload: recovery_frame_cnt, exact_match, broken_link, changing_slice_group_idc.
inline Bytes RecoveryPoint(uint32_t count) {
  Rbsp r;
  r.ue(count).u(1, 1).u(1, 0).u(2, 0);
  return r.done();
}

}  // namespace vt::test
