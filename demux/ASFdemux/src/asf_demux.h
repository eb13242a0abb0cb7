// ASF stream reader: takes the Header Object once, then hands out one
// payload of a data packet per call, in place, until the Simple Index Object
// (or the end of the input) ends the data. Keeps one video and one audio
// stream. A packet is read once all its bytes are in the input; a packet
// whose layout cannot be followed is stepped over whole and reported.
#pragma once
#include <cstdint>

#include "parser_conventions.h"

enum : uint32_t {
  ASFDEMUX_OK = 0,
  ASFDEMUX_NEED_MORE = 2,
  ASFDEMUX_E_ARG = 0x80000002u,
  ASFDEMUX_E_DATA = 0x80000004u,  // not ASF, or a header that cannot be read
  ASFDEMUX_END = 0x80000007u,     // the Simple Index Object: end of the data
};

// Largest Header Object taken (the input buffer of the demux side holds it).
constexpr uint32_t kAsfMaxHeader = 0x100000;
// Parameter sets kept from the video stream's format data.
constexpr uint32_t kAsfMaxParamSets = 1024;

enum AsfPayloadKind : uint32_t { kAsfOther = 0, kAsfVideoKey = 1, kAsfVideo = 2, kAsfAudio = 4 };

struct AsfAudioPara {
  uint32_t nChannels;
  uint32_t nBitsPerSample;
  uint32_t nSampleRate;
  uint32_t nBitRate;
  uint32_t nStreamType;  // MPEG-2 stream type of the codec
  uint32_t nCodec;
};

struct AsfDemuxOutput {
  uint32_t nKind;
  uint32_t nTimeStamp;     // presentation time, ms, preroll not subtracted
  const uint8_t* pData;    // in the caller's input
  uint32_t nLength;
  uint32_t nObjectSize;    // size of the whole media object
  uint32_t nObjectOffset;  // offset of this payload in it
  uint32_t nObjectNumber;
  uint32_t nPreroll;
  AsfAudioPara stAudio;
  uint16_t wWidth, wHeight;
  uint32_t nVideoCodec;
};

struct AsfDemuxProcessPara {
  const uint8_t* pData;
  uint32_t nLength;
  uint32_t nRemaining;     // out
  uint32_t nHeaderDone;    // out
  uint32_t nRestore;       // in: the payload of the last call comes again
  AsfDemuxOutput* pOutput; // out: the payload of this call, or null
};

uint32_t ASFDemux_GetMemSize(uint32_t* pnSize);
uint32_t ASFDemux_Create(void* pMem, uint32_t nSize, void** ppContext);
uint32_t ASFDemux_SetErrorCallBack(void* pContext, ErrorDetailCallBack pfn, void* pUser);
uint32_t ASFDemux_Process(AsfDemuxProcessPara* pstPara, void* pContext);
// The video stream's parameter sets in Annex B form (empty when none).
const uint8_t* ASFDemux_ParamSets(void* pContext, uint32_t* pnLength);
