/*
 * Decrypts a frame in place. The frame is first cut into units, each with a clear head that is
 * left alone, and the bytes behind the heads are decrypted by the method the encryption type
 * selects. idmx_decrypt_units keeps the frame's length and finds units from start codes, block
 * headers or a caller's list of lengths. idmx_decrypt_length_prefixed handles units that carry a
 * length field before their encrypted bytes, then closes the gaps through
 * idmx_strip_length_fields, so the frame shrinks. Unit records point into the frame buffer and are
 * valid only as long as it is.
 */
#include "Manager/IDMXDecrypt.h"

#include <cstring>

#include "IDMXDefine.h"
#include "bitstream/start_code.h"

namespace {

using vt::units::kHeadUnknown;

bool IsNalCodec(uint32_t c) { return c == IDMX_CODEC_H264 || c == IDMX_CODEC_H265 || c == IDMX_CODEC_SVAC; }

// The stream's encryption type picks the schedule: 0, or IDMX_E_KEY for a
// type these routines do not undo.
uint32_t DecryptSchedule(uint32_t nType, const uint8_t* pbyKey, vt::AesSchedule* s, bool* pbTable) {
  *pbTable = true;
  // Types 17 to 19 use the same ciphers as 1 to 3. For 1 and 17 the schedule s stays unfilled, and
  // the cleared *pbTable sends the caller to the bytewise routine, which takes the key itself.
  switch (nType) {
    case 1:
    case 17:
      *pbTable = false;
      return IDMX_OK;
    case 2:
    case 18:
      return idmx_aes_set_decrypt_key(pbyKey, 128, s) == 0 ? IDMX_OK : IDMX_E_KEY;
    case 3:
    case 19:
      return idmx_aes_set_decrypt_key(pbyKey, 256, s) == 0 ? IDMX_OK : IDMX_E_KEY;
    default:
      return IDMX_E_KEY;
  }
}

// Does not check for room in astUnit; the caller has to.
void AddUnit(IdmxUnitList* L, uint8_t* p, uint32_t nLen, uint32_t nHead) {
  L->astUnit[L->nCount++] = IdmxUnit{p, nLen, nHead, 0, 0};
}

// Units that begin at start codes: each runs to the next start code found
// behind its own (a zero in front of 00 00 01 belongs to the next one).
void SplitAtStartCodes(uint8_t* d, uint32_t nLen, uint32_t nCodec, IdmxUnitList* L) {
  uint32_t pos = 0;
  // pos never passes nLen, so the subtraction cannot wrap. The walk ends at the first position
  // without a start code, and the bytes from there on belong to no unit.
  while (nLen - pos >= 5 && L->nCount < kIdmxMaxUnits) {
    const uint32_t sc = vt::StartCodeLengthAt(d, nLen, pos);
    if (sc == 0) break;
    unsigned code = 0;
    const uint32_t next = static_cast<uint32_t>(vt::FindStartCode(d, nLen, pos + sc, &code));
    const uint32_t end = next < nLen ? next : nLen;
    AddUnit(L, d + pos, end - pos, vt::units::ReaderClearHead(nCodec, d + pos, end - pos, sc));
    pos = end;
  }
}

// Blocks of the older video: a 20-byte header whose byte 16 holds the
// little-endian payload length.
void SplitBlocks(uint8_t* d, uint32_t nLen, IdmxUnitList* L) {
  uint32_t pos = 0;
  // A block needs its header and at least one byte behind it, hence 21.
  while (nLen - pos >= 21 && L->nCount < kIdmxMaxUnits) {
    const uint8_t* h = d + pos;
    const uint64_t nPayload = uint32_t(h[16]) | (uint32_t(h[17]) << 8) | (uint32_t(h[18]) << 16) |
                              (uint32_t(h[19]) << 24);
    // The sum is made in 64 bits: a payload length of 0xFFFFFFF0 plus 20 would wrap to 4 in 32
    // bits and pass as a tiny block. A block that runs past the frame ends the walk.
    if (20 + nPayload > nLen - pos) break;
    const uint32_t nUnit = static_cast<uint32_t>(20 + nPayload);
    AddUnit(L, d + pos, nUnit, 20);
    pos += nUnit;
  }
}

// The first test keeps the subtraction from wrapping when the clear head is longer than the unit.
bool CoversBlock(const IdmxUnit& u) { return u.nHead <= u.nLen && u.nLen - u.nHead >= vt::kAesBlock; }

}  // namespace

