/*
 * Takes container data apart through the FFmpeg bridge and hands its video, audio and private
 * frames to the mux manager. Pushed bytes collect in a buffer that ParseStream feeds to the bridge
 * in large windows; in file mode the bridge reads the path itself and a worker thread pulls the
 * frames out. Both ways meet in ProcessFrame, which fills one frame record reused from call to
 * call. The mux manager must be set before frames arrive, and the start time before the demuxer is
 * created. The status steers both ways: VL_STOP ends the worker and lets ParseStream feed a short
 * tail.
 */
#include "FFmpegDMXManager.h"

#include <cstring>
#include <ctime>
#include <new>

#include "MXManager.h"
#include "bitstream/global_time.h"
#include "mx_log.h"
#include "video_analysis.h"
#include "vl_dumpfile.h"
#include "vl_time.h"

namespace {

// Consecutive read failures, with nothing read between them, after which
// the source counts as ended.
constexpr uint32_t kMaxReadFailures = 16;
// Most empty windows that take out what FFmpeg still holds at Stop.
constexpr uint32_t kMaxDrainCalls = 1u << 16;

// Milliseconds stay 0, since time() counts whole seconds. The tm fields count years from 1900 and
// months from 0: tm_year 124 with tm_mon 0 becomes 2024 and month 1.
uint32_t LocalNow(GlobalTime16* t) {
  const time_t now = time(nullptr);
  struct tm lt{};
  if (localtime_r(&now, &lt) == nullptr) return VELTRA_E_MODULE;
  *t = GlobalTime16{};
  t->wYear = static_cast<uint16_t>(lt.tm_year + 1900);
  t->wMonth = static_cast<uint16_t>(lt.tm_mon + 1);
  t->wDayOfWeek = static_cast<uint16_t>(lt.tm_wday);
  t->wDay = static_cast<uint16_t>(lt.tm_mday);
  t->wHour = static_cast<uint16_t>(lt.tm_hour);
  t->wMinute = static_cast<uint16_t>(lt.tm_min);
  t->wSecond = static_cast<uint16_t>(lt.tm_sec);
  return 0;
}

}  // namespace

CFFmpegDMXManager::CFFmpegDMXManager() = default;

// Stop returns ahead of its own Release when the last bytes fail to parse, so Release is called
// here as well; a second call finds null pointers and does nothing.
CFFmpegDMXManager::~CFFmpegDMXManager() {
  Stop();
  Release();
  CloseDumps(false);
}

// Keeps both pointers, not copies: CreateDemux reads them later, so the inspect record and the
// directory text must outlive it. An empty directory counts as none.
uint32_t CFFmpegDMXManager::Init(const FFmpegInspectInfo* pstInspect, const TransInfo*, const char* szLibDir) {
  m_pstInspect = pstInspect;
  m_szLibDir = szLibDir != nullptr && szLibDir[0] != '\0' ? szLibDir : nullptr;
  std::memset(&m_stHeader, 0, sizeof(m_stHeader));
  // Taken from the first video entry only. This codec later steers the B-frame analysis, names the
  // dumps and goes out with every video frame; without an inspect record it stays 0.
  if (pstInspect != nullptr) m_stHeader.wVideoCodec = FFmpegVideoCodecType(pstInspect->stVideo[0].dwCodecId);
  return 0;
}

uint32_t CFFmpegDMXManager::SetMuxManager(CMXManager* pcPack) {
  m_pcPack = pcPack;
  return 0;
}

uint32_t CFFmpegDMXManager::SetStatus(uint32_t dwStatus) {
  m_dwStatus.store(dwStatus);
  return 0;
}

uint32_t CFFmpegDMXManager::SetGlobalTime(const GlobalTime* pstTime) {
  static const char* const kTag = "CFFmpegDMXManager::SetGlobalTime";
  if (pstTime == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pstGlobalTime is NULL!]");
    return VELTRA_E_PARA;
  }
  // Only stored here. CreateDemux passes it to the bridge, so a time set while a demuxer exists
  // takes effect with the next one.
  vt::NarrowTime(*pstTime, &m_stStartTime);
  m_dwStartTimeSet = 1;
  m_dwLocalClock = pstTime->dwLocalClock;
  return 0;
}

