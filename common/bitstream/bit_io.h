// MSB-first bit reader and writer with Exp-Golomb codes. The reader can drop
// H.264/H.265 emulation-prevention bytes (00 00 03) as it reads, so no parse
// has to copy or change the caller's data.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size, bool skip_emulation = false)
      : data_(data), size_(size), epb_(skip_emulation) {}

  // Reads n bits (0..32). Past the end: 0, and error() becomes true.
  uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    if (n > 32) {
      error_ = true;
      return 0;
    }
    if (cached_ < n) refill();
    if (cached_ < n) {
      error_ = true;
      cached_ = 0;
      cache_ = 0;
      return 0;
    }
    uint32_t v = static_cast<uint32_t>(cache_ >> (64 - n));
    cache_ = n == 64 ? 0 : cache_ << n;
    cached_ -= n;
    return v;
  }
  uint32_t bit() { return bits(1); }
  bool flag() { return bits(1) != 0; }

  // Peeks n bits (0..32) without consuming; 0-padded past the end.
  uint32_t peek(unsigned n) {
    if (n == 0 || n > 32) return 0;
    if (cached_ < n) refill();
    return static_cast<uint32_t>(cache_ >> (64 - n));
  }

  void skip(uint64_t n) {
    // Beyond what is left even before emulation bytes drop out: the end and
    // an error at once, not bit by bit (a damaged length may be huge).
    if (n > bits_left()) {
      pos_ = size_;
      cache_ = 0;
      cached_ = 0;
      error_ = true;
      return;
    }
    while (n > 32) {
      bits(32);
      n -= 32;
    }
    bits(static_cast<unsigned>(n));
  }

  // Unsigned Exp-Golomb. A prefix of more than 31 zeros is an error (0).
  uint32_t ue() {
    unsigned zeros = 0;
    while (true) {
      if (cached_ == 0) refill();
      if (cached_ == 0) {
        error_ = true;
        return 0;
      }
      if (bits(1)) break;
      if (++zeros > 31) {
        error_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    uint64_t v = (uint64_t(1) << zeros) - 1 + bits(zeros);
    if (error_ || v > 0xFFFFFFFEull) {
      error_ = true;
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  int32_t se() {
    uint32_t k = ue();
    if (k & 1) return static_cast<int32_t>((k >> 1) + 1);
    return -static_cast<int32_t>(k >> 1);
  }

  bool error() const { return error_; }
  // True when no unread bit is left.
  bool at_end() {
    if (cached_ == 0) refill();
    return cached_ == 0;
  }
  // Bits consumed from the start, counting dropped emulation bytes as read.
  uint64_t consumed_raw_bits() const { return uint64_t(pos_) * 8 - cached_; }
  bool byte_aligned() const { return (cached_ & 7) == 0; }
  void align() { bits(cached_ & 7); }
  // Offset in the input of the next unread whole byte (after align()).
  size_t byte_pos() const { return pos_ - cached_ / 8; }
  // Bits left when no emulation bytes remain to be dropped.
  uint64_t bits_left() const { return uint64_t(size_ - pos_) * 8 + cached_; }

  // True when more payload than the rbsp trailing bits is left.
  bool more_rbsp_data() {
    if (at_end()) return false;
    // Look for a set bit beyond the next one in the rest of the data.
    BitReader copy = *this;
    copy.bits(1);
    while (!copy.at_end()) {
      if (copy.bits(1)) return true;
    }
    return false;
  }

 private:
  void refill() {
    while (cached_ <= 56 && pos_ < size_) {
      uint8_t b = data_[pos_++];
      if (epb_) {
        if (zeros_ >= 2 && b == 3) {
          zeros_ = 0;
          continue;
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
      }
      cache_ |= uint64_t(b) << (56 - cached_);
      cached_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t cache_ = 0;
  unsigned cached_ = 0;
  unsigned zeros_ = 0;
  bool epb_;
  bool error_ = false;
};

class BitWriter {
 public:
  BitWriter(uint8_t* data, size_t capacity) : data_(data), cap_(capacity) {}

  // Writes the low n bits (0..32) of v. Out of room: error, nothing written.
  void bits(unsigned n, uint32_t v) {
    if (n > 32) {
      error_ = true;
      return;
    }
    for (unsigned i = n; i-- > 0;) put_bit((v >> i) & 1);
  }
  void bit(bool b) { put_bit(b ? 1 : 0); }
  void ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(len, 0);
    for (unsigned i = len + 1; i-- > 0;) put_bit(static_cast<unsigned>((x >> i) & 1));
  }
  void se(int32_t v) {
    uint32_t k = v > 0 ? uint32_t(v) * 2 - 1 : uint32_t(-int64_t(v)) * 2;
    ue(k);
  }
  // Pads with zero bits up to a byte boundary.
  void align_zero() {
    while (nbits_ != 0) put_bit(0);
  }
  // rbsp_trailing_bits: a one, then zeros up to a byte boundary.
  void trailing() {
    put_bit(1);
    align_zero();
  }

  size_t bytes() const { return pos_ + (nbits_ ? 1 : 0); }
  bool error() const { return error_; }

 private:
  void put_bit(unsigned b) {
    if (error_) return;
    if (nbits_ == 0) {
      if (pos_ >= cap_) {
        error_ = true;
        return;
      }
      data_[pos_] = 0;
    }
    if (b) data_[pos_] |= static_cast<uint8_t>(0x80 >> nbits_);
    if (++nbits_ == 8) {
      nbits_ = 0;
      ++pos_;
    }
  }

  uint8_t* data_;
  size_t cap_;
  size_t pos_ = 0;
  unsigned nbits_ = 0;
  bool error_ = false;
};

}  // namespace vt
