// Frame parameters of the MP4 targets in the IMux tests: 320x240 at 25 fps,
// mono audio.
#pragma once
#include <cstring>

#include "imux.h"

namespace vt::test {

inline MuxFramePara Mp4Para(uint32_t target, uint32_t video, uint32_t audio, uint32_t rate = 48000) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof p);
  p.dwTargetFormat = target;
  p.dwVideoCodec = video;
  p.dwAudioCodec = audio;
  p.fFrameInterval = 40.0f;
  p.fFrameRate = 25.0f;
  p.wPicWidth = 320;
  p.wPicHeight = 240;
  p.dwSampleRate = rate;
  p.byChannels = 1;
  p.byBitsPerSample = 16;
  return p;
}

}  // namespace vt::test
