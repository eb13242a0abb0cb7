// RTMP chunk-stream reader: parses chunk headers (basic headers of 1 to 3
// bytes, fmt 0 to 3, extended time stamps), gathers each message per chunk
// stream (chunks of several streams may interleave), honours Set Chunk Size
// and Abort, and turns audio, video, aggregate and private messages into
// output records. Video comes out with start codes and AAC with an ADTS
// header, written where the message lies in the reader's buffer. No
// handshake and no commands. Context in caller memory, module code 0x16.
#pragma once
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

enum : uint32_t {
  RTMPDEMUX_OK = 0,
  RTMPDEMUX_E_NULL = 0x80000000u,
  RTMPDEMUX_E_MEMORY = 0x80000002u,  // the memory block is smaller than the size query gave
  RTMPDEMUX_E_NEED_MORE = 0x80000004u,
};

enum : uint32_t { RTMPDEMUX_KIND_VIDEO = 1, RTMPDEMUX_KIND_AUDIO = 2, RTMPDEMUX_KIND_PRIVATE = 4 };
// Video frame types.
enum : uint32_t {
  RTMPDEMUX_FRAME_KEY = 1,
  RTMPDEMUX_FRAME_INTER = 2,
  RTMPDEMUX_FRAME_NON_REF = 3,
  RTMPDEMUX_FRAME_PARAM_SETS = 5,
};
// Longest message the reader gathers; longer ones are stepped over.
#define RTMPDEMUX_MAX_MESSAGE 819200u

typedef struct RtmpDemuxOutput {
  uint32_t dwKind;        // RTMPDEMUX_KIND_*
  uint32_t dwLength;
  uint32_t dwTimeDelta;   // time stamp minus the last one handed out for this kind
  uint32_t dwTimeStamp;   // ms; video: presentation time (decode time + composition time)
  const uint8_t* pData;
  uint32_t dwFrameType;   // video: RTMPDEMUX_FRAME_*
  uint32_t dwCodecId;     // video: 7 AVC, 8 or 12 HEVC
  int32_t nCompTime;      // video: composition time of the message
  uint32_t dwSampleRate;  // audio: AAC from its AudioSpecificConfig, G.711 8000
  uint32_t dwChannels;
  uint32_t dwAudioFormat; // 7 G.711 A-law, 10 AAC
  uint32_t dwPrivateType;
  uint32_t dwPrivateLength;  // payload bytes (words x 4)
} RtmpDemuxOutput;

typedef void (*RtmpDemuxOutputCallBack)(RtmpDemuxOutput* pstOutput, void* pUser, RtmpDemuxOutput* pstSame);

typedef struct RtmpDemuxCreatePara {
  RtmpDemuxOutputCallBack pfOutput;  // may be null: one message per call
  void* pUser;
  void* pMem;
  uint32_t dwMemSize;   // out of RTMPDemux_GetMemSize
  uint32_t dwChunkSize; // chunk size the stream starts with; 0 means 4096
} RtmpDemuxCreatePara;

typedef struct RtmpDemuxProcessPara {
  const uint8_t* pData;
  uint32_t dwLength;
  uint32_t dwRemaining;          // out: bytes not consumed
  RtmpDemuxOutput* pstOutput;    // out: the message of this call, or null
} RtmpDemuxProcessPara;

uint32_t RTMPDemux_GetMemSize(RtmpDemuxCreatePara* pstPara);
uint32_t RTMPDemux_Create(RtmpDemuxCreatePara* pstPara, void** phContext);
uint32_t RTMPDemux_SetErrorCallBack(void* hContext, ErrorDetailCallBack pfCallBack, void* pUser);
uint32_t RTMPDemux_Process(RtmpDemuxProcessPara* pstPara, void* hContext);
// *pdwGathering: 1 while part of a message has been read on some chunk
// stream (the next bytes are chunks of the messages under way), else 0.
uint32_t RTMPDemux_GetGathering(void* hContext, uint32_t* pdwGathering);

}  // extern "C"
