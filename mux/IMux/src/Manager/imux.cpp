// The C functions behind an IMux handle. Nothing is thrown across them.
#include "imux.h"

#include <new>

#include "imux_manager.h"

using vt::imux::CIMUXManager;

namespace {

// The handle is the manager pointer itself and the cast checks nothing, so pass only null or a
// value that came from IMUX_Create and has not been destroyed.
CIMUXManager* M(void* h) { return static_cast<CIMUXManager*>(h); }

}  // namespace

extern "C" {

// A failed allocation gives a null handle instead of an exception; the status functions that take
// a handle answer it with IMUX_E_NOT_READY, and IMUX_Destroy accepts it because deleting null does
// nothing.
void* IMUX_Create(void) { return new (std::nothrow) CIMUXManager(); }

void IMUX_Destroy(void* h) { delete M(h); }

uint32_t IMUX_InputData(void* h, MuxFramePara* para, OutData* data) {
  return IMUX_InputData_Ex(h, para, nullptr, data);
}

uint32_t IMUX_InputData_Ex(void* h, MuxFramePara* para, MuxFrameExtra* extra, OutData* data) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  if (para == nullptr || data == nullptr) return IMUX_E_PARA;
  try {
    // pData and nDataLen go on unchecked, because a null pData is valid input when it marks a
    // missing inner frame; the manager tells the cases apart.
    return M(h)->InputData(para, extra, data->pData, data->nDataLen);
  } catch (...) {
    // An exception must not reach a C caller, so whatever its type it becomes IMUX_E_MEMORY; that
    // status alone does not prove that an allocation failed.
    return IMUX_E_MEMORY;
  }
}

uint32_t IMUX_OutputData(void* h, MuxOutputInfo* info, OutData* data) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  if (info == nullptr || data == nullptr) return IMUX_E_PARA;
  // There is no current muxer until an input has found or created one. Output comes from the muxer
  // that the last input selected, so with several keys on one handle, take all pieces of a frame
  // before giving input under another key.
  if (M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->GetOutputData(info, &data->pData, &data->nDataLen);
}

uint32_t IMUX_OutputDataParts(void* h, MuxOutputInfo* info, MuxPieceParts* parts) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  if (info == nullptr || parts == nullptr) return IMUX_E_PARA;
  if (M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->GetOutputParts(info, parts);
}

uint32_t IMUX_SetStreamEnd(void* h) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  return M(h)->SetStreamEnd();
}

uint32_t IMUX_GetIndex(void* h, OutData* data) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  if (data == nullptr) return IMUX_E_PARA;
  if (M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->GetIndex(&data->pData, &data->nDataLen);
}

uint32_t IMUX_GetFileHeader(void* h, OutData* data) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  if (data == nullptr) return IMUX_E_PARA;
  if (M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->GetFileHeader(&data->pData, &data->nDataLen);
}

uint32_t IMUX_SetEncryptKey(void* h, const uint8_t* key, uint32_t len) {
  // Works before the first input, as the manager keeps the key and hands it over with each frame.
  if (h == nullptr) return IMUX_E_NOT_READY;
  return M(h)->SetEncryptKey(key, len);
}

uint32_t IMUX_SetFMP4Para(void* h, const uint32_t* para) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  return M(h)->SetFMP4Para(para);
}

uint32_t IMUX_BuildSegmentIndex(void* h) {
  if (h == nullptr || M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->BuildSegmentIndex();
}

uint32_t IMUX_SetDetailCallBack(void* h, ImuxDetailCallBack cb, void* user) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  return M(h)->SetDetailCallBack(cb, user);
}

uint32_t IMUX_SetOption(void* h, uint32_t option) {
  if (h == nullptr) return IMUX_E_NOT_READY;
  return M(h)->SetOption(option);
}

uint32_t IMUX_Seek(void* h, MuxFramePara* para) {
  if (h == nullptr || M(h)->current() == nullptr) return IMUX_E_NOT_READY;
  return M(h)->current()->Seek(para);
}

uint32_t IMUX_GetVersion(void) { return IMUX_VERSION; }

}  // extern "C"
