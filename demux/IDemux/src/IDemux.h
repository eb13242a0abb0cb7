// IDemux: the demux library's C interface. Container data goes in, analysed
// elementary frames come out.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"

#define IDMX_VERSION 0x711C3112u

extern "C" {
uint32_t IDMX_GetVersion(void);
// Writes *ppHandle only on success; the handle is then ended with IDMX_Destroy.
uint32_t IDMX_Create(IdmxCreatePara* pstPara, void** ppHandle);
// Frees the handle only when it returns IDMX_OK.
uint32_t IDMX_Destroy(void* pHandle);
// The record is not const because its nRemaining is passed on as an output.
uint32_t IDMX_InputData(void* pHandle, IdmxInputData* pstInput);
uint32_t IDMX_OutputData(void* pHandle, DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra);
uint32_t IDMX_SetDecryptKey(void* pHandle, const uint8_t* pbyKey, uint32_t nKeyBits, uint32_t nMode);
uint32_t IDMX_Reset(void* pHandle, uint32_t nMode);
uint32_t IDMX_Seek(void* pHandle, IdmxSeekPara* pstPara);
uint32_t IDMX_SetGlobalTime(void* pHandle, const GlobalTime16* pstTime);
uint32_t IDMX_EnableLocalTime(void* pHandle);
uint32_t IDMX_SetOption(void* pHandle, uint32_t nCode, uint32_t nArg);
uint32_t IDMX_GetProgress(void* pHandle);
uint32_t IDMX_GetStreamInfo(void* pHandle, StreamInfoTable* pstTable);
// A null fn is refused with IDMX_E_PARA, so passing null does not remove a callback.
uint32_t IDMX_SetErrorCallBack(void* pHandle, IdmxMessageCallback fn, const uint8_t* pbyMinLevel, void* pUser);
}
