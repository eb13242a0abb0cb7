// Reading back what the MP4 writer produced: a box walker over a file held in
// memory, and the peer checks run on an assembled file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

struct Box {
  size_t at = 0;     // offset of the box header
  size_t body = 0;   // offset of the payload
  uint64_t size = 0; // whole box
  bool found = false;
};

// Finds the n-th box of the path (e.g. {"moov", "trak", "mdia"}) below `from`.
Box FindBox(const std::vector<uint8_t>& f, const std::vector<std::string>& path, size_t nth = 0);
// Big-endian words of a found full box's payload, after version and flags.
uint32_t Be32(const std::vector<uint8_t>& f, size_t at);
uint64_t Be64(const std::vector<uint8_t>& f, size_t at);
// Top-level box types in order.
std::vector<std::string> TopLevel(const std::vector<uint8_t>& f);

// Result of ffprobe over one stream of a file.
struct ProbedStream {
  std::string codec, profile;
  int packets = 0, keys = 0;
  std::vector<int64_t> pts, dts;  // in the stream's time base
  std::vector<int> sizes;
  std::string time_base;
  int64_t duration_ts = 0;
};
// stream: "v" or "a". Fails the calling test when ffprobe fails.
ProbedStream Probe(const std::string& file, const std::string& stream);
// ffmpeg -v error -xerror decodes every stream: empty string when clean.
std::string DecodeErrors(const std::string& file);
// md5 of the whole decoded stream.
std::string StreamMd5(const std::string& file, const std::string& stream,
                      const std::vector<std::string>& input_opts = {});
// The video stream copied out as Annex-B (format h264 or hevc).
std::vector<uint8_t> CopyAnnexB(const std::string& file, const std::string& format);

}  // namespace vt::test
