// Writes a file in large blocks. The pieces are gathered in one owned buffer
// that leaves in a single write when it is full and whenever the caller
// flushes it (before a seek, at the end), so the file ends up with the bytes
// and positions of writing every piece in turn. Where a write could fail at
// a piece the buffer would already have accepted (no regular file, less room
// left on the disk or under the file-size limit than four blocks), pieces are
// written through at once instead, so a failure still happens at its piece.
#pragma once
#include <cstdint>

#include "zv_platform.h"

class CFileBlockWriter {
 public:
  // Called once for every piece whose bytes did not reach the file, with the
  // piece as it was handed over (valid during the call).
  typedef void (*LostPieceFn)(void* pUser, const uint8_t* pData, uint32_t dwLen);

  static const uint32_t kDefaultBlockSize = 1u << 20;

  CFileBlockWriter() = default;
  ~CFileBlockWriter();
  CFileBlockWriter(const CFileBlockWriter&) = delete;
  CFileBlockWriter& operator=(const CFileBlockWriter&) = delete;

  // Writes into hFile from now on, gathering up to dwBlockSize bytes (below
  // 2 nothing is gathered). False when the buffer cannot be allocated; the
  // pieces are then written through.
  bool Attach(ZV_FILE_HANDLE hFile, uint32_t dwBlockSize);
  // Flushes, then forgets the file and frees the buffer. False when gathered
  // bytes could not be written.
  bool Detach(LostPieceFn pfLost, void* pUser);
  // Forgets the file and what is gathered for it (a file about to be removed).
  void Discard();

  // Room for a piece of dwLen bytes behind the gathered ones, for the caller
  // to fill and hand to Write; may flush first. NULL when the piece would not
  // be gathered: it is then built elsewhere and written through.
  uint8_t* Reserve(uint32_t dwLen, LostPieceFn pfLost, void* pUser, bool* pbFlushFailed);
  // Appends a piece. One that lies where Reserve put it is taken without a
  // copy. False when bytes did not reach the file: the gathered pieces lost
  // are handed to pfLost, the piece itself is not (*pbPieceLost tells).
  bool Write(const uint8_t* pData, uint32_t dwLen, LostPieceFn pfLost, void* pUser, bool* pbPieceLost);
  // Writes what is gathered. False when it did not all reach the file.
  bool Flush(LostPieceFn pfLost, void* pUser);

  ZV_FILE_HANDLE File() const { return m_hFile; }

 private:
  static const uint32_t kMaxPieces = 4096;
  bool Gathering(uint32_t dwLen);
  void CheckRoom();

  ZV_FILE_HANDLE m_hFile = nullptr;
  uint8_t* m_pBuf = nullptr;
  uint32_t m_dwCap = 0;
  uint32_t m_dwUsed = 0;
  uint32_t m_dwReserved = 0;  // length of the piece Reserve handed out, 0 for none
  // Where each gathered piece begins, to name the pieces a failed write lost.
  uint32_t m_adwStart[kMaxPieces];
  uint32_t m_dwPieces = 0;
  bool m_bThrough = true;       // pieces are written through
  bool m_bFailed = false;       // a write of gathered bytes failed: through for good
  uint64_t m_qwSinceCheck = 0;  // bytes handed over since the room was checked
};
