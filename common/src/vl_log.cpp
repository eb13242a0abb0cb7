/*
 * Hands each message to an optional user callback and, when the log is on, writes it as one line
 * to a file that is rolled into numbered backups by size. VL_InitLog loads the configuration once
 * and may open the file; writing a line does not trigger this. All parts share one state object:
 * the switches and the lowest level are atomics tested without the lock, while the file, the copy
 * buffer and the folder prefix belong to the log lock. VL_ResetLog closes the file and restores
 * the defaults, so that a later VL_InitLog loads the configuration again.
 */
#include "vl_log.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vl_time.h"

namespace {

LogState g_stLogState;
// Recursive, so a thread that already holds the lock through VL_GetLogLock can still write a line.
ZV_CRITICAL_SECTION g_csLogLock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

// The user callback and its value, published as one pair through a sequence
// counter: a reader retries while a writer is between its two stores.
std::atomic<uint32_t> g_dwCallBackSeq{0};
std::atomic<LogCallBack> g_pfnCallBack{nullptr};
std::atomic<void*> g_pCallBackUser{nullptr};
// Admits one writer at a time. Two overlapping writers would raise the counter twice and make it
// even while the pair is still being changed.
std::mutex g_mtxCallBackWriter;

void ReadCallBack(LogCallBack* ppfn, void** ppUser) {
  for (;;) {
    uint32_t dwSeq1 = g_dwCallBackSeq.load(std::memory_order_acquire);
    if (dwSeq1 & 1u) continue;
    LogCallBack pfn = g_pfnCallBack.load(std::memory_order_relaxed);
    void* pUser = g_pCallBackUser.load(std::memory_order_relaxed);
    // Keeps the two loads above ahead of the second look at the counter; without it a mixed pair
    // could pass the comparison.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_dwCallBackSeq.load(std::memory_order_relaxed) == dwSeq1) {
      *ppfn = pfn;
      *ppUser = pUser;
      return;
    }
  }
}

const char* LevelName(int32_t nLevel) {
  static const char* const kNames[6] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  if (nLevel < VL_LOG_TRACE) return kNames[0];
  if (nLevel > VL_LOG_FATAL) return kNames[5];
  return kNames[nLevel - 1];
}

// "%sVL.log" or "%sVL.log.%d" from the folder prefix; false when it does not fit.
bool LogFileName(char* szOut, size_t nSize, int32_t nBackup) {
  int n = nBackup > 0 ? snprintf(szOut, nSize, "%sVL.log.%d", g_stLogState.szFolderPrefix, nBackup)
                      : snprintf(szOut, nSize, "%sVL.log", g_stLogState.szFolderPrefix);
  return n > 0 && static_cast<size_t>(n) < nSize;
}

// Flushes and closes the log file, frees the copy buffer, switches the log
// off. Log lock held.
void CloseLog() {
  // The switch goes off first, so new messages stop early. A thread already past that test finds
  // pLogFile null once it gets the lock.
  g_stLogState.dwLogOn.store(0, std::memory_order_relaxed);
  if (g_stLogState.pLogFile) {
    fflush(g_stLogState.pLogFile);
    fclose(g_stLogState.pLogFile);
    g_stLogState.pLogFile = nullptr;
  }
  free(g_stLogState.pCopyBuffer);
  g_stLogState.pCopyBuffer = nullptr;
  g_stLogState.dwCopyBufferSize = 0;
}

// At unload no buffered line is lost.
struct LogUnload {
  // This object is defined after the state and is therefore destroyed before it, so the state is
  // still usable here.
  ~LogUnload() {
    ZV_EnterCriticalSection(&g_csLogLock);
    CloseLog();
    ZV_LeaveCriticalSection(&g_csLogLock);
  }
} g_stLogUnload;

constexpr uint32_t kCopyChunk = 0x10000;

}  // namespace

LogState* VL_GetLogState() { return &g_stLogState; }

ZV_CRITICAL_SECTION* VL_GetLogLock() { return &g_csLogLock; }

