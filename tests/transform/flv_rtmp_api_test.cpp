// FLV and RTMP through the public interface, checked by ffprobe and ffmpeg:
// FLV written from transport streams (file and callbacks, H.264 with
// B-frames, H.265 legacy and enhanced, G.711, audio alone, private tags),
// FLV and RTMP read back into PS, TS and MP4, and RTMP published to an
// ffmpeg listening on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "flv_rtmp.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::FixturePath;
using vt::test::RunPeer;
using vt::test::ScratchDir;

// Settings for one run of Convert. The defaults describe H.264 with AAC in a transport stream,
// turned into FLV and fed through VELTRA_InputData in one call, so a test sets only what differs.
struct Conv {
  std::string src;
  bool file_mode = false;
  uint16_t system = SYSTEM_TS, video = VIDEO_H264, audio = AUDIO_AAC;
  uint32_t target = SYSTEM_FLV;
  uint32_t packet = 0;
  // Passed on as dwRtmpAggregate, dwRtmpPara1 and dwRtmpPara2. When RTMP is the source,
  // OurChunksReadBack puts the stream's starting chunk size into rtmp_number instead.
  uint32_t rtmp_number = 0, rtmp_msid = 0, rtmp_csid = 0;
  // Zero skips VELTRA_Config altogether.
  uint32_t config_flags = 0;
  size_t cut = 0;  // 0: the whole input in one call; else random pieces up to this size
  uint32_t seed = 1;
  std::string dst;  // empty: callbacks only
};

// Everything the output callback delivered, in order; pieces[i] and types[i] belong together. It
// is handed to the library as a raw user pointer, so it has to outlive the handle.
struct Sink {
  std::vector<Bytes> pieces;
  std::vector<uint32_t> types;
  std::function<void(const uint8_t*, uint32_t)> on_piece;
};

// Copies the bytes, so the tests can look at them after the conversion is over. on_piece runs
// inside the callback, which lets PublishedToFfmpeg send each piece while the conversion is still
// going.
void Collect(OutputDataInfo* info, void* user) {
  Sink* s = static_cast<Sink*>(user);
  s->pieces.emplace_back(info->pData, info->pData + info->DataLen);
  s->types.push_back(info->DataType);
  if (s->on_piece) s->on_piece(info->pData, info->DataLen);
}

// Polls every 2 ms for at most 60 seconds. A failed query and a timeout both give false, so the
// caller can't tell them apart.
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

// Takes one handle through create, optional config, callback, start, input, stop and release. The
// result is the first failure met on the way, with a failing stop reported ahead of a failing
// release.
uint32_t Convert(const Conv& c, Sink* sink) {
  MediaInfoHeader h = vt::test::SourceHeader(c.system, c.video, c.audio);
  TransInfo info = vt::test::TransInfoFor(&h, c.target);
  info.dwTgtPacketSize = c.packet;
  info.dwRtmpAggregate = c.rtmp_number;
  info.dwRtmpPara1 = c.rtmp_msid;
  info.dwRtmpPara2 = c.rtmp_csid;
  void* handle = nullptr;
  uint32_t status = VELTRA_Create(&handle, &info);
  if (status != VELTRA_OK) return status;
  if (c.config_flags) {
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.dwFlags = c.config_flags;
    if ((status = VELTRA_Config(handle, &cfg)) != VELTRA_OK) return status;
  }
  if ((status = VELTRA_RegisterOutputDataCallBack(handle, Collect, sink)) != VELTRA_OK) return status;
  const char* dst = c.dst.empty() ? nullptr : c.dst.c_str();
  if (c.file_mode) {
    status = VELTRA_Start(handle, c.src.c_str(), dst);
    // A file conversion is followed by its progress, so Stop must wait for 100 percent. A timeout
    // turns into VELTRA_E_UNKNOWN to keep it from passing as success.
    if (status == VELTRA_OK && !WaitFor100(handle)) status = VELTRA_E_UNKNOWN;
  } else if ((status = VELTRA_Start(handle, nullptr, dst)) == VELTRA_OK) {
    const Bytes in = vt::test::ReadFileBytes(c.src);
    // mt19937 gives the same sequence for the same seed, so a failure that depends on where the
    // input was cut shows up again on the next run.
    std::mt19937 rng(c.seed);
    size_t pos = 0;
    while (pos < in.size() && status == VELTRA_OK) {
      size_t n = in.size() - pos;
      // The remainder is 0 to cut - 1, and adding 1 keeps a piece from being empty, which would
      // stall the loop. With cut 7000, a draw of 14003 leaves 3 and gives a piece of 4 bytes; the
      // minimum trims the final piece to what is left.
      if (c.cut) n = std::min(n, size_t(rng() % c.cut) + 1);
      status = VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(in.data() + pos), int32_t(n));
      pos += n;
    }
  }
  // A failed start or input call also comes through here, so the handle is stopped and released
  // before the earlier status is returned.
  const uint32_t stop = VELTRA_Stop(handle);
  const uint32_t release = VELTRA_Release(handle);
  if (status != VELTRA_OK) return status;
  return stop != VELTRA_OK ? stop : release;
}

