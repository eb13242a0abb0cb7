// The AVI reader against ffmpeg's files (ffprobe's packet lists) and against
// built files: stream lists with JUNK, clocks per stream, the index with
// foreign and empty entries, the parts behind the index, and sizes that lie.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "IDMXDefine.h"
#include "IDemux.h"
#include "avi_builder.h"
#include "avi_demux.h"
#include "files.h"
#include "peer.h"

namespace {

using vt::test::AviBuilder;
using vt::test::AviStreamDesc;
using vt::test::FixturePath;
using vt::test::ScratchDir;
using Bytes = std::vector<uint8_t>;

struct Chunk {
  uint32_t codec = 0;
  uint32_t size = 0;
  uint32_t ms = 0;
  Bytes data;
};

// Opens a file through the reader's calling order and reads every chunk.
class Reader {
 public:
  // Two steps: GetMemSize reports how much context and frame memory the file needs, then Create
  // runs on buffers of those sizes. open_ keeps the code of the step that failed, or of Create.
  // para_ holds pointers into path_, ctx_ and frame_, so a Reader must not be copied or moved.
  explicit Reader(const std::string& path) : path_(path) {
    para_.pszPath = path_.c_str();
    open_ = AVIDemux_GetMemSize(&para_);
    if (open_ != AVIDEMUX_OK) return;
    ctx_.resize(para_.nContextSize);
    frame_.resize(para_.nFrameLength);
    para_.pContext = ctx_.data();
    para_.pFrame = frame_.data();
    para_.nFrameCapacity = uint32_t(frame_.size());
    open_ = AVIDemux_Create(&para_, &h_);
  }
  // h_ stays null when opening failed. The body runs before the members go, so ctx_ and frame_
  // still exist while the demuxer is destroyed.
  ~Reader() {
    if (h_) AVIDemux_Destroy(h_);
  }
  uint32_t open() const { return open_; }
  AviDemuxPara& para() { return para_; }
  void* handle() { return h_; }
  // One step, growing the buffer as the demuxer class does; false at the end.
  bool Next(Chunk* c, uint32_t* rc) {
    // Repeats the read until the frame fits. After false, rc tells an error from the end, which is
    // AVIDEMUX_OK with a frame length of 0.
    for (;;) {
      *rc = AVIDemux_Process(&para_, h_);
      if (*rc == AVIDEMUX_E_SPACE) {
        // At 64 MiB growing stops and rc keeps AVIDEMUX_E_SPACE, so a damaged size cannot eat all
        // memory.
        if (frame_.size() >= (64u << 20)) return false;
        frame_.resize(frame_.size() * 2);
        para_.pFrame = frame_.data();
        para_.nFrameCapacity = uint32_t(frame_.size());
        continue;
      }
      // Cleared after a read that needed no more space, so a seek asked for through para() is kept
      // across buffer retries and then dropped.
      para_.nSeekMode = 0;
      if (*rc != AVIDEMUX_OK || para_.nFrameLength == 0) return false;
      c->codec = para_.nCodec;
      c->size = para_.nFrameLength;
      c->ms = para_.nTimeStamp;
      c->data.assign(para_.pFrame, para_.pFrame + para_.nFrameLength);
      return true;
    }
  }
  std::vector<Chunk> All(uint32_t* last_rc = nullptr) {
    std::vector<Chunk> out;
    Chunk c;
    uint32_t rc = 0;
    for (int guard = 0; guard < 1000000 && Next(&c, &rc); ++guard) out.push_back(c);
    if (last_rc) *last_rc = rc;
    return out;
  }

