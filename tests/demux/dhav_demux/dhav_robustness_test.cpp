// Damaged DHAV streams through the reader, the demuxer class and IDemux (the
// public interface meets them in its own test): the fixtures cut at their
// chunks and at random points, and mutated. Every call returns a code, every reader call consumes a byte
// or asks for more, nothing is read past the input (under the sanitizers),
// and a damaged chunk costs that chunk alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Demux/IDMXDHAVDemux.h"
#include "IDemux.h"
#include "dhav_demux.h"
#include "dhav_source.h"
#include "files.h"
#include "idmx_class_driver.h"
#include "ps_fixture.h"

namespace {

using dhavtest::Bytes;

struct Stream {
  const char* name;
  dhavtest::Made made;
};

const std::vector<Stream>& Streams() {
  static const std::vector<Stream> streams = [] {
    const std::string dir = vt::test::FixturePath("dhav/");
    dhavtest::Source a;
    a.video = dir + "src.h264";
    a.alaw = dir + "src.alaw";
    dhavtest::Source b;
    b.video = dir + "src.h265";
    b.hevc = true;
    return std::vector<Stream>{{"h264_alaw", dhavtest::MakeDhav(a)}, {"h265", dhavtest::MakeDhav(b)}};
  }();
  return streams;
}

// The reader over the stream in pieces of `step` bytes, each call on an
// exact-size copy of the bytes in hand.
void ReadAll(const Bytes& s, size_t step) {
  DhavDemuxCreatePara p = {};
  ASSERT_EQ(DHAVDemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> mem((p.memory_size + 7) / 8);
  p.memory = mem.data();
  void* h = nullptr;
  ASSERT_EQ(DHAVDemux_Create(&p, &h), 0u);
  DHAVDemux_SetErrorCallBack(h, [](ErrorDetail*, void*) {}, nullptr);
  Bytes held;
  for (size_t fed = 0; fed < s.size();) {
    const size_t n = std::min(step, s.size() - fed);
    held.insert(held.end(), s.begin() + long(fed), s.begin() + long(fed + n));
    fed += n;
    for (;;) {
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(held.size() + 1));
      if (!held.empty()) std::memcpy(copy, held.data(), held.size());
      DhavDemuxProcessPara pp = {copy, uint32_t(held.size()), 0, nullptr};
      const uint32_t r = DHAVDemux_Process(h, &pp);
      ASSERT_LE(pp.remaining, held.size());
      const size_t used = held.size() - pp.remaining;
      ASSERT_TRUE(r == 1 || used > 0) << "result " << std::hex << r << " without a byte consumed";
      ASSERT_TRUE(r == 0 || r == 1 || r == 0x80000004u || r == 0x80000006u) << std::hex << r;
      if (pp.output != nullptr) {
        const uint8_t* d = pp.output->payload;
        ASSERT_TRUE(d >= copy && d + pp.output->payload_length <= copy + held.size()) << "payload outside the input";
      }
      std::free(copy);
      held.erase(held.begin(), held.begin() + long(used));
      if (r == 1) break;
    }
  }
}

// The demuxer class as the IDemux manager feeds it.
std::vector<idmxtest::ClassFrame> DemuxClass(const Bytes& s, const std::vector<size_t>& cuts, uint32_t flags) {
  idmxtest::ClassDriver<IDMXDHAVDemux> d(flags, 0x100, 0x7111);
  d.Feed(s, cuts);
  for (uint32_t r : d.results) EXPECT_EQ(r, 0x80000006u);
  return d.frames;
}

void ThroughIDemux(const Bytes& s, const std::vector<size_t>& cuts, uint32_t flags) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 0x8001;
  p.nFlags = flags;
  void* h = nullptr;
  ASSERT_EQ(IDMX_Create(&p, &h), 0u);
  IDMX_SetErrorCallBack(h, [](DemuxErrorMsg*, void*, ErrorDetail*) {}, nullptr, nullptr);
  const idmxtest::FeedResult r = idmxtest::Feed(h, s, cuts, 4u << 20);
  EXPECT_FALSE(r.stalled);
  IDMX_Destroy(h);
}

void Everywhere(const Bytes& s, uint32_t seed) {
  ReadAll(s, s.size() + 1);
  ReadAll(s, 1 + seed % 997);
  DemuxClass(s, idmxtest::CutsRandom(s.size(), seed, 4096), 0);
  DemuxClass(s, {}, IDMX_FLAG_WITH_PACKETS);
  ThroughIDemux(s, idmxtest::CutsRandom(s.size(), seed + 1, 8192), 0x0A);
  ThroughIDemux(s, {}, 0x0B);
}

TEST(DhavRobustness, TruncatedAtChunksAndAtRandomPoints) {
  for (const Stream& st : Streams()) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(st.made.ok) << st.made.error;
    const Bytes& s = st.made.stream;
    std::vector<size_t> ends = st.made.starts;
    std::mt19937 rng(5);
    for (int i = 0; i < 24; ++i) ends.push_back(rng() % s.size());
    for (size_t k = 0; k < ends.size(); k += (k < 12 ? 1 : 13)) {
      for (size_t back : {size_t(0), size_t(1), size_t(17)}) {
        if (ends[k] < back) continue;
        SCOPED_TRACE(ends[k] - back);
        Everywhere(Bytes(s.begin(), s.begin() + long(ends[k] - back)), uint32_t(k));
      }
    }
  }
}

// The chunk that holds byte `pos`, and whether the byte is in its length field.
size_t ChunkAt(const dhavtest::Made& m, size_t pos, bool* in_length) {
  size_t k = 0;
  while (k + 1 < m.starts.size() && m.starts[k + 1] <= pos) ++k;
  const size_t off = pos - m.starts[k];
  *in_length = off >= 12 && off < 16;
  return k;
}

TEST(DhavRobustness, MutatedChunksCostThemselvesAlone) {
  const uint32_t seeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
  for (const Stream& st : Streams()) {
    SCOPED_TRACE(st.name);
    const dhavtest::Made& m = st.made;
    ASSERT_TRUE(m.ok) << m.error;
    for (uint32_t seed : seeds) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      Bytes s = m.stream;
      const int count = 1 + int(rng() % 6);
      std::vector<bool> touched(m.starts.size(), false);
      bool length_hit = false;
      for (int i = 0; i < count; ++i) {
        const size_t pos = rng() % s.size();
        s[pos] = uint8_t(rng());
        bool in_length = false;
        touched[ChunkAt(m, pos, &in_length)] = true;
        length_hit = length_hit || in_length;
      }
      Everywhere(s, seed);
      // A length field that claims more than the chunk holds swallows the
      // chunks behind it, or waits for bytes that never come; damage
      // anywhere else costs the chunk it hits.
      if (length_hit) continue;
      const std::vector<idmxtest::ClassFrame> frames = DemuxClass(s, idmxtest::CutsRandom(s.size(), seed), 0);
      size_t next = 0;
      for (size_t k = 0; k < m.starts.size(); ++k) {
        if (touched[k] || m.media_index[k] == SIZE_MAX) continue;
        const Bytes& want = m.chunks[m.media_index[k]].payload;
        while (next < frames.size() && frames[next].data != want) ++next;
        ASSERT_LT(next, frames.size()) << "the undamaged chunk at " << m.starts[k] << " was lost";
        ++next;
      }
    }
  }
}

}  // namespace