// A null path means pushed input and allocates the buffer; with a path the bridge opens the source
// itself and none is allocated. Stop relies on this: it parses and drains only when there is a
// buffer.
uint32_t CFFmpegDMXManager::CreateDemux(const char* szPath) {
  FFmpegDemuxCreatePara stPara{};
  if (szPath == nullptr) {
    delete[] m_pBuf;
    m_pBuf = new (std::nothrow) uint8_t[kBufferSize];
    m_dwReadPos = m_dwWritePos = 0;
    if (m_pBuf == nullptr) {
      Release();
      return VELTRA_E_RESOURCE;
    }
  } else {
    stPara.dwMode = FFMPEG_DEMX_MODE_FILE;
    stPara.szPath = szPath;
  }
  stPara.pFormatName = m_pstInspect;
  stPara.szLibDir = m_szLibDir;
  if (FFMPEG_DEMX_Create(&stPara, &m_hDemux) != 0) {
    // Cleared before Release, which would otherwise hand whatever the failed create left here to
    // FFMPEG_DEMX_Destroy.
    m_hDemux = nullptr;
    Release();
    return VELTRA_E_MODULE;
  }
  GlobalTime16 stStart = m_stStartTime;
  if (!m_dwStartTimeSet && LocalNow(&stStart) != 0) return VELTRA_E_MODULE;
  FFMPEG_DEMX_SetGlobalTime(m_hDemux, &stStart);
  if (m_dwLocalClock) FFMPEG_DEMX_EnableLocalTime(m_hDemux);
  // A new source: its frame record starts clean.
  m_stBridgeFrame = FFmpegFrameInfo{};
  // Makes the next video frame take its own stamp instead of being compared with the last one of
  // the source before.
  m_bVideoSeen = false;
  return 0;
}

// Moves the unread bytes to the front to make room behind them. With read position 100 and write
// position 150, the 50 bytes move to 0 and the positions become 0 and 50. The ranges may overlap,
// hence memmove.
void CFFmpegDMXManager::CompactBuffer() {
  const uint32_t dwUnread = m_dwWritePos - m_dwReadPos;
  if (dwUnread != 0 && m_dwReadPos != 0) std::memmove(m_pBuf, m_pBuf + m_dwReadPos, dwUnread);
  m_dwReadPos = 0;
  m_dwWritePos = dwUnread;
}

uint32_t CFFmpegDMXManager::InputData(uint32_t, const uint8_t* pData, uint32_t dwDataLen) {
  static const char* const kTag = "CFFmpegDMXManager::InputData";
  if (m_dwStatus.load() == VL_STOP) {
    MXLOG(5, kTag, "[Stop state, transform status is stopped]");
    return VELTRA_E_STOP;
  }
  if (pData == nullptr) {
    MXLOG(5, kTag, "[Parameter error, the data pointer pData is NULL!]");
    return VELTRA_E_PARA;
  }
  if (dwDataLen == 0) {
    MXLOG(5, kTag, "[Parameter error, the DataLenr  is %d]", dwDataLen);
    return VELTRA_E_PARA;
  }
  // Each input is written as a 4-byte length and then its bytes. This comes before the size check,
  // so the dump also holds input that is then refused.
  if (m_hInputDump != nullptr) {
    ZV_WriteFile(m_hInputDump, 4, &dwDataLen);
    ZV_WriteFile(m_hInputDump, dwDataLen, pData);
  }
  if (m_hDemux == nullptr) {
    const uint32_t ret = CreateDemux(nullptr);
    if (ret != 0) {
      MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", ret);
      return ret;
    }
  }
  // The sum is taken in 64 bits, as a huge length would wrap in 32 and pass the test. Bytes are
  // moved only when the input does not fit behind the write position.
  if (static_cast<uint64_t>(dwDataLen) + m_dwWritePos > kBufferSize) CompactBuffer();
  // What passes here fits the copy below: either it fitted already, or compaction has made the
  // unread count equal to the write position. Refused input leaves the unread bytes in place.
  if (dwDataLen > kBufferSize || static_cast<uint64_t>(m_dwWritePos - m_dwReadPos) + dwDataLen > kBufferSize) {
    MXLOG(5, kTag, "[Buffer overflow, data length is greater than the set buffer size]");
    return VELTRA_E_OVERFLOW;
  }
  std::memcpy(m_pBuf + m_dwWritePos, pData, dwDataLen);
  m_dwWritePos += dwDataLen;
  const uint32_t ret = ParseStream();
  if (ret != 0) MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", ret);
  return ret;
}

