// The FLV packer byte for byte: tags and their back pointers, the sequence
// headers, enhanced tags, audio gating and the end output with onMetaData.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "es_split.h"
#include "files.h"
#include "flv_mux.h"
#include "flv_rtmp.h"

namespace {

using vt::test::Bytes;
using vt::test::FlvTag;

// The low five bits of the first byte give the unit type: 7 SPS, 8 PPS, 5 IDR slice, 1 other
// slice. SPS bytes 1 to 3 return in the sequence header.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const uint8_t kPps[] = {0x68, 0xEB, 0xE3, 0xCB};
const uint8_t kIdr[] = {0x65, 0x88, 0x84, 0x00, 0x33};
const uint8_t kSlice[] = {0x41, 0x9A, 0x02};

Bytes Unit(const uint8_t* p, size_t n, bool four = true) {
  Bytes u = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  u.insert(u.end(), p, p + n);
  return u;
}

// The types are the MPEG-TS stream types of H.264 and AAC. The frame interval counts 90 kHz ticks:
// 90000 / 3600 gives the 25 of the framerate entry in onMetaData.
FlvMuxPara H264Aac() {
  FlvMuxPara p{};
  p.dwStreamFlags = FLVMUX_STREAM_VIDEO | FLVMUX_STREAM_AUDIO;
  p.dwVideoType = 0x1B;
  p.dwAudioType = 0x0F;
  p.dwWidth = 320;
  p.dwHeight = 240;
  p.dwFrameInterval = 3600;
  p.dwChannels = 2;
  p.dwSampleRate = 44100;
  p.dwAudioBitRate = 128000;
  p.dwBitsPerSample = 16;
  return p;
}

// Owns the memory of one FLV packer and gathers what it writes. Frame splits a picture into calls,
// Call appends to out_, and Flush moves the output to stream_, which Tags parses from its start.
// The handle refers to a context inside mem_, so mem_ must not be resized after creation.
class Packer {
 public:
  explicit Packer(const FlvMuxPara& para, uint32_t enhanced = 0) : hevc_(para.dwVideoType == 0x24) {
    uint32_t size = 0;
    EXPECT_EQ(FLVMux_GetMemSize(&size), FLVMUX_OK);
    mem_.resize(size);
    FlvMuxCreatePara cp{};
    cp.dwMemSize = size;
    cp.pMem = mem_.data();
    cp.stPara = para;
    cp.dwEnhanced = enhanced;
    create_ = FLVMux_Create(&cp, &h_);
    out_.resize(1 << 20);
  }
  uint32_t create_result() const { return create_; }
  void* handle() const { return h_; }

  // One call; the output of every call is kept in order.
  uint32_t Call(uint32_t kind, const Bytes& data, uint32_t time, bool first = false, bool last = false,
                int32_t cts = 0, uint32_t cap = 0) {
    FlvMuxFrame f{};
    f.dwKind = kind;
    f.dwFirstPiece = first;
    f.dwLastPiece = last;
    f.dwKey = kind == 3;
    f.dwTimeStamp = time;
    f.nCompTime = cts;
    f.pData = data.data();
    f.dwDataLen = uint32_t(data.size());
    f.pOut = out_.data();
    // dwOutLen goes in as the number of bytes already in pOut and comes back as the new fill, so
    // the pieces of a frame follow one another in out_.
    f.dwOutLen = fill_;
    f.dwOutCap = cap ? cap : uint32_t(out_.size());
    const uint32_t r = FLVMux_Process(h_, &f);
    fill_ = f.dwOutLen;
    // Video stays in out_ until its last piece; audio and private data come whole in one call. A
    // failed call is flushed too, so bytes it reported would show up in stream_.
    if (last || kind >= 4) Flush();
    return r;
  }
  // A whole frame, one call per unit as the muxer class makes them.
  void Frame(uint32_t kind, const std::vector<Bytes>& units, uint32_t time, int32_t cts = 0) {
    for (size_t i = 0; i < units.size(); ++i) {
      // dwFirstPiece belongs to the first unit after the parameter sets: with SPS, PPS and IDR,
      // LastSet gives 1 and unit 2 is marked. Without sets it gives size_t(-1), and adding 1 wraps
      // to 0.
      ASSERT_EQ(Call(kind, units[i], time, !IsSet(units[i]) && i == LastSet(units) + 1, i + 1 == units.size(), cts),
                FLVMUX_OK);
    }
  }
  Bytes Header() {
    // The end output goes to a buffer of its own and does not mix with stream_.
    Bytes h(512);
    FlvMuxFrame f{};
    f.dwHeader = 1;
    f.pOut = h.data();
    f.dwOutCap = uint32_t(h.size());
    EXPECT_EQ(FLVMux_Process(h_, &f), FLVMUX_OK);
    h.resize(f.dwOutLen);
    return h;
  }
  const Bytes& stream() const { return stream_; }
  std::vector<FlvTag> Tags() const {
    std::vector<FlvTag> tags;
    EXPECT_TRUE(vt::test::WalkFlvTags(stream_, false, &tags));
    return tags;
  }

