// The application's private-data units and the custom stream, carried to
// the mux-side manager.
#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"

// Forwards private data and the custom stream's calls to m_pcPack, whose result goes back
// unchanged. Private data must first pass checks on arguments, source kind and running state; the
// custom stream calls need only that m_pcPack exists.
uint32_t CTransformProxy::InputPrivateData(uint32_t dwType, uint32_t dwTimeStamp, const uint8_t* pData,
                                           uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::InputPrivateData";
  if (pData == nullptr || dwDataLen == 0) {
    PROXY_LOG(5, kTag, "[InputPrivateData failed,errcode:%x]", VELTRA_E_PARA);
    return VELTRA_E_PARA;
  }
  if (SourceIsFile()) {
    PROXY_LOG(5, kTag, "[Type unsupported, Source is file format\n]");
    return VELTRA_E_SUPPORT;
  }
  // Start can return VELTRA_OK while the source still awaits recognition and no manager is built,
  // so this error remains possible after it.
  if (!IsRunning() || m_pcPack == nullptr) {
    PROXY_LOG(5, kTag, "[Not allow to set config before VELTRA_Start: %x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  PROXY_LOG(1, kTag, "[InputPrivateData: %x, %x, %x]", dwType, dwTimeStamp, dwDataLen);
  return m_pcPack->InputPrivateData(dwType, dwTimeStamp, pData, dwDataLen);
}

// Running state is not tested here, so this works before Start once the managers exist.
uint32_t CTransformProxy::InitCustomStream() {
  return m_pcPack != nullptr ? m_pcPack->InitCustomStream() : VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::StartCustomStream() {
  return m_pcPack != nullptr ? m_pcPack->StartCustomStream() : VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::InputCustomStream(const CustomStreamData* pstData) {
  return m_pcPack != nullptr ? m_pcPack->InputCustomStream(pstData) : VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::StopCustomStream() {
  return m_pcPack != nullptr ? m_pcPack->StopCustomStream() : VELTRA_E_PRECONDITION;
}

// The proxy keeps no record of the custom stream's stage, so calls in any order reach the manager.
uint32_t CTransformProxy::FiniCustomStream() {
  return m_pcPack != nullptr ? m_pcPack->FiniCustomStream() : VELTRA_E_PRECONDITION;
}
