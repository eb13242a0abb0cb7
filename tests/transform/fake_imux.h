// A recording stand-in for the IMUX_ functions: every call is kept with
// copies of its records and data; results and output pieces are scripted.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "imux.h"

namespace fake_imux {

struct Call {
  std::string fn;
  MuxFramePara para{};
  MuxFrameExtra extra{};
  bool has_extra = false;
  const uint8_t* ptr = nullptr;
  uint32_t len = 0;
  std::vector<uint8_t> data;
  uint32_t value = 0;  // option code, key length
};

struct Piece {
  uint32_t type = MUX_OUTPUT_VIDEO;
  std::vector<uint8_t> bytes;
  uint32_t ts = 0;
  uint32_t last = 1;
};

struct State {
  std::vector<Call> calls;
  bool record_data = true;          // keep copies of the frames
  uint32_t create_fails = 0;        // IMUX_Create answers NULL
  uint32_t input_code = 0;          // result of every input
  std::vector<Piece> per_input;     // queued for output after each input
  std::deque<Piece> queue;          // handed out by IMUX_OutputData
  uint32_t index_code = 0;
  std::vector<uint8_t> index;       // IMUX_GetIndex
  uint32_t header_code = 0;
  std::vector<uint8_t> header;      // IMUX_GetFileHeader
  uint32_t option_code = 0;
  uint32_t key_code = 0;
  uint32_t writes_into_frame = 0;   // IMUX_WritesIntoFrame answer
  bool scribble = false;            // write into the frame as far as allowed
  std::vector<uint8_t> out_buf;     // storage of the handed-out piece
};

State& S();
void Reset();
// Calls of one function, in order.
std::vector<const Call*> CallsOf(const std::string& fn);

}  // namespace fake_imux
