// The raw elementary-stream demuxer (system format 0) through the IDemux
// interface: frames as ffprobe cuts them at every piece size, synthetic time
// stamps, media headers inside the stream, and damaged frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Demux/IDMXRawDemux.h"
#include "IDemux.h"
#include "codec_builders.h"
#include "files.h"
#include "ps_fixture.h"
#include "va_test_util.h"

using namespace idmxtest;
using vt::test::Bytes;
using vt::test::Cat;

namespace {

void* CreateRaw(uint32_t codec) { return CreatePs(0, codec, 0, 0); }

FeedResult FeedRaw(uint32_t codec, const Bytes& data, const std::vector<size_t>& cuts) {
  void* h = CreateRaw(codec);
  if (h == nullptr) return FeedResult{{}, {0xFFFFFFFFu}, true, 0};
  FeedResult r = Feed(h, data, cuts, 1u << 22);
  IDMX_Destroy(h);
  return r;
}

std::vector<size_t> Cuts(size_t size, size_t piece, uint32_t seed) {
  if (seed != 0) return CutsRandom(size, seed, 9000);
  return piece == 0 ? std::vector<size_t>{} : CutsEvery(size, piece);
}

// The time of frame n at `rate` (40 ms a frame without one), counted from
// the first frame so that no rounding adds up.
uint32_t TimeOf(size_t n, double rate) { return uint32_t(std::floor(double(n) * (rate > 0 ? 1000.0 / rate : 40.0))); }

class RawStreams : public ::testing::TestWithParam<vt::test::VideoFixture> {};

TEST_P(RawStreams, FramesMatchFfprobeAtEveryPieceSize) {
  const uint32_t codec = GetParam().codec;
  const std::string path = vt::test::FixturePath(GetParam().file);
  const Bytes stream = vt::test::ReadFileBytes(path);
  const vt::test::ProbedStream probed = vt::test::ProbeStream(path);
  const std::vector<vt::test::ProbedFrame> want = vt::test::ExpectedFrames(codec, stream, probed.frames);
  ASSERT_FALSE(want.empty());
  // MPEG-2 and these MPEG-4 and MJPEG streams give no rate: 40 ms a frame.
  const bool timed = codec == VA_CODEC_H264 || codec == VA_CODEC_H265;
  struct Mode {
    size_t piece;
    uint32_t seed;
  };
  const Mode modes[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {7, 0}, {188, 0}, {4096, 0}, {65536, 0}, {0, 0},
                        {0, 11}, {0, 12}};
  for (const Mode& m : modes) {
    SCOPED_TRACE("piece " + std::to_string(m.piece) + ", seed " + std::to_string(m.seed));
    const FeedResult r = FeedRaw(codec, stream, Cuts(stream.size(), m.piece, m.seed));
    ASSERT_TRUE(r.errors.empty()) << std::hex << r.errors[0];
    EXPECT_FALSE(r.stalled);
    ASSERT_EQ(r.frames.size(), want.size());
    Bytes joined;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Frame& f = r.frames[i];
      EXPECT_EQ(f.data.size(), want[i].size);
      EXPECT_EQ(f.codec, codec);
      EXPECT_EQ(f.type, vt::test::TypeCode(want[i].type));
      // H.264 and H.265 give the coded size, before cropping.
      EXPECT_GE(f.width, uint32_t(probed.width));
      EXPECT_LE(f.width, uint32_t(probed.width) + 16);
      EXPECT_GE(f.height, uint32_t(probed.height));
      EXPECT_LE(f.height, uint32_t(probed.height) + 16);
      EXPECT_EQ(f.frame_num, i);
      EXPECT_EQ(f.ts_ms, TimeOf(i, timed ? probed.rate : 0));
      joined = Cat({joined, f.data});
    }
    EXPECT_TRUE(joined == stream);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RawStreams, ::testing::ValuesIn(vt::test::kAllFixtures),
                         [](const ::testing::TestParamInfo<vt::test::VideoFixture>& p) {
                           return vt::test::FixtureName(p.param);
                         });

// An MPEG-4 stream whose VOL gives `rate` (0: none), `frames` frames of
// which every 12th is an I-frame behind the headers.
Bytes Mpeg4Stream(uint32_t resolution, uint32_t increment, size_t frames) {
  vt::test::m4v::Vol vol;
  vol.resolution = resolution;
  vol.increment = increment;
  vol.fixed = increment != 0;
  Bytes out;
  for (size_t i = 0; i < frames; ++i) {
    out = Cat({out, i % 12 == 0 ? Cat({vt::test::m4v::Headers(vol), vt::test::m4v::Vop(0)})
                                : vt::test::m4v::Vop(1)});
  }
  return out;
}

TEST(RawDemux, TimeStampsFollowTheRate) {
  struct Case {
    uint32_t resolution, increment;
    size_t frames;
    std::vector<uint32_t> first;  // the first times
    uint32_t last;
  };
  const Case cases[] = {
      {25, 1, 30, {0, 40, 80}, 29 * 40},
      {30, 1, 30, {0, 33, 66, 100}, 966},
      {25, 0, 30, {0, 40, 80}, 29 * 40},  // no rate: 40 ms a frame
      // A thousand frames at 30 fps end at 33300 ms, not 32967.
      {30, 1, 1000, {0, 33, 66, 100, 133}, 33300},
      {30000, 1001, 1000, {0, 33, 66, 100}, 33333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.resolution) + "/" + std::to_string(c.increment) + " x " +
                 std::to_string(c.frames));
    const FeedResult r = FeedRaw(VA_CODEC_MPEG4, Mpeg4Stream(c.resolution, c.increment, c.frames), {});
    ASSERT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), c.frames);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(r.frames[i].ts_ms, c.first[i]) << i;
    EXPECT_EQ(r.frames.back().ts_ms, c.last);
  }
}

