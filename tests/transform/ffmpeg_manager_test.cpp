// The FFmpeg demux manager against a scripted bridge and a recording IMux:
// holding and feeding the buffer, the bridge's answers, frame records, time
// stamps and absolute times, the file worker, and the drain at Stop.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FFmpegDMXManager.h"
#include "fake_ffmpeg_demux.h"
#include "fake_imux.h"
#include "files.h"
#include "ff_test_util.h"
#include "mx_test_util.h"

namespace {

using fake_ff::Step;

// One manager wired to the scripted bridge and the recording muxer. The members are destroyed in
// reverse order, so the demux manager goes before the pack manager and the inspection record it
// points to. Keep that order when adding members.
struct Rig {
  FFmpegInspectInfo inspect{};
  CMXManager pack;
  CFFmpegDMXManager dmx;
  explicit Rig(uint32_t video_id = 27) {
    // Both fakes hold global state, so a script has to be queued after the Rig is built; anything
    // queued earlier is wiped here.
    fake_ff::Reset();
    fake_imux::Reset();
    inspect.stVideo[0].dwCodecId = video_id;
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    EXPECT_EQ(dmx.Init(&inspect, &t, nullptr), 0u);
    EXPECT_EQ(mxtest::Start(pack, SYSTEM_PS, mxtest::Header(0, VIDEO_H264, AUDIO_AAC)), 0u);
    dmx.SetMuxManager(&pack);
  }
};

// The frames that got through the manager and the pack manager, in the order they reached the
// muxer.
std::vector<const fake_imux::Call*> Muxed() { return fake_imux::CallsOf("IMUX_InputData_Ex"); }

// A bridge answer that consumes `take` bytes of the offered window and hands out one frame. A take
// of 0 gives a frame out of what FFmpeg already holds.
Step FrameStep(const FFmpegFrameInfo& f, uint32_t take = 1000) {
  Step s;
  s.take = take;
  s.frame = true;
  s.info = f;
  return s;
}

// The ids are FFmpeg's own codec numbers. The last row, id 2, is a codec the manager does not map,
// and 0 is the answer for it.
TEST(FFmpegDMXManager, VideoCodecOfTheInspection) {
  const struct {
    uint32_t id;
    uint16_t codec;
  } rows[] = {{27, VIDEO_H264}, {173, VIDEO_H265}, {12, VIDEO_MPEG4}, {7, VIDEO_MJPEG}, {2, 0}};
  for (const auto& r : rows) {
    Rig rig(r.id);
    EXPECT_EQ(rig.dmx.GetVideoCodec(), r.codec) << r.id;
  }
}

TEST(FFmpegDMXManager, InputIsHeldUntilOneMebibyte) {
  Rig rig;
  rig.dmx.SetStatus(VL_TRANS);
  std::vector<uint8_t> piece(64 * 1024, 0x47);
  // Fifteen pieces make 983040 bytes, 65536 short of 1048576, so the bridge must not have been
  // called yet; the sixteenth piece reaches the threshold exactly.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(rig.dmx.InputData(0, piece.data(), static_cast<uint32_t>(piece.size())), 0u);
  EXPECT_TRUE(fake_ff::S().windows.empty());
  ASSERT_EQ(rig.dmx.InputData(0, piece.data(), static_cast<uint32_t>(piece.size())), 0u);
  ASSERT_EQ(fake_ff::S().windows.size(), 1u);
  EXPECT_EQ(fake_ff::S().windows[0], 16u * 64 * 1024);
  EXPECT_EQ(fake_ff::S().para.dwMode, 0u);
  // The bridge is given the address of the caller's inspection record, not a copy, so that record
  // has to live as long as the manager.
  EXPECT_EQ(fake_ff::S().para.pFormatName, &rig.inspect);
}

// One byte more than the buffer can hold is refused as an overflow, while a null pointer or a zero
// length is a parameter error. Once the status is VL_STOP, even valid data is turned away.
TEST(FFmpegDMXManager, BufferLimits) {
  Rig rig;
  rig.dmx.SetStatus(VL_TRANS);
  std::vector<uint8_t> big(CFFmpegDMXManager::kBufferSize + 1, 0);
  EXPECT_EQ(rig.dmx.InputData(0, big.data(), static_cast<uint32_t>(big.size())), VELTRA_E_OVERFLOW);
  EXPECT_EQ(rig.dmx.InputData(0, nullptr, 10), VELTRA_E_PARA);
  EXPECT_EQ(rig.dmx.InputData(0, big.data(), 0), VELTRA_E_PARA);
  rig.dmx.SetStatus(VL_STOP);
  EXPECT_EQ(rig.dmx.InputData(0, big.data(), 10), VELTRA_E_STOP);
}

// How each bridge code is translated, and whether the held bytes survive it. An unsupported source
// discards the buffer only if the bridge took nothing; after 100 bytes taken, the rest stays.
TEST(FFmpegDMXManager, AnswersOfTheBridge) {
  const struct {
    const char* what;
    uint32_t code, take;
    uint32_t result;
    bool dropped;
  } rows[] = {
      {"more data", FFMPEG_DEMX_E_NEED_DATA, 0, 0, false},
      {"a full buffer it will not take", FFMPEG_DEMX_E_SUPPORT, 0, VELTRA_E_SUPPORT, true},
      {"a refusal after taking some", FFMPEG_DEMX_E_SUPPORT, 100, VELTRA_E_SUPPORT, false},
      {"a short parameter set", FFMPEG_DEMX_E_SPS, 0, VELTRA_E_MODULE, false},
      {"a failed open", FFMPEG_DEMX_E_OPEN, 0, VELTRA_E_MODULE, false},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.dmx.SetStatus(VL_TRANS);
    Step s;
    s.code = r.code;
    s.take = r.take;
    fake_ff::S().inputs.push_back(s);
    // Exactly the threshold, so this single input sets off the feeding and returns the translated
    // answer.
    std::vector<uint8_t> data(CFFmpegDMXManager::kFeedThreshold, 1);
    EXPECT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), r.result) << r.what;
    // Equal read and write positions mean that the buffer is empty.
    EXPECT_EQ(rig.dmx.GetReadPos() == rig.dmx.GetWritePos(), r.dropped) << r.what;
  }
}