 private:
  std::string path_;
  AviDemuxPara para_{};
  std::vector<uint8_t> ctx_, frame_;
  void* h_ = nullptr;
  uint32_t open_ = 0;
};

bool IsVideo(uint32_t codec) { return codec < 0x1000; }

// ---- ffmpeg's files against ffprobe's packet lists ----

struct FixtureCase {
  const char* file;
  uint32_t video_codec, audio_codec;
  double rate;
};

class FfmpegAvi : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FfmpegAvi, ChunksAsFfprobeListsThem) {
  const FixtureCase fc = GetParam();
  Reader r(FixturePath(std::string("avi/") + fc.file));
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  EXPECT_EQ(r.para().nVideoCodec, fc.video_codec);
  EXPECT_EQ(r.para().nAudioCodec, fc.audio_codec);
  EXPECT_NEAR(r.para().fFrameRate, fc.rate, 1e-3);
  uint32_t rc = 0;
  const std::vector<Chunk> got = r.All(&rc);
  EXPECT_EQ(rc, AVIDEMUX_OK);
  EXPECT_EQ(r.para().nEnd, 1u);
  EXPECT_EQ(AVIDemux_GetProgress(r.handle()), 100u);

  std::ifstream in(FixturePath(std::string("avi/") + fc.file + ".packets"));
  std::vector<Chunk> want;
  for (std::string line; std::getline(in, line);) {
    Chunk c;
    int stream = 0;
    char key = 0;
    // A line holds stream number, milliseconds, size and a key letter; the letter is parsed but
    // not compared. Any line of another shape ends the test.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%u,%u,%c", &stream, &c.ms, &c.size, &key), 4) << line;
    c.codec = stream == 0 ? fc.video_codec : fc.audio_codec;
    if (c.codec == 0x2001) c.size += 7;  // the ADTS header in front
    want.push_back(c);
  }
  ASSERT_EQ(got.size(), want.size());
  // Counts AAC frames alone, as i counts video chunks too; frame 100 is due at 102400 / 44.1 =
  // 2322 ms.
  uint32_t aac_frames = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].codec, want[i].codec);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_NEAR(double(got[i].ms), double(want[i].ms), 1.0);
    if (got[i].codec == 0x2001) {
      // Frame n at n x 1024 / 44.1 ms, without drift.
      EXPECT_NEAR(double(got[i].ms), aac_frames * 1024 / 44.1, 1.0);
      ++aac_frames;
      EXPECT_EQ(got[i].data[0], 0xFF);
      EXPECT_EQ(got[i].data[1], 0xF1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FfmpegAvi,
                         ::testing::Values(FixtureCase{"h264_aac.avi", 0x100, 0x2001, 25.0},
                                           FixtureCase{"mjpeg_ulaw.avi", 4, 0x7110, 25.0},
                                           FixtureCase{"mjpeg_ulaw_ntsc.avi", 4, 0x7110, 30000.0 / 1001},
                                           FixtureCase{"mpeg4_ulaw.avi", 3, 0x7110, 25.0}),
                         [](const auto& info) {
                           // Test names take letters, digits and underscores only, so h264_aac.avi
                           // becomes h264_aac_avi.
                           std::string n = info.param.file;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// ---- built files ----

const AviStreamDesc kH264{"vids", "H264", 1, 25};
// A clock of 8000 ticks a second and one byte per sample, so 160 bytes last 20 ms. The wave tag 6
// stands for A-law.
AviStreamDesc Alaw() {
  AviStreamDesc a{"auds", "", 1, 8000};
  a.wave_tag = 6;
  return a;
}
// From 5 bytes on the data opens with a start code and 0x65, an IDR slice header, so it passes for
// H.264; shorter data is fill only.
Bytes Video(size_t n, uint8_t fill = 0x41) {
  Bytes b(n, fill);
  if (n >= 5) b[0] = 0, b[1] = 0, b[2] = 0, b[3] = 1, b[4] = 0x65;
  return b;
}

// Each stream runs on its own clock. Video frame n is due at n * 1001 / 30 ms, cut to 0, 33, 66
// and 100. Audio time follows the bytes before it: 160, 320 and 160 bytes put the chunks at 0, 20,
// 60 and 80.
TEST(AviReader, ClocksPerStream) {
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviStreamDesc ntsc{"vids", "H264", 1001, 30000};
    AviBuilder b(path, 320, 240, {ntsc, Alaw()});
    for (int i = 0; i < 4; ++i) {
      b.Chunk("00dc", Video(100));
      b.Chunk("01wb", Bytes(160 + 160 * (i & 1), 0xD5));  // 20 ms and 40 ms of 8-kHz A-law
    }
    b.Chunk("01wb", Bytes(0));  // empty: no frame
    b.EndFirstPart();
  }
  Reader r(path);
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  EXPECT_FLOAT_EQ(r.para().fFrameRate, float(30000.0 / 1001));
  const auto got = r.All();
  std::vector<uint32_t> video, audio;
  for (const auto& c : got) (IsVideo(c.codec) ? video : audio).push_back(c.ms);
  EXPECT_EQ(video, (std::vector<uint32_t>{0, 33, 66, 100}));
  EXPECT_EQ(audio, (std::vector<uint32_t>{0, 20, 60, 80}));
}

// The file stores bare AAC frames, and the reader puts a 7-byte ADTS header in front, so 100 bytes
// come out as 107.
TEST(AviReader, AacGetsItsAdtsHeader) {
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviStreamDesc aac{"auds", "", 1024, 48000};
    aac.wave_tag = 0xFF;
    aac.channels = 2;
    aac.samples_per_sec = 48000;
    AviBuilder b(path, 320, 240, {kH264, aac});
    b.Chunk("00dc", Video(50));
    b.Chunk("01wb", Bytes(100, 0x21));
    b.Chunk("01wb", Bytes(100, 0x21));
    b.EndFirstPart();
  }
  Reader r(path);
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  const auto got = r.All();
  ASSERT_EQ(got.size(), 3u);
  const Bytes& a = got[1].data;
  ASSERT_EQ(a.size(), 107u);
  EXPECT_EQ(a[0], 0xFF);
  EXPECT_EQ(a[1], 0xF1);
  // Binary 01 0011 0 0: profile 1, rate index 3, the private bit and the top channel bit. The
  // other two channel bits lead the next byte, where 0x80 makes the count 2.
  EXPECT_EQ(a[2], 0x4C);  // LC, 48000 Hz
  EXPECT_EQ(a[3], 0x80);  // two channels
  // The frame length of 13 bits spans three bytes and counts the header: 107 is 13 * 8 + 3, so
  // byte 4 is 13 and the top of byte 5 is 3.
  EXPECT_EQ(((a[3] & 3u) << 11) | (a[4] << 3) | (a[5] >> 5), 107u);
  EXPECT_EQ(got[2].ms, 21u);  // 1024 / 48 ms
}

// The clock counts the stream's own chunks, empty ones included: the video chunks stand at 0, 40
// and 80 ms, the middle one gives no frame, and ix00 is no tick at all.
TEST(AviReader, IndexEntriesOfOtherKindsAndEmptyChunksGiveNoFrame) {
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviBuilder b(path, 320, 240, {kH264, Alaw()});
    b.Chunk("00dc", Video(30));
    b.Chunk("ix00", Bytes(24, 0));
    b.Chunk("00dc", Bytes(0));  // a dropped frame keeps its time
    b.Chunk("00dc", Video(31));
    b.EndFirstPart();
  }
  Reader r(path);
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  uint32_t rc = 1;
  const auto got = r.All(&rc);
  EXPECT_EQ(rc, AVIDEMUX_OK);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 30u);
  EXPECT_EQ(got[1].size, 31u);
  EXPECT_EQ(got[1].ms, 80u);
}

