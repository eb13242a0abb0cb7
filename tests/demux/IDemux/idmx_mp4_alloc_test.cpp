// What MP4 input can make the demux library allocate: real bytes and fixed
// buffers, whatever sizes the boxes claim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "IDemux.h"
#include "alloc_count.h"
#include "files.h"
#include "iso_builder.h"

namespace {

using namespace vt::test::iso;

constexpr long long kMiB = 1 << 20;

IdmxCreatePara Para(const char* path) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof(p));
  p.nSystemFormat = IDMX_SYSTEM_MPEG4;
  p.nFlags = 0xA;
  p.unCountOrPath.pszPath = path;
  return p;
}

// Reads the file through IDemux in file mode; the peak of bytes held above
// what was held before.
long long FilePeak(const std::string& path, int* frames) {
  vt::alloc::ResetPeak();
  const long long base = vt::alloc::Held();
  IdmxCreatePara p = Para(path.c_str());
  void* h = nullptr;
  *frames = 0;
  if (IDMX_Create(&p, &h) == 0) {
    static DemuxFrameInfo frame;
    static DemuxFrameExtra extra;
    for (int i = 0; i < 100000; ++i) {
      const uint32_t r = IDMX_OutputData(h, &frame, &extra);
      if (r == 0 && frame.nEndOfInput) break;
      if (r == 0) ++*frames;
      else if (r != IDMX_E_DATA) break;
    }
    IDMX_Destroy(h);
  }
  return vt::alloc::Peak() - base;
}

// Stream mode in 64-KiB pieces.
long long StreamPeak(const Bytes& data) {
  vt::alloc::ResetPeak();
  const long long base = vt::alloc::Held();
  IdmxCreatePara p = Para(nullptr);
  void* h = nullptr;
  if (IDMX_Create(&p, &h) == 0) {
    Bytes pending;
    for (size_t pos = 0; pos < data.size(); pos += 65536) {
      pending.insert(pending.end(), data.begin() + long(pos), data.begin() + long(std::min(data.size(), pos + 65536)));
      for (int i = 0; i < 10000 && !pending.empty(); ++i) {
        IdmxInputData in = {pending.data(), uint32_t(pending.size()), uint32_t(pending.size())};
        const uint32_t r = IDMX_InputData(h, &in);
        const size_t used = pending.size() - std::min<size_t>(in.nRemaining, pending.size());
        pending.erase(pending.begin(), pending.begin() + long(used));
        if (r != 0 || used == 0) break;
      }
    }
    IDMX_Destroy(h);
  }
  return vt::alloc::Peak() - base;
}

TEST(IdmxMp4Alloc, PeakWithinRealBytesAndFixedBuffers) {
  vt::test::ScratchDir dir;
  const std::string fixture = vt::test::FixturePath("iso_demux/end.mp4");
  int frames = 0;
  const long long real = FilePeak(fixture, &frames);
  EXPECT_EQ(frames, 274);
  // The reader's block (moov and its read windows), the 1-MiB sample buffer
  // and the demux library's records.
  EXPECT_LT(real, 4 * kMiB);

  struct Case {
    const char* name;
    Bytes file;
    uint32_t sparse_size = 0;
  };
  std::vector<Case> cases;
  {
    // Constant sample size 0xFFFFFFF0.
    TrackSpec v;
    v.entry = Avc1Entry({{0x67, 1}}, {{0x68, 1}});
    v.samples = {Sample{Lengths({Nal(0x65, 6, 1)}), 40}, Sample{Lengths({Nal(0x41, 6, 2)}), 40}};
    Bytes f = BuildFile({v});
    const size_t stsz = std::string(f.begin(), f.end()).find("stsz");
    const Bytes huge = U32(0xFFFFFFF0u);
    std::copy(huge.begin(), huge.end(), f.begin() + long(stsz + 8));
    cases.push_back({"stsz 0xFFFFFFF0", f});
    // A sample of 60 MiB claimed in a short file.
    Bytes g = BuildFile({v});
    const size_t at = std::string(g.begin(), g.end()).find("stsz") + 16;
    const Bytes big = U32(60u << 20);
    std::copy(big.begin(), big.end(), g.begin() + long(at));
    cases.push_back({"a sample past the end of the file", g});
  }
  for (const Case& c : cases) {
    const std::string path = dir.file("lying.mp4");
    ASSERT_TRUE(WriteFile(path, c.file));
    EXPECT_LT(FilePeak(path, &frames), 4 * kMiB) << c.name;
  }
  // A moov claiming almost 4 GiB in a sparse file of that size.
  const std::string sparse = dir.file("sparse.mp4");
  const Bytes head = Cat({Box("ftyp", Str("isom")), U32(0xFFFFFF00u), Str("moov")});
  ASSERT_TRUE(WriteFile(sparse, head));
  ASSERT_EQ(truncate(sparse.c_str(), off_t(0x100000000ll)), 0);
  EXPECT_LT(FilePeak(sparse, &frames), kMiB);

  // Stream mode: the 4-MiB index buffer and the 2-MiB sample buffer; runs
  // that claim 40 MiB or a moof over the buffer allocate nothing more.
  TrackSpec v;
  v.entry = Avc1Entry({{0x67, 1}}, {{0x68, 1}});
  const Bytes moov = EmptyMoov({v}, {{40, 0}});
  Bytes lying = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {Sample{Lengths({Nal(0x65, 6, 1)}), 40}}}});
  const size_t trun = std::string(lying.begin(), lying.end()).find("trun");
  const Bytes forty = U32(40u << 20);
  std::copy(forty.begin(), forty.end(), lying.begin() + long(trun + 4 + 12 + 4));
  const Bytes big_moof = Cat({U32(0x500000), Str("moof"), Zeros(0x500000 - 8)});
  EXPECT_LT(StreamPeak(Cat({moov, lying})), 8 * kMiB);
  EXPECT_LT(StreamPeak(Cat({moov, big_moof})), 8 * kMiB);
  EXPECT_LT(StreamPeak(vt::test::ReadFileBytes(vt::test::FixturePath("iso_demux/frag.mp4"))), 8 * kMiB);
}

}  // namespace
