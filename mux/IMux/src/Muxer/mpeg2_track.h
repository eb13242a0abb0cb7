// Picture description of a video track for the PS and TS packers, and how
// the frame's picture fields fill it.
//
// Mapping of the frame's picture fields onto the packers' picture values
// (the same words the RTP muxer writes into its own video descriptor):
//   A = picture field A (bit 0), B = picture field B (bits 1-0),
//   C = 1 when picture word 1 is non-zero (the PS form writes it inverted),
//   D = picture word 2 bit 0, E = 2, F = G = H = 0, I = picture word 3 bits 1-0,
//   scan field = picture word 4 bits 1-0, low-bit flag 1,
//   frame interval = the frame duration in 90 kHz ticks.
// Without a crop rectangle the clip values are 0, 0, output width and
// height and the clip flag is 0; with one they are its x, y, width, height
// and the flag is 1.
#pragma once
#include <cstdint>

#include "imux.h"
#include "ps_descriptors.h"

namespace vt::imux {

struct PictureFields {
  uint16_t wWidth, wHeight, wOutWidth, wOutHeight;
  float fFrameRate;
  uint16_t wFieldA, wFieldB;
  uint32_t dwWord[4];
};

PictureFields PictureOfFrame(const MuxFramePara* pstPara);
PictureFields PictureOfTrack(const MuxTrackPara* pstTrack);

// Fills a track body from picture fields and the optional crop rectangle.
void FillTrackBody(const PictureFields& stPic, const uint16_t* pCrop, PsMuxTrackPara* pstBody);

// Kind code of descriptor 0x42 from the second packer word: 1, 2 or 3,
// any other value 0.
inline uint32_t KindCodeOf(uint32_t dwPackerWord) {
  return (dwPackerWord >= 1 && dwPackerWord <= 3) ? dwPackerWord : 0;
}

// The frame's absolute time for the packers.
MuxAbsTime AbsTimeOf(const MuxFramePara* pstPara);

}  // namespace vt::imux
