// Reader of MPEG-2 program streams (PS) and transport streams (TS) fed in
// pieces. One context reads one kind. Each process call runs one step: one
// PS unit (pack header, system header, stream map or PES packet) or one
// 188-byte TS packet. A PES payload of a known stream is handed out in place,
// as a pointer into the caller's input, with its stream's values. The caller
// keeps the bytes not consumed and presents them again in front of new data.
// The reader allocates nothing, calls nothing of the platform and keeps no
// global state.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

// System words: the two letters as a 16-bit value, first letter high.
enum { kMpeg2SystemPs = 0x5053, kMpeg2SystemTs = 0x5453 };
enum { kMpeg2MaxStreams = 64, kMpeg2MaxPrograms = 64, kMpeg2MaxNalOffsets = 64 };

// Place of a transport stream's elementary stream among its programs: the
// main program is the first of the PAT that has video, and its main video
// stream the first video stream of its PMT.
enum Mpeg2ProgramRole {
  kMpeg2RoleUnknown = 0,  // program streams, or no program with video known yet
  kMpeg2RoleMain = 1,     // a stream of the main program (video: its main video stream)
  kMpeg2RoleOther = 2,    // a stream of another program, or a further video stream
};

// Stream classes of `mpeg2_stream_type_class`.
enum Mpeg2StreamClass { kMpeg2ClassOther = 0, kMpeg2ClassVideo = 1, kMpeg2ClassAudio = 2, kMpeg2ClassPrivate = 3 };

// Flag word of one process call.
enum Mpeg2ParseFlags {
  kMpeg2FlagPackRefused = 1,
  kMpeg2FlagMapRefused = 2,
  kMpeg2FlagPesRefused = 4,
  kMpeg2FlagPatRefused = 8,
  kMpeg2FlagPmtRefused = 16,
  kMpeg2FlagReservedPid = 32,
  kMpeg2FlagSyncLost = 64,
  kMpeg2FlagNalIndexFull = 128,
};

// Program information filled by the maker's descriptors (60 bytes).
typedef struct Mpeg2ProgramInfo {
  uint32_t version;
  uint32_t marker;
  uint32_t encrypt_type;  // 0: none
  uint32_t video_flags;
  uint32_t stream_kind;   // e.g. 132 MFI version 1, 133 multi-track
  int32_t time_zone;      // minutes
  int32_t mfi_flag;       // 1, 0, or -1 when the version does not state it
  uint32_t flags;         // bit 0: the basic descriptor was read
  uint32_t year, month, day, hour, minute, second, millisecond;
} Mpeg2ProgramInfo;
enum { kMpeg2ProgramBasicRead = 1 };

typedef struct Mpeg2VideoDetail {
  uint32_t mark;  // 0xFFFFFFFF once a video descriptor was read
  uint32_t width;
  uint32_t height;
  uint32_t field_flag;   // 1 bit
  uint32_t part_count;   // 2 bits
  uint32_t frame_kind;   // 3 bits
  float frame_rate;      // frames per second
} Mpeg2VideoDetail;

typedef struct Mpeg2AudioDetail {
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint16_t flag1;
  uint16_t flag2;
  uint32_t unused[2];
} Mpeg2AudioDetail;

// Stream detail (52 bytes): video or audio values, then the common words.
typedef struct Mpeg2StreamDetail {
  union {
    Mpeg2VideoDetail video;
    Mpeg2AudioDetail audio;
  };
  uint32_t flags;      // bit 2: a clip descriptor was read
  uint32_t key_class;  // output copy: the kind of the last header unit
  uint32_t clip[4];
} Mpeg2StreamDetail;
enum { kMpeg2DetailClipRead = 4 };

// Values of the splice descriptor 0x47, with the MFI version in front.
typedef struct Mpeg2SpliceInfo {
  uint32_t mfi_version;
  uint32_t left;          // bytes 10-13
  uint32_t top;           // bytes 14-17
  uint16_t right;         // bytes 18-19
  uint16_t bottom;        // bytes 20-21
  uint32_t total_width;   // bytes 2-5
  uint32_t total_height;  // bytes 6-9
} Mpeg2SpliceInfo;

// Values of descriptor 0x48.
typedef struct Mpeg2ExtraInfo {
  uint32_t present;
  uint32_t values[5];
} Mpeg2ExtraInfo;

// The MFI bytes of a PES header.
typedef struct MfiHeader {
  uint32_t version;   // 1 or 2; 0 when none or invalid
  uint32_t kind;      // bits 5-4: 0 video, 1 audio, 2 private
  uint32_t mfi_flag;  // bit 3
  uint32_t end_flag;  // bit 2
  uint32_t type;      // bits 1-0
  uint32_t sequence;
  uint32_t sum;
} MfiHeader;

