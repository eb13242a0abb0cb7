// Per-handle log settings given through VELTRA_Config. They steer the one
// log of the process, so they are tested in a program of their own, inside a
// scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api_records.h"
#include "files.h"
#include "veltrane.h"

namespace {

using vt::test::ScratchDir;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct LogHandle {
  void* h = nullptr;
  MediaInfoHeader header;
  LogHandle() {
    header = vt::test::SourceHeader(SYSTEM_PS, VIDEO_H264, 0);
    TransInfo info = vt::test::TransInfoFor(&header, SYSTEM_TS);
    EXPECT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  }
  ~LogHandle() { VELTRA_Release(h); }
  uint32_t Apply(LogSettings* settings) {
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.stEntry[0] = {CONFIG_ENTRY_LOG, 0, settings};
    return VELTRA_Config(h, &cfg);
  }
};

LogSettings Settings(const std::string& folder, uint32_t dump_mib, uint8_t dumps_kept, uint32_t log_kib) {
  LogSettings s;
  std::memset(&s, 0, sizeof(s));
  s.byLogSwitch = 1;
  s.byLogLevel = 5;
  s.byLogFileNum = 3;
  s.byDumpFileNum = dumps_kept;
  std::strncpy(s.szLogPath, folder.c_str(), sizeof(s.szLogPath) - 1);
  s.dwLogFileSize = log_kib;
  s.dwDumpFileSize = dump_mib;
  return s;
}

TEST(LogSettings, LimitsAreCorrectedWhenApplied) {
  ScratchDir dir;
  struct Case {
    uint32_t dump_mib;
    uint8_t dumps_kept;
    uint32_t log_kib;
    uint32_t want_dump_mib;
    uint8_t want_kept;
    uint32_t want_log_bytes;
  } cases[] = {
      {0, 1, 511, 500, 2, 1048576},
      {501, 11, 2048, 500, 2, 2097152},
      // 4097 MiB is 1 MiB past 2^32 bytes: it must not wrap into range.
      {4097, 5, 51200, 500, 5, 52428800},
      {1, 10, 512, 1, 10, 524288},
      {500, 2, 51201, 500, 2, 1048576},
  };
  for (const Case& c : cases) {
    LogHandle h;
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    LogSettings s = Settings(dir.file("logs"), c.dump_mib, c.dumps_kept, c.log_kib);
    ASSERT_EQ(h.Apply(&s), VELTRA_OK);
    EXPECT_EQ(s.dwDumpFileSize, c.want_dump_mib) << c.dump_mib;
    EXPECT_EQ(s.byDumpFileNum, c.want_kept) << int(c.dumps_kept);
    EXPECT_EQ(s.dwLogFileSize, c.want_log_bytes) << c.log_kib;
  }
}

TEST(LogSettings, AppliedAtOnceWhenRunningAtStartWhenStoppedNeverWithAFile) {
  ScratchDir dir;
  {
    // Running in stream mode: the log file is opened at once.
    LogHandle h;
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    LogSettings s = Settings(dir.file("now"), 10, 2, 1024);
    ASSERT_EQ(h.Apply(&s), VELTRA_OK);
    EXPECT_TRUE(Exists(dir.file("now/VL.log")));
  }
  {
    // Stopped: kept, and applied by the next start.
    LogHandle h;
    LogSettings s = Settings(dir.file("later"), 10, 2, 1024);
    ASSERT_EQ(h.Apply(&s), VELTRA_OK);
    EXPECT_FALSE(Exists(dir.file("later/VL.log")));
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    EXPECT_TRUE(Exists(dir.file("later/VL.log")));
  }
  {
    // A target file is written: refused, nothing changes.
    LogHandle h;
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, dir.file("out.ts").c_str()), VELTRA_OK);
    LogSettings s = Settings(dir.file("never"), 10, 2, 1024);
    EXPECT_EQ(h.Apply(&s), VELTRA_E_SUPPORT);
    EXPECT_FALSE(Exists(dir.file("never")));
  }
  // The log off again for whatever runs next in this process.
  LogHandle h;
  ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
  LogSettings off = Settings(dir.file("now"), 10, 2, 1024);
  off.byLogSwitch = 0;
  EXPECT_EQ(h.Apply(&off), VELTRA_OK);
}

}  // namespace
