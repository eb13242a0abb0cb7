// H.265 analysis, PPS id check and boundary steps on synthetic units.
#include <gtest/gtest.h>

#include "va_test_util.h"
#include "video_analysis.h"

namespace vt::test {
namespace {

// Builds H.265 parameter sets and slices bit by bit and checks what the analysis, the PPS id
// check, the stream probe and the boundary steps make of them. Tests change a few fields of a
// parameter struct, join the built units with Cat and compare the results with values worked out
// by hand. The defaults describe a valid 320x240 4:2:0 stream at 25 frames per second whose ids
// are all 0, so a failing case points at the field it changed. VPS, SPS, PPS and slices are built
// separately, and a test that changes an id must change it in the units that refer to it.
struct SpsParams {
  uint32_t vps_id = 0;
  uint32_t sps_id = 0;
  uint32_t max_sub_layers_minus1 = 0;
  uint32_t chroma = 1;
  uint32_t width = 320, height = 240;
  uint32_t window[4] = {0, 0, 0, 0};  // left, right, top, bottom offsets
  bool scaling = false;
  uint32_t st_sets = 2;
  uint32_t negative_pics = 2;
  // Written as it stands for each picture of the first set, so 0 means a POC distance of 1 from
  // the picture before.
  uint32_t delta_poc_minus1 = 0;
  uint32_t long_term = 2;
  bool vui = true;
  bool colour = true;
  // H.265 ticks count pictures, so the rate is scale / tick without the halving of H.264: 25 / 1 =
  // 25.
  uint32_t tick = 1, scale = 25;
};

// Writes the SPS in syntax order and does not check the values, so that tests can ask for illegal
// ones. A later field is found only if the earlier ones are parsed at their right length, which
// makes the VUI at the end a check on all that comes before it.
Bytes H265Sps(const SpsParams& s) {
  Rbsp r;
  r.u(4, s.vps_id).u(3, s.max_sub_layers_minus1).u(1, 1);
  r.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(4, 9).u(32, 0).u(11, 0).u(1, 0).u(8, 93);
  // The field has three bits, so 7 is the largest value it can hold; the limit keeps the loops
  // below in step with it.
  const uint32_t m = s.max_sub_layers_minus1 > 7 ? 7 : s.max_sub_layers_minus1;
  for (uint32_t i = 0; i < m; ++i) r.u(1, 1).u(1, 1);
  // With any sub-layers the flag pairs are padded to eight: for m = 2, two real pairs and six of
  // zeros make 16 bits.
  if (m > 0) for (uint32_t i = m; i < 8; ++i) r.u(2, 0);
  for (uint32_t i = 0; i < m; ++i) {
    r.u(8, 1).u(32, 0x60000000).u(32, 0x90000000).u(16, 0);  // 88 bits of profile
    r.u(8, 90);                                              // level
  }
  r.ue(s.sps_id).ue(s.chroma);
  if (s.chroma == 3) r.u(1, 0);
  r.ue(s.width).ue(s.height);
  bool window = s.window[0] || s.window[1] || s.window[2] || s.window[3];
  r.u(1, window ? 1 : 0);
  if (window) for (uint32_t w : s.window) r.ue(w);
  // The 4 announces a POC LSB of 4 + 4 = 8 bits, the width used for the long-term entries further
  // down.
  r.ue(0).ue(0).ue(4).u(1, 1);
  for (uint32_t i = 0; i <= m; ++i) r.ue(4).ue(2).ue(0);
  r.ue(0).ue(3).ue(0).ue(3).ue(2).ue(2);
  r.u(1, s.scaling ? 1 : 0);
  if (s.scaling) {
    r.u(1, 1);
    for (unsigned size = 0; size < 4; ++size) {
      // The largest size has only matrices 0 and 3, hence the step of 3; the other sizes have six.
      for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
        if (matrix == 0) {
          r.u(1, 1);
          // Sizes 2 and 3 carry a separate DC value before their 64 coefficients.
          if (size > 1) r.se(8);
          unsigned coefs = size == 0 ? 16 : 64;
          for (unsigned i = 0; i < coefs; ++i) r.se(i % 3 == 0 ? 1 : -1);
        } else {
          // Not coded in full, but copied from an earlier matrix of the same size; the delta of 1
          // points to the one just before.
          r.u(1, 0).ue(matrix > 0 ? 1 : 0);
        }
      }
    }
  }
  r.u(1, 1).u(1, 1).u(1, 0);  // amp, sao, no pcm
  r.ue(s.st_sets);
  for (uint32_t idx = 0; idx < s.st_sets; ++idx) {
    if (idx == 0) {
      r.ue(s.negative_pics).ue(1);
      // The count covers the negative pictures and the single positive one, so the default of 2
      // writes three entries.
      for (uint32_t j = 0; j < s.negative_pics + 1; ++j) r.ue(s.delta_poc_minus1).u(1, 1);
    } else {
      // Predicted from the set before: 1 + its pictures entries.
      r.u(1, 1).u(1, 0).ue(0);
      uint32_t prev = idx == 1 ? s.negative_pics + 1 : 2;
      // One entry more than the pictures of the set before, as that set's own picture counts too:
      // 2 + 1 pictures give four passes.
      for (uint32_t j = 0; j <= prev; ++j) {
        // A used flag of 1 stands alone; only after a 0 does a second flag follow, so the entries
        // are one or two bits long.
        if (j < 2) r.u(1, 1);
        else r.u(1, 0).u(1, 0);
      }
    }
  }
  r.u(1, s.long_term ? 1 : 0);
  if (s.long_term) {
    r.ue(s.long_term);
    // These LSBs have no length of their own: they take the 8 bits announced above.
    for (uint32_t i = 0; i < s.long_term; ++i) r.u(8, 3 * i).u(1, 1);
  }
  r.u(1, 1).u(1, 1);
  r.u(1, s.vui ? 1 : 0);
  if (s.vui) {
    r.u(1, 1).u(8, 1);  // aspect ratio 1:1
    r.u(1, 0);
    r.u(1, 1).u(3, 5).u(1, 1).u(1, s.colour ? 1 : 0);
    if (s.colour) r.u(8, 9).u(8, 16).u(8, 9);
    r.u(1, 0).u(1, 0).u(1, 0).u(1, 0);
    r.u(1, 1).ue(0).ue(0).ue(0).ue(0);  // default display window
    r.u(1, 1).u(32, s.tick).u(32, s.scale).u(1, 0).u(1, 0);
    r.u(1, 0);
  }
  r.u(1, 0);
  return Nal({0x42, 0x01}, r.done());
}

// The id fills the top four bits, so id 3 gives 0x3C. The body stops after the 16 reserved one
// bits, before any profile data, and 0x80 is the stop bit.
Bytes H265Vps(uint32_t id) { return Nal({0x40, 0x01}, {uint8_t(id << 4 | 0x0C), 0x01, 0xFF, 0xFF, 0x80}); }

Bytes H265Pps(uint32_t pps_id = 0, uint32_t sps_id = 0, bool tiles = false) {
  Rbsp r;
  r.ue(pps_id).ue(sps_id).u(1, 0).u(1, 0).u(3, 0).u(1, 0).u(1, 0).ue(0).ue(0).se(0);
  r.u(1, 0).u(1, 0).u(1, 1).ue(0).se(0).se(0).u(4, 0).u(1, tiles ? 1 : 0);
  if (tiles) r.ue(1).ue(1).u(1, 1).u(1, 1);
  r.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
  return Nal({0x44, 0x01}, r.done());
}

struct SliceParams {
  uint32_t type = 1;  // nal_unit_type
  uint32_t layer = 0;
  bool first = true;
  uint32_t pps_id = 0;
  uint32_t slice_type = 1;
  unsigned start_code = 4;
};

Bytes H265Slice(const SliceParams& s) {
  Rbsp r;
  r.u(1, s.first ? 1 : 0);
  // Types 16 to 23 are random access pictures, and these have one more flag ahead of the PPS id.
  // Leaving it out would shift pps_id by a bit.
  if (s.type >= 16 && s.type <= 23) r.u(1, 0);
  r.ue(s.pps_id);
  // The slice type can follow at once because H265Pps sets no extra slice header bits. A later
  // segment has an address here instead, so its type is not at this place.
  if (s.first) r.ue(s.slice_type);
  else r.u(7, 0x25);
  for (int i = 0; i < 30; ++i) r.u(8, 0xA0 + i);
  // The six layer bits straddle the two header bytes. Type 19 in layer 0 gives 0x26 0x01, and
  // layer 1 changes the second byte to 0x09; the final 1 is the temporal id plus 1.
  uint8_t h0 = static_cast<uint8_t>((s.type << 1) | (s.layer >> 5));
  uint8_t h1 = static_cast<uint8_t>(((s.layer & 31) << 3) | 1);
  return Nal({h0, h1}, r.done(), s.start_code);
}

SliceParams Idr() {
  SliceParams s;
  s.type = 19;
  s.slice_type = 2;
  return s;
}
// H.265 numbers the slice types 0 for B, 1 for P and 2 for I.
SliceParams Trail(uint32_t slice_type, unsigned start_code = 4) {
  SliceParams s;
  s.slice_type = slice_type;
  s.start_code = start_code;
  return s;
}
SliceParams Segment(uint32_t type = 1) {
  SliceParams s;
  s.type = type;
  s.first = false;
  return s;
}

const Bytes kAud = Nal({0x46, 0x01}, {0x50});

uint32_t Full(const Bytes& f, CodecInfo* info, NalContext* ctx = nullptr) {
  return GetVideoCodecInfoEx(VA_CODEC_H265, f.data(), static_cast<uint32_t>(f.size()), info, ctx);
}

TEST(H265Analysis, SpsFields) {
  struct Case {
    const char* name;
    SpsParams sps;
    // Expected crop in luma samples, left, right, top, bottom, while the SPS window counts chroma
    // units.
    uint16_t crop[4];
    float rate;
  };
  std::vector<Case> cases;
  Case c{"plain_25", {}, {0, 0, 0, 0}, 25.0f};
  cases.push_back(c);
  c = {"window_bottom_4_2997", {}, {0, 0, 0, 8}, 29.97f};
  // In 4:2:0 a vertical unit is two lines, so 4 becomes a crop of 8.
  c.sps.window[3] = 4;
  c.sps.tick = 1001;
  c.sps.scale = 30000;
  cases.push_back(c);
  c = {"rate_5994_ids", {}, {0, 0, 0, 0}, 59.94f};
  c.sps.vps_id = 3;
  c.sps.sps_id = 5;
  c.sps.tick = 1001;
  c.sps.scale = 60000;
  cases.push_back(c);
  c = {"sub_layers_3", {}, {0, 0, 0, 0}, 25.0f};
  c.sps.max_sub_layers_minus1 = 2;
  cases.push_back(c);
  c = {"scaling_444_window_left", {}, {2, 0, 0, 0}, 25.0f};
  c.sps.scaling = true;
  // 4:4:4 has no subsampling, so the window value 2 stays 2.
  c.sps.chroma = 3;
  c.sps.window[0] = 2;
  cases.push_back(c);
  c = {"chroma_422_window", {}, {2, 0, 3, 0}, 25.0f};
  // 4:2:2 halves only the width: left 1 becomes 2, while top 3 stays 3.
  c.sps.chroma = 2;
  c.sps.window[0] = 1;
  c.sps.window[2] = 3;
  cases.push_back(c);
  c = {"no_timing_no_colour", {}, {0, 0, 0, 0}, 0.0f};
  c.sps.vui = false;
  cases.push_back(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes vps = H265Vps(k.sps.vps_id), sps = H265Sps(k.sps), pps = H265Pps(1, k.sps.sps_id, true);
    SliceParams idr = Idr();
    idr.pps_id = 1;
    // The second IDR segment is what must set bSeveralSlices, and it brings the size table to five
    // units.
    const Bytes frame = Cat({vps, sps, pps, H265Slice(idr), H265Slice(Segment(19))});
    CodecInfo info{};
    NalContext ctx{};
    ASSERT_EQ(Full(frame, &info, &ctx), VA_OK);
    EXPECT_EQ(info.nFrameType, VA_FRAME_I);
    EXPECT_EQ(info.nWidth, 320);
    EXPECT_EQ(info.nHeight, 240);
    EXPECT_EQ(info.nCropLeft, k.crop[0]);
    EXPECT_EQ(info.nCropRight, k.crop[1]);
    EXPECT_EQ(info.nCropTop, k.crop[2]);
    EXPECT_EQ(info.nCropBottom, k.crop[3]);
    EXPECT_EQ(info.bCropping, (k.crop[0] | k.crop[1] | k.crop[2] | k.crop[3]) ? 1 : 0);
    EXPECT_NEAR(info.fFrameRate, k.rate, 1e-3);
    // No case clears colour, so its presence depends on the VUI alone.
    EXPECT_EQ(info.bColourPresent, k.sps.vui ? 1u : 0u);
    if (k.sps.vui) {
      EXPECT_EQ(info.bFullRange, 1u);
      EXPECT_EQ(info.nColourPrimaries, 9u);
      EXPECT_EQ(info.nTransfer, 16u);
      EXPECT_EQ(info.nMatrix, 9u);
    }
    EXPECT_EQ(info.nVpsId, k.sps.vps_id);
    EXPECT_EQ(info.nSpsId, k.sps.sps_id);
    EXPECT_EQ(info.bTiles, 1);
    EXPECT_EQ(info.bSeveralSlices, 1);
    EXPECT_EQ(info.nParamSetLen, vps.size() + sps.size() + pps.size());
    ASSERT_EQ(ctx.stSizeTable.nCount, 5u);
    EXPECT_EQ(ctx.stSizeTable.anSize[1], sps.size());
  }
}

TEST(H265Analysis, BrokenParameterSets) {
  struct Case {
    const char* name;
    SpsParams sps;
    Bytes vps;
    Bytes pps;
    uint32_t expect;
  };
  std::vector<Case> cases;
  // Supplies a VPS and PPS that fit a default SPS, so a case has to name only the unit it breaks.
  auto add = [&](const char* name, SpsParams s, uint32_t expect, Bytes vps = H265Vps(0),
                 Bytes pps = H265Pps()) { cases.push_back({name, s, vps, pps, expect}); };
  SpsParams s;
  s.vps_id = 2;
  add("vps_id_differs", s, VA_E_UNSUPPORTED);
  s = {};
  // SPS ids run from 0 to 15.
  s.sps_id = 16;
  add("sps_id_16", s, VA_E_UNSUPPORTED);
  s = {};
  s.max_sub_layers_minus1 = 7;
  add("eight_sub_layers", s, VA_E_UNSUPPORTED);
  s = {};
  s.chroma = 4;
  add("chroma_4", s, VA_E_UNSUPPORTED);
  s = {};
  s.st_sets = 65;
  add("65_short_term_sets", s, VA_E_UNSUPPORTED);
  s = {};
  // With the one positive picture the set holds 17, above the limit of 16.
  s.negative_pics = 16;
  add("16_negative_pictures", s, VA_E_UNSUPPORTED);
  s = {};
  s.delta_poc_minus1 = 32768;
  add("delta_poc_32769", s, VA_E_UNSUPPORTED);
  s = {};
  s.long_term = 33;
  add("33_long_term", s, VA_E_UNSUPPORTED);
  s = {};
  // 60 + 60 units of two lines are 240, the full height, so no line would remain.
  s.window[2] = s.window[3] = 60;
  add("window_covers_picture", s, VA_E_UNSUPPORTED);
  add("pps_of_other_sps", {}, VA_E_UNSUPPORTED, H265Vps(0), H265Pps(0, 1));
  // Only a start code and the unit header, with no body to read an id from.
  add("vps_too_short", {}, VA_E_BAD_SPS, Bytes{0, 0, 1, 0x40, 0x01});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecInfo info{};
    EXPECT_EQ(Full(Cat({c.vps, H265Sps(c.sps), c.pps, H265Slice(Idr())}), &info), c.expect);
  }
}