// A stamp that repeats is moved on by 40 ms from the last one written: 1000, 1000, 1000 become
// 1000, 1040, 1080. The next stamp, 1200, is really new and passes unchanged. The step is 40 ms
// although these frames state 30 frames per second.
TEST(FFmpegDMXManager, RepeatedStampsAdvanceAndRatesAreWritten) {
  Rig rig;
  rig.dmx.SetStatus(VL_TRANS);
  auto& in = fake_ff::S().inputs;
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_KEY, 1000, 30.0f)));
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 1000, 30.0f)));
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 1000, 30.0f)));
  // A frame rate of 0 is written as 25, the fourth value in want_rate.
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 1200, 0.0f)));
  in.push_back(FrameStep(fake_ff::Audio(1010)));
  FFmpegFrameInfo withheld = fake_ff::Video(FFMPEG_FRAME_OTHER, 1300);
  // A withheld frame uses up its bytes but is not muxed, hence five calls from six steps.
  withheld.dwMediaType = FFMPEG_MEDIA_WITHHELD;
  in.push_back(FrameStep(withheld));
  // Six steps take 6000 bytes in total, so the 10000 extra bytes keep the buffer above the
  // threshold until the script is used up.
  std::vector<uint8_t> data(CFFmpegDMXManager::kFeedThreshold + 10000, 1);
  ASSERT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), 0u);
  const auto muxed = Muxed();
  ASSERT_EQ(muxed.size(), 5u);
  const uint32_t want_ts[] = {1000, 1040, 1080, 1200, 1010};
  const float want_rate[] = {30.0f, 30.0f, 30.0f, 25.0f};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(muxed[i]->para.dwTimeStamp, want_ts[i]) << i;
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(muxed[i]->para.fFrameRate, want_rate[i]) << i;
  EXPECT_EQ(muxed[0]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_I));
  EXPECT_EQ(muxed[1]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_P));
}

