// H.265 readers and analysers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video_analysis.h"

namespace vt::va {

uint32_t H265QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H265Probe(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t H265FullAnalysis(const uint8_t* p, size_t len, CodecInfo* info, NalContext* ctx);
uint32_t H265PpsId(const uint8_t* p, size_t len, uint32_t* has_pps, uint32_t* pps_id);

}  // namespace vt::va
