// Raw elementary streams and raw frames through the public interface: raw
// video files (stream and file mode) and transport streams with MPEG-2 and
// MPEG-4 video convert into files ffprobe and ffmpeg accept picture for
// picture; frames pushed after their parameter records do too, from
// read-only memory; composite pictures and SVAC frames come back through the
// program-stream demuxer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IDemux.h"
#include "api_records.h"
#include "codec_builders.h"
#include "files.h"
#include "nal_units.h"
#include "peer.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::Ffprobe;
using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::ReadFileBytes;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using vt::test::ValuesOf;

// What one file's first video stream holds, taken so that an output and its source can be compared
// field by field.
struct Video {
  std::string codec;
  int frames = 0;
  int keys = 0;
};

Video ProbeVideo(const std::string& file) {
  Video v;
  KeyValues kv;
  // `nb_read_frames` is filled only when ffprobe decodes the stream, which `-count_frames` makes
  // it do. The figure therefore counts pictures that decode, not packets.
  auto r = Ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"},
                   file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  auto codec = ValuesOf(kv, "codec_name");
  auto frames = ValuesOf(kv, "nb_read_frames");
  if (!codec.empty()) v.codec = codec[0];
  if (!frames.empty()) v.frames = std::atoi(frames[0].c_str());
  r = Ffprobe({"-select_streams", "v:0", "-show_entries", "packet=flags"}, file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  // Key frames are counted from the packet flags, where ffprobe marks them with K. The comparison
  // adds 0 or 1.
  for (const auto& f : ValuesOf(kv, "flags")) v.keys += f.find('K') != std::string::npos;
  return v;
}

// Raw streams are timed in decode order (one time per frame): with B-frames
// ffmpeg's own muxer warns about the order, so `silent` is checked only for
// streams without them.
void ExpectDecodesLike(const std::string& out, const std::string& src, const char* codec, bool silent = true) {
  const Video a = ProbeVideo(out), b = ProbeVideo(src);
  EXPECT_EQ(a.codec, codec);
  EXPECT_EQ(a.frames, b.frames);
  // Without this, two files in which nothing decodes would agree with 0 frames each.
  EXPECT_GT(a.frames, 0);
  EXPECT_EQ(a.keys, b.keys);
  auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok()) << decode.err;
  if (silent) EXPECT_TRUE(decode.err.empty()) << decode.err;
  // Every picture as decoded, without frame-rate conversion.
  const std::vector<std::string> passthrough = {"-fps_mode", "passthrough"};
  EXPECT_EQ(vt::test::FrameMd5(out, "v:0", {}, passthrough), vt::test::FrameMd5(src, "v:0", {}, passthrough));
}

// Creates a converter for one source layout and target; the caller must stop and release it. Both
// records end with this function, so nothing after VELTRA_Create may depend on them. A failed
// creation is recorded here, and the callers that return a status also test the handle for null.
void* Open(uint16_t system, uint16_t video, uint16_t audio, uint32_t target) {
  MediaInfoHeader h = vt::test::SourceHeader(system, video, audio);
  TransInfo info = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  return handle;
}

// Stream mode in random pieces of up to 9000 bytes (0: one piece).
uint32_t ConvertStream(const Bytes& in, uint16_t system, uint16_t video, uint16_t audio, uint32_t target,
                       const std::string& dst, uint32_t seed) {
  void* h = Open(system, video, audio, target);
  if (h == nullptr) return VELTRA_E_HANDLE;
  // No source path: this selects stream mode, in which the data come through VELTRA_InputData.
  uint32_t status = VELTRA_Start(h, nullptr, dst.c_str());
  // A fixed seed gives the same cuts in every run, so a failure at some piece boundary can be
  // repeated.
  std::mt19937 rng(seed);
  for (size_t pos = 0; status == VELTRA_OK && pos < in.size();) {
    // The remainder plus 1 lies in 1 to 9000, so each pass moves forward. The minimum keeps the
    // last piece inside the input.
    const size_t n = seed ? std::min(in.size() - pos, size_t(rng() % 9000) + 1) : in.size();
    // Each piece is a separate copy that is freed at the end of the pass. The converter must have
    // taken what it needs by the time the call returns, including the start of a frame that
    // continues in the next piece.
    Bytes piece(in.begin() + long(pos), in.begin() + long(pos + n));
    status = VELTRA_InputData(h, STREAM_DATA, piece.data(), int32_t(n));
    pos += n;
  }
  // Stop and Release run after a failed input too, so the handle is not leaked. The first error
  // wins; the status of Stop counts only if all input was accepted, as it can report what fails at
  // the end of the stream.
  const uint32_t stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return status != VELTRA_OK ? status : stop;
}

