// The RTMP chunk-stream reader, fed as its demux class feeds it. Input: a
// mode byte (bit 0: messages through the output callback rather than one per
// call; bits 1-3: the chunk size the stream starts with), the cutting seed
// (4 bytes), then the chunk stream. Fed whole and in the cutting, the reader
// must hand out the same messages.
#include <cstring>
#include <memory>

#include "harness.h"
#include "rtmp_demux.h"

namespace {

using vt::fuzz::Finding;

const uint32_t kChunkSizes[] = {0, 128, 1, 60, 4096, 65536, 0x7FFFFFFF, 129};

void Add(const RtmpDemuxOutput* o, vt::fuzz::FrameRecorder* out) {
  if (o->dwLength != 0 && o->pData == nullptr) Finding("a message of %u bytes without data", o->dwLength);
  if (o->dwLength > RTMPDEMUX_MAX_MESSAGE + 64) Finding("a message of %u bytes", o->dwLength);
  vt::fuzz::Frame f;
  f.data = o->pData;
  f.length = o->dwLength;
  f.kind = o->dwKind | (o->dwFrameType << 8) | (o->dwAudioFormat << 16);
  f.codec = o->dwCodecId;
  f.time = o->dwTimeStamp;
  f.time2 = (int64_t(o->dwTimeDelta) << 32) | uint32_t(o->nCompTime);
  f.width = o->dwSampleRate;
  f.height = o->dwChannels;
  f.extra = o->dwPrivateType ^ (o->dwPrivateLength << 8);
  out->Add(f);
}

struct Sink {
  vt::fuzz::FrameRecorder* out;
  size_t count = 0;
  static void Output(RtmpDemuxOutput* o, void* user, RtmpDemuxOutput*) {
    const vt::fuzz::HarnessScope scope;
    if (o == nullptr) return Finding("output callback without a record");
    auto* s = static_cast<Sink*>(user);
    Add(o, s->out);
    ++s->count;
  }
};

// Returns false when the reader could not be created.
bool Read(bool callback, uint32_t chunk_size, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
          vt::fuzz::FrameRecorder* out) {
  Sink sink{out};
  auto para = vt::fuzz::Record<RtmpDemuxCreatePara>();
  para->pfOutput = callback ? &Sink::Output : nullptr;
  para->pUser = &sink;
  para->dwChunkSize = chunk_size;
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("RTMPDemux_GetMemSize");
    r = RTMPDemux_GetMemSize(para.get());
  }
  if (r != RTMPDEMUX_OK) return false;
  std::unique_ptr<uint64_t[]> block(new uint64_t[(para->dwMemSize + 7) / 8]);
  para->pMem = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("RTMPDemux_Create");
    r = RTMPDemux_Create(para.get(), &h);
    if (r == RTMPDEMUX_OK) RTMPDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != RTMPDEMUX_OK || h == nullptr) return false;
  // One call: the messages it hands out, through the record or the callback.
  auto process = [&](const uint8_t* p, size_t n, size_t* used) {
    auto pp = vt::fuzz::Record<RtmpDemuxProcessPara>();
    pp->pData = p;
    pp->dwLength = uint32_t(n);
    sink.count = 0;
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("RTMPDemux_Process");
      r = RTMPDemux_Process(pp.get(), h);
    }
    *used = vt::fuzz::Consumed("RTMPDemux_Process", n, pp->dwRemaining);
    if (r == RTMPDEMUX_E_NEED_MORE) {
      if (*used != 0 || pp->pstOutput != nullptr || sink.count != 0)
        Finding("asked for more after consuming or handing out");
      return r;
    }
    if (r != RTMPDEMUX_OK) Finding("process answered %#x", r);
    if (pp->pstOutput != nullptr) {
      if (callback) Finding("a message in the record beside the callback");
      Add(pp->pstOutput, out);
      ++sink.count;
    }
    return r;
  };
  auto input = [&](const uint8_t* p, size_t n) {
    size_t used = 0;
    if (process(p, n, &used) == RTMPDEMUX_E_NEED_MORE) return vt::test::Step{0, vt::test::StepKind::kMore};
    if (sink.count != 0) return vt::test::Step{used, vt::test::StepKind::kFrame};
    return vt::fuzz::NoFrame(used);
  };
  // The end signal (no data) hands out what an aggregate message still holds.
  auto end = [&](const uint8_t*, size_t) {
    size_t used = 0;
    process(nullptr, 0, &used);
    return vt::test::Step{0, sink.count != 0 && !callback ? vt::test::StepKind::kFrame : vt::test::StepKind::kEnd};
  };
  vt::fuzz::FeedChecked("RTMPDemux_Process", data, size, cuts, input, end);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const bool callback = (mode & 1) != 0;
  const uint32_t chunk_size = kChunkSizes[(mode >> 1) & 7];
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!Read(callback, chunk_size, in.data(), in.size(), {}, &whole)) return;
  Read(callback, chunk_size, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its context and message arena are the
// harness's.
VT_FUZZ_TARGET(Drive, 0);
