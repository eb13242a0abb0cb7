// CMXManager: the mux side of one handle. It turns the frame records of the
// demux side into IMux frame parameters, drives IMux, and hands the output
// pieces to the application's callbacks, the output dump and the target file.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "FileBlockWriter.h"
#include "FrameInfo.h"
#include "zv_platform.h"
#include "VL_ArrayList.h"
#include "imux.h"
#include "ErrDetailReporter.h"
#include "veltrane.h"

// Output methods: one at a time, the last registration wins.
enum OutputMethod : uint32_t {
  OUTPUT_METHOD_PLAIN = 0,
  OUTPUT_METHOD_OUTPUT_CB = 1,
  OUTPUT_METHOD_DETAIL_CB = 2,
  OUTPUT_METHOD_NONE = 3,
};

typedef void (*PlainOutputCallBack)(OutputDataInfo* pstOutputInfo, uint32_t dwUser);

// Verdicts of the encryption check; each lasts for the manager's life.
enum MxEncryptVerdict : uint32_t {
  MX_VERDICT_NONE = 0,
  MX_VERDICT_PASSED_THROUGH = 1,
  MX_VERDICT_RAW_REFUSED = 2,
  // An encrypted source whose units carry length fields, without a key:
  // no target declares them.
  MX_VERDICT_LENGTH_FIELDS = 3,
};

// Kind of buffer a frame lies in: whether IMux may write into it.
// dwCapacity 0: read-only; otherwise writable up to dwCapacity bytes.
inline bool IsVideoKind(uint32_t dwKind) { return dwKind >= 1 && dwKind <= 3; }

// A float cut to an integer, wrapped to 32 bits; 0 for NaN, infinities and
// values no 64-bit integer holds (whose conversion would be undefined).
inline uint32_t FloatToU32(float f) {
  if (!(f > -9.2e18f && f < 9.2e18f)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(f));
}

struct MxFrameBuffer {
  uint32_t dwCapacity = 0;
};

class CMXManager {
 public:
  // pstOwnerTime: the owner's current absolute time, written for every frame
  // (may be NULL).
  explicit CMXManager(GlobalTime* pstOwnerTime);
  CMXManager();
  ~CMXManager();
  CMXManager(const CMXManager&) = delete;
  CMXManager& operator=(const CMXManager&) = delete;

  void ResetMembers();

