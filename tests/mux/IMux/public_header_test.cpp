// The public header builds as strict C99 and as C++17 with its layouts
// asserted in both.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "peer.h"

namespace {

TEST(PublicHeader, BuildsAsC99AndCxx17) {
  vt::test::ScratchDir dir;
  struct Case {
    const char* compiler;
    const char* language;
    const char* standard;
  } cases[] = {
      {VT_C_COMPILER, "c", "-std=c99"},
      {VT_CXX_COMPILER, "c++", "-std=c++17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    auto r = vt::test::RunPeer({c.compiler, "-x", c.language, c.standard, "-pedantic", "-Wall",
                                "-Wextra", "-Werror", "-I" VT_PUBLIC_HEADER_DIR, "-c",
                                VT_LAYOUT_SOURCE, "-o", dir.file("layout.o")});
    EXPECT_TRUE(r.ok()) << r.err;
  }
}

}  // namespace
