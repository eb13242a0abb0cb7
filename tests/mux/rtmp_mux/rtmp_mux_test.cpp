// The RTMP chunk packer: chunk headers byte for byte, messages as a
// dechunker of the test support reads them back, and aggregate mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "es_split.h"
#include "files.h"
#include "flv_rtmp.h"
#include "rtmp_mux.h"

namespace {

using vt::test::Bytes;
using vt::test::RtmpMessage;

// The low five bits of the first byte give the H.264 unit type: 0x67 is type 7 (SPS), 0x68 below
// is type 8 (PPS). Their sizes, 7 and 4 bytes, make the sequence header message 5 + 11 + 7 + 4 =
// 27 bytes, which fits one chunk even at 128.
const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

// Puts a 4-byte start code before each unit and copies the payload unchanged. No emulation
// prevention bytes are inserted, so a payload holding 0, 0, 1 would be read as two units.
Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// idr_len counts the unit header byte and must be at least 1, since idr[0] is overwritten. The
// filler 0x84 contains no zeros and so cannot form a start code. The parameter sets leave in the
// sequence header, so the frame message carries only the IDR unit: 5 tag bytes, 4 length bytes and
// idr_len.
Bytes KeyFrame(size_t idr_len = 8) {
  Bytes idr(idr_len, 0x84);
  idr[0] = 0x65;
  return AnnexB({Bytes(kSps, kSps + sizeof kSps), Bytes(kPps, kPps + sizeof kPps), idr});
}

// len includes the header byte 0x41 (type 1, a non-IDR slice) and must be at least 1. The
// resulting message is 9 bytes longer than len, for the tag header and the unit length.
Bytes PFrame(size_t len = 6) {
  Bytes p(len, 0x22);
  p[0] = 0x41;
  return AnnexB({p});
}

// An ADTS frame of AAC LC 44100 Hz stereo around `raw` bytes.
Bytes Adts(size_t raw, bool crc = false) {
  // The ADTS frame length counts its own header, 7 bytes or 9 with the CRC. It is a 13-bit field
  // split over bytes 3, 4 and 5: for 20 raw bytes it is 27, giving 0x80, 0x03 and 0x7F. A total
  // above 8191 would spill into other fields.
  const uint32_t len = uint32_t(raw + (crc ? 9 : 7));
  Bytes f = {0xFF, uint8_t(crc ? 0xF0 : 0xF1), 0x50, uint8_t(0x80 | (len >> 11)), uint8_t(len >> 3),
             uint8_t((len << 5) | 0x1F), 0xFC};
  // The CRC is a fixed marker, not a computed checksum. Raw data starts with 0, so a packer that
  // stripped only 7 bytes would show 0xAB in its place.
  if (crc) f.insert(f.end(), {0xAB, 0xCD});
  for (size_t i = 0; i < raw; ++i) f.push_back(uint8_t(i));
  return f;
}

// The defaults describe H.264 with AAC, no aggregation and, through the zero initialisation, no
// enhanced mode. Chunk stream 5 sits in the low bits of each basic header, so the tests expect
// 0x05 for fmt 0, 0x45 for fmt 1 and 0xC5 for fmt 3.
RtmpMuxPara Para(uint32_t chunk = 4096, uint32_t aggregate = 0, uint32_t video = 0x100, uint32_t audio = 0x2001) {
  RtmpMuxPara p{};
  p.dwMsgStreamId = 1;
  p.dwVideoCsid = 5;
  p.dwChunkSize = chunk;
  p.dwAggregate = aggregate;
  p.dwVideoCodec = video;
  p.dwAudioCodec = audio;
  p.dwSampleRate = 44100;
  p.dwBitsPerSample = 16;
  p.dwChannels = 2;
  return p;
}

// Drives one packer handle and keeps two views of its output: last_ holds the bytes of the latest
// call, stream_ the concatenation that a receiver would see. Byte checks use the first, Messages()
// dechunks the second.
class Packer {
 public:
  // para_ is copied before the size query and the memory pointer change p; later only its chunk
  // size is read. The create result is stored instead of asserted so that tests can expect a
  // refusal. mem_ backs the handle and must not be resized after this.
  explicit Packer(RtmpMuxPara p) : para_(p) {
    EXPECT_EQ(RTMPMux_GetMemSize(&p), RTMPMUX_OK);
    mem_.resize(p.dwMemSize);
    p.pMem = mem_.data();
    create_ = RTMPMux_Create(&h_, &p);
    out_.resize(1 << 20);
  }
  uint32_t create_result() const { return create_; }

