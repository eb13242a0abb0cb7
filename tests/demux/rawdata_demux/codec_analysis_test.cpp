// The analysis of MPEG-2 video, MPEG-4 Part 2, SVAC, MJPEG and the older
// codec on built frames, and the splitter on built streams: the edge cases
// of each analyser in tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec_builders.h"
#include "video_analysis.h"

namespace vt::test {
namespace {

// Checks frame analysis, codec probing and stream splitting for several video codecs on frames put
// together by builder functions. Most tests hold a table of cases, pass each frame through
// Analyse, which runs the quick and the full analysis on the same bytes, and compare both results
// with the row. Probe covers recognition when the codec is not given. The splitter tests join
// groups of bytes, one group for each expected frame, and check the frames that come back. The two
// analyses keep separate statuses because they may rightly disagree, as they do for SVAC.
struct Analysed {
  uint32_t fast_status;
  CodecInfoFast fast{};
  uint32_t full_status;
  CodecInfo full{};
};

// Both analyses over an exact-size copy of `frame`, which must come back
// unchanged.
Analysed Analyse(uint32_t codec, const Bytes& frame) {
  // A heap block of exactly the frame's size lets a memory checker catch a read one byte past the
  // end, which spare capacity in the vector could hide.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
  std::memcpy(copy.get(), frame.data(), frame.size());
  const uint32_t n = static_cast<uint32_t>(frame.size());
  // Both records start zeroed, so a field that an analysis doesn't write reads as 0 in the tests.
  Analysed a;
  a.fast_status = GetVideoCodecInfoFast(codec, copy.get(), n, &a.fast);
  a.full_status = GetVideoCodecInfoIntra(codec, copy.get(), n, &a.full);
  EXPECT_EQ(std::memcmp(copy.get(), frame.data(), frame.size()), 0);
  return a;
}

// Answers 0 when nothing is recognised. The negative tests compare with EXPECT_NE, so they accept
// both a failed probe and another codec's number.
uint32_t Probe(const Bytes& data, CodecInfoFast* info = nullptr) {
  CodecInfoFast local{};
  uint32_t codec = 0;
  const uint32_t r = Rawdata_Inspect_Stream(data.data(), static_cast<uint32_t>(data.size()), &codec,
                                            info ? info : &local);
  return r == VA_OK ? codec : 0;
}

// ---- MPEG-2 ----

TEST(Mpeg2Analysis, PictureTypeAndSequenceSize) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t status;
    uint16_t type;
    uint16_t width, height;
  };
  using namespace m2v;
  // Picture(n) takes the coding type: 1 is I, 2 is P, 3 is B, and 4, the D picture, is refused.
  // Width and height are 0 wherever the frame has no sequence header of its own.
  const Case cases[] = {
      {"I with a sequence header", Frame(1, true, 720, 576), VA_OK, VA_FRAME_I, 720, 576},
      {"P", Frame(2, false), VA_OK, VA_FRAME_P, 0, 0},
      {"B", Frame(3, false), VA_OK, VA_FRAME_B, 0, 0},
      // The GOP header's bytes are no size: none is given.
      {"I behind a GOP header only", Cat({Gop(), Picture(1), PictureCodingExtension(3), Slices()}), VA_OK,
       VA_FRAME_I, 0, 0},
      {"D picture", Cat({Picture(4), Slices()}), VA_E_UNSUPPORTED, 0, 0, 0},
      {"no picture", Cat({SequenceHeader(320, 240), SequenceExtension()}), VA_E_UNSUPPORTED, 0, 0, 0},
      {"picture header cut short", Cat({SequenceHeader(320, 240), {0, 0, 1, 0, 0}}), VA_E_UNSUPPORTED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_MPEG2, c.frame);
    EXPECT_EQ(a.fast_status, c.status);
    EXPECT_EQ(a.full_status, c.status);
    if (c.status != VA_OK) continue;
    // One loop checks the type in both records, so the quick and the full analysis must agree.
    for (const auto* t : {&a.fast.nFrameType, &a.full.nFrameType}) EXPECT_EQ(*t, c.type);
    EXPECT_EQ(a.fast.nWidth, c.width);
    EXPECT_EQ(a.full.nWidth, c.width);
    EXPECT_EQ(a.full.nHeight, c.height);
    // The full analysis gives no rate for MPEG-2, not even for the row with a sequence header.
    EXPECT_EQ(a.full.fFrameRate, 0.0f);
  }
}

