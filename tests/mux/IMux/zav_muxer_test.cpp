// The own-format muxer through IMux, byte for byte against the layouts of
// the media header, frame header and block header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imux.h"
#include "zav_muxer.h"

namespace {

using vt::imux::CZAVMuxer;

// Owns one muxer from IMUX_Create to IMUX_Destroy, so it is released even when an ASSERT leaves
// the test early.
struct Handle {
  void* h = IMUX_Create();
  ~Handle() { IMUX_Destroy(h); }
};

// Fields not set here stay zero, among them dwMuxerKey and wPicFieldA. In the global time the 5 is
// the weekday, between month and day.
MuxFramePara Para(uint32_t frame_type) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  p.dwTargetFormat = IMUX_TARGET_ZAV;
  p.dwVideoCodec = 0x100;
  p.dwAudioCodec = 0x7111;
  p.byChannels = 1;
  p.byBitsPerSample = 16;
  p.dwSampleRate = 8000;
  p.dwBitRate = 64000;
  p.dwFrameType = frame_type;
  p.dwFrameNum = 5;
  p.dwTimeStamp = 1000;
  p.wPicWidth = 320;
  p.wPicHeight = 240;
  p.fFrameRate = 25.0f;
  p.stGlobalTime = {2024, 3, 5, 15, 10, 20, 30, 456};
  return p;
}

