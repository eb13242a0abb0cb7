// PS and TS output as ffprobe and ffmpeg see it: streams, programs, frame
// counts, decoded frames and packet sizes against the sources, checksums.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "imux.h"
#include "mpeg2_feed.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::FeedConfig;
using vt::test::MuxFeed;
using vt::test::SourceFrame;

// Reports an unreadable fixture with a non-fatal check, because gtest's fatal ones need a void
// function. The caller goes on with whatever was read, so the table test asserts that its split
// frames are not empty.
Bytes Fixture(const std::string& rel) {
  bool ok = false;
  Bytes b = vt::test::ReadFileBytes(vt::test::FixturePath(rel), &ok);
  EXPECT_TRUE(ok) << rel;
  return b;
}

// Without a copy option ffmpeg decodes the mapped stream before hashing it, so equal strings mean
// equal decoded samples, whatever container they came from.
std::string StreamMd5(const std::string& file, const std::string& map,
                      const std::vector<std::string>& in_args = {}) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error"};
  // Input options have to stand ahead of -i: ffmpeg applies them to the next file named, and
  // behind it they would count as output options.
  argv.insert(argv.end(), in_args.begin(), in_args.end());
  argv.insert(argv.end(), {"-i", file, "-map", map, "-f", "md5", "-"});
  vt::test::PeerResult r = vt::test::RunPeer(argv);
  EXPECT_TRUE(r.ok()) << file << ": " << r.err;
  return r.out;
}

