// Through the exported functions: the time-stamp rewrite, the absolute time,
// private-data units and the custom stream, read back by ffprobe and by our
// program-stream demuxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "IDemux.h"
#include "peer.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using vt::test::ReadFileBytes;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using Bytes = std::vector<uint8_t>;

// The directory is made on first use and lives until the process ends, so the sources cached by
// Jumps, Plain and FramePerPes stay valid for every test that shares them.
ScratchDir& FixtureDir() {
  static ScratchDir dir;
  return dir;
}

// Runs ffmpeg with args and appends the output path last, so options at the end of args apply to
// the output. A failed run is recorded as a test failure, but the path is still returned.
std::string Make(const std::string& name, std::vector<std::string> args) {
  const std::string out = FixtureDir().file(name);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  auto r = RunPeer(argv, 300);
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

// The list must end in "-f", "mpegts", because Jumps and FramePerPes insert their extra options at
// end() - 2. At 25 frames a second, 4 seconds give the 100 video frames that later tests count on,
// with a key frame at least every 25 frames and up to two B-frames in a row.
std::vector<std::string> Base(int seconds, const std::string& size = "320x240") {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
          "-t", std::to_string(seconds), "-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac", "-f", "mpegts"};
}

// Three 4-s pieces: the second 100 s on, the third back at the start.
const std::string& Jumps() {
  // An empty path means the file has not been built yet; later calls return the cached one.
  static std::string path;
  if (!path.empty()) return path;
  const std::string a = Make("a.ts", Base(4));
  std::vector<std::string> b_args = Base(4);
  b_args.insert(b_args.end() - 2, {"-output_ts_offset", "100"});
  const std::string b = Make("b.ts", b_args);
  // Transport streams can be joined byte by byte. The third piece is the first one again, so its
  // stamps fall back to where the first piece began.
  Bytes all = ReadFileBytes(a);
  const Bytes bb = ReadFileBytes(b);
  all.insert(all.end(), bb.begin(), bb.end());
  const Bytes cc = ReadFileBytes(a);
  all.insert(all.end(), cc.begin(), cc.end());
  path = FixtureDir().file("jumps.ts");
  EXPECT_TRUE(vt::test::WriteFileBytes(path, all.data(), all.size()));
  return path;
}

const std::string& Plain() {
  static std::string path;
  if (path.empty()) path = Make("plain.ts", Base(4));
  return path;
}

// Each AAC frame in a PES packet of its own.
const std::string& FramePerPes() {
  static std::string path;
  if (path.empty()) {
    std::vector<std::string> args = Base(4);
    args.insert(args.end() - 2, {"-pes_payload_size", "0"});
    path = Make("per_pes.ts", args);
  }
  return path;
}

// Converts a TS source (H.264 + AAC) into target, after setup(h) and before
// Start; the source goes in 64 KiB pieces.
void Convert(const std::string& src, uint32_t target, const std::string& dst,
             const std::function<void(void*)>& setup, uint32_t source = SYSTEM_TS) {
  MediaInfoHeader h = vt::test::SourceHeader(static_cast<uint16_t>(source), VIDEO_H264, AUDIO_AAC);
  TransInfo t = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  ASSERT_EQ(VELTRA_Create(&handle, &t), VELTRA_OK);
  if (setup) setup(handle);
  // With no source path the data comes through VELTRA_InputData below.
  // CustomCallsWhileTheWorkerPacks passes a path here instead.
  ASSERT_EQ(VELTRA_Start(handle, nullptr, dst.c_str()), VELTRA_OK);
  const Bytes in = ReadFileBytes(src);
  // The pieces ignore packet borders: 65536 bytes are 348 packets of 188 bytes and 112 bytes of
  // the next, so the library has to join packets across calls.
  for (size_t off = 0; off < in.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, in.size() - off);
    ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(in.data()) + off, int32_t(n)), VELTRA_OK);
  }
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  VELTRA_Release(handle);
}

