// The FLV and RTMP muxer classes through IMux: the set-up feed of the first
// I-frame, option 3 with its descriptor tag, AAC per ADTS frame, decode
// times of B-frame streams, re-based RTMP stamps, seeking, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fstream>

#include "files.h"
#include "flv_rtmp.h"
#include "imux.h"
#include "mpeg2_feed.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::FeedConfig;
using vt::test::MuxFeed;

FeedConfig Config(uint32_t target, uint32_t video = VIDEO_H264, uint32_t audio = AUDIO_AAC) {
  FeedConfig c;
  c.target = target;
  c.video_codec = video;
  c.audio_codec = audio;
  c.sample_rate = 44100;
  c.packet_size = 4096;
  return c;
}

struct EsFrame {
  Bytes data;
  bool key;
  uint32_t pts_ms;
};

// Access units of a committed stream, 40 ms apart, or stamped by a .pts file
// (one "<ms> <K|->" line per frame in decode order).
std::vector<EsFrame> H264(const char* es = "mp4/h264_bf0.h264", const char* pts = nullptr) {
  std::vector<EsFrame> out;
  for (Bytes& au : vt::test::SplitAnnexB(vt::test::ReadFileBytes(vt::test::FixturePath(es)), false)) {
    const bool key = vt::test::IsKeyUnit(au, false);
    out.push_back({std::move(au), key, uint32_t(out.size() * 40)});
  }
  if (pts) {
    std::ifstream in(vt::test::FixturePath(pts));
    uint32_t ms;
    std::string k;
    for (size_t i = 0; i < out.size() && (in >> ms >> k); ++i) out[i].pts_ms = ms;
  }
  return out;
}

uint32_t Input(MuxFeed& feed, uint32_t type, uint32_t ms, const Bytes& data, uint32_t num = 0) {
  MuxFramePara p = feed.BasePara();
  p.dwFrameType = type;
  p.dwTimeStamp = ms;
  p.dwFrameNum = num;
  p.dwPrivateType = 0x1007;
  p.dwPrivateCodec = type == 0x2001 ? 0xBDBF : 0;
  return feed.Input(&p, data);
}

std::vector<vt::test::FlvTag> Tags(const MuxFeed& feed) {
  std::vector<vt::test::FlvTag> tags;
  EXPECT_TRUE(vt::test::WalkFlvTags(feed.Stream(), false, &tags));
  return tags;
}

size_t Count(const std::vector<vt::test::FlvTag>& tags, uint8_t type, int packet = -1) {
  size_t n = 0;
  for (const auto& t : tags) n += t.type == type && (packet < 0 || t.data[1] == packet);
  return n;
}

TEST(FlvMuxer, TheFirstIFrameIsPackedAtItsSecondFeed) {
  auto v = H264();
  MuxFeed feed(Config(IMUX_TARGET_FLV));
  ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
  EXPECT_TRUE(feed.pieces().empty()) << "the set-up feed";
  ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
  ASSERT_EQ(Input(feed, FRAME_TYPE_P, 40, v[1].data), IMUX_OK);
  auto tags = Tags(feed);
  EXPECT_EQ(Count(tags, 9, 0), 1u);
  EXPECT_EQ(Count(tags, 9, 1), 2u);
  EXPECT_EQ(feed.pieces()[0].info.dwKeyFrame, 1u);
  // The header through the index call: the last tag size, then the file's head.
  OutData h{};
  ASSERT_EQ(IMUX_GetIndex(feed.handle(), &h), IMUX_OK);
  ASSERT_EQ(h.nDataLen, 296u);
  EXPECT_EQ((uint32_t(h.pData[0]) << 24 | h.pData[1] << 16 | h.pData[2] << 8 | h.pData[3]),
            11 + tags.back().data.size());
  EXPECT_EQ(std::memcmp(h.pData + 4, "FLV", 3), 0);
}

TEST(FlvMuxer, AudioBeforeTheFirstIFrameDoesNotDoubleIt) {
  auto v = H264();
  auto aac = vt::test::SplitAdts(vt::test::ReadFileBytes(vt::test::FixturePath("mp4/aac_44100.adts")));
  MuxFeed feed(Config(IMUX_TARGET_FLV));
  ASSERT_EQ(Input(feed, FRAME_TYPE_AUDIO, 0, aac[0]), IMUX_OK);  // sets up; dropped before video
  ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
  ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
  ASSERT_EQ(Input(feed, FRAME_TYPE_AUDIO, 23, aac[1]), IMUX_OK);
  auto tags = Tags(feed);
  EXPECT_EQ(Count(tags, 9, 1), 1u) << "one frame tag";
  EXPECT_EQ(Count(tags, 8), 2u) << "the AAC sequence header and the frame after the I-frame";
}

