// The media inspection over one table of files as ffmpeg and this library
// write them, on its three roads: a buffer (the file in memory), a file read
// through a 2 MiB work buffer, and the exported file inspection. Then the
// edge cases of each probe on small built inputs, and cut and mutated
// inputs on both roads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "inspect_probes.h"
#include "media_inspect.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::ReadFileBytes;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWork = 0x200000;

// One file's expected answers on the three roads. They can differ for the same file:
// mp4_faststart.mp4 has system 5 from a buffer, 12 from a file and 11 through the export. A
// non-zero code ends the checks of its road early, so the remaining columns of such a row are not
// compared there.
struct Row {
  const char* file;
  uint32_t stream_code;   // the buffer road's answer
  uint16_t stream_system;
  uint32_t file_code;     // the file road's answer
  uint16_t file_system;   // in the inspection's numbering
  uint16_t public_system; // as VELTRA_FileInspect reports it
  uint32_t origin;
  uint32_t video;         // codec; the file road's picture size and timing below
  uint32_t width, height, fps, frames, video_ms;
  // Compared with dwDuration of the first video record. For a four-second MP4 it is 4, where
  // video_ms holds 4000.
  uint32_t stream_video_value;  // the buffer road's second video value
  uint16_t audio;
  uint8_t channels, bits;
  uint32_t rate, bit_rate, audio_ms;
};

