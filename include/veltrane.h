/*
 * Veltrane: re-packs audio and video from one container into another
 * without decoding. Public records, codes and functions.
 *
 * Every record crosses the boundary as it lies in memory: little-endian,
 * 8-byte pointers, natural alignment. Reserved bytes are written as zero by
 * the library and ignored when read.
 */
#ifndef VELTRANE_H
#define VELTRANE_H

/*
 * ==== Guide ===============================================================
 *
 * One conversion
 *
 *   1. Describe the source in a MediaInfoHeader (below: what each source and
 *      codec needs) and name the target in a TransInfo; VELTRA_Create gives
 *      the handle.
 *   2. Register the callbacks and settings (VELTRA_Register..., VELTRA_Config,
 *      VELTRA_EnableCapacity, ...).
 *   3. VELTRA_Start(handle, source, target). With a target path the library
 *      writes the target file itself; with a source path it reads the source
 *      on a worker thread of the handle (file mode); with NULL the caller feeds
 *      the source with VELTRA_InputData(handle, STREAM_DATA, data, length) in
 *      pieces of any size (stream mode).
 *   4. Finish (below), then VELTRA_Release.
 *
 * The media header of each source
 *
 *   Every source: byMagic "IMVZ", wVersion 0x0102, wSystemFormat, and the
 *   codecs the source carries in wVideoCodec and wAudioCodec (0: none). The
 *   target's rules below apply to these codecs at VELTRA_Create; the video
 *   codec the stream itself shows is used from its first frame on.
 *
 *   - SYSTEM_PS (2): program stream. The codecs its stream map names, among
 *     them video VIDEO_H264, VIDEO_H265, VIDEO_MPEG2, VIDEO_MPEG4, and audio
 *     AUDIO_AAC, AUDIO_MPEG, AUDIO_G711A, AUDIO_G711U, AUDIO_PCM. Packets
 *     that do not follow frame boundaries (as ffmpeg writes them) need
 *     re-splitting: VELTRA_EnableCapacity with CAPACITY_DEMUX_6, or
 *     CONFIG_FLAG_DEMUX_8.
 *     VELTRA_StreamEnd works for this source only.
 *   - SYSTEM_TS (3): transport stream. The same codecs.
 *   - SYSTEM_ZAV (1): the maker's own block stream; an older 4QVZ or 4MSQ
 *     header may stand in place of the media header. Video VIDEO_H264,
 *     VIDEO_ZAV264 (H.264 from its first start code on), VIDEO_MPEG4;
 *     audio AUDIO_G711A, AUDIO_G711U, AUDIO_AAC. A stream that begins with
 *     its own header is read by that header; otherwise the header given
 *     bounds every audio block by its bits per sample and sample rate
 *     (bits x rate / 80 bytes), so give both for every audio codec.
 *   - SYSTEM_FLV (10): FLV, from its 9-byte file header on. Video VIDEO_H264,
 *     VIDEO_H265 (plain, or enhanced with the "hvc1" FourCC); audio
 *     AUDIO_AAC, AUDIO_G711A. TRANS_SYSTEM_FLV_ENHANCED (22) is read as 10.
 *   - TRANS_SYSTEM_RTMP (13): the chunk stream of an RTMP connection after
 *     its handshake, in stream mode only (a source path is refused with
 *     VELTRA_E_SUPPORT). Codecs as 10. TransInfo.dwRtmpAggregate is the
 *     chunk size the stream is at (128 at the start of a connection);
 *     Set Chunk Size messages change it. Below 128, 0 included, the first
 *     VELTRA_InputData fails with VELTRA_E_MODULE.
 *   - SYSTEM_DHAV (0x8001): DHAV chunk stream, in pieces or from a file.
 *     The chunks name their codecs (VIDEO_H264, VIDEO_H265, VIDEO_MPEG4,
 *     VIDEO_MJPEG; AUDIO_G711A, AUDIO_G711U, AUDIO_PCM, AUDIO_AAC, ...); the
 *     header's codecs stand for chunks that name none. Frame times follow the
 *     chunks' 16-bit millisecond clock, which wraps every 65.536 s.
 *   - SYSTEM_RTPJT (0x104): RTP packets of JT/T 1078, one whole packet per
 *     VELTRA_InputData call; no source file. Only the payload types of the
 *     header's codecs are read: VIDEO_H264 (98), VIDEO_H265 (99), VIDEO_SVAC
 *     (101); AUDIO_G711A (6), AUDIO_G711U (7), AUDIO_G7221 (2), AUDIO_G726
 *     (8), AUDIO_MPEG (17), AUDIO_AAC (19), AUDIO_PCM (23), AUDIO_ADPCM (26).
 *     AAC arrives without ADTS headers: give dwAudioSampleRate and
 *     byAudioChannels. SIM numbers of 10 bytes: VELTRA_EnableCapacity with
 *     CAPACITY_DEMUX_4, or CONFIG_FLAG_DEMUX_400, before the first packet.
 *   - SYSTEM_MPEG4 (5), SYSTEM_MPEG4_FRONT_INDEX (11),
 *     SYSTEM_MPEG4_RESERVED_INDEX (14): MP4 (and MOV) by where the index
 *     lies. Video VIDEO_H264 or VIDEO_H265 with 4-byte NAL lengths (the
 *     video leaves in start-code form, parameter sets before key pictures);
 *     audio AUDIO_AAC (leaves with ADTS headers), AUDIO_G711A, AUDIO_G711U;
 *     the codecs and their parameters come from the file. At most four
 *     tracks; a file without video gives nothing. A source path reads any of
 *     them. In stream mode only an index in front can be read (fed from the
 *     file's start); VELTRA_SysFmtInspect tells an application where an
 *     index at the end lies, and VELTRA_SeekEx moves within such a stream.
 *   - SYSTEM_MPEG4_FRAG (12): fragmented MP4, the same codecs, fed or read
 *     from a file in pieces.
 *
 *   Per codec:
 *   - AAC (ADTS) carries its rate and channels in every frame: the audio
 *     fields of the header may stay 0.
 *   - G.711 (AUDIO_G711A, AUDIO_G711U) and PCM (AUDIO_PCM) carry none: give
 *     dwAudioSampleRate, byAudioChannels and byAudioBitsPerSample (8 for
 *     G.711). They are used where the stream does not describe its audio
 *     (the program and transport streams this library writes begin with a
 *     media header that does). A WAV target
 *     refuses every G.711 frame without bits per sample (error-detail reports
 *     VELTRA_E_MODULE); an MP4 target without a rate writes 48000 Hz.
 *
 * What each target carries, and how its pieces become a file
 *
 *   The output callback receives the target's pieces in order, each with its
 *   data type (OutputDataInfo.DataType, DetailFrameInfo.wDataType: the
 *   OUTPUT_DATA_ codes). Unless a target says otherwise, the file is the
 *   pieces one after another. A target file named at VELTRA_Start is written
 *   by the same rule, by the library. Codecs a target refuses: a refused
 *   video codec fails VELTRA_Create with VELTRA_E_SUPPORT; a refused audio
 *   codec is left out of the target (the library sets wAudioCodec of the
 *   caller's header to 0 and logs "audio type is not supported").
 *
 *   - SYSTEM_RAW (0): first the 40-byte media header (OUTPUT_DATA_HEADER),
 *     then every frame as it came (video, audio, private). Any codec. The
 *     target file holds the media header and the video frames only.
 *   - SYSTEM_PS (2), SYSTEM_PS_ALT (8): a program stream, SYSTEM_TS (3),
 *     SYSTEM_TS_FRAME (9): a transport stream. Any codec. The first piece is
 *     the 40-byte media header (OUTPUT_DATA_HEADER), which players skip.
 *   - SYSTEM_MPEG4 (5): MP4 with the index at the end. Video VIDEO_H264,
 *     VIDEO_H265, VIDEO_MPEG4, VIDEO_ZAV264; audio AUDIO_AAC, AUDIO_G711A,
 *     AUDIO_G711U (MPEG audio and every other codec is left out). The first
 *     piece begins with the ftyp box; the last is the index
 *     (OUTPUT_DATA_INDEX, Flag 1), which ends the file.
 *   - SYSTEM_MPEG4_FRONT_INDEX (11): MP4 with the index in front; codecs as
 *     5. The pieces are the media bytes; the index comes last, at the end of
 *     the stream (OUTPUT_DATA_INDEX), and stands at the START of the file,
 *     followed by all the media bytes in the order they came (the library
 *     keeps them in "<target>.vltmp" meanwhile).
 *   - SYSTEM_MPEG4_RESERVED_INDEX (14): MP4 with the index in a reserved
 *     area in front; codecs as 5. dwTgtPacketSize is the size of the area
 *     (10240 to 0x2000000 bytes; larger: 0x2000000; smaller or 0: 0x100000).
 *     The first piece
 *     begins with the zero-filled area. Every index piece (OUTPUT_DATA_INDEX:
 *     after each I-frame unless CONFIG_FLAG_NO_INDEX_AT_I, and at the end) is
 *     exactly as long as the area and is written over it at offset 0; the
 *     other pieces are appended, so that the file is readable while it
 *     grows.
 *   - SYSTEM_MPEG4_FRAG (12): fragmented MP4, through the callbacks only (a
 *     target path is refused with VELTRA_E_SUPPORT). Video as 5; audio
 *     AUDIO_AAC only. The init segment (OUTPUT_DATA_INDEX) comes once, after
 *     the first key frame's bytes: write it first. Each segment index piece
 *     (OUTPUT_DATA_FMP4_SIDX) describes the media bytes handed out since the
 *     previous one (the first: since the start) and stands in front of them:
 *     write the piece, then those bytes. The last piece comes at the end of
 *     the stream. VELTRA_FMP4PackType chooses where fragments are cut.
 *   - SYSTEM_FLV (10): FLV. Video VIDEO_H264, VIDEO_H265; audio AUDIO_AAC,
 *     AUDIO_G711A. TRANS_SYSTEM_FLV_ENHANCED (22): H.265 in the enhanced
 *     form ("hvc1"); other video makes it 10. Each piece is one tag behind
 *     the size of the tag before it, then the last tag's size (4 bytes);
 *     the FLV header with the metadata comes at the end of the stream
 *     (OUTPUT_DATA_HEADER) and stands at the START of the file, followed by
 *     all the other pieces (as 11).
 *   - TRANS_SYSTEM_RTMP (13): RTMP chunks of the message stream
 *     dwRtmpPara1 (video on chunk stream dwRtmpPara2, audio on that + 2),
 *     through the callbacks only (a target path is refused with
 *     VELTRA_E_SUPPORT); the caller sends them on a connection it has set
 *     up. dwTgtPacketSize is the chunk size (128 to 65536, else 4096),
 *     which the caller announces to its peer; dwRtmpAggregate 1 to 5
 *     gathers up to that many video frames into one aggregate message,
 *     audio likewise on its own chunk stream (0: one message per frame).
 *     Video VIDEO_H264, VIDEO_H265; audio AUDIO_AAC, AUDIO_G711A,
 *     AUDIO_G711U.
 *     TRANS_SYSTEM_RTMP_ENHANCED (21): H.265 in the enhanced form, audio
 *     AUDIO_AAC, no aggregates; other video makes it 13. The sequence
 *     headers come as pieces of their own (OUTPUT_DATA_RTP_PARAM).
 *   - SYSTEM_WAV (15): WAV. Audio AUDIO_PCM, AUDIO_G711A, AUDIO_G711U with
 *     rate, channels and bits per sample (above); video is left out. The
 *     pieces are the samples; the WAV header comes at the end of the stream
 *     (OUTPUT_DATA_INDEX) and stands at the START of the file, followed by
 *     all the samples (as 11).
 *
 * Output methods
 *
 *   VELTRA_RegisterOutputDataCallBack, VELTRA_RegisterOutputDataCallBackEx
 *   and VELTRA_RegisterDetailDataCallBack install one output method: a later
 *   registration replaces the earlier one, whichever it was. The detail
 *   callback sees the same pieces with the frame's details; wLastPiece is 1
 *   on the last piece of a frame. The target file is written either way.
 *   Pieces and records are valid only during the call.
 *
 * Finishing
 *
 *   - VELTRA_Stop, always: joins the file worker, flushes the frames the
 *     demuxer still holds (the last video frame and the audio behind it),
 *     writes the end of the target (the MP4 index of 5, 11 and 14, the last
 *     fragment of 12, the FLV header of 10, the open aggregate message of 13,
 *     the WAV header of 15), completes and closes the target
 *     file and removes "<target>.vltmp". The callbacks run during the call.
 *     VELTRA_Start may follow to convert again.
 *   - The MP4 end marker, VELTRA_InputData(handle, STREAM_DATA, NULL, -1),
 *     target 5 only: ends the file now with the frames handed out so far
 *     and closes the target file; the frames the demuxer still holds are
 *     left out, and VELTRA_Stop flushes nothing after it.
 *   - VELTRA_StreamEnd(handle, 1), program-stream sources only: hands the
 *     last frame the demuxer holds to the target's muxer and empties the
 *     input buffer; the target stays open (a PS target still holds that
 *     frame; the end is written by VELTRA_Stop).
 *   - VELTRA_Release also stops a running handle, with the callbacks running
 *     inside it; call VELTRA_Stop first to see its status.
 *
 * Example: a callback that writes every target's pieces into a file, by the
 * rules above. "pending" holds the media bytes that wait for a piece that
 * stands in front of them (targets 10, 11, 12, 15 and 22).
 *
 * ---- example: output callback ----
 * #include <stdio.h>
 * #include <stdlib.h>
 * #include <string.h>
 *
 * #include "veltrane.h"
 *
 * typedef struct Writer {
 *   FILE* file;
 *   uint32_t target;  // TransInfo.enTgtType
 *   uint8_t* pending;
 *   size_t pending_len, pending_cap;
 *   int failed;
 * } Writer;
 *
 * static void put(Writer* w, const uint8_t* data, size_t len) {
 *   if (len != 0 && fwrite(data, 1, len, w->file) != len) w->failed = 1;
 * }
 *
 * static void keep(Writer* w, const uint8_t* data, size_t len) {
 *   if (w->pending_len + len > w->pending_cap) {
 *     size_t cap = 2 * (w->pending_len + len);
 *     uint8_t* grown = (uint8_t*)realloc(w->pending, cap);
 *     if (grown == NULL) {
 *       w->failed = 1;
 *       return;
 *     }
 *     w->pending = grown;
 *     w->pending_cap = cap;
 *   }
 *   memcpy(w->pending + w->pending_len, data, len);
 *   w->pending_len += len;
 * }
 *
 * static void on_output(OutputDataInfo* piece, void* user) {
 *   Writer* w = (Writer*)user;
 *   const int index = piece->DataType == OUTPUT_DATA_INDEX;
 *   const int flv =
 *       w->target == SYSTEM_FLV || w->target == TRANS_SYSTEM_FLV_ENHANCED;
 *   // The piece that stands in front: the FLV header, else the index.
 *   const int front = flv ? piece->DataType == OUTPUT_DATA_HEADER : index;
 *   switch (w->target) {
 *     case SYSTEM_FLV:
 *     case TRANS_SYSTEM_FLV_ENHANCED:
 *     case SYSTEM_MPEG4_FRONT_INDEX:
 *     case SYSTEM_WAV:  // the index or header in front of all media bytes
 *       if (!front) {
 *         keep(w, piece->pData, piece->DataLen);
 *         break;
 *       }
 *       put(w, piece->pData, piece->DataLen);
 *       put(w, w->pending, w->pending_len);
 *       w->pending_len = 0;
 *       break;
 *     case SYSTEM_MPEG4_RESERVED_INDEX:  // each index over the reserved area
 *       if (index) {
 *         long end = ftell(w->file);
 *         if (end < 0 || fseek(w->file, 0, SEEK_SET) != 0) w->failed = 1;
 *         put(w, piece->pData, piece->DataLen);
 *         if (end < 0 || fseek(w->file, end, SEEK_SET) != 0) w->failed = 1;
 *       } else {
 *         put(w, piece->pData, piece->DataLen);
 *       }
 *       break;
 *     case SYSTEM_MPEG4_FRAG:  // init segment, then each piece before its bytes
 *       if (index) {
 *         put(w, piece->pData, piece->DataLen);
 *       } else if (piece->DataType == OUTPUT_DATA_FMP4_SIDX) {
 *         put(w, piece->pData, piece->DataLen);
 *         put(w, w->pending, w->pending_len);
 *         w->pending_len = 0;
 *       } else {
 *         keep(w, piece->pData, piece->DataLen);
 *       }
 *       break;
 *     default:  // the pieces one after another
 *       put(w, piece->pData, piece->DataLen);
 *       break;
 *   }
 * }
 *
 * // After VELTRA_Create:
 * //   VELTRA_RegisterOutputDataCallBack(handle, on_output, &writer);
 * //   VELTRA_Start(handle, NULL, NULL);
 * // After VELTRA_Stop, every piece has arrived and the file is complete.
 * ---- end of example ----
 *
 * ==========================================================================
 */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELTRA_API __attribute__((visibility("default")))
