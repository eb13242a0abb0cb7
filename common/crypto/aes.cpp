/*
 * Implements AES twice over one set of compile-time tables. The fast path expands a key with
 * AesExpandKey, turns the schedule round with AesInvertSchedule if it is to decrypt, and runs
 * table rounds over one or two blocks. The bytewise path expands a 128-bit key for a chosen number
 * of rounds and undoes the cipher step by step with the encryption schedule itself. The buffer
 * functions work in place, treat each block independently and return the number of bytes
 * processed, leaving the rest as it was.
 */
#include "aes.h"

#include <cstring>
#include <string.h>

namespace vt {
namespace {

// Multiplies by 2 in the AES field. A bit shifted out of the top is folded back as 1B hex, so 80
// hex becomes 1B.
constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Adds up the doublings of a that the bits of b select, with XOR as the addition: for b = 3 the
// result is a ^ XTime(a).
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

constexpr uint32_t Ror8(uint32_t w) { return (w >> 8) | (w << 24); }

// The S-box, its inverse and the four tables of each direction, all built
// at compile time from the field arithmetic.
struct Tables {
  uint8_t s[256];
  uint8_t si[256];
  uint32_t te[4][256];
  uint32_t td[4][256];

  constexpr Tables() : s(), si(), te(), td() {
    // Multiplicative inverses by powers of the generator 3.
    uint8_t pow[256] = {};
    uint8_t log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
      pow[i] = x;
      log[x] = static_cast<uint8_t>(i);
      // Multiplies x by 3, since x ^ XTime(x) is x plus 2x. The powers of 3 pass through the 255
      // nonzero values, so each of those gets a log entry.
      x = static_cast<uint8_t>(x ^ XTime(x));
    }
    for (int i = 0; i < 256; ++i) {
      // The inverse of 3^n is 3^(255 - n). The modulo handles the value 1, whose log is 0 and
      // which would otherwise index past the last power. Zero has no inverse and is mapped to 0.
      const uint8_t inv = i == 0 ? 0 : pow[(255 - log[i]) % 255];
      // Affine transformation.
      uint8_t b = inv;
      // XORs the inverse and its four left rotations into 63 hex. For i = 1 the inverse is 1, so
      // the result is 1F ^ 63 = 7C hex.
      uint8_t r = 0x63;
      for (int k = 0; k < 5; ++k) {
        r ^= b;
        b = static_cast<uint8_t>((b << 1) | (b >> 7));
      }
      s[i] = r;
      si[r] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {
      const uint8_t a = s[i];
      // Each entry joins the S-box with the MixColumns products of a row 0 byte. The same products
      // moved down one row are this word rotated by a byte, which gives the tables for rows 1 to
      // 3.
      const uint32_t e = Word(Mul(a, 2), a, a, Mul(a, 3));
      const uint8_t d = si[i];
      const uint32_t f = Word(Mul(d, 14), Mul(d, 9), Mul(d, 13), Mul(d, 11));
      te[0][i] = e;
      td[0][i] = f;
      for (int t = 1; t < 4; ++t) {
        te[t][i] = Ror8(te[t - 1][i]);
        td[t][i] = Ror8(td[t - 1][i]);
      }
    }
  }
};

constexpr Tables kT;
constexpr const uint8_t* kS = kT.s;
constexpr const uint8_t* kSi = kT.si;
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

inline uint32_t Load(const uint8_t* p) { return Word(p[0], p[1], p[2], p[3]); }
inline void Store(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w >> 24);
  p[1] = uint8_t(w >> 16);
  p[2] = uint8_t(w >> 8);
  p[3] = uint8_t(w);
}

inline uint32_t SubWord(uint32_t w) {
  return Word(kS[w >> 24], kS[(w >> 16) & 0xFF], kS[(w >> 8) & 0xFF], kS[w & 0xFF]);
}

// InvMixColumns of one word: the decryption tables hold InvMixColumns of the
// inverse S-box, so the S-box in front cancels it.
inline uint32_t InvMixWord(uint32_t w) {
  return kT.td[0][kS[w >> 24]] ^ kT.td[1][kS[(w >> 16) & 0xFF]] ^ kT.td[2][kS[(w >> 8) & 0xFF]] ^
         kT.td[3][kS[w & 0xFF]];
}

// Caps the length at kAesCoverLimit, then rounds down to whole blocks: 40 bytes under the cap give
// 32. The mask needs kAesBlock to be a power of two.
size_t CoveredLength(size_t len) {
  const size_t n = len < kAesCoverLimit ? len : kAesCoverLimit;
  return n & ~size_t(kAesBlock - 1);
}

// One round of the table form on one column of a block. Encryption reads
// columns c, c+1, c+2, c+3 (ShiftRows), decryption c, c+3, c+2, c+1.
template <bool kInverse>
inline uint32_t RoundColumn(const uint32_t* s, int c, uint32_t k) {
  constexpr int d = kInverse ? 3 : 1;
  const uint32_t(&t)[4][256] = kInverse ? kT.td : kT.te;
  return t[0][s[c] >> 24] ^ t[1][(s[(c + d) & 3] >> 16) & 0xFF] ^ t[2][(s[(c + 2 * d) & 3] >> 8) & 0xFF] ^
         t[3][s[(c + 3 * d) & 3] & 0xFF] ^ k;
}

// The last round: the S-box (or its inverse) without MixColumns.
template <bool kInverse>
inline uint32_t LastColumn(const uint32_t* s, int c, uint32_t k) {
  constexpr int d = kInverse ? 3 : 1;
  const uint8_t* b = kInverse ? kSi : kS;
  return Word(b[s[c] >> 24], b[(s[(c + d) & 3] >> 16) & 0xFF], b[(s[(c + 2 * d) & 3] >> 8) & 0xFF],
              b[s[(c + 3 * d) & 3] & 0xFF]) ^
         k;
}

// kBlocks blocks at once (in place allowed): the rounds of independent
// blocks overlap, which the table lookups, bound by their latency, need for
// speed. The schedule's round count decides the rounds.
template <bool kInverse, int kBlocks>
inline void CryptBlocks(const AesSchedule& k, const uint8_t* in, uint8_t* out) {
  const uint32_t* rk = k.w;
  uint32_t s[kBlocks][4], t[kBlocks][4];
#pragma GCC unroll 8
  // The input is loaded in full before the first store, which is what makes in-place use work.
  for (int i = 0; i < 4 * kBlocks; ++i) s[i / 4][i % 4] = Load(in + 4 * i) ^ rk[i % 4];
  for (uint32_t r = 1; r < k.rounds; ++r) {
    rk += 4;
#pragma GCC unroll 8
    // Each new column depends on four old ones, so the round writes to t and copies back only when
    // it is complete.
    for (int i = 0; i < 4 * kBlocks; ++i) t[i / 4][i % 4] = RoundColumn<kInverse>(s[i / 4], i % 4, rk[i % 4]);
#pragma GCC unroll 8
    for (int i = 0; i < 4 * kBlocks; ++i) s[i / 4][i % 4] = t[i / 4][i % 4];
  }
  rk += 4;
#pragma GCC unroll 8
  for (int i = 0; i < 4 * kBlocks; ++i) t[i / 4][i % 4] = LastColumn<kInverse>(s[i / 4], i % 4, rk[i % 4]);
#pragma GCC unroll 8
  for (int i = 0; i < 4 * kBlocks; ++i) Store(out + 4 * i, t[i / 4][i % 4]);
}

template <bool kInverse>
uint32_t CryptEcb(const AesSchedule& k, uint8_t* data, size_t len) {
  if (data == nullptr) return 0;
  const size_t n = CoveredLength(len);
  size_t i = 0;
  // Pairs go first, and n is a multiple of the block size, so at most one block is left over: 48
  // bytes are one pair and one single.
  for (; i + 2 * kAesBlock <= n; i += 2 * kAesBlock) CryptBlocks<kInverse, 2>(k, data + i, data + i);
  if (i < n) CryptBlocks<kInverse, 1>(k, data + i, data + i);
  return static_cast<uint32_t>(n);
}

// Byte-wise state in FIPS-197 order: byte r + 4c is row r of column c.
void AddRoundKey(uint8_t* st, const uint32_t* w) {
  for (int c = 0; c < 4; ++c) {
    st[4 * c] ^= uint8_t(w[c] >> 24);
    st[4 * c + 1] ^= uint8_t(w[c] >> 16);
    st[4 * c + 2] ^= uint8_t(w[c] >> 8);
    st[4 * c + 3] ^= uint8_t(w[c]);
  }
}

// Moves row r right by r columns and applies the inverse S-box on the way; row 1 of column 3 lands
// in column 0. The scratch copy keeps bytes from being overwritten before they are read.
void InvShiftRowsSubBytes(uint8_t* st) {
  uint8_t t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r + 4 * ((c + r) & 3)] = kSi[st[r + 4 * c]];
  std::memcpy(st, t, 16);
}

