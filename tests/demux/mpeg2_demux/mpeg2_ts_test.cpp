// The transport-stream road over byte tables.
#include <gtest/gtest.h>

#include "mpeg2_test_util.h"

namespace {

using namespace mpeg2test;

// Two NAL units, each behind a four-byte start code: an access unit delimiter (0x09) and an IDR
// slice (0x65).
const Bytes kPayload = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88};

// Flags 0x80 announce a PTS without a DTS, to which prefix 2 belongs. The packet length is 0,
// which a transport stream allows for video of open length. `pts` is in 90 kHz ticks, while the
// reader's records give half of it.
Bytes VideoPesTs(uint64_t pts, const Bytes& payload = kPayload) {
  return Pes(0xE0, 0x80, TimeStamp(2, pts), payload, 0);
}

// Pat puts a zero pointer field before the section. TsPacket pads in the adaptation field, so the
// section ends exactly at the end of the packet; TableRefusals finds its offsets that way.
Bytes PatPacket(const std::vector<std::pair<uint32_t, uint32_t>>& programs) {
  return TsPacket(0, true, Pat(programs));
}

Bytes PmtPacket(uint32_t pid, uint32_t program, const std::vector<PmtStream>& streams, uint8_t section = 0) {
  return TsPacket(pid, true, Pmt(program, {}, streams, section));
}

// PAT (program 1 on 0x100) and PMT (H.264 on 0x101, AAC on 0x102).
Bytes Tables() {
  return Cat({PatPacket({{1, 0x100}}), PmtPacket(0x100, 1, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}})});
}

RunResult Read(Reader& r, const Bytes& in) { return RunWhole(r, in); }

TEST(Mpeg2Ts, OnePacketPerCall) {
  Reader r(kMpeg2SystemTs);
  Bytes two = Tables();
  Mpeg2DemuxProcessPara p;
  EXPECT_EQ(r.Process(two, &p), 0u);
  // The PAT packet is consumed and the PMT packet left, although both were in the input.
  EXPECT_EQ(p.remaining, 188u);
  EXPECT_EQ(p.unit_offset, 0);
  EXPECT_EQ(r.Process(Bytes(two.begin() + 188, two.end()), &p), 0u);
  EXPECT_EQ(p.remaining, 0u);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.output, nullptr);  // a PMT hands out nothing

  // Fewer than 188 bytes make no packet, even when each of them is a sync byte: all 100 stay for
  // the next call.
  EXPECT_EQ(r.Process(Bytes(100, 0x47), &p), 0u);
  EXPECT_EQ(p.remaining, 100u);
  EXPECT_EQ(p.output, nullptr);
}

TEST(Mpeg2Ts, Resynchronisation) {
  Bytes video = TsPacket(0x101, true, VideoPesTs(9000));
  Bytes af184 = TsPacket(0x101, true, VideoPesTs(9000));
  // 0x30 announces an adaptation field and a payload. Behind the four header bytes and the length
  // byte only 183 bytes are left, so a length of 184 runs past the packet.
  af184[3] = 0x30;
  af184[4] = 184;
  struct Case {
    const char* what;
    Bytes in;
    uint32_t result, flags, remaining;
    int32_t unit_offset;
    bool output;
    uint32_t report;
  } cases[] = {
      {"one garbage byte", Cat({{0x00}, video, video}), 1, kMpeg2FlagSyncLost, 188, 1, true, 0x800E0018u},
      {"media header magic", Cat({{'I', 'M', 'V', 'Z'}, video, video}), 1, 0, 188, 4, true, 0},
      {"adaptation field too long", Cat({af184, video, video}), 1, kMpeg2FlagSyncLost, 188, 188, true,
       0x800E0019u},
      {"no sync pair", Cat({{0x00}, video}), 1, kMpeg2FlagSyncLost, 188, 0, false, 0x800E0018u},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemTs);
    RunWhole(r, Tables());
    // Only what the damaged input reports is to count, not anything from feeding the tables.
    r.reports.codes.clear();
    Mpeg2DemuxProcessPara p;
    EXPECT_EQ(r.Process(c.in, &p), c.result) << c.what;
    EXPECT_EQ(p.flags, c.flags) << c.what;
    EXPECT_EQ(p.remaining, c.remaining) << c.what;
    EXPECT_EQ(p.unit_offset, c.unit_offset) << c.what;
    EXPECT_EQ(p.output != nullptr, c.output) << c.what;
    if (c.report) {
      ASSERT_FALSE(r.reports.codes.empty()) << c.what;
      EXPECT_EQ(r.reports.codes[0], c.report) << c.what;
    } else {
      EXPECT_TRUE(r.reports.codes.empty()) << c.what;
    }
  }
}

