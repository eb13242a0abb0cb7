// Helpers of the benchmark programs: running a peer tool, file checks and
// wall-clock seconds.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vt::bench {

// Runs a program with its argument vector (no shell); its exit status, or -1.
inline int Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that exists and is not empty.
inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The 120-s 1080p25 H.264 (4 Mb/s) + AAC input of the conversion benchmarks
// in an ffmpeg output format, made when missing; false when ffmpeg fails.
inline bool MakeInput(const std::string& path, const char* format) {
  if (Exists(path)) return true;
  std::printf("making %s ...\n", path.c_str());
  return Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi",
              "-i", "sine=sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
              "-g", "50", "-bf", "2", "-c:a", "aac", "-f", format, path}) == 0;
}

inline double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace vt::bench
