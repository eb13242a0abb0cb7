// MP4 sources through the public interface: every layout converted in file
// mode and, with the index first, in stream mode in pieces of any size,
// checked by ffprobe against the source; the frames of all layouts of one
// encode alike; seeking in stream mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "mp4_file.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::ReadFileBytes;
using vt::test::ScratchDir;

using Bytes = std::vector<uint8_t>;

std::string Fixture(const std::string& name) { return FixturePath("iso_demux/" + name); }

struct Source {
  const char* file;
  uint16_t system;
  uint16_t video;
  uint16_t audio;
};

// One output piece as the detail callback sees it.
struct Piece {
  uint16_t type;
  uint16_t frame_type;
  uint32_t time;
  Bytes data;
};

// The frames the detail callback sees, or the fragmented MP4 the output
// callback gives: a fragment's media pieces come before the piece of its moof
// and mdat header, and the init segment after the first key frame's media.
struct Capture {
  bool output = false;
  std::mutex mtx;
  std::vector<Piece> pieces;
  Bytes init, fragments, media;
  Bytes File() const { return [&] { Bytes f = init; f.insert(f.end(), fragments.begin(), fragments.end()); return f; }(); }
};

void OnDetail(DetailFrameInfo* info, void* user) {
  auto* c = static_cast<Capture*>(user);
  std::lock_guard<std::mutex> lock(c->mtx);
  c->pieces.push_back(Piece{info->wDataType, info->wFrameType, info->nTimeStamp,
                            Bytes(info->pData, info->pData + info->raw_len)});
}

void OnOutput(OutputDataInfo* info, void* user) {
  auto* c = static_cast<Capture*>(user);
  std::lock_guard<std::mutex> lock(c->mtx);
  const Bytes piece(info->pData, info->pData + info->DataLen);
  if (info->DataType == OUTPUT_DATA_INDEX) {
    c->init.insert(c->init.end(), piece.begin(), piece.end());
  } else if (info->DataType == OUTPUT_DATA_FMP4_SIDX) {
    c->fragments.insert(c->fragments.end(), piece.begin(), piece.end());
    c->fragments.insert(c->fragments.end(), c->media.begin(), c->media.end());
    c->media.clear();
  } else {
    c->media.insert(c->media.end(), piece.begin(), piece.end());
  }
}

void* Open(const Source& s, uint32_t target, Capture* capture) {
  MediaInfoHeader h = vt::test::SourceHeader(s.system, s.video, s.audio);
  TransInfo info = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  if (handle != nullptr && capture != nullptr) {
    EXPECT_EQ(capture->output ? VELTRA_RegisterOutputDataCallBack(handle, OnOutput, capture)
                              : VELTRA_RegisterDetailDataCallBack(handle, OnDetail, capture),
              VELTRA_OK);
  }
  return handle;
}

