// Bounded byte reader and writer. A read past the end, or a write past the
// capacity, sets a sticky error flag, yields 0 and touches nothing beyond.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vt {

// A view of bytes the caller owns and must keep alive. pos_ never passes size_, because each move
// is checked first, so size_ - pos_ cannot wrap. A failed call leaves the position alone, and
// nothing clears the error flag, so a parser can make a run of reads and test error() once at the
// end.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool error() const { return error_; }
  // At the end this points one past the last byte and must not be read through; a default-built
  // reader gives null.
  const uint8_t* current() const { return data_ + pos_; }
  const uint8_t* data() const { return data_; }

  // True when n more bytes can be read.
  bool has(size_t n) const { return n <= size_ - pos_; }

  bool skip(size_t n) {
    if (!has(n)) return fail();
    pos_ += n;
    return true;
  }
  // A position equal to the size is allowed and means the end. A successful seek does not clear an
  // earlier error.
  bool seek(size_t pos) {
    if (pos > size_) return fail();
    pos_ = pos;
    return true;
  }
  // On failure out is left unwritten, so the result has to be checked before out is used.
  bool read(void* out, size_t n) {
    if (!has(n)) return fail();
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }

  // A 0 from these may be data or a failed read; only error() tells them apart. The narrowing
  // casts lose nothing, as take(n) fills at most 8 * n bits.
  uint8_t u8() { return static_cast<uint8_t>(take(1, false)); }
  uint16_t be16() { return static_cast<uint16_t>(take(2, false)); }
  uint16_t le16() { return static_cast<uint16_t>(take(2, true)); }
  uint32_t be24() { return static_cast<uint32_t>(take(3, false)); }
  uint32_t le24() { return static_cast<uint32_t>(take(3, true)); }
  uint32_t be32() { return static_cast<uint32_t>(take(4, false)); }
  uint32_t le32() { return static_cast<uint32_t>(take(4, true)); }
  uint64_t be64() { return take(8, false); }
  uint64_t le64() { return take(8, true); }

  // Reads n (1..8) bytes as one number in the given order.
  uint64_t take(size_t n, bool little_endian) {
    // All or nothing: with 3 bytes left, be32() returns 0 and consumes none of them, so a be16()
    // after it still succeeds.
    if (!has(n)) {
      fail();
      return 0;
    }
    const uint8_t* p = data_ + pos_;
    uint64_t v = 0;
    if (little_endian) {
      // Starts at the last byte, which weighs most: 34 12 gives 0x12, then 0x1234. The big-endian
      // loop folds from the first byte instead.
      for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    } else {
      for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    }
    pos_ += n;
    return v;
  }

 private:
  bool fail() {
    error_ = true;
    return false;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool error_ = false;
};

// The counterpart of ByteReader over a caller-owned buffer of fixed size. pos_ never passes cap_,
// and a write that does not fit stores nothing, not even the part that would fit.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t capacity) : data_(data), cap_(capacity) {}

  size_t pos() const { return pos_; }
  size_t capacity() const { return cap_; }
  size_t room() const { return cap_ - pos_; }
  bool error() const { return error_; }
  uint8_t* data() const { return data_; }
  uint8_t* current() const { return data_ + pos_; }

  bool bytes(const void* src, size_t n) {
    if (n > room()) return fail();
    // The test lets an empty write come with a null src, which memcpy does not allow even for 0
    // bytes.
    if (n) std::memcpy(data_ + pos_, src, n);
    pos_ += n;
    return true;
  }
  bool fill(uint8_t value, size_t n) {
    if (n > room()) return fail();
    std::memset(data_ + pos_, value, n);
    pos_ += n;
    return true;
  }
  // Reserves n bytes to be written later through the returned pointer, or NULL.
  uint8_t* reserve(size_t n) {
    // The reserved bytes keep their old content until the caller fills them, as with a length
    // known only after the data behind it is written.
    if (n > room()) {
      fail();
      return nullptr;
    }
    uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  bool u8(uint8_t v) { return put(v, 1, false); }
  bool be16(uint16_t v) { return put(v, 2, false); }
  bool le16(uint16_t v) { return put(v, 2, true); }
  // The top byte is dropped without an error: 0x01020304 is written as 02 03 04.
  bool be24(uint32_t v) { return put(v, 3, false); }
  bool le24(uint32_t v) { return put(v, 3, true); }
  bool be32(uint32_t v) { return put(v, 4, false); }
  bool le32(uint32_t v) { return put(v, 4, true); }
  bool be64(uint64_t v) { return put(v, 8, false); }
  bool le64(uint64_t v) { return put(v, 8, true); }

  // n must be at most 8, as a larger one would shift v by 64 bits or more.
  bool put(uint64_t v, size_t n, bool little_endian) {
    if (n > room()) return fail();
    uint8_t* p = data_ + pos_;
    for (size_t i = 0; i < n; ++i) {
      // For 0x1234 in two bytes, big-endian shifts by 8 and then 0, storing 12 34; little-endian
      // stores 34 12.
      size_t shift = little_endian ? i : n - 1 - i;
      p[i] = static_cast<uint8_t>(v >> (8 * shift));
    }
    pos_ += n;
    return true;
  }

 private:
  bool fail() {
    error_ = true;
    return false;
  }
  uint8_t* data_;
  size_t cap_;
  size_t pos_ = 0;
  bool error_ = false;
};

// Unchecked big- and little-endian access for callers that have checked the bounds.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
// The casts matter: a byte is promoted to signed int, and 0x80 or more shifted left by 24 would
// not fit there.
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Storing byte by byte works at any alignment and whatever the byte order of the machine.
inline void StoreBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void StoreLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

}  // namespace vt