  // ---- set-up ----
  uint32_t InitPack(const uint8_t* pHeader, TransInfo* pstTransInfo);
  uint32_t Config(const ConfigInfo* pstConfig);
  uint32_t EnableCapacity(uint32_t dwCode);
  uint32_t ModifyMediaField(uint32_t dwType, float fValue);
  uint32_t SetEncryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits);
  uint32_t FMP4PackType(const FMP4PackPara* pstPara);
  uint32_t GetFmp4Index();
  uint32_t SetRTPSessionInfo(const SdpSessionInfo* pstSession);
  uint32_t RegisterModifyGlobalTimeCallBack(ModifyGlobalTimeCallBack pfCallBack, void* pUser);
  uint32_t RegisterPackInfoCallBack(PackInfoCallBack pfCallBack, void* pUser);
  uint32_t SetErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser, ErrDetailInfo* pstInfo);
  uint32_t SetStatus(uint32_t dwStatus);
  uint32_t SetVideoCodec(uint32_t dwCodec);
  uint32_t SetDecryptKeySet(bool bSet);
  uint32_t Seek();
  LogSettings* GetLogSettings() { return &m_stLogSettings; }
  void* GetHandle() const { return m_pHandle; }
  uint32_t GetStatus() const { return m_nStatus.load(); }

  static uint32_t ToMuxTarget(uint32_t dwTarget);
  // Sets the target packet size for the target; 0 or 0x80000001.
  uint32_t CheckPackSize(uint32_t dwTarget, uint32_t dwSize);
  uint32_t GetPackSize() const { return m_dwPackSize; }

  // ---- frame input ----
  // stBuf says whether IMux may write into pData (and how far).
  uint32_t InputData(uint8_t* pData, uint32_t dwDataLen, FrameInfo* pstFrame,
                     const StreamInfoTable* pstTable, MxFrameBuffer stBuf = MxFrameBuffer());
  uint32_t CheckDecryptAndEncrypt(const FrameInfo* pstFrame);
  uint32_t GlobalTimeCallBack(GlobalTime* pstTime, uint32_t dwTimeStamp, uint32_t dwKind);
  uint32_t ProcessFrame(uint8_t* pData, uint32_t dwDataLen, FrameInfo* pstFrame,
                        const StreamInfoTable* pstTable, MxFrameBuffer stBuf = MxFrameBuffer());
  void ProcMfiInfo(const FrameInfo* pstFrame);
  void ProcSeek(const FrameInfo* pstFrame);
  static uint32_t ToPackFrameType(uint32_t dwKind);
  // G.711 is 8000 Hz; one channel and 8 bits unless something said otherwise.
  static void CompleteAudioPara(MuxFramePara* pstPara);
  static uint32_t ToMuxEncryptType(uint32_t dwClass);
  static uint32_t PrivateEncryptType(const FrameInfo* pstFrame);

  // ---- output ----
  void SetOutputCallBack(OutputDataCallBack pfCallBack, void* pUser);
  void SetPlainOutputCallBack(PlainOutputCallBack pfCallBack, uint32_t dwUser);
  void SetDetailCallBack(DetailDataCallBack pfCallBack, void* pUser);
  uint32_t OutputData(OutData* pstOut, MuxOutputInfo* pstInfo, const FrameInfo* pstFrame);
  // pNameRecord: 1123 bytes of file name followed by the dump file handle.
  uint32_t BlindHandle(void* pHandle, const LogSettings* pstSettings, uint8_t* pNameRecord);

  // ---- files ----
  uint32_t StartFileMode(const char* szPath);
  uint32_t DumpFile(const OutData* pstOut, const MuxOutputInfo* pstInfo);
  uint32_t SetStreamEnd();
  // bDiscardTarget: the source gave nothing; the target file is removed
  // instead of finished.
  uint32_t Stop(bool bDiscardTarget = false);
  uint32_t ReleasePack();
  uint32_t ManualSwitch(const char* szPath);
  // Forgets a switch asked for and not yet carried out.
  void DropSwitch();
  // The audio of the header the manager was built from.
  void GetSourceAudio(uint32_t* pdwCodec, uint32_t* pdwSampleRate, uint32_t* pdwBitsPerSample) const;

  // ---- private data and custom stream ----
  uint32_t InputPrivateData(uint32_t dwType, uint32_t dwTimeStamp, const uint8_t* pData, uint32_t dwDataLen);
  uint32_t AllocPrivateBuffer(uint32_t dwSize, uint32_t dwSlot);
  uint32_t InitCustomStream();
  uint32_t InputCustomStream(const CustomStreamData* pstData);
  uint32_t StartCustomStream();
  uint32_t StopCustomStream();
  uint32_t FiniCustomStream();
  // Hands out the next stored frame in place of the incoming one (kind 1 to
  // 3) and moves it to the end of the list.
  uint32_t ProcessCustom(uint8_t** ppData, uint32_t* pdwDataLen, uint32_t* pdwKind);

  // Bytes the target and temporary files gather before each write (below 2:
  // every piece is written at once). Takes effect with the next file.
  void SetFileBlockSize(uint32_t dwBytes) { m_dwFileBlock = dwBytes; }

  // Temporary path of a target path: the extension of the file name replaced
  // by ".vltmp". False when the name has no extension, the result does not
  // fit, or it would name the target itself.
  static bool MakeTempPath(const char* szTarget, char* szTemp, size_t nTempSize);

 private:
  // The switch at an I-frame: the new file is opened before the old one is
  // finished, so a file that cannot be opened costs nothing.
  void SwitchFile(const char* szPath);
  uint32_t OpenTargetFiles(const char* szPath, ZV_FILE_HANDLE* phTarget, ZV_FILE_HANDLE* phTemp, char* szTemp);
  // A new IMux handle with the settings of the old one.
  uint32_t CreateImux();
  void ApplyImuxOptions();
  uint32_t InstallTargetFiles(const char* szPath, ZV_FILE_HANDLE hTarget, ZV_FILE_HANDLE hTemp, const char* szTemp);
  // Pending private units go out before the frame (kind already final).
  void SendPrivateData(const FrameInfo* pstFrame, const StreamInfoTable* pstTable);
  void FreePrivateBuffers();
  void SetOutputMethod(uint32_t dwMethod, OutputDataCallBack pfOutput, void* pOutputUser, PlainOutputCallBack pfPlain,
                       uint32_t dwPlainUser, DetailDataCallBack pfDetail, void* pDetailUser);
  void ReportError(uint32_t dwCode, const uint8_t* pData, uint32_t dwDataLen);
  uint32_t FeedImux(uint8_t* pData, uint32_t dwDataLen, const FrameInfo* pstFrame,
                    MxFrameBuffer stBuf);
  uint32_t DrainImux(const FrameInfo* pstFrame);
  uint32_t IndexPiece(const FrameInfo* pstFrame);
  // Tells the application once that the index outgrew the reserved area.
  void ReportIndexArea();
  uint32_t DeliverPiece(uint8_t* pData, uint32_t dwLen, uint32_t dwMuxType, const MuxOutputInfo* pstInfo,
                        const FrameInfo* pstFrame);
  static bool WriteAll(ZV_FILE_HANDLE hFile, const void* pData, uint32_t dwLen);
  // The writer a piece of this type is appended through, or NULL where the
  // piece is written at a place of its own (or not at all).
  CFileBlockWriter* AppendingFile(uint32_t dwMuxType);
  bool AppendPiece(CFileBlockWriter& cFile, const OutData* pstOut);
  bool FlushFile(CFileBlockWriter& cFile);
  static void LostPiece(void* pUser, const uint8_t* pData, uint32_t dwLen);
  // Joins a piece handed out in parts, where the file gathers it when it can.
  uint8_t* JoinPiece(const MuxPieceParts& stParts, uint32_t dwMuxType);
  void CloseFiles();
  void RemoveTempFile();
  void FileFailure(const OutData* pstOut);
  uint32_t TakeFileError();

  // descriptions
  MediaInfoHeader m_stOutHeader;
  MediaInfoHeader m_stSrcHeader;
  // target
  uint32_t m_dwPackSize = 0;
  uint32_t m_dwRtmpAggregate = 0;
  uint32_t m_dwRtmpPara1 = 0; // TransInfo offset 28 (0 means 1)
  uint32_t m_dwRtmpPara2 = 0; // TransInfo offset 32 (4 or 5)
  // identity and owner
  void* m_pHandle = nullptr;
  void* m_hImux = nullptr;
  GlobalTime* m_pstOwnerTime = nullptr;
  // files
  ZV_FILE_HANDLE m_hTargetFile = nullptr;
  std::atomic<uint32_t> m_nStatus{VL_STOP};
  char m_szTargetPath[260];
  ZV_FILE_HANDLE m_hTempFile = nullptr;
  char m_szTempPath[260];
  uint8_t* m_pCopyBuf = nullptr;
  CFileBlockWriter m_cTargetBlock;
  CFileBlockWriter m_cTempBlock;
  uint32_t m_dwFileBlock = CFileBlockWriter::kDefaultBlockSize;
  // pieces handed out in parts are joined here when no file gathers them
  uint8_t* m_pJoin = nullptr;
  uint32_t m_dwJoinCap = 0;
  ZV_FILE_HANDLE m_hDumpFile = nullptr;
  bool m_bFileError = false; // a write, seek, read or close of a file failed
  bool m_bIndexAreaReported = false;
  // switching: destination and flag under a lock of their own
  std::mutex m_mtxSwitch;
  char m_szSwitchPath[260];
  bool m_bSwitch = false;
  // media-field changes
  bool m_bRenumber = false;
  uint32_t m_dwNextFrameNum = 0;
  bool m_bTimeOffset = false;
  uint32_t m_dwTimeOffset = 0;
  std::atomic<bool> m_bTimeFactor{false};
  std::atomic<float> m_fTimeFactor{1.0f};
  // absolute time
  GlobalTime m_stGlobalTime;
  bool m_bGlbTimeFirst = false;
  bool m_bExistGlbTime = false;
  bool m_bGlbTimeModified = false;
  uint32_t m_dwLastVideoTs = 0;
  // intervals
  uint32_t m_dwLastAudioTs = 0xFFFF;
  uint32_t m_dwLastPrivTs = 0xFFFF;
  bool m_bFirstAudio = true;
  bool m_bFirstPriv = true;
  // IMux records
  MuxFramePara m_stPara;
  MuxFrameExtra m_stExtra;
  uint16_t m_wCrop[4];
  // encryption
  uint8_t m_byKey[32];
  bool m_bKeySet = false;
  uint32_t m_dwKeyBits = 0;
  uint32_t m_dwKeyBytes = 0; // bytes given
  uint32_t m_dwKeyType = 0;
  bool m_bDecryptKeySet = false;
  uint32_t m_dwVerdict = MX_VERDICT_NONE;
  // SDP
  bool m_bCameraMark = false;
  // callbacks; each with its user value is set and taken under
  // m_mtxCallBacks, so a file worker never pairs one with the other's value
  std::mutex m_mtxCallBacks;
  uint32_t m_dwOutputMethod = OUTPUT_METHOD_NONE;
  OutputDataCallBack m_pfOutput = nullptr;
  void* m_pOutputUser = nullptr;
  PlainOutputCallBack m_pfPlain = nullptr;
  uint32_t m_dwPlainUser = 0;
  DetailDataCallBack m_pfDetail = nullptr;
  void* m_pDetailUser = nullptr;
  PackInfoCallBack m_pfPackInfo = nullptr;
  void* m_pPackInfoUser = nullptr;
  PackInfo m_stPackInfo;
  ModifyGlobalTimeCallBack m_pfModifyTime = nullptr;
  void* m_pModifyTimeUser = nullptr;
  ErrDetailReporter m_cErrDetail;
  // flags
  bool m_bAudioDrop = false;
  uint32_t m_dwCapacityCodes = 0;  // IMux options given by EnableCapacity, one bit each
  bool m_bSeekMark = false;
  bool m_bFlvHeaderSent = false;
  bool m_bFmp4InitSent = false;
  bool m_bRawHeaderSent = false;
  bool m_bFirstIFrame = false;
  uint32_t m_dwBCount = 0;
  // settings
  ConfigInfo m_stConfig;
  AudioOverride m_stAudioOverride;
  LogSettings m_stLogSettings;
  // frames copied because IMux writes into them and their buffer forbids it
  uint8_t* m_pFrameCopy = nullptr;
  uint32_t m_dwFrameCopyCap = 0;
  // custom frames (filled by the custom-stream calls). One lock guards the
  // list, its state and the private store; the frame path holds it from
  // taking a stored frame until that frame is packed. Recursive: a callback
  // of the frame path may add private units.
  VL_ArrayList* m_pcCustomList = nullptr;
  std::recursive_mutex m_mtxCustom;
  std::atomic<uint32_t> m_nCustomState{0};  // 0 initialised, 2 started, 3 stopped, 1 finished
  bool m_bCustomIStored = false;
  // private-data store: parallel slots, created on demand and reused
  static constexpr uint32_t kPrivSlots = 32;
  uint8_t* m_apPrivBuf[kPrivSlots] = {};
  uint32_t m_adwPrivPending[kPrivSlots] = {};
  uint32_t m_adwPrivCap[kPrivSlots] = {};
  uint32_t m_adwPrivTs[kPrivSlots] = {};
  uint32_t m_dwPrivSlots = 0;
  std::atomic<uint32_t> m_nPrivPending{0};
  FrameInfo m_stPrivFrame;
};
