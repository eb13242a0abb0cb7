/*
 * Checks AES in two forms, one working on expanded schedules and one byte by byte with a
 * selectable number of rounds. Published FIPS-197 values fix the block cipher and the key
 * expansion, random blocks tie the two forms together, and a fixture file covers reduced round
 * counts. The last tests fix how much of a buffer the bulk calls touch. An encryption schedule
 * comes first and AesInvertSchedule derives the one for the table decryption from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "files.h"

namespace {

// Takes two digits at a time, and a single digit left at the end is dropped. Text that is not hex
// makes std::stoul throw, which fails the test.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Values wrap after 255, so longer buffers repeat every 256 bytes, or every 16 blocks.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

struct Appendix {
  uint32_t bits;
  const char* cipher;
};

// FIPS-197 Appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
TEST(Aes, AppendixCBothWays) {
  const Appendix kCases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                             {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                             {256, "8ea2b7ca516745bfeafc49904b496089"}};
  const std::vector<uint8_t> pt = Hex("00112233445566778899aabbccddeeff");
  for (const Appendix& c : kCases) {
    SCOPED_TRACE(c.bits);
    const std::vector<uint8_t> key = Counting(c.bits / 8);
    vt::AesSchedule enc, dec;
    ASSERT_EQ(vt::AesExpandKey(key.data(), c.bits, &enc), 0);
    // 128, 192 and 256 bits give 10, 12 and 14 rounds.
    EXPECT_EQ(enc.rounds, c.bits / 32 + 6);
    vt::AesInvertSchedule(enc, &dec);
    uint8_t out[16];
    vt::AesEncryptBlock(enc, pt.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex(c.cipher));
    // Input and output are the same array here, so this also requires that the block call work in
    // place.
    vt::AesDecryptBlock(dec, out, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), pt);
  }
}

// FIPS-197 Appendix A: the first expanded word and the last of each schedule.
TEST(Aes, AppendixASchedules) {
  // first_index is the key length in words, 4, 6 or 8: the words below it are the key itself, so
  // this is the first computed one. The last sits at 4 * rounds + 3, which is 43, 51 or 59.
  struct Case {
    const char* key;
    uint32_t first_index, first, last;
  } const kCases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 4, 0xa0fafe17, 0xb6630ca6},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 6, 0xfe0c91f7, 0x01002202},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 8, 0x9ba35411, 0x706c631e},
  };
  for (const Case& c : kCases) {
    const std::vector<uint8_t> key = Hex(c.key);
    vt::AesSchedule s;
    ASSERT_EQ(vt::AesExpandKey(key.data(), static_cast<uint32_t>(key.size() * 8), &s), 0);
    EXPECT_EQ(s.w[c.first_index], c.first) << c.key;
    EXPECT_EQ(s.w[4 * s.rounds + 3], c.last) << c.key;
  }
}

// A wrong key size gives -2 and a null key -1. The expansion with a round count refuses both 0 and
// 11, just outside the range of AES-128.
TEST(Aes, RefusedKeys) {
  uint8_t key[32] = {};
  vt::AesSchedule s;
  EXPECT_EQ(vt::AesExpandKey(key, 100, &s), -2);
  EXPECT_EQ(vt::AesExpandKey(key, 0, &s), -2);
  EXPECT_EQ(vt::AesExpandKey(nullptr, 128, &s), -1);
  EXPECT_FALSE(vt::Aes128ExpandKeyRounds(key, 0, &s));
  EXPECT_FALSE(vt::Aes128ExpandKeyRounds(key, 11, &s));
}

// The byte-wise AES-128 with ten rounds is the table form: the same schedule,
// and its inverse cipher undoes the table encryption.
TEST(Aes, BytewiseTenRoundsEqualsTableForm) {
  std::mt19937 rng(20);
  for (int n = 0; n < 50; ++n) {
    uint8_t key[16], block[16];
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    vt::AesSchedule table, bytewise, dec;
    ASSERT_EQ(vt::AesExpandKey(key, 128, &table), 0);
    ASSERT_TRUE(vt::Aes128ExpandKeyRounds(key, 10, &bytewise));
    // 44 words are the eleven round keys of ten rounds. The comparison stops there because the
    // array has to hold longer schedules as well.
    ASSERT_EQ(std::memcmp(table.w, bytewise.w, 44 * 4), 0);
    uint8_t a[16], b[16];
    vt::AesEncryptBlock(table, block, a);
    std::memcpy(b, a, 16);
    vt::AesInvertSchedule(table, &dec);
    // The table decryption needs the inverted schedule, while the byte-wise one in the next line
    // takes the encryption schedule as it is. Passing the wrong one would give wrong data rather
    // than an error.
    vt::AesDecryptBlock(dec, a, a);
    vt::AesBytewiseDecryptBlock(bytewise, b);
    EXPECT_EQ(std::memcmp(a, block, 16), 0);
    EXPECT_EQ(std::memcmp(b, block, 16), 0);
  }
}

// Vectors of the committed script (FIPS-197 pseudo-code with a round count):
// the reduced encryption matches, the byte-wise decryption undoes it.
TEST(Aes, ReducedRoundsAgainstScriptVectors) {
  std::ifstream in(vt::test::FixturePath("cipher/reduced_rounds.txt"));
  ASSERT_TRUE(in.good());
  std::string line;
  int count = 0;
  // A line holds the round count, then key, plaintext and ciphertext in hex, parted by spaces.
  while (std::getline(in, line)) {
    std::istringstream f(line);
    uint32_t rounds;
    std::string k, p, c;
    f >> rounds >> k >> p >> c;
    SCOPED_TRACE(line);
    const std::vector<uint8_t> key = Hex(k), pt = Hex(p), ct = Hex(c);
    vt::AesSchedule s;
    ASSERT_TRUE(vt::Aes128ExpandKeyRounds(key.data(), rounds, &s));
    uint8_t out[16];
    // The block encryption takes no round count of its own; it can learn it only from the
    // schedule.
    vt::AesEncryptBlock(s, pt.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), ct);
    std::vector<uint8_t> data = ct;
    // This call takes the raw key and the round count instead of a schedule, and returns the
    // number of bytes decrypted.
    EXPECT_EQ(vt::AesBytewiseDecrypt(data.data(), data.size(), key.data(), rounds), 16u);
    EXPECT_EQ(data, pt);
    ++count;
  }
  EXPECT_GE(count, 5);
}

// ECB covers the whole blocks of the first 4096 bytes and nothing else.
TEST(Aes, EcbCoversWholeBlocksOfFirst4096Bytes) {
  const std::vector<uint8_t> key = Counting(32);
  vt::AesSchedule enc, dec;
  ASSERT_EQ(vt::AesExpandKey(key.data(), 256, &enc), 0);
  vt::AesInvertSchedule(enc, &dec);
  // The covered length is min(len, 4096) rounded down to a multiple of 16: 47 gives 32, and 5000
  // gives 4096.
  struct Case {
    size_t len, covered;
  } const kCases[] = {{0, 0}, {15, 0}, {16, 16}, {47, 32}, {100, 96}, {4096, 4096}, {5000, 4096}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    const std::vector<uint8_t> orig = Counting(c.len);
    std::vector<uint8_t> data = orig;
    EXPECT_EQ(vt::AesEncryptEcb(enc, data.data(), data.size()), c.covered);
    // Encrypting each original block alone must give the same bytes, which shows that no block
    // depends on its neighbours.
    for (size_t i = 0; i + 16 <= c.covered; i += 16) {
      uint8_t one[16];
      vt::AesEncryptBlock(enc, orig.data() + i, one);
      ASSERT_EQ(std::memcmp(one, data.data() + i, 16), 0) << "block at " << i;
    }
    EXPECT_TRUE(std::equal(data.begin() + c.covered, data.end(), orig.begin() + c.covered));
    EXPECT_EQ(vt::AesDecryptEcb(dec, data.data(), data.size()), c.covered);
    EXPECT_EQ(data, orig);
  }
}

TEST(Aes, BytewiseDecryptLeavesTheTail) {
  const std::vector<uint8_t> key = Counting(16);
  std::vector<uint8_t> data = Counting(5000);
  const std::vector<uint8_t> orig = data;
  EXPECT_EQ(vt::AesBytewiseDecrypt(data.data(), data.size(), key.data(), 3), 4096u);
  EXPECT_TRUE(std::equal(data.begin() + 4096, data.end(), orig.begin() + 4096));
  // Guards against a call that returns 4096 but leaves the data as it was.
  EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 16), std::vector<uint8_t>(orig.begin(), orig.begin() + 16));
  // Eleven rounds are refused, reported as 0 bytes decrypted.
  EXPECT_EQ(vt::AesBytewiseDecrypt(data.data(), data.size(), key.data(), 4 + 7), 0u);
}

}  // namespace
