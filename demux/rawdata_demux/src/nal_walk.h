// Internal helpers shared by the H.264 and H.265 analysers: finding NAL units
// (by start-code search or by the caller's offset hints) and filling the
// NalSizeTable.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/start_code.h"
#include "video_analysis.h"

namespace vt::va {

// Length (3 or 4) of the start code that begins exactly at p[at], or 0.
inline unsigned StartCodeAt(const uint8_t* p, size_t len, size_t at) {
  if (at >= len || len - at < 3 || p[at] != 0 || p[at + 1] != 0) return 0;
  if (p[at + 2] == 1) return 3;
  if (p[at + 2] == 0 && len - at >= 4 && p[at + 3] == 1) return 4;
  return 0;
}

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
      unsigned l = StartCodeAt(p_, len_, h);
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
inline bool AppendFrameUnit(RawFrameInfo* f, uint32_t type, size_t length) {
  if (f->nUnitCount >= VA_MAX_FRAME_UNITS) return false;
  RawFrameUnit& u = f->astUnits[f->nUnitCount++];
  u.nType = type;
  u.nLength = static_cast<uint32_t>(length);
  u.pData = nullptr;
  return true;
}

inline uint16_t ClampU16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

}  // namespace vt::va
