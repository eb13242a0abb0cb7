// H.264 readers shared by the quick, probe, full and frame-record paths.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nal_walk.h"
#include "video_analysis.h"

namespace vt::va {

// What the analysis takes from a sequence parameter set.
struct H264Sps : CodedSize {
  uint32_t profile_idc;
  uint32_t chroma_format_idc;
  uint32_t interlace;         // frame_mbs_only_flag == 0
  uint32_t ref_frames;        // max_num_ref_frames
  uint32_t log2_max_frame_num;
  float frame_rate;           // 0 without timing information
  uint32_t colour_present;
  uint32_t full_range, colour_primaries, transfer, matrix;
};

// Parses seq_parameter_set_data from the bytes after the NAL header up to the
// end of the unit, dropping emulation-prevention bytes as it reads.
bool ParseH264Sps(const uint8_t* p, size_t n, H264Sps* sps);

struct H264SliceHead {
  uint32_t first_mb;
  uint32_t slice_type;
  uint32_t pps_id;
  uint32_t frame_num;
  bool field_pic;
  bool bottom_field;
};

// Reads the head of a slice header from the bytes after the NAL header.
// field_coding: the SPS has frame_mbs_only_flag 0, so frame_num and
// field_pic_flag (and bottom_field_flag) follow.
bool ReadH264SliceHead(const uint8_t* p, size_t n, bool field_coding, uint32_t frame_num_bits,
                       H264SliceHead* head);

// Searches an SEI unit (bytes after the NAL header) for a recovery point.
bool FindH264RecoveryPoint(const uint8_t* p, size_t n, uint32_t* recovery_frame_cnt);

// Frame type code of a slice_type, 0 for SP, SI and invalid values.
uint16_t H264FrameType(uint32_t slice_type);

uint32_t H264QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H264Probe(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H264FullAnalysis(const uint8_t* p, size_t len, CodecInfo* info, NalContext* ctx);

}  // namespace vt::va
