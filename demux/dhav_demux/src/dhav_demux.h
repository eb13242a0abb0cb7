// Reader of DHAV, a camera vendor's chunked stream. Each chunk begins with
// the magic "DHAV" and a 24-byte header (type, number, length, packed date
// and time, a 16-bit millisecond clock, the length of the extension fields),
// carries its extension fields and its payload, and ends with an 8-byte
// trailer. The reader finds each chunk, reads its header and extension
// fields, and hands the payload out in place, as a pointer into the caller's
// input, with the header values and the audio and video parameters; those
// parameters and the date and time stay from chunk to chunk until a chunk
// carries new ones. The caller keeps the bytes not consumed and presents them
// again in front of new data.
//
// The context lies in memory the caller allocates after asking its size; the
// reader allocates nothing and keeps no global state. It reports at most one
// error per process call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

// Results of the operations.
enum DhavResult : uint32_t {
  kDhavOk = 0,            // a chunk was handed out
  kDhavMore = 1,          // more input is needed
  kDhavErrOut = 0x80000001u,     // null out pointer (create)
  kDhavErrPara = 0x80000002u,    // null argument
  kDhavErrField = 0x80000004u,   // a malformed extension field: the chunk is stepped over
  kDhavErrHeader = 0x80000006u,  // a bad chunk header: one byte is stepped over
};

// Detail code of the reports (module 0x18).
enum : uint32_t { kDhavErrChunkHeader = 0x80180002u };

// Chunk types with a meaning of their own.
enum : uint32_t {
  kDhavChunkAudio = 0xF0,
  kDhavChunkSkipped = 0xF1,  // never handed out
  kDhavChunkVideoP = 0xFC,
  kDhavChunkVideoKey = 0xFD,
};

// One chunk handed out. `payload` points into the caller's input and is valid
// while that input is. The fields from audio_codec on keep their values from
// chunk to chunk until a chunk carries new ones.
typedef struct DhavDemuxOutput {
  uint32_t chunk_type;  // header byte 4
  uint32_t sub_type;    // header byte 5
  uint32_t number;      // header bytes 8-11
  uint32_t byte7;
  uint32_t byte6;
  uint32_t time_stamp;        // header bytes 20-21: milliseconds, wrapping at 65536
  uint32_t extension_length;  // header byte 22
  uint32_t byte23;
  const uint8_t* payload;     // chunk byte 24 + extension length
  uint32_t payload_length;    // chunk length - 32 - extension length
  uint32_t audio_codec;       // CodecType, 0 when none is named
  uint32_t channels;
  uint32_t reserved0;
  uint32_t sample_rate;
  uint32_t reserved1;
  uint32_t video_codec;  // CodecType, 0 when none is named
  uint32_t frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
} DhavDemuxOutput;

typedef void (*DhavOutputCallBack)(const DhavDemuxOutput* output, void* user);

typedef struct DhavDemuxCreatePara {
  DhavOutputCallBack output;  // optional: every chunk read goes to it
  void* user;
  void* memory;               // at least memory_size bytes, 8-byte aligned
  uint32_t memory_size;       // from DHAVDemux_GetMemSize
} DhavDemuxCreatePara;

typedef struct DhavDemuxProcessPara {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;              // out: bytes from the reader's position to the end of the input
  const DhavDemuxOutput* output;   // out: the chunk read, or null
} DhavDemuxProcessPara;

uint32_t DHAVDemux_GetMemSize(DhavDemuxCreatePara* para);
uint32_t DHAVDemux_Create(DhavDemuxCreatePara* para, void** handle);
uint32_t DHAVDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
// Without an output callback one chunk is read; with one, chunks are read
// until a read does not succeed. The result is that of the last read.
uint32_t DHAVDemux_Process(void* handle, DhavDemuxProcessPara* para);

}  // extern "C"
