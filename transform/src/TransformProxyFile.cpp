// Start and stop of the transform proxy, and the recognition of a source
// file given to a handle created without a usable header.
#include <cstring>

#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"
#include "media_inspect.h"
#include "video_analysis.h"

namespace {

constexpr uint32_t kFileInspectSize = 0x200000;

}  // namespace

uint32_t CTransformProxy::Start(const char* szSrcPath, const char* szTgtPath) {
  static const char kTag[] = "CTransformProxy::Start";
  if (IsRunning()) {
    PROXY_LOG(5, kTag, "[Pre-conditions not met, multiple starts are not allowed!]");
    return VELTRA_E_PRECONDITION;
  }
  if (m_pcDemux == nullptr && m_pcFFDemux == nullptr && m_pcPack == nullptr && m_bNeedInspect &&
      szSrcPath != nullptr) {
    const uint32_t ret = CreateHeadleByFileInspect(szSrcPath);
    if (ret != VELTRA_OK) return ret;
  }
  if (HasManagers()) {
    if (m_bCapacitySaved) EnableCapacity(m_dwSavedCapacity);
    // From here a failure leaves the handle running until VELTRA_Stop.
    m_nStatus = VL_TRANS;
    PROXY_LOG(2, kTag, "[VL_TRANS!!!]");
    if (szTgtPath != nullptr) {
      const uint32_t ret = m_pcPack->StartFileMode(szTgtPath);
      if (ret != VELTRA_OK) return ret;
      m_dwFileModeBits |= 1u;
      m_stErrDetail.byTargetFile = 1;
    }
    m_pcPack->SetStatus(VL_TRANS);
    if (szSrcPath != nullptr) {
      uint32_t ret;
      if (m_pcDemux != nullptr) {
        m_pcDemux->SetInternalErrInfoCallBack(m_pfInternalErr, m_adwInternalFilter, m_pInternalErrUser);
        ret = m_pcDemux->StartFileMode(szSrcPath);
      } else {
        ret = m_pcFFDemux->StartFileMode(szSrcPath);
      }
      if (ret != VELTRA_OK) {
        PROXY_LOG(5, kTag, "[StartFileMode failed, errcode:%x]", ret);
        return ret;
      }
      m_dwFileModeBits |= 2u;
    }
    if (m_pcDemux != nullptr) m_pcDemux->SetStatus(VL_TRANS);
    else m_pcFFDemux->SetStatus(VL_TRANS);
    if (m_stLogSettings.byLogSwitch != 0 || m_stLogSettings.byDumpSwitch != 0) {
      LogSettings stCopy = m_stLogSettings;
      ApplyLogSettings(&stCopy);
    }
    if (m_bAutoSwitchOn && (m_dwFileModeBits & 1u)) {
      const uint32_t ret = StartAutoSwitch();
      if (ret != VELTRA_OK) {
        PROXY_LOG(5, kTag, "[StartAutoSwitch failed, errcode:%x]", ret);
        return ret;
      }
      PROXY_LOG(2, kTag, "[StartAutoSwitch success]");
    }
    m_bStartedOnce = 1;
    return VELTRA_OK;
  }
  if (!m_bNeedInspect) {
    PROXY_LOG(5, kTag,
              "[Pre-conditions not met, pointer m_pcDemux or m_pcPack is NULL and m_bNeedInspect is false!]");
    return VELTRA_E_PRECONDITION;
  }
  // Kept whole for the start that follows recognition of the first data.
  if (szTgtPath != nullptr) {
    m_sDeferredTgtPath = szTgtPath;
    m_pszDeferredTgtPath = m_sDeferredTgtPath.c_str();
  } else {
    m_sDeferredTgtPath.clear();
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
  // The thread is woken and gone before the managers stop: no switch
  // request arrives after this.
  JoinAutoSwitchThread();
  uint32_t dwDemuxRet = VELTRA_OK;
  if (m_pcFFDemux != nullptr) {
    // After the finish marker nothing more is fed; the worker never outlives Stop.
    if (m_bEndMarkerGiven) m_pcFFDemux->StopWorker();
    else dwDemuxRet = m_pcFFDemux->Stop();
    if (dwDemuxRet != VELTRA_OK) PROXY_LOG(5, kTag, "[FFDemux Stop failed,errcode:%x]", dwDemuxRet);
  } else if (!m_bEndMarkerGiven) {
    // Joins the file worker, then flushes the frames the demuxer holds.
    dwDemuxRet = m_pcDemux->Stop();
    if (dwDemuxRet != VELTRA_OK) PROXY_LOG(5, kTag, "[Demux Stop failed,errcode:%x]", dwDemuxRet);
  } else {
    // No flush after the finish marker, but a file worker never outlives Stop.
    m_pcDemux->StopFileWorker();
  }
  // A source that gave bytes but not one frame leaves no target behind.
  const bool bNothing = dwDemuxRet == VELTRA_E_INSPECT;
  const uint32_t ret = m_pcPack->Stop(bNothing);
  // A switch asked for and not carried out belongs to this run only.
  m_pcPack->DropSwitch();
  if (ret != VELTRA_OK && !bNothing) {
    PROXY_LOG(5, kTag, "[Pack Stop failed,errcode:%x]", ret);
    return ret;
  }
  m_bAutoSwitchOn = 0;
  std::memset(&m_stAutoSwitch, 0, sizeof(m_stAutoSwitch));
  m_dwFileModeBits = 0;
  return dwDemuxRet;
}

uint32_t CTransformProxy::CreateHeadleByFileInspect(const char* szSrcPath) {
  static const char kTag[] = "CTransformProxy::CreateHeadleByFileInspect";
  if (szSrcPath == nullptr) return VELTRA_E_PARA;
  // The file is inspected in a buffer of its own; stream bytes collected
  // before have no part in it and are dropped.
  DropCollected();
  if (m_vecInspectBuf.size() < kFileInspectSize) {
    try {
      m_vecInspectBuf.assign(kFileInspectSize, 0);
    } catch (...) {
      Release();
      PROXY_LOG(5, kTag, "[CreateHeadleByFileInspect failed,errcode:%x]", VELTRA_E_RESOURCE);
      return VELTRA_E_RESOURCE;
    }
  }
  MediaInfoHeader stHeader;
  std::memset(&stHeader, 0, sizeof(stHeader));
  InspectMediaInfo stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  const uint32_t dwMode = m_stInspectConfig.enInspectMode;
  bool bFound = false;
  if (dwMode != INSPECT_FFMPEG_RAW &&
      Media_Inspect_File(szSrcPath, &stInfo, m_vecInspectBuf.data(), kFileInspectSize) == kMediaInspectOk) {
    const uint32_t ret = GetMediaInfo(&stInfo, &stHeader);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[GetMediaInfo failed, errcode:%x]", ret);
      return ret;
    }
    bFound = true;
  }
  bool bFFmpeg = false;
  if (!bFound && dwMode != INSPECT_OWN_RAW) {
    const uint32_t ret = InspectFileByFFmpeg(szSrcPath);
    if (ret == VELTRA_OK) bFFmpeg = true;
    else if (ret == VELTRA_E_SUPPORT) return ret;
  }
  if (!bFound && !bFFmpeg) {
    // Raw elementary-stream probe over the start of the file.
    ZV_FILE_HANDLE hFile = ZV_OpenFile(szSrcPath, ZV_FILE_MODE_READ);
    if (hFile == nullptr) {
      PROXY_LOG(5, kTag, "[FileInspect open file failed, errcode:%x]", 0u);
      return VELTRA_E_FILE;
    }
    const uint32_t dwGot = ZV_ReadFile(hFile, kFileInspectSize, m_vecInspectBuf.data());
    ZV_CloseFile(hFile);
    if (dwGot == 0) return VELTRA_E_INSPECT;
    uint32_t dwCodec = 0;
    CodecInfoFast stCodec;
    std::memset(&stCodec, 0, sizeof(stCodec));
    if (Rawdata_Inspect_Stream(m_vecInspectBuf.data(), dwGot, &dwCodec, &stCodec) != 0) {
      PROXY_LOG(5, kTag, "[File_Inspect_v10 failed, errcode:%x]", VELTRA_E_INSPECT);
      return VELTRA_E_INSPECT;
    }
    std::memcpy(stHeader.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
    stHeader.wVersion = 0x0102;
    stHeader.wSystemFormat = SYSTEM_RAW;
    stHeader.wVideoCodec = static_cast<uint16_t>(dwCodec);
    stHeader.wAudioCodec = 0;
    if (dwCodec != VIDEO_H264 && dwCodec != VIDEO_H265) {
      PROXY_LOG(5, kTag, "[GetMediaInfo failed, errcode:%x]", VELTRA_E_PARA);
      return VELTRA_E_SUPPORT;
    }
  }
  if (!bFFmpeg) {
    // The header stays a member for the life of the managers.
    const uint32_t ret = TakeInspectedHeader(stHeader);
    if (ret != VELTRA_OK) return ret;
  }
  uint32_t ret = InitSource(&m_stSrcRecord);
  if (ret != VELTRA_OK) return ret;
  SetHandle(m_hHandle);
  return ReplaySavedSettings(false);
}

uint32_t CTransformProxy::ReplaySavedSettings(bool bInternalErrCallBack) {
  static const char kTag[] = "CTransformProxy::Init";
  uint32_t ret;
  if (m_bTimeSaved) {
    ret = SetGlobalTime(&m_stSavedTime);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[SetGlobalTime failed, errcode:%x]", ret);
      return ret;
    }
  }
  if (m_bKeySaved) {
    if (m_bDecryptSet) {
      ret = SetEncryptKey(m_enDecryptType, m_abyDecryptKey, m_dwDecryptKeyBits);
      if (ret != VELTRA_OK) {
        PROXY_LOG(5, kTag, "[SetEncryptKey failed,m_enDecryptType:%d, errcode:%x]", m_enDecryptType, ret);
        return ret;
      }
    }
    if (m_bEncryptSet) {
      ret = SetEncryptKey(m_enEncryptType, m_abyEncryptKey, m_dwEncryptKeyBits);
      if (ret != VELTRA_OK) {
        PROXY_LOG(5, kTag, "[SetEncryptKey failed,m_enEncryptType:%d, errcode:%x]", m_enEncryptType, ret);
        return ret;
      }
    }
  }
  if (m_bMediaFieldSaved) {
    ret = ModifyMediaField(m_dwMediaFieldType, m_fMediaFieldValue);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[ModifyMediaField failed, errcode:%x]", ret);
      return ret;
    }
  }
  // The output and detail callbacks in the order they were registered: the
  // later registration decides the output mode, as it does on a handle
  // with managers.
  const bool bDetailFirst = m_dwDetailSeq < m_dwOutputSeq;
  for (int i = 0; i < 2; ++i) {
    const bool bDetail = (i == 0) == bDetailFirst;
    if (bDetail && m_pfDetailCallBack != nullptr) ret = RegisterDetailDataCallBack(m_pfDetailCallBack, m_pDetailUser);
    else if (!bDetail && m_pfOutputCallBack != nullptr) ret = RegisterOutputDataCallBack(m_pfOutputCallBack, m_pOutputUser);
    else continue;
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[RegisterOutputDataCallBack failed, errcode:%x]", ret);
      return ret;
    }
  }
  if (m_bModifyTimeSaved) {
    ret = RegisterModifyGlobalTimeCallBack(m_pfModifyTime, m_pModifyTimeUser);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[RegisterModifyGlobalTimeCallBack failed, errcode:%x]", ret);
      return ret;
    }
  }
  if (m_pfPackInfo != nullptr) {
    ret = RegisterPackInfoCallBack(m_pfPackInfo, m_pPackInfoUser);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[RegisterPackInfoCallBack failed, errcode:%x]", ret);
      return ret;
    }
  }
  if (m_pfErrDetailCallBack != nullptr) {
    ret = RegisterErrDetailCallBack(m_pfErrDetailCallBack, m_pErrDetailUser);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[RegisterErrDetailCallBack failed, errcode:%x]", ret);
      return ret;
    }
  }
  // On a source file the start gives the internal-error callback instead.
  if (bInternalErrCallBack && m_pfInternalErr != nullptr && m_pcDemux != nullptr)
    m_pcDemux->SetInternalErrInfoCallBack(m_pfInternalErr, m_adwInternalFilter, m_pInternalErrUser);
  return VELTRA_OK;
}
