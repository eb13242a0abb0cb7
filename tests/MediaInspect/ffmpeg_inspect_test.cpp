// The FFmpeg inspectors over the real libraries: what they report of files
// and of buffers, and what they refuse.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ffmpeg_inspect.h"
#include "files.h"

namespace {

std::string Fixture(const char* name) { return vt::test::FixturePath(std::string("ffmpeg/") + name); }

// One source and the values expected of its first video entry and of each audio entry. The
// from_buffer field chooses between the two exported functions.
struct Want {
  const char* file;
  bool from_buffer;
  const char* name;
  uint32_t video_count, audio_count;
  uint32_t video_id, video_ms, width;
  float rate;
  uint32_t audio_id, channels, bits, sample_rate;
};

// Runs one row and returns the inspector's code. Standard output is captured because the load
// message is part of the expected behaviour: its prefix shows which of the two functions ran.
// Checks here are EXPECT and not ASSERT, since ASSERT can only be used in a function returning
// void.
uint32_t Inspect(const Want& w, FFmpegInspectInfo* info) {
  testing::internal::CaptureStdout();
  uint32_t code;
  if (w.from_buffer) {
    bool ok = false;
    const std::vector<uint8_t> data = vt::test::ReadFileBytes(Fixture(w.file), &ok);
    EXPECT_TRUE(ok);
    code = FFmpeg_Inspect_Stream(data.data(), static_cast<uint32_t>(data.size()), info, nullptr);
  } else {
    code = FFmpeg_Inspect_File(Fixture(w.file).c_str(), info, nullptr);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(w.from_buffer ? "FF_STREAM_INSPECT: libavformat.so.59 load OK" : "FF_FILE_INSPECT: libavformat"),
            std::string::npos)
      << out;
  return code;
}

TEST(FFmpegInspect, WhatEachSourceReports) {
  const Want rows[] = {
      {"inspect_h264_aac.mp4", false, "mov,mp4,m4a,3gp,3g2,mj2", 1, 1, 27, 10000, 64, 25.0f, 0x15002, 1, 16, 8000},
      {"h264_aac.ts", false, "mpegts", 1, 1, 27, 4000, 320, 25.0f, 0x15002, 1, 0, 48000},
      {"h264_aac.ts", true, "mpegts", 1, 1, 27, 0, 320, 25.0f, 0x15002, 1, 0, 48000},
      {"h265_aac.mkv", true, "matroska,webm", 1, 1, 173, 0, 320, 25.0f, 0x15002, 1, 32, 48000},
      // A subtitle between video and audio gets no entry. Matroska gives no
      // stream durations: 0.
      {"inspect_subtitle.mkv", false, "matroska,webm", 1, 1, 27, 0, 64, 25.0f, 0x15002, 1, 32, 8000},
      // G.711 has no raw sample width: its coded width is given.
      {"mjpeg_alaw.mkv", false, "matroska,webm", 1, 1, 7, 0, 320, 25.0f, 0x10007, 1, 8, 8000},
      // Eight entries of a kind, the ninth stream left out.
      {"inspect_nine_audio.mkv", false, "matroska,webm", 1, 8, 27, 0, 64, 25.0f, 0x10007, 1, 8, 8000},
      {"h264_mp2.nut", false, "nut", 1, 1, 27, 0, 320, 25.0f, 0x15000, 1, 0, 48000},
  };
  for (const Want& w : rows) {
    SCOPED_TRACE(std::string(w.file) + (w.from_buffer ? " (buffer)" : " (file)"));
    FFmpegInspectInfo info{};
    ASSERT_EQ(Inspect(w, &info), 0u);
    EXPECT_STREQ(info.szFormatName, w.name);
    EXPECT_EQ(info.dwVideoCount, w.video_count);
    EXPECT_EQ(info.dwAudioCount, w.audio_count);
    EXPECT_EQ(info.stVideo[0].dwCodecId, w.video_id);
    // Durations are compared on the file road only; the 0 in the buffer rows is a filler that no
    // check reads.
    if (!w.from_buffer) EXPECT_EQ(info.stVideo[0].dwDuration, w.video_ms);
    EXPECT_EQ(info.stVideo[0].dwWidth, w.width);
    EXPECT_FLOAT_EQ(info.stVideo[0].fFrameRate, w.rate);
    // Every audio entry has to carry the row's values, so the nine-audio file checks all eight
    // entries that are kept.
    for (uint32_t i = 0; i < info.dwAudioCount; ++i) {
      EXPECT_EQ(info.stAudio[i].dwCodecId, w.audio_id);
      EXPECT_EQ(info.stAudio[i].dwChannels, w.channels);
      EXPECT_EQ(info.stAudio[i].dwBitsPerSample, w.bits);
      EXPECT_EQ(info.stAudio[i].dwSampleRate, w.sample_rate);
    }
  }
}

TEST(FFmpegInspect, Refusals) {
  FFmpegInspectInfo info{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFmpeg_Inspect_File(nullptr, &info, nullptr), 0x80000001u);
  EXPECT_EQ(FFmpeg_Inspect_File("x", nullptr, nullptr), 0x80000001u);
  // A name of 513 characters has its own code, distinct from 0x80000002 for a file that cannot be
  // opened.
  EXPECT_EQ(FFmpeg_Inspect_File(std::string(513, 'a').c_str(), &info, nullptr), 0x80000003u);
  EXPECT_EQ(FFmpeg_Inspect_File("/nonexistent/source.mkv", &info, nullptr), 0x80000002u);
  EXPECT_EQ(FFmpeg_Inspect_Stream(nullptr, 10, &info, nullptr), 0x80000001u);
  // With a fixed seed the generator gives the same 65536 bytes in each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(65536);
  for (uint8_t& x : noise) x = static_cast<uint8_t>(rng());
  // Unrecognised data answers 1, without the high bit that the argument and open errors carry.
  EXPECT_EQ(FFmpeg_Inspect_Stream(noise.data(), static_cast<uint32_t>(noise.size()), &info, nullptr), 1u);
  // The text is dropped, but the capture has to be ended: googletest allows one capture of
  // standard output at a time.
  testing::internal::GetCapturedStdout();
  // The same record went through every refusal above, so zero counts here show that none of them
  // left entries behind.
  EXPECT_EQ(info.dwVideoCount, 0u);
  EXPECT_EQ(info.dwAudioCount, 0u);
}

}  // namespace
