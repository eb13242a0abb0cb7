/*
 * Exposes the demuxer as C functions over an opaque handle, which is a CIDMXManager that
 * IDMX_Create allocates and IDMX_Destroy deletes. The other calls that take a handle check it and
 * their required records for null, then pass the work and the result code straight through. Where
 * a call checks both, the record comes first, so two nulls give IDMX_E_PARA and not IDMX_E_HANDLE.
 */
#include "IDemux.h"

#include <new>

#include "Manager/IDMXManager.h"

namespace {
// The cast checks nothing, so h must be a pointer that IDMX_Create handed out and IDMX_Destroy has
// not yet deleted.
CIDMXManager* M(void* h) { return static_cast<CIDMXManager*>(h); }
}  // namespace

extern "C" {

uint32_t IDMX_GetVersion(void) { return IDMX_VERSION; }

uint32_t IDMX_Create(IdmxCreatePara* pstPara, void** ppHandle) {
  if (pstPara == nullptr || ppHandle == nullptr) return IDMX_E_PARA;
  CIDMXManager* pMgr = nullptr;
  uint32_t r;
  // Exceptions from the allocation or from Init become IDMX_E_CREATE here, so none crosses the C
  // boundary.
  try {
    pMgr = new CIDMXManager();
    r = pMgr->Init(pstPara);
  } catch (...) {
    r = IDMX_E_CREATE;
  }
  if (r != IDMX_OK) {
    // pMgr is still null when the allocation itself threw, and deleting null does nothing.
    // *ppHandle keeps its old value on failure.
    delete pMgr;
    return r;
  }
  *ppHandle = pMgr;
  return IDMX_OK;
}

uint32_t IDMX_Destroy(void* pHandle) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  const uint32_t r = M(pHandle)->Release();
  // A manager that fails to release is not deleted, so the handle stays valid and the call can be
  // repeated.
  if (r != IDMX_OK) return r;
  delete M(pHandle);
  return IDMX_OK;
}

uint32_t IDMX_InputData(void* pHandle, IdmxInputData* pstInput) {
  if (pstInput == nullptr) return IDMX_E_PARA;
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->InputData(pstInput->pData, pstInput->nSize, &pstInput->nRemaining);
}

uint32_t IDMX_OutputData(void* pHandle, DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra) {
  if (pstFrame == nullptr || pstExtra == nullptr) return IDMX_E_PARA;
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->OutputData(pstFrame, pstExtra);
}

uint32_t IDMX_SetDecryptKey(void* pHandle, const uint8_t* pbyKey, uint32_t nKeyBits, uint32_t nMode) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->SetDecryptKey(pbyKey, nKeyBits, nMode);
}

uint32_t IDMX_Reset(void* pHandle, uint32_t nMode) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->Reset(nMode);
}

uint32_t IDMX_Seek(void* pHandle, IdmxSeekPara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->Seek(pstPara);
}

uint32_t IDMX_SetGlobalTime(void* pHandle, const GlobalTime16* pstTime) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->SetGlobalTime(pstTime);
}

uint32_t IDMX_EnableLocalTime(void* pHandle) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->EnableLocalTime();
}

uint32_t IDMX_SetOption(void* pHandle, uint32_t nCode, uint32_t nArg) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->SetOption(nCode, nArg);
}

uint32_t IDMX_GetProgress(void* pHandle) {
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->GetProgress();
}

uint32_t IDMX_GetStreamInfo(void* pHandle, StreamInfoTable* pstTable) {
  if (pstTable == nullptr) return IDMX_E_PARA;
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->GetStreamInfo(pstTable);
}

uint32_t IDMX_SetErrorCallBack(void* pHandle, IdmxMessageCallback fn, const uint8_t* pbyMinLevel, void* pUser) {
  if (fn == nullptr) return IDMX_E_PARA;
  if (pHandle == nullptr) return IDMX_E_HANDLE;
  return M(pHandle)->SetErrorCallBack(fn, pbyMinLevel, pUser);
}

}  // extern "C"
