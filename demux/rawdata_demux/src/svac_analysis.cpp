// SVAC analysis: sequence headers (basic and extended syntax), the PPS flag,
// the type-9 parameter block, the slice type, the quick and full analyses,
// the probe, and the boundary search and frame-record step of the raw-data
// splitter. SVAC units follow start codes as H.264 units do; no
// emulation-prevention bytes are removed.
#include "svac_analysis.h"

#include <cstdio>

#include "bitstream/bit_io.h"
#include "bitstream/start_code.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint32_t { kNonIdr = 1, kIdr = 2, kSequence = 7, kPps = 8, kBlock = 9 };

// A slice type is read from the 11 bytes that begin at its 00 00 01.
constexpr size_t kSliceWindow = 11;

bool IsSlice(uint32_t t) { return t >= 1 && t <= 4; }

// Bits at fixed positions of a payload, counted from its first bit.
class FixedBits {
 public:
  FixedBits(const uint8_t* p, size_t n) : p_(p), bits_(uint64_t(n) * 8) {}
  bool has(uint64_t pos, unsigned count) const { return pos + count <= bits_; }
  // The caller checks has() first.
  uint32_t get(uint64_t pos, unsigned count) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      const uint64_t b = pos + i;
      v = (v << 1) | ((p_[b >> 3] >> (7 - (b & 7))) & 1u);
    }
    return v;
  }

 private:
  const uint8_t* p_;
  uint64_t bits_;
};

bool ProfileByteValid(uint8_t b) { return b == 0x11 || b == 0x22 || b == 0x33; }

bool ParseBasic(const uint8_t* p, size_t n, SvacSequence* s) {
  if (n < 1 || !ProfileByteValid(p[0])) return false;
  BitReader r(p, n);
  r.bits(16);
  r.ue();
  r.bits(2);
  r.ue();
  r.ue();
  const uint64_t w = r.ue(), h = r.ue();
  s->interlace = r.bit() == 0 ? 1 : 0;
  r.bit();
  const bool doubled = r.flag();
  uint64_t width = (w + 1) * 16, height = (h + 1) * 16;
  if (doubled) {
    width *= 2;
    height *= 2;
  }
  if (r.flag()) {  // timing information
    if (r.flag()) {
      const uint32_t tick = r.bits(32), scale = r.bits(32);
      if (tick != 0) s->frame_rate = static_cast<float>(double(scale) / double(tick));
      r.bit();
    }
    if (r.flag()) return false;
    r.ue();
  }
  if (r.error() || width > 0xFFFF || height > 0xFFFF) return false;
  s->width = static_cast<uint32_t>(width);
  s->height = static_cast<uint32_t>(height);
  return true;
}

bool ParseExtended(const uint8_t* p, size_t n, SvacSequence* s) {
  if (n < 1 || !ProfileByteValid(p[0])) return false;
  const FixedBits b(p, n);
  if (!b.has(64, 2)) return false;  // through E1
  const uint32_t e3 = b.get(64, 1), e1 = b.get(65, 1);
  const uint64_t e2_at = e1 ? 68 : 66, e4_at = e1 ? 73 : 71;
  if (!b.has(e2_at, 2)) return false;
  const uint32_t e2 = b.get(e2_at, 2);
  uint32_t e4 = 0;
  if (e2 != 0) {
    if (!b.has(e4_at, 1)) return false;
    e4 = b.get(e4_at, 1);
  }
  s->width = b.get(17, 16) + 1;
  s->height = b.get(33, 16) + 1;
  static const float kRates[4] = {25, 30, 50, 60};
  const uint32_t code = b.get(56, 3);
  s->frame_rate = code < 4 ? kRates[code] : 0;
  s->interlace = b.get(60, 1);
  s->ext[0] = static_cast<uint16_t>(e1);
  s->ext[1] = static_cast<uint16_t>(e2);
  s->ext[2] = static_cast<uint16_t>(e3);
  s->ext[3] = static_cast<uint16_t>(e4);
  return s->width <= 0xFFFF && s->height <= 0xFFFF;
}

// The PPS flag of the extended syntax: -1 when it cannot be read.
int ReadPpsFlag(const uint8_t* p, size_t n, const uint16_t ext[4]) {
  const FixedBits b(p, n);
  uint64_t at = ext[0] ? 11 : 8;
  if (ext[1] != 0 && ext[2] != 0 && ext[3] != 0) {
    if (!b.has(at, 1)) return -1;
    at += b.get(at, 1) ? 33 : 1;
  }
  if (!b.has(at, 1)) return -1;
  return static_cast<int>(b.get(at, 1));
}

