// The demux manager on the real IDemux with a recording IMux: of a
// two-program transport stream every frame of the first program reaches the
// muxer, the last one at Stop; the second program is left out.
#include <gtest/gtest.h>

#include <vector>

#include "DMXManager.h"
#include "MXManager.h"
#include "fake_imux.h"
#include "files.h"
#include "mx_test_util.h"
#include "peer.h"

namespace {

TEST(DmxFlush, FirstProgramOfATwoProgramTransportStreamLosesNoLastFrame) {
  fake_imux::Reset();
  fake_imux::S().record_data = false;
  const std::string path = vt::test::FixturePath("transform/ts_two_programs.ts");
  std::vector<uint8_t> ts = vt::test::ReadFileBytes(path);
  ASSERT_FALSE(ts.empty());
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=nb_read_packets"}, path, &kv).ok());
  const auto counts = vt::test::ValuesOf(kv, "nb_read_packets");
  // Each stream is listed under its program and again on its own.
  ASSERT_EQ(counts.size(), 4u);
  const size_t want = std::stoul(counts[2]);
  ASSERT_EQ(want + std::stoul(counts[3]), 20u);

  MediaInfoHeader h = mxtest::Header(SYSTEM_TS, VIDEO_H264, 0);
  CMXManager pack;
  CDMXManager dmx;
  TransInfo t = mxtest::Trans(SYSTEM_PS);
  ASSERT_EQ(dmx.InitDemux(&h, &t), 0u);
  ASSERT_EQ(mxtest::Start(pack, SYSTEM_PS, h), 0u);
  dmx.SetMuxManager(&pack);
  dmx.SetStatus(VL_TRANS);
  ASSERT_EQ(dmx.InputData(STREAM_DATA, ts.data(), static_cast<uint32_t>(ts.size())), 0u);
  const size_t before = fake_imux::CallsOf("IMUX_InputData_Ex").size();
  ASSERT_EQ(dmx.Stop(), 0u);
  const size_t after = fake_imux::CallsOf("IMUX_InputData_Ex").size();
  EXPECT_GE(after - before, 1u);  // the last frame of the first program
  EXPECT_EQ(after, want);
}

}  // namespace
