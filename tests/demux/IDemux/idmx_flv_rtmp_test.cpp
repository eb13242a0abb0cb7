// The FLV and RTMP demuxers through the IDemux interface: frames of ffmpeg
// files against ffprobe, parameter sets in front of key pictures, one frame
// per audio tag, and damaged input fed in random pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "IDemux.h"
#include "files.h"
#include "flv_rtmp.h"
#include "peer.h"
#include "es_split.h"
#include "ps_fixture.h"

using namespace idmxtest;
using vt::test::Bytes;
using vt::test::FlvVideoBody;

namespace {

Bytes Load(const char* name) { return vt::test::ReadFileBytes(vt::test::FixturePath(name)); }

void* Create(uint32_t format, uint32_t value = 0, uint32_t flags = 0x08) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nFlags = flags;
  p.nSystemFormat = format;
  p.unCountOrPath.nValue = value;
  void* h = nullptr;
  return IDMX_Create(&p, &h) == 0 ? h : nullptr;
}

struct Packet {
  bool video;
  uint32_t pts;
  bool key;
};

std::vector<Packet> Ffprobe(const std::string& path) {
  vt::test::KeyValues kv;
  EXPECT_TRUE(vt::test::Ffprobe({"-show_entries", "packet=codec_type,pts,flags"}, path, &kv).ok());
  std::vector<Packet> out;
  Packet p{};
  for (auto& [k, v] : kv) {
    if (k == "codec_type") p.video = v == "video";
    if (k == "pts") p.pts = uint32_t(std::stoul(v));
    if (k == "flags") {
      p.key = v[0] == 'K';
      out.push_back(p);
    }
  }
  return out;
}

// NAL unit types of an Annex-B frame, in order.
std::vector<uint32_t> UnitTypes(const Bytes& d, bool hevc) {
  std::vector<uint32_t> t;
  Bytes copy = d;
  for (const Bytes& u : vt::test::NalPayloads(copy)) t.push_back(hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F);
  return t;
}

// True when a unit of type `set` stands before the first unit of a type in [lo, hi].
bool SetBefore(const Bytes& d, uint32_t set, uint32_t lo, uint32_t hi, bool hevc) {
  for (uint32_t t : UnitTypes(d, hevc)) {
    if (t == set) return true;
    if (t >= lo && t <= hi) return false;
  }
  return false;
}

std::vector<Bytes> Units(const char* fixture) {
  return vt::test::NalPayloads(vt::test::ReadFileBytes(vt::test::FixturePath(fixture)));
}

TEST(IdmxFlv, FramesOfFfmpegFilesInRandomPieces) {
  struct Row {
    const char* file;
    uint32_t audio_codec, rate, channels;
  };
  const Row kRows[] = {{"flv/h264_aac.flv", 0x2001, 44100, 2}, {"flv/h264_alaw.flv", 0x7111, 8000, 1}};
  for (const Row& row : kRows) {
    const Bytes flv = Load(row.file);
    const auto packets = Ffprobe(vt::test::FixturePath(row.file));
    for (uint32_t seed : {1u, 2u}) {
      void* h = Create(10);
      ASSERT_NE(h, nullptr);
      FeedResult r = Feed(h, flv, CutsRandom(flv.size(), seed, 3000), 1 << 20);
      IDMX_Destroy(h);
      EXPECT_TRUE(r.errors.empty()) << row.file;
      EXPECT_FALSE(r.stalled);
      std::vector<const Frame*> video, audio;
      for (const Frame& f : r.frames) (f.codec == 0x100 ? video : audio).push_back(&f);
      std::vector<Packet> pv, pa;
      for (const Packet& p : packets) (p.video ? pv : pa).push_back(p);
      ASSERT_EQ(video.size(), pv.size()) << row.file;
      ASSERT_EQ(audio.size(), pa.size()) << row.file;
      for (size_t i = 0; i < video.size(); ++i) {
        ASSERT_EQ(video[i]->ts_ms, pv[i].pts) << "presentation time of frame " << i;
        ASSERT_EQ(video[i]->type == 0x1001, pv[i].key) << i;
        // Every key picture comes with its parameter sets.
        if (pv[i].key) {
          ASSERT_TRUE(SetBefore(video[i]->data, 7, 5, 5, false)) << i;
        }
      }
      for (size_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(audio[i]->codec, row.audio_codec);
        ASSERT_EQ(audio[i]->ts_ms, pa[i].pts) << "audio frame " << i;
        ASSERT_EQ(audio[i]->sample_rate, row.rate);
        ASSERT_EQ(audio[i]->channels, row.channels);
        if (row.audio_codec == 0x2001) {
          const auto& d = audio[i]->data;
          ASSERT_EQ(d[0], 0xFF);
          ASSERT_EQ(((d[3] & 3u) << 11) | (d[4] << 3) | (d[5] >> 5), d.size()) << "ADTS length of the whole frame";
        }
      }
    }
  }
}

