// Interface, error conventions and the program-stream road, over byte tables.
#include <gtest/gtest.h>

#include "mpeg2_test_util.h"

namespace {

using namespace mpeg2test;

// Three H.264 units (types 9, 7 and 5) at offsets 0, 6 and 12, with start codes of both four and
// three bytes.
const Bytes kVideoPayload = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x80};

// The reader hands out half of `pts`, so VideoPes(90000) is expected back as 45000.
Bytes VideoPes(uint64_t pts, const Bytes& payload = kVideoPayload) {
  return Pes(0xE0, 0x80, TimeStamp(2, pts), payload);
}

// The map is 24 bytes long and has no descriptors. StreamMapRefusals overwrites single bytes of it
// by position, so a change of layout here must be followed there.
Bytes BasicMap() { return Map({}, {{0x1B, 0xE0, {}}, {0x90, 0xC0, {}}}); }

// ---- Interface (the conventions shared by all parsers are in
// tests/demux/parser_common) ----------------------------------------------

TEST(Mpeg2Interface, CreateRefusesWhatDoesNotFit) {
  struct Case {
    uint32_t system, capacity, video, audio;
    // A signed value, so that a case can offer a block one byte smaller than the size query asked
    // for.
    int size_delta;  // added to the size query's answer
    uint32_t want;
  } cases[] = {
      {kMpeg2SystemPs, 16, 0x1B, 0x03, 0, 0},
      {kMpeg2SystemPs, 16, 0, 0, -1, 0x80000001u},       // block smaller than asked
      {kMpeg2SystemPs, 1, 0x1B, 0x03, 0, 0x80000001u},   // both presets in capacity 1
      {kMpeg2SystemPs, 1, 0x1B, 0, 0, 0x80000001u},      // the video preset takes two entries
      {kMpeg2SystemPs, 1, 0, 0x03, 0, 0},
      {kMpeg2SystemTs, 2, 0x1B, 0, 0, 0},
      {kMpeg2SystemTs, 2, 0x1B, 0x03, 0, 0x80000001u},
  };
  // The video preset needs two table entries and the audio preset one. Capacity 1 therefore takes
  // audio alone, and capacity 2 takes video but not both.
  for (const Case& c : cases) {
    Mpeg2DemuxCreatePara cp{};
    cp.system = c.system;
    cp.stream_capacity = c.capacity;
    cp.video_stream_type = c.video;
    cp.audio_stream_type = c.audio;
    ASSERT_EQ(MPEG2Demux_GetMemSize(&cp), 0u);
    // The block is filled with 0x5A and has at least nine bytes more than asked for, so the byte
    // at index `size` is a guard that exists for every size. 64-bit elements keep the memory
    // aligned.
    std::vector<uint64_t> block(cp.memory_size / 8 + 2, 0x5A5A5A5A5A5A5A5Aull);
    cp.memory = block.data();
    uint32_t size = cp.memory_size;
    cp.memory_size = uint32_t(int(size) + c.size_delta);
    void* h = nullptr;
    EXPECT_EQ(MPEG2Demux_Create(&cp, &h), c.want) << c.capacity << " " << c.video << " " << c.audio;
    // Nothing is written past the block.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(block.data())[size], 0x5A);
  }
  Mpeg2DemuxCreatePara cp{};
  // Capacities 0 and 65 lie outside the accepted range and are refused by the size query already,
  // before any memory is involved.
  for (uint32_t capacity : {0u, 65u}) {
    cp.system = kMpeg2SystemPs;
    cp.stream_capacity = capacity;
    EXPECT_EQ(MPEG2Demux_GetMemSize(&cp), 0x80000001u);
  }
  cp.stream_capacity = 4;
  cp.system = 0x4142;
  EXPECT_EQ(MPEG2Demux_GetMemSize(&cp), 0x80000001u);
}