// The type-9 block into the record; false when the unit is shorter than its
// counts announce.
bool ReadBlock(const uint8_t* p, size_t n, CodecInfo* info) {
  BitReader r(p, n);
  if (!r.flag()) return !r.error();
  const uint32_t a = r.bits(4);
  r.bit();
  const bool first = r.flag(), second = r.flag();
  uint32_t b = 0, c[3] = {0, 0, 0};
  uint8_t bytes[3][256];
  if (first) {
    b = r.bits(4);
    for (int area = 0; area < 2; ++area) {
      c[area] = r.bits(8) + 1;
      for (uint32_t i = 0; i < c[area]; ++i) bytes[area][i] = static_cast<uint8_t>(r.bits(8));
    }
  }
  if (second) {
    c[2] = r.bits(8) + 1;
    for (uint32_t i = 0; i < c[2]; ++i) bytes[2][i] = static_cast<uint8_t>(r.bits(8));
  }
  if (r.error()) return false;
  info->nSvacBlockPresent = 1;
  info->anSvacBlockValue[0] = static_cast<uint16_t>(a);
  info->anSvacBlockValue[1] = static_cast<uint16_t>(b);
  for (int area = 0; area < 3; ++area) {
    info->anSvacBlockValue[2 + area] = static_cast<uint16_t>(c[area]);
    for (uint32_t i = 0; i < c[area]; ++i) info->abySvacBlock[area][i] = bytes[area][i];
  }
  return true;
}

enum class Slice { kNone, kShort, kI, kP, kB, kInvalid };

// The slice type of the unit whose 00 00 01 begins at `code` in p[0, len).
// Lenient: slice_type values other than I and P (and unreadable ones) give B.
Slice ReadSliceType(const uint8_t* p, size_t len, size_t code, bool lenient) {
  if (code + 3 >= len) return Slice::kNone;
  const uint32_t t = SvacNalType(p[code + 3]);
  if (!IsSlice(t)) return Slice::kNone;
  if (t == 3 || t == 4) return Slice::kI;
  if (len - code < kSliceWindow) return Slice::kShort;
  BitReader r(p + code + 4, kSliceWindow - 4);
  r.ue();
  r.bits(8);
  if (t == kIdr) return Slice::kI;
  r.ue();
  const uint32_t type = r.ue();
  if (!r.error()) {
    switch (type) {
      case 2: case 5: return Slice::kI;
      case 0: case 3: return Slice::kP;
      case 1: case 4: return Slice::kB;
      default: break;
    }
  }
  return lenient ? Slice::kB : Slice::kInvalid;
}

uint16_t FrameTypeOf(Slice s) {
  switch (s) {
    case Slice::kI: return VA_FRAME_I;
    case Slice::kP: return VA_FRAME_P;
    case Slice::kB: return VA_FRAME_B;
    default: return 0;
  }
}

// One unit of a walk: [start, end), NAL header at `header`, its 00 00 01 at `code`.
struct SvacUnit {
  size_t start, code, header, end;
};

// Walks the units of p[0, len) in order.
template <typename Visit>
void ForEachUnit(const uint8_t* p, size_t len, Visit visit) {
  unsigned sc = 0;
  size_t k = vt::FindStartCode(p, len, 0, &sc);
  while (sc != 0 && k + sc < len) {
    unsigned next_sc = 0;
    size_t next = vt::FindStartCode(p, len, k + sc, &next_sc);
    if (next_sc == 0) next = len;
    if (!visit(SvacUnit{k, k + sc - 3, k + sc, next})) return;
    k = next;
    sc = next_sc;
  }
}

}  // namespace

bool ParseSvacSequence(const uint8_t* p, size_t n, bool extended, SvacSequence* seq) {
  *seq = SvacSequence{};
  return extended ? ParseExtended(p, n, seq) : ParseBasic(p, n, seq);
}

