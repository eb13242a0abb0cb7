// MPEG-4 Part 2 visual (ISO/IEC 14496-2) analysis: VOL header, VOP coding
// type, the quick and full walks, the probe, and the boundary search and
// frame-record step of the raw-data splitter.
#include "mpeg4_analysis.h"

#include "bitstream/bit_io.h"
#include "bitstream/start_code.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint8_t { kVol = 0x20, kVos = 0xB0, kVop = 0xB6 };
enum : uint32_t { kSprite = 3 };

uint16_t FrameTypeOf(uint32_t vop_coding_type) {
  switch (vop_coding_type) {
    case 0: return VA_FRAME_I;
    case 1: return VA_FRAME_P;
    case 2: return VA_FRAME_B;
    default: return 0;  // sprite VOP: not a frame type here
  }
}

// Bits needed to count up to value (at least 1).
unsigned BitsFor(uint32_t value) {
  unsigned n = 0;
  while (value >> n) ++n;
  return n == 0 ? 1 : n;
}

enum class Walk { kQuick, kFull, kProbe };

uint32_t WalkUnits(const uint8_t* p, size_t len, CodecInfoFast* info, Walk mode) {
  if (len < 4) return VA_E_ARGUMENT;
  bool vol_seen = false;
  unsigned sc = 0;
  size_t k = vt::FindStartCode(p, len, 0, &sc);
  while (sc != 0 && k + sc < len) {
    const size_t v = k + sc;  // the value byte
    unsigned next_sc = 0;
    const size_t next = vt::FindStartCode(p, len, v, &next_sc);
    const size_t end = next_sc != 0 ? next : len;
    if (p[v] == kVol) {
      Mpeg4Vol vol;
      if (!ParseMpeg4Vol(p + v + 1, end - (v + 1), &vol)) {
        return mode == Walk::kProbe ? VA_E_UNSUPPORTED : VA_E_ARGUMENT;
      }
      info->nWidth = static_cast<uint16_t>(vol.width);
      info->nHeight = static_cast<uint16_t>(vol.height);
      info->nInterlace = 0;
      if (vol.frame_rate > 0) info->fFrameRate = vol.frame_rate;
      if (mode == Walk::kQuick) info->nFrameType = VA_FRAME_I;
      vol_seen = true;
    } else if (p[v] == kVop) {
      if (v + 1 >= end) {
        if (mode != Walk::kProbe) return VA_E_UNSUPPORTED;  // the type byte is missing
      } else {
        const uint16_t type = FrameTypeOf(p[v + 1] >> 6);
        if (mode != Walk::kProbe) {
          if (type == 0) return VA_E_UNSUPPORTED;
          info->nFrameType = type;
          return VA_OK;
        }
        // The probe accepts an I-VOP behind a VOL that gave its size.
        if (type == VA_FRAME_I && vol_seen) {
          info->nFrameType = VA_FRAME_I;
          return VA_OK;
        }
      }
    }
    k = next;
    sc = next_sc;
  }
  return VA_E_UNSUPPORTED;
}

}  // namespace

bool ParseMpeg4Vol(const uint8_t* p, size_t n, Mpeg4Vol* vol) {
  *vol = Mpeg4Vol{};
  BitReader r(p, n);
  r.bits(9);  // random_accessible_vol, video_object_type_indication
  uint32_t verid = 1;
  if (r.flag()) {  // is_object_layer_identifier
    verid = r.bits(4);
    r.bits(3);  // video_object_layer_priority
  }
  if (r.bits(4) == 15) r.bits(16);  // aspect_ratio_info: par_width, par_height
  vol->low_delay = 1;
  if (r.flag()) {  // vol_control_parameters
    r.bits(2);     // chroma_format
    vol->low_delay = r.bit();
    if (r.flag()) r.skip(79);  // vbv_parameters
  }
  const uint32_t shape = r.bits(2);
  if (shape == 3 && verid != 1) r.bits(4);  // video_object_layer_shape_extension
  r.bit();                                  // marker
  const uint32_t resolution = r.bits(16);   // vop_time_increment_resolution
  r.bit();                                  // marker
  if (r.flag()) {                           // fixed_vop_rate
    // fixed_vop_time_increment takes the bits that resolution - 1 needs; the
    // rate is resolution / increment (ticks per second over ticks per VOP).
    const uint32_t increment = r.bits(BitsFor(resolution > 0 ? resolution - 1 : 0));
    if (resolution != 0 && increment != 0) {
      vol->frame_rate = static_cast<float>(double(resolution) / double(increment));
    }
  }
  if (shape != 0) return false;  // no size in the header
  r.bit();
  vol->width = r.bits(13);
  r.bit();
  vol->height = r.bits(13);
  r.bit();
  if (r.error()) return false;
  return vol->width >= 32 && vol->height >= 32;
}

