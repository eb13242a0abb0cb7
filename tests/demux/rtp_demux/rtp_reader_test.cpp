/*
 * Feeds hand-built RTP packets to the RTP demultiplexer and checks what comes of each: a packet
 * record or none, the result code, the error flags of the step and the reported error codes.
 * Sequence numbers, SSRC entries, JPEG tables and descriptors carry over from packet to packet
 * inside one Reader. The table-driven tests therefore build a new Reader for each row, while the
 * tests of that carried state feed one Reader several packets in a fixed order. Packets that
 * follow each other on one SSRC need new sequence numbers, because a repeat is dropped without
 * output.
 */
#include <gtest/gtest.h>

#include "rtp_test_util.h"

using namespace rtptest;

namespace {

// Payload type 96 is also what Packet uses when a test names none, so such packets land on the
// H.264 stream; AAC tests have to ask for 97.
const std::vector<RtpStreamPair> kH264Aac = {{kRtpWordH264, 96}, {kRtpWordAac, 97}};

TEST(RtpReader, CreationAppendsThePrivateStream) {
  Reader r(kH264Aac);
  ASSERT_TRUE(r.ok());
  // Two streams were given; the third is the one creation adds. The private-unit and descriptor
  // tests below send on its payload type, 112.
  EXPECT_EQ(r.para().stream_count, 3u);
  EXPECT_EQ(r.para().streams[2].codec_word, kRtpWordPrivate);
  EXPECT_EQ(r.para().streams[2].payload_type, 112u);
  // A full list has no room for it.
  std::vector<RtpStreamPair> full(20, RtpStreamPair{kRtpWordPcma, 8});
  Reader f(full);
  ASSERT_TRUE(f.ok());
  // Twenty is the limit of the stream list: a list of 20 is accepted but stays without a private
  // stream, and a count of 21 is refused before any memory size is worked out.
  EXPECT_EQ(f.para().stream_count, 20u);
  RtpDemuxCreatePara bad{};
  bad.stream_count = 21;
  EXPECT_EQ(RTPDemux_GetMemSize(&bad), 0x80000001u);
  EXPECT_EQ(RTPDemux_GetMemSize(nullptr), 0x80000001u);
  // A JPEG stream brings its picture buffer.
  RtpDemuxCreatePara a{}, b{};
  a.stream_count = b.stream_count = 1;
  a.streams[0] = {kRtpWordH264, 96};
  b.streams[0] = {kRtpWordJpeg, 26};
  RTPDemux_GetMemSize(&a);
  RTPDemux_GetMemSize(&b);
  // Both sets differ only in the codec of their single stream, so the difference is the picture
  // buffer alone.
  EXPECT_EQ(b.memory_size - a.memory_size, 65536u);
}

TEST(RtpReader, MalformedPacketsFailWithoutOutput) {
  struct Case {
    const char* what;
    Bytes packet;
    // Expected error flags of the step. Zero does not mean success: each row has to fail with
    // result 1, and some failures set no flag.
    uint32_t flags;
  } cases[] = {
      {"11 bytes", Bytes(11, 0x80), 0},
      {"version 1", Bytes{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9}, kRtpFlagMalformed},
      {"a media header", Bytes{'I', 'M', 'V', 'Z', 1, 2, 4, 0, 4, 0, 0, 1, 0, 0, 0, 0}, 0},
      // Fifteen CSRCs do not fit into 20 bytes: the list is checked before the
      // padding count is compared with what follows it.
      {"CC 15 in 20 bytes",
       Bytes{0xAF, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 2}, kRtpFlagMalformed},
      {"padding past the header", Packet({.padding = {0, 0, 0, 0, 0, 200}}, {0x65}), kRtpFlagMalformed},
      {"two-byte extension", Bytes{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xBE, 0xDE}, kRtpFlagMalformed},
      {"extension past the packet", Packet({.extension = {0x12, 0x34, 0, 9}}, {0x65, 1}), kRtpFlagPrivate},
      {"unknown payload type", Packet({.pt = 99}, {0x65}), 0},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    uint32_t result = 0;
    EXPECT_EQ(r.Feed(c.packet, &result), nullptr) << c.what;
    EXPECT_EQ(result, 1u) << c.what;
    EXPECT_EQ(r.step.error_flags, c.flags) << c.what;
  }
  Reader r(kH264Aac);
  r.Feed(Packet({.pt = 99}, {0x65}));
  // The flags stay zero for an unknown payload type, so the reported code is what tells this
  // failure from the others.
  EXPECT_EQ(r.reports.codes, std::vector<uint32_t>{kRtpErrStream});
  // Null records and data.
  EXPECT_EQ(RTPDemux_Process(nullptr, r.handle()), 0x80000000u);
  // A zeroed record has a null data pointer, which gives a different code from a null record. A
  // null handle shares the code of the null record.
  RtpDemuxProcessPara p{};
  EXPECT_EQ(RTPDemux_Process(&p, r.handle()), 0x80000001u);
  EXPECT_EQ(RTPDemux_Process(&p, nullptr), 0x80000000u);
}

TEST(RtpReader, SequenceGaps) {
  struct Case {
    const char* what;
    std::vector<uint32_t> seqs;
    // Expected loss for each packet; 9 is no loss value but marks a packet that must be dropped as
    // a repeat. Each gap in the rows skips a single number (10 then 12 misses 11), so a loss of 1
    // is the largest value tried.
    std::vector<uint32_t> loss;
  } cases[] = {
      {"wrap is no gap", {65534, 65535, 0, 1}, {0, 0, 0, 0}},
      {"10 then 12", {10, 12, 13}, {0, 1, 0}},
      {"first packet 0", {0, 1}, {0, 0}},
      // A real sequence number 0 is followed by 1: a loss there counts.
      {"gap just after 0", {65535, 0, 2}, {0, 0, 1}},
      {"duplicate dropped", {5, 5, 6}, {0, 9, 0}},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    uint32_t gaps = 0;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      // Starts at a value no row expects, so a result that was never written cannot pass for 0.
      uint32_t result = 9;
      const RtpPacketRecord* rec = r.Feed(Packet({.seq = c.seqs[i]}, {0x41, 1, 2}), &result);
      if (c.loss[i] == 9) {  // a repeat: nothing handed out, no gap
        EXPECT_EQ(rec, nullptr) << c.what;
        EXPECT_EQ(result, 0u) << c.what;
        continue;
      }
      ASSERT_NE(rec, nullptr) << c.what;  // handed out whatever its number
      EXPECT_EQ(rec->loss, c.loss[i]) << c.what << " " << i;
      // A gap gives result 1 although the record is handed out, so callers must not take a nonzero
      // result to mean that there is no output.
      EXPECT_EQ(result, c.loss[i]) << c.what << " " << i;
      EXPECT_EQ(r.step.error_flags, c.loss[i] ? kRtpFlagGap : 0u) << c.what << " " << i;
      gaps += c.loss[i];
    }
    // Parentheses matter here: they build `gaps` copies of the code, one report for each gap and
    // none for a dropped repeat. Braces would make a list of two numbers.
    EXPECT_EQ(r.reports.codes, std::vector<uint32_t>(gaps, kRtpErrSequence)) << c.what;
  }
}