// A small FLV built tag by tag.
struct FlvBuilder {
  Bytes bytes = vt::test::FlvFileHeader();
  void Add(uint8_t type, uint32_t time, const Bytes& d) {
    Bytes t = vt::test::FlvTagBytes(type, time, d);
    bytes.insert(bytes.end(), t.begin(), t.end());
  }
};

// Without waiting for a key frame: audio and private frames come out alone too.
std::vector<Frame> Demux(uint32_t format, const Bytes& in, uint32_t option = 0, uint32_t value = 0) {
  void* h = Create(format, value, 0x0C);
  EXPECT_NE(h, nullptr);
  if (option) IDMX_SetOption(h, option, 0);
  FeedResult r = Feed(h, in, {}, 1 << 20);
  IDMX_Destroy(h);
  return r.frames;
}

TEST(IdmxFlv, ParameterSetsGoInFrontOfKeyPictures) {
  // The units of the committed 160x120 picture, so the analysis reads the frames.
  Bytes sps, pps, idr;
  for (const Bytes& u : Units("ps/i_160x120.h264")) {
    if ((u[0] & 0x1F) == 7) sps = u;
    if ((u[0] & 0x1F) == 8) pps = u;
    if ((u[0] & 0x1F) == 5) idr = u;
  }
  ASSERT_FALSE(sps.empty() || pps.empty() || idr.empty());
  Bytes record = {0x17, 0, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, uint8_t(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.insert(record.end(), {1, 0, uint8_t(pps.size())});
  record.insert(record.end(), pps.begin(), pps.end());
  FlvBuilder b;
  b.Add(9, 0, record);
  b.Add(9, 0, FlvVideoBody(0x17, {idr}));
  b.Add(9, 40, FlvVideoBody(0x17, {sps, pps, idr}));  // carries its own sets
  b.Add(9, 80, FlvVideoBody(0x17, {idr}));            // gets the stored ones again
  auto f = Demux(10, b.bytes);
  ASSERT_EQ(f.size(), 3u);
  Bytes expect;
  for (const Bytes* u : {&sps, &pps, &idr}) {
    expect.insert(expect.end(), {0, 0, 0, 1});
    expect.insert(expect.end(), u->begin(), u->end());
  }
  EXPECT_EQ(f[0].data, expect);
  EXPECT_EQ(f[1].data, expect) << "no stored sets before its own";
  EXPECT_EQ(f[2].data, expect);
  EXPECT_EQ(f[0].type, 0x1001u);
  EXPECT_EQ(f[2].ts_ms, 80u);
  // Two tags of one time make one frame, or two with option 256.
  FlvBuilder c;
  c.Add(9, 0, record);
  c.Add(9, 0, FlvVideoBody(0x17, {idr}));
  c.Add(9, 0, FlvVideoBody(0x17, {idr}));
  EXPECT_EQ(Demux(10, c.bytes).size(), 1u);
  EXPECT_EQ(Demux(10, c.bytes, 256).size(), 2u);
}

TEST(IdmxFlv, OneFramePerAudioTagAndAudioDefaults) {
  FlvBuilder b;
  b.Add(8, 0, {0xAF, 0x00, 0x12, 0x10});
  b.Add(8, 100, {0xAF, 0x01, 0x21, 0x11});
  b.Add(8, 100, {0xAF, 0x01, 0x21, 0x12, 0x13});  // the same stamp: a frame of its own
  auto f = Demux(10, b.bytes);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data.size(), 7u + 2);
  EXPECT_EQ(f[1].data.size(), 7u + 3);
  EXPECT_EQ(((f[1].data[3] & 3u) << 11) | (f[1].data[4] << 3) | (f[1].data[5] >> 5), 10u);
  EXPECT_EQ(f[1].ts_ms, 100u);
  EXPECT_EQ(f[1].sample_rate, 44100u);
  EXPECT_EQ(f[1].channels, 2u);
  // G.711 A-law without a stated rate is 8000 Hz, mono.
  FlvBuilder g;
  g.Add(8, 120, {0x72, 0xD5, 0xD5});
  g.Add(8, 140, {0x72, 0xD5, 0xD5});
  auto a = Demux(10, g.bytes);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].codec, 0x7111u);
  EXPECT_EQ(a[0].sample_rate, 8000u);
  EXPECT_EQ(a[0].channels, 1u);
  // AAC before any AudioSpecificConfig gets no invented header.
  FlvBuilder c;
  c.Add(8, 0, {0xAF, 0x01, 0x21, 0x11});
  c.Add(8, 23, {0xAF, 0x01, 0x21, 0x11});
  EXPECT_TRUE(Demux(10, c.bytes).empty());
}