// Packets of one stream as ffprobe sees them, times in ms.
struct Stream {
  std::string codec;
  int sample_rate = 0, channels = 0;
  std::vector<double> pts, dts;
  std::vector<bool> key;
};

// Reads one kind of stream, "v" or "a", from ffprobe's flat key and value list. Packet times are
// collected as raw ticks and scaled only after the loop, because the time base comes after them.
Stream Probe(const std::string& file, const char* which) {
  Stream s;
  vt::test::KeyValues kv;
  auto r = vt::test::Ffprobe({"-select_streams", which, "-show_entries",
                              "stream=codec_name,time_base,sample_rate,channels:packet=pts,dts,flags"},
                             file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  double tb = 1.0;  // ffprobe prints the streams behind the packets
  for (auto& [k, v] : kv) {
    if (k == "codec_name") s.codec = v;
    if (k == "sample_rate" && v != "N/A") s.sample_rate = std::stoi(v);
    if (k == "channels") s.channels = std::stoi(v);
    if (k == "time_base") {
      const size_t slash = v.find('/');
      // Milliseconds per tick: "1/90000" gives 1000 / 90000, about 0.0111, so 3600 ticks become 40
      // ms.
      tb = 1000.0 * std::stod(v.substr(0, slash)) / std::stod(v.substr(slash + 1));
    }
    // A missing stamp still takes its place, so pts, dts and key stay aligned by packet. NAN fails
    // the comparisons in ExpectSameStream, so a lost time is not overlooked.
    if (k == "pts") s.pts.push_back(v == "N/A" ? NAN : std::stod(v));
    if (k == "dts") s.dts.push_back(v == "N/A" ? NAN : std::stod(v));
    if (k == "flags") s.key.push_back(v[0] == 'K');
  }
  for (double& t : s.pts) t *= tb;
  for (double& t : s.dts) t *= tb;
  return s;
}

// Count, key flags and presentation times relative to the first agree;
// decode times never fall and never pass the presentation times.
void ExpectSameStream(const Stream& out, const Stream& src, const char* what, double tolerance = 0.5) {
  // The loop indexes src by the size of out, so equal counts have to be settled first. A fatal
  // assertion leaves only this helper; the calling test goes on with its next check.
  ASSERT_EQ(out.pts.size(), src.pts.size()) << what;
  for (size_t i = 0; i < out.pts.size(); ++i) {
    // FLV stamps are whole milliseconds while a transport stream counts at 90 kHz: 3003 ticks are
    // 33.37 ms and become 33. The tolerance absorbs that. Taking both sides relative to their
    // first packet removes a constant offset between the containers.
    ASSERT_NEAR(out.pts[i] - out.pts[0], src.pts[i] - src.pts[0], tolerance) << what << " packet " << i;
    ASSERT_EQ(out.key[i], src.key[i]) << what << " packet " << i;
    if (i) {
      ASSERT_GE(out.dts[i], out.dts[i - 1]) << what << " packet " << i;
    }
    ASSERT_LE(out.dts[i], out.pts[i]) << what << " packet " << i;
  }
}

// Decodes the whole file to nowhere and returns what ffmpeg printed at warning level, so an empty
// string means it had no complaint.
std::string Warnings(const std::string& file) {
  auto r = RunPeer({"ffmpeg", "-nostdin", "-v", "warning", "-i", file, "-f", "null", "-"});
  EXPECT_TRUE(r.ok());
  return r.err;
}

// One hash per decoded video frame, in output order. The options in `input` go before -i because
// ffmpeg applies them to the file that follows; a raw H.265 stream needs "-f hevc" there.
std::vector<std::string> FrameMd5(const std::string& file, const std::vector<std::string>& input = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-i", file, "-map", "0:v:0", "-f", "framemd5", "-"});
  auto r = RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(pos, end - pos);
    // Only the hash behind the last comma is kept. The columns before it hold stamps and
    // durations, which differ between containers even when the pictures are identical.
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    pos = end + 1;
  }
  return out;
}