int32_t idmx_aes_expand_key(const uint8_t* pbyKey, uint32_t nBits, vt::AesSchedule* s) {
  return vt::AesExpandKey(pbyKey, nBits, s);
}

int32_t idmx_aes_set_decrypt_key(const uint8_t* pbyKey, uint32_t nBits, vt::AesSchedule* s) {
  vt::AesSchedule enc;
  const int32_t r = vt::AesExpandKey(pbyKey, nBits, &enc);
  // Decryption uses the inverted form of the encryption schedule. If the key expansion fails, s is
  // left as it was.
  if (r == 0) vt::AesInvertSchedule(enc, s);
  // The round keys reveal the key, so the temporary copy is wiped on success and failure alike.
  vt::SecureZero(&enc, sizeof(enc));
  return r;
}

void idmx_aes_decrypt_block(const uint8_t* pbyIn, uint8_t* pbyOut, const vt::AesSchedule* s) {
  vt::AesDecryptBlock(*s, pbyIn, pbyOut);
}

void idmx_aes_decrypt_ecb(uint8_t* pbyData, uint32_t nLen, const vt::AesSchedule* s) {
  vt::AesDecryptEcb(*s, pbyData, nLen);
}

bool idmx_aes_bytewise_expand_key(const uint8_t* pbyKey, vt::AesSchedule* s, uint32_t nRounds) {
  return vt::Aes128ExpandKeyRounds(pbyKey, nRounds, s);
}

void idmx_aes_bytewise_decrypt(uint8_t* pbyData, uint32_t nLen, const uint8_t* pbyKey, uint32_t nRounds) {
  vt::AesBytewiseDecrypt(pbyData, nLen, pbyKey, nRounds);
}

uint32_t idmx_split_units(uint8_t* d, uint32_t nLen, uint32_t nCodec, IdmxUnitList* L) {
  L->nCount = 0;
  if (d == nullptr) return IDMX_E_DATA;
  if (IsNalCodec(nCodec)) {
    // Finding no start code is not an error: the result is IDMX_OK with an empty list.
    SplitAtStartCodes(d, nLen, nCodec, L);
    return IDMX_OK;
  }
  if (nCodec == IDMX_CODEC_ZAV264) {
    SplitBlocks(d, nLen, L);
    return IDMX_OK;
  }
  // For the remaining codecs the whole frame is one unit, provided its clear head can be
  // determined.
  const uint32_t nHead = vt::units::ReaderClearHead(nCodec, d, nLen, 0);
  if (nHead == kHeadUnknown) return IDMX_E_DATA;
  AddUnit(L, d, nLen, nHead);
  return IDMX_OK;
}

uint32_t idmx_split_units_by_list(uint8_t* d, uint32_t nLen, uint32_t nCodec, IdmxUnitList* L, IdmxNalList* pstList) {
  if (!IsNalCodec(nCodec) || pstList == nullptr) {
    // The list serves one frame only, so its count is cleared on every way out, even where the
    // codec does not use it.
    if (pstList != nullptr) pstList->count = 0;
    return idmx_split_units(d, nLen, nCodec, L);
  }
  L->nCount = 0;
  uint32_t pos = 0;
  // A listed unit that does not begin with a start code takes the length of the last one seen, or
  // 4 if there was none.
  uint32_t sc = 4;
  // Only the list's count limits the units added, so it must not exceed kIdmxMaxUnits;
  // idmx_decrypt_units tests this beforehand.
  for (uint32_t i = 0; i < pstList->count && nLen - pos >= 5; ++i) {
    const uint32_t n = pstList->lengths[i];
    if (n > nLen - pos) {
      pstList->count = 0;
      return IDMX_E_DATA;
    }
    const uint32_t found = vt::StartCodeLengthAt(d, nLen, pos);
    if (found != 0) sc = found;
    AddUnit(L, d + pos, n, vt::units::ReaderClearHead(nCodec, d + pos, n, sc));
    pos += n;
  }
  pstList->count = 0;
  return IDMX_OK;
}

