// Writes a DHAV stream from elementary sources (tests/fixtures/dhav/make.sh):
//   dhav_make OUT VIDEO h264|h265 WIDTHxHEIGHT ALAW|- [plain]
// "plain" leaves out the chunks that carry no media.
#include <cstdio>
#include <cstring>
#include <string>

#include "dhav_source.h"
#include "files.h"

int main(int argc, char** argv) {
  unsigned w = 0, h = 0;
  if (argc < 6 || std::sscanf(argv[4], "%ux%u", &w, &h) != 2) {
    std::fprintf(stderr, "usage: %s OUT VIDEO h264|h265 WIDTHxHEIGHT ALAW|- [plain]\n", argv[0]);
    return 2;
  }
  dhavtest::Source s;
  s.video = argv[2];
  s.hevc = std::strcmp(argv[3], "h265") == 0;
  s.width = uint16_t(w);
  s.height = uint16_t(h);
  if (std::strcmp(argv[5], "-") != 0) s.alaw = argv[5];
  s.extra_chunks = !(argc > 6 && std::strcmp(argv[6], "plain") == 0);
  const dhavtest::Made m = dhavtest::MakeDhav(s);
  if (!m.ok) {
    std::fprintf(stderr, "dhav_make: %s\n", m.error.c_str());
    return 1;
  }
  if (!vt::test::WriteFileBytes(argv[1], m.stream.data(), m.stream.size())) {
    std::fprintf(stderr, "dhav_make: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
