// DHAV sources through the public interface, as an application meets them:
// each fixture into PS, TS and MP4, fed in 64 KiB pieces or read by the
// library from the file, checked by ffprobe and ffmpeg; every video frame
// carries the date-time of its chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api_convert.h"
#include "api_records.h"
#include "dhav_source.h"
#include "files.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::Heard;

// The dav file is what gets converted, while video names the elementary stream whose picture MD5s
// the output must match. With alaw set, the header announces an audio track and the output is
// checked for it.
struct Source {
  const char* dav;
  const char* video;
  bool hevc;
  bool alaw;
};
const Source kH264Alaw = {"h264_alaw.dav", "src.h264", false, true};
const Source kH265 = {"h265.dav", "src.h265", true, false};

std::string Fx(const std::string& name) { return vt::test::FixturePath("dhav/" + name); }

// The header goes to the library as raw bytes. Audio fields are filled only for the A-law source,
// where 64000 bit/s is 8000 samples times 8 coded bits; the 16 in the bits-per-sample field is
// therefore not the coded width.
Bytes Header(const Source& s) {
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_DHAV, s.hevc ? VIDEO_H265 : VIDEO_H264, s.alaw ? AUDIO_G711A : 0);
  if (s.alaw) {
    h.byAudioChannels = 1;
    h.byAudioBitsPerSample = 16;
    h.dwAudioSampleRate = 8000;
    h.dwAudioBitRate = 64000;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof(h));
}

// One conversion to run: the ext only names the output file, the target decides the format. With
// file_mode_too false the road runs with pieces alone.
struct Road {
  const Source* source;
  uint32_t target;
  const char* ext;
  bool file_mode_too;
};

// GoogleTest finds this overload by argument-dependent lookup and prints it for a failing
// parameter in place of the raw bytes of the struct.
void PrintTo(const Road& r, std::ostream* os) { *os << r.source->dav << " to " << r.target; }

class DhavConversion : public ::testing::TestWithParam<Road> {};

// MakeDhav wraps the same elementary stream again just to learn the number, date and clock of each
// chunk, while the bytes converted come from the fixture on disk. The test therefore holds only as
// long as both number and stamp their chunks alike.
TEST_P(DhavConversion, ConvertsWithTheChunksDateTime) {
  const Road road = GetParam();
  const Source& s = *road.source;
  dhavtest::Source made_from;
  made_from.video = Fx(s.video);
  made_from.hevc = s.hevc;
  if (s.alaw) made_from.alaw = Fx("src.alaw");
  const dhavtest::Made m = dhavtest::MakeDhav(made_from);
  ASSERT_TRUE(m.ok) << m.error;
  // The map points into m.chunks, so m must stay alive and unchanged as long as the map is used.
  // The key is the chunk number because the detail records name their frame by nFrameNum.
  std::map<uint32_t, const dhavtest::Written*> video_chunks;  // by number
  for (const dhavtest::Written& w : m.chunks)
    if (w.video()) video_chunks[w.number] = &w;
  vt::test::Expected want;
  want.video_codec = s.hevc ? "hevc" : "h264";
  want.pictures = vt::test::PictureMd5(Fx(s.video));
  ASSERT_EQ(want.pictures.size(), 100u);
  if (s.alaw) {
    want.audio_codec = "pcm_alaw";
    want.audio_packets = 100;
    want.alaw = vt::test::ReadFileBytes(Fx("src.alaw"));
  }
  vt::test::ScratchDir dir;
  for (bool file_mode : {false, true}) {
    if (file_mode && !road.file_mode_too) continue;
    SCOPED_TRACE(file_mode ? "file mode" : "64 KiB pieces");
    vt::test::Conversion c;
    c.header = Header(s);
    c.target = road.target;
    c.dst = dir.file(std::string(file_mode ? "file" : "pieces") + road.ext);
    if (file_mode)
      c.file = Fx(s.dav);
    else
      c.pieces = vt::test::Pieces(vt::test::ReadFileBytes(Fx(s.dav)), 65536);
    c.detail = true;
    Heard heard;
    ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
    EXPECT_TRUE(heard.internal.empty());
    EXPECT_TRUE(heard.details.empty());
    vt::test::CheckConverted(c.dst, road.target, want);

    // Every video frame has its chunk's date and time; the millisecond is
    // the chunk clock's, counted from the key frame, which holds 0.
    size_t frames = 0;
    // UINT32_MAX serves as "no frame yet", so that a first frame numbered 0 is still counted.
    // Pieces of one frame follow each other with the same nFrameNum, and only the first of such a
    // run is checked.
    uint32_t last = UINT32_MAX;
    for (const DetailFrameInfo& d : heard.pieces) {
      if (d.wDataType != OUTPUT_DATA_VIDEO || d.nFrameNum == last) continue;
      last = d.nFrameNum;
      ++frames;
      auto it = video_chunks.find(d.nFrameNum);
      ASSERT_NE(it, video_chunks.end()) << d.nFrameNum;
      const dhavtest::Written& w = *it->second;
      // This array hides the outer want inside the loop. A chunk at 1040 ms must show 40 as its
      // millisecond here, while nTimeStamp below keeps the full 1040.
      const uint32_t want[7] = {w.date[0], w.date[1], w.date[2], w.date[3], w.date[4], w.date[5], w.ms % 1000};
      EXPECT_EQ(std::memcmp(d.nGlobalTime, want, sizeof want), 0)
          << "frame " << d.nFrameNum << ": " << d.nGlobalTime[5] << "." << d.nGlobalTime[6];
      EXPECT_EQ(d.nTimeStamp, w.ms);
    }
    // The lookups above only prove that the frames seen are known ones; this count proves that
    // none of the 100 is missing.
    EXPECT_EQ(frames, 100u);
  }
}

