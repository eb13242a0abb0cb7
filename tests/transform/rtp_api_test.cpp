// RTP sources through the public interface: ffmpeg's captures with their SDP
// texts convert, one packet per call, into files that decode picture for
// picture and sample for sample like the sources ffmpeg sent; lost,
// repeated and reordered packets cost only the frames they touch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Ffprobe;
using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::ReadFileBytes;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using vt::test::ValuesOf;
using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

Packets ReadCapture(const std::string& name) {
  bool ok = false;
  Bytes all = ReadFileBytes(FixturePath("rtp/" + name), &ok);
  EXPECT_TRUE(ok) << name;
  Packets out;
  for (size_t at = 0; at + 4 <= all.size();) {
    const uint32_t n = uint32_t(all[at]) | uint32_t(all[at + 1]) << 8 | uint32_t(all[at + 2]) << 16 |
                       uint32_t(all[at + 3]) << 24;
    if (n > all.size() - at - 4) break;
    out.emplace_back(all.begin() + long(at + 4), all.begin() + long(at + 4 + n));
    at += 4 + n;
  }
  return out;
}

std::string ReadText(const std::string& name) {
  Bytes b = ReadFileBytes(FixturePath("rtp/" + name));
  return std::string(b.begin(), b.end());
}

struct Outcome {
  uint32_t create = VELTRA_E_UNKNOWN;
  uint32_t feed = VELTRA_OK;  // the first failing input, else OK
  uint32_t stop = VELTRA_E_UNKNOWN;
  std::vector<uint32_t> internal;  // internal-error codes reported
};

void InternalErr(InternalErrInfo* info, void* user) {
  if (info != nullptr) static_cast<Outcome*>(user)->internal.push_back(info->nErrCode);
}

// The SDP in an exact-size buffer, without a terminator; every packet from
// an exact-size copy. With an output callback the output goes there
// instead of into `dst`.
Outcome Convert(const std::string& sdp, const Packets& packets, uint32_t target, const std::string& dst,
                uint32_t config_flags = 0, OutputDataCallBack output = nullptr, void* user = nullptr) {
  Outcome run;
  std::vector<char> text(sdp.begin(), sdp.end());
  SessionInfo s{};
  s.dwSessionType = SESSION_SDP;
  s.pData = reinterpret_cast<uint8_t*>(text.data());
  s.dwDataLen = uint32_t(text.size());
  s.enTgtType = target;
  void* h = nullptr;
  run.create = VELTRA_CreateEx(&h, SESSION_SDP, &s);
  if (run.create != VELTRA_OK) return run;
  if (config_flags != 0) {
    ConfigInfo c{};
    c.dwFlags = config_flags;
    EXPECT_EQ(VELTRA_Config(h, &c), VELTRA_OK);
  }
  const uint32_t filter[8] = {};  // every level
  EXPECT_EQ(VELTRA_RegisterInternalErrInfoCB(h, &InternalErr, filter, &run), VELTRA_OK);
  if (output != nullptr) {
    EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(h, output, user), VELTRA_OK);
  }
  EXPECT_EQ(VELTRA_Start(h, nullptr, output != nullptr ? nullptr : dst.c_str()), VELTRA_OK);
  for (const Bytes& p : packets) {
    Bytes copy = p;
    const uint32_t r = VELTRA_InputData(h, STREAM_DATA, copy.data(), int32_t(copy.size()));
    if (r != VELTRA_OK && run.feed == VELTRA_OK) run.feed = r;
  }
  run.stop = VELTRA_Stop(h);
  VELTRA_Release(h);
  return run;
}

std::vector<std::string> Md5s(const std::string& file, const std::string& stream,
                              const std::vector<std::string>& in = {},
                              const std::vector<std::string>& out = {"-fps_mode", "passthrough"}) {
  return vt::test::FrameMd5(file, stream, in, out);
}

