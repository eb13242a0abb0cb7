// Transport-stream demuxer through the IDemux interface: every elementary
// stream's frames, for one or two programs and several video streams, with
// null packets, interleaved PIDs, discontinuities and the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "IDemux.h"
#include "bitstream/crc32.h"
#include "files.h"
#include "peer.h"
#include "ps_fixture.h"

using namespace idmxtest;
using Bytes = std::vector<uint8_t>;

namespace {

// A failed read is recorded with EXPECT and not ASSERT, because gtest's fatal assertions need a
// function that returns void. The caller therefore goes on with whatever bytes came back.
Bytes Load(const char* name) {
  bool ok = false;
  Bytes b = vt::test::ReadFileBytes(vt::test::FixturePath(name), &ok);
  EXPECT_TRUE(ok) << name;
  return b;
}

// ffmpeg types G.711 as private data (0x06): the PMT entry becomes 0x90, with
// a new CRC.
Bytes RetypeG711(Bytes ts) {
  // Walks packet by packet from offset 0, so the buffer must begin on a packet boundary. A tail
  // shorter than 188 bytes is left as it is.
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    uint8_t* p = ts.data() + off;
    const uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    // Only a packet that starts a section and has payload but no adaptation field can pass. That
    // fixes the payload at byte 4, which the next step relies on. PID 0 is the PAT and 0x1FFF the
    // null packet.
    if (!(p[1] & 0x40) || pid == 0 || pid == 0x1FFF || (p[3] & 0x30) != 0x10) continue;
    // p[4] is the pointer field, the number of bytes before the section starts. The section is
    // edited in place through s, so it must lie wholly in this one packet.
    uint8_t* s = p + 5 + p[4];
    if (s[0] != 2) continue;  // not a PMT section
    const size_t slen = ((s[1] & 0x0F) << 8) | s[2];
    // The first stream entry follows the 12 fixed bytes and the program descriptors, whose length
    // is in the low 12 bits of bytes 10 and 11.
    size_t e = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    // The section is 3 + slen bytes long and its last 4 are the CRC, where the entries end. With
    // slen 23 the CRC starts at 22, so two entries without descriptors are visited at 12 and 17,
    // and e = 22 ends the loop.
    while (e + 5 <= 3 + slen - 4) {
      if (s[e] == 0x06) s[e] = 0x90;
      e += 5 + (((s[e + 3] & 0x0F) << 8) | s[e + 4]);
    }
    // The CRC covers the section up to its own field, so it has to be computed after the types are
    // changed. It is stored high byte first.
    const uint32_t crc = vt::Crc32Mpeg2(s, 3 + slen - 4);
    for (int i = 0; i < 4; ++i) s[3 + slen - 4 + i] = uint8_t(crc >> (24 - 8 * i));
  }
  return ts;
}

// Moves the audio packets that follow each video PES in between its packets,
// keeping each PID's order.
Bytes InterleavePids(const Bytes& ts, uint32_t video_pid) {
  std::vector<const uint8_t*> pk;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) pk.push_back(ts.data() + off);
  auto pid = [](const uint8_t* p) { return uint32_t(((p[1] & 0x1F) << 8) | p[2]); };
  Bytes out;
  for (size_t i = 0; i < pk.size();) {
    if (pid(pk[i]) != video_pid) {
      out.insert(out.end(), pk[i], pk[i] + 188);
      ++i;
      continue;
    }
    // The packets i to j are one video PES: the run ends at another PID or at the next video
    // packet with the unit start bit. The j == i test lets the first packet in although it carries
    // that bit itself.
    size_t j = i;
    while (j < pk.size() && pid(pk[j]) == video_pid && (j == i || !(pk[j][1] & 0x40))) ++j;
    // Packets with a PID of 0x20 or lower end the run, so tables such as the PAT keep their place
    // between the PES.
    size_t k = j;
    while (k < pk.size() && pid(pk[k]) != video_pid && pid(pk[k]) > 0x20) ++k;
    // The first video packet goes out, then the other PIDs' run, then the rest of the video. V1 V2
    // V3 A1 A2 becomes V1 A1 A2 V2 V3. Each packet is written once, so the size stays the same.
    out.insert(out.end(), pk[i], pk[i] + 188);
    for (size_t m = j; m < k; ++m) out.insert(out.end(), pk[m], pk[m] + 188);
    for (size_t m = i + 1; m < j; ++m) out.insert(out.end(), pk[m], pk[m] + 188);
    i = k;
  }
  return out;
}