std::vector<vt::test::FlvTag> FileTags(const std::string& file) {
  std::vector<vt::test::FlvTag> tags;
  // EXPECT, since gtest's fatal assertions can't be used in a function that returns a value.
  EXPECT_TRUE(vt::test::WalkFlvTags(vt::test::ReadFileBytes(file), true, &tags));
  return tags;
}

TEST(FlvApi, H264FromTransportStreamToFileAndCallbacks) {
  ScratchDir dir;
  const std::string src = FixturePath("stream/ts_h264_aac.ts");
  const Stream sv = Probe(src, "v"), sa = Probe(src, "a");
  // The same checks run with the input in one call and in random pieces of up to 7000 bytes, so
  // the output must not depend on where the input is cut.
  for (size_t cut : {size_t(0), size_t(7000)}) {
    Conv c;
    c.src = src;
    c.cut = cut;
    c.dst = dir.file("out" + std::to_string(cut) + ".flv");
    Sink sink;
    ASSERT_EQ(Convert(c, &sink), VELTRA_OK);
    ExpectSameStream(Probe(c.dst, "v"), sv, "video");
    // Audio gets 1 ms: the first stamp and the current one may each be rounded by up to half a
    // millisecond, and the two errors can add up.
    ExpectSameStream(Probe(c.dst, "a"), sa, "audio", 1.0);
    EXPECT_EQ(Warnings(c.dst), "");
    EXPECT_EQ(FrameMd5(c.dst), FrameMd5(src));
    // One callback piece per tag; the file is the header piece (the last)
    // in front of the pieces before it.
    ASSERT_GE(sink.pieces.size(), 3u);
    EXPECT_EQ(sink.types.back(), uint32_t(OUTPUT_DATA_HEADER));
    Bytes joined = sink.pieces.back();
    for (size_t i = 0; i + 1 < sink.pieces.size(); ++i) {
      const Bytes& p = sink.pieces[i];
      // True for all pieces but the one just before the header piece, which holds the closing tag
      // size alone.
      if (i + 2 < sink.pieces.size()) {
        ASSERT_GE(p.size(), 15u);
        // A piece starts with the 4-byte size of the previous tag, then the 11-byte tag header,
        // together 15 bytes. The 24-bit data size sits at bytes 1 to 3 of that header, so at 5 to
        // 7 of the piece: 00 01 2C means 300 bytes of data and a piece of 315.
        ASSERT_EQ(p.size(), 15u + ((p[5] << 16) | (p[6] << 8) | p[7])) << "piece " << i << " is one tag";
      } else {
        EXPECT_EQ(p.size(), 4u) << "the last tag size";
      }
      joined.insert(joined.end(), p.begin(), p.end());
    }
    // Byte for byte, so the callbacks alone are enough to rebuild the file.
    EXPECT_EQ(joined, vt::test::ReadFileBytes(c.dst));
  }
}

