// Probe of the maker's own block stream: an optional 40-byte stream header
// (the media header "IMVZ" or an older header), then groups of a 48-byte
// group header and blocks of a 20-byte block header and a payload. The buffer
// probe reads the caller's bytes in place; the file probe reads the first MiB
// of the file through the platform layer into the caller's work buffer.
#pragma once
#include <stdint.h>

#include "inspect_records.h"
#include "zv_platform.h"

extern "C" {

// Results: 0 recognised; 1 not recognised; other values are misses too.
enum : uint32_t {
  kInspectZavOk = 0,
  kInspectZavMiss = 1,
  kInspectZavBadArgument = 0x80000001u,  // null records, a work buffer under 1 MiB, a rejected header
  kInspectZavShortFile = 0x80000002u,    // fewer than 2048 bytes in the file
};

// Bytes the file probe reads, and the least it needs.
enum : uint32_t { kInspectZavFileRead = 0x100000, kInspectZavFileMin = 2048 };

uint32_t inspect_zav_stream(const uint8_t* data, uint32_t length, InspectSummary* summary,
                            InspectMediaInfo* info);
uint32_t inspect_zav_file(ZV_FILE_HANDLE file, InspectSummary* summary, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info);

// The steps of the buffer probe.
uint32_t inspect_zav_scan(const uint8_t* data, uint32_t length, InspectSummary* summary, InspectMediaInfo* info);
uint32_t inspect_zav_old_header(const uint8_t* header, InspectSummary* summary, InspectMediaInfo* info);
void inspect_zav_media_header(const uint8_t* header, InspectSummary* summary, InspectMediaInfo* info);

// One group header at data (length bytes from there): 0 it keeps the rules,
// 1 fewer than 48 bytes, 2 it breaks a rule.
struct InspectZavGroup {
  uint32_t video;   // 1 video group, 0 audio group
  uint32_t blocks;  // blocks that follow
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;
};
uint32_t inspect_zav_group(const uint8_t* data, uint32_t length, InspectZavGroup* group);

}  // extern "C"