TEST(Mpeg2Analysis, ProbeWantsASequenceAndAnIPictureFirst) {
  using namespace m2v;
  CodecInfoFast info{};
  EXPECT_EQ(Probe(Cat({Frame(1, true, 352, 288), Frame(2, false)}), &info), VA_CODEC_MPEG2);
  EXPECT_EQ(info.nWidth, 352);
  EXPECT_EQ(info.nHeight, 288);
  EXPECT_EQ(info.nFrameType, VA_FRAME_I);
  // A P picture first is not recognised, even when an I picture follows.
  EXPECT_NE(Probe(Cat({SequenceHeader(320, 240), Picture(2), Slices(), Frame(1, true)})), VA_CODEC_MPEG2);
  EXPECT_NE(Probe(Cat({Picture(1), Slices()})), VA_CODEC_MPEG2);
}

TEST(Mpeg2Splitter, FieldPairsSequenceEndAndGopHeaders) {
  using namespace m2v;
  // Two pictures with structure 1 and 2 are the two fields of one frame, so the splitter must join
  // them; structure 3 marks a whole frame.
  const Bytes field_pair =
      Cat({Picture(2), PictureCodingExtension(1), Slices(), Picture(2), PictureCodingExtension(2), Slices()});
  const std::vector<Bytes> groups = {
      Frame(1, true),
      field_pair,
      Frame(3, false),
      Cat({Gop(), Picture(1), PictureCodingExtension(3), Slices()}),
      Cat({Frame(2, false), SequenceEnd()}),  // the end code closes the frame after it
      Frame(1, true, 352, 288),
  };
  // Types are matched to groups by position. The field pair counts once, so six groups give six
  // types although the stream holds seven pictures.
  ExpectSplit(VA_CODEC_MPEG2, groups, {VA_FRAME_I, VA_FRAME_P, VA_FRAME_B, VA_FRAME_I, VA_FRAME_P, VA_FRAME_I});
  std::vector<SplitFrame> frames;
  std::string error;
  Bytes stream;
  for (const Bytes& g : groups) stream = Cat({stream, g});
  ASSERT_TRUE(SplitStream(VA_CODEC_MPEG2, stream, 5, &frames, &error)) << error;
  // Must stop the test on a mismatch, because the loop below indexes widths, which has six
  // entries, by frame number.
  ASSERT_EQ(frames.size(), groups.size());
  // Sizes stay from the last sequence header, also over the GOP-header I-picture.
  const uint16_t widths[] = {320, 320, 320, 320, 320, 352};
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].info.nWidth, widths[i]) << i;
}

// ---- MPEG-4 Part 2 ----

TEST(Mpeg4Analysis, VolFrameRate) {
  struct Case {
    uint32_t resolution;
    bool fixed;
    uint32_t increment;
    float rate;
  };
  // The rate is resolution / increment if the VOL says it is fixed: 30000 / 1001 = 29.97003 and 50
  // / 2 = 25. Without the fixed flag, or with increment 0, the rate is 0 and the analysis still
  // succeeds.
  const Case cases[] = {
      {25, true, 1, 25.0f},          {30000, true, 1001, 29.97003f}, {50, true, 2, 25.0f},
      {24000, true, 1001, 23.97602f}, {25, false, 0, 0.0f},         {25, true, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.resolution) + "/" + std::to_string(c.increment));
    m4v::Vol vol;
    vol.resolution = c.resolution;
    vol.fixed = c.fixed;
    vol.increment = c.increment;
    const Analysed a = Analyse(VA_CODEC_MPEG4, Cat({m4v::Headers(vol), m4v::Vop(0)}));
    ASSERT_EQ(a.fast_status, VA_OK);
    ASSERT_EQ(a.full_status, VA_OK);
    // The tolerance is far below the 0.03 between 29.97 and 30, so a rate rounded to a whole
    // number would fail.
    EXPECT_NEAR(a.fast.fFrameRate, c.rate, 1e-3);
    EXPECT_NEAR(a.full.fFrameRate, c.rate, 1e-3);
    // The size comes from the builder's default VOL, which the cases don't change.
    EXPECT_EQ(a.full.nWidth, 320);
    EXPECT_EQ(a.full.nHeight, 240);
    EXPECT_EQ(a.full.nFrameType, VA_FRAME_I);
  }
}