TEST(FlvApi, G711AudioAloneAndPrivateTags) {
  ScratchDir dir;
  // One conversion to FLV. A video of 0 marks a source without video and picks the matching checks
  // below.
  struct Row {
    const char* name;
    const char* src;
    uint16_t system, video, audio;
    uint32_t config;
  };
  const Row kRows[] = {
      {"G.711 from the A-law FLV", "flv/h264_alaw.flv", SYSTEM_FLV, VIDEO_H264, AUDIO_G711A, 0},
      {"audio alone", "flv/aac_only.flv", SYSTEM_FLV, 0, AUDIO_AAC, CONFIG_FLAG_DEMUX_2},
      {"option 3", "stream/ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, CONFIG_FLAG_MUX_OPTION_3},
  };
  for (const Row& r : kRows) {
    Conv c;
    c.src = FixturePath(r.src);
    c.system = r.system, c.video = r.video, c.audio = r.audio;
    c.config_flags = r.config;
    c.dst = dir.file("out.flv");
    Sink sink;
    ASSERT_EQ(Convert(c, &sink), VELTRA_OK) << r.name;
    const Stream oa = Probe(c.dst, "a"), sa = Probe(c.src, "a");
    EXPECT_EQ(oa.codec, sa.codec) << r.name;
    EXPECT_EQ(oa.sample_rate, sa.sample_rate) << r.name;
    EXPECT_EQ(oa.channels, sa.channels) << r.name;
    ExpectSameStream(oa, sa, r.name, 1.0);
    EXPECT_EQ(Warnings(c.dst), "") << r.name;
    auto tags = FileTags(c.dst);
    size_t video = 0, descriptors = 0;
    for (const auto& t : tags) {
      // Type 9 is a video tag; the comparison adds 0 or 1.
      video += t.type == 9;
      descriptors += t.type == 0xBF && t.data.size() == 16 && t.data[0] == 0x40;
    }
    if (r.video) {
      EXPECT_EQ(Probe(c.dst, "v").pts.size(), Probe(c.src, "v").pts.size()) << r.name;
      EXPECT_EQ(FrameMd5(c.dst), FrameMd5(c.src)) << r.name;
    } else {
      EXPECT_EQ(video, 0u);
    }
    // With option 3 every key frame has its descriptor tag in front.
    size_t keys = 0;
    // For the file without video Probe returns no packets, so keys stays 0.
    for (bool k : Probe(c.dst, "v").key) keys += k;
    EXPECT_EQ(descriptors, r.config == CONFIG_FLAG_MUX_OPTION_3 ? keys : 0u) << r.name;
  }
}

// H.265 in FLV: ffmpeg 5.1 reads neither form, so the video is taken out
// with the test's own tag walker, and again through this library's reader.
TEST(FlvApi, H265LegacyAndEnhanced) {
  ScratchDir dir;
  for (const char* src_name : {"stream/ts_h265_aac.ts", "flv/h265_slices.ts"}) {
    const std::string src = FixturePath(src_name);
    const auto want = FrameMd5(src);
    // Without this, two empty hash lists would compare equal and the test would pass with nothing
    // decoded.
    ASSERT_FALSE(want.empty());
    for (uint32_t target : {uint32_t(SYSTEM_FLV), uint32_t(TRANS_SYSTEM_FLV_ENHANCED)}) {
      Conv c;
      c.src = src;
      c.video = VIDEO_H265;
      c.target = target;
      c.dst = dir.file("out.flv");
      Sink sink;
      ASSERT_EQ(Convert(c, &sink), VELTRA_OK) << src_name;
      auto tags = FileTags(c.dst);
      size_t enhanced = 0;
      // The top bit of the first video byte marks the enhanced form. A key frame there starts with
      // 0x9x, while the legacy form has the frame type in the whole upper nibble and starts with
      // 0x1x.
      for (const auto& t : tags) enhanced += t.type == 9 && (t.data[0] & 0x80);
      EXPECT_EQ(enhanced > 0, target == TRANS_SYSTEM_FLV_ENHANCED) << src_name;
      auto frames = vt::test::FlvVideoFrames(tags);
      for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_GE(frames[i].dts, frames[i - 1].dts) << i;
        ASSERT_GE(frames[i].cts, 0) << i;
      }
      const std::string es = dir.file("out.hevc");
      const Bytes annexb = vt::test::JoinAnnexB(frames);
      ASSERT_TRUE(vt::test::WriteFileBytes(es, annexb.data(), annexb.size()));
      EXPECT_EQ(FrameMd5(es, {"-f", "hevc"}), want) << src_name << " target " << target;
      // Back through the FLV reader into a transport stream.
      Conv back;
      back.src = c.dst;
      // The reader is told which form to expect, so the source system has to follow the target the
      // file was written with.
      back.system = target == TRANS_SYSTEM_FLV_ENHANCED ? TRANS_SYSTEM_FLV_ENHANCED : SYSTEM_FLV;
      back.video = VIDEO_H265;
      back.target = SYSTEM_TS;
      back.dst = dir.file("back.ts");
      Sink s2;
      ASSERT_EQ(Convert(back, &s2), VELTRA_OK);
      EXPECT_EQ(FrameMd5(back.dst), want) << src_name << " read back, target " << target;
    }
  }
}

