// TS packer: PAT and PMT, PES tails, packet boundaries, continuity,
// capacity, tables without video and whole-frame mode.
#include "ts_mux.h"

#include <gtest/gtest.h>

#include "bit_crc.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The parts add up to 188 bytes: 4 of header, 1 + af.size() if there is an adaptation field, then
// the payload. With the length byte dropped, af[0] is the flags byte.
struct Packet {
  uint16_t pid;
  bool pusi;
  uint8_t cc;
  bool has_af;
  Bytes af;  // adaptation field after its length byte
  Bytes payload;
};

// Splits a buffer into 188-byte packets and checks the sync byte and payload bit of each. The PID
// takes the low 5 bits of byte 1 and all of byte 2. Expectations do not stop the loop, so a bad
// stream still returns packets for the test to compare.
std::vector<Packet> ParseTs(const uint8_t* p, size_t n) {
  std::vector<Packet> out;
  EXPECT_EQ(0u, n % 188);
  for (size_t i = 0; i + 188 <= n; i += 188) {
    const uint8_t* q = p + i;
    EXPECT_EQ(0x47, q[0]);
    Packet k;
    k.pid = uint16_t(((q[1] & 0x1F) << 8) | q[2]);
    k.pusi = (q[1] & 0x40) != 0;
    k.cc = q[3] & 0x0F;
    k.has_af = (q[3] & 0x20) != 0;
    EXPECT_EQ(0x10, q[3] & 0x10) << "payload present";
    size_t off = 4;
    if (k.has_af) {
      size_t len = q[4];
      EXPECT_LE(len, 183u);
      k.af.assign(q + 5, q + 5 + len);
      off = 5 + len;
    }
    k.payload.assign(q + off, q + 188);
    out.push_back(k);
  }
  return out;
}

TsMuxPara BasePara(uint32_t flags = TSMUX_STREAM_VIDEO | TSMUX_STREAM_AUDIO) {
  TsMuxPara p{};
  p.dwStreamFlags = flags;
  p.dwPacketSize = 8192;
  p.dwVideoStreamType = 0x1B;
  p.dwAudioStreamType = 0x0F;
  p.dwPrivateStreamType = 0xBD;
  p.dwDescMask = 0x4F;
  p.stVideo.dwEncVersion = 19800;
  p.stVideo.dwFrameInterval = 3600;
  p.dwAudioChannelsMinus1 = 1;
  p.dwAudioSampleRate = 48000;
  return p;
}

// TSMux_GetMemSize fills dwSize in the same structure that TSMux_Create then reads, so the order
// matters. The memory is filled with 0xAC, so a context that relied on zeroed memory would show
// up. mem must outlive h.
struct Packer {
  Bytes mem;
  void* h = nullptr;
  explicit Packer(const TsMuxPara& para, bool whole = false) {
    TsMuxCreate cr{};
    EXPECT_EQ(TSMUX_OK, TSMux_GetMemSize(&cr));
    mem.assign(cr.dwSize, 0xAC);
    cr.pMem = mem.data();
    cr.stPara = para;
    cr.bWholeFrame = whole;
    EXPECT_EQ(TSMUX_OK, TSMux_Create(&cr, &h));
  }
};

// Times are in 45 kHz units, so 45000 is one second and appears as 90000 in the stream. The frame
// number has four different bytes so that their order can be checked in the adaptation field.
// TSMux_Process reports through dwOutFill and dwConsumed of the same structure.
TsMuxFrame Frame(uint32_t kind, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t cap) {
  TsMuxFrame f{};
  f.dwKind = kind;
  f.dwFrameNum = 0x01020304;
  f.bKey = kind == 3;
  f.dwPcr = f.dwPts = 45000;
  f.dwCompanyMark = 23126;
  f.stTime = {2026, 7, 15, 13, 45, 30, 250};
  f.pData = data;
  f.dwDataLen = len;
  f.pOut = out;
  f.dwOutCap = cap;
  f.bFirstPiece = 1;
  return f;
}

