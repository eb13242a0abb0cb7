// Internal helpers shared by the H.264 and H.265 analysers: finding NAL units
// (by start-code search or by the caller's offset hints) and filling the
// NalSizeTable.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/bit_io.h"
#include "bitstream/h26x_sps.h"
#include "bitstream/start_code.h"
#include "video_analysis.h"

namespace vt::va {

// First start code at or after `from` (four-byte form preferred) that leaves
// at least one byte after it. Returns false when there is none.
inline bool NextStartCode(const uint8_t* p, size_t len, size_t from, size_t* at,
                          unsigned* code_len) {
  unsigned l = 0;
  size_t k = vt::FindStartCode(p, len, from, &l);
  if (l == 0 || k + l >= len) return false;
  *at = k;
  *code_len = l;
  return true;
}

// One unit found by the start-code search: the start code at `start`, the
// NAL header at `header`, the payload after `header_len` header bytes at
// `body`, and the unit's end at the next start code (`next`, `next_code`
// set) or at the end of the data.
struct Unit {
  size_t start, header, body, end;
  unsigned next_code;
  bool has_next;
};
inline Unit UnitAt(const uint8_t* p, size_t len, size_t start, unsigned code_len, size_t header_len) {
  Unit u;
  u.start = start;
  u.header = start + code_len;
  u.next_code = 0;
  u.has_next = NextStartCode(p, len, u.header, &u.end, &u.next_code);
  if (!u.has_next) u.end = len;
  u.body = u.header + header_len < u.end ? u.header + header_len : u.end;
  return u;
}

// Sums the unit lengths from the first parameter set of a frame up to and
// including its first PPS; a slice before any PPS ends the count.
class ParamSetLength {
 public:
  void Begin() {
    if (!done_) on_ = true;
  }
  void Add(size_t unit_len, bool is_pps) {
    if (!on_) return;
    total_ += static_cast<uint32_t>(unit_len);
    if (is_pps) End();
  }
  void End() {
    if (on_) done_ = true;
    on_ = false;
  }
  uint32_t total() const { return total_; }

 private:
  uint32_t total_ = 0;
  bool on_ = false, done_ = false;
};

// The splitter's scan state can be searched: data present and the resume
// point inside it.
inline bool ScanStateUsable(const FrameScanState* st) {
  return st->pData != nullptr && st->nDataLen >= st->nBoundary;
}

// True when the hint is in use and its offsets strictly increase.
inline bool HintUsable(const NalOffsetHint* hint) {
  if (hint == nullptr || !hint->bUse || hint->nCount == 0) return false;
  uint32_t n = hint->nCount < VA_MAX_NALS ? hint->nCount : VA_MAX_NALS;
  for (uint32_t k = 1; k < n; ++k) {
    if (hint->anOffset[k] <= hint->anOffset[k - 1]) return false;
  }
  return true;
}

// Yields the start codes of one frame in order. With a usable hint the
// offsets are taken from it as long as each points at a start code inside
// the data; at the first one that does not, the search takes over.
class UnitCursor {
 public:
  UnitCursor(const uint8_t* p, size_t len, const NalOffsetHint* hint)
      : p_(p), len_(len), hint_(HintUsable(hint) ? hint : nullptr) {
    if (hint_) count_ = hint_->nCount < VA_MAX_NALS ? hint_->nCount : VA_MAX_NALS;
  }

  // Next start code at or after `from`.
  bool Next(size_t from, size_t* at, unsigned* code_len) {
    while (hint_ != nullptr && idx_ < count_) {
      size_t h = hint_->anOffset[idx_];
      if (h < from) {
        ++idx_;
        continue;
      }
      unsigned l = vt::StartCodeLengthAt(p_, len_, h);
      if (l == 0 || h + l >= len_) {
        hint_ = nullptr;  // not a start code: search from here on
        break;
      }
      ++idx_;
      *at = h;
      *code_len = l;
      return true;
    }
    // A complete hint list that is used up leaves the rest as the last unit;
    // a full one may have been cut short, so the search goes on after it.
    if (hint_ != nullptr && count_ < VA_MAX_NALS) return false;
    return NextStartCode(p_, len_, from, at, code_len);
  }

