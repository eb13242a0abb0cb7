// RTP of 1080p25 H.264 at about 8 Mb/s, in memory: the frames through IMux
// into packets of 1400 bytes, and those packets through the RTP demuxer one
// per call. Bytes are the frames' bytes; allocations in the timed loop are
// counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Demux/IDMXRTPDemux.h"
#include "bench_input.h"
#include "imux.h"
#include "mpeg2_feed.h"
#include "veltrane.h"

#include "alloc_count.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three vectors run in parallel: entry i of each describes the same frame. The real length is
// in lens, since the size of frames[i] includes the spare room; bytes leaves that room out as
// well.
struct Clip {
  std::vector<Bytes> frames;  // with room behind
  std::vector<uint32_t> lens;
  std::vector<bool> keys;
  uint64_t bytes = 0;
};

const Clip& Input() {
  static Clip c;
  if (!c.frames.empty()) return c;
  const Bytes es = vt::bench::Input("mux", "mpeg2_bench_1080p.h264");
  for (Bytes& au : vt::test::SplitAnnexB(es, false)) {
    c.keys.push_back(vt::test::IsKeyUnit(au, false));
    c.lens.push_back(uint32_t(au.size()));
    c.bytes += au.size();
    // Must come after the length is noted: a unit of 5000 bytes keeps 5000 in lens while its
    // vector grows by IMUX_FRAME_SPARE.
    au.resize(au.size() + IMUX_FRAME_SPARE);
    c.frames.push_back(std::move(au));
  }
  return c;
}

MuxFramePara Para() {
  MuxFramePara p;
  // Fields not set below stay 0. The interval is the frame rate in milliseconds: 1000 / 25 = 40.
  std::memset(&p, 0, sizeof p);
  p.dwPacketSize = 1400;
  p.dwMuxerKey = 1;
  p.dwTargetFormat = IMUX_TARGET_RTP;
  p.dwVideoCodec = VIDEO_H264;
  p.fFrameRate = 25.0f;
  p.fFrameInterval = 40.0f;
  p.wPicWidth = p.wOutWidth = 1920;
  p.wPicHeight = p.wOutHeight = 1080;
  return p;
}

// One round of the clip through IMux; each packet is handed to `take`.
template <typename Take>
bool Mux(void* h, Clip& c, uint32_t* n, Take take) {
  MuxFramePara p = Para();
  for (size_t i = 0; i < c.frames.size(); ++i) {
    p.dwFrameType = c.keys[i] ? FRAME_TYPE_I : FRAME_TYPE_P;
    // The counter belongs to the caller, so time stamps and frame numbers run on when the clip is
    // repeated: frame 250 gets 10000 ms whichever round it falls in.
    p.dwTimeStamp = *n * 40;
    p.dwFrameNum = (*n)++;
    OutData in{c.frames[i].data(), c.lens[i]};
    if (IMUX_InputData_Ex(h, &p, nullptr, &in) != IMUX_OK) return false;
    // One frame can give several pieces. They are drained until the call fails or returns an empty
    // one, before the next frame goes in.
    for (;;) {
      MuxOutputInfo info{};
      OutData out{};
      if (IMUX_OutputData(h, &info, &out) != IMUX_OK || out.nDataLen == 0) break;
      take(info, out);
    }
  }
  return true;
}

void BM_RtpMux(benchmark::State& state) {
  // A copy, because Mux hands out writable pointers into the frames; the shared clip stays as
  // loaded for the other benchmark.
  Clip c = Input();
  if (c.frames.empty()) {
    state.SkipWithError("no input");
    return;
  }
  void* h = IMUX_Create();
  uint32_t n = 0;
  auto take = [](const MuxOutputInfo&, const OutData& out) { benchmark::DoNotOptimize(out.pData[0]); };
  // An untimed round first, so that allocations made only on first use stay out of the count.
  if (!Mux(h, c, &n, take)) state.SkipWithError("input refused");
  uint64_t allocs = 0, rounds = 0;
  vt::alloc::Start();
  for (auto _ : state) {
    // The difference is taken around the round alone, which leaves out allocations made elsewhere
    // while counting is on.
    const uint64_t before = uint64_t(vt::alloc::Count());
    Mux(h, c, &n, take);
    allocs += uint64_t(vt::alloc::Count()) - before;
    ++rounds;
  }
  vt::alloc::Stop();
  IMUX_Destroy(h);
  state.SetBytesProcessed(int64_t(c.bytes * rounds));
  state.counters["allocs_per_frame"] = double(allocs) / double(rounds * c.frames.size());
}

void BM_RtpDemux(benchmark::State& state) {
  Clip c = Input();
  if (c.frames.empty()) {
    state.SkipWithError("no input");
    return;
  }
  // The packets of one round, each one datagram (the 4-byte length gone).
  void* h = IMUX_Create();
  uint32_t n = 0;
  Bytes header;
  std::vector<Bytes> packets;
  Mux(h, c, &n, [&](const MuxOutputInfo& info, const OutData& out) {
    // The header piece is kept for the demuxer, the parameter piece is dropped, and the rest is
    // cut into packets.
    if (info.dwDataType == MUX_OUTPUT_HEADER) {
      header.assign(out.pData, out.pData + out.nDataLen);
      return;
    }
    if (info.dwDataType == MUX_OUTPUT_RTP_PARAM) return;
    // A piece may hold several packets, each behind a big-endian length. The bytes 00 00 05 78
    // give 1400, so at moves on by 1404.
    for (uint32_t at = 0; at + 4 <= out.nDataLen;) {
      const uint32_t len = uint32_t(out.pData[at]) << 24 | uint32_t(out.pData[at + 1]) << 16 |
                           uint32_t(out.pData[at + 2]) << 8 | out.pData[at + 3];
      packets.emplace_back(out.pData + at + 4, out.pData + at + 4 + len);
      at += 4 + len;
    }
  });
  // header and packets hold copies, so the muxer can go before the demuxer starts.
  IMUX_Destroy(h);
  IDMXRTPDemux d;
  IdmxCreatePara cp{};
  cp.nOnePacket = 1;
  d.Init(&cp);
  uint32_t rem = 0;
  // The stream header goes in ahead of the first packet.
  d.InputData(header.data(), uint32_t(header.size()), &rem);
  DemuxerFrameRecord rec;
  uint64_t frames = 0, allocs = 0, rounds = 0;
  // A packet is handed in again, whole, as long as the demuxer accepts it and reports bytes left.
  // Each accepted call is followed by one attempt to fetch a frame.
  auto round = [&] {
    for (const Bytes& p : packets) {
      for (;;) {
        const uint32_t r = d.InputData(p.data(), uint32_t(p.size()), &rem);
        if (r != IDMX_OK) break;
        if (d.GetFrame(&rec) == IDMX_OK) ++frames;
        if (rem == 0) break;
      }
    }
  };
  // The warm-up replays the same packets as the timed rounds, so sequence numbers and time stamps
  // start over with each round.
  round();
  vt::alloc::Start();
  for (auto _ : state) {
    const uint64_t before = uint64_t(vt::alloc::Count());
    round();
    allocs += uint64_t(vt::alloc::Count()) - before;
    ++rounds;
  }
  vt::alloc::Stop();
  state.SetBytesProcessed(int64_t(c.bytes * rounds));
  // A sum over the warm-up and all timed rounds, whereas packets is the count of a single round.
  state.counters["frames"] = double(frames);
  state.counters["packets"] = double(packets.size());
  state.counters["allocs_per_packet"] = double(allocs) / double(rounds * packets.size());
}

}  // namespace

BENCHMARK(BM_RtpMux)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtpDemux)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
