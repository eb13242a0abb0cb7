// CDMXManager: stop and flush, the settings kept across IDemux handles (key,
// skip switch, start time, RTP session), and the input and raw-frame dumps.
#include <algorithm>
#include "crypto/aes.h"
#include <cstring>
#include <ctime>

#include "DMXManager.h"
#include "IDemux.h"
#include "MXManager.h"
#include "mx_log.h"
#include "vl_dumpfile.h"

// ---- stop and flush -------------------------------------------------------------

uint32_t CDMXManager::GetLastFrame(uint32_t* pdwDemuxCode) {
  static const char* const kTag = "CDMXManager::GetLastFrame";
  // The raw splitter keeps no bytes of its own: it flushes the bytes it was
  // last given, which are then offered again where they lie now.
  uint32_t r;
  uint32_t dwFlushedHeld = 0;
  if (SourceFormat() == SYSTEM_RAW && m_pBuf != nullptr && m_dwWritePos > m_dwReadPos) {
    const uint32_t dwHeld = m_dwWritePos - m_dwReadPos;
    IdmxInputData stHeld = {m_pBuf + m_dwReadPos, dwHeld, dwHeld};
    r = IDMX_InputData(m_hDemux, &stHeld);
    m_dwReadPos += dwHeld - (stHeld.nRemaining < dwHeld ? stHeld.nRemaining : dwHeld);
    if (r == IDMX_E_NEED_MORE) {
      IdmxInputData stEnd = {nullptr, 0xFFFFFFFFu, 0};
      r = IDMX_InputData(m_hDemux, &stEnd);
      dwFlushedHeld = m_dwWritePos - m_dwReadPos;
    }
  } else {
    IdmxInputData stIn = {nullptr, 0xFFFFFFFFu, 0};
    r = IDMX_InputData(m_hDemux, &stIn);
  }
  if (pdwDemuxCode != nullptr) *pdwDemuxCode = r;
  if (r == 0) {
    if (NextFrame(kTag) != 0) return VELTRA_E_MODULE;
    // A raw frame is the leading bytes held: what the flush hands out is consumed.
    if (dwFlushedHeld != 0) m_dwReadPos += std::min(m_stDmxFrame.nLength, dwFlushedHeld);
    const uint32_t nRet = ProcessFrame(&m_stDmxFrame, &m_stDmxExtra);
    if (nRet != 0) MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
    return nRet;
  }
  switch (r) {
    case IDMX_E_NEED_MORE: return VELTRA_E_NEED_MORE_DATA;
    case IDMX_E_CREATE: return VELTRA_E_RESOURCE;
    case IDMX_E_SUPPORT: return VELTRA_E_SUPPORT;
    case IDMX_E_KEY: return VELTRA_E_DECRYPT;
    default: return VELTRA_E_MODULE;
  }
}

void CDMXManager::FlushFrames() {
  // A demuxer may hold one frame per stream (a transport stream with several
  // programs more than two): flush until it has nothing left.
  if (m_hDemux != nullptr) {
    // Bytes that a failed frame left unread wait for the next input, which
    // does not come now: they are fed once more first.
    if (m_dwReadPos < m_dwWritePos) ParseRange(m_pBuf, &m_dwReadPos, m_dwWritePos, true);
    // A frame that fails (its analysis, or the muxer) ends only itself; the
    // flush ends when the demuxer has nothing left.
    for (uint32_t i = 0; i < DMX_MAX_FLUSH_FRAMES; ++i) {
      uint32_t dwDemux = 0;
      GetLastFrame(&dwDemux);
      if (dwDemux != 0 && dwDemux != IDMX_E_DATA) break;
    }
  }
  Release();
}

