// Builders of small MPEG-2, MPEG-4 Part 2, SVAC and JPEG pieces for the
// analysis and splitter tests. Payload bits come from the shared bit writer;
// filler bytes hold no zero, so no start code appears by chance.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "va_test_util.h"

namespace vt::test {

inline Bytes Filler(size_t n, uint8_t value = 0x5A) { return Bytes(n, value); }

// ---- MPEG-2 video ----
namespace m2v {

inline Bytes SequenceHeader(uint32_t width, uint32_t height) {
  Rbsp r;
  r.u(12, width).u(12, height).u(4, 1).u(4, 3).u(18, 0x3FFFF).u(1, 1).u(10, 112).u(1, 0).u(1, 0).u(1, 0);
  return Cat({{0, 0, 1, 0xB3}, r.raw()});
}
inline Bytes SequenceExtension() { return {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00}; }
inline Bytes Gop() { return {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40}; }
// picture_coding_type 1 I, 2 P, 3 B.
inline Bytes Picture(uint32_t coding_type, uint32_t temporal_reference = 0) {
  Rbsp r;
  r.u(10, temporal_reference).u(3, coding_type).u(16, 0xFFFF).u(3, 7);
  return Cat({{0, 0, 1, 0x00}, r.raw()});
}
// picture_structure 1 top field, 2 bottom field, 3 frame.
inline Bytes PictureCodingExtension(uint32_t structure) {
  return {0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure), 0x80, 0x80};
}
inline Bytes Slices(unsigned count = 3) {
  Bytes out;
  for (unsigned i = 1; i <= count; ++i) out = Cat({out, {0, 0, 1, static_cast<uint8_t>(i)}, Filler(40)});
  return out;
}
inline Bytes SequenceEnd() { return {0, 0, 1, 0xB7}; }
// A frame picture: [sequence header and extension][GOP] picture, coding
// extension and slices.
inline Bytes Frame(uint32_t coding_type, bool sequence, uint32_t width = 320, uint32_t height = 240) {
  Bytes out;
  if (sequence) out = Cat({SequenceHeader(width, height), SequenceExtension(), Gop()});
  return Cat({out, Picture(coding_type), PictureCodingExtension(3), Slices()});
}

}  // namespace m2v

// ---- MPEG-4 Part 2 ----
namespace m4v {

struct Vol {
  uint32_t resolution = 25;
  bool fixed = true;
  uint32_t increment = 1;
  uint32_t width = 320, height = 240;
  uint32_t shape = 0;
};

inline unsigned IncrementBits(uint32_t resolution) {
  unsigned n = 0;
  while ((resolution - 1) >> n) ++n;
  return n == 0 ? 1 : n;
}

inline Bytes VolHeader(const Vol& v) {
  Rbsp r;
  r.u(1, 0).u(8, 1);        // random_accessible_vol, video_object_type_indication
  r.u(1, 1).u(4, 2).u(3, 1);  // is_object_layer_identifier, verid 2, priority
  r.u(4, 1);                // aspect_ratio_info
  r.u(1, 1).u(2, 1).u(1, 0).u(1, 0);  // vol_control_parameters: chroma 4:2:0, low_delay 0, no vbv
  r.u(2, v.shape).u(1, 1).u(16, v.resolution).u(1, 1);
  r.u(1, v.fixed ? 1 : 0);
  if (v.fixed) r.u(IncrementBits(v.resolution), v.increment);
  if (v.shape == 0) r.u(1, 1).u(13, v.width).u(1, 1).u(13, v.height).u(1, 1);
  r.u(1, 0).u(1, 1).u(8, 0xAA);  // interlaced, obmc_disable, more fields
  return Cat({{0, 0, 1, 0x20}, r.done()});
}
inline Bytes Headers(const Vol& v) {
  return Cat({{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00}, VolHeader(v), {0, 0, 1, 0xB3, 0x11, 0x22, 0x33}});
}
// vop_coding_type 0 I, 1 P, 2 B, 3 S.
inline Bytes Vop(uint32_t coding_type, size_t size = 60) {
  return Cat({{0, 0, 1, 0xB6, static_cast<uint8_t>((coding_type << 6) | 0x15)}, Filler(size)});
}

}  // namespace m4v