 private:
  bool IsSet(const Bytes& u) const {
    // A 1 in the third byte means a three-byte start code, so the NAL header is at 3; else it is
    // at 4. Types 32 to 34 are the VPS, SPS and PPS of H.265.
    const uint8_t b = u[u[2] == 1 ? 3 : 4];
    return hevc_ ? (((b >> 1) & 0x3F) >= 32 && ((b >> 1) & 0x3F) <= 34) : ((b & 0x1F) == 7 || (b & 0x1F) == 8);
  }
  size_t LastSet(const std::vector<Bytes>& units) const {
    size_t last = size_t(-1);
    for (size_t i = 0; i < units.size() && IsSet(units[i]); ++i) last = i;
    return last;
  }
  void Flush() {
    stream_.insert(stream_.end(), out_.begin(), out_.begin() + fill_);
    fill_ = 0;
  }
  bool hevc_;
  std::vector<uint8_t> mem_;
  void* h_ = nullptr;
  uint32_t create_ = 0;
  Bytes out_;
  uint32_t fill_ = 0;
  Bytes stream_;
};

Bytes Be(uint32_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

TEST(FlvMux, H264KeyFrameGivesSequenceHeaderAndOneTagWithTheSets) {
  Packer p(H264Aac());
  // The PPS has a three-byte start code, yet each unit must come out with a four-byte length.
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps, false), Unit(kIdr, sizeof kIdr)}, 1000);
  auto tags = p.Tags();
  ASSERT_EQ(tags.size(), 2u);
  // 17 00 00 00 00, version 1, SPS bytes 1-3, FF E1, SPS, 01, PPS.
  Bytes seq = {0x17, 0, 0, 0, 0, 1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, sizeof kSps};
  // In FF the low two bits, 3, mean four-byte unit lengths; in E1 the low five bits mean one SPS.
  seq.insert(seq.end(), kSps, kSps + sizeof kSps);
  seq.insert(seq.end(), {0x01, 0, sizeof kPps});
  seq.insert(seq.end(), kPps, kPps + sizeof kPps);
  EXPECT_EQ(tags[0].type, 9);
  EXPECT_EQ(tags[0].data, seq);
  // The first back pointer counts the onMetaData tag, which is made last but stands before the
  // stream in the file.
  EXPECT_EQ(tags[0].back, FLVMUX_METADATA_TAG_SIZE);
  Bytes frame = {0x17, 0x01, 0, 0, 0};
  for (auto [p0, n] : {std::pair{kSps, sizeof kSps}, {kPps, sizeof kPps}, {kIdr, sizeof kIdr}}) {
    Bytes len = Be(uint32_t(n), 4);
    frame.insert(frame.end(), len.begin(), len.end());
    frame.insert(frame.end(), p0, p0 + n);
  }
  EXPECT_EQ(tags[1].data, frame);
  // 11 bytes of tag header and 28 of data make 39; the back pointer itself is not counted.
  EXPECT_EQ(tags[1].back, 11 + seq.size());
  EXPECT_EQ(tags[1].time, 0u) << "video counts from its first frame";
}

