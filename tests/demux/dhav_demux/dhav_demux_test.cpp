// The DHAV chunk reader on streams written byte for byte: resynchronising on
// the magic, chunk headers good and bad, extension fields, parameters kept
// from chunk to chunk, reports and the callback road. Every stream is read
// whole and again in small pieces; both must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dhav_builder.h"
#include "dhav_demux.h"

namespace {

using namespace dhavtest;

// One chunk as the reader handed it out, copied so that it outlives the call's input buffer.
// Header bytes 6, 7 and 23 are not kept here, so comparing two readings says nothing about them; a
// test that needs them has to look at the reader's own output.
struct Out {
  uint32_t type = 0, sub_type = 0, number = 0, ts = 0, ext_len = 0;
  Bytes payload;
  uint32_t audio_codec = 0, channels = 0, sample_rate = 0, video_codec = 0, frame_rate = 0, width = 0, height = 0;
  uint32_t date[6] = {};
  // Used when the outputs of a whole and a piecewise reading are compared. The dates go through
  // memcmp because == on two arrays compares their addresses. A member added to the struct must be
  // added here too, or the two readings could differ in it unnoticed.
  bool operator==(const Out& o) const {
    return type == o.type && sub_type == o.sub_type && number == o.number && ts == o.ts && ext_len == o.ext_len &&
           payload == o.payload && audio_codec == o.audio_codec && channels == o.channels &&
           sample_rate == o.sample_rate && video_codec == o.video_codec && frame_rate == o.frame_rate &&
           width == o.width && height == o.height && std::memcmp(date, o.date, sizeof date) == 0;
  }
};

// Must run while the call's input is still allocated: the payload pointer leads into that input,
// which Read() frees right afterwards, so the bytes are copied here.
Out Take(const DhavDemuxOutput* o) {
  Out r;
  r.type = o->chunk_type;
  r.sub_type = o->sub_type;
  r.number = o->number;
  r.ts = o->time_stamp;
  r.ext_len = o->extension_length;
  r.payload.assign(o->payload, o->payload + o->payload_length);
  r.audio_codec = o->audio_codec;
  r.channels = o->channels;
  r.sample_rate = o->sample_rate;
  r.video_codec = o->video_codec;
  r.frame_rate = o->frame_rate;
  r.width = o->width;
  r.height = o->height;
  const uint32_t d[6] = {o->year, o->month, o->day, o->hour, o->minute, o->second};
  std::memcpy(r.date, d, sizeof d);
  return r;
}

// What one call of DHAVDemux_Process left behind. The payload offset has a meaning only when `out`
// is true; otherwise it stays 0.
struct Call {
  uint32_t result = 0;
  uint32_t remaining = 0;
  size_t length = 0;
  bool out = false;
  size_t payload_at = 0;  // offset of the payload in the call's input
};

// The record of one run over a stream. The calls include the last one, which consumed nothing and
// so ended the run; `left` is the number of bytes still waiting for more input at that point.
struct Reading {
  std::vector<Call> calls;
  std::vector<Out> outs;
  std::vector<uint32_t> reports;
  size_t left = 0;
};

// The user pointer is the vector of codes registered along with this callback. Source, function
// and level are the same for each report the reader is expected to make, so they are checked here
// and just the code is stored.
void OnReport(ErrorDetail* d, void* user) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(d->code);
  EXPECT_STREQ(d->source, "demux/dhav_demux/src/dhav_demux.cpp");
  EXPECT_STREQ(d->function, "dhav_read_chunk");
  EXPECT_EQ(d->level, 2);
}