// Offers the unread bytes to the bridge, takes out a frame on success and repeats. Fewer than
// kFeedThreshold bytes wait for more input, unless the status is VL_STOP, when no more will come.
uint32_t CFFmpegDMXManager::ParseStream() {
  static const char* const kTag = "CFFmpegDMXManager::ParseStream";
  if (m_hDemux == nullptr || m_pBuf == nullptr) return VELTRA_E_PRECONDITION;
  while (m_dwReadPos < m_dwWritePos) {
    const uint32_t dwUnread = m_dwWritePos - m_dwReadPos;
    if (dwUnread < kFeedThreshold && m_dwStatus.load() != VL_STOP) return 0;
    FFmpegDemuxInputData stIn{m_pBuf + m_dwReadPos, dwUnread, dwUnread};
    uint32_t ret = FFMPEG_DEMX_InputData(m_hDemux, &stIn);
    // A remainder larger than the window counts as nothing taken, so the read position cannot pass
    // the write position. With 1000 bytes offered and 300 left, 700 are taken.
    const uint32_t dwRemaining = stIn.dwRemaining <= dwUnread ? stIn.dwRemaining : dwUnread;
    const uint32_t dwTaken = dwUnread - dwRemaining;
    if (ret == 0) {
      ret = FFMPEG_DEMX_OutputData(m_hDemux, &m_stBridgeFrame);
      if (ret != 0) {
        MXLOG(5, kTag, "[FFMPEG_DEMX_OutputData error,nRet = 0x%x]", ret);
      } else {
        const uint32_t dwFrameRet = ProcessFrame(&m_stBridgeFrame);
        if (dwFrameRet != 0) {
          MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", dwFrameRet);
          return dwFrameRet;
        }
      }
    }
    // Moved before the result is looked at: the bridge may have taken bytes and still ask for
    // more, and those must not be offered twice.
    m_dwReadPos += dwTaken;
    if (ret == 0) continue;
    if (ret == FFMPEG_DEMX_E_NEED_DATA) return 0;
    if (ret == FFMPEG_DEMX_E_SUPPORT) {
      // A full buffer the bridge will not take is dropped, so input goes on.
      if (dwUnread >= kFeedThreshold && dwTaken == 0) m_dwReadPos = m_dwWritePos;
      return VELTRA_E_SUPPORT;
    }
    // Gives the same code as the general case below, only without the log line.
    if (ret == FFMPEG_DEMX_E_SPS && dwTaken == 0) return VELTRA_E_MODULE;
    MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", ret);
    return VELTRA_E_MODULE;
  }
  return 0;
}

// Each empty window lets the bridge bring out at most one frame it still holds; the first refused
// window ends the drain. A frame that fails is passed over so that those behind it still come out.
void CFFmpegDMXManager::DrainBridge() {
  static const uint8_t kNone = 0;
  for (uint32_t i = 0; i < kMaxDrainCalls; ++i) {
    FFmpegDemuxInputData stIn{&kNone, 0, 0};
    if (FFMPEG_DEMX_InputData(m_hDemux, &stIn) != 0) return;
    if (FFMPEG_DEMX_OutputData(m_hDemux, &m_stBridgeFrame) == 0) ProcessFrame(&m_stBridgeFrame);
  }
}

