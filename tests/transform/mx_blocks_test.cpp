// Target files written in blocks, on the real IDemux and IMux: every target
// gives the same file whether its pieces are gathered in blocks of 1 byte,
// 4 KiB or the default; and on a file system that fills up, the error
// reports, the statuses and the bytes in the file are those of writing every
// piece at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DMXManager.h"
#include "MXManager.h"
#include "base_interface.h"
#include "files.h"
#include "mx_test_util.h"
#include "ps_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  Bytes file;
  Bytes pieces;  // what the output callback received, one piece after another
  std::vector<uint32_t> statuses;
  std::vector<uint32_t> err_codes;
  std::vector<Bytes> err_data;
  uint32_t stop = 0;
  uint32_t start = 0;
};

void Collect(OutputDataInfo* p, void* u) {
  Bytes& b = static_cast<Outcome*>(u)->pieces;
  b.insert(b.end(), p->pData, p->pData + p->DataLen);
}

void Errors(ErrDetailInfo* p, void* u) {
  auto* r = static_cast<Outcome*>(u);
  r->err_codes.push_back(p->nErrCode);
  r->err_data.emplace_back(p->pData, p->pData + (p->pData != nullptr ? p->dwDataLen : 0));
}

// A source through both managers into the target file at path, in pieces of
// 4 KiB.
Outcome Convert(const Bytes& src, uint16_t source, uint16_t video, uint16_t audio, uint32_t target,
            const std::string& path, uint32_t block) {
  Outcome run;
  MediaInfoHeader h = mxtest::Header(source, video, audio);
  if (audio == AUDIO_G711A) {
    // G.711 carries no parameters of its own.
    h.byAudioChannels = 1;
    h.byAudioBitsPerSample = 8;
    h.dwAudioSampleRate = 8000;
  }
  CMXManager pack;
  CDMXManager dmx;
  ConfigInfo cfg{};
  TransInfo t = mxtest::Trans(target);
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  dmx.Config(&cfg);
  if (dmx.InitDemux(&h, &t) != 0) return run;
  GlobalTime start = {2024, 6, 1, 12, 0, 0, 0, 0};
  dmx.SetGlobalTime(&start);
  if (mxtest::Start(pack, target, h) != 0) return run;
  pack.SetOutputCallBack(&Collect, &run);
  ErrDetailInfo info{};
  pack.SetErrDetailCallBack(&Errors, &run, &info);
  pack.SetFileBlockSize(block);
  run.start = pack.StartFileMode(path.c_str());
  pack.SetStatus(VL_TRANS);
  dmx.SetMuxManager(&pack);
  dmx.SetStatus(VL_TRANS);
  for (size_t pos = 0; pos < src.size(); pos += 4096) {
    const size_t n = std::min<size_t>(4096, src.size() - pos);
    run.statuses.push_back(dmx.InputData(STREAM_DATA, const_cast<uint8_t*>(src.data() + pos), n));
  }
  run.statuses.push_back(dmx.Stop());
  run.stop = pack.Stop();
  run.file = vt::test::ReadFileBytes(path);
  return run;
}

struct Source {
  bool alaw;  // the A-law program stream, else the transport stream ts
  const char* ts;
  uint16_t system, video, audio;
  Bytes Read() const {
    if (!alaw) return vt::test::ReadFileBytes(vt::test::FixturePath(ts));
    // A program stream whose map names A-law audio, for the WAV target.
    const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h265_alaw.ts")));
    return idmxtest::WritePs(pes, idmxtest::PsOptions()).bytes;
  }
};