// Multiplies each column by the inverse MixColumns matrix. The four bytes are copied first because
// each output needs the old value of each of them.
void InvMixColumns(uint8_t* st) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* s = st + 4 * c;
    const uint8_t a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
    s[0] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
    s[1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
    s[2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
    s[3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
  }
}

}  // namespace

// Returns 0 on success, -1 for a null pointer and -2 for an unsupported key size. Sizes of 128,
// 192 and 256 bits give 10, 12 and 14 rounds, and so 44, 52 and 60 schedule words.
int AesExpandKey(const uint8_t* key, uint32_t bits, AesSchedule* out) {
  if (key == nullptr || out == nullptr) return -1;
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  const uint32_t nk = bits / 32;
  const uint32_t nr = nk + 6;
  uint32_t* w = out->w;
  for (uint32_t i = 0; i < nk; ++i) w[i] = Load(key + 4 * i);
  for (uint32_t i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // The first word of each key-length group is rotated by a byte, substituted and given a
      // round constant in its top byte. The highest constant index is 9, reached by 128-bit keys
      // at i = 40.
      t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
    } else if (nk > 6 && i % nk == 4) {
      // Keys of 256 bits get one more substitution, halfway through each group of eight words.
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  out->rounds = nr;
  return 0;
}

// Reverses the order of the round keys for the table form of decryption. enc and dec must be
// different objects, because words are read from one end while the other is written.
void AesInvertSchedule(const AesSchedule& enc, AesSchedule* dec) {
  const uint32_t nr = enc.rounds;
  for (uint32_t r = 0; r <= nr; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t w = enc.w[4 * (nr - r) + c];
      // The table rounds add the key after InvMixColumns, so the inner round keys must go through
      // the same mixing. The first and last keys have no mixing step next to them and stay as they
      // are.
      dec->w[4 * r + c] = (r == 0 || r == nr) ? w : InvMixWord(w);
    }
  }
  dec->rounds = nr;
}

