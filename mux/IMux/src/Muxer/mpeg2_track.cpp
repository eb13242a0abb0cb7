/*
 * Fills the packer's view of a video track from a frame's picture fields and converts the frame's
 * time; both functions are plain copies that keep no state.
 */
#include "mpeg2_track.h"

#include "muxer_common.h"

namespace vt::imux {

void FillTrackBody(const PictureFields& pic, const uint16_t* crop, PsMuxTrackPara* b) {
  *b = PsMuxTrackPara{};
  b->dwEncVersion = kEncoderVersion;
  b->dwEncYear = kEncoderYear;
  b->dwEncMonth = kEncoderMonth;
  b->dwEncDay = kEncoderDay;
  b->dwWidth = pic.wPicWidth;
  b->dwHeight = pic.wPicHeight;
  b->dwA = pic.wPicFieldA & 1;
  b->dwB = pic.wPicFieldB & 3;
  b->dwC = pic.dwPicWord[0] != 0;
  b->dwD = pic.dwPicWord[1] & 1;
  b->dwE = 2;
  b->dwLowBit = 1;
  // A rate outside 0.0625 to 480 comes out as 3600 ticks, the same as 25 frames per second (90000
  // / 25).
  b->dwFrameInterval = FrameDuration90k(pic.fFrameRate);
  b->dwI = pic.dwPicWord[2] & 3;
  b->dwScan = pic.dwPicWord[3] & 3;
  if (crop) {
    b->dwClipFlag = 1;
    for (int i = 0; i < 4; ++i) b->dwClip[i] = crop[i];
  } else {
    b->dwClip[2] = pic.wOutWidth;
    b->dwClip[3] = pic.wOutHeight;
  }
}

MuxAbsTime AbsTimeOf(const MuxFramePara* p) {
  const GlobalTime16& g = p->stGlobalTime;
  return MuxAbsTime{g.wYear, g.wMonth, g.wDay, g.wHour, g.wMinute, g.wSecond, g.wMilliseconds};
}

}  // namespace vt::imux