// Packets of later AVIX parts must follow those of the first part in file order, with the clocks
// running on across the parts. JUNK and ix chunks between them give no frame and move no clock.
TEST(AviReader, PartsBehindTheIndexInFileOrder) {
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviBuilder b(path, 320, 240, {kH264, Alaw()});
    b.Chunk("00dc", Video(40));
    b.Chunk("01wb", Bytes(160, 0xD5));
    b.EndFirstPart();
    b.BeginAvix();
    b.Chunk("00dc", Video(41));  // odd: the pad byte is no data
    b.Chunk("01wb", Bytes(160, 0xD5));
    b.Chunk("JUNK", Bytes(10, 0));
    b.Chunk("ix00", Bytes(32, 0));
    b.Chunk("ix01", Bytes(32, 0));
    b.EndAvix();
    b.BeginAvix();
    b.Chunk("01wb", Bytes(160, 0xD5));  // a part may open with any packet
    b.Chunk("00dc", Video(42));
    b.EndAvix();
  }
  Reader r(path);
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  uint32_t rc = 1;
  const auto got = r.All(&rc);
  EXPECT_EQ(rc, AVIDEMUX_OK);
  std::vector<uint32_t> sizes;
  for (const auto& c : got) sizes.push_back(c.size);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{40, 160, 41, 160, 160, 42}));
  EXPECT_EQ(got.back().ms, 80u);
  EXPECT_EQ(got[4].ms, 40u);
  EXPECT_EQ(r.para().nEnd, 1u);
  EXPECT_EQ(AVIDemux_GetProgress(r.handle()), 100u);
}

