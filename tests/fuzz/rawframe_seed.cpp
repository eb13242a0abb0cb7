// Writes an Annex-B H.264 or H.265 file (.h264, .h265) as raw-frame records
// for the seeds of the raw-frame input roads: for each access unit a
// VIDEO_PARA record (56 bytes: frame number, time, 25 fps) and a VIDEO_DATA
// record with its bytes, each behind its type byte (0 and 1, the rows of the
// target's record table) and a 2-byte big-endian length.
// Usage: rawframe_seed FILE > OUT
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/start_code.h"
#include "files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Offsets of the start codes (a zero in front counts with them).
std::vector<size_t> StartCodes(const Bytes& b) {
  std::vector<size_t> at;
  unsigned len = 0;
  for (size_t i = vt::FindStartCode(b.data(), b.size(), 0, &len); len != 0;
       i = vt::FindStartCode(b.data(), b.size(), i + len, &len))
    at.push_back(i);
  return at;
}

void Put(Bytes* out, uint8_t type, const uint8_t* p, size_t n) {
  out->push_back(type);
  out->push_back(uint8_t(n >> 8));
  out->push_back(uint8_t(n));
  out->insert(out->end(), p, p + n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  bool ok = false;
  const Bytes src = vt::test::ReadFileBytes(path, &ok);
  if (!ok) return 1;
  const bool hevc = path.size() > 5 && path.compare(path.size() - 5, 5, ".h265") == 0;
  const std::vector<size_t> codes = StartCodes(src);
  // An access unit opens at a delimiter, at a parameter set or SEI behind a
  // picture unit, or at a first slice behind one.
  std::vector<size_t> units;
  bool after_picture = false;
  for (size_t c : codes) {
    const size_t h = c + (src[c + 2] == 1 ? 3 : 4);
    if (h + 2 >= src.size()) break;
    const uint32_t type = hevc ? (src[h] >> 1) & 0x3F : src[h] & 0x1F;
    const bool vcl = hevc ? type <= 21 : (type == 1 || type == 5);
    const bool first = vcl && (src[h + (hevc ? 2 : 1)] & 0x80) != 0;
    const bool delimiter = hevc ? type == 35 : type == 9;
    const bool params = hevc ? (type >= 32 && type <= 34) || type == 39 : type >= 6 && type <= 8;
    if (units.empty() || delimiter || (after_picture && (params || first))) units.push_back(c);
    if (vcl) after_picture = true;
    if (delimiter || params) after_picture = false;
  }
  Bytes out;
  for (size_t i = 0; i < units.size() && out.size() < 200000; ++i) {
    const size_t end = i + 1 < units.size() ? units[i + 1] : src.size();
    const size_t n = end - units[i];
    if (n > 0xFFFF) continue;
    uint32_t para[14] = {};
    para[0] = uint32_t(i);       // frame number
    para[1] = uint32_t(i * 40);  // time stamp, ms
    const float rate = 25.0f;
    std::memcpy(&para[2], &rate, sizeof rate);
    const uint32_t date[7] = {2026, 1, 2, 3, 4, 5, 0};
    std::memcpy(&para[4], date, sizeof date);
    para[12] = 320;
    para[13] = 240;
    Put(&out, 0, reinterpret_cast<const uint8_t*>(para), sizeof para);
    Put(&out, 1, src.data() + units[i], n);
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
