// CError: collects raw input data (the RTP packets of the current frame) in
// one fixed buffer, hands the collection to the stream-information callback
// and forgets it. No lock, no logging: used by one thread at a time.
#pragma once

#include <cstdint>

#include "veltrane.h"

constexpr uint32_t VL_ERROR_BUFFER_SIZE = 0x3ef000;

constexpr uint32_t VL_ERROR_OK = 0;
constexpr uint32_t VL_ERROR_RESOURCE = 0x80000002;  // no buffer
constexpr uint32_t VL_ERROR_PARA = 0x80000003;      // null data or length 0
constexpr uint32_t VL_ERROR_OVERFLOW = 0x80000005;  // the buffer would overflow

class CError {
 public:
  CError() = default;
  virtual ~CError();
  CError(const CError&) = delete;
  CError& operator=(const CError&) = delete;

  // Frees an earlier buffer and allocates a new one. 0, or 0x80000002 (the
  // buffer is then NULL).
  uint32_t Init();
  uint32_t FreeBuffer();
  uint32_t SetStreamInforCallBack(StreamInforCallBack pfnCallBack, void* pUser);
  // Copies the data behind the collected bytes. 0x80000003 for null data or
  // length 0; 0x80000002 without a buffer; 0x80000005 when it would not fit
  // (nothing is appended, the collection stays).
  uint32_t AppendData(const uint8_t* pData, uint32_t dwLen);
  // Hands the collection to the callback, when one is set; then empties it.
  uint32_t Report();
  uint32_t Reset();

  uint32_t GetUsedLength() const { return m_dwUsedLen; }
  const uint8_t* GetBuffer() const { return m_pbyBuffer; }

 private:
  uint8_t* m_pbyBuffer = nullptr;
  uint32_t m_dwUsedLen = 0;
  StreamInforCallBack m_pfnCallBack = nullptr;
  void* m_pUser = nullptr;
};

// Null-safe forms: 0 for a null object, else the operation's result.
uint32_t VL_ErrorAppendData(CError* pcError, const uint8_t* pData, uint32_t dwLen);
uint32_t VL_ErrorReset(CError* pcError);
uint32_t VL_ErrorReport(CError* pcError);
