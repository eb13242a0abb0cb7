// The pack-info callbacks, the library's own time-stamp rewrite, the start of
// the absolute time and the modify-global-time callback.
#include <climits>
#include <cstring>
#include <ctime>

#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"

// Routes the pack-info, start-time and modify-time settings to the demux and mux managers once
// these exist, and keeps them in members while the source still awaits inspection. The built-in
// time-stamp rewrite is one such pack-info callback: the static function gets the proxy back from
// its user pointer and hands the record to m_cRewrite. m_pfPackInfo and m_pPackInfoUser hold the
// callback in force, and m_stPackInit the settings last given to the rewrite. ResetPackInfo and
// SetGlobalTime must come before the transform runs.
void CTransformProxy::VELTRAPackInfoCbf(PackInfo* pstInfo, void* pUser) {
  if (pUser == nullptr) return;
  static_cast<CTransformProxy*>(pUser)->m_cRewrite.Apply(pstInfo);
}

// Without a mux manager the three zeros are still passed on to the rewrite.
void CTransformProxy::TakeSourceAudio() {
  uint32_t dwCodec = 0, dwRate = 0, dwBits = 0;
  if (m_pcPack != nullptr) m_pcPack->GetSourceAudio(&dwCodec, &dwRate, &dwBits);
  m_cRewrite.SetSourceAudio(dwCodec, dwRate, dwBits);
}

void CTransformProxy::RegisterOwnRewrite(const char* szTag) {
  // A callback that is already set wins and nothing is changed. One registered as null does not
  // count, so the built-in rewrite can still take its place.
  if (m_pfPackInfo != nullptr) {
    PROXY_LOG(5, szTag, "[Already Registered PackInfoCallBack ,errcode:%x]", VELTRA_E_PRECONDITION);
    return;
  }
  // Fields not named below reach Configure as zero.
  std::memset(&m_stPackInit, 0, sizeof(m_stPackInit));
  m_stPackInit.dwJumpTolerance = 1000;
  m_stPackInit.dwStartAtZero = 1;
  m_cRewrite.Configure(m_stPackInit);
  m_pfPackInfo = &CTransformProxy::VELTRAPackInfoCbf;
  m_pPackInfoUser = this;
  if (m_pcPack != nullptr) m_pcPack->RegisterPackInfoCallBack(m_pfPackInfo, m_pPackInfoUser);
}