using PerPid = std::map<uint32_t, std::vector<const Frame*>>;
// Groups the frames by stream id in their order of output. The map holds pointers into r.frames,
// so the result must stay alive and unchanged as long as the map is used.
PerPid ByPid(const FeedResult& r) {
  PerPid m;
  for (const Frame& f : r.frames) m[f.stream_id].push_back(&f);
  return m;
}

// Every PES of the stream leaves as one frame of its PID, whole and on time.
void ExpectFramesArePes(const FeedResult& r, const std::vector<TsPes>& pes, const std::string& what) {
  std::map<uint32_t, std::vector<const TsPes*>> want;
  for (const TsPes& p : pes) want[p.pid].push_back(&p);
  const PerPid got = ByPid(r);
  // A fatal assertion in a helper leaves only the helper, so the calling test still runs on. The
  // counts are checked before the frames are indexed.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [pid, list] : want) {
    auto it = got.find(pid);
    ASSERT_NE(it, got.end()) << what << " pid " << pid;
    ASSERT_EQ(it->second.size(), list.size()) << what << " pid " << pid;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(it->second[i]->data == list[i]->es) << what << " pid " << pid << " frame " << i;
      // A PTS counts at 90 kHz and the frame's time at half that rate: 90000 becomes 45000.
      // Halving also makes the 33-bit PTS fit into 32 bits.
      EXPECT_EQ(it->second[i]->ts, uint32_t(list[i]->pts >> 1)) << what << " pid " << pid << " frame " << i;
    }
  }
}

// One row of the parameterised test. With g711 set, the stream goes through RetypeG711 before it
// is parsed or fed.
struct Fixture {
  const char* name;
  const char* file;
  bool g711;
};
const Fixture kFixtures[] = {
    {"base", "ps/h264_aac.ts", false},          {"h265_alaw", "ps/h265_alaw.ts", true},
    {"null_packets", "idmx_ts/null_packets.ts", false}, {"two_programs", "idmx_ts/two_programs.ts", false},
    {"two_video", "idmx_ts/two_video.ts", false}, {"wrap", "ps/h264_wrap.ts", false},
    {"grouped_aac", "idmx_ts/aac_grouped.ts", false},
};

class TsFixtures : public ::testing::TestWithParam<Fixture> {};

// The uncut run is checked against the PES that ReadTsPes finds. The cut runs are then compared
// with the uncut one, frame by frame, so a difference there can only come from how the input was
// split.
TEST_P(TsFixtures, EveryPesIsAFrameHoweverCut) {
  const Fixture& f = GetParam();
  Bytes ts = Load(f.file);
  if (f.g711) ts = RetypeG711(ts);
  // Read after the retyping, so that the reference and the demuxer see the same bytes.
  const std::vector<TsPes> pes = ReadTsPes(ts);
  const FeedResult whole = FeedTs(ts, {});
  ASSERT_FALSE(whole.stalled);
  // The message is built only when the assertion fails, and then errors has a first element to
  // print.
  ASSERT_TRUE(whole.errors.empty()) << std::hex << whole.errors[0];
  EXPECT_EQ(whole.final_code, 0x80000007u);
  ExpectFramesArePes(whole, pes, f.name);
  // The frame counts must match before the loop, since it indexes whole.frames by the position in
  // r.frames. The seed in the message tells which cutting failed.
  for (uint32_t seed : {2u, 9u, 77u}) {
    const FeedResult r = FeedTs(ts, CutsRandom(ts.size(), seed));
    ASSERT_FALSE(r.stalled) << seed;
    ASSERT_EQ(r.frames.size(), whole.frames.size()) << seed;
    for (size_t i = 0; i < r.frames.size(); ++i) ASSERT_TRUE(r.frames[i] == whole.frames[i]) << seed << " " << i;
  }
  // One byte per call is the finest cutting: packet headers, tables and PES headers are all split
  // at each of their bytes.
  const FeedResult bytes = FeedTs(ts, CutsEvery(ts.size(), 1));
  ASSERT_FALSE(bytes.stalled);
  ASSERT_EQ(bytes.frames.size(), whole.frames.size());
  for (size_t i = 0; i < bytes.frames.size(); ++i) ASSERT_TRUE(bytes.frames[i] == whole.frames[i]) << i;
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, TsFixtures, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });

