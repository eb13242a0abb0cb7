/*
 * ZV_ layer: threads with a priority level, recursive critical sections,
 * files with UTF-8 paths and 64-bit positions, aligned memory, and the small
 * VL_ file-system helpers. Nothing above this layer calls the operating
 * system's thread, lock or file functions directly.
 */
#ifndef ZV_PLATFORM_H
#define ZV_PLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Threads ---------------------------------------------------------- */

/* Opaque thread handle; NULL means no thread. Valid until ZV_CloseThreadHandle. */
typedef void* ZV_THREAD_HANDLE;
typedef uint32_t (*ZV_THREAD_ROUTINE)(void* pParam);

/* Priority levels 0..4: lowest, below normal, normal, above normal, highest.
 * Each maps onto a nice value of the new thread (ZV_THREAD_NICE_LEVEL*), set
 * inside the thread before its routine runs. No level (NULL) means highest.
 * A raise the system refuses leaves the thread at its creator's priority.
 * A level above 4 is refused: NULL, and no thread is started. */
#define ZV_THREAD_PRIORITY_LOWEST 0u
#define ZV_THREAD_PRIORITY_BELOW_NORMAL 1u
#define ZV_THREAD_PRIORITY_NORMAL 2u
#define ZV_THREAD_PRIORITY_ABOVE_NORMAL 3u
#define ZV_THREAD_PRIORITY_HIGHEST 4u

/* The nice value that a level asks for. Level outside 0..4: INT32_MIN. */
int32_t ZV_ThreadLevelNice(uint32_t dwLevel);

/* Starts pfnRoutine(pParam) at once. NULL on failure; then no thread runs. */
ZV_THREAD_HANDLE ZV_CreateThread(const uint32_t* pdwLevel, ZV_THREAD_ROUTINE pfnRoutine, void* pParam);
/* 1 once the thread has ended (no time limit). 0 for NULL, and at once when
 * called on the thread itself (it cannot wait for its own end). */
int32_t ZV_WaitThread(ZV_THREAD_HANDLE hThread);
/* Frees the handle (detaching a thread that was not waited for). 1; 0 for NULL. */
int32_t ZV_CloseThreadHandle(ZV_THREAD_HANDLE hThread);

/* ---- Critical sections (recursive; storage owned by the caller) -------- */

typedef struct ZV_CRITICAL_SECTION {
  pthread_mutex_t stMutex;
} ZV_CRITICAL_SECTION;

void ZV_InitCriticalSection(ZV_CRITICAL_SECTION* pcs);
void ZV_EnterCriticalSection(ZV_CRITICAL_SECTION* pcs);
void ZV_LeaveCriticalSection(ZV_CRITICAL_SECTION* pcs);
/* Enters when no other thread holds the section: 1 entered, 0 not. */
int32_t ZV_TryEnterCriticalSection(ZV_CRITICAL_SECTION* pcs);
void ZV_DeleteCriticalSection(ZV_CRITICAL_SECTION* pcs);

/* ---- Files ------------------------------------------------------------ */

/* Opaque file handle; 0 (NULL) means no file. */
typedef void* ZV_FILE_HANDLE;

/* Open modes: access, what happens to an existing / a missing file, and what
 * other opens of the same file in this process may do meanwhile.
 *   1 read        open         fail     read and write
 *   2 write       truncate     create   nothing
 *   3 read+write  open         fail     nothing
 *   4 read+write  truncate     create   read
 *   5 write       open (kept)  create   nothing
 *   6 read+write  open (kept)  create   read and write
 *   other read    open         fail     read
 * A refused open changes nothing (it never truncates). Directories never open. */
#define ZV_FILE_MODE_READ 1u
#define ZV_FILE_MODE_WRITE_CREATE 2u
#define ZV_FILE_MODE_READ_WRITE 3u
#define ZV_FILE_MODE_READ_WRITE_CREATE 4u
#define ZV_FILE_MODE_WRITE_OPEN_ALWAYS 5u
#define ZV_FILE_MODE_READ_WRITE_OPEN_ALWAYS 6u

#define ZV_SEEK_BEGIN 0u
#define ZV_SEEK_CURRENT 1u
#define ZV_SEEK_END 2u

/* Path: zero-terminated bytes (UTF-8). 0 on failure or for a NULL path. */
ZV_FILE_HANDLE ZV_OpenFile(const char* szPath, uint32_t dwMode);
/* Bytes read (0 at end of file); 0 for a null handle or buffer or size 0. A
 * failing read gives the bytes transferred before it. */
uint32_t ZV_ReadFile(ZV_FILE_HANDLE hFile, uint32_t dwSize, void* pBuffer);
/* Bytes written; 0 for a null handle or buffer or size 0. */
uint32_t ZV_WriteFile(ZV_FILE_HANDLE hFile, uint32_t dwSize, const void* pBuffer);
/* New position from the start of the file; -1 on failure, for a null handle
 * and for an origin other than 0, 1, 2. */
int64_t ZV_SeekFile(ZV_FILE_HANDLE hFile, int64_t llOffset, uint32_t dwOrigin);
/* Size in bytes; -1 on failure or for a null handle. */
int64_t ZV_GetFileSize(ZV_FILE_HANDLE hFile);
void ZV_CloseFile(ZV_FILE_HANDLE hFile);
/* Copies up to qwSize bytes from hSrc's position to hDst's position inside
 * the kernel, advancing both. Bytes copied: fewer (down to 0) where the file
 * systems refuse such a copy or a write fails; the caller moves the rest
 * itself. */
uint64_t ZV_CopyFileRange(ZV_FILE_HANDLE hDst, ZV_FILE_HANDLE hSrc, uint64_t qwSize);
/* Bytes that may still be added to the file: the space its file system
 * leaves to this process, bounded by the process's file-size limit. -1 when
 * that cannot be told: a null handle, or a file that is no regular file. */
int64_t ZV_GetWritableSpace(ZV_FILE_HANDLE hFile);

/* ---- Memory ----------------------------------------------------------- */

void ZV_ZeroMemory(void* pDst, size_t nSize);
/* Alignment must be a power of two (else NULL); at least 8 is used. */
void* ZV_AlignedMalloc(size_t nSize, size_t nAlignment);
void ZV_AlignedFree(void* pBlock);

/* ---- Time ------------------------------------------------------------- */

/* The UTC calendar time of llSeconds seconds since 1970-01-01 00:00:00, with
 * a 64-bit time_t. 1 on success; 0 for a NULL record or a time the C runtime
 * refuses (the record is then zeroed). */
int32_t ZV_GmTime64(int64_t llSeconds, struct tm* pstOut);

/* ---- Small helpers ---------------------------------------------------- */

/* Sleeps the given milliseconds; 0. */
int32_t VL_SleepMs(uint32_t dwMs);
/* Creates every missing directory along the path ('/' and '\\' both
 * separate; the part after the last separator is a file name and is not
 * made). 1 on success; 0 for NULL, empty, a path over 1022 characters, or a
 * part that is not a directory and cannot be made. */
int32_t VL_CreateDirectories(const char* szPath);
/* 1 when the file was deleted, else 0. */
int32_t VL_DeleteFile(const char* szPath);

#ifdef __cplusplus
}
#endif

#endif /* ZV_PLATFORM_H */
