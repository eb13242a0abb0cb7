// The four FFmpeg loaders on stand-in library sets: results, the texts on
// standard output, and that nothing stays mapped after a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FFmpegDemux.h"
#include "ffmpeg_inspect.h"
#include "ff_test_util.h"
#include "files.h"

namespace {

using fftest::MappedUnder;

const std::string kStubs = VT_FF_STUB_DIR;
// LinkSet links these names one by one, and the count of three is what the mapping test expects
// after a full load.
const char* const kLibs[] = {"libavformat.so.59", "libavcodec.so.59", "libavutil.so.57"};

// The values index the names array in LoaderName, so a new loader needs its name added at the same
// position there.
enum Loader { kCheck, kDemux, kFileInspect, kStreamInspect };
const char* LoaderName(Loader l) {
  static const char* const names[] = {"check", "demux", "file inspector", "stream inspector"};
  return names[l];
}

uint32_t RunLoader(Loader l, const std::string& dir) {
  switch (l) {
    case kCheck:
      return FFMPEG_DEMX_CheckLibPath(dir.c_str(), static_cast<int32_t>(dir.size()));
    // The object lives only inside this case, so its destructor has run before the caller counts
    // mappings.
    case kDemux: {
      CFFmpegDemux d;
      return d.LoadLibraries(dir.c_str(), static_cast<int32_t>(dir.size()));
    }
    case kFileInspect: {
      // The source path does not exist and the stub's open call answers -1, so even a good library
      // set ends in an error code; the rows tell a load failure apart by its different code and
      // text.
      FFmpegInspectInfo info{};
      return FFmpeg_Inspect_File("/nonexistent/source.mkv", &info, dir.c_str());
    }
    case kStreamInspect: {
      FFmpegInspectInfo info{};
      const uint8_t data[64] = {1, 2, 3};
      return FFmpeg_Inspect_Stream(data, sizeof(data), &info, dir.c_str());
    }
  }
  return 0;
}

// Captures what the loader prints on standard output during one run. The result code goes out
// through the pointer because the return value is the text.
std::string Capture(Loader l, const std::string& dir, uint32_t* code) {
  testing::internal::CaptureStdout();
  *code = RunLoader(l, dir);
  return testing::internal::GetCapturedStdout();
}

// One expectation. Lines are searched for separately, so their order in the output is not checked;
// an empty list demands that nothing at all is printed.
struct Row {
  const char* set;
  Loader loader;
  uint32_t code;
  std::vector<std::string> lines;  // each must appear in the output; "%D" is the set's folder
};

const std::string kFmtOk = "libavformat.so.59 load OK, version: 59.27.100\n";
const std::string kCodOk = "libavcodec.so.59 load OK, version: 59.37.100\n";
const std::string kUtlOk = "libavutil.so.57 load OK, version: 57.28.100\n";
// The file name still says 59 while the version function answers 60, so this text can only come
// from comparing the reported version, not the name.
const std::string kMajor60 = "libavformat.so.59 load error! version 60.3.100, expected major 59\n";

// The same set can give different results by loader: without libavcodec the check and the demuxer
// fail, while the inspectors answer as they do on the full set. Likewise a missing avio_feof stops
// the demuxer but not the check.
const Row kRows[] = {
    {"full", kCheck, 0, {}},
    {"full", kDemux, 0, {"FFMPEG_DEMX: " + kFmtOk, "FFMPEG_DEMX: " + kCodOk, "FFMPEG_DEMX: " + kUtlOk}},
    {"full", kFileInspect, 0x80000002u, {"FF_FILE_INSPECT: " + kFmtOk, "FF_FILE_INSPECT: " + kUtlOk}},
    {"full", kStreamInspect, 1, {"FF_STREAM_INSPECT: " + kFmtOk, "FF_STREAM_INSPECT: " + kUtlOk}},
    {"nocodec", kCheck, 0x80000000u,
     {"FFmpegDemux_LoadLibrary failed (", "FFMPEG_DEMX_CHECK_FAIL: %D/libavcodec.so.59 load error!\n"}},
    {"nocodec", kDemux, 0x80000005u, {"FFMPEG_DEMX_FAIL: %D/libavcodec.so.59 load error!\n"}},
    {"nocodec", kFileInspect, 0x80000002u, {"FF_FILE_INSPECT: " + kFmtOk}},
    {"nocodec", kStreamInspect, 1, {"FF_STREAM_INSPECT: " + kUtlOk}},
    {"nofeof", kCheck, 0, {}},
    {"nofeof", kDemux, 0x80000005u, {"FFMPEG_DEMX_FAIL: avio_feof load error!\n"}},
    {"nofeof", kStreamInspect, 1, {"FF_STREAM_INSPECT: " + kFmtOk}},
    {"major60", kCheck, 0x80000000u, {"FFMPEG_DEMX_CHECK_FAIL: " + kMajor60}},
    {"major60", kDemux, 0x80000005u, {"FFMPEG_DEMX_FAIL: " + kMajor60}},
    {"major60", kFileInspect, 0x80000003u, {"FF_FILE_INSPECT_FAIL: " + kMajor60}},
    {"major60", kStreamInspect, 0x80000003u, {"FF_STREAM_INSPECT_FAIL: " + kMajor60}},
};

// Replaces the first "%D" only, which is enough because no row's line holds more than one.
std::string Expand(std::string s, const std::string& dir) {
  const size_t at = s.find("%D");
  if (at != std::string::npos) s.replace(at, 2, dir);
  return s;
}

TEST(FFmpegLoader, EachLoaderOnEachStubSet) {
  for (const Row& row : kRows) {
    const std::string dir = kStubs + "/" + row.set;
    uint32_t code = 0;
    const std::string out = Capture(row.loader, dir, &code);
    SCOPED_TRACE(std::string(row.set) + " / " + LoaderName(row.loader) + ":\n" + out);
    EXPECT_EQ(code, row.code);
    for (const std::string& line : row.lines) EXPECT_NE(out.find(Expand(line, dir)), std::string::npos) << line;
    if (row.lines.empty()) EXPECT_EQ(out, "");
    // Checked after success as well as failure, since RunLoader keeps no object alive.
    EXPECT_EQ(MappedUnder(kStubs), 0);
  }
}

TEST(FFmpegLoader, DemuxObjectKeepsItsLibrariesUntilFreed) {
  CFFmpegDemux d;
  testing::internal::CaptureStdout();
  // The 5 is the length of "/full", so the count covers the whole path without its terminator.
  const uint32_t code = d.LoadLibraries((kStubs + "/full").c_str(), static_cast<int32_t>(kStubs.size() + 5));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(MappedUnder(kStubs), 3);
  d.FreeLibraries();
  EXPECT_EQ(MappedUnder(kStubs), 0);
}

// A folder holding links to one stub set.
void MakeDirs(const std::string& path) {
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Results of mkdir are ignored
  // because leading folders usually exist already. Starting at 1 avoids an empty path for the
  // leading slash.
  for (size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
}

// A library absent from the source set is skipped, so the new folder lacks it too. A failed ASSERT
// leaves only this helper, not the calling test.
void LinkSet(const std::string& from, const std::string& to) {
  MakeDirs(to);
  for (const char* lib : kLibs) {
    const std::string src = from + "/" + lib;
    struct stat st{};
    if (stat(src.c_str(), &st) == 0) ASSERT_EQ(symlink(src.c_str(), (to + "/" + lib).c_str()), 0) << lib;
  }
}

TEST(FFmpegLoader, DirectoryIsUsedAsItStands) {
  vt::test::ScratchDir scratch;
  const std::string root = scratch.path();
  // 480 bytes in all are accepted; one more is refused before any load.
  std::string d480 = root;
  while (d480.size() + 1 < 480) d480 += "/" + std::string(std::min<size_t>(200, 480 - d480.size() - 1), 'd');
  // Each step adds a slash and at most 200 letters, keeping names within file system limits. From
  // a 30-byte root the lengths run 231, 432, 480.
  ASSERT_EQ(d480.size(), 480u);
  LinkSet(kStubs + "/full", d480);
  // Cutting to 479 and adding two letters gives 481. The libraries are linked there as well, so a
  // refusal comes from the length and not from missing files.
  const std::string d481 = d480.substr(0, 479) + "xy";
  LinkSet(kStubs + "/full", d481);
  // The set without libavcodec is chosen so that the failure text has to print this folder name,
  // conversion marks included.
  const std::string percent = root + "/%s%n";
  LinkSet(kStubs + "/nocodec", percent);
  const std::string colon = root + "/a:b";
  LinkSet(kStubs + "/full", colon);

  struct DirRow {
    std::string dir;
    Loader loader;
    uint32_t code;
    std::string line;
  } rows[] = {
      {d480, kCheck, 0, ""},
      {d480, kDemux, 0, "FFMPEG_DEMX: " + kFmtOk},
      {d481, kCheck, 0x80000001u, ""},
      {d481, kDemux, 0x80000001u, ""},
      {d481, kFileInspect, 0x80000001u, ""},
      {d481, kStreamInspect, 0x80000001u, ""},
      // A directory is never a format text.
      {percent, kCheck, 0x80000000u, "FFMPEG_DEMX_CHECK_FAIL: " + percent + "/libavcodec.so.59 load error!\n"},
      // Nor a search list.
      {colon, kCheck, 0, ""},
      {colon, kStreamInspect, 1, "FF_STREAM_INSPECT: " + kFmtOk},
  };
  for (const DirRow& r : rows) {
    uint32_t code = 0;
    const std::string out = Capture(r.loader, r.dir, &code);
    SCOPED_TRACE(std::to_string(r.dir.size()) + " bytes, " + LoaderName(r.loader) + ":\n" + out);
    EXPECT_EQ(code, r.code);
    if (r.line.empty()) EXPECT_EQ(out, "");
    else EXPECT_NE(out.find(r.line), std::string::npos);
    // The links point into the stub folder, so a leftover mapping may be listed under either path.
    EXPECT_EQ(MappedUnder(root), 0);
    EXPECT_EQ(MappedUnder(kStubs), 0);
  }
}

}  // namespace
