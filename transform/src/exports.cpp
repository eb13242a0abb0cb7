// The exported VELTRA_ functions: each checks the handle, takes the slot lock
// and calls one method of the handle's transform proxy.
#include <cstring>
#include <new>

#include "FileWorker.h"
#include "HandleTable.h"
#include "TransformProxy.h"
#include "media_inspect.h"
#include "veltrane.h"
#include "vl_log.h"

namespace {

constexpr uint32_t kVersion = 0x73673453u;
constexpr char kVersionText[] = "Baseline3.4.5.3, build20251107";

// A call made on the handle's own file worker, from one of its callbacks.
bool FromOwnWorker(const void* hHandle) { return hHandle != nullptr && VL_FileWorkerHandle() == hHandle; }

// Holds the slot lock for one exported call and finds the slot's proxy.
// On the handle's own file worker the lock is only tried: the thread that
// holds it may be stopping the handle and waiting for this very worker, and
// then the call gives up (Stopping()) instead of waiting.
class SlotCall {
 public:
  explicit SlotCall(void* hHandle) : m_pSlot(VL_SlotFromHandle(hHandle)) {
    if (m_pSlot == nullptr) return;
    if (FromOwnWorker(hHandle)) {
      while (!ZV_TryEnterCriticalSection(&m_pSlot->stLock)) {
        if (m_pSlot->dwStopping.load(std::memory_order_acquire) != 0) {
          m_bStopping = true;
          m_pSlot = nullptr;
          return;
        }
        VL_SleepMs(1);
      }
    } else {
      ZV_EnterCriticalSection(&m_pSlot->stLock);
    }
    m_pProxy = m_pSlot->pProxy.load(std::memory_order_relaxed);
  }
  ~SlotCall() {
    if (m_pSlot != nullptr) ZV_LeaveCriticalSection(&m_pSlot->stLock);
  }
  // The worker's call met a stop or release of its handle on another thread.
  bool Stopping() const { return m_bStopping; }
  SlotCall(const SlotCall&) = delete;
  SlotCall& operator=(const SlotCall&) = delete;

  bool BadAddress() const { return m_pSlot == nullptr; }
  HandleSlot* Slot() const { return m_pSlot; }
  CTransformProxy* Proxy() const { return m_pProxy; }
  // A call from a user callback into the frame path of its own handle.
  bool Nested() const { return m_pSlot->dwFramePathDepth != 0; }

 private:
  HandleSlot* m_pSlot;
  CTransformProxy* m_pProxy = nullptr;
  bool m_bStopping = false;
};

// Marks the slot as being stopped or released for the life of the guard.
class StoppingGuard {
 public:
  explicit StoppingGuard(HandleSlot* pSlot) : m_pSlot(pSlot) {
    m_pSlot->dwStopping.fetch_add(1, std::memory_order_acq_rel);
  }
  ~StoppingGuard() { m_pSlot->dwStopping.fetch_sub(1, std::memory_order_acq_rel); }
  StoppingGuard(const StoppingGuard&) = delete;
  StoppingGuard& operator=(const StoppingGuard&) = delete;

 private:
  HandleSlot* m_pSlot;
};

// Marks the frame path of a slot as running for the life of the guard.
class FramePathGuard {
 public:
  explicit FramePathGuard(HandleSlot* pSlot) : m_pSlot(pSlot) { ++m_pSlot->dwFramePathDepth; }
  ~FramePathGuard() { --m_pSlot->dwFramePathDepth; }
  FramePathGuard(const FramePathGuard&) = delete;
  FramePathGuard& operator=(const FramePathGuard&) = delete;

