// Switching of the target file through the exported functions: automatic
// on a clock the test drives, manual from the callbacks, and the failures.
// Built with the library's objects, so that the clock can be replaced.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SwitchClock.h"
#include "api_records.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::ReadFileBytes;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using Bytes = std::vector<uint8_t>;

// A clock that stands still until the test moves it. Advance waits until
// the switch thread has taken every tick up to the new time.
class TestClock : public VL_SwitchClock {
 public:
  explicit TestClock(time_t base) : base_(base) {}
  // Milliseconds from the start of the test, on the same scale as the deadlines given to
  // WaitUntil.
  uint64_t NowMs() override { return now_.load(); }
  bool LocalNow(struct tm* out) override {
    // Whole seconds count, so 1999 ms gives 1. The shift moves the calendar alone, so local time
    // can jump back while NowMs keeps running forward.
    const time_t t = base_ + static_cast<time_t>(now_.load() / 1000) + shift_.load();
    return gmtime_r(&t, out) != nullptr;
  }
  // Publishes the deadline in waiting_ for the thread that drives the test. Moving now_ does not
  // notify cv, so the loop polls; wait_for gives up the lock for up to 200 us at a time, which
  // lets another thread set wake under it.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline,
                 const bool& wake) override {
    waiting_ = deadline;
    while (!wake && now_.load() < deadline) cv.wait_for(lock, std::chrono::microseconds(200));
    // Zero reads as not waiting, so Advance and WaitForThread go on until the next deadline is
    // published.
    waiting_ = 0;
    // A woken thread publishes no further deadline; clearing the flag ends waits that would
    // otherwise run to their limit.
    if (wake) alive_ = false;
  }
  // alive_ is set before the thread exists, as WaitForThread would otherwise find it false and
  // return at once. A refused start leaves it false, so nobody waits for a thread that is not
  // there.
  ZV_THREAD_HANDLE StartThread(ZV_THREAD_ROUTINE fn, void* p) override {
    ++starts_;
    if (fail_start_) return nullptr;
    alive_ = true;
    return ZV_CreateThread(nullptr, fn, p);
  }
  // Until the thread waits for its first tick.
  void WaitForThread() {
    // 200000 sleeps of 50 us bound the wait at ten seconds or a little more, so a stuck thread
    // cannot hang the test here.
    for (int i = 0; i < 200000 && alive_ && waiting_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // An equal or earlier t changes nothing, so time does not run back here: at 10000 ms a call with
  // 4000 returns at once. With no live thread the new time is set without waiting.
  void Advance(uint64_t t) {
    if (t <= now_.load()) return;
    now_ = t;
    // The thread waits again beyond t once it has taken the ticks up to t.
    for (int i = 0; i < 200000 && alive_ && waiting_.load() <= t; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::atomic<uint64_t> now_{0};
  // Deadline of the wait in progress in milliseconds, 0 between waits.
  std::atomic<uint64_t> waiting_{0};
  // Seconds added to the calendar time in LocalNow.
  std::atomic<int64_t> shift_{0};
  std::atomic<bool> alive_{false};  // the switch thread runs and has not been woken to end
  std::atomic<int> starts_{0};
  // Not atomic, so it must be set before a start can read it.
  bool fail_start_ = false;
  // Unix time that LocalNow shows while now_ and shift_ are 0.
  time_t base_;
};

// 2024-03-05 07:08:09 UTC; the test clock reads its calendar time in UTC.
constexpr time_t kBase = 1709622489;

// The part of a switched file's name after the major name: kBase + 60 gives _20240305070909.mp4.
// The ending is .mp4 even where the content is a program stream.
std::string Suffix(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char s[64];
  std::snprintf(s, sizeof(s), "_%04d%02d%02d%02d%02d%02d.mp4", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return s;
}

// H.264 (GOP 25, B-frames) and AAC in a transport stream, made once.
const std::string& Source(int seconds) {
  // Both statics last until the program ends, so tests asking for the same length share one file
  // and encode it once.
  static std::map<int, std::string> made;
  static ScratchDir dir;
  auto it = made.find(seconds);
  if (it != made.end()) return it->second;
  const std::string out = dir.file("src" + std::to_string(seconds) + ".ts");
  auto r = RunPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
                    "-i", "sine=sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "libx264", "-g", "25",
                    "-bf", "2", "-c:a", "aac", "-f", "mpegts", out},
                   300);
  // ASSERT needs a void function, so a failure is recorded here and the path is still cached and
  // returned.
  EXPECT_TRUE(r.ok()) << r.err;
  return made[seconds] = out;
}

MediaInfoHeader TsHeader() { return vt::test::SourceHeader(SYSTEM_TS, VIDEO_H264, AUDIO_AAC); }

// One entry per picture, so the lists of consecutive files can be joined and compared with the
// source's list.
std::vector<std::string> Pictures(const std::string& file) { return vt::test::FrameMd5(file, "v:0"); }

// Empty means that ffmpeg ran through and reported nothing; a failed run gives text even if it
// printed none.
std::string DecodeErrors(const std::string& file) {
  auto r = RunPeer({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, 300);
  return r.ok() ? r.err : "ffmpeg failed: " + r.err;
}

// ffprobe's format name and whether the first video packet is a key frame.
std::pair<std::string, bool> FormatAndFirstKey(const std::string& file) {
  vt::test::KeyValues kv;
  vt::test::Ffprobe({"-show_entries", "format=format_name"}, file, &kv);
  std::string name = vt::test::ValuesOf(kv, "format_name").empty() ? "" : vt::test::ValuesOf(kv, "format_name")[0];
  vt::test::KeyValues pk;
  // The interval %+#1 ends reading after one packet, which keeps the probe short on long files.
  vt::test::Ffprobe({"-select_streams", "v:0", "-show_entries", "packet=flags", "-read_intervals", "%+#1"}, file,
                    &pk);
  const auto flags = vt::test::ValuesOf(pk, "flags");
  // ffprobe marks a key packet with K in its flags. No packet at all counts as no key frame.
  return {name, !flags.empty() && flags[0].find('K') != std::string::npos};
}

// Sorted, because readdir gives names in no fixed order. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> FilesWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// State shared by a test and its detail callback, which gets it as the user pointer; it must
// outlive the handle's use of it.
struct Session {
  void* h = nullptr;
  TestClock* clock = nullptr;
  // 0xFFFFFFFF stands for no frame seen yet.
  uint32_t first_ts = 0xFFFFFFFFu;
  uint32_t last_ts = 0xFFFFFFFFu;
  // Once per video frame, after it was packed.
  std::function<void(const DetailFrameInfo&)> on_frame;
};

// Runs inside the library's callback and drives the test clock from the source's own time stamps,
// so switching depends on the media time and not on how fast the test runs.
void OnDetail(DetailFrameInfo* d, void* u) {
  Session* run = static_cast<Session*>(u);
  // Successive video calls with one time stamp count as one frame, so the counters in on_frame
  // count frames and not pieces of them.
  if (d->wDataType != OUTPUT_DATA_VIDEO || d->nTimeStamp == run->last_ts) return;
  run->last_ts = d->nTimeStamp;
  if (run->first_ts == 0xFFFFFFFFu) run->first_ts = d->nTimeStamp;
  // Time is relative to the first frame: stamps 5000 and then 5040 set the clock to 40 ms. The
  // call holds this frame until due ticks are taken, so a switch falls at a repeatable place in
  // the stream.
  if (run->clock != nullptr) run->clock->Advance(d->nTimeStamp - run->first_ts);
  if (run->on_frame) run->on_frame(*d);
}

// Creates a handle for the source with the detail callback bound to run.
void* Open(Session* run, uint32_t target) {
  MediaInfoHeader h = TsHeader();
  TransInfo t = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &t), VELTRA_OK);
  EXPECT_EQ(VELTRA_RegisterDetailDataCallBack(handle, OnDetail, run), VELTRA_OK);
  // on_frame needs the handle to call back into the library.
  run->h = handle;
  return handle;
}

// Feeds the source (stream mode) or has the worker read it (file mode), then stops.
void Convert(void* h, const std::string& src, const std::string& dst, bool file_mode) {
  if (file_mode) {
    ASSERT_EQ(VELTRA_Start(h, src.c_str(), dst.c_str()), VELTRA_OK);
    uint32_t percent = 0;
    // At least 120 s of polling in 2 ms steps before the run counts as stuck.
    for (int i = 0; i < 60000 && percent < 100; ++i) {
      ASSERT_EQ(VELTRA_GetTransPercent(h, &percent), VELTRA_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(percent, 100u);
  } else {
    ASSERT_EQ(VELTRA_Start(h, nullptr, dst.c_str()), VELTRA_OK);
    Bytes in = ReadFileBytes(src);
    // The last piece is shorter when the size is no multiple of 65536.
    for (size_t off = 0; off < in.size(); off += 65536) {
      const size_t n = std::min<size_t>(65536, in.size() - off);
      ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, in.data() + off, int32_t(n)), VELTRA_OK);
    }
  }
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
}

// Valid settings for a switch by time; SettingsRefused changes one field at a time to get its bad
// rows.
AutoSwitchPara Para(const std::string& base, uint32_t minutes) {
  AutoSwitchPara a{};
  a.SwitchFlag = 2;
  a.SubNameFlag = 2;
  a.SwitchValue = minutes;
  std::snprintf(a.szMajorName, sizeof(a.szMajorName), "%s", base.c_str());
  return a;
}

class SwitchApi : public ::testing::Test {
 protected:
  // The replaced clock is a local of the test body and is gone by now, so the library must drop
  // its pointer, also after a failed ASSERT.
  void TearDown() override { VL_ReplaceSwitchClock(nullptr); }
};

// The 200 s source is due to switch at 60, 120 and 180 s. The last switch would need a name that
// already exists, so the third file runs on to the end and holds 80 s.
TEST_F(SwitchApi, AutomaticEveryMinuteOnTheReplacedClock) {
  const std::string& src = Source(200);
  const std::vector<std::string> want = Pictures(src);
  for (const bool file_mode : {false, true}) {
    SCOPED_TRACE(file_mode ? "file mode" : "stream mode");
    ScratchDir dir;
    TestClock clock(kBase);
    VL_ReplaceSwitchClock(&clock);
    Session run;
    run.clock = &clock;
    const std::string base = dir.file("base");
    std::string first_switched;
    off_t first_size = -1;
    run.on_frame = [&](const DetailFrameInfo&) {
      // Past 150 s the local clock goes back two minutes: the name due at
      // 180 s is that of the file begun at 60 s, which stays as it was.
      if (clock.now_.load() >= 150000 && clock.shift_.load() == 0) {
        struct stat st;
        ASSERT_EQ(stat((base + Suffix(kBase + 60)).c_str(), &st), 0);
        first_size = st.st_size;
        // At 180 s the name is made from kBase + 180 - 120, which is kBase + 60 again. The nonzero
        // shift also keeps this block from running twice.
        clock.shift_ = -120;
      }
    };
    void* h = Open(&run, SYSTEM_PS);
    AutoSwitchPara a = Para(base, 1);
    ASSERT_EQ(VELTRA_AutoSwitch(h, &a), VELTRA_OK);
    Convert(h, src, dir.file("first.ps"), file_mode);
    VELTRA_Release(h);
    const std::vector<std::string> files = FilesWith(dir.path(), "base_");
    // Exactly two names: the refused switch left no file under another name either.
    ASSERT_EQ(files, std::vector<std::string>({"base" + Suffix(kBase + 60), "base" + Suffix(kBase + 120)}));
    struct stat st;
    ASSERT_EQ(stat((base + Suffix(kBase + 60)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, first_size);
    std::vector<std::string> got;
    // Playing order, so that the joined pictures must equal the source's, with none lost or
    // doubled at a switch.
    const std::vector<std::string> order = {dir.file("first.ps"), base + Suffix(kBase + 60),
                                            base + Suffix(kBase + 120)};
    const double lengths[] = {60, 60, 80};
    for (size_t i = 0; i < order.size(); ++i) {
      const auto fk = FormatAndFirstKey(order[i]);
      EXPECT_EQ(fk.first, "mpeg") << order[i];
      EXPECT_TRUE(fk.second) << order[i];
      // A switch waits for an I-frame, up to a second away in a GOP of 25, hence the tolerance.
      EXPECT_NEAR(vt::test::VideoSecondsAt25(order[i]), lengths[i], 1.5) << order[i];
      const auto p = Pictures(order[i]);
      got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, want);
  }
}

// A minute counted partly in a longer earlier run switches at the next tick.
TEST_F(SwitchApi, TicksKeptFromTheRunBefore) {
  const std::string& src = Source(12);
  ScratchDir dir;
  TestClock clock(kBase);
  VL_ReplaceSwitchClock(&clock);
  Session run;
  run.clock = &clock;
  void* h = Open(&run, SYSTEM_PS);
  AutoSwitchPara a = Para(dir.file("b"), 1);
  ASSERT_EQ(VELTRA_AutoSwitch(h, &a), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("one.ps").c_str()), VELTRA_OK);
  // The first deadline must be set while the clock still reads 0, so that the whole 50 s fall
  // behind it.
  clock.WaitForThread();
  clock.Advance(50000);
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_TRUE(FilesWith(dir.path(), "b_").empty());
  // Auto switch is off after a stop; set again, the count goes on.
  ASSERT_EQ(VELTRA_AutoSwitch(h, &a), VELTRA_OK);
  run.first_ts = 0xFFFFFFFFu;
  // Written directly because Advance ignores an earlier time; no switch thread runs between Stop
  // and Start.
  clock.now_ = 0;
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("two.ps").c_str()), VELTRA_OK);
  clock.WaitForThread();
  // 50 s from the first run and 10 s here make the full minute, so a switch is due before any
  // input arrives.
  clock.Advance(10000);
  Bytes in = ReadFileBytes(src);
  ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, in.data(), int32_t(in.size())), VELTRA_OK);
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  // The 12 s of input move the clock to about 12000 ms at most, 62 s in all, well short of a
  // second switch.
  EXPECT_EQ(FilesWith(dir.path(), "b_").size(), 1u);
  VELTRA_Release(h);
}

