// Damaged MP4 input: the fixtures cut at every box boundary and at random,
// and mutated with fixed seeds, read in both modes. Every call returns; file
// mode reaches its end, stream mode never stalls.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "iso_builder.h"
#include "iso_reader_util.h"

namespace {

using namespace vt::test::iso;

// Feeds damaged copies of the fixtures to the reader and checks that both modes come to an end.
// Boundaries walks the intact file and collects box edges; one test cuts at those offsets and at
// random ones, the next overwrites random bytes and the size fields at those edges. ReadBothWays
// writes each variant to a scratch file for file mode and feeds the same bytes in pieces for
// stream mode. The last test compares undamaged streams fed whole and byte by byte.
uint32_t Be32At(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Start and end of every box, containers walked into.
void Boundaries(const Bytes& f, size_t at, size_t end, std::set<size_t>* out) {
  static const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                    "dinf", "mvex", "moof", "traf", "udta"};
  while (at + 8 <= end) {
    uint64_t size = Be32At(f, at);
    if (size == 1 && at + 16 <= end) size = (uint64_t(Be32At(f, at + 8)) << 32) | Be32At(f, at + 12);
    // A size of 0 to 7 ends the walk of this level, also the 0 with which a last box may run to
    // the end of the file. Such a box is not recorded.
    if (size < 8 || at + size > end) break;
    // The end of one box is mostly the start of the next; the set keeps one entry for both.
    out->insert(at);
    out->insert(at + size);
    const std::string type(f.begin() + long(at + 4), f.begin() + long(at + 8));
    if (kContainers.count(type)) Boundaries(f, at + 8, at + size, out);
    at += size;
  }
}

// Reads a file both ways; failures name the variant.
void ReadBothWays(const Bytes& data, const std::string& what, size_t piece, const vt::test::ScratchDir& dir) {
  const std::string path = dir.file("v.mp4");
  // A failed ASSERT leaves only this function, which is why the callers ask HasFatalFailure after
  // each call.
  ASSERT_TRUE(WriteFile(path, data));
  Reader f(path);
  // Refusing a damaged file is a valid outcome; only one that opens is read on.
  if (f.status() == ISO_OK) {
    uint32_t last = 0;
    f.All(&last);
    EXPECT_NE(last, ISO_OK) << what;
    if (last == ISO_E_END) EXPECT_EQ(ISODemux_GetProgress(f.handle()), 100u) << what;
  }
  Reader s(uint64_t(0));
  bool stalled = false;
  s.Stream(data, piece, nullptr, &stalled);
  EXPECT_FALSE(stalled) << what;
}

class IsoRobustness : public ::testing::TestWithParam<const char*> {};

TEST_P(IsoRobustness, CutAtEveryBoxBoundaryAndAtRandom) {
  const Bytes file = vt::test::ReadFileBytes(vt::test::FixturePath(std::string("iso_demux/") + GetParam()));
  ASSERT_FALSE(file.empty());
  std::set<size_t> cuts;
  Boundaries(file, 0, file.size(), &cuts);
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) cuts.insert(rng() % file.size());
  vt::test::ScratchDir dir;
  for (size_t cut : cuts) {
    // Box edges include 0 and can include the file size, which would give an empty and an uncut
    // file.
    if (cut == 0 || cut >= file.size()) continue;
    ReadBothWays(Bytes(file.begin(), file.begin() + long(cut)), std::string(GetParam()) + " cut at " +
                 std::to_string(cut), 4093, dir);
    if (HasFatalFailure()) return;
  }
}

TEST_P(IsoRobustness, MutatedWithFixedSeeds) {
  const Bytes file = vt::test::ReadFileBytes(vt::test::FixturePath(std::string("iso_demux/") + GetParam()));
  ASSERT_FALSE(file.empty());
  std::set<size_t> boxes;
  Boundaries(file, 0, file.size(), &boxes);
  const std::vector<size_t> starts(boxes.begin(), boxes.end());
  vt::test::ScratchDir dir;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Bytes m = file;
    // Bytes anywhere, and box sizes in particular: zero, tiny, huge, random.
    for (int k = 0; k < 8; ++k) m[rng() % m.size()] = uint8_t(rng());
    for (int k = 0; k < 2 && !starts.empty(); ++k) {
      const size_t at = starts[rng() % starts.size()];
      // Box ends are among these offsets too, so one can be the file size, where no four bytes are
      // left to overwrite.
      if (at + 4 > m.size()) continue;
      static const uint32_t kSizes[] = {0, 1, 7, 0xFFFFFFF0u, 0x7FFFFFFFu};
      // Seeds 3, 6, 9 and so on write random sizes, the others one from the table.
      const uint32_t v = (seed % 3 == 0) ? uint32_t(rng()) : kSizes[rng() % 5];
      const Bytes b = U32(v);
      std::copy(b.begin(), b.end(), m.begin() + long(at));
    }
    // Odd seeds use pieces from 98 bytes (seed 1) to 3784 (seed 39), even ones 7 bytes.
    ReadBothWays(m, std::string(GetParam()) + " seed " + std::to_string(seed), seed % 2 ? 1 + seed * 97 : 7, dir);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IsoRobustness,
                         ::testing::Values("end.mp4", "front.mp4", "frag.mp4", "hev1_frag.mp4", "alaw.mov"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // gtest wants only letters, digits and underscores in these names:
                           // end.mp4 becomes end_mp4.
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// Byte by byte, the fixtures that stream: the same frames as whole.
TEST(IsoRobustness, OneBytePieces) {
  for (const char* name : {"front.mp4", "frag.mp4"}) {
    const Bytes file = vt::test::ReadFileBytes(vt::test::FixturePath(std::string("iso_demux/") + name));
    Reader whole(uint64_t(0)), bytes(uint64_t(0));
    const std::vector<Frame> a = whole.Stream(file, 0), b = bytes.Stream(file, 1);
    // The fixed count keeps two equally short results from passing.
    ASSERT_EQ(a.size(), 274u) << name;
    ASSERT_EQ(b.size(), a.size()) << name;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].data, b[i].data) << name << " " << i;
  }
}

}  // namespace