uint32_t CDMXManager::Stop() {
  // A file worker ends first: it may be in the middle of the demuxer.
  // Joined here, so the worker's flag is read after its last write.
  StopFileWorker();
  FlushFrames();
  // Bytes that gave not one frame were not the source they were declared; a
  // file is judged only once it was read to its end.
  const bool bJudged = m_dwFileMode == 0 || m_bFileWholeRead;
  m_dwFileMode = 0;
  m_bFileWholeRead = false;
  uint32_t nRet = 0;
  if (bJudged && m_qwInputBytes != 0 && m_qwFrames == 0) {
    ReportNoFrame();
    nRet = VELTRA_E_INSPECT;
  }
  m_qwInputBytes = 0;
  m_qwFrames = 0;
  m_bNoFrameReported = false;
  return nRet;
}

void CDMXManager::NoteInput(uint64_t qwBytes) {
  m_qwInputBytes += qwBytes;
  if (m_qwFrames == 0 && m_qwInputBytes >= DMX_NO_FRAME_REPORT_BYTES) ReportNoFrame();
}

void CDMXManager::ReportNoFrame() {
  if (m_bNoFrameReported) return;
  m_bNoFrameReported = true;
  MXLOG(5, "CDMXManager::ReportNoFrame", "[No frame in the first %llu bytes of the source, system_format:%d]",
        static_cast<unsigned long long>(m_qwInputBytes), SourceFormat());
  ReportFileError(VELTRA_E_INSPECT, nullptr, 0);
}

uint32_t CDMXManager::StreamEnd(int32_t nFlag) {
  static const char* const kTag = "CDMXManager::StreamEnd";
  if (SourceFormat() != SYSTEM_PS || nFlag != 1) return VELTRA_E_SUPPORT;
  const uint32_t nRet = GetLastFrame();
  if (nRet != 0) {
    MXLOG(5, kTag, "[StreamEnd failed,errcode:%x]", VELTRA_E_MODULE);
    return VELTRA_E_MODULE;
  }
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  MXLOG(2, kTag, "[StreamEnd success]");
  return 0;
}

// ---- settings ----------------------------------------------------------------------

uint32_t CDMXManager::SetDecryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits) {
  static const char* const kTag = "CDMXManager::SetDecryptKey";
  if (pKey == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pKey is NULL!]");
    return VELTRA_E_PARA;
  }
  uint32_t dwMaxBits, dwMode;
  if (dwType == DECRYPT_NONE) {
    vt::SecureZero(m_abyKey, sizeof(m_abyKey));
    m_dwKeySet = 0;
    return 0;
  } else if (dwType == DECRYPT_AES256) {
    dwMaxBits = 256;
    dwMode = IDMX_KEY_AES256;
  } else if (dwType == DECRYPT_AES128 || dwType == DECRYPT_AES128_ALT) {
    dwMaxBits = 128;
    dwMode = IDMX_KEY_AES128;
  } else {
    return VELTRA_E_PARA;
  }
  if (dwKeyBits > dwMaxBits) return VELTRA_E_PARA;
  vt::SecureZero(m_abyKey, sizeof(m_abyKey));
  std::memcpy(m_abyKey, pKey, dwKeyBits / 8);
  m_dwKeySet = 1;
  m_dwKeyBits = dwMaxBits;
  m_dwKeyMode = dwMode;
  return 0;
}

uint32_t CDMXManager::SkipErrorData(int32_t nFlag) {
  static const char* const kTag = "CDMXManager::SkipErrorData";
  if (nFlag == 0) {
    m_dwSkip = 1;
  } else if (nFlag == 1) {
    m_dwSkip = 0;
  } else {
    MXLOG(5, kTag, "[Type unsupported, Skip-flag only supports setting to 0 and 1.]");
    return VELTRA_E_SUPPORT;
  }
  return 0;
}

