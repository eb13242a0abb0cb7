// H.264 boundary search and frame-record step on synthetic streams.
#include <gtest/gtest.h>

#include "h264_builders.h"
#include "video_analysis.h"

namespace vt::test {
namespace {

// The default type 5 is P. A first_mb of 0 starts a new picture, while a higher value continues
// the current one.
H264SliceParams Slice(uint32_t first_mb, uint32_t slice_type = 5) {
  H264SliceParams s;
  s.first_mb = first_mb;
  s.slice_type = slice_type;
  return s;
}

// Two such slices form one frame when they follow each other with the same frame_num and opposite
// parity. field_coding stays set even where a test clears field_pic, because a slice of an
// interlaced sequence carries the field flag for frame pictures too.
H264SliceParams Field(uint32_t frame_num, bool bottom, uint32_t slice_type = 5) {
  H264SliceParams s;
  s.slice_type = slice_type;
  s.field_coding = true;
  s.frame_num = frame_num;
  s.field_pic = true;
  s.bottom = bottom;
  return s;
}

// The two P slices are identical, so only the return of first_mb to 0 separates them. The
// parameter sets belong to the frame that follows them.
TEST(H264Boundary, SingleSliceFrames) {
  H264SliceParams idr = Slice(0, 7);
  idr.nal_type = 5;
  const Bytes params = Cat({H264Sps({}), H264Pps()});
  ExpectSplit(VA_CODEC_H264, {Cat({params, H264Slice(idr)}), H264Slice(Slice(0)), H264Slice(Slice(0))},
               {VA_FRAME_I, VA_FRAME_P, VA_FRAME_P});
}

// The slices at macroblocks 0, 40 and 80 stay together; the next frame starts where first_mb falls
// back to 0.
TEST(H264Boundary, MultiSliceFrames) {
  auto frame = [](uint32_t type) {
    return Cat({H264Slice(Slice(0, type)), H264Slice(Slice(40, type)), H264Slice(Slice(80, type))});
  };
  ExpectSplit(VA_CODEC_H264, {Cat({H264Sps({}), H264Pps(), frame(7)}), frame(5), frame(6)},
               {VA_FRAME_I, VA_FRAME_P, VA_FRAME_B});
}

TEST(H264Boundary, NonReferenceSlicesBehindThreeByteStartCodes) {
  H264SliceParams b = Slice(0, 1);
  // A ref_idc of 0 changes the NAL header byte of the slice, so the search must look at the type
  // bits alone.
  b.ref_idc = 0;
  b.start_code = 3;
  const Bytes aud = Nal({0x09}, {0x10});
  // Dropping the first zero turns the delimiter's four-byte start code into a three-byte one.
  Bytes aud3(aud.begin() + 1, aud.end());
  // The boundary lies before the access unit delimiter, not before the slice behind it, with
  // either start-code length.
  ExpectSplit(VA_CODEC_H264, {Cat({aud, H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))}), Cat({aud3, H264Slice(b)}),
                Cat({aud, H264Slice(b)})},
               {VA_FRAME_I, VA_FRAME_B, VA_FRAME_B});
}

TEST(H264Boundary, ZeroBytesBeforeAStartCodeStayWithTheEarlierFrame) {
  // 00 00 00 00 00 01 before the SPS: the frame boundary is at the third
  // zero, the first two stay behind.
  Bytes first = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7)), Bytes{0, 0}});
  Bytes second = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))});
  ExpectSplit(VA_CODEC_H264, {first, second}, {VA_FRAME_I, VA_FRAME_I});
}

TEST(H264Boundary, FieldPairs) {
  H264SpsParams sps;
  // Field pictures exist only in a sequence with frame_mbs_only clear; otherwise the slice header
  // has no field flag.
  sps.frame_mbs_only = false;
  const Bytes params = Cat({H264Sps(sps), H264Pps()});
  H264SliceParams frame_pic = Field(3, false);
  frame_pic.field_pic = false;
  ExpectSplit(VA_CODEC_H264, 
      {
          Cat({params, H264Slice(Field(0, false, 7)), H264Slice(Field(0, true))}),  // top first
          Cat({H264Slice(Field(1, true)), H264Slice(Field(1, false))}),             // bottom first
          H264Slice(Field(2, false)),                                               // lone top
          H264Slice(frame_pic),                                                     // frame picture
          H264Slice(Field(4, true)),                                                // lone bottom
          H264Slice(Field(5, true)),                                                // same parity
          Cat({H264Slice(Field(6, false)), H264Slice(Field(6, true))}),
          H264Slice(Field(7, false)),                                               // other frame_num
          H264Slice(Field(8, true)),                                                // last, alone
      },
      {VA_FRAME_I, VA_FRAME_P, VA_FRAME_P, VA_FRAME_P, VA_FRAME_P, VA_FRAME_P, VA_FRAME_P, VA_FRAME_P,
       VA_FRAME_P});
}

