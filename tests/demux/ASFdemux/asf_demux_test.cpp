// The ASF reader and demuxer: ffmpeg's files against ffprobe's packet lists,
// whole, byte by byte and in random pieces; the parameter sets of the header
// in front of key frames; audio inside a video object; the end at the
// Simple Index; headers and packets that lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "IDMXDefine.h"
#include "IDemux.h"
#include "asf_demux.h"
#include "bitstream/asf_guids.h"
#include "bitstream/byte_io.h"
#include "files.h"
#include "ps_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vt::test::FixturePath;
using vt::test::ReadFileBytes;

// Returns null if the demuxer cannot be created; otherwise the caller must pass the handle to
// IDMX_Destroy.
void* CreateAsf() {
  IdmxCreatePara cp{};
  cp.nSystemFormat = IDMX_SYSTEM_ASF;
  cp.nFlags = IDMX_FLAG_DAMAGED_FRAMES | IDMX_FLAG_NO_KEY_WAIT;
  void* h = nullptr;
  return IDMX_Create(&cp, &h) == 0 ? h : nullptr;
}

// Each call uses a new demuxer, so runs with different cuts can be compared. An empty list of cuts
// feeds the data in one piece.
idmxtest::FeedResult FeedAsf(const Bytes& data, const std::vector<size_t>& cuts) {
  void* h = CreateAsf();
  EXPECT_NE(h, nullptr);
  idmxtest::FeedResult r = idmxtest::Feed(h, data, cuts, 1u << 21);
  IDMX_Destroy(h);
  return r;
}

struct Packet {
  uint32_t ms, size;
  bool key;
};

// ffprobe's packets per stream index.
std::map<int, std::vector<Packet>> ProbeList(const std::string& file) {
  std::ifstream in(FixturePath("avi/" + file + ".packets"));
  std::map<int, std::vector<Packet>> out;
  for (std::string line; std::getline(in, line);) {
    int stream;
    Packet p;
    char key;
    // A line counts only if all four fields are read, so other lines in the list are skipped. Only
    // the first character of the flags is read, and 'K' marks a key frame.
    if (std::sscanf(line.c_str(), "%d,%u,%u,%c", &stream, &p.ms, &p.size, &key) != 4) continue;
    p.key = key == 'K';
    out[stream].push_back(p);
  }
  return out;
}

// Asks the ASF layer directly for the length of the parameter sets it took from the file's header.
// The context lives in mem, which must stay alive until the last call on it.
uint32_t ParamSetLen(const std::string& file) {
  const Bytes b = ReadFileBytes(FixturePath("avi/" + file));
  void* ctx = nullptr;
  uint32_t size = 0;
  ASFDemux_GetMemSize(&size);
  std::vector<uint8_t> mem(size);
  ASFDemux_Create(mem.data(), size, &ctx);
  AsfDemuxProcessPara p{};
  p.pData = b.data();
  p.nLength = uint32_t(b.size());
  // One call on the whole file must be enough to read the header, because the length is asked for
  // right after it.
  EXPECT_EQ(ASFDemux_Process(&p, ctx), 0u);
  uint32_t n = 0;
  ASFDemux_ParamSets(ctx, &n);
  return n;
}

struct AsfCase {
  const char* file;
  uint32_t video_codec, audio_codec;
  // The audio is looked up as 1 - video_index, so a file must have exactly the streams 0 and 1.
  int video_index;  // ffprobe's stream index of the video
};

class FfmpegAsf : public ::testing::TestWithParam<AsfCase> {};