TEST(IdmxFlv, PrivateTagsAreFramesOfTheirOwn) {
  FlvBuilder b;
  b.Add(0xBF, 0, {0x10, 0x07, 0, 3, 0, 0, 0, 0, 0x80, 0, 0, 0xFF, 1, 2, 3, 4});
  b.Add(0xBF, 0, {0x10, 0x07, 0, 3, 0, 0, 0, 0, 0x80, 0, 0, 0xFF, 5, 6, 7, 8});
  auto f = Demux(10, b.bytes);
  ASSERT_EQ(f.size(), 2u) << "private tags are frames of their own";
  EXPECT_EQ(f[0].codec, 0xBDBFu);
  EXPECT_EQ(f[0].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(f[0].private_type, 0x1007u);
}

// Frames at or after `from` ms of an undamaged demux: what damage before
// that point must leave intact (the next key frame is at 3000 ms).
size_t FramesFrom(const std::vector<Frame>& f, uint32_t from) {
  size_t n = 0;
  for (const Frame& x : f) n += x.ts_ms >= from;
  return n;
}

// Tags with damaged frame bytes before 2000 ms (the tag's own head, its
// time and the sequence headers stay, so what follows keeps its times and
// parameter sets).
std::vector<vt::test::FlvTag> DamagedTags(std::mt19937& rng) {
  std::vector<vt::test::FlvTag> tags;
  EXPECT_TRUE(vt::test::WalkFlvTags(Load("flv/h264_aac.flv"), true, &tags));
  for (auto& t : tags) {
    const size_t head = t.type == 9 ? 5 : 2;
    if (t.time >= 2000 || (t.type != 8 && t.type != 9) || t.data.size() <= head + 1 || t.data[1] == 0 ||
        rng() % 4 != 0)
      continue;
    for (int i = 0; i < 4; ++i) t.data[head + rng() % (t.data.size() - head)] ^= uint8_t(1 + rng() % 255);
  }
  return tags;
}

TEST(IdmxFlv, DamagedStreamsKeepGoing) {
  const Bytes flv = Load("flv/h264_aac.flv");
  void* h0 = Create(10);
  const size_t clean = FramesFrom(Feed(h0, flv, {}, 1 << 20).frames, 3000);
  IDMX_Destroy(h0);
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    Bytes in = vt::test::FlvFileHeader();
    for (const auto& t : DamagedTags(rng)) {
      Bytes b = vt::test::FlvTagBytes(t.type, t.time, t.data, t.back);
      in.insert(in.end(), b.begin(), b.end());
    }
    void* h = Create(10);
    FeedResult r = Feed(h, in, CutsRandom(in.size(), uint32_t(round), 5000), 1 << 20);
    IDMX_Destroy(h);
    EXPECT_FALSE(r.stalled) << round;
    EXPECT_EQ(FramesFrom(r.frames, 3000), clean) << "round " << round;
    // Damage anywhere, headers included: every call returns.
    Bytes raw = flv;
    if (round % 3 == 0) raw.resize(rng() % raw.size());
    for (int i = 0; i < 20; ++i) raw[rng() % raw.size()] ^= uint8_t(1 + rng() % 255);
    h = Create(10);
    EXPECT_FALSE(Feed(h, raw, CutsRandom(raw.size(), uint32_t(round + 50), 5000), 1 << 25).stalled);
    IDMX_Destroy(h);
  }
}

// ---- RTMP --------------------------------------------------------------

// Feeds an RTMP handle in pieces and flushes it at the end.
std::vector<Frame> FeedRtmp(void* h, const Bytes& data, const std::vector<size_t>& cuts, bool* stalled) {
  FeedResult r = Feed(h, data, cuts, 1 << 24);
  *stalled = false;
  for (uint32_t e : r.errors)
    if (e != 0x80000006) *stalled = true;
  return r.frames;
}

TEST(IdmxRtmp, ChunkSizeFromTheCreateRecord) {
  void* h = Create(13, 127);
  EXPECT_EQ(h, nullptr);
  h = Create(13, 128);
  EXPECT_NE(h, nullptr);
  IDMX_Destroy(h);
  EXPECT_EQ(Create(13, 4096, 0x01), nullptr) << "flag bit 0 is refused";
}

