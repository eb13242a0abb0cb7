// CMXManager: target and temporary files, the stream end, stop, release and
// the switch to a new target file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MXManager.h"
#include "mx_log.h"
#include "zv_platform.h"

namespace {

// One mebibyte, both the size of m_pCopyBuf and the most that one round of the join in DumpFile
// reads.
constexpr uint32_t kCopyBufSize = 0x100000;
// Counts the terminator, so the longest path ManualSwitch accepts has 259 characters.
constexpr size_t kPathMax = 260;

// For these formats the piece that opens the file is handed over only at the stream end, so the
// media waits in a second file until then. The list must agree with the temporary-file cases of
// AppendingFile and DumpFile: a format added here alone would open a temporary file that nothing
// joins.
bool UsesTempFile(uint32_t dwTarget) {
  return dwTarget == SYSTEM_FLV || dwTarget == TRANS_SYSTEM_FLV_ENHANCED ||
         dwTarget == SYSTEM_MPEG4_FRONT_INDEX || dwTarget == SYSTEM_WAV;
}

// OpenTargetFiles refuses a format missing here with VELTRA_E_SUPPORT. SetStreamEnd also handles
// RTMP and SYSTEM_MPEG4_FRAG, which are not in the list and so cannot be recorded by file mode.
bool FileModeTarget(uint32_t dwTarget) {
  switch (dwTarget) {
    case SYSTEM_RAW: case SYSTEM_ZAV: case SYSTEM_PS: case SYSTEM_TS: case SYSTEM_MPEG4: case SYSTEM_ASF:
    case SYSTEM_AVI: case SYSTEM_PS_ALT: case SYSTEM_TS_FRAME: case SYSTEM_FLV: case SYSTEM_MPEG4_FRONT_INDEX:
    case SYSTEM_MPEG4_RESERVED_INDEX: case SYSTEM_WAV: case TRANS_SYSTEM_FLV_ENHANCED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Swaps the extension for ".vltmp" in the same folder: in "/a/clip.flv" the dot is at 7, which
// gives "/a/clip.vltmp". A name without a dot is refused. On false szTemp may already have been
// written and must not be used.
bool CMXManager::MakeTempPath(const char* szTarget, char* szTemp, size_t nTempSize) {
  if (szTarget == nullptr || szTemp == nullptr) return false;
  // The extension is taken from the file name only: a dot in a folder name
  // must not move the temporary file into another folder.
  const char* pName = std::strrchr(szTarget, '/');
  pName = pName != nullptr ? pName + 1 : szTarget;
  const char* pDot = std::strrchr(pName, '.');
  if (pDot == nullptr) return false;
  const size_t nPos = static_cast<size_t>(pDot - szTarget);
  // The suffix takes 6 characters and its terminator 1, so with 260 bytes the dot may stand at 253
  // at the latest.
  if (nPos + 7 > kPathMax || nPos + 7 > nTempSize) return false;
  std::memcpy(szTemp, szTarget, nPos);
  std::memcpy(szTemp + nPos, ".vltmp", 7);
  // "x.vltmp" would be its own temporary file.
  return std::strcmp(szTemp, szTarget) != 0;
}

// Reading clears the flag: one failure is told once, and a second call returns 0 until another
// write fails.
uint32_t CMXManager::TakeFileError() {
  const bool bFailed = m_bFileError;
  m_bFileError = false;
  return bFailed ? VELTRA_E_FILE : 0;
}

// Call it straight after the failed operation, since the log takes errno as it stands. It returns
// nothing; callers learn of the failure from m_bFileError, which stays set until someone clears or
// restores it.
void CMXManager::FileFailure(const OutData* pstOut) {
  MXLOG(5, "CMXManager::DumpFile", "[File operation error(%d), write failed, filename:%s]", errno, m_szTargetPath);
  m_bFileError = true;
  ReportError(VELTRA_E_FILE, pstOut != nullptr ? pstOut->pData : nullptr, pstOut != nullptr ? pstOut->nDataLen : 0);
}

// A gathered piece whose bytes a later write of its block lost.
void CMXManager::LostPiece(void* pUser, const uint8_t* pData, uint32_t dwLen) {
  OutData stPiece = {const_cast<uint8_t*>(pData), dwLen};
  static_cast<CMXManager*>(pUser)->FileFailure(&stPiece);
}

// Two kinds of loss are kept apart: earlier pieces are reported through LostPiece during the
// write, while the loss of this piece comes back as false, so that DumpFile reports it once.
bool CMXManager::AppendPiece(CFileBlockWriter& cFile, const OutData* pstOut) {
  bool bPieceLost = false;
  cFile.Write(pstOut->pData, pstOut->nDataLen, &CMXManager::LostPiece, this, &bPieceLost);
  return !bPieceLost;
}

// DumpFile may ignore the result, because LostPiece has already set m_bFileError for what was lost
// and DumpFile reads that flag at its end.
bool CMXManager::FlushFile(CFileBlockWriter& cFile) { return cFile.Flush(&CMXManager::LostPiece, this); }

// Gives the block writer for pieces that simply follow one another. Null sends DumpFile to its
// switch, where the piece is written at a fixed place, dropped or refused. An FLV tag, for
// example, gets m_cTempBlock, while the FLV header gets null and goes to offset 0 of the target.
CFileBlockWriter* CMXManager::AppendingFile(uint32_t dwMuxType) {
  if (m_hTargetFile == nullptr) return nullptr;
  switch (m_stOutHeader.wSystemFormat) {
    case SYSTEM_RAW:
      return dwMuxType == MUX_OUTPUT_VIDEO ? &m_cTargetBlock : nullptr;
    case SYSTEM_AVI:
      return dwMuxType == MUX_OUTPUT_HEADER ? nullptr : &m_cTargetBlock;
    case SYSTEM_FLV: case TRANS_SYSTEM_FLV_ENHANCED:
      // Null also covers a missing temporary file or copy buffer; DumpFile then refuses the piece
      // before it writes anything.
      return (m_hTempFile != nullptr && m_pCopyBuf != nullptr && dwMuxType != MUX_OUTPUT_HEADER) ? &m_cTempBlock
                                                                                                  : nullptr;
    case SYSTEM_MPEG4_FRONT_INDEX: case SYSTEM_WAV:
      // The closing piece is typed as an index here, for WAV too: SetStreamEnd hands the WAV
      // header over as MUX_OUTPUT_INDEX.
      return (m_hTempFile != nullptr && m_pCopyBuf != nullptr && dwMuxType != MUX_OUTPUT_INDEX) ? &m_cTempBlock
                                                                                                 : nullptr;
    case SYSTEM_MPEG4_RESERVED_INDEX:
      return dwMuxType == MUX_OUTPUT_INDEX ? nullptr : &m_cTargetBlock;
    default:
      return &m_cTargetBlock;
  }
}

// A short write counts as a failure, with no retry for the remainder. An empty piece succeeds
// without a call.
bool CMXManager::WriteAll(ZV_FILE_HANDLE hFile, const void* pData, uint32_t dwLen) {
  return dwLen == 0 || ZV_WriteFile(hFile, dwLen, pData) == dwLen;
}

// Changes no member, so SwitchFile can call it while the old recording is still running. On
// success the caller owns the handles, and a null *phTemp means the format needs no temporary
// file; on failure both are null. szTemp must have room for kPathMax bytes.
uint32_t CMXManager::OpenTargetFiles(const char* szPath, ZV_FILE_HANDLE* phTarget, ZV_FILE_HANDLE* phTemp,
                                     char* szTemp) {
  static const char* const kTag = "CMXManager::StartFileMode";
  *phTarget = nullptr;
  *phTemp = nullptr;
  szTemp[0] = '\0';
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  // Refusals come before the target is opened, so that they truncate nothing.
  if (!FileModeTarget(dwTarget)) {
    MXLOG(5, kTag, "[File operation error,nRet:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  if (UsesTempFile(dwTarget) && !MakeTempPath(szPath, szTemp, kPathMax)) {
    MXLOG(5, kTag, "[File operation error]");
    return VELTRA_E_FILE;
  }
  *phTarget = ZV_OpenFile(szPath, ZV_FILE_MODE_READ_WRITE_CREATE);
  // Successful branches return from inside the chain; the failed ones log and fall through to the
  // common close below. For SYSTEM_RAW the branch condition itself writes m_stOutHeader, so that
  // it precedes every piece.
  if (*phTarget == nullptr) {
    MXLOG(5, kTag, "[File operation error(%u),filename:%s]", static_cast<unsigned>(errno), szPath);
  } else if (dwTarget == SYSTEM_RAW && !WriteAll(*phTarget, &m_stOutHeader, sizeof(m_stOutHeader))) {
    MXLOG(5, kTag, "[File operation error(%d),filename:%s]", errno, szPath);
  } else if (!UsesTempFile(dwTarget)) {
    return 0;
  } else {
    *phTemp = ZV_OpenFile(szTemp, ZV_FILE_MODE_READ_WRITE_CREATE);
    if (*phTemp != nullptr) return 0;
    MXLOG(5, kTag, "[File operation error,TmpFile filename:%s\n]", szTemp);
  }
  if (*phTarget != nullptr) ZV_CloseFile(*phTarget);
  *phTarget = nullptr;
  MXLOG(5, kTag, "[File operation error, open file failed]");
  return VELTRA_E_FILE;
}

// Takes over both handles. It overwrites the member handles without closing them, so Stop must
// have run before.
uint32_t CMXManager::InstallTargetFiles(const char* szPath, ZV_FILE_HANDLE hTarget, ZV_FILE_HANDLE hTemp,
                                        const char* szTemp) {
  std::snprintf(m_szTargetPath, sizeof(m_szTargetPath), "%s", szPath);
  m_hTargetFile = hTarget;
  if (hTemp == nullptr) {
    m_cTargetBlock.Attach(m_hTargetFile, m_dwFileBlock);
    return 0;
  }
  m_hTempFile = hTemp;
  std::snprintf(m_szTempPath, sizeof(m_szTempPath), "%s", szTemp);
  // The copy buffer serves where the file system cannot join the files itself.
  if (m_pCopyBuf == nullptr) m_pCopyBuf = static_cast<uint8_t*>(std::malloc(kCopyBufSize));
  if (m_pCopyBuf != nullptr) {
    // Only the temporary file receives pieces in turn; the target gets its
    // final piece and the join.
    m_cTargetBlock.Attach(m_hTargetFile, 0);
    m_cTempBlock.Attach(m_hTempFile, m_dwFileBlock);
    return 0;
  }
  MXLOG(5, "CMXManager::StartFileMode", "[File operation error,filename:%s\n]", szPath);
  // Both handles are members by now, so Stop closes them and removes the temporary file.
  Stop();
  MXLOG(5, "CMXManager::StartFileMode", "[File operation error, open file failed]");
  return VELTRA_E_FILE;
}

// Ends the running recording before it opens the new file, so a failed open leaves nothing
// recording. SwitchFile works the other way round. The status is still VL_STOP on return, even on
// success.
uint32_t CMXManager::StartFileMode(const char* szPath) {
  static const char* const kTag = "CMXManager::StartFileMode";
  if (szPath == nullptr) {
    MXLOG(5, kTag, "[Parameter error, the target file path pointer is NULL]");
    return VELTRA_E_PARA;
  }
  Stop();
  ZV_FILE_HANDLE hTarget = nullptr, hTemp = nullptr;
  char szTemp[kPathMax];
  const uint32_t nRet = OpenTargetFiles(szPath, &hTarget, &hTemp, szTemp);
  if (nRet != 0) return nRet;
  return InstallTargetFiles(szPath, hTarget, hTemp, szTemp);
}

// Opens the new files first and stops the old recording only when that worked, so a bad path costs
// the running recording nothing.
void CMXManager::SwitchFile(const char* szPath) {
  static const char* const kTag = "CMXManager::StartFileMode";
  ZV_FILE_HANDLE hTarget = nullptr, hTemp = nullptr;
  char szTemp[kPathMax];
  const uint32_t nRet = OpenTargetFiles(szPath, &hTarget, &hTemp, szTemp);
  if (nRet != 0) {
    // The old file stays open and goes on growing.
    MXLOG(5, kTag, "[Switch to %s failed, the recording stays in %s, errcode:%x]", szPath, m_szTargetPath,
          VELTRA_E_FILE);
    ReportError(VELTRA_E_FILE, nullptr, 0);
    return;
  }
  // Must come before the muxer is destroyed: the old file's index and header are still to be drawn
  // from it by SetStreamEnd.
  Stop();
  if (m_stOutHeader.wSystemFormat == SYSTEM_AVI && m_hImux != nullptr) {
    // The AVI muxer writes its header area once and indexes every chunk
    // since its creation: each file needs a muxer of its own.
    IMUX_Destroy(m_hImux);
    m_hImux = nullptr;
    if (CreateImux() == 0) {
      ApplyImuxOptions();
      // The new muxer knows none of the options set earlier. Each set bit is an option code: a
      // mask of 0x5 sets codes 0 and 2 again.
      for (uint32_t dwCode = 0; dwCode < 32; ++dwCode) {
        if (m_dwCapacityCodes & (1u << dwCode)) IMUX_SetOption(m_hImux, dwCode);
      }
    } else {
      MXLOG(5, kTag, "[IMUX_Create error]");
      ReportError(VELTRA_E_MODULE, nullptr, 0);
    }
  }
  // Stop left the status at VL_STOP, and it stays there if the files could not be installed.
  if (InstallTargetFiles(szPath, hTarget, hTemp, szTemp) == 0) m_nStatus = VL_TRANS;
}

// Withdraws a request left by ManualSwitch. The path stays in its buffer; the flag alone makes it
// count.
void CMXManager::DropSwitch() {
  std::lock_guard<std::mutex> lock(m_mtxSwitch);
  m_bSwitch = false;
}

void CMXManager::GetSourceAudio(uint32_t* pdwCodec, uint32_t* pdwSampleRate, uint32_t* pdwBitsPerSample) const {
  *pdwCodec = m_stOutHeader.wAudioCodec;
  *pdwSampleRate = m_stOutHeader.dwAudioSampleRate;
  *pdwBitsPerSample = m_stOutHeader.byAudioBitsPerSample;
}

// Writes one muxer piece to the file it belongs in, either behind the previous ones or at the
// start of the target. For formats with a temporary file the closing piece also triggers the join,
// so it has to be the last one handed over.
uint32_t CMXManager::DumpFile(const OutData* pstOut, const MuxOutputInfo* pstInfo) {
  static const char* const kTag = "CMXManager::DumpFile";
  if (pstOut == nullptr || pstInfo == nullptr || m_hTargetFile == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  const uint32_t t = pstInfo->dwDataType;
  const uint8_t* p = pstOut->pData;
  const uint32_t n = pstOut->nDataLen;
  // The flag is set aside so that the result speaks of this call alone, and is merged back at the
  // end. After an earlier failure a good write returns 0, yet the flag stays true.
  const bool bErrorBefore = m_bFileError;
  m_bFileError = false;
  bool bOk = true;
  if (CFileBlockWriter* pcFile = AppendingFile(t)) {
    bOk = AppendPiece(*pcFile, pstOut);
  } else {
    // Pieces written at a place of their own: whatever is gathered goes
    // first, so that the file holds the pieces in the order they came.
    switch (dwTarget) {
      // Pieces other than video arrive here and are left out of the file, with 0 as the result.
      case SYSTEM_RAW:
        break;
      case SYSTEM_AVI:
        FlushFile(m_cTargetBlock);
        bOk = ZV_SeekFile(m_hTargetFile, 0, 0) == 0 && WriteAll(m_hTargetFile, p, n);
        break;
      case SYSTEM_FLV: case TRANS_SYSTEM_FLV_ENHANCED: case SYSTEM_MPEG4_FRONT_INDEX: case SYSTEM_WAV: {
        if (m_hTempFile == nullptr) {
          MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
          m_bFileError = bErrorBefore;
          return VELTRA_E_PARA;
        }
        if (m_pCopyBuf == nullptr) {
          m_bFileError = bErrorBefore;
          return VELTRA_E_PRECONDITION;
        }
        // The final header or index first, then everything written so far,
        // joined inside the kernel where the file system can.
        FlushFile(m_cTempBlock);
        bOk = ZV_SeekFile(m_hTargetFile, 0, 0) == 0 && WriteAll(m_hTargetFile, p, n);
        // Seeking to the end yields the size. If the header write failed, nRest becomes -1, the
        // next test fails and nothing is copied.
        int64_t nRest = bOk ? ZV_SeekFile(m_hTempFile, 0, 2) : -1;
        bOk = nRest >= 0 && ZV_SeekFile(m_hTempFile, 0, 0) == 0;
        // The kernel may join all, part or none; the loop copies what is left. Of 5 MiB with 3 MiB
        // joined, 2 MiB remain, which is two full reads.
        if (bOk) nRest -= static_cast<int64_t>(ZV_CopyFileRange(m_hTargetFile, m_hTempFile, static_cast<uint64_t>(nRest)));
        while (bOk && nRest > 0) {
          const size_t nWant = nRest < kCopyBufSize ? static_cast<size_t>(nRest) : kCopyBufSize;
          const uint32_t dwGot = ZV_ReadFile(m_hTempFile, static_cast<uint32_t>(nWant), m_pCopyBuf);
          // The file ended before its measured size was reached. Without this exit the loop would
          // never finish.
          if (dwGot == 0) {
            bOk = false;
            break;
          }
          bOk = WriteAll(m_hTargetFile, m_pCopyBuf, dwGot);
          nRest -= dwGot;
        }
        break;
      }
      case SYSTEM_MPEG4_RESERVED_INDEX:
        FlushFile(m_cTargetBlock);
        // The last seek returns to the end so that later pieces append again. It yields the file
        // size, hence the test for >= 0 where a seek to the start is tested for 0.
        bOk = ZV_SeekFile(m_hTargetFile, 0, 0) == 0 && WriteAll(m_hTargetFile, p, n) &&
              ZV_SeekFile(m_hTargetFile, 0, 2) >= 0;
        break;
      default:
        break;
    }
  }
  if (!bOk) FileFailure(pstOut);
  const bool bFailed = m_bFileError;
  m_bFileError = bErrorBefore || bFailed;
  return bFailed ? VELTRA_E_FILE : 0;
}

// Draws the closing pieces from the muxer and sends them through OutputData. A muxer failure
// returns at once; a failed output does not keep the following pieces back.
uint32_t CMXManager::SetStreamEnd() {
  static const char* const kTag = "CMXManager::SetStreamEnd";
  if (m_hImux == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  uint32_t nResult = 0;
  // Keeps the first error only: if the trailer fails and the index succeeds, the trailer's code is
  // returned.
  auto hand = [&](uint8_t* pData, uint32_t dwLen, uint32_t dwType, const FrameInfo* pstFrame) {
    OutData stOut = {pData, dwLen};
    MuxOutputInfo stInfo = {};
    stInfo.dwDataType = dwType;
    const uint32_t nRet = OutputData(&stOut, &stInfo, pstFrame);
    if (nRet != 0 && nResult == 0) nResult = nRet;
  };
  OutData stData = {nullptr, 0};
  switch (dwTarget) {
    case SYSTEM_MPEG4: case SYSTEM_MPEG4_FRONT_INDEX: case SYSTEM_MPEG4_RESERVED_INDEX: {
      if (IMUX_SetStreamEnd(m_hImux) != 0 || IMUX_GetIndex(m_hImux, &stData) != 0) return VELTRA_E_MODULE;
      // An index the reserved area could not hold goes after the samples;
      // the area is rewritten as the index piece.
      MuxOutputInfo stTail = {};
      OutData stTailData = {nullptr, 0};
      if (dwTarget == SYSTEM_MPEG4_RESERVED_INDEX && IMUX_OutputData(m_hImux, &stTail, &stTailData) == 0 &&
          stTail.dwDataType == MUX_OUTPUT_TRAILER) {
        ReportIndexArea();
        hand(stTailData.pData, stTailData.nDataLen, MUX_OUTPUT_TRAILER, nullptr);
      }
      hand(stData.pData, stData.nDataLen, MUX_OUTPUT_INDEX, nullptr);
      break;
    }
    case SYSTEM_ASF:
    case TRANS_SYSTEM_RTMP: case TRANS_SYSTEM_RTMP_ENHANCED:
      // The last, partly filled data packet (the open aggregate message of
      // RTMP) leaves only at the stream end.
      if (IMUX_SetStreamEnd(m_hImux) != 0) return VELTRA_E_MODULE;
      nResult = DrainImux(nullptr);
      break;
    case SYSTEM_AVI:
      // The index goes first because DumpFile appends it behind the chunks, while the header is
      // written over the start of the file with no seek back to the end.
      if (IMUX_GetIndex(m_hImux, &stData) != 0) return VELTRA_E_MODULE;
      hand(stData.pData, stData.nDataLen, MUX_OUTPUT_INDEX, nullptr);
      stData = {nullptr, 0};
      if (IMUX_GetFileHeader(m_hImux, &stData) != 0) return VELTRA_E_MODULE;
      hand(stData.pData, stData.nDataLen, MUX_OUTPUT_HEADER, nullptr);
      break;
    case SYSTEM_FLV: case TRANS_SYSTEM_FLV_ENHANCED: {
      // At least 4 bytes are needed, or the length of the second piece below would wrap around.
      if (IMUX_GetIndex(m_hImux, &stData) != 0 || stData.pData == nullptr || stData.nDataLen < 4) {
        return VELTRA_E_MODULE;
      }
      FrameInfo stFrame;
      std::memset(&stFrame, 0, sizeof(stFrame));
      stFrame.nFrameKind = FRAME_KIND_PRIVATE;
      // The first 4 bytes belong behind the last tag and so go to the temporary file. They must
      // precede the header piece, which starts the join. A result of 500 bytes is handed over as 4
      // and then 496.
      hand(stData.pData, 4, 0, &stFrame);
      hand(stData.pData + 4, stData.nDataLen - 4, MUX_OUTPUT_HEADER, &stFrame);
      break;
    }
    case SYSTEM_MPEG4_FRAG: {
      if (IMUX_BuildSegmentIndex(m_hImux) != 0) return VELTRA_E_MODULE;
      // Without a detail callback the last fragment's piece waits as output.
      MuxOutputInfo stPiece = {};
      if (IMUX_OutputData(m_hImux, &stPiece, &stData) == 0 && stPiece.dwDataType == MUX_OUTPUT_SEGMENT_INDEX)
        hand(stData.pData, stData.nDataLen, stPiece.dwDataType, nullptr);
      break;
    }
    case SYSTEM_WAV:
      // Without a header the samples are no WAV file: that is a failed end.
      if (IMUX_GetFileHeader(m_hImux, &stData) != 0 || stData.pData == nullptr || stData.nDataLen == 0) {
        MXLOG(5, kTag, "[IMUX_GetFileHeader error]");
        return VELTRA_E_MODULE;
      }
      // The index type is what makes DumpFile put these bytes at the front of the target and join
      // the samples behind them; any other type would be appended to the temporary file.
      hand(stData.pData, stData.nDataLen, MUX_OUTPUT_INDEX, nullptr);
      break;
    default:
      break;
  }
  return nResult;
}

// An empty path means there is nothing to remove. The path is cleared even after a failure, so
// repeated calls do nothing, and a failure is only logged.
void CMXManager::RemoveTempFile() {
  static const char* const kTag = "CMXManager::Stop";
  if (m_szTempPath[0] == '\0') return;
  // Removed once: a converted second name could belong to another file.
  if (std::remove(m_szTempPath) == 0) {
    MXLOG(2, kTag, "[REMOVE TmpFilePath ok:  \"%s\"]", m_szTempPath);
  } else {
    // Saved first, because later library calls may change errno.
    const int nErr = errno;
    MXLOG(4, kTag, "[REMOVE TmpFilePath failed (%d)(%s):  \"%s\"]", nErr, std::strerror(nErr), m_szTempPath);
  }
  m_szTempPath[0] = '\0';
}

// May be called repeatedly, as Stop does when it discards the target: handles are nulled and the
// temporary path is emptied on the first pass.
void CMXManager::CloseFiles() {
  // What the target gathered still goes in; the temporary file is removed
  // unread, so what it gathered is dropped.
  m_cTargetBlock.Detach(&CMXManager::LostPiece, this);
  m_cTempBlock.Discard();
  // The handle is closed only after Detach, which may still have to write through it.
  if (m_hTargetFile != nullptr) {
    ZV_CloseFile(m_hTargetFile);
    m_hTargetFile = nullptr;
  }
  if (m_hTempFile != nullptr) {
    ZV_CloseFile(m_hTempFile);
    m_hTempFile = nullptr;
  }
  RemoveTempFile();
}

// Ends the recording, or with bDiscardTarget deletes it without writing an end. Failures of this
// stop are told by the result alone: m_bFileError is cleared on entry and gets its earlier value
// back.
uint32_t CMXManager::Stop(bool bDiscardTarget) {
  uint32_t nResult = 0;
  const bool bHadFileError = m_bFileError;
  m_bFileError = false;
  if (bDiscardTarget) {
    // Has to be read before CloseFiles nulls the handle; m_szTargetPath is still intact afterwards
    // for the removal.
    const bool bHadTarget = m_hTargetFile != nullptr;
    m_cTargetBlock.Discard();  // the file goes: what it gathered need not reach it
    CloseFiles();
    if (bHadTarget && std::remove(m_szTargetPath) != 0) {
      MXLOG(4, "CMXManager::Stop", "[REMOVE empty target failed (%d):  \"%s\"]", errno, m_szTargetPath);
    }
  } else if (m_nStatus.load() == VL_TRANS && m_hImux != nullptr) {
    // Needs the files still open. A muxer failure such as VELTRA_E_MODULE does not fail the stop
    // for AVI, but does for WAV with an open target.
    const uint32_t nRet = SetStreamEnd();
    // A WAV file without its header, and any lost end data, fail the stop.
    if (nRet == VELTRA_E_FILE || (nRet != 0 && m_stOutHeader.wSystemFormat == SYSTEM_WAV && m_hTargetFile != nullptr)) {
      nResult = nRet;
    }
  }
  CloseFiles();
  // Tested after CloseFiles, since its last write of gathered bytes can also fail and set the
  // flag.
  if (m_bFileError && nResult == 0) nResult = VELTRA_E_FILE;
  m_bFileError = bHadFileError;
  std::free(m_pCopyBuf);
  m_pCopyBuf = nullptr;
  m_bIndexAreaReported = false;
  m_nStatus = VL_STOP;
  return nResult;
}

// Frees everything without drawing an index or header from the muxer, so a recording that should
// be complete needs Stop first. Bytes gathered for the target are still written, but a failure
// there leaves no flag behind.
uint32_t CMXManager::ReleasePack() {
  FreePrivateBuffers();
  if (m_hImux != nullptr) {
    IMUX_Destroy(m_hImux);
    m_hImux = nullptr;
  }
  CloseFiles();
  m_bFileError = false;
  std::free(m_pCopyBuf);
  m_pCopyBuf = nullptr;
  if (m_hDumpFile != nullptr) {
    ZV_CloseFile(m_hDumpFile);
    m_hDumpFile = nullptr;
  }
  return 0;
}

// Only stores the request under m_mtxSwitch; no file is touched, so 0 does not mean the path can
// be opened. A second request replaces one still waiting.
uint32_t CMXManager::ManualSwitch(const char* szPath) {
  if (szPath == nullptr) {
    MXLOG(5, "CMXManager::ManualSwitch", "[Parameter error, the target file path pointer is NULL]");
    return VELTRA_E_PARA;
  }
  // Reads at most 260 bytes, even if the string is longer. A path of 259 characters passes, and
  // one of 260 is refused rather than cut short.
  if (strnlen(szPath, kPathMax) >= kPathMax) return VELTRA_E_OVERFLOW;
  {
    std::lock_guard<std::mutex> lock(m_mtxSwitch);
    std::snprintf(m_szSwitchPath, sizeof(m_szSwitchPath), "%s", szPath);
    m_bSwitch = true;
  }
  MXLOG(2, "CMXManager::ManualSwitch", "[ManualSwitch success]");
  return 0;
}