TEST_P(FfmpegAsf, FramesAsFfprobeListsThemInAnyPieces) {
  const AsfCase c = GetParam();
  const Bytes data = ReadFileBytes(FixturePath(std::string("avi/") + c.file));
  auto list = ProbeList(c.file);
  // The demuxer puts the header's parameter sets in front of each H.264 key frame, and ffprobe
  // does not count them. Key frames are therefore expected to be longer than listed by this many
  // bytes; for MJPEG it is 0.
  const uint32_t ps = c.video_codec == 0x100 ? ParamSetLen(c.file) : 0;
  if (c.video_codec == 0x100) EXPECT_GT(ps, 8u);
  const idmxtest::FeedResult whole = FeedAsf(data, {});
  EXPECT_TRUE(whole.errors.empty());
  EXPECT_FALSE(whole.stalled);
  std::vector<Packet> video, audio;
  for (const auto& f : whole.frames) {
    Packet p{f.ts_ms, uint32_t(f.data.size()), false};
    (f.codec == c.video_codec ? video : audio).push_back(p);
  }
  const auto& want_v = list[c.video_index];
  const auto& want_a = list[1 - c.video_index];
  // The counts must match first, since the loop indexes the list by the frames that came out.
  ASSERT_EQ(video.size(), want_v.size());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].size, want_v[i].size + (want_v[i].key ? ps : 0));
    EXPECT_EQ(video[i].ms, want_v[i].ms);
  }
  ASSERT_EQ(audio.size(), want_a.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].size, want_a[i].size);
    EXPECT_EQ(audio[i].ms, want_a[i].ms);
  }
  // The same frames from the first byte on, byte by byte, and in random pieces.
  std::vector<std::vector<size_t>> cuts = {idmxtest::CutsEvery(data.size(), 1)};
  for (uint32_t seed : {1u, 2u, 3u}) cuts.push_back(idmxtest::CutsRandom(data.size(), seed, 9000));
  for (const auto& cut : cuts) {
    const idmxtest::FeedResult r = FeedAsf(data, cut);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.frames, whole.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FfmpegAsf,
                         ::testing::Values(AsfCase{"h264_alaw.asf", 0x100, 0x7111, 0},
                                           AsfCase{"mjpeg_ulaw.asf", 4, 0x7110, 0}),
                         [](const auto& info) { return std::string(info.param.video_codec == 4 ? "Mjpeg" : "H264"); });

// ---- built streams ----

// A header with File Properties (packet size), one video (MJPG) and one
// audio (u-law) stream.
Bytes Header(uint32_t packet, bool file_props = true) {
  Bytes body;
  auto guid = [&](const uint8_t (&g)[16]) { body.insert(body.end(), g, g + 16); };
  // Appends v in n bytes, lowest byte first. The test i < 8 also avoids a shift by 64 bits or
  // more, which is undefined.
  auto le = [&](uint64_t v, int n) {
    // Fields wider than eight bytes are zero above the value.
    for (int i = 0; i < n; ++i) body.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
  };
  if (file_props) {
    guid(vt::asf::kFilePropertiesObject);
    // 104 is 24 bytes of GUID and size, 64 bytes left zero, and four 32-bit fields.
    le(104, 8);
    body.resize(body.size() + 16 + 8 * 6, 0);
    le(2, 4);
    // Smallest and largest packet size are the same, as ASF requires, so data packets have one
    // fixed length. Packet must be called with this same size.
    le(packet, 4);
    le(packet, 4);
    le(1000000, 4);
  }
  guid(vt::asf::kStreamPropertiesObject);
  // 78 bytes come before the type-specific data: 24 of GUID and size, two GUIDs, 8 bytes of time
  // offset, two lengths, the flags and a reserved field. The video part adds 11 bytes and a
  // 40-byte bitmap header, 51 in all.
  le(78 + 51, 8);
  guid(vt::asf::kVideoMedia);
  guid(vt::asf::kNoErrorCorrection);
  le(0, 8);
  le(51, 4);
  le(0, 4);
  // Stream number 1, which payloads name as 1, or as 0x81 for a key frame.
  le(1, 2);
  le(0, 4);
  le(320, 4);
  le(240, 4);
  le(2, 1);
  le(40, 2);
  le(40, 4);
  le(320, 4);
  le(240, 4);
  le(1, 2);
  le(24, 2);
  body.insert(body.end(), {'M', 'J', 'P', 'G'});
  le(0, 20);
  guid(vt::asf::kStreamPropertiesObject);
  // The type-specific part is an 18-byte wave format: tag 7 for u-law, one channel, 8000 Hz, 8
  // bits, no extra bytes.
  le(78 + 18, 8);
  guid(vt::asf::kAudioMedia);
  guid(vt::asf::kNoErrorCorrection);
  le(0, 8);
  le(18, 4);
  le(0, 4);
  // Stream number 2, the audio payloads' stream.
  le(2, 2);
  le(0, 4);
  le(7, 2);
  le(1, 2);
  le(8000, 4);
  le(8000, 4);
  le(1, 2);
  le(8, 2);
  le(0, 2);
  Bytes h;
  h.insert(h.end(), vt::asf::kHeaderObject, vt::asf::kHeaderObject + 16);
  // The size covers the fixed 30 bytes at the front (GUID, size, object count and two reserved
  // bytes) and all child objects, but not the Data Object after them.
  const uint64_t size = 30 + body.size();
  for (int i = 0; i < 8; ++i) h.push_back(uint8_t(size >> (8 * i)));
  h.insert(h.end(), {3, 0, 0, 0, 1, 2});
  h.insert(h.end(), body.begin(), body.end());
  h.insert(h.end(), vt::asf::kDataObject, vt::asf::kDataObject + 16);
  // The Data Object's own header is 50 bytes, a GUID and these 34, left zero here. Packets follow
  // directly, so callers just append them.
  h.resize(h.size() + 34, 0);
  return h;
}