TEST(FlvApi, FlvSourcesToEveryTarget) {
  ScratchDir dir;
  const std::string src = FixturePath("flv/h264_aac.flv");
  const Stream sv = Probe(src, "v");
  const auto want = FrameMd5(src);
  struct Row {
    uint32_t target;
    const char* ext;
  };
  const Row kRows[] = {{SYSTEM_PS, "ps"}, {SYSTEM_TS, "ts"}, {SYSTEM_MPEG4, "mp4"}};
  for (const Row& r : kRows) {
    // Mode 0 feeds random pieces through VELTRA_InputData; mode 1 lets the library read the file
    // itself, and cut and seed then have no effect.
    for (int mode = 0; mode < 2; ++mode) {
      Conv c;
      c.src = src;
      c.system = SYSTEM_FLV;
      c.target = r.target;
      c.file_mode = mode == 1;
      c.cut = 5000;
      c.seed = uint32_t(r.target);
      c.dst = dir.file(std::string("out.") + r.ext);
      Sink sink;
      ASSERT_EQ(Convert(c, &sink), VELTRA_OK) << r.ext << " mode " << mode;
      const Stream ov = Probe(c.dst, "v");
      // Only counts and presentation times are compared here, not key flags or decode times as in
      // ExpectSameStream.
      ASSERT_EQ(ov.pts.size(), sv.pts.size()) << r.ext;
      for (size_t i = 0; i < ov.pts.size(); ++i)
        ASSERT_NEAR(ov.pts[i] - ov.pts[0], sv.pts[i] - sv.pts[0], 0.5) << r.ext << " " << i;
      EXPECT_EQ(Probe(c.dst, "a").pts.size(), Probe(src, "a").pts.size()) << r.ext;
      EXPECT_EQ(FrameMd5(c.dst), want) << r.ext << " mode " << mode;
    }
  }
}

// RTMP chunks our packer writes, read back by this library's RTMP reader.
TEST(RtmpApi, OurChunksReadBack) {
  ScratchDir dir;
  const std::string src = FixturePath("stream/ts_h264_aac.ts");
  for (uint32_t number : {0u, 3u}) {
    Conv c;
    c.src = src;
    c.target = TRANS_SYSTEM_RTMP;
    // The packer's chunk size. The reader further down has to be given the same number, or it
    // would look for chunk headers in the wrong places.
    c.packet = 4096;
    c.rtmp_number = number;
    Sink sink;
    ASSERT_EQ(Convert(c, &sink), VELTRA_OK);
    Bytes rtmp;
    // The pieces joined in the order of arrival form the chunk stream; no handshake or command
    // messages are put in front of it.
    for (const Bytes& p : sink.pieces) rtmp.insert(rtmp.end(), p.begin(), p.end());
    const std::string chunks = dir.file("chunks.rtmp");
    ASSERT_TRUE(vt::test::WriteFileBytes(chunks, rtmp.data(), rtmp.size()));
    Conv back;
    back.src = chunks;
    back.system = TRANS_SYSTEM_RTMP;
    back.rtmp_number = 4096;  // the chunk size the stream starts with
    back.target = SYSTEM_MPEG4;
    back.cut = 3000;
    back.dst = dir.file("back.mp4");
    Sink s2;
    ASSERT_EQ(Convert(back, &s2), VELTRA_OK);
    EXPECT_EQ(FrameMd5(back.dst), FrameMd5(src)) << "mode " << number;
    EXPECT_EQ(Probe(back.dst, "a").pts.size(), Probe(src, "a").pts.size()) << "mode " << number;
    // No chunk size given (0), or one below the protocol's least: refused
    // at the first data.
    for (uint32_t small : {0u, 127u}) {
      back.rtmp_number = small;
      // Without a destination the callbacks are the only output, so an empty sink shows that
      // nothing was produced before the refusal.
      back.dst.clear();
      Sink s3;
      EXPECT_EQ(Convert(back, &s3), VELTRA_E_MODULE) << small;
      EXPECT_TRUE(s3.pieces.empty());
    }
  }
}

TEST(RtmpApi, EnhancedH265DechunkedIntoTags) {
  const std::string src = FixturePath("stream/ts_h265_aac.ts");
  Conv c;
  c.src = src;
  c.video = VIDEO_H265;
  c.target = TRANS_SYSTEM_RTMP_ENHANCED;
  c.packet = 128;
  Sink sink;
  ASSERT_EQ(Convert(c, &sink), VELTRA_OK);
  Bytes rtmp;
  for (const Bytes& p : sink.pieces) rtmp.insert(rtmp.end(), p.begin(), p.end());
  std::vector<vt::test::RtmpMessage> m;
  // Must be the size given in c.packet, as the stream is cut at that length.
  ASSERT_TRUE(vt::test::DechunkRtmp(rtmp, 128, &m));
  auto tags = vt::test::RtmpMessagesToTags(m);
  ASSERT_FALSE(tags.empty());
  // 0x90 is binary 1 001 0000: the enhanced bit, frame type 1 for a key frame and packet type 0
  // for the sequence start. The parameter sets therefore come before any frame.
  EXPECT_EQ(tags[0].data[0], 0x90);
  ScratchDir dir;
  const std::string es = dir.file("rtmp.hevc");
  const Bytes annexb = vt::test::JoinAnnexB(vt::test::FlvVideoFrames(tags));
  ASSERT_TRUE(vt::test::WriteFileBytes(es, annexb.data(), annexb.size()));
  EXPECT_EQ(FrameMd5(es, {"-f", "hevc"}), FrameMd5(src));
  // The sequence header leaves as a piece of its own, typed as parameter sets.
  EXPECT_EQ(sink.types[0], uint32_t(OUTPUT_DATA_RTP_PARAM));
}

