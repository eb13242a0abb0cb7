// The program-stream demuxer on streams with the maker's descriptors, PES
// private data, private units and multi-frame pictures, built byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Demux/IDMXPSDemux.h"
#include "IDemux.h"
#include "files.h"
#include "mpeg2_test_util.h"
#include "ps_fixture.h"

using namespace idmxtest;
using mpeg2test::B;
using mpeg2test::Bytes;
using mpeg2test::Cat;

namespace {

Bytes Basic(int y, int mo, int d, int h, int mi, int s, int ms, uint32_t version = 257, uint8_t kind = 0) {
  return {0x40,
          14,
          0x5A,
          0x56,
          uint8_t(version >> 8),
          uint8_t(version),
          uint8_t(y - 2000),
          uint8_t((mo << 4) | ((d >> 1) & 15)),
          uint8_t(((d & 1) << 7) | (h << 2) | (mi >> 4)),
          uint8_t(((mi & 15) << 4) | (s >> 2)),
          uint8_t(((s & 3) << 6) | 0x20 | (ms >> 5)),
          uint8_t((ms & 31) << 3),
          kind,
          0xFF,
          0xFF,
          0xFF};
}

Bytes VideoDesc(uint32_t w, uint32_t h, uint32_t ticks) {
  const uint32_t v = (ticks << 1) | 1;
  return {0x42, 14, 0x4D, 0x58, 0x27, 0x64, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h), 0x92, 0x40,
          0x17, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes AudioDesc(uint32_t channels, uint32_t rate, uint32_t bitrate) {
  const uint32_t r = (rate << 2) | 3, b = (bitrate << 2) | 3;
  return {0x43, 10, 0, 0, uint8_t(0x02 | ((channels - 1) & 1)), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r),
          uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b), 0xFF};
}

// PES header data: the PTS, then private bytes (stuffing when none), then the
// flag byte with the given boundary bits cleared.
Bytes Header(uint64_t pts90, const Bytes& priv, uint8_t cleared) {
  Bytes h = mpeg2test::TimeStamp(2, pts90);
  Bytes p = priv.empty() ? Bytes(5, 0xFF) : priv;
  h.insert(h.end(), p.begin(), p.end());
  h.push_back(uint8_t(0xFF & ~cleared));
  return h;
}

const uint8_t kPieceStart = 0x02, kPieceEnd = 0x01, kFrameEnd = 0x04;

Bytes PackWithValue(uint32_t v) { return mpeg2test::Pack({0xFF, 0xFF, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

const std::vector<TsPes>& Source() {
  static std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  return pes;
}

// Video and audio of the first half second with descriptors; the map before
// each key frame carries the time of that frame.
Bytes DescriptorStream(size_t frames) {
  Bytes out;
  uint32_t frame_number = 1000;
  size_t n = 0;
  for (const TsPes& p : Source()) {
    const bool video = p.stream_type == 0x1B;
    if (video && n++ == frames) break;
    if (video && p.key) {
      out = Cat({out, mpeg2test::Pack(),
                 mpeg2test::Map(Basic(2024, 2, 28, 23, 59, 59, 900),
                                {{0x1B, 0xE0, VideoDesc(320, 240, 3600)}, {0x0F, 0xC0, AudioDesc(1, 48000, 64000)}})});
    }
    out = Cat({out, PackWithValue(video ? frame_number++ : 0),
               mpeg2test::Pes(video ? 0xE0 : 0xC0, 0x80, Header(p.pts, {}, kPieceStart | kPieceEnd), p.es)});
  }
  return out;
}

TEST(PsDescriptors, TimesFrameNumbersAndRate) {
  const Bytes ps = DescriptorStream(12);
  const FeedResult r = FeedPs(ps, {});
  ASSERT_TRUE(r.errors.empty());
  std::vector<Frame> video, audio;
  for (const Frame& f : r.frames) (f.type == 0x1006 ? audio : video).push_back(f);
  ASSERT_EQ(video.size(), 12u);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(video[0].type, 0x1001u);
  EXPECT_EQ(video[0].abs.wYear, 2024);
  EXPECT_EQ(video[0].abs.wMonth, 2);
  EXPECT_EQ(video[0].abs.wDay, 28);
  EXPECT_EQ(video[0].abs.wMilliseconds, 900);
  bool crossed = false;
  const uint32_t first_ms = video[0].ts_ms;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].frame_num, 1000 + i);  // from the pack stuffing
    EXPECT_FLOAT_EQ(video[i].rate, 25.0f);    // from descriptor 0x42
    EXPECT_EQ(video[i].width, 320u);
    // The absolute time follows the time stamps from the key frame on.
    const uint32_t ms = 59900 + (video[i].ts_ms - first_ms);
    if (ms >= 60000) {
      crossed = true;
      EXPECT_EQ(video[i].abs.wDay, 29) << i;
      EXPECT_EQ(video[i].abs.wHour, 0) << i;
      EXPECT_EQ(video[i].abs.wSecond * 1000u + video[i].abs.wMilliseconds, ms - 60000) << i;
    } else {
      EXPECT_EQ(video[i].abs.wDay, 28) << i;
      EXPECT_EQ(video[i].abs.wSecond * 1000u + video[i].abs.wMilliseconds, ms) << i;
    }
  }
  EXPECT_TRUE(crossed);
  for (const Frame& a : audio) {
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.channels, 1u);
  }
  // However the input is cut.
  for (uint32_t seed : {3u, 11u}) {
    const FeedResult c = FeedPs(ps, CutsRandom(ps.size(), seed, 4096));
    ASSERT_EQ(c.frames.size(), r.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_TRUE(c.frames[i] == r.frames[i]) << i;
  }
}