#else
#define VELTRA_API
#endif

#if defined(__cplusplus)
#define VELTRA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VELTRA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L) || defined(__GNUC__)
#include <stddef.h>
#define VELTRA_CHECK_SIZE(T, n) VELTRA_STATIC_ASSERT(sizeof(T) == (n), #T " size")
#define VELTRA_CHECK_OFFSET(T, f, n) VELTRA_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")
#else
#define VELTRA_CHECK_SIZE(T, n)
#define VELTRA_CHECK_OFFSET(T, f, n)
#endif

/* ---- Absolute time ---------------------------------------------------- */

/* VELTRA_SetGlobalTime ("pstGlobalTime"). dwLocalClock 0: the time is tested
 * as a calendar time and starts the absolute time; non-zero: not tested, the
 * demux side follows the local clock. */
typedef struct GlobalTime {
  uint32_t dwYear;
  uint32_t dwMonth; /* 1..12 */
  uint32_t dwDay;
  uint32_t dwHour;
  uint32_t dwMinute;
  uint32_t dwSecond;
  uint32_t dwMs; /* 0..999 */
  uint32_t dwLocalClock;
} GlobalTime;
VELTRA_CHECK_SIZE(GlobalTime, 32);
VELTRA_CHECK_OFFSET(GlobalTime, dwMs, 24);

/* ---- Log settings (ConfigInfo entry kind 4) ---------------------------- */

/* When applied, the library writes the corrected number of dump files kept
 * (byDumpFileNum), the log size limit as a byte count (dwLogFileSize) and the
 * dump size limit (dwDumpFileSize) back into the caller's record. */