TEST(H265Analysis, FrameTypes) {
  // This P slice of layer 1 stands ahead of a B slice of layer 0, and the expected type is B:
  // units of other layers must not decide it.
  SliceParams other_layer = Trail(1);
  other_layer.layer = 1;
  const Bytes params = Cat({H265Vps(0), H265Sps({}), H265Pps()});
  CheckTypes(VA_CODEC_H265, {
      {"vps_sps_pps_idr", Cat({params, H265Slice(Idr())}), false, VA_OK, VA_FRAME_I, VA_OK, VA_FRAME_I, 0},
      {"sps_pps_idr", Cat({H265Sps({}), H265Pps(), H265Slice(Idr())}), false, VA_OK, VA_FRAME_I, VA_OK,
       VA_FRAME_I, 320},
      {"aud_p", Cat({kAud, H265Slice(Trail(1))}), false, VA_OK, VA_FRAME_P, VA_OK, VA_FRAME_P, 0},
      {"aud_b_3byte", Cat({kAud, H265Slice(Trail(0, 3))}), false, VA_OK, VA_FRAME_B, VA_OK, VA_FRAME_B, 0},
      {"pps_p_checked", Cat({H265Pps(), H265Slice(Trail(1))}), true, VA_OK, VA_FRAME_I, VA_OK, VA_FRAME_P,
       0},
      {"other_layer_first", Cat({H265Slice(other_layer), H265Slice(Trail(0))}), false, VA_OK, VA_FRAME_B,
       VA_OK, VA_FRAME_B, 0},
      {"segment_only", H265Slice(Segment()), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0, 0},
      {"slice_type_3", H265Slice(Trail(3)), false, VA_E_UNSUPPORTED, 0, VA_E_UNSUPPORTED, 0, 0},
  });
}

