// The write system calls of a process so far, from /proc/<pid>/io.
#pragma once

#include <cstdio>
#include <string>

namespace vt::test {

// syscw of /proc/<pid>/io ("self" for this process); -1 when unreadable.
inline long WriteCalls(const std::string& pid = "self") {
  FILE* f = std::fopen(("/proc/" + pid + "/io").c_str(), "r");
  if (f == nullptr) return -1;
  char line[128];
  long n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "syscw: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

}  // namespace vt::test
