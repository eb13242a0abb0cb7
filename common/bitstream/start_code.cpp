#include "start_code.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt {

size_t FindStartCode3(const uint8_t* p, size_t size, size_t from) {
  if (size < 3 || from > size - 3) return size;
  size_t i = from;
  const size_t last = size - 3;  // last offset where a prefix may begin
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // A prefix begins with a zero byte, so a block of 16 bytes without any zero
  // cannot hold the start of one.
  while (i + 16 <= size) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (mask == 0) {
      i += 16;
      continue;
    }
    // Two adjacent zeros are needed: mask & (mask >> 1) marks the first of a pair.
    unsigned pairs = mask & (mask >> 1);
    while (pairs) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(pairs));
      size_t k = i + bit;
      if (k > last) return size;
      if (p[k + 2] == 1) return k;
      pairs &= pairs - 1;
    }
    // A pair may straddle into the next block: zero at byte 15.
    if (mask & 0x8000u) {
      size_t k = i + 15;
      if (k > last) return size;
      if (p[k + 1] == 0 && p[k + 2] == 1) return k;
    }
    i += 16;
  }
#endif
  for (; i <= last; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return size;
}

size_t FindStartCode(const uint8_t* p, size_t size, size_t from, unsigned* code_len) {
  size_t k = FindStartCode3(p, size, from);
  if (k == size) {
    if (code_len) *code_len = 0;
    return size;
  }
  if (k > from && p[k - 1] == 0) {
    if (code_len) *code_len = 4;
    return k - 1;
  }
  if (code_len) *code_len = 3;
  return k;
}

}  // namespace vt
