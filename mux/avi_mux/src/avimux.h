/* AVI packer: writes an AVI 1.0 file (RIFF "AVI ") with one video stream, at
 * most one audio stream and a private-data stream. A fixed 8192-byte header
 * area and the "movi" list head come with the first chunk; every call writes
 * one chunk; at the end the caller appends the "idx1" index and writes the
 * final header area over the first one at offset 0. Works in caller memory
 * apart from the index once it outgrows its inline area; prints nothing.
 * Results: 0 success, AVIMUX_E_* otherwise. */
#ifndef VT_AVI_MUX_H
#define VT_AVI_MUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVIMUX_OK 0u
#define AVIMUX_E_NULL 0x80000001u
#define AVIMUX_E_KIND 0x80000002u
#define AVIMUX_E_SPACE 0x80000003u    /* output too small, index or file too large */
#define AVIMUX_E_NOT_STARTED 0x80000005u

#define AVIMUX_HEADER_AREA 8192u
#define AVIMUX_HEADER_LEN 8204u       /* header area and the "movi" list head */
#define AVIMUX_INDEX_INLINE 0x100000u
#define AVIMUX_INDEX_HEAP 0x200000u
#define AVIMUX_INDEX_MAX 0x10000000u
/* Largest file: the 32-bit sizes and offsets of the format, with the margin
 * readers keep below 4 GiB. */
#define AVIMUX_FILE_MAX 4284229877ull

#define AVIMUX_STREAM_VIDEO 1u
#define AVIMUX_STREAM_AUDIO 2u
#define AVIMUX_STREAM_PRIVATE 4u

/* Chunk kinds (PackFrameType). */
#define AVIMUX_KIND_B 0u
#define AVIMUX_KIND_P 1u
#define AVIMUX_KIND_I 3u
#define AVIMUX_KIND_AUDIO 4u
#define AVIMUX_KIND_PRIVATE 5u

typedef struct AviPackParam {
  uint32_t dwStreamFlags;      /* AVIMUX_STREAM_* */
  uint32_t dwVideoType;        /* MPEG-2 stream types */
  uint32_t dwAudioType;
  uint32_t dwPrivateType;
  uint32_t dwVideoFourccType;  /* selects the FourCC */
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFrameInterval;    /* 90 kHz ticks */
  uint32_t dwChannels;
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwBitsPerSample;
} AviPackParam;

typedef struct AviPackFrame {
  uint32_t dwKind;
  uint32_t dwTimeStamp;        /* ms, relative to the first I-frame */
  const uint8_t* pData;
  uint32_t dwDataLen;
  uint8_t* pOut;
  uint32_t dwOutLen;           /* out: bytes written */
  uint32_t dwOutCap;
} AviPackFrame;

typedef struct AviCreatePara {
  uint32_t dwSize;
  void* pMem;
  AviPackParam stParam;
} AviCreatePara;

typedef struct AviBuffer {
  uint8_t* pData;
  uint32_t dwCapacity;
  uint32_t dwLength;
} AviBuffer;

typedef struct AviMuxContext AviMuxContext;

uint32_t AVIMUX_GetMemSize(uint32_t* pdwSize);
uint32_t AVIMUX_Create(AviCreatePara* pstPara, AviMuxContext** ppCtx);
uint32_t AVIMUX_Process(AviMuxContext* pCtx, AviPackFrame* pstFrame);
/* Audio values learnt from the audio frames: fields still 0 take those
 * given; with bOverride, non-zero channels and rate replace what stands
 * (the ADTS header of AAC frames outranks the stream description). */
uint32_t AVIMUX_UpdateAudio(AviMuxContext* pCtx, uint32_t dwChannels, uint32_t dwSampleRate,
                            uint32_t dwBitRate, uint32_t dwBitsPerSample, uint32_t bOverride);
uint32_t AVIMUX_GetIndex(AviMuxContext* pCtx, AviBuffer* pstOut);
uint32_t AVIMUX_GetHeader(AviMuxContext* pCtx, AviBuffer* pstOut);
uint32_t AVIMUX_Destroy(AviMuxContext* pCtx);

/* Frame rate the final header gives (for checks). */
float AVIMUX_FinalFrameRate(const AviMuxContext* pCtx);

#ifdef __cplusplus
}
#endif

#endif /* VT_AVI_MUX_H */
