// File mode through the public interface: a source file converted on the
// handle's worker, progress, stop and release at any moment and from the
// callbacks, and sources that cannot be read.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "avi_builder.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Ffprobe;
using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::ReadFileBytes;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using vt::test::ValuesOf;
using vt::test::VideoFrameMd5;
using vt::test::WriteFileBytes;

struct Source {
  const char* fixture;
  uint16_t system;
  uint16_t video;
  uint16_t audio;
};

const Source kPs{"filemode/ps_h264_aac.ps", SYSTEM_PS, VIDEO_H264, AUDIO_AAC};
const Source kTs{"stream/ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC};
const Source kHevcTs{"stream/ts_h265_aac.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC};
const Source kTwoTs{"filemode/two.ts", SYSTEM_TS, VIDEO_H264, 0};
const Source kAviMpeg4{"avi/mpeg4_ulaw.avi", SYSTEM_AVI, VIDEO_MPEG4, AUDIO_G711U};
const Source kAsfH264{"avi/h264_alaw.asf", SYSTEM_ASF, VIDEO_H264, AUDIO_G711A};

// Output pieces and what the worker saw, written on the worker thread.
struct Job {
  std::mutex mtx;
  std::string bytes;
  std::vector<uint32_t> errors;
  std::vector<uint32_t> percents;  // distinct values read inside the callback
  void* handle = nullptr;
  std::string path;  // the source, for the callbacks that change it
  std::atomic<int> pieces{0};
  // Set by the callbacks that call back into the library.
  std::atomic<int> stop_at{-1};
  std::atomic<bool> spinning{false};
  std::atomic<uint32_t> nested[2] = {{0}, {0}};
  std::atomic<uint32_t> spin_end{0};
  std::atomic<uint32_t> percent_seen{0};
  std::atomic<bool> percent_fell{false};
};

void Collect(OutputDataInfo* info, void* user) {
  auto* run = static_cast<Job*>(user);
  {
    std::lock_guard<std::mutex> lock(run->mtx);
    run->bytes.append(reinterpret_cast<const char*>(info->pData), info->DataLen);
  }
  ++run->pieces;
  // Progress read on the worker never falls and stays within 0..100.
  uint32_t p = 0;
  if (VELTRA_GetTransPercent(run->handle, &p) == VELTRA_OK) {
    if (p > 100 || p < run->percent_seen.load()) run->percent_fell = true;
    run->percent_seen = p;
    std::lock_guard<std::mutex> lock(run->mtx);
    if (run->percents.empty() || run->percents.back() != p) run->percents.push_back(p);
  }
}

void CollectErr(ErrDetailInfo* info, void* user) {
  auto* run = static_cast<Job*>(user);
  std::lock_guard<std::mutex> lock(run->mtx);
  run->errors.push_back(info->nErrCode);
}

// At piece stop_at: waits inside the callback until another thread stops the
// handle, which a call from the worker must notice instead of waiting.
void SpinUntilStopped(OutputDataInfo* info, void* user) {
  auto* run = static_cast<Job*>(user);
  if (run->pieces.load() == run->stop_at.load()) {
    run->spinning = true;
    uint32_t p = 0, ret;
    while ((ret = VELTRA_GetTransPercent(run->handle, &p)) == VELTRA_OK) std::this_thread::yield();
    run->spin_end = ret;
  }
  Collect(info, user);
}

// At piece stop_at: stops and releases its own handle, which is refused.
void StopFromCallback(OutputDataInfo* info, void* user) {
  auto* run = static_cast<Job*>(user);
  if (run->pieces.load() == run->stop_at.load()) {
    run->nested[0] = VELTRA_Stop(run->handle);
    run->nested[1] = VELTRA_Release(run->handle);
  }
  Collect(info, user);
}

void* Open(const Source& s, uint32_t target, Job* run, OutputDataCallBack cb = Collect) {
  MediaInfoHeader h = vt::test::SourceHeader(s.system, s.video, s.audio);
  TransInfo info = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  run->handle = handle;
  EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(handle, cb, run), VELTRA_OK);
  EXPECT_EQ(VELTRA_RegisterErrDetailCallBack(handle, CollectErr, run), VELTRA_OK);
  return handle;
}

// Polls the progress from the test thread until it reads 100; false on a
// fall, a value above 100 or a time-out.
bool WaitFor100(void* handle, int seconds = 60) {
  uint32_t last = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t p = 0;
    if (VELTRA_GetTransPercent(handle, &p) != VELTRA_OK) return false;
    if (p > 100 || p < last) return false;
    last = p;
    if (p == 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct Counts {
  std::vector<std::string> codecs;
  std::vector<int> frames;
};

Counts Probe(const std::string& file) {
  KeyValues kv;
  auto r = Ffprobe({"-count_frames", "-show_entries", "stream=index,codec_name,nb_read_frames"}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  // A transport stream lists its streams again under its program: each
  // index counts once.
  Counts c;
  std::vector<std::string> seen;
  bool skip = false;
  for (const auto& [key, value] : kv) {
    if (key == "index") {
      skip = std::find(seen.begin(), seen.end(), value) != seen.end();
      if (!skip) seen.push_back(value);
    } else if (!skip && key == "codec_name") {
      c.codecs.push_back(value);
    } else if (!skip && key == "nb_read_frames") {
      c.frames.push_back(value == "N/A" ? -1 : std::stoi(value));
    }
  }
  return c;
}

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

bool AnyTempFile(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  bool found = false;
  while (d != nullptr && !found) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    found = std::strstr(e->d_name, ".vltmp") != nullptr;
  }
  if (d != nullptr) closedir(d);
  return found;
}

// ---- conversions ----

struct Road {
  const Source* src;
  uint32_t target;
  const char* ext;  // nullptr: no target file, the callback pieces form the file
};

class FileConversion : public ::testing::TestWithParam<Road> {};

TEST_P(FileConversion, EveryFrameArrives) {
  const Road road = GetParam();
  const std::string src = FixturePath(road.src->fixture);
  ScratchDir dir;
  const std::string dst = dir.file(std::string("out") + (road.ext ? road.ext : ".ts"));
  Job run;
  void* h = Open(*road.src, road.target, &run);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), road.ext ? dst.c_str() : nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_FALSE(run.percent_fell);
  EXPECT_TRUE(run.errors.empty()) << std::hex << (run.errors.empty() ? 0u : run.errors[0]);
  if (road.ext == nullptr) {
    ASSERT_TRUE(WriteFileBytes(dst, run.bytes.data(), run.bytes.size()));
  }
  EXPECT_FALSE(AnyTempFile(dir.path()));

  const Counts in = Probe(src);
  const Counts out = Probe(dst);
  ASSERT_FALSE(out.codecs.empty());
  EXPECT_EQ(out.codecs[0], in.codecs[0]);
  EXPECT_EQ(out.frames[0], in.frames[0]) << "video frames";
  // MP4 targets drop MPEG audio; elsewhere the audio arrives but for the
  // frames held back before the first key frame.
  if (out.codecs.size() > 1 && in.codecs.size() > 1) {
    EXPECT_EQ(out.codecs[1], in.codecs[1]);
    EXPECT_LE(out.frames[1], in.frames[1]);
    EXPECT_GE(out.frames[1], in.frames[1] - 4);
  }
  auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", dst, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;
  // Picture for picture the source's video, the last one included.
  EXPECT_EQ(VideoFrameMd5(dst), VideoFrameMd5(src));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FileConversion,
    ::testing::Values(Road{&kPs, SYSTEM_PS, ".ps"}, Road{&kPs, SYSTEM_TS, ".ts"}, Road{&kPs, SYSTEM_MPEG4, ".mp4"},
                      Road{&kPs, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"}, Road{&kPs, SYSTEM_MPEG4_RESERVED_INDEX, ".mp4"},
                      Road{&kTs, SYSTEM_PS, ".ps"}, Road{&kTs, SYSTEM_TS, ".ts"}, Road{&kTs, SYSTEM_MPEG4, ".mp4"},
                      Road{&kTs, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"}, Road{&kTs, SYSTEM_MPEG4_RESERVED_INDEX, ".mp4"},
                      Road{&kHevcTs, SYSTEM_PS, ".ps"}, Road{&kHevcTs, SYSTEM_TS, ".ts"},
                      Road{&kHevcTs, SYSTEM_MPEG4, ".mp4"}, Road{&kHevcTs, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"},
                      Road{&kHevcTs, SYSTEM_MPEG4_RESERVED_INDEX, ".mp4"}, Road{&kTs, SYSTEM_TS, nullptr},
                      Road{&kPs, SYSTEM_TS, nullptr}, Road{&kAviMpeg4, SYSTEM_MPEG4, ".mp4"},
                      Road{&kAviMpeg4, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"}, Road{&kAsfH264, SYSTEM_MPEG4, ".mp4"},
                      Road{&kAsfH264, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"}),
    [](const ::testing::TestParamInfo<Road>& info) {
      const Source* s = info.param.src;
      std::string name = s == &kPs ? "Ps" : s == &kTs ? "Ts" : s == &kHevcTs ? "HevcTs" : s == &kAsfH264 ? "AsfH264" : "AviMpeg4";
      return name + "To" + std::to_string(info.param.target) + (info.param.ext ? "" : "CallbackOnly");
    });

// Of two unmarked video streams the first is converted, to its last frame:
// Stop flushes until the demuxer holds nothing.
TEST(FileMode, StopFlushesTheLastFrameOfTheConvertedStream) {
  Job run;
  void* h = Open(kTwoTs, SYSTEM_RAW, &run);
  ASSERT_EQ(VELTRA_Start(h, FixturePath(kTwoTs.fixture).c_str(), nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  int before_stop = run.pieces.load();
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_GT(run.pieces.load(), before_stop);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  // The raw target hands out the media header, then one piece per frame.
  const Counts in = Probe(FixturePath(kTwoTs.fixture));
  ASSERT_EQ(in.frames.size(), 2u);
  EXPECT_EQ(run.pieces.load(), 1 + in.frames[0]);
}

// A file that grows while it is read: the worker follows it, and the
// progress, taken against the size at the start, never passes 100.
TEST(FileMode, GrowingFileIsFollowed) {
  for (const Source* s : {&kPs, &kTs}) {
    auto all = ReadFileBytes(FixturePath(s->fixture));
    ScratchDir dir;
    const std::string src = dir.file("grow.bin");
    const std::string dst = dir.file("out.ts");
    const size_t half = (all.size() / 2) / 188 * 188;
    ASSERT_TRUE(WriteFileBytes(src, all.data(), half));
    Job run;
    void* h = Open(*s, SYSTEM_TS, &run);
    ASSERT_EQ(VELTRA_Start(h, src.c_str(), dst.c_str()), VELTRA_OK);
    EXPECT_TRUE(WaitFor100(h));
    FILE* f = std::fopen(src.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(all.data() + half, 1, all.size() - half, f);
    std::fclose(f);
    // Read until the worker has taken the rest: a piece count that holds still.
    int last = -1;
    for (int i = 0; i < 500 && run.pieces.load() != last; ++i) {
      last = run.pieces.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      uint32_t p = 0;
      ASSERT_EQ(VELTRA_GetTransPercent(h, &p), VELTRA_OK);
      EXPECT_EQ(p, 100u);
    }
    EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
    EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
    EXPECT_FALSE(run.percent_fell);
    EXPECT_EQ(Probe(dst).frames[0], Probe(FixturePath(s->fixture)).frames[0]) << s->fixture;
  }
}

// Sets the input buffer, and with it the chunk the worker reads, to 512 KiB.
void SmallChunks(void* h) {
  InspectConfig ic;
  std::memset(&ic, 0, sizeof(ic));
  ic.dwBufferSize = 0x80000;
  ConfigInfo cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, &ic};
  ASSERT_EQ(VELTRA_Config(h, &cfg), VELTRA_OK);
}

// A 30-s file read in 512-KiB chunks: the progress rises in steps, never
// falls, and stays at 100 while the worker polls the end.
TEST(FileMode, ProgressRisesToHundredOnABigFile) {
  ScratchDir dir;
  const std::string src = dir.file("big.ts");
  auto made = RunPeer({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30",
                       "-c:v", "libx264", "-b:v", "1M", "-g", "25", "-f", "mpegts", src});
  ASSERT_TRUE(made.ok()) << made.err;
  Job run;
  void* h = Open(kTs, SYSTEM_MPEG4, &run);
  SmallChunks(h);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), dir.file("big.mp4").c_str()), VELTRA_OK);
  std::vector<uint32_t> seen;
  uint32_t p = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (p < 100 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(VELTRA_GetTransPercent(h, &p), VELTRA_OK);
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), 100u);
  // The callbacks of each chunk run after the progress of the one before:
  // about 3.75 MB in 512-KiB chunks shows several steps there.
  EXPECT_GE(run.percents.size(), 5u) << "the progress came in too few steps";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(VELTRA_GetTransPercent(h, &p), VELTRA_OK);
  EXPECT_EQ(p, 100u);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_FALSE(run.percent_fell);
  EXPECT_EQ(Probe(dir.file("big.mp4")).frames[0], 750);
}

// Cuts the source file short from the first piece on.
void CutSource(OutputDataInfo* info, void* user) {
  auto* run = static_cast<Job*>(user);
  if (run->pieces.load() == 0) {
    EXPECT_EQ(truncate(run->path.c_str(), 1000), 0);
  }
  Collect(info, user);
}

// Nothing to read short of the size taken at the start is a read failure,
// not the end of the file: reported once, progress 100, and the worker ends
// instead of waiting for data that never come.
TEST(FileMode, ReadFailureIsReportedOnce) {
  auto one = ReadFileBytes(FixturePath(kPs.fixture));
  std::vector<uint8_t> many;  // larger than one 512-KiB chunk
  for (int i = 0; i < 10; ++i) many.insert(many.end(), one.begin(), one.end());
  ScratchDir dir;
  Job run;
  run.path = dir.file("cut.mpg");
  ASSERT_TRUE(WriteFileBytes(run.path, many.data(), many.size()));
  void* h = Open(kPs, SYSTEM_TS, &run, CutSource);
  SmallChunks(h);
  ASSERT_EQ(VELTRA_Start(h, run.path.c_str(), nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_EQ(run.errors, std::vector<uint32_t>{VELTRA_E_FILE});
}

// The end of the file is 100 %, also for a file that is empty from the start.
TEST(FileMode, AnEmptyFileIsReadToTheEnd) {
  ScratchDir dir;
  const std::string src = dir.file("empty.ts");
  ASSERT_TRUE(WriteFileBytes(src, "", 0));
  Job run;
  void* h = Open(kTs, SYSTEM_PS, &run);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h, 5));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK) << "no bytes: nothing to tell";
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_TRUE(run.errors.empty());
}

// A file that is not the declared format: read to the end, told once, no
// target left behind.
TEST(FileMode, AFileThatGivesNoFrameIsTold) {
  ScratchDir dir;
  const std::string dst = dir.file("out.mp4");
  Job run;
  void* h = Open(Source{kTs.fixture, SYSTEM_PS, VIDEO_H264, AUDIO_AAC}, SYSTEM_MPEG4, &run);
  ASSERT_EQ(VELTRA_Start(h, FixturePath(kTs.fixture).c_str(), dst.c_str()), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_E_INSPECT);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_EQ(run.errors, std::vector<uint32_t>{VELTRA_E_INSPECT});
  bool exists = true;
  ReadFileBytes(dst, &exists);
  EXPECT_FALSE(exists);
}

// ---- stop and release from other threads and from the callbacks ----

enum class Ending { kStopWhileSpinning, kStopFromCallback, kReleaseMidRun };

class StopAndRelease : public ::testing::TestWithParam<Ending> {};

TEST_P(StopAndRelease, NeverHangsAndLeavesAValidTarget) {
  const Ending ending = GetParam();
  ScratchDir dir;
  const std::string dst = dir.file("out.mp4");
  Job run;
  run.stop_at = 10;
  OutputDataCallBack cb = ending == Ending::kStopWhileSpinning ? SpinUntilStopped
                          : ending == Ending::kStopFromCallback ? StopFromCallback
                                                                : Collect;
  void* h = Open(kPs, SYSTEM_MPEG4, &run, cb);
  ASSERT_EQ(VELTRA_Start(h, FixturePath(kPs.fixture).c_str(), dst.c_str()), VELTRA_OK);
  const int source_frames = Probe(FixturePath(kPs.fixture)).frames[0];
  switch (ending) {
    case Ending::kStopWhileSpinning:
      while (!run.spinning) std::this_thread::yield();
      EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
      EXPECT_EQ(run.spin_end.load(), VELTRA_E_STOP);
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
      break;
    case Ending::kStopFromCallback:
      EXPECT_TRUE(WaitFor100(h));
      EXPECT_EQ(run.nested[0].load(), VELTRA_E_PRECONDITION);
      EXPECT_EQ(run.nested[1].load(), VELTRA_E_PRECONDITION);
      EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
      break;
    case Ending::kReleaseMidRun:
      while (run.pieces.load() < 5) std::this_thread::yield();
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
      uint32_t p;
      EXPECT_EQ(VELTRA_GetTransPercent(h, &p), VELTRA_E_HANDLE);
      break;
  }
  const Counts out = Probe(dst);
  ASSERT_FALSE(out.frames.empty()) << "the target has no index";
  EXPECT_GT(out.frames[0], 0);
  EXPECT_LE(out.frames[0], source_frames);
  if (ending == Ending::kStopFromCallback) {
    EXPECT_EQ(out.frames[0], source_frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, StopAndRelease,
                         ::testing::Values(Ending::kStopWhileSpinning, Ending::kStopFromCallback,
                                           Ending::kReleaseMidRun));

// ---- sources that cannot be read ----

TEST(FileMode, MissingSourceLeavesNoThreadAndTheHandleUsable) {
  ScratchDir dir;
  Job run;
  void* h = Open(kPs, SYSTEM_TS, &run);
  const int threads = Threads();
  EXPECT_EQ(VELTRA_Start(h, dir.file("none.mpg").c_str(), nullptr), VELTRA_E_FILE);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, FixturePath(kPs.fixture).c_str(), nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_GT(run.pieces.load(), 50);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
}

TEST(FileMode, SourcesThatAreNotFilesAreRefused) {
  ScratchDir dir;
  const std::string ps = FixturePath(kPs.fixture);
  struct Case {
    uint16_t system;
    std::string path;
    uint32_t status;
  } cases[] = {
      {SYSTEM_RTP, ps, VELTRA_E_SUPPORT},
      {TRANS_SYSTEM_RTMP, ps, VELTRA_E_SUPPORT},
      {SYSTEM_PS, dir.path(), VELTRA_E_FILE},
  };
  for (const Case& c : cases) {
    Source s = kPs;
    s.system = c.system;
    Job run;
    void* h = Open(s, SYSTEM_TS, &run);
    EXPECT_EQ(VELTRA_Start(h, c.path.c_str(), nullptr), c.status) << c.system;
    EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
    EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  }
}

// A handle created without a header recognises its source file at Start:
// a program stream through the container inspection, a raw H.265 stream
// through the raw-stream probe (also when only FFmpeg and the raw probe are
// to be tried, since FFmpeg is not loaded); a file nothing recognises is
// not taken, and then the handle still waits (capacity code 9 is kept
// without a check only then).
TEST(FileMode, SourceFileRecognisedAtStart) {
  ScratchDir dir;
  struct Case {
    std::string path;
    uint32_t inspect_mode;
    bool recognised;
    uint32_t status;  // expected answer of Start when not recognised
  } cases[] = {
      {FixturePath("video/h265_ibp.h265"), INSPECT_OWN_FFMPEG_RAW, true, 0},
      {FixturePath(kPs.fixture), INSPECT_OWN_FFMPEG_RAW, true, 0},
      {FixturePath("inspect/random.bin"), INSPECT_OWN_FFMPEG_RAW, false, VELTRA_E_INSPECT},
      {dir.file("missing.h265"), INSPECT_OWN_RAW, false, VELTRA_E_FILE},
      {FixturePath("video/h265_ibp.h265"), INSPECT_FFMPEG_RAW, true, 0},
  };
  for (const Case& c : cases) {
    TransInfo info = vt::test::TransInfoFor(nullptr, SYSTEM_TS);
    void* h = nullptr;
    ASSERT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
    InspectConfig ic;
    std::memset(&ic, 0, sizeof(ic));
    ic.enInspectMode = c.inspect_mode;
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, &ic};
    ASSERT_EQ(VELTRA_Config(h, &cfg), VELTRA_OK);
    const uint32_t started = VELTRA_Start(h, c.path.c_str(), dir.file("out.ts").c_str());
    if (!c.recognised) {
      EXPECT_EQ(started, c.status) << c.path;
    }
    uint32_t code = 9;
    if (c.recognised) {
      EXPECT_NE(VELTRA_EnableCapacity(h, &code), VELTRA_OK) << c.path << ": the handle still waits";
    } else {
      EXPECT_EQ(VELTRA_EnableCapacity(h, &code), VELTRA_OK) << c.path << ": the handle no longer waits";
    }
    EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
    EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  }
}

// Cut and damaged files are read to their end without a fault: progress
// reaches 100 and Stop returns.
TEST(FileMode, TruncatedAndMutatedFilesEndCleanly) {
  std::mt19937 rng(20260101);
  for (const Source* s : {&kPs, &kTs}) {
    auto all = ReadFileBytes(FixturePath(s->fixture));
    ScratchDir dir;
    for (int variant = 0; variant < 6; ++variant) {
      std::vector<uint8_t> data = all;
      if (variant < 3) {
        data.resize(data.size() * (variant + 1) / 4 + 7);
      } else {
        for (int i = 0; i < 40 * variant; ++i) data[rng() % data.size()] ^= uint8_t(1u << (rng() % 8));
      }
      const std::string src = dir.file("bad" + std::to_string(variant));
      ASSERT_TRUE(WriteFileBytes(src, data.data(), data.size()));
      Job run;
      void* h = Open(*s, SYSTEM_MPEG4, &run);
      ASSERT_EQ(VELTRA_Start(h, src.c_str(), dir.file("out" + std::to_string(variant) + ".mp4").c_str()),
                VELTRA_OK);
      EXPECT_TRUE(WaitFor100(h)) << s->fixture << " variant " << variant;
      EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
    }
  }
}

// ---- calls that a running worker changes ----

void CountA(OutputDataInfo* info, void* user) { static_cast<std::atomic<uint64_t>*>(user)[0] += info->DataLen; }
void CountB(OutputDataInfo* info, void* user) { static_cast<std::atomic<uint64_t>*>(user)[1] += info->DataLen; }

// Re-registration while the worker runs: every piece reaches one of the two
// callbacks with that callback's own user value, and none is lost.
TEST(FileMode, CallbacksReplacedWhileTheWorkerRuns) {
  const std::string src = FixturePath(kPs.fixture);
  Job ref;
  void* h = Open(kPs, SYSTEM_TS, &ref);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), nullptr), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);

  std::atomic<uint64_t> a[2] = {{0}, {0}};
  std::atomic<uint64_t> b[2] = {{0}, {0}};
  Job run;
  h = Open(kPs, SYSTEM_TS, &run, CountA);
  ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(h, CountA, a), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), nullptr), VELTRA_OK);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, (i & 1) ? CountA : CountB, (i & 1) ? a : b), VELTRA_OK);
    EXPECT_EQ(VELTRA_ModifyMediaField(h, MEDIA_FIELD_TIME_SCALE, 1.0f), VELTRA_OK);
    EXPECT_EQ(VELTRA_RegisterErrDetailCallBack(h, CollectErr, &run), VELTRA_OK);
  }
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  // A callback given the other's user value would count in the wrong slot.
  EXPECT_EQ(a[1].load(), 0u);
  EXPECT_EQ(b[0].load(), 0u);
  EXPECT_EQ(a[0].load() + b[1].load(), ref.bytes.size());
}

}  // namespace

