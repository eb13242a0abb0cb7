// The NAL units of an Annex B access unit, without their start codes: what
// RTP carries of it (a reader gives every unit back behind a 4-byte code).
#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/start_code.h"

namespace vt::test {

inline std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& au) {
  std::vector<std::vector<uint8_t>> out;
  unsigned code = 0;
  size_t at = vt::FindStartCode(au.data(), au.size(), 0, &code);
  while (code != 0) {
    const size_t begin = at + code;
    unsigned next_code = 0;
    const size_t next = vt::FindStartCode(au.data(), au.size(), begin, &next_code);
    out.emplace_back(au.begin() + long(begin), au.begin() + long(next_code != 0 ? next : au.size()));
    at = next;
    code = next_code;
  }
  return out;
}

}  // namespace vt::test