const Road kRoads[] = {
    {&kH264Alaw, SYSTEM_PS, ".ps", true}, {&kH264Alaw, SYSTEM_TS, ".ts", true}, {&kH264Alaw, SYSTEM_MPEG4, ".mp4", true},
    {&kH265, SYSTEM_PS, ".ps", false},    {&kH265, SYSTEM_TS, ".ts", false},    {&kH265, SYSTEM_MPEG4, ".mp4", false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, DhavConversion, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           // GoogleTest takes only letters, digits and underscores in a test name,
                           // so the name is cut at the dot: h264_alaw.dav becomes h264_alaw,
                           // followed by To and the target number.
                           std::string n = info.param.source->dav;
                           n = n.substr(0, n.find('.'));
                           return n + "To" + std::to_string(info.param.target);
                         });

// A handle made by VELTRA_CreateEx; a damaged chunk header in front reaches
// the internal-error callback with the reader's code and costs no frame.
TEST(DhavApi, DamagedChunkIsHeardAndCostsItselfAlone) {
  // The length field is set to 20 by hand although 40 payload bytes follow, so the chunk
  // contradicts itself. The intact fixture is appended directly behind it.
  dhavtest::ChunkFields bad;
  bad.type = 0xFD;
  bad.length = 20;
  Bytes stream = dhavtest::Chunk(bad, {}, dhavtest::Payload(40));
  const Bytes file = vt::test::ReadFileBytes(Fx(kH264Alaw.dav));
  stream.insert(stream.end(), file.begin(), file.end());
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(kH264Alaw);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.pieces = vt::test::Pieces(stream, 65536);
  c.session = true;
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  // Comparing the whole vector also fails if the same damage is reported twice. The MD5 comparison
  // below then shows that all pictures of the fixture came through.
  EXPECT_EQ(heard.internal, std::vector<uint32_t>{0x80180002u});
  EXPECT_TRUE(heard.details.empty());
  EXPECT_EQ(vt::test::PictureMd5(c.dst), vt::test::PictureMd5(Fx(kH264Alaw.video)));
}