TEST(Mpeg4Analysis, Walks) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t status;
    uint16_t type;
  };
  // A VOL that does carry a size, but one the analysis rejects as too small.
  m4v::Vol small;
  small.width = small.height = 16;
  // With shape 1 the VOL has no width and height fields, so there is no size to read.
  m4v::Vol binary;
  binary.shape = 1;
  // The two error codes separate bad input from a frame that can't be typed. Three bytes or an
  // unusable VOL give VA_E_ARGUMENT; an S-VOP, a missing VOP or a VOP start code with nothing
  // behind it gives VA_E_UNSUPPORTED.
  const Case cases[] = {
      {"I-VOP behind the headers", Cat({m4v::Headers({}), m4v::Vop(0)}), VA_OK, VA_FRAME_I},
      {"P-VOP", m4v::Vop(1), VA_OK, VA_FRAME_P},
      {"B-VOP", m4v::Vop(2), VA_OK, VA_FRAME_B},
      {"S-VOP", m4v::Vop(3), VA_E_UNSUPPORTED, 0},
      {"16 x 16 VOL", Cat({m4v::Headers(small), m4v::Vop(0)}), VA_E_ARGUMENT, 0},
      {"VOL without a size", Cat({m4v::Headers(binary), m4v::Vop(0)}), VA_E_ARGUMENT, 0},
      {"VOP without its type byte", {0, 0, 1, 0xB6}, VA_E_UNSUPPORTED, 0},
      {"headers without a VOP", m4v::Headers({}), VA_E_UNSUPPORTED, 0},
      {"three bytes", {0, 0, 1}, VA_E_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_MPEG4, c.frame);
    EXPECT_EQ(a.fast_status, c.status);
    EXPECT_EQ(a.full_status, c.status);
    if (c.status == VA_OK) {
      EXPECT_EQ(a.fast.nFrameType, c.type);
      EXPECT_EQ(a.full.nFrameType, c.type);
    }
  }
  // The quick walk types the frame I at its VOL; the full walk waits for the VOP.
  const Analysed a = Analyse(VA_CODEC_MPEG4, Cat({m4v::Headers({}), m4v::Vop(1)}));
  EXPECT_EQ(a.fast.nFrameType, VA_FRAME_P);
  EXPECT_EQ(a.full.nFrameType, VA_FRAME_P);
}

TEST(Mpeg4Analysis, ProbeWantsAVolAndAnIVop) {
  CodecInfoFast info{};
  // Unlike the MPEG-2 probe, this one accepts a P-VOP ahead of the I-VOP, as long as a VOL came
  // before.
  EXPECT_EQ(Probe(Cat({m4v::Headers({}), m4v::Vop(1), m4v::Vop(0)}), &info), VA_CODEC_MPEG4);
  EXPECT_EQ(info.nWidth, 320);
  EXPECT_NEAR(info.fFrameRate, 25.0f, 1e-4);
  // An I-VOP is present but no VOL, so the stream isn't taken for MPEG-4.
  EXPECT_NE(Probe(Cat({m4v::Vop(0), m4v::Vop(1)})), VA_CODEC_MPEG4);
}

TEST(Mpeg4Splitter, VopsAndHeadersBeginFrames) {
  using namespace m4v;
  const std::vector<Bytes> groups = {Cat({Headers({}), Vop(0)}), Vop(1), Vop(2), Cat({Headers({}), Vop(0)}),
                                     Vop(1, 3)};
  ExpectSplit(VA_CODEC_MPEG4, groups, {VA_FRAME_I, VA_FRAME_P, VA_FRAME_B, VA_FRAME_I, VA_FRAME_P});
  std::vector<SplitFrame> frames;
  std::string error;
  // Only the first two groups are needed here: one frame with headers and one without.
  ASSERT_TRUE(SplitStream(VA_CODEC_MPEG4, Cat({groups[0], groups[1]}), 0, &frames, &error)) << error;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].units, 6u);  // VOS, VO, video object, VOL, GOV, VOP
  EXPECT_EQ(frames[0].info.nWidth, 320);
  EXPECT_NEAR(frames[0].info.fFrameRate, 25.0f, 1e-4);
  // A P-VOP carries no VOL: its frame gives no size and no rate.
  EXPECT_EQ(frames[1].info.nWidth, 0);
  EXPECT_EQ(frames[1].info.fFrameRate, 0.0f);
}

// ---- SVAC ----