std::vector<std::string> PacketSizes(const std::string& file, const std::string& sel,
                                     const std::vector<std::string>& in_args = {}) {
  std::vector<std::string> args = in_args;
  args.insert(args.end(), {"-select_streams", sel, "-show_entries", "packet=size"});
  vt::test::KeyValues kv;
  vt::test::PeerResult r = vt::test::Ffprobe(args, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  return vt::test::ValuesOf(kv, "size");
}

// One row of the table test. A null video or audio leaves that track out of the feed and skips the
// checks that belong to it.
struct Source {
  const char* name;
  const char* video;   // fixture, or null
  bool hevc;
  const char* audio;   // fixture, or null
  const char* audio2;  // continues the first at another rate
  uint32_t audio_codec;
  uint32_t sample_rate;
  // Duration of one frame, which must agree with how AudioFrames cuts: 1024 samples at 48 kHz are
  // 21.33 ms, and 320 bytes of G.711 at 8 kHz are 40 ms.
  double audio_ms;
  const char* ffcodec;  // ffprobe's audio codec name, null when it cannot name it
  // Demuxer name passed with -f when the bare audio file is opened. The MP2 row uses "mp3", since
  // that demuxer reads the MPEG audio layers alike.
  const char* raw_format;
};

std::vector<Bytes> AudioFrames(const Source& s, const Bytes& es) {
  switch (s.audio_codec) {
    case AUDIO_AAC: return vt::test::SplitAdts(es);
    case AUDIO_MPEG: return vt::test::SplitMpegAudio(es);
    // G.711 has no frame headers to cut at. It holds one byte per sample, so 320 bytes make the 40
    // ms given in its rows.
    default: return vt::test::SplitFixed(es, 320);
  }
}

// The name becomes part of the gtest name, so it must be unique and hold letters, digits and
// underscores only.
const Source kSources[] = {
    {"h264_aac", "video/h264_slices4_aud.h264", false, "mux/aac48.aac", nullptr, AUDIO_AAC, 48000,
     1024 / 48.0, "aac", "aac"},
    {"h265_aac", "mux/h265_aud.hevc", true, "mux/aac48.aac", nullptr, AUDIO_AAC, 48000,
     1024 / 48.0, "aac", "aac"},
    {"h264_mp2", "video/h264_slices4_aud.h264", false, "mux/a.mp2", nullptr, AUDIO_MPEG, 48000,
     1152 / 48.0, "mp2", "mp3"},
    {"h264_alaw", "video/h264_slices4_aud.h264", false, "mux/a.alaw", nullptr, AUDIO_G711A, 8000,
     40.0, nullptr, "alaw"},
    {"h265_mulaw", "mux/h265_aud.hevc", true, "mux/a.mulaw", nullptr, AUDIO_G711U, 8000, 40.0,
     nullptr, "mulaw"},
    {"aac_alone", nullptr, false, "mux/aac48.aac", nullptr, AUDIO_AAC, 48000, 1024 / 48.0, "aac",
     "aac"},
    {"g711_alone", nullptr, false, "mux/a.alaw", nullptr, AUDIO_G711A, 8000, 40.0, nullptr,
     "alaw"},
    {"large_h264", "mux/big.h264", false, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
    {"large_h265", "mux/big.hevc", true, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
    {"aac_44_to_48", "video/h264_slices4_aud.h264", false, "mux/aac44.aac", "mux/aac48.aac",
     AUDIO_AAC, 44100, 1024 / 44.1, "aac", "aac"},
};

struct Target {
  uint32_t target;
  // Selects the transport stream checks (program, PIDs, stream types) and the parser that takes
  // the audio payload back out.
  bool ts;
  const char* ext;
};
const Target kTargets[] = {{IMUX_TARGET_PS, false, "mpg"},
                           {IMUX_TARGET_PS_ALT, false, "mpg"},
                           {IMUX_TARGET_TS, true, "ts"},
                           {IMUX_TARGET_TS_FRAME, true, "ts"}};

// The parameters are indices into kSources and kTargets, which lets the name generator look up
// both rows.
class PeerTable : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(PeerTable, OpensCountsAndDecodes) {
  const Source& s = kSources[std::get<0>(GetParam())];
  const Target& t = kTargets[std::get<1>(GetParam())];
  vt::test::ScratchDir dir;

  std::vector<Bytes> video;
  Bytes video_es;
  if (s.video) {
    video_es = Fixture(s.video);
    // One element per picture: the size of this list is what ffprobe's frame count and the decoded
    // checksums are held against.
    video = vt::test::SplitAnnexB(video_es, s.hevc);
    ASSERT_FALSE(video.empty());
  }
  std::vector<Bytes> audio;
  Bytes audio_es;
  if (s.audio) {
    audio_es = Fixture(s.audio);
    audio = AudioFrames(s, audio_es);
    ASSERT_FALSE(audio.empty());
  }
  std::vector<Bytes> audio2;
  if (s.audio2) {
    Bytes es2 = Fixture(s.audio2);
    audio2 = AudioFrames(s, es2);
    // audio_es becomes both parts joined, because the payload taken from the output is compared in
    // one piece.
    audio_es.insert(audio_es.end(), es2.begin(), es2.end());
  }
  std::vector<SourceFrame> frames = vt::test::Interleave(video, s.hevc, audio, s.audio_ms);
  if (!audio2.empty()) {
    // The second part continues the clock at 48 kHz.
    uint32_t start = frames.empty() ? 0 : frames.back().ms + 22;
    // Times are computed from the index, not summed, so truncation does not add up: frames 1, 2
    // and 3 lie 21, 42 and 64 ms behind start.
    for (size_t i = 0; i < audio2.size(); ++i) {
      SourceFrame f;
      f.data = audio2[i];
      f.ms = start + uint32_t(i * 1024 / 48.0);
      frames.push_back(f);
    }
  }

  FeedConfig cfg;
  cfg.target = t.target;
  cfg.video_codec = s.video ? (s.hevc ? VIDEO_H265 : VIDEO_H264) : 0;
  cfg.audio_codec = s.audio_codec;
  // Set once from the row: the 44.1 kHz row keeps 44100 here while its second part brings 48 kHz
  // frames.
  cfg.sample_rate = s.sample_rate;
  MuxFeed feed(cfg);
  uint32_t n = 0;
  for (const SourceFrame& f : frames) {
    // n has already moved on when the message is printed, so a failure shows the frame's number
    // plus one.
    ASSERT_EQ(IMUX_OK, feed.InputFrame(f, n++)) << n;
    // The output of a frame has to end with "no more" before the next frame goes in; another code
    // here would be an output error.
    ASSERT_EQ(IMUX_E_NO_MORE, feed.last_output()) << n;
  }
  const std::string out = dir.file(std::string("out.") + t.ext);
  const std::string out_h = dir.file(std::string("out_header.") + t.ext);
  Bytes stream = feed.Stream(false);
  ASSERT_TRUE(vt::test::WriteFileBytes(out, stream.data(), stream.size()));
  Bytes with_header = feed.Stream(true);
  ASSERT_TRUE(vt::test::WriteFileBytes(out_h, with_header.data(), with_header.size()));

  for (const std::string& file : {out, out_h}) {
    SCOPED_TRACE(file);
    vt::test::KeyValues kv;
    // -count_frames makes ffprobe decode and fills nb_read_frames; -count_packets fills
    // nb_read_packets even for a stream it cannot decode.
    vt::test::PeerResult r = vt::test::Ffprobe(
        {"-show_streams", "-show_programs", "-count_frames", "-count_packets"}, file, &kv);
    ASSERT_TRUE(r.ok()) << r.err;
    std::vector<std::string> codecs = vt::test::ValuesOf(kv, "codec_name");
    std::vector<std::string> types = vt::test::ValuesOf(kv, "codec_type");
    std::vector<std::string> counts = vt::test::ValuesOf(kv, "nb_read_frames");
    std::vector<std::string> packets = vt::test::ValuesOf(kv, "nb_read_packets");
    // types.size() stands for "not found". The first match wins, so the repeat of a stream under
    // its program is not picked.
    size_t vi = types.size(), ai = types.size();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == "video" && vi == types.size()) vi = i;
      if (types[i] == "audio" && ai == types.size()) ai = i;
    }
    if (s.video) {
      ASSERT_LT(vi, types.size());
      EXPECT_EQ(s.hevc ? "hevc" : "h264", codecs[vi]);
      EXPECT_EQ(std::to_string(video.size()), counts[vi]);
    } else {
      EXPECT_EQ(types.size(), vi) << "no video stream";
    }
    // G.711 in a program stream meets neither branch; its check is the payload comparison further
    // down.
    if (s.ffcodec) {
      ASSERT_LT(ai, types.size());
      EXPECT_EQ(s.ffcodec, codecs[ai]);
      EXPECT_EQ(std::to_string(audio.size() + audio2.size()), counts[ai]);
    } else if (s.audio && t.ts) {
      // Not named, but counted: one packet per frame on the audio PID.
      ASSERT_EQ(size_t(s.video ? 4 : 2), packets.size()) << "streams, then the program's";
      // Video comes first where there is one, so the audio count is at index 1, otherwise at 0.
      EXPECT_EQ(std::to_string(audio.size()), packets[s.video ? 1 : 0]);
    }
    if (t.ts) {
      EXPECT_EQ((std::vector<std::string>{"1"}), vt::test::ValuesOf(kv, "program_num"));
      EXPECT_EQ((std::vector<std::string>{"32"}), vt::test::ValuesOf(kv, "pmt_pid"));
      // The clock travels on the video PID 33 (0x21) and moves to the audio PID 34 (0x22) when
      // there is no video.
      EXPECT_EQ((std::vector<std::string>{s.video ? "33" : "34"}),
                vt::test::ValuesOf(kv, "pcr_pid"));
      // For a transport stream ffprobe's codec_tag is the stream type from the program map, so
      // this checks the map entry even where the codec has no name.
      std::vector<std::string> tags = vt::test::ValuesOf(kv, "codec_tag");
      std::vector<std::string> want;
      if (s.video) want.push_back(s.hevc ? "0x0024" : "0x001b");
      if (s.audio) {
        const char* tag = s.audio_codec == AUDIO_AAC    ? "0x000f"
                          : s.audio_codec == AUDIO_MPEG ? "0x0003"
                          : s.audio_codec == AUDIO_G711A ? "0x0090"
                                                         : "0x0091";
        want.push_back(tag);
      }
      // Streams, then the program's streams again.
      std::vector<std::string> once = want;
      // The copy in once is needed: a vector must not insert a range of its own elements into
      // itself.
      want.insert(want.end(), once.begin(), once.end());
      EXPECT_EQ(want, tags);
    }
  }

  // Payload of the audio stream, reassembled here: G.711 is not decoded.
  if (s.audio) {
    size_t pes = 0;
    // 0x22 is the audio PID and 0xC0 the first MPEG audio stream id. pes receives the packet
    // count, which must be one per source frame.
    Bytes a = t.ts ? vt::test::TsStreamPayload(stream, 0x22, &pes)
                   : vt::test::PsStreamPayload(stream, 0xC0, &pes);
    EXPECT_EQ(audio_es, a);
    EXPECT_EQ(audio.size() + audio2.size(), pes);
  }

  // Decoded pictures and sound equal the sources'; packet sizes equal the frames'.
  const std::string src_v = dir.file(s.hevc ? "src.hevc" : "src.h264");
  if (s.video) {
    ASSERT_TRUE(vt::test::WriteFileBytes(src_v, video_es.data(), video_es.size()));
    std::vector<std::string> want = vt::test::FrameMd5(src_v, "v");
    EXPECT_EQ(video.size(), want.size());
    EXPECT_EQ(want, vt::test::FrameMd5(out, "v"));
    std::vector<std::string> sizes = PacketSizes(src_v, "v:0");
    EXPECT_EQ(video.size(), sizes.size());
    // Equal sizes show that no byte was added to or lost from a picture, which equal decoded
    // pictures alone would not.
    EXPECT_EQ(sizes, PacketSizes(out, "v:0"));
  }
  // The row that changes its rate midway is left to the frame count and payload checks above.
  if (s.ffcodec && !s.audio2) {
    const std::string src_a = dir.file("src.audio");
    ASSERT_TRUE(vt::test::WriteFileBytes(src_a, audio_es.data(), audio_es.size()));
    EXPECT_EQ(StreamMd5(src_a, "0:a", {"-f", s.raw_format}), StreamMd5(out, "0:a"));
  }
  // G.711 has no decoder behind these containers here: only the video is
  // decoded then.
  if (s.ffcodec || s.video) {
    // At level "warning" a decoder or demuxer complaint lands in r.err, and each line that is not
    // filtered out below fails the test.
    std::vector<std::string> argv{"ffmpeg", "-v", "warning", "-err_detect", "crccheck", "-i", out};
    // Without -map ffmpeg would also select the audio stream that it cannot decode.
    if (!s.ffcodec) argv.insert(argv.end(), {"-map", "0:v"});
    argv.insert(argv.end(), {"-f", "null", "-"});
    vt::test::PeerResult r = vt::test::RunPeer(argv);
    EXPECT_TRUE(r.ok());
    std::string err;
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) {
      // What the probe says of the G.711 stream it cannot name.
      if (!s.ffcodec && (line.find("stream 1") != std::string::npos ||
                         line.find("[mp2 @") != std::string::npos ||
                         line.find("Consider increasing") != std::string::npos))
        continue;
      err += line + "\n";
    }
    EXPECT_EQ("", err);
  }
}