TEST(FlvMuxer, AacPerAdtsFrameAndRawAacWhole) {
  auto aac = vt::test::SplitAdts(vt::test::ReadFileBytes(vt::test::FixturePath("mp4/aac_44100.adts")));
  FeedConfig c = Config(IMUX_TARGET_FLV, 0);
  MuxFeed feed(c);
  Bytes two = aac[0];
  two.insert(two.end(), aac[1].begin(), aac[1].end());
  ASSERT_EQ(Input(feed, FRAME_TYPE_AUDIO, 100, two), IMUX_OK);
  // With a CRC: 9 header bytes.
  Bytes crc = aac[2];
  crc[1] &= 0xFE;
  const uint32_t len = uint32_t(crc.size() + 2);
  crc[3] = uint8_t((crc[3] & 0xFC) | (len >> 11)), crc[4] = uint8_t(len >> 3), crc[5] = uint8_t((len << 5) | 0x1F);
  crc.insert(crc.begin() + 7, {0x12, 0x34});
  ASSERT_EQ(Input(feed, FRAME_TYPE_AUDIO, 146, crc), IMUX_OK);
  const Bytes raw = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};  // no sync word: kept as it is
  ASSERT_EQ(Input(feed, FRAME_TYPE_AUDIO, 170, raw), IMUX_OK);
  auto tags = Tags(feed);
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0].data, (Bytes{0xAF, 0x00, 0x12, 0x08})) << "44100 Hz mono";
  EXPECT_EQ(tags[1].data.size(), 2 + aac[0].size() - 7);
  EXPECT_EQ(tags[2].data.size(), 2 + aac[1].size() - 7);
  EXPECT_EQ(tags[2].time - tags[1].time, 1024000u / 44100) << "the second ADTS frame 1024 samples later";
  EXPECT_EQ(Bytes(tags[3].data.begin() + 2, tags[3].data.end()), Bytes(crc.begin() + 9, crc.end()));
  EXPECT_EQ(Bytes(tags[4].data.begin() + 2, tags[4].data.end()), raw);
  EXPECT_EQ(tags[0].back, 279u) << "audio alone is written from its first frame";
}

TEST(FlvMuxer, PrivateTagsAndTheDescriptorTag) {
  auto v = H264();
  const Bytes payload = {1, 2, 3, 4, 5};
  {
    MuxFeed feed(Config(IMUX_TARGET_FLV));
    EXPECT_EQ(Input(feed, 0x2001, 0, payload), IMUX_E_SUPPORT) << "private frames need option 3";
  }
  // The options as a list: 3 then 9 (MP4's), or 9 then 3; private tags both times.
  for (std::vector<uint32_t> options : {std::vector<uint32_t>{3, 9}, std::vector<uint32_t>{9, 3}}) {
    FeedConfig c = Config(IMUX_TARGET_FLV);
    c.options = options;
    MuxFeed feed(c);
    ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
    ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, v[0].data), IMUX_OK);
    ASSERT_EQ(Input(feed, 0x2001, 10, payload), IMUX_OK);
    auto tags = Tags(feed);
    ASSERT_GE(tags.size(), 4u);
    // The I-frame's piece begins with the 16-byte descriptor tag.
    EXPECT_EQ(tags[0].type, 0xBF);
    ASSERT_EQ(tags[0].data.size(), 16u);
    // 2026-07-15 13:45:30.250 of the feed's absolute time.
    EXPECT_EQ(tags[0].data, (Bytes{0x40, 14, 'Z', 'V', 1, 0, 26, 0x77, 0xB6, 0xD7, 0xA7, 0xD0, 0, 0xFF, 0xFF, 0xFF}));
    const auto& p = tags.back();
    EXPECT_EQ(p.type, 0xBF);
    EXPECT_EQ(Bytes(p.data.begin(), p.data.begin() + 4), (Bytes{0x10, 0x07, 0, 4}));
    EXPECT_EQ(Bytes(p.data.begin() + 12, p.data.end()), payload) << "a 12-byte head and no padding";
    EXPECT_EQ(feed.pieces().back().info.dwDataType, uint32_t(MUX_OUTPUT_PRIVATE));
  }
}

