// The committed DHAV streams, made by our tool from ffmpeg sources: ffprobe's
// own DHAV reader finds in them the streams and the payloads written, ffmpeg
// copies the video out as the source, and IDemux hands out the same payloads
// however the input is cut.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "IDemux.h"
#include "dhav_source.h"
#include "files.h"
#include "peer.h"
#include "ps_fixture.h"

namespace {

using dhavtest::Bytes;

// One row drives both looping tests: the committed stream and the source files it is remade from.
// An empty alaw means a stream without audio; the code tests its first character, so alaw must
// never be null.
struct Fixture {
  const char* dav;
  const char* video;
  bool hevc;
  const char* alaw;
};
const Fixture kFixtures[] = {{"h264_alaw.dav", "src.h264", false, "src.alaw"}, {"h265.dav", "src.h265", true, ""}};

std::string Fx(const std::string& name) { return vt::test::FixturePath("dhav/" + name); }

// Builds the stream again in memory. The test needs the result because it lists what was written,
// chunk by chunk (payload, type, time, number), which the .dav file alone does not give.
dhavtest::Made Remake(const Fixture& fx) {
  dhavtest::Source s;
  s.video = Fx(fx.video);
  s.hevc = fx.hevc;
  if (*fx.alaw) s.alaw = Fx(fx.alaw);
  return dhavtest::MakeDhav(s);
}

// The MD5 of each byte string, by md5sum.
std::vector<std::string> Md5s(const std::vector<Bytes>& items) {
  // Each item goes to a scratch file named by its index, and md5sum prints one line per argument
  // in argument order, so out[i] belongs to items[i]. The list must not be empty: without file
  // names md5sum reads standard input.
  vt::test::ScratchDir dir;
  std::vector<std::string> argv = {"md5sum"};
  for (size_t i = 0; i < items.size(); ++i) {
    argv.push_back(dir.file(std::to_string(i)));
    EXPECT_TRUE(vt::test::WriteFileBytes(argv.back(), items[i].data(), items[i].size()));
  }
  const vt::test::PeerResult r = vt::test::RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(0, 32));
  return out;
}

TEST(IdmxDhavFixture, PeersReadThePayloadsWritten) {
  for (const Fixture& fx : kFixtures) {
    SCOPED_TRACE(fx.dav);
    const dhavtest::Made m = Remake(fx);
    ASSERT_TRUE(m.ok) << m.error;
    // The checks below read the committed file but compare with m.chunks, so they mean something
    // only while both hold the same bytes.
    EXPECT_TRUE(m.stream == vt::test::ReadFileBytes(Fx(fx.dav))) << "the fixture is what the tool writes";

    vt::test::KeyValues kv;
    const vt::test::PeerResult r = vt::test::Ffprobe(
        {"-f", "dhav", "-show_streams", "-show_packets", "-show_data_hash", "MD5"}, Fx(fx.dav), &kv);
    ASSERT_TRUE(r.ok()) << r.err;
    const std::vector<std::string> codecs = vt::test::ValuesOf(kv, "codec_name");
    // Two streams for the row with A-law, one for the H.265 row. The assertion also guards
    // codecs[0] and codecs[1] below.
    ASSERT_EQ(codecs.size(), *fx.alaw ? 2u : 1u);
    EXPECT_EQ(codecs[0], fx.hevc ? "hevc" : "h264");
    // Comparing the whole list also shows that exactly one stream states a width.
    EXPECT_EQ(vt::test::ValuesOf(kv, "width"), std::vector<std::string>{"320"});
    EXPECT_EQ(vt::test::ValuesOf(kv, "height"), std::vector<std::string>{"240"});
    if (*fx.alaw) {
      EXPECT_EQ(codecs[1], "pcm_alaw");
      EXPECT_EQ(vt::test::ValuesOf(kv, "sample_rate"), std::vector<std::string>{"8000"});
      EXPECT_EQ(vt::test::ValuesOf(kv, "channels"), std::vector<std::string>{"1"});
    }
    // ffprobe's packets, in the order of the file, are the media payloads.
    const std::vector<std::string> sizes = vt::test::ValuesOf(kv, "size");
    const std::vector<std::string> hashes = vt::test::ValuesOf(kv, "data_hash");
    std::vector<Bytes> payloads;
    for (const dhavtest::Written& w : m.chunks) payloads.push_back(w.payload);
    // Asserted, not expected, since the loop below indexes sizes and hashes by payload number.
    ASSERT_EQ(sizes.size(), payloads.size());
    const std::vector<std::string> md5 = Md5s(payloads);
    ASSERT_EQ(hashes.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(sizes[i], std::to_string(payloads[i].size())) << i;
      EXPECT_EQ(hashes[i], "MD5:" + md5[i]) << i;
    }
    // With "-c copy" nothing is encoded again, so the raw elementary stream on standard output
    // must equal the source file byte for byte.
    const vt::test::PeerResult copy = vt::test::RunPeer(
        {"ffmpeg", "-v", "error", "-f", "dhav", "-i", Fx(fx.dav), "-map", "0:v", "-c", "copy", "-f",
         fx.hevc ? "hevc" : "h264", "-"});
    ASSERT_TRUE(copy.ok()) << copy.err;
    const Bytes src = vt::test::ReadFileBytes(Fx(fx.video));
    EXPECT_TRUE(Bytes(copy.out.begin(), copy.out.end()) == src);
  }
}

