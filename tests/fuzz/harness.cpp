#include "harness.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bitstream/crc32.h"

// The sanitizers' allocation hooks; absent (null) in a build without them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace vt::fuzz {

namespace {

std::vector<Target>& Table() {
  static std::vector<Target> targets;
  return targets;
}

const Target* g_running = nullptr;

void AbortSink(const std::string& message) {
  std::fprintf(stderr, "==FINDING== %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::atomic<FindingSink> g_sink{&AbortSink};

// ---- heap counting ----
//
// Counted are the blocks taken while an input runs by the library: on the
// harness's thread inside a CallGuard (outside any HarnessScope), and, for
// targets whose library starts threads, on every other thread. Each counted
// block is kept in a fixed table with its size, so a free subtracts exactly
// what was counted.

thread_local int t_uncounted = 0;
thread_local bool t_harness_thread = false;
// Off for the single-threaded readers, so that the fuzzer's own threads
// (its memory watch) are never taken for the reader's.
std::atomic<bool> g_other_threads{false};

struct HeapCount {
  static constexpr size_t kSlots = size_t(1) << 16;
  static constexpr uintptr_t kTomb = 1;
  std::atomic<bool> active{false};
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  uintptr_t keys[kSlots];
  size_t sizes[kSlots];
  size_t used = 0;  // slots not free (live and tombstones)
  bool overflow = false;
  int64_t live = 0, peak = 0, blocks = 0;

  void Lock() {
    while (lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  void Unlock() { lock.clear(std::memory_order_release); }
  static size_t Slot(uintptr_t k) { return (k >> 4) * 0x9E3779B97F4A7C15ull >> (64 - 16); }

  void Add(uintptr_t k, size_t n) {
    Lock();
    if (used + 1 >= kSlots * 3 / 4) {
      overflow = true;
    } else {
      size_t i = Slot(k);
      while (keys[i] > kTomb) i = (i + 1) & (kSlots - 1);
      if (keys[i] == 0) ++used;
      keys[i] = k;
      sizes[i] = n;
      live += int64_t(n);
      ++blocks;
      if (live > peak) peak = live;
    }
    Unlock();
  }
  void Remove(uintptr_t k) {
    Lock();
    if (blocks > 0) {
      for (size_t i = Slot(k); keys[i] != 0; i = (i + 1) & (kSlots - 1)) {
        if (keys[i] == k) {
          keys[i] = kTomb;
          live -= int64_t(sizes[i]);
          --blocks;
          break;
        }
      }
    }
    Unlock();
  }
  void Reset() {
    Lock();
    if (used != 0) std::memset(keys, 0, sizeof keys);
    used = 0;
    overflow = false;
    live = peak = blocks = 0;
    Unlock();
  }
};

HeapCount g_heap;

// VT_FUZZ_HEAP_TRACE=1 prints every counted block with the stack that took
// it: what a reader holds, or what survives an input.
const bool g_trace = std::getenv("VT_FUZZ_HEAP_TRACE") != nullptr;

void MallocHook(const volatile void* p, size_t n) {
  if (p == nullptr || t_uncounted != 0 || !g_heap.active.load(std::memory_order_relaxed)) return;
  if (!t_harness_thread && !g_other_threads.load(std::memory_order_relaxed)) return;
  g_heap.Add(reinterpret_cast<uintptr_t>(p), n);
  if (g_trace && __sanitizer_print_stack_trace != nullptr) {
    std::fprintf(stderr, "heap: %zu bytes at %p\n", n, const_cast<const void*>(p));
    __sanitizer_print_stack_trace();
  }
}


void FreeHook(const volatile void* p) {
  if (p == nullptr || !g_heap.active.load(std::memory_order_relaxed)) return;
  g_heap.Remove(reinterpret_cast<uintptr_t>(p));
  if (g_trace) std::fprintf(stderr, "heap: freed %p\n", const_cast<const void*>(p));
}

bool HooksInstalled() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook) != 0;
  return installed;
}

// ---- call guard ----
//
// A call is judged by the processor time its thread spends in it, so that a
// loaded machine does not make a sound call look slow; a call blocked for
// long (no processor time at all) is caught by its wall time.

constexpr int64_t kCallLimitMs = 1000;
constexpr int64_t kBlockedLimitMs = 30000;
std::atomic<uint64_t> g_call_gen{0};  // odd while a guarded call runs
std::atomic<int64_t> g_call_wall{0};  // steady-clock ms at its start
std::atomic<int64_t> g_call_cpu{0};   // its thread's processor time (ms) at its start
std::atomic<clockid_t> g_call_clock{0};
std::atomic<const char*> g_call_what{nullptr};
thread_local int t_guard_depth = 0;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CpuMs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void StartWatchdog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Counting starts only once the watchdog runs, so nothing of its start
    // is taken for the reader's.
    static std::atomic<bool> started{false};
    std::thread([] {
      t_uncounted = 1;
      started.store(true);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t gen = g_call_gen.load();
        if ((gen & 1) == 0) continue;
        const int64_t cpu = CpuMs(g_call_clock.load()) - g_call_cpu.load();
        const int64_t wall = NowMs() - g_call_wall.load();
        if (g_call_gen.load() != gen || (cpu <= kCallLimitMs && wall <= kBlockedLimitMs)) continue;
        const char* what = g_call_what.load();
        std::fprintf(stderr, "==FINDING== %s: the call %s ran over %lld ms (%lld ms of processor time)\n",
                     g_running != nullptr ? g_running->name : "?", what != nullptr ? what : "?",
                     static_cast<long long>(cpu > kCallLimitMs ? kCallLimitMs : kBlockedLimitMs),
                     static_cast<long long>(cpu));
        std::fflush(stderr);
        std::abort();
      }
    }).detach();
    while (!started.load()) std::this_thread::yield();
    // The C runtime keeps the time zone it reads on first use for the life
    // of the process: read it now, so that it is not taken for a survivor.
    tzset();
  });
}

}  // namespace