TEST(FlvMux, CompositionTimeAndDecodeTimeOfReorderedFrames) {
  Packer p(H264Aac());
  // The time passed in is the decode time. 920, 960 and 1000 become 0, 40 and 80, and the
  // composition offset goes into the tag as it is, -40 as FF FF D8.
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 920, 80);
  p.Frame(1, {Unit(kSlice, sizeof kSlice)}, 960, 160);
  p.Frame(0, {Unit(kSlice, sizeof kSlice)}, 1000, -40);
  auto tags = p.Tags();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1].time, 0u);
  EXPECT_EQ(Bytes(tags[1].data.begin() + 2, tags[1].data.begin() + 5), (Bytes{0, 0, 80}));
  EXPECT_EQ(tags[2].time, 40u);
  EXPECT_EQ(tags[2].data[0], 0x27);
  EXPECT_EQ(Bytes(tags[2].data.begin() + 2, tags[2].data.begin() + 5), (Bytes{0, 0, 160}));
  EXPECT_EQ(tags[3].time, 80u);
  EXPECT_EQ(Bytes(tags[3].data.begin() + 2, tags[3].data.begin() + 5), (Bytes{0xFF, 0xFF, 0xD8})) << "signed 24 bits";
}

TEST(FlvMux, DelimiterWritesNothing) {
  Packer p(H264Aac());
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 0);
  const size_t before = p.stream().size();
  const uint8_t aud[] = {0x09, 0x10};
  // Type 9 is the H.264 delimiter. It is the whole frame here, with both piece flags set, and
  // still no empty tag may appear.
  ASSERT_EQ(p.Call(1, Unit(aud, 2), 40, true, true), FLVMUX_OK);
  EXPECT_EQ(p.stream().size(), before);
}

TEST(FlvMux, ParameterSetsUpTo1023Bytes) {
  Bytes pps(1023, 0x5A);
  pps[0] = 0x68;
  Packer p(H264Aac());
  EXPECT_EQ(p.Call(3, Unit(pps.data(), pps.size()), 0), FLVMUX_OK) << "a larger set than 100 bytes is kept";
  pps.push_back(0x5A);
  EXPECT_EQ(p.Call(3, Unit(pps.data(), pps.size()), 0), FLVMUX_E_ROOM);
  Bytes sps(1024, 0x11);
  sps[0] = 0x67;
  EXPECT_EQ(p.Call(3, Unit(sps.data(), sps.size()), 0), FLVMUX_E_ROOM);
}

TEST(FlvMux, AudioGatesAndAacSequenceHeader) {
  const Bytes raw = {0x21, 0x10, 0x04, 0x60};
  {
    // With video, audio waits for the first video sequence header.
    Packer p(H264Aac());
    // The dropped frame reports success and must not start the clock: the 40 expected below is
    // 1040 minus the video's 1000.
    ASSERT_EQ(p.Call(4, raw, 0), FLVMUX_OK);
    EXPECT_TRUE(p.stream().empty());
    p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 1000);
    ASSERT_EQ(p.Call(4, raw, 1040), FLVMUX_OK);
    auto tags = p.Tags();
    ASSERT_EQ(tags.size(), 4u);
    // 12 10 in bits: object type 2 in five bits, rate index 4 in four, channel count 2 in four,
    // then three zeros.
    EXPECT_EQ(tags[2].data, (Bytes{0xAF, 0x00, 0x12, 0x10})) << "AAC LC, 44100 Hz, stereo";
    EXPECT_EQ(tags[3].data, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x04, 0x60}));
    EXPECT_EQ(tags[3].time, 40u) << "audio on the video's clock";
  }
  {
    // Without video, audio is written from its first frame.
    FlvMuxPara para = H264Aac();
    para.dwStreamFlags = FLVMUX_STREAM_AUDIO;
    para.dwVideoType = 0;
    Packer p(para);
    ASSERT_EQ(p.Call(4, raw, 500), FLVMUX_OK);
    ASSERT_EQ(p.Call(4, raw, 523), FLVMUX_OK);
    auto tags = p.Tags();
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].back, FLVMUX_METADATA_TAG_SIZE);
    EXPECT_EQ(tags[2].time, 23u);
    const Bytes h = p.Header();
    // The last back pointer takes the first four bytes, so the flags byte of the FLV header is at
    // 4 + 4.
    EXPECT_EQ(h[4 + 4], 0x04) << "audio flag alone";
  }
}