// Polls every 2 ms for at most 60 s. A failed query and a timeout both give false, so the caller
// cannot tell them apart. The steady clock keeps the limit right when the system time is changed.
bool WaitFor100(void* handle) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t p = 0;
    if (VELTRA_GetTransPercent(handle, &p) != VELTRA_OK) return false;
    if (p == 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// File mode: the library reads the source itself, so there is no input loop. The progress must
// reach 100 before Stop is called, or Stop could come while the conversion is still running.
uint32_t ConvertFile(const std::string& src, uint16_t system, uint16_t video, uint16_t audio, uint32_t target,
                     const std::string& dst) {
  void* h = Open(system, video, audio, target);
  if (h == nullptr) return VELTRA_E_HANDLE;
  uint32_t status = VELTRA_Start(h, src.c_str(), dst.c_str());
  // A timeout becomes an error status, so an unfinished conversion does not pass as success just
  // because Stop returns VELTRA_OK.
  if (status == VELTRA_OK && !WaitFor100(h)) status = VELTRA_E_UNKNOWN;
  const uint32_t stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return status != VELTRA_OK ? status : stop;
}

// One conversion: a source with its declared system and codecs, the target, and what ffprobe must
// then name the video. `b_frames` only relaxes the demand that ffmpeg prints nothing; picture
// counts and checksums are compared either way.
struct Road {
  const char* fixture;
  uint16_t system;
  uint16_t video;
  uint16_t audio;
  uint32_t target;
  const char* codec;  // ffprobe's name
  bool b_frames;      // raw streams with B-frames carry decode-order times
};

// Any target other than PS and TS gets `.mp4`, SYSTEM_TS_FRAME included. That one is used only
// where output bytes are compared, so its extension does not matter.
const char* Ext(uint32_t target) { return target == SYSTEM_PS ? ".ps" : target == SYSTEM_TS ? ".ts" : ".mp4"; }

class RawRoads : public ::testing::TestWithParam<Road> {};

// The same source goes through stream mode and file mode, and each result is compared with the
// source rather than with the other. An error common to both modes is therefore still noticed.
TEST_P(RawRoads, ConvertPictureForPicture) {
  const Road& r = GetParam();
  const std::string src = FixturePath(r.fixture);
  const Bytes in = ReadFileBytes(src);
  ScratchDir dir;
  const std::string a = dir.file(std::string("stream") + Ext(r.target));
  const std::string b = dir.file(std::string("file") + Ext(r.target));
  // The seed is not 0, so the input arrives in random pieces and frame starts may be split between
  // calls. ASSERT ends the test here on failure, before a missing or partial file is probed.
  ASSERT_EQ(ConvertStream(in, r.system, r.video, r.audio, r.target, a, 3), VELTRA_OK);
  ExpectDecodesLike(a, src, r.codec, !r.b_frames);
  ASSERT_EQ(ConvertFile(src, r.system, r.video, r.audio, r.target, b), VELTRA_OK);
  ExpectDecodesLike(b, src, r.codec, !r.b_frames);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RawRoads,
    ::testing::Values(Road{"mp4/h264_bf0.h264", SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_PS, "h264", false},
                      Road{"mp4/h264_bf0.h264", SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_TS, "h264", false},
                      Road{"mp4/h264_bf0.h264", SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_MPEG4, "h264", false},
                      Road{"video/h264_ibp.h264", SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_TS, "h264", true},
                      Road{"mp4/hevc_bf0.hevc", SYSTEM_RAW, VIDEO_H265, 0, SYSTEM_PS, "hevc", false},
                      Road{"mp4/hevc_bf0.hevc", SYSTEM_RAW, VIDEO_H265, 0, SYSTEM_TS, "hevc", false},
                      Road{"mp4/hevc_bf0.hevc", SYSTEM_RAW, VIDEO_H265, 0, SYSTEM_MPEG4, "hevc", false},
                      Road{"video/h265_ibp.h265", SYSTEM_RAW, VIDEO_H265, 0, SYSTEM_MPEG4, "hevc", true},
                      Road{"raw/m2v.m2v", SYSTEM_RAW, VIDEO_MPEG2, 0, SYSTEM_PS, "mpeg2video", false},
                      Road{"raw/m2v.m2v", SYSTEM_RAW, VIDEO_MPEG2, 0, SYSTEM_TS, "mpeg2video", false},
                      Road{"raw/m4v.m4v", SYSTEM_RAW, VIDEO_MPEG4, 0, SYSTEM_PS, "mpeg4", true},
                      Road{"raw/m4v.m4v", SYSTEM_RAW, VIDEO_MPEG4, 0, SYSTEM_TS, "mpeg4", true},
                      Road{"raw/m4v.m4v", SYSTEM_RAW, VIDEO_MPEG4, 0, SYSTEM_MPEG4, "mpeg4", true},
                      Road{"raw/ts_m2v.ts", SYSTEM_TS, VIDEO_MPEG2, AUDIO_AAC, SYSTEM_PS, "mpeg2video", false},
                      Road{"raw/ts_m2v.ts", SYSTEM_TS, VIDEO_MPEG2, AUDIO_AAC, SYSTEM_TS, "mpeg2video", false},
                      Road{"raw/ts_m4v.ts", SYSTEM_TS, VIDEO_MPEG4, AUDIO_AAC, SYSTEM_PS, "mpeg4", false},
                      Road{"raw/ts_m4v.ts", SYSTEM_TS, VIDEO_MPEG4, AUDIO_AAC, SYSTEM_TS, "mpeg4", false},
                      Road{"raw/ts_m4v.ts", SYSTEM_TS, VIDEO_MPEG4, AUDIO_AAC, SYSTEM_MPEG4, "mpeg4", false}),
    [](const ::testing::TestParamInfo<Road>& p) {
      std::string name = p.param.fixture;
      name = name.substr(name.find('/') + 1);
      // GoogleTest takes only letters, digits and underscores in such names, so dots become
      // underscores: `raw/m2v.m2v` starts as `m2v_m2v`. The cast is needed because isalnum is
      // undefined for negative char values.
      for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
      // The target number keeps the names unique, as one fixture appears with several targets.
      return name + "_to_" + std::to_string(p.param.target);
    });

// ---- the program-stream demuxer reads our output back ----

std::vector<idmxtest::Frame> DemuxPs(const std::string& file) {
  // The whole file is fed to the demuxer, and any error it reports fails the calling test. The
  // handle is destroyed before the result is examined; the frames are held by the result itself.
  const Bytes ps = ReadFileBytes(file);
  void* h = idmxtest::CreatePs(0);
  EXPECT_NE(h, nullptr);
  idmxtest::FeedResult r = idmxtest::Feed(h, ps, {});
  IDMX_Destroy(h);
  EXPECT_TRUE(r.errors.empty()) << std::hex << (r.errors.empty() ? 0 : r.errors[0]);
  // Frames of types 0x1006 and 0x2001 are left out, so that callers can compare the list one to
  // one with the video frames they put in.
  std::vector<idmxtest::Frame> video;
  for (const auto& f : r.frames)
    if (f.type != 0x1006 && f.type != 0x2001) video.push_back(f);
  return video;
}

// The pieces are cut at random, so the converter has to find where each picture ends from the
// data, not from the calls. The sizes ffprobe gives for the source are the reference for those
// borders.
TEST(RawToPs, MjpegComesBackFrameForFrame) {
  const std::string src = FixturePath("raw/mjpeg.mjpeg");
  const Bytes in = ReadFileBytes(src);
  ScratchDir dir;
  const std::string out = dir.file("m.ps");
  ASSERT_EQ(ConvertStream(in, SYSTEM_RAW, VIDEO_MJPEG, 0, SYSTEM_PS, out, 9), VELTRA_OK);
  const std::vector<idmxtest::Frame> frames = DemuxPs(out);
  KeyValues kv;
  ASSERT_TRUE(Ffprobe({"-show_entries", "packet=size"}, src, &kv).ok());
  const auto sizes = ValuesOf(kv, "size");
  // Has to be an ASSERT: the loop below indexes both lists with the same counter.
  ASSERT_EQ(frames.size(), sizes.size());
  Bytes joined;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].codec, uint32_t(VIDEO_MJPEG));
    EXPECT_EQ(frames[i].type, 0x1001u) << i;
    EXPECT_EQ(frames[i].width, 320u) << i;
    EXPECT_EQ(frames[i].data.size(), std::stoul(sizes[i])) << i;
    joined = vt::test::Cat({joined, frames[i].data});
  }
  // Equal sizes alone would miss changed bytes. The joined frames must give back the whole input,
  // so nothing was lost, added or altered between or within pictures.
  EXPECT_TRUE(joined == in);
}

