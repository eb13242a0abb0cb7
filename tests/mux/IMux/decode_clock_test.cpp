// The decode clock of the video muxers: streams that do not reorder decode
// every frame when it is shown; reordered streams decode no frame after it is
// shown and never step back, from their first frame when they declare their
// reorder depth and once it shows when they do not.
#include "decode_clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "veltrane.h"

namespace {

using vt::imux::VideoDecodeClock;

struct Frame {
  uint32_t pts;
  bool b;  // a B-frame
};

// Frames of a pattern in decode order, 40 ms apart, from `first`.
std::vector<Frame> Pattern(const std::vector<int>& slots, const std::vector<bool>& b, uint32_t first, int gops) {
  std::vector<Frame> out;
  const int span = int(slots.size());
  for (int g = 0; g < gops; ++g)
    for (size_t i = 0; i < slots.size(); ++i) out.push_back({first + uint32_t((g * span + slots[i]) * 40), b[i]});
  return out;
}

std::vector<VideoDecodeClock::Times> Clocked(const std::vector<Frame>& frames, uint32_t declared) {
  VideoDecodeClock clock;
  std::vector<VideoDecodeClock::Times> out;
  for (size_t i = 0; i < frames.size(); ++i)
    out.push_back(clock.DecodeBeforePresentation(frames[i].pts, uint32_t(i), false, 40, declared, frames[i].b));
  return out;
}

// From frame `from` on: decode times never pass their stamp and never go back.
void ExpectDecodable(const std::vector<Frame>& f, const std::vector<VideoDecodeClock::Times>& t, size_t from,
                     const char* what) {
  for (size_t i = from; i < f.size(); ++i) {
    EXPECT_GE(t[i].nOffset, 0) << what << " frame " << i;
    EXPECT_EQ(t[i].dwDecode, f[i].pts - uint32_t(t[i].nOffset)) << what << " frame " << i;
    if (i > from) {
      EXPECT_GE(int32_t(t[i].dwDecode - t[i - 1].dwDecode), 0) << what << " frame " << i;
    }
  }
}

TEST(DecodeClock, StreamsThatDoNotReorderDecodeWhenShown) {
  struct Case {
    const char* what;
    std::vector<uint32_t> pts;
  } cases[] = {
      {"40 ms apart", {1400, 1440, 1480, 1520, 1560, 1600, 1640}},
      {"29.97 fps in whole ms", {0, 33, 67, 100, 133, 167, 200, 234, 267}},
      {"a lost frame and a stamp 1 ms back", {0, 40, 160, 200, 199, 240, 280}},
      {"past the 32-bit wrap", {0xFFFFFF80u, 0xFFFFFFA8u, 0xFFFFFFD0u, 0xFFFFFFF8u, 0x20, 0x48}},
  };
  for (const Case& c : cases) {
    std::vector<Frame> f;
    for (uint32_t p : c.pts) f.push_back({p, false});
    const auto t = Clocked(f, 0);
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(t[i].nOffset, 0) << c.what << " frame " << i;
      EXPECT_EQ(t[i].dwDecode, f[i].pts) << c.what << " frame " << i;
    }
  }
}

TEST(DecodeClock, ReorderedStreamsDecodeBeforeTheyAreShown) {
  // I0 P3 B1 B2 (one B-frame between references deep) and I0 P4 B2 B1 B3
  // (a B-frame pyramid, two deep), four groups each.
  const auto flat = Pattern({0, 3, 1, 2}, {false, false, true, true}, 1400, 4);
  const auto pyramid = Pattern({0, 4, 2, 1, 3}, {false, false, true, true, true}, 1400, 4);
  struct Case {
    const char* what;
    const std::vector<Frame>& frames;
    uint32_t declared;
    size_t decodable_from;
    uint32_t first_offset;  // of the I-frame
  } cases[] = {
      {"one deep, declared", flat, 1, 0, 40},
      {"pyramid, declared", pyramid, 2, 0, 80},
      {"declared deeper than needed", flat, 3, 0, 120},
      {"one deep, not declared: learnt from the first B-frame", flat, 0, 4, 0},
      {"pyramid, not declared", pyramid, 0, 5, 0},
  };
  for (const Case& c : cases) {
    const auto t = Clocked(c.frames, c.declared);
    EXPECT_EQ(uint32_t(t[0].nOffset), c.first_offset) << c.what;
    ExpectDecodable(c.frames, t, c.decodable_from, c.what);
    // References are decoded ahead of the B-frames shown before them.
    for (size_t i = c.decodable_from; i < t.size(); ++i) {
      if (!c.frames[i].b) {
        EXPECT_GT(t[i].nOffset, 0) << c.what << " frame " << i;
      }
    }
  }
}

// The decode order and stamps an encoder made (the .pts file lists them as
// ffprobe read them from its MP4), with the depth its parameter sets declare.
TEST(DecodeClock, EncoderStampsWithTheirDeclaredDepth) {
  std::ifstream in(vt::test::FixturePath("mp4/h264_bf2.pts"));
  ASSERT_TRUE(in.good());
  std::vector<Frame> f;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    uint32_t ms = 0;
    s >> ms;
    f.push_back({1400 + ms, false});
  }
  ASSERT_GT(f.size(), 50u);
  // B-frames are those shown before a frame already received.
  uint32_t top = 0;
  for (Frame& x : f) {
    x.b = x.pts < top;
    top = std::max(top, x.pts);
  }
  ExpectDecodable(f, Clocked(f, 2), 0, "declared 2");
  ExpectDecodable(f, Clocked(f, 0), 4, "learnt");
}

TEST(DecodeClock, FrameParametersGiveStampIntervalDepthAndKind) {
  MuxFramePara p{};
  p.fFrameInterval = 40.0f;
  p.dwReorderFrames = 1;
  VideoDecodeClock clock;
  p.dwFrameType = FRAME_TYPE_I;
  p.dwTimeStamp = 1400;
  EXPECT_EQ(clock.DecodeBeforePresentation(&p).dwDecode, 1360u);
  p.dwFrameType = FRAME_TYPE_P;
  p.dwTimeStamp = 1520;
  p.dwFrameNum = 1;
  EXPECT_EQ(clock.DecodeBeforePresentation(&p).dwDecode, 1400u);
  p.dwFrameType = FRAME_TYPE_B;
  p.dwTimeStamp = 1440;
  p.dwFrameNum = 2;
  const VideoDecodeClock::Times t = clock.DecodeBeforePresentation(&p);
  EXPECT_EQ(t.dwDecode, 1440u);
  EXPECT_EQ(t.nOffset, 0);
}

}  // namespace
