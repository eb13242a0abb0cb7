// Writes DHAV chunks byte for byte: the 24-byte header, the extension fields,
// the payload and the 8-byte trailer ("dhav" and the chunk length).
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "zav_builder.h"

namespace dhavtest {

using Bytes = std::vector<uint8_t>;
using zavtest::Cat;
using zavtest::PutLE;

// The packed date and time of a chunk header.
inline uint32_t PackDateTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                             uint32_t second) {
  return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second;
}

struct ChunkFields {
  uint8_t type = 0xFD;
  uint8_t sub_type = 0;
  uint8_t byte6 = 0;
  uint8_t byte7 = 0;
  uint32_t number = 0;
  uint32_t date_time = 0;
  uint16_t ms = 0;
  uint8_t byte23 = 0;
  uint32_t length = 0;  // 0: the true length
  int ext_length = -1;  // -1: the true length of the extension fields
};

// The date and time most tests give their chunks.
inline uint32_t TestDate() { return PackDateTime(2024, 5, 6, 7, 8, 9); }

inline ChunkFields Fields(uint8_t type, uint32_t number, uint16_t ms = 0, uint32_t date_time = TestDate()) {
  ChunkFields f;
  f.type = type;
  f.number = number;
  f.ms = ms;
  f.date_time = date_time;
  return f;
}

// A whole chunk: header, extension fields, payload, trailer.
inline Bytes Chunk(const ChunkFields& f, const Bytes& ext, const Bytes& payload) {
  const uint32_t len = uint32_t(24 + ext.size() + payload.size() + 8);
  Bytes c(24, 0);
  std::memcpy(c.data(), "DHAV", 4);
  c[4] = f.type;
  c[5] = f.sub_type;
  c[6] = f.byte6;
  c[7] = f.byte7;
  PutLE(&c, 8, f.number, 4);
  PutLE(&c, 12, f.length != 0 ? f.length : len, 4);
  PutLE(&c, 16, f.date_time, 4);
  PutLE(&c, 20, f.ms, 2);
  c[22] = uint8_t(f.ext_length >= 0 ? f.ext_length : int(ext.size()));
  c[23] = f.byte23;
  c.insert(c.end(), ext.begin(), ext.end());
  c.insert(c.end(), payload.begin(), payload.end());
  const size_t t = c.size();
  c.resize(t + 8);
  std::memcpy(c.data() + t, "dhav", 4);
  PutLE(&c, t + 4, len, 4);
  return c;
}

// Extension fields.
inline Bytes PictureSize8(uint32_t width, uint32_t height) {  // 0x80: size in units of 8
  return {0x80, 0, uint8_t(width / 8), uint8_t(height / 8)};
}
inline Bytes VideoCodec(uint8_t code, uint8_t rate) { return {0x81, 0, code, rate}; }  // 0x81
inline Bytes PictureSize(uint16_t width, uint16_t height) {                            // 0x82
  Bytes e = {0x82, 0, 0, 0, 0, 0, 0, 0};
  PutLE(&e, 4, width, 2);
  PutLE(&e, 6, height, 2);
  return e;
}
inline Bytes AudioFormat(uint8_t channels, uint8_t code, uint8_t rate_index) {  // 0x83
  return {0x83, channels, code, rate_index};
}
inline Bytes AudioFormat8(uint8_t channels, uint8_t code, uint8_t rate_index) {  // 0x8C
  return {0x8C, 0, channels, code, rate_index, 0, 0, 0};
}

// n payload bytes counting from `first`.
inline Bytes Payload(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

}  // namespace dhavtest
