// PS and TS muxer classes through IMux: header, units across calls,
// splitting choices, MFI blocks, tracks, delimiters, private units and the
// encryption declaration.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "imux.h"
#include "mpeg2_feed.h"
#include "ts_muxer.h"
#include "veltrane.h"

namespace {

using vt::test::Bytes;
using vt::test::FeedConfig;
using vt::test::MuxFeed;

// The length counts the 5-byte prefix, so Nal(0x65, 300) is 300 bytes in all and a length below 5
// would cut the start code or header. The default fill has no zero byte, so no further start code
// appears inside the unit.
Bytes Nal(uint8_t header, size_t len, uint8_t fill = 0x5A) {
  Bytes b{0, 0, 0, 1, header};
  b.resize(len, fill);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// PES packets of a program stream with their flag byte (last header byte).
struct PsPes {
  // b6 is byte 6 of the packet, which holds the scrambling control bits (mask 0x30).
  uint8_t id, b6, flag;
  size_t payload;
};
std::vector<PsPes> PsPackets(const Bytes& ps) {
  std::vector<PsPes> out;
  size_t i = 0;
  while (i + 4 <= ps.size() && !(ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1)) ++i;
  while (i + 6 <= ps.size()) {
    uint8_t code = ps[i + 3];
    size_t len = code == 0xBA ? 14 + (ps[i + 13] & 7) : 6 + ((ps[i + 4] << 8) | ps[i + 5]);
    // Pack header, system header and stream map have no PES header, so the offsets below would
    // misread them.
    if (code != 0xBA && code != 0xBB && code != 0xBC) {
      size_t hdl = ps[i + 8];
      // With no optional header bytes, hdl is 0 and the flag read is the length byte itself, hence
      // 0. The payload is what remains after the 9 fixed bytes and hdl.
      out.push_back({code, ps[i + 6], ps[i + 8 + hdl], len - 9 - hdl});
    }
    i += len;
  }
  return out;
}
// Counts packets whose flag has the bit of value 2 clear. The tests expect one such packet per
// unit, with the packets that continue a unit having the bit set.
size_t PieceStarts(const std::vector<PsPes>& v) {
  size_t n = 0;
  for (const PsPes& p : v) n += (p.flag & 2) == 0;
  return n;
}

TEST(Mpeg2Muxer, HeaderComesFirstWithTheStreamFormat) {
  struct Case {
    uint32_t target;
    uint16_t format;
  } cases[] = {{IMUX_TARGET_PS, 2}, {IMUX_TARGET_PS_ALT, 2}, {IMUX_TARGET_TS, 3},
               {IMUX_TARGET_TS_FRAME, 3}};
  for (const Case& c : cases) {
    FeedConfig cfg;
    cfg.target = c.target;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, Nal(0x65, 300))) << c.target;
    // The header and at least one video piece must exist before the indexing below.
    ASSERT_GE(feed.pieces().size(), 2u);
    const vt::test::Piece& h = feed.pieces()[0];
    EXPECT_EQ(uint32_t(MUX_OUTPUT_HEADER), h.info.dwDataType);
    ASSERT_EQ(40u, h.data.size());
    EXPECT_EQ(0, std::memcmp(h.data.data(), "IMVZ", 4));
    MediaInfoHeader m;
    std::memcpy(&m, h.data.data(), 40);
    EXPECT_EQ(c.format, m.wSystemFormat) << c.target;
    EXPECT_EQ(VIDEO_H264, m.wVideoCodec);
    EXPECT_EQ(uint32_t(MUX_OUTPUT_VIDEO), feed.pieces()[1].info.dwDataType);
    EXPECT_EQ(1u, feed.pieces()[1].info.dwFirstPiece);
    EXPECT_EQ(IMUX_E_NO_MORE, feed.last_output());
    // The header goes out once.
    p.dwFrameType = FRAME_TYPE_P;
    // Index of the first piece the second frame will add, since pieces accumulate over both
    // inputs.
    size_t before = feed.pieces().size();
    ASSERT_EQ(IMUX_OK, feed.Input(&p, Nal(0x41, 100)));
    EXPECT_NE(uint32_t(MUX_OUTPUT_HEADER), feed.pieces()[before].info.dwDataType);
  }
}

