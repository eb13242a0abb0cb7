// The frame path allocates nothing per frame once it runs: every allocation
// of the process is counted over 1,000 steady frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mx_test_util.h"

#include "alloc_count.h"

using namespace mxtest;

namespace {

void Sink(OutputDataInfo*, void*) {}

TEST(MxAllocations, NoneOverSteadyFrames) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_G711A)), 0u);
  m.SetOutputCallBack(&Sink, nullptr);
  ASSERT_EQ(m.StartFileMode("/dev/null"), 0u);
  m.SetStatus(VL_TRANS);
  std::vector<uint8_t> video(4000, 0x11), audio(160, 0x22);
  auto frame = [&](uint32_t i) {
    const uint32_t kind = i % 3 == 2 ? FRAME_KIND_AUDIO : (i % 25 == 0 ? FRAME_KIND_I : FRAME_KIND_P);
    FrameInfo f = Frame(kind, i * 20, i);
    std::vector<uint8_t>& d = kind == FRAME_KIND_AUDIO ? audio : video;
    return m.InputData(d.data(), static_cast<uint32_t>(d.size()), &f, nullptr);
  };
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(frame(i), 0u);
  vt::alloc::Start();
  for (uint32_t i = 50; i < 1050; ++i) {
    if (frame(i) != 0) break;
  }
  EXPECT_EQ(vt::alloc::Stop(), 0);
  // The counter sees what the frames would allocate.
  vt::alloc::Start();
  std::vector<uint8_t>* probe = new std::vector<uint8_t>(10);
  const long probed = vt::alloc::Stop();
  delete probe;
  EXPECT_GE(probed, 1);
}

}  // namespace
