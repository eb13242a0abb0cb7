// The error-detail callback of a handle, its user value and the record it is
// given, changed and read as one so that a worker thread never pairs a new
// callback with an old value.
#pragma once

#include <cstdint>
#include <mutex>

#include "veltrane.h"

class ErrDetailReporter {
 public:
  void Set(ErrDetailCallBack pfCallBack, void* pUser, ErrDetailInfo* pstInfo) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pfCallBack = pfCallBack;
    m_pUser = pUser;
    m_pstInfo = pstInfo;
  }

  // The record, when a callback is set to receive it.
  ErrDetailInfo* Record() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pfCallBack != nullptr ? m_pstInfo : nullptr;
  }

  // Fills code and data into the record (and the progress when given) and
  // calls the callback; nothing without a callback or record.
  void Report(uint32_t dwCode, const uint8_t* pData, uint32_t dwDataLen, const uint32_t* pdwPercent = nullptr) {
    ErrDetailCallBack pfCallBack;
    void* pUser;
    ErrDetailInfo* pstInfo;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      pfCallBack = m_pfCallBack;
      pUser = m_pUser;
      pstInfo = m_pstInfo;
    }
    if (pfCallBack == nullptr || pstInfo == nullptr) return;
    pstInfo->nErrCode = dwCode;
    pstInfo->pData = const_cast<uint8_t*>(pData);
    pstInfo->dwDataLen = dwDataLen;
    if (pdwPercent != nullptr) pstInfo->dwPercent = *pdwPercent;
    pfCallBack(pstInfo, pUser);
  }

 private:
  std::mutex m_mtx;
  ErrDetailCallBack m_pfCallBack = nullptr;
  void* m_pUser = nullptr;
  ErrDetailInfo* m_pstInfo = nullptr;
};
