// Re-splitting (flag 0x10): program and transport streams whose PES do not
// match frame boundaries are cut into the frames ffprobe lists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "IDemux.h"
#include "bitstream/start_code.h"
#include "files.h"
#include "mpeg2_test_util.h"
#include "peer.h"
#include "ps_fixture.h"

using namespace idmxtest;
using mpeg2test::Bytes;
using mpeg2test::Cat;

namespace {

// ffmpeg writes H.264 in its program streams on 0xE2 without a stream map:
// the video goes to 0xE0 and a map follows the first pack.
Bytes RewriteVob(const Bytes& in, bool with_audio, uint8_t video_type = 0x1B) {
  Bytes out;
  size_t i = 0;
  bool mapped = false;
  while (i + 6 <= in.size()) {
    if (in[i] != 0 || in[i + 1] != 0 || in[i + 2] != 1) {
      out.push_back(in[i++]);
      continue;
    }
    const uint8_t id = in[i + 3];
    size_t len;
    if (id == 0xBA) {
      len = 14 + (in[i + 13] & 7);
    } else if (id == 0xB9) {
      len = 4;
    } else {
      len = 6 + ((size_t(in[i + 4]) << 8) | in[i + 5]);
    }
    len = std::min(len, in.size() - i);
    const size_t at = out.size();
    out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + len));
    if (id == 0xE2) out[at + 3] = 0xE0;
    if (id == 0xBA && !mapped) {
      std::vector<mpeg2test::MapEntry> e = {{video_type, 0xE0, {}}};
      if (with_audio) e.push_back({0x04, 0xC0, {}});
      const Bytes m = mpeg2test::Map({}, e);
      out.insert(out.end(), m.begin(), m.end());
      mapped = true;
    }
    i += len;
  }
  return out;
}

struct Packet {
  size_t size;
  bool key;
  uint32_t ms;
};

// ffprobe's video packets, with the times the demuxer is to give: the PES
// time, then 40 ms per frame.
std::vector<Packet> VideoPackets(const std::string& file) {
  vt::test::KeyValues kv;
  EXPECT_TRUE(vt::test::Ffprobe({"-select_streams", "v", "-show_entries", "packet=pts,size,flags"}, file, &kv).ok());
  std::vector<Packet> out;
  uint32_t last = 0;
  for (size_t i = 0; i + 2 < kv.size(); i += 3) {
    std::map<std::string, std::string> e;
    for (size_t j = 0; j < 3; ++j) e[kv[i + j].first] = kv[i + j].second;
    Packet p;
    p.size = std::stoul(e["size"]);
    p.key = e["flags"].find('K') != std::string::npos;
    p.ms = e["pts"] == "N/A" ? last + 40 : uint32_t(std::stoull(e["pts"]) / 2 / 45);
    last = p.ms;
    out.push_back(p);
  }
  return out;
}

std::vector<Frame> Video(const FeedResult& r) {
  std::vector<Frame> v;
  for (const Frame& f : r.frames)
    if (f.type != 0x1006) v.push_back(f);
  return v;
}

TEST(Resplit, VobFramesMatchFfprobe) {
  vt::test::ScratchDir dir;
  const Bytes plain = RewriteVob(vt::test::ReadFileBytes(vt::test::FixturePath("idmx_ts/vob_video.vob")), false);
  const Bytes with_audio = RewriteVob(vt::test::ReadFileBytes(vt::test::FixturePath("idmx_ts/vob_mp2.vob")), true);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("v.ps"), plain.data(), plain.size()));
  const std::vector<Packet> want = VideoPackets(dir.file("v.ps"));
  ASSERT_GT(want.size(), 40u);
  const FeedResult r = FeedPs(plain, CutsRandom(plain.size(), 3, 4096), 0x10);
  ASSERT_TRUE(r.errors.empty()) << std::hex << r.errors[0];
  const std::vector<Frame> v = Video(r);
  ASSERT_EQ(v.size(), want.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].data.size(), want[i].size) << i;
    EXPECT_EQ(v[i].type == 0x1001, want[i].key) << i;
    EXPECT_EQ(v[i].ts_ms, want[i].ms) << i;
    EXPECT_EQ(v[i].width, 320u);
  }
  // The same video frames with audio inside them; whole or byte by byte.
  const std::vector<Frame> va = Video(FeedPs(with_audio, {}, 0x10));
  const std::vector<Frame> vb = Video(FeedPs(plain, CutsEvery(plain.size(), 1), 0x10));
  ASSERT_EQ(va.size(), v.size());
  ASSERT_EQ(vb.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(va[i].data == v[i].data) << i;
    EXPECT_TRUE(vb[i] == v[i]) << i;
  }
}