// A reader in exact-size memory.
struct Reader {
  std::vector<uint64_t> mem;
  void* h = nullptr;
  std::vector<uint32_t> reports;
  // The order matters: GetMemSize fills in the size, the memory is then supplied, and Create
  // builds the handle in it. With no output callback, chunks come back through the process
  // parameters, one per call. The checks are EXPECT because a fatal ASSERT cannot be used in a
  // constructor.
  explicit Reader(DhavOutputCallBack cb = nullptr, void* user = nullptr) {
    DhavDemuxCreatePara p = {};
    p.output = cb;
    p.user = user;
    EXPECT_EQ(DHAVDemux_GetMemSize(&p), 0u);
    // Rounds up to whole 64-bit words, which also gives the memory 8-byte alignment; a size of 41
    // would take 6 words. The handle lives in this vector, so the vector must not be resized
    // afterwards.
    mem.resize((p.memory_size + 7) / 8);
    p.memory = mem.data();
    EXPECT_EQ(DHAVDemux_Create(&p, &h), 0u);
    // Registers the address of this object's own vector, so a Reader must stay where it was built:
    // reports through a copy's handle would still go to the original's vector.
    EXPECT_EQ(DHAVDemux_SetErrorCallBack(h, OnReport, &reports), 0u);
  }
};

// Feeds the input in pieces of `step` bytes (0: whole), the bytes not
// consumed presented again in front of the next piece, each call on an
// exact-size copy so that a read past the input is caught.
Reading Read(const Bytes& in, size_t step) {
  Reading run;
  Reader rd;
  Bytes held;
  size_t fed = 0;
  do {
    // The last piece may be shorter: 90 bytes in steps of 7 give twelve pieces of 7 and one of 6.
    const size_t n = step == 0 ? in.size() : std::min(step, in.size() - fed);
    held.insert(held.end(), in.begin() + long(fed), in.begin() + long(fed + n));
    fed += n;
    // One piece can complete several chunks, so the reader is called until it consumes nothing
    // more; only then is the next piece added.
    for (;;) {
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(held.size() + 1));
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!held.empty()) std::memcpy(copy, held.data(), held.size());
      DhavDemuxProcessPara pp = {copy, uint32_t(held.size()), 0, nullptr};
      Call c;
      c.result = DHAVDemux_Process(rd.h, &pp);
      c.remaining = pp.remaining;
      c.length = held.size();
      EXPECT_LE(pp.remaining, held.size());
      if (pp.output != nullptr) {
        EXPECT_EQ(c.result, 0u);
        const uint8_t* p = pp.output->payload;
        // The payload has to lie wholly inside the input of this very call, which is also what
        // makes the offset computed below meaningful.
        EXPECT_TRUE(p >= copy && p + pp.output->payload_length <= copy + held.size());
        c.out = true;
        c.payload_at = size_t(p - copy);
        run.outs.push_back(Take(pp.output));
      }
      std::free(copy);
      run.calls.push_back(c);
      // Unsigned subtraction, which is why `remaining` must not exceed the length passed in.
      const size_t used = held.size() - pp.remaining;
      held.erase(held.begin(), held.begin() + long(used));
      // The result code plays no part in stopping. A refused header returns an error but consumes
      // one byte, so the loop goes on and reaches the chunks behind it.
      if (used == 0) break;
    }
  } while (step != 0 && fed < in.size());
  run.left = held.size();
  run.reports = rd.reports;
  return run;
}


// The two extension fields take 8 bytes, so the payload starts at byte 32 and the whole chunk is n
// + 40 bytes. The reader should report codec 0x100, 25 frames and 320 x 240 for it.
Bytes VideoChunk(uint32_t number, size_t n, uint8_t first = 1) {
  return Chunk(Fields(0xFD, number), Cat({PictureSize8(320, 240), VideoCodec(2, 25)}), Payload(n, first));
}
// One 4-byte extension field, giving n + 36 bytes in all. Code 14 with rate index 0 should come
// out as codec 0x7111 at 8000 Hz, one channel. The payload counts from 100, so it cannot be
// mistaken for that of a video chunk.
Bytes AudioChunk(uint32_t number, size_t n) {
  return Chunk(Fields(0xF0, number), AudioFormat(1, 14, 0), Payload(n, 100));
}

std::vector<uint32_t> Types(const Reading& r) {
  std::vector<uint32_t> t;
  for (const Out& o : r.outs) t.push_back(o.type);
  return t;
}