// The counter is odd between the two increments, which makes readers wait. A thread that fetched
// the old pair just before may still call it after this returns, so the old user data must outlive
// such calls.
void VL_SetLogCallBack(LogCallBack pfnCallBack, void* pUser) {
  std::lock_guard<std::mutex> lock(g_mtxCallBackWriter);
  g_dwCallBackSeq.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  g_pfnCallBack.store(pfnCallBack, std::memory_order_relaxed);
  g_pCallBackUser.store(pUser, std::memory_order_relaxed);
  g_dwCallBackSeq.fetch_add(1, std::memory_order_release);
}

int32_t VL_FormatLinePrefix(char* szBuf, size_t nSize, int32_t nLevel) {
  LocalTimeParts stParts;
  VL_MicrosecondsToLocalTime(VL_GetUtcMicroseconds(), &stParts);
  int n = snprintf(szBuf, nSize, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][0x%016llX][%5s]", stParts.nYear + 1900,
                   stParts.nMonth + 1, stParts.nDay, stParts.nHour, stParts.nMinute, stParts.nSecond,
                   stParts.nMicrosecond / 1000, static_cast<unsigned long long>(VL_GetCurrentThreadId()),
                   LevelName(nLevel));
  if (n < 0) return 0;
  // snprintf returns the length it needed, so a cut prefix is reported as the nSize - 1 characters
  // really stored.
  return static_cast<size_t>(n) < nSize ? n : static_cast<int32_t>(nSize ? nSize - 1 : 0);
}

void VL_WriteLogV(const LogSettings* pstSettings, int32_t nLevel, const char* szFormat, va_list args) {
  if (!szFormat) return;
  LogCallBack pfnCallBack;
  void* pUser;
  // The callback comes before the switch and level tests and outside the log lock, so it gets
  // messages that the file leaves out.
  ReadCallBack(&pfnCallBack, &pUser);
  if (pfnCallBack) {
    // The callback may consume its list; the file line is formatted from
    // a copy of its own.
    va_list argsCallBack;
    va_copy(argsCallBack, args);
    pfnCallBack(nLevel, szFormat, &argsCallBack, pUser);
    va_end(argsCallBack);
  }

  LogState& s = g_stLogState;
  if (!s.dwLogOn.load(std::memory_order_relaxed) || nLevel < s.nMinLevel.load(std::memory_order_relaxed)) return;
  if (pstSettings) {
    // A log switched on by the configuration file overrides a switch of 0 in the settings, but the
    // level in the settings still applies.
    if (pstSettings->byLogSwitch == 0 && !s.dwLogOnByConfig.load(std::memory_order_relaxed)) return;
    if (nLevel < static_cast<int32_t>(pstSettings->byLogLevel)) return;
  }

  char szLine[VL_LOG_LINE_MAX + 1];
  int32_t nLen = VL_FormatLinePrefix(szLine, sizeof(szLine), nLevel);
  if (nLen < static_cast<int32_t>(VL_LOG_LINE_MAX)) {
    va_list argsLine;
    va_copy(argsLine, args);
    int nMsg = vsnprintf(szLine + nLen, VL_LOG_LINE_MAX - nLen, szFormat, argsLine);
    va_end(argsLine);
    if (nMsg > 0) nLen += nMsg;
  }
  // vsnprintf returns the uncut length, so nLen may now lie past the buffer. Clamped to
  // VL_LOG_LINE_MAX - 1, it puts the newline over the terminator of a cut text and the new
  // terminator in the last element.
  if (nLen > static_cast<int32_t>(VL_LOG_LINE_MAX) - 1) nLen = VL_LOG_LINE_MAX - 1;
  szLine[nLen++] = '\n';
  szLine[nLen] = '\0';

  ZV_EnterCriticalSection(&g_csLogLock);
  // Tested again under the lock, because the file may have been closed since the check of the
  // switch.
  if (s.pLogFile) {
    // Rolling comes before the write, so a line is never split between the log and its backup.
    VL_RollLogFile(0);
    fwrite(szLine, 1, static_cast<size_t>(nLen), s.pLogFile);
  }
  ZV_LeaveCriticalSection(&g_csLogLock);
}

void VL_WriteLog(const LogSettings* pstSettings, int32_t nLevel, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  VL_WriteLogV(pstSettings, nLevel, szFormat, args);
  va_end(args);
}

