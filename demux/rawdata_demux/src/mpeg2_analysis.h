// MPEG-2 video analysis: the picture coding type of the first picture, the
// picture size of the sequence header in front of it, and the stream probe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video_analysis.h"

namespace vt::va {

// The first picture of the data and the sequence header before it.
struct Mpeg2Picture {
  size_t at = 0;              // its start code
  uint32_t coding_type = 0;   // picture_coding_type: 1 I, 2 P, 3 B
  bool sequence = false;      // a sequence header came before it
  uint16_t width = 0, height = 0;  // that header's size
};
// False when no picture header can be read before the data end.
bool FindMpeg2Picture(const uint8_t* p, size_t len, Mpeg2Picture* pic);

uint32_t Mpeg2QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t Mpeg2Probe(const uint8_t* p, size_t len, CodecInfoFast* info);

}  // namespace vt::va