TEST(H264Boundary, FieldFlagFollowsTheSequenceNotThePreviousFrame) {
  // A frame picture of an interlaced sequence followed by a field pair: the
  // field pair is still read as fields.
  H264SpsParams sps;
  sps.frame_mbs_only = false;
  H264SliceParams frame_pic = Field(0, false, 7);
  frame_pic.field_pic = false;
  // The first slice carries a field flag of 0. The pair after it must still join into one frame,
  // which needs the flag and parity read from its own headers.
  ExpectSplit(VA_CODEC_H264, {Cat({H264Sps(sps), H264Pps(), H264Slice(frame_pic)}),
                Cat({H264Slice(Field(1, false)), H264Slice(Field(1, true))})},
               {VA_FRAME_I, VA_FRAME_P});
}

// Cuts the stream right behind a slice's NAL header, then feeds the rest byte by byte. The scanner
// must keep what it has read in its state, since the header is spread over several calls.
TEST(H264Boundary, SliceHeaderCutAfterItsNalHeader) {
  const Bytes head = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))});
  // first_mb is an Exp-Golomb code: 0 takes 1 bit, 40 takes 11 and 4000 takes 23, so the value
  // ends in the first, second or third byte after the header.
  for (uint32_t first_mb : {0u, 40u, 4000u}) {
    SCOPED_TRACE(first_mb);
    const Bytes next = H264Slice(Slice(first_mb));
    const Bytes stream = Cat({head, next});
    FrameScanState st{};
    st.pData = stream.data();
    // Four start-code bytes and one header byte, with nothing of first_mb yet.
    st.nDataLen = static_cast<uint32_t>(head.size() + 5);  // up to the NAL header byte
    int64_t off = 0;
    ASSERT_EQ(rawdata_h264_find_boundary(&st, &off), VA_E_NO_BOUNDARY);
    // The stored state shows that the slice header was seen and its first_mb is still awaited.
    EXPECT_EQ(st.nH264State, 13u);
    // The rest arrives one byte at a time.
    st.nBoundary = st.nDataLen;
    uint32_t r = VA_E_NO_BOUNDARY;
    while (r == VA_E_NO_BOUNDARY && st.nDataLen < stream.size()) {
      st.nDataLen += 1;
      r = rawdata_h264_find_boundary(&st, &off);
      if (r == VA_E_NO_BOUNDARY) st.nBoundary = st.nDataLen;
    }
    if (first_mb == 0) {
      ASSERT_EQ(r, VA_OK);
      // The offset is relative to nBoundary and is negative when the start code came in an earlier
      // call: found on the first added byte, it would be -5.
      EXPECT_EQ(int64_t(st.nBoundary) + off, int64_t(head.size()));
    } else {
      EXPECT_EQ(r, VA_E_NO_BOUNDARY);  // the same picture goes on
      // The full value must have been put together over the calls, although no boundary is
      // reported.
      EXPECT_EQ(st.nH264LastFirstMb, first_mb);
    }
  }
}

// With bUse set, the search goes by the listed start codes instead of scanning the bytes, so the
// list decides which units are seen.
TEST(H264Boundary, OffsetHintsLeadTheSearch) {
  const Bytes a = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))});
  const Bytes b = H264Slice(Slice(0));
  const Bytes stream = Cat({a, b, H264Slice(Slice(0))});
  FrameScanState st{};
  st.pData = stream.data();
  st.nDataLen = static_cast<uint32_t>(stream.size());
  st.stOffsetHint.bUse = 1;
  const uint32_t sps_len = static_cast<uint32_t>(H264Sps({}).size());
  const uint32_t pps_len = static_cast<uint32_t>(H264Pps().size());
  // Starts of the SPS, the PPS, the first slice, the second frame and the third frame.
  const uint32_t offs[] = {0, sps_len, sps_len + pps_len, uint32_t(a.size()), uint32_t(a.size() + b.size())};
  st.stOffsetHint.nCount = 5;
  for (int i = 0; i < 5; ++i) st.stOffsetHint.anOffset[i] = offs[i];
  int64_t off = 0;
  ASSERT_EQ(rawdata_h264_find_boundary(&st, &off), VA_OK);
  // nBoundary is still 0 here, so the offset equals the position in the stream.
  EXPECT_EQ(off, int64_t(a.size()));
  // A hint list that leaves out the second frame's start code hides it.
  FrameScanState st2{};
  st2.pData = stream.data();
  st2.nDataLen = static_cast<uint32_t>(stream.size());
  st2.stOffsetHint = st.stOffsetHint;
  // The third frame's offset replaces the second's and the count drops to 4. The second frame is
  // then passed over and the boundary lands on the third.
  st2.stOffsetHint.anOffset[3] = offs[4];
  st2.stOffsetHint.nCount = 4;
  ASSERT_EQ(rawdata_h264_find_boundary(&st2, &off), VA_OK);
  EXPECT_EQ(off, int64_t(a.size() + b.size()));
}

