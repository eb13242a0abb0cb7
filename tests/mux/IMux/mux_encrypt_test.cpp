// The writer's encrypted-unit layout, unit by unit, and the record that goes
// ahead of a frame whose encrypted bytes would read as start codes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/unit_forms.h"
#include "byte_builders.h"
#include "mpeg2_feed.h"
#include "mux_encrypt.h"
#include "veltrane.h"

namespace {

using vt::imux::MuxUnit;
using vt::imux::MuxUnitTable;
using Bytes = std::vector<uint8_t>;
using vt::test::Cat;
using vt::test::Filler;
// Must hold at least 32 bytes, since the 256-bit types expand it in full. Muxer and Expect read
// the same key.
constexpr const uint8_t* kKey = vt::test::kCipherTestKey;

// Everything not named stays zero, the frame type included; a test that depends on that sets it
// afterwards.
MuxFramePara Para(uint32_t type, uint32_t video, uint32_t audio = 0) {
  MuxFramePara p{};
  p.dwTargetFormat = IMUX_TARGET_PS;
  p.dwEncryptType = type;
  p.dwVideoCodec = video;
  p.dwAudioCodec = audio;
  return p;
}

// Expected encryption of one unit: the whole blocks of the first 4096 bytes
// (three rounds: the first block only) behind the head.
Bytes Expect(const Bytes& unit, uint32_t head, uint32_t type) {
  Bytes out = unit;
  // With fewer than 16 bytes behind the head there is no whole block, and the unit has to come out
  // unchanged.
  if (unit.size() < head + 16) return out;
  vt::AesSchedule s;
  if (type == 1 || type == 20) {
    vt::Aes128ExpandKeyRounds(kKey, 3, &s);
    // Types 1 and 20 touch one block, bytes head to head + 15; whatever follows stays clear.
    vt::AesEncryptBlock(s, out.data() + head, out.data() + head);
  } else {
    // Types 4, 19 and 22 use a 256-bit key schedule; what else reaches this branch uses 128 bits.
    const bool aes256 = type == 4 || type == 22 || type == 19;
    vt::AesExpandKey(kKey, aes256 ? 256 : 128, &s);
    vt::AesEncryptEcb(s, out.data() + head, out.size() - head);
  }
  return out;
}

// The frame's units in one buffer with room behind it, as the mux manager
// hands frames to a muxer that writes into them.
struct Frame {
  Bytes buf;
  // Holds raw pointers into buf, so a copied Frame would still point at the original's bytes.
  MuxUnitTable table{};
  explicit Frame(const std::vector<Bytes>& units) {
    size_t total = 0;
    for (const Bytes& u : units) total += u.size();
    // The 0xEE filling marks room not yet written, which lets a test see where the writer stopped.
    buf.assign(total + IMUX_FRAME_SPARE, 0xEE);
    size_t at = 0;
    for (const Bytes& u : units) {
      std::memcpy(buf.data() + at, u.data(), u.size());
      table.stUnit[table.dwUnitCount++] = MuxUnit{buf.data() + at, static_cast<uint32_t>(u.size()), 0};
      at += u.size();
    }
  }
  // Reads pointer and length as the table has them now, so after encryption it shows a unit that
  // has moved or grown.
  Bytes Unit(uint32_t i) const {
    const MuxUnit& u = table.stUnit[i];
    return Bytes(u.pData, u.pData + u.dwLen);
  }
};

// Chooses the writer by type: three rounds for 1 and 20, the prefixed one for prefix types on
// video, plain AES for the rest. A prefix type on audio therefore takes the plain path.
uint32_t Encrypt(const MuxFramePara& p, MuxUnitTable* t, uint32_t kind) {
  if (p.dwEncryptType == 1 || p.dwEncryptType == 20) return vt::imux::imux_encrypt_3round(&p, t, kKey, kind);
  if (vt::imux::EncryptTypeHasPrefix(p.dwEncryptType) && kind == vt::imux::kEncryptKindVideo)
    return vt::imux::imux_encrypt_aes_prefixed(&p, t, kKey, kind);
  return vt::imux::imux_encrypt_aes(&p, t, kKey, kind);
}

TEST(MuxEncrypt, UnitLayouts) {
  const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
  // The SOS marker is at offset 2 and its length field, 12, at offset 4. The segment ends at 4 +
  // 12 = 16, the head expected for MJPEG.
  const Bytes jpeg_head = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* name;
    uint32_t type, video, audio, kind;
    Bytes unit;
    // Bytes left clear at the front. For H.264 that is the start code alone, so the NAL header is
    // encrypted too; for H.265 the two header bytes are added, 4 + 2 = 6. AAC keeps its 7-byte
    // ADTS header. The 5000-byte unit has 4996 bytes behind the head, of which 256 * 16 = 4096 are
    // encrypted.
    uint32_t head;
  } const kCases[] = {
      {"H.264 4-byte, 20 bytes behind", 21, VIDEO_H264, 0, 1, Cat({sc4, {0x65}, Filler(20, 1)}), 4},
      {"H.264 3-byte", 2, VIDEO_H264, 0, 1, Cat({sc3, {0x41}, Filler(40, 2)}), 3},
      {"H.265 keeps its NAL header", 22, VIDEO_H265, 0, 1, Cat({sc4, {0x26, 0x01}, Filler(60, 3)}), 6},
      {"MPEG-4", 4, VIDEO_MPEG4, 0, 1, Cat({sc3, {0xB6}, Filler(50, 4)}), 3},
      {"MJPEG up to the end of SOS", 21, VIDEO_MJPEG, 0, 1, Cat({jpeg_head, Filler(40, 5)}), 16},
      {"MJPEG without SOS from byte 0", 21, VIDEO_MJPEG, 0, 1, Filler(40, 6), 0},
      {"AAC frame of 100 bytes", 2, VIDEO_H264, AUDIO_AAC, 2, Filler(100, 7), 7},
      {"G.711 from byte 0", 21, VIDEO_H264, AUDIO_G711A, 2, Filler(33, 8), 0},
      {"head + 15 stays clear", 21, VIDEO_H264, 0, 1, Cat({sc4, {0x65}, Filler(14, 9)}), 4},
      {"5000 bytes: 256 blocks", 21, VIDEO_H264, 0, 1, Cat({sc4, {0x65}, Filler(4995, 10)}), 4},
      {"three rounds: the first block", 20, VIDEO_H264, 0, 1, Cat({sc4, {0x65}, Filler(60, 11)}), 4},
      {"three rounds, AAC", 1, VIDEO_H264, AUDIO_AAC, 2, Filler(60, 12), 7},
      {"prefixed type on audio: no prefix", 18, VIDEO_H264, AUDIO_AAC, 2, Filler(60, 13), 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const MuxFramePara p = Para(c.type, c.video, c.audio);
    Frame f({c.unit});
    ASSERT_EQ(Encrypt(p, &f.table, c.kind), IMUX_OK);
    EXPECT_EQ(f.Unit(0), Expect(c.unit, c.head, c.type));
    // The table keeps the first byte behind the head as it was before encryption, since the buffer
    // no longer shows it. For H.264 that is the NAL header.
    EXPECT_EQ(f.table.stUnit[0].dwClearNalByte, c.head < c.unit.size() ? c.unit[c.head] : 0u);
  }
}

TEST(MuxEncrypt, LengthPrefixGrowsEachUnitAndKeepsTheLaterOnes) {
  const Bytes a = Cat({{0, 0, 0, 1, 0x67}, Filler(65, 1)});  // 70 bytes
  const Bytes b = Cat({{0, 0, 1, 0x68}, Filler(8, 2)});      // shorter than its head + 16
  const Bytes c = Cat({{0, 0, 1, 0x65}, Filler(20000, 3)});  // three-byte field
  const MuxFramePara p = Para(18, VIDEO_H264);
  Frame f({a, b, c});
  // The prefix goes between the clear head and the encrypted bytes and counts what follows the
  // head: 66, 9 and 20001. These take two, one and three length bytes, each followed by 0x40.
  ASSERT_EQ(vt::imux::imux_encrypt_aes_prefixed(&p, &f.table, kKey, 1), IMUX_OK);
  ASSERT_EQ(f.table.dwUnitCount, 3u);
  // A 70-byte unit behind a 4-byte head: 0x40, 66, 0x40; it grows to 73.
  const Bytes ea = Expect(a, 4, 18);
  EXPECT_EQ(f.Unit(0), Cat({Bytes(ea.begin(), ea.begin() + 4), {0x40, 66, 0x40}, Bytes(ea.begin() + 4, ea.end())}));
  // 12 bytes are too few to encrypt behind a 3-byte head, yet the unit still gets its prefix, so a
  // reader can step over it.
  EXPECT_EQ(f.Unit(1), Cat({Bytes(b.begin(), b.begin() + 3), {9, 0x40}, Bytes(b.begin() + 3, b.end())}));
  const Bytes ec = Expect(c, 3, 18);
  // 20001 is 0x4E21, so the field reads 0x80, 0x4E, 0x21.
  const uint32_t v = static_cast<uint32_t>(c.size() - 3);
  EXPECT_EQ(f.Unit(2), Cat({Bytes(ec.begin(), ec.begin() + 3), {uint8_t(0x80 | (v >> 16)), uint8_t(v >> 8), uint8_t(v), 0x40},
                            Bytes(ec.begin() + 3, ec.end())}));
  // Back to back in the buffer, within the room behind the frame.
  EXPECT_EQ(f.table.stUnit[1].pData, f.table.stUnit[0].pData + 73);
  EXPECT_EQ(f.table.stUnit[2].pData, f.table.stUnit[1].pData + b.size() + 2);
  // The prefixes add 3 + 2 + 4 = 9 bytes. The next byte must still be the filling, so nothing was
  // written beyond them.
  EXPECT_EQ(f.table.stUnit[2].pData + f.table.stUnit[2].dwLen, f.buf.data() + a.size() + b.size() + c.size() + 9);
  EXPECT_EQ(f.buf[a.size() + b.size() + c.size() + 9], 0xEE);
}

TEST(MuxEncrypt, RefusedTypesAndArguments) {
  Frame f({Cat({{0, 0, 0, 1, 0x65}, Filler(40, 1)})});
  const MuxFramePara aes192 = Para(3, VIDEO_H264);
  // The three writers check the type on their own, so a caller that picks the wrong one still gets
  // a refusal.
  EXPECT_EQ(vt::imux::imux_encrypt_aes(&aes192, &f.table, kKey, 1), IMUX_E_SUPPORT);
  EXPECT_EQ(vt::imux::imux_encrypt_3round(&aes192, &f.table, kKey, 1), IMUX_E_SUPPORT);
  EXPECT_EQ(vt::imux::imux_encrypt_aes_prefixed(&aes192, &f.table, kKey, 1), IMUX_E_SUPPORT);
  const MuxFramePara ok = Para(21, VIDEO_H264);
  EXPECT_EQ(vt::imux::imux_encrypt_aes(&ok, &f.table, nullptr, 1), IMUX_E_PARA);
  EXPECT_EQ(vt::imux::imux_encrypt_aes(&ok, nullptr, kKey, 1), IMUX_E_PARA);
}

// The most a frame grows: a prefix on each of 127 units, within the room the
// mux manager leaves behind a frame (the buffer ends there).
TEST(MuxEncrypt, PrefixGrowthStaysWithinTheSpare) {
  Bytes frame;
  for (int i = 0; i < 127; ++i) {
    // 16401 bytes follow the 3-byte head, enough for a three-byte length field. With the 0x40 that
    // is 4 bytes per unit, 508 for the frame.
    const Bytes u = Cat({{0, 0, 1, 0x41}, Filler(16400, uint8_t(i))});
    frame.insert(frame.end(), u.begin(), u.end());
  }
  Bytes buf = frame;
  // The room must be added before the split, because the unit table keeps pointers into buf and a
  // later resize could move it.
  buf.resize(frame.size() + IMUX_FRAME_SPARE);
  MuxFramePara p = Para(19, VIDEO_H264);
  MuxUnitTable t{};
  ASSERT_EQ(vt::imux::imux_split_units(&p, 0x1B, &t, buf.data(), uint32_t(frame.size())), IMUX_OK);
  ASSERT_EQ(t.dwUnitCount, 127u);
  ASSERT_EQ(vt::imux::imux_encrypt_aes_prefixed(&p, &t, kKey, 1), IMUX_OK);
  const MuxUnit& last = t.stUnit[126];
  EXPECT_EQ(last.pData + last.dwLen, buf.data() + frame.size() + 127 * 4);
  EXPECT_LE(127u * 4, IMUX_FRAME_SPARE);
}

// When the record is needed: a reader that cuts at start codes would cut the
// frame elsewhere.
TEST(MuxEncrypt, RecordNeed) {
  const Bytes next3 = Cat({{0, 0, 1, 0x41}, Filler(30, 2)});
  const Bytes next4 = Cat({{0, 0, 0, 1, 0x41}, Filler(30, 2)});
  struct Case {
    const char* name;
    // The bytes stand for units already encrypted; the query just reads them. A 00 ahead of 00 00
    // 01 would read as a 4-byte start code and move the cut one byte forward.
    std::vector<Bytes> units;
    bool need;
  } const kCases[] = {
      {"plain units", {Cat({{0, 0, 0, 1, 0x65}, Filler(30, 1)}), next3}, false},
      {"00 00 01 behind the head", {Cat({{0, 0, 0, 1, 0x65}, Filler(10, 1), {0, 0, 1}, Filler(10, 1)}), next3}, true},
      {"a last 00 before a 3-byte start code", {Cat({{0, 0, 0, 1, 0x65}, Filler(30, 1), {0}}), next3}, true},
      {"a last 00 before a 4-byte start code", {Cat({{0, 0, 0, 1, 0x65}, Filler(30, 1), {0}}), next4}, false},
      {"a unit without a start code", {Filler(30, 1), Cat({{0, 0, 1}, Filler(10, 1), {0, 0, 1}, Filler(10, 1)})}, false},
  };
  const MuxFramePara p = Para(21, VIDEO_H264);
  for (const Case& c : kCases) {
    Frame f(c.units);
    EXPECT_EQ(vt::imux::imux_units_need_record(&p, &f.table, 1), c.need) << c.name;
  }
}

TEST(MuxEncrypt, RecordOfAMultiTrackFrame) {
  Frame f({Cat({{0, 0, 0, 1, 0x65}, Filler(300, 1)}), Cat({{0, 0, 1, 0x41}, Filler(4, 2)})});
  MuxFramePara p = Para(21, VIDEO_H264);
  uint8_t rec[vt::units::kListRecordCapacity];
  // The call returns the record's length. The units have 305 and 8 bytes: 305 is 0x131, seen as
  // 0x21, 0x31, and 8 takes a single byte.
  ASSERT_EQ(vt::imux::imux_build_unit_record(&p, &f.table, rec), 12u);
  EXPECT_EQ(Bytes(rec, rec + 12), (Bytes{0, 21, 0, 2, 0x2F, 2, 0x21, 0x31, 8, 0, 0, 0}));
  p.dwMultiTrack = 1;
  p.dwTrackCount = 2;
  p.dwTrackIndex = 1;
  // The codec is set on the track that dwTrackIndex names. The unit part 2, 0x21, 0x31, 8 stays as
  // before, but four more bytes come ahead of it.
  p.stTrack[1].dwVideoCodec = VIDEO_H264;
  ASSERT_EQ(vt::imux::imux_build_unit_record(&p, &f.table, rec), 16u);
  EXPECT_EQ(Bytes(rec, rec + 16), (Bytes{0, 21, 0, 3, 0x3F, 0, 0, 0, 0xE1, 2, 0x21, 0x31, 8, 0, 0, 0}));
}

// The query the mux manager asks before it hands a frame over.
TEST(MuxEncrypt, FrameBufferQuery) {
  struct Case {
    uint32_t target, type, frame_type, video;
    // 0 means the frame is not written into. In these rows that holds for type 0, private frames,
    // MPEG-2 video and the TS target; type 18 grows the frame because of its prefixes.
    uint32_t want;
  } const kCases[] = {
      {IMUX_TARGET_PS, 0, FRAME_TYPE_I, VIDEO_H264, 0},
      {IMUX_TARGET_PS, 21, FRAME_TYPE_I, VIDEO_H264, IMUX_WRITES_IN_PLACE},
      {IMUX_TARGET_PS_ALT, 20, FRAME_TYPE_AUDIO, VIDEO_H264, IMUX_WRITES_IN_PLACE},
      {IMUX_TARGET_PS, 18, FRAME_TYPE_P, VIDEO_H265, IMUX_WRITES_GROWING},
      {IMUX_TARGET_PS, 21, FRAME_TYPE_PRIVATE, VIDEO_H264, 0},
      {IMUX_TARGET_PS, 21, FRAME_TYPE_I, VIDEO_MPEG2, 0},
      {IMUX_TARGET_TS, 21, FRAME_TYPE_I, VIDEO_H264, 0},
  };
  for (const Case& c : kCases) {
    MuxFramePara p = Para(c.type, c.video);
    p.dwTargetFormat = c.target;
    p.dwFrameType = c.frame_type;
    EXPECT_EQ(IMUX_WritesIntoFrame(&p), c.want) << c.target << " " << c.type << " " << c.frame_type;
  }
}

}  // namespace
