// Automatic switching on the system's clock: a source fed at its own pace
// for 130 s goes into three files, switched at 60 and 120 s and named from
// the local time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pace {
  Clock::time_point start;
  uint32_t first_ts = 0xFFFFFFFFu;
  uint32_t last_ts = 0xFFFFFFFFu;
};

// Each video frame leaves no earlier than its time after the first one.
void OnDetail(DetailFrameInfo* d, void* u) {
  Pace* p = static_cast<Pace*>(u);
  if (d->wDataType != OUTPUT_DATA_VIDEO || d->nTimeStamp == p->last_ts) return;
  p->last_ts = d->nTimeStamp;
  if (p->first_ts == 0xFFFFFFFFu) p->first_ts = d->nTimeStamp;
  std::this_thread::sleep_until(p->start + std::chrono::milliseconds(d->nTimeStamp - p->first_ts));
}

std::string Name(const std::string& base, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char s[64];
  std::snprintf(s, sizeof(s), "_%04d%02d%02d%02d%02d%02d.mp4", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return base + s;
}

// The file of base whose name lies within [from, to] of the local time.
std::string Find(const std::string& base, time_t from, time_t to) {
  struct stat st;
  for (time_t t = from; t <= to; ++t)
    if (stat(Name(base, t).c_str(), &st) == 0) return Name(base, t);
  return "";
}

TEST(SwitchRealTime, EveryMinuteNamedFromTheLocalTime) {
  vt::test::ScratchDir dir;
  const std::string src = dir.file("src.ts");
  auto made = vt::test::RunPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                 "-t", "130", "-c:v", "libx264", "-g", "25", "-bf", "2", "-f", "mpegts", src},
                                300);
  ASSERT_TRUE(made.ok()) << made.err;
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_TS, VIDEO_H264, 0);
  TransInfo t = vt::test::TransInfoFor(&h, SYSTEM_PS);
  void* handle = nullptr;
  ASSERT_EQ(VELTRA_Create(&handle, &t), VELTRA_OK);
  Pace pace;
  ASSERT_EQ(VELTRA_RegisterDetailDataCallBack(handle, OnDetail, &pace), VELTRA_OK);
  const std::string base = dir.file("rt");
  AutoSwitchPara a{};
  a.SwitchFlag = 2;
  a.SubNameFlag = 2;
  a.SwitchValue = 1;
  std::snprintf(a.szMajorName, sizeof(a.szMajorName), "%s", base.c_str());
  ASSERT_EQ(VELTRA_AutoSwitch(handle, &a), VELTRA_OK);
  const time_t started = time(nullptr);
  pace.start = Clock::now();
  ASSERT_EQ(VELTRA_Start(handle, nullptr, dir.file("first.ps").c_str()), VELTRA_OK);
  const std::vector<uint8_t> in = vt::test::ReadFileBytes(src);
  for (size_t off = 0; off < in.size(); off += 16384) {
    const size_t n = std::min<size_t>(16384, in.size() - off);
    ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(in.data()) + off, int32_t(n)), VELTRA_OK);
  }
  ASSERT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  VELTRA_Release(handle);
  const std::string second = Find(base, started + 59, started + 62);
  const std::string third = Find(base, started + 119, started + 122);
  ASSERT_NE(second, "");
  ASSERT_NE(third, "");
  // 60 s each, within a second and a GOP; the rest in the third.
  EXPECT_NEAR(vt::test::VideoSecondsAt25(dir.file("first.ps")), 60.0, 2.0);
  EXPECT_NEAR(vt::test::VideoSecondsAt25(second), 60.0, 2.0);
  EXPECT_NEAR(vt::test::VideoSecondsAt25(third), 10.0, 2.0);
}

}  // namespace