TEST(Mpeg2Interface, OtherSystemIsReportedAndRefused) {
  Mpeg2DemuxCreatePara cp{};
  cp.system = kMpeg2SystemPs;
  cp.stream_capacity = 4;
  ASSERT_EQ(MPEG2Demux_GetMemSize(&cp), 0u);
  std::vector<uint64_t> block(cp.memory_size / 8 + 1);
  cp.memory = block.data();
  // The system is changed after the size query, which would have refused it. Create accepts the
  // value, and the error only shows in Process, which fails and reports on each of the two calls.
  cp.system = 0x4142;
  void* h = nullptr;
  ASSERT_EQ(MPEG2Demux_Create(&cp, &h), 0u);
  Reports got;
  MPEG2Demux_SetErrorCallBack(h, &Reports::Callback, &got);
  Mpeg2DemuxProcessPara para{};
  EXPECT_EQ(MPEG2Demux_Process(&para, h), 0x80000000u);
  EXPECT_EQ(MPEG2Demux_Process(&para, h), 0x80000000u);
  EXPECT_EQ(got.codes, std::vector<uint32_t>({0x800E0004u, 0x800E0004u}));
  EXPECT_EQ(got.levels[0], 3);
}

TEST(Mpeg2Interface, OneReportPerCallCarryingTheFirstError) {
  // Only the first error of a call reaches the callback; later ones show in the flags alone. Here
  // the garbage is reported as 0x800E0003, and the refused pack behind it only sets its bit.
  Reader r(kMpeg2SystemPs);
  // Garbage, then an MPEG-1 pack (refused): two errors in one call.
  Bytes mpeg1 = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0xFF, 0xFF};
  Bytes in = Cat({{0xAA, 0xBB, 0xCC, 0xDD}, mpeg1, Pack()});
  Mpeg2DemuxProcessPara p;
  EXPECT_EQ(r.Process(in, &p), 1u);
  EXPECT_EQ(r.reports.codes, std::vector<uint32_t>({0x800E0003u}));
  EXPECT_EQ(p.flags, uint32_t(kMpeg2FlagPackRefused | kMpeg2FlagSyncLost));
  // The offset is that of the accepted unit, the last pack: 4 garbage bytes and 14 of the refused
  // pack give 18.
  EXPECT_EQ(p.unit_offset, int32_t(4 + mpeg1.size()));
  EXPECT_EQ(p.remaining, 0u);
  // The next call can report again.
  EXPECT_EQ(r.Process(mpeg1, &p), 1u);
  EXPECT_EQ(r.reports.codes, std::vector<uint32_t>({0x800E0003u, 0x800E0005u}));

  // Without a callback the results and flags are the same.
  Reader quiet(kMpeg2SystemPs, 16, 0, 0, false);
  Mpeg2DemuxProcessPara q;
  EXPECT_EQ(quiet.Process(in, &q), 1u);
  EXPECT_EQ(q.flags, uint32_t(kMpeg2FlagPackRefused | kMpeg2FlagSyncLost));
  EXPECT_EQ(q.remaining, 0u);
}

// With an output callback a call reads every unit: garbage met after a
// refusal adds its bit, the refusal's bit stays.
TEST(Mpeg2Interface, RefusalAndGarbageInOneCallKeepBothBits) {
  std::vector<uint32_t> pts;
  // The callback is a plain function pointer, so the lambda may not capture anything; the vector
  // reaches it through the user pointer.
  Reader r(kMpeg2SystemPs, 16, 0x1B, 0, true, [](Mpeg2EsOutput* o, void* u) {
    static_cast<std::vector<uint32_t>*>(u)->push_back(o->pts);
  }, &pts);
  Bytes mpeg1 = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0xFF, 0xFF};
  Bytes in = Cat({mpeg1, Pack(), VideoPes(900), {0xAA, 0xBB, 0xCC, 0xDD}, Pack(), VideoPes(1800)});
  Mpeg2DemuxProcessPara p;
  EXPECT_EQ(r.Process(in, &p), 1u);
  EXPECT_EQ(p.flags, uint32_t(kMpeg2FlagPackRefused | kMpeg2FlagSyncLost));
  EXPECT_EQ(p.remaining, 0u);
  // Records went to the callback, so none is left in the call's own output.
  EXPECT_EQ(p.output, nullptr);
  EXPECT_EQ(pts, std::vector<uint32_t>({450, 900}));
}