bool WaitFor100(void* handle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  uint32_t percent = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (VELTRA_GetTransPercent(handle, &percent) != VELTRA_OK) return false;
    if (percent >= 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// File mode: the worker reads the source.
uint32_t ConvertFile(const Source& s, const std::string& src, uint32_t target, const char* dst, Capture* capture) {
  void* h = Open(s, target, capture);
  if (h == nullptr) return VELTRA_E_HANDLE;
  uint32_t status = VELTRA_Start(h, src.c_str(), dst);
  if (status == VELTRA_OK && !WaitFor100(h)) status = VELTRA_E_UNKNOWN;
  const uint32_t stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return status != VELTRA_OK ? status : stop;
}

// Stream mode in pieces cut by `cut`: 0 whole, 1 or more that size, -1 random.
uint32_t ConvertStream(const Source& s, const Bytes& in, long cut, uint32_t target, const char* dst,
                       Capture* capture) {
  void* h = Open(s, target, capture);
  if (h == nullptr) return VELTRA_E_HANDLE;
  uint32_t status = VELTRA_Start(h, nullptr, dst);
  std::mt19937 rng(2024);
  for (size_t pos = 0; status == VELTRA_OK && pos < in.size();) {
    size_t n = in.size() - pos;
    if (cut > 0) n = std::min(n, size_t(cut));
    if (cut < 0) n = std::min(n, size_t(rng() % 9000) + 1);
    status = VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(in.data() + pos), int32_t(n));
    pos += n;
  }
  const uint32_t stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return status != VELTRA_OK ? status : stop;
}

double TimeBase(const std::string& tb) {
  const size_t slash = tb.find('/');
  return slash == std::string::npos ? 0.0 : std::stod(tb.substr(0, slash)) / std::stod(tb.substr(slash + 1));
}

// Presentation times in ms from the earliest, sorted.
std::vector<double> RelativeMs(const vt::test::ProbedStream& p) {
  std::vector<double> ms;
  const double tb = TimeBase(p.time_base) * 1000.0;
  for (int64_t pts : p.pts) ms.push_back(double(pts) * tb);
  std::sort(ms.begin(), ms.end());
  const double first = ms.empty() ? 0.0 : ms.front();
  for (double& m : ms) m -= first;
  return ms;
}

struct Expected {
  vt::test::ProbedStream video, audio;
  std::vector<std::string> md5;
};

const Expected& SourceFacts(const std::string& src) {
  static std::map<std::string, Expected> cache;
  static std::mutex mtx;
  std::lock_guard<std::mutex> lock(mtx);
  auto it = cache.find(src);
  if (it != cache.end()) return it->second;
  Expected e;
  e.video = vt::test::Probe(src, "v");
  e.audio = vt::test::Probe(src, "a");
  e.md5 = vt::test::FrameMd5(src, "v:0", {"-noautorotate"});
  return cache.emplace(src, e).first->second;
}

// What ffprobe and ffmpeg see of a converted file matches the source.
void CheckAgainstSource(const std::string& src, const std::string& out, const std::string& what) {
  const Expected& e = SourceFacts(src);
  const vt::test::ProbedStream v = vt::test::Probe(out, "v");
  const vt::test::ProbedStream a = vt::test::Probe(out, "a");
  EXPECT_EQ(v.packets, e.video.packets) << what;
  EXPECT_EQ(a.packets, e.audio.packets) << what;
  EXPECT_EQ(v.keys, e.video.keys) << what;
  EXPECT_EQ(vt::test::FrameMd5(out, "v:0"), e.md5) << what;
  for (const auto& [ours, theirs, kind] : {std::make_tuple(RelativeMs(v), RelativeMs(e.video), "video"),
                                           std::make_tuple(RelativeMs(a), RelativeMs(e.audio), "audio")}) {
    ASSERT_EQ(ours.size(), theirs.size()) << what << " " << kind;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_NEAR(ours[i], theirs[i], 1.0) << what << " " << kind << " pts " << i;
      if (std::abs(ours[i] - theirs[i]) > 1.0) break;
    }
  }
  if (e.audio.codec == "aac") {
    ASSERT_EQ(a.sizes.size(), e.audio.sizes.size()) << what;
    for (size_t i = 0; i < a.sizes.size(); ++i) EXPECT_EQ(a.sizes[i], e.audio.sizes[i] + 7) << what << " " << i;
  }
  EXPECT_EQ(vt::test::DecodeErrors(out), "") << what;
}

// ---- conversions ----

struct Road {
  Source source;
  bool file_mode;
  long cut;
  uint32_t target;
};

class Mp4Conversion : public ::testing::TestWithParam<Road> {};

TEST_P(Mp4Conversion, MatchesTheSource) {
  const Road road = GetParam();
  const std::string src = Fixture(road.source.file);
  ScratchDir dir;
  const std::string out = dir.file(road.target == SYSTEM_TS ? "out.ts" : "out.ps");
  const uint32_t status = road.file_mode ? ConvertFile(road.source, src, road.target, out.c_str(), nullptr)
                                         : ConvertStream(road.source, ReadFileBytes(src), road.cut, road.target,
                                                         out.c_str(), nullptr);
  ASSERT_EQ(status, VELTRA_OK);
  CheckAgainstSource(src, out, road.source.file);
}