typedef struct LogSettings {
  uint8_t byDumpSwitch;   /* 1: write this handle's dump files */
  uint8_t byLogSwitch;    /* 1: process-wide log on */
  uint8_t byLogLevel;     /* minimum level 1..6; another value counts as 1 */
  uint8_t byLogFileNum;   /* log files kept 2..50; another value counts as 10 */
  uint8_t byDumpFileNum;  /* dump files kept per kind 2..10; else 2 (written back) */
  char szLogPath[1023];   /* folder of log and dump files; empty: "VLLog/" */
  uint32_t dwLogFileSize; /* KiB, 512..51200; else 1024 (written back in bytes) */
  uint32_t dwDumpFileSize; /* MiB, 1..500; else 500 (written back) */
  uint8_t byRes[116];
} LogSettings;
VELTRA_CHECK_SIZE(LogSettings, 1152);
VELTRA_CHECK_OFFSET(LogSettings, szLogPath, 5);
VELTRA_CHECK_OFFSET(LogSettings, dwLogFileSize, 1028);
VELTRA_CHECK_OFFSET(LogSettings, dwDumpFileSize, 1032);

/* ---- Stream information (VELTRA_RegisterStreamInforCB) ----------------- */

typedef struct StreamInforData {
  uint32_t dwInfoType; /* 1: collected raw input data */
  uint8_t byRes1[12];
  uint8_t* pData;
  uint32_t dwDataLen;
  uint8_t byRes2[20];
} StreamInforData;
VELTRA_CHECK_SIZE(StreamInforData, 48);
VELTRA_CHECK_OFFSET(StreamInforData, pData, 16);
VELTRA_CHECK_OFFSET(StreamInforData, dwDataLen, 24);

/* Called with the record (valid only during the call) and the user value. */
typedef void (*StreamInforCallBack)(StreamInforData* pstData, void* pUser);

/* ---- Log callback (VELTRA_RegisterLogCallBack) ------------------------- */

/* Called for every message before any filter, as (level, format, address of
 * the argument list, user value); the callback formats the message itself
 * and may consume the argument list. */
typedef void (*LogCallBack)(int32_t nLevel, const char* szFormat, va_list* pArgs, void* pUser);

/* ---- Status codes (ApiErrorCode) -------------------------------------- */

typedef uint32_t ApiErrorCode;
#define VELTRA_OK 0x00000000u
#define VELTRA_E_HANDLE 0x80000000u          /* invalid or empty handle */
#define VELTRA_E_SUPPORT 0x80000001u         /* not supported in this setting */
#define VELTRA_E_RESOURCE 0x80000002u        /* allocation, handle table or thread failed */
#define VELTRA_E_PARA 0x80000003u            /* bad argument */
#define VELTRA_E_PRECONDITION 0x80000004u    /* wrong state or order */
#define VELTRA_E_OVERFLOW 0x80000005u        /* a buffer or size limit would be exceeded */
#define VELTRA_E_STOP 0x80000006u            /* started before and stopped now */
#define VELTRA_E_FILE 0x80000007u            /* file error; no usable media header found */
#define VELTRA_E_MODULE 0x80000010u          /* a library below failed */
#define VELTRA_E_INSPECT 0x80000011u         /* inspection found no usable format */
#define VELTRA_E_MEDIAINFO 0x80000012u       /* inspection result gives no media header */
#define VELTRA_E_DECRYPT 0x80000015u         /* encrypted data without a usable key */
#define VELTRA_E_NEED_MORE_DATA 0x80000016u  /* more data needed */
#define VELTRA_E_INDEX_POSITION 0x80000017u  /* the MP4 index position was found */
#define VELTRA_E_ENCRYPT 0x80000018u         /* encryption not possible as requested */
#define VELTRA_E_UNKNOWN 0x800000ffu         /* other failure */

/* ---- System formats (source and target containers) --------------------- */

typedef enum SystemFormat {
  SYSTEM_RAW = 0,                    /* raw elementary video / raw frames behind the header */
  SYSTEM_ZAV = 1,                    /* the library's own stream format (source only) */
  SYSTEM_PS = 2,
  SYSTEM_TS = 3,
  SYSTEM_RTP = 4,                    /* one packet per call */
  SYSTEM_MPEG4 = 5,                  /* MP4, index at the end */
  SYSTEM_ASF = 6,
  SYSTEM_AVI = 7,                    /* sources: files only */
  SYSTEM_PS_ALT = 8,                 /* target only: PS variant */
  SYSTEM_TS_FRAME = 9,               /* target only: TS, whole frames */
  SYSTEM_FLV = 10,
  SYSTEM_MPEG4_FRONT_INDEX = 11,     /* MP4, index in front */
  SYSTEM_MPEG4_FRAG = 12,            /* fragmented MP4 */
  TRANS_SYSTEM_RTMP = 13,
  SYSTEM_MPEG4_RESERVED_INDEX = 14,  /* MP4, index in a reserved area in front */
  SYSTEM_WAV = 15,                   /* target only */
  SYSTEM_UNNAMED_16 = 16,            /* accepted as a source */
  SYSTEM_RAW_FRAME_QUICK = 17,       /* source: raw frames that get the quick analysis */
  TRANS_SYSTEM_RTMP_ENHANCED = 21,   /* H.265 video only, else 13 */
  TRANS_SYSTEM_FLV_ENHANCED = 22,    /* H.265 video only, else 10; as a source read as 10 */
  SYSTEM_RTPJT = 0x104,              /* source only */
  SYSTEM_DHAV = 0x8001               /* source only */
} SystemFormat;

/* ---- Codecs (u16 in the media header, u32 elsewhere) -------------------- */

typedef enum CodecType {
  CODEC_NONE = 0,
  VIDEO_ZAV264 = 1, /* the older H.264-family video */
  VIDEO_MPEG2 = 2,
  VIDEO_MPEG4 = 3,
  VIDEO_MJPEG = 4,
  VIDEO_H265 = 5,
  VIDEO_SVAC = 6,
  VIDEO_H264 = 0x100,
  VIDEO_WMV = 0x200,
  VIDEO_IYUV = 0x802,
  AUDIO_ADPCM = 0x1000,
  AUDIO_CODEC_1001 = 0x1001,
  AUDIO_CODEC_1002 = 0x1002,
  AUDIO_CODEC_1011 = 0x1011,
  AUDIO_CODEC_1012 = 0x1012,
  AUDIO_CODEC_1013 = 0x1013,
  AUDIO_MPEG = 0x2000,
  AUDIO_AAC = 0x2001,
  AUDIO_CODEC_2002 = 0x2002,
  AUDIO_AMR = 0x3000,
  AUDIO_MPEG_AVI = 0x3001,
  AUDIO_CODEC_3002 = 0x3002,
  AUDIO_CODEC_7000 = 0x7000, /* PCM variant */
  AUDIO_PCM = 0x7001,
  AUDIO_G711U = 0x7110,
  AUDIO_G711A = 0x7111,
  AUDIO_G7221 = 0x7221,
  AUDIO_G7231 = 0x7231,
  AUDIO_G726 = 0x7260,
  AUDIO_G726_7261 = 0x7261,
  AUDIO_G726_16 = 0x7262,
  AUDIO_G729 = 0x7290,
  CODEC_PRIVATE = 0xBDBF
} CodecType;

/* ---- Frame codes --------------------------------------------------------- */

typedef enum FrameTypeCode {
  FRAME_TYPE_I = 0x1001,
  FRAME_TYPE_VIDEO_1002 = 0x1002,
  FRAME_TYPE_P = 0x1003,
  FRAME_TYPE_VIDEO_1004 = 0x1004,
  FRAME_TYPE_VIDEO_1005 = 0x1005,
  FRAME_TYPE_AUDIO = 0x1006,
  FRAME_TYPE_AUDIO_1007 = 0x1007,
  FRAME_TYPE_B = 0x1008,
  FRAME_TYPE_VIDEO_1013 = 0x1013,
  FRAME_TYPE_VIDEO_1023 = 0x1023,
  FRAME_TYPE_PRIVATE = 0x2001
} FrameTypeCode;

typedef enum FrameKind {
  FRAME_KIND_I = 1,
  FRAME_KIND_P = 2,
  FRAME_KIND_B = 3,
  FRAME_KIND_AUDIO = 4,
  FRAME_KIND_PRIVATE = 5
} FrameKind;

typedef enum PackFrameType {
  PACK_FRAME_B = 0,
  PACK_FRAME_P = 1,
  PACK_FRAME_I = 3,
  PACK_FRAME_AUDIO = 4,
  PACK_FRAME_PRIVATE = 5
} PackFrameType;

/* Data type of an output piece. */
typedef enum OutputDataType {
  OUTPUT_DATA_HEADER = 1,
  OUTPUT_DATA_VIDEO = 2,
  OUTPUT_DATA_AUDIO = 3,
  OUTPUT_DATA_PRIVATE = 4,
  OUTPUT_DATA_RTP_PARAM = 5,  /* RTP parameter sets */
  OUTPUT_DATA_OTHER = 11,
  OUTPUT_DATA_INDEX = 12,     /* index or end data */
  OUTPUT_DATA_FMP4_SIDX = 13, /* fragmented-MP4 segment index */
  OUTPUT_DATA_MP4_DURATION = 14 /* 4-byte MP4 duration found by inspection */
} OutputDataType;

/* VELTRA_InputData; 3 and 6 are refused. */
typedef enum InputDataType {
  STREAM_DATA = 0,
  VIDEO_DATA = 1,
  AUDIO_DATA = 2,
  VIDEO_PARA = 4,
  AUDIO_PARA = 5,
  VIDEO_PARA_EX = 7
} InputDataType;