TEST(Mpeg2Muxer, LongUnitContinuesAcrossCalls) {
  for (uint32_t target : {IMUX_TARGET_PS, IMUX_TARGET_TS}) {
    FeedConfig cfg;
    cfg.target = target;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    Bytes frame = Nal(0x65, 20000);
    // Setting the lowest bit rules out zero bytes, so the search finds no second start code and
    // the 20000 bytes stay one unit. The varying values also expose pieces that are swapped or
    // repeated.
    for (size_t i = 5; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 1) | 1;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, frame));
    EXPECT_EQ(IMUX_E_NO_MORE, feed.last_output());
    const auto& pieces = feed.pieces();
    // Two pieces of at most 9216 bytes hold no more than 18432 of the 20000 bytes, so a third is
    // needed.
    ASSERT_EQ(4u, pieces.size()) << "header and three packets: " << target;
    for (size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].data.size(), 9216u);
      EXPECT_EQ(1u, pieces[i].info.dwKeyFrame);
      // Piece 0 is the media header, so the first-piece flag belongs to index 1 and the last-piece
      // flag to the final index alone.
      EXPECT_EQ(i == 1 ? 1u : 0u, pieces[i].info.dwFirstPiece);
      EXPECT_EQ(i + 1 == pieces.size() ? 1u : 0u, pieces[i].info.dwLastPiece);
    }
    Bytes s = feed.Stream(false);
    Bytes payload = target == IMUX_TARGET_PS ? vt::test::PsStreamPayload(s, 0xE0)
                                             : vt::test::TsStreamPayload(s, 0x21);
    EXPECT_EQ(frame, payload);
  }
}

// Feeds one frame of three units, 20 + 8 + 500 = 528 bytes, and counts the units started under
// each way of splitting. A rejected table must not fail the input: the muxer falls back to the
// start codes and gives 3 starts.
TEST(Mpeg2Muxer, UnitChoices) {
  Bytes a = Nal(0x67, 20), b = Nal(0x68, 8), c = Nal(0x65, 500);
  Bytes frame = Cat({a, b, c});
  auto table = [](std::initializer_list<uint32_t> sizes) {
    MuxFrameExtra e;
    std::memset(&e, 0, sizeof e);
    for (uint32_t s : sizes) e.stNalSize.anSize[e.stNalSize.nCount++] = s;
    return e;
  };
  // Sums to 528 and joins the first two units in one entry of 28, so two starts are expected where
  // the search would find three.
  MuxFrameExtra valid = table({28, 500});
  // Sums to 428, which is 100 bytes short of the frame.
  MuxFrameExtra short_sum = table({28, 400});
  // The sum is right at 528, so the zero entry alone must cause the rejection.
  MuxFrameExtra zero = table({28, 0, 500});
  MuxFrameExtra many;
  std::memset(&many, 0, sizeof many);
  // One entry more than the table may hold.
  many.stNalSize.nCount = 65;
  for (auto& s : many.stNalSize.anSize) s = 1;
  struct Case {
    const char* name;
    bool option8;
    MuxFrameExtra* extra;
    size_t starts;
  } cases[] = {
      {"start codes", false, nullptr, 3},    {"option 8", true, nullptr, 1},
      {"NAL table", false, &valid, 2},       {"table too short", false, &short_sum, 3},
      {"zero entry", false, &zero, 3},       {"over 64 entries", false, &many, 3},
  };
  for (const Case& k : cases) {
    FeedConfig cfg;
    cfg.video_codec = VIDEO_H264;
    if (k.option8) cfg.options.push_back(IMUX_OPTION_PS_NO_NAL_SPLIT);
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, frame, k.extra)) << k.name;
    Bytes s = feed.Stream(false);
    EXPECT_EQ(k.starts, PieceStarts(PsPackets(s))) << k.name;
    // However the frame is split, the joined payload must give back every byte once and in order.
    EXPECT_EQ(frame, vt::test::PsStreamPayload(s, 0xE0)) << k.name;
  }
}

