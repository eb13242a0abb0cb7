// The mux manager with the real IMux: WAV and raw target files checked by
// ffprobe, temporary-file naming, refused targets and a full disk.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "files.h"
#include "mx_test_util.h"
#include "peer.h"

using namespace mxtest;

namespace {

// The temporary name replaces everything from the last dot on, and that dot must stand behind the
// last slash: in /data/v1.2/rec the last dot belongs to a folder, so the target is refused. A
// target already ending in .vltmp is refused because its temporary name would be the target
// itself. A dot in first place counts too, so .hidden becomes .vltmp.
TEST(MxTempPath, NamingTable) {
  struct Row {
    const char* target;
    const char* temp;  // nullptr: refused
  } rows[] = {
      {"rec.mp4", "rec.vltmp"},
      {"/data/rec/a.flv", "/data/rec/a.vltmp"},
      {"/data/v1.2/rec", nullptr},
      {"/data/v1.2/rec.mp4", "/data/v1.2/rec.vltmp"},
      {"rec", nullptr},
      {"x.vltmp", nullptr},
      {"dir/x.y.wav", "dir/x.y.vltmp"},
      {".hidden", ".vltmp"},
  };
  for (const Row& r : rows) {
    char temp[260] = {};
    const bool ok = CMXManager::MakeTempPath(r.target, temp, sizeof(temp));
    EXPECT_EQ(ok, r.temp != nullptr) << r.target;
    // The names are compared only if the call and the row both have one; a disagreement between
    // them has already been reported by the check above.
    if (ok && r.temp != nullptr) {
      EXPECT_STREQ(temp, r.temp) << r.target;
    }
  }
  // The dot at position 253 still fits 260 bytes, at 254 it does not.
  std::string name(253, 'a');
  char temp[260];
  // The longer temporary suffix sets the limit, not the target's own: 253 characters plus the 6 of
  // .vltmp plus the closing zero fill the 260 bytes exactly. One more character would need 261.
  EXPECT_TRUE(CMXManager::MakeTempPath((name + ".wav").c_str(), temp, sizeof(temp)));
  name += 'a';
  EXPECT_FALSE(CMXManager::MakeTempPath((name + ".wav").c_str(), temp, sizeof(temp)));
}

// Feeds a raw audio file in 20-ms frames to a WAV target.
uint32_t RunWav(const std::string& target, uint16_t codec, uint8_t bits, const std::vector<uint8_t>& pcm,
                bool* temp_seen) {
  CMXManager m;
  MediaInfoHeader h = Header(SYSTEM_PS, 0, codec);
  h.byAudioChannels = 1;
  h.byAudioBitsPerSample = bits;
  h.dwAudioSampleRate = 8000;
  // A failed set-up or open returns its code at once, so a caller sees one code whether the run
  // broke before, during or after the samples.
  uint32_t nRet = Start(m, SYSTEM_WAV, h);
  if (nRet != 0) return nRet;
  nRet = m.StartFileMode(target.c_str());
  if (nRet != 0) return nRet;
  m.SetStatus(VL_TRANS);
  // The product is worked out from left to right: 8000 / 50 is 160 samples, which makes 160 bytes
  // at 8 bits and 320 bytes at 16 bits. The loop below steps through the file by this size, and
  // the time stamps advance by the matching 20 ms.
  const size_t frame = 8000 / 50 * bits / 8;
  uint32_t first_error = 0;
  for (size_t off = 0, i = 0; off < pcm.size(); off += frame, ++i) {
    FrameInfo f = Frame(FRAME_KIND_AUDIO, static_cast<uint32_t>(i * 20));
    f.nAudioCodec = codec;
    f.nChannels = 1;
    f.nBitsPerSample = bits;
    f.nSampleRate = 8000;
    // The end is held to the size of the input, so a file that is no multiple of the frame size
    // gives a shorter last frame instead of a read past its end.
    std::vector<uint8_t> d(pcm.begin() + static_cast<long>(off),
                           pcm.begin() + static_cast<long>(std::min(off + frame, pcm.size())));
    const uint32_t r = m.InputData(d.data(), static_cast<uint32_t>(d.size()), &f, nullptr);
    // Feeding goes on after a failed frame, so that Stop still runs. Only the first code is kept,
    // and at the end it goes before the result of Stop.
    if (r != 0 && first_error == 0) first_error = r;
  }
  // The look for the temporary file has to come before Stop, which merges it into the target and
  // removes it.
  if (temp_seen != nullptr) {
    std::string temp = target.substr(0, target.rfind('.')) + ".vltmp";
    *temp_seen = access(temp.c_str(), F_OK) == 0;
  }
  const uint32_t stop = m.Stop();
  return first_error != 0 ? first_error : stop;
}

TEST(MxFiles, WavTargetsAcceptedByFfprobe) {
  struct Row {
    const char* fixture;
    uint16_t codec;
    uint8_t bits;
    const char* codec_name;
  } rows[] = {
      {"transform/tone.alaw", AUDIO_G711A, 8, "pcm_alaw"},
      {"transform/tone.s16le", AUDIO_PCM, 16, "pcm_s16le"},
  };
  for (const Row& r : rows) {
    vt::test::ScratchDir dir;
    const std::vector<uint8_t> pcm = vt::test::ReadFileBytes(vt::test::FixturePath(r.fixture));
    ASSERT_FALSE(pcm.empty());
    // RunWav fills this in just before its Stop. It starts as false, so a run that returns early
    // cannot pass for one that had a temporary file.
    bool temp_seen = false;
    ASSERT_EQ(RunWav(dir.file("rec.wav"), r.codec, r.bits, pcm, &temp_seen), 0u) << r.fixture;
    EXPECT_TRUE(temp_seen) << "the samples go to the temporary file first";
    EXPECT_NE(access(dir.file("rec.vltmp").c_str(), F_OK), 0) << "rec.vltmp is gone after Stop";
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-show_streams", "-show_format"}, dir.file("rec.wav"), &kv).ok());
    EXPECT_EQ(vt::test::ValuesOf(kv, "codec_name"), std::vector<std::string>{r.codec_name});
    EXPECT_EQ(vt::test::ValuesOf(kv, "sample_rate"), std::vector<std::string>{"8000"});
    EXPECT_EQ(vt::test::ValuesOf(kv, "channels"), std::vector<std::string>{"1"});
    const auto dur = vt::test::ValuesOf(kv, "duration");
    ASSERT_FALSE(dur.empty());
    // The A-law tone has 16000 bytes of one byte per sample, and 16000 / 8000 gives the 2 seconds.
    // A header with a wrong data size or byte rate would show up here.
    EXPECT_NEAR(std::stod(dur[0]), 2.0, 0.001);
    const std::vector<uint8_t> wav = vt::test::ReadFileBytes(dir.file("rec.wav"));
    // This must be an assertion that ends the test: with a file shorter than the samples, the
    // iterator two lines down would point in front of the buffer.
    ASSERT_GE(wav.size(), pcm.size());
    // Counting back from the end keeps the check free of the header's length. The samples must
    // stand unchanged and in order as the last bytes of the file.
    EXPECT_EQ(std::vector<uint8_t>(wav.end() - static_cast<long>(pcm.size()), wav.end()), pcm);
  }
}

TEST(MxFiles, WavWithRefusedCodecFailsAtTheEnd) {
  vt::test::ScratchDir dir;
  // At 16 bits RunWav cuts this into ten frames of 320 bytes. The bytes are filler and no valid
  // AAC, which is enough because the codec number alone decides.
  const std::vector<uint8_t> data(3200, 0x10);
  // The WAV muxer takes PCM and G.711 only: no header, no WAV file.
  EXPECT_EQ(RunWav(dir.file("rec.wav"), AUDIO_AAC, 16, data, nullptr), VELTRA_E_MODULE);
  // The temporary file must be cleared away after a failed run as well, not only after a merge
  // that worked.
  EXPECT_NE(access(dir.file("rec.vltmp").c_str(), F_OK), 0);
}

TEST(MxFiles, RawTargetHeaderAndFrames) {
  vt::test::ScratchDir dir;
  const std::vector<uint8_t> es = vt::test::ReadFileBytes(vt::test::FixturePath("transform/testsrc_bf2_aud.h264"));
  const auto frames = SplitAtAud(es);
  // The count is relied on twice below, for the number of callback pieces and for the frames
  // ffprobe reads back.
  ASSERT_EQ(frames.size(), 50u);
  Recorder rec;  // outlives the manager, whose end still calls it
  CMXManager m;
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264, AUDIO_G711A);
  ASSERT_EQ(Start(m, SYSTEM_RAW, h), 0u);
  m.SetOutputCallBack(&Recorder::Output, &rec);
  const std::string path = dir.file("raw.h264");
  ASSERT_EQ(m.StartFileMode(path.c_str()), 0u);
  m.SetStatus(VL_TRANS);
  std::vector<uint8_t> audio(160, 0xD5);
  // Video and audio take turns, so the callback order is header, video 0, audio 0, video 1 and so
  // on. The checks on pieces 0, 1 and 2 further down rest on this.
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameInfo f = Frame(AudKind(frames[i]), static_cast<uint32_t>(i * 40), static_cast<uint32_t>(i));
    std::vector<uint8_t> d = frames[i];
    ASSERT_EQ(m.InputData(d.data(), static_cast<uint32_t>(d.size()), &f, nullptr), 0u);
    FrameInfo a = Frame(FRAME_KIND_AUDIO, static_cast<uint32_t>(i * 40));
    ASSERT_EQ(m.InputData(audio.data(), 160, &a, nullptr), 0u);
  }
  ASSERT_EQ(m.Stop(), 0u);
  const std::vector<uint8_t> file = vt::test::ReadFileBytes(path);
  // The expected header is the one given at set-up with just the system format changed; the other
  // fields must come through as they were. It takes the first 40 bytes of the file.
  MediaInfoHeader out = h;
  out.wSystemFormat = SYSTEM_RAW;
  std::vector<uint8_t> expect(40 + es.size());
  std::memcpy(expect.data(), &out, 40);
  std::memcpy(expect.data() + 40, es.data(), es.size());
  EXPECT_EQ(file, expect) << "header, then the video frames byte for byte; audio stays out of the file";
  // The callback sees the header once, then every frame.
  ASSERT_EQ(rec.got.size(), 1 + 2 * frames.size());
  EXPECT_EQ(rec.got[0].type, static_cast<uint32_t>(OUTPUT_DATA_HEADER));
  EXPECT_EQ(rec.got[1].bytes, frames[0]);
  EXPECT_EQ(rec.got[2].type, static_cast<uint32_t>(OUTPUT_DATA_AUDIO));
  vt::test::KeyValues kv;
  // The 40 header bytes are no H.264, so ffprobe has to skip them and is told the format, which it
  // could not take from a container.
  ASSERT_TRUE(vt::test::Ffprobe({"-skip_initial_bytes", "40", "-f", "h264", "-count_frames", "-show_streams"},
                                path, &kv)
                  .ok());
  EXPECT_EQ(vt::test::ValuesOf(kv, "nb_read_frames"), std::vector<std::string>{"50"});
}

