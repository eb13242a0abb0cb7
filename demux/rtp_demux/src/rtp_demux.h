// Reader of RTP packets (RFC 3550). Each packet is checked, mapped to a
// stream entry by payload type and SSRC, its sequence number compared, and
// its payload turned by the handler of the entry's codec into one unit that
// is handed out in a packet record: a pointer into the caller's input (or,
// for JPEG, into the context's picture buffer) with its start and end flags,
// marker, time stamp and SSRC. The reader does not join fragments into
// frames; its caller does, from the records.
//
// Besides plain RTP the reader takes what this system's own RTP writer adds:
// MFI bytes and private flags at the end of the padding, the encryption
// extension (profile 0x4000), and private units on payload type 112, whose
// descriptor units carry the maker's descriptors.
//
// The context lies in memory the caller allocates after asking its size; the
// reader allocates nothing and keeps no global state.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "mpeg2_demux.h"
#include "parser_conventions.h"

// A codec word: four ASCII characters, the first in the most significant byte.
constexpr uint32_t RtpCodecWord(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

extern "C" {

enum : uint32_t {
  kRtpWordH264 = RtpCodecWord("H264"),
  kRtpWordH265 = RtpCodecWord("H265"),
  kRtpWordSvac = RtpCodecWord("SVAC"),
  kRtpWordJpeg = RtpCodecWord("JPEG"),
  kRtpWordMp2v = RtpCodecWord("MP2V"),
  kRtpWordMp4v = RtpCodecWord("MP4V"),
  kRtpWordMpa = RtpCodecWord("MPA "),
  kRtpWordG722 = RtpCodecWord("G722"),
  kRtpWordG723 = RtpCodecWord("G723"),
  kRtpWordG726 = RtpCodecWord("G726"),
  kRtpWordG729 = RtpCodecWord("G729"),
  kRtpWordPcma = RtpCodecWord("PCMA"),
  kRtpWordPcmu = RtpCodecWord("PCMU"),
  kRtpWordRpcm = RtpCodecWord("RPCM"),
  kRtpWordOpus = RtpCodecWord("OPUS"),
  kRtpWordAac = 0x41414300u,     // "AAC" + 0: AAC behind RFC 3640 AU headers
  kRtpWordAacRaw = 0x41414301u,  // "AAC" + 1: AAC as it is
  kRtpWordDvi4 = RtpCodecWord("DVI4"),
  kRtpWordPrivate = 0xBDBFu,
};

enum { kRtpMaxStreams = 20, kRtpPrivatePayloadType = 112, kRtpJpegBufferSize = 65536 };

// Kind of the unit a packet hands out.
enum RtpPacketKind : uint32_t {
  kRtpKindWhole = 0,
  kRtpKindFragment = 1,     // FU-A, H.265 FU, a fragment of an AAC access unit
  kRtpKindFragmentB = 2,    // FU-B
  kRtpKindAggregate = 3,    // STAP-A, STAP-B, H.265 aggregation packet
  kRtpKindMtap16 = 4,
  kRtpKindMtap24 = 5,
  kRtpKindPrivate = 6,      // a private unit or its first piece
  kRtpKindPrivateMore = 7,  // continuation of a long private unit
};

// Per-call error flags.
enum : uint32_t { kRtpFlagGap = 1, kRtpFlagMalformed = 2, kRtpFlagPrivate = 4 };

// Private flags carried at the end of the padding.
enum : uint32_t { kRtpPrivExtensionOnPrivate = 1, kRtpPrivUnitsOn112 = 2 };

// Frame-type hint of a video unit.
enum : uint32_t { kRtpHintUnknown = 0, kRtpHintKey = 1, kRtpHintOther = 2 };

// Detail codes of the reports (module 0x11).
enum : uint32_t {
  kRtpErrNullRecord = 0x80110004u,
  kRtpErrNullData = 0x80110005u,
  kRtpErrStream = 0x80110006u,
  kRtpErrSequence = 0x80110007u,
};

typedef struct RtpPacketRecord {
  const uint8_t* payload;
  uint32_t payload_length;
  uint32_t kind;  // RtpPacketKind
  uint32_t codec_word;
  uint32_t timestamp;
  uint32_t start;   // the packet begins a unit (H.264, H.265, SVAC only)
  uint32_t end;     // the packet ends a unit (H.264, H.265, SVAC only)
  uint32_t marker;
  uint32_t encrypt_type;  // from the encryption extension, 0 when none
  uint32_t ssrc;
  uint32_t loss;  // this packet's sequence number was not the expected one
  uint32_t payload_type;
  uint32_t sequence;
  const Mpeg2ProgramInfo* program;
  const Mpeg2StreamDetail* detail;
  const MfiHeader* mfi;
  const uint8_t* nal_header;  // written over the start of the payload by the caller
  uint32_t nal_header_length;
  const Mpeg2SpliceInfo* splice;
  uint32_t frame_field;  // of the last video descriptor; kept across records
  uint32_t hint;         // frame-type hint of a video unit
  uint32_t descriptors;  // a descriptor unit was read since the last record
} RtpPacketRecord;

typedef void (*RtpOutputCallBack)(RtpPacketRecord* record, void* user);

typedef struct RtpStreamPair {
  uint32_t codec_word;
  uint32_t payload_type;
} RtpStreamPair;

typedef struct RtpDemuxCreatePara {
  RtpOutputCallBack output_callback;  // may be null: one packet per process call
  void* user;
  void* memory;
  uint32_t memory_size;  // out of RTPDemux_GetMemSize
  RtpStreamPair streams[kRtpMaxStreams];
  uint32_t stream_count;  // 0 to 20; raised by the private entry at creation
  uint32_t single_packet;  // 1: each input is one packet; 0: packets behind 4-byte LE lengths
} RtpDemuxCreatePara;

typedef struct RtpDemuxProcessPara {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out
  uint32_t error_flags;      // out
  RtpPacketRecord* output;   // out: null when nothing was handed out
} RtpDemuxProcessPara;

uint32_t RTPDemux_GetMemSize(RtpDemuxCreatePara* para);
uint32_t RTPDemux_Create(RtpDemuxCreatePara* para, void** handle);
uint32_t RTPDemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
// 0, or 1 when a gap was seen or a packet of the call failed.
uint32_t RTPDemux_Process(RtpDemuxProcessPara* para, void* handle);

}  // extern "C"

bool RtpIsVideoWord(uint32_t word);
bool RtpIsAudioWord(uint32_t word);
