// MPEG-4 Part 2 visual analysis: the video object layer header (size, frame
// rate) and the VOP coding type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video_analysis.h"

namespace vt::va {

struct Mpeg4Vol {
  uint32_t width = 0, height = 0;
  uint32_t low_delay = 0;
  float frame_rate = 0;  // 0 without a fixed VOP rate
};
// Reads video_object_layer from the bytes after its value byte 0x20. False
// when the header is cut short, is not rectangular, or gives a picture
// smaller than 32 x 32.
bool ParseMpeg4Vol(const uint8_t* p, size_t n, Mpeg4Vol* vol);

uint32_t Mpeg4QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
// The walk of GetVideoCodecInfoEx: a VOL gives size and rate, not the type.
uint32_t Mpeg4FullAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t Mpeg4Probe(const uint8_t* p, size_t len, CodecInfoFast* info);

}  // namespace vt::va