 private:
  HandleSlot* m_pSlot;
};

// Runs fn(proxy) inside the slot lock; VELTRA_E_HANDLE for a bad or empty handle.
template <typename Fn>
uint32_t OnProxy(void* hHandle, Fn fn) {
  SlotCall call(hHandle);
  if (call.Stopping()) return VELTRA_E_STOP;
  if (call.Proxy() == nullptr) return VELTRA_E_HANDLE;
  return fn(*call.Proxy());
}

// As OnProxy, for the calls that run the frame path; refused while the frame
// path of the same handle is already running below a user callback.
template <typename Fn>
uint32_t OnFramePath(void* hHandle, Fn fn) {
  SlotCall call(hHandle);
  if (call.Stopping()) return VELTRA_E_STOP;
  if (call.Proxy() == nullptr) return VELTRA_E_HANDLE;
  if (call.Nested()) return VELTRA_E_PRECONDITION;
  FramePathGuard guard(call.Slot());
  return fn(*call.Proxy());
}

// Init, Input and Fini change the stored frames: not from below a callback
// of the frame path that may be packing one of them. Input and Fini wait
// while the file worker packs a stored frame; meanwhile a call from the
// worker's callbacks answers VELTRA_E_STOP instead of waiting for the slot
// lock held here.
template <typename Fn>
uint32_t OnCustomStore(void* hHandle, Fn fn) {
  if (FromOwnWorker(hHandle)) return VELTRA_E_PRECONDITION;
  SlotCall call(hHandle);
  if (call.Proxy() == nullptr) return VELTRA_E_HANDLE;
  if (call.Nested()) return VELTRA_E_PRECONDITION;
  StoppingGuard waiting(call.Slot());
  FramePathGuard guard(call.Slot());
  return fn(*call.Proxy());
}

// Takes a free slot, creates a proxy in it with create(proxy) and publishes it.
template <typename Fn>
uint32_t CreateInSlot(const char* szTag, void** phHandle, Fn create, bool bLogSuccess) {
  HandleSlot* slot = VL_TakeFreeSlot();
  if (slot == nullptr) {
    VL_WriteLog(nullptr, 5, "[%s][%d] [Resource request failed, handle creation failed\n]", szTag, __LINE__);
    return VELTRA_E_RESOURCE;
  }
  CTransformProxy* proxy = new (std::nothrow) CTransformProxy();
  if (proxy == nullptr) {
    VL_WriteLog(nullptr, 5, "[%s][%d] [Resource request failed\n]", szTag, __LINE__);
    ZV_LeaveCriticalSection(&slot->stLock);
    return VELTRA_E_RESOURCE;
  }
  const uint32_t ret = create(*proxy);
  if (ret != VELTRA_OK) {
    delete proxy;
    ZV_LeaveCriticalSection(&slot->stLock);
    return ret;
  }
  slot->pProxy.store(proxy, std::memory_order_release);
  proxy->SetHandle(slot);
  ZV_LeaveCriticalSection(&slot->stLock);
  *phHandle = slot;
  if (bLogSuccess)
    VL_WriteLog(nullptr, 2, "[%s][%d] [VELTRA_Create success, Handle[" VL_HANDLE_FMT "]]", szTag, __LINE__,
                VL_HandleValue(slot));
  return VELTRA_OK;
}

}  // namespace

