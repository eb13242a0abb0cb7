// The own-format probe on both roads, a buffer read in place and a file read
// through the platform layer, over stream headers and groups written byte for
// byte and over a stream written by IMux target 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "inspect_zav.h"
#include "zav_builder.h"

namespace {

using namespace zavtest;

// The defaults describe a success with system format 1 and no streams, so a row names only what
// differs. A non-zero result makes the other fields meaningless, as Check then stops after the
// code.
struct Expect {
  uint32_t result = 0;
  uint16_t system = 1, video = 0, audio = 0;
  uint8_t channels = 0, bits = 0;
  uint32_t rate = 0, bit_rate = 0;
  uint32_t width = 0, height = 0;  // the first video entry; 0: not checked
};

// Audio values as a probe reports them.
struct Audio {
  uint16_t codec;
  uint8_t channels, bits;
  uint32_t rate, bit_rate;
};
const Audio kNoAudio = {0, 0, 0, 0, 0};
const Audio kG711 = {0x7111, 1, 16, 8000, 64000};
const Audio kG711Older = {0x7111, 1, 16, 8000, 0};  // an older header states no bit rate

// Builds the expectation of a successful probe. Leaving width at 0 switches the picture size check
// off.
Expect Found(uint16_t video, const Audio& a, uint32_t width = 0, uint32_t height = 0, uint16_t system = 1) {
  Expect e;
  e.system = system;
  e.video = video;
  e.audio = a.codec;
  e.channels = a.channels;
  e.bits = a.bits;
  e.rate = a.rate;
  e.bit_rate = a.bit_rate;
  e.width = width;
  e.height = height;
  return e;
}

// One input with its expected outcome on the buffer road, and the file road's code where the two
// differ.
struct Row {
  const char* what;
  Bytes data;
  Expect buffer;
  uint32_t file_result;  // kSame: as the buffer road, with the origin mark
};
// A marker for the table and not a probe result: RunRows tests for it before comparing codes.
constexpr uint32_t kSame = 0xFFFFFFFFu;

// Compares one probe's outcome with the row. After a failure only the code counts, and the audio
// details are skipped when the row expects no audio, so kNoAudio does not demand zeros there.
void Check(const Expect& e, uint32_t result, const InspectSummary& s, const InspectMediaInfo& info) {
  EXPECT_EQ(result, e.result);
  if (e.result != 0) return;
  EXPECT_EQ(s.wSystemFormat, e.system);
  EXPECT_EQ(s.wVideoCodec, e.video);
  EXPECT_EQ(s.wAudioCodec, e.audio);
  if (e.audio != 0 || e.channels != 0) {
    EXPECT_EQ(s.byChannels, e.channels);
    EXPECT_EQ(s.byBitsPerSample, e.bits);
    EXPECT_EQ(s.dwSampleRate, e.rate);
    EXPECT_EQ(s.dwBitRate, e.bit_rate);
  }
  if (e.width != 0) {
    EXPECT_EQ(info.stVideo[0].dwWidth, e.width);
    EXPECT_EQ(info.stVideo[0].dwHeight, e.height);
  }
}

// Writes the bytes to a scratch file and probes it through a platform handle. The work buffer is
// exactly work_size bytes, so a caller can also pass a size the probe must refuse.
uint32_t ProbeFile(const Bytes& data, uint32_t work_size, InspectSummary* s, InspectMediaInfo* info) {
  vt::test::ScratchDir dir;
  const std::string path = dir.file("probe.bin");
  EXPECT_TRUE(vt::test::WriteFileBytes(path, data.data(), data.size()));
  ZV_FILE_HANDLE f = ZV_OpenFile(path.c_str(), ZV_FILE_MODE_READ);
  EXPECT_NE(f, nullptr);
  std::vector<uint8_t> work(work_size);
  const uint32_t r = inspect_zav_file(f, s, work.data(), work_size, info);
  ZV_CloseFile(f);
  return r;
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // An exact-size copy: nothing may be read past the buffer.
      std::vector<uint8_t> copy(row.data);
      InspectSummary s = {};
      InspectMediaInfo info = {};
      Check(row.buffer, inspect_zav_stream(copy.data(), uint32_t(copy.size()), &s, &info), s, info);
      EXPECT_EQ(info.dwOrigin, 0u);
    }
    InspectSummary s = {};
    InspectMediaInfo info = {};
    const uint32_t r = ProbeFile(row.data, kInspectZavFileRead, &s, &info);
    SCOPED_TRACE("file road");
    if (row.file_result == kSame) {
      Check(row.buffer, r, s, info);
      // A file road success marks its origin as 1, the buffer road leaves 0, and a miss leaves 0
      // on both.
      EXPECT_EQ(info.dwOrigin, row.buffer.result == 0 ? 1u : 0u);
      if (row.buffer.result != 0) {
        EXPECT_EQ(s.wSystemFormat, 0u);
      }
    } else {
      // Only the code is compared here. The 40-byte media header, for example, is recognised in a
      // buffer but is too short as a file.
      EXPECT_EQ(r, row.file_result);
    }
  }
}