/* Raw frames: each VIDEO_DATA follows its own VIDEO_PARA or VIDEO_PARA_EX,
 * each AUDIO_DATA its own AUDIO_PARA. Fields not named are not read. */
typedef struct VideoPara {
  uint32_t dwFrameNum;
  uint32_t dwTimeStamp;   /* ms */
  float fFrameRate;       /* NaN, negative, below 0.001 or above 480: 25 fps */
  uint32_t dwPackMode;    /* sources of system format 17: 0 automatic */
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond, dwMs; /* absolute time */
  uint32_t dwRes1;
  uint32_t dwWidth;
  uint32_t dwHeight;
} VideoPara;
VELTRA_CHECK_SIZE(VideoPara, 56);
VELTRA_CHECK_OFFSET(VideoPara, fFrameRate, 8);
VELTRA_CHECK_OFFSET(VideoPara, dwPackMode, 12);
VELTRA_CHECK_OFFSET(VideoPara, dwYear, 16);
VELTRA_CHECK_OFFSET(VideoPara, dwWidth, 48);

/* VideoParaEx.byPackType */
typedef enum VideoPackType {
  VIDEO_PACK_SINGLE = 0,
  VIDEO_PACK_MULTI = 1, /* refused */
  VIDEO_PACK_COMB = 2   /* an inner frame of a composite (MFI) picture */
} VideoPackType;

typedef struct VideoParaEx {
  VideoPara stPara;           /* its frame rate above 100 gives 40 ms */
  uint8_t byPackType;         /* VideoPackType */
  uint8_t byMfiSeq;           /* index of the inner frame */
  uint8_t byMfiSum;           /* number of inner frames */
  uint8_t byRes1[45];
  uint8_t byMfiVersion;       /* 0: chosen by the sum; 1; 2 */
  uint8_t byRes2[15];
  uint32_t dwLeftTop[4];      /* left, top, right, bottom of the inner frame */
  uint32_t dwTotalWidth;      /* of the composite picture */
  uint32_t dwTotalHeight;
  uint8_t byRes3[40];
  uint8_t byStreamKind;       /* StreamKind */
  uint8_t byExtension[6];
  uint8_t byRes4[10];
  uint8_t byFlag;
  uint8_t byRes5[54];
} VideoParaEx;
VELTRA_CHECK_SIZE(VideoParaEx, 256);
VELTRA_CHECK_OFFSET(VideoParaEx, byPackType, 56);
VELTRA_CHECK_OFFSET(VideoParaEx, byMfiSeq, 57);
VELTRA_CHECK_OFFSET(VideoParaEx, byMfiSum, 58);
VELTRA_CHECK_OFFSET(VideoParaEx, byMfiVersion, 104);
VELTRA_CHECK_OFFSET(VideoParaEx, dwLeftTop, 120);
VELTRA_CHECK_OFFSET(VideoParaEx, dwTotalWidth, 136);
VELTRA_CHECK_OFFSET(VideoParaEx, dwTotalHeight, 140);
VELTRA_CHECK_OFFSET(VideoParaEx, byStreamKind, 184);
VELTRA_CHECK_OFFSET(VideoParaEx, byExtension, 185);
VELTRA_CHECK_OFFSET(VideoParaEx, byFlag, 201);

typedef struct AudioPara {
  uint32_t dwChannels;
  uint32_t dwRes1;
  uint32_t dwSampleRate; /* Hz */
  uint32_t dwBitRate;    /* bits per second */
  uint32_t dwTimeStamp;  /* ms */
  uint32_t dwRes2[3];
} AudioPara;
VELTRA_CHECK_SIZE(AudioPara, 32);
VELTRA_CHECK_OFFSET(AudioPara, dwSampleRate, 8);
VELTRA_CHECK_OFFSET(AudioPara, dwTimeStamp, 16);

/* VELTRA_SetEncryptKey; the key length is given in bits. */
typedef enum EncryptType {
  DECRYPT_NONE = 0,
  DECRYPT_AES128 = 1,         /* 1..128 bits */
  ENCRYPT_NONE = 2,
  ENCRYPT_AES128 = 3,         /* 1..128 bits */
  DECRYPT_AES256 = 4,         /* 1..256 bits */
  ENCRYPT_AES256 = 5,         /* 1..256 bits */
  ENCRYPT_AES256_KEY128 = 6,  /* 1..128 bits, by the AES-256 routine */
  DECRYPT_AES128_ALT = 7      /* as 1 */
} EncryptType;

typedef enum TransStatus { VL_TRANS = 0, VL_STOP = 2 } TransStatus;

typedef enum SessionProtocolType { SESSION_SDP = 1, SESSION_MEDIA_HEADER = 2 } SessionProtocolType;

typedef enum ConfigEntryKind {
  CONFIG_ENTRY_NONE = 0,
  CONFIG_ENTRY_INSPECT = 1,    /* InspectConfig */
  CONFIG_ENTRY_FFMPEG_DIR = 2, /* FFmpegLibDir */
  CONFIG_ENTRY_AUDIO = 3,      /* AudioOverride */
  CONFIG_ENTRY_LOG = 4         /* LogSettings */
} ConfigEntryKind;

/* Another value: first data use only the raw-stream probe, a source file all three. */
typedef enum InspectMode {
  INSPECT_OWN_FFMPEG_RAW = 0,
  INSPECT_OWN_RAW = 1,
  INSPECT_FFMPEG_RAW = 2
} InspectMode;

typedef enum MediaFieldType {
  MEDIA_FIELD_FRAME_NUM = 1,   /* frame renumbering starting at the value */
  MEDIA_FIELD_TIME_OFFSET = 2, /* time-stamp offset in ms */
  MEDIA_FIELD_TIME_SCALE = 4   /* time-stamp scale 0.0625..16 */
} MediaFieldType;

typedef enum SeekMode { SEEK_BY_POSITION = 1, SEEK_BY_TIME = 2 } SeekMode;

typedef enum Mp4IndexPosition { VL_FRONT_INDEX = 1, VL_END_INDEX = 2 } Mp4IndexPosition;

typedef enum StreamKind {
  STREAM_KIND_ORDINARY = 0,
  STREAM_KIND_CAMERA_MARK = 130,
  STREAM_KIND_MFI_V1 = 132,
  STREAM_KIND_MULTI_TRACK = 133
} StreamKind;

typedef enum LogLevel {
  VL_LOG_TRACE = 1,
  VL_LOG_DEBUG = 2,
  VL_LOG_INFO = 3,
  VL_LOG_WARN = 4,
  VL_LOG_ERROR = 5,
  VL_LOG_FATAL = 6
} LogLevel;

/* VELTRA_EnableCapacity: 2, 3, 5, 7 go to the mux side (2 also drops audio),
 * 4, 6, 8 to the demux side, 0 is accepted without effect, the rest refused. */
typedef enum CapacityCode {
  CAPACITY_NONE = 0,
  CAPACITY_MUX_2 = 2,
  CAPACITY_MUX_3 = 3,
  CAPACITY_DEMUX_4 = 4, /* JT/T 1078 sources: 10-byte SIM numbers */
  CAPACITY_MUX_5 = 5,
  CAPACITY_DEMUX_6 = 6,
  CAPACITY_MUX_7 = 7,
  CAPACITY_DEMUX_8 = 8
} CapacityCode;

/* ConfigInfo flags. 0x10 and 0x10000 and above are refused, and so is 0x40
 * alone. */
#define CONFIG_FLAG_DROP_AUDIO 0x00000001u      /* clear the audio codec of every frame */
#define CONFIG_FLAG_DEMUX_2 0x00000002u         /* demux option */
#define CONFIG_FLAG_PS_NO_AUDIO 0x00000004u     /* PS video frame without audio codec: no audio */
#define CONFIG_FLAG_DEMUX_8 0x00000008u         /* demux option */
#define CONFIG_FLAG_MP4_DURATION 0x00000020u    /* hand out the inspected MP4 duration (type 14) */
#define CONFIG_FLAG_MUX_OPTION_5 0x00000040u    /* IMux option 5 */
#define CONFIG_FLAG_MUX_OPTION_7 0x00000080u    /* IMux option 7 */
#define CONFIG_FLAG_DEMUX_100 0x00000100u       /* demux option */
#define CONFIG_FLAG_MUX_OPTION_3 0x00000200u    /* IMux option 3 */
#define CONFIG_FLAG_DEMUX_400 0x00000400u       /* JT/T 1078 sources: 10-byte SIM numbers */
#define CONFIG_FLAG_NO_INDEX_AT_I 0x00000800u   /* target 14: no index piece at I-frames */
#define CONFIG_FLAG_PRIVATE_EARLY 0x00001000u   /* private units also before the first I-frame */
#define CONFIG_FLAG_MUX_OPTION_10 0x00002000u   /* IMux option 10 and a demux option */
#define CONFIG_FLAG_MUX_OPTION_9 0x00004000u    /* IMux option 9 */
#define CONFIG_FLAG_PRIVATE_ENCRYPT 0x00008000u /* demux option; encryption type of private 2 and 7 */
#define CONFIG_FLAG_REFUSED_MASK 0xFFFF0010u

/* ---- Media header -------------------------------------------------------- */

/* Describes a source; also the first piece of PS, TS, RTP and raw output.
 * Usable when exactly 40 bytes long and starting with "IMVZ". */
