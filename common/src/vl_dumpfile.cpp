/*
 * Builds names for dump files and opens them. VL_OpenHandleDump puts folder, kind, value and
 * handle into a prefix, VL_OpenFile adds thread and time through VL_FormatDumpName, and the
 * platform layer opens the result.
 */
#include "vl_dumpfile.h"

#include <cstdio>
#include <cstring>

#include "vl_log.h"
#include "vl_time.h"

int32_t VL_FormatDumpName(char* szName, size_t nSize, const char* szPrefix, uint32_t dwThreadId,
                          const struct tm* pstLocal) {
  if (!szName || nSize == 0) return 0;
  szName[0] = '\0';
  if (!szPrefix) return 0;
  struct tm stDefault {};
  stDefault.tm_year = 70;
  // Day numbers start at 1, while the zeroed month is raised by one below. Prefix "d" and thread
  // 0x1a then give d_0x0000001a_1970_1_1_0_0_0.
  stDefault.tm_mday = 1;
  const struct tm* t = pstLocal ? pstLocal : &stDefault;
  int n = snprintf(szName, nSize, "%s_0x%08lx_%d_%d_%d_%d_%d_%d", szPrefix, static_cast<unsigned long>(dwThreadId),
                   t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  if (n < 0 || static_cast<size_t>(n) >= nSize) {
    szName[0] = '\0';
    return 0;
  }
  return 1;
}

ZV_FILE_HANDLE VL_OpenFile(void* pOwner, const char* szPrefix, char* szNameOut) {
  (void)pOwner;
  char szName[VL_DUMP_NAME_SIZE];
  // The whole array is copied to szNameOut, so the bytes behind the name must be set too.
  memset(szName, 0, sizeof(szName));
  time_t tNow = time(nullptr);
  struct tm stLocal;
  const struct tm* pstLocal = localtime_r(&tNow, &stLocal);
  // The time has a resolution of one second, so files opened by one thread within the same second
  // need different prefixes.
  if (!VL_FormatDumpName(szName, sizeof(szName), szPrefix, VL_GetCurrentThreadId(), pstLocal)) return nullptr;
  VL_WriteLog(nullptr, VL_LOG_DEBUG, "[%s][%d] [%s]", "VL_OpenFile", __LINE__, szName);
  if (szNameOut) memcpy(szNameOut, szName, sizeof(szName));
  return ZV_OpenFile(szName, ZV_FILE_MODE_READ_WRITE_CREATE);
}

ZV_FILE_HANDLE VL_OpenHandleDump(void* pOwner, const LogSettings* pstSettings, const char* szKind, uint32_t dwValue,
                                 const void* hHandle, char* szNameOut) {
  char szFolder[1030] = {};
  const size_t nFolder = strnlen(pstSettings->szLogPath, sizeof(pstSettings->szLogPath));
  if (nFolder > 0) {
    memcpy(szFolder, pstSettings->szLogPath, nFolder);
    // The kind is appended directly to the folder, so a missing slash would merge the two names.
    if (szFolder[nFolder - 1] != '/') szFolder[nFolder] = '/';
    VL_CreateDirectories(szFolder);
  }
  char szPrefix[1100];
  snprintf(szPrefix, sizeof(szPrefix), "%s%s_0X%X_" VL_HANDLE_FMT, szFolder, szKind, dwValue, VL_HandleValue(hHandle));
  return VL_OpenFile(pOwner, szPrefix, szNameOut);
}
