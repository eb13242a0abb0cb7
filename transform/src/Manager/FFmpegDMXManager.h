// CFFmpegDMXManager: the demux side of a handle whose source only FFmpeg
// recognised. It drives the FFmpeg demux bridge in stream mode over a 2 MiB
// buffer the application fills, or in file mode on a worker thread, and
// hands each frame to the CMXManager of the same handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "FrameInfo.h"
#include "ffmpeg_demux.h"
#include "ffmpeg_inspect.h"
#include "veltrane.h"
#include "zv_platform.h"

class CMXManager;

class CFFmpegDMXManager {
 public:
  static constexpr uint32_t kBufferSize = 0x200000;
  // The bridge is fed only while this much is buffered (or at Stop), so
  // that FFmpeg's reads are satisfied.
  static constexpr uint32_t kFeedThreshold = 0x100000;

  CFFmpegDMXManager();
  ~CFFmpegDMXManager();
  CFFmpegDMXManager(const CFFmpegDMXManager&) = delete;
  CFFmpegDMXManager& operator=(const CFFmpegDMXManager&) = delete;

  // Keeps the inspection record and the library directory (both owned by
  // the transform proxy); the video codec of the first video entry becomes
  // the header's.
  uint32_t Init(const FFmpegInspectInfo* pstInspect, const TransInfo* pstInfo, const char* szLibDir);
  uint32_t SetMuxManager(CMXManager* pcPack);
  uint32_t SetStatus(uint32_t dwStatus);
  void* GetHandle() const { return m_pHandle; }
  LogSettings* GetLogSettings() { return &m_stLogSettings; }
  uint32_t SetGlobalTime(const GlobalTime* pstTime);

  uint32_t CreateDemux(const char* szPath);
  uint32_t InputData(uint32_t dwDataType, const uint8_t* pData, uint32_t dwDataLen);
  uint32_t ParseStream();
  uint32_t ProcessFrame(FFmpegFrameInfo* pstFrame);
  uint32_t ProcessVideoFrame(FFmpegFrameInfo* pstFrame);

  uint32_t StartFileMode(const char* szSrcPath);
  uint32_t Stop();
  // Status stopped and the file worker joined; nothing is fed or released.
  void StopWorker();
  uint32_t GetTransPercent(uint32_t* pdwPercent);
  uint32_t OpenDumpFiles(void* hHandle, const LogSettings* pstSettings);
  uint32_t Release();

  // ---- read-only views ----
  uint16_t GetVideoCodec() const { return m_stHeader.wVideoCodec; }
  uint32_t GetReadPos() const { return m_dwReadPos; }
  uint32_t GetWritePos() const { return m_dwWritePos; }
  bool HasDemux() const { return m_hDemux != nullptr; }

 private:
  static uint32_t FileModeThread(void* pManager);
  uint32_t PushFileData();
  void CompactBuffer();
  // After the buffer is fed at Stop FFmpeg may still hold packets it pulled:
  // empty windows take them out until the bridge reports the end.
  void DrainBridge();
  void SetProgress(uint32_t dwPercent);
  void OpenOneDump(const char* szKind, ZV_FILE_HANDLE* phFile);
  void CloseDumps(bool bInputOnly);

  void* m_pHandle = nullptr;
  LogSettings m_stLogSettings{};
  const FFmpegInspectInfo* m_pstInspect = nullptr;
  const char* m_szLibDir = nullptr;
  void* m_hDemux = nullptr;
  GlobalTime16 m_stStartTime{};
  uint32_t m_dwStartTimeSet = 0;
  uint32_t m_dwLocalClock = 0;
  ZV_THREAD_HANDLE m_hWorker = nullptr;
  std::atomic<uint32_t> m_dwStatus{VL_STOP};
  CMXManager* m_pcPack = nullptr;
  FrameInfo m_stFrame{};
  FFmpegFrameInfo m_stBridgeFrame{};
  // Time stamps: the last one the bridge gave a video frame, and the one
  // handed out for it (repeats advance by 40 ms).
  uint32_t m_dwLastSeenTs = 0;
  uint32_t m_dwHandedTs = 0;
  bool m_bVideoSeen = false;
  uint32_t m_dwPrevVideoTs = 0;
  ZV_FILE_HANDLE m_hInputDump = nullptr;
  ZV_FILE_HANDLE m_hRawDump = nullptr;
  uint8_t* m_pBuf = nullptr;
  uint32_t m_dwReadPos = 0;
  uint32_t m_dwWritePos = 0;
  MediaInfoHeader m_stHeader{};
  std::mutex m_mtxProgress;  // guards m_dwProgress only
  uint32_t m_dwProgress = 0;
};
