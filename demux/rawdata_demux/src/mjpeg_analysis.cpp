// MJPEG analysis: the JPEG (ISO/IEC 10918-1) header walk, the colour record
// of an APP9 segment, the quick and full analyses, the probe, and the
// boundary search and frame-record step of the raw-data splitter.
#include "mjpeg_analysis.h"

#include <cstring>

#include "bitstream/byte_io.h"
#include "nal_walk.h"

namespace vt::va {
namespace {

enum : uint8_t {
  kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2, kSof3 = 0xC3, kSof9 = 0xC9, kSof10 = 0xCA,
  kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kApp9 = 0xE9,
};

bool IsWalkMarker(uint8_t b) { return (b >= 0xC0 && b <= 0xCF) || (b >= 0xD8 && b <= 0xFE); }

// The next 0xFF followed by a marker byte the header walk stops at; len when none.
size_t NextMarker(const uint8_t* p, size_t len, size_t from) {
  size_t i = from;
  while (i + 1 < len) {
    const void* f = std::memchr(p + i, 0xFF, len - 1 - i);
    if (f == nullptr) return len;
    i = static_cast<size_t>(static_cast<const uint8_t*>(f) - p);
    if (IsWalkMarker(p[i + 1])) return i;
    ++i;
  }
  return len;
}

// The type-length-value items behind the "IMVZ" tag of an APP9 segment.
void ReadColourItems(const uint8_t* p, size_t n, CodecInfo* info) {
  size_t at = 0;
  while (n - at >= 4) {
    const uint32_t type = LoadBE16(p + at), length = LoadBE16(p + at + 2);
    if (length > n - at - 4) return;
    if (type == 3 && length == 5) {
      const uint8_t* v = p + at + 4;
      info->bColourPresent = 1;
      info->nColourByte0 = v[0];
      info->bFullRange = v[1];
      info->nColourPrimaries = v[2];
      info->nTransfer = v[3];
      info->nMatrix = v[4];
    }
    at += 4 + length;
  }
}

// Tests the positions from len - 8 down (over at most 65535 bytes) for APP9
// colour records; with several, the one nearest the start is stored last.
void FindColourRecord(const uint8_t* p, size_t len, CodecInfo* info) {
  if (len < 8) return;
  const size_t lowest = len > 65535 ? len - 65535 : 0;
  size_t above = len - 7;  // positions below this are left to test
  while (above > lowest) {
    const void* f = memrchr(p + lowest, 0xFF, above - lowest);
    if (f == nullptr) return;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(f) - p);
    above = at;
    if (p[at + 1] != kApp9) continue;
    // The segment (marker, length, "IMVZ", items) must lie in the data.
    const size_t length = LoadBE16(p + at + 2);
    if (length < 13) continue;
    if (length + 2 > len - at) return;
    if (std::memcmp(p + at + 4, "IMVZ", 4) != 0) continue;
    ReadColourItems(p + at + 8, length - 6, info);
  }
}

}  // namespace

bool JpegHeaderWalk(const uint8_t* p, size_t len, JpegSize* size, CodecInfo* colour) {
  if (p == nullptr || size == nullptr || len < 1) return false;
  size_t pos = 0;
  for (;;) {
    const size_t m = NextMarker(p, len, pos);
    if (m >= len) return false;
    const uint8_t b = p[m + 1];
    if (b == kSof0 || b == kSof1 || b == kSof2 || b == kSof9 || b == kSof10) {
      // Length, precision, height, width: the segment must hold them and
      // end no later than the next marker.
      if (len - m < 9) return false;
      const size_t length = LoadBE16(p + m + 2);
      const size_t distance = NextMarker(p, len, m + 2) - m;
      if (length < 7 || length > distance) return false;
      size->height = LoadBE16(p + m + 5);
      size->width = LoadBE16(p + m + 7);
      if (colour != nullptr) FindColourRecord(p, len, colour);
      return true;
    }
    if (b == kSof3) return false;  // lossless
    if (b == kSoi || b == kEoi) {
      pos = m + 2;
      continue;
    }
    if (len - m < 4) return false;
    const size_t length = LoadBE16(p + m + 2);
    if (length < 2 || length >= len - m - 2) return false;  // the segment reaches the end
    pos = m + 2 + length;
  }
}

uint32_t MjpegQuickAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info) {
  JpegSize s;
  if (!JpegHeaderWalk(p, len, &s, nullptr)) return VA_E_UNSUPPORTED;
  info->nWidth = static_cast<uint16_t>(s.width);
  info->nHeight = static_cast<uint16_t>(s.height);
  info->nFrameType = VA_FRAME_I;
  return VA_OK;
}

