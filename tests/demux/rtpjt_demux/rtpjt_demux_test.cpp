// The JT/T 1078 packet reader on packets written byte for byte: the frame
// header and fixed byte, both SIM lengths, the data types, sequence counting
// per stream, the payload filter with the AAC AU header, and the run of
// length-prefixed packets. Every call works on an exact-size copy, so that a
// read past a packet is caught.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "rtpjt_builder.h"
#include "rtpjt_demux.h"

namespace {

using namespace jttest;

// Checks the JT/T 1078 reader by feeding it built packets and comparing what comes out. Reader
// owns a context and its memory; Process makes one library call and copies the outcome into a
// Call, whose Out stays valid after the input buffer is freed. Most tests list their inputs as
// Cases, which RunCases plays in order through a fresh Reader before handing the collected Calls
// to the check. Sequence and time stamp state therefore carries over between the inputs of one
// Case but not between Cases.
struct Out {
  uint32_t pt = 0, high = 0, low = 0, marker = 0, loss = 0;
  Bytes payload;
};

struct Call {
  uint32_t result = 0;
  uint32_t remaining = 0;
  bool out = false;
  Out o;
};

// Must stay at the address where it was built: the context keeps pointers to this object's reports
// and, with a callback, to the object itself. RunCases therefore passes it on by reference.
struct Reader {
  std::vector<uint64_t> mem;
  void* h = nullptr;
  std::vector<uint32_t> reports;
  std::vector<Out> called;  // outputs given to the callback
  Reader(std::vector<uint32_t> pts, bool long_sim, bool callback = false) {
    RtpJtDemuxCreatePara p = {};
    for (size_t i = 0; i < pts.size(); ++i) p.payload_types[i] = pts[i];
    p.stream_count = uint32_t(pts.size());
    p.sim_length_flag = long_sim ? 1 : 0;
    if (callback) {
      // A captureless lambda converts to the plain function pointer the library takes, so the
      // Reader arrives through the user pointer. Just the payload type and the payload are copied;
      // the other fields of a called entry stay 0.
      p.output = [](const RtpJtDemuxOutput* o, void* u) {
        Out r;
        r.pt = o->payload_type;
        r.payload.assign(o->payload, o->payload + o->payload_length);
        static_cast<Reader*>(u)->called.push_back(r);
      };
      p.user = this;
    }
    // Fatal gtest assertions cannot be used in a constructor, so a failure here is recorded and
    // the code runs on.
    EXPECT_EQ(RTPJTDemux_GetMemSize(&p), 0u);
    // Rounds up to whole 64-bit words, which also aligns the block to 8 bytes: 20 bytes give (20 +
    // 7) / 8 = 3 words.
    mem.resize((p.memory_size + 7) / 8);
    p.memory = mem.data();
    EXPECT_EQ(RTPJTDemux_Create(&p, &h), 0u);
    EXPECT_EQ(RTPJTDemux_SetErrorCallBack(
                  h,
                  [](ErrorDetail* d, void* u) {
                    static_cast<std::vector<uint32_t>*>(u)->push_back(d->code);
                    // The reported function, source path and level are pinned here for every
                    // report in these tests, so renaming or moving the reader's parser means
                    // changing these strings too.
                    EXPECT_STREQ(d->function, "zav_rtpjt_parse_packet");
                    EXPECT_STREQ(d->source, "demux/rtpjt_demux/src/rtpjt_packet.cpp");
                    EXPECT_EQ(d->level, 2);
                  },
                  &reports),
              0u);
  }
  // Makes one library call on a private copy of the input. The output is flattened into the
  // returned Call, so the checks never touch library memory.
  Call Process(const Bytes& in) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(in.size() + 1));
    if (!in.empty()) std::memcpy(copy, in.data(), in.size());
    RtpJtDemuxProcessPara pp = {copy, uint32_t(in.size()), 0, nullptr};
    Call c;
    c.result = RTPJTDemux_Process(&pp, h);
    c.remaining = pp.remaining;
    EXPECT_LE(pp.remaining, in.size());
    if (pp.output != nullptr) {
      const RtpJtDemuxOutput* o = pp.output;
      // The payload has to be a view into the input, not a copy elsewhere. That is why it is
      // assigned to the Call before the buffer is freed.
      EXPECT_TRUE(o->payload >= copy && o->payload + o->payload_length <= copy + in.size());
      c.out = true;
      c.o.pt = o->payload_type;
      c.o.high = o->time_stamp_high;
      c.o.low = o->time_stamp_low;
      c.o.marker = o->marker;
      c.o.loss = o->loss;
      c.o.payload.assign(o->payload, o->payload + o->payload_length);
    }
    std::free(copy);
    return c;
  }
};

