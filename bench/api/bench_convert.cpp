// Conversions through the public interface against ffmpeg's stream copy of
// the same file, side by side in the same run: TS -> MP4, TS -> MP4 with the
// index in front, TS -> TS, TS -> PS, PS -> MP4, TS -> FLV and FLV -> TS,
// each on a 120-s and a
// 30-min 1080p25 input. Every run writes a fresh output file. Per road it
// prints the medians of the paired runs: wall, user and system time of our
// stream mode (the file read in 64-KiB pieces), of file mode, of ffmpeg and
// of the same conversion handed to a counting callback instead of a file;
// the ratio to ffmpeg; the write calls of both; the system time per MB
// against `cat in > out` and a copy through 1-MiB reads and writes; and the
// allocations per frame once the conversion runs steadily. Then TS -> PS
// with an AES-128 key and the encrypted PS -> PS decrypted, each beside the
// same road without keys, and MP4 -> TS in file mode.
//
//   bench_convert [runs] [all|short|long]    (7 runs, all lengths)
//   bench_convert --smoke                    (the committed fixtures, once)
//
// The inputs are made on first use in the bench data folder: the 120-s TS
// with ffmpeg, the 30-min TS as ffmpeg's -c copy concatenation of 15 of it,
// the program streams and FLV files by our own TS -> PS and TS -> FLV
// conversions.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "veltrane.h"

#include "alloc_count.h"
#include "proc_io.h"

