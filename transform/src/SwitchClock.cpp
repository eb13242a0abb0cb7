/*
 * Supplies monotonic milliseconds, local time, timed waits and threads through one replaceable
 * object, which callers fetch with VL_GetSwitchClock; without a replacement they get the built-in
 * system clock.
 */
#include "SwitchClock.h"

#include <atomic>
#include <chrono>

namespace {

class SystemSwitchClock final : public VL_SwitchClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  bool LocalNow(struct tm* pstOut) override {
    const time_t tNow = time(nullptr);
    return localtime_r(&tNow, pstOut) != nullptr;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t qwDeadlineMs,
                 const bool& bWake) override {
    // The deadline counts on the same steady clock as NowMs, so setting the wall clock does not
    // move it.
    const std::chrono::steady_clock::time_point tp{std::chrono::milliseconds(qwDeadlineMs)};
    // The predicate reads bWake again after each wakeup, so a spurious one does not end the wait.
    cv.wait_until(lock, tp, [&] { return bWake; });
  }
  ZV_THREAD_HANDLE StartThread(ZV_THREAD_ROUTINE pfnRoutine, void* pParam) override {
    // No level: the highest the platform grants.
    return ZV_CreateThread(nullptr, pfnRoutine, pParam);
  }
};

SystemSwitchClock g_cSystemClock;
std::atomic<VL_SwitchClock*> g_pClock{nullptr};

}  // namespace

VL_SwitchClock* VL_GetSwitchClock() {
  VL_SwitchClock* p = g_pClock.load(std::memory_order_acquire);
  return p != nullptr ? p : &g_cSystemClock;
}

// Null brings the system clock back. The object is not owned and must outlive its last use.
void VL_ReplaceSwitchClock(VL_SwitchClock* pClock) { g_pClock.store(pClock, std::memory_order_release); }
