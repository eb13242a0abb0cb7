// Round trips through the library's own RTP writer: frames packed by IMux
// into RTP come back out of the RTP demuxer, one packet per call, unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "files.h"
#include "mpeg2_feed.h"
#include "nal_units.h"
#include "ps_fixture.h"

namespace {

using vt::test::Bytes;

// A camera-marked target carries a second video stream (its own SSRC) next
// to the main one: both come back frame for frame, each on its stream, the
// main one's descriptors not mixing the two. RTP carries the NAL units,
// which come back behind 4-byte start codes.
TEST(OwnRtpWriter, CameraMarkStreamComesBackUnchanged) {
  const std::vector<Bytes> main_au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath("video/h264_slices4_aud.h264")), false);
  const std::vector<Bytes> mark_au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath("video/h264_aud.h264")), false);
  ASSERT_GT(main_au.size(), 10u);
  ASSERT_GT(mark_au.size(), 10u);
  const size_t n = std::min(main_au.size(), mark_au.size());
  vt::test::FeedConfig cfg;
  cfg.target = IMUX_TARGET_RTP;
  cfg.video_codec = 0x100;  // H.264
  cfg.packet_size = 1400;
  vt::test::MuxFeed mux(cfg);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t track : {0u, 1u}) {
      const Bytes& au = track == 0 ? main_au[i] : mark_au[i];
      MuxFramePara p = mux.BasePara();
      p.dwStreamKind = 130;
      p.dwTrackIndex = track;
      p.dwFrameType = vt::test::IsKeyUnit(au, false) ? 0x1001u : 0x1003u;
      p.dwTimeStamp = uint32_t(40 * i);
      p.dwFrameNum = uint32_t(i);
      ASSERT_EQ(mux.Input(&p, au), 0u) << "frame " << i << " track " << track;
    }
  }
  Bytes header;
  std::vector<Bytes> packets;
  vt::test::RtpPackets(mux.pieces(), &header, &packets);
  ASSERT_EQ(header.size(), 40u);
  EXPECT_EQ(header[25], 0x81);  // the header names the camera mark
  const idmxtest::FeedResult r = idmxtest::FeedRtp(header, packets);
  EXPECT_TRUE(r.errors.empty()) << std::hex << (r.errors.empty() ? 0 : r.errors[0]);
  EXPECT_FALSE(r.stalled);
  std::vector<Bytes> got_main, got_mark;
  for (const idmxtest::Frame& f : r.frames) {
    if (f.type == 0x2001) continue;
    if (f.stream_id == 0x55667788u) got_main.push_back(f.data);
    else if (f.stream_id == 0x11223344u) got_mark.push_back(f.data);
    else ADD_FAILURE() << "a frame of stream " << std::hex << f.stream_id;
  }
  ASSERT_EQ(got_main.size(), n);
  ASSERT_EQ(got_mark.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(vt::test::NalUnits(got_main[i]), vt::test::NalUnits(main_au[i])) << "main frame " << i;
    EXPECT_EQ(vt::test::NalUnits(got_mark[i]), vt::test::NalUnits(mark_au[i])) << "camera frame " << i;
  }
}

}  // namespace
