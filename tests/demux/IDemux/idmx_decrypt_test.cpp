// The reader's side of encrypted elementary data: unit layouts, round trips
// through the writer's encryption, crafted units for the faults the reader
// and writer guard against, and damaged encrypted program streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "IDemux.h"
#include "Manager/IDMXDecrypt.h"
#include "Manager/IDMXPrivate.h"
#include "crypto/aes.h"
#include "byte_builders.h"
#include "files.h"
#include "mpeg2_feed.h"
#include "mpeg2_test_util.h"
#include "mux_encrypt.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vt::test::Cat;
using vt::test::Filler;
constexpr const uint8_t* kKey = vt::test::kCipherTestKey;
using vt::imux::MuxUnit;
using vt::imux::MuxUnitTable;


// What a writer produced over n bytes (whole blocks): three rounds, AES-128
// or AES-256 by the declared type, block by block.
void EncryptBlocks(uint8_t* p, size_t n, uint32_t stream_type) {
  vt::AesSchedule s;
  if (stream_type == 1 || stream_type == 17)
    vt::Aes128ExpandKeyRounds(kKey, 3, &s);
  else
    vt::AesExpandKey(kKey, stream_type == 3 || stream_type == 19 ? 256 : 128, &s);
  for (size_t i = 0; i + 16 <= n; i += 16) vt::AesEncryptBlock(s, p + i, p + i);
}

// ---- unit layouts, the reader's side -------------------------------------------------

TEST(IdmxDecrypt, Crc32AndKeyLengths) {
  const char* t = "123456789";
  EXPECT_EQ(idmx_crc32(reinterpret_cast<const uint8_t*>(t), 9), 0xE7E67603u);
  EXPECT_EQ(idmx_crc32(nullptr, 9), 0u);
  vt::AesSchedule s;
  EXPECT_EQ(idmx_aes_expand_key(kKey, 100, &s), -2);
  EXPECT_EQ(idmx_aes_set_decrypt_key(kKey, 192, &s), 0);
  EXPECT_EQ(idmx_aes_set_decrypt_key(nullptr, 128, &s), -1);
}

TEST(IdmxDecrypt, UnitLayouts) {
  const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes zav_head = {1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0};
  struct Range {
    size_t at, len;
  };
  struct Case {
    const char* name;
    uint32_t codec, type;
    Bytes frame;
    std::vector<Range> covered;  // where the frame is decrypted
    uint32_t result;
  } const kCases[] = {
      {"H.264 of 100 bytes: six blocks", VIDEO_H264, 2, Cat({sc4, {0x65}, Filler(95, 1)}), {{4, 96}}, 0},
      {"H.264 unit of 19 bytes stays clear", VIDEO_H264, 2, Cat({sc4, {0x65}, Filler(14, 2)}), {}, 0},
      {"H.264 head + 16", VIDEO_H264, 2, Cat({sc3, {0x41}, Filler(15, 3)}), {{3, 16}}, 0},
      {"two H.264 units", VIDEO_H264, 2, Cat({sc4, {0x67}, Filler(40, 4), sc3, {0x65}, Filler(30, 5)}),
       {{4, 32}, {48, 16}}, 0},
      {"H.265 keeps its NAL header", VIDEO_H265, 3, Cat({sc4, {0x26, 1}, Filler(50, 6)}), {{6, 48}}, 0},
      {"SVAC keeps its start code", VIDEO_SVAC, 2, Cat({sc4, {0x26}, Filler(40, 7)}), {{4, 32}}, 0},
      {"MPEG-2 video, three rounds over the whole frame", VIDEO_MPEG2, 1, Filler(100, 8), {{0, 96}}, 0},
      {"H.264, three rounds over the first block", VIDEO_H264, 1, Cat({sc4, {0x65}, Filler(60, 9)}), {{4, 16}}, 0},
      {"MPEG-4", VIDEO_MPEG4, 2, Cat({sc3, {0xB6}, Filler(40, 10)}), {{3, 32}}, 0},
      {"MJPEG up to the end of SOS", VIDEO_MJPEG, 2, Cat({jpeg, Filler(40, 11)}), {{16, 32}}, 0},
      {"MJPEG without SOS", VIDEO_MJPEG, 2, Filler(60, 12), {}, 0x80000006},
      {"AAC", AUDIO_AAC, 2, Filler(100, 13), {{7, 80}}, 0},
      {"AAC, three rounds over every block", AUDIO_AAC, 1, Filler(60, 14), {{7, 48}}, 0},
      {"AAC shorter than its header", AUDIO_AAC, 2, Filler(6, 15), {}, 0x80000006},
      {"G.711 from byte 0", AUDIO_G711A, 2, Filler(40, 16), {{0, 32}}, 0},
      {"older video blocks", VIDEO_ZAV264, 2, Cat({zav_head, Filler(40, 17), zav_head, Filler(40, 18)}),
       {{20, 32}, {80, 32}}, 0},
      {"5000 bytes: 4096 of them", VIDEO_H264, 2, Cat({sc4, {0x65}, Filler(4995, 19)}), {{4, 4096}}, 0},
      {"another type", VIDEO_H264, 17, Cat({sc4, {0x65}, Filler(40, 20)}), {}, 0x8000000D},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The reader undoes what the writer did in the covered ranges, and
    // touches nothing else.
    Bytes frame = c.frame;
    const Bytes want = c.frame;
    for (const Range& r : c.covered) EncryptBlocks(frame.data() + r.at, r.len, c.type);
    IdmxUnitList units;
    EXPECT_EQ(idmx_decrypt_units(frame.data(), uint32_t(frame.size()), c.codec, c.type, kKey, nullptr, &units),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(frame, want);
    }
  }
}