TEST(IdmxRtmp, FramesOfAnFfmpegFileAsChunks) {
  const Bytes flv = Load("flv/h264_aac.flv");
  std::vector<vt::test::FlvTag> tags;
  ASSERT_TRUE(vt::test::WalkFlvTags(flv, true, &tags));
  vt::test::ChunkPlan plan;
  plan.chunk_size = 128;
  plan.interleave_audio = true;
  const Bytes rtmp = vt::test::ChunkRtmp(vt::test::TagsToRtmpMessages(tags), plan);
  const auto packets = Ffprobe(vt::test::FixturePath("flv/h264_aac.flv"));
  for (uint32_t seed : {3u, 4u}) {
    void* h = Create(13, 128);
    bool bad = false;
    auto f = FeedRtmp(h, rtmp, CutsRandom(rtmp.size(), seed, 2000), &bad);
    IDMX_Destroy(h);
    EXPECT_FALSE(bad);
    std::vector<const Frame*> video, audio;
    for (const Frame& x : f) (x.codec == 0x100 ? video : audio).push_back(&x);
    std::vector<Packet> pv, pa;
    for (const Packet& p : packets) (p.video ? pv : pa).push_back(p);
    ASSERT_EQ(video.size(), pv.size());
    ASSERT_EQ(audio.size(), pa.size());
    for (size_t i = 0; i < video.size(); ++i) {
      ASSERT_EQ(video[i]->ts_ms, pv[i].pts) << i;
      ASSERT_EQ(video[i]->type == 0x1001, pv[i].key) << i;
      if (pv[i].key) {
        ASSERT_TRUE(SetBefore(video[i]->data, 7, 5, 5, false)) << "stored sets before key frame " << i;
      }
    }
    for (size_t i = 0; i < audio.size(); ++i) {
      ASSERT_EQ(audio[i]->ts_ms, pa[i].pts) << "AAC stamp " << i;
      ASSERT_EQ(audio[i]->codec, 0x2001u);
      ASSERT_EQ(audio[i]->sample_rate, 44100u);
    }
  }
}

TEST(IdmxRtmp, HevcKeyFramesGetTheStoredSets) {
  using vt::test::RtmpMessage;
  Bytes vps, sps, pps;
  std::vector<Bytes> pictures;
  for (const Bytes& u : Units("mux/big.hevc")) {
    const uint32_t t = (u[0] >> 1) & 0x3F;
    if (t == 32) vps = u;
    if (t == 33) sps = u;
    if (t == 34) pps = u;
    if (t < 32) pictures.push_back(u);
  }
  ASSERT_GE(pictures.size(), 3u);
  auto arr = [](uint8_t type, const Bytes& u) {
    Bytes a = {type, 0, 1, uint8_t(u.size() >> 8), uint8_t(u.size())};
    a.insert(a.end(), u.begin(), u.end());
    return a;
  };
  Bytes rec = {0x1C, 0, 0, 0, 0, 1};
  rec.insert(rec.end(), 21, 0);
  rec.push_back(3);
  for (const Bytes& a : {arr(32, vps), arr(33, sps), arr(34, pps)}) rec.insert(rec.end(), a.begin(), a.end());
  std::vector<RtmpMessage> m = {{0, 9, 0, 1, rec}};
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t t = (pictures[i][0] >> 1) & 0x3F;
    m.push_back({0, 9, uint32_t(40 * i), 1, FlvVideoBody(t >= 16 && t <= 21 ? 0x1C : 0x2C, {pictures[i]})});
  }
  void* h = Create(13, 128);
  bool bad = false;
  auto f = FeedRtmp(h, vt::test::ChunkRtmp(m, vt::test::ChunkPlan{}), {}, &bad);
  IDMX_Destroy(h);
  ASSERT_EQ(f.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t t = (pictures[i][0] >> 1) & 0x3F;
    const bool irap = t >= 16 && t <= 21;
    EXPECT_EQ(SetBefore(f[i].data, 32, 0, 31, true), irap) << "picture " << i;
    EXPECT_EQ(f[i].codec, 5u);
  }
}

