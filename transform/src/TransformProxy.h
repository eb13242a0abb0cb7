// CTransformProxy: the object behind one handle. It keeps the description of
// source and target, owns the demux-side and mux-side managers and carries
// every exported call to them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FrameInfo.h"
#include "sdp_parse.h"
#include "PackInfoRewrite.h"
#include "ffmpeg_inspect.h"
#include "veltrane.h"
#include "zv_platform.h"

class CDMXManager;
class CFFmpegDMXManager;
class CMXManager;
class CError;
struct InspectMediaInfo;
class VL_SwitchClock;

class CTransformProxy {
 public:
  CTransformProxy();
  virtual ~CTransformProxy();
  CTransformProxy(const CTransformProxy&) = delete;
  CTransformProxy& operator=(const CTransformProxy&) = delete;

  // ---- creation ----
  uint32_t Create(TransInfo* pstTransInfo);
  uint32_t CreateEx(uint32_t dwType, SessionInfo* pstSessionInfo);
  uint32_t SDPCreate(const char* pszText, uint32_t dwLen, uint32_t dwPacketSize);
  void SetHandle(void* hHandle);
  uint32_t AnalyzeSrcInfo(const TransInfo* pstTransInfo);
  uint32_t InitSource(TransInfo* pstRecord);
  uint32_t InitDemux(TransInfo* pstRecord);
  uint32_t InitFFmpegDemux(TransInfo* pstRecord);
  uint32_t InitPack(TransInfo* pstRecord);
  uint32_t InitError();
  void ReleaseDemux();
  void Release();
  static uint32_t FileHeaderToMediaInfo(const uint8_t* pOldHeader, MediaInfoHeader* pstOut);
  // FFmpeg recognises the data (szPath null) or the source file: the source
  // record becomes the inspection result when its first video is H.264,
  // H.265 or MJPEG (else VELTRA_E_SUPPORT); VELTRA_E_INSPECT when FFmpeg
  // does not recognise it or cannot be loaded.
  uint32_t FFmpegInspect(const uint8_t* pData, uint32_t dwLen, const char* szPath);
  // The own probes found mu-law where FFmpeg names A-law: the record follows them.
  void FFmpegAudioIsMuLaw();
  // The media header an FFmpeg inspection result stands for.
  static MediaInfoHeader FFmpegMediaHeader(const FFmpegInspectInfo& stInfo);

  // ---- input, start, stop ----
  uint32_t InputData(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen);
  uint32_t Start(const char* szSrcPath, const char* szTgtPath);

  // ---- raw frames (input types 1 to 7) ----
  uint32_t RawDemux(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen);
  uint32_t SaveVideoPackPara(const VideoPara* pstPara);
  uint32_t SaveVideoPackExPara(const VideoParaEx* pstPara);
  uint32_t SaveMulPackCombPara(const VideoParaEx* pstPara);
  uint32_t SaveAudioPackPara(const AudioPara* pstPara);
  uint32_t InputVideoRawFrameData(uint8_t* pData, uint32_t dwDataLen);
  uint32_t InputAudioRawFrameData(uint8_t* pData, uint32_t dwDataLen);
  uint32_t Stop();