namespace {

// ---- measuring --------------------------------------------------------------

struct Usage {
  double wall = 0, user = 0, sys = 0;
  long writes = 0;  // write system calls
  bool ok = false;
};

double Tv(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

using vt::test::WriteCalls;

// Runs fn in this process; user and system time of the whole process, so
// that a file-mode worker counts as well.
Usage InProcess(const std::function<bool()>& fn) {
  Usage u;
  rusage a, b;
  const long w0 = WriteCalls("self");
  getrusage(RUSAGE_SELF, &a);
  const auto t0 = std::chrono::steady_clock::now();
  u.ok = fn();
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &b);
  u.writes = WriteCalls("self") - w0;
  u.wall = std::chrono::duration<double>(t1 - t0).count();
  u.user = Tv(b.ru_utime) - Tv(a.ru_utime);
  u.sys = Tv(b.ru_stime) - Tv(a.ru_stime);
  return u;
}

// Runs a program; its standard output goes to `out` when given.
Usage Child(const std::vector<std::string>& args, const std::string& out = "") {
  Usage u;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!out.empty()) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return u;
  // The counters of the ended child are read before it is reaped.
  siginfo_t si;
  waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
  const auto t1 = std::chrono::steady_clock::now();
  u.writes = WriteCalls(std::to_string(pid));
  int status = 0;
  rusage r;
  wait4(pid, &status, 0, &r);
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  u.wall = std::chrono::duration<double>(t1 - t0).count();
  u.user = Tv(r.ru_utime);
  u.sys = Tv(r.ru_stime);
  return u;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::fseek(f, 0, SEEK_END);
  out.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(&out[0], 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

// ---- conversions --------------------------------------------------------------

struct Counter {
  long frames = 0;  // video and audio pieces
  long long bytes = 0;
};

// A handle on an H.264 and AAC source.
uint32_t CreateHandle(uint16_t system, uint32_t target, void** handle) {
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = system;
  h.wVideoCodec = VIDEO_H264;
  h.wAudioCodec = AUDIO_AAC;
  TransInfo info;
  std::memset(&info, 0, sizeof(info));
  info.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  info.dwHeaderLen = sizeof(h);
  info.enTgtType = target;
  return VELTRA_Create(handle, &info);
}

void Count(DetailFrameInfo* info, void* user) {
  auto* c = static_cast<Counter*>(user);
  if (info->wDataType == OUTPUT_DATA_VIDEO || info->wDataType == OUTPUT_DATA_AUDIO) ++c->frames;
  c->bytes += info->raw_len;
}

// Stream mode as an application runs it: the file read in 64-KiB pieces,
// each handed to VELTRA_InputData. Without dst the pieces only reach the
// counting callback.
uint32_t ConvertStream(const std::string& src, uint16_t system, uint32_t target, const std::string& dst,
                       Counter* counter) {
  void* handle = nullptr;
  uint32_t status = CreateHandle(system, target, &handle);
  if (status != VELTRA_OK) return status;
  if (counter != nullptr) VELTRA_RegisterDetailDataCallBack(handle, Count, counter);
  status = VELTRA_Start(handle, nullptr, dst.empty() ? nullptr : dst.c_str());
  FILE* f = std::fopen(src.c_str(), "rb");
  static uint8_t piece[64 * 1024];
  size_t got;
  while (status == VELTRA_OK && f != nullptr && (got = std::fread(piece, 1, sizeof(piece), f)) > 0)
    status = VELTRA_InputData(handle, STREAM_DATA, piece, static_cast<int32_t>(got));
  if (f != nullptr) std::fclose(f);
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return status != VELTRA_OK ? status : stop;
}

// File mode: the worker reads the source file; done when the progress reads
// 100 (the worker then polls the end of the file until Stop).
// Counts the frames the file worker hands to the muxer, and the allocations
// between its 25 % and 75 % marks.
struct FileCount {
  long total = 0;  // frames of the whole file, from an earlier run
  std::atomic<long> frames{0};
  std::atomic<long> start_frames{0}, stop_frames{0};
  std::atomic<long> allocs{0};
};

void CountFileFrames(DetailFrameInfo* info, void* user) {
  if (info->wDataType != OUTPUT_DATA_VIDEO && info->wDataType != OUTPUT_DATA_AUDIO) return;
  auto* c = static_cast<FileCount*>(user);
  const long n = ++c->frames;
  if (c->total == 0) return;
  if (n == c->total / 4) {
    c->start_frames = n;
    vt::alloc::Start();
  } else if (n == 3 * c->total / 4) {
    c->allocs = vt::alloc::Stop();
    c->stop_frames = n;
  }
}

uint32_t ConvertFile(const std::string& src, uint16_t system, uint32_t target, const std::string& dst,
                     FileCount* count = nullptr) {
  void* handle = nullptr;
  uint32_t status = CreateHandle(system, target, &handle);
  if (status != VELTRA_OK) return status;
  if (count != nullptr) VELTRA_RegisterDetailDataCallBack(handle, CountFileFrames, count);
  status = VELTRA_Start(handle, src.c_str(), dst.c_str());
  uint32_t percent = 0;
  while (status == VELTRA_OK && percent < 100) {
    status = VELTRA_GetTransPercent(handle, &percent);
    if (percent < 100) usleep(500);
  }
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return status != VELTRA_OK ? status : stop;
}

struct Steady {
  uint32_t status = VELTRA_OK;
  long allocs = 0;
  long frames = 0;
};

struct Key {
  uint32_t type;
  const uint8_t* bytes;
  uint32_t bits;
};
const uint8_t kBenchKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The input held in memory, fed in 64-KiB pieces, with the key when given;
// counts the allocations over its middle half.
Steady SteadyAllocations(const std::string& in, uint16_t system, uint32_t target, const std::string& dst,
                         const Key* key = nullptr) {
  Steady s;
  Counter c;
  void* handle = nullptr;
  if ((s.status = CreateHandle(system, target, &handle)) != VELTRA_OK) return s;
  if (key != nullptr && (s.status = VELTRA_SetEncryptKey(handle, key->type, key->bytes, key->bits)) != VELTRA_OK) {
    VELTRA_Release(handle);
    return s;
  }
  VELTRA_RegisterDetailDataCallBack(handle, Count, &c);
  if ((s.status = VELTRA_Start(handle, nullptr, dst.c_str())) != VELTRA_OK) {
    VELTRA_Release(handle);
    return s;
  }
  const size_t kPiece = 64 * 1024;
  const size_t quarter = in.size() / 4;
  long frames_at_start = 0;
  int phase = 0;  // 0 before the counted half, 1 inside it, 2 after it
  for (size_t pos = 0; pos < in.size(); pos += kPiece) {
    if (phase == 0 && pos >= quarter) {
      frames_at_start = c.frames;
      vt::alloc::Start();
      phase = 1;
    }
    if (phase == 1 && pos >= 3 * quarter) {
      s.allocs = vt::alloc::Stop();
      s.frames = c.frames - frames_at_start;
      phase = 2;
    }
    const size_t n = std::min(kPiece, in.size() - pos);
    s.status = VELTRA_InputData(handle, STREAM_DATA, reinterpret_cast<uint8_t*>(const_cast<char*>(in.data())) + pos,
                                static_cast<int32_t>(n));
    if (s.status != VELTRA_OK) break;
  }
  vt::alloc::Stop();
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  if (s.status == VELTRA_OK) s.status = stop;
  return s;
}

// ---- roads -----------------------------------------------------------------------

struct Road {
  const char* name;
  uint16_t source;         // system format of the input
  const char* source_ext;  // and its file name extension
  uint32_t target;
  const char* ext;
  std::vector<std::string> ffmpeg_out;  // ffmpeg's arguments behind "-i <src>"
  const char* note;
};

const std::vector<Road>& Roads() {
  static const std::vector<Road> roads = {
      {"TS -> MP4", SYSTEM_TS, "ts", SYSTEM_MPEG4, "mp4", {"-c", "copy", "-f", "mp4"}, ""},
      {"TS -> MP4 front", SYSTEM_TS, "ts", SYSTEM_MPEG4_FRONT_INDEX, "mp4",
       {"-c", "copy", "-movflags", "+faststart", "-f", "mp4"}, ""},
      {"TS -> TS", SYSTEM_TS, "ts", SYSTEM_TS, "ts", {"-c", "copy", "-f", "mpegts"}, ""},
      // ffmpeg's program-stream writer refuses AAC: its run carries the video.
      {"TS -> PS", SYSTEM_TS, "ts", SYSTEM_PS, "ps", {"-map", "0:v", "-c", "copy", "-f", "vob"}, " (ffmpeg: video only)"},
      {"PS -> MP4", SYSTEM_PS, "ps", SYSTEM_MPEG4, "mp4", {"-c", "copy", "-f", "mp4"}, ""},
      {"TS -> FLV", SYSTEM_TS, "ts", SYSTEM_FLV, "flv", {"-c", "copy", "-f", "flv"}, ""},
      {"FLV -> TS", SYSTEM_FLV, "flv", SYSTEM_TS, "ts", {"-c", "copy", "-f", "mpegts"}, ""},
  };
  return roads;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::vector<double> wall, user, sys, writes;
  void Add(const Usage& u) {
    wall.push_back(u.wall);
    user.push_back(u.user);
    sys.push_back(u.sys);
    writes.push_back(static_cast<double>(u.writes));
  }
  std::string Line() const {
    char b[160];
    std::snprintf(b, sizeof b, "wall %7.3f s  user %6.3f  sys %6.3f  writes %7.0f", Median(wall), Median(user),
                  Median(sys), Median(writes));
    return b;
  }
};

// Paired runs of one road; false when a conversion failed.
bool RunRoad(const Road& r, const std::string& src, const std::string& dir, int runs, bool smoke) {
  const uint16_t system = r.source;
  const std::string dst = dir + "/out_ours." + r.ext;
  const std::string file_dst = dir + "/out_file." + r.ext;
  const std::string ref = dir + "/out_ffmpeg." + r.ext;
  const std::string copy = dir + "/out_cat.bin";
  Series ours, file_mode, theirs, callback, cat, dd;
  long long out_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    // Every conversion writes a new file: removing the old one is not timed.
    for (const std::string* old : {&dst, &file_dst, &ref, &copy}) unlink(old->c_str());
    sync();
    uint32_t status = 0;
    Usage u = InProcess([&] { return (status = ConvertStream(src, system, r.target, dst, nullptr)) == VELTRA_OK; });
    if (!u.ok) {
      std::printf("%s: conversion failed: 0x%08X\n", r.name, status);
      return false;
    }
    ours.Add(u);
    out_bytes = FileSize(dst);
    u = InProcess([&] { return (status = ConvertFile(src, system, r.target, file_dst)) == VELTRA_OK; });
    if (!u.ok) {
      std::printf("%s: file-mode conversion failed: 0x%08X\n", r.name, status);
      return false;
    }
    file_mode.Add(u);
    Counter counted;
    u = InProcess([&] { return ConvertStream(src, system, r.target, "", &counted) == VELTRA_OK; });
    if (!u.ok) {
      std::printf("%s: conversion to the callback failed\n", r.name);
      return false;
    }
    callback.Add(u);
    if (smoke) continue;
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-i", src};
    args.insert(args.end(), r.ffmpeg_out.begin(), r.ffmpeg_out.end());
    args.push_back(ref);
    theirs.Add(Child(args));
    cat.Add(Child({"cat", src}, copy));
    unlink(copy.c_str());
    dd.Add(Child({"dd", "if=" + src, "of=" + copy, "bs=1M", "status=none"}));
  }
  const double mb_out = out_bytes / 1e6, mb_in = FileSize(src) / 1e6;
  std::printf("%s%s, %.1f MB -> %.1f MB\n", r.name, r.note, mb_in, mb_out);
  std::printf("  ours, stream mode   %s\n", ours.Line().c_str());
  std::printf("  ours, file mode     %s\n", file_mode.Line().c_str());
  std::printf("  ours, to a callback %s\n", callback.Line().c_str());
  if (smoke) return true;
  std::printf("  ffmpeg -c copy      %s\n", theirs.Line().c_str());
  std::printf("  cat in > out        %s\n", cat.Line().c_str());
  std::printf("  dd bs=1M            %s\n", dd.Line().c_str());
  // System time per MB written; cat (which may copy inside the kernel) and
  // dd (1-MiB reads and writes) write as many MB as they read.
  const double sys_ours = Median(ours.sys) / mb_out * 1e3, sys_cat = Median(cat.sys) / mb_in * 1e3,
               sys_dd = Median(dd.sys) / mb_in * 1e3;
  std::printf("  ratio to ffmpeg %.2fx (file mode %.2fx); system time %.3f ms/MB: %.2fx cat's (%.3f), %.2fx dd's "
              "(%.3f)\n",
              Median(theirs.wall) / Median(ours.wall), Median(theirs.wall) / Median(file_mode.wall), sys_ours,
              sys_cat > 0 ? sys_ours / sys_cat : 0.0, sys_cat, sys_dd > 0 ? sys_ours / sys_dd : 0.0, sys_dd);
  return true;
}

// A source only file mode reads (an MP4 file with its index at the end)
// converted to TS, paired with ffmpeg's copy to TS; false when it failed.
bool FileRoad(const char* name, const std::string& src, uint16_t system, const std::string& dir, int runs) {
  const std::string dst = dir + "/out_file.ts";
  const std::string ref = dir + "/out_ffmpeg.ts";
  FileCount count;
  if (ConvertFile(src, system, SYSTEM_TS, dst, &count) != VELTRA_OK) {
    std::printf("%s: file-mode conversion failed\n", name);
    return false;
  }
  FileCount steady;
  steady.total = count.frames;
  Series ours, theirs;
  for (int i = 0; i < runs; ++i) {
    for (const std::string* old : {&dst, &ref}) unlink(old->c_str());
    sync();
    uint32_t status = 0;
    const Usage u = InProcess(
        [&] { return (status = ConvertFile(src, system, SYSTEM_TS, dst, i == 0 ? &steady : nullptr)) == VELTRA_OK; });
    if (!u.ok) {
      std::printf("%s: file-mode conversion failed: 0x%08X\n", name, status);
      return false;
    }
    ours.Add(u);
    theirs.Add(Child({"ffmpeg", "-y", "-v", "error", "-i", src, "-c", "copy", "-f", "mpegts", ref}));
  }
  const long frames = steady.stop_frames - steady.start_frames;
  std::printf("%s, %.1f MB -> %.1f MB\n", name, FileSize(src) / 1e6, FileSize(dst) / 1e6);
  std::printf("  ours, file mode     %s\n", ours.Line().c_str());
  std::printf("  ffmpeg -c copy      %s\n", theirs.Line().c_str());
  std::printf("  ratio to ffmpeg %.2fx\n", Median(theirs.wall) / Median(ours.wall));
  std::printf("  allocations per steady frame %.3f (%ld over %ld frames)\n",
              frames ? double(steady.allocs) / frames : 0.0, static_cast<long>(steady.allocs), frames);
  return true;
}

bool Make(const std::vector<std::string>& args) { return Child(args).ok; }

// The 120-s and 30-min inputs, made when missing.
bool MakeInputs(const std::string& dir, bool want_long) {
  const std::string ts = dir + "/bench_1080p_120s.ts";
  if (!Exists(ts)) {
    std::printf("making %s ...\n", ts.c_str());
    if (!Make({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi",
               "-i", "sine=sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
               "-g", "50", "-bf", "2", "-c:a", "aac", "-f", "mpegts", ts}))
      return false;
  }
  std::vector<std::string> sources = {ts};
  if (want_long) {
    const std::string long_ts = dir + "/bench_1080p_1800s.ts";
    if (!Exists(long_ts)) {
      std::printf("making %s ...\n", long_ts.c_str());
      const std::string list = dir + "/bench_concat.txt";
      FILE* f = std::fopen(list.c_str(), "w");
      if (f == nullptr) return false;
      for (int i = 0; i < 15; ++i) std::fprintf(f, "file '%s'\n", ts.c_str());
      std::fclose(f);
      const bool ok = Make({"ffmpeg", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy",
                            "-f", "mpegts", long_ts});
      unlink(list.c_str());
      if (!ok) return false;
    }
    sources.push_back(long_ts);
  }
  for (const std::string& s : sources) {
    for (const auto& made : {std::make_pair(SYSTEM_PS, "ps"), std::make_pair(SYSTEM_FLV, "flv")}) {
      const std::string out = s.substr(0, s.size() - 2) + made.second;
      if (Exists(out)) continue;
      const uint32_t status = ConvertStream(s, SYSTEM_TS, made.first, out, nullptr);
      if (status != VELTRA_OK) {
        std::fprintf(stderr, "TS -> %s failed: 0x%08X\n", made.second, status);
        return false;
      }
    }
  }
  return true;
}

// A road with a key beside the same road without one, in turns, from
// memory into a new target file each run: medians, throughput and their
// ratio, allocations per frame of the keyed road. The clear road reads
// clear_in; the keyed one keyed_in (the same source, encrypted or not).
bool KeyedRoad(const char* name, const std::string& clear_in, const std::string& keyed_in, uint16_t system,
               const Key& key, const std::string& dir, int runs) {
  std::vector<double> clear, keyed;
  Steady r;
  const std::string dst = dir + "/out_keyed.ps";
  for (int i = 0; i < runs; ++i) {
    for (const Key* k : {static_cast<const Key*>(nullptr), &key}) {
      unlink(dst.c_str());
      sync();
      const auto a = std::chrono::steady_clock::now();
      r = SteadyAllocations(k == nullptr ? clear_in : keyed_in, system, SYSTEM_PS, dst, k);
      const auto b = std::chrono::steady_clock::now();
      if (r.status != VELTRA_OK) {
        std::printf("%s: conversion failed: 0x%08X\n", name, r.status);
        return false;
      }
      (k == nullptr ? clear : keyed).push_back(std::chrono::duration<double>(b - a).count());
    }
  }
  unlink(dst.c_str());
  const double mc = Median(clear), mk = Median(keyed);
  const double tc = clear_in.size() / mc / 1e6, tk = keyed_in.size() / mk / 1e6;
  std::printf("%-18s  without key %.3f s (%.0f MB/s)  with key %.3f s (%.0f MB/s)  throughput ratio %.2f  "
              "allocations per steady frame %.3f (%ld over %ld frames)\n",
              name, mc, tc, mk, tk, tk / tc, r.frames ? double(r.allocs) / r.frames : 0.0, r.allocs, r.frames);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = VT_BENCH_DATA_DIR;
  mkdir(dir.c_str(), 0755);
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
    // Every road once on the committed fixtures: the benchmark itself works.
    const std::string fixtures = VT_FIXTURE_DIR;
    for (const Road& r : Roads()) {
      const std::string src = r.source == SYSTEM_PS    ? fixtures + "/stream/ps_h264_aac.ps"
                              : r.source == SYSTEM_FLV ? fixtures + "/flv/h264_aac.flv"
                                                       : fixtures + "/stream/ts_h264_aac.ts";
      if (!RunRoad(r, src, dir, 1, true)) return 1;
    }
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string which = argc > 2 ? argv[2] : "all";
  const bool want_short = which != "long", want_long = which != "short";
  if (!MakeInputs(dir, want_long)) {
    std::fprintf(stderr, "the inputs could not be made\n");
    return 1;
  }
  bool ok = true;
  for (const char* length : {"120s", "1800s"}) {
    const bool is_long = std::strcmp(length, "1800s") == 0;
    if ((is_long && !want_long) || (!is_long && !want_short)) continue;
    const std::string base = dir + "/bench_1080p_" + length;
    std::printf("== %s input, medians of %d paired runs\n", is_long ? "30-min" : "120-s", runs);
    for (const Road& r : Roads()) {
      const std::string src = base + "." + r.source_ext;
      ok = RunRoad(r, src, dir, runs, false) && ok;
      if (!is_long) {
        const Steady s = SteadyAllocations(ReadAll(src), r.source, r.target,
                                           dir + "/out_steady.bin");
        std::printf("  allocations per steady frame %.3f (%ld over %ld frames)\n",
                    s.frames ? double(s.allocs) / s.frames : 0.0, s.allocs, s.frames);
      }
    }
  }
  if (want_short) {
    // TS -> PS with an AES-128 key, and the encrypted PS decrypted, each
    // beside the same road without keys, on the 120-s input.
    const Key encrypt = {ENCRYPT_AES128, kBenchKey, 128};
    const Key decrypt = {DECRYPT_AES128, kBenchKey, 128};
    const std::string ts = dir + "/bench_1080p_120s.ts", ps = dir + "/bench_1080p_120s.ps";
    const std::string enc_ps = dir + "/bench_1080p_120s_aes128.ps";
    const std::string ts_in = ReadAll(ts);
    if (!Exists(enc_ps)) {
      const Steady made = SteadyAllocations(ts_in, SYSTEM_TS, SYSTEM_PS, enc_ps, &encrypt);
      if (made.status != VELTRA_OK) {
        std::fprintf(stderr, "TS -> encrypted PS failed: 0x%08X\n", made.status);
        return 1;
      }
    }
    std::printf("== keys, 120-s input, medians of %d runs\n", runs);
    ok = KeyedRoad("TS -> PS, AES-128", ts_in, ts_in, SYSTEM_TS, encrypt, dir, runs) && ok;
    ok = KeyedRoad("PS -> PS, AES-128", ReadAll(ps), ReadAll(enc_ps), SYSTEM_PS, decrypt, dir, runs) && ok;
    const std::string mp4 = dir + "/bench.mp4";
    if (!Exists(mp4)) {
      std::printf("making %s ...\n", mp4.c_str());
      if (!Make({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi",
                 "-i", "sine=sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                 "-g", "50", "-bf", "2", "-c:a", "aac", mp4})) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
      }
    }
    std::printf("== MP4 source, 120-s input, medians of %d paired runs\n", runs);
    ok = FileRoad("MP4 -> TS", mp4, SYSTEM_MPEG4, dir, runs) && ok;
  }
  for (const char* name : {"/out_ours.", "/out_file.", "/out_ffmpeg."})
    for (const char* ext : {"mp4", "ts", "ps", "flv"}) unlink((dir + name + ext).c_str());
  unlink((dir + "/out_cat.bin").c_str());
  unlink((dir + "/out_steady.bin").c_str());
  return ok ? 0 : 1;
}