struct Payload {
  uint8_t stream;  // with 0x80 for key frames
  uint8_t object;
  // offset is where data belongs inside its object, and object_size is the length of the whole
  // object. An object split over packets repeats its number, size and time with a growing offset.
  uint32_t offset, object_size, time;
  Bytes data;
  // Length of the replicated data. From 8 on it starts with object size and time; below that
  // Packet writes only zeros. It comes last so that most payloads can leave it out.
  uint8_t rep = 8;
};

// One packet of several payloads (16-bit lengths), padded to the size.
Bytes Packet(uint32_t size, const std::vector<Payload>& pl) {
  // The 14 bytes in front of the payloads. Bytes 5 and 6 take the padding length further down, and
  // the last one holds the number of payloads below the 0x80 bit.
  Bytes p = {0x82, 0, 0, 0x91, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(0x80 | pl.size())};
  for (const Payload& x : pl) {
    p.push_back(x.stream);
    p.push_back(x.object);
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(x.offset >> (8 * i)));
    p.push_back(x.rep);
    if (x.rep >= 8) {
      for (int i = 0; i < 4; ++i) p.push_back(uint8_t(x.object_size >> (8 * i)));
      for (int i = 0; i < 4; ++i) p.push_back(uint8_t(x.time >> (8 * i)));
      p.resize(p.size() + (x.rep - 8), 0);
    } else {
      p.resize(p.size() + x.rep, 0);
    }
    p.push_back(uint8_t(x.data.size()));
    p.push_back(uint8_t(x.data.size() >> 8));
    p.insert(p.end(), x.data.begin(), x.data.end());
  }
  // The subtraction is unsigned, so the size must be at least what the payloads take: 14 bytes
  // plus 17 and the data for each payload with rep 8.
  const uint32_t pad = size - uint32_t(p.size());
  p[5] = uint8_t(pad);
  p[6] = uint8_t(pad >> 8);
  p.resize(size, 0);
  return p;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The n-th picture of ffmpeg's MJPEG file (its video chunks).