// Returns the values in packet order, which for video with B-frames is decode order. Callers
// therefore sort or take the minimum before they reason about presentation time.
std::vector<double> Times(const std::string& file, const std::string& stream, const std::string& entry) {
  vt::test::KeyValues kv;
  auto r = vt::test::Ffprobe({"-select_streams", stream, "-show_entries", entry}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  // The key is what follows the equals sign: "packet=pts_time" gives "pts_time".
  const std::string key = entry.substr(entry.find('=') + 1);
  std::vector<double> out;
  for (const std::string& v : vt::test::ValuesOf(kv, key))
    if (v != "N/A") out.push_back(std::stod(v));
  return out;
}

// An empty result means both that ffmpeg ran through and that it printed no error, so comparing
// with "" checks the two at once.
std::string DecodeErrors(const std::string& file) {
  auto r = RunPeer({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, 300);
  return r.ok() ? r.err : "ffmpeg failed: " + r.err;
}

// Used on both sides: the stored-frames test encrypts with it and DemuxPs decrypts with it. The
// 128 passed along is its length in bits.
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// Demuxes a whole program stream in one feed. With video_only, the audio (0x1006) and the private
// units (0x2001) are left out, so an index into the result is a frame number in decode order.
std::vector<idmxtest::Frame> DemuxPs(const std::string& file, bool video_only = true, bool keyed = false) {
  const Bytes ps = ReadFileBytes(file);
  void* h = idmxtest::CreatePs(0);
  EXPECT_NE(h, nullptr);
  if (keyed) {
    // The key has to be in place before the feed, since the frames come out of that call.
    EXPECT_EQ(IDMX_SetDecryptKey(h, kKey, 128, 1), 0u);
  }
  idmxtest::FeedResult r = idmxtest::Feed(h, ps, {});
  IDMX_Destroy(h);
  if (!video_only) return r.frames;
  std::vector<idmxtest::Frame> video;
  for (const auto& f : r.frames)
    if (f.type != 0x1006 && f.type != 0x2001) video.push_back(f);
  return video;
}

// The settings the rewrite tests share; fields not named here stay zero.
// TimeOffsetAndIncrementMode sets dwRewriteMode on top of them.
PackInitInfo Origin() {
  PackInitInfo p{};
  p.dwJumpTolerance = 1000;
  p.dwStartAtZero = 1;
  return p;
}

// ---- the time-stamp rewrite --------------------------------------------------

// About 96 s on, then 104 s back: the frames come out 40 ms apart from zero,
// in the source's presentation order, the audio continuous, and every
// B-frame where it belongs.
TEST(PackApi, JumpsAbsorbedIntoPsAndMp4) {
  const std::string& src = Jumps();
  const std::vector<std::string> want = vt::test::FrameMd5(src, "v:0");
  // Three pieces of 4 s at 25 frames a second. Checking the source first keeps a bad fixture from
  // looking like a conversion error.
  ASSERT_EQ(want.size(), 300u);
  for (const uint32_t target : {SYSTEM_PS, SYSTEM_MPEG4}) {
    SCOPED_TRACE(target);
    ScratchDir dir;
    const std::string out = dir.file(target == SYSTEM_PS ? "j.ps" : "j.mp4");
    Convert(src, target, out, [](void* h) {
      PackInitInfo p = Origin();
      ASSERT_EQ(VELTRA_ResetPackInfo(h, &p), VELTRA_OK);
    });
    std::vector<double> pts = Times(out, "v:0", "packet=pts_time");
    ASSERT_EQ(pts.size(), 300u);
    // Sorting turns decode order into presentation order, as the 40 ms grid below needs.
    std::sort(pts.begin(), pts.end());
    // Each stamp is measured from the first and not from its neighbour, so small errors cannot add
    // up: frame 299 must lie at 11.960 s, within 1.5 ms.
    for (size_t k = 0; k < pts.size(); ++k) ASSERT_NEAR(pts[k] - pts[0], k * 0.040, 0.0015) << k;
    // The hashes are of decoded pictures, so equal lists mean that no frame was lost, doubled,
    // damaged or moved.
    EXPECT_EQ(vt::test::FrameMd5(out, "v:0"), want);
    std::vector<double> audio = Times(out, "a:0", "packet=pts_time");
    // An AAC frame of 1024 samples at 48 kHz lasts about 21.3 ms, so 12 s hold roughly 560 of
    // them.
    ASSERT_GT(audio.size(), 500u);
    std::sort(audio.begin(), audio.end());
    // Each kind runs on from where it stood before a jump. The source's audio
    // comes as whole PES packets of several AAC frames, and a jump continues
    // the audio one learned packet duration after the last packet: the gap
    // there is at most one packet.
    int gaps = 0;
    // A normal step is about 21 ms. Anything above 25 ms counts as a gap, and the two jumps allow
    // two. The lower limit of 15 ms catches stamps that repeat or crowd together.
    for (size_t k = 1; k < audio.size(); ++k) {
      const double step = audio[k] - audio[k - 1];
      ASSERT_GT(step, 0.015) << k;
      ASSERT_LT(step, 0.35) << k;
      if (step > 0.025) ++gaps;
    }
    EXPECT_LE(gaps, 2);
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

TEST(PackApi, TimeOffsetAndIncrementMode) {
  ScratchDir dir;
  // The MP4 writer starts its timeline at the first frame; PS keeps the stamps.
  {
    const std::string out = dir.file("o.ps");
    Convert(Plain(), SYSTEM_PS, out, [](void* h) { ASSERT_EQ(VELTRA_ModifyMediaField(h, 2, 10000.0f), VELTRA_OK); });
    std::vector<double> pts = Times(out, "v:0", "packet=pts_time");
    ASSERT_FALSE(pts.empty());
    // An offset of 10000 puts the earliest picture at 10 s, so the field is in milliseconds. The
    // minimum is taken because the packets are listed in decode order.
    EXPECT_NEAR(*std::min_element(pts.begin(), pts.end()), 10.0, 0.0005);
  }
  // Evenly spaced audio: one AAC frame per audio frame of the source.
  const std::string out = dir.file("i.ps");
  // The source with one AAC frame per PES packet is needed here: Plain() may pack several frames
  // under one stamp, and the steps would then not be one frame long.
  Convert(FramePerPes(), SYSTEM_PS, out, [](void* h) {
    PackInitInfo p = Origin();
    p.dwRewriteMode = 1;
    ASSERT_EQ(VELTRA_ResetPackInfo(h, &p), VELTRA_OK);
  });
  std::vector<double> audio = Times(out, "a:0", "packet=pts_time");
  ASSERT_GT(audio.size(), 150u);
  std::sort(audio.begin(), audio.end());
  for (size_t k = 1; k < audio.size(); ++k) {
    // 1024 samples at 48 kHz are 21.33 ms. Stamps in whole milliseconds keep up with that by steps
    // of 21, 21 and 22, so both values are right and any other is not.
    const long step = std::lround((audio[k] - audio[k - 1]) * 1000);
    ASSERT_TRUE(step == 21 || step == 22) << k << ": " << step;
  }
}

// The application's callback halves the time stamps and gives 20-ms
// intervals: the files run at 50 frames a second.
TEST(PackApi, CallbackRewritesStampsAndRate) {
  ScratchDir dir;
  // Stamps are halved for audio and video alike, which keeps them in step: a picture at 80 ms
  // moves to 40 ms. The interval is changed for video only. The lambda captures nothing, so it
  // converts to the plain function pointer the library takes.
  auto halve = [](PackInfo* p, void*) {
    p->nTimeStamp /= 2;
    if (p->nType != PACK_FRAME_AUDIO) p->fFrameInterval = 20.0f;
  };
  const std::string mp4 = dir.file("h.mp4"), ps = dir.file("h.ps");
  for (const std::string& out : {mp4, ps}) {
    Convert(Plain(), out == mp4 ? SYSTEM_MPEG4 : SYSTEM_PS, out,
            [&](void* h) { ASSERT_EQ(VELTRA_RegisterPackInfoCallBack(h, halve, nullptr), VELTRA_OK); });
  }
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate,nb_frames,duration"},
                                mp4, &kv)
                  .ok());
  EXPECT_EQ(vt::test::ValuesOf(kv, "avg_frame_rate"), std::vector<std::string>({"50/1"}));
  const double frames = std::stod(vt::test::ValuesOf(kv, "nb_frames")[0]);
  // With 100 frames of 20 ms the duration is 2 s, half that of the source.
  EXPECT_NEAR(std::stod(vt::test::ValuesOf(kv, "duration")[0]), frames * 0.020, 0.001);
  const auto back = DemuxPs(ps);
  ASSERT_EQ(back.size(), 100u);
  // The program stream has to carry the new rate too: an interval of 20 ms reads back as 50 frames
  // a second.
  for (const auto& f : back) ASSERT_FLOAT_EQ(f.rate, 50.0f);
}

// A refused reset keeps the application's callback; a DHAV source takes it.
TEST(PackApi, ResetAfterACallback) {
  struct Count {
    int calls = 0;
  } count;
  auto cb = [](PackInfo*, void* u) { ++static_cast<Count*>(u)->calls; };
  ScratchDir dir;
  Convert(Plain(), SYSTEM_PS, dir.file("r.ps"), [&](void* h) {
    ASSERT_EQ(VELTRA_RegisterPackInfoCallBack(h, cb, &count), VELTRA_OK);
    PackInitInfo p = Origin();
    // The handle has not been started yet, so it is the registered callback that makes this call
    // fail. The call count checked after the conversion shows that the callback stayed in force.
    EXPECT_EQ(VELTRA_ResetPackInfo(h, &p), VELTRA_E_PRECONDITION);
  });
  EXPECT_GT(count.calls, 100);
  MediaInfoHeader hd = vt::test::SourceHeader(SYSTEM_DHAV, VIDEO_H264, 0);
  TransInfo t = vt::test::TransInfoFor(&hd, SYSTEM_PS);
  void* h = nullptr;
  ASSERT_EQ(VELTRA_Create(&h, &t), VELTRA_OK);
  ASSERT_EQ(VELTRA_RegisterPackInfoCallBack(h, cb, &count), VELTRA_OK);
  PackInitInfo p = Origin();
  // The same order of calls as above, callback first and reset second, is accepted for this
  // source.
  EXPECT_EQ(VELTRA_ResetPackInfo(h, &p), VELTRA_OK);
  EXPECT_EQ(VELTRA_ResetPackInfo(h, nullptr), VELTRA_E_PARA);
  ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
  // Once started, the handle refuses the very settings it took a moment ago.
  EXPECT_EQ(VELTRA_ResetPackInfo(h, &p), VELTRA_E_PRECONDITION);
  VELTRA_Release(h);
}

// ---- the absolute time -------------------------------------------------------

using vt::test::CalendarTime;

// Sets the time zone of the whole process for one scope and puts the old one back, so that later
// tests are not affected. had_ tells a TZ that was unset from one that was set but empty, as the
// two are restored differently.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up the new TZ here; without the call, some time functions could go on
    // using the old zone.
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Runs the table in two zones. Rows 0 and 4 are also picked by index further down, as a good and a
// bad time, so new rows belong at the end.
TEST(PackApi, SetGlobalTimeChecksTheCalendar) {
  struct Row {
    const char* what;
    GlobalTime t;
    uint32_t code;
  } rows[] = {
      {"a plain time", CalendarTime(2024, 3, 5, 7, 8, 9, 0), VELTRA_OK},
      {"the last millisecond of a leap day", CalendarTime(2024, 2, 29, 23, 59, 59, 999), VELTRA_OK},
      {"the hour the clock skips in spring", CalendarTime(2024, 3, 31, 2, 30, 0, 0), VELTRA_OK},
      {"the hour that comes twice in autumn", CalendarTime(2024, 10, 27, 2, 30, 0, 0), VELTRA_OK},
      {"30 February", CalendarTime(2023, 2, 30, 0, 0, 0, 0), VELTRA_E_PARA},
      {"hour 24", CalendarTime(2024, 3, 5, 24, 0, 0, 0), VELTRA_E_PARA},
      {"millisecond 1000", CalendarTime(2024, 3, 5, 7, 8, 9, 1000), VELTRA_E_PARA},
      {"month 13", CalendarTime(2024, 13, 5, 7, 8, 9, 0), VELTRA_E_PARA},
      {"second 60", CalendarTime(2024, 3, 5, 7, 8, 60, 0), VELTRA_E_PARA},
      {"year 0xFFFFFFFF", CalendarTime(0xFFFFFFFFu, 3, 5, 7, 8, 9, 0), VELTRA_E_PARA},
      {"year 0x80000000", CalendarTime(0x80000000u, 1, 1, 0, 0, 0, 0), VELTRA_E_PARA},
      {"before 1970", CalendarTime(1969, 12, 31, 0, 0, 0, 0), VELTRA_E_PARA},
      {"the local clock is not tested", CalendarTime(0, 99, 99, 99, 99, 99, 1000, 1), VELTRA_OK},
  };
  // On the listed dates Berlin really skips or repeats the hour from 2 to 3, while UTC does
  // neither. The same codes are expected in both, so the check must not depend on the local zone.
  for (const char* tz : {"UTC", "Europe/Berlin"}) {
    TimeZone zone(tz);
    MediaInfoHeader hd = vt::test::SourceHeader(SYSTEM_TS, VIDEO_H264, 0);
    TransInfo t = vt::test::TransInfoFor(&hd, SYSTEM_PS);
    void* h = nullptr;
    ASSERT_EQ(VELTRA_Create(&h, &t), VELTRA_OK);
    for (const Row& r : rows) {
      GlobalTime g = r.t;
      EXPECT_EQ(VELTRA_SetGlobalTime(h, &g), r.code) << tz << ": " << r.what;
    }
    EXPECT_EQ(VELTRA_SetGlobalTime(h, nullptr), VELTRA_E_PARA);
    ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
    // The time is a valid one, so the refusal can only come from the handle having been started.
    GlobalTime g = rows[0].t;
    EXPECT_EQ(VELTRA_SetGlobalTime(h, &g), VELTRA_E_PRECONDITION) << tz;
    VELTRA_Release(h);
    // Kept untested while the source waits to be recognised.
    TransInfo none = vt::test::TransInfoFor(nullptr, SYSTEM_PS);
    ASSERT_EQ(VELTRA_Create(&h, &none), VELTRA_OK);
    // Row 4 is 30 February, refused above but accepted here because no source header was given. A
    // null pointer is refused even in this state.
    GlobalTime bad = rows[4].t;
    EXPECT_EQ(VELTRA_SetGlobalTime(h, &bad), VELTRA_OK) << tz;
    EXPECT_EQ(VELTRA_SetGlobalTime(h, nullptr), VELTRA_E_PARA);
    VELTRA_Release(h);
  }
}

// Fixed-width text with leading zeros, such as "2024-03-05 07:08:09.000", so that times compare as
// strings and a failed check prints both in readable form.
std::string Text(const GlobalTime16& t) {
  char s[64];
  std::snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return s;
}

// Adds milliseconds to a calendar time by way of a count since 1970, so carries run through every
// field: 07:08:09.980 plus 40 gives 07:08:10.020.
std::string Plus(GlobalTime16 t, uint32_t ms) {
  struct tm tm{};
  // struct tm counts years from 1900 and months from 0; the way back below undoes both shifts.
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  // timegm reads the fields as UTC and gmtime_r writes them as UTC, so the sum does not depend on
  // TZ.
  time_t s = timegm(&tm);
  uint64_t total = static_cast<uint64_t>(s) * 1000 + t.wMilliseconds + ms;
  time_t secs = static_cast<time_t>(total / 1000);
  gmtime_r(&secs, &tm);
  GlobalTime16 o{};
  o.wYear = uint16_t(tm.tm_year + 1900);
  o.wMonth = uint16_t(tm.tm_mon + 1);
  o.wDay = uint16_t(tm.tm_mday);
  o.wHour = uint16_t(tm.tm_hour);
  o.wMinute = uint16_t(tm.tm_min);
  o.wSecond = uint16_t(tm.tm_sec);
  o.wMilliseconds = uint16_t(total % 1000);
  return Text(o);
}

// A transport stream without the maker's descriptors gets its absolute time
// from the start given; our PS demuxer reads it back on every frame. A
// modify-global-time callback's time is continued from.
TEST(PackApi, AbsoluteTimeReadBack) {
  // A fixed zone keeps the expected text from depending on the machine the test runs on.
  TimeZone zone("UTC");
  ScratchDir dir;
  for (const bool modify : {false, true}) {
    const std::string out = dir.file(modify ? "m.ps" : "t.ps");
    bool changed = false;  // the callback changes the first I-frame's time only
    Convert(Plain(), SYSTEM_PS, out, [&](void* h) {
      GlobalTime g = CalendarTime(2024, 3, 5, 7, 8, 9, 0);
      ASSERT_EQ(VELTRA_SetGlobalTime(h, &g), VELTRA_OK);
      if (modify) {
        // The callback receives the address of changed, which is declared outside the setup lambda
        // because frames are packed long after that lambda has returned.
        ASSERT_EQ(VELTRA_RegisterModifyGlobalTimeCallBack(
                      h,
                      [](GlobalTime* t, void* u) {
                        if (*static_cast<bool*>(u)) return;
                        *static_cast<bool*>(u) = true;
                        *t = CalendarTime(2030, 1, 1, 0, 0, 0, 0);
                      },
                      &changed),
                  VELTRA_OK);
      }
    });
    const auto frames = DemuxPs(out);
    ASSERT_EQ(frames.size(), 100u);
    const std::string first = modify ? "2030-01-01 00:00:00.000" : "2024-03-05 07:08:09.000";
    EXPECT_EQ(Text(frames[0].abs), first);
    // Decode order: each frame's time follows its own time stamp.
    for (const auto& f : frames) {
      // Plus takes an unsigned difference, which works because the first frame is also the
      // earliest shown. In the modified run this proves that the one changed time carries on
      // through all later frames.
      ASSERT_EQ(Text(f.abs), Plus(frames[0].abs, f.ts_ms - frames[0].ts_ms)) << f.ts_ms;
    }
  }
  MediaInfoHeader hd = vt::test::SourceHeader(SYSTEM_TS, VIDEO_H264, 0);
  TransInfo t = vt::test::TransInfoFor(&hd, SYSTEM_TS);
  void* h = nullptr;
  ASSERT_EQ(VELTRA_Create(&h, &t), VELTRA_OK);
  // The call is refused when the target is a transport stream, while the same call succeeds above
  // for a program stream.
  EXPECT_EQ(VELTRA_RegisterModifyGlobalTimeCallBack(h, [](GlobalTime*, void*) {}, nullptr), VELTRA_E_SUPPORT);
  VELTRA_Release(h);
}

// ---- private units and the custom stream ------------------------------------

// Units of several types come back once, before the video frame that
// followed them, with their type, sub-type, time stamp and payload.
TEST(PackApi, PrivateUnitsComeBackBeforeTheirFrame) {
  struct Unit {
    // A ts of 0xFFFFFFFF means that no stamp is given. The unit is then expected back with the
    // stamp of the video frame during whose callback it was handed in.
    uint32_t type, ts;
    Bytes data;
    size_t at;  // given after this many frames
  };
  // Types 7 and 0x1007 start with a head of eight bytes, the first two being the sub-type; types 8
  // and 13 are payload from the first byte. The list is in order of at, since the units read back
  // are matched by index.
  std::vector<Unit> units = {
      {7, 1234, {0x00, 0x20, 1, 2, 3, 4, 5, 6, 0xA0, 0xA1, 0xA2, 0xA3}, 10},
      {0x1007, 0xFFFFFFFFu, {0x00, 0x05, 1, 2, 3, 4, 5, 6, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}, 30},
      {8, 777, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 50},
      {13, 0xFFFFFFFFu, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB}, 70},
  };
  struct Ctx {
    void* h = nullptr;
    std::vector<Unit>* units;
    // Starts at a value no frame is expected to have, so that a first frame stamped 0 is counted
    // too.
    uint32_t last_ts = 0xFFFFFFFFu;
    size_t frames = 0;
    std::vector<uint32_t> frame_ts;
  } ctx;
  ctx.units = &units;
  ScratchDir dir;
  const std::string out = dir.file("p.ps");
  Convert(Plain(), SYSTEM_PS, out, [&](void* h) {
    ctx.h = h;
    ASSERT_EQ(VELTRA_RegisterDetailDataCallBack(
                  h,
                  [](DetailFrameInfo* d, void* u) {
                    Ctx* c = static_cast<Ctx*>(u);
                    // Output with the stamp of the piece before it belongs to the same frame.
                    // Skipping it makes frames count pictures and not pieces, and keeps a unit
                    // from being handed in twice.
                    if (d->wDataType != OUTPUT_DATA_VIDEO || d->nTimeStamp == c->last_ts) return;
                    c->last_ts = d->nTimeStamp;
                    c->frame_ts.push_back(d->nTimeStamp);
                    ++c->frames;
                    for (Unit& unit : *c->units) {
                      if (unit.at == c->frames) {
                        // The library is called from inside its own callback, in the middle of
                        // packing, and has to accept the unit there.
                        EXPECT_EQ(VELTRA_InputPrivateData(c->h, unit.type, unit.ts, unit.data.data(),
                                                          uint32_t(unit.data.size())),
                                  VELTRA_OK);
                      }
                    }
                  },
                  &ctx),
              VELTRA_OK);
  });
  // Everything is kept this time, because a unit's place is judged by the video frames that come
  // out before it.
  const auto all = DemuxPs(out, false);
  size_t video = 0;
  std::vector<std::pair<size_t, idmxtest::Frame>> got;  // (video frames before it, unit)
  for (const auto& f : all) {
    if (f.type == 0x2001)
      got.emplace_back(video, f);
    else if (f.type != 0x1006)
      ++video;
  }
  // Each unit comes back exactly once; the loop below also relies on this for its index.
  ASSERT_EQ(got.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    const idmxtest::Frame& f = got[i].second;
    SCOPED_TRACE(u.type);
    EXPECT_EQ(f.private_type, u.type);
    const bool head = u.type != 8 && u.type != 13;
    const Bytes payload(u.data.begin() + (head ? 8 : 0), u.data.end());
    EXPECT_EQ(f.data, payload);
    if (head) {
      // The sub-type is stored high byte first: 0x00, 0x20 reads as 0x20.
      EXPECT_EQ(f.sub_type, uint32_t(u.data[0] << 8 | u.data[1]));
    }
    // Before the first I- or P-frame packed after it was given (our demuxer
    // hands out a video frame once the next packet has begun: the unit may
    // come out ahead of the frame before it).
    EXPECT_GE(got[i].first + 1, u.at);
    // For the unit given after frame 10, the two limits allow 9 to 13 video frames ahead of it.
    EXPECT_LE(got[i].first, u.at + 3);
    // at counts frames from 1 and frame_ts is indexed from 0, so a unit given after frame 30 takes
    // the stamp in frame_ts[29].
    const uint32_t want_ts = u.ts != 0xFFFFFFFFu ? u.ts : ctx.frame_ts[u.at - 1];
    EXPECT_EQ(f.ts_ms, want_ts);
  }
  EXPECT_EQ(DecodeErrors(out), "");
}

// The first frames of a raw H.264 encode: A (I) and the P-frame B that
// follows it.
std::pair<Bytes, Bytes> StoredFrames() {
  // Reads the fixture as a plain byte stream and cuts it at four-byte start codes followed by NAL
  // unit type 9, the access unit delimiter. Three delimiters are needed, as the third marks where
  // the second frame ends.
  const Bytes es = ReadFileBytes(vt::test::FixturePath("transform/testsrc_bf2_aud.h264"));
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) starts.push_back(i);
  EXPECT_GE(starts.size(), 3u);
  return {Bytes(es.begin() + starts[0], es.begin() + starts[1]), Bytes(es.begin() + starts[1], es.begin() + starts[2])};
}