// A private unit cut into self-contained pieces, one per PES.
Bytes PrivateUnit(uint16_t type, uint16_t sub, const Bytes& payload, uint8_t piece) {
  B u;
  u.be16(type).be16(uint32_t((8 + payload.size()) / 4)).be16(sub).u8(0x80).u8(0).u8(piece).u8(0xFF).be16(0);
  u.raw(payload);
  return u.b;
}

struct Notices {
  std::vector<uint32_t> codes;
  static void On(void* n, void* user) { static_cast<Notices*>(user)->codes.push_back(*static_cast<uint32_t*>(n)); }
};

TEST(PsDescriptors, PrivateUnitsOverSeveralPes) {
  const Bytes body1 = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, body2 = {'i', 'j', 'k', 'l'};
  const Bytes first = PrivateUnit(9, 0x1234, body1, 0);
  const Bytes later = PrivateUnit(9, 0x1234, {'m', 'n', 'o', 'p'}, 2);
  struct Case {
    const char* what;
    Bytes pes1, pes2;  // payloads of two PES behind one PTS
    bool handed_out;
    Bytes want;
  } cases[] = {
      {"continued", first, PrivateUnit(9, 0x1234, body2, 1), true, Cat({first, body2})},
      {"two units in one PES", Cat({first, PrivateUnit(9, 0x1234, body2, 1)}), later, true,
       Cat({first, body2, Bytes{'m', 'n', 'o', 'p'}})},
      {"other type inside", Cat({first, PrivateUnit(10, 0x1234, body2, 1)}), later, false, {}},
      {"4-byte unit inside", Cat({first, Bytes{0x00, 0x09, 0x00, 0x00}, PrivateUnit(9, 0x1234, body2, 1)}), later,
       false, {}},
  };
  for (const Case& c : cases) {
    const Bytes ps = Cat({mpeg2test::Pack(),
                          mpeg2test::Map(Basic(2024, 1, 1, 0, 0, 0, 0), {{0x1B, 0xE0, {}}, {0xBD, 0xBD, {}}}),
                          mpeg2test::Pack(), mpeg2test::Pes(0xBD, 0x80, Header(9000, {}, kPieceStart), c.pes1),
                          mpeg2test::Pack(), mpeg2test::Pes(0xBD, 0x80, Header(9000, {}, kPieceEnd), c.pes2)});
    IDMXPSDemux d;
    IdmxCreatePara p;
    std::memset(&p, 0, sizeof p);
    p.nSystemFormat = 2;
    p.nFlags = 0x04;
    ASSERT_EQ(d.Init(&p), 0u);
    Notices n;
    d.SetEventCallBack(&Notices::On, 0xFFFFFFFF, &n);
    uint32_t rem = 0;
    const uint32_t r = d.InputData(ps.data(), uint32_t(ps.size()), &rem);
    DemuxerFrameRecord rec;
    std::memset(&rec, 0, sizeof rec);
    if (c.handed_out) {
      ASSERT_EQ(r, 0u) << c.what;
      ASSERT_EQ(d.GetFrame(&rec), 0u);
      EXPECT_EQ(rec.nCodec, 0xBDBFu);
      EXPECT_EQ(rec.unInfo.priv.nPrivateType, 9u);
      EXPECT_EQ(Bytes(rec.pData, rec.pData + rec.nLength), c.want) << c.what;
    } else {
      EXPECT_NE(d.GetFrame(&rec), 0u) << c.what;
      EXPECT_EQ(std::count(n.codes.begin(), n.codes.end(), 0x01FF0007u), 1) << c.what;
    }
  }
}