uint32_t CFFmpegDMXManager::ProcessFrame(FFmpegFrameInfo* pstFrame) {
  static const char* const kTag = "CFFmpegDMXManager::ProcessFrame";
  if (pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
  // The record lives on between frames, so a field that a branch does not set keeps its earlier
  // value. The video global time depends on this, as it is carried from frame to frame.
  FrameInfo& fi = m_stFrame;
  uint8_t* pData = const_cast<uint8_t*>(pstFrame->pData);
  switch (pstFrame->dwMediaType) {
    case FFMPEG_MEDIA_VIDEO: {
      const uint32_t ret = ProcessVideoFrame(pstFrame);
      if (ret != 0) MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", ret);
      return ret;
    }
    case FFMPEG_MEDIA_AUDIO: {
      const FFmpegAudioBlock& a = pstFrame->stAudio;
      fi.nFrameKind = FRAME_KIND_AUDIO;
      // Audio and private frames have no number of their own and carry all ones; only video passes
      // on the bridge's count.
      fi.nFrameNum = 0xFFFFFFFFu;
      fi.nTimeStamp = a.dwTimeStamp;
      fi.nChannels = a.wChannels;
      fi.nSampleRate = a.dwSampleRate;
      fi.nBitRate = a.dwBitRate;
      fi.nBitsPerSample = a.wBitsPerSample;
      fi.nAudioCodec = FFmpegAudioCodecType(pstFrame->dwCodecId);
      m_pcPack->InputData(pData, pstFrame->dwLength, &fi, nullptr);
      return 0;
    }
    case FFMPEG_MEDIA_PRIVATE: {
      const FFmpegPrivateBlock& p = pstFrame->stPrivate;
      fi.nFrameKind = FRAME_KIND_PRIVATE;
      fi.nFrameNum = 0xFFFFFFFFu;
      fi.nTimeStamp = p.dwTimeStamp;
      fi.nPrivateType = p.dwType;
      fi.nPrivateSubType = p.dwSubType;
      fi.nMfiSum = 0;
      fi.nMfiSeq = 0;
      fi.nEncryptTypeMux = 0;
      m_pcPack->InputData(pData, pstFrame->dwLength, &fi, nullptr);
      return 0;
    }
    default:
      return 0;  // withheld frames and streams of other kinds
  }
}

uint32_t CFFmpegDMXManager::ProcessVideoFrame(FFmpegFrameInfo* pstFrame) {
  static const char* const kTag = "CFFmpegDMXManager::ProcessVideoFrame";
  if (pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  FrameInfo& fi = m_stFrame;
  const FFmpegVideoBlock& v = pstFrame->stVideo;
  switch (v.dwFrameType) {
    case FFMPEG_FRAME_KEY: fi.nFrameKind = FRAME_KIND_I; break;
    case FRAME_TYPE_B: fi.nFrameKind = FRAME_KIND_B; break;
    default: fi.nFrameKind = FRAME_KIND_P; break;
  }
  if (v.dwFrameType == FFMPEG_FRAME_OTHER) {
    // The container does not tell B-frames apart: the analysis does.
    CodecInfoFast stInfo{};
    // If the analysis fails, the frame stays a P-frame as set above.
    if (GetVideoCodecInfoFast(m_stHeader.wVideoCodec, pstFrame->pData, pstFrame->dwLength, &stInfo) == 0 &&
        stInfo.nFrameType == FRAME_TYPE_B)
      fi.nFrameKind = FRAME_KIND_B;
  }
  // Bare frame bytes with no length in front, unlike the input dump.
  if (m_hRawDump != nullptr) ZV_WriteFile(m_hRawDump, pstFrame->dwLength, pstFrame->pData);

  fi.nFrameNum = v.dwFrameNum;
  // Repeated stamps advance by 40 ms a frame.
  if (!m_bVideoSeen || v.dwTimeStamp != m_dwLastSeenTs) {
    m_dwLastSeenTs = v.dwTimeStamp;
    m_dwHandedTs = v.dwTimeStamp;
  } else {
    // Bridge stamps 1000, 1000, 1000, 1120 are handed on as 1000, 1040, 1080, 1120. The comparison
    // uses the bridge's stamp, not the one handed on, or the second repeat would look like a new
    // stamp.
    m_dwHandedTs += 40;
  }
  fi.nTimeStamp = m_dwHandedTs;
  fi.nWidth = v.wWidth;
  fi.nHeight = v.wHeight;
  // A missing rate counts as 25, which also keeps the division below from zero: the interval is
  // then 40 ms.
  fi.fFrameRate = v.fFrameRate > 0.0f ? v.fFrameRate : 25.0f;
  fi.fFrameInterval = 1000.0f / fi.fFrameRate;
  fi.nContainerFrameKind = v.dwContainerFrameKind;
  fi.nSummary[1] = m_stHeader.wVideoCodec;

  const GlobalTime16& t = pstFrame->stAbsTime;
  // The bridge gives every video frame its time: the mux side takes it as
  // it stands.
  fi.nExistGlbTime = t.wYear > 1900 ? 1u : 0u;
  if (t.wYear > 1900) {
    // An I-frame sets the global time afresh from the bridge. Other frames move the kept time on
    // by their stamps, say from 5000 to 5040; the first frame of a source has no earlier stamp to
    // count from.
    if (fi.nFrameKind == FRAME_KIND_I) {
      // Held across the call so that dwLocalClock keeps its value whatever the widening writes
      // there.
      const uint32_t dwEighth = fi.stGlobalTime.dwLocalClock;
      vt::WidenTime(t, &fi.stGlobalTime);
      fi.stGlobalTime.dwLocalClock = dwEighth;
    } else if (m_bVideoSeen) {
      // The stamps are milliseconds: one tick each.
      VL_UpdateGlobalTime(&fi.stGlobalTime, fi.nTimeStamp, m_dwPrevVideoTs, 1);
    }
  }
  // Must follow the time update above, which needs the stamp of the frame before.
  m_dwPrevVideoTs = fi.nTimeStamp;
  m_bVideoSeen = true;

  fi.nCropFlag = v.dwCropFlag;
  fi.nCropX = v.wCrop[0];
  fi.nCropY = v.wCrop[1];
  fi.nCropWidth = v.wCrop[2];
  fi.nCropHeight = v.wCrop[3];
  m_pcPack->InputData(const_cast<uint8_t*>(pstFrame->pData), pstFrame->dwLength, &fi, nullptr);
  return 0;
}

uint32_t CFFmpegDMXManager::StartFileMode(const char* szSrcPath) {
  static const char* const kTag = "CFFmpegDMXManager::StartFileMode";
  if (szSrcPath == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer szSrcPath is NULL!]");
    return VELTRA_E_PARA;
  }
  // Set before the thread exists: the worker loops only while it reads VL_TRANS and would
  // otherwise end at once.
  m_dwStatus.store(VL_TRANS);
  SetProgress(0);
  uint32_t ret = CreateDemux(szSrcPath);
  if (ret == 0) {
    // No level: as high as the system lets the process set it.
    m_hWorker = ZV_CreateThread(nullptr, &CFFmpegDMXManager::FileModeThread, this);
    if (m_hWorker == nullptr) {
      MXLOG(5, kTag, "[Resource request failed!]");
      ret = VELTRA_E_RESOURCE;
    }
  }
  // Puts the status back to VL_STOP and frees what CreateDemux had built.
  if (ret != 0) Stop();
  return ret;
}

uint32_t CFFmpegDMXManager::FileModeThread(void* pManager) {
  return static_cast<CFFmpegDMXManager*>(pManager)->PushFileData();
}

void CFFmpegDMXManager::SetProgress(uint32_t dwPercent) {
  std::lock_guard<std::mutex> lock(m_mtxProgress);
  m_dwProgress = dwPercent;
}

// Worker loop: pulls frames until the end of the file, a long run of failed reads or a change of
// status. These ends all set the progress to 100.
uint32_t CFFmpegDMXManager::PushFileData() {
  static const char* const kTag = "CFFmpegDMXManager::PushFileData";
  if (m_hDemux == nullptr) {
    MXLOG(5, kTag, "[FileThread failed!!!]");
    return VELTRA_E_PRECONDITION;
  }
  uint32_t dwFailRun = 0;
  while (m_dwStatus.load() == VL_TRANS) {
    const uint32_t ret = FFMPEG_DEMX_OutputData(m_hDemux, &m_stBridgeFrame);
    if (ret == 0) {
      dwFailRun = 0;
      {
        std::lock_guard<std::mutex> lock(m_mtxProgress);
        // FFmpeg's read position reaches the end of the file while frames
        // it has buffered are still to come: 100 is left to the worker's
        // end, so a caller that stops at 100 loses none of them.
        const uint32_t dwPercent = FFMPEG_DEMX_GetProgress(m_hDemux);
        // A reading of 100 is stored as 99; one above 100 is ignored and the last value stays.
        if (dwPercent <= 100) m_dwProgress = dwPercent < 100 ? dwPercent : 99;
      }
      // A frame that fails is logged and the reading goes on.
      if (ProcessFrame(&m_stBridgeFrame) != 0) MXLOG(5, kTag, "[ProcessFrame failed!!!]");
    } else if (ret != FFMPEG_DEMX_E_SPS) {
      // Only the first failure of a run is logged. FFMPEG_DEMX_E_SPS comes through here neither
      // logged nor counted.
      if (m_stBridgeFrame.dwEndOfFile == 0 && dwFailRun == 0)
        MXLOG(2, kTag, "[FileThread break!!!  IDMX_OutputData Ret:%x]", ret);
      // A read that keeps failing without anything read between: the source
      // ends there, as at the end of the file.
      if (ret == FFMPEG_DEMX_E_FAIL && ++dwFailRun >= kMaxReadFailures) {
        MXLOG(2, kTag, "[FileThread break!!!  Read keeps failing:%x]", ret);
        SetProgress(100);
        return 0;
      }
      // Any other error breaks the run: after 15 failed reads and one such error, the count starts
      // again from 0.
      if (ret != FFMPEG_DEMX_E_FAIL) dwFailRun = 0;
    }
    // Looked at after a successful read too, so a frame that arrives together with the end flag
    // has already been passed on.
    if (m_stBridgeFrame.dwEndOfFile != 0) {
      MXLOG(2, kTag, "[FileThread break!!!  FileEnd!!!]");
      SetProgress(100);
      return 0;
    }
  }
  MXLOG(2, kTag, "[FileThread break!!!  Status: %d!!!]", m_dwStatus.load());
  SetProgress(100);
  return 0;
}

void CFFmpegDMXManager::StopWorker() {
  // Stored before the wait: the worker checks the status between frames, and without the change
  // the wait would last until the source ends.
  m_dwStatus.store(VL_STOP);
  if (m_hWorker != nullptr) {
    ZV_WaitThread(m_hWorker);
    ZV_CloseThreadHandle(m_hWorker);
    m_hWorker = nullptr;
  }
}

// The order matters: the worker must be out of the demuxer first, then the buffered tail is
// parsed, then the bridge is drained, and only then is it destroyed. A parse error returns early
// with demuxer and buffer still held.
uint32_t CFFmpegDMXManager::Stop() {
  static const char* const kTag = "CFFmpegDMXManager::Stop";
  StopWorker();
  if (m_hDemux != nullptr && m_pBuf != nullptr) {
    const uint32_t ret = ParseStream();
    if (ret != 0) {
      MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", ret);
      return ret;
    }
    DrainBridge();
  }
  Release();
  return 0;
}

uint32_t CFFmpegDMXManager::GetTransPercent(uint32_t* pdwPercent) {
  static const char* const kTag = "CFFmpegDMXManager::GetTransPercent";
  if (pdwPercent == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pdwPercent is NULL!]");
    return VELTRA_E_PARA;
  }
  if (m_dwStatus.load() == VL_STOP) {
    MXLOG(5, kTag, "[Stop state, transform status is stopped]");
    return VELTRA_E_STOP;
  }
  // The worker writes the value under the same lock.
  std::lock_guard<std::mutex> lock(m_mtxProgress);
  *pdwPercent = m_dwProgress;
  return 0;
}

