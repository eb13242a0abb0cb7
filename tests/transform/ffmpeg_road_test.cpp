// Sources only FFmpeg reads, through the transform proxy's FFmpeg road in
// file mode and in stream mode (64 KiB pieces), into PS, TS and MP4;
// ffprobe and ffmpeg check what comes out against the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TransformProxy.h"
#include "files.h"
#include "peer.h"
#include "ps_fixture.h"

namespace {

using vt::test::FixturePath;

std::string Fixture(const std::string& name) { return FixturePath("ffmpeg/" + name); }

// The result of each step, 0 for success. A step that was not reached also reads 0, so check
// inspect and init before relying on the later fields.
struct Converted {
  uint32_t inspect = 0, init = 0, start = 0, input = 0, stop = 0;
  bool finished = false;
};

// The source recognised by the FFmpeg inspection, converted by one proxy.
Converted Convert(const std::string& src, uint32_t target, bool stream, const std::string& out) {
  Converted c;
  CTransformProxy p;
  p.SetHandle(&p);
  // Output is captured until the end of the function, which therefore has a single exit; an early
  // return would leave the capture running and upset the next one.
  testing::internal::CaptureStdout();
  c.inspect = p.FFmpegInspect(nullptr, 0, src.c_str());
  TransInfo t{};
  FFmpegInspectInfo info{};
  if (c.inspect == 0) {
    // The record as the inspection leaves it in the proxy's source record.
    bool ok = false;
    (void)ok;
    FFmpeg_Inspect_File(src.c_str(), &info, nullptr);
    // On this road the FFmpeg inspection record takes the place of the media header. It is
    // declared outside the block so that it is still there during Start, input and Stop.
    t.pMediaHeader = reinterpret_cast<uint8_t*>(&info);
    t.dwHeaderLen = 568;
    t.enTgtType = target;
    c.init = p.InitSource(&t);
  }
  if (c.inspect == 0 && c.init == 0) {
    if (!stream) {
      c.start = p.Start(src.c_str(), out.c_str());
      // Waits for roughly 30 seconds at most. If 100 % does not come, finished stays false and the
      // proxy is stopped all the same.
      for (int i = 0; i < 3000 && c.start == 0; ++i) {
        uint32_t percent = 0;
        if (p.GetTransPercent(&percent) == 0 && percent == 100) {
          c.finished = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      // A null source path selects stream mode; the data then come through InputData.
      c.start = p.Start(nullptr, out.c_str());
      bool ok = false;
      const std::vector<uint8_t> data = vt::test::ReadFileBytes(src, &ok);
      // The first refusal ends the loop and its code is kept. The last piece may be shorter:
      // 150000 bytes go in as 65536, 65536 and 18928.
      for (size_t at = 0; ok && at < data.size() && c.input == 0; at += 65536) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - at));
        c.input = p.InputData(0, const_cast<uint8_t*>(data.data() + at), n);
      }
      // In stream mode this says only that the source could be read; whether the proxy accepted it
      // is told by input and stop.
      c.finished = ok;
    }
    // Stop is part of the conversion, as it feeds data still held below the threshold, so the
    // target is complete only after it.
    c.stop = p.Stop();
  }
  testing::internal::GetCapturedStdout();
  return c;
}

// What is compared between source and target. The rate is kept as ffprobe's fraction and turned
// into a number by Rate.
struct Streams {
  uint32_t video_packets = 0, audio_streams = 0, sample_rate = 0, channels = 0;
  std::string rate;
};

