// PES packets, the maker's private data and the output record, in PS.
#include <gtest/gtest.h>

#include "mpeg2_test_util.h"

namespace {

using namespace mpeg2test;

// Descriptor 0x40 with `version`, stream kind and time-zone byte.
Bytes Basic(uint32_t version, uint8_t kind = 130, uint8_t zone = 0) {
  // The length byte 14 counts what follows it, so the descriptor is 16 bytes in all. The version
  // goes in high byte first: 258 becomes 0x01 0x02. Keep the length in step when a byte is added,
  // or the reader will look for the next descriptor in the wrong place.
  return {0x40, 14, 0x5A, 0x56, uint8_t(version >> 8), uint8_t(version), 0x1A, 0x77, 0xB6, 0xD7, 0xA7, 0xD0,
          kind, zone, 0xFF, 0xFF};
}

// `extra` goes behind the basic descriptor in the same program info, so a test can add a further
// descriptor without building its own map. One video (0xE0) and one audio stream (0xC0) are
// listed.
Bytes MapWithBasic(uint32_t version = 256, const Bytes& extra = {}) {
  return Map(Cat({Basic(version), extra}), {{0x1B, 0xE0, {}}, {0x03, 0xC0, {}}});
}

// One call; the output record (or null) and the call's values.
struct Step {
  uint32_t result;
  Mpeg2DemuxProcessPara para;
  // Two arrays here carry their own count. nal_index holds up to 64 offsets in slots 0 to 63 and
  // their number in slot 64; private_data holds its length in byte 0 and the block from byte 1.
  Mpeg2ProcessExOutput ex;
};
// Without an output callback a call returns after one accepted unit, so a test makes one Call for
// each pack, map or packet whose values it wants to see.
Step Call(Reader& r, const Bytes& in) {
  Step s{};
  s.result = r.Process(in, &s.para, &s.ex);
  return s;
}

TEST(Mpeg2Pes, NalIndexIsPayloadRelative) {
  Reader r(kMpeg2SystemPs, 16, 0x1B, 0);
  // The start codes begin at offsets 0, 6 and 12. The first two have four bytes (00 00 00 01) and
  // are indexed at their leading zero; the third has three bytes and is indexed at its first.
  Bytes payload = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC};
  // Header data with a start code pattern in the stuffing must not count.
  Step s = Call(r, Pes(0xE0, 0x80, Cat({TimeStamp(2, 9000), {0, 0, 1}}), payload));
  ASSERT_EQ(s.result, 0u);
  ASSERT_NE(s.para.output, nullptr);
  EXPECT_EQ(s.para.output->payload_length, payload.size());
  ASSERT_EQ(s.ex.nal_index[64], 3u);
  EXPECT_EQ(s.ex.nal_index[0], 0u);
  EXPECT_EQ(s.ex.nal_index[1], 6u);
  EXPECT_EQ(s.ex.nal_index[2], 12u);
}

// The declared packet length is not trusted over the data: a pack start code inside the payload
// ends the packet there, and reading goes on from that pack.
TEST(Mpeg2Pes, PacketIsCutAtAnInnerSystemStartCode) {
  struct Case {
    const char* what;
    size_t nals;        // start codes in front of the pack start code
    bool zero_in_front; // the payload ends in a zero byte: 00 00 00 01 BA
  } cases[] = {{"few start codes", 3, false},
               {"more than the index holds", 70, false},
               {"zero byte in front of the pack", 3, true}};
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs, 16, 0x1B, 0);
    B payload;
    // Each round adds five bytes holding one start code, so 70 rounds give 350 payload bytes and
    // six codes more than the index has room for.
    for (size_t i = 0; i < c.nals; ++i) payload.raw({0, 0, 1, 0x41, 0xAA});
    if (c.zero_in_front) payload.u8(0);
    Bytes tail = Cat({Pack(), Pes(0xE0, 0x80, TimeStamp(2, 1800), {0, 0, 1, 0x41})});
    // The declared length runs over the next pack and PES.
    Bytes pes = Pes(0xE0, 0x80, TimeStamp(2, 900), Cat({payload.b, tail}));
    // The tail is present twice, once inside the declared length and once behind it. If the cut
    // failed, the payload would swallow the first copy and the comparison below would show it.
    Bytes in = Cat({pes, tail});
    Step s = Call(r, in);
    ASSERT_NE(s.para.output, nullptr) << c.what;
    // In the third case the zero byte in front of 00 00 01 BA must stay in the payload; it is not
    // taken as part of the pack start code.
    EXPECT_EQ(Bytes(s.para.output->payload, s.para.output->payload + s.para.output->payload_length), payload.b)
        << c.what;
    // A full index keeps the first 64 entries and raises a flag, while the payload is still handed
    // out whole.
    EXPECT_EQ(s.ex.nal_index[64], std::min<size_t>(c.nals, 64)) << c.what;
    EXPECT_EQ(s.para.flags, c.nals > 64 ? uint32_t(kMpeg2FlagNalIndexFull) : 0u) << c.what;
    // The pack behind the cut is read next.
    size_t cut = 14 + payload.size();
    EXPECT_EQ(s.para.remaining, in.size() - cut) << c.what;
    Bytes rest(in.begin() + long(cut), in.end());
    RunResult run = RunWhole(r, rest);
    ASSERT_GE(run.records.size(), 2u) << c.what;
    EXPECT_EQ(run.records[0].pts, 900u);
  }
}