TEST(TsDemux, InterleavedPidsGiveTheBaseFrames) {
  const Bytes ts = Load("ps/h264_aac.ts");
  const std::vector<TsPes> pes = ReadTsPes(ts);
  // The first PES of the file is taken to be video; its PID decides which packets InterleavePids
  // spreads out.
  const Bytes inter = InterleavePids(ts, pes[0].pid);
  // Without this check the test would pass for nothing if no packet had moved. The equal size
  // shows that none was lost or doubled.
  ASSERT_NE(inter, ts);
  ASSERT_EQ(inter.size(), ts.size());
  const FeedResult a = FeedTs(ts, {}), b = FeedTs(inter, {});
  // Interleaving may change the order of frames between PIDs, so they are compared within each
  // PID.
  const PerPid pa = ByPid(a), pb = ByPid(b);
  ASSERT_EQ(pa.size(), pb.size());
  for (const auto& [pid, list] : pa) {
    ASSERT_EQ(list.size(), pb.at(pid).size()) << pid;
    for (size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(*list[i] == *pb.at(pid)[i]) << pid << " " << i;
  }
}

TEST(TsDemux, VideoFramesAreTheCopiedStreams) {
  const Bytes ts = Load("idmx_ts/two_programs.ts");
  const FeedResult r = FeedTs(ts, {});
  const PerPid per = ByPid(r);
  for (int n = 0; n < 2; ++n) {
    const char* fmt = n == 0 ? "h264" : "hevc";
    // ffmpeg copies the n-th video stream out without re-encoding, which gives a reference that
    // does not depend on this code. The PID's frames, joined without anything between them, must
    // equal it.
    const vt::test::PeerResult copy = vt::test::RunPeer({"ffmpeg", "-v", "error", "-i",
                                                         vt::test::FixturePath("idmx_ts/two_programs.ts"), "-map",
                                                         "0:v:" + std::to_string(n), "-c", "copy", "-f", fmt, "-"});
    ASSERT_TRUE(copy.ok()) << copy.err;
    // If no PID had the wanted codec, the loop would skip them all and check nothing; this flag
    // turns that into a failure.
    bool found = false;
    for (const auto& [pid, list] : per) {
      if (list[0]->codec != (n == 0 ? 0x100u : 5u)) continue;
      std::string all;
      for (const Frame* f : list) all.append(f->data.begin(), f->data.end());
      EXPECT_TRUE(all == copy.out) << fmt;
      EXPECT_EQ(list[0]->type, 0x1001u);
      EXPECT_EQ(list[0]->width, n == 0 ? 320u : 176u);
      found = true;
    }
    EXPECT_TRUE(found) << fmt;
  }
}

TEST(TsDemux, GroupedAacGivesTheSameBytes) {
  const FeedResult g = FeedTs(Load("idmx_ts/aac_grouped.ts"), {});
  std::string grouped;
  size_t frames = 0;
  for (const Frame& f : g.frames)
    if (f.codec == 0x2001) {
      grouped.append(f.data.begin(), f.data.end());
      ++frames;
      EXPECT_EQ(f.sample_rate, 48000u);
    }
  // The reference is ffmpeg's ADTS copy of the audio. Joining the frames makes the comparison
  // independent of how many AAC frames each one holds.
  const vt::test::PeerResult copy = vt::test::RunPeer(
      {"ffmpeg", "-v", "error", "-i", vt::test::FixturePath("idmx_ts/aac_grouped.ts"), "-map", "0:a", "-c", "copy",
       "-f", "adts", "-"});
  ASSERT_TRUE(copy.ok()) << copy.err;
  EXPECT_TRUE(grouped == copy.out);
  // At most 19 frames pass: 19 * 5 is 95, while 20 * 5 reaches 100.
  EXPECT_LT(frames * 5, size_t(100));  // several AAC frames per PES
}

TEST(TsDemux, JoinedStreamsKeepBothHalvesAndReportTheJump) {
  const Bytes ts = Load("idmx_ts/joined.ts");
  std::vector<uint32_t> msgs;
  // The messages are collected apart from the frames: the jump must be reported at least once, yet
  // no PES on either side of it may be missing.
  const FeedResult r = FeedTs(ts, {}, 0, &msgs);
  ExpectFramesArePes(r, ReadTsPes(ts), "joined");
  EXPECT_GE(std::count(msgs.begin(), msgs.end(), 0x8021000Eu), 1);
}

// Whole packets removed inside a PES cost that frame's bytes only; a packet
// cut short (lost sync) drops the frame under assembly and makes every stream
// wait for a key frame, unless damaged frames are asked for.
TEST(TsDemux, LostPacketsAndLostSync) {
  const Bytes ts = Load("ps/h264_aac.ts");
  const std::vector<TsPes> pes = ReadTsPes(ts);
  const uint32_t vpid = pes[0].pid;
  // The packets of the fifth video PES.
  std::vector<size_t> pkts;
  // Counts the video PES starts. While it stands at 5, the packets belong to the PES with index 4
  // in the video list built below.
  size_t seen = 0;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint32_t pid = ((ts[off + 1] & 0x1F) << 8) | ts[off + 2];
    if (pid != vpid) continue;
    if (ts[off + 1] & 0x40) ++seen;
    if (seen == 5) pkts.push_back(off);
  }
  // With three packets or more, pkts[1] is neither the first, which carries the PES header, nor
  // the last.
  ASSERT_GE(pkts.size(), 3u);
  Bytes removed = ts;
  // Taking out exactly 188 bytes keeps the later packets aligned, so sync is not lost.
  removed.erase(removed.begin() + long(pkts[1]), removed.begin() + long(pkts[1] + 188));
  const FeedResult a = FeedTs(removed, {});
  const PerPid pa = ByPid(a);
  std::vector<const TsPes*> video;
  for (const TsPes& p : pes)
    if (p.pid == vpid) video.push_back(&p);
  // The damaged frame is still handed out, so the count does not change. The comparison starts at
  // index 5, just behind it.
  ASSERT_EQ(pa.at(vpid).size(), video.size());
  for (size_t i = 5; i < video.size(); ++i) EXPECT_TRUE(pa.at(vpid)[i]->data == video[i]->es) << i;

  Bytes cut = ts;
  // Leaves 100 bytes of the packet, so each later sync byte comes 88 bytes too early.
  cut.erase(cut.begin() + long(pkts[1] + 100), cut.begin() + long(pkts[1] + 188));
  struct Case {
    uint32_t flags;
    bool waits;
  } cases[] = {{0, true}, {0x02, false}};
  for (const Case& c : cases) {
    const FeedResult r = FeedTs(cut, {}, c.flags);
    ASSERT_FALSE(r.stalled);
    const PerPid p = ByPid(r);
    // Frames up to the damage, then nothing until the next key frame.
    const size_t next_key = 25;
    // Frames 0 to 3 come out, 4 to 24 are dropped, and output resumes at 25. That is 21 frames
    // fewer, or 25 - 4, and output index 4 holds source frame 25.
    if (c.waits) {
      EXPECT_EQ(p.at(vpid).size(), video.size() - (next_key - 4));
      EXPECT_EQ(p.at(vpid)[4]->ts, uint32_t(video[next_key]->pts >> 1));
    } else {
      EXPECT_EQ(p.at(vpid).size(), video.size());
    }
  }
}