// A list decides the units only when its lengths add up to the frame; a
// list that wraps a 32-bit sum does not.
TEST(IdmxDecrypt, UnitListMustAddUpWithoutWrapping) {
  const Bytes a = Cat({{0, 0, 0, 1, 0x65}, Filler(40, 1)});
  const Bytes b = Cat({{0, 0, 1, 0x41}, Filler(35, 2)});
  const Bytes plain = Cat({a, b});
  Bytes enc = plain;
  EncryptBlocks(enc.data() + 4, 32, 2);
  EncryptBlocks(enc.data() + a.size() + 3, 32, 2);
  const uint32_t L = uint32_t(enc.size());
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;
  } const kCases[] = {
      {"exact", {uint32_t(a.size()), uint32_t(b.size())}},
      {"one byte short", {uint32_t(a.size()), uint32_t(b.size() - 1)}},
      {"wrapping", {L + 8, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF,
                    0x1FFFFFFF}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IdmxNalList list{};
    list.count = uint32_t(c.lengths.size());
    std::copy(c.lengths.begin(), c.lengths.end(), list.lengths);
    Bytes frame = enc;  // exactly the frame: a write past it is caught
    IdmxUnitList units;
    ASSERT_EQ(idmx_decrypt_units(frame.data(), L, VIDEO_H264, 2, kKey, &list, &units), 0u);
    EXPECT_EQ(frame, plain);
    EXPECT_EQ(units.nCount, 2u);
  }
  IdmxNalList list{};
  list.count = 1;
  list.lengths[0] = L + 1;
  IdmxUnitList units;
  EXPECT_EQ(idmx_split_units_by_list(enc.data(), L, VIDEO_H264, &units, &list), 0x80000006u);
  EXPECT_EQ(list.count, 0u);
}

// A walk reads up to 128 units: later units of the writer's 127 are
// decrypted too.
TEST(IdmxDecrypt, WalksUpTo128Units) {
  Bytes plain, enc;
  for (int i = 0; i < 127; ++i) {
    const Bytes u = Cat({{0, 0, 1, 0x41}, Filler(20, uint8_t(i))});
    Bytes e = u;
    EncryptBlocks(e.data() + 3, 16, 2);
    plain.insert(plain.end(), u.begin(), u.end());
    enc.insert(enc.end(), e.begin(), e.end());
  }
  IdmxUnitList units;
  ASSERT_EQ(idmx_decrypt_units(enc.data(), uint32_t(enc.size()), VIDEO_H264, 2, kKey, nullptr, &units), 0u);
  EXPECT_EQ(units.nCount, 127u);
  EXPECT_EQ(enc, plain);
}