TEST(RtpReader, NewSsrcsGetEntriesUpToTwenty) {
  Reader r({{kRtpWordPcma, 8}});
  // Every packet carries the same sequence number. None is dropped as a repeat, because sequence
  // numbers are tracked separately for each SSRC.
  for (uint32_t ssrc = 1; ssrc <= 19; ++ssrc) {
    const RtpPacketRecord* rec = r.Feed(Packet({.pt = 8, .ssrc = ssrc}, {1, 2, 3}));
    ASSERT_NE(rec, nullptr) << ssrc;
    EXPECT_EQ(rec->codec_word, kRtpWordPcma);
    EXPECT_EQ(rec->ssrc, ssrc);
  }
  // 19 audio entries and the private one: the table is full.
  EXPECT_EQ(r.Feed(Packet({.pt = 8, .ssrc = 20}, {1})), nullptr);
  EXPECT_EQ(r.reports.codes, std::vector<uint32_t>{kRtpErrStream});
  // A full table refuses new SSRCs only. SSRC 3 already has its entry and goes on, with a new
  // sequence number so that the packet is not taken for a repeat.
  EXPECT_NE(r.Feed(Packet({.pt = 8, .seq = 2, .ssrc = 3}, {1})), nullptr);
}

TEST(RtpReader, H264Units) {
  struct Case {
    const char* what;
    Bytes payload;
    uint32_t kind, start, end;
    // On a first fragment the unit starts early, leaving as many bytes in front of the data as the
    // rebuilt header needs. For FU-A that is the FU header byte 0x85, which a caller can overwrite
    // with 0x65 to get the NAL unit in place.
    Bytes unit;       // handed out
    // Reference bits of the FU indicator joined with the type bits of the FU header: 0x7C gives
    // 0x60, 0x85 gives type 5, together 0x65. It is empty except on a first fragment.
    Bytes nal;        // rebuilt header
  } cases[] = {
      {"single NAL", {0x65, 1, 2}, kRtpKindWhole, 1, 1, {0x65, 1, 2}, {}},
      {"FU-A first", {0x7C, 0x85, 1, 2}, kRtpKindFragment, 1, 0, {0x85, 1, 2}, {0x65}},
      {"FU-A last", {0x7C, 0x45, 3, 4}, kRtpKindFragment, 0, 1, {3, 4}, {}},
      {"FU-A middle", {0x7C, 0x05, 5}, kRtpKindFragment, 0, 0, {5}, {}},
      // The decoding order number of an FU-B is stepped over: the rebuilt
      // header goes over its last byte.
      {"FU-B first", {0x5D, 0x81, 0, 7, 9, 9}, kRtpKindFragmentB, 1, 0, {7, 9, 9}, {0x41}},
      {"STAP-A", {0x78, 0, 2, 0x67, 1, 0, 1, 0x68}, kRtpKindAggregate, 0, 0, {0, 2, 0x67, 1, 0, 1, 0x68}, {}},
      {"STAP-B", {0x79, 0, 5, 0, 1, 0x68}, kRtpKindAggregate, 0, 0, {0, 1, 0x68}, {}},
      {"MTAP16", {0x7A, 0, 5, 9}, kRtpKindMtap16, 0, 0, {9}, {}},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    // The marker bit is set for every row, so the rows with end 0 also show that the end of a
    // fragmented unit is read from the FU header and not from the marker.
    const RtpPacketRecord* rec = r.Feed(Packet({.marker = 1}, c.payload));
    ASSERT_NE(rec, nullptr) << c.what;
    EXPECT_EQ(rec->kind, c.kind) << c.what;
    EXPECT_EQ(rec->start, c.start) << c.what;
    EXPECT_EQ(rec->end, c.end) << c.what;
    EXPECT_EQ(rec->marker, 1u) << c.what;
    EXPECT_EQ(Reader::Unit(rec), c.unit) << c.what;
    EXPECT_EQ(Bytes(rec->nal_header, rec->nal_header + rec->nal_header_length), c.nal) << c.what;
  }
  // Each non-empty payload stops one byte short of its own headers: FU-A needs 2 bytes, FU-B 4 and
  // STAP-B 3, the latter two because of the two-byte decoding order number.
  struct Short {
    const char* what;
    Bytes payload;
  } shorts[] = {{"empty", {}}, {"FU-A of 1", {0x7C}}, {"FU-B of 3", {0x5D, 0x81, 0}}, {"STAP-B of 2", {0x79, 0}}};
  for (const Short& s : shorts) {
    Reader r(kH264Aac);
    // An empty payload is no packet output at all; the others fail.
    uint32_t result = 0;
    EXPECT_EQ(r.Feed(Packet({}, s.payload), &result), nullptr) << s.what;
    if (!s.payload.empty()) {
      EXPECT_EQ(result, 1u) << s.what;
    }
  }
}