// Damaged streams, cut short or mutated: every call answers, and the handle
// stops and goes.
TEST(DhavApi, DamagedStreamsGetAnAnswerToEveryCall) {
  const Bytes file = vt::test::ReadFileBytes(Fx(kH264Alaw.dav));
  ASSERT_GT(file.size(), 1000u);
  vt::test::ScratchDir dir;
  // Seed 0 selects the cut stream, the other seeds overwrite up to 20 random bytes. The generator
  // is seeded with fixed values, so a failing stream can be produced again.
  for (uint32_t seed : {0u, 11u, 22u, 33u}) {
    SCOPED_TRACE(seed);
    Bytes s = file;
    std::mt19937 rng(seed);
    if (seed == 0) {
      s.resize(s.size() / 2 + 7);
    } else {
      for (int i = 0; i < 20; ++i) s[rng() % s.size()] = uint8_t(rng());
    }
    vt::test::Conversion c;
    c.header = Header(kH264Alaw);
    c.target = SYSTEM_TS;
    c.dst = dir.file("out" + std::to_string(seed) + ".ts");
    c.pieces = vt::test::Pieces(s, 4096);
    // With every_piece the answers are collected one for each piece, which the size check below
    // relies on. An error answer must not end the feeding, or the counts would differ.
    c.every_piece = true;
    Heard heard;
    EXPECT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
    ASSERT_EQ(heard.answers.size(), c.pieces.size());
    for (uint32_t r : heard.answers) EXPECT_TRUE(r == VELTRA_OK || r == VELTRA_E_MODULE) << std::hex << r;
  }
}

// The chunks' 16-bit millisecond clock wraps after 65.536 s; the library's
// own rewrite, which a DHAV source gets, keeps the stamps running on.
TEST(DhavApi, SeventySecondsRunOnAcrossTheClockWrap) {
  // 70 s at 25 frames per second are 1750 frames, 40 ms apart. Frame 1638 lies at 65520 ms and
  // frame 1639 at 65560 ms, which a 16-bit clock shows as 24, so the wrap falls well inside the
  // stream.
  vt::test::ScratchDir dir;
  const std::string es = dir.file("long.h264");
  // Without B-frames (-bf 0) packets come in display order, so the time stamps read back later can
  // be compared with their neighbours as they stand.
  auto made = vt::test::RunPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                 "-t", "70", "-c:v", "libx264", "-g", "25", "-bf", "0", "-x264-params", "aud=1",
                                 "-f", "h264", es},
                                300);
  ASSERT_TRUE(made.ok()) << made.err;
  dhavtest::Source from;
  from.video = es;
  from.width = 160;
  from.height = 120;
  const dhavtest::Made m = dhavtest::MakeDhav(from);
  ASSERT_TRUE(m.ok) << m.error;
  for (const uint32_t target : {SYSTEM_PS, SYSTEM_MPEG4}) {
    SCOPED_TRACE(target);
    vt::test::Conversion c;
    MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_DHAV, VIDEO_H264, 0);
    c.header.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof(h));
    c.target = target;
    c.dst = dir.file(target == SYSTEM_PS ? "long.ps" : "long.mp4");
    c.pieces = vt::test::Pieces(m.stream, 65536);
    Heard heard;
    ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", "v:0", "-show_entries", "packet=pts_time"}, c.dst, &kv).ok());
    std::vector<double> pts;
    for (const std::string& v : vt::test::ValuesOf(kv, "pts_time")) pts.push_back(std::stod(v));
    ASSERT_EQ(pts.size(), 1750u);
    // The tolerance of 1.5 ms leaves room for rounding in the container's time base. A wrap passed
    // on unchanged would show up as a step of about minus 65.5 s.
    for (size_t k = 1; k < pts.size(); ++k) ASSERT_NEAR(pts[k] - pts[k - 1], 0.040, 0.0015) << k;
  }
}

}  // namespace
