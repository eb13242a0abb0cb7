// Raw-data frame splitter: cuts a raw H.264, H.265, MPEG-2 video, MPEG-4
// Part 2, SVAC or MJPEG elementary stream into whole frames without copying
// it.
//
// The splitter owns no data buffer. The caller keeps the bytes not yet handed
// out, always beginning at the start of the frame being collected, and passes
// them again with new data appended. When a frame is ready it lies at the
// start of those bytes: the caller takes its RawFrameInfo and CodecInfo with
// RawDataDemux_OutputData, drops RawFrameInfo.nLength bytes and passes the
// rest. The CodecInfo is kept from frame to frame (only its frame type is
// cleared), so size and rate found in one frame stay for the following ones.
#pragma once
#include <cstdint>

#include "parser_conventions.h"
#include "video_analysis.h"

// Status codes of the splitter (besides the analysis codes it passes through).
enum : uint32_t {
  RAWDATA_E_HANDLE = 0x80000001,          // no splitter (null handle)
  RAWDATA_E_NO_MEMORY = 0x80000003,
  RAWDATA_E_CODEC = 0x80000004,           // codec not served
  RAWDATA_E_NEED_MORE_DATA = 0x80000006,  // no complete frame yet
  RAWDATA_E_ARGUMENT = 0x80000008,        // bad argument, or no frame ready
};

// Detail code of the splitter's error reports.
enum : uint32_t { RAWDATA_ERROR_CODE = 0x80200001 };

// Creates a splitter for `codec` (2 MPEG-2, 3 MPEG-4, 4 MJPEG, 5 H.265, 6
// SVAC, 0x100 H.264; other codecs answer RAWDATA_E_CODEC and give no handle).
uint32_t RawDataDemux_Create(uint32_t codec, void** handle);
// Switches the codec (*codec, one of those) without clearing the search
// state; call RawDataDemux_Reset as well when a new stream begins.
uint32_t RawDataDemux_SetCodecType(void* handle, const uint16_t* codec);
// Searches the data for the end of the frame at its start. 0: a frame is
// ready; RAWDATA_E_NEED_MORE_DATA: not yet, keep the bytes and append more.
// `hint` (or null) lists start-code positions counted from `data`; it is used
// for this call only. *remaining: the bytes behind the ready frame for MPEG-2,
// MPEG-4, SVAC and MJPEG, otherwise 0.
// Any other result is a failure, reported through the error callback. The
// bytes it concerns (the range delimited last, when its analysis failed) are
// then left ready as a frame of type 0 without units, and *remaining holds
// the bytes behind them: the caller takes it with RawDataDemux_OutputData,
// drops its bytes and goes on. A failing flush does the same.
uint32_t RawDataDemux_InputData(void* handle, const uint8_t* data, uint32_t length,
                                uint32_t* remaining, const NalOffsetHint* hint);
// Hands out the ready frame (`data` must be the bytes given to the last input,
// holding at least the frame). With `flush` set and no frame ready, the
// splitter searches the given bytes on: when they hold a complete frame, that
// frame is handed out, else all of them as the last frame. Repeat the flush,
// after dropping each frame's bytes, until no bytes are left; an empty flush
// answers RAWDATA_E_NEED_MORE_DATA. Without flush and no frame ready:
// RAWDATA_E_ARGUMENT.
uint32_t RawDataDemux_OutputData(void* handle, uint8_t flush, const uint8_t* data, uint32_t length,
                                 RawFrameInfo* frame, CodecInfo* info);
// RawDataDemux_OutputData with flush over the bytes of the last input (which
// must still be unchanged). Does nothing (RAWDATA_E_ARGUMENT) for a null
// argument.
uint32_t RawDataDemux_GetLastFrame(void* handle, RawFrameInfo* frame, CodecInfo* info);
// Returns to the start of a frame: clears the search state, the frame record,
// the frame type and the ready flag.
uint32_t RawDataDemux_Reset(void* handle);
void RawDataDemux_Destroy(void* handle);
// Registers the error callback; a null function leaves the registration as it
// was (and still answers 0).
uint32_t RawDataDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
