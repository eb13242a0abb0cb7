// Writes the units of the own block stream byte for byte: the 40-byte stream
// headers, the 48-byte group header and the 20-byte block header.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace zavtest {

using Bytes = std::vector<uint8_t>;

inline void PutLE(Bytes* b, size_t pos, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) (*b)[pos + i] = uint8_t(v >> (8 * i));
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The media header "IMVZ".
inline Bytes MediaHeader(uint16_t system, uint16_t video, uint16_t audio, uint8_t channels = 1, uint8_t bits = 16,
                         uint32_t rate = 8000, uint32_t bit_rate = 64000) {
  Bytes h(40, 0);
  std::memcpy(h.data(), "IMVZ", 4);
  PutLE(&h, 4, 0x0102, 2);
  PutLE(&h, 8, system, 2);
  PutLE(&h, 10, video, 2);
  PutLE(&h, 12, audio, 2);
  h[14] = channels;
  h[15] = bits;
  PutLE(&h, 16, rate, 4);
  PutLE(&h, 20, bit_rate, 4);
  return h;
}

// An older stream header: version word, video standard, channels (stored
// + 4096), bits, sample rate, resolution code and audio code.
struct OldHeaderFields {
  const char* magic = "4QVZ";
  uint32_t version = 0x20040309;
  uint16_t standard = 4097;
  uint16_t channels = 1;
  uint16_t bits = 16;
  uint32_t rate = 8000;
  uint32_t resolution = 4099;
  uint32_t audio = 0x7111;
};
inline Bytes OldHeader(const OldHeaderFields& f) {
  Bytes h(40, 0);
  std::memcpy(h.data(), f.magic, 4);
  PutLE(&h, 8, f.version, 4);
  PutLE(&h, 18, f.standard, 2);
  PutLE(&h, 20, f.channels + 4096u, 2);
  PutLE(&h, 22, f.bits, 2);
  PutLE(&h, 24, f.rate, 4);
  PutLE(&h, 28, f.resolution, 4);
  PutLE(&h, 32, f.audio, 4);
  return h;
}

// A group header; fields as values, the +4096 offsets are added here.
struct GroupFields {
  uint32_t frame = 0;         // frame number of the group's first block
  uint32_t time = 0;          // 1/64 s
  uint32_t group_kind = 0x1000;  // 0x1000 video, 0x1001 audio
  uint32_t blocks = 1;
  uint32_t resolution = (240u << 16) | 320u;  // a code, or height << 16 | width
  uint32_t type = 0x1001;     // block type of the group
  uint32_t rate = 25;
  uint32_t date_time = 0;
};
inline Bytes Group(const GroupFields& g) {
  Bytes h(48, 0);
  PutLE(&h, 0, 1, 4);
  PutLE(&h, 4, g.frame + 4096u, 4);
  PutLE(&h, 8, g.time, 4);
  PutLE(&h, 12, g.group_kind, 4);
  PutLE(&h, 16, g.blocks + 4096u, 4);
  PutLE(&h, 20, g.resolution, 4);
  PutLE(&h, 24, g.type, 4);
  PutLE(&h, 28, g.rate + 4096u, 4);
  PutLE(&h, 44, g.date_time, 4);
  return h;
}

// A block header and its data.
inline Bytes Block(uint16_t type, const Bytes& data, uint32_t flags = 21) {
  Bytes b(20, 0);
  PutLE(&b, 0, type, 2);
  b[2] = 7;
  PutLE(&b, 8, flags, 4);
  b[12] = 15;
  b[13] = 2;
  PutLE(&b, 16, data.size(), 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// n bytes of payload: a start-code-free pattern unless `first` is given.
inline Bytes Payload(size_t n, std::initializer_list<uint8_t> first = {}) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(0x40 + (i % 97));
  size_t i = 0;
  for (uint8_t b : first) {
    if (i < n) p[i++] = b;
  }
  return p;
}

}  // namespace zavtest
