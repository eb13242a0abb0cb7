// Byte layouts of the maker's descriptors and PES private bytes, PS and TS
// forms side by side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps_descriptors.h"
#include "ts_mux.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Take(const uint8_t* p, uint32_t n) { return Bytes(p, p + n); }

PsMuxTrackPara Track() {
  PsMuxTrackPara t{};
  t.dwEncVersion = 19800;
  t.dwEncYear = 2019;
  t.dwEncMonth = 11;
  t.dwEncDay = 4;
  t.dwWidth = 1920;
  t.dwHeight = 1080;
  t.dwA = 1;
  t.dwB = 2;
  t.dwC = 0;
  t.dwD = 1;
  t.dwE = 2;
  t.dwLowBit = 1;
  t.dwFrameInterval = 3600;
  t.dwF = 5;
  t.dwG = 1;
  t.dwH = 2;
  t.dwI = 3;
  return t;
}

// After tag and length come 23126 (0x5A56) and the version, 258 being 0x0102. The time follows as
// year minus 2000 (26 = 0x1A), then month, day, hour, minute and second in 4, 5, 5, 6 and 6 bits,
// a set bit, ten bits of milliseconds and three last bits, the lowest being the encryption flag.
TEST(Descriptors, BasicCarriesTimeVersionAndEncryptionPerForm) {
  MuxAbsTime t{2026, 7, 15, 13, 45, 30, 250};
  uint8_t ps[16], ts[16];
  ASSERT_EQ(16u, psmux_write_basic_descriptor(ps, 23126, 258, &t, 1, 132));
  ASSERT_EQ(16u, tsmux_write_basic_descriptor(ts, 23126, &t, 132));
  EXPECT_EQ((Bytes{0x40, 14, 0x5A, 0x56, 0x01, 0x02, 0x1A, 0x77, 0xB6, 0xD7, 0xA7, 0xD1, 132,
                   0xFF, 0xFF, 0xFF}),
            Take(ps, 16));
  // TS: version always 256, encryption flag 0.
  EXPECT_EQ((Bytes{0x40, 14, 0x5A, 0x56, 0x01, 0x00, 0x1A, 0x77, 0xB6, 0xD7, 0xA7, 0xD0, 132,
                   0xFF, 0xFF, 0xFF}),
            Take(ts, 16));
}

// The year byte keeps the low eight bits of year minus 2000, so 2255 gives 0xFF and 1999 wraps to
// the same value. The 0x20 at midnight is the set bit between seconds and milliseconds.
TEST(Descriptors, BasicTimeFieldsAtTheirEdges) {
  struct Case {
    MuxAbsTime t;
    Bytes b6_11;
  } cases[] = {
      {{2000, 1, 1, 0, 0, 0, 0}, {0x00, 0x10, 0x80, 0x00, 0x20, 0x00}},
      {{2255, 12, 31, 23, 59, 59, 999}, {0xFF, 0xCF, 0xDF, 0xBE, 0xFF, 0x38}},
      {{1999, 2, 28, 12, 30, 1, 31}, {0xFF, 0x2E, 0x31, 0xE0, 0x60, 0xF8}},
  };
  for (const Case& c : cases) {
    uint8_t d[16];
    psmux_write_basic_descriptor(d, 23126, 256, &c.t, 0, 0);
    EXPECT_EQ(c.b6_11, Take(d + 6, 6)) << c.t.dwYear;
  }
}

// The encoder date takes 16 bits: year 19, month 11 and day 4 make 0x2764. The last three bytes
// are the interval doubled plus the low bit: 3600 * 2 + 1 = 7201 = 0x1C21.
TEST(Descriptors, VideoPsAndTsDifferInBit4AndByte12) {
  PsMuxTrackPara t = Track();
  uint8_t ps[16], ts[16];
  uint8_t keep = 0;
  ASSERT_EQ(16u, psmux_write_video_descriptor(ps, &t, 5, &keep));
  ASSERT_EQ(16u, tsmux_write_video_descriptor(ts, &t));
  // A=1 B=2 C=0 D=1 E=2; F=5 G=1 H=2 I=3; interval 3600, low bit 1.
  EXPECT_EQ((Bytes{0x42, 14, 0x4D, 0x58, 0x27, 0x64, 0x07, 0x80, 0x04, 0x38, 0xDA, 0xBB, 0x2F,
                   0x00, 0x1C, 0x21}),
            Take(ps, 16));
  EXPECT_EQ((Bytes{0x42, 14, 0x4D, 0x58, 0x27, 0x64, 0x07, 0x80, 0x04, 0x38, 0xCA, 0xBB, 0xFF,
                   0x00, 0x1C, 0x21}),
            Take(ts, 16));
}

