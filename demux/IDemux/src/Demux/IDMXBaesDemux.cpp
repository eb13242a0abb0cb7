/*
 * Supplies what the demuxer classes share: default answers for optional calls, the error relay,
 * the flag check, growing buffers and the test for the media header. AppendBytes builds on
 * GrowBuffer, which owns the rules for size and spare bytes. The buffer helpers keep no state; the
 * caller holds pointer, capacity and used count and passes them in together.
 */
#include "Demux/IDMXBaesDemux.h"

#include <cstdlib>
#include <cstring>
#include <new>

IDMXBaesDemux::IDMXBaesDemux() { std::memset(m_abyLastMsgArea, 0, sizeof(m_abyLastMsgArea)); }

IDMXBaesDemux::~IDMXBaesDemux() = default;

uint32_t IDMXBaesDemux::ParsePacket(IdmxInputData*, void*) { return IDMX_E_SUPPORT; }
uint32_t IDMXBaesDemux::SetOption(uint32_t, uint32_t) { return IDMX_E_SUPPORT; }
uint32_t IDMXBaesDemux::GetProgress() { return IDMX_E_SUPPORT; }
uint32_t IDMXBaesDemux::GetStreamInfo(StreamInfoTable*) { return IDMX_E_SUPPORT; }
uint32_t IDMXBaesDemux::GetFramePosition(IdmxFramePosition*) { return IDMX_E_SUPPORT; }

void IDMXBaesDemux::ReportError(ErrorDetail* pstDetail) {
  if (m_pfnMessage == nullptr || pstDetail == nullptr || m_nReported != 0) return;
  // Returns before the latch is set, so a minor error does not use up the one report.
  if (pstDetail->level < m_nMinLevel) return;
  m_stLastMsg.nCode = pstDetail->code;
  m_stLastMsg.pszSource = pstDetail->source;
  m_stLastMsg.nLine = pstDetail->line;
  m_stLastMsg.pszFunction = pstDetail->function;
  m_stLastMsg.byLevel = pstDetail->level;
  // Set before the callback runs, so an error raised from inside it is not relayed again.
  m_nReported = 1;
  m_pfnMessage(&m_stLastMsg, m_pMessageUser, pstDetail);
}

bool IDMXBaesDemux::FlagsRefused(FlagClass enClass, uint32_t nFlags) {
  struct Rule {
    FlagClass enClass;
    uint32_t nAllowedMask;  // bits a class accepts
  };
  static const Rule kRules[] = {
      {FlagClass::kPsTsRtpZav, 0xFF},   {FlagClass::kRaw, 0xFE},  {FlagClass::kFlv, 0xDF},
      {FlagClass::kFileLike, 0xDE},     {FlagClass::kRtmp, 0x1E}, {FlagClass::kDhav, 0xFFFFFFDF},
  };
  for (const Rule& r : kRules)
    if (r.enClass == enClass) return (nFlags & ~r.nAllowedMask) != 0;
  return true;
}

// On failure the old buffer and capacity stay valid; on growth the old block is freed, so pointers
// into it must be fetched again.
bool IDMXBaesDemux::GrowBuffer(uint8_t** ppBuf, uint32_t* pnCapacity, uint64_t nNeed, uint32_t nUsed) {
  if (ppBuf == nullptr || pnCapacity == nullptr) return false;
  if (*ppBuf != nullptr && nNeed <= *pnCapacity) return true;
  if (nNeed > kFrameCap) return false;
  // Growth is exact, not doubled: a first need of 1000 gives 524288, a later need of 600000 gives
  // 600000 plus the spare bytes.
  uint64_t nCapacity = nNeed;
  if (*ppBuf == nullptr && nCapacity < 0x80000) nCapacity = 0x80000;
  uint8_t* pNew = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(nCapacity + 8192)));
  if (pNew == nullptr) return false;
  std::memset(pNew, 0xAC, static_cast<size_t>(nCapacity + 8192));
  if (*ppBuf != nullptr) {
    if (nUsed > *pnCapacity) nUsed = *pnCapacity;
    std::memcpy(pNew, *ppBuf, nUsed);
    std::free(*ppBuf);
  }
  *ppBuf = pNew;
  *pnCapacity = static_cast<uint32_t>(nCapacity);
  return true;
}

bool IDMXBaesDemux::AppendBytes(uint8_t** ppBuf, uint32_t* pnCapacity, uint32_t* pnUsed, const uint8_t* pData,
                                uint32_t nLen) {
  // The sum is taken in 64 bits so it cannot wrap past the cap check. pData must not point into
  // this buffer, which growth may free before the copy.
  if (!GrowBuffer(ppBuf, pnCapacity, uint64_t(*pnUsed) + nLen, *pnUsed)) return false;
  if (nLen != 0) std::memcpy(*ppBuf + *pnUsed, pData, nLen);
  *pnUsed += nLen;
  return true;
}

void IDMXBaesDemux::PutFrameData(DemuxerFrameRecord* R, uint32_t nFlags, const uint8_t* pPkt, uint32_t nPkt,
                                 const uint8_t* pFrame, uint32_t nFrame) {
  // Without the packet flag the elementary fields are left untouched, so the caller clears the
  // record first.
  if (nFlags & IDMX_FLAG_WITH_PACKETS) {
    R->pData = pPkt;
    R->nLength = nPkt;
    R->pElemData = pFrame;
    R->nElemLength = nFrame;
  } else {
    R->pData = pFrame;
    R->nLength = nFrame;
  }
}

bool IDMXBaesDemux::IsMediaHeader(const uint8_t* pData, uint32_t nLen) {
  if (pData == nullptr || nLen < 40 || std::memcmp(pData, "IMVZ", 4) != 0) return false;
  // Video codec at bytes 10-11 and audio codec at bytes 12-13 (little-endian).
  const uint32_t nVideo = pData[10] | (uint32_t(pData[11]) << 8);
  const uint32_t nAudio = pData[12] | (uint32_t(pData[13]) << 8);
  return nVideo != 0 || nAudio != 0;
}

bool IDMXBaesDemux::MayBeMediaHeader(const uint8_t* pData, uint32_t nLen) {
  // Compares only the bytes present: "IM" may still become a header, "IX" may not, and a non-null
  // pointer with length 0 counts as possible.
  return pData != nullptr && nLen < 40 && std::memcmp(pData, "IMVZ", nLen < 4 ? nLen : 4) == 0;
}
