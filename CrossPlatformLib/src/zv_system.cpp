// Memory, UTC calendar time, sleeping and the small file-system helpers.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zv_platform.h"

void ZV_ZeroMemory(void* pDst, size_t nSize) {
  if (pDst && nSize) std::memset(pDst, 0, nSize);
}

void* ZV_AlignedMalloc(size_t nSize, size_t nAlignment) {
  if (nAlignment == 0 || (nAlignment & (nAlignment - 1)) != 0) return nullptr;
  if (nAlignment < 8) nAlignment = 8;
  void* p = nullptr;
  if (posix_memalign(&p, nAlignment, nSize ? nSize : 1) != 0) return nullptr;
  return p;
}

void ZV_AlignedFree(void* pBlock) { std::free(pBlock); }

static_assert(sizeof(time_t) == 8, "a 64-bit time_t");

int32_t ZV_GmTime64(int64_t llSeconds, struct tm* pstOut) {
  if (pstOut == nullptr) return 0;
  const time_t t = static_cast<time_t>(llSeconds);
  if (gmtime_r(&t, pstOut) != nullptr) return 1;
  std::memset(pstOut, 0, sizeof(*pstOut));
  return 0;
}

int32_t VL_SleepMs(uint32_t dwMs) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(dwMs / 1000);
  req.tv_nsec = static_cast<long>(dwMs % 1000) * 1000000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  return 0;
}

namespace {

// 1 when the path names a directory, or when it can be made one.
bool EnsureDirectory(const char* szPart) {
  struct stat st;
  if (stat(szPart, &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(szPart, 0777) == 0) return true;
  // Another thread or process may have made it meanwhile.
  return errno == EEXIST && stat(szPart, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t VL_CreateDirectories(const char* szPath) {
  if (!szPath || !*szPath) return 0;
  char szBuf[1024];
  size_t nLen = strnlen(szPath, sizeof(szBuf));
  // A longer path would be cut and make the directories of another path.
  if (nLen > 1022) return 0;
  std::memcpy(szBuf, szPath, nLen);
  szBuf[nLen] = '\0';
  for (size_t i = 0; i < nLen; ++i) {
    if (szBuf[i] != '/' && szBuf[i] != '\\') continue;
    if (i == 0) {
      // The root of an absolute path always exists.
      szBuf[i] = '/';
      continue;
    }
    szBuf[i] = '\0';
    bool bOk = EnsureDirectory(szBuf);
    szBuf[i] = '/';
    if (!bOk) return 0;
  }
  return 1;
}

int32_t VL_DeleteFile(const char* szPath) {
  if (!szPath || !*szPath) return 0;
  return unlink(szPath) == 0 ? 1 : 0;
}
