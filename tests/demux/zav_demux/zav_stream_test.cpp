// The own-format block reader on streams written byte for byte: stream
// headers, groups and blocks, times, codecs, resynchronisation and reports.
// Every stream is read whole and again byte by byte; both must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "zav_builder.h"
#include "zav_stream.h"

namespace {

using namespace zavtest;

// An owned copy of one output. `extra` and `values` are compared as raw bytes, so a difference
// between whole and piecewise reading shows even in a field that no case checks by name.
struct Out {
  uint32_t kind = 0, codec = 0, block_type = 0, ts = 0;
  Bytes data;
  ZavFrameExtra extra = {};
  ZavStreamValues values = {};
  bool operator==(const Out& o) const {
    return kind == o.kind && codec == o.codec && block_type == o.block_type && ts == o.ts && data == o.data &&
           std::memcmp(&extra, &o.extra, sizeof extra) == 0 && std::memcmp(&values, &o.values, sizeof values) == 0;
  }
};

// When `create` is not 0 the stream was not read and the other members stay empty.
struct ReadResult {
  uint32_t create = 0;
  std::vector<Out> outs;
  std::vector<uint32_t> reports;
  size_t left = 0;  // bytes never consumed
};

// `user` must point to the vector that collects the codes. Besides collecting, it checks that the
// reported function fits the code: a group header error comes from the group parser, any other
// code from the block parser.
void OnReport(ErrorDetail* d, void* user) {
  auto* r = static_cast<std::vector<uint32_t>*>(user);
  r->push_back(d->code);
  EXPECT_STREQ(d->source, "demux/zav_demux/src/zav_stream.cpp");
  EXPECT_EQ(d->level, 2);
  EXPECT_STREQ(d->function, d->code == kZavErrGroupHeader ? "zav_parse_group_header" : "zav_parse_block_header");
}

// A reader context in exact-size memory.
struct Reader {
  // Words of 64 bits keep the context aligned; the size is rounded up, so 41 bytes would take 6
  // words. The context lives in this buffer and holds the address of `reports`, so a Reader must
  // stay where it was built while `h` is in use.
  std::vector<uint64_t> mem;
  void* h = nullptr;
  uint32_t create = 0;
  std::vector<uint32_t> reports;
  explicit Reader(const Bytes& header) {
    ZavDemuxCreatePara p = {};
    p.header = header.data();
    EXPECT_EQ(ZAVDemux_GetMemSize(&p), 0u);
    mem.resize((p.memory_size + 7) / 8);
    p.memory = mem.data();
    // The result is kept, not checked, because some tests expect a refusal. `h` is used below only
    // after success.
    create = ZAVDemux_Create(&p, &h);
    if (create == 0) {
      EXPECT_EQ(ZAVDemux_SetErrorCallBack(h, OnReport, &reports), 0u);
    }
  }
};

// The data point into the caller's input, so this has to run before that input is freed or
// changed.
Out Take(const ZavDemuxOutput* o) {
  Out r;
  r.kind = o->kind;
  r.codec = o->codec;
  r.block_type = o->block_type;
  r.ts = o->time_stamp;
  r.data.assign(o->data, o->data + o->length);
  r.extra = *o->extra;
  r.values = *o->values;
  return r;
}

// Feeds the body in pieces of `step` bytes (0: whole), one unit per process
// call, the unconsumed bytes presented again in front of the next piece. What
// is left at the end may differ: bytes in hand wait for a whole unit.
ReadResult Read(const Bytes& header, const Bytes& body, size_t step) {
  ReadResult run;
  Reader rd(header);
  run.create = rd.create;
  if (rd.create != 0) return run;
  Bytes held;
  size_t fed = 0;
  // With step 0 the loop is entered even for an empty body, and the break at its end stops it
  // after one round.
  while (fed < body.size() || step == 0) {
    const size_t n = step == 0 ? body.size() : std::min(step, body.size() - fed);
    held.insert(held.end(), body.begin() + long(fed), body.begin() + long(fed + n));
    fed += n;
    for (;;) {
      // An exact-size copy, so that a read past the input is caught.
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(held.size() + 1));
      std::memcpy(copy, held.data(), held.size());
      ZavDemuxProcessPara pp = {copy, uint32_t(held.size()), 0, 0, nullptr};
      EXPECT_EQ(ZAVDemux_Process(&pp, rd.h), 0u);
      EXPECT_LE(pp.remaining, held.size());
      EXPECT_GE(pp.frame_offset, 0);
      // Widened to 64 bits so that a wrong offset cannot wrap around and pass the check.
      EXPECT_LE(uint64_t(pp.frame_offset) + pp.remaining, held.size());
      if (pp.output != nullptr) run.outs.push_back(Take(pp.output));
      // Progress is measured in bytes consumed, not in outputs: a group header is consumed without
      // giving one, and stopping there would leave the blocks behind it unread.
      const size_t used = held.size() - pp.remaining;
      std::free(copy);
      held.erase(held.begin(), held.begin() + long(used));
      if (used == 0) break;
    }
    if (step == 0) break;
  }
  run.left = held.size();
  // Copied here because the Reader, and its vector with it, ends with this function.
  run.reports = rd.reports;
  return run;
}