// ---- Program-stream road ---------------------------------------------

TEST(Mpeg2Ps, StepsAndResynchronisation) {
  // Without an output callback a call ends after one accepted unit, so of two packs the second
  // stays as 14 remaining bytes. Garbage and refused units do not end the call: five garbage bytes
  // and a pack leave 0. A unit that is cut short is left whole, to be offered again with more
  // data.
  struct Case {
    const char* what;
    Bytes in;
    // remaining counts the unread bytes at the end of the input. When no start code is found it is
    // 3, since those bytes may be the beginning of one that continues in the next input.
    uint32_t result, remaining, flags;
    // Where the accepted unit begins in the input; the program end code gives -1.
    int32_t unit_offset;
    uint32_t report;  // 0: none
  } cases[] = {
      {"pack cut short", Head(Pack(), 10), 0, 10, 0, 0, 0},
      {"stuffing cut short", Head(Pack({0xFF, 0xFF, 1, 2}), 17), 0, 17, 0, 0, 0},
      {"pack", Cat({Pack(), Pack()}), 0, 14, 0, 0, 0},
      {"garbage in front", Cat({{1, 2, 3, 4, 5}, Pack()}), 0, 0, kMpeg2FlagSyncLost, 5, 0x800E0003u},
      {"media header magic", Cat({{'I', 'M', 'V', 'Z', 5}, Pack()}), 0, 0, 0, 5, 0},
      {"no start code", {1, 2, 3, 4, 5, 6, 7, 0, 0}, 0, 3, kMpeg2FlagSyncLost, 0, 0x800E0003u},
      {"program end", {0, 0, 1, 0xB9, 0, 0, 1}, 0, 3, 0, -1, 0},
      {"system header", Cat({{0, 0, 1, 0xBB, 0, 2, 0xAA, 0xBB}, Pack()}), 0, 14, 0, 0, 0},
      {"unknown stream stepped over", Cat({VideoPes(9000), Pack()}), 0, 14, 0, 0, 0},
      {"mpeg-1 pack", {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0, 0}, 1, 3, kMpeg2FlagPackRefused, 0,
       0x800E0005u},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs);
    Mpeg2DemuxProcessPara p;
    EXPECT_EQ(r.Process(c.in, &p), c.result) << c.what;
    EXPECT_EQ(p.remaining, c.remaining) << c.what;
    EXPECT_EQ(p.flags, c.flags) << c.what;
    EXPECT_EQ(p.unit_offset, c.unit_offset) << c.what;
    EXPECT_EQ(p.output, nullptr) << c.what;
    if (c.report == 0) {
      EXPECT_TRUE(r.reports.codes.empty()) << c.what;
    } else {
      ASSERT_FALSE(r.reports.codes.empty()) << c.what;
      EXPECT_EQ(r.reports.codes[0], c.report) << c.what;
    }
  }
  // No system start code anywhere: the last three bytes stay, with a report.
  Reader r(kMpeg2SystemPs);
  Mpeg2DemuxProcessPara p;
  // 00 00 01 20 has the start code prefix, but 0x20 is no system code, so it does not count as a
  // place to resume.
  r.Process({0, 0, 1, 0x20, 7, 7, 0, 0, 1}, &p);
  EXPECT_EQ(p.remaining, 3u);
  EXPECT_EQ(r.reports.codes.back(), 0x800E0003u);
  Reader r2(kMpeg2SystemPs);
  // The media header magic with no pack behind it has its own report, 0x800E0017, in place of the
  // one for lost sync.
  r2.Process({'I', 'M', 'V', 'Z', 1, 2, 3, 4}, &p);
  EXPECT_EQ(p.remaining, 3u);
  EXPECT_EQ(r2.reports.codes, std::vector<uint32_t>({0x800E0017u}));
}