// ---- raw frames ----

VideoPara VideoRecord(uint32_t n, uint32_t ts, float rate) {
  VideoPara p;
  // The record is handed over as raw bytes, so the fields not set below, and any padding, must
  // have a defined value.
  std::memset(&p, 0, sizeof(p));
  p.dwFrameNum = n;
  p.dwTimeStamp = ts;
  p.fFrameRate = rate;
  // A fixed date instead of the current one keeps repeated runs alike, which the byte comparison
  // of writable and read-only input relies on.
  p.dwYear = 2024;
  p.dwMonth = 5;
  p.dwDay = 6;
  return p;
}

// The frames of a raw stream, cut at ffprobe's packets.
std::vector<Bytes> FramesOf(const std::string& file) {
  KeyValues kv;
  EXPECT_TRUE(Ffprobe({"-show_entries", "packet=pos,size"}, file, &kv).ok());
  const Bytes all = ReadFileBytes(file);
  std::vector<Bytes> out;
  const auto pos = ValuesOf(kv, "pos"), size = ValuesOf(kv, "size");
  // Position and size belong together by index, so the loop stops at the shorter list. Both must
  // be numbers, as stoul throws on other text.
  for (size_t i = 0; i < pos.size() && i < size.size(); ++i) {
    const size_t at = std::stoul(pos[i]), n = std::stoul(size[i]);
    // A range that reaches past the end of the file is skipped, not shortened, so no partial frame
    // is pushed.
    if (at + n <= all.size()) out.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
  }
  return out;
}

// A buffer of whole pages holding a copy of `b`, made read-only.
struct ReadOnly {
  // Owns the mapping and unmaps it when it goes out of scope. It must not be copied, as both
  // copies would then unmap the same pages.
  uint8_t* p = nullptr;
  size_t size = 0;
  explicit ReadOnly(const Bytes& b) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // The data size rounded up to whole pages, plus one guard page. With 4096-byte pages, 5000
    // bytes need 8192 + 4096 = 12288, and the frame lies from 3192 to 8192, directly before the
    // guard page.
    size = (b.size() + page - 1) / page * page + page;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    p = static_cast<uint8_t*>(m);
    // The frame ends at the end of the readable pages: a write anywhere, or
    // a read past it, faults.
    std::memcpy(p + (size - page) - b.size(), b.data(), b.size());
    // Protection comes after the copy, since the pages must be writable until the frame is in
    // place. The data pages then allow reading only and the guard page allows no access.
    mprotect(p, size - page, PROT_READ);
    mprotect(p + size - page, page, PROT_NONE);
  }
  // Finds the start of the frame by counting back from the guard page. `n` must be the size given
  // to the constructor; a smaller value would point into the middle of the frame.
  uint8_t* data(size_t n) const { return p + (size - size_t(sysconf(_SC_PAGESIZE))) - n; }
  ~ReadOnly() { munmap(p, size); }
};

