/*
 * Computes the checksum one byte at a time from a table built at compile time; passing a result
 * back in as crc continues it over the next piece.
 */
#include "crc32.h"

namespace vt {
namespace {

struct Crc32Table {
  uint32_t t[256];
  constexpr Crc32Table() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      // Eight shifts here replace the bit loop that each data byte would otherwise need.
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
constexpr Crc32Table kTable;

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t size, uint32_t crc) {
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ kTable.t[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

}  // namespace vt