PacketFields Video(uint16_t seq, bool marker = false, uint64_t ts = kTime0) {
  PacketFields f;
  f.seq = seq;
  f.marker = marker;
  f.ts = ts;
  return f;
}

// Sets the marker, unlike Video, where it is off by default.
PacketFields Audio(uint8_t pt, uint16_t seq) {
  PacketFields f;
  f.pt = pt;
  f.seq = seq;
  f.data_type = kAudio;
  f.marker = true;
  return f;
}

// Counts up from first, so a shifted or truncated payload compares unequal: Body(3) is 1, 2, 3.
// Values wrap after 255.
Bytes Body(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// Keeps the first n bytes; n must not exceed the size of b.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  std::vector<uint32_t> pts;
  bool long_sim;
  std::vector<Bytes> inputs;  // one process call each
  std::function<void(const std::vector<Call>&, const Reader&)> check;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One Reader serves all inputs of a case, so the order of the inputs matters to the sequence
    // checks.
    Reader rd(c.pts, c.long_sim);
    std::vector<Call> calls;
    for (const Bytes& in : c.inputs) calls.push_back(rd.Process(in));
    c.check(calls, rd);
  }
}

TEST(RtpJtReader, PacketHeader) {
  PacketFields cc = Video(1, true);
  cc.magic = "01cc";
  PacketFields fixed = Video(1, true);
  fixed.fixed = 0x80;  // no CSRC
  PacketFields type5 = Video(1, true);
  type5.data_type = 5;
  PacketFields long_body = Video(1, true);
  // Claims one byte more than the 10-byte body used with it below.
  long_body.body_len = 11;
  PacketFields short_body = Video(1, true);
  short_body.body_len = 3;
  const Bytes video0 = Packet(Video(1, true), {});
  PacketFields lv = Video(1, true);
  lv.long_sim = true;
  const Bytes long_video0 = Packet(lv, {});
  // 4 magic + 1 fixed + 1 type + 2 sequence + 6 SIM + 1 channel + 1 data type + 8 time stamp + 4
  // intervals + 2 length = 30. The long SIM adds 4. The cut lengths below rely on these totals.
  ASSERT_EQ(video0.size(), 30u);
  ASSERT_EQ(long_video0.size(), 34u);
  // A refused packet gives result 1 but is still consumed, so remaining is 0 and a caller does not
  // meet it again. None of the cases using this check may produce a report.
  auto refused = [](const std::vector<Call>& calls, const Reader& rd) {
    for (const Call& c : calls) {
      EXPECT_EQ(c.result, 1u);
      EXPECT_FALSE(c.out);
      EXPECT_EQ(c.remaining, 0u);
    }
    EXPECT_TRUE(rd.reports.empty());
  };
  auto read = [](const std::vector<Call>& calls, const Reader&) {
    for (const Call& c : calls) {
      EXPECT_EQ(c.result, 0u);
      EXPECT_TRUE(c.out);
    }
  };
  // The shortest cuts end around the data type byte, which sits at offset 15 with the 6-byte SIM
  // number and at offset 19 with the 10-byte one. Packets of 15 and 19 bytes therefore stop just
  // before it.
  const std::vector<Case> cases = {
      {"\"01cc\": refused and reported", {98}, false, {Prefixed(Packet(cc, Body(5)))},
       [](const std::vector<Call>& calls, const Reader& rd) {
         EXPECT_EQ(calls[0].result, 1u);
         EXPECT_FALSE(calls[0].out);
         // The wrong magic is the one refusal in this table that reaches the error callback.
         EXPECT_EQ(rd.reports, (std::vector<uint32_t>{0x80170002u}));
       }},
      {"a fixed byte other than 0x81: refused, not reported", {98}, false, {Prefixed(Packet(fixed, Body(5)))}, refused},
      {"data types 5 and above: refused", {98}, false, {Prefixed(Packet(type5, Body(5)))}, refused},
      {"a body length beyond the packet: refused", {98}, false, {Prefixed(Packet(long_body, Body(10)))}, refused},
      {"a video packet of 29 bytes: refused", {98}, false, {Prefixed(Cut(video0, 29))}, refused},
      {"a video packet of 30 bytes: read", {98}, false, {Prefixed(video0)}, read},
      {"with the 10-byte SIM number 33 bytes are refused", {98}, true, {Prefixed(Cut(long_video0, 33))}, refused},
      {"with the 10-byte SIM number 34 bytes are read", {98}, true, {Prefixed(long_video0)}, read},
      {"16 to 19 bytes with the 10-byte SIM number: refused", {98}, true,
       {Prefixed(Cut(long_video0, 16)), Prefixed(Cut(long_video0, 17)), Prefixed(Cut(long_video0, 18)),
        Prefixed(Cut(long_video0, 19))},
       refused},
      {"15 bytes with the 6-byte SIM number: refused", {98}, false, {Prefixed(Cut(video0, 15))}, refused},
      {"the body runs to the end of the packet, whatever its length field", {98}, false,
       {Prefixed(Packet(short_body, Body(10)))},
       [](const std::vector<Call>& calls, const Reader&) {
         ASSERT_TRUE(calls[0].out);
         // The length field says 3, yet all 10 bytes come out. A length that is too small is
         // ignored, while one that is too large is refused.
         EXPECT_EQ(calls[0].o.payload, Body(10));
       }},
  };
  RunCases(cases);
}