TEST_F(SwitchApi, FailedThreadLeavesTheHandleRunningUntilStop) {
  const std::string& src = Source(12);
  ScratchDir dir;
  TestClock clock(kBase);
  clock.fail_start_ = true;
  VL_ReplaceSwitchClock(&clock);
  Session run;
  void* h = Open(&run, SYSTEM_PS);
  AutoSwitchPara a = Para(dir.file("b"), 1);
  ASSERT_EQ(VELTRA_AutoSwitch(h, &a), VELTRA_OK);
  // The error concerns the thread alone: the handle counts as started, so a second Start is
  // refused while input and Stop still work, and the whole source lands in the one file.
  EXPECT_EQ(VELTRA_Start(h, nullptr, dir.file("t.ps").c_str()), VELTRA_E_RESOURCE);
  EXPECT_EQ(VELTRA_Start(h, nullptr, dir.file("t.ps").c_str()), VELTRA_E_PRECONDITION);
  Bytes in = ReadFileBytes(src);
  EXPECT_EQ(VELTRA_InputData(h, STREAM_DATA, in.data(), int32_t(in.size())), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(Pictures(dir.file("t.ps")), Pictures(src));
  VELTRA_Release(h);
}

// Stop wakes the thread: on a clock that never moves it would wait forever.
TEST_F(SwitchApi, StopMidTickReturns) {
  ScratchDir dir;
  TestClock clock(kBase);
  VL_ReplaceSwitchClock(&clock);
  Session run;
  void* h = Open(&run, SYSTEM_PS_ALT);
  AutoSwitchPara a = Para(dir.file("b"), 35791);
  ASSERT_EQ(VELTRA_AutoSwitch(h, &a), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("t.ps").c_str()), VELTRA_OK);
  clock.WaitForThread();
  EXPECT_NE(clock.waiting_.load(), 0u);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  // Zero again shows that the thread had left its wait by the time Stop returned.
  EXPECT_EQ(clock.waiting_.load(), 0u);
  VELTRA_Release(h);
}