  // The tests pass kind 0 for key frames, 1 for P-frames and 2 for audio. A refused call still
  // sets last_ and flags_ but adds nothing to stream_, so Messages() stays readable after an
  // expected error.
  uint32_t Frame(int32_t kind, const Bytes& data, uint32_t time, uint32_t cts = 0, uint32_t eos = 0) {
    RtmpMuxFrame f{};
    f.nKind = kind;
    f.pData = data.data();
    f.dwDataLen = uint32_t(data.size());
    f.dwTimeStamp = time;
    f.dwCompTime = cts;
    f.dwEndOfSequence = eos;
    f.pOut = out_.data();
    f.dwOutLen = 0;
    f.dwOutCap = uint32_t(out_.size());
    const uint32_t r = RTMPMux_Process(h_, &f);
    flags_ = f.dwOutFlags;
    last_.assign(out_.begin(), out_.begin() + f.dwOutLen);
    if (r == RTMPMUX_OK) stream_.insert(stream_.end(), last_.begin(), last_.end());
    return r;
  }
  // Closes an open aggregate and appends it to stream_. flags_ is left alone, so flags() still
  // describes the last Frame call.
  uint32_t Flush() {
    RtmpMuxFrame f{};
    f.pOut = out_.data();
    f.dwOutCap = uint32_t(out_.size());
    const uint32_t r = RTMPMux_Flush(h_, &f);
    last_.assign(out_.begin(), out_.begin() + f.dwOutLen);
    stream_.insert(stream_.end(), last_.begin(), last_.end());
    return r;
  }
  // stream_ is kept across the reset, so a later Messages() reads the data before and after it as
  // one connection. ASSERT_EQ leaves only this function on failure, not the calling test.
  void Reset(uint32_t time) {
    RtmpMuxResetPara r{time};
    ASSERT_EQ(RTMPMux_Reset(h_, &r), RTMPMUX_OK);
  }
  const Bytes& last() const { return last_; }
  const Bytes& stream() const { return stream_; }
  uint32_t flags() const { return flags_; }
  // Parsing starts at the first byte each time, because fmt 1 and fmt 3 headers take missing
  // fields from earlier chunks of the same chunk stream. EXPECT_TRUE is needed here since a fatal
  // assertion cannot be used in a function that returns a value.
  std::vector<RtmpMessage> Messages() const {
    std::vector<RtmpMessage> m;
    EXPECT_TRUE(vt::test::DechunkRtmp(stream_, para_.dwChunkSize, &m));
    return m;
  }