// The audio units a conversion must give: the capture's, less those that
// were complete before the first video frame (the demux side starts with a
// picture). Units without markers are complete when the next one arrives.
std::vector<Bytes> ExpectedAudio(const Packets& packets, uint32_t video_pt, uint32_t audio_pt, size_t head) {
  size_t first_video = video_pt == 0 ? 0 : packets.size();
  for (size_t i = 0; video_pt != 0 && i < packets.size(); ++i)
    if ((packets[i][1] & 0x7F) == video_pt && (packets[i][1] & 0x80)) {
      first_video = i;
      break;
    }
  std::vector<size_t> audio;
  for (size_t i = 0; i < packets.size(); ++i)
    if ((packets[i][1] & 0x7F) == audio_pt) audio.push_back(i);
  std::vector<Bytes> units;
  for (size_t k = 0; k < audio.size(); ++k) {
    const Bytes& p = packets[audio[k]];
    const size_t done = (p[1] & 0x80) ? audio[k] : (k + 1 < audio.size() ? audio[k + 1] : packets.size());
    if (done < first_video) continue;
    units.emplace_back(p.begin() + long(12 + head), p.end());
  }
  return units;
}

// AAC units as an ADTS file (LC, the SDP's rate and channels).
Bytes Adts(const std::vector<Bytes>& units, uint32_t rate_index, uint32_t channels) {
  Bytes out;
  for (const Bytes& u : units) {
    const uint32_t n = uint32_t(u.size()) + 7;
    Bytes h = {0xFF, 0xF1, uint8_t(0x40 | rate_index << 2 | channels >> 2), uint8_t((channels & 3) << 6 | n >> 11),
               uint8_t(n >> 3), uint8_t(n << 5 | 0x1F), 0xFC};
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::string PcmMd5(const std::string& file, const std::vector<std::string>& in = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), in.begin(), in.end());
  argv.insert(argv.end(), {"-i", file, "-map", "0:a:0", "-f", "md5", "-"});
  auto r = RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

enum class Audio { kNone, kAac, kPcma, kPcmu };

struct Road {
  const char* capture;  // <capture>.rtp and <capture>.sdp
  const char* video_src;  // nullptr: no video
  uint32_t target;
  const char* ext;
  Audio audio;  // how the audio is compared
  uint32_t audio_pt = 0;
  uint32_t config_flags = 0;  // CONFIG_FLAG_DEMUX_2: audio without waiting for a picture
};

class RtpRoads : public ::testing::TestWithParam<Road> {};

TEST_P(RtpRoads, ConvertLikeTheirSources) {
  const Road& road = GetParam();
  ScratchDir dir;
  const std::string out = dir.file(std::string("out") + road.ext);
  const Packets packets = ReadCapture(std::string(road.capture) + ".rtp");
  Outcome run = Convert(ReadText(std::string(road.capture) + ".sdp"), packets, road.target, out, road.config_flags);
  ASSERT_EQ(run.create, VELTRA_OK);
  EXPECT_EQ(run.feed, VELTRA_OK);
  EXPECT_EQ(run.stop, VELTRA_OK);
  EXPECT_TRUE(run.internal.empty()) << std::hex << (run.internal.empty() ? 0 : run.internal[0]);
  const uint32_t video_pt = road.video_src != nullptr ? 96 : 0;
  std::vector<std::string> raw_in;  // how a raw output is read
  if (road.target == SYSTEM_RAW) raw_in = {"-f", "mjpeg"};
  if (road.video_src != nullptr) {
    // Every picture of the source, as ffmpeg sent it.
    const auto got = Md5s(out, "v:0", raw_in);
    EXPECT_GT(got.size(), 10u);
    EXPECT_EQ(got, Md5s(FixturePath(std::string("rtp/") + road.video_src), "v:0"));
  }
  std::vector<std::string> decode_args = {"ffmpeg", "-v", "error"};
  decode_args.insert(decode_args.end(), raw_in.begin(), raw_in.end());
  decode_args.insert(decode_args.end(), {"-i", out, "-f", "null", "-"});
  auto decode = RunPeer(decode_args);
  EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;
  if (road.audio == Audio::kAac) {
    // 48 kHz mono: the units whole and in order.
    const std::string ref = dir.file("ref.aac");
    const Bytes adts = Adts(ExpectedAudio(packets, video_pt, road.audio_pt, 4), 3, 1);
    vt::test::WriteFileBytes(ref, adts.data(), adts.size());
    const auto want = Md5s(ref, "a:0", {}, {});
    EXPECT_GT(want.size(), 80u);
    EXPECT_EQ(Md5s(out, "a:0", {}, {}), want);
    EXPECT_EQ(PcmMd5(out), PcmMd5(ref));
  } else if (road.audio == Audio::kPcma || road.audio == Audio::kPcmu) {
    const char* law = road.audio == Audio::kPcma ? "alaw" : "mulaw";
    const std::string ref = dir.file(std::string("ref.") + law);
    Bytes pcm;
    for (const Bytes& u : ExpectedAudio(packets, video_pt, road.audio_pt, 0)) pcm.insert(pcm.end(), u.begin(), u.end());
    EXPECT_GT(pcm.size(), 10000u);
    vt::test::WriteFileBytes(ref, pcm.data(), pcm.size());
    EXPECT_EQ(PcmMd5(out), PcmMd5(ref, {"-f", law, "-ar", "8000", "-ac", "1"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, RtpRoads,
                         ::testing::Values(Road{"h264_aac", "h264_src.ts", SYSTEM_TS, ".ts", Audio::kAac, 97},
                                           Road{"h264_aac", "h264_src.ts", SYSTEM_PS, ".ps", Audio::kAac, 97},
                                           Road{"h264_aac", "h264_src.ts", SYSTEM_MPEG4, ".mp4", Audio::kAac, 97},
                                           Road{"h265_pcma", "h265_src.ts", SYSTEM_TS, ".ts", Audio::kNone},
                                           Road{"h265_pcma", "h265_src.ts", SYSTEM_MPEG4, ".mp4", Audio::kPcma, 8},
                                           Road{"h264_mp4", "h264_src.mp4", SYSTEM_TS, ".ts", Audio::kNone},
                                           Road{"h264_mp4", "h264_src.mp4", SYSTEM_MPEG4, ".mp4", Audio::kNone},
                                           Road{"h265_global", "h265_global_src.ts", SYSTEM_PS, ".ps", Audio::kNone},
                                           Road{"mpeg4_pcmu", "mpeg4_src.ts", SYSTEM_TS, ".ts", Audio::kNone},
                                           Road{"mpeg4_pcmu", "mpeg4_src.ts", SYSTEM_MPEG4, ".mp4", Audio::kPcmu, 0},
                                           Road{"mjpeg420", "mjpeg420_src.mjpeg", SYSTEM_RAW, ".mjpeg", Audio::kNone},
                                           Road{"aac_only", nullptr, SYSTEM_TS, ".ts", Audio::kAac, 97,
                                                CONFIG_FLAG_DEMUX_2},
                                           Road{"aac_only", nullptr, SYSTEM_PS, ".ps", Audio::kAac, 97,
                                                CONFIG_FLAG_DEMUX_2}),
                         [](const ::testing::TestParamInfo<Road>& i) {
                           return std::string(i.param.capture) + "_" + (i.param.ext + 1);
                         });

// What an RTP target gives: the media header, the parameter-set record, then
// one RTP packet per piece.
struct RtpOutput {
  Bytes header;
  Bytes record;
  Packets packets;
  std::vector<uint32_t> types;
};

void CollectRtp(OutputDataInfo* info, void* user) {
  auto* o = static_cast<RtpOutput*>(user);
  Bytes b(info->pData, info->pData + info->DataLen);
  o->types.push_back(info->DataType);
  if (info->DataType == OUTPUT_DATA_HEADER) {
    o->header = b;
  } else if (info->DataType == OUTPUT_DATA_RTP_PARAM) {
    o->record = b;
  } else {
    o->packets.push_back(b);
  }
}

// A stream file through stream mode into `target`, the output collected.
uint32_t ConvertToRtp(const Bytes& src, uint16_t system, uint16_t video, uint16_t audio, RtpOutput* out) {
  MediaInfoHeader h = vt::test::SourceHeader(system, video, audio);
  TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_RTP);
  info.dwTgtPacketSize = 1400;
  void* handle = nullptr;
  uint32_t r = VELTRA_Create(&handle, &info);
  if (r != VELTRA_OK) return r;
  VELTRA_RegisterOutputDataCallBack(handle, &CollectRtp, out);
  r = VELTRA_Start(handle, nullptr, nullptr);
  for (size_t at = 0; r == VELTRA_OK && at < src.size(); at += 4096) {
    Bytes piece(src.begin() + long(at), src.begin() + long(std::min(src.size(), at + 4096)));
    r = VELTRA_InputData(handle, STREAM_DATA, piece.data(), int32_t(piece.size()));
  }
  const uint32_t stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return r != VELTRA_OK ? r : stop;
}

// Our RTP output read back as an RTP source (its own media header first)
// gives the source's pictures.
TEST(RtpTarget, ReadsBackThroughTheRtpSource) {
  struct Case {
    const char* fixture;
    uint16_t video;
  } cases[] = {{"rtp/h264_src.ts", 0x100}, {"rtp/h265_src.ts", 5}};
  for (const Case& c : cases) {
    RtpOutput rtp;
    ASSERT_EQ(ConvertToRtp(ReadFileBytes(FixturePath(c.fixture)), SYSTEM_TS, c.video, 0, &rtp), VELTRA_OK)
        << c.fixture;
    ASSERT_EQ(rtp.header.size(), 40u) << c.fixture;
    EXPECT_EQ(rtp.header[8], SYSTEM_RTP) << c.fixture;
    EXPECT_FALSE(rtp.record.empty()) << c.fixture;
    ASSERT_GT(rtp.packets.size(), 50u) << c.fixture;
    for (const Bytes& p : rtp.packets) {
      ASSERT_LE(p.size(), 1400u) << c.fixture;
      ASSERT_EQ(p.size() % 4, 0u) << c.fixture;
    }
    ScratchDir dir;
    const std::string out = dir.file("back.ts");
    MediaInfoHeader h;
    std::memcpy(&h, rtp.header.data(), sizeof(h));
    TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_TS);
    void* handle = nullptr;
    ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
    ASSERT_EQ(VELTRA_Start(handle, nullptr, out.c_str()), VELTRA_OK);
    for (Bytes p : rtp.packets) EXPECT_EQ(VELTRA_InputData(handle, STREAM_DATA, p.data(), int32_t(p.size())), VELTRA_OK);
    EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
    VELTRA_Release(handle);
    EXPECT_EQ(Md5s(out, "v:0"), Md5s(FixturePath(c.fixture), "v:0")) << c.fixture;
  }
}

// The md5 column of a framemd5 file.
std::vector<std::string> Md5Lines(const std::string& file) {
  const Bytes b = ReadFileBytes(file);
  std::vector<std::string> out;
  std::string line;
  for (uint8_t c : b) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    line.clear();
  }
  return out;
}

// True once something else has bound the UDP port on 127.0.0.1.
bool PortTaken(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  close(s);
  return taken;
}

// ffmpeg receives our RTP as its SDP describes it: the pictures are the
// source's, and the audio decodes (AAC frame for frame as the source's).
struct Receiver {
  const char* fixture;
  uint16_t system, video, audio;
  const char* video_sdp;  // rtpmap and fmtp lines of payload type `video_pt`
  uint32_t video_pt;
  const char* audio_sdp;  // nullptr: no audio
  uint32_t audio_pt;
  size_t pictures;        // pictures the source has
};

class RtpReceivers : public ::testing::TestWithParam<Receiver> {};

TEST_P(RtpReceivers, FfmpegReceivesFromAnSdp) {
  const Receiver& c = GetParam();
  const std::string src = FixturePath(c.fixture);
  RtpOutput rtp;
  ASSERT_EQ(ConvertToRtp(ReadFileBytes(src), c.system, c.video, c.audio, &rtp), VELTRA_OK);
  ASSERT_GT(rtp.packets.size(), 20u);
  ScratchDir dir;
  const uint16_t vport = uint16_t(26000 + (getpid() % 1000) * 4), aport = uint16_t(vport + 2);
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=video " + std::to_string(vport) + " RTP/AVP " + std::to_string(c.video_pt) + "\r\n" +
                    c.video_sdp;
  if (c.audio_sdp != nullptr)
    sdp += "m=audio " + std::to_string(aport) + " RTP/AVP " + std::to_string(c.audio_pt) + "\r\n" + c.audio_sdp;
  const std::string sdp_file = dir.file("out.sdp"), vmd5 = dir.file("v.md5"), amd5 = dir.file("a.md5"),
                    err = dir.file("err.txt");
  vt::test::WriteFileBytes(sdp_file, sdp.data(), sdp.size());
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                   "-threads", "1", "-i", sdp_file, "-map", "0:v", "-fps_mode", "passthrough",
                                   "-f", "framemd5", vmd5};
  if (c.audio_sdp != nullptr) args.insert(args.end(), {"-map", "0:a", "-f", "framemd5", amd5});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(PortTaken(vport) && (c.audio_sdp == nullptr || PortTaken(aport))) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t sent = 0, marks = 0;
  for (const Bytes& p : rtp.packets) {
    const uint32_t pt = p[1] & 0x7F;
    if (pt != c.video_pt && (c.audio_sdp == nullptr || pt != c.audio_pt)) continue;  // our private stream
    to.sin_port = htons(pt == c.video_pt ? vport : aport);
    sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ++sent;
    marks += pt == c.video_pt && (p[1] & 0x80);
    // Paced near the stream's own rate, so that a receiver on a busy
    // machine keeps up.
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  close(s);
  // Frame threads hold the last frames back until the end: the interrupt
  // ends the input.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const Bytes e = ReadFileBytes(err);
  EXPECT_TRUE(e.empty()) << std::string(e.begin(), e.end());
  EXPECT_GT(sent, 20u);
  EXPECT_EQ(marks, c.pictures);
  // A decoder that reorders gives its last pictures only at the end of an
  // input, which an interrupted network input never has.
  const auto vg = Md5Lines(vmd5), vs = Md5s(src, "v:0", c.video == VIDEO_MJPEG ? std::vector<std::string>{"-f", "mjpeg"}
                                                                                 : std::vector<std::string>{});
  ASSERT_GE(vg.size() + 2, vs.size());
  ASSERT_LE(vg.size(), vs.size());
  EXPECT_TRUE(std::equal(vg.begin(), vg.end(), vs.begin()));
  if (c.audio_sdp == nullptr) return;
  const auto a = Md5Lines(amd5);
  ASSERT_GT(a.size(), 2u);
  if (c.audio != AUDIO_AAC) return;
  // AAC: every frame from the first one the source's first picture leads.
  const auto b = Md5s(src, "a:0", {}, {});
  EXPECT_GE(a.size() + 4, b.size());
  EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), b.end() - long(a.size() - 1)));
}