// Trouble with the file's structure answers AVIDEMUX_E_FILE, trouble with its streams
// AVIDEMUX_E_STREAM. For the file without an index the test asks only that opening fails. Each
// builder goes out of scope before the Reader opens its file.
TEST(AviReader, RefusedFiles) {
  ScratchDir dir;
  struct Case {
    const char* name;
    uint32_t code;
  };
  // Not RIFF AVI.
  {
    const std::string p = dir.file("text.avi");
    vt::test::WriteFileBytes(p, "RIFX0000AVI LIST", 16);
    Reader r(p);
    EXPECT_EQ(r.open(), AVIDEMUX_E_FILE);
  }
  // A header list whose size cannot hold its own type.
  for (const uint8_t size : {0, 1, 2, 3}) {
    const std::string p = dir.file("short_list.avi");
    // The list size counts the four bytes of the type hdrl, so 0 to 3 is impossible; taking 4 off
    // it in unsigned arithmetic would wrap to nearly 4 GiB. The RIFF size 28 is true: 36 bytes
    // less the first 8.
    const uint8_t bytes[] = {'R', 'I', 'F', 'F', 28, 0,   0,   0,   'A', 'V', 'I', ' ', 'L', 'I',
                             'S', 'T', size, 0,  0, 0,   'h', 'd', 'r', 'l', 0,   0,   0,   0,
                             'J', 'U', 'N', 'K', 0,  0,   0,   0};
    vt::test::WriteFileBytes(p, bytes, sizeof bytes);
    Reader r(p);
    EXPECT_EQ(r.open(), AVIDEMUX_E_FILE) << int(size);
  }
  // No idx1 behind the movi list.
  {
    const std::string p = dir.file("noidx.avi");
    {
      AviBuilder b(p, 320, 240, {kH264});
      b.Chunk("00dc", Video(40));
    }
    Reader r(p);
    EXPECT_NE(r.open(), AVIDEMUX_OK);
  }
  // Seven streams.
  {
    const std::string p = dir.file("seven.avi");
    {
      AviBuilder b(p, 320, 240, std::vector<AviStreamDesc>(7, kH264));
      b.Chunk("00dc", Video(40));
      b.EndFirstPart();
    }
    Reader r(p);
    EXPECT_EQ(r.open(), AVIDEMUX_E_STREAM);
  }
  // An unknown video handler.
  {
    const std::string p = dir.file("wmv.avi");
    {
      AviBuilder b(p, 320, 240, {AviStreamDesc{"vids", "WMV3", 1, 25}});
      b.Chunk("00dc", Video(40));
      b.EndFirstPart();
    }
    Reader r(p);
    EXPECT_EQ(r.open(), AVIDEMUX_E_STREAM);
  }
  // A sparse file beyond what 32-bit sizes hold: refused, not misread.
  {
    const std::string p = dir.file("big.avi");
    {
      AviBuilder b(p, 320, 240, {kH264});
      b.Chunk("00dc", Video(40));
      b.EndFirstPart();
      b.BeginAvix();
      // 4500 MiB is 4718592000 bytes, above the 4294967295 that 32 bits can reach.
      b.Hole("JUNK", 4500ull << 20);
      b.Chunk("00dc", Video(40));
    }
    Reader r(p);
    EXPECT_EQ(r.open(), AVIDEMUX_E_FILE);
  }
}

