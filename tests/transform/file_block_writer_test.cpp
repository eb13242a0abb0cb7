// The target files' block writer: the file holds the pieces in turn whatever
// the block size, large blocks leave in few writes, pieces built in place
// are not copied, and a write that fails names the pieces it lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FileBlockWriter.h"
#include "files.h"
#include "proc_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

using vt::test::WriteCalls;

Bytes Piece(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

struct Lost {
  std::vector<Bytes> pieces;
  static void Fn(void* user, const uint8_t* p, uint32_t n) {
    static_cast<Lost*>(user)->pieces.emplace_back(p, p + n);
  }
};

TEST(FileBlockWriter, FileHoldsThePiecesInTurnWhateverTheBlock) {
  // Small and large pieces, some built in place, one larger than any block.
  const size_t sizes[] = {1, 3000, 0, 70000, 5, 4096, 4095, 200000, 17, 9000, 1};
  const uint32_t blocks[] = {0, 1, 7, 4096, 65536, CFileBlockWriter::kDefaultBlockSize};
  for (uint32_t block : blocks) {
    SCOPED_TRACE(block);
    vt::test::ScratchDir dir;
    const std::string path = dir.file("out.bin");
    ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ_WRITE_CREATE);
    ASSERT_NE(h, nullptr);
    CFileBlockWriter w;
    ASSERT_TRUE(w.Attach(h, block));
    Bytes expect;
    int i = 0;
    for (size_t n : sizes) {
      const Bytes b = Piece(n, static_cast<uint8_t>(i));
      expect.insert(expect.end(), b.begin(), b.end());
      bool lost = true;
      uint8_t* room = (i++ % 2 == 0) ? w.Reserve(static_cast<uint32_t>(n), nullptr, nullptr, nullptr) : nullptr;
      if (room != nullptr) {
        EXPECT_GE(block, n) << "only a piece that fits a block is built in place";
        std::memcpy(room, b.data(), n);
        ASSERT_TRUE(w.Write(room, static_cast<uint32_t>(n), nullptr, nullptr, &lost));
      } else {
        ASSERT_TRUE(w.Write(b.data(), static_cast<uint32_t>(n), nullptr, nullptr, &lost));
      }
      EXPECT_FALSE(lost);
    }
    if (block < 2) {
      EXPECT_EQ(w.Reserve(10, nullptr, nullptr, nullptr), nullptr) << "nothing is gathered";
    }
    ASSERT_TRUE(w.Detach(nullptr, nullptr));
    ZV_CloseFile(h);
    EXPECT_TRUE(vt::test::ReadFileBytes(path) == expect);
  }
}

TEST(FileBlockWriter, LargeBlocksLeaveInFewWrites) {
  vt::test::ScratchDir dir;
  ZV_FILE_HANDLE h = ZV_OpenFile(dir.file("out.bin").c_str(), ZV_FILE_MODE_READ_WRITE_CREATE);
  ASSERT_NE(h, nullptr);
  CFileBlockWriter w;
  ASSERT_TRUE(w.Attach(h, 65536));
  const Bytes b = Piece(1000, 1);
  const long before = WriteCalls();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.Write(b.data(), 1000, nullptr, nullptr, nullptr));
  ASSERT_TRUE(w.Flush(nullptr, nullptr));
  const long writes = WriteCalls() - before;
  EXPECT_LE(writes, 1000000 / 65536 + 1);
  EXPECT_EQ(ZV_GetFileSize(h), 1000000);
  w.Detach(nullptr, nullptr);
  ZV_CloseFile(h);
}