TEST(Mpeg2Ts, PesStartsAndContinuations) {
  Reader r(kMpeg2SystemTs);
  Bytes cont(184, 0x5A);
  // The second video packet has no unit start, so its 184 bytes carry no PES header to read. The
  // null packet on 0x1FFF must leave no trace, while PID 0x0A lies in the reserved range and
  // raises the one flag expected at the end.
  RunResult run = Read(r, Cat({Tables(), TsPacket(0x101, true, VideoPesTs(90000)), TsPacket(0x101, false, cont),
                               TsPacket(0x102, true, Pes(0xC0, 0x80, TimeStamp(2, 1800), {0xFF, 0xF1}, 0)),
                               TsPacket(0x1FFF, false, Bytes(184, 0xFF)), TsPacket(0x0A, false, Bytes(184, 0))}));
  ASSERT_FALSE(run.stalled);
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].stream_id, 0x101u);
  EXPECT_EQ(run.records[0].stream_type, 0x1Bu);
  EXPECT_EQ(run.records[0].payload, kPayload);
  EXPECT_EQ(run.records[0].pts, 45000u);
  EXPECT_EQ(run.records[1].payload, cont);  // the whole payload, with the last PTS
  EXPECT_EQ(run.records[1].pts, 45000u);
  EXPECT_EQ(run.records[2].stream_id, 0x102u);
  EXPECT_EQ(run.records[2].pts, 900u);
  EXPECT_EQ(run.flags, uint32_t(kMpeg2FlagReservedPid));
}

TEST(Mpeg2Ts, RefusedPesHeaders) {
  // The header data are 205 bytes, so the header would end at 9 + 205 = 214. The cut to 184 bytes,
  // a full packet payload, leaves the length byte as it was.
  Bytes long_header = Pes(0xE0, 0x80, Cat({TimeStamp(2, 1), Bytes(200, 0xFF)}), {}, 0);
  long_header.resize(184);
  struct Case {
    const char* what;
    Bytes payload;
    uint32_t report;
  } cases[] = {
      {"PTS flag without header data", Pes(0xE0, 0x80, {}, {1, 2, 3, 4, 5, 6, 7}, 0), 0x800E0015u},
      {"header longer than its packet", long_header, 0x800E0015u},
      {"header bytes missing", {0, 0, 1, 0xE0, 0, 0, 0x80}, 0x800E0013u},
      {"not a start code", {0, 0, 2, 0xE0, 0, 0, 0x80, 0x80, 0}, 0x800E000Fu},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemTs);
    RunWhole(r, Tables());
    r.reports.codes.clear();
    Mpeg2DemuxProcessPara p;
    // A refused header costs its own packet and no more: the call returns 0 and consumes all 188
    // bytes.
    EXPECT_EQ(r.Process(TsPacket(0x101, true, c.payload), &p), 0u) << c.what;
    EXPECT_EQ(p.flags, uint32_t(kMpeg2FlagPesRefused)) << c.what;
    EXPECT_EQ(p.output, nullptr) << c.what;
    EXPECT_EQ(p.remaining, 0u) << c.what;
    ASSERT_FALSE(r.reports.codes.empty()) << c.what;
    EXPECT_EQ(r.reports.codes[0], c.report) << c.what;
  }
}