// Own format, H.264 and A-law, with mono, 16 bits and 8000 Hz from the defaults. It names no
// picture size, so the size in these streams comes from the group headers.
const Bytes kImvz = MediaHeader(1, 0x100, 0x7111);

// The payload opens with a start code, which makes a reader set to the older codec switch to
// 0x100. The block takes 20 + n bytes in the stream.
Bytes Video(uint16_t type, size_t n) { return Block(type, Payload(n, {0, 0, 0, 1, 0x41})); }

// `check` sees the result of the whole reading only; the piecewise readings are compared with that
// result.
struct Case {
  const char* what;
  Bytes header;
  Bytes body;
  std::function<void(const ReadResult&)> check;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult whole = Read(c.header, c.body, 0);
    c.check(whole);
    // Pieces of one byte put a break at every position of every unit; seven is a second, uneven
    // cut. `left` is not compared. An ASSERT that fails inside `check` leaves only that function,
    // so these readings still run.
    for (size_t step : {size_t(1), size_t(7)}) {
      const ReadResult piecewise = Read(c.header, c.body, step);
      EXPECT_EQ(piecewise.outs, whole.outs) << "in pieces of " << step;
      EXPECT_EQ(piecewise.reports, whole.reports) << "in pieces of " << step;
    }
  }
}

// In the cases here 0 stands for a video block and 2 for a private one. Comparing the whole list
// also checks how many blocks came out.
std::vector<uint32_t> Kinds(const ReadResult& r) {
  std::vector<uint32_t> k;
  for (const Out& o : r.outs) k.push_back(o.kind);
  return k;
}