TEST(SvacAnalysis, SequenceHeaders) {
  struct Case {
    const char* name;
    Bytes sequence;
    bool extended;
    uint16_t width, height, interlace;
    float rate;
  };
  svac::Basic plain;
  svac::Basic ntsc;
  // Rate is scale / tick, here 30000 / 1001 = 29.97003. Without the timing flag the rate stays 0.
  ntsc.timing = true;
  ntsc.tick = 1001;
  ntsc.scale = 30000;
  svac::Basic fields;
  // Interlace is reported as a flag only; the height stays the coded 576 and is neither halved nor
  // doubled.
  fields.interlace = true;
  fields.width = 720;
  fields.height = 576;
  // Extended headers carry a rate code in place of scale and tick. Codes 0 to 3 stand for 25, 30,
  // 50 and 60, and the unknown code 5 gives rate 0 without failing.
  auto ext = [](uint32_t code, bool interlace) {
    svac::Extended e;
    e.rate_code = code;
    e.interlace = interlace;
    e.width = 1920;
    e.height = 1080;
    return svac::ExtendedSequence(e);
  };
  const Case cases[] = {
      {"basic, no timing", svac::BasicSequence(plain), false, 320, 240, 0, 0.0f},
      {"basic, 30000 / 1001", svac::BasicSequence(ntsc), false, 320, 240, 0, 29.97003f},
      {"basic, fields", svac::BasicSequence(fields), false, 720, 576, 1, 0.0f},
      {"extended, code 0", ext(0, false), true, 1920, 1080, 0, 25.0f},
      {"extended, code 1", ext(1, false), true, 1920, 1080, 0, 30.0f},
      {"extended, code 2", ext(2, true), true, 1920, 1080, 1, 50.0f},
      {"extended, code 3", ext(3, false), true, 1920, 1080, 0, 60.0f},
      {"extended, code 5", ext(5, false), true, 1920, 1080, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slice is built in the same syntax as its sequence header, basic or extended.
    const Analysed a = Analyse(VA_CODEC_SVAC, Cat({c.sequence, svac::Slice(svac::kIdr, 0, c.extended)}));
    ASSERT_EQ(a.full_status, VA_OK);
    EXPECT_EQ(a.full.bSvacSequenceSeen, 1u);
    EXPECT_EQ(a.full.nWidth, c.width);
    EXPECT_EQ(a.full.nHeight, c.height);
    EXPECT_EQ(a.full.nInterlace, c.interlace);
    EXPECT_NEAR(a.full.fFrameRate, c.rate, 1e-3);
    EXPECT_EQ(a.full.nSvacExtended, c.extended ? 1 : 0);
    EXPECT_EQ(a.full.nFrameType, VA_FRAME_I);
    // The quick analysis reads the same header in its own syntax.
    ASSERT_EQ(a.fast_status, VA_OK);
    EXPECT_EQ(a.fast.nWidth, c.width);
    EXPECT_NEAR(a.fast.fFrameRate, c.rate, 1e-3);
  }
}

TEST(SvacAnalysis, ExtendedFieldsAndShortHeaders) {
  svac::Extended e;
  e.e1 = 1;
  e.e2 = 2;
  e.e3 = 1;
  e.e4 = 1;
  Analysed a = Analyse(VA_CODEC_SVAC, Cat({svac::ExtendedSequence(e), svac::Slice(svac::kIdr, 0, true)}));
  ASSERT_EQ(a.full_status, VA_OK);
  const uint16_t fields[4] = {1, 2, 1, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.full.anSvacExtField[i], fields[i]) << i;
  // A header that ends before its fields (a unit of five bytes, E4 at bit 73)
  // is invalid; nothing past it is read.
  for (size_t bytes : {size_t(1), size_t(4), size_t(9)}) {
    SCOPED_TRACE(bytes);
    e.bytes = bytes;
    a = Analyse(VA_CODEC_SVAC, Cat({svac::ExtendedSequence(e), svac::Slice(svac::kIdr, 0, true)}));
    // The analysis still succeeds, because the IDR slice behind the cut header is enough to type
    // the frame; only the header's own results stay unset.
    ASSERT_EQ(a.full_status, VA_OK);
    EXPECT_EQ(a.full.bSvacSequenceSeen, 0u);
    EXPECT_EQ(a.full.nWidth, 0);
  }
}

// The full analysis can type a slice standing alone, while the quick one succeeds only when a
// sequence header and an IDR slice are both there. That is why each row carries two statuses.
TEST(SvacAnalysis, FrameTypes) {
  using namespace svac;
  const Bytes seq = BasicSequence({});
  // With E1 set in the sequence header, the PPS has to be built with its first argument true, so
  // that the flag is looked for in the right place.
  Extended e1;
  e1.e1 = 1;
  const Bytes ext_seq = ExtendedSequence({}), ext_seq_e1 = ExtendedSequence(e1);
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t full_status;
    uint16_t full_type;
    uint32_t fast_status;
  };
  const Case cases[] = {
      {"sequence and IDR slice", Cat({seq, Slice(kIdr, 0)}), VA_OK, VA_FRAME_I, VA_OK},
      {"IDR slice without sequence", Slice(kIdr, 0), VA_OK, VA_FRAME_I, VA_E_UNSUPPORTED},
      {"slice_type 0", Slice(kSlice, 0), VA_OK, VA_FRAME_P, VA_E_UNSUPPORTED},
      {"slice_type 1", Slice(kSlice, 1), VA_OK, VA_FRAME_B, VA_E_UNSUPPORTED},
      {"slice_type 2", Slice(kSlice, 2), VA_OK, VA_FRAME_I, VA_E_UNSUPPORTED},
      {"slice_type 3", Slice(kSlice, 3), VA_OK, VA_FRAME_P, VA_E_UNSUPPORTED},
      {"slice_type 4", Slice(kSlice, 4), VA_OK, VA_FRAME_B, VA_E_UNSUPPORTED},
      {"slice_type 5", Slice(kSlice, 5), VA_OK, VA_FRAME_I, VA_E_UNSUPPORTED},
      {"slice_type 7", Slice(kSlice, 7), VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED},
      {"slice unit type 3", Slice(3, 0), VA_OK, VA_FRAME_I, VA_E_UNSUPPORTED},
      {"slice unit type 4", Slice(4, 0), VA_OK, VA_FRAME_I, VA_E_UNSUPPORTED},
      {"IDR slice too short to type", Cat({seq, Unit(kIdr, false, {0x80, 0x3C})}), VA_E_UNSUPPORTED, 0,
       VA_E_UNSUPPORTED},
      {"extended, PPS flag 0", Cat({ext_seq, ExtendedPps(false, 0), Slice(kSlice, 0, true)}), VA_OK, VA_FRAME_I,
       VA_E_UNSUPPORTED},
      {"extended, PPS flag 1", Cat({ext_seq, ExtendedPps(false, 1), Slice(kIdr, 0, true)}), VA_OK, VA_FRAME_P,
       VA_OK},
      {"extended with E1, PPS flag 1", Cat({ext_seq_e1, ExtendedPps(true, 1), Slice(kIdr, 0, true)}), VA_OK,
       VA_FRAME_P, VA_OK},
      {"extended, IDR last, no PPS", Cat({ext_seq, Slice(kIdr, 0, true)}), VA_OK, VA_FRAME_I, VA_OK},
      {"extended, slice last, no PPS", Slice(kSlice, 2, true), VA_OK, VA_FRAME_P, VA_E_UNSUPPORTED},
      // The PPS flag is read only behind a sequence header of the same frame.
      {"extended, PPS without sequence", Cat({ExtendedPps(false, 0), Slice(kSlice, 0, true)}), VA_OK,
       VA_FRAME_P, VA_E_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_SVAC, c.frame);
    EXPECT_EQ(a.full_status, c.full_status);
    if (c.full_status == VA_OK) EXPECT_EQ(a.full.nFrameType, c.full_type);
    EXPECT_EQ(a.fast_status, c.fast_status);
    // Where the quick analysis succeeds it says I, also for the rows with PPS flag 1 that the full
    // analysis types P.
    if (c.fast_status == VA_OK) EXPECT_EQ(a.fast.nFrameType, VA_FRAME_I);
  }
}

