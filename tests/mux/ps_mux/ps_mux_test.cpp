// PS packer: pack and system headers, stream map, PES sizing, private
// units and capacity limits.
#include "ps_mux.h"

#include <gtest/gtest.h>

#include "bit_crc.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One start-code unit: code is the fourth byte of its start code, and off and len cover the whole
// unit with the start code included.
struct Unit {
  uint8_t code;
  size_t off, len;
};

// Splits program-stream bytes into packs, headers and PES packets.
std::vector<Unit> Split(const uint8_t* p, size_t n) {
  std::vector<Unit> out;
  size_t i = 0;
  while (i + 4 <= n) {
    EXPECT_TRUE(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) << "at " << i;
    // Without a start code there is no length to trust, so the walk ends here; the final check on
    // i then reports the bytes left over.
    if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) break;
    uint8_t code = p[i + 3];
    // A pack header has no length field. It is 14 bytes plus the stuffing count in the low three
    // bits of byte 13, so 0xFE there means 14 + 6 = 20. The other units hold a 16-bit length that
    // counts from byte 6.
    size_t len = code == 0xBA ? 14 + (p[i + 13] & 7) : 6 + ((p[i + 4] << 8) | p[i + 5]);
    out.push_back({code, i, len});
    i += len;
  }
  EXPECT_EQ(n, i);
  return out;
}

// Holds a packer together with the memory lent to it. mem must stay alive and keep its size for as
// long as h is used.
struct Packer {
  std::vector<uint8_t> mem;
  void* h = nullptr;
  explicit Packer(const PsMuxPara& para) {
    uint32_t size = 0;
    EXPECT_EQ(PSMUX_OK, PSMux_GetMemSize(&size));
    // The block is filled with a non-zero pattern, so a packer that counted on zeroed memory would
    // misbehave in these tests.
    mem.assign(size, 0xAC);
    PsMuxCreate cr{};
    cr.dwSize = size;
    cr.pMem = mem.data();
    cr.stPara = para;
    EXPECT_EQ(PSMUX_OK, PSMux_Create(&cr, &h));
  }
};

// One video and one audio track, or audio alone. Tests that cut long pieces lower dwPacketSize,
// since the largest PES follows from it: 8192 gives 8180 bytes.
PsMuxPara BasePara(bool audio_only = false) {
  PsMuxPara p{};
  p.dwStreamFlags = audio_only ? PSMUX_STREAM_AUDIO : (PSMUX_STREAM_VIDEO | PSMUX_STREAM_AUDIO);
  p.dwPacketSize = 8192;
  p.dwVideoStreamType = 0x1B;
  p.dwAudioStreamType = 0x0F;
  p.dwPrivateStreamType = 0xBD;
  p.dwDescMask = 0x4F;
  p.dwAudioOnly = audio_only;
  p.dwFrameNumFlag = 1;
  p.dwVideoTrackCount = 1;
  p.dwAudioTrackCount = 1;
  p.dwAudioChannelsMinus1 = 1;
  p.dwAudioSampleRate = 48000;
  p.stFirstTrack.dwFrameInterval = 3600;
  p.stFirstTrack.dwLowBit = 1;
  p.stFirstTrack.dwE = 2;
  // This is a copy, so a test that changes stFirstTrack afterwards has to copy it again for the
  // track entry to follow, as the stream map test does.
  p.stTrack[0].stBody = p.stFirstTrack;
  p.stTrack[0].dwStreamType = 0x1B;
  return p;
}

// Describes a whole frame in one piece, with the output starting empty. In these tests kinds 1 and
// 3 are video, 3 being the key frame, 4 is audio and 5 is private data.
PsMuxFrame Frame(uint32_t kind, uint8_t* data, uint32_t len, uint8_t* out, uint32_t cap) {
  PsMuxFrame f{};
  f.dwKind = kind;
  f.bFirstPiece = f.bLastPiece = f.bPieceStart = f.bPieceEnd = 1;
  f.bKey = kind == 3;
  // Times are in 45 kHz ticks, so 90000 is two seconds and is written as 180000 on the 90 kHz
  // clock.
  f.dwScr = f.dwPts = 90000;
  f.dwFrameNum = 7;
  f.pData = data;
  f.dwDataLen = len;
  f.pOut = out;
  f.dwOutCap = cap;
  f.dwCompanyMark = 23126;
  f.stTime = {2026, 7, 15, 13, 45, 30, 250};
  return f;
}

