// Linked into test programs that use the real FFmpeg libraries: the program
// keeps a reference of its own to them, so what they and their dependencies
// allocate for themselves stays reachable when the code under test frees its
// references. Leak checks then report only what the code under test leaks.
#include <dlfcn.h>

#include <initializer_list>

namespace {

struct Resident {
  Resident() {
    for (const char* lib : {"libavutil.so.57", "libavcodec.so.59", "libavformat.so.59"}) dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  }
} g_resident;

}  // namespace
