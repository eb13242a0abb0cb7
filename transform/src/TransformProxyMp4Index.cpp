// Seeking in MP4 sources, and the MP4 index estimate: an application that
// reads an MP4 file itself learns where the index (the moov box) lies, and
// for an index behind the media data the inspection buffer is prepared as a
// stream with the index in front.
#include <cstring>

#include "DMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"

namespace {

constexpr uint32_t kDefaultInspectSize = 0x200000;

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Box types in either byte order.
bool TypeIs(const uint8_t* t, const char* s) {
  return std::memcmp(t, s, 4) == 0 || (t[0] == s[3] && t[1] == s[2] && t[2] == s[1] && t[3] == s[0]);
}

// The box header at pBuf[pos]: its size (the 64-bit one for size 1) and
// header length. 1: the header is not wholly held; 2: a size no box has.
int ReadBox(const uint8_t* pBuf, uint64_t dwLen, uint64_t pos, uint64_t* size, uint32_t* head) {
  if (pos > dwLen || dwLen - pos < 8) return 1;
  uint64_t s = Be32(pBuf + pos);
  *head = 8;
  if (s == 1) {
    if (dwLen - pos < 16) return 1;
    s = (uint64_t(Be32(pBuf + pos + 8)) << 32) | Be32(pBuf + pos + 12);
    *head = 16;
  }
  if (s < *head) return 2;
  *size = s;
  return 0;
}

// Walks the boxes of the held data from their start: fn(pos, size, type)
// answers a status, or kNextBox to go on to the next box.
constexpr uint32_t kNextBox = 1;
template <typename Fn>
uint32_t WalkBoxes(const uint8_t* pBuf, uint32_t dwLen, Fn fn) {
  for (uint64_t pos = 0;;) {
    uint64_t size = 0;
    uint32_t head = 0;
    const int b = ReadBox(pBuf, dwLen, pos, &size, &head);
    if (b == 1) return VELTRA_E_NEED_MORE_DATA;
    if (b == 2) return VELTRA_E_UNKNOWN;
    const uint32_t r = fn(pos, size, pBuf + pos + 4);
    if (r != kNextBox) return r;
    pos += size;
  }
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The ftyp box put in front of an index moved to the front.
const uint8_t kFtyp[28] = {0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                           'm', 'p', '4', '2', 'i', 's', 'o', 'm', 'Z', 'V', 'M', 'I'};

}  // namespace

uint32_t CTransformProxy::SeekEx(SeekInfo* pstSeek) {
  static const char kTag[] = "CTransformProxy::SeekEx";
  if (SourceIsFile()) {
    PROXY_LOG(5, kTag, "[SeekEx operation is forbidden when source is file\n]");
    return VELTRA_E_SUPPORT;
  }
  // Seeking is the own demuxers' (not the FFmpeg road's).
  if (m_pcDemux == nullptr || m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
  const uint32_t ret = m_pcDemux->SeekEx(pstSeek);
  if (ret != VELTRA_OK) PROXY_LOG(5, kTag, "[Seek failed, errcode:%x]", ret);
  return ret;
}

uint32_t CTransformProxy::InspectCapacity() const {
  return m_stInspectConfig.dwBufferSize != 0 ? m_stInspectConfig.dwBufferSize : kDefaultInspectSize;
}

uint32_t CTransformProxy::InputDataEx(const uint8_t* pData, uint32_t dwDataLen, Mp4IndexInfo* pstOut) {
  static const char kTag[] = "CTransformProxy::InputDataEx";
  if (pData == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer pData is NULL!]");
    return VELTRA_E_PARA;
  }
  if (dwDataLen == 0) {
    PROXY_LOG(5, kTag, "[Parameter error, data length is 0]");
    return VELTRA_E_NEED_MORE_DATA;
  }
  if (pstOut == nullptr) return VELTRA_E_PARA;
  if (!m_bNeedInspect) return VELTRA_E_PRECONDITION;
  const uint32_t dwCapacity = InspectCapacity();
  if (m_vecStreamInspect.size() < dwCapacity) {
    try {
      m_vecStreamInspect.resize(dwCapacity);
    } catch (...) {
      Release();
      PROXY_LOG(5, kTag, "[Resource request failed]");
      return VELTRA_E_RESOURCE;
    }
  }
  if (uint64_t(m_dwInspectHeld) + dwDataLen >= dwCapacity) return VELTRA_E_OVERFLOW;
  std::memcpy(m_vecStreamInspect.data() + m_dwInspectHeld, pData, dwDataLen);
  m_dwInspectHeld += dwDataLen;
  if (m_bIndexFound) {
    // Decided for good: the data join those held.
    std::memcpy(pstOut, &m_stMp4Index, sizeof(*pstOut));
    return VELTRA_OK;
  }
  const uint32_t ret = EstimateMp4(m_vecStreamInspect.data(), m_dwInspectHeld, pstOut);
  if (ret == VELTRA_E_INDEX_POSITION) {
    // The application goes on with the data at the returned offset.
    m_dwInspectHeld = 0;
    return ret;
  }
  if (ret == VELTRA_OK && m_stMp4Index.enIndexPosition == VL_END_INDEX && m_bIndexFound)
    return PrependFtyp(m_vecStreamInspect.data(), &m_dwInspectHeld);
  return ret;
}

uint32_t CTransformProxy::EstimateMp4(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut) {
  static const char kTag[] = "CTransformProxy::EstimateMp4";
  if (!m_stMp4Index.dwDecided) {
    if (pBuf == nullptr) return VELTRA_E_PARA;
    if (dwLen < 8) return VELTRA_E_NEED_MORE_DATA;
    static const char kLetters[] = "ftyp";
    bool bAny = false;
    for (int i = 0; i < 4; ++i) bAny = bAny || pBuf[4 + i] == uint8_t(kLetters[i]);
    if (!bAny) return VELTRA_E_SUPPORT;
    const uint32_t ret = FrontOrEndIndex(pBuf, dwLen, pstOut);
    if (ret != VELTRA_OK) return ret;
  }
  if (m_stMp4Index.enIndexPosition == VL_END_INDEX) {
    const uint32_t ret = MoovOffsetPosition(pBuf, dwLen, pstOut);
    if (ret != VELTRA_OK) return ret;
  }
  PROXY_LOG(2, kTag, "[EstimateMp4 success]");
  return VELTRA_OK;
}

uint32_t CTransformProxy::FrontOrEndIndex(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut) {
  static const char kTag[] = "CTransformProxy::FrontOrEndIndex";
  if (pBuf == nullptr) return VELTRA_E_PARA;
  if (dwLen < 8) return VELTRA_E_NEED_MORE_DATA;
  return WalkBoxes(pBuf, dwLen, [&](uint64_t pos, uint64_t size, const uint8_t* type) -> uint32_t {
    if (TypeIs(type, "moov")) {
      m_stMp4Index.ullIndexOffset = pos;
      m_stMp4Index.dwIndexSize = Clamp32(size);
      m_stMp4Index.dwDecided = 1;
      m_stMp4Index.enIndexPosition = VL_FRONT_INDEX;
      m_stMp4Index.dwSystemFormat = SYSTEM_MPEG4_FRONT_INDEX;
      m_bIndexFound = 1;
      std::memcpy(pstOut, &m_stMp4Index, sizeof(*pstOut));
      PROXY_LOG(2, kTag, "[VL_FRONT_INDEX success]");
      return VELTRA_OK;
    }
    if (TypeIs(type, "mdat")) {
      m_stMp4Index.dwDecided = 1;
      m_stMp4Index.enIndexPosition = VL_END_INDEX;
      m_stMp4Index.dwSystemFormat = SYSTEM_MPEG4;
      std::memcpy(pstOut, &m_stMp4Index, sizeof(*pstOut));
      PROXY_LOG(2, kTag, "[VL_END_INDEX success]");
      return VELTRA_OK;
    }
    return kNextBox;
  });
}

uint32_t CTransformProxy::MoovOffsetPosition(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut) {
  static const char kTag[] = "CTransformProxy::MoovOffsetPosition";
  if (pBuf == nullptr) return VELTRA_E_PARA;
  if (dwLen < 16) return VELTRA_E_NEED_MORE_DATA;
  // The held data begin at m_qwIndexBase of the file; every call walks them
  // from their start.
  return WalkBoxes(pBuf, dwLen, [&](uint64_t pos, uint64_t size, const uint8_t* type) -> uint32_t {
    if (TypeIs(type, "mdat")) {
      if (m_bMediaDataSeen) return VELTRA_E_SUPPORT;
      m_bMediaDataSeen = 1;
      m_qwIndexBase += pos + size;
      m_stMp4Index.ullIndexOffset = m_qwIndexBase;
      std::memcpy(pstOut, &m_stMp4Index, sizeof(*pstOut));
      return VELTRA_E_INDEX_POSITION;
    }
    if (TypeIs(type, "moov")) {
      m_stMp4Index.ullIndexOffset = m_qwIndexBase + pos;
      m_stMp4Index.dwIndexSize = Clamp32(size);
      m_bIndexFound = 1;
      std::memcpy(pstOut, &m_stMp4Index, sizeof(*pstOut));
      PROXY_LOG(2, kTag, "[Index success]");
      return VELTRA_OK;
    }
    if (!TypeIs(type, "ftyp") && !TypeIs(type, "free") && !TypeIs(type, "udta")) return VELTRA_E_SUPPORT;
    return kNextBox;
  });
}

uint32_t CTransformProxy::PrependFtyp(uint8_t* pBuf, uint32_t* pdwCount) {
  if (uint64_t(*pdwCount) + sizeof(kFtyp) > InspectCapacity()) return VELTRA_E_OVERFLOW;
  std::memmove(pBuf + sizeof(kFtyp), pBuf, *pdwCount);
  std::memcpy(pBuf, kFtyp, sizeof(kFtyp));
  *pdwCount += sizeof(kFtyp);
  return VELTRA_OK;
}
