/*
 * Checks calendar arithmetic, clock stamps and time conversions against tables of inputs and
 * wanted results. Most cases build a GlobalTime by hand, let one function change it and compare
 * all seven fields, so a carry that goes wrong in one field shows. The last case sets the
 * process's TZ variable for each row and restores it at the end, so it must not run alongside
 * other code that uses local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "vl_time.h"

namespace {

// Checks no ranges, so the tables can hold dates such as February 30 or month 13.
GlobalTime T(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t ms) {
  GlobalTime t{};
  t.dwYear = y;
  t.dwMonth = mo;
  t.dwDay = d;
  t.dwHour = h;
  t.dwMinute = mi;
  t.dwSecond = s;
  t.dwMs = ms;
  return t;
}

::testing::AssertionResult SameTime(const GlobalTime& a, const GlobalTime& b) {
  if (a.dwYear == b.dwYear && a.dwMonth == b.dwMonth && a.dwDay == b.dwDay && a.dwHour == b.dwHour &&
      a.dwMinute == b.dwMinute && a.dwSecond == b.dwSecond && a.dwMs == b.dwMs) {
    return ::testing::AssertionSuccess();
  }
  char buf[128];
  snprintf(buf, sizeof buf, "got %u-%u-%u %u:%u:%u.%u, want %u-%u-%u %u:%u:%u.%u", a.dwYear, a.dwMonth, a.dwDay,
           a.dwHour, a.dwMinute, a.dwSecond, a.dwMs, b.dwYear, b.dwMonth, b.dwDay, b.dwHour, b.dwMinute, b.dwSecond,
           b.dwMs);
  return ::testing::AssertionFailure() << buf;
}

TEST(VlCalendar, MonthEndsAndPreviousMonths) {
  struct Case {
    uint32_t y, m, d;
    // 1 only if the day lies beyond the end of a month in 1..12; day 40 of month 13 gives 0.
    uint32_t past;
    // For March it is the length of February: 29 in 2024 and 2000, 28 in 2023 and 1900, since a
    // century year is a leap year only when 400 divides it. January and months out of range give
    // 31.
    uint32_t prev_days;
  } cases[] = {
      {2024, 2, 29, 0, 31}, {2024, 2, 30, 1, 31}, {2023, 2, 29, 1, 31}, {2025, 4, 31, 1, 31}, {2025, 12, 31, 0, 30},
      {2024, 3, 1, 0, 29},  {2023, 3, 1, 0, 28},  {1900, 3, 1, 0, 28},  {2000, 3, 1, 0, 29},  {2025, 1, 15, 0, 31},
      {2025, 13, 40, 0, 31}, {2025, 0, 5, 0, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d);
    GlobalTime t = T(c.y, c.m, c.d, 0, 0, 0, 0);
    EXPECT_EQ(VL_IsPastMonthEnd(&t), c.past);
    EXPECT_EQ(VL_DaysInPreviousMonth(&t), c.prev_days);
  }
}

TEST(VlAddGlobalTimeMs, ForwardCarry) {
  struct Case {
    GlobalTime from;
    // The largest step, 0xFFFFFFFF ms, is 49 days 17:02:47.295 and leads from January 1 to
    // February 19. The 40-day row passes two month ends: 3 days to January 31, 28 to February 28,
    // 9 into March.
    uint32_t ms;
    GlobalTime to;
  } cases[] = {
      {T(2024, 2, 28, 23, 59, 59, 900), 200, T(2024, 2, 29, 0, 0, 0, 100)},
      {T(2023, 2, 28, 23, 59, 59, 900), 200, T(2023, 3, 1, 0, 0, 0, 100)},
      {T(1900, 2, 28, 23, 59, 59, 900), 200, T(1900, 3, 1, 0, 0, 0, 100)},
      {T(2000, 2, 28, 23, 59, 59, 900), 200, T(2000, 2, 29, 0, 0, 0, 100)},
      {T(2025, 12, 31, 23, 59, 59, 999), 1, T(2026, 1, 1, 0, 0, 0, 0)},
      {T(2025, 6, 10, 10, 20, 30, 400), 500, T(2025, 6, 10, 10, 20, 30, 900)},
      // Several days carry across as many month ends as they pass.
      {T(2025, 1, 28, 0, 0, 0, 0), 40u * 86400000u, T(2025, 3, 9, 0, 0, 0, 0)},
      {T(2025, 12, 20, 12, 0, 0, 0), 20u * 86400000u, T(2026, 1, 9, 12, 0, 0, 0)},
      {T(2025, 1, 1, 0, 0, 0, 0), 0xFFFFFFFFu, T(2025, 2, 19, 17, 2, 47, 295)},
      // A month outside 1..12 never changes month or year.
      {T(2025, 13, 31, 23, 59, 59, 999), 1, T(2025, 13, 32, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    GlobalTime t = c.from;
    VL_AddGlobalTimeMs(&t, c.ms);
    EXPECT_TRUE(SameTime(t, c.to)) << "adding " << c.ms;
  }
  // A null time is accepted; the check is that the call returns.
  VL_AddGlobalTimeMs(nullptr, 5);
}

TEST(VlUpdateGlobalTime, WrapOrStepBack) {
  struct Case {
    const char* name;
    GlobalTime from;
    // cur and last are stamps in milliseconds, and ticks per millisecond set where a 32-bit clock
    // wraps. At 45, 2^32 / 45 is about 95,443,717.7, so 95,443,717 is the last stamp before 0, and
    // going from 95,443,700 to 10 takes 18 + 10 = 28 ms. With 16 bits, 65500 to 100 is 36 + 100 =
    // 136 ms, while 400 to 100 is a step back of 300.
    uint32_t cur, last, ticks;
    GlobalTime to;
  } cases[] = {
      {"forward", T(2025, 5, 5, 12, 0, 0, 0), 500, 200, 1, T(2025, 5, 5, 12, 0, 0, 300)},
      {"16-bit wrap", T(2025, 5, 5, 12, 0, 0, 0), 100, 65500, 1, T(2025, 5, 5, 12, 0, 0, 136)},
      {"16-bit step back", T(2025, 5, 5, 12, 0, 0, 0), 100, 400, 1, T(2025, 5, 5, 11, 59, 59, 700)},
      {"back over a month", T(2025, 3, 1, 0, 0, 0, 100), 100, 400, 1, T(2025, 2, 28, 23, 59, 59, 800)},
      {"back over a year", T(2025, 1, 1, 0, 0, 0, 0), 0, 1, 1, T(2024, 12, 31, 23, 59, 59, 999)},
      {"back one second", T(2025, 5, 5, 12, 0, 0, 0), 0, 1000, 1, T(2025, 5, 5, 11, 59, 59, 0)},
      {"32-bit wrap at 45", T(2025, 5, 5, 12, 0, 0, 0), 10, 95443700, 45, T(2025, 5, 5, 12, 0, 0, 28)},
      {"32-bit back at 45", T(2025, 5, 5, 12, 0, 0, 0), 95443000, 95443700, 45, T(2025, 5, 5, 11, 59, 59, 300)},
      // Wide sums: not a wrap, a step back of 268,435,456 ms.
      {"32-bit back at 1", T(2025, 3, 5, 12, 0, 0, 0), 0xE0000000u, 0xF0000000u, 1, T(2025, 3, 2, 9, 26, 4, 544)},
      {"32-bit wrap at 1", T(2025, 5, 5, 12, 0, 0, 0), 5, 0xFFFFFFF0u, 1, T(2025, 5, 5, 12, 0, 0, 21)},
      // A last stamp beyond the wrap point of its clock: neither wrap nor step.
      {"stamp beyond range", T(2025, 5, 5, 12, 0, 0, 0), 0, 0xF0000000u, 45, T(2025, 5, 5, 12, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalTime t = c.from;
    VL_UpdateGlobalTime(&t, c.cur, c.last, c.ticks);
    EXPECT_TRUE(SameTime(t, c.to));
  }
  VL_UpdateGlobalTime(nullptr, 1, 2, 1);
}

TEST(VlClock, UtcAndFileTime) {
  int64_t now = VL_GetUtcMicroseconds();
  int64_t sys = static_cast<int64_t>(time(nullptr)) * 1000000;
  // time() gives whole seconds and may lag by almost one, so two seconds are allowed.
  EXPECT_LT(std::llabs(now - sys), 2000000);

  VLFileTime ft{};
  VL_MicrosecondsToFileTime(0, &ft);
  // The two halves of 116,444,736,000,000,000, the number of 100 ns units from 1601 to 1970.
  EXPECT_EQ(ft.dwHighDateTime, 0x019DB1DEu);
  EXPECT_EQ(ft.dwLowDateTime, 0xD53E8000u);
  // Starts at -1 so that a 0 afterwards proves the function wrote it.
  int64_t back = -1;
  EXPECT_EQ(VL_FileTimeToMicroseconds(&ft, &back), 0);
  EXPECT_EQ(back, 0);
  VL_MicrosecondsToFileTime(1735689600123456LL, &ft);
  // The result is also the return value, so the pointer may be null.
  EXPECT_EQ(VL_FileTimeToMicroseconds(&ft, nullptr), 1735689600123456LL);
  EXPECT_NE(VL_GetCurrentThreadId(), 0u);
}

TEST(VlMicrosecondsToLocalTime, FollowsTz) {
  struct Case {
    const char* tz;
    // In a TZ text the sign is reversed: XYZ-2 is two hours ahead of UTC, so midnight becomes
    // 02:00. The EST5EDT rows are 4 hours behind in July and 5 in January, where the date falls
    // back to December 31. The time -1 rounds down to the last microsecond of 1969.
    int64_t us;
    LocalTimeParts parts;  // us, s, min, h, day, month-1, year-1900
  } cases[] = {
      {"UTC0", 1735689600123456LL, {123456, 0, 0, 0, 1, 0, 125}},
      {"XYZ-2", 1735689600123456LL, {123456, 0, 0, 2, 1, 0, 125}},
      {"EST5EDT,M3.2.0,M11.1.0", 1751371200000000LL, {0, 0, 0, 8, 1, 6, 125}},  // 2025-07-01 12:00 UTC
      {"EST5EDT,M3.2.0,M11.1.0", 1735689600000000LL, {0, 0, 0, 19, 31, 11, 124}},
      {"UTC0", -1, {999999, 59, 59, 23, 31, 11, 69}},
  };
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved_tz = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new TZ value before the conversion.
    tzset();
    LocalTimeParts p{};
    VL_MicrosecondsToLocalTime(c.us, &p);
    EXPECT_EQ(p.nMicrosecond, c.parts.nMicrosecond);
    EXPECT_EQ(p.nSecond, c.parts.nSecond);
    EXPECT_EQ(p.nMinute, c.parts.nMinute);
    EXPECT_EQ(p.nHour, c.parts.nHour);
    EXPECT_EQ(p.nDay, c.parts.nDay);
    EXPECT_EQ(p.nMonth, c.parts.nMonth);
    EXPECT_EQ(p.nYear, c.parts.nYear);
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    // An unset TZ means the system's default zone while an empty one does not, so the variable is
    // removed again.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