TEST(PsDescriptors, MergeOfPrivatePieces) {
  struct Case {
    Bytes in;
    bool ok;
    Bytes out;
    uint32_t sub;
  } cases[] = {
      {PrivateUnit(9, 1, {1, 2, 3, 4}, 0), true, PrivateUnit(9, 1, {1, 2, 3, 4}, 0), 9},
      {Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), PrivateUnit(9, 1, {5, 6, 7, 8}, 1)}), true,
       Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {5, 6, 7, 8}}), 9},
      // A later unit with another head keeps all but its first four bytes.
      {Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {0, 9, 0, 1, 5, 6, 7, 8}}), true,
       Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {5, 6, 7, 8}}), 9},
      {Cat({PrivateUnit(21, 1, {1, 2, 3, 4}, 0), {0, 9, 0, 0}}), true,
       Cat({PrivateUnit(21, 1, {1, 2, 3, 4}, 0), {0, 9, 0, 0}}), 21},
      // A 4-byte later unit cannot show whether it continues the first.
      {Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {0, 9, 0, 0}, PrivateUnit(9, 1, {5, 6, 7, 8}, 1)}), false, {}, 0},
      {Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {0, 10, 0, 1, 5, 6, 7, 8}}), false, {}, 0},
      {Cat({PrivateUnit(9, 1, {1, 2, 3, 4}, 0), {0, 9, 0, 9, 1}}), false, {}, 0},
      {{0, 9, 0, 0, 0, 0}, false, {}, 0},
      {{0, 9}, false, {}, 0},
  };
  for (const Case& c : cases) {
    Bytes buf = c.in;
    buf.resize(buf.size() + 16, 0xAC);
    uint32_t len = uint32_t(c.in.size()), sub = 0;
    EXPECT_EQ(IdmxMergePrivatePieces(buf.data(), &len, &sub), c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), c.out);
      EXPECT_EQ(sub, c.sub);
    }
  }
}