TEST(Mpeg2Pes, TimeStampsCarryOver) {
  Reader r(kMpeg2SystemPs, 16, 0x1B, 0);
  // The first packet carries both stamps, the second only a PTS and the third none. Each stamp is
  // handed out halved, so 180000 becomes 90000 and 270000 becomes 135000.
  Bytes in = Cat({Pes(0xE0, 0xC0, Cat({TimeStamp(3, 0x1FFFFFFFEull), TimeStamp(1, 180000)}), {1}),
                  Pes(0xE0, 0x80, TimeStamp(2, 270000), {2}), Pes(0xE0, 0x00, {}, {3})});
  RunResult run = RunWhole(r, in);
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].pts, 0xFFFFFFFFu);  // the 33-bit value shifted right by one
  EXPECT_EQ(run.records[0].dts, 90000u);
  EXPECT_EQ(run.records[1].pts, 135000u);
  EXPECT_EQ(run.records[1].dts, 90000u);  // a PTS alone leaves the DTS
  EXPECT_EQ(run.records[2].pts, 135000u);
  EXPECT_EQ(run.records[2].dts, 90000u);
  // No time stamp yet: none.
  Reader fresh(kMpeg2SystemPs, 16, 0x1B, 0);
  RunResult first = RunWhole(fresh, Pes(0xE0, 0, {}, {1}));
  ASSERT_EQ(first.records.size(), 1u);
  // 0xFFFFFFFF stands for a stamp that has not been seen yet.
  EXPECT_EQ(first.records[0].pts, 0xFFFFFFFFu);
  EXPECT_EQ(first.records[0].dts, 0xFFFFFFFFu);
}

// A PTS needs 5 bytes of header data, PTS with DTS 10. In the two flag cases the six payload bytes
// behind would be enough to fill the gap, so the check must be against the header data and not
// against the whole packet.
TEST(Mpeg2Pes, RefusedHeaders) {
  struct Case {
    const char* what;
    Bytes pes;
    uint32_t report;
  } cases[] = {
      {"length below 3", {0, 0, 1, 0xE0, 0, 2, 0x80, 0x80}, 0x800E0013u},
      {"MPEG-1 header", Pes(0xE0, 0x80, TimeStamp(2, 1), {1}, -1, 0x40), 0x800E0014u},
      {"header data past the packet", Pes(0xE0, 0x80, TimeStamp(2, 1), {1}, 6), 0x800E0015u},
      {"PTS flag without header data", Pes(0xE0, 0x80, {}, {1, 2, 3, 4, 5, 6}), 0x800E0015u},
      {"PTS and DTS flags, only a PTS", Pes(0xE0, 0xC0, TimeStamp(3, 1), {1, 2, 3, 4, 5, 6}), 0x800E0015u},
      {"0xBF length below 3", {0, 0, 1, 0xBF, 0, 2, 0x80, 0x80}, 0x800E0010u},
      {"0xBF MPEG-1 header", Pes(0xBF, 0, {}, {1}, -1, 0x40), 0x800E0011u},
      {"0xBF header data past the packet", Pes(0xBF, 0, {1, 2, 3}, {}, 5), 0x800E0012u},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs, 16, 0x1B, 0);
    ASSERT_TRUE(r.ok());
    // 0xBF has to be listed in the map, since packets of unlisted streams are stepped over without
    // a refusal.
    Bytes bf_map = Map({}, {{0x1B, 0xE0, {}}, {0xBF, 0xBF, {}}});
    Call(r, bf_map);
    Step s = Call(r, Cat({c.pes, Pack()}));
    EXPECT_EQ(s.result, 1u) << c.what;
    EXPECT_EQ(s.para.flags, uint32_t(kMpeg2FlagPesRefused)) << c.what;
    EXPECT_EQ(s.para.output, nullptr) << c.what;
    EXPECT_EQ(s.para.remaining, 0u) << c.what;  // the pack behind is read in the same call
    ASSERT_FALSE(r.reports.codes.empty()) << c.what;
    EXPECT_EQ(r.reports.codes.back(), c.report) << c.what;
  }
}

