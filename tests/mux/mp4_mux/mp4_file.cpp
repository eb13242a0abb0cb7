/*
 * Walks the boxes of an MP4 held in memory and runs ffmpeg and ffprobe on files on disk. FindBox
 * descends a path by stepping with NextBox inside a byte range and narrowing that range to the box
 * it hit, while ChildOffset skips the fixed fields before the children. The peer helpers take a
 * path, so the bytes must have been written out first. Probe, StreamMd5 and CopyAnnexB record a
 * failed peer run as a non-fatal gtest failure and still return a value.
 */
#include "mp4_file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "files.h"
#include "peer.h"

namespace vt::test {

// Reading past the end gives 0, so a missing field shows up as a failed comparison instead of a
// crash.
uint32_t Be32(const std::vector<uint8_t>& f, size_t at) {
  if (at + 4 > f.size()) return 0;
  return (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
}
uint64_t Be64(const std::vector<uint8_t>& f, size_t at) { return (uint64_t(Be32(f, at)) << 32) | Be32(f, at + 4); }

namespace {
// Size 1 means a 64-bit size follows the type, and size 0 means the box runs to `end`. On false
// `b` keeps the previous box.
bool NextBox(const std::vector<uint8_t>& f, size_t at, size_t end, Box* b, std::string* type) {
  if (at + 8 > end) return false;
  uint64_t size = Be32(f, at);
  size_t head = 8;
  if (size == 1) {
    size = Be64(f, at + 8);
    head = 16;
  } else if (size == 0) {
    size = end - at;
  }
  if (size < head || at + size > end) return false;
  type->assign(reinterpret_cast<const char*>(&f[at + 4]), 4);
  b->at = at;
  b->body = at + head;
  b->size = size;
  b->found = true;
  return true;
}
// Boxes whose payload starts with other boxes after a fixed part.
size_t ChildOffset(const std::string& type) {
  // Version and flags plus the entry count, 4 + 4 bytes.
  if (type == "stsd") return 8;
  if (type == "avc1" || type == "hvc1" || type == "mp4v" || type == "rtp " || type == "text") return 78;
  if (type == "mp4a" || type == "alaw" || type == "ulaw") return 28;
  if (type == "dref") return 8;
  return 0;
}
}  // namespace

Box FindBox(const std::vector<uint8_t>& f, const std::vector<std::string>& path, size_t nth) {
  size_t at = 0, end = f.size();
  Box b;
  for (size_t level = 0; level < path.size(); ++level) {
    bool last = level + 1 == path.size();
    // `nth` counts at the last level alone; higher levels take their first match. To look inside a
    // second trak, callers copy that trak out and search the copy.
    size_t skip = last ? nth : 0;
    bool hit = false;
    std::string type;
    while (NextBox(f, at, end, &b, &type)) {
      if (type == path[level] && skip-- == 0) {
        hit = true;
        break;
      }
      at = b.at + size_t(b.size);
    }
    // `b` still holds the last box walked over, marked found, so a miss needs a fresh Box.
    if (!hit) return Box{};
    at = b.body + ChildOffset(type);
    end = b.at + size_t(b.size);
  }
  return b;
}

std::vector<std::string> TopLevel(const std::vector<uint8_t>& f) {
  std::vector<std::string> out;
  size_t at = 0;
  Box b;
  std::string type;
  while (NextBox(f, at, f.size(), &b, &type)) {
    out.push_back(type);
    at = b.at + size_t(b.size);
  }
  return out;
}

ProbedStream Probe(const std::string& file, const std::string& stream) {
  ProbedStream s;
  KeyValues kv;
  PeerResult r = Ffprobe({"-select_streams", stream, "-show_streams", "-show_packets"}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  bool in_packets = false;
  for (auto& [k, v] : kv) {
    if (k == "codec_name") s.codec = v;
    else if (k == "profile") s.profile = v;
    else if (k == "time_base") s.time_base = v;
    else if (k == "duration_ts" && v != "N/A") s.duration_ts = std::stoll(v);
    if (k == "codec_type" && v == "video") in_packets = true;
    // A missing stamp becomes -1, which keeps the vectors aligned with the packets.
    if (k == "pts") s.pts.push_back(v == "N/A" ? -1 : std::stoll(v));
    else if (k == "dts") s.dts.push_back(v == "N/A" ? -1 : std::stoll(v));
    else if (k == "size") s.sizes.push_back(std::stoi(v));
    else if (k == "flags") {
      s.packets++;
      if (v.find('K') != std::string::npos) s.keys++;
    }
  }
  (void)in_packets;
  return s;
}

std::string DecodeErrors(const std::string& file) {
  PeerResult r = RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
  if (!r.ran) return "ffmpeg did not run";
  // Empty needs both a silent stderr and exit code 0.
  return r.err + (r.exit_code == 0 ? "" : " exit " + std::to_string(r.exit_code));
}

std::string StreamMd5(const std::string& file, const std::string& stream, const std::vector<std::string>& input_opts) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  // ffmpeg applies options to the input that follows them, so these must precede -i.
  argv.insert(argv.end(), input_opts.begin(), input_opts.end());
  argv.insert(argv.end(), {"-i", file, "-map", "0:" + stream, "-f", "md5", "-"});
  PeerResult r = RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

std::vector<uint8_t> CopyAnnexB(const std::string& file, const std::string& format) {
  std::string out = file + "." + format;
  PeerResult r = RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-map", "0:v", "-c", "copy",
                          "-f", format, out});
  EXPECT_TRUE(r.ok()) << r.err;
  return ReadFileBytes(out);
}

}  // namespace vt::test
