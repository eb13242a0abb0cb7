// imux_split_units over the H.264 fixture, one access unit per call, as the
// muxers call it. The table is reused; nothing is allocated per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mux_helpers.h"

namespace {

// Times imux_split_units on an H.264 byte stream cut into access units. Load reads the file and
// notes where each delimiter starts, then adds the file's end, so entries k and k + 1 bound one
// unit. BM_SplitUnits keeps that result in a static and passes the units to the splitter one by
// one.
struct Frames {
  std::vector<uint8_t> data;
  std::vector<size_t> starts;  // access unit boundaries, data.size() last
};

Frames Load() {
  Frames f;
  if (FILE* fp = std::fopen(VT_FIXTURE_DIR "/video/h264_slices4_aud.h264", "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) f.data.insert(f.data.end(), buf, buf + n);
    std::fclose(fp);
  }
  for (size_t i = 0; i + 4 < f.data.size(); ++i) {
    // Matches a four-byte start code followed by NAL type 9, the access unit delimiter.
    if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 0 && f.data[i + 3] == 1 &&
        (f.data[i + 4] & 0x1F) == 9)
      f.starts.push_back(i);
  }
  f.starts.push_back(f.data.size());
  return f;
}

void BM_SplitUnits(benchmark::State& state) {
  static Frames f = Load();
  // A single entry is just the end mark, left by a missing file or one without delimiters.
  if (f.starts.size() < 2) {
    state.SkipWithError("fixture missing");
    return;
  }
  MuxFramePara para;
  std::memset(&para, 0, sizeof(para));
  para.dwTargetFormat = 2;
  para.dwVideoCodec = 0x100;
  auto table = std::make_unique<vt::imux::MuxUnitTable>();
  uint64_t units = 0;
  for (auto _ : state) {
    for (size_t k = 0; k + 1 < f.starts.size(); ++k) {
      table->dwUnitCount = 0;
      uint32_t ret = vt::imux::imux_split_units(&para, 0x1B, table.get(), f.data.data() + f.starts[k],
                                                uint32_t(f.starts[k + 1] - f.starts[k]));
      if (ret != 0) {
        state.SkipWithError("split failed");
        return;
      }
      units += table->dwUnitCount;
    }
    benchmark::DoNotOptimize(units);
  }
  // Bytes before the first delimiter are never split, so they are not counted.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.starts.back() - f.starts[0]));
}
BENCHMARK(BM_SplitUnits);

}  // namespace

BENCHMARK_MAIN();