extern "C" {

VELTRA_API uint32_t VELTRA_GetVersion(void) { return kVersion; }

VELTRA_API uint32_t VELTRA_Create(void** phHandle, TransInfo* pstTransInfo) {
  static const char kTag[] = "VELTRA_Create";
  VL_InitLog();
  VL_WriteLog(nullptr, 5, "[%s][%d] [[VELTRA_Version=%s]]", kTag, __LINE__, kVersionText);
  if (pstTransInfo != nullptr && pstTransInfo->pMediaHeader != nullptr && pstTransInfo->dwHeaderLen != 0)
    VL_HeaderInfo(pstTransInfo->pMediaHeader, pstTransInfo->dwHeaderLen);
  if (phHandle == nullptr) {
    VL_WriteLog(nullptr, 5, "[%s][%d] [Parameter error, input pointer phTrans is NULL!\n]", kTag, __LINE__);
    return VELTRA_E_PARA;
  }
  return CreateInSlot(kTag, phHandle,
                      [&](CTransformProxy& p) { return p.Create(pstTransInfo); }, true);
}

VELTRA_API uint32_t VELTRA_CreateEx(void** phHandle, uint32_t dwType, SessionInfo* pstSessionInfo) {
  static const char kTag[] = "VELTRA_CreateEx";
  VL_InitLog();
  VL_WriteLog(nullptr, 2, "[%s][%d] [Version is:%s]", kTag, __LINE__, kVersionText);
  if (phHandle == nullptr || pstSessionInfo == nullptr) return VELTRA_E_PARA;
  return CreateInSlot(kTag, phHandle,
                      [&](CTransformProxy& p) { return p.CreateEx(dwType, pstSessionInfo); }, false);
}

VELTRA_API uint32_t VELTRA_OpenStreamAdvanced(void** phHandle, uint32_t dwType, SessionInfo* pstSessionInfo)
    __attribute__((alias("VELTRA_CreateEx")));

VELTRA_API uint32_t VELTRA_Release(void* hHandle) {
  static const char kTag[] = "VELTRA_Release";
  // The worker would join itself.
  if (FromOwnWorker(hHandle)) return VELTRA_E_PRECONDITION;
  SlotCall call(hHandle);
  CTransformProxy* proxy = call.Proxy();
  if (proxy == nullptr) return VELTRA_E_HANDLE;
  if (call.Nested()) return VELTRA_E_PRECONDITION;
  StoppingGuard stopping(call.Slot());
  // The slot is emptied first: calls made while the last frames are flushed
  // find no proxy.
  call.Slot()->pProxy.store(nullptr, std::memory_order_release);
  {
    FramePathGuard guard(call.Slot());
    delete proxy;
  }
  VL_WriteLog(nullptr, 2, "[%s][%d] [Handle release]", kTag, __LINE__);
  return VELTRA_OK;
}

VELTRA_API uint32_t VELTRA_Start(void* hHandle, const char* szSrcPath, const char* szTgtPath) {
  static const char kTag[] = "VELTRA_Start";
  SlotCall call(hHandle);
  if (call.Stopping()) return VELTRA_E_STOP;
  if (call.Proxy() == nullptr) {
    VL_WriteLog(nullptr, 5, "[%s][%d] [Transform handle error!]", kTag, __LINE__);
    return VELTRA_E_HANDLE;
  }
  VL_WriteLog(nullptr, 2, "[%s][%d] [VELTRA_Start, Handle[" VL_HANDLE_FMT "]]", kTag, __LINE__, VL_HandleValue(hHandle));
  return call.Proxy()->Start(szSrcPath, szTgtPath);
}

VELTRA_API uint32_t VELTRA_Stop(void* hHandle) {
  // The worker would join itself.
  if (FromOwnWorker(hHandle)) return VELTRA_E_PRECONDITION;
  SlotCall call(hHandle);
  if (call.Proxy() == nullptr) return VELTRA_E_HANDLE;
  if (call.Nested()) return VELTRA_E_PRECONDITION;
  StoppingGuard stopping(call.Slot());
  FramePathGuard guard(call.Slot());
  return call.Proxy()->Stop();
}

VELTRA_API uint32_t VELTRA_InputData(void* hHandle, uint32_t dwType, uint8_t* pData, int32_t nDataLen) {
  static const char kTag[] = "VELTRA_InputData";
  return OnFramePath(hHandle, [&](CTransformProxy& p) -> uint32_t {
    VL_WriteLog(nullptr, 2, "[%s][%d] [VELTRA_InputData, dwDataLen[0X%X]]", kTag, __LINE__,
                static_cast<uint32_t>(nDataLen));
    // A negative length is no length, except -1 with no data: the end signal.
    if (nDataLen < 0 && !(nDataLen == -1 && pData == nullptr)) return VELTRA_E_PARA;
    return p.InputData(dwType, pData, static_cast<uint32_t>(nDataLen));
  });
}

VELTRA_API uint32_t VELTRA_RegisterOutputDataCallBack(void* hHandle, OutputDataCallBack pfCallBack, void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterOutputDataCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterOutputDataCallBackEx(void* hHandle, OutputDataCallBack pfCallBack,
                                                        void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterOutputDataCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterDetailDataCallBack(void* hHandle, DetailDataCallBack pfCallBack, void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterDetailDataCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterErrDetailCallBack(void* hHandle, ErrDetailCallBack pfCallBack, void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterErrDetailCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterLogCallBack(LogCallBack pfCallBack, void* pUser) {
  // Callback and user value are swapped as one pair under the log lock.
  VL_SetLogCallBack(pfCallBack, pUser);
  return VELTRA_OK;
}

VELTRA_API uint32_t VELTRA_RegisterStreamInforCB(void* hHandle, StreamInforCallBack pfCallBack, void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterStreamInforCB(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterInternalErrInfoCB(void* hHandle, InternalErrInfoCallBack pfCallBack,
                                                     const uint32_t* pdwFilter, void* pUser) {
  return OnProxy(hHandle,
                 [&](CTransformProxy& p) { return p.RegisterInternalErrCallBack(pfCallBack, pdwFilter, pUser); });
}

VELTRA_API uint32_t VELTRA_Config(void* hHandle, ConfigInfo* pstConfigInfo) {
  if (hHandle == nullptr || pstConfigInfo == nullptr) return VELTRA_E_PARA;
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.Config(pstConfigInfo); });
}

VELTRA_API uint32_t VELTRA_SetEncryptKey(void* hHandle, uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits) {
  static const char kTag[] = "VELTRA_SetEncryptKey";
  SlotCall call(hHandle);
  if (call.Stopping()) return VELTRA_E_STOP;
  if (call.Proxy() == nullptr) {
    VL_WriteLog(nullptr, 5, "[%s][%d] [Transform handle error!]", kTag, __LINE__);
    return VELTRA_E_HANDLE;
  }
  return call.Proxy()->SetEncryptKey(dwType, pKey, dwKeyBits);
}

VELTRA_API uint32_t VELTRA_EnableCapacity(void* hHandle, const uint32_t* pdwCapacity) {
  if (hHandle == nullptr || pdwCapacity == nullptr) return VELTRA_E_PARA;
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.EnableCapacity(*pdwCapacity); });
}

VELTRA_API uint32_t VELTRA_ModifyMediaField(void* hHandle, uint32_t dwType, float fValue) {
  return OnProxy(hHandle, [&](CTransformProxy& p) -> uint32_t {
    // Written so that a NaN is refused too.
    if (!(fValue >= 0.0f)) return VELTRA_E_PARA;
    if (dwType == MEDIA_FIELD_TIME_SCALE && !(fValue >= 0.0625f && fValue <= 16.0f)) return VELTRA_E_PARA;
    return p.ModifyMediaField(dwType, fValue);
  });
}

VELTRA_API uint32_t VELTRA_NoPack(void* hHandle, int32_t nFlag) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.NoPack(nFlag); });
}

