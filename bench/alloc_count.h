// Counts the allocations of the whole process: malloc, calloc, realloc and
// posix_memalign are replaced (operator new reaches malloc). Include in one
// source file of a program only; it defines those functions.
#pragma once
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

}  // namespace vt::alloc

extern "C" void* malloc(size_t n) {
  vt::alloc::Note();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  vt::alloc::Note();
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  vt::alloc::Note();
  return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** p, size_t a, size_t n) {
  vt::alloc::Note();
  if (a == 0 || (a & (a - 1)) != 0 || a % sizeof(void*) != 0) return EINVAL;
  void* q = __libc_memalign(a, n);
  if (q == nullptr) return ENOMEM;
  *p = q;
  return 0;
}
extern "C" void free(void* p) { __libc_free(p); }
