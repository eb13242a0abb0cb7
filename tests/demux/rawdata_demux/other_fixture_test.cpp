// The analysis of MPEG-2 video, MPEG-4 Part 2 and MJPEG against ffprobe,
// frame by frame, on raw streams made by the encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "files.h"
#include "va_test_util.h"
#include "video_analysis.h"

namespace vt::test {
namespace {

class OtherFixtures : public ::testing::TestWithParam<VideoFixture> {};

TEST_P(OtherFixtures, EachFrameMatchesFfprobe) {
  const uint32_t codec = GetParam().codec;
  const std::string path = FixturePath(GetParam().file);
  bool ok = false;
  const Bytes stream = ReadFileBytes(path, &ok);
  ASSERT_TRUE(ok) << path;
  const ProbedStream probed = ProbeStream(path);
  const std::vector<ProbedFrame> frames = ExpectedFrames(codec, stream, probed.frames);
  ASSERT_FALSE(frames.empty());
  int sized = 0;
  for (const ProbedFrame& pf : frames) {
    SCOPED_TRACE("frame at " + std::to_string(pf.pos));
    ASSERT_LE(pf.pos + pf.size, stream.size());
    const Bytes original(stream.begin() + static_cast<long>(pf.pos),
                         stream.begin() + static_cast<long>(pf.pos + pf.size));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[original.size()]);
    std::memcpy(buf.get(), original.data(), original.size());
    const uint32_t n = static_cast<uint32_t>(original.size());
    CodecInfo info{};
    ASSERT_EQ(GetVideoCodecInfoEx(codec, buf.get(), n, &info, nullptr), VA_OK);
    EXPECT_EQ(info.nFrameType, TypeCode(pf.type)) << pf.type;
    CodecInfoFast fast{};
    ASSERT_EQ(GetVideoCodecInfoFast(codec, buf.get(), n, &fast), VA_OK);
    // The quick MPEG-4 walk types a frame with a VOL as an I-frame.
    EXPECT_EQ(fast.nFrameType, TypeCode(pf.type));
    if (info.nWidth != 0) {
      ++sized;
      EXPECT_EQ(info.nWidth, probed.width);
      EXPECT_EQ(info.nHeight, probed.height);
      EXPECT_EQ(fast.nWidth, probed.width);
    }
    // MPEG-4 I-frames carry their VOL; MJPEG frames all give their size.
    if (codec == VA_CODEC_MJPEG || (codec == VA_CODEC_MPEG4 && pf.type == 'I')) EXPECT_NE(info.nWidth, 0);
    // The encoder's VOL sets no fixed VOP rate, and MPEG-2 has none read.
    EXPECT_EQ(info.fFrameRate, 0.0f);
    EXPECT_EQ(std::memcmp(buf.get(), original.data(), original.size()), 0);
  }
  EXPECT_GT(sized, 0);
  // The first data of the stream is recognised as this codec.
  std::unique_ptr<uint8_t[]> head(new uint8_t[stream.size()]);
  std::memcpy(head.get(), stream.data(), stream.size());
  uint32_t found = 0;
  CodecInfoFast fast{};
  ASSERT_EQ(Rawdata_Inspect_Stream(head.get(), static_cast<uint32_t>(stream.size()), &found, &fast), VA_OK);
  EXPECT_EQ(found, codec);
  EXPECT_EQ(fast.nWidth, probed.width);
  EXPECT_EQ(fast.nHeight, probed.height);
}

INSTANTIATE_TEST_SUITE_P(Streams, OtherFixtures, ::testing::ValuesIn(kOtherFixtures),
                         [](const ::testing::TestParamInfo<VideoFixture>& p) { return FixtureName(p.param); });

}  // namespace
}  // namespace vt::test