TEST(PsMux, PackAndSystemHeaderBytes) {
  PsMuxPara para = BasePara();
  Packer pk(para);
  Bytes data(64, 0x11);
  Bytes out(4096);
  PsMuxFrame f = Frame(3, data.data(), 64, out.data(), 4096);
  f.dwScr = 0x12345678;
  f.dwFrameNum = 0x0A0B0C0D;
  ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  std::vector<Unit> u = Split(out.data(), f.dwOutFill);
  // Stops the test before u[0] to u[3] are read, should the packer have written fewer units.
  ASSERT_GE(u.size(), 4u);
  EXPECT_EQ(0xBA, u[0].code);
  EXPECT_EQ(0xBB, u[1].code);
  EXPECT_EQ(0xBC, u[2].code);
  EXPECT_EQ(0xE0, u[3].code);
  // SCR base 0x2468ACF0 (90 kHz), extension 0, program_mux_rate 1.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0xBA, 0x46, 0x46, 0x8D, 0x67, 0x84, 0x01, 0x00, 0x00, 0x07,
                   0xFE, 0xFF, 0xFF, 0x0A, 0x0B, 0x0C, 0x0D}),
            Bytes(out.begin(), out.begin() + 20));
  // The length 0x12 counts the 18 bytes after the first six, so the header fills 24 bytes, from
  // offset 20 to 44.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0x7D, 0x03, 0x04, 0xE1, 0x7F,
                   0xE0, 0xE0, 0x80, 0xC0, 0xC0, 0x08, 0xBD, 0xE0, 0x80, 0xBF, 0xE0, 0x80}),
            Bytes(out.begin() + 20, out.begin() + 44));
}

// A number is replaced by 0xFF bytes when its four bytes contain 00 00 01. 256 is 00 00 01 00 and
// 0x2000001 is 02 00 00 01, so both go; 512 is 00 00 02 00 and stays, as does 0.
TEST(PsMux, FrameNumbersThatWouldMimicAStartCodeAreBlanked) {
  struct Case {
    uint32_t n;
    Bytes b16_19;
  } cases[] = {
      {0, {0, 0, 0, 0}},          {1, {0xFF, 0xFF, 0xFF, 0xFF}}, {2, {0, 0, 0, 2}},
      {255, {0, 0, 0, 0xFF}},     {256, {0xFF, 0xFF, 0xFF, 0xFF}}, {511, {0xFF, 0xFF, 0xFF, 0xFF}},
      {512, {0, 0, 2, 0}},        {0x1000001, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x1000002, {1, 0, 0, 2}},  {0x2000001, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Packer pk(BasePara());
    Bytes data(16, 0x22);
    Bytes out(2048);
    PsMuxFrame f = Frame(1, data.data(), 16, out.data(), 2048);
    f.dwFrameNum = c.n;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    // The pack header opens the output, and its six stuffing bytes sit at 14 to 19: two of 0xFF,
    // then the frame number, high byte first.
    EXPECT_EQ(c.b16_19, Bytes(out.begin() + 16, out.begin() + 20)) << c.n;
  }
  // Without the frame-number flag the stuffing is all 0xFF.
  PsMuxPara para = BasePara();
  para.dwFrameNumFlag = 0;
  Packer pk(para);
  Bytes data(16, 0x22), out(2048);
  PsMuxFrame f = Frame(1, data.data(), 16, out.data(), 2048);
  ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), Bytes(out.begin() + 16, out.begin() + 20));
}

// Reads the stream map at p (start code on) and checks its lengths and CRC.
struct MapView {
  uint8_t version;
  Bytes prog;  // program descriptors
  struct Es {
    uint8_t type, id;
    Bytes info;
  };
  std::vector<Es> es;
};
MapView ReadMap(const uint8_t* p, size_t len) {
  MapView m;
  EXPECT_EQ(len, size_t(6 + ((p[4] << 8) | p[5])));
  // The CRC covers the map from its start code up to the four bytes that store it, high byte
  // first.
  EXPECT_EQ(BitCrc(p, len - 4), uint32_t(p[len - 4] << 24 | p[len - 3] << 16 | p[len - 2] << 8 |
                                         p[len - 1]));
  m.version = p[6] & 0x1F;
  // The program descriptors start at byte 10, and a two-byte length of the stream entries follows
  // them. With 36 bytes of descriptors that length stands at byte 46 and the first entry at 48.
  size_t pil = (p[8] << 8) | p[9];
  m.prog.assign(p + 10, p + 10 + pil);
  size_t i = 10 + pil;
  size_t esl = (p[i] << 8) | p[i + 1];
  i += 2;
  size_t end = i + esl;
  // The entries have to end exactly where the CRC begins; a wrong length in either descriptor loop
  // shows up here or at the check after the walk.
  EXPECT_EQ(len - 4, end);
  while (i + 4 <= end) {
    MapView::Es e;
    e.type = p[i];
    e.id = p[i + 1];
    size_t il = (p[i + 2] << 8) | p[i + 3];
    e.info.assign(p + i + 4, p + i + 4 + il);
    m.es.push_back(e);
    // An entry is type, id and a two-byte info length, then the info itself, so it takes 4 + il
    // bytes.
    i += 4 + il;
  }
  EXPECT_EQ(end, i);
  return m;
}