TEST(ZavReader, StreamHeaders) {
  struct Row {
    const char* what;
    Bytes header;
    uint32_t result;
    uint32_t video, audio;  // codecs of the blocks read behind it
    uint32_t width, height;  // picture size of a group with resolution code 0
  };
  // The default resolution code 4099 with standard 4097 gives 704 x 576. The variants below change
  // the magic and, where the picture size is at stake, the standard or the code.
  OldHeaderFields q;  // 4QVZ, 704 x 576
  OldHeaderFields m2 = q;
  m2.magic = "2MSQ";
  m2.standard = 0;  // 525 lines: 704 x 480
  OldHeaderFields m4 = q;
  m4.magic = "4MSQ";
  m4.resolution = (480u << 16) | 640u;
  OldHeaderFields mv = q;
  mv.magic = "4MVZ";
  const std::vector<Row> rows = {
      {"IMVZ, own format", MediaHeader(1, 0x100, 0x2001), 0, 0x100, 0x2001, 0, 0},
      {"IMVZ with system format 2", MediaHeader(2, 0x100, 0x2001), kZavErrHeader, 0, 0, 0, 0},
      {"4QVZ: the older codec", OldHeader(q), 0, 1, 0x7111, 704, 576},
      {"2MSQ: MPEG-2 video, 525 lines", OldHeader(m2), 0, 2, 0x7111, 704, 480},
      {"4MSQ: MPEG-4 video, size from the code's halves", OldHeader(m4), 0, 3, 0x7111, 640, 480},
      {"4MVZ names no codec", OldHeader(mv), kZavErrHeader, 0, 0, 0, 0},
      {"unknown magic", Cat({Bytes{'A', 'B', 'C', 'D'}, Bytes(36, 0)}), kZavErrPara, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GroupFields g;
    // Code 0 leaves the size from the stream header in place, so the rows that expect a size test
    // that header and not the group.
    g.resolution = r.width ? 0 : (240u << 16) | 320u;
    GroupFields a;
    a.group_kind = 0x1001;
    a.type = 0x1006;
    const Bytes body = Cat({Group(g), Video(0x1003, 100), Group(a), Block(0x1001, Payload(320))});
    const ReadResult run = Read(r.header, body, 0);
    EXPECT_EQ(run.create, r.result);
    // No context exists for a refused header. A known magic with contents the reader cannot use
    // gives kZavErrHeader, an unknown magic kZavErrPara.
    if (r.result != 0) continue;
    ASSERT_EQ(run.outs.size(), 2u);
    // Only codec 1 gives way to the start code; codecs 2 and 3 stay as the stream header named
    // them, although their payload begins the same way.
    EXPECT_EQ(run.outs[0].codec, r.video == 1 ? 0x100u : r.video);  // the payload begins 00 00 00 01
    EXPECT_EQ(run.outs[1].codec, r.audio);
    if (r.width) {
      EXPECT_EQ(run.outs[0].values.video.width, r.width);
      EXPECT_EQ(run.outs[0].values.video.height, r.height);
    }
  }
}

TEST(ZavReader, OlderAudioCodesAndValues) {
  // Older codes are translated, two of them to the same codec 0x7221, while 0x7111 and 0x2001 pass
  // through unchanged.
  const struct {
    uint32_t code, codec;
  } rows[] = {{0x1001, 0x1000}, {0x1002, 0x7290}, {0x1011, 0x7221}, {0x1013, 0x7221},
              {0x1014, 0x2000}, {0x7111, 0x7111}, {0x2001, 0x2001}};
  for (const auto& r : rows) {
    OldHeaderFields f;
    f.audio = r.code;
    // Stored as 4098, since the builder adds 4096; the reader has to take the offset off again.
    // Two channels and 16,000 Hz differ from the builder's defaults.
    f.channels = 2;
    f.bits = 16;
    f.rate = 16000;
    GroupFields a;
    a.group_kind = 0x1001;
    a.type = 0x1006;
    const ReadResult run = Read(OldHeader(f), Cat({Group(a), Block(0x1001, Payload(320))}), 0);
    ASSERT_EQ(run.outs.size(), 1u) << std::hex << r.code;
    EXPECT_EQ(run.outs[0].codec, r.codec) << std::hex << r.code;
    EXPECT_EQ(run.outs[0].values.audio.channels, 2u);
    EXPECT_EQ(run.outs[0].values.audio.bits_per_sample, 16u);
    EXPECT_EQ(run.outs[0].values.audio.sample_rate, 16000u);
  }
}

TEST(ZavReader, ResolutionCodes) {
  // The standard picks the line count: code 4097 is 288 lines high with standard 4097 and 240 with
  // standard 0. A value with a height in its upper half is read as height and width directly,
  // whatever the codes say.
  const struct {
    uint32_t code, standard, width, height;
  } rows[] = {
      {4097, 4097, 352, 288}, {4097, 0, 352, 240},    {4098, 4097, 176, 144}, {4099, 4097, 704, 576},
      {4099, 0, 704, 480},    {4100, 0, 704, 240},    {4101, 4097, 96, 80},   {4102, 0, 320, 240},
      {4103, 4097, 160, 128}, {4104, 4097, 528, 384}, {4104, 1, 528, 320},    {(480u << 16) | 640u, 4097, 640, 480},
      {0, 4097, 11, 22},  // unchanged
  };
  for (const auto& r : rows) {
    // Start values that no code yields, so the row with code 0 proves that both are left alone.
    uint32_t w = 11, h = 22;
    zav_get_resolution(r.code, r.standard, &w, &h);
    EXPECT_EQ(w, r.width) << r.code << "/" << r.standard;
    EXPECT_EQ(h, r.height) << r.code << "/" << r.standard;
  }
}

TEST(ZavReader, GroupsBlocksAndTimes) {
  // Times count in 1/64 s, so 64 is 1000 ms. At the default rate of 25 the blocks follow 40 ms
  // apart, and their numbers run on from 100.
  GroupFields three;
  three.blocks = 3;
  three.time = 64;
  three.frame = 100;
  // Packed from the top as year less 2000 (6 bits), month (4), day (5), hour (5), minute (6) and
  // second (6): 24, 3, 15, 10, 20, 30, the date checked in the first case.
  three.date_time = 0x60DEA51E;
  GroupFields one;
  one.frame = 200;
  one.time = 128;
  GroupFields audio;
  audio.group_kind = 0x1001;
  audio.type = 0x1006;
  audio.blocks = 2;
  audio.time = 64;
  audio.frame = 7;
  GroupFields priv;
  priv.type = 0x3001;
  // Would be 5000 ms if it were converted; the case expects the plain 320.
  priv.time = 320;
  GroupFields early = one;
  early.type = 0x1001;

  const std::vector<Case> cases = {
      {"three blocks at 1000, 1040 and 1080 ms with the group's date",
       kImvz, Cat({Group(three), Video(0x1003, 50), Video(0x1004, 40), Video(0x1004, 30)}),
       [](const ReadResult& r) {
         // ASSERT, not EXPECT, because the lines below index the list.
         ASSERT_EQ(r.outs.size(), 3u);
         const uint32_t ts[] = {1000, 1040, 1080};
         for (uint32_t i = 0; i < 3; ++i) {
           EXPECT_EQ(r.outs[i].ts, ts[i]);
           EXPECT_EQ(r.outs[i].values.video.frame_number, 100 + i);
           EXPECT_EQ(r.outs[i].values.video.blocks_minus_one, 2u);
           EXPECT_FLOAT_EQ(r.outs[i].values.video.frame_rate, 25.0f);
           // The type comes from the group header; the blocks themselves carry 0x1003 and 0x1004.
           EXPECT_EQ(r.outs[i].block_type, 0x1001u);
         }
         const ZavFrameExtra& e = r.outs[0].extra;
         EXPECT_EQ(e.year, 2024u);
         EXPECT_EQ(e.month, 3u);
         EXPECT_EQ(e.day, 15u);
         EXPECT_EQ(e.hour, 10u);
         EXPECT_EQ(e.minute, 20u);
         EXPECT_EQ(e.second, 30u);
         EXPECT_EQ(r.outs[0].values.video.width, 320u);
         EXPECT_EQ(r.outs[0].values.video.height, 240u);
         EXPECT_EQ(r.outs[0].data.size(), 50u);  // H.264: the data alone
         EXPECT_TRUE(r.reports.empty());
       }},
      {"after the announced blocks a group header is required",
       kImvz, Cat({Group(three), Video(0x1003, 50), Video(0x1004, 40), Video(0x1004, 30), Block(0x1001, Payload(64)),
                   Group(one), Video(0x1004, 20)}),
       [](const ReadResult& r) {
         // Three blocks of the first group and one of the last. The audio block between them has
         // no group of its own, so it is dropped and reported once, and reading goes on at the
         // next group header.
         EXPECT_EQ(Kinds(r), (std::vector<uint32_t>{0, 0, 0, 0}));
         EXPECT_EQ(r.reports, std::vector<uint32_t>{kZavErrGroupHeader});
         EXPECT_EQ(r.outs.back().values.video.frame_number, 200u);
       }},
      {"a group that begins early",
       kImvz, Cat({Group(three), Video(0x1003, 50), Group(early), Video(0x1003, 20)}),
       [](const ReadResult& r) {
         // The first group announced three blocks and brought one. The new header takes over with
         // its own number and time, 128 / 64 s = 2000 ms, and the two blocks that did not come are
         // no error.
         ASSERT_EQ(r.outs.size(), 2u);
         EXPECT_EQ(r.outs[1].values.video.frame_number, 200u);
         EXPECT_EQ(r.outs[1].ts, 2000u);
         EXPECT_TRUE(r.reports.empty());
       }},
      {"audio blocks step two time units each",
       kImvz, Cat({Group(audio), Block(0x1001, Payload(320)), Block(0x1002, Payload(320))}),
       [](const ReadResult& r) {
         ASSERT_EQ(r.outs.size(), 2u);
         EXPECT_EQ(r.outs[0].ts, 1000u);
         EXPECT_EQ(r.outs[1].ts, 1031u);  // 66 x 1000 / 64
         EXPECT_EQ(r.outs[1].values.audio.frame_number, 8u);
         EXPECT_EQ(r.outs[0].data, Payload(320));
         EXPECT_EQ(r.outs[0].values.audio.sample_rate, 8000u);
       }},
      {"a private block goes out with its header, its time unconverted",
       kImvz, Cat({Group(priv), Block(0x3001, Payload(30))}),
       [](const ReadResult& r) {
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].kind, 2u);
         EXPECT_EQ(r.outs[0].codec, 0xBDBFu);
         EXPECT_EQ(r.outs[0].ts, 320u);
         EXPECT_EQ(r.outs[0].data, Block(0x3001, Payload(30)));
       }},
      {"a block longer than its kind allows is refused without a report",
       kImvz, Cat({Group(audio), Block(0x1001, Payload(1601)), Group(one), Video(0x1003, 10)}),
       [](const ReadResult& r) {
         // Only the video block comes out. The limit depends on the kind: 1601 bytes are too many
         // for audio, while a video block of 20,000 bytes passes in the Mends test.
         EXPECT_EQ(Kinds(r), std::vector<uint32_t>{0});
         EXPECT_TRUE(r.reports.empty());
       }},
      {"an unknown block type is reported, then the reader resynchronises",
       kImvz, Cat({Group(three), Block(0x7777, Payload(10)), Group(one), Video(0x1003, 10)}),
       [](const ReadResult& r) {
         // The two blocks still owed by the first group are given up, and the next group header
         // starts afresh.
         EXPECT_EQ(Kinds(r), std::vector<uint32_t>{0});
         EXPECT_EQ(r.reports, std::vector<uint32_t>{kZavErrBlockHeader});
       }},
      {"only the first error of a context is reported",
       kImvz, Cat({Bytes(60, 0x55), Group(one), Video(0x1003, 10), Block(0x7777, Payload(10)), Group(one),
                   Video(0x1003, 10)}),
       [](const ReadResult& r) {
         // The leading 60 bytes use up the one report, so the unknown block later on is skipped in
         // silence. Both video blocks still come out: reporting stops, recovery does not.
         EXPECT_EQ(Kinds(r), (std::vector<uint32_t>{0, 0}));
         EXPECT_EQ(r.reports, std::vector<uint32_t>{kZavErrGroupHeader});
       }},
      {"without a group start the last three bytes are kept",
       kImvz, Bytes(100, 0x55),
       [](const ReadResult& r) {
         EXPECT_TRUE(r.outs.empty());
         // A group starts with a four-byte word, so the last three bytes in hand could be the
         // front of one that is not yet whole.
         EXPECT_EQ(r.left, 3u);
       }},
      {"group rules: word 3 and the block count",
       kImvz, [] {
         // The builder has no field for a bad word here, so the finished header is patched: 0x2000
         // at offset 12 is neither the video nor the audio kind.
         Bytes bad3 = Group(GroupFields{});
         PutLE(&bad3, 12, 0x2000, 4);
         GroupFields seven;
         seven.blocks = 7;
         return Cat({bad3, Group(seven), Group(GroupFields{}), Video(0x1003, 10)});
       }(),
       [](const ReadResult& r) {
         // Both bad headers are passed over, the second because it announces 7 blocks, and only
         // the block behind the valid header comes out. One report covers both, as only the first
         // error is reported.
         EXPECT_EQ(Kinds(r), std::vector<uint32_t>{0});
         EXPECT_EQ(r.reports, std::vector<uint32_t>{kZavErrGroupHeader});
       }},
  };
  RunCases(cases);
}

