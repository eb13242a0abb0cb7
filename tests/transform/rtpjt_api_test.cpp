// JT/T 1078 RTP sources through the public interface, one packet per
// VELTRA_InputData call, as an application meets them: H.264 with A-law
// behind 6-byte SIM numbers, and H.265 with AAC behind 10-byte ones (chosen
// by VELTRA_EnableCapacity), into PS, TS and MP4, checked by ffprobe and
// ffmpeg; every video frame carries the UTC time of its packets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api_convert.h"
#include "api_records.h"
#include "files.h"
#include "rtpjt_source.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::Heard;

struct Source {
  const char* what;
  const char* video;
  bool hevc;
  const char* audio;
  jttest::AudioKind audio_kind;
  bool long_sim;
};
const Source kH264Alaw = {"h264_alaw", "src.h264", false, "src.alaw", jttest::AudioKind::kAlaw, false};
const Source kH265Aac = {"h265_aac", "src.h265", true, "src.aac", jttest::AudioKind::kAac, true};

std::string Fx(const std::string& name) { return vt::test::FixturePath("dhav/" + name); }

jttest::Made Make(const Source& s) {
  jttest::Source src;
  src.video = Fx(s.video);
  src.hevc = s.hevc;
  src.audio = Fx(s.audio);
  src.audio_kind = s.audio_kind;
  src.long_sim = s.long_sim;
  return jttest::MakeJt(src);
}

Bytes Header(const Source& s, const jttest::Made& m) {
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_RTPJT, s.hevc ? VIDEO_H265 : VIDEO_H264,
                                             s.audio_kind == jttest::AudioKind::kAac ? AUDIO_AAC : AUDIO_G711A);
  h.byAudioChannels = uint8_t(m.channels);
  h.byAudioBitsPerSample = 16;
  h.dwAudioSampleRate = m.sample_rate;
  h.dwAudioBitRate = s.audio_kind == jttest::AudioKind::kAac ? 32000 : 64000;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof(h));
}

// The UTC date and time of a millisecond time stamp a few seconds past
// 2023-11-14 22:13:20.
void Utc(uint64_t ts, uint32_t out[7]) {
  const uint64_t ms = ts - jttest::kTime0;
  const uint32_t s = uint32_t(22 * 3600 + 13 * 60 + 20 + ms / 1000);
  const uint32_t t[7] = {2023, 11, 14, s / 3600, s / 60 % 60, s % 60, uint32_t(ms % 1000)};
  std::memcpy(out, t, sizeof t);
}

struct Road {
  const Source* source;
  uint32_t target;
  const char* ext;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.source->what << " to " << r.target; }

class RtpJtConversion : public ::testing::TestWithParam<Road> {};

TEST_P(RtpJtConversion, ConvertsPacketByPacket) {
  const Road road = GetParam();
  const Source& s = *road.source;
  const jttest::Made m = Make(s);
  ASSERT_TRUE(m.ok) << m.error;
  std::set<uint32_t> video_ts;  // the low words of the video frames' time stamps
  size_t audio_frames = 0;
  for (const jttest::Frame& f : m.frames) {
    if (f.video) video_ts.insert(uint32_t(f.ts));
    audio_frames += f.video ? 0 : 1;
  }
  ASSERT_EQ(video_ts.size(), 100u);
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(s, m);
  c.target = road.target;
  c.dst = dir.file(std::string("out") + road.ext);
  c.pieces = m.packets;
  if (s.long_sim) c.capacity = {4};
  c.detail = true;
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  EXPECT_TRUE(heard.internal.empty());
  EXPECT_TRUE(heard.details.empty());

  vt::test::Expected want;
  want.video_codec = s.hevc ? "hevc" : "h264";
  want.pictures = vt::test::PictureMd5(Fx(s.video));
  want.audio_codec = s.audio_kind == jttest::AudioKind::kAlaw ? "pcm_alaw" : "aac";
  want.audio_packets = int(audio_frames);
  if (s.audio_kind == jttest::AudioKind::kAlaw) want.alaw = vt::test::ReadFileBytes(Fx(s.audio));
  vt::test::CheckConverted(c.dst, road.target, want);

  // Every video frame has the UTC time of its packets' time stamp.
  std::set<uint32_t> seen;
  for (const DetailFrameInfo& d : heard.pieces) {
    if (d.wDataType != OUTPUT_DATA_VIDEO) continue;
    ASSERT_TRUE(video_ts.count(d.nTimeStamp)) << d.nTimeStamp;
    seen.insert(d.nTimeStamp);
    uint32_t want[7];
    Utc(jttest::kTime0 + (d.nTimeStamp - uint32_t(jttest::kTime0)), want);
    EXPECT_EQ(std::memcmp(d.nGlobalTime, want, sizeof want), 0)
        << d.nTimeStamp << ": " << d.nGlobalTime[3] << ":" << d.nGlobalTime[4] << ":" << d.nGlobalTime[5] << "."
        << d.nGlobalTime[6];
  }
  EXPECT_EQ(seen, video_ts);
}

