// A scripted stand-in for the IDMX_ functions: every call is kept with
// copies of what it was given; results, consumption and frames are scripted
// step by step.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "IDMXDefine.h"

namespace fake_idmx {

// What one IDMX_InputData call does.
struct Step {
  uint32_t in_code = IDMX_E_NEED_MORE;
  int64_t consume = -1;          // bytes taken; -1 all of them
  bool frame = false;            // a frame is ready for IDMX_OutputData
  uint32_t out_code = 0;
  DemuxFrameInfo info{};         // handed out with data pointing at bytes
  DemuxFrameExtra extra{};
  std::vector<uint8_t> bytes;
};

struct Call {
  std::string fn;
  const uint8_t* ptr = nullptr;
  uint32_t size = 0;
  std::vector<uint8_t> data;
  uint32_t value = 0;  // option code, reset mode, key bits
  uint32_t value2 = 0; // key mode
};

struct State {
  std::vector<Call> calls;
  uint32_t create_code = 0;
  IdmxCreatePara para{};
  std::deque<Step> script;
  Step pending;                 // the frame the last input made ready
  bool has_pending = false;
  uint32_t option_code = 0;
  uint32_t reset_code = 0;
  uint32_t stream_info_code = IDMX_E_SUPPORT;
  StreamInfoTable stream_info{};
  IdmxMessageCallback cb = nullptr;
  void* cb_user = nullptr;
  uint8_t cb_level = 0;
  GlobalTime16 start_time{};
  bool start_time_set = false;
  std::vector<uint8_t> key;
  int live = 0;                 // handles created and not destroyed
};

State& S();
void Reset();
std::vector<const Call*> CallsOf(const std::string& fn);
// Sends a message through the registered callback, as a demuxer would.
void Message(uint32_t code, uint8_t level);

// A step that hands out one frame built from the bytes.
Step FrameStep(uint32_t codec, std::vector<uint8_t> bytes, uint32_t in_code = 0, int64_t consume = -1);

}  // namespace fake_idmx
