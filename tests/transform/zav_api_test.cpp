// Own-format sources through the public interface, as an application meets
// them: each fixture into PS, TS and MP4, fed in 64 KiB pieces and read by
// the library from the file, checked by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_convert.h"
#include "api_records.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::DecodeErrors;
using vt::test::FixturePath;
using vt::test::Heard;
using vt::test::PacketCount;
using vt::test::PictureMd5;
using vt::test::ScratchDir;
using vt::test::StreamEntry;
using vt::test::Streams;

struct Source {
  const char* zav;
  const char* video;  // the elementary sources it was made of
  const char* audio;
  uint16_t audio_codec;
  bool b_frames;
};
const Source kSources[] = {
    {"av_ip.zav", "zav_ip.h264", "zav.alaw", AUDIO_G711A, false},
    {"av_b.zav", "zav_b.h264", "zav.alaw", AUDIO_G711A, true},
    {"av_aac.zav", "zav_ip.h264", "zav.aac", AUDIO_AAC, false},
};

std::string Fx(const std::string& name) { return FixturePath("zav/" + name); }

// Converts `src` into `dst` through a handle created from `header`: in 64 KiB
// pieces, or with the file handed to the library.
uint32_t Convert(const Bytes& header, const std::string& src, uint32_t target, const std::string& dst, bool file_mode,
                 vt::test::Heard* heard) {
  vt::test::Conversion c;
  c.header = header;
  c.target = target;
  c.dst = dst;
  if (file_mode)
    c.file = src;
  else
    c.pieces = vt::test::Pieces(vt::test::ReadFileBytes(src), 65536);
  return vt::test::Convert(c, heard);
}

struct Road {
  const Source* source;
  uint32_t target;
  const char* ext;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.source->zav << " to " << r.target; }

class ZavConversion : public ::testing::TestWithParam<Road> {};

TEST_P(ZavConversion, ConvertsInPiecesAndFromTheFile) {
  const Road road = GetParam();
  const Source& s = *road.source;
  const std::string src = Fx(s.zav);
  const Bytes file = vt::test::ReadFileBytes(src);
  ASSERT_GT(file.size(), 40u);
  const Bytes header(file.begin(), file.begin() + 40);
  vt::test::Expected want;
  want.video_codec = "h264";
  want.pictures = PictureMd5(Fx(s.video));
  ASSERT_EQ(want.pictures.size(), 100u);
  want.audio_codec = s.audio_codec == AUDIO_AAC ? "aac" : "pcm_alaw";
  want.audio_packets = s.audio_codec == AUDIO_G711A ? 100 : PacketCount(Fx(s.audio));
  want.alaw = vt::test::ReadFileBytes(Fx("zav.alaw"));
  want.b_frames = s.b_frames;
  ScratchDir dir;
  for (bool file_mode : {false, true}) {
    SCOPED_TRACE(file_mode ? "file mode" : "64 KiB pieces");
    const std::string dst = dir.file(std::string(file_mode ? "file" : "pieces") + road.ext);
    Heard heard;
    ASSERT_EQ(Convert(header, src, road.target, dst, file_mode, &heard), VELTRA_OK);
    // A clean file: the internal-error callback hears nothing (but for the
    // time-stamp notices of B-frames), nor does the error-detail callback.
    for (uint32_t code : heard.internal) EXPECT_TRUE(s.b_frames && code == 0x8021000Eu) << std::hex << code;
    EXPECT_TRUE(heard.details.empty());
    vt::test::CheckConverted(dst, road.target, want);
  }
}

const Road kRoads[] = {
    {&kSources[0], SYSTEM_PS, ".ps"},  {&kSources[0], SYSTEM_TS, ".ts"},  {&kSources[0], SYSTEM_MPEG4, ".mp4"},
    {&kSources[0], SYSTEM_MPEG4_FRONT_INDEX, ".mp4"},
    {&kSources[1], SYSTEM_PS, ".ps"},  {&kSources[1], SYSTEM_TS, ".ts"},  {&kSources[1], SYSTEM_MPEG4, ".mp4"},
    {&kSources[1], SYSTEM_MPEG4_FRONT_INDEX, ".mp4"},
    {&kSources[2], SYSTEM_PS, ".ps"},  {&kSources[2], SYSTEM_TS, ".ts"},  {&kSources[2], SYSTEM_MPEG4, ".mp4"},
    {&kSources[2], SYSTEM_MPEG4_FRONT_INDEX, ".mp4"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ZavConversion, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           std::string n = info.param.source->zav;
                           n = n.substr(3, n.find('.') - 3);
                           return n + "To" + std::to_string(info.param.target);
                         });

// An older 4QVZ header in front of an H.264 stream: the source is the own
// format with the older codec, which the reader turns H.264 at the first
// start code.
TEST(ZavApi, OlderHeaderedH264StreamConvertsToMp4) {
  Bytes stream = vt::test::ReadFileBytes(Fx("av_ip.zav"));
  ASSERT_GT(stream.size(), 40u);
  Bytes old(40, 0);
  std::memcpy(old.data(), "4QVZ", 4);
  old[8] = 0x09, old[9] = 0x03, old[10] = 0x04, old[11] = 0x20;  // version 0x20040309
  old[18] = 0x01, old[19] = 0x10;                                // video standard 4097
  old[20] = 0x01, old[21] = 0x10;                                // one channel
  old[22] = 16;                                                  // bits per sample
  old[24] = 0x40, old[25] = 0x1F;                                // 8000 Hz
  old[28] = 0x01, old[29] = 0x10;                                // resolution code 4097
  old[32] = 0x11, old[33] = 0x71;                                // G.711 A-law
  std::copy(old.begin(), old.end(), stream.begin());
  ScratchDir dir;
  const std::string src = dir.file("old.zav");
  ASSERT_TRUE(vt::test::WriteFileBytes(src, stream.data(), stream.size()));
  for (bool file_mode : {false, true}) {
    SCOPED_TRACE(file_mode ? "file mode" : "64 KiB pieces");
    const std::string dst = dir.file(file_mode ? "file.mp4" : "pieces.mp4");
    Heard heard;
    ASSERT_EQ(Convert(old, src, SYSTEM_MPEG4, dst, file_mode, &heard), VELTRA_OK);
    EXPECT_TRUE(heard.internal.empty());
    const std::vector<StreamEntry> streams = Streams(dst);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[0].packets, 100);
    EXPECT_EQ(streams[1].codec, "pcm_alaw");
    EXPECT_EQ(streams[1].packets, 100);
    EXPECT_EQ(DecodeErrors(dst, false, false), "");
    EXPECT_EQ(PictureMd5(dst), PictureMd5(Fx("zav_ip.h264")));
  }
}

}  // namespace
