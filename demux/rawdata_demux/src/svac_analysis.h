// SVAC analysis: sequence headers in the basic and the extended syntax, the
// PPS flag, the type-9 parameter block and the slice type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video_analysis.h"

namespace vt::va {

// NAL header byte: type in bits 5-2, the top bit selects the extended syntax.
inline uint32_t SvacNalType(uint8_t h) { return (h >> 2) & 15; }
inline bool SvacExtended(uint8_t h) { return (h >> 7) != 0; }

struct SvacSequence {
  uint32_t width = 0, height = 0;
  uint32_t interlace = 0;
  float frame_rate = 0;    // 0 when the header gives none
  uint16_t ext[4] = {};    // E1 to E4 of the extended syntax
};
// Reads a sequence header from the bytes after its NAL header; false when it
// is invalid or cut short.
bool ParseSvacSequence(const uint8_t* p, size_t n, bool extended, SvacSequence* seq);

uint32_t SvacQuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t SvacFullAnalysis(const uint8_t* p, size_t len, CodecInfo* info);
uint32_t SvacProbe(const uint8_t* p, size_t len, CodecInfoFast* info);

}  // namespace vt::va
