/*
 * Wraps the inner frames of a multi-frame picture in 12-byte headers while a demuxer appends
 * packets to its frame buffer. The calls go in packet order: IdmxMfiUpdate notes start and end
 * marks, IdmxMfiBeforeAppend reserves the header and counts bytes, the caller copies the payload,
 * and IdmxMfiAfterAppend fills the header in once the length is known. All state lives in the
 * caller's IdmxMfiAssembly.
 */
#include "Demux/IDMXMfi.h"

#include <algorithm>
#include <cstring>

uint32_t IdmxMfiUpdate(IdmxMfiAssembly* m, const MfiHeader& h, const Mpeg2SpliceInfo& splice, bool bVideo,
                       uint32_t nWidth, uint32_t nHeight, uint32_t* pnBuffered, uint32_t* pnDiscard) {
  if ((h.version != 1 && h.version != 2) || h.sum > 64 || !bVideo) {
    m->nActive = 0;
    return IDMX_OK;
  }
  m->nActive = 1;
  if (h.mfi_flag) {  // inner start
    if (m->nOpen) {
      *pnBuffered = m->nHeaderPos;
      m->nOpen = 0;
      return IDMX_E_MFI;
    }
    std::memset(m->abyHeader, 0, sizeof(m->abyHeader));
    m->nInnerStart = 1;
    m->nOpen = 1;
    m->stMfi.nVersion = h.version;
    m->stMfi.nSum = h.sum;
  }
  if (h.end_flag) {  // inner end
    if (!m->nOpen) {
      *pnDiscard = 1;
      *pnBuffered = m->nHeaderPos;
      return IDMX_E_MFI;
    }
    m->abyHeader[0] = uint8_t(h.kind);
    m->abyHeader[1] = uint8_t(h.type);
    m->abyHeader[2] = uint8_t(h.sequence);
    m->abyHeader[3] = uint8_t(h.sum);
    m->nInnerEnd = 1;
    m->nOpen = 0;
    m->stMfi.nVersion = h.version;
    m->stMfi.nSum = h.sum;
    // The sequence indexes the per-inner-frame tables below, so 64 and above is refused before any
    // of them is written.
    if (h.sequence > 63) return IDMX_E_MFI;
    if (m->stMfi.nVersion == 2 && h.type == 0) {
      const uint32_t q = h.sequence;
      m->stMfi.anLeft[q] = splice.left;
      m->stMfi.anTop[q] = splice.top;
      m->stMfi.awRight[q] = splice.right;
      m->stMfi.awBottom[q] = splice.bottom;
      m->stMfi.awWidth[q] = uint16_t(nWidth);
      m->stMfi.awHeight[q] = uint16_t(nHeight);
      m->stMfi.nTotalWidth = splice.total_width;
      m->stMfi.nTotalHeight = splice.total_height;
    }
  }
  return IDMX_OK;
}

void IdmxMfiBeforeAppend(IdmxMfiAssembly* m, uint8_t* pBuf, uint32_t* pnBuffered, uint32_t nLen) {
  if (!m->nActive) return;
  if (m->nInnerStart) {
    m->nInnerStart = 0;
    m->nInnerLen = 0;
    m->nHeaderPos = *pnBuffered;
    std::memset(pBuf + *pnBuffered, 0, 12);
    *pnBuffered += 12;
  }
  m->nInnerLen += nLen;
}

void IdmxMfiAfterAppend(IdmxMfiAssembly* m, uint8_t* pBuf, uint32_t nBuffered) {
  if (!m->nActive || !m->nInnerEnd) return;
  m->nInnerEnd = 0;
  uint8_t* h = pBuf + m->nHeaderPos;
  std::memcpy(h, m->abyHeader, 4);
  h[4] = uint8_t(m->nInnerLen >> 24);
  h[5] = uint8_t(m->nInnerLen >> 16);
  h[6] = uint8_t(m->nInnerLen >> 8);
  h[7] = uint8_t(m->nInnerLen);
  std::memset(h + 8, 0, 4);
  // The end of a closed inner frame becomes the roll-back point, so a later stray end mark removes
  // only what was appended after it.
  m->nHeaderPos = nBuffered;
}

uint64_t IdmxMfiGrowRequest(const IdmxMfiAssembly& m, bool bFirst, uint64_t nCapacity, uint64_t nNeed,
                            uint64_t nPending, uint32_t nLen) {
  if (!m.nActive || m.stMfi.nVersion != 2) return 0;
  // A picture of 4 inner frames starts with 4 x 524288 bytes, 2 MiB, plus the bytes to come and
  // one header.
  const uint64_t r = bFirst ? uint64_t(m.stMfi.nSum) * 0x80000 + nPending + nLen + 12
                            : nPending + 12 + 2ull * nCapacity + nLen;
  return std::max(r, nNeed);
}

void IdmxMfiTakeBack(IdmxMfiAssembly* m, const MfiInfo& returned) {
  // For version 2 only the sizes return, and only when entry 0 is set; other versions take the
  // whole record but keep their own version, sequence and sum.
  if (m->stMfi.nVersion == 2 && returned.awWidth[0] != 0 && returned.awHeight[0] != 0) {
    std::memcpy(m->stMfi.awWidth, returned.awWidth, sizeof(m->stMfi.awWidth));
    std::memcpy(m->stMfi.awHeight, returned.awHeight, sizeof(m->stMfi.awHeight));
  } else if (m->stMfi.nVersion != 0 && m->stMfi.nVersion != 2) {
    MfiInfo k = returned;
    k.nVersion = m->stMfi.nVersion;
    k.nSequence = m->stMfi.nSequence;
    k.nSum = m->stMfi.nSum;
    m->stMfi = k;
  }
}
