// MJPEG analysis: the JPEG header walk (picture size) with the search for
// the colour record of an APP9 segment.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video_analysis.h"

namespace vt::va {

struct JpegSize {
  uint32_t width = 0, height = 0;
};
// Walks the markers up to the first frame header (SOF0, 1, 2, 9 or 10) and
// reads its size; with `colour`, also the colour record. False when no such
// frame header is reached (a lossless SOF3 among them).
bool JpegHeaderWalk(const uint8_t* p, size_t len, JpegSize* size, CodecInfo* colour);

uint32_t MjpegQuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info);
uint32_t MjpegFullAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info, CodecInfo* colour);
uint32_t MjpegProbe(const uint8_t* p, size_t len, CodecInfoFast* info);

}  // namespace vt::va