const Source kEnd{"end.mp4", SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC};
const Source kFront{"front.mp4", SYSTEM_MPEG4_FRONT_INDEX, VIDEO_H264, AUDIO_AAC};
const Source kFrag{"frag.mp4", SYSTEM_MPEG4_FRAG, VIDEO_H264, AUDIO_AAC};
const Source kFrag600{"frag_600.mp4", SYSTEM_MPEG4_FRAG, VIDEO_H264, AUDIO_AAC};
const Source kBf0{"bf0.mp4", SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC};
const Source kRotate{"rotate.mp4", SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC};
const Source kHev1{"hev1.mp4", SYSTEM_MPEG4, VIDEO_H265, AUDIO_AAC};
const Source kHvc1{"hvc1.mp4", SYSTEM_MPEG4, VIDEO_H265, AUDIO_AAC};
const Source kHevFrag{"hev1_frag.mp4", SYSTEM_MPEG4_FRAG, VIDEO_H265, AUDIO_AAC};

std::vector<Road> Roads() {
  std::vector<Road> roads;
  for (uint32_t target : {uint32_t(SYSTEM_TS), uint32_t(SYSTEM_PS)}) {
    for (const Source& s : {kEnd, kFront, kFrag, kFrag600, kBf0, kRotate, kHev1, kHvc1, kHevFrag})
      roads.push_back({s, true, 0, target});
    for (const Source& s : {kFront, kFrag, kFrag600, kHevFrag})
      for (long cut : {1L, 7L, -1L, 65536L, 0L}) roads.push_back({s, false, cut, target});
  }
  return roads;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mp4Conversion, ::testing::ValuesIn(Roads()),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           std::string name = info.param.source.file;
                           name = name.substr(0, name.find('.'));
                           name += info.param.file_mode ? "_File" : "_Stream";
                           if (!info.param.file_mode)
                             name += info.param.cut < 0 ? "Random" : std::to_string(info.param.cut);
                           return name + (info.param.target == SYSTEM_TS ? "_Ts" : "_Ps");
                         });

// G.711 in MOV (ffmpeg's MP4 refuses it) into MP4: the audio decodes to the
// source's samples.
TEST(Mp4Source, G711IntoMp4) {
  ScratchDir dir;
  for (const Source& s : {Source{"alaw.mov", SYSTEM_MPEG4, VIDEO_H264, AUDIO_G711A},
                          Source{"mulaw.mov", SYSTEM_MPEG4, VIDEO_H264, AUDIO_G711U}}) {
    const std::string out = dir.file(std::string(s.file) + ".mp4");
    ASSERT_EQ(ConvertFile(s, Fixture(s.file), SYSTEM_MPEG4, out.c_str(), nullptr), VELTRA_OK) << s.file;
    EXPECT_EQ(vt::test::StreamMd5(out, "a"), vt::test::StreamMd5(Fixture(s.file), "a")) << s.file;
    EXPECT_EQ(vt::test::FrameMd5(out, "v"), vt::test::FrameMd5(Fixture(s.file), "v")) << s.file;
  }
}

// ---- all layouts of one encode give the same frames ----

// A video frame's units with a leading delimiter first, then the parameter
// sets, then the rest in order: file mode puts the block behind a leading
// SEI, stream mode in front of it.
Bytes Canonical(const Bytes& frame, bool h265) {
  std::vector<std::pair<int, Bytes>> units;
  size_t i = 0;
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 < frame.size(); ++k)
      if (frame[k] == 0 && frame[k + 1] == 0 && frame[k + 2] == 0 && frame[k + 3] == 1) return k;
    return frame.size();
  };
  i = next_start(0);
  while (i < frame.size()) {
    const size_t end = next_start(i + 4);
    Bytes u(frame.begin() + long(i), frame.begin() + long(end));
    const uint32_t type = u.size() > 4 ? (h265 ? (u[4] >> 1) & 0x3F : u[4] & 0x1F) : 0;
    const bool aud = h265 ? type == 35 : type == 9;
    const bool ps = h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    units.push_back({aud ? 0 : ps ? 1 : 2, u});
    i = end;
  }
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes out;
  for (const auto& u : units) out.insert(out.end(), u.second.begin(), u.second.end());
  return out;
}

struct Frames {
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t, Bytes>> frames;
};

