/* RTMP chunk packer: turns one video frame (Annex B H.264 or H.265) or one
 * audio frame (AAC in ADTS form or raw, MPEG audio, G.711) into RTMP
 * messages cut into chunks: video and audio messages (types 9 and 8), the
 * AVC or HEVC and the AAC sequence headers, end-of-sequence messages, and in
 * aggregate mode aggregate messages (type 22) of FLV tags. Writes into the
 * caller's buffer, context in caller memory, sends nothing itself. Results:
 * 0 for success, 0x8000000x codes (and -1) for failure. */
#ifndef VT_RTMP_MUX_H
#define VT_RTMP_MUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTMPMUX_OK 0u
#define RTMPMUX_E_NULL 0x80000001u    /* null pointers; chunk size outside 128..65536 at creation */
#define RTMPMUX_E_MEMORY 0x80000002u  /* the memory block does not hold the context */
#define RTMPMUX_E_CODEC 0x80000003u   /* kind, codec or mode not supported; bad ADTS values */
#define RTMPMUX_E_DATA 0x80000004u    /* data too short, no start code, parameter sets missing */
#define RTMPMUX_E_SET 0x80000005u     /* a parameter set longer than RTMPMUX_PARAM_SET_MAX */
#define RTMPMUX_E_ROOM 0x80000006u    /* output capacity exceeded */
#define RTMPMUX_E_ADTS 0xFFFFFFFFu    /* an ADTS frame too short for its CRC or its length */

#define RTMPMUX_PARAM_SET_MAX 1023u
/* Room a chunk needs beyond its payload. */
#define RTMPMUX_CHUNK_OVERHEAD 20u

/* Output flags. */
#define RTMPMUX_OUT_VIDEO 1u
#define RTMPMUX_OUT_AAC 2u
#define RTMPMUX_OUT_VIDEO_HEADER 4u
#define RTMPMUX_OUT_AAC_HEADER 8u
#define RTMPMUX_OUT_AGGREGATE 16u

typedef struct RtmpMuxPara {
  void* pMem;
  uint32_t dwMemSize;
  uint32_t dwMsgStreamId;
  uint32_t dwVideoCsid;     /* chunk stream id of video; audio uses this id + 2 */
  uint32_t dwChunkSize;     /* 128..65536 */
  uint32_t dwAggregate;     /* 0 normal mode; N > 0: up to N video frames per aggregate message */
  uint32_t dwVideoCodec;    /* CodecType: 0, 5 H.265, 0x100 H.264 */
  uint32_t dwAudioCodec;    /* 0, 0x2000 MPEG audio, 0x2001 AAC, 0x7110 G.711 mu-law, 0x7111 A-law */
  uint32_t dwSampleRate;
  uint32_t dwBitsPerSample;
  uint32_t dwChannels;
  uint32_t dwEnhanced;      /* H.265 with "hvc1" tags */
} RtmpMuxPara;

typedef struct RtmpMuxFrame {
  int32_t nKind;            /* 0 video key frame, 1 other video frame, 2 audio frame */
  const uint8_t* pData;
  uint32_t dwDataLen;
  uint32_t dwTimeStamp;     /* ms; decode time of video */
  uint32_t dwCompTime;      /* video: presentation minus decode time, signed, 24 bits used */
  uint32_t dwEndOfSequence;
  uint8_t* pOut;
  uint32_t dwOutLen;        /* in: bytes already in the buffer; out: bytes to hand out */
  uint32_t dwOutCap;
  uint32_t dwOutFlags;      /* out: RTMPMUX_OUT_* */
  uint32_t dwPending;       /* out, aggregate mode: bytes of the open aggregate behind the output,
                               which the next call moves to the front of the same buffer */
} RtmpMuxFrame;

typedef struct RtmpMuxResetPara {
  uint32_t dwTimeStamp;
} RtmpMuxResetPara;

uint32_t RTMPMux_GetMemSize(RtmpMuxPara* pstPara);
uint32_t RTMPMux_Create(void** phHandle, RtmpMuxPara* pstPara);
uint32_t RTMPMux_Process(void* hHandle, RtmpMuxFrame* pstFrame);
uint32_t RTMPMux_Reset(void* hHandle, RtmpMuxResetPara* pstPara);
/* Aggregate mode, at the end of the stream: closes the open aggregate and
 * hands out what the buffer holds (pOut and dwOutCap as for a frame). */
uint32_t RTMPMux_Flush(void* hHandle, RtmpMuxFrame* pstFrame);

#ifdef __cplusplus
}
#endif

#endif /* VT_RTMP_MUX_H */