// MPEG-2 video in ffmpeg's program stream and in a transport stream with
// audio: the splitter cuts ffprobe's frames.
TEST(Resplit, Mpeg2VideoFramesMatchFfprobe) {
  vt::test::ScratchDir dir;
  const Bytes ps = RewriteVob(vt::test::ReadFileBytes(vt::test::FixturePath("raw/vob_m2v.vob")), false, 0x02);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("v.ps"), ps.data(), ps.size()));
  const std::string ts = vt::test::FixturePath("raw/ts_m2v.ts");
  struct Case {
    const char* name;
    std::string file;
    bool transport;
  };
  for (const Case& c : {Case{"program stream", dir.file("v.ps"), false}, Case{"transport stream", ts, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Packet> want = VideoPackets(c.file);
    ASSERT_GE(want.size(), 50u);
    const Bytes data = vt::test::ReadFileBytes(c.file);
    for (uint32_t seed : {0u, 5u}) {
      const std::vector<size_t> cuts = seed ? CutsRandom(data.size(), seed, 4096) : std::vector<size_t>{};
      const FeedResult r = c.transport ? FeedTs(data, cuts, 0x10) : FeedPs(data, cuts, 0x10);
      ASSERT_TRUE(r.errors.empty()) << std::hex << r.errors[0];
      const std::vector<Frame> v = Video(r);
      ASSERT_EQ(v.size(), want.size()) << seed;
      for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].codec, 2u);
        EXPECT_EQ(v[i].data.size(), want[i].size) << i;
        EXPECT_EQ(v[i].type == 0x1001, want[i].key) << i;
        EXPECT_EQ(v[i].width, 320u) << i;
      }
    }
  }
}

// Three frames in one PES with one PTS: PTS/45, then +40 and +80, also when
// the PES is the last of the stream; in PS and TS.
TEST(Resplit, ThreeFramesInOnePes) {
  const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  std::vector<const TsPes*> v;
  for (const TsPes& p : pes)
    if (p.stream_type == 0x1B) v.push_back(&p);
  for (bool at_end : {false, true}) {
    // Frames 0..5 one per PES, then 6..8 in one PES (PTS of 6), then 9 (unless at the end).
    Bytes ps = Cat({mpeg2test::Pack(), mpeg2test::Map({}, {{0x1B, 0xE0, {}}})});
    auto put = [&](const Bytes& es, uint64_t pts) {
      ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, pts), es)});
    };
    for (size_t i = 0; i < 6; ++i) put(v[i]->es, v[i]->pts);
    put(Cat({v[6]->es, v[7]->es, v[8]->es}), v[6]->pts);
    if (!at_end) put(v[9]->es, v[9]->pts);
    const FeedResult r = FeedPs(ps, {}, 0x10);
    const std::vector<Frame> f = Video(r);
    ASSERT_EQ(f.size(), at_end ? 9u : 10u) << at_end;
    for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(f[i].data == v[i]->es) << at_end << " " << i;
    const uint32_t t6 = uint32_t(v[6]->pts >> 1) / 45;
    EXPECT_EQ(f[6].ts_ms, t6);
    EXPECT_EQ(f[7].ts_ms, t6 + 40);
    EXPECT_EQ(f[8].ts_ms, t6 + 80);
  }
}