// A key piece is preceded by both tables, one packet each, filled up by the adaptation field. The
// PAT has a pointer byte and a 16-byte section, so 188 - 4 - 1 - 17 = 166 bytes of field remain.
// Running the CRC over a section including its stored CRC must give 0.
TEST(TsMux, PatAndPmtOfAKeyPiece) {
  Packer pk(BasePara());
  Bytes data(50, 0x11), out(9216);
  TsMuxFrame f = Frame(3, data.data(), 50, out.data(), 9216);
  f.dwStreamKind = 130;
  ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
  std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
  ASSERT_EQ(3u, k.size());
  // PAT.
  EXPECT_EQ(0, k[0].pid);
  EXPECT_EQ(166u, k[0].af.size());
  EXPECT_EQ(0, k[0].af[0]);
  const uint8_t* pat = k[0].payload.data();
  ASSERT_EQ(17u, k[0].payload.size());
  EXPECT_EQ((Bytes{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20}),
            Bytes(pat, pat + 13));
  EXPECT_EQ(0u, BitCrc(pat + 1, 16));
  // PMT: S = 90, adaptation field 92.
  EXPECT_EQ(0x20, k[1].pid);
  EXPECT_EQ(92u, k[1].af.size());
  const Bytes& s = k[1].payload;
  ASSERT_EQ(91u, s.size());
  EXPECT_EQ(0, s[0]);
  // Section offsets add up from the lengths: 12 bytes of header, 16 + 20 = 36 of program
  // descriptors, video entry at 48 with 5 + 16 bytes, audio entry at 69 with 5 + 12, and a 4-byte
  // CRC, 90 in all. The length field holds 90 - 3 = 87.
  const uint8_t* sec = s.data() + 1;
  EXPECT_EQ((Bytes{0x02, 0xB0, 87, 0x00, 0x01, 0xC1, 0, 0, 0xE0, 0x21, 0xF0, 36}),
            Bytes(sec, sec + 12));
  EXPECT_EQ(0u, BitCrc(sec, 90));
  EXPECT_EQ((Bytes{0x40, 14, 0x5A, 0x56, 0x01, 0x00, 0x1A, 0x77, 0xB6, 0xD7, 0xA7, 0xD0, 130,
                   0xFF, 0xFF, 0xFF}),
            Bytes(sec + 12, sec + 28));
  EXPECT_EQ(0x41, sec[28]);
  EXPECT_EQ((Bytes{0x1B, 0xE0, 0x21, 0xF0, 16}), Bytes(sec + 48, sec + 53));
  EXPECT_EQ(0x42, sec[53]);
  EXPECT_EQ(0xFF, sec[53 + 12]);
  EXPECT_EQ((Bytes{0x0F, 0xE0, 0x22, 0xF0, 12}), Bytes(sec + 69, sec + 74));
  EXPECT_EQ(0x43, sec[74]);
  // Then the PES with PCR.
  EXPECT_EQ(0x21, k[2].pid);
  EXPECT_TRUE(k[2].pusi);
}

// Setting parameters advances the table version even when they are unchanged. The version has 5
// bits above the low one: 0xC1 at i = 0, 0xC3 at i = 1 and 0xC1 again at i = 32, which is why
// there are 34 rounds. Each round sends one PAT, so its 4-bit counter follows i modulo 16.
TEST(TsMux, TableVersionAdvancesWithParametersAndWraps) {
  TsMuxPara para = BasePara();
  Packer pk(para);
  Bytes data(20, 1), out(9216);
  for (uint32_t i = 0; i < 34; ++i) {
    if (i) {
      ASSERT_EQ(TSMUX_OK, TSMux_SetPara(pk.h, &para));
    }
    TsMuxFrame f = Frame(3, data.data(), 20, out.data(), 9216);
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    EXPECT_EQ(0xC1 | ((i % 32) << 1), k[0].payload[6]) << i;
    EXPECT_EQ(0xC1 | ((i % 32) << 1), k[1].payload[6]) << i;
    EXPECT_EQ(i % 16, k[0].cc);
  }
}