// H.264 frames (no B-frames) with their records (and ADTS frames with theirs) into a
// target; `readonly` pushes every frame from a read-only page.
uint32_t PushFrames(uint32_t target, const std::string& dst, bool readonly, bool with_audio) {
  const std::vector<Bytes> video = FramesOf(FixturePath("mp4/h264_bf0.h264"));
  const std::vector<Bytes> audio = with_audio ? FramesOf(FixturePath("raw/aac.adts")) : std::vector<Bytes>{};
  void* h = Open(SYSTEM_RAW, VIDEO_H264, with_audio ? AUDIO_AAC : 0, target);
  if (h == nullptr) return VELTRA_E_HANDLE;
  uint32_t status = VELTRA_Start(h, nullptr, dst.c_str());
  // Index of the next audio frame to push; it carries over from one video frame to the next.
  size_t a = 0;
  for (size_t i = 0; status == VELTRA_OK && i < video.size(); ++i) {
    // 40 ms per frame, matching the 25 frames per second stated in the record.
    const uint32_t ts = uint32_t(i * 40);
    VideoPara vp = VideoRecord(uint32_t(i), ts, 25.0f);
    // A record serves for one frame only, so one is pushed before every frame.
    status = VELTRA_InputData(h, VIDEO_PARA, reinterpret_cast<uint8_t*>(&vp), sizeof(vp));
    if (status != VELTRA_OK) break;
    if (readonly) {
      // The pages are unmapped at the end of this block. A write during the call faults, and so
      // does a later access through a pointer kept beyond it, unless the address has been mapped
      // again.
      ReadOnly ro(video[i]);
      status = VELTRA_InputData(h, VIDEO_DATA, ro.data(video[i].size()), int32_t(video[i].size()));
    } else {
      Bytes copy = video[i];
      status = VELTRA_InputData(h, VIDEO_DATA, copy.data(), int32_t(copy.size()));
      EXPECT_TRUE(copy == video[i]) << "the frame was changed";
    }
    // ADTS frames of 1024 samples at 48 kHz, in time order.
    while (status == VELTRA_OK && a < audio.size() && a * 1024 * 1000 / 48000 <= ts) {
      AudioPara ap;
      std::memset(&ap, 0, sizeof(ap));
      ap.dwChannels = 1;
      ap.dwSampleRate = 48000;
      ap.dwBitRate = 64000;
      ap.dwTimeStamp = uint32_t(a * 1024 * 1000 / 48000);
      status = VELTRA_InputData(h, AUDIO_PARA, reinterpret_cast<uint8_t*>(&ap), sizeof(ap));
      // The index moves on even if the record was refused. That does no harm, because the failed
      // status ends both loops.
      Bytes copy = audio[a++];
      if (status == VELTRA_OK) status = VELTRA_InputData(h, AUDIO_DATA, copy.data(), int32_t(copy.size()));
    }
  }
  const uint32_t stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return status != VELTRA_OK ? status : stop;
}

