#include "FileBlockWriter.h"

#include <cstdlib>
#include <cstring>

CFileBlockWriter::~CFileBlockWriter() { std::free(m_pBuf); }

bool CFileBlockWriter::Attach(ZV_FILE_HANDLE hFile, uint32_t dwBlockSize) {
  m_hFile = hFile;
  m_dwUsed = m_dwReserved = m_dwPieces = 0;
  m_bThrough = true;
  m_bFailed = false;
  if (hFile == nullptr || dwBlockSize < 2) {
    std::free(m_pBuf);
    m_pBuf = nullptr;
    m_dwCap = 0;
    return true;
  }
  if (m_pBuf == nullptr || m_dwCap != dwBlockSize) {
    std::free(m_pBuf);
    m_pBuf = static_cast<uint8_t*>(std::malloc(dwBlockSize));
    m_dwCap = m_pBuf != nullptr ? dwBlockSize : 0;
    if (m_pBuf == nullptr) return false;
  }
  CheckRoom();
  return true;
}

bool CFileBlockWriter::Detach(LostPieceFn pfLost, void* pUser) {
  const bool bOk = Flush(pfLost, pUser);
  m_hFile = nullptr;
  std::free(m_pBuf);
  m_pBuf = nullptr;
  m_dwCap = 0;
  return bOk;
}

void CFileBlockWriter::Discard() {
  m_dwUsed = m_dwReserved = m_dwPieces = 0;
  m_hFile = nullptr;
  std::free(m_pBuf);
  m_pBuf = nullptr;
  m_dwCap = 0;
}

void CFileBlockWriter::CheckRoom() {
  m_qwSinceCheck = 0;
  // Until the next check at most two blocks leave (one full, one gathered);
  // twice that leaves room for the file system's rounding to its own blocks.
  const int64_t llRoom = ZV_GetWritableSpace(m_hFile);
  m_bThrough = m_bFailed || llRoom < 0 || static_cast<uint64_t>(llRoom) < 4ull * m_dwCap;
}

bool CFileBlockWriter::Gathering(uint32_t dwLen) {
  if (m_pBuf == nullptr) return false;
  m_qwSinceCheck += dwLen;
  if (m_qwSinceCheck >= m_dwCap) CheckRoom();
  return !m_bThrough && dwLen <= m_dwCap;
}

bool CFileBlockWriter::Flush(LostPieceFn pfLost, void* pUser) {
  m_dwReserved = 0;
  if (m_dwUsed == 0) return true;
  const uint32_t dwDone = ZV_WriteFile(m_hFile, m_dwUsed, m_pBuf);
  bool bOk = dwDone == m_dwUsed;
  if (!bOk) {
    // Every piece that did not reach the file whole is lost; from now on
    // pieces go through one by one, each failing on its own.
    for (uint32_t i = 0; i < m_dwPieces; ++i) {
      const uint32_t dwEnd = i + 1 < m_dwPieces ? m_adwStart[i + 1] : m_dwUsed;
      if (dwEnd > dwDone && pfLost != nullptr) pfLost(pUser, m_pBuf + m_adwStart[i], dwEnd - m_adwStart[i]);
    }
    m_bFailed = true;
    m_bThrough = true;
  }
  m_dwUsed = 0;
  m_dwPieces = 0;
  return bOk;
}

uint8_t* CFileBlockWriter::Reserve(uint32_t dwLen, LostPieceFn pfLost, void* pUser, bool* pbFlushFailed) {
  m_dwReserved = 0;
  if (dwLen == 0 || !Gathering(dwLen)) return nullptr;
  if (m_dwCap - m_dwUsed < dwLen || m_dwPieces == kMaxPieces) {
    if (!Flush(pfLost, pUser)) {
      if (pbFlushFailed != nullptr) *pbFlushFailed = true;
      return nullptr;
    }
  }
  m_dwReserved = dwLen;
  return m_pBuf + m_dwUsed;
}

bool CFileBlockWriter::Write(const uint8_t* pData, uint32_t dwLen, LostPieceFn pfLost, void* pUser,
                             bool* pbPieceLost) {
  if (pbPieceLost != nullptr) *pbPieceLost = false;
  if (dwLen == 0) return true;
  bool bOk = true;
  if (m_dwReserved != 0 && pData == m_pBuf + m_dwUsed && dwLen == m_dwReserved) {
    // Built in place by the caller.
    m_dwReserved = 0;
  } else {
    m_dwReserved = 0;
    if (!Gathering(dwLen)) {
      // Written through, behind what is gathered.
      bOk = Flush(pfLost, pUser);
      if (ZV_WriteFile(m_hFile, dwLen, pData) != dwLen) {
        if (pbPieceLost != nullptr) *pbPieceLost = true;
        return false;
      }
      return bOk;
    }
    if (m_dwCap - m_dwUsed < dwLen || m_dwPieces == kMaxPieces) {
      bOk = Flush(pfLost, pUser);
      if (!bOk) {
        // The failure turned gathering off: this piece goes through.
        if (ZV_WriteFile(m_hFile, dwLen, pData) != dwLen && pbPieceLost != nullptr) *pbPieceLost = true;
        return false;
      }
    }
    std::memcpy(m_pBuf + m_dwUsed, pData, dwLen);
  }
  m_adwStart[m_dwPieces++] = m_dwUsed;
  m_dwUsed += dwLen;
  if (m_dwUsed == m_dwCap) bOk = Flush(pfLost, pUser) && bOk;
  return bOk;
}
