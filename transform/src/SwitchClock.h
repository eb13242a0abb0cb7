// The clock of the automatic file switch: a monotonic tick in milliseconds,
// the local time that names the files, the wait between ticks and the start
// of the switch thread. One process-wide object; tests put their own in its
// place before they start a handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "zv_platform.h"

class VL_SwitchClock {
 public:
  virtual ~VL_SwitchClock() = default;
  // Monotonic milliseconds.
  virtual uint64_t NowMs() = 0;
  // The local calendar time now; false when it cannot be read.
  virtual bool LocalNow(struct tm* pstOut) = 0;
  // Waits, with lock held on entry and exit, until NowMs() reaches
  // qwDeadlineMs or bWake is set; cv is notified when bWake is set.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t qwDeadlineMs,
                         const bool& bWake) = 0;
  // Starts the switch thread; NULL when it cannot be started.
  virtual ZV_THREAD_HANDLE StartThread(ZV_THREAD_ROUTINE pfnRoutine, void* pParam) = 0;
};

// The clock in use: the system's unless replaced.
VL_SwitchClock* VL_GetSwitchClock();
// Puts pClock in place of the clock in use (NULL: the system's again). The
// caller keeps ownership; no handle may be running meanwhile.
void VL_ReplaceSwitchClock(VL_SwitchClock* pClock);
