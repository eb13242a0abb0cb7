// Decryption of encrypted frames and the private frames that go with it:
// the codec check frame, the point-of-sale text and the unit-length list.
#include <cstring>

#include "Manager/IDMXHelpers.h"
#include "Manager/IDMXManager.h"
#include "bitstream/crc32.h"

namespace {

// Reads four bytes without a length check, so callers must have made sure of them first;
// ProcessCodecFrame tests n < 4 before the call.
bool IsCodecMagic(const IdmxFrameSecrets& k, const uint8_t* p) {
  return std::memcmp(p, k.abyCodecMagic[0], 4) == 0 || std::memcmp(p, k.abyCodecMagic[1], 4) == 0;
}

}  // namespace

uint32_t idmx_crc32(const uint8_t* pbyData, uint32_t nLen) {
  if (pbyData == nullptr) return 0;
  return idmx_swap32(vt::Crc32Mpeg2(pbyData, nLen));
}

// Decrypts a copy of the payload into pbyCodecFrame and leaves the input bytes as they came.
// nDecryptedLen is cleared first, so a refused payload (0 returned) leaves no stale length behind.
uint32_t idmx_decrypt_codec_frame(IdmxCodecCheck* c, uint32_t nRounds) {
  if (c == nullptr) return 0;
  c->nDecryptedLen = 0;
  if (c->pbyPayload == nullptr) return 0;
  const uint32_t n = c->nPayloadLen;
  if (n % 4 != 0 || n < 16 || n > 256 || c->pbyCodecFrame == nullptr || c->pbySample == nullptr) return 0;
  uint8_t key[16];
  std::memcpy(key, c->abyKeyText, 12);
  // The key is the 12-byte text followed by the sample's checksum, high byte first. A check frame
  // therefore decrypts properly only with the sample of the video frame it belongs to.
  const uint32_t crc = idmx_crc32(c->pbySample, kIdmxSampleLen);
  key[12] = uint8_t(crc >> 24);
  key[13] = uint8_t(crc >> 16);
  key[14] = uint8_t(crc >> 8);
  key[15] = uint8_t(crc);
  std::memcpy(c->pbyCodecFrame, c->pbyPayload, n);
  c->nDecryptedLen = n;
  idmx_aes_bytewise_decrypt(c->pbyCodecFrame, n, key, nRounds);
  vt::SecureZero(key, sizeof(key));
  return 1;
}

// A list whose reference is 0 fits any stream; otherwise both time stamp and stream id must agree.
IdmxNalList* CIDMXManager::ListFor(const DemuxerFrameRecord* R) {
  if (m_stNalList.count == 0 || m_nNalListTs != R->nTimeStampMs) return nullptr;
  if (m_stNalList.reference != 0 && m_stNalList.reference != R->nStreamId) return nullptr;
  return &m_stNalList;
}

uint32_t CIDMXManager::DecryptFrame(DemuxerFrameRecord* R, uint8_t* pData, uint32_t* pnLen) {
  const uint32_t nType = R->nEncryptType;
  if (nType >= 17 && nType <= 19) {
    const int32_t n = idmx_decrypt_length_prefixed(pData, *pnLen, R->nCodec, nType, m_abyKey, &m_stUnits);
    // Error codes arrive as negative numbers and go back unsigned; *pnLen and the record are still
    // unchanged here.
    if (n < 0) return static_cast<uint32_t>(n);
    // The removed fields shorten the frame and the record.
    const uint32_t nCut = *pnLen - static_cast<uint32_t>(n);
    // Just one of the two record lengths shrinks, chosen by the flag. For example, 1000 bytes cut
    // to 988 take 12 off that field.
    if (m_nFlags & IDMX_FLAG_WITH_PACKETS)
      R->nElemLength -= nCut;
    else
      R->nLength -= nCut;
    *pnLen = static_cast<uint32_t>(n);
    // The units as they lie now, without their fields (for the judgement of
    // a failed analysis); a frame whose head cannot be found has none.
    if (idmx_split_units(pData, *pnLen, R->nCodec, &m_stUnits) != IDMX_OK) m_stUnits.nCount = 0;
    return IDMX_OK;
  }
  return idmx_decrypt_units(pData, *pnLen, R->nCodec, nType, m_abyKey, ListFor(R), &m_stUnits);
}

// Keeps the bytes of a video frame that later form part of the check frame's key, so it has to run
// before ProcessCodecFrame sees the matching check frame.
void CIDMXManager::TakeCodecSample(const uint8_t* pData, uint32_t nLen, const DemuxerFrameRecord* R) {
  if (m_stCheck.pbyCodecFrame == nullptr || m_stCheck.pbySample == nullptr || pData == nullptr) return;
  if (R->nEncryptType != 0 && (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED)) return;
  if (R->stDescriptor.nStreamKind == 130 && ((m_nSystemFormat == IDMX_SYSTEM_RTP && R->nStreamId == 0x11223344u) ||
                                             (m_nSystemFormat == IDMX_SYSTEM_PS && R->nStreamId == 0xE1)))
    return;
  int32_t nAt = -1;
  if (R->nCodec == IDMX_CODEC_MJPEG) {
    nAt = idmx_find_sos_end(pData, nLen);
    // An offset at or past the end leaves nothing to sample and would make nRest below wrap.
    if (nAt >= 0 && static_cast<uint32_t>(nAt) >= nLen) nAt = -1;
  } else if (R->nCodec == IDMX_CODEC_H264 || R->nCodec == IDMX_CODEC_H265) {
    nAt = idmx_find_slice(pData, nLen, R->nCodec);
  }
  if (nAt < 0) return;  // the previous sample stays
  const uint32_t o = static_cast<uint32_t>(nAt);
  uint8_t* s = m_stCheck.pbySample;
  const uint32_t nRest = nLen - o;
  // The halves may overlap: with 40 bytes left, the second starts 8 bytes after the first. With 10
  // left, the same 10 go to offsets 0 and 32 and the gaps stay zero.
  if (nRest >= 32) {
    std::memcpy(s, pData + o, 32);
    std::memcpy(s + 32, pData + nLen - 32, 32);
  } else {
    std::memset(s, 0, kIdmxSampleLen);
    std::memcpy(s, pData + o, nRest);
    std::memcpy(s + 32, pData + o, nRest);
  }
  m_stCheck.nSampleReady = 1;
  m_stCheck.nSampleTs = R->nTimeStampMs;
}