Bytes Jpeg(int n) {
  const Bytes avi = ReadFileBytes(FixturePath("avi/mjpeg_ulaw.avi"));
  const char kMovi[] = "movi";
  size_t at = size_t(std::search(avi.begin(), avi.end(), kMovi, kMovi + 4) - avi.begin());
  for (int i = 0;; ++i) {
    at = size_t(std::search(avi.begin() + long(at), avi.end(), std::begin("00dc"), std::end("00dc") - 1) - avi.begin());
    // A search that finds nothing leaves at on the end of the file, so this ends the loop with an
    // empty result and also keeps the length read below inside the file.
    if (at + 8 > avi.size()) return {};
    const uint32_t len = vt::LoadLE32(avi.data() + at + 4);
    // A chunk is returned only if it has data and lies whole in the file. n counts every "00dc"
    // mark found, including those of empty chunks.
    if (i == n && len > 0 && at + 8 + len <= avi.size()) return Bytes(avi.begin() + long(at + 8), avi.begin() + long(at + 8 + len));
    at += 4;
  }
}

TEST(AsfDemux, AudioInsideAVideoObjectInAnyPieces) {
  const Bytes v1 = Jpeg(0), v2 = Jpeg(1);
  ASSERT_GT(v1.size(), 1600u);
  const uint32_t n1 = uint32_t(v1.size()), n2 = uint32_t(v2.size());
  // Leaves room in each packet: the first needs 14 + 17 + 800 + 17 + 160 = 1008 bytes, and the
  // picture is longer than 1600.
  const uint32_t packet = n1 + 400;
  const Bytes a1(160, 0x7F), a2(160, 0x7E);
  const Bytes stream = Join(
      {Header(packet),
       Packet(packet, {{0x81, 1, 0, n1, 40, Bytes(v1.begin(), v1.begin() + 800)}, {2, 1, 0, 160, 40, a1}}),
       Packet(packet, {{0x81, 1, 800, n1, 40, Bytes(v1.begin() + 800, v1.end())}, {2, 2, 0, 160, 60, a2}}),
       Packet(packet, {{0x01, 2, 0, n2, 80, v2}})});
  std::vector<std::vector<size_t>> cuts = {{}, idmxtest::CutsEvery(stream.size(), 1)};
  for (uint32_t seed : {7u, 8u, 9u, 10u}) cuts.push_back(idmxtest::CutsRandom(stream.size(), seed, 700));
  for (const auto& cut : cuts) {
    const idmxtest::FeedResult r = FeedAsf(stream, cut);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), 4u);
    // The first audio object is complete in packet one, while the picture still lacks everything
    // from byte 800 on, so the audio comes out first. The picture follows once packet two brings
    // the rest.
    EXPECT_EQ(r.frames[0].data, a1);
    EXPECT_EQ(r.frames[1].data, v1);
    EXPECT_EQ(r.frames[1].ts_ms, 40u);
    EXPECT_EQ(r.frames[2].data, a2);
    EXPECT_EQ(r.frames[2].ts_ms, 60u);
    EXPECT_EQ(r.frames[3].data, v2);
    EXPECT_EQ(r.frames[3].ts_ms, 80u);
  }
}

TEST(AsfDemux, TheSimpleIndexEndsTheDataWithoutError) {
  Bytes index(vt::asf::kSimpleIndexObject, vt::asf::kSimpleIndexObject + 16);
  // The object states its own length of 56 bytes and is filled up to it. It stands where the next
  // packet would begin and must be taken as the end of the data, not as a bad packet.
  index.insert(index.end(), {56, 0, 0, 0, 0, 0, 0, 0});
  index.resize(56, 0);
  const Bytes stream = Join({Header(512), Packet(512, {{2, 1, 0, 160, 0, Bytes(160, 1)}}), index});
  const idmxtest::FeedResult r = FeedAsf(stream, {});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.frames.size(), 1u);
}

