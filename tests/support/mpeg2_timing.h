// The clock of a program or transport stream as written: the SCR of every
// pack header (PS) or the PCR of every adaptation field (TS), and the PTS
// and DTS of every video PES header, in the order they stand in the file.
// Bytes before the first pack or sync byte (a media header) are passed over.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

struct Mpeg2TimeEvent {
  enum Kind { kClock, kVideoPes } kind;
  uint64_t clock = 0;  // SCR or PCR base, 90 kHz
  uint64_t pts = 0;    // 90 kHz
  uint64_t dts = 0;    // the PTS when the header has no DTS
  bool has_dts = false;
};

// ts: transport stream (else program stream). ok is false when the bytes do
// not parse as such a stream.
std::vector<Mpeg2TimeEvent> ReadMpeg2Timing(const std::vector<uint8_t>& data, bool ts, bool* ok);

// The rules reordered video needs: decode times (DTS, or the PTS without
// one) never go back and never pass their PTS; the SCR or PCR never goes back
// and never passes the decode time of the video PES behind it. Empty when
// they hold, else the first breach.
std::string CheckMpeg2Timing(const std::vector<Mpeg2TimeEvent>& events);

}  // namespace vt::test