TEST(RtpReader, H265Units) {
  const std::vector<RtpStreamPair> streams = {{kRtpWordH265, 96}};
  struct Case {
    const char* what;
    Bytes payload;
    uint32_t kind, start, end;
    // H.265 headers have two bytes, so a first fragment keeps two bytes in front of its data. The
    // FU header 0x93 holds the start bit and type 19; shifted left by one, the type gives 0x26,
    // and the second byte 0x01 is taken from the payload header.
    Bytes unit, nal;
  } cases[] = {
      {"FU first", {0x62, 0x01, 0x93, 7}, kRtpKindFragment, 1, 0, {0x01, 0x93, 7}, {0x26, 0x01}},
      {"FU last", {0x62, 0x01, 0x53, 8}, kRtpKindFragment, 0, 1, {8}, {}},
      {"single", {0x02, 0x01, 5}, kRtpKindWhole, 1, 1, {0x02, 0x01, 5}, {}},
      // Aggregation packets (VPS, SPS and PPS of common senders) are handed
      // out whole behind the payload header.
      {"AP", {0x60, 0x01, 0, 2, 0x40, 0x01}, kRtpKindAggregate, 0, 0, {0, 2, 0x40, 0x01}, {}},
  };
  for (const Case& c : cases) {
    Reader r(streams);
    const RtpPacketRecord* rec = r.Feed(Packet({}, c.payload));
    ASSERT_NE(rec, nullptr) << c.what;
    EXPECT_EQ(rec->kind, c.kind) << c.what;
    EXPECT_EQ(rec->start, c.start) << c.what;
    EXPECT_EQ(rec->end, c.end) << c.what;
    EXPECT_EQ(Reader::Unit(rec), c.unit) << c.what;
    EXPECT_EQ(Bytes(rec->nal_header, rec->nal_header + rec->nal_header_length), c.nal) << c.what;
  }
  Reader r(streams);
  uint32_t result = 9;
  EXPECT_EQ(r.Feed(Packet({}, {0x64, 0x01, 0, 0}), &result), nullptr);  // PACI: consumed
  // No record and result 0 together mean that the packet was stepped over, unlike the failures
  // above that return result 1.
  EXPECT_EQ(result, 0u);
}

