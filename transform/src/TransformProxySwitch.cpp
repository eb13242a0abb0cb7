// Switching of the target file: at once on request, or every so many minutes
// into a file named from a base name and the local time.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "MXManager.h"
#include "SwitchClock.h"
#include "TransformProxy.h"
#include "proxy_log.h"

namespace {

// Moves a running transform to a new target file, on request or from a thread that counts
// half-second ticks. AutoSwitch checks and stores the parameters, StartAutoSwitch then starts the
// thread, and JoinAutoSwitchThread wakes it and waits for its end. Both ways of switching meet in
// ManualSwitch, which hands the path to the mux manager. m_bSwitchWake is shared with the thread
// under m_mtxSwitchWait.
constexpr uint32_t kTickMs = 500;
// At 120 ticks a minute the longest period is 4294920 ticks.
constexpr uint32_t kMaxSwitchMinutes = 35791;

}  // namespace

// Must be called before the start, and a second call is refused while m_bAutoSwitchOn is set. Flag
// values other than 1 and 2 are parameter errors; 1 is known but unsupported, so only 2 in both
// flags gets through.
uint32_t CTransformProxy::AutoSwitch(const AutoSwitchPara* p) {
  static const char kTag[] = "CTransformProxy::AutoSwitch";
  uint32_t ret = VELTRA_OK;
  if (p == nullptr) {
    ret = VELTRA_E_PARA;
  } else if (IsRunning()) {
    ret = VELTRA_E_PRECONDITION;
  } else if (m_bAutoSwitchOn) {
    ret = VELTRA_E_SUPPORT;
  } else if ((p->SwitchFlag != 1 && p->SwitchFlag != 2) || (p->SubNameFlag != 1 && p->SubNameFlag != 2)) {
    ret = VELTRA_E_PARA;
  } else if (p->SwitchFlag == 1 || p->SubNameFlag == 1) {
    ret = VELTRA_E_SUPPORT;
  } else if (p->SwitchValue == 0 || p->SwitchValue > kMaxSwitchMinutes) {
    ret = VELTRA_E_PARA;
  } else if (p->szMajorName[0] == '\0' || memchr(p->szMajorName, '\0', sizeof(p->szMajorName)) == nullptr) {
    // The base name is read as text: it must end inside its field.
    ret = VELTRA_E_PARA;
  } else if (m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_PS_ALT) {
    PROXY_LOG(5, kTag, "[AutoSwitch failed,errcode:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[AutoSwitch failed, errcode:%x]", ret);
    return ret;
  }
  m_stAutoSwitch = *p;
  m_bAutoSwitchOn = 1;
  PROXY_LOG(2, kTag, "[AutoSwitch success,SwitchValue:%d, SwitchFlag:%d, SubNameFlag:%d, szMajorName:%s]",
            p->SwitchValue, p->SwitchFlag, p->SubNameFlag, p->szMajorName);
  return VELTRA_OK;
}

uint32_t CTransformProxy::StartAutoSwitch() {
  static const char kTag[] = "CTransformProxy::StartAutoSwitch";
  if (!m_bAutoSwitchOn || m_hSwitchThread != nullptr) return VELTRA_OK;
  {
    std::lock_guard<std::mutex> lock(m_mtxSwitchWait);
    // JoinAutoSwitchThread leaves this true; without the reset a new thread would end at once.
    m_bSwitchWake = false;
  }
  m_pSwitchClock = VL_GetSwitchClock();
  m_hSwitchThread = m_pSwitchClock->StartThread(&CTransformProxy::AutoSwitchThread, this);
  if (m_hSwitchThread == nullptr) {
    // The handle stays running: its worker and target file end at VELTRA_Stop.
    PROXY_LOG(5, kTag, "[ZV_CreateThread failed!]");
    return VELTRA_E_RESOURCE;
  }
  PROXY_LOG(2, kTag, "[ZV_CreateThread success,SwitchValue:%d, SwitchFlag:%d, SubNameFlag:%d, szMajorName:%s]",
            m_stAutoSwitch.SwitchValue, m_stAutoSwitch.SwitchFlag, m_stAutoSwitch.SubNameFlag,
            m_stAutoSwitch.szMajorName);
  return VELTRA_OK;
}

uint32_t CTransformProxy::AutoSwitchThread(void* pProxy) {
  if (pProxy == nullptr) return VELTRA_E_STOP;
  return static_cast<CTransformProxy*>(pProxy)->AutoSwitchFile1();
}

