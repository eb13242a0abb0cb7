// Search for MPEG start-code prefixes (00 00 01, and 00 00 00 01).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt {

// Offset of the first 00 00 01 that begins at or after `from`, or `size` when
// there is none.
size_t FindStartCode3(const uint8_t* data, size_t size, size_t from);

// Like FindStartCode3, but a zero byte in front of the prefix (at or after
// `from`) makes it a four-byte start code: the result is then the offset of
// that zero and *code_len is 4, otherwise 3. *code_len is 0 when none is found.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from, unsigned* code_len);

// Length of the start code that begins exactly at `at`: 3 for 00 00 01, 4 for
// 00 00 00 01, 0 when none begins there or it would run past `size`.
inline unsigned StartCodeLengthAt(const uint8_t* data, size_t size, size_t at) {
  if (at >= size || size - at < 3 || data[at] != 0 || data[at + 1] != 0) return 0;
  if (data[at + 2] == 1) return 3;
  if (data[at + 2] == 0 && size - at >= 4 && data[at + 3] == 1) return 4;
  return 0;
}

}  // namespace vt
