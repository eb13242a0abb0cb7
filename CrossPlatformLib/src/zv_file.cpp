// Files over open/read/write/lseek/fstat. The sharing rules of the open modes
// hold between the opens of this process: a table of open files, keyed by
// device and inode, is checked before anything is truncated.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "zv_platform.h"

namespace {

constexpr uint8_t kRead = 1;
constexpr uint8_t kWrite = 2;

// Access and sharing are masks of kRead and kWrite, so one rule can be tested against another with
// plain bit operations.
struct ModeRule {
  uint8_t byAccess;
  uint8_t byShare;  // what other opens may do meanwhile
  bool bCreate;     // a missing file is created
  bool bTruncate;   // an existing file is emptied
};

// A mode number without a case gets the default, which reads and shares reading only, so an
// unknown mode is never an error in itself.
ModeRule RuleOf(uint32_t dwMode) {
  switch (dwMode) {
    case 1: return {kRead, kRead | kWrite, false, false};
    case 2: return {kWrite, 0, true, true};
    case 3: return {kRead | kWrite, 0, false, false};
    case 4: return {kRead | kWrite, kRead, true, true};
    case 5: return {kWrite, 0, true, false};
    case 6: return {kRead | kWrite, kRead | kWrite, true, false};
    default: return {kRead, kRead, false, false};
  }
}

// The object behind a ZV_FILE_HANDLE. ZV_OpenFile makes it and ZV_CloseFile frees it; the table
// only points at it. Device and inode are kept so that closing can find the table entry without
// asking the file system again.
struct ZVFile {
  int nFd;
  dev_t stDev;
  ino_t stIno;
  uint8_t byAccess;
  uint8_t byShare;
};

using FileKey = std::pair<dev_t, ino_t>;

// A multimap, because compatible opens of one file are listed side by side under the same key. The
// mutex guards the map, not the reads and writes made through the handles.
struct OpenTable {
  std::mutex mtx;
  std::multimap<FileKey, ZVFile*> mapFiles;
};

OpenTable& Table() {
  static OpenTable* pTable = new OpenTable;  // lives as long as the process
  return *pTable;
}

// An open is allowed when every earlier open shares what it asks for and it
// shares what every earlier open does.
bool Compatible(const ZVFile& stOld, const ModeRule& stNew) {
  // Both directions are needed. With mode 6 open (access 3, share 3), a default-mode open (access
  // 1, share 1) passes this test, since 1 & ~3 is 0, but fails the next one, since 3 & ~1 is 2: it
  // does not tolerate the existing writer.
  if ((stNew.byAccess & ~stOld.byShare) != 0) return false;
  if ((stOld.byAccess & ~stNew.byShare) != 0) return false;
  return true;
}

// Called once even when interrupted: Linux has released the descriptor by then, and a second close
// could hit the same number just given to another thread.
int CloseNoIntr(int nFd) { return close(nFd); }

}  // namespace

ZV_FILE_HANDLE ZV_OpenFile(const char* szPath, uint32_t dwMode) {
  if (!szPath || !*szPath) return nullptr;
  ModeRule stRule = RuleOf(dwMode);
  int nFlags = O_CLOEXEC;
  if (stRule.byAccess == (kRead | kWrite)) {
    nFlags |= O_RDWR;
  } else if (stRule.byAccess == kWrite) {
    nFlags |= O_WRONLY;
  } else {
    nFlags |= O_RDONLY;
  }
  if (stRule.bCreate) nFlags |= O_CREAT;

  OpenTable& stTable = Table();
  // Held from the open to the table entry, so that two threads opening the same file cannot both
  // pass the sharing check before either is listed.
  std::lock_guard<std::mutex> lock(stTable.mtx);
  int nFd;
  do {
    // O_TRUNC is left out on purpose of the flags, since it would empty the file before the
    // sharing check below could refuse the open.
    nFd = open(szPath, nFlags, 0666);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) return nullptr;

  struct stat st;
  // A directory can be opened read-only without an error, so it has to be turned away here.
  if (fstat(nFd, &st) != 0 || S_ISDIR(st.st_mode)) {
    CloseNoIntr(nFd);
    return nullptr;
  }
  // Device and inode identify the file itself, so two paths that lead to it, such as hard links or
  // a symbolic link, meet under one key.
  FileKey key(st.st_dev, st.st_ino);
  auto range = stTable.mapFiles.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (!Compatible(*it->second, stRule)) {
      CloseNoIntr(nFd);
      return nullptr;
    }
  }
  // Only a regular file with content is cut. ftruncate fails on a device, which would otherwise
  // make the truncating modes unusable there.
  if (stRule.bTruncate && S_ISREG(st.st_mode) && st.st_size != 0) {
    int nRet;
    do {
      nRet = ftruncate(nFd, 0);
    } while (nRet != 0 && errno == EINTR);
    if (nRet != 0) {
      CloseNoIntr(nFd);
      return nullptr;
    }
  }
  ZVFile* pFile = new (std::nothrow) ZVFile{nFd, st.st_dev, st.st_ino, stRule.byAccess, stRule.byShare};
  if (!pFile) {
    CloseNoIntr(nFd);
    return nullptr;
  }
  try {
    // Inserting allocates a node and may throw; the exception must not leave through the C
    // interface, so it becomes a null handle.
    stTable.mapFiles.emplace(key, pFile);
  } catch (...) {
    CloseNoIntr(nFd);
    delete pFile;
    return nullptr;
  }
  return pFile;
}

