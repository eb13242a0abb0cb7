/*
 * Runs the logger through its own functions and checks the files it leaves on disk. A case starts
 * in a new scratch directory with reset log state, writes a VLConfig there if it needs one, calls
 * VL_InitLog and logs. It then calls VL_ResetLog or Flush so that buffered lines reach the file,
 * reads the file back, splits it into lines and matches them against one pattern. The
 * configuration and the log directory are found through the current directory, and the log state
 * is shared by the whole process, so two cases must not run at once in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "vl_log.h"

namespace {

// Anything stat can reach counts, a directory included, and any failure of stat counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ReadText(const std::string& path) {
  auto bytes = vt::test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Splits at each newline and drops it: "a\n\nb\n" gives "a", "" and "b". A final newline adds no
// empty entry, and empty text gives no lines, so the size of the result is the number of log
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail shows as a broken line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A configuration text filled up to the given size.
std::string Padded(const std::string& head, size_t size) { return head + std::string(size - head.size(), '#'); }

// Group 1 is the level name padded to five characters, hence the blank in " INFO" and " WARN";
// group 2 is the message. The part before the message has a fixed width of 25 + 20 + 7 = 52
// characters.
const std::regex kLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[0x[0-9A-F]{16}\]\[(TRACE|DEBUG| INFO| WARN|ERROR|FATAL)\](.*)$)");

// Every case runs in a scratch directory with a fresh log state; the
// directory of the test binary (searched first) holds no "VLConfig".
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char module_dir[1024];
    VL_GetModuleDirectory(module_dir, sizeof module_dir);
    // A VLConfig beside the test binary would win over the one in the scratch directory and decide
    // every case. The name is appended directly, so the check relies on the directory ending in a
    // separator.
    ASSERT_FALSE(Exists(std::string(module_dir) + "VLConfig")) << module_dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    Fresh();
  }
  void TearDown() override {
    // The log is closed while its directory is still the current one. The process then leaves that
    // directory before dir_ is destroyed with the fixture.
    VL_ResetLog();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  // A new scratch directory as the current one, and the log as at load.
  void Fresh() {
    VL_ResetLog();
    dir_.reset(new vt::test::ScratchDir);
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  }
  // Call it before VL_InitLog: once that has run, a new text has no effect until VL_ResetLog. The
  // text is written with its exact length, which the rows about CR LF and 10239 bytes depend on.
  void Config(const std::string& text) {
    ASSERT_TRUE(vt::test::WriteFileBytes(dir_->file("VLConfig"), text.data(), text.size()));
  }
  // Backup 0 means the current VL.log, so a loop from 0 covers the current file and its backups.
  std::string LogPath(int backup = 0) const {
    return dir_->file(backup ? "VLLog/VL.log." + std::to_string(backup) : "VLLog/VL.log");
  }
  // The current log file's size, under the log lock.
  long LogPosition() {
    ZV_EnterCriticalSection(VL_GetLogLock());
    // ftell also counts bytes still in the stream's buffer, so the position is right without a
    // flush. The lock keeps the file from being rolled or closed between the null test and the
    // call.
    long pos = VL_GetLogState()->pLogFile ? ftell(VL_GetLogState()->pLogFile) : -1;
    ZV_LeaveCriticalSection(VL_GetLogLock());
    return pos;
  }
  // Lets a case read the file while logging goes on, where VL_ResetLog would end the log state.
  void Flush() {
    ZV_EnterCriticalSection(VL_GetLogLock());
    if (VL_GetLogState()->pLogFile) fflush(VL_GetLogState()->pLogFile);
    ZV_LeaveCriticalSection(VL_GetLogLock());
  }

  std::unique_ptr<vt::test::ScratchDir> dir_;
  std::string old_cwd_;
};

TEST_F(LogTest, ConfigurationTexts) {
  struct Case {
    const char* name;
    // The last two rows hold the same keys at 10239 and 10240 bytes. The longer text is ignored as
    // a whole, so that row expects the defaults: log off, level 1.
    std::string text;
    uint32_t on;
    // Not held to a range in the rows tried: 0 and 7 are taken as they are. A value without digits
    // gives 0, not the default of 1.
    int32_t level;
    // Held to 1..50: the rows with 0 and -5 expect 1, the row with 99 expects 50, and 10 applies
    // without the key.
    uint32_t kept;
    // In bytes, while the key counts KiB: 2048 * 1024 = 0x200000. A setting of 512 is raised to 1
    // MiB, and 51201 KiB, which is 52,429,824 bytes, is cut to 52,428,800.
    uint32_t limit;
  } cases[] = {
      {"on", "VL.Log=true", 1, 1, 10, 0x100000},
      {"capitals stay off", "VL.Log=TRUE", 0, 1, 10, 0x100000},
      {"blanks", "VL.Log = true", 1, 1, 10, 0x100000},
      {"key without value", "VL.Log", 0, 1, 10, 0x100000},
      {"last line wins", "VL.Log=true\nVL.Log=false", 0, 1, 10, 0x100000},
      {"all keys, CR LF runs",
       "VL.Log=true\r\n\r\nVL.LevelOfLog=3\r\nVL.MaxBackupFileNum=0\n\nVL.MaxFileSize=512\r\n", 1, 3, 1, 0x100000},
      {"most files", "VL.Log=true\nVL.MaxBackupFileNum=99", 1, 1, 50, 0x100000},
      {"2 MiB", "VL.Log=true\nVL.MaxFileSize=2048", 1, 1, 10, 0x200000},
      {"just over 50 MiB", "VL.Log=true\nVL.MaxFileSize=51201", 1, 1, 10, 52428800},
      {"far over 50 MiB", "VL.Log=true\nVL.MaxFileSize=3000000", 1, 1, 10, 52428800},
      {"beyond 64 bits", "VL.Log=true\nVL.MaxFileSize=999999999999999999999999", 1, 1, 10, 52428800},
      {"negative size", "VL.Log=true\nVL.MaxFileSize=-5", 1, 1, 10, 0x100000},
      {"negative files", "VL.Log=true\nVL.MaxBackupFileNum=-5", 1, 1, 1, 0x100000},
      {"level 0", "VL.Log=true\nVL.LevelOfLog=0", 1, 0, 10, 0x100000},
      {"level 7", "VL.Log=true\nVL.LevelOfLog=7", 1, 7, 10, 0x100000},
      {"level without digits", "VL.Log=true\nVL.LevelOfLog=high", 1, 0, 10, 0x100000},
      {"key inside a line", "# VL.Log=true here", 1, 1, 10, 0x100000},
      {"10239 bytes taken", Padded("VL.Log=true\nVL.LevelOfLog=4\n", 10239), 1, 4, 10, 0x100000},
      {"10240 bytes ignored", Padded("VL.Log=true\nVL.LevelOfLog=4\n", 10240), 0, 1, 10, 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is read once per log state, so without this the second row would still see
    // the settings of the first.
    Fresh();
    Config(c.text);
    EXPECT_EQ(VL_InitLog(), 0);
    const LogState* s = VL_GetLogState();
    EXPECT_EQ(s->dwLogOn.load(), c.on);
    EXPECT_EQ(s->dwLogOnByConfig.load(), c.on);
    EXPECT_EQ(s->nMinLevel.load(), c.level);
    EXPECT_EQ(s->dwFilesKept, c.kept);
    EXPECT_EQ(s->dwSizeLimit, c.limit);
    // The file is made by VL_InitLog itself, before any message, and only when the log is on.
    EXPECT_EQ(Exists(LogPath()), c.on == 1);
    EXPECT_EQ(s->dwInitialised.load(), 1u);
  }
}

TEST_F(LogTest, ConfigurationReadOncePerProcess) {
  // A first call that finds no configuration still counts as the one reading, so the file written
  // next changes nothing.
  EXPECT_EQ(VL_InitLog(), 0);  // no file: the log stays off
  Config("VL.Log=true");
  EXPECT_EQ(VL_InitLog(), 0);
  EXPECT_EQ(VL_GetLogState()->dwLogOn.load(), 0u);
  EXPECT_FALSE(Exists(LogPath()));

  // Concurrent first calls read it once and open one log file.
  Fresh();
  Config("VL.Log=true");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { VL_InitLog(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(VL_GetLogState()->dwLogOn.load(), 1u);
  // Only one line is logged after the race, so the file must hold exactly that line.
  VL_WriteLog(nullptr, 3, "[%s][%d] [once]", "Test", 1);
  VL_ResetLog();
  auto lines = Lines(ReadText(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
}

TEST_F(LogTest, LineFormatLengthAndLevelNames) {
  Config("VL.Log=true\nVL.LevelOfLog=0");
  VL_InitLog();
  // Longer than a line may be. The line is cut to 1023 bytes with its newline, which leaves 1023 -
  // 52 - 1 = 970 of the 2000 letters.
  std::string big(2000, 'm');
  VL_WriteLog(nullptr, 3, "%s", big.c_str());
  VL_WriteLog(nullptr, 0, "[%s][%d] [level %d]", "Tag", 7, 0);
  // Level 9 lies beyond the named levels and is shown as FATAL.
  VL_WriteLog(nullptr, 9, "[%s][%d] [level %d]", "Tag", 8, 9);
  // The C library prints %p with its own "0x", so the literal 0X in the format gives "0X0x1234".
  VL_WriteLog(nullptr, 4, "[%s][%d][0X%p] [with handle]", "Tag", 9, reinterpret_cast<void*>(0x1234));
  VL_ResetLog();  // flushes and closes: nothing buffered is lost
  std::string text = ReadText(LogPath());
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first + 1, 1023u);
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
  EXPECT_EQ(m[1], " INFO");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
  EXPECT_EQ(m[1], "TRACE");
  EXPECT_EQ(m[2], "[Tag][7] [level 0]");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine));
  EXPECT_EQ(m[1], "FATAL");
  ASSERT_TRUE(std::regex_match(lines[3], m, kLine));
  EXPECT_EQ(m[1], " WARN");
  EXPECT_EQ(m[2], "[Tag][9][0X0x1234] [with handle]");
  char tid[32];
  // The test logs from its own thread, so the line must carry this thread's id, zero-padded to 16
  // capital hex digits.
  snprintf(tid, sizeof tid, "[0x%016llX]", static_cast<unsigned long long>(gettid()));
  EXPECT_NE(lines[1].find(tid), std::string::npos);
}

TEST_F(LogTest, LevelFiltersAndHandleSettings) {
  Config("VL.Log=true\nVL.LevelOfLog=3");
  VL_InitLog();
  LogSettings off{};
  off.byLogSwitch = 0;
  LogSettings level5{};
  level5.byLogSwitch = 1;
  level5.byLogLevel = 5;
  VL_WriteLog(nullptr, 2, "below minimum");
  VL_WriteLog(nullptr, 3, "at minimum");
  // The configuration's switch is on, so the handle's own switch does not silence this message.
  VL_WriteLog(&off, 3, "handle off, configuration on");
  // Passes the configured minimum of 3 but not the handle's 5; a message has to pass both.
  VL_WriteLog(&level5, 4, "below handle level");
  VL_WriteLog(&level5, 5, "at handle level");
  // Without the configuration's switch, a handle whose log is off is silent.
  VL_GetLogState()->dwLogOnByConfig = 0;
  // Level 6 is above the configured minimum, so only the handle's switch can hold it back.
  VL_WriteLog(&off, 6, "handle off alone");
  VL_ResetLog();
  auto lines = Lines(ReadText(LogPath()));
  std::vector<std::string> messages;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    messages.push_back(m[2]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"at minimum", "handle off, configuration on", "at handle level"}));
}

// The two vectors run in parallel: entry i of each belongs to the same message. There is no lock,
// so only one thread may log while Collect is registered.
struct CallBackLog {
  std::vector<std::string> texts;
  std::vector<int32_t> levels;
};

// The list arrives by pointer, so vsnprintf uses up the caller's own list. A logger that then
// formatted its file line from the same list would read wrong arguments, which
// UserCallBackSeesEveryMessage checks. Texts are cut at 255 characters.
void Collect(int32_t level, const char* format, va_list* args, void* user) {
  auto* log = static_cast<CallBackLog*>(user);
  char buf[256];
  vsnprintf(buf, sizeof buf, format, *args);  // consumes the list
  log->texts.push_back(buf);
  log->levels.push_back(level);
}

TEST_F(LogTest, UserCallBackSeesEveryMessage) {
  CallBackLog log;
  VL_SetLogCallBack(Collect, &log);
  // The log is off: every message still reaches the callback, nothing is written.
  VL_WriteLog(nullptr, 1, "[%s][%d] [off %s]", "Tag", 1, "one");
  VL_WriteLog(nullptr, 9, "off %d", 2);
  EXPECT_EQ(log.texts, (std::vector<std::string>{"[Tag][1] [off one]", "off 2"}));
  EXPECT_EQ(log.levels, (std::vector<int32_t>{1, 9}));
  EXPECT_FALSE(Exists(LogPath()));

  // With the file log on, the callback consumes its list and the file line is
  // still formatted from the arguments.
  Config("VL.Log=true\nVL.LevelOfLog=2");
  VL_InitLog();
  VL_WriteLog(nullptr, 3, "[%s][%d] [value %u %s]", "Tag", 2, 42u, "text");
  VL_WriteLog(nullptr, 1, "filtered %d", 3);
  // Two messages from before plus these two: the callback is served ahead of the level filter, so
  // "filtered 3" arrives although the file minimum is 2.
  EXPECT_EQ(log.texts.size(), 4u);
  EXPECT_EQ(log.texts[2], "[Tag][2] [value 42 text]");
  EXPECT_EQ(log.texts[3], "filtered 3");
  // The callback is removed while log, which it points to, is still alive.
  VL_SetLogCallBack(nullptr, nullptr);
  VL_WriteLog(nullptr, 3, "no callback");
  EXPECT_EQ(log.texts.size(), 4u);
  Flush();
  auto lines = Lines(ReadText(LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
  EXPECT_EQ(m[2], "[Tag][2] [value 42 text]");
}

TEST_F(LogTest, HeaderInfoAsHex) {
  CallBackLog log;
  VL_SetLogCallBack(Collect, &log);
  const uint8_t header[] = {0x00, 0xAB, 0x1F, 0x9C};
  // Each byte becomes two capital hex digits with leading zeros kept, so the four bytes give
  // 00AB1F9C.
  VL_HeaderInfo(header, sizeof header);
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_EQ(log.levels[0], 2);
  EXPECT_NE(log.texts[0].find("[VL_HeaderInfo]["), std::string::npos);
  EXPECT_NE(log.texts[0].find("] [[HeaderInf=00AB1F9C]]"), std::string::npos);
  std::vector<uint8_t> too_long(512);
  VL_HeaderInfo(too_long.data(), 512);
  VL_HeaderInfo(nullptr, 4);
  // A length of 512 and a null header both produce no message, so the count stays at 1.
  EXPECT_EQ(log.texts.size(), 1u);
  VL_SetLogCallBack(nullptr, nullptr);
}

// Only the addresses matter, as the user value each callback expects. As globals they stay valid
// for a pair still registered when the case ends.
uint32_t g_user_a, g_user_b;
std::atomic<int> g_mismatches{0};
void CallBackA(int32_t, const char*, va_list*, void* user) {
  if (user != &g_user_a) ++g_mismatches;
}
void CallBackB(int32_t, const char*, va_list*, void* user) {
  if (user != &g_user_b) ++g_mismatches;
}

// A logging thread never pairs one callback with the other's user value.
TEST_F(LogTest, CallBackAndUserValuePublishedTogether) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&] {
      while (!stop) VL_WriteLog(nullptr, 1, "x");
    });
  }
  // Switching pairs this often gives the loggers many chances to read between the change of the
  // callback and the change of its user value.
  for (int i = 0; i < 200000; ++i) {
    if (i & 1) {
      VL_SetLogCallBack(CallBackA, &g_user_a);
    } else {
      VL_SetLogCallBack(CallBackB, &g_user_b);
    }
  }
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(g_mismatches.load(), 0);
}

TEST_F(LogTest, RollsAtTheLimit) {
  struct Case {
    // The count includes VL.log itself. With 10, backups 1 to 9 remain, "old 9" is dropped and no
    // VL.log.10 appears. With 1, the old log still becomes backup 1 in place of "old 1", and
    // VL.log.2 is left alone.
    uint32_t kept;
    std::vector<int> backups_before;  // VL.log.N made before the roll, content "old N"
    std::map<int, std::string> after;  // backup -> content after the roll ("" = the old VL.log)
    std::vector<int> absent;
  } cases[] = {
      {10,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{1, ""}, {2, "old 1"}, {3, "old 2"}, {8, "old 7"}, {9, "old 8"}},
       {10}},
      {1, {1, 2}, {{1, ""}, {2, "old 2"}}, {3}},
      {3, {}, {{1, ""}}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    Fresh();
    Config("VL.Log=true\nVL.MaxBackupFileNum=" + std::to_string(c.kept));
    VL_InitLog();
    // VL_InitLog has made VLLog by now, so the old backups have a directory to go into.
    for (int n : c.backups_before) {
      std::string old = "old " + std::to_string(n);
      ASSERT_TRUE(vt::test::WriteFileBytes(LogPath(n), old.data(), old.size()));
    }
    int i = 0;
    // The position must go past the limit, not just reach it. A line here takes 128 bytes, so 8192
    // lines end exactly at 0x100000 and one more is written. That line does not roll the file; the
    // next message does, before its own line is written.
    while (LogPosition() <= 0x100000) {
      VL_WriteLog(nullptr, 3, "[fill %07d] %s", i++, std::string(60, 'f').c_str());
    }
    Flush();
    std::string old_log = ReadText(LogPath());
    ASSERT_GT(old_log.size(), 0x100000u);
    VL_WriteLog(nullptr, 3, "[trigger]");
    VL_ResetLog();
    auto lines = Lines(ReadText(LogPath()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[trigger]"), std::string::npos);
    for (const auto& [n, content] : c.after) {
      SCOPED_TRACE(n);
      std::string got = ReadText(LogPath(n));
      if (content.empty()) {
        // Compared with EXPECT_TRUE so that a failure prints two sizes and not two texts of a
        // megabyte each.
        EXPECT_TRUE(got == old_log) << "backup 1 holds " << got.size() << " of " << old_log.size() << " bytes";
      } else {
        EXPECT_EQ(got, content);
      }
    }
    for (int n : c.absent) EXPECT_FALSE(Exists(LogPath(n))) << n;
  }
}

TEST_F(LogTest, ForcedRollAndNoFile) {
  VL_RollLogFile(1);  // no log file: nothing happens
  Config("VL.Log=true");
  VL_InitLog();
  VL_WriteLog(nullptr, 3, "before");
  ZV_EnterCriticalSection(VL_GetLogLock());
  // With 0 the size decides, with 1 the file is rolled whatever its size. Both calls are made with
  // the log lock held.
  VL_RollLogFile(0);  // below the limit: nothing
  ZV_LeaveCriticalSection(VL_GetLogLock());
  EXPECT_FALSE(Exists(LogPath(1)));
  ZV_EnterCriticalSection(VL_GetLogLock());
  VL_RollLogFile(1);
  ZV_LeaveCriticalSection(VL_GetLogLock());
  VL_WriteLog(nullptr, 3, "after");
  VL_ResetLog();
  EXPECT_NE(ReadText(LogPath(1)).find("before"), std::string::npos);
  auto lines = Lines(ReadText(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after"), std::string::npos);
}

TEST_F(LogTest, ThreadsLoggingAcrossRolls) {
  Config("VL.Log=true\nVL.MaxBackupFileNum=50");
  VL_InitLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread fills its lines with its own letter, so a line mixed from two threads shows up
      // as a wrong letter.
      std::string pad(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) VL_WriteLog(nullptr, 3, "[T%d-%05d] %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  VL_ResetLog();
  // 24,000 lines of 164 bytes are 3,936,000 bytes, enough for three rolls at 1 MiB. With 50 files
  // kept, no line is dropped with an old backup.
  ASSERT_TRUE(Exists(LogPath(3)));  // several rolls happened
  std::map<std::string, int> seen;
  for (int n = 0; n < 50; ++n) {
    if (n > 0 && !Exists(LogPath(n))) continue;
    for (const auto& l : Lines(ReadText(LogPath(n)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, kLine)) << l.substr(0, 80);
      std::string msg = m[2];
      ASSERT_GE(msg.size(), 11u);
      // The letter is worked out from the thread digit after 'T', which works for thread numbers
      // of one digit. A message without the 'T' gets '?' and fails the comparison.
      char pad = msg[1] == 'T' ? static_cast<char>('a' + (msg[2] - '0')) : '?';
      ASSERT_EQ(msg.substr(11), std::string(100, pad)) << msg.substr(0, 20);
      ++seen[msg.substr(0, 10)];
    }
  }
  // The number of distinct keys shows that no line was lost, and the loop below that none was
  // written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key;
}

}  // namespace
