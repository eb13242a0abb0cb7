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

// Private units given between the frames and stored frames in place of the
// video reuse their slots and records: nothing is allocated per frame.
TEST(MxAllocations, NoneForPrivateUnitsAndStoredFrames) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_G711A)), 0u);
  m.SetOutputCallBack(&Sink, nullptr);
  m.SetStatus(VL_TRANS);
  std::vector<uint8_t> video(4000, 0x11), unit(64, 0x33), stored(3000, 0x44);
  CustomStreamData a{};
  a.pData = stored.data();
  a.dwDataLen = 3000;
  a.dwFrameType = PACK_FRAME_I;
  CustomStreamData b = a;
  b.dwFrameType = PACK_FRAME_P;
  ASSERT_EQ(m.InputCustomStream(&a), 0u);
  ASSERT_EQ(m.InputCustomStream(&b), 0u);
  auto frame = [&](uint32_t i) {
    if (i == 500) m.StartCustomStream();
    if (i % 4 == 0) m.InputPrivateData(7, 0xFFFFFFFFu, unit.data(), static_cast<uint32_t>(unit.size()));
    FrameInfo f = Frame(i % 25 == 0 ? FRAME_KIND_I : FRAME_KIND_P, i * 40, i);
    return m.InputData(video.data(), static_cast<uint32_t>(video.size()), &f, nullptr);
  };
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(frame(i), 0u);
  vt::alloc::Start();
  for (uint32_t i = 50; i < 1050; ++i) {
    if (frame(i) != 0) break;
  }
  EXPECT_EQ(vt::alloc::Stop(), 0);
}

}  // namespace