// The check sees the whole reading alone. A failing ASSERT inside it leaves just that function, so
// the piecewise comparison and the later cases still run.
struct Case {
  const char* what;
  Bytes in;
  std::function<void(const Reading&)> check;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading whole = Read(c.in, 0);
    c.check(whole);
    // Step 1 stops the input at each possible byte; step 7 divides neither the 24-byte header nor
    // the 8-byte trailer, so its cuts fall at shifting places. Calls are not compared, since their
    // number and remaining bytes depend on the cutting, while chunks and reports must not.
    for (size_t step : {size_t(1), size_t(7)}) {
      const Reading pieces = Read(c.in, step);
      EXPECT_EQ(pieces.outs, whole.outs) << "in pieces of " << step;
      EXPECT_EQ(pieces.reports, whole.reports) << "in pieces of " << step;
    }
  }
}

TEST(DhavReader, FindsChunks) {
  const Bytes v = VideoChunk(7, 50);
  Bytes garbage = Payload(37, 0x40);
  garbage[10] = 'D', garbage[11] = 'H', garbage[12] = 'A';  // a magic begun, not finished
  Bytes near(1000, 'D');
  near[500] = 'H';
  const std::vector<Case> cases = {
      {"4 bytes: more input", Bytes{'D', 'H', 'A', 'V'},
       [](const Reading& r) {
         ASSERT_EQ(r.calls.size(), 1u);
         EXPECT_EQ(r.calls[0].result, 1u);
         EXPECT_EQ(r.calls[0].remaining, 4u);
       }},
      {"1000 bytes without the magic keep their last 4", near,
       [](const Reading& r) {
         EXPECT_EQ(r.calls[0].result, 1u);
         // The tail has to stay because a magic may begin in it and be finished by the next input.
         EXPECT_EQ(r.calls[0].remaining, 4u);
         EXPECT_EQ(r.left, 4u);
       }},
      {"a header of 15 bytes waits for the chunk length", Bytes(v.begin(), v.begin() + 15),
       [](const Reading& r) {
         // The chunk length sits in bytes 12 to 15, so 15 bytes hold just three of its four.
         EXPECT_EQ(r.calls[0].result, 1u);
         EXPECT_EQ(r.left, 15u);
       }},
      {"a chunk not yet whole waits", Bytes(v.begin(), v.end() - 1),
       [&](const Reading& r) {
         EXPECT_EQ(r.calls[0].result, 1u);
         EXPECT_TRUE(r.outs.empty());
         EXPECT_EQ(r.left, v.size() - 1);
       }},
      {"garbage before the magic is skipped", Cat({garbage, v}),
       [&](const Reading& r) {
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.calls[0].result, 0u);
         EXPECT_EQ(r.calls[0].remaining, 0u);
         // The offset counts from the start of the call's input, not of the chunk: 37 garbage
         // bytes, 24 of header and 8 of extension fields make 69.
         EXPECT_EQ(r.calls[0].payload_at, garbage.size() + 32);
         EXPECT_EQ(r.outs[0].payload, Payload(50));
         EXPECT_EQ(r.outs[0].number, 7u);
       }},
      {"a chunk of type 0xF1 between two media chunks is never handed out",
       Cat({v, Chunk(Fields(0xF1, 0), {}, Payload(30)), AudioChunk(1, 20)}),
       [](const Reading& r) {
         EXPECT_EQ(Types(r), (std::vector<uint32_t>{0xFD, 0xF0}));
         EXPECT_EQ(r.calls.size(), 3u);  // two chunks, then more input asked for
       }},
      {"a chunk of another type is handed out", Cat({Chunk(Fields(0xF5, 3), {}, Payload(9)), v}),
       [](const Reading& r) {
         EXPECT_EQ(Types(r), (std::vector<uint32_t>{0xF5, 0xFD}));
         EXPECT_EQ(r.outs[0].payload, Payload(9));
       }},
  };
  RunCases(cases);
}