uint32_t SvacQuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  if (len < 5 || vt::StartCodeLengthAt(p, len, 0) == 0) return VA_E_ARGUMENT;
  bool sequence = false;
  bool unreadable = false;
  ForEachUnit(p, len, [&](const SvacUnit& u) {
    const uint8_t h = p[u.header];
    const uint32_t t = SvacNalType(h);
    if (t == kSequence) {
      SvacSequence s;
      if (ParseSvacSequence(p + u.header + 1, u.end - u.header - 1, SvacExtended(h), &s)) {
        info->nWidth = static_cast<uint16_t>(s.width);
        info->nHeight = static_cast<uint16_t>(s.height);
        info->nInterlace = static_cast<uint16_t>(s.interlace);
        info->fFrameRate = s.frame_rate;
        sequence = true;
      }
    } else if (t == kIdr) {
      const Slice s = ReadSliceType(p, len, u.code, true);
      if (s == Slice::kShort) {
        unreadable = true;
        return false;
      }
      if (s == Slice::kI && sequence) info->nFrameType = VA_FRAME_I;
    } else if (t == kNonIdr || t == 0) {
      sequence = false;
    }
    return true;
  });
  if (unreadable || info->nFrameType != VA_FRAME_I) return VA_E_UNSUPPORTED;
  return VA_OK;
}

uint32_t SvacFullAnalysis(const uint8_t* p, size_t len, CodecInfo* info) {
  if (p == nullptr) {
    std::printf("\nERROR! there is an error input memory!\n");
    return VA_E_BAD_SPS;
  }
  if (info == nullptr) {
    std::printf("\nERROR! there is a null input param!\n");
    return VA_E_NO_PARAM;
  }
  if (len < 5) return VA_E_ARGUMENT;
  bool sequence_here = false;  // a valid sequence header in this data
  uint16_t ext[4] = {};
  int pps_flag = -1;
  bool block_short = false;
  size_t first_slice = len;
  bool last_extended = false;
  uint32_t last_type = 0;
  ForEachUnit(p, len, [&](const SvacUnit& u) {
    if (u.end - u.start < 5) return true;  // too short to carry anything
    const uint8_t h = p[u.header];
    const bool extended = SvacExtended(h);
    const uint32_t t = SvacNalType(h);
    const uint8_t* body = p + u.header + 1;
    const size_t body_len = u.end - u.header - 1;
    if (t == kSequence) {
      info->bSvacSequenceSeen = 1;
      SvacSequence s;
      if (ParseSvacSequence(body, body_len, extended, &s)) {
        info->nWidth = static_cast<uint16_t>(s.width);
        info->nHeight = static_cast<uint16_t>(s.height);
        info->nInterlace = static_cast<uint16_t>(s.interlace);
        info->fFrameRate = s.frame_rate;
        if (extended) {
          for (int i = 0; i < 4; ++i) info->anSvacExtField[i] = ext[i] = s.ext[i];
        }
        sequence_here = true;
      } else {
        info->bSvacSequenceSeen = 0;
      }
    } else if (t == kPps && extended && sequence_here) {
      pps_flag = ReadPpsFlag(body, body_len, ext);
    } else if (t == kBlock && extended) {
      if (!ReadBlock(body, body_len, info)) {
        block_short = true;
        return false;
      }
    } else if (IsSlice(t) && first_slice == len) {
      first_slice = u.code;
    }
    last_extended = extended;
    last_type = t;
    return true;
  });
  if (block_short) return VA_E_ARGUMENT;
  info->nSvacExtended = last_extended ? 1 : 0;
  uint16_t type;
  if (!last_extended) {
    type = first_slice < len ? FrameTypeOf(ReadSliceType(p, len, first_slice, false)) : 0;
    if (type == 0) return VA_E_UNSUPPORTED;
  } else if (pps_flag >= 0) {
    type = pps_flag == 0 ? VA_FRAME_I : VA_FRAME_P;
  } else {
    type = last_type == kIdr ? VA_FRAME_I : VA_FRAME_P;
  }
  info->nFrameType = type;
  return VA_OK;
}

uint32_t SvacProbe(const uint8_t* p, size_t len, CodecInfoFast* fast) {
  unsigned sc = 0;
  const size_t first = vt::FindStartCode(p, len, 0, &sc);
  if (sc == 0) return VA_E_UNSUPPORTED;
  CodecInfo info{};
  const uint32_t r = SvacFullAnalysis(p + first, len - first, &info);
  if (r != VA_OK) return r;
  if (!info.bSvacSequenceSeen) return VA_E_START_CODE;
  fast->nWidth = info.nWidth;
  fast->nHeight = info.nHeight;
  fast->nFrameType = info.nFrameType;
  fast->nInterlace = info.nInterlace;
  fast->nRefFrames = info.nRefFrames;
  fast->fFrameRate = info.fFrameRate;
  return VA_OK;
}

}  // namespace vt::va

