// Private-data units byte for byte, per writer row.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imux.h"
#include "mux_private_unit.h"

namespace {

using namespace vt::imux;

// Everything not set here is zero. The sub-type 0x1234 has two different bytes, so swapped byte
// order or a replaced sub-type shows up in the output.
MuxFramePara Para(uint32_t type, uint32_t encrypt) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  p.dwPrivateType = type;
  p.dwEncryptType = encrypt;
  p.wPrivateSubType = 0x1234;
  return p;
}

// Neighbouring bytes differ, so lost or shifted data is noticed. The values wrap at 256 in long
// payloads.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(0xA0 + i);
  return v;
}

// Each writer row is run with each type and with four payload lengths that cover all remainders
// modulo 4. The expected unit is put together here from the table, in output order: type, word
// count, optional sub-type block, payload, padding.
TEST(PrivateUnit, HeadsPaddingAndSubTypes) {
  struct Writer {
    const char* name;
    const PrivateUnitRule* rule;
    std::vector<uint32_t> short_types;
    uint16_t pos_sub;  // sub-type of a clear POS text, frame sub-type 0x1234
    bool pad;
  } writers[] = {
      {"PS", &kPrivateRulePS, {8, 13, 21, 0x101}, 0x1230, true},
      {"TS", &kPrivateRuleTS, {8, 13, 0x101}, 0x0000, true},
      {"MP4", &kPrivateRuleMP4, {8, 13, 0x101}, 0x0000, true},
      {"FLV", &kPrivateRuleFLV, {}, 0x1234, false},
  };
  struct Type {
    uint32_t type;
    uint32_t encrypt;
  } types[] = {{7, 0}, {7, 2}, {8, 0}, {13, 0}, {21, 0}, {0x101, 0}, {0x1007, 0}};
  // Padding by payload length: none, or 0xFF bytes ending in their count.
  const std::vector<uint8_t> padding[4] = {{}, {0xFF, 0xFF, 0x03}, {0xFF, 0x02}, {0x01}};

  for (const Writer& w : writers) {
    for (const Type& t : types) {
      for (size_t n = 4; n <= 7; ++n) {
        SCOPED_TRACE(testing::Message() << w.name << " type " << t.type << " enc " << t.encrypt
                                        << " payload " << n);
        // A fresh writer for each case keeps the buffer of an earlier unit from affecting the
        // capacity checked below.
        PrivateUnitWriter writer(*w.rule);
        MuxFramePara p = Para(t.type, t.encrypt);
        auto payload = Payload(n);
        ASSERT_EQ(writer.Write(&p, payload.data(), uint32_t(n)), 0u);

        bool is_short = false;
        for (uint32_t s : w.short_types) is_short |= s == t.type;
        // The length counts 32-bit words after the first four bytes, with the payload rounded up.
        // Five bytes of type 7 give 2 + 2 = 4, and of type 8 just 2. The extra two words depend on
        // the type alone, not on is_short: PS type 21 has the short head and still counts them.
        uint16_t words = uint16_t((n + 3) / 4 + (t.type == 8 || t.type == 13 ? 0 : 2));
        std::vector<uint8_t> want = {uint8_t(t.type >> 8), uint8_t(t.type), uint8_t(words >> 8),
                                     uint8_t(words)};
        if (!is_short) {
          // Only clear type 7 units have their sub-type chosen by the writer row. With encryption
          // 2 the caller's 0x1234 is kept.
          uint16_t sub = (t.type == 7 && t.encrypt == 0) ? w.pos_sub : 0x1234;
          want.insert(want.end(), {uint8_t(sub >> 8), uint8_t(sub), 0x80, 0, 0, 0xFF, 0, 0});
        }
        want.insert(want.end(), payload.begin(), payload.end());
        // The remainder picks the padding: 5 bytes take three, 7 take one and 4 take none. FLV
        // adds no padding, though its word count is rounded up all the same.
        if (w.pad) want.insert(want.end(), padding[n % 4].begin(), padding[n % 4].end());
        ASSERT_EQ(std::vector<uint8_t>(writer.data(), writer.data() + writer.size()), want);
        // The buffer must leave at least 32 bytes beyond the payload for head and padding.
        EXPECT_GE(writer.capacity(), n + 32);
      }
    }
  }
}

// A 5-byte payload becomes the 20-byte unit of the long form.
TEST(PrivateUnit, FiveBytePayload) {
  PrivateUnitWriter w(kPrivateRuleTS);
  MuxFramePara p = Para(0x1007, 0);
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(w.Write(&p, payload, 5), 0u);
  // 12 bytes of head, 5 of payload and 3 of padding make 20. The length field of 4 words covers
  // the 16 bytes after the first four.
  const uint8_t want[20] = {0x10, 0x07, 0x00, 0x04, 0x12, 0x34, 0x80, 0x00, 0x00, 0xFF,
                            0x00, 0x00, 1,    2,    3,    4,    5,    0xFF, 0xFF, 0x03};
  ASSERT_EQ(w.size(), 20u);
  EXPECT_EQ(std::memcmp(w.data(), want, 20), 0);
}