const Road kRoads[] = {
    {&kH264Alaw, SYSTEM_PS, ".ps"}, {&kH264Alaw, SYSTEM_TS, ".ts"}, {&kH264Alaw, SYSTEM_MPEG4, ".mp4"},
    {&kH265Aac, SYSTEM_PS, ".ps"},  {&kH265Aac, SYSTEM_TS, ".ts"},  {&kH265Aac, SYSTEM_MPEG4, ".mp4"},
};

INSTANTIATE_TEST_SUITE_P(Sources, RtpJtConversion, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.source->what) + "To" + std::to_string(info.param.target);
                         });

// Packets are a stream only: a source file is refused; the 10-byte SIM
// number is also chosen by the configuration flag.
TEST(RtpJtApi, StartedWithAFileIsRefused) {
  const jttest::Made m = Make(kH264Alaw);
  ASSERT_TRUE(m.ok) << m.error;
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(kH264Alaw, m);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.file = Fx("src.h264");
  Heard heard;
  EXPECT_EQ(vt::test::Convert(c, &heard), VELTRA_E_SUPPORT);
}

TEST(RtpJtApi, ConfigFlagChoosesTheLongSimNumber) {
  const jttest::Made m = Make(kH265Aac);
  ASSERT_TRUE(m.ok) << m.error;
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(kH265Aac, m);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.pieces = m.packets;
  c.config_flags = CONFIG_FLAG_DEMUX_400;
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  EXPECT_EQ(vt::test::PictureMd5(c.dst), vt::test::PictureMd5(Fx("src.h265")));
}

// A handle made by VELTRA_CreateEx; a packet without its frame header
// reaches the internal-error callback with the reader's code and costs no
// frame.
TEST(RtpJtApi, DamagedPacketIsHeardAndCostsItselfAlone) {
  const jttest::Made m = Make(kH264Alaw);
  ASSERT_TRUE(m.ok) << m.error;
  jttest::PacketFields stray;
  stray.magic = "01cc";
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(kH264Alaw, m);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.pieces = m.packets;
  c.pieces.insert(c.pieces.begin() + 3, jttest::Packet(stray, Bytes(20, 1)));
  c.session = true;
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  EXPECT_EQ(heard.internal, std::vector<uint32_t>{0x80170002u});
  EXPECT_TRUE(heard.details.empty());
  EXPECT_EQ(vt::test::PictureMd5(c.dst), vt::test::PictureMd5(Fx(kH264Alaw.video)));
}

// Damaged packets, cut short or mutated: every call answers, and the handle
// stops and goes.
TEST(RtpJtApi, DamagedPacketsGetAnAnswerToEveryCall) {
  const jttest::Made m = Make(kH264Alaw);
  ASSERT_TRUE(m.ok) << m.error;
  std::mt19937 rng(77);
  vt::test::Conversion c;
  for (Bytes p : m.packets) {
    if (rng() % 5 == 0) p[rng() % p.size()] = uint8_t(rng());
    if (rng() % 9 == 0) p.resize(1 + rng() % p.size());
    c.pieces.push_back(p);
  }
  vt::test::ScratchDir dir;
  c.header = Header(kH264Alaw, m);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.every_piece = true;
  Heard heard;
  EXPECT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  ASSERT_EQ(heard.answers.size(), c.pieces.size());
  for (uint32_t r : heard.answers) EXPECT_TRUE(r == VELTRA_OK || r == VELTRA_E_MODULE) << std::hex << r;
}

}  // namespace