using namespace vt::va;

// ---------------------------------------------------------------------------
// Frame boundaries: every slice is a frame of its own; a sequence header
// after a picture also begins a new frame. A slice is judged once the 11
// bytes of its type window are there (the next call looks back for one the
// data ended in), other units at their NAL header.

uint32_t rawdata_svac_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr) return VA_E_ARGUMENT;
  if (!ScanStateUsable(st)) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  if (base >= len) return VA_E_NO_BOUNDARY;
  // Units are judged in order: an earlier call judged those in front of the
  // first one it could not judge, whose deciding byte lies at or behind
  // base; every unit from that one on is judged now, even a later unit whose
  // own deciding byte lies before base.
  bool resumed = false;
  for (size_t k = vt::FindStartCode3(p, len, ResumeFrom(base, kSliceWindow - 1)); k + 3 < len;
       k = vt::FindStartCode3(p, len, k + 3)) {
    const uint32_t t = SvacNalType(p[k + 3]);
    const size_t judged_at = (t == kNonIdr || t == kIdr) ? k + kSliceWindow - 1 : k + 3;
    if (judged_at >= len) break;                 // the next call judges it
    if (!resumed && judged_at < base) continue;  // an earlier call did
    resumed = true;
    bool boundary = false;
    if (t == kSequence) {
      boundary = st->bSliceSeen != 0;
    } else if (IsSlice(t)) {
      if (st->bSliceSeen) boundary = true;
      else st->bSliceSeen = 1;
    }
    if (boundary) {
      st->bSliceSeen = 0;
      *out = int64_t(StartCodeBegin(p, k)) - int64_t(base);
      return VA_OK;
    }
  }
  return VA_E_NO_BOUNDARY;
}

uint32_t rawdata_svac_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  const uint8_t* p = st->pData;
  const size_t start = st->nUnitStart;
  const size_t end = st->nBoundary;
  fr->pData = p;
  unsigned sc = 0;
  size_t k = vt::FindStartCode(p, end, start, &sc);
  if (sc == 0) k = end;
  fr->nLength += static_cast<uint32_t>(k - start);  // bytes before the first start code
  CodecInfoFast fast{};
  uint32_t slice_code = 0;
  bool complete = false;
  while (sc != 0) {
    unsigned next_sc = 0;
    size_t next = vt::FindStartCode(p, end, k + sc, &next_sc);
    if (next_sc == 0) next = end;
    const size_t hdr = k + sc;
    if (hdr < next) {
      const uint8_t h = p[hdr];
      const uint32_t t = SvacNalType(h);
      if (t == kSequence) {
        SvacSequence s;
        if (ParseSvacSequence(p + hdr + 1, next - hdr - 1, SvacExtended(h), &s)) {
          fast.nWidth = static_cast<uint16_t>(s.width);
          fast.nHeight = static_cast<uint16_t>(s.height);
          fast.nInterlace = static_cast<uint16_t>(s.interlace);
          fast.fFrameRate = s.frame_rate;
        }
      } else if (IsSlice(t)) {
        // The type window may reach past the range into the bytes after it,
        // as it did for the boundary search.
        const Slice s = ReadSliceType(p, st->nDataLen, hdr - 3, true);
        const uint16_t ft = FrameTypeOf(s);
        if (ft != 0) {
          fast.nFrameType = ft;
          slice_code = s == Slice::kI ? 0 : s == Slice::kP ? 1 : 2;
          complete = true;
        }
      }
    }
    if (!AppendFrameUnit(fr, 0, next - k, p + k)) return VA_E_START_CODE;
    fr->nLength += static_cast<uint32_t>(next - k);
    k = next;
    sc = next_sc;
  }
  if (complete && fr->nUnitCount > 0) fr->astUnits[fr->nUnitCount - 1].nType = slice_code;
  CopyHeadFields(fast, ci);
  if (complete) st->bComplete = 1;
  st->nUnitStart = static_cast<uint32_t>(end);
  return VA_OK;
}
