// Stream input, start and stop, and the callbacks and settings of a running
// transform proxy.
#include <cstring>

#include "DMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"

uint32_t CTransformProxy::InputData(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::InputData";
  if (m_dwFileModeBits & 2u) {
    PROXY_LOG(5, kTag, "[Type unsupported, Source is file format\n]");
    return VELTRA_E_SUPPORT;
  }
  if (pData == nullptr) {
    if (dwDataLen == 0xFFFFFFFFu && m_enTgtType == SYSTEM_MPEG4) {
      // The MP4 finish marker: the target is completed now.
      if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
      m_bEndMarkerGiven = 1;
      return m_pcPack->InputData(nullptr, 0xFFFFFFFFu, nullptr, nullptr);
    }
    PROXY_LOG(5, kTag, "[Parameter error, pointer pData is NULL!]");
    return VELTRA_E_PARA;
  }
  if (dwType > 7) {
    PROXY_LOG(5, kTag, "[Parameter error, stream type error!]");
    return VELTRA_E_PARA;
  }
  if (dwDataLen == 0) {
    PROXY_LOG(5, kTag, "[Parameter error, data length is 0]");
    return VELTRA_E_PARA;
  }
  // Sources without a usable header are recognised by the inspection road,
  // and raw frames by the raw-frame road; neither is connected yet.
  if (m_bNeedInspect) return VELTRA_E_SUPPORT;
  if (m_pcDemux == nullptr) {
    PROXY_LOG(5, kTag, "[InputData failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (!IsRunning()) {
    if (m_bStartedOnce) {
      PROXY_LOG(5, kTag, "[InputData failed,errcode:%x]", VELTRA_E_STOP);
      return VELTRA_E_STOP;
    }
    PROXY_LOG(5, kTag, "[InputData failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (dwType != STREAM_DATA) return VELTRA_E_SUPPORT;
  if (m_bCapacitySaved) m_pcDemux->SetOptionMode(m_dwSavedCapacity);
  m_bEndMarkerGiven = 0;
  return m_pcDemux->InputData(dwType, pData, dwDataLen);
}

uint32_t CTransformProxy::Start(const char* szSrcPath, const char* szTgtPath) {
  static const char kTag[] = "CTransformProxy::Start";
  if (IsRunning()) {
    PROXY_LOG(5, kTag, "[Pre-conditions not met, multiple starts are not allowed!]");
    return VELTRA_E_PRECONDITION;
  }
  // A source file is read by the file-mode road, not connected yet.
  if (szSrcPath != nullptr) return VELTRA_E_SUPPORT;
  if (HasManagers()) {
    if (m_bCapacitySaved) EnableCapacity(m_dwSavedCapacity);
    m_nStatus = VL_TRANS;
    PROXY_LOG(2, kTag, "[VL_TRANS!!!]");
    if (szTgtPath != nullptr) {
      uint32_t ret = m_pcPack->StartFileMode(szTgtPath);
      if (ret != VELTRA_OK) return ret;
      m_dwFileModeBits |= 1u;
      m_stErrDetail.byTargetFile = 1;
    }
    m_pcPack->SetStatus(VL_TRANS);
    m_pcDemux->SetStatus(VL_TRANS);
    m_bStartedOnce = 1;
    return VELTRA_OK;
  }
  if (!m_bNeedInspect) {
    PROXY_LOG(5, kTag,
              "[Pre-conditions not met, pointer m_pcDemux or m_pcPack is NULL and m_bNeedInspect is false!]");
    return VELTRA_E_PRECONDITION;
  }
  // Kept for the start that follows recognition of the first data.
  if (szTgtPath != nullptr) {
    std::strncpy(m_szDeferredTgtPath, szTgtPath, sizeof(m_szDeferredTgtPath) - 1);
    m_szDeferredTgtPath[sizeof(m_szDeferredTgtPath) - 1] = '\0';
    m_pszDeferredTgtPath = m_szDeferredTgtPath;
  } else {
    m_szDeferredTgtPath[0] = '\0';
    m_pszDeferredTgtPath = nullptr;
  }
  return VELTRA_OK;
}

uint32_t CTransformProxy::Stop() {
  static const char kTag[] = "CTransformProxy::Stop";
  if (!HasManagers()) {
    PROXY_LOG(5, kTag, "[Stop failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_OK;
  }
  if (!IsRunning()) return VELTRA_E_PRECONDITION;
  m_nStatus = VL_STOP;
  PROXY_LOG(2, kTag, "[VL_STOP!!!]");
  uint32_t dwDemuxRet = VELTRA_OK;
  if (!m_bEndMarkerGiven) {
    dwDemuxRet = m_pcDemux->Stop();
    if (dwDemuxRet != VELTRA_OK) PROXY_LOG(5, kTag, "[Demux Stop failed,errcode:%x]", dwDemuxRet);
  }
  uint32_t ret = m_pcPack->Stop();
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[Pack Stop failed,errcode:%x]", ret);
    return ret;
  }
  m_dwFileModeBits = 0;
  return dwDemuxRet;
}

uint32_t CTransformProxy::EnableCapacity(uint32_t dwCode) {
  static const char kTag[] = "CTransformProxy::EnableCapacity";
  if (IsRunning() && (m_dwFileModeBits & 2u)) {
    PROXY_LOG(5, kTag, "[Not allow to EnableCapacity after VELTRA_Start: %x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (HasManagers()) {
    switch (dwCode) {
      case 0:
        return VELTRA_OK;
      case 2: case 3: case 5: case 7:
        m_pcPack->EnableCapacity(dwCode);
        return VELTRA_OK;
      case 4: case 6: case 8:
        m_pcDemux->EnableCapacity(dwCode);
        return VELTRA_OK;
      default:
        PROXY_LOG(5, kTag, "[Enable capacity %d failed\xEF\xBC\x8C" "function not support, errcode:%x]",
                  dwCode, VELTRA_E_SUPPORT);
        return VELTRA_E_SUPPORT;
    }
  }
  if (m_bNeedInspect) {
    m_dwSavedCapacity = dwCode;
    m_bCapacitySaved = 1;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[EnableCapacity %d failed,errcode:%x]", dwCode, VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::RegisterOutputDataCallBack(OutputDataCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterOutputDataCallBack";
  if (IsRunning() && pfCallBack == nullptr) {
    PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (HasManagers()) {
    m_bCallBacksRegistered = 1;
    m_pcDemux->SetOutputCallBack(pfCallBack, pUser);
    m_pcPack->SetOutputCallBack(pfCallBack, pUser);
    return VELTRA_OK;
  }
  if (m_bNeedInspect) {
    m_pfOutputCallBack = pfCallBack;
    m_pOutputUser = pUser;
    return VELTRA_OK;
  }
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::RegisterDetailDataCallBack(DetailDataCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterOutputDataCallBack";
  if (IsRunning() && pfCallBack == nullptr) {
    PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (HasManagers()) {
    m_bCallBacksRegistered = 1;
    m_pcPack->SetDetailCallBack(pfCallBack, pUser);
    m_pcDemux->SetDetailCallBack(pfCallBack, pUser);
    return VELTRA_OK;
  }
  if (m_bNeedInspect) {
    m_pfDetailCallBack = pfCallBack;
    m_pDetailUser = pUser;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::RegisterErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterErrDetailCallBack";
  if (pfCallBack == nullptr) PROXY_LOG(4, kTag, "[RegisterErrDetailCallBack cancel]");
  m_pfErrDetailCallBack = pfCallBack;
  if (m_pcDemux != nullptr) {
    m_pcDemux->SetErrDetailCallBack(pfCallBack, pUser, &m_stErrDetail);
    if (m_pcPack != nullptr) m_pcPack->SetErrDetailCallBack(pfCallBack, pUser, &m_stErrDetail);
    return VELTRA_OK;
  }
  if (m_bNeedInspect) {
    m_pErrDetailUser = pUser;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[RegisterErrDetailCallBack failed2, errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}