// Multi-frame pictures of both versions: inner frames of two sizes and a
// missing one ("NULLDATA").
TEST(PsDescriptors, MultiFramePictures) {
  const Bytes big = Source()[0].es;  // 320x240
  bool ok = false;
  const Bytes small = vt::test::ReadFileBytes(vt::test::FixturePath("ps/i_160x120.h264"), &ok);
  ASSERT_TRUE(ok);
  const Bytes nulldata = {'N', 'U', 'L', 'L', 'D', 'A', 'T', 'A'};
  for (uint32_t version : {1u, 2u}) {
    auto mfi = [&](uint8_t seq, uint8_t sum) {
      const uint8_t b = uint8_t((version << 6) | (1 << 3) | (1 << 2));  // video, inner start and end, type I
      if (version == 1) return Bytes{0xFF, b, uint8_t((seq << 4) | sum), 0xFF, 0xFF};
      return Bytes{'Z', b, seq, sum, 'V'};
    };
    Bytes ps = Cat({mpeg2test::Pack(), mpeg2test::Map(Basic(2024, 3, 1, 12, 0, 0, 0, 258, 132),
                                                      {{0x1B, 0xE0, VideoDesc(320, 240, 3600)}})});
    const Bytes* inner[3] = {&big, &nulldata, &small};
    for (uint8_t s = 0; s < 3; ++s)
      ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, Header(9000, mfi(s, 3), kPieceStart), *inner[s])});
    ps = Cat({ps, mpeg2test::Pack(), mpeg2test::Pes(0xE0, 0x80, Header(12600, {}, kPieceStart), Source()[2].es)});
    const FeedResult r = FeedPs(ps, {});
    ASSERT_GE(r.frames.size(), 1u) << version;
    const Frame& f = r.frames[0];
    EXPECT_EQ(f.mfi_sum, 3u);
    // The missing picture adds nothing, not even its inner header.
    EXPECT_EQ(f.data.size(), 2 * 12 + big.size() + small.size()) << version;
    EXPECT_EQ(f.data[2], 0);
    EXPECT_EQ(f.data[12 + big.size() + 2], 2);
    ASSERT_EQ(f.mfi_widths.size(), 3u);
    EXPECT_EQ(f.mfi_widths[0], 320);
    // Version 2 lays each announced picture out with the stream's size; the
    // pictures present are then measured.
    EXPECT_EQ(f.mfi_widths[1], version == 2 ? 320 : 0);
    EXPECT_EQ(f.mfi_widths[2], 160);
    if (version == 1) {
      EXPECT_EQ(f.mfi_lefts[2], 320u);
      EXPECT_EQ(f.width, 960u);  // the first picture's width times the sum
      EXPECT_EQ(f.mfi_total_width, 960u);
    }
  }
}

TEST(PsDescriptors, StreamTable) {
  void* h = CreatePs(0);
  ASSERT_NE(h, nullptr);
  StreamInfoTable* t = new StreamInfoTable();
  EXPECT_EQ(IDMX_GetStreamInfo(h, t), 0x80000007u);  // no parser yet
  const Bytes ps = DescriptorStream(3);
  IdmxInputData in = {ps.data(), uint32_t(ps.size()), 0};
  IDMX_InputData(h, &in);
  ASSERT_EQ(IDMX_GetStreamInfo(h, t), 0u);
  ASSERT_EQ(t->nCount, 2u);
  const StreamInfoEntry& v = t->astEntry[0];
  EXPECT_EQ(v.nStreamId, 0xE0u);
  EXPECT_EQ(v.nCodec, 0x100u);
  EXPECT_EQ(v.nKind, 1u);
  EXPECT_EQ(v.nDescriptorBits & 1u, 1u);
  EXPECT_EQ(v.u.video.wWidth, 320);
  EXPECT_EQ(v.u.video.wHeight, 240);
  EXPECT_FLOAT_EQ(v.u.video.fFrameRate, 25.0f);
  EXPECT_EQ(v.u.video.nFrameInterval, 40u);
  EXPECT_EQ(v.u.video.nFlags, 0x20u);  // byte 10 0x92: the field flag is set
  const StreamInfoEntry& a = t->astEntry[1];
  EXPECT_EQ(a.nStreamId, 0xC0u);
  EXPECT_EQ(a.nCodec, 0x2001u);
  EXPECT_EQ(a.nKind, 2u);
  EXPECT_EQ(a.u.audio.wChannels, 1);
  EXPECT_EQ(a.u.audio.wBitsPerSample, 16);
  EXPECT_EQ(a.u.audio.nSampleRate, 48000u);
  EXPECT_EQ(a.u.audio.nBitRate, 64000u);
  EXPECT_EQ(IDMX_GetStreamInfo(h, nullptr), 0x80000001u);
  delete t;
  EXPECT_EQ(IDMX_Destroy(h), 0u);
}

