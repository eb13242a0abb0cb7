// The library's boundary: what libveltrane.so exports and needs, and that the
// public header stands alone as strict C99.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "files.h"
#include "peer.h"

namespace {

using vt::test::RunPeer;

TEST(Boundary, ExportsOnlyVeltraNames) {
  auto r = RunPeer({"nm", "-D", "--defined-only", VT_LIBRARY_PATH});
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // "<address> <type> <name>"
    std::istringstream words(line);
    std::string addr, type, name;
    if (!(words >> addr >> type >> name)) continue;
    EXPECT_EQ(name.rfind("VELTRA_", 0), 0u) << "exported: " << name;
  }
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