uint32_t idmx_decrypt_units(uint8_t* d, uint32_t nLen, uint32_t nCodec, uint32_t nType, const uint8_t* pbyKey,
                            IdmxNalList* pstList, IdmxUnitList* L) {
  if (d == nullptr || pbyKey == nullptr || L == nullptr) return IDMX_E_PARA;
  L->nCount = 0;
  bool bTable = true;
  vt::AesSchedule s;
  uint32_t r = DecryptSchedule(nType, pbyKey, &s, &bTable);
  // Type 17 has a valid schedule choice but is refused here, because its units carry length fields
  // and need idmx_decrypt_length_prefixed.
  if (r != IDMX_OK || nType == 17) return IDMX_E_KEY;
  // The list gives the units when its lengths, summed without wrapping,
  // are exactly the frame.
  bool bList = false;
  if (pstList != nullptr && pstList->count != 0 && pstList->count <= kIdmxMaxUnits) {
    uint64_t nSum = 0;
    for (uint32_t i = 0; i < pstList->count; ++i) nSum += pstList->lengths[i];
    bList = nSum == nLen;
  }
  // The split is complete before the first byte is decrypted, so a failure here leaves the frame
  // unchanged.
  r = bList ? idmx_split_units_by_list(d, nLen, nCodec, L, pstList) : idmx_split_units(d, nLen, nCodec, L);
  if (r == IDMX_OK) {
    // This matters for type 1 only: these codecs have just the first 16 bytes behind each head
    // decrypted, others everything behind it. Types 2 and 3 pass on the full length.
    const bool bFirstBlockOnly = nCodec == IDMX_CODEC_MPEG4 || nCodec == IDMX_CODEC_MJPEG || IsNalCodec(nCodec);
    for (uint32_t i = 0; i < L->nCount; ++i) {
      const IdmxUnit& u = L->astUnit[i];
      // Units with less than one AES block behind the head are left as they are.
      if (!CoversBlock(u)) continue;
      uint8_t* p = u.pData + u.nHead;
      const uint32_t n = u.nLen - u.nHead;
      if (bTable)
        idmx_aes_decrypt_ecb(p, n, &s);
      else
        idmx_aes_bytewise_decrypt(p, bFirstBlockOnly ? vt::kAesBlock : n, pbyKey, 3);
    }
  }
  vt::SecureZero(&s, sizeof(s));
  return r;
}

