// MPEG-2 reader speed over 1080p25 H.264 at about 4 Mb/s with audio, read
// from memory one unit (PS) or one packet (TS) per call, as the demux classes
// drive it. The inputs are made on first use by tests/fixtures/mpeg2/make.sh.
#include <benchmark/benchmark.h>

#include <vector>

#include "../bench_input.h"
#include "mpeg2_demux.h"

namespace {

struct Context {
  std::vector<uint64_t> block;
  void* handle = nullptr;
  explicit Context(uint32_t system) {
    Mpeg2DemuxCreatePara para{};
    para.system = system;
    para.stream_capacity = 16;
    MPEG2Demux_GetMemSize(&para);
    block.resize(para.memory_size / 8 + 1);
    para.memory = block.data();
    MPEG2Demux_Create(&para, &handle);
  }
};

void Run(benchmark::State& state, uint32_t system, const char* name) {
  static std::vector<uint8_t> data[2];
  std::vector<uint8_t>& in = data[system == kMpeg2SystemTs];
  if (in.empty()) in = vt::bench::Input("mpeg2", name);
  if (in.empty()) {
    state.SkipWithError("benchmark input could not be made");
    return;
  }
  uint64_t payload = 0;
  for (auto _ : state) {
    Context ctx(system);
    size_t pos = 0;
    while (pos < in.size()) {
      Mpeg2DemuxProcessPara para{};
      para.data = in.data() + pos;
      para.length = uint32_t(in.size() - pos);
      if (system == kMpeg2SystemPs) {
        Mpeg2ProcessExOutput ex;
        MPEG2Demux_ProcessEx(&para, &ex, ctx.handle);
      } else {
        MPEG2Demux_Process(&para, ctx.handle);
      }
      size_t used = para.length - para.remaining;
      if (para.output != nullptr) payload += para.output->payload_length;
      if (used == 0) break;
      pos += used;
    }
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  // Share of the input handed out as payload, to show the reader did its work.
  state.counters["payload_share"] = double(payload) / double(state.iterations()) / double(in.size());
}

void BM_Mpeg2DemuxPs(benchmark::State& state) { Run(state, kMpeg2SystemPs, "bench_h264.mpg"); }
void BM_Mpeg2DemuxTs(benchmark::State& state) { Run(state, kMpeg2SystemTs, "bench_h264.ts"); }

}  // namespace

BENCHMARK(BM_Mpeg2DemuxPs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpeg2DemuxTs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
