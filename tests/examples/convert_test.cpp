// veltrane_convert as a user runs it: names and numbers, usage errors,
// failures told by the exit status, and fragmented MP4 written from the
// callbacks that ffmpeg decodes to the source's frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "peer.h"
#include "ps_fixture.h"

namespace {

using vt::test::FixturePath;
using vt::test::RunPeer;
using vt::test::ScratchDir;

vt::test::PeerResult Convert(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VT_CONVERT};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunPeer(argv, 300);
}

TEST(ConvertProgram, ArgumentLines) {
  ScratchDir dir;
  const std::string ts = FixturePath("stream/ts_h264_aac.ts");
  const std::string ps = FixturePath("stream/ps_h264_aac.ps");
  const std::string empty = dir.file("zeros.ts");
  const std::vector<uint8_t> zeros(64 * 1024, 0);
  ASSERT_TRUE(vt::test::WriteFileBytes(empty, zeros.data(), zeros.size()));
  const std::string out = dir.file("out.mp4");
  const std::string nowhere = dir.file("missing/out.mp4");
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    const char* word;  // in the standard output or the standard error
  } rows[] = {
      {{ts, out, "ts", "mp4", "h264", "aac"}, 0, "video 100 frames"},
      {{ts, out, "3", "0x5", "0x100", "0x2001"}, 0, "video 100 frames"},
      {{"-f", ts, out, "ts", "mp4-front"}, 0, "video 100 frames"},
      {{ps, dir.file("out.ts"), "ps", "ts", "h264", "aac", "--packet-size", "2048"}, 0, "audio"},
      {{"--resplit", ps, out, "ps", "mp4-reserved"}, 0, "video"},
      // ffmpeg's program stream: packets across frames, re-split into all 50
      // pictures; its MPEG audio is left out of MP4.
      {{"--resplit", FixturePath("mpeg2/h264_mp2_map.mpg"), out, "ps", "mp4", "h264", "mp2"}, 0,
       "video 50 frames (72203 bytes), audio 0 frames"},
      {{"--help"}, 0, "mp4-reserved"},
      {{ts, out, "ts", "mp5"}, 2, "'mp5'"},
      {{ts, out, "mpeg", "mp4"}, 2, "'mpeg'"},
      {{ts, out, "ts", "mp4", "h266"}, 2, "'h266'"},
      {{ts, out, "ts", "mp4", "h264", "opus"}, 2, "'opus'"},
      {{ts, out, "ts", "mp4", "h264", "aac", "extra"}, 2, "'extra'"},
      {{"--nope", ts, out, "ts", "mp4"}, 2, "'--nope'"},
      {{"--rate", "8k", ts, out, "ts", "mp4"}, 2, "'8k'"},
      {{"--bits"}, 2, "'--bits'"},
      {{ts, out}, 2, "usage:"},
      {{dir.file("none.ts"), out, "ts", "mp4"}, 1, "cannot open"},
      {{"-f", dir.file("none.ts"), out, "ts", "mp4"}, 1, "VELTRA_E_FILE"},
      {{ts, nowhere, "ts", "mp4"}, 1, "VELTRA_E_FILE"},
      {{ts, nowhere, "ts", "fmp4"}, 1, "cannot create"},
      {{empty, out, "ts", "mp4"}, 1, "nothing was written"},
      {{"-f", empty, out, "ts", "ps"}, 1, "nothing was written"},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    const auto run = Convert(r.args);
    ASSERT_TRUE(run.ran && !run.timed_out) << line;
    EXPECT_EQ(run.exit_code, r.exit_code) << line << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(r.word), std::string::npos) << line << "\n" << run.out << run.err;
    // Progress goes to a terminal only; a good run says nothing on stderr.
    if (r.exit_code == 0) {
      EXPECT_EQ(run.err, "") << line;
    }
  }
}

TEST(ConvertProgram, HelpNamesTheProgramAndEveryName) {
  const auto run = Convert({"--help"});
  ASSERT_TRUE(run.ok()) << run.err;
  EXPECT_NE(run.out.find("usage: veltrane_convert "), std::string::npos) << run.out;
  for (const char* name : {"ps", "ts", "mp4-front", "fmp4", "wav", "raw", "h265", "alaw", "ulaw", "none", "0x2001"})
    EXPECT_NE(run.out.find(std::string(" ") + name + " "), std::string::npos) << name;
}

// Target 12 is assembled by the program from the callbacks; ffmpeg decodes it
// to the source's pictures and sound, in stream mode and in file mode.
TEST(ConvertProgram, FragmentedMp4FromTheCallbacksDecodesToTheSourceFrames) {
  const std::string src = FixturePath("stream/ts_h264_aac.ts");
  const auto video = vt::test::FrameMd5(src, "v");
  const auto audio = vt::test::FrameMd5(src, "a");
  ASSERT_EQ(video.size(), 100u);
  for (const char* mode : {"", "-f"}) {
    ScratchDir dir;
    std::vector<std::string> args;
    if (*mode) args.push_back(mode);
    for (const std::string& a : {src, dir.file("out.mp4"), std::string("ts"), std::string("fmp4")}) args.push_back(a);
    const auto run = Convert(args);
    ASSERT_TRUE(run.ok()) << mode << run.out << run.err;
    EXPECT_EQ(vt::test::FrameMd5(dir.file("out.mp4"), "v"), video) << mode;
    EXPECT_EQ(vt::test::FrameMd5(dir.file("out.mp4"), "a"), audio) << mode;
  }
}

// G.711 carries no parameters of its own: a program stream whose map names
// A-law without descriptors takes rate, channels and bits from the media
// header the options fill; what the header leaves out is G.711's own 8 bits.
TEST(ConvertProgram, G711TakesItsParametersFromTheMediaHeader) {
  ScratchDir dir;
  const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(FixturePath("ps/h265_alaw.ts")));
  const auto ps = idmxtest::WritePs(pes, idmxtest::PsOptions());
  const std::string src = dir.file("h265_alaw.ps");
  ASSERT_TRUE(vt::test::WriteFileBytes(src, ps.bytes.data(), ps.bytes.size()));
  const std::vector<std::string> fields{"--rate", "8000", "--channels", "1", "--bits", "8"};
  for (const char* target : {"wav", "mp4"}) {
    const std::string out = dir.file(std::string("out.") + target);
    std::vector<std::string> args = fields;
    for (const std::string& a : {src, out, std::string("ps"), std::string(target), std::string("h265"),
                                 std::string("alaw")})
      args.push_back(a);
    const auto run = Convert(args);
    ASSERT_TRUE(run.ok()) << target << run.out << run.err;
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", "a", "-show_streams"}, out, &kv).ok()) << target;
    EXPECT_EQ(vt::test::ValuesOf(kv, "codec_name"), std::vector<std::string>{"pcm_alaw"}) << target;
    EXPECT_EQ(vt::test::ValuesOf(kv, "sample_rate"), std::vector<std::string>{"8000"}) << target;
    EXPECT_EQ(vt::test::ValuesOf(kv, "channels"), std::vector<std::string>{"1"}) << target;
  }
  const std::string nobits = dir.file("nobits.wav");
  const auto run = Convert({src, nobits, "ps", "wav", "h265", "alaw", "--rate", "8000"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", "a", "-show_streams"}, nobits, &kv).ok());
  EXPECT_EQ(vt::test::ValuesOf(kv, "bits_per_sample"), std::vector<std::string>{"8"});
}

}  // namespace