TEST(RtpReader, AacAccessUnits) {
  Bytes forty(40, 0x21);
  // The first two payload bytes give the length of the AU headers in bits, 0x0010 for one header
  // of 16. The upper 13 bits of that header are the unit size: 0x0140 >> 3 is 40, equal to the
  // data and so a whole unit; 0x0C80 >> 3 is 400, more than the data and so a fragment; 0x0100 >>
  // 3 is 32, less than the data and so refused. Two headers in one packet are refused even though
  // 20 + 20 matches the 40 bytes.
  struct Case {
    const char* what;
    Bytes payload;
    bool out;
    uint32_t kind;
    Bytes unit;
  } cases[] = {
      {"one AU", Cat({{0x00, 0x10, 0x01, 0x40}, forty}), true, kRtpKindWhole, forty},
      // Every fragment repeats the header with the whole unit's size.
      {"fragment", Cat({{0x00, 0x10, 0x0C, 0x80}, forty}), true, kRtpKindFragment, forty},
      {"AU size too small", Cat({{0x00, 0x10, 0x01, 0x00}, forty}), false, 0, {}},
      {"two AU headers", Cat({{0x00, 0x20, 0x00, 0xA0, 0x00, 0xA0}, forty}), false, 0, {}},
      {"three bytes", {0x00, 0x10, 0x01}, false, 0, {}},
      {"ADTS in front", Cat({{0xFF, 0xF1, 0x50, 0x80, 0x05, 0x7F, 0xFC}, forty}), true, kRtpKindWhole, forty},
      {"short ADTS", {0xFF, 0xF1, 0x50}, false, 0, {}},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    uint32_t result = 9;
    const RtpPacketRecord* rec = r.Feed(Packet({.pt = 97}, c.payload), &result);
    EXPECT_EQ(rec != nullptr, c.out) << c.what;
    EXPECT_EQ(result, c.out ? 0u : 1u) << c.what;
    if (rec == nullptr) continue;
    EXPECT_EQ(rec->kind, c.kind) << c.what;
    EXPECT_EQ(Reader::Unit(rec), c.unit) << c.what;
  }
}

