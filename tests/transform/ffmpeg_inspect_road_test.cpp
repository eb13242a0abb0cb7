// The FFmpeg step of the inspection through the public interface, with
// stand-ins for FFmpeg's inspectors and demux bridge: the record the FFmpeg
// demux manager receives names mu-law where FFmpeg names A-law and the own
// probe reads mu-law on the same source, on the stream and the file road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_records.h"
#include "fake_ffmpeg_demux.h"
#include "ffmpeg_inspect.h"
#include "files.h"
#include "veltrane.h"

namespace {

// The first audio the stand-in FFmpeg names, beside H.264 video.
uint32_t g_ffmpeg_audio = 0;

uint32_t Recognise(FFmpegInspectInfo* info) {
  std::strcpy(info->szFormatName, "scripted");
  info->dwVideoCount = 1;
  info->dwAudioCount = 1;
  info->stVideo[0] = {FFMPEG_ID_H264, 4000, 0, 320, 240, 25.0f, 0};
  info->stAudio[0] = {g_ffmpeg_audio, 1, 8, 8000, 64000, 4000};
  return 0;
}

}  // namespace

uint32_t FFmpeg_Inspect_File(const char*, FFmpegInspectInfo* info, const char*) { return Recognise(info); }
uint32_t FFmpeg_Inspect_Stream(const uint8_t*, uint32_t, FFmpegInspectInfo* info, const char*) {
  return Recognise(info);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The DHAV fixture with its audio format code set to `code`: 14 the own
// probe reads as A-law, 10 as mu-law.
Bytes Dhav(uint8_t code) {
  Bytes in = vt::test::ReadFileBytes(vt::test::FixturePath("dhav/h264_alaw.dav"));
  const uint8_t format[] = {0x83, 1, 14, 0};  // mono A-law at 8000 Hz
  size_t found = 0;
  for (size_t i = 0; i + sizeof(format) <= in.size(); ++i)
    if (std::memcmp(in.data() + i, format, sizeof(format)) == 0) {
      in[i + 2] = code;
      ++found;
    }
  EXPECT_GT(found, 0u);
  return in;
}

// The first audio id of the record the FFmpeg demux manager was created with.
uint32_t RecordAudio() {
  const auto* record = static_cast<const FFmpegInspectInfo*>(fake_ff::S().para.pFormatName);
  return record != nullptr ? record->stAudio[0].dwCodecId : 0;
}

TEST(FFmpegInspection, ALawBecomesMuLawWhereTheOwnProbeReadsMuLaw) {
  vt::test::ScratchDir scratch;
  struct Row {
    const char* name;
    Bytes source;
    uint32_t ffmpeg_audio, want;
  };
  const Bytes unknown(400000, 0x47);
  const Row rows[] = {
      {"own probe reads mu-law", Dhav(10), FFMPEG_ID_PCM_ALAW, FFMPEG_ID_PCM_MULAW},
      {"own probe reads A-law", Dhav(14), FFMPEG_ID_PCM_ALAW, FFMPEG_ID_PCM_ALAW},
      {"own probe reads mu-law, FFmpeg AAC", Dhav(10), FFMPEG_ID_AAC, FFMPEG_ID_AAC},
      {"own probe reads nothing", unknown, FFMPEG_ID_PCM_ALAW, FFMPEG_ID_PCM_ALAW},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_ffmpeg_audio = row.ffmpeg_audio;
    {
      // Stream road: FFmpeg is tried once 307200 bytes are held.
      fake_ff::Reset();
      void* h = vt::test::OpenHeaderless(SYSTEM_PS, INSPECT_FFMPEG_RAW);
      Bytes data;
      while (data.size() < 307200) data.insert(data.end(), row.source.begin(), row.source.end());
      EXPECT_EQ(VELTRA_Start(h, nullptr, scratch.file("stream.ps").c_str()), VELTRA_OK);
      for (size_t at = 0; at < data.size() && fake_ff::S().creates == 0; at += 65536) {
        const size_t n = std::min<size_t>(65536, data.size() - at);
        ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, data.data() + at, int32_t(n)), VELTRA_OK);
      }
      ASSERT_EQ(fake_ff::S().creates, 1u);
      EXPECT_EQ(RecordAudio(), row.want) << "stream road";
      VELTRA_Stop(h);
      VELTRA_Release(h);
    }
    {
      // File road: both inspect the source file.
      fake_ff::Reset();
      const std::string src = scratch.file("source.bin");
      ASSERT_TRUE(vt::test::WriteFileBytes(src, row.source.data(), row.source.size()));
      void* h = vt::test::OpenHeaderless(SYSTEM_PS, INSPECT_FFMPEG_RAW);
      ASSERT_EQ(VELTRA_Start(h, src.c_str(), scratch.file("file.ps").c_str()), VELTRA_OK);
      ASSERT_EQ(fake_ff::S().creates, 1u);
      EXPECT_EQ(RecordAudio(), row.want) << "file road";
      VELTRA_Stop(h);
      VELTRA_Release(h);
    }
  }
}

}  // namespace
