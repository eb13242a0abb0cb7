// Makes DHAV streams from elementary sources the way a camera writes them: a
// chunk per access unit (0xFD for a key frame, 0xFC for the others) and per
// A-law frame (0xF0), interleaved by time, the date-time and the millisecond
// clock advancing together; optionally a chunk of type 0xF1 and one of
// another type among them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dhav_builder.h"

namespace dhavtest {

struct Source {
  std::string video;  // Annex-B H.264 or H.265 with access unit delimiters
  bool hevc = false;
  std::string alaw;   // 8000 Hz mono A-law, in 320-byte frames; empty: none
  uint16_t width = 320, height = 240;
  bool extra_chunks = true;
};

// One media chunk as written.
struct Written {
  uint8_t type = 0;
  Bytes payload;
  uint32_t ms = 0;      // the chunk's clock
  uint32_t number = 0;  // the chunk's sequence number
  uint32_t date[6] = {};
  bool video() const { return type != 0xF0; }
};

struct Made {
  bool ok = false;
  std::string error;
  Bytes stream;
  std::vector<Written> chunks;      // the media chunks, in order
  std::vector<size_t> starts;       // offsets of every chunk, extra ones included
  std::vector<size_t> media_index;  // per chunk start: index into chunks, or SIZE_MAX
};

// The date and time at `ms` of the clock: 2024-05-06 07:08:09 plus whole seconds.
void DateAt(uint32_t ms, uint32_t out[6]);

Made MakeDhav(const Source& s);

}  // namespace dhavtest
