/*
 * Collects the clock, PTS and DTS values of a program or transport stream in file order, then
 * checks that order. ReadMpeg2Timing clears *ok and hands the bytes to ReadPs or ReadTs. Each sets
 * it true only after its walk has run through, so an early return gives the events found so far
 * with *ok still false. Both read PES headers through VideoPes, so CheckMpeg2Timing can judge
 * either kind of stream from the same events.
 */
#include "mpeg2_timing.h"

#include <sstream>

namespace vt::test {

namespace {

// A 33-bit PTS or DTS field of 5 bytes.
uint64_t TimeField(const uint8_t* p) {
  // The 33 bits lie as 3, 8, 7, 8 and 7, and the shifts drop the marker bits between them. Bytes
  // 21 00 05 BF 21 give (2 << 15) + (191 << 7) + 16 = 90000, one second.
  return (uint64_t(p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 | uint64_t(p[3]) << 7 |
         (p[4] >> 1);
}

// The time fields of a PES header at p (n bytes readable); false for a
// stream id that is no video or a header cut short.
bool VideoPes(const uint8_t* p, size_t n, Mpeg2TimeEvent* e) {
  if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xE0 || p[3] > 0xEF) return false;
  const uint32_t flags = p[7] >> 6;
  if (flags < 2) return false;  // a continuation packet without time stamps
  if (n < 9 + size_t(flags == 3 ? 10 : 5)) return false;
  e->kind = Mpeg2TimeEvent::kVideoPes;
  e->pts = TimeField(p + 9);
  e->has_dts = flags == 3;
  e->dts = e->has_dts ? TimeField(p + 14) : e->pts;
  return true;
}

std::vector<Mpeg2TimeEvent> ReadPs(const std::vector<uint8_t>& d, bool* ok) {
  std::vector<Mpeg2TimeEvent> out;
  size_t i = 0;
  while (i + 4 <= d.size() && !(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xBA)) ++i;
  while (i + 4 <= d.size()) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) return out;
    const uint8_t id = d[i + 3];
    if (id == 0xB9) break;
    if (id == 0xBA) {
      if (i + 14 > d.size() || (d[i + 4] & 0xC0) != 0x40) return out;
      const uint8_t* p = &d[i + 4];
      Mpeg2TimeEvent e{Mpeg2TimeEvent::kClock};
      e.clock = (uint64_t(p[0] >> 3) & 7) << 30 | uint64_t(p[0] & 3) << 28 | uint64_t(p[1]) << 20 |
                uint64_t(p[2] >> 3) << 15 | uint64_t(p[2] & 3) << 13 | uint64_t(p[3]) << 5 | (p[4] >> 3);
      out.push_back(e);
      // The low three bits of byte 13 count stuffing bytes: 0xFA means 2, so the next start code
      // must stand 16 bytes on.
      i += 14 + (d[i + 13] & 7);
      continue;
    }
    if (i + 6 > d.size()) return out;
    const size_t len = size_t(d[i + 4]) << 8 | d[i + 5];
    Mpeg2TimeEvent e{};
    if (VideoPes(&d[i], d.size() - i, &e)) out.push_back(e);
    i += 6 + len;
  }
  *ok = true;
  return out;
}

std::vector<Mpeg2TimeEvent> ReadTs(const std::vector<uint8_t>& d, bool* ok) {
  std::vector<Mpeg2TimeEvent> out;
  size_t i = 0;
  while (i + 189 <= d.size() && !(d[i] == 0x47 && d[i + 188] == 0x47)) ++i;
  for (; i + 188 <= d.size(); i += 188) {
    const uint8_t* p = &d[i];
    if (p[0] != 0x47) return out;
    size_t at = 4;
    if (p[3] & 0x20) {
      const size_t af = p[4];
      if (af > 183) return out;
      if (af >= 7 && (p[5] & 0x10)) {
        Mpeg2TimeEvent e{Mpeg2TimeEvent::kClock};
        e.clock = uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 |
                  (p[10] >> 7);
        out.push_back(e);
      }
      at = 5 + af;
    }
    Mpeg2TimeEvent e{};
    // A PES header is looked for only where a payload unit starts, and it must fit in this packet.
    // An adaptation field of 183 bytes puts at on 188, which leaves no payload.
    if ((p[1] & 0x40) && (p[3] & 0x10) && at < 188 && VideoPes(p + at, 188 - at, &e)) out.push_back(e);
  }
  *ok = true;
  return out;
}

}  // namespace

std::vector<Mpeg2TimeEvent> ReadMpeg2Timing(const std::vector<uint8_t>& data, bool ts, bool* ok) {
  *ok = false;
  return ts ? ReadTs(data, ok) : ReadPs(data, ok);
}

std::string CheckMpeg2Timing(const std::vector<Mpeg2TimeEvent>& events) {
  std::ostringstream why;
  bool have_clock = false, have_decode = false;
  uint64_t clock = 0, decode = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Mpeg2TimeEvent& e = events[i];
    if (e.kind == Mpeg2TimeEvent::kClock) {
      if (have_clock && e.clock < clock) {
        why << "event " << i << ": the clock goes back from " << clock << " to " << e.clock;
        return why.str();
      }
      have_clock = true;
      clock = e.clock;
      continue;
    }
    if (e.dts > e.pts) {
      why << "event " << i << ": DTS " << e.dts << " after PTS " << e.pts;
      return why.str();
    }
    // This catches reordered video written without DTS: a picture with PTS 10800 followed by one
    // with only PTS 3600 counts as decode time going back.
    if (have_decode && e.dts < decode) {
      why << "event " << i << ": decode time goes back from " << decode << " to " << e.dts
          << (e.has_dts ? "" : " (PTS without DTS)");
      return why.str();
    }
    if (have_clock && clock > e.dts) {
      why << "event " << i << ": clock " << clock << " passes the decode time " << e.dts;
      return why.str();
    }
    have_decode = true;
    decode = e.dts;
  }
  return std::string();
}

}  // namespace vt::test
