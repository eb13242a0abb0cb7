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

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_H */