// Payload sizes of the PES packets on one PID of a transport stream.
std::vector<size_t> TsPesSizes(const Bytes& ts, uint32_t pid) {
  std::vector<Bytes> pes;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* t = ts.data() + i;
    // Packets without the payload bit carry only an adaptation field and would add nothing.
    if (t[0] != 0x47 || ((t[1] & 0x1Fu) << 8 | t[2]) != pid || !(t[3] & 0x10)) continue;
    const size_t at = 4 + ((t[3] & 0x20) ? 1 + t[4] : 0);
    if (t[1] & 0x40) pes.emplace_back();
    if (!pes.empty() && at < 188) pes.back().insert(pes.back().end(), t + at, t + 188);
  }
  std::vector<size_t> sizes;
  // The size excludes the 9 fixed header bytes and the optional ones counted in byte 8; a PES too
  // short to have that byte counts as 0.
  for (const Bytes& p : pes) sizes.push_back(p.size() >= 9 ? p.size() - 9 - p[8] : 0);
  return sizes;
}

// The TS muxer packs every unit into a PES of its own. A unit table from the
// demux side replaces its search where the table cuts the frame as the
// search would; any other table leaves the frame to the search.
TEST(Mpeg2Muxer, TsTakesTheUnitTableWhereItCutsAsTheSearchWould) {
  auto table = [](std::initializer_list<uint32_t> sizes) {
    MuxFrameExtra e;
    std::memset(&e, 0, sizeof e);
    for (uint32_t s : sizes) e.stNalSize.anSize[e.stNalSize.nCount++] = s;
    return e;
  };
  const Bytes a = Nal(0x67, 20), b = Nal(0x68, 8), c = Nal(0x65, 500);
  const Bytes abc = Cat({a, b, c});
  // A start code in the last five bytes does not count for the search.
  const Bytes tail = Cat({a, c, Bytes{0, 0, 1, 0x09, 0xF0}});
  // A zero at the end of a unit, in front of a three-byte start code: the
  // search takes it into a four-byte start code.
  Bytes zero = Cat({a, c});
  // Byte 19, the last of the first unit, becomes zero and the leading zero of the next start code
  // is removed. The frame is then 519 bytes with 00 00 00 01 at offset 19, so the search cuts 19 +
  // 500 while the table says 20 + 499.
  zero[a.size() - 1] = 0;
  zero.erase(zero.begin() + static_cast<long>(a.size()));
  struct Case {
    const char* name;
    Bytes frame;
    MuxFrameExtra extra;
    bool with_table;
    std::vector<size_t> pes;  // payload bytes of each PES
  } cases[] = {
      {"search", abc, {}, false, {20, 8, 500}},
      {"table taken", abc, table({28, 500}), true, {28, 500}},
      {"table short of the frame", abc, table({28, 400}), true, {20, 8, 500}},
      {"entry shorter than 5 bytes", abc, table({4, 24, 500}), true, {20, 8, 500}},
      {"entry without a start code", abc, table({10, 18, 500}), true, {20, 8, 500}},
      {"entry in the last five bytes", tail, table({20, 500, 5}), true, {20, 505}},
      {"three-byte start code behind a zero", zero, table({20, 499}), true, {19, 500}},
  };
  // Not const, because the input call takes a pointer to a mutable extra.
  for (Case& k : cases) {
    FeedConfig cfg;
    cfg.target = IMUX_TARGET_TS;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, k.frame, k.with_table ? &k.extra : nullptr)) << k.name;
    const Bytes s = feed.Stream(false);
    EXPECT_EQ(k.pes, TsPesSizes(s, 0x21)) << k.name;
    EXPECT_EQ(k.frame, vt::test::TsStreamPayload(s, 0x21)) << k.name;
  }
}

