// Frame helpers: ADTS header, audio clocks, absolute-time steps, calendar,
// slice and SOS searches, P-frame classes, frame-kind map, wrap order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Manager/IDMXHelpers.h"

namespace {

// Nothing normalises the numbers, so the Calendar cases can build day 32 or month 13 on purpose.
// Fields not assigned here stay zero from the empty braces.
GlobalTime16 T(int y, int mo, int d, int h, int mi, int s, int ms) {
  GlobalTime16 t = {};
  t.wYear = uint16_t(y);
  t.wMonth = uint16_t(mo);
  t.wDay = uint16_t(d);
  t.wHour = uint16_t(h);
  t.wMinute = uint16_t(mi);
  t.wSecond = uint16_t(s);
  t.wMilliseconds = uint16_t(ms);
  return t;
}

std::string Str(const GlobalTime16& t) {
  // T casts each field to 16 bits, so seven fields of at most five digits and six separators come
  // to 41 characters. Even out-of-range dates are not cut off.
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return b;
}

TEST(IdmxHelpers, AdtsHeader) {
  struct Case {
    uint32_t len, rate;
    uint8_t ch;
    // The length argument counts the whole frame, header included. 371 is 0x173: byte 3 holds its
    // top two bits (0), byte 4 the next eight (0x2E) and the top of byte 5 the last three (3), so
    // 0x2E * 8 + 3 = 371. In byte 2, 0x50 carries rate index 4 for 44100 Hz and 0x4D index 3 for
    // 48000 Hz.
    uint8_t want[7];
  } cases[] = {
      {371, 44100, 2, {0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x7F, 0xFC}},
      // Six channels need bit 2 of the configuration in byte 2.
      {371, 48000, 6, {0xFF, 0xF9, 0x4D, 0x80, 0x2E, 0x7F, 0xFC}},
      // An unlisted rate takes index 8; long frames carry bits 11-12 in byte 3.
      {0x1FFF, 12345, 1, {0xFF, 0xF9, 0x60, 0x43, 0xFF, 0xFF, 0xFC}},
  };
  for (const Case& c : cases) {
    uint8_t out[7] = {};
    ASSERT_EQ(idmx_build_adts_header(out, c.len, c.rate, c.ch), 0u);
    EXPECT_EQ(0, std::memcmp(out, c.want, 7)) << c.len << " " << c.rate << " " << int(c.ch);
  }
  EXPECT_EQ(idmx_build_adts_header(nullptr, 7, 48000, 1), 0x80000001u);
}

TEST(IdmxHelpers, AudioClock) {
  struct Case {
    uint32_t codec, rate;
    // Expected values are clock ticks per millisecond. Codec 0x2001 follows the sample rate, 48000
    // / 1000 = 48, and falls back to 8 when the rate is 0. Codec 0x7290 expects 8 even at 44100
    // Hz.
    double want;
  } cases[] = {{0x7221, 16000, 16}, {0x2000, 48000, 90}, {0x2001, 48000, 48}, {0x2001, 0, 8},
               {0x7001, 16000, 16}, {0x7262, 8000, 8},   {0x7111, 8000, 8},   {0x7290, 44100, 8}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(idmx_get_audio_clock_rate(c.codec, c.rate), c.want) << c.codec;
}

TEST(IdmxHelpers, UpdateGlobalTime) {
  struct Case {
    GlobalTime16 from;
    // Stamps are milliseconds but wrap where the 32-bit tick counter does. 2^32 / 45 is 95443717,
    // so 95443700 -> 10 is 17 + 10 = 27 ms; format 4 wraps at 2^32 / 90 = 47721858, which gives 58
    // + 5 = 63 ms.
    uint32_t now, old, format;
    const char* want;
  } cases[] = {
      {T(2024, 2, 28, 23, 59, 59, 900), 1200, 1000, 2, "2024-02-29 00:00:00.100"},
      {T(2023, 2, 28, 23, 59, 59, 900), 1200, 1000, 2, "2023-03-01 00:00:00.100"},
      {T(2024, 1, 1, 0, 0, 0, 50), 1000, 1100, 2, "2023-12-31 23:59:59.950"},
      // The 45-kHz clock wraps: 95443700 -> 10 is 27 ms forward.
      {T(2024, 5, 1, 0, 0, 0, 0), 10, 95443700, 2, "2024-05-01 00:00:00.027"},
      {T(2024, 5, 1, 0, 0, 0, 0), 10, 95443700, 3, "2024-05-01 00:00:00.027"},
      {T(2024, 5, 1, 0, 0, 1, 0), 95443000, 95443700, 2, "2024-05-01 00:00:00.300"},
      // A 90-kHz clock: a fall by more than half its range wraps.
      {T(2024, 5, 1, 0, 0, 0, 0), 5, 47721800, 4, "2024-05-01 00:00:00.063"},
      // Sums that overflow 32 bits: no false wrap for a small step back.
      {T(2024, 5, 1, 0, 0, 1, 0), 0xFFFFFC00u, 0xFFFFFFFFu, 2, "2024-04-30 23:59:59.977"},
      // 26 hours across month ends, both ways.
      {T(2024, 1, 31, 23, 0, 0, 0), 26 * 3600000u, 0, 2, "2024-02-02 01:00:00.000"},
      {T(2023, 12, 31, 12, 0, 0, 0), 40 * 86400000u, 0, 2, "2024-02-09 12:00:00.000"},
  };
  for (const Case& c : cases) {
    GlobalTime16 t = c.from;
    idmx_update_global_time(c.now, c.old, c.format, &t);
    EXPECT_EQ(Str(t), c.want) << Str(c.from) << " " << c.now << " " << c.old;
  }
  // There is no result to compare: the check passes if the call returns on a null time.
  idmx_update_global_time(1, 0, 2, nullptr);
}

// Steps back longer than half the clock's range count as wraps above, so the
// borrow across whole days is checked on the calendar step itself.
TEST(IdmxHelpers, StepBackAcrossMonths) {
  struct Case {
    GlobalTime16 from;
    // 26 hours before 1 March 01:00 crosses 29 February in 2024 and lands on the 28th. 24 days is
    // 2073600000 ms, still below 2^31, and takes the date from 2 March to 7 February.
    uint32_t ms;
    const char* want;
  } cases[] = {
      {T(2024, 3, 1, 1, 0, 0, 0), 26 * 3600000u, "2024-02-28 23:00:00.000"},
      {T(2024, 3, 2, 0, 0, 0, 0), 24 * 86400000u, "2024-02-07 00:00:00.000"},
      {T(2024, 1, 1, 0, 0, 0, 0), 1, "2023-12-31 23:59:59.999"},
      {T(2025, 3, 1, 0, 0, 0, 100), 300, "2025-02-28 23:59:59.800"},
      {T(2024, 5, 1, 12, 0, 0, 0), 1000, "2024-05-01 11:59:59.000"},
  };
  for (const Case& c : cases) {
    GlobalTime16 t = c.from;
    idmx_time_backward(&t, c.ms);
    EXPECT_EQ(Str(t), c.want) << Str(c.from) << " - " << c.ms;
  }
}

TEST(IdmxHelpers, Calendar) {
  struct Case {
    GlobalTime16 t;
    // January looks back to December's 31 days, and the century rule shows in 1900 (28) against
    // 2000 (29). Months 0 and 13 expect 31 and are never past their end, even on day 99.
    uint32_t prev;
    bool past;
  } cases[] = {
      {T(2024, 3, 29, 0, 0, 0, 0), 29, false}, {T(2023, 3, 1, 0, 0, 0, 0), 28, false},
      {T(1900, 3, 1, 0, 0, 0, 0), 28, false},  {T(2000, 3, 1, 0, 0, 0, 0), 29, false},
      {T(2024, 1, 32, 0, 0, 0, 0), 31, true},  {T(2024, 0, 40, 0, 0, 0, 0), 31, false},
      {T(2024, 2, 30, 0, 0, 0, 0), 31, true},  {T(2023, 2, 29, 0, 0, 0, 0), 31, true},
      {T(2024, 4, 31, 0, 0, 0, 0), 31, true},  {T(2024, 13, 99, 0, 0, 0, 0), 31, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idmx_days_in_previous_month(&c.t), c.prev) << Str(c.t);
    EXPECT_EQ(idmx_is_past_month_end(&c.t), c.past) << Str(c.t);
  }
}

TEST(IdmxHelpers, SliceAndSosSearch) {
  struct Case {
    std::vector<uint8_t> d;
    uint32_t codec;
    // The result is the offset of the slice's header byte, not of its start code. Units such as
    // 0x67 and 0x09 are stepped over, so the first case gives 9. A start code with no byte after
    // it gives -1.
    int32_t want;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 0x88, 0}, 0x100, 9},
      {{0, 0, 1, 0x41, 0x9A, 0, 0}, 0x100, 3},
      {{0, 0, 0, 1, 0x09, 0, 0, 1, 0x21, 0}, 0x100, 8},
      {{0, 0, 0, 1, 0x09, 0, 0, 1}, 0x100, -1},
      {{0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1, 0xAF, 0}, 5, 9},
      {{0, 0, 0, 1, 0x26, 1, 0xAF}, 2, -1},
      {{0, 0, 1}, 0x100, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(idmx_find_slice(c.d.data(), uint32_t(c.d.size()), c.codec), c.want);
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
  // The marker ends at offset 4 and its length, 0x000C, counts its own two bytes, so the scan data
  // begins at 4 + 12 = 16. Three bytes cut the marker in half, and four leave no length to read.
  EXPECT_EQ(idmx_find_sos_end(jpeg, sizeof jpeg), 16);
  EXPECT_EQ(idmx_find_sos_end(jpeg, 3), -1);
  EXPECT_EQ(idmx_find_sos_end(jpeg, 4), -1);
}

TEST(IdmxHelpers, H264PFrameClasses) {
  struct Case {
    std::vector<uint8_t> d;
    // The two inputs that begin 9, 9 differ only in one trailing byte: with nine bytes 0x41 is
    // recognised, with eight the result is 0x1023, the same as for data with no start code at all.
    uint32_t want;
  } cases[] = {
      {{0, 0, 0, 1, 0x21, 0}, 0x1023},
      {{0, 0, 0, 1, 0x41, 0x9A, 0}, 0x1013},
      {{0, 0, 1, 0x41, 0x9A, 0, 0}, 0x1013},
      {{0, 0, 0, 1, 0x02, 0x02, 0}, 0x1013},
      {{0, 0, 1, 0x02, 0x02, 0, 0}, 0x1013},
      {{0, 0, 1, 0x03, 0x03, 0, 0}, 0x1023},
      {{9, 9, 0, 0, 0, 1, 0x41, 0, 0}, 0x1013},
      {{9, 9, 0, 0, 0, 1, 0x41, 0}, 0x1023},
      {{9, 9, 9, 9, 9, 9, 9, 9}, 0x1023},
  };
  for (const Case& c : cases) {
    // No case expects 0x1003, so a call that leaves the output unwritten fails.
    uint32_t t = 0x1003;
    ASSERT_EQ(idmx_get_h264_p_frame_type(c.d.data(), uint32_t(c.d.size()), &t), 0u);
    EXPECT_EQ(t, c.want);
  }
  uint32_t t = 0;
  // The same data passes above with its full six bytes; five are too few.
  EXPECT_EQ(idmx_get_h264_p_frame_type(cases[0].d.data(), 5, &t), 0x80000001u);
  EXPECT_EQ(idmx_get_h264_p_frame_type(nullptr, 9, &t), 0x80000001u);
}

TEST(IdmxHelpers, FrameKindSwapAndOrder) {
  EXPECT_EQ(idmx_map_frame_type(0x100, 1), 0x1001u);
  EXPECT_EQ(idmx_map_frame_type(0x100, 2), 0x1003u);
  EXPECT_EQ(idmx_map_frame_type(0x100, 3), 0x1008u);
  EXPECT_EQ(idmx_map_frame_type(4, 0), 0x1001u);
  EXPECT_EQ(idmx_map_frame_type(5, 7), 0x1003u);
  EXPECT_EQ(idmx_swap32(0x11223344u), 0x44332211u);
  EXPECT_TRUE(idmx_ts_after(5, 0xFFFFFFF0u));
  // At exactly half the range the difference is 0x80000000 both ways round, so subtraction alone
  // cannot order the pair. The larger value must count as the later one, or both directions would
  // give the same answer.
  EXPECT_TRUE(idmx_ts_after(0x80000000u, 0));
  EXPECT_FALSE(idmx_ts_after(0, 0x80000000u));
  EXPECT_FALSE(idmx_ts_after(7, 7));
  EXPECT_FALSE(idmx_ts_after(0xFFFFFFF0u, 5));
}

}  // namespace
