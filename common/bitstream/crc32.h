// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR. Over a section with its CRC appended it gives 0.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt {

uint32_t Crc32Mpeg2(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu);

}  // namespace vt
