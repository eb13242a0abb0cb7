// PS and TS writing of 1080p25 H.264 at about 8 Mb/s, in memory, at packet
// size 8192: through IMux as the mux manager calls it, and the packers
// alone. Allocations inside the timed loop are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench_input.h"
#include "bitstream/start_code.h"
#include "imux.h"
#include "ps_mux.h"
#include "ts_mux.h"
#include "veltrane.h"

#include "alloc_count.h"

namespace {

// Times PS and TS packing of one H.264 clip. Clip cuts the stream at its access unit delimiters
// and records the NAL units of each frame twice: as a size table for IMUX and as offset and length
// pairs for the packers. ThroughImux hands over whole frames and drains the output, while
// BM_PackerPs and BM_PackerTs go through the NAL units and call the packer until each is used up.
// Frame counters run on over all rounds, so the stamps keep rising on the one handle.
struct Frame {
  std::vector<uint8_t> data;  // with room behind
  uint32_t len = 0;
  bool key = false;
  MuxFrameExtra extra{};
  std::vector<std::pair<uint32_t, uint32_t>> units;  // offset, length
};

// The stream is cut once and kept, but returned by value, so each benchmark passes pointers into
// its own copy.
std::vector<Frame> Clip() {
  static std::vector<Frame> frames;
  if (!frames.empty()) return frames;
  std::vector<uint8_t> es = vt::bench::Input("mux", "mpeg2_bench_1080p.h264");
  std::vector<size_t> starts, nal_starts;
  std::vector<unsigned> types;
  size_t pos = 0;
  while (pos < es.size()) {
    unsigned sc = 0;
    size_t k = vt::FindStartCode(es.data(), es.size(), pos, &sc);
    // Stops when no start code is left, or when one ends the stream with no NAL header byte behind
    // it to read.
    if (sc == 0 || k + sc >= es.size()) break;
    nal_starts.push_back(k);
    types.push_back(es[k + sc] & 0x1F);
    pos = k + sc;
  }
  // Keeps indices into nal_starts, not byte offsets. NAL units before the first delimiter belong
  // to no frame and drop out.
  for (size_t i = 0; i < nal_starts.size(); ++i)
    if (types[i] == 9) starts.push_back(i);
  for (size_t f = 0; f < starts.size(); ++f) {
    // first and last bound the frame's NAL units, last being one past the end. The final frame has
    // no delimiter after it and runs to the end of the stream.
    size_t first = starts[f], last = f + 1 < starts.size() ? starts[f + 1] : nal_starts.size();
    size_t begin = nal_starts[first];
    size_t end = last < nal_starts.size() ? nal_starts[last] : es.size();
    Frame fr;
    fr.len = uint32_t(end - begin);
    fr.data.assign(es.begin() + long(begin), es.begin() + long(end));
    fr.data.resize(fr.len + IMUX_FRAME_SPARE);
    // Both lists get the same entries and stop together at VT_NAL_SIZE_MAX, while len still covers
    // the whole frame.
    for (size_t n = first; n < last && fr.extra.stNalSize.nCount < VT_NAL_SIZE_MAX; ++n) {
      size_t ne = n + 1 < nal_starts.size() ? nal_starts[n + 1] : es.size();
      // Offsets count from the frame's start and lengths include the start code: with a frame at
      // 1000 and NAL units at 1000 and 1006, the first entry is offset 0, length 6.
      uint32_t off = uint32_t(nal_starts[n] - begin), len = uint32_t(ne - nal_starts[n]);
      fr.extra.stNalSize.anSize[fr.extra.stNalSize.nCount++] = len;
      fr.units.emplace_back(off, len);
      if (types[n] == 5) fr.key = true;
    }
    frames.push_back(std::move(fr));
  }
  return frames;
}

// Sums len rather than data.size(), which would count the spare room too.
uint64_t PayloadBytes(const std::vector<Frame>& frames) {
  uint64_t n = 0;
  for (const Frame& f : frames) n += f.len;
  return n;
}

void ThroughImux(benchmark::State& state, uint32_t target) {
  std::vector<Frame> frames = Clip();
  if (frames.empty()) {
    state.SkipWithError("no input");
    return;
  }
  void* h = IMUX_Create();
  MuxFramePara p;
  std::memset(&p, 0, sizeof p);
  p.dwPacketSize = 8192;
  p.dwMuxerKey = 1;
  p.dwTargetFormat = target;
  p.dwVideoCodec = VIDEO_H264;
  p.fFrameRate = 25.0f;
  p.fFrameInterval = 40.0f;
  p.wPicWidth = p.wOutWidth = 1920;
  p.wPicHeight = p.wOutHeight = 1080;
  uint32_t n = 0;
  uint64_t out_bytes = 0;
  // Puts one frame in and takes out all its output; false means the frame was refused.
  auto one = [&](Frame& f) {
    p.dwFrameType = f.key ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwTimeStamp = n * 40;
    // Raises n only after the stamp was taken from it, so stamp and number agree: frame 3 gets 120
    // ms and number 3.
    p.dwFrameNum = n++;
    OutData in{f.data.data(), f.len};
    if (IMUX_InputData_Ex(h, &p, &f.extra, &in) != IMUX_OK) return false;
    for (;;) {
      MuxOutputInfo info{};
      OutData out{};
      if (IMUX_OutputData(h, &info, &out) != IMUX_OK || out.nDataLen == 0) break;
      out_bytes += out.nDataLen;
      benchmark::DoNotOptimize(out.pData[0]);
    }
    return true;
  };
  // The first round sets the muxer up; what follows is steady state.
  for (Frame& f : frames)
    if (!one(f)) state.SkipWithError("input refused");
  uint64_t allocs = 0, rounds = 0;
  vt::alloc::Start();
  for (auto _ : state) {
    // Reading the count just before and after the frames leaves out whatever the benchmark loop
    // itself allocates.
    uint64_t before = uint64_t(vt::alloc::Count());
    for (Frame& f : frames) one(f);
    allocs += uint64_t(vt::alloc::Count()) - before;
    ++rounds;
  }
  vt::alloc::Stop();
  IMUX_Destroy(h);
  state.SetBytesProcessed(int64_t(PayloadBytes(frames) * rounds));
  state.counters["allocs_per_frame"] = double(allocs) / double(rounds * frames.size());
  state.counters["out_bytes"] = double(out_bytes);
}

void BM_ImuxPs(benchmark::State& s) { ThroughImux(s, IMUX_TARGET_PS); }
void BM_ImuxTs(benchmark::State& s) { ThroughImux(s, IMUX_TARGET_TS); }

void BM_PackerPs(benchmark::State& state) {
  std::vector<Frame> frames = Clip();
  uint32_t size = 0;
  PSMux_GetMemSize(&size);
  // The output buffer is 1024 bytes larger than the packet size of 8192 and matches the dwOutCap
  // given with each call.
  std::vector<uint8_t> mem(size), out(9216);
  PsMuxCreate cr{};
  cr.dwSize = size;
  cr.pMem = mem.data();
  cr.stPara.dwStreamFlags = PSMUX_STREAM_VIDEO;
  cr.stPara.dwPacketSize = 8192;
  cr.stPara.dwVideoStreamType = 0x1B;
  cr.stPara.dwDescMask = 0x4F;
  cr.stPara.dwFrameNumFlag = 1;
  cr.stPara.stTrack[0].dwStreamType = 0x1B;
  void* h = nullptr;
  PSMux_Create(&cr, &h);
  uint32_t n = 0;
  for (auto _ : state) {
    for (Frame& f : frames) {
      for (size_t u = 0; u < f.units.size(); ++u) {
        PsMuxFrame pf{};
        pf.dwKind = f.key ? 3 : 1;
        pf.bKey = f.key;
        // These two mark the frame's first and last NAL unit and keep their value over all the
        // calls for that unit; bPieceStart is the flag that changes between calls.
        pf.bFirstPiece = u == 0;
        pf.bLastPiece = u + 1 == f.units.size();
        pf.bPieceEnd = 1;
        pf.bPieceStart = 1;
        pf.bOnePes = 1;
        // A step of 1800 per 40 ms frame, which makes 45000 a second.
        pf.dwPts = pf.dwScr = n * 1800;
        pf.dwFrameNum = n;
        pf.pData = f.data.data() + f.units[u].first;
        pf.dwDataLen = f.units[u].second;
        // One call may take only part of the NAL unit. If it consumes 8000 of 20000 bytes, the
        // next is offered the remaining 12000.
        while (pf.dwDataLen) {
          pf.pOut = out.data();
          pf.dwOutCap = 9216;
          // Each call writes from the start of the same buffer, as the output is not kept.
          pf.dwOutFill = 0;
          if (PSMux_Process(h, &pf, nullptr) != PSMUX_OK) break;
          benchmark::DoNotOptimize(out[0]);
          pf.pData += pf.dwConsumed;
          pf.dwDataLen -= pf.dwConsumed;
          // Cleared after the first call, so the rest of the unit goes in as a continuation.
          pf.bPieceStart = 0;
        }
      }
      ++n;
    }
  }
  state.SetBytesProcessed(int64_t(PayloadBytes(frames) * state.iterations()));
}

void BM_PackerTs(benchmark::State& state) {
  std::vector<Frame> frames = Clip();
  TsMuxCreate cr{};
  // Fills in dwSize, so it has to come before the block is allocated and its address stored.
  TSMux_GetMemSize(&cr);
  std::vector<uint8_t> mem(cr.dwSize), out(9216);
  cr.pMem = mem.data();
  cr.stPara.dwStreamFlags = TSMUX_STREAM_VIDEO;
  cr.stPara.dwPacketSize = 8192;
  cr.stPara.dwVideoStreamType = 0x1B;
  cr.stPara.dwDescMask = 0x4F;
  void* h = nullptr;
  TSMux_Create(&cr, &h);
  uint32_t n = 0;
  for (auto _ : state) {
    for (Frame& f : frames) {
      for (size_t u = 0; u < f.units.size(); ++u) {
        TsMuxFrame tf{};
        tf.dwKind = f.key ? 3 : 1;
        tf.bKey = f.key;
        tf.dwPts = tf.dwPcr = n * 1800;
        tf.dwFrameNum = n;
        tf.bOnePes = 1;
        tf.bFirstPiece = u == 0;
        const uint8_t* d = f.data.data() + f.units[u].first;
        uint32_t left = f.units[u].second;
        // Progress is held in d and left, from which the packer's pointer and length are set again
        // before every call.
        while (left) {
          tf.pData = d;
          tf.dwDataLen = left;
          tf.pOut = out.data();
          tf.dwOutCap = 9216;
          if (TSMux_Process(h, &tf) != TSMUX_OK) break;
          benchmark::DoNotOptimize(out[0]);
          d += tf.dwConsumed;
          left -= tf.dwConsumed;
          // Unlike in the PS loop, this flag itself is dropped after the first call, so only the
          // opening bytes of a frame carry it.
          tf.bFirstPiece = 0;
        }
      }
      ++n;
    }
  }
  // Counts H.264 bytes put in, not packed bytes, so the PS, TS and IMUX figures share one base.
  state.SetBytesProcessed(int64_t(PayloadBytes(frames) * state.iterations()));
}

}  // namespace

BENCHMARK(BM_ImuxPs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImuxTs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackerPs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackerTs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
