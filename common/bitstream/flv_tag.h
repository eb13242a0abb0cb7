// The 11-byte FLV tag header, which FLV files and RTMP aggregate messages
// share: type, data size (24 bits), time stamp bits 23-0, bits 31-24, and a
// 24-bit stream id, all big-endian.
#pragma once
#include <cstdint>

namespace vt {

constexpr uint32_t kFlvTagHeaderLen = 11;

enum : uint8_t { kFlvTagAudio = 8, kFlvTagVideo = 9, kFlvTagScript = 18 };

inline void WriteFlvTagHeader(uint8_t* p, uint8_t type, uint32_t data_size, uint32_t time, uint32_t stream_id) {
  p[0] = type;
  p[1] = uint8_t(data_size >> 16);
  p[2] = uint8_t(data_size >> 8);
  p[3] = uint8_t(data_size);
  p[4] = uint8_t(time >> 16);
  p[5] = uint8_t(time >> 8);
  p[6] = uint8_t(time);
  p[7] = uint8_t(time >> 24);
  p[8] = uint8_t(stream_id >> 16);
  p[9] = uint8_t(stream_id >> 8);
  p[10] = uint8_t(stream_id);
}

// Sound rate field of an FLV audio tag byte: 0 for 5.5 kHz, 1 for 11, 2 for
// 22, 3 for 44 kHz (each the rate up to the nominal one: 5512, 11025, 22050).
inline uint32_t FlvSoundRateIndex(uint32_t rate) {
  if (rate <= 5512) return 0;
  if (rate <= 11025) return 1;
  if (rate <= 22050) return 2;
  return 3;
}

struct FlvTagHeader {
  uint32_t type;
  uint32_t data_size;
  uint32_t time;  // with bits 31-24 from the extension byte
  uint32_t stream_id;
};

inline FlvTagHeader ReadFlvTagHeader(const uint8_t* p) {
  FlvTagHeader h;
  h.type = p[0];
  h.data_size = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  h.time = (uint32_t(p[7]) << 24) | (uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8) | p[6];
  h.stream_id = (uint32_t(p[8]) << 16) | (uint32_t(p[9]) << 8) | p[10];
  return h;
}

}  // namespace vt