Bytes Header(uint16_t video_codec) {
  Bytes h(40, 0);
  std::memcpy(h.data(), "IMVZ", 4);
  h[8] = 0;  // system format 0
  h[10] = uint8_t(video_codec);
  h[11] = uint8_t(video_codec >> 8);
  return h;
}

TEST(RawDemux, MediaHeaderInFrontIsConsumedOnce) {
  // A handle made without a codec learns it from the header; no header byte
  // reaches a frame and no frame byte is offered twice.
  const Bytes stream = Mpeg4Stream(25, 1, 14);
  const Bytes data = Cat({Header(VA_CODEC_MPEG4), stream});
  for (size_t piece : {size_t(0), size_t(41), size_t(7)}) {
    SCOPED_TRACE(piece);
    const FeedResult r = FeedRaw(0, data, Cuts(data.size(), piece, 0));
    ASSERT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), 14u);
    Bytes joined;
    for (const Frame& f : r.frames) {
      EXPECT_EQ(f.codec, uint32_t(VA_CODEC_MPEG4));
      joined = Cat({joined, f.data});
    }
    EXPECT_TRUE(joined == stream);
  }
}

TEST(RawDemux, MediaHeaderLaterRenamesTheCodecOnly) {
  // A header at the start of a later input replaces the codec the frames are
  // named with; the splitter goes on with its own.
  IDMXRawDemux d;
  IdmxCreatePara para{};
  para.nVideoCodec = VA_CODEC_MPEG4;
  ASSERT_EQ(d.Init(&para), 0u);
  ASSERT_EQ(d.SetFlags(0x10), 0u);
  const Bytes part = Mpeg4Stream(25, 1, 2);
  uint32_t remaining = 0;
  DemuxerFrameRecord rec;
  ASSERT_EQ(d.InputData(part.data(), uint32_t(part.size()), &remaining), 0u);
  ASSERT_EQ(d.GetFrame(&rec), 0u);
  EXPECT_EQ(rec.nCodec, uint32_t(VA_CODEC_MPEG4));
  const Bytes rest(part.end() - long(remaining), part.end());
  const Bytes data = Cat({Header(VA_CODEC_MPEG2), rest, part});
  ASSERT_EQ(d.InputData(data.data(), uint32_t(data.size()), &remaining), 0u);
  EXPECT_EQ(remaining, data.size() - 40 - rest.size());
  ASSERT_EQ(d.GetFrame(&rec), 0u);
  EXPECT_EQ(rec.nCodec, uint32_t(VA_CODEC_MPEG2));
  EXPECT_EQ(rec.nLength, rest.size());
  EXPECT_EQ(rec.unInfo.video.nFrameKind, 0x1003u);  // still cut and typed as MPEG-4
  EXPECT_EQ(rec.nTimeStampMs, 40u);
}

