// Runs the real peers (ffprobe, ffmpeg) and other tools from an argument
// vector, without a shell, under a time limit. A tool that is missing or
// cannot start is reported as not run: callers fail on it, never skip.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

struct PeerResult {
  bool ran = false;        // the program started
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;      // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  bool ok() const { return ran && !timed_out && exit_code == 0; }
};

PeerResult RunPeer(const std::vector<std::string>& argv, int timeout_seconds = 120,
                   const std::string& stdin_data = std::string());

// The lines of a tool's output, without their line ends; empty lines left out.
std::vector<std::string> Lines(const std::string& text);

// Key=value lines as ffprobe's "-of default" prints them, in order.
using KeyValues = std::vector<std::pair<std::string, std::string>>;
KeyValues ParseKeyValues(const std::string& text);
// All values of one key, in order.
std::vector<std::string> ValuesOf(const KeyValues& kv, const std::string& key);

// ffprobe -v error <args...> -of default=noprint_wrappers=1 <file>.
PeerResult Ffprobe(const std::vector<std::string>& args, const std::string& file,
                   KeyValues* out);

// Per-frame md5 of one decoded stream ("v", "a", "v:0", ...) of a file or a
// raw stream (input_opts before -i, output_opts before the output), as
// ffmpeg's framemd5 gives them. Fails the calling test when ffmpeg fails.
std::vector<std::string> FrameMd5(const std::string& file, const std::string& stream,
                                  const std::vector<std::string>& input_opts = {},
                                  const std::vector<std::string>& output_opts = {});

}  // namespace vt::test
