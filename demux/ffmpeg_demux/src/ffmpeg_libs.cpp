/*
 * Loads FFmpeg's shared libraries with dlopen, compares their major versions with those of the
 * headers compiled in, and fills the caller's function pointers through dlsym. LoadLibs works in
 * that order; once loading has begun, a failure at any step goes through FreeLibs and leaves the
 * set empty. The file name, version and handle tables are all indexed by the Lib enum, so their
 * order must match it. ReadFromWindow stands apart: it is the callback that feeds a custom FFmpeg
 * input from the caller's buffer.
 */
#include "ffmpeg_libs.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
}

// Two steps are needed: VT_STR expands its argument before VT_STR2 quotes it. With a major of 59
// this gives "59"; a direct # would give the macro's name.
#define VT_STR2(x) #x
#define VT_STR(x) VT_STR2(x)

namespace vt::ff {
namespace {

constexpr size_t kPathSize = 512;

const char* const kNames[kLibCount] = {
    "libavformat.so." VT_STR(LIBAVFORMAT_VERSION_MAJOR),
    "libavcodec.so." VT_STR(LIBAVCODEC_VERSION_MAJOR),
    "libavutil.so." VT_STR(LIBAVUTIL_VERSION_MAJOR),
};
const uint32_t kMajors[kLibCount] = {LIBAVFORMAT_VERSION_MAJOR, LIBAVCODEC_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR};
const char* const kVersionFns[kLibCount] = {"avformat_version", "avcodec_version", "avutil_version"};

// A library's dependencies come first, so that each one the next needs is
// already in the process under its soname.
const Lib kLoadOrder[kLibCount] = {kAvutil, kAvcodec, kAvformat};

void Print(const char* fmt, const char* text) {
  std::printf(fmt, text);
  std::fflush(stdout);
}

}  // namespace

const char* LibFileName(Lib lib) { return kNames[lib]; }
uint32_t LibHeaderMajor(Lib lib) { return kMajors[lib]; }

int ReadFromWindow(void* opaque, uint8_t* buf, int size) {
  auto* w = static_cast<ReadWindow*>(opaque);
  if (w == nullptr || buf == nullptr) return AVERROR_INVALIDDATA;
  uint32_t n = w->left;
  if (size >= 0 && static_cast<uint32_t>(size) < n) n = static_cast<uint32_t>(size);
  // A size of 0 ends here too. FFmpeg expects AVERROR_EOF from a read callback at the end, not a
  // count of 0.
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, w->pos, n);
  w->pos += n;
  w->left -= n;
  return static_cast<int>(n);
}

void FreeLibs(LibSet* set) {
  for (void*& h : set->h) {
    if (h != nullptr) dlclose(h);
    h = nullptr;
  }
}

uint32_t LoadLibs(const LoaderStyle& style, const char* dir, size_t dir_len, LibSet* set, const Symbol* syms,
                  size_t sym_count) {
  if (dir == nullptr) dir_len = 0;
  // Runs before the old set is freed, so this refusal leaves it loaded. A length of 480 passes and
  // 481 does not; the 32 spare bytes hold the slash, the file name and the terminating null.
  if (dir_len + 32 > kPathSize) return style.too_long;
  dir_len = dir_len == 0 ? 0 : strnlen(dir, dir_len);
  FreeLibs(set);

  for (Lib lib : kLoadOrder) {
    if (lib == kAvcodec && !style.with_codec) continue;
    char path[kPathSize];
    if (dir_len != 0) {
      std::memcpy(path, dir, dir_len);
      path[dir_len] = '/';
      std::snprintf(path + dir_len + 1, kPathSize - dir_len - 1, "%s", kNames[lib]);
    } else {
      std::snprintf(path, kPathSize, "%s", kNames[lib]);
    }
    // Paths are bytes: one attempt, no conversion.
    set->h[lib] = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (set->h[lib] == nullptr) {
      if (style.attempt != nullptr) {
        // Read before FreeLibs runs, because a later dlclose can replace the message.
        const char* why = dlerror();
        Print(style.attempt, why != nullptr ? why : "unknown");
      }
      std::printf("%s: %s load error!\n", style.fail, path);
      std::fflush(stdout);
      FreeLibs(set);
      return style.lib_missing;
    }
  }

  // A library of another major version has another ABI, whatever names it
  // exports: it counts as one that did not load.
  uint32_t versions[kLibCount] = {0, 0, 0};
  for (uint32_t i = 0; i < kLibCount; ++i) {
    if (set->h[i] == nullptr) continue;
    auto fn = reinterpret_cast<unsigned (*)(void)>(dlsym(set->h[i], kVersionFns[i]));
    if (fn == nullptr) {
      std::printf("%s: %s load error!\n", style.fail, kVersionFns[i]);
      std::fflush(stdout);
      FreeLibs(set);
      return style.fn_missing;
    }
    versions[i] = fn();
    // The version is packed as major, minor and micro: 0x3B1B64 is 59.27.100, and the shift leaves
    // 59.
    if ((versions[i] >> 16) != kMajors[i]) {
      std::printf("%s: %s load error! version %u.%u.%u, expected major %u\n", style.fail, kNames[i],
                  versions[i] >> 16, (versions[i] >> 8) & 0xFFu, versions[i] & 0xFFu, kMajors[i]);
      std::fflush(stdout);
      FreeLibs(set);
      return style.lib_missing;
    }
  }

  for (size_t i = 0; i < sym_count; ++i) {
    // A symbol from a library that the style left out counts as missing.
    void* p = set->h[syms[i].lib] != nullptr ? dlsym(set->h[syms[i].lib], syms[i].name) : nullptr;
    if (p == nullptr) {
      std::printf("%s: %s load error!\n", style.fail, syms[i].name);
      std::fflush(stdout);
      // The slots filled so far point into libraries about to be closed, so they go back to null.
      // The failing slot has not been written.
      for (size_t j = 0; j < i; ++j) *syms[j].slot = nullptr;
      FreeLibs(set);
      return style.fn_missing;
    }
    *syms[i].slot = p;
  }

  if (style.ok != nullptr) {
    for (uint32_t i = 0; i < kLibCount; ++i) {
      if (set->h[i] == nullptr) continue;
      std::printf("%s: %s load OK, version: %u.%u.%u\n", style.ok, kNames[i], versions[i] >> 16,
                  (versions[i] >> 8) & 0xFFu, versions[i] & 0xFFu);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace vt::ff