// PES header bytes of a single-call piece: header_data_length and total.
TEST(TsMux, PesTailsEndInTheFlagByte) {
  struct Case {
    uint32_t len;
    uint32_t hdl, total;
  } cases[] = {{100, 7, 116}, {101, 6, 116}, {102, 9, 120}, {103, 8, 120}, {1, 6, 16}};
  // The header data needs 5 bytes of PTS and the flag byte, so at least 6, and grows to as much as
  // 9 to make the PES a multiple of 4. For 102 bytes, 9 + 6 + 102 = 117 is raised to 120, giving
  // 9. For 101 the sum is 116 already.
  for (const Case& c : cases) {
    Packer pk(BasePara());
    Bytes data(c.len, 0x22), out(9216);
    TsMuxFrame f = Frame(4, data.data(), c.len, out.data(), 9216);
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    Bytes pes;
    for (const Packet& p : k)
      if (p.pid == 0x22) pes.insert(pes.end(), p.payload.begin(), p.payload.end());
    ASSERT_GE(pes.size(), 9u);
    EXPECT_EQ(c.hdl, pes[8]) << c.len;
    EXPECT_EQ(c.total, pes.size()) << c.len;
    EXPECT_EQ(c.total - 6, size_t((pes[4] << 8) | pes[5]));
    EXPECT_EQ(0xFC, pes[8 + c.hdl]) << "first packet of the call, ends the piece";
    EXPECT_EQ(0x80, pes[7]);
  }
}

// A decode time goes beside the presentation time where it differs, and the
// PCR is whatever clock the caller gives: the decode time of reordered video.
TEST(TsMux, DecodeTimeBesideThePresentationTime) {
  struct Case {
    bool given;
    uint32_t dts;
    uint8_t b7;
    uint32_t hdl, total;
  } cases[] = {{false, 0, 0x80, 7, 116}, {true, 45000, 0x80, 7, 116}, {true, 45000 - 1800, 0xC0, 11, 120}};
  // A decode time equal to the presentation time is left out, as if it had not been given. A
  // different one adds 5 bytes: 10 for both stamps plus the flag byte make 11, and 9 + 11 + 100 =
  // 120 needs no filling.
  for (const Case& c : cases) {
    Packer pk(BasePara());
    Bytes data(100, 0x22), out(9216);
    TsMuxFrame f = Frame(1, data.data(), 100, out.data(), 9216);
    f.bDts = c.given;
    f.dwDts = c.dts;
    f.dwPcr = c.given ? c.dts : f.dwPts;
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    Bytes pes;
    uint64_t pcr = 0;
    for (const Packet& p : ParseTs(out.data(), f.dwOutFill)) {
      if (p.pid != 0x21) continue;
      // The PCR base has 33 bits: four whole bytes and the top bit of the fifth. It runs at 90
      // kHz, twice the unit of dwPcr.
      if (p.pusi && p.af.size() >= 7 && (p.af[0] & 0x10))
        pcr = uint64_t(p.af[1]) << 25 | uint64_t(p.af[2]) << 17 | uint64_t(p.af[3]) << 9 | uint64_t(p.af[4]) << 1 |
              (p.af[5] >> 7);
      pes.insert(pes.end(), p.payload.begin(), p.payload.end());
    }
    ASSERT_GE(pes.size(), 19u);
    EXPECT_EQ(c.b7, pes[7]);
    EXPECT_EQ(c.hdl, pes[8]);
    EXPECT_EQ(c.total, pes.size());
    EXPECT_EQ(pcr, 2ull * f.dwPcr);
    // Each stamp is split 3, 15 and 15 bits with a 1 bit behind each part. For 90000 the middle
    // part is 90000 >> 15 = 2, stored as 00 05, and the rest, 24464, is stored as BF 21.
    if (c.b7 == 0xC0) {
      // PTS 90000 and DTS 86400 on the 90 kHz clock, prefixes 3 and 1.
      EXPECT_EQ((Bytes{0x31, 0x00, 0x05, 0xBF, 0x21, 0x11, 0x00, 0x05, 0xA3, 0x01}),
                Bytes(pes.begin() + 9, pes.begin() + 19));
    }
  }
}