// Copies the live log to backup 1 and leaves the live file as it is. It needs the log lock, and
// the copy buffer it allocates is kept for later rolls until CloseLog.
void VL_CopyLogHead() {
  LogState& s = g_stLogState;
  if (!s.pLogFile) return;
  // Lines still buffered belong to the old file and reach backup 1 too.
  fflush(s.pLogFile);
  if (!s.pCopyBuffer) {
    s.pCopyBuffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    s.dwCopyBufferSize = s.pCopyBuffer ? kCopyChunk : 0;
  }
  if (!s.pCopyBuffer || s.dwCopyBufferSize == 0) return;
  char szBackup[1100];
  if (!LogFileName(szBackup, sizeof(szBackup), 1)) return;
  FILE* pOut = fopen(szBackup, "wbe");
  if (!pOut) return;
  int nFd = fileno(s.pLogFile);
  off_t llOffset = 0;
  for (;;) {
    // pread takes its own offset, so the position of the log stream does not move.
    ssize_t n = pread(nFd, s.pCopyBuffer, s.dwCopyBufferSize, llOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fwrite(s.pCopyBuffer, 1, static_cast<size_t>(n), pOut) != static_cast<size_t>(n)) break;
    llOffset += n;
  }
  fclose(pOut);
}

void VL_RollLogFile(int32_t bForce) {
  LogState& s = g_stLogState;
  if (!s.pLogFile) return;
  if (!bForce) {
    long lPos = ftell(s.pLogFile);
    if (lPos < 0 || static_cast<unsigned long>(lPos) <= s.dwSizeLimit) return;
  }
  VL_SleepMs(15);
  char szFrom[1100];
  char szTo[1100];
  // Goes from the oldest down, so that each target name is free before the next rename. With four
  // files kept, .2 becomes .3 and .1 becomes .2; the copy below then fills .1, and the live log is
  // the fourth. A backup that does not exist yet only makes its rename fail.
  for (int32_t n = static_cast<int32_t>(s.dwFilesKept) - 1; n >= 2; --n) {
    if (!LogFileName(szTo, sizeof(szTo), n) || !LogFileName(szFrom, sizeof(szFrom), n - 1)) continue;
    unlink(szTo);
    rename(szFrom, szTo);
  }
  VL_CopyLogHead();
  fflush(s.pLogFile);
  // The log is emptied in place, so the open stream stays valid. Without the seek the next line
  // would land at the old offset and leave a gap of zero bytes before it.
  if (fseek(s.pLogFile, 0, SEEK_SET) == 0) {
    int nIgnored = ftruncate(fileno(s.pLogFile), 0);
    (void)nIgnored;
  }
}

int32_t VL_InitLog() {
  LogState& s = g_stLogState;
  if (s.dwInitialised.load(std::memory_order_acquire)) return 0;
  ZV_EnterCriticalSection(&g_csLogLock);
  if (!s.dwInitialised.load(std::memory_order_relaxed)) {
    VL_LoadConfig();
    // Stored last with release order, so a thread that sees 1 without taking the lock also sees
    // the loaded settings. It is set even when no configuration was found, so the search is not
    // repeated for each call.
    s.dwInitialised.store(1, std::memory_order_release);
  }
  ZV_LeaveCriticalSection(&g_csLogLock);
  return 0;
}

void VL_GetModuleDirectory(char* szDir, size_t nSize) {
  if (!szDir || nSize == 0) return;
  szDir[0] = '\0';
  Dl_info stInfo;
  // Looking up the function's own address finds the library or program that contains this code,
  // which need not be the main executable.
  if (!dladdr(reinterpret_cast<void*>(&VL_GetModuleDirectory), &stInfo) || !stInfo.dli_fname) return;
  const char* szPath = stInfo.dli_fname;
  const char* szSlash = strrchr(szPath, '/');
  if (!szSlash) return;
  // The slash is kept so that a file name can be appended directly: /opt/lib/libx.so gives
  // /opt/lib/.
  size_t nLen = static_cast<size_t>(szSlash - szPath) + 1;
  if (nLen >= nSize) return;
  memcpy(szDir, szPath, nLen);
  szDir[nLen] = '\0';
}