// ---- SVAC ----
namespace svac {

enum : uint8_t { kSlice = 1, kIdr = 2, kSequence = 7, kPps = 8, kBlock = 9 };

inline Bytes Unit(uint8_t type, bool extended, const Bytes& payload) {
  const uint8_t h = static_cast<uint8_t>((extended ? 0x80 : 0) | (type << 2) | 0x01);
  return Cat({{0, 0, 0, 1, h}, payload});
}

struct Basic {
  uint32_t width = 320, height = 240;  // multiples of 16
  bool interlace = false;
  bool timing = false;
  uint32_t tick = 0, scale = 0;
};
inline Bytes BasicSequence(const Basic& b) {
  Rbsp r;
  r.u(8, 0x11).u(8, 0x40).ue(0).u(2, 1).ue(1).ue(2).ue(b.width / 16 - 1).ue(b.height / 16 - 1);
  r.u(1, b.interlace ? 0 : 1).u(1, 1).u(1, 0);
  r.u(1, b.timing ? 1 : 0);
  if (b.timing) r.u(1, 1).u(32, b.tick).u(32, b.scale).u(1, 1).u(1, 0).ue(3);
  return Unit(kSequence, false, Cat({r.done(), Filler(4)}));
}

// Bits of a fixed-position header.
class Fixed {
 public:
  explicit Fixed(size_t bytes) : b_(bytes, 0) {}
  Fixed& set(size_t pos, unsigned n, uint32_t v) {
    for (unsigned i = 0; i < n; ++i) {
      const size_t at = pos + i;
      if (at / 8 >= b_.size()) break;  // a header cut short keeps its first bytes
      if ((v >> (n - 1 - i)) & 1) b_[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
    }
    return *this;
  }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

struct Extended {
  uint32_t width = 320, height = 240;
  uint32_t rate_code = 0;
  bool interlace = false;
  uint32_t e1 = 0, e2 = 0, e3 = 0, e4 = 0;
  size_t bytes = 12;
};
inline Bytes ExtendedSequence(const Extended& e) {
  Fixed f(e.bytes);
  f.set(0, 8, 0x22).set(8, 8, 0x41);
  f.set(17, 16, e.width - 1).set(33, 16, e.height - 1).set(56, 3, e.rate_code).set(60, 1, e.interlace);
  f.set(64, 1, e.e3).set(65, 1, e.e1).set(e.e1 ? 68 : 66, 2, e.e2);
  if (e.e2) f.set(e.e1 ? 73 : 71, 1, e.e4);
  // Spare bits set, so that no run of zero bytes forms a start code.
  f.set(16, 1, 1).set(49, 7, 0x7F).set(61, 3, 7);
  for (size_t at = 74; at < e.bytes * 8; ++at) f.set(at, 1, 1);
  return Unit(kSequence, true, f.bytes());
}
// The PPS flag at bit 8 (E1 clear) or 11 (E1 set).
inline Bytes ExtendedPps(bool e1, uint32_t flag) {
  Fixed f(4);
  f.set(0, 8, 0x7F).set(e1 ? 11 : 8, 1, flag).set(24, 8, 0x55);
  return Unit(kPps, true, f.bytes());
}
// The type-9 block: field A, field B, and counts c1, c2 (with the first
// area) and c3 (with the second); `cut` drops that many bytes from its end.
inline Bytes Block(uint32_t a, uint32_t b, uint32_t c1, uint32_t c2, uint32_t c3, size_t cut = 0) {
  Rbsp r;
  const bool first = c1 != 0, second = c3 != 0;
  r.u(1, 1).u(4, a).u(1, 0).u(1, first ? 1 : 0).u(1, second ? 1 : 0);
  if (first) {
    r.u(4, b).u(8, c1 - 1);
    for (uint32_t i = 0; i < c1; ++i) r.u(8, 0x40 + (i & 0x3F));
    r.u(8, c2 - 1);
    for (uint32_t i = 0; i < c2; ++i) r.u(8, 0x80 + (i & 0x3F));
  }
  if (second) {
    r.u(8, c3 - 1);
    for (uint32_t i = 0; i < c3; ++i) r.u(8, 0xC0 + (i & 0x3F));
  }
  Bytes p = r.raw();
  p.resize(p.size() - cut);
  return Unit(kBlock, true, p);
}
// A slice: IDR (type 2), non-IDR (type 1) with slice_type, or types 3 and 4.
inline Bytes Slice(uint8_t type, uint32_t slice_type, bool extended = false, size_t size = 30) {
  Rbsp r;
  r.ue(0).u(8, 0x3C);
  if (type == kSlice) r.ue(0).ue(slice_type);
  r.u(8, 0xA5);
  return Unit(type, extended, Cat({r.done(), Filler(size)}));
}

}  // namespace svac

// ---- JPEG ----
namespace jpeg {

inline Bytes Segment(uint8_t marker, const Bytes& payload) {
  const size_t n = payload.size() + 2;
  return Cat({{0xFF, marker, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, payload});
}
inline Bytes Sof(uint8_t marker, uint32_t width, uint32_t height) {
  return Segment(marker, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                          static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});
}
// Entropy-coded data with stuffed 0xFF bytes and restart markers.
inline Bytes Scan(size_t size = 200) {
  Bytes out = Segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  for (size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<uint8_t>(0x11 * (i % 14 + 1)));  // never 0xFF unstuffed
    if (i % 37 == 5) out.insert(out.end(), {0xFF, 0x00});
    if (i % 61 == 60) out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + (i / 61) % 8)});
  }
  return out;
}
// APP9 colour record: "IMVZ", then type-length-value items.
inline Bytes Colour(uint16_t type, const Bytes& value) {
  Bytes items = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                 static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  items = Cat({items, value});
  return Segment(0xE9, Cat({{'I', 'M', 'V', 'Z'}, items, Filler(2, 0x20)}));
}
// SOI, APP0, DQT, the frame header, DHT, [extra segments], the scan, EOI.
inline Bytes Image(uint8_t sof = 0xC0, uint32_t width = 320, uint32_t height = 240, const Bytes& extra = {},
                   size_t scan = 200) {
  return Cat({{0xFF, 0xD8}, Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}), extra,
              Segment(0xDB, Cat({{0}, Filler(64, 0x10)})), Sof(sof, width, height),
              Segment(0xC4, Cat({{0}, Filler(16, 0x01), Filler(12, 0x07)})), Scan(scan), {0xFF, 0xD9}});
}
// An APP1 segment holding a thumbnail JPEG of its own.
inline Bytes Thumbnail() {
  return Segment(0xE1, Cat({{'E', 'x', 'i', 'f', 0, 0}, Image(0xC0, 16, 16, {}, 40)}));
}

}  // namespace jpeg

}  // namespace vt::test
