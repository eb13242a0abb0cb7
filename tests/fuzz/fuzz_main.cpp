// The libFuzzer entry point of a target binary: the one target linked in.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vt::fuzz::Target* const target = [] {
    if (vt::fuzz::Targets().size() != 1) {
      std::fprintf(stderr, "a fuzz binary links exactly one target, not %zu\n", vt::fuzz::Targets().size());
      std::abort();
    }
    return &vt::fuzz::Targets().front();
  }();
  vt::fuzz::RunTarget(*target, data, size);
  return 0;
}
