// The codec check frame: a small frame encrypted with a key built from a
// sample of the video frame it follows, so that its check fails when those
// bytes differ.
#pragma once
#include <cstdint>

constexpr uint32_t kIdmxSampleLen = 64;
constexpr uint32_t kIdmxCodecFrameCap = 276;

struct IdmxCodecCheck {
  uint8_t* pbySample;        // 64 bytes of the last sampled video frame, or NULL
  uint32_t nSampleTs;        // its ms time stamp
  uint32_t nSampleReady;
  const uint8_t* pbyPayload; // the encrypted part of the codec frame in hand
  uint32_t nPayloadLen;
  uint8_t abyKeyText[12];
  uint8_t* pbyCodecFrame;    // 276 bytes: the last decrypted codec frame, or NULL
  uint32_t nDecryptedLen;
};

// Copies the payload into the codec-frame buffer and decrypts it byte-wise
// with nRounds, the key being the key text and the CRC-32 below of the
// sample, most significant byte first. 1 done; 0 refused (no payload, a
// length not a multiple of 4 within 16..256, no buffer).
uint32_t idmx_decrypt_codec_frame(IdmxCodecCheck* pstCtx, uint32_t nRounds);

// CRC-32/MPEG-2 of the data with its four bytes reversed; 0 for NULL.
uint32_t idmx_crc32(const uint8_t* pbyData, uint32_t nLen);