std::string ReceiverName(const ::testing::TestParamInfo<Receiver>& i) {
  static const char* const kNames[] = {"H264_AAC", "H264_PCMA", "H265", "MPEG4"};
  return kNames[i.index];
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RtpReceivers,
    ::testing::Values(
        Receiver{"stream/ts_h264_aac.ts", SYSTEM_TS, 0x100, 0x2001,
                 "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n", 96,
                 "a=rtpmap:104 MPEG4-GENERIC/48000/1\r\n"
                 "a=fmtp:104 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1188; "
                 "sizelength=13; indexlength=3; indexdeltalength=3\r\n",
                 104, 100},
        Receiver{"peer/g711a.ts", SYSTEM_TS, 0x100, 0x7111, "a=rtpmap:96 H264/90000\r\n", 96,
                 "a=rtpmap:8 PCMA/8000\r\n", 8, 50},
        Receiver{"rtp/h265_src.ts", SYSTEM_TS, 5, 0, "a=rtpmap:96 H265/90000\r\n", 96, nullptr, 0, 50},
        Receiver{"raw/m4v.m4v", SYSTEM_RAW, 3, 0, "a=rtpmap:96 MP4V-ES/90000\r\n", 96, nullptr, 0, 50}),
    ReceiverName);

// Video packets of a capture and the frame each belongs to (by time stamp).
struct VideoPackets {
  std::vector<size_t> index;  // into the capture
  std::vector<int> frame;
  int frames = 0;
  explicit VideoPackets(const Packets& all) {
    uint32_t last_ts = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if ((all[i][1] & 0x7F) != 96) continue;
      const uint32_t ts = uint32_t(all[i][4]) << 24 | uint32_t(all[i][5]) << 16 | uint32_t(all[i][6]) << 8 | all[i][7];
      if (index.empty() || ts != last_ts) ++frames;
      last_ts = ts;
      index.push_back(i);
      frame.push_back(frames - 1);
    }
  }
  // Capture indexes of frame f's packets.
  std::vector<size_t> Of(int f) const {
    std::vector<size_t> out;
    for (size_t k = 0; k < index.size(); ++k)
      if (frame[k] == f) out.push_back(index[k]);
    return out;
  }
};