int64_t VL_GetFileLength(FILE* pFile) {
  if (!pFile) return -1;
  long lOld = ftell(pFile);
  if (lOld < 0 || fseek(pFile, 0, SEEK_END) != 0) return -1;
  long lEnd = ftell(pFile);
  // Puts the position back, so the caller can go on reading where it was.
  fseek(pFile, lOld, SEEK_SET);
  return lEnd < 0 ? -1 : static_cast<int64_t>(lEnd);
}

int64_t VL_ParseDecimal(const char* szText) {
  if (!szText) return 0;
  const char* p = szText;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = *p++ == '-';
  // Saturates far above every value the keys accept.
  constexpr int64_t kCap = INT64_C(1) << 48;
  int64_t llValue = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // A value below 2^48 times ten plus a digit still fits in 64 bits, and further digits are
    // skipped. Parsing stops at the first other character, so "-12x" gives -12 and text without
    // digits gives 0.
    if (llValue < kCap) llValue = llValue * 10 + (*p - '0');
  }
  if (llValue > kCap) llValue = kCap;
  return bNegative ? -llValue : llValue;
}

// Runs of line breaks count as one, so empty lines are never returned: "a\r\n\r\nb" gives "a",
// then "b", then 0. A line too long for szLine is cut, but the cursor still moves past all of it.
int32_t VL_NextToken(const char** ppText, char* szLine, size_t nLineSize) {
  if (!ppText || !*ppText || !szLine || nLineSize == 0) return 0;
  const char* p = *ppText;
  while (*p == '\r' || *p == '\n') ++p;
  if (!*p) {
    *ppText = p;
    return 0;
  }
  const char* szStart = p;
  while (*p && *p != '\r' && *p != '\n') ++p;
  size_t nLen = static_cast<size_t>(p - szStart);
  if (nLen > nLineSize - 1) nLen = nLineSize - 1;
  memcpy(szLine, szStart, nLen);
  szLine[nLen] = '\0';
  while (*p == '\r' || *p == '\n') ++p;
  *ppText = p;
  return 1;
}

const char* VL_GetValueAfterKey(const char* szLine, const char* szKey) {
  if (!szLine || !szKey) return nullptr;
  // The key may stand anywhere in the line. VL.LevelOfLog=3 searched with its equals sign gives
  // the text "3".
  const char* p = strstr(szLine, szKey);
  return p ? p + strlen(szKey) : nullptr;
}

// Sets only the values whose keys appear, and a later line overrides an earlier one. The file
// count and size limit are plain fields, so the caller should hold the log lock.
void VL_ParseConfig(const char* szText) {
  if (!szText) return;
  LogState& s = g_stLogState;
  // As large as the longest configuration VL_LoadConfig accepts, so none of its lines is cut.
  char szLine[VL_CONFIG_MAX_BYTES + 1];
  const char* p = szText;
  while (VL_NextToken(&p, szLine, sizeof(szLine))) {
    const char* v;
    // This key has no equals sign: any remaining text containing "true" switches the log on, other
    // text switches it off, and an empty rest changes nothing.
    if ((v = VL_GetValueAfterKey(szLine, "VL.Log")) && *v) {
      s.dwLogOn.store(strstr(v, "true") ? 1 : 0, std::memory_order_relaxed);
    }
    if ((v = VL_GetValueAfterKey(szLine, "VL.LevelOfLog="))) {
      int64_t n = VL_ParseDecimal(v);
      if (n > INT32_MAX) n = INT32_MAX;
      if (n < INT32_MIN) n = INT32_MIN;
      s.nMinLevel.store(static_cast<int32_t>(n), std::memory_order_relaxed);
    }
    if ((v = VL_GetValueAfterKey(szLine, "VL.MaxBackupFileNum="))) {
      int64_t n = VL_ParseDecimal(v);
      if (n < 1) n = 1;
      if (n > VL_LOG_MAX_FILES_KEPT) n = VL_LOG_MAX_FILES_KEPT;
      s.dwFilesKept = static_cast<uint32_t>(n);
    }
    if ((v = VL_GetValueAfterKey(szLine, "VL.MaxFileSize="))) {
      // Kilobytes, compared before multiplying so nothing overflows.
      int64_t n = VL_ParseDecimal(v);
      // The default is also the lower bound, so 0, negative and unreadable values all end up
      // there.
      if (n <= static_cast<int64_t>(VL_LOG_DEFAULT_SIZE_LIMIT / 1024)) {
        s.dwSizeLimit = VL_LOG_DEFAULT_SIZE_LIMIT;
      } else if (n > static_cast<int64_t>(VL_LOG_MAX_SIZE_LIMIT / 1024)) {
        s.dwSizeLimit = VL_LOG_MAX_SIZE_LIMIT;
      } else {
        s.dwSizeLimit = static_cast<uint32_t>(n * 1024);
      }
    }
  }
}

