// The MP4 demuxer: frame records and their time stamps, file mode with seeks
// and a growing read buffer, stream mode over fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Demux/IDMXMP4Demux.h"
#include "files.h"
#include "iso_builder.h"

namespace {

using namespace vt::test::iso;
using vt::test::ScratchDir;

IsoFrameInfo SampleRecord(uint32_t codec, uint32_t time, uint32_t composition, Bytes* data) {
  IsoFrameInfo s;
  std::memset(&s, 0, sizeof(s));
  s.codec = codec;
  s.time_stamp = time;
  s.composition = composition;
  s.data = data->data();
  s.length = uint32_t(data->size());
  s.frame_rate = 25.0f;
  return s;
}

IdmxCreatePara FilePara(const std::string& path) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof(p));
  p.nSystemFormat = IDMX_SYSTEM_MPEG4;
  p.nFlags = 0xA;
  p.unCountOrPath.pszPath = path.c_str();
  return p;
}

TEST(IdmxMp4, FlagWordsTheClassRefuses) {
  IDMXMP4Demux d;
  for (uint32_t f : {0x100u, 0x1u, 0x20u}) EXPECT_EQ(d.SetFlags(f), IDMX_E_PARA) << f;
  EXPECT_EQ(d.SetFlags(0xDE), IDMX_OK);
}

// Without composition offsets each kind takes the time of the frame before
// it (the reader times a sample at its end); with them, times count from the
// first of each kind.
TEST(IdmxMp4, TimeStamps) {
  struct Case {
    const char* name;
    uint32_t composition;
    std::vector<std::pair<uint32_t, uint32_t>> kind_time;  // codec, reader time
    std::vector<uint32_t> stamps;
  } cases[] = {
      {"previous time", 0, {{ISO_CODEC_H264, 0}, {ISO_CODEC_H264, 40}, {ISO_CODEC_H264, 80}}, {0, 0, 40}},
      {"kinds apart", 0, {{ISO_CODEC_H264, 40}, {ISO_CODEC_AAC, 23}, {ISO_CODEC_H264, 80}, {ISO_CODEC_AAC, 46}},
       {0, 0, 40, 23}},
      {"from the first of each kind", 1,
       {{ISO_CODEC_H264, 120}, {ISO_CODEC_AAC, 0}, {ISO_CODEC_H264, 240}, {ISO_CODEC_H264, 100}, {ISO_CODEC_AAC, 23}},
       {0, 0, 120, 0, 23}},
  };
  for (const Case& c : cases) {
    IDMXMP4Demux d;
    std::vector<uint32_t> stamps;
    Bytes data = {0, 0, 0, 1, 0x65, 1, 2, 3};
    for (const auto& kt : c.kind_time) {
      IsoFrameInfo s = SampleRecord(kt.first, kt.second, c.composition, &data);
      DemuxerFrameRecord rec;
      ASSERT_EQ(d.FillFrame(&s, &rec), IDMX_OK) << c.name;
      EXPECT_EQ(rec.nTimeStamp, rec.nTimeStampMs);
      stamps.push_back(rec.nTimeStampMs);
    }
    EXPECT_EQ(stamps, c.stamps) << c.name;
  }
}