TEST(H265Analysis, PpsIdOfAFrame) {
  SliceParams s1 = Trail(1), s2 = Trail(1);
  s1.pps_id = 2;
  s2.pps_id = 2;
  SliceParams other = Trail(1);
  other.pps_id = 1;
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t status;
    uint32_t id;
    uint32_t has_pps;  // 77: left untouched
  };
  const Case cases[] = {
      {"pps_and_slices", Cat({H265Pps(2), H265Slice(s1), H265Slice(s2)}), VA_OK, 2, 1},
      {"slices_of_pps_0", Cat({kAud, H265Slice(Trail(1)), H265Slice(Trail(1))}), VA_OK, 0, 77},
      {"nothing_named", Cat({kAud, H265Vps(0)}), VA_OK, 0xFFFFFFFF, 77},
      {"slices_differ", Cat({H265Slice(s1), H265Slice(other)}), VA_E_START_CODE, 0, 77},
      {"pps_differs_from_slice", Cat({H265Pps(1), H265Slice(s1)}), VA_E_START_CODE, 0, 1},
      {"empty_unit", Cat({Bytes{0, 0, 1}, H265Slice(Trail(1))}), VA_E_START_CODE, 0, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset values that a call would hardly return, so that an output left untouched can be told
    // from one that was written.
    uint32_t has = 77, id = 12345;
    EXPECT_EQ(GetVideoCodecPpsId(VA_CODEC_H265, c.frame.data(), uint32_t(c.frame.size()), &has, &id),
              c.status);
    // On failure the id is not checked, but has_pps is: a PPS met before the mismatch has already
    // set it to 1.
    if (c.status == VA_OK) {
      EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(has, c.has_pps);
  }
}

TEST(H265Analysis, StreamProbe) {
  const Bytes params = Cat({H265Vps(0), H265Sps({}), H265Pps(4)});
  SliceParams idr4 = Idr();
  // The probe accepts the stream only when the IDR names the PPS that came with it, here 4; a
  // default Idr() names 0 and is refused.
  idr4.pps_id = 4;
  struct Case {
    const char* name;
    Bytes data;
    bool accepted;
  };
  const Case cases[] = {
      {"params_idr", Cat({params, H265Slice(idr4), H265Slice(Trail(1))}), true},
      {"idr_names_other_pps", Cat({params, H265Slice(Idr())}), false},
      {"p_only", Cat({params, H265Slice(Trail(1)), H265Slice(Trail(1))}), false},
      {"idr_without_pps", Cat({H265Sps({}), H265Slice(Idr())}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t codec = 0;
    CodecInfoFast fast{};
    EXPECT_EQ(Rawdata_Inspect_Stream(c.data.data(), uint32_t(c.data.size()), &codec, &fast),
              c.accepted ? VA_OK : VA_E_UNSUPPORTED);
    if (c.accepted) {
      EXPECT_EQ(codec, VA_CODEC_H265);
      EXPECT_EQ(fast.nWidth, 320);
      EXPECT_EQ(fast.nHeight, 240);
    }
  }
}

TEST(H265Boundary, FramesAndStartCodesAcrossPieces) {
  const Bytes params = Cat({H265Vps(0), H265Sps({}), H265Pps(0, 0, true)});
  const Bytes sei_prefix = Nal({0x4E, 0x01}, {0x05, 0x02, 0x11, 0x22, 0x80});
  // A suffix SEI belongs to the picture before it, whereas the prefix SEI above opens the next
  // frame.
  const Bytes sei_suffix = Nal({0x50, 0x01}, {0x05, 0x02, 0x11, 0x22, 0x80}, 3);
  SliceParams seg = Segment();
  Bytes seg3 = H265Slice(seg);
  seg3.erase(seg3.begin());  // a three-byte start code after the slice before
  // The list gives the frames as they must come out. The fourth has nothing in front of its slice,
  // so the first-segment flag alone has to start it.
  ExpectSplit(VA_CODEC_H265,
              {
                  Cat({params, H265Slice(Idr()), H265Slice(Segment(19))}),
                  Cat({kAud, H265Slice(Trail(1, 3)), seg3, sei_suffix}),
                  Cat({sei_prefix, H265Slice(Trail(0, 3))}),
                  H265Slice(Trail(0)),
                  // An end of sequence after a picture begins the next frame.
                  Cat({Bytes{0, 0, 1, 0x48, 0x01}, params, H265Slice(Idr())}),
              },
              {VA_FRAME_I, VA_FRAME_P, VA_FRAME_B, VA_FRAME_B, VA_FRAME_I});
}

TEST(H265Boundary, ThreeByteStartCodeSplitAcrossInputs) {
  const Bytes first = Cat({H265Vps(0), H265Sps({}), H265Pps(), H265Slice(Idr())});
  const Bytes second = H265Slice(Trail(1, 3));
  const Bytes stream = Cat({first, second});
  // The cuts run from one byte before the second slice to just after its start code and two header
  // bytes. The first-segment flag is in the byte after that, so no boundary can be known yet at
  // any of them.
  for (size_t cut = first.size() - 1; cut <= first.size() + 5; ++cut) {
    SCOPED_TRACE(cut);
    FrameScanState st{};
    st.pData = stream.data();
    st.nDataLen = static_cast<uint32_t>(cut);
    int64_t off = 0;
    uint32_t r = rawdata_h265_find_boundary(&st, &off);
    ASSERT_EQ(r, VA_E_NO_BOUNDARY);
    // Marks the bytes already scanned, so the second call resumes there and has to look back for a
    // start code begun earlier.
    st.nBoundary = st.nDataLen;
    st.nDataLen = static_cast<uint32_t>(stream.size());
    ASSERT_EQ(rawdata_h265_find_boundary(&st, &off), VA_OK);
    // The offset counts from nBoundary and can be negative: with the cut five bytes into the
    // second slice it must be -5.
    EXPECT_EQ(int64_t(st.nBoundary) + off, int64_t(first.size()));
  }
}

TEST(H265Boundary, RecordStepFields) {
  const Bytes vps = H265Vps(1);
  SpsParams sp;
  sp.vps_id = 1;
  // Three units on the right in 4:2:0 make the six samples expected in nCropRight.
  sp.window[1] = 3;
  const Bytes params = Cat({vps, H265Sps(sp), H265Pps(0, 0, true)});
  const Bytes frame = Cat({params, H265Slice(Idr())});
  FrameScanState st{};
  st.pData = frame.data();
  // The recording step takes the frame end from nBoundary; here the whole buffer is one frame.
  st.nDataLen = st.nBoundary = static_cast<uint32_t>(frame.size());
  RawFrameInfo fr{};
  CodecInfo ci{};
  ASSERT_EQ(rawdata_h265_record_frame(&st, &fr, &ci), VA_OK);
  EXPECT_EQ(st.bComplete, 1u);
  EXPECT_EQ(fr.nLength, frame.size());
  ASSERT_EQ(fr.nUnitCount, 4u);
  // The unit types are the first header byte shifted right by one: 0x40, 0x42 and 0x44 give 32, 33
  // and 34.
  const uint32_t types[] = {32, 33, 34, 19};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fr.astUnits[i].nType, types[i]);
  EXPECT_EQ(ci.nFrameType, VA_FRAME_I);
  EXPECT_EQ(ci.nWidth, 320);
  EXPECT_EQ(ci.nCropRight, 6);
  EXPECT_EQ(ci.bTiles, 1);
  EXPECT_EQ(ci.nVpsId, 1);
  EXPECT_FLOAT_EQ(ci.fFrameRate, 25.0f);
  EXPECT_EQ(ci.nParamSetLen, params.size());

  // Clears the state of the finished frame, so that the next result depends on the junk alone,
  // which contains no start code.
  st = FrameScanState{};
  const Bytes junk(30, 0x55);
  st.pData = junk.data();
  st.nDataLen = st.nBoundary = 30;
  EXPECT_EQ(rawdata_h265_record_frame(&st, &fr, &ci), VA_E_UNSUPPORTED);
  EXPECT_EQ(rawdata_h265_record_frame(nullptr, &fr, &ci), VA_E_ARGUMENT);
  int64_t off;
  EXPECT_EQ(rawdata_h265_find_boundary(nullptr, &off), VA_E_ARGUMENT);
}

}  // namespace
}  // namespace vt::test
