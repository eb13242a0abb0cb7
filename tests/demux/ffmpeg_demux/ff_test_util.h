// Helpers of the tests of the FFmpeg road: what the process has mapped, where
// the system keeps a library, and absolute times.
#pragma once
#include <link.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "bitstream/frame_records.h"

namespace fftest {

// Shared objects of the process whose path lies under a folder.
inline int MappedUnder(const std::string& folder) {
  struct Ctx {
    const std::string* folder;
    int count;
  } ctx{&folder, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info->dlpi_name != nullptr && std::string(info->dlpi_name).rfind(*c->folder, 0) == 0) ++c->count;
        return 0;
      },
      &ctx);
  return ctx.count;
}

// The real path of a library the system's search finds; empty when none.
inline std::string SystemLibPath(const char* soname) {
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    const std::string p = std::string(d) + "/" + soname;
    struct stat st{};
    if (stat(p.c_str(), &st) == 0) return p;
  }
  return "";
}

inline GlobalTime16 Time16(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                           uint16_t ms = 0) {
  GlobalTime16 t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

}  // namespace fftest