TEST(H264Boundary, UnhintedResumeFindsAStartCodeTheHintedCallCut) {
  // A hinted call ends inside the start code of the next frame's slice: no
  // hint names it and the call jumped over its zeros. The next call comes
  // without hints (too many start codes for the caller's list, or the
  // flush) and must still find that start code.
  const Bytes a = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))});
  const uint32_t sps_len = static_cast<uint32_t>(H264Sps({}).size());
  const uint32_t pps_len = static_cast<uint32_t>(H264Pps().size());
  for (uint32_t code : {3u, 4u}) {
    H264SliceParams next = Slice(0);
    next.start_code = code;
    const Bytes stream = Cat({a, H264Slice(next), H264Slice(Slice(0))});
    // Covers each cut inside the start code: one or two bytes of a three-byte code, one to three
    // of a four-byte code.
    for (uint32_t given = 1; given < code; ++given) {
      SCOPED_TRACE(testing::Message() << code << "-byte start code, " << given << " byte(s) of it first");
      FrameScanState st{};
      st.pData = stream.data();
      st.nDataLen = static_cast<uint32_t>(a.size() + given);
      st.stOffsetHint.bUse = 1;
      // The hints name only the three units of the first frame, not the start code that has begun
      // to arrive.
      st.stOffsetHint.nCount = 3;
      st.stOffsetHint.anOffset[0] = 0;
      st.stOffsetHint.anOffset[1] = sps_len;
      st.stOffsetHint.anOffset[2] = sps_len + pps_len;
      int64_t off = 0;
      ASSERT_EQ(rawdata_h264_find_boundary(&st, &off), VA_E_NO_BOUNDARY);
      // The resume point lies behind the bytes already given, so the search must look back to find
      // the whole start code.
      st.nBoundary = st.nDataLen;
      st.nDataLen = static_cast<uint32_t>(stream.size());
      st.stOffsetHint.bUse = 0;
      ASSERT_EQ(rawdata_h264_find_boundary(&st, &off), VA_OK);
      // With 2 bytes given, nBoundary is a.size() + 2, so the offset must be -2.
      EXPECT_EQ(int64_t(st.nBoundary) + off, int64_t(a.size()));
    }
  }
}

// The record step needs nUnitStart <= nBoundary <= nDataLen, a start code and a slice in that
// range, and a limited number of units. Both functions refuse null pointers with VA_E_ARGUMENT.
TEST(H264Boundary, RefusedArguments) {
  const Bytes frame = Cat({H264Sps({}), H264Pps(), H264Slice(Slice(0, 7))});
  const Bytes filler = Nal({0x0C}, {0xFF, 0x80});
  Bytes many;
  for (int i = 0; i < 33; ++i) many = Cat({many, filler});
  // The 33 fillers and this slice make 34 units; the data is well formed, so only the number of
  // units can cause the refusal.
  many = Cat({many, H264Slice(Slice(0))});
  int64_t off = 0;
  RawFrameInfo fr{};
  CodecInfo ci{};
  struct Case {
    const char* name;
    const Bytes* data;
    uint32_t len, unit_start, boundary;
    uint32_t expect;
  };
  const Bytes junk(40, 0x77);
  const Bytes params = Cat({H264Sps({}), H264Pps()});
  // The columns after the data are its length, the unit start, the boundary and the expected
  // result. The first row succeeds, which shows that the others fail for their own fault and not
  // for the setup.
  const Case cases[] = {
      {"whole_frame", &frame, uint32_t(frame.size()), 0, uint32_t(frame.size()), VA_OK},
      {"no_start_code", &junk, 40, 0, 40, VA_E_START_CODE},
      {"no_slice", &params, uint32_t(params.size()), 0, uint32_t(params.size()), VA_E_UNSUPPORTED},
      {"33_units", &many, uint32_t(many.size()), 0, uint32_t(many.size()), VA_E_START_CODE},
      {"unit_start_after_boundary", &frame, uint32_t(frame.size()), 20, 10, VA_E_START_CODE},
      {"boundary_after_data", &frame, 10, 0, 20, VA_E_START_CODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanState st{};
    st.pData = c.data->data();
    st.nDataLen = c.len;
    st.nUnitStart = c.unit_start;
    st.nBoundary = c.boundary;
    // Clears the record so that nothing from one case carries over to the next.
    fr = RawFrameInfo{};
    EXPECT_EQ(rawdata_h264_record_frame(&st, &fr, &ci), c.expect);
  }
  FrameScanState st{};
  // One pointer is null in each call, so each check is exercised on its own.
  EXPECT_EQ(rawdata_h264_record_frame(nullptr, &fr, &ci), VA_E_ARGUMENT);
  EXPECT_EQ(rawdata_h264_record_frame(&st, nullptr, &ci), VA_E_ARGUMENT);
  EXPECT_EQ(rawdata_h264_record_frame(&st, &fr, nullptr), VA_E_ARGUMENT);
  EXPECT_EQ(rawdata_h264_find_boundary(nullptr, &off), VA_E_ARGUMENT);
  EXPECT_EQ(rawdata_h264_find_boundary(&st, &off), VA_E_START_CODE);  // no data
  st.pData = frame.data();
  st.nDataLen = 4;
  // The resume point lies one byte past the four bytes of data, so the search must refuse it
  // before reading.
  st.nBoundary = 5;
  EXPECT_EQ(rawdata_h264_find_boundary(&st, &off), VA_E_START_CODE);
}

}  // namespace
}  // namespace vt::test