// Length fields: undone and removed; a field or marker that claims more than
// the frame holds is refused.
TEST(IdmxDecrypt, LengthFields) {
  const Bytes body = Filler(0x510, 3);
  const Bytes plain = Cat({{0, 0, 0, 1, 0x65}, body});
  // 0x45 0x10: n = 1 and V = 0x510 (the unit's bytes behind its head).
  Bytes enc = Cat({{0, 0, 0, 1}, {0x45, 0x10, 0x40}, {0x65}, body});
  EncryptBlocks(enc.data() + 7, 0x510, 18);
  IdmxUnitList units;
  ASSERT_EQ(idmx_decrypt_length_prefixed(enc.data(), uint32_t(enc.size()), VIDEO_H264, 18, kKey, &units),
            int32_t(plain.size()));
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + long(plain.size())), plain);
  EXPECT_EQ(units.astUnit[0].nPrefix, 3u);

  struct Case {
    const char* name;
    Bytes frame;
  } const kCases[] = {
      // V counts one byte more than follows the marker: the field's own
      // bytes must be counted too.
      {"a field n + 1 bytes too long", Cat({{0, 0, 0, 1}, {0x40, 0x16, 0x40}, Filler(20, 4)})},
      {"a field that runs past the frame", Cat({{0, 0, 0, 1}, {0xC0, 0x01}})},
      // The trailing-byte count of marker bit 5 comes from behind the unit.
      {"bit 5 on the last unit", Cat({{0, 0, 0, 1}, {0x14, 0x60}, Filler(20, 5)})},
  };
  for (const Case& c : kCases) {
    Bytes f = c.frame;
    EXPECT_EQ(idmx_decrypt_length_prefixed(f.data(), uint32_t(f.size()), VIDEO_H264, 18, kKey, &units),
              int32_t(0x80000006u))
        << c.name;
  }
  // Bit 5 on a unit with a unit behind it: the count is that unit's first
  // byte (a start code's zero) and nothing more is dropped.
  Bytes two = Cat({{0, 0, 0, 1}, {0x14, 0x60}, Filler(20, 6), {0, 0, 1}, {0x10, 0x40}, Filler(16, 7)});
  EXPECT_EQ(idmx_decrypt_length_prefixed(two.data(), uint32_t(two.size()), VIDEO_H264, 18, kKey, &units),
            int32_t(two.size() - 4));
}

// ---- round trips through the writer's forms ------------------------------------------

struct Codec {
  const char* name;
  uint32_t video, audio;
  std::vector<Bytes> frames;
};

std::vector<Bytes> SplitAt(const Bytes& es, const Bytes& marker) {
  std::vector<Bytes> out;
  size_t start = std::string::npos;
  for (size_t i = 0; i + marker.size() <= es.size(); ++i) {
    if (!std::equal(marker.begin(), marker.end(), es.begin() + long(i))) continue;
    if (start != std::string::npos) out.emplace_back(es.begin() + long(start), es.begin() + long(i));
    start = i;
  }
  if (start != std::string::npos) out.emplace_back(es.begin() + long(start), es.end());
  return out;
}

