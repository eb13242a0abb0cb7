// File mode of the demux manager: a worker thread reads the source file in
// chunks straight into the input buffer and demuxes them as stream input,
// the progress word telling the share of the file read so far; or the
// demuxer opens the file itself (MP4, AVI) and the worker pulls its frames,
// the demuxer telling the progress. Stream-mode seeking in MP4 sources.
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "DMXManager.h"
#include "FileWorker.h"
#include "IDemux.h"
#include "vl_log.h"

#define DMX_FILE_LOG(level, tag, fmt, ...)                                                      \
  VL_WriteLog(&m_stLogSettings, (level), "[%s][%d][" VL_HANDLE_FMT "] " fmt, (tag), __LINE__, VL_HandleValue(m_pHandle), \
              ##__VA_ARGS__)

namespace {

thread_local const void* t_pWorkerHandle = nullptr;

// Milliseconds between two reads once the end of the file is reached.
constexpr uint32_t kPollMs = 10;

bool ReadInChunks(uint32_t dwSystem) {
  switch (dwSystem) {
    case SYSTEM_RAW: case SYSTEM_ZAV: case SYSTEM_PS: case SYSTEM_TS: case SYSTEM_ASF:
    case SYSTEM_FLV: case SYSTEM_MPEG4_FRAG: case SYSTEM_DHAV:
      return true;
    default:
      return false;
  }
}

bool OpenedByDemuxer(uint32_t dwSystem) {
  return dwSystem == SYSTEM_MPEG4 || dwSystem == SYSTEM_AVI || dwSystem == SYSTEM_MPEG4_FRONT_INDEX ||
         dwSystem == SYSTEM_MPEG4_RESERVED_INDEX;
}

// Percent of the file read, 0..100: a file followed while it grows may be
// read past the size taken at open.
uint32_t Percent(uint64_t qwRead, uint64_t qwSize) {
  if (qwSize == 0 || qwRead >= qwSize) return 100;
  return static_cast<uint32_t>(std::floor(static_cast<double>(qwRead) / static_cast<double>(qwSize) * 100.0));
}

}  // namespace

const void* VL_FileWorkerHandle() { return t_pWorkerHandle; }

uint32_t CDMXManager::StartFileMode(const char* szSrcPath) {
  static const char kTag[] = "CDMXManager::StartFileMode";
  if (szSrcPath == nullptr) {
    DMX_FILE_LOG(5, kTag, "[Parameter error, pointer szSrcPath is NULL!]");
    return VELTRA_E_PARA;
  }
  Stop();
  m_dwStatus = VL_TRANS;
  m_dwFileMode = 1;
  // An older stream header names no system format: its source is the own format.
  const uint32_t dwSystem = SourceFormat();
  if (OpenedByDemuxer(dwSystem)) {
    // Opened and read by the demuxer itself.
    uint32_t dwRet = CreateDemux(szSrcPath);
    if (dwRet == VELTRA_OK) {
      SetProgress(0);
      m_hWorker = ZV_CreateThread(nullptr, &CDMXManager::FileModeThread, this);
      if (m_hWorker == nullptr) {
        DMX_FILE_LOG(5, kTag, "[Resource request failed!]");
        dwRet = VELTRA_E_RESOURCE;
      }
    }
    if (dwRet != VELTRA_OK) Stop();
    return dwRet;
  }
  if (!ReadInChunks(dwSystem)) {
    const uint32_t dwRet = VELTRA_E_SUPPORT;
    DMX_FILE_LOG(5, kTag, "[StartFileMode failed,errcode:%x, system_format:%d]", dwRet, dwSystem);
    Stop();
    return dwRet;
  }
  if (dwSystem == SYSTEM_ASF && m_stHeader.wVideoCodec == 0) {
    Stop();
    return VELTRA_E_SUPPORT;
  }
  m_dwChunkRead = 1;
  struct stat st;
  if (stat(szSrcPath, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory opens for reading on this platform but yields no data.
    DMX_FILE_LOG(5, kTag, "[File operation error, open file failed!]");
    Stop();
    return VELTRA_E_FILE;
  }
  m_hSrcFile = ZV_OpenFile(szSrcPath, ZV_FILE_MODE_READ);
  if (m_hSrcFile == nullptr) {
    DMX_FILE_LOG(5, kTag, "[File operation error, open file failed!]");
    Stop();
    return VELTRA_E_FILE;
  }
  const int64_t llSize = ZV_GetFileSize(m_hSrcFile);
  m_qwFileSize = llSize > 0 ? static_cast<uint64_t>(llSize) : 0;
  m_qwBytesRead = 0;
  m_bFileWholeRead = false;
  SetProgress(0);
  uint32_t dwRet = CreateStreamDemux();
  if (dwRet != VELTRA_OK) {
    DMX_FILE_LOG(5, kTag, "[CreateDemux failed! hRet:%x]", dwRet);
    Stop();
    return dwRet;
  }
  // No level: the highest the platform grants (best effort on Linux).
  m_hWorker = ZV_CreateThread(nullptr, &CDMXManager::FileModeThread, this);
  if (m_hWorker == nullptr) {
    DMX_FILE_LOG(5, kTag, "[Resource request failed!]");
    Stop();
    return VELTRA_E_RESOURCE;
  }
  return VELTRA_OK;
}

uint32_t CDMXManager::FileModeThread(void* pManager) {
  if (pManager == nullptr) return 0;
  CDMXManager* self = static_cast<CDMXManager*>(pManager);
  t_pWorkerHandle = self->m_pHandle;
  self->PushFileData();
  t_pWorkerHandle = nullptr;
  return 0;
}

uint32_t CDMXManager::PushFileData() {
  static const char kTag[] = "CDMXManager::PushFileData";
  const uint32_t dwRet = m_dwChunkRead ? StreamThread() : FileThread();
  if (dwRet != VELTRA_OK) DMX_FILE_LOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", dwRet);
  return dwRet;
}

uint32_t CDMXManager::CreateDemux(const char* szSrcPath) {
  Release();
  IdmxCreatePara stPara;
  std::memset(&stPara, 0, sizeof(stPara));
  uint32_t dwSystem = SourceFormat();
  if (dwSystem == SYSTEM_MPEG4 || dwSystem == SYSTEM_MPEG4_FRONT_INDEX || dwSystem == SYSTEM_MPEG4_RESERVED_INDEX) {
    dwSystem = SYSTEM_MPEG4;
    m_stHeader.wSystemFormat = SYSTEM_MPEG4;
  } else if (dwSystem != SYSTEM_AVI) {
    return VELTRA_E_PARA;
  }
  stPara.nSystemFormat = dwSystem;
  stPara.nVideoCodec = m_stHeader.wVideoCodec;
  stPara.nAudioCodec = m_stHeader.wAudioCodec;
  stPara.unCountOrPath.pszPath = szSrcPath;
  if (m_stConfig.dwFlags & CONFIG_FLAG_DEMUX_8) m_dwOptionMode = 6;
  stPara.nFlags = m_dwKeySet ? IDMX_FLAG_DAMAGED_FRAMES : (IDMX_FLAG_DAMAGED_FRAMES | IDMX_FLAG_KEEP_ENCRYPTED);
  const uint32_t dwOpen = OpenDemux(&stPara);
  if (dwOpen != 0) return dwOpen;
  if (m_dwKeySet) IDMX_SetDecryptKey(m_hDemux, m_abyKey, m_dwKeyBits, m_dwKeyMode);
  const uint32_t dwRet = ApplyStartTime();
  if (dwRet != 0) Release();
  return dwRet;
}

uint32_t CDMXManager::FileThread() {
  static const char kTag[] = "CDMXManager::FileThread";
  if (m_hDemux == nullptr) {
    DMX_FILE_LOG(5, kTag, "[FileThread failed!!!]");
    return VELTRA_E_PRECONDITION;
  }
  while (m_dwStatus == VL_TRANS) {
    std::memset(&m_stDmxFrame, 0, sizeof(m_stDmxFrame));
    const uint32_t dwRet = IDMX_OutputData(m_hDemux, &m_stDmxFrame, &m_stDmxExtra);
    if (dwRet == 0 && m_stDmxFrame.nEndOfInput == 0) {
      const uint32_t dwPercent = IDMX_GetProgress(m_hDemux);
      SetProgress(static_cast<int32_t>(dwPercent) >= 0 && dwPercent < 100 ? dwPercent : 99);
      const uint32_t dwFrame = ProcessFrame(&m_stDmxFrame, &m_stDmxExtra);
      if (dwFrame != VELTRA_OK && !(dwFrame == VELTRA_E_STOP && m_dwStatus == VL_STOP)) {
        DMX_FILE_LOG(5, kTag, "[ProcessFrame failed!!!]");
        ReportFileError(dwFrame, nullptr, 0);
      }
      continue;
    }
    if (dwRet == 0) {
      // The end of the input carries no frame.
      DMX_FILE_LOG(2, kTag, "[FileThread break!!!  FileEnd!!!]");
      SetProgress(100);
      return VELTRA_OK;
    }
    DMX_FILE_LOG(2, kTag, "[FileThread break!!!  IDMX_OutputData Ret:%x]", dwRet);
    if (dwRet == IDMX_E_KEY) {
      ReportFileError(VELTRA_E_DECRYPT, nullptr, 0);
      continue;
    }
    if (dwRet == IDMX_E_DATA) {
      ReportFileError(VELTRA_E_UNKNOWN, nullptr, 0);
      continue;
    }
    SetProgress(100);
    return VELTRA_OK;
  }
  DMX_FILE_LOG(2, kTag, "[FileThread break!!!  Status: %d!!!]", m_dwStatus.load());
  SetProgress(100);
  return VELTRA_OK;
}

void CDMXManager::SetProgress(uint32_t dwPercent) {
  std::lock_guard<std::mutex> lock(m_mtxProgress);
  m_dwProgress = dwPercent > 100 ? 100 : dwPercent;
}

void CDMXManager::ReportFileError(uint32_t dwCode, uint8_t* pData, uint32_t dwLen) {
  uint32_t dwPercent;
  {
    std::lock_guard<std::mutex> lock(m_mtxProgress);
    dwPercent = m_dwProgress;
  }
  m_cErrDetail.Report(dwCode, pData, dwLen, &dwPercent);
}

uint32_t CDMXManager::StreamThread() {
  static const char kTag[] = "CDMXManager::StreamThread";
  if (m_hSrcFile == nullptr || m_pBuf == nullptr) {
    DMX_FILE_LOG(5, kTag, "[StreamThread failed]");
    return VELTRA_E_PRECONDITION;
  }
  while (m_dwStatus != VL_STOP) {
    CompactBuffer();
    const uint32_t dwFree = m_dwBufSize - m_dwWritePos;
    const uint32_t dwGot = dwFree == 0 ? 0 : ZV_ReadFile(m_hSrcFile, dwFree, m_pBuf + m_dwWritePos);
    if (dwGot == 0) {
      if (dwFree != 0 && m_qwBytesRead < m_qwFileSize) {
        // Nothing read short of the size taken at open: the file cannot be
        // read (or shrank). Reported once; the worker ends.
        DMX_FILE_LOG(5, kTag, "[File operation error, read file failed!]");
        SetProgress(100);
        ReportFileError(VELTRA_E_FILE, nullptr, 0);
        return VELTRA_E_FILE;
      }
      // End of the file: everything is read, the file may still grow, so
      // it is read again until Stop; the wait is cut short by Stop.
      m_bFileWholeRead = true;
      SetProgress(100);
      for (uint32_t i = 0; i < kPollMs && m_dwStatus != VL_STOP; ++i) VL_SleepMs(1);
      continue;
    }
    uint8_t* pUnread = m_pBuf + m_dwReadPos;
    m_dwWritePos += dwGot;
    const uint32_t dwUnread = m_dwWritePos - m_dwReadPos;
    const uint32_t dwRet = ParseStream();
    if (dwRet != VELTRA_OK && !(dwRet == VELTRA_E_STOP && m_dwStatus == VL_STOP)) {
      // A parse ended by Stop is no error and is not reported.
      DMX_FILE_LOG(5, kTag, "[ProcessFrame failed!!!]");
      ReportFileError(dwRet, pUnread, dwUnread);
      if (dwRet == VELTRA_E_DECRYPT) {
        SetProgress(100);
        return VELTRA_E_DECRYPT;
      }
    }
    if (m_dwReadPos == 0 && m_dwWritePos == m_dwBufSize) {
      // A full buffer the demuxer took nothing from: dropped.
      DMX_FILE_LOG(5, kTag, "[The Buffer is full!!!]");
      m_dwReadPos = m_dwWritePos;
    }
    m_qwBytesRead += dwGot;
    NoteInput(dwGot);
    SetProgress(Percent(m_qwBytesRead, m_qwFileSize));
  }
  DMX_FILE_LOG(2, kTag, "[Stop state, transform status is stopped]");
  SetProgress(100);
  return VELTRA_OK;
}

uint32_t CDMXManager::SeekEx(SeekInfo* pstSeek) {
  static const char kTag[] = "CDMXManager::SeekEx";
  if (pstSeek == nullptr) return VELTRA_E_PARA;
  if (m_dwFileMode) return VELTRA_E_SUPPORT;
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  const uint32_t src = SourceFormat();
  if (src != SYSTEM_MPEG4 && src != SYSTEM_MPEG4_FRONT_INDEX && src != SYSTEM_AVI) return VELTRA_E_SUPPORT;
  IdmxSeekPara stPara;
  std::memset(&stPara, 0, sizeof(stPara));
  stPara.nMode = pstSeek->dwSeekMode;
  if (pstSeek->dwSeekMode == SEEK_BY_POSITION) {
    stPara.nPosition = pstSeek->ullPosition;
  } else if (pstSeek->dwSeekMode == SEEK_BY_TIME) {
    stPara.nTimeMs = pstSeek->dwTimeStamp;
  } else {
    return VELTRA_E_PARA;
  }
  const uint32_t r = IDMX_Seek(m_hDemux, &stPara);
  if (r == IDMX_E_SUPPORT) return VELTRA_E_SUPPORT;
  if (r != 0) return VELTRA_E_MODULE;
  pstSeek->ullResultPos = stPara.nResultPosition;
  DMX_FILE_LOG(3, kTag, "[Seek success,SeekPos = %llu]", static_cast<unsigned long long>(stPara.nResultPosition));
  DMX_FILE_LOG(3, kTag, "[Seek success,SeekTimeStamp = %u]", pstSeek->dwTimeStamp);
  return VELTRA_OK;
}

void CDMXManager::StopFileWorker() {
  m_dwStatus = VL_STOP;
  if (m_hWorker != nullptr) {
    ZV_WaitThread(m_hWorker);
    ZV_CloseThreadHandle(m_hWorker);
    m_hWorker = nullptr;
  }
  if (m_hSrcFile != nullptr) {
    ZV_CloseFile(m_hSrcFile);
    m_hSrcFile = nullptr;
  }
}

uint32_t CDMXManager::GetTransPercent(uint32_t* pdwPercent) {
  static const char kTag[] = "CDMXManager::GetTransPercent";
  if (pdwPercent == nullptr) {
    DMX_FILE_LOG(5, kTag, "[Parameter error, pointer pdwPercent is NULL!]");
    return VELTRA_E_PARA;
  }
  if (m_dwStatus == VL_STOP) {
    DMX_FILE_LOG(5, kTag, "[Stop state, transform status is stopped]");
    return VELTRA_E_STOP;
  }
  if (m_dwFileMode == 0) {
    DMX_FILE_LOG(5, kTag, "[Pre-conditions not met, m_bSrcFileMode is false]");
    return VELTRA_E_PRECONDITION;
  }
  std::lock_guard<std::mutex> lock(m_mtxProgress);
  *pdwPercent = m_dwProgress;
  return VELTRA_OK;
}