TEST(RtpReader, OtherCodecsStripTheirPayloadHeaders) {
  struct Case {
    const char* what;
    RtpStreamPair stream;
    Bytes payload;
    // The payload without its codec header. MPEG audio and MPEG-2 video lose four bytes, while
    // MPEG-4 and G.711 have no such header and come out unchanged.
    Bytes unit;
  } cases[] = {
      {"MPEG audio", {kRtpWordMpa, 14}, {0, 0, 0, 0, 0xFF, 0xFB}, {0xFF, 0xFB}},
      {"MPEG-2 video", {kRtpWordMp2v, 32}, {0, 0, 0x1A, 0, 0, 0, 1}, {0, 0, 1}},
      {"MPEG-4", {kRtpWordMp4v, 96}, {0, 0, 1, 0xB6}, {0, 0, 1, 0xB6}},
      {"G.711", {kRtpWordPcmu, 0}, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Reader r({c.stream});
    const RtpPacketRecord* rec = r.Feed(Packet({.pt = c.stream.payload_type}, c.payload));
    ASSERT_NE(rec, nullptr) << c.what;
    EXPECT_EQ(Reader::Unit(rec), c.unit) << c.what;
    // No unit start is signalled for these codecs, even when the payload begins with a start code
    // as in the MPEG-4 row.
    EXPECT_EQ(rec->start, 0u) << c.what;
  }
  Reader r({{kRtpWordMpa, 14}});
  // Three bytes cannot hold the four-byte MPEG audio header.
  EXPECT_EQ(r.Feed(Packet({.pt = 14}, {0, 0, 0})), nullptr);
}

// Searches for the first place where `needle` occurs in `hay` and puts its offset in `*at`, or
// SIZE_MAX when there is none. The tests use only the offset. The bound is written as a sum
// because sizes are unsigned: hay.size() - needle.size() would wrap for a haystack shorter than
// the needle.
Bytes Find(const Bytes& hay, const Bytes& needle, size_t* at) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + long(i))) {
      *at = i;
      return needle;
    }
  *at = SIZE_MAX;
  return {};
}

TEST(RtpReader, JpegHeaderRebuilt) {
  const std::vector<RtpStreamPair> streams = {{kRtpWordJpeg, 26}};
  Reader r(streams);
  Bytes scan = {1, 2, 3, 4};
  // The eight header bytes are the type-specific byte, a three-byte fragment offset, type 1, Q 50,
  // and width and height in units of 8 pixels: 80 x 8 = 640 and 60 x 8 = 480. Only offset 0 makes
  // the reader build a picture header.
  const RtpPacketRecord* rec = r.Feed(Packet({.pt = 26}, Cat({{0, 0, 0, 0, 1, 50, 80, 60}, scan})));
  ASSERT_NE(rec, nullptr);
  Bytes pic = Reader::Unit(rec);
  // Has to stop the test on failure, as the iterator arithmetic below needs at least four bytes.
  ASSERT_GT(pic.size(), 20u);
  EXPECT_EQ(Bytes(pic.begin(), pic.begin() + 2), (Bytes{0xFF, 0xD8}));
  EXPECT_EQ(Bytes(pic.end() - 4, pic.end()), scan);
  // Q 50 keeps the standard tables.
  size_t at;
  Find(pic, {0xFF, 0xDB, 0x00, 67, 0x00, 16, 11, 12, 14}, &at);
  EXPECT_NE(at, SIZE_MAX);
  Find(pic, {0xFF, 0xDB, 0x00, 67, 0x01, 17, 18, 18, 24}, &at);
  EXPECT_NE(at, SIZE_MAX);
  // SOF0: 640 x 480, luminance sampled 2 x 2 for type 1.
  Find(pic, {0xFF, 0xC0, 0x00, 0x11, 8, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}, &at);
  EXPECT_NE(at, SIZE_MAX);
  // The picture ends the header with the standard scan header.
  Find(pic, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 1, 2, 3, 4}, &at);
  EXPECT_NE(at, SIZE_MAX);
  // Type 0 is 4:2:2; a restart marker header gives a DRI segment.
  rec = r.Feed(Packet({.pt = 26, .seq = 2}, Cat({{0, 0, 0, 0, 64, 50, 80, 60, 0, 8, 0xFF, 0xFF}, scan})));
  ASSERT_NE(rec, nullptr);
  pic = Reader::Unit(rec);
  Find(pic, {0xFF, 0xC0, 0x00, 0x11, 8, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x21}, &at);
  EXPECT_NE(at, SIZE_MAX);
  Find(pic, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x08}, &at);
  EXPECT_NE(at, SIZE_MAX);
  // Later fragments are handed out as they are.
  rec = r.Feed(Packet({.pt = 26, .seq = 3}, Cat({{0, 0, 0, 4, 1, 50, 80, 60}, scan})));
  ASSERT_NE(rec, nullptr);
  // The fragment offset is 4 here, so the eight header bytes are stripped and nothing is put in
  // front of the scan data.
  EXPECT_EQ(Reader::Unit(rec), scan);
}

