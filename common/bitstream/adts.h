// The fixed and variable header of an ADTS frame (7 bytes, 9 with CRC).
#pragma once
#include <cstdint>

namespace vt {

// Sampling frequency of an AAC sampling index; 0 for the indexes 13 to 15.
inline uint32_t AacSampleRateOfIndex(uint32_t dwIndex) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  return dwIndex < 13 ? kRates[dwIndex] : 0;
}

// Sampling index of a frequency; dwDefault when the table has no such rate.
inline uint32_t AacIndexOfSampleRate(uint32_t dwRate, uint32_t dwDefault) {
  for (uint32_t i = 0; i < 13; ++i)
    if (AacSampleRateOfIndex(i) == dwRate) return i;
  return dwDefault;
}

struct AdtsHeader {
  uint32_t protection_absent;
  uint32_t profile;        // object type - 1, as coded
  uint32_t sampling_index;
  uint32_t channel_config;
  uint32_t frame_length;   // header included, 13 bits
  uint32_t raw_blocks;     // raw data blocks in the frame - 1, as coded
};

// False when fewer than 7 bytes are given or the syncword is missing.
inline bool ReadAdtsHeader(const uint8_t* p, uint32_t dwLen, AdtsHeader* h) {
  if (p == nullptr || h == nullptr || dwLen < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
  h->protection_absent = p[1] & 1u;
  h->profile = p[2] >> 6;
  h->sampling_index = (p[2] >> 2) & 0x0Fu;
  h->channel_config = ((p[2] & 1u) << 2) | (p[3] >> 6);
  h->frame_length = ((p[3] & 3u) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
  h->raw_blocks = p[6] & 3u;
  return true;
}

// Writes a 7-byte ADTS header without CRC (MPEG-2) for a frame of
// dwFrameLen bytes, header included; the profile is the object type - 1
// (1: AAC LC). The channel configuration keeps its three bits (up to 7,
// that is six channels and more).
inline void WriteAdtsHeader(uint8_t* out, uint32_t dwFrameLen, uint32_t dwSamplingIndex, uint32_t dwChannels,
                            uint32_t dwProfile = 1) {
  const uint32_t config = dwChannels & 7u;
  out[0] = 0xFF;
  out[1] = 0xF9;
  out[2] = static_cast<uint8_t>(((dwProfile & 3u) << 6) | ((dwSamplingIndex & 0x0Fu) << 2) | (config >> 2));
  out[3] = static_cast<uint8_t>(((config & 3u) << 6) | ((dwFrameLen >> 11) & 3u));
  out[4] = static_cast<uint8_t>(dwFrameLen >> 3);
  out[5] = static_cast<uint8_t>((dwFrameLen << 5) | 0x1F);
  out[6] = 0xFC;
}

// The head of an AudioSpecificConfig: object type (with its escape),
// sampling index and channel configuration. An explicit frequency (index
// 15) is skipped. False when the bytes end first.
inline bool ReadAudioSpecificConfig(const uint8_t* p, uint32_t dwLen, uint32_t* object_type,
                                    uint32_t* sampling_index, uint32_t* channel_config) {
  if (p == nullptr) return false;
  uint64_t bits = 0;
  uint32_t have = 0;
  uint32_t used = 0;
  auto take = [&](uint32_t n, uint32_t* v) {
    while (have < n) {
      if (used >= dwLen) return false;
      bits = (bits << 8) | p[used++];
      have += 8;
    }
    *v = static_cast<uint32_t>(bits >> (have - n)) & ((1u << n) - 1u);
    have -= n;
    return true;
  };
  uint32_t aot = 0, index = 0, chan = 0, ext = 0, freq = 0;
  if (!take(5, &aot)) return false;
  if (aot == 31) {
    if (!take(6, &ext)) return false;
    aot = 32 + ext;
  }
  if (!take(4, &index)) return false;
  if (index == 15 && !take(24, &freq)) return false;
  if (!take(4, &chan)) return false;
  if (object_type) *object_type = aot;
  if (sampling_index) *sampling_index = index;
  if (channel_config) *channel_config = chan;
  return true;
}

}  // namespace vt
