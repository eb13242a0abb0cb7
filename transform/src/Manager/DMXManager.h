// CDMXManager: the demux side of one handle whose source is read by the
// library's own demuxers. It owns the IDemux handle, the input buffer and the
// dump files, and hands every frame to the CMXManager of the same handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FrameInfo.h"
#include "IDMXDefine.h"
#include "ErrDetailReporter.h"
#include "veltrane.h"
#include "zv_platform.h"

class CMXManager;
class CError;


// Fields of an ADTS fixed and variable header.
struct AdtsInfo {
  uint32_t nProtectionAbsent;
  uint32_t nProfile;       // profile + 1 (1 main, 2 LC, ...)
  uint32_t nSampleRate;    // Hz
  uint32_t nChannels;      // channel configuration
  uint32_t nFrameLength;   // header included
  uint32_t nBlocks;        // raw data blocks + 1
  uint32_t nSamples;       // blocks x 1024
  uint32_t nBitRate;       // bit/s
};

// Longest parameter-set store taken from a session description.
constexpr uint32_t MAX_DECCFG_LEN = 1024;
// Most frames one Stop flushes out of the demuxer: one per video stream of a
// multi-program transport stream plus its side buffer.
constexpr uint32_t DMX_MAX_FLUSH_FRAMES = 17;
// Most passes in a row in which the demuxer hands out frames without taking
// input (a frame it held back per stream); more means it is stuck.
constexpr uint32_t DMX_MAX_IDLE_PASSES = 64;
// Bytes of a stream call copied behind unread bytes before the rest is read
// where it lies (a transport packet's tail needs at most 187).
constexpr uint32_t DMX_INPUT_BRIDGE = 4096;
// Source bytes after which a source that gave no frame is reported as not
// the format it was declared to be.
constexpr uint64_t DMX_NO_FRAME_REPORT_BYTES = 4ull << 20;

class CDMXManager {
 public:
  CDMXManager();
  ~CDMXManager();
  CDMXManager(const CDMXManager&) = delete;
  CDMXManager& operator=(const CDMXManager&) = delete;