// Byte 12 is scan * 64 + kind * 8 + 7. A zero scan reuses the value held in keep, so the steps
// depend on their order: after scan 2, scan 0 with kind 3 still gives 128 + 24 + 7 = 0x9F.
TEST(Descriptors, VideoScanFieldIsKeptWhenZero) {
  PsMuxTrackPara t = Track();
  uint8_t d[16];
  uint8_t keep = 0;
  struct Step {
    uint32_t scan, kind;
    uint8_t byte12;
  } steps[] = {{0, 1, 0x0F}, {2, 1, 0x8F}, {0, 3, 0x9F}, {1, 0, 0x47}};
  for (const Step& s : steps) {
    t.dwScan = s.scan;
    psmux_write_video_descriptor(d, &t, s.kind, &keep);
    EXPECT_EQ(s.byte12, d[12]) << s.scan << " " << s.kind;
  }
}

// Rate and bit rate are stored times four with two bits below them: 48000 * 4 + 3 = 0x2EE03. Mode
// 1 turns the two bits under the PS bit rate from 3 into 1; the TS form has no mode and keeps 3.
TEST(Descriptors, AudioPsAndTs) {
  struct Case {
    uint32_t ch1, rate, bitrate, mode;
    Bytes ps, ts;
  } cases[] = {
      {1, 48000, 128000, 1,
       {0x43, 10, 0, 0, 0x03, 0x02, 0xEE, 0x03, 0x07, 0xD0, 0x01, 0xFF},
       {0x43, 10, 0, 0, 0xFF, 0x02, 0xEE, 0x03, 0x07, 0xD0, 0x03, 0xFF}},
      {0, 8000, 64000, 0,
       {0x43, 10, 0, 0, 0x02, 0x00, 0x7D, 0x03, 0x03, 0xE8, 0x03, 0xFF},
       {0x43, 10, 0, 0, 0xFE, 0x00, 0x7D, 0x03, 0x03, 0xE8, 0x03, 0xFF}},
  };
  for (const Case& c : cases) {
    uint8_t ps[12], ts[12];
    ASSERT_EQ(12u, psmux_write_audio_descriptor(ps, 0, c.ch1, c.rate, c.bitrate, c.mode));
    ASSERT_EQ(12u, tsmux_write_audio_descriptor(ts, 0, c.ch1, c.rate, c.bitrate));
    EXPECT_EQ(c.ps, Take(ps, 12));
    EXPECT_EQ(c.ts, Take(ts, 12));
  }
}

TEST(Descriptors, TrackClipSpliceExtra) {
  uint8_t info[16];
  for (int i = 0; i < 16; ++i) info[i] = static_cast<uint8_t>(i + 1);
  uint8_t a[20], b[20];
  ASSERT_EQ(20u, psmux_write_track_descriptor(a, info));
  ASSERT_EQ(20u, tsmux_write_track_descriptor(b, info));
  Bytes want{0x41, 18, 'Z', 'V'};
  want.insert(want.end(), info, info + 16);
  EXPECT_EQ(want, Take(a, 20));
  EXPECT_EQ(want, Take(b, 20));

  uint32_t clip[4] = {16, 0x123, 640, 480};
  uint8_t c1[12], c2[12];
  ASSERT_EQ(12u, psmux_write_clip_descriptor(c1, clip));
  ASSERT_EQ(12u, tsmux_write_clip_descriptor(c2, clip));
  EXPECT_EQ((Bytes{0x44, 10, 0x00, 0x10, 0x81, 0x23, 0x02, 0x80, 0x01, 0xE0, 0xFF, 0xFF}),
            Take(c1, 12));
  EXPECT_EQ(Take(c1, 12), Take(c2, 12));

  // The last two input words go out first, then the first two, then the low 16 bits of the third
  // and fourth, which is why the 0xAABB of 0xAABB1314 is missing from the result.
  MuxMfiRecord m{};
  m.wVersion = 2;
  uint32_t s[6] = {0x01020304, 0x05060708, 0x1112, 0xAABB1314, 0x0A0B0C0D, 0x0E0F1011};
  std::memcpy(m.dwSplice, s, sizeof s);
  uint8_t sp[24];
  ASSERT_EQ(24u, psmux_write_splice_descriptor(sp, &m));
  EXPECT_EQ((Bytes{0x47, 22, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x01, 0x02,
                   0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0xFF, 0xFF}),
            Take(sp, 24));

  MuxExtraRecord e{1, {0x1A1, 0x2, 0x3FF, 0x44}};
  uint8_t ex[8];
  ASSERT_EQ(8u, psmux_write_extra_descriptor(ex, &e));
  EXPECT_EQ((Bytes{0x48, 6, 1, 0xA1, 0x02, 0xFF, 0x44, 0xFF}), Take(ex, 8));
}

