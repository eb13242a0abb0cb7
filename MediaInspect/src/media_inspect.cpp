#include "media_inspect.h"

#include <string.h>

#include "inspect_probes.h"
#include "inspect_util.h"
#include "inspect_zav.h"

namespace {

using BufferProbe = uint32_t (*)(const uint8_t*, uint32_t, InspectSummary*, InspectMediaInfo*);
using FileProbe = uint32_t (*)(ZV_FILE_HANDLE, InspectSummary*, uint8_t*, uint32_t, InspectMediaInfo*);

// A probe's answer that ends the buffer dispatch although it is no success.
struct BufferRow {
  BufferProbe probe;
  uint32_t stop_code;  // 0: none
};

const BufferRow kBufferOrder[] = {
    {inspect_zav_stream, 0},
    {inspect_mp4_stream, kInspectNeedMore},
    {inspect_ps_ts_stream, 0},  // transport stream first, then program stream
    {inspect_dhav_stream, 0},
    {inspect_flv_stream, 0},
    {inspect_avi_stream, kInspectUnsupported},
};

uint32_t AsfFileProbe(ZV_FILE_HANDLE file, InspectSummary*, uint8_t*, uint32_t, InspectMediaInfo* info) {
  return inspect_asf_file(file, info);
}

const FileProbe kFileOrder[] = {
    inspect_zav_file, inspect_mp4_file, inspect_avi_file, inspect_dhav_file,
    AsfFileProbe,     inspect_ps_ts_file,  // program stream first, then transport stream
    inspect_flv_file,
};

}  // namespace

extern "C" {

// Every probe starts from zeroed records and only the winner's are kept, so
// what a probe wrote before it missed never reaches another format's result.
uint32_t inspect_dispatch_stream(const uint8_t* data, uint32_t length, InspectSummary* summary,
                                 InspectMediaInfo* info) {
  if (data == nullptr || length == 0 || summary == nullptr) return kMediaInspectBadArgument;
  memset(summary, 0, sizeof(*summary));
  for (const BufferRow& row : kBufferOrder) {
    InspectSummary s;
    InspectMediaInfo m;
    memset(&s, 0, sizeof(s));
    memset(&m, 0, sizeof(m));
    const uint32_t r = row.probe(data, length, &s, &m);
    if (r == kInspectOk || (row.stop_code != 0 && r == row.stop_code)) {
      *summary = s;
      if (info != nullptr) *info = m;
      return r;
    }
  }
  return kMediaInspectMiss;
}

uint32_t inspect_dispatch_file(const char* path, InspectSummary* summary, uint8_t* work, uint32_t work_size,
                               InspectMediaInfo* info) {
  if (path == nullptr || summary == nullptr || work == nullptr || work_size == 0) return kMediaInspectBadArgument;
  memset(summary, 0, sizeof(*summary));
  if (info != nullptr) memset(info, 0, sizeof(*info));
  ZV_FILE_HANDLE file = ZV_OpenFile(path, ZV_FILE_MODE_READ);
  if (file == nullptr) return kMediaInspectFileError;
  uint32_t result = kMediaInspectMiss;
  for (FileProbe probe : kFileOrder) {
    if (ZV_SeekFile(file, 0, ZV_SEEK_BEGIN) != 0) break;
    InspectSummary s;
    InspectMediaInfo m;
    memset(&s, 0, sizeof(s));
    memset(&m, 0, sizeof(m));
    if (probe(file, &s, work, work_size, &m) == kInspectOk) {
      *summary = s;
      if (info != nullptr) *info = m;
      result = kMediaInspectOk;
      break;
    }
  }
  ZV_CloseFile(file);
  return result;
}

uint32_t Media_Inspect_Stream(const uint8_t* data, uint32_t length, InspectMediaInfo* info) {
  if (info == nullptr) return kMediaInspectMiss;
  memset(info, 0, sizeof(*info));
  InspectSummary s;
  memset(&s, 0, sizeof(s));
  const uint32_t r = inspect_dispatch_stream(data, length, &s, info);
  if (r != kMediaInspectOk) {
    info->wSystemFormat = s.wSystemFormat;
    return r;
  }
  info->byReserved = s.byReserved;
  info->byDescFlags = s.byDescFlags;
  info->wSystemFormat = s.wSystemFormat;
  if (s.wSystemFormat != INSPECT_SYSTEM_PS) {
    // One video and one audio record on this road, also without a codec;
    // the video duration is the summary's value in whole seconds.
    InspectVideoRecord& v = info->stVideo[0];
    info->dwVideoCount = 1;
    v.dwCodec = s.wVideoCodec;
    v.dwDuration = s.wVideoValue;
    v.dwFrameCount = 0;
    v.dwReserved = 0;
    InspectAudioRecord& a = info->stAudio[0];
    info->dwAudioCount = 1;
    vt::inspect::SetAudioFromSummary(&a, s);
    a.dwDuration = 0;
    a.qwReserved = 0;
  }
  info->dwProgramCount = 0;
  return kMediaInspectOk;
}

uint32_t Media_Inspect_File(const char* path, InspectMediaInfo* info, uint8_t* work, uint32_t work_size) {
  if (info == nullptr) return kMediaInspectBadArgument;
  memset(info, 0, sizeof(*info));
  InspectSummary s;
  memset(&s, 0, sizeof(s));
  const uint32_t r = inspect_dispatch_file(path, &s, work, work_size, info);
  if (r != kMediaInspectOk) return r;
  info->byReserved = s.byReserved;
  info->byDescFlags = s.byDescFlags;
  // The ASF probe fills the media record alone and leaves the summary zero.
  if (s.wSystemFormat == 0) return kMediaInspectOk;
  info->wSystemFormat = s.wSystemFormat;
  if (s.wSystemFormat != INSPECT_SYSTEM_PS) {
    info->dwVideoCount = 1;
    info->stVideo[0].dwCodec = s.wVideoCodec;
    InspectAudioRecord& a = info->stAudio[0];
    info->dwAudioCount = s.wAudioCodec != 0 ? 1 : 0;
    vt::inspect::SetAudioFromSummary(&a, s);
    a.qwReserved = 0;
  }
  return kMediaInspectOk;
}

}  // extern "C"