// Feeds the H.264 fixture (decode order, time stamps in display order) to a
// target and returns the file written.
std::string PackVideo(uint32_t target, vt::test::ScratchDir& dir, const char* name) {
  const std::string src = vt::test::FixturePath("transform/testsrc_bf2_aud.h264");
  const std::vector<uint8_t> es = vt::test::ReadFileBytes(src);
  const auto frames = SplitAtAud(es);
  // Display position of each frame in decode order, as the decoder reports it.
  vt::test::KeyValues kv;
  EXPECT_TRUE(vt::test::Ffprobe({"-show_frames", "-show_entries", "frame=coded_picture_number"}, src, &kv).ok());
  const auto coded = vt::test::ValuesOf(kv, "coded_picture_number");
  // The checks in this helper are EXPECT and not ASSERT, since googletest's ASSERT returns without
  // a value and so does not compile in a function that returns a string.
  EXPECT_EQ(coded.size(), frames.size());
  std::vector<uint32_t> pts(frames.size(), 0);
  // The frames are listed in display order, each with its place in decode order, and the loop
  // turns that list round. Coded numbers 0, 2, 3, 1 would give pts[0] = 0, pts[2] = 40, pts[3] =
  // 80 and pts[1] = 120.
  for (size_t display = 0; display < coded.size(); ++display) {
    pts[std::stoul(coded[display])] = static_cast<uint32_t>(display * 40);
  }
  CMXManager m;
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264);
  EXPECT_EQ(Start(m, target, h), 0u);
  const std::string path = dir.file(name);
  EXPECT_EQ(m.StartFileMode(path.c_str()), 0u);
  m.SetStatus(VL_TRANS);
  // A return of 0 from InputData is not enough, because a frame the muxer rejects is reported
  // through this callback while the call itself still succeeds.
  ErrRecorder err;
  err.Attach(m);
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameInfo f = Frame(AudKind(frames[i]), pts[i], static_cast<uint32_t>(i));
    std::vector<uint8_t> d = frames[i];
    // The capacity equals the frame length: the manager may write within the frame but has no
    // spare room behind it.
    EXPECT_EQ(m.InputData(d.data(), static_cast<uint32_t>(d.size()), &f, nullptr,
                          MxFrameBuffer{static_cast<uint32_t>(d.size())}),
              0u);
  }
  EXPECT_EQ(m.Stop(), 0u);
  EXPECT_TRUE(err.codes.empty()) << "first lost frame code " << std::hex << (err.codes.empty() ? 0 : err.codes[0]);
  return path;
}