typedef struct MediaInfoHeader {
  uint8_t byMagic[4];         /* "IMVZ" */
  uint16_t wVersion;          /* 0x0102, or 0x0103 with a stream-kind byte (readers ignore it) */
  uint16_t wRes1;
  uint16_t wSystemFormat;     /* SystemFormat of the source */
  uint16_t wVideoCodec;       /* CodecType; 0 none */
  uint16_t wAudioCodec;       /* CodecType; 0 none; set to 0 when the target refuses it */
  uint8_t byAudioChannels;
  uint8_t byAudioBitsPerSample;
  uint32_t dwAudioSampleRate; /* Hz */
  uint32_t dwAudioBitRate;    /* bit/s */
  uint8_t byStreamKind;       /* 129..133 as the mux library writes it; 0 plain */
  uint8_t byCameraMark;       /* non-zero: the stream carries the camera mark */
  uint8_t byRes[14];
} MediaInfoHeader;
VELTRA_CHECK_SIZE(MediaInfoHeader, 40);
VELTRA_CHECK_OFFSET(MediaInfoHeader, wVersion, 4);
VELTRA_CHECK_OFFSET(MediaInfoHeader, wSystemFormat, 8);
VELTRA_CHECK_OFFSET(MediaInfoHeader, wVideoCodec, 10);
VELTRA_CHECK_OFFSET(MediaInfoHeader, wAudioCodec, 12);
VELTRA_CHECK_OFFSET(MediaInfoHeader, byAudioChannels, 14);
VELTRA_CHECK_OFFSET(MediaInfoHeader, byAudioBitsPerSample, 15);
VELTRA_CHECK_OFFSET(MediaInfoHeader, dwAudioSampleRate, 16);
VELTRA_CHECK_OFFSET(MediaInfoHeader, dwAudioBitRate, 20);
VELTRA_CHECK_OFFSET(MediaInfoHeader, byStreamKind, 24);
VELTRA_CHECK_OFFSET(MediaInfoHeader, byCameraMark, 25);

#define VELTRA_MEDIA_HEADER_LEN 40u
#define VELTRA_MEDIA_HEADER_MAGIC "IMVZ"

/* Older 40-byte headers of the own stream format. Accepted as a source
 * description: 4QVZ (older H.264-family video) and 4MSQ (MPEG-4 Part 2
 * video), both taken as SYSTEM_ZAV; 4MVZ and 2MSQ are refused. */
#define VELTRA_OLD_HEADER_MAGIC_4QVZ "4QVZ"
#define VELTRA_OLD_HEADER_MAGIC_4MSQ "4MSQ"
#define VELTRA_OLD_HEADER_MAGIC_4MVZ "4MVZ"
#define VELTRA_OLD_HEADER_MAGIC_2MSQ "2MSQ"
/* Fields the library reads from an older header (byte offsets). */
#define VELTRA_OLD_HEADER_OFF_CHANNELS 20u    /* u8 */
#define VELTRA_OLD_HEADER_OFF_BITS 22u        /* u8 */
#define VELTRA_OLD_HEADER_OFF_SAMPLE_RATE 24u /* u32 */
#define VELTRA_OLD_HEADER_OFF_AUDIO_CODEC 32u /* u16 */

/* ---- Creation records ---------------------------------------------------- */

/* VELTRA_Create ("pstTransInf"). The library writes back: enTgtType 21
 * becomes 13 and 22 becomes 10 unless the video is H.265, and the RTMP
 * defaults of dwRtmpPara1 and dwRtmpPara2 are filled in. */
typedef struct TransInfo {
  uint8_t* pMediaHeader;    /* MediaInfoHeader or an older header, or NULL */
  uint32_t dwHeaderLen;     /* 40 for a usable header; anything else: none given */
  uint32_t enTgtType;       /* SystemFormat of the target (written back) */
  uint32_t dwTgtPacketSize; /* size parameter of the target */
  uint32_t dwRes1;
  uint32_t dwRtmpAggregate; /* targets 13 and 21: 0..5; source 13: its first chunk size, 128 or more */
  uint32_t dwRtmpPara1;     /* targets 13 and 21: 0 means 1 (written back) */
  uint32_t dwRtmpPara2;     /* targets 13 and 21: 0 means 5, else 4 or 5 (written back) */
  uint32_t dwRes2;
} TransInfo;
VELTRA_CHECK_SIZE(TransInfo, 40);
VELTRA_CHECK_OFFSET(TransInfo, dwHeaderLen, 8);
VELTRA_CHECK_OFFSET(TransInfo, enTgtType, 12);
VELTRA_CHECK_OFFSET(TransInfo, dwTgtPacketSize, 16);
VELTRA_CHECK_OFFSET(TransInfo, dwRtmpAggregate, 24);
VELTRA_CHECK_OFFSET(TransInfo, dwRtmpPara1, 28);
VELTRA_CHECK_OFFSET(TransInfo, dwRtmpPara2, 32);

/* VELTRA_CreateEx ("pstSessInf"). An SDP text must stay valid for the life
 * of the handle. */
typedef struct SessionInfo {
  uint32_t dwSessionType; /* SessionProtocolType: 1 SDP text, 2 media header */
  uint32_t dwDataLen;
  uint8_t* pData;         /* SDP text (need not be terminated) or media header */
  uint32_t enTgtType;
  uint32_t dwTgtPacketSize;
} SessionInfo;
VELTRA_CHECK_SIZE(SessionInfo, 24);
VELTRA_CHECK_OFFSET(SessionInfo, dwDataLen, 4);
VELTRA_CHECK_OFFSET(SessionInfo, pData, 8);
VELTRA_CHECK_OFFSET(SessionInfo, enTgtType, 16);
VELTRA_CHECK_OFFSET(SessionInfo, dwTgtPacketSize, 20);

/* ---- Settings records ---------------------------------------------------- */

/* VELTRA_AutoSwitch. */
typedef struct AutoSwitchPara {
  uint32_t SwitchFlag;    /* 1 or 2; only 2 (by time) is carried out */
  uint32_t SwitchValue;   /* minutes per file, 1..35791 */
  uint32_t SubNameFlag;   /* 1 or 2; only 2 (base name plus local time) is carried out */
  char szMajorName[128];  /* base of the new file names, NUL-terminated */
} AutoSwitchPara;
VELTRA_CHECK_SIZE(AutoSwitchPara, 140);
VELTRA_CHECK_OFFSET(AutoSwitchPara, szMajorName, 12);

/* VELTRA_ResetPackInfo ("pPackInitInfo"). */
typedef struct PackInitInfo {
  uint32_t dwJumpTolerance;     /* ms; default 1000 */
  uint32_t dwStartAtZero;       /* default 1 */
  uint32_t dwVideoFrameMs;      /* 0: taken from the frame */
  uint32_t dwGlobalTimeRewrite; /* absolute-time rewrite flag */
  GlobalTime* pstGlobalTime;    /* start of the rewritten absolute time, or NULL */
  uint32_t dwAudioFrameMs;      /* 0: estimated */
  uint32_t dwRewriteMode;       /* 0 origin, 1 increment, 2 increment with re-synchronisation */
  uint8_t byRes[32];
} PackInitInfo;
VELTRA_CHECK_SIZE(PackInitInfo, 64);
VELTRA_CHECK_OFFSET(PackInitInfo, pstGlobalTime, 16);
VELTRA_CHECK_OFFSET(PackInitInfo, dwAudioFrameMs, 24);
VELTRA_CHECK_OFFSET(PackInitInfo, dwRewriteMode, 28);

/* ConfigInfo entry kind 1 ("pConfig"). */
typedef struct InspectConfig {
  uint32_t dwBufferSize; /* inspection and demux input buffer, 0x80000..0xC00000; default 0x200000 */
  uint32_t enInspectMode; /* InspectMode */
  uint8_t byRes[120];
} InspectConfig;
VELTRA_CHECK_SIZE(InspectConfig, 128);

/* ConfigInfo entry kind 2: only the first field is read. */
typedef struct FFmpegLibDir {
  const char* szLibPath; /* NUL-terminated, at most 256 characters */
} FFmpegLibDir;
VELTRA_CHECK_OFFSET(FFmpegLibDir, szLibPath, 0);

/* ConfigInfo entry kind 3, applied by the mux side to every audio frame. */
typedef struct AudioOverride {
  uint32_t dwEnable;
  uint32_t dwAudioCodec; /* CodecType */
  uint32_t dwChannels;
  uint32_t dwBitRate;
  uint32_t dwSampleRate;
  uint32_t dwBitsPerSample;
  uint8_t byRes[32];
} AudioOverride;
VELTRA_CHECK_SIZE(AudioOverride, 56);
VELTRA_CHECK_OFFSET(AudioOverride, dwBitsPerSample, 20);

typedef struct ConfigEntry {
  uint32_t dwKind; /* ConfigEntryKind; 0 unused */
  uint32_t dwRes;
  void* pRecord;
} ConfigEntry;
VELTRA_CHECK_SIZE(ConfigEntry, 16);

/* VELTRA_Config. */
typedef struct ConfigInfo {
  uint32_t dwFlags; /* CONFIG_FLAG_... */
  uint32_t dwRes1;
  ConfigEntry stEntry[8];
  uint8_t byRes2[64];
} ConfigInfo;
VELTRA_CHECK_SIZE(ConfigInfo, 200);
VELTRA_CHECK_OFFSET(ConfigInfo, stEntry, 8);
VELTRA_CHECK_OFFSET(ConfigInfo, byRes2, 136);

