// Own-format demuxing through IDMX_InputData / IDMX_OutputData: 1080p25
// H.264 at 20 Mb/s with G.711, written by IMux target 1 (the fixtures' tool
// makes it on first use), fed in 64 KiB pieces the way the demux-side manager
// feeds it (the unconsumed tail goes in front of the next piece). Counts the
// allocations of the steady second half.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_input.h"
#include "idmx_bench.h"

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
  // The stream's header is handed in alone first, as the demux manager does.
  vt::bench::BenchIdmx(state, in, para, 40);
}

BENCHMARK(BM_ZavDemux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