uint32_t MjpegFullAnalysis(const uint8_t* p, size_t len, CodecInfoFast* info, CodecInfo* colour) {
  JpegSize s;
  if (!JpegHeaderWalk(p, len, &s, colour)) return VA_E_UNSUPPORTED;
  info->nWidth = static_cast<uint16_t>(s.width);
  info->nHeight = static_cast<uint16_t>(s.height);
  info->nFrameType = VA_FRAME_I;
  info->nInterlace = 0;
  info->nRefFrames = 0;
  info->fFrameRate = 0;
  return VA_OK;
}

uint32_t MjpegProbe(const uint8_t* p, size_t len, CodecInfoFast* info) {
  JpegSize s;
  if (!JpegHeaderWalk(p, len, &s, nullptr)) return VA_E_UNSUPPORTED;
  info->nWidth = static_cast<uint16_t>(s.width);
  info->nHeight = static_cast<uint16_t>(s.height);
  return VA_OK;
}

}  // namespace vt::va

using namespace vt::va;

// ---------------------------------------------------------------------------
// Frame boundaries: a JPEG ends after its EOI. Marker segments are passed
// over by their lengths (an embedded thumbnail and its EOI included), the
// entropy-coded data behind an SOS is scanned for the next marker, and an
// SOI that comes before the EOI begins the next picture. The search resumes
// where it stopped, which may lie beyond the data when a segment does.

uint32_t rawdata_mjpeg_find_boundary(FrameScanState* st, int64_t* out) {
  if (st == nullptr || out == nullptr) return VA_E_ARGUMENT;
  if (!ScanStateUsable(st)) return VA_E_START_CODE;
  const uint8_t* p = st->pData;
  const size_t len = st->nDataLen;
  const size_t base = st->nBoundary;
  size_t i = st->nJpegNext;
  size_t at = 0;  // the boundary, once found
  bool found = false;
  while (i < len && !found) {
    const void* f = std::memchr(p + i, 0xFF, len - i);
    if (f == nullptr) {
      i = len;
      break;
    }
    const size_t m = static_cast<size_t>(static_cast<const uint8_t*>(f) - p);
    if (m + 1 >= len) {
      i = m;  // the marker byte comes with the next data
      break;
    }
    const uint8_t b = p[m + 1];
    if (st->nJpegState == 1) {
      // Entropy-coded data: stuffed zeros and restart markers belong to it.
      if (b == 0x00 || (b >= kRst0 && b <= kRst7)) {
        i = m + 2;
      } else if (b == 0xFF) {
        i = m + 1;
      } else {
        st->nJpegState = 0;
        i = m;
      }
      continue;
    }
    if (b == 0xFF) {  // fill byte
      i = m + 1;
    } else if (b == kSoi) {
      if (st->bSliceSeen) {
        at = m;
        found = true;
      } else {
        st->bSliceSeen = 1;
        i = m + 2;
      }
    } else if (b == kEoi) {
      if (st->bSliceSeen) {
        at = m + 2;
        found = true;
      } else {
        i = m + 2;
      }
    } else if (b == 0x00 || b == 0x01 || (b >= kRst0 && b <= kRst7)) {
      i = m + 2;  // no segment behind it
    } else {
      if (len - m < 4) {
        i = m;  // the length comes with the next data
        break;
      }
      const size_t length = vt::LoadBE16(p + m + 2);
      i = length < 2 ? m + 2 : m + 2 + length;
      if (b == kSos) st->nJpegState = 1;
    }
  }
  if (found) {
    st->bSliceSeen = 0;
    st->nJpegState = 0;
    st->nJpegNext = 0;
    *out = int64_t(at) - int64_t(base);
    return VA_OK;
  }
  st->nJpegNext = static_cast<uint32_t>(i > 0xFFFFFFFFu ? 0xFFFFFFFFu : i);
  return VA_E_NO_BOUNDARY;
}

uint32_t rawdata_mjpeg_record_frame(FrameScanState* st, RawFrameInfo* fr, CodecInfo* ci) {
  if (st == nullptr || fr == nullptr || ci == nullptr) return VA_E_ARGUMENT;
  if (st->pData == nullptr || st->nBoundary < st->nUnitStart || st->nBoundary > st->nDataLen) {
    return VA_E_START_CODE;
  }
  // A picture whose header walk fails is still a frame; the record then
  // keeps what earlier frames gave.
  CodecInfoFast fast{};
  if (MjpegQuickAnalysis(st->pData, st->nBoundary, &fast) == VA_OK) CopyHeadFields(fast, ci);
  fr->pData = st->pData;
  fr->nLength = st->nBoundary;
  st->bComplete = 1;
  st->nUnitStart = st->nBoundary;
  return VA_OK;
}