TEST(RawFrames, ConvertIntoEachTarget) {
  // Without B-frames: a raw frame carries one time, taken as both.
  const std::string src = FixturePath("mp4/h264_bf0.h264");
  for (uint32_t target : {uint32_t(SYSTEM_PS), uint32_t(SYSTEM_TS), uint32_t(SYSTEM_MPEG4)}) {
    SCOPED_TRACE(target);
    ScratchDir dir;
    const std::string out = dir.file(std::string("out") + Ext(target));
    ASSERT_EQ(PushFrames(target, out, false, true), VELTRA_OK);
    ExpectDecodesLike(out, src, "h264");
    KeyValues kv;
    ASSERT_TRUE(Ffprobe({"-select_streams", "a:0", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"},
                        out, &kv)
                    .ok());
    // Stops here if the output has no audio stream, since the next line reads the first entry.
    ASSERT_FALSE(ValuesOf(kv, "codec_name").empty());
    EXPECT_EQ(ValuesOf(kv, "codec_name")[0], "aac");
  }
}

// Input in pages that cannot be written must give the same file, byte for byte, as input in
// ordinary memory. This shows two things: the converter does not write into the caller's frame,
// and its output does not depend on being able to.
TEST(RawFrames, ReadOnlyFramesConvertAsWritableOnes) {
  for (uint32_t target : {uint32_t(SYSTEM_PS), uint32_t(SYSTEM_TS), uint32_t(SYSTEM_TS_FRAME),
                          uint32_t(SYSTEM_MPEG4)}) {
    SCOPED_TRACE(target);
    ScratchDir dir;
    const std::string a = dir.file(std::string("rw") + Ext(target)), b = dir.file(std::string("ro") + Ext(target));
    ASSERT_EQ(PushFrames(target, a, false, false), VELTRA_OK);
    ASSERT_EQ(PushFrames(target, b, true, false), VELTRA_OK);
    EXPECT_TRUE(ReadFileBytes(a) == ReadFileBytes(b));
  }
}

// One record and one frame; the status of the frame.
struct Step {
  uint32_t type;
  Bytes data;
  // The default is -2 because -1 is itself a length with a meaning: with VIDEO_DATA it announces a
  // missing inner frame.
  int32_t len = -2;  // -2: the size of data
};

TEST(RawFrames, ParameterRecordRules) {
  const std::vector<Bytes> video = FramesOf(FixturePath("mp4/h264_bf0.h264"));
  ASSERT_GE(video.size(), 3u);
  // Returns the record as bytes, so that records and frames can stand in the same list of steps.
  auto para = [](float rate) {
    VideoPara p = VideoRecord(0, 0, rate);
    return Bytes(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof(p));
  };
  // Takes, in order, the pack type, the MFI version, the index of the inner frame, the number of
  // inner frames and the time stamp in milliseconds.
  auto para_ex = [](uint8_t pack, uint8_t version, uint8_t seq, uint8_t sum, uint32_t ts) {
    VideoParaEx p;
    std::memset(&p, 0, sizeof(p));
    p.stPara = VideoRecord(0, ts, 25.0f);
    p.byPackType = pack;
    p.byMfiVersion = version;
    p.byMfiSeq = seq;
    p.byMfiSum = sum;
    return Bytes(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof(p));
  };
  // The two sizes lie on either side of the limit: an audio record of 32 zero bytes is accepted,
  // one of 31 is refused.
  Bytes audio_para(32, 0), short_audio(31, 0);
  struct Case {
    const char* name;
    uint32_t target;
    std::vector<Step> steps;
    std::vector<uint32_t> status;  // per step
  };
  const Bytes I = video[0], P = video[1];
  // Each step has its own expected status, 0 for an accepted one. A record covers one frame, so a
  // second frame gets VELTRA_E_PRECONDITION. Inner frames must start at 0, follow without a gap
  // and share one time: after 0 and 1 of 4, index 3 is refused. Version 0 is accepted with a count
  // of 20 but not 65, version 1 not with 17. A mix of frame types is found only when the frame
  // arrives, so there the record passes and the data fail. Odd frame rates (NaN, -5, 600) are no
  // error.
  const Case cases[] = {
      {"a frame twice after one record", SYSTEM_PS, {{VIDEO_PARA, para(25)}, {VIDEO_DATA, I}, {VIDEO_DATA, P}},
       {0, 0, VELTRA_E_PRECONDITION}},
      {"a frame without record", SYSTEM_PS, {{VIDEO_DATA, I}}, {VELTRA_E_PRECONDITION}},
      {"audio without record", SYSTEM_PS, {{AUDIO_DATA, Bytes(20, 0x11)}}, {VELTRA_E_PRECONDITION}},
      {"record too short", SYSTEM_PS, {{VIDEO_PARA, Bytes(55, 0)}, {AUDIO_PARA, short_audio}},
       {VELTRA_E_PARA, VELTRA_E_PARA}},
      {"types 3 and 6", SYSTEM_PS, {{3, I}, {6, I}}, {VELTRA_E_SUPPORT, VELTRA_E_SUPPORT}},
      {"record without data", SYSTEM_PS, {{VIDEO_PARA, {}, 56}}, {VELTRA_E_PARA}},
      {"pack type MULTI", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(1, 0, 0, 1, 0)}}, {VELTRA_E_SUPPORT}},
      {"COMB into TS", SYSTEM_TS, {{VIDEO_PARA_EX, para_ex(2, 1, 0, 2, 0)}}, {VELTRA_E_SUPPORT}},
      {"COMB out of order", SYSTEM_PS,
       {{VIDEO_PARA_EX, para_ex(2, 1, 0, 4, 0)}, {VIDEO_DATA, I}, {VIDEO_PARA_EX, para_ex(2, 1, 1, 4, 0)},
        {VIDEO_DATA, I}, {VIDEO_PARA_EX, para_ex(2, 1, 3, 4, 0)}},
       {0, 0, 0, 0, VELTRA_E_PARA}},
      {"COMB not starting at 0", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(2, 1, 1, 2, 0)}}, {VELTRA_E_PARA}},
      {"COMB of another time", SYSTEM_PS,
       {{VIDEO_PARA_EX, para_ex(2, 1, 0, 2, 0)}, {VIDEO_DATA, I}, {VIDEO_PARA_EX, para_ex(2, 1, 1, 2, 40)}},
       {0, 0, VELTRA_E_PARA}},
      {"COMB version 0, sum 20 becomes version 2", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(2, 0, 0, 20, 0)}}, {0}},
      {"COMB version 0, sum 65", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(2, 0, 0, 65, 0)}}, {VELTRA_E_PARA}},
      {"COMB version 1, sum 17", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(2, 1, 0, 17, 0)}}, {VELTRA_E_PARA}},
      {"COMB version 3", SYSTEM_PS, {{VIDEO_PARA_EX, para_ex(2, 3, 0, 2, 0)}}, {VELTRA_E_PARA}},
      {"COMB inner frames of two types", SYSTEM_PS,
       {{VIDEO_PARA_EX, para_ex(2, 1, 0, 2, 0)}, {VIDEO_DATA, I}, {VIDEO_PARA_EX, para_ex(2, 1, 1, 2, 0)},
        {VIDEO_DATA, P}},
       {0, 0, 0, VELTRA_E_PARA}},
      // A single frame after a composite picture is no inner frame any more.
      {"VIDEO_PARA after COMB", SYSTEM_PS,
       {{VIDEO_PARA_EX, para_ex(2, 1, 0, 2, 0)}, {VIDEO_DATA, I}, {VIDEO_PARA, para(25)}, {VIDEO_DATA, P},
        {VIDEO_PARA_EX, para_ex(2, 1, 0, 2, 80)}},
       {0, 0, 0, 0, 0}},
      {"NaN and negative rates", SYSTEM_PS,
       {{VIDEO_PARA, para(std::nanf(""))}, {VIDEO_DATA, I}, {VIDEO_PARA, para(-5)}, {VIDEO_DATA, P},
        {VIDEO_PARA, para(600)}, {VIDEO_DATA, P}},
       {0, 0, 0, 0, 0, 0}},
      {"audio", SYSTEM_PS, {{AUDIO_PARA, audio_para}, {AUDIO_DATA, Bytes(20, 0x11)}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case, as a pending record or an open composite picture would change
    // the result of the next case. Audio is declared in all of them, so that the audio steps are
    // judged by their records and not by a missing stream.
    void* h = Open(SYSTEM_RAW, VIDEO_H264, AUDIO_G711A, c.target);
    ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Bytes d = c.steps[i].data;
      const int32_t len = c.steps[i].len == -2 ? int32_t(d.size()) : c.steps[i].len;
      // An empty step passes a null pointer. Together with an explicit length of 56 this checks a
      // record that claims a size but has no data.
      EXPECT_EQ(VELTRA_InputData(h, c.steps[i].type, d.empty() ? nullptr : d.data(), len), c.status[i]) << i;
    }
    // The status of Stop is not checked, because several cases end on a refused step or in the
    // middle of a composite picture.
    VELTRA_Stop(h);
    VELTRA_Release(h);
  }
}

