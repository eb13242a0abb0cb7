// The ASF muxer: header objects, packets and payloads, the payload count's
// six bits, audio chunks, times from the first frame and the creation date.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asf_muxer.h"
#include "bitstream/asf_guids.h"
#include "bitstream/byte_io.h"
#include "files.h"
#include "mp4_para.h"
#include "peer.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vt::imux::CASFMuxer;

// A constant time makes the creation date in the header predictable; RefusalsAndTheHeaderValues
// computes its expected date from the same number.
int64_t FixedClock() { return 1700000000; }

// The audio values agree with each other: 8000 samples a second of 8 bits are 64000 bits per
// second, and a 20 ms frame is 160 bytes, the size the tests feed.
MuxFramePara Para(uint32_t type, uint32_t ms, uint32_t packet = 4096) {
  MuxFramePara p = vt::test::Mp4Para(IMUX_TARGET_ASF, VIDEO_H264, AUDIO_G711U, 8000);
  p.dwFrameType = type;
  p.dwTimeStamp = ms;
  p.dwPacketSize = packet;
  p.byBitsPerSample = 8;
  p.dwBitRate = 64000;
  p.fFrameInterval = type == FRAME_TYPE_AUDIO ? 20.0f : 40.0f;
  return p;
}

// Runs one muxer and gathers its output in one buffer, as a file would hold it. The clock is
// static and so shared by all muxers; the destructor resets it so that the fixed time does not
// leak into later tests.
class Asf {
 public:
  Asf() { CASFMuxer::SetClock(&FixedClock); }
  ~Asf() { CASFMuxer::SetClock(nullptr); }
  // The muxer takes a writable pointer, so it gets a copy of the caller's bytes. Output is fetched
  // after each input, and the return code is that of InputData.
  uint32_t In(MuxFramePara p, const Bytes& data) {
    Bytes copy = data;
    const uint32_t rc = m.InputData(&p, nullptr, copy.data(), uint32_t(copy.size()));
    Drain();
    return rc;
  }
  void Drain() {
    MuxOutputInfo info{};
    uint8_t* d;
    uint32_t n;
    if (m.GetOutputData(&info, &d, &n) == 0) out.insert(out.end(), d, d + n);
  }
  // The last packet stays open until the stream end closes it, so a test must call this before it
  // looks at the final packet.
  void End() {
    EXPECT_EQ(m.SetStreamEnd(), 0u);
    Drain();
  }
  CASFMuxer m;
  Bytes out;
};

// The size field follows the 16-byte GUID of the header object; its low 32 bits are enough here.
// The added 50 bytes are the fixed start of the data object, so the result is the offset of the
// first packet.
uint32_t HeaderLen(const Bytes& b) { return uint32_t(vt::LoadLE32(b.data() + 16)) + 50; }

struct PacketView {
  uint32_t padding, send, count;
  struct P {
    uint8_t stream, object;
    uint32_t offset, size, time, len;
  };
  std::vector<P> payloads;
};

// Reads the fixed layout these tests expect: a 14-byte packet header, then payloads with 17 bytes
// of header each. Only the low six bits of byte 13 are the count. Lengths are not checked against
// the packet end, so the pointer must be at a packet start.
PacketView ViewPacket(const uint8_t* p) {
  PacketView v;
  v.padding = vt::LoadLE16(p + 5);
  v.send = vt::LoadLE32(p + 7);
  v.count = p[13] & 0x3F;
  const uint8_t* x = p + 14;
  for (uint32_t i = 0; i < v.count; ++i) {
    PacketView::P q{x[0], x[1], vt::LoadLE32(x + 2), vt::LoadLE32(x + 7), vt::LoadLE32(x + 11), vt::LoadLE16(x + 15)};
    v.payloads.push_back(q);
    x += 17 + q.len;
  }
  return v;
}