TEST(RawDemux, DamagedFrameCostsOnlyItself) {
  // A sprite VOP fails its frame; the frames behind it in the same input
  // come out.
  using namespace vt::test::m4v;
  const Bytes good = Mpeg4Stream(25, 1, 4);
  const Bytes data = Cat({good, Vop(3), Vop(1), Cat({Headers({}), Vop(0)}), Vop(1), Vop(2)});
  for (size_t piece : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(piece);
    const FeedResult r = FeedRaw(VA_CODEC_MPEG4, data, Cuts(data.size(), piece, 0));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], 0x80000006u);
    // Frame 4 held the sprite VOP and the P-VOP behind it.
    ASSERT_EQ(r.frames.size(), 7u);
    EXPECT_EQ(r.frames[4].type, 0x1001u);
    EXPECT_EQ(r.frames[5].type, 0x1003u);
    EXPECT_EQ(r.frames[6].type, 0x1008u);
  }
}

TEST(RawDemux, Interface) {
  IDMXRawDemux d;
  IdmxCreatePara para{};
  EXPECT_EQ(d.Init(nullptr), 0x80000001u);
  ASSERT_EQ(d.Init(&para), 0u);
  // No container bytes: bit 0 is refused, as are words above 255.
  EXPECT_EQ(d.SetFlags(0x01), 0x80000001u);
  EXPECT_EQ(d.SetFlags(0x100), 0x80000001u);
  EXPECT_EQ(d.SetFlags(0x10), 0u);
  uint32_t remaining = 0;
  const Bytes data = vt::test::m4v::Vop(1);
  // No codec known yet.
  EXPECT_EQ(d.InputData(data.data(), uint32_t(data.size()), &remaining), 0x80000007u);
  EXPECT_EQ(d.InputData(data.data(), uint32_t(data.size()), nullptr), 0x80000001u);
  EXPECT_EQ(d.InputData(nullptr, 5, &remaining), 0x80000001u);
  // The end flush with nothing held.
  EXPECT_EQ(d.InputData(nullptr, 0xFFFFFFFFu, &remaining), 0x80000001u);
  para.nVideoCodec = VA_CODEC_MPEG4;
  ASSERT_EQ(d.Init(&para), 0u);
  // No boundary yet: more data, every byte remains.
  EXPECT_EQ(d.InputData(data.data(), uint32_t(data.size()), &remaining), 0x80000002u);
  EXPECT_EQ(remaining, data.size());
  DemuxerFrameRecord rec;
  EXPECT_EQ(d.GetFrame(&rec), 0x80000007u);
  EXPECT_EQ(d.GetFrame(nullptr), 0x80000001u);
  EXPECT_EQ(d.Reset(3), 0x80000001u);
  EXPECT_EQ(d.Reset(2), 0u);
  EXPECT_EQ(d.Seek(nullptr), 0x80000005u);
  EXPECT_EQ(d.SetEventCallBack(nullptr, 0, nullptr), 0x80000005u);
  EXPECT_EQ(d.GetProgress(), 0x80000005u);
  EXPECT_EQ(d.SetOption(2, 0), 0x80000005u);
  // After the reset the held bytes are a new frame start; the flush hands them out.
  EXPECT_EQ(d.InputData(data.data(), uint32_t(data.size()), &remaining), 0x80000002u);
  ASSERT_EQ(d.InputData(nullptr, 0xFFFFFFFFu, &remaining), 0u);
  ASSERT_EQ(d.GetFrame(&rec), 0u);
  EXPECT_EQ(rec.nLength, data.size());
  EXPECT_EQ(rec.nStreamId, 0xE0u);
  EXPECT_EQ(rec.unInfo.video.nFrameKind, 0x1003u);
  IdmxFramePosition pos{};
  ASSERT_EQ(d.GetFramePosition(&pos), 0u);
  EXPECT_EQ(pos.nLength, data.size());
  EXPECT_EQ(d.Release(), 0u);
}

TEST(RawDemux, ManagerTakesRawMjpegFromTheRecord) {
  // Flags 0x01 given to a raw handle are demuxed as 0x10; JPEG frames come
  // out as sized I-frames.
  void* h = CreatePs(0x01, VA_CODEC_MJPEG, 0, 0);
  ASSERT_NE(h, nullptr);
  const Bytes data = Cat({vt::test::jpeg::Image(0xC0, 640, 480), vt::test::jpeg::Image(0xC2, 640, 480)});
  const FeedResult r = Feed(h, data, {}, 1u << 20);
  IDMX_Destroy(h);
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.frames.size(), 2u);
  for (const Frame& f : r.frames) {
    EXPECT_EQ(f.type, 0x1001u);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 480u);
  }
  EXPECT_EQ(r.frames[1].ts_ms, 40u);
}

}  // namespace