TEST(Mpeg2Muxer, MfiBlocksMustHoldTheirInnerCount) {
  // Builds a 12-byte block header followed by the data: byte 2 is the sequence number, byte 3 the
  // number of blocks, and bytes 4 to 7 the big-endian data length.
  auto inner = [](uint8_t seq, uint8_t sum, const Bytes& data) {
    Bytes h(12, 0);
    h[2] = seq;
    h[3] = sum;
    h[4] = uint8_t(data.size() >> 24);
    h[5] = uint8_t(data.size() >> 16);
    h[6] = uint8_t(data.size() >> 8);
    h[7] = uint8_t(data.size());
    return Cat({h, data});
  };
  Bytes two = Cat({inner(0, 3, Nal(0x65, 40)), inner(1, 3, Nal(0x65, 40))});
  Bytes three = Cat({two, inner(2, 3, Nal(0x65, 40))});
  for (const auto& [data, want] : {std::pair<Bytes, uint32_t>{two, IMUX_E_DATA},
                                   std::pair<Bytes, uint32_t>{three, IMUX_OK}}) {
    FeedConfig cfg;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    // Both inputs announce three blocks, here and in each block header. The first input ends after
    // two and must be refused as bad data, although each of its blocks is complete.
    p.dwMfiInnerCount = 3;
    EXPECT_EQ(want, feed.Input(&p, data));
    if (want != IMUX_OK) continue;
    // Every PES carries the 4-byte MFI form; three inner frames start.
    std::vector<PsPes> v = PsPackets(feed.Stream(false));
    EXPECT_EQ(3u, PieceStarts(v));
  }
}

TEST(Mpeg2Muxer, SixteenVideoTracksAndAudio) {
  FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  cfg.audio_codec = AUDIO_AAC;
  cfg.sample_rate = 48000;
  MuxFeed feed(cfg);
  MuxFramePara base = feed.BasePara();
  base.dwMultiTrack = 1;
  base.dwTrackCount = 16;
  for (uint32_t t = 0; t < 16; ++t) {
    // Odd tracks are H.265 and even ones H.264, so a map that repeated the type of one track for
    // all would fail below. The stream formats in cfg apply to no single track here.
    base.stTrack[t].dwVideoCodec = t % 2 ? VIDEO_H265 : VIDEO_H264;
    base.stTrack[t].wPicWidth = 320;
    base.stTrack[t].wPicHeight = 240;
    base.stTrack[t].fFrameRate = 25.0f;
  }
  for (uint32_t t = 0; t < 16; ++t) {
    MuxFramePara p = base;
    p.dwTrackIndex = t;
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, t % 2 ? Nal(0x26, 50) : Nal(0x65, 50))) << t;
  }
  MuxFramePara a = base;
  a.dwFrameType = FRAME_TYPE_AUDIO;
  // The length field reads 0x02 << 3 = 16, which is why the frame is filled to 16 bytes.
  Bytes adts{0xFF, 0xF1, 0x4C, 0x40, 0x02, 0x1F, 0xFC};
  adts.resize(16, 0x21);
  ASSERT_EQ(IMUX_OK, feed.Input(&a, adts));
  Bytes s = feed.Stream(false);
  std::vector<PsPes> v = PsPackets(s);
  for (uint32_t t = 0; t < 16; ++t) {
    size_t n = 0;
    // Track t is expected on stream id 0xE0 + t, so the 16 tracks take 0xE0 to 0xEF.
    vt::test::PsStreamPayload(s, uint8_t(0xE0 + t), &n);
    EXPECT_GE(n, 1u) << t;
  }
  size_t audio = 0;
  vt::test::PsStreamPayload(s, 0xC0, &audio);
  EXPECT_EQ(1u, audio);
  // The stream map names all 16 video streams with their types, and the audio.
  size_t i = 0;
  while (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xBC)) ++i;
  size_t pil = (s[i + 8] << 8) | s[i + 9];
  // Skips the 10 bytes up to and including the info length, the info itself, and the 2-byte length
  // of the stream list.
  size_t es = i + 12 + pil;
  for (uint32_t t = 0; t < 16; ++t) {
    EXPECT_EQ(t % 2 ? 0x24 : 0x1B, s[es]) << t;
    EXPECT_EQ(0xE0 + t, s[es + 1]);
    // An entry is 4 bytes plus its own descriptors, whose length stands in its last two bytes, so
    // entries must be walked in order.
    es += 4 + ((s[es + 2] << 8) | s[es + 3]);
  }
  // After 16 video entries the offset rests on the audio entry: type 0x0F for AAC, stream id 0xC0.
  EXPECT_EQ(0x0F, s[es]);
  EXPECT_EQ(0xC0, s[es + 1]);
  MuxFramePara bad = base;
  // Valid indexes run from 0 to 15, so 16 is the first one out of range.
  bad.dwTrackIndex = 16;
  bad.dwFrameType = FRAME_TYPE_P;
  EXPECT_EQ(IMUX_E_PARA, feed.Input(&bad, Nal(0x41, 20)));
}

