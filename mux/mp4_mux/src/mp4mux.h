// MP4 writer: turns frames into the pieces of an ISO base media file and
// builds its index (moov) on request. A C-style module: the caller asks for
// the context size, hands a block of that size to the create function, then
// calls process once per frame, MP4MUX_BuildIndex when it needs the index,
// and MP4MUX_Detroy before it frees the block. All values written into the
// file are big-endian.
#pragma once
#include <cstdint>

#include "bitstream/frame_records.h"

enum Mp4MuxErrorCode : uint32_t {
  MP4MUX_OK = 0,
  MP4MUX_E_PARA = 0x80000001,           // null argument, missing track or codec word, short block
  MP4MUX_E_SUPPORT = 0x80000002,        // frame type, codec, track role or mode not supported
  MP4MUX_E_MEMORY = 0x80000003,         // no room in an index or output buffer, allocation failed
  MP4MUX_E_DATA = 0x80000005,           // malformed frame data
  MP4MUX_E_RESERVED_SIZE = 0x80000007,  // reserved size out of range, or too small for the index so far
  MP4MUX_E_OUTPUT = 0x80000008,         // output buffer too small: grow it and give the frame again
  MP4MUX_E_MISSING = 0x80000100,        // an entry or parameter set over its limit or missing
};

enum Mp4MuxMode : uint32_t {
  MP4MUX_MODE_END_INDEX = 0,    // each frame its own mdat, moov appended at the end
  MP4MUX_MODE_FRONT_INDEX = 1,  // bare samples; ftyp + moov + mdat header go in front
  MP4MUX_MODE_FRAGMENTED = 2,
  MP4MUX_MODE_DASH = 3,
};

enum Mp4MuxTrackFlag : uint32_t {
  TRACK_VIDEO = 1u << 0,
  TRACK_AUDIO = 1u << 1,
  TRACK_HINT = 1u << 2,  // private-data track
  TRACK_TEXT = 1u << 3,
};

enum Mp4MuxFrameType : uint32_t {
  MP4MUX_FRAME_B = 0,
  MP4MUX_FRAME_P = 1,
  MP4MUX_FRAME_I = 3,
  MP4MUX_FRAME_AUDIO = 4,
  MP4MUX_FRAME_PRIVATE = 5,
  MP4MUX_FRAME_TEXT = 6,
};

// 36 words. Only the named ones are read; the others travel untouched.
struct Mp4MuxConfig {
  uint32_t dwTrackFlags;       // 0: Mp4MuxTrackFlag bits
  uint32_t dwVideoType;        // 1: 0x10 MPEG-4 Part 2, 0x1B H.264, 0x24 H.265
  uint32_t dwAudioType;        // 2: 0x03/0x04 MPEG audio, 0x0F AAC, 0x90 A-law, 0x91 mu-law
  uint32_t dwHintCodec;        // 3: nonzero when TRACK_HINT is set
  uint32_t dwTextCodec;        // 4: nonzero when TRACK_TEXT is set
  uint32_t adwInfo[22];        // 5..26: encoder and picture words of the caller
  uint32_t dwWidth;            // 27
  uint32_t dwHeight;           // 28
  uint32_t adwUnused[3];       // 29..31
  uint32_t dwChannelsMinus1;   // 32
  uint32_t dwSampleRate;       // 33: Hz, 0 means 48000
  uint32_t dwBitsPerSample;    // 34
  uint32_t dwAudioFlag;        // 35
};
static_assert(sizeof(Mp4MuxConfig) == 144, "Mp4MuxConfig size");

struct Mp4MuxCreatePara {
  uint32_t dwMode;               // Mp4MuxMode
  uint32_t dwMemSize;            // out of MP4MUX_GetMemSize; in: size of pMem
  void* pMem;                    // the context block; it becomes the handle
  Mp4MuxConfig stConfig;
  uint32_t dwReservedIndexSize;  // 0, or 2048..0x2000000 (front-index mode only)
  uint32_t dwStartTime;          // ms, written into the udta boxes
};