TEST(RtpJtReader, FieldsOfTheOutput) {
  struct Row {
    const char* what;
    bool long_sim;
    uint8_t data_type;
  };
  const Row rows[] = {{"video, 6-byte SIM", false, kVideoP},
                      {"video, 10-byte SIM", true, kVideoI},
                      {"audio, 6-byte SIM", false, kAudio},
                      {"audio, 10-byte SIM", true, kAudio}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The eight bytes of the time stamp all differ, so swapped halves or a wrong byte order would
    // show: the high word is 0x01234567 and the low word 0x89ABCDEF.
    PacketFields f = Video(7, true, 0x0123456789ABCDEFull);
    f.long_sim = row.long_sim;
    f.data_type = row.data_type;
    f.pt = row.data_type == kAudio ? 6 : 98;
    // Both payload types are listed, so the same set-up serves the video and audio rows.
    Reader rd({98, 6}, row.long_sim);
    const Call c = rd.Process(Prefixed(Packet(f, Body(20))));
    EXPECT_EQ(c.result, 0u);
    ASSERT_TRUE(c.out);
    EXPECT_EQ(c.o.pt, f.pt);
    EXPECT_EQ(c.o.high, 0x01234567u);
    EXPECT_EQ(c.o.low, 0x89ABCDEFu);
    EXPECT_EQ(c.o.marker, 1u);
    EXPECT_EQ(c.o.loss, 0u);
    EXPECT_EQ(c.o.payload, Body(20));
  }
}