TEST(ZavReader, OlderCodecBlocks) {
  GroupFields g;
  // Keeps the 704 x 576 of the stream header.
  g.resolution = 0;
  const std::vector<Case> cases = {
      {"00 00 00 01 67 switches the codec for good; the data leave without their header",
       OldHeader(OldHeaderFields{}),
       Cat({Group(g), Block(0x1003, Payload(30, {0, 0, 0, 1, 0x67})), Group(g), Block(0x1004, Payload(30))}),
       [](const ReadResult& r) {
         ASSERT_EQ(r.outs.size(), 2u);
         EXPECT_EQ(r.outs[0].codec, 0x100u);
         EXPECT_EQ(r.outs[0].data, Payload(30, {0, 0, 0, 1, 0x67}));
         // This payload has no start code, so the codec can only come from the switch made by the
         // block before. The switch therefore outlives its group.
         EXPECT_EQ(r.outs[1].codec, 0x100u);
         EXPECT_EQ(r.outs[1].data, Payload(30));
       }},
      {"older-codec data keep their block header; a 2-byte payload is no start code",
       OldHeader(OldHeaderFields{}), Cat({Group(g), Block(0x1003, Payload(30), 53), Group(g), Block(0x1004, {0, 0})}),
       [](const ReadResult& r) {
         ASSERT_EQ(r.outs.size(), 2u);
         EXPECT_EQ(r.outs[0].codec, 1u);
         // 50 bytes for a payload of 30, as the 20-byte header goes out too. The 2-byte payload
         // below likewise leaves as 22 bytes.
         EXPECT_EQ(r.outs[0].data, Block(0x1003, Payload(30), 53));
         EXPECT_EQ(r.outs[0].values.video.one_bit, 1u);
         EXPECT_EQ(r.outs[0].values.video.flags, 1u);  // 704 x 576 of version 0x20040309
         EXPECT_EQ(r.outs[1].codec, 1u);
         EXPECT_EQ(r.outs[1].data, Block(0x1004, {0, 0}));
       }},
  };
  RunCases(cases);
}

