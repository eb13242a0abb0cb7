// Calendar steps of an absolute time, over the platform layer's calendar.
#include "Manager/IDMXHelpers.h"
#include "bitstream/global_time.h"
#include "vl_time.h"

namespace {

GlobalTime Wide(const GlobalTime16* t) {
  GlobalTime g = {};
  vt::WidenTime(*t, &g);
  return g;
}

void Narrow(const GlobalTime& g, GlobalTime16* t) { vt::NarrowTime(g, t); }

}  // namespace

uint32_t idmx_days_in_previous_month(const GlobalTime16* t) {
  if (t == nullptr) return 31;
  const GlobalTime g = Wide(t);
  return VL_DaysInPreviousMonth(&g);
}

bool idmx_is_past_month_end(const GlobalTime16* t) {
  if (t == nullptr) return false;
  const GlobalTime g = Wide(t);
  return VL_IsPastMonthEnd(&g) != 0;
}

void idmx_time_forward(GlobalTime16* t, uint32_t nMs) {
  GlobalTime g = Wide(t);
  VL_AddGlobalTimeMs(&g, nMs);
  Narrow(g, t);
}

void idmx_time_backward(GlobalTime16* t, uint32_t nMs) {
  // The platform's step back, reached through its time-stamp difference at
  // one tick per ms and without a wrap: last 0x7FFFFFFF, current last - ms.
  if (nMs > 0x7FFFFFFFu) nMs = 0x7FFFFFFFu;
  GlobalTime g = Wide(t);
  VL_UpdateGlobalTime(&g, 0x7FFFFFFFu - nMs, 0x7FFFFFFFu, 1);
  Narrow(g, t);
}