std::vector<Codec> Codecs() {
  auto fixture = [](const char* f) { return vt::test::ReadFileBytes(vt::test::FixturePath(f)); };
  std::vector<Codec> c;
  auto first = [](std::vector<Bytes> v, size_t n) {
    if (v.size() > n) v.resize(n);
    return v;
  };
  c.push_back({"H.264", VIDEO_H264, 0, first(vt::test::SplitAnnexB(fixture("video/h264_slices4_aud.h264"), false), 4)});
  c.push_back({"H.265", VIDEO_H265, 0, first(vt::test::SplitAnnexB(fixture("video/h265_slices2_aud.h265"), true), 4)});
  // MPEG-4 Part 2: the headers stay with the first picture.
  std::vector<Bytes> m4v = SplitAt(fixture("encrypt/testsrc2.m4v"), {0, 0, 1, 0xB6});
  c.push_back({"MPEG-4", VIDEO_MPEG4, 0, first(m4v, 4)});
  c.push_back({"MJPEG", VIDEO_MJPEG, 0, first(SplitAt(fixture("encrypt/testsrc2.mjpeg"), {0xFF, 0xD8, 0xFF}), 3)});
  c.push_back({"AAC", VIDEO_H264, AUDIO_AAC, first(vt::test::SplitAdts(fixture("mux/aac48.aac")), 6)});
  return c;
}

// The declared type a reader meets for each type the writer applies.
uint32_t StreamType(uint32_t mux_type) {
  switch (mux_type) {
    case 1:
    case 20: return 1;
    case 2:
    case 21: return 2;
    case 4:
    case 22: return 3;
    default: return mux_type;
  }
}

// Encrypts one frame as the PS muxer does and reads it back as IDemux does
// (the unit-length list when the writer makes one). The frame after.
Bytes RoundTrip(const Codec& c, uint32_t type, const Bytes& frame, uint32_t* result) {
  const bool audio = c.audio != 0;
  const uint32_t kind = audio ? vt::imux::kEncryptKindAudio : vt::imux::kEncryptKindVideo;
  MuxFramePara p{};
  p.dwTargetFormat = IMUX_TARGET_PS;
  p.dwVideoCodec = c.video;
  p.dwAudioCodec = c.audio;
  p.dwEncryptType = type;
  p.bySourceEncrypted = 0;
  Bytes buf = frame;
  buf.resize(frame.size() + IMUX_FRAME_SPARE);
  MuxUnitTable t{};
  const uint32_t st = vt::imux::imux_codec_to_stream_type(audio ? c.audio : c.video);
  EXPECT_EQ(vt::imux::imux_split_units(&p, st, &t, buf.data(), uint32_t(frame.size())), 0u);
  uint32_t r;
  if (type == 1 || type == 20)
    r = vt::imux::imux_encrypt_3round(&p, &t, kKey, kind);
  else if (vt::imux::EncryptTypeHasPrefix(type) && !audio)
    r = vt::imux::imux_encrypt_aes_prefixed(&p, &t, kKey, kind);
  else
    r = vt::imux::imux_encrypt_aes(&p, &t, kKey, kind);
  EXPECT_EQ(r, 0u);
  IdmxNalList list{};
  bool with_list = false;
  if (!audio && vt::imux::EncryptTypeHasRecord(type) && vt::imux::imux_units_need_record(&p, &t, kind)) {
    uint8_t rec[vt::units::kListRecordCapacity];
    const uint32_t n = vt::imux::imux_build_unit_record(&p, &t, rec);
    with_list = vt::units::ParseList(rec + 4, n - 4, true, &list) == vt::units::ListResult::kOk;
  }
  // The frame as it reaches the reader: its units back to back.
  Bytes out;
  for (uint32_t i = 0; i < t.dwUnitCount; ++i) out.insert(out.end(), t.stUnit[i].pData, t.stUnit[i].pData + t.stUnit[i].dwLen);
  const uint32_t rt = StreamType(type);
  IdmxUnitList units;
  const uint32_t codec = audio ? c.audio : c.video;
  if (rt >= 17 && !audio) {
    const int32_t n = idmx_decrypt_length_prefixed(out.data(), uint32_t(out.size()), codec, rt, kKey, &units);
    *result = n < 0 ? uint32_t(n) : 0;
    if (n >= 0) out.resize(size_t(n));
  } else {
    *result = idmx_decrypt_units(out.data(), uint32_t(out.size()), codec, rt, kKey, with_list ? &list : nullptr, &units);
  }
  return out;
}

