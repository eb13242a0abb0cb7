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

inline GlobalTime CalendarTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                               uint32_t second, uint32_t ms, uint32_t local_clock = 0) {
  GlobalTime t;
  std::memset(&t, 0, sizeof(t));
  t.dwYear = year;
  t.dwMonth = month;
  t.dwDay = day;
  t.dwHour = hour;
  t.dwMinute = minute;
  t.dwSecond = second;
  t.dwMs = ms;
  t.dwLocalClock = local_clock;
  return t;
}

// Seconds of video at 25 frames a second: the packets ffprobe counts.
inline double VideoSecondsAt25(const std::string& file) {
  KeyValues kv;
  Ffprobe({"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets"}, file, &kv);
  const std::vector<std::string> n = ValuesOf(kv, "nb_read_packets");
  return n.empty() ? 0.0 : std::stod(n[0]) / 25.0;
}

}  // namespace vt::test
