// Byte strings for tests: concatenation, filler without start codes, and
// the key the cipher tests share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vt::test {

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes of a pattern that never holds a zero byte, so never a start code.
inline std::vector<uint8_t> Filler(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 29 * i + 1) | 0x08;
  return b;
}

// 32 bytes: the FIPS-197 example key, then 1 to 16. AES-128 and the
// three-round form use the first 16.
inline constexpr uint8_t kCipherTestKey[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                                               0x88, 0x09, 0xcf, 0x4f, 0x3c, 1,    2,    3,    4,    5,    6,
                                               7,    8,    9,    10,   11,   12,   13,   14,   15,   16};

}  // namespace vt::test
