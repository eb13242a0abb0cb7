// TS -> MP4, PS -> MP4, TS -> FLV and FLV -> TS through the public interface,
// in stream mode (64 KiB pieces) and in file mode (the handle's worker reads
// the file), and MP4 -> TS in file mode, against ffmpeg's stream copy of
// the same file, medians of 5 runs, and the allocations per frame once the
// conversion runs steadily. Then TS -> PS with an AES-128 key and the
// encrypted PS -> PS decrypted, each beside the same road without keys.
//
//   bench_convert [runs]
//
// The 120-s 1080p25 inputs are made on first use in the bench data folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "veltrane.h"

#include "alloc_count.h"

namespace {

int Run(const std::vector<std::string>& args) {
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

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  fseek(f, 0, SEEK_END);
  out.resize(static_cast<size_t>(ftell(f)));
  fseek(f, 0, SEEK_SET);
  if (fread(&out[0], 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Result {
  uint32_t status = 0;
  long frames = 0;
  long steady_allocs = 0;
  long steady_frames = 0;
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

void CountFrames(DetailFrameInfo* info, void* user) {
  if (info->wDataType == OUTPUT_DATA_VIDEO || info->wDataType == OUTPUT_DATA_AUDIO)
    ++static_cast<Result*>(user)->frames;
}

struct Key {
  uint32_t type;
  const uint8_t* bytes;
  uint32_t bits;
};
const uint8_t kBenchKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Converts the whole input held in memory; counts allocations over the
// middle half of the input.
Result Convert(const std::string& in, uint16_t system, uint32_t target, const std::string& dst,
               const Key* key = nullptr) {
  Result r;
  void* handle = nullptr;
  if ((r.status = CreateHandle(system, target, &handle)) != VELTRA_OK) return r;
  if (key != nullptr && (r.status = VELTRA_SetEncryptKey(handle, key->type, key->bytes, key->bits)) != VELTRA_OK) {
    VELTRA_Release(handle);
    return r;
  }
  VELTRA_RegisterDetailDataCallBack(handle, CountFrames, &r);
  if ((r.status = VELTRA_Start(handle, nullptr, dst.c_str())) != VELTRA_OK) {
    VELTRA_Release(handle);
    return r;
  }
  const size_t kPiece = 64 * 1024;
  const size_t quarter = in.size() / 4;
  long frames_at_start = 0;
  int phase = 0;  // 0 before the counted half, 1 inside it, 2 after it
  for (size_t pos = 0; pos < in.size(); pos += kPiece) {
    if (phase == 0 && pos >= quarter) {
      frames_at_start = r.frames;
      vt::alloc::Start();
      phase = 1;
    }
    if (phase == 1 && pos >= 3 * quarter) {
      r.steady_allocs = vt::alloc::Stop();
      r.steady_frames = r.frames - frames_at_start;
      phase = 2;
    }
    const size_t n = std::min(kPiece, in.size() - pos);
    r.status = VELTRA_InputData(handle, STREAM_DATA, reinterpret_cast<uint8_t*>(const_cast<char*>(in.data())) + pos,
                                static_cast<int32_t>(n));
    if (r.status != VELTRA_OK) break;
  }
  vt::alloc::Stop();
  uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  if (r.status == VELTRA_OK) r.status = stop;
  return r;
}

// Stream mode as an application runs it: the file read in 64-KiB pieces,
// each handed to VELTRA_InputData.
uint32_t ConvertStream(const std::string& src, uint16_t system, uint32_t target, const std::string& dst) {
  void* handle = nullptr;
  uint32_t status = CreateHandle(system, target, &handle);
  if (status != VELTRA_OK) return status;
  status = VELTRA_Start(handle, nullptr, dst.c_str());
  FILE* f = fopen(src.c_str(), "rb");
  static uint8_t piece[64 * 1024];
  size_t got;
  while (status == VELTRA_OK && f != nullptr && (got = fread(piece, 1, sizeof(piece), f)) > 0)
    status = VELTRA_InputData(handle, STREAM_DATA, piece, static_cast<int32_t>(got));
  if (f != nullptr) fclose(f);
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return status != VELTRA_OK ? status : stop;
}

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

// File mode: the worker reads the source file; done when the progress reads
// 100 (the worker then polls the end of the file until Stop).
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One conversion road into `target`; `ext` names the output files and the
// format ffmpeg writes.
void Road(const char* name, const std::string& src, uint16_t system, uint32_t target, const std::string& ext,
          const std::string& dir, int runs) {
  const std::string in = ReadAll(src);
  std::vector<double> ours, file_mode, theirs;
  // Allocations counted on a run from memory.
  Result last = Convert(in, system, target, dir + "/out_ours." + ext);
  for (int i = 0; i < runs; ++i) {
    const std::string dst = dir + "/out_ours." + ext;
    const std::string file_dst = dir + "/out_file." + ext;
    const std::string ref = dir + "/out_ffmpeg." + ext;
    // Every road writes a new file: removing an old one is not timed.
    for (const std::string* old : {&dst, &file_dst, &ref}) unlink(old->c_str());
    sync();
    // Stream mode reads the file in pieces, as file mode and ffmpeg read it.
    auto a = std::chrono::steady_clock::now();
    last.status = ConvertStream(src, system, target, dst);
    auto b = std::chrono::steady_clock::now();
    if (last.status != VELTRA_OK) {
      std::printf("%s: conversion failed: 0x%08X\n", name, last.status);
      return;
    }
    ours.push_back(Seconds(a, b));
    a = std::chrono::steady_clock::now();
    const uint32_t file_status = ConvertFile(src, system, target, file_dst);
    b = std::chrono::steady_clock::now();
    if (file_status != VELTRA_OK) {
      std::printf("%s: file-mode conversion failed: 0x%08X\n", name, file_status);
      return;
    }
    file_mode.push_back(Seconds(a, b));
    a = std::chrono::steady_clock::now();
    Run({"ffmpeg", "-y", "-v", "error", "-i", src, "-c", "copy", "-f", ext == "ts" ? "mpegts" : ext, ref});
    b = std::chrono::steady_clock::now();
    theirs.push_back(Seconds(a, b));
  }
  const double mo = Median(ours), mf = Median(file_mode), mt = Median(theirs);
  std::printf("%-10s  stream mode %.3f s (%.0f MB/s)  file mode %.3f s (%.0f MB/s)  ffmpeg %.3f s  ratio %.2fx  "
              "allocations per steady frame %.3f (%ld over %ld frames)\n",
              name, mo, in.size() / mo / 1e6, mf, in.size() / mf / 1e6, mt, mt / mo,
              last.steady_frames ? double(last.steady_allocs) / last.steady_frames : 0.0, last.steady_allocs,
              last.steady_frames);
}

// A road with a key beside the same road without one, in turns, from
// memory into a new target file each run: medians, throughput and their
// ratio, allocations per frame of the keyed road. The clear road reads
// clear_in; the keyed one keyed_in (the same source, encrypted or not).
void KeyedRoad(const char* name, const std::string& clear_in, const std::string& keyed_in, uint16_t system,
               const Key& key, const std::string& dir, int runs) {
  std::vector<double> clear, keyed;
  Result r;
  const std::string dst = dir + "/out_keyed.ps";
  for (int i = 0; i < runs; ++i) {
    for (const Key* k : {static_cast<const Key*>(nullptr), &key}) {
      unlink(dst.c_str());
      sync();
      const auto a = std::chrono::steady_clock::now();
      r = Convert(k == nullptr ? clear_in : keyed_in, system, SYSTEM_PS, dst, k);
      const auto b = std::chrono::steady_clock::now();
      if (r.status != VELTRA_OK) {
        std::printf("%s: conversion failed: 0x%08X\n", name, r.status);
        return;
      }
      (k == nullptr ? clear : keyed).push_back(Seconds(a, b));
    }
  }
  const double mc = Median(clear), mk = Median(keyed);
  const double tc = clear_in.size() / mc / 1e6, tk = keyed_in.size() / mk / 1e6;
  std::printf("%-18s  without key %.3f s (%.0f MB/s)  with key %.3f s (%.0f MB/s)  throughput ratio %.2f  "
              "allocations per steady frame %.3f (%ld over %ld frames)\n",
              name, mc, tc, mk, tk, tk / tc, r.steady_frames ? double(r.steady_allocs) / r.steady_frames : 0.0,
              r.steady_allocs, r.steady_frames);
}

// An MP4 source converted to TS in file mode, beside ffmpeg's copy to TS.
void FileRoad(const char* name, const std::string& src, uint16_t system, const std::string& dir, int runs) {
  std::vector<double> ours, theirs;
  const std::string dst = dir + "/out_file.ts";
  const std::string ref = dir + "/out_ffmpeg.ts";
  FileCount count;
  if (ConvertFile(src, system, SYSTEM_TS, dst, &count) != VELTRA_OK) {
    std::printf("%s: file-mode conversion failed\n", name);
    return;
  }
  FileCount steady;
  steady.total = count.frames;
  for (int i = 0; i < runs; ++i) {
    for (const std::string* old : {&dst, &ref}) unlink(old->c_str());
    sync();
    auto a = std::chrono::steady_clock::now();
    const uint32_t status = ConvertFile(src, system, SYSTEM_TS, dst, i == 0 ? &steady : nullptr);
    auto b = std::chrono::steady_clock::now();
    if (status != VELTRA_OK) {
      std::printf("%s: file-mode conversion failed: 0x%08X\n", name, status);
      return;
    }
    ours.push_back(Seconds(a, b));
    a = std::chrono::steady_clock::now();
    Run({"ffmpeg", "-y", "-v", "error", "-i", src, "-c", "copy", "-f", "mpegts", ref});
    b = std::chrono::steady_clock::now();
    theirs.push_back(Seconds(a, b));
  }
  const long frames = steady.stop_frames - steady.start_frames;
  const double mo = Median(ours), mt = Median(theirs);
  std::printf("%-10s  file mode %.3f s (%.0f MB/s)  ffmpeg %.3f s  ratio %.2fx  "
              "allocations per steady frame %.3f (%ld over %ld frames)\n",
              name, mo, ReadAll(src).size() / mo / 1e6, mt, mt / mo, frames ? double(steady.allocs) / frames : 0.0,
              static_cast<long>(steady.allocs), frames);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = VT_BENCH_DATA_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string ts = dir + "/bench_1080p_120s.ts";
  if (!Exists(ts)) {
    std::printf("making %s ...\n", ts.c_str());
    if (Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi",
             "-i", "sine=sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
             "-g", "50", "-bf", "2", "-c:a", "aac", "-f", "mpegts", ts}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the input\n");
      return 1;
    }
  }
  const std::string ps = dir + "/bench_1080p_120s.ps";
  if (!Exists(ps)) {
    Result r = Convert(ReadAll(ts), SYSTEM_TS, SYSTEM_PS, ps);
    if (r.status != VELTRA_OK) {
      std::fprintf(stderr, "TS -> PS failed: 0x%08X\n", r.status);
      return 1;
    }
  }
  const std::string flv = dir + "/bench_1080p_120s.flv";
  if (!Exists(flv)) {
    Result r = Convert(ReadAll(ts), SYSTEM_TS, SYSTEM_FLV, flv);
    if (r.status != VELTRA_OK) {
      std::fprintf(stderr, "TS -> FLV failed: 0x%08X\n", r.status);
      return 1;
    }
  }
  const std::string mp4 = dir + "/bench.mp4";
  if (!Exists(mp4)) {
    std::printf("making %s ...\n", mp4.c_str());
    if (Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi",
             "-i", "sine=sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
             "-g", "50", "-bf", "2", "-c:a", "aac", mp4}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the input\n");
      return 1;
    }
  }
  Road("TS -> MP4", ts, SYSTEM_TS, SYSTEM_MPEG4, "mp4", dir, runs);
  Road("PS -> MP4", ps, SYSTEM_PS, SYSTEM_MPEG4, "mp4", dir, runs);
  Road("TS -> FLV", ts, SYSTEM_TS, SYSTEM_FLV, "flv", dir, runs);
  Road("FLV -> TS", flv, SYSTEM_FLV, SYSTEM_TS, "ts", dir, runs);
  const Key encrypt = {ENCRYPT_AES128, kBenchKey, 128};
  const Key decrypt = {DECRYPT_AES128, kBenchKey, 128};
  const std::string enc_ps = dir + "/bench_1080p_120s_aes128.ps";
  if (!Exists(enc_ps)) {
    Result r = Convert(ReadAll(ts), SYSTEM_TS, SYSTEM_PS, enc_ps, &encrypt);
    if (r.status != VELTRA_OK) {
      std::fprintf(stderr, "TS -> encrypted PS failed: 0x%08X\n", r.status);
      return 1;
    }
  }
  const std::string ts_in = ReadAll(ts);
  KeyedRoad("TS -> PS, AES-128", ts_in, ts_in, SYSTEM_TS, encrypt, dir, runs);
  // Decrypting beside the clear PS of the same source.
  KeyedRoad("PS -> PS, AES-128", ReadAll(ps), ReadAll(enc_ps), SYSTEM_PS, decrypt, dir, runs);
  FileRoad("MP4 -> TS", mp4, SYSTEM_MPEG4, dir, runs);
  return 0;
}
