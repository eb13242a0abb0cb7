// AVI and ASF writing through IMux and reading through the AVI reader and the
// ASF demuxer: a 2-s 1080p H.264 clip (8 Mb/s) looped with advancing stamps,
// output consumed in memory (AVI reading: from a file in the page cache).
// Allocations are counted per frame in steady state.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../alloc_count.h"
#include "../bench_input.h"
#include "IDMXDefine.h"
#include "IDemux.h"
#include "avi_demux.h"
#include "imux.h"
#include "veltrane.h"

namespace {

// Times the muxing of one H.264 clip into AVI or ASF and the demuxing of the result. The
// elementary stream is cut into frames once, and every benchmark shares them. Write() is the
// common path: the write benchmarks only add up the sizes of the pieces it hands out, while the
// read benchmarks run it once, ahead of their timed loops, to build their input. The AVI input
// ends up in a file and the ASF input in a static buffer.
struct Frame {
  std::vector<uint8_t> data;
  bool key;
};

// Cuts the stream at each access unit delimiter (NAL type 9) that follows a four-byte start code.
// Bytes before the first delimiter are dropped, and an empty input gives an empty clip, which the
// benchmarks test for.
std::vector<Frame> Clip() {
  std::vector<Frame> out;
  const auto es = vt::bench::Input("mp4", "mp4_bench_1080p.h264");
  std::vector<size_t> at;
  for (size_t i = 0; i + 5 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) at.push_back(i);
  // The end of the stream closes the last frame: delimiters at 0 and 5000 in 9000 bytes give
  // frames of 5000 and 4000 bytes.
  at.push_back(es.size());
  for (size_t k = 0; k + 1 < at.size(); ++k) {
    Frame f;
    f.data.assign(es.begin() + long(at[k]), es.begin() + long(at[k + 1]));
    f.key = false;
    // An IDR slice (NAL type 5) marks a key frame if it starts within the first 200 bytes. The
    // three-byte pattern also matches the tail of a four-byte start code.
    for (size_t i = 0; i + 4 < f.data.size() && i < 200; ++i)
      if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && (f.data[i + 3] & 0x1F) == 5) f.key = true;
    // Adds 1024 zero bytes behind the payload. Write() subtracts the same number to get the real
    // length, so the two must change together.
    f.data.resize(f.data.size() + 1024);
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<Frame>& TheClip() {
  static const std::vector<Frame> clip = Clip();
  return clip;
}

// Writes `loops` times the clip; calls sink(piece) for every output piece.
// For AVI, *header receives the final header area, which goes at offset 0.
template <typename Sink>
void Write(uint32_t target, int loops, Sink sink, uint64_t* payload, long* allocs,
           std::vector<uint8_t>* header = nullptr) {
  const auto& clip = TheClip();
  void* h = IMUX_Create();
  MuxFramePara base;
  std::memset(&base, 0, sizeof base);
  base.dwTargetFormat = target;
  base.dwVideoCodec = VIDEO_H264;
  base.fFrameInterval = 40;
  base.fFrameRate = 25;
  base.wPicWidth = 1920;
  base.wPicHeight = 1080;
  base.dwPacketSize = 8192;
  uint32_t n = 0;
  for (int loop = 0; loop < loops; ++loop) {
    if (loop == 1) vt::alloc::Start();  // steady state: after the first pass
    for (const Frame& f : clip) {
      MuxFramePara p = base;
      p.dwFrameType = f.key ? FRAME_TYPE_I : FRAME_TYPE_P;
      // The counter runs on across passes, so stamps keep rising: with a 50-frame clip the second
      // pass starts at 2000. A rejected frame still uses up its stamp.
      p.dwTimeStamp = 40 * n++;
      OutData in = {const_cast<uint8_t*>(f.data.data()), uint32_t(f.data.size() - 1024)};
      if (IMUX_InputData(h, &p, &in) != 0) continue;
      *payload += in.nDataLen;
      // One piece a frame: the AVI chunk, or the ASF packets it filled.
      MuxOutputInfo info;
      OutData o;
      std::memset(&info, 0, sizeof info);
      if (IMUX_OutputData(h, &info, &o) == 0 && o.nDataLen) sink(o.pData, o.nDataLen);
    }
  }
  *allocs = vt::alloc::Stop();
  // The index comes after the last chunk, and the header is fetched last, once everything it
  // describes has been written.
  if (target == IMUX_TARGET_AVI) {
    OutData o{};
    if (IMUX_GetIndex(h, &o) == 0) sink(o.pData, o.nDataLen);
    if (header && IMUX_GetFileHeader(h, &o) == 0) header->assign(o.pData, o.pData + o.nDataLen);
  } else {
    IMUX_SetStreamEnd(h);
    MuxOutputInfo info{};
    OutData o{};
    if (IMUX_OutputData(h, &info, &o) == 0) sink(o.pData, o.nDataLen);
  }
  IMUX_Destroy(h);
}

void BM_Write(benchmark::State& state, uint32_t target) {
  if (TheClip().empty()) {
    state.SkipWithError("benchmark input could not be made");
    return;
  }
  uint64_t payload = 0;
  long allocs = 0;
  for (auto _ : state) {
    uint64_t out = 0;
    Write(target, 5, [&](const uint8_t*, uint32_t n) { out += n; }, &payload, &allocs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(payload));
  // Write() makes five passes and counts from the second, hence the factor 4: 600 allocations with
  // a 50-frame clip give 3 per frame. The count is that of the last iteration, whereas payload
  // sums over all of them.
  state.counters["allocs_per_frame"] = double(allocs) / double(4 * TheClip().size());
}

std::string MakeAvi() {
  const std::string path = std::string(VT_BENCH_DATA_DIR) + "/bench.avi";
  FILE* f = std::fopen(path.c_str(), "wb");
  uint64_t payload = 0;
  long allocs = 0;
  std::vector<uint8_t> header;
  Write(IMUX_TARGET_AVI, 5, [&](const uint8_t* p, uint32_t n) { std::fwrite(p, 1, n, f); }, &payload, &allocs,
        &header);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(header.data(), 1, header.size(), f);
  std::fclose(f);
  return path;
}

void BM_ReadAvi(benchmark::State& state) {
  if (TheClip().empty()) {
    state.SkipWithError("benchmark input could not be made");
    return;
  }
  static const std::string path = MakeAvi();
  uint64_t bytes = 0;
  for (auto _ : state) {
    AviDemuxPara para{};
    para.pszPath = path.c_str();
    if (AVIDemux_GetMemSize(&para) != 0) {
      state.SkipWithError("no AVI");
      return;
    }
    // Both sizes come from AVIDemux_GetMemSize. The frame buffer must be sized before the first
    // AVIDemux_Process, because nFrameLength then carries the length of each frame read.
    std::vector<uint8_t> ctx(para.nContextSize), frame(para.nFrameLength);
    para.pContext = ctx.data();
    para.pFrame = frame.data();
    para.nFrameCapacity = uint32_t(frame.size());
    void* h = nullptr;
    AVIDemux_Create(&para, &h);
    while (AVIDemux_Process(&para, h) == 0 && para.nFrameLength) bytes += para.nFrameLength;
    AVIDemux_Destroy(h);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_ReadAsf(benchmark::State& state) {
  if (TheClip().empty()) {
    state.SkipWithError("benchmark input could not be made");
    return;
  }
  static std::vector<uint8_t> asf;
  if (asf.empty()) {
    uint64_t payload = 0;
    long allocs = 0;
    Write(IMUX_TARGET_ASF, 5, [&](const uint8_t* p, uint32_t n) { asf.insert(asf.end(), p, p + n); }, &payload,
          &allocs);
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    IdmxCreatePara cp{};
    cp.nSystemFormat = IDMX_SYSTEM_ASF;
    cp.nFlags = IDMX_FLAG_DAMAGED_FRAMES;
    void* h = nullptr;
    IDMX_Create(&cp, &h);
    size_t off = 0;
    DemuxFrameInfo fi;
    DemuxFrameExtra fx;
    while (off < asf.size()) {
      const size_t n = std::min<size_t>(0x200000, asf.size() - off);
      IdmxInputData in = {asf.data() + off, uint32_t(n), 0};
      const uint32_t r = IDMX_InputData(h, &in);
      // Only consumed bytes move the offset: 2,000,000 offered with 500,000 remaining advances it
      // by 1,500,000, and the rest is offered again.
      off += n - in.nRemaining;
      if (r == 0) {
        if (IDMX_OutputData(h, &fi, &fx) == 0) bytes += fi.nLength;
      } else if (in.nRemaining == n) {
        // A failure that consumed nothing would repeat on the same bytes forever; one that made
        // progress carries on from the new offset.
        break;
      }
    }
    IDMX_Destroy(h);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

BENCHMARK_CAPTURE(BM_Write, avi, uint32_t(IMUX_TARGET_AVI))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, asf, uint32_t(IMUX_TARGET_ASF))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAsf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
