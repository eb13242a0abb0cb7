// Clock readings, the calendar arithmetic of GlobalTime, and the thread id.
#pragma once

#include <cstdint>

#include "veltrane.h"

// Microseconds between the file-time epoch (1601-01-01) and 1970-01-01.
constexpr int64_t VL_FILETIME_EPOCH_OFFSET_US = 11644473600000000LL;

// Result of VL_MicrosecondsToLocalTime.
struct LocalTimeParts {
  int32_t nMicrosecond;  // 0..999999
  int32_t nSecond;
  int32_t nMinute;
  int32_t nHour;
  int32_t nDay;    // 1..31
  int32_t nMonth;  // counted from 0
  int32_t nYear;   // counted from 1900
};

// A file time: 100-ns units since 1601-01-01, in two 32-bit halves.
struct VLFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// Current UTC time in microseconds since 1970.
int64_t VL_GetUtcMicroseconds();
// Fills the parts from the time value under the local time-zone rules (TZ).
void VL_MicrosecondsToLocalTime(int64_t llTime, LocalTimeParts* pstParts);
// The time value of a file time; also stored in *pllTime when given.
int64_t VL_FileTimeToMicroseconds(const VLFileTime* pstFileTime, int64_t* pllTime);
// (time value + epoch offset) x 10.
void VL_MicrosecondsToFileTime(int64_t llTime, VLFileTime* pstFileTime);
// The calling thread's id (the kernel's thread id).
uint32_t VL_GetCurrentThreadId();

// 1 when the day lies beyond the last day of its month; 0 otherwise and for a
// month outside 1..12.
uint32_t VL_IsPastMonthEnd(const GlobalTime* pstTime);
// Days of the month before the time's month; 31 for a month outside 1..12.
uint32_t VL_DaysInPreviousMonth(const GlobalTime* pstTime);
// Days of a month (1..12) of a year; 31 for a month outside 1..12.
uint32_t VL_DaysInMonth(uint32_t dwYear, uint32_t dwMonth);
// Advances the time by the milliseconds, carrying into seconds, minutes,
// hours, days, months and years. Nothing for a null time.
void VL_AddGlobalTimeMs(GlobalTime* pstTime, uint32_t dwMs);
// Advances or steps back the time by the difference of two millisecond time
// stamps, with 16-bit and 32-bit wrap-around. dwTicksPerMs is the rate of
// the clock the stamps were derived from (45 PS/TS, 90 RTP, 1 otherwise); 0
// counts as 1. Nothing for a null time.
void VL_UpdateGlobalTime(GlobalTime* pstTime, uint32_t dwCurMs, uint32_t dwLastMs, uint32_t dwTicksPerMs);
