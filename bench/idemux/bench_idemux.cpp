// Program- and transport-stream demuxing through IDMX_InputData /
// IDMX_OutputData: 1080p25 H.264 at 20 Mb/s with AAC, fed in 64 KiB pieces the way the demux-side
// manager feeds it (the unconsumed tail goes in front of the next piece).
// The input is made on first use by tests/fixtures/ps/make.sh.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "IDemux.h"
#include "bench_input.h"
#include "idmx_feed.h"
#include "ps_fixture.h"

namespace {

const std::vector<uint8_t>& InputTs() {
  static std::vector<uint8_t> ts = vt::bench::Input("ps", "h264_1080p_20M.ts");
  return ts;
}

const std::vector<uint8_t>& InputPs() {
  static std::vector<uint8_t> ps;
  if (ps.empty() && !InputTs().empty())
    ps = idmxtest::WritePs(idmxtest::ReadTsPes(InputTs()), idmxtest::PsOptions()).bytes;
  return ps;
}

void BM_Demux(benchmark::State& state, uint32_t format) {
  const std::vector<uint8_t>& in = format == 2 ? InputPs() : InputTs();
  if (in.empty()) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg)");
    return;
  }
  IdmxCreatePara para;
  std::memset(&para, 0, sizeof para);
  para.nSystemFormat = format;
  para.unCountOrPath.nValue = 1;
  void* h = nullptr;
  if (IDMX_Create(&para, &h) != 0) {
    state.SkipWithError("IDMX_Create failed");
    return;
  }
  std::vector<uint8_t> held(2 * 65536 + 65541);
  uint64_t frames = 0;
  for (auto _ : state) {
    frames += vt::bench::FeedIdmx(h, in, &held, 65536, [](size_t, uint64_t) {});
    IDMX_Reset(h, 2);
  }
  IDMX_Destroy(h);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_Demux, ps, 2u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Demux, ts, 3u)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