// First-packet and last-packet forms, fed with PES bytes of any length.
struct Cut {
  std::vector<Packet> k;
  Bytes joined;
};
// Calls the packet writer directly, so the PES length can be set to the byte, which TSMux_Process
// would not allow because it adds headers and filling. The first 9 bytes go in as header and the
// rest as body, so pes_len must be at least 9. The payloads must join to the input, whatever the
// cut.
Cut CutPes(uint32_t kind, bool key, bool ends, uint32_t pes_len) {
  Packer pk(BasePara());
  Bytes pes(pes_len);
  for (uint32_t i = 0; i < pes_len; ++i) pes[i] = uint8_t(i * 13 + 1);
  Bytes out(188 * 20);
  TsMuxFrame f = Frame(kind, pes.data(), pes_len, out.data(), uint32_t(out.size()));
  f.bKey = key;
  uint32_t fill = 0;
  EXPECT_EQ(TSMUX_OK, tsmux_write_pes_packets(pk.h, &f, pes.data(), 9, pes.data() + 9,
                                              pes_len - 9, 1, ends, kind <= 3, &fill));
  Cut r;
  r.k = ParseTs(out.data(), fill);
  for (const Packet& p : r.k) r.joined.insert(r.joined.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(pes, r.joined) << pes_len;
  return r;
}

// R is 188 less 4 of header, the field length, the flags, a private length and 4 bytes of frame
// number: 177, or 171 with the 6-byte PCR. A packet that ends a piece needs one stuffing byte for
// 0xFE. At exactly 177 bytes there is none left, so 176 go first, behind a plain 0xFF, and one
// byte follows.
TEST(TsMux, FirstPacketForms) {
  // R = 177 without PCR, 171 with PCR.
  struct Case {
    bool pcr;
    bool ends;
    uint32_t B;
    size_t packets;
    size_t first_payload;
    uint8_t first_stuffing;  // 0: none
  } cases[] = {
      {false, true, 100, 1, 100, 0xFE}, {false, true, 177, 2, 176, 0xFF},
      {false, true, 178, 2, 177, 0},    {false, false, 100, 1, 100, 0xFF},
      {false, false, 177, 1, 177, 0},   {false, false, 400, 3, 177, 0},
      {true, true, 170, 1, 170, 0xFE},  {true, true, 171, 2, 170, 0xFF},
      {true, true, 172, 2, 171, 0},     {true, false, 171, 1, 171, 0},
  };
  for (const Case& c : cases) {
    // Audio with video present carries no PCR; video always does.
    Cut r = CutPes(c.pcr ? 1 : 4, true, c.ends, c.B);
    ASSERT_EQ(c.packets, r.k.size()) << c.B;
    const Packet& p = r.k[0];
    ASSERT_TRUE(p.has_af);
    uint8_t flags = p.af[0];
    EXPECT_EQ(c.pcr ? 0x10 : 0, flags & 0x10);
    EXPECT_EQ(0x02, flags & 0x02);
    EXPECT_EQ(0x40, flags & 0x40) << "random access with the key flag";
    EXPECT_EQ(c.ends ? 0 : 0x20, flags & 0x20);
    // Private data starts behind the flags byte, or behind the flags and the 6 PCR bytes. Its
    // length byte 4 and the frame number, high byte first, take 5 bytes; stuffing comes after
    // them.
    size_t priv = c.pcr ? 7 : 1;
    EXPECT_EQ(4, p.af[priv]);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(p.af.begin() + priv + 1, p.af.begin() + priv + 5));
    EXPECT_EQ(c.first_payload, p.payload.size()) << c.B;
    size_t stuffing = p.af.size() - (priv + 5);
    if (c.first_stuffing) {
      ASSERT_GT(stuffing, 0u) << c.B;
      EXPECT_EQ(c.first_stuffing, p.af[priv + 5]) << c.B;
      for (size_t i = priv + 6; i < p.af.size(); ++i) EXPECT_EQ(0xFF, p.af[i]);
    } else {
      EXPECT_EQ(0u, stuffing) << c.B;
    }
  }
}

// The finishing packet must have room for a flags byte and 0xFE, a field length of at least 2, so
// it carries at most 188 - 4 - 1 - 2 = 181 bytes. With 182 left one byte moves to another packet;
// with 183 or 184 the packet before carries 182. From 185 on a full packet of 184 without a field
// comes first.
TEST(TsMux, LastPacketForms) {
  // Bytes left after the first packet (R = 171 with PCR).
  struct Case {
    uint32_t rest;
    std::vector<size_t> payloads;  // packets after the first
    std::vector<int> af_len;       // -1: none
    uint8_t fe;                    // first stuffing of the second packet
  } cases[] = {
      {181, {181}, {2}, 0xFE},
      {182, {181, 1}, {2, 182}, 0xFF},
      {183, {182, 1}, {1, 182}, 0},
      {184, {182, 2}, {1, 181}, 0},
      {185, {184, 1}, {-1, 182}, 0},
      {400, {184, 184, 32}, {-1, -1, 151}, 0},
  };
  for (const Case& c : cases) {
    Cut r = CutPes(1, false, true, 171 + c.rest);
    ASSERT_EQ(c.payloads.size() + 1, r.k.size()) << c.rest;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const Packet& p = r.k[i + 1];
      EXPECT_FALSE(p.pusi);
      EXPECT_EQ(c.payloads[i], p.payload.size()) << c.rest << " packet " << i + 1;
      EXPECT_EQ(c.af_len[i] >= 0, p.has_af) << c.rest;
      if (c.af_len[i] >= 0) {
        EXPECT_EQ(size_t(c.af_len[i]), p.af.size()) << c.rest;
      }
      if (c.af_len[i] > 1) {
        EXPECT_EQ(0, p.af[0]);
      }
      if (c.af_len[i] > 2) {
        EXPECT_EQ(0xFE, p.af[1]) << "first stuffing byte of a finishing PES";
      }
    }
    if (c.fe == 0xFE) {
      EXPECT_EQ(0xFE, r.k[1].af[1]);
    }
  }
}

