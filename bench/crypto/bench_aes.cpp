// The table form of AES in ECB over 4096-byte units (the most a unit has
// covered), each way, one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/aes.h"

namespace {

// Times AES in ECB over a 1 MiB buffer in each direction, and a three-round AES on a single block.
// The decryption schedule is derived from the encryption one, so the key must be expanded first.
// Schedules are built ahead of the timed loops, which leaves key set-up out of the figures.
struct Keys {
  vt::AesSchedule enc, dec;
  explicit Keys(uint32_t bits) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    vt::AesExpandKey(key, bits, &enc);
    vt::AesInvertSchedule(enc, &dec);
  }
};

std::vector<uint8_t> Units() {
  std::vector<uint8_t> data(1u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

void Run(benchmark::State& state, bool encrypt) {
  const Keys k(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> data = Units();
  for (auto _ : state) {
    // The buffer size must be a multiple of the unit, as every call covers a full one: 1 MiB makes
    // 256 units of 4096 bytes.
    for (size_t off = 0; off < data.size(); off += vt::kAesCoverLimit) {
      if (encrypt)
        vt::AesEncryptEcb(k.enc, data.data() + off, vt::kAesCoverLimit);
      else
        vt::AesDecryptEcb(k.dec, data.data() + off, vt::kAesCoverLimit);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_AesEncryptEcb(benchmark::State& state) { Run(state, true); }
void BM_AesDecryptEcb(benchmark::State& state) { Run(state, false); }

// The three-round form as the writer uses it: one block behind each head.
void BM_AesThreeRoundBlock(benchmark::State& state) {
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  vt::AesSchedule s;
  vt::Aes128ExpandKeyRounds(key, 3, &s);
  uint8_t block[16] = {};
  for (auto _ : state) {
    // Encrypting in place makes each iteration depend on the result of the one before.
    vt::AesEncryptBlock(s, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}

}  // namespace

BENCHMARK(BM_AesEncryptEcb)->Arg(128)->Arg(256);
BENCHMARK(BM_AesDecryptEcb)->Arg(128)->Arg(256);
BENCHMARK(BM_AesThreeRoundBlock);

BENCHMARK_MAIN();