// ---- AVI files over 1 GiB ----

namespace {

std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<size_t> at;
  for (size_t i = 0; i + 5 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) at.push_back(i);
  at.push_back(es.size());
  for (size_t k = 0; k + 1 < at.size(); ++k) out.emplace_back(es.begin() + long(at[k]), es.begin() + long(at[k + 1]));
  return out;
}

}  // namespace

// A sparse file past 1 GiB: a hole in a JUNK chunk of the first part, the
// index, and two parts behind it with their own index chunks.
TEST(FileMode, AviPast1GiBWithPartsBehindTheIndexConvertsToMp4) {
  const auto units = AccessUnits(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")));
  const auto alaw = ReadFileBytes(FixturePath("mp4/g711a.alaw"));
  ASSERT_EQ(units.size(), 100u);
  ASSERT_GE(alaw.size(), 100u * 320);
  ScratchDir dir;
  const std::string src = dir.file("big.avi");
  {
    vt::test::AviStreamDesc v{"vids", "H264", 1, 25};
    vt::test::AviStreamDesc a{"auds", "", 1, 8000};
    a.wave_tag = 6;
    vt::test::AviBuilder b(src, 320, 240, {v, a});
    auto frame = [&](size_t i) {
      b.Chunk("00dc", units[i]);
      b.Chunk("01wb", std::vector<uint8_t>(alaw.begin() + long(320 * i), alaw.begin() + long(320 * (i + 1))));
    };
    for (size_t i = 0; i < 25; ++i) frame(i);
    b.Hole("JUNK", 1100ull << 20);
    for (size_t i = 25; i < 50; ++i) frame(i);
    b.EndFirstPart();
    for (size_t part = 0; part < 2; ++part) {
      b.BeginAvix();
      for (size_t i = 50 + 25 * part; i < 75 + 25 * part; ++i) frame(i);
      b.Chunk("ix00", std::vector<uint8_t>(64, 0));
      b.Chunk("ix01", std::vector<uint8_t>(64, 0));
      b.EndAvix();
    }
  }
  const Source kBig{"", SYSTEM_AVI, VIDEO_H264, AUDIO_G711A};
  const std::string dst = dir.file("out.mp4");
  Job run;
  void* h = Open(kBig, SYSTEM_MPEG4, &run);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), dst.c_str()), VELTRA_OK);
  EXPECT_TRUE(WaitFor100(h));
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_FALSE(run.percent_fell);
  const Counts out = Probe(dst);
  EXPECT_EQ(out.codecs, (std::vector<std::string>{"h264", "pcm_alaw"}));
  EXPECT_EQ(out.frames, (std::vector<int>{100, 100}));
  auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", dst, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;
}

// ASF data pushed by the application in pieces converts as the file does.
TEST(StreamMode, AsfPiecesConvertToMp4) {
  const std::string src = FixturePath("avi/h264_alaw.asf");
  const std::vector<uint8_t> in = ReadFileBytes(src);
  ScratchDir dir;
  const std::string dst = dir.file("out.mp4");
  MediaInfoHeader hdr = vt::test::SourceHeader(SYSTEM_ASF, VIDEO_H264, AUDIO_G711A);
  TransInfo info = vt::test::TransInfoFor(&hdr, SYSTEM_MPEG4);
  void* h = nullptr;
  ASSERT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dst.c_str()), VELTRA_OK);
  for (size_t pos = 0; pos < in.size(); pos += 3001)
    ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(in.data()) + pos,
                               int32_t(std::min<size_t>(3001, in.size() - pos))),
              VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  const Counts out = Probe(dst);
  EXPECT_EQ(out.codecs, (std::vector<std::string>{"h264", "pcm_alaw"}));
  ASSERT_FALSE(out.frames.empty());
  EXPECT_EQ(out.frames[0], 100);
  EXPECT_EQ(VideoFrameMd5(dst), VideoFrameMd5(src));
}