TEST(FlvMuxer, PackerFailureIsReported) {
  MuxFeed feed(Config(IMUX_TARGET_FLV));
  Bytes big = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F};
  big.insert(big.end(), 1100, 0x11);
  Bytes frame = big;
  frame.insert(frame.end(), {0, 0, 0, 1, 0x68, 0xEB, 0, 0, 0, 1, 0x65, 0x88, 0x80});
  ASSERT_EQ(Input(feed, FRAME_TYPE_I, 0, frame), IMUX_OK);
  EXPECT_EQ(Input(feed, FRAME_TYPE_I, 0, frame), IMUX_E_PACKER) << "an SPS of more than 1023 bytes";
  EXPECT_EQ(IMUX_OutputData(feed.handle(), nullptr, nullptr), IMUX_E_PARA);
  MuxOutputInfo info{};
  OutData out{};
  EXPECT_EQ(IMUX_OutputData(feed.handle(), &info, &out), IMUX_E_NOT_READY) << "nothing of the frame is handed out";
  EXPECT_EQ(Input(feed, 0x1234, 0, frame), IMUX_E_SUPPORT);
}

// Decode times of a B-frame stream in FLV tags and RTMP messages: never
// falling and, when the stream declares its reordering, never above the
// presentation time, which is the source's.
void CheckTimes(const std::vector<vt::test::FlvVideoFrame>& frames, const std::vector<EsFrame>& src,
                uint32_t first_pts, bool declared) {
  ASSERT_EQ(frames.size(), src.size());
  int64_t last = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t dts = frames[i].dts, pts = dts + frames[i].cts;
    EXPECT_GE(dts, last) << i;
    // Undeclared reordering is learnt at the first B-frames, which alone
    // decode after they are shown.
    if (declared || i >= 4) {
      EXPECT_LE(dts, pts) << i;
    }
    EXPECT_EQ(pts - (int64_t(frames[0].dts) + frames[0].cts), int64_t(src[i].pts_ms) - first_pts) << i;
    EXPECT_EQ(frames[i].key, src[i].key) << i;
    last = dts;
  }
}

// The clip's SPS declares two frames of reordering, which the demux side
// passes on; a stream may also declare none.
TEST(FlvMuxer, DecodeTimesOfBFrames) {
  auto v = H264("mp4/h264_bf2.h264", "mp4/h264_bf2.pts");
  for (uint32_t declared : {2u, 0u}) {
    MuxFeed feed(Config(IMUX_TARGET_FLV));
    for (size_t i = 0; i < v.size(); ++i) {
      MuxFramePara p = feed.BasePara();
      p.dwFrameType = v[i].key ? FRAME_TYPE_I : (i && v[i].pts_ms < v[i - 1].pts_ms ? FRAME_TYPE_B : FRAME_TYPE_P);
      p.dwTimeStamp = 1000 + v[i].pts_ms;
      p.dwReorderFrames = declared;
      if (i == 0) {
        MuxFramePara first = p;
        ASSERT_EQ(feed.Input(&first, v[i].data), IMUX_OK);
      }
      ASSERT_EQ(feed.Input(&p, v[i].data), IMUX_OK) << i;
    }
    SCOPED_TRACE(declared);
    CheckTimes(vt::test::FlvVideoFrames(Tags(feed)), v, v[0].pts_ms, declared != 0);
    EXPECT_EQ(Tags(feed)[1].time, 0u) << "decode times start at 0";
  }
}

