#include "vl_time.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

bool IsLeapYear(uint32_t dwYear) {
  return (dwYear % 4 == 0 && dwYear % 100 != 0) || dwYear % 400 == 0;
}

// Adds an amount to a field of the given range. Returns what carries into
// the next field up, 0 when the field stays below its range.
uint64_t CarryInto(uint32_t* pdwField, uint64_t llAdd, uint32_t dwRange) {
  uint64_t llValue = *pdwField + llAdd;
  if (llValue < dwRange) {
    *pdwField = static_cast<uint32_t>(llValue);
    return 0;
  }
  *pdwField = static_cast<uint32_t>(llValue % dwRange);
  return llValue / dwRange;
}

// Moves the time forward by d milliseconds. Each field carries into the next
// only when it reaches its range; days carry across as many month ends as
// they pass.
void CarryForward(GlobalTime* t, uint64_t d) {
  uint64_t carry = CarryInto(&t->dwMs, d, 1000);
  if (carry) carry = CarryInto(&t->dwSecond, carry, 60);
  if (carry) carry = CarryInto(&t->dwMinute, carry, 60);
  if (carry) carry = CarryInto(&t->dwHour, carry, 24);
  if (!carry) return;
  uint64_t day = t->dwDay + carry;
  // A month outside 1..12 never changes month or year.
  while (t->dwMonth >= 1 && t->dwMonth <= 12 && day > VL_DaysInMonth(t->dwYear, t->dwMonth)) {
    day -= VL_DaysInMonth(t->dwYear, t->dwMonth);
    if (++t->dwMonth > 12) {
      t->dwMonth = 1;
      ++t->dwYear;
    }
  }
  t->dwDay = static_cast<uint32_t>(day);
}

// Takes an amount from a field of the given range. A field that falls below
// zero borrows from the next one up; returns how many units it borrowed.
int64_t BorrowFrom(uint32_t* pdwField, int64_t llTake, int64_t llRange) {
  int64_t llValue = static_cast<int64_t>(*pdwField) - llTake;
  int64_t llUnits = 0;
  if (llValue < 0) {
    llUnits = (-llValue + llRange - 1) / llRange;
    llValue += llUnits * llRange;
  }
  *pdwField = static_cast<uint32_t>(llValue);
  return llUnits;
}

// Steps the time back by -diff milliseconds (diff < 0).
void StepBack(GlobalTime* t, int32_t diff) {
  int64_t nBorrow = BorrowFrom(&t->dwMs, -static_cast<int64_t>(diff), 1000);
  if (nBorrow) nBorrow = BorrowFrom(&t->dwSecond, nBorrow, 60);
  if (nBorrow) nBorrow = BorrowFrom(&t->dwMinute, nBorrow, 60);
  if (nBorrow) nBorrow = BorrowFrom(&t->dwHour, nBorrow, 24);
  if (!nBorrow) return;
  int64_t day = static_cast<int64_t>(t->dwDay) - nBorrow;
  while (day <= 0) {
    day += VL_DaysInPreviousMonth(t);
    if (t->dwMonth == 1) {
      t->dwMonth = 12;
      if (t->dwYear > 0) --t->dwYear;
    } else if (t->dwMonth >= 2 && t->dwMonth <= 12) {
      --t->dwMonth;
    }
  }
  t->dwDay = static_cast<uint32_t>(day);
}

}  // namespace

int64_t VL_GetUtcMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void VL_MicrosecondsToLocalTime(int64_t llTime, LocalTimeParts* pstParts) {
  if (!pstParts) return;
  int64_t llSec = llTime / 1000000;
  int64_t llUs = llTime % 1000000;
  if (llUs < 0) {
    llUs += 1000000;
    --llSec;
  }
  time_t t = static_cast<time_t>(llSec);
  struct tm stTm {};
  if (!localtime_r(&t, &stTm)) {
    stTm = tm{};
    stTm.tm_year = 70;
    stTm.tm_mday = 1;
  }
  pstParts->nMicrosecond = static_cast<int32_t>(llUs);
  pstParts->nSecond = stTm.tm_sec;
  pstParts->nMinute = stTm.tm_min;
  pstParts->nHour = stTm.tm_hour;
  pstParts->nDay = stTm.tm_mday;
  pstParts->nMonth = stTm.tm_mon;
  pstParts->nYear = stTm.tm_year;
}