Frames Collect(Capture& c, bool h265) {
  Frames f;
  for (const Piece& p : c.pieces) {
    if (p.type != OUTPUT_DATA_VIDEO && p.type != OUTPUT_DATA_AUDIO) continue;
    f.frames.emplace_back(p.type, p.frame_type, p.time, p.type == OUTPUT_DATA_VIDEO ? Canonical(p.data, h265) : p.data);
  }
  return f;
}

// Bytes, kind and frame type alike; video times alike; audio times alike
// from the second frame on, in their steps (ffmpeg's fragmented remux gives
// the first AAC frame the start offset as its duration, which ffprobe shows
// as well).
void ExpectSameFrames(const Frames& ref, const Frames& got, const std::string& what, bool audio_declared_apart = false) {
  ASSERT_EQ(got.frames.size(), ref.frames.size()) << what;
  for (size_t i = 0; i < ref.frames.size(); ++i) {
    EXPECT_EQ(std::get<0>(got.frames[i]), std::get<0>(ref.frames[i])) << what << " frame " << i;
    EXPECT_EQ(std::get<1>(got.frames[i]), std::get<1>(ref.frames[i])) << what << " frame " << i;
    const bool audio = std::get<0>(ref.frames[i]) == OUTPUT_DATA_AUDIO;
    if (!audio) {
      EXPECT_EQ(std::get<2>(got.frames[i]), std::get<2>(ref.frames[i])) << what << " frame " << i;
    } else if (!audio_declared_apart && i >= 2 && std::get<0>(ref.frames[i - 2]) == OUTPUT_DATA_AUDIO) {
      EXPECT_NEAR(double(std::get<2>(got.frames[i])) - double(std::get<2>(got.frames[i - 1])),
                  double(std::get<2>(ref.frames[i])) - double(std::get<2>(ref.frames[i - 1])), 1.0)
          << what << " frame " << i;
    }
    const Bytes& a = std::get<3>(got.frames[i]);
    const Bytes& b = std::get<3>(ref.frames[i]);
    if (audio && audio_declared_apart && a.size() >= 7 && b.size() >= 7) {
      EXPECT_TRUE(std::equal(a.begin() + 7, a.end(), b.begin() + 7, b.end())) << what << " frame " << i;
    } else {
      EXPECT_TRUE(a == b) << what << " frame " << i;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// The raw target hands the frames themselves to the detail callback.
Frames RawFrames(const Source& s, const std::string& src, bool file_mode, bool h265) {
  Capture c;
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  const uint32_t r = file_mode ? ConvertFile(s, src, SYSTEM_RAW, out.c_str(), &c)
                               : ConvertStream(s, ReadFileBytes(src), 4096, SYSTEM_RAW, out.c_str(), &c);
  EXPECT_EQ(r, VELTRA_OK) << src;
  // Frames leave in decode order per kind; the muxer's interleaving of the
  // kinds follows the source's layout, so each kind is compared apart.
  Frames f = Collect(c, h265);
  std::stable_sort(f.frames.begin(), f.frames.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return f;
}

TEST(Mp4Source, EveryLayoutOfAnEncodeGivesTheSameFrames) {
  struct Layout {
    Source source;
    bool file_mode;
  };
  struct Encode {
    bool h265;
    std::vector<Layout> layouts;
  } encodes[] = {
      {false, {{kEnd, true}, {kFront, true}, {kFront, false}, {kFrag, true}, {kFrag, false}, {kFrag600, true},
               {kFrag600, false}, {kRotate, true}}},
      {true, {{kHev1, true}, {kHvc1, true}, {kHevFrag, true}, {kHevFrag, false}}},
  };
  for (const Encode& e : encodes) {
    const Frames ref = RawFrames(e.layouts[0].source, Fixture(e.layouts[0].source.file), true, e.h265);
    ASSERT_FALSE(ref.frames.empty());
    for (size_t i = 1; i < e.layouts.size(); ++i) {
      const Layout& l = e.layouts[i];
      ExpectSameFrames(ref, RawFrames(l.source, Fixture(l.source.file), l.file_mode, e.h265),
                       std::string(l.source.file) + (l.file_mode ? " file" : " stream"));
    }
  }
}

// So do the MP4 files this library writes of them, in every index mode,
// read from the file and fed as a stream.
TEST(Mp4Source, OwnMp4FilesGiveTheSameFrames) {
  ScratchDir dir;
  const Frames ref = RawFrames(kEnd, Fixture("end.mp4"), true, false);
  for (uint32_t target : {uint32_t(SYSTEM_MPEG4), uint32_t(SYSTEM_MPEG4_FRONT_INDEX),
                          uint32_t(SYSTEM_MPEG4_RESERVED_INDEX), uint32_t(SYSTEM_MPEG4_FRAG)}) {
    const std::string out = dir.file("own" + std::to_string(target) + ".mp4");
    if (target == SYSTEM_MPEG4_FRAG) {
      // Fragmented MP4 leaves through the callbacks only.
      Capture c;
      c.output = true;
      ASSERT_EQ(ConvertFile(kEnd, Fixture("end.mp4"), target, nullptr, &c), VELTRA_OK);
      const Bytes file = c.File();
      ASSERT_TRUE(vt::test::WriteFileBytes(out, file.data(), file.size()));
    } else {
      ASSERT_EQ(ConvertFile(kEnd, Fixture("end.mp4"), target, out.c_str(), nullptr), VELTRA_OK);
    }
    Source s = kEnd;
    s.system = uint16_t(target);
    // The fragmented writer declares its audio in the init segment it makes
    // at the first key frame, before any audio frame arrived (48 kHz mono
    // here): the ADTS headers and the audio clock follow that declaration.
    ExpectSameFrames(ref, RawFrames(s, out, true, false), "own " + std::to_string(target),
                     target == SYSTEM_MPEG4_FRAG);
    // The layouts with the index first are also fed as a stream, the
    // reserved-area one (14) included.
    if (target != SYSTEM_MPEG4)
      ExpectSameFrames(ref, RawFrames(s, out, false, false), "own stream " + std::to_string(target),
                       target == SYSTEM_MPEG4_FRAG);
  }
}

// ---- a file over 4 GiB ----

uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// ---- a damaged sample costs only itself ----

// The frames of a stream fed whole (cut 0) or in pieces, each kind apart,
// and whether any call answered the fault.
struct Fed {
  size_t video = 0, audio = 0;
  bool fault = false;
};
Fed FeedRaw(const Source& s, const Bytes& in, size_t cut) {
  Capture c;
  Fed f;
  void* h = Open(s, SYSTEM_RAW, &c);
  if (h == nullptr) return f;
  EXPECT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
  for (size_t pos = 0; pos < in.size();) {
    const size_t n = cut == 0 ? in.size() - pos : std::min(cut, in.size() - pos);
    const uint32_t r = VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(in.data() + pos), int32_t(n));
    if (r == VELTRA_E_MODULE) f.fault = true;
    else EXPECT_EQ(r, VELTRA_OK) << "at " << pos;
    pos += n;
  }
  VELTRA_Stop(h);
  VELTRA_Release(h);
  for (const Piece& p : c.pieces) {
    if (p.type == OUTPUT_DATA_VIDEO) ++f.video;
    if (p.type == OUTPUT_DATA_AUDIO) ++f.audio;
  }
  return f;
}

// Damaged samples of a stream fed whole or in pieces: each is reported and
// passed over, the frames behind it are all handed out.
TEST(Mp4Source, ADamagedSampleCostsOnlyItself) {
  const Bytes clean = ReadFileBytes(Fixture("front.mp4"));
  const Fed ref = FeedRaw(kFront, clean, 0);
  ASSERT_GT(ref.video, 10u);
  ASSERT_FALSE(ref.fault);
  // Track 1 is the video, track 2 the audio.
  const vt::test::Box video_stco = vt::test::FindBox(clean, {"moov", "trak", "mdia", "minf", "stbl", "stco"}, 0);
  const vt::test::Box audio_trak = vt::test::FindBox(clean, {"moov", "trak"}, 1);
  ASSERT_NE(video_stco.size, 0u);
  ASSERT_NE(audio_trak.size, 0u);
  const std::string trak(clean.begin() + long(audio_trak.at), clean.begin() + long(audio_trak.at + audio_trak.size));
  const size_t stsc = trak.find("stsc");
  ASSERT_NE(stsc, std::string::npos);
  // The third stsc entry of the audio: its chunks' samples lose their description.
  const size_t entry = audio_trak.at + stsc + 4 + 8 + 2 * 12;
  const uint32_t audio_lost = (Be32(clean, entry + 12) - Be32(clean, entry)) * Be32(clean, entry + 4);
  const auto video_sample = [&](size_t chunk) { return size_t(Be32(clean, video_stco.body + 8 + chunk * 4)); };
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint32_t>> words;  // damaged words: where, what
    size_t video_lost, audio_lost;
  } cases[] = {
      // The first NAL length of a video sample runs past the sample.
      {"a NAL length past its sample", {{video_sample(2), 0xFFFFFFF0u}}, 1, 0},
      {"two NAL lengths past their samples", {{video_sample(2), 0xFFFFFFF0u}, {video_sample(6), 0x7FFFFFFFu}}, 2, 0},
      // Refused before any of the sample's bytes is taken.
      {"a sample description index past the table", {{entry + 8, 0xFFFFFFF9u}}, 0, audio_lost},
  };
  // The file is read alike as a source of either MP4 system.
  const Source sources[] = {kFront, Source{"front.mp4", SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC}};
  for (const Case& k : cases) {
    Bytes damaged = clean;
    for (const auto& w : k.words) Put32(&damaged, w.first, w.second);
    for (const Source& s : sources) {
      for (size_t cut : {size_t(0), size_t(4096), size_t(333)}) {
        const Fed got = FeedRaw(s, damaged, cut);
        const std::string what = std::string(k.what) + ", system " + std::to_string(s.system) + ", pieces of " +
                                 std::to_string(cut);
        // System 5 answers every damaged sample; the others one that took no byte.
        if (s.system == SYSTEM_MPEG4) {
          EXPECT_TRUE(got.fault) << what;
        }
        EXPECT_EQ(got.video, ref.video - k.video_lost) << what;
        EXPECT_EQ(got.audio, ref.audio - k.audio_lost) << what;
      }
    }
  }
}

// The boxes of [at, end) again, every stco turned into a co64 whose offsets
// are `shift` further on, the containers grown to fit.
Bytes WithCo64(const Bytes& f, size_t at, size_t end, uint64_t shift) {
  static const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl"};
  Bytes out;
  while (at + 8 <= end) {
    const uint32_t size = Be32(f, at);
    const std::string type(f.begin() + long(at + 4), f.begin() + long(at + 8));
    if (type == "stco") {
      const uint32_t n = Be32(f, at + 12);
      Bytes box(16, 0);
      Put32(&box, 0, 16 + 8 * n);
      std::memcpy(&box[4], "co64", 4);
      Put32(&box, 12, n);
      for (uint32_t k = 0; k < n; ++k) {
        const uint64_t v = Be32(f, at + 16 + 4 * k) + shift;
        for (int i = 0; i < 8; ++i) box.push_back(uint8_t(v >> (56 - 8 * i)));
      }
      out.insert(out.end(), box.begin(), box.end());
    } else if (std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers)) {
      Bytes inner = WithCo64(f, at + 8, at + size, shift);
      Bytes head(8, 0);
      Put32(&head, 0, uint32_t(inner.size() + 8));
      std::memcpy(&head[4], type.data(), 4);
      out.insert(out.end(), head.begin(), head.end());
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.insert(out.end(), f.begin() + long(at), f.begin() + long(at + size));
    }
    at += size;
  }
  return out;
}

// end.mp4 behind a free box of 64-bit size over a 4.3-GiB hole, its chunk
// offsets in co64: file mode reads the same frames.
TEST(Mp4Source, OffsetsBeyondFourGiB) {
  const Bytes end = ReadFileBytes(Fixture("end.mp4"));
  // ftyp (32), free (8), mdat, moov.
  ASSERT_EQ(std::string(end.begin() + 36, end.begin() + 40), "free");
  const size_t mdat = 40, moov = mdat + Be32(end, mdat);
  const uint64_t hole = 0x113000000ull;
  Bytes head(end.begin(), end.begin() + 32);
  const Bytes free64 = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  head.insert(head.end(), free64.begin(), free64.end());
  for (int i = 0; i < 8; ++i) head.push_back(uint8_t((hole + 16) >> (56 - 8 * i)));
  Bytes tail(end.begin() + long(mdat), end.begin() + long(moov));
  const Bytes index = WithCo64(end, moov, end.size(), hole + 16 - 8);
  tail.insert(tail.end(), index.begin(), index.end());
  ScratchDir dir;
  const std::string path = dir.file("big.mp4");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
  ASSERT_EQ(fseeko(f, off_t(32 + 16 + hole), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
  ASSERT_EQ(std::fclose(f), 0);
  ExpectSameFrames(RawFrames(kEnd, Fixture("end.mp4"), true, false), RawFrames(kEnd, path, true, false),
                   "behind 4.3 GiB");
}

// ---- seeking in stream mode ----

struct KeyFrame {
  uint64_t pos;     // file offset of the sample
  uint32_t time;    // its time as the reader has it (ms)
  size_t index;     // video sample index, decode order
};

// The key frames of a file as ffprobe finds them, with the reader's times:
// presentation times before the edit list shift them.
std::vector<KeyFrame> KeyFrames(const std::string& file) {
  vt::test::KeyValues kv;
  auto r = vt::test::Ffprobe({"-select_streams", "v", "-show_entries", "packet=pts,dts,pos,flags"}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  const auto pts = vt::test::ValuesOf(kv, "pts"), dts = vt::test::ValuesOf(kv, "dts");
  const auto pos = vt::test::ValuesOf(kv, "pos"), flags = vt::test::ValuesOf(kv, "flags");
  const vt::test::ProbedStream p = vt::test::Probe(file, "v");
  const double ms = TimeBase(p.time_base) * 1000.0;
  const int64_t shift = dts.empty() ? 0 : -std::stoll(dts[0]);
  std::vector<KeyFrame> keys;
  for (size_t i = 0; i < flags.size() && i < pts.size() && i < pos.size(); ++i)
    if (flags[i].find('K') != std::string::npos)
      keys.push_back({std::stoull(pos[i]), uint32_t(double(std::stoll(pts[i]) + shift) * ms), i});
  // ffprobe -skip_frame nokey names the same frames.
  vt::test::KeyValues kf;
  r = vt::test::Ffprobe({"-select_streams", "v", "-skip_frame", "nokey", "-show_entries", "frame=pkt_pos"}, file, &kf);
  EXPECT_TRUE(r.ok()) << r.err;
  const auto frame_pos = vt::test::ValuesOf(kf, "pkt_pos");
  EXPECT_EQ(frame_pos.size(), keys.size());
  for (size_t i = 0; i < frame_pos.size() && i < keys.size(); ++i) EXPECT_EQ(std::stoull(frame_pos[i]), keys[i].pos);
  return keys;
}

std::vector<const Piece*> VideoPieces(const Capture& c, size_t from) {
  std::vector<const Piece*> v;
  for (size_t i = from; i < c.pieces.size(); ++i)
    if (c.pieces[i].type == OUTPUT_DATA_VIDEO) v.push_back(&c.pieces[i]);
  return v;
}

TEST(Mp4Source, SeekExMovesToAKeyFrameAndSaysWhereToFeedFrom) {
  const std::string src = Fixture("front.mp4");
  const Bytes file = ReadFileBytes(src);
  const std::vector<KeyFrame> keys = KeyFrames(src);
  ASSERT_EQ(keys.size(), 4u);
  ScratchDir dir;
  // The reference: the whole file.
  Capture ref;
  ASSERT_EQ(ConvertStream(kFront, file, 0, SYSTEM_RAW, dir.file("ref.raw").c_str(), &ref), VELTRA_OK);
  const std::vector<const Piece*> ref_video = VideoPieces(ref, 0);
  ASSERT_EQ(ref_video.size(), 100u);

  const uint32_t mid = (keys[1].time + keys[2].time) / 2;
  struct Case {
    const char* name;
    uint32_t mode;
    uint64_t value;
    size_t key;
  } cases[] = {
      {"time 0", SEEK_BY_TIME, 0, 0},
      {"a key frame's time", SEEK_BY_TIME, keys[2].time, 2},
      {"the midpoint: the earlier", SEEK_BY_TIME, mid, (keys[1].time + keys[2].time) % 2 == 0 ? 1u : 2u},
      {"1 ms past the midpoint", SEEK_BY_TIME, mid + 1, 2},
      {"past the end", SEEK_BY_TIME, 99999, 3},
      {"by index", SEEK_BY_POSITION, keys[2].index, 2},
  };
  for (const Case& c : cases) {
    Capture cap;
    void* h = Open(kFront, SYSTEM_RAW, &cap);
    ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("seek.raw").c_str()), VELTRA_OK);
    // Index and a part of the media, then forward to the key frame, read to
    // the end, then back to the first key frame and read on again.
    const size_t part = keys[1].pos + 100;
    ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(file.data()), int32_t(part)), VELTRA_OK);
    const size_t seen = VideoPieces(cap, 0).size();
    EXPECT_GE(seen, 1u) << c.name;
    for (const size_t key : {c.key, size_t(0)}) {
      SeekInfo seek = {};
      seek.dwSeekMode = key == c.key ? uint32_t(c.mode) : uint32_t(SEEK_BY_TIME);
      seek.dwTimeStamp = key == c.key ? uint32_t(c.value) : 0;
      seek.ullPosition = key == c.key ? c.value : 0;
      ASSERT_EQ(VELTRA_SeekEx(h, &seek), VELTRA_OK) << c.name;
      EXPECT_EQ(seek.ullResultPos, keys[key].pos) << c.name;
      const size_t from = cap.pieces.size();
      ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(file.data() + seek.ullResultPos),
                                 int32_t(file.size() - seek.ullResultPos)),
                VELTRA_OK)
          << c.name;
      const std::vector<const Piece*> got = VideoPieces(cap, from);
      const size_t first = size_t(keys[key].index);
      ASSERT_EQ(got.size(), ref_video.size() - first) << c.name << " from key " << key;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(Canonical(got[i]->data, false), Canonical(ref_video[first + i]->data, false))
            << c.name << " frame " << first + i;
        EXPECT_EQ(got[i]->time, ref_video[first + i]->time) << c.name << " frame " << first + i;
        if (::testing::Test::HasFailure()) break;
      }
    }
    VELTRA_Stop(h);
    VELTRA_Release(h);
  }
}