TEST(IdmxMp4, FrameRecords) {
  IDMXMP4Demux d;
  Bytes video = {0, 0, 0, 1, 0x65, 1};
  IsoFrameInfo s = SampleRecord(ISO_CODEC_H265, 0, 0, &video);
  s.width = 320;
  s.height = 240;
  s.stereo = 1;
  s.rotation = -90.0f;
  DemuxerFrameRecord rec;
  ASSERT_EQ(d.FillFrame(&s, &rec), IDMX_OK);
  EXPECT_EQ(rec.nCodec, IDMX_CODEC_H265);
  EXPECT_EQ(rec.nStreamId, 0xE0u);
  EXPECT_EQ(rec.unInfo.video.nWidth, 320u);
  EXPECT_EQ(rec.stDescriptor.nStreamKind, 0x88u);
  EXPECT_FLOAT_EQ(rec.fRotation, -90.0f);
  ASSERT_EQ(d.FillFrame(&s, &rec), IDMX_OK);
  EXPECT_EQ(rec.unInfo.video.nFrameNum, 1u);

  struct Case {
    uint32_t tag;
    uint32_t codec;
  } audio[] = {{ISO_CODEC_AAC, IDMX_CODEC_AAC}, {ISO_CODEC_MP3, IDMX_CODEC_MPEG_AUDIO},
               {ISO_CODEC_G711A, 0x7111}, {ISO_CODEC_G711U, 0x7110}};
  for (const Case& c : audio) {
    IsoFrameInfo a = SampleRecord(c.tag, 0, 0, &video);
    a.channels = 1;
    a.sample_rate = 8000;
    ASSERT_EQ(d.FillFrame(&a, &rec), IDMX_OK);
    EXPECT_EQ(rec.nCodec, c.codec);
    EXPECT_EQ(rec.nStreamId, 0xC0u);
    EXPECT_EQ(rec.unInfo.audio.nSampleRate, 8000u);
  }
  // A private sample is 4 bytes and 4 per unit its bytes 2-3 count.
  Bytes ten = {0x10, 0x07, 0, 1, 1, 2, 3, 4, 5, 6};
  IsoFrameInfo p = SampleRecord(ISO_CODEC_PRIVATE, 0, 0, &ten);
  EXPECT_EQ(d.FillFrame(&p, &rec), IDMX_E_DATA);
  ten.resize(8);
  p.length = 8;
  ASSERT_EQ(d.FillFrame(&p, &rec), IDMX_OK);
  EXPECT_EQ(rec.unInfo.priv.nPrivateType, 0x1007u);
  IsoFrameInfo t = SampleRecord(ISO_CODEC_TEXT, 0, 0, &video);
  EXPECT_EQ(d.FillFrame(&t, &rec), IDMX_E_SUPPORT);
}

// After a seek by time the first video frame is stamped one frame before its
// own time: a sample at 4000 ms at 25 fps gives 3960, the next 4000.
TEST(IdmxMp4, FileModeSeekRebasesTheTimes) {
  ScratchDir dir;
  std::vector<Sample> samples;
  // 125 samples of 40 ms: 25 frames per second exactly.
  for (int i = 0; i < 125; ++i) samples.push_back(Pic(uint8_t(i), i % 50 == 0 || i == 99));
  const std::string path = dir.file("seek.mp4");
  ASSERT_TRUE(WriteFile(path, BuildFile({Video(samples)})));
  IDMXMP4Demux d;
  IdmxCreatePara p = FilePara(path);
  ASSERT_EQ(d.Init(&p), IDMX_OK);
  IdmxSeekPara seek = {ISO_SEEK_TIME, 4000, 0, 0};
  ASSERT_EQ(d.Seek(&seek), IDMX_OK);
  DemuxerFrameRecord rec;
  ASSERT_EQ(d.GetFrame(&rec), IDMX_OK);
  EXPECT_EQ(rec.nTimeStampMs, 3960u);
  EXPECT_EQ(rec.pData[rec.nLength - 1], 99);
  ASSERT_EQ(d.GetFrame(&rec), IDMX_OK);
  EXPECT_EQ(rec.nTimeStampMs, 4000u);
  while (d.GetFrame(&rec) == IDMX_OK && !rec.nEndOfInput) {
  }
  EXPECT_EQ(rec.nEndOfInput, 1u);
  EXPECT_EQ(d.GetProgress(), 100u);
  EXPECT_EQ(d.InputData(rec.pData, 4, nullptr), IDMX_E_PARA);
  uint32_t remaining = 0;
  EXPECT_EQ(d.InputData(rec.pData, 4, &remaining), IDMX_E_SUPPORT) << "file mode takes no input";
}