// The plain map has 36 bytes of program descriptors. Encryption adds its 8-byte descriptor for 44,
// and with 16 video tracks just the 16-byte basic descriptor is left.
TEST(PsMux, StreamMapLayoutAndCrc) {
  struct Case {
    const char* name;
    uint32_t video_tracks;
    uint32_t scan;
    uint32_t mfi;
    bool encrypted;
    uint32_t stream_kind;
    size_t prog_len;
    uint16_t version;
  } cases[] = {
      {"plain", 1, 0, 0, false, 0, 36, 0x0100},
      {"scan field", 1, 1, 0, false, 0, 36, 0x0103},
      {"mfi", 1, 0, 1, false, 132, 36, 0x0102},
      {"encrypted", 1, 0, 0, true, 0, 44, 0x0100},
      {"16 tracks", 16, 0, 0, false, 133, 16, 0x0100},
  };
  for (const Case& c : cases) {
    PsMuxPara para = BasePara();
    para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
    para.dwVideoTrackCount = c.video_tracks;
    para.dwMfiVersion = c.mfi;
    para.stFirstTrack.dwScan = c.scan;
    for (uint32_t t = 0; t < 16; ++t) {
      // Alternating types show that with several tracks the type comes from the track entry. The
      // single-track cases expect 0x1B, which is also what entry 0 holds.
      para.stTrack[t].dwStreamType = t % 2 ? 0x24 : 0x1B;
      para.stTrack[t].dwTrackDescPresent = 1;
      para.stTrack[t].byTrackInfo[0] = uint8_t(t);
      para.stTrack[t].stBody = para.stFirstTrack;
    }
    Packer pk(para);
    Bytes data(40, 0x33), out(8192);
    PsMuxFrame f = Frame(3, data.data(), 40, out.data(), 8192);
    f.dwStreamKind = c.stream_kind;
    if (c.encrypted) f.stEncrypt = {2, 2, 1, 1, 0};
    if (c.mfi) f.stMfi.wVersion = 2;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr)) << c.name;
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    ASSERT_EQ(0xBC, u[2].code) << c.name;
    MapView m = ReadMap(out.data() + u[2].off, u[2].len);
    EXPECT_EQ(0, m.version);
    ASSERT_EQ(c.prog_len, m.prog.size()) << c.name;
    EXPECT_EQ(0x40, m.prog[0]);
    EXPECT_EQ(c.version, (m.prog[4] << 8) | m.prog[5]) << c.name;
    if (c.encrypted) {
      EXPECT_EQ((Bytes{0x80, 6, 0, 1, 0x01, 0x21, 0x02, 0x01}),
                Bytes(m.prog.begin() + 36, m.prog.end()));
      // Scrambling control = the variant byte.
      EXPECT_EQ(0x20, out[u[3].off + 6] & 0x30);
    }
    // The two extra entries are the audio track and the private stream, in that order after the
    // video tracks; 16 video tracks make 18.
    ASSERT_EQ(c.video_tracks + 2, m.es.size()) << c.name;
    for (uint32_t t = 0; t < c.video_tracks; ++t) {
      EXPECT_EQ(0xE0 + t, m.es[t].id);
      EXPECT_EQ(c.video_tracks > 1 ? (t % 2 ? 0x24 : 0x1B) : 0x1B, m.es[t].type);
      ASSERT_GE(m.es[t].info.size(), 16u);
      EXPECT_EQ(0x42, m.es[t].info[0]);
      if (c.mfi) {
        // The video descriptor takes the first 16 bytes of the info, so the splice descriptor with
        // tag 0x47 starts at 16.
        EXPECT_EQ(0x47, m.es[t].info[16]) << c.name;
      }
      if (c.stream_kind == 133) {
        // The 16-byte video descriptor and the 20-byte track descriptor make 36. The latter puts
        // two bytes of tag and length and the letters Z and V before the track info, so its first
        // info byte, set to t above, stands at 16 + 4 = 20.
        ASSERT_EQ(36u, m.es[t].info.size());
        EXPECT_EQ(0x41, m.es[t].info[16]);
        EXPECT_EQ(t, m.es[t].info[20]);
      }
    }
    const MapView::Es& a = m.es[c.video_tracks];
    EXPECT_EQ(0x0F, a.type);
    EXPECT_EQ(0xC0, a.id);
    EXPECT_EQ(12u, a.info.size());
    EXPECT_EQ(0xBD, m.es.back().id);
    EXPECT_TRUE(m.es.back().info.empty());
  }
}

TEST(PsMux, MapVersionAdvancesAndWraps) {
  Packer pk(BasePara());
  Bytes data(8, 0x44), out(4096);
  // The version has five bits and goes up by one with every map, so the packer has to be kept
  // across the calls. Call 32 is back at 0 and call 33 at 1, under the three high bits that stay
  // set.
  for (uint32_t i = 0; i < 34; ++i) {
    PsMuxFrame f = Frame(3, data.data(), 8, out.data(), 4096);
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    EXPECT_EQ(0xE0 | (i % 32), out[u[2].off + 6]);
  }
}