TEST(Mpeg2Ps, PrivateValueFromPackStuffing) {
  Reader r(kMpeg2SystemPs, 16, 0x1B, 0x03);
  // Six stuffing bytes carry the value in the last four, high byte first: 1, 2, 3, 4 is
  // 0x01020304, or 16909060. The second pack has only five, so the value from the first one stays
  // in force.
  Bytes in = Cat({Pack({0xFF, 0xFF, 1, 2, 3, 4}), VideoPes(90000), Pack({0xFF, 0xFF, 9, 9, 9}), VideoPes(93600),
                  Pes(0xC0, 0x80, TimeStamp(2, 90000), {0xFF, 0xF1})});
  RunResult run = RunWhole(r, in);
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].private_value, 16909060u);
  EXPECT_EQ(run.records[1].private_value, 16909060u);  // stuffing of 5 keeps it
  EXPECT_EQ(run.records[2].private_value, 0u);          // not a video stream id
}

// A map entry fills both the table that decides which packets are handed out and the list that
// GetStreamInfo returns. 0xBD is put in the table without being in the map, so its packets come
// out but it is missing from the count.
TEST(Mpeg2Ps, StreamMapFillsTableAndSummary) {
  Reader r(kMpeg2SystemPs);
  Bytes in = Cat({Pack(), BasicMap(), VideoPes(90000), Pes(0xC1, 0x80, TimeStamp(2, 1), {1, 2})});
  RunResult run = RunWhole(r, in);
  ASSERT_EQ(run.records.size(), 1u);  // 0xC1 is not listed: stepped over
  Mpeg2StreamInfo info{};
  ASSERT_EQ(MPEG2Demux_GetStreamInfo(&info, r.handle()), 0u);
  ASSERT_EQ(info.count, 2u);  // 0xBD is added but not listed
  EXPECT_EQ(info.streams[0].stream_id, 0xE0u);
  EXPECT_EQ(info.streams[0].stream_type, 0x1Bu);
  EXPECT_EQ(info.streams[1].stream_id, 0xC0u);
  EXPECT_EQ(info.streams[1].stream_type, 0x90u);
  EXPECT_EQ(run.records[0].stream_type, 0x1Bu);
  EXPECT_EQ(run.records[0].stream_id, 0xE0u);
  EXPECT_EQ(run.records[0].pts, 45000u);

  Mpeg2DemuxProcessPara p;
  Reader r2(kMpeg2SystemPs);
  // This call stops behind the map, although a PES follows in the same input. The next call is
  // given a PES of its own.
  r2.Process(Cat({BasicMap(), VideoPes(90000)}), &p);
  EXPECT_EQ(p.unit_offset, 0);
  r2.Process(VideoPes(180000), &p);
  ASSERT_NE(p.output, nullptr);
  const Mpeg2ProgramSummary* s = p.output->summary;
  EXPECT_EQ(s->map_seen, 1);
  EXPECT_EQ(s->video_type, 0x1B);
  EXPECT_EQ(s->audio_type, 0x90);
  EXPECT_EQ(s->video_count, 1);
  EXPECT_EQ(s->audio_count, 1);
  EXPECT_EQ(p.output->extended, nullptr);  // no basic descriptor
  // The private stream 0xBD is in the table: its PES is handed out.
  r2.Process(Pes(0xBD, 0x80, TimeStamp(2, 5), {7, 7, 7}), &p);
  ASSERT_NE(p.output, nullptr);
  EXPECT_EQ(p.output->stream_type, 0xBDu);
}