VELTRA_API uint32_t VELTRA_SkipErrorData(void* hHandle, int32_t nFlag) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.SkipErrorData(nFlag); });
}

// The three below move or flush the demuxer's input: not from below a
// callback that the demuxer's own frame path runs.
VELTRA_API uint32_t VELTRA_ClearBuffer(void* hHandle) {
  return OnFramePath(hHandle, [](CTransformProxy& p) { return p.ClearBuffer(); });
}

VELTRA_API uint32_t VELTRA_StreamEnd(void* hHandle, int32_t nFlag) {
  return OnFramePath(hHandle, [&](CTransformProxy& p) { return p.StreamEnd(nFlag); });
}

VELTRA_API uint32_t VELTRA_Seek(void* hHandle) {
  return OnFramePath(hHandle, [](CTransformProxy& p) { return p.Seek(); });
}

VELTRA_API uint32_t VELTRA_SeekEx(void* hHandle, SeekInfo* pstSeekInfo) {
  return OnFramePath(hHandle, [&](CTransformProxy& p) -> uint32_t {
    if (pstSeekInfo == nullptr) return VELTRA_E_PARA;
    return p.SeekEx(pstSeekInfo);
  });
}

VELTRA_API uint32_t VELTRA_SysFmtInspect(void* hHandle, uint8_t* pData, uint32_t dwDataLen, Mp4IndexInfo* pstInfo) {
  return OnProxy(hHandle, [&](CTransformProxy& p) -> uint32_t {
    if (pstInfo == nullptr) return VELTRA_E_PARA;
    VL_WriteLog(nullptr, 2, "[%s][%d] [VELTRA_SysFmtInspect, dwDataLen[0X%X]]", "VELTRA_SysFmtInspect", __LINE__,
                dwDataLen);
    return p.InputDataEx(pData, dwDataLen, pstInfo);
  });
}