/* VELTRA_SeekEx. */
typedef struct SeekInfo {
  uint32_t dwSeekMode;   /* SeekMode */
  uint32_t dwTimeStamp;  /* ms (mode 2): the nearest key frame, the earlier on a tie */
  uint64_t ullPosition;  /* mode 1: 0-based index of the video sample */
  uint64_t ullResultPos; /* written by the library: file offset to feed from */
} SeekInfo;
VELTRA_CHECK_SIZE(SeekInfo, 24);
VELTRA_CHECK_OFFSET(SeekInfo, ullPosition, 8);
VELTRA_CHECK_OFFSET(SeekInfo, ullResultPos, 16);

/* VELTRA_FMP4PackType. */
typedef struct FMP4PackPara {
  uint32_t dwSegmentBoxes; /* styp and sidx head each fragment */
  uint32_t dwCutRule;      /* 0 at each key frame, 1 every frame, 2 only on VELTRA_GetFmp4Index */
} FMP4PackPara;
VELTRA_CHECK_SIZE(FMP4PackPara, 8);

/* VELTRA_InputCustomStream. */
typedef struct CustomStreamData {
  uint8_t* pData;
  uint32_t dwDataLen;
  uint32_t dwFrameType; /* PackFrameType: 3 I, 1 P, 0 B */
  uint16_t wRes1;
  uint16_t wRes2;
  uint32_t dwRes1;
  uint32_t dwRes2;
} CustomStreamData;
VELTRA_CHECK_SIZE(CustomStreamData, 32);
VELTRA_CHECK_OFFSET(CustomStreamData, dwFrameType, 12);

/* ---- Inspection results -------------------------------------------------- */

typedef struct InspectVideoEntry {
  uint32_t dwCodec; /* CodecType */
  uint32_t dwValue1;
  uint32_t dwValue2;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFrameRate;
  uint32_t dwValue3;
} InspectVideoEntry;
VELTRA_CHECK_SIZE(InspectVideoEntry, 28);

typedef struct InspectAudioEntry {
  uint16_t wCodec;
  uint8_t byChannels;
  uint8_t byBitsPerSample;
  uint32_t dwSampleRate;
  uint32_t dwBitRate;
  uint32_t dwValue;
  uint8_t byRes[8];
} InspectAudioEntry;
VELTRA_CHECK_SIZE(InspectAudioEntry, 24);

typedef struct InspectProgramEntry {
  uint16_t wValue1;
  uint16_t wValue2;
} InspectProgramEntry;
VELTRA_CHECK_SIZE(InspectProgramEntry, 4);

/* VELTRA_FileInspect. */
typedef struct FileInspectInfo {
  uint8_t byResult1;
  uint8_t byResult2;
  uint16_t wSystemFormat; /* SystemFormat */
  uint32_t dwInspectValue;
  uint32_t dwVideoNum;
  uint32_t dwAudioNum;
  uint32_t dwProgramNum;
  InspectVideoEntry stVideo[8];
  uint8_t byRes1[4];
  InspectAudioEntry stAudio[8];
  InspectProgramEntry stProgram[8];
  uint8_t byRes2[16];
} FileInspectInfo;
VELTRA_CHECK_SIZE(FileInspectInfo, 488);
VELTRA_CHECK_OFFSET(FileInspectInfo, wSystemFormat, 2);
VELTRA_CHECK_OFFSET(FileInspectInfo, dwInspectValue, 4);
VELTRA_CHECK_OFFSET(FileInspectInfo, dwProgramNum, 16);
VELTRA_CHECK_OFFSET(FileInspectInfo, stVideo, 20);
VELTRA_CHECK_OFFSET(FileInspectInfo, stAudio, 248);
VELTRA_CHECK_OFFSET(FileInspectInfo, stProgram, 440);
VELTRA_CHECK_OFFSET(FileInspectInfo, byRes2, 472);

/* VELTRA_SysFmtInspect. */
typedef struct Mp4IndexInfo {
  uint32_t dwSystemFormat;   /* 11 index in front, 5 index at the end */
  uint32_t dwRes1;
  uint32_t dwDecided;        /* 1 once the index position is known */
  uint32_t enIndexPosition;  /* Mp4IndexPosition */
  uint64_t ullIndexOffset;   /* byte offset of the moov box */
  uint32_t dwIndexSize;      /* size of the moov box, when found */
  uint8_t byRes2[68];
} Mp4IndexInfo;
VELTRA_CHECK_SIZE(Mp4IndexInfo, 96);
VELTRA_CHECK_OFFSET(Mp4IndexInfo, enIndexPosition, 12);
VELTRA_CHECK_OFFSET(Mp4IndexInfo, ullIndexOffset, 16);
VELTRA_CHECK_OFFSET(Mp4IndexInfo, dwIndexSize, 24);

/* ---- Callback records of the mux side ---------------------------------- */

/* Pack-info callback record: the callback may change nTimeStamp,
 * fFrameInterval, dwSampleRate and the absolute time behind pstGlobalTime. */
typedef struct PackInfo {
  uint32_t nType;       /* PackFrameType: 3 I, 1 P, 0 B, 4 audio, 5 private */
  uint32_t nTimeStamp;  /* ms */
  GlobalTime* pstGlobalTime;
  float fFrameInterval; /* ms */
  uint32_t dwSampleRate;
  uint32_t dwDataLen;
  uint8_t byRes[36];
} PackInfo;
VELTRA_CHECK_SIZE(PackInfo, 64);
VELTRA_CHECK_OFFSET(PackInfo, pstGlobalTime, 8);
VELTRA_CHECK_OFFSET(PackInfo, fFrameInterval, 16);
VELTRA_CHECK_OFFSET(PackInfo, dwDataLen, 24);

/* Error-detail callback record (VELTRA_RegisterErrDetailCallBack). */
typedef struct ErrDetailInfo {
  uint32_t nErrCode;
  uint8_t byRes1[4];
  uint8_t* pData;   /* the refused data, or NULL */
  uint32_t dwDataLen;
  uint32_t dwPercent; /* file-mode progress */
  uint8_t byRes2[32];
  uint16_t wSrcSystemFormat;
  uint16_t wSrcVideoCodec;
  uint16_t wSrcAudioCodec;
  uint8_t byEncryptClass;
  uint8_t byMfiCount;
  uint8_t byRes3[32];
  uint16_t wTgtSystemFormat;
  uint8_t byTargetFile; /* 1 when a target file was opened */
  uint8_t byRes4[37];
} ErrDetailInfo;
VELTRA_CHECK_SIZE(ErrDetailInfo, 136);
VELTRA_CHECK_OFFSET(ErrDetailInfo, pData, 8);
VELTRA_CHECK_OFFSET(ErrDetailInfo, dwPercent, 20);
VELTRA_CHECK_OFFSET(ErrDetailInfo, wSrcSystemFormat, 56);
VELTRA_CHECK_OFFSET(ErrDetailInfo, byMfiCount, 63);
VELTRA_CHECK_OFFSET(ErrDetailInfo, wTgtSystemFormat, 96);
VELTRA_CHECK_OFFSET(ErrDetailInfo, byTargetFile, 98);

/* Output record of VELTRA_RegisterOutputDataCallBack(Ex). */
typedef struct OutputDataInfo {
  uint8_t* pData;
  uint32_t DataLen;
  uint32_t DataType; /* OutputDataType */
  uint32_t Flag;     /* 1 for index or end data */
  uint8_t byRes[4];
} OutputDataInfo;
VELTRA_CHECK_SIZE(OutputDataInfo, 24);
VELTRA_CHECK_OFFSET(OutputDataInfo, DataLen, 8);
VELTRA_CHECK_OFFSET(OutputDataInfo, Flag, 16);

/* Output record of VELTRA_RegisterDetailDataCallBack. */
typedef struct DetailFrameInfo {
  uint8_t* pData;
  uint32_t raw_len;
  uint16_t wDataType;  /* OutputDataType */
  uint16_t wFrameType; /* PackFrameType; 5 also for a media-header piece */
  uint32_t nTimeStamp; /* ms */
  uint8_t byRes1[4];
  uint16_t wLastPiece; /* as the muxer gave it; 3 on the first piece after an RTMP seek */
  uint8_t byRes2[2];
  uint32_t nMp4Index;  /* 1 for index or end data of an MP4 target */
  uint32_t nFrameNum;
  uint32_t nGlobalTime[7]; /* year, month, day, hour, minute, second, ms */
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nFrameRate;     /* rounded */
  uint32_t nEncryptType;   /* encryption type received */
  uint32_t nMfiVersion;    /* private frames: their summary word 0 */
  uint32_t nSummary[5];    /* summary words 1 to 5 */
  uint32_t nExistGlbTime;
  uint8_t byRes3[28];
} DetailFrameInfo;
VELTRA_CHECK_SIZE(DetailFrameInfo, 136);
VELTRA_CHECK_OFFSET(DetailFrameInfo, wFrameType, 14);
VELTRA_CHECK_OFFSET(DetailFrameInfo, wLastPiece, 24);
VELTRA_CHECK_OFFSET(DetailFrameInfo, nMp4Index, 28);
VELTRA_CHECK_OFFSET(DetailFrameInfo, nGlobalTime, 36);
VELTRA_CHECK_OFFSET(DetailFrameInfo, nWidth, 64);
VELTRA_CHECK_OFFSET(DetailFrameInfo, nMfiVersion, 80);
VELTRA_CHECK_OFFSET(DetailFrameInfo, nExistGlbTime, 104);

typedef void (*OutputDataCallBack)(OutputDataInfo* pstOutputInfo, void* pUser);
typedef void (*DetailDataCallBack)(DetailFrameInfo* pstDetailInfo, void* pUser);
typedef void (*PackInfoCallBack)(PackInfo* pstPackInfo, void* pUser);
typedef void (*ModifyGlobalTimeCallBack)(GlobalTime* pstGlobalTime, void* pUser);
typedef void (*ErrDetailCallBack)(ErrDetailInfo* pstErrDetail, void* pUser);