void VL_LoadConfig() {
  LogState& s = g_stLogState;
  char szPath[1100];
  VL_GetModuleDirectory(szPath, 1024);
  FILE* pConfig = nullptr;
  // "e": the log's streams are closed on exec, like the ZV_ files.
  if (szPath[0] && strlen(szPath) + sizeof("VLConfig") <= sizeof(szPath)) {
    strcat(szPath, "VLConfig");
    pConfig = fopen(szPath, "rbe");
  }
  if (!pConfig) pConfig = fopen("VLConfig", "rbe");
  if (!pConfig) return;
  int64_t llLen = VL_GetFileLength(pConfig);
  char* szText = nullptr;
  if (llLen >= 0 && llLen <= VL_CONFIG_MAX_BYTES) szText = static_cast<char*>(malloc(VL_CONFIG_MAX_BYTES + 1));
  if (!szText) {
    fclose(pConfig);
    return;
  }
  size_t n = fread(szText, 1, VL_CONFIG_MAX_BYTES + 1, pConfig);
  // The file may have grown since it was measured; the clamp keeps the last byte free for the
  // terminator.
  if (n > VL_CONFIG_MAX_BYTES) n = VL_CONFIG_MAX_BYTES;
  szText[n] = '\0';
  VL_ParseConfig(szText);

  if (s.dwLogOn.load(std::memory_order_relaxed) && !s.pLogFile) {
    s.dwLogOnByConfig.store(1, std::memory_order_relaxed);
    if (VL_CreateDirectories("VLLog/")) {
      strcpy(s.szFolderPrefix, "VLLog/");
    } else {
      // Without the folder an empty prefix places VL.log in the current directory.
      s.szFolderPrefix[0] = '\0';
    }
    char szLog[1100];
    // This mode empties an earlier log, and its read access is what lets VL_CopyLogHead read the
    // file back.
    if (LogFileName(szLog, sizeof(szLog), 0)) s.pLogFile = fopen(szLog, "wb+e");
  }
  free(szText);
  fclose(pConfig);
}

void VL_HeaderInfo(const uint8_t* pData, uint32_t dwLen) {
  // 511 bytes give 1022 digits, which with the terminator fill szText exactly. Longer data is
  // dropped, not cut.
  if (!pData || dwLen > 511) return;
  static const char kHex[] = "0123456789ABCDEF";
  char szText[1023];
  for (uint32_t i = 0; i < dwLen; ++i) {
    szText[2 * i] = kHex[pData[i] >> 4];
    szText[2 * i + 1] = kHex[pData[i] & 15];
  }
  szText[2 * dwLen] = '\0';
  VL_WriteLog(nullptr, VL_LOG_DEBUG, "[%s][%d] [[HeaderInf=%s]]", "VL_HeaderInfo", __LINE__, szText);
}

void VL_ResetLog() {
  VL_SetLogCallBack(nullptr, nullptr);
  ZV_EnterCriticalSection(&g_csLogLock);
  CloseLog();
  LogState& s = g_stLogState;
  // Loading leaves values without a key untouched, so old ones would survive into the next
  // VL_InitLog unless they were reset here.
  s.dwLogOnByConfig.store(0, std::memory_order_relaxed);
  s.nMinLevel.store(1, std::memory_order_relaxed);
  s.dwFilesKept = VL_LOG_DEFAULT_FILES_KEPT;
  s.dwSizeLimit = VL_LOG_DEFAULT_SIZE_LIMIT;
  s.szFolderPrefix[0] = '\0';
  s.dwInitialised.store(0, std::memory_order_release);
  ZV_LeaveCriticalSection(&g_csLogLock);
}
