/*
 * Encrypts the units of a frame in place while leaving the head of each unit clear, and builds the
 * record of unit lengths. imux_encrypt_units is the entry: it brings the key to a fixed size and
 * picks one of three ways by encryption type and frame kind. All of them find the clear head
 * through UnitHead and work on the shared unit table. The prefixed way also moves the units and
 * updates their pointers and lengths there, so a record meant to describe the encrypted frame has
 * to be built after encryption.
 */
#include "mux_encrypt.h"

#include <cstring>

#include "bitstream/start_code.h"
#include "crypto/unit_forms.h"

namespace vt::imux {

namespace {

bool IsAudioKind(uint32_t kind) { return kind == kEncryptKindAudio; }

// Codec whose head rules apply to a unit of the frame.
uint32_t HeadCodec(const MuxFramePara* p, uint32_t kind) {
  // An audio codec belongs to the frame as a whole, while the video codec may differ per track.
  return IsAudioKind(kind) ? p->dwAudioCodec : TrackVideoCodec(p);
}

// The clear NAL byte of a unit and the bytes behind its head, or false when
// the head cannot be told.
bool UnitHead(const MuxFramePara* p, uint32_t kind, MuxUnit* u, uint32_t* head) {
  *head = imux_clear_head_length(p, kind, u->pData, u->dwLen);
  if (*head == vt::units::kHeadUnknown) {
    u->dwClearNalByte = 0;
    return false;
  }
  // Read before encryption, since this byte is the first one to be encrypted. A unit that ends
  // with its head has no such byte and gets 0.
  u->dwClearNalByte = *head < u->dwLen ? u->pData[*head] : 0;
  return true;
}

// At least one whole AES block of 16 bytes must follow the head. With a head of 5, a unit of 20
// bytes has 15 left and stays clear, while one of 21 is encrypted. The first test keeps the
// unsigned subtraction from wrapping.
bool Covered(const MuxUnit& u, uint32_t head) {
  return head <= u.dwLen && u.dwLen - head >= vt::kAesBlock;
}

// AES with the key size of the type, whole blocks of the first 4096 bytes.
uint32_t EncryptUnitsAes(const MuxFramePara* p, MuxUnitTable* t, const uint8_t* key, uint32_t kind,
                         uint32_t* heads) {
  const uint32_t type = p->dwEncryptType;
  // The other types that get here, 2, 18 and 21, use a 128-bit key.
  const bool aes256 = type == 4 || type == 22 || type == 19;
  ImuxAesContext ctx;
  if (imux_aes_expand_key(key, aes256 ? 256 : 128, &ctx) != IMUX_OK) return IMUX_E_PARA;
  for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
    MuxUnit& u = t->stUnit[i];
    uint32_t head = 0;
    const bool known = UnitHead(p, kind, &u, &head);
    // The prefixed variant needs the heads afterwards, so they are noted before the bytes behind
    // them change.
    if (heads != nullptr) heads[i] = known ? head : vt::units::kHeadUnknown;
    if (known && Covered(u, head)) vt::AesEncryptEcb(ctx.stSchedule, u.pData + head, u.dwLen - head);
  }
  vt::SecureZero(&ctx, sizeof(ctx));
  return IMUX_OK;
}

}  // namespace

uint32_t TrackVideoCodec(const MuxFramePara* p) {
  // The index test guards the 16-entry track array; an index beyond it falls back to the codec of
  // the frame.
  if (p->dwMultiTrack == 1 && p->dwTrackIndex < 16) return p->stTrack[p->dwTrackIndex].dwVideoCodec;
  return p->dwVideoCodec;
}

uint32_t imux_encrypt_allowed(const MuxFramePara* p, uint32_t dwKind) {
  if (p == nullptr) return 0;
  if (dwKind != kEncryptKindVideo && dwKind != kEncryptKindAudio) return 0;
  // Frames of MFI pictures are refused, whether their inner frames come one by one or as a block.
  if (p->dwTrackIndex >= 16 || p->dwMfiCount != 0 || p->dwMfiInnerCount != 0) return 0;
  // The video codec decides for audio frames too: audio beside a video codec not listed here is
  // refused.
  switch (TrackVideoCodec(p)) {
    case 3:
    case 4:
    case 0x100:
    case 5:
    // Listed beside 0x100 because the parameter checks may turn 1 into 0x100; the answer is the
    // same before and after them.
    case 1:
      return 1;
    default:
      return 0;
  }
}

