/*
 * Gathers pieces of data back to back in one heap buffer and passes them to a callback as a single
 * block. Init must succeed before AppendData accepts data; Report and Reset empty the collection
 * but keep the buffer for the next one.
 */
#include "CError.h"

#include <cstring>
#include <new>

CError::~CError() { delete[] m_pbyBuffer; }

uint32_t CError::Init() {
  FreeBuffer();
  m_pbyBuffer = new (std::nothrow) uint8_t[VL_ERROR_BUFFER_SIZE];
  m_dwUsedLen = 0;
  return m_pbyBuffer ? VL_ERROR_OK : VL_ERROR_RESOURCE;
}

uint32_t CError::FreeBuffer() {
  delete[] m_pbyBuffer;
  m_pbyBuffer = nullptr;
  m_dwUsedLen = 0;
  return VL_ERROR_OK;
}

uint32_t CError::SetStreamInforCallBack(StreamInforCallBack pfnCallBack, void* pUser) {
  m_pfnCallBack = pfnCallBack;
  m_pUser = pUser;
  return VL_ERROR_OK;
}

uint32_t CError::AppendData(const uint8_t* pData, uint32_t dwLen) {
  if (!pData || dwLen == 0) return VL_ERROR_PARA;
  if (!m_pbyBuffer) return VL_ERROR_RESOURCE;
  // The sum is taken in 64 bits so that it cannot wrap and pass the test.
  if (dwLen > VL_ERROR_BUFFER_SIZE || static_cast<uint64_t>(m_dwUsedLen) + dwLen > VL_ERROR_BUFFER_SIZE) {
    return VL_ERROR_OVERFLOW;
  }
  memcpy(m_pbyBuffer + m_dwUsedLen, pData, dwLen);
  m_dwUsedLen += dwLen;
  return VL_ERROR_OK;
}

uint32_t CError::Report() {
  if (m_pfnCallBack) {
    StreamInforData stData;
    memset(&stData, 0, sizeof(stData));
    stData.dwInfoType = 1;
    // The callback gets the buffer itself, not a copy. The next AppendData writes from its start
    // again, so data needed for longer must be copied during the call.
    stData.pData = m_pbyBuffer;
    stData.dwDataLen = m_dwUsedLen;
    m_pfnCallBack(&stData, m_pUser);
  }
  m_dwUsedLen = 0;
  return VL_ERROR_OK;
}

uint32_t CError::Reset() {
  m_dwUsedLen = 0;
  return VL_ERROR_OK;
}

uint32_t VL_ErrorAppendData(CError* pcError, const uint8_t* pData, uint32_t dwLen) {
  return pcError ? pcError->AppendData(pData, dwLen) : VL_ERROR_OK;
}

uint32_t VL_ErrorReset(CError* pcError) { return pcError ? pcError->Reset() : VL_ERROR_OK; }

uint32_t VL_ErrorReport(CError* pcError) { return pcError ? pcError->Report() : VL_ERROR_OK; }
