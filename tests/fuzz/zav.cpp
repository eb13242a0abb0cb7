// The reader of the own block stream, fed as its demux class feeds it.
// Input: the cutting seed (4 bytes), the 40-byte stream header, then the
// stream. Fed whole and in the cutting, the reader must hand out the same
// blocks.
#include <cstring>
#include <memory>

#include "bitstream/crc32.h"
#include "harness.h"
#include "zav_stream.h"

namespace {

using vt::fuzz::Finding;

constexpr size_t kHeaderLen = 40;

// Returns false when the header is refused.
bool Read(const uint8_t* header, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
          vt::fuzz::FrameRecorder* out) {
  vt::fuzz::ExactCopy head(header, kHeaderLen);
  ZavDemuxCreatePara para{};
  para.header = head.data();
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("ZAVDemux_GetMemSize");
    r = ZAVDemux_GetMemSize(&para);
  }
  if (r != 0) return false;
  std::unique_ptr<uint8_t[]> block(new uint8_t[para.memory_size]);
  para.memory = block.get();
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  reports.once_in_life = true;  // the reader reports its first error only
  {
    const vt::fuzz::CallGuard guard("ZAVDemux_Create");
    r = ZAVDemux_Create(&para, &h);
    if (r == 0) ZAVDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != 0 || h == nullptr) return false;
  auto input = [&](const uint8_t* p, size_t n) {
    auto pp = vt::fuzz::Record<ZavDemuxProcessPara>();
    pp->data = p;
    pp->length = uint32_t(n);
    {
      const vt::fuzz::CallGuard guard("ZAVDemux_Process");
      r = ZAVDemux_Process(pp.get(), h);
    }
    if (r != 0) Finding("process answered %#x", r);
    const size_t used = vt::fuzz::Consumed("ZAVDemux_Process", n, pp->remaining);
    const ZavDemuxOutput* o = pp->output;
    if (o == nullptr) return vt::fuzz::NoFrame(used);
    vt::fuzz::CheckInside("ZAVDemux_Process", p, n, o->data, o->length);
    vt::fuzz::Frame f;
    f.data = o->data;
    f.length = o->length;
    f.kind = o->kind;
    f.codec = o->codec;
    f.time = o->time_stamp;
    f.time2 = o->block_type;
    if (o->extra != nullptr) {
      f.extra = o->extra->block_flag;
      const uint32_t t[7] = {o->extra->year, o->extra->month, o->extra->day, o->extra->hour,
                             o->extra->minute, o->extra->second, 0};
      std::memcpy(f.abs_time, t, sizeof t);
    }
    if (o->values != nullptr)
      f.width = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(o->values->words), sizeof o->values->words);
    out->Add(f);
    return vt::test::Step{used, vt::test::StepKind::kFrame};
  };
  auto end = [](const uint8_t*, size_t) { return vt::test::Step{0, vt::test::StepKind::kEnd}; };
  vt::fuzz::FeedChecked("ZAVDemux_Process", data, size, cuts, input, end);
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint32_t seed = in.u32();
  if (in.size() < kHeaderLen) return;
  const std::vector<uint8_t> header = in.take(kHeaderLen);
  vt::fuzz::FrameRecorder whole, cut;
  if (!Read(header.data(), in.data(), in.size(), {}, &whole)) return;
  Read(header.data(), in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The reader allocates nothing: its block is the harness's.
VT_FUZZ_TARGET(Drive, 0);
