/*
 * Runs the ZV_ file calls, the VL_ directory and delete calls and the aligned memory calls, and
 * compares return values and what is left on disk. File tests work in their own ScratchDir, many
 * with a table of cases whose failing row SCOPED_TRACE names. Rows are not always independent: the
 * seek table walks one open handle, and one directory row relies on the tree made by the row
 * before it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "files.h"
#include "zv_platform.h"

namespace {

std::string ReadAll(const std::string& path) {
  auto bytes = vt::test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A second open of a file that is already open, by the mode pair: the modes'
// access and sharing decide; a refused open changes nothing on disk.
TEST(ZvOpenFile, SharingBetweenOpens) {
  // The flag opens tells whether the second open succeeds while the first handle is held. Mode 4,
  // for instance, admits only mode 1 after it, while mode 1 admits 1, 4, 6 and 7.
  struct Case {
    uint32_t first, second;
    bool opens;
  } cases[] = {
      {4, 1, true},  {4, 2, false}, {4, 3, false}, {4, 4, false}, {4, 5, false}, {4, 6, false}, {4, 7, false},
      {1, 1, true},  {1, 4, true},  {1, 6, true},  {1, 2, false}, {1, 3, false}, {1, 5, false}, {1, 7, true},
      {6, 6, true},  {6, 1, true},  {6, 4, false}, {2, 1, false}, {3, 1, false}, {5, 7, false}, {7, 1, true},
      {7, 7, true},  {7, 4, false},
  };
  vt::test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " second " << c.second);
    std::string path = dir.file("share.bin");
    ASSERT_TRUE(vt::test::WriteFileBytes(path, "keep", 4));
    ZV_FILE_HANDLE h1 = ZV_OpenFile(path.c_str(), c.first);
    ASSERT_NE(h1, nullptr);
    bool truncates_first = c.first == 2 || c.first == 4;
    ZV_FILE_HANDLE h2 = ZV_OpenFile(path.c_str(), c.second);
    EXPECT_EQ(h2 != nullptr, c.opens);
    // Only a second open that succeeds may empty the file. In the row 6 then 4 the refused mode 4
    // must leave the content, so sharing has to be settled before truncating.
    bool truncates_second = c.opens && (c.second == 2 || c.second == 4);
    EXPECT_EQ(ReadAll(path), (truncates_first || truncates_second) ? "" : "keep");
    ZV_CloseFile(h2);
    ZV_CloseFile(h1);
    // After both closed every mode opens again.
    ZV_FILE_HANDLE h3 = ZV_OpenFile(path.c_str(), 3);
    // The table shows mode 3 refused beside an open mode 1 or 4, so its success here means that
    // neither handle still holds the file.
    EXPECT_NE(h3, nullptr);
    ZV_CloseFile(h3);
  }
}

// Mode 4 (target files), then a reader meanwhile, then a writer refused.
TEST(ZvOpenFile, TargetFileSharedForReadingOnly) {
  vt::test::ScratchDir dir;
  std::string path = dir.file("target.bin");
  ZV_FILE_HANDLE w = ZV_OpenFile(path.c_str(), 4);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ZV_WriteFile(w, 5, "hello"), 5u);
  ZV_FILE_HANDLE r = ZV_OpenFile(path.c_str(), 1);
  ASSERT_NE(r, nullptr);
  char buf[8] = {0};
  // The writer is still open, so its bytes must be readable right after the write and not only
  // after the close.
  EXPECT_EQ(ZV_ReadFile(r, sizeof buf, buf), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(ZV_OpenFile(path.c_str(), 2), nullptr);
  EXPECT_EQ(ReadAll(path), "hello");
  ZV_CloseFile(r);
  ZV_CloseFile(w);
}

// Each mode on a missing and on an existing file: opens or not, and what
// stays of the content.
TEST(ZvOpenFile, ModesOnMissingAndExistingFiles) {
  // Modes 2 and 4 empty an existing file, while 1 and 3 need one that exists. Modes 0 and 9 behave
  // like mode 1 in every column.
  struct Case {
    uint32_t mode;
    bool opens_missing;
    bool keeps_content;
    bool can_read, can_write;
  } cases[] = {
      {1, false, true, true, false}, {2, true, false, false, true}, {3, false, true, true, true},
      {4, true, false, true, true},  {5, true, true, false, true},  {6, true, true, true, true},
      {0, false, true, true, false}, {9, false, true, true, false},
  };
  vt::test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
    std::string missing = dir.file("missing_" + std::to_string(c.mode));
    ZV_FILE_HANDLE h = ZV_OpenFile(missing.c_str(), c.mode);
    EXPECT_EQ(h != nullptr, c.opens_missing);
    EXPECT_EQ(Exists(missing), c.opens_missing);
    ZV_CloseFile(h);

    std::string existing = dir.file("existing_" + std::to_string(c.mode));
    ASSERT_TRUE(vt::test::WriteFileBytes(existing, "abcdef", 6));
    h = ZV_OpenFile(existing.c_str(), c.mode);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZV_GetFileSize(h), c.keeps_content ? 6 : 0);
    char buf[6];
    // Mode 4 may read but starts with an emptied file, so it gets 0 bytes here, like the
    // write-only modes 2 and 5.
    EXPECT_EQ(ZV_ReadFile(h, 1, buf), (c.can_read && c.keeps_content) ? 1u : 0u);
    EXPECT_EQ(ZV_WriteFile(h, 1, "Z") == 1u, c.can_write);
    ZV_CloseFile(h);
  }
}

TEST(ZvOpenFile, Utf8NameOpensAndNullOrDirectoryDoesNot) {
  vt::test::ScratchDir dir;
  std::string path = dir.file("\xE6\xB5\x8B\xE8\xAF\x95.bin");  // 测试.bin
  ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZV_WriteFile(h, 3, "abc"), 3u);
  ZV_CloseFile(h);
  EXPECT_EQ(ReadAll(path), "abc");

  EXPECT_EQ(ZV_OpenFile(nullptr, 1), nullptr);
  EXPECT_EQ(ZV_OpenFile("", 4), nullptr);
  // POSIX open accepts a directory for reading, so the read-only modes pass only if the library
  // itself turns directories away.
  for (uint32_t mode = 0; mode <= 7; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(ZV_OpenFile(dir.path().c_str(), mode), nullptr);
  }
}

TEST(ZvFile, SeekReadAndFailureValues) {
  vt::test::ScratchDir dir;
  std::string path = dir.file("seek.bin");
  ASSERT_TRUE(vt::test::WriteFileBytes(path, "0123456789", 10));
  ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZV_GetFileSize(h), 10);

  // The rows run in order on one handle, each from where the last one ended: 4, then 4 + 2 = 6,
  // then 6 - 1 = 5. Origins 0, 1 and 2 are start, current position and end; 7 is no origin, and
  // -20 would land before the start.
  struct Case {
    int64_t offset;
    uint32_t origin;
    int64_t expect;
  } cases[] = {
      {4, 0, 4}, {2, 1, 6}, {-1, 1, 5}, {0, 2, 10}, {-3, 2, 7}, {3, 7, -1}, {-20, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.origin);
    EXPECT_EQ(ZV_SeekFile(h, c.offset, c.origin), c.expect);
  }
  // A refused seek leaves the position where it was.
  EXPECT_EQ(ZV_SeekFile(h, 0, 1), 7);
  EXPECT_EQ(ZV_SeekFile(h, 0, 0), 0);

  char buf[16];
  // Neither a zero size nor a null buffer may move the position, or the read of 10 bytes below
  // would come up short.
  EXPECT_EQ(ZV_ReadFile(h, 0, buf), 0u);
  EXPECT_EQ(ZV_ReadFile(h, 4, nullptr), 0u);
  EXPECT_EQ(ZV_ReadFile(h, sizeof buf, buf), 10u);
  EXPECT_EQ(ZV_ReadFile(h, sizeof buf, buf), 0u);  // end of file
  EXPECT_EQ(ZV_SeekFile(h, 0, 1), 10);
  ZV_CloseFile(h);

  EXPECT_EQ(ZV_ReadFile(nullptr, 4, buf), 0u);
  EXPECT_EQ(ZV_WriteFile(nullptr, 4, buf), 0u);
  EXPECT_EQ(ZV_SeekFile(nullptr, 0, 0), -1);
  EXPECT_EQ(ZV_GetFileSize(nullptr), -1);
  ZV_CloseFile(nullptr);
}

TEST(ZvFile, LargeTransferRoundTrip) {
  vt::test::ScratchDir dir;
  std::string path = dir.file("big.bin");
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), 6);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZV_WriteFile(h, static_cast<uint32_t>(data.size()), data.data()), data.size());
  EXPECT_EQ(ZV_SeekFile(h, 0, 0), 0);
  std::string back(data.size(), '\0');
  EXPECT_EQ(ZV_ReadFile(h, static_cast<uint32_t>(back.size()), &back[0]), back.size());
  EXPECT_EQ(back, data);
  ZV_CloseFile(h);
}

// The in-kernel copy goes from the source's position to the destination's
// and moves both, as a read and a write would.
TEST(ZvFile, CopyFileRangeFromPositionToPosition) {
  vt::test::ScratchDir dir;
  std::string src_path = dir.file("src.bin");
  std::string data(300000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so data copied from a wrong
  // block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(vt::test::WriteFileBytes(src_path, data.data(), data.size()));
  // The third row asks for 100 bytes with only 10 left before 300000 and gets 10; the source then
  // stands at 300000 and the destination at 3 + 10 = 13.
  struct Case {
    int64_t from;   // source position
    uint64_t size;  // asked for
    uint64_t copied;
  } cases[] = {{0, 300000, 300000}, {1000, 5000, 5000}, {299990, 100, 10}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " + " << c.size);
    ZV_FILE_HANDLE src = ZV_OpenFile(src_path.c_str(), 1);
    ZV_FILE_HANDLE dst = ZV_OpenFile(dir.file("dst.bin").c_str(), 4);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(ZV_WriteFile(dst, 3, "abc"), 3u);
    ASSERT_EQ(ZV_SeekFile(src, c.from, 0), c.from);
    EXPECT_EQ(ZV_CopyFileRange(dst, src, c.size), c.copied);
    EXPECT_EQ(ZV_SeekFile(src, 0, 1), c.from + static_cast<int64_t>(c.copied));
    EXPECT_EQ(ZV_SeekFile(dst, 0, 1), 3 + static_cast<int64_t>(c.copied));
    ZV_CloseFile(src);
    ZV_CloseFile(dst);
    EXPECT_EQ(ReadAll(dir.file("dst.bin")), "abc" + data.substr(static_cast<size_t>(c.from), c.copied));
  }
  EXPECT_EQ(ZV_CopyFileRange(nullptr, nullptr, 10), 0u);
}

TEST(ZvFile, WritableSpace) {
  vt::test::ScratchDir dir;
  ZV_FILE_HANDLE h = ZV_OpenFile(dir.file("a.bin").c_str(), 4);
  ASSERT_NE(h, nullptr);
  EXPECT_GT(ZV_GetWritableSpace(h), 0);
  ZV_CloseFile(h);
  // No regular file: a device takes what it takes.
  ZV_FILE_HANDLE dev = ZV_OpenFile("/dev/null", 2);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(ZV_GetWritableSpace(dev), -1);
  ZV_CloseFile(dev);
  EXPECT_EQ(ZV_GetWritableSpace(nullptr), -1);

  // The file-size limit bounds what may still be added.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // A child takes the limit, since an ordinary process cannot raise a lowered hard limit again.
  // Exit code 0 means the right room, 1 a wrong one and 2 a failed setup.
  if (pid == 0) {
    // With the default action, a write past the limit would kill the process instead of failing.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {5000, 5000};
    setrlimit(RLIMIT_FSIZE, &lim);
    ZV_FILE_HANDLE f = ZV_OpenFile(dir.file("b.bin").c_str(), 4);
    if (f == nullptr || ZV_WriteFile(f, 1000, std::string(1000, 'x').data()) != 1000) _exit(2);
    const int64_t room = ZV_GetWritableSpace(f);
    ZV_CloseFile(f);
    // 1000 of 5000 bytes are used, so 4000 remain. _exit keeps the child from running exit
    // handlers and destructors copied from the parent.
    _exit(room == 4000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(VlCreateDirectories, Paths) {
  vt::test::ScratchDir dir;
  // Relative rows resolve against the working directory while the checks go through dir.file, so
  // both must name the same place. The directory stays changed after the test.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("plain"), "x", 1));
  std::string longPath = dir.path() + "/";
  while (longPath.size() <= 1022) longPath += "d/";

  // Backslashes count as separators, and what follows the last separator is taken as a file name
  // and not created, so a name without one succeeds and makes nothing. A plain file in the way
  // gives 0, and the overlong path is refused whole: not even its first d appears.
  struct Case {
    std::string path;
    int32_t result;
    std::vector<std::string> dirs;     // exist afterwards
    std::vector<std::string> absent;   // do not exist afterwards
  } cases[] = {
      {"a\\b\\c/", 1, {"a", "a/b", "a/b/c"}, {}},
      {"a\\b\\c/", 1, {"a/b/c"}, {}},  // the tree exists already
      {"x/y/name", 1, {"x", "x/y"}, {"x/y/name"}},
      {"VLLog/", 1, {"VLLog"}, {}},
      {"noseparator", 1, {}, {"noseparator"}},
      {dir.path() + "/abs/one/", 1, {"abs", "abs/one"}, {}},
      {"plain/sub/", 0, {}, {"plain/sub"}},
      {"plain/", 0, {}, {}},
      {longPath, 0, {}, {"d"}},
      {"", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    EXPECT_EQ(VL_CreateDirectories(c.path.c_str()), c.result);
    for (const auto& d : c.dirs) EXPECT_TRUE(IsDir(dir.file(d))) << d;
    for (const auto& d : c.absent) EXPECT_FALSE(Exists(dir.file(d))) << d;
  }
  EXPECT_EQ(VL_CreateDirectories(nullptr), 0);
}

TEST(VlDeleteFile, DeletesOnlyWhatExists) {
  vt::test::ScratchDir dir;
  std::string path = dir.file("gone.bin");
  ASSERT_TRUE(vt::test::WriteFileBytes(path, "x", 1));
  EXPECT_EQ(VL_DeleteFile(path.c_str()), 1);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(VL_DeleteFile(path.c_str()), 0);
  EXPECT_EQ(VL_DeleteFile(nullptr), 0);
}

TEST(ZvMemory, AlignedBlocks) {
  // The alignment checked is effective: asking for 1 must still give 8. 0 and 24 are refused, as
  // neither is a power of two.
  struct Case {
    size_t alignment;
    bool ok;
    size_t effective;
  } cases[] = {{1, true, 8}, {8, true, 8}, {64, true, 64}, {4096, true, 4096}, {0, false, 0}, {24, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    void* p = ZV_AlignedMalloc(100, c.alignment);
    EXPECT_EQ(p != nullptr, c.ok);
    if (p) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effective, 0u);
      std::memset(p, 0xAB, 100);
      ZV_ZeroMemory(p, 100);
      // Byte 99 is the last one asked for, so zeroing that stops short is caught.
      EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0);
    }
    ZV_AlignedFree(p);
  }
  ZV_AlignedFree(nullptr);
}

}  // namespace