TEST(RtpReader, JpegTableCache) {
  const std::vector<RtpStreamPair> streams = {{kRtpWordJpeg, 26}};
  Reader r(streams);
  // With Q 200 the main header is followed by a four-byte table header whose last two bytes are
  // the table length. A length of 0 refers to the tables sent earlier for the same Q.
  Bytes main200 = {0, 0, 0, 0, 1, 200, 80, 60};
  // Q 200 without tables before any were seen: refused.
  EXPECT_EQ(r.Feed(Packet({.pt = 26}, Cat({main200, {0, 0, 0, 0}, {9}}))), nullptr);
  // Two tables of 64 bytes. Each becomes a DQT segment of length 67: two length bytes, one table
  // number and 64 values, hence the 7s searched for below.
  Bytes tables(128, 7);
  ASSERT_NE(r.Feed(Packet({.pt = 26, .seq = 2}, Cat({main200, {0, 0, 0, 128}, tables, {9}}))), nullptr);
  const RtpPacketRecord* rec = r.Feed(Packet({.pt = 26, .seq = 3}, Cat({main200, {0, 0, 0, 0}, {9}})));
  ASSERT_NE(rec, nullptr);
  size_t at;
  Find(Reader::Unit(rec), {0xFF, 0xDB, 0x00, 67, 0x00, 7, 7, 7}, &at);
  EXPECT_NE(at, SIZE_MAX);
  // Q 255 never uses the cache; tables longer than the payload are refused.
  Bytes main255 = {0, 0, 0, 0, 1, 255, 80, 60};
  EXPECT_EQ(r.Feed(Packet({.pt = 26, .seq = 4}, Cat({main255, {0, 0, 0, 0}, {9}}))), nullptr);
  // The table header claims 200 bytes but only the 128 of `tables` follow.
  EXPECT_EQ(r.Feed(Packet({.pt = 26, .seq = 5}, Cat({main255, {0, 0, 0, 200}, tables}))), nullptr);
}

// A private unit {type, length in words} with its body.
Bytes Unit(uint16_t type, const Bytes& body, int words = -1) {
  // Without `words` the length is that of the body, whose size should then be a multiple of 4
  // since the division drops a remainder. An explicit count lets the header disagree with the
  // body: 100 words announce 400 bytes, whatever is really there.
  uint32_t w = words < 0 ? uint32_t(body.size() / 4) : uint32_t(words);
  return Cat({{uint8_t(type >> 8), uint8_t(type), uint8_t(w >> 8), uint8_t(w)}, body});
}

TEST(RtpReader, LongPrivateUnitsContinue) {
  Reader r(kH264Aac);
  // The unit header serves as the header extension of the private stream.
  Bytes first = Unit(9, Bytes(200, 1), 100);
  PacketSpec s{.pt = 112, .marker = 0};
  Bytes p1 = Packet(s, {});
  // Sets the extension bit of the RTP header by hand: the unit appended next begins with a 16-bit
  // type and a 16-bit word count, the same layout as a header extension.
  p1[0] |= 0x10;
  p1.insert(p1.end(), first.begin(), first.end());
  const RtpPacketRecord* rec = r.Feed(p1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->kind, kRtpKindPrivate);
  // The four-byte unit header is handed out with the 200 bytes of body.
  EXPECT_EQ(rec->payload_length, 204u);
  Bytes p2 = Packet({.pt = 112, .seq = 2, .marker = 1}, {});
  p2[0] |= 0x10;
  // Continuation bytes come without a unit header of their own; the reader has to know from the
  // first packet that these 200 bytes belong to the open unit.
  Bytes rest(200, 2);
  p2.insert(p2.end(), rest.begin(), rest.end());
  rec = r.Feed(p2);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->kind, kRtpKindPrivateMore);
  EXPECT_EQ(Reader::Unit(rec), rest);
  // Nothing is expected any more: a unit that does not end with its packet
  // is refused.
  Bytes p3 = Packet({.pt = 112, .seq = 3}, {});
  p3[0] |= 0x10;
  // One word covers 4 of the 8 body bytes, so the unit ends before its packet does.
  Bytes odd = Unit(3, Bytes(8, 0), 1);
  p3.insert(p3.end(), odd.begin(), odd.end());
  EXPECT_EQ(r.Feed(p3), nullptr);
  EXPECT_EQ(r.step.error_flags, kRtpFlagPrivate);
}