// Long enough for the file road, which wants 2048 bytes.
Bytes Padded(Bytes b) {
  // Input of 3000 bytes or more is passed through unchanged; shorter input is filled up with 0x55.
  if (b.size() < 3000) b.resize(3000, 0x55);
  return b;
}

// Builds one group header and its blocks. The resolution field packs the height into the upper and
// the width into the lower 16 bits, so 320 x 240 becomes 0x00F00140.
Bytes VideoGroup(const Bytes& first4, uint32_t blocks = 1, uint32_t width = 320, uint32_t height = 240) {
  GroupFields g;
  g.blocks = blocks;
  g.resolution = (height << 16) | width;
  Bytes out = Group(g);
  // Each block's 200-byte payload starts with the same four bytes, from which the probe tells the
  // video codec.
  for (uint32_t i = 0; i < blocks; ++i) out = Cat({out, Block(0x1003, Payload(200, {first4[0], first4[1], first4[2], first4[3]}))});
  return out;
}
// The block length is the parameter because the probe derives the audio codec from it.
Bytes AudioGroup(size_t len) {
  GroupFields g;
  g.group_kind = 0x1001;
  g.type = 0x1006;
  return Cat({Group(g), Block(0x1001, Payload(len))});
}
const Bytes kH264 = {0, 0, 0, 1};

TEST(InspectZav, HeadersGroupsAndBlocks) {
  OldHeaderFields q;
  q.standard = 0x1001;
  // Under standard 0x1001 this code is expected back as 704 x 576, while 0x1006 makes the whole
  // header a miss.
  q.resolution = 0x1003;
  OldHeaderFields bad = q;
  bad.resolution = 0x1006;
  OldHeaderFields hd = q;
  // A packed size instead of a code: 0x02D0 is 720 lines and 0x0500 is 1280 columns.
  hd.resolution = 0x02D00500;
  hd.audio = 0x1012;
  // A private block too long for its kind: the scan resynchronises inside it
  // and finds the group there (MPEG-4), not the one behind it (H.264).
  Bytes inner = Cat({VideoGroup({0, 0, 1, 0xB6}), AudioGroup(320)});
  // The groups inside come first and the filler after them, so a scan entering the block meets
  // MPEG-4 before it reaches the H.264 group behind.
  inner.resize(5000, 0x55);
  GroupFields one;
  const Bytes resync = Cat({Group(one), Block(0x2001, inner), VideoGroup(kH264), AudioGroup(320)});

  Audio g7221_older = kG711Older;
  g7221_older.codec = 0x7221;
  Expect miss;
  miss.result = 1;
  const std::vector<Row> rows = {
      {"40 bytes of a media header with system format 2", MediaHeader(2, 0x100, 0x7111), Found(0x100, kG711, 0, 0, 2),
       kInspectZavShortFile},
      {"a media header followed by no valid group", Padded(MediaHeader(1, 0x100, 0x7111)), miss, kSame},
      {"an older header followed by no valid group", Padded(OldHeader(q)), Found(1, kG711Older, 704, 576), kSame},
      {"an older header with code 0x1006 under standard 0x1001", Padded(OldHeader(bad)), miss, kSame},
      {"an older header of 1280 x 720", Padded(OldHeader(hd)), Found(1, g7221_older, 1280, 720), kSame},
      {"video groups only: recognised at the end", Padded(Cat({VideoGroup(kH264), VideoGroup(kH264, 3)})),
       Found(0x100, kNoAudio, 320, 240), kSame},
      {"a private block of 5000 bytes", Padded(resync), Found(3, kG711, 320, 240), kSame},
      {"a group of 4097 x 240 breaks the size rule: only the audio is found",
       Padded(Cat({VideoGroup(kH264, 1, 4097), AudioGroup(320)})), Found(0, kG711), kSame},
  };
  RunRows(rows);
}

