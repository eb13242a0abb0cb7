#include "aes.h"

#include <cstring>
#include <string.h>

namespace vt {
namespace {

constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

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
      x = static_cast<uint8_t>(x ^ XTime(x));
    }
    for (int i = 0; i < 256; ++i) {
      const uint8_t inv = i == 0 ? 0 : pow[(255 - log[i]) % 255];
      // Affine transformation.
      uint8_t b = inv;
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

#define VT_AES_EROUND(d0, d1, d2, d3, s0, s1, s2, s3, k)                                                \
  d0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xFF] ^ kT.te[2][(s2 >> 8) & 0xFF] ^ kT.te[3][s3 & 0xFF] ^ \
       (k)[0];                                                                                         \
  d1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xFF] ^ kT.te[2][(s3 >> 8) & 0xFF] ^ kT.te[3][s0 & 0xFF] ^ \
       (k)[1];                                                                                         \
  d2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xFF] ^ kT.te[2][(s0 >> 8) & 0xFF] ^ kT.te[3][s1 & 0xFF] ^ \
       (k)[2];                                                                                         \
  d3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xFF] ^ kT.te[2][(s1 >> 8) & 0xFF] ^ kT.te[3][s2 & 0xFF] ^ \
       (k)[3]

#define VT_AES_DROUND(d0, d1, d2, d3, s0, s1, s2, s3, k)                                                \
  d0 = kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xFF] ^ kT.td[2][(s2 >> 8) & 0xFF] ^ kT.td[3][s1 & 0xFF] ^ \
       (k)[0];                                                                                         \
  d1 = kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xFF] ^ kT.td[2][(s3 >> 8) & 0xFF] ^ kT.td[3][s2 & 0xFF] ^ \
       (k)[1];                                                                                         \
  d2 = kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xFF] ^ kT.td[2][(s0 >> 8) & 0xFF] ^ kT.td[3][s3 & 0xFF] ^ \
       (k)[2];                                                                                         \
  d3 = kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xFF] ^ kT.td[2][(s1 >> 8) & 0xFF] ^ kT.td[3][s0 & 0xFF] ^ \
       (k)[3]

inline uint32_t LastE(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return Word(kS[a >> 24], kS[(b >> 16) & 0xFF], kS[(c >> 8) & 0xFF], kS[d & 0xFF]);
}
inline uint32_t LastD(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return Word(kSi[a >> 24], kSi[(b >> 16) & 0xFF], kSi[(c >> 8) & 0xFF], kSi[d & 0xFF]);
}

// Two blocks at a time: the rounds of independent blocks overlap, which the
// table lookups, bound by their latency, need for speed.
void Encrypt2(const AesSchedule& k, uint8_t* p) {
  const uint32_t* rk = k.w;
  uint32_t a0 = Load(p) ^ rk[0], a1 = Load(p + 4) ^ rk[1], a2 = Load(p + 8) ^ rk[2], a3 = Load(p + 12) ^ rk[3];
  uint32_t b0 = Load(p + 16) ^ rk[0], b1 = Load(p + 20) ^ rk[1], b2 = Load(p + 24) ^ rk[2],
           b3 = Load(p + 28) ^ rk[3];
  uint32_t c0, c1, c2, c3, e0, e1, e2, e3;
  for (uint32_t r = 1; r < k.rounds; ++r) {
    rk += 4;
    VT_AES_EROUND(c0, c1, c2, c3, a0, a1, a2, a3, rk);
    VT_AES_EROUND(e0, e1, e2, e3, b0, b1, b2, b3, rk);
    a0 = c0, a1 = c1, a2 = c2, a3 = c3;
    b0 = e0, b1 = e1, b2 = e2, b3 = e3;
  }
  rk += 4;
  Store(p, LastE(a0, a1, a2, a3) ^ rk[0]);
  Store(p + 4, LastE(a1, a2, a3, a0) ^ rk[1]);
  Store(p + 8, LastE(a2, a3, a0, a1) ^ rk[2]);
  Store(p + 12, LastE(a3, a0, a1, a2) ^ rk[3]);
  Store(p + 16, LastE(b0, b1, b2, b3) ^ rk[0]);
  Store(p + 20, LastE(b1, b2, b3, b0) ^ rk[1]);
  Store(p + 24, LastE(b2, b3, b0, b1) ^ rk[2]);
  Store(p + 28, LastE(b3, b0, b1, b2) ^ rk[3]);
}

void Decrypt2(const AesSchedule& k, uint8_t* p) {
  const uint32_t* rk = k.w;
  uint32_t a0 = Load(p) ^ rk[0], a1 = Load(p + 4) ^ rk[1], a2 = Load(p + 8) ^ rk[2], a3 = Load(p + 12) ^ rk[3];
  uint32_t b0 = Load(p + 16) ^ rk[0], b1 = Load(p + 20) ^ rk[1], b2 = Load(p + 24) ^ rk[2],
           b3 = Load(p + 28) ^ rk[3];
  uint32_t c0, c1, c2, c3, e0, e1, e2, e3;
  for (uint32_t r = 1; r < k.rounds; ++r) {
    rk += 4;
    VT_AES_DROUND(c0, c1, c2, c3, a0, a1, a2, a3, rk);
    VT_AES_DROUND(e0, e1, e2, e3, b0, b1, b2, b3, rk);
    a0 = c0, a1 = c1, a2 = c2, a3 = c3;
    b0 = e0, b1 = e1, b2 = e2, b3 = e3;
  }
  rk += 4;
  Store(p, LastD(a0, a3, a2, a1) ^ rk[0]);
  Store(p + 4, LastD(a1, a0, a3, a2) ^ rk[1]);
  Store(p + 8, LastD(a2, a1, a0, a3) ^ rk[2]);
  Store(p + 12, LastD(a3, a2, a1, a0) ^ rk[3]);
  Store(p + 16, LastD(b0, b3, b2, b1) ^ rk[0]);
  Store(p + 20, LastD(b1, b0, b3, b2) ^ rk[1]);
  Store(p + 24, LastD(b2, b1, b0, b3) ^ rk[2]);
  Store(p + 28, LastD(b3, b2, b1, b0) ^ rk[3]);
}