TEST_F(SwitchApi, SettingsRefused) {
  Session run;
  void* ps = Open(&run, SYSTEM_PS);
  // The rows run in order on one handle. Refused settings leave it unset, so 35791 is still
  // accepted near the end, and that success is what makes the last row fail. 35791 minutes are
  // 2147460000 ms, just under 2^31; 35792 would be 2147520000, above it.
  struct Row {
    const char* what;
    AutoSwitchPara para;
    uint32_t code;
  } rows[] = {
      {"switch flag 0", [] { AutoSwitchPara a = Para("x", 1); a.SwitchFlag = 0; return a; }(), VELTRA_E_PARA},
      {"name flag 3", [] { AutoSwitchPara a = Para("x", 1); a.SubNameFlag = 3; return a; }(), VELTRA_E_PARA},
      {"by size", [] { AutoSwitchPara a = Para("x", 1); a.SwitchFlag = 1; return a; }(), VELTRA_E_SUPPORT},
      {"name flag 1", [] { AutoSwitchPara a = Para("x", 1); a.SubNameFlag = 1; return a; }(), VELTRA_E_SUPPORT},
      {"0 minutes", Para("x", 0), VELTRA_E_PARA},
      {"35792 minutes", Para("x", 35792), VELTRA_E_PARA},
      {"empty name", Para("", 1), VELTRA_E_PARA},
      {"name without its end", [] { AutoSwitchPara a = Para("x", 1); std::memset(a.szMajorName, 'n', 128); return a; }(),
       VELTRA_E_PARA},
      {"35791 minutes", Para("x", 35791), VELTRA_OK},
      {"a second time", Para("x", 1), VELTRA_E_SUPPORT},
  };
  for (const Row& r : rows) {
    // A copy, as the call takes a pointer to non-const and the rows are const.
    AutoSwitchPara p = r.para;
    EXPECT_EQ(VELTRA_AutoSwitch(ps, &p), r.code) << r.what;
  }
  // The handle is already set, so this code shows that null is checked before the repeated
  // setting.
  EXPECT_EQ(VELTRA_AutoSwitch(ps, nullptr), VELTRA_E_PARA);
  VELTRA_Release(ps);
  void* ts = Open(&run, SYSTEM_TS);
  AutoSwitchPara p = Para("x", 1);
  EXPECT_EQ(VELTRA_AutoSwitch(ts, &p), VELTRA_E_SUPPORT);
  EXPECT_EQ(VELTRA_ManualSwitch(ts, "x.ts"), VELTRA_E_PRECONDITION);
  ASSERT_EQ(VELTRA_Start(ts, nullptr, nullptr), VELTRA_OK);
  // The same call gave VELTRA_E_SUPPORT before the start: the running state is checked ahead of
  // the target format.
  EXPECT_EQ(VELTRA_AutoSwitch(ts, &p), VELTRA_E_PRECONDITION);
  EXPECT_EQ(VELTRA_ManualSwitch(ts, "x.ts"), VELTRA_E_SUPPORT);  // no target file
  EXPECT_EQ(VELTRA_ManualSwitch(ts, nullptr), VELTRA_E_PARA);
  ASSERT_EQ(VELTRA_Stop(ts), VELTRA_OK);
  EXPECT_EQ(VELTRA_ManualSwitch(ts, "x.ts"), VELTRA_E_STOP);
  VELTRA_Release(ts);
  void* mp4 = Open(&run, SYSTEM_MPEG4);
  ScratchDir dir;
  ASSERT_EQ(VELTRA_Start(mp4, nullptr, dir.file("a.mp4").c_str()), VELTRA_OK);
  // Refused although the handle runs and has a target file: the MP4 target does not support it.
  EXPECT_EQ(VELTRA_ManualSwitch(mp4, dir.file("b.mp4").c_str()), VELTRA_E_SUPPORT);
  VELTRA_Release(mp4);
}