TEST(Mpeg2Ps, StreamMapRefusals) {
  Bytes good = BasicMap();
  // Changes one byte of a valid map. Position 7 holds the marker bit, 9 the low byte of the
  // program info length, 11 that of the stream map length and 15 that of the first entry's info
  // length.
  auto with = [&](size_t at, uint8_t v) {
    Bytes m = good;
    m[at] = v;
    return m;
  };
  // The length cases carry as many bytes as they declare (9, and 0x0407 = 1031), so it is the
  // length itself that is refused and not a map cut short.
  struct Case {
    const char* what;
    Bytes map;
    uint32_t report;  // 0: refused without report
  } cases[] = {
      {"length below 10", Cat({{0, 0, 1, 0xBC, 0, 9}, Bytes(9, 0xFF)}), 0x800E0006u},
      {"length above 1030", Cat({{0, 0, 1, 0xBC, 0x04, 0x07}, Bytes(1031, 0xFF)}), 0x800E0006u},
      {"marker bit clear", with(7, 0xFE), 0},
      {"program info too long", with(9, 0x20), 0x800E0007u},
      {"stream map too long", with(11, 0x40), 0x800E0008u},
      {"entry info too long", with(15, 0x40), 0x800E0009u},
  };
  for (const Case& c : cases) {
    Reader r(kMpeg2SystemPs);
    Mpeg2DemuxProcessPara p;
    EXPECT_EQ(r.Process(Cat({c.map, VideoPes(9000)}), &p), 1u) << c.what;
    // Only the map bit is compared, so other bits set in the same call do not matter here.
    EXPECT_EQ(p.flags & kMpeg2FlagMapRefused, uint32_t(kMpeg2FlagMapRefused)) << c.what;
    EXPECT_EQ(p.output, nullptr) << c.what;  // the map listed nothing: the PES is stepped over
    if (c.report) {
      ASSERT_FALSE(r.reports.codes.empty()) << c.what;
      EXPECT_EQ(r.reports.codes[0], c.report) << c.what;
    } else {
      EXPECT_TRUE(r.reports.codes.empty()) << c.what;
    }
    Mpeg2StreamInfo info{};
    MPEG2Demux_GetStreamInfo(&info, r.handle());
    // A refused map must leave no stream behind, also when the fault lies inside its first entry.
    EXPECT_EQ(info.count, 0u) << c.what;
  }
}

TEST(Mpeg2Ps, FullTableEndsTheMapWalk) {
  // The first entry, 0xE0, fills the only place and the audio entry is dropped. This is no error:
  // result and flags stay 0, and video packets are handed out as usual.
  Reader r(kMpeg2SystemPs, 1);
  Mpeg2DemuxProcessPara p;
  EXPECT_EQ(r.Process(Cat({BasicMap(), VideoPes(9000)}), &p), 0u);
  EXPECT_EQ(p.flags, 0u);
  r.Process(VideoPes(9000), &p);
  ASSERT_NE(p.output, nullptr);
  Mpeg2StreamInfo info{};
  MPEG2Demux_GetStreamInfo(&info, r.handle());
  EXPECT_EQ(info.count, 1u);
}

TEST(Mpeg2Ps, PresetsName0xE0And0xBDAnd0xC0) {
  // Capacity 3 is just enough: the video preset takes 0xE0 and 0xBD, the audio preset 0xC0. 0xC1
  // has no entry, so its packet is stepped over and three records remain.
  Reader r(kMpeg2SystemPs, 3, 0x24, 0x0F);
  RunResult run = RunWhole(r, Cat({Pack(), VideoPes(9000), Pes(0xBD, 0, {}, {1}),
                                   Pes(0xC0, 0x80, TimeStamp(2, 9000), {2}), Pes(0xC1, 0, {}, {3})}));
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].stream_type, 0x24u);
  EXPECT_EQ(run.records[1].stream_type, 0xBDu);
  EXPECT_EQ(run.records[2].stream_type, 0x0Fu);
  Mpeg2StreamInfo info{};
  MPEG2Demux_GetStreamInfo(&info, r.handle());
  EXPECT_EQ(info.count, 0u);  // presets are not listed
}

}  // namespace
