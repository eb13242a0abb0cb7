/*
 * Starts a tool as a child process with its three standard streams on pipes, collects what it
 * prints, and turns ffprobe and ffmpeg output into values that tests can compare. RunPeer does the
 * process work in one poll loop; Ffprobe and FrameMd5 build argument vectors for it and parse the
 * text it returns. A failure to start shows in PeerResult rather than as an exception.
 */
#include "peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vt::test {
namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

PeerResult RunPeer(const std::vector<std::string>& argv, int timeout_seconds,
                   const std::string& stdin_data) {
  PeerResult r;
  if (argv.empty()) return r;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child. The dup2 actions below give it
  // copies as 0, 1 and 2 without that flag, so it holds no write end of its own stdin and can see
  // its end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]); close(out_pipe[1]); close(err_pipe[0]); close(err_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: with a write end still open here, the reads below would
  // never meet end of file and the loop would run to the time limit.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]); close(out_pipe[0]); close(err_pipe[0]);
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  r.ran = true;
  // Feed stdin (small inputs only), then close it.
  size_t fed = 0;
  int in_fd = in_pipe[1];
  // A blocking write could stall on a full pipe while the child itself waits for its output to be
  // read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const int64_t deadline = NowMs() + int64_t(timeout_seconds) * 1000;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      // Output read so far is kept and ran stays true, so a caller tells this case from a failed
      // start by timed_out.
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; oi = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; ei = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
    int pr = poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    // Every event bit counts, not just POLLIN: a hang-up also has to reach read, whose 0 marks the
    // stream as closed.
    if (oi >= 0 && fds[oi].revents) {
      ssize_t k = read(out_pipe[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, size_t(k)); else out_open = false;
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t k = read(err_pipe[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, size_t(k)); else err_open = false;
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in_fd, stdin_data.data() + fed, stdin_data.size() - fed);
      if (k > 0) fed += size_t(k);
      // Errors other than EAGAIN end the feeding by marking all input as written, so the next line
      // closes the pipe. After EAGAIN the same bytes are tried again.
      if (k < 0 && errno != EAGAIN) fed = stdin_data.size();
      if (fed >= stdin_data.size()) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // A signal may interrupt the wait, so it is repeated until the child is reaped. A child ended by
  // SIGKILL has no exit status, and exit_code stays -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

KeyValues ParseKeyValues(const std::string& text) {
  KeyValues kv;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first equals sign splits the line, so a value may hold more of them; a line without one
    // is dropped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return kv;
}

std::vector<std::string> ValuesOf(const KeyValues& kv, const std::string& key) {
  std::vector<std::string> v;
  for (const auto& p : kv)
    if (p.first == key) v.push_back(p.second);
  return v;
}

PeerResult Ffprobe(const std::vector<std::string>& args, const std::string& file, KeyValues* out) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-of");
  argv.push_back("default=noprint_wrappers=1");
  argv.push_back(file);
  PeerResult r = RunPeer(argv);
  if (out) *out = ParseKeyValues(r.out);
  return r;
}

std::vector<std::string> FrameMd5(const std::string& file, const std::string& stream,
                                  const std::vector<std::string>& input_opts,
                                  const std::vector<std::string>& output_opts) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), input_opts.begin(), input_opts.end());
  argv.insert(argv.end(), {"-i", file, "-map", "0:" + stream});
  argv.insert(argv.end(), output_opts.begin(), output_opts.end());
  argv.insert(argv.end(), {"-f", "framemd5", "-"});
  PeerResult r = RunPeer(argv, 300);
  EXPECT_TRUE(r.ok()) << file << ": " << r.err;
  std::vector<std::string> md5;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field. A space behind the comma stays in the string, so
    // compare these values with others from this function, not with bare hashes.
    md5.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5;
}

}  // namespace vt::test