uint32_t CDMXManager::SetGlobalTime(const GlobalTime* pstTime) {
  static const char* const kTag = "CDMXManager::SetGlobalTime";
  if (pstTime == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pstGlobalTime is NULL!]");
    return VELTRA_E_PARA;
  }
  m_stStartTime.wYear = static_cast<uint16_t>(pstTime->dwYear);
  m_stStartTime.wMonth = static_cast<uint16_t>(pstTime->dwMonth);
  m_stStartTime.wDay = static_cast<uint16_t>(pstTime->dwDay);
  m_stStartTime.wHour = static_cast<uint16_t>(pstTime->dwHour);
  m_stStartTime.wMinute = static_cast<uint16_t>(pstTime->dwMinute);
  m_stStartTime.wSecond = static_cast<uint16_t>(pstTime->dwSecond);
  m_stStartTime.wMilliseconds = static_cast<uint16_t>(pstTime->dwMs);
  m_dwStartTimeSet = 1;
  m_dwLocalClock = pstTime->dwLocalClock;
  return 0;
}

uint32_t CDMXManager::SetPellorinMark(const SdpSessionInfo* pstInfo) {
  static const char* const kTag = "CDMXManager::SetPellorinMark";
  if (pstInfo == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  const uint32_t n = std::min<uint32_t>(pstInfo->nTrackCount, 3);
  for (uint32_t i = 0; i < n; ++i) {
    const SdpTrackInfo& t = pstInfo->track_info[i];
    if (t.nKind == 1 && t.nCameraMark == STREAM_KIND_CAMERA_MARK) m_dwCameraMark = 1;
  }
  return 0;
}

uint32_t CDMXManager::SetRTPSessionInfo(const SdpSessionInfo* pstInfo) {
  static const char* const kTag = "CDMXManager::SetRTPSessionInfo";
  if (pstInfo == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  std::memcpy(&m_stSession, pstInfo, sizeof(m_stSession));
  m_dwSessionSet = 1;
  const uint32_t n = std::min<uint32_t>(pstInfo->nTrackCount, 3);
  for (uint32_t i = 0; i < n; ++i) {
    const SdpTrackInfo& t = pstInfo->track_info[i];
    if (t.nKind != 1) continue;
    if (t.extra_len > MAX_DECCFG_LEN) {
      MXLOG(5, kTag, "[Parameter error, pstInfo->track_info[%d].extra_len > MAX_DECCFG_LEN\n]", i);
      return VELTRA_E_PARA;
    }
    std::memcpy(m_abyParamSets, t.extra, t.extra_len);
    m_dwParamSetLen = t.extra_len;
    if (t.nCameraMark == STREAM_KIND_CAMERA_MARK) m_dwCameraMark = 1;
  }
  return 0;
}

// ---- dumps -----------------------------------------------------------------------------

void CDMXManager::CloseDumpFiles() {
  if (m_hInputDump != nullptr) ZV_CloseFile(m_hInputDump);
  if (m_hRawDump != nullptr) ZV_CloseFile(m_hRawDump);
  m_hInputDump = nullptr;
  m_hRawDump = nullptr;
}

void CDMXManager::OpenOneDump(const char* szKind, uint32_t dwValue, ZV_FILE_HANDLE* phFile, uint64_t* pqwSize,
                              std::deque<std::string>* pQueue) {
  if (*phFile != nullptr) ZV_CloseFile(*phFile);
  *phFile = nullptr;
  *pqwSize = 0;
  char szName[VL_DUMP_NAME_SIZE] = {};
  ZV_FILE_HANDLE h = VL_OpenHandleDump(this, &m_stLogSettings, szKind, dwValue, m_pHandle, szName);
  if (h == nullptr) return;
  *phFile = h;
  pQueue->emplace_back(szName);
  *pqwSize = ZV_WriteFile(h, sizeof(m_stHeader), &m_stHeader);
  // The input dump of an RTP source described by an SDP text carries the text.
  if (phFile == &m_hInputDump && m_dwSessionSet && m_stSession.pSdpText != nullptr) {
    const SdpTextRecord* t = static_cast<const SdpTextRecord*>(m_stSession.pSdpText);
    uint32_t dwLen = t->dwLength;
    *pqwSize += ZV_WriteFile(h, 4, &dwLen);
    *pqwSize += ZV_WriteFile(h, dwLen, t->pText);
  }
}

uint32_t CDMXManager::OpenDumpFiles(void* hHandle, const LogSettings* pstSettings) {
  m_pHandle = hHandle;
  if (pstSettings == nullptr) return 0;
  if (pstSettings != &m_stLogSettings) std::memcpy(&m_stLogSettings, pstSettings, sizeof(m_stLogSettings));
  if (m_stLogSettings.byDumpSwitch == 0) {
    CloseDumpFiles();
    return 0;
  }
  if (m_stLogSettings.byDumpSwitch != 1) return 0;
  OpenOneDump("Demux", SourceFormat(), &m_hInputDump, &m_qwInputDumpSize, &m_queInputNames);
  OpenOneDump("Raw", m_stHeader.wVideoCodec, &m_hRawDump, &m_qwRawDumpSize, &m_queRawNames);
  m_tDumpOpened = time(nullptr);
  return 0;
}

uint32_t CDMXManager::AddPackDumpName(const char* szName) {
  if (szName == nullptr) return 0;
  const size_t n = strnlen(szName, VL_DUMP_NAME_SIZE);
  if (n == 0 || n >= VL_DUMP_NAME_SIZE) return 0;
  m_quePackNames.emplace_back(szName, n);
  return 0;
}

uint64_t CDMXManager::FileSizeByName(const std::string& sName) {
  ZV_FILE_HANDLE h = ZV_OpenFile(sName.c_str(), ZV_FILE_MODE_READ);
  if (h == nullptr) return 0;
  const int64_t n = ZV_GetFileSize(h);
  ZV_CloseFile(h);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void CDMXManager::TrimQueue(std::deque<std::string>* pQueue, uint32_t dwKeep) {
  while (pQueue->size() > dwKeep) {
    VL_DeleteFile(pQueue->front().c_str());
    pQueue->pop_front();
  }
}

void CDMXManager::WriteInputDump(const uint8_t* pData, uint32_t dwLen) {
  if (m_hInputDump == nullptr) return;
  const uint64_t qwLimit = static_cast<uint64_t>(m_stLogSettings.dwDumpFileSize) << 20;
  if (qwLimit != 0) {
    const bool bOver = m_qwInputDumpSize + dwLen + 4 > qwLimit ||
                       (!m_quePackNames.empty() && FileSizeByName(m_quePackNames.back()) > qwLimit);
    // Dump names carry the time to the second: a roll within the second of
    // the last one would reuse (and truncate) the files just closed.
    if (bOver && time(nullptr) != m_tDumpOpened) {
      OpenDumpFiles(m_pHandle, &m_stLogSettings);
      if (m_pcPack != nullptr) {
        uint8_t abyRecord[VL_DUMP_NAME_SIZE + sizeof(void*)] = {};
        m_pcPack->BlindHandle(m_pHandle, &m_stLogSettings, abyRecord);
        AddPackDumpName(reinterpret_cast<const char*>(abyRecord));
      }
    }
  }
  const uint32_t dwKeep = m_stLogSettings.byDumpFileNum;
  if (dwKeep != 0) {
    TrimQueue(&m_queInputNames, dwKeep);
    TrimQueue(&m_queRawNames, dwKeep);
    TrimQueue(&m_quePackNames, dwKeep);
  }
  if (m_hInputDump == nullptr) return;
  m_qwInputDumpSize += ZV_WriteFile(m_hInputDump, 4, &dwLen);
  m_qwInputDumpSize += ZV_WriteFile(m_hInputDump, dwLen, pData);
}

void CDMXManager::WriteRawDump(const uint8_t* pData, uint32_t dwLen) {
  if (m_hRawDump == nullptr) return;
  m_qwRawDumpSize += ZV_WriteFile(m_hRawDump, dwLen, pData);
}
