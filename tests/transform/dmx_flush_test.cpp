// The demux manager on the real IDemux with a recording IMux: every frame of
// a two-program transport stream reaches the muxer, the last ones at Stop.
#include <gtest/gtest.h>

#include <vector>

#include "DMXManager.h"
#include "MXManager.h"
#include "fake_imux.h"
#include "files.h"
#include "mx_test_util.h"
#include "peer.h"

namespace {

TEST(DmxFlush, TwoProgramTransportStreamLosesNoLastFrame) {
  fake_imux::Reset();
  fake_imux::S().record_data = false;
  const std::string path = vt::test::FixturePath("transform/ts_two_programs.ts");
  std::vector<uint8_t> ts = vt::test::ReadFileBytes(path);
  ASSERT_FALSE(ts.empty());
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=nb_read_packets"}, path, &kv).ok());
  size_t want = 0;
  const auto counts = vt::test::ValuesOf(kv, "nb_read_packets");
  // Each stream is listed under its program and again on its own.
  for (size_t i = counts.size() / 2; i < counts.size(); ++i) want += std::stoul(counts[i]);
  ASSERT_EQ(want, 20u);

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
  EXPECT_GE(after - before, 2u);  // the last frame of each program
  EXPECT_EQ(after, want);
}

}  // namespace
