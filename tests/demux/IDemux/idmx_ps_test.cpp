// Program-stream demuxer through the IDemux interface, on program streams
// re-wrapped from ffmpeg's one-PES-per-frame transport streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "IDemux.h"
#include "files.h"
#include "peer.h"
#include "ps_fixture.h"

using namespace idmxtest;

namespace {

// The name is both the key of the cache in Make and the suffix of the test name, so it must be
// unique and made of letters, digits and underscores. Two entries may share a source if their
// names differ.
struct Fixture {
  const char* name;
  const char* ts;
  bool interleave;
};

// The peer tests below pick entries by position: 0 and 4 must stay the plain and interleaved wraps
// of the same source. Add new entries at the end.
const Fixture kFixtures[] = {
    {"h264_aac", "ps/h264_aac.ts", false},   {"h265_alaw", "ps/h265_alaw.ts", false},
    {"h264_slices", "ps/h264_slices.ts", false}, {"h264_wrap", "ps/h264_wrap.ts", false},
    {"h264_aac_interleaved", "ps/h264_aac.ts", true},
};

// Keeps the source PES next to the stream built from them, so a test can take its expected values
// from the former and its input from the latter.
struct Made {
  std::vector<TsPes> pes;
  PsLayout ps;
};

// Builds each fixture once and hands out a reference into a static map. Map nodes don't move on
// later insertions, so a reference stays valid while other fixtures are added.
const Made& Make(const Fixture& f) {
  static std::map<std::string, Made> cache;
  auto it = cache.find(f.name);
  if (it != cache.end()) return it->second;
  Made m;
  bool ok = false;
  m.pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath(f.ts), &ok));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one.
  EXPECT_TRUE(ok) << f.ts;
  PsOptions o;
  o.interleave_audio = f.interleave;
  m.ps = WritePs(m.pes, o);
  return cache[f.name] = std::move(m);
}

bool IsVideoType(uint8_t t) { return t == 0x1B || t == 0x24; }

// The size check comes first because the loop indexes both lists by the length of a. A failed
// ASSERT leaves only this helper, so the calling test goes on to its next way of cutting.
void ExpectSameFrames(const FeedResult& a, const FeedResult& b, const std::string& what) {
  ASSERT_EQ(a.frames.size(), b.frames.size()) << what;
  for (size_t i = 0; i < a.frames.size(); ++i)
    ASSERT_TRUE(a.frames[i] == b.frames[i]) << what << " frame " << i << ": " << a.frames[i].Describe() << " vs "
                                            << b.frames[i].Describe();
}

class PsFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(PsFixtures, SameFramesHoweverTheInputIsCut) {
  const Made& m = Make(GetParam());
  const std::vector<uint8_t>& ps = m.ps.bytes;
  const FeedResult whole = FeedPs(ps, {});
  ASSERT_FALSE(whole.stalled);
  ASSERT_TRUE(whole.errors.empty()) << std::hex << whole.errors[0] << " of " << whole.errors.size();
  // Guards the comparisons that follow: two empty results would also count as equal.
  ASSERT_GT(whole.frames.size(), 100u);
  ExpectSameFrames(whole, FeedPs(ps, CutsEvery(ps.size(), 1)), "byte by byte");
  for (uint32_t seed : {1u, 7u, 42u, 1234u, 99999u}) {
    const FeedResult r = FeedPs(ps, CutsRandom(ps.size(), seed));
    EXPECT_FALSE(r.stalled);
    ExpectSameFrames(whole, r, "seed " + std::to_string(seed));
  }
  // At every pack and PES start, and one byte either side.
  std::vector<size_t> cuts;
  // A unit at 2000 gives cuts at 1999, 2000 and 2001, and one at 0 gives only 1. The sum is done
  // in signed long because 0 - 1 would wrap around in size_t.
  for (size_t u : m.ps.unit_starts)
    for (long d : {-1L, 0L, 1L})
      if (long(u) + d > 0 && size_t(long(u) + d) < ps.size()) cuts.push_back(size_t(long(u) + d));
  // unique drops only neighbouring duplicates, so the sort has to come first. It also leaves the
  // cuts in ascending order.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  ExpectSameFrames(whole, FeedPs(ps, cuts), "unit starts");
}

