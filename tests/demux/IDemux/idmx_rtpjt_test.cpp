// The JT/T 1078 demuxer class on packets written byte for byte: the media
// header block at input start, frames joined by the marker bit, the payload
// types of the header's codecs, ADTS in front of AAC, the UTC time of the
// packets' time stamp and the 10-byte SIM option.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Demux/IDMXRTPJTDemux.h"
#include "Manager/IDMXHelpers.h"
#include "bitstream/adts.h"
#include "idmx_class_driver.h"
#include "rtpjt_builder.h"
#include "zav_builder.h"

namespace {

using namespace jttest;
using Driver = idmxtest::ClassDriver<IDMXRTPJTDemux>;

constexpr uint16_t kRtpJt = 0x104;

// The block the demux manager hands in first: the header behind its length.
Bytes HeaderBlock(uint16_t video, uint16_t audio, uint8_t channels = 1, uint32_t rate = 8000) {
  // The 16 and 64000 are the bits per sample and the bit rate that the AAC test reads back from
  // its frames. With the length in front the block is 44 bytes, so the 43-byte row below lacks
  // just the last one.
  return Prefixed(zavtest::MediaHeader(kRtpJt, video, audio, channels, 16, rate, 64000));
}

Bytes Body(size_t n, uint8_t first = 1) {
  Bytes b(n);
  // The value wraps at 256, so Body(320, 7) runs from 7 to 255 and starts again at 0. Bodies can
  // be chained: Body(100, 1) ends at 100 and Body(100, 101) goes on from there, which makes a
  // lost, doubled or swapped piece show in the joined frame.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

PacketFields Pkt(uint8_t pt, uint16_t seq, bool marker, uint64_t ts = kTime0) {
  PacketFields f;
  f.pt = pt;
  f.seq = seq;
  f.marker = marker;
  f.ts = ts;
  // The test payload types below 98 are audio. From 98 up every packet is marked as a P-frame, so
  // no test here sends a packet marked as a key frame.
  f.data_type = pt < 98 ? kAudio : kVideoP;
  return f;
}

// Feeds the header block, then each packet in a call of its own.
Driver* Packets(Driver* dm, const Bytes& header, const std::vector<Bytes>& packets, std::vector<uint32_t>* results) {
  // The header alone yields no frame, so the answer is "more data". An empty header must give the
  // same answer, which lets a test go on with a driver that already has its header.
  EXPECT_EQ(dm->Input(header), 0x80000002u);
  for (const Bytes& p : packets) {
    uint32_t rem = 0;
    const uint32_t r = dm->Input(Prefixed(p), &rem);
    // Checked before the result is looked at: a refused packet must be used up as well, or the
    // caller would offer the same bytes again.
    EXPECT_EQ(rem, 0u);
    if (results != nullptr) results->push_back(r);
    // A frame is fetched only after a result of 0, and once per packet, so the frames vector holds
    // them in the order in which they were completed.
    if (r == 0) {
      EXPECT_TRUE(dm->Take());
    }
  }
  return dm;
}

TEST(IdmxRtpJt, MediaHeaderBlockFirst) {
  const Bytes packet = Prefixed(Packet(Pkt(98, 1, true), Body(10)));
  const Bytes block = HeaderBlock(0x100, 0);
  struct Row {
    const char* what;
    Bytes first;
  };
  const Row rows[] = {
      {"a packet", packet},
      {"the header without its length", zavtest::MediaHeader(kRtpJt, 0x100, 0)},
      {"a header that names no codec", HeaderBlock(0, 0)},
      {"43 bytes", Bytes(block.begin(), block.end() - 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Driver dm;
    // Repeated on one driver to show that a refused input leaves no state behind. Even the
    // well-formed packet that follows is refused, because the header is still missing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dm.Input(row.first), IDMXRTPJTDemux::kNoMediaHeader) << "call " << i;
    EXPECT_EQ(dm.Input(packet), IDMXRTPJTDemux::kNoMediaHeader);
  }
  // The header and a packet in one input.
  Driver dm;
  uint32_t rem = 0;
  // Parsing goes on behind the header within the same call, so the result is that of the packet,
  // 0, and nothing remains.
  EXPECT_EQ(dm.Input(Join({HeaderBlock(0x100, 0), packet}), &rem), 0u);
  EXPECT_EQ(rem, 0u);
  ASSERT_TRUE(dm.Take());
  EXPECT_EQ(dm.frames[0].data, Body(10));
}

TEST(IdmxRtpJt, PacketsOfAVideoFrameJoinUpToTheMarker) {
  // This is 2023-11-14 22:13:20.123 UTC in milliseconds since 1970. It needs more than 32 bits, so
  // ts and ts_ms keep only the low half, 3487918203, and the full date is found only in the
  // descriptor.
  const uint64_t ts = 1700000000123ull;
  Driver dm;
  std::vector<uint32_t> results;
  Packets(&dm, HeaderBlock(0x100, 0),
      {Packet(Pkt(98, 1, false, ts), Body(100, 1)), Packet(Pkt(98, 2, false, ts), Body(100, 101)),
       Packet(Pkt(98, 3, true, ts), Body(50, 201))},
      &results);
  EXPECT_EQ(results, (std::vector<uint32_t>{0x80000002u, 0x80000002u, 0u}));
  ASSERT_EQ(dm.frames.size(), 1u);
  const idmxtest::ClassFrame& f = dm.frames[0];
  EXPECT_EQ(f.data, Join({Body(100, 1), Body(100, 101), Body(50, 201)}));
  EXPECT_EQ(f.codec, 0x100u);
  EXPECT_EQ(f.stream_id, 0u);
  EXPECT_EQ(f.ts, uint32_t(ts));
  EXPECT_EQ(f.ts_ms, uint32_t(ts));
  const uint32_t utc[7] = {2023, 11, 14, 22, 13, 20, 123};
  // Compares 28 bytes starting at nYear, so year, month, day, hour, minute, second and millisecond
  // must stay seven adjacent 32-bit fields in this order.
  EXPECT_EQ(std::memcmp(&f.desc.nYear, utc, sizeof utc), 0);
  EXPECT_EQ(f.info.video.nWidth, 0u);
}

TEST(IdmxRtpJt, AbsoluteTimeOfTheTimeStamp) {
  struct Row {
    uint64_t ts;
    uint32_t utc[7];
  };
  // The rows cover the epoch, the leap day of a century year, the last second of a four-digit year
  // and two values out of range. 2100000000000000 ms lies near the year 68500, above 65535. Such a
  // time gives seven zeros, but the frame itself must still come out.
  const Row rows[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {951782400999ull, {2000, 2, 29, 0, 0, 0, 999}},
      {253402300799000ull, {9999, 12, 31, 23, 59, 59, 0}},
      {2100000000000000ull, {0, 0, 0, 0, 0, 0, 0}},   // a year past 16 bits
      {0xFFFFFFFFFFFFFFFFull, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ts);
    Driver dm;
    Packets(&dm, HeaderBlock(5, 0), {Packet(Pkt(99, 1, true, row.ts), Body(10))}, nullptr);
    ASSERT_EQ(dm.frames.size(), 1u);
    EXPECT_EQ(dm.frames[0].codec, 5u);
    EXPECT_EQ(std::memcmp(&dm.frames[0].desc.nYear, row.utc, sizeof row.utc), 0)
        << dm.frames[0].desc.nYear << "-" << dm.frames[0].desc.nMonth << "-" << dm.frames[0].desc.nDay;
  }
}

TEST(IdmxRtpJt, AacFramesGetOneAdtsHeader) {
  struct Row {
    const char* what;
    std::vector<size_t> pieces;  // body sizes of the frame's packets
  };
  const Row rows[] = {{"one packet", {200}}, {"two packets", {120, 80}}, {"three packets", {60, 60, 61}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Bytes> packets;
    Bytes au;
    for (size_t i = 0; i < row.pieces.size(); ++i) {
      // The pieces start at 0, 70 and 140, so each has different leading bytes and a swap would be
      // noticed.
      const Bytes piece = Body(row.pieces[i], uint8_t(i * 70));
      au.insert(au.end(), piece.begin(), piece.end());
      // Each packet has its own AU header with the size of its piece alone, and only the last one
      // has the marker. None of these AU headers may reach the frame: pieces of 120 and 80 bytes
      // give 7 + 200 = 207.
      packets.push_back(
          Packet(Pkt(19, uint16_t(i + 1), i + 1 == row.pieces.size()), Join({AuHeader(uint32_t(piece.size())), piece})));
    }
    Driver dm;
    Packets(&dm, HeaderBlock(0, 0x2001, 1, 8000), packets, nullptr);
    ASSERT_EQ(dm.frames.size(), 1u);
    const Bytes& f = dm.frames[0].data;
    ASSERT_EQ(f.size(), 7 + au.size());
    uint8_t want[7];
    // The length given to the builder includes the 7 header bytes. The result is also read back
    // field by field below, so the check does not rest on the builder alone.
    idmx_build_adts_header(want, uint32_t(f.size()), 8000, 1);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 7), Bytes(want, want + 7));
    vt::AdtsHeader h = {};
    ASSERT_TRUE(vt::ReadAdtsHeader(f.data(), uint32_t(f.size()), &h));
    EXPECT_EQ(vt::AacSampleRateOfIndex(h.sampling_index), 8000u);
    EXPECT_EQ(h.channel_config, 1u);
    EXPECT_EQ(h.frame_length, f.size());
    EXPECT_EQ(Bytes(f.begin() + 7, f.end()), au);
    EXPECT_EQ(dm.frames[0].codec, 0x2001u);
    EXPECT_EQ(dm.frames[0].info.audio.nSampleRate, 8000u);
    EXPECT_EQ(dm.frames[0].info.audio.nChannels, 1u);
    EXPECT_EQ(dm.frames[0].info.audio.nBitsPerSample, 16u);
    EXPECT_EQ(dm.frames[0].info.audio.nBitRate, 64000u);
    // The packets carry the default time kTime0, which gives a video frame the year 2023 in the
    // long SIM test. An AAC frame leaves the absolute time at zero.
    EXPECT_EQ(dm.frames[0].desc.nYear, 0u);
  }
  // Without a sample rate or channels in the header: refused, nothing kept.
  for (uint32_t rate : {0u, 16000u}) {
    Driver dm;
    std::vector<uint32_t> results;
    const Bytes aac = Join({AuHeader(10), Body(10)});
    // Each pass lacks exactly one value: rate 0 comes with one channel, rate 16000 with no
    // channels. Either one missing is enough for the refusal, and the second packet is refused
    // like the first.
    Packets(&dm, HeaderBlock(0, 0x2001, rate == 0 ? 1 : 0, rate),
        {Packet(Pkt(19, 1, true), aac), Packet(Pkt(19, 2, true), aac)}, &results);
    EXPECT_EQ(results, (std::vector<uint32_t>{0x80000001u, 0x80000001u}));
    EXPECT_TRUE(dm.frames.empty());
  }
}

TEST(IdmxRtpJt, PayloadTypesOfTheHeadersCodecs) {
  // The types accepted by a header with H.264 and G.711 A-law: 98 and 6 only.
  Driver dm;
  std::vector<uint32_t> results;
  Packets(&dm, HeaderBlock(0x100, 0x7111),
      {Packet(Pkt(98, 1, true), Body(10)), Packet(Pkt(6, 1, true), Body(11)), Packet(Pkt(7, 1, true), Body(12)),
       Packet(Pkt(99, 1, true), Body(13)), Packet(Pkt(19, 1, true), Join({AuHeader(5), Body(5)})),
       Packet(Pkt(8, 1, true), Body(14))},
      &results);
  ASSERT_EQ(dm.frames.size(), 2u);
  EXPECT_EQ(dm.frames[0].codec, 0x100u);
  EXPECT_EQ(dm.frames[1].codec, 0x7111u);
  EXPECT_EQ(dm.frames[1].data, Body(11));
  // The two maps, as data.
  struct Row {
    uint32_t codec, pt, back;
  };
  // The maps are not inverses of each other. Codecs 0x7260 to 0x7262 share type 8, which always
  // comes back as 0x7261, and codec 1 goes to 98 and returns as 0x100. A type of 0 means that the
  // codec has none, so the way back is skipped for it.
  const Row rows[] = {{0x7221, 2, 0x7221}, {0x7111, 6, 0x7111}, {0x7110, 7, 0x7110}, {0x7260, 8, 0x7261},
                      {0x7261, 8, 0x7261}, {0x7262, 8, 0x7261}, {0x2000, 17, 0x2000}, {0x2001, 19, 0x2001},
                      {0x7000, 23, 0x7001}, {0x7001, 23, 0x7001}, {0x1000, 26, 0x1000}, {0x100, 98, 0x100},
                      {1, 98, 0x100},       {5, 99, 5},           {6, 101, 6},          {0x7290, 0, 0},
                      {3, 0, 0},            {0, 0, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(IDMXRTPJTDemux::PayloadTypeOfCodec(r.codec), r.pt) << std::hex << r.codec;
    if (r.pt != 0) {
      EXPECT_EQ(IDMXRTPJTDemux::CodecOfPayloadType(r.pt), r.back) << r.pt;
    }
  }
  // Type 100 lies between the used types 99 and 101 but belongs to no codec.
  EXPECT_EQ(IDMXRTPJTDemux::CodecOfPayloadType(100), 0u);
  // A codec without a payload type is left out of the list.
  Driver g729;
  Packets(&g729, HeaderBlock(5, 0x7290), {Packet(Pkt(99, 1, true), Body(10))}, nullptr);
  EXPECT_EQ(g729.frames.size(), 1u);
}

TEST(IdmxRtpJt, AudioBetweenThePacketsOfAVideoFrame) {
  Driver dm;
  // Audio and video have their own sequence numbers here: the audio packet is number 1 between
  // video packets 1 and 2. It must neither end nor enter the video frame, and it comes out first
  // because its marker arrives first.
  Packets(&dm, HeaderBlock(0x100, 0x7111, 1, 8000),
      {Packet(Pkt(98, 1, false, kTime0 + 40), Body(30, 1)), Packet(Pkt(6, 1, true, kTime0 + 20), Body(320, 7)),
       Packet(Pkt(98, 2, true, kTime0 + 40), Body(30, 31))},
      nullptr);
  ASSERT_EQ(dm.frames.size(), 2u);
  EXPECT_EQ(dm.frames[0].codec, 0x7111u);
  EXPECT_EQ(dm.frames[0].data, Body(320, 7));
  EXPECT_EQ(dm.frames[0].ts, uint32_t(kTime0 + 20));
  EXPECT_EQ(dm.frames[0].info.audio.nChannels, 1u);
  EXPECT_EQ(dm.frames[0].info.audio.nSampleRate, 8000u);
  EXPECT_EQ(dm.frames[1].codec, 0x100u);
  EXPECT_EQ(dm.frames[1].data, Join({Body(30, 1), Body(30, 31)}));
  EXPECT_EQ(dm.frames[1].ts, uint32_t(kTime0 + 40));
}

TEST(IdmxRtpJt, TheLongSimNumberOption) {
  PacketFields f = Pkt(98, 1, true);
  f.long_sim = true;
  const Bytes long_sim = Packet(f, Body(10));
  // Given before the first packet, the option reads the long form.
  Driver on;
  // Must come before the first packet, since the reader that is made then keeps the form it was
  // given.
  EXPECT_EQ(on.d.SetOption(IDMXRTPJTDemux::kOptionLongSim, 0), 0u);
  Packets(&on, HeaderBlock(0x100, 0), {long_sim}, nullptr);
  ASSERT_EQ(on.frames.size(), 1u);
  EXPECT_EQ(on.frames[0].data, Body(10));
  // The year shows that the time stamp, too, was read from the right place behind the longer
  // number.
  EXPECT_EQ(on.frames[0].desc.nYear, 2023u);
  // Without it, and when it comes after the reader was made, the long form
  // is read as the short one: its fields fall elsewhere.
  Driver off;
  Packets(&off, HeaderBlock(0x100, 0), {long_sim}, nullptr);
  Driver late;
  // This short-form packet makes the reader before the option is set. Its body starts at 90 so
  // that its frame can't be taken for the Body(10) looked for below.
  Packets(&late, HeaderBlock(0x100, 0), {Packet(Pkt(98, 1, true), Body(10, 90))}, nullptr);
  EXPECT_EQ(late.d.SetOption(IDMXRTPJTDemux::kOptionLongSim, 0), 0u);
  // An unknown option also returns 0, so a 0 does not tell whether an option had any effect.
  EXPECT_EQ(late.d.SetOption(77, 0), 0u);
  uint32_t rem = 0;
  late.Input(Prefixed(long_sim), &rem);
  for (Driver* d : {&off, &late}) {
    for (const idmxtest::ClassFrame& fr : d->frames) EXPECT_NE(fr.data, Body(10)) << "read as the long form";
  }
}

TEST(IdmxRtpJt, Slots) {
  IDMXRTPJTDemux d;
  EXPECT_EQ(d.Init(nullptr), 0x80000001u);
  for (uint32_t refused : {0x100u, 0x01u, 0x20u}) EXPECT_EQ(d.SetFlags(refused), 0x80000001u) << refused;
  // 0xDE is every bit of the low byte except 0x01 and 0x20, the two refused above.
  EXPECT_EQ(d.SetFlags(0xDE), 0u);
  // The slots that answer 0x80000005 do so even for null arguments, while SetEventCallBack accepts
  // them and returns 0.
  EXPECT_EQ(d.Seek(nullptr), 0x80000005u);
  EXPECT_EQ(d.ParsePacket(nullptr, nullptr), 0x80000005u);
  EXPECT_EQ(d.GetProgress(), 0x80000005u);
  EXPECT_EQ(d.GetStreamInfo(nullptr), 0x80000005u);
  EXPECT_EQ(d.GetFramePosition(nullptr), 0x80000005u);
  EXPECT_EQ(d.SetEventCallBack(nullptr, 0, nullptr), 0u);
  EXPECT_EQ(d.Reset(0), 0u);
  EXPECT_EQ(d.Reset(1), 0u);
  EXPECT_EQ(d.Reset(3), 0x80000001u);
  DemuxerFrameRecord r;
  EXPECT_EQ(d.GetFrame(nullptr), 0x80000001u);
  EXPECT_EQ(d.GetFrame(&r), 0x80000007u);
  uint32_t rem = 0;
  // Null data with this length is the end flush, which is an error when nothing is held.
  EXPECT_EQ(d.InputData(nullptr, 0xFFFFFFFFu, &rem), 0x80000001u);
  // Reset 2 drops the packets of a frame under assembly.
  Driver dm;
  Packets(&dm, HeaderBlock(0x100, 0), {Packet(Pkt(98, 1, false), Body(40))}, nullptr);
  EXPECT_EQ(dm.d.Reset(2), 0u);
  // The empty input stands in for the header, which survives Reset(2). Had the 40 bytes of packet
  // 1 been kept, the frame would have 50 bytes instead of 10.
  Packets(&dm, Bytes{}, {Packet(Pkt(98, 2, true), Body(10, 50))}, nullptr);
  ASSERT_EQ(dm.frames.size(), 1u);
  EXPECT_EQ(dm.frames[0].data, Body(10, 50));
}

}  // namespace