void SetSeq(Bytes* p, uint32_t seq) {
  (*p)[2] = uint8_t(seq >> 8);
  (*p)[3] = uint8_t(seq);
}

// Sequence discontinuities per SSRC, repeats aside: the gaps a receiver sees.
size_t Gaps(const Packets& all) {
  std::map<uint32_t, uint32_t> last;
  size_t gaps = 0;
  for (const Bytes& p : all) {
    const uint32_t ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    const uint32_t seq = uint32_t(p[2]) << 8 | p[3];
    auto it = last.find(ssrc);
    if (it != last.end() && seq != it->second && seq != ((it->second + 1) & 0xFFFF)) ++gaps;
    if (it == last.end() || seq != it->second) last[ssrc] = seq;
  }
  return gaps;
}

// Loss, repeats and reordering cost only the frames they touch: output stops
// at the first frame touched and resumes at the next I-frame (frame 25 of
// the capture), every frame that leaves decodes as the source's, and the
// internal-error callback reports each gap once.
TEST(RtpLoss, OnlyTheFramesTouchedAreLost) {
  const Packets capture = ReadCapture("h264_aac.rtp");
  const std::string sdp = ReadText("h264_aac.sdp");
  const VideoPackets v(capture);
  ASSERT_EQ(v.frames, 50);
  ASSERT_GE(v.Of(0).size(), 3u);  // the IDR is cut into fragments
  const auto src = Md5s(FixturePath("rtp/h264_src.ts"), "v:0");
  ASSERT_EQ(src.size(), 50u);
  // The first packet of frame 5 is numbered 0; the one behind it is lost.
  const size_t at0 = size_t(std::find(v.frame.begin(), v.frame.end(), 5) - v.frame.begin());
  struct Case {
    const char* what;
    std::function<void(Packets*)> mutate;
    int touched;  // first frame touched, -1 none
  } cases[] = {
      {"middle fragment of the IDR", [&](Packets* p) { p->erase(p->begin() + long(v.Of(0)[1])); }, 0},
      {"marked last packet of the IDR", [&](Packets* p) { p->erase(p->begin() + long(v.Of(0).back())); }, 0},
      {"whole P-frame", [&](Packets* p) {
         auto f = v.Of(5);
         for (size_t k = f.size(); k-- > 0;) p->erase(p->begin() + long(f[k]));
       }, 5},
      {"two packets swapped", [&](Packets* p) { std::swap((*p)[v.Of(5).back()], (*p)[v.Of(6).front()]); }, 5},
      {"a repeat", [&](Packets* p) { p->insert(p->begin() + long(v.Of(5)[0]) + 1, (*p)[v.Of(5)[0]]); }, -1},
      {"SSRC change at the I-frame", [&](Packets* p) {
         for (size_t k = 0; k < v.index.size(); ++k)
           if (v.frame[k] >= 25) (*p)[v.index[k]][11] ^= 0x5A;
       }, -1},
      {"sequence wrap inside the IDR", [&](Packets* p) {
         const uint32_t base = 65535u - 1;  // the IDR's second packet is 65535
         for (size_t k = 0; k < v.index.size(); ++k) SetSeq(&(*p)[v.index[k]], uint32_t(base + k) & 0xFFFF);
       }, -1},
      {"a gap just after 0", [&](Packets* p) {
         for (size_t k = 0; k < v.index.size(); ++k) SetSeq(&(*p)[v.index[k]], uint32_t(k + 65536 - at0) & 0xFFFF);
         p->erase(p->begin() + long(v.index[at0 + 1]));
       }, v.frame[at0 + 1]},
  };
  for (const Case& c : cases) {
    Packets packets = capture;
    c.mutate(&packets);
    ScratchDir dir;
    const std::string out = dir.file("out.ts");
    Outcome run = Convert(sdp, packets, SYSTEM_TS, out);
    ASSERT_EQ(run.create, VELTRA_OK) << c.what;
    EXPECT_EQ(run.feed, VELTRA_OK) << c.what;
    EXPECT_EQ(run.stop, VELTRA_OK) << c.what;
    const size_t gaps = size_t(std::count(run.internal.begin(), run.internal.end(), 0x80110007u));
    EXPECT_EQ(gaps, Gaps(packets)) << c.what;
    EXPECT_EQ(c.touched < 0, gaps == 0) << c.what;
    std::vector<std::string> want;
    for (int f = 0; f < 50; ++f)
      if (c.touched < 0 || f < c.touched || f >= 25) want.push_back(src[size_t(f)]);
    const auto got = Md5s(out, "v:0");
    EXPECT_EQ(got.size(), want.size()) << c.what;
    EXPECT_EQ(got, want) << c.what;
    auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
    EXPECT_TRUE(decode.ok() && decode.err.empty()) << c.what << ": " << decode.err;
  }
}