TEST(Mpeg2Ts, TableRefusals) {
  const Bytes pat = PatPacket({{1, 0x100}});
  const Bytes pmt = PmtPacket(0x100, 1, {{0x1B, 0x101, {}}});
  // The PAT is 17 bytes with its pointer field, so it starts at 188 - 17 = 171; the PMT is 22
  // bytes and starts at 166.
  const size_t pat_start = 188 - Pat({{1, 0x100}}).size();
  const size_t pmt_start = 188 - Pmt(1, {}, {{0x1B, 0x101, {}}}).size();
  // `k` counts from the pointer field: 1 table_id, 2-3 section length,
  // 4-5 program number, 7 section number, 11-12 program_info_length,
  // 13 the first stream, 16-17 its ES_info_length.
  auto pat_with = [&](size_t k, uint8_t v) {
    Bytes b = pat;
    b[pat_start + k] = v;
    return b;
  };
  auto pmt_with = [&](size_t k, uint8_t v) {
    Bytes b = pmt;
    b[pmt_start + k] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes packet;
    uint32_t flags, report;
  } cases[] = {
      {"PAT table id", pat_with(1, 1), kMpeg2FlagPatRefused, 0x800E001Bu},
      {"PAT bit 6", pat_with(2, 0xF0), kMpeg2FlagPatRefused, 0x800E001Cu},
      {"PAT section too short", pat_with(3, 8), kMpeg2FlagPatRefused, 0x800E001Du},
      {"PAT pointer past payload", pat_with(0, 184), kMpeg2FlagSyncLost, 0x800E001Au},
      {"PMT table id", pmt_with(1, 3), kMpeg2FlagPmtRefused, 0x800E001Fu},
      {"PMT bit 6", pmt_with(2, 0xF0), kMpeg2FlagPmtRefused, 0x800E0020u},
      {"PMT section too short", pmt_with(3, 12), kMpeg2FlagPmtRefused, 0x800E0021u},
      {"PMT other program", pmt_with(5, 2), kMpeg2FlagPmtRefused, 0x800E0022u},
      {"PMT section number 1", PmtPacket(0x100, 1, {{0x1B, 0x101, {}}}, 1), kMpeg2FlagPmtRefused, 0x800E0022u},
      {"PMT program info too long", pmt_with(12, 0xFF), kMpeg2FlagPmtRefused, 0x800E0024u},
      {"PMT stream info too long", pmt_with(17, 0x40), kMpeg2FlagPmtRefused, 0x800E0025u},
      {"PMT pointer past payload", pmt_with(0, 200), kMpeg2FlagSyncLost, 0x800E001Eu},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemTs);
    // The PID is 13 bits: the low five of byte 1 and all of byte 2. A PMT is recognised only after
    // a PAT has named its PID, so those cases get the intact PAT first.
    bool is_pat = (((c.packet[1] & 0x1F) << 8) | c.packet[2]) == 0;
    if (!is_pat) RunWhole(r, pat);
    Mpeg2DemuxProcessPara p;
    r.Process(c.packet, &p);
    EXPECT_EQ(p.flags, c.flags) << c.what;
    ASSERT_FALSE(r.reports.codes.empty()) << c.what;
    EXPECT_EQ(r.reports.codes[0], c.report) << c.what;
    // Nothing of the refused table is in force: video packets are not handed out.
    RunResult run = RunWhole(r, TsPacket(0x101, true, VideoPesTs(9000)));
    EXPECT_TRUE(run.records.empty()) << c.what;
  }
}

TEST(Mpeg2Ts, PatEntryIsReplacedNotAdded) {
  Reader r(kMpeg2SystemTs);
  // The second PAT moves program 1 from PID 0x100 to 0x200. The PMT on 0x100 is then no longer
  // read, so 0x101 never becomes a stream and only 0x201 gives a record.
  RunResult run = Read(r, Cat({PatPacket({{1, 0x100}}), PatPacket({{1, 0x200}}),
                               PmtPacket(0x100, 1, {{0x1B, 0x101, {}}}), TsPacket(0x101, true, VideoPesTs(1)),
                               PmtPacket(0x200, 1, {{0x1B, 0x201, {}}}), TsPacket(0x201, true, VideoPesTs(2))}));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].stream_id, 0x201u);
}

TEST(Mpeg2Ts, PrivateValueFromAdaptationField) {
  Reader r(kMpeg2SystemTs);
  RunWhole(r, Tables());
  auto with_private = [](const Bytes& value, uint8_t pcr_flag) {
    // Bit 0x02 announces private data and 0x10 a PCR. The six PCR bytes come before the private
    // length, so the reader has to step over them to find the value.
    Bytes af = {uint8_t(0x02 | pcr_flag)};
    if (pcr_flag) af.insert(af.end(), 6, 0);
    af.push_back(uint8_t(value.size()));
    af.insert(af.end(), value.begin(), value.end());
    return TsPacket(0x101, true, VideoPesTs(9000), &af);
  };
  // One reader serves all rows, so their order matters: rows two and four expect the value left by
  // the row before. The first four bytes are read big-endian and a fifth is ignored.
  struct Case {
    Bytes value;
    uint8_t pcr;
    uint32_t want;
  } cases[] = {
      {{1, 2, 3, 4}, 0, 0x01020304u},
      {{0, 0, 0, 0}, 0x10, 0x01020304u},  // zero keeps the earlier value
      {{9, 9, 9, 9, 0xEE}, 0x10, 0x09090909u},
      {{7, 7, 7}, 0, 0x09090909u},  // fewer than 4 bytes: ignored
  };
  for (const Case& c : cases) {
    RunResult run = RunWhole(r, with_private(c.value, c.pcr));
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].private_value, c.want);
  }
}