TEST(SvacAnalysis, ParameterBlock) {
  struct Case {
    const char* name;
    uint32_t c1, c2, c3;
  };
  // A count of 256 no longer fits in one byte, so it shows a count cut down to 8 bits as well as
  // an area array with too little room.
  const Case cases[] = {{"counts 1", 1, 1, 1}, {"counts 256", 256, 256, 256}, {"first area only", 3, 2, 0},
                        {"second area only", 0, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_SVAC, Cat({svac::ExtendedSequence({}), svac::Block(5, 9, c.c1, c.c2, c.c3),
                                                   svac::Slice(svac::kIdr, 0, true)}));
    ASSERT_EQ(a.full_status, VA_OK);
    EXPECT_EQ(a.full.nSvacBlockPresent, 1);
    EXPECT_EQ(a.full.anSvacBlockValue[0], 5);
    // The second value is given only when the first count isn't 0: with counts 0, 0, 5 it reads 0
    // although the block was built with 9.
    EXPECT_EQ(a.full.anSvacBlockValue[1], c.c1 ? 9 : 0);
    EXPECT_EQ(a.full.anSvacBlockValue[2], c.c1);
    EXPECT_EQ(a.full.anSvacBlockValue[3], c.c2);
    EXPECT_EQ(a.full.anSvacBlockValue[4], c.c3);
    const uint32_t counts[3] = {c.c1, c.c2, c.c3};
    // Each area has its own upper two bits and counts in the lower six, so bytes taken from a
    // wrong area or offset show up. Entry 65 of the second area is 0x80 + (65 & 0x3F) = 0x81.
    const uint8_t first[3] = {0x40, 0x80, 0xC0};
    for (int area = 0; area < 3; ++area) {
      for (uint32_t i = 0; i < counts[area]; ++i) {
        // ASSERT ends the test at the first wrong byte; otherwise one shifted area could print
        // hundreds of failures.
        ASSERT_EQ(a.full.abySvacBlock[area][i], first[area] + (i & 0x3F)) << area << " " << i;
      }
    }
  }
  // A block shorter than its counts announce fails the analysis; it is not
  // read past its unit.
  for (size_t cut : {size_t(1), size_t(100)}) {
    // The counts announce 200 + 100 entries. In contrast to a cut sequence header, a cut block
    // makes the whole frame fail, although a good IDR slice follows.
    const Analysed a = Analyse(VA_CODEC_SVAC, Cat({svac::ExtendedSequence({}), svac::Block(5, 9, 200, 100, 0, cut),
                                                   svac::Slice(svac::kIdr, 0, true)}));
    EXPECT_EQ(a.full_status, VA_E_ARGUMENT) << cut;
  }
}