// Listing an id in the map does not make its packets alike: 0xBE is dropped although listed, 0xF0
// has no optional header, so all 3 bytes behind the length are payload, and 0xBF is read with a
// header but gets PTS 0.
TEST(Mpeg2Pes, SpecialStreamIds) {
  Reader r(kMpeg2SystemPs);
  Call(r, Map({}, {{0x1B, 0xE0, {}}, {0xBF, 0xBF, {}}, {0x05, 0xF0, {}}, {0x05, 0xBE, {}}}));
  Step s = Call(r, Pes(0xBE, 0xFF, {}, {0xFF, 0xFF}));
  EXPECT_EQ(s.para.output, nullptr);
  EXPECT_EQ(s.para.remaining, 0u);
  s = Call(r, Bytes{0, 0, 1, 0xF0, 0, 3, 0xAA, 0xBB, 0xCC});
  ASSERT_NE(s.para.output, nullptr);
  EXPECT_EQ(s.para.output->pts, 0xFFFFFFFFu);
  EXPECT_EQ(s.para.output->payload_length, 3u);
  s = Call(r, Pes(0xBF, 0, {0xFF}, {1, 2}));
  ASSERT_NE(s.para.output, nullptr);
  EXPECT_EQ(s.para.output->pts, 0u);
  EXPECT_EQ(s.para.output->dts, 0xFFFFFFFFu);
  EXPECT_EQ(s.para.output->payload_length, 2u);
}

// Behind 'V' 'Z' a unit starts with a byte of two halves: type above, length below. In 0x13 the
// type is 1 and the length 3, covering the count byte and two data bytes, so the count must be 2.
// A wrong count refuses the packet; an unknown type or a length past the data only ends the
// reading.
TEST(Mpeg2Pes, PrivateDataUnits) {
  struct Case {
    const char* what;
    Bytes header_data;  // behind the PTS
    bool handed_out;
    Bytes block;
  } cases[] = {
      {"one unit", {'V', 'Z', 0x13, 0x02, 0xAA, 0xBB, 0xFF}, true, {0xAA, 0xBB}},
      {"count does not match", {'V', 'Z', 0x13, 0x03, 0xAA, 0xBB, 0xFF}, false, {}},
      {"count above 14", {'V', 'Z', 0x1F, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFF}, false, {}},
      {"other unit type ends the reading", {'V', 'Z', 0x23, 0x02, 0xAA, 0xBB, 0xFF}, true, {}},
      {"unit longer than the data ends the reading", {'V', 'Z', 0x1F, 0x02, 0xAA, 0xBB}, true, {}},
      {"not VZ: no block", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}, true, {}},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs);
    // Version 258 keeps the header bytes from being read as MFI, as the last case of MfiBytes
    // shows.
    Call(r, Map(Basic(258), {{0x1B, 0xE0, {}}, {0x06, 0xBD, {}}, {0x1B, 0xE1, {}}}));
    Step s = Call(r, Pes(0xE0, 0x80, Cat({TimeStamp(2, 9000), c.header_data}), {0, 0, 1, 0x09}));
    ASSERT_EQ(s.para.output != nullptr, c.handed_out) << c.what;
    EXPECT_EQ(s.para.flags, c.handed_out ? 0u : uint32_t(kMpeg2FlagPesRefused)) << c.what;
    if (!c.handed_out) continue;
    EXPECT_EQ(Bytes(s.ex.private_data + 1, s.ex.private_data + 1 + s.ex.private_data[0]), c.block) << c.what;
  }
}

TEST(Mpeg2Pes, PrivateStreamTakesTheVideoIdWhenOneVideoIsListed) {
  struct Case {
    std::vector<MapEntry> entries;
    Bytes block;
  } cases[] = {
      {{{0x1B, 0xE0, {}}, {0x03, 0xC0, {}}}, {0xE0}},
      {{{0x1B, 0xE0, {}}, {0x1B, 0xE1, {}}}, {}},  // two videos: no block
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs);
    Call(r, Map({}, c.entries));
    Step s = Call(r, Pes(0xBD, 0x80, TimeStamp(2, 1), {0x42}));
    ASSERT_NE(s.para.output, nullptr);
    EXPECT_EQ(Bytes(s.ex.private_data + 1, s.ex.private_data + 1 + s.ex.private_data[0]), c.block);
  }
}

