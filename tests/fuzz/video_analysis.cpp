// The video analysis entry points over one frame. Input: the codec byte (one
// of the seven codec numbers), a context byte (bit 0: the start-code check,
// bit 1: offset hints, bit 2: hints taken from the input rather than found),
// the hints when taken from the input (a count byte and 16-bit offsets),
// then the frame. The frame must be unchanged after every call, and a second
// run must fill the same records.
#include <cstring>
#include <memory>

#include "harness.h"
#include "video_analysis.h"

namespace {

using vt::fuzz::Finding;

// The codec byte modulo 7 picks the row, so the 7 in Drive must equal the length of this table.
// Moving a row changes the codec that saved inputs select.
const uint32_t kCodecs[] = {VA_CODEC_H264, VA_CODEC_H265, VA_CODEC_ZAV264, VA_CODEC_MPEG2,
                            VA_CODEC_MPEG4, VA_CODEC_MJPEG, VA_CODEC_SVAC};

// The outputs of one run, with a record of its own for each output pointer. Differs compares the
// structures bytewise, padding included, so the records of both runs must hold the same bytes
// before the first call.
struct Results {
  std::unique_ptr<CodecInfoFast> fast = vt::fuzz::Record<CodecInfoFast>();
  std::unique_ptr<CodecInfo> ex = vt::fuzz::Record<CodecInfo>();
  std::unique_ptr<NalContext> nal = vt::fuzz::Record<NalContext>();
  std::unique_ptr<CodecInfo> intra = vt::fuzz::Record<CodecInfo>();
  std::unique_ptr<uint32_t> has_pps = vt::fuzz::Record<uint32_t>();
  std::unique_ptr<uint32_t> pps_id = vt::fuzz::Record<uint32_t>();
  std::unique_ptr<uint32_t> inspected = vt::fuzz::Record<uint32_t>();
  std::unique_ptr<CodecInfoFast> probe = vt::fuzz::Record<CodecInfoFast>();
  uint32_t codes[5] = {0, 0, 0, 0, 0};
};

// Names the first output in which two runs differ, or returns an empty string when they agree. The
// result codes come first, so a call that answers differently is reported as such and not by the
// record it left behind.
std::string Differs(const Results& a, const Results& b) {
  if (std::memcmp(a.codes, b.codes, sizeof a.codes) != 0) return "result codes";
  if (std::memcmp(a.fast.get(), b.fast.get(), sizeof *a.fast) != 0) return "GetVideoCodecInfoFast record";
  if (std::memcmp(a.ex.get(), b.ex.get(), sizeof *a.ex) != 0) return "GetVideoCodecInfoEx record";
  if (std::memcmp(a.nal.get(), b.nal.get(), sizeof *a.nal) != 0) return "NalContext";
  if (std::memcmp(a.intra.get(), b.intra.get(), sizeof *a.intra) != 0) return "GetVideoCodecInfoIntra record";
  if (*a.has_pps != *b.has_pps || *a.pps_id != *b.pps_id) return "PPS id";
  if (*a.inspected != *b.inspected || std::memcmp(a.probe.get(), b.probe.get(), sizeof *a.probe) != 0)
    return "Rawdata_Inspect_Stream record";
  return std::string();
}

// All five calls work on the same copy, so a byte changed by one would also reach the next; the
// check after each call pins the change on its author. The context is copied into the result
// because GetVideoCodecInfoEx takes it through a writable pointer, while the next run needs the
// initial one.
void Analyse(uint32_t codec, const NalContext& context, const uint8_t* frame, size_t size, Results* r) {
  vt::fuzz::ExactCopy copy(frame, size);
  const uint32_t n = uint32_t(size);
  uint8_t* p = copy.data();
  auto unchanged = [&](const char* call) {
    // The size test keeps memcmp from being called for an empty frame, whose pointers need not be
    // valid.
    if (size != 0 && std::memcmp(p, frame, size) != 0) Finding("%s changed its input", call);
  };
  *r->nal = context;
  {
    const vt::fuzz::CallGuard guard("GetVideoCodecInfoFast");
    r->codes[0] = GetVideoCodecInfoFast(codec, p, n, r->fast.get());
  }
  unchanged("GetVideoCodecInfoFast");
  {
    const vt::fuzz::CallGuard guard("GetVideoCodecInfoEx");
    r->codes[1] = GetVideoCodecInfoEx(codec, p, n, r->ex.get(), r->nal.get());
  }
  unchanged("GetVideoCodecInfoEx");
  if (r->nal->stSizeTable.nCount > VA_MAX_NALS) Finding("%u NAL sizes", r->nal->stSizeTable.nCount);
  {
    const vt::fuzz::CallGuard guard("GetVideoCodecPpsId");
    r->codes[2] = GetVideoCodecPpsId(codec, p, n, r->has_pps.get(), r->pps_id.get());
  }
  unchanged("GetVideoCodecPpsId");
  {
    const vt::fuzz::CallGuard guard("GetVideoCodecInfoIntra");
    r->codes[3] = GetVideoCodecInfoIntra(codec, p, n, r->intra.get());
  }
  unchanged("GetVideoCodecInfoIntra");
  {
    const vt::fuzz::CallGuard guard("Rawdata_Inspect_Stream");
    r->codes[4] = Rawdata_Inspect_Stream(p, n, r->inspected.get(), r->probe.get());
  }
  unchanged("Rawdata_Inspect_Stream");
}

void Drive(const uint8_t* data, size_t size) {
  vt::fuzz::Input in(data, size);
  const uint32_t codec = kCodecs[in.u8() % 7];
  const uint8_t mode = in.u8();
  auto context = vt::fuzz::Record<NalContext>();
  context->bStartCodeCheck = mode & 1;
  NalOffsetHint& hint = context->stOffsetHint;
  // With bit 2 set, bit 1 decides only whether the hints are marked for use, so a filled hint
  // table with bUse at 0 is also tried.
  if (mode & 4) {
    hint.bUse = (mode & 2) ? 1 : 0;
    // The remainder runs from 0 to VA_MAX_NALS inclusive, so a full table is possible and the loop
    // stays inside it. The offsets are not checked against the frame and may point past its end.
    hint.nCount = in.u8() % (VA_MAX_NALS + 1);
    for (uint32_t i = 0; i < hint.nCount; ++i) hint.anOffset[i] = (uint32_t(in.u8()) << 8) | in.u8();
  } else if (mode & 2) {
    hint.bUse = 1;
    const uint8_t* p = in.data();
    for (size_t i = 0; i + 2 < in.size() && hint.nCount < VA_MAX_NALS; ++i) {
      if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
      // A zero byte before the three-byte start code is counted in: for 00 00 00 01 at offset 10
      // the match is at 11 and the hint is 10. The skip below then goes on at 14.
      hint.anOffset[hint.nCount++] = uint32_t(i > 0 && p[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  Results first, second;
  Analyse(codec, *context, in.data(), in.size(), &first);
  Analyse(codec, *context, in.data(), in.size(), &second);
  const std::string diff = Differs(first, second);
  if (!diff.empty()) Finding("two runs over the same frame differ in the %s", diff.c_str());
}

}  // namespace

// The analysis allocates nothing.
VT_FUZZ_TARGET(Drive, 0);
