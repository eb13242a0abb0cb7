// Stream input, and the capacity and callback registrations of the transform
// proxy.
#include <cstring>

#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "bitstream/byte_io.h"
#include "proxy_log.h"

uint32_t CTransformProxy::InputData(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::InputData";
  if (m_dwFileModeBits & 2u) {
    PROXY_LOG(5, kTag, "[Type unsupported, Source is file format\n]");
    return VELTRA_E_SUPPORT;
  }
  // A raw video frame missing from a composite picture is signalled without data.
  const bool bMissingInner = pData == nullptr && dwDataLen == 0xFFFFFFFFu && dwType == VIDEO_DATA &&
                             m_stRawFrame.nMfiVersion != 0;
  if (pData == nullptr && !bMissingInner) {
    if (dwDataLen == 0xFFFFFFFFu && m_enTgtType == SYSTEM_MPEG4) {
      // The MP4 finish marker: the frames the demux side still holds go in
      // first, as at Stop, then the target is completed.
      if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
      if (m_pcDemux != nullptr && IsRunning()) m_pcDemux->FlushFrames();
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
  // A source without a usable header is collected until it is recognised;
  // once managers exist (also after a source file was inspected) nothing
  // more is collected.
  uint32_t dwTaken = 0;
  if (m_bNeedInspect && !HasManagers()) {
    const uint32_t ret = CollectForInspect(pData, dwDataLen, &dwTaken);
    if (ret != VELTRA_OK || !HasManagers()) return ret;
  }
  if (m_pcDemux == nullptr && m_pcFFDemux == nullptr) {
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
  // An RTP source that marks its first packet carries its SDP text there.
  const uint8_t* h = m_abyHeaderCopy;
  if (m_bSdpExpected && m_bIsMediaHeader && m_pcDemux != nullptr && vt::LoadLE16(h + 4) >= 0x0102 && vt::LoadLE16(h + 8) == SYSTEM_RTP &&
      h[25] == 0x81) {
    // A first packet no longer than its RTP header carries no text.
    if (dwDataLen <= 12) {
      PROXY_LOG(5, kTag, "[Parameter error, SDP packet of %u bytes]", dwDataLen);
      return VELTRA_E_PARA;
    }
    SdpSessionInfo stSession;
    std::memset(&stSession, 0, sizeof(stSession));
    sdp_parse(reinterpret_cast<const char*>(pData + 12), int32_t(dwDataLen - 12), &stSession);
    m_bSdpExpected = 0;
    m_pcDemux->SetPellorinMark(&stSession);
    return VELTRA_OK;
  }
  if (dwType != STREAM_DATA) return RawDemux(dwType, pData, dwDataLen);
  if (m_bCapacitySaved && m_pcDemux != nullptr) m_pcDemux->SetOptionMode(m_dwSavedCapacity);
  m_bEndMarkerGiven = 0;
  if (m_bCollectPending) return FeedCollected(dwType, pData, dwDataLen, dwTaken);
  if (m_pcFFDemux != nullptr) return m_pcFFDemux->InputData(dwType, pData, dwDataLen);
  return m_pcDemux->InputData(dwType, pData, dwDataLen);
}

uint32_t CTransformProxy::EnableCapacity(uint32_t dwCode) {
  static const char kTag[] = "CTransformProxy::EnableCapacity";
  if (IsRunning() && (m_dwFileModeBits & 2u)) {
    PROXY_LOG(5, kTag, "[Not allow to EnableCapacity after VELTRA_Start: %x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (m_pcDemux != nullptr && m_pcPack != nullptr) {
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
  if (m_bNeedInspect || m_pcFFDemux != nullptr) {
    // Kept: the FFmpeg road has no capacities of its own.
    m_dwSavedCapacity = dwCode;
    m_bCapacitySaved = 1;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[EnableCapacity %d failed,errcode:%x]", dwCode, VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

// The road the output and detail registrations share; the later of the two
// decides the output mode. Both log under the output registration's tag.
template <typename CallBack, typename Apply>
uint32_t CTransformProxy::RegisterFrameCallBack(CallBack pfCallBack, void* pUser, CallBack* ppfKept, void** ppKept,
                                                uint32_t* pdwSeq, bool bLogRefusal, Apply apply) {
  static const char kTag[] = "CTransformProxy::RegisterOutputDataCallBack";
  if (IsRunning() && pfCallBack == nullptr) {
    PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (HasManagers()) {
    m_bCallBacksRegistered = 1;
    apply();
    return VELTRA_OK;
  }
  if (m_bNeedInspect) {
    *ppfKept = pfCallBack;
    *ppKept = pUser;
    *pdwSeq = ++m_dwCallBackSeq;  // the replay keeps the order of registration
    return VELTRA_OK;
  }
  if (bLogRefusal) PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::RegisterOutputDataCallBack(OutputDataCallBack pfCallBack, void* pUser) {
  return RegisterFrameCallBack(pfCallBack, pUser, &m_pfOutputCallBack, &m_pOutputUser, &m_dwOutputSeq, false, [&] {
    if (m_pcDemux != nullptr) m_pcDemux->SetOutputCallBack(pfCallBack, pUser);
    m_pcPack->SetOutputCallBack(pfCallBack, pUser);
  });
}

uint32_t CTransformProxy::RegisterDetailDataCallBack(DetailDataCallBack pfCallBack, void* pUser) {
  return RegisterFrameCallBack(pfCallBack, pUser, &m_pfDetailCallBack, &m_pDetailUser, &m_dwDetailSeq, true, [&] {
    m_pcPack->SetDetailCallBack(pfCallBack, pUser);
    if (m_pcDemux != nullptr) m_pcDemux->SetDetailCallBack(pfCallBack, pUser);
  });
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
  // The FFmpeg road reports what the mux side finds.
  if (m_pcFFDemux != nullptr && m_pcPack != nullptr) {
    m_pcPack->SetErrDetailCallBack(pfCallBack, pUser, &m_stErrDetail);
    return VELTRA_OK;
  }
  if (m_bNeedInspect) {
    m_pErrDetailUser = pUser;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[RegisterErrDetailCallBack failed2, errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}
