// Reader of the RTP packets of the JT/T 1078 vehicle video transport. A
// packet carries the frame header "01cd", an RTP-like fixed part (version,
// marker, payload type, sequence number), the terminal's SIM number (6 or 10
// BCD bytes), a channel, a data type with its sub-package mark, a 64-bit time
// stamp in milliseconds (absent from transparent data), the frame intervals
// of video, and the body behind its length. The reader checks the header,
// selects a stream by payload type, tracks the sequence numbers of each
// stream, strips the AU header of AAC bodies and hands each body out in place
// with its payload type, time stamp and marker bit. It does not join the
// packets of a frame: every packet gives one output.
//
// The input is a run of packets, each behind a 4-byte little-endian length.
// The context lies in memory the caller allocates after asking its size; the
// reader allocates nothing and keeps no global state. It reports at most one
// error per process call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

enum : uint32_t { kRtpJtMaxStreams = 20 };

// Results of the operations.
enum RtpJtResult : uint32_t {
  kRtpJtOk = 0,
  kRtpJtFailed = 1,               // a packet was refused, or the last packet read came after a loss
  kRtpJtErrHandle = 0x80000000u,  // null record or context (process); null callback registration
  kRtpJtErrPara = 0x80000001u,    // bad argument
  kRtpJtErrPacket = 0x80000003u,  // a refused packet (internal)
};

// Detail code of the reports (module 0x17).
enum : uint32_t { kRtpJtErrFrameHeader = 0x80170002u };

// One packet handed out. `payload` points into the caller's input and is
// valid while that input is; the record is rewritten by the next packet.
typedef struct RtpJtDemuxOutput {
  uint32_t payload_type;    // of the stream entry the packet matched
  uint32_t reserved0;
  uint32_t time_stamp_high;  // of the 64-bit time stamp in milliseconds
  uint32_t time_stamp_low;
  const uint8_t* payload;    // the body, without an AAC AU header
  uint32_t payload_length;   // to the end of the packet
  uint8_t reserved1[8];
  uint32_t marker;           // the RTP marker bit
  uint32_t loss;             // the sequence number was not the one expected
  uint32_t reserved2;
} RtpJtDemuxOutput;

// One wanted stream; the table holds one spare entry behind them.
typedef struct RtpJtStreamEntry {
  uint32_t payload_type;
  uint32_t last_sequence;  // of the stream's last packet, 0 before the first
  uint32_t time_stamp_high;
  uint32_t time_stamp_low;
  uint32_t flags;          // bit 2: the marker bit of the last packet
} RtpJtStreamEntry;

typedef void (*RtpJtOutputCallBack)(const RtpJtDemuxOutput* output, void* user);

typedef struct RtpJtDemuxCreatePara {
  uint32_t payload_types[kRtpJtMaxStreams];  // the first stream_count are used
  uint32_t stream_count;                     // 0 to 20
  uint32_t sim_length_flag;                  // 1: 10-byte SIM numbers; other values: 6 bytes
  RtpJtOutputCallBack output;                // optional: every packet handed out goes to it
  void* user;
  void* memory;          // at least memory_size bytes, 8-byte aligned
  uint32_t memory_size;  // from RTPJTDemux_GetMemSize
} RtpJtDemuxCreatePara;

typedef struct RtpJtDemuxProcessPara {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;              // out: bytes not stepped over, at the end of the input
  const RtpJtDemuxOutput* output;  // out: the packet handed out, or null
} RtpJtDemuxProcessPara;

uint32_t RTPJTDemux_GetMemSize(RtpJtDemuxCreatePara* para);
uint32_t RTPJTDemux_Create(RtpJtDemuxCreatePara* para, void** handle);
uint32_t RTPJTDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
// Without an output callback one packet is read; with one, the whole run.
uint32_t RTPJTDemux_Process(RtpJtDemuxProcessPara* para, void* handle);

}  // extern "C"
