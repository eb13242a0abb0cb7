// Sequence parameter sets of H.264 and H.265 as the analysis and the writers
// of decoder configuration records need them: the syntax values up to the
// VUI, the colour description, timing, and the number of frames the stream
// declares it reorders.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/bit_io.h"

namespace vt {

// Colour description of a VUI; present only when all its bytes were there.
struct VuiColour {
  uint32_t present = 0;
  uint32_t full_range = 0, primaries = 0, transfer = 0, matrix = 0;
};

// The head that the H.264 and H.265 VUI share: aspect ratio, overscan, video
// signal type with its colour description, chroma sample location.
VuiColour ReadVuiHead(BitReader& r);

struct H264SpsSyntax {
  uint32_t profile_idc;
  uint32_t constraint_flags;  // the byte after profile_idc
  uint32_t level_idc;
  uint32_t chroma_format_idc;  // 1 when the profile does not code it
  uint32_t log2_max_frame_num;  // log2_max_frame_num_minus4 + 4
  uint32_t max_num_ref_frames;
  uint64_t width, height;  // coded frame size in pixels
  uint32_t frame_mbs_only;
  uint32_t cropping;
  uint64_t crop[4];  // left, right, top, bottom in crop units
  uint64_t crop_unit_x, crop_unit_y;
  VuiColour colour;
  uint32_t timing_present;  // num_units_in_tick and time_scale were read
  uint32_t num_units_in_tick, time_scale;
  uint32_t reorder_present;  // bitstream_restriction was read
  uint32_t max_num_reorder_frames;
};

// Reads seq_parameter_set_data from the bytes after the NAL header,
// dropping emulation-prevention bytes. False when the set is invalid or cut
// short before its VUI; the VUI fields are taken as far as they are there.
bool ReadH264Sps(const uint8_t* p, size_t n, H264SpsSyntax* s);

// The general fields of an H.265 SPS that its decoder configuration record
// repeats.
struct HevcSpsHeader {
  uint8_t ptl[12];  // profile space/tier/idc, 4 compatibility bytes, 6 constraint bytes, level
  uint32_t chroma_format;
  uint32_t luma_minus8, chroma_minus8;
  uint32_t temporal_layers;
  uint32_t nested;
};

// Reads the header fields of an H.265 SPS unit (its two NAL header bytes
// included). False when the fields up to the bit depths cannot be read.
bool ReadHevcSpsHeader(const uint8_t* nal, size_t len, HevcSpsHeader* h);

}  // namespace vt
