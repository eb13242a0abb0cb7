// The FFmpeg demux bridge over the real FFmpeg 5.1 libraries: loading by
// soname and from a directory, ADTS and time units, the interlace check,
// start times, withholding, progress, and the stream-mode failure road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "FFmpegDemux.h"
#include "bitstream/bit_io.h"
#include "ff_test_util.h"
#include "files.h"
#include "peer.h"

namespace {

using fftest::MappedUnder;
using fftest::Time16;

using vt::test::FixturePath;

std::string Fixture(const char* name) { return FixturePath(std::string("ffmpeg/") + name); }

// A null directory and an empty one must behave alike. Loading prints a line to stdout, which is
// captured so that its text can be checked; only the major version is pinned.
TEST(FFmpegBridgeLoad, NoDirectoryUsesTheSystemSearch) {
  for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
    CFFmpegDemux d;
    testing::internal::CaptureStdout();
    const uint32_t code = d.LoadLibraries(dir, dir != nullptr ? 0 : 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("FFMPEG_DEMX: libavformat.so.59 load OK, version: 59."), std::string::npos) << out;
    EXPECT_EQ(FFMPEG_DEMX_CheckLibPath(dir, 0), 0u);
  }
}

// Copies, not links: the program already holds the system's files, and a
// link to one of them would be that same library.
TEST(FFmpegBridgeLoad, DirectoryOfCopiesLoadsFromIt) {
  vt::test::ScratchDir scratch;
  for (const char* lib : {"libavformat.so.59", "libavcodec.so.59", "libavutil.so.57"}) {
    const std::string target = fftest::SystemLibPath(lib);
    ASSERT_FALSE(target.empty()) << lib;
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(target, scratch.file(lib), ec)) << ec.message();
  }
  CFFmpegDemux d;
  testing::internal::CaptureStdout();
  const uint32_t code = d.LoadLibraries(scratch.path().c_str(), static_cast<int32_t>(scratch.path().size()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0u);
  // One mapping for each of the three copies: had the loader reused a library the program already
  // holds, its path would lie outside the folder and the count would fall short.
  EXPECT_EQ(MappedUnder(scratch.path()), 3);
  // Unloaded while the copies still exist; the scratch folder is declared first and so goes last.
  d.FreeLibraries();
}