// One PES packet of a piece, its header fields parsed.
struct PesView {
  uint8_t id;
  size_t total;
  uint8_t b6, b7, hdl;
  Bytes priv;  // header bytes after the PTS
  size_t payload;
};
// Skips five time bytes when a PTS is present, so in a packet that also has a DTS, priv would
// begin with the DTS; the decode time test reads the raw bytes instead. The payload is what
// remains after 9 + hdl: 116 - 9 - 7 = 100.
PesView ReadPes(const uint8_t* p, size_t len) {
  PesView v{};
  v.id = p[3];
  v.total = len;
  v.b6 = p[6];
  v.b7 = p[7];
  v.hdl = p[8];
  size_t pts = (p[7] & 0x80) ? 5 : 0;
  v.priv.assign(p + 9 + pts, p + 9 + v.hdl);
  v.payload = len - 9 - v.hdl;
  return v;
}

// A PES is 9 fixed bytes, 5 for a PTS, the private unit, at least one 0xFF with the flag byte, and
// the data, padded with 0xFF to a multiple of four. 101 audio bytes come to 9 + 5 + 2 + 101 = 117,
// so three more bytes give 120 and a header length of 10. The five-byte mfi form is not padded and
// stays at 121.
TEST(PsMux, PesSizing) {
  // The first byte is the count of the bytes that follow.
  const uint8_t vz3[4] = {3, 0xA1, 0xB2, 0xC3};
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t len;
    bool pts;
    uint32_t mfi;  // 0 none, 1 four-byte form, 2 five-byte form
    const uint8_t* vz;
    uint32_t hdl, total;
    Bytes priv;
  } cases[] = {
      {"100 audio", 4, 100, true, 0, nullptr, 7, 116, {0xFF, 0xF8}},
      {"101 audio", 4, 101, true, 0, nullptr, 10, 120, {0xFF, 0xFF, 0xFF, 0xFF, 0xF8}},
      {"102 audio", 4, 102, true, 0, nullptr, 9, 120, {0xFF, 0xFF, 0xFF, 0xF8}},
      {"103 audio", 4, 103, true, 0, nullptr, 8, 120, {0xFF, 0xFF, 0xF8}},
      {"100 no pts", 4, 100, false, 0, nullptr, 3, 112, {0xFF, 0xFF, 0xF8}},
      {"100 private vz", 5, 100, true, 0, vz3, 15, 124,
       {'V', 'Z', 0x14, 3, 0xA1, 0xB2, 0xC3, 0xFF, 0xFF, 0xF8}},
      {"100 mfi short", 4, 100, true, 1, nullptr, 11, 120, {0xFF, 0x5D, 0x13, 0xFF, 0xFF, 0xF8}},
      {"100 mfi long", 4, 100, true, 2, nullptr, 12, 121,
       {'Z', 0x9D, 1, 3, 'V', 0xFF, 0xF8}},
      {"vz ignored in mfi mode", 5, 100, true, 1, vz3, 11, 120,
       {0xFF, 0x6F, 0x13, 0xFF, 0xFF, 0xF8}},
  };
  for (const Case& c : cases) {
    PsMuxPara para = BasePara();
    para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
    // A non-zero version here turns the mfi bytes on; wVersion 2 in the frame, set further down,
    // then selects the five-byte form.
    para.dwMfiVersion = c.mfi ? 1 : 0;
    Packer pk(para);
    Bytes data(c.len, 0x55), out(2048);
    PsMuxFrame f = Frame(c.kind, data.data(), c.len, out.data(), 2048);
    // The first piece of a frame is the one that carries the PTS, so clearing this gives the case
    // without it.
    f.bFirstPiece = c.pts;
    f.dwMfiSeq = 1;
    f.dwMfiSum = 3;
    f.dwMfiFlag = 1;
    if (c.mfi == 2) f.stMfi.wVersion = 2;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, c.vz)) << c.name;
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    ASSERT_FALSE(u.empty());
    // Whatever headers come before it, the PES is the last unit.
    const Unit& pes = u.back();
    PesView v = ReadPes(out.data() + pes.off, pes.len);
    EXPECT_EQ(c.hdl, v.hdl) << c.name;
    EXPECT_EQ(c.total, v.total) << c.name;
    EXPECT_EQ(c.len, v.payload) << c.name;
    EXPECT_EQ(c.pts ? 0x80 : 0x00, v.b7) << c.name;
    EXPECT_EQ(c.priv, v.priv) << c.name;
    EXPECT_EQ(c.len, f.dwConsumed);
  }
}

