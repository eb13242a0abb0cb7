// Reader of ISO base media files (MP4, also fragmented). Two modes, chosen at
// creation:
// - file mode: the reader opens the file, loads its moov box once and hands
//   out one sample per call into the caller's buffer, choosing among the
//   tracks by time; it seeks by video sample index or by time and reports
//   progress;
// - stream mode: the caller feeds the file's bytes in pieces from its start;
//   the reader buffers the moov box, then follows the sample tables through
//   the mdat data as it streams past, or reads fragments (moof and mdat).
// Samples leave as elementary frames: H.264 and H.265 in start-code form
// with the parameter sets before key pictures, AAC behind an ADTS header,
// text without its length field, G.711 and MP3 as stored.
// The context lies in a block the caller allocates after the size query; the
// reader takes no lock, starts no thread and keeps no global state. It
// allocates only the enlarged fragment area of stream mode.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "parser_conventions.h"

extern "C" {

enum IsoDemuxMode { ISO_MODE_FILE = 0, ISO_MODE_STREAM = 1 };

// Results of the operations.
enum IsoDemuxResult : uint32_t {
  ISO_OK = 0,
  ISO_NEED_MORE = 2,        // stream mode: more data needed
  ISO_EMPTY_FRAGMENT = 3,   // stream mode: a fragment without samples ended
  ISO_E_PARA = 0x80000001,  // invalid argument, index outside a track, no time base
  ISO_E_FILE = 0x80000002,  // a file operation failed
  ISO_E_SUPPORT = 0x80000003,
  ISO_E_BUFFER = 0x80000004,  // the sample does not fit the caller's buffer; a box over the stream buffer
  ISO_E_NO_STSC = 0x80000005,
  ISO_E_END = 0x80000006,   // no role has a sample left; a chunk index past the table
  ISO_E_DATA = 0x80000007,  // damaged or truncated data
  ISO_E_NO_MATCH = 0x80000008,
};

// Seek modes of the process record.
enum IsoSeekMode { ISO_SEEK_NONE = 0, ISO_SEEK_INDEX = 1, ISO_SEEK_TIME = 2 };

// Detail codes of the error reports (module 0x12).
enum : uint32_t {
  ISO_ERR_MODE = 0x80120002,       // ISODemux_Create: unsupported mode
  ISO_ERR_SAMPLE_ENTRY = 0x80120003,  // get_codec_type: unknown sample entry
  ISO_ERR_NAL_LENGTH = 0x80120004,    // restore_h264_data: NAL length beyond the sample
};

// Four ASCII letters as a big-endian number.
constexpr uint32_t IsoTag(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
enum : uint32_t {
  ISO_CODEC_H264 = IsoTag('H', '2', '6', '4'),
  ISO_CODEC_H265 = IsoTag('H', '2', '6', '5'),
  ISO_CODEC_MP4V = IsoTag('M', 'P', '4', 'V'),
  ISO_CODEC_AAC = IsoTag('A', 'A', 'C', 0),
  ISO_CODEC_MP3 = IsoTag('M', 'P', '3', 0),
  ISO_CODEC_G711A = IsoTag('7', '1', '1', 'A'),
  ISO_CODEC_G711U = IsoTag('7', '1', '1', 'U'),
  ISO_CODEC_PRIVATE = IsoTag('p', 'r', 'v', 't'),
  ISO_CODEC_TEXT = IsoTag('t', 'e', 'x', 't'),
  ISO_CODEC_UNKNOWN = 0x554E44E6,
};

typedef struct IsoDemuxCreatePara {
  uint64_t reserved1;
  uint64_t reserved2;
  uint32_t mode;         // IsoDemuxMode
  const char* path;      // file mode: UTF-8 path, shorter than 4096 bytes
  uint64_t buffer_size;  // stream mode in/out: moov buffer size; file mode out: moov size
  void* memory;          // the context block, allocated by the caller
  uint32_t memory_size;  // out of ISODemux_GetMemSize
} IsoDemuxCreatePara;

// The frame record of the sample handed out; it lies in the context.
typedef struct IsoFrameInfo {
  uint32_t codec;  // tag of the sample's codec
  uint32_t reserved0;
  uint32_t time_stamp;  // ms
  uint32_t reserved1;
  uint8_t* data;
  uint32_t length;
  uint32_t reserved2[3];
  uint32_t reserved3;
  uint32_t composition;  // 1: video times are presentation times
  uint64_t offset;       // file offset of the sample
  uint32_t audio_codec;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t reserved4;
  uint32_t audio_duration;  // ms
  uint32_t video_codec;
  float frame_rate;
  uint16_t width;
  uint16_t height;
  uint32_t video_duration;  // ms
  uint32_t stereo;          // the visual sample entry holds an st3d box
  uint32_t private_codec;
  uint32_t private_type;
  uint32_t hint_duration;
  uint32_t text_codec;
  uint32_t text_duration;
  float rotation;  // degrees of the video track, -180..180
} IsoFrameInfo;

typedef struct IsoDemuxProcessPara {
  uint8_t* data;        // stream mode: input; file mode: the buffer receiving the sample
  uint32_t length;      // input bytes, or the buffer's capacity
  uint32_t remain;      // out, stream mode: bytes at the end of the input to present again
  uint32_t seek_index;  // in: target video sample (seek mode 1); out (stream mode): index reached
  uint32_t seek_mode;   // IsoSeekMode
  uint32_t seek_time;   // in: target ms (seek mode 2); out (stream mode): time reached
  IsoFrameInfo* frame;  // out: the sample handed out, or null
  uint32_t header_flag; // out, stream mode: 1 once the moov box has been read
} IsoDemuxProcessPara;

uint32_t ISODemux_GetMemSize(IsoDemuxCreatePara* para);
uint32_t ISODemux_Create(IsoDemuxCreatePara* para, void** handle);
uint32_t ISODemux_SetErrorCallBack(void* handle, ErrorDetailCallBack callback, void* user);
uint32_t ISODemux_Process(IsoDemuxProcessPara* para, void* handle);
// Percent of the file read, or a code: 100 once the end of the file was met,
// 0 without a video track.
uint32_t ISODemux_GetProgress(void* handle);
uint32_t ISODemux_Destroy(void* handle);

}  // extern "C"