int64_t VL_FileTimeToMicroseconds(const VLFileTime* pstFileTime, int64_t* pllTime) {
  if (!pstFileTime) return 0;
  uint64_t ull = (static_cast<uint64_t>(pstFileTime->dwHighDateTime) << 32) | pstFileTime->dwLowDateTime;
  int64_t llTime = static_cast<int64_t>(ull / 10) - VL_FILETIME_EPOCH_OFFSET_US;
  if (pllTime) *pllTime = llTime;
  return llTime;
}

void VL_MicrosecondsToFileTime(int64_t llTime, VLFileTime* pstFileTime) {
  if (!pstFileTime) return;
  uint64_t ull = static_cast<uint64_t>(llTime + VL_FILETIME_EPOCH_OFFSET_US) * 10;
  pstFileTime->dwLowDateTime = static_cast<uint32_t>(ull);
  pstFileTime->dwHighDateTime = static_cast<uint32_t>(ull >> 32);
}

uint32_t VL_GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t VL_DaysInMonth(uint32_t dwYear, uint32_t dwMonth) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (dwMonth < 1 || dwMonth > 12) return 31;
  if (dwMonth == 2 && IsLeapYear(dwYear)) return 29;
  return kDays[dwMonth - 1];
}

uint32_t VL_IsPastMonthEnd(const GlobalTime* pstTime) {
  if (!pstTime || pstTime->dwMonth < 1 || pstTime->dwMonth > 12) return 0;
  return pstTime->dwDay > VL_DaysInMonth(pstTime->dwYear, pstTime->dwMonth) ? 1 : 0;
}

uint32_t VL_DaysInPreviousMonth(const GlobalTime* pstTime) {
  if (!pstTime || pstTime->dwMonth < 1 || pstTime->dwMonth > 12) return 31;
  if (pstTime->dwMonth == 1) return 31;
  return VL_DaysInMonth(pstTime->dwYear, pstTime->dwMonth - 1);
}

void VL_AddGlobalTimeMs(GlobalTime* pstTime, uint32_t dwMs) {
  if (pstTime) CarryForward(pstTime, dwMs);
}

void VL_UpdateGlobalTime(GlobalTime* pstTime, uint32_t dwCurMs, uint32_t dwLastMs, uint32_t dwTicksPerMs) {
  if (!pstTime) return;
  if (dwCurMs >= dwLastMs) {
    CarryForward(pstTime, dwCurMs - dwLastMs);
    return;
  }
  // The stamps fell. Either they wrapped (a fall of more than half their
  // range), or time really steps back. Sums are wide, so nothing overflows.
  uint64_t cur = dwCurMs;
  uint64_t last = dwLastMs;
  if (last < 0x10000) {
    if (cur + 0x7FFF < last) {
      CarryForward(pstTime, cur + 0x10000 - last);
      return;
    }
  } else {
    uint64_t ticks = dwTicksPerMs ? dwTicksPerMs : 1;
    if (0x7FFFFFFFull / ticks + cur < last) {
      int64_t llForward = static_cast<int64_t>(0xFFFFFFFFull / ticks) - static_cast<int64_t>(last) +
                          static_cast<int64_t>(cur) + 1;
      if (llForward > 0) {
        CarryForward(pstTime, static_cast<uint64_t>(llForward));
        return;
      }
    }
  }
  int32_t diff = static_cast<int32_t>(dwCurMs - dwLastMs);
  // A gap of 2^31 or more does not come out negative: nothing changes.
  if (diff < 0) StepBack(pstTime, diff);
}
