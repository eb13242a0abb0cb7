// Damaged input: seeded mutations of the fixtures go through the split loop.
// Every call gets an exact-size heap copy, so a read past the input shows
// under the sanitizers. Truncation is covered by the one-byte split of the
// fixture tests: after each byte the reader sees exactly that prefix.
#include <gtest/gtest.h>

#include <random>

#include "files.h"
#include "mpeg2_test_util.h"

namespace {

using namespace mpeg2test;

struct Field {
  size_t at;
  int width;  // 1 or 2 bytes
};

// Length-like fields: behind each start code (PES / map length, header data
// length, pack stuffing) and, in TS, the adaptation field length, pointer
// field and section length of each packet.
std::vector<Field> LengthFields(const Bytes& d, bool ts) {
  std::vector<Field> f;
  for (size_t i = 0; i + 14 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      f.push_back({i + 4, 2});
      f.push_back({i + 8, 1});
      if (d[i + 3] == 0xBA) f.push_back({i + 13, 1});
      if (d[i + 3] == 0xBC) {
        f.push_back({i + 8, 2});
        f.push_back({i + 10, 2});
        f.push_back({i + 14, 2});
      }
    }
  }
  if (ts) {
    for (size_t i = 0; i + 188 <= d.size(); i += 188) {
      f.push_back({i + 4, 1});
      f.push_back({i + 5, 1});
      f.push_back({i + 6, 2});
      f.push_back({i + 15, 2});
    }
  }
  return f;
}

void Mutate(Bytes& d, const std::vector<Field>& fields, std::mt19937& rng) {
  int kind = int(rng() % 3);
  if (kind == 0 || fields.empty()) {
    size_t at = rng() % d.size();
    d[at] ^= uint8_t(1 + rng() % 255);
    return;
  }
  const Field& f = fields[rng() % fields.size()];
  if (f.at + size_t(f.width) > d.size()) return;
  uint32_t v = f.width == 2 ? uint32_t(d[f.at] << 8 | d[f.at + 1]) : d[f.at];
  uint32_t max = f.width == 2 ? 0xFFFF : 0xFF;
  switch (rng() % 4) {
    case 0: v = 0; break;
    case 1: v = max; break;
    case 2: v = (v + 1) & max; break;
    default: v = (v - 1) & max; break;
  }
  if (f.width == 2) {
    d[f.at] = uint8_t(v >> 8);
    d[f.at + 1] = uint8_t(v);
  } else {
    d[f.at] = uint8_t(v);
  }
}

struct Source {
  const char* file;
  uint32_t system, video, audio;
};

TEST(Mpeg2Robustness, MutatedStreamsNeverCrashOrStall) {
  const Source sources[] = {
      {"mpeg2/h264_aac.ts", kMpeg2SystemTs, 0, 0},
      {"mpeg2/h265_aac.ts", kMpeg2SystemTs, 0, 0},
      {"mpeg2/h264_mp2_map.mpg", kMpeg2SystemPs, 0, 0},
      {"mpeg2/h264_mp2_e0.mpg", kMpeg2SystemPs, 0x1B, 0x03},
      {"mpeg2/mpeg1.mpg", kMpeg2SystemPs, 0x02, 0},
  };
  std::mt19937 rng(20261226);
  for (const Source& s : sources) {
    bool ok = false;
    Bytes base = vt::test::ReadFileBytes(vt::test::FixturePath(s.file), &ok);
    ASSERT_TRUE(ok) << s.file;
    base.resize(std::min<size_t>(base.size(), 40000));
    std::vector<Field> fields = LengthFields(base, s.system == kMpeg2SystemTs);
    for (int round = 0; round < 400; ++round) {
      Bytes d = base;
      int mutations = 1 + int(rng() % 8);
      for (int m = 0; m < mutations; ++m) Mutate(d, fields, rng);
      Reader r(s.system, 16, s.video, s.audio);
      uint32_t seed = rng();
      std::mt19937 pieces(seed);
      RunResult run = mpeg2test::Run(r, d, [&] { return size_t(1 + pieces() % 5000); });
      ASSERT_FALSE(run.stalled) << s.file << " round " << round << " seed " << seed;
    }
  }
}

// Every call either consumes a byte, hands out a record or asks for more,
// whatever the bytes: random data in both systems.
TEST(Mpeg2Robustness, RandomBytesAreSteppedOver) {
  std::mt19937 rng(7);
  for (uint32_t system : {kMpeg2SystemPs, kMpeg2SystemTs}) {
    for (int round = 0; round < 20; ++round) {
      Bytes d(5000 + rng() % 5000);
      for (auto& b : d) {
        uint32_t x = rng() % 8;
        b = x < 3 ? 0 : x == 3 ? 1 : x == 4 ? 0x47 : uint8_t(rng());
      }
      Reader r(system, 4, 0x1B, 0x03 * (round & 1));
      RunResult run = mpeg2test::Run(r, d, [&] { return size_t(1 + rng() % 700); });
      ASSERT_FALSE(run.stalled) << round;
    }
  }
}

}  // namespace
