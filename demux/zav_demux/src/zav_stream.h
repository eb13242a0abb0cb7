// Reader of the maker's own block stream: a 40-byte stream header, then
// groups, each a 48-byte group header followed by blocks of a 20-byte block
// header and their data. The stream header (the media header "IMVZ" or one of
// the older headers "4QVZ", "2MSQ", "4MSQ") is read at creation; each process
// call then reads one unit (a group header or a block) and hands a block out
// in place, as a pointer into the caller's input, with its kind, codec, time
// stamp and the values of its group. The caller keeps the bytes not consumed
// and presents them again in front of new data.
//
// The context lies in memory the caller allocates after asking its size; the
// reader allocates nothing and keeps no global state. It reports at most one
// error in the life of a context.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

// Result codes of the operations.
enum ZavResult : uint32_t {
  kZavOk = 0,
  kZavErrHandle = 0x80000000u,  // null handle (process)
  kZavErrPara = 0x80000001u,    // bad argument, unknown stream header
  kZavErrHeader = 0x80000002u,  // a stream header the reader refuses
};

// Detail codes of the reports (module 0x19).
enum : uint32_t {
  kZavErrGroupHeader = 0x80190001u,
  kZavErrBlockHeader = 0x80190002u,
};

// Kinds of a block.
enum ZavBlockKind : uint32_t { kZavKindVideo = 0, kZavKindAudio = 1, kZavKindPrivate = 2 };

// Values of a stream's entry behind its codec and time stamp.
typedef struct ZavVideoValues {
  uint32_t frame_number;
  uint32_t width;
  uint32_t height;
  uint32_t one_bit;           // bit 5 of the block's flag word
  uint32_t blocks_minus_one;  // blocks per group - 1
  float frame_rate;           // frames per second
  uint32_t flags;             // bit 0: a full-height 704-wide picture of header version 0x20040309
} ZavVideoValues;

typedef struct ZavAudioValues {
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t frame_number;
  uint32_t unused[2];
} ZavAudioValues;

typedef union ZavStreamValues {
  ZavVideoValues video;
  ZavAudioValues audio;
  uint32_t words[7];
} ZavStreamValues;

// One stream's entry: codec (CodecType), time stamp and values. The video and
// audio time stamps are in milliseconds; the private time stamp is the
// group's time value unconverted, in 1/64 s.
typedef struct ZavStreamEntry {
  uint32_t codec;
  uint32_t time_stamp;
  ZavStreamValues values;
} ZavStreamEntry;

// Entry 0 video, 1 audio, 2 private.
typedef struct ZavStreamInfo {
  ZavStreamEntry entry[3];
} ZavStreamInfo;

// The group's date and time and the flag value of the last video block.
typedef struct ZavFrameExtra {
  uint32_t block_flag;  // block word 2 >> 8
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
} ZavFrameExtra;

// One block handed out. `data` points into the caller's input and is valid
// while that input is.
typedef struct ZavDemuxOutput {
  uint32_t kind;        // ZavBlockKind
  uint32_t codec;       // codec of that kind
  uint32_t block_type;  // the group's block-type word
  uint32_t time_stamp;  // time stamp of that kind
  const uint8_t* data;
  uint32_t length;
  const ZavFrameExtra* extra;
  const ZavStreamValues* values;  // the kind's entry from its values on
} ZavDemuxOutput;

typedef void (*ZavOutputCallBack)(const ZavDemuxOutput* output, void* user);

typedef struct ZavDemuxCreatePara {
  const uint8_t* header;     // the 40-byte stream header
  ZavOutputCallBack output;  // optional: each block is passed to it
  void* user;
  void* memory;              // at least memory_size bytes, 8-byte aligned
  uint32_t memory_size;      // from ZAVDemux_GetMemSize
} ZavDemuxCreatePara;

typedef struct ZavDemuxProcessPara {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;             // out: bytes not consumed, at the end of the input
  int32_t frame_offset;           // out: position of the unit this call read
  const ZavDemuxOutput* output;   // out: the block read, or null
} ZavDemuxProcessPara;

uint32_t ZAVDemux_GetMemSize(ZavDemuxCreatePara* para);
uint32_t ZAVDemux_Create(ZavDemuxCreatePara* para, void** handle);
uint32_t ZAVDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
uint32_t ZAVDemux_Process(ZavDemuxProcessPara* para, void* handle);

// Picture size of a resolution code under a video standard (4097 selects the
// 625-line heights). Code 0 leaves *width and *height unchanged.
void zav_get_resolution(uint32_t code, uint32_t standard, uint32_t* width, uint32_t* height);

}  // extern "C"
