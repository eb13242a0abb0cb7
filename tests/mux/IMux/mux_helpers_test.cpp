// Parameter checks, codec map, unit splitters, MFI blocks and the media
// header of the mux helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "files.h"
#include "imux.h"
#include "mux_helpers.h"

namespace {

using namespace vt::imux;

// The defaults pass the size and RTMP checks, so a row fails because of the field it changes and
// nothing else.
MuxFramePara Para(uint32_t target, uint32_t video, uint32_t audio = 0) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  p.dwTargetFormat = target;
  p.dwVideoCodec = video;
  p.dwAudioCodec = audio;
  p.dwPacketSize = 4096;
  p.dwRtmpPara1 = 4;
  return p;
}

TEST(CheckPara, TargetsAndCodecs) {
  struct Case {
    const char* name;
    uint32_t target, video, audio;
    // Video that a target cannot carry is refused, while unsupported audio is dropped to 0 and the
    // call still succeeds.
    uint32_t want;
    // Compared for accepted rows only. Codec 1 turns into 0x100 for RTP and RTMP but stays 1 in
    // the own format and in PS.
    uint32_t video_after, audio_after;
  } cases[] = {
      {"own format H.264", 1, 0x100, 0x7111, 0, 0x100, 0x7111},
      {"own format keeps codec 1", 1, 1, 0x1234, 0, 1, 0x1234},
      {"own format MJPEG", 1, 4, 0, 0, 4, 0},
      {"own format H.265 refused", 1, 5, 0, IMUX_E_SUPPORT, 5, 0},
      {"own format without video refused", 1, 0, 0x7111, IMUX_E_SUPPORT, 0, 0x7111},
      {"PS keeps codec 1 and G.726", 2, 1, 0x7262, 0, 1, 0x7262},
      {"PS SVAC, unsupported audio dropped", 2, 6, 0x1000, 0, 6, 0},
      {"PS without video", 2, 0, 0x2001, 0, 0, 0x2001},
      {"PS IYUV", 8, 0x802, 0, 0, 0x802, 0},
      {"PS WMV refused", 3, 0x200, 0, IMUX_E_SUPPORT, 0x200, 0},
      {"RTP codec 1 becomes H.264", 4, 1, 0x7001, 0, 0x100, 0x7001},
      {"RTP IYUV refused", 4, 0x802, 0, IMUX_E_SUPPORT, 0x802, 0},
      {"MP4 H.265 with AAC", 5, 5, 0x2001, 0, 5, 0x2001},
      {"MP4 drops PCM", 11, 0x100, 0x7001, 0, 0x100, 0},
      {"MP4 MJPEG refused", 12, 4, 0, IMUX_E_SUPPORT, 4, 0},
      {"ASF keeps G.722.1", 6, 3, 0x7221, 0, 3, 0x7221},
      {"ASF H.265 refused", 6, 5, 0, IMUX_E_SUPPORT, 5, 0},
      {"AVI MJPEG drops MPEG audio", 7, 4, 0x2000, 0, 4, 0},
      {"FLV without video, A-law", 10, 0, 0x7111, 0, 0, 0x7111},
      {"FLV drops mu-law", 10, 0x100, 0x7110, 0, 0x100, 0},
      {"RTMP codec 1 becomes H.264", 13, 1, 0x2000, 0, 0x100, 0x2000},
      {"RTMP without video refused", 13, 0, 0, IMUX_E_SUPPORT, 0, 0},
      {"enhanced RTMP refuses H.264", 20, 0x100, 0, IMUX_E_SUPPORT, 0x100, 0},
      {"enhanced RTMP codec 1 stays refused", 20, 1, 0, IMUX_E_SUPPORT, 1, 0},
      {"enhanced RTMP drops A-law", 20, 5, 0x7111, 0, 5, 0},
      {"enhanced FLV keeps A-law", 21, 5, 0x7111, 0, 5, 0x7111},
      {"WAV target not checked here", 15, 0, 0x7001, IMUX_E_SUPPORT, 0, 0x7001},
      {"target 18", 18, 0x100, 0, IMUX_E_SUPPORT, 0x100, 0},
      {"target 0", 0, 0x100, 0, IMUX_E_SUPPORT, 0x100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the check writes the mapped codecs back into the structure.
    MuxFramePara p = Para(c.target, c.video, c.audio);
    EXPECT_EQ(imux_check_para(&p), c.want);
    if (c.want == 0) {
      EXPECT_EQ(p.dwVideoCodec, c.video_after);
      // With a single track the accepted codec is also copied to track 0, so later code can read
      // the track table in both modes.
      EXPECT_EQ(p.stTrack[0].dwVideoCodec, c.video_after);
      EXPECT_EQ(p.dwAudioCodec, c.audio_after);
    }
  }
}

TEST(CheckPara, SizesModesAndTracks) {
  // The rows sit on both sides of the limits: 1024 to 8192 for PS, 512 as the least for RTP, 2048
  // to 32 MiB for the reserved target, and 4 to 7 for the RTMP parameter.
  struct Case {
    const char* name;
    uint32_t target;
    uint32_t packet, rtmp_mode, rtmp_para1;
    uint32_t want;
  } cases[] = {
      {"PS 1024", 2, 1024, 0, 4, 0},
      {"PS 8192", 2, 8192, 0, 4, 0},
      {"PS 8193", 2, 8193, 0, 4, IMUX_E_PARA},
      {"PS 1023", 8, 1023, 0, 4, IMUX_E_PARA},
      {"TS 8193", 3, 8193, 0, 4, IMUX_E_PARA},
      {"TS frame mode ignores the size", 9, 8193, 0, 4, 0},
      {"RTP 512", 4, 512, 0, 4, 0},
      {"RTP 511", 4, 511, 0, 4, IMUX_E_PARA},
      {"ASF 65537", 6, 65537, 0, 4, IMUX_E_PARA},
      {"ASF 128", 6, 128, 0, 4, 0},
      {"reserved 2048", 14, 2048, 0, 4, 0},
      {"reserved 2047", 14, 2047, 0, 4, IMUX_E_PARA},
      {"reserved 32 MiB", 14, 0x2000000, 0, 4, 0},
      {"reserved 32 MiB + 1", 14, 0x2000001, 0, 4, IMUX_E_PARA},
      {"reserved 0 means 2 MiB", 14, 0, 0, 4, 0},
      {"RTMP mode 5", 13, 4096, 5, 7, 0},
      {"RTMP mode 6", 13, 4096, 6, 4, IMUX_E_PARA},
      {"RTMP parameter 3", 13, 4096, 0, 3, IMUX_E_PARA},
      {"RTMP parameter 8", 13, 4096, 0, 8, IMUX_E_PARA},
      {"RTMP chunk 127", 13, 127, 0, 4, IMUX_E_PARA},
      {"enhanced RTMP mode 1", 20, 4096, 1, 4, IMUX_E_SUPPORT},
      {"enhanced RTMP parameter 8", 20, 4096, 0, 8, IMUX_E_PARA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Target 20 refuses H.264, so it gets H.265; otherwise the codec would hide the result of the
    // size and mode checks.
    MuxFramePara p = Para(c.target, c.target == 20 ? 5 : 0x100);
    p.dwPacketSize = c.packet;
    p.dwRtmpMode = c.rtmp_mode;
    p.dwRtmpPara1 = c.rtmp_para1;
    EXPECT_EQ(imux_check_para(&p), c.want);
  }

  // Reserved size is tested before the codec.
  MuxFramePara r = Para(14, 4);
  r.dwPacketSize = 100;
  EXPECT_EQ(imux_check_para(&r), IMUX_E_PARA);

  // Multi-track: count 0 refused; 2..16 check every track; others count as one.
  MuxFramePara m = Para(2, 0x100);
  m.dwMultiTrack = 1;
  m.dwTrackCount = 0;
  EXPECT_EQ(imux_check_para(&m), IMUX_E_PARA);
  m.dwTrackCount = 3;
  m.stTrack[0].dwVideoCodec = 5;
  m.stTrack[1].dwVideoCodec = 0x100;
  // 0x200 is refused for PS, and placing it in the last of three tracks shows that the check goes
  // through to the end.
  m.stTrack[2].dwVideoCodec = 0x200;
  EXPECT_EQ(imux_check_para(&m), IMUX_E_SUPPORT) << "track 2 refused";
  m.stTrack[2].dwVideoCodec = 2;
  EXPECT_EQ(imux_check_para(&m), 0u);
  EXPECT_EQ(m.dwVideoCodec, 5u) << "taken from track 0";
  m.dwTrackCount = 17;
  // The refused codec sits in track 1 on purpose: success proves that this track is no longer
  // looked at.
  m.stTrack[1].dwVideoCodec = 0x200;
  EXPECT_EQ(imux_check_para(&m), 0u) << "17 counts as one track";
  MuxFramePara single = Para(4, 1);
  // A count left over without dwMultiTrack is cleared, not taken as an error.
  single.dwTrackCount = 5;
  EXPECT_EQ(imux_check_para(&single), 0u);
  EXPECT_EQ(single.dwTrackCount, 0u);
  EXPECT_EQ(single.stTrack[0].dwVideoCodec, 0x100u);
}

TEST(CodecMap, StreamTypesAndKinds) {
  // The 0 in the last two pairs means that the codec has no stream type. 0x7260 and 0x7261 share
  // 0x96, so the map cannot be turned round.
  const uint32_t pairs[][2] = {{1, 0xB0},      {2, 0x02},      {3, 0x10},      {4, 0xB1},
                               {5, 0x24},      {6, 0x80},      {0x100, 0x1B},  {0x301, 0xA8},
                               {0x302, 0xA9},  {0x303, 0xAA},  {0x2000, 0x03}, {0x2001, 0x0F},
                               {0x2002, 0xA6}, {0x3000, 0x9A}, {0x3002, 0xA5}, {0x7000, 0x9D},
                               {0x7001, 0x9C}, {0x7110, 0x91}, {0x7111, 0x90}, {0x7221, 0x92},
                               {0x7231, 0x93}, {0x7260, 0x96}, {0x7261, 0x96}, {0x7262, 0x98},
                               {0x7290, 0x99}, {0xBDBF, 0xBD}, {0x802, 0},     {0x1000, 0}};
  for (const auto& p : pairs) EXPECT_EQ(imux_codec_to_stream_type(p[0]), p[1]) << p[0];
  // Signed, because -1 reports a frame type without a kind, while 0 is a valid kind.
  const int32_t kinds[][2] = {{0x1001, 3}, {0x1002, 3}, {0x1003, 1}, {0x1004, 0}, {0x1005, 0},
                              {0x1008, 0}, {0x1006, 4}, {0x1007, 4}, {0x2001, 5}, {0x6001, 5},
                              {0x7001, -1}, {0x1013, -1}};
  for (const auto& k : kinds) EXPECT_EQ(imux_frame_kind(k[0]), k[1]) << k[0];
  EXPECT_EQ(imux_private_head_words(8), 0u);
  EXPECT_EQ(imux_private_head_words(13), 0u);
  EXPECT_EQ(imux_private_head_words(7), 2u);
}

// ---- Splitters on real frames ---------------------------------------------

// Access units of an Annex B stream, each beginning at an access unit delimiter.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& s, bool h265) {
  std::vector<size_t> starts;
  // The bound i + 4 < size keeps the NAL header byte behind the start code readable, and it makes
  // an empty stream give no units.
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) {
      uint8_t b = s[i + 4];
      // H.265 keeps its type in the six bits above the lowest, so 0x46 gives 35; H.264 uses the
      // low five, so 0x09 gives 9.
      bool aud = h265 ? ((b >> 1) & 0x3F) == 35 : (b & 0x1F) == 9;
      if (aud) starts.push_back(i);
    }
  }
  std::vector<std::vector<uint8_t>> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The last unit runs to the end of the stream. Bytes ahead of the first delimiter belong to no
    // unit.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    aus.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
  }
  return aus;
}