 private:
  RtmpMuxPara para_;
  std::vector<uint8_t> mem_;
  void* h_ = nullptr;
  uint32_t create_ = 0;
  Bytes out_, last_, stream_;
  uint32_t flags_ = 0;
};

TEST(RtmpMux, ExtendedTimeStampInTheHeaderAndInEveryContinuation) {
  Packer p(Para(128));
  // 0x01000000 is one more than the 24-bit time stamp field can hold, so the field is set to FF FF
  // FF and the real value follows the header.
  ASSERT_EQ(p.Frame(0, KeyFrame(300), 0x01000000), RTMPMUX_OK);
  const Bytes& o = p.last();
  // Sequence header: fmt 0 on chunk stream 5, FF FF FF, length, type 9, stream 1, extended 01 00 00 00.
  ASSERT_GE(o.size(), 16u);
  EXPECT_EQ(Bytes(o.begin(), o.begin() + 4), (Bytes{0x05, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(o[7], 9);
  // The message stream id is little-endian, the extended time stamp after it big-endian.
  EXPECT_EQ(Bytes(o.begin() + 8, o.begin() + 16), (Bytes{1, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}));
  // The frame message (fmt 1, delta 0) spans three chunks of 128 bytes.
  auto m = p.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].time, 0x01000000u);
  EXPECT_EQ(m[1].data.size(), 5u + 4 + 300);
  // Each continuation of the first message of the stream repeats the extended field.
  const size_t seq_len = 12 + 4 + m[0].data.size();
  const size_t frame_at = seq_len;
  EXPECT_EQ(o[frame_at], 0x45) << "fmt 1";
  const size_t cont = frame_at + 8 + 128;
  EXPECT_EQ(o[cont], 0xC5) << "fmt 3";
  // The frame's 309 bytes split into 128 + 128 + 53, hence two one-byte continuation headers.
  EXPECT_EQ(o.size(), seq_len + 8 + m[1].data.size() + 2);  // delta 0: no extended field on fmt 1
  // A P-frame sent first has no sequence header before it, so the long message itself is in fmt 0
  // and its continuations must carry the extended field.
  Packer q(Para(128));
  ASSERT_EQ(q.Frame(1, PFrame(300), 0x01000000), RTMPMUX_OK) << "a first message in fmt 0";
  const Bytes& r = q.last();
  EXPECT_EQ(Bytes(r.begin() + 16 + 128, r.begin() + 16 + 128 + 5), (Bytes{0xC5, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(q.Messages().size(), 1u);
}

TEST(RtmpMux, ChunksOfALongFrame) {
  Packer p(Para(4096));
  ASSERT_EQ(p.Frame(0, KeyFrame(), 0), RTMPMUX_OK);
  const size_t before = p.stream().size();
  // 10,000 data bytes: one full header and two fmt-3 headers.
  ASSERT_EQ(p.Frame(1, PFrame(10000 - 9), 40), RTMPMUX_OK);
  const Bytes& o = p.last();
  // 10,000 bytes split into 4096 + 4096 + 1808. The continuation headers therefore sit at offsets
  // 4104 and 8201.
  EXPECT_EQ(o.size(), 8u + 10000 + 2);
  EXPECT_EQ(o[0], 0x45);
  EXPECT_EQ(o[8 + 4096], 0xC5);
  EXPECT_EQ(o[8 + 4096 + 1 + 4096], 0xC5);
  EXPECT_GT(p.stream().size(), before);
  auto m = p.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].time, 40u);
}

TEST(RtmpMux, AudioWaitsForVideoAndAacGoesOutPerAdtsFrame) {
  Packer p(Para());
  ASSERT_EQ(p.Frame(2, Adts(20), 0), RTMPMUX_OK);
  EXPECT_TRUE(p.last().empty()) << "no audio before the first video message";
  ASSERT_EQ(p.Frame(0, KeyFrame(), 0), RTMPMUX_OK);
  // Two ADTS frames in one input, the second with a CRC.
  Bytes two = Adts(20);
  const Bytes crc = Adts(30, true);
  two.insert(two.end(), crc.begin(), crc.end());
  ASSERT_EQ(p.Frame(2, two, 1000), RTMPMUX_OK);
  EXPECT_EQ(p.flags(), uint32_t(RTMPMUX_OUT_AAC | RTMPMUX_OUT_AAC_HEADER));
  auto m = p.Messages();
  // Sequence header, key frame, AAC sequence header and two AAC frames. The audio sent before the
  // video was dropped, not queued.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2].type, 8);
  EXPECT_EQ(m[2].csid, 7u) << "audio on the video chunk stream + 2";
  // 0x12 0x10 is the AudioSpecificConfig derived from the ADTS header: object type 2 (AAC LC) in
  // five bits, rate index 4 (44100 Hz) in four, 2 channels in four.
  EXPECT_EQ(m[2].data, (Bytes{0xAF, 0x00, 0x12, 0x10}));
  EXPECT_EQ(m[3].data.size(), 2u + 20);
  EXPECT_EQ(m[4].data.size(), 2u + 30) << "9 header bytes stripped";
  EXPECT_EQ(m[4].data[2], 0) << "the raw frame, not the CRC";
  // The second frame of one input is timed by the 1024 samples before it: 1024000 / 44100 is 23 in
  // integer arithmetic, so 1023.
  EXPECT_EQ(m[4].time, 1000u + 1024000 / 44100);
  // A frame length beyond the data, and a channel configuration of 0.
  Bytes cut = Adts(20);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(p.Frame(2, cut, 1100), RTMPMUX_E_ADTS);
  Bytes zero = Adts(20);
  // Clears the two low bits of the channel configuration; its high bit, in byte 2, is already 0.
  zero[3] &= 0x3F;
  EXPECT_EQ(p.Frame(2, zero, 1100), RTMPMUX_E_CODEC);
  // Raw AAC without ADTS is one message as it stands.
  ASSERT_EQ(p.Frame(2, Bytes{0x21, 0x10, 0x05}, 1200), RTMPMUX_OK);
  EXPECT_EQ(p.Messages().back().data, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x05}));
}

TEST(RtmpMux, AudioTagBytes) {
  struct Row {
    uint32_t codec, rate, bits, channels;
    uint8_t tag;
  };
  // The tag byte holds the format in the high nibble, then two rate bits, one bit for 16-bit
  // samples and one for stereo. For 22050 Hz, 16 bits, mono, format 2 this gives 0010 10 1 0 =
  // 0x2A. The 8000 Hz rows carry rate code 1, the same as 11025 Hz.
  const Row kRows[] = {
      {0x7111, 8000, 8, 1, 0x74}, {0x7110, 8000, 16, 1, 0x86}, {0x2000, 44100, 16, 2, 0x2F}, {0x2000, 22050, 16, 1, 0x2A}, {0x2000, 11025, 8, 1, 0x24},
  };
  for (const Row& r : kRows) {
    RtmpMuxPara para = Para(4096, 0, 0x100, r.codec);
    para.dwSampleRate = r.rate;
    para.dwBitsPerSample = r.bits;
    para.dwChannels = r.channels;
    Packer p(para);
    ASSERT_EQ(p.Frame(0, KeyFrame(), 0), RTMPMUX_OK);
    ASSERT_EQ(p.Frame(2, Bytes(100, 0x55), 20), RTMPMUX_OK);
    auto m = p.Messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].data[0], r.tag) << std::hex << r.codec;
    EXPECT_EQ(m[2].data.size(), 101u);
  }
}

