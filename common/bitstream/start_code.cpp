#include "start_code.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt {

size_t FindStartCode3(const uint8_t* p, size_t size, size_t from) {
  if (size < 3 || from > size - 3) return size;
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a prefix ends at a 01 byte with zero bytes at
  // the two positions before it. The zero mask of the block is shifted by
  // two, with the last two zero bits of the block before carried in, so bit
  // j + 2 tells whether byte j (j from -2) is zero. Bytes before `from`
  // count as not zero.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  uint32_t carry = 0;  // zero bits of the last two bytes, at bits 0 and 1
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const uint32_t z = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    const uint32_t o = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)));
    const uint32_t zz = (z << 2) | carry;
    const uint32_t hits = o & zz & (zz >> 1);
    if (hits != 0) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(hits)) - 2;
      return k + 2 < size ? k : size;
    }
    carry = z >> 14;
    i += 16;
  }
  // The scalar tail looks back over the bytes the carry stood for.
  if (i >= from + 2) i -= 2;
  else i = from;
#endif
  const size_t last = size - 3;  // last offset where a prefix may begin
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
