// DHAV demuxing through IDMX_InputData / IDMX_OutputData: 1080p25 H.264 at
// 20 Mb/s, a chunk per access unit (the fixtures' tool makes it on first
// use), fed in 64 KiB pieces the way the demux-side manager feeds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_input.h"
#include "idmx_bench.h"

namespace {

void BM_DhavDemux(benchmark::State& state) {
  static const std::vector<uint8_t> in = [] {
    setenv("VELTRANE_DHAV_MAKE", VT_DHAV_MAKE, 1);
    return vt::bench::Input("dhav", "dhav_1080p_20M.dav");
  }();
  if (in.size() < 1000) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg and dhav_make)");
    return;
  }
  IdmxCreatePara para;
  std::memset(&para, 0, sizeof para);
  para.nSystemFormat = 0x8001;
  para.nFlags = IDMX_FLAG_KEEP_ENCRYPTED | IDMX_FLAG_DAMAGED_FRAMES;
  para.nVideoCodec = 0x100;
  vt::bench::BenchIdmx(state, in, para, 0);
}

BENCHMARK(BM_DhavDemux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
