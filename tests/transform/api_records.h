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

// A handle without a header that recognises its source in inspection mode
// `mode`, with a collection buffer of `buffer` bytes (0: the default) and
// configuration flags `flags`.
inline void* OpenHeaderless(uint32_t target, uint32_t mode, uint32_t buffer = 0, uint32_t flags = 0) {
  TransInfo info = TransInfoFor(nullptr, target);
  void* h = nullptr;
  EXPECT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  InspectConfig ic;
  std::memset(&ic, 0, sizeof(ic));
  ic.enInspectMode = mode;
  ic.dwBufferSize = buffer;
  ConfigInfo cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.dwFlags = flags;
  cfg.stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, &ic};
  EXPECT_EQ(VELTRA_Config(h, &cfg), VELTRA_OK);
  return h;
}

// The MD5 of every decoded picture of the first video stream, in order.
inline std::vector<std::string> VideoFrameMd5(const std::string& file) { return FrameMd5(file, "v:0"); }

}  // namespace vt::test