// The same in a transport stream.
TEST(Resplit, ThreeFramesInOneTsPes) {
  const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  std::vector<const TsPes*> v;
  for (const TsPes& p : pes)
    if (p.stream_type == 0x1B) v.push_back(&p);
  Bytes ts = Cat({mpeg2test::TsPacket(0, true, mpeg2test::Pat({{1, 0x1000}})),
                  mpeg2test::TsPacket(0x1000, true, mpeg2test::Pmt(1, {}, {{0x1B, 0x100, {}}}))});
  uint32_t cc = 0;
  auto put = [&](const Bytes& es, uint64_t pts) {
    const Bytes p = mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, pts), es, 0);
    for (size_t off = 0; off < p.size(); off += 184) {
      const Bytes chunk(p.begin() + long(off), p.begin() + long(std::min(p.size(), off + 184)));
      ts = Cat({ts, mpeg2test::TsPacket(0x100, off == 0, chunk, nullptr, cc++)});
    }
  };
  for (size_t i = 0; i < 6; ++i) put(v[i]->es, v[i]->pts);
  put(Cat({v[6]->es, v[7]->es, v[8]->es}), v[6]->pts);
  const std::vector<Frame> f = Video(FeedTs(ts, {}, 0x10));
  ASSERT_EQ(f.size(), 9u);
  const uint32_t t6 = uint32_t(v[6]->pts >> 1) / 45;
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(f[i].data == v[i]->es) << i;
  EXPECT_EQ(f[6].ts_ms, t6);
  EXPECT_EQ(f[7].ts_ms, t6 + 40);
  EXPECT_EQ(f[8].ts_ms, t6 + 80);
  // Each cut frame carries the splitter's units as its unit table: one entry
  // per start code, together the whole frame.
  for (size_t i = 6; i < 9; ++i) {
    const Bytes& es = v[i]->es;
    std::vector<uint32_t> want;
    size_t at = 0;
    unsigned len = 0;
    for (size_t k = vt::FindStartCode(es.data(), es.size(), 0, &len); k < es.size();
         k = vt::FindStartCode(es.data(), es.size(), k + len, &len)) {
      if (!want.empty()) want.back() = uint32_t(k - at);
      want.push_back(uint32_t(es.size() - k));
      at = k;
    }
    EXPECT_EQ(f[i].unit_sizes, want) << i;
  }
}

// Several video streams in one transport stream: each has its own splitter.
TEST(Resplit, TwoVideoStreamsInTs) {
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("idmx_ts/two_video.ts"));
  const std::vector<TsPes> pes = ReadTsPes(ts);
  const FeedResult a = FeedTs(ts, {}), b = FeedTs(ts, CutsRandom(ts.size(), 8, 4096), 0x10);
  std::map<uint32_t, std::vector<const Frame*>> pa, pb;
  for (const Frame& f : a.frames) pa[f.stream_id].push_back(&f);
  for (const Frame& f : b.frames) pb[f.stream_id].push_back(&f);
  ASSERT_EQ(pa.size(), 3u);
  ASSERT_EQ(pb.size(), pa.size());
  for (const auto& [pid, list] : pa) {
    ASSERT_EQ(pb[pid].size(), list.size()) << pid;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(pb[pid][i]->data == list[i]->data) << pid << " " << i;
      EXPECT_EQ(pb[pid][i]->ts, list[i]->ts) << pid << " " << i;
    }
  }
}

// A change of stream id hands out what the splitter holds.
TEST(Resplit, StreamChangeHandsOutTheHeldFrame) {
  const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  std::vector<const TsPes*> v;
  for (const TsPes& p : pes)
    if (p.stream_type == 0x1B) v.push_back(&p);
  Bytes ps = Cat({mpeg2test::Pack(), mpeg2test::Map({}, {{0x1B, 0xE0, {}}, {0x1B, 0xE1, {}}})});
  for (size_t i = 0; i < 3; ++i)
    ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, mpeg2test::TimeStamp(2, v[i]->pts), v[i]->es)});
  ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE1, 0x80, mpeg2test::TimeStamp(2, v[0]->pts), v[0]->es)});
  void* h = CreatePs(0x10);
  ASSERT_NE(h, nullptr);
  const FeedResult r = Feed(h, ps, {});
  IDMX_Destroy(h);
  std::vector<const Frame*> e0;
  for (const Frame& f : r.frames)
    if (f.stream_id == 0xE0) e0.push_back(&f);
  ASSERT_EQ(e0.size(), 3u);
  EXPECT_TRUE(e0[2]->data == v[2]->es);
}

}  // namespace
