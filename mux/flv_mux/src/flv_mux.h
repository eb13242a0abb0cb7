/* FLV packer: writes FLV tags for H.264 and H.265 video (one tag per frame,
 * filled unit by unit), AAC and G.711 A-law audio and private data (tag type
 * 0xBF), each tag behind the size of the tag before it; on request the last
 * tag size, the FLV header and the onMetaData tag. Caller memory for the
 * context, the caller's output buffer, no allocation, no thread. Results: 1
 * for success, 0x8000000x codes for failure. */
#ifndef VT_FLV_MUX_H
#define VT_FLV_MUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLVMUX_OK 1u
#define FLVMUX_E_NULL 0x80000000u    /* null pointer, data length or fill not below the capacity */
#define FLVMUX_E_ROOM 0x80000001u    /* output capacity, a parameter set too long, a tag size below 11 */
#define FLVMUX_E_KIND 0x80000003u    /* a kind or an audio type the packer does not write */

#define FLVMUX_STREAM_VIDEO 1u
#define FLVMUX_STREAM_AUDIO 2u
/* Size of the onMetaData tag: the back pointer of the first media tag. */
#define FLVMUX_METADATA_TAG_SIZE 279u
/* Bytes of the end output: last tag size, file header, first back pointer, onMetaData tag. */
#define FLVMUX_HEADER_OUTPUT_SIZE (4u + 9u + 4u + FLVMUX_METADATA_TAG_SIZE)
/* Longest parameter set kept. */
#define FLVMUX_PARAM_SET_MAX 1023u

typedef struct FlvMuxPara {
  uint32_t dwStreamFlags;   /* FLVMUX_STREAM_* */
  uint32_t dwRes;
  uint32_t dwVideoType;     /* 0x1B H.264, 0x24 H.265 */
  uint32_t dwAudioType;     /* 0x0F AAC, 0x90 G.711 A-law */
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFrameInterval; /* 90 kHz ticks */
  uint32_t dwChannels;      /* AAC: the count; other audio: the count minus 1 */
  uint32_t dwSampleRate;
  uint32_t dwAudioBitRate;
  uint32_t dwBitsPerSample;
} FlvMuxPara;

typedef struct FlvMuxCreatePara {
  uint32_t dwMemSize;
  void* pMem;
  FlvMuxPara stPara;
  uint32_t dwEnhanced;      /* H.265 in enhanced tags ("hvc1") */
} FlvMuxCreatePara;

typedef struct FlvMuxFrame {
  uint32_t dwKind;          /* PackFrameType: 3 I, 1 P, 0 B, 4 audio, 5 private */
  uint32_t dwFirstPiece;    /* the output fill restarts at 0; a new video tag begins */
  uint32_t dwLastPiece;     /* the video tag is complete */
  uint32_t dwKey;
  uint32_t dwHeader;        /* write the end output instead of a frame */
  uint32_t dwTimeStamp;     /* ms; decode time of video */
  int32_t nCompTime;        /* video: presentation minus decode time, ms */
  const uint8_t* pData;     /* one NAL unit with its start code, a raw AAC frame, G.711, a private unit */
  uint32_t dwDataLen;
  uint8_t* pOut;
  uint32_t dwOutLen;        /* in/out: fill of the output */
  uint32_t dwOutCap;
  uint32_t dwSampleRate;    /* rate of this audio frame, 0 unchanged */
} FlvMuxFrame;

uint32_t FLVMux_GetMemSize(uint32_t* pdwSize);
uint32_t FLVMux_Create(FlvMuxCreatePara* pstCreate, void** phHandle);
uint32_t FLVMux_SetPara(void* hHandle, const FlvMuxPara* pstPara);
uint32_t FLVMux_Process(void* hHandle, FlvMuxFrame* pstFrame);

#ifdef __cplusplus
}
#endif

#endif /* VT_FLV_MUX_H */
