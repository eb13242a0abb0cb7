// Own-format streams written by IMux target 1 through IDemux: the committed
// fixtures give the same frames however the input is cut, and a stream made
// from the sources reads back as the frames that went in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IDemux.h"
#include "bitstream/byte_io.h"
#include "files.h"
#include "ps_fixture.h"
#include "zav_source.h"

namespace {

using idmxtest::FeedResult;
using idmxtest::Frame;

// A handle as the demux manager creates it for an own-format source, fed
// the stream's header alone first. No reader error may arise; streams with
// B-frames draw the manager's notice of time stamps that go back, since the
// format gives a B-frame the time of the group it stands behind.
FeedResult FeedZav(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts, bool b_frames) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 1;
  p.nFlags = IDMX_FLAG_KEEP_ENCRYPTED | IDMX_FLAG_DAMAGED_FRAMES;
  p.nVideoCodec = vt::LoadLE16(stream.data() + 10);
  p.nAudioCodec = vt::LoadLE16(stream.data() + 12);
  void* h = nullptr;
  EXPECT_EQ(IDMX_Create(&p, &h), 0u);
  GlobalTime16 start = {2020, 1, 3, 1, 0, 0, 0, 0};
  IDMX_SetGlobalTime(h, &start);
  std::vector<uint32_t> messages;
  IDMX_SetErrorCallBack(
      h, [](DemuxErrorMsg* m, void* u, ErrorDetail*) { static_cast<std::vector<uint32_t>*>(u)->push_back(m->nCode); },
      nullptr, &messages);
  IdmxInputData head = {stream.data(), 40, 40};
  EXPECT_EQ(IDMX_InputData(h, &head), 0x80000002u);
  FeedResult r = idmxtest::Feed(h, stream, cuts, 1 << 20);
  IDMX_Destroy(h);
  for (uint32_t m : messages) {
    EXPECT_TRUE(b_frames && m == 0x8021000Eu) << std::hex << m;
    if (!(b_frames && m == 0x8021000Eu)) break;
  }
  return r;
}

const struct {
  const char* name;
  bool b_frames;
} kFixtures[] = {{"zav/av_ip.zav", false}, {"zav/av_b.zav", true}, {"zav/av_aac.zav", false}};

TEST(IdmxZavFixture, SameFramesHoweverTheInputIsCut) {
  for (const auto& fx : kFixtures) {
    SCOPED_TRACE(fx.name);
    const std::vector<uint8_t> s = vt::test::ReadFileBytes(vt::test::FixturePath(fx.name));
    ASSERT_GT(s.size(), 40u);
    const FeedResult whole = FeedZav(s, {}, fx.b_frames);
    EXPECT_TRUE(whole.errors.empty());
    EXPECT_FALSE(whole.stalled);
    ASSERT_GT(whole.frames.size(), 150u);
    struct Cutting {
      const char* what;
      std::vector<size_t> cuts;
    };
    std::vector<Cutting> cuttings = {{"byte by byte", idmxtest::CutsEvery(s.size(), 1)},
                                     {"188-byte pieces", idmxtest::CutsEvery(s.size(), 188)}};
    for (uint32_t seed : {1u, 7u, 42u, 1234u})
      cuttings.push_back({"random pieces", idmxtest::CutsRandom(s.size(), seed, 20000)});
    for (const Cutting& c : cuttings) {
      SCOPED_TRACE(c.what);
      const FeedResult r = FeedZav(s, c.cuts, fx.b_frames);
      EXPECT_TRUE(r.errors.empty());
      EXPECT_FALSE(r.stalled);
      ASSERT_EQ(r.frames.size(), whole.frames.size());
      for (size_t i = 0; i < r.frames.size(); ++i)
        ASSERT_TRUE(r.frames[i] == whole.frames[i]) << i << ": " << r.frames[i].Describe() << " / "
                                                    << whole.frames[i].Describe();
    }
  }
}

uint32_t Quantised(uint32_t ms) { return uint32_t(uint64_t(ms) * 64 / 1000 * 1000 / 64); }

TEST(IdmxZavFixture, RoundTripThroughIMux) {
  const std::string dir = vt::test::FixturePath("zav/");
  struct Row {
    const char* what;
    zavtest::Source source;
  };
  const Row rows[] = {
      {"I and P with A-law", {dir + "zav_ip.h264", "", dir + "zav.alaw", zavtest::AudioKind::kAlaw}},
      {"B-frames with A-law", {dir + "zav_b.h264", dir + "zav_b.pts", dir + "zav.alaw", zavtest::AudioKind::kAlaw}},
      {"I and P with AAC", {dir + "zav_ip.h264", "", dir + "zav.aac", zavtest::AudioKind::kAac}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const zavtest::Made m = zavtest::MakeZav(row.source);
    ASSERT_TRUE(m.ok) << m.error;
    const FeedResult r = FeedZav(m.stream, {}, !row.source.pts.empty());
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), m.frames.size());
    // A B-frame is written behind the group before it, video or audio, and
    // takes that group's time and number, one frame interval on per position.
    uint32_t group_ms = 0, group_num = 0, position = 0, b_frames = 0;
    for (size_t i = 0; i < m.frames.size(); ++i) {
      const zavtest::Fed& f = m.frames[i];
      const Frame& o = r.frames[i];
      SCOPED_TRACE(i);
      ASSERT_EQ(o.data, f.data);
      uint32_t want = Quantised(f.ms);
      if (f.frame_type == 0x1008) {
        ++position;
        ++b_frames;
        want = group_ms + position * 40;
      } else {
        group_ms = want;
        group_num = f.frame_num;
        position = 0;
      }
      EXPECT_EQ(o.ts, want);
      if (!f.video()) {
        EXPECT_EQ(o.codec, m.audio_codec);
        EXPECT_EQ(o.sample_rate, m.sample_rate);
        continue;
      }
      EXPECT_EQ(o.codec, 0x100u);
      EXPECT_EQ(o.type, f.frame_type);
      EXPECT_EQ(o.frame_num, group_num + position);
      EXPECT_EQ(o.width, 320u);
      EXPECT_EQ(o.height, 240u);
      EXPECT_FLOAT_EQ(o.rate, 25.0f);
      const GlobalTime16 abs = zavtest::AbsoluteTime(want);
      EXPECT_EQ(o.abs.wYear, abs.wYear);
      EXPECT_EQ(o.abs.wMonth, abs.wMonth);
      EXPECT_EQ(o.abs.wDay, abs.wDay);
      EXPECT_EQ(o.abs.wHour, abs.wHour);
      EXPECT_EQ(o.abs.wMinute, abs.wMinute);
      EXPECT_EQ(o.abs.wSecond, abs.wSecond);
    }
    if (row.source.pts.empty()) {
      EXPECT_EQ(b_frames, 0u);
    } else {
      EXPECT_GT(b_frames, 30u);
    }
  }
}

}  // namespace