  // ---- set-up (called by the transform proxy under the slot lock) ----
  uint32_t Config(const ConfigInfo* pstConfig);
  uint32_t InitDemux(MediaInfoHeader* pstHeader, TransInfo* pstInfo);
  uint32_t Release();
  uint32_t SetMuxManager(CMXManager* pcPack);
  uint32_t SetStatus(uint32_t dwStatus);
  uint32_t SetOptionMode(uint32_t dwMode);
  uint32_t EnableCapacity(uint32_t dwCode);
  uint32_t SetOutputCallBack(OutputDataCallBack pfCallBack, void* pUser);
  uint32_t SetDetailCallBack(DetailDataCallBack pfCallBack, void* pUser);
  uint32_t SetErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser, ErrDetailInfo* pstInfo);
  uint32_t SetInternalErrInfoCallBack(InternalErrInfoCallBack pfCallBack, const uint32_t* pdwFilter, void* pUser);
  uint32_t SetErrorCollector(CError* pcError);
  // The user registered a modify-global-time callback: the absolute time of
  // an I-frame after the mux call becomes the demux side's last time.
  uint32_t SetModifyGlobalTimeFlag(uint32_t dwOn);
  LogSettings* GetLogSettings();

  // ---- settings kept across IDemux handles ----
  uint32_t SetNoPackFlag(int32_t nFlag);
  uint32_t SetDecryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits);
  uint32_t SkipErrorData(int32_t nFlag);
  uint32_t SetGlobalTime(const GlobalTime* pstTime);
  uint32_t SetPellorinMark(const SdpSessionInfo* pstInfo);
  uint32_t SetRTPSessionInfo(const SdpSessionInfo* pstInfo);

  // ---- dumps ----
  uint32_t OpenDumpFiles(void* hHandle, const LogSettings* pstSettings);
  uint32_t AddPackDumpName(const char* szName);

  // ---- stream input ----
  uint32_t InputData(uint32_t dwDataType, uint8_t* pData, uint32_t dwDataLen);
  uint32_t ClearBuffer();
  uint32_t ResetBufferPositions();
  // Program-stream end: flushes the last frame and empties the buffer; the
  // IDemux handle stays so that further data continue the stream.
  uint32_t StreamEnd(int32_t nFlag);

  // ---- stop: flushes the last frames and releases the IDemux handle ----
  // VELTRA_E_INSPECT when the source gave bytes but not one frame.
  uint32_t Stop();
  // *pdwDemuxCode (when given) receives the demuxer's own answer to the end signal.
  uint32_t GetLastFrame(uint32_t* pdwDemuxCode = nullptr);
  // Hands out every frame the demuxer still holds and releases the IDemux
  // handle: further data begin a new stream.
  void FlushFrames();

  // ---- frames ----
  uint32_t ProcessFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra);
  uint32_t ProcessVideoFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra);
  uint32_t ProcMfiFrame(DemuxFrameInfo* pstFrame);
  static uint32_t GetPrivateSummaryCode(uint32_t dwType, uint32_t dwSubType);
  // The 13-bit frame length, or -1 when the data do not start with a valid
  // ADTS header.
  static int32_t ParseAdtsHeader(AdtsInfo* pstOut, const uint8_t* pData, uint32_t dwDataLen);

  // The message callback registered with IDemux.
  static void InternalErrInfoCbf(DemuxErrorMsg* pstMsg, void* pUser, ErrorDetail* pstDetail);
  static void ReportInternalErrInfo(void* pUser, const DemuxErrorMsg* pstMsg);

  // ---- read-only views (diagnostics and tests) ----
  uint32_t GetBufferSize() const { return m_dwBufSize; }
  uint32_t GetReadPos() const { return m_dwReadPos; }
  uint32_t GetWritePos() const { return m_dwWritePos; }
  uint32_t GetOptionMode() const { return m_dwOptionMode; }
  bool HasDemux() const { return m_hDemux != nullptr; }

 private:
  uint32_t CreateStreamDemux();
  // IDMX_Create with the message callback; on failure everything is released.
  uint32_t OpenDemux(IdmxCreatePara* pstPara);
  uint32_t ParseStream();
  // Stream input behind unread bytes of an earlier call.
  uint32_t ParseBehindUnread(const uint8_t* pData, uint32_t dwDataLen);
  // The feeding loop over pBase[*pdwRead, dwWrite); *pdwRead follows what the
  // demuxer takes.
  // bFinal: the last pass at Stop, which the stopped status does not end.
  uint32_t ParseRange(const uint8_t* pBase, uint32_t* pdwRead, uint32_t dwWrite, bool bFinal = false);
  uint32_t ParseRtpPacket(uint8_t* pPacket, uint32_t dwLen);
  uint32_t ParseRtpJTPacket(uint8_t* pBuffer, uint32_t dwLen);
  uint32_t MapRtpInputCode(uint32_t dwCode);
  // IDMX_OutputData into the manager's frame records (logged); its code.
  uint32_t NextFrame(const char* szTag);
  // The frame of a packet road: taken out, processed (a failure is only
  // logged), then the collector steps. 0, or the IDMX_OutputData code.
  uint32_t PacketFrame(const char* szTag);
  void CollectorAfterFrame();
  uint32_t CompactBuffer();
  uint32_t FeedHeader();
  uint32_t ApplyStartTime();
  uint32_t ProcessNoPackFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra);
  void FillStreamInfo(const DemuxFrameInfo* pstFrame);
  // Whether a frame's stream takes part in the conversion: of video streams
  // not marked as tracks of their own, the first one (and its program) only.
  bool TakesPart(const DemuxFrameInfo* pstFrame);
  // Counts source bytes and reports, once, a source that gave none of its
  // first bytes (or none at all, at the end) as a frame.
  void NoteInput(uint64_t qwBytes);
  void ReportNoFrame();
  void TakeAbsTime(const GlobalTime16& stTime);
  void NoteVideoCodec(uint32_t dwCodec);
  void NoteErrDetail(const DemuxFrameInfo* pstFrame);
  void LogMfi(bool bNullData, const DemuxFrameInfo* pstFrame, uint32_t dwIndex, uint32_t dwRet);
  uint32_t SourceFormat() const { return m_dwSrcSystem; }
  bool IsMp4Source() const {
    return m_dwSrcSystem == SYSTEM_MPEG4 || m_dwSrcSystem == SYSTEM_MPEG4_FRONT_INDEX ||
           m_dwSrcSystem == SYSTEM_MPEG4_FRAG || m_dwSrcSystem == SYSTEM_MPEG4_RESERVED_INDEX;
  }
  // dumps
  void CloseDumpFiles();
  void OpenOneDump(const char* szKind, uint32_t dwValue, ZV_FILE_HANDLE* phFile, uint64_t* pqwSize,
                   std::deque<std::string>* pQueue);
  void WriteInputDump(const uint8_t* pData, uint32_t dwLen);
  void WriteRawDump(const uint8_t* pData, uint32_t dwLen);
  static void TrimQueue(std::deque<std::string>* pQueue, uint32_t dwKeep);
  static uint64_t FileSizeByName(const std::string& sName);

  // identity and status
  void* m_pHandle = nullptr;
  std::atomic<uint32_t> m_dwStatus{VL_STOP};
  LogSettings m_stLogSettings;
  // source and target
  MediaInfoHeader m_stHeader;
  uint32_t m_dwSrcSystem = 0;  // source system format as this manager reads it
  uint32_t m_dwRtmpNum = 0;
  uint32_t m_dwTarget = 0;
  // sink and handle
  CMXManager* m_pcPack = nullptr;
  void* m_hDemux = nullptr;
  // input buffer
  uint8_t* m_pBuf = nullptr;
  uint32_t m_dwBufSize = 0x200000;
  uint32_t m_dwReadPos = 0;
  uint32_t m_dwWritePos = 0;
  // options
  uint32_t m_dwOptionMode = 0;
  std::vector<uint32_t> m_vecFlagCodes;      // rebuilt by each Config
  std::vector<uint32_t> m_vecCapacityCodes;  // appended by EnableCapacity
  ConfigInfo m_stConfig;
  uint32_t m_dwSkip = 0;
  uint32_t m_dwNoPack = 0;
  uint32_t m_dwFileMode = 0;
  // start time
  GlobalTime16 m_stStartTime;
  uint32_t m_dwStartTimeSet = 0;
  uint32_t m_dwLocalClock = 0;
  // key
  uint8_t m_abyKey[32];
  uint32_t m_dwKeySet = 0;
  uint32_t m_dwKeyBits = 0;
  uint32_t m_dwKeyMode = 0;
  // RTP session
  SdpSessionInfo m_stSession;
  uint32_t m_dwSessionSet = 0;
  uint8_t m_abyParamSets[MAX_DECCFG_LEN];
  uint32_t m_dwParamSetLen = 0;
  uint32_t m_dwCameraMark = 0;
  // callbacks
  InternalErrInfoCallBack m_pfInternalErr = nullptr;
  void* m_pInternalErrUser = nullptr;
  uint32_t m_adwInternalFilter[8];
  ErrDetailReporter m_cErrDetail;
  uint32_t m_dwOutputMode = 1;
  OutputDataCallBack m_pfOutput = nullptr;
  void* m_pOutputUser = nullptr;
  DetailDataCallBack m_pfDetail = nullptr;
  void* m_pDetailUser = nullptr;
  uint32_t m_dwModifyTime = 0;
  bool m_bHeaderSent = false;
  // collector of RTP input
  CError* m_pcError = nullptr;
  bool m_bReportPending = false;
  // frames
  FrameInfo m_stFrame;
  DemuxFrameInfo m_stDmxFrame;
  DemuxFrameExtra m_stDmxExtra;
  StreamInfoTable* m_pstStreamInfo = nullptr;
  bool m_bStreamInfoValid = false;
  GlobalTime m_stLastAbsTime;
  uint32_t m_dwLastTs = 0;
  // the one video stream converted when several are unmarked
  bool m_bVideoIdKept = false;
  uint32_t m_dwKeptVideoId = 0;
  bool m_bLeftOutLogged = false;
  // source bytes and frames of the current IDemux handle
  uint64_t m_qwInputBytes = 0;
  uint64_t m_qwFrames = 0;
  bool m_bNoFrameReported = false;
  // dumps
  ZV_FILE_HANDLE m_hInputDump = nullptr;
  ZV_FILE_HANDLE m_hRawDump = nullptr;
  uint64_t m_qwInputDumpSize = 0;
  uint64_t m_qwRawDumpSize = 0;
  time_t m_tDumpOpened = 0;
  std::deque<std::string> m_queInputNames;
  std::deque<std::string> m_queRawNames;
  std::deque<std::string> m_quePackNames;
  // ---- file mode: one worker per manager reads the source file ----
 public:
  uint32_t StartFileMode(const char* szSrcPath);
  uint32_t GetTransPercent(uint32_t* pdwPercent);
  // Ends a running file worker: status stopped, worker joined, source file
  // closed. Stop calls it first; harmless when no worker runs.
  void StopFileWorker();
  bool IsChunkRead() const { return m_dwChunkRead != 0; }
  // Stream mode of an MP4 source: moves the demuxer to a key frame (by time)
  // or to a video sample (mode 1: 0-based index) and gives the file offset
  // to feed from in pstSeek->ullResultPos.
  uint32_t SeekEx(SeekInfo* pstSeek);

 private:
  static uint32_t FileModeThread(void* pManager);
  uint32_t PushFileData();
  uint32_t StreamThread();
  // MP4 and AVI files: the IDemux handle opens the file itself, and the
  // worker pulls frames from it.
  uint32_t CreateDemux(const char* szSrcPath);
  uint32_t FileThread();
  void SetProgress(uint32_t dwPercent);
  void ReportFileError(uint32_t dwCode, uint8_t* pData, uint32_t dwLen);

  uint32_t m_dwChunkRead = 0;
  ZV_FILE_HANDLE m_hSrcFile = nullptr;
  uint64_t m_qwFileSize = 0;
  uint64_t m_qwBytesRead = 0;
  // Set by the file worker once it has read and parsed the whole file; a
  // worker cut short by Stop leaves a source that was never judged.
  bool m_bFileWholeRead = false;
  ZV_THREAD_HANDLE m_hWorker = nullptr;
  std::mutex m_mtxProgress;  // guards m_dwProgress only
  // Output, detail and error-detail callbacks change with their user values
  // under this lock, and the frame path takes each pair under it.
  std::mutex m_mtxCallBacks;
  uint32_t m_dwProgress = 0;
};
