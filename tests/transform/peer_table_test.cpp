// Converted files as public tools see them. Each source goes through the
// public interface to each target its codecs fit; the result is read by
// ffprobe (no warning beyond those the source or the stream layouts cause;
// packets, key frames, durations and start times against the source),
// decoded whole by ffmpeg (which prints nothing) and discovered by GStreamer
// (duration within 0.1 s, every stream found). Reordered video's clock is
// read back from the PES headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "mp4_file.h"
#include "mpeg2_timing.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using vt::test::ValuesOf;

struct Row {
  const char* name;
  const char* fixture;  // below tests/fixtures/peer
  uint16_t system, video, audio;
  uint32_t target;
  uint32_t packet_size = 0;      // target 14: the reserved area
  uint32_t audio_rate = 0;       // stated in the media header (G.711)
  uint8_t audio_channels = 0;
  uint8_t audio_bits = 0;
};

// The warnings the stream layouts cause: a transport stream declares the
// private stream in its PMT whether or not private data come.
bool LayoutWarning(const std::string& line) {
  return line.find("0x00BD") != std::string::npos || line.find("Consider increasing the value") != std::string::npos ||
         line.find("Unsupported codec with id 0") != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line.substr(line.find(']') == std::string::npos ? 0 : line.find(']') + 1));
  return out;
}

