// Context of the MPEG-2 reader and the routines its source files share.
#pragma once
#include "mpeg2_demux.h"

// Internal step results (the same values as the parser result codes).
enum : int32_t {
  kMpeg2NeedMore = int32_t(0x80000001u),    // more input needed
  kMpeg2NotStart = int32_t(0x80000002u),    // not at a start code / bad private data
  kMpeg2Refused = int32_t(0x80000003u),     // unit refused
};

struct Mpeg2StreamEntry {
  uint32_t stream_id;
  uint32_t stream_type;
  uint32_t pts;
  uint32_t dts;
  uint32_t pid;  // TS: elementary PID; 0 marks a free entry
  Mpeg2StreamDetail detail;
  uint8_t track_bytes[16];
  uint32_t listed;   // PS: listed by the last stream map
  uint32_t program;  // TS: program number of the PMT that listed it
};

struct Mpeg2PatEntry {
  uint32_t program;
  uint32_t pmt_pid;  // 0: free entry
};

struct Mpeg2PrivateBlock {
  uint8_t count;
  uint8_t bytes[14];
};

struct Mpeg2NalIndex {
  uint32_t offsets[kMpeg2MaxNalOffsets];
  uint32_t count;
};

struct Mpeg2DemuxContext {
  Mpeg2OutputCallBack output_callback;
  void* user;
  Mpeg2StreamEntry* streams;
  uint32_t capacity;
  uint32_t count;    // entries in use (PS); high-water mark of the table (TS)
  uint32_t current;  // index of the current stream
  Mpeg2PatEntry pat[kMpeg2MaxPrograms];
  uint32_t pat_count;    // entries of the PAT table in use
  uint32_t pat_matched;  // PAT entry whose PMT PID matched last
  uint32_t main_program;    // TS: the first program of the PAT with video, 0 for none
  uint32_t main_video_pid;  // TS: the first video stream of that program
  uint32_t flag_byte;    // last PES header's flag byte, inverted
  uint32_t scrambling;
  uint32_t private_value;
  uint32_t system;
  uint32_t header_kind;  // 1 stream map, 2 pack header
  const uint8_t* last_unit;
  uint32_t flags;
  Mpeg2EsOutput output;
  Mpeg2EsOutput* output_ptr;
  Mpeg2ExtendedInfo ext;  // holds the program information, MFI, splice and extra records
  Mpeg2ProgramSummary summary;
  Mpeg2PrivateBlock private_data;
  ParserErrorSink errors;
  Mpeg2NalIndex nal;
  // TS: synchronisation was lost and no packet start confirmed by the sync
  // byte of the packet behind it was found yet. The next call searches first,
  // so the bytes it keeps are judged as they would be in one longer input.
  uint32_t ts_sync_lost;
};

// Source texts of the reports.
extern const char kMpeg2SrcDemux[];
extern const char kMpeg2SrcProgramStream[];
extern const char kMpeg2SrcTransportStream[];
extern const char kMpeg2SrcElementStream[];
extern const char kMpeg2SrcDescriptor[];

inline void mpeg2_report(Mpeg2DemuxContext* ctx, uint32_t code, const char* source, uint32_t line,
                         const char* function, uint8_t level) {
  ParserReport(&ctx->errors, code, source, line, function, level);
}

// TS: chooses the main program and its video stream again (after a PAT or PMT).
void mpeg2_choose_main_program(Mpeg2DemuxContext* ctx);
// Mpeg2ProgramRole of a stream entry.
uint32_t mpeg2_program_role(const Mpeg2DemuxContext* ctx, const Mpeg2StreamEntry& entry);

inline bool mpeg2_basic_read(const Mpeg2DemuxContext* ctx) {
  return (ctx->ext.program.flags & kMpeg2ProgramBasicRead) != 0;
}

// Takes a listed stream into the program summary: video and audio types, the
// audio values, and one more video or audio stream in the counts given.
void mpeg2_summarise_stream(const Mpeg2StreamEntry& entry, Mpeg2ProgramSummary* summary, uint32_t* videos,
                            uint32_t* audios);

// Clears what lives for one call only.
inline void mpeg2_begin_step(Mpeg2DemuxContext* ctx, Mpeg2DemuxProcessPara* para) {
  ctx->output_ptr = nullptr;
  ctx->last_unit = nullptr;
  ctx->flags = 0;
  para->unit_offset = 0;
  para->output = nullptr;
}

// Clears an entry for a new stream.
void mpeg2_init_entry(Mpeg2StreamEntry* entry, uint32_t stream_id, uint32_t stream_type);

// Program-stream step over (data, length); fills the process record.
uint32_t mpeg2_parse_program_stream(const uint8_t* data, uint32_t length, Mpeg2DemuxContext* ctx,
                                    Mpeg2DemuxProcessPara* para);
// Transport-stream step over (data, length); fills the process record.
uint32_t mpeg2_parse_transport_stream(const uint8_t* data, uint32_t length, Mpeg2DemuxContext* ctx,
                                      Mpeg2DemuxProcessPara* para);

// PES packet of the current stream at `bytes` (PS: at its start code; TS: the
// payload of a packet with payload-unit-start). Bytes read, or a code.
int32_t mpeg2_parse_es_packet(const uint8_t* bytes, uint32_t length, Mpeg2DemuxContext* ctx);
// Fills the output record for a payload of the current stream and hands it out.
void mpeg2_output_payload(const uint8_t* payload, uint32_t length, Mpeg2DemuxContext* ctx);
int32_t mpeg2_parse_mfi_info(const uint8_t* bytes, uint32_t length, MfiHeader* mfi,
                             Mpeg2SpliceInfo* splice, Mpeg2DemuxContext* ctx);
int32_t mpeg2_parse_private_tlv(const uint8_t* bytes, uint32_t length, Mpeg2DemuxContext* ctx);
// Records NAL start-code offsets into the context's index; answers the offset
// of the first system start code (00 00 01 xx, xx >= 0xB9) or -1.
int32_t mpeg2_scan_nal_index(const uint8_t* bytes, uint32_t length, Mpeg2DemuxContext* ctx);
