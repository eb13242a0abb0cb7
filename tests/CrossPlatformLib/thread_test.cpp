/*
 * Checks the platform layer's threads, recursive critical section and millisecond sleep on Linux,
 * against the real scheduler. Thread functions receive a pointer to a small struct of atomics,
 * store what they saw in it, and the test reads it after waiting on the handle. Such a struct on
 * the test's stack must outlive its thread, so the wait comes before the end of the scope; the one
 * thread that is never waited on gets a static struct. Expected priorities are worked out from the
 * caller's own nice value and user id, so the same table serves root and other users.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "zv_platform.h"

namespace {

int CurrentNice() {
  errno = 0;
  // Linux keeps a nice value per thread, so the kernel thread id reads the calling thread and not
  // the whole process.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

struct NiceProbe {
  // 1000 lies outside the nice range of -20 to 19, so a thread that never stored its value cannot
  // match an expectation.
  std::atomic<int> nice{1000};
  std::atomic<bool> ran{false};
};

uint32_t RecordNice(void* p) {
  auto* probe = static_cast<NiceProbe*>(p);
  probe->nice = CurrentNice();
  probe->ran = true;
  return 0;
}

// What a level gives when the system refuses raising above the creator.
int ExpectedNice(int wanted, int creator) {
  // Root may lower a nice value, others may not. With a creator at 0, a wanted -10 becomes 0,
  // while a wanted 10 stays 10.
  if (geteuid() == 0) return wanted;
  return wanted < creator ? creator : wanted;
}

TEST(ZvCreateThread, PriorityPerLevelReadInsideTheThread) {
  const int creator = CurrentNice();
  struct Case {
    // False passes a null level pointer, which is expected to act like level 4 and give nice -10.
    bool has_level;
    uint32_t level;
    int nice;
  } cases[] = {
      {true, 0, 10}, {true, 1, 5}, {true, 2, 0}, {true, 3, -5}, {true, 4, -10}, {false, 0, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.has_level ? static_cast<int>(c.level) : -1);
    NiceProbe probe;
    ZV_THREAD_HANDLE h = ZV_CreateThread(c.has_level ? &c.level : nullptr, RecordNice, &probe);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZV_WaitThread(h), 1);
    EXPECT_EQ(ZV_WaitThread(h), 1);  // a second wait returns at once
    EXPECT_EQ(ZV_CloseThreadHandle(h), 1);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.nice, ExpectedNice(c.nice, creator));
  }
}

TEST(ZvCreateThread, RefusedLevelStartsNothing) {
  for (uint32_t level : {5u, 0xFFFFFFFFu}) {
    NiceProbe probe;
    EXPECT_EQ(ZV_CreateThread(&level, RecordNice, &probe), nullptr);
    // Gives a thread started by mistake time to set the flag before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(probe.ran);
  }
  EXPECT_EQ(ZV_CreateThread(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ZV_WaitThread(nullptr), 0);
  EXPECT_EQ(ZV_CloseThreadHandle(nullptr), 0);
}

// A process without privilege still gets its thread at the highest level;
// it runs at the creator's priority instead.
TEST(ZvCreateThread, UnprivilegedChildStartsThreadWithNoLevel) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change it. The
    // child leaves through _exit, so it runs none of the parent's test teardown, and its codes 10
    // to 14 tell the parent which step failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    if (geteuid() == 0) _exit(11);
    int creator = CurrentNice();
    NiceProbe probe;
    ZV_THREAD_HANDLE h = ZV_CreateThread(nullptr, RecordNice, &probe);
    if (!h) _exit(12);
    ZV_WaitThread(h);
    ZV_CloseThreadHandle(h);
    if (!probe.ran) _exit(13);
    if (probe.nice != creator) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct SelfWait {
  ZV_THREAD_HANDLE handle = nullptr;
  // Holds the thread back until the creator has stored the handle, which the thread then reads.
  std::atomic<bool> go{false};
  std::atomic<int> result{-1};
};

uint32_t WaitOnSelf(void* p) {
  auto* s = static_cast<SelfWait*>(p);
  while (!s->go) std::this_thread::yield();
  s->result = ZV_WaitThread(s->handle);
  return 0;
}

TEST(ZvWaitThread, OnItselfReturnsAtOnce) {
  SelfWait s;
  s.handle = ZV_CreateThread(nullptr, WaitOnSelf, &s);
  ASSERT_NE(s.handle, nullptr);
  s.go = true;
  EXPECT_EQ(ZV_WaitThread(s.handle), 1);
  // A thread waiting on itself gets 0 where an outside waiter gets 1.
  EXPECT_EQ(s.result, 0);
  ZV_CloseThreadHandle(s.handle);
}

struct Sleeper {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
};

uint32_t SleepUntilReleased(void* p) {
  auto* s = static_cast<Sleeper*>(p);
  while (!s->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s->done = true;
  return 0;
}

// Closing the handle of a running thread detaches it; the thread goes on.
TEST(ZvCloseThreadHandle, UnwaitedThreadKeepsRunning) {
  // Static because nobody waits for the thread: if the polling below gives up, the thread may
  // still use the struct after the test has returned.
  static Sleeper s;
  ZV_THREAD_HANDLE h = ZV_CreateThread(nullptr, SleepUntilReleased, &s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZV_CloseThreadHandle(h), 1);
  s.release = true;
  for (int i = 0; i < 2000 && !s.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(s.done);
}

struct LockProbe {
  ZV_CRITICAL_SECTION* cs;
  std::atomic<bool> entered{false};
};

uint32_t EnterAndLeave(void* p) {
  auto* probe = static_cast<LockProbe*>(p);
  ZV_EnterCriticalSection(probe->cs);
  probe->entered = true;
  ZV_LeaveCriticalSection(probe->cs);
  return 0;
}

TEST(ZvCriticalSection, EnteredTwiceBarsOthersUntilLeftTwice) {
  ZV_CRITICAL_SECTION cs;
  ZV_InitCriticalSection(&cs);
  ZV_EnterCriticalSection(&cs);
  ZV_EnterCriticalSection(&cs);  // the holder may enter again
  LockProbe probe{&cs};
  ZV_THREAD_HANDLE h = ZV_CreateThread(nullptr, EnterAndLeave, &probe);
  ASSERT_NE(h, nullptr);
  // The other thread sets its flag only inside the section, so a flag still false after 50 ms
  // shows it is kept out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(probe.entered);
  ZV_LeaveCriticalSection(&cs);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(probe.entered);  // still held once
  ZV_LeaveCriticalSection(&cs);
  EXPECT_EQ(ZV_WaitThread(h), 1);
  EXPECT_TRUE(probe.entered);
  ZV_CloseThreadHandle(h);
  ZV_DeleteCriticalSection(&cs);
}

TEST(VlSleepMs, SleepsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VL_SleepMs(15), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