TEST(MxFiles, VideoTargetsAcceptedByFfprobe) {
  struct Row {
    uint32_t target;
    const char* name;
  } rows[] = {{SYSTEM_MPEG4, "end.mp4"}, {SYSTEM_MPEG4_FRONT_INDEX, "front.mp4"},
              {SYSTEM_MPEG4_RESERVED_INDEX, "reserved.mp4"}, {SYSTEM_PS, "out.ps"}, {SYSTEM_TS, "out.ts"}};
  for (const Row& r : rows) {
    vt::test::ScratchDir dir;
    const std::string path = PackVideo(r.target, dir, r.name);
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-show_packets", "-show_entries", "packet=pts_time,flags"}, path, &kv).ok())
        << r.name;
    const auto flags = vt::test::ValuesOf(kv, "flags");
    const auto times = vt::test::ValuesOf(kv, "pts_time");
    ASSERT_EQ(flags.size(), 50u) << r.name;
    std::vector<double> pts;
    for (size_t i = 0; i < flags.size(); ++i) {
      // The fixture has a key frame every 25 frames, so of the 50 packets just 0 and 25 may carry
      // the K flag.
      EXPECT_EQ(flags[i][0] == 'K', i % 25 == 0) << r.name << " packet " << i;
      pts.push_back(std::stod(times[i]));
    }
    // Packets come in decode order, so B-frames put their times out of sequence. After sorting,
    // only the spacing of 40 ms is tested, which leaves a container free to start at a time other
    // than zero.
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_NEAR(pts[i] - pts[i - 1], 0.040, 0.0005) << r.name;
    if (r.target == SYSTEM_MPEG4_FRONT_INDEX) {
      const std::vector<uint8_t> mp4 = vt::test::ReadFileBytes(path);
      const std::string text(mp4.begin(), mp4.end());
      ASSERT_NE(text.find("moov"), std::string::npos);
      EXPECT_LT(text.find("moov"), text.find("mdat")) << "the index stands in front";
      EXPECT_NE(access(dir.file("front.vltmp").c_str(), F_OK), 0);
    }
    // Every frame decodes.
    const auto run = vt::test::RunPeer({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
    // ffmpeg can meet damaged frames and still exit with 0, so its error output, limited to errors
    // by -v error, must be empty too.
    EXPECT_TRUE(run.ok()) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

// A frame at the very end of a read-only mapping: a muxer that wrote into it,
// or read past it, would fault.
class ReadOnlyFrame {
 public:
  explicit ReadOnlyFrame(const std::vector<uint8_t>& d) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The data is rounded up to whole pages and one guard page is added. With 4096-byte pages,
    // 5000 bytes take 2 + 1 pages; the data starts at 12288 - 4096 - 5000 = 3192 and ends at 8192,
    // where the guard page begins.
    span_ = ((d.size() + page - 1) / page + 1) * page;
    map_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    data_ = map_ + span_ - page - d.size();
    // The copy has to come before the pages lose their write permission, or it would fault itself.
    std::memcpy(data_, d.data(), d.size());
    mprotect(map_, span_ - page, PROT_READ);
    mprotect(map_ + span_ - page, page, PROT_NONE);
  }
  ~ReadOnlyFrame() { munmap(map_, span_); }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* map_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t span_ = 0;
};

TEST(MxFiles, ReadOnlyFramesPassEveryLandedMuxer) {
  const std::vector<uint8_t> es = vt::test::ReadFileBytes(vt::test::FixturePath("transform/testsrc_bf2_aud.h264"));
  const auto frames = SplitAtAud(es);
  const std::vector<uint8_t> pcm = vt::test::ReadFileBytes(vt::test::FixturePath("transform/tone.alaw"));
  const uint32_t targets[] = {SYSTEM_MPEG4, SYSTEM_MPEG4_FRONT_INDEX, SYSTEM_MPEG4_RESERVED_INDEX, SYSTEM_WAV,
                              SYSTEM_PS, SYSTEM_PS_ALT, SYSTEM_TS, SYSTEM_TS_FRAME};
  for (uint32_t t : targets) {
    vt::test::ScratchDir dir;
    CMXManager m;
    // A WAV target carries no video, so its header names no video codec and the loop below feeds
    // it audio alone.
    MediaInfoHeader h = Header(SYSTEM_PS, t == SYSTEM_WAV ? 0 : VIDEO_H264, AUDIO_G711A);
    h.byAudioChannels = 1;
    h.byAudioBitsPerSample = 8;
    h.dwAudioSampleRate = 8000;
    ASSERT_EQ(Start(m, t, h), 0u);
    ASSERT_EQ(m.StartFileMode(dir.file("ro.out").c_str()), 0u);
    m.SetStatus(VL_TRANS);
    ErrRecorder err;
    err.Attach(m);
    for (size_t i = 0; i < frames.size(); ++i) {
      if (t != SYSTEM_WAV) {
        // The mapping lives only to the end of this block, so the muxer must be finished with the
        // frame when InputData returns. No buffer argument is given, so nothing tells the manager
        // that the frame may be written.
        ReadOnlyFrame v(frames[i]);
        FrameInfo f = Frame(AudKind(frames[i]), static_cast<uint32_t>(i * 40), static_cast<uint32_t>(i));
        ASSERT_EQ(m.InputData(v.data(), static_cast<uint32_t>(frames[i].size()), &f, nullptr), 0u);
      }
      // And an audio frame, read-only as well.
      std::vector<uint8_t> slice(pcm.begin() + static_cast<long>(i * 160), pcm.begin() + static_cast<long>(i * 160 + 160));
      ReadOnlyFrame a(slice);
      FrameInfo af = Frame(FRAME_KIND_AUDIO, static_cast<uint32_t>(i * 20));
      af.nAudioCodec = AUDIO_G711A;
      af.nChannels = 1;
      af.nBitsPerSample = 8;
      af.nSampleRate = 8000;
      ASSERT_EQ(m.InputData(a.data(), 160, &af, nullptr), 0u);
    }
    EXPECT_EQ(m.Stop(), 0u) << t;
    EXPECT_TRUE(err.codes.empty()) << t;
  }
}

TEST(MxFiles, RefusedTargetsLeaveAnExistingFileUntouched) {
  const uint32_t targets[] = {SYSTEM_RTP, SYSTEM_MPEG4_FRAG, TRANS_SYSTEM_RTMP, TRANS_SYSTEM_RTMP_ENHANCED};
  for (uint32_t t : targets) {
    vt::test::ScratchDir dir;
    const std::string path = dir.file("keep.mp4");
    ASSERT_TRUE(vt::test::WriteFileBytes(path, "precious", 8));
    CMXManager m;
    // Set-up accepts these targets; the refusal comes only from StartFileMode. That call must
    // therefore decide before it opens the path, as opening for writing would empty the file.
    ASSERT_EQ(Start(m, t, Header(SYSTEM_PS, VIDEO_H265)), 0u);
    EXPECT_EQ(m.StartFileMode(path.c_str()), VELTRA_E_SUPPORT) << t;
    EXPECT_EQ(vt::test::ReadFileBytes(path), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'})) << t;
  }
  // A target path without an extension is refused before anything is opened.
  vt::test::ScratchDir dir;
  const std::string path = dir.file("v1.2") + "/rec";
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_WAV, Header(SYSTEM_PS, 0, AUDIO_G711A)), 0u);
  EXPECT_EQ(m.StartFileMode(path.c_str()), VELTRA_E_FILE);
  // The same manager is asked again after each refusal, so a refused path must not leave it in a
  // state that changes the next answer. A null path is told apart from a bad one by its own code.
  EXPECT_EQ(m.StartFileMode(dir.file("x.vltmp").c_str()), VELTRA_E_FILE);
  EXPECT_NE(access(dir.file("x.vltmp").c_str(), F_OK), 0);
  EXPECT_EQ(m.StartFileMode(nullptr), VELTRA_E_PARA);
  EXPECT_EQ(m.StartFileMode(dir.file("missing/a.wav").c_str()), VELTRA_E_FILE);
}

TEST(MxFiles, MergeFailureUnderFileSizeLimitFailsStop) {
  const std::vector<uint8_t> pcm = vt::test::ReadFileBytes(vt::test::FixturePath("transform/tone.alaw"));
  ASSERT_EQ(pcm.size(), 16000u);
  vt::test::ScratchDir dir;
  const std::string path = dir.file("rec.wav");
  // The size limit holds for a whole process and the hard limit cannot be raised again without
  // privilege, so it is set in a child and the other tests keep theirs.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The samples fit the limit; the header in front of them does not.
    signal(SIGXFSZ, SIG_IGN);
    // The 16000 samples leave 10 bytes below the limit, less than a RIFF header needs. The signal
    // must be ignored first: by default it ends the process, whereas ignored it lets the write
    // fail with an error code.
    struct rlimit lim = {16010, 16010};
    setrlimit(RLIMIT_FSIZE, &lim);
    const uint32_t r = RunWav(path, AUDIO_G711A, 8, pcm, nullptr);
    // The child leaves through _exit so that it does not run the exit handlers of the test program
    // or flush its copied output buffers a second time.
    _exit(r == VELTRA_E_FILE ? 0 : (r == 0 ? 1 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Stop answered 0; 2: another code";
}

}  // namespace