// Traces the seven header bytes. In the first case 371 bytes plus the header make 378: byte 4
// holds 378 >> 3 = 0x2F, and the low three bits, 010, lead byte 5, giving 0x5F. Byte 2, 0x50, is
// AAC LC with rate index 4.
TEST(FFmpegBridgeUnits, AdtsHeader) {
  struct Case {
    uint32_t rate, channels, payload;
    std::vector<uint8_t> asc;
    std::vector<uint8_t> want;
  } cases[] = {
      {44100, 2, 371, {}, {0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
      // A rate outside the table takes 16 kHz's index 8.
      {50000, 2, 371, {}, {0xFF, 0xF9, 0x60, 0x80, 0x2F, 0x5F, 0xFC}},
      // All three channel-configuration bits: six channels are configuration 6.
      {48000, 6, 100, {}, {0xFF, 0xF9, 0x4D, 0x80, 0x0D, 0x7F, 0xFC}},
      // Profile, index and configuration from an AudioSpecificConfig (Main, 32 kHz, mono).
      {44100, 2, 100, {0x0A, 0x88}, {0xFF, 0xF9, 0x14, 0x40, 0x0D, 0x7F, 0xFC}},
  };
  for (const Case& c : cases) {
    uint8_t out[7] = {0};
    // The length passed counts the header itself. Without an AudioSpecificConfig the rate and
    // channel arguments decide; in the last case the config overrules 44100 Hz and two channels.
    ASSERT_EQ(CFFmpegDemux::BuildAdtsHeader(out, c.payload + 7, c.rate, c.channels, c.asc.empty() ? nullptr : c.asc.data(),
                                            static_cast<uint32_t>(c.asc.size())),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), c.want) << c.rate << " Hz, " << c.channels << " channels";
  }
  EXPECT_EQ(CFFmpegDemux::BuildAdtsHeader(nullptr, 10, 44100, 2, nullptr, 0), 0x80000001u);
}

// The result is value * num * 1000 / den, so 900000 ticks of 1/90000 s are 10000 ms. A zero on
// either side of the time base yields 0 instead of a division by zero.
TEST(FFmpegBridgeUnits, MillisecondsOfATimeBase) {
  EXPECT_EQ(CFFmpegDemux::ToMilliseconds(900000, AVRational{1, 90000}), 10000u);
  EXPECT_EQ(CFFmpegDemux::ToMilliseconds(1001, AVRational{1, 1000}), 1001u);
  EXPECT_EQ(CFFmpegDemux::ToMilliseconds(900000, AVRational{0, 90000}), 0u);
  EXPECT_EQ(CFFmpegDemux::ToMilliseconds(900000, AVRational{1, 0}), 0u);
}

// In the first row 30 is too far from 5 and is held back, 12 is a small step from 5, and 25 a
// small step from 12. In the last row 9 would go backwards and 50 is a lone jump, so both answer
// 10.
TEST(FFmpegBridgeUnits, ProgressTakesSmallStepsAndConfirmedJumps) {
  struct Case {
    std::vector<uint32_t> readings, answers;
  } cases[] = {
      {{5, 30, 12, 25}, {5, 5, 12, 25}},
      // A jump seen twice in a row is real: progress no longer sticks.
      {{5, 30, 55}, {5, 5, 55}},
      {{10, 9, 50, 12}, {10, 10, 10, 12}},
  };
  for (const Case& c : cases) {
    // The caller owns this state and it carries from one reading to the next, so each row starts
    // again from zero.
    uint32_t last = 0, prev = 0;
    std::vector<uint32_t> got;
    for (uint32_t r : c.readings) got.push_back(CFFmpegDemux::StepProgress(&last, &prev, r));
    EXPECT_EQ(got, c.answers);
  }
}

// ---- SPS ----

// The SPS unit of a raw H.264 stream, from its start code to the next one.
std::vector<uint8_t> FirstSps(const std::vector<uint8_t>& s) {
  // Type 7 in the low five bits of the NAL header marks an SPS. The bound leaves room for that
  // header and at least one byte after it.
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 7) {
      size_t end = i + 4;
      while (end + 3 <= s.size() && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] == 1)) ++end;
      // With no further start code the unit runs to the end of the buffer.
      if (end + 3 > s.size()) end = s.size();
      // A zero before 00 00 01 belongs to a four-byte start code and is kept with the unit.
      const size_t begin = i > 0 && s[i - 1] == 0 ? i - 1 : i;
      return std::vector<uint8_t>(s.begin() + begin, s.begin() + end);
    }
  }
  // An empty result fails the size check of the caller before any parsing is tried.
  return {};
}

TEST(FFmpegSps, EncodedStreamsAgainstFfprobe) {
  for (const char* name : {"sps_baseline.h264", "sps_main.h264", "sps_high.h264", "sps_high444.h264",
                           "sps_mbaff.h264"}) {
    SCOPED_TRACE(name);
    bool ok = false;
    const std::vector<uint8_t> stream = vt::test::ReadFileBytes(Fixture(name), &ok);
    ASSERT_TRUE(ok);
    const std::vector<uint8_t> sps = FirstSps(stream);
    ASSERT_GE(sps.size(), 5u);
    vt::test::KeyValues kv;
    // ffprobe is the reference here: any field order it reports other than progressive has to come
    // back as interlaced.
    ASSERT_TRUE(vt::test::Ffprobe({"-show_entries", "stream=field_order"}, Fixture(name), &kv).ok());
    const std::vector<std::string> order = vt::test::ValuesOf(kv, "field_order");
    ASSERT_EQ(order.size(), 1u);
    uint32_t interlaced = 0;
    EXPECT_EQ(CFFmpegDemux::CheckSpsInterlace(sps.data(), static_cast<uint32_t>(sps.size()), &interlaced), 0u);
    EXPECT_EQ(interlaced, order[0] == "progressive" ? 0u : 1u) << order[0];
  }
}