// Ten sources by four targets give 40 tests. Range leaves out its end, so new table rows join by
// themselves.
INSTANTIATE_TEST_SUITE_P(
    Mpeg2, PeerTable,
    ::testing::Combine(::testing::Range(0, int(std::size(kSources))),
                       ::testing::Range(0, int(std::size(kTargets)))),
    [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
      return std::string(kSources[std::get<0>(i.param)].name) + "_target" +
             std::to_string(kTargets[std::get<1>(i.param)].target);
    });

TEST(Mpeg2Peer, SixHundredFramesNumberedFromZero) {
  Bytes es = Fixture("video/h264_slices4_aud.h264");
  std::vector<Bytes> units = vt::test::SplitAnnexB(es, false);
  FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  MuxFeed feed(cfg);
  for (uint32_t i = 0; i < 600; ++i) {
    // The fixture's pictures are repeated in a circle. Key flags come from the data, so they stay
    // right across the wrap, while number and time keep rising to 599 and 23960 ms.
    SourceFrame f;
    f.data = units[i % units.size()];
    f.video = true;
    f.key = vt::test::IsKeyUnit(f.data, false);
    f.ms = i * 40;
    ASSERT_EQ(IMUX_OK, feed.InputFrame(f, i));
  }
  vt::test::ScratchDir dir;
  Bytes s = feed.Stream(false);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("600.mpg"), s.data(), s.size()));
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-show_streams", "-count_frames"}, dir.file("600.mpg"), &kv).ok());
  EXPECT_EQ((std::vector<std::string>{"600"}), vt::test::ValuesOf(kv, "nb_read_frames"));
}

