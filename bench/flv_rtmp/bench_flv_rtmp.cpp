// FLV and RTMP on one core: reading an 8-s 1080p25 8-Mb/s H.264 + AAC FLV
// (made by ffmpeg on first use) through IDemux and through the bare tag
// reader, the same tags as an RTMP chunk stream, and writing its frames
// through IMux as FLV and as RTMP chunks (plain and in aggregates).
// Allocations are counted over every pass but the first.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "IDemux.h"
#include "alloc_count.h"
#include "bench_input.h"
#include "flv_demux.h"
#include "flv_rtmp.h"
#include "idmx_feed.h"
#include "imux.h"
#include "rtmp_demux.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Measures reading and writing of FLV and RTMP, with all data coming from one FLV held in a static
// buffer. The RTMP stream, the headerless tags and the frame list are each derived from it on
// first use and then kept, so the benchmarks work on the same content. Reading goes through an
// IDMX handle or straight to the FLVDemux and RTMPDemux calls; writing pushes the demuxed frames
// into an IMUX handle and drains it after each one. With no input the derived data stays empty and
// the benchmarks report an error instead of a time.
const Bytes& InputFlv() {
  static Bytes flv = vt::bench::Input("flv", "flv_bench_1080p.flv");
  return flv;
}

// Walks the FLV's tags, turns them into RTMP messages and cuts those into chunks. The 4096 must
// agree with nValue in CreateDemux and dwChunkSize in BM_ReadRtmpChunks, the sizes the readers
// start from.
const Bytes& InputRtmp() {
  static Bytes rtmp;
  if (rtmp.empty() && !InputFlv().empty()) {
    std::vector<vt::test::FlvTag> tags;
    vt::test::WalkFlvTags(InputFlv(), true, &tags);
    vt::test::ChunkPlan plan;
    plan.chunk_size = 4096;
    rtmp = vt::test::ChunkRtmp(vt::test::TagsToRtmpMessages(tags), plan);
  }
  return rtmp;
}

// The tags of the FLV without its file header: what later passes read.
const Bytes& InputFlvTags() {
  static Bytes tags;
  // The FLV file header is 9 bytes long, so the copy begins with the 4-byte previous-tag-size
  // field in front of the first tag.
  if (tags.empty() && InputFlv().size() > 9) tags.assign(InputFlv().begin() + 9, InputFlv().end());
  return tags;
}

// Returns null when creation fails; otherwise the caller owns the handle and ends it with
// IDMX_Destroy.
void* CreateDemux(uint32_t format) {
  IdmxCreatePara para;
  std::memset(&para, 0, sizeof para);
  para.nSystemFormat = format;
  para.nFlags = 0x08;
  para.unCountOrPath.nValue = 4096;  // RTMP: the chunk size it starts with
  void* h = nullptr;
  return IDMX_Create(&para, &h) == 0 ? h : nullptr;
}

// One handle serves all the passes, which is why the FLV file header goes in only once.
void BM_ReadIdemux(benchmark::State& state, uint32_t format) {
  const Bytes& in = format == 10 ? InputFlv() : InputRtmp();
  void* h = in.empty() ? nullptr : CreateDemux(format);
  if (h == nullptr) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg)");
    return;
  }
  // Has to hold a 64 KiB piece plus the tail the demuxer left unread; FeedIdmx does not grow it.
  Bytes held(3 << 20);
  uint64_t frames = 0, bytes = 0;
  bool first = true;
  for (auto _ : state) {
    // Later passes go on with the tags, behind the file header.
    const Bytes& pass = first || format != 10 ? in : InputFlvTags();
    frames += vt::bench::FeedIdmx(h, pass, &held, 65536, [](size_t, uint64_t) {},
                                  [](const DemuxFrameInfo& f) { benchmark::DoNotOptimize(f.pData); });
    bytes += pass.size();
    // Started at the end of the first pass, so what the handle allocates while warming up stays
    // out of the count.
    if (first) vt::alloc::Start();
    first = false;
  }
  const long allocs = vt::alloc::Stop();
  IDMX_Destroy(h);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["frames"] = double(frames);
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
}