// decrypt(encrypt(x)) = x for every codec and type where the two sides
// agree; where they differ each side keeps to its own rules.
TEST(IdmxDecrypt, RoundTripsThroughTheWriter) {
  const uint32_t kTypes[] = {1, 2, 4, 18, 19, 20, 21, 22};
  for (const Codec& c : Codecs()) {
    ASSERT_GE(c.frames.size(), 3u) << c.name;
    for (uint32_t type : kTypes) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      for (size_t i = 0; i < c.frames.size(); ++i) {
        const Bytes& x = c.frames[i];
        uint32_t result = 0;
        const Bytes back = RoundTrip(c, type, x, &result);
        const bool three_rounds = type == 1 || type == 20;
        const bool prefixed = type == 18 || type == 19;
        if (c.audio != 0 && three_rounds) {
          // The writer covers the first block behind the ADTS header, the
          // reader undoes three rounds over every whole block of the frame.
          Bytes want = x;
          if (want.size() >= 7 + 32)
            vt::AesBytewiseDecrypt(want.data() + 7 + 16, want.size() - 7 - 16, kKey, 3);
          EXPECT_EQ(result, 0u);
          EXPECT_EQ(back, want) << "frame " << i;
        } else if (prefixed && c.video == VIDEO_MJPEG) {
          // The reader looks for length fields behind start codes, which an
          // MJPEG frame has none of: the frame stays as the writer left it.
          EXPECT_EQ(result, 0u);
          EXPECT_EQ(back.size(), x.size() + vt::units::LengthPrefixSize(uint32_t(x.size()))) << "frame " << i;
        } else if (prefixed && c.video == VIDEO_MPEG4) {
          // The writer keeps 3 bytes of an MPEG-4 unit clear, the reader
          // looks for the field behind the start code and 2 bytes.
          EXPECT_NE(back, x) << "frame " << i;
        } else {
          EXPECT_EQ(result, 0u);
          EXPECT_EQ(back, x) << "frame " << i;
        }
      }
    }
  }
}

// ---- crafted units through the PS writer and reader -----------------------------------

// A unit whose encrypted bytes are chosen: the plaintext is the chosen
// ciphertext decrypted with the key. Byte 8 of the first block is varied
// until the plaintext begins with a slice NAL header the writer's splitter
// keeps.
Bytes UnitWithCiphertext(const Bytes& head, Bytes ciphertext) {
  vt::AesSchedule enc, dec;
  vt::AesExpandKey(kKey, 128, &enc);
  vt::AesInvertSchedule(enc, &dec);
  for (int n = 0; n < 256; ++n) {
    ciphertext[8] = uint8_t(n);
    Bytes plain = ciphertext;
    vt::AesDecryptEcb(dec, plain.data(), plain.size());
    const uint8_t t = plain[0] & 0x1F;
    if ((plain[0] & 0x80) == 0 && (t == 1 || t == 5)) return Cat({head, plain});
  }
  ADD_FAILURE() << "no plaintext with a slice header";
  return {};
}

// An I-frame through the PS muxer with an AES-128 key (type 21): the
// stream, and the number of unit-length records in it.
Bytes EncryptedPs(const Bytes& frame, size_t* records) {
  vt::test::FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  vt::test::MuxFeed mux(cfg);
  EXPECT_EQ(IMUX_SetEncryptKey(mux.handle(), kKey, 16), 0u);
  MuxFramePara p = mux.BasePara();
  p.dwFrameType = FRAME_TYPE_I;
  p.dwEncryptType = 21;
  p.dwTimeStamp = 40;
  EXPECT_EQ(mux.Input(&p, frame), 0u);
  *records = 0;
  for (const vt::test::Piece& piece : mux.pieces()) *records += piece.info.dwDataType == MUX_OUTPUT_PRIVATE;
  return mux.Stream(true);
}

// The same, back through the PS demuxer with the key: the frame's bytes.
Bytes ThroughPs(const Bytes& frame, size_t* records) {
  const Bytes ps = EncryptedPs(frame, records);
  // The frames are made up: the container's frame kind stands in for a
  // failed analysis (flags 0x80).
  void* h = idmxtest::CreatePs(0x84);
  EXPECT_EQ(IDMX_SetDecryptKey(h, kKey, 128, 1), 0u);
  const idmxtest::FeedResult r = idmxtest::Feed(h, ps, {});
  IDMX_Destroy(h);
  EXPECT_TRUE(r.errors.empty());
  for (const idmxtest::Frame& f : r.frames)
    if (f.codec == VIDEO_H264) return f.data;
  return {};
}

