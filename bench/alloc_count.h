// Counts the allocations of the whole process, and the bytes held with their
// peak: malloc, calloc, realloc and posix_memalign are replaced (operator new
// reaches malloc). Include in one source file of a program only; it defines
// those functions.
#pragma once
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace vt::alloc {

inline std::atomic<long> g_count{0};
inline std::atomic<bool> g_on{false};
inline std::atomic<long long> g_bytes{0};
inline std::atomic<long long> g_peak{0};

// Allocations counted while on.
inline void Start() {
  g_count = 0;
  g_on = true;
}
inline long Stop() {
  g_on = false;
  return g_count.load();
}
inline long Count() { return g_count.load(); }
inline void Note() {
  if (g_on.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}

// Bytes held now, and the most held since ResetPeak.
inline long long Held() { return g_bytes.load(); }
inline long long Peak() { return g_peak.load(); }
inline void ResetPeak() { g_peak = g_bytes.load(); }
inline void Hold(void* p) {
  if (p == nullptr) return;
  const long long now = g_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void Release(void* p) {
  if (p != nullptr) g_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace vt::alloc

extern "C" void* malloc(size_t n) {
  vt::alloc::Note();
  void* p = __libc_malloc(n);
  vt::alloc::Hold(p);
  return p;
}
extern "C" void* calloc(size_t a, size_t b) {
  vt::alloc::Note();
  void* p = __libc_calloc(a, b);
  vt::alloc::Hold(p);
  return p;
}
extern "C" void* realloc(void* p, size_t n) {
  vt::alloc::Note();
  vt::alloc::Release(p);
  void* q = __libc_realloc(p, n);
  vt::alloc::Hold(q != nullptr ? q : (n != 0 ? p : nullptr));
  return q;
}
extern "C" int posix_memalign(void** p, size_t a, size_t n) {
  vt::alloc::Note();
  if (a == 0 || (a & (a - 1)) != 0 || a % sizeof(void*) != 0) return EINVAL;
  void* q = __libc_memalign(a, n);
  if (q == nullptr) return ENOMEM;
  vt::alloc::Hold(q);
  *p = q;
  return 0;
}
extern "C" void free(void* p) {
  vt::alloc::Release(p);
  __libc_free(p);
}