TEST(Mp4Source, SeekExNeedsTheIndexAndAStream) {
  ScratchDir dir;
  SeekInfo seek = {};
  seek.dwSeekMode = SEEK_BY_TIME;
  void* h = Open(kFront, SYSTEM_TS, nullptr);
  ASSERT_EQ(VELTRA_Start(h, nullptr, dir.file("a.ts").c_str()), VELTRA_OK);
  EXPECT_EQ(VELTRA_SeekEx(h, &seek), VELTRA_E_MODULE) << "before the index";
  EXPECT_EQ(VELTRA_SeekEx(h, nullptr), VELTRA_E_PARA);
  seek.dwSeekMode = 3;
  const Bytes file = ReadFileBytes(Fixture("front.mp4"));
  ASSERT_EQ(VELTRA_InputData(h, STREAM_DATA, const_cast<uint8_t*>(file.data()), 8000), VELTRA_OK);
  EXPECT_EQ(VELTRA_SeekEx(h, &seek), VELTRA_E_PARA) << "no such mode";
  VELTRA_Stop(h);
  VELTRA_Release(h);
  void* f = Open(kEnd, SYSTEM_TS, nullptr);
  ASSERT_EQ(VELTRA_Start(f, Fixture("end.mp4").c_str(), dir.file("b.ts").c_str()), VELTRA_OK);
  seek.dwSeekMode = SEEK_BY_TIME;
  EXPECT_EQ(VELTRA_SeekEx(f, &seek), VELTRA_E_SUPPORT) << "with a source file";
  VELTRA_Stop(f);
  VELTRA_Release(f);
}

}  // namespace