const Source kTs = {false, "stream/ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC};
// The enhanced FLV form carries H.265.
const Source kTs265 = {false, "stream/ts_h265_aac.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC};
const Source kAlaw = {true, nullptr, SYSTEM_PS, VIDEO_H265, AUDIO_G711A};

TEST(MxBlocks, EveryTargetWritesTheSameFileInAnyBlockSize) {
  struct Row {
    uint32_t target;
    Source source;
    bool in_turn;  // the file is the output pieces one after another
  } rows[] = {
      {SYSTEM_RAW, kTs, false},
      {SYSTEM_PS, kTs, true},
      {SYSTEM_TS, kTs, true},
      {SYSTEM_MPEG4, kTs, true},
      {SYSTEM_ASF, kTs, true},
      {SYSTEM_AVI, kTs, false},
      {SYSTEM_PS_ALT, kTs, true},
      {SYSTEM_TS_FRAME, kTs, true},
      {SYSTEM_FLV, kTs, false},
      {SYSTEM_MPEG4_FRONT_INDEX, kTs, false},
      {SYSTEM_MPEG4_RESERVED_INDEX, kTs, false},
      {SYSTEM_WAV, kAlaw, false},
      {TRANS_SYSTEM_FLV_ENHANCED, kTs265, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    // Targets whose muxer is not built yet come in once it is.
    if (!vt::imux::HasMuxerClass(CMXManager::ToMuxTarget(r.target))) continue;
    const Bytes src = r.source.Read();
    ASSERT_FALSE(src.empty());
    vt::test::ScratchDir dir;
    const Outcome one = Convert(src, r.source.system, r.source.video, r.source.audio, r.target, dir.file("a.out"), 1);
    ASSERT_EQ(one.start, 0u);
    EXPECT_EQ(one.stop, 0u);
    EXPECT_TRUE(one.err_codes.empty());
    ASSERT_GT(one.file.size(), 1000u);
    if (r.in_turn) {
      EXPECT_TRUE(one.file == one.pieces) << "the file is the pieces in turn";
    }
    for (uint32_t block : {4096u, CFileBlockWriter::kDefaultBlockSize}) {
      SCOPED_TRACE(block);
      const Outcome other =
          Convert(src, r.source.system, r.source.video, r.source.audio, r.target, dir.file("b.out"), block);
      EXPECT_EQ(other.stop, 0u);
      EXPECT_TRUE(other.file == one.file);
      EXPECT_TRUE(other.pieces == one.pieces);
    }
    EXPECT_NE(access(dir.file("a.vltmp").c_str(), F_OK), 0);
  }
}

// Where a run differs from the one that writes every piece at once; empty
// when it does not.
std::string Differences(const Outcome& a, const Outcome& b) {
  std::string d;
  if (a.statuses != b.statuses) d += " statuses;";
  if (a.err_codes != b.err_codes) d += " error codes;";
  if (a.err_data != b.err_data) d += " error data;";
  if (a.stop != b.stop) d += " stop;";
  if (a.file != b.file) d += " file bytes;";
  if (a.pieces != b.pieces) d += " pieces;";
  return d;
}

// In a mount namespace of its own, a tmpfs of 64 KiB takes the target files:
// the conversion runs out of room half way. 77 when the folder cannot be
// made, 1 when a run differs, 2 when the disk never filled.
int FullDiskChild(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 77;
  const Bytes src = kTs.Read();
  const uint32_t targets[] = {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4, SYSTEM_MPEG4_FRONT_INDEX};
  int result = 0;
  for (uint32_t target : targets) {
    const std::string path = dir + "/rec.out";
    const Outcome through = Convert(src, kTs.system, kTs.video, kTs.audio, target, path, 1);
    bool failed = through.stop == VELTRA_E_FILE;
    for (uint32_t code : through.err_codes) failed = failed || code == VELTRA_E_FILE;
    if (!failed) result = result ? result : 2;
    for (uint32_t block : {4096u, CFileBlockWriter::kDefaultBlockSize}) {
      unlink(path.c_str());
      const Outcome gathered = Convert(src, kTs.system, kTs.video, kTs.audio, target, path, block);
      const std::string d = Differences(through, gathered);
      if (!d.empty()) {
        std::fprintf(stderr, "target %u, block %u differs in:%s\n", target, block, d.c_str());
        result = 1;
      }
    }
    unlink(path.c_str());
  }
  return result;
}

TEST(MxBlocks, FullDiskGivesTheReportsOfWritingEachPieceAtOnce) {
  vt::test::ScratchDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(FullDiskChild(dir.path()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no small file system can be mounted here (needs CAP_SYS_ADMIN)";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the file system never filled: the test shows nothing";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a gathered run differs from writing every piece at once (see above)";
}

}  // namespace
