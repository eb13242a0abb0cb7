// Start-code search over the H.264 fixture, repeated to a few MiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bitstream/start_code.h"

// Times a scan of a buffer held in memory for every start code, with the fixture loaded once
// before the timed loop.
static std::vector<uint8_t> LoadStream() {
  std::vector<uint8_t> one;
  if (FILE* f = std::fopen(VT_FIXTURE_DIR "/video/h264_slices4_aud.h264", "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) one.insert(one.end(), buf, buf + n);
    std::fclose(f);
  }
  // Appends whole copies until at least 8 MiB is reached, so 3,000,000 bytes become 9,000,000. The
  // emptiness test keeps a missing fixture from looping forever.
  std::vector<uint8_t> data;
  while (!one.empty() && data.size() < (8u << 20)) data.insert(data.end(), one.begin(), one.end());
  return data;
}

static void BM_FindStartCode(benchmark::State& state) {
  static const std::vector<uint8_t> data = LoadStream();
  if (data.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    size_t pos = 0;
    unsigned len = 0;
    while (true) {
      size_t at = vt::FindStartCode(data.data(), data.size(), pos, &len);
      if (at >= data.size()) break;
      ++found;
      // Resuming behind the code just found keeps the search from reporting it again.
      pos = at + len;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_FindStartCode);

BENCHMARK_MAIN();
