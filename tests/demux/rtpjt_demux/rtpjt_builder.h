// Writes JT/T 1078 RTP packets byte for byte: "01cd", the fixed byte, marker
// and payload type, sequence number, BCD SIM number (6 or 10 bytes), channel,
// data type and sub-package mark, the 8-byte time stamp, the two frame
// intervals of video, the body length and the body.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace jttest {

using Bytes = std::vector<uint8_t>;

enum DataType : uint8_t { kVideoI = 0, kVideoP = 1, kVideoB = 2, kAudio = 3, kTransparent = 4 };
enum SubMark : uint8_t { kAtomic = 0, kFirst = 1, kLast = 2, kMiddle = 3 };

constexpr uint64_t kTime0 = 1700000000000ull;  // ms since 1970: 2023-11-14 22:13:20 UTC

struct PacketFields {
  const char* magic = "01cd";
  uint8_t fixed = 0x81;  // version 2, one CSRC
  bool marker = false;
  uint8_t pt = 98;
  uint16_t seq = 1;
  bool long_sim = false;
  uint8_t channel = 1;
  uint8_t data_type = kVideoI;
  uint8_t sub_mark = kAtomic;
  uint64_t ts = kTime0;
  uint16_t i_interval = 1000, interval = 40;
  int body_len = -1;  // -1: the true length
};

inline void PutBE(Bytes* b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(uint8_t(v >> (8 * i)));
}

inline Bytes Packet(const PacketFields& f, const Bytes& body) {
  Bytes p(f.magic, f.magic + 4);
  p.push_back(f.fixed);
  p.push_back(uint8_t((f.marker ? 0x80 : 0) | (f.pt & 0x7F)));
  PutBE(&p, f.seq, 2);
  // SIM number 013812345678 in BCD, in front of it four zero bytes in the long form.
  if (f.long_sim) p.insert(p.end(), 4, 0);
  const uint8_t sim[6] = {0x01, 0x38, 0x12, 0x34, 0x56, 0x78};
  p.insert(p.end(), sim, sim + 6);
  p.push_back(f.channel);
  p.push_back(uint8_t((f.data_type << 4) | (f.sub_mark & 15)));
  const uint32_t len = f.body_len >= 0 ? uint32_t(f.body_len) : uint32_t(body.size());
  if (f.data_type <= kAudio) PutBE(&p, f.ts, 8);
  if (f.data_type <= kVideoB) {
    PutBE(&p, f.i_interval, 2);
    PutBE(&p, f.interval, 2);
  }
  PutBE(&p, len, 2);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A packet behind its 4-byte little-endian length, as the demuxer takes it.
inline Bytes Prefixed(const Bytes& packet) {
  Bytes b(4);
  const uint32_t n = uint32_t(packet.size());
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(n >> (8 * i));
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

// The AU header section of one AAC AU of `size` bytes.
inline Bytes AuHeader(uint32_t size) { return {0x00, 0x10, uint8_t(size >> 5), uint8_t((size & 31) << 3)}; }

}  // namespace jttest
