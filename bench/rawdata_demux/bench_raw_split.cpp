// The raw-data splitter as the raw demuxer drives it: the bytes from the
// frame start are a view of one buffer that grows by 64 KiB per input, each
// frame is taken and its bytes dropped. 1080p25 at about 8 Mb/s in every
// codec; SVAC is built here (a sequence header per second, one slice per
// picture). Allocations inside the timed loop are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RawDataDemux.h"
#include "alloc_count.h"
#include "bench_input.h"
#include "bitstream/bit_io.h"
#include "video_analysis.h"

namespace {

void PutUnit(std::vector<uint8_t>* out, uint8_t header, const std::vector<uint8_t>& payload) {
  out->insert(out->end(), {0, 0, 0, 1, header});
  out->insert(out->end(), payload.begin(), payload.end());
}

// Eight seconds of SVAC at 40 KB a picture.
std::vector<uint8_t> SvacStream() {
  std::vector<uint8_t> out;
  uint8_t buf[64];
  for (int i = 0; i < 200; ++i) {
    if (i % 25 == 0) {
      vt::BitWriter w(buf, sizeof buf);
      w.bits(8, 0x11);
      w.bits(8, 0x40);
      w.ue(0);
      w.bits(2, 1);
      w.ue(1);
      w.ue(2);
      w.ue(1920 / 16 - 1);
      w.ue(1088 / 16 - 1);
      w.bits(3, 4);
      w.bits(1, 0);
      w.trailing();
      PutUnit(&out, 7 << 2 | 1, std::vector<uint8_t>(buf, buf + w.bytes()));
    }
    vt::BitWriter w(buf, sizeof buf);
    w.ue(0);
    w.bits(8, 0x3C);
    if (i % 25 != 0) {
      w.ue(0);
      w.ue(i % 3 == 0 ? 0 : 1);
    }
    w.trailing();
    std::vector<uint8_t> slice(buf, buf + w.bytes());
    slice.resize(40000, 0x5A);
    PutUnit(&out, uint8_t((i % 25 == 0 ? 2 : 1) << 2 | 1), slice);
  }
  return out;
}

const std::vector<uint8_t>& Load(uint32_t codec) {
  static std::vector<uint8_t> streams[7];
  const char* name = nullptr;
  int slot = 0;
  switch (codec) {
    case VA_CODEC_H264: name = "split_8m.h264"; slot = 0; break;
    case VA_CODEC_H265: name = "split_8m.h265"; slot = 1; break;
    case VA_CODEC_MPEG2: name = "split_8m.m2v"; slot = 2; break;
    case VA_CODEC_MPEG4: name = "split_8m.m4v"; slot = 3; break;
    case VA_CODEC_MJPEG: name = "split_8m.mjpeg"; slot = 4; break;
    default: slot = 5; break;
  }
  std::vector<uint8_t>& s = streams[slot];
  if (!s.empty()) return s;
  if (name == nullptr) return s = SvacStream();
  const std::string file = std::string(VT_BENCH_DATA_DIR) + "/" + name;
  s = vt::bench::ReadAll(file);
  if (s.empty()) {
    const std::string cmd = "bash '" VT_BENCH_SCRIPT "' '" VT_BENCH_DATA_DIR "'";
    if (std::system(cmd.c_str()) == 0) s = vt::bench::ReadAll(file);
  }
  return s;
}

void BM_RawSplit(benchmark::State& state, uint32_t codec) {
  const std::vector<uint8_t>& s = Load(codec);
  if (s.empty()) {
    state.SkipWithError("benchmark input missing (make_bench_data.sh needs ffmpeg)");
    return;
  }
  void* h = nullptr;
  if (RawDataDemux_Create(codec, &h) != 0) {
    state.SkipWithError("no splitter");
    return;
  }
  size_t frames = 0;
  long allocations = 0;
  for (auto _ : state) {
    size_t start = 0, fed = 0;
    RawFrameInfo fr;
    CodecInfo ci{};
    uint32_t remaining = 0;
    RawDataDemux_Reset(h);
    vt::alloc::Start();
    while (fed < s.size()) {
      fed = std::min(fed + 65536, s.size());
      for (;;) {
        const uint8_t* p = s.data() + start;
        const uint32_t n = static_cast<uint32_t>(fed - start);
        if (RawDataDemux_InputData(h, p, n, &remaining, nullptr) != 0) break;
        if (RawDataDemux_OutputData(h, 0, p, n, &fr, &ci) != 0) break;
        start += fr.nLength;
        ++frames;
      }
    }
    while (start < s.size()) {
      const uint8_t* p = s.data() + start;
      if (RawDataDemux_OutputData(h, 1, p, static_cast<uint32_t>(s.size() - start), &fr, &ci) != 0) break;
      start += fr.nLength;
      ++frames;
    }
    allocations += vt::alloc::Stop();
    benchmark::DoNotOptimize(start);
  }
  RawDataDemux_Destroy(h);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
  state.counters["allocations"] = double(allocations);
}

// The ceiling on this machine in the same run: one pass of the C library's
// vector byte search over the stream (for a byte it does not hold).
void BM_ScanCeiling(benchmark::State& state, uint32_t codec) {
  const std::vector<uint8_t>& s = Load(codec);
  if (s.empty()) {
    state.SkipWithError("benchmark input missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(s.data(), 0xEE, s.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

BENCHMARK_CAPTURE(BM_ScanCeiling, svac, uint32_t(VA_CODEC_SVAC));
BENCHMARK_CAPTURE(BM_RawSplit, h264, uint32_t(VA_CODEC_H264));
BENCHMARK_CAPTURE(BM_RawSplit, h265, uint32_t(VA_CODEC_H265));
BENCHMARK_CAPTURE(BM_RawSplit, mpeg2, uint32_t(VA_CODEC_MPEG2));
BENCHMARK_CAPTURE(BM_RawSplit, mpeg4, uint32_t(VA_CODEC_MPEG4));
BENCHMARK_CAPTURE(BM_RawSplit, mjpeg, uint32_t(VA_CODEC_MJPEG));
BENCHMARK_CAPTURE(BM_RawSplit, svac, uint32_t(VA_CODEC_SVAC));

}  // namespace

BENCHMARK_MAIN();