  // ---- settings and callbacks ----
  uint32_t EnableCapacity(uint32_t dwCode);
  uint32_t RegisterOutputDataCallBack(OutputDataCallBack pfCallBack, void* pUser);
  uint32_t RegisterDetailDataCallBack(DetailDataCallBack pfCallBack, void* pUser);
  uint32_t RegisterErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser);

  void* GetHandle() const { return m_hHandle; }
  uint32_t GetStatus() const { return m_nStatus; }
  CDMXManager* GetDemuxManager() const { return m_pcDemux; }
  CFFmpegDMXManager* GetFFmpegDemuxManager() const { return m_pcFFDemux; }
  CMXManager* GetPackManager() const { return m_pcPack; }

 private:
  template <typename CallBack, typename Apply>
  uint32_t RegisterFrameCallBack(CallBack pfCallBack, void* pUser, CallBack* ppfKept, void** ppKept, uint32_t* pdwSeq,
                                 bool bLogRefusal, Apply apply);
  // A demux side of either kind, and the mux side.
  bool HasManagers() const { return (m_pcDemux != nullptr || m_pcFFDemux != nullptr) && m_pcPack != nullptr; }
  bool IsRunning() const { return m_nStatus == VL_TRANS; }

  void* m_hHandle = nullptr;
  // Read by the switch thread without the slot lock.
  std::atomic<uint32_t> m_nStatus{VL_STOP};
  uint32_t m_bSdpExpected = 1;
  SdpSessionInfo m_stSdpSession{};
  SdpTextRecord m_stSdpText{};
  uint8_t m_abySdpHeader[VELTRA_MEDIA_HEADER_LEN] = {0};
  uint32_t m_dwSavedCapacity = 0;
  uint32_t m_bCapacitySaved = 0;
  uint32_t m_dwSrcSystemFormat = 0;
  uint32_t m_dwSrcVideoCodec = 0;
  uint32_t m_enTgtType = 0;
  uint32_t m_bIsMediaHeader = 0;
  uint32_t m_bNeedInspect = 0;
  uint8_t m_abyHeaderCopy[VELTRA_MEDIA_HEADER_LEN] = {0};
  TransInfo m_stSrcRecord{};

  CDMXManager* m_pcDemux = nullptr;
  // The demux side of a source only FFmpeg recognised (never with m_pcDemux).
  CFFmpegDMXManager* m_pcFFDemux = nullptr;
  // What the FFmpeg inspection found, and the library directory of
  // configuration entry kind 2 (empty: the system's search).
  FFmpegInspectInfo m_stFFInspect{};
  char m_szFFmpegLibDir[320] = {0};
  CMXManager* m_pcPack = nullptr;
  CError* m_pcError = nullptr;

  ConfigInfo m_stConfig{};
  LogSettings m_stLogSettings{};
  uint32_t m_dwFileModeBits = 0;  // bit 0: target file written; bit 1: source file read
  uint32_t m_bStartedOnce = 0;
  std::string m_sDeferredTgtPath;  // kept whole, however long
  const char* m_pszDeferredTgtPath = nullptr;

  // Callbacks kept until the managers exist.
  OutputDataCallBack m_pfOutputCallBack = nullptr;
  void* m_pOutputUser = nullptr;
  DetailDataCallBack m_pfDetailCallBack = nullptr;
  void* m_pDetailUser = nullptr;
  ErrDetailCallBack m_pfErrDetailCallBack = nullptr;
  void* m_pErrDetailUser = nullptr;
  uint32_t m_bCallBacksRegistered = 0;

  // Raw frames: the frame record the parameter records fill, whether each
  // kind's record was given for the next frame, the audio part kept for the
  // video records, the pack-mode latch of system format 17, and the
  // composite picture under way (last inner sequence, its time and type).
  void RestoreRawAudioPart();
  void EndRawMfiPicture();
  FrameInfo m_stRawFrame{};
  uint32_t m_bRawVideoParaGiven = 0;
  uint32_t m_bRawAudioParaGiven = 0;
  uint32_t m_bRawAudioSaved = 0;
  uint32_t m_adwRawAudio[7] = {0};
  uint32_t m_bRawPackLatch = 1;
  uint32_t m_dwRawMfiLastSeq = 0xFFFFFFFFu;
  uint32_t m_dwRawMfiPictureTs = 0;
  uint32_t m_dwRawMfiPictureKind = 0;

  GlobalTime m_stCurrentTime{};  // current absolute time, written by the mux side
  ErrDetailInfo m_stErrDetail{};
  uint32_t m_bEndMarkerGiven = 0;
  // ---- file mode, settings and callbacks ----
 public:
  uint32_t CreateHeadleByFileInspect(const char* szSrcPath);
  // ---- recognition of a source given without a usable header ----
  uint32_t CreateHeadleByInspect();
  uint32_t BuildMediaHeader(const uint8_t* pData, uint32_t dwDataLen, MediaInfoHeader* pstHeader);
  uint32_t GetMediaInfo(const InspectMediaInfo* pstInfo, MediaInfoHeader* pstHeader);
  uint32_t Init();
  uint32_t Config(const ConfigInfo* pstConfig);
  uint32_t ApplyLogSettings(LogSettings* pstSettings);
  uint32_t SetEncryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits);
  uint32_t ModifyMediaField(uint32_t dwType, float fValue);
  uint32_t NoPack(int32_t nFlag);
  uint32_t SkipErrorData(int32_t nFlag);
  uint32_t ClearBuffer();
  uint32_t StreamEnd(int32_t nFlag);
  uint32_t Seek();
  uint32_t GetTransPercent(uint32_t* pdwPercent);
  uint32_t FMP4PackType(const FMP4PackPara* pstPara);
  uint32_t GetFmp4Index();
  uint32_t RegisterStreamInforCB(StreamInforCallBack pfCallBack, void* pUser);
  uint32_t RegisterInternalErrCallBack(InternalErrInfoCallBack pfCallBack, const uint32_t* pdwFilter,
                                       void* pUser);

 private:
  uint32_t ReplaySavedSettings(bool bInternalErrCallBack);
  uint32_t CollectForInspect(uint8_t* pData, uint32_t dwDataLen, uint32_t* pdwTaken);
  uint32_t FeedCollected(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen, uint32_t dwTaken);
  uint32_t TakeInspectedHeader(const MediaInfoHeader& stHeader);
  // The FFmpeg steps of the two recognitions. Each answers for its whole
  // step: VELTRA_OK with the source record set to the FFmpeg result,
  // VELTRA_E_SUPPORT for a video codec the FFmpeg road does not read, any
  // other value when FFmpeg did not recognise the source (0x80000003: the
  // libraries cannot be loaded), and the recognition goes on.
  uint32_t InspectStreamByFFmpeg();
  uint32_t InspectFileByFFmpeg(const char* szSrcPath);
  void DropCollected();
  bool SourceIsFile() const { return (m_dwFileModeBits & 2u) != 0; }
  bool WorkerRuns() const { return IsRunning() && SourceIsFile(); }

  InspectConfig m_stInspectConfig{};
  AudioOverride m_stAudioOverride{};
  std::vector<uint8_t> m_vecInspectBuf;  // work buffer of the file inspection
  // Collection of stream data until the source is recognised; the data
  // lie in the stream inspection buffer the index estimate also fills.
  uint32_t m_dwInspectThreshold = 10240;
  uint32_t m_bAviFound = 0;
  uint32_t m_bCollectPending = 0;  // collected data wait to be fed after recognition
  // Registration order of the output and detail callbacks kept for the replay.
  uint32_t m_dwCallBackSeq = 0;
  uint32_t m_dwOutputSeq = 0;
  uint32_t m_dwDetailSeq = 0;
  // Keys: the decryption key for the source, the encryption key for the target.
  uint32_t m_bKeySaved = 0;
  uint32_t m_bKeyGiven = 0;
  uint32_t m_bEncryptSet = 0;
  uint32_t m_bDecryptSet = 0;
  uint32_t m_enDecryptType = 0;
  uint32_t m_enEncryptType = 0;
  uint8_t m_abyDecryptKey[32] = {0};
  uint8_t m_abyEncryptKey[32] = {0};
  uint32_t m_dwDecryptKeyBits = 0;
  uint32_t m_dwEncryptKeyBits = 0;
  uint32_t m_bMediaFieldSaved = 0;
  uint32_t m_dwMediaFieldType = 0;
  float m_fMediaFieldValue = 0.0f;
  InternalErrInfoCallBack m_pfInternalErr = nullptr;
  void* m_pInternalErrUser = nullptr;
  uint32_t m_adwInternalFilter[8] = {0};

  // ---- MP4 source seeking and the index estimate ----
 public:
  uint32_t SeekEx(SeekInfo* pstSeek);
  // VELTRA_SysFmtInspect: collects the start of an MP4 file in the stream
  // inspection buffer and tells where its index lies.
  uint32_t InputDataEx(const uint8_t* pData, uint32_t dwDataLen, Mp4IndexInfo* pstOut);
  // The bytes the stream inspection buffer holds (read-only).
  const uint8_t* StreamInspectData(uint32_t* pdwHeld) const {
    *pdwHeld = m_dwInspectHeld;
    return m_vecStreamInspect.data();
  }

 private:
  uint32_t EstimateMp4(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut);
  uint32_t FrontOrEndIndex(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut);
  uint32_t MoovOffsetPosition(const uint8_t* pBuf, uint32_t dwLen, Mp4IndexInfo* pstOut);
  uint32_t PrependFtyp(uint8_t* pBuf, uint32_t* pdwCount);
  uint32_t InspectCapacity() const;

  // The inspection buffer of stream data given to a handle without a usable
  // header, and the bytes it holds.
  std::vector<uint8_t> m_vecStreamInspect;
  uint32_t m_dwInspectHeld = 0;
  Mp4IndexInfo m_stMp4Index{};
  uint32_t m_bMediaDataSeen = 0;
  uint32_t m_bIndexFound = 0;  // the index box was found: later data are only held
  uint64_t m_qwIndexBase = 0;  // file offset of the first byte held

  // ---- pack-info rewrite and absolute time ----
 public:
  uint32_t ResetPackInfo(const PackInitInfo* pstInfo);
  uint32_t RegisterPackInfoCallBack(PackInfoCallBack pfCallBack, void* pUser);
  static void VELTRAPackInfoCbf(PackInfo* pstInfo, void* pUser);
  uint32_t SetGlobalTime(const GlobalTime* pstTime);
  uint32_t RegisterModifyGlobalTimeCallBack(ModifyGlobalTimeCallBack pfCallBack, void* pUser);
  const PackInfoRewrite& Rewrite() const { return m_cRewrite; }

 private:
  // Registers the library's own rewrite with {tolerance 1000, from zero}
  // unless a pack-info callback is set already.
  void RegisterOwnRewrite(const char* szTag);
  // The audio of the header the managers were built from goes to the rewrite.
  void TakeSourceAudio();
  uint32_t CheckCalendarTime(const GlobalTime* pstTime);
  PackInitInfo m_stPackInit{};
  PackInfoRewrite m_cRewrite;
  PackInfoCallBack m_pfPackInfo = nullptr;  // registered or kept for the replay
  void* m_pPackInfoUser = nullptr;
  ModifyGlobalTimeCallBack m_pfModifyTime = nullptr;
  void* m_pModifyTimeUser = nullptr;
  uint32_t m_bModifyTimeSaved = 0;
  GlobalTime m_stSavedTime{};
  uint32_t m_bTimeSaved = 0;

  // ---- target-file switching ----
 public:
  uint32_t AutoSwitch(const AutoSwitchPara* pstPara);
  uint32_t ManualSwitch(const char* szPath);
  uint32_t StartAutoSwitch();
  static uint32_t AutoSwitchThread(void* pProxy);
  uint32_t AutoSwitchFile1();
  void JoinAutoSwitchThread();

 private:
  // The name of the next file from the base name and the local time now;
  // false (logged) when it cannot be formed or names an existing file.
  bool NextSwitchName(char* szName, size_t nSize);
  AutoSwitchPara m_stAutoSwitch{};
  uint32_t m_bAutoSwitchOn = 0;
  uint32_t m_dwSwitchTicks = 0;  // one tick = 500 ms; kept across runs
  ZV_THREAD_HANDLE m_hSwitchThread = nullptr;
  VL_SwitchClock* m_pSwitchClock = nullptr;
  std::mutex m_mtxSwitchWait;
  std::condition_variable m_cvSwitchWait;
  bool m_bSwitchWake = false;

  // ---- private data and custom stream ----
 public:
  uint32_t InputPrivateData(uint32_t dwType, uint32_t dwTimeStamp, const uint8_t* pData, uint32_t dwDataLen);
  uint32_t InitCustomStream();
  uint32_t StartCustomStream();
  uint32_t InputCustomStream(const CustomStreamData* pstData);
  uint32_t StopCustomStream();
  uint32_t FiniCustomStream();
};