// A sample larger than the read buffer doubles it until it fits; samples of
// a codec without a frame kind (text) are passed over.
TEST(IdmxMp4, FileModeGrowsItsBufferAndSkipsUnusableSamples) {
  ScratchDir dir;
  const TrackSpec text = Plain("text", "text", {Sample{{0, 1, 'x'}, 40}, Sample{{0, 1, 'y'}, 40}});
  const std::string path = dir.file("big.mp4");
  ASSERT_TRUE(WriteFile(path, BuildFile({Video({Pic(1, true, 40, 0, 3u << 20), Pic(2, false)}), text})));
  IDMXMP4Demux d;
  IdmxCreatePara p = FilePara(path);
  ASSERT_EQ(d.Init(&p), IDMX_OK);
  std::vector<uint32_t> lengths;
  DemuxerFrameRecord rec;
  while (d.GetFrame(&rec) == IDMX_OK && !rec.nEndOfInput) {
    EXPECT_EQ(rec.nCodec, IDMX_CODEC_H264);
    lengths.push_back(rec.nLength);
  }
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_GT(lengths[0], 3u << 20);
}

// Stream mode passes over what no frame can be made of, as file mode does:
// text samples, and private samples whose unit count does not match their
// length; the well-formed private sample and the pictures leave.
TEST(IdmxMp4, StreamModeSkipsUnusableSamples) {
  const TrackSpec text = Plain("text", "text", {Sample{{0, 1, 'x'}, 40}, Sample{{0, 1, 'y'}, 40}});
  const TrackSpec hint =
      Plain("hint", "rtp ", {Sample{{0x10, 0x07, 0, 1, 1, 2, 3, 4, 5, 6}, 40}, Sample{{0x10, 0x08, 0, 1, 1, 2, 3, 4}, 40}});
  const Bytes input = BuildFile({Video({Pic(1, true), Pic(2, false)}), text, hint});
  IDMXMP4Demux d;
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof(p));
  p.nSystemFormat = IDMX_SYSTEM_MPEG4;
  p.nFlags = 0xA;
  ASSERT_EQ(d.Init(&p), IDMX_OK);
  std::vector<uint32_t> codecs;
  std::vector<uint32_t> private_types;
  const uint8_t* at = input.data();
  uint32_t left = uint32_t(input.size());
  for (int pass = 0; pass < 64 && left != 0; ++pass) {
    uint32_t remaining = 0;
    const uint32_t r = d.InputData(at, left, &remaining);
    ASSERT_LE(remaining, left);
    at += left - remaining;
    left = remaining;
    if (r != IDMX_OK) continue;
    DemuxerFrameRecord rec;
    ASSERT_EQ(d.GetFrame(&rec), IDMX_OK);
    codecs.push_back(rec.nCodec);
    if (rec.nCodec == IDMX_CODEC_PRIVATE) private_types.push_back(rec.unInfo.priv.nPrivateType);
  }
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), uint32_t(IDMX_CODEC_H264)), 2);
  EXPECT_EQ(private_types, (std::vector<uint32_t>{0x1008u}));
  EXPECT_EQ(codecs.size(), 3u) << "no text frame";
}

// Stream mode: an empty fragment is no frame and the next one is read in the
// same call; a seek needs the index first.
TEST(IdmxMp4, StreamModeOverFragments) {
  TrackSpec v = Video({});
  const Bytes moov = EmptyMoov({v}, {{40, 0}});
  const Bytes empty = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {}}});
  const Bytes good = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {Pic(5, true)}}}, 2);
  IDMXMP4Demux d;
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof(p));
  p.nSystemFormat = IDMX_SYSTEM_MPEG4;
  p.nFlags = 0xA;
  IdmxSeekPara seek = {ISO_SEEK_TIME, 0, 0, 0};
  ASSERT_EQ(d.Init(&p), IDMX_OK);
  EXPECT_EQ(d.Seek(&seek), IDMX_E_HANDLE) << "before the index";
  const Bytes input = Cat({moov, empty, good});
  uint32_t remaining = 0;
  ASSERT_EQ(d.InputData(input.data(), uint32_t(input.size()), &remaining), IDMX_OK);
  DemuxerFrameRecord rec;
  ASSERT_EQ(d.GetFrame(&rec), IDMX_OK);
  EXPECT_EQ(rec.nCodec, IDMX_CODEC_H264);
  EXPECT_EQ(rec.pData[rec.nLength - 1], 5);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(d.GetFrame(&rec), IDMX_E_HANDLE) << "no frame ready";
  EXPECT_EQ(d.Seek(&seek), IDMX_E_PARA) << "fragments are not sought in";
}

}  // namespace