TEST(IdmxDecrypt, CraftedCiphertextsTravelWithTheirRecord) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  Bytes inner = Filler(48, 1);
  inner[20] = 0, inner[21] = 0, inner[22] = 1;  // 00 00 01 inside the ciphertext
  Bytes ends_in_zero = Filler(32, 2);
  ends_in_zero.back() = 0;  // the ciphertext's last byte before a 3-byte start code
  struct Case {
    const char* name;
    Bytes frame;
  } const kCases[] = {
      {"00 00 01 in the encrypted part",
       Cat({sps, pps, UnitWithCiphertext({0, 0, 0, 1}, inner), Filler(5, 3)})},
      {"a last 00 before a 3-byte start code",
       Cat({sps, pps, UnitWithCiphertext({0, 0, 0, 1}, ends_in_zero), {0, 0, 1, 0x65}, Filler(40, 4)})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes& frame = c.frame;
    size_t records = 0;
    const Bytes back = ThroughPs(frame, &records);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(back, frame);
  }
}

// A frame of more units than a frame's unit table holds, encrypted with a
// unit whose ciphertext mimics a start code, passed through a second PS
// writer without keys (as a stream left encrypted is): the second writer
// cuts the frame by the list that came with it, so the key still opens it.
TEST(IdmxDecrypt, PassedThroughFrameKeepsItsUnitsByItsList) {
  Bytes inner = Filler(64, 9);
  inner[40] = 0, inner[41] = 0, inner[42] = 1;
  Bytes frame = {0, 0, 0, 1, 0x09, 0xF0};
  for (int i = 0; i < 70; ++i) {
    const Bytes unit = i == 35 ? UnitWithCiphertext({0, 0, 1}, inner) : Cat({{0, 0, 1, 0x21}, Filler(30, uint8_t(i))});
    frame.insert(frame.end(), unit.begin(), unit.end());
  }
  size_t records = 0;
  const Bytes ps = EncryptedPs(frame, &records);
  ASSERT_EQ(records, 1u);
  // Left encrypted, as a reader without a key hands it on: the list, then the frame.
  const idmxtest::FeedResult kept = idmxtest::FeedPs(ps, {}, 0x0C);
  ASSERT_EQ(kept.frames.size(), 2u);
  ASSERT_EQ(kept.frames[0].private_type, 21u);
  vt::test::FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  vt::test::MuxFeed second(cfg);
  MuxFramePara q = second.BasePara();
  q.dwPrivateCodec = CODEC_PRIVATE;
  q.dwTimeStamp = 40;
  q.dwFrameType = FRAME_TYPE_PRIVATE;
  q.dwPrivateType = 21;
  ASSERT_EQ(second.Input(&q, kept.frames[0].data), 0u);
  q.dwFrameType = FRAME_TYPE_I;
  q.dwEncryptType = 21;
  q.bySourceEncrypted = 1;
  ASSERT_EQ(second.Input(&q, kept.frames[1].data), 0u);
  void* h = idmxtest::CreatePs(0x84);
  ASSERT_EQ(IDMX_SetDecryptKey(h, kKey, 128, 1), 0u);
  const idmxtest::FeedResult r = idmxtest::Feed(h, second.Stream(true), {});
  IDMX_Destroy(h);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].data, frame);
}

