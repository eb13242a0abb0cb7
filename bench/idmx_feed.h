// Feeds an IDemux handle the way the demux-side manager does: the input in
// pieces, the unconsumed tail kept in front of the next piece, every frame
// taken out; then the end signal until no frame is left.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "IDemux.h"

namespace vt::bench {

// Frames handed out. on_piece(bytes fed, frames so far) runs before each piece,
// on_frame(frame) on each frame; `held` must have room for a piece and the
// largest tail.
template <typename OnPiece, typename OnFrame>
uint64_t FeedIdmx(void* h, const std::vector<uint8_t>& in, std::vector<uint8_t>* held, size_t piece_size,
                  OnPiece on_piece, OnFrame on_frame) {
  DemuxFrameInfo info;
  DemuxFrameExtra extra;
  uint64_t frames = 0;
  size_t fed = 0, n = 0;
  while (fed < in.size()) {
    on_piece(fed, frames);
    const size_t piece = std::min(piece_size, in.size() - fed);
    std::memcpy(held->data() + n, in.data() + fed, piece);
    fed += piece;
    n += piece;
    size_t off = 0;
    while (off < n) {
      IdmxInputData d = {held->data() + off, uint32_t(n - off), 0};
      const uint32_t r = IDMX_InputData(h, &d);
      off = n - d.nRemaining;
      if (r == 0) {
        if (IDMX_OutputData(h, &info, &extra) == 0) {
          ++frames;
          on_frame(info);
        }
      } else if (r == 0x80000002u) {
        break;
      }
    }
    std::memmove(held->data(), held->data() + off, n - off);
    n -= off;
  }
  IdmxInputData end = {nullptr, 0xFFFFFFFFu, 0};
  for (int i = 0; i < 64 && IDMX_InputData(h, &end) != 0x80000007u; ++i) {
    if (IDMX_OutputData(h, &info, &extra) == 0) {
      ++frames;
      on_frame(info);
    }
  }
  return frames;
}

template <typename OnPiece>
uint64_t FeedIdmx(void* h, const std::vector<uint8_t>& in, std::vector<uint8_t>* held, size_t piece_size,
                  OnPiece on_piece) {
  return FeedIdmx(h, in, held, piece_size, on_piece, [](const DemuxFrameInfo&) {});
}

}  // namespace vt::bench
