// Inputs of the benchmarks: large files that a fixture script makes on first
// use (`make.sh bench DIR`) into the build's bench_data folder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt::bench {

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

// The file `name` of VT_BENCH_DATA_DIR; when missing, runs
// tests/fixtures/<area>/make.sh bench <dir> once to make it. Empty on failure.
inline std::vector<uint8_t> Input(const char* area, const char* name) {
  const std::string dir = VT_BENCH_DATA_DIR;
  const std::string path = dir + "/" + name;
  std::vector<uint8_t> data = ReadAll(path);
  if (data.empty()) {
    std::string cmd = std::string("bash '") + VT_FIXTURE_DIR + "/" + area + "/make.sh' bench '" + dir + "'";
    if (std::system(cmd.c_str()) == 0) data = ReadAll(path);
  }
  return data;
}

}  // namespace vt::bench
