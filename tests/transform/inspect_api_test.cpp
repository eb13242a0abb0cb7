// Handles made without a media header, through the shared library: the
// source is recognised from its first stream data or from its source file
// and converts to the packets of a run given the header the inspection
// reports; the collection rules; the settings given before recognition take
// effect after it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api_convert.h"
#include "api_records.h"
#include "media_inspect.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::Conversion;
using vt::test::FixturePath;
using vt::test::Heard;
using vt::test::ReadFileBytes;
using vt::test::ScratchDir;

struct HeaderValues {
  uint16_t system, video, audio;
  uint8_t channels, bits;
  uint32_t rate, bit_rate;
};

Bytes HeaderBytes(const HeaderValues& v) {
  MediaInfoHeader h = vt::test::SourceHeader(v.system, v.video, v.audio);
  h.byAudioChannels = v.channels;
  h.byAudioBitsPerSample = v.bits;
  h.dwAudioSampleRate = v.rate;
  h.dwAudioBitRate = v.bit_rate;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof(h));
}

// Each packet of each stream: index, times, size, flags and data hash.
std::vector<std::string> Packets(const std::string& file) {
  auto r = vt::test::RunPeer({"ffprobe", "-v", "error", "-show_packets", "-show_data_hash", "MD5", "-show_entries",
                              "packet=stream_index,pts,dts,size,flags,data_hash", "-of", "csv=p=0", file});
  EXPECT_TRUE(r.ok()) << r.err;
  return vt::test::Lines(r.out);
}

std::vector<Bytes> RandomPieces(const Bytes& in, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (size_t pos = 0; pos < in.size();) {
    const size_t n = std::min(in.size() - pos, size_t(1 + rng() % 9000));
    out.emplace_back(in.begin() + long(pos), in.begin() + long(pos + n));
    pos += n;
  }
  return out;
}

struct Source {
  const char* name;
  std::string file;      // below tests/fixtures, or made by Made()
  HeaderValues header;   // what the inspection reports for it
  bool stream, file_road;
  uint16_t file_system = 0;  // the file road's system where it tells the MP4 layouts apart
};

enum Road { kStream4K, kStreamRandom, kFile };

// Files this library writes, made once per run: a PS with the maker's
// descriptors and an FLV whose H.265 tags carry a FourCC.
const std::string& MadeDir() {
  static const ScratchDir dir;
  return dir.path();
}
std::string Made(uint32_t target, const char* src, const HeaderValues& h, const char* name) {
  const std::string out = MadeDir() + "/" + name;
  if (ReadFileBytes(out).empty()) {
    Conversion c;
    c.header = HeaderBytes(h);
    c.target = target;
    c.dst = out;
    c.pieces = vt::test::Pieces(ReadFileBytes(FixturePath(src)), 65536);
    Heard heard;
    EXPECT_EQ(vt::test::Convert(c, &heard), VELTRA_OK) << name;
  }
  return out;
}

const HeaderValues kTsH264 = {SYSTEM_TS, VIDEO_H264, AUDIO_AAC, 0, 0, 0, 0};
const HeaderValues kTsH265 = {SYSTEM_TS, VIDEO_H265, AUDIO_AAC, 0, 0, 0, 0};