// All three frames carry the same absolute time, so the expected times can only come from the
// stamp differences. The second frame is 40 ms after the first and gets 00:00:00.040.
TEST(FFmpegDMXManager, AbsoluteTimeFollowsMillisecondStamps) {
  Rig rig;
  rig.dmx.SetStatus(VL_TRANS);
  auto& in = fake_ff::S().inputs;
  const GlobalTime16 t = fftest::Time16(2024, 1, 2, 0, 0, 0);
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_KEY, 50000000, 25.0f, t)));
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 50000040, 25.0f, t)));
  // Over 13 hours back: a step back in millisecond stamps, not a wrap.
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 1000, 25.0f, t)));
  std::vector<uint8_t> data(CFFmpegDMXManager::kFeedThreshold + 10000, 1);
  ASSERT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), 0u);
  const auto muxed = Muxed();
  ASSERT_EQ(muxed.size(), 3u);
  const GlobalTime16& a = muxed[1]->para.stGlobalTime;
  EXPECT_EQ(a.wMilliseconds, 40);
  EXPECT_EQ(a.wSecond, 0);
  // The stamp falls from 50000040 to 1000, which is 49999040 ms or 13:53:19.040. Taken from
  // 00:00:00.040 on 2 January, that leaves 10:06:41.000 on 1 January.
  const GlobalTime16& b = muxed[2]->para.stGlobalTime;
  EXPECT_EQ(b.wDay, 1);
  EXPECT_EQ(b.wHour, 10);
  EXPECT_EQ(b.wMinute, 6);
  EXPECT_EQ(b.wSecond, 41);
  EXPECT_EQ(b.wMilliseconds, 0);
}

TEST(FFmpegDMXManager, StopFeedsTheRestAndDrainsTheBridge) {
  Rig rig;
  rig.dmx.SetStatus(VL_TRANS);
  std::vector<uint8_t> data(300000, 1);
  ASSERT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), 0u);
  // 300000 bytes are below the threshold, so everything is still held when Stop begins.
  EXPECT_TRUE(fake_ff::S().windows.empty());
  auto& in = fake_ff::S().inputs;
  // The rest is taken in two reads; FFmpeg then still holds three packets.
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_KEY, 0), 200000));
  in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, 40), 100000));
  for (uint32_t ts : {80u, 120u, 160u}) in.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_OTHER, ts), 0));
  EXPECT_EQ(rig.dmx.Stop(), 0u);
  ASSERT_EQ(Muxed().size(), 5u);
  EXPECT_EQ(Muxed()[4]->para.dwTimeStamp, 160u);
  const auto& w = fake_ff::S().windows;
  // The six windows are 300000, then 100000 after the first read took 200000, three empty ones
  // that each draw out a frame, and a last empty one that yields nothing and ends the drain.
  ASSERT_GE(w.size(), 6u);
  EXPECT_EQ(w[0], 300000u);
  EXPECT_EQ(w[1], 100000u);
  EXPECT_EQ(w.back(), 0u);
  EXPECT_EQ(fake_ff::S().destroys, 1u);
  EXPECT_FALSE(rig.dmx.HasDemux());
}

// Polls for about five seconds at most, because the worker runs on its own thread; a false result
// means that time ran out.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads as 0 when the manager refuses the query, so a wait for 100 cannot succeed by mistake.
uint32_t Percent(CFFmpegDMXManager& m) {
  uint32_t p = 0;
  m.GetTransPercent(&p);
  return p;
}