// Checks that the whole-frame target puts a delimiter of the right codec ahead of a frame that
// lacks one, and adds none where the frame already starts with one. The delimiter is expected
// inside the PES payload, directly before the untouched frame.
TEST(Mpeg2Muxer, DelimitersOfWholeFrameTarget) {
  const Bytes avc{0x00, 0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00};
  const Bytes hevc{0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};
  Bytes hevc_p = Nal(0x02, 60);
  // An H.265 unit header has two bytes; the helper writes only the first, so the second is set
  // here.
  hevc_p[5] = 0x01;
  Bytes hevc_aud = Cat({hevc, Nal(0x02, 60)});
  Bytes avc3{0x00, 0x00, 0x01, 0x41};
  avc3.resize(60, 0x33);
  struct Case {
    const char* name;
    uint32_t codec;
    Bytes frame;
    Bytes delimiter;
  } cases[] = {
      {"H.264 P-frame", VIDEO_H264, Nal(0x41, 60), avc},
      {"H.264 three-byte start", VIDEO_H264, avc3, avc},
      {"H.264 with delimiter", VIDEO_H264, Cat({avc, Nal(0x41, 60)}), {}},
      {"H.265 P-frame", VIDEO_H265, hevc_p, hevc},
      {"H.265 with delimiter", VIDEO_H265, hevc_aud, {}},
  };
  for (const Case& c : cases) {
    FeedConfig cfg;
    cfg.target = IMUX_TARGET_TS_FRAME;
    cfg.video_codec = c.codec;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_P;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, c.frame)) << c.name;
    // The delimiter is empty for frames that bring their own, so the expected payload is then the
    // frame alone.
    Bytes want = Cat({c.delimiter, c.frame});
    EXPECT_EQ(want, vt::test::TsStreamPayload(feed.Stream(false), 0x21)) << c.name;
  }
  // The frame itself is neither moved nor grown.
  {
    FeedConfig cfg;
    cfg.target = IMUX_TARGET_TS_FRAME;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    p.dwFrameType = FRAME_TYPE_P;
    EXPECT_EQ(0u, IMUX_WritesIntoFrame(&p));
    Bytes frame = Nal(0x41, 60);
    Bytes original = frame;
    // Goes to the muxer directly because MuxFeed::Input works on a copy, and a write into that
    // copy would not show in the frame.
    OutData in{frame.data(), uint32_t(frame.size())};
    ASSERT_EQ(IMUX_OK, IMUX_InputData(feed.handle(), &p, &in));
    MuxOutputInfo info{};
    OutData out{};
    // Drained before the comparison, so that writes made while producing output would be caught
    // too.
    while (IMUX_OutputData(feed.handle(), &info, &out) == IMUX_OK && out.nDataLen) {
    }
    EXPECT_EQ(original, frame);
  }
  uint32_t n = 0;
  Bytes zeros(100, 0);
  // Without a start code there is no unit to put a delimiter before, so null is expected.
  EXPECT_EQ(nullptr, vt::imux::CTSMuxer::DelimiterFor(0x1B, zeros.data(), 100, &n));
  // The third byte is 2, so neither the three-byte nor the four-byte start code matches, though a
  // 1 and a plausible header follow.
  Bytes odd{0x00, 0x00, 0x02, 0x01, 0x41, 0x00};
  EXPECT_EQ(nullptr, vt::imux::CTSMuxer::DelimiterFor(0x1B, odd.data(), 6, &n));
}

