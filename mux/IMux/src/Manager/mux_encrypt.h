// Encryption of elementary data by the muxers that encrypt (PS, RTP): which
// frames may be encrypted, how each MuxEncryptType is declared in the stream
// (the five encryption bytes of descriptor 0x80), the clear head of a unit,
// the three forms applied unit by unit in place, and the unit-length record
// sent ahead of a frame whose encrypted bytes would read as start codes.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "imux.h"
#include "mux_helpers.h"

namespace vt::imux {

// Kinds of frame for the encryption checks.
constexpr uint32_t kEncryptKindVideo = 1;
constexpr uint32_t kEncryptKindAudio = 2;

// Largest key the manager keeps, zero-filled behind a shorter one.
constexpr uint32_t kEncryptKeyBytes = 32;

// A frame buffer handed to a muxer that encrypts with the prefixed forms
// grows by at most 5 bytes a unit.
static_assert(IMUX_FRAME_SPARE >= 5 * (kMaxUnits - 1), "room for a length prefix on every unit");

// Video codec of the frame's track: the track table's entry for frames of
// multi-track streams, else the frame's own.
uint32_t TrackVideoCodec(const MuxFramePara* pstPara);

// 1 when the frame may be encrypted: video or audio, track index below 16,
// no MFI values, and a video codec of the frame's track among 3, 4, 0x100,
// 5 and 1 (also for audio frames).
uint32_t imux_encrypt_allowed(const MuxFramePara* pstPara, uint32_t dwKind);

// Declaration of an encryption type.
struct EncryptDeclaration {
  uint8_t byAlgorithm, byVariant, byMode, byKeyClass, byPrefixType;
};

// Fills the declaration of a type the muxers apply (1, 2, 4, 18 to 22) and
// answers true; false for any other type.
bool EncryptDeclarationOf(uint32_t dwEncryptType, EncryptDeclaration* pstOut);

// True for the types that need a length prefix (18, 19).
inline bool EncryptTypeHasPrefix(uint32_t dwEncryptType) {
  return dwEncryptType == 18 || dwEncryptType == 19;
}
// True for the types after which a unit-length record may be needed (20 to 22).
inline bool EncryptTypeHasRecord(uint32_t dwEncryptType) {
  return dwEncryptType >= 20 && dwEncryptType <= 22;
}

// Clear head of a unit: kind 1 video (codec of the frame's track), 2 audio
// (the frame's audio codec), any other kind 0. vt::units::kHeadUnknown for a
// NAL unit without a start code.
uint32_t imux_clear_head_length(const MuxFramePara* pstPara, uint32_t dwKind, const uint8_t* pUnit,
                                uint32_t dwLen);

// Key schedule of the muxers' cipher.
struct ImuxAesContext {
  vt::AesSchedule stSchedule;
};
// Table form for a 128-, 192- or 256-bit key; IMUX_E_PARA otherwise.
uint32_t imux_aes_expand_key(const uint8_t* pKey, uint32_t dwBits, ImuxAesContext* pstCtx);
// One block in place with the context's rounds.
void imux_aes_encrypt_block(uint8_t* pBlock, const ImuxAesContext* pstCtx);
// The AES-128 schedule byte by byte, only as far as dwRounds (1 to 10).
uint32_t imux_aes_expand_key_bytewise(const uint8_t* pKey, uint32_t dwRounds, ImuxAesContext* pstCtx);
// Exactly the context's round count: the initial AddRoundKey, the full
// rounds and the final round.
void imux_aes_encrypt_block_rounds(uint8_t* pBlock, const ImuxAesContext* pstCtx);

// The three forms over every unit of the table, in place; each records the
// unit's clear NAL byte. Key: 32 bytes (AES-128 and the three-round form use
// the first 16). 0; IMUX_E_PARA for a null argument; IMUX_E_SUPPORT for a
// type the form does not apply.
//   3round:   1, 20 - the first block behind each head, three rounds.
//   aes:      2, 21 and 18 (AES-128), 4, 22 and 19 (AES-256) - the whole
//             blocks of the first 4096 bytes behind each head.
//   prefixed: 18, 19 - as aes, then the length prefix behind each head; the
//             frame's buffer grows by at most 5 bytes a unit.
uint32_t imux_encrypt_3round(const MuxFramePara* pstPara, MuxUnitTable* pstTable, const uint8_t* pKey,
                             uint32_t dwKind);
uint32_t imux_encrypt_aes(const MuxFramePara* pstPara, MuxUnitTable* pstTable, const uint8_t* pKey,
                          uint32_t dwKind);
uint32_t imux_encrypt_aes_prefixed(const MuxFramePara* pstPara, MuxUnitTable* pstTable, const uint8_t* pKey,
                                   uint32_t dwKind);

// The form of an encryption type (1 and 20 three-round, 18 and 19 on video
// prefixed, the rest AES) over the table with the muxer's key (dwKeyLen
// bytes, zero-filled to 32; the copy is cleared after use).
uint32_t imux_encrypt_units(const MuxFramePara* pstPara, MuxUnitTable* pstTable, const uint8_t* pKey,
                            uint32_t dwKeyLen, uint32_t dwKind);

// True when a reader that cuts the frame at start codes would cut it
// elsewhere than at its units: the bytes behind a unit's clear head hold
// 00 00 01, or a unit ends in 00 before a 3-byte start code (the two read as
// a 4-byte code one byte early). False when a unit's head cannot be told.
bool imux_units_need_record(const MuxFramePara* pstPara, const MuxUnitTable* pstTable, uint32_t dwKind);

// Builds the unit-length record of the table into pOut (1036 bytes): with
// the stream id of the frame's track for multi-track streams. Its size; 0
// when a unit has no length form.
uint32_t imux_build_unit_record(const MuxFramePara* pstPara, const MuxUnitTable* pstTable, uint8_t* pOut);

}  // namespace vt::imux