// VELTRA_Seek on an RTMP target restarts the packer's clocks at the frame
// it seeks to: the chunk stream goes on without a jump.
TEST(RtmpApi, SeekRestartsTheChunkStreamClock) {
  // Drives the API directly, because Convert has no place for a seek between two stretches of
  // input.
  const Bytes ps = vt::test::ReadFileBytes(FixturePath("stream/ps_h264_aac.ps"));
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_PS, VIDEO_H264, AUDIO_AAC);
  TransInfo info = vt::test::TransInfoFor(&h, TRANS_SYSTEM_RTMP);
  info.dwTgtPacketSize = 4096;
  void* handle = nullptr;
  ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  Sink sink;
  ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(handle, Collect, &sink), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(handle, nullptr, nullptr), VELTRA_OK);
  // The first fifth, then a seek forward to a pack before the middle: the
  // frames there carry stamps more than a second later.
  auto pack_at = [&](size_t from) {
    // Finds the next pack start code, 00 00 01 BA, at or after `from`, so that both stretches of
    // input begin or end on a pack boundary. The bound i + 4 keeps the test of four bytes inside
    // the buffer; with no match the result is the size of the data.
    for (size_t i = from; i + 4 <= ps.size(); ++i)
      if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xBA) return i;
    return ps.size();
  };
  // The searches start at 20 and 45 percent of the file: for 1,000,000 bytes, at 200,000 and
  // 450,000. The bytes between the two results are never fed.
  const size_t quarter = pack_at(ps.size() / 5), later = pack_at(ps.size() * 45 / 100);
  ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(ps.data()), int32_t(quarter)), VELTRA_OK);
  ASSERT_EQ(VELTRA_StreamEnd(handle, 1), VELTRA_OK);  // the frame under assembly goes out first
  ASSERT_EQ(VELTRA_Seek(handle), VELTRA_OK);
  ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(ps.data() + later), int32_t(ps.size() - later)),
            VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
  Bytes rtmp;
  for (const Bytes& p : sink.pieces) rtmp.insert(rtmp.end(), p.begin(), p.end());
  std::vector<vt::test::RtmpMessage> m;
  ASSERT_TRUE(vt::test::DechunkRtmp(rtmp, 4096, &m));
  auto frames = vt::test::FlvVideoFrames(vt::test::RtmpMessagesToTags(m));
  // Makes sure that enough frames arrived for the loop below to mean something.
  EXPECT_GT(frames.size(), 60u);


  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].dts, frames[i - 1].dts) << i;
    // The skipped part of the source spans more than a second, so a clock that simply followed the
    // source stamps would exceed 500 ms here. The order check above comes first and rules out a
    // negative difference.
    ASSERT_LT(frames[i].dts - frames[i - 1].dts, 500u) << "no jump at frame " << i;
  }
}

// ---- publishing to ffmpeg ---------------------------------------------------