// Varies one deciding input at a time. The video rows keep a 320-byte audio block and change the
// first four payload bytes; the audio rows keep H.264 and change the block length.
TEST(InspectZav, CodecsFromTheFirstBlocks) {
  const struct {
    Bytes first4;
    uint16_t video;
  } videos[] = {{{0, 0, 1, 0xB0}, 3}, {{0, 0, 1, 0xB6}, 3}, {{0, 0, 1, 0x00}, 2}, {{0, 0, 1, 0xB8}, 2},
                {{0, 0, 0, 1}, 0x100},    {{0xFF, 0xD8, 0xFF, 0xFE}, 4}, {{0x11, 0x22, 0x33, 0x44}, 1}};
  // Lengths 80, 320 and 640 each name a codec; 160 is expected to give no audio at all, while the
  // video is still found.
  const struct {
    size_t len;
    Audio audio;
  } audios[] = {{80, {0x7221, 1, 16, 16000, 16000}}, {320, kG711}, {640, {0x7110, 1, 16, 8000, 64000}},
                {160, kNoAudio}};
  std::vector<Row> rows;
  for (const auto& v : videos)
    rows.push_back({"video codec", Padded(Cat({VideoGroup(v.first4), AudioGroup(320)})), Found(v.video, kG711), kSame});
  for (const auto& a : audios)
    rows.push_back({"audio from the block length", Padded(Cat({AudioGroup(a.len), VideoGroup(kH264)})),
                    Found(0x100, a.audio), kSame});
  RunRows(rows);
}

TEST(InspectZav, StreamWrittenByTheMuxer) {
  const Bytes s = vt::test::ReadFileBytes(vt::test::FixturePath("zav/av_ip.zav"));
  // Stops at a missing or tiny fixture before the size is relied on below.
  ASSERT_GT(s.size(), 4096u);
  const Expect e = Found(0x100, kG711, 320, 240);
  RunRows({{"av_ip.zav", s, e, kSame}});
  // Probes the buffer again for the fields that Check does not compare: counts, frame rate and the
  // audio record.
  InspectSummary sum = {};
  InspectMediaInfo info = {};
  ASSERT_EQ(inspect_zav_stream(s.data(), uint32_t(s.size()), &sum, &info), 0u);
  EXPECT_EQ(info.wSystemFormat, 1u);
  EXPECT_EQ(info.dwVideoCount, 1u);
  EXPECT_EQ(info.stVideo[0].dwFrameRate, 25u);
  EXPECT_EQ(info.dwAudioCount, 1u);
  EXPECT_EQ(info.stAudio[0].wCodec, 0x7111u);
}

TEST(InspectZav, ShortInputsAndArguments) {
  const Bytes s = vt::test::ReadFileBytes(vt::test::FixturePath("zav/av_ip.zav"));
  InspectSummary sum = {};
  InspectMediaInfo info = {};
  // One byte under the 2048 the file road wants, which is reported as a short file and not as a
  // miss.
  EXPECT_EQ(ProbeFile(Bytes(s.begin(), s.begin() + 2047), kInspectZavFileRead, &sum, &info), kInspectZavShortFile);
  // The file is fine here; the work buffer is one byte too small, and that counts as a bad
  // argument.
  EXPECT_EQ(ProbeFile(s, kInspectZavFileRead - 1, &sum, &info), kInspectZavBadArgument);
  // One byte less than the 40-byte media header: too little to recognise, but still a valid call,
  // hence a miss.
  EXPECT_EQ(inspect_zav_stream(s.data(), 39, &sum, &info), kInspectZavMiss);
  EXPECT_EQ(inspect_zav_stream(nullptr, 100, &sum, &info), kInspectZavBadArgument);
  EXPECT_EQ(inspect_zav_stream(s.data(), uint32_t(s.size()), nullptr, &info), kInspectZavBadArgument);
  EXPECT_EQ(inspect_zav_file(nullptr, &sum, nullptr, 0, &info), kInspectZavBadArgument);
}

}  // namespace
