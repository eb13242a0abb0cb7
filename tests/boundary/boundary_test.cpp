// The library's boundary: what libveltrane.so exports and needs, and that the
// public header stands alone as strict C99.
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

TEST(Boundary, PublicHeaderBuildsAsStrictC99) {
  vt::test::ScratchDir dir;
  const std::string src = dir.file("h.c");
  const std::string text = "#include \"veltrane.h\"\nint main(void) { return 0; }\n";
  ASSERT_TRUE(vt::test::WriteFileBytes(src, text.data(), text.size()));
  auto r = RunPeer({VT_C_COMPILER, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                    "-I" VT_PUBLIC_HEADER_DIR, "-c", src, "-o", dir.file("h.o")});
  EXPECT_TRUE(r.ok()) << r.err;
}

}  // namespace