std::vector<Source> Sources() {
  return {
      {"TsH264", FixturePath("inspect/ts_h264_aac.ts"), kTsH264, true, true},
      {"TsH265", FixturePath("inspect/ts_h265_aac.ts"), kTsH265, true, false},
      {"OurPs", Made(SYSTEM_PS, "inspect/ts_h264_aac.ts", kTsH264, "ours.ps"),
       {SYSTEM_PS, VIDEO_H264, AUDIO_AAC, 1, 16, 48000, 0}, true, true},
      {"OwnFormat", FixturePath("zav/av_ip.zav"), {SYSTEM_ZAV, VIDEO_H264, AUDIO_G711A, 1, 16, 8000, 64000}, true, true},
      {"Dhav", FixturePath("dhav/h264_alaw.dav"), {SYSTEM_DHAV, VIDEO_H264, AUDIO_G711A, 1, 0, 8000, 0}, true, true},
      {"Flv", FixturePath("inspect/flv_h264_aac.flv"), {SYSTEM_FLV, VIDEO_H264, AUDIO_AAC, 1, 16, 48000, 31000}, true,
       true},
      {"FourCCFlv", Made(TRANS_SYSTEM_FLV_ENHANCED, "inspect/ts_h265_aac.ts", kTsH265, "ours.flv"),
       {SYSTEM_FLV, VIDEO_H265, AUDIO_AAC, 1, 16, 48000, 0}, true, true},
      {"Avi", FixturePath("avi/h264_aac.avi"), {SYSTEM_AVI, VIDEO_H264, AUDIO_AAC, 1, 16, 44100, 69000}, false, true},
      {"Asf", FixturePath("avi/h264_alaw.asf"), {SYSTEM_ASF, VIDEO_H264, AUDIO_G711A, 1, 8, 8000, 64000}, false, true},
      // The buffer road reports any movie as 5; the file road tells the
      // index in front (11) and fragments (12) apart.
      {"Mp4Faststart", FixturePath("inspect/mp4_faststart.mp4"), {SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC, 2, 16, 48000, 0},
       true, true, SYSTEM_MPEG4_FRONT_INDEX},
      {"Mp4IndexAtTheEnd", FixturePath("inspect/mp4_h264_aac.mp4"), {SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC, 2, 16, 48000, 0},
       false, true},
      {"Mp4Fragmented", FixturePath("inspect/mp4_frag.mp4"), {SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC, 2, 16, 48000, 0},
       true, true, SYSTEM_MPEG4_FRAG},
      {"RawH264", FixturePath("inspect/raw.h264"), {SYSTEM_RAW, VIDEO_H264, 0, 0, 0, 0, 0}, true, true},
      {"RawH265", FixturePath("inspect/raw.hevc"), {SYSTEM_RAW, VIDEO_H265, 0, 0, 0, 0, 0}, true, false},
  };
}

struct Case {
  size_t source;
  Road road;
  uint32_t target;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  const std::vector<Source> s = Sources();
  for (size_t i = 0; i < s.size(); ++i) {
    for (uint32_t t : {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4}) {
      if (s[i].stream) out.push_back({i, kStream4K, t});
      if (s[i].file_road) out.push_back({i, kFile, t});
    }
    if (s[i].stream) out.push_back({i, kStreamRandom, SYSTEM_TS});
  }
  return out;
}

class Headerless : public ::testing::TestWithParam<Case> {};

TEST_P(Headerless, ConvertsAsWithTheHeader) {
  const Case& k = GetParam();
  const Source src = Sources()[k.source];
  const char* ext = k.target == SYSTEM_PS ? ".ps" : k.target == SYSTEM_TS ? ".ts" : ".mp4";
  ScratchDir dir;
  std::vector<std::string> outs;
  for (int with_header = 0; with_header < 2; ++with_header) {
    Conversion c;
    if (with_header) {
      HeaderValues h = src.header;
      if (k.road == kFile && src.file_system != 0) h.system = src.file_system;
      c.header = HeaderBytes(h);
    } else {
      c.inspect_mode = INSPECT_OWN_RAW;  // the library's own inspection alone
    }
    c.target = k.target;
    c.dst = dir.file(std::string(with_header ? "with" : "without") + ext);
    const Bytes data = ReadFileBytes(src.file);
    ASSERT_FALSE(data.empty()) << src.file;
    if (k.road == kFile) c.file = src.file;
    else if (k.road == kStream4K) c.pieces = vt::test::Pieces(data, 4096);
    else c.pieces = RandomPieces(data, 26);
    Heard heard;
    ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK) << (with_header ? "with" : "without") << " the header";
    outs.push_back(c.dst);
  }
  const std::vector<std::string> without = Packets(outs[0]);
  EXPECT_GT(without.size(), 50u);
  EXPECT_EQ(without, Packets(outs[1]));
  EXPECT_EQ(vt::test::DecodeErrors(outs[0], src.header.audio == AUDIO_G711A && k.target == SYSTEM_PS, true), "");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
  static const char* const kRoads[] = {"Stream4K", "StreamRandom", "File"};
  return std::string(Sources()[p.param.source].name) + kRoads[p.param.road] + "To" + std::to_string(p.param.target);
}

