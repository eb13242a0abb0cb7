/*
 * Cuts a raw H.264 byte stream into access units at their delimiters, and reads a frame's kind
 * back from the delimiter it starts with.
 */
#include "mx_test_util.h"

#include "bitstream/start_code.h"

namespace mxtest {

std::vector<std::vector<uint8_t>> SplitAtAud(const std::vector<uint8_t>& s) {
  std::vector<size_t> cuts;
  size_t pos = 0;
  for (;;) {
    unsigned len = 0;
    const size_t at = vt::FindStartCode(s.data(), s.size(), pos, &len);
    if (len == 0 || at + len >= s.size()) break;
    // The low five bits of the byte after the start code are the NAL unit type; 9 is the
    // delimiter.
    if ((s[at + len] & 0x1F) == 9) cuts.push_back(at);
    pos = at + len;
  }
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // The last frame runs to the end of the stream; bytes before the first delimiter are dropped.
    const size_t end = i + 1 < cuts.size() ? cuts[i + 1] : s.size();
    frames.emplace_back(s.begin() + static_cast<long>(cuts[i]), s.begin() + static_cast<long>(end));
  }
  return frames;
}

uint32_t AudKind(const std::vector<uint8_t>& f) {
  unsigned len = 0;
  const size_t at = vt::FindStartCode(f.data(), f.size(), 0, &len);
  const uint32_t pic = f[at + len + 1] >> 5;
  return pic == 0 ? 1u : (pic == 1 ? 2u : 3u);
}

}  // namespace mxtest