void BM_ReadFlvTags(benchmark::State& state) {
  const Bytes& in = InputFlv();
  if (in.empty()) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg)");
    return;
  }
  FlvDemuxCreatePara cp{};
  // The size query fills dwSize, so it comes before the block is allocated. Each pass then creates
  // its reader in that same block.
  FLVDemux_GetMemSize(&cp);
  Bytes mem(cp.dwSize);
  cp.pMem = mem.data();
  for (auto _ : state) {
    void* h = nullptr;
    FLVDemux_Create(&cp, &h);
    size_t at = 0;
    while (at < in.size()) {
      FlvDemuxProcessPara p{in.data() + at, uint32_t(in.size() - at), 0, nullptr};
      if (FLVDemux_Process(&p, h) != 0) break;
      // dwRemaining counts back from the end of the input: with 1000 bytes in all and 400
      // remaining, the next call starts at 600.
      at = in.size() - p.dwRemaining;
      if (p.pstOutput) benchmark::DoNotOptimize(p.pstOutput->pData);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

void BM_ReadRtmpChunks(benchmark::State& state) {
  const Bytes& in = InputRtmp();
  if (in.empty()) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg)");
    return;
  }
  RtmpDemuxCreatePara cp{};
  cp.dwChunkSize = 4096;
  RTMPDemux_GetMemSize(&cp);
  Bytes mem(cp.dwMemSize);
  cp.pMem = mem.data();
  for (auto _ : state) {
    void* h = nullptr;
    RTMPDemux_Create(&cp, &h);
    size_t at = 0;
    while (at < in.size()) {
      RtmpDemuxProcessPara p{in.data() + at, uint32_t(in.size() - at), 0, nullptr};
      if (RTMPDemux_Process(&p, h) != 0) break;
      at = in.size() - p.dwRemaining;
      if (p.pstOutput) benchmark::DoNotOptimize(p.pstOutput->pData);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

// The payload is the first len bytes; data.size() is larger by the spare room, so it must not be
// passed on as the length.
struct Frame {
  Bytes data;  // with room behind
  uint32_t len, type, pts;
};

// The frames of the FLV as the demux side hands them out.
const std::vector<Frame>& Frames() {
  static std::vector<Frame> frames;
  if (!frames.empty() || InputFlv().empty()) return frames;
  void* h = CreateDemux(10);
  Bytes held(3 << 20);
  vt::bench::FeedIdmx(h, InputFlv(), &held, 65536, [](size_t, uint64_t) {}, [&](const DemuxFrameInfo& f) {
    Frame x;
    // Copied because the list outlives both the demux handle and the held buffer.
    x.data.assign(f.pData, f.pData + f.nLength);
    x.len = f.nLength;
    x.data.resize(f.nLength + IMUX_FRAME_SPARE);
    // Codec 0x2001 is taken as audio, with the fixed type 0x1006 and the audio stamp; every other
    // codec is read through stVideo.
    x.type = f.nCodec == 0x2001 ? 0x1006u : f.stVideo.nFrameType;
    x.pts = f.nCodec == 0x2001 ? f.stAudio.nTimeStamp : f.stVideo.nTimeStampMs;
    frames.push_back(std::move(x));
  });
  IDMX_Destroy(h);
  return frames;
}

void BM_Write(benchmark::State& state, uint32_t target, uint32_t mode) {
  const std::vector<Frame>& clip = Frames();
  if (clip.empty()) {
    state.SkipWithError("benchmark input could not be made (needs ffmpeg)");
    return;
  }
  void* h = IMUX_Create();
  MuxFramePara base;
  std::memset(&base, 0, sizeof base);
  base.dwTargetFormat = target;
  base.dwPacketSize = 4096;
  base.dwVideoCodec = VIDEO_H264;
  base.dwAudioCodec = AUDIO_AAC;
  base.fFrameInterval = 40;
  base.fFrameRate = 25;
  base.wPicWidth = 1920;
  base.wPicHeight = 1080;
  base.dwSampleRate = 48000;
  base.byChannels = 2;
  base.byBitsPerSample = 16;
  base.dwRtmpMode = mode;
  base.dwRtmpPara1 = 5;
  base.dwRtmpPara2 = 1;
  uint64_t payload = 0, out_bytes = 0, frames = 0;
  uint32_t loop = 0;
  bool set_up = false;
  for (auto _ : state) {
    for (const Frame& f : clip) {
      // A fresh copy for each frame, so nothing a call changes in it reaches the next one.
      MuxFramePara p = base;
      p.dwFrameType = f.type;
      // Each loop moves the stamps on by the clip's 8000 ms, so a frame at 40 ms gets 16040 in the
      // third loop and time keeps rising on the one handle.
      p.dwTimeStamp = loop * 8000 + f.pts;
      OutData d{const_cast<uint8_t*>(f.data.data()), f.len};
      // FLV: the first I-frame goes in twice, the first time to set up.
      if (!set_up && target == IMUX_TARGET_FLV && f.type == FRAME_TYPE_I) IMUX_InputData(h, &p, &d);
      // Set after the very first frame of whatever type, so only an I-frame that opens the clip
      // goes in twice.
      set_up = true;
      if (IMUX_InputData(h, &p, &d) != IMUX_OK) {
        state.SkipWithError("frame refused");
        IMUX_Destroy(h);
        return;
      }
      MuxOutputInfo info;
      OutData o{};
      std::memset(&info, 0, sizeof info);
      // An empty output ends the drain as well as a failing call, which also keeps the read of
      // o.pData[0] off an empty piece.
      while (IMUX_OutputData(h, &info, &o) == IMUX_OK && o.nDataLen) {
        out_bytes += o.nDataLen;
        benchmark::DoNotOptimize(o.pData[0]);
      }
      payload += f.len;
      ++frames;
    }
    if (loop == 0) {
      vt::alloc::Start();
      // Restarted together with the allocation count so that both cover the same loops; payload
      // keeps running because the timing includes the first loop.
      frames = 0;
    }
    ++loop;
  }
  const long allocs = vt::alloc::Stop();
  IMUX_Destroy(h);
  state.SetBytesProcessed(int64_t(payload));
  state.counters["out_MB"] = double(out_bytes) / 1e6;
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
}

}  // namespace

// The number becomes nSystemFormat and also picks the input: 10 reads the FLV, 13 the RTMP stream.
BENCHMARK_CAPTURE(BM_ReadIdemux, flv, 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFlvTags)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadIdemux, rtmp, 13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRtmpChunks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, flv, IMUX_TARGET_FLV, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, rtmp, IMUX_TARGET_RTMP, 0)->Unit(benchmark::kMillisecond);
// Differs from the run above only in dwRtmpMode, so the two results compare directly.
BENCHMARK_CAPTURE(BM_Write, rtmp_aggregate_3, IMUX_TARGET_RTMP, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