// Basic descriptor (own source, version 0x0102, stream kind 0) and a video
// descriptor of 1280 x 720.
Bytes Descriptors() {
  // Each descriptor is a tag, a length of 14 and 14 bytes, so both together fill exactly 8 words.
  // The stream kind is byte 12 of the result; a test below overwrites it there, so the order and
  // size of the fields must stay.
  Bytes basic = {0x40, 14, 0x5A, 0x56, 0x01, 0x02, 24, 0x11, 0x00, 0, 0x20, 0, 0, 0xFF, 0xFF, 0xFF};
  // Width and height are big-endian: 0x0500 is 1280 and 0x02D0 is 720.
  Bytes video = {0x42, 14, 0x4D, 0x58, 0x26, 0x64, 0x05, 0x00, 0x02, 0xD0, 0x12, 0, 0x07, 0, 0x1C, 0x20};
  return Cat({basic, video});
}

TEST(RtpReader, DescriptorUnits) {
  Reader r({{kRtpWordH264, 96}, {kRtpWordG726, 102}, {kRtpWordG726, 103}});
  // Payload type 103 before the basic descriptor has its own entry.
  const RtpPacketRecord* rec = r.Feed(Packet({.pt = 103, .ssrc = 7}, {1, 2}));
  ASSERT_NE(rec, nullptr);
  Bytes d = Packet({.pt = 112, .marker = 1}, {});
  d[0] |= 0x10;
  Bytes unit = Unit(1, Descriptors());
  d.insert(d.end(), unit.begin(), unit.end());
  EXPECT_EQ(r.Feed(d), nullptr);  // read, nothing handed out
  // The next video unit counts as a key unit and carries the stream detail.
  rec = r.Feed(Packet({.seq = 1}, {0x41, 9}));
  ASSERT_NE(rec, nullptr);
  // 0x41 is a non-IDR slice, so the key hint comes from the descriptor unit just read and not from
  // the NAL type. It applies once: the next packet has the same payload and gets no hint.
  EXPECT_EQ(rec->hint, kRtpHintKey);
  EXPECT_EQ(rec->detail->video.width, 1280u);
  EXPECT_EQ(rec->detail->video.height, 720u);
  EXPECT_EQ(rec->program->version, 0x0102u);
  EXPECT_NE(rec->program->flags & kMpeg2ProgramBasicRead, 0u);
  rec = r.Feed(Packet({.seq = 2}, {0x41, 9}));
  EXPECT_EQ(rec->hint, kRtpHintUnknown);
  // Now payload type 103 is read as 102.
  rec = r.Feed(Packet({.pt = 103, .seq = 1, .ssrc = 8}, {1, 2}));
  ASSERT_NE(rec, nullptr);
  // The record keeps the number found in the packet, even when the stream behind it is chosen by
  // another one.
  EXPECT_EQ(rec->payload_type, 103u);
  EXPECT_EQ(r.reports.codes, std::vector<uint32_t>{});
}