VELTRA_API uint32_t VELTRA_GetTransPercent(void* hHandle, uint32_t* pdwPercent) {
  return OnProxy(hHandle, [&](CTransformProxy& p) -> uint32_t {
    if (pdwPercent == nullptr) return VELTRA_E_PARA;
    return p.GetTransPercent(pdwPercent);
  });
}

VELTRA_API uint32_t VELTRA_FMP4PackType(void* hHandle, FMP4PackPara* pstPara) {
  if (hHandle == nullptr || pstPara == nullptr) return VELTRA_E_PARA;
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.FMP4PackType(pstPara); });
}

VELTRA_API uint32_t VELTRA_GetFmp4Index(void* hHandle) {
  if (hHandle == nullptr) return VELTRA_E_PARA;
  return OnProxy(hHandle, [](CTransformProxy& p) { return p.GetFmp4Index(); });
}

VELTRA_API uint32_t VELTRA_FileInspect(const char* szSrcPath, FileInspectInfo* pstInfo, uint8_t* pWorkBuf,
                                       uint32_t dwWorkBufSize) {
  if (szSrcPath == nullptr || pstInfo == nullptr || pWorkBuf == nullptr || dwWorkBufSize < 0x100000u)
    return VELTRA_E_PARA;
  std::memset(pstInfo, 0, sizeof(*pstInfo));
  InspectMediaInfo stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  const uint32_t r = Media_Inspect_File(szSrcPath, &stInfo, pWorkBuf, dwWorkBufSize);
  if (r == kMediaInspectMiss) return VELTRA_E_INSPECT;
  if (r == kMediaInspectFileError) return VELTRA_E_FILE;
  if (r != kMediaInspectOk) return VELTRA_E_UNKNOWN;
  struct Row {
    uint16_t inspect, system;
  };
  static const Row kSystems[] = {{6, SYSTEM_MPEG4_FRAG}, {10, SYSTEM_PS_ALT}, {11, SYSTEM_ASF},
                                 {12, SYSTEM_MPEG4_FRONT_INDEX}, {13, SYSTEM_FLV}, {14, SYSTEM_FLV}};
  pstInfo->byResult1 = stInfo.byReserved;
  pstInfo->byResult2 = stInfo.byDescFlags;
  pstInfo->wSystemFormat = stInfo.wSystemFormat;
  for (const Row& row : kSystems)
    if (row.inspect == stInfo.wSystemFormat) pstInfo->wSystemFormat = row.system;
  pstInfo->dwInspectValue = stInfo.dwOrigin;
  pstInfo->dwVideoNum = stInfo.dwVideoCount;
  pstInfo->dwAudioNum = stInfo.dwAudioCount;
  pstInfo->dwProgramNum = stInfo.dwProgramCount;
  // The counts as reported; the copies capped at the eight entries each holds.
  for (uint32_t i = 0; i < stInfo.dwVideoCount && i < 8; ++i) {
    const InspectVideoRecord& v = stInfo.stVideo[i];
    InspectVideoEntry& o = pstInfo->stVideo[i];
    o.dwCodec = v.dwCodec;
    o.dwValue1 = v.dwDuration;
    o.dwValue2 = v.dwFrameCount;
    o.dwWidth = v.dwWidth;
    o.dwHeight = v.dwHeight;
    o.dwFrameRate = v.dwFrameRate;
    o.dwValue3 = v.dwStreamId;
  }
  for (uint32_t i = 0; i < stInfo.dwAudioCount && i < 8; ++i) {
    const InspectAudioRecord& a = stInfo.stAudio[i];
    InspectAudioEntry& o = pstInfo->stAudio[i];
    o.wCodec = a.wCodec;
    o.byChannels = a.byChannels;
    o.byBitsPerSample = a.byBitsPerSample;
    o.dwSampleRate = a.dwSampleRate;
    o.dwBitRate = a.dwBitRate;
    o.dwValue = a.dwDuration;
  }
  for (uint32_t i = 0; i < stInfo.dwProgramCount && i < 8; ++i) {
    pstInfo->stProgram[i].wValue1 = stInfo.stProgram[i].wValue;
    pstInfo->stProgram[i].wValue2 = stInfo.stProgram[i].wReserved;
  }
  return VELTRA_OK;
}

