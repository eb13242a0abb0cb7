// Makes JT/T 1078 RTP packets from elementary sources the way a terminal
// sends them: every frame in bodies of at most 950 bytes, the marker on its
// last packet, the sub-package marks, one sequence count per payload type,
// the time stamp counting from 1,700,000,000,000 ms; AAC frames lose their
// ADTS header and each body goes behind a one-AU header section.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rtpjt_builder.h"

namespace jttest {

enum class AudioKind { kNone, kAlaw, kAac };

struct Source {
  std::string video;  // Annex-B H.264 or H.265 with access unit delimiters
  bool hevc = false;
  std::string audio;
  AudioKind audio_kind = AudioKind::kNone;
  bool long_sim = false;
  size_t max_body = 950;
};

// One frame as a receiver should rebuild it.
struct Frame {
  bool video = false;
  bool key = false;
  Bytes data;       // an access unit; an A-law frame; an AAC frame without its ADTS header
  uint64_t ts = 0;  // ms since 1970
};

struct Made {
  bool ok = false;
  std::string error;
  std::vector<Bytes> packets;     // each without its length prefix
  std::vector<size_t> frame_of;   // per packet: its frame
  std::vector<Frame> frames;
  uint32_t sample_rate = 0, channels = 0;  // of the audio
};

Made MakeJt(const Source& s);

}  // namespace jttest