// Packet parsing: one packet per call, described without frame assembly.
TEST(PsDescriptors, ParsePacket) {
  const Bytes ps = DescriptorStream(4);
  IDMXPSDemux d;
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nSystemFormat = 2;
  ASSERT_EQ(d.Init(&p), 0u);
  size_t off = 0;
  std::vector<PsPacketInfo> info;
  while (off < ps.size()) {
    IdmxInputData in = {ps.data() + off, uint32_t(ps.size() - off), 0};
    PsPacketInfo pi;
    std::memset(&pi, 0xEE, sizeof pi);  // fields of other kinds stay as left
    const uint32_t r = d.ParsePacket(&in, &pi);
    if (r == 0x80000002) break;
    ASSERT_LE(r, 1u);
    ASSERT_GT(in.nSize - in.nRemaining, 0u);
    off += in.nSize - in.nRemaining;
    info.push_back(pi);
  }
  ASSERT_GT(info.size(), 6u);
  EXPECT_EQ(info[0].nNewFrame, 0u);  // never on the first call
  EXPECT_EQ(info[0].nCodec, 0x100u);
  EXPECT_EQ(info[0].nFrameType, 0x1001u);
  EXPECT_EQ(info[0].wWidth, 320);
  EXPECT_EQ(info[0].stAbsTime.wYear, 2024);
  EXPECT_EQ(info[0].stAbsTime.wMilliseconds, 900);
  EXPECT_FLOAT_EQ(info[0].fFrameRate, 25.0f);
  EXPECT_EQ(info[0].nFrameNum, 1000u);
  for (size_t i = 1; i < info.size(); ++i) {
    // Audio packets end their frame by mark: the packet after one is new.
    if (info[i - 1].nCodec == 0x2001) {
      EXPECT_EQ(info[i].nNewFrame, 1u) << i;
    }
    if (info[i].nCodec == 0x2001) {
      EXPECT_EQ(info[i].stAudio.nSampleRate, 48000u);
      EXPECT_EQ(info[i].stAudio.nStreamId, 0xC0u);
      EXPECT_EQ(info[i].stAbsTime.wYear, 0xEEEE);  // no time slot written
    }
  }
  IdmxInputData none = {nullptr, 0, 0};
  PsPacketInfo pi;
  EXPECT_EQ(d.ParsePacket(&none, &pi), 0x80000001u);
}

TEST(PsDescriptors, MediaHeaderAtTheStart) {
  const Bytes body = DescriptorStream(3);
  Bytes header(40, 0);
  std::memcpy(header.data(), "IMVZ", 4);
  const FeedResult plain = FeedPs(body, {});
  // A header naming a codec is consumed; one naming none is parsed as data.
  header[10] = 0x00;
  header[11] = 0x01;
  const FeedResult with = FeedPs(Cat({header, body}), {5, 39, 41});
  header[11] = 0;
  const FeedResult zero = FeedPs(Cat({header, body}), {});
  ASSERT_EQ(with.frames.size(), plain.frames.size());
  ASSERT_EQ(zero.frames.size(), plain.frames.size());
  for (size_t i = 0; i < plain.frames.size(); ++i) {
    EXPECT_TRUE(with.frames[i] == plain.frames[i]);
    EXPECT_TRUE(zero.frames[i] == plain.frames[i]);
  }
}

// A header whose last bytes happen to begin a video PES that would swallow
// the stream map and the first key frame behind it if the header were read
// as stream data. However the calls cut the header, it is consumed as when
// it comes in one piece.
TEST(PsDescriptors, MediaHeaderOverSeveralCalls) {
  const Bytes body = DescriptorStream(3);
  Bytes header(40, 0);
  std::memcpy(header.data(), "IMVZ", 4);
  header[4] = 0x02;
  header[5] = 0x01;
  header[8] = 0x02;   // program stream
  header[10] = 0x00;  // H.264
  header[11] = 0x01;
  const uint8_t pes[] = {0, 0, 1, 0xE0, 0x01, 0x00};
  std::memcpy(header.data() + 34, pes, sizeof pes);
  const FeedResult plain = FeedPs(body, {});
  ASSERT_FALSE(plain.frames.empty());
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{{}, {1}, {4}, {12}, {39}, {3, 20, 39}}) {
    const FeedResult fed = FeedPs(Cat({header, body}), cuts);
    EXPECT_FALSE(fed.stalled);
    ASSERT_EQ(fed.frames.size(), plain.frames.size()) << "first cut at " << (cuts.empty() ? 0 : cuts[0]);
    for (size_t i = 0; i < plain.frames.size(); ++i) EXPECT_TRUE(fed.frames[i] == plain.frames[i]) << i;
  }
}

}  // namespace