// Each frame leaves whole, with the time stamp, bytes and picture of its PES.
TEST_P(PsFixtures, FramesAreTheSourcePes) {
  const Made& m = Make(GetParam());
  const FeedResult r = FeedPs(m.ps.bytes, {});
  std::vector<const TsPes*> video, audio;
  for (const TsPes& p : m.pes) (IsVideoType(p.stream_type) ? video : audio).push_back(&p);
  std::vector<const Frame*> fv, fa;
  for (const Frame& f : r.frames) (f.type == 0x1006 ? fa : fv).push_back(&f);
  ASSERT_EQ(fv.size(), video.size());
  ASSERT_EQ(fa.size(), audio.size());
  const uint32_t vcodec = video[0]->stream_type == 0x1B ? 0x100 : 5;
  uint32_t last_offset = 0;
  for (size_t i = 0; i < fv.size(); ++i) {
    EXPECT_EQ(fv[i]->codec, vcodec);
    // Frame time stamps count at 45 kHz, half the PES clock: a PTS of 7200 gives ts 3600 and ts_ms
    // 80. Halving also makes a 33-bit PTS fit into 32 bits.
    EXPECT_EQ(fv[i]->ts, uint32_t(video[i]->pts >> 1)) << i;
    EXPECT_EQ(fv[i]->ts_ms, uint32_t(video[i]->pts >> 1) / 45) << i;
    EXPECT_TRUE(fv[i]->data == video[i]->es) << "video frame " << i;
    EXPECT_EQ(fv[i]->width, 320u);
    EXPECT_EQ(fv[i]->height, 240u);
    EXPECT_FLOAT_EQ(fv[i]->rate, 25.0f);
    EXPECT_EQ(fv[i]->stream_id, 0xE0u);
    // The offset from the first key frame keeps rising across a clock wrap
    // (B-frames step back by at most two frame intervals).
    EXPECT_LT(fv[i]->ts_offset, 4200u);
    // The slack of 100 covers two frame intervals of 40 ms at 25 frames per second. After an
    // offset of 200, 120 passes (220 > 200), but 100 or less fails, as would an offset that
    // restarted at the clock wrap.
    if (i > 0) {
      EXPECT_GT(fv[i]->ts_offset + 100, last_offset) << i;
    }
    last_offset = fv[i]->ts_offset;
  }
  EXPECT_EQ(fv[0]->type, 0x1001u);
  for (size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i]->ts, uint32_t(audio[i]->pts >> 1)) << i;
    EXPECT_TRUE(fa[i]->data == audio[i]->es) << "audio frame " << i;
    EXPECT_EQ(fa[i]->stream_id, 0xC0u);
    if (audio[i]->stream_type == 0x0F) {
      EXPECT_EQ(fa[i]->codec, 0x2001u);
      EXPECT_EQ(fa[i]->sample_rate, 48000u);
      EXPECT_EQ(fa[i]->channels, 1u);
      // An AAC frame of 1024 samples at 48000 Hz lasts 21.33 ms, rounded down.
      EXPECT_EQ(fa[i]->duration, 21u);
    } else {
      EXPECT_EQ(fa[i]->codec, 0x7111u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, PsFixtures, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });

// The re-wrapped stream holds the source's packets, as ffprobe reads them.
TEST(PsAgainstPeer, RewrapKeepsThePackets) {
  vt::test::ScratchDir dir;
  const Made& m = Make(kFixtures[0]);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("a.ps"), m.ps.bytes.data(), m.ps.bytes.size()));
  vt::test::KeyValues a, b;
  ASSERT_TRUE(vt::test::Ffprobe({"-show_entries", "packet=codec_type,pts,size"}, dir.file("a.ps"), &a).ok());
  ASSERT_TRUE(vt::test::Ffprobe({"-show_entries", "packet=codec_type,pts,size"},
                                vt::test::FixturePath(kFixtures[0].ts), &b)
                  .ok());
  // Joins each packet's three values into one string. A multiset ignores the packet order, which
  // may differ between the two containers, but still counts packets that occur twice.
  auto key = [](const vt::test::KeyValues& kv) {
    std::multiset<std::string> s;
    for (size_t i = 0; i + 2 < kv.size(); i += 3) s.insert(kv[i].second + "/" + kv[i + 1].second + "/" + kv[i + 2].second);
    return s;
  };
  EXPECT_EQ(key(a), key(b));
}

