// The ASF stream reader, fed as its demux class feeds it: the Header Object
// once, then one payload per call. Input: the mode byte (bit 0: every
// payload is asked for again with the restore flag, as the demux class does
// when it cannot take a payload yet), the cutting seed (4 bytes), then the
// stream. Fed whole and in the cutting, the reader must hand out the same
// payloads, and a restored call the payload it gave before.
#include <cstring>
#include <memory>

#include "asf_demux.h"
#include "bitstream/crc32.h"
#include "harness.h"

namespace {

using vt::fuzz::Finding;

vt::fuzz::Frame FrameOf(const AsfDemuxOutput& o) {
  vt::fuzz::Frame f;
  f.data = o.pData;
  f.length = o.nLength;
  f.kind = o.nKind;
  f.codec = o.nVideoCodec ^ (o.stAudio.nCodec << 16);
  f.time = o.nTimeStamp;
  f.time2 = o.nPreroll;
  f.width = o.wWidth;
  f.height = o.wHeight;
  const uint32_t words[9] = {o.nObjectSize, o.nObjectOffset, o.nObjectNumber, o.stAudio.nChannels,
                             o.stAudio.nBitsPerSample, o.stAudio.nSampleRate, o.stAudio.nBitRate,
                             o.stAudio.nStreamType, 0};
  f.extra = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(words), sizeof words);
  return f;
}

// Returns false when the reader could not be created.
bool Read(bool restore, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
          vt::fuzz::FrameRecorder* out) {
  uint32_t mem_size = 0;
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("ASFDemux_GetMemSize");
    r = ASFDemux_GetMemSize(&mem_size);
  }
  if (r != ASFDEMUX_OK) return false;
  std::unique_ptr<uint64_t[]> block(new uint64_t[(mem_size + 7) / 8]);
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("ASFDemux_Create");
    r = ASFDemux_Create(block.get(), mem_size, &h);
    if (r == ASFDEMUX_OK) ASFDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != ASFDEMUX_OK || h == nullptr) return false;
  // A stream that is not ASF, or whose header cannot be read, is refused for
  // good; the index object ends the data.
  bool over = false;
  uint32_t params_len = 0;
  auto process = [&](const uint8_t* p, size_t n, uint32_t restore_flag, AsfDemuxProcessPara* pp) {
    std::memset(pp, 0, sizeof *pp);
    pp->pData = p;
    pp->nLength = uint32_t(n);
    pp->nRestore = restore_flag;
    reports.BeginCall();
    const vt::fuzz::CallGuard guard("ASFDemux_Process");
    return ASFDemux_Process(pp, h);
  };
  auto input = [&](const uint8_t* p, size_t n) {
    if (over) return vt::test::Step{0, vt::test::StepKind::kMore};
    auto pp = vt::fuzz::Record<AsfDemuxProcessPara>();
    r = process(p, n, 0, pp.get());
    const size_t used = vt::fuzz::Consumed("ASFDemux_Process", n, pp->nRemaining);
    if (r == ASFDEMUX_NEED_MORE) {
      if (used != 0 || pp->pOutput != nullptr) Finding("asked for more after consuming or handing out");
      return vt::test::Step{0, vt::test::StepKind::kMore};
    }
    if (r == ASFDEMUX_END || r == ASFDEMUX_E_DATA) {
      if (r == ASFDEMUX_E_DATA && pp->nHeaderDone) Finding("a refusal after the header was read");
      over = true;
      return vt::test::Step{0, vt::test::StepKind::kMore};
    }
    if (r != ASFDEMUX_OK) Finding("process answered %#x", r);
    {
      const vt::fuzz::CallGuard guard("ASFDemux_ParamSets");
      const uint8_t* ps = ASFDemux_ParamSets(h, &params_len);
      if (params_len > kAsfMaxParamSets || (params_len != 0 && ps == nullptr))
        Finding("%u bytes of parameter sets", params_len);
    }
    const AsfDemuxOutput* o = pp->pOutput;
    if (o == nullptr) {
      if (used == 0) Finding("a read handed out nothing and consumed nothing");
      return vt::fuzz::NoFrame(used);
    }
    vt::fuzz::CheckInside("ASFDemux_Process", p, n, o->pData, o->nLength);
    const vt::fuzz::Frame f = FrameOf(*o);
    if (restore) {
      // Asked again with the restore flag, the call gives the same payload.
      auto again = vt::fuzz::Record<AsfDemuxProcessPara>();
      const uint32_t r2 = process(p, n, 1, again.get());
      if (r2 != r || again->nRemaining != pp->nRemaining || again->pOutput == nullptr ||
          again->pOutput->pData != f.data || again->pOutput->nLength != f.length)
        Finding("a restored call answered %#x with another payload", r2);
    }
    out->Add(f);
    return vt::test::Step{used, vt::test::StepKind::kFrame};
  };
  // The reader holds nothing between calls: no end signal.
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("ASFDemux_Process", data, size, cuts, input, end);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const bool restore = (in.u8() & 1) != 0;
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!Read(restore, in.data(), in.size(), {}, &whole)) return;
  Read(restore, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its context is the harness's.
VT_FUZZ_TARGET(Drive, 0);