// Pictures of three inner frames each (the first frame of the fixture),
// MFI version 1 or 2; the second inner frame of the second picture is
// missing unless `whole`.
void PushCompositePictures(void* h, uint8_t version, uint32_t pictures, bool whole = false) {
  const std::vector<Bytes> video = FramesOf(FixturePath("mp4/h264_bf0.h264"));
  // ASSERT leaves only this helper, not the test that called it. The caller still goes on to Stop
  // and Release.
  ASSERT_FALSE(video.empty());
  for (uint32_t pic = 0; pic < pictures; ++pic) {
    for (uint8_t seq = 0; seq < 3; ++seq) {
      VideoParaEx p;
      std::memset(&p, 0, sizeof(p));
      p.stPara = VideoRecord(pic, pic * 40, 25.0f);
      p.byPackType = VIDEO_PACK_COMB;
      p.byMfiVersion = version;
      p.byMfiSeq = seq;
      p.byMfiSum = 3;
      // The three inner frames stand side by side. With entry 0 as the left and entry 2 as the
      // right edge they cover 0 to 320, 320 to 640 and 640 to 960, which adds up to the total size
      // of 960 x 240.
      p.dwLeftTop[0] = seq * 320;
      p.dwLeftTop[2] = seq * 320 + 320;
      p.dwLeftTop[3] = 240;
      p.dwTotalWidth = 960;
      p.dwTotalHeight = 240;
      ASSERT_EQ(VELTRA_InputData(h, VIDEO_PARA_EX, reinterpret_cast<uint8_t*>(&p), sizeof(p)), VELTRA_OK);
      // Only the data of this inner frame are missing. Its record is still pushed, so the index
      // sequence 0, 1, 2 stays complete; a null pointer with length -1 then stands for the frame.
      if (pic == 1 && seq == 1 && !whole) {
        ASSERT_EQ(VELTRA_InputData(h, VIDEO_DATA, nullptr, -1), VELTRA_OK);  // missing
      } else {
        // The same key frame serves for all inner frames, as a picture whose inner frames differ
        // in type is refused.
        Bytes f = video[0];
        ASSERT_EQ(VELTRA_InputData(h, VIDEO_DATA, f.data(), int32_t(f.size())), VELTRA_OK);
      }
    }
  }
}

TEST(RawFrames, CompositePicturesComeBackWithTheirMfiFields) {
  // Two pictures into PS, MFI 1 and 2.
  for (uint8_t version : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(version));
    ScratchDir dir;
    const std::string out = dir.file("mfi.ps");
    void* h = Open(SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_PS);
    ASSERT_EQ(VELTRA_Start(h, nullptr, out.c_str()), VELTRA_OK);
    PushCompositePictures(h, version, 2);
    ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
    VELTRA_Release(h);
    // MFI version 2 writes a missing inner frame as "NULLDATA".
    const Bytes ps = ReadFileBytes(out);
    // The array also holds a terminating zero; the search uses 8 characters and so leaves it out.
    const char kNull[] = "NULLDATA";
    const bool null_data = std::search(ps.begin(), ps.end(), kNull, kNull + 8) != ps.end();
    // Checks both directions: the text must be in the version 2 file and must not be in the
    // version 1 file.
    EXPECT_EQ(null_data, version == 2);
    const std::vector<idmxtest::Frame> frames = DemuxPs(out);
    ASSERT_FALSE(frames.empty());
    size_t pictures = 0;
    for (const idmxtest::Frame& f : frames) {
      // A count of 0 marks a frame that is not composite. Such frames are passed over, and the
      // check after the loop makes sure that not all of them were.
      if (f.mfi_sum == 0) continue;
      ++pictures;
      EXPECT_EQ(f.mfi_sum, 3u);
    }
    EXPECT_GE(pictures, 1u);
  }
}