// Runs one demuxer handle over the whole input, cut at the given offsets, and returns the frames
// and errors collected. Codes given to the error callback are appended to messages, which must
// stay alive until the handle is destroyed at the end.
idmxtest::FeedResult FeedDhav(const Bytes& s, const std::vector<size_t>& cuts, uint32_t flags,
                              std::vector<uint32_t>* messages) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 0x8001;
  p.nFlags = flags;
  void* h = nullptr;
  EXPECT_EQ(IDMX_Create(&p, &h), 0u);
  // The lambda captures nothing, so it can serve as a plain callback; the vector reaches it
  // through the user pointer instead.
  IDMX_SetErrorCallBack(
      h, [](DemuxErrorMsg* m, void* u, ErrorDetail*) { static_cast<std::vector<uint32_t>*>(u)->push_back(m->nCode); },
      nullptr, messages);
  idmxtest::FeedResult r = idmxtest::Feed(h, s, cuts, 1 << 20);
  IDMX_Destroy(h);
  return r;
}

TEST(IdmxDhavFixture, SameFramesHoweverTheInputIsCut) {
  for (const Fixture& fx : kFixtures) {
    SCOPED_TRACE(fx.dav);
    const dhavtest::Made m = Remake(fx);
    ASSERT_TRUE(m.ok) << m.error;
    const Bytes s = vt::test::ReadFileBytes(Fx(fx.dav));
    struct Cutting {
      const char* what;
      std::vector<size_t> cuts;
    };
    std::vector<Cutting> cuttings = {{"whole", {}}, {"byte by byte", idmxtest::CutsEvery(s.size(), 1)}};
    // Fixed seeds make a failing set of cuts repeatable.
    for (uint32_t seed : {1u, 7u, 42u, 1234u}) cuttings.push_back({"random pieces", idmxtest::CutsRandom(s.size(), seed)});
    for (const Cutting& c : cuttings) {
      SCOPED_TRACE(c.what);
      std::vector<uint32_t> messages;
      const idmxtest::FeedResult r = FeedDhav(s, c.cuts, IDMX_FLAG_KEEP_ENCRYPTED | IDMX_FLAG_DAMAGED_FRAMES, &messages);
      EXPECT_TRUE(r.errors.empty());
      EXPECT_FALSE(r.stalled);
      EXPECT_TRUE(messages.empty());
      // These streams give one frame per media chunk in file order, so frame i is checked against
      // chunk i.
      ASSERT_EQ(r.frames.size(), m.chunks.size());
      for (size_t i = 0; i < m.chunks.size(); ++i) {
        const dhavtest::Written& w = m.chunks[i];
        const idmxtest::Frame& f = r.frames[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(f.data == w.payload);
        // Audio is 0x7111 in both rows; video is 5 for H.265 and 0x100 for H.264.
        EXPECT_EQ(f.codec, !w.video() ? 0x7111u : fx.hevc ? 5u : 0x100u);
        EXPECT_EQ(f.ts_ms, w.ms);
        if (w.video()) {
          // Compares two truth values, so it fails both when a 0xFD chunk is not marked 0x1001 and
          // when another video chunk is.
          EXPECT_EQ(f.type == 0x1001, w.type == 0xFD);
          EXPECT_EQ(f.width, 320u);
          EXPECT_EQ(f.height, 240u);
          EXPECT_FLOAT_EQ(f.rate, 25.0f);
          EXPECT_EQ(f.frame_num, w.number);
          const uint16_t date[6] = {uint16_t(w.date[0]), uint16_t(w.date[1]), uint16_t(w.date[2]),
                                    uint16_t(w.date[3]), uint16_t(w.date[4]), uint16_t(w.date[5])};
          EXPECT_EQ(f.abs.wYear, date[0]);
          EXPECT_EQ(f.abs.wMonth, date[1]);
          EXPECT_EQ(f.abs.wDay, date[2]);
          EXPECT_EQ(f.abs.wHour, date[3]);
          EXPECT_EQ(f.abs.wMinute, date[4]);
          EXPECT_EQ(f.abs.wSecond, date[5]);
        } else {
          EXPECT_EQ(f.channels, 1u);
          EXPECT_EQ(f.sample_rate, 8000u);
        }
      }
    }
  }
}

TEST(IdmxDhavFixture, WholeChunksThroughIDemux) {
  const Fixture& fx = kFixtures[0];
  const dhavtest::Made m = Remake(fx);
  ASSERT_TRUE(m.ok) << m.error;
  std::vector<uint32_t> messages;
  // 0x0B has bit 0 set, which asks for whole chunks in place of bare payloads.
  const idmxtest::FeedResult r = FeedDhav(m.stream, idmxtest::CutsRandom(m.stream.size(), 3), 0x0B, &messages);
  ASSERT_EQ(r.frames.size(), m.chunks.size());
  // Every frame is its chunk as the stream holds it.
  for (size_t k = 0, i = 0; k < m.starts.size(); ++k) {
    // k counts every chunk of the stream, i only those that give a frame. SIZE_MAX marks a chunk
    // without media, which must not advance i.
    if (m.media_index[k] == SIZE_MAX) continue;
    // A chunk runs up to the start of the next, the last one to the end of the stream. With starts
    // 0, 100, 250 and 300 bytes in all, chunk 1 is bytes 100 to 249 and chunk 2 is 250 to 299.
    const size_t end = k + 1 < m.starts.size() ? m.starts[k + 1] : m.stream.size();
    ASSERT_TRUE(r.frames[i].data == Bytes(m.stream.begin() + long(m.starts[k]), m.stream.begin() + long(end))) << i;
    ++i;
  }
}

}  // namespace