TEST(Mpeg2Muxer, WholeFrameTargetCarriesAHugeUnitWhole) {
  FeedConfig cfg;
  cfg.target = IMUX_TARGET_TS_FRAME;
  cfg.video_codec = VIDEO_H264;
  MuxFeed feed(cfg);
  MuxFramePara p = feed.BasePara();
  p.dwFrameType = FRAME_TYPE_I;
  // 3000000 bytes exceed the limit of 0x1FFFF8, which is 2097144. Setting the top bit of each
  // filler byte below leaves no zeros, so the frame remains a single unit.
  Bytes frame = Nal(0x65, 3000000);
  for (size_t i = 5; i < frame.size(); ++i) frame[i] = uint8_t(i | 0x80);
  ASSERT_EQ(IMUX_OK, feed.Input(&p, frame));
  EXPECT_EQ(IMUX_E_NO_MORE, feed.last_output());
  // Above 0x1FFFF8 bytes a frame gets no delimiter.
  EXPECT_EQ(frame, vt::test::TsStreamPayload(feed.Stream(false), 0x21));
  EXPECT_EQ(3u, feed.pieces().size()) << "header and two PES";
}

TEST(Mpeg2Muxer, PrivateFrameBecomesAUnit) {
  for (uint32_t target : {IMUX_TARGET_TS, IMUX_TARGET_PS}) {
    FeedConfig cfg;
    cfg.target = target;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    MuxFramePara p = feed.BasePara();
    // Stays set for both inputs; the video frame goes first, so the private frame joins a stream
    // that is already running.
    p.dwPrivateCodec = CODEC_PRIVATE;
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(IMUX_OK, feed.Input(&p, Nal(0x65, 40)));
    p.dwFrameType = FRAME_TYPE_PRIVATE;
    p.dwPrivateType = 7;
    Bytes six{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(IMUX_OK, feed.Input(&p, six)) << target;
    Bytes s = feed.Stream(false);
    Bytes unit = target == IMUX_TARGET_TS ? vt::test::TsStreamPayload(s, 0x23)
                                          : vt::test::PsStreamPayload(s, 0xBD);
    // The 20 bytes are 12 ahead of the data, the 6 data bytes and 2 behind them. The second byte
    // of the unit is the private type 7 set above.
    ASSERT_EQ(20u, unit.size()) << target;
    EXPECT_EQ((Bytes{0x00, 0x07, 0x00, 0x04}), Bytes(unit.begin(), unit.begin() + 4));
    EXPECT_EQ(six, Bytes(unit.begin() + 12, unit.begin() + 18));
    EXPECT_EQ((Bytes{0xFF, 0x02}), Bytes(unit.begin() + 18, unit.end()));
    EXPECT_EQ(uint32_t(MUX_OUTPUT_PRIVATE), feed.pieces().back().info.dwDataType);
  }
}

// Separates three outcomes: types accepted without a key and only declared, types that need a key,
// and types refused outright. Accepted video frames are then checked in the stream map, in the PES
// scrambling bits and in the payload.
TEST(Mpeg2Muxer, EncryptionDeclarationAndRefusals) {
  struct Case {
    const char* name;
    uint32_t type;
    bool key;
    uint32_t frame_type;
    uint32_t want;
  } cases[] = {
      {"21 without key: declared", 21, false, FRAME_TYPE_I, IMUX_OK},
      {"2 without key: declared", 2, false, FRAME_TYPE_I, IMUX_OK},
      {"18 without key", 18, false, FRAME_TYPE_I, IMUX_E_PARA},
      {"19 without key", 19, false, FRAME_TYPE_I, IMUX_E_PARA},
      {"3 refused", 3, false, FRAME_TYPE_I, IMUX_E_SUPPORT},
      {"17 refused", 17, false, FRAME_TYPE_I, IMUX_E_SUPPORT},
      {"key, eligible frame", 21, true, FRAME_TYPE_I, IMUX_OK},
      {"key, private frame", 21, true, FRAME_TYPE_PRIVATE, IMUX_OK},
  };
  for (const Case& c : cases) {
    FeedConfig cfg;
    cfg.video_codec = VIDEO_H264;
    MuxFeed feed(cfg);
    const uint8_t key[16] = {1, 2, 3};
    if (c.key) {
      // The key goes in before the first frame, so that frame is already encrypted.
      ASSERT_EQ(IMUX_OK, IMUX_SetEncryptKey(feed.handle(), key, 16));
    }
    MuxFramePara p = feed.BasePara();
    p.dwPrivateCodec = CODEC_PRIVATE;
    p.dwEncryptType = c.type;
    p.dwFrameType = c.frame_type;
    p.dwPrivateType = 7;
    Bytes data = c.frame_type == FRAME_TYPE_I ? Nal(0x65, 64) : Bytes(8, 0x44);
    EXPECT_EQ(c.want, feed.Input(&p, data)) << c.name;
    // Refused inputs have no output to examine, and the private frame is only checked for being
    // accepted.
    if (c.want != IMUX_OK || c.frame_type != FRAME_TYPE_I) continue;
    Bytes s = feed.Stream(false);
    // The stream map declares the type; the unit goes out unchanged.
    size_t i = 0;
    while (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xBC)) ++i;
    size_t pil = (s[i + 8] << 8) | s[i + 9];
    // The 44 bytes of info are 36 bytes of other content and the 8-byte declaration checked next,
    // which begins with its tag 0x80 and the length 6 of what follows. The same 8 bytes are
    // expected for types 2 and 21, with or without a key.
    ASSERT_EQ(44u, pil) << c.name;
    EXPECT_EQ((Bytes{0x80, 6, 0, 1, 0x01, 0x21, 0x02, 0x01}),
              Bytes(s.begin() + i + 10 + 36, s.begin() + i + 10 + 44));
    for (const PsPes& v : PsPackets(s)) {
      if (v.id == 0xE0) {
        // The control value sits in bits 4 and 5, so 0x20 under the mask 0x30 means 2. It is set
        // even when no key was given.
        EXPECT_EQ(0x20, v.b6 & 0x30) << "scrambling control 2";
      }
    }
    // Without a key the unit goes out unchanged; with one its blocks behind
    // the start code are encrypted.
    const Bytes out = vt::test::PsStreamPayload(s, 0xE0);
    ASSERT_EQ(data.size(), out.size()) << c.name;
    // Requires equality without a key and a difference with one, so encryption that silently did
    // nothing would fail.
    EXPECT_EQ(!c.key, data == out) << c.name;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4, out.begin())) << c.name;
  }
}