TEST(RtmpMuxer, BFramesAndTheirTimes) {
  auto v = H264("mp4/h264_bf2.h264", "mp4/h264_bf2.pts");
  for (uint32_t mode : {0u, 3u}) for (uint32_t declared : {2u, 0u}) {
    FeedConfig c = Config(IMUX_TARGET_RTMP);
    MuxFeed feed(c);
    for (size_t i = 0; i < v.size(); ++i) {
      MuxFramePara p = feed.BasePara();
      p.dwFrameType = v[i].key ? FRAME_TYPE_I : (i && v[i].pts_ms < v[i - 1].pts_ms ? FRAME_TYPE_B : FRAME_TYPE_P);
      p.dwTimeStamp = 5000 + v[i].pts_ms;
      p.dwReorderFrames = declared;
      p.dwRtmpMode = mode;
      p.dwRtmpPara1 = 5;
      p.dwRtmpPara2 = 1;
      ASSERT_EQ(feed.Input(&p, v[i].data), IMUX_OK) << i;
    }
    std::vector<vt::test::RtmpMessage> m;
    ASSERT_TRUE(vt::test::DechunkRtmp(feed.Stream(), 4096, &m));
    auto frames = vt::test::FlvVideoFrames(vt::test::RtmpMessagesToTags(m));
    // In aggregate mode the frames of the last, open aggregate are not out yet.
    std::vector<EsFrame> src(v.begin(), v.begin() + long(frames.size()));
    EXPECT_GT(frames.size(), v.size() - 4) << mode;
    SCOPED_TRACE("mode " + std::to_string(mode) + ", declared " + std::to_string(declared));
    CheckTimes(frames, src, v[0].pts_ms, declared != 0);
    if (mode) EXPECT_EQ(frames[0].dts, 0u) << "re-based";
    else EXPECT_EQ(int64_t(frames[0].dts) + frames[0].cts, 5000 + int64_t(v[0].pts_ms));
  }
}

TEST(RtmpMuxer, RebasedStampsAndFilteredUnits) {
  auto v = H264();
  FeedConfig c = Config(IMUX_TARGET_RTMP, VIDEO_H264, 0);
  MuxFeed feed(c);
  const uint32_t stamps[] = {1000, 1040, 1080};
  std::vector<uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = i == 0 ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwTimeStamp = stamps[i];
    p.dwRtmpMode = 1;
    p.dwRtmpPara1 = 5;
    p.dwRtmpPara2 = 1;
    // A delimiter behind a 3-byte start code in front of the frame.
    Bytes data = {0, 0, 1, 0x09, 0x10};
    data.insert(data.end(), v[i].data.begin(), v[i].data.end());
    ASSERT_EQ(feed.Input(&p, data), IMUX_OK);
    seen.push_back(p.dwTimeStamp);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 40, 80})) << "the frame's stamp is re-based in place";
  // Mode 1 is also the aggregate count: one frame per aggregate, the last
  // still open; the frame at time 0 goes as a message of its own.
  ASSERT_EQ(feed.pieces().size(), 2u);
  EXPECT_EQ(feed.pieces()[1].info.dwTimeStamp, 0u) << "only I-frames move the output stamp";
  std::vector<vt::test::RtmpMessage> m;
  ASSERT_TRUE(vt::test::DechunkRtmp(feed.Stream(), 4096, &m));
  auto tags = vt::test::RtmpMessagesToTags(m);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].time, 40u);
  for (size_t i = 1; i < tags.size(); ++i) {
    const Bytes& d = tags[i].data;
    for (size_t at = 5; at + 4 < d.size();) {
      const uint32_t n = (uint32_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
      EXPECT_NE(d[at + 4] & 0x1F, 9) << "the delimiter is left out";
      at += 4 + n;
    }
  }
  // Private frames have no place in RTMP.
  MuxFramePara p = feed.BasePara();
  p.dwFrameType = 0x2001;
  p.dwRtmpPara1 = 5;
  EXPECT_EQ(feed.Input(&p, Bytes{1, 2, 3, 4}), IMUX_E_SUPPORT);
}

TEST(RtmpMuxer, SeekRestartsTheClocks) {
  auto v = H264();
  MuxFeed feed(Config(IMUX_TARGET_RTMP, VIDEO_H264, 0));
  auto input = [&](size_t i, uint32_t ms) {
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = v[i].key ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwTimeStamp = ms;
    p.dwRtmpPara1 = 5;
    p.dwRtmpPara2 = 1;
    return feed.Input(&p, v[i].data);
  };
  ASSERT_EQ(input(0, 1000), IMUX_OK);
  ASSERT_EQ(input(1, 1040), IMUX_OK);
  MuxFramePara seek = feed.BasePara();
  seek.dwTimeStamp = 60000;
  ASSERT_EQ(IMUX_Seek(feed.handle(), &seek), IMUX_OK);
  ASSERT_EQ(input(0, 60000), IMUX_OK);
  std::vector<vt::test::RtmpMessage> m;
  ASSERT_TRUE(vt::test::DechunkRtmp(feed.Stream(), 4096, &m));
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[3].time, 1040u) << "the stream goes on where it was";
}

}  // namespace
