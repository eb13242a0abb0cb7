// The library's own time-stamp rewrite, driven with PackInfo records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PackInfoRewrite.h"
#include "api_records.h"

namespace {

// One input frame of a row with the stamp it must leave with. The frames of a row share one
// rewriter, so each expected value depends on the frames before it and the order matters.
struct In {
  uint32_t type;  // PackFrameType
  uint32_t ts;
  uint32_t expect;
};

// The settings reach the rewriter by two ways: mode, tolerance, zero and the two durations through
// Init and Configure, the source audio through SetSourceAudio. The rate is also put into each
// frame's record.
struct Row {
  const char* name;
  uint32_t mode, tolerance, zero, videoMs, audioMs;
  uint32_t codec, rate, bits;  // source audio
  std::vector<In> frames;
};

constexpr uint32_t I = PACK_FRAME_I, P = PACK_FRAME_P, B = PACK_FRAME_B, A = PACK_FRAME_AUDIO,
                   V = PACK_FRAME_PRIVATE;

PackInfo Info(uint32_t type, uint32_t ts, uint32_t rate = 48000, uint32_t len = 0, GlobalTime* t = nullptr) {
  PackInfo p{};
  p.nType = type;
  p.nTimeStamp = ts;
  // This 40 ms is the spacing the tables expect where a video step is absorbed and no duration is
  // configured: 5000 after 1080 gives 80 + 40 = 120.
  p.fFrameInterval = 40.0f;
  p.dwSampleRate = rate;
  p.dwDataLen = len;
  // Stored as a pointer, so a rewritten absolute time lands in the caller's own record and can be
  // read there after Apply.
  p.pstGlobalTime = t;
  return p;
}

PackInitInfo Init(uint32_t mode, uint32_t tolerance, uint32_t zero, uint32_t videoMs = 0, uint32_t audioMs = 0) {
  PackInitInfo s{};
  s.dwRewriteMode = mode;
  s.dwJumpTolerance = tolerance;
  s.dwStartAtZero = zero;
  s.dwVideoFrameMs = videoMs;
  s.dwAudioFrameMs = audioMs;
  return s;
}

TEST(PackRewrite, TimeStampsOfEachRow) {
  // Steps within the tolerance are kept and larger ones replaced by one frame duration, so with 33
  // ms configured, 3000 after 40 gives 40 + 33 = 73. Clock wraps count as plain steps: 65520 to 24
  // is 40 ms on 16 bits, and 0xFFFFFFD8 to 0x10 is 56 ms on 32 bits, hence 40 + 56 = 96. AAC at 48
  // kHz lasts 21.33 ms, which yields 21, 42, 64 and 85 after truncation. In the resync row audio
  // advances by the learned 50 ms, and its last step by the real 20 ms.
  const Row rows[] = {
      {"origin: continuous from zero, a jump forward absorbed", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 1000, 0}, {P, 1040, 40}, {P, 1080, 80}, {P, 5000, 120}, {P, 5040, 160}}},
      {"origin: a step back absorbed", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 1000, 0}, {P, 1040, 40}, {P, 1080, 80}, {P, 1120, 120}, {P, 1080, 160}, {P, 1120, 200}}},
      {"origin: without start-at-zero the first stamp stays", 0, 1000, 0, 0, 0, 0, 0, 0,
       {{I, 1000, 1000}, {P, 1040, 1040}, {P, 9000, 1080}}},
      {"origin: configured video duration spaces a jump", 0, 1000, 1, 33, 0, 0, 0, 0,
       {{I, 0, 0}, {P, 40, 40}, {P, 3000, 73}}},
      {"origin: B-frames after their reference are no steps", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 1000, 0}, {P, 1120, 120}, {B, 1040, 40}, {B, 1080, 80}, {P, 1240, 240}, {B, 1160, 160},
        {B, 1200, 200}, {P, 1360, 360}}},
      {"origin: B-frames keep the offset of a jump", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 0, 0}, {P, 120, 120}, {B, 40, 40}, {I, 100000, 160}, {P, 100120, 280}, {B, 100040, 200}}},
      {"origin: a 16-bit millisecond clock wraps without a gap", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 65480, 0}, {P, 65520, 40}, {P, 24, 80}, {P, 64, 120}}},
      {"origin: audio duration learned from two frames", 0, 1000, 1, 0, 0, AUDIO_AAC, 48000, 16,
       {{A, 500, 0}, {A, 521, 21}, {A, 543, 43}, {A, 9000, 64}, {A, 9021, 85}}},
      {"origin: private frames take the video offset", 0, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 1000, 0}, {V, 1010, 10}, {P, 1040, 40}, {V, 1050, 50}}},
      {"increment: AAC 48 kHz evenly spaced", 1, 1000, 1, 0, 0, AUDIO_AAC, 48000, 16,
       {{A, 700, 0}, {A, 721, 21}, {A, 743, 42}, {A, 764, 64}, {A, 785, 85}}},
      {"increment: audio jumps do not move the audio clock", 1, 1000, 1, 0, 0, AUDIO_AAC, 48000, 16,
       {{A, 0, 0}, {A, 21, 21}, {A, 90000, 42}, {A, 10, 64}}},
      {"increment: a video jump absorbed on the 32-bit clock", 1, 1000, 1, 0, 0, 0, 0, 0,
       {{I, 0xFFFFFFB0u, 0}, {P, 0xFFFFFFD8u, 40}, {P, 0x10, 96}, {P, 0x70000000u, 136}}},
      {"increment: codec without estimate learns from two frames", 1, 1000, 1, 0, 0, 0x9999, 8000, 16,
       {{A, 0, 0}, {A, 30, 30}, {A, 61, 60}, {A, 90, 90}}},
      {"increment, resync: audio 150 ms ahead of video is re-decided", 2, 1000, 1, 0, 0, 0x9999, 8000, 16,
       {{I, 0, 0}, {A, 0, 0}, {A, 50, 50}, {A, 200, 100}, {A, 350, 150}, {P, 40, 40}, {A, 400, 200},
        {A, 420, 220}}},
  };
  for (const Row& r : rows) {
    // A new rewriter for each row, since offsets and learned durations would otherwise leak into
    // the next one.
    PackInfoRewrite w;
    w.Configure(Init(r.mode, r.tolerance, r.zero, r.videoMs, r.audioMs));
    w.SetSourceAudio(r.codec, r.rate, r.bits);
    // The whole sequence is compared as one text, so a failure shows at which frame the stamps
    // part.
    std::string got, want;
    for (const In& f : r.frames) {
      PackInfo p = Info(f.type, f.ts, r.rate);
      w.Apply(&p);
      got += std::to_string(p.nTimeStamp) + " ";
      want += std::to_string(f.expect) + " ";
    }
    EXPECT_EQ(got, want) << r.name;
  }
}

