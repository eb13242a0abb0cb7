/*
 * Checks the byte and bit readers and writers, the MPEG-2 CRC, the start code search and the ADTS
 * and AudioSpecificConfig helpers. Tests run rows of input through a fresh reader or search and
 * compare the value with the error state or length, while others walk fixture files with the
 * structure the format prescribes. Many inputs pass through HeapCopy first, so the end of the data
 * is also the end of the allocation. The readers keep their position and an error flag between
 * calls, so the order of the reads inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/adts.h"
#include "bitstream/bit_io.h"
#include "bitstream/byte_io.h"
#include "bitstream/crc32.h"
#include "bitstream/start_code.h"
#include "files.h"

namespace {

// Exact-size heap copy so that ASan sees any read past the end.
std::unique_ptr<uint8_t[]> HeapCopy(const std::vector<uint8_t>& v) {
  // An empty vector still gets a one-byte block, left uninitialised, and skips the memcpy because
  // its data() may be null. Callers pass the real size along, so that spare byte is not part of
  // the data.
  std::unique_ptr<uint8_t[]> p(new uint8_t[v.size() ? v.size() : 1]);
  if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
  return p;
}

// The CRC of the nine ASCII digits is the customary check value of a CRC definition. It pins
// polynomial, start value, bit order and final xor together, so a change to one of them shows
// here.
TEST(Crc32Mpeg2, CheckValue) {
  const char* s = "123456789";
  EXPECT_EQ(vt::Crc32Mpeg2(reinterpret_cast<const uint8_t*>(s), 9), 0x0376E6E7u);
}

// Each PAT and PMT section of the fixture, CRC included, checks to 0.
TEST(Crc32Mpeg2, TsSectionsOfFixtureCheckToZero) {
  bool ok = false;
  auto ts = vt::test::ReadFileBytes(vt::test::FixturePath("ts/tiny.ts"), &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(ts.size(), 188u);
  // -1 equals no 13-bit PID, so until a PAT has been read the filter below lets through PID 0
  // alone. A PMT packet standing before the first PAT is skipped.
  int pmt_pid = -1;
  int sections = 0;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = &ts[off];
    ASSERT_EQ(p[0], 0x47);
    // The PID is 13 bits wide: the low five bits of byte 1, then byte 2. Bit 0x40 of byte 1 marks
    // a packet in which a section starts; packets without it are passed over, so a section must
    // fit in its first packet.
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    bool pusi = p[1] & 0x40;
    if (!pusi || (pid != 0 && pid != pmt_pid)) continue;
    size_t pos = 4;
    // Bit 0x20 announces an adaptation field, whose length byte p[4] does not count itself, hence
    // the extra 1.
    if (p[3] & 0x20) pos += 1 + p[4];
    ASSERT_LT(pos, 188u);
    pos += 1 + p[pos];  // pointer field
    ASSERT_LT(pos + 3, 188u);
    // The 12-bit section length counts what follows the three head bytes, CRC included, so adding
    // 3 gives the whole section.
    size_t len = 3 + (((p[pos + 1] & 0x0F) << 8) | p[pos + 2]);
    ASSERT_LE(pos + len, 188u);
    // This CRC has no final xor, so running it on over the stored CRC brings the register to 0.
    // The test needs no separate comparison with the last four bytes.
    EXPECT_EQ(vt::Crc32Mpeg2(p + pos, len), 0u) << "pid " << pid << " at " << off;
    // A PAT has eight head bytes, then entries of a two-byte program number and a two-byte PID.
    // Offsets 10 and 11 are thus the PID of the first entry, the one followed from here on.
    if (pid == 0) pmt_pid = ((p[pos + 10] & 0x1F) << 8) | p[pos + 11];
    ++sections;
  }
  // Without this count a file in which no packet matched would pass.
  EXPECT_GE(sections, 2);
}

// One read: width in bytes, byte order, and the value expected from the bytes 01 to 08. The order
// has no effect for width 1.
struct WidthCase {
  int width;
  bool little;
  uint64_t expect;
};

TEST(ByteReader, WidthsAndOrders) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const WidthCase cases[] = {
      {1, false, 0x01},       {2, false, 0x0102},     {2, true, 0x0201},
      {3, false, 0x010203},   {3, true, 0x030201},    {4, false, 0x01020304},
      {4, true, 0x04030201},  {8, false, 0x0102030405060708ull},
      {8, true, 0x0807060504030201ull},
  };
  for (const auto& c : cases) {
    auto buf = HeapCopy(bytes);
    vt::ByteReader r(buf.get(), bytes.size());
    uint64_t v = 0;
    switch (c.width) {
      case 1: v = r.u8(); break;
      case 2: v = c.little ? r.le16() : r.be16(); break;
      case 3: v = c.little ? r.le24() : r.be24(); break;
      case 4: v = c.little ? r.le32() : r.be32(); break;
      case 8: v = c.little ? r.le64() : r.be64(); break;
    }
    EXPECT_EQ(v, c.expect) << c.width << (c.little ? " LE" : " BE");
    // The position moves by exactly the width. Width 8 uses up the buffer, which shows that
    // reading to the very end is no error.
    EXPECT_EQ(r.pos(), size_t(c.width));
    EXPECT_FALSE(r.error());
  }
}

// A read that does not fit is refused whole: it returns 0, sets the error and leaves the position
// alone. After the failed four-byte read the position is still 2, so the next u8 delivers the last
// byte.
TEST(ByteReader, ReadPastEndIsStickyAndTouchesNothing) {
  auto buf = HeapCopy({0xAA, 0xBB, 0xCC});
  vt::ByteReader r(buf.get(), 3);
  EXPECT_EQ(r.be16(), 0xAABBu);
  EXPECT_EQ(r.be32(), 0u);  // needs 4, has 1
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.pos(), 2u);
  EXPECT_EQ(r.u8(), 0xCCu);  // still readable, error stays
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.skip(1));
  EXPECT_EQ(r.remaining(), 0u);
}

// Four of the five bytes are filled, then a four-byte write is refused with one byte left. The
// 0xEE fill shows that no part of it was stored, and the following u8 still succeeds although the
// error is set.
TEST(ByteWriter, OverflowWritesNothingBeyond) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[5]);
  std::memset(buf.get(), 0xEE, 5);
  vt::ByteWriter w(buf.get(), 5);
  EXPECT_TRUE(w.be16(0x1234));
  EXPECT_TRUE(w.le16(0x1234));
  EXPECT_FALSE(w.be32(0xDEADBEEF));
  EXPECT_TRUE(w.error());
  EXPECT_EQ(w.pos(), 4u);
  EXPECT_EQ(buf[4], 0xEE);
  EXPECT_TRUE(w.u8(0x99));
  EXPECT_FALSE(w.u8(0x11));
  EXPECT_FALSE(w.fill(0, 1));
  const uint8_t expect[] = {0x12, 0x34, 0x34, 0x12, 0x99};
  EXPECT_EQ(std::memcmp(buf.get(), expect, 5), 0);
}

TEST(BitReader, ExpGolombRoundTrip) {
  // The code of v holds v + 1 behind one zero fewer than its bit count. For 0xFFFFFFFE that is 31
  // zeros and 32 bits, 63 in all, which exercises reads wider than a 32-bit word.
  const uint32_t values[] = {0, 1, 2, 3, 7, 8, 254, 255, 65535, 0x7FFFFFFE, 0xFFFFFFFE};
  const int32_t signed_values[] = {0, 1, -1, 2, -2, 1000, -1000, 0x3FFFFFFF, -0x3FFFFFFF};
  uint8_t buf[256] = {};
  vt::BitWriter w(buf, sizeof buf);
  for (uint32_t v : values) w.ue(v);
  for (int32_t v : signed_values) w.se(v);
  w.trailing();
  ASSERT_FALSE(w.error());
  // The reader gets just the bytes written, so what is left after the last value is the stop bit
  // and its zero padding. That must not count as more data.
  vt::BitReader r(buf, w.bytes());
  for (uint32_t v : values) EXPECT_EQ(r.ue(), v);
  for (int32_t v : signed_values) EXPECT_EQ(r.se(), v);
  EXPECT_FALSE(r.error());
  EXPECT_FALSE(r.more_rbsp_data());
}

// The expected value is compared in rows without an error; in the others it is a filler.
struct GolombCase {
  std::vector<uint8_t> bytes;
  uint32_t expect;
  bool error;
};

TEST(BitReader, ExpGolombEdges) {
  // The value is 2^n - 1 plus the n suffix bits, n being the number of leading zeros. In the last
  // row n is 15 and the suffix is fifteen ones: 0x7FFF + 0x7FFF = 0xFFFE, with one bit left
  // unread.
  const GolombCase cases[] = {
      {{0x80}, 0, false},                          // "1"
      {{0x40}, 1, false},                          // "010"
      {{0x00, 0x00, 0x00, 0x01, 0xFF}, 0, true},   // 31 zeros then 1: value too large
      {{0x00, 0x00, 0x00, 0x00, 0x80}, 0, true},   // 32-zero prefix: over-long
      {{0x00, 0x00}, 0, true},                     // prefix runs off the end
      {{0x01}, 0, true},                           // 7 zeros, 1, no suffix bits
      {{0x00, 0x01, 0xFF, 0xFE}, 0xFFFE + 0x0, false},  // 15 zeros + 1 + 15 bits
  };
  for (const auto& c : cases) {
    auto buf = HeapCopy(c.bytes);
    vt::BitReader r(buf.get(), c.bytes.size());
    uint32_t v = r.ue();
    EXPECT_EQ(r.error(), c.error) << ::testing::PrintToString(c.bytes);
    if (!c.error) {
      EXPECT_EQ(v, c.expect) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(BitReader, SkipsEmulationPreventionBytes) {
  // 00 00 03 01 -> payload 00 00 01; a second 00 00 03 00 -> 00 00 00.
  auto buf = HeapCopy({0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0xAB});
  vt::BitReader plain(buf.get(), 9);
  EXPECT_EQ(plain.bits(32), 0x00000301u);
  // The third argument turns on the removal of the 03 bytes. Nine bytes then carry seven of
  // payload, so the reads of 24, 24 and 8 bits use everything and one more bit is an error.
  vt::BitReader epb(buf.get(), 9, true);
  EXPECT_EQ(epb.bits(24), 0x000001u);
  EXPECT_EQ(epb.bits(24), 0x000000u);
  EXPECT_EQ(epb.bits(8), 0xABu);
  EXPECT_FALSE(epb.error());
  EXPECT_EQ(epb.bits(1), 0u);
  EXPECT_TRUE(epb.error());
}

TEST(BitReader, ReadsPastEndGiveZero) {
  auto buf = HeapCopy({0xFF});
  vt::BitReader r(buf.get(), 1);
  EXPECT_EQ(r.bits(4), 0xFu);
  // Four one bits are left, but a read of eight gives 0 rather than those bits. Unlike ByteReader,
  // what remained is not readable afterwards: the next single bit is 0 too.
  EXPECT_EQ(r.bits(8), 0u);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.bits(1), 0u);
}

// A skip within the data lands where bit reads would; one past it (also by
// a huge count) ends the data with an error, with or without emulation bytes.
TEST(BitReader, SkipWithinAndPastTheEnd) {
  // The error is taken after both the skip and the four-bit read, so skipping exactly to the end
  // also counts as an error row. Skips count payload bits: 00 00 03 01 holds 24 of them, so 30 is
  // too many although the raw bytes have 32. The huge count, 2^40, would become 0 if cut to 32
  // bits and the read would then give 1.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool epb;
    uint64_t skip;
    bool error;
    uint32_t next4;  // the four bits after the skip
  } cases[] = {
      {"within", {0x12, 0x34, 0x56}, false, 12, false, 0x4},
      {"over a cached word", {0, 0, 0, 0, 0, 0, 0, 0x0A, 0xB0}, false, 60, false, 0xA},
      {"up to the end", {0x12}, false, 8, true, 0},
      {"one past", {0x12}, false, 9, true, 0},
      {"huge", {0x12, 0x34}, false, uint64_t(1) << 40, true, 0},
      {"over an emulation byte", {0x00, 0x00, 0x03, 0x01, 0x50}, true, 24, false, 0x5},
      {"past the end with an emulation byte", {0x00, 0x00, 0x03, 0x01}, true, 30, true, 0},
  };
  for (const auto& c : cases) {
    auto buf = HeapCopy(c.bytes);
    vt::BitReader r(buf.get(), c.bytes.size(), c.epb);
    r.skip(c.skip);
    const uint32_t next = r.bits(4);
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(next, c.next4) << c.name;
    if (c.error) {
      EXPECT_TRUE(r.at_end()) << c.name;
    }
  }
}

TEST(BitWriter, OutOfRoomSetsError) {
  // The writer is told of two bytes; the third is a guard that must keep its value when the
  // seventeenth bit is refused.
  uint8_t buf[3] = {0, 0, 0x5A};
  vt::BitWriter w(buf, 2);
  w.bits(16, 0xFFFF);
  EXPECT_FALSE(w.error());
  w.bits(1, 1);
  EXPECT_TRUE(w.error());
  EXPECT_EQ(buf[2], 0x5A);
}

// Stepping by the frame length field walks an ADTS file from sync word to
// sync word and ends exactly at its end; each header names its file's rate.
TEST(Adts, FixtureFilesWalkFrameByFrame) {
  const struct {
    const char* file;
    uint32_t rate;
  } files[] = {{"mp4/aac_8000.adts", 8000}, {"mp4/aac_44100.adts", 44100}, {"mux/aac48.aac", 48000}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    bool ok = false;
    auto bytes = vt::test::ReadFileBytes(vt::test::FixturePath(f.file), &ok);
    ASSERT_TRUE(ok);
    size_t at = 0, frames = 0;
    while (at < bytes.size()) {
      // Seven bytes are a header without CRC, the form that protection_absent = 1 stands for
      // below.
      ASSERT_GE(bytes.size() - at, 7u) << at;
      vt::AdtsHeader h{};
      ASSERT_TRUE(vt::ReadAdtsHeader(&bytes[at], uint32_t(bytes.size() - at), &h)) << at;
      EXPECT_EQ(vt::AacSampleRateOfIndex(h.sampling_index), f.rate);
      EXPECT_EQ(h.channel_config, 1u);
      EXPECT_EQ(h.protection_absent, 1u);
      const uint32_t len = h.frame_length;
      // The frame length includes the header, so more than 7 means there is payload. It also
      // guarantees that the loop advances.
      ASSERT_GT(len, 7u) << at;
      at += len;
      ++frames;
    }
    // A last frame whose length ran past the file would end the loop with a larger offset and fail
    // here.
    EXPECT_EQ(at, bytes.size());
    EXPECT_GT(frames, 10u);
  }
  // The sync word is twelve one bits. FF E1 has only eleven at its start and is refused, while FF
  // F1 passes with the remaining bytes unchanged.
  const uint8_t no_sync[7] = {0xFF, 0xE1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
  vt::AdtsHeader h{};
  EXPECT_FALSE(vt::ReadAdtsHeader(no_sync, 7, &h));
  const uint8_t sync[7] = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
  EXPECT_TRUE(vt::ReadAdtsHeader(sync, 7, &h));
  EXPECT_FALSE(vt::ReadAdtsHeader(sync, 6, &h));
  EXPECT_EQ(vt::AacSampleRateOfIndex(12), 7350u);
  EXPECT_EQ(vt::AacSampleRateOfIndex(13), 0u);
}

// An ADTS header written reads back with its fields; the AudioSpecificConfig
// head gives type, sampling index and channels, past an escaped type or an
// explicit frequency.
TEST(Adts, WrittenHeaderAndAudioSpecificConfig) {
  uint8_t out[7];
  // The 256 comes back as frame_length, so the caller passes the size of the whole frame with its
  // header. The profile field holds the object type minus one: 1 here, where the configurations
  // below say 2.
  vt::WriteAdtsHeader(out, 256, 4, 2);
  vt::AdtsHeader h{};
  ASSERT_TRUE(vt::ReadAdtsHeader(out, 7, &h));
  EXPECT_EQ(h.protection_absent, 1u);
  EXPECT_EQ(h.profile, 1u);
  EXPECT_EQ(h.sampling_index, 4u);
  EXPECT_EQ(h.channel_config, 2u);
  EXPECT_EQ(h.frame_length, 256u);
  EXPECT_EQ(h.raw_blocks, 0u);
  // The fields are five bits of type, four of index and four of channels. 12 10 is 00010 0100
  // 0010, giving 2, 4 and 2. Type 31 adds six more bits to 32, and index 15 puts a 24-bit
  // frequency before the channels. A single byte cannot hold type and index, so it is refused.
  struct Case {
    std::vector<uint8_t> asc;
    bool ok;
    uint32_t aot, index, channels;
  } cases[] = {
      {{0x12, 0x10}, true, 2, 4, 2},                     // AAC LC, 44100 Hz, stereo
      {{0x11, 0x90}, true, 2, 3, 2},                     // 48000 Hz
      {{0xF8, 0x08, 0x00}, true, 32, 4, 0},              // escaped type 32
      {{0x17, 0x80, 0x01, 0xF4, 0x08}, true, 2, 15, 1},  // explicit 1000 Hz, mono
      {{0x12}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t aot = 0, index = 0, channels = 0;
    EXPECT_EQ(vt::ReadAudioSpecificConfig(c.asc.data(), uint32_t(c.asc.size()), &aot, &index, &channels), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(aot, c.aot);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(channels, c.channels);
  }
}

// The search starts at from, and len is the size of the start code found, or 0 if there is none.
struct StartCodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t from;
  size_t expect;  // offset or size when none
  unsigned len;
};

TEST(StartCode, Table) {
  // The filler is neither 0 nor 1, so only the bytes planted afterwards can form a start code.
  std::vector<uint8_t> big(100, 0x55);
  std::vector<uint8_t> tail4 = big;
  tail4.insert(tail4.end(), {0, 0, 0, 1});
  std::vector<uint8_t> mid = big;
  mid[40] = 0; mid[41] = 0; mid[42] = 1;
  std::vector<uint8_t> straddle = big;  // prefix across a 16-byte block edge
  straddle[15] = 0; straddle[16] = 0; straddle[17] = 1;
  std::vector<uint8_t> straddle32 = big;  // prefix across a 32-byte block edge
  straddle32[31] = 0; straddle32[32] = 0; straddle32[33] = 1;
  std::vector<uint8_t> decoy = big;  // zeros not followed by 01, then a real one
  decoy[3] = 0; decoy[4] = 0; decoy[5] = 2; decoy[30] = 0; decoy[31] = 0; decoy[32] = 0; decoy[33] = 1;
  // A fourth byte counts only if its zero lies at or after from: 00 00 00 01 searched from 1 is a
  // three-byte code at 1. Searched from 0 it is a four-byte code at 0.
  std::vector<StartCodeCase> cases = {
      {"first 3", {0, 0, 1, 0x67}, 0, 0, 3},
      {"first 4", {0, 0, 0, 1, 0x67}, 0, 0, 4},
      {"last 4", tail4, 0, 100, 4},
      {"middle 3", mid, 0, 40, 3},
      {"straddles block", straddle, 0, 15, 3},
      {"straddles 32-byte block", straddle32, 0, 31, 3},
      {"decoy then 4", decoy, 0, 30, 4},
      {"none", big, 0, big.size(), 0},
      {"too short", {0, 0}, 0, 2, 0},
      {"empty", {}, 0, 0, 0},
      {"from skips first", {0, 0, 1, 5, 0, 0, 1}, 1, 4, 3},
      {"zero before from not taken", {0, 0, 0, 1}, 1, 1, 3},
      {"only 00 00 00", {0, 0, 0}, 0, 3, 0},
  };
  for (const auto& c : cases) {
    auto buf = HeapCopy(c.bytes);
    // Preset to a value no row expects, so a search that finds nothing has to store the 0 itself.
    unsigned len = 99;
    size_t at = vt::FindStartCode(buf.get(), c.bytes.size(), c.from, &len);
    EXPECT_EQ(at, c.expect) << c.name;
    EXPECT_EQ(len, c.len) << c.name;
  }
}

// The length of a start code standing exactly at an offset; the buffers end
// where the data ends, so a check reaching past it is caught.
TEST(StartCode, LengthAtOffset) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t at;
    unsigned len;
  };
  // The offset 9 lies beyond the three bytes, where an unsigned size minus offset would wrap to a
  // huge number instead of showing that nothing is left.
  const std::vector<Case> cases = {
      {"three", {0, 0, 1, 0x65}, 0, 3},
      {"four", {0, 0, 0, 1, 0x65}, 0, 4},
      {"three inside four", {0, 0, 0, 1}, 1, 3},
      {"three at the very end", {7, 0, 0, 1}, 1, 3},
      {"00 00 00 at the end", {0, 0, 0}, 0, 0},
      {"00 00 02", {0, 0, 2, 1}, 0, 0},
      {"one zero", {0, 1, 0, 0}, 0, 0},
      {"two bytes left", {5, 0, 0}, 1, 0},
      {"at the end", {0, 0, 1}, 3, 0},
      {"past the end", {0, 0, 1}, 9, 0},
  };
  for (const Case& c : cases) {
    auto buf = HeapCopy(c.bytes);
    EXPECT_EQ(vt::StartCodeLengthAt(buf.get(), c.bytes.size(), c.at), c.len) << c.name;
  }
}

// The vector search agrees with a byte-wise reference at every offset.
TEST(StartCode, MatchesReferenceOnRandomData) {
  // 4099 is three more than a multiple of 32, so the data does not end on a block edge. The fixed
  // seed gives the same bytes in each run.
  std::vector<uint8_t> v(4099);
  uint32_t s = 12345;
  for (auto& b : v) {
    s = s * 1103515245u + 12345u;
    uint32_t r = (s >> 16) & 0xFF;
    // Zeros make up about 31 percent and ones about 8, so 00 00 01 turns up roughly every 130
    // bytes. With evenly spread bytes it would hardly occur at all.
    b = r < 80 ? 0 : (r < 100 ? 1 : uint8_t(r));
  }
  auto buf = HeapCopy(v);
  // 7 shares no factor with 16 or 32, so the starting points run through all alignments within a
  // block.
  for (size_t from = 0; from < v.size(); from += 7) {
    size_t ref = v.size();
    // Writing the bound as i + 3 <= size avoids an unsigned subtraction near the end. With no
    // match ref stays at the size, which is also what the search returns.
    for (size_t i = from; i + 3 <= v.size(); ++i)
      if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) { ref = i; break; }
    ASSERT_EQ(vt::FindStartCode3(buf.get(), v.size(), from), ref) << from;
  }
}

}  // namespace