TEST(TsDemux, EndSignalsHandOutEveryStream) {
  const Bytes ts = Load("idmx_ts/two_programs.ts");
  const std::vector<TsPes> pes = ReadTsPes(ts);
  void* h = CreatePs(0, 0, 0, 3);
  ASSERT_NE(h, nullptr);
  IdmxInputData in = {ts.data(), uint32_t(ts.size()), 0};
  DemuxFrameInfo f;
  DemuxFrameExtra x;
  size_t off = 0;
  // Each call is offered the rest of the stream, and nRemaining tells how much was not consumed:
  // of 1000 bytes with 400 remaining, the next call starts at 600. Result 0 means a frame is ready
  // to be fetched, 0x80000002 that more input is needed.
  while (off < ts.size()) {
    in = {ts.data() + off, uint32_t(ts.size() - off), 0};
    const uint32_t r = IDMX_InputData(h, &in);
    off = ts.size() - in.nRemaining;
    if (r == 0) IDMX_OutputData(h, &f, &x);
    else if (r == 0x80000002) break;
  }
  // Later PES overwrite earlier ones, so each PID ends up with the time of its last PES, the one
  // still held back at the end of the input.
  std::map<uint32_t, uint32_t> last_pts;
  for (const TsPes& p : pes) last_pts[p.pid] = uint32_t(p.pts >> 1);
  std::map<uint32_t, uint32_t> flushed;
  uint32_t r = 0;
  // A null buffer with length 0xFFFFFFFF is the end signal. It is repeated because one call gives
  // out one frame; 0x80000007 says that nothing is left. Four streams need five calls, and the
  // bound of 8 stops a demuxer that never finishes.
  for (int i = 0; i < 8 && r != 0x80000007; ++i) {
    in = {nullptr, 0xFFFFFFFFu, 0};
    r = IDMX_InputData(h, &in);
    if (r == 0 && IDMX_OutputData(h, &f, &x) == 0)
      flushed[f.nCodec == 0x2001 ? f.stAudio.nStreamId : f.stVideo.nStreamId] = f.nTimeStamp;
  }
  EXPECT_EQ(r, 0x80000007u);
  EXPECT_EQ(flushed, last_pts);  // the last frame of all four streams
  EXPECT_EQ(IDMX_Destroy(h), 0u);
}

