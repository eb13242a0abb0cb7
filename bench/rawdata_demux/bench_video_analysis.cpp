// Per-frame video analysis as the demux manager runs it and the boundary
// search over a whole raw stream, on 1080p25 streams of about 4 Mb/s (the
// splitter as the raw demuxer drives it: bench_raw_split).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RawDataDemux.h"
#include "video_analysis.h"

namespace {

// Frames are offsets into bytes rather than pointers, so the list holds for whatever address the
// buffer has, but only while its content stays as Split saw it.
struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> frames;  // offset, length
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  // A file that cannot be opened gives an empty vector, which Load takes as the cue to run the
  // script.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

// Cuts the stream into frames with the boundary steps; the caller's bytes
// are the rest of the stream from the frame start.
template <typename Frame>
size_t Split(uint32_t codec, const std::vector<uint8_t>& s, Frame on_frame) {
  size_t start = 0, frames = 0;
  // st outlives one pass of the loop: while a frame is incomplete, the next pass searches on from
  // the nBoundary reached so far.
  FrameScanState st{};
  RawFrameInfo fr{};
  CodecInfo ci{};
  const bool h264 = codec == VA_CODEC_H264;
  for (;;) {
    // Set again on each pass because start moves. The length is 32 bits wide, so the rest of the
    // stream has to stay below 4 GiB.
    st.pData = s.data() + start;
    st.nDataLen = static_cast<uint32_t>(s.size() - start);
    // The offset is signed and relative to st.nBoundary: with 100 there and -4 here the new
    // boundary is 96. The sum is taken in 64 bits before it is narrowed.
    int64_t off = 0;
    uint32_t r = h264 ? rawdata_h264_find_boundary(&st, &off) : rawdata_h265_find_boundary(&st, &off);
    if (r != VA_OK) st.nBoundary = st.nDataLen;  // the last frame runs to the end
    else st.nBoundary = static_cast<uint32_t>(int64_t(st.nBoundary) + off);
    uint32_t rec = h264 ? rawdata_h264_record_frame(&st, &fr, &ci) : rawdata_h265_record_frame(&st, &fr, &ci);
    // A frame of length 0 would leave start in place and the loop would never end, so it stops the
    // walk just as a failed record does.
    if (rec != VA_OK || fr.nLength == 0) break;
    // When no further boundary was found, the rest counts as a frame even if bComplete is not set.
    if (st.bComplete || r != VA_OK) {
      on_frame(start, fr.nLength);
      ++frames;
      start += fr.nLength;
      // The old nBoundary counts from the previous frame's start, so the state begins anew. Of ci
      // only the frame type is cleared; its other fields carry over to the next frame.
      st = FrameScanState{};
      fr = RawFrameInfo{};
      ci.nFrameType = 0;
      if (start >= s.size() || r != VA_OK) break;
    }
  }
  return frames;
}

const Stream& Load(uint32_t codec) {
  // Both benchmarks of a codec share one slot, so the file is read and split once, outside the
  // timed loops. A failed load leaves bytes empty and the next call tries again.
  static Stream streams[2];
  Stream& s = streams[codec == VA_CODEC_H264 ? 0 : 1];
  if (!s.bytes.empty()) return s;
  const std::string dir = VT_BENCH_DATA_DIR;
  const std::string file = dir + (codec == VA_CODEC_H264 ? "/h264_1080p25.h264" : "/h265_1080p25.h265");
  s.bytes = ReadAll(file);
  if (s.bytes.empty()) {
    std::string cmd = "bash '" VT_BENCH_SCRIPT "' '" + dir + "'";
    if (std::system(cmd.c_str()) == 0) s.bytes = ReadAll(file);
  }
  // Runs once per loaded stream: the early return above keeps a second call from appending the
  // same frames again.
  Split(codec, s.bytes, [&](size_t at, size_t n) { s.frames.emplace_back(at, n); });
  return s;
}

void BM_GetVideoCodecInfoEx(benchmark::State& state, uint32_t codec) {
  const Stream& s = Load(codec);
  // Testing frames rather than bytes also skips a file that was read but gave no frame.
  if (s.frames.empty()) {
    state.SkipWithError("benchmark input missing (make_bench_data.sh needs ffmpeg)");
    return;
  }
  for (auto _ : state) {
    for (const auto& [at, n] : s.frames) {
      // Both structures are new for each frame, so no result is carried through them from one
      // frame to the next.
      CodecInfo info{};
      NalContext ctx{};
      uint32_t r = GetVideoCodecInfoEx(codec, s.bytes.data() + at, static_cast<uint32_t>(n), &info, &ctx);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(info.nFrameType);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
  state.counters["frames"] = double(s.frames.size());
}

void BM_BoundarySearch(benchmark::State& state, uint32_t codec) {
  const Stream& s = Load(codec);
  if (s.frames.empty()) {
    state.SkipWithError("benchmark input missing (make_bench_data.sh needs ffmpeg)");
    return;
  }
  for (auto _ : state) {
    // The same walk that Load uses, with a callback that does nothing, so the time is that of the
    // boundary and record steps.
    size_t n = Split(codec, s.bytes, [](size_t, size_t) {});
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
}

BENCHMARK_CAPTURE(BM_GetVideoCodecInfoEx, h264, uint32_t(VA_CODEC_H264));
BENCHMARK_CAPTURE(BM_GetVideoCodecInfoEx, h265, uint32_t(VA_CODEC_H265));
BENCHMARK_CAPTURE(BM_BoundarySearch, h264, uint32_t(VA_CODEC_H264));
BENCHMARK_CAPTURE(BM_BoundarySearch, h265, uint32_t(VA_CODEC_H265));

}  // namespace

BENCHMARK_MAIN();