TEST(TsMux, MiddlePacketsOfAPesThatContinues) {
  // A PES that does not finish its piece: short packets have plain stuffing.
  Cut r = CutPes(1, false, false, 171 + 184 + 100);
  ASSERT_EQ(3u, r.k.size());
  EXPECT_FALSE(r.k[1].has_af);
  ASSERT_TRUE(r.k[2].has_af);
  EXPECT_EQ(100u, r.k[2].payload.size());
  EXPECT_EQ(0xFF, r.k[2].af[1]);
}

// The bytes mix both halves of the index, so the pattern does not repeat every 256 bytes and a
// misplaced block shows. The piece is split into PES packets of 8192 bytes, headers included.
TEST(TsMux, LongPieceReassemblesAndCountersWrap) {
  Packer pk(BasePara());
  Bytes data(60000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 8));
  Bytes out(100000);
  TsMuxFrame f = Frame(1, data.data(), 60000, out.data(), 100000);
  ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
  EXPECT_EQ(60000u, f.dwConsumed);
  std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
  Bytes stream;
  int pes_count = 0;
  for (size_t i = 0; i < k.size(); ++i) {
    EXPECT_EQ(0x21, k[i].pid);
    EXPECT_EQ(i % 16, k[i].cc) << i;
    if (k[i].pusi) ++pes_count;
    stream.insert(stream.end(), k[i].payload.begin(), k[i].payload.end());
  }
  EXPECT_EQ(8, pes_count);  // 7 PES of 8192 bytes and the rest
  // Strip the PES headers and compare the payload.
  Bytes joined;
  size_t i = 0;
  int n = 0;
  while (i < stream.size()) {
    size_t len = 6 + ((stream[i + 4] << 8) | stream[i + 5]);
    size_t hdl = stream[i + 8];
    EXPECT_EQ(n == 0 ? 0x80 : 0x00, stream[i + 7]) << "PTS only in the first PES";
    uint8_t flag = stream[i + 8 + hdl];
    bool last = i + len == stream.size();
    // The flag byte clears bit 1 in the first PES and bit 0 in the last: 0xFD, then 0xFF, then
    // 0xFE. A piece that fits one PES has 0xFC.
    EXPECT_EQ(uint8_t(0xFF & ~(n == 0 ? 2 : 0) & ~(last ? 1 : 0)), flag);
    if (!last) {
      EXPECT_EQ(8192u, len);
    }
    joined.insert(joined.end(), stream.begin() + i + 9 + hdl, stream.begin() + i + len);
    i += len;
    ++n;
  }
  EXPECT_EQ(data, joined);
}

