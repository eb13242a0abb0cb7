// A scripted stand-in for the FFMPEG_DEMX_ functions: each input or output
// call takes the next step of its script; calls are counted.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "ffmpeg_demux.h"

namespace fake_ff {

struct Step {
  uint32_t code = 0;   // the call's answer
  uint32_t take = 0;   // input: bytes FFmpeg takes of the window
  bool frame = false;  // a frame for the next output call
  FFmpegFrameInfo info{};
  bool eof = false;    // output: the end of the file is reached
};

struct State {
  uint32_t create_code = 0;
  FFmpegDemuxCreatePara para{};
  std::deque<Step> inputs;   // stream mode; none left: 0x80000002, nothing taken
  std::deque<Step> outputs;  // file mode; none left: the end of the file
  std::vector<uint32_t> windows;  // sizes of the input windows
  uint32_t creates = 0, destroys = 0, output_calls = 0;
  uint32_t progress = 0;
  uint32_t output_delay_ms = 0;  // file mode: each output call takes this long
  bool pending = false;
  FFmpegFrameInfo next{};
};

State& S();
void Reset();
// A video or audio frame record.
FFmpegFrameInfo Video(uint32_t type, uint32_t ts, float rate = 25.0f, const GlobalTime16& t = GlobalTime16{});
FFmpegFrameInfo Audio(uint32_t ts);

}  // namespace fake_ff
