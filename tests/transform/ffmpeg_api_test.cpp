// Handles made without a media header, through the shared library, on
// sources only FFmpeg reads: recognised from the source file or from the
// first stream data, converted to MP4 and counted by ffprobe; and a mode-2
// inspection whose FFmpeg libraries cannot be loaded falls back on the raw
// probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "ff_test_util.h"
#include "files.h"
#include "IDemux.h"
#include "peer.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::ReadFileBytes;
using vt::test::ScratchDir;

// Packets per stream kind, as ffprobe counts them: "video,N" and "audio,N".
std::vector<std::string> Counts(const std::string& file) {
  auto r = vt::test::RunPeer({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                              "stream=codec_type,nb_read_packets", "-of", "csv=p=0", file});
  EXPECT_TRUE(r.ok()) << file << ": " << r.err;
  std::vector<std::string> lines = vt::test::Lines(r.out);
  return lines;
}

// The whole file in pieces of at most `piece` bytes.
uint32_t FeedAll(void* h, const std::vector<uint8_t>& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    std::vector<uint8_t> p(data.begin() + long(at), data.begin() + long(std::min(data.size(), at + piece)));
    const uint32_t r = VELTRA_InputData(h, STREAM_DATA, p.data(), int32_t(p.size()));
    if (r != VELTRA_OK) return r;
  }
  return VELTRA_OK;
}

bool WaitForTheEnd(void* h) {
  for (int i = 0; i < 3000; ++i) {
    uint32_t percent = 0;
    if (VELTRA_GetTransPercent(h, &percent) == VELTRA_OK && percent == 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Converts the source on a handle in file mode, or in stream mode in 64 KiB
// pieces, and releases the handle.
void Convert(void* h, const std::string& src, const std::string& out, bool stream) {
  if (stream) {
    ASSERT_EQ(VELTRA_Start(h, nullptr, out.c_str()), VELTRA_OK);
    bool ok = false;
    const std::vector<uint8_t> data = ReadFileBytes(src, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(FeedAll(h, data, 65536), VELTRA_OK);
  } else {
    ASSERT_EQ(VELTRA_Start(h, src.c_str(), out.c_str()), VELTRA_OK);
    EXPECT_TRUE(WaitForTheEnd(h));
  }
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
}

TEST(FFmpegApi, HeaderlessMatroskaToMp4InBothModes) {
  const std::string src = FixturePath("ffmpeg/h264_aac.mkv");
  // The source's first video and first audio stream, as ffprobe counts them.
  const std::vector<std::string> source = Counts(src);
  ASSERT_EQ(source.size(), 2u);
  ScratchDir scratch;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode, 64 KiB pieces" : "file mode");
    const std::string out = scratch.file(stream ? "stream.mp4" : "file.mp4");
    void* h = vt::test::OpenHeaderless(SYSTEM_MPEG4, INSPECT_OWN_FFMPEG_RAW);
    Convert(h, src, out, stream);
    EXPECT_EQ(Counts(out), source);
  }
}

// A start time set while the source still waits to be recognised reaches the
// FFmpeg demux manager: the first video frame of the PS target carries it, as
// our PS demuxer reads it back, in both modes.
TEST(FFmpegApi, StartTimeReachesTheFfmpegRoad) {
  const std::string src = FixturePath("ffmpeg/h264_aac.mkv");
  ScratchDir scratch;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    const std::string out = scratch.file(stream ? "stream.ps" : "file.ps");
    void* h = vt::test::OpenHeaderless(SYSTEM_PS, INSPECT_OWN_FFMPEG_RAW);
    GlobalTime g = vt::test::CalendarTime(2024, 3, 5, 7, 8, 9, 250);
    ASSERT_EQ(VELTRA_SetGlobalTime(h, &g), VELTRA_OK);
    Convert(h, src, out, stream);
    bool ok = false;
    const std::vector<uint8_t> ps = ReadFileBytes(out, &ok);
    ASSERT_TRUE(ok);
    void* d = idmxtest::CreatePs(0);
    ASSERT_NE(d, nullptr);
    const idmxtest::FeedResult r = idmxtest::Feed(d, ps, {});
    IDMX_Destroy(d);
    const idmxtest::Frame* first = nullptr;
    for (const auto& f : r.frames)
      if (f.type != 0x1006 && f.type != 0x2001) {
        first = &f;
        break;
      }
    ASSERT_NE(first, nullptr);
    const GlobalTime16 a = first->abs;
    EXPECT_EQ(std::vector<uint32_t>({a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds}),
              std::vector<uint32_t>({2024, 3, 5, 7, 8, 9, 250}));
  }
}

// A folder accepted by the configuration loses its libraries before the
// data come: the FFmpeg step fails, and the raw probe still finds H.264.
TEST(FFmpegApi, BadDirectoryInModeTwoStillRunsTheRawProbe) {
  ScratchDir scratch;
  const std::string links = scratch.file("links");
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  const char* kLibs[] = {"libavformat.so.59", "libavcodec.so.59", "libavutil.so.57"};
  for (const char* lib : kLibs) ASSERT_EQ(symlink(fftest::SystemLibPath(lib).c_str(), (links + "/" + lib).c_str()), 0);
  const std::string out = scratch.file("raw.ts");
  void* h = vt::test::OpenHeaderless(SYSTEM_TS, INSPECT_FFMPEG_RAW);
  FFmpegLibDir dir{links.c_str()};
  ConfigInfo cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.stEntry[0] = {CONFIG_ENTRY_FFMPEG_DIR, 0, &dir};
  testing::internal::CaptureStdout();
  ASSERT_EQ(VELTRA_Config(h, &cfg), VELTRA_OK);
  for (const char* lib : kLibs) ASSERT_EQ(unlink((links + "/" + lib).c_str()), 0);
  bool ok = false;
  std::vector<uint8_t> raw = ReadFileBytes(FixturePath("inspect/raw.h264"), &ok);
  ASSERT_TRUE(ok);
  const size_t one = raw.size();
  while (raw.size() < 400000) raw.insert(raw.end(), raw.begin(), raw.begin() + long(one));
  ASSERT_EQ(VELTRA_Start(h, nullptr, out.c_str()), VELTRA_OK);
  EXPECT_EQ(FeedAll(h, raw, 65536), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> got = Counts(out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].rfind("video,", 0), 0u) << got[0];
  EXPECT_NE(got[0], "video,0");
}

}  // namespace