TEST(DhavReader, ChunkHeaderFields) {
  // The fields get values that differ from one another, and the number and time stamp have
  // differing bytes, so a swapped field or a wrong byte order would show.
  ChunkFields f = Fields(0xFC, 0x01020304, 0xBEEF, PackDateTime(2031, 12, 25, 23, 59, 58));
  f.sub_type = 5;
  f.byte6 = 6;
  f.byte7 = 0x77;
  f.byte23 = 0x23;
  const Bytes c = Chunk(f, Payload(8, 0xE0), Payload(60));
  const Reading r = Read(c, 0);
  ASSERT_EQ(r.outs.size(), 1u);
  const Out& o = r.outs[0];
  EXPECT_EQ(o.type, 0xFCu);
  EXPECT_EQ(o.sub_type, 5u);
  EXPECT_EQ(o.number, 0x01020304u);
  EXPECT_EQ(o.ts, 0xBEEFu);
  EXPECT_EQ(o.ext_len, 8u);
  const uint32_t date[6] = {2031, 12, 25, 23, 59, 58};
  EXPECT_EQ(std::memcmp(o.date, date, sizeof date), 0);
  // A chunk of length 100 with 8 extension bytes: 60 payload bytes from byte 32.
  ASSERT_EQ(c.size(), 100u);
  EXPECT_EQ(r.calls[0].payload_at, 32u);
  EXPECT_EQ(o.payload, Payload(60));
  // Reads the chunk a second time by hand, because Out does not carry the three raw header bytes.
  // The output is inspected while both the reader and the input are alive.
  DhavDemuxProcessPara pp = {c.data(), uint32_t(c.size()), 0, nullptr};
  Reader rd;
  ASSERT_EQ(DHAVDemux_Process(rd.h, &pp), 0u);
  EXPECT_EQ(pp.output->byte6, 6u);
  EXPECT_EQ(pp.output->byte7, 0x77u);
  EXPECT_EQ(pp.output->byte23, 0x23u);
}

TEST(DhavReader, BadChunksCostThemselvesAlone) {
  const Bytes next = VideoChunk(2, 40, 9);
  ChunkFields short_len = Fields(0xFD, 1);
  // Changes the header's length field alone; the trailer still holds the true length. 20 is less
  // than the 24 bytes of the header itself.
  short_len.length = 20;
  // A chunk whose extension length runs past its own end, into the next chunk.
  ChunkFields long_ext = Fields(0xFD, 1);
  long_ext.ext_length = 200;
  ChunkFields ext_past_trailer = Fields(0xFD, 1);
  // Four extension and eight payload bytes make 12 between header and trailer. With 13, the fields
  // would end at byte 37, while the trailer starts at byte 36.
  ext_past_trailer.ext_length = 13;  // one byte more than the chunk holds before its trailer
  const std::vector<Case> cases = {
      {"length 20: refused, one byte consumed, the chunk behind read next",
       Cat({Chunk(short_len, {}, Payload(40)), next}),
       [&](const Reading& r) {
         ASSERT_GE(r.calls.size(), 2u);
         EXPECT_EQ(r.calls[0].result, 0x80000006u);
         // A refused header costs one byte, so the search for the next magic resumes inside the
         // refused chunk.
         EXPECT_EQ(r.calls[0].remaining, r.calls[0].length - 1);
         EXPECT_EQ(r.reports, (std::vector<uint32_t>{0x80180002u}));
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].payload, Payload(40, 9));
       }},
      {"extensions past the chunk: a bad header", Cat({Chunk(long_ext, VideoCodec(12, 30), Payload(4)), next}),
       [&](const Reading& r) {
         EXPECT_EQ(r.calls[0].result, 0x80000006u);
         EXPECT_EQ(r.calls[0].remaining, r.calls[0].length - 1);
         EXPECT_EQ(r.reports, (std::vector<uint32_t>{0x80180002u}));
         ASSERT_EQ(r.outs.size(), 1u);
         // Nothing of the bad chunk's fields was taken.
         EXPECT_EQ(r.outs[0].video_codec, 0x100u);
         EXPECT_EQ(r.outs[0].frame_rate, 25u);
         EXPECT_EQ(r.outs[0].payload, Payload(40, 9));
       }},
      {"extensions over the trailer: a bad header",
       Cat({Chunk(ext_past_trailer, VideoCodec(12, 30), Payload(8)), next}),
       [&](const Reading& r) {
         EXPECT_EQ(r.calls[0].result, 0x80000006u);
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].payload, Payload(40, 9));
       }},
      {"a malformed field: the chunk is stepped over",
       Cat({Chunk(Fields(0xFD, 1), Bytes{0x82, 0, 0, 0}, Payload(30)), next}),
       [&](const Reading& r) {
         EXPECT_EQ(r.calls[0].result, 0x80000004u);
         // Unlike a bad header, this consumes the whole chunk and makes no report. The 0x82 field
         // needs 8 bytes, but the chunk declares just 4 of extension.
         EXPECT_EQ(r.calls[0].remaining, next.size());
         EXPECT_TRUE(r.reports.empty());
         ASSERT_EQ(r.outs.size(), 1u);
         EXPECT_EQ(r.outs[0].number, 2u);
       }},
  };
  RunCases(cases);
  // One report per call: the next call reports again.
  ChunkFields bad = Fields(0xFD, 1);
  bad.length = 23;
  const Bytes two = Cat({Chunk(bad, {}, {}), Chunk(bad, {}, {})});
  const Reading r = Read(two, 0);
  EXPECT_EQ(r.reports.size(), 2u);
  EXPECT_TRUE(r.outs.empty());
}

