// Fixed texts and magics of the codec check frame and the point-of-sale
// text, which the writers of such streams share with this reader: one
// settings record of the demux library, kept by each manager and cleared
// with it. Nothing sets it from outside and nothing logs it.
#pragma once
#include <cstdint>

struct IdmxFrameSecrets {
  uint8_t abyCodecKeyText[12];  // the codec frame's key: this text and a CRC-32
  uint8_t abyPosKeyText[16];    // the AES-128 key of point-of-sale text
  uint8_t abyCodecMagic[2][4];  // a decrypted codec frame begins with one of them
};

// The values the library is built with.
const IdmxFrameSecrets& IdmxDefaultFrameSecrets();
