// The process-wide log: one user log callback, one rolling log file
// "VL.log" with numbered backups, steered by the optional "VLConfig" file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "veltrane.h"
#include "zv_platform.h"

// Levels: LogLevel of the public header (VL_LOG_TRACE 1 .. VL_LOG_FATAL 6).

// Longest line, newline included; the line buffer holds one more byte.
constexpr uint32_t VL_LOG_LINE_MAX = 1023;
constexpr uint32_t VL_LOG_DEFAULT_SIZE_LIMIT = 0x100000;  // 1 MiB
constexpr uint32_t VL_LOG_MAX_SIZE_LIMIT = 52428800;      // 50 MiB
constexpr uint32_t VL_LOG_DEFAULT_FILES_KEPT = 10;
constexpr uint32_t VL_LOG_MAX_FILES_KEPT = 50;
constexpr uint32_t VL_CONFIG_MAX_BYTES = 10239;

// The one log state of the process. Fields marked "atomic" are read without
// the log lock; everything else is read and written only under the log lock
// (VL_GetLogLock), which is the innermost lock of the library.
struct LogState {
  std::atomic<uint32_t> dwLogOn{0};          // 1: the log file is written at all
  std::atomic<uint32_t> dwLogOnByConfig{0};  // 1: "VLConfig" switched the log on
  std::atomic<uint32_t> dwInitialised{0};    // 1: VL_InitLog has run
  std::atomic<int32_t> nMinLevel{1};         // lines below it are not written
  FILE* pLogFile = nullptr;                  // the open "VL.log", or NULL
  uint32_t dwFilesKept = VL_LOG_DEFAULT_FILES_KEPT;     // log file plus backups
  uint32_t dwSizeLimit = VL_LOG_DEFAULT_SIZE_LIMIT;     // bytes
  char szFolderPrefix[1024] = {0};  // folder of the log, with its trailing separator
  uint8_t* pCopyBuffer = nullptr;   // roll copy buffer, allocated at the first roll
  uint32_t dwCopyBufferSize = 0;
};

LogState* VL_GetLogState();
ZV_CRITICAL_SECTION* VL_GetLogLock();

// Registers the user log callback and its value as one pair: a logging
// thread sees either the old pair or the new one. NULL removes it.
void VL_SetLogCallBack(LogCallBack pfnCallBack, void* pUser);

// A handle in messages and file names: "0X" and its value in 16 upper-case
// hexadecimal digits (the C library's %p would add a "0x" of its own).
#define VL_HANDLE_FMT "0X%016" PRIXPTR
inline uintptr_t VL_HandleValue(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Logs one message. pstSettings: the handle's log settings, or NULL.
void VL_WriteLog(const LogSettings* pstSettings, int32_t nLevel, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
void VL_WriteLogV(const LogSettings* pstSettings, int32_t nLevel, const char* szFormat, va_list args);

// Reads "VLConfig" once per process; always 0.
int32_t VL_InitLog();
// Rolls the log over when it is larger than the size limit, or always when
// bForce is non-zero. Call with the log lock held.
void VL_RollLogFile(int32_t bForce);
// Logs a header as upper-case hexadecimal text at level 2.
void VL_HeaderInfo(const uint8_t* pData, uint32_t dwLen);

// Back to the state at load: the log file is flushed and closed, the
// callback removed, limits and flags reset, and "VLConfig" will be read again
// by the next VL_InitLog. Also run when the library is unloaded.
void VL_ResetLog();

// Named steps, also used by the tests.
void VL_ParseConfig(const char* szText);
// The next line of *ppText (runs of CR and LF separate lines); copies it into
// szLine (cut to nLineSize - 1) and advances *ppText. 0 when no line is left.
int32_t VL_NextToken(const char** ppText, char* szLine, size_t nLineSize);
// The rest of the line after the key, or NULL when the key is not in it.
const char* VL_GetValueAfterKey(const char* szLine, const char* szKey);
// Directory of this library's module with its trailing '/'; empty when unknown.
void VL_GetModuleDirectory(char* szDir, size_t nSize);
// Size of an open stream, its position restored; -1 on failure.
int64_t VL_GetFileLength(FILE* pFile);
// "[yyyy-mm-dd hh:mm:ss.mmm][0x<thread id, 16 hex digits>][LEVEL]"; its length.
int32_t VL_FormatLinePrefix(char* szBuf, size_t nSize, int32_t nLevel);
// Reads "VLConfig" and opens the log when it switches it on. Log lock held.
void VL_LoadConfig();
// Copies the whole current log file into backup 1. Log lock held.
void VL_CopyLogHead();
// A decimal number as the C runtime reads one (blanks, sign, digits),
// saturated instead of overflowing.
int64_t VL_ParseDecimal(const char* szText);