/* Internal-error callback record (VELTRA_RegisterInternalErrInfoCB), built
 * from a report of the demux library; valid only during the call. */
typedef struct InternalErrInfo {
  uint32_t nErrCode;        /* code of the reporting component */
  uint32_t nLine;           /* source line of the report */
  const char* szSourcePath; /* owned by the reporter */
  const char* szFunction;
  uint32_t nLevel;
  uint8_t byRes[20];
} InternalErrInfo;
VELTRA_CHECK_SIZE(InternalErrInfo, 48);
typedef void (*InternalErrInfoCallBack)(InternalErrInfo* pstInfo, void* pUser);

/* ---- Exported functions ------------------------------------------------- */
/* A handle is an opaque value; every function but VELTRA_GetVersion returns
 * an ApiErrorCode (VELTRA_OK or VELTRA_E_...).
 *
 * Callbacks run on the thread that runs the conversion: the caller's thread
 * in stream mode, the handle's worker thread in file mode. A callback may call
 * the library with its own handle, except VELTRA_Stop, VELTRA_Release,
 * VELTRA_InputData, VELTRA_ClearBuffer, VELTRA_StreamEnd and VELTRA_Seek,
 * which answer VELTRA_E_PRECONDITION there and change nothing. While another
 * thread stops or releases the handle, or empties or fills its custom stream
 * (VELTRA_FiniCustomStream, VELTRA_InputCustomStream, VELTRA_InitCustomStream),
 * a call from its worker's callbacks answers VELTRA_E_STOP at once instead of
 * waiting.
 *
 * Every function that takes a handle answers VELTRA_E_HANDLE to a value that
 * is not a live handle (VELTRA_Config, VELTRA_EnableCapacity,
 * VELTRA_FMP4PackType and VELTRA_GetFmp4Index answer VELTRA_E_PARA to NULL).
 * The other answers of each function stand beside it. */

/* The version number 0x73673453 (not a status). */
VELTRA_API uint32_t VELTRA_GetVersion(void);
/* VELTRA_E_PARA: phHandle NULL, an older header of the refused kinds;
 * VELTRA_E_SUPPORT: a target, or a video codec of the target, that is
 * refused (see the guide); VELTRA_E_RESOURCE: 4096 handles in use, or no
 * memory. A header pointer NULL or a length other than 40 leaves the source
 * to be recognised from its first data (VELTRA_InputData) or from its source
 * file (VELTRA_Start); settings given before are kept and take effect once
 * it is recognised. */
VELTRA_API uint32_t VELTRA_Create(void** phHandle, TransInfo* pstTransInf);
/* As VELTRA_Create; VELTRA_E_PARA also for a NULL record or a bad type;
 * VELTRA_E_SUPPORT for SDP sessions (type 1). */
VELTRA_API uint32_t VELTRA_CreateEx(void** phHandle, uint32_t dwSessionProtocolType, SessionInfo* pstSessInf);
/* The same function as VELTRA_CreateEx. */
VELTRA_API uint32_t VELTRA_OpenStreamAdvanced(void** phHandle, uint32_t dwSessionProtocolType,
                                              SessionInfo* pstSessInf);
/* szSrcPath NULL: stream mode; szTgtPath NULL: no target file.
 * VELTRA_E_PRECONDITION: already started; VELTRA_E_FILE: the target or the
 * source cannot be opened, or a target that needs "<target>.vltmp" has no
 * extension; VELTRA_E_SUPPORT: a target file for target 12 (or another target
 * that takes none), a source file of a kind not read; VELTRA_E_RESOURCE: the
 * worker thread cannot start. On a handle made without a media header a
 * source file is recognised here (VELTRA_E_INSPECT: not recognised); without
 * a source the target path is kept until the first data are recognised. */
VELTRA_API uint32_t VELTRA_Start(void* hHandle, const char* szSrcPath, const char* szTgtPath);
/* Ends the conversion (see the guide, Finishing). VELTRA_E_PRECONDITION: not
 * running (never started, or stopped already), or called from a callback of
 * the handle; VELTRA_E_FILE: writing the target file failed; VELTRA_E_MODULE:
 * the end of a WAV target could not be built. */
VELTRA_API uint32_t VELTRA_Stop(void* hHandle);
/* Stops a running handle first, then frees it. VELTRA_E_PRECONDITION: called
 * from a callback of the handle. */
VELTRA_API uint32_t VELTRA_Release(void* hHandle);
/* nDataLen: bytes of pData; -1 with pData NULL finishes an MP4 target (5).
 * VELTRA_E_PARA: no data, a length of 0 or below, a data type above 7, the
 * finish marker for another target; VELTRA_E_SUPPORT: a data type other than
 * STREAM_DATA, a handle in file mode, AVI data on a handle without a media
 * header. Without a media header the data are collected (VELTRA_OK) until
 * the source is recognised, then converted; VELTRA_E_INSPECT when the
 * inspection buffer fills with data no inspection recognises,
 * VELTRA_E_NEED_MORE_DATA when an MP4 movie box is larger than the buffer;
 * VELTRA_E_PRECONDITION: not started, or called from a callback of the
 * handle; VELTRA_E_STOP: stopped after a start; VELTRA_E_OVERFLOW: the input
 * buffer is full; VELTRA_E_FILE: writing the target file failed. A frame
 * that cannot be converted is lost and reported to the error-detail
 * callback; the call still answers VELTRA_OK. */
VELTRA_API uint32_t VELTRA_InputData(void* hHandle, uint32_t dwDataType, uint8_t* pData, int32_t nDataLen);
/* The three output registrations are one output method: a later one
 * replaces the earlier. They answer VELTRA_OK for a live handle. */
VELTRA_API uint32_t VELTRA_RegisterOutputDataCallBack(void* hHandle, OutputDataCallBack pfCallBack, void* pUser);
VELTRA_API uint32_t VELTRA_RegisterOutputDataCallBackEx(void* hHandle, OutputDataCallBack pfCallBack, void* pUser);
VELTRA_API uint32_t VELTRA_RegisterDetailDataCallBack(void* hHandle, DetailDataCallBack pfCallBack, void* pUser);
/* Reports of lost frames and of failures on the worker, which reach no
 * return value. VELTRA_E_PRECONDITION: the handle has no managers yet. */
VELTRA_API uint32_t VELTRA_RegisterErrDetailCallBack(void* hHandle, ErrDetailCallBack pfCallBack, void* pUser);
/* Process-wide; always VELTRA_OK. */
VELTRA_API uint32_t VELTRA_RegisterLogCallBack(LogCallBack pfCallBack, void* pUser);
/* VELTRA_E_PRECONDITION: while running, or the handle has no managers yet. */
VELTRA_API uint32_t VELTRA_RegisterStreamInforCB(void* hHandle, StreamInforCallBack pfCallBack, void* pUser);
/* pdwFilter: eight words; the lowest byte of the first is the lowest level
 * reported. VELTRA_E_PARA: pdwFilter NULL;
 * VELTRA_E_PRECONDITION: the handle has no managers yet. */
VELTRA_API uint32_t VELTRA_RegisterInternalErrInfoCB(void* hHandle, InternalErrInfoCallBack pfCallBack,
                                                     const uint32_t* pdwFilter, void* pUser);
/* VELTRA_E_SUPPORT: a refused flag (CONFIG_FLAG_REFUSED_MASK, 0x40 alone),
 * log settings while a target or source file is in use;
 * VELTRA_E_PRECONDITION: while a file worker runs; VELTRA_E_PARA: an FFmpeg
 * library folder (entry kind 2) over 256 characters, or one the FFmpeg 5.1
 * libraries do not load from (a NULL text keeps none). */
VELTRA_API uint32_t VELTRA_Config(void* hHandle, ConfigInfo* pstConfigInfo);
/* VELTRA_E_SUPPORT: the encryption types (3, 5, 6: not built), a key length
 * the type refuses, a type above 7; VELTRA_E_PARA: no key;
 * VELTRA_E_PRECONDITION: while running, or a key of the other direction is
 * set. */
VELTRA_API uint32_t VELTRA_SetEncryptKey(void* hHandle, uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits);
/* VELTRA_E_SUPPORT: a code the CapacityCode table refuses;
 * VELTRA_E_PRECONDITION: after VELTRA_Start in file mode; VELTRA_E_MODULE:
 * the mux side refused the code. */
VELTRA_API uint32_t VELTRA_EnableCapacity(void* hHandle, const uint32_t* pdwCapacity);
/* Type 2 adds the offset to time stamps that the library's own rewrite
 * (VELTRA_ResetPackInfo with tolerance 1000, from zero) makes continuous,
 * unless a pack-info callback is registered.
 * VELTRA_E_PARA: a value below 0, a scale outside 0.0625..16;
 * VELTRA_E_SUPPORT: another type; VELTRA_E_PRECONDITION: types other than 4
 * while running. */
VELTRA_API uint32_t VELTRA_ModifyMediaField(void* hHandle, uint32_t dwType, float fValue);
/* VELTRA_E_SUPPORT: a target other than PS; VELTRA_E_PRECONDITION: while
 * running, or after a decryption key. */