// A program stream without the maker's descriptors: the list arrives in a
// private PES of its own and is read before the video frame that follows.
TEST(IdmxDecrypt, UnitListBeforeItsFrameWithoutDescriptors) {
  Bytes inner = Filler(48, 5);
  inner[30] = 0, inner[31] = 0, inner[32] = 1;
  const Bytes plain = Cat({UnitWithCiphertext({0, 0, 0, 1}, inner), Filler(5, 6)});
  Bytes enc = plain;
  EncryptBlocks(enc.data() + 4, 48, 2);
  ASSERT_NE(std::search(enc.begin() + 4, enc.end(), inner.begin() + 30, inner.begin() + 33), enc.end());
  uint8_t rec[vt::units::kListRecordCapacity];
  const uint32_t lens[] = {uint32_t(enc.size())};
  const uint32_t n = vt::units::BuildListRecord(rec, lens, 1, false, 0);
  using namespace mpeg2test;
  const Bytes pts = TimeStamp(2, 90 * 40), next_pts = TimeStamp(2, 90 * 80);
  const Bytes ps = Cat({Pack(), Map({}, {{0x1B, 0xE0, {}}, {0xBD, 0xBD, {}}}), Pack(),
                        Pes(0xBD, 0x80, pts, Bytes(rec, rec + n)), Pack(),
                        Pes(0xE0, 0x80, pts, enc, -1, 0xA0),  // scrambling control 2: AES-128
                        Pack(), Pes(0xE0, 0x80, next_pts, Cat({{0, 0, 0, 1, 0x41}, Filler(20, 7)})), {0, 0, 1, 0xB9}});
  void* h = idmxtest::CreatePs(0x84);
  ASSERT_EQ(IDMX_SetDecryptKey(h, kKey, 128, 1), 0u);
  const idmxtest::FeedResult r = idmxtest::Feed(h, ps, {});
  IDMX_Destroy(h);
  ASSERT_FALSE(r.frames.empty());
  EXPECT_EQ(r.frames[0].codec, uint32_t(VIDEO_H264));
  EXPECT_EQ(r.frames[0].data, plain);
}

// Codec check frames wrapped by the PS writer pass behind their video frame,
// and fail once a sampled byte differs.
TEST(IdmxDecrypt, CodecCheckFramesThroughThePsWriter) {
  const std::vector<Bytes> au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath("video/h264_slices4_aud.h264")), false);
  ASSERT_TRUE(vt::test::IsKeyUnit(au[0], false));
  const Bytes sample = idmxtest::CodecSampleOf(au[0]);
  struct Case {
    uint16_t version;
    bool changed;
  } const kCases[] = {{1, false}, {2, false}, {2, true}};
  for (const Case& c : kCases) {
    vt::test::FeedConfig cfg;
    cfg.video_codec = VIDEO_H264;
    vt::test::MuxFeed mux(cfg);
    MuxFramePara p = mux.BasePara();
    p.dwPrivateCodec = CODEC_PRIVATE;
    p.dwFrameType = FRAME_TYPE_I;
    p.dwTimeStamp = 40;
    Bytes video = au[0];
    if (c.changed) video[video.size() - 2] ^= 0x40;
    ASSERT_EQ(mux.Input(&p, video), 0u);
    p.dwFrameType = FRAME_TYPE_PRIVATE;
    p.dwPrivateType = 2;
    p.wPrivateSubType = c.version;
    ASSERT_EQ(mux.Input(&p, idmxtest::CodecCheckPayload(sample, c.version, 48)), 0u);
    const idmxtest::FeedResult r = idmxtest::FeedPs(mux.Stream(true), {});
    const idmxtest::Frame* check = nullptr;
    for (const idmxtest::Frame& f : r.frames)
      if (f.codec == CODEC_PRIVATE) check = &f;
    if (c.changed) {
      EXPECT_EQ(check, nullptr);
      EXPECT_EQ(r.errors, std::vector<uint32_t>{0x80000006});
      continue;
    }
    ASSERT_NE(check, nullptr) << c.version;
    EXPECT_EQ(check->private_type, 2u);
    EXPECT_EQ(check->sub_type, c.version);
    ASSERT_EQ(check->data.size(), 42u);
    EXPECT_EQ(check->data[0], 0x30);
    EXPECT_EQ(check->data[41], 0x30 + 41);
  }
}