INSTANTIATE_TEST_SUITE_P(Sources, Headerless, ::testing::ValuesIn(Cases()), CaseName);

// This library's own PS and TS carry the maker's descriptors, which give
// the picture size, frame rate and audio values; its enhanced FLV signals
// H.265 by a FourCC. Both inspection roads agree on them.
TEST(OwnOutput, InspectedWithTheMakersDescriptors) {
  struct Row {
    uint32_t target;
    const char* name;
    uint16_t system, public_system;
    uint32_t origin, width, fps;
    uint16_t video;
    uint32_t rate;
  };
  // The TS target's first PMT goes out before the first audio frame and
  // declares no sample rate yet; the probe reads the first complete PMT.
  const Row rows[] = {
      {SYSTEM_PS, "own.ps", 2, SYSTEM_PS, 1, 320, 25, VIDEO_H264, 48000},
      {SYSTEM_TS, "own.ts", 3, SYSTEM_TS, 1, 320, 25, VIDEO_H264, 0},
      {TRANS_SYSTEM_FLV_ENHANCED, "own.flv", 14, SYSTEM_FLV, 0, 0, 0, VIDEO_H265, 48000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path =
        Made(r.target, r.video == VIDEO_H265 ? "inspect/ts_h265_aac.ts" : "inspect/ts_h264_aac.ts",
             r.video == VIDEO_H265 ? kTsH265 : kTsH264, r.name);
    const Bytes data = ReadFileBytes(path);
    InspectMediaInfo m;
    ASSERT_EQ(Media_Inspect_Stream(data.data(), uint32_t(data.size()), &m), 0u);
    EXPECT_EQ(m.wSystemFormat, r.system);
    EXPECT_EQ(m.dwOrigin, r.origin);
    EXPECT_EQ(m.stVideo[0].dwCodec, r.video);
    EXPECT_EQ(m.stVideo[0].dwWidth, r.width);
    EXPECT_EQ(m.stVideo[0].dwFrameRate, r.fps);
    EXPECT_EQ(m.stAudio[0].wCodec, AUDIO_AAC);
    EXPECT_EQ(m.stAudio[0].byChannels, 1);
    EXPECT_EQ(m.stAudio[0].dwSampleRate, r.rate);
    Bytes work(0x100000);
    FileInspectInfo info;
    ASSERT_EQ(VELTRA_FileInspect(path.c_str(), &info, work.data(), uint32_t(work.size())), VELTRA_OK);
    EXPECT_EQ(info.wSystemFormat, r.public_system);
    EXPECT_EQ(info.dwInspectValue, r.origin);
    EXPECT_EQ(info.stVideo[0].dwWidth, r.width);
    EXPECT_EQ(info.stAudio[0].dwSampleRate, r.rate);
  }
}

// ---- collection ----

struct Collected {
  Bytes out;
  std::vector<uint32_t> types;
};
void OnOutput(OutputDataInfo* o, void* user) {
  Collected* c = static_cast<Collected*>(user);
  c->out.insert(c->out.end(), o->pData, o->pData + o->DataLen);
  c->types.push_back(o->DataType);
  if (o->DataType == 14) c->out.insert(c->out.end(), {'<', 'd', '>'});
}

void* OpenHeaderless(uint32_t target, uint32_t mode, Collected* c, uint32_t buffer = 0, uint32_t flags = 0) {
  void* h = vt::test::OpenHeaderless(target, mode, buffer, flags);
  if (c != nullptr) {
    EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, OnOutput, c), VELTRA_OK);
  }
  return h;
}

uint32_t Feed(void* h, const Bytes& data, size_t at, size_t n) {
  Bytes piece(data.begin() + long(at), data.begin() + long(at + n));
  return VELTRA_InputData(h, STREAM_DATA, piece.data(), int32_t(piece.size()));
}

// Log lines that name the FFmpeg inspection of held data.
std::mutex g_try_mtx;
std::vector<std::string> g_tries;
void OnTryLog(int32_t, const char* format, va_list* args, void*) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, *args);
  if (std::strstr(text, "FFmpeg_Inspect_Stream") == nullptr) return;
  std::lock_guard<std::mutex> lock(g_try_mtx);
  g_tries.emplace_back(text);
}
std::vector<std::string> Tries() {
  std::lock_guard<std::mutex> lock(g_try_mtx);
  return g_tries;
}