// Picture values as ffprobe -show_streams gives them (320x240, 25 fps, 100
// frames, 4 s) where the probe reports them; audio values as the container
// declares them (an mp4a entry declares two channels whatever the AAC
// configuration says).
const Row kRows[] = {
    {"inspect/mp4_h264_aac.mp4", 0, 5, 0, 5, 5, 0, VIDEO_H264, 320, 240, 25, 100, 4000, 4, AUDIO_AAC, 2, 16, 48000, 0, 4021},
    {"inspect/mp4_faststart.mp4", 0, 5, 0, 12, 11, 0, VIDEO_H264, 320, 240, 25, 100, 4000, 4, AUDIO_AAC, 2, 16, 48000, 0, 4021},
    {"inspect/mp4_frag.mp4", 0, 5, 0, 6, 12, 0, VIDEO_H264, 320, 240, 0, 0, 0, 0, AUDIO_AAC, 2, 16, 48000, 0, 0},
    {"inspect/mp4_h265.mp4", 0, 5, 0, 5, 5, 0, VIDEO_H265, 320, 240, 25, 100, 4000, 4, AUDIO_AAC, 2, 16, 48000, 0, 4021},
    {"inspect/mp4_audio.mp4", 0, 5, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, AUDIO_AAC, 2, 16, 48000, 0, 4021},
    {"inspect/mov_mjpeg_alaw.mov", 0, 5, 0, 5, 5, 0, VIDEO_MJPEG, 320, 240, 25, 100, 4000, 4, AUDIO_G711A, 1, 16, 8000, 0, 4000},
    // Transport streams without the maker's descriptors: no picture size, 25 fps.
    {"inspect/ts_h264_aac.ts", 0, 3, 0, 3, 3, 0, VIDEO_H264, 0, 0, 25, 0, 0, 0x110, AUDIO_AAC, 0, 0, 0, 0, 0},
    {"inspect/ts_h265_aac.ts", 0, 3, 0, 3, 3, 0, VIDEO_H265, 0, 0, 25, 0, 0, 0, AUDIO_AAC, 0, 0, 0, 0, 0},
    {"inspect/ts_mpeg2_mp2.ts", 0, 3, 0, 3, 3, 0, VIDEO_MPEG2, 0, 0, 25, 0, 0, 0, AUDIO_MPEG, 0, 0, 0, 0, 0},
    {"inspect/ts_mpeg4_mp3.ts", 0, 3, 0, 3, 3, 0, VIDEO_MPEG4, 0, 0, 25, 0, 0, 0, AUDIO_MPEG, 0, 0, 0, 0, 0},
    {"inspect/ts_pmt62.ts", 0, 3, 0, 3, 3, 3, VIDEO_H264, 0, 0, 25, 0, 0, 0x110, AUDIO_AAC, 0, 0, 0, 0, 0},
    // AVI: the buffer road refuses it; durations from the stream headers.
    {"inspect/avi_h264_pcm.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_H264, 320, 240, 25, 100, 4000, 0, AUDIO_PCM, 1, 16, 8000, 128000, 0},
    {"inspect/avi_mpeg4_mp2.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_MPEG4, 320, 240, 25, 100, 4000, 0, AUDIO_MPEG, 1, 0, 48000, 64000, 4008},
    {"inspect/avi_mjpeg_mp3.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_MJPEG, 320, 240, 25, 101, 4040, 0, AUDIO_MPEG, 1, 0, 48000, 32000, 4032},
    {"inspect/avi_iyuv.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_IYUV, 320, 240, 25, 2, 80, 0, 0, 0, 0, 0, 0, 0},
    {"avi/h264_aac.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_H264, 320, 240, 25, 100, 4000, 0, AUDIO_AAC, 1, 16, 44100, 69000, 4071},
    // G.711 units are counted as 320-byte blocks of 40 ms.
    {"avi/mjpeg_ulaw.avi", 0x80000004u, 7, 0, 7, 7, 0, VIDEO_MJPEG, 320, 240, 25, 100, 4000, 0, AUDIO_G711U, 1, 8, 8000, 64000, 1280000},
    // FLV: metadata rates in bit/s; flv1 video has no codec number here.
    {"inspect/flv_h264_aac.flv", 0, 13, 0, 13, 10, 0, VIDEO_H264, 0, 0, 0, 0, 0, 0, AUDIO_AAC, 1, 16, 48000, 31000, 0},
    {"inspect/flv_flv1.flv", 0, 13, 0, 13, 10, 0, 0, 0, 0, 0, 0, 0, 0, AUDIO_AAC, 1, 16, 48000, 31000, 0},
    {"flv/h264_alaw.flv", 0, 13, 0, 13, 10, 0, VIDEO_H264, 0, 0, 0, 0, 0, 0, AUDIO_G711A, 1, 16, 8000, 62000, 0},
    // ASF from files only, at 25 fps whatever the file says.
    {"avi/h264_alaw.asf", 1, 0, 0, 11, 6, 0, VIDEO_H264, 320, 240, 25, 0, 0, 0, AUDIO_G711A, 1, 8, 8000, 64000, 0},
    {"inspect/asf_mpeg4_mp3.asf", 1, 0, 0, 11, 6, 0, VIDEO_MPEG4, 320, 240, 25, 0, 0, 0, AUDIO_MPEG, 1, 0, 48000, 32000, 0},
    {"inspect/asf_wmv1.asf", 1, 0, 0, 11, 6, 0, VIDEO_WMV, 320, 240, 25, 0, 0, 0, AUDIO_G711A, 1, 8, 8000, 64000, 0},
    // The own format and DHAV (picture values on the file road only).
    {"zav/av_ip.zav", 0, 1, 0, 1, 1, 1, VIDEO_H264, 320, 240, 25, 0, 0, 0, AUDIO_G711A, 1, 16, 8000, 64000, 0},
    {"dhav/h264_alaw.dav", 0, 0x8001, 0, 0x8001, 0x8001, 0, VIDEO_H264, 320, 240, 25, 0, 0, 0, AUDIO_G711A, 1, 0, 8000, 0, 0},
    // Misses on both roads.
    {"inspect/asf_wmv2.asf", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flv/aac_only.flv", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"inspect/raw.h264", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"inspect/raw.hevc", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"inspect/other.mkv", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"inspect/other.nut", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"inspect/other.wav", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"raw/vob_m2v.vob", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a PS without a stream map
    {"inspect/random.bin", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Carries no state of its own; each row of kRows is run through the three tests below, one per
// road.
class FixtureTable : public ::testing::TestWithParam<Row> {};

TEST_P(FixtureTable, BufferRoad) {
  const Row& w = GetParam();
  const Bytes data = ReadFileBytes(FixturePath(w.file));
  ASSERT_FALSE(data.empty()) << w.file;
  InspectMediaInfo m;
  ASSERT_EQ(Media_Inspect_Stream(data.data(), uint32_t(data.size()), &m), w.stream_code) << w.file;
  // Checked before the early return because a refusal can still name the system: AVI answers
  // 0x80000004 together with system 7, while a miss leaves 0.
  EXPECT_EQ(m.wSystemFormat, w.stream_system);
  if (w.stream_code != 0) return;
  // Outside program streams the buffer road reports one entry of each kind even if its codec is 0,
  // as with mp4_audio.mp4, which has no video. A program stream counts the entries of its map,
  // which PsProbe checks.
  if (w.stream_system != 2) {
    EXPECT_EQ(m.dwVideoCount, 1u);
    EXPECT_EQ(m.dwAudioCount, 1u);
  }
  EXPECT_EQ(m.dwOrigin, w.stream_system == 1 ? 0u : w.origin);  // the own format marks its origin on files
  EXPECT_EQ(m.stVideo[0].dwCodec, w.video);
  EXPECT_EQ(m.stVideo[0].dwDuration, w.stream_video_value);  // MP4: whole seconds
  EXPECT_EQ(m.stAudio[0].wCodec, w.audio);
  EXPECT_EQ(m.stAudio[0].dwSampleRate, w.rate);
}

TEST_P(FixtureTable, FileRoad) {
  const Row& w = GetParam();
  Bytes work(kWork);
  InspectMediaInfo m;
  ASSERT_EQ(Media_Inspect_File(FixturePath(w.file).c_str(), &m, work.data(), kWork), w.file_code) << w.file;
  if (w.file_code != 0) return;
  EXPECT_EQ(m.wSystemFormat, w.file_system);
  EXPECT_EQ(m.dwOrigin, w.origin);
  // The two counts follow different rules. Video stays at 1 with codec 0, as for flv_flv1.flv,
  // except in ASF (system 11); audio is counted only if its codec is known, so avi_iyuv.avi gives
  // 0.
  EXPECT_EQ(m.dwVideoCount, w.file_system == 11 && w.video == 0 ? 0u : 1u);
  EXPECT_EQ(m.dwAudioCount, w.audio != 0 ? 1u : 0u);
  const InspectVideoRecord& v = m.stVideo[0];
  EXPECT_EQ(v.dwCodec, w.video);
  EXPECT_EQ(v.dwWidth, w.width);
  EXPECT_EQ(v.dwHeight, w.height);
  EXPECT_EQ(v.dwFrameRate, w.fps);
  EXPECT_EQ(v.dwFrameCount, w.frames);
  EXPECT_EQ(v.dwDuration, w.video_ms);
  const InspectAudioRecord& a = m.stAudio[0];
  EXPECT_EQ(a.wCodec, w.audio);
  EXPECT_EQ(a.byChannels, w.channels);
  EXPECT_EQ(a.byBitsPerSample, w.bits);
  EXPECT_EQ(a.dwSampleRate, w.rate);
  EXPECT_EQ(a.dwBitRate, w.bit_rate);
  EXPECT_EQ(a.dwDuration, w.audio_ms);
}

TEST_P(FixtureTable, ExportedFileInspection) {
  const Row& w = GetParam();
  // 1 MiB is the smallest work buffer the export accepts; the Refusals test below shows that one
  // byte less is a parameter error.
  Bytes work(0x100000);
  FileInspectInfo info;
  // Filling the record with 0xAB makes it visible whether the call itself clears it. Without this,
  // zeros after a failure could be left over from the stack.
  memset(&info, 0xAB, sizeof(info));
  const uint32_t r = VELTRA_FileInspect(FixturePath(w.file).c_str(), &info, work.data(), uint32_t(work.size()));
  if (w.file_code != 0) {
    EXPECT_EQ(r, VELTRA_E_INSPECT);
    const FileInspectInfo zero{};
    EXPECT_EQ(memcmp(&info, &zero, sizeof(info)), 0) << "the record stays zeroed";
    return;
  }
  ASSERT_EQ(r, VELTRA_OK) << w.file;
  EXPECT_EQ(info.wSystemFormat, w.public_system);
  EXPECT_EQ(info.dwInspectValue, w.origin);
  EXPECT_EQ(info.stVideo[0].dwCodec, w.video);
  EXPECT_EQ(info.stVideo[0].dwWidth, w.width);
  EXPECT_EQ(info.stVideo[0].dwFrameRate, w.fps);
  // The public record names these fields neutrally: dwValue1 is the duration in milliseconds,
  // dwValue2 the frame count, and dwValue of the audio entry its duration.
  EXPECT_EQ(info.stVideo[0].dwValue1, w.video_ms);
  EXPECT_EQ(info.stVideo[0].dwValue2, w.frames);
  EXPECT_EQ(info.stAudio[0].wCodec, w.audio);
  EXPECT_EQ(info.stAudio[0].dwSampleRate, w.rate);
  EXPECT_EQ(info.stAudio[0].dwValue, w.audio_ms);
}

// Turns a path into a test name, since googletest accepts only letters, digits and underscores
// there: inspect/mp4_frag.mp4 becomes inspect_mp4_frag_mp4. Names must be unique, so two files
// that differ only in punctuation cannot both be in the table.
std::string RowName(const ::testing::TestParamInfo<Row>& p) {
  std::string s = p.param.file;
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Files, FixtureTable, ::testing::ValuesIn(kRows), RowName);

// ---- the exported file inspection's own answers ----

TEST(FileInspectExport, Refusals) {
  Bytes work(0x100000);
  FileInspectInfo info;
  const std::string ts = FixturePath("inspect/ts_h264_aac.ts");
  EXPECT_EQ(VELTRA_FileInspect(ts.c_str(), &info, work.data(), 0xFFFFF), VELTRA_E_PARA);
  EXPECT_EQ(VELTRA_FileInspect(nullptr, &info, work.data(), 0x100000), VELTRA_E_PARA);
  EXPECT_EQ(VELTRA_FileInspect(ts.c_str(), nullptr, work.data(), 0x100000), VELTRA_E_PARA);
  EXPECT_EQ(VELTRA_FileInspect(ts.c_str(), &info, nullptr, 0x100000), VELTRA_E_PARA);
  // A path that cannot be opened has its own code, unlike a file that opens but is not recognised,
  // which gives VELTRA_E_INSPECT.
  EXPECT_EQ(VELTRA_FileInspect("/nonexistent/dir/file.ts", &info, work.data(), 0x100000), VELTRA_E_FILE);
}

// ---- small built inputs ----

void Put16(Bytes& b, size_t at, uint32_t v) {
  // Writes big-endian over bytes that already exist. The buffer is not grown, so the caller sizes
  // it to at least at + 2 first; bits of v above the lower 16 are dropped.
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}
// An MP4 box: a 32-bit size that includes the 8 header bytes, the four-letter type, then the body.
// An 8-byte body gives size 16. Nesting works by passing finished boxes as the body, so sizes are
// right from the inside out.
Bytes Box(const char* type, const Bytes& body) {
  Bytes b(8);
  Put32(b, 0, uint32_t(body.size() + 8));
  memcpy(b.data() + 4, type, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// mdhd (version 0 or 1) with a time scale and a duration.
Bytes Mdhd(int version, uint32_t scale, uint64_t duration) {
  // Version 1 widens the creation and modification times and the duration to 64 bits. That moves
  // the time scale from offset 12 to 20 and the duration from 16 to 24, and makes the body 12
  // bytes longer. In version 0 only the lower 32 bits of duration are kept.
  Bytes b(version == 1 ? 36 : 24, 0);
  b[0] = uint8_t(version);
  if (version == 1) {
    Put32(b, 20, scale);
    Put32(b, 24, uint32_t(duration >> 32));
    Put32(b, 28, uint32_t(duration));
  } else {
    Put32(b, 12, scale);
    Put32(b, 16, uint32_t(duration));
  }
  return Box("mdhd", b);
}
// A sample description with one entry. The entry's fixed part is 78 bytes, with width at offset 24
// and height at 26; the 8 bytes in front of the entry are version, flags and the entry count 1.
Bytes VideoStsd(const char* entry, uint16_t w, uint16_t h) {
  Bytes e(78, 0);
  Put16(e, 24, w);
  Put16(e, 26, h);
  Bytes body(8, 0);
  Put32(body, 4, 1);
  body = Cat({body, Box(entry, e)});
  return Box("stsd", body);
}
// The sample size field at offset 4 stays 0, which means sizes vary per sample. No size table
// follows the count, so the box only serves to give a number of frames.
Bytes Stsz(uint32_t count) {
  Bytes b(12, 0);
  Put32(b, 8, count);
  return Box("stsz", b);
}
// Nests the boxes as a real track does: trak, mdia with mdhd beside minf, then stbl with stsd and
// stsz. Frame count and duration sit in different branches, and the probe has to bring both
// together for a rate.
Bytes VideoTrak(const Bytes& mdhd, uint32_t samples) {
  return Box("trak", Box("mdia", Cat({mdhd, Box("minf", Box("stbl", Cat({VideoStsd("avc1", 640, 480), Stsz(samples)})))})));
}
Bytes Ftyp() { return Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}); }

std::string WriteTemp(const Bytes& b) {
  // Must be a writable array, as mkstemp replaces the six X letters in place. The returned file
  // stays on disk until the caller unlinks it; empty input creates an empty file.
  char name[] = "/tmp/vt_inspect_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
  close(fd);
  return name;
}

struct FileResult {
  uint32_t code;
  InspectMediaInfo info;
};
// Runs the file road over bytes from memory and removes the temporary file again. A small
// work_size moves the borders at which the probe has to refill its buffer.
FileResult InspectBytesAsFile(const Bytes& b, uint32_t work_size = kWork) {
  const std::string path = WriteTemp(b);
  Bytes work(work_size);
  FileResult r;
  r.code = Media_Inspect_File(path.c_str(), &r.info, work.data(), work_size);
  unlink(path.c_str());
  return r;
}

TEST(Mp4Probe, MovieBoxCases) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t stream_code;
    uint32_t stream_seconds;
    uint32_t file_code;
    uint32_t file_ms, file_fps;
  };
  // 10000 units at 1000 per second are 10 s, and 250 samples in 10 s make the 25 fps expected
  // below.
  const Bytes trak = VideoTrak(Mdhd(0, 1000, 10000), 250);
  const Bytes moov = Box("moov", trak);
  Bytes huge_moov = moov;
  Put32(huge_moov, 0, 0xFFFFFFF0u);  // a size that 32-bit arithmetic wraps into "complete"
  // A version-1 duration whose high half is set: all 64 bits count.
  const Bytes moov_v1 = Box("moov", VideoTrak(Mdhd(1, 1, (uint64_t(1) << 32) + 400), 0));
  // A 64-bit moov size: the box is walked by it.
  Bytes moov64 = moov;
  {
    // A size field of 1 says that the real size follows the type as 64 bits. It counts this
    // 16-byte header as well, hence the track's size plus 16.
    Bytes hdr(16);
    Put32(hdr, 0, 1);
    memcpy(hdr.data() + 4, "moov", 4);
    Put32(hdr, 8, 0);
    Put32(hdr, 12, uint32_t(trak.size() + 16));
    moov64 = Cat({hdr, trak});
  }
  // Values out of range have fixed outcomes. A version-1 duration of 2^32 + 400 seconds is
  // expected as 0xFFFF seconds from a buffer and 0xFFFFFFFF milliseconds from a file, and 3000
  // samples in one second as frame rate 0.
  const Case cases[] = {
      {"complete", Cat({Ftyp(), moov}), 0, 10, 0, 10000, 25},
      {"no stsd", Cat({Ftyp(), Box("moov", Box("mvhd", Bytes(100, 0)))}), 0, 0, 0, 0, 0},
      {"moov size past the buffer", Cat({Ftyp(), huge_moov}), 0x80000005u, 0, 0x80000002u, 0, 0},
      {"version-1 duration", Cat({Ftyp(), moov_v1}), 0, 0xFFFF, 0, 0xFFFFFFFFu, 0},
      {"64-bit moov size", Cat({Ftyp(), moov64}), 0, 10, 0, 10000, 25},
      {"3000 samples in 1 s", Cat({Ftyp(), Box("moov", VideoTrak(Mdhd(0, 1000, 1000), 3000))}), 0, 1, 0, 1000, 0},
      // A 40-byte IMVZ header in front: the file is walked from byte 40.
      {"behind a media header", Cat({Bytes{'I', 'M', 'V', 'Z'}, Bytes(36, 0), Ftyp(), moov}), 0, 10, 0, 10000, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectMediaInfo m;
    const uint32_t r = Media_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &m);
    EXPECT_EQ(r, c.stream_code);
    // The movie without a sample description succeeds too, but it has no track to take a width
    // from.
    if (r == 0 && strcmp(c.name, "no stsd") != 0) {
      EXPECT_EQ(m.stVideo[0].dwDuration, c.stream_seconds);
      EXPECT_EQ(m.stVideo[0].dwWidth, 640u);
    }
    const FileResult f = InspectBytesAsFile(c.data);
    // A non-zero file_code in the table only means failure: the exported file road is expected to
    // answer 1 for it, whatever number the row gives.
    EXPECT_EQ(f.code, c.file_code == 0 ? 0u : 1u);
    if (f.code == 0) {
      // System 12 is a movie box with no media data in front of it, as in the faststart fixture.
      // The large files below have mdat first and are expected as 5.
      EXPECT_EQ(f.info.wSystemFormat, 12);
      EXPECT_EQ(f.info.stVideo[0].dwDuration, c.file_ms);
      EXPECT_EQ(f.info.stVideo[0].dwFrameRate, c.file_fps);
    }
  }
}

// "moov" at offset 4 or less has no room for its size: a miss.
TEST(Mp4Probe, MovieBoxAtTheStart) {
  Bytes data = {0, 0, 0, 8, 'm', 'o', 'o', 'v'};
  data = Cat({data, Ftyp()});
  InspectMediaInfo m;
  EXPECT_EQ(Media_Inspect_Stream(data.data(), uint32_t(data.size()), &m), 1u);
}

// Every field of the buffer probe is bounded: an stsd near the end of the
// data reads no byte beyond it (ASan watches the exact-size copy).
TEST(Mp4Probe, FieldsNearTheEndStayInside) {
  Bytes data = Cat({Ftyp(), Box("moov", Bytes(8, 0))});
  // The text holds zero bytes, so its length is given as 20 below: 4 letters, 12 zeros, 4 letters.
  // A length taken up to the first zero would lose the entry type.
  const char tail[] = "stsd\0\0\0\0\0\0\0\0\0\0\0\0avc1";
  data.insert(data.end(), tail, tail + 20);
  // Tries 13 lengths, from a tail cut 8 bytes in, just after the stsd type and 4 zeros, up to the
  // complete tail.
  for (size_t cut = data.size() - 12; cut <= data.size(); ++cut) {
    std::vector<uint8_t> exact(data.begin(), data.begin() + cut);
    uint8_t* heap = new uint8_t[exact.size()];
    memcpy(heap, exact.data(), exact.size());
    InspectMediaInfo m;
    // The answer is not compared; the test is about which bytes are read while the probe runs.
    Media_Inspect_Stream(heap, uint32_t(exact.size()), &m);
    delete[] heap;
  }
}

// A 1 GiB sparse file whose movie box lies before the region the jump
// searches: the jump finds no box there and the walk goes on box by box.
TEST(Mp4Probe, JumpThatFindsNothingFallsBackToTheWalk) {
  // The file is a 16-byte ftyp, a free box of 300 MiB, mdat up to 600 MiB, the movie box there,
  // and a free box to the end. Only headers and the movie box are written, the rest are holes that
  // read as zeros and take little disk space.
  const uint64_t size = uint64_t(1) << 30;
  const std::string path = WriteTemp({});
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto at = [&](uint64_t off, const Bytes& b) { ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size())); };
  // Makes just the 8 header bytes, with a size that also covers the unwritten body. The size must
  // fit in 32 bits, as the upper half is dropped.
  auto header = [](uint64_t box, const char* type) {
    Bytes b(8);
    Put32(b, 0, uint32_t(box));
    memcpy(b.data() + 4, type, 4);
    return b;
  };
  const Bytes moov = Box("moov", VideoTrak(Mdhd(0, 1000, 10000), 250));
  const uint64_t mdat_at = Ftyp().size() + (300u << 20);
  // 600 MiB lies below the last 256 MiB of the file, which begin at 768 MiB, so a search of that
  // region cannot meet the box.
  const uint64_t moov_at = 600u << 20;
  at(0, Ftyp());
  at(Ftyp().size(), header(300u << 20, "free"));
  at(mdat_at, header(moov_at - mdat_at, "mdat"));
  at(moov_at, moov);
  at(moov_at + moov.size(), header(size - moov_at - moov.size(), "free"));
  // Extends the file to its full size, so that the last free box really ends at the end of the
  // file.
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  close(fd);
  Bytes work(kWork);
  InspectMediaInfo m;
  EXPECT_EQ(Media_Inspect_File(path.c_str(), &m, work.data(), kWork), 0u);
  EXPECT_EQ(m.wSystemFormat, 5);
  EXPECT_EQ(m.stVideo[0].dwFrameRate, 25u);
  unlink(path.c_str());
}

// A 1 GiB sparse file: the walk passes 256 MiB and jumps near the end,
// where a stray "moov" inside the media data does not count as a box and a
// movie box cut by a chunk border is still found.
TEST(Mp4Probe, JumpNearTheEndOfALargeFile) {
  const uint64_t size = uint64_t(1) << 30;
  const std::string path = WriteTemp({});
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto at = [&](uint64_t off, const Bytes& b) { ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size())); };
  const Bytes moov = Box("moov", VideoTrak(Mdhd(0, 1000, 10000), 250));
  // Places the movie box so that its last byte is also the last byte of the file.
  const uint64_t moov_at = size - moov.size();
  at(0, Ftyp());
  Bytes free_box(8);
  Put32(free_box, 0, 300u << 20);
  memcpy(free_box.data() + 4, "free", 4);
  at(Ftyp().size(), free_box);
  const uint64_t mdat_at = Ftyp().size() + (300u << 20);
  Bytes mdat(8);
  // The media box ends exactly where the movie box starts, so the chain of boxes is consistent and
  // the stray type below lies inside the media data.
  Put32(mdat, 0, uint32_t(moov_at - mdat_at));
  memcpy(mdat.data() + 4, "mdat", 4);
  at(mdat_at, mdat);
  Bytes stray(8);
  // The stray type stands 200 MiB before the end, inside the searched region and ahead of the real
  // box. Its claimed size of nearly 2 GiB runs past the end of the file, by which it can be told
  // from a box.
  Put32(stray, 0, 0x7FFFFFF0u);
  memcpy(stray.data() + 4, "moov", 4);
  at(size - (200u << 20), stray);
  at(moov_at, moov);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  close(fd);
  // A work buffer whose chunk border cuts the movie box's type.
  const uint64_t from = size - (uint64_t(1) << 28);
  // The movie box is 194 bytes long, so three chunks of this size, counted from the region's
  // start, end 7 bytes into it, between the third and fourth letter of its type. The remainder of
  // the division matters: changing the box's length can move the border off the type.
  const uint32_t work = uint32_t(((moov_at + 6 - from) / 3) + 1);
  for (uint32_t w : {kWork, work}) {
    Bytes buf(w);
    InspectMediaInfo m;
    EXPECT_EQ(Media_Inspect_File(path.c_str(), &m, buf.data(), w), 0u) << w;
    EXPECT_EQ(m.wSystemFormat, 5);
    EXPECT_EQ(m.stVideo[0].dwFrameRate, 25u);
  }
  unlink(path.c_str());
}

// ---- transport and program streams ----

Bytes TsPacket(uint32_t pid, const Bytes& section) {
  // One 188-byte packet that starts a section. 0x40 marks the start, the 13-bit PID is split over
  // two bytes, and 0x10 means payload without an adaptation field. Five bytes precede the section,
  // so it may have at most 183; unused bytes stay 0xFF, the stuffing value.
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = uint8_t(0x40 | (pid >> 8));
  p[2] = uint8_t(pid);
  p[3] = 0x10;
  p[4] = 0;  // pointer field
  memcpy(p.data() + 5, section.data(), section.size());
  return p;
}
// A table with one program, number 1. Its length byte 13 counts what follows the first three bytes
// of the 16. The PID takes the lower 13 bits of two bytes, so 0x100 is stored as 0xE1, 0x00. The
// last four bytes are a zero checksum.
Bytes Pat(uint32_t pmt_pid) {
  Bytes s = {0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, uint8_t(0xE0 | (pmt_pid >> 8)), uint8_t(pmt_pid), 0, 0, 0, 0};
  return s;
}
// Builds the map around the given stream entries and fills in the length afterwards. A last value
// above section declares that more sections follow, which the cases use to make the map
// incomplete.
Bytes Pmt(const Bytes& streams, uint8_t section = 0, uint8_t last = 0) {
  Bytes s = {0x02, 0xB0, 0, 0, 1, 0xC1, section, last, 0xE1, 0x00, 0xF0, 0};
  s.insert(s.end(), streams.begin(), streams.end());
  s.insert(s.end(), 4, 0);  // CRC, not checked
  // The length counts everything after its own field, checksum included: with 10 bytes of entries
  // the section is 26 bytes and the length 23.
  const size_t len = s.size() - 3;
  s[1] = uint8_t(0xB0 | (len >> 8));
  s[2] = uint8_t(len);
  return s;
}

TEST(TsProbe, Cases) {
  // Each stream takes five bytes: its type, a PID in two bytes, and a two-byte descriptor length,
  // here 0. 0x1B is H.264 and 0x0F is AAC.
  const Bytes h264_aac = {0x1B, 0xE1, 0x00, 0xF0, 0, 0x0F, 0xE1, 0x01, 0xF0, 0};
  const Bytes g726_16 = {0x1B, 0xE1, 0x00, 0xF0, 0, 0x98, 0xE1, 0x01, 0xF0, 0};
  struct Case {
    const char* name;
    Bytes data;
    uint32_t code;
    uint16_t video, audio;
    uint32_t origin;
  };
  // The garbage consists of sync bytes, so each of them looks like the start of a packet, and 1000
  // is no multiple of 188. The probe has to find the real alignment instead of trusting the first
  // 0x47.
  const Case cases[] = {
      {"PAT and PMT", Cat({TsPacket(0, Pat(0x100)), TsPacket(0x100, Pmt(h264_aac))}), 0, VIDEO_H264, AUDIO_AAC, 0},
      {"PMT on PID 0xFF", Cat({TsPacket(0, Pat(0xFF)), TsPacket(0xFF, Pmt(h264_aac))}), 0, VIDEO_H264, AUDIO_AAC, 3},
      {"PMT section below the last", Cat({TsPacket(0, Pat(0x100)), TsPacket(0x100, Pmt(h264_aac, 0, 1))}), 1, 0, 0, 0},
      {"0x98 is no audio in a PMT", Cat({TsPacket(0, Pat(0x100)), TsPacket(0x100, Pmt(g726_16))}), 0, VIDEO_H264, 0, 0},
      {"garbage before the PAT", Cat({Bytes(1000, 0x47), TsPacket(0, Pat(0x100)), TsPacket(0x100, Pmt(h264_aac))}), 0, VIDEO_H264, AUDIO_AAC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectMediaInfo m;
    ASSERT_EQ(Media_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &m), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(m.wSystemFormat, 3);
    EXPECT_EQ(m.stVideo[0].dwCodec, c.video);
    EXPECT_EQ(m.stAudio[0].wCodec, c.audio);
    EXPECT_EQ(m.dwOrigin, c.origin);
    EXPECT_EQ(m.byDescFlags & 1, 1) << "H.264 without the maker's video descriptor";
  }
}

// An MPEG-2 pack header of 14 bytes. The lower three bits of the last byte give the number of
// stuffing bytes, here 0, so the next start code follows directly.
Bytes PackHeader() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8}; }
// A PSM with the given program-stream descriptors and elementary entries.
Bytes Psm(const Bytes& descriptors, const Bytes& entries) {
  // Two length-prefixed blocks follow the fixed part: descriptors for the whole program, then the
  // stream entries. The packet length is patched in at the end and leaves out the 6 bytes up to
  // and including the length field itself.
  Bytes p = {0, 0, 1, 0xBC, 0, 0, 0x80, 0x01, uint8_t(descriptors.size() >> 8), uint8_t(descriptors.size())};
  p.insert(p.end(), descriptors.begin(), descriptors.end());
  p.push_back(uint8_t(entries.size() >> 8));
  p.push_back(uint8_t(entries.size()));
  p.insert(p.end(), entries.begin(), entries.end());
  p.insert(p.end(), 4, 0);
  const size_t len = p.size() - 6;
  p[4] = uint8_t(len >> 8);
  p[5] = uint8_t(len);
  return p;
}
// The length prefix covers this stream's own descriptors, so a reader can step over ones it does
// not know.
Bytes Entry(uint8_t type, uint8_t id, const Bytes& descriptors = {}) {
  Bytes e = {type, id, uint8_t(descriptors.size() >> 8), uint8_t(descriptors.size())};
  e.insert(e.end(), descriptors.begin(), descriptors.end());
  return e;
}
// The maker's basic descriptor (with the company mark) and video descriptor.
Bytes Basic(uint16_t version = 2) {
  Bytes d(16, 0);
  d[0] = 0x40;
  d[1] = 14;
  d[2] = 23126 >> 8;
  d[3] = 23126 & 0xFF;
  d[4] = uint8_t(version >> 8);
  d[5] = uint8_t(version);
  return d;
}
// The tag and length byte are followed by 14 bytes, which fill the 16 exactly. Width and height
// are big-endian at offsets 6 and 8.
Bytes VideoDesc(uint16_t w, uint16_t h, uint32_t interval) {
  Bytes d(16, 0);
  d[0] = 0x42;
  d[1] = 14;
  d[6] = uint8_t(w >> 8);
  d[7] = uint8_t(w);
  d[8] = uint8_t(h >> 8);
  d[9] = uint8_t(h);
  d[10] = 0x10;  // B
  // The frame interval is spread over 23 bits and ends one bit above the bottom of the last byte.
  // 3600 becomes 0x00, 0x1C, 0x20; in units of 1/90000 s that is 25 frames per second.
  d[13] = uint8_t(interval >> 15);
  d[14] = uint8_t(interval >> 7);
  d[15] = uint8_t(interval << 1);
  return d;
}

TEST(PsProbe, Cases) {
  Bytes eight;
  // Gives every stream its own width, 100 to 107, so the last entry that is kept can be
  // recognised: with seven entries it is 106.
  for (int i = 0; i < 8; ++i) eight = Cat({eight, Entry(0x1B, uint8_t(0xE0 + i), VideoDesc(uint16_t(100 + i), 50, 3600))});
  struct Case {
    const char* name;
    Bytes data;
    uint32_t code;
    uint32_t video_count;
    uint32_t width_last, fps;
    uint32_t origin;
  };
  // Rows without descriptors still expect 25 fps but no width. Origin 1 comes with the basic
  // descriptor. A map in front of the first pack header is not accepted, although the same bytes
  // would do behind one.
  const Case cases[] = {
      {"two video streams", Cat({PackHeader(), Psm({}, Cat({Entry(0x1B, 0xE0), Entry(0x24, 0xE1), Entry(0x90, 0xC0)}))}), 0, 2, 0, 25, 0},
      {"PSM before any pack header", Cat({Psm({}, Entry(0x1B, 0xE0)), PackHeader()}), 1, 0, 0, 0, 0},
      {"the maker's descriptors", Cat({PackHeader(), Psm(Basic(), Entry(0x1B, 0xE0, VideoDesc(704, 576, 3600)))}), 0, 1, 704, 25, 1},
      // The eighth stream and its descriptors are left out.
      {"eight video streams", Cat({PackHeader(), Psm(Basic(), eight)}), 0, 7, 106, 25, 1},
      {"G.726-16 counts as audio in a PSM", Cat({PackHeader(), Psm({}, Cat({Entry(0x1B, 0xE0), Entry(0x98, 0xC0)}))}), 0, 1, 0, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectMediaInfo m;
    ASSERT_EQ(Media_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &m), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(m.wSystemFormat, 2);
    EXPECT_EQ(m.dwVideoCount, c.video_count);
    EXPECT_EQ(m.dwOrigin, c.origin);
    if (c.width_last != 0) {
      EXPECT_EQ(m.stVideo[c.video_count - 1].dwWidth, c.width_last);
    }
    EXPECT_EQ(m.stVideo[c.video_count - 1].dwFrameRate, c.fps);
    // Holds for the row with eight streams too: the last slot of the array stays empty.
    EXPECT_EQ(m.stVideo[7].dwCodec, 0u);
    EXPECT_EQ(m.stVideo[0].dwStreamId, 0xE0u);
  }
}

// A PES packet of stream 0xC0 that begins with an ADTS header.
Bytes AdtsPes(uint8_t sampling_index) {
  // The PES header carries a time stamp: 0x80 announces it and 5 is its length, so the payload
  // begins at byte 14.
  Bytes p = {0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
  // The sampling index sits in bits 2 to 5 of the third byte. Index 3 gives 0x4C and means 48000
  // Hz; 13 is reserved and has no rate.
  const Bytes adts = {0xFF, 0xF1, uint8_t(0x40 | (sampling_index << 2)), 0x80, 0x02, 0x1F, 0xFC};
  p.insert(p.end(), adts.begin(), adts.end());
  p.insert(p.end(), 8, 0);
  p[4] = uint8_t((p.size() - 6) >> 8);
  p[5] = uint8_t(p.size() - 6);
  return p;
}

// With AAC the probe waits for an audio packet (its ADTS header gives the
// rate) or for the end of the data once the map is known.
TEST(PsProbe, AacWaitsForItsFirstPacket) {
  const Bytes head = Cat({PackHeader(), Psm(Basic(), Cat({Entry(0x1B, 0xE0), Entry(0x0F, 0xC0)}))});
  struct Case {
    const char* name;
    Bytes data;
    uint32_t rate;
  };
  // A known map is enough for success in all three rows. Only the rate depends on the packet, and
  // it stays 0 when there is no packet or its index has no meaning.
  const Case cases[] = {
      {"48 kHz packet", Cat({head, AdtsPes(3)}), 48000},
      {"map only", head, 0},
      {"a reserved sampling index", Cat({head, AdtsPes(13)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This calls the probe itself and not the dispatcher, because the summary with the sample rate
    // is an output of the probe. Both records are cleared first, so a rate of 0 means that none
    // was found.
    InspectSummary s{};
    InspectMediaInfo m{};
    ASSERT_EQ(inspect_ps_stream(c.data.data(), uint32_t(c.data.size()), &s, &m), 0u);
    EXPECT_EQ(s.wAudioCodec, AUDIO_AAC);
    EXPECT_EQ(s.dwSampleRate, c.rate);
  }
}

// The exported inspection copies one entry per video stream of a PS map.
TEST(PsProbe, TwoVideoEntriesThroughTheExport) {
  const Bytes ps = Cat({PackHeader(), Psm({}, Cat({Entry(0x1B, 0xE0), Entry(0x24, 0xE1)})), Bytes(2048, 0xFF)});
  const std::string path = WriteTemp(ps);
  Bytes work(0x100000);
  FileInspectInfo info;
  ASSERT_EQ(VELTRA_FileInspect(path.c_str(), &info, work.data(), uint32_t(work.size())), VELTRA_OK);
  unlink(path.c_str());
  EXPECT_EQ(info.wSystemFormat, SYSTEM_PS);
  EXPECT_EQ(info.dwVideoNum, 2u);
  EXPECT_EQ(info.stVideo[0].dwCodec, VIDEO_H264);
  EXPECT_EQ(info.stVideo[1].dwCodec, VIDEO_H265);
  // The export puts the stream id of the map entry in dwValue3, which tells the two entries apart.
  EXPECT_EQ(info.stVideo[1].dwValue3, 0xE1u);
}

// What a missing probe wrote stays out of the winner's result: a TS whose
// PMT is incomplete wrote codecs before the PS probe took the data.
TEST(Dispatch, AMissKeepsNothing) {
  const Bytes h264 = {0x1B, 0xE1, 0x00, 0xF0, 0, 0x0F, 0xE1, 0x01, 0xF0, 0};
  const Bytes data = Cat({TsPacket(0, Pat(0x100)), TsPacket(0x100, Pmt(h264, 0, 1)), PackHeader(),
                          Psm({}, Entry(0x90, 0xC0))});
  InspectMediaInfo m;
  ASSERT_EQ(Media_Inspect_Stream(data.data(), uint32_t(data.size()), &m), 0u);
  EXPECT_EQ(m.wSystemFormat, 2);
  // The program stream's map names one audio stream only, so a video count, a codec or an H.264
  // flag in the result could only have come from the transport stream probe.
  EXPECT_EQ(m.dwVideoCount, 0u);
  EXPECT_EQ(m.stVideo[0].dwCodec, 0u);
  EXPECT_EQ(m.byDescFlags, 0);
}

TEST(Dispatch, Arguments) {
  InspectMediaInfo m;
  const uint8_t b[4] = {0};
  // A missing result record answers 1, unlike missing or empty data, which is an argument error.
  EXPECT_EQ(Media_Inspect_Stream(b, 4, nullptr), 1u);
  EXPECT_EQ(Media_Inspect_Stream(nullptr, 4, &m), 0x80000001u);
  EXPECT_EQ(Media_Inspect_Stream(b, 0, &m), 0x80000001u);
  Bytes work(16);
  EXPECT_EQ(Media_Inspect_File(nullptr, &m, work.data(), 16), 0x80000001u);
  EXPECT_EQ(Media_Inspect_File("/x", &m, nullptr, 16), 0x80000001u);
  EXPECT_EQ(Media_Inspect_File("/nonexistent/x", &m, work.data(), 16), 0x80000002u);
  // AVI at offset 0 is refused with its system; at offset 100 it is a miss.
  Bytes avi(200, 0);
  // RIFF at offset 0 and the form type at offset 8 are enough for the refusal; the size between
  // them and the rest of the 200 bytes stay zero.
  memcpy(avi.data(), "RIFF", 4);
  memcpy(avi.data() + 8, "AVI ", 4);
  EXPECT_EQ(Media_Inspect_Stream(avi.data(), uint32_t(avi.size()), &m), 0x80000004u);
  EXPECT_EQ(m.wSystemFormat, 7);
  Bytes late(100, 0x11);
  late.insert(late.end(), avi.begin(), avi.end());
  EXPECT_EQ(Media_Inspect_Stream(late.data(), uint32_t(late.size()), &m), 1u);
}

// ---- AVI, FLV, ASF, DHAV ----

void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// The size field leaves out both the 8 header bytes and the pad byte. A 5-byte body has size 5 but
// takes 14 bytes, because chunks start at even offsets.
Bytes Chunk(const char* id, const Bytes& body) {
  Bytes c(8);
  memcpy(c.data(), id, 4);
  PutLE32(c, 4, uint32_t(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  if (body.size() & 1) c.push_back(0);
  return c;
}
// The form type belongs to the list's body, so it counts in the size: an empty list has size 4.
Bytes List(const char* form, const Bytes& body) {
  Bytes f(4);
  memcpy(f.data(), form, 4);
  return Chunk("LIST", Cat({f, body}));
}
// A stream list of a header and its format. Units per second are rate divided by scale, and length
// counts units. Exactly four bytes are copied from type and handler, so a caller without a handler
// has to pass four zero bytes.
Bytes Strl(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length, const Bytes& strf) {
  Bytes h(56, 0);
  memcpy(h.data(), type, 4);
  memcpy(h.data() + 4, handler, 4);
  PutLE32(h, 20, scale);
  PutLE32(h, 24, rate);
  PutLE32(h, 32, length);
  return List("strl", Cat({Chunk("strh", h), Chunk("strf", strf)}));
}
// A file with headers only and no media data. The stream count goes into the main header as given
// and need not match the lists passed, which one of the cases uses.
Bytes Avi(uint32_t streams, uint32_t frames, const Bytes& lists) {
  Bytes avih(56, 0);
  PutLE32(avih, 16, frames);
  PutLE32(avih, 24, streams);
  PutLE32(avih, 32, 320);
  PutLE32(avih, 36, 240);
  Bytes riff = Chunk("RIFF", Cat({Bytes{'A', 'V', 'I', ' '}, List("hdrl", Cat({Chunk("avih", avih), lists}))}));
  // The filler lies outside the RIFF size, which was fixed before. The headers have to stay under
  // 4096 bytes, as a longer file would be cut here.
  riff.resize(4096, 0);
  return riff;
}
// One channel at 8000 Hz. The size checks let a test ask for a format that ends early: with 6
// bytes it has a tag and a channel count, but no sample rate.
Bytes WaveFormat(uint16_t tag, uint32_t size = 18) {
  Bytes f(size, 0);
  if (size >= 2) { f[0] = uint8_t(tag); f[1] = uint8_t(tag >> 8); }
  if (size >= 4) f[2] = 1;
  if (size >= 8) PutLE32(f, 4, 8000);
  return f;
}

TEST(AviProbe, Cases) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t code;
    uint32_t video, fps, video_ms;
    uint16_t audio;
    uint32_t audio_ms;
  };
  const Bytes bmp(40, 0);
  // The expected times follow from length x scale / rate: the short format chunk has 8 x 1000 /
  // 8000 = 1 s. Zero rates must not be divided by, and a result too large for 32 bits becomes
  // 0xFFFFFFFF. In the text stream row the header declares two streams, so the audio in third
  // place is not expected.
  const Case cases[] = {
      {"IYUV at scale 0", Avi(1, 50, Strl("vids", "IYUV", 0, 0, 50, bmp)), 0, VIDEO_IYUV, 25, 2000, 0, 0},
      {"zero video rate", Avi(1, 50, Strl("vids", "H264", 1, 0, 50, bmp)), 0, VIDEO_H264, 0, 0, 0, 0},
      {"zero audio rate", Avi(1, 0, Strl("auds", "\0\0\0\0", 1, 0, 8000, WaveFormat(6))), 0, 0, 0, 0, AUDIO_G711A, 0},
      {"huge G.711 scale", Avi(1, 0, Strl("auds", "\0\0\0\0", 0xFFFFFFFFu, 1, 2, WaveFormat(7))), 0, 0, 0, 0, AUDIO_G711U, 0xFFFFFFFFu},
      {"short format chunk", Avi(1, 0, Strl("auds", "\0\0\0\0", 1000, 8000, 8, WaveFormat(1, 6))), 0, 0, 0, 0, AUDIO_PCM, 1000},
      {"text stream before audio", Avi(2, 10, Cat({Strl("vids", "MJPG", 1, 25, 10, bmp), Strl("txts", "\0\0\0\0", 1, 1, 1, Bytes(8, 0)), Strl("auds", "\0\0\0\0", 1, 8000, 8000, WaveFormat(1))})), 0, VIDEO_MJPEG, 25, 400, 0, 0},
      {"nothing in the map", Avi(1, 10, Strl("vids", "ABCD", 1, 25, 10, bmp)), 1, 0, 0, 0, 0, 0},
      {"RIFF at offset 100", Cat({Bytes(100, 0x33), Avi(1, 50, Strl("vids", "XVID", 1, 25, 50, bmp))}), 0, VIDEO_MPEG4, 25, 2000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult f = InspectBytesAsFile(c.file);
    ASSERT_EQ(f.code, c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(f.info.wSystemFormat, 7);
    EXPECT_EQ(f.info.stVideo[0].dwCodec, c.video);
    EXPECT_EQ(f.info.stVideo[0].dwFrameRate, c.fps);
    EXPECT_EQ(f.info.stVideo[0].dwDuration, c.video_ms);
    EXPECT_EQ(f.info.stAudio[0].wCodec, c.audio);
    EXPECT_EQ(f.info.stAudio[0].dwDuration, c.audio_ms);
  }
}

// An 11-byte tag header with time stamp and stream id 0, the data, and then the size of the whole
// tag. That trailing number includes the header: 5 bytes of data give 16.
Bytes FlvTag(uint8_t type, const Bytes& data) {
  Bytes t = {type, uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size()), 0, 0, 0, 0, 0, 0, 0};
  t.insert(t.end(), data.begin(), data.end());
  const uint32_t prev = uint32_t(t.size());
  t.insert(t.end(), {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)});
  return t;
}
// The header proper is 9 bytes, as its last field says, and 5 announces audio and video. The four
// zeros after it are the size of the tag before the first one, so tags begin at byte 13.
Bytes FlvHeader() { return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}; }
// A property name without a type marker, then marker 0 and the number. The upper length byte is
// fixed at 0, which limits names to 255 characters.
Bytes AmfNumber(const char* name, double v) {
  Bytes p = {0, uint8_t(strlen(name))};
  p.insert(p.end(), name, name + strlen(name));
  p.push_back(0);
  uint64_t bits;
  // Takes the bits of the double, which are then written from the highest byte down. 44100 gives
  // 40 E5 88 80 and four zero bytes.
  memcpy(&bits, &v, 8);
  for (int i = 7; i >= 0; --i) p.push_back(uint8_t(bits >> (8 * i)));
  return p;
}
// The string onMetaData, then an array whose count is fixed at 3 whatever is passed. The first
// case passes four properties and expects the fourth, stereo, to be read as well, so the array
// ends at its 0, 0, 9 mark and not at the count.
Bytes Metadata(const Bytes& props) {
  Bytes s = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8, 0, 0, 0, 3};
  s.insert(s.end(), props.begin(), props.end());
  s.insert(s.end(), {0, 0, 9});
  return s;
}

TEST(FlvProbe, Cases) {
  const Bytes meta = FlvTag(18, Metadata(Cat({AmfNumber("audiosamplerate", 44100), AmfNumber("audiosamplesize", 16),
                                              AmfNumber("audiodatarate", 64), Bytes{0, 6, 's', 't', 'e', 'r', 'e', 'o', 1, 1}})));
  // The upper half of the first byte is the frame type, 1 for a key and 2 for an inter frame, and
  // the lower half the codec, 7 for H.264.
  const Bytes key = FlvTag(9, {0x17, 0, 0, 0, 0});
  const Bytes inter = FlvTag(9, {0x27, 0, 0, 0, 0});
  const Bytes aac = FlvTag(8, {0xAF, 1});
  // The top bit marks the extended form, in which a FourCC after the first byte names the codec.
  // Such a file is expected as system 14 instead of 13.
  const Bytes hvc1 = FlvTag(9, {0x90, 'h', 'v', 'c', '1'});
  // An ECMA array cut after three bytes.
  const Bytes cut_meta = FlvTag(18, {2, 0, 0, 8, 0});
  struct Case {
    const char* name;
    Bytes data;
    uint32_t code;
    uint16_t system, video, audio;
    uint8_t channels;
    uint32_t rate, bit_rate;
  };
  // The metadata rate of 64 kbit/s is expected as 64000 bit/s, and stereo as two channels. Without
  // metadata the audio tag sets only the codec, and channels and rate stay 0. Video alone is
  // enough for a result, audio alone is a miss.
  const Case cases[] = {
      {"metadata and both tags", Cat({FlvHeader(), meta, key, aac}), 0, 13, VIDEO_H264, AUDIO_AAC, 2, 44100, 64000},
      {"audio only", Cat({FlvHeader(), aac, aac}), 1, 0, 0, 0, 0, 0, 0},
      {"key frame only after an inter frame", Cat({FlvHeader(), inter, aac, key}), 0, 13, VIDEO_H264, AUDIO_AAC, 0, 0, 0},
      {"FourCC hvc1", Cat({FlvHeader(), hvc1, aac}), 0, 14, VIDEO_H265, AUDIO_AAC, 0, 0, 0},
      {"a cut ECMA array", Cat({FlvHeader(), cut_meta, key}), 0, 13, VIDEO_H264, 0, 0, 0, 0},
      {"inside the 13 header bytes", Bytes{'F', 'L', 'V', 1, 5}, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectMediaInfo m;
    ASSERT_EQ(Media_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &m), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(m.wSystemFormat, c.system);
    EXPECT_EQ(m.stVideo[0].dwCodec, c.video);
    EXPECT_EQ(m.stAudio[0].wCodec, c.audio);
    EXPECT_EQ(m.stAudio[0].byChannels, c.channels);
    EXPECT_EQ(m.stAudio[0].dwSampleRate, c.rate);
    EXPECT_EQ(m.stAudio[0].dwBitRate, c.bit_rate);
  }
}

// GUIDs as they lie in a file.
const uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kStreamPropertiesObject[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAudioGuid[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kVideoGuid[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kScriptGuid[16] = {0xC0, 0xCF, 0xDA, 0x59, 0xE6, 0x59, 0xD0, 0x11, 0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6};

void Guid(Bytes& b, const uint8_t (&g)[16]) { b.insert(b.end(), g, g + 16); }
void Le64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The size is little-endian and includes the 24 bytes of GUID and size, so a reader can skip an
// object it does not know.
Bytes AsfObject(const uint8_t (&g)[16], const Bytes& body) {
  Bytes o;
  Guid(o, g);
  Le64(o, body.size() + 24);
  o.insert(o.end(), body.begin(), body.end());
  return o;
}
// The stream type is followed by 24 zero bytes and a 14-byte block that starts with the length of
// the type-specific data. Those data therefore begin at offset 54 of the body.
Bytes StreamProps(const uint8_t (&type)[16], const Bytes& specific) {
  Bytes b;
  Guid(b, type);
  b.insert(b.end(), 24, 0);
  Bytes lens(14, 0);
  PutLE32(lens, 0, uint32_t(specific.size()));
  b.insert(b.end(), lens.begin(), lens.end() - 4);
  b.insert(b.end(), 4, 0);
  b.insert(b.end(), specific.begin(), specific.end());
  return AsfObject(kStreamPropertiesObject, b);
}
// The header size covers its own 30 bytes and all objects. The object count is fixed at 2 even
// when none or one is passed, so the size, not the count, tells where the header ends.
Bytes AsfHeader(const Bytes& objects) {
  Bytes h;
  Guid(h, kHeaderGuid);
  Le64(h, 30 + objects.size());
  h.insert(h.end(), {2, 0, 0, 0, 1, 2});
  h.insert(h.end(), objects.begin(), objects.end());
  return h;
}

TEST(AsfProbe, Cases) {
  Bytes video(51, 0);
  PutLE32(video, 0, 640);
  PutLE32(video, 4, 480);
  // Eleven bytes of picture size, flags and format length come before the bitmap header, whose
  // compression field is at 16: together offset 27.
  memcpy(video.data() + 27, "H264", 4);
  Bytes unknown = video;
  memcpy(unknown.data() + 27, "WMV2", 4);
  const Bytes audio = WaveFormat(6);
  struct Case {
    const char* name;
    Bytes file;
    uint32_t code;
    uint32_t video_count, audio_count;
  };
  // A header without streams is still a success with both counts 0, while a video stream whose
  // FourCC is not in the map turns the whole file into a miss.
  const Case cases[] = {
      {"30-byte header", AsfHeader({}), 0, 0, 0},
      {"H.264 and A-law", AsfHeader(Cat({StreamProps(kVideoGuid, video), StreamProps(kAudioGuid, audio)})), 0, 1, 1},
      // A script stream before the video is left by its size.
      {"script stream first", AsfHeader(Cat({StreamProps(kScriptGuid, Bytes(20, 0x55)), StreamProps(kVideoGuid, video)})), 0, 1, 0},
      {"unknown FourCC", AsfHeader(StreamProps(kVideoGuid, unknown)), 1, 0, 0},
      {"another GUID", Bytes(64, 0x30), 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file;
    file.resize(file.size() + 64, 0);
    const FileResult f = InspectBytesAsFile(file);
    ASSERT_EQ(f.code, c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(f.info.wSystemFormat, 11);
    EXPECT_EQ(f.info.dwVideoCount, c.video_count);
    EXPECT_EQ(f.info.dwAudioCount, c.audio_count);
    if (c.video_count) {
      EXPECT_EQ(f.info.stVideo[0].dwCodec, VIDEO_H264);
      EXPECT_EQ(f.info.stVideo[0].dwWidth, 640u);
      EXPECT_EQ(f.info.stVideo[0].dwFrameRate, 25u);
    }
    if (c.audio_count) {
      EXPECT_EQ(f.info.stAudio[0].wCodec, AUDIO_G711A);
    }
  }
}

// The chunk is a 24-byte header, the fields, the payload and an 8-byte trailer. The total length
// at offset 12 covers all of it and is written last: 12 bytes of fields and the default payload
// give 24 + 12 + 16 + 8 = 60.
Bytes DhavChunk(uint8_t type, const Bytes& fields, size_t payload = 16) {
  Bytes c(24, 0);
  memcpy(c.data(), "DHAV", 4);
  c[4] = type;
  c.insert(c.end(), fields.begin(), fields.end());
  c.insert(c.end(), payload, 0);
  c.insert(c.end(), {'d', 'h', 'a', 'v', 0, 0, 0, 0});
  PutLE32(c, 12, uint32_t(c.size()));
  return c;
}

TEST(DhavProbe, Cases) {
  // The size bytes at the end are little-endian: 0x0140 is 320 and 0x00F0 is 240.
  const Bytes video_fields = {0x81, 0, 2, 25, 0x82, 0, 0, 0, 0x40, 1, 0xF0, 0};
  const Bytes audio_fields = {0x83, 1, 14, 20};
  const Bytes audio_chunk = DhavChunk(0xF0, audio_fields);
  // 26 bytes keep the 24-byte header and two of the four field bytes, while the stored length
  // still claims the full chunk.
  const Bytes audio_cut(audio_chunk.begin(), audio_chunk.begin() + 26);  // its field cut by the end
  struct Case {
    const char* name;
    Bytes data;
    uint32_t code;
    uint16_t video, audio;
    uint32_t rate;
  };
  // The chunk type decides how much is needed. A key chunk, 0xFD, is enough with video alone, even
  // when the audio behind it is cut; P chunks, 0xFC, are a match only if both codecs turn up.
  const Case cases[] = {
      {"audio, then a key chunk", Cat({DhavChunk(0xF0, audio_fields), DhavChunk(0xFD, video_fields)}), 0, VIDEO_H264, AUDIO_G711A, 8000},
      {"P chunks with both codecs", Cat({DhavChunk(0xFC, video_fields), DhavChunk(0xFC, audio_fields)}), 0, VIDEO_H264, AUDIO_G711A, 8000},
      {"P chunks with video only", Cat({DhavChunk(0xFC, video_fields), DhavChunk(0xFC, {})}), 1, 0, 0, 0},
      {"a chunk past the end", Cat({DhavChunk(0xFD, video_fields), audio_cut}), 0, VIDEO_H264, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectMediaInfo m;
    ASSERT_EQ(Media_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &m), c.code);
    if (c.code == 0) {
      EXPECT_EQ(m.stVideo[0].dwCodec, c.video);
      EXPECT_EQ(m.stAudio[0].wCodec, c.audio);
      EXPECT_EQ(m.stAudio[0].dwSampleRate, c.rate);
    }
    Bytes padded = c.data;
    // The zeros behind the chunks must not change the verdict, so both roads are held to the same
    // code.
    padded.resize(4096, 0);
    const FileResult f = InspectBytesAsFile(padded);
    EXPECT_EQ(f.code, c.code);
  }
}

// The file scan reads a chunk cut by the work buffer's end from the next
// buffer, and a file whose first buffer holds no "DHAV" is decided on it.
TEST(DhavProbe, FileWindow) {
  const Bytes video_fields = {0x81, 0, 2, 25, 0x82, 0, 0, 0, 0x40, 1, 0xF0, 0};
  Bytes file(1000, 0x11);
  file = Cat({file, DhavChunk(0xFD, video_fields), DhavChunk(0xF0, {0x83, 1, 14, 0})});
  file.resize(8192, 0);
  // The first chunk starts at offset 1000 and its field bytes at 1024. A buffer of 1010 bytes cuts
  // its header, one of 1030 cuts its fields, and 4096 holds both chunks whole.
  for (uint32_t work : {64u, 1010u, 1030u, 4096u}) {
    SCOPED_TRACE(work);
    const FileResult f = InspectBytesAsFile(file, work);
    // The four letters of the mark end at byte 1003, so a first buffer of at least 1004 bytes sees
    // them. With 64 bytes the answer is a miss, though the mark comes later in the file.
    EXPECT_EQ(f.code, work < 1004 ? 1u : 0u);
  }
}

// ---- robustness on both roads ----

std::vector<std::string> RobustnessFixtures() {
  return {"inspect/mp4_faststart.mp4", "inspect/ts_h264_aac.ts", "inspect/flv_h264_aac.flv",
          "inspect/asf_wmv1.asf", "inspect/avi_mpeg4_mp2.avi", "dhav/h264_alaw.dav", "zav/av_ip.zav"};
}

// The count also includes the two dot entries and the descriptor opened for the listing itself.
// That surplus is the same on each call, so only a comparison of two counts means something.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

// A program stream with a system header, a map with AAC and an ADTS packet:
// the fields its probe bounds lie near every cut.
Bytes BuiltPs() {
  const Bytes system = {0, 0, 1, 0xBB, 0, 6, 0x80, 0, 1, 4, 0xE1, 0xFF};
  Bytes ps = Cat({PackHeader(), system, Psm(Basic(), Cat({Entry(0x1B, 0xE0, VideoDesc(320, 240, 3600)), Entry(0x0F, 0xC0)})),
                  AdtsPes(3)});
  // Two copies in a row, so that cuts in the second one leave a complete map and audio packet in
  // front of them.
  return Cat({ps, ps});
}

TEST(Robustness, CutAndMutatedInputs) {
  // A fixed seed repeats the same mutations in every run, provided the inputs keep their order and
  // sizes.
  std::mt19937 rng(26);
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const std::string& name : RobustnessFixtures()) inputs.emplace_back(name, ReadFileBytes(FixturePath(name)));
  inputs.emplace_back("built PS", BuiltPs());
  const std::string path = WriteTemp({});
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Taken after the output file is open, so the baseline already includes that descriptor.
  const int fds = OpenDescriptors();
  Bytes work(0x100000);
  // The file holds the first n bytes of p; cutting a file shorter only
  // truncates it.
  auto as_file = [&](const uint8_t* p, size_t n, bool rewrite) {
    // Skipping the write is only right while the file still starts with the same bytes and is at
    // least n long. The cuts below keep to that by going from long to short after one full write.
    if (rewrite) {
      ASSERT_EQ(pwrite(fd, p, n, 0), ssize_t(n));
    }
    ASSERT_EQ(ftruncate(fd, off_t(n)), 0);
    InspectMediaInfo m;
    Media_Inspect_File(path.c_str(), &m, work.data(), uint32_t(work.size()));
  };
  for (const auto& [name, full] : inputs) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(full.empty());
    const size_t head = std::min<size_t>(full.size(), 4096);
    std::vector<size_t> cuts;
    // Beyond the first 4096 bytes the cuts are sparse, within them every length is tried. A
    // 20000-byte input is cut at 19934 and 12015, then at 4096 down to 1.
    for (size_t n = head + 7919; n < full.size(); n += 7919) cuts.push_back(n);
    for (size_t n = head; n >= 1; --n) cuts.push_back(n);
    // Longest first, so that the file road only truncates.
    std::sort(cuts.rbegin(), cuts.rend());
    as_file(full.data(), full.size(), true);
    for (size_t n : cuts) {
      // An exact-size copy: a read past the data is a sanitizer report.
      uint8_t* exact = new uint8_t[n];
      memcpy(exact, full.data(), n);
      InspectMediaInfo m;
      // No result is checked, as a cut input may be recognised or not; the call only has to return
      // without a bad access.
      Media_Inspect_Stream(exact, uint32_t(n), &m);
      delete[] exact;
      as_file(full.data(), n, false);
    }
    for (int i = 0; i < 500; ++i) {
      // At most the first 64 KiB are mutated, which bounds the cost of 500 rounds on large
      // fixtures.
      Bytes m = Bytes(full.begin(), full.begin() + std::min<size_t>(full.size(), 65536));
      const int flips = 1 + int(rng() % 16);
      // Positions and values are drawn independently, so a byte may be hit twice or get the value
      // it had; 16 is an upper limit of changed bytes.
      for (int k = 0; k < flips; ++k) m[rng() % m.size()] = uint8_t(rng());
      InspectMediaInfo info;
      Media_Inspect_Stream(m.data(), uint32_t(m.size()), &info);
      as_file(m.data(), m.size(), true);
    }
    // Checked after each input, so a descriptor left open on some error path is reported under the
    // name of the file that caused it.
    EXPECT_EQ(OpenDescriptors(), fds);
  }
  close(fd);
  unlink(path.c_str());
}

}  // namespace