void CFFmpegDMXManager::OpenOneDump(const char* szKind, ZV_FILE_HANDLE* phFile) {
  if (*phFile != nullptr) ZV_CloseFile(*phFile);
  *phFile = VL_OpenHandleDump(this, &m_stLogSettings, szKind, m_stHeader.wVideoCodec, m_pHandle, nullptr);
}

void CFFmpegDMXManager::CloseDumps(bool bInputOnly) {
  if (m_hInputDump != nullptr) ZV_CloseFile(m_hInputDump);
  m_hInputDump = nullptr;
  if (bInputOnly) return;
  if (m_hRawDump != nullptr) ZV_CloseFile(m_hRawDump);
  m_hRawDump = nullptr;
}

// Switch 0 closes the input dump, 1 opens both afresh, and other values leave the open ones as
// they are. Null settings only change the handle.
uint32_t CFFmpegDMXManager::OpenDumpFiles(void* hHandle, const LogSettings* pstSettings) {
  m_pHandle = hHandle;
  if (pstSettings == nullptr) return 0;
  if (pstSettings != &m_stLogSettings) std::memcpy(&m_stLogSettings, pstSettings, sizeof(m_stLogSettings));
  if (m_stLogSettings.byDumpSwitch == 0) {
    // The raw-frame dump stays open until Release.
    CloseDumps(true);
    return 0;
  }
  if (m_stLogSettings.byDumpSwitch != 1) return 0;
  OpenOneDump("FFmpeg_Demux", &m_hInputDump);
  OpenOneDump("Raw", &m_hRawDump);
  return 0;
}

// Needs the worker ended, since it reads through the demuxer freed here. Inspect record, start
// time and mux manager stay, so later input can build a new demuxer; the dumps stay closed until
// OpenDumpFiles.
uint32_t CFFmpegDMXManager::Release() {
  delete[] m_pBuf;
  m_pBuf = nullptr;
  m_dwReadPos = m_dwWritePos = 0;
  if (m_hDemux != nullptr) FFMPEG_DEMX_Destroy(m_hDemux);
  m_hDemux = nullptr;
  CloseDumps(false);
  return 0;
}
