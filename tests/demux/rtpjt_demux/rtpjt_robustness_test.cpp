// Damaged JT/T 1078 packets through the reader, the demuxer class and IDemux
// (the public interface meets them in its own test): packets cut short at
// every length up to their header and at random points, and mutated. Every
// call returns a code, nothing is read past a packet (under the sanitizers),
// and a damaged packet costs its own frame alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Demux/IDMXRTPJTDemux.h"
#include "IDemux.h"
#include "files.h"
#include "idmx_class_driver.h"
#include "rtpjt_demux.h"
#include "rtpjt_source.h"
#include "zav_builder.h"

namespace {

using jttest::Bytes;

struct Packets {
  const char* name;
  jttest::Made made;
  uint16_t video, audio;
  bool long_sim;
};

const std::vector<Packets>& Sources() {
  static const std::vector<Packets> all = [] {
    const std::string dir = vt::test::FixturePath("dhav/");
    jttest::Source a;
    a.video = dir + "src.h264";
    a.audio = dir + "src.alaw";
    a.audio_kind = jttest::AudioKind::kAlaw;
    jttest::Source b;
    b.video = dir + "src.h265";
    b.hevc = true;
    b.audio = dir + "src.aac";
    b.audio_kind = jttest::AudioKind::kAac;
    b.long_sim = true;
    return std::vector<Packets>{{"h264_alaw", jttest::MakeJt(a), 0x100, 0x7111, false},
                                {"h265_aac", jttest::MakeJt(b), 5, 0x2001, true}};
  }();
  return all;
}

Bytes HeaderBlock(const Packets& p) {
  return jttest::Prefixed(
      zavtest::MediaHeader(0x104, p.video, p.audio, uint8_t(p.made.channels), 16, p.made.sample_rate, 64000));
}

// Each packet through the reader in a call of its own, on an exact-size copy.
void ReadAll(const std::vector<Bytes>& packets, bool long_sim) {
  RtpJtDemuxCreatePara p = {};
  p.payload_types[0] = 98;
  p.payload_types[1] = 99;
  p.payload_types[2] = 6;
  p.payload_types[3] = 19;
  p.stream_count = 4;
  p.sim_length_flag = long_sim ? 1 : 0;
  ASSERT_EQ(RTPJTDemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> mem((p.memory_size + 7) / 8);
  p.memory = mem.data();
  void* h = nullptr;
  ASSERT_EQ(RTPJTDemux_Create(&p, &h), 0u);
  RTPJTDemux_SetErrorCallBack(h, [](ErrorDetail*, void*) {}, nullptr);
  for (const Bytes& packet : packets) {
    const Bytes in = jttest::Prefixed(packet);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(in.size()));
    std::memcpy(copy, in.data(), in.size());
    RtpJtDemuxProcessPara pp = {copy, uint32_t(in.size()), 0, nullptr};
    const uint32_t r = RTPJTDemux_Process(&pp, h);
    ASSERT_TRUE(r == 0 || r == 1) << std::hex << r;
    ASSERT_EQ(pp.remaining, 0u);
    if (pp.output != nullptr) {
      const uint8_t* d = pp.output->payload;
      ASSERT_TRUE(d >= copy && d + pp.output->payload_length <= copy + in.size()) << "payload outside the packet";
    }
    std::free(copy);
  }
}

// The demuxer class, one packet per call as the demux manager feeds it.
std::vector<idmxtest::ClassFrame> DemuxClass(const Packets& src, const std::vector<Bytes>& packets) {
  idmxtest::ClassDriver<IDMXRTPJTDemux> d;
  if (src.long_sim) d.d.SetOption(IDMXRTPJTDemux::kOptionLongSim, 0);
  EXPECT_EQ(d.Input(HeaderBlock(src)), 0x80000002u);
  for (const Bytes& packet : packets) {
    uint32_t rem = 0;
    const uint32_t r = d.Input(jttest::Prefixed(packet), &rem);
    EXPECT_EQ(rem, 0u);
    EXPECT_TRUE(r == 0 || r == 0x80000002u) << std::hex << r;
    if (r == 0) {
      EXPECT_TRUE(d.Take());
    }
  }
  return d.frames;
}

void ThroughIDemux(const Packets& src, const std::vector<Bytes>& packets) {
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 0x104;
  p.nFlags = 0x0A;
  void* h = nullptr;
  ASSERT_EQ(IDMX_Create(&p, &h), 0u);
  IDMX_SetErrorCallBack(h, [](DemuxErrorMsg*, void*, ErrorDetail*) {}, nullptr, nullptr);
  if (src.long_sim) IDMX_SetOption(h, IDMXRTPJTDemux::kOptionLongSim, 0);
  const Bytes head = HeaderBlock(src);
  IdmxInputData in = {head.data(), uint32_t(head.size()), uint32_t(head.size())};
  EXPECT_EQ(IDMX_InputData(h, &in), 0x80000002u);
  DemuxFrameInfo info;
  DemuxFrameExtra extra;
  for (const Bytes& packet : packets) {
    const Bytes b = jttest::Prefixed(packet);
    in = {b.data(), uint32_t(b.size()), uint32_t(b.size())};
    const uint32_t r = IDMX_InputData(h, &in);
    if (r == 0) IDMX_OutputData(h, &info, &extra);
  }
  IDMX_Destroy(h);
}

TEST(RtpJtRobustness, PacketsCutShort) {
  for (const Packets& src : Sources()) {
    SCOPED_TRACE(src.name);
    ASSERT_TRUE(src.made.ok) << src.made.error;
    std::vector<Bytes> cut;
    std::mt19937 rng(9);
    for (size_t i = 0; i < src.made.packets.size(); i += 7) {
      const Bytes& p = src.made.packets[i];
      for (size_t n = 0; n <= std::min<size_t>(p.size(), 40); ++n) cut.emplace_back(p.begin(), p.begin() + long(n));
      cut.emplace_back(p.begin(), p.begin() + long(rng() % p.size()));
    }
    ReadAll(cut, src.long_sim);
    DemuxClass(src, cut);
    ThroughIDemux(src, cut);
  }
}

TEST(RtpJtRobustness, MutatedPacketsCostTheirFramesAlone) {
  const uint32_t seeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
  for (const Packets& src : Sources()) {
    SCOPED_TRACE(src.name);
    const jttest::Made& m = src.made;
    ASSERT_TRUE(m.ok) << m.error;
    const std::vector<idmxtest::ClassFrame> clean = DemuxClass(src, m.packets);
    ASSERT_EQ(clean.size(), m.frames.size());
    for (uint32_t seed : seeds) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      std::vector<Bytes> packets = m.packets;
      std::vector<bool> touched(m.frames.size(), false);
      for (int i = 0; i < 8; ++i) {
        const size_t k = rng() % packets.size();
        Bytes& p = packets[k];
        p[rng() % p.size()] = uint8_t(rng());
        if (rng() % 4 == 0) p.resize(rng() % p.size());
        touched[m.frame_of[k]] = true;
      }
      ReadAll(packets, src.long_sim);
      ThroughIDemux(src, packets);
      // A frame whose packets were all left whole comes out as it was,
      // unless a packet damaged since the previous frame of its kind (its
      // marker lost, or its payload type turned into this frame's) joined it.
      const std::vector<idmxtest::ClassFrame> frames = DemuxClass(src, packets);
      size_t next = 0;
      size_t prev_of_kind[2] = {0, 0};
      for (size_t f = 0; f < m.frames.size(); ++f) {
        const size_t kind = m.frames[f].video ? 1 : 0;
        bool spoiled = false;
        for (size_t g = prev_of_kind[kind]; g <= f; ++g) spoiled = spoiled || touched[g];
        prev_of_kind[kind] = f;
        if (spoiled) continue;
        while (next < frames.size() && frames[next].data != clean[f].data) ++next;
        ASSERT_LT(next, frames.size()) << "the undamaged frame " << f << " was lost";
        ++next;
      }
    }
  }
}

}  // namespace