namespace {

// Repeats the transfer over short counts and interruptions; on an error the
// bytes moved before it are the result.
template <typename Buffer, typename Op>
uint32_t Transfer(ZV_FILE_HANDLE hFile, uint32_t dwSize, Buffer pBuffer, Op op) {
  ZVFile* pFile = static_cast<ZVFile*>(hFile);
  if (!pFile || !pBuffer || dwSize == 0) return 0;
  uint32_t dwDone = 0;
  while (dwDone < dwSize) {
    // Each round asks only for what is left: with 100 bytes wanted and 60 moved, the next call
    // gets the buffer advanced by 60 and a size of 40. No lock is taken, and threads sharing a
    // handle also share its file position.
    ssize_t n = op(pFile->nFd, pBuffer + dwDone, dwSize - dwDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // End of file for a read; stopping here also keeps a transfer without progress from looping
    // forever.
    if (n == 0) break;
    dwDone += static_cast<uint32_t>(n);
  }
  return dwDone;
}

}  // namespace

uint32_t ZV_ReadFile(ZV_FILE_HANDLE hFile, uint32_t dwSize, void* pBuffer) {
  return Transfer(hFile, dwSize, static_cast<uint8_t*>(pBuffer),
                  [](int fd, uint8_t* p, size_t n) { return read(fd, p, n); });
}

uint32_t ZV_WriteFile(ZV_FILE_HANDLE hFile, uint32_t dwSize, const void* pBuffer) {
  return Transfer(hFile, dwSize, static_cast<const uint8_t*>(pBuffer),
                  [](int fd, const uint8_t* p, size_t n) { return write(fd, p, n); });
}

int64_t ZV_SeekFile(ZV_FILE_HANDLE hFile, int64_t llOffset, uint32_t dwOrigin) {
  ZVFile* pFile = static_cast<ZVFile*>(hFile);
  if (!pFile) return -1;
  int nWhence;
  switch (dwOrigin) {
    case ZV_SEEK_BEGIN: nWhence = SEEK_SET; break;
    case ZV_SEEK_CURRENT: nWhence = SEEK_CUR; break;
    case ZV_SEEK_END: nWhence = SEEK_END; break;
    default: return -1;
  }
  off_t pos = lseek(pFile->nFd, static_cast<off_t>(llOffset), nWhence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t ZV_GetFileSize(ZV_FILE_HANDLE hFile) {
  ZVFile* pFile = static_cast<ZVFile*>(hFile);
  if (!pFile) return -1;
  struct stat st;
  if (fstat(pFile->nFd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

uint64_t ZV_CopyFileRange(ZV_FILE_HANDLE hDst, ZV_FILE_HANDLE hSrc, uint64_t qwSize) {
  ZVFile* pDst = static_cast<ZVFile*>(hDst);
  ZVFile* pSrc = static_cast<ZVFile*>(hSrc);
  if (!pDst || !pSrc) return 0;
  uint64_t qwDone = 0;
  while (qwDone < qwSize) {
    const uint64_t qwLeft = qwSize - qwDone;
    // Requests are limited to 1 GiB, so 2.5 GiB takes at least three calls, and the narrowing to
    // size_t cannot lose bits.
    const size_t nWant = qwLeft > 0x40000000u ? 0x40000000u : static_cast<size_t>(qwLeft);
    // The null offsets make the kernel use and advance the positions of both descriptors, so the
    // caller can carry on with ordinary reads and writes after a partial copy.
    ssize_t n = copy_file_range(pSrc->nFd, nullptr, pDst->nFd, nullptr, nWant, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    qwDone += static_cast<uint64_t>(n);
  }
  return qwDone;
}

int64_t ZV_GetWritableSpace(ZV_FILE_HANDLE hFile) {
  ZVFile* pFile = static_cast<ZVFile*>(hFile);
  if (!pFile) return -1;
  struct stat st;
  struct statvfs vfs;
  if (fstat(pFile->nFd, &st) != 0 || !S_ISREG(st.st_mode) || fstatvfs(pFile->nFd, &vfs) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize.
  const uint64_t qwFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  uint64_t qwSpace = qwFree > INT64_MAX ? static_cast<uint64_t>(INT64_MAX) : qwFree;
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const uint64_t qwSize = static_cast<uint64_t>(st.st_size);
    // The limit applies to the file's size, not to the bytes added: a limit of 1000 with 400 bytes
    // present leaves 600, and a file already at or past it leaves 0 instead of wrapping around.
    const uint64_t qwRoom = lim.rlim_cur > qwSize ? lim.rlim_cur - qwSize : 0;
    if (qwRoom < qwSpace) qwSpace = qwRoom;
  }
  return static_cast<int64_t>(qwSpace);
}

void ZV_CloseFile(ZV_FILE_HANDLE hFile) {
  ZVFile* pFile = static_cast<ZVFile*>(hFile);
  if (!pFile) return;
  OpenTable& stTable = Table();
  {
    // The entry goes before the descriptor is closed. Once closed, a deleted file's inode number
    // may be reused, and a stale entry could then refuse opens of an unrelated file.
    std::lock_guard<std::mutex> lock(stTable.mtx);
    auto range = stTable.mapFiles.equal_range(FileKey(pFile->stDev, pFile->stIno));
    for (auto it = range.first; it != range.second; ++it) {
      // Several opens may share the key, so the pointer picks out this one.
      if (it->second == pFile) {
        stTable.mapFiles.erase(it);
        break;
      }
    }
  }
  CloseNoIntr(pFile->nFd);
  delete pFile;
}