VELTRA_API uint32_t VELTRA_NoPack(void* hHandle, int32_t nFlag);
/* VELTRA_E_PRECONDITION: while running. */
VELTRA_API uint32_t VELTRA_SkipErrorData(void* hHandle, int32_t nFlag);
/* VELTRA_E_SUPPORT: file mode; VELTRA_E_PRECONDITION: not running. */
VELTRA_API uint32_t VELTRA_ClearBuffer(void* hHandle);
/* nFlag 1, program-stream sources (see the guide, Finishing).
 * VELTRA_E_SUPPORT: another source or flag, file mode; VELTRA_E_MODULE: the
 * demuxer's flush failed. */
VELTRA_API uint32_t VELTRA_StreamEnd(void* hHandle, int32_t nFlag);
/* A jump in the fed stream of a PS or RTP source into an RTMP target: the
 * input buffer is emptied, frames are dropped up to the next I-frame and the
 * chunk-stream clocks restart there. VELTRA_E_SUPPORT: file mode, another
 * source, or another target (the input buffer of a PS or RTP source is
 * emptied all the same); VELTRA_E_PRECONDITION without managers. */
VELTRA_API uint32_t VELTRA_Seek(void* hHandle);
/* Stream mode of an MP4 source (5, 11) whose index was read: mode 2 moves to
 * the key frame nearest dwTimeStamp (the earlier on a tie), mode 1 to the
 * video sample of index ullPosition; the caller then feeds the file from
 * ullResultPos. VELTRA_E_PARA: pstSeekInfo NULL or another mode;
 * VELTRA_E_SUPPORT: file mode or another source; VELTRA_E_PRECONDITION: the
 * handle has no managers yet; VELTRA_E_MODULE: the index was not read yet,
 * or the seek failed (fragments are not sought in). */
VELTRA_API uint32_t VELTRA_SeekEx(void* hHandle, SeekInfo* pstSeekInfo);
/* File mode: percent 0..100 of the source file read. VELTRA_E_PARA:
 * pdwPercent NULL; VELTRA_E_SUPPORT: stream mode; VELTRA_E_PRECONDITION:
 * not started; VELTRA_E_STOP: stopped. */
VELTRA_API uint32_t VELTRA_GetTransPercent(void* hHandle, uint32_t* pdwPercent);
/* Target 12: where fragments are cut. VELTRA_E_PRECONDITION: while a file
 * worker runs; VELTRA_E_MODULE: the muxer refused the values. */
VELTRA_API uint32_t VELTRA_FMP4PackType(void* hHandle, FMP4PackPara* pstPara);
/* Target 12, cut rule 2: closes the open fragment now (its segment index
 * piece reaches the output callback). VELTRA_E_PRECONDITION: while a file
 * worker runs; VELTRA_E_MODULE: no fragment could be closed. */
VELTRA_API uint32_t VELTRA_GetFmp4Index(void* hHandle);
/* A handle without a media header, fed an MP4 file from its start: tells
 * where the index lies. VELTRA_E_INDEX_POSITION: feed on from
 * ullIndexOffset; VELTRA_OK: the index is known, and for an index at the end
 * the data held begin a stream with the index in front (later data are
 * held behind it). VELTRA_E_NEED_MORE_DATA: dwDataLen 0, or not decided yet;
 * VELTRA_E_PARA: pData or pstInfo NULL; VELTRA_E_PRECONDITION: the handle has
 * a media header; VELTRA_E_OVERFLOW: the inspection buffer is full;
 * VELTRA_E_SUPPORT: no MP4 start, or a box the index is not looked for
 * behind; VELTRA_E_UNKNOWN: a box size under 8. */
VELTRA_API uint32_t VELTRA_SysFmtInspect(void* hHandle, uint8_t* pData, uint32_t dwDataLen, Mp4IndexInfo* pstInfo);
/* Recognises a file's container and codecs (no handle). pWorkBuf: at least
 * 0x100000 bytes the inspection reads into. VELTRA_E_PARA: a NULL argument or
 * a smaller buffer; VELTRA_E_FILE: the file cannot be opened; VELTRA_E_INSPECT:
 * no format recognised; the record stays zeroed on failure. */
VELTRA_API uint32_t VELTRA_FileInspect(const char* szSrcPath, FileInspectInfo* pstInfo, uint8_t* pWorkBuf,
                                       uint32_t dwWorkBufSize);

/* Stores a private-data unit of the given PrivateType; it goes out as a
 * private frame just before a following video frame (an I- or P-frame, after
 * the first I-frame unless CONFIG_FLAG_PRIVATE_EARLY). dwTimeStamp
 * 0xFFFFFFFF: the last video time stamp. For types other than 8 and 13 the
 * first 8 bytes complete the unit's 12-byte private head, the first two of
 * them its sub-type (big-endian). Stream mode only.
 * VELTRA_E_PARA: no data, a length of 0, below 8 (types other than 8 and 13)
 * or too large for 32 bits; VELTRA_E_SUPPORT: file mode;
 * VELTRA_E_PRECONDITION: not running; VELTRA_E_UNKNOWN: 32 units wait. */
VELTRA_API uint32_t VELTRA_InputPrivateData(void* hHandle, uint32_t dwPrivateType, uint32_t dwTimeStamp,
                                            uint8_t* pData, uint32_t dwDataLen);
/* Custom stream: stored video frames (copied) that, while started, take the
 * place of the incoming video frames one after the other in a cycle; audio
 * and private frames are then refused. Init lets Input store frames (again,
 * after Start or Stop); Fini frees them. Init, Input and Fini answer
 * VELTRA_E_PRECONDITION from a callback of the handle.
 * Input: VELTRA_E_PRECONDITION after Start or Stop; VELTRA_E_PARA: no record
 * or data; VELTRA_E_SUPPORT: a type other than 3, 1, 0, or a P- or B-frame
 * before the first I-frame; VELTRA_E_RESOURCE: no memory.
 * Start: VELTRA_E_PRECONDITION unless initialised; Stop: unless started.
 * Each answers VELTRA_E_PRECONDITION while the handle has no managers. */
VELTRA_API uint32_t VELTRA_InitCustomStream(void* hHandle);
VELTRA_API uint32_t VELTRA_StartCustomStream(void* hHandle);
VELTRA_API uint32_t VELTRA_InputCustomStream(void* hHandle, CustomStreamData* pstCustomData);
VELTRA_API uint32_t VELTRA_StopCustomStream(void* hHandle);
VELTRA_API uint32_t VELTRA_FiniCustomStream(void* hHandle);
/* Called with the absolute time at each video I-frame; a change made there
 * is continued from. PS targets (2, 8). VELTRA_E_SUPPORT: another target;
 * VELTRA_E_PRECONDITION: the handle has no managers yet. */
VELTRA_API uint32_t VELTRA_RegisterModifyGlobalTimeCallBack(void* hHandle, ModifyGlobalTimeCallBack pfCallBack,
                                                            void* pUser);
/* Called with each frame's PackInfo before it is packed; it may rewrite the
 * time stamp, interval, sample rate and absolute time. It replaces the
 * library's own rewrite. VELTRA_E_PRECONDITION: no managers yet. */
VELTRA_API uint32_t VELTRA_RegisterPackInfoCallBack(void* hHandle, PackInfoCallBack pfCallBack, void* pUser);
/* The library rewrites the time stamps itself (PackInitInfo): each kind
 * continuous, from zero if asked, jumps beyond the tolerance absorbed;
 * modes 1 and 2 space audio evenly. The rewrite continues across Stop and
 * Start. A DHAV source has it from creation (tolerance 1000, from zero),
 * since its chunks' millisecond clock wraps every 65.536 s.
 * VELTRA_E_PARA: no record; VELTRA_E_PRECONDITION: while running, or a
 * pack-info callback is registered (DHAV sources excepted). */
VELTRA_API uint32_t VELTRA_ResetPackInfo(void* hHandle, PackInitInfo* pstPackInitInfo);
/* The start of the absolute time on the source side. With dwLocalClock 0
 * the date is a local calendar time (it depends on TZ). VELTRA_E_PARA: no
 * record, ms 1000 or more, a date that is not a calendar date;
 * VELTRA_E_PRECONDITION: while running. */
VELTRA_API uint32_t VELTRA_SetGlobalTime(void* hHandle, GlobalTime* pstGlobalTime);
/* Every SwitchValue minutes of running, the target file continues in
 * "<szMajorName>_YYYYMMDDhhmmss.mp4" (local time) at the next I-frame. The
 * files hold PS: the ".mp4" is kept for applications that find their files
 * by it. A name that exists already is skipped for that period (logged).
 * Set while stopped, before each VELTRA_Start with a target file; PS targets
 * (2, 8). VELTRA_E_PARA: no record, flags other than 1 or 2, SwitchValue 0
 * or above 35791, an empty or unterminated szMajorName; VELTRA_E_SUPPORT:
 * flag 1 (not carried out), another target, already set;
 * VELTRA_E_PRECONDITION: while running. */
VELTRA_API uint32_t VELTRA_AutoSwitch(void* hHandle, AutoSwitchPara* pstPara);
/* The target file continues in szTgtPath from the next I-frame on; the
 * frames before it stay in the old file. When the new file cannot be
 * opened the old one goes on and VELTRA_E_FILE reaches the error-detail
 * callback. Targets 2, 3, 7, 8 with a target file. VELTRA_E_PARA: no path;
 * VELTRA_E_OVERFLOW: a path of 260 characters or more; VELTRA_E_SUPPORT:
 * no target file, another target; VELTRA_E_PRECONDITION: not started;
 * VELTRA_E_STOP: stopped. */
VELTRA_API uint32_t VELTRA_ManualSwitch(void* hHandle, const char* szTgtPath);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_H */