uint32_t Mpeg4QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  return WalkUnits(p, len, info, Walk::kQuick);
}

uint32_t Mpeg4FullAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  return WalkUnits(p, len, info, Walk::kFull);
}

uint32_t Mpeg4Probe(const uint8_t* p, size_t len, CodecInfoFast* info) {
  return WalkUnits(p, len, info, Walk::kProbe);
}

}  // namespace vt::va

using namespace vt::va;

// ---------------------------------------------------------------------------
// Frame boundaries: a frame ends before the VOL or visual object sequence
// header, or the VOP, that follows its VOP. A VOP is judged when the byte
// after its value byte (its coding type) is there, other start codes at
// their value byte; one that was not judged by the end of the data is
// judged by the next call, which looks back over those bytes.

uint32_t rawdata_mpeg4_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr) return VA_E_ARGUMENT;
  if (!ScanStateUsable(st)) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  if (base >= len) return VA_E_NO_BOUNDARY;
  for (size_t k = vt::FindStartCode3(p, len, ResumeFrom(base, 4)); k + 3 < len;
       k = vt::FindStartCode3(p, len, k + 3)) {
    const uint8_t v = p[k + 3];
    const size_t judged_at = v == kVop ? k + 4 : k + 3;
    if (judged_at >= len) break;    // the next call judges it
    if (judged_at < base) continue;  // an earlier call did
    bool boundary = false;
    if (v == kVol || v == kVos) {
      boundary = st->bSliceSeen != 0;
    } else if (v == kVop && (p[k + 4] >> 6) != kSprite) {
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

uint32_t rawdata_mpeg4_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  const uint8_t* p = st->pData;
  const size_t start = st->nUnitStart;
  const size_t end = st->nBoundary;
  CodecInfoFast fast{};
  fr->pData = p;
  unsigned sc = 0;
  size_t k = vt::FindStartCode(p, end, start, &sc);
  if (sc == 0) k = end;
  fr->nLength += static_cast<uint32_t>(k - start);  // bytes before the first start code
  uint32_t type = 0;
  bool complete = false;
  while (sc != 0) {
    unsigned next_sc = 0;
    size_t next = vt::FindStartCode(p, end, k + sc, &next_sc);
    if (next_sc == 0) next = end;
    const size_t v = k + sc;
    if (v < next && p[v] == kVol) {
      Mpeg4Vol vol;
      if (!ParseMpeg4Vol(p + v + 1, next - (v + 1), &vol)) return VA_E_ARGUMENT;
      fast.nWidth = static_cast<uint16_t>(vol.width);
      fast.nHeight = static_cast<uint16_t>(vol.height);
      fast.nInterlace = 0;
      if (vol.frame_rate > 0) fast.fFrameRate = vol.frame_rate;
      type = kVol;
    } else if (v < next && p[v] == kVop) {
      if (v + 1 >= next) return VA_E_UNSUPPORTED;  // a VOP without its coding type
      type = p[v + 1] >> 6;
      const uint16_t ft = FrameTypeOf(type);
      if (ft == 0) return VA_E_UNSUPPORTED;  // sprite VOP
      fast.nFrameType = ft;
      complete = true;
    }
    if (!AppendFrameUnit(fr, type, next - k, p + k)) return VA_E_START_CODE;
    fr->nLength += static_cast<uint32_t>(next - k);
    k = next;
    sc = next_sc;
  }
  CopyHeadFields(fast, ci);
  if (complete) st->bComplete = 1;
  st->nUnitStart = static_cast<uint32_t>(end);
  return VA_OK;
}