TEST(Collection, FfmpegOnlyModeWaitsFor307200Bytes) {
  Bytes raw = ReadFileBytes(FixturePath("inspect/raw.h264"));
  while (raw.size() < 400000) raw.insert(raw.end(), raw.begin(), raw.begin() + 65844);
  g_tries.clear();
  VELTRA_RegisterLogCallBack(&OnTryLog, nullptr);
  Collected c;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_FFMPEG_RAW, &c);
  size_t at = 0;
  for (; at + 10000 <= 307199; at += 10000) ASSERT_EQ(Feed(h, raw, at, 10000), VELTRA_OK);
  ASSERT_EQ(Feed(h, raw, at, 307199 - at), VELTRA_OK);
  EXPECT_TRUE(Tries().empty()) << "no try below 307200 bytes";
  EXPECT_TRUE(c.out.empty());
  // FFmpeg takes the raw stream at 307200 bytes; its demux side holds the
  // data before the first frame, so the output shows once the rest is fed.
  ASSERT_EQ(Feed(h, raw, 307199, 1), VELTRA_OK);
  const std::vector<std::string> tries = Tries();
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_NE(tries[0].find("[FFmpeg_Inspect_Stream success!]"), std::string::npos) << tries[0];
  for (at = 307200; at < raw.size(); at += 10000)
    ASSERT_EQ(Feed(h, raw, at, std::min<size_t>(10000, raw.size() - at)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_RegisterLogCallBack(nullptr, nullptr);
  EXPECT_EQ(Tries().size(), 1u) << "one try";
  EXPECT_FALSE(c.out.empty());
  VELTRA_Release(h);
}

TEST(Collection, TriesAgainEvery10240Bytes) {
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  Bytes data(15000, 0);
  data.insert(data.end(), ts.begin(), ts.end());
  Collected c;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, &c);
  // 15 KB of zeros and the first packets: the try at 10240 misses, the
  // one at 20480 finds the TS.
  ASSERT_EQ(Feed(h, data, 0, 10240), VELTRA_OK);
  ASSERT_EQ(Feed(h, data, 10240, 10239), VELTRA_OK);
  EXPECT_TRUE(c.out.empty());
  ASSERT_EQ(Feed(h, data, 20479, 1), VELTRA_OK);
  for (size_t at = 20480; at < data.size(); at += 4096) ASSERT_EQ(Feed(h, data, at, std::min<size_t>(4096, data.size() - at)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  EXPECT_FALSE(c.out.empty());
}

// A call that overflows the buffer, and a first call larger than it, lose
// nothing: their packets equal those of the same stream fed in 4 KiB pieces.
TEST(Collection, OverflowingCallsLoseNoFrame) {
  ScratchDir dir;
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  Bytes big;
  while (big.size() < 3u * 1024 * 1024) big.insert(big.end(), ts.begin(), ts.end());
  big.resize(ts.size() * (big.size() / ts.size()));
  auto run = [&](const std::vector<Bytes>& pieces, const char* name) {
    Conversion c;
    c.target = SYSTEM_TS;
    c.dst = dir.file(name);
    c.pieces = pieces;
    Heard heard;
    EXPECT_EQ(vt::test::Convert(c, &heard), VELTRA_OK) << name;
    return Packets(c.dst);
  };
  const std::vector<std::string> want = run(vt::test::Pieces(big, 4096), "pieces.ts");
  ASSERT_GT(want.size(), 500u);
  // 0x80000 bytes of buffer: 300000 bytes held below the next try, then a
  // call of 400000 that does not fit.
  {
    Collected c;
    void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr, 0x80000);
    ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("overflow.ts").c_str()), VELTRA_OK);
    // Stay below each threshold: the TS is found at the first try anyway, so
    // the overflowing call comes first here.
    ASSERT_EQ(Feed(h, big, 0, 5000), VELTRA_OK);
    ASSERT_EQ(Feed(h, big, 5000, 600000), VELTRA_OK);
    for (size_t at = 605000; at < big.size(); at += 65536)
      ASSERT_EQ(Feed(h, big, at, std::min<size_t>(65536, big.size() - at)), VELTRA_OK);
    EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
    VELTRA_Release(h);
    EXPECT_EQ(Packets(dir.file("overflow.ts")), want);
  }
  EXPECT_EQ(run({big}, "one_call.ts"), want) << "a 3 MiB first call";
}