TEST(IdmxRtmp, PrivateMessagesAndTheRemainingLength) {
  using vt::test::RtmpMessage;
  const Bytes priv = {0x10, 0x07, 0, 3, 0, 0, 0, 0, 0x80, 0, 0, 0xFF, 9, 8, 7, 6};
  void* h = Create(13, 128, 0x0C);
  bool bad = false;
  auto f = FeedRtmp(h, vt::test::ChunkRtmp({{0, 0xBD, 5, 1, priv}}, vt::test::ChunkPlan{}), {}, &bad);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].codec, 0xBDBFu);
  EXPECT_EQ(f[0].data, (Bytes{9, 8, 7, 6}));
  // Input that is only a media header leaves nothing behind.
  Bytes header(40, 0);
  std::memcpy(header.data(), "IMVZ", 4);
  header[10] = 0x00, header[11] = 0x01;
  IdmxInputData in = {header.data(), uint32_t(header.size()), 12345};
  EXPECT_EQ(IDMX_InputData(h, &in), 0x80000002u);
  EXPECT_EQ(in.nRemaining, 0u);
  IDMX_Destroy(h);
}

// A call that begins inside a message, with bytes that read as a media
// header: a private message on chunk stream 4 is cut into chunks of 128, and
// between them stands a whole private message on stream 9 whose fmt-1 chunk
// header and first payload bytes spell "IMVZ" and a codec. Every way of
// cutting gives both messages, as fed whole.
TEST(IdmxRtmp, HeaderLikeBytesInsideAMessageAreChunks) {
  const Bytes inner = {0x10, 0x07, 0, 3, 0, 0, 0, 0, 0x80, 0, 0, 0xFF, 9, 8, 7, 6};
  Bytes outer = {0x10, 0x07, 0, 49};
  for (uint32_t i = 0; outer.size() < 200; ++i) outer.push_back(uint8_t(i));
  Bytes in = {0x04, 0, 0, 0, 0, 0, 200, 0xBD, 1, 0, 0, 0};
  in.insert(in.end(), outer.begin(), outer.begin() + 128);
  const size_t at = in.size();
  const Bytes fmt1 = {'I', 'M', 'V', 'Z', 0, 0, uint8_t(inner.size()), 0xBD};  // csid 9, delta "MVZ"
  in.insert(in.end(), fmt1.begin(), fmt1.end());
  in.insert(in.end(), inner.begin(), inner.end());
  in.push_back(0xC4);
  in.insert(in.end(), outer.begin() + 128, outer.end());
  struct Row {
    const char* name;
    std::vector<size_t> cuts;
  };
  const Row rows[] = {{"whole", {}}, {"cut before the stream-9 chunk", {at}}, {"every byte", CutsEvery(in.size(), 1)}};
  for (const Row& row : rows) {
    void* h = Create(13, 128, 0x0C);
    bool bad = false;
    const auto f = FeedRtmp(h, in, row.cuts, &bad);
    IDMX_Destroy(h);
    ASSERT_EQ(f.size(), 2u) << row.name;
    EXPECT_EQ(f[0].ts_ms, 0x4D565Au) << row.name;
    EXPECT_EQ(f[0].data, (Bytes{9, 8, 7, 6})) << row.name;
    EXPECT_EQ(f[1].data, Bytes(outer.end() - 188, outer.end())) << row.name;
  }
}

TEST(IdmxRtmp, DamagedStreamsKeepGoing) {
  std::vector<vt::test::FlvTag> tags;
  ASSERT_TRUE(vt::test::WalkFlvTags(Load("flv/h264_aac.flv"), true, &tags));
  const Bytes clean_in = vt::test::ChunkRtmp(vt::test::TagsToRtmpMessages(tags), vt::test::ChunkPlan{});
  void* h0 = Create(13, 128);
  const size_t clean = FramesFrom(Feed(h0, clean_in, {}, 1 << 24).frames, 3000);
  IDMX_Destroy(h0);
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    // Damaged message bodies before 2000 ms: the frames from the next key frame on come out.
    const Bytes in = vt::test::ChunkRtmp(vt::test::TagsToRtmpMessages(DamagedTags(rng)), vt::test::ChunkPlan{});
    void* h = Create(13, 128);
    FeedResult r = Feed(h, in, CutsRandom(in.size(), uint32_t(round), 4000), 1 << 24);
    IDMX_Destroy(h);
    EXPECT_EQ(FramesFrom(r.frames, 3000), clean) << "round " << round;
    // Damaged chunk headers: every call returns and the input is used up.
    Bytes raw = clean_in;
    if (round % 3 == 0) raw.resize(rng() % raw.size());
    for (int i = 0; i < 20; ++i) raw[rng() % raw.size()] ^= uint8_t(1 + rng() % 255);
    h = Create(13, 128);
    Feed(h, raw, CutsRandom(raw.size(), uint32_t(round + 100), 4000), 1 << 24);
    IDMX_Destroy(h);
  }
}

}  // namespace