 private:
  const uint8_t* p_;
  size_t len_;
  const NalOffsetHint* hint_;
  uint32_t count_ = 0;
  uint32_t idx_ = 0;
};

// Appends one unit length; false when the table already holds 64 entries.
inline bool AppendNalSize(NalContext* ctx, size_t length) {
  if (ctx == nullptr) return true;
  NalSizeTable& t = ctx->stSizeTable;
  if (t.nCount >= VA_MAX_NALS) return false;
  t.anSize[t.nCount++] = static_cast<uint32_t>(length);
  return true;
}

// Appends one unit to a frame record; false when its 32 entries are used.
inline bool AppendFrameUnit(RawFrameInfo* f, uint32_t type, size_t length,
                            const uint8_t* data = nullptr) {
  if (f->nUnitCount >= VA_MAX_FRAME_UNITS) return false;
  RawFrameUnit& u = f->astUnits[f->nUnitCount++];
  u.nType = type;
  u.nLength = static_cast<uint32_t>(length);
  u.pData = data;
  return true;
}

// The six head fields that CodecInfo shares with CodecInfoFast.
inline void CopyHeadFields(const CodecInfoFast& fast, CodecInfo* info) {
  info->nWidth = fast.nWidth;
  info->nHeight = fast.nHeight;
  info->nFrameType = fast.nFrameType;
  info->nInterlace = fast.nInterlace;
  info->nRefFrames = fast.nRefFrames;
  info->fFrameRate = fast.fFrameRate;
}

// Where a boundary search resumes: start codes whose deciding byte lies
// before `base` were judged by an earlier call; those whose deciding byte is
// at most `lookback` bytes after their first byte may straddle the resume
// point, so the search looks that far back.
inline size_t ResumeFrom(size_t base, size_t lookback) { return base > lookback ? base - lookback : 0; }

// The first byte of a start code found at `k` (its 00 00 01): a zero in front
// of it belongs to the code.
inline size_t StartCodeBegin(const uint8_t* p, size_t k) { return k > 0 && p[k - 1] == 0 ? k - 1 : k; }

// Coded picture size and cropping window of a sequence parameter set, and
// the number of frames it declares it may reorder (0 when it declares none).
struct CodedSize {
  uint32_t width;  // pixels
  uint32_t height;
  uint32_t cropping;
  uint16_t crop_left, crop_right, crop_top, crop_bottom;  // pixels
  uint32_t reorder_frames;
};

// Sets the size and the window (offsets in units of unit_x, unit_y); false
// when the size does not fit the records or the window leaves no picture.
inline bool SetCodedSize(CodedSize* s, uint64_t width, uint64_t height, bool cropping,
                         const uint64_t offsets[4], uint64_t unit_x, uint64_t unit_y) {
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) return false;
  if (cropping) {
    const uint64_t l = offsets[0] * unit_x, r = offsets[1] * unit_x;
    const uint64_t t = offsets[2] * unit_y, b = offsets[3] * unit_y;
    if (l + r >= width || t + b >= height) return false;
    s->cropping = 1;
    s->crop_left = static_cast<uint16_t>(l);
    s->crop_right = static_cast<uint16_t>(r);
    s->crop_top = static_cast<uint16_t>(t);
    s->crop_bottom = static_cast<uint16_t>(b);
  }
  s->width = static_cast<uint32_t>(width);
  s->height = static_cast<uint32_t>(height);
  return true;
}

inline void StoreCodedSize(const CodedSize& s, CodecInfo* info) {
  info->nWidth = static_cast<uint16_t>(s.width);
  info->nHeight = static_cast<uint16_t>(s.height);
  info->bCropping = static_cast<uint16_t>(s.cropping);
  info->nCropLeft = s.crop_left;
  info->nCropRight = s.crop_right;
  info->nCropTop = s.crop_top;
  info->nCropBottom = s.crop_bottom;
  info->nReorderFrames = static_cast<uint16_t>(s.reorder_frames > 0xFFFF ? 0xFFFF : s.reorder_frames);
}

// The VUI head reader is shared with the writers of configuration records.
using vt::ReadVuiHead;
using vt::VuiColour;

inline uint16_t ClampU16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

}  // namespace vt::va