TEST(RtmpMux, EverySliceIsAUnitAndEndOfSequence) {
  struct Row {
    uint32_t codec, enhanced;
    Bytes eos;
  };
  const Row kRows[] = {
      {0x100, 0, {0x17, 0x02, 0, 0, 0}},
      {5, 0, {0x1C, 0x02, 0, 0, 0}},
      {5, 1, {0xA2, 'h', 'v', 'c', '1'}},
  };
  for (const Row& r : kRows) {
    RtmpMuxPara para = Para(4096, 0, r.codec, 0);
    para.dwEnhanced = r.enhanced;
    Packer p(para);
    ASSERT_EQ(p.create_result(), RTMPMUX_OK);
    Bytes key;
    if (r.codec == 5) {
      // An H.265 unit type is bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 are VPS, SPS and
      // PPS (32 to 34), 0x26 is an IDR picture (19).
      key = AnnexB({{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xC1}, {0x26, 0x01, 0xAF, 0x00}});
    } else {
      key = KeyFrame();
    }
    ASSERT_EQ(p.Frame(0, key, 0), RTMPMUX_OK);
    // A P-frame of four slices behind 3- and 4-byte start codes.
    const Bytes slice = r.codec == 5 ? Bytes{0x02, 0x01, 0xD0, 0x11} : Bytes{0x41, 0x9A, 0x11, 0x22};
    Bytes p4 = AnnexB({slice, slice});
    for (int i = 0; i < 2; ++i) {
      p4.insert(p4.end(), {0, 0, 1});
      p4.insert(p4.end(), slice.begin(), slice.end());
    }
    ASSERT_EQ(p.Frame(1, p4, 40, 0, 1), RTMPMUX_OK);
    auto m = p.Messages();
    ASSERT_EQ(m.size(), 4u);
    // The enhanced head is one byte, a four-character code and a 3-byte composition time; the
    // older one has a packet type byte in place of the code.
    const size_t head = r.enhanced ? 8 : 5;
    // Start codes of either length become 4-byte unit lengths, so four 4-byte slices give 32 bytes
    // after the head.
    EXPECT_EQ(m[2].data.size(), head + 4 * (4 + slice.size()));
    EXPECT_EQ(m[2].data[0], r.enhanced ? 0xA1 : (r.codec == 5 ? 0x2C : 0x27));
    EXPECT_EQ(m[3].data, r.eos);
  }
}

