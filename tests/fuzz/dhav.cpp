// The DHAV chunk reader, fed as its demux class feeds it: the bytes it did
// not consume are kept and presented again with new data behind them.
// Input: the mode byte (bit 0: chunks go to the output callback), the
// cutting seed (4 bytes), then the stream. Fed whole and in the cutting,
// the reader must hand out the same chunks.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "dhav_demux.h"
#include "harness.h"

namespace {

using vt::fuzz::Finding;

struct Reader {
  vt::fuzz::FrameRecorder* out;
  const uint8_t* data = nullptr;  // the bytes of the running call
  size_t size = 0;
};

void Record(Reader* rd, const DhavDemuxOutput& o) {
  vt::fuzz::CheckInside("DHAVDemux_Process", rd->data, rd->size, o.payload, o.payload_length);
  vt::fuzz::Frame f;
  f.data = o.payload;
  f.length = o.payload_length;
  f.kind = o.chunk_type | (o.sub_type << 8) | (o.byte6 << 16) | (o.byte7 << 24);
  f.codec = o.video_codec ^ (o.audio_codec << 16);
  f.time = o.time_stamp;
  f.time2 = o.number;
  f.width = o.width;
  f.height = o.height;
  f.rate = float(o.frame_rate);
  const uint32_t t[7] = {o.year, o.month, o.day, o.hour, o.minute, o.second, 0};
  std::memcpy(f.abs_time, t, sizeof t);
  const uint32_t words[6] = {o.channels, o.sample_rate, o.extension_length, o.byte23, o.reserved0, o.reserved1};
  f.extra = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(words), sizeof words);
  rd->out->Add(f);
}

void OnChunk(const DhavDemuxOutput* o, void* user) {
  const vt::fuzz::HarnessScope scope;
  if (o == nullptr) return Finding("output callback without a record");
  Record(static_cast<Reader*>(user), *o);
}

// Returns false when the reader could not be created.
bool Read(bool callback, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
          vt::fuzz::FrameRecorder* out) {
  Reader rd{out};
  auto para = vt::fuzz::Record<DhavDemuxCreatePara>();
  if (callback) {
    para->output = &OnChunk;
    para->user = &rd;
  }
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("DHAVDemux_GetMemSize");
    r = DHAVDemux_GetMemSize(para.get());
  }
  if (r != kDhavOk) return false;
  std::unique_ptr<uint64_t[]> block(new uint64_t[(para->memory_size + 7) / 8]);
  para->memory = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  {
    const vt::fuzz::CallGuard guard("DHAVDemux_Create");
    r = DHAVDemux_Create(para.get(), &h);
    if (r == kDhavOk) DHAVDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != kDhavOk || h == nullptr) return false;
  auto input = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<DhavDemuxProcessPara>();
    pp->data = p;
    pp->length = uint32_t(n);
    rd.data = p;
    rd.size = n;
    const size_t before = out->size();
    reports.BeginCall();
    {
      const vt::fuzz::CallGuard guard("DHAVDemux_Process");
      r = DHAVDemux_Process(h, pp.get());
    }
    const size_t used = vt::fuzz::Consumed("DHAVDemux_Process", n, pp->remaining);
    if (r == kDhavMore) {
      if (pp->output != nullptr) Finding("asked for more and handed out a chunk");
      return vt::test::Step{used, vt::test::StepKind::kMore};
    }
    if (r == kDhavOk && !callback) {
      if (pp->output == nullptr) Finding("a read succeeded without a chunk");
      else Record(&rd, *pp->output);
    }
    if (r != kDhavOk && r != kDhavErrField && r != kDhavErrHeader) Finding("process answered %#x", r);
    if ((r != kDhavOk || callback) && used == 0) Finding("a failed read consumed nothing (%#x)", r);
    const bool frame = out->size() != before;
    return vt::test::Step{used, frame ? vt::test::StepKind::kFrame : vt::test::StepKind::kNone};
  };
  // The reader holds nothing between calls: no end signal.
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("DHAVDemux_Process", data, size, cuts, input, end);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const bool callback = (in.u8() & 1) != 0;
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!Read(callback, in.data(), in.size(), {}, &whole)) return;
  Read(callback, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its context is the harness's.
VT_FUZZ_TARGET(Drive, 0);