// A flush before a seek: a piece written at the start, and the pieces after
// it at the end again, as unbuffered writes would place them.
TEST(FileBlockWriter, FlushBeforeASeekKeepsThePositions) {
  vt::test::ScratchDir dir;
  const std::string path = dir.file("out.bin");
  ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ_WRITE_CREATE);
  ASSERT_NE(h, nullptr);
  CFileBlockWriter w;
  ASSERT_TRUE(w.Attach(h, 4096));
  ASSERT_TRUE(w.Write(reinterpret_cast<const uint8_t*>("....body"), 8, nullptr, nullptr, nullptr));
  ASSERT_TRUE(w.Flush(nullptr, nullptr));
  ASSERT_EQ(ZV_SeekFile(h, 0, ZV_SEEK_BEGIN), 0);
  ASSERT_EQ(ZV_WriteFile(h, 4, "HEAD"), 4u);
  ASSERT_EQ(ZV_SeekFile(h, 0, ZV_SEEK_END), 8);
  ASSERT_TRUE(w.Write(reinterpret_cast<const uint8_t*>("tail"), 4, nullptr, nullptr, nullptr));
  ASSERT_TRUE(w.Detach(nullptr, nullptr));
  ZV_CloseFile(h);
  const Bytes got = vt::test::ReadFileBytes(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), "HEADbodytail");
}

// Writes that fail after the pieces were gathered: each gathered piece is
// named once with its bytes, and the pieces after it go through one by one.
TEST(FileBlockWriter, FailedWriteNamesEveryPieceItLost) {
  vt::test::ScratchDir dir;
  const std::string path = dir.file("ro.bin");
  ASSERT_TRUE(vt::test::WriteFileBytes(path, "x", 1));
  ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ);  // every write fails
  ASSERT_NE(h, nullptr);
  CFileBlockWriter w;
  ASSERT_TRUE(w.Attach(h, 4096));
  Lost lost;
  std::vector<Bytes> given;
  for (size_t n : {100, 2000, 1500}) {
    given.push_back(Piece(n, static_cast<uint8_t>(n)));
    bool piece_lost = true;
    EXPECT_TRUE(w.Write(given.back().data(), static_cast<uint32_t>(n), &Lost::Fn, &lost, &piece_lost));
    EXPECT_FALSE(piece_lost);
  }
  // The next piece does not fit: the block leaves and fails.
  const Bytes next = Piece(1000, 9);
  bool piece_lost = false;
  EXPECT_FALSE(w.Write(next.data(), 1000, &Lost::Fn, &lost, &piece_lost));
  EXPECT_TRUE(piece_lost) << "after a failure the piece goes through at once, and fails itself";
  EXPECT_EQ(lost.pieces, given);
  // From now on every piece fails at its own write; nothing is gathered.
  lost.pieces.clear();
  EXPECT_EQ(w.Reserve(10, &Lost::Fn, &lost, nullptr), nullptr);
  EXPECT_FALSE(w.Write(next.data(), 10, &Lost::Fn, &lost, &piece_lost));
  EXPECT_TRUE(piece_lost);
  EXPECT_TRUE(w.Detach(&Lost::Fn, &lost));
  EXPECT_TRUE(lost.pieces.empty());
  ZV_CloseFile(h);
}

// Under a file-size limit smaller than four blocks every piece is written at
// once: the one that crosses the limit fails itself, the ones before it are
// in the file.
TEST(FileBlockWriter, LittleRoomWritesEachPieceThrough) {
  vt::test::ScratchDir dir;
  const std::string path = dir.file("limited.bin");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10000, 10000};
    setrlimit(RLIMIT_FSIZE, &lim);
    ZV_FILE_HANDLE h = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ_WRITE_CREATE);
    CFileBlockWriter w;
    if (h == nullptr || !w.Attach(h, 8192)) _exit(10);
    Lost lost;
    int failed_at = -1;
    for (int i = 0; i < 5; ++i) {
      const Bytes b = Piece(3000, static_cast<uint8_t>(i));
      bool piece_lost = false;
      if (!w.Write(b.data(), 3000, &Lost::Fn, &lost, &piece_lost) && piece_lost && failed_at < 0) failed_at = i;
    }
    w.Detach(&Lost::Fn, &lost);
    ZV_CloseFile(h);
    // 3 pieces fit 10000 bytes; the fourth is cut short and fails itself.
    _exit(failed_at == 3 && lost.pieces.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Bytes got = vt::test::ReadFileBytes(path);
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 3000) == Piece(3000, 0));
}

}  // namespace