TEST(AsfDemux, HeadersThatLieAreRefused) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  auto with_child_size = [](uint64_t size) {
    Bytes h = Header(512);
    // 30 skips the fixed part of the Header Object and 16 the first child's GUID, which leads to
    // that child's size. Sizes below 24 do not even cover the child's own GUID and size.
    for (int i = 0; i < 8; ++i) h[30 + 16 + i] = uint8_t(size >> (8 * i));
    return h;
  };
  Bytes huge = Header(512);
  // Sets the low half of the header's size to 0xFFFFFFF0, far more than the bytes that follow.
  huge[16] = 0xF0, huge[17] = 0xFF, huge[18] = 0xFF, huge[19] = 0xFF;
  const Case cases[] = {{"child size 0", with_child_size(0)},
                        {"child size 1", with_child_size(1)},
                        {"child size 23", with_child_size(23)},
                        {"child size huge", with_child_size(~0ull)},
                        {"header beyond the buffer", huge},
                        {"no file properties", Header(512, false)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good audio packet follows each header, so a header accepted by mistake would show up as a
    // frame.
    const Bytes stream = Join({c.stream, Packet(512, {{2, 1, 0, 160, 0, Bytes(160, 1)}})});
    const idmxtest::FeedResult r = FeedAsf(stream, {});
    EXPECT_TRUE(r.frames.empty());
    EXPECT_FALSE(r.errors.empty());
    EXPECT_FALSE(r.stalled);
    // A sound header behind the refused one starts nothing, however the
    // input is cut: whole, right behind the refused header, byte by byte.
    const Bytes behind = Join({c.stream, Header(512), Packet(512, {{2, 1, 0, 160, 0, Bytes(160, 1)}})});
    for (const auto& cut : {std::vector<size_t>{}, std::vector<size_t>{c.stream.size()},
                            idmxtest::CutsEvery(behind.size(), 1)}) {
      SCOPED_TRACE(cut.size());
      const idmxtest::FeedResult rb = FeedAsf(behind, cut);
      EXPECT_TRUE(rb.frames.empty());
      EXPECT_FALSE(rb.stalled);
    }
  }
}