// The private type and subtype are set before the deeper checks, so a frame that fails these still
// carries them.
uint32_t CIDMXManager::ProcessCodecFrame(const uint8_t* P, uint32_t L, uint32_t nTs) {
  static const char kFn[] = "CIDMXManager::ProcessCodecFrame";
  if (L < 8) {
    SendMessage(0x80210007, 2, kFn, __LINE__);
    return IDMX_E_PARA;
  }
  const uint32_t nVersion = (uint32_t(P[0]) << 8) | P[1];
  m_stPrivate.nPrivateType = 2;
  m_stPrivate.nSubType = nVersion;
  // Must precede the sample test: under this flag TakeCodecSample skips encrypted frames, so there
  // may be no sample.
  if (m_nFlags & IDMX_FLAG_KEEP_ENCRYPTED) return IDMX_OK;
  if (!m_stCheck.nSampleReady) {
    SendMessage(0x80210008, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  if (m_nFlags & IDMX_FLAG_SKIP_CHECK_FRAMES) return IDMX_OK;
  std::memcpy(m_stCheck.abyKeyText, m_stSecrets.abyCodecKeyText, sizeof(m_stCheck.abyKeyText));
  if (nVersion != 1 && nVersion != 2) return IDMX_E_DATA;
  if (m_stCheck.pbySample == nullptr) return IDMX_OK;
  if (nTs != m_stCheck.nSampleTs) {
    SendMessage(0x80210009, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  // The encrypted part: its length from bytes 10 and 11, and it must lie in
  // the payload.
  const uint32_t nPart = L >= 12 ? (P[10] & 0x0Fu) * 16 + P[11] : 0;
  // L < 12 is tested first because L - 12 would wrap for a shorter payload.
  if (L < 12 || L - 12 < nPart) {
    SendMessage(0x8021000A, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  m_stCheck.pbyPayload = P + 12;
  m_stCheck.nPayloadLen = nPart;
  // Version 1 uses 3 rounds and version 2 uses 10, the reverse of the modes in ProcessPOSFrame.
  if (!m_nSkipCheckDecrypt && !idmx_decrypt_codec_frame(&m_stCheck, nVersion == 1 ? 3 : 10)) {
    SendMessage(0x8021000A, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  const uint8_t* d = m_stCheck.pbyCodecFrame;
  const uint32_t n = m_stCheck.nDecryptedLen;
  if (d == nullptr || n < 4 || !IsCodecMagic(m_stSecrets, d)) {
    SendMessage(0x8021000B, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  // The body length is stored low byte first and excludes the 6-byte head: bytes 26 and 0 require
  // n to be 32.
  if (n < 6 || uint32_t(d[4]) + (uint32_t(d[5]) << 8) + 6 != n) {
    SendMessage(0x8021000C, 2, kFn, __LINE__);
    return IDMX_E_DATA;
  }
  return IDMX_OK;
}

// Decrypts in place, so the caller's buffer changes from byte 8 on. The low two bits of the
// subtype choose the rounds: 0x0102 gives mode 2 and 3 rounds, while modes 0 and 3 leave the text
// as it is.
uint32_t CIDMXManager::ProcessPOSFrame(uint8_t* P, uint32_t L) {
  if (L < 8) {
    SendMessage(0x80210007, 2, "CIDMXManager::ProcessPOSFrame", __LINE__);
    return IDMX_E_PARA;
  }
  // The frame goes out as a POS frame also when it is not read.
  m_stPrivate.nPrivateType = 7;
  m_stPrivate.nReserved = 0xFFFFFFFFu;
  m_stPrivate.nSubType = (uint32_t(P[0]) << 8) | P[1];
  if (m_nFlags & IDMX_FLAG_SKIP_CHECK_FRAMES) return IDMX_OK;
  const uint32_t nMode = m_stPrivate.nSubType & 3u;
  if ((nMode == 1 || nMode == 2) && !m_nSkipCheckDecrypt)
    idmx_aes_bytewise_decrypt(P + 8, L - 8, m_stSecrets.abyPosKeyText, nMode == 1 ? 10 : 3);
  return IDMX_OK;
}

uint32_t CIDMXManager::ProcessNalLengthList(const uint8_t* P, uint32_t L) {
  // Parsed into a local first, so a bad list leaves the held one intact.
  IdmxNalList stList;
  switch (vt::units::ParseList(P, L, m_nSystemFormat == IDMX_SYSTEM_PS, &stList)) {
    case vt::units::ListResult::kTooShort: return IDMX_E_PARA;
    case vt::units::ListResult::kMalformed: return IDMX_E_DATA;
    case vt::units::ListResult::kOk: break;
  }
  m_stNalList = stList;
  m_stPrivate.nPrivateType = 21;
  m_stPrivate.nSubType = 0;
  return IDMX_OK;
}