TEST(RtmpMux, HevcSequenceHeaderFromTheSps) {
  // VPS, SPS, PPS and the first picture of the committed stream.
  Bytes key;
  Bytes sps;
  for (const auto& u : vt::test::NalPayloads(vt::test::ReadFileBytes(vt::test::FixturePath("mux/big.hevc")))) {
    const uint32_t t = (u[0] >> 1) & 0x3F;
    // Access unit delimiters (35) and prefix SEI (39) are left out, so the key frame holds
    // parameter sets and picture data.
    if (t == 35 || t == 39) continue;
    if (t == 33) sps = u;
    key.insert(key.end(), {0, 0, 0, 1});
    key.insert(key.end(), u.begin(), u.end());
    // Types below 32 are slice data; stopping after the first one leaves later pictures out.
    if (t < 32) break;
  }
  ASSERT_FALSE(sps.empty());
  for (uint32_t enhanced : {0u, 1u}) {
    RtmpMuxPara para = Para(4096, 0, 5, 0);
    para.dwEnhanced = enhanced;
    Packer p(para);
    ASSERT_EQ(p.Frame(0, key, 0), RTMPMUX_OK);
    auto m = p.Messages();
    ASSERT_EQ(m.size(), 2u);
    const Bytes head = enhanced ? Bytes{0x90, 'h', 'v', 'c', '1'} : Bytes{0x1C, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(m[0].data.begin(), m[0].data.begin() + 5), head);
    // Both heads happen to be 5 bytes long, so the decoder configuration record starts at the same
    // offset.
    const uint8_t* rec = m[0].data.data() + 5;
    EXPECT_EQ(rec[0], 1);
    // The SPS has a 2-byte unit header and one byte of ids before its profile byte, which makes it
    // sps[3].
    EXPECT_EQ(rec[1], sps[3]) << "profile space, tier and profile of the SPS";
    EXPECT_NE(rec[12], 0) << "a level";
    EXPECT_EQ(rec[16] & 3, 1) << "4:2:0";
    // Three arrays, one each for VPS, SPS and PPS; the mask below removes the flag bits above the
    // unit type of the first.
    EXPECT_EQ(rec[22], 3);
    EXPECT_EQ(rec[23] & 0x3F, 32);
  }
}

TEST(RtmpMux, SequenceHeaderLongerThanAChunk) {
  // Parameter sets of 1023 bytes each: the header spans chunks of 128 bytes.
  Bytes big_sps(1023, 0x11), big_pps(1023, 0x22);
  big_sps[0] = 0x67, big_pps[0] = 0x68;
  Packer p(Para(128));
  ASSERT_EQ(p.Frame(0, AnnexB({big_sps, big_pps, {0x65, 0x88, 0x80}}), 7), RTMPMUX_OK);
  auto m = p.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].data.size(), 5u + 1023 + 1023 + 11);
  // One byte more makes the PPS 1024 bytes long, which is refused: 1023 is the largest size taken.
  big_pps.push_back(0x22);
  EXPECT_EQ(p.Frame(0, AnnexB({big_sps, big_pps, {0x65, 0x88, 0x80}}), 47), RTMPMUX_E_SET);
}

TEST(RtmpMux, RefusedInput) {
  Packer p(Para());
  EXPECT_EQ(p.Frame(0, Bytes{0, 0}, 0), RTMPMUX_E_DATA) << "too short";
  EXPECT_EQ(p.Frame(0, Bytes{1, 2, 3, 4, 5, 6}, 0), RTMPMUX_E_DATA) << "no start code";
  EXPECT_EQ(p.Frame(0, AnnexB({{0x65, 0x88}}), 0), RTMPMUX_E_DATA) << "a key frame without parameter sets";
  EXPECT_EQ(p.Frame(3, KeyFrame(), 0), RTMPMUX_E_CODEC);
  // After the failures nothing was written: the first message still is fmt 0.
  ASSERT_EQ(p.Frame(0, KeyFrame(), 100), RTMPMUX_OK);
  // The top two bits are the fmt. A refused frame that had advanced the chunk state would give fmt
  // 1 here.
  EXPECT_EQ(p.last()[0] >> 6, 0);
}

