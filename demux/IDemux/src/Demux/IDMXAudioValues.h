// Audio values of a frame whose container does not state them all: what the
// 40-byte media header says, and the rate G.711 always has.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"
#include "bitstream/byte_io.h"

struct IdmxAudioValues {
  uint32_t nChannels;
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
};

// Fills the values still 0 from the media header (bytes 14, 15, 16 and 20
// of a "IMVZ" header; pbyHeader may be null); G.711 A-law is then 8000 Hz,
// mono, 8 bits unless something said otherwise.
inline void IdmxCompleteAudioValues(IdmxAudioValues* v, uint32_t nCodec, const uint8_t* pbyHeader) {
  if (pbyHeader != nullptr) {
    if (v->nChannels == 0) v->nChannels = pbyHeader[14];
    if (v->nBitsPerSample == 0) v->nBitsPerSample = pbyHeader[15];
    if (v->nSampleRate == 0) v->nSampleRate = vt::LoadLE32(pbyHeader + 16);
    if (v->nBitRate == 0) v->nBitRate = vt::LoadLE32(pbyHeader + 20);
  }
  if (nCodec == 0x7111) {
    if (v->nSampleRate == 0) v->nSampleRate = 8000;
    if (v->nChannels == 0) v->nChannels = 1;
    if (v->nBitsPerSample == 0) v->nBitsPerSample = 8;
  }
}
