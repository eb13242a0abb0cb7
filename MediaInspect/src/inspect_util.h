// Small helpers the probes share: bounded field reads at an offset and the
// search for a byte pattern.
#pragma once
#include <stdint.h>
#include <string.h>

#include "bitstream/byte_io.h"

namespace vt::inspect {

// Fields at an offset of n bytes of data; 0 for a field that does not fit.
inline uint32_t Be32At(const uint8_t* data, size_t n, size_t off) {
  ByteReader r(data, n);
  return r.seek(off) ? r.be32() : 0;
}
inline uint16_t Be16At(const uint8_t* data, size_t n, size_t off) {
  ByteReader r(data, n);
  return r.seek(off) ? r.be16() : 0;
}
inline uint64_t Be64At(const uint8_t* data, size_t n, size_t off) {
  ByteReader r(data, n);
  return r.seek(off) ? r.be64() : 0;
}
inline uint8_t U8At(const uint8_t* data, size_t n, size_t off) {
  ByteReader r(data, n);
  return r.seek(off) ? r.u8() : 0;
}

// Offset of the first occurrence of the pattern that begins at a position
// from..last (inclusive) and lies wholly inside n bytes; n when there is none.
inline size_t Find(const uint8_t* data, size_t n, size_t from, size_t last, const void* pattern, size_t len) {
  if (len == 0 || n < len || from > n - len) return n;
  if (last > n - len) last = n - len;
  if (from > last) return n;
  const void* hit = memmem(data + from, last - from + len, pattern, len);
  return hit == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
}

}  // namespace vt::inspect
