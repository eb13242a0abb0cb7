// Decryption of elementary data in place: the frame is divided into units
// (NAL units, blocks of the older video, or the whole frame) each behind a
// clear head, and the bytes behind every head are decrypted according to the
// stream's encryption type: 1 the three-round byte-wise form, 2 AES-128,
// 3 AES-256, 17 to 19 the same with a length field in front of each video
// unit's encrypted bytes, which is removed.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/unit_forms.h"

// Most units of one frame a walk or a list describes.
constexpr uint32_t kIdmxMaxUnits = vt::units::kListMaxUnits;

// One unit of a frame: its first byte (start code or block header), length,
// clear head; for length-prefixed frames the size of field and marker and
// the bytes at its end that are dropped with them.
struct IdmxUnit {
  uint8_t* pData;
  uint32_t nLen;
  uint32_t nHead;
  uint32_t nPrefix;
  uint32_t nTrailing;
};

struct IdmxUnitList {
  uint32_t nCount;
  IdmxUnit astUnit[kIdmxMaxUnits];
};

// The unit lengths a type-21 unit listed for the frame it precedes.
using IdmxNalList = vt::units::ParsedList;

// The demux side's entry points into the shared cipher. Schedules are
// rebuilt for every frame and cleared after it.
int32_t idmx_aes_expand_key(const uint8_t* pbyKey, uint32_t nBits, vt::AesSchedule* pstSchedule);
// The schedule of the equivalent inverse cipher: 0, -1, -2 as above.
int32_t idmx_aes_set_decrypt_key(const uint8_t* pbyKey, uint32_t nBits, vt::AesSchedule* pstSchedule);
void idmx_aes_decrypt_block(const uint8_t* pbyIn, uint8_t* pbyOut, const vt::AesSchedule* pstSchedule);
// In place, the whole blocks of the first min(length, 4096) bytes.
void idmx_aes_decrypt_ecb(uint8_t* pbyData, uint32_t nLen, const vt::AesSchedule* pstSchedule);
// The AES-128 schedule cut to nRounds (3 or 10) and the byte-wise inverse
// cipher with it, in place over the whole blocks of the first 4096 bytes.
bool idmx_aes_bytewise_expand_key(const uint8_t* pbyKey, vt::AesSchedule* pstSchedule, uint32_t nRounds);
void idmx_aes_bytewise_decrypt(uint8_t* pbyData, uint32_t nLen, const uint8_t* pbyKey, uint32_t nRounds);

// Units by codec (start codes for H.264, H.265 and SVAC; blocks for the
// older video; the whole frame otherwise): 0, or 0x80000006 when the clear
// head of MJPEG or AAC cannot be found.
uint32_t idmx_split_units(uint8_t* pbyData, uint32_t nLen, uint32_t nCodec, IdmxUnitList* pstUnits);
// The same with the units of H.264, H.265 and SVAC taken from the list,
// which is emptied.
uint32_t idmx_split_units_by_list(uint8_t* pbyData, uint32_t nLen, uint32_t nCodec, IdmxUnitList* pstUnits,
                                  IdmxNalList* pstList);
// Types 1, 2, 3, 18 and 19 by units; the list, when given and its lengths
// add up to the frame, gives the units. 0, 0x80000006, or 0x8000000D for
// another type. Key: 32 bytes (AES-128 and the byte-wise form use 16).
uint32_t idmx_decrypt_units(uint8_t* pbyData, uint32_t nLen, uint32_t nCodec, uint32_t nType, const uint8_t* pbyKey,
                            IdmxNalList* pstList, IdmxUnitList* pstUnits);
// Types 17 to 19 on video: decrypts behind each unit's length field, then
// removes the fields. The new frame length, or a negative code (0x80000006
// as a signed value).
int32_t idmx_decrypt_length_prefixed(uint8_t* pbyData, uint32_t nLen, uint32_t nCodec, uint32_t nType,
                                     const uint8_t* pbyKey, IdmxUnitList* pstUnits);
// Moves each unit's head and its bytes behind the field down behind the
// previous unit; the new length or 0x80000006.
uint32_t idmx_strip_length_fields(uint8_t* pbyData, uint32_t nLen, uint32_t nCount, const IdmxUnit* pstUnits);
