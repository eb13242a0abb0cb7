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
#include "idmx_feed.h"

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
  uint64_t frames = 0, steady_frames = 0;
  long steady_allocs = 0;
  for (auto _ : state) {
    // A new stream each pass, as each conversion has its own handle. The
    // allocations of the second half are counted.
    void* h = nullptr;
    if (IDMX_Create(&para, &h) != 0) {
      state.SkipWithError("IDMX_Create failed");
      return;
    }
    IdmxInputData head = {in.data(), 40, 40};
    IDMX_InputData(h, &head);
    uint64_t at_half = 0;
    const uint64_t n = vt::bench::FeedIdmx(h, in, &held, 65536, [&](size_t fed, uint64_t so_far) {
      if (fed < in.size() / 2 || vt::alloc::g_on.load()) return;
      at_half = so_far;
      vt::alloc::Start();
    });
    steady_allocs += vt::alloc::Stop();
    frames += n;
    steady_frames += n - at_half;
    IDMX_Destroy(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_steady_frame"] = steady_frames ? double(steady_allocs) / double(steady_frames) : 0.0;
}

BENCHMARK(BM_ZavDemux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
