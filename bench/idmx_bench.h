// The demuxer benchmarks' pass: IDMX_InputData / IDMX_OutputData over a whole
// stream in 64 KiB pieces, as the demux-side manager feeds it, counting the
// allocations of the steady second half. Include in one source file of a
// program only (it brings the allocation counter).
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "IDemux.h"
#include "alloc_count.h"
#include "idmx_feed.h"

namespace vt::bench {

// One pass after another over `in`, each on a new handle made from `para`
// (as each conversion has its own), the first `head` bytes handed in alone
// first.
inline void BenchIdmx(benchmark::State& state, const std::vector<uint8_t>& in, const IdmxCreatePara& para,
                      size_t head) {
  std::vector<uint8_t> held(4 << 20);
  uint64_t frames = 0, steady_frames = 0;
  long steady_allocs = 0;
  for (auto _ : state) {
    void* h = nullptr;
    IdmxCreatePara p = para;
    if (IDMX_Create(&p, &h) != 0) {
      state.SkipWithError("IDMX_Create failed");
      return;
    }
    if (head != 0) {
      IdmxInputData d = {in.data(), uint32_t(head), uint32_t(head)};
      IDMX_InputData(h, &d);
    }
    uint64_t at_half = 0;
    const uint64_t n = FeedIdmx(h, in, &held, 65536, [&](size_t fed, uint64_t so_far) {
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

}  // namespace vt::bench