// Frame types and picture sizes as the decoder sees them, matched by PTS, and
// the video as a whole equals the stream ffmpeg copies out.
TEST(PsAgainstPeer, VideoMatchesFfprobeAndCopy) {
  for (const Fixture& f : {kFixtures[0], kFixtures[1], kFixtures[2]}) {
    const Made& m = Make(f);
    const FeedResult r = FeedPs(m.ps.bytes, {});
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", "v", "-show_entries", "frame=pts,pict_type,width,height"},
                                  vt::test::FixturePath(f.ts), &kv)
                    .ok());
    // Keyed by the halved PTS, so that a frame's 45 kHz ts finds its entry directly.
    std::map<uint32_t, std::string> types;
    for (size_t i = 0; i + 3 < kv.size(); i += 4) {
      std::map<std::string, std::string> e;
      // Fields are looked up by name because ffprobe prints them in its own order, not in the
      // order requested.
      for (size_t j = 0; j < 4; ++j) e[kv[i + j].first] = kv[i + j].second;
      EXPECT_EQ(e["width"], "320");
      EXPECT_EQ(e["height"], "240");
      types[uint32_t(std::stoull(e["pts"]) >> 1)] = e["pict_type"];
    }
    std::vector<uint8_t> all;
    size_t n = 0;
    for (const Frame& fr : r.frames) {
      if (fr.type == 0x1006) continue;
      ++n;
      all.insert(all.end(), fr.data.begin(), fr.data.end());
      auto it = types.find(fr.ts);
      ASSERT_NE(it, types.end()) << f.name << " pts " << fr.ts;
      // Any video type other than 0x1001 and 0x1008 is expected to be a P picture.
      const char* want = fr.type == 0x1001 ? "I" : fr.type == 0x1008 ? "B" : "P";
      EXPECT_EQ(it->second, want) << f.name << " pts " << fr.ts << " type " << std::hex << fr.type;
    }
    // The loop shows that each demuxed frame is known to ffprobe; the equal count catches frames
    // that ffprobe sees and the demuxer leaves out.
    EXPECT_EQ(n, types.size()) << f.name;
    // Looks at the first two PES because the stream may open with audio. The format makes ffmpeg
    // write a bare elementary stream to stdout, which can be compared with the joined frame data
    // byte for byte.
    const char* fmt = m.pes[0].stream_type == 0x24 || m.pes[1].stream_type == 0x24 ? "hevc" : "h264";
    const vt::test::PeerResult copy = vt::test::RunPeer(
        {"ffmpeg", "-v", "error", "-i", vt::test::FixturePath(f.ts), "-map", "0:v", "-c:v", "copy", "-f", fmt, "-"});
    ASSERT_TRUE(copy.ok()) << copy.err;
    EXPECT_TRUE(std::string(all.begin(), all.end()) == copy.out) << f.name;
  }
}

// Audio inside video frames gives the same frames as the plain stream.
TEST(PsAgainstPeer, InterleavedAudioGivesThePlainFrames) {
  const FeedResult plain = FeedPs(Make(kFixtures[0]).ps.bytes, {});
  const FeedResult inter = FeedPs(Make(kFixtures[4]).ps.bytes, {});
  // Interleaving may change where audio frames come out among the video frames, so each kind is
  // compared on its own, in its own order.
  auto split = [](const FeedResult& r, bool audio) {
    std::vector<Frame> v;
    for (const Frame& f : r.frames)
      if ((f.type == 0x1006) == audio) v.push_back(f);
    return v;
  };
  for (bool audio : {false, true}) {
    const auto a = split(plain, audio), b = split(inter, audio);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << i;
  }
}

}  // namespace
