// The analysis and the boundary steps against ffprobe, frame by frame, on
// raw streams made by the encoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "files.h"
#include "va_test_util.h"
#include "video_analysis.h"

namespace vt::test {
namespace {


// NAL unit types found behind start codes, read independently of the code
// under test.
std::vector<unsigned> UnitTypes(const Bytes& f, uint32_t codec) {
  std::vector<unsigned> types;
  // The header byte after the start code must lie in the buffer too, so a start code that ends the
  // data adds no unit.
  for (size_t i = 0; i + 3 < f.size(); ++i) {
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
      // H.264 keeps the type in the low five bits of the header byte, H.265 in the six bits below
      // the top one: 0x67 gives 7 and 0x42 gives 33, each an SPS.
      types.push_back(codec == VA_CODEC_H264 ? (f[i + 3] & 0x1F) : ((f[i + 3] >> 1) & 0x3F));
      // Together with the loop's own step this resumes the scan at the header byte.
      i += 2;
    }
  }
  return types;
}

bool Has(const std::vector<unsigned>& v, unsigned t) {
  for (unsigned x : v) if (x == t) return true;
  return false;
}

// Loads one stream per parameter together with ffprobe's list of its frames; the positions and
// sizes in probed_ are byte ranges of stream_.
class FixtureTest : public ::testing::TestWithParam<VideoFixture> {
 protected:
  void SetUp() override {
    path_ = FixturePath(GetParam().file);
    bool ok = false;
    stream_ = ReadFileBytes(path_, &ok);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on a
    // readable stream and at least one frame.
    ASSERT_TRUE(ok) << path_;
    probed_ = ProbeStream(path_);
    ASSERT_FALSE(probed_.frames.empty());
  }
  std::string path_;
  Bytes stream_;
  ProbedStream probed_;
};

TEST_P(FixtureTest, EachFrameMatchesFfprobe) {
  const uint32_t codec = GetParam().codec;
  const unsigned sps_type = codec == VA_CODEC_H264 ? 7 : 33;
  // H.264 has no VPS, so the SPS type is used again and the parameter-set check below needs no
  // branch on the codec.
  const unsigned vps_type = codec == VA_CODEC_H264 ? 7 : 32;
  int with_sps = 0;
  for (const ProbedFrame& pf : probed_.frames) {
    SCOPED_TRACE("frame at " + std::to_string(pf.pos));
    ASSERT_LE(pf.pos + pf.size, stream_.size());
    const Bytes original(stream_.begin() + static_cast<long>(pf.pos),
                         stream_.begin() + static_cast<long>(pf.pos + pf.size));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[original.size()]);
    std::memcpy(buf.get(), original.data(), original.size());
    const uint32_t n = static_cast<uint32_t>(original.size());
    const auto types = UnitTypes(original, codec);

    CodecInfo info{};
    NalContext ctx{};
    ASSERT_EQ(GetVideoCodecInfoEx(codec, buf.get(), n, &info, &ctx), VA_OK);
    EXPECT_EQ(info.nFrameType, TypeCode(pf.type)) << pf.type;

    CodecInfoFast fast{};
    ASSERT_EQ(GetVideoCodecInfoFast(codec, buf.get(), n, &fast), VA_OK);
    const bool params = Has(types, sps_type) || Has(types, vps_type);
    EXPECT_EQ(fast.nFrameType, params ? uint16_t(VA_FRAME_I) : TypeCode(pf.type));

    if (Has(types, sps_type)) {
      ++with_sps;
      // The crops come off the coded size before the comparison: 1088 coded rows with 8 cropped at
      // the bottom match a probed height of 1080.
      EXPECT_EQ(info.nWidth - info.nCropLeft - info.nCropRight, probed_.width);
      EXPECT_EQ(info.nHeight - info.nCropTop - info.nCropBottom, probed_.height);
      EXPECT_NEAR(info.fFrameRate, probed_.rate, 1e-3);
      EXPECT_EQ(info.nReorderFrames, probed_.reorder) << "frames the stream declares it reorders";
      EXPECT_GT(info.nParamSetLen, 0u);
    }

    size_t first = 0;
    // Stops at 00 00 00 as well as 00 00 01, so the leading zero of a four-byte start code belongs
    // to the first unit.
    while (first + 2 < original.size() && !(original[first] == 0 && original[first + 1] == 0 &&
                                            original[first + 2] <= 1)) {
      ++first;
    }
    uint64_t sum = 0;
    // Must be fatal: the count bounds the reads of anSize below.
    ASSERT_LE(ctx.stSizeTable.nCount, VA_MAX_NALS);
    for (uint32_t i = 0; i < ctx.stSizeTable.nCount; ++i) sum += ctx.stSizeTable.anSize[i];
    // The unit sizes, start codes included, cover the frame from the first start code to its end
    // without gap or overlap.
    EXPECT_EQ(sum, original.size() - first);
    EXPECT_EQ(ctx.stSizeTable.nCount, types.size());

    // The start-code offsets given as hints give the same table.
    NalContext hinted{};
    hinted.stOffsetHint.bUse = 1;
    // Each hint is the sum of the sizes before it: with first = 0, sizes 30, 9 and 200 give hints
    // 0, 30 and 39. The step adds the size of unit i and then advances i.
    for (size_t i = 0, at = first; i < ctx.stSizeTable.nCount; at += ctx.stSizeTable.anSize[i++]) {
      hinted.stOffsetHint.anOffset[hinted.stOffsetHint.nCount++] = static_cast<uint32_t>(at);
    }
    CodecInfo hinted_info{};
    ASSERT_EQ(GetVideoCodecInfoEx(codec, buf.get(), n, &hinted_info, &hinted), VA_OK);
    EXPECT_EQ(hinted_info.nFrameType, info.nFrameType);
    ASSERT_EQ(hinted.stSizeTable.nCount, ctx.stSizeTable.nCount);
    for (uint32_t i = 0; i < ctx.stSizeTable.nCount; ++i) {
      EXPECT_EQ(hinted.stSizeTable.anSize[i], ctx.stSizeTable.anSize[i]);
    }

    if (codec == VA_CODEC_H265) {
      // The id starts at 7, so the expected 0 shows that the call wrote it, even for a frame
      // without a PPS (type 34).
      uint32_t has_pps = 0, pps_id = 7;
      EXPECT_EQ(GetVideoCodecPpsId(codec, buf.get(), n, &has_pps, &pps_id), VA_OK);
      EXPECT_EQ(pps_id, 0u);
      EXPECT_EQ(has_pps, Has(types, 34) ? uint32_t(1) : uint32_t(0));
    }
    EXPECT_EQ(std::memcmp(buf.get(), original.data(), original.size()), 0);
  }
  // Without this, a stream in which no SPS was found would pass with the size and rate checks
  // skipped.
  EXPECT_GT(with_sps, 0);

