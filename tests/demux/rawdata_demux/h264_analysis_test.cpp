// H.264 analysis on synthetic units: SPS fields, frame types, the NAL size
// table, SEI, offset hints and the stream probe.
#include <gtest/gtest.h>

#include <cmath>

#include "h264_builders.h"
#include "video_analysis.h"

namespace vt::test {
namespace {

// Without a ctx the call gets null, so callers that check only the CodecInfo need no size table or
// hints.
uint32_t Full(const Bytes& f, CodecInfo* info, NalContext* ctx = nullptr) {
  return GetVideoCodecInfoEx(VA_CODEC_H264, f.data(), static_cast<uint32_t>(f.size()), info, ctx);
}
uint32_t Quick(const Bytes& f, CodecInfoFast* info) {
  return GetVideoCodecInfoFast(VA_CODEC_H264, f.data(), static_cast<uint32_t>(f.size()), info);
}

// Slice types 5 to 9 mean the same as 0 to 4 but promise that all slices of the picture share the
// type, so 7 is I. An IDR unit (type 5) must have a nonzero ref_idc.
H264SliceParams Idr() {
  H264SliceParams s;
  s.nal_type = 5;
  s.ref_idc = 3;
  s.slice_type = 7;
  return s;
}

// One SPS and what the analyses must report for it. Width and height are the coded size before
// cropping, and the crops are in pixels, not in the SPS's crop units.
struct SpsCase {
  const char* name;
  H264SpsParams sps;
  uint16_t width, height, interlace;
  uint16_t crop_left, crop_right, crop_top, crop_bottom;
  float rate;
};

// The crop list must hold exactly four values, in the order left, right, top, bottom, because the
// iterator is advanced without a check against its end.
SpsCase MakeCase(const char* name, H264SpsParams p, uint16_t w, uint16_t h, uint16_t il,
                 std::initializer_list<uint16_t> crop, float rate) {
  SpsCase c{name, p, w, h, il, 0, 0, 0, 0, rate};
  auto it = crop.begin();
  c.crop_left = *it++;
  c.crop_right = *it++;
  c.crop_top = *it++;
  c.crop_bottom = *it;
  return c;
}

std::vector<SpsCase> SpsCases() {
  std::vector<SpsCase> v;
  H264SpsParams p;
  p.vui = p.timing = true;  // tick 1, scale 50: the tick needs an emulation-prevention byte
  // A frame lasts two ticks, so the rate is scale / (2 * tick): 50 / (2 * 1) = 25.
  v.push_back(MakeCase("progressive_25", p, 320, 240, 0, {0, 0, 0, 0}, 25.0f));
  // Resetting p keeps fields of one case from leaking into the next; only tick_0 below builds on
  // its predecessor.
  p = {};
  p.frame_mbs_only = false;
  // With frame_mbs_only clear a height unit is a pair of macroblock rows: 34 * 2 * 16 = 1088.
  p.height_units = 34;
  // For 4:2:0 a vertical crop unit is two rows, doubled again for interlaced coding: 2 * 4 = 8
  // rows.
  p.crop[3] = 2;
  v.push_back(MakeCase("interlaced_1088_crop8", p, 320, 1088, 1, {0, 0, 0, 8}, 0.0f));
  p = {};
  p.vui = p.timing = true;
  p.tick = 1001;
  // 60000 / (2 * 1001) is about 29.97.
  p.scale = 60000;
  v.push_back(MakeCase("rate_2997", p, 320, 240, 0, {0, 0, 0, 0}, 29.97f));
  // A zero tick would divide by zero; the analyses must report 25 instead. The scale stays at
  // 60000.
  p.tick = 0;
  v.push_back(MakeCase("tick_0", p, 320, 240, 0, {0, 0, 0, 0}, 25.0f));
  p = {};
  p.profile = 44;
  // Chroma 3 is 4:4:4, where a crop unit is a single pixel, so crops 1 and 3 come out unchanged.
  // The chroma field is present only for certain profiles, 44 among them.
  p.chroma = 3;
  p.crop[0] = 1;
  p.crop[1] = 3;
  v.push_back(MakeCase("profile_44_444", p, 320, 240, 0, {1, 3, 0, 0}, 0.0f));
  p = {};
  p.profile = 100;
  // Scaling lists have a variable length and precede the size fields, so a wrong skip would spoil
  // the width and height.
  p.scaling = true;
  p.width_mbs = 120;
  p.height_units = 68;
  // Frame-only 4:2:0 has crop units of two rows, so 4 gives 8, half the step of the interlaced
  // case.
  p.crop[3] = 4;
  p.poc_type = 0;
  v.push_back(MakeCase("high_scaling_lists_1080", p, 1920, 1088, 0, {0, 0, 0, 8}, 0.0f));
  p = {};
  p.profile = 118;
  // In 4:2:2 chroma is halved only horizontally: a left crop of 1 gives 2 pixels, a top crop of 1
  // gives 1 row.
  p.chroma = 2;
  p.crop[0] = 1;
  p.crop[2] = 1;
  p.poc_type = 1;
  // With POC type 1 the SPS carries one offset per cycle entry, and the parser must step over all
  // three to reach the reference count and size.
  p.poc_cycle = 3;
  v.push_back(MakeCase("profile_118_422_poc1", p, 320, 240, 0, {2, 0, 1, 0}, 0.0f));
  p = {};
  // 12 + 4 = 16 bits, the longest frame_num that is accepted; UnreadableSps tries 17.
  p.l2fn_minus4 = 12;
  v.push_back(MakeCase("frame_num_bits_16", p, 320, 240, 0, {0, 0, 0, 0}, 0.0f));
  return v;
}

// Puts each SPS in front of a PPS and an IDR slice and expects the full and quick analyses to
// agree on size, interlacing and rate; crops are checked in the full record only.
TEST(H264Analysis, SpsFieldsReachBothAnalyses) {
  for (const SpsCase& c : SpsCases()) {
    SCOPED_TRACE(c.name);
    Bytes frame = Cat({H264Sps(c.sps), H264Pps(), H264Slice(Idr())});
    CodecInfo info{};
    ASSERT_EQ(Full(frame, &info), VA_OK);
    EXPECT_EQ(info.nFrameType, VA_FRAME_I);
    EXPECT_EQ(info.nWidth, c.width);
    EXPECT_EQ(info.nHeight, c.height);
    EXPECT_EQ(info.nInterlace, c.interlace);
    // The reference count follows the POC fields in the SPS, so it also shows that these were read
    // at the right length.
    EXPECT_EQ(info.nRefFrames, 2);
    EXPECT_EQ(info.bCropping, (c.crop_left | c.crop_right | c.crop_top | c.crop_bottom) ? 1 : 0);
    EXPECT_EQ(info.nCropLeft, c.crop_left);
    EXPECT_EQ(info.nCropRight, c.crop_right);
    EXPECT_EQ(info.nCropTop, c.crop_top);
    EXPECT_EQ(info.nCropBottom, c.crop_bottom);
    EXPECT_NEAR(info.fFrameRate, c.rate, 1e-3);

    CodecInfoFast fast{};
    ASSERT_EQ(Quick(frame, &fast), VA_OK);
    EXPECT_EQ(fast.nFrameType, VA_FRAME_I);
    EXPECT_EQ(fast.nWidth, c.width);
    EXPECT_EQ(fast.nHeight, c.height);
    EXPECT_EQ(fast.nInterlace, c.interlace);
    EXPECT_NEAR(fast.fFrameRate, c.rate, 1e-3);
  }
}

TEST(H264Analysis, EmulationPreventionBytesAreSkippedInTheSps) {
  H264SpsParams p;
  p.vui = p.timing = true;
  Bytes sps = H264Sps(p);
  // The built SPS does hold an emulation-prevention byte (00 00 03).
  bool escaped = false;
  // The window starts at index 2 so that both bytes before it exist.
  for (size_t i = 2; i < sps.size(); ++i) escaped |= sps[i - 2] == 0 && sps[i - 1] == 0 && sps[i] == 3;
  ASSERT_TRUE(escaped);
  // Colour fields come before the timing fields in the VUI, so the rate of 25 below also shows
  // that they were read at the right length.
  p.colour = true;
  p.full_range = 1;
  p.primaries = 9;
  p.transfer = 16;
  p.matrix = 9;
  CodecInfo info{};
  ASSERT_EQ(Full(Cat({H264Sps(p), H264Pps(), H264Slice(Idr())}), &info), VA_OK);
  EXPECT_FLOAT_EQ(info.fFrameRate, 25.0f);
  EXPECT_EQ(info.bColourPresent, 1u);
  EXPECT_EQ(info.bFullRange, 1u);
  EXPECT_EQ(info.nColourPrimaries, 9u);
  EXPECT_EQ(info.nTransfer, 16u);
  EXPECT_EQ(info.nMatrix, 9u);
}

// Each case breaks one limit in an otherwise default SPS. The full analysis must return an error,
// while the quick one still succeeds with a type but zero size and rate.
TEST(H264Analysis, UnreadableSps) {
  struct Case {
    const char* name;
    H264SpsParams sps;
  };
  std::vector<Case> cases;
  Case c{"frame_num_bits_above_16", {}};
  // 13 + 4 = 17 bits, one more than a frame_num may have.
  c.sps.l2fn_minus4 = 13;
  cases.push_back(c);
  c = {"poc_type_3", {}};
  // H.264 defines POC types 0 to 2 only.
  c.sps.poc_type = 3;
  cases.push_back(c);
  c = {"poc_cycle_17", {}};
  c.sps.poc_type = 1;
  c.sps.poc_cycle = 17;
  cases.push_back(c);
  c = {"crop_beyond_picture", {}};
  // Each crop of 60 units is 120 rows, so top and bottom together remove all 240 rows and leave no
  // picture.
  c.sps.crop[2] = 60;
  c.sps.crop[3] = 60;
  cases.push_back(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes frame = Cat({H264Sps(k.sps), H264Pps(), H264Slice({})});
    CodecInfo info{};
    EXPECT_EQ(Full(frame, &info), VA_E_BAD_SPS);
    // The quick analysis still calls a frame with an SPS an I-frame, without size or rate.
    CodecInfoFast fast{};
    ASSERT_EQ(Quick(frame, &fast), VA_OK);
    EXPECT_EQ(fast.nFrameType, VA_FRAME_I);
    EXPECT_EQ(fast.nWidth, 0);
    EXPECT_EQ(fast.nHeight, 0);
    EXPECT_EQ(fast.fFrameRate, 0.0f);
  }
}

// Slice types repeat after five: 0 and 5 are P, 1 and 6 B, 2 and 7 I, 3 and 8 SP, 4 and 9 SI. The
// analyses accept only P, B and I, and 10 lies outside the defined range.
TEST(H264Analysis, FrameTypes) {
  auto slice = [](uint32_t type, uint32_t ref, unsigned sc) {
    H264SliceParams s;
    s.slice_type = type;
    s.ref_idc = ref;
    s.start_code = sc;
    return H264Slice(s);
  };
  const Bytes params = Cat({H264Sps({}), H264Pps()});
  CheckTypes(VA_CODEC_H264, {
      {"params_and_p_slice", Cat({params, slice(0, 2, 4)}), false, VA_OK, VA_FRAME_P, VA_OK, VA_FRAME_I},
      {"params_and_p_slice_checked", Cat({params, slice(0, 2, 4)}), true, VA_OK, VA_FRAME_I, VA_OK,
       VA_FRAME_I},
      {"p_slice", slice(5, 2, 4), false, VA_OK, VA_FRAME_P, VA_OK, VA_FRAME_P},
      {"b_slice_nonref_3byte", slice(6, 0, 3), false, VA_OK, VA_FRAME_B, VA_OK, VA_FRAME_B},
      {"b_slice_after_aud", Cat({Nal({0x09}, {0x10}), slice(1, 0, 3)}), false, VA_OK, VA_FRAME_B, VA_OK,
       VA_FRAME_B},
      {"aud_checked", Cat({Nal({0x09}, {0x10}), slice(1, 0, 3)}), true, VA_OK, VA_FRAME_I, VA_OK,
       VA_FRAME_B},
      {"i_slice", slice(2, 3, 4), false, VA_OK, VA_FRAME_I, VA_OK, VA_FRAME_I},
      {"si_slice", slice(4, 3, 4), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0},
      {"sp_slice", slice(8, 3, 4), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0},
      {"slice_type_10", slice(10, 3, 4), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0},
      {"no_slice", params, false, VA_E_UNSUPPORTED, 0, VA_OK, VA_FRAME_I},
      {"no_start_code", Bytes(16, 0x42), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0},
  });
}

TEST(H264Analysis, SizeTableAndParameterSetLength) {
  const Bytes sps = H264Sps({}), pps = H264Pps(3);
  const Bytes sei = H264Sei({{5, Bytes(20, 0x11)}});
  H264SliceParams s = Idr();
  const Bytes s0 = H264Slice(s);
  // A 320x240 picture has 20 * 15 = 300 macroblocks, so this second slice starts halfway down the
  // same picture.
  s.first_mb = 150;
  const Bytes s1 = H264Slice(s);
  const Bytes eos = {0, 0, 0, 1, 0x0B};  // end of stream: five bytes at the very end
  // The two zeros in front belong to no unit: the table starts with the SPS at offset 2, and they
  // count in no size.
  Bytes frame = Cat({Bytes{0, 0}, sps, sei, pps, s0, s1, eos});
  CodecInfo info{};
  NalContext ctx{};
  ASSERT_EQ(Full(frame, &info, &ctx), VA_OK);
  const std::vector<uint32_t> expect = {
      uint32_t(sps.size()), uint32_t(sei.size()), uint32_t(pps.size()), uint32_t(s0.size()),
      uint32_t(s1.size()), 5};
  ASSERT_EQ(ctx.stSizeTable.nCount, expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(ctx.stSizeTable.anSize[i], expect[i]) << i;
  // The length runs from the SPS up to the first slice, so the SEI between the parameter sets is
  // included.
  EXPECT_EQ(info.nParamSetLen, sps.size() + sei.size() + pps.size());
  EXPECT_EQ(info.bSeveralSlices, 1);

  // The same table from the start-code offsets given as hints; hints that
  // do not increase or do not point at start codes give way to the search.
  std::vector<uint32_t> offsets;
  // Offsets count from the start of the buffer, so the first one skips the two leading zeros.
  uint32_t at = 2;
  for (uint32_t n : expect) {
    offsets.push_back(at);
    at += n;
  }
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    NalContext hinted{};
    hinted.stOffsetHint.bUse = 1;
    hinted.stOffsetHint.nCount = static_cast<uint32_t>(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) hinted.stOffsetHint.anOffset[i] = offsets[i];
    // Variant 0 leaves the hints correct. Here the offsets of the PPS and the first slice change
    // places, so the list no longer increases.
    if (variant == 1) std::swap(hinted.stOffsetHint.anOffset[2], hinted.stOffsetHint.anOffset[3]);
    // The offset still increases but points seven bytes past the first slice's start code.
    if (variant == 2) hinted.stOffsetHint.anOffset[3] += 7;
    CodecInfo hinfo{};
    ASSERT_EQ(Full(frame, &hinfo, &hinted), VA_OK);
    ASSERT_EQ(hinted.stSizeTable.nCount, expect.size());
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(hinted.stSizeTable.anSize[i], expect[i]) << i;
  }
}

// The table holds 64 units. One more gives VA_E_TABLE_FULL, and the count stays at 64 instead of
// running past the array.
TEST(H264Analysis, SixtyFiveUnitsOverflowTheTable) {
  const Bytes filler = Nal({0x0C}, {0xFF, 0xFF, 0x80});
  for (int units : {64, 65}) {
    Bytes frame = H264Slice(Idr());
    // The slice is the first unit, so the fillers count from 1 and the frame has exactly the
    // wanted number.
    for (int i = 1; i < units; ++i) frame = Cat({frame, filler});
    CodecInfo info{};
    NalContext ctx{};
    EXPECT_EQ(Full(frame, &info, &ctx), units == 64 ? VA_OK : VA_E_TABLE_FULL) << units;
    EXPECT_EQ(ctx.stSizeTable.nCount, 64u);
  }
}

// An SEI unit is a chain of messages, each with a type, a size and a payload. The analysis must
// step over others to reach type 6, the recovery point, and report 0 when there is none.
TEST(H264Analysis, RecoveryPointSei) {
  struct Case {
    const char* name;
    Bytes sei;
    uint16_t count;
  };
  // The 300-byte user data needs a size of two bytes, 0xFF and 45. In size_beyond_unit the message
  // claims 0x40 = 64 bytes while only two follow, so the walk must stop at the end of the unit.
  const Case cases[] = {
      {"recovery_point", H264Sei({{6, RecoveryPoint(5)}}), 5},
      {"buffering_period_only", H264Sei({{0, {0x80}}}), 0},
      {"after_user_data", H264Sei({{5, Bytes(300, 0)}, {6, RecoveryPoint(7)}}), 7},
      {"after_buffering_period", H264Sei({{0, {0x80}}, {6, RecoveryPoint(3)}}), 3},
      {"size_beyond_unit", Nal({0x06}, {0x05, 0x40, 0x01, 0x02}), 0},
      // Thousands of empty messages are walked once, not rescanned each time.
      {"many_empty_messages", Nal({0x06}, Bytes(60000, 0)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecInfo info{};
    // The frame has no parameter sets: the SEI is read without an SPS.
    ASSERT_EQ(Full(Cat({c.sei, H264Slice(Idr())}), &info), VA_OK);
    EXPECT_EQ(info.nRecoveryFrameCnt, c.count);
  }
}

// The probe accepts a stream once an SPS leads to an IDR slice. A P slice in between does not
// count, but the search goes on, so a later SPS and IDR are still found.
TEST(H264Analysis, StreamProbe) {
  H264SliceParams p;
  p.slice_type = 0;
  const Bytes sps = H264Sps({}), pps = H264Pps();
  struct Case {
    const char* name;
    Bytes data;
    bool accepted;
  };
  const Case cases[] = {
      {"sps_pps_idr", Cat({sps, pps, H264Sei({{5, {1, 2}}}), H264Slice(Idr())}), true},
      {"sps_then_p", Cat({sps, pps, H264Slice(p), H264Slice(p)}), false},
      {"p_then_sps_and_idr", Cat({sps, pps, H264Slice(p), sps, pps, H264Slice(Idr())}), true},
      {"idr_without_sps", Cat({pps, H264Slice(Idr()), H264Slice(p)}), false},
      {"aud_between", Cat({sps, Nal({0x09}, {0x10}), H264Slice(Idr()), H264Slice(p)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t codec = 0;
    CodecInfoFast fast{};
    uint32_t r = Rawdata_Inspect_Stream(c.data.data(), static_cast<uint32_t>(c.data.size()), &codec, &fast);
    EXPECT_EQ(r, c.accepted ? VA_OK : VA_E_UNSUPPORTED);
    // The codec and record are compared only on success; a refused stream sets no expectation for
    // them.
    if (c.accepted) {
      EXPECT_EQ(codec, VA_CODEC_H264);
      EXPECT_EQ(fast.nWidth, 320);
      EXPECT_EQ(fast.nHeight, 240);
      EXPECT_EQ(fast.nRefFrames, 2);
    }
  }
}

// Bad pointers and lengths give VA_E_ARGUMENT, unknown codecs VA_E_UNSUPPORTED. An empty buffer
// passed to the stream probe is the exception: it counts as unsupported, not as a bad argument.
TEST(VideoAnalysis, RefusedInputs) {
  const Bytes frame = Cat({H264Sps({}), H264Pps(), H264Slice(Idr())});
  const uint8_t* d = frame.data();
  const uint32_t n = static_cast<uint32_t>(frame.size());
  CodecInfoFast fast{};
  CodecInfo info{};
  uint32_t has = 0, id = 0, codec = 0;
  struct Case {
    const char* name;
    uint32_t got;
    uint32_t expect;
  };
  // The calls run in order while the array is initialised and share the output variables, so only
  // the return codes can be compared. Codec 0x101 has the low byte 1, which catches a codec number
  // cut to eight bits.
  const Case cases[] = {
      {"fast_null_data", GetVideoCodecInfoFast(VA_CODEC_H264, nullptr, n, &fast), VA_E_ARGUMENT},
      {"fast_zero_length", GetVideoCodecInfoFast(VA_CODEC_H264, d, 0, &fast), VA_E_ARGUMENT},
      {"fast_null_record", GetVideoCodecInfoFast(VA_CODEC_H264, d, n, nullptr), VA_E_ARGUMENT},
      {"fast_four_bytes", GetVideoCodecInfoFast(VA_CODEC_H264, d, 4, &fast), VA_E_ARGUMENT},
      {"fast_codec_0", GetVideoCodecInfoFast(0, d, n, &fast), VA_E_UNSUPPORTED},
      {"fast_codec_7", GetVideoCodecInfoFast(7, d, n, &fast), VA_E_UNSUPPORTED},
      {"fast_codec_0x101", GetVideoCodecInfoFast(0x101, d, n, &fast), VA_E_UNSUPPORTED},
      {"ex_null_data", GetVideoCodecInfoEx(VA_CODEC_H264, nullptr, n, &info, nullptr), VA_E_ARGUMENT},
      {"ex_zero_length", GetVideoCodecInfoEx(VA_CODEC_H264, d, 0, &info, nullptr), VA_E_ARGUMENT},
      {"ex_null_record", GetVideoCodecInfoEx(VA_CODEC_H264, d, n, nullptr, nullptr), VA_E_ARGUMENT},
      {"ex_codec_0", GetVideoCodecInfoEx(0, d, n, &info, nullptr), VA_E_UNSUPPORTED},
      {"ex_codec_7", GetVideoCodecInfoEx(7, d, n, &info, nullptr), VA_E_UNSUPPORTED},
      {"ex_codec_0x101", GetVideoCodecInfoEx(0x101, d, n, &info, nullptr), VA_E_UNSUPPORTED},
      {"intra_null_record", GetVideoCodecInfoIntra(VA_CODEC_H264, d, n, nullptr), VA_E_ARGUMENT},
      {"intra_zero_length", GetVideoCodecInfoIntra(VA_CODEC_H265, d, 0, &info), VA_E_ARGUMENT},
      {"pps_id_h264", GetVideoCodecPpsId(VA_CODEC_H264, d, n, &has, &id), VA_E_UNSUPPORTED},
      {"pps_id_null_flag", GetVideoCodecPpsId(VA_CODEC_H265, d, n, nullptr, &id), VA_E_ARGUMENT},
      {"pps_id_null_id", GetVideoCodecPpsId(VA_CODEC_H265, d, n, &has, nullptr), VA_E_ARGUMENT},
      {"pps_id_zero_length", GetVideoCodecPpsId(VA_CODEC_H265, d, 0, &has, &id), VA_E_ARGUMENT},
      {"inspect_null_data", Rawdata_Inspect_Stream(nullptr, n, &codec, &fast), VA_E_ARGUMENT},
      {"inspect_null_codec", Rawdata_Inspect_Stream(d, n, nullptr, &fast), VA_E_ARGUMENT},
      {"inspect_null_record", Rawdata_Inspect_Stream(d, n, &codec, nullptr), VA_E_ARGUMENT},
      {"inspect_zero_length", Rawdata_Inspect_Stream(d, 0, &codec, &fast), VA_E_UNSUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect) << c.name;
  // A compile-time check: a field added to the record, or changed padding, stops the build here.
  static_assert(sizeof(CodecInfoFast) == 16, "record size");
}

}  // namespace
}  // namespace vt::test
