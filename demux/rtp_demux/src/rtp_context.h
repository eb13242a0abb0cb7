// The RTP reader's context and the functions its two sources share.
#pragma once
#include <stdint.h>

#include "rtp_demux.h"

struct RtpStreamEntry {
  uint32_t codec_word;
  uint32_t payload_type;
  uint32_t last_sequence;
  uint32_t last_timestamp;
  uint32_t ssrc;          // 0 until the first packet claims the entry
  uint32_t packet_flags;  // bit 2 marker of the last packet
  uint32_t packet_kind;
  uint32_t seen;          // a packet of the entry was read: its sequence number counts
  uint32_t private_type;  // type of the last private unit (private stream)
  uint32_t hint;          // frame-type hint of the last packet
  Mpeg2StreamDetail detail;
};

struct RtpDemuxContext {
  RtpOutputCallBack output_callback;
  void* user;
  uint32_t stream_count;
  uint32_t current;
  uint32_t private_flags;
  uint32_t error_flags;
  uint32_t loss;
  uint32_t single_packet;
  uint32_t descriptors_read;
  Mpeg2ProgramInfo program;
  MfiHeader mfi;
  RtpPacketRecord record;
  RtpPacketRecord* output;
  uint8_t* jpeg;  // kRtpJpegBufferSize bytes behind the context, or null
  uint8_t jpeg_tables[128][128];
  uint8_t jpeg_table_length[128];
  uint8_t nal_header[2];
  uint32_t nal_header_length;
  uint32_t private_expected;  // bytes still to come of a long private unit
  Mpeg2SpliceInfo splice;
  ParserErrorSink errors;
  RtpStreamEntry streams[kRtpMaxStreams];
};

extern const char kRtpSrcDemux[];
extern const char kRtpSrcPacket[];

// Hands a unit out (record, callback or output pointer); answers its length.
int32_t zav_rtp_output_packet(const uint8_t* unit, uint32_t length, RtpDemuxContext* ctx);
// Hands the payload of the current entry to its codec's handler.
int32_t zav_rtp_parse_payload(const uint8_t* payload, uint32_t length, RtpDemuxContext* ctx);
// Reads a private unit of the private stream.
int32_t zav_rtp_parse_private_unit(const uint8_t* bytes, uint32_t length, RtpDemuxContext* ctx);
// Writes a JPEG header (SOI to SOS) for an RFC 2435 picture; its length, or
// -1 when `capacity` is too small.
int32_t zav_rtp_build_jpeg_header(uint8_t* out, uint32_t capacity, uint32_t type, uint32_t width, uint32_t height,
                                  const uint8_t* tables, uint32_t table_length, uint32_t restart_interval);
