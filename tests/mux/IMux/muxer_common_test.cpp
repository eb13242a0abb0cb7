// Conventions the muxer classes share.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "imux.h"
#include "muxer_common.h"

namespace {

using namespace vt::imux;

// The duration is 90000 divided by the rate with the fraction dropped: 29.97 gives 3003 and 480
// gives 187 from 187.5. Both ends of the range 0.0625 to 480 are accepted. Beyond them, and for
// zero, negative, NaN or infinite rates, the result is 3600, the same as for 25 frames a second.
TEST(MuxerCommon, FrameDuration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, uint32_t> cases[] = {
      {25.0f, 3600},   {30.0f, 3000},  {29.97f, 3003}, {480.0f, 187},  {481.0f, 3600},
      {0.0625f, 1440000}, {0.06f, 3600}, {0.0f, 3600},  {-25.0f, 3600}, {nan, 3600},
      {inf, 3600},     {-inf, 3600}};
  for (auto& c : cases) EXPECT_EQ(FrameDuration90k(c.first), c.second) << c.first;
}

TEST(MuxerCommon, AdtsSampleRate) {
  const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
  for (uint8_t i = 0; i < 16; ++i) {
    // The rate index sits in bits 2 to 5 of the third byte. The bits set on either side must be
    // masked off: index 4 gives 0x51 and must still read as 44100.
    const uint8_t adts[3] = {0xFF, 0xF1, uint8_t(0x40 | (i << 2) | 0x01)};
    EXPECT_EQ(AdtsSampleRate(adts, 3), i < 13 ? rates[i] : 0u) << int(i);
  }
  // 0xE1 breaks the sync word, while 0x50 holds index 4, so only the sync check can turn 44100
  // into 0.
  const uint8_t no_sync[3] = {0xFF, 0xE1, 0x50};
  const uint8_t ok[3] = {0xFF, 0xF9, 0x60};
  EXPECT_EQ(AdtsSampleRate(no_sync, 3), 0u);
  EXPECT_EQ(AdtsSampleRate(ok, 2), 0u) << "under 3 bytes";
  EXPECT_EQ(AdtsSampleRate(ok, 3), 16000u);
}

TEST(MuxerCommon, InputAndFields) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  uint8_t b[1] = {};
  // The limit of 32 MiB is inclusive, and one byte more is refused.
  EXPECT_EQ(CheckInput(&p, b, 0x2000000), 0u);
  EXPECT_EQ(CheckInput(&p, b, 0x2000001), IMUX_E_PARA);
  EXPECT_EQ(CheckInput(nullptr, b, 1), IMUX_E_PARA);
  EXPECT_EQ(CheckInput(&p, nullptr, 1), IMUX_E_PARA);
  EXPECT_EQ(Time45k(1000), 45000u);
  EXPECT_EQ(ChannelsMinusOne(0), 0u);
  EXPECT_EQ(ChannelsMinusOne(2), 1u);
  // Video sets bit 0 and private data bit 2, making 5; the audio codec is still zero from the
  // memset.
  p.dwVideoCodec = 0x100;
  p.dwPrivateCodec = 0xBDBF;
  EXPECT_EQ(TrackMask(&p), 5u);
}

// A failed set-up is undone and tried again with the next input.
TEST(MuxerCommon, SetupRetriedAfterRollback) {
  SetupOnce once;
  int setups = 0, rollbacks = 0;
  uint32_t result = IMUX_E_MEMORY;
  // Both counters and the result are captured by reference, so changing result below changes what
  // the next set-up returns. The third run finds the set-up done and calls neither function, which
  // leaves two set-ups and one rollback.
  auto run = [&] {
    return once.Run([&] { ++setups; return result; }, [&] { ++rollbacks; });
  };
  EXPECT_EQ(run(), IMUX_E_MEMORY);
  EXPECT_FALSE(once.done());
  result = 0;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_TRUE(once.done());
}

}  // namespace