TEST(FFmpegDMXManager, FileWorker) {
  {
    Rig rig;
    auto& out = fake_ff::S().outputs;
    out.push_back(FrameStep(fake_ff::Video(FFMPEG_FRAME_KEY, 0)));
    Step bad;
    bad.code = FFMPEG_DEMX_E_SUPPORT;  // an interlaced frame: logged, reading goes on
    out.push_back(bad);
    out.push_back(FrameStep(fake_ff::Audio(10)));
    // The bridge stays at 40 % throughout, so the 100 % awaited below has to come from the worker
    // reaching the end.
    fake_ff::S().progress = 40;
    ASSERT_EQ(rig.dmx.StartFileMode("/some/source.mkv"), 0u);
    EXPECT_EQ(fake_ff::S().para.dwMode, FFMPEG_DEMX_MODE_FILE);
    EXPECT_STREQ(fake_ff::S().para.szPath, "/some/source.mkv");
    ASSERT_TRUE(WaitFor([&] { return Percent(rig.dmx) == 100; }));
    EXPECT_EQ(Muxed().size(), 2u);
    EXPECT_EQ(rig.dmx.Stop(), 0u);
    uint32_t p = 0;
    // A stopped manager no longer reports progress, but a null pointer is still answered first, as
    // a parameter error.
    EXPECT_EQ(rig.dmx.GetTransPercent(&p), VELTRA_E_STOP);
    EXPECT_EQ(rig.dmx.GetTransPercent(nullptr), VELTRA_E_PARA);
  }
  {
    // FFmpeg has read the whole file into its buffers while frames are still
    // to come: 100 % waits for the last one, however slow the worker is, so
    // a caller that stops at 100 % loses nothing.
    Rig rig;
    auto& out = fake_ff::S().outputs;
    for (uint32_t i = 0; i < 6; ++i)
      out.push_back(FrameStep(fake_ff::Video(i == 0 ? FFMPEG_FRAME_KEY : FFMPEG_FRAME_OTHER, i * 40)));
    fake_ff::S().progress = 100;
    // Six frames at 30 ms each keep the worker busy for about 180 ms while the bridge already
    // claims 100 %, which leaves time to catch a report that comes too early.
    fake_ff::S().output_delay_ms = 30;
    ASSERT_EQ(rig.dmx.StartFileMode("/some/source.mkv"), 0u);
    ASSERT_TRUE(WaitFor([&] { return Percent(rig.dmx) == 100; }));
    EXPECT_EQ(rig.dmx.Stop(), 0u);
    EXPECT_EQ(Muxed().size(), 6u);
  }
  {
    // A read that keeps failing ends the worker as the end of the file does.
    Rig rig;
    Step fail;
    fail.code = FFMPEG_DEMX_E_FAIL;
    // Far more failures than the worker may accept: if it stopped only when the script ran out,
    // the call count below would be near 100000 instead of under 100.
    for (int i = 0; i < 100000; ++i) fake_ff::S().outputs.push_back(fail);
    ASSERT_EQ(rig.dmx.StartFileMode("/some/source.mkv"), 0u);
    ASSERT_TRUE(WaitFor([&] { return Percent(rig.dmx) == 100; }));
    EXPECT_LT(fake_ff::S().output_calls, 100u);
    EXPECT_EQ(rig.dmx.Stop(), 0u);
  }
  {
    Rig rig;
    // A bridge that cannot be created is reported as a module error, whatever its own code was.
    fake_ff::S().create_code = 0x80000005u;
    EXPECT_EQ(rig.dmx.StartFileMode("/some/source.mkv"), VELTRA_E_MODULE);
    EXPECT_EQ(rig.dmx.StartFileMode(nullptr), VELTRA_E_PARA);
  }
}

// Names in a folder that begin with a prefix.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list, which the size checks in the caller then
  // report.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(FFmpegDMXManager, DumpFiles) {
  vt::test::ScratchDir scratch;
  Rig rig;
  LogSettings s{};
  s.byDumpSwitch = 1;
  std::snprintf(s.szLogPath, sizeof(s.szLogPath), "%s", scratch.path().c_str());
  // Only the address matters here; it plays the part of the handle that owns the dump files.
  int handle = 0;
  rig.dmx.OpenDumpFiles(&handle, &s);
  rig.dmx.SetStatus(VL_TRANS);
  std::vector<uint8_t> data(1000, 7);
  ASSERT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), 0u);
  // The prefix leaves out the changing end of the name, so the file is found by listing the
  // folder.
  const auto input = Named(scratch.path(), "FFmpeg_Demux_0X100_0X");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(Named(scratch.path(), "Raw_0X100_0X").size(), 1u);
  // Each input: its length, then its bytes; no media header in front.
  bool ok = false;
  const std::vector<uint8_t> dump = vt::test::ReadFileBytes(scratch.file(input[0]), &ok);
  // A length field of 4 bytes and 1000 bytes of data.
  ASSERT_EQ(dump.size(), 1004u);
  uint32_t len = 0;
  std::memcpy(&len, dump.data(), 4);
  EXPECT_EQ(len, 1000u);
  // Switch 0 closes the input dump only.
  s.byDumpSwitch = 0;
  rig.dmx.OpenDumpFiles(&handle, &s);
  ASSERT_EQ(rig.dmx.InputData(0, data.data(), static_cast<uint32_t>(data.size())), 0u);
  // The second input was accepted but not dumped, so the file keeps its earlier size.
  EXPECT_EQ(vt::test::ReadFileBytes(scratch.file(input[0]), &ok).size(), 1004u);
}

}  // namespace