TEST(PackApi, StoredFramesTakeThePlaceOfTheVideo) {
  const auto ab = StoredFrames();
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "encrypted" : "clear");
    ScratchDir dir;
    const std::string out = dir.file("c.ps");
    struct Ctx {
      void* h = nullptr;
      std::vector<uint32_t> nested;
    } ctx;
    Convert(Plain(), SYSTEM_PS, out, [&](void* h) {
      ctx.h = h;
      if (keyed) {
        ASSERT_EQ(VELTRA_SetEncryptKey(h, 3, kKey, 128), VELTRA_OK);
      }
      ASSERT_EQ(VELTRA_InitCustomStream(h), VELTRA_OK);
      // These copies are gone when the setup lambda returns, before Start is called, so the test
      // also relies on the store keeping the frames itself.
      Bytes a = ab.first, b = ab.second;
      CustomStreamData ca{a.data(), uint32_t(a.size()), PACK_FRAME_I, 0, 0, 0, 0};
      CustomStreamData cb{b.data(), uint32_t(b.size()), PACK_FRAME_P, 0, 0, 0, 0};
      ASSERT_EQ(VELTRA_InputCustomStream(h, &ca), VELTRA_OK);
      ASSERT_EQ(VELTRA_InputCustomStream(h, &cb), VELTRA_OK);
      ASSERT_EQ(VELTRA_StartCustomStream(h), VELTRA_OK);
      ASSERT_EQ(VELTRA_RegisterDetailDataCallBack(
                    h,
                    [](DetailFrameInfo* d, void* u) {
                      Ctx* c = static_cast<Ctx*>(u);
                      // The first video callback records three results, and the size check makes
                      // later ones return at once. All three calls are expected to be refused from
                      // inside a callback.
                      if (d->wDataType != OUTPUT_DATA_VIDEO || c->nested.size() >= 3) return;
                      c->nested.push_back(VELTRA_FiniCustomStream(c->h));
                      CustomStreamData none{};
                      c->nested.push_back(VELTRA_InputCustomStream(c->h, &none));
                      c->nested.push_back(VELTRA_InitCustomStream(c->h));
                    },
                    &ctx),
                VELTRA_OK);
    });
    EXPECT_EQ(ctx.nested, std::vector<uint32_t>(3, VELTRA_E_PRECONDITION));
    // Decrypted, every stored frame comes back as given: none was encrypted
    // in place a second time.
    const auto all = DemuxPs(out, false, keyed);
    std::vector<idmxtest::Frame> video;
    for (const auto& f : all) {
      EXPECT_NE(f.type, 0x1006u) << "no audio while stored frames run";
      if (f.type != 0x1006 && f.type != 0x2001) video.push_back(f);
    }
    // Stored frames replace live ones one for one, so the count is still that of the source.
    ASSERT_EQ(video.size(), 100u);
    // The time stamps are the live ones, in the source's decode order.
    const std::string plain = dir.file("plain.ps");
    // A second conversion without any setup supplies the live time stamps to compare with.
    Convert(Plain(), SYSTEM_PS, plain, nullptr);
    const auto live = DemuxPs(plain);
    ASSERT_EQ(live.size(), 100u);
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i].ts_ms, live[i].ts_ms) << i;
      // The two stored frames are used in turn for the whole length: even positions hold the
      // I-frame, odd ones the P-frame.
      EXPECT_EQ(video[i].data, i % 2 == 0 ? ab.first : ab.second) << i;
    }
    if (keyed) {
      const Bytes ps = ReadFileBytes(out);
      EXPECT_EQ(std::search(ps.begin(), ps.end(), ab.first.end() - 64, ab.first.end()), ps.end())
          << "the stored I-frame went out in the clear";
    }
  }
}

