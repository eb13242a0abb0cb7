/*
 * Checks text conversion between UTF-8, GBK and UTF-16, and the building and opening of dump files
 * named after a prefix, thread id and time. Both parts fail whole: a conversion that meets bad
 * input gives an empty string, and a name that does not fit gives an empty name and no file. The
 * file test writes through the returned handle, closes it and reads the file back under the
 * reported name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "files.h"
#include "vl_codepage.h"
#include "vl_dumpfile.h"
#include "vl_time.h"

namespace {

TEST(VlCodePage, Utf8AndGbk) {
  struct Case {
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},  // 中文
      {"path/a.mp4", "path/a.mp4"},
      {"D:\\\xE6\xB5\x8B\xE8\xAF\x95.vltmp", "D:\\\xB2\xE2\xCA\xD4.vltmp"},  // 测试
  };
  // Each row runs in both directions. The Chinese characters take three bytes in UTF-8 and two in
  // GBK, while ASCII, the backslash included, stays one byte.
  for (const Case& c : cases) {
    EXPECT_EQ(VL_Utf8ToGbk(c.utf8), c.gbk);
    EXPECT_EQ(VL_GbkToUtf8(c.gbk), c.utf8);
  }
  EXPECT_EQ(VL_MultiByteToWide("\xE4\xB8\xAD\xE6\x96\x87", VL_CP_UTF8), u"\u4E2D\u6587");
  EXPECT_EQ(VL_WideToMultiByte(u"\u4E2D\u6587", VL_CP_GBK), "\xD6\xD0\xCE\xC4");
}

// Valid text in front of a bad byte is dropped too: "ab" followed by FF gives "", not "ab". A
// caller therefore cannot tell a failure from empty input by the result alone.
TEST(VlCodePage, EmptyOrInvalidGivesEmpty) {
  struct Case {
    const char* name;
    std::string text;
    bool from_utf8;
  } cases[] = {
      {"empty utf-8", "", true},
      {"empty gbk", "", false},
      {"bad utf-8 byte", "ab\xFF", true},
      {"cut utf-8 sequence", "\xE4\xB8", true},
      {"cut gbk pair", "\xD6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from_utf8 ? VL_Utf8ToGbk(c.text) : VL_GbkToUtf8(c.text), "");
  }
  EXPECT_EQ(VL_WideToMultiByte(std::u16string(1, u'\xD800'), VL_CP_UTF8), "");  // lone surrogate
  EXPECT_EQ(VL_WideToMultiByte(u"", VL_CP_GBK), "");
  EXPECT_EQ(VL_MultiByteToWide("abc", 99999), u"");  // no such code page
}

TEST(VlDumpFile, NameFromPrefixThreadAndLocalTime) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so 10 becomes the 11 in the expected name.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 10;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  char name[VL_DUMP_NAME_SIZE];
  ASSERT_EQ(VL_FormatDumpName(name, sizeof name, "/tmp/dump/Pack", 0x1A2C, &t), 1);
  // The thread id is padded to eight lower-case hex digits, but the date and time fields are not
  // padded. A null time is written as the start of 1970.
  EXPECT_STREQ(name, "/tmp/dump/Pack_0x00001a2c_2025_11_7_9_5_3");
  ASSERT_EQ(VL_FormatDumpName(name, sizeof name, "/d/Demux", 0xDEADBEEF, nullptr), 1);
  EXPECT_STREQ(name, "/d/Demux_0xdeadbeef_1970_1_1_0_0_0");

  // A name that does not fit fails whole, never cut.
  // The suffix here is 27 characters; with the terminator the buffer is full.
  std::string fits(VL_DUMP_NAME_SIZE - 28, 'p');
  // For thread id 1 the suffix is _0x00000001_2025_11_7_9_5_3: 11 characters for the id and 16 for
  // the time. The next prefix is one character longer and must be refused.
  ASSERT_EQ(VL_FormatDumpName(name, sizeof name, fits.c_str(), 1, &t), 1);
  EXPECT_EQ(strlen(name), VL_DUMP_NAME_SIZE - 1);
  std::string over(VL_DUMP_NAME_SIZE - 27, 'p');
  EXPECT_EQ(VL_FormatDumpName(name, sizeof name, over.c_str(), 1, &t), 0);
  // The buffer still held the previous name, so the failing call has to clear it.
  EXPECT_STREQ(name, "");
  EXPECT_EQ(VL_FormatDumpName(name, sizeof name, nullptr, 1, &t), 0);
}

TEST(VlDumpFile, OpensTheNamedFile) {
  vt::test::ScratchDir dir;
  std::string prefix = dir.file("Pack_0X2_0X1");
  char name[VL_DUMP_NAME_SIZE];
  // The fill makes the last byte meaningful: it can be 0 further down only if the call wrote up to
  // the end of the buffer.
  std::memset(name, 'x', sizeof name);
  ZV_FILE_HANDLE h = VL_OpenFile(nullptr, prefix.c_str(), name);
  ASSERT_NE(h, nullptr);
  char expect_head[64];
  snprintf(expect_head, sizeof expect_head, "_0x%08x_", VL_GetCurrentThreadId());
  std::string got(name);
  // rfind from position 0 is a starts-with check. The time part depends on the clock, so only the
  // prefix and the id of the calling thread are compared.
  EXPECT_EQ(got.rfind(prefix + expect_head, 0), 0u) << got;
  EXPECT_EQ(name[sizeof name - 1], '\0');  // the whole buffer is copied
  EXPECT_EQ(ZV_WriteFile(h, 4, "dump"), 4u);
  ZV_CloseFile(h);
  EXPECT_EQ(vt::test::ReadFileBytes(got).size(), 4u);

  // Too long a prefix opens nothing.
  std::string long_prefix = dir.path() + "/" + std::string(VL_DUMP_NAME_SIZE, 'q');
  // The name argument may be null. A directory that does not exist is not created; the open in the
  // next line just gives null.
  EXPECT_EQ(VL_OpenFile(nullptr, long_prefix.c_str(), nullptr), nullptr);
  EXPECT_EQ(VL_OpenFile(nullptr, dir.file("nodir/x").c_str(), nullptr), nullptr);
}

}  // namespace