TEST(Collection, UnrecognisedDataFillTheBufferThenAGoodStreamConverts) {
  std::mt19937 rng(7);
  Bytes noise(0x200000 + 5000);
  for (uint8_t& b : noise) b = uint8_t(rng());
  Collected c;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, &c, 0x200000);
  uint32_t last = VELTRA_OK;
  size_t at = 0;
  for (; at < noise.size() && last == VELTRA_OK; at += 65536) last = Feed(h, noise, at, std::min<size_t>(65536, noise.size() - at));
  EXPECT_EQ(last, VELTRA_E_INSPECT);
  EXPECT_GE(at, size_t(0x200000)) << "OK until the buffer fills";
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  for (size_t p = 0; p < ts.size(); p += 4096) ASSERT_EQ(Feed(h, ts, p, std::min<size_t>(4096, ts.size() - p)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  EXPECT_GT(c.out.size(), ts.size() / 2);
}

TEST(Collection, AviAsAStream) {
  // More than the buffer holds. The own inspection refuses AVI as a
  // stream; where FFmpeg is asked it recognises the AVI, and the FFmpeg road
  // converts it.
  const Bytes one = ReadFileBytes(FixturePath("avi/h264_aac.avi"));
  Bytes avi;
  while (avi.size() < 600000) avi.insert(avi.end(), one.begin(), one.end());
  for (uint32_t mode : {INSPECT_OWN_RAW, INSPECT_OWN_FFMPEG_RAW, INSPECT_FFMPEG_RAW}) {
    void* h = OpenHeaderless(SYSTEM_TS, mode, nullptr);
    uint32_t r = VELTRA_OK;
    for (size_t at = 0; at < avi.size() && r == VELTRA_OK; at += 4096) r = Feed(h, avi, at, std::min<size_t>(4096, avi.size() - at));
    EXPECT_EQ(r, mode == INSPECT_OWN_RAW ? VELTRA_E_SUPPORT : VELTRA_OK) << mode;
    VELTRA_Release(h);
  }
}

// A movie box larger than the buffer can never complete in it.
TEST(Collection, MovieBoxLargerThanTheBuffer) {
  Bytes mp4 = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 0, 0x10, 0, 0, 'm', 'o', 'o', 'v'};
  mp4.resize(0x80000 + 100, 0);
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr, 0x80000);
  uint32_t r = VELTRA_OK;
  size_t at = 0;
  for (; at < mp4.size() && r == VELTRA_OK; at += 10000) r = Feed(h, mp4, at, std::min<size_t>(10000, mp4.size() - at));
  EXPECT_EQ(r, VELTRA_E_NEED_MORE_DATA);
  VELTRA_Release(h);
}

// With flag 0x20 the duration of a faststart MP4 comes first, in whole
// seconds, before any output.
TEST(Collection, Mp4DurationPieceComesFirst) {
  const Bytes mp4 = ReadFileBytes(FixturePath("inspect/mp4_faststart.mp4"));
  Collected c;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, &c, 0, CONFIG_FLAG_MP4_DURATION);
  for (size_t at = 0; at < 20480; at += 4096) Feed(h, mp4, at, 4096);
  VELTRA_Release(h);
  ASSERT_FALSE(c.types.empty());
  EXPECT_EQ(c.types[0], 14u);
  uint32_t seconds = 0;
  memcpy(&seconds, c.out.data(), 4);
  EXPECT_EQ(seconds, 4u);
}