// Types 20, 21 and 22 are declared exactly like 1, 2 and 4. Types 18 and 19 match 2 and 4 except
// for the last field, which carries the type itself. For another type the result is false and d is
// left untouched.
bool EncryptDeclarationOf(uint32_t type, EncryptDeclaration* d) {
  switch (type) {
    case 1:
    case 20: *d = {1, 1, 1, 1, 0}; return true;
    case 2:
    case 21: *d = {2, 2, 1, 1, 0}; return true;
    case 4:
    case 22: *d = {3, 2, 1, 3, 0}; return true;
    case 18: *d = {2, 2, 1, 1, 18}; return true;
    case 19: *d = {3, 2, 1, 3, 19}; return true;
    default: return false;
  }
}

uint32_t imux_clear_head_length(const MuxFramePara* p, uint32_t kind, const uint8_t* unit, uint32_t len) {
  if (p == nullptr || (kind != kEncryptKindVideo && kind != kEncryptKindAudio)) return 0;
  return vt::units::WriterClearHead(IsAudioKind(kind), HeadCodec(p, kind), unit, len);
}

uint32_t imux_aes_expand_key(const uint8_t* key, uint32_t bits, ImuxAesContext* ctx) {
  if (ctx == nullptr) return IMUX_E_PARA;
  return vt::AesExpandKey(key, bits, &ctx->stSchedule) == 0 ? IMUX_OK : IMUX_E_PARA;
}

void imux_aes_encrypt_block(uint8_t* block, const ImuxAesContext* ctx) {
  vt::AesEncryptBlock(ctx->stSchedule, block, block);
}

uint32_t imux_aes_expand_key_bytewise(const uint8_t* key, uint32_t rounds, ImuxAesContext* ctx) {
  if (ctx == nullptr) return IMUX_E_PARA;
  return vt::Aes128ExpandKeyRounds(key, rounds, &ctx->stSchedule) ? IMUX_OK : IMUX_E_PARA;
}

void imux_aes_encrypt_block_rounds(uint8_t* block, const ImuxAesContext* ctx) {
  // The same call as for full AES: the reduced number of rounds comes from the expanded schedule,
  // so the context must be one made by imux_aes_expand_key_bytewise.
  vt::AesEncryptBlock(ctx->stSchedule, block, block);
}

uint32_t imux_encrypt_3round(const MuxFramePara* p, MuxUnitTable* t, const uint8_t* key, uint32_t kind) {
  if (p == nullptr || t == nullptr || key == nullptr) return IMUX_E_PARA;
  if (p->dwEncryptType != 1 && p->dwEncryptType != 20) return IMUX_E_SUPPORT;
  ImuxAesContext ctx;
  if (imux_aes_expand_key_bytewise(key, 3, &ctx) != IMUX_OK) return IMUX_E_PARA;
  for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
    MuxUnit& u = t->stUnit[i];
    uint32_t head = 0;
    // Encrypts a single block per unit: with a head of 5 in a unit of 1000 bytes, bytes 5 to 20
    // change and the rest stays. UnitHead comes first so that the clear NAL byte is recorded even
    // for units too short to encrypt.
    if (UnitHead(p, kind, &u, &head) && Covered(u, head)) imux_aes_encrypt_block_rounds(u.pData + head, &ctx);
  }
  vt::SecureZero(&ctx, sizeof(ctx));
  return IMUX_OK;
}

uint32_t imux_encrypt_aes(const MuxFramePara* p, MuxUnitTable* t, const uint8_t* key, uint32_t kind) {
  if (p == nullptr || t == nullptr || key == nullptr) return IMUX_E_PARA;
  switch (p->dwEncryptType) {
    case 2:
    case 4:
    case 18:
    case 19:
    case 21:
    case 22: return EncryptUnitsAes(p, t, key, kind, nullptr);
    default: return IMUX_E_SUPPORT;
  }
}

