// Own-format demuxing through IDMX_InputData / IDMX_OutputData: 1080p25
// H.264 at 20 Mb/s with G.711, written by IMux target 1 (the fixtures' tool
// makes it on first use), fed in 64 KiB pieces the way the demux-side manager
// feeds it (the unconsumed tail goes in front of the next piece). Counts the
// allocations of the steady second half.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "IDemux.h"
#include "alloc_count.h"
#include "bench_input.h"

namespace {

const std::vector<uint8_t>& Input() {
  static std::vector<uint8_t> data = [] {
    setenv("VELTRANE_ZAV_MAKE", VT_ZAV_MAKE, 1);
    return vt::bench::Input("zav", "zav_1080p_20M.zav");
  }();
  return data;
}

void BM_ZavDemux(benchmark::State& state) {
  const std::vector<uint8_t>& in = Input();
  if (in.size() < 40) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg and zav_make)");
    return;
  }
  IdmxCreatePara para;
  std::memset(&para, 0, sizeof para);
  para.nSystemFormat = 1;
  para.nFlags = IDMX_FLAG_KEEP_ENCRYPTED | IDMX_FLAG_DAMAGED_FRAMES;
  para.nVideoCodec = 0x100;
  para.nAudioCodec = 0x7111;
  std::vector<uint8_t> held(4 << 20);
  DemuxFrameInfo info;
  DemuxFrameExtra extra;
  uint64_t frames = 0;
  long steady_allocs = 0;
  uint64_t steady_frames = 0;
  for (auto _ : state) {
    // A new stream each pass, as each conversion has its own handle.
    void* h = nullptr;
    if (IDMX_Create(&para, &h) != 0) {
      state.SkipWithError("IDMX_Create failed");
      return;
    }
    IdmxInputData head = {in.data(), 40, 40};
    IDMX_InputData(h, &head);
    size_t fed = 0, n = 0;
    bool counting = false;
    while (fed < in.size()) {
      if (!counting && fed >= in.size() / 2) {
        counting = true;
        vt::alloc::Start();
      }
      const size_t piece = std::min<size_t>(65536, in.size() - fed);
      std::memcpy(held.data() + n, in.data() + fed, piece);
      fed += piece;
      n += piece;
      size_t off = 0;
      while (off < n) {
        IdmxInputData d = {held.data() + off, uint32_t(n - off), 0};
        const uint32_t r = IDMX_InputData(h, &d);
        off = n - d.nRemaining;
        if (r == 0) {
          if (IDMX_OutputData(h, &info, &extra) == 0) {
            ++frames;
            if (counting) ++steady_frames;
          }
        } else if (r == 0x80000002u) {
          break;
        }
      }
      std::memmove(held.data(), held.data() + off, n - off);
      n -= off;
    }
    steady_allocs += vt::alloc::Stop();
    IdmxInputData end = {nullptr, 0xFFFFFFFFu, 0};
    while (IDMX_InputData(h, &end) == 0)
      if (IDMX_OutputData(h, &info, &extra) == 0) ++frames;
    IDMX_Destroy(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_steady_frame"] = steady_frames ? double(steady_allocs) / double(steady_frames) : 0.0;
}

BENCHMARK(BM_ZavDemux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