// A decode time goes beside the presentation time only where it differs;
// the sizing takes the ten bytes of both fields, and only the first PES of
// the piece carries them.
TEST(PsMux, DecodeTimeBesideThePresentationTime) {
  struct Case {
    const char* name;
    bool given;
    uint32_t dts;
    uint8_t b7;
    uint32_t hdl, total;
  } cases[] = {
      {"no decode time", false, 0, 0x80, 7, 116},
      {"the same as the PTS", true, 90000, 0x80, 7, 116},
      {"earlier", true, 90000 - 3600, 0xC0, 15, 124},
  };
  // With both times the packet needs 9 + 10 + 2 + 100 = 121 bytes and is padded to 124, which
  // makes the header length 15. A decode time equal to the PTS of 90000 set by Frame leaves the
  // size at 116.
  for (const Case& c : cases) {
    Packer pk(BasePara());
    Bytes data(100, 0x33), out(4096);
    PsMuxFrame f = Frame(1, data.data(), 100, out.data(), 4096);
    f.bDts = c.given;
    f.dwDts = c.dts;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr)) << c.name;
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    const uint8_t* pes = out.data() + u.back().off;
    EXPECT_EQ(c.b7, pes[7]) << c.name;
    EXPECT_EQ(c.hdl, pes[8]) << c.name;
    EXPECT_EQ(c.total, u.back().len) << c.name;
    if (c.b7 == 0xC0) {
      // PTS 180000 and DTS 172800 on the 90 kHz clock, prefixes 3 and 1.
      EXPECT_EQ((Bytes{0x31, 0x00, 0x0B, 0x7E, 0x41, 0x11, 0x00, 0x0B, 0x46, 0x01}), Bytes(pes + 9, pes + 19));
    }
  }
  // A piece longer than one PES: the decode time stands in the first only.
  PsMuxPara para = BasePara();
  para.dwPacketSize = 1024;
  Packer pk(para);
  Bytes data(3000, 0x44), out(8192);
  PsMuxFrame f = Frame(1, data.data(), 3000, out.data(), 8192);
  f.bDts = 1;
  f.dwDts = 90000 - 1800;
  ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  int with_dts = 0, pes_count = 0;
  for (const Unit& x : Split(out.data(), f.dwOutFill)) {
    if (x.code != 0xE0) continue;
    ++pes_count;
    with_dts += out[x.off + 7] == 0xC0;
    if (pes_count > 1) {
      EXPECT_EQ(0x00, out[x.off + 7]);
    }
  }
  // At packet size 1024 a PES has at most 1012 bytes, of which at least 11 are header, so 3000
  // bytes cannot fit in two.
  EXPECT_GT(pes_count, 2);
  EXPECT_EQ(with_dts, 1);
}