TEST(FlvMux, AacRateChangeWritesANewSequenceHeader) {
  FlvMuxPara para = H264Aac();
  para.dwStreamFlags = FLVMUX_STREAM_AUDIO;
  Packer p(para);
  FlvMuxFrame f{};
  const Bytes raw = {0x21, 0x10};
  ASSERT_EQ(p.Call(4, raw, 0), FLVMUX_OK);
  para.dwSampleRate = 48000;
  ASSERT_EQ(FLVMux_SetPara(p.handle(), &para), FLVMUX_OK);
  ASSERT_EQ(p.Call(4, raw, 21), FLVMUX_OK);
  auto tags = p.Tags();
  ASSERT_EQ(tags.size(), 4u);
  // Rate index 3 for 48000 Hz turns 12 10 into 11 90. The other tags are the first sequence header
  // and the two frames.
  EXPECT_EQ(tags[2].data, (Bytes{0xAF, 0x00, 0x11, 0x90}));
  (void)f;
}

TEST(FlvMux, G711Tag) {
  FlvMuxPara para = H264Aac();
  para.dwStreamFlags = FLVMUX_STREAM_AUDIO;
  para.dwAudioType = 0x90;
  para.dwSampleRate = 8000;
  para.dwChannels = 0;  // one channel
  para.dwBitsPerSample = 8;
  Packer p(para);
  ASSERT_EQ(p.Call(4, Bytes(160, 0xD5), 0), FLVMUX_OK);
  auto tags = p.Tags();
  // G.711 has no sequence header, so one frame is one tag: a format byte, then the 160 samples.
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].data[0], 0x74) << "format 7, rate index 1, 8 bits, mono";
  EXPECT_EQ(tags[0].data.size(), 161u);
  para.dwAudioType = 0x91;
  Packer q(para);
  EXPECT_EQ(q.Call(4, Bytes(160, 0xFF), 0), FLVMUX_E_KIND);
}

TEST(FlvMux, PrivateTagTakesTheLatestVideoTime) {
  Packer p(H264Aac());
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 100);
  p.Frame(1, {Unit(kSlice, sizeof kSlice)}, 140);
  // The 150 passed here is not used: the tag gets 40, the last picture's 140 less the first
  // picture's 100.
  ASSERT_EQ(p.Call(5, Bytes{0, 7, 0, 3, 1, 2, 3, 4}, 150), FLVMUX_OK);
  auto tags = p.Tags();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[3].type, 0xBF);
  EXPECT_EQ(tags[3].time, 40u);
  EXPECT_EQ(tags[3].data, (Bytes{0, 7, 0, 3, 1, 2, 3, 4}));
  EXPECT_EQ(p.Call(6, Bytes{1}, 0), FLVMUX_E_KIND);
}