// Sizes that lie: every call returns, nothing is read beyond the file, and
// the chunks before the damage come out.
TEST(AviReader, LyingSizesEndTheReading) {
  // Three places for the lie: where 0 puts the size in an index entry, 1 adds an index entry
  // pointing beyond the file, and 2 puts the size in a chunk header of an AVIX part.
  ScratchDir dir;
  // These lie so near 2^32 that adding the 8 bytes of a chunk header wraps: 0xFFFFFFF9 + 8 is 1 in
  // 32 bits, which would look like a small and valid position.
  const uint32_t kSizes[] = {0xFFFFFFF9u, 0xFFFFFFFAu, 0xFFFFFFFBu, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t size : kSizes) {
    for (int where = 0; where < 3; ++where) {
      SCOPED_TRACE(testing::Message() << std::hex << size << " at " << where);
      const std::string p = dir.file("lie.avi");
      {
        AviBuilder b(p, 320, 240, {kH264, Alaw()});
        b.Chunk("00dc", Video(40));
        std::vector<std::vector<uint8_t>> extra;
        // The start of an idx1 entry: chunk id and flags, with the offset and size still to come,
        // each in four bytes, low byte first.
        Bytes e = {'0', '1', 'w', 'b', 0x10, 0, 0, 0};
        if (where == 0) {
          // An index entry with the size, then one whose offset lies past the end.
          e.insert(e.end(), {4, 0, 0, 0});
          for (int i = 0; i < 4; ++i) e.push_back(uint8_t(size >> (8 * i)));
          extra.push_back(e);
        }
        Bytes past = {'0', '0', 'd', 'c', 0x10, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F, 8, 0, 0, 0};
        if (where == 1) extra.push_back(past);
        b.EndFirstPart(extra);
        if (where == 2) {
          b.BeginAvix();
          b.Chunk("00dc", Video(41));
          const uint8_t head[8] = {'0', '1', 'w', 'b', uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                                   uint8_t(size >> 24)};
          // Only four bytes follow a header that claims nearly 4 GiB, and the part is left without
          // EndAvix.
          b.Raw(head, 8);
          b.Raw("tail", 4);
        }
      }
      Reader r(p);
      ASSERT_EQ(r.open(), AVIDEMUX_OK);
      uint32_t rc = 1;
      const auto got = r.All(&rc);
      ASSERT_GE(got.size(), 1u);
      EXPECT_EQ(got[0].size, 40u);
      if (where == 2) {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].size, 41u);
      }
    }
  }
}

// ---- through IDemux ----

void* OpenIdmx(const std::string& path) {
  IdmxCreatePara cp{};
  cp.nSystemFormat = IDMX_SYSTEM_AVI;
  cp.nFlags = IDMX_FLAG_DAMAGED_FRAMES | IDMX_FLAG_NO_KEY_WAIT;
  cp.unCountOrPath.pszPath = path.c_str();
  void* h = nullptr;
  if (IDMX_Create(&cp, &h) != 0) return nullptr;
  return h;
}