TEST(RtmpMux, Creation) {
  struct Row {
    const char* name;
    RtmpMuxPara para;
    uint32_t result;
  };
  RtmpMuxPara enhanced_agg = Para(4096, 2, 5, 0);
  enhanced_agg.dwEnhanced = 1;
  RtmpMuxPara enhanced_h264 = Para(4096, 0, 0x100, 0);
  enhanced_h264.dwEnhanced = 1;
  RtmpMuxPara enhanced_alaw = Para(4096, 0, 5, 0x7111);
  enhanced_alaw.dwEnhanced = 1;
  const Row kRows[] = {
      {"chunk 127", Para(127), RTMPMUX_E_NULL},      {"chunk 65537", Para(65537), RTMPMUX_E_NULL},
      {"chunk 128", Para(128), RTMPMUX_OK},          {"MPEG-2 video", Para(4096, 0, 2), RTMPMUX_E_CODEC},
      {"G.726", Para(4096, 0, 0x100, 0x7262), RTMPMUX_E_CODEC}, {"enhanced aggregate", enhanced_agg, RTMPMUX_E_CODEC},
      {"enhanced H.264", enhanced_h264, RTMPMUX_E_CODEC},       {"enhanced A-law", enhanced_alaw, RTMPMUX_E_CODEC},
  };
  for (const Row& r : kRows) {
    // The constructor expects the size query to succeed for these rows too, so the refusal has to
    // come from the create call.
    Packer p(r.para);
    EXPECT_EQ(p.create_result(), r.result) << r.name;
  }
  RtmpMuxPara para = Para();
  ASSERT_EQ(RTMPMux_GetMemSize(&para), RTMPMUX_OK);
  // The 8 spare bytes keep the block inside the vector once its start is moved by one.
  std::vector<uint8_t> mem(para.dwMemSize + 8);
  void* h = nullptr;
  para.pMem = mem.data() + 1;  // the context goes 8-aligned inside the block
  const uint32_t size = para.dwMemSize;
  // A block 8 bytes short must be refused, while the exact size must do even from an odd address,
  // so the reported size has to cover the alignment loss.
  para.dwMemSize = size - 8;
  EXPECT_EQ(RTMPMux_Create(&h, &para), RTMPMUX_E_MEMORY);
  para.dwMemSize = size;
  EXPECT_EQ(RTMPMux_Create(&h, &para), RTMPMUX_OK);
}