TEST(RtpReader, PaddingTrailers) {
  struct Case {
    const char* what;
    Bytes padding;
    // In the 4-byte form one byte holds both numbers: 0x13 is sequence 1 of sum 3, while 0x32
    // would be sequence 3 of sum 2 and is ignored. The 7-byte padding gives them a byte each, 2
    // and 5. The last byte of every row is the RTP padding count, which includes itself.
    uint32_t version, sequence, sum;
  } cases[] = {
      {"sum not above sequence", {0xFF, 0x40, 0x32, 4}, 0, 0, 0},
      {"version 1", {0xFF, 0x40, 0x13, 4}, 1, 1, 3},
      {"version 2", {0xFF, 0xFF, 'Z', 0x80, 2, 5, 7}, 2, 2, 5},
      {"plain padding", {0, 0, 3}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    const RtpPacketRecord* rec = r.Feed(Packet({.padding = c.padding}, {0x41, 7, 7}));
    ASSERT_NE(rec, nullptr) << c.what;
    // Padding is cut from the unit whether or not a trailer was recognised in it.
    EXPECT_EQ(Reader::Unit(rec), (Bytes{0x41, 7, 7})) << c.what;
    EXPECT_EQ(rec->mfi->version, c.version) << c.what;
    EXPECT_EQ(rec->mfi->sequence, c.sequence) << c.what;
    EXPECT_EQ(rec->mfi->sum, c.sum) << c.what;
  }
}

// Behind an own source's basic descriptor (version 0x0102) the 4-byte form
// counts only for the MFI stream kind 132; the 5-byte form always.
TEST(RtpReader, PaddingTrailersOfAnOwnSource) {
  struct Case {
    const char* what;
    uint8_t stream_kind;
    Bytes padding;
    uint32_t version, sequence, sum;
  } cases[] = {
      {"version 1, ordinary stream", 0, {0xFF, 0x40, 0x13, 4}, 0, 0, 0},
      {"version 1, MFI stream", 132, {0xFF, 0x40, 0x13, 4}, 1, 1, 3},
      {"version 2, ordinary stream", 0, {0xFF, 0xFF, 'Z', 0x80, 2, 5, 7}, 2, 2, 5},
      {"version 2, MFI stream", 132, {0xFF, 0xFF, 'Z', 0x80, 2, 5, 7}, 2, 2, 5},
  };
  for (const Case& c : cases) {
    Reader r(kH264Aac);
    Bytes desc = Descriptors();
    // Replaces the stream kind in the basic descriptor, which has to reach the reader before the
    // media packet because it decides how that packet's padding is read.
    desc[12] = c.stream_kind;
    Bytes d = Packet({.pt = 112, .marker = 1}, {});
    d[0] |= 0x10;
    const Bytes unit = Unit(1, desc);
    d.insert(d.end(), unit.begin(), unit.end());
    EXPECT_EQ(r.Feed(d), nullptr) << c.what;
    const RtpPacketRecord* rec = r.Feed(Packet({.seq = 1, .padding = c.padding}, {0x41, 7, 7}));
    ASSERT_NE(rec, nullptr) << c.what;
    EXPECT_NE(rec->program->flags & 1u, 0u) << c.what;  // own source
    EXPECT_EQ(Reader::Unit(rec), (Bytes{0x41, 7, 7})) << c.what;
    EXPECT_EQ(rec->mfi->version, c.version) << c.what;
    EXPECT_EQ(rec->mfi->sequence, c.sequence) << c.what;
    EXPECT_EQ(rec->mfi->sum, c.sum) << c.what;
  }
}

TEST(RtpReader, Extensions) {
  Reader r(kH264Aac);
  // RFC 8285 elements are stepped over.
  const RtpPacketRecord* rec = r.Feed(Packet({.extension = {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0}}, {0x41, 5}));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Reader::Unit(rec), (Bytes{0x41, 5}));
  EXPECT_EQ(rec->encrypt_type, 0u);
  // The encryption extension declares the cipher of the packet.
  rec = r.Feed(Packet({.seq = 2, .extension = {0x40, 0x00, 0, 2, 0x80, 6, 0, 1, 0x11, 0x21, 2, 1}}, {0x41, 5}));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->encrypt_type, 2u);
  // With a cipher declared, the unit begins behind the NAL header byte: 0x41 is left out and only
  // the 5 remains.
  EXPECT_EQ(Reader::Unit(rec), Bytes{5});
}

TEST(RtpReader, RunsOfPacketsBehindLengths) {
  // Unlike the other tests, this one passes 0 as second argument and feeds packets that each stand
  // behind a four-byte length.
  Reader r(kH264Aac, 0);
  Bytes a = Packet({.seq = 1}, {0x41, 1});
  Bytes b = Packet({.seq = 2}, {0x41, 2});
  // The lengths are little-endian and leave out their own four bytes. Both packets are far below
  // 256 bytes, so one byte holds the size.
  Bytes run = Cat({{uint8_t(a.size()), 0, 0, 0}, a, {uint8_t(b.size()), 0, 0, 0}, b});
  const RtpPacketRecord* rec = r.Feed(run);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Reader::Unit(rec), (Bytes{0x41, 1}));
  // One call takes one packet; the second one and its length are left for the next call.
  EXPECT_EQ(r.step.remaining, b.size() + 4);
  // A length past the input fails and leaves the bytes.
  uint32_t result = 0;
  EXPECT_EQ(r.Feed({200, 0, 0, 0, 1, 2, 3, 4}, &result), nullptr);
  EXPECT_EQ(result, 1u);
  // All 8 bytes are still there, the length field included, although only 4 of the announced 200
  // follow it.
  EXPECT_EQ(r.step.remaining, 8u);
}

}  // namespace