// Raw frames of a conversion, each kind in its order.
struct RawFrames {
  std::vector<Bytes> video, audio;
};

void CollectRaw(OutputDataInfo* info, void* user) {
  auto* f = static_cast<RawFrames*>(user);
  if (info->DataType == OUTPUT_DATA_VIDEO) f->video.emplace_back(info->pData, info->pData + info->DataLen);
  if (info->DataType == OUTPUT_DATA_AUDIO) f->audio.emplace_back(info->pData, info->pData + info->DataLen);
}

// A capture and its SDP, one packet per call, into raw frames; the gaps the
// internal-error callback reports.
RawFrames ConvertToRaw(const std::string& sdp, const Packets& packets, size_t* gaps) {
  RawFrames out;
  const Outcome run = Convert(sdp, packets, SYSTEM_RAW, std::string(), 0, &CollectRaw, &out);
  EXPECT_EQ(run.create, VELTRA_OK);
  EXPECT_EQ(run.feed, VELTRA_OK);
  EXPECT_EQ(run.stop, VELTRA_OK);
  *gaps = size_t(std::count(run.internal.begin(), run.internal.end(), 0x80110007u));
  return out;
}

// Whether a raw video frame holds a key picture: an IRAP unit (H.265) or an
// intra-coded VOP (MPEG-4).
bool KeyPicture(const Bytes& f, bool hevc) {
  for (size_t i = 0; i + 4 < f.size(); ++i) {
    if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
    if (hevc) {
      const uint32_t t = (f[i + 3] >> 1) & 63;
      if (t >= 16 && t <= 21) return true;
    } else if (f[i + 3] == 0xB6) {
      return (f[i + 4] >> 6) == 0;
    }
  }
  return false;
}