TEST(Mpeg2Muxer, TsRefusesKeysAndUnknownFrames) {
  FeedConfig cfg;
  cfg.target = IMUX_TARGET_TS;
  cfg.video_codec = VIDEO_H264;
  MuxFeed feed(cfg);
  MuxFramePara p = feed.BasePara();
  // Tried before any key is set, so the refusal can only come from the frame type. The later P
  // frame is of a known type, which leaves the key as the cause.
  p.dwFrameType = 0x1013;
  EXPECT_EQ(IMUX_E_SUPPORT, feed.Input(&p, Nal(0x41, 30)));
  const uint8_t key[16] = {9};
  // Setting the key succeeds on this target; the refusal comes with the next frame.
  ASSERT_EQ(IMUX_OK, IMUX_SetEncryptKey(feed.handle(), key, 16));
  p.dwFrameType = FRAME_TYPE_P;
  EXPECT_EQ(IMUX_E_SUPPORT, feed.Input(&p, Nal(0x41, 30)));
}

TEST(Mpeg2Muxer, RandomFramesAreAnsweredWithinTheirBuffers) {
  // The fixed seed repeats the same inputs on each run. Every choice draws from this one
  // generator, so adding or moving a draw changes all cases after it.
  std::mt19937 rng(99);
  const uint32_t types[] = {FRAME_TYPE_I, FRAME_TYPE_P, FRAME_TYPE_B, FRAME_TYPE_AUDIO,
                            FRAME_TYPE_PRIVATE, 0x1013};
  for (uint32_t target : {IMUX_TARGET_PS, IMUX_TARGET_PS_ALT, IMUX_TARGET_TS, IMUX_TARGET_TS_FRAME}) {
    FeedConfig cfg;
    cfg.target = target;
    cfg.video_codec = rng() & 1 ? VIDEO_H264 : VIDEO_H265;
    cfg.audio_codec = AUDIO_AAC;
    cfg.sample_rate = 48000;
    if (rng() & 1) cfg.options.push_back(IMUX_OPTION_PS_PIECE_MODE);
    if (rng() & 1) cfg.options.push_back(IMUX_OPTION_PS_NO_NAL_SPLIT);
    MuxFeed feed(cfg);
    for (int i = 0; i < 300; ++i) {
      MuxFramePara p = feed.BasePara();
      p.dwPrivateCodec = rng() & 1 ? CODEC_PRIVATE : 0;
      p.dwFrameType = types[rng() % 6];
      p.dwTimeStamp = rng();
      p.dwFrameNum = rng();
      // One frame in four draws an index from 0 to 19, which includes values past the 16 tracks.
      p.dwTrackIndex = rng() % 4 ? 0 : rng() % 20;
      p.dwPrivateType = rng() % 2 ? 0x0101 : 7;
      p.dwMfiCount = rng() % 8 ? 0 : 1 + rng() % 3;
      p.dwMfiVersion = rng() % 3;
      p.dwEncryptType = rng() % 6 ? 0 : rng() % 23;
      // Four in five frames are at most 4000 bytes and the rest up to 200000, enough to need many
      // pieces; the length is at least 1.
      size_t len = 1 + (rng() % 5 ? rng() % 4000 : rng() % 200000);
      Bytes data(len);
      // A quarter of the bytes are forced to zero, so start codes and near misses turn up inside
      // the data.
      for (auto& b : data) b = uint8_t(rng() % 4 ? rng() : 0);
      if (len > 5 && rng() % 2) {
        data[0] = data[1] = data[2] = 0;
        data[3] = 1;
        data[4] = 0x65;
      }
      MuxFrameExtra x{};
      x.byPieceMode = uint8_t(rng() % 5);
      x.byPesPrivCount = uint8_t(rng() % 16);
      // Counts run up to 69, past the 64 entries accepted, and the sizes rarely add up to the
      // frame.
      x.stNalSize.nCount = rng() % 70;
      for (auto& n : x.stNalSize.anSize) n = rng() % 3000;
      // The result is ignored because a refusal is as good an answer as output; the test is about
      // getting through and about piece sizes.
      feed.Input(&p, data, rng() & 1 ? &x : nullptr);
    }
    for (const vt::test::Piece& piece : feed.pieces())
      ASSERT_LE(piece.data.size(), target == IMUX_TARGET_TS_FRAME
                                       ? size_t(vt::imux::CTSMuxer::kWholeFrameCapacity)
                                       : size_t(9216));
  }
}

}  // namespace