int Register(const Target& target) {
  Table().push_back(target);
  return int(Table().size());
}

const std::vector<Target>& Targets() { return Table(); }

const Target* FindTarget(const std::string& name) {
  for (const Target& t : Table())
    if (name == t.name) return &t;
  return nullptr;
}

void CountLibraryThreads() { g_other_threads.store(true); }

void SetFindingSink(FindingSink sink) { g_sink.store(sink != nullptr ? sink : &AbortSink); }

void Finding(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const HarnessScope scope;
  g_sink.load()(std::string(g_running != nullptr ? g_running->name : "?") + ": " + text);
}

namespace {

struct HeapResult {
  int64_t peak = 0, live = 0, blocks = 0;
  bool overflow = false;
};

HeapResult CountedDrive(const Target& target, const uint8_t* data, size_t size) {
  g_heap.Reset();
  g_heap.active.store(true);
  target.drive(data, size);
  g_heap.active.store(false);
  g_heap.Lock();
  HeapResult r{g_heap.peak, g_heap.live, g_heap.blocks, g_heap.overflow};
  g_heap.Unlock();
  return r;
}

}  // namespace

void RunTarget(const Target& target, const uint8_t* data, size_t size) {
  StartWatchdog();
  t_harness_thread = true;
  g_running = &target;
  ++t_uncounted;  // the harness itself is not counted
  if (!HooksInstalled()) {
    target.drive(data, size);
  } else {
    const HeapResult first = CountedDrive(target, data, size);
    const int64_t limit = int64_t(target.allowance) + 4 * int64_t(size);
    if (first.peak > limit)
      Finding("the reader held %lld heap bytes at once, above its allowance %zu plus 4 x %zu input bytes",
              static_cast<long long>(first.peak), target.allowance, size);
    if (!first.overflow && first.blocks != 0) {
      // Blocks that outlive an input may be state the process makes once on
      // first use (a table of open files, a thread's cached stack). What
      // survives the same input again is the input's.
      const HeapResult again = CountedDrive(target, data, size);
      if (!again.overflow && again.blocks != 0)
        Finding("%lld heap bytes in %lld blocks survive the input, each time it runs",
                static_cast<long long>(again.live), static_cast<long long>(again.blocks));
    }
  }
  --t_uncounted;
  g_running = nullptr;
}

// ---- cutting ----

