// Recognition of the container and codecs of data whose format nobody
// stated: a memory buffer (the first data of a stream) or a file. A fixed
// list of probes runs in a fixed order and the first that recognises the
// data wins. The library keeps no state, never logs, and on the buffer road
// neither copies the data nor allocates.
#pragma once
#include <stdint.h>

#include "inspect_records.h"

extern "C" {

// Results of both entry points and both dispatchers.
enum : uint32_t {
  kMediaInspectOk = 0,
  kMediaInspectMiss = 1,                     // no probe recognised the data; also a null info
  kMediaInspectBadArgument = 0x80000001u,    // null data or path, zero length, no work buffer
  kMediaInspectFileError = 0x80000002u,      // the file cannot be opened
  kMediaInspectAviBuffer = 0x80000004u,      // AVI in a buffer, which is read from files only
  kMediaInspectNeedMoreData = 0x80000005u,   // an MP4 movie box not yet complete in the buffer
};

uint32_t Media_Inspect_Stream(const uint8_t* data, uint32_t length, InspectMediaInfo* info);
uint32_t Media_Inspect_File(const char* path, InspectMediaInfo* info, uint8_t* work, uint32_t work_size);

// The dispatchers: the entry points call them with a summary of their own.
uint32_t inspect_dispatch_stream(const uint8_t* data, uint32_t length, InspectSummary* summary,
                                 InspectMediaInfo* info);
uint32_t inspect_dispatch_file(const char* path, InspectSummary* summary, uint8_t* work, uint32_t work_size,
                               InspectMediaInfo* info);

}  // extern "C"
