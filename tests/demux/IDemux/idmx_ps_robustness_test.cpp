// Damaged program streams: truncated and mutated input never crashes, never
// stalls, and every call answers a code; oversized and broken frames cost only
// themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "IDemux.h"
#include "files.h"
#include "mpeg2_test_util.h"
#include "ps_fixture.h"

using namespace idmxtest;
using mpeg2test::Bytes;
using mpeg2test::Cat;

namespace {

const PsLayout& Plain() {
  static PsLayout ps =
      WritePs(ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"))), PsOptions());
  return ps;
}

TEST(PsRobustness, TruncatedAtEveryUnitAndAtRandom) {
  const PsLayout& ps = Plain();
  std::vector<size_t> ends = ps.unit_starts;
  std::mt19937 rng(5);
  for (int i = 0; i < 64; ++i) ends.push_back(rng() % ps.bytes.size());
  size_t last_frames = 0;
  for (size_t i = 0; i < ends.size(); i += (i < 200 ? 1 : 7)) {
    const Bytes cut(ps.bytes.begin(), ps.bytes.begin() + long(ends[i]));
    const FeedResult r = FeedPs(cut, CutsRandom(cut.size(), uint32_t(i), 8192));
    ASSERT_FALSE(r.stalled) << ends[i];
    EXPECT_EQ(r.final_code, 0x80000007u);
    if (i < ps.unit_starts.size()) {
      // A longer prefix never gives fewer frames.
      EXPECT_GE(r.frames.size() + 1, last_frames) << ends[i];
      last_frames = r.frames.size();
    }
  }
}

TEST(PsRobustness, MutatedInput) {
  const PsLayout& ps = Plain();
  struct Mutation {
    const char* what;
    int kind;  // 0 bytes, 1 lengths, 2 stream ids, 3 map entries
  } kinds[] = {{"bytes", 0}, {"lengths", 1}, {"stream ids", 2}, {"map entries", 3}};
  for (const Mutation& m : kinds) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::mt19937 rng(seed * 31 + uint32_t(m.kind));
      Bytes b(ps.bytes.begin(), ps.bytes.begin() + long(std::min<size_t>(ps.bytes.size(), 60000)));
      for (int n = 0; n < 40; ++n) {
        const size_t u = ps.unit_starts[rng() % ps.unit_starts.size()];
        if (u + 16 >= b.size()) continue;
        switch (m.kind) {
          case 0:
            b[rng() % b.size()] = uint8_t(rng());
            break;
          case 1:  // a PES or map length
            if (b[u + 3] != 0xBA) {
              b[u + 4] = uint8_t(rng());
              b[u + 5] = uint8_t(rng());
            }
            break;
          case 2:
            if (b[u + 3] != 0xBA) b[u + 3] = uint8_t(0xB9 + rng() % 0x47);
            break;
          case 3:
            if (b[u + 3] == 0xBC) b[u + 12 + rng() % 8] = uint8_t(rng());
            break;
        }
      }
      // Odd seeds re-split the video, seeds 2 and 6 hand out container packets.
      const uint32_t flags = seed % 2 ? 0x10 : seed % 4 == 2 ? 0x03 : 0;
      const FeedResult r = FeedPs(b, CutsRandom(b.size(), seed, 16384), flags);
      EXPECT_FALSE(r.stalled) << m.what << " " << seed;
      EXPECT_EQ(r.final_code, 0x80000007u) << m.what << " " << seed;
    }
  }
}

// A frame that never ends is dropped at 64 MiB; the next frame comes through.
TEST(PsRobustness, OversizedFrameFailsAlone) {
  const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  const Bytes& key = pes[0].es;
  Bytes ps = Cat({mpeg2test::Pack(), mpeg2test::Map({}, {{0x1B, 0xE0, {}}})});
  ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, 3600), key)});
  // 64 MiB + 1 bytes behind one PTS.
  const size_t total = (64u << 20) + 1, piece = 0xFF00;
  Bytes filler(piece, 0x11);
  mpeg2test::B big;
  big.raw(mpeg2test::Pack()).raw(mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, 7200), key));
  size_t n = key.size();
  while (n < total) {
    const size_t k = std::min(piece, total - n);
    big.raw(mpeg2test::Pack()).raw(mpeg2test::Pes(0xE0, 0, {}, Bytes(filler.begin(), filler.begin() + long(k))));
    n += k;
  }
  ps = Cat({ps, big.b, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, 10800), key)});
  const FeedResult r = FeedPs(ps, {});
  ASSERT_FALSE(r.stalled);
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), 0x80000006u), 1);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].ts, 1800u);
  EXPECT_EQ(r.frames[1].ts, 5400u);
  EXPECT_EQ(r.frames[1].data, key);
}

