// The reader over streams that ffmpeg wrote, checked against ffmpeg's own
// elementary stream and ffprobe's time stamps, for every piece size.
#include <gtest/gtest.h>

#include <random>

#include "files.h"
#include "mpeg2_test_util.h"
#include "peer.h"

namespace {

using namespace mpeg2test;

struct Fixture {
  const char* file;
  uint32_t system;
  uint32_t video_preset;  // 0: stream types come from the map or PMT
  uint32_t audio_preset;
  const char* es_format;  // ffmpeg's elementary-stream muxer for the video
};

const Fixture kFixtures[] = {
    {"mpeg2/h264_aac.ts", kMpeg2SystemTs, 0, 0, "h264"},
    {"mpeg2/h265_aac.ts", kMpeg2SystemTs, 0, 0, "hevc"},
    {"mpeg2/h264_mp2_map.mpg", kMpeg2SystemPs, 0, 0, "h264"},
    {"mpeg2/h264_mp2_e0.mpg", kMpeg2SystemPs, 0x1B, 0x03, "h264"},
};

Bytes Load(const char* file) {
  bool ok = false;
  Bytes b = vt::test::ReadFileBytes(vt::test::FixturePath(file), &ok);
  EXPECT_TRUE(ok) << file;
  return b;
}

bool IsVideo(const Record& r) { return mpeg2_stream_type_class(r.stream_type) == kMpeg2ClassVideo; }

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

// The joined video payloads are ffmpeg's elementary stream byte for byte, and
// the time stamps handed out are ffprobe's divided by 2.
TEST_P(FixtureTest, MatchesFfmpegElementaryStreamAndTimeStamps) {
  const Fixture& f = GetParam();
  Bytes data = Load(f.file);
  Reader reader(f.system, 16, f.video_preset, f.audio_preset);
  ASSERT_TRUE(reader.ok());
  RunResult run = RunWhole(reader, data);
  ASSERT_FALSE(run.stalled);
  EXPECT_EQ(reader.reports.codes.size(), 0u);

  std::string path = vt::test::FixturePath(f.file);
  vt::test::PeerResult es = vt::test::RunPeer(
      {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", f.es_format, "-"});
  ASSERT_TRUE(es.ok()) << es.err;
  std::string joined;
  std::vector<uint32_t> pts;
  for (const Record& r : run.records) {
    if (!IsVideo(r)) continue;
    joined.append(r.payload.begin(), r.payload.end());
    if (pts.empty() || pts.back() != r.pts) pts.push_back(r.pts);
  }
  ASSERT_FALSE(joined.empty());
  EXPECT_TRUE(joined == es.out) << "joined " << joined.size() << " bytes, ffmpeg " << es.out.size();

  vt::test::KeyValues kv;
  vt::test::PeerResult probe = vt::test::Ffprobe({"-show_entries", "packet=pts", "-select_streams", "v"}, path, &kv);
  ASSERT_TRUE(probe.ok()) << probe.err;
  std::vector<uint32_t> expected;
  for (const auto& v : vt::test::ValuesOf(kv, "pts")) {
    if (v != "N/A") expected.push_back(uint32_t(std::stoull(v) / 2));
  }
  ASSERT_FALSE(expected.empty());
  if (f.system == kMpeg2SystemTs) {
    // One PES per frame: every frame's time stamp, in order.
    EXPECT_EQ(pts, expected);
  } else {
    // A PES may begin more than one frame: its time stamps are a subsequence.
    size_t k = 0;
    for (uint32_t v : pts) {
      while (k < expected.size() && expected[k] != v) ++k;
      ASSERT_LT(k, expected.size()) << "pts " << v << " is not ffprobe's";
    }
    EXPECT_GT(pts.size(), expected.size() / 2);
  }
}

// Every piece size gives the same records.
TEST_P(FixtureTest, SplitInvariance) {
  const Fixture& f = GetParam();
  Bytes data = Load(f.file);
  Reader whole_reader(f.system, 16, f.video_preset, f.audio_preset);
  RunResult whole = RunWhole(whole_reader, data);
  ASSERT_FALSE(whole.stalled);
  ASSERT_GT(whole.records.size(), 10u);
  std::mt19937 rng(1234);
  std::vector<std::pair<std::string, std::function<size_t()>>> splits = {
      {"1", [] { return size_t(1); }},        {"187", [] { return size_t(187); }},
      {"188", [] { return size_t(188); }},    {"189", [] { return size_t(189); }},
      {"4096", [] { return size_t(4096); }},  {"random", [&] { return size_t(1 + rng() % 3000); }},
  };
  for (auto& s : splits) {
    Reader reader(f.system, 16, f.video_preset, f.audio_preset);
    RunResult run = mpeg2test::Run(reader, data, s.second);
    ASSERT_FALSE(run.stalled) << s.first;
    ASSERT_EQ(run.records.size(), whole.records.size()) << s.first;
    for (size_t i = 0; i < run.records.size(); ++i) {
      ASSERT_TRUE(run.records[i] == whole.records[i]) << s.first << " record " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& i) {
                           std::string n = i.param.file;
                           for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The NAL index of each PS video payload equals a plain byte-by-byte search.
TEST(Mpeg2Fixture, PsNalIndexEqualsPlainSearch) {
  Bytes data = Load("mpeg2/h264_mp2_map.mpg");
  Reader reader(kMpeg2SystemPs);
  RunResult run = RunWhole(reader, data);
  size_t checked = 0;
  for (const Record& r : run.records) {
    if (!IsVideo(r)) continue;
    std::vector<uint32_t> plain;
    const Bytes& p = r.payload;
    for (size_t i = 0; i + 3 <= p.size(); ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        plain.push_back(uint32_t(i > 0 && p[i - 1] == 0 && (plain.empty() || plain.back() != i - 1) ? i - 1 : i));
        i += 2;
      }
    }
    EXPECT_EQ(r.nal, plain);
    checked += plain.size();
  }
  EXPECT_GT(checked, 50u);
}

// MPEG-1 packs are refused: result 1 and flag 1.
TEST(Mpeg2Fixture, Mpeg1PacksAreRefused) {
  Bytes data = Load("mpeg2/mpeg1.mpg");
  Reader reader(kMpeg2SystemPs);
  Mpeg2DemuxProcessPara para;
  EXPECT_EQ(reader.Process(data, &para), 1u);
  EXPECT_TRUE(para.flags & kMpeg2FlagPackRefused);
  ASSERT_FALSE(reader.reports.codes.empty());
  EXPECT_EQ(reader.reports.codes[0], 0x800E0005u);
}

}  // namespace
