#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "peer.h"
#include "sdp_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads `text` from an exact-size heap copy: nothing behind it is readable.
std::unique_ptr<SdpSessionInfo> Parse(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  auto info = std::make_unique<SdpSessionInfo>();
  std::memset(info.get(), 0, sizeof(*info));
  sdp_parse(copy.get(), int32_t(text.size()), info.get());
  return info;
}

Bytes Extra(const SdpTrackInfo& t) { return Bytes(t.extra, t.extra + t.extra_len); }

// ffmpeg's SDP for H.264 (parameter sets out of band) and AAC.
const char kH264Aac[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\na=tool:libavformat 59.27.100\r\n"
    "m=video 5004 RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\nb=AS:200\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==; "
    "profile-level-id=42C01E\r\n"
    "m=audio 5006 RTP/AVP 97\r\nc=IN IP4 127.0.0.1\r\nb=AS:64\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
    "config=121056E500\r\n";

TEST(SdpParse, FfmpegSessions) {
  auto s = Parse(kH264Aac);
  ASSERT_EQ(s->nTrackCount, 3u);
  for (int i = 0; i < 2; ++i) {
    const SdpTrackInfo& v = s->track_info[i];
    EXPECT_EQ(v.nKind, 1u);
    EXPECT_EQ(v.nCodec, 0x100u);
    EXPECT_EQ(v.nPayloadType, 96u);
    EXPECT_EQ(v.nClockRate, 90000u);
    // The sets behind start codes, as the stream would carry them.
    Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x03, 0xC5, 0x68, 0x40, 0, 0, 3, 0, 0x40, 0, 0, 0x0C,
                  0x03, 0xC5, 0x8B, 0x92, 0, 0, 0, 1, 0x68, 0xCB, 0x8C, 0xB2};
    EXPECT_EQ(Extra(v), want);
  }
  const SdpTrackInfo& a = s->track_info[2];
  EXPECT_EQ(a.nKind, 2u);
  EXPECT_EQ(a.nCodec, 0x2001u);
  EXPECT_EQ(a.nClockRate, 44100u);
  EXPECT_EQ(a.nChannels, 2u);
  EXPECT_EQ(a.extra_len, 0u);  // the AAC configuration is not kept
  EXPECT_EQ(s->byMediaHeader[0], 0);
}