struct Mp4MuxSegIndexPara;
typedef uint32_t (*Mp4MuxSegIndexCallback)(Mp4MuxSegIndexPara* pstPara, void* pUser);

struct Mp4MuxSegIndexPara {
  uint8_t* pBuf;
  uint32_t dwCapacity;
  uint32_t dwUsed;
  uint32_t dwFlush;
  void* pUser;
  Mp4MuxSegIndexCallback pfnCallback;
};

// A stretch of the frame's data that belongs in the output in front of the
// output byte at dwAt, left where it lies rather than copied.
struct Mp4MuxInsert {
  uint32_t dwAt;
  uint32_t dwLen;
  const uint8_t* pData;
};

struct Mp4MuxFramePara {
  uint32_t dwFrameType;     // Mp4MuxFrameType
  uint32_t dwKey;           // 1 for a key frame
  uint32_t dwTimeStamp;     // decode time, ms
  uint32_t dwCompOffset;    // presentation minus decode time, ms, two's complement
  uint32_t dwOffsetValid;   // 1 when dwCompOffset is meaningful
  uint32_t dwFrameInterval; // ms per frame
  uint32_t dwFrameNum;      // not read
  const uint8_t* pData;     // video in Annex-B form
  uint32_t dwDataLen;
  uint8_t* pOut;            // caller's output buffer
  uint32_t dwOutLen;        // out: bytes written by this call
  uint32_t dwOutCap;
  Mp4MuxSegIndexPara* pstSegIndex;
  uint32_t dwMdatStart;     // out, end-index mode: offset of the first mdat header in the first output
  uint32_t dwMdatBytes;     // out, end-index mode: bytes handed out since that header
  uint32_t dwCompanyMark;   // not read
  uint32_t adwAbsTime[7];   // not read: year, month, day, hour, minute, second, ms
  uint32_t adwAudioPara[4]; // channels minus 1, sample rate, bits, flag (as config words 32..35)
  // Optional: with room for inserts the sample's own bytes (NAL units, audio,
  // private and text data) are referenced here in place of copies into
  // pOut; the frame's output is then pOut[0, dwOutLen) with the inserts
  // placed in it. Box sizes, sample sizes and offsets count them.
  Mp4MuxInsert* pstInserts;
  uint32_t dwInsertCap;
  uint32_t dwInsertCount;   // out
  uint32_t dwInsertLen;     // out: bytes referenced
};

struct Mp4MuxIndexBuf {
  uint8_t* pBuf;
  uint32_t dwCapacity;
  uint32_t dwUsed;        // out: bytes of index (reserved area: up to the padding)
  uint32_t dwFinal;       // in: 1 when the stream has ended
  uint32_t dwPadLen;      // out, reserved area: padding bytes behind dwUsed
  uint32_t dwMdatHdrLen;  // out, reserved area: mdat header bytes behind the padding
  // out, final index of a reserved area too small for it: dwUsed is the whole
  // area (ftyp, free, mdat header), and this many moov bytes follow it in the
  // buffer, to go after the samples.
  uint32_t dwTailLen;
};

typedef void* Mp4MuxHandle;

uint32_t MP4MUX_GetMemSize(Mp4MuxCreatePara* pstPara);
uint32_t MP4MUX_Create_Ex(Mp4MuxCreatePara* pstPara, const uint8_t* pbOption, Mp4MuxHandle* phHandle);
uint32_t MP4MUX_Create(Mp4MuxCreatePara* pstPara, Mp4MuxHandle* phHandle);
uint32_t process(Mp4MuxHandle hHandle, Mp4MuxFramePara* pstFrame, const NalSizeTable* pstNal);
uint32_t MP4MUX_BuildIndex(Mp4MuxHandle hHandle, Mp4MuxIndexBuf* pstIndex);
uint32_t MP4MUX_BuildSegmentIndex(Mp4MuxHandle hHandle, Mp4MuxSegIndexPara* pstPara);
uint32_t MP4MUX_SetFMP4Para(Mp4MuxHandle hHandle, uint32_t dwSegHeader, uint32_t dwCutRule);
uint32_t MP4MUX_Detroy(Mp4MuxHandle hHandle);
