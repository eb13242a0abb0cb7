// Threads and critical sections over pthreads.
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zv_platform.h"

namespace {

// Nice values of the five levels: lowest .. highest.
constexpr int32_t kLevelNice[5] = {10, 5, 0, -5, -10};

// The object behind a ZV_THREAD_HANDLE. The running thread never touches it, so the handle can be
// freed while the routine is still at work.
struct ZVThread {
  pthread_t stThread;
  // Records that the thread has been joined, because a pthread may be neither joined nor detached
  // after that.
  std::atomic<bool> bJoined{false};
};

// What the new thread needs before its routine runs; freed by that thread.
struct ZVThreadStart {
  ZV_THREAD_ROUTINE pfnRoutine;
  void* pParam;
  int32_t nNice;
};

void* ThreadEntry(void* pv) {
  ZVThreadStart* pStart = static_cast<ZVThreadStart*>(pv);
  // Copied to the stack and freed before the routine runs, so nothing leaks even if the routine
  // never returns here.
  ZVThreadStart stStart = *pStart;
  delete pStart;
  // Per-thread nice value on Linux. A refused raise (no privilege) leaves the
  // thread at the creator's value, which it inherited.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), stStart.nNice);
  // The routine's uint32_t result is dropped; waiting tells only that the thread has ended.
  stStart.pfnRoutine(stStart.pParam);
  return nullptr;
}

}  // namespace

int32_t ZV_ThreadLevelNice(uint32_t dwLevel) {
  // INT32_MIN lies far outside the range of nice values, so it cannot be mistaken for a level's
  // value.
  if (dwLevel > ZV_THREAD_PRIORITY_HIGHEST) return INT32_MIN;
  return kLevelNice[dwLevel];
}

ZV_THREAD_HANDLE ZV_CreateThread(const uint32_t* pdwLevel, ZV_THREAD_ROUTINE pfnRoutine, void* pParam) {
  if (!pfnRoutine) return nullptr;
  // The level is read during this call only; the new thread gets the nice value in its own start
  // record, for example 5 for level 1.
  uint32_t dwLevel = pdwLevel ? *pdwLevel : ZV_THREAD_PRIORITY_HIGHEST;
  if (dwLevel > ZV_THREAD_PRIORITY_HIGHEST) return nullptr;

  ZVThread* pThread = new (std::nothrow) ZVThread;
  ZVThreadStart* pStart = new (std::nothrow) ZVThreadStart{pfnRoutine, pParam, kLevelNice[dwLevel]};
  if (!pThread || !pStart) {
    delete pThread;
    delete pStart;
    return nullptr;
  }
  // On success pStart belongs to the new thread and must not be touched here again; on failure no
  // thread exists to free it, so both objects are deleted.
  if (pthread_create(&pThread->stThread, nullptr, ThreadEntry, pStart) != 0) {
    delete pThread;
    delete pStart;
    return nullptr;
  }
  return pThread;
}

int32_t ZV_WaitThread(ZV_THREAD_HANDLE hThread) {
  ZVThread* pThread = static_cast<ZVThread*>(hThread);
  if (!pThread) return 0;
  // Joining itself would be a deadlock, so the call returns at once.
  if (pthread_equal(pThread->stThread, pthread_self())) return 0;
  // A repeated wait answers from the flag and does not join a second time.
  if (pThread->bJoined.load(std::memory_order_acquire)) return 1;
  int nRet = pthread_join(pThread->stThread, nullptr);
  if (nRet != 0 && nRet != ESRCH) return 0;
  pThread->bJoined.store(true, std::memory_order_release);
  return 1;
}

int32_t ZV_CloseThreadHandle(ZV_THREAD_HANDLE hThread) {
  ZVThread* pThread = static_cast<ZVThread*>(hThread);
  if (!pThread) return 0;
  // A joined thread has already given back its resources; one that was not is detached, so that
  // the system reclaims them when it ends.
  if (!pThread->bJoined.load(std::memory_order_acquire)) pthread_detach(pThread->stThread);
  delete pThread;
  return 1;
}

void ZV_InitCriticalSection(ZV_CRITICAL_SECTION* pcs) {
  if (!pcs) return;
  pthread_mutexattr_t stAttr;
  pthread_mutexattr_init(&stAttr);
  // Recursive, so the owning thread may enter again without blocking; it must leave as many times
  // as it entered.
  pthread_mutexattr_settype(&stAttr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&pcs->stMutex, &stAttr);
  pthread_mutexattr_destroy(&stAttr);
}

void ZV_EnterCriticalSection(ZV_CRITICAL_SECTION* pcs) {
  if (pcs) pthread_mutex_lock(&pcs->stMutex);
}

void ZV_LeaveCriticalSection(ZV_CRITICAL_SECTION* pcs) {
  if (pcs) pthread_mutex_unlock(&pcs->stMutex);
}

int32_t ZV_TryEnterCriticalSection(ZV_CRITICAL_SECTION* pcs) {
  // The owning thread succeeds here too, and each success needs its own leave.
  return pcs != nullptr && pthread_mutex_trylock(&pcs->stMutex) == 0 ? 1 : 0;
}

void ZV_DeleteCriticalSection(ZV_CRITICAL_SECTION* pcs) {
  // The section must not be held or waited for at this point.
  if (pcs) pthread_mutex_destroy(&pcs->stMutex);
}