TEST(SvacAnalysis, ProbeWantsASequenceHeader) {
  CodecInfoFast info{};
  EXPECT_EQ(Probe(Cat({svac::BasicSequence({}), svac::Slice(svac::kIdr, 0)}), &info), VA_CODEC_SVAC);
  EXPECT_EQ(info.nWidth, 320);
  EXPECT_EQ(info.nFrameType, VA_FRAME_I);
  EXPECT_NE(Probe(svac::Slice(svac::kIdr, 0)), VA_CODEC_SVAC);
}

// The groups mix both syntaxes in one stream, so the splitter has to follow the change from basic
// to extended units. It also keeps the slice with slice_type 7, which the analysis refuses, as a
// frame of its own.
TEST(SvacSplitter, EverySliceIsAFrame) {
  using namespace svac;
  // Pictures of three slices, in both syntaxes: each slice a frame; a
  // sequence header opens the frame of the slice behind it.
  const std::vector<Bytes> groups = {
      Cat({BasicSequence({}), Slice(kIdr, 0)}), Slice(kIdr, 0), Slice(3, 0),
      Slice(kSlice, 0), Slice(kSlice, 1), Slice(kSlice, 5), Slice(kSlice, 7),
      Cat({ExtendedSequence({}), ExtendedPps(false, 0), Block(1, 2, 3, 4, 5), Slice(kIdr, 0, true)}),
      Slice(kSlice, 3, true), Slice(4, 0, true),
  };
  // Slice types the splitter does not know count as B.
  ExpectSplit(VA_CODEC_SVAC, groups,
              {VA_FRAME_I, VA_FRAME_I, VA_FRAME_I, VA_FRAME_P, VA_FRAME_B, VA_FRAME_I, VA_FRAME_B, VA_FRAME_I,
               VA_FRAME_P, VA_FRAME_I});
}

TEST(SvacSplitter, UnitsBehindASliceCutInItsTypeWindowAreJudgedOnResume) {
  using namespace svac;
  // A slice of one payload byte, then a sequence header: the first data ends
  // inside the slice's 11-byte type window but behind the sequence header's
  // NAL header. The resumed search judges the slice and then the header,
  // which opens the next frame, as one search over all the data does.
  const Bytes slice = Unit(kIdr, false, {0xFF});
  const Bytes stream = Cat({slice, BasicSequence({}), Slice(kIdr, 0)});
  // With 0 the search sees all the data at once and sets the expected answer; with 11 it stops
  // once and is resumed.
  for (const uint32_t first : {0u, 11u}) {
    SCOPED_TRACE(first);
    FrameScanState st{};
    st.pData = stream.data();
    int64_t off = 0;
    if (first != 0) {
      st.nDataLen = first;
      ASSERT_EQ(rawdata_svac_find_boundary(&st, &off), VA_E_NO_BOUNDARY);
      // The caller records how far the data has been searched before it adds more; the resumed
      // call starts from this state.
      st.nBoundary = first;
    }
    st.nDataLen = static_cast<uint32_t>(stream.size());
    ASSERT_EQ(rawdata_svac_find_boundary(&st, &off), VA_OK);
    // The offset is relative to nBoundary and signed, because the boundary may lie before the
    // point where the first search stopped. If the slice were six bytes long, nBoundary 11 would
    // go with offset -5. Both runs must reach the same absolute position.
    EXPECT_EQ(int64_t(st.nBoundary) + off, int64_t(slice.size()));
  }
}