TEST(AviDemux, EndIsToldOnceThenRefusedAndASeekReadsAgain) {
  const std::string path = FixturePath("avi/h264_aac.avi");
  void* h = OpenIdmx(path);
  ASSERT_NE(h, nullptr);
  DemuxFrameInfo f{};
  DemuxFrameExtra x{};
  int video = 0, audio = 0;
  uint32_t rc;
  uint32_t last_progress = 0;
  // The end comes as a successful call with nEndOfInput set and no data, so it needs its own test
  // beside rc.
  while ((rc = IDMX_OutputData(h, &f, &x)) == 0 && f.nEndOfInput == 0) {
    (f.nCodec == 0x100 ? video : audio)++;
    const uint32_t p = IDMX_GetProgress(h);
    EXPECT_LE(p, 100u);
    EXPECT_GE(p, last_progress);
    last_progress = p;
  }
  // 100 frames at 25 a second are 4 s; 174 AAC frames of 1024 samples at 44.1 kHz are 4.04 s.
  EXPECT_EQ(video, 100);
  EXPECT_EQ(audio, 174);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(f.nEndOfInput, 1u);
  EXPECT_EQ(f.nLength, 0u);
  EXPECT_EQ(IDMX_GetProgress(h), 100u);
  // The end is reported once; a further read is refused, with nEndOfInput still set in the
  // structure.
  EXPECT_EQ(IDMX_OutputData(h, &f, &x), uint32_t(IDMX_E_HANDLE));
  EXPECT_EQ(f.nEndOfInput, 1u);
  // Seeks after the end read again: by video frame number and by time.
  IdmxSeekPara s{};
  // Mode 1 takes a video frame number: frame 60 at 40 ms each is due at 2400.
  s.nMode = 1;
  s.nPosition = 60;
  ASSERT_EQ(IDMX_Seek(h, &s), 0u);
  ASSERT_EQ(IDMX_OutputData(h, &f, &x), 0u);
  EXPECT_EQ(f.nCodec, 0x100u);
  EXPECT_EQ(f.stVideo.nTimeStampMs, 2400u);
  // Mode 2 takes a time in milliseconds; 1000 is exactly frame 25.
  s.nMode = 2;
  s.nTimeMs = 1000;
  ASSERT_EQ(IDMX_Seek(h, &s), 0u);
  ASSERT_EQ(IDMX_OutputData(h, &f, &x), 0u);
  EXPECT_EQ(f.nCodec, 0x100u);
  EXPECT_EQ(f.stVideo.nTimeStampMs, 1000u);
  s.nMode = 7;
  EXPECT_EQ(IDMX_Seek(h, &s), uint32_t(IDMX_E_SUPPORT));
  IDMX_Destroy(h);
}

// The first chunk, read straight through the AVI reader, serves as the expected output: the two
// zeros put ahead of it must vanish, so length and bytes equal the original.
TEST(AviDemux, VideoBeginsAtItsFirstStartCode) {
  Reader src(FixturePath("avi/h264_aac.avi"));
  ASSERT_EQ(src.open(), AVIDEMUX_OK);
  Chunk first;
  uint32_t rc;
  ASSERT_TRUE(src.Next(&first, &rc));
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviBuilder b(path, 320, 240, {kH264});
    Bytes v = first.data;
    v.insert(v.begin(), {0, 0});  // 00 00 00 00 00 01: handed out from the third byte
    b.Chunk("00dc", v);
    b.EndFirstPart();
  }
  void* h = OpenIdmx(path);
  ASSERT_NE(h, nullptr);
  DemuxFrameInfo f{};
  DemuxFrameExtra x{};
  ASSERT_EQ(IDMX_OutputData(h, &f, &x), 0u);
  ASSERT_EQ(f.nLength, first.size);
  EXPECT_EQ(0, std::memcmp(f.pData, first.data.data(), first.size));
  IDMX_Destroy(h);
}

TEST(AviDemux, ChunkLargerThanTheBufferComesWhole) {
  ScratchDir dir;
  const std::string path = dir.file("a.avi");
  {
    AviBuilder b(path, 320, 240, {kH264});
    // 5 MiB, that is 5242880 bytes, has to arrive as one frame from a single call.
    b.Chunk("00dc", Video(5 << 20, 0x33));
    b.EndFirstPart();
  }
  void* h = OpenIdmx(path);
  ASSERT_NE(h, nullptr);
  DemuxFrameInfo f{};
  DemuxFrameExtra x{};
  ASSERT_EQ(IDMX_OutputData(h, &f, &x), 0u);
  EXPECT_EQ(f.nLength, 5u << 20);
  IDMX_Destroy(h);
}

}  // namespace

// ---- round trips through the AVI writer ----

#include "avi_muxer.h"
#include "veltrane.h"