TEST(FlvMux, EndOutputClosesTheChainAndDescribesTheStream) {
  Packer p(H264Aac());
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 0);
  p.Frame(1, {Unit(kSlice, sizeof kSlice)}, 2040);
  const Bytes h = p.Header();
  ASSERT_EQ(h.size(), size_t(FLVMUX_HEADER_OUTPUT_SIZE));
  auto tags = p.Tags();
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), Be(uint32_t(11 + tags.back().data.size()), 4)) << "last back pointer";
  EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 17), (Bytes{'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
  // The onMetaData tag: 279 bytes, data size 268, a string and an ECMA array of 12.
  std::vector<FlvTag> meta;
  // Starts at 13, four bytes before the tag: as with stream_, the walker's input begins with a
  // back pointer, here the zero one after the nine-byte FLV header.
  ASSERT_TRUE(vt::test::WalkFlvTags(Bytes(h.begin() + 13, h.end()), false, &meta));
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].type, 18);
  ASSERT_EQ(meta[0].data.size(), 268u);
  const Bytes& d = meta[0].data;
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 13), (Bytes{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}));
  EXPECT_EQ(Bytes(d.begin() + 13, d.begin() + 18), (Bytes{8, 0, 0, 0, 12}));
  struct Entry {
    const char* name;
    double number;  // -1: a boolean true, -2: false
  };
  // Name lengths and names take 146 bytes, eleven numbers 99 and the boolean 2; with 18 before and
  // 3 after, that is the 268 above. The duration 2.04 is the last picture's 2040 ms in seconds.
  const Entry kEntries[] = {{"duration", 2.04},      {"width", 320},          {"height", 240},
                            {"videodatarate", 2048}, {"framerate", 25},       {"videocodecid", 7},
                            {"audiodatarate", 128000}, {"audiosamplerate", 44100}, {"audiosamplesize", 16},
                            {"stereo", -1},          {"audiocodecid", 10},    {"filesize", 0}};
  size_t at = 18;
  for (const Entry& e : kEntries) {
    const size_t n = std::strlen(e.name);
    ASSERT_EQ(size_t((d[at] << 8) | d[at + 1]), n);
    EXPECT_EQ(std::string(d.begin() + long(at + 2), d.begin() + long(at + 2 + n)), e.name);
    at += 2 + n;
    if (e.number < 0) {
      EXPECT_EQ(d[at], 1);
      EXPECT_EQ(d[at + 1], e.number == -1 ? 1 : 0) << e.name;
      at += 2;
    } else {
      EXPECT_EQ(d[at], 0);
      uint64_t bits = 0;
      // AMF0 doubles are big-endian; gathering the bits in an integer first makes the host's byte
      // order irrelevant.
      for (int i = 1; i <= 8; ++i) bits = (bits << 8) | d[at + i];
      double v;
      std::memcpy(&v, &bits, 8);
      EXPECT_DOUBLE_EQ(v, e.number) << e.name;
      at += 9;
    }
  }
  EXPECT_EQ(Bytes(d.begin() + long(at), d.end()), (Bytes{0, 0, 9}));
}

TEST(FlvMux, FailedCallKeepsTheTagsItCompleted) {
  Packer p(H264Aac());
  p.Frame(3, {Unit(kSps, sizeof kSps), Unit(kPps, sizeof kPps), Unit(kIdr, sizeof kIdr)}, 0);
  const size_t before = p.stream().size();
  // The tag needs 27 bytes: 4 back pointer, 11 header, 5 video, 4 length, 3 slice. With room for
  // 20 it has to fail whole, and the same call then succeeds with the full buffer.
  EXPECT_EQ(p.Call(1, Unit(kSlice, sizeof kSlice), 40, true, true, 0, 20), FLVMUX_E_ROOM);
  EXPECT_EQ(p.stream().size(), before);
  EXPECT_EQ(p.Call(1, Unit(kSlice, sizeof kSlice), 40, true, true), FLVMUX_OK);
  EXPECT_EQ(p.Tags().size(), 3u);
}

// H.265 units from the committed stream: VPS, SPS, PPS and the first picture.
std::vector<Bytes> HevcKeyUnits() {
  std::vector<Bytes> out;
  for (const auto& u : vt::test::NalPayloads(vt::test::ReadFileBytes(vt::test::FixturePath("mux/big.hevc")))) {
    const uint32_t t = (u[0] >> 1) & 0x3F;
    // Drops delimiters and prefix SEI, types 35 and 39, which leaves the four units that the test
    // picks by index.
    if (t == 35 || t == 39) continue;
    out.push_back(Unit(u.data(), u.size()));
    if (t < 32) break;
  }
  return out;
}