// Too little room is reported in two ways: a plain piece below one packet gives TSMUX_E_ROOM,
// while a key piece that cannot hold PAT, PMT and one PES packet, 3 x 188 = 564 bytes, gives
// TSMUX_E_CAPACITY and must leave the buffer untouched. The same context works again after either
// failure.
TEST(TsMux, CapacityLimits) {
  Bytes data(10, 1);
  {
    Packer pk(BasePara());
    Bytes out(600, 0xEE);
    TsMuxFrame f = Frame(1, data.data(), 10, out.data(), 187);
    EXPECT_EQ(TSMUX_E_ROOM, TSMux_Process(pk.h, &f));
    f.dwOutCap = 188;
    EXPECT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    EXPECT_EQ(188u, f.dwOutFill);
  }
  {
    Packer pk(BasePara());
    Bytes out(600, 0xEE);
    TsMuxFrame f = Frame(3, data.data(), 10, out.data(), 563);
    EXPECT_EQ(TSMUX_E_CAPACITY, TSMux_Process(pk.h, &f));
    for (uint8_t b : out) ASSERT_EQ(0xEE, b);
    f.dwOutCap = 564;
    EXPECT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    EXPECT_EQ(564u, f.dwOutFill);
    for (size_t i = 564; i < out.size(); ++i) ASSERT_EQ(0xEE, out[i]);
  }
  {
    // Kind 6 is invalid, yet the null output is reported first; the kind error shows once a buffer
    // is given.
    Packer pk(BasePara());
    TsMuxFrame f = Frame(6, data.data(), 10, nullptr, 0);
    EXPECT_EQ(TSMUX_E_NULL, TSMux_Process(pk.h, &f));
    Bytes out(400);
    f.pOut = out.data();
    f.dwOutCap = 400;
    EXPECT_EQ(TSMUX_E_KIND, TSMux_Process(pk.h, &f));
    f.dwKind = 1;
    f.dwDataLen = 0;
    EXPECT_EQ(TSMUX_EMPTY, TSMux_Process(pk.h, &f));
  }
  TsMuxCreate cr{};
  Bytes mem(4096);
  void* h = nullptr;
  cr.pMem = mem.data();
  cr.dwSize = 10;
  cr.stPara = BasePara();
  EXPECT_EQ(TSMUX_E_CAPACITY, TSMux_Create(&cr, &h));
  cr.dwSize = 4096;
  cr.stPara.dwStreamFlags = 0;
  EXPECT_EQ(TSMUX_E_STREAMS, TSMux_Create(&cr, &h));
  EXPECT_EQ(TSMUX_E_NULL, TSMux_GetMemSize(nullptr));
}

// One step of 960 is 1024 samples at 48 kHz in 45 kHz units. Tables come with the first piece and
// again once more than 90000 units, two seconds, have passed. They can go out only with a piece,
// so a gap may run over by up to one step.
TEST(TsMux, AudioOnlyHasTablesOnTheAudioClockAndPcrOnAudio) {
  Packer pk(BasePara(TSMUX_STREAM_AUDIO));
  Bytes data(300, 0x33);
  std::vector<uint32_t> table_times;
  const uint32_t step = 960;
  for (uint32_t i = 0; i < 400; ++i) {
    Bytes out(9216);
    TsMuxFrame f = Frame(4, data.data(), 300, out.data(), 9216);
    f.dwPts = f.dwPcr = 1000 + i * step;
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    size_t first_pes = 0;
    if (k[0].pid == 0) {
      table_times.push_back(f.dwPts);
      ASSERT_EQ(0x20, k[1].pid);
      const uint8_t* sec = k[1].payload.data() + 1;
      EXPECT_EQ(0x22, sec[9]) << "PCR on the audio PID";
      size_t S = 3 + (((sec[1] & 3) << 8) | sec[2]);
      EXPECT_EQ(0u, BitCrc(sec, S));
      // Only the audio stream is declared.
      EXPECT_EQ(16u + 16 + 20 + 5 + 12, S);
      first_pes = 2;
    }
    ASSERT_EQ(0x22, k[first_pes].pid);
    EXPECT_EQ(0x10, k[first_pes].af[0] & 0x10) << "every audio PES carries a PCR";
  }
  ASSERT_GE(table_times.size(), 3u);
  EXPECT_EQ(1000u, table_times[0]);
  for (size_t i = 1; i < table_times.size(); ++i) {
    EXPECT_GE(table_times[i] - table_times[i - 1], 90001u);
    EXPECT_LE(table_times[i] - table_times[i - 1], 90001u + step);
  }
}

