// The per-container probes the dispatchers run. A buffer probe reads the
// caller's bytes in place; a file probe reads through the platform layer's
// file functions, from the position the dispatcher set (the start of the
// file), into the caller's work buffer. Each answers 0 when it recognises
// its container and fills the records it is given; any other value is a
// miss, except the two codes the buffer dispatcher passes on.
#pragma once
#include <stdint.h>

#include "inspect_records.h"
#include "zv_platform.h"

extern "C" {

enum : uint32_t {
  kInspectOk = 0,
  kInspectMiss = 1,
  kInspectBadArgument = 0x80000001u,
  kInspectFileError = 0x80000002u,   // the file cannot be opened; in a probe: a short read or bad box
  kInspectUnsupported = 0x80000004u, // AVI in a buffer
  kInspectNeedMore = 0x80000005u,    // an MP4 movie box not yet complete in the buffer
};

// The least work buffer the own-format, AVI and PS/TS file probes run with.
enum : uint32_t { kInspectMinWork = 0x100000 };

uint32_t inspect_mp4_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_mp4_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info);

uint32_t inspect_ts_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_ps_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_ps_ts_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_ps_ts_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                            InspectMediaInfo* info);

uint32_t inspect_avi_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_avi_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info);

uint32_t inspect_flv_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_flv_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info);

// ASF is recognised from files only and fills the media record alone.
uint32_t inspect_asf_file(ZV_FILE_HANDLE file, InspectMediaInfo* info);

uint32_t inspect_dhav_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info);
uint32_t inspect_dhav_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                           InspectMediaInfo* info);

}  // extern "C"
