/* Records that the media inspection fills: the 24-byte summary each probe
 * writes, and the 648-byte media record handed to the callers. Fields in
 * order, little-endian host layout; the sizes are fixed. The per-stream
 * records are named apart from the 28-byte entries of the public
 * file-inspection result, which the exported header declares. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System numbers the probes report; the callers convert them to SystemFormat. */
typedef enum InspectSystemFormat {
  INSPECT_SYSTEM_ZAV = 1,            /* the maker's own stream format */
  INSPECT_SYSTEM_PS = 2,
  INSPECT_SYSTEM_TS = 3,
  INSPECT_SYSTEM_MPEG4 = 5,          /* buffer: any movie; file: mdat before moov */
  INSPECT_SYSTEM_MPEG4_FRAG = 6,     /* an mvex box was seen */
  INSPECT_SYSTEM_AVI = 7,
  INSPECT_SYSTEM_ASF = 11,
  INSPECT_SYSTEM_MPEG4_FRONT = 12,   /* moov before any mdat (file only) */
  INSPECT_SYSTEM_FLV = 13,
  INSPECT_SYSTEM_FLV_FOURCC = 14,    /* video tags signal the codec by a FourCC */
  INSPECT_SYSTEM_DHAV = 0x8001
} InspectSystemFormat;

typedef struct InspectSummary {
  uint8_t byReserved;      /* never written */
  uint8_t byDescFlags;     /* flags of the maker's video descriptor of a PS or TS */
  uint16_t wSystemFormat;  /* InspectSystemFormat */
  uint16_t wVideoCodec;    /* CodecType */
  uint16_t wVideoValue;    /* the probe's second video value */
  uint16_t wAudioCodec;    /* CodecType */
  uint8_t byChannels;
  uint8_t byBitsPerSample;
  uint32_t dwSampleRate;   /* Hz */
  uint32_t dwBitRate;      /* bits per second */
  uint16_t wProgramValue;  /* never written */
  uint16_t wReserved;
} InspectSummary;

typedef struct InspectVideoRecord {
  uint32_t dwCodec;        /* CodecType */
  uint32_t dwDuration;     /* milliseconds */
  uint32_t dwFrameCount;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFrameRate;    /* frames per second, whole number */
  uint32_t dwStreamId;     /* elementary stream id of a program-stream video stream */
  uint8_t abyDescriptor[16];
  uint32_t dwReserved;
} InspectVideoRecord;

typedef struct InspectAudioRecord {
  uint16_t wCodec;         /* CodecType */
  uint8_t byChannels;
  uint8_t byBitsPerSample;
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwDuration;     /* milliseconds */
  uint64_t qwReserved;
} InspectAudioRecord;

typedef struct InspectProgramRecord {
  uint16_t wValue;
  uint16_t wReserved;
} InspectProgramRecord;

typedef struct InspectMediaInfo {
  uint8_t byReserved;
  uint8_t byDescFlags;
  uint16_t wSystemFormat;  /* InspectSystemFormat */
  uint32_t dwOrigin;       /* 1: the own format read from a file, or a PS/TS with the maker's mark */
  uint32_t dwVideoCount;
  uint32_t dwAudioCount;
  uint32_t dwProgramCount; /* always 0 */
  InspectVideoRecord stVideo[8];
  InspectAudioRecord stAudio[8];
  InspectProgramRecord stProgram[8];
  uint32_t dwStreamKind;   /* stream kind from the maker's basic descriptor */
  uint32_t dwReserved[3];
} InspectMediaInfo;

#ifdef __cplusplus
}
static_assert(sizeof(InspectSummary) == 24, "InspectSummary");
static_assert(sizeof(InspectVideoRecord) == 48, "InspectVideoRecord");
static_assert(sizeof(InspectAudioRecord) == 24, "InspectAudioRecord");
static_assert(sizeof(InspectMediaInfo) == 648, "InspectMediaInfo");
// A 4-byte gap behind the video records aligns the audio records.
static_assert(offsetof(InspectMediaInfo, stVideo) == 20, "InspectMediaInfo video");
static_assert(offsetof(InspectMediaInfo, stAudio) == 408, "InspectMediaInfo audio");
static_assert(offsetof(InspectMediaInfo, stProgram) == 600, "InspectMediaInfo programs");
static_assert(offsetof(InspectMediaInfo, dwStreamKind) == 632, "InspectMediaInfo stream kind");
#endif