TEST(Mpeg2Peer, RandomPieceModeCutsDecodeAlike) {
  Bytes es = Fixture("video/h264_slices4_aud.h264");
  std::vector<Bytes> units = vt::test::SplitAnnexB(es, false);
  // The seed is fixed and the standard defines this generator's sequence, so the cuts are the same
  // on each run.
  std::mt19937 rng(4242);
  FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  cfg.options.push_back(IMUX_OPTION_PS_PIECE_MODE);
  MuxFeed feed(cfg);
  for (uint32_t i = 0; i < units.size(); ++i) {
    const Bytes& u = units[i];
    bool key = vt::test::IsKeyUnit(u, false);
    size_t off = 0;
    while (off < u.size()) {
      // At least 1 byte, so the loop ends, and at most 30000 or what is left of the picture.
      size_t len = std::min(u.size() - off, size_t(1 + rng() % 30000));
      // The pieces of one picture share type, time and number; the piece mode alone tells them
      // apart.
      MuxFramePara p = feed.BasePara();
      p.dwFrameType = key ? FRAME_TYPE_I : FRAME_TYPE_P;
      p.dwTimeStamp = i * 40;
      p.dwFrameNum = i;
      MuxFrameExtra x{};
      bool first = off == 0, last = off + len == u.size();
      // 4 is a picture in one piece, otherwise 1 opens, 2 continues and 3 closes it. 70000 bytes
      // cut as 30000, 30000 and 10000 go in as 1, 2, 3.
      x.byPieceMode = first && last ? 4 : first ? 1 : last ? 3 : 2;
      ASSERT_EQ(IMUX_OK, feed.Input(&p, Bytes(u.begin() + off, u.begin() + off + len), &x));
      off += len;
    }
  }
  vt::test::ScratchDir dir;
  Bytes s = feed.Stream(false);
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("pieces.mpg"), s.data(), s.size()));
  ASSERT_TRUE(vt::test::WriteFileBytes(dir.file("src.h264"), es.data(), es.size()));
  EXPECT_EQ(vt::test::FrameMd5(dir.file("src.h264"), "v"), vt::test::FrameMd5(dir.file("pieces.mpg"), "v"));
}

}  // namespace