bool CTransformProxy::NextSwitchName(char* szName, size_t nSize) {
  static const char kTag[] = "CTransformProxy::AutoSwitchFile1";
  struct tm stNow;
  if (!m_pSwitchClock->LocalNow(&stNow)) {
    PROXY_LOG(4, kTag, "[Local time unreadable, switch of this period skipped]");
    return false;
  }
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 202501. The suffix takes 19
  // characters, which leaves 236 for the base name in the caller's 256 bytes.
  const int n = std::snprintf(szName, nSize, "%s_%4d%02d%02d%02d%02d%02d.mp4", m_stAutoSwitch.szMajorName,
                              stNow.tm_year + 1900, stNow.tm_mon + 1, stNow.tm_mday, stNow.tm_hour, stNow.tm_min,
                              stNow.tm_sec);
  if (n < 0 || static_cast<size_t>(n) >= nSize) {
    PROXY_LOG(4, kTag, "[File name too long, switch of this period skipped]");
    return false;
  }
  // A repeated second (clock set back, the repeated hour) would truncate a
  // finished recording.
  struct stat st;
  if (stat(szName, &st) == 0) {
    PROXY_LOG(4, kTag, "[File exists, switch of this period skipped, FilePath:%s]", szName);
    return false;
  }
  return true;
}

uint32_t CTransformProxy::AutoSwitchFile1() {
  static const char kTag[] = "CTransformProxy::AutoSwitchFile1";
  if (m_nStatus.load() == VL_STOP) return VELTRA_E_STOP;
  uint64_t qwDeadline = m_pSwitchClock->NowMs() + kTickMs;
  std::unique_lock<std::mutex> lock(m_mtxSwitchWait);
  while (m_nStatus.load() != VL_STOP && !m_bSwitchWake) {
    m_pSwitchClock->WaitUntil(m_cvSwitchWait, lock, qwDeadline, m_bSwitchWake);
    if (m_bSwitchWake || m_nStatus.load() == VL_STOP) break;
    if (m_pSwitchClock->NowMs() < qwDeadline) continue;
    // Advanced from the old deadline, not from the present time, so late wake-ups don't add up;
    // after a long switch the missed ticks follow quickly.
    qwDeadline += kTickMs;
    ++m_dwSwitchTicks;
    // At least the period: a count kept from a longer period switches now.
    if (static_cast<uint64_t>(m_dwSwitchTicks) * kTickMs / 60000 < m_stAutoSwitch.SwitchValue) continue;
    // Reset before the name is built, so a skipped switch waits a whole period again. With
    // SwitchValue 1 this is reached at tick 120, since 119 ticks are 59500 ms and divide to 0.
    m_dwSwitchTicks = 0;
    char szName[256];
    if (!NextSwitchName(szName, sizeof(szName))) continue;
    PROXY_LOG(2, kTag, "[ManualSwitch ,FilePath:%s]", szName);
    // The lock is released so that JoinAutoSwitchThread can set the wake flag during the switch;
    // the loop condition reads it afterwards.
    lock.unlock();
    ManualSwitch(szName);
    lock.lock();
  }
  return VELTRA_E_STOP;
}

// Must not run on the switch thread, which would wait for itself. The flag is set under the mutex
// so the thread can't miss it between its test and its wait.
void CTransformProxy::JoinAutoSwitchThread() {
  if (m_hSwitchThread == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_mtxSwitchWait);
    m_bSwitchWake = true;
  }
  m_cvSwitchWait.notify_all();
  ZV_WaitThread(m_hSwitchThread);
  ZV_CloseThreadHandle(m_hSwitchThread);
  m_hSwitchThread = nullptr;
}

uint32_t CTransformProxy::ManualSwitch(const char* szPath) {
  static const char kTag[] = "CTransformProxy::ManualSwitch";
  uint32_t ret = VELTRA_OK;
  if (szPath == nullptr) {
    ret = VELTRA_E_PARA;
  } else if (m_pcPack == nullptr) {
    ret = VELTRA_E_PRECONDITION;
  } else if (!IsRunning()) {
    ret = m_bStartedOnce ? VELTRA_E_STOP : VELTRA_E_PRECONDITION;
  } else if ((m_dwFileModeBits & 1u) == 0) {
    ret = VELTRA_E_SUPPORT;
  } else if (m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_PS_ALT && m_enTgtType != SYSTEM_AVI &&
             m_enTgtType != SYSTEM_TS) {
    PROXY_LOG(5, kTag, "[ManualSwitch failed,errcode:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[ManualSwitch failed, errcode:%x]", ret);
    return ret;
  }
  return m_pcPack->ManualSwitch(szPath);
}