// R is 90000 / interval in whole numbers and the units are 45000 / R, so 3003 gives 29 and then
// 1551. The last two bytes are the picture size over eight: 1920 / 8 = 240 and 1080 / 8 = 135.
TEST(Descriptors, TimingFromFrameInterval) {
  struct Case {
    uint32_t interval;
    uint32_t units;
  } cases[] = {
      {3600, 1800},      // 25 fps
      {0, 1800},         // no interval: 25
      {3003, 1551},      // R = 29
      {90000, 45000},    // 1 fps
      {1440000, 45000},  // below 1 fps: R taken as 1
  };
  for (const Case& c : cases) {
    uint8_t d[12];
    ASSERT_EQ(12u, psmux_write_timing_descriptor(d, c.interval, 1920, 1080));
    Bytes want{0x2A, 10, 0x7F, 0xFF, 0, 0, 0, 0, 0x1F, 0xFE, 240, 135};
    want[4] = uint8_t(c.units >> 24);
    want[5] = uint8_t(c.units >> 16);
    want[6] = uint8_t(c.units >> 8);
    want[7] = uint8_t(c.units);
    EXPECT_EQ(want, Take(d, 12)) << c.interval;
  }
}

// The first and fourth input bytes share byte 5 as its high and low halves, so 3 and 3 give 0x33,
// and the second goes to byte 6. The type is not passed on; it labels failures.
TEST(Descriptors, EncryptPerType) {
  struct Case {
    uint32_t type;
    MuxEncryptBytes e;
    Bytes b4_7;
  } cases[] = {
      {20, {1, 1, 1, 1, 0}, {0x01, 0x11, 0x01, 0x01}},
      {21, {2, 2, 1, 1, 0}, {0x01, 0x21, 0x02, 0x01}},
      {22, {3, 2, 1, 3, 0}, {0x01, 0x33, 0x02, 0x01}},
      {18, {2, 2, 1, 1, 18}, {0x31, 0x21, 0x02, 0x01}},
      {19, {3, 2, 1, 3, 19}, {0x31, 0x33, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    uint8_t d[8];
    ASSERT_EQ(8u, psmux_write_encrypt_descriptor(d, &c.e));
    Bytes want{0x80, 6, 0x00, 0x01};
    want.insert(want.end(), c.b4_7.begin(), c.b4_7.end());
    EXPECT_EQ(want, Take(d, 8)) << c.type;
  }
}

TEST(Descriptors, FlagByteMfiAndVz) {
  EXPECT_EQ(0xFF, mux_pes_flag_byte(0, 0, 0));
  EXPECT_EQ(0xFD, mux_pes_flag_byte(1, 0, 0));
  EXPECT_EQ(0xFE, mux_pes_flag_byte(0, 1, 0));
  EXPECT_EQ(0xFA, mux_pes_flag_byte(0, 1, 1));
  EXPECT_EQ(0xF8, mux_pes_flag_byte(1, 1, 1));
  EXPECT_EQ(0xFF, mux_pes_flag_byte(0, 0, 1));  // frame end only with the piece end

  // The first value picks the form. In the four-byte form the last two values share a byte, 2 and
  // 4 giving 0x24; in the five-byte form they take a byte apiece.
  struct Case {
    MuxMfiBytes m;
    Bytes out;
  } cases[] = {
      {{0, 0, 0, 0, 1, 1, 3}, {0xFF, 0x41, 0x13, 0xFF}},
      {{0, 1, 1, 1, 1, 2, 4}, {0xFF, 0x5D, 0x24, 0xFF}},
      {{1, 0, 1, 1, 0, 7, 9}, {'Z', 0x8C, 7, 9, 'V'}},
      {{1, 2, 0, 0, 3, 1, 1}, {'Z', 0xA3, 1, 1, 'V'}},
  };
  for (const Case& c : cases) {
    uint8_t d[5];
    uint32_t n = psmux_write_mfi_bytes(d, &c.m);
    EXPECT_EQ(c.out, Take(d, n));
  }

  // The third byte is 0x10 plus the count plus one: 3 gives 0x14 and 14 gives 0x1F. A count of 15
  // would overflow that half byte, and it returns 0 just as an empty unit does.
  const uint8_t three[3] = {0xA1, 0xB2, 0xC3};
  uint8_t vz[18];
  ASSERT_EQ(7u, psmux_write_vz_unit(vz, three, 3));
  EXPECT_EQ((Bytes{'V', 'Z', 0x14, 0x03, 0xA1, 0xB2, 0xC3}), Take(vz, 7));
  uint8_t fourteen[14] = {};
  EXPECT_EQ(18u, psmux_write_vz_unit(vz, fourteen, 14));
  EXPECT_EQ(0x1F, vz[2]);
  EXPECT_EQ(0u, psmux_write_vz_unit(vz, fourteen, 15));
  EXPECT_EQ(0u, psmux_write_vz_unit(vz, fourteen, 0));
}

}  // namespace
