// The demux manager's view of the video analysis and of the platform clock.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"

// What the manager reads of one full analysis of a video frame.
struct IdmxVideoAnalysis {
  uint16_t wWidth;
  uint16_t wHeight;
  uint16_t wFrameType;
  uint16_t wInterlace;
  uint8_t byInterlace;
  uint8_t byFlag1;
  uint8_t byFlag2;
  float fFrameRate;
  uint32_t nParamSetWord;
  uint16_t wAnalysisWord;
  uint16_t wColourPresent;
  uint16_t awColour[4];
  uint16_t wSvacMarker;
  uint32_t nExtMarker;
  uint32_t anExt[4];
  // From a parameter set in the frame (0 otherwise): the picture size after
  // the stream's own cropping, and the frames it declares it may reorder.
  uint16_t wDisplayWidth;
  uint16_t wDisplayHeight;
  uint16_t wReorderFrames;
};

struct IdmxAnalysisHint {
  uint32_t nUse;        // 1: the offsets below are the frame's start codes
  uint32_t nCount;      // at most 64
  const uint32_t* pnOffsets;
  uint8_t byStartCodeCheck;
  uint32_t anSvac[3];   // carried from frame to frame, updated by SVAC frames
};

// Full analysis of one frame; fills the unit-length table of the frame.
uint32_t idmx_analyse_video(uint32_t nCodec, const uint8_t* pData, uint32_t nLen, IdmxAnalysisHint* pstHint,
                            IdmxVideoAnalysis* pstOut, IdmxNalTable* pstNal);
// Picture size of one inner frame.
uint32_t idmx_analyse_intra_size(uint32_t nCodec, const uint8_t* pData, uint32_t nLen, uint16_t* pwWidth,
                                 uint16_t* pwHeight);
// H.265 picture-parameter-set id used by a frame's slices.
uint32_t idmx_analyse_pps_id(const uint8_t* pData, uint32_t nLen, uint32_t* pnPpsId, uint32_t* pnCarriesPps);
// The local wall clock, truncated to whole microseconds.
void idmx_local_time(GlobalTime16* pstTime);