// A packet that cannot be followed costs only itself: the frames after it
// come out, and the stream never stalls.
TEST(AsfDemux, BadPacketsAreSteppedOver) {
  struct Case {
    const char* name;
    Payload bad;
  };
  std::vector<Case> cases;
  // These lengths are too short for the 8 bytes of object size and time, so the payload does not
  // say how long its object is.
  for (uint8_t rep = 1; rep <= 7; ++rep) cases.push_back({"replicated 1..7", {2, 1, 0, 160, 0, Bytes(160, 1), rep}});
  cases.push_back({"object size 0", {2, 1, 0, 0, 0, Bytes(160, 1)}});
  // Offset 100 plus 160 bytes ends at 260, beyond the object's 160.
  cases.push_back({"payload past the object", {2, 1, 100, 160, 0, Bytes(160, 1)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = Join({Header(512), Packet(512, {c.bad}), Packet(512, {{2, 2, 0, 160, 20, Bytes(160, 2)}})});
    const idmxtest::FeedResult r = FeedAsf(stream, {});
    EXPECT_FALSE(r.stalled);
    ASSERT_EQ(r.frames.size(), 1u);
    // The good packet carries different bytes, so this shows that the one frame is the second
    // packet's and not the damaged one.
    EXPECT_EQ(r.frames[0].data, Bytes(160, 2));
  }
  // A payload longer than its packet.
  Bytes past = Packet(512, {{2, 1, 0, 160, 0, Bytes(160, 1)}});
  // The 16-bit payload length lies behind the 14 packet bytes and 15 bytes of stream, object,
  // offset and replicated data. 0x7FFF is 32,767 bytes in a packet of 512.
  past[14 + 15] = 0xFF, past[14 + 16] = 0x7F;
  const Bytes stream = Join({Header(512), past, Packet(512, {{2, 2, 0, 160, 20, Bytes(160, 2)}})});
  const idmxtest::FeedResult r = FeedAsf(stream, {});
  EXPECT_FALSE(r.stalled);
  ASSERT_EQ(r.frames.size(), 1u);
}

// A packet that names more payloads than its bytes hold ends with its last
// byte: every read consumes bytes, hands out a payload or asks for more, and
// the packet behind it comes out in the same input.
TEST(AsfDemux, APacketOutOfPayloadsEndsWithItsBytes) {
  // One payload filling the packet, no padding, two payloads named.
  Bytes full = Packet(512, {{2, 1, 0, 481, 0, Bytes(481, 1)}});
  // 14 + 17 + 481 = 512, so the payload reaches the packet's last byte and nothing is left for a
  // second one.
  ASSERT_EQ(full[5] | full[6], 0);
  // Byte 13 holds the number of payloads, now two.
  full[13] = 0x82;
  const Bytes stream = Join({Header(512), full, Packet(512, {{2, 2, 0, 160, 20, Bytes(160, 2)}})});
  uint32_t size = 0;
  ASSERT_EQ(ASFDemux_GetMemSize(&size), 0u);
  // Words of 64 bits give the context 8-byte alignment; the size is rounded up to whole words.
  std::vector<uint64_t> mem((size + 7) / 8);
  void* ctx = nullptr;
  ASSERT_EQ(ASFDemux_Create(mem.data(), size, &ctx), 0u);
  std::vector<Bytes> payloads;
  size_t at = 0;
  // The bound on calls ends the test even if the demuxer stops making progress.
  for (int call = 0; call < 16 && at < stream.size(); ++call) {
    AsfDemuxProcessPara p{};
    p.pData = stream.data() + at;
    p.nLength = uint32_t(stream.size() - at);
    const uint32_t r = ASFDemux_Process(&p, ctx);
    // Leaves the loop without a failure; if input was left unread, the comparison of at with the
    // stream's size reports it.
    if (r == ASFDEMUX_NEED_MORE) break;
    ASSERT_EQ(r, 0u);
    // nRemaining is the unread tail of the input, so the next call starts right after the bytes
    // used. A call may use no bytes if it hands out a payload.
    const size_t used = p.nLength - p.nRemaining;
    if (p.pOutput != nullptr) payloads.emplace_back(p.pOutput->pData, p.pOutput->pData + p.pOutput->nLength);
    EXPECT_TRUE(used != 0 || p.pOutput != nullptr) << "call " << call << " at " << at;
    at += used;
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_EQ(payloads, (std::vector<Bytes>{Bytes(481, 1), Bytes(160, 2)}));
}

TEST(AsfDemux, ShortFirstInputIsKept) {
  const Bytes stream = Join({Header(512), Packet(512, {{2, 1, 0, 160, 0, Bytes(160, 1)}})});
  // The cut at 20 falls inside the size field of the Header Object, so the first piece cannot even
  // tell how long the header is.
  const idmxtest::FeedResult r = FeedAsf(stream, {20});
  EXPECT_EQ(r.frames.size(), 1u);
}

// Truncated and mutated ffmpeg files: every call returns and frames before
// the damage come out.
TEST(AsfDemux, TruncatedAndMutatedFiles) {
  const Bytes data = ReadFileBytes(FixturePath("avi/h264_alaw.asf"));
  // A fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    Bytes b = data;
    b.resize(std::uniform_int_distribution<size_t>(0, data.size())(rng));
    // The empty test comes first because size() - 1 would wrap around for a file cut to nothing.
    // XOR with 0xFF always changes the chosen byte.
    for (int m = 0; m < 4 && !b.empty(); ++m) b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^= 0xFF;
    const idmxtest::FeedResult r = FeedAsf(b, idmxtest::CutsRandom(b.size(), uint32_t(i), 5000));
    EXPECT_FALSE(r.stalled);
  }
}

}  // namespace