// One parser error per frame reaches the message callback, in every frame.
TEST(TsDemux, ParserErrorsOfLaterFramesAreReported) {
  Bytes ts = Load("idmx_ts/two_video.ts");
  const std::vector<TsPes> pes = ReadTsPes(ts);
  const uint32_t vpid = pes[0].pid;
  int broken = 0;
  size_t seen = 0;
  for (size_t off = 0; off + 188 <= ts.size() && broken < 2; off += 188) {
    uint8_t* p = ts.data() + off;
    const uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid != vpid || !(p[1] & 0x40)) continue;
    // The increment runs once per video PES start, and the second test sees the new count. Only
    // the 3rd and the 12th PES are damaged, so there are good frames between the two errors.
    if (++seen != 3 && seen != 12) continue;
    // The payload starts at byte 4, or behind the adaptation field if there is one: with a field
    // length of 7 it starts at 5 + 7 = 12, and the byte changed is then 18.
    const size_t pos = (p[3] & 0x20) ? 5 + p[4] : 4;
    p[pos + 6] = 0x00;  // not an MPEG-2 PES header
    ++broken;
  }
  ASSERT_EQ(broken, 2);
  std::vector<uint32_t> msgs;
  const FeedResult r = FeedTs(ts, {}, 0, &msgs);
  ASSERT_FALSE(r.stalled);
  // The upper 16 bits select the parser's messages; others are ignored. Exactly two shows that the
  // second error is not swallowed and that neither is reported twice.
  std::vector<uint32_t> parser;
  for (uint32_t m : msgs)
    if ((m >> 16) == 0x800E) parser.push_back(m);
  EXPECT_EQ(parser.size(), 2u);
}

// Reset mode 2 empties every PID's frame under assembly.
TEST(TsDemux, ResetEmptiesEveryStream) {
  const Bytes ts = Load("ps/h264_aac.ts");
  const std::vector<TsPes> pes = ReadTsPes(ts);
  void* h = CreatePs(0x04, 0, 0, 3);
  ASSERT_NE(h, nullptr);
  DemuxFrameInfo f;
  DemuxFrameExtra x;
  // Up to the middle of the stream, which leaves partial frames in both PIDs.
  const size_t half = (ts.size() / 2 / 188) * 188 + 94;
  size_t off = 0;
  while (off < half) {
    IdmxInputData in = {ts.data() + off, uint32_t(half - off), 0};
    const uint32_t r = IDMX_InputData(h, &in);
    off = half - in.nRemaining;
    if (r == 0) IDMX_OutputData(h, &f, &x);
    else if (r == 0x80000002) break;
  }
  ASSERT_EQ(IDMX_Reset(h, 2), 0u);
  // Start again at a later video key frame.
  size_t key = 0;
  for (size_t o = half; o + 188 <= ts.size(); o += 188)
    if ((ts[o + 1] & 0x40) && (ts[o + 3] & 0x20) && ts[o + 4] > 0 && (ts[o + 5] & 0x40)) {
      key = o;
      break;
    }
  ASSERT_GT(key, 0u);
  std::vector<Frame> out;
  const Bytes rest(ts.begin() + long(key), ts.end());
  const FeedResult r = Feed(h, rest, {}, 188);
  // Holds the payload of each PES in the file. A frame that mixed bytes from before the reset with
  // later ones would match none of them.
  std::map<std::string, bool> known;
  for (const TsPes& p : pes) known[std::string(p.es.begin(), p.es.end())] = true;
  ASSERT_FALSE(r.frames.empty());
  for (const Frame& fr : r.frames) EXPECT_TRUE(known.count(std::string(fr.data.begin(), fr.data.end()))) << fr.Describe();
  EXPECT_EQ(IDMX_Destroy(h), 0u);
}

}  // namespace
