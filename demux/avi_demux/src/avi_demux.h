// AVI file reader: learns the streams from the headers at the front of the
// file, then hands out one chunk per call, first in the order of the idx1
// index and then, where "AVIX" parts follow the index, in file order.
// OpenDML index chunks are stepped over, not used; a file without idx1 is
// refused. The context lies in caller memory of the size the size query
// gives; the file is read through the platform layer with 64-bit positions.
#pragma once
#include <cstdint>

#include "parser_conventions.h"

// Result codes.
enum : uint32_t {
  AVIDEMUX_OK = 0,
  AVIDEMUX_E_ARG = 0x80000001u,
  AVIDEMUX_E_SPACE = 0x80000002u,    // no memory, or the chunk is larger than the frame buffer
  AVIDEMUX_E_MISSING = 0x80000003u,  // a sought structure is not there
  AVIDEMUX_E_FILE = 0x80000004u,     // open, size, read or seek failure, structure not found
  AVIDEMUX_E_BOUNDS = 0x80000006u,   // a cursor or entry beyond its buffer
  AVIDEMUX_E_SEEK = 0x80000007u,     // seek target not found or no chunks
  AVIDEMUX_E_STREAM = 0x80000008u,   // unsupported stream, codec or more than six streams
};

// Codec of a private chunk as the reader names it.
constexpr uint32_t kAviPrivateCodec = 0xBDBD;
// Bytes of the file the header walk looks at.
constexpr uint32_t kAviHeaderWindow = 523184;
// Largest file: what 32-bit RIFF sizes and offsets hold, less a margin.
constexpr uint64_t kAviFileMax = 4284229877ull;

typedef void (*AviChunkCallBack)(const uint8_t* pData, uint32_t nLength, uint32_t nCodec, void* pUser);

struct AviDemuxPara {
  const char* pszPath;        // UTF-8 path, kept whole
  void* pContext;             // caller block of nContextSize bytes
  uint32_t nContextSize;      // out of AVIDemux_GetMemSize
  uint8_t* pFrame;            // caller buffer receiving each chunk
  uint32_t nFrameLength;      // out of the size query: buffer size to allocate; of a step: chunk bytes
  uint32_t nFrameCapacity;    // in: size of the frame buffer
  uint32_t nCodec;            // out: CodecType, or kAviPrivateCodec
  uint32_t nTimeStamp;        // out: ms
  uint32_t nSeekMode;         // in: 0 none, 1 to a video frame number, 2 to a time
  uint32_t nSeekFrame;        // in for mode 1 (0-based), written by mode 2
  uint32_t nSeekTime;         // in for mode 2, ms
  uint32_t nEnd;              // out: 1 once the file is used up
  AviChunkCallBack pfnChunk;  // optional, called after each chunk
  void* pChunkUser;
  uint32_t nChannels;         // out of AVIDemux_Create
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;       // samples per second of the audio stream
  uint32_t nBitRate;
  uint32_t nAudioNumber;      // out: 0-based number of the audio chunk
  float fFrameRate;           // out of AVIDemux_Create: dwRate / dwScale
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nVideoNumber;      // out: 0-based number of the video chunk
  uint32_t nPrivateType;      // out: first two bytes of a private chunk, big-endian
  uint32_t nPrivateNumber;
  uint64_t nFilePosition;     // out: file position of the chunk data
  uint32_t nVideoCodec;       // out of AVIDemux_Create
  uint32_t nAudioCodec;
};

uint32_t AVIDemux_GetMemSize(AviDemuxPara* pstPara);
uint32_t AVIDemux_Create(AviDemuxPara* pstPara, void** ppContext);
uint32_t AVIDemux_Process(AviDemuxPara* pstPara, void* pContext);
// Percent of the file behind the last chunk handed out, 0..100.
uint32_t AVIDemux_GetProgress(void* pContext);
uint32_t AVIDemux_Destroy(void* pContext);
uint32_t AVIDemux_SetErrorCallBack(void* pContext, ErrorDetailCallBack pfn, void* pUser);
