/*
 * Packs units through the RTPMUX calls and checks the resulting RTP packets byte by byte. A Packer
 * owns the context memory, passes one unit per Pack call and splits the output at the length in
 * front of each packet. Builder functions supply a baseline of parameters, units and payloads in
 * which a test changes a few fields. Sequence numbers and descriptor timing carry over from call
 * to call in a context, so table cases build a new Packer each. The last test checks static clock
 * functions of the muxer class instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "rtp_muxer.h"
#include "rtp_mux.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

// One packer context and an output buffer; packets split at their lengths.
class Packer {
 public:
  // The size is queried first because the caller supplies the memory. Allocating it as uint64_t
  // gives 8-byte alignment, and the extra element covers the remainder: 100 bytes become 100 / 8 +
  // 1 = 13 elements. mem_ must live as long as h_ is used.
  explicit Packer(RtpPackParam para, uint32_t seed = 7) {
    uint32_t size = 0;
    RTPMUX_GetMemSize(&size);
    mem_.reset(new uint64_t[size / 8 + 1]);
    RtpPackCreate cr{};
    cr.dwSize = size;
    cr.pMem = mem_.get();
    cr.stPara = para;
    cr.dwSeed = seed;
    EXPECT_EQ(RTPMUX_Create(&cr, &h_), RTPMUX_OK);
  }
  // Takes the unit by value, so a test can reuse its own while dwWritten and dwPackets are read
  // from this copy. On any failure the packet list is left empty, so a caller must check the
  // result before indexing into it.
  uint32_t Pack(RtpPackUnit u, const Bytes& data, Packets* out, uint32_t cap = 1 << 20) {
    out_.assign(cap, 0xEE);
    u.pData = data.data();
    u.dwLen = uint32_t(data.size());
    u.pOut = out_.data();
    u.dwOutCap = cap;
    const uint32_t r = RTPMUX_Process(h_, &u);
    out->clear();
    if (r != RTPMUX_OK) return r;
    for (uint32_t at = 0; at < u.dwWritten;) {
      // The 4-byte big-endian length does not count itself, hence the step of 4 + n: 00 00 04 00
      // announces 1024 bytes and moves the position by 1028.
      const uint32_t n = uint32_t(out_[at]) << 24 | uint32_t(out_[at + 1]) << 16 | uint32_t(out_[at + 2]) << 8 |
                         out_[at + 3];
      out->emplace_back(out_.begin() + at + 4, out_.begin() + at + 4 + n);
      at += 4 + n;
    }
    EXPECT_EQ(out->size(), u.dwPackets);
    return r;
  }
  void* handle() const { return h_; }

 private:
  std::unique_ptr<uint64_t[]> mem_;
  std::vector<uint8_t> out_;
  void* h_ = nullptr;
};

RtpPackParam VideoPara(uint32_t stream_type, uint32_t size, uint32_t audio_type = 0) {
  RtpPackParam p{};
  p.dwStreamFlags = RTPMUX_STREAM_PRIVATE | (stream_type ? RTPMUX_STREAM_VIDEO : 0) |
                    (audio_type ? RTPMUX_STREAM_AUDIO : 0);
  p.dwVideoStreamType = stream_type;
  p.dwAudioStreamType = audio_type;
  p.dwPacketSize = size;
  p.dwVideoSsrc[0] = 0x55667788;
  p.dwAudioSsrc[0] = 0x11223344;
  p.dwPrivateSsrc = 0x12345678;
  p.dwVideoPt = 96;
  p.dwAudioPt = 104;
  p.dwExtension = 1;
  p.dwPadding = 1;
  p.dwVideoStreamCount = stream_type ? 1 : 0;
  p.dwAudioStreamCount = audio_type ? 1 : 0;
  p.stVideo.dwEncVersion = 19800;
  p.stVideo.dwEncYear = 2019;
  p.stVideo.dwEncMonth = 11;
  p.stVideo.dwEncDay = 4;
  p.stVideo.dwWidth = 320;
  p.stVideo.dwHeight = 240;
  p.stVideo.dwFrameInterval = 3600;
  p.dwAudioSampleRate = 48000;
  return p;
}

RtpPackUnit Unit(uint32_t kind, bool key = false, bool first = true, bool last = true) {
  RtpPackUnit u{};
  u.dwFrameKind = kind;
  u.dwKey = key;
  u.dwFirstUnit = first;
  u.dwLastUnit = last;
  u.dwUnitStart = 1;
  u.dwTimeStamp = 90000;
  u.dwCompanyMark = 23126;
  u.stTime = MuxAbsTime{2024, 5, 17, 13, 45, 30, 250};
  return u;
}

Bytes Nal(uint8_t header, uint32_t body, unsigned start = 4) {
  Bytes b(start == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1});
  b.push_back(header);
  for (uint32_t i = 0; i < body; ++i) b.push_back(uint8_t(i * 7 + 1));
  return b;
}

uint32_t Seq(const Bytes& p) { return uint32_t(p[2]) << 8 | p[3]; }
bool Marker(const Bytes& p) { return (p[1] & 0x80) != 0; }
uint32_t Pt(const Bytes& p) { return p[1] & 0x7F; }

// Sizes round up to a multiple of 4. Given exactly, 512, 516 and 1000 come back unchanged, but 999
// would have to be rounded to 1000 and becomes 5120. 8193 would round to 8196, above the largest
// size, and also becomes 5120.
TEST(RtpPacker, PacketSizes) {
  // Rounded sizes from 1004 to 8192 are kept; 514 rounds to 516 and is replaced.
  const uint32_t cases[][2] = {{1001, 1004}, {1002, 1004}, {1000, 1000}, {1025, 1028}, {8190, 8192},
                               {1023, 1024}, {514, 5120},  {999, 5120},  {512, 512},   {516, 516},
                               {8191, 8192}, {8193, 5120}};
  for (const auto& c : cases) EXPECT_EQ(rtpmux_packet_size(c[0]), c[1]) << c[0];
}

// The room is 1024 - 12 = 1012 bytes. A header byte plus 1011 body bytes fit one packet; one byte
// more forces fragments, which spend 2 bytes on their own headers and carry up to 1010. The long
// unit has 3036 body bytes, 3 x 1010 + 6, so it needs a fourth packet.
TEST(RtpPacker, SingleNalUnitOrFragmentsAtTheRoom) {
  const uint32_t size = 1024;
  const uint32_t room = size - 12;
  struct Case {
    const char* what;
    Bytes nal;
    size_t packets;
  } cases[] = {
      {"exactly the room", Nal(0x41, room - 1), 1},
      {"one byte more", Nal(0x41, room), 2},
      {"three times the room", Nal(0x65, 3 * room), 4},
  };
  for (const Case& c : cases) {
    Packer k(VideoPara(0x1B, size));
    Packets out;
    ASSERT_EQ(k.Pack(Unit(1), c.nal, &out), RTPMUX_OK) << c.what;
    ASSERT_EQ(out.size(), c.packets) << c.what;
    Bytes joined;
    for (size_t i = 0; i < out.size(); ++i) {
      const Bytes& p = out[i];
      EXPECT_LE(p.size(), size) << c.what;
      EXPECT_EQ(Marker(p), i + 1 == out.size()) << c.what;
      if (out.size() == 1) {
        joined.assign(p.begin() + 12, p.end());
        continue;
      }
      const uint8_t h = c.nal[4];
      // FU-A replaces the NAL header with two bytes: importance bits with type 28, then start bit,
      // end bit and the real type. For 0x65 in four packets they are 7C 85, 7C 05, 7C 05 and 7C
      // 45. The header itself is in no fragment's data, so the test puts it back once.
      EXPECT_EQ(p[12], uint8_t((i == 0 ? (h & 0xE0) : (h & 0x60)) | 28)) << c.what;
      EXPECT_EQ(p[13], uint8_t((i == 0 ? 0x80 : 0) | (i + 1 == out.size() ? 0x40 : 0) | (h & 0x1F))) << c.what;
      if (i == 0) joined.push_back(h);
      const size_t pad = (p[0] & 0x20) ? p.back() : 0;
      joined.insert(joined.end(), p.begin() + 14, p.end() - long(pad));
      if (i) {
        EXPECT_EQ(Seq(p), (Seq(out[i - 1]) + 1) & 0xFFFF) << c.what;
      }
    }
    EXPECT_EQ(joined, Bytes(c.nal.begin() + 4, c.nal.end())) << c.what;
  }
  // A three-byte start code: the header byte behind it leads the fragments.
  Packer k(VideoPara(0x1B, size));
  Packets out;
  ASSERT_EQ(k.Pack(Unit(1), Nal(0x61, 2 * room, 3), &out), RTPMUX_OK);
  for (const Bytes& p : out) EXPECT_EQ(p[13] & 0x1F, 1);
}

// Type 19 sits in bits 1 to 6 of 0x26. Fragments carry type 49 there, which gives 0x62, and a
// third byte with start bit, end bit and type 19: 0x93, 0x13, 0x53. With 1024 - 12 - 3 = 1009
// bytes a packet, 3000 bytes take three.
TEST(RtpPacker, H265Fragments) {
  Packer k(VideoPara(0x24, 1024));
  Bytes nal = {0, 0, 0, 1, 0x26, 0x01};
  for (int i = 0; i < 3000; ++i) nal.push_back(uint8_t(i));
  Packets out;
  ASSERT_EQ(k.Pack(Unit(3), nal, &out), RTPMUX_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].begin() + 15), (Bytes{0x62, 0x01, 0x93}));
  EXPECT_EQ(out[1][14], 0x13);
  EXPECT_EQ(out[2][14], 0x53);
}

// One key frame arrives in three calls. The first unit brings two descriptor packets, each with
// its own marker bit. On media packets the marker means the end of the frame, so it must stay
// clear until the last packet of the last unit.
TEST(RtpPacker, DescriptorPacketsLeadKeyFrames) {
  Packer k(VideoPara(0x1B, 1400));
  Packets a, b, c;
  ASSERT_EQ(k.Pack(Unit(3, true, true, false), Nal(0x67, 10), &a), RTPMUX_OK);
  ASSERT_EQ(k.Pack(Unit(3, true, false, false), Nal(0x68, 4), &b), RTPMUX_OK);
  ASSERT_EQ(k.Pack(Unit(3, true, false, true), Nal(0x65, 3000), &c), RTPMUX_OK);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(Pt(a[0]), 112u);
  EXPECT_EQ(Pt(a[1]), 112u);
  EXPECT_TRUE(Marker(a[0]) && Marker(a[1]));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_FALSE(Marker(a[2]) || Marker(b[0]));
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(Marker(c[i]), i + 1 == c.size());
  // The first: basic, stream-type and marker descriptors (12 words) for the
  // frame's date 2024-05-17 13:45:30.250.
  const Bytes& d = a[0];
  EXPECT_EQ(d[0] & 0x10, 0x10);
  EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 16), (Bytes{0, 1, 0, 12}));
  // 0x5A56 is the company mark 23126, and 24 is the year less 2000. The date is then packed
  // without gaps: month 5 in 4 bits, day 17 in 5, hour 13 in 5, minute 45 in 6, second 30 in 6, a
  // 1 bit, and 250 ms in 10 bits.
  const Bytes basic = {0x40, 14, 0x5A, 0x56, 0x01, 0x00, 24, 0x58, 0xB6, 0xD7, 0xA7, 0xD0, 0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 32), basic);
  EXPECT_EQ(d[32], 0x45);
  EXPECT_EQ(d[34], 0x1B);
  EXPECT_EQ(d[44], 0x41);
  // The second: the video descriptor, 320 x 240 at 3600 ticks.
  const Bytes& v = a[1];
  EXPECT_EQ(Bytes(v.begin() + 12, v.begin() + 16), (Bytes{0, 1, 0, 4}));
  EXPECT_EQ(v[16], 0x42);
  EXPECT_EQ(Bytes(v.begin() + 22, v.begin() + 26), (Bytes{0x01, 0x40, 0x00, 0xF0}));
  // The interval is stored one bit to the left: 3600 x 2 = 7200 = 0x001C20.
  EXPECT_EQ(Bytes(v.begin() + 29, v.begin() + 32), (Bytes{0x00, 0x1C, 0x20}));
}

// Without video, time decides when descriptors go out. The first unit gets them; later the gap
// must exceed 180000, so 181000 - 1000 is just too little and 181001 is enough. The stamp 100 lies
// before the last reference, 181001, and this step back brings them again.
TEST(RtpPacker, AudioOnlyDescriptorsEvery180000Ticks) {
  RtpPackParam p = VideoPara(0, 1024, 0x90);  // G.711 A-law stream type
  p.dwAudioPt = 8;
  Packer k(p);
  struct Step {
    uint32_t ts;
    bool descriptors;
  } steps[] = {{1000, true}, {90000, false}, {181000, false}, {181001, true}, {200000, false}, {100, true}};
  for (const Step& s : steps) {
    RtpPackUnit u = Unit(4);
    u.dwTimeStamp = s.ts;
    Packets out;
    ASSERT_EQ(k.Pack(u, Bytes(160, 0xD5), &out), RTPMUX_OK);
    EXPECT_EQ(out.size(), s.descriptors ? 3u : 1u) << s.ts;
  }
}

// The length field counts the 32-bit words behind the first: 1000 bytes give 1000 / 4 - 1 = 249.
// len must be a multiple of 4 and at least 4 for the field to describe the unit.
Bytes PrivateUnit(uint16_t type, uint32_t len) {
  Bytes u(len, 0x33);
  u[0] = uint8_t(type >> 8);
  u[1] = uint8_t(type);
  u[2] = uint8_t((len / 4 - 1) >> 8);
  u[3] = uint8_t(len / 4 - 1);
  return u;
}

// Up to S - 24 = 1000 bytes a unit goes out whole. A longer one is cut behind its 12-byte head,
// and each packet repeats that head before up to 1024 - 12 - 12 = 1000 bytes. So 2004 bytes leave
// 1992 and take two packets; the 0x1002 unit leaves 2008 and takes three.
TEST(RtpPacker, PrivateUnitsWholeOrCut) {
  const uint32_t s = 1024;
  struct Case {
    const char* what;
    uint16_t type;
    uint32_t len;
    size_t packets;
    bool cut;
    bool every_marker;
  } cases[] = {
      {"S - 24", 3, s - 24, 1, false, true},
      {"S - 20", 3, s - 20, 1, true, false},
      {"S - 20 + 1000", 3, s - 20 + 1000, 2, true, false},
      {"type 0x1002 in three", 0x1002, 12 + 2 * (s - 24) + 8, 3, true, true},
  };
  for (const Case& c : cases) {
    Packer k(VideoPara(0x1B, s));
    Packets out;
    const Bytes unit = PrivateUnit(c.type, c.len);
    ASSERT_EQ(k.Pack(Unit(5), unit, &out), RTPMUX_OK) << c.what;
    ASSERT_EQ(out.size(), c.packets) << c.what;
    Bytes data;
    for (size_t i = 0; i < out.size(); ++i) {
      const Bytes& p = out[i];
      EXPECT_EQ(Pt(p), 112u) << c.what;
      EXPECT_LE(p.size(), s) << c.what;
      EXPECT_EQ(Marker(p), c.every_marker || i + 1 == out.size()) << c.what;
      if (!c.cut) continue;
      // A copy of the unit's head, its length field for this fragment.
      const uint32_t words = uint32_t(p[14]) << 8 | p[15];
      EXPECT_EQ(words * 4, p.size() - 12 - 4) << c.what;
      if (c.type == 0x1002) {
        EXPECT_EQ(p[12 + 7], 3) << c.what;
        EXPECT_EQ(p[12 + 8], i) << c.what;
      }
      data.insert(data.end(), p.begin() + 24, p.end());
    }
    if (c.cut) {
      EXPECT_EQ(data, Bytes(unit.begin() + 12, unit.end())) << c.what;
    } else {
      EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].end()), unit) << c.what;
    }
  }
}

// All three inputs must give the same payload, as an ADTS header is removed first. The low bit of
// its second byte tells its size: 0xF1 means 7 bytes, 0xF0 means 9 with the CRC. Its own length
// field is 0 here, so 1500 has to come from the unit's length.
TEST(RtpPacker, AacHeaders) {
  Bytes au(1500, 0x21);
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"ADTS", [&] { Bytes f = {0xFF, 0xF1, 0x4C, 0x80, 0, 0, 0xFC}; f.insert(f.end(), au.begin(), au.end()); return f; }()},
      {"ADTS with CRC",
       [&] { Bytes f = {0xFF, 0xF0, 0x4C, 0x80, 0, 0, 0xFC, 0xAB, 0xCD}; f.insert(f.end(), au.begin(), au.end()); return f; }()},
      {"raw", au},
  };
  for (const Case& c : cases) {
    Packer k(VideoPara(0x1B, 1024, 0x0F));
    Packets out;
    ASSERT_EQ(k.Pack(Unit(4), c.frame, &out), RTPMUX_OK) << c.what;
    ASSERT_EQ(out.size(), 2u) << c.what;
    Bytes joined;
    // 0x0010 announces 16 header bits: 1500 in 13 bits, then a 3-bit index of 0, together 1500 x 8
    // = 0x2EE0. The 1008 bytes left in each packet make it two packets.
    for (const Bytes& p : out) {
      // Every packet: one AU header with the whole unit's size.
      EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), (Bytes{0x00, 0x10, uint8_t(1500 >> 5), uint8_t((1500 & 31) << 3)}))
          << c.what;
      const size_t pad = (p[0] & 0x20) ? p.back() : 0;
      joined.insert(joined.end(), p.begin() + 16, p.end() - long(pad));
    }
    EXPECT_EQ(joined, au) << c.what;
  }
}

// The trailer is RTP padding that carries data, with its own byte count last. Format 1 packs index
// 1 and count 3 into 0x13; format 2 gives each a byte. At least one 0xFF leads: a 5-byte payload
// would be aligned with 3 more bytes, 12 + 5 + 3 = 20, yet the expected trailer has 7.
TEST(RtpPacker, MfiTrailers) {
  struct Case {
    uint16_t version;
    uint32_t payload;  // bytes behind the header
    Bytes tail;
  } cases[] = {
      {1, 4, {0xFF, 0x48, 0x13, 4}},
      {1, 5, {0xFF, 0xFF, 0xFF, 0xFF, 0x48, 0x13, 7}},
      {2, 4, {0xFF, 0xFF, 0xFF, 'Z', 0x88, 1, 3, 8}},
      {2, 7, {0xFF, 0xFF, 0xFF, 0xFF, 'Z', 0x88, 1, 3, 9}},
  };
  for (const Case& c : cases) {
    RtpPackParam p = VideoPara(0x90, 1024);
    p.dwMfiCount = 3;
    Packer k(p);
    RtpPackUnit u = Unit(3);
    u.wMfiVersion = c.version;
    u.dwMfiIndex = 1;
    u.dwMfiCount = 3;
    u.dwMfiNew = 1;
    u.dwLastUnit = 0;
    Packets out;
    ASSERT_EQ(k.Pack(u, Bytes(c.payload, 9), &out), RTPMUX_OK);
    const Bytes& m = out.back();
    EXPECT_EQ(m.size() % 4, 0u) << c.version << " " << c.payload;
    EXPECT_EQ(Bytes(m.end() - long(c.tail.size()), m.end()), c.tail) << c.version << " " << c.payload;
    EXPECT_EQ(m[0] & 0x20, 0x20);
  }
}

// A call that runs out of room must not use up sequence numbers. After the failure the same
// context packs a short unit, and its number must equal the first one of a new context with the
// same seed.
TEST(RtpPacker, TooLittleRoomFailsAndKeepsTheCounters) {
  Packer k(VideoPara(0x1B, 1024));
  Packets out;
  EXPECT_EQ(k.Pack(Unit(1), Nal(0x41, 3000), &out, 2000), RTPMUX_E_ROOM);
  ASSERT_EQ(k.Pack(Unit(1), Nal(0x41, 10), &out), RTPMUX_OK);
  const uint32_t first = Seq(out[0]);
  Packer again(VideoPara(0x1B, 1024));
  ASSERT_EQ(again.Pack(Unit(1), Nal(0x41, 10), &out), RTPMUX_OK);
  EXPECT_EQ(Seq(out[0]), first);
  // Seeds choose the first numbers.
  Packer other(VideoPara(0x1B, 1024), 99);
  ASSERT_EQ(other.Pack(Unit(1), Nal(0x41, 10), &out), RTPMUX_OK);
  EXPECT_NE(Seq(out[0]), first);
  EXPECT_LT(Seq(out[0]), 32768u);
}

// The DQT length 0x84 = 132 covers itself and two tables of 1 + 64 bytes. The parser returns the
// offset where the scan begins and stores the tables without their id bytes, so tables[64] starts
// the second one.
TEST(RtpPacker, JpegHeadersParsed) {
  // SOI, DQT with two tables, DRI 8, SOF0, SOS, then scan bytes.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x84, 0x00};
  for (int i = 0; i < 64; ++i) jpeg.push_back(uint8_t(i + 1));
  jpeg.push_back(0x01);
  for (int i = 0; i < 64; ++i) jpeg.push_back(uint8_t(100 + i));
  Bytes rest = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x08, 0xFF, 0xC0, 0x00, 0x11, 8, 0, 240, 1, 64, 3, 1, 0x21, 0,
                2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
  jpeg.insert(jpeg.end(), rest.begin(), rest.end());
  const size_t sos_end = jpeg.size();
  for (int i = 0; i < 50; ++i) jpeg.push_back(uint8_t(i));
  uint8_t tables[256];
  uint32_t count = 0, restart = 0;
  EXPECT_EQ(rtpmux_parse_jpeg_header(jpeg.data(), uint32_t(jpeg.size()), tables, &count, &restart), sos_end);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(restart, 8u);
  EXPECT_EQ(tables[64], 100);
  Packer k(VideoPara(0xB1, 1024));
  RtpPackUnit u = Unit(3, true);
  u.dwJpeg = 1;
  const uint8_t main[8] = {0, 0, 0, 0, 0, 255, 40, 30};
  std::memcpy(u.abyJpeg, main, 8);
  Packets out;
  ASSERT_EQ(k.Pack(u, jpeg, &out), RTPMUX_OK);
  const Bytes& p = out.back();
  // The restart interval turns type 0 into 64 and adds a 4-byte restart header. Q = 255 means the
  // tables travel in the packet, behind a header announcing 128 bytes. The scan therefore begins
  // at 12 + 8 + 4 + 4 + 128 = 156.
  EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{0, 0, 0, 0, 64, 255, 40, 30}));
  EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 28), (Bytes{0, 8, 0, 0, 0, 0, 0, 128}));
  EXPECT_EQ(p[28], 1);
  EXPECT_EQ(Bytes(p.begin() + 28 + 128, p.begin() + 28 + 128 + 50), Bytes(jpeg.begin() + long(sos_end), jpeg.end()));
}

// A picture whose one quantization table serves every component sends it
// as both the luma and the chroma table.
TEST(RtpPacker, JpegSingleTableGoesOutTwice) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) jpeg.push_back(uint8_t(i + 1));
  Bytes rest = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
  jpeg.insert(jpeg.end(), rest.begin(), rest.end());
  for (int i = 0; i < 20; ++i) jpeg.push_back(uint8_t(i));
  Packer k(VideoPara(0xB1, 1024));
  RtpPackUnit u = Unit(3, true);
  u.dwJpeg = 1;
  const uint8_t main[8] = {0, 0, 0, 0, 1, 255, 20, 15};
  std::memcpy(u.abyJpeg, main, 8);
  Packets out;
  ASSERT_EQ(k.Pack(u, jpeg, &out), RTPMUX_OK);
  const Bytes& p = out.back();
  // Without a DRI segment no restart header is sent, so the table header moves up to byte 20. It
  // announces 128 bytes although the picture holds 64.
  EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 24), (Bytes{0, 0, 0, 128}));
  EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 88), Bytes(jpeg.begin() + 7, jpeg.begin() + 71));
  EXPECT_EQ(Bytes(p.begin() + 88, p.begin() + 152), Bytes(jpeg.begin() + 7, jpeg.begin() + 71));
}

// Encrypted units: the 0x4000 extension with e1 to e5 in every media packet;
// an H.264 single packet leads with the clear NAL byte, its fragments carry
// every byte behind the start code; H.265 fragments are named by their clear
// NAL header; an MPEG-4 frame's first packet leads with the clear byte and 0.
TEST(RtpPacker, EncryptedUnits) {
  struct Case {
    const char* what;
    uint32_t stream_type;
    Bytes unit;
    uint32_t size;
    uint8_t e[5];
    Bytes declared;  // extension bytes 8 to 10
    Bytes first;     // the first payload bytes of the first media packet (behind byte 24)
  };
  Bytes big264 = Nal(0x65, 3000);
  Bytes h265 = {0, 0, 0, 1, 0x26, 0x01};
  for (int i = 0; i < 3000; ++i) h265.push_back(uint8_t(i));
  Bytes m4v = {0, 0, 1, 0xB6, 0x10, 0x20};
  // The clear byte 0xAB shapes the H.264 fragment headers: (0xAB & 0xE0) | 28 = 0xBC and 0x80 |
  // (0xAB & 0x1F) = 0x8B. The encrypted 0x65 cannot be rebuilt from those, so it stays in the
  // data.
  const Case cases[] = {
      {"H.264 single", 0x1B, Nal(0x65, 40), 1400, {2, 2, 1, 1, 1}, {0x11, 0x21, 0x02}, {0xAB, 0x65, 0x01}},
      {"H.264 fragments", 0x1B, big264, 1024, {3, 2, 1, 3, 3}, {0x31, 0x33, 0x02}, {0xBC, 0x8B, 0x65, 0x01}},
      {"H.265 fragments", 0x24, h265, 1024, {1, 1, 1, 1, 1}, {0x11, 0x11, 0x01}, {0x62, 0x01, 0x93, 0x00}},
      {"MPEG-4", 0x10, m4v, 1400, {2, 2, 1, 1, 1}, {0x11, 0x21, 0x02}, {0xAB, 0x00, 0x00, 0x00, 0x01, 0xB6}},
  };
  for (const Case& c : cases) {
    Packer k(VideoPara(c.stream_type, c.size));
    RtpPackUnit u = Unit(1);
    u.byClearNal = 0xAB;
    std::memcpy(u.abyEncrypt, c.e, 5);
    Packets out;
    ASSERT_EQ(k.Pack(u, c.unit, &out), RTPMUX_OK) << c.what;
    ASSERT_FALSE(out.empty()) << c.what;
    // The extension takes 4 + 2 x 4 = 12 bytes, so the payload begins at 24. Of the declared
    // bytes, e3 is the low half of the first, e1 the high half of the second and e2 the third: 3,
    // 2, 1, 3, 3 gives 31 33 02.
    for (const Bytes& p : out) {
      ASSERT_LE(p.size(), c.size) << c.what;
      EXPECT_TRUE(p[0] & 0x10) << c.what;
      EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{0x40, 0, 0, 2, 0x80, 6, 0, 1})) << c.what;
      EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 23), c.declared) << c.what;
    }
    EXPECT_EQ(Bytes(out[0].begin() + 24, out[0].begin() + 24 + long(c.first.size())), c.first) << c.what;
  }
}

// A unit that asks for them gets the descriptor packets although it is no
// key frame.
TEST(RtpPacker, DescriptorsOnRequest) {
  Packer k(VideoPara(0x1B, 1400, 0x0F));
  Packets out;
  ASSERT_EQ(k.Pack(Unit(4), Bytes(20, 0x11), &out), RTPMUX_OK);
  EXPECT_EQ(out.size(), 1u);
  RtpPackUnit u = Unit(4);
  u.dwDescriptors = 1;
  ASSERT_EQ(k.Pack(u, Bytes(20, 0x11), &out), RTPMUX_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Pt(out[0]), 112u);
  EXPECT_EQ(Pt(out[1]), 112u);
}

TEST(RtpMuxer, StampsFollowTheClockWithoutDrift) {
  // 44.1 kHz AAC: frame k at its ms time lands within a tick of k x 1024
  // however long the stream runs.
  for (uint32_t k = 0; k < 2000000; k += 997) {
    // Adding half the divisor rounds to the nearest millisecond, an error of up to 0.5 ms or 22.05
    // ticks, which explains the limit of 23. The product needs 64 bits: at k = 5000 it is already
    // 5.12 billion.
    const uint32_t ms = uint32_t((uint64_t(k) * 1024 * 1000 + 22050) / 44100);
    const int64_t ts = vt::imux::CRTPMuxer::RtpTimeStamp(ms, 44100);
    EXPECT_LE(std::llabs(ts - int64_t(uint64_t(k) * 1024 % (1ull << 32))), 23) << k;
  }
  EXPECT_EQ(vt::imux::CRTPMuxer::AudioClockHz(0x7111, 8000), 8000u);
  EXPECT_EQ(vt::imux::CRTPMuxer::AudioClockHz(0x2001, 44100), 44100u);
}

}  // namespace