// The RTP target's output: its media header and its packets.
struct RtpPieces {
  // Filled by the callback below during a conversion. The header is kept because the RTP demuxer
  // is set up from it.
  Bytes header;
  std::vector<Bytes> packets;
};
// Copies each piece, so nothing refers to the library's buffer after the return. A later header
// replaces an earlier one, parameter records are dropped, and every other kind counts as a packet.
void CollectRtpPieces(OutputDataInfo* info, void* user) {
  auto* o = static_cast<RtpPieces*>(user);
  if (info->DataType == OUTPUT_DATA_HEADER) o->header.assign(info->pData, info->pData + info->DataLen);
  else if (info->DataType != OUTPUT_DATA_RTP_PARAM) o->packets.emplace_back(info->pData, info->pData + info->DataLen);
}

// Composite pictures into RTP: every video packet ends in the MFI trailer of
// its version (index and count of its inner frame), and the marker closes
// only a picture's last inner frame.
TEST(RawFrames, CompositePicturesIntoRtp) {
  for (uint8_t version : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(version));
    // Declared before the handle is opened: the callback writes here until the handle is released.
    RtpPieces rtp;
    void* h = Open(SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_RTP);
    ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(h, &CollectRtpPieces, &rtp), VELTRA_OK);
    ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
    PushCompositePictures(h, version, 3);
    ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
    VELTRA_Release(h);
    std::map<uint32_t, std::vector<uint32_t>> inner_by_time;  // inner-frame indexes per RTP time
    size_t markers = 0;
    for (const Bytes& p : rtp.packets) {
      // Only packets of payload type 96, the video here, are checked. The mask removes the marker,
      // which shares this byte.
      if ((p[1] & 0x7F) != 96) continue;
      // The trailer lies in the RTP padding, so the padding bit must be set. The last byte of the
      // packet then gives the padding length, itself included.
      ASSERT_TRUE(p[0] & 0x20) << "no padding";
      ASSERT_EQ(p.size() % 4, 0u);
      const size_t len = p.back();
      ASSERT_GE(len, version == 1 ? 4u : 5u);
      // The padding may fill at most what follows the 12-byte RTP header.
      ASSERT_LE(len, p.size() - 12);
      // The trailer ends the packet: 4 bytes in version 1, 5 in version 2, the last being the
      // padding length. Version 1 packs index and count into one byte, so 0x23 means inner frame 2
      // of 3; version 2 gives each its own byte.
      const uint8_t* t = p.data() + p.size() - (version == 1 ? 4 : 5);
      EXPECT_EQ(t[0], version == 1 ? 0xFF : 'Z');
      EXPECT_EQ(t[1] >> 6, version);
      const uint32_t index = version == 1 ? t[2] >> 4 : t[2];
      const uint32_t count = version == 1 ? t[2] & 15 : t[3];
      EXPECT_EQ(count, 3u);
      const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
      auto& seen = inner_by_time[ts];
      // One inner frame can take several packets, so an index is noted only when it changes: 0, 0,
      // 1, 2, 2 becomes 0, 1, 2. A return to an earlier index would add an entry and fail the
      // comparison below.
      if (seen.empty() || seen.back() != index) seen.push_back(index);
      if (p[1] & 0x80) {
        ++markers;
        EXPECT_EQ(index, 2u);
      }
    }
    // One RTP time for each picture: all inner frames of a picture must share it.
    ASSERT_EQ(inner_by_time.size(), 3u);
    // The map is sorted by time, so this is the picture with the lowest one. The full list 0, 1, 2
    // is not asked of every picture, as the second one was pushed without its middle inner frame.
    EXPECT_EQ(inner_by_time.begin()->second, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(markers, 3u);
  }
}

// Our RTP packets, one per call, through the RTP demuxer of their own media
// header.
std::vector<idmxtest::Frame> DemuxRtp(const RtpPieces& rtp) {
  const idmxtest::FeedResult r = idmxtest::FeedRtp(rtp.header, rtp.packets);
  EXPECT_TRUE(r.errors.empty()) << std::hex << (r.errors.empty() ? 0 : r.errors[0]);
  return r.frames;
}

// The inner frames of a composite picture: the first four bytes of each
// inner header (kind, type, sequence, sum) and its NAL units without their
// start codes (RTP carries units; the reader gives each a 4-byte code).
std::vector<std::pair<Bytes, std::vector<Bytes>>> InnerFrames(const Bytes& picture) {
  std::vector<std::pair<Bytes, std::vector<Bytes>>> out;
  // An inner header takes 12 bytes; a shorter rest at the end is not read as one.
  for (size_t at = 0; at + 12 <= picture.size();) {
    // Length of the inner data in big-endian order, without the header. A length of 500 in the
    // first header puts the next one at 512.
    const size_t n = size_t(picture[at + 4]) << 24 | size_t(picture[at + 5]) << 16 | size_t(picture[at + 6]) << 8 |
                     picture[at + 7];
    EXPECT_LE(n, picture.size() - at - 12);
    // EXPECT only records the failure, so the break is still needed to keep the copy below inside
    // the picture. The subtraction cannot go below zero because of the loop condition.
    if (n > picture.size() - at - 12) break;
    const Bytes inner(picture.begin() + long(at + 12), picture.begin() + long(at + 12 + n));
    out.emplace_back(Bytes(picture.begin() + long(at), picture.begin() + long(at + 4)), vt::test::NalUnits(inner));
    at += 12 + n;
  }
  return out;
}

