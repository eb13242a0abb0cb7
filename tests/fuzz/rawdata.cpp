// The raw-data frame splitter, fed as its callers feed it: the bytes from the
// start of the frame being collected are kept and presented again with new
// data behind them. Input: the codec byte (one of the seven codec numbers),
// a mode byte (bit 0: the caller passes the start-code positions it found),
// the cutting seed (4 bytes), then the stream. Fed whole and in the cutting,
// the splitter must hand out the same frames.
#include <cstring>

#include "RawDataDemux.h"
#include "bitstream/crc32.h"
#include "harness.h"

namespace {

using vt::fuzz::Finding;

const uint32_t kCodecs[] = {VA_CODEC_H264, VA_CODEC_H265, VA_CODEC_ZAV264, VA_CODEC_MPEG2,
                            VA_CODEC_MPEG4, VA_CODEC_MJPEG, VA_CODEC_SVAC};

// The start codes of the kept bytes as a caller that knows them passes them;
// false when there are more than fit.
bool HintOf(const uint8_t* p, size_t n, NalOffsetHint* hint) {
  std::memset(hint, 0, sizeof *hint);
  hint->bUse = 1;
  for (size_t i = 0; i + 2 < n;) {
    const void* z = std::memchr(p + i, 0, n - 2 - i);
    if (z == nullptr) break;
    i = size_t(static_cast<const uint8_t*>(z) - p);
    if (p[i + 1] != 0 || p[i + 2] != 1) {
      ++i;
      continue;
    }
    if (hint->nCount == VA_MAX_NALS) return false;
    hint->anOffset[hint->nCount++] = uint32_t(i > 0 && p[i - 1] == 0 ? i - 1 : i);
    i += 3;
  }
  return true;
}

// Returns false when the codec is not served.
bool Split(uint32_t codec, bool hints, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
           vt::fuzz::FrameRecorder* out) {
  void* h = nullptr;
  vt::fuzz::ReportCheck reports;
  uint32_t r;
  {
    const vt::fuzz::CallGuard guard("RawDataDemux_Create");
    r = RawDataDemux_Create(codec, &h);
    if (r == 0) RawDataDemux_SetErrorCallBack(h, &vt::fuzz::ReportCheck::Callback, &reports);
  }
  if (r != 0) {
    if (r != RAWDATA_E_CODEC || h != nullptr) Finding("creation answered %#x", r);
    return false;
  }
  auto frame = vt::fuzz::Record<RawFrameInfo>();
  auto info = vt::fuzz::Record<CodecInfo>();
  // Takes the ready frame (or, with flush, the next one of the kept bytes).
  auto take = [&](uint8_t flush, const uint8_t* p, size_t n, uint32_t* res) {
    std::memset(frame.get(), 0, sizeof *frame);
    {
      const vt::fuzz::CallGuard guard("RawDataDemux_OutputData");
      *res = RawDataDemux_OutputData(h, flush, p, uint32_t(n), frame.get(), info.get());
    }
    if (*res != 0) return vt::test::Step{0, vt::test::StepKind::kError};
    const RawFrameInfo& f = *frame;
    if (f.pData != p || f.nLength == 0 || f.nLength > n) {
      Finding("a frame of %u bytes at offset %td of %zu kept bytes", f.nLength, f.pData - p, n);
      return vt::test::Step{0, vt::test::StepKind::kError};
    }
    if (f.nUnitCount > VA_MAX_FRAME_UNITS) Finding("%u units in a frame", f.nUnitCount);
    vt::fuzz::Frame rec;
    rec.data = f.pData;
    rec.length = f.nLength;
    rec.kind = info->nFrameType;
    rec.codec = f.nUnitCount;
    rec.width = info->nWidth;
    rec.height = info->nHeight;
    rec.rate = info->fFrameRate;
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < f.nUnitCount && i < VA_MAX_FRAME_UNITS; ++i) {
      const uint32_t unit[2] = {f.astUnits[i].nType, f.astUnits[i].nLength};
      crc = vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(unit), sizeof unit, crc);
    }
    rec.extra = crc ^ info->nInterlace;
    out->Add(rec);
    return vt::test::Step{f.nLength, vt::test::StepKind::kFrame};
  };
  auto hint = vt::fuzz::Record<NalOffsetHint>();
  auto input = [&](const uint8_t* p, size_t n) {
    const bool with_hint = hints && HintOf(p, n, hint.get());
    uint32_t remaining = 7;
    reports.BeginCall();
    uint32_t res;
    {
      const vt::fuzz::CallGuard guard("RawDataDemux_InputData");
      res = RawDataDemux_InputData(h, p, uint32_t(n), &remaining, with_hint ? hint.get() : nullptr);
    }
    if (res == RAWDATA_E_NEED_MORE_DATA) {
      if (remaining != 0) Finding("asked for more with %u bytes remaining", remaining);
      return vt::test::Step{0, vt::test::StepKind::kMore};
    }
    // A failure leaves the bytes it concerns ready as a frame: they are taken
    // and dropped like any other.
    uint32_t out_res;
    const vt::test::Step s = take(0, p, n, &out_res);
    if (out_res != 0) Finding("input answered %#x but no frame was ready (%#x)", res, out_res);
    // The bytes reported remaining are none or those behind the frame.
    if (out_res == 0 && remaining != 0 && remaining != n - s.consumed)
      Finding("input reported %u bytes remaining behind a frame of %zu in %zu", remaining, s.consumed, n);
    return s;
  };
  auto end = [&](const uint8_t* p, size_t n) {
    reports.BeginCall();
    uint32_t res;
    vt::test::Step s = take(1, p, n, &res);
    if (res == RAWDATA_E_NEED_MORE_DATA) {
      if (n != 0) Finding("the flush left %zu bytes", n);
      return vt::test::Step{0, vt::test::StepKind::kEnd};
    }
    if (res != 0) {
      uint32_t again;
      s = take(0, p, n, &again);
      if (again != 0) Finding("the flush answered %#x but no frame was ready (%#x)", res, again);
    }
    return s;
  };
  vt::fuzz::FeedChecked("RawDataDemux_InputData", data, size, cuts, input, end);
  {
    const vt::fuzz::CallGuard guard("RawDataDemux_Destroy");
    RawDataDemux_Destroy(h);
  }
  return true;
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint32_t codec = kCodecs[in.u8() % 7];
  const bool hints = (in.u8() & 1) != 0;
  const uint32_t seed = in.u32();
  vt::fuzz::FrameRecorder whole, cut;
  if (!Split(codec, hints, in.data(), in.size(), {}, &whole)) return;
  Split(codec, hints, in.data(), in.size(), vt::fuzz::Cutting(seed, in.size()), &cut);
  whole.ExpectSame(cut, "whole and cut input");
}

}  // namespace

// The splitter object (its search state and frame record) and nothing else.
VT_FUZZ_TARGET(Drive, 16 * 1024);