  // The first data of the stream is recognised.
  uint32_t found = 0;
  CodecInfoFast fast{};
  std::unique_ptr<uint8_t[]> head(new uint8_t[stream_.size()]);
  std::memcpy(head.get(), stream_.data(), stream_.size());
  ASSERT_EQ(Rawdata_Inspect_Stream(head.get(), static_cast<uint32_t>(stream_.size()), &found, &fast),
            VA_OK);
  EXPECT_EQ(found, codec);
  // The quick record is compared without crops, so its coded size may exceed the probed one.
  EXPECT_GE(fast.nWidth, probed_.width);
  EXPECT_GE(fast.nHeight, probed_.height);
}

TEST_P(FixtureTest, BoundariesInEveryPieceSize) {
  const std::vector<ProbedFrame> expect = ExpectedFrames(GetParam().codec, stream_, probed_.frames);
  // The smallest pieces split start codes and slice headers between calls; the frames found must
  // not depend on the piece size.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(188), size_t(4096),
                       size_t(0)}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    std::vector<SplitFrame> frames;
    std::string error;
    ASSERT_TRUE(SplitStream(GetParam().codec, stream_, piece, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), expect.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].pos, expect[i].pos);
      EXPECT_EQ(frames[i].size, expect[i].size);
      EXPECT_EQ(frames[i].type, TypeCode(expect[i].type));
      EXPECT_EQ(frames[i].unit_bytes, frames[i].size);
      EXPECT_GT(frames[i].info.nWidth, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FixtureTest, ::testing::ValuesIn(kVideoFixtures),
                         [](const ::testing::TestParamInfo<VideoFixture>& p) { return FixtureName(p.param); });

}  // namespace
}  // namespace vt::test