TEST(FlvMux, HevcTagsLegacyAndEnhanced) {
  const std::vector<Bytes> units = HevcKeyUnits();
  ASSERT_EQ(units.size(), 4u);
  FlvMuxPara para = H264Aac();
  para.dwVideoType = 0x24;
  struct Row {
    uint32_t enhanced;
    Bytes seq_head, key_head, inter_head;
  };
  // Legacy tags use codec 12, the C of 1C and 2C. In enhanced ones the top bit is set, the next
  // three give the frame type and the low four the packet type: 0 for the sequence header, 1 for a
  // frame with composition time.
  const Row kRows[] = {
      {0, {0x1C, 0, 0, 0, 0}, {0x1C, 0x01, 0, 0, 40}, {0x2C, 0x01, 0, 0, 0}},
      {1, {0x90, 'h', 'v', 'c', '1'}, {0x91, 'h', 'v', 'c', '1', 0, 0, 40}, {0xA1, 'h', 'v', 'c', '1', 0, 0, 0}},
  };
  for (const Row& r : kRows) {
    Packer p(para, r.enhanced);
    ASSERT_EQ(p.create_result(), FLVMUX_OK);
    p.Frame(3, units, 1000, 40);
    const uint8_t trail[] = {0x02, 0x01, 0xD0, 0x10};
    p.Frame(1, {Unit(trail, sizeof trail)}, 1040);
    p.Frame(3, units, 1080, 40);
    auto tags = p.Tags();
    // Each key frame brings a sequence header, so three frames give five tags.
    ASSERT_EQ(tags.size(), 5u);
    const size_t hl = r.seq_head.size();
    EXPECT_EQ(Bytes(tags[0].data.begin(), tags[0].data.begin() + long(hl)), r.seq_head);
    EXPECT_EQ(Bytes(tags[1].data.begin(), tags[1].data.begin() + long(r.key_head.size())), r.key_head);
    EXPECT_EQ(Bytes(tags[2].data.begin(), tags[2].data.begin() + long(r.inter_head.size())), r.inter_head);
    // The record takes profile, tier, level and flags from the SPS (its
    // bytes after the NAL header and the first byte, emulation bytes dropped).
    Bytes rbsp;
    // Skips the four-byte start code and the two-byte NAL header.
    for (size_t i = 4 + 2; i < units[1].size(); ++i) {
      if (i >= 2 && units[1][i] == 3 && units[1][i - 1] == 0 && units[1][i - 2] == 0) continue;
      rbsp.push_back(units[1][i]);
    }
    EXPECT_EQ(tags[0].data[hl], 1);
    // Twelve bytes: 1 for profile space, tier and profile, 4 of compatibility flags, 6 of
    // constraint flags and 1 for the level.
    EXPECT_EQ(Bytes(tags[0].data.begin() + long(hl) + 1, tags[0].data.begin() + long(hl) + 13),
              Bytes(rbsp.begin() + 1, rbsp.begin() + 13));
    // The second sequence header takes the time of the video tag before it.
    EXPECT_EQ(tags[3].time, tags[2].time);
    EXPECT_EQ(tags[3].data[hl + 22], 3) << "three arrays";
    // H.265 frame tags carry no parameter sets.
    EXPECT_EQ(tags[4].data.size(), r.key_head.size() + 4 + units[3].size() - 4);
  }
  FlvMuxCreatePara cp{};
  std::vector<uint8_t> mem(8192);
  cp.dwMemSize = uint32_t(mem.size());
  cp.pMem = mem.data();
  cp.stPara = H264Aac();
  cp.dwEnhanced = 1;
  void* h = nullptr;
  EXPECT_EQ(FLVMux_Create(&cp, &h), FLVMUX_E_KIND) << "enhanced needs H.265";
}

TEST(FlvMux, CreationChecksTheContextFits) {
  uint32_t size = 0;
  ASSERT_EQ(FLVMux_GetMemSize(&size), FLVMUX_OK);
  EXPECT_EQ(FLVMux_GetMemSize(nullptr), FLVMUX_E_NULL);
  std::vector<uint8_t> mem(size + 16);
  FlvMuxCreatePara cp{};
  cp.stPara = H264Aac();
  void* h = nullptr;
  // The block given misaligned by one byte: the context is placed 8-aligned inside and
  // must still fit.
  cp.pMem = mem.data() + 1;
  // Reaching the next multiple of 8 from one past it costs 7 bytes; size - 8 then leaves too
  // little, while the reported size covers the shift.
  cp.dwMemSize = size - 8;
  EXPECT_EQ(FLVMux_Create(&cp, &h), FLVMUX_E_NULL);
  cp.dwMemSize = size;
  EXPECT_EQ(FLVMux_Create(&cp, &h), FLVMUX_OK);
}

}  // namespace
