// Frames with the container packets they came in (flag 1), in program and
// transport streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Demux/IDMXPSDemux.h"
#include "Demux/IDMXTSDemux.h"
#include "IDemux.h"
#include "files.h"
#include "ps_fixture.h"

using namespace idmxtest;
using Bytes = std::vector<uint8_t>;

namespace {

struct Rec {
  Bytes packets, es;
  uint32_t codec, ts;
};

// Drives a demuxer object directly, as the manager does, and keeps the
// records' container and elementary data.
std::vector<Rec> Records(IDMXBaesDemux* d, uint32_t format, uint32_t flags, const Bytes& in) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = format;
  p.nFlags = flags;
  p.unCountOrPath.nValue = 1;
  EXPECT_EQ(d->Init(&p), 0u);
  std::vector<Rec> out;
  DemuxerFrameRecord r;
  auto take = [&]() {
    std::memset(&r, 0, sizeof r);
    if (d->GetFrame(&r) != 0) return false;
    Rec x;
    x.packets.assign(r.pData, r.pData + r.nLength);
    if (r.pElemData) x.es.assign(r.pElemData, r.pElemData + r.nElemLength);
    x.codec = r.nCodec;
    x.ts = r.nTimeStamp;
    out.push_back(x);
    return true;
  };
  size_t off = 0;
  while (off < in.size()) {
    uint32_t rem = 0;
    const uint32_t res = d->InputData(in.data() + off, uint32_t(in.size() - off), &rem);
    off = in.size() - rem;
    if (res == 0) take();
    else if (res == 0x80000002) break;
    else ADD_FAILURE() << std::hex << res;
  }
  for (int i = 0; i < 64; ++i) {
    uint32_t rem = 0;
    const uint32_t res = d->InputData(nullptr, 0xFFFFFFFFu, &rem);
    if (res != 0 || !take()) break;
  }
  d->Release();
  return out;
}

TEST(ContainerPackets, PacketsAreTheInputAndFramesTheElementaryData) {
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"));
  const Bytes ps = WritePs(ReadTsPes(ts), PsOptions()).bytes;
  struct Case {
    const char* what;
    uint32_t format;
    const Bytes* in;
  } cases[] = {{"PS", 2, &ps}, {"TS", 3, &ts}};
  for (const Case& c : cases) {
    std::unique_ptr<IDMXBaesDemux> a(c.format == 2 ? static_cast<IDMXBaesDemux*>(new IDMXPSDemux())
                                                   : new IDMXTSDemux());
    std::unique_ptr<IDMXBaesDemux> b(c.format == 2 ? static_cast<IDMXBaesDemux*>(new IDMXPSDemux())
                                                   : new IDMXTSDemux());
    const std::vector<Rec> with = Records(a.get(), c.format, 0x01, *c.in);
    const std::vector<Rec> without = Records(b.get(), c.format, 0, *c.in);
    Bytes all;
    for (const Rec& r : with) all.insert(all.end(), r.packets.begin(), r.packets.end());
    EXPECT_TRUE(all == *c.in) << c.what << ": " << all.size() << " of " << c.in->size();
    // The same frames of each stream in the same order (with one frame under
    // assembly, audio and video leave in another interleaving).
    ASSERT_EQ(with.size(), without.size()) << c.what;
    for (uint32_t codec : {0x100u, 0x2001u}) {
      std::vector<const Rec*> x, y;
      for (const Rec& r : with) if (r.codec == codec) x.push_back(&r);
      for (const Rec& r : without) if (r.codec == codec) y.push_back(&r);
      ASSERT_EQ(x.size(), y.size()) << c.what << " " << codec;
      for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_TRUE(x[i]->es == y[i]->packets) << c.what << " " << i;
        EXPECT_EQ(x[i]->ts, y[i]->ts) << c.what << " " << i;
      }
    }
  }
}

TEST(ContainerPackets, ThroughTheInterface) {
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"));
  const Bytes ps = WritePs(ReadTsPes(ts), PsOptions()).bytes;
  // Without waiting for key frames every frame leaves, so the packets of all
  // frames make up the input again, however it is cut.
  for (uint32_t seed : {0u, 4u}) {
    const FeedResult r = FeedPs(ps, seed ? CutsRandom(ps.size(), seed, 8192) : std::vector<size_t>{}, 0x05);
    ASSERT_TRUE(r.errors.empty()) << std::hex << r.errors[0];
    Bytes all;
    for (const Frame& f : r.frames) all.insert(all.end(), f.data.begin(), f.data.end());
    EXPECT_TRUE(all == ps) << seed;
  }
  // Not together with re-splitting.
  const FeedResult both = FeedPs(ps, {}, 0x11);
  ASSERT_FALSE(both.errors.empty());
  EXPECT_EQ(both.errors[0], 0x80000000u);
}

// With damaged frames asked for, bytes skipped before a unit leave as a
// packets-only frame; the packets of all frames still make up the input.
TEST(ContainerPackets, SkippedBytesLeaveAsPacketsOnlyFrame) {
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"));
  const PsLayout L = WritePs(ReadTsPes(ts), PsOptions());
  Bytes ps = L.bytes;
  const Bytes garbage = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const size_t at = L.unit_starts[40];
  ps.insert(ps.begin() + long(at), garbage.begin(), garbage.end());
  struct Case {
    uint32_t flags;
    bool whole;
  } cases[] = {{0x07, true}, {0x05, false}};
  for (const Case& c : cases) {
    const FeedResult r = FeedPs(ps, CutsRandom(ps.size(), 6, 4096), c.flags);
    Bytes all;
    size_t cuts = 0;
    for (const Frame& f : r.frames) {
      all.insert(all.end(), f.data.begin(), f.data.end());
      if (f.codec == 0xEDED) {
        ++cuts;
        EXPECT_TRUE(std::search(f.data.begin(), f.data.end(), garbage.begin(), garbage.end()) != f.data.end());
      }
    }
    EXPECT_EQ(all == ps, c.whole) << c.flags;
    EXPECT_EQ(cuts, c.whole ? 1u : 0u) << c.flags;
  }
}

}  // namespace