// Each mend's failing case: the behaviour the reader had without it fails here.
TEST(ZavReader, Mends) {
  GroupFields two;
  two.blocks = 2;
  GroupFields late;
  // The smallest value whose product with 1000 passes 32 bits: 4,294,968,000 would wrap to 704 and
  // give 11 ms.
  late.time = 4294968;
  GroupFields p;
  p.type = 0x1003;
  p.time = 64;
  p.frame = 30;
  const std::vector<Case> cases = {
      {"a stream's short last block is read once whole", kImvz,
       Cat({Group(two), Video(0x1003, 10), Video(0x1004, 10)}),
       [](const ReadResult& r) {
         // The last block is 30 bytes in all, shorter than a group header. A reader that waited
         // for more input would leave it in hand.
         EXPECT_EQ(r.outs.size(), 2u);
         EXPECT_EQ(r.left, 0u);
       }},
      {"time value 4,294,968 gives 67,108,875 ms", kImvz, Cat({Group(late), Video(0x1003, 10)}),
       [](const ReadResult& r) {
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].ts, 67108875u);
       }},
      {"video blocks behind a one-block group are the group's next blocks", kImvz,
       Cat({Group(p), Video(0x1004, 40), Video(0x1005, 30), Video(0x1005, 20), Group(p), Video(0x1004, 10)}),
       [](const ReadResult& r) {
         // The group announces one block, yet the two video blocks behind it go on with numbers 31
         // and 32 at 40 ms steps. The next header sets number and time back to 30 and 1000 ms.
         ASSERT_EQ(r.outs.size(), 4u);
         const uint32_t ts[] = {1000, 1040, 1080, 1000};
         for (uint32_t i = 0; i < 4; ++i) {
           EXPECT_EQ(r.outs[i].ts, ts[i]) << i;
           EXPECT_EQ(r.outs[i].values.video.frame_number, i < 3 ? 30 + i : 30) << i;
         }
         EXPECT_EQ(r.outs[1].data.size(), 30u);
         EXPECT_TRUE(r.reports.empty());
       }},
      {"a media header gives no size: the group's size sets the limit", kImvz,
       Cat({Group(GroupFields{}), Video(0x1003, 20000)}),
       [](const ReadResult& r) {
         // The group's 320 x 240 has to be in force before the block's length is judged, since the
         // stream header offers no size to judge it by.
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].data.size(), 20000u);
       }},
  };
  RunCases(cases);

  // 40 bytes holding a whole block of 10 data bytes: the block leaves at once.
  Reader rd(kImvz);
  ASSERT_EQ(rd.create, 0u);
  Bytes group = Group(two);
  ZavDemuxProcessPara pp = {group.data(), uint32_t(group.size()), 0, 0, nullptr};
  ASSERT_EQ(ZAVDemux_Process(&pp, rd.h), 0u);
  // The 48-byte group header is consumed by a call of its own and gives no output.
  EXPECT_EQ(pp.remaining, 0u);
  EXPECT_EQ(pp.output, nullptr);
  Bytes forty = Cat({Video(0x1003, 10), Bytes(10, 0)});
  // The offset starts at -1 so that the 0 expected below must have been written by the call.
  pp = {forty.data(), uint32_t(forty.size()), 0, -1, nullptr};
  ASSERT_EQ(ZAVDemux_Process(&pp, rd.h), 0u);
  // The block takes 20 + 10 bytes; the ten zeros behind it stay for the next call.
  EXPECT_EQ(pp.remaining, 10u);
  EXPECT_EQ(pp.frame_offset, 0);
  ASSERT_NE(pp.output, nullptr);
  EXPECT_EQ(pp.output->length, 10u);
}

