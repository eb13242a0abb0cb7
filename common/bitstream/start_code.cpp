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
  // A prefix begins with two zero bytes: bit j of the mask marks a zero at
  // i + j followed by another, over 32 offsets (the loads reach i + 32).
  while (i + 33 <= size) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 17));
    const __m128i pa = _mm_and_si128(_mm_cmpeq_epi8(a0, zero), _mm_cmpeq_epi8(a1, zero));
    const __m128i pb = _mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero));
    unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(pa)) |
                     (static_cast<unsigned>(_mm_movemask_epi8(pb)) << 16);
    while (pairs) {
      const size_t k = i + static_cast<unsigned>(__builtin_ctz(pairs));
      if (k > last) return size;
      if (p[k + 2] == 1) return k;
      pairs &= pairs - 1;
    }
    i += 32;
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