// The SDP files ffmpeg wrote for the RTP captures, with the record each
// must give. The parameter sets and the MPEG-4 configuration are the bytes
// ffmpeg's own elementary output of the same source carries.
TEST(SdpParse, CaptureSessions) {
  struct Track {
    uint32_t kind, codec, payload_type, clock, channels;
  };
  struct Case {
    const char* sdp;
    std::vector<Track> tracks;
    // Where the first track's configuration shows: the source and how
    // ffmpeg writes its first picture as an elementary stream; none when
    // the SDP carries none.
    const char* source;
    std::vector<const char*> args;
  } cases[] = {
      {"h264_aac.sdp", {{1, 0x100, 96, 90000, 0}, {1, 0x100, 96, 90000, 0}, {2, 0x2001, 97, 48000, 1}},
       "h264_src.ts", {"-map", "0:v", "-c:v", "copy", "-f", "h264"}},
      {"h264_mp4.sdp", {{1, 0x100, 96, 90000, 0}, {1, 0x100, 96, 90000, 0}},
       "h264_src.mp4", {"-c:v", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264"}},
      {"h265_global.sdp", {{1, 5, 96, 90000, 0}, {1, 5, 96, 90000, 0}},
       "h265_global_src.ts", {"-c:v", "copy", "-f", "hevc"}},
      {"h265_pcma.sdp", {{1, 5, 96, 90000, 0}, {1, 5, 96, 90000, 0}, {2, 0x7111, 8, 8000, 1}},
       "h265_src.ts", {"-map", "0:v", "-c:v", "copy", "-f", "hevc"}},
      {"mpeg4_pcmu.sdp", {{1, 3, 96, 90000, 0}, {1, 3, 96, 90000, 0}, {2, 0x7110, 0, 8000, 1}},
       "mpeg4_src.ts", {"-map", "0:v", "-c:v", "copy", "-f", "m4v"}},
      // The static JPEG type counts one channel, as the static audio types do.
      {"mjpeg420.sdp", {{1, 4, 26, 90000, 1}, {1, 4, 26, 90000, 1}}, nullptr, {}},
      {"aac_only.sdp", {{2, 0x2001, 97, 48000, 1}}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp);
    bool ok = false;
    const Bytes text = vt::test::ReadFileBytes(vt::test::FixturePath(std::string("rtp/") + c.sdp), &ok);
    ASSERT_TRUE(ok);
    auto s = Parse(std::string(text.begin(), text.end()));
    ASSERT_EQ(s->nTrackCount, c.tracks.size());
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      const SdpTrackInfo& t = s->track_info[i];
      const Track& w = c.tracks[i];
      EXPECT_EQ(t.nKind, w.kind) << i;
      EXPECT_EQ(t.nCodec, w.codec) << i;
      EXPECT_EQ(t.nPayloadType, w.payload_type) << i;
      EXPECT_EQ(t.nClockRate, w.clock) << i;
      EXPECT_EQ(t.nChannels, w.channels) << i;
      EXPECT_EQ(t.nSsrc, 0u) << i;
      EXPECT_EQ(t.nCameraMark, 0u) << i;
      // The copied video entry carries the same configuration; audio none.
      if (w.kind == 2 || c.source == nullptr) EXPECT_EQ(t.extra_len, 0u) << i;
      if (i > 0 && w.kind == 1) EXPECT_EQ(Extra(t), Extra(s->track_info[0])) << i;
    }
    EXPECT_EQ(s->byMediaHeader[0], 0);
    if (c.source == nullptr) continue;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", vt::test::FixturePath(std::string("rtp/") + c.source),
                                     "-frames:v", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-");
    const vt::test::PeerResult es = vt::test::RunPeer(argv);
    ASSERT_TRUE(es.ok()) << es.err;
    const Bytes b = Extra(s->track_info[0]);
    const std::string extra(b.begin(), b.end());
    ASSERT_GT(extra.size(), 8u);
    EXPECT_NE(es.out.find(extra), std::string::npos);
  }
}

TEST(SdpParse, LinesAndAttributes) {
  struct Case {
    const char* what;
    std::string text;
    uint32_t count;
    uint32_t codec0, clock0, channels0, ssrc0, mark0;
  } cases[] = {
      {"static A-law", "m=audio 0 RTP/AVP 8\n", 1, 0x7111, 8000, 1, 0, 0},
      {"static u-law, no line end", "m=audio 0 RTP/AVP 0", 1, 0x7110, 8000, 1, 0, 0},
      {"mono AAC", "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/44100\n", 1, 0x2001, 44100, 1, 0, 0},
      {"unknown name keeps the codec", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 FOO/16000\r\n", 1, 0x7111, 16000, 1, 0, 0},
      {"case matters", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n", 2, 0x100, 90000, 0, 0, 0},
      {"lower-case h265", "m=video 0 RTP/AVP 96\na=rtpmap:96 h265/90000\n", 2, 5, 90000, 0, 0, 0},
      {"other media ignored", "m=application 0 RTP/AVP 100\nm=audio 0 RTP/AVP 8\n", 1, 0x7111, 8000, 1, 0, 0},
      {"fourth entry ignored", "m=audio 0 RTP/AVP 0\nm=video 0 RTP/AVP 96\nm=audio 0 RTP/AVP 8\n", 3, 0x7110, 8000,
       1, 0, 0},
      {"ssrc for video only", "m=video 0 RTP/AVP 26\na=ssrc:1a2B3c4D\n", 2, 4, 90000, 1, 0x1A2B3C4D, 0},
      {"camera mark on entries present",
       "m=video 0 RTP/AVP 96\na=camera_mark:int130\nm=audio 0 RTP/AVP 8\n", 3, 0, 0, 0, 0, 130},
      {"v_ssrc items", "a=v_ssrc:string1 : 11223344;2 : 55667788;", 2, 0, 0, 0, 0x44332211, 0},
      {"v_ssrc cut short stops at the line end", "a=v_ssrc:string1 : 1122\nm=audio 0 RTP/AVP 8\n", 3, 0, 0, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.text);
    EXPECT_EQ(s->nTrackCount, c.count) << c.what;
    const SdpTrackInfo& t = s->track_info[0];
    EXPECT_EQ(t.nCodec, c.codec0) << c.what;
    EXPECT_EQ(t.nClockRate, c.clock0) << c.what;
    EXPECT_EQ(t.nChannels, c.channels0) << c.what;
    EXPECT_EQ(t.nSsrc, c.ssrc0) << c.what;
    EXPECT_EQ(t.nCameraMark, c.mark0) << c.what;
  }
  auto mark = Parse("m=video 0 RTP/AVP 96\na=camera_mark:int130\nm=audio 0 RTP/AVP 8\n");
  EXPECT_EQ(mark->track_info[1].nCameraMark, 130u);
  EXPECT_EQ(mark->track_info[2].nCameraMark, 0u);  // added later
}

TEST(SdpParse, CodecConfiguration) {
  // MPEG-4 configuration, hexadecimal in either case.
  auto m = Parse("m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\na=fmtp:96 profile-level-id=1;config=000001b0F5\n");
  EXPECT_EQ(Extra(m->track_info[0]), (Bytes{0, 0, 1, 0xB0, 0xF5}));
  // H.265 sets in the order of the text; unknown keys are skipped.
  auto h = Parse("m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\n"
                 "a=fmtp:96 sprop-vps=QAE=; x=1; sprop-sps=QgE=; sprop-pps=RAE=\n");
  EXPECT_EQ(Extra(h->track_info[0]),
            (Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01}));
  // A set list that would overflow the 1024 bytes keeps what came before.
  std::string big(1000, 'A');  // 750 zero bytes
  auto o = Parse("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=Z0I=," + big + "," +
                 big + ",aM4=\n");
  Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1};
  want.resize(760, 0);
  EXPECT_EQ(Extra(o->track_info[0]), want);
  // A configuration above 1024 bytes stops the list.
  auto c = Parse("m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=" + std::string(2050, 'a') +
                 ";config=01\n");
  EXPECT_EQ(c->track_info[0].extra_len, 0u);
}

TEST(SdpParse, MediaHeaderNeedsAllDigits) {
  std::string hex;
  for (int i = 0; i < 40; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", i == 0 ? 'I' : i == 1 ? 'M' : i == 2 ? 'V' : i == 3 ? 'Z' : i);
    hex += b;
  }
  auto s = Parse("a=Media_header:MEDIAINFO=" + hex + "\n");
  EXPECT_EQ(std::memcmp(s->byMediaHeader, "IMVZ", 4), 0);
  EXPECT_EQ(s->byMediaHeader[39], 39);
  // 79 digits, with the rest of the text behind the line end: absent.
  auto t = Parse("a=Media_header:MEDIAINFO=" + hex.substr(0, 79) + "\nm=audio 0 RTP/AVP 8\n");
  EXPECT_EQ(t->byMediaHeader[0], 0);
  EXPECT_EQ(t->nTrackCount, 1u);
}

// Every truncation of the session and seeded mutations stay within the text
// (the copies are exact-size, the sanitizers watch).
TEST(SdpParse, TruncationsAndMutations) {
  const std::string text = kH264Aac;
  for (size_t n = 0; n <= text.size(); ++n) Parse(text.substr(0, n));
  std::mt19937 rng(23);
  for (int i = 0; i < 2000; ++i) {
    std::string m = text;
    for (int k = 0; k < 8; ++k) m[rng() % m.size()] = char(rng() % 256);
    auto s = Parse(m);
    EXPECT_LE(s->nTrackCount, 3u);
    for (const SdpTrackInfo& t : s->track_info) EXPECT_LE(t.extra_len, 1024u);
  }
}

}  // namespace