TEST(RtmpMux, AggregatesAcrossCalls) {
  // The second argument closes an aggregate at two video frames.
  Packer p(Para(128, 2));
  // A first frame that is not a key frame has no aggregate to go into.
  ASSERT_EQ(p.Frame(1, PFrame(), 0), RTMPMUX_OK);
  EXPECT_TRUE(p.last().empty());
  ASSERT_EQ(p.Frame(0, KeyFrame(200), 1000, 80), RTMPMUX_OK);
  EXPECT_EQ(p.flags() & RTMPMUX_OUT_AGGREGATE, 0u);
  const size_t header_bytes = p.last().size();  // the sequence header is complete, the aggregate open
  ASSERT_EQ(p.Frame(1, PFrame(150), 1040), RTMPMUX_OK);
  EXPECT_TRUE(p.last().empty()) << "the aggregate stays open below its count";
  ASSERT_EQ(p.Frame(2, Adts(50), 1000), RTMPMUX_OK);
  ASSERT_EQ(p.Frame(1, PFrame(150), 1080), RTMPMUX_OK);
  EXPECT_NE(p.flags() & RTMPMUX_OUT_AGGREGATE, 0u);
  ASSERT_EQ(p.Frame(1, PFrame(10), 1120), RTMPMUX_OK);
  ASSERT_EQ(p.Frame(1, PFrame(10), 1160), RTMPMUX_OK);
  EXPECT_GT(header_bytes, 0u);
  // What came out reads back as messages whose aggregates hold FLV tags.
  auto m = p.Messages();
  std::vector<uint8_t> types;
  for (const auto& x : m) types.push_back(x.type);
  // The first aggregate holds the frames at 1000 and 1040. The AAC sequence header goes out alone,
  // the next aggregate holds the audio at 1000, and the last one the frames at 1080 and 1120. The
  // frame at 1160 is still held back.
  EXPECT_EQ(types, (std::vector<uint8_t>{9, 22, 8, 22, 22}));
  auto tags = vt::test::RtmpMessagesToTags(m);
  ASSERT_EQ(tags.size(), 7u);
  EXPECT_EQ(tags[0].data[1], 0) << "the sequence header";
  EXPECT_EQ(tags[1].time, 1000u);
  // The last three bytes are the composition time of 80, big-endian.
  EXPECT_EQ(Bytes(tags[1].data.begin(), tags[1].data.begin() + 5), (Bytes{0x17, 0x01, 0, 0, 80}));
  EXPECT_EQ(tags[2].time, 1040u);
  EXPECT_EQ(tags[3].data, (Bytes{0xAF, 0x00, 0x12, 0x10}));
  EXPECT_EQ(tags[4].type, 8);
  EXPECT_EQ(tags[4].data.size(), 2u + 50);
  EXPECT_EQ(tags[5].time, 1080u);
  EXPECT_EQ(tags[6].time, 1120u);
  EXPECT_EQ(tags[6].stream_id, 1u);
  EXPECT_EQ(m[3].time, 1000u);
  EXPECT_EQ(m[4].time, 1080u) << "the aggregate's time is its first tag's";
  // At the end the open aggregate is closed and handed out.
  ASSERT_EQ(p.Flush(), RTMPMUX_OK);
  EXPECT_EQ(vt::test::RtmpMessagesToTags(p.Messages()).size(), 8u);
  // Frames at time 0 leave as messages of their own, outside aggregates.
  {
    Packer z(Para(128, 2));
    ASSERT_EQ(z.Frame(0, KeyFrame(), 0), RTMPMUX_OK);
    ASSERT_EQ(z.Frame(2, Adts(10), 0), RTMPMUX_OK);
    ASSERT_EQ(z.Frame(1, PFrame(), 40), RTMPMUX_OK);
    ASSERT_EQ(z.Frame(2, Adts(10), 23), RTMPMUX_OK);
    ASSERT_EQ(z.Flush(), RTMPMUX_OK);
    std::vector<uint8_t> types;
    for (const auto& x : z.Messages()) types.push_back(x.type);
    // Sequence header, key frame, AAC sequence header and the audio at 0 stand alone; only the
    // last two inputs share an aggregate, although the audio is the earlier of them.
    EXPECT_EQ(types, (std::vector<uint8_t>{9, 9, 8, 8, 22})) << "the audio at 23 joins the aggregate of the frame at 40";
  }
  // A reset drops the open aggregate and sends the AAC sequence header again.
  p.Reset(5000);
  ASSERT_EQ(p.Frame(0, KeyFrame(), 5000), RTMPMUX_OK);
  ASSERT_EQ(p.Frame(2, Adts(20), 5000), RTMPMUX_OK);
  EXPECT_NE(p.flags() & RTMPMUX_OUT_AAC_HEADER, 0u);
  Packer h(Para(128, 2, 5, 0));
  EXPECT_EQ(h.Frame(0, KeyFrame(), 0), RTMPMUX_E_CODEC) << "H.265 in aggregate mode";
}

TEST(RtmpMux, ResetRestartsTheDeltas) {
  Packer p(Para());
  ASSERT_EQ(p.Frame(0, KeyFrame(), 1000), RTMPMUX_OK);
  ASSERT_EQ(p.Frame(1, PFrame(), 1040), RTMPMUX_OK);
  p.Reset(90000);
  ASSERT_EQ(p.Frame(0, KeyFrame(), 90040), RTMPMUX_OK);
  auto m = p.Messages();
  ASSERT_EQ(m.size(), 5u);
  // The chunk stream goes on in fmt 1, so the receiver adds 90040 - 90000 = 40 to its own 1040 and
  // sees no jump. Message 3 is the repeated sequence header, which carries this delta ahead of its
  // key frame.
  EXPECT_EQ(m[3].time, 1040u + 40) << "the delta counts from the reset's time stamp";
  EXPECT_EQ(p.last()[0] >> 6, 1);
}

}  // namespace
