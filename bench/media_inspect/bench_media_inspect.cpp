// The buffer dispatch over 2 MiB that no probe takes (every probe reads to
// the end), and a handle without a media header collecting such data in
// 4 KiB pieces, with a try every 10240 bytes until the buffer fills.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "media_inspect.h"
#include "veltrane.h"

namespace {

const std::vector<uint8_t>& Noise() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937 rng(2026);
    std::vector<uint8_t> d(0x200000);
    for (uint8_t& b : d) b = uint8_t(rng());
    return d;
  }();
  return data;
}

void BM_DispatchMiss(benchmark::State& state) {
  const std::vector<uint8_t>& d = Noise();
  InspectMediaInfo info;
  for (auto _ : state) {
    const uint32_t r = Media_Inspect_Stream(d.data(), uint32_t(d.size()), &info);
    if (r != kMediaInspectMiss) state.SkipWithError("a probe took the noise");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_DispatchMiss)->Unit(benchmark::kMillisecond);

void BM_CollectIn4KiBPieces(benchmark::State& state) {
  std::vector<uint8_t> d = Noise();
  for (auto _ : state) {
    TransInfo t;
    std::memset(&t, 0, sizeof(t));
    t.enTgtType = SYSTEM_TS;
    void* h = nullptr;
    VELTRA_Create(&h, &t);
    uint32_t r = VELTRA_OK;
    for (size_t at = 0; at + 4096 <= d.size() && r == VELTRA_OK; at += 4096)
      r = VELTRA_InputData(h, STREAM_DATA, d.data() + at, 4096);
    VELTRA_Release(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_CollectIn4KiBPieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
