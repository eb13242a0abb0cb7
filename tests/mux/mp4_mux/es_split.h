// Splits the committed elementary-stream fixtures into frames, the way a
// demuxer would hand them to the mux side.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

struct EsFrame {
  std::vector<uint8_t> data;
  bool key = false;
  uint32_t pts_ms = 0;  // presentation stamp
};

// Access units of an H.264 (codec 0x1B) or H.265 (0x24) stream, each
// beginning with its delivery unit delimiter, stamped every 40 ms.
std::vector<EsFrame> SplitAnnexB(const std::vector<uint8_t>& es, uint32_t codec);
// Frames of an MPEG-4 Part 2 stream: the headers go with the first VOP.
std::vector<EsFrame> SplitMpeg4(const std::vector<uint8_t>& es);
// ADTS frames, headers included, stamped by their start in whole ms.
std::vector<EsFrame> SplitAdts(const std::vector<uint8_t>& es, uint32_t* rate = nullptr);
// MPEG-1 Layer III frames, headers included, stamped by their start in whole ms.
std::vector<EsFrame> SplitMpegAudio(const std::vector<uint8_t>& es, uint32_t* rate = nullptr);
// G.711 in frames of `bytes` bytes at 8 kHz.
std::vector<EsFrame> SplitFixed(const std::vector<uint8_t>& es, size_t bytes);
// Applies a .pts file (one "<ms> <K|->" line per frame in decode order).
bool ApplyPts(std::vector<EsFrame>* frames, const std::string& pts_path);

// Payloads of the NAL units of an Annex-B stream, without start codes.
std::vector<std::vector<uint8_t>> NalPayloads(const std::vector<uint8_t>& es);

}  // namespace vt::test