TEST(Mpeg2Ts, TwoProgramsKeepTheirStreams) {
  Reader r(kMpeg2SystemTs);
  // Each PMT is sent again between the stream packets. A repeat must neither drop the streams of
  // the other program nor enter its own a second time.
  Bytes in = Cat({PatPacket({{1, 0x100}, {2, 0x200}}), PmtPacket(0x100, 1, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}}),
                  PmtPacket(0x200, 2, {{0x24, 0x201, {}}}), TsPacket(0x101, true, VideoPesTs(1)),
                  TsPacket(0x201, true, VideoPesTs(2)), PmtPacket(0x100, 1, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}}),
                  TsPacket(0x102, true, Pes(0xC0, 0x80, TimeStamp(2, 3), {1}, 0)),
                  TsPacket(0x201, true, VideoPesTs(4)), PmtPacket(0x200, 2, {{0x24, 0x201, {}}}),
                  TsPacket(0x101, true, VideoPesTs(6))});
  Mpeg2DemuxProcessPara p{};
  RunResult run = RunWhole(r, in);
  std::vector<uint32_t> pids;
  for (const Record& rec : run.records) pids.push_back(rec.stream_id);
  EXPECT_EQ(pids, std::vector<uint32_t>({0x101, 0x201, 0x102, 0x201, 0x101}));
  r.Process(TsPacket(0x201, true, VideoPesTs(8)), &p);
  ASSERT_NE(p.output, nullptr);
  EXPECT_EQ(p.output->stream_type, 0x24u);
  // Counted over both programs: 0x101 and 0x201 are video, 0x102 is audio, and the repeated tables
  // have added nothing.
  EXPECT_EQ(p.output->summary->video_count, 2);
  EXPECT_EQ(p.output->summary->audio_count, 1);
}

TEST(Mpeg2Ts, ShrunkenPmtStopsMatchingDroppedStreams) {
  Reader r(kMpeg2SystemTs);
  // The packet on 0x103 before the shorter PMT shows that the stream was known; the same PID gives
  // nothing afterwards.
  Bytes in = Cat({PatPacket({{1, 0x100}}),
                  PmtPacket(0x100, 1, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}, {0x0F, 0x103, {}}}),
                  TsPacket(0x103, true, Pes(0xC1, 0x80, TimeStamp(2, 3), {1}, 0)),
                  PmtPacket(0x100, 1, {{0x1B, 0x101, {}}}),
                  TsPacket(0x102, true, Pes(0xC0, 0x80, TimeStamp(2, 3), {1}, 0)),
                  TsPacket(0x103, true, Pes(0xC1, 0x80, TimeStamp(2, 3), {1}, 0)),
                  TsPacket(0x101, true, VideoPesTs(4))});
  RunResult run = RunWhole(r, in);
  std::vector<uint32_t> pids;
  for (const Record& rec : run.records) pids.push_back(rec.stream_id);
  EXPECT_EQ(pids, std::vector<uint32_t>({0x103, 0x101}));
  Mpeg2DemuxProcessPara p{};
  r.Process(TsPacket(0x101, true, VideoPesTs(5)), &p);
  ASSERT_NE(p.output, nullptr);
  // The dropped streams must leave the summary too, not just stop giving records.
  EXPECT_EQ(p.output->summary->audio_count, 0);
  EXPECT_EQ(p.output->summary->video_count, 1);
}

TEST(Mpeg2Ts, PmtLargerThanTheTableLeavesTheRestOut) {
  // Room for two streams against four in the PMT. The first two entries are kept, so of the three
  // PIDs sent only 0x102 gives a record; the others are passed over without stalling the reader.
  Reader r(kMpeg2SystemTs, 2);
  Bytes in = Cat({PatPacket({{1, 0x100}}),
                  PmtPacket(0x100, 1, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}, {0x0F, 0x103, {}}, {0x06, 0x104, {}}}),
                  TsPacket(0x104, true, Pes(0xBD, 0x80, TimeStamp(2, 3), {1}, 0)),
                  TsPacket(0x103, true, Pes(0xC1, 0x80, TimeStamp(2, 3), {1}, 0)),
                  TsPacket(0x102, true, Pes(0xC0, 0x80, TimeStamp(2, 3), {1}, 0))});
  RunResult run = RunWhole(r, in);
  ASSERT_FALSE(run.stalled);
  std::vector<uint32_t> pids;
  for (const Record& rec : run.records) pids.push_back(rec.stream_id);
  EXPECT_EQ(pids, std::vector<uint32_t>({0x102}));
}

}  // namespace