// Loss over the other captures, counted against the same capture without
// it: a lost G.711 packet costs exactly its own audio frame and no picture
// (the frame held before it is whole); a lost video packet costs its
// picture and those up to the next key picture. Each loss is reported once.
TEST(RtpLoss, CountsAgainstTheWholeCapture) {
  struct Case {
    const char* capture;
    bool hevc;
    uint32_t pt;    // payload type of the packet dropped
    size_t nth;     // which packet of that payload type
  } cases[] = {
      {"h265_pcma", true, 8, 4},   {"h265_pcma", true, 8, 5},    {"mpeg4_pcmu", false, 0, 6},
      {"h265_pcma", true, 96, 30}, {"mpeg4_pcmu", false, 96, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + " pt " + std::to_string(c.pt) + " #" + std::to_string(c.nth));
    const Packets capture = ReadCapture(std::string(c.capture) + ".rtp");
    const std::string sdp = ReadText(std::string(c.capture) + ".sdp");
    size_t gaps = 0;
    const RawFrames whole = ConvertToRaw(sdp, capture, &gaps);
    EXPECT_EQ(gaps, 0u);
    ASSERT_GT(whole.video.size(), 20u);
    ASSERT_GT(whole.audio.size(), 8u);
    Packets lossy = capture;
    size_t seen = 0, at = 0;
    for (; at < lossy.size(); ++at)
      if ((lossy[at][1] & 0x7F) == c.pt && seen++ == c.nth) break;
    ASSERT_LT(at, lossy.size());
    const Bytes dropped = lossy[at];
    lossy.erase(lossy.begin() + long(at));
    const RawFrames got = ConvertToRaw(sdp, lossy, &gaps);
    EXPECT_EQ(gaps, 1u);
    if (c.pt != 96) {
      // The audio frame of the packet, and only it, is missing.
      EXPECT_TRUE(got.video == whole.video);
      const Bytes unit(dropped.begin() + 12, dropped.end());
      std::vector<Bytes> want = whole.audio;
      const auto it = std::find(want.begin(), want.end(), unit);
      ASSERT_NE(it, want.end());
      want.erase(it);
      EXPECT_EQ(got.audio.size(), want.size());
      EXPECT_TRUE(got.audio == want);
      continue;
    }
    // The audio that leaves is the whole capture's, in order.
    size_t k = 0;
    for (const Bytes& a : got.audio) {
      while (k < whole.audio.size() && whole.audio[k] != a) ++k;
      EXPECT_LT(k, whole.audio.size());
    }
    // The pictures before the damaged one and from the next key picture on
    // leave, as in the whole capture.
    ASSERT_LT(got.video.size(), whole.video.size());
    size_t first = 0;
    while (first < got.video.size() && got.video[first] == whole.video[first]) ++first;
    size_t resume = first + 1;
    while (resume < whole.video.size() && !KeyPicture(whole.video[resume], c.hevc)) ++resume;
    std::vector<Bytes> want(whole.video.begin(), whole.video.begin() + long(first));
    want.insert(want.end(), whole.video.begin() + long(resume), whole.video.end());
    EXPECT_EQ(got.video.size(), want.size()) << "lost from picture " << first;
    EXPECT_TRUE(got.video == want);
  }
}