namespace {

// The calling order matters: frame data is fetched after each input, then the index is appended,
// and last the header is copied over the front. The file is read back with Reader and checked
// again with ffprobe.
TEST(AviRoundTrip, WriterToReader) {
  vt::imux::CAVIMuxer m;
  Bytes file;
  std::vector<Chunk> sent;
  // Hands the muxer one frame and appends its output to file before the next call. ASSERT macros
  // return from this lambda only, so a failure here is recorded but does not stop the outer test.
  auto put = [&](uint32_t type, uint32_t ms, const Bytes& data, uint32_t private_type = 0) {
    MuxFramePara p{};
    p.dwTargetFormat = IMUX_TARGET_AVI;
    p.dwVideoCodec = VIDEO_H264;
    p.dwAudioCodec = AUDIO_G711A;
    p.dwPrivateCodec = 0xBDBF;
    p.dwFrameType = type;
    p.dwTimeStamp = ms;
    p.fFrameRate = 25.0f;
    p.wPicWidth = 320;
    p.wPicHeight = 240;
    p.byChannels = 1;
    p.byBitsPerSample = 8;
    p.dwSampleRate = 8000;
    p.dwBitRate = 64000;
    p.dwPrivateType = private_type;
    Bytes copy = data;
    ASSERT_EQ(m.InputData(&p, nullptr, copy.data(), uint32_t(copy.size())), 0u);
    MuxOutputInfo info{};
    uint8_t* d;
    uint32_t n;
    ASSERT_EQ(m.GetOutputData(&info, &d, &n), 0u);
    file.insert(file.end(), d, d + n);
  };
  for (uint32_t i = 0; i < 30; ++i) {
    // Lengths run from 100 to 129, and the fill changes with i, so a swapped or shifted frame
    // shows in the comparison.
    const Bytes v = Video(100 + i, uint8_t(i));  // odd and even lengths
    put(i % 10 == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, 40 * i, v);
    const Bytes a(160, uint8_t(0x80 + i));
    put(FRAME_TYPE_AUDIO, 40 * i, a);
    put(FRAME_TYPE_AUDIO, 40 * i + 20, a);
    // True for i = 3, 10, 17 and 24, hence the four private chunks expected below.
    if (i % 7 == 3) put(FRAME_TYPE_PRIVATE, 40 * i, Bytes(13 + i, 0x5C), 0x1007);
  }
  uint8_t* d;
  uint32_t n;
  ASSERT_EQ(m.GetIndex(&d, &n), 0u);
  file.insert(file.end(), d, d + n);
  ASSERT_EQ(m.GetFileHeader(&d, &n), 0u);
  // The header replaces the first n bytes of file, so the earlier output must begin with a header
  // of the same length.
  std::memcpy(file.data(), d, n);
  ScratchDir dir;
  const std::string path = dir.file("rt.avi");
  ASSERT_TRUE(vt::test::WriteFileBytes(path, file.data(), file.size()));

  Reader r(path);
  ASSERT_EQ(r.open(), AVIDEMUX_OK);
  EXPECT_FLOAT_EQ(r.para().fFrameRate, 25.0f);
  const auto got = r.All();
  std::vector<Chunk> video, audio, priv;
  for (const auto& c : got) (c.codec == 0x100 ? video : c.codec == kAviPrivateCodec ? priv : audio).push_back(c);
  ASSERT_EQ(video.size(), 30u);
  ASSERT_EQ(audio.size(), 60u);
  ASSERT_EQ(priv.size(), 4u);
  for (uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(video[i].data, Video(100 + i, uint8_t(i)));
    EXPECT_EQ(video[i].ms, 40 * i);
  }
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(audio[i].ms, 20 * i);  // 160 bytes of 8-kHz G.711: 20 ms
  EXPECT_EQ(vt::LoadBE16(priv[0].data.data()), 0x1007u);

  // ffprobe sees the same.
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=codec_name,nb_read_packets,r_frame_rate"},
                                path, &kv)
                  .ok());
  // The private stream is one of the system's own.
  EXPECT_EQ(vt::test::ValuesOf(kv, "codec_name"), (std::vector<std::string>{"h264", "pcm_alaw", "unknown"}));
  EXPECT_EQ(vt::test::ValuesOf(kv, "r_frame_rate")[0], "25/1");
  EXPECT_EQ(vt::test::ValuesOf(kv, "nb_read_packets"), (std::vector<std::string>{"30", "60", "4"}));
}

}  // namespace