// Encrypted frames larger than one PES: the container's frame kind of the
// first packet stays with the frame, which the decrypted frame must agree
// with and a frame left encrypted takes its type from.
TEST(IdmxDecrypt, FramesOverSeveralPesKeepTheirKind) {
  const std::vector<Bytes> au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath("mux/big.h264")), false);
  ASSERT_GE(au.size(), 2u);
  ASSERT_GT(au[0].size(), 65536u);  // more than one PES with the 8192-byte packets
  vt::test::FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  vt::test::MuxFeed mux(cfg);
  ASSERT_EQ(IMUX_SetEncryptKey(mux.handle(), kKey, 16), 0u);
  for (size_t i = 0; i < au.size(); ++i) {
    MuxFramePara p = mux.BasePara();
    p.dwFrameType = vt::test::IsKeyUnit(au[i], false) ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwEncryptType = 21;
    p.dwTimeStamp = uint32_t(40 * i);
    ASSERT_EQ(mux.Input(&p, au[i]), 0u);
  }
  const Bytes ps = mux.Stream(true);
  void* h = idmxtest::CreatePs(0);
  ASSERT_EQ(IDMX_SetDecryptKey(h, kKey, 128, 1), 0u);
  const idmxtest::FeedResult dec = idmxtest::Feed(h, ps, idmxtest::CutsEvery(ps.size(), 65536));
  IDMX_Destroy(h);
  EXPECT_TRUE(dec.errors.empty());
  ASSERT_EQ(dec.frames.size(), au.size());
  for (size_t i = 0; i < au.size(); ++i) EXPECT_EQ(dec.frames[i].data, au[i]) << i;
  const idmxtest::FeedResult kept = idmxtest::FeedPs(ps, {}, 0x08);
  ASSERT_EQ(kept.frames.size(), au.size());
  for (size_t i = 0; i < au.size(); ++i)
    EXPECT_EQ(kept.frames[i].type, vt::test::IsKeyUnit(au[i], false) ? 0x1001u : 0x1003u) << i;
}

// ---- damaged encrypted program streams ------------------------------------------------

// Encrypted PS of the writer in every type, truncated and mutated over a
// table of seeds and fed in random pieces, with and without the key: every
// call answers, nothing is touched out of bounds (the sanitizers tell).
TEST(IdmxDecrypt, DamagedEncryptedStreams) {
  const std::vector<Bytes> au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath("video/h264_slices4_aud.h264")), false);
  ASSERT_GE(au.size(), 10u);
  for (uint32_t type : {1u, 2u, 4u, 18u, 19u, 20u, 21u, 22u}) {
    vt::test::FeedConfig cfg;
    cfg.video_codec = VIDEO_H264;
    vt::test::MuxFeed mux(cfg);
    ASSERT_EQ(IMUX_SetEncryptKey(mux.handle(), kKey, 32), 0u);
    for (size_t i = 0; i < 10; ++i) {
      MuxFramePara p = mux.BasePara();
      p.dwFrameType = vt::test::IsKeyUnit(au[i], false) ? FRAME_TYPE_I : FRAME_TYPE_P;
      p.dwEncryptType = type;
      p.dwTimeStamp = uint32_t(40 * i);
      p.dwFrameNum = uint32_t(i);
      ASSERT_EQ(mux.Input(&p, au[i]), 0u) << type;
    }
    const Bytes ps = mux.Stream(true);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::mt19937 rng(seed * 131 + type);
      Bytes b(ps.begin(), ps.begin() + long(ps.size() - rng() % (ps.size() / 3)));
      for (int k = 0; k < 40; ++k) b[rng() % b.size()] = uint8_t(rng());
      for (bool key : {false, true}) {
        void* h = idmxtest::CreatePs(key ? 0x04 : 0x0C);
        if (key) {
          ASSERT_EQ(IDMX_SetDecryptKey(h, kKey, 256, 2), 0u);
        }
        const idmxtest::FeedResult r = idmxtest::Feed(h, b, idmxtest::CutsRandom(b.size(), seed, 4096));
        IDMX_Destroy(h);
        EXPECT_FALSE(r.stalled) << type << " " << seed;
      }
    }
  }
}

}  // namespace
