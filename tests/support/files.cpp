/*
 * Reads and writes whole files through C stdio and gives each ScratchDir a temporary directory of
 * its own.
 */
#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifndef VT_FIXTURE_DIR
#error "VT_FIXTURE_DIR must name tests/fixtures"
#endif

namespace vt::test {

std::string FixturePath(const std::string& relative) {
  return std::string(VT_FIXTURE_DIR) + "/" + relative;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path, bool* ok) {
  std::vector<uint8_t> data;
  if (ok) *ok = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike. After an error the bytes read so
  // far are still returned, with *ok false.
  bool good = !std::ferror(f);
  std::fclose(f);
  if (ok) *ok = good;
  return data;
}

bool ReadSourceFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  bool ok = false;
  *out = ReadFileBytes(path, &ok);
  if (ok && !out->empty()) return true;
  *error = "cannot read " + path;
  return false;
}

bool WriteFileBytes(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool good = size == 0 || std::fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered data may fail only then.
  return std::fclose(f) == 0 && good;
}

ScratchDir::ScratchDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/vt_test_XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, terminated copy.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  const char* p = mkdtemp(tmpl.data());
  path_ = p ? p : std::string();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vt::test
