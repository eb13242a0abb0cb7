// The absolute time in its two layouts: the public record's 32-bit fields and
// the 16-bit fields that frame records carry. Each copy leaves the field the
// other layout lacks (local-clock word, day of week) as it was.
#pragma once

#include "bitstream/frame_records.h"
#include "veltrane.h"

namespace vt {

inline void WidenTime(const GlobalTime16& t, GlobalTime* g) {
  g->dwYear = t.wYear;
  g->dwMonth = t.wMonth;
  g->dwDay = t.wDay;
  g->dwHour = t.wHour;
  g->dwMinute = t.wMinute;
  g->dwSecond = t.wSecond;
  g->dwMs = t.wMilliseconds;
}

inline void NarrowTime(const GlobalTime& g, GlobalTime16* t) {
  t->wYear = static_cast<uint16_t>(g.dwYear);
  t->wMonth = static_cast<uint16_t>(g.dwMonth);
  t->wDay = static_cast<uint16_t>(g.dwDay);
  t->wHour = static_cast<uint16_t>(g.dwHour);
  t->wMinute = static_cast<uint16_t>(g.dwMinute);
  t->wSecond = static_cast<uint16_t>(g.dwSecond);
  t->wMilliseconds = static_cast<uint16_t>(g.dwMs);
}

}  // namespace vt