uint16_t FreePort() {
  // The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads it
  // back. The socket is closed again so that ffmpeg can listen on that port.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A minimal publishing client: handshake, Set Chunk Size, connect,
// createStream, publish; then raw bytes.
class Publisher {
 public:
  // Retries every 50 ms until the deadline, since ffmpeg is started on another thread and may not
  // be listening yet. Each attempt uses a new socket and closes it on failure.
  bool Connect(uint16_t port, const std::chrono::steady_clock::time_point& deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // A silent server makes recv fail after 2 seconds, which ends Recv and WaitFor with false
        // instead of hanging the test.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Publisher() { Close(); }
  // May be called repeatedly: fd_ goes back to -1, so the destructor does nothing after an
  // explicit Close.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const uint8_t* p, size_t n) {
    while (n) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return; otherwise SIGPIPE would by default end the whole
      // test program.
      const ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k, n -= size_t(k);
    }
    return true;
  }
  // n is the total size `out` must reach, not the number of bytes to add. A read can bring more
  // than asked for, and the surplus stays in `out`.
  bool Recv(size_t n, Bytes* out) {
    while (out->size() < n) {
      uint8_t buf[4096];
      const ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return false;
      out->insert(out->end(), buf, buf + k);
    }
    return true;
  }
  // Reads server messages until one is a command holding `word`.
  bool WaitFor(const std::string& word, uint32_t* stream_id = nullptr) {
    for (int i = 0; i < 100; ++i) {
      std::vector<vt::test::RtmpMessage> m;
      // Parses the whole buffer from its start each time, as chunk headers depend on earlier ones.
      // The result is ignored because the buffer may end in the middle of a message.
      vt::test::DechunkRtmp(in_, 128, &m);
      for (size_t j = seen_; j < m.size(); ++j) {
        const auto& x = m[j];
        // Moved on before the message is examined, so one that has been looked at never matches
        // again. The second wait for "_result" in Handshake therefore can't be satisfied by the
        // answer to connect.
        seen_ = j + 1;
        // Type 20 is a command message in AMF0.
        if (x.type != 20) continue;
        const std::string s(x.data.begin(), x.data.end());
        if (s.find(word) == std::string::npos) continue;
        // The answer to createStream ends in an AMF0 number: a zero marker and a big-endian
        // double, 9 bytes in all. 00 3F F0 followed by six zero bytes is 1.0, so stream 1. If the
        // ending has another shape, the caller's value is left as it was.
        if (stream_id && x.data.size() >= 9 && x.data[x.data.size() - 9] == 0) {
          uint64_t bits = 0;
          for (int b = 0; b < 8; ++b) bits = (bits << 8) | x.data[x.data.size() - 8 + b];
          double v;
          std::memcpy(&v, &bits, 8);
          *stream_id = uint32_t(v);
        }
        return true;
      }
      const size_t before = in_.size();
      // Asks for at least one byte beyond what is there, then parses again.
      if (!Recv(before + 1, &in_)) return false;
    }
    return false;
  }
  // Goes step by step and waits for the server's answer before each next command; returns true
  // only once the server has announced the start of publishing. Media may be sent after that.
  bool Handshake(uint32_t chunk) {
    Bytes c01(1 + 1536, 0);
    c01[0] = 3;
    // C0 is the version byte 3, and C1 follows with 1536 bytes. Its first 8, at indexes 1 to 8,
    // stay zero for time and the reserved field; the filler starts at 9.
    for (size_t i = 9; i < c01.size(); ++i) c01[i] = uint8_t(i * 7);
    if (!Send(c01.data(), c01.size())) return false;
    Bytes s;
    if (!Recv(1 + 1536 + 1536, &s)) return false;
    if (!Send(s.data() + 1, 1536)) return false;  // C2 echoes S1
    // S0, S1 and S2 take 3073 bytes. Whatever arrived behind them already belongs to the chunk
    // stream and is kept for WaitFor.
    in_.assign(s.begin() + 1 + 3072, s.end());
    auto cmd = [](std::initializer_list<Bytes> parts) {
      Bytes b;
      for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
      return b;
    };
    // AMF0 string: marker 2, a 16-bit length, then the characters. "live" becomes 02 00 04 6C 69
    // 76 65.
    auto str = [](const std::string& v) {
      Bytes b = {2, uint8_t(v.size() >> 8), uint8_t(v.size())};
      b.insert(b.end(), v.begin(), v.end());
      return b;
    };
    // AMF0 number: marker 0, then the double with its highest byte first.
    auto num = [](double v) {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      Bytes b = {0};
      for (int i = 7; i >= 0; --i) b.push_back(uint8_t(bits >> (8 * i)));
      return b;
    };
    // A property name inside an object has the length but no type marker, unlike a string value.
    auto key = [](const std::string& k) {
      Bytes b = {uint8_t(k.size() >> 8), uint8_t(k.size())};
      b.insert(b.end(), k.begin(), k.end());
      return b;
    };
    // An empty name followed by marker 9 closes an AMF0 object.
    const Bytes obj_end = {0, 0, 9};
    std::vector<vt::test::RtmpMessage> m;
    // Set Chunk Size, message type 1 on chunk stream 2, with the size as four big-endian bytes:
    // 4096 is 00 00 10 00.
    m.push_back({2, 1, 0, 0, {uint8_t(chunk >> 24), uint8_t(chunk >> 16), uint8_t(chunk >> 8), uint8_t(chunk)}});
    // The transaction number is 1 and Bytes{3} opens the command object. The later commands send
    // Bytes{5}, the AMF0 null, in its place.
    m.push_back({3, 20, 0, 0,
                 cmd({str("connect"), num(1), Bytes{3}, key("app"), str("live"), key("type"), str("nonprivate"),
                      key("tcUrl"), str("rtmp://127.0.0.1/live"), obj_end})});
    vt::test::ChunkPlan plan;
    plan.chunk_size = chunk;
    plan.smallest_header = false;
    Bytes out;
    // The Set Chunk Size goes in chunks of 128; everything after it in the new size.
    plan.chunk_size = 128;
    out = vt::test::ChunkRtmp({m[0]}, plan);
    plan.chunk_size = chunk;
    Bytes rest = vt::test::ChunkRtmp({m[1]}, plan);
    out.insert(out.end(), rest.begin(), rest.end());
    if (!Send(out.data(), out.size()) || !WaitFor("_result")) return false;
    out = vt::test::ChunkRtmp({{3, 20, 0, 0, cmd({str("createStream"), num(2), Bytes{5}})}}, plan);
    uint32_t id = 1;
    if (!Send(out.data(), out.size()) || !WaitFor("_result", &id)) return false;
    stream_id_ = id;
    // publish has to travel on the message stream that createStream returned, not on stream 0 like
    // the commands before it.
    out = vt::test::ChunkRtmp({{8, 20, 0, id, cmd({str("publish"), num(3), Bytes{5}, str("x"), str("live")})}}, plan);
    return Send(out.data(), out.size()) && WaitFor("NetStream.Publish.Start");
  }
  uint32_t stream_id() const { return stream_id_; }

 private:
  int fd_ = -1;
  // Everything received since the handshake. It is never trimmed, because seen_ counts messages
  // from its beginning.
  Bytes in_;
  size_t seen_ = 0;  // server messages looked at
  uint32_t stream_id_ = 1;
};

