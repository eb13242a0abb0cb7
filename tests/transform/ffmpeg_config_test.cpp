// Configuration entry kind 2, the FFmpeg library directory, through the
// public interface: what is refused, what is kept, and that a directory is
// judged before any library of it is loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api_records.h"
#include "ff_test_util.h"
#include "files.h"
#include "veltrane.h"

namespace {

const std::string kStubs = VT_FF_STUB_DIR;

// Guards g_log, which the log callback fills and the test body clears and searches.
std::mutex g_mtx;
std::vector<std::string> g_log;

// Keeps each log line formatted, since the argument list is usable only during the call. Text
// beyond 2047 characters is cut off, so a very long folder path could hide the end of an expected
// message.
void OnLog(int32_t, const char* fmt, va_list* args, void*) {
  char line[2048];
  std::vsnprintf(line, sizeof(line), fmt, *args);
  std::lock_guard<std::mutex> lock(g_mtx);
  g_log.emplace_back(line);
}

// Matches part of a line, so the expected texts need not include whatever the logger puts around
// them.
bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mtx);
  for (const std::string& l : g_log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Each row configures a new handle, so a directory accepted by one row cannot influence the next.
TEST(FFmpegConfig, LibraryDirectoryEntry) {
  VELTRA_RegisterLogCallBack(&OnLog, nullptr);
  vt::test::ScratchDir scratch;
  const std::string empty = scratch.file("empty");
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const std::string links = scratch.file("links");
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  for (const char* lib : {"libavformat.so.59", "libavcodec.so.59", "libavutil.so.57"})
    ASSERT_EQ(symlink(fftest::SystemLibPath(lib).c_str(), (links + "/" + lib).c_str()), 0);
  // Pads the path to exactly 257 characters: with a scratch path of 20, the slash and 236 x's make
  // 20 + 1 + 236. The scratch path itself has to stay well below 257, or the unsigned subtraction
  // wraps.
  const std::string too_long = scratch.path() + "/" + std::string(257 - scratch.path().size() - 1, 'x');
  ASSERT_EQ(too_long.size(), 257u);

  struct Row {
    const char* what;
    bool null_record;
    const char* dir;
    uint32_t code;
    std::vector<std::string> log;
    bool quiet;  // nothing was loaded: the check printed nothing
  } rows[] = {
      {"no record", true, nullptr, VELTRA_E_PARA, {"[The config info is null,errcode:80000003]"}, true},
      {"no text", false, nullptr, VELTRA_OK, {"[The ffmpeg lib path is null,errcode:80000003]"}, true},
      {"257 characters", false, too_long.c_str(), VELTRA_E_PARA,
       {"[The ffmpeg lib path is over limit,errcode:80000003]"}, true},
      {"an empty folder", false, empty.c_str(), VELTRA_E_PARA,
       {"[The Dll path check error:80000003]", "[FFmpegLibPath:  \"" + empty + "\"]"}, false},
      {"major 60", false, (kStubs + "/major60").c_str(), VELTRA_E_PARA,
       {"[The Dll path check error:80000003]", "[FFmpegLibPath:  \"" + kStubs + "/major60\"]"}, false},
      {"stand-ins of 5.1", false, (kStubs + "/full").c_str(), VELTRA_OK, {}, true},
      {"links to the system's libraries", false, links.c_str(), VELTRA_OK, {}, true},
  };
  // The directory texts must outlive the table.
  const std::string major60 = kStubs + "/major60", full = kStubs + "/full";
  // Rows 4 and 5 are addressed by position; a row inserted above them has to move these indices
  // too.
  rows[4].dir = major60.c_str();
  rows[5].dir = full.c_str();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MediaInfoHeader header = vt::test::SourceHeader(SYSTEM_PS, VIDEO_H264, AUDIO_AAC);
    TransInfo info = vt::test::TransInfoFor(&header, SYSTEM_PS);
    void* h = nullptr;
    ASSERT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
    FFmpegLibDir dir{r.dir};
    ConfigInfo cfg{};
    cfg.stEntry[0].dwKind = CONFIG_ENTRY_FFMPEG_DIR;
    // A missing record and a record without text are different cases: the first is refused, the
    // second is logged and still answered with VELTRA_OK.
    cfg.stEntry[0].pRecord = r.null_record ? nullptr : &dir;
    {
      // Cleared after the handle is created, so the lines searched below come from the
      // configuration call.
      std::lock_guard<std::mutex> lock(g_mtx);
      g_log.clear();
    }
    testing::internal::CaptureStdout();
    const uint32_t code = VELTRA_Config(h, &cfg);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, r.code);
    for (const std::string& l : r.log) EXPECT_TRUE(Logged(l)) << l;
    // The directory check reports failures on standard output, so empty output stands for a check
    // that found nothing to complain about.
    if (r.quiet) EXPECT_EQ(out, "");
    else EXPECT_NE(out.find("FFMPEG_DEMX_CHECK_FAIL: "), std::string::npos) << out;
    EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
  }
  // Later tests in the same program must not go on writing into this log.
  VELTRA_RegisterLogCallBack(nullptr, nullptr);
}

}  // namespace