TEST(AsfMuxer, AKeyFrameOverThreePacketsAndPFramesInTheOpenOne) {
  Asf a;
  ASSERT_EQ(a.In(Para(FRAME_TYPE_I, 500), Bytes(10000, 0x11)), 0u);
  const uint32_t head = HeaderLen(a.out);
  ASSERT_EQ(a.out.size(), head + 2 * 4096);
  EXPECT_TRUE(vt::asf::IsGuid(a.out.data(), vt::asf::kHeaderObject));
  const PacketView p1 = ViewPacket(a.out.data() + head), p2 = ViewPacket(a.out.data() + head + 4096);
  ASSERT_EQ(p1.payloads.size(), 1u);
  // 4096 less 14 bytes of packet header and 17 of payload header leaves 4065. Two such packets
  // carry 8130 of the 10000 bytes, and the remaining 1870 wait in the open packet.
  EXPECT_EQ(p1.payloads[0].len, 4065u);
  // The top bit marks a key frame, the low seven bits are the stream number 1.
  EXPECT_EQ(p1.payloads[0].stream, 0x81);
  EXPECT_EQ(p2.payloads[0].len, 4065u);
  EXPECT_EQ(p2.payloads[0].offset, 4065u);
  EXPECT_EQ(p1.payloads[0].time, 0u);  // times count from the first frame
  ASSERT_EQ(a.In(Para(FRAME_TYPE_P, 540), Bytes(1000, 0x22)), 0u);
  ASSERT_EQ(a.In(Para(FRAME_TYPE_P, 580), Bytes(1000, 0x33)), 0u);
  EXPECT_EQ(a.out.size(), head + 2 * 4096);  // still open
  a.End();
  ASSERT_EQ(a.out.size(), head + 3 * 4096);
  const PacketView p3 = ViewPacket(a.out.data() + head + 2 * 4096);
  ASSERT_EQ(p3.payloads.size(), 3u);
  EXPECT_EQ(p3.payloads[0].len, 1870u);
  EXPECT_EQ(p3.payloads[1].offset, 0u);
  EXPECT_EQ(p3.payloads[1].size, 1000u);
  EXPECT_EQ(p3.payloads[1].time, 40u);
  EXPECT_EQ(p3.payloads[2].time, 80u);
  // The padding fills the packet to its fixed size: 4096 - 14 - 51 - 1870 - 2000 = 161 bytes.
  EXPECT_EQ(p3.padding, 4096u - 14 - 3 * 17 - 1870 - 2000);
  uint8_t* d;
  // Starts at 1 so that the check below proves GetIndex itself wrote the zero.
  uint32_t n = 1;
  EXPECT_EQ(a.m.GetIndex(&d, &n), 0u);
  EXPECT_EQ(n, 0u);
}

TEST(AsfMuxer, AudioChunksAreObjectsOfTheirOwn) {
  Asf a;
  ASSERT_EQ(a.In(Para(FRAME_TYPE_I, 0), Bytes(100, 0x11)), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.In(Para(FRAME_TYPE_AUDIO, 20 * i), Bytes(160, 0x7F)), 0u);
  ASSERT_EQ(a.In(Para(FRAME_TYPE_AUDIO, 60), Bytes(10000, 0x7E)), 0u);
  a.End();
  const uint32_t head = HeaderLen(a.out);
  std::vector<PacketView::P> all;
  for (size_t at = head; at + 4096 <= a.out.size(); at += 4096)
    for (const auto& p : ViewPacket(a.out.data() + at).payloads) all.push_back(p);
  // One video payload, three small audio chunks, and the 10000 bytes split as 4065 + 4065 + 1870.
  // The first packet is filled to 662 bytes by then, so a chunk of 4065 needs a fresh one.
  ASSERT_EQ(all.size(), 1u + 3 + 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(all[i].len, 160u);
    EXPECT_EQ(all[i].time, 20u * (i - 1));
  }
  EXPECT_EQ(all[4].len, 4065u);
  EXPECT_EQ(all[5].len, 4065u);
  EXPECT_EQ(all[6].len, 1870u);
  // Each piece of the long audio input is a complete object: its object size is its own length,
  // not 10000, and the object number changes. A split video frame instead keeps one object with
  // growing offsets.
  EXPECT_EQ(all[4].size, 4065u);
  EXPECT_NE(all[4].object, all[5].object);
}

