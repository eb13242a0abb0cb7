// The library's boundary: what libveltrane.so exports and needs, and that the
// public header stands alone as strict C89, C99 and C++11, with examples that compile.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "peer.h"

namespace {

using vt::test::RunPeer;

// The functions the public header declares, in the form "VELTRA_API <type> VELTRA_Name(".
std::set<std::string> DeclaredExports() {
  std::set<std::string> names;
  const std::vector<uint8_t> bytes = vt::test::ReadFileBytes(VT_PUBLIC_HEADER_DIR "/veltrane.h");
  const std::string text(bytes.begin(), bytes.end());
  const std::regex decl(R"(VELTRA_API\s+[A-Za-z_0-9]+\s*\*?\s*(VELTRA_[A-Za-z_0-9]+)\s*\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(Boundary, ExportsExactlyTheDeclaredVeltraNames) {
  auto r = RunPeer({"nm", "-D", "--defined-only", VT_LIBRARY_PATH});
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::set<std::string> exported;
  while (std::getline(in, line)) {
    // "<address> <type> <name>"
    std::istringstream words(line);
    std::string addr, type, name;
    if (!(words >> addr >> type >> name)) continue;
    EXPECT_EQ(name.rfind("VELTRA_", 0), 0u) << "exported: " << name;
    exported.insert(name);
  }
  EXPECT_EQ(exported, DeclaredExports());
}

TEST(Boundary, NeedsNoFfmpegLibrary) {
  auto r = RunPeer({"readelf", "-d", VT_LIBRARY_PATH});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out.find("libav"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libsw"), std::string::npos) << r.out;
}

// The header stands alone in strict C89, C99 and C++11, warnings as errors.
TEST(Boundary, PublicHeaderBuildsInStrictC89C99AndCxx11) {
  struct Row {
    const char* compiler;
    const char* standard;
    const char* file;
  } rows[] = {
      {VT_C_COMPILER, "-std=c89", "h.c"},
      {VT_C_COMPILER, "-std=c99", "h.c"},
      {VT_CXX_COMPILER, "-std=c++11", "h.cpp"},
  };
  for (const Row& r : rows) {
    vt::test::ScratchDir dir;
    const std::string src = dir.file(r.file);
    const std::string text = "#include \"veltrane.h\"\nint main(void) { return 0; }\n";
    ASSERT_TRUE(vt::test::WriteFileBytes(src, text.data(), text.size()));
    auto run = RunPeer({r.compiler, r.standard, "-pedantic", "-Wall", "-Wextra", "-Werror", "-I" VT_PUBLIC_HEADER_DIR,
                        "-c", src, "-o", dir.file("h.o")});
    EXPECT_TRUE(run.ok()) << r.standard << "\n" << run.err;
  }
}

// Each example of the header's guide, between "---- example: <name> ----" and
// "---- end of example ----", compiles by itself as C99.
TEST(Boundary, HeaderGuideExamplesCompile) {
  const std::vector<uint8_t> bytes = vt::test::ReadFileBytes(VT_PUBLIC_HEADER_DIR "/veltrane.h");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::pair<std::string, std::string>> examples;
  std::string line;
  bool inside = false;
  const std::regex begin(R"(^ \* ---- example: (.+) ----$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!inside && std::regex_match(line, m, begin)) {
      examples.emplace_back(m[1], std::string());
      inside = true;
    } else if (inside && line == " * ---- end of example ----") {
      inside = false;
    } else if (inside) {
      ASSERT_EQ(line.rfind(" *", 0), 0u) << line;
      examples.back().second += (line.size() > 3 ? line.substr(3) : std::string()) + "\n";
    }
  }
  EXPECT_FALSE(inside) << "an example without its end";
  ASSERT_FALSE(examples.empty());
  for (const auto& e : examples) {
    vt::test::ScratchDir dir;
    const std::string src = dir.file("example.c");
    ASSERT_TRUE(vt::test::WriteFileBytes(src, e.second.data(), e.second.size()));
    // -Wno-unused-function: an example shows functions without a caller.
    auto run = RunPeer({VT_C_COMPILER, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-Wno-unused-function",
                        "-I" VT_PUBLIC_HEADER_DIR, "-c", src, "-o", dir.file("example.o")});
    EXPECT_TRUE(run.ok()) << e.first << "\n" << run.err << "\n" << e.second;
  }
}

}  // namespace
