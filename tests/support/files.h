// Test file helpers: committed fixtures, scratch directories, whole-file I/O.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

// Path of a committed fixture below tests/fixtures.
std::string FixturePath(const std::string& relative);
// Reads a whole file; empty on failure (*ok false).
std::vector<uint8_t> ReadFileBytes(const std::string& path, bool* ok = nullptr);
// Reads a source a test stream is made of: false, with *error saying which,
// when the file cannot be read or is empty.
bool ReadSourceFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);
bool WriteFileBytes(const std::string& path, const void* data, size_t size);
// A fresh empty directory for the calling test, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vt::test
