// Files of the MP4 writer in each index layout, read back by ffprobe and
// ffmpeg: codecs, counts, key flags, decoding, and the bytes of every unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "es_split.h"
#include "files.h"
#include "mp4_file.h"
#include "peer.h"
#include "writer_harness.h"

namespace vt::test {
namespace {

// One row of the test matrix. A null `video` or `audio` leaves that track's feeding and checks
// out, and a null `profile` skips the profile comparison.
struct Source {
  const char* name;
  const char* video;  // fixture below mp4/, or null
  uint32_t video_type;
  const char* audio;
  uint32_t audio_type;
  const char* codec;  // ffprobe's name of the video codec
  const char* profile;
};

// `mode` and `reserved` go straight to the writer; a non-zero `reserved` also turns on the checks
// of the growing file.
struct Layout {
  const char* name;
  uint32_t mode, reserved;
};

std::vector<EsFrame> LoadVideo(const Source& s) {
  auto es = ReadFileBytes(FixturePath(std::string("mp4/") + s.video));
  return s.video_type == 0x10 ? SplitMpeg4(es) : SplitAnnexB(es, s.video_type);
}

// Returns frames in the form the writer is fed, and sets `rate` to the value the track must be
// created with.
std::vector<EsFrame> LoadAudio(const Source& s, uint32_t* rate) {
  auto es = ReadFileBytes(FixturePath(std::string("mp4/") + s.audio));
  if (s.audio_type == 0x0F) {
    auto frames = SplitAdts(es, rate);
    // Drops the 7-byte ADTS header, the length it has without a CRC, so that the writer gets bare
    // AAC frames.
    for (auto& f : frames) f.data.erase(f.data.begin(), f.data.begin() + 7);
    return frames;
  }
  if (s.audio_type == 0x03) return SplitMpegAudio(es, rate);
  *rate = 8000;
  // 160 one-byte samples at 8 kHz make 20 ms per frame.
  return SplitFixed(es, 160);
}

class Mp4MuxPeer : public ::testing::TestWithParam<std::tuple<Source, Layout>> {};

TEST_P(Mp4MuxPeer, FileReadsBackWhole) {
  const Source& src = std::get<0>(GetParam());
  const Layout& lay = std::get<1>(GetParam());
  ScratchDir dir;
  std::vector<EsFrame> video, audio;
  uint32_t rate = 48000;
  if (src.video) video = LoadVideo(src);
  if (src.audio) audio = LoadAudio(src, &rate);
  // An unreadable or badly split fixture would otherwise leave the loops below with nothing to
  // check.
  ASSERT_TRUE(video.size() > 10 || audio.size() > 10);

  WriterRun run(lay.mode, lay.reserved);
  ASSERT_EQ(run.Create(VideoAudioConfig(src.video_type, src.audio_type, rate, 1)), 0u);
  size_t vi = 0, ai = 0;
  int keys = 0;
  std::string path = dir.file("out.mp4");
  while (vi < video.size() || ai < audio.size()) {
    // Merges the tracks by stamp, video first on a tie. With video at 0 and 40 ms and audio at 0,
    // 21 and 42 ms the order is v0, a0, a21, v40, a42. Once one track runs out the other is
    // drained.
    bool take_video = vi < video.size() && (ai >= audio.size() || video[vi].pts_ms <= audio[ai].pts_ms);
    if (take_video) {
      const EsFrame& f = video[vi++];
      keys += f.key;
      ASSERT_EQ(run.Feed(f.key ? 3 : 1, f.key, f.pts_ms, f.data), 0u) << "video frame " << vi;
      // `vi` has already moved on, so `vi > 1` skips the opening key frame; the check runs at each
      // later one.
      if (lay.reserved && f.key && vi > 1) {
        // The growing file stays readable after each rewrite of its index.
        auto copy = run.Assemble(false);
        ASSERT_FALSE(copy.empty());
        WriteFileBytes(path, copy.data(), copy.size());
        ASSERT_EQ(DecodeErrors(path), "") << "after video frame " << vi;
      }
    } else {
      const EsFrame& f = audio[ai++];
      ASSERT_EQ(run.Feed(4, false, f.pts_ms, f.data), 0u) << "audio frame " << ai;
    }
  }
  auto file = run.Assemble(true);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(WriteFileBytes(path, file.data(), file.size()));

  auto top = TopLevel(file);
  // A type that is absent yields the list's size, so a missing moov fails the order check below.
  auto pos = [&](const char* t) { return std::find(top.begin(), top.end(), t) - top.begin(); };
  if (lay.mode == 0) {
    EXPECT_EQ(top.back(), "moov");
  } else {
    EXPECT_LT(pos("moov"), pos("mdat"));
  }
  EXPECT_EQ(DecodeErrors(path), "");

  if (src.video) {
    ProbedStream v = Probe(path, "v");
    EXPECT_EQ(v.codec, src.codec);
    if (src.profile) {
      EXPECT_EQ(v.profile, src.profile);
    }
    EXPECT_EQ(v.packets, int(video.size()));
    EXPECT_EQ(v.keys, keys);
    const std::string raw = FixturePath(std::string("mp4/") + src.video);
    // The reference is computed from the raw fixture in the same run, so no stored checksum has to
    // follow the ffmpeg in use.
    EXPECT_EQ(FrameMd5(path, "v"), FrameMd5(raw, "v"));
    if (src.video_type != 0x10) {
      // Comparing payloads leaves start codes out, since a copy may use 3-byte codes where the
      // input has 4-byte ones.
      auto copied = NalPayloads(CopyAnnexB(path, src.video_type == 0x1B ? "h264" : "hevc"));
      auto input = NalPayloads(ReadFileBytes(raw));
      if (src.video_type == 0x24) {
        // The copy repeats the parameter sets of the sample entry before each
        // random-access picture; every other unit must come back as it went in.
        auto drop = [](std::vector<std::vector<uint8_t>>& v) {
          // The H.265 unit type sits in bits 1 to 6 of the first byte, and 32 to 34 are VPS, SPS
          // and PPS: 0x42 gives 33, an SPS. Both sides are filtered, so the remaining lists can be
          // compared in order.
          v.erase(std::remove_if(v.begin(), v.end(),
                                 [](const auto& u) { return !u.empty() && ((u[0] >> 1) & 0x3F) >= 32 &&
                                                            ((u[0] >> 1) & 0x3F) <= 34; }),
                  v.end());
        };
        drop(copied);
        drop(input);
      }
      EXPECT_EQ(copied.size(), input.size());
      EXPECT_TRUE(copied == input);
    }
  }
  if (src.audio) {
    ProbedStream a = Probe(path, "a");
    const std::string raw = FixturePath(std::string("mp4/") + src.audio);
    if (src.audio_type == 0x03) {
      EXPECT_EQ(a.codec, "mp3");
      EXPECT_EQ(a.packets, int(audio.size()));
      EXPECT_EQ(StreamMd5(path, "a"), StreamMd5(raw, "a"));
    } else if (src.audio_type == 0x0F) {
      EXPECT_EQ(a.codec, "aac");
      EXPECT_EQ(a.packets, int(audio.size()));
      EXPECT_EQ(StreamMd5(path, "a"), StreamMd5(raw, "a"));
    } else {
      const char* fmt = src.audio_type == 0x90 ? "alaw" : "mulaw";
      EXPECT_EQ(a.codec, src.audio_type == 0x90 ? "pcm_alaw" : "pcm_mulaw");
      // Raw G.711 has no header, so ffmpeg must be told format, rate and channel count.
      EXPECT_EQ(StreamMd5(path, "a"), StreamMd5(raw, "a", {"-f", fmt, "-ar", "8000", "-ac", "1"}));
    }
  }
  if (lay.mode == 1) {
    // Read front to back from a pipe: the index must come first.
    auto r = RunPeer({"ffprobe", "-v", "error", "-show_packets", "-of", "csv", "-i", "pipe:0"}, 120,
                     std::string(file.begin(), file.end()));
    ASSERT_TRUE(r.ok()) << r.err;
    // ffprobe's csv output has one line per packet, so the count covers both tracks together.
    size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(lines, video.size() + audio.size());
  }
}

const Source kSources[] = {
    {"h264_aac", "h264_bf0.h264", 0x1B, "aac_48000.adts", 0x0F, "h264", "High"},
    {"hevc_aac", "hevc_bf0.hevc", 0x24, "aac_44100.adts", 0x0F, "hevc", "Main"},
    {"hevc_main10", "hevc_main10.hevc", 0x24, nullptr, 0, "hevc", "Main 10"},
    {"mpeg4_alaw", "mpeg4.m4v", 0x10, "g711a.alaw", 0x90, "mpeg4", nullptr},
    {"h264_mulaw", "h264_bf0.h264", 0x1B, "g711u.mulaw", 0x91, "h264", "High"},
    {"h264_aac8k", "h264_bf0.h264", 0x1B, "aac_8000.adts", 0x0F, "h264", "High"},
    {"h264_mp3", "h264_bf0.h264", 0x1B, "mp3_48000.mp3", 0x03, "h264", "High"},
};
// The two front layouts share mode 1 and differ in the reserved size: 0 puts the index ahead of
// the samples when the file is assembled, 65536 keeps an area that is rewritten while recording.
const Layout kLayouts[] = {{"end", 0, 0}, {"front", 1, 0}, {"reserved", 1, 65536}};

INSTANTIATE_TEST_SUITE_P(All, Mp4MuxPeer, ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                           // gtest needs unique names of letters, digits and underscores; 7
                           // sources by 3 layouts give 21, such as h264_aac_end.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vt::test