struct Piece {
  uint32_t offset;  // in the output
  uint32_t words;   // length field
};

// A unit too long for the 16-bit word count is cut into pieces, each with its own 4-byte head and
// up to 0xFFFF words, or 0x3FFFC bytes, behind it. For 300,000 bytes, 299,996 follow the first
// head: 262,140 fit in the first piece and 37,856 go to the second, whose extra head makes the
// output 300,004 bytes.
TEST(PrivateUnit, Pieces) {
  struct Case {
    const char* name;
    const PrivateUnitRule* rule;
    uint32_t unit;  // whole unit before cutting (12-byte head + payload)
    uint32_t want;
    uint32_t out_len;
    std::vector<Piece> pieces;
  } cases[] = {
      {"300,000 bytes in two pieces", &kPrivateRulePS, 300000, 0, 300004,
       {{0, 0xFFFF}, {262144, 37856 / 4}}},
      {"0x3FFFC bytes stay whole", &kPrivateRulePS, 0x3FFFC, 0, 0x3FFFC, {{0, 0xFFFE}}},
      {"0x40000 bytes fill one piece", &kPrivateRuleMP4, 0x40000, 0, 0x40000, {{0, 0xFFFF}}},
      {"0x40004 bytes need a second", &kPrivateRuleMP4, 0x40004, 0, 0x40008,
       {{0, 0xFFFF}, {0x40000, 1}}},
      {"TS 0x40000 bytes", &kPrivateRuleTS, 0x40000, 0, 0x40000, {{0, 0xFFFF}}},
      {"TS cannot cut 0x40004 bytes", &kPrivateRuleTS, 0x40004, IMUX_E_PARA, 0, {}},
      {"largest payload", &kPrivateRulePS, 0x200000 + 12, 0, 0x20000C + 4 * 8, {}},
      {"payload above 0x200000", &kPrivateRulePS, 0x200001 + 12, IMUX_E_PARA, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateUnitWriter w(*c.rule);
    MuxFramePara p = Para(0x1007, 0);
    // Payloads that are accepted here are multiples of four bytes, so no padding gets into the
    // comparison at the end.
    auto payload = Payload(c.unit - 12);
    ASSERT_EQ(w.Write(&p, payload.data(), uint32_t(payload.size())), c.want);
    if (c.want != 0) {
      // A refused unit must leave no output behind.
      EXPECT_EQ(w.size(), 0u);
      continue;
    }
    ASSERT_EQ(w.size(), c.out_len);
    for (const Piece& piece : c.pieces) {
      const uint8_t* h = w.data() + piece.offset;
      EXPECT_EQ(h[0], 0x10);
      EXPECT_EQ(h[1], 0x07);
      EXPECT_EQ((h[2] << 8) | h[3], int(piece.words)) << piece.offset;
    }
    // The payload survives the cutting in order.
    std::vector<uint8_t> joined(w.data() + 12, w.data() + 4 + 0x3FFFC < w.data() + w.size()
                                                    ? w.data() + 4 + 0x3FFFC
                                                    : w.data() + w.size());
    // Pieces start every 0x40000 bytes. Later ones lose only their 4-byte head, while the first
    // also lost its 8-byte sub-type block above; the last piece ends at the output's end.
    for (uint32_t off = 4 + 0x3FFFC; off < w.size(); off += 4 + 0x3FFFC) {
      uint32_t end = off + 4 + 0x3FFFC < w.size() ? off + 4 + 0x3FFFC : w.size();
      joined.insert(joined.end(), w.data() + off + 4, w.data() + end);
    }
    EXPECT_TRUE(joined == payload);
  }
}

TEST(PrivateUnit, Refusals) {
  PrivateUnitWriter ps(kPrivateRulePS);
  MuxFramePara p = Para(7, 0);
  uint8_t b[4] = {};
  EXPECT_EQ(ps.Write(&p, b, 0), IMUX_E_PARA);
  EXPECT_EQ(ps.Write(&p, nullptr, 4), IMUX_E_PARA);
  EXPECT_EQ(ps.Write(nullptr, b, 4), IMUX_E_PARA);
  // A shorter unit after a longer one reuses the buffer.
  auto big = Payload(1000);
  ASSERT_EQ(ps.Write(&p, big.data(), 1000), 0u);
  uint32_t cap = ps.capacity();
  ASSERT_EQ(ps.Write(&p, b, 4), 0u);
  EXPECT_EQ(ps.capacity(), cap);
  // The size is that of the new unit, 12 + 4 bytes, with nothing left from the longer one.
  EXPECT_EQ(ps.size(), 16u);
}

}  // namespace
