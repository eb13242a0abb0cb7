// Codec configuration records shared by the MP4, FLV and RTMP writers: the
// AVC and HEVC decoder configuration records (ISO/IEC 14496-15, 4-byte NAL
// lengths) and the AAC AudioSpecificConfig (ISO/IEC 14496-3).
#pragma once
#include <cstdint>

#include "bitstream/byte_io.h"

namespace vt {

// Bytes of an AVC record with one SPS and one PPS (0 bytes for a set leaves
// its entry out and counts it 0).
uint32_t AvcConfigSize(uint32_t sps_len, uint32_t pps_len);
// Profile, compatibility and level come from SPS bytes 1 to 3 (zero when
// the SPS is shorter). False when the writer runs out of room.
bool WriteAvcConfig(ByteWriter& w, const uint8_t* sps, uint32_t sps_len, const uint8_t* pps, uint32_t pps_len);

uint32_t HevcConfigSize(uint32_t vps_len, uint32_t sps_len, uint32_t pps_len);
// Profile, tier, level, constraint flags, chroma format, bit depths and
// temporal layers come from the SPS unit (NAL header included); Main at
// level 3.1 when it cannot be read. The three arrays (VPS, SPS, PPS) carry
// array_completeness as given.
bool WriteHevcConfig(ByteWriter& w, const uint8_t* vps, uint32_t vps_len, const uint8_t* sps, uint32_t sps_len,
                     const uint8_t* pps, uint32_t pps_len, bool complete_arrays);

// Writes the AudioSpecificConfig of an object type, sampling index and
// channel configuration into out (3 bytes of room); returns its length, 2,
// or 3 for the escaped object types 32 and above.
uint32_t WriteAudioSpecificConfig(uint8_t* out, uint32_t object_type, uint32_t sampling_index, uint32_t channels);

}  // namespace vt