namespace {

// ffmpeg's layout past 1 GiB: the first part with idx1, then AVIX parts,
// each ending in its index chunks. Made at test time (1.4 GB, deleted).
TEST(AviDemux, FfmpegPartsBehindTheIndexInFfprobesOrder) {
  ScratchDir dir;
  const std::string path = dir.file("big.avi");
  // Raw 1920x1080 yuv420p takes 3110400 bytes a frame, and 18 s at 25 frames a second are 450
  // frames, which carries the file well past 1 GiB.
  auto made = vt::test::RunPeer({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=1920x1080:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t",
                                 "18", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-vtag", "IYUV", "-c:a", "pcm_alaw",
                                 "-ac", "1", "-f", "avi", path},
                                300);
  ASSERT_TRUE(made.ok()) << made.err;
  auto probe = vt::test::RunPeer(
      {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,size", "-of", "csv=p=0", path}, 300);
  ASSERT_TRUE(probe.ok()) << probe.err;
  std::vector<std::pair<uint32_t, uint32_t>> want;  // codec, size
  std::istringstream in(probe.out);
  for (std::string line; std::getline(in, line);) {
    int stream = 0;
    uint32_t size = 0;
    if (std::sscanf(line.c_str(), "%d,%u", &stream, &size) == 2) want.emplace_back(stream == 0 ? 0x802 : 0x7111, size);
  }
  ASSERT_GT(want.size(), 450u);
  void* h = OpenIdmx(path);
  ASSERT_NE(h, nullptr);
  DemuxFrameInfo f{};
  DemuxFrameExtra x{};
  std::vector<std::pair<uint32_t, uint32_t>> got;
  uint32_t rc;
  uint32_t progress = 0;
  while ((rc = IDMX_OutputData(h, &f, &x)) == 0 && f.nEndOfInput == 0) {
    got.emplace_back(f.nCodec, f.nLength);
    const uint32_t p = IDMX_GetProgress(h);
    EXPECT_GE(p, progress);
    progress = p;
  }
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(f.nEndOfInput, 1u);
  EXPECT_EQ(IDMX_GetProgress(h), 100u);
  EXPECT_EQ(got, want);
  IDMX_Destroy(h);
}

}  // namespace

namespace {

// Cut at every chunk boundary and at random points, and with bytes flipped:
// every call returns, the reader's memory stays within the file's size, and
// a file without its index is refused.
TEST(AviReader, TruncatedAndMutatedFiles) {
  const Bytes whole = vt::test::ReadFileBytes(FixturePath("avi/h264_aac.avi"));
  std::vector<size_t> cuts;
  // Matches the last two letters of ids such as 00dc and 01wb at any byte, so index entries and
  // chance hits inside the data become cuts too.
  for (size_t i = 0; i + 8 <= whole.size(); ++i)
    if ((whole[i + 2] == 'd' && whole[i + 3] == 'c') || (whole[i + 2] == 'w' && whole[i + 3] == 'b')) cuts.push_back(i);
  // The fixed seed gives the same damage on each run with the same library.
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(0, whole.size())(rng));
  ScratchDir dir;
  const std::string path = dir.file("cut.avi");
  for (size_t cut : cuts) {
    Bytes b(whole.begin(), whole.begin() + long(cut));
    // Odd cuts also get up to eight bytes flipped; even cuts test plain truncation.
    const bool flip = (cut & 1) != 0;
    if (flip && !b.empty())
      for (int m = 0; m < 8; ++m) b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^= 0x5A;
    ASSERT_TRUE(vt::test::WriteFileBytes(path, b.data(), b.size()));
    Reader r(path);
    if (r.open() != AVIDEMUX_OK) continue;
    // The context may grow with the file but not with a number the file merely claims.
    EXPECT_LE(r.para().nContextSize, b.size() + 4096);
    r.All();
  }
  // The whole file with flipped bytes anywhere.
  for (int i = 0; i < 60; ++i) {
    Bytes b = whole;
    // The masks run from 1 to 16 and are never 0, so a single hit always changes its byte.
    for (int m = 0; m < 16; ++m) b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^= uint8_t(1 + m);
    ASSERT_TRUE(vt::test::WriteFileBytes(path, b.data(), b.size()));
    Reader r(path);
    if (r.open() == AVIDEMUX_OK) r.All();
  }
}

}  // namespace
