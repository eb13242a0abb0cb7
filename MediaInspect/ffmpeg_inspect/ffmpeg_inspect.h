// FFmpeg inspectors: FFmpeg recognises the container of a file or of the
// first buffered stream data and reports the input format's name and the
// codec parameters of up to eight video and eight audio streams. Each call
// loads libavformat and libavutil, does its work and frees them again.
#pragma once

#include <cstdint>

#include "veltrane.h"

struct FFmpegInspectVideo {
  uint32_t dwCodecId;   // FFmpeg's codec id
  uint32_t dwDuration;  // ms, whole seconds
  uint32_t dwReserved1;
  uint32_t dwWidth;
  uint32_t dwHeight;
  float fFrameRate;
  uint32_t dwReserved2;
};
static_assert(sizeof(FFmpegInspectVideo) == 28, "video entry");

struct FFmpegInspectAudio {
  uint32_t dwCodecId;
  uint32_t dwChannels;
  uint32_t dwBitsPerSample;
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwDuration;  // ms, whole seconds
};
static_assert(sizeof(FFmpegInspectAudio) == 24, "audio entry");

// The caller zeroes it before the call.
struct FFmpegInspectInfo {
  char szFormatName[128];  // FFmpeg's short name of the input format
  uint32_t dwVideoCount;
  uint32_t dwAudioCount;
  FFmpegInspectVideo stVideo[8];
  FFmpegInspectAudio stAudio[8];
  uint8_t byReserved[16];
};
static_assert(sizeof(FFmpegInspectInfo) == 568, "inspection record");

// FFmpeg codec ids the conversion road knows.
constexpr uint32_t FFMPEG_ID_H264 = 27;
constexpr uint32_t FFMPEG_ID_HEVC = 173;
constexpr uint32_t FFMPEG_ID_MJPEG = 7;
constexpr uint32_t FFMPEG_ID_MPEG4 = 12;
constexpr uint32_t FFMPEG_ID_AAC = 0x15002;
constexpr uint32_t FFMPEG_ID_AAC_LATM = 0x15031;
constexpr uint32_t FFMPEG_ID_PCM_MULAW = 0x10006;
constexpr uint32_t FFMPEG_ID_PCM_ALAW = 0x10007;
constexpr uint32_t FFMPEG_ID_MP2 = 0x15000;

// The system's codec of an FFmpeg codec id; 0 for one it does not know.
inline uint16_t FFmpegVideoCodecType(uint32_t dwId) {
  switch (dwId) {
    case FFMPEG_ID_H264: return VIDEO_H264;
    case FFMPEG_ID_HEVC: return VIDEO_H265;
    case FFMPEG_ID_MPEG4: return VIDEO_MPEG4;
    case FFMPEG_ID_MJPEG: return VIDEO_MJPEG;
    default: return 0;
  }
}
inline uint16_t FFmpegAudioCodecType(uint32_t dwId) {
  switch (dwId) {
    case FFMPEG_ID_AAC:
    case FFMPEG_ID_AAC_LATM: return AUDIO_AAC;
    case FFMPEG_ID_PCM_ALAW: return AUDIO_G711A;
    case FFMPEG_ID_PCM_MULAW: return AUDIO_G711U;
    case FFMPEG_ID_MP2: return AUDIO_MPEG;
    default: return 0;
  }
}

// 0 recognised; 0x80000001 null path or record, or directory too long;
// 0x80000003 path longer than 512 bytes, libraries or functions missing, or
// no stream information; 0x80000002 FFmpeg cannot open the file.
uint32_t FFmpeg_Inspect_File(const char* szPath, FFmpegInspectInfo* pstInfo, const char* szLibDir);
// 0 recognised; 0x80000001 null data or record, or directory too long;
// 0x80000003 libraries or functions missing; 1 not recognised.
uint32_t FFmpeg_Inspect_Stream(const uint8_t* pData, uint32_t dwSize, FFmpegInspectInfo* pstInfo,
                               const char* szLibDir);
