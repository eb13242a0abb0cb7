// Bad input through every entry point and both boundary steps: prefixes of
// real frames and seeded mutations, each in an exact-size heap copy so that
// a read past the data is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "files.h"
#include "va_test_util.h"
#include "video_analysis.h"

namespace vt::test {
namespace {


const uint32_t kCodecs[] = {VA_CODEC_ZAV264, VA_CODEC_MPEG2, VA_CODEC_MPEG4, VA_CODEC_MJPEG,
                            VA_CODEC_H265,   VA_CODEC_SVAC,  VA_CODEC_H264};

// Runs every entry point for every codec over an exact-size copy of `data`
// and checks that the bytes are left as they were.
void RunAll(const uint8_t* src, size_t n) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(copy.get(), src, n);
  const uint8_t* d = copy.get();
  const uint32_t len = static_cast<uint32_t>(n);
  for (uint32_t codec : kCodecs) {
    CodecInfoFast fast{};
    GetVideoCodecInfoFast(codec, d, len, &fast);
    CodecInfo info{};
    NalContext ctx{};
    GetVideoCodecInfoEx(codec, d, len, &info, &ctx);
    ASSERT_LE(ctx.stSizeTable.nCount, VA_MAX_NALS);
    CodecInfo intra{};
    GetVideoCodecInfoIntra(codec, d, len, &intra);
    uint32_t has = 0, id = 0;
    GetVideoCodecPpsId(codec, d, len, &has, &id);
  }
  uint32_t codec = 0;
  CodecInfoFast fast{};
  Rawdata_Inspect_Stream(d, len, &codec, &fast);
  ASSERT_EQ(n == 0 || std::memcmp(copy.get(), src, n) == 0, true);
}

class Robustness : public ::testing::TestWithParam<VideoFixture> {};

TEST_P(Robustness, PrefixesAndMutationsOfEveryFrame) {
  bool ok = false;
  const Bytes stream = ReadFileBytes(FixturePath(GetParam().file), &ok);
  ASSERT_TRUE(ok);
  std::vector<SplitFrame> frames;
  std::string error;
  ASSERT_TRUE(SplitStream(GetParam().codec, stream, 0, &frames, &error)) << error;
  std::mt19937 rng(1234);
  for (const SplitFrame& f : frames) {
    const uint8_t* frame = stream.data() + f.pos;
    const size_t size = static_cast<size_t>(f.size);
    // Every prefix through the headers, then a spread of longer ones; the
    // scan cost grows with the prefix, so not all of a large slice.
    for (size_t n = 0; n <= size; n += (n < 600 ? 1 : 61)) RunAll(frame, n);
    RunAll(frame, size);
    const Bytes whole(frame, frame + size);
    for (int m = 0; m < 24; ++m) {
      const Bytes mutant = Mutate(whole, rng);
      RunAll(mutant.data(), mutant.size());
    }
    if (HasFatalFailure()) return;
  }
}

TEST_P(Robustness, BoundaryStepsOnMutatedStreams) {
  bool ok = false;
  const Bytes stream = ReadFileBytes(FixturePath(GetParam().file), &ok);
  ASSERT_TRUE(ok);
  std::mt19937 rng(99);
  for (int m = 0; m < 4; ++m) {
    Bytes mutant = stream;
    for (int e = 0; e < 40; ++e) {
      Bytes part = Mutate(Bytes(mutant.begin(), mutant.begin() + std::min<size_t>(mutant.size(), 64)), rng);
      size_t at = rng() % mutant.size();
      for (size_t i = 0; i < part.size() && at + i < mutant.size(); ++i) mutant[at + i] = part[i];
    }
    for (size_t piece : {size_t(1), size_t(188), size_t(0)}) {
      for (uint32_t codec : kCodecs) {
        if (codec == VA_CODEC_ZAV264) continue;  // no splitter
        // Byte by byte only as the stream's own codec: as another one, no
        // boundary ends the bytes held, and each byte copies all of them.
        if (piece == 1 && codec != GetParam().codec) continue;
        std::vector<SplitFrame> frames;
        std::string error;
        SplitStream(codec, mutant, piece, &frames, &error, true);
        uint64_t end = 0;
        for (const SplitFrame& f : frames) {
          EXPECT_GE(f.pos, end);
          EXPECT_LE(f.pos + f.size, mutant.size());
          end = f.pos + f.size;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Robustness, ::testing::ValuesIn(kAllFixtures),
                         [](const ::testing::TestParamInfo<VideoFixture>& p) { return FixtureName(p.param); });

}  // namespace
}  // namespace vt::test