// Recognised data whose start fails leave nothing half-built: the failure
// is answered, and the next data are collected and tried afresh.
TEST(Collection, AFailedStartAfterRecognition) {
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr);
  ASSERT_EQ(VELTRA_Start(h, nullptr, "/nonexistent/dir/out.ts"), VELTRA_OK);
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  for (int round = 0; round < 2; ++round) {
    uint32_t r = VELTRA_OK;
    for (size_t at = 0; at < ts.size() && r == VELTRA_OK; at += 4096) r = Feed(h, ts, at, std::min<size_t>(4096, ts.size() - at));
    EXPECT_EQ(r, VELTRA_E_FILE) << round;
  }
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);  // awaiting inspection again
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
}

// A source file is inspected in a buffer of its own: stream bytes held
// before play no part, and a small configured inspection buffer does not
// starve the probes that read the first MiB.
TEST(Collection, FileInspectionAfterHeldStreamBytes) {
  ScratchDir dir;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr, 0x80000);
  const Bytes flv = ReadFileBytes(FixturePath("inspect/flv_h264_aac.flv"));
  ASSERT_EQ(Feed(h, flv, 0, 5000), VELTRA_OK);
  const std::string src = FixturePath("avi/h264_aac.avi");
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), dir.file("out.ts").c_str()), VELTRA_OK);
  uint32_t percent = 0;
  for (int i = 0; i < 20000 && percent < 100 && VELTRA_GetTransPercent(h, &percent) == VELTRA_OK; ++i) usleep(1000);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  EXPECT_EQ(vt::test::PacketCount(dir.file("out.ts")), 100);
}

TEST(Collection, StreamDataAfterAFileRunStop) {
  ScratchDir dir;
  const std::string src = FixturePath("inspect/ts_h264_aac.ts");
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr);
  ASSERT_EQ(VELTRA_Start(h, src.c_str(), dir.file("out.ts").c_str()), VELTRA_OK);
  uint32_t percent = 0;
  for (int i = 0; i < 20000 && percent < 100 && VELTRA_GetTransPercent(h, &percent) == VELTRA_OK; ++i) usleep(1000);
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  const Bytes ts = ReadFileBytes(src);
  EXPECT_EQ(Feed(h, ts, 0, 20000), VELTRA_E_STOP);
  VELTRA_Release(h);
  EXPECT_GT(ReadFileBytes(dir.file("out.ts")).size(), ts.size() / 2);
}

// An MP4 with its index behind the media, fed as a stream: the index
// estimate tells where the index lies and holds it in front; the media fed
// next are collected behind it, recognised and converted like the file.
TEST(IndexEstimate, IndexAtTheEndFedAsAStream) {
  ScratchDir dir;
  const std::string src = FixturePath("inspect/mp4_h264_aac.mp4");
  const Bytes mp4 = ReadFileBytes(src);
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr, 0x200000);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("stream.ts").c_str()), VELTRA_OK);
  Mp4IndexInfo info;
  std::memset(&info, 0, sizeof(info));
  Bytes head(mp4.begin(), mp4.begin() + 4096);
  ASSERT_EQ(VELTRA_SysFmtInspect(h, head.data(), uint32_t(head.size()), &info), VELTRA_E_INDEX_POSITION);
  const size_t moov = size_t(info.ullIndexOffset);
  ASSERT_LT(moov, mp4.size());
  Bytes index(mp4.begin() + long(moov), mp4.end());
  ASSERT_EQ(VELTRA_SysFmtInspect(h, index.data(), uint32_t(index.size()), &info), VELTRA_OK);
  for (size_t at = 0; at < moov; at += 4096) ASSERT_EQ(Feed(h, mp4, at, std::min<size_t>(4096, moov - at)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);

  // The stream the estimate prepared: its own ftyp, the index, then what
  // was fed; given with the header the inspection reports.
  const Bytes ftyp = {0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                      'm', 'p', '4', '2', 'i', 's', 'o', 'm', 'Z', 'V', 'M', 'I'};
  Bytes prepared = ftyp;
  prepared.insert(prepared.end(), index.begin(), index.end());
  prepared.insert(prepared.end(), mp4.begin(), mp4.begin() + long(moov));
  Conversion c;
  c.header = HeaderBytes({SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC, 2, 16, 48000, 0});
  c.target = SYSTEM_TS;
  c.dst = dir.file("header.ts");
  c.pieces = vt::test::Pieces(prepared, 4096);
  Heard heard;
  ASSERT_EQ(vt::test::Convert(c, &heard), VELTRA_OK);
  const std::vector<std::string> got = Packets(dir.file("stream.ts"));
  EXPECT_GT(got.size(), 200u);
  EXPECT_EQ(got, Packets(c.dst));
  EXPECT_EQ(vt::test::PacketCount(dir.file("stream.ts")), 100);
}

