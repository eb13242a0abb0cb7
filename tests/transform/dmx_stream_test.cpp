// The demux manager on the real IDemux and IMux: a program stream fed whole,
// in random pieces and byte by byte gives the same transport stream, which
// ffprobe opens with every frame of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DMXManager.h"
#include "MXManager.h"
#include "files.h"
#include "mx_test_util.h"
#include "peer.h"
#include "ps_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sink for the muxer's output. The callback gets the object back through its untyped user pointer,
// so the object has to outlive the muxer's last call. Buffers are appended in the order they
// arrive.
struct Collected {
  Bytes bytes;
  static void Cb(OutputDataInfo* p, void* u) {
    auto* self = static_cast<Collected*>(u);
    self->bytes.insert(self->bytes.end(), p->pData, p->pData + p->DataLen);
  }
};

// A source (H.264 and AAC) to a target through both managers. With bAnyCode
// the pieces may be refused (damaged input); every call must return.
Bytes Convert(const Bytes& ps, const std::vector<size_t>& cuts, bool bAnyCode = false, uint16_t wSource = SYSTEM_PS,
              uint32_t dwTarget = SYSTEM_TS) {
  MediaInfoHeader h = mxtest::Header(wSource, VIDEO_H264, AUDIO_AAC);
  Collected out;
  CMXManager pack;
  CDMXManager dmx;
  ConfigInfo cfg{};
  TransInfo t = mxtest::Trans(dwTarget);
  // The target description holds only a pointer to the header, so h has to stay in scope while t
  // is in use.
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  dmx.Config(&cfg);
  EXPECT_EQ(dmx.InitDemux(&h, &t), 0u);
  // A fixed start: the local time of creation would differ between runs.
  GlobalTime start = {2024, 6, 1, 12, 0, 0, 0, 0};
  dmx.SetGlobalTime(&start);
  EXPECT_EQ(mxtest::Start(pack, dwTarget, h), 0u);
  // The callback and the link between the managers are set before the first input, so output
  // produced by the earliest pieces is collected too.
  pack.SetOutputCallBack(&Collected::Cb, &out);
  dmx.SetMuxManager(&pack);
  dmx.SetStatus(VL_TRANS);
  size_t pos = 0;
  // Cuts are absolute end offsets, not lengths. Adding the full size makes the last piece reach
  // the end, and an empty list gives one call with everything. With 10 bytes and cuts {4, 4}, the
  // ends are 4, 4, 10: bytes 0 to 3 go in, the repeated 4 is skipped, then bytes 4 to 9 go in.
  std::vector<size_t> ends = cuts;
  ends.push_back(ps.size());
  for (size_t end : ends) {
    if (end <= pos) continue;
    // The cast is needed because the parameter is not const. Callers feed the same source again
    // for later comparisons, so its bytes must stay unchanged.
    const uint32_t r = dmx.InputData(STREAM_DATA, const_cast<uint8_t*>(ps.data() + pos), end - pos);
    if (!bAnyCode) {
      EXPECT_EQ(r, 0u) << "at " << pos;
    }
    pos = end;
  }
  const uint32_t stop = dmx.Stop();
  if (bAnyCode) {
    // Damage may leave not one frame: the stop says so, and nothing was written.
    EXPECT_TRUE(stop == 0 || (stop == VELTRA_E_INSPECT && out.bytes.empty())) << std::hex << stop;
  } else {
    EXPECT_EQ(stop, 0u);
  }
  EXPECT_EQ(pack.Stop(), 0u);
  // Read only after both managers have stopped, so whatever they emit while stopping is part of
  // the result.
  return out.bytes;
}

Bytes SourcePs() {
  bool ok = false;
  const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"), &ok));
  EXPECT_TRUE(ok);
  return idmxtest::WritePs(pes, idmxtest::PsOptions()).bytes;
}

// Packets per codec name as ffprobe counts them (streams listed under their
// program are counted once).
std::map<std::string, size_t> PacketCounts(const std::string& path) {
  vt::test::KeyValues kv;
  EXPECT_TRUE(
      vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=index,codec_name,nb_read_packets"}, path, &kv)
          .ok());
  const auto idx = vt::test::ValuesOf(kv, "index");
  const auto names = vt::test::ValuesOf(kv, "codec_name");
  const auto counts = vt::test::ValuesOf(kv, "nb_read_packets");
  std::map<std::string, size_t> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size() && i < counts.size() && i < idx.size(); ++i) {
    // The three lists are matched by position. A stream index seen before is skipped: indexes 0,
    // 1, 0, 1 count streams 0 and 1 once each, while two different streams of one codec would be
    // added together.
    if ((names[i] != "h264" && names[i] != "aac") || !seen.insert(idx[i]).second) continue;
    out[names[i]] += std::stoul(counts[i]);
  }
  return out;
}