void AesEncryptBlock(const AesSchedule& k, const uint8_t* in, uint8_t* out) { CryptBlocks<false, 1>(k, in, out); }

// Expects a schedule from AesInvertSchedule, unlike AesBytewiseDecryptBlock, which takes the
// encryption schedule.
void AesDecryptBlock(const AesSchedule& k, const uint8_t* in, uint8_t* out) { CryptBlocks<true, 1>(k, in, out); }

uint32_t AesEncryptEcb(const AesSchedule& k, uint8_t* data, size_t len) { return CryptEcb<false>(k, data, len); }

uint32_t AesDecryptEcb(const AesSchedule& k, uint8_t* data, size_t len) { return CryptEcb<true>(k, data, len); }

// Expands a 16-byte key for 1 to 10 rounds; with 10 this is the AES-128 schedule. On false, out is
// left untouched.
bool Aes128ExpandKeyRounds(const uint8_t* key, uint32_t rounds, AesSchedule* out) {
  if (key == nullptr || out == nullptr || rounds < 1 || rounds > 10) return false;
  // Bytes of the schedule, four per word, computed with the S-box and Rcon.
  uint8_t b[4 * 4 * 11];
  std::memcpy(b, key, 16);
  for (uint32_t i = 4; i < 4 * (rounds + 1); ++i) {
    uint8_t t[4] = {b[4 * i - 4], b[4 * i - 3], b[4 * i - 2], b[4 * i - 1]};
    if (i % 4 == 0) {
      const uint8_t t0 = t[0];
      // Rotation and substitution are done in one step, so the first byte is saved in t0 before it
      // is overwritten.
      t[0] = static_cast<uint8_t>(kS[t[1]] ^ kRcon[i / 4 - 1]);
      t[1] = kS[t[2]];
      t[2] = kS[t[3]];
      t[3] = kS[t0];
    }
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(b[4 * i - 16 + j] ^ t[j]);
  }
  for (uint32_t i = 0; i < 4 * (rounds + 1); ++i) out->w[i] = Load(b + 4 * i);
  // The block functions take their round count from here, so a shortened schedule also shortens
  // the cipher.
  out->rounds = rounds;
  SecureZero(b, sizeof(b));
  return true;
}

// Undoes the last round first, which has no column mixing, then the inner rounds from the end.
// Here the key is added before InvMixColumns, so the round keys need no conversion. The count must
// be at least 1, or nr - 1 would wrap.
void AesBytewiseDecryptBlock(const AesSchedule& k, uint8_t* st) {
  const uint32_t nr = k.rounds;
  AddRoundKey(st, k.w + 4 * nr);
  InvShiftRowsSubBytes(st);
  for (uint32_t r = nr - 1; r >= 1; --r) {
    AddRoundKey(st, k.w + 4 * r);
    InvMixColumns(st);
    InvShiftRowsSubBytes(st);
  }
  AddRoundKey(st, k.w);
}

// Returns 0 for null data, a null key or a round count outside 1 to 10, and also when there is no
// whole block to process.
uint32_t AesBytewiseDecrypt(uint8_t* data, size_t len, const uint8_t* key, uint32_t rounds) {
  AesSchedule k;
  if (data == nullptr || !Aes128ExpandKeyRounds(key, rounds, &k)) return 0;
  const size_t n = CoveredLength(len);
  for (size_t i = 0; i < n; i += kAesBlock) AesBytewiseDecryptBlock(k, data + i);
  SecureZero(&k, sizeof(k));
  return static_cast<uint32_t>(n);
}

void SecureZero(void* p, size_t n) {
  // A plain memset on a buffer about to go out of scope may be optimized away; explicit_bzero is
  // not, so key material does get cleared.
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace vt