// The largest PES is the packet size less 12, so 8192 gives 8180 and 1024 gives 1012. At 70000 it
// stops at 65484, because the PES length field has 16 bits. The first packet needs 16 bytes of
// header, so 996 data bytes just fill 1012 and one more opens a second packet.
TEST(PsMux, LongPieceIsCutAtThePesLimit) {
  struct Case {
    uint32_t packet_size;
    uint32_t len;
    std::vector<size_t> totals;
  } cases[] = {
      {8192, 20000, {8180, 8180, 3680}},
      {70000, 100000, {65484, 34544}},
      {1024, 1012 - 16, {1012}},
      {1024, 1012 - 15, {1012, 16}},
  };
  for (const Case& c : cases) {
    PsMuxPara para = BasePara();
    para.dwPacketSize = c.packet_size;
    Packer pk(para);
    Bytes data(c.len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    Bytes out(200000);
    PsMuxFrame f = Frame(1, data.data(), c.len, out.data(), uint32_t(out.size()));
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    EXPECT_EQ(c.len, f.dwConsumed);
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    // The one unit besides the PES packets is the pack header; a kind 1 frame gets no system
    // header or map.
    ASSERT_EQ(c.totals.size() + 1, u.size()) << c.len;
    Bytes joined;
    for (size_t i = 1; i < u.size(); ++i) {
      PesView v = ReadPes(out.data() + u[i].off, u[i].len);
      EXPECT_EQ(c.totals[i - 1], v.total) << c.len << " packet " << i;
      bool first = i == 1, last = i + 1 == u.size();
      EXPECT_EQ(first ? 0x80 : 0x00, v.b7);
      EXPECT_EQ(first ? 0x04 : 0x00, v.b6 & 0x04) << "alignment only on the first packet";
      EXPECT_EQ(0x08, v.b6 & 0x08) << "priority for a P piece";
      uint8_t flag = v.priv.back();
      // The first packet clears bit 1 and the last clears bits 0 and 2. That makes 0xFD for the
      // first of several, 0xFF in the middle, 0xFA for the last and 0xF8 for a lone packet.
      EXPECT_EQ(uint8_t(0xFF & ~(first ? 2 : 0) & ~(last ? 5 : 0)), flag);
      const uint8_t* pl = out.data() + u[i].off + 9 + v.hdl;
      joined.insert(joined.end(), pl, pl + v.payload);
    }
    EXPECT_EQ(data, joined);
  }
}

// With bOnePes a call stops after one PES and reports in dwConsumed how far it came. The caller
// passes the rest of the piece next time with bPieceStart cleared, which keeps the headers from
// being repeated. At 8180 bytes per PES, 20000 bytes take three calls.
TEST(PsMux, OnePesPerCallContinuesAcrossCalls) {
  PsMuxPara para = BasePara();
  Packer pk(para);
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  Bytes joined;
  uint32_t off = 0;
  int calls = 0;
  bool piece_start = true;
  while (off < data.size()) {
    Bytes out(9216);
    PsMuxFrame f = Frame(3, data.data() + off, uint32_t(data.size() - off), out.data(), 9216);
    f.bPieceStart = piece_start;
    f.bOnePes = 1;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    ASSERT_GT(f.dwConsumed, 0u);
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    const Unit& pes = u.back();
    PesView v = ReadPes(out.data() + pes.off, pes.len);
    EXPECT_EQ(calls == 0 ? 4u : 1u, u.size()) << "pack, system header and map only first";
    joined.insert(joined.end(), out.data() + pes.off + 9 + v.hdl,
                  out.data() + pes.off + pes.len);
    off += f.dwConsumed;
    piece_start = false;
    ++calls;
  }
  EXPECT_EQ(3, calls);
  EXPECT_EQ(data, joined);
}

// Payload of every PES packet in the output.
std::vector<Bytes> Payloads(const uint8_t* p, size_t n) {
  std::vector<Bytes> out;
  for (const Unit& u : Split(p, n)) {
    // These three have no PES header, so ReadPes would take their contents for one.
    if (u.code == 0xBA || u.code == 0xBB || u.code == 0xBC) continue;
    PesView v = ReadPes(p + u.off, u.len);
    const uint8_t* pl = p + u.off + 9 + v.hdl;
    out.emplace_back(pl, pl + v.payload);
  }
  return out;
}

// A unit that starts with 01 01 and does not fit one PES is split into units with a 12-byte header
// of their own. The header bytes are 1 1, a length, three bytes copied from the original, the unit
// count and the unit index. Joining the parts without their headers has to give the data back.
TEST(PsMux, LongPrivateUnitsBecomeSelfContainedUnits) {
  // Around one, two and three PES limits (1012 at packet size 1024).
  for (uint32_t len : {996u, 1000u, 1004u, 1996u, 2000u, 2004u, 2008u, 2012u, 3000u, 3040u}) {
    for (bool one_pes : {false, true}) {
      PsMuxPara para = BasePara();
      para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
      para.dwPacketSize = 1024;
      Packer pk(para);
      Bytes data(len);
      for (size_t i = 12; i < len; ++i) data[i] = uint8_t(i * 3);
      const uint8_t head[12] = {0x01, 0x01, 0, 0, 0x00, 0x07, 0x80, 0, 0, 0xFF, 0, 0};
      std::memcpy(data.data(), head, 12);
      // The packer gets a writable pointer to data, so the comparison needs its own copy.
      Bytes original = data;
      Bytes all;
      uint32_t off = 0;
      bool start = true;
      while (off < len) {
        Bytes out(4096);
        PsMuxFrame f = Frame(5, data.data() + off, len - off, out.data(), 4096);
        f.bPieceStart = start;
        f.bOnePes = one_pes;
        ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr)) << len;
        all.insert(all.end(), out.begin(), out.begin() + f.dwOutFill);
        off += f.dwConsumed;
        start = false;
      }
      std::vector<Bytes> units = Payloads(all.data(), all.size());
      // A PES with a PTS has 16 bytes of header, so up to 996 bytes the unit stays whole and keeps
      // its own header.
      if (len + 16 <= 1012) {
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(original, units[0]);
        continue;
      }
      ASSERT_GE(units.size(), 2u) << len;
      Bytes joined;
      for (size_t i = 0; i < units.size(); ++i) {
        const Bytes& un = units[i];
        ASSERT_GE(un.size(), 16u);
        EXPECT_EQ(0u, un.size() % 4);
        EXPECT_EQ(0x01, un[0]);
        EXPECT_EQ(0x01, un[1]);
        // The length counts the 32-bit words after the first four bytes: a unit of 996 bytes
        // stores (996 - 4) / 4 = 248.
        EXPECT_EQ((un.size() - 4) / 4, size_t((un[2] << 8) | un[3])) << len << " unit " << i;
        EXPECT_EQ(units.size(), un[7]) << len << " count";
        EXPECT_EQ(i, un[8]) << len;
        EXPECT_EQ(Bytes(head + 4, head + 7), Bytes(un.begin() + 4, un.begin() + 7));
        joined.insert(joined.end(), un.begin() + 12, un.end());
      }
      EXPECT_EQ(Bytes(original.begin() + 12, original.end()), joined) << len;
    }
  }
}

// The piece starts with 00 07 instead of 01 01, so it is spread over PES packets as plain bytes
// and no unit headers are added.
TEST(PsMux, PrivatePieceOfOtherKindIsNotCut) {
  PsMuxPara para = BasePara();
  para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
  para.dwPacketSize = 1024;
  Packer pk(para);
  Bytes data(2000, 0x5A);
  data[0] = 0x00;
  data[1] = 0x07;
  Bytes original = data;
  Bytes out(8192);
  PsMuxFrame f = Frame(5, data.data(), 2000, out.data(), 8192);
  ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  std::vector<Bytes> p = Payloads(out.data(), f.dwOutFill);
  // The first packet holds at most 1012 - 16 = 996 bytes and a later one 1012 - 11 = 1001;
  // together that is 1997, three short of the 2000 here.
  ASSERT_EQ(3u, p.size());
  Bytes joined;
  for (const Bytes& b : p) joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(original, joined);
}