// ---- MJPEG ----

TEST(MjpegAnalysis, HeaderWalk) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t status;
    uint16_t width, height;
  };
  Bytes cut_sof = jpeg::Image(0xC0, 640, 480);
  // The frame header starts at 2 + 18 + 69 = 89. Five bytes of it are the marker, the length and
  // one more byte, so height and width are missing.
  cut_sof.resize(2 + 18 + 69 + 5);  // SOI, APP0, DQT, then five bytes of the frame header
  Bytes long_sof = jpeg::Image(0xC0, 640, 480);
  // Offset 3 behind the marker's first byte is the low byte of the length, which becomes 0xF0 =
  // 240, far more than the header has.
  long_sof[2 + 18 + 69 + 3] = 0xF0;  // its length runs over the next marker
  // The coding process decides what is accepted: 0xC0, 0xC1, 0xC2, 0xC9 and 0xCA give a size, the
  // lossless 0xC3 is refused. In the thumbnail row the size must be that of the outer picture,
  // although the thumbnail comes first.
  const Case cases[] = {
      {"baseline", jpeg::Image(0xC0, 640, 480), VA_OK, 640, 480},
      {"extended", jpeg::Image(0xC1, 640, 480), VA_OK, 640, 480},
      {"progressive", jpeg::Image(0xC2, 1920, 1080), VA_OK, 1920, 1080},
      {"arithmetic", jpeg::Image(0xC9, 64, 48), VA_OK, 64, 48},
      {"progressive arithmetic", jpeg::Image(0xCA, 64, 48), VA_OK, 64, 48},
      {"lossless", jpeg::Image(0xC3, 640, 480), VA_E_UNSUPPORTED, 0, 0},
      {"thumbnail in APP1 first", jpeg::Image(0xC0, 800, 600, jpeg::Thumbnail()), VA_OK, 800, 600},
      {"frame header cut short", cut_sof, VA_E_UNSUPPORTED, 0, 0},
      {"frame header longer than its room", long_sof, VA_E_UNSUPPORTED, 0, 0},
      {"no frame header", Cat({{0xFF, 0xD8}, jpeg::Scan(), {0xFF, 0xD9}}), VA_E_UNSUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_MJPEG, c.frame);
    EXPECT_EQ(a.fast_status, c.status);
    EXPECT_EQ(a.full_status, c.status);
    if (c.status != VA_OK) continue;
    EXPECT_EQ(a.fast.nWidth, c.width);
    EXPECT_EQ(a.fast.nHeight, c.height);
    EXPECT_EQ(a.fast.nFrameType, VA_FRAME_I);
    EXPECT_EQ(a.full.nWidth, c.width);
    EXPECT_EQ(a.full.nFrameType, VA_FRAME_I);
    // Without a colour record the analysis succeeds and leaves the presence flag at 0.
    EXPECT_EQ(a.full.bColourPresent, 0u);
  }
  EXPECT_EQ(Probe(jpeg::Image()), VA_CODEC_MJPEG);
}

TEST(MjpegAnalysis, ColourRecord) {
  // An item of type 3 holds five bytes in this order: byte 0, full range, primaries, transfer and
  // matrix.
  const Bytes good = jpeg::Colour(3, {7, 1, 9, 16, 9});
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t present, byte0, full_range, primaries, transfer, matrix;
  };
  // A record counts behind the picture as well as among its headers. An item with the wrong type
  // or only four bytes is passed over: every colour field stays 0 and the analysis still succeeds.
  const Case cases[] = {
      {"record behind the picture", Cat({jpeg::Image(), good}), 1, 7, 1, 9, 16, 9},
      {"record among the headers", jpeg::Image(0xC0, 320, 240, good), 1, 7, 1, 9, 16, 9},
      {"item of length 4", Cat({jpeg::Image(), jpeg::Colour(3, {7, 1, 9, 16})}), 0, 0, 0, 0, 0, 0},
      {"other item type", Cat({jpeg::Image(), jpeg::Colour(4, {7, 1, 9, 16, 9})}), 0, 0, 0, 0, 0, 0},
      // With two records the one nearer the start is read last and stays.
      {"two records", Cat({jpeg::Image(0xC0, 320, 240, jpeg::Colour(3, {1, 0, 1, 1, 1})), good}), 1, 1, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysed a = Analyse(VA_CODEC_MJPEG, c.frame);
    ASSERT_EQ(a.full_status, VA_OK);
    EXPECT_EQ(a.full.bColourPresent, c.present);
    EXPECT_EQ(a.full.nColourByte0, c.byte0);
    EXPECT_EQ(a.full.bFullRange, c.full_range);
    EXPECT_EQ(a.full.nColourPrimaries, c.primaries);
    EXPECT_EQ(a.full.nTransfer, c.transfer);
    EXPECT_EQ(a.full.nMatrix, c.matrix);
  }
}

