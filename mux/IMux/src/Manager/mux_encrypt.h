// Which frames the muxers may encrypt, and how each MuxEncryptType is
// declared in the stream (the five encryption bytes of descriptor 0x80).
#pragma once
#include <cstdint>

#include "imux.h"

namespace vt::imux {

// Kinds of frame for the encryption checks.
constexpr uint32_t kEncryptKindVideo = 1;
constexpr uint32_t kEncryptKindAudio = 2;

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

}  // namespace vt::imux