// In version 1 the third byte holds the sequence in its upper half and the sum in its lower: 0x25
// gives 2 and 5. Version 2 stands between 'Z' and 'V' and uses a whole byte for each. A sum that
// is not above the sequence leaves the header all zero, but the packet is still handed out.
TEST(Mpeg2Pes, MfiBytes) {
  struct Case {
    const char* what;
    uint32_t version;  // of the basic descriptor
    Bytes mfi;
    MfiHeader want;
  } cases[] = {
      {"version 1", 257, {0xFF, 0x40, 0x13, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0, 0, 1, 3}},
      {"version 1 fields", 257, {0xFF, 0x7D, 0x25, 0xFF, 0xFF, 0xFF}, {1, 3, 1, 1, 1, 2, 5}},
      {"version 1, sum not above sequence", 257, {0xFF, 0x40, 0x33, 0xFF, 0xFF, 0xFF}, {}},
      {"version 2", 257, {'Z', 0x81, 0x01, 0x03, 'V', 0xFF}, {2, 0, 0, 0, 1, 1, 3}},
      {"version 2, sum not above sequence", 257, {'Z', 0x81, 0x05, 0x05, 'V', 0xFF}, {}},
      {"other first bytes", 257, {0x00, 0x40, 0x13, 0xFF, 0xFF, 0xFF}, {}},
      {"MFI flag 0: not read", 258, {0xFF, 0x40, 0x13, 0xFF, 0xFF, 0xFF}, {}},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs);
    Call(r, MapWithBasic(c.version));
    Step s = Call(r, Pes(0xE0, 0x80, Cat({TimeStamp(2, 9000), c.mfi}), {0, 0, 1, 0x09}));
    ASSERT_NE(s.para.output, nullptr) << c.what;
    ASSERT_NE(s.para.output->extended, nullptr) << c.what;
    const MfiHeader& m = s.para.output->extended->mfi;
    const MfiHeader& w = c.want;
    EXPECT_EQ(std::vector<uint32_t>({m.version, m.kind, m.mfi_flag, m.end_flag, m.type, m.sequence, m.sum}),
              std::vector<uint32_t>({w.version, w.kind, w.mfi_flag, w.end_flag, w.type, w.sequence, w.sum}))
        << c.what;
    EXPECT_EQ(s.para.output->extended->splice.mfi_version, w.version) << c.what;
  }
}

TEST(Mpeg2Pes, ExtendedInformation) {
  Reader r(kMpeg2SystemPs);
  Bytes encrypt = {0x80, 6, 0x00, 0x01, 0x01, 0x21, 0x02, 0x01};  // type 2
  // The pack must come before the map: the last header unit read decides key_class, which is
  // expected to be that of the map. The last four stuffing bytes give the private value 7.
  Call(r, Pack({0xFF, 0xFF, 0, 0, 0, 7}));
  Call(r, MapWithBasic(256, encrypt));
  // Flag byte 0xF9: bits 1 and 2 cleared.
  Step s = Call(r, Pes(0xE0, 0x80, Cat({TimeStamp(2, 9000), {0xFF, 0xF9}}), {0, 0, 1, 0x09}, -1, 0xA0));
  ASSERT_NE(s.para.output, nullptr);
  const Mpeg2ExtendedInfo* x = s.para.output->extended;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(s.para.output->scrambling, 2u);
  EXPECT_EQ(x->frame_start, 1u);
  EXPECT_EQ(x->piece_end, 0u);
  EXPECT_EQ(x->frame_end, 1u);
  EXPECT_EQ(x->encrypt_value, 2u);
  EXPECT_EQ(x->program.encrypt_type, 2u);
  EXPECT_EQ(x->program.year, 2026u);
  EXPECT_EQ(x->detail.video.mark, 7u);  // the private value
  EXPECT_EQ(x->detail.key_class, 1u);   // the last header unit was the map
  EXPECT_EQ(s.para.output->private_value, 7u);
  // A scrambled packet is not scanned for start codes.
  EXPECT_EQ(s.ex.nal_index[64], 0u);
  // Unscrambled: encryption value 0.
  s = Call(r, Pes(0xE0, 0x80, Cat({TimeStamp(2, 9000), {0xFF, 0xFE}}), {1}));
  ASSERT_NE(s.para.output, nullptr);
  EXPECT_EQ(s.para.output->extended->encrypt_value, 0u);
  EXPECT_EQ(s.para.output->extended->piece_end, 1u);
}

}  // namespace