// Walks ffprobe's flat list of keys, where each "index" opens a new stream and "codec_type" tells
// whose values follow. With first_video_only, later video streams are not counted, which suits a
// source of which one video is converted; for a target all are summed, so a surplus stream shows.
Streams Probe(const std::string& file, bool first_video_only) {
  Streams s;
  vt::test::KeyValues kv;
  std::vector<std::string> args = {"-count_packets", "-show_entries",
                                   "stream=index,codec_type,nb_read_packets,avg_frame_rate,sample_rate,channels"};
  EXPECT_TRUE(vt::test::Ffprobe(args, file, &kv).ok()) << file;
  std::string type;
  bool video_done = false;
  // A transport stream lists its streams again under its program.
  std::vector<std::string> seen;
  bool repeat = false;
  for (const auto& [k, v] : kv) {
    if (k == "index") {
      // An index seen before marks a repeated listing, and its keys are skipped until the next
      // index. Without this, packets and audio streams of a transport stream would count twice.
      repeat = std::find(seen.begin(), seen.end(), v) != seen.end();
      seen.push_back(v);
    }
    if (repeat) continue;
    if (k == "codec_type") type = v;
    // The packet count sets video_done, and ffprobe prints it after the average rate, so the rate
    // kept is that of the first video stream.
    if (type == "video" && k == "avg_frame_rate" && !video_done) s.rate = v;
    if (type == "video" && k == "nb_read_packets" && !(first_video_only && video_done)) {
      s.video_packets += static_cast<uint32_t>(std::stoul(v));
      video_done = true;
    }
    // The increment inside the condition counts every audio stream that has a sample rate, while
    // the value is taken from the first alone.
    if (type == "audio" && k == "sample_rate" && s.audio_streams++ == 0) s.sample_rate = std::stoul(v);
    if (type == "audio" && k == "channels" && s.channels == 0) s.channels = std::stoul(v);
  }
  return s;
}

// One source and what to expect of it. Entry i of audio_streams belongs to entry i of targets, so
// both lists need the same length.
struct Source {
  const char* file;
  std::vector<uint32_t> targets;
  // Audio the target carries (MP4 takes no MPEG audio).
  std::vector<uint32_t> audio_streams;
  double rate;  // average frame rate of an MP4 target; 0: not checked
  bool video_checked = true;  // the peers read the video of every target
};