void Discard(OutputDataInfo*, void*) {}

// Damaged captures, one packet per call: every call returns, Stop and
// Release succeed (the sanitizer builds watch the reads).
TEST(RtpRobustness, MutatedAndTruncatedPackets) {
  for (const char* name : {"h264_aac", "h265_pcma"}) {
    const Packets capture = ReadCapture(std::string(name) + ".rtp");
    const std::string sdp = ReadText(std::string(name) + ".sdp");
    std::mt19937 rng(23);
    for (int run = 0; run < 12; ++run) {
      std::vector<char> text(sdp.begin(), sdp.end());
      SessionInfo s{};
      s.dwSessionType = SESSION_SDP;
      s.pData = reinterpret_cast<uint8_t*>(text.data());
      s.dwDataLen = uint32_t(text.size());
      s.enTgtType = run % 2 ? SYSTEM_PS : SYSTEM_MPEG4;
      void* h = nullptr;
      ASSERT_EQ(VELTRA_CreateEx(&h, SESSION_SDP, &s), VELTRA_OK);
      VELTRA_RegisterOutputDataCallBack(h, &Discard, nullptr);
      ASSERT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
      for (const Bytes& p : capture) {
        Bytes m = p;
        const uint32_t what = rng() % 8;
        if (what == 0) {
          m.resize(rng() % (m.size() + 1));  // cut anywhere, the header too
        } else if (what <= 2) {
          for (int k = 0; k < 4; ++k) m[rng() % m.size()] = uint8_t(rng());
        } else if (what == 3 && m.size() > 12) {
          m[12 + rng() % (m.size() - 12)] = uint8_t(rng());  // the payload only
        }
        if (m.empty()) continue;
        VELTRA_InputData(h, STREAM_DATA, m.data(), int32_t(m.size()));
      }
      EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK) << name << " " << run;
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK) << name << " " << run;
    }
  }
}