// Little-endian fields in order: {width in bytes, value}.
std::vector<uint8_t> LE(std::initializer_list<std::pair<int, uint64_t>> fields) {
  std::vector<uint8_t> v;
  for (auto& f : fields) {
    for (int i = 0; i < f.first; ++i) v.push_back(uint8_t(f.second >> (8 * i)));
  }
  return v;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Counts up from 0x30 and wraps at 256. A nonzero first replaces the two leading bytes, low byte
// first, and needs n of at least 2; zero leaves the pattern, whose leading word is 0x3130.
std::vector<uint8_t> Data(size_t n, uint16_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(0x30 + i);
  if (first) {
    v[0] = uint8_t(first);
    v[1] = uint8_t(first >> 8);
  }
  return v;
}

// 40 bytes: 4 for the mark, 20 for the fields and 16 zeros. The video codec lies at offset 10.
const std::vector<uint8_t> kMediaHeader = Cat({
    {'I', 'M', 'V', 'Z'},
    LE({{2, 0}, {2, 0}, {2, 1}, {2, 0x100}, {2, 0x7111}, {1, 1}, {1, 16}, {4, 8000}, {4, 64000}}),
    std::vector<uint8_t>(16, 0),
});

// 48 bytes. The frame number 5 appears as 0x1005, the 1000 ms as 64 at offset 8, in units of 1/64
// second, and the 25 frames per second as 0x1019.
std::vector<uint8_t> FrameHeader(uint32_t kind, uint32_t type, uint32_t abs_time) {
  return LE({{4, 1}, {4, 0x1005}, {4, 64}, {4, kind}, {4, 0x1001}, {2, 320}, {2, 240}, {4, type},
             {4, 0x1019}, {2, 0}, {2, 456}, {8, 0}, {4, abs_time}});
}

// 20 bytes, with the data length in the last four, at offset 16.
std::vector<uint8_t> BlockHeader(uint16_t type, uint32_t codec_word, uint32_t len) {
  return LE({{2, type}, {1, 7}, {1, 0}, {4, 0}, {4, codec_word}, {1, 15}, {1, 2}, {2, 0}, {4, len}});
}

// Copies the piece out of the muxer's buffer. A failed call gives an empty vector; its code is
// seen only by a caller that passes ret.
std::vector<uint8_t> Take(void* h, MuxOutputInfo* info, uint32_t* ret = nullptr) {
  OutData out{};
  *info = MuxOutputInfo{};
  uint32_t r = IMUX_OutputData(h, info, &out);
  if (ret) *ret = r;
  if (r != 0) return {};
  return std::vector<uint8_t>(out.pData, out.pData + out.nDataLen);
}

uint32_t Input(void* h, MuxFramePara* p, std::vector<uint8_t>& d) {
  OutData in{d.data(), uint32_t(d.size())};
  return IMUX_InputData(h, p, &in);
}

TEST(ZavMuxer, FramesByteForByte) {
  const uint32_t kAbs = 0x60DEA51E;  // 2024-03-15 10:20:30
  struct Case {
    const char* name;
    uint32_t frame_type;
    std::vector<uint8_t> data;
    uint16_t field_a;
    std::vector<uint8_t> want;  // after the media header
    uint32_t data_type, key;
  };
  std::vector<uint8_t> i30 = Data(30);
  std::vector<uint8_t> p15 = Data(15, 0x1004);
  std::vector<uint8_t> p100 = Data(100, 0x1004);
  std::vector<uint8_t> b30 = Data(30);
  std::vector<uint8_t> a40 = Data(40, 0x1001);
  // The data counts as well as the frame type: both P-frames start with 0x1004, but 15 bytes are
  // too short to hold a block header and data. Field A adds 32 to the codec word, so 21 becomes
  // 53.
  Case cases[] = {
      {"I-frame", 0x1001, i30, 0, Cat({FrameHeader(0x1000, 0x1001, kAbs), BlockHeader(0x1003, 21, 30), i30}), 1, 1},
      {"I-frame, field A", 0x1001, i30, 1, Cat({FrameHeader(0x1000, 0x1001, kAbs), BlockHeader(0x1003, 53, 30), i30}), 1, 1},
      {"15-byte P-frame gets a block header", 0x1003, p15, 0, Cat({FrameHeader(0x1000, 0x1003, kAbs), BlockHeader(0x1004, 21, 15), p15}), 1, 0},
      {"100-byte P-frame starting 0x1004 gets none", 0x1003, p100, 0, Cat({FrameHeader(0x1000, 0x1003, kAbs), p100}), 1, 0},
      {"B-frame: no frame header", 0x1008, b30, 0, Cat({BlockHeader(0x1005, 21, 30), b30}), 1, 0},
      {"B-frame with its block header", 0x1008, p100, 0, p100, 1, 0},
      {"audio always gets a block header", 0x1007, a40, 0, Cat({FrameHeader(0x1001, 0x1006, 0), BlockHeader(0x1001, 21, 40), a40}), 2, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new muxer for each case, since the media header is written once per handle.
    Handle h;
    MuxFramePara p = Para(c.frame_type);
    p.wPicFieldA = c.field_a;
    ASSERT_EQ(Input(h.h, &p, c.data), 0u);
    MuxOutputInfo info;
    auto out = Take(h.h, &info);
    EXPECT_EQ(out, Cat({kMediaHeader, c.want}));
    EXPECT_EQ(info.dwRes, 0u);
    EXPECT_EQ(info.dwDataType, c.data_type);
    EXPECT_EQ(info.dwKeyFrame, c.key);
    EXPECT_EQ(info.dwTimeStamp, 1000u);
    // The media header comes once; nothing is left after a piece.
    ASSERT_EQ(Input(h.h, &p, c.data), 0u);
    EXPECT_EQ(Take(h.h, &info), c.want);
    uint32_t ret = 0;
    Take(h.h, &info, &ret);
    EXPECT_EQ(ret, IMUX_E_NOT_READY);
  }
}

TEST(ZavMuxer, FieldEncodings) {
  EXPECT_EQ(CZAVMuxer::TimeStamp64(1000), 64u);
  EXPECT_EQ(CZAVMuxer::TimeStamp64(15), 0u);
  // 72,000,000 ms times 64 is 4,608,000,000, beyond 32 bits, so the product needs a wider type
  // before the division by 1000.
  EXPECT_EQ(CZAVMuxer::TimeStamp64(20u * 3600u * 1000u), 4608000u) << "20 hours";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The code is 0x1000 plus the whole frames per second: 29.97 gives 29, 0x101D. The small rates
  // 0.0625 and 0.5 give 1, while 0.01, 481, negative, infinite and NaN values fall back to 25.
  const std::pair<float, uint32_t> rates[] = {
      {25.0f, 0x1019}, {30.0f, 0x101E}, {0.5f, 0x1001}, {0.01f, 0x1019}, {481.0f, 0x1019},
      {480.0f, 0x11E0}, {1.0f, 0x1001}, {0.0625f, 0x1001}, {29.97f, 0x101D}, {nan, 0x1019},
      {inf, 0x1019}, {-inf, 0x1019}, {-5.0f, 0x1019}};
  for (auto& r : rates) EXPECT_EQ(CZAVMuxer::FrameRateCode(r.first), r.second) << r.first;
  // Year minus 2000 starts at bit 26, month at 22, day at 17, hour at 12, minute at 6 and second
  // at 0. The weekday takes no part.
  EXPECT_EQ(CZAVMuxer::PackTime({2024, 3, 5, 15, 10, 20, 30, 0}), 0x60DEA51Eu);
  EXPECT_EQ(CZAVMuxer::PackTime({2064, 12, 0, 31, 23, 59, 59, 0}) >> 26, 0u) << "year modulo 64";

  // The rows probe the limits: 21 bytes pass and 20 do not; 0x1001 and 0x1002 allow a length up to
  // 1024, 0x2001 and 0x3003 up to 5120. For 0x1003 the length field does not count, so 99999
  // passes.
  struct Block {
    uint16_t first;
    uint32_t length_field;
    size_t size;
    bool has;
  } blocks[] = {
      {0x1004, 0, 21, true},      {0x1004, 0, 20, false},     {0x1003, 99999, 21, true},
      {0x1005, 0, 30, true},      {0x1001, 1024, 30, true},   {0x1001, 1025, 30, false},
      {0x1002, 1024, 30, true},   {0x2001, 5120, 30, true},   {0x2001, 5121, 30, false},
      {0x3003, 5120, 30, true},   {0x1006, 0, 30, false},     {0x0000, 0, 30, false},
  };
  for (auto& b : blocks) {
    std::vector<uint8_t> d = Data(b.size, b.first);
    if (b.size >= 20) {
      for (int i = 0; i < 4; ++i) d[16 + i] = uint8_t(b.length_field >> (8 * i));
    }
    EXPECT_EQ(CZAVMuxer::HasBlockHeader(d.data(), uint32_t(d.size())), b.has)
        << std::hex << b.first << " " << std::dec << b.length_field << " " << b.size;
  }
}

// A 20-hour time stamp reaches the frame header unwrapped.
TEST(ZavMuxer, TwentyHourTimeStamp) {
  Handle h;
  MuxFramePara p = Para(0x1001);
  p.dwTimeStamp = 20u * 3600u * 1000u;
  auto d = Data(30);
  ASSERT_EQ(Input(h.h, &p, d), 0u);
  MuxOutputInfo info;
  auto out = Take(h.h, &info);
  // Offset 48 is the 40-byte media header plus 8 into the frame header; the assertion keeps the
  // reads up to byte 51 in range.
  ASSERT_GE(out.size(), 40u + 12u);
  EXPECT_EQ(out[48] | out[49] << 8 | out[50] << 16 | out[51] << 24, 4608000);
}

// A frame that does not fit into the 2 MiB buffer leaves no part behind.
TEST(ZavMuxer, FullBufferTakesWholeFramesOnly) {
  Handle h;
  MuxFramePara p = Para(0x1003);
  std::vector<uint8_t> big = Data(1u << 20);
  ASSERT_EQ(Input(h.h, &p, big), 0u);  // 40 + 48 + 20 + 1 MiB
  // The terms are the overhead of both frames: 40 + 48 + 20 for the first, 48 + 20 for this one.
  // The + 1 makes the total one byte more than 2 MiB.
  std::vector<uint8_t> rest = Data((1u << 20) - 40 - 48 - 20 - 48 - 20 + 1);
  EXPECT_EQ(Input(h.h, &p, rest), IMUX_E_BUF_FULL);
  MuxOutputInfo info;
  auto out = Take(h.h, &info);
  EXPECT_EQ(out.size(), 40u + 48u + 20u + (1u << 20)) << "nothing of the refused frame stays";
  // Without the media header: 48 + 20 + 1 MiB, then a frame filling the rest exactly.
  ASSERT_EQ(Input(h.h, &p, big), 0u);
  std::vector<uint8_t> exact = Data((1u << 20) - 48 - 20 - 48 - 20 + 1);
  EXPECT_EQ(Input(h.h, &p, exact), IMUX_E_BUF_FULL) << "one byte too long";
  exact.pop_back();
  EXPECT_EQ(Input(h.h, &p, exact), 0u);
  // Both frames come out as one piece that fills the buffer to the last byte.
  EXPECT_EQ(Take(h.h, &info).size(), 2u << 20);
}

TEST(ZavMuxer, Refusals) {
  Handle h;
  auto d = Data(30);
  MuxFramePara bad = Para(0x1002);
  EXPECT_EQ(Input(h.h, &bad, d), IMUX_E_SUPPORT);
  MuxFramePara h265 = Para(0x1001);
  h265.dwMuxerKey = 1;
  h265.dwVideoCodec = 5;
  EXPECT_EQ(Input(h.h, &h265, d), IMUX_E_SUPPORT) << "parameter check refuses H.265";
  h265.dwVideoCodec = 4;
  // The same handle works after the refusal, and its output still starts with the media header,
  // now carrying codec 4.
  ASSERT_EQ(Input(h.h, &h265, d), 0u) << "set-up retried with the next input";
  MuxOutputInfo info;
  auto out = Take(h.h, &info);
  ASSERT_EQ(out.size(), 40u + 48u + 20u + 30u);
  EXPECT_EQ(out[10], 4) << "video codec in the media header";
  EXPECT_EQ(out[40 + 48 + 8], 0) << "codec word of MJPEG";
  OutData o{};
  EXPECT_EQ(IMUX_GetFileHeader(h.h, &o), IMUX_E_SUPPORT);
  EXPECT_EQ(IMUX_GetIndex(h.h, &o), IMUX_E_SUPPORT);
}

}  // namespace
