// Damaged own-format streams through the reader, the demuxer and both probe
// roads: every fixture cut at its unit boundaries and at random points, and
// mutated. Every call returns, every reader call consumes a byte or asks for
// more, and (under the sanitizers) nothing is read past the input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IDemux.h"
#include "files.h"
#include "inspect_zav.h"
#include "ps_fixture.h"
#include "zav_builder.h"
#include "zav_stream.h"

namespace {

using zavtest::Bytes;

const char* const kFixtures[] = {"zav/av_ip.zav", "zav/av_b.zav", "zav/av_aac.zav"};

Bytes Fixture(const char* name) { return vt::test::ReadFileBytes(vt::test::FixturePath(name)); }

// Offsets where the units of a clean stream begin: header, groups, blocks.
std::vector<size_t> UnitStarts(const Bytes& s) {
  std::vector<size_t> out = {0, 40};
  size_t pos = 40;
  while (pos + 20 <= s.size()) {
    if (vt::LoadLE32(&s[pos]) == 1 && pos + 48 <= s.size()) {
      pos += 48;
    } else {
      pos += 20 + vt::LoadLE32(&s[pos + 16]);
    }
    out.push_back(pos);
  }
  return out;
}

// The reader over the stream in pieces of `step` bytes, each call on an
// exact-size copy of the bytes in hand.
void ReadAll(const Bytes& s, size_t step) {
  ZavDemuxCreatePara p = {};
  p.header = s.data();
  ASSERT_EQ(ZAVDemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> mem((p.memory_size + 7) / 8);
  p.memory = mem.data();
  void* h = nullptr;
  if (ZAVDemux_Create(&p, &h) != 0) return;
  ZAVDemux_SetErrorCallBack(h, [](ErrorDetail*, void*) {}, nullptr);
  Bytes held;
  for (size_t fed = 40; fed < s.size();) {
    const size_t n = std::min(step, s.size() - fed);
    held.insert(held.end(), s.begin() + long(fed), s.begin() + long(fed + n));
    fed += n;
    const size_t in_hand = held.size();
    for (size_t calls = 0;; ++calls) {
      ASSERT_LE(calls, in_hand + 1) << "the reader makes no progress";
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(held.size() + 1));
      std::memcpy(copy, held.data(), held.size());
      ZavDemuxProcessPara pp = {copy, uint32_t(held.size()), 0, 0, nullptr};
      ASSERT_EQ(ZAVDemux_Process(&pp, h), 0u);
      ASSERT_LE(pp.remaining, held.size());
      const size_t used = held.size() - pp.remaining;
      if (used == 0) {
        EXPECT_EQ(pp.output, nullptr) << "output without consuming";
      }
      if (pp.output != nullptr) {
        const uint8_t* d = pp.output->data;
        ASSERT_TRUE(d >= copy && d + pp.output->length <= copy + held.size()) << "output outside the input";
      }
      std::free(copy);
      held.erase(held.begin(), held.begin() + long(used));
      if (used == 0) break;
    }
  }
}

// The demuxer through IDemux as the demux manager feeds it.
void DemuxAll(const Bytes& s, const std::vector<size_t>& cuts, uint32_t flags) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 1;
  p.nFlags = flags;
  p.nVideoCodec = 0x100;
  void* h = nullptr;
  ASSERT_EQ(IDMX_Create(&p, &h), 0u);
  IDMX_SetErrorCallBack(h, [](DemuxErrorMsg*, void*, ErrorDetail*) {}, nullptr, nullptr);
  std::vector<uint8_t> head(s.begin(), s.begin() + long(std::min<size_t>(40, s.size())));
  IdmxInputData in = {head.data(), uint32_t(head.size()), uint32_t(head.size())};
  IDMX_InputData(h, &in);
  idmxtest::Feed(h, s, cuts, 64u << 20);
  IDMX_Destroy(h);
}

void ProbeBoth(const Bytes& s) {
  std::vector<uint8_t> copy(s);
  InspectSummary sum = {};
  InspectMediaInfo info = {};
  inspect_zav_stream(copy.data(), uint32_t(copy.size()), &sum, &info);
  vt::test::ScratchDir dir;
  const std::string path = dir.file("probe.bin");
  ASSERT_TRUE(vt::test::WriteFileBytes(path, s.data(), s.size()));
  ZV_FILE_HANDLE f = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> work(kInspectZavFileRead);
  InspectSummary fsum = {};
  InspectMediaInfo finfo = {};
  inspect_zav_file(f, &fsum, work.data(), uint32_t(work.size()), &finfo);
  ZV_CloseFile(f);
}

void Everywhere(const Bytes& s, uint32_t seed) {
  if (s.size() < 40) {
    ProbeBoth(s);
    return;
  }
  ReadAll(s, s.size());
  ReadAll(s, 1 + seed % 997);
  DemuxAll(s, {}, 0x0A);
  DemuxAll(s, idmxtest::CutsRandom(s.size(), seed, 4096), 0x0B);
  ProbeBoth(s);
}

TEST(ZavRobustness, TruncatedAtUnitsAndAtRandomPoints) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Bytes s = Fixture(name);
    ASSERT_GT(s.size(), 1000u);
    std::vector<size_t> ends = UnitStarts(s);
    ASSERT_GT(ends.size(), 300u);
    std::mt19937 rng(5);
    for (int i = 0; i < 24; ++i) ends.push_back(rng() % s.size());
    for (size_t k = 0; k < ends.size(); k += (k < 12 ? 1 : 17)) {
      const size_t end = std::min(ends[k], s.size());
      SCOPED_TRACE(end);
      for (size_t back : {size_t(0), size_t(1)}) {
        if (end < back) continue;
        Everywhere(Bytes(s.begin(), s.begin() + long(end - back)), uint32_t(k));
      }
    }
  }
}

TEST(ZavRobustness, Mutated) {
  const uint32_t seeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Bytes clean = Fixture(name);
    for (uint32_t seed : seeds) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      Bytes s = clean;
      // Bytes changed at random, and now and then in the headers' fields
      // (the first 64 bytes of a unit), where damage matters most.
      const std::vector<size_t> units = UnitStarts(clean);
      const int changes = 1 + int(rng() % 24);
      for (int i = 0; i < changes; ++i) {
        size_t at = rng() % s.size();
        if (rng() % 2 == 0) at = std::min(s.size() - 1, units[rng() % units.size()] + rng() % 64);
        s[at] = uint8_t(rng());
      }
      if (seed % 3 == 0) {
        const size_t from = rng() % s.size(), to = std::min(s.size(), from + 1 + rng() % 4096);
        s.erase(s.begin() + long(from), s.begin() + long(to));
      }
      Everywhere(s, seed);
    }
  }
}

}  // namespace