TEST(DmxStream, SameOutputHoweverTheInputIsCutAndNoFrameLost) {
  // The program stream is the transport stream's PES re-wrapped: both carry
  // the same frames.
  const std::map<std::string, size_t> want = PacketCounts(vt::test::FixturePath("ps/h264_aac.ts"));
  // Both codecs must be found in the source, or the later comparison could pass with a codec
  // absent on both sides.
  ASSERT_EQ(want.size(), 2u);
  const Bytes ps = SourcePs();
  const Bytes ts = vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"));
  struct Road {
    const char* name;
    const Bytes& src;
    uint16_t source;
    uint32_t target;
    const char* ext;
  } roads[] = {
      {"ps to ts", ps, SYSTEM_PS, SYSTEM_TS, "ts"},
      {"ts to ps", ts, SYSTEM_TS, SYSTEM_PS, "mpg"},
      {"ts to ts", ts, SYSTEM_TS, SYSTEM_TS, "ts"},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Bytes whole = Convert(r.src, {}, false, r.source, r.target);
    // Without this, conversions that all gave nothing would compare as equal.
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(Convert(r.src, idmxtest::CutsRandom(r.src.size(), 7), false, r.source, r.target) == whole)
        << "random pieces";
    EXPECT_TRUE(Convert(r.src, idmxtest::CutsEvery(r.src.size(), 1), false, r.source, r.target) == whole)
        << "byte by byte";

    vt::test::ScratchDir dir;
    const std::string out = dir.file(std::string("out.") + r.ext);
    ASSERT_TRUE(vt::test::WriteFileBytes(out, whole.data(), whole.size()));
    EXPECT_EQ(PacketCounts(out), want);
    // Decodes the whole result and discards the frames. At this log level only errors are printed,
    // and ffmpeg can exit with success despite decoding errors, so stderr must be empty as well.
    const auto dec = vt::test::RunPeer({"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
    EXPECT_TRUE(dec.ok());
    EXPECT_EQ(dec.err, "");
  }
}

TEST(DmxStream, DamagedInputInRandomPiecesEndsCleanly) {
  const Bytes ps_source = SourcePs();
  const Bytes ts_source = vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"));
  for (uint16_t source : {uint16_t(SYSTEM_PS), uint16_t(SYSTEM_TS)}) {
    SCOPED_TRACE(source);
    const Bytes& ps = source == SYSTEM_PS ? ps_source : ts_source;
    // The makers capture the loop's locals by reference, so they may only run within the same pass
    // of the outer loop. Each works on its own copy, leaving the source intact for the next row.
    struct Damage {
      const char* name;
      std::function<Bytes()> make;
    } rows[] = {
        {"cut in half", [&] { return Bytes(ps.begin(), ps.begin() + ps.size() / 2); }},
        {"cut inside the first pack", [&] { return Bytes(ps.begin(), ps.begin() + 7); }},
        {"bytes flipped",
         [&] {
           Bytes d = ps;
           std::mt19937 rng(11);
           // The mask runs from 1 to 255, never 0, so every xor changes the byte it hits. The
           // fixed seed repeats the same damage on each run.
           for (int i = 0; i < 200; ++i) d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
           return d;
         }},
        {"runs zeroed",
         [&] {
           Bytes d = ps;
           std::mt19937 rng(5);
           for (int i = 0; i < 20; ++i) {
             const size_t at = rng() % d.size();
             // The end is clamped to the buffer: with 1000 bytes and a start at 900, only the last
             // 100 are cleared.
             std::fill(d.begin() + at, d.begin() + std::min(d.size(), at + 300), 0);
           }
           return d;
         }},
        {"start codes everywhere",
         [&] {
           Bytes d = ps;
           std::mt19937 rng(3);
           for (int i = 0; i < 300; ++i) {
             // Leaves room for the four bytes written below: with 100 bytes the start is at most
             // 95 and the last write lands on 98. The input must be longer than 4 bytes for the
             // modulus to be valid.
             const size_t at = rng() % (d.size() - 4);
             d[at] = 0;
             d[at + 1] = 0;
             d[at + 2] = 1;
             // The remainder is 0 to 70, so the last byte of the code falls between 0xB9 and 0xFF.
             d[at + 3] = static_cast<uint8_t>(0xB9 + rng() % 0x47);
           }
           return d;
         }},
    };
    for (const Damage& r : rows) {
      SCOPED_TRACE(r.name);
      const Bytes d = r.make();
      const Bytes out = Convert(d, idmxtest::CutsRandom(d.size(), 21), true, source, SYSTEM_TS);
      // Damage may leave no output at all, which Convert accepts, and then there is nothing to
      // probe.
      if (out.empty()) continue;
      vt::test::ScratchDir dir;
      const std::string file = dir.file("out.ts");
      ASSERT_TRUE(vt::test::WriteFileBytes(file, out.data(), out.size()));
      vt::test::KeyValues kv;
      // Only opening the file is required. Damage can cost frames, so no packet count is compared
      // here.
      EXPECT_TRUE(vt::test::Ffprobe({"-show_entries", "format=format_name"}, file, &kv).ok());
    }
  }
}

}  // namespace