TEST(RtpJtReader, SequenceNumbersPerStream) {
  auto loss_flags = [](const std::vector<Call>& calls) {
    std::vector<uint32_t> out;
    // 99 stands for a call without output, which keeps a missing packet from passing as "no loss".
    for (const Call& c : calls) out.push_back(c.out ? c.o.loss : 99);
    return out;
  };
  auto results = [](const std::vector<Call>& calls) {
    std::vector<uint32_t> out;
    for (const Call& c : calls) out.push_back(c.result);
    return out;
  };
  const std::vector<Case> cases = {
      {"1, 2, 4: the third is a loss", {98}, false,
       {Prefixed(Packet(Video(1), Body(4))), Prefixed(Packet(Video(2), Body(4))), Prefixed(Packet(Video(4), Body(4)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         EXPECT_EQ(loss_flags(calls), (std::vector<uint32_t>{0, 0, 1}));
         // The packet after the gap is still delivered; the loss shows in its flag and also as
         // result 1 of the call.
         EXPECT_EQ(results(calls), (std::vector<uint32_t>{0, 0, 1}));
       }},
      {"the loss stays until a number agrees", {98}, false,
       {Prefixed(Packet(Video(1), Body(4))), Prefixed(Packet(Video(3), Body(4))), Bytes{},
        Prefixed(Packet(Video(4), Body(4)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         // The empty third call still returns 1, because the loss is remembered across calls.
         // Packet 4 clears it: the expected number follows the received 3 and does not wait for
         // the missing 2.
         EXPECT_EQ(results(calls), (std::vector<uint32_t>{0, 1, 1, 0}));
       }},
      {"65535 then 0: no loss", {98}, false,
       {Prefixed(Packet(Video(65534), Body(4))), Prefixed(Packet(Video(65535), Body(4))),
        Prefixed(Packet(Video(0), Body(4)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         // The numbers are 16 bits wide, so the one after 65535 is 0.
         EXPECT_EQ(loss_flags(calls), (std::vector<uint32_t>{0, 0, 0}));
       }},
      {"a first packet numbered 500: no loss", {98}, false, {Prefixed(Packet(Video(500), Body(4)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         // The first packet sets the starting point, since there is no earlier number to compare
         // with.
         EXPECT_EQ(loss_flags(calls), (std::vector<uint32_t>{0}));
         EXPECT_EQ(results(calls), (std::vector<uint32_t>{0}));
       }},
      {"each stream counts its own numbers", {98, 6}, false,
       {Prefixed(Packet(Video(10), Body(4))), Prefixed(Packet(Audio(6, 1), Body(4))),
        Prefixed(Packet(Video(11), Body(4))), Prefixed(Packet(Audio(6, 2), Body(4)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         // The numbers arrive as 10, 1, 11, 2. A counter shared by both streams would flag a loss
         // at the jump from 10 to 1.
         EXPECT_EQ(loss_flags(calls), (std::vector<uint32_t>{0, 0, 0, 0}));
       }},
  };
  RunCases(cases);
}

TEST(RtpJtReader, PayloadFilter) {
  auto aac = [](const Bytes& body) {
    PacketFields f = Audio(19, 1);
    return Prefixed(Packet(f, body));
  };
  const Bytes au = Body(30);
  // AuHeader(31) ends in 31 << 3 = 0xF8, so the header announces 31 bytes while 30 follow.
  Bytes wrong_size = Join(AuHeader(31), au);
  Bytes two_aus = AuHeader(30);
  two_aus[1] = 0x20;  // AU-headers-length 32 bits: two AUs
  two_aus.insert(two_aus.end(), au.begin(), au.end());
  // Leaves the result code unchecked; these cases pin that the packet is consumed and nothing is
  // delivered.
  auto no_output = [](const std::vector<Call>& calls, const Reader&) {
    for (const Call& c : calls) {
      EXPECT_FALSE(c.out);
      EXPECT_EQ(c.remaining, 0u);
    }
  };
  PacketFields transparent;
  // Packet writes no time stamp or frame intervals for this data type, so a time in the output
  // must come from the reader's own state.
  transparent.data_type = kTransparent;
  transparent.marker = true;
  // Follows the video packet numbered 1 in the first case that uses it; both have payload type 98.
  transparent.seq = 2;
  PacketFields other_pt = Video(1, true);
  // The case below lists 97 as a stream, so being listed is not enough for a payload type to be
  // delivered.
  other_pt.pt = 97;
  PacketFields unlisted = Video(1, true);
  unlisted.pt = 99;
  const std::vector<Case> cases = {
      {"AAC: the AU header section is stripped", {19}, false, {aac(Join(AuHeader(30), au))},
       [&](const std::vector<Call>& calls, const Reader&) {
         ASSERT_TRUE(calls[0].out);
         EXPECT_EQ(calls[0].o.payload, au);
         EXPECT_EQ(calls[0].o.pt, 19u);
       }},
      {"AAC with a wrong AU size", {19}, false, {aac(wrong_size)}, no_output},
      {"AAC with two AUs", {19}, false, {aac(two_aus)}, no_output},
      {"AAC bodies of 0 to 3 bytes", {19}, false, {aac({}), aac({0}), aac({0, 0x10}), aac({0, 0x10, 0})}, no_output},
      {"transparent data takes the time stamp of the video packet before", {98}, false,
       {Prefixed(Packet(Video(1, true, kTime0 + 480), Body(4))), Prefixed(Packet(transparent, Body(6)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         ASSERT_TRUE(calls[1].out);
         const uint64_t ts = (uint64_t(calls[1].o.high) << 32) | calls[1].o.low;
         // The extra 480 ms tell the carried-over time apart from the builder's default, kTime0.
         EXPECT_EQ(ts, kTime0 + 480);
         EXPECT_EQ(calls[1].o.payload, Body(6));
       }},
      {"transparent data before any packet: time 0", {98}, false, {Prefixed(Packet(transparent, Body(6)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         ASSERT_TRUE(calls[0].out);
         // With no earlier packet there is no time to take over, so both halves are 0.
         EXPECT_EQ(calls[0].o.high, 0u);
         EXPECT_EQ(calls[0].o.low, 0u);
       }},
      {"a payload type outside the carried set is consumed", {97}, false, {Prefixed(Packet(other_pt, Body(6)))},
       no_output},
      {"a payload type outside the stream list is consumed", {98}, false, {Prefixed(Packet(unlisted, Body(6)))},
       [&](const std::vector<Call>& calls, const Reader&) {
         EXPECT_FALSE(calls[0].out);
         // An unlisted payload type is skipped, not refused: result 0, with the packet consumed.
         EXPECT_EQ(calls[0].result, 0u);
         EXPECT_EQ(calls[0].remaining, 0u);
       }},
  };
  RunCases(cases);
}

TEST(RtpJtReader, RunsOfPackets) {
  const Bytes a = Prefixed(Packet(Video(1), Body(10)));
  const Bytes b = Prefixed(Packet(Video(2, true), Body(12)));
  const Bytes ab = Join(a, b);
  PacketFields cc = Video(3, true);
  cc.magic = "01cc";
  const Bytes bad = Prefixed(Packet(cc, Body(5)));
  const std::vector<Case> cases = {
      {"3 bytes: remaining 3, result 0", {98}, false, {Bytes{1, 2, 3}},
       [](const std::vector<Call>& calls, const Reader&) {
         // Three bytes cannot hold the 4-byte length prefix, so they are left for the caller and
         // do not count as an error.
         EXPECT_EQ(calls[0].result, 0u);
         EXPECT_EQ(calls[0].remaining, 3u);
         EXPECT_FALSE(calls[0].out);
       }},
      {"nothing: remaining 0", {98}, false, {Bytes{}},
       [](const std::vector<Call>& calls, const Reader&) {
         EXPECT_EQ(calls[0].result, 0u);
         EXPECT_EQ(calls[0].remaining, 0u);
       }},
      {"one packet per call without a callback", {98}, false, {ab, b},
       [&](const std::vector<Call>& calls, const Reader&) {
         ASSERT_TRUE(calls[0].out);
         EXPECT_EQ(calls[0].o.payload, Body(10));
         // a takes 4 + 30 + 10 = 44 bytes and b takes 4 + 30 + 12 = 46. The first call stops after
         // a and leaves 46.
         EXPECT_EQ(calls[0].remaining, b.size());
         ASSERT_TRUE(calls[1].out);
         EXPECT_EQ(calls[1].o.marker, 1u);
       }},
      {"a packet longer than the input stays, result 1", {98}, false, {Cut(a, a.size() - 1)},
       [&](const std::vector<Call>& calls, const Reader&) {
         EXPECT_EQ(calls[0].result, 1u);
         // None of the 43 bytes is consumed, not even the length prefix, so the caller can retry
         // from the same position with more data.
         EXPECT_EQ(calls[0].remaining, a.size() - 1);
         EXPECT_FALSE(calls[0].out);
       }},
  };
  RunCases(cases);

  // With a callback the whole run is read; one report per call.
  Reader rd({98}, false, true);
  // The refused packets sit between two good ones, which shows that a refusal does not end the
  // run.
  const Call c = rd.Process(Join(Join(a, bad), Join(bad, b)));
  // The result stays 1 although the last packet was read.
  EXPECT_EQ(c.result, 1u);
  EXPECT_EQ(c.remaining, 0u);
  // With a callback the packets go there, and the output pointer of the call stays null.
  EXPECT_FALSE(c.out);
  ASSERT_EQ(rd.called.size(), 2u);
  EXPECT_EQ(rd.called[1].payload, Body(12));
  // Two bad packets in one call give a single report.
  EXPECT_EQ(rd.reports, (std::vector<uint32_t>{0x80170002u}));
  rd.Process(bad);
  // The limit of one report applies per call, so a new call with a bad packet reports again.
  EXPECT_EQ(rd.reports.size(), 2u);
}

TEST(RtpJtReader, Arguments) {
  RtpJtDemuxCreatePara p = {};
  EXPECT_EQ(RTPJTDemux_GetMemSize(nullptr), 0x80000001u);
  // 20 streams are the most that is accepted, so 21 is the first count refused.
  p.stream_count = 21;
  EXPECT_EQ(RTPJTDemux_GetMemSize(&p), 0x80000001u);
  p.stream_count = 20;
  ASSERT_EQ(RTPJTDemux_GetMemSize(&p), 0u);
  const uint32_t twenty = p.memory_size;
  p.stream_count = 0;
  ASSERT_EQ(RTPJTDemux_GetMemSize(&p), 0u);
  // The memory size grows by exactly one RtpJtStreamEntry per stream; the rest does not depend on
  // the count.
  EXPECT_EQ(twenty - p.memory_size, 20 * sizeof(RtpJtStreamEntry));
  // Sized for 20 streams, so it is more than enough for the context without streams created below.
  std::vector<uint64_t> mem((twenty + 7) / 8);
  void* h = nullptr;
  EXPECT_EQ(RTPJTDemux_Create(&p, &h), 0x80000001u);  // no memory
  p.memory = mem.data();
  EXPECT_EQ(RTPJTDemux_Create(nullptr, &h), 0x80000001u);
  EXPECT_EQ(RTPJTDemux_Create(&p, nullptr), 0x80000001u);
  ASSERT_EQ(RTPJTDemux_Create(&p, &h), 0u);
  // A null handle or callback gives 0x80000000, while bad creation parameters give 0x80000001.
  EXPECT_EQ(RTPJTDemux_SetErrorCallBack(nullptr, [](ErrorDetail*, void*) {}, nullptr), 0x80000000u);
  EXPECT_EQ(RTPJTDemux_SetErrorCallBack(h, nullptr, nullptr), 0x80000000u);
  RtpJtDemuxProcessPara pp = {nullptr, 0, 0, nullptr};
  EXPECT_EQ(RTPJTDemux_Process(nullptr, h), 0x80000000u);
  EXPECT_EQ(RTPJTDemux_Process(&pp, nullptr), 0x80000000u);
  // The parameter block and handle are present here but the data pointer is null, which gives the
  // other code, 0x80000001.
  EXPECT_EQ(RTPJTDemux_Process(&pp, h), 0x80000001u);
  // No stream listed: every packet is consumed without output, unreported
  // without a callback.
  const Bytes pkt = Prefixed(Packet(Video(1, true), Body(4)));
  pp = {pkt.data(), uint32_t(pkt.size()), 0, nullptr};
  EXPECT_EQ(RTPJTDemux_Process(&pp, h), 0u);
  EXPECT_EQ(pp.remaining, 0u);
  // The packet itself is valid, so the missing output comes from the empty stream list alone.
  EXPECT_EQ(pp.output, nullptr);
}

}  // namespace