// With an output callback one process call reads every whole unit in hand
// and passes each block to the callback.
TEST(ZavReader, OutputCallbackTakesEveryBlockOfACall) {
  std::vector<uint32_t> lengths;
  ZavDemuxCreatePara p = {};
  p.header = kImvz.data();
  // A lambda without captures, so that it converts to a plain function pointer; the vector reaches
  // it through `user`.
  p.output = [](const ZavDemuxOutput* o, void* user) { static_cast<std::vector<uint32_t>*>(user)->push_back(o->length); };
  p.user = &lengths;
  ASSERT_EQ(ZAVDemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> mem((p.memory_size + 7) / 8);
  p.memory = mem.data();
  void* h = nullptr;
  ASSERT_EQ(ZAVDemux_Create(&p, &h), 0u);
  GroupFields two;
  two.blocks = 2;
  Bytes body = Cat({Group(two), Video(0x1003, 30), Video(0x1004, 20), Group(GroupFields{}), Video(0x1004, 10)});
  body.resize(body.size() + 5, 0);  // the start of a unit not yet whole
  ZavDemuxProcessPara pp = {body.data(), uint32_t(body.size()), 0, 0, nullptr};
  ASSERT_EQ(ZAVDemux_Process(&pp, h), 0u);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{30, 20, 10}));
  // Only the five bytes of the unfinished unit are left, and `output` stays null because the
  // blocks went to the callback.
  EXPECT_EQ(pp.remaining, 5u);
  EXPECT_EQ(pp.output, nullptr);
}

