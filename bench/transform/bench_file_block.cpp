// The target file's block size: 256 MB of MP4-sized pieces (mostly 10 to
// 30 KB, a key frame of 150 KB every 50) written to a fresh file, each piece
// at once (block 0) or gathered in blocks of 64 KiB to 8 MiB. Reports the
// system time per MB and the write calls.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileBlockWriter.h"
#include "proc_io.h"

namespace {

double SysSeconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

void BM_WriteFile(benchmark::State& state) {
  const uint32_t block = static_cast<uint32_t>(state.range(0));
  const std::string dir = VT_BENCH_DATA_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/block_bench.bin";
  std::vector<uint8_t> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const uint64_t kTotal = 256ull << 20;
  double sys = 0;
  long writes = 0;
  for (auto _ : state) {
    unlink(path.c_str());
    ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ_WRITE_CREATE);
    CFileBlockWriter w;
    w.Attach(h, block);
    const double s0 = SysSeconds();
    const long w0 = vt::test::WriteCalls();
    uint64_t done = 0;
    for (uint32_t i = 0; done < kTotal; ++i) {
      const uint32_t n = i % 50 == 0 ? 150000u : 10000u + (i * 7919u) % 20000u;
      w.Write(data.data(), n, nullptr, nullptr, nullptr);
      done += n;
    }
    w.Detach(nullptr, nullptr);
    ZV_CloseFile(h);
    sys += SysSeconds() - s0;
    writes += vt::test::WriteCalls() - w0;
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["sys_ms_per_MB"] = sys * 1e3 / (state.iterations() * (kTotal / 1e6));
  state.counters["writes"] = static_cast<double>(writes) / state.iterations();
}
BENCHMARK(BM_WriteFile)->Arg(0)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
