// Round trips through the library's own PS and TS writers: frames packed by IMux, with
// the maker's descriptors, come back out of IDemux unchanged.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "IDemux.h"
#include "files.h"
#include "mpeg2_feed.h"
#include "ps_fixture.h"

using namespace idmxtest;

namespace {

// The writer's maps, descriptors and PES private bytes, damaged over a table
// of seeds: no crash, no stall, every end signal answers.
void MutateDescriptors(const std::vector<uint8_t>& ps) {
  // Despite its name, this list holds the start of each video PES (0xE0) as well as of each map
  // (0xBC).
  std::vector<size_t> maps;
  for (size_t i = 0; i + 4 < ps.size(); ++i)
    if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && (ps[i + 3] == 0xBC || ps[i + 3] == 0xE0)) maps.push_back(i);
  ASSERT_FALSE(maps.empty());
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b = ps;
    for (int k = 0; k < 30; ++k) {
      // Skips the four start-code bytes, so the damage lands 4 to 43 bytes behind the start and
      // the unit keeps its id. A unit near the end of the stream may be shorter than that, hence
      // the bounds check.
      const size_t at = maps[rng() % maps.size()] + 4 + rng() % 40;
      if (at < b.size()) b[at] = uint8_t(rng());
    }
    const FeedResult r = FeedPs(b, CutsRandom(b.size(), seed, 8192));
    EXPECT_FALSE(r.stalled) << seed;
    EXPECT_EQ(r.final_code, 0x80000007u) << seed;
  }
}

TEST(OwnWriters, FramesComeBackUnchanged) {
  // The first and third cases share one source and differ only in the target, so they put the same
  // frames through both containers.
  struct Case {
    const char* ts;
    uint32_t vcodec, acodec, rate, target;
  } cases[] = {{"ps/h264_aac.ts", 0x100, 0x2001, 48000, IMUX_TARGET_PS},
               {"ps/h265_alaw.ts", 5, 0x7111, 8000, IMUX_TARGET_PS},
               {"ps/h264_aac.ts", 0x100, 0x2001, 48000, IMUX_TARGET_TS}};
  for (const Case& c : cases) {
    const bool ts_target = c.target == IMUX_TARGET_TS;
    const std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath(c.ts)));
    vt::test::FeedConfig cfg;
    cfg.target = c.target;
    cfg.video_codec = c.vcodec;
    cfg.audio_codec = c.acodec;
    cfg.sample_rate = c.rate;
    vt::test::MuxFeed mux(cfg);
    std::vector<const TsPes*> video, audio;
    uint32_t n = 0;
    for (const TsPes& p : pes) {
      const bool is_video = p.stream_type == 0x1B || p.stream_type == 0x24;
      MuxFramePara para = mux.BasePara();
      para.dwFrameType = is_video ? (p.key ? 0x1001u : 0x1003u) : 0x1006u;
      // 90 kHz ticks to milliseconds: a PTS of 7200 goes in as 80. The check on ts_ms below
      // divides the same way, so both round down alike.
      para.dwTimeStamp = uint32_t(p.pts / 90);
      para.dwFrameNum = n;
      para.stTrack[0].dwVideoCodec = c.vcodec;
      ASSERT_EQ(mux.Input(&para, p.es), 0u) << c.ts << " frame " << n;
      // Only video advances the number. An audio frame carries the number of the next video frame,
      // and video frame i is numbered i, which the frame_num check relies on.
      if (is_video) ++n;
      (is_video ? video : audio).push_back(&p);
    }
    const std::vector<uint8_t> ps = mux.Stream(true);
    // Damages copies only, so the stream fed below is still the one the writer produced.
    if (c.vcodec == 0x100 && !ts_target) MutateDescriptors(ps);
    const FeedResult r = ts_target ? FeedTs(ps, CutsRandom(ps.size(), 17, 8192))
                                   : FeedPs(ps, CutsRandom(ps.size(), 17, 8192));
    ASSERT_FALSE(r.stalled);
    ASSERT_TRUE(r.errors.empty()) << std::hex << r.errors[0];
    std::vector<const Frame*> fv, fa;
    // Splitting by type keeps the order within audio and within video, but the order between the
    // two isn't compared.
    for (const Frame& f : r.frames) (f.type == 0x1006 ? fa : fv).push_back(&f);
    ASSERT_EQ(fv.size(), video.size()) << c.ts;
    ASSERT_EQ(fa.size(), audio.size()) << c.ts;
    for (size_t i = 0; i < fv.size(); ++i) {
      EXPECT_EQ(fv[i]->codec, c.vcodec);
      EXPECT_TRUE(fv[i]->data == video[i]->es) << c.ts << " video " << i;
      EXPECT_EQ(fv[i]->ts_ms, uint32_t(video[i]->pts / 90)) << i;
      EXPECT_EQ(fv[i]->width, 320u);
      EXPECT_EQ(fv[i]->height, 240u);
      EXPECT_FLOAT_EQ(fv[i]->rate, 25.0f);
      // The frame numbers the writer put into the pack stuffing; it leaves out
      // those that would form a start code there.
      const bool left_out = (i & 0xFFFFFF) == 1 || (i >> 8) == 1;
      // As four big-endian bytes, 1 is 00 00 00 01 and 256 to 511 begin with 00 00 01. Those
      // frames must report 0xFFFFFFFF, while 2 or 512 come back as they are.
      if (!ts_target) {
        EXPECT_EQ(fv[i]->frame_num, left_out ? 0xFFFFFFFFu : uint32_t(i)) << i;
      }
      EXPECT_EQ(fv[i]->abs.wYear, 2026);
    }
    EXPECT_EQ(fv[0]->type, 0x1001u);
    for (size_t i = 0; i < fa.size(); ++i) {
      EXPECT_EQ(fa[i]->codec, c.acodec);
      EXPECT_TRUE(fa[i]->data == audio[i]->es) << c.ts << " audio " << i;
      EXPECT_EQ(fa[i]->sample_rate, c.rate);
      EXPECT_EQ(fa[i]->channels, 1u);
    }
  }
}

}  // namespace
