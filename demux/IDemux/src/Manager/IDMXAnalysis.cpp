// The video analysis and the platform clock, as the demux manager uses them.
#include "Manager/IDMXAnalysis.h"

#include <cstring>

#include "video_analysis.h"
#include "vl_time.h"

// Runs the codec parser on one frame and translates its records into the manager's own. pstHint
// and pstNal may be null; pstOut may not.
uint32_t idmx_analyse_video(uint32_t nCodec, const uint8_t* pData, uint32_t nLen, IdmxAnalysisHint* pstHint,
                            IdmxVideoAnalysis* pstOut, IdmxNalTable* pstNal) {
  CodecInfo stInfo;
  NalContext stCtx;
  // Both records start as zeros, so a field the parser does not set reads as 0 and the offset hint
  // stays off unless it is switched on below.
  std::memset(&stInfo, 0, sizeof(stInfo));
  std::memset(&stCtx, 0, sizeof(stCtx));
  if (pstHint != nullptr) {
    stCtx.bStartCodeCheck = pstHint->byStartCodeCheck;
    // A list longer than the context's array is dropped whole, since copying it would overrun
    // anOffset; the analysis then runs without the hint.
    if (pstHint->nUse && pstHint->pnOffsets != nullptr && pstHint->nCount <= VA_MAX_NALS) {
      stCtx.stOffsetHint.bUse = 1;
      stCtx.stOffsetHint.nCount = pstHint->nCount;
      std::memcpy(stCtx.stOffsetHint.anOffset, pstHint->pnOffsets, pstHint->nCount * sizeof(uint32_t));
    }
  }
  uint32_t r = GetVideoCodecInfoEx(nCodec, pData, nLen, &stInfo, &stCtx);
  // A frame of more units than the table holds is still analysed whole; its
  // table is left empty rather than handed on incomplete.
  const bool bTableFull = r == VA_E_TABLE_FULL;
  if (bTableFull) r = VA_OK;
  // The output is filled after a parser error too, from whatever stInfo then holds, so the caller
  // has to look at the returned code first.
  std::memset(pstOut, 0, sizeof(*pstOut));
  pstOut->wWidth = stInfo.nWidth;
  pstOut->wHeight = stInfo.nHeight;
  pstOut->wFrameType = stInfo.nFrameType;
  pstOut->wInterlace = stInfo.nInterlace;
  pstOut->byFlag1 = stInfo.bSeveralSlices;
  pstOut->byFlag2 = stInfo.bTiles;
  pstOut->fFrameRate = stInfo.fFrameRate;
  pstOut->nParamSetWord = stInfo.nParamSetLen;
  pstOut->wColourPresent = static_cast<uint16_t>(stInfo.bColourPresent != 0);
  pstOut->awColour[0] = static_cast<uint16_t>(stInfo.nColourPrimaries);
  pstOut->awColour[1] = static_cast<uint16_t>(stInfo.nTransfer);
  pstOut->awColour[2] = static_cast<uint16_t>(stInfo.nMatrix);
  pstOut->awColour[3] = static_cast<uint16_t>(stInfo.bFullRange);
  // The display size is the coded size less the cropping: 1920x1088 with 8 lines cropped at the
  // bottom gives 1920x1080. Cropping that would leave no picture keeps both display fields at 0,
  // which also prevents the subtraction from wrapping.
  if (stInfo.nWidth != 0 && stInfo.nHeight != 0) {
    const uint32_t dwCropX = stInfo.bCropping ? uint32_t(stInfo.nCropLeft) + stInfo.nCropRight : 0;
    const uint32_t dwCropY = stInfo.bCropping ? uint32_t(stInfo.nCropTop) + stInfo.nCropBottom : 0;
    if (dwCropX < stInfo.nWidth && dwCropY < stInfo.nHeight) {
      pstOut->wDisplayWidth = static_cast<uint16_t>(stInfo.nWidth - dwCropX);
      pstOut->wDisplayHeight = static_cast<uint16_t>(stInfo.nHeight - dwCropY);
    }
  }
  pstOut->wReorderFrames = stInfo.nReorderFrames;
  pstOut->wSvacMarker = stInfo.nSvacExtended != 0 ? 1 : 0;
  if (pstNal != nullptr) {
    // The clamp bounds the copy below. Entries of anSize from n onwards are not written, so
    // readers must go by nCount.
    uint32_t n = stCtx.stSizeTable.nCount <= VA_MAX_NALS ? stCtx.stSizeTable.nCount : VA_MAX_NALS;
    if (bTableFull) n = 0;
    pstNal->stTable.nCount = n;
    std::memcpy(pstNal->stTable.anSize, stCtx.stSizeTable.anSize, n * sizeof(uint32_t));
  }
  return r;
}

uint32_t idmx_analyse_intra_size(uint32_t nCodec, const uint8_t* pData, uint32_t nLen, uint16_t* pwWidth,
                                 uint16_t* pwHeight) {
  CodecInfo stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  // The size is handed out even when the call fails; it is 0 where the parser set nothing.
  const uint32_t r = GetVideoCodecInfoIntra(nCodec, pData, nLen, &stInfo);
  *pwWidth = stInfo.nWidth;
  *pwHeight = stInfo.nHeight;
  return r;
}

uint32_t idmx_analyse_pps_id(const uint8_t* pData, uint32_t nLen, uint32_t* pnPpsId, uint32_t* pnCarriesPps) {
  *pnCarriesPps = 0;
  *pnPpsId = 0xFFFFFFFFu;
  // The presets above mean "no PPS carried" and "no id", and they stand if the parser returns
  // without writing them.
  return GetVideoCodecPpsId(VA_CODEC_H265, pData, nLen, pnCarriesPps, pnPpsId);
}

void idmx_local_time(GlobalTime16* pstTime) {
  LocalTimeParts stParts = {};
  VL_MicrosecondsToLocalTime(VL_GetUtcMicroseconds(), &stParts);
  // The parts count years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The day of
  // the week is not worked out and stays 0.
  pstTime->wYear = static_cast<uint16_t>(stParts.nYear + 1900);
  pstTime->wMonth = static_cast<uint16_t>(stParts.nMonth + 1);
  pstTime->wDayOfWeek = 0;
  pstTime->wDay = static_cast<uint16_t>(stParts.nDay);
  pstTime->wHour = static_cast<uint16_t>(stParts.nHour);
  pstTime->wMinute = static_cast<uint16_t>(stParts.nMinute);
  pstTime->wSecond = static_cast<uint16_t>(stParts.nSecond);
  // The division truncates, so 999999 microseconds give 999 and the field never reaches 1000.
  pstTime->wMilliseconds = static_cast<uint16_t>(stParts.nMicrosecond / 1000);
}