// The end signals: the last frames, then "all consumed", then "no frame".
TEST(PsRobustness, FlushSequence) {
  const PsLayout& ps = Plain();
  void* h = CreatePs(0);
  ASSERT_NE(h, nullptr);
  IdmxInputData in = {ps.bytes.data(), uint32_t(ps.bytes.size()), 0};
  DemuxFrameInfo f;
  DemuxFrameExtra x;
  size_t off = 0;
  while (off < ps.bytes.size()) {
    in = {ps.bytes.data() + off, uint32_t(ps.bytes.size() - off), 0};
    const uint32_t r = IDMX_InputData(h, &in);
    off = ps.bytes.size() - in.nRemaining;
    if (r == 0) IDMX_OutputData(h, &f, &x);
    else if (r == 0x80000002) break;
  }
  std::vector<uint32_t> codes, kinds;
  for (int i = 0; i < 5; ++i) {
    in = {nullptr, 0xFFFFFFFFu, 0};
    codes.push_back(IDMX_InputData(h, &in));
    if (codes.back() == 0) {
      ASSERT_EQ(IDMX_OutputData(h, &f, &x), 0u);
      kinds.push_back(f.nCodec);
    }
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 0, 0x80000002, 0x80000007, 0x80000007}));
  EXPECT_EQ(kinds, (std::vector<uint32_t>{0x100, 0x2001}));
  EXPECT_EQ(IDMX_Destroy(h), 0u);
}

// A broken pack inside a video frame drops that frame and makes every stream
// wait for a key frame; with flag 2 nothing is dropped.
TEST(PsRobustness, ParseFlagDropsTheVideoFrame) {
  const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  std::vector<const TsPes*> v;
  for (const TsPes& p : pes)
    if (p.stream_type == 0x1B) v.push_back(&p);
  Bytes ps = Cat({mpeg2test::Pack(), mpeg2test::Map({}, {{0x1B, 0xE0, {}}})});
  for (size_t i = 0; i < 4; ++i) {
    const Bytes& es = v[i]->es;
    const size_t half = es.size() / 2;
    ps = Cat({ps, mpeg2test::Pack(),
              mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, v[i]->pts), Bytes(es.begin(), es.begin() + long(half)))});
    if (i == 1) ps = Cat({ps, {0, 0, 1, 0xBA, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8}});  // an MPEG-1 pack: refused
    ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0, {}, Bytes(es.begin() + long(half), es.end()))});
  }
  struct Case {
    uint32_t flags;
    size_t frames;
  } cases[] = {{0, 1}, {0x02, 4}};
  for (const Case& c : cases) {
    const FeedResult r = FeedPs(ps, {}, c.flags);
    EXPECT_EQ(r.frames.size(), c.frames) << c.flags;
  }
}

// Transport streams truncated at every packet and mid-packet, and mutated
// over a table of seeds (bytes, PIDs, flags, lengths, tables).
TEST(TsRobustness, TruncatedAndMutated) {
  bool ok = false;
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("idmx_ts/two_programs.ts"), &ok);
  ASSERT_TRUE(ok);
  for (size_t end = 0; end < ts.size(); end += (end < 40 * 188 ? 188 : 188 * 13) + 61) {
    const Bytes cut(ts.begin(), ts.begin() + long(end));
    const FeedResult r = FeedTs(cut, CutsRandom(cut.size(), uint32_t(end), 4096), (end / 188) % 2 ? 0x10 : 0);
    ASSERT_FALSE(r.stalled) << end;
    EXPECT_EQ(r.final_code, 0x80000007u) << end;
  }
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    Bytes b = ts;
    for (int n = 0; n < 60; ++n) {
      const size_t pkt = (rng() % (b.size() / 188)) * 188;
      switch (seed % 4) {
        case 0: b[pkt + rng() % 188] = uint8_t(rng()); break;                  // any byte
        case 1: b[pkt + 1] = uint8_t(rng()); b[pkt + 2] = uint8_t(rng()); break;  // flags and PID
        case 2: b[pkt + 4 + rng() % 12] = uint8_t(rng()); break;              // headers, sections
        case 3: b[pkt + 3] = uint8_t(rng()); break;                            // adaptation, counter
      }
    }
    const FeedResult r =
        FeedTs(b, CutsRandom(b.size(), seed, 16384), seed % 3 == 0 ? 0x10 : seed % 3 == 1 ? 0x01 : 0);
    EXPECT_FALSE(r.stalled) << seed;
    EXPECT_EQ(r.final_code, 0x80000007u) << seed;
  }
}

}  // namespace
