// The FFmpeg demux bridge: reads, through the FFmpeg libraries loaded at run
// time, sources the library's own parsers do not handle, and hands out one
// elementary frame per call (start-code video, ADTS-framed AAC, ms stamps).
// The records are the bridge's own; nothing here needs FFmpeg's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/frame_records.h"

// Create record; the caller zeroes it.
struct FFmpegDemuxCreatePara {
  uint32_t dwFlags;  // FFMPEG_DEMX_FLAG_*
  uint32_t dwMode;   // FFMPEG_DEMX_MODE_FILE, anything else: stream mode
  // File mode: FFmpeg's name of the input format. The demux manager passes
  // its inspection record, whose first field is that name.
  const void* pFormatName;
  void* pReserved;
  const char* szPath;    // file mode: the source file, at most 512 bytes
  const char* szLibDir;  // FFmpeg library directory, or null
  uint32_t dwLogSwitch;  // 0: FFmpeg's own log quiet; else everything
  uint8_t byReserved[184 - 44];
};
static_assert(sizeof(FFmpegDemuxCreatePara) == 184, "create record");

constexpr uint32_t FFMPEG_DEMX_MODE_FILE = 1;
// Hand out frames that come before the first video key frame.
constexpr uint32_t FFMPEG_DEMX_FLAG_KEEP_LEADING = 4;

// Input record of stream mode.
struct FFmpegDemuxInputData {
  const uint8_t* pData;
  uint32_t dwSize;
  uint32_t dwRemaining;  // written: bytes at the end FFmpeg has not taken yet
};

struct FFmpegVideoBlock {
  uint32_t dwFrameType;  // 0x1001 key frame, 0x1003 any other
  uint32_t dwReserved1[2];
  uint32_t dwFrameNum;
  uint32_t dwReserved2;
  uint32_t dwTimeStamp;  // ms
  uint32_t dwReserved3;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t dwReserved4;
  float fFrameRate;
  uint32_t dwContainerFrameKind;
  uint32_t dwCropFlag;
  uint16_t wCrop[4];
  uint32_t dwReserved5[8];
};
static_assert(sizeof(FFmpegVideoBlock) == 88, "video block");

struct FFmpegAudioBlock {
  uint16_t wChannels;
  uint16_t wBitsPerSample;
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwDuration;  // ms
  uint32_t dwReserved1;
  uint32_t dwTimeStamp;  // ms
  uint32_t dwReserved2[3];
};
static_assert(sizeof(FFmpegAudioBlock) == 36, "audio block");

struct FFmpegPrivateBlock {
  uint32_t dwType;
  uint32_t dwSubType;
  uint32_t dwTimeStamp;
  uint32_t dwReserved[8];
};

constexpr uint32_t FFMPEG_MEDIA_VIDEO = 0;
constexpr uint32_t FFMPEG_MEDIA_AUDIO = 1;
constexpr uint32_t FFMPEG_MEDIA_PRIVATE = 0xBDBF;
constexpr uint32_t FFMPEG_MEDIA_WITHHELD = 0xFFFFFFFFu;
constexpr uint32_t FFMPEG_FRAME_KEY = 0x1001;
constexpr uint32_t FFMPEG_FRAME_OTHER = 0x1003;

// One frame; the caller zeroes it once and hands the same record to every
// call of a run (fields a call does not write keep their values).
struct FFmpegFrameInfo {
  const uint8_t* pData;  // valid until the next call on the object
  uint32_t dwLength;     // 0 for a withheld frame
  uint32_t dwCodecId;    // FFmpeg's codec id
  uint32_t dwMediaType;  // FFMPEG_MEDIA_*, or FFmpeg's own number of the stream's type
  uint32_t dwStreamTimeStamp;  // pts in the stream's time base, low 32 bits
  uint32_t dwReserved[3];
  uint32_t dwEndOfFile;  // file mode: 1 once the end was reached
  GlobalTime16 stAbsTime;
  FFmpegVideoBlock stVideo;
  FFmpegAudioBlock stAudio;
  FFmpegPrivateBlock stPrivate;
};
static_assert(sizeof(FFmpegFrameInfo) == 224, "frame record");

// Result codes of the bridge.
constexpr uint32_t FFMPEG_DEMX_E_FAIL = 0x80000000u;
constexpr uint32_t FFMPEG_DEMX_E_PARA = 0x80000001u;
constexpr uint32_t FFMPEG_DEMX_E_NEED_DATA = 0x80000002u;
constexpr uint32_t FFMPEG_DEMX_E_MEMORY = 0x80000003u;
constexpr uint32_t FFMPEG_DEMX_E_SUPPORT = 0x80000005u;
constexpr uint32_t FFMPEG_DEMX_E_SPS = 0x80000006u;
constexpr uint32_t FFMPEG_DEMX_E_HANDLE = 0x80000007u;
constexpr uint32_t FFMPEG_DEMX_E_OPEN = 0x8000000Fu;

// 0 when the three libraries load from the directory (null or length 0: the
// system's search) with the headers' major versions; they are freed again.
uint32_t FFMPEG_DEMX_CheckLibPath(const char* szDir, int32_t nLen);

uint32_t FFMPEG_DEMX_Create(const FFmpegDemuxCreatePara* pstPara, void** phHandle);
uint32_t FFMPEG_DEMX_InputData(void* hHandle, FFmpegDemuxInputData* pstInput);
uint32_t FFMPEG_DEMX_OutputData(void* hHandle, FFmpegFrameInfo* pstFrame);
uint32_t FFMPEG_DEMX_Destroy(void* hHandle);
uint32_t FFMPEG_DEMX_SetGlobalTime(void* hHandle, const GlobalTime16* pstTime);
uint32_t FFMPEG_DEMX_EnableLocalTime(void* hHandle);
uint32_t FFMPEG_DEMX_GetProgress(void* hHandle);
