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
#include "mux_helpers.h"
#include "ps_descriptors.h"
#include "veltrane.h"

namespace vt::imux {

struct PictureFields {
  uint16_t wPicWidth, wPicHeight, wOutWidth, wOutHeight;
  float fFrameRate;
  uint16_t wPicFieldA, wPicFieldB;
  uint32_t dwPicWord[4];
};

// Copies the picture fields between records that name them alike (the
// frame's, a track entry's, PictureFields).
template <typename From, typename To>
void CopyPictureFields(const From& f, To* t) {
  t->wPicWidth = f.wPicWidth;
  t->wPicHeight = f.wPicHeight;
  t->wOutWidth = f.wOutWidth;
  t->wOutHeight = f.wOutHeight;
  t->fFrameRate = f.fFrameRate;
  t->wPicFieldA = f.wPicFieldA;
  t->wPicFieldB = f.wPicFieldB;
  for (int i = 0; i < 4; ++i) t->dwPicWord[i] = f.dwPicWord[i];
}

// Fills a track body from picture fields and the optional crop rectangle.
void FillTrackBody(const PictureFields& stPic, const uint16_t* pCrop, PsMuxTrackPara* pstBody);

// Kind code of descriptor 0x42 from the second packer word: 1, 2 or 3,
// any other value 0.
inline uint32_t KindCodeOf(uint32_t dwPackerWord) {
  return (dwPackerWord >= 1 && dwPackerWord <= 3) ? dwPackerWord : 0;
}

// Moves a unit on by the bytes a packer call consumed; true when it is used up.
inline bool ConsumeUnit(MuxUnit* pstUnit, uint32_t dwConsumed) {
  if (dwConsumed == pstUnit->dwLen) return true;
  pstUnit->pData += dwConsumed;
  pstUnit->dwLen -= dwConsumed;
  return false;
}

// Output description of one piece.
inline void SetPieceInfo(MuxOutputInfo* pstInfo, uint32_t dwType, bool bKey, uint32_t dwTimeStamp,
                         bool bFirst, bool bLast) {
  pstInfo->dwRes = 0;
  pstInfo->dwDataType = dwType;
  pstInfo->dwKeyFrame = bKey ? 1 : 0;
  pstInfo->dwTimeStamp = dwTimeStamp;
  pstInfo->dwFirstPiece = bFirst ? 1 : 0;
  pstInfo->dwLastPiece = bLast ? 1 : 0;
}

// Hands out the media header that waits at the start of the output buffer;
// false when none waits.
inline bool TakePendingHeader(bool* pbPending, uint8_t* pOutput, MuxOutputInfo* pstInfo,
                              uint8_t** ppData, uint32_t* pdwLen) {
  if (!*pbPending) return false;
  *pbPending = false;
  *ppData = pOutput;
  *pdwLen = VELTRA_MEDIA_HEADER_LEN;
  pstInfo->dwRes = 0;
  pstInfo->dwDataType = MUX_OUTPUT_HEADER;
  return true;
}

// The frame's absolute time for the packers.
MuxAbsTime AbsTimeOf(const MuxFramePara* pstPara);

}  // namespace vt::imux
