// Makes own-format streams from elementary sources the way a recorder would:
// H.264 cut at its delimiters, audio cut into frames, stamped, interleaved by
// time with the I-frame first, and fed to IMux target 1.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/frame_records.h"
#include "zav_builder.h"

namespace zavtest {

enum class AudioKind { kNone, kAlaw, kAac };

struct Source {
  std::string video;  // Annex-B H.264 with access unit delimiters
  std::string pts;    // "<ms> <K|->" per frame in decode order; empty: 40 ms apart
  std::string audio;
  AudioKind audio_kind = AudioKind::kNone;
  uint16_t width = 320, height = 240;
};

// One frame as fed: FRAME_TYPE_* code, time stamp, frame number and the
// absolute time written with it.
struct Fed {
  Bytes data;
  uint32_t frame_type = 0;
  uint32_t ms = 0;
  uint32_t frame_num = 0;
  GlobalTime16 abs = {};
  bool video() const { return frame_type != 0x1006; }
};

struct Made {
  bool ok = false;
  std::string error;
  std::vector<Fed> frames;  // in the order fed
  Bytes stream;             // the media header, then the groups
  uint32_t audio_codec = 0, sample_rate = 0;
};

// The absolute time of a frame stamped `ms`: 2024-03-15 10:20:30 plus ms.
GlobalTime16 AbsoluteTime(uint32_t ms);

Made MakeZav(const Source& s);

}  // namespace zavtest