TEST(DhavReader, ExtensionFields) {
  struct Row {
    const char* what;
    Bytes ext;
    std::function<void(const Out&)> check;
  };
  // The expected values rest on each row having its own reader, so nothing can be carried over
  // from the row before.
  const Row rows[] = {
      {"0x80 with 240 and 135: 1920 x 1080", PictureSize8(1920, 1080),
       [](const Out& o) {
         EXPECT_EQ(o.width, 1920u);
         EXPECT_EQ(o.height, 1080u);
       }},
      {"0x82: 16-bit sizes", PictureSize(1280, 722),
       [](const Out& o) {
         EXPECT_EQ(o.width, 1280u);
         EXPECT_EQ(o.height, 722u);
       }},
      {"0x81: codec and rate", VideoCodec(12, 30),
       [](const Out& o) {
         EXPECT_EQ(o.video_codec, 5u);
         EXPECT_EQ(o.frame_rate, 30u);
       }},
      {"0x83: channels, codec, rate index", AudioFormat(2, 26, 8),
       [](const Out& o) {
         EXPECT_EQ(o.channels, 2u);
         EXPECT_EQ(o.audio_codec, 0x2001u);
         EXPECT_EQ(o.sample_rate, 44100u);
       }},
      {"0x83 with rate byte 13: 8000 Hz", AudioFormat(1, 14, 13), [](const Out& o) { EXPECT_EQ(o.sample_rate, 8000u); }},
      {"0x8C: channels, codec, rate index", AudioFormat8(1, 10, 4),
       [](const Out& o) {
         EXPECT_EQ(o.channels, 1u);
         EXPECT_EQ(o.audio_codec, 0x7110u);
         EXPECT_EQ(o.sample_rate, 16000u);
       }},
      {"fields stepped over by their sizes", Cat({Bytes{0x88, 1, 2, 3, 4, 5, 6, 7}, Bytes{0x96, 1, 2, 3},
                                                  VideoCodec(8, 12)}),
       [](const Out& o) {
         // Reaching this field needs the right sizes for both tags before it, 8 bytes for 0x88 and
         // 4 for 0x96; a wrong step would land on a byte that is not the 0x81 tag.
         EXPECT_EQ(o.video_codec, 0x100u);
         EXPECT_EQ(o.frame_rate, 12u);
       }},
      {"an unknown tag ends the fields", Cat({VideoCodec(3, 5), Bytes{0x99, 0, 0, 0}, VideoCodec(12, 30)}),
       [](const Out& o) {
         // Code 3 gives 4. Had reading gone on past tag 0x99, the second field would have replaced
         // these with 5 and 30.
         EXPECT_EQ(o.video_codec, 4u);
         EXPECT_EQ(o.frame_rate, 5u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Reading r = Read(Chunk(Fields(0xFD, 1), row.ext, Payload(10)), 0);
    ASSERT_EQ(r.outs.size(), 1u);
    row.check(r.outs[0]);
    // The payload starts where the header's extension length says, even when the fields stopped
    // early at an unknown tag.
    EXPECT_EQ(r.outs[0].payload, Payload(10));
  }
}

TEST(DhavReader, CodecTables) {
  struct Row {
    uint8_t code;
    uint32_t codec;
  };
  // Codes 5 and 0 have no codec and must give 0. Each code gets a fresh reader, as a codec kept
  // from an earlier chunk could otherwise pass for the result.
  const Row video[] = {{1, 3}, {2, 0x100}, {4, 0x100}, {8, 0x100}, {3, 4}, {12, 5}, {5, 0}, {0, 0}};
  for (const Row& v : video) {
    const Reading r = Read(Chunk(Fields(0xFD, 1), VideoCodec(v.code, 25), {}), 0);
    ASSERT_EQ(r.outs.size(), 1u);
    EXPECT_EQ(r.outs[0].video_codec, v.codec) << int(v.code);
  }
  const Row audio[] = {{7, 0x7000},  {10, 0x7110}, {22, 0x7110}, {12, 0x7001}, {16, 0x7001}, {13, 0x1000},
                       {14, 0x7111}, {26, 0x2001}, {31, 0x3001}, {33, 0x3001}, {1, 0},       {0, 0}};
  for (const Row& a : audio) {
    const Reading r = Read(Chunk(Fields(0xF0, 1), AudioFormat(1, a.code, 0), {}), 0);
    ASSERT_EQ(r.outs.size(), 1u);
    EXPECT_EQ(r.outs[0].audio_codec, a.codec) << int(a.code);
  }
  const uint32_t rates[] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100,
                            48000, 96000, 192000, 64000, 8000, 8000};
  for (uint8_t i = 0; i < sizeof(rates) / sizeof(rates[0]); ++i) {
    // The first 14 entries are tried under their own index; the last stands for index 255, so both
    // 13 and a value far outside the table must give 8000.
    const Reading r = Read(Chunk(Fields(0xF0, 1), AudioFormat(1, 14, i == 14 ? 255 : i), {}), 0);
    ASSERT_EQ(r.outs.size(), 1u);
    EXPECT_EQ(r.outs[0].sample_rate, rates[i]) << int(i);
  }
}

TEST(DhavReader, ParametersStayFromChunkToChunk) {
  const uint32_t later = PackDateTime(2024, 5, 6, 7, 8, 10);
  // The last two chunks have no extension fields, so any codec, size or rate they show was kept
  // from the first two.
  const Bytes in = Cat({VideoChunk(1, 10), AudioChunk(1, 10), Chunk(Fields(0xFC, 2, 40, 0), {}, Payload(10)),
                        Chunk(Fields(0xFC, 3, 80, later), {}, Payload(10))});
  const Reading r = Read(in, 0);
  ASSERT_EQ(r.outs.size(), 4u);
  const Out& p = r.outs[2];
  // Date-time 0 keeps the last one; the fields of earlier chunks stay.
  const uint32_t first[6] = {2024, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(p.date, first, sizeof first), 0);
  EXPECT_EQ(p.video_codec, 0x100u);
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(p.audio_codec, 0x7111u);
  EXPECT_EQ(p.sample_rate, 8000u);
  EXPECT_EQ(p.channels, 1u);
  EXPECT_EQ(p.ts, 40u);
  EXPECT_EQ(r.outs[3].date[5], 10u);
}

TEST(DhavReader, OutputCallbackTakesEveryChunk) {
  struct Seen {
    std::vector<uint32_t> numbers;
  } seen;
  // A lambda without captures converts to the plain function pointer the reader takes, so the
  // state has to travel through the user pointer.
  Reader rd([](const DhavDemuxOutput* o, void* u) { static_cast<Seen*>(u)->numbers.push_back(o->number); }, &seen);
  const Bytes in = Cat({VideoChunk(1, 10), AudioChunk(2, 10), VideoChunk(3, 10), Bytes{'D', 'H'}});
  DhavDemuxProcessPara pp = {in.data(), uint32_t(in.size()), 0, nullptr};
  // With an output callback one call runs through all three chunks and returns 1 only when it
  // lacks input. The two bytes of a begun magic remain, and no chunk is returned through the
  // parameters.
  EXPECT_EQ(DHAVDemux_Process(rd.h, &pp), 1u);
  EXPECT_EQ(seen.numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(pp.remaining, 2u);
  EXPECT_EQ(pp.output, nullptr);
  // A bad header ends the call with its code, the chunks before it handed out.
  ChunkFields bad = Fields(0xFD, 9);
  bad.length = 10;
  const Bytes with_bad = Cat({VideoChunk(4, 10), Chunk(bad, {}, Payload(5)), VideoChunk(5, 10)});
  seen.numbers.clear();
  pp = {with_bad.data(), uint32_t(with_bad.size()), 0, nullptr};
  EXPECT_EQ(DHAVDemux_Process(rd.h, &pp), 0x80000006u);
  EXPECT_EQ(seen.numbers, (std::vector<uint32_t>{4}));
  // The chunks are 50, 37 and 50 bytes long. The first is consumed plus one byte of the bad one,
  // leaving 137 - 50 - 1 = 86; chunk 5 waits in those bytes for another call.
  EXPECT_EQ(pp.remaining, with_bad.size() - VideoChunk(4, 10).size() - 1);
}

TEST(DhavReader, Arguments) {
  DhavDemuxCreatePara p = {};
  EXPECT_EQ(DHAVDemux_GetMemSize(nullptr), 0x80000002u);
  ASSERT_EQ(DHAVDemux_GetMemSize(&p), 0u);
  // Filled with ones, so Create must set up its own state and cannot lean on zeroed memory.
  std::vector<uint64_t> mem((p.memory_size + 7) / 8, ~0ull);
  void* h = nullptr;
  EXPECT_EQ(DHAVDemux_Create(nullptr, &h), 0x80000002u);
  EXPECT_EQ(DHAVDemux_Create(&p, &h), 0x80000002u);  // no memory
  p.memory = mem.data();
  EXPECT_EQ(DHAVDemux_Create(&p, nullptr), 0x80000001u);
  DhavDemuxCreatePara small = p;
  // One byte below the reported size must already be refused.
  small.memory_size -= 1;
  EXPECT_EQ(DHAVDemux_Create(&small, &h), 0x80000002u);
  ASSERT_EQ(DHAVDemux_Create(&p, &h), 0u);
  EXPECT_EQ(h, mem.data());
  EXPECT_EQ(DHAVDemux_SetErrorCallBack(nullptr, OnReport, nullptr), 0x80000002u);
  EXPECT_EQ(DHAVDemux_SetErrorCallBack(h, nullptr, nullptr), 0x80000002u);
  // A null input is accepted with length 0, which simply asks for more input, but refused as soon
  // as a length is given.
  DhavDemuxProcessPara pp = {nullptr, 0, 0, nullptr};
  EXPECT_EQ(DHAVDemux_Process(nullptr, &pp), 0x80000002u);
  EXPECT_EQ(DHAVDemux_Process(h, nullptr), 0x80000002u);
  pp.length = 10;
  EXPECT_EQ(DHAVDemux_Process(h, &pp), 0x80000002u);
  pp.length = 0;
  EXPECT_EQ(DHAVDemux_Process(h, &pp), 1u);
  // Without an error callback a bad header gives the same result.
  ChunkFields bad = Fields(0xFD, 1);
  bad.length = 20;
  const Bytes c = Chunk(bad, {}, Payload(10));
  pp = {c.data(), uint32_t(c.size()), 0, nullptr};
  EXPECT_EQ(DHAVDemux_Process(h, &pp), 0x80000006u);
  EXPECT_EQ(pp.remaining, c.size() - 1);
}

}  // namespace