// An unknown kind is left alone and changes no state.
TEST(PackRewrite, UnknownTypeLeftAlone) {
  PackInfoRewrite w;
  w.Configure(Init(0, 1000, 1));
  PackInfo a = Info(I, 1000);
  w.Apply(&a);
  // The stamp 777 lies behind the frame before it. Had it touched the state, the next frame would
  // no longer come out as 1040 - 1000 = 40.
  PackInfo odd = Info(9, 777);
  w.Apply(&odd);
  EXPECT_EQ(odd.nTimeStamp, 777u);
  PackInfo b = Info(P, 1040);
  w.Apply(&b);
  EXPECT_EQ(b.nTimeStamp, 40u);
}

// Inspected AAC at 44.1 kHz in increment mode: the spacing comes from the
// codec of the header the managers were built from, not from whole-ms
// differences, so ten minutes later the stamps are still within 1 ms of
// n x 1024 / 44.1.
TEST(PackRewrite, AacAt44100StaysOnItsClockForTenMinutes) {
  PackInfoRewrite w;
  w.Configure(Init(1, 1000, 1));
  w.SetSourceAudio(AUDIO_AAC, 44100, 16);
  // Integer division: 26460000 / 1024 gives 25839 whole frames.
  const uint32_t frames = 600 * 44100 / 1024;
  uint32_t last = 0;
  for (uint32_t n = 0; n <= frames; ++n) {
    // Input stamps are cut to whole milliseconds, so their steps are 23 or 24 while a frame lasts
    // 23.22 ms. Adding up 23 each time would lag by about 5.7 s at the end, far outside the 1 ms
    // allowed below.
    PackInfo p = Info(A, static_cast<uint32_t>(n * 1024.0 / 44.1), 44100, 300);
    w.Apply(&p);
    last = p.nTimeStamp;
  }
  EXPECT_NEAR(static_cast<double>(last), frames * 1024.0 / 44.1, 1.0);
}