TEST(PsMux, ShortPrivatePieceKeepsWhatItHolds) {
  PsMuxPara para = BasePara();
  para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
  Packer pk(para);
  // Filled with 0x01, these pieces begin like a unit that can be split but are shorter than its
  // 12-byte header, so they have to come out unchanged.
  for (uint32_t len : {4u, 8u}) {
    Bytes data(len, 0x01), out(2048);
    PsMuxFrame f = Frame(5, data.data(), len, out.data(), 2048);
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    std::vector<Bytes> p = Payloads(out.data(), f.dwOutFill);
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(data, p[0]);
  }
  // Private data has to come in multiples of four bytes, and six is refused.
  Bytes odd(6), out(2048);
  PsMuxFrame f = Frame(5, odd.data(), 6, out.data(), 2048);
  EXPECT_EQ(PSMUX_E_PRIVATE_LEN, PSMux_Process(pk.h, &f, nullptr));
}

TEST(PsMux, ErrorsAndSkips) {
  PsMuxPara para = BasePara();
  para.dwVideoTrackCount = 2;
  para.dwTimeSync = 1;
  Packer pk(para);
  Bytes data(32, 1), out(4096);
  PsMuxFrame f = Frame(6, data.data(), 32, out.data(), 4096);
  EXPECT_EQ(PSMUX_E_KIND, PSMux_Process(pk.h, &f, nullptr));
  f = Frame(1, data.data(), 32, out.data(), 4096);
  // Track numbers count from 0 within their kind: two video tracks allow 0 and 1, and the single
  // audio track allows 0.
  f.dwTrack = 2;
  EXPECT_EQ(PSMUX_E_KIND, PSMux_Process(pk.h, &f, nullptr));
  f = Frame(4, data.data(), 32, out.data(), 4096);
  f.dwTrack = 1;
  EXPECT_EQ(PSMUX_E_KIND, PSMux_Process(pk.h, &f, nullptr));
  // Second video track: written only at the first track's time.
  f = Frame(1, data.data(), 32, out.data(), 4096);
  f.dwPts = 1000;
  ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  f = Frame(1, data.data(), 32, out.data(), 4096);
  f.dwTrack = 1;
  f.dwPts = 1001;
  // With dwTimeSync set, a PTS of 1001 does not match the 1000 of track 0, so the frame is passed
  // over with its own return code and no output.
  EXPECT_EQ(PSMUX_SKIPPED, PSMux_Process(pk.h, &f, nullptr));
  EXPECT_EQ(0u, f.dwOutFill);
  f.dwPts = 1000;
  EXPECT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
  // A 20-byte pack header comes first, so offset 23 is the stream id byte of the PES, 0xE0 plus
  // the track number.
  EXPECT_EQ(0xE1, out[20 + 3]);

  EXPECT_EQ(PSMUX_E_NULL, PSMux_Process(nullptr, &f, nullptr));
  EXPECT_EQ(PSMUX_E_NULL, PSMux_GetMemSize(nullptr));
  para.dwAudioTrackCount = 17;
  EXPECT_EQ(0u, PSMux_SetPara(pk.h, &para));
  PsMuxCreate cr{};
  void* h = nullptr;
  EXPECT_EQ(PSMUX_E_NULL, PSMux_Create(&cr, &h));
}

TEST(PsMux, EveryTrackHasAClockSlot) {
  // 16 video and 16 audio tracks: audio track 15 uses the 32nd slot.
  PsMuxPara para = BasePara();
  para.dwVideoTrackCount = 16;
  para.dwAudioTrackCount = 16;
  Packer pk(para);
  Bytes data(40, 0x12), out(4096);
  for (uint32_t t = 0; t < 16; ++t) {
    PsMuxFrame v = Frame(1, data.data(), 40, out.data(), 4096);
    v.dwTrack = t;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &v, nullptr));
    PsMuxFrame a = Frame(4, data.data(), 40, out.data(), 4096);
    a.dwTrack = t;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &a, nullptr));
    // Next to video an audio frame starts no pack, so its PES is at the very start of the output
    // and byte 3 is the stream id.
    EXPECT_EQ(0xC0 + t, out[3]);
  }
}

// Without key frames to trigger it, the map is repeated once more than 90000 ticks, two seconds,
// have passed since the last one. Frames are 960 ticks apart, so 93 steps (89280) are too few and
// 94 (90240) bring the next map; hence the window of one step above 90001.
TEST(PsMux, AudioOnlyMapsFollowTheAudioClock) {
  Packer pk(BasePara(true));
  Bytes data(200, 0x66);
  std::vector<uint32_t> map_times;
  const uint32_t step = 960;  // 1024 samples at 48 kHz, 45 kHz ticks
  for (uint32_t i = 0; i < 400; ++i) {
    Bytes out(2048);
    PsMuxFrame f = Frame(4, data.data(), 200, out.data(), 2048);
    f.dwPts = f.dwScr = 5000 + i * step;
    ASSERT_EQ(PSMUX_OK, PSMux_Process(pk.h, &f, nullptr));
    std::vector<Unit> u = Split(out.data(), f.dwOutFill);
    EXPECT_EQ(0xBA, u[0].code) << "every audio frame starts a pack";
    for (const Unit& x : u)
      if (x.code == 0xBC) map_times.push_back(f.dwPts);
  }
  ASSERT_GE(map_times.size(), 3u);
  EXPECT_EQ(5000u, map_times[0]);
  for (size_t i = 1; i < map_times.size(); ++i) {
    EXPECT_GE(map_times[i] - map_times[i - 1], 90001u);
    EXPECT_LE(map_times[i] - map_times[i - 1], 90001u + step);
  }
}