// Returns the new frame length, or an error code, which is negative as int32_t because its top bit
// is set. Units are decrypted during the walk, so after an error part of the frame may already be
// changed and the call cannot be repeated on it.
int32_t idmx_decrypt_length_prefixed(uint8_t* d, uint32_t nLen, uint32_t nCodec, uint32_t nType, const uint8_t* pbyKey,
                                     IdmxUnitList* L) {
  if (d == nullptr || pbyKey == nullptr || L == nullptr) return static_cast<int32_t>(IDMX_E_PARA);
  if (nType < 17 || nType > 19) return static_cast<int32_t>(IDMX_E_KEY);
  L->nCount = 0;
  bool bTable = true;
  vt::AesSchedule s;
  uint32_t r = DecryptSchedule(nType, pbyKey, &s, &bTable);
  if (r != IDMX_OK) return static_cast<int32_t>(r);
  // The length field follows the start code directly for H.264 and two bytes later for other
  // codecs: behind a 4-byte start code it is at offset 4 or 6.
  const uint32_t nPlus = nCodec == IDMX_CODEC_H264 ? 0 : 2;
  uint32_t pos = 0;
  while (nLen - pos >= 5 && L->nCount < kIdmxMaxUnits) {
    const uint32_t sc = vt::StartCodeLengthAt(d, nLen, pos);
    if (sc == 0) break;
    const uint32_t nHead = sc + nPlus;
    const uint32_t nAt = pos + nHead;  // the length field
    uint32_t v = 0, nField = 0;
    // The field, its marker and the V bytes it announces lie in the frame.
    if (nAt >= nLen || !vt::units::ReadLengthField(d + nAt, nLen - nAt, &v, &nField) ||
        uint64_t(nAt) + nField + 1 + v > nLen) {
      r = IDMX_E_DATA;
      break;
    }
    const uint32_t nPrefix = nField + 1;
    const uint8_t byMarker = d[nAt + nField];
    const uint32_t nBody = nAt + nPrefix;  // the encrypted bytes
    // The unit ends at the next start code; one that would leave fewer than
    // V bytes behind the field ends at the first start code behind them.
    unsigned code = 0;
    // Encrypted bytes can look like a start code by chance. With nBody 7 and v 32, one found at 20
    // leaves only 13 bytes, so the search resumes at 39, behind the announced bytes.
    uint32_t nEnd = static_cast<uint32_t>(vt::FindStartCode(d, nLen, nAt, &code));
    if (nEnd > nLen) nEnd = nLen;
    if (nEnd < nBody || nEnd - nBody < v) {
      nEnd = static_cast<uint32_t>(vt::FindStartCode(d, nLen, nBody + v, &code));
      if (nEnd > nLen) nEnd = nLen;
    }
    uint32_t nTrailing = 0;
    if (byMarker & 0x20) {
      // The count of trailing bytes is the byte behind the unit; it must lie
      // in the frame and not exceed the unit's bytes behind the field.
      if (nEnd >= nLen || d[nEnd] > nEnd - nBody) {
        r = IDMX_E_DATA;
        break;
      }
      nTrailing = d[nEnd];
    }
    if (bTable) {
      // Types 18 and 19 decrypt the announced v bytes; type 17 decrypts a single block.
      idmx_aes_decrypt_ecb(d + nBody, v < nLen - nBody ? v : nLen - nBody, &s);
    } else if (nLen - nBody >= vt::kAesBlock) {
      idmx_aes_bytewise_decrypt(d + nBody, vt::kAesBlock, pbyKey, 3);
    }
    L->astUnit[L->nCount++] = IdmxUnit{d + pos, nEnd - pos, nHead, nPrefix, nTrailing};
    pos = nEnd;
  }
  vt::SecureZero(&s, sizeof(s));
  if (r != IDMX_OK) return static_cast<int32_t>(r);
  // The prefixes are removed only after the walk, since the recorded units refer to the old
  // layout. They still do afterwards, so L does not describe the shortened frame.
  const uint32_t nNew = idmx_strip_length_fields(d, nLen, L->nCount, L->astUnit);
  return static_cast<int32_t>(nNew);
}

// Moves the kept bytes of each unit towards the front. Two adjoining units of 100 bytes with a
// prefix of 3 each become 97 and 97, and the result is 194. With no units the length stays nLen.
uint32_t idmx_strip_length_fields(uint8_t* d, uint32_t nLen, uint32_t nCount, const IdmxUnit* U) {
  if (d == nullptr || (nCount != 0 && U == nullptr)) return IDMX_E_DATA;
  uint32_t nOut = 0;
  const uint8_t* pEnd = d;
  for (uint32_t i = 0; i < nCount; ++i) {
    const IdmxUnit& u = U[i];
    // Units must be in ascending order, must not overlap and must lie in the frame. As nothing is
    // written beyond what has been read, later units are still intact when their turn comes. The
    // 64-bit sum keeps nBody from wrapping.
    if (u.pData < pEnd || u.pData + u.nLen > d + nLen || uint64_t(u.nHead) + u.nPrefix + u.nTrailing > u.nLen)
      return IDMX_E_DATA;
    // Source and target can overlap, which memmove allows and memcpy does not.
    std::memmove(d + nOut, u.pData, u.nHead);
    nOut += u.nHead;
    const uint32_t nBody = u.nLen - u.nHead - u.nPrefix - u.nTrailing;
    std::memmove(d + nOut, u.pData + u.nHead + u.nPrefix, nBody);
    nOut += nBody;
    pEnd = u.pData + u.nLen;
  }
  // Bytes behind the last unit the walk took stay as they are.
  const uint32_t nRest = static_cast<uint32_t>(d + nLen - pEnd);
  std::memmove(d + nOut, pEnd, nRest);
  return nOut + nRest;
}
