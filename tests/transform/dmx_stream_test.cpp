// The demux manager on the real IDemux and IMux: a program stream fed whole,
// in random pieces and byte by byte gives the same transport stream, which
// ffprobe opens with every frame of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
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

struct Collected {
  Bytes bytes;
  static void Cb(OutputDataInfo* p, void* u) {
    auto* self = static_cast<Collected*>(u);
    self->bytes.insert(self->bytes.end(), p->pData, p->pData + p->DataLen);
  }
};

// PS source (H.264 and AAC) to a TS target through both managers. With
// bAnyCode the pieces may be refused (damaged input); every call must return.
Bytes Convert(const Bytes& ps, const std::vector<size_t>& cuts, bool bAnyCode = false) {
  MediaInfoHeader h = mxtest::Header(SYSTEM_PS, VIDEO_H264, AUDIO_AAC);
  Collected out;
  CMXManager pack;
  CDMXManager dmx;
  ConfigInfo cfg{};
  TransInfo t = mxtest::Trans(SYSTEM_TS);
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  dmx.Config(&cfg);
  EXPECT_EQ(dmx.InitDemux(&h, &t), 0u);
  EXPECT_EQ(mxtest::Start(pack, SYSTEM_TS, h), 0u);
  pack.SetOutputCallBack(&Collected::Cb, &out);
  dmx.SetMuxManager(&pack);
  dmx.SetStatus(VL_TRANS);
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(ps.size());
  for (size_t end : ends) {
    if (end <= pos) continue;
    const uint32_t r = dmx.InputData(STREAM_DATA, const_cast<uint8_t*>(ps.data() + pos), end - pos);
    if (!bAnyCode) {
      EXPECT_EQ(r, 0u) << "at " << pos;
    }
    pos = end;
  }
  EXPECT_EQ(dmx.Stop(), 0u);
  EXPECT_EQ(pack.Stop(), 0u);
  return out.bytes;
}

TEST(DmxStream, SameOutputHoweverTheInputIsCutAndNoFrameLost) {
  bool ok = false;
  const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"), &ok));
  ASSERT_TRUE(ok);
  size_t video = 0, audio = 0;
  for (const auto& p : pes) (p.stream_type == 0x1B ? video : audio) += 1;
  const Bytes ps = idmxtest::WritePs(pes, idmxtest::PsOptions()).bytes;

  const Bytes whole = Convert(ps, {});
  ASSERT_FALSE(whole.empty());
  struct Cut {
    const char* name;
    std::vector<size_t> cuts;
  } cuts[] = {
      {"random pieces", idmxtest::CutsRandom(ps.size(), 7)},
      {"byte by byte", idmxtest::CutsEvery(ps.size(), 1)},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Convert(ps, c.cuts) == whole);
  }

  vt::test::ScratchDir dir;
  const std::string out = dir.file("out.ts");
  ASSERT_TRUE(vt::test::WriteFileBytes(out, whole.data(), whole.size()));
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=codec_name,nb_read_packets"}, out, &kv)
                  .ok());
  const auto names = vt::test::ValuesOf(kv, "codec_name");
  const auto counts = vt::test::ValuesOf(kv, "nb_read_packets");
  // Streams are listed under the program and again on their own.
  size_t seen = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "h264" && names[i] != "aac") continue;
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(std::stoul(counts[i]), names[i] == "h264" ? video : audio);
    ++seen;
  }
  EXPECT_EQ(seen, 4u);
  const auto dec = vt::test::RunPeer({"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_TRUE(dec.ok());
  EXPECT_EQ(dec.err, "");
}

Bytes SourcePs() {
  bool ok = false;
  const auto pes = idmxtest::ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts"), &ok));
  EXPECT_TRUE(ok);
  return idmxtest::WritePs(pes, idmxtest::PsOptions()).bytes;
}

TEST(DmxStream, DamagedInputInRandomPiecesEndsCleanly) {
  const Bytes ps = SourcePs();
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
         for (int i = 0; i < 200; ++i) d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
         return d;
       }},
      {"runs zeroed",
       [&] {
         Bytes d = ps;
         std::mt19937 rng(5);
         for (int i = 0; i < 20; ++i) {
           const size_t at = rng() % d.size();
           std::fill(d.begin() + at, d.begin() + std::min(d.size(), at + 300), 0);
         }
         return d;
       }},
      {"start codes everywhere",
       [&] {
         Bytes d = ps;
         std::mt19937 rng(3);
         for (int i = 0; i < 300; ++i) {
           const size_t at = rng() % (d.size() - 4);
           d[at] = 0;
           d[at + 1] = 0;
           d[at + 2] = 1;
           d[at + 3] = static_cast<uint8_t>(0xB9 + rng() % 0x47);
         }
         return d;
       }},
  };
  for (const Damage& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes d = r.make();
    const Bytes out = Convert(d, idmxtest::CutsRandom(d.size(), 21), true);
    if (out.empty()) continue;
    vt::test::ScratchDir dir;
    const std::string file = dir.file("out.ts");
    ASSERT_TRUE(vt::test::WriteFileBytes(file, out.data(), out.size()));
    vt::test::KeyValues kv;
    EXPECT_TRUE(vt::test::Ffprobe({"-show_entries", "format=format_name"}, file, &kv).ok());
  }
}

}  // namespace
