// DHAV sources through the public interface, as an application meets them:
// each fixture into PS, TS and MP4, fed in 64 KiB pieces or read by the
// library from the file, checked by ffprobe and ffmpeg; every video frame
// carries the date-time of its chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_convert.h"
#include "dhav_source.h"
#include "files.h"
#include "mpeg2_feed.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::Heard;

struct Source {
  const char* dav;
  const char* video;
  bool hevc;
  bool alaw;
};
const Source kH264Alaw = {"h264_alaw.dav", "src.h264", false, true};
const Source kH265 = {"h265.dav", "src.h265", true, false};

std::string Fx(const std::string& name) { return vt::test::FixturePath("dhav/" + name); }

Bytes Header(const Source& s) {
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = SYSTEM_DHAV;
  h.wVideoCodec = s.hevc ? VIDEO_H265 : VIDEO_H264;
  if (s.alaw) {
    h.wAudioCodec = AUDIO_G711A;
    h.byAudioChannels = 1;
    h.byAudioBitsPerSample = 16;
    h.dwAudioSampleRate = 8000;
    h.dwAudioBitRate = 64000;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof(h));
}

struct Road {
  const Source* source;
  uint32_t target;
  const char* ext;
  bool file_mode_too;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.source->dav << " to " << r.target; }

class DhavConversion : public ::testing::TestWithParam<Road> {};

TEST_P(DhavConversion, ConvertsWithTheChunksDateTime) {
  const Road road = GetParam();
  const Source& s = *road.source;
  dhavtest::Source made_from;
  made_from.video = Fx(s.video);
  made_from.hevc = s.hevc;
  if (s.alaw) made_from.alaw = Fx("src.alaw");
  const dhavtest::Made m = dhavtest::MakeDhav(made_from);
  ASSERT_TRUE(m.ok) << m.error;
  std::map<uint32_t, const dhavtest::Written*> video_chunks;  // by number
  for (const dhavtest::Written& w : m.chunks)
    if (w.video()) video_chunks[w.number] = &w;
  const std::vector<std::string> want_video = vt::test::PictureMd5(Fx(s.video));
  ASSERT_EQ(want_video.size(), 100u);
  const Bytes alaw = vt::test::ReadFileBytes(Fx("src.alaw"));
  vt::test::ScratchDir dir;
  for (bool file_mode : {false, true}) {
    if (file_mode && !road.file_mode_too) continue;
    SCOPED_TRACE(file_mode ? "file mode" : "64 KiB pieces");
    vt::test::Conversion c;
    c.header = Header(s);
    c.target = road.target;
    c.dst = dir.file(std::string(file_mode ? "file" : "pieces") + road.ext);
    if (file_mode)
      c.file = Fx(s.dav);
    else
      c.pieces = vt::test::Pieces(vt::test::ReadFileBytes(Fx(s.dav)), 65536);
    c.detail = true;
    Heard heard;
    ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
    EXPECT_TRUE(heard.internal.empty());
    EXPECT_TRUE(heard.details.empty());

    const std::vector<vt::test::StreamEntry> streams = vt::test::Streams(c.dst);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].codec, s.hevc ? "hevc" : "h264");
    EXPECT_EQ(streams[0].packets, 100);
    const bool mpeg2 = road.target == SYSTEM_PS || road.target == SYSTEM_TS;
    if (s.alaw && !mpeg2) {
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_EQ(streams[1].codec, "pcm_alaw");
      EXPECT_EQ(streams[1].packets, 100);
    } else if (s.alaw) {
      // ffmpeg 5.1 does not name G.711 in PS or TS: the payload of its
      // stream is the source's, byte for byte.
      const Bytes out = vt::test::ReadFileBytes(c.dst);
      Bytes payload;
      if (road.target == SYSTEM_PS) {
        payload = vt::test::PsStreamPayload(out, 0xC0);
      } else {
        for (const vt::test::StreamEntry& e : streams)
          if (e.tag == "0x0090") payload = vt::test::TsStreamPayload(out, uint16_t(std::stoul(e.id, nullptr, 16)));
      }
      EXPECT_TRUE(payload == alaw) << payload.size() << " bytes";
    } else {
      // No audio: a transport stream's program may list a stream that never came.
      for (const vt::test::StreamEntry& e : streams) EXPECT_NE(e.type, "audio");
    }
    EXPECT_EQ(vt::test::DecodeErrors(c.dst, mpeg2 && s.alaw, false), "");
    EXPECT_EQ(vt::test::PictureMd5(c.dst), want_video);

    // Every video frame has its chunk's date and time; the millisecond is
    // the chunk clock's, counted from the key frame, which holds 0.
    size_t frames = 0;
    uint32_t last = UINT32_MAX;
    for (const DetailFrameInfo& d : heard.pieces) {
      if (d.wDataType != OUTPUT_DATA_VIDEO || d.nFrameNum == last) continue;
      last = d.nFrameNum;
      ++frames;
      auto it = video_chunks.find(d.nFrameNum);
      ASSERT_NE(it, video_chunks.end()) << d.nFrameNum;
      const dhavtest::Written& w = *it->second;
      const uint32_t want[7] = {w.date[0], w.date[1], w.date[2], w.date[3], w.date[4], w.date[5], w.ms % 1000};
      EXPECT_EQ(std::memcmp(d.nGlobalTime, want, sizeof want), 0)
          << "frame " << d.nFrameNum << ": " << d.nGlobalTime[5] << "." << d.nGlobalTime[6];
      EXPECT_EQ(d.nTimeStamp, w.ms);
    }
    EXPECT_EQ(frames, 100u);
  }
}

const Road kRoads[] = {
    {&kH264Alaw, SYSTEM_PS, ".ps", true}, {&kH264Alaw, SYSTEM_TS, ".ts", true}, {&kH264Alaw, SYSTEM_MPEG4, ".mp4", true},
    {&kH265, SYSTEM_PS, ".ps", false},    {&kH265, SYSTEM_TS, ".ts", false},    {&kH265, SYSTEM_MPEG4, ".mp4", false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, DhavConversion, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           std::string n = info.param.source->dav;
                           n = n.substr(0, n.find('.'));
                           return n + "To" + std::to_string(info.param.target);
                         });

// A handle made by VELTRA_CreateEx; a damaged chunk header in front reaches
// the internal-error callback with the reader's code and costs no frame.
TEST(DhavApi, DamagedChunkIsHeardAndCostsItselfAlone) {
  dhavtest::ChunkFields bad;
  bad.type = 0xFD;
  bad.length = 20;
  Bytes stream = dhavtest::Chunk(bad, {}, dhavtest::Payload(40));
  const Bytes file = vt::test::ReadFileBytes(Fx(kH264Alaw.dav));
  stream.insert(stream.end(), file.begin(), file.end());
  vt::test::ScratchDir dir;
  vt::test::Conversion c;
  c.header = Header(kH264Alaw);
  c.target = SYSTEM_MPEG4;
  c.dst = dir.file("out.mp4");
  c.pieces = vt::test::Pieces(stream, 65536);
  c.session = true;
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  EXPECT_EQ(heard.internal, std::vector<uint32_t>{0x80180002u});
  EXPECT_TRUE(heard.details.empty());
  EXPECT_EQ(vt::test::PictureMd5(c.dst), vt::test::PictureMd5(Fx(kH264Alaw.video)));
}

}  // namespace
