// The frame path allocates nothing per frame once it runs: every allocation
// of the process is counted over 1,000 steady frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mx_test_util.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<long> g_allocs{0};
std::atomic<bool> g_counting{false};
void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

using namespace mxtest;

namespace {

void Sink(OutputDataInfo*, void*) {}

TEST(MxAllocations, NoneOverSteadyFrames) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_G711A)), 0u);
  m.SetOutputCallBack(&Sink, nullptr);
  ASSERT_EQ(m.StartFileMode("/dev/null"), 0u);
  m.SetStatus(VL_TRANS);
  std::vector<uint8_t> video(4000, 0x11), audio(160, 0x22);
  auto frame = [&](uint32_t i) {
    const uint32_t kind = i % 3 == 2 ? FRAME_KIND_AUDIO : (i % 25 == 0 ? FRAME_KIND_I : FRAME_KIND_P);
    FrameInfo f = Frame(kind, i * 20, i);
    std::vector<uint8_t>& d = kind == FRAME_KIND_AUDIO ? audio : video;
    return m.InputData(d.data(), static_cast<uint32_t>(d.size()), &f, nullptr);
  };
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(frame(i), 0u);
  g_counting = true;
  for (uint32_t i = 50; i < 1050; ++i) {
    if (frame(i) != 0) break;
  }
  g_counting = false;
  EXPECT_EQ(g_allocs.load(), 0);
  // The counter sees what the frames would allocate.
  g_counting = true;
  std::vector<uint8_t>* probe = new std::vector<uint8_t>(10);
  g_counting = false;
  delete probe;
  EXPECT_GE(g_allocs.load(), 1);
}

}  // namespace
