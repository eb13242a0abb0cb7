// Records an application fills to describe a source to the public interface,
// and the picture check of converted files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer.h"
#include "veltrane.h"

namespace vt::test {

inline MediaInfoHeader SourceHeader(uint16_t system, uint16_t video, uint16_t audio) {
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = system;
  h.wVideoCodec = video;
  h.wAudioCodec = audio;
  return h;
}

// header NULL: a handle without a usable header, which waits for inspection.
inline TransInfo TransInfoFor(MediaInfoHeader* header, uint32_t target) {
  TransInfo t;
  std::memset(&t, 0, sizeof(t));
  if (header != nullptr) {
    t.pMediaHeader = reinterpret_cast<uint8_t*>(header);
    t.dwHeaderLen = sizeof(*header);
  }
  t.enTgtType = target;
  return t;
}

// The MD5 of every decoded picture of the first video stream, in order.
inline std::vector<std::string> VideoFrameMd5(const std::string& file) { return FrameMd5(file, "v:0"); }

}  // namespace vt::test