VELTRA_API uint32_t VELTRA_InputPrivateData(void* hHandle, uint32_t dwType, uint32_t dwTimeStamp, uint8_t* pData,
                                            uint32_t dwDataLen) {
  if (dwDataLen == 0 || pData == nullptr) return VELTRA_E_PARA;
  return OnProxy(hHandle,
                 [&](CTransformProxy& p) { return p.InputPrivateData(dwType, dwTimeStamp, pData, dwDataLen); });
}

VELTRA_API uint32_t VELTRA_InitCustomStream(void* hHandle) {
  return OnCustomStore(hHandle, [](CTransformProxy& p) { return p.InitCustomStream(); });
}

VELTRA_API uint32_t VELTRA_StartCustomStream(void* hHandle) {
  return OnProxy(hHandle, [](CTransformProxy& p) { return p.StartCustomStream(); });
}

VELTRA_API uint32_t VELTRA_InputCustomStream(void* hHandle, CustomStreamData* pstData) {
  return OnCustomStore(hHandle, [&](CTransformProxy& p) { return p.InputCustomStream(pstData); });
}

VELTRA_API uint32_t VELTRA_StopCustomStream(void* hHandle) {
  return OnProxy(hHandle, [](CTransformProxy& p) { return p.StopCustomStream(); });
}

VELTRA_API uint32_t VELTRA_FiniCustomStream(void* hHandle) {
  return OnCustomStore(hHandle, [](CTransformProxy& p) { return p.FiniCustomStream(); });
}

VELTRA_API uint32_t VELTRA_RegisterModifyGlobalTimeCallBack(void* hHandle, ModifyGlobalTimeCallBack pfCallBack,
                                                            void* pUser) {
  return OnProxy(hHandle,
                 [&](CTransformProxy& p) { return p.RegisterModifyGlobalTimeCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_RegisterPackInfoCallBack(void* hHandle, PackInfoCallBack pfCallBack, void* pUser) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.RegisterPackInfoCallBack(pfCallBack, pUser); });
}

VELTRA_API uint32_t VELTRA_ResetPackInfo(void* hHandle, PackInitInfo* pstPackInitInfo) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.ResetPackInfo(pstPackInitInfo); });
}

VELTRA_API uint32_t VELTRA_SetGlobalTime(void* hHandle, GlobalTime* pstGlobalTime) {
  return OnProxy(hHandle, [&](CTransformProxy& p) -> uint32_t {
    if (pstGlobalTime == nullptr) return VELTRA_E_PARA;
    return p.SetGlobalTime(pstGlobalTime);
  });
}

VELTRA_API uint32_t VELTRA_AutoSwitch(void* hHandle, AutoSwitchPara* pstPara) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.AutoSwitch(pstPara); });
}

VELTRA_API uint32_t VELTRA_ManualSwitch(void* hHandle, const char* szTgtPath) {
  return OnProxy(hHandle, [&](CTransformProxy& p) { return p.ManualSwitch(szTgtPath); });
}

}  // extern "C"
