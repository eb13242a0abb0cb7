// H.265 readers and analysers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nal_walk.h"
#include "video_analysis.h"

namespace vt::va {

struct H265Sps : CodedSize {
  uint32_t vps_id;
  uint32_t sps_id;
  uint32_t chroma_format_idc;
};

// Reads an SPS from the bytes after the two-byte NAL header. head_only stops
// after the conformance window. With `info`, the full parse checks the VPS id
// against info->nVpsId, records the SPS id and stores colour and frame rate.
bool ParseH265Sps(const uint8_t* p, size_t n, bool head_only, CodecInfo* info, H265Sps* sps);

uint32_t H265QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H265Probe(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H265FullAnalysis(const uint8_t* p, size_t len, CodecInfo* info, NalContext* ctx);
uint32_t H265PpsId(const uint8_t* p, size_t len, uint32_t* has_pps, uint32_t* pps_id);

}  // namespace vt::va
