// Small helpers the probes share: bounded field reads at an offset or from a
// file, the audio record's values and the search for a byte pattern.
#pragma once
#include <stdint.h>
#include <string.h>

#include "bitstream/byte_io.h"
#include "inspect_records.h"
#include "zv_platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt::inspect {

// A big-endian field of `bytes` bytes at an offset of n bytes of data; 0
// for a field that does not fit.
inline uint64_t BeAt(const uint8_t* data, size_t n, size_t off, size_t bytes) {
  ByteReader r(data, n);
  return r.seek(off) ? r.take(bytes, false) : 0;
}
inline uint32_t Be32At(const uint8_t* data, size_t n, size_t off) { return uint32_t(BeAt(data, n, off, 4)); }
inline uint16_t Be16At(const uint8_t* data, size_t n, size_t off) { return uint16_t(BeAt(data, n, off, 2)); }
inline uint64_t Be64At(const uint8_t* data, size_t n, size_t off) { return BeAt(data, n, off, 8); }
inline uint8_t U8At(const uint8_t* data, size_t n, size_t off) { return uint8_t(BeAt(data, n, off, 1)); }

// Fields read one by one from a file through the platform layer, in one
// byte order; positions count from `base`. Each call answers false on a
// short read or a failed seek.
class FileFields {
 public:
  FileFields(ZV_FILE_HANDLE f, uint64_t base, bool little_endian) : f_(f), base_(base), le_(little_endian) {}
  bool Seek(uint64_t pos) { return ZV_SeekFile(f_, int64_t(base_ + pos), ZV_SEEK_BEGIN) == int64_t(base_ + pos); }
  bool Skip(int64_t n) { return ZV_SeekFile(f_, n, ZV_SEEK_CURRENT) >= 0; }
  int64_t Pos() { return ZV_SeekFile(f_, 0, ZV_SEEK_CURRENT) - int64_t(base_); }
  bool Read(void* out, uint32_t n) { return ZV_ReadFile(f_, n, out) == n; }
  bool U16(uint16_t* v) { return Field(v, 2); }
  bool U32(uint32_t* v) { return Field(v, 4); }
  bool U64(uint64_t* v) { return Field(v, 8); }
  ZV_FILE_HANDLE file() const { return f_; }

 private:
  template <typename T>
  bool Field(T* v, uint32_t n) {
    uint8_t b[8];
    if (!Read(b, n)) return false;
    *v = T(ByteReader(b, n).take(n, le_));
    return true;
  }
  ZV_FILE_HANDLE f_;
  uint64_t base_;
  bool le_;
};

// The video and audio records' values in one place.
inline void SetVideo(InspectVideoRecord* v, uint32_t codec, uint32_t width, uint32_t height, uint32_t frame_rate) {
  v->dwCodec = codec;
  v->dwWidth = width;
  v->dwHeight = height;
  v->dwFrameRate = frame_rate;
}
inline void SetAudio(InspectAudioRecord* a, uint16_t codec, uint8_t channels, uint8_t bits, uint32_t rate,
                     uint32_t bit_rate) {
  a->wCodec = codec;
  a->byChannels = channels;
  a->byBitsPerSample = bits;
  a->dwSampleRate = rate;
  a->dwBitRate = bit_rate;
}
inline void SetAudioFromSummary(InspectAudioRecord* a, const InspectSummary& s) {
  SetAudio(a, s.wAudioCodec, s.byChannels, s.byBitsPerSample, s.dwSampleRate, s.dwBitRate);
}

// First position i in [from, last] with data[i] == a and data[i + gap] == b,
// where i + gap < n; n when there is none. Sixteen positions are tested at
// once, so a search over data that rarely holds the pair runs at memory speed.
inline size_t FindPair(const uint8_t* data, size_t n, size_t from, size_t last, uint8_t a, size_t gap, uint8_t b) {
  if (n <= gap) return n;
  if (last > n - 1 - gap) last = n - 1 - gap;
  size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(char(a));
  const __m128i vb = _mm_set1_epi8(char(b));
  while (i + 16 <= last + 1) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + gap));
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
    if (mask != 0) return i + size_t(__builtin_ctz(unsigned(mask)));
    i += 16;
  }
#endif
  for (; i <= last; ++i)
    if (data[i] == a && data[i + gap] == b) return i;
  return n;
}

// Offset of the first occurrence of the pattern that begins at a position
// from..last (inclusive) and lies wholly inside n bytes; n when there is none.
inline size_t Find(const uint8_t* data, size_t n, size_t from, size_t last, const void* pattern, size_t len) {
  if (len == 0 || n < len || from > n - len) return n;
  if (last > n - len) last = n - len;
  if (from > last) return n;
  const uint8_t* pat = static_cast<const uint8_t*>(pattern);
  if (len == 1) {
    const void* hit = memchr(data + from, pat[0], last - from + 1);
    return hit == nullptr ? n : size_t(static_cast<const uint8_t*>(hit) - data);
  }
  for (size_t i = from; i <= last;) {
    i = FindPair(data, n, i, last, pat[0], 1, pat[1]);
    if (i == n) return n;
    if (memcmp(data + i + 2, pat + 2, len - 2) == 0) return i;
    ++i;
  }
  return n;
}

}  // namespace vt::inspect