// The source with two audio streams still expects one in each target, since a single audio stream
// is carried. The MPEG audio source expects none in MP4.
const Source kSources[] = {
    {"h264_aac.mkv", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h265_aac.mkv", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h264_30fps.mkv", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 30.0},
    {"h264_two_audio.mkv", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h264_mp2.nut", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 0}, 25.0},
    {"h264_aac.mov", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h264_aac_frag.mp4", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h264_aac.flv", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    {"h264_aac.ts", {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}, {1, 1, 1}, 25.0},
    // MJPEG and G.711 use the system's own stream types, which the peers do
    // not read.
    {"mjpeg_alaw.mkv", {SYSTEM_PS, SYSTEM_TS}, {0, 0}, 0.0, false},
};

// MD5 of each video packet, as ffprobe reads them.
std::vector<std::string> PacketHashes(const std::string& file, const std::vector<std::string>& input_opts) {
  std::vector<std::string> args = {"ffprobe", "-v", "error"};
  // Options for the input have to stand before the file name; "-f mjpeg", for example, tells
  // ffprobe how to read a bare picture stream.
  args.insert(args.end(), input_opts.begin(), input_opts.end());
  for (const char* a : {"-select_streams", "v:0", "-show_packets", "-show_data_hash", "MD5", "-show_entries",
                        "packet=data_hash", "-of", "default=noprint_wrappers=1"})
    args.emplace_back(a);
  args.push_back(file);
  const vt::test::PeerResult r = vt::test::RunPeer(args);
  EXPECT_TRUE(r.ok()) << r.err;
  return vt::test::ValuesOf(vt::test::ParseKeyValues(r.out), "data_hash");
}

// Turns a fraction into a number: "30000/1001" gives about 29.97. Text without a slash, or a zero
// denominator such as "0/0", gives 0.
double Rate(const std::string& ratio) {
  const size_t slash = ratio.find('/');
  if (slash == std::string::npos) return 0;
  const double den = std::stod(ratio.substr(slash + 1));
  return den == 0 ? 0 : std::stod(ratio.substr(0, slash)) / den;
}

// Lets GoogleTest name the source in its messages in place of a dump of the structure's bytes.
void PrintTo(const Source& s, std::ostream* os) { *os << s.file; }

class FFmpegRoad : public testing::TestWithParam<Source> {};

// The source is measured once, then each target is made in both modes and held against the same
// measurements, so the two modes are also compared with each other.
TEST_P(FFmpegRoad, ConvertsInBothModes) {
  const Source& s = GetParam();
  const std::string src = Fixture(s.file);
  const Streams source = Probe(src, true);
  // There are two yardsticks: frame checksums where the peers can read the target's video, and
  // packet hashes where the pictures have to be taken back out with the library's demuxer first.
  const std::vector<std::string> source_md5 = s.video_checked ? vt::test::FrameMd5(src, "v:0") : std::vector<std::string>{};
  const std::vector<std::string> source_hashes = s.video_checked ? std::vector<std::string>{} : PacketHashes(src, {});
  // Makes sure the hash list is complete; an empty list would otherwise match a target from which
  // no pictures were read.
  if (!s.video_checked) ASSERT_EQ(source_hashes.size(), source.video_packets);
  vt::test::ScratchDir scratch;
  for (size_t i = 0; i < s.targets.size(); ++i) {
    for (bool stream : {false, true}) {
      const uint32_t target = s.targets[i];
      SCOPED_TRACE(std::string(stream ? "stream" : "file") + " mode, target " + std::to_string(target));
      const std::string out = scratch.file(std::to_string(target) + (stream ? "_stream" : "_file"));
      const Converted c = Convert(src, target, stream, out);
      // These three have to pass before anything else is judged, because the later fields mean
      // nothing if the conversion never began.
      ASSERT_EQ(c.inspect, 0u);
      ASSERT_EQ(c.init, 0u);
      ASSERT_EQ(c.start, 0u);
      EXPECT_EQ(c.input, 0u);
      EXPECT_EQ(c.stop, 0u);
      EXPECT_TRUE(c.finished);
      bool ok = false;
      const std::vector<uint8_t> written = vt::test::ReadFileBytes(out, &ok);
      EXPECT_GT(written.size(), 10000u);
      if (!s.video_checked) {
        // The library's own demuxer reads the pictures back; ffprobe hashes
        // them beside the source's packets.
        const idmxtest::FeedResult back =
            target == SYSTEM_PS ? idmxtest::FeedPs(written, {}) : idmxtest::FeedTs(written, {});
        std::vector<uint8_t> pictures;
        // Audio frames are left out, and the pictures are joined in order, which makes a plain
        // MJPEG file with one packet per picture.
        for (const idmxtest::Frame& f : back.frames)
          if (f.codec == VIDEO_MJPEG) pictures.insert(pictures.end(), f.data.begin(), f.data.end());
        const std::string mjpeg = out + ".mjpeg";
        ASSERT_TRUE(vt::test::WriteFileBytes(mjpeg, pictures.data(), pictures.size()));
        EXPECT_EQ(PacketHashes(mjpeg, {"-f", "mjpeg"}), source_hashes);
        // The checks below need peers that understand the stream types, so this source is done
        // here.
        continue;
      }
      const Streams got = Probe(out, false);
      EXPECT_EQ(got.video_packets, source.video_packets);
      EXPECT_EQ(got.audio_streams, s.audio_streams[i]);
      // Without audio in the target, Probe leaves both values at 0, and a comparison with the
      // source would fail.
      if (s.audio_streams[i] != 0) {
        EXPECT_EQ(got.sample_rate, source.sample_rate);
        EXPECT_EQ(got.channels, source.channels);
      }
      // The MP4 target keeps millisecond times: its average rate is the
      // source's to within a frame's rounding.
      if (target == SYSTEM_MPEG4 && s.rate != 0) EXPECT_NEAR(Rate(got.rate), s.rate, s.rate * 0.001) << got.rate;
      EXPECT_EQ(vt::test::FrameMd5(out, "v"), source_md5);
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "h264_aac.mkv"
// becomes "h264_aac_mkv".
INSTANTIATE_TEST_SUITE_P(FFmpegSources, FFmpegRoad, testing::ValuesIn(kSources),
                         [](const testing::TestParamInfo<Source>& info) {
                           std::string n = info.param.file;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// The refusal comes from the inspection itself, before a source is set up or a target opened.
TEST(FFmpegRoadRefusals, VideoTheRoadDoesNotCarry) {
  for (const char* name : {"mpeg2.mkv", "vp9.mkv"}) {
    CTransformProxy p;
    testing::internal::CaptureStdout();
    const uint32_t code = p.FFmpegInspect(nullptr, 0, Fixture(name).c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, VELTRA_E_SUPPORT) << name;
  }
}

TEST(FFmpegRoadRefusals, FieldCodedH264) {
  vt::test::ScratchDir scratch;
  const std::string src = Fixture("h264_mbaff.mkv");
  // The file road reads on to the end and writes no video.
  const Converted file = Convert(src, SYSTEM_PS, false, scratch.file("file.ps"));
  EXPECT_EQ(file.stop, 0u);
  EXPECT_TRUE(file.finished);
  bool ok = false;
  const std::vector<uint8_t> out = vt::test::ReadFileBytes(scratch.file("file.ps"), &ok);
  // Looks for the start code 00 00 01 E0, which opens a packet of the first video stream in a
  // program stream. The bound keeps all four bytes inside the data, and an empty file passes.
  for (size_t i = 0; i + 4 <= out.size(); ++i)
    ASSERT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && out[i + 3] == 0xE0) << "a video packet";
  // The stream road gives up on the source, at the latest when Stop feeds it.
  const Converted stream = Convert(src, SYSTEM_PS, true, scratch.file("stream.ps"));
  // Which call reports the failure depends on how much data is held before the bridge sees it, so
  // either one will do.
  EXPECT_TRUE(stream.input != 0 || stream.stop != 0);
}

// Handles on this road converting at once, each stopped while its worker
// still reads.
TEST(FFmpegRoadThreads, EightHandlesStoppedMidRun) {
  vt::test::ScratchDir scratch;
  const std::string src = Fixture("h264_aac.mkv");
  FFmpegInspectInfo info{};
  // Standard output belongs to the whole process, so one capture surrounds all the threads;
  // captures inside them would collide.
  testing::internal::CaptureStdout();
  ASSERT_EQ(FFmpeg_Inspect_File(src.c_str(), &info, nullptr), 0u);
  std::vector<std::thread> threads;
  // Starts with a value that is not success, so a thread that stored nothing is noticed. Each
  // thread writes only its own element, which needs no lock.
  std::vector<uint32_t> results(8, 0xFFFFFFFFu);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it; everything else is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      CTransformProxy p;
      // A copy for each thread, since TransInfo passes a pointer that is not const; the shared
      // record is only read.
      FFmpegInspectInfo mine = info;
      TransInfo t{};
      t.pMediaHeader = reinterpret_cast<uint8_t*>(&mine);
      t.dwHeaderLen = 568;
      t.enTgtType = i % 2 == 0 ? SYSTEM_TS : SYSTEM_MPEG4;
      uint32_t r = p.InitSource(&t);
      if (r == 0) r = p.Start(src.c_str(), scratch.file("out" + std::to_string(i)).c_str());
      // The delays run from 5 ms for the first handle to 26 ms for the last, so the stops fall at
      // different points of the work.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * i));
      uint32_t percent = 0;
      // Asked before Stop, because a stopped manager answers this query with VELTRA_E_STOP.
      if (r == 0) r = p.GetTransPercent(&percent);
      if (r == 0) r = p.Stop();
      results[i] = r;
    });
  }
  for (std::thread& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], 0u) << i;
}

// What only the own demuxers serve is refused on this road, never run on a
// manager it does not have.
TEST(FFmpegRoadRefusals, ControlsOfTheOwnDemuxers) {
  CTransformProxy p;
  testing::internal::CaptureStdout();
  ASSERT_EQ(p.FFmpegInspect(nullptr, 0, Fixture("h264_aac.mkv").c_str()), 0u);
  testing::internal::GetCapturedStdout();
  FFmpegInspectInfo info{};
  TransInfo t{};
  // Only the address is stored here. The record is filled by the inspection below, which has to
  // happen before InitSource reads it.
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&info);
  t.dwHeaderLen = 568;
  t.enTgtType = SYSTEM_PS;
  testing::internal::CaptureStdout();
  FFmpeg_Inspect_File(Fixture("h264_aac.mkv").c_str(), &info, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(p.InitSource(&t), 0u);
  const uint8_t key[16] = {1, 2, 3};
  SeekInfo seek{};
  // Seeking, clearing the buffer and switching off packing are refused as a failed precondition,
  // even though the source was set up successfully.
  EXPECT_EQ(p.SeekEx(&seek), VELTRA_E_PRECONDITION);
  EXPECT_EQ(p.ClearBuffer(), VELTRA_E_PRECONDITION);
  EXPECT_EQ(p.NoPack(1), VELTRA_E_PRECONDITION);
  // The same key and length, 16 bytes given as 128 bits, are refused for decryption and accepted
  // for encryption, so it is the direction that decides.
  EXPECT_EQ(p.SetEncryptKey(DECRYPT_AES128, key, 128), VELTRA_E_SUPPORT);
  EXPECT_EQ(p.SetEncryptKey(ENCRYPT_AES128, key, 128), VELTRA_OK);
}

}  // namespace