// Extended information, handed out when the maker's basic descriptor was read.
typedef struct Mpeg2ExtendedInfo {
  uint32_t frame_start;  // bit 1 of the inverted flag byte
  uint32_t piece_end;    // bit 0
  uint32_t frame_end;    // bit 2
  uint32_t encrypt_value;
  Mpeg2ProgramInfo program;
  Mpeg2StreamDetail detail;  // copy of the stream's detail
  MfiHeader mfi;
  Mpeg2SpliceInfo splice;
  Mpeg2ExtraInfo extra;
} Mpeg2ExtendedInfo;

typedef struct Mpeg2ProgramSummary {
  uint8_t map_seen;
  uint8_t video_type;
  uint8_t audio_type;
  uint8_t audio_channels;
  uint32_t audio_sample_rate;
  uint32_t audio_bit_rate;
  uint32_t audio_bits_per_sample;
  uint16_t video_count;
  uint16_t audio_count;
} Mpeg2ProgramSummary;

// Output record of one PES payload (or TS continuation payload).
typedef struct Mpeg2EsOutput {
  uint32_t stream_index;
  uint32_t stream_type;
  uint32_t stream_id;  // PS: the PES stream id; TS: the elementary PID
  uint32_t pts;        // 45 kHz; 0xFFFFFFFF for none
  uint32_t dts;        // 45 kHz; 0xFFFFFFFF for none
  uint32_t private_value;
  const uint8_t* payload;
  uint32_t payload_length;
  uint32_t scrambling;
  Mpeg2ExtendedInfo* extended;  // null unless the basic descriptor was read
  Mpeg2ProgramSummary* summary;
  uint8_t track_bytes[16];      // left by descriptor 0x41
  uint32_t frame_field;         // of the last video descriptor 0x42
  uint32_t program_role;        // Mpeg2ProgramRole of the payload's stream
} Mpeg2EsOutput;

typedef void (*Mpeg2OutputCallBack)(Mpeg2EsOutput* output, void* user);

typedef struct Mpeg2DemuxCreatePara {
  Mpeg2OutputCallBack output_callback;  // optional
  void* user;
  uint32_t system;             // kMpeg2SystemPs or kMpeg2SystemTs
  uint32_t video_stream_type;  // preset, 0 for none
  uint32_t audio_stream_type;  // preset, 0 for none
  uint32_t stream_capacity;    // 1 to 64
  void* memory;                // the caller's block, 8-byte aligned
  uint32_t memory_size;        // out of MPEG2Demux_GetMemSize
} Mpeg2DemuxCreatePara;

typedef struct Mpeg2DemuxProcessPara {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;    // out: bytes not consumed
  int32_t unit_offset;   // out: start of the last unit read within this input
  Mpeg2EsOutput* output; // out: null when the step handed out nothing
  uint32_t flags;        // out: Mpeg2ParseFlags of the call
} Mpeg2DemuxProcessPara;

// Out record of MPEG2Demux_ProcessEx.
typedef struct Mpeg2ProcessExOutput {
  const uint8_t* private_data;  // count byte, then up to 14 bytes
  const uint32_t* nal_index;    // 64 payload offsets, then the count
} Mpeg2ProcessExOutput;

typedef struct Mpeg2StreamInfoEntry {
  uint32_t stream_id;
  uint32_t stream_type;
  Mpeg2StreamDetail detail;
  uint8_t track_bytes[16];
} Mpeg2StreamInfoEntry;

// Out record of MPEG2Demux_GetStreamInfo.
typedef struct Mpeg2StreamInfo {
  uint32_t count;
  Mpeg2ProgramInfo program;
  Mpeg2StreamInfoEntry streams[kMpeg2MaxStreams];
} Mpeg2StreamInfo;

uint32_t MPEG2Demux_GetMemSize(Mpeg2DemuxCreatePara* para);
uint32_t MPEG2Demux_Create(Mpeg2DemuxCreatePara* para, void** handle);
uint32_t MPEG2Demux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
// 0, or 1 when a PS unit was refused / the TS step had to resynchronise.
uint32_t MPEG2Demux_Process(Mpeg2DemuxProcessPara* para, void* handle);
uint32_t MPEG2Demux_ProcessEx(Mpeg2DemuxProcessPara* para, Mpeg2ProcessExOutput* out, void* handle);
uint32_t MPEG2Demux_GetStreamInfo(Mpeg2StreamInfo* info, void* handle);

// Class of an MPEG-2 stream type.
uint32_t mpeg2_stream_type_class(uint32_t stream_type);

}  // extern "C"

// The demux classes copy these records whole.
static_assert(sizeof(Mpeg2ProgramInfo) == 60, "program information is 60 bytes");
static_assert(sizeof(Mpeg2StreamDetail) == 52, "stream detail is 52 bytes");
static_assert(sizeof(Mpeg2StreamInfoEntry) == 76, "stream information entry is 76 bytes");