// A source whose media header marks it (version 0x0102, system 4, camera
// mark byte 0x81) carries its SDP in its first packet: that packet is read,
// not demuxed, and the packets after it convert. A first packet no longer
// than its RTP header is refused and leaves the SDP still expected.
TEST(RtpSdpPacket, FirstPacketCarriesTheSdp) {
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_RTP, 0x100, 0);
  h.byCameraMark = 0x81;
  ScratchDir dir;
  const std::string out = dir.file("out.ts");
  TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_TS);
  void* handle = nullptr;
  ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(handle, nullptr, out.c_str()), VELTRA_OK);
  Bytes head = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(VELTRA_InputData(handle, STREAM_DATA, head.data(), int32_t(head.size())), VELTRA_E_PARA);
  const std::string sdp = ReadText("h264_aac.sdp");
  Bytes first = head;
  first.insert(first.end(), sdp.begin(), sdp.end());
  EXPECT_EQ(VELTRA_InputData(handle, STREAM_DATA, first.data(), int32_t(first.size())), VELTRA_OK);
  for (Bytes p : ReadCapture("h264_aac.rtp")) {
    if ((p[1] & 0x7F) != 96) continue;  // the header names no audio
    EXPECT_EQ(VELTRA_InputData(handle, STREAM_DATA, p.data(), int32_t(p.size())), VELTRA_OK);
  }
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  VELTRA_Release(handle);
  EXPECT_EQ(Md5s(out, "v:0"), Md5s(FixturePath("rtp/h264_src.ts"), "v:0"));
}

}  // namespace