int NalType(const MuxUnit& u, bool h265) {
  // The unit must begin with a start code: a 1 in the third byte means the 3-byte form, otherwise
  // four bytes are assumed.
  size_t sc = u.pData[2] == 1 ? 3 : 4;
  return h265 ? (u.pData[sc] >> 1) & 0x3F : u.pData[sc] & 0x1F;
}

TEST(SplitUnits, RealFramesCutAtDelimiters) {
  struct Case {
    const char* file;
    bool h265;
    uint32_t stream_type;
    std::vector<int> first_key;  // AUD, parameter sets, SEI, slices
    // The second key frame, unit 25, has its own list: in the H.264 file it carries no SEI (6), in
    // the H.265 file its slices are of type 21, not 20.
    std::vector<int> later_key;
    std::vector<int> p_types;
  } cases[] = {
      {"video/h264_slices4_aud.h264", false, 0x1B, {9, 7, 8, 6, 5, 5, 5, 5}, {9, 7, 8, 5, 5, 5, 5},
       {9, 1, 1, 1, 1}},
      {"video/h265_slices2_aud.h265", true, 0x24, {35, 32, 33, 34, 39, 20, 20},
       {35, 32, 33, 34, 39, 21, 21}, {35, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bool ok = false;
    auto stream = vt::test::ReadFileBytes(vt::test::FixturePath(c.file), &ok);
    ASSERT_TRUE(ok);
    auto aus = AccessUnits(stream, c.h265);
    ASSERT_EQ(aus.size(), 50u);
    for (size_t i = 0; i < aus.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<uint8_t>& au = aus[i];
      MuxFramePara p = Para(2, c.h265 ? 5 : 0x100);
      auto t = std::make_unique<MuxUnitTable>();
      t->dwUnitCount = 0;
      ASSERT_EQ(imux_split_units(&p, c.stream_type, t.get(), au.data(), uint32_t(au.size())), 0u);
      std::vector<int> types;
      // Moves by each unit's length. A gap or overlap shows at the next unit, and lost bytes at
      // the end show in the comparison after the loop.
      const uint8_t* expect = au.data();
      for (uint32_t k = 0; k < t->dwUnitCount; ++k) {
        EXPECT_EQ(t->stUnit[k].pData, expect) << "units lie back to back";
        expect += t->stUnit[k].dwLen;
        types.push_back(NalType(t->stUnit[k], c.h265));
      }
      EXPECT_EQ(expect, au.data() + au.size()) << "units cover the frame";
      // The fixtures hold 50 units with key frames at 0 and 25; the rest are P frames.
      EXPECT_EQ(types, i == 0 ? c.first_key : i % 25 == 0 ? c.later_key : c.p_types);
    }
  }
}

std::vector<uint8_t> Units(int count, uint8_t nal = 0x41, int body = 3) {
  std::vector<uint8_t> f;
  for (int i = 0; i < count; ++i) {
    f.insert(f.end(), {0, 0, 0, 1, nal});
    // Body bytes start at 0x80, so a short body cannot form a start code by accident. A unit has 5
    // + body bytes, 8 by default.
    for (int b = 0; b < body; ++b) f.push_back(uint8_t(0x80 + b));
  }
  return f;
}

// Takes the frame by reference because the table's pointers lead into it and the callers compare
// them after the return.
uint32_t Split(std::vector<uint8_t>& f, MuxUnitTable* t, uint8_t encrypted = 0,
               uint32_t st = 0x1B) {
  MuxFramePara p = Para(2, 0x100);
  p.bySourceEncrypted = encrypted;
  t->dwUnitCount = 0;
  return imux_split_units(&p, st, t, f.data(), uint32_t(f.size()));
}

TEST(SplitUnits, Cases) {
  auto t = std::make_unique<MuxUnitTable>();
  {
    auto f = Units(127);
    EXPECT_EQ(Split(f, t.get()), 0u);
    EXPECT_EQ(t->dwUnitCount, 127u);
    f = Units(128);
    EXPECT_EQ(Split(f, t.get()), IMUX_E_SUPPORT) << "a frame holds at most 127 units";
  }
  {
    std::vector<uint8_t> f = {0xAB, 0xCD, 0x00, 0x00, 0x01, 0x0C, 0x11};  // filler NAL: not a start
    auto rest = Units(2, 0x65);
    f.insert(f.end(), rest.begin(), rest.end());
    ASSERT_EQ(Split(f, t.get()), 0u);
    ASSERT_EQ(t->dwUnitCount, 2u);
    // Two stray bytes and the five of the filler unit (0x0C, type 12) make the 7 that are skipped.
    EXPECT_EQ(t->stUnit[0].pData, f.data() + 7) << "leading bytes dropped";
  }
  {
    std::vector<uint8_t> f(64, 0x55);
    EXPECT_EQ(Split(f, t.get()), IMUX_E_PARA) << "no start code";
    f = {0, 0, 1, 0x65};
    EXPECT_EQ(Split(f, t.get()), IMUX_E_PARA) << "under 5 bytes";
    f = {0, 0, 1, 0x65, 0x88, 0x99};
    ASSERT_EQ(Split(f, t.get()), 0u);
    EXPECT_EQ(t->dwUnitCount, 1u) << "under 10 bytes: one unit";
  }
  {
    // A start code inside the last five bytes does not cut.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x41, 1, 2, 3, 4, 5, 6, 0, 0, 1, 0x41, 9};
    // The frame has 16 bytes and the second start code is at offset 11, so just five bytes remain
    // from there.
    ASSERT_EQ(Split(f, t.get()), 0u);
    EXPECT_EQ(t->dwUnitCount, 1u);
  }
  {
    // Encrypted at the source: no NAL-type test, no leading skip.
    auto f = Units(3, 0x00);
    // The NAL byte is 0, as encryption may leave it. The flag makes the splitter trust the start
    // codes; without it, type 0 does not open a unit.
    ASSERT_EQ(Split(f, t.get(), 1), 0u);
    EXPECT_EQ(t->dwUnitCount, 3u);
    ASSERT_EQ(Split(f, t.get(), 0), IMUX_E_PARA) << "plain splitter finds no NAL type 0 start";
    std::vector<uint8_t> g = {0x12, 0x34, 0x56, 0x78, 0x9A};
    auto u = Units(2);
    g.insert(g.end(), u.begin(), u.end());
    // With the flag a start code must stand at offset 0, whereas the plain splitter steps over the
    // five leading bytes and finds both units.
    EXPECT_EQ(Split(g, t.get(), 1), IMUX_E_PARA) << "walk stops at the first byte";
    ASSERT_EQ(Split(g, t.get(), 0), 0u);
    EXPECT_EQ(t->dwUnitCount, 2u);
  }
  {
    // H.265 with the plain splitter: any start code, leading bytes skipped.
    std::vector<uint8_t> f = {0x77, 0x77};
    auto u = Units(3, 0x40);
    f.insert(f.end(), u.begin(), u.end());
    ASSERT_EQ(Split(f, t.get(), 0, 0x24), 0u);
    EXPECT_EQ(t->dwUnitCount, 3u);
    EXPECT_EQ(t->stUnit[0].pData, f.data() + 2);
  }
  {
    // Audio and private frames are one unit; stream types outside 2..191 refused.
    std::vector<uint8_t> f(50, 0);
    // The zeros hold no start code, so success shows that audio is not searched for one. With the
    // private type at 0, the 0xBD frame is not walked as a chain either.
    EXPECT_EQ(Split(f, t.get(), 0, 0x0F), 0u);
    EXPECT_EQ(t->dwUnitCount, 1u);
    EXPECT_EQ(Split(f, t.get(), 0, 0xBD), 0u);
    EXPECT_EQ(t->dwUnitCount, 1u);
    EXPECT_EQ(Split(f, t.get(), 0, 1), IMUX_E_SUPPORT);
    EXPECT_EQ(Split(f, t.get(), 0, 192), IMUX_E_SUPPORT);
  }
}

TEST(SplitUnits, PrivateChain) {
  auto t = std::make_unique<MuxUnitTable>();
  struct Case {
    const char* name;
    // A sub-unit is a 4-byte head, whose last two bytes count 4-byte words, and then that many
    // words. In the first row 4 + 1 * 4 = 8 and 4 + 0 make the 12 bytes; in the second, two words
    // are announced but only 4 bytes remain.
    std::vector<uint8_t> data;
    uint32_t target;
    uint32_t want;
    uint32_t units;
  } cases[] = {
      {"two sub-units", {0, 7, 0, 1, 1, 2, 3, 4, 0, 8, 0, 0}, 2, 0, 2},
      {"length past the end", {0, 7, 0, 1, 1, 2, 3, 4, 0, 8, 0, 2, 9, 9, 9, 9}, 2, IMUX_E_DATA, 0},
      {"head past the end", {0, 7, 0, 1, 1, 2, 3, 4, 0, 8}, 2, IMUX_E_DATA, 0},
      {"target 8 keeps one unit", {0, 7, 0, 9}, 8, 0, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxFramePara p = Para(c.target, 0x100);
    // 259 is what turns on the walk along the chain. The target 8 row sets it too and still gets
    // one unit, although its count of 9 words runs past the data.
    p.dwPrivateType = 259;
    t->dwUnitCount = 0;
    EXPECT_EQ(imux_split_units(&p, 0xBD, t.get(), c.data.data(), uint32_t(c.data.size())),
              c.want);
    // After an error the table is not read, so the unit count in those rows is not compared.
    if (c.want == 0) {
      EXPECT_EQ(t->dwUnitCount, c.units);
      for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
        EXPECT_LE(t->stUnit[i].pData + t->stUnit[i].dwLen, c.data.data() + c.data.size());
      }
    }
  }
}

TEST(SplitUnitsFlag, Differences) {
  auto t = std::make_unique<MuxUnitTable>();
  MuxFramePara p = Para(2, 0x100);
  auto f = Units(3);
  t->dwUnitCount = 0;
  // The last argument switches the cutting: 1 gives the three units, 0 leaves the frame whole.
  EXPECT_EQ(imux_split_units_flag(&p, 0x1B, t.get(), f.data(), uint32_t(f.size()), 1), 0u);
  EXPECT_EQ(t->dwUnitCount, 3u);
  t->dwUnitCount = 0;
  EXPECT_EQ(imux_split_units_flag(&p, 0x1B, t.get(), f.data(), uint32_t(f.size()), 0), 0u);
  EXPECT_EQ(t->dwUnitCount, 1u);
  EXPECT_EQ(t->stUnit[0].dwLen, f.size());
  std::vector<uint8_t> g = {0xAB};
  g.insert(g.end(), f.begin(), f.end());
  t->dwUnitCount = 0;
  // One byte ahead of the first start code is enough for a refusal here, while imux_split_units
  // would skip it.
  EXPECT_EQ(imux_split_units_flag(&p, 0x1B, t.get(), g.data(), uint32_t(g.size()), 1), IMUX_E_PARA)
      << "no leading skip";
  EXPECT_EQ(imux_split_units_flag(&p, 169, t.get(), g.data(), uint32_t(g.size()), 1),
            IMUX_E_SUPPORT);
  // No private chains.
  std::vector<uint8_t> chain = {0, 7, 0, 1, 1, 2, 3, 4, 0, 8, 0, 0};
  p.dwPrivateType = 259;
  t->dwUnitCount = 0;
  // The same 12 bytes make two sub-units in imux_split_units; this splitter hands them on as one.
  EXPECT_EQ(imux_split_units_flag(&p, 0xBD, t.get(), chain.data(), 12, 1), 0u);
  EXPECT_EQ(t->dwUnitCount, 1u);
}

std::vector<uint8_t> Inner(uint8_t seq, uint8_t sum, const std::vector<uint8_t>& body,
                           int32_t len_delta = 0) {
  std::vector<uint8_t> f = {0, 0, seq, sum};
  // len_delta makes the header claim more or less than the body holds. The sum is done in 64 bits
  // so that a negative delta works.
  uint32_t len = uint32_t(int64_t(body.size()) + len_delta);
  f.insert(f.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
  // Four zero bytes complete the 12-byte header, the size below which a block is refused.
  f.insert(f.end(), 4, 0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(SplitMfi, Blocks) {
  auto t = std::make_unique<MuxUnitTable>();
  auto info = std::make_unique<MuxUnitInfo>();
  MuxFramePara p = Para(2, 0x100);
  // d is a copy that ends with the call, so afterwards the table's pData must not be followed. The
  // counts and the info entries stay usable.
  auto run = [&](std::vector<uint8_t> d) {
    t->dwUnitCount = 0;
    info->dwCount = 0;
    return imux_split_mfi_blocks(&p, 0x1B, t.get(), info.get(), d.data(), uint32_t(d.size()));
  };
  auto a = Inner(0, 1, Units(2));
  auto b = Inner(1, 1, Units(3));
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  ASSERT_EQ(run(both), 0u);
  // dwCount is the number of blocks, two, although stEntry has one entry for each of the five
  // units.
  EXPECT_EQ(info->dwCount, 2u);
  ASSERT_EQ(t->dwUnitCount, 5u);
  // Sequence, first and last per unit. The middle unit of the second block has neither flag set.
  const uint32_t want[5][3] = {{0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 0}, {1, 0, 1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(info->stEntry[i].dwSeq, want[i][0]) << i;
    EXPECT_EQ(info->stEntry[i].dwFirst, want[i][1]) << i;
    EXPECT_EQ(info->stEntry[i].dwLast, want[i][2]) << i;
  }
  EXPECT_EQ(run(std::vector<uint8_t>(11, 0)), IMUX_E_PARA) << "under 12 bytes";
  // The header claims 17 bytes where 16 follow.
  EXPECT_EQ(run(Inner(0, 1, Units(2), 1)), IMUX_E_DATA) << "inner length beyond the rest";
  EXPECT_EQ(run(Inner(2, 1, Units(2))), IMUX_E_DATA) << "sequence above the sum";
  std::vector<uint8_t> tail = a;
  // Five bytes behind a complete block are too few for another 12-byte header, and the call fails
  // as a whole although the first block was good.
  tail.insert(tail.end(), 5, 0);
  EXPECT_EQ(run(tail), IMUX_E_DATA) << "inner header cut short";

  // One inner frame by itself.
  auto one = Units(2);
  // There is no inner header here, so count and sequence come from the parameters: every unit gets
  // sequence 3, and dwCount becomes 4.
  p.dwMfiCount = 4;
  p.dwMfiSeq = 3;
  p.dwMfiVersion = 2;
  t->dwUnitCount = 0;
  ASSERT_EQ(imux_split_mfi_frame(&p, 0x1B, t.get(), info.get(), one.data(), uint32_t(one.size())),
            0u);
  EXPECT_EQ(info->dwCount, 4u);
  EXPECT_EQ(info->stEntry[1].dwSeq, 3u);
  EXPECT_EQ(info->stEntry[1].dwLast, 1u);
  uint8_t nul[8];
  // These 8 bytes pass as one unit although they are under the 12-byte minimum that the last check
  // applies to other data. memcpy leaves out the string's terminator.
  std::memcpy(nul, "NULLDATA", 8);
  t->dwUnitCount = 0;
  EXPECT_EQ(imux_split_mfi_frame(&p, 0x1B, t.get(), info.get(), nul, 8), 0u);
  EXPECT_EQ(t->dwUnitCount, 1u);
  EXPECT_EQ(imux_split_mfi_frame(&p, 0x1B, t.get(), info.get(), one.data(), 11), IMUX_E_PARA);
}

// Truncated and mutated frames through every splitter: an error, or units
// inside the data.
TEST(SplitRobustness, TruncatedAndMutated) {
  bool ok = false;
  auto stream = vt::test::ReadFileBytes(vt::test::FixturePath("video/h264_slices4_aud.h264"), &ok);
  ASSERT_TRUE(ok);
  auto aus = AccessUnits(stream, false);
  ASSERT_GE(aus.size(), 3u);
  std::vector<uint8_t> seed = aus[0];
  auto inner = Inner(0, 2, aus[1]);
  auto inner2 = Inner(1, 2, aus[2]);
  inner.insert(inner.end(), inner2.begin(), inner2.end());
  std::vector<uint8_t> chain = {0, 7, 0, 1, 1, 2, 3, 4, 0, 8, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  // The fixed seed lets a failing round be run again, with the round and kind that the message
  // prints.
  std::mt19937 rng(12345);
  auto t = std::make_unique<MuxUnitTable>();
  auto info = std::make_unique<MuxUnitInfo>();
  for (int round = 0; round < 400; ++round) {
    // The three bases take turns, and each then goes through all six kinds, so a splitter also
    // meets data laid out for another one.
    const std::vector<uint8_t>& base = round % 3 == 0 ? seed : round % 3 == 1 ? inner : chain;
    std::vector<uint8_t> v = base;
    // The + 1 lets the cut fall on the full length as well as on 0, so both whole and empty inputs
    // occur.
    size_t cut = rng() % (v.size() + 1);
    v.resize(cut);
    // The test for an empty buffer also guards the modulo, which would otherwise divide by zero.
    for (int m = 0; m < 6 && !v.empty(); ++m) v[rng() % v.size()] = uint8_t(rng());
    // Exact-size heap copy so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> d(new uint8_t[v.size() ? v.size() : 1]);
    // memcpy must not be given a null pointer even for length zero, and an empty vector may return
    // one.
    if (!v.empty()) std::memcpy(d.get(), v.data(), v.size());
    const uint32_t len = uint32_t(v.size());
    for (int kind = 0; kind < 6; ++kind) {
      MuxFramePara p = Para(2, 0x100);
      p.bySourceEncrypted = uint8_t(kind == 1);
      p.dwPrivateType = 259;
      t->dwUnitCount = 0;
      info->dwCount = 0;
      uint32_t ret = 0;
      switch (kind) {
        case 0:
        case 1: ret = imux_split_units(&p, 0x1B, t.get(), d.get(), len); break;
        case 2: ret = imux_split_units_flag(&p, 0x24, t.get(), d.get(), len, 1); break;
        case 3: ret = imux_split_mfi_blocks(&p, 0x1B, t.get(), info.get(), d.get(), len); break;
        case 4: ret = imux_split_mfi_frame(&p, 0x24, t.get(), info.get(), d.get(), len); break;
        case 5: ret = imux_split_units(&p, 0xBD, t.get(), d.get(), len); break;
      }
      // An error is a valid answer to damaged data; what counts is that a success describes units
      // inside the buffer.
      if (ret != 0) continue;
      // Strictly below the table's size, in line with the 127 units allowed at most.
      ASSERT_LT(t->dwUnitCount, kMaxUnits);
      for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
        const MuxUnit& u = t->stUnit[i];
        ASSERT_GE(u.pData, d.get());
        ASSERT_LE(u.pData + u.dwLen, d.get() + len) << "round " << round << " kind " << kind;
      }
    }
  }
}

TEST(MediaHeader, FlagsAndVersion) {
  struct Case {
    uint32_t stream_kind, second, fourth;
    // byte24 gets 0x01 for a nonzero second word, 0x02 or 0x04 for a fourth word of 1 or 2, and
    // 0x80 with either. So 9 and 1 give 0x83, while a fourth word of 3 or 7 adds nothing.
    uint8_t byte24, byte25;
    // A fourth word of 1 or 2 gives 0x103 even beside a second word; a second word alone gives
    // 0x102. With neither, the caller's version stays.
    uint16_t version;
  } cases[] = {
      {0, 0, 0, 0x00, 0x00, 0x7777},   {130, 0, 0, 0x00, 0x81, 0x7777},
      {0, 0, 1, 0x82, 0x00, 0x103},    {0, 0, 2, 0x84, 0x00, 0x103},
      {0, 0, 3, 0x00, 0x00, 0x7777},   {0, 9, 1, 0x83, 0x00, 0x103},
      {130, 9, 2, 0x85, 0x81, 0x103},  {0, 9, 0, 0x81, 0x00, 0x102},
      {130, 9, 7, 0x81, 0x81, 0x102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream_kind << "/" << c.second << "/" << c.fourth);
    MuxFramePara p = Para(3, 0x100, 0x2001);
    p.dwStreamKind = c.stream_kind;
    p.dwPicWord[1] = c.second;
    p.dwPicWord[3] = c.fourth;
    p.byChannels = 2;
    p.byBitsPerSample = 16;
    p.dwSampleRate = 48000;
    p.dwBitRate = 128000;
    MediaInfoHeader h;
    // The filling shows up any of the 40 compared bytes that the function leaves unwritten. The
    // version is set after it, so a row can prove that it was kept.
    std::memset(&h, 0xEE, sizeof(h));
    h.wVersion = 0x7777;
    ASSERT_EQ(imux_write_media_header(&p, &h), 0u);
    // Numbers are little-endian: 48000 is 0xBB80, stored as 80 BB 00 00, and 128000 is 0x1F400,
    // stored as 00 F4 01 00. The 14 bytes behind byte25 are not listed and so are zero.
    const uint8_t want[40] = {'I', 'M', 'V', 'Z', uint8_t(c.version), uint8_t(c.version >> 8), 0, 0,
                              3, 0, 0x00, 0x01, 0x01, 0x20, 2, 16, 0x80, 0xBB, 0, 0, 0x00, 0xF4,
                              0x01, 0x00, c.byte24, c.byte25};
    EXPECT_EQ(std::memcmp(&h, want, 40), 0);
  }
  EXPECT_EQ(imux_write_media_header(nullptr, nullptr), IMUX_E_PARA);
}

}  // namespace