// ---- the settings kept until recognition ----

struct Counts {
  int output = 0, detail = 0;
  std::vector<uint32_t> details, internal;
};
void CountOutput(OutputDataInfo*, void* u) { ++static_cast<Counts*>(u)->output; }
void CountDetail(DetailFrameInfo*, void* u) { ++static_cast<Counts*>(u)->detail; }
void OnError(ErrDetailInfo* e, void* u) { static_cast<Counts*>(u)->details.push_back(e->nErrCode); }
void OnInternal(InternalErrInfo* e, void* u) { static_cast<Counts*>(u)->internal.push_back(e->nErrCode); }

// One setting applied to a handle before its data; the same run with and
// without a header must agree, and differ from a run without the setting.
struct Setting {
  const char* name;
  uint32_t target;
  void (*apply)(void* h, Counts* c);
};

Bytes RunWith(const Setting* s, bool with_header, Counts* counts, const std::string& src = "inspect/ts_h264_aac.ts") {
  Bytes header = HeaderBytes(kTsH264);
  TransInfo info = vt::test::TransInfoFor(with_header ? reinterpret_cast<MediaInfoHeader*>(header.data()) : nullptr,
                                          s->target);
  void* h = nullptr;
  EXPECT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  Collected col;
  if (s->apply != nullptr) s->apply(h, counts);
  // The collecting callback goes last unless the setting registered one.
  if (counts->output == -1) {
    EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, OnOutput, &col), VELTRA_OK);
  }
  EXPECT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
  const Bytes ts = ReadFileBytes(FixturePath(src));
  for (size_t at = 0; at < ts.size(); at += 4096) EXPECT_EQ(Feed(h, ts, at, std::min<size_t>(4096, ts.size() - at)), VELTRA_OK);
  VELTRA_Stop(h);
  VELTRA_Release(h);
  return col.out;
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Replay, EachSettingTakesEffectAfterRecognition) {
  const Setting settings[] = {
      {"256-bit key on a PS target", SYSTEM_PS,
       [](void* h, Counts* c) {
         EXPECT_EQ(VELTRA_SetEncryptKey(h, 5, kKey, 256), VELTRA_OK);
         c->output = -1;
       }},
      {"speed factor", SYSTEM_TS,
       [](void* h, Counts* c) {
         EXPECT_EQ(VELTRA_ModifyMediaField(h, MEDIA_FIELD_TIME_SCALE, 2.0f), VELTRA_OK);
         c->output = -1;
       }},
      {"configuration (audio dropped)", SYSTEM_TS,
       [](void* h, Counts* c) {
         ConfigInfo cfg;
         std::memset(&cfg, 0, sizeof(cfg));
         cfg.dwFlags = CONFIG_FLAG_DROP_AUDIO;
         EXPECT_EQ(VELTRA_Config(h, &cfg), VELTRA_OK);
         c->output = -1;
       }},
      {"saved capacity (audio dropped)", SYSTEM_TS,
       [](void* h, Counts* c) {
         const uint32_t code = CAPACITY_MUX_2;
         EXPECT_EQ(VELTRA_EnableCapacity(h, &code), VELTRA_OK);
         c->output = -1;
       }},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    // Each run stamps the wall clock's second as its absolute time: the two
    // runs compared must start within one second.
    Bytes without, with;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const time_t start = time(nullptr);
      Counts a, b;
      without = RunWith(&s, false, &a);
      with = RunWith(&s, true, &b);
      if (time(nullptr) == start) break;
    }
    Counts plain;
    const Setting none = {"none", s.target, [](void*, Counts* c) { c->output = -1; }};
    const Bytes reference = RunWith(&none, true, &plain);
    ASSERT_GT(with.size(), 10000u);
    EXPECT_TRUE(without == with);
    EXPECT_FALSE(with == reference) << "the setting changes the output";
  }
}