uint32_t imux_encrypt_aes_prefixed(const MuxFramePara* p, MuxUnitTable* t, const uint8_t* key, uint32_t kind) {
  if (p == nullptr || t == nullptr || key == nullptr) return IMUX_E_PARA;
  if (!EncryptTypeHasPrefix(p->dwEncryptType)) return IMUX_E_SUPPORT;
  // These arrays are indexed by unit, so dwUnitCount must not exceed kMaxUnits.
  uint32_t heads[kMaxUnits];
  const uint32_t ret = EncryptUnitsAes(p, t, key, kind, heads);
  if (ret != IMUX_OK) return ret;
  // Shift of each unit's head: the prefixes of the units before it. The
  // units lie in order in one buffer, so moving the last unit first never
  // overwrites bytes still to be moved.
  uint32_t shift[kMaxUnits + 1];
  uint32_t size[kMaxUnits];
  shift[0] = 0;
  for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
    const MuxUnit& u = t->stUnit[i];
    // A unit whose head is unknown or longer than the unit gets no prefix, but is still moved by
    // the prefixes before it. Prefix sizes 2, 0 and 3 give shifts 0, 2 and 2, and the frame grows
    // by 5 bytes, for which the buffer must have room.
    size[i] = heads[i] == vt::units::kHeadUnknown || heads[i] > u.dwLen ? 0 : vt::units::LengthPrefixSize(u.dwLen);
    shift[i + 1] = shift[i] + size[i];
  }
  for (uint32_t i = t->dwUnitCount; i-- > 0;) {
    MuxUnit& u = t->stUnit[i];
    uint8_t* const old = u.pData;
    uint8_t* const dst = old + shift[i];
    if (size[i] == 0) {
      if (shift[i] != 0) std::memmove(dst, old, u.dwLen);
      u.pData = dst;
      continue;
    }
    const uint32_t head = heads[i];
    // The data moves before the head, because the new place of the head can overlap the old data.
    // With shift 3, head 5 and prefix 2, data goes from offset 5 to 10, the head then fills 3 to 7
    // and the prefix 8 and 9.
    std::memmove(dst + head + size[i], old + head, u.dwLen - head);
    if (shift[i] != 0) std::memmove(dst, old, head);
    // dwLen must still be the old length here, as the prefix was sized from it; it grows only
    // afterwards.
    vt::units::WriteLengthPrefix(dst + head, u.dwLen - head, u.dwLen);
    u.pData = dst;
    u.dwLen += size[i];
  }
  return IMUX_OK;
}

bool imux_units_need_record(const MuxFramePara* p, const MuxUnitTable* t, uint32_t kind) {
  if (p == nullptr || t == nullptr) return false;
  for (uint32_t i = 0; i < t->dwUnitCount; ++i) {
    const MuxUnit& u = t->stUnit[i];
    const uint32_t head = imux_clear_head_length(p, kind, u.pData, u.dwLen);
    // One unit with an unknown head settles the answer for the whole frame, unless an earlier unit
    // already called for a record.
    if (head == vt::units::kHeadUnknown) return false;
    // Encrypted bytes can form 00 00 01 by chance, and a reader that splits at start codes would
    // then cut the unit there.
    if (head < u.dwLen && vt::FindStartCode3(u.pData, u.dwLen, head) < u.dwLen) return true;
    // A trailing zero before a three-byte start code reads as 00 00 00 01, so a reader would count
    // that zero as part of the next unit and get both lengths wrong.
    if (i + 1 < t->dwUnitCount && u.dwLen != 0 && u.pData[u.dwLen - 1] == 0) {
      const MuxUnit& next = t->stUnit[i + 1];
      if (vt::StartCodeLengthAt(next.pData, next.dwLen, 0) == 3) return true;
    }
  }
  return false;
}

uint32_t imux_encrypt_units(const MuxFramePara* p, MuxUnitTable* t, const uint8_t* key, uint32_t key_len,
                            uint32_t kind) {
  if (p == nullptr || key == nullptr) return IMUX_E_PARA;
  uint8_t k[kEncryptKeyBytes] = {};
  // A longer key is cut and a shorter one filled up with zeros, so the key expansion does not read
  // past the end of the caller's key.
  std::memcpy(k, key, key_len < sizeof(k) ? key_len : sizeof(k));
  const uint32_t type = p->dwEncryptType;
  uint32_t ret;
  // Prefixes are for video only; audio of a prefixed type goes through plain AES and keeps its
  // length.
  if (type == 1 || type == 20)
    ret = imux_encrypt_3round(p, t, k, kind);
  else if (EncryptTypeHasPrefix(type) && kind == kEncryptKindVideo)
    ret = imux_encrypt_aes_prefixed(p, t, k, kind);
  else
    ret = imux_encrypt_aes(p, t, k, kind);
  // The branches only set ret, so the local key copy is wiped on failure as well.
  vt::SecureZero(k, sizeof(k));
  return ret;
}

uint32_t imux_build_unit_record(const MuxFramePara* p, const MuxUnitTable* t, uint8_t* out) {
  if (p == nullptr || t == nullptr || out == nullptr) return 0;
  uint32_t lengths[kMaxUnits];
  // Lengths are taken as they stand in the table, including any prefixes added by then.
  for (uint32_t i = 0; i < t->dwUnitCount; ++i) lengths[i] = t->stUnit[i].dwLen;
  // A multi-track flag with a track count of 1 is still treated as a single track.
  const bool multi = p->dwMultiTrack == 1 && p->dwTrackCount > 1;
  return vt::units::BuildListRecord(out, lengths, t->dwUnitCount, multi,
                                    static_cast<uint8_t>(0xE0 + (p->dwTrackIndex & 0x0F)));
}

}  // namespace vt::imux
