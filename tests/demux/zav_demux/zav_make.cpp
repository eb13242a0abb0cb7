// Writes an own-format stream from elementary sources (tests/fixtures/zav/make.sh):
//   zav_make OUT VIDEO.h264 PTS|- alaw|aac|none AUDIO|- [WIDTHxHEIGHT]
// PTS lists "<ms> <K|->" per video frame in decode order; "-" stamps the
// frames 40 ms apart.
#include <cstdio>
#include <cstring>
#include <string>

#include "files.h"
#include "zav_source.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s OUT VIDEO.h264 PTS|- alaw|aac|none AUDIO|- [WIDTHxHEIGHT]\n", argv[0]);
    return 2;
  }
  zavtest::Source s;
  s.video = argv[2];
  if (std::strcmp(argv[3], "-") != 0) s.pts = argv[3];
  const std::string kind = argv[4];
  s.audio_kind = kind == "alaw" ? zavtest::AudioKind::kAlaw : kind == "aac" ? zavtest::AudioKind::kAac
                                                                           : zavtest::AudioKind::kNone;
  s.audio = argv[5];
  unsigned w = 0, h = 0;
  if (argc > 6 && std::sscanf(argv[6], "%ux%u", &w, &h) == 2) {
    s.width = uint16_t(w);
    s.height = uint16_t(h);
  }
  const zavtest::Made m = zavtest::MakeZav(s);
  if (!m.ok) {
    std::fprintf(stderr, "zav_make: %s\n", m.error.c_str());
    return 1;
  }
  if (!vt::test::WriteFileBytes(argv[1], m.stream.data(), m.stream.size())) {
    std::fprintf(stderr, "zav_make: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