// An SPS of a profile that codes chroma fields, with a scaling matrix of as
// many lists as its chroma format has.
std::vector<uint8_t> SyntheticSps(uint32_t profile, uint32_t chroma, bool frame_mbs_only, uint32_t poc_type = 0,
                                  uint32_t cycle = 0) {
  // The largest set has twelve lists: six of 55 bits and six of 199, 1524 bits or about 191 bytes,
  // so 512 leaves ample room.
  std::vector<uint8_t> rbsp(512, 0);
  vt::BitWriter w(rbsp.data(), rbsp.size());
  w.bits(8, profile);
  w.bits(8, 0);
  w.bits(8, 30);
  w.ue(0);  // seq_parameter_set_id
  if (profile >= 100) {
    w.ue(chroma);
    // Only 4:4:4 carries separate_colour_plane_flag. The two codes and the bit after it are the
    // luma and chroma bit depths and the transform bypass flag.
    if (chroma == 3) w.bit(false);
    w.ue(0);
    w.ue(0);
    w.bit(false);
    w.bit(true);  // seq_scaling_matrix_present_flag
    // A parser that assumes eight lists for 4:4:4 loses its place in the bits and reads the frame
    // flag from the wrong position.
    const unsigned lists = chroma == 3 ? 12 : 8;
    for (unsigned i = 0; i < lists; ++i) {
      w.bit(true);
      const unsigned size = i < 6 ? 16 : 64;
      // Scaling starts from 8, so the first delta gives 16 and the rest climb by one, to 79 in a
      // list of 64. A value of zero would end the deltas early, and the ramp never reaches it.
      for (unsigned j = 0; j < size; ++j) w.se(j == 0 ? 8 : 1);  // a ramp: every delta read
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(poc_type);
  if (poc_type == 0) w.ue(2);
  // Type 1 has fields of variable length: a flag, two signed offsets, the cycle length and then
  // one offset per frame of the cycle. All of them stand before the frame flag, so they must be
  // read to reach it.
  if (poc_type == 1) {
    w.bit(false);
    w.se(1);
    w.se(-1);
    w.ue(cycle);
    for (uint32_t i = 0; i < cycle; ++i) w.se(2);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(false);
  // Width and height are stored less one in macroblocks: 19 means 20, or 320 pixels, and 14 means
  // 15 map units, or 240 lines when the set codes frames only.
  w.ue(19);
  w.ue(14);
  // This is the bit under test. The macroblock-adaptive flag follows only when it is clear, so the
  // fields after it shift by one bit between the two forms.
  w.bit(frame_mbs_only);
  if (!frame_mbs_only) w.bit(true);
  w.bit(true);
  w.bit(false);
  w.bit(false);
  w.trailing();
  std::vector<uint8_t> nal = {0, 0, 0, 1, 0x67};
  // Emulation prevention as a writer applies it.
  int zeros = 0;
  for (size_t i = 0; i < w.bytes(); ++i) {
    // After two zeros a byte of 3 or less would look like a start code or an escape, so a 3 goes
    // in first: 00 00 00 becomes 00 00 03 00. The count restarts, and the byte itself then counts
    // again if it is zero.
    if (zeros >= 2 && rbsp[i] <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(rbsp[i]);
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// The sets differ in what stands before the frame flag, so a wrong answer points to the field that
// was misread. Both POC type 1 rows code fields, but a cycle of 17 is expected to report 0 and one
// of 3 to report 1. A start code with a bare header is too short and returns an error.
TEST(FFmpegSps, SyntheticSets) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sps;
    uint32_t code, interlaced;
  } cases[] = {
      {"High, 8 lists, frames", SyntheticSps(100, 1, true), 0, 0},
      {"High, 8 lists, fields", SyntheticSps(100, 1, false), 0, 1},
      {"High 4:4:4, 12 lists, frames", SyntheticSps(244, 3, true), 0, 0},
      {"High 4:4:4, 12 lists, fields", SyntheticSps(244, 3, false), 0, 1},
      {"Baseline, fields", SyntheticSps(66, 1, false), 0, 1},
      {"POC type 1, cycle of 17", SyntheticSps(66, 1, false, 1, 17), 0, 0},
      {"POC type 1, cycle of 3", SyntheticSps(66, 1, false, 1, 3), 0, 1},
      {"four bytes", {0, 0, 1, 0x67}, 0x80000006u, 0},
  };
  for (const Case& c : cases) {
    uint32_t interlaced = 0;
    EXPECT_EQ(CFFmpegDemux::CheckSpsInterlace(c.sps.data(), static_cast<uint32_t>(c.sps.size()), &interlaced), c.code)
        << c.what;
    EXPECT_EQ(interlaced, c.interlaced) << c.what;
  }
  uint32_t flag = 0;
  EXPECT_EQ(CFFmpegDemux::CheckSpsInterlace(nullptr, 10, &flag), 0x80000001u);
}

// Covers a unit that has no start code and holds an escape byte ahead of the frame flag. Were the
// 03 taken as data, every later field would sit eight bits off.
TEST(FFmpegSps, EmulationPreventionIsReadThroughAndKept) {
  // A zero constraint byte and level put two zero bytes into the RBSP; an
  // id of 127 then begins the next byte with 0x01, escaped as 00 00 03 01.
  std::vector<uint8_t> rbsp(32, 0);
  vt::BitWriter w(rbsp.data(), rbsp.size());
  w.bits(8, 66);
  w.bits(8, 0);
  w.bits(8, 0);
  w.ue(127);
  w.ue(0);
  // This type has no fields of its own, so the reference frame count follows at once.
  w.ue(2);  // POC type 2
  w.ue(0);
  w.bit(false);
  w.ue(0);
  w.ue(0);
  w.bit(false);  // fields
  w.bit(true);
  w.bit(true);
  w.bit(false);
  w.bit(false);
  w.trailing();
  std::vector<uint8_t> nal = {0x67, rbsp[0], rbsp[1], rbsp[2], 0x03};
  nal.insert(nal.end(), rbsp.begin() + 3, rbsp.begin() + static_cast<long>(w.bytes()));
  // Checks the input itself first: without the 00 00 03 01 run the test would pass without meeting
  // an escape.
  ASSERT_EQ(std::vector<uint8_t>(nal.begin() + 2, nal.begin() + 6), (std::vector<uint8_t>{0, 0, 3, 1}));
  const std::vector<uint8_t> before = nal;
  uint32_t interlaced = 0;
  EXPECT_EQ(CFFmpegDemux::CheckSpsInterlace(nal.data(), static_cast<uint32_t>(nal.size()), &interlaced), 0u);
  EXPECT_EQ(interlaced, 1u);
  // The escape may be skipped while reading or dropped from a copy, but the caller's buffer must
  // stay as it was.
  EXPECT_EQ(nal, before);
}

// ---- whole files through the bridge ----

struct Bridge {
  void* h = nullptr;
  FFmpegFrameInfo frame{};
  // A failed create leaves the handle null, so tests may return early at any assertion without a
  // leak or a stray destroy.
  ~Bridge() {
    if (h != nullptr) FFMPEG_DEMX_Destroy(h);
  }
};

uint32_t OpenFile(Bridge* b, const std::string& path, const char* format, uint32_t flags = 0) {
  FFmpegDemuxCreatePara p{};
  p.dwFlags = flags;
  p.dwMode = FFMPEG_DEMX_MODE_FILE;
  p.pFormatName = format;
  p.szPath = path.c_str();
  testing::internal::CaptureStdout();
  const uint32_t code = FFMPEG_DEMX_Create(&p, &b->h);
  testing::internal::GetCapturedStdout();
  return code;
}

TEST(FFmpegBridgeFile, FramesOfAMatroskaFile) {
  Bridge b;
  ASSERT_EQ(OpenFile(&b, Fixture("h264_aac.mkv"), "matroska"), 0u);
  uint32_t video = 0, audio = 0, keys = 0;
  uint32_t last_num = 0, progress = 0;
  // Any nonzero code ends the loop; the end-of-file check after it tells a finished file from an
  // error.
  while (FFMPEG_DEMX_OutputData(b.h, &b.frame) == 0) {
    const uint32_t now = FFMPEG_DEMX_GetProgress(b.h);
    EXPECT_GE(now, progress);
    progress = now;
    if (b.frame.dwMediaType == FFMPEG_MEDIA_VIDEO) {
      ASSERT_GE(b.frame.dwLength, 5u);
      // Start-code form, not length prefixes.
      EXPECT_EQ(std::vector<uint8_t>(b.frame.pData, b.frame.pData + 3), (std::vector<uint8_t>{0, 0, 0}));
      EXPECT_EQ(b.frame.stVideo.wWidth, 320);
      EXPECT_FLOAT_EQ(b.frame.stVideo.fFrameRate, 25.0f);
      if (video > 0) EXPECT_EQ(b.frame.stVideo.dwFrameNum, last_num + 1);
      last_num = b.frame.stVideo.dwFrameNum;
      keys += b.frame.stVideo.dwFrameType == FFMPEG_FRAME_KEY;
      ++video;
    } else if (b.frame.dwMediaType == FFMPEG_MEDIA_AUDIO) {
      ASSERT_GE(b.frame.dwLength, 7u);
      EXPECT_EQ(b.frame.pData[0], 0xFF);
      // The mask covers the rest of the sync word and the layer bits, and ignores the MPEG version
      // and the checksum flag.
      EXPECT_EQ(b.frame.pData[1] & 0xF6, 0xF0);
      // The 13-bit ADTS frame length is spread over three bytes: 80 2F 5F gives 0 + 376 + 2 = 378.
      // It includes the header, so it must equal the length of the whole frame.
      const uint32_t len = ((b.frame.pData[3] & 3u) << 11) | (b.frame.pData[4] << 3) | (b.frame.pData[5] >> 5);
      EXPECT_EQ(len, b.frame.dwLength);
      EXPECT_EQ(b.frame.stAudio.dwSampleRate, 48000u);
      ++audio;
    }
  }
  EXPECT_EQ(b.frame.dwEndOfFile, 1u);
  EXPECT_EQ(video, 100u);
  EXPECT_EQ(keys, 4u);
  // 100 frames at 25 a second last four seconds, in which 48000 Hz AAC has about 187 frames of
  // 1024 samples; the bound leaves some slack.
  EXPECT_GT(audio, 180u);
  EXPECT_GE(progress, 95u);
}

bool SameTime(const GlobalTime16& a, const GlobalTime16& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Show(const GlobalTime16& t) {
  char s[64];
  std::snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return s;
}

// Absolute times of the video frames of a file from a start time.
std::vector<GlobalTime16> VideoTimes(const char* name, const GlobalTime16& start) {
  Bridge b;
  EXPECT_EQ(OpenFile(&b, Fixture(name), "matroska"), 0u);
  // Set before the first output, so that frame 0 carries the start time itself.
  EXPECT_EQ(FFMPEG_DEMX_SetGlobalTime(b.h, &start), 0u);
  std::vector<GlobalTime16> times;
  while (FFMPEG_DEMX_OutputData(b.h, &b.frame) == 0)
    if (b.frame.dwMediaType == FFMPEG_MEDIA_VIDEO) times.push_back(b.frame.stAbsTime);
  return times;
}

// At 25 fps a frame lasts 40 ms, so 59.980 s plus one frame lands on 0.020 s of the next day,
// through the end of a month, a leap day or a year. At 30 fps frame 119 lies 3966.67 ms in and is
// cut to 3966; adding a rounded 33 ms per frame would give only 3927.
TEST(FFmpegBridgeFile, AbsoluteTimeFollowsTheFrameRate) {
  struct Case {
    const char* file;
    GlobalTime16 start;
    size_t frame;
    GlobalTime16 want;
  } cases[] = {
      {"h264_aac.mkv", Time16(2023, 2, 28, 23, 59, 59, 980), 0, Time16(2023, 2, 28, 23, 59, 59, 980)},
      {"h264_aac.mkv", Time16(2023, 2, 28, 23, 59, 59, 980), 1, Time16(2023, 3, 1, 0, 0, 0, 20)},
      {"h264_aac.mkv", Time16(2023, 2, 28, 23, 59, 59, 980), 24, Time16(2023, 3, 1, 0, 0, 0, 940)},
      {"h264_aac.mkv", Time16(2024, 2, 28, 23, 59, 59, 980), 1, Time16(2024, 2, 29, 0, 0, 0, 20)},
      {"h265_aac.mkv", Time16(2024, 12, 31, 23, 59, 59, 0), 25, Time16(2025, 1, 1, 0, 0, 0, 0)},
      // 30 fps: frame n lies n/30 s after the start, with no rounding carried.
      {"h264_30fps.mkv", Time16(2024, 6, 1, 12, 0, 0, 0), 1, Time16(2024, 6, 1, 12, 0, 0, 33)},
      {"h264_30fps.mkv", Time16(2024, 6, 1, 12, 0, 0, 0), 119, Time16(2024, 6, 1, 12, 0, 3, 966)},
  };
  for (const Case& c : cases) {
    const std::vector<GlobalTime16> times = VideoTimes(c.file, c.start);
    // Guards the index below against a file that gave out too few frames.
    ASSERT_GT(times.size(), c.frame) << c.file;
    EXPECT_TRUE(SameTime(times[c.frame], c.want))
        << c.file << " frame " << c.frame << ": " << Show(times[c.frame]) << ", want " << Show(c.want);
  }
}

TEST(FFmpegBridgeFile, SecondAudioStreamIsWithheld) {
  Bridge b;
  ASSERT_EQ(OpenFile(&b, Fixture("h264_two_audio.mkv"), "matroska"), 0u);
  uint32_t rates48 = 0, others = 0, withheld = 0;
  while (FFMPEG_DEMX_OutputData(b.h, &b.frame) == 0) {
    if (b.frame.dwMediaType == FFMPEG_MEDIA_AUDIO) {
      // These four bits are the ADTS rate index, and 3 stands for 48000 Hz, the stream expected to
      // come through.
      const uint32_t index = (b.frame.pData[2] >> 2) & 0x0F;
      (index == 3 ? rates48 : others)++;
    }
    // A withheld packet still returns 0 and shows only in the media type, so callers must check
    // the type before using the data.
    withheld += b.frame.dwMediaType == FFMPEG_MEDIA_WITHHELD;
  }
  EXPECT_GT(rates48, 180u);
  EXPECT_EQ(others, 0u);
  EXPECT_GT(withheld, 150u);
}

TEST(FFmpegBridgeFile, FieldCodedH264IsRefused) {
  Bridge b;
  ASSERT_EQ(OpenFile(&b, Fixture("h264_mbaff.mkv"), "matroska"), 0u);
  uint32_t refused = 0, video = 0;
  // A refused frame does not end the file, so the loop goes on past errors until the end-of-file
  // mark; the cap stops it should that mark never come.
  for (int i = 0; i < 400 && b.frame.dwEndOfFile == 0; ++i) {
    const uint32_t code = FFMPEG_DEMX_OutputData(b.h, &b.frame);
    if (code == 0x80000005u) ++refused;
    if (code == 0 && b.frame.dwMediaType == FFMPEG_MEDIA_VIDEO) ++video;
  }
  EXPECT_EQ(video, 0u);
  EXPECT_EQ(refused, 25u);
}

// The path does not exist either, so the code shows which check comes first: a bad format name
// gives 0x80000005, while a known one gets as far as the missing file and gives 0x80000000. A path
// of 513 characters is refused with the code of the bad name.
TEST(FFmpegBridgeFile, UnknownFormatNameIsRefusedBeforeTheFile) {
  Bridge b;
  EXPECT_EQ(OpenFile(&b, "/nonexistent", "no-such-format"), 0x80000005u);
  EXPECT_EQ(b.h, nullptr);
  EXPECT_EQ(OpenFile(&b, "/nonexistent", "matroska"), 0x80000000u);
  EXPECT_EQ(OpenFile(&b, std::string(513, 'a'), "matroska"), 0x80000005u);
}

// ---- stream mode ----

uint32_t OpenStream(Bridge* b, uint32_t flags) {
  // The zeroed mode, with neither path nor format name, selects stream input, so the format has to
  // be found from the bytes fed.
  FFmpegDemuxCreatePara p{};
  p.dwFlags = flags;
  testing::internal::CaptureStdout();
  const uint32_t code = FFMPEG_DEMX_Create(&p, &b->h);
  testing::internal::GetCapturedStdout();
  return code;
}

struct StreamCount {
  uint32_t withheld = 0, video = 0, audio = 0;
  std::vector<std::vector<uint8_t>> video_frames;
};

// Feeds a buffer whole, then empty windows until FFmpeg has given out all.
StreamCount FeedAll(Bridge* b, const std::vector<uint8_t>& data) {
  StreamCount c;
  size_t pos = 0;
  // Gives an empty window a valid address, because a null data pointer is an error of its own.
  const uint8_t none = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    FFmpegDemuxInputData in{pos < data.size() ? data.data() + pos : &none,
                            static_cast<uint32_t>(data.size() - pos), 0};
    const uint32_t code = FFMPEG_DEMX_InputData(b->h, &in);
    // The bridge may take only part of a window; the rest is offered again on the next round.
    pos += in.dwSize - in.dwRemaining;
    if (code != 0) break;
    // No frame yet is not a failure here: the loop goes back to feed more. Only a nonzero code
    // from the input call, or the guard, ends it.
    if (FFMPEG_DEMX_OutputData(b->h, &b->frame) != 0) continue;
    if (b->frame.dwMediaType == FFMPEG_MEDIA_WITHHELD) ++c.withheld;
    if (b->frame.dwMediaType == FFMPEG_MEDIA_VIDEO) {
      ++c.video;
      c.video_frames.emplace_back(b->frame.pData, b->frame.pData + b->frame.dwLength);
    }
    if (b->frame.dwMediaType == FFMPEG_MEDIA_AUDIO) ++c.audio;
  }
  return c;
}

TEST(FFmpegBridgeStream, FramesBeforeTheFirstKeyFrame) {
  bool ok = false;
  const std::vector<uint8_t> ts = vt::test::ReadFileBytes(Fixture("h264_aac.ts"), &ok);
  ASSERT_TRUE(ok);
  // From a packet boundary a third into the stream: it begins between key frames.
  const size_t from = ts.size() / 3 / 188 * 188;
  // Dividing by 188 and multiplying back rounds the offset down to a whole transport stream
  // packet, so the tail starts on a sync byte.
  const std::vector<uint8_t> tail(ts.begin() + static_cast<long>(from), ts.end());
  Bridge held, kept;
  ASSERT_EQ(OpenStream(&held, 0), 0u);
  ASSERT_EQ(OpenStream(&kept, FFMPEG_DEMX_FLAG_KEEP_LEADING), 0u);
  const StreamCount a = FeedAll(&held, tail);
  const StreamCount b = FeedAll(&kept, tail);
  EXPECT_GT(a.withheld, 0u);
  EXPECT_EQ(b.withheld, 0u);
  // Withholding changes how a frame is reported, not how many come out, so both runs add up to the
  // same total.
  EXPECT_EQ(a.video + a.audio + a.withheld, b.video + b.audio);
  // The frames from the first key frame on are the same.
  ASSERT_GT(a.video, 20u);
  // Needed before the next line, which steps back a.video frames from the end of b and would leave
  // the vector if b had fewer.
  ASSERT_GE(b.video, a.video);
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(b.video_frames.end() - a.video, b.video_frames.end()), a.video_frames);
}

// The same Matroska bytes go through both input roads, and the video must match frame by frame and
// byte by byte.
TEST(FFmpegBridgeStream, StreamAndFileGiveTheSameVideo) {
  bool ok = false;
  const std::vector<uint8_t> mkv = vt::test::ReadFileBytes(Fixture("h264_aac.mkv"), &ok);
  ASSERT_TRUE(ok);
  Bridge s;
  ASSERT_EQ(OpenStream(&s, 0), 0u);
  const StreamCount c = FeedAll(&s, mkv);
  Bridge f;
  ASSERT_EQ(OpenFile(&f, Fixture("h264_aac.mkv"), "matroska"), 0u);
  std::vector<std::vector<uint8_t>> file_frames;
  while (FFMPEG_DEMX_OutputData(f.h, &f.frame) == 0)
    if (f.frame.dwMediaType == FFMPEG_MEDIA_VIDEO) file_frames.emplace_back(f.frame.pData, f.frame.pData + f.frame.dwLength);
  EXPECT_EQ(c.video_frames, file_frames);
  // A custom input has no size: no progress.
  EXPECT_EQ(FFMPEG_DEMX_GetProgress(s.h), 0u);
}

TEST(FFmpegBridgeStream, RandomBytesFailTheOpenForGood) {
  // The fixed seed makes the same noise on each run, so the result can be repeated.
  std::mt19937 rng(27);
  std::vector<uint8_t> noise(200000);
  for (uint8_t& x : noise) x = static_cast<uint8_t>(rng());
  Bridge b;
  ASSERT_EQ(OpenStream(&b, 0), 0u);
  FFmpegDemuxInputData in{noise.data(), static_cast<uint32_t>(noise.size()), 0};
  // The first call reports the failed open and has used up part of the input. From then on the
  // handle answers 0x80000007 to input and output alike, so a caller has to create a new one.
  EXPECT_EQ(FFMPEG_DEMX_InputData(b.h, &in), 0x8000000Fu);
  EXPECT_LT(in.dwRemaining, in.dwSize);
  EXPECT_EQ(FFMPEG_DEMX_InputData(b.h, &in), 0x80000007u);
  EXPECT_EQ(FFMPEG_DEMX_OutputData(b.h, &b.frame), 0x80000007u);
}

// A null argument on a good handle gives 0x80000001 and a null handle gives 0x80000007. With both
// null the handle's code comes back, so the handle is checked first.
TEST(FFmpegBridgeStream, NullArguments) {
  Bridge b;
  ASSERT_EQ(OpenStream(&b, 0), 0u);
  FFmpegDemuxInputData in{nullptr, 10, 0};
  EXPECT_EQ(FFMPEG_DEMX_InputData(b.h, &in), 0x80000001u);
  EXPECT_EQ(FFMPEG_DEMX_InputData(b.h, nullptr), 0x80000001u);
  EXPECT_EQ(FFMPEG_DEMX_InputData(nullptr, &in), 0x80000007u);
  EXPECT_EQ(FFMPEG_DEMX_OutputData(b.h, nullptr), 0x80000001u);
  EXPECT_EQ(FFMPEG_DEMX_SetGlobalTime(b.h, nullptr), 0x80000001u);
  EXPECT_EQ(FFMPEG_DEMX_SetGlobalTime(nullptr, nullptr), 0x80000007u);
  EXPECT_EQ(FFMPEG_DEMX_EnableLocalTime(nullptr), 0x80000007u);
  // Progress and error codes share one return value, so a caller must tell a percentage from a
  // code with the top bit set.
  EXPECT_EQ(FFMPEG_DEMX_GetProgress(nullptr), 0x80000007u);
  EXPECT_EQ(FFMPEG_DEMX_Destroy(nullptr), 0x80000007u);
  void* h = nullptr;
  EXPECT_EQ(FFMPEG_DEMX_Create(nullptr, &h), 0x80000001u);
}

}  // namespace
