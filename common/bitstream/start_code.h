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

}  // namespace vt