TEST(ZavReader, Arguments) {
  ZavDemuxCreatePara p = {};
  EXPECT_EQ(ZAVDemux_GetMemSize(nullptr), kZavErrPara);
  // The size can be asked for before there is a header or memory; Create needs both.
  ASSERT_EQ(ZAVDemux_GetMemSize(&p), 0u);
  std::vector<uint64_t> mem((p.memory_size + 7) / 8);
  void* h = nullptr;
  EXPECT_EQ(ZAVDemux_Create(nullptr, &h), kZavErrPara);
  EXPECT_EQ(ZAVDemux_Create(&p, &h), kZavErrPara);  // no memory, no header
  p.memory = mem.data();
  EXPECT_EQ(ZAVDemux_Create(&p, &h), kZavErrPara);  // no header
  p.header = kImvz.data();
  EXPECT_EQ(ZAVDemux_Create(&p, nullptr), kZavErrPara);
  // Create compares the stated size with what it needs, so eight bytes less are refused although
  // the buffer itself has not changed.
  p.memory_size -= 8;
  EXPECT_EQ(ZAVDemux_Create(&p, &h), kZavErrPara);  // too small
  p.memory_size += 8;
  ASSERT_EQ(ZAVDemux_Create(&p, &h), 0u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZAVDemux_SetErrorCallBack(nullptr, OnReport, nullptr), kZavErrPara);
  EXPECT_EQ(ZAVDemux_SetErrorCallBack(h, nullptr, nullptr), kZavErrPara);
  ZavDemuxProcessPara pp = {nullptr, 5, 0, 0, nullptr};
  EXPECT_EQ(ZAVDemux_Process(&pp, nullptr), kZavErrHandle);
  EXPECT_EQ(ZAVDemux_Process(nullptr, h), kZavErrHandle);
  EXPECT_EQ(ZAVDemux_Process(&pp, h), kZavErrHandle);  // null data with a length
  // Null data are accepted once the length is 0: the call succeeds and has nothing to read.
  pp.length = 0;
  EXPECT_EQ(ZAVDemux_Process(&pp, h), 0u);
  EXPECT_EQ(pp.remaining, 0u);
  EXPECT_EQ(pp.output, nullptr);
}

}  // namespace