TEST(Replay, OutputAndDetailCallbacksInTheOrderGiven) {
  const Setting orders[] = {
      {"detail, then output", SYSTEM_TS,
       [](void* h, Counts* c) {
         EXPECT_EQ(VELTRA_RegisterDetailDataCallBack(h, CountDetail, c), VELTRA_OK);
         EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, CountOutput, c), VELTRA_OK);
       }},
      {"output, then detail", SYSTEM_TS,
       [](void* h, Counts* c) {
         EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, CountOutput, c), VELTRA_OK);
         EXPECT_EQ(VELTRA_RegisterDetailDataCallBack(h, CountDetail, c), VELTRA_OK);
       }},
  };
  for (const Setting& s : orders) {
    SCOPED_TRACE(s.name);
    Counts without, with;
    RunWith(&s, false, &without);
    RunWith(&s, true, &with);
    EXPECT_GT(with.output + with.detail, 100);
    EXPECT_EQ(without.output, with.output);
    EXPECT_EQ(without.detail, with.detail);
  }
}

// A transport stream with its tables and no frame: recognised, then the
// error-detail callback hears that no frame came.
Bytes TablesOnly() {
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  Bytes out;
  for (size_t at = 0; at + 188 <= ts.size() && out.size() < 40000; at += 188) {
    const uint32_t pid = ((ts[at + 1] & 0x1Fu) << 8) | ts[at + 2];
    if (pid == 0 || pid == 0x1000) out.insert(out.end(), ts.begin() + long(at), ts.begin() + long(at + 188));
  }
  while (out.size() < 40000) {
    Bytes null(188, 0xFF);
    null[0] = 0x47, null[1] = 0x1F, null[2] = 0xFF, null[3] = 0x10;
    out.insert(out.end(), null.begin(), null.end());
  }
  return out;
}

TEST(Replay, ErrorDetailAndInternalErrorCallbacks) {
  ScratchDir dir;
  const std::string tables = dir.file("tables.ts");
  const Bytes t = TablesOnly();
  ASSERT_TRUE(vt::test::WriteFileBytes(tables, t.data(), t.size()));
  Counts c;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr);
  EXPECT_EQ(VELTRA_RegisterErrDetailCallBack(h, OnError, &c), VELTRA_OK);
  for (size_t at = 0; at < t.size(); at += 4096) ASSERT_EQ(Feed(h, t, at, std::min<size_t>(4096, t.size() - at)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_E_INSPECT);
  VELTRA_Release(h);
  EXPECT_EQ(c.details, std::vector<uint32_t>{VELTRA_E_INSPECT});

  // A DHAV chunk whose length is below its header: the reader's code.
  Bytes dav = {'D', 'H', 'A', 'V', 0xFD, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
  dav.resize(64, 0);
  const Bytes file = ReadFileBytes(FixturePath("dhav/h264_alaw.dav"));
  dav.insert(dav.end(), file.begin(), file.end());
  Counts d;
  void* g = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr);
  const uint32_t filter[8] = {1};
  EXPECT_EQ(VELTRA_RegisterInternalErrInfoCB(g, OnInternal, filter, &d), VELTRA_OK);
  for (size_t at = 0; at < dav.size(); at += 4096) ASSERT_EQ(Feed(g, dav, at, std::min<size_t>(4096, dav.size() - at)), VELTRA_OK);
  VELTRA_Stop(g);
  VELTRA_Release(g);
  EXPECT_FALSE(d.internal.empty());
}

// The target path given to Start before recognition is the file written.
TEST(Replay, DeferredTargetPath) {
  ScratchDir dir;
  void* h = OpenHeaderless(SYSTEM_TS, INSPECT_OWN_RAW, nullptr);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("deferred.ts").c_str()), VELTRA_OK);
  const Bytes ts = ReadFileBytes(FixturePath("inspect/ts_h264_aac.ts"));
  for (size_t at = 0; at < ts.size(); at += 4096) ASSERT_EQ(Feed(h, ts, at, std::min<size_t>(4096, ts.size() - at)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  EXPECT_EQ(vt::test::PacketCount(dir.file("deferred.ts")), 100);
}

}  // namespace