TEST(RtmpApi, PublishedToFfmpeg) {
  struct Row {
    const char* src;
    uint32_t chunk, number;
  };
  const Row kRows[] = {
      {"stream/ts_h264_aac.ts", 128, 0},  {"stream/ts_h264_aac.ts", 4096, 0}, {"stream/ts_h264_aac.ts", 128, 3},
      {"stream/ts_h264_aac.ts", 4096, 3}, {"flv/h264_offset.ts", 4096, 0},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.src) + " chunk " + std::to_string(r.chunk) + " mode " + std::to_string(r.number));
    ScratchDir dir;
    const std::string out = dir.file("out.flv");
    const uint16_t port = FreePort();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    vt::test::PeerResult server;
    // RunPeer returns only when ffmpeg has finished, so the server needs its own thread while this
    // one publishes.
    std::thread t([&] {
      server = RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-y", "-listen", "1", "-i", url, "-c", "copy", out}, 20);
    });
    Publisher pub;
    // Kept in a variable and asserted only after the join: leaving the loop body with a joinable
    // thread would call std::terminate.
    const bool ok = pub.Connect(port, std::chrono::steady_clock::now() + std::chrono::seconds(10)) &&
                    pub.Handshake(r.chunk);
    bool sent = ok;
    if (ok) {
      Conv c;
      c.src = FixturePath(r.src);
      c.target = TRANS_SYSTEM_RTMP;
      // The packer must cut at the size Handshake announced, and its messages must carry the
      // stream id the server assigned.
      c.packet = r.chunk;
      c.rtmp_number = r.number;
      c.rtmp_msid = pub.stream_id();
      c.cut = 8000;
      Sink sink;
      // Once a send fails, `sent` stays false and the later pieces are no longer sent, though the
      // conversion runs to its end.
      sink.on_piece = [&](const uint8_t* p, uint32_t n) { sent = sent && pub.Send(p, n); };
      EXPECT_EQ(Convert(c, &sink), VELTRA_OK);
    }
    // Closing the connection ends ffmpeg's input, so it can finish the file and exit. With the
    // socket still open, the join would wait for a server that expects more data.
    pub.Close();
    t.join();
    ASSERT_TRUE(ok) << "handshake";
    ASSERT_TRUE(sent);
    ASSERT_TRUE(server.ok()) << server.err;
    const std::string src = FixturePath(r.src);
    ExpectSameStream(Probe(out, "v"), Probe(src, "v"), "video");
    ExpectSameStream(Probe(out, "a"), Probe(src, "a"), "audio", 1.0);
    EXPECT_EQ(FrameMd5(out), FrameMd5(src));
  }
}

}  // namespace