TEST(PsMux, CapacityIsNeverPassed) {
  // Key video frames need pack, system header and map; piece mode has PES
  // packets far longer than the buffer.
  for (uint32_t packet_size : {8192u, 0xFFFFFFFFu}) {
    // Small capacities are tried one by one, as that is where the headers stop fitting; from 200
    // on a step of 97 is enough to vary the remainder modulo four.
    for (uint32_t cap = 0; cap < 9300; cap += (cap < 200 ? 1 : 97)) {
      PsMuxPara para = BasePara();
      para.dwPacketSize = packet_size;
      Packer pk(para);
      Bytes data(30000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
      // The 64 bytes past the capacity are a guard zone: any change to their 0xEE is a write
      // beyond the limit.
      Bytes out(cap + 64, 0xEE);
      PsMuxFrame f = Frame(3, data.data(), 30000, out.data(), cap);
      f.bOnePes = 1;
      uint32_t ret = PSMux_Process(pk.h, &f, nullptr);
      for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(0xEE, out[i]) << cap;
      // A call that does not fit must fail before its first write, leaving fill, consumed count
      // and buffer untouched, so the caller can repeat it with more room.
      if (ret != PSMUX_OK) {
        EXPECT_EQ(PSMUX_E_CAPACITY, ret);
        EXPECT_EQ(0u, f.dwOutFill) << cap;
        EXPECT_EQ(0u, f.dwConsumed);
        for (size_t i = 0; i < cap; ++i) ASSERT_EQ(0xEE, out[i]) << "nothing written";
        continue;
      }
      EXPECT_LE(f.dwOutFill, cap);
      std::vector<Unit> u = Split(out.data(), f.dwOutFill);
      PesView v = ReadPes(out.data() + u.back().off, u.back().len);
      EXPECT_EQ(f.dwConsumed, v.payload);
      EXPECT_EQ(0u, v.total % 4) << cap;
    }
  }
}

TEST(PsMux, RandomPiecesStayInsideTheBuffer) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  PsMuxPara para = BasePara();
  para.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
  para.dwVideoTrackCount = 3;
  para.dwAudioTrackCount = 2;
  para.dwPacketSize = 1024 + rng() % 70000;
  Packer pk(para);
  Bytes data(70000);
  for (auto& b : data) b = uint8_t(rng());
  for (int i = 0; i < 3000; ++i) {
    uint32_t cap = rng() % 12000;
    Bytes out(cap + 32, 0xEE);
    // Two draws in three stay below 3000 bytes, and the others go up to 69999 for pieces of many
    // packets.
    uint32_t len = rng() % 3 ? rng() % 3000 : rng() % 70000;
    PsMuxFrame f = Frame(rng() % 7, data.data(), len, out.data(), cap);
    // Rounded down to a multiple of four, since other private lengths are refused at once and
    // would test nothing further.
    if (f.dwKind == 5) f.dwDataLen &= ~3u;
    f.bFirstPiece = rng() & 1;
    f.bLastPiece = rng() & 1;
    f.bPieceStart = rng() & 1;
    f.bPieceEnd = rng() & 1;
    f.bKey = rng() & 1;
    f.bOnePes = rng() & 1;
    // Values run past the three video and two audio tracks, and the kind goes up to 6, so refused
    // calls are mixed with accepted ones on the same packer.
    f.dwTrack = rng() % 5;
    f.dwPts = f.dwScr = rng();
    f.dwFrameNum = rng();
    // One call in four starts with output already in the buffer, up to a completely full one. The
    // fill may then grow or stay but never drop below its start.
    f.dwOutFill = rng() % 4 ? 0 : rng() % (cap + 1);
    uint32_t fill0 = f.dwOutFill;
    uint8_t vz[15];
    vz[0] = uint8_t(rng() % 16);
    // The return code is left unchecked because errors are expected here; the bounds below have to
    // hold either way.
    PSMux_Process(pk.h, &f, rng() & 1 ? vz : nullptr);
    ASSERT_LE(f.dwOutFill, cap);
    ASSERT_GE(f.dwOutFill, fill0);
    ASSERT_LE(f.dwConsumed, f.dwDataLen);
    for (size_t k = cap; k < out.size(); ++k) ASSERT_EQ(0xEE, out[k]);
    if (f.dwKind == 5 && len >= 12) data[0] = uint8_t(rng() % 2 ? 1 : 8);
  }
}

}  // namespace