size_t CoveredLength(size_t len) {
  const size_t n = len < kAesCoverLimit ? len : kAesCoverLimit;
  return n & ~size_t(kAesBlock - 1);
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

void InvShiftRowsSubBytes(uint8_t* st) {
  uint8_t t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r + 4 * ((c + r) & 3)] = kSi[st[r + 4 * c]];
  std::memcpy(st, t, 16);
}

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
      t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  out->rounds = nr;
  return 0;
}

void AesInvertSchedule(const AesSchedule& enc, AesSchedule* dec) {
  const uint32_t nr = enc.rounds;
  for (uint32_t r = 0; r <= nr; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t w = enc.w[4 * (nr - r) + c];
      dec->w[4 * r + c] = (r == 0 || r == nr) ? w : InvMixWord(w);
    }
  }
  dec->rounds = nr;
}

void AesEncryptBlock(const AesSchedule& k, const uint8_t* in, uint8_t* out) {
  const uint32_t* rk = k.w;
  uint32_t s0 = Load(in) ^ rk[0], s1 = Load(in + 4) ^ rk[1], s2 = Load(in + 8) ^ rk[2], s3 = Load(in + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  for (uint32_t r = 1; r < k.rounds; ++r) {
    rk += 4;
    VT_AES_EROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  Store(out, LastE(s0, s1, s2, s3) ^ rk[0]);
  Store(out + 4, LastE(s1, s2, s3, s0) ^ rk[1]);
  Store(out + 8, LastE(s2, s3, s0, s1) ^ rk[2]);
  Store(out + 12, LastE(s3, s0, s1, s2) ^ rk[3]);
}

void AesDecryptBlock(const AesSchedule& k, const uint8_t* in, uint8_t* out) {
  const uint32_t* rk = k.w;
  uint32_t s0 = Load(in) ^ rk[0], s1 = Load(in + 4) ^ rk[1], s2 = Load(in + 8) ^ rk[2], s3 = Load(in + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  for (uint32_t r = 1; r < k.rounds; ++r) {
    rk += 4;
    VT_AES_DROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  Store(out, LastD(s0, s3, s2, s1) ^ rk[0]);
  Store(out + 4, LastD(s1, s0, s3, s2) ^ rk[1]);
  Store(out + 8, LastD(s2, s1, s0, s3) ^ rk[2]);
  Store(out + 12, LastD(s3, s2, s1, s0) ^ rk[3]);
}

uint32_t AesEncryptEcb(const AesSchedule& k, uint8_t* data, size_t len) {
  if (data == nullptr) return 0;
  const size_t n = CoveredLength(len);
  size_t i = 0;
  for (; i + 2 * kAesBlock <= n; i += 2 * kAesBlock) Encrypt2(k, data + i);
  if (i < n) AesEncryptBlock(k, data + i, data + i);
  return static_cast<uint32_t>(n);
}

uint32_t AesDecryptEcb(const AesSchedule& k, uint8_t* data, size_t len) {
  if (data == nullptr) return 0;
  const size_t n = CoveredLength(len);
  size_t i = 0;
  for (; i + 2 * kAesBlock <= n; i += 2 * kAesBlock) Decrypt2(k, data + i);
  if (i < n) AesDecryptBlock(k, data + i, data + i);
  return static_cast<uint32_t>(n);
}

bool Aes128ExpandKeyRounds(const uint8_t* key, uint32_t rounds, AesSchedule* out) {
  if (key == nullptr || out == nullptr || rounds < 1 || rounds > 10) return false;
  // Bytes of the schedule, four per word, computed with the S-box and Rcon.
  uint8_t b[4 * 4 * 11];
  std::memcpy(b, key, 16);
  for (uint32_t i = 4; i < 4 * (rounds + 1); ++i) {
    uint8_t t[4] = {b[4 * i - 4], b[4 * i - 3], b[4 * i - 2], b[4 * i - 1]};
    if (i % 4 == 0) {
      const uint8_t t0 = t[0];
      t[0] = static_cast<uint8_t>(kS[t[1]] ^ kRcon[i / 4 - 1]);
      t[1] = kS[t[2]];
      t[2] = kS[t[3]];
      t[3] = kS[t0];
    }
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(b[4 * i - 16 + j] ^ t[j]);
  }
  for (uint32_t i = 0; i < 4 * (rounds + 1); ++i) out->w[i] = Load(b + 4 * i);
  out->rounds = rounds;
  SecureZero(b, sizeof(b));
  return true;
}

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

uint32_t AesBytewiseDecrypt(uint8_t* data, size_t len, const uint8_t* key, uint32_t rounds) {
  AesSchedule k;
  if (data == nullptr || !Aes128ExpandKeyRounds(key, rounds, &k)) return 0;
  const size_t n = CoveredLength(len);
  for (size_t i = 0; i < n; i += kAesBlock) AesBytewiseDecryptBlock(k, data + i);
  SecureZero(&k, sizeof(k));
  return static_cast<uint32_t>(n);
}

void SecureZero(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace vt