TEST(AsfMuxer, RefusalsAndTheHeaderValues) {
  Asf a;
  uint8_t* d;
  uint32_t n;
  MuxOutputInfo info{};
  EXPECT_EQ(a.m.GetOutputData(&info, &d, &n), uint32_t(IMUX_E_NOT_READY));
  EXPECT_EQ(a.In(Para(FRAME_TYPE_I, 0), Bytes()), uint32_t(IMUX_E_PARA));
  ASSERT_EQ(a.In(Para(FRAME_TYPE_I, 0), Bytes(100, 1)), 0u);
  EXPECT_EQ(a.In(Para(FRAME_TYPE_PRIVATE, 0), Bytes(100, 1)), uint32_t(IMUX_E_PACKER));
  // Creation Date: FILETIME of the clock's Unix time.
  const uint8_t* fp = a.out.data() + 30;
  ASSERT_TRUE(vt::asf::IsGuid(fp, vt::asf::kFilePropertiesObject));
  // The file properties object comes first, right after the 30 bytes of the header object.
  // FILETIME counts 100 ns units from 1601, hence the 11644473600 seconds added to Unix time and
  // the factor of ten million.
  const uint64_t date = vt::LoadLE32(fp + 48) | (uint64_t(vt::LoadLE32(fp + 52)) << 32);
  EXPECT_EQ(date, (1700000000ull + 11644473600ull) * 10000000ull);
  EXPECT_EQ(vt::LoadLE32(fp + 92), 4096u);
}

// Small P-frames: a packet closes at 63 payloads, and ffprobe reads every
// frame.
TEST(AsfMuxer, APacketHoldsAtMost63Payloads) {
  Asf a;
  auto mjpeg = [](uint32_t type, uint32_t ms) {
    MuxFramePara p = Para(type, ms);
    p.dwVideoCodec = VIDEO_MJPEG;
    return p;
  };
  // A payload takes 40 + 17 = 57 bytes, so 71 would fit into the 4082 bytes after the packet
  // header. The six-bit count is therefore what closes the packet, not its size.
  ASSERT_EQ(a.In(mjpeg(FRAME_TYPE_I, 0), Bytes(40, 0x11)), 0u);
  for (int i = 1; i < 300; ++i) ASSERT_EQ(a.In(mjpeg(FRAME_TYPE_P, 40 * i), Bytes(40, uint8_t(i))), 0u);
  a.End();
  const uint32_t head = HeaderLen(a.out);
  uint32_t total = 0;
  for (size_t at = head; at + 4096 <= a.out.size(); at += 4096) {
    const PacketView v = ViewPacket(a.out.data() + at);
    EXPECT_LE(v.count, 63u);
    total += v.count;
  }
  EXPECT_EQ(total, 300u);
  vt::test::ScratchDir dir;
  const std::string f = dir.file("p.asf");
  ASSERT_TRUE(vt::test::WriteFileBytes(f, a.out.data(), a.out.size()));
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-count_packets", "-show_entries", "stream=nb_read_packets"}, f, &kv).ok());
  ASSERT_FALSE(vt::test::ValuesOf(kv, "nb_read_packets").empty());
  EXPECT_EQ(vt::test::ValuesOf(kv, "nb_read_packets")[0], "300");
}

TEST(AsfMuxer, EarlierStampsStartAtZero) {
  Asf a;
  ASSERT_EQ(a.In(Para(FRAME_TYPE_AUDIO, 1000), Bytes(160, 1)), 0u);
  // This stamp lies 10 ms before the first frame's; as an unsigned difference it would wrap to a
  // huge time, so it must come out as 0.
  ASSERT_EQ(a.In(Para(FRAME_TYPE_I, 990), Bytes(100, 2)), 0u);
  ASSERT_EQ(a.In(Para(FRAME_TYPE_AUDIO, 1020), Bytes(160, 1)), 0u);
  a.End();
  const PacketView v = ViewPacket(a.out.data() + HeaderLen(a.out));
  ASSERT_EQ(v.payloads.size(), 3u);
  EXPECT_EQ(v.payloads[0].time, 0u);
  EXPECT_EQ(v.payloads[1].time, 0u);
  EXPECT_EQ(v.payloads[2].time, 20u);
}

}  // namespace