// Warnings of ffprobe reading the file, without the address it prints.
std::vector<std::string> ProbeWarnings(const std::string& file) {
  auto r = RunPeer({"ffprobe", "-v", "warning", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  EXPECT_TRUE(r.ok()) << r.err;
  return Lines(r.err);
}

struct StreamFacts {
  std::string codec;
  int packets = 0, keys = 0;
  double start = 0;
  double duration = 0;  // the packets' durations added up (containers estimate stream durations apart)
  int width = 0, height = 0, rate = 0, channels = 0;
};

// The first stream of a kind ("v" or "a"), or none.
bool Facts(const std::string& file, const char* kind, StreamFacts* f) {
  KeyValues kv;
  auto r = vt::test::Ffprobe({"-select_streams", std::string(kind) + ":0", "-count_packets", "-show_entries",
                              "stream=codec_name,nb_read_packets,start_time,width,height,sample_rate,channels"},
                             file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  const auto codec = ValuesOf(kv, "codec_name");
  if (codec.empty()) return false;
  auto num = [&](const char* key) {
    const auto v = ValuesOf(kv, key);
    return v.empty() || v[0] == "N/A" ? 0.0 : std::stod(v[0]);
  };
  f->codec = codec[0];
  f->packets = int(num("nb_read_packets"));
  f->start = num("start_time");
  f->width = int(num("width"));
  f->height = int(num("height"));
  f->rate = int(num("sample_rate"));
  f->channels = int(num("channels"));
  KeyValues p;
  r = vt::test::Ffprobe({"-select_streams", std::string(kind) + ":0", "-show_entries", "packet=flags,duration_time"},
                        file, &p);
  for (const auto& flag : ValuesOf(p, "flags")) f->keys += flag.find('K') != std::string::npos;
  for (const auto& d : ValuesOf(p, "duration_time"))
    if (d != "N/A") f->duration += std::stod(d);
  return true;
}

int StreamCount(const std::string& file, const char* kind) {
  KeyValues kv;
  vt::test::Ffprobe({"-select_streams", kind, "-show_entries", "stream=index"}, file, &kv);
  std::map<std::string, int> seen;  // streams are listed again under their program
  for (const auto& i : ValuesOf(kv, "index")) seen[i] = 1;
  return int(seen.size());
}

bool HaveGstreamer() {
  static const bool have = RunPeer({"gst-discoverer-1.0", "--version"}).ok();
  return have;
}

struct Discovered {
  double duration = -1;
  int video = 0, audio = 0;
};

Discovered Discover(const std::string& file) {
  Discovered d;
  auto r = RunPeer({"gst-discoverer-1.0", file});
  EXPECT_TRUE(r.ok()) << r.err;
  for (const std::string& line : Lines(r.out)) {
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(line.c_str(), " Duration: %d:%d:%lf", &h, &m, &s) == 3) d.duration = h * 3600 + m * 60 + s;
    if (line.find("video #") != std::string::npos) ++d.video;
    if (line.find("audio #") != std::string::npos) ++d.audio;
  }
  return d;
}

// The error-detail codes a conversion reported.
struct Reports {
  std::vector<uint32_t> codes;
  static void Cb(ErrDetailInfo* info, void* user) { static_cast<Reports*>(user)->codes.push_back(info->nErrCode); }
  int count(uint32_t code) const {
    int n = 0;
    for (uint32_t c : codes) n += c == code;
    return n;
  }
};

uint32_t Convert(const Row& row, const std::string& src, const std::string& dst, Reports* reports) {
  MediaInfoHeader h = vt::test::SourceHeader(row.system, row.video, row.audio);
  h.dwAudioSampleRate = row.audio_rate;
  h.byAudioChannels = row.audio_channels;
  h.byAudioBitsPerSample = row.audio_bits;
  TransInfo info = vt::test::TransInfoFor(&h, row.target);
  info.dwTgtPacketSize = row.packet_size;
  void* handle = nullptr;
  uint32_t status = VELTRA_Create(&handle, &info);
  if (status != VELTRA_OK) return status;
  VELTRA_RegisterErrDetailCallBack(handle, &Reports::Cb, reports);
  status = VELTRA_Start(handle, nullptr, dst.c_str());
  std::vector<uint8_t> in = vt::test::ReadFileBytes(src);
  for (size_t pos = 0; status == VELTRA_OK && pos < in.size(); pos += 65536) {
    const size_t n = std::min<size_t>(65536, in.size() - pos);
    status = VELTRA_InputData(handle, STREAM_DATA, in.data() + pos, int32_t(n));
  }
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return status != VELTRA_OK ? status : stop;
}

bool IsMp4(uint32_t t) { return t == SYSTEM_MPEG4 || t == SYSTEM_MPEG4_FRONT_INDEX || t == SYSTEM_MPEG4_RESERVED_INDEX; }
bool IsMpeg2(uint32_t t) { return t == SYSTEM_PS || t == SYSTEM_TS; }

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class PeersRead : public ::testing::TestWithParam<Row> {};

TEST_P(PeersRead, TheTargetAsTheSource) {
  const Row row = GetParam();
  const std::string src = FixturePath(std::string("peer/") + row.fixture);
  ScratchDir dir;
  const std::string dst = dir.file(std::string("out") + (row.target == SYSTEM_WAV ? ".wav" : IsMp4(row.target) ? ".mp4" : ".bin"));
  Reports reports;
  ASSERT_EQ(Convert(row, src, dst, &reports), VELTRA_OK);

  // ffprobe: no warning the source does not cause, beyond those of the layout.
  const std::vector<std::string> source_warnings = ProbeWarnings(src);
  for (const std::string& w : ProbeWarnings(dst)) {
    bool known = LayoutWarning(w);
    for (const std::string& s : source_warnings) known = known || s == w;
    EXPECT_TRUE(known) << "new warning: " << w;
  }

  // Streams, packets, key frames, durations and start times.
  const bool video_out = row.target != SYSTEM_WAV;
  const bool audio_out = row.audio != 0;
  StreamFacts sv, sa, ov, oa;
  ASSERT_TRUE(Facts(src, "v", &sv));
  EXPECT_EQ(StreamCount(dst, "v"), video_out ? 1 : 0);
  if (video_out) {
    ASSERT_TRUE(Facts(dst, "v", &ov));
    EXPECT_EQ(ov.codec, sv.codec);
    EXPECT_EQ(ov.packets, sv.packets);
    EXPECT_EQ(ov.keys, sv.keys);
    EXPECT_NEAR(ov.duration, sv.duration, 0.05);
    EXPECT_EQ(ov.width, sv.width);
    EXPECT_EQ(ov.height, sv.height);
    if (IsMpeg2(row.target)) {
      EXPECT_NEAR(ov.start, sv.start, 0.002);
    }
  }
  if (audio_out) {
    ASSERT_TRUE(Facts(dst, "a", &oa));
    const bool g711 = row.audio == AUDIO_G711A || row.audio == AUDIO_G711U;
    if (g711) {
      // The source's G.711 is declared as the maker's streams do, which
      // ffprobe does not know: what it holds is 2 s of 8-kHz mono.
      EXPECT_EQ(oa.codec, row.audio == AUDIO_G711A ? "pcm_alaw" : "pcm_mulaw");
      EXPECT_EQ(oa.rate, 8000);
      EXPECT_EQ(oa.channels, 1);
      EXPECT_NEAR(oa.duration, 2.0, 0.05);
    } else {
      ASSERT_TRUE(Facts(src, "a", &sa));
      EXPECT_EQ(oa.codec, sa.codec);
      EXPECT_EQ(oa.packets, sa.packets);
      EXPECT_EQ(oa.rate, sa.rate);
      EXPECT_NEAR(oa.duration, sa.duration, 0.05);
      // Audio keeps its place against the video.
      EXPECT_NEAR(oa.start - ov.start, sa.start - sv.start, 0.05);
    }
  }

  // A full decode prints nothing.
  auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", dst, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;

  // GStreamer: the duration and every stream. Its program-stream reader loses
  // the pack headers, whose stuffing carries the frame numbers the layout
  // prescribes, so program-stream targets are left to the other peers.
  if (HaveGstreamer() && row.target != SYSTEM_PS) {
    KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-show_entries", "format=duration"}, src, &kv).ok());
    const double source_duration = std::stod(ValuesOf(kv, "duration").at(0));
    const Discovered d = Discover(dst);
    EXPECT_NEAR(d.duration, source_duration, 0.1);
    EXPECT_EQ(d.video, video_out ? 1 : 0);
    EXPECT_EQ(d.audio, audio_out ? 1 : 0);
  }

  const std::vector<uint8_t> out = vt::test::ReadFileBytes(dst);
  // Reordered video carries its decode times, and the clock follows them.
  if (IsMpeg2(row.target)) {
    bool ok = false;
    const auto events = vt::test::ReadMpeg2Timing(out, row.target == SYSTEM_TS, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(vt::test::CheckMpeg2Timing(events), "");
    bool reordered = false, any_dts = false;
    uint64_t last_pts = 0;
    for (const auto& e : events) {
      if (e.kind != vt::test::Mpeg2TimeEvent::kVideoPes) continue;
      reordered = reordered || e.pts < last_pts;
      last_pts = e.pts;
      any_dts = any_dts || e.has_dts;
    }
    EXPECT_EQ(any_dts, reordered);
  }
  // The MP4 picture: the size the stream shows, after its own cropping.
  if (IsMp4(row.target)) {
    const vt::test::Box tkhd = vt::test::FindBox(out, {"moov", "trak", "tkhd"});
    ASSERT_TRUE(tkhd.found);
    EXPECT_EQ(vt::test::Be32(out, tkhd.body + 76) >> 16, uint32_t(sv.width));
    EXPECT_EQ(vt::test::Be32(out, tkhd.body + 80) >> 16, uint32_t(sv.height));
  }
  // A reserved area the index outgrew: one report, and the index after the samples.
  if (row.target == SYSTEM_MPEG4_RESERVED_INDEX && row.packet_size != 0) {
    EXPECT_EQ(reports.count(VELTRA_E_INDEX_POSITION), 1);
    EXPECT_EQ(vt::test::TopLevel(out), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  } else {
    EXPECT_TRUE(reports.codes.empty()) << std::hex << reports.codes[0];
  }
}

Row R(const char* name, const char* fixture, uint16_t system, uint16_t video, uint16_t audio, uint32_t target) {
  Row r;
  r.name = name;
  r.fixture = fixture;
  r.system = system;
  r.video = video;
  r.audio = audio;
  r.target = target;
  return r;
}

Row G711(const char* name, const char* fixture, uint16_t audio, uint32_t target, bool stated) {
  Row r = R(name, fixture, SYSTEM_TS, VIDEO_H264, audio, target);
  if (stated) {
    r.audio_rate = 8000;
    r.audio_channels = 1;
    r.audio_bits = 8;
  }
  return r;
}

Row Reserved(const char* name, const char* fixture, uint32_t size) {
  Row r = R(name, fixture, SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_MPEG4_RESERVED_INDEX);
  r.packet_size = size;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeersRead,
    ::testing::Values(
        // B-frames (the decode times of reordered video)
        R("H264BfTsToPs", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_PS),
        R("H264BfTsToTs", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_TS),
        R("H264BfTsToMp4", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_MPEG4),
        R("H264BfTsToMp4Front", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_MPEG4_FRONT_INDEX),
        R("H264BfTsToMp4Reserved", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_MPEG4_RESERVED_INDEX),
        R("H265BfTsToPs", "h265_bf3.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC, SYSTEM_PS),
        R("H265BfTsToTs", "h265_bf3.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC, SYSTEM_TS),
        R("H265BfTsToMp4", "h265_bf3.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC, SYSTEM_MPEG4),
        R("H264BfPsToPs", "h264_bf3.ps", SYSTEM_PS, VIDEO_H264, AUDIO_AAC, SYSTEM_PS),
        R("H264BfPsToTs", "h264_bf3.ps", SYSTEM_PS, VIDEO_H264, AUDIO_AAC, SYSTEM_TS),
        R("H264BfPsToMp4", "h264_bf3.ps", SYSTEM_PS, VIDEO_H264, AUDIO_AAC, SYSTEM_MPEG4),
        // two video streams, no track marks: the first program's
        R("TwoProgramsToPs", "two_programs.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_PS),
        R("TwoProgramsToTs", "two_programs.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_TS),
        R("TwoProgramsToMp4", "two_programs.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_MPEG4),
        // pictures cropped by their parameter sets
        R("CropH264ToMp4", "crop_h264.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_MPEG4),
        R("CropH264ToMp4Front", "crop_h264.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_MPEG4_FRONT_INDEX),
        R("CropH265ToMp4", "crop_h265.ts", SYSTEM_TS, VIDEO_H265, 0, SYSTEM_MPEG4),
        // the reserved index area: the default and one the index outgrows
        Reserved("LongToMp4Reserved", "long.ts", 0),
        Reserved("LongToMp4SmallReserved", "long.ts", 10240),
        // G.711 with and without its parameters in the media header
        G711("AlawToMp4", "g711a.ts", AUDIO_G711A, SYSTEM_MPEG4, false),
        G711("AlawToMp4Front", "g711a.ts", AUDIO_G711A, SYSTEM_MPEG4_FRONT_INDEX, false),
        G711("MulawToMp4", "g711u.ts", AUDIO_G711U, SYSTEM_MPEG4, false),
        G711("AlawToWav", "g711a.ts", AUDIO_G711A, SYSTEM_WAV, false),
        G711("AlawStatedToWav", "g711a.ts", AUDIO_G711A, SYSTEM_WAV, true),
        G711("MulawToWav", "g711u.ts", AUDIO_G711U, SYSTEM_WAV, false),
        // AVI and ASF, with and without B-frames
        R("H264BfTsToAvi", "h264_bf3.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_AVI),
        R("H265BfTsToAvi", "h265_bf3.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC, SYSTEM_AVI),
        R("H264BfPsToAvi", "h264_bf3.ps", SYSTEM_PS, VIDEO_H264, AUDIO_AAC, SYSTEM_AVI),
        R("CropH264ToAvi", "crop_h264.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_AVI),
        G711("AlawToAvi", "g711a.ts", AUDIO_G711A, SYSTEM_AVI, false),
        G711("MulawToAvi", "g711u.ts", AUDIO_G711U, SYSTEM_AVI, false),
        G711("AlawToAsf", "g711a.ts", AUDIO_G711A, SYSTEM_ASF, false),
        G711("MulawToAsf", "g711u.ts", AUDIO_G711U, SYSTEM_ASF, false),
        R("CropH264ToAsf", "crop_h264.ts", SYSTEM_TS, VIDEO_H264, 0, SYSTEM_ASF)),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
