// Writes an elementary source as JT/T 1078 RTP packets, each behind a
// 2-byte big-endian length, for the seeds of the JT/T 1078 targets: video
// (.h264, .h265) in bodies of 950 bytes, four to a frame with the marker on
// the last; audio (.alaw, .aac) in bodies of 320 bytes. Usage:
// rtpjt_seed FILE [long] > OUT  ("long": 10-byte SIM numbers)
#include <cstdio>
#include <cstring>
#include <string>

#include "files.h"
#include "rtpjt_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string path = argv[1];
  bool ok = false;
  const jttest::Bytes src = vt::test::ReadFileBytes(path, &ok);
  if (!ok) return 1;
  auto ends = [&](const char* ext) {
    return path.size() >= std::strlen(ext) && path.compare(path.size() - std::strlen(ext), std::string::npos, ext) == 0;
  };
  const bool video = ends(".h264") || ends(".h265");
  jttest::PacketFields f;
  f.long_sim = argc > 2 && std::strcmp(argv[2], "long") == 0;
  f.pt = ends(".h265") ? 99 : ends(".h264") ? 98 : ends(".aac") ? 19 : 6;
  const size_t body = video ? 950 : 320;
  jttest::Bytes out;
  size_t k = 0;
  for (size_t off = 0; off < src.size() && out.size() < 200000; off += body, ++k) {
    const size_t n = src.size() - off < body ? src.size() - off : body;
    jttest::Bytes b(src.begin() + long(off), src.begin() + long(off + n));
    if (f.pt == 19) {
      const jttest::Bytes au = jttest::AuHeader(uint32_t(n));
      b.insert(b.begin(), au.begin(), au.end());
    }
    const size_t in_frame = video ? k % 4 : 0;
    f.data_type = video ? (k % 100 < 4 ? jttest::kVideoI : jttest::kVideoP) : jttest::kAudio;
    f.sub_mark = !video ? jttest::kAtomic : in_frame == 0 ? jttest::kFirst : in_frame == 3 ? jttest::kLast
                                                                                            : jttest::kMiddle;
    f.marker = !video || in_frame == 3;
    const jttest::Bytes p = jttest::Packet(f, b);
    out.push_back(uint8_t(p.size() >> 8));
    out.push_back(uint8_t(p.size()));
    out.insert(out.end(), p.begin(), p.end());
    ++f.seq;
    if (f.marker) f.ts += 40;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