TEST(MjpegSplitter, PicturesEndAfterTheirEoi) {
  // Several pictures in one input are as many frames; a thumbnail's EOI ends
  // nothing; bytes come one at a time as well.
  const std::vector<Bytes> groups = {jpeg::Image(), jpeg::Image(0xC0, 800, 600, jpeg::Thumbnail()),
                                     jpeg::Image(0xC2, 320, 240), jpeg::Image(0xC3, 320, 240)};
  ExpectSplit(VA_CODEC_MJPEG, groups, {VA_FRAME_I, VA_FRAME_I, VA_FRAME_I, 0});
}

// ---- the older codec and the entry points ----

TEST(ZavAnalysis, FrameTypeWord) {
  struct Case {
    Bytes frame;
    uint32_t status;
    uint16_t type;
  };
  // The type is a 16-bit word, low byte first: 0x03 0x10 is 0x1003 for I, 0x1004 is P and 0x1005
  // is B. An unknown word is unsupported, while a single byte can't hold the word and is an
  // argument error.
  const Case cases[] = {{{0x03, 0x10, 9, 9}, VA_OK, VA_FRAME_I}, {{0x04, 0x10}, VA_OK, VA_FRAME_P},
                        {{0x05, 0x10, 1}, VA_OK, VA_FRAME_B},    {{0x01, 0x10, 0}, VA_E_UNSUPPORTED, 0},
                        {{0x03}, VA_E_ARGUMENT, 0}};
  for (const Case& c : cases) {
    const Analysed a = Analyse(VA_CODEC_ZAV264, c.frame);
    EXPECT_EQ(a.fast_status, c.status);
    EXPECT_EQ(a.full_status, c.status);
    // Compared for failed rows too: the record was zeroed beforehand, so a refused frame must
    // leave type 0.
    EXPECT_EQ(a.fast.nFrameType, c.type);
    EXPECT_EQ(a.full.nFrameType, c.type);
  }
  // The full analysis writes size and rate 0 over what the record held.
  CodecInfo info{};
  // Values other than 0 are put in first; with a zeroed record the checks below would pass even if
  // nothing was written.
  info.nWidth = 99;
  info.fFrameRate = 3;
  // Two bytes are the shortest frame that can be typed.
  const uint8_t frame[2] = {0x04, 0x10};
  ASSERT_EQ(GetVideoCodecInfoEx(VA_CODEC_ZAV264, frame, 2, &info, nullptr), VA_OK);
  EXPECT_EQ(info.nWidth, 0);
  EXPECT_EQ(info.fFrameRate, 0.0f);
}

TEST(VideoAnalysis, CodecsOutsideTheTable) {
  const uint8_t data[8] = {0, 0, 1, 0xB6, 0, 0, 0, 0};
  // 0x101 has the low byte 1, which is a codec in the table, so a lookup that kept only eight bits
  // would wrongly accept it.
  for (uint32_t codec : {0u, 7u, 0xFFu, 0x101u}) {
    CodecInfoFast fast{};
    CodecInfo info{};
    EXPECT_EQ(GetVideoCodecInfoFast(codec, data, 8, &fast), VA_E_UNSUPPORTED) << codec;
    EXPECT_EQ(GetVideoCodecInfoEx(codec, data, 8, &info, nullptr), VA_E_UNSUPPORTED) << codec;
  }
  CodecInfoFast fast{};
  // For known codecs a null pointer with a length and a valid pointer with length 0 are both
  // argument errors, kept apart from the unsupported codecs above.
  for (uint32_t codec : {1u, 2u, 3u, 4u, 6u}) {
    EXPECT_EQ(GetVideoCodecInfoFast(codec, nullptr, 8, &fast), VA_E_ARGUMENT);
    EXPECT_EQ(GetVideoCodecInfoFast(codec, data, 0, &fast), VA_E_ARGUMENT);
  }
}

}  // namespace
}  // namespace vt::test