std::vector<size_t> Cutting(uint32_t seed, size_t size) {
  // splitmix64 over the seed: the same seed always cuts alike.
  uint64_t state = seed;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::vector<size_t> cuts;
  if (size < 2) return cuts;
  // A bounded number of pieces, so that presenting the held bytes again at
  // every piece costs a few times the input, not its square: cuts anywhere,
  // some on 188-byte packet boundaries, and runs of single bytes.
  const size_t anywhere = 1 + next() % 48;
  for (size_t i = 0; i < anywhere; ++i) cuts.push_back(1 + next() % (size - 1));
  const size_t packets = next() % 8;
  for (size_t i = 0; i < packets && size > 188; ++i) cuts.push_back(188 * (1 + next() % (size / 188)));
  const size_t runs = next() % 3;
  for (size_t i = 0; i < runs; ++i) {
    const size_t at = 1 + next() % (size - 1), n = 1 + next() % 24;
    for (size_t k = 0; k < n && at + k < size; ++k) cuts.push_back(at + k);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  while (!cuts.empty() && cuts.back() >= size) cuts.pop_back();
  return cuts;
}

// ---- frame recorder ----

bool FrameRecorder::Digest::operator==(const Digest& o) const {
  return crc == o.crc && length == o.length && kind == o.kind && codec == o.codec && time == o.time &&
         time2 == o.time2 && width == o.width && height == o.height && rate_bits == o.rate_bits &&
         extra == o.extra && std::memcmp(abs_time, o.abs_time, sizeof abs_time) == 0;
}

void FrameRecorder::Add(const Frame& f) {
  const HarnessScope scope;
  Digest d;
  d.crc = f.length != 0 && f.data != nullptr ? vt::Crc32Mpeg2(f.data, f.length) : 0;
  d.length = uint32_t(f.length);
  d.kind = f.kind;
  d.codec = f.codec;
  d.time = f.time;
  d.time2 = f.time2;
  d.width = f.width;
  d.height = f.height;
  std::memcpy(&d.rate_bits, &f.rate, sizeof d.rate_bits);
  d.extra = f.extra;
  std::memcpy(d.abs_time, f.abs_time, sizeof d.abs_time);
  digests_.push_back(d);
}

std::string FrameRecorder::Describe(const Digest& d) {
  char b[256];
  float rate;
  std::memcpy(&rate, &d.rate_bits, sizeof rate);
  std::snprintf(b, sizeof b, "len %u crc %08x kind %#x codec %#x time %lld/%lld %ux%u rate %g extra %#x abs %u-%u-%u %u:%u:%u.%u",
                d.length, d.crc, d.kind, d.codec, static_cast<long long>(d.time), static_cast<long long>(d.time2),
                d.width, d.height, double(rate), d.extra, d.abs_time[0], d.abs_time[1], d.abs_time[2], d.abs_time[3],
                d.abs_time[4], d.abs_time[5], d.abs_time[6]);
  return b;
}

std::string FrameRecorder::Compare(const FrameRecorder& other) const {
  const size_t n = digests_.size() < other.digests_.size() ? digests_.size() : other.digests_.size();
  for (size_t i = 0; i < n; ++i)
    if (!(digests_[i] == other.digests_[i]))
      return "frame " + std::to_string(i) + ": " + Describe(digests_[i]) + " against " + Describe(other.digests_[i]);
  if (digests_.size() != other.digests_.size())
    return std::to_string(digests_.size()) + " frames against " + std::to_string(other.digests_.size());
  return std::string();
}

void FrameRecorder::ExpectSame(const FrameRecorder& other, const char* runs) const {
  const std::string diff = Compare(other);
  if (!diff.empty()) Finding("%s differ: %s", runs, diff.c_str());
}

// ---- guards and scopes ----

CallGuard::CallGuard(const char* what) {
  if (t_guard_depth++ == 0) {
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    pthread_getcpuclockid(pthread_self(), &clock);
    g_call_what.store(what);
    g_call_clock.store(clock);
    g_call_cpu.store(CpuMs(clock));
    g_call_wall.store(NowMs());
    g_call_gen.fetch_add(1);  // odd: running
    --t_uncounted;
  }
}

CallGuard::~CallGuard() {
  if (--t_guard_depth == 0) {
    ++t_uncounted;
    g_call_gen.fetch_add(1);  // even: none
  }
}

HarnessScope::HarnessScope() { ++t_uncounted; }
HarnessScope::~HarnessScope() { --t_uncounted; }

// ---- files ----

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("vt_fuzz_input", MFD_CLOEXEC);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd_, data + done, size - done);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    done += size_t(n);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

size_t Consumed(const char* what, size_t given, uint32_t remaining) {
  if (remaining <= given) return given - remaining;
  Finding("%s: remaining %u of %zu bytes", what, remaining, given);
  return 0;
}

void CheckInside(const char* what, const uint8_t* data, size_t size, const uint8_t* payload, size_t length) {
  if (length == 0) return;
  if (payload < data || length > size || payload > data + size - length)
    Finding("%s: %zu bytes handed out outside the input", what, length);
}

void ReportCheck::Callback(ErrorDetail* d, void* user) {
  const HarnessScope scope;
  auto* check = static_cast<ReportCheck*>(user);
  if (d->source == nullptr || d->function == nullptr) Finding("a report without its texts (code %#x)", d->code);
  if (++check->count > 1)
    Finding("a second report in one %s (code %#x)", check->once_in_life ? "context" : "call", d->code);
}

}  // namespace vt::fuzz
