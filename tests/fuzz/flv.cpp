// The FLV tag reader, fed as its demux class feeds it: the file header,
// then one tag per call. Input: the cutting seed (4 bytes), then the stream.
// Fed whole and in the cutting, the reader must hand out the same records.
#include <cstring>
#include <memory>

#include "flv_demux.h"
#include "harness.h"

namespace {

using vt::fuzz::Finding;

// Returns false when the reader could not be created.
bool Read(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, vt::fuzz::FrameRecorder* out) {
  auto para = vt::fuzz::Record<FlvDemuxCreatePara>();
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("FLVDemux_GetMemSize");
    r = FLVDemux_GetMemSize(para.get());
  }
  if (r != FLVDEMUX_OK) return false;
  // The context holds pointers: a block aligned for them.
  std::unique_ptr<uint64_t[]> block(new uint64_t[(para->dwSize + 7) / 8]);
  para->pMem = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("FLVDemux_Create");
    r = FLVDemux_Create(para.get(), &h);
    if (r == FLVDEMUX_OK) FLVDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != FLVDEMUX_OK || h == nullptr) return false;
  // A stream that is not FLV is refused for good: nothing more is offered.
  bool refused = false;
  auto input = [&](const uint8_t* p, size_t n) {
    if (refused) return vt::test::Step{0, vt::test::StepKind::kMore};
    auto pp = vt::fuzz::Record<FlvDemuxProcessPara>();
    pp->pData = p;
    pp->dwLength = uint32_t(n);
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("FLVDemux_Process");
      r = FLVDemux_Process(pp.get(), h);
    }
    if (r == FLVDEMUX_E_NOT_FLV) {
      if (pp->dwRemaining != n) Finding("a refused header consumed bytes");
      refused = true;
      return vt::test::Step{0, vt::test::StepKind::kMore};
    }
    const size_t used = vt::fuzz::Consumed("FLVDemux_Process", n, pp->dwRemaining);
    if (r == FLVDEMUX_E_NEED_MORE) {
      if (used != 0 || pp->pstOutput != nullptr) Finding("asked for more after consuming or handing out");
      return vt::test::Step{0, vt::test::StepKind::kMore};
    }
    if (r != FLVDEMUX_OK) Finding("process answered %#x", r);
    const FlvDemuxOutput* o = pp->pstOutput;
    if (o == nullptr) return vt::fuzz::NoFrame(used);
    if (o->dwKind != FLVDEMUX_KIND_PARAM_SETS) {
      vt::fuzz::CheckInside("FLVDemux_Process", p, n, o->pData, o->dwLength);
    } else if (o->dwLength > FLVDEMUX_PARAM_AREA) {
      Finding("%u bytes of parameter sets in an area of %u", o->dwLength, FLVDEMUX_PARAM_AREA);
    }
    vt::fuzz::Frame f;
    f.data = o->pData;
    f.length = o->dwLength;
    f.kind = o->dwKind;
    f.codec = o->dwCodec;
    f.time = o->dwTimeStamp;
    f.time2 = o->nCompTime;
    if (const FlvStreamInfo* s = o->pstInfo) {
      f.width = s->dwWidth;
      f.height = s->dwHeight;
      f.rate = s->fFrameRate;
      const uint32_t t[7] = {s->dwYear, s->dwMonth, s->dwDay, s->dwHour, s->dwMinute, s->dwSecond, s->dwMillisecond};
      std::memcpy(f.abs_time, t, sizeof t);
      f.extra = s->dwChannels ^ (s->dwBitsPerSample << 8) ^ (s->dwSampleRate << 12) ^ (s->dwPrivateType << 24);
    }
    out->Add(f);
    return vt::test::Step{used, vt::test::StepKind::kFrame};
  };
  // The reader holds nothing between calls: no end signal.
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("FLVDemux_Process", data, size, cuts, input, end);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!Read(in.data(), in.size(), {}, &whole)) return;
  Read(in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its context is the harness's.
VT_FUZZ_TARGET(Drive, 0);
