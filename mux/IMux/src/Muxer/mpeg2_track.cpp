#include "mpeg2_track.h"

#include "muxer_common.h"

namespace vt::imux {

PictureFields PictureOfFrame(const MuxFramePara* p) {
  PictureFields f{};
  f.wWidth = p->wPicWidth;
  f.wHeight = p->wPicHeight;
  f.wOutWidth = p->wOutWidth;
  f.wOutHeight = p->wOutHeight;
  f.fFrameRate = p->fFrameRate;
  f.wFieldA = p->wPicFieldA;
  f.wFieldB = p->wPicFieldB;
  for (int i = 0; i < 4; ++i) f.dwWord[i] = p->dwPicWord[i];
  return f;
}

PictureFields PictureOfTrack(const MuxTrackPara* t) {
  PictureFields f{};
  f.wWidth = t->wPicWidth;
  f.wHeight = t->wPicHeight;
  f.wOutWidth = t->wOutWidth;
  f.wOutHeight = t->wOutHeight;
  f.fFrameRate = t->fFrameRate;
  f.wFieldA = t->wPicFieldA;
  f.wFieldB = t->wPicFieldB;
  for (int i = 0; i < 4; ++i) f.dwWord[i] = t->dwPicWord[i];
  return f;
}

void FillTrackBody(const PictureFields& pic, const uint16_t* crop, PsMuxTrackPara* b) {
  *b = PsMuxTrackPara{};
  b->dwEncVersion = kEncoderVersion;
  b->dwEncYear = kEncoderYear;
  b->dwEncMonth = kEncoderMonth;
  b->dwEncDay = kEncoderDay;
  b->dwWidth = pic.wWidth;
  b->dwHeight = pic.wHeight;
  b->dwA = pic.wFieldA & 1;
  b->dwB = pic.wFieldB & 3;
  b->dwC = pic.dwWord[0] != 0;
  b->dwD = pic.dwWord[1] & 1;
  b->dwE = 2;
  b->dwLowBit = 1;
  b->dwFrameInterval = FrameDuration90k(pic.fFrameRate);
  b->dwI = pic.dwWord[2] & 3;
  b->dwScan = pic.dwWord[3] & 3;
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
