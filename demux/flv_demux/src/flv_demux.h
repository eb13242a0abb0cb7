// FLV tag reader: the 9-byte FLV header once, then one tag per call. Video
// tags (AVC and HEVC, legacy and enhanced), audio tags (G.711 A-law, AAC),
// the onMetaData script tag and the private tag 0xBF become output records
// that point into the caller's input (frames) or the reader's parameter-set
// area. Context in caller memory, module code 0x15.
#pragma once
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

enum : uint32_t {
  FLVDEMUX_OK = 0,
  FLVDEMUX_E_OVERRUN = 0x80000000u,  // consumed more than given (never in this reader)
  FLVDEMUX_E_NULL = 0x80000002u,
  FLVDEMUX_E_NEED_MORE = 0x80000003u,
  FLVDEMUX_E_NOT_FLV = 0x80000006u,
};

// Output kinds.
enum : uint32_t {
  FLVDEMUX_KIND_KEY = 1,
  FLVDEMUX_KIND_INTER = 2,
  FLVDEMUX_KIND_AUDIO = 3,
  FLVDEMUX_KIND_PRIVATE = 4,
  FLVDEMUX_KIND_PARAM_SETS = 9,
};
#define FLVDEMUX_CODEC_PRIVATE 4u
#define FLVDEMUX_PARAM_AREA 1024u

typedef struct FlvStreamInfo {
  uint32_t dwWidth;
  uint32_t dwHeight;
  float fFrameRate;
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond, dwMillisecond;  // device time
  uint32_t dwChannels;
  uint32_t dwBitsPerSample;
  uint32_t dwSampleRate;
  uint32_t dwReserved;
  uint32_t dwPrivateType;  // of the last private tag
} FlvStreamInfo;

typedef struct FlvDemuxOutput {
  uint32_t dwCodec;      // VIDEO_H264, VIDEO_H265, AUDIO_G711A, AUDIO_AAC; 4 private data
  uint32_t dwKind;       // FLVDEMUX_KIND_*
  uint32_t dwTimeStamp;  // the tag's time stamp (decode time of video), ms
  int32_t nCompTime;     // video: presentation minus decode time, ms
  FlvStreamInfo* pstInfo;
  const uint8_t* pData;  // into the input; the parameter-set area for kind 9
  uint32_t dwLength;
} FlvDemuxOutput;

typedef struct FlvDemuxCreatePara {
  void* pMem;
  uint32_t dwSize;  // out of FLVDemux_GetMemSize
} FlvDemuxCreatePara;

typedef struct FlvDemuxProcessPara {
  const uint8_t* pData;  // input from where the previous call stopped
  uint32_t dwLength;
  uint32_t dwRemaining;        // out: bytes not consumed
  FlvDemuxOutput* pstOutput;   // out: the frame of this call, or null
} FlvDemuxProcessPara;

uint32_t FLVDemux_GetMemSize(FlvDemuxCreatePara* pstPara);
uint32_t FLVDemux_Create(FlvDemuxCreatePara* pstPara, void** phContext);
uint32_t FLVDemux_SetErrorCallBack(void* hContext, ErrorDetailCallBack pfCallBack, void* pUser);
// One step: the header while it has not been read, then one tag. A complete
// tag the reader refuses is consumed and reported, without output.
uint32_t FLVDemux_Process(FlvDemuxProcessPara* pstPara, void* hContext);

}  // extern "C"