// File mode: the application empties and refills the store while the
// worker packs stored frames and its callbacks call the library. Neither
// waits for the other for good; each call gets an answer.
TEST(PackApi, CustomCallsWhileTheWorkerPacks) {
  const auto ab = StoredFrames();
  ScratchDir dir;
  MediaInfoHeader hd = vt::test::SourceHeader(SYSTEM_TS, VIDEO_H264, AUDIO_AAC);
  TransInfo t = vt::test::TransInfoFor(&hd, SYSTEM_PS);
  void* h = nullptr;
  ASSERT_EQ(VELTRA_Create(&h, &t), VELTRA_OK);
  struct Ctx {
    // Atomic because the callback counts on the worker's thread while the test runs on its own.
    void* h;
    std::atomic<int> calls{0}, other{0};
  } ctx{h};
  ASSERT_EQ(VELTRA_RegisterDetailDataCallBack(
                h,
                [](DetailFrameInfo*, void* u) {
                  Ctx* c = static_cast<Ctx*>(u);
                  uint32_t percent = 0;
                  const uint32_t r = VELTRA_GetTransPercent(c->h, &percent);
                  ++c->calls;
                  // A stopped handle is a proper answer as well; anything else is counted and
                  // fails the test at the end.
                  if (r != VELTRA_OK && r != VELTRA_E_STOP) ++c->other;
                },
                &ctx),
            VELTRA_OK);
  Bytes a = ab.first, b = ab.second;
  CustomStreamData ca{a.data(), uint32_t(a.size()), PACK_FRAME_I, 0, 0, 0, 0};
  CustomStreamData cb{b.data(), uint32_t(b.size()), PACK_FRAME_P, 0, 0, 0, 0};
  ASSERT_EQ(VELTRA_InputCustomStream(h, &ca), VELTRA_OK);
  ASSERT_EQ(VELTRA_InputCustomStream(h, &cb), VELTRA_OK);
  ASSERT_EQ(VELTRA_StartCustomStream(h), VELTRA_OK);
  // With a source path the call returns while a worker does the conversion. The 12 s source gives
  // the loop below more time to overlap with it.
  ASSERT_EQ(VELTRA_Start(h, Jumps().c_str(), dir.file("w.ps").c_str()), VELTRA_OK);
  uint32_t percent = 0;
  // The limit on rounds turns a conversion that never reaches 100 into a failed check below and
  // not an endless loop.
  for (int i = 0; i < 100000 && percent < 100; ++i) {
    // Emptying and refilling, refused inside a callback in the test above, must succeed from the
    // application's thread at any moment of the conversion.
    EXPECT_EQ(VELTRA_FiniCustomStream(h), VELTRA_OK);
    EXPECT_EQ(VELTRA_InitCustomStream(h), VELTRA_OK);
    EXPECT_EQ(VELTRA_InputCustomStream(h, &ca), VELTRA_OK);
    EXPECT_EQ(VELTRA_InputCustomStream(h, &cb), VELTRA_OK);
    EXPECT_EQ(VELTRA_StartCustomStream(h), VELTRA_OK);
    ASSERT_EQ(VELTRA_GetTransPercent(h, &percent), VELTRA_OK);
  }
  EXPECT_EQ(percent, 100u);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  // Both counters are read after the release, and at least one call is required, since otherwise
  // the check on other would prove nothing.
  EXPECT_GT(ctx.calls.load(), 0);
  EXPECT_EQ(ctx.other.load(), 0);
}

}  // namespace
