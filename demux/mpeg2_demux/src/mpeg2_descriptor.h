// Walker of the maker's private descriptors (marker ZV) in stream maps, PMTs
// and RTP descriptor packets. Each target may be null: what would go there is
// then not taken. The RTP reader uses the same walker with its own rules.
#pragma once
#include <stdint.h>

#include "mpeg2_demux.h"

enum : uint32_t { kMpeg2MarkerZV = 0x5A56 };  // 'Z' 'V', also the company mark 23126

enum Mpeg2DescriptorRules : uint32_t {
  // Stream maps and PMTs: short descriptors are reported; 0x41 copies its
  // track bytes; 0x48 is read.
  kMpeg2DescriptorsMpeg2 = 0,
  // RTP descriptor packets: no reports; 0x41 stores its marker bytes in every
  // case and copies nothing; 0x48 is stepped over.
  kMpeg2DescriptorsRtp = 1,
};

struct Mpeg2DescriptorTargets {
  Mpeg2ProgramInfo* program;
  Mpeg2StreamDetail* video;  // 0x42 and 0x44
  Mpeg2StreamDetail* audio;  // 0x43
  Mpeg2SpliceInfo* splice;   // 0x47
  Mpeg2ExtraInfo* extra;     // 0x48
  uint32_t* frame_field;     // 0x42
  uint8_t* track_bytes;      // 16 bytes, 0x41
  ParserErrorSink* errors;   // reports of short descriptors; null: none
  uint32_t rules;            // Mpeg2DescriptorRules
};

struct Mpeg2DemuxContext;
// Targets of the program descriptors of a stream map or PMT; the caller
// points the stream targets at each stream entry in turn.
Mpeg2DescriptorTargets mpeg2_program_targets(Mpeg2DemuxContext* ctx);

// Walks `length` bytes of descriptors; answers the bytes walked.
uint32_t mpeg2_parse_descriptors(const uint8_t* bytes, uint32_t length, const Mpeg2DescriptorTargets* targets);

// Reads MFI bytes (version 1: FF, flags, sequence/sum nibbles; version 2:
// 'Z', flags, sequence, sum) into `mfi`, which is cleared when they are not
// valid MFI bytes. The splice information, when given, takes the version.
void mpeg2_read_mfi_bytes(const uint8_t* bytes, uint32_t length, MfiHeader* mfi, Mpeg2SpliceInfo* splice);