// Manual switches from the callbacks, after a P-frame: the P-frames behind
// it stay in the old file and the next I-frame opens the new one. Every file
// decodes by itself; together they hold the source's pictures.
TEST_F(SwitchApi, ManualAtTheNextIFrame) {
  const std::string& src = Source(12);
  const std::vector<std::string> want = Pictures(src);
  struct Target {
    uint32_t target;
    const char* ext;
  } targets[] = {{SYSTEM_PS, "ps"}, {SYSTEM_PS_ALT, "ps"}, {SYSTEM_TS, "ts"}, {SYSTEM_AVI, "avi"}};
  for (const Target& t : targets) {
    for (const bool file_mode : {false, true}) {
      SCOPED_TRACE(std::to_string(t.target) + (file_mode ? " file mode" : " stream mode"));
      ScratchDir dir;
      Session run;
      int frames = 0;
      std::vector<uint32_t> answers;
      std::vector<int> kinds;
      run.on_frame = [&](const DetailFrameInfo& d) {
        kinds.push_back(d.wFrameType);
        ++frames;
        // With full GOPs of 25, I-frames are frames 101, 126, 201 and 226, so a request at 110
        // takes effect at 126 and one at 210 at 226.
        if (frames == 110 || frames == 210) {
          const std::string next = dir.file("n" + std::to_string(frames) + "." + t.ext);
          answers.push_back(VELTRA_ManualSwitch(run.h, next.c_str()));
        }
      };
      void* h = Open(&run, t.target);
      Convert(h, src, dir.file("first." + std::string(t.ext)), file_mode);
      VELTRA_Release(h);
      // Also proves that both requests were made, since an uncalled callback would leave the list
      // empty.
      EXPECT_EQ(answers, std::vector<uint32_t>({VELTRA_OK, VELTRA_OK}));
      std::vector<std::string> got;
      for (const std::string& f : {dir.file("first." + std::string(t.ext)), dir.file("n110." + std::string(t.ext)),
                                   dir.file("n210." + std::string(t.ext))}) {
        EXPECT_EQ(DecodeErrors(f), "") << f;
        EXPECT_TRUE(FormatAndFirstKey(f).second) << f;
        if (t.target == SYSTEM_AVI) {
          const Bytes b = ReadFileBytes(f);
          const std::string s(b.begin(), b.end());
          // A single idx1 chunk shows that each AVI was finished with an index of its own.
          EXPECT_NE(s.find("idx1"), std::string::npos) << f;
          EXPECT_EQ(s.find("idx1"), s.rfind("idx1")) << f;
        }
        const auto p = Pictures(f);
        got.insert(got.end(), p.begin(), p.end());
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(SwitchApi, SwitchFailuresKeepTheRecording) {
  const std::string& src = Source(12);
  const std::vector<std::string> want = Pictures(src);
  ScratchDir dir;
  Session run;
  std::vector<uint32_t> errors;
  int frames = 0;
  run.on_frame = [&](const DetailFrameInfo&) {
    // The directory does not exist, so opening the new file must fail. The result shows up through
    // the error-detail callback, and the frames go on into a.ps.
    if (++frames == 60) VELTRA_ManualSwitch(run.h, dir.file("none/x.ps").c_str());
  };
  void* h = Open(&run, SYSTEM_PS);
  ASSERT_EQ(VELTRA_RegisterErrDetailCallBack(
                h, [](ErrDetailInfo* e, void* u) { static_cast<std::vector<uint32_t>*>(u)->push_back(e->nErrCode); },
                &errors),
            VELTRA_OK);
  Convert(h, src, dir.file("a.ps"), false);
  // One entry, so the failed switch is dropped and not tried again at later I-frames.
  EXPECT_EQ(errors, std::vector<uint32_t>({VELTRA_E_FILE}));
  EXPECT_EQ(Pictures(dir.file("a.ps")), want);
  // A switch still pending at the stop does not move the next run.
  frames = 0;
  run.on_frame = [&](const DetailFrameInfo&) {
    // Frame 299 of 300 has no I-frame behind it, so the request is still waiting when Stop comes.
    if (++frames == 299) VELTRA_ManualSwitch(run.h, dir.file("late.ps").c_str());
  };
  Convert(h, src, dir.file("b.ps"), false);
  // The third run makes no request itself, so a late.ps could come only from the one left over.
  run.on_frame = nullptr;
  Convert(h, src, dir.file("c.ps"), false);
  EXPECT_NE(access(dir.file("late.ps").c_str(), F_OK), 0);
  EXPECT_EQ(Pictures(dir.file("c.ps")), want);
  VELTRA_Release(h);
}

}  // namespace