// Composite pictures through our RTP target and back through the RTP
// demuxer: the same pictures, inner frame for inner frame, with the same
// fields, as the program-stream demuxer reads from the road into PS.
class CompositeFromRtp : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CompositeFromRtp, ComesBackAsThroughPs) {
  const uint8_t version = GetParam();
  ScratchDir dir;
  const std::string direct = dir.file("direct.ps");
  void* h = Open(SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_PS);
  ASSERT_EQ(VELTRA_Start(h, nullptr, direct.c_str()), VELTRA_OK);
  // Pushed with no inner frame missing, unlike in the tests above, so that all three pictures must
  // come back with three inner frames on both ways.
  PushCompositePictures(h, version, 3, true);
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  RtpPieces rtp;
  h = Open(SYSTEM_RAW, VIDEO_H264, 0, SYSTEM_RTP);
  ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(h, &CollectRtpPieces, &rtp), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
  PushCompositePictures(h, version, 3, true);
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  // Keeps the composite pictures only, so that other frames a demuxer may return do not shift the
  // comparison by index.
  auto pictures = [](const std::vector<idmxtest::Frame>& frames) {
    std::vector<idmxtest::Frame> out;
    for (const idmxtest::Frame& f : frames)
      if (f.mfi_sum != 0) out.push_back(f);
    return out;
  };
  const std::vector<idmxtest::Frame> want = pictures(DemuxPs(direct)), got = pictures(DemuxRtp(rtp));
  // The count from the PS way is fixed first. Otherwise two empty results would agree and the loop
  // would check nothing.
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].mfi_sum, 3u) << i;
    EXPECT_EQ(got[i].mfi_widths, want[i].mfi_widths) << i;
    EXPECT_EQ(got[i].mfi_lefts, want[i].mfi_lefts) << i;
    EXPECT_EQ(got[i].mfi_total_width, want[i].mfi_total_width) << i;
    // The picture data are not compared as they stand, because start codes may differ in length
    // between the two ways. InnerFrames reduces both to header fields and NAL units first.
    const auto g = InnerFrames(got[i].data), w = InnerFrames(want[i].data);
    EXPECT_EQ(g.size(), 3u) << i;
    EXPECT_TRUE(g == w) << i;
  }
}

// The parameter is turned into a number for the name, giving v1 and v2; printed as a character it
// would not be a valid test name.
INSTANTIATE_TEST_SUITE_P(MfiVersions, CompositeFromRtp, ::testing::Values(uint8_t(1), uint8_t(2)),
                         [](const ::testing::TestParamInfo<uint8_t>& i) { return "v" + std::to_string(i.param); });

TEST(RawFrames, SvacFramesComeBackThroughPs) {
  using namespace vt::test::svac;
  using vt::test::Cat;
  // The first and fourth frames carry a sequence header before their picture, the others are
  // single slices. The second argument of Slice matters for the result: 0 and 3 come back as type
  // 0x1003, 1 as type 0x1008.
  const std::vector<Bytes> frames = {Cat({BasicSequence({}), Slice(kIdr, 0)}), Slice(kSlice, 0), Slice(kSlice, 1),
                                     Cat({BasicSequence({}), Slice(kIdr, 0)}), Slice(kSlice, 3)};
  ScratchDir dir;
  const std::string out = dir.file("svac.ps");
  void* h = Open(SYSTEM_UNNAMED_16, VIDEO_SVAC, 0, SYSTEM_PS);
  ASSERT_EQ(VELTRA_Start(h, nullptr, out.c_str()), VELTRA_OK);
  for (size_t i = 0; i < frames.size(); ++i) {
    VideoPara p = VideoRecord(uint32_t(i), uint32_t(i * 40), 25.0f);
    ASSERT_EQ(VELTRA_InputData(h, VIDEO_PARA, reinterpret_cast<uint8_t*>(&p), sizeof(p)), VELTRA_OK);
    // VELTRA_InputData takes a pointer to writable data, so a copy is passed and the const list
    // stays the reference for the comparison below.
    Bytes f = frames[i];
    ASSERT_EQ(VELTRA_InputData(h, VIDEO_DATA, f.data(), int32_t(f.size())), VELTRA_OK) << i;
  }
  ASSERT_EQ(VELTRA_Stop(h), VELTRA_OK);
  VELTRA_Release(h);
  const std::vector<idmxtest::Frame> back = DemuxPs(out);
  // Checked before the loop, which uses the index of a returned frame for the pushed frames and
  // the expected types as well.
  ASSERT_EQ(back.size(), frames.size());
  const uint32_t types[] = {0x1001, 0x1003, 0x1008, 0x1001, 0x1003};
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].codec, uint32_t(VIDEO_SVAC));
    EXPECT_EQ(back[i].type, types[i]) << i;
    // The times pushed in the records, 0, 40, 80, 120 and 160 ms, must survive the way through the
    // program stream exactly.
    EXPECT_EQ(back[i].ts_ms, i * 40) << i;
    EXPECT_TRUE(back[i].data == frames[i]) << i;
  }
}

}  // namespace
