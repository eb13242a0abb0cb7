// MPEG-2 video (ISO/IEC 13818-2) analysis: picture coding type, the size of
// the sequence header, the quick analysis, the probe, and the boundary search
// and frame-record step of the raw-data splitter. The stream carries no
// emulation prevention; nothing here reads the frame rate.
#include "mpeg2_analysis.h"

#include "bitstream/start_code.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint8_t { kPicture = 0x00, kSliceLast = 0xAF, kSequence = 0xB3, kExtension = 0xB5, kSequenceEnd = 0xB7 };

uint16_t FrameTypeOf(uint32_t coding_type) {
  switch (coding_type) {
    case 1: return VA_FRAME_I;
    case 2: return VA_FRAME_P;
    case 3: return VA_FRAME_B;
    default: return 0;
  }
}

}  // namespace

bool FindMpeg2Picture(const uint8_t* p, size_t len, Mpeg2Picture* pic) {
  *pic = Mpeg2Picture{};
  for (size_t k = vt::FindStartCode3(p, len, 0); k + 3 < len; k = vt::FindStartCode3(p, len, k + 3)) {
    const uint8_t v = p[k + 3];
    if (v == kSequence && k + 6 < len) {
      // horizontal_size_value (12 bits), vertical_size_value (12 bits)
      const uint16_t w = static_cast<uint16_t>((p[k + 4] << 4) | (p[k + 5] >> 4));
      const uint16_t h = static_cast<uint16_t>(((p[k + 5] & 0x0F) << 8) | p[k + 6]);
      if (w != 0 && h != 0) {
        pic->sequence = true;
        pic->width = w;
        pic->height = h;
      }
    } else if (v == kPicture) {
      if (k + 5 >= len) return false;  // temporal_reference and the type not there
      pic->at = k;
      pic->coding_type = (p[k + 5] >> 3) & 7;
      return true;
    }
  }
  return false;
}

uint32_t Mpeg2QuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  Mpeg2Picture pic;
  if (!FindMpeg2Picture(p, len, &pic)) return VA_E_UNSUPPORTED;
  const uint16_t type = FrameTypeOf(pic.coding_type);
  if (type == 0) return VA_E_UNSUPPORTED;
  info->nFrameType = type;
  if (type == VA_FRAME_I && pic.sequence) {
    info->nWidth = pic.width;
    info->nHeight = pic.height;
  }
  return VA_OK;
}

uint32_t Mpeg2Probe(const uint8_t* p, size_t len, CodecInfoFast* info) {
  if (vt::FindStartCode3(p, len, 0) >= len) return VA_E_START_CODE;
  Mpeg2Picture pic;
  // An elementary stream opens with a sequence header; other codecs' units
  // may begin 00 00 01 00 as well (an H.265 TRAIL_N slice, an MPEG-4 video
  // object), but without one in front.
  if (!FindMpeg2Picture(p, len, &pic) || pic.coding_type != 1 || !pic.sequence) return VA_E_UNSUPPORTED;
  info->nWidth = pic.width;
  info->nHeight = pic.height;
  info->nFrameType = VA_FRAME_I;
  return VA_OK;
}

}  // namespace vt::va

using namespace vt::va;

// ---------------------------------------------------------------------------
// Frame boundaries. A frame runs from its headers through its slices and ends
// at the first start code after them that is not a slice; a sequence end
// code ends it after the code. A field picture (picture coding extension
// with picture_structure 1 or 2) is followed by its second field before the
// frame ends. The state F counts: 0 headers, 1 and 3 inside a picture coding
// extension, 2 after a first field, 4 in the slices.

uint32_t rawdata_mpeg2_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr || st->pData == nullptr) return VA_E_ARGUMENT;
  if (st->nDataLen < st->nBoundary) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  if (base >= len) return VA_E_NO_BOUNDARY;
  size_t i = base;  // the next byte not yet examined
  uint32_t f = st->nMpeg2FrameStart;
  uint32_t reg = st->nMpeg2State;
  while (i < len) {
    if (f & 1) {
      // Inside an extension: its first byte names it, its third byte holds
      // picture_structure when it is a picture coding extension.
      const uint8_t b = p[i++];
      if (reg == 0x1B5 && (b >> 4) != 8) {
        --f;
      } else if (reg == 0x1B7) {
        f = (b & 3) == 3 ? 0 : ((f + 1) & 3);
      }
      ++reg;
      continue;
    }
    // The next start code whose value byte was not examined yet; the bytes
    // before it are the caller's (the data begin at the frame start).
    const size_t k = vt::FindStartCode3(p, len, i >= 3 ? i - 3 : 0);
    if (k + 3 >= len) {
      i = len;
      break;
    }
    reg = 0x100u | p[k + 3];
    i = k + 4;
    const uint8_t v = p[k + 3];
    const bool slice = v >= 0x01 && v <= kSliceLast;
    if (f == 0 && slice) {
      f = 4;
    } else if (v == kSequenceEnd) {
      st->nMpeg2FrameStart = 0;
      st->nMpeg2State = 0;
      *out = int64_t(i) - int64_t(base);
      return VA_OK;
    } else if (f == 2 && v == kSequence) {
      f = 0;
    } else {
      if (f < 4 && v == kExtension) ++f;
      if (f == 4 && !slice) {
        st->nMpeg2FrameStart = 0;
        st->nMpeg2State = 0xFFFFFFFFu;
        *out = int64_t(k) - int64_t(base);
        return VA_OK;
      }
    }
  }
  st->nMpeg2FrameStart = f;
  st->nMpeg2State = reg;
  return VA_E_NO_BOUNDARY;
}

uint32_t rawdata_mpeg2_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  const uint8_t* p = st->pData + st->nUnitStart;
  const size_t n = st->nBoundary - st->nUnitStart;
  Mpeg2Picture pic;
  if (!FindMpeg2Picture(p, n, &pic)) return VA_E_UNSUPPORTED;
  const uint16_t type = FrameTypeOf(pic.coding_type);
  if (type == 0) return VA_E_UNSUPPORTED;
  ci->nFrameType = type;
  // The size comes from a sequence header in front of the picture; a frame
  // without one keeps the size found before.
  if (type == VA_FRAME_I && pic.sequence) {
    ci->nWidth = pic.width;
    ci->nHeight = pic.height;
  }
  fr->pData = st->pData;
  fr->nLength = st->nBoundary;
  st->bComplete = 1;
  st->nUnitStart = st->nBoundary;
  return VA_OK;
}