// A large video frame may be one PES with length 0, which the 16-bit field needs since 3000000
// does not fit. dwConsumed says how far each call came, and the next starts there with bFirstPiece
// cleared. The buffer allows 188 bytes for every 184 of payload, plus eight packets.
TEST(TsMux, WholeFrameMode) {
  TsMuxPara para = BasePara();
  para.dwPacketSize = TSMUX_WHOLE_FRAME_PACKET;
  para.dwDescMask = 0;
  Packer pk(para, true);
  // A 3 MB video unit: PES packets of length 0, two calls.
  Bytes big(3000000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  Bytes out(TSMUX_WHOLE_FRAME_PACKET / 184 * 188 + 188 * 8);
  uint32_t off = 0;
  int calls = 0;
  Bytes joined;
  while (off < big.size()) {
    TsMuxFrame f = Frame(3, big.data() + off, uint32_t(big.size() - off), out.data(),
                         uint32_t(out.size()));
    f.bFirstPiece = calls == 0;
    f.bOnePes = 1;
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    Bytes pes;
    for (const Packet& p : k)
      if (p.pid == 0x21) pes.insert(pes.end(), p.payload.begin(), p.payload.end());
    EXPECT_EQ(0, pes[4]);
    EXPECT_EQ(0, pes[5]);
    joined.insert(joined.end(), pes.begin() + 9 + pes[8], pes.end());
    off += f.dwConsumed;
    ++calls;
  }
  EXPECT_EQ(2, calls);
  EXPECT_EQ(big, joined);

  // Every PMT gets a new version; no descriptors.
  Bytes small(100, 1);
  // The numbering starts at 1 because the first call for the large frame already sent version 0,
  // and its second call sent no tables.
  for (uint32_t v = 1; v < 4; ++v) {
    TsMuxFrame f = Frame(3, small.data(), 100, out.data(), uint32_t(out.size()));
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    const uint8_t* sec = k[1].payload.data() + 1;
    EXPECT_EQ(0xC1 | (v << 1), sec[5]);
    EXPECT_EQ(0, sec[11]) << "program_info_length";
  }

  // Audio PES stay within the 16-bit length field.
  Bytes audio(200000, 7);
  uint32_t left = uint32_t(audio.size());
  size_t total = 0;
  // The 200000 bytes exceed what a length field can state, so they take several calls, each giving
  // one PES whose length field must match its real size. The loop ends only if every call consumes
  // something.
  while (left) {
    TsMuxFrame f = Frame(4, audio.data() + (audio.size() - left), left, out.data(),
                         uint32_t(out.size()));
    f.bOnePes = 1;
    ASSERT_EQ(TSMUX_OK, TSMux_Process(pk.h, &f));
    std::vector<Packet> k = ParseTs(out.data(), f.dwOutFill);
    Bytes pes;
    for (const Packet& p : k)
      if (p.pid == 0x22) pes.insert(pes.end(), p.payload.begin(), p.payload.end());
    size_t len = (pes[4] << 8) | pes[5];
    EXPECT_EQ(pes.size(), len + 6);
    total += f.dwConsumed;
    left -= f.dwConsumed;
  }
  EXPECT_EQ(audio.size(), total);
}

// Checks limits rather than content, so the result code is ignored: kinds 0 and 6, tiny buffers
// and empty pieces are meant to come up. The fixed seed makes a failure repeatable. Stream flags
// are drawn from 1 to 7, because 0 would make creation fail.
TEST(TsMux, RandomCallsStayInsideTheBuffer) {
  std::mt19937 rng(777);
  for (int round = 0; round < 4; ++round) {
    TsMuxPara para = BasePara(1 + rng() % 7);
    para.dwPacketSize = rng() % 3 ? 1024 + rng() % 7200 : TSMUX_WHOLE_FRAME_PACKET;
    Packer pk(para, rng() & 1);
    Bytes data(300000);
    for (auto& b : data) b = uint8_t(rng());
    for (int i = 0; i < 600; ++i) {
      uint32_t cap = rng() % 3 ? rng() % 20000 : rng() % 2000;
      // The 32 bytes behind cap are guards: any write past the stated capacity changes a 0xEE.
      // They also keep the output pointer valid when cap is 0.
      Bytes out(cap + 32, 0xEE);
      uint32_t len = rng() % 4 ? rng() % 5000 : rng() % 300000;
      TsMuxFrame f = Frame(rng() % 7, data.data(), len, out.data(), cap);
      f.bKey = rng() & 1;
      f.bFirstPiece = rng() & 1;
      f.bOnePes = rng() & 1;
      f.dwPts = f.dwPcr = rng();
      TSMux_Process(pk.h, &f);
      ASSERT_LE(f.dwOutFill, cap);
      ASSERT_LE(f.dwConsumed, len);
      for (size_t k = cap; k < out.size(); ++k) ASSERT_EQ(0xEE, out[k]);
    }
  }
}

}  // namespace
