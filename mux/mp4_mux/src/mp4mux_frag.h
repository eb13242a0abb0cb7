// Fragmented modes of the MP4 writer (mp4mux_frag.cpp).
#pragma once
#include "mp4mux_internal.h"

namespace vt::mp4 {

// Closes the open fragment: its piece goes to the record's buffer and
// callback. On failure nothing changes; when the buffer is too small its
// used field tells the size needed (0x80000003).
uint32_t CloseFragment(Context* c, Mp4MuxSegIndexPara* seg);
// Before a video frame's sample enters: begins or cuts a fragment by the cut rule.
uint32_t FragCutCheck(Context* c, const Mp4MuxFramePara* f);
// A video or audio sample whose bytes have been written (room reserved).
void FragEnterSample(Context* c, Track* t, const Mp4MuxFramePara* f, uint32_t size, uint32_t g711_samples);
uint32_t FragBuildSegmentIndex(Context* c, Mp4MuxSegIndexPara* seg);

}  // namespace vt::mp4