uint32_t CTransformProxy::ResetPackInfo(const PackInitInfo* pstInfo) {
  static const char kTag[] = "CTransformProxy::ResetPackInfo";
  // The running state is tested before the pointer, so a null argument during a run also returns
  // VELTRA_E_PRECONDITION.
  if (IsRunning()) {
    PROXY_LOG(5, kTag, "[Pre-conditions not met, VL_TRANS == m_nStatus, errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (pstInfo == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer pPackInitInfo is NULL!]");
    return VELTRA_E_PARA;
  }
  // A refusal comes before anything is taken, so it leaves the rewrite as it was.
  if (m_pcPack != nullptr && m_pfPackInfo != nullptr && m_dwSrcSystemFormat != SYSTEM_DHAV) {
    PROXY_LOG(5, kTag, "[Already Registered PackInfoCallBack ,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (m_pcPack == nullptr && !m_bNeedInspect) {
    PROXY_LOG(5, kTag, "[RegisterPackInfoCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  m_stPackInit = *pstInfo;
  m_cRewrite.Configure(m_stPackInit);
  // With a DHAV source, or before a mux manager exists, this takes the place of a callback
  // registered earlier.
  m_pfPackInfo = &CTransformProxy::VELTRAPackInfoCbf;
  m_pPackInfoUser = this;
  if (m_pcPack == nullptr) return VELTRA_OK;  // registered by the replay
  m_pcPack->RegisterPackInfoCallBack(m_pfPackInfo, m_pPackInfoUser);
  PROXY_LOG(2, kTag, "[ResetPackInfo]");
  return VELTRA_OK;
}

// Replaces the current callback without a check for an earlier one. Null is accepted and empties
// m_pfPackInfo, after which RegisterOwnRewrite and ResetPackInfo no longer see a callback in the
// way.
uint32_t CTransformProxy::RegisterPackInfoCallBack(PackInfoCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterPackInfoCallBack";
  if (m_pcPack != nullptr) {
    PROXY_LOG(2, kTag, "[RegisterPackInfoCallBack]");
    m_pfPackInfo = pfCallBack;
    m_pPackInfoUser = pUser;
    return m_pcPack->RegisterPackInfoCallBack(pfCallBack, pUser);
  }
  if (m_bNeedInspect) {
    m_pfPackInfo = pfCallBack;
    m_pPackInfoUser = pUser;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[RegisterPackInfoCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

// Validates by a round trip: mktime normalises fields that are out of range, so a date that does
// not exist comes back changed. For example, 31 April returns as 1 May, and day 1 against 31 is
// refused.
uint32_t CTransformProxy::CheckCalendarTime(const GlobalTime* t) {
  static const char kTag[] = "CTransformProxy::SetGlobalTime";
  if (t->dwMs >= 1000) {
    PROXY_LOG(5, kTag, "[Parameter error, pstGlobalTime->dwMs >= 1000!]");
    return VELTRA_E_PARA;
  }
  // A field the calendar's int cannot hold would not come back unchanged.
  const uint32_t dwMax = static_cast<uint32_t>(INT_MAX);
  if (t->dwYear > dwMax || t->dwMonth > dwMax || t->dwDay > dwMax || t->dwHour > dwMax || t->dwMinute > dwMax ||
      t->dwSecond > dwMax) {
    PROXY_LOG(5, kTag, "[Parameter error, time is invalid and is not equal to the original value!]");
    return VELTRA_E_PARA;
  }
  struct tm stTm;
  std::memset(&stTm, 0, sizeof(stTm));
  // The subtraction is done in 64 bits, so a year or month of 0 gives -1900 or -1 instead of
  // wrapping around. Month 0 then returns as December of the year before and fails the comparison.
  stTm.tm_year = static_cast<int>(static_cast<int64_t>(t->dwYear) - 1900);
  stTm.tm_mon = static_cast<int>(static_cast<int64_t>(t->dwMonth) - 1);
  stTm.tm_mday = static_cast<int>(t->dwDay);
  stTm.tm_hour = static_cast<int>(t->dwHour);
  stTm.tm_min = static_cast<int>(t->dwMinute);
  stTm.tm_sec = static_cast<int>(t->dwSecond);
  // A negative value lets mktime decide whether daylight saving applies at that local time.
  stTm.tm_isdst = -1;
  const time_t tResult = mktime(&stTm);
  // mktime returns -1 on failure. The test also refuses local times at or before the start of 1970
  // in UTC.
  if (tResult < 1) {
    PROXY_LOG(5, kTag, "[Parameter error, time correction failed!]");
    return VELTRA_E_PARA;
  }
  // The hour is not compared for equality, because mktime may move a time that falls in a
  // daylight-saving gap. Hour 24 still fails, as it becomes hour 0 of the next day and the day
  // differs.
  if (static_cast<int64_t>(stTm.tm_year) + 1900 != static_cast<int64_t>(t->dwYear) ||
      static_cast<int64_t>(stTm.tm_mon) + 1 != static_cast<int64_t>(t->dwMonth) ||
      static_cast<int64_t>(stTm.tm_mday) != static_cast<int64_t>(t->dwDay) ||
      static_cast<int64_t>(stTm.tm_min) != static_cast<int64_t>(t->dwMinute) ||
      static_cast<int64_t>(stTm.tm_sec) != static_cast<int64_t>(t->dwSecond) || t->dwHour >= 25) {
    PROXY_LOG(5, kTag, "[Parameter error, time is invalid and is not equal to the original value!]");
    return VELTRA_E_PARA;
  }
  return VELTRA_OK;
}

uint32_t CTransformProxy::SetGlobalTime(const GlobalTime* pstTime) {
  static const char kTag[] = "CTransformProxy::SetGlobalTime";
  if (m_pcDemux != nullptr || m_pcFFDemux != nullptr) {
    if (IsRunning()) {
      PROXY_LOG(5, kTag, "[Pre-conditions not met, VL_TRANS == m_nStatus]");
      return VELTRA_E_PRECONDITION;
    }
    if (pstTime == nullptr) {
      PROXY_LOG(5, kTag, "[Parameter error, pointer pstGlobalTime is NULL!]");
      return VELTRA_E_PARA;
    }
    // With a nonzero dwLocalClock the calendar fields are not checked here.
    if (pstTime->dwLocalClock == 0) {
      const uint32_t ret = CheckCalendarTime(pstTime);
      if (ret != VELTRA_OK) return ret;
    }
    if (m_pcDemux != nullptr) return m_pcDemux->SetGlobalTime(pstTime);
    return m_pcFFDemux->SetGlobalTime(pstTime);
  }
  if (!m_bNeedInspect) {
    PROXY_LOG(5, kTag, "[Pre-conditions not met, pointer m_pcDemux is NULL and m_bNeedInspect is false!]");
    return VELTRA_E_PRECONDITION;
  }
  if (pstTime == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer pstGlobalTime is NULL!]");
    return VELTRA_E_PARA;
  }
  // Tested when the replay gives it to the demux side.
  m_stSavedTime = *pstTime;
  // A further call before the demux side exists overwrites the saved time, so the last one counts.
  m_bTimeSaved = 1;
  return VELTRA_OK;
}

uint32_t CTransformProxy::RegisterModifyGlobalTimeCallBack(ModifyGlobalTimeCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterModifyGlobalTimeCallBack";
  // The target is tested first, so even cancelling with a null callback returns VELTRA_E_SUPPORT
  // for other targets.
  if (m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_PS_ALT) {
    PROXY_LOG(5, kTag, "[RegisterModifyGlobalTimeCallBack,errcode:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  if (m_pcPack != nullptr) {
    // The demux side is told only whether a callback is present; the callback itself goes to the
    // mux side.
    if (m_pcDemux != nullptr) m_pcDemux->SetModifyGlobalTimeFlag(pfCallBack != nullptr ? 1u : 0u);
    return m_pcPack->RegisterModifyGlobalTimeCallBack(pfCallBack, pUser);
  }
  if (m_bNeedInspect) {
    m_pfModifyTime = pfCallBack;
    m_pModifyTimeUser = pUser;
    // The separate flag tells a saved null callback from no registration at all.
    m_bModifyTimeSaved = 1;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[RegisterModifyGlobalTimeCallBack failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}