TEST(PackRewrite, EstimatedAudioDurations) {
  struct E {
    // `packRate` and `len` go into the frame's record, the first three into SetSourceAudio. The
    // AAC row with a source rate of 0 shows that the record's rate is used there.
    uint32_t codec, rate, bits, packRate, len;
    float ms;
  } rows[] = {
      {0x1000, 8000, 16, 0, 160, 20.0f},
      {0x1011, 8000, 16, 0, 160, 40.0f},
      {0x1002, 8000, 16, 0, 10, 10.0f},           // 10 x 16 x 1000 / 2 / 8000
      {AUDIO_MPEG, 48000, 16, 0, 0, 24.0f},       // 1152000 / 48000
      {AUDIO_MPEG, 0, 16, 0, 0, 0.0f},
      {AUDIO_AAC, 0, 0, 48000, 0, 1024000.0f / 48000},
      {AUDIO_AAC, 0, 0, 0, 0, 0.0f},
      {AUDIO_G711A, 8000, 8, 0, 320, 80.0f},     // 320 x 2 x 1000 / 1 / 8000
      {AUDIO_PCM, 8000, 16, 0, 320, 20.0f},      // 320 x 1 x 1000 / 2 / 8000
      {AUDIO_G726, 8000, 16, 0, 80, 20.0f},      // 80 x 4 x 1000 / 2 / 8000
      {AUDIO_G729, 8000, 16, 0, 20, 20.0f},
      {AUDIO_PCM, 0, 16, 0, 320, 0.0f},
      {AUDIO_PCM, 8000, 16, 0, 0, 0.0f},
      {0x4444, 8000, 16, 0, 320, 0.0f},
      // The product would wrap 32 bits: 0xFFFFFFFF x 16 x 1000 / 2 / 8000.
      {AUDIO_G729, 8000, 16, 0, 0xFFFFFFFFu, 4294967295.0f},
  };
  for (const E& e : rows) {
    // Configure is not called: the estimate needs only the source audio and the record. A missing
    // rate, an empty frame or an unknown codec must give 0 and not a division by zero.
    PackInfoRewrite w;
    w.SetSourceAudio(e.codec, e.rate, e.bits);
    PackInfo p = Info(A, 0, e.packRate, e.len);
    // The last row compares as float, where 4294967295 rounds to 2^32. A product cut to 32 bits
    // could give at most about 268435 after the divisions, so a wrap cannot pass.
    EXPECT_FLOAT_EQ(w.EstimateFrameDuration(&p), e.ms) << std::hex << e.codec << " len " << std::dec << e.len;
  }
}

std::string Text(const GlobalTime& t) {
  char s[64];
  std::snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.dwYear, t.dwMonth, t.dwDay, t.dwHour,
                t.dwMinute, t.dwSecond, t.dwMs);
  return s;
}

// The absolute time starts at the first I-frame (from the start time, or
// else from the frame's own) and follows the video time-stamp steps; the
// start time is copied at the call.
TEST(PackRewrite, AbsoluteTimeFromTheStartTime) {
  // With the start time, 23:59:59.980 plus the 40 ms step crosses midnight to 00:00:00.020. The
  // B-frame repeats that time without moving the clock, and the jump to 9000 adds just one 40 ms
  // frame.
  for (const bool withStart : {true, false}) {
    PackInfoRewrite w;
    PackInitInfo s = Init(0, 1000, 1);
    s.dwGlobalTimeRewrite = 1;
    GlobalTime start = vt::test::CalendarTime(2024, 3, 5, 23, 59, 59, 980);
    if (withStart) s.pstGlobalTime = &start;
    w.Configure(s);
    start = vt::test::CalendarTime(1999, 1, 1, 0, 0, 0, 0);  // the caller's record no longer counts
    struct F {
      uint32_t type, ts;
      const char* want;
    } frames[] = {
        {P, 960, "2001-01-01 00:00:00.000"},  // before the first I-frame: untouched
        {I, 1000, withStart ? "2024-03-05 23:59:59.980" : "2001-01-01 00:00:00.000"},
        {P, 1040, withStart ? "2024-03-06 00:00:00.020" : "2001-01-01 00:00:00.040"},
        {B, 1020, withStart ? "2024-03-06 00:00:00.020" : "2001-01-01 00:00:00.040"},
        {A, 1030, "2001-01-01 00:00:00.000"},  // audio keeps its own
        {P, 9000, withStart ? "2024-03-06 00:00:00.060" : "2001-01-01 00:00:00.080"},
    };
    for (const F& f : frames) {
      // Each frame gets a new record with the same date, so an untouched one still reads
      // 2001-01-01 00:00:00.000 and a rewritten one cannot inherit its value from the frame
      // before.
      GlobalTime t = vt::test::CalendarTime(2001, 1, 1, 0, 0, 0, 0);
      PackInfo p = Info(f.type, f.ts, 48000, 0, &t);
      w.Apply(&p);
      EXPECT_EQ(Text(t), f.want) << "start " << withStart << " ts " << f.ts;
    }
  }
}

}  // namespace
