// Conventions every container parser keeps: null arguments, the error
// callback, and at most one report per process call. One row per parser;
// a new parser adds its row.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpeg2_demux.h"
#include "parser_conventions.h"

namespace {

// Puts each parser in a table through the same checks, then tests the shared reporting helpers on
// their own. A row carries a factory for a fresh Subject, the codes its prepared input raises and
// a list of calls with null arguments. The parameterised tests install Reports::Callback with a
// Reports as user pointer, run ProcessTwoErrors and compare the codes collected. The callback has
// to be set before the process call whose error it should see, and the Reports must outlive that
// call.
struct Reports {
  std::vector<uint32_t> codes;
  static void Callback(ErrorDetail* d, void* user) {
    auto* r = static_cast<Reports*>(user);
    r->codes.push_back(d->code);
    // The record points to constant texts and carries a level.
    EXPECT_NE(d->source, nullptr);
    EXPECT_NE(d->function, nullptr);
    EXPECT_GE(d->level, 1);
    EXPECT_LE(d->level, 3);
  }
};

// One parser context and the calls the table needs.
class Subject {
 public:
  // Rows hand out parsers as unique_ptr<Subject>, so deletion runs through this base and needs the
  // virtual destructor.
  virtual ~Subject() = default;
  virtual void* handle() = 0;
  virtual uint32_t SetCallBack(void* handle, ErrorDetailCallBack cb, void* user) = 0;
  // One process call over input that holds two errors; answers the result
  // and writes the flag word (or the parser's equivalent) to *flags.
  virtual uint32_t ProcessTwoErrors(uint32_t* flags) = 0;
};

struct NullCall {
  const char* what;
  std::function<uint32_t()> call;
  // The exact code is compared, because one parser answers differently per entry point: below,
  // process gives 0x80000000 for a null handle where process-ex gives 0x80000001.
  uint32_t want;
};

struct ParserRow {
  const char* name;
  // Builds a new parser on each call, so a callback or parse state left by one test can't reach
  // the next.
  std::function<std::unique_ptr<Subject>()> make;
  // Must not be empty: the report test reads element 0 without a check.
  std::vector<uint32_t> two_error_codes;  // the first is reported
  std::vector<NullCall> null_calls;
};

class Mpeg2Subject : public Subject {
 public:
  Mpeg2Subject() {
    Mpeg2DemuxCreatePara p{};
    p.system = kMpeg2SystemPs;
    p.stream_capacity = 4;
    // The order is fixed: the size query fills p.memory_size from the system and capacity above,
    // the block is sized from it, and only then can Create get its memory.
    MPEG2Demux_GetMemSize(&p);
    // Rounds up to whole 64-bit words, which also gives 8-byte alignment: 20 bytes give 20 / 8 + 1
    // = 3 words, or 24 bytes. An exact multiple gets one spare word.
    block_.resize(p.memory_size / 8 + 1);
    p.memory = block_.data();
    MPEG2Demux_Create(&p, &handle_);
  }
  void* handle() override { return handle_; }
  uint32_t SetCallBack(void* h, ErrorDetailCallBack cb, void* user) override {
    return MPEG2Demux_SetErrorCallBack(h, cb, user);
  }
  uint32_t ProcessTwoErrors(uint32_t* flags) override {
    // Garbage (0x800E0003), then an MPEG-1 pack (0x800E0005), then a pack.
    static const uint8_t in[] = {0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0xFF, 0xFF,
                                 0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    // Zeroed on each call, so flags from an earlier call can't leak into *flags.
    Mpeg2DemuxProcessPara para{};
    para.data = in;
    para.length = sizeof(in);
    uint32_t r = MPEG2Demux_Process(&para, handle_);
    *flags = para.flags;
    return r;
  }

 private:
  // Sized once in the constructor and not resized later, since its address has been given to the
  // parser behind handle_.
  std::vector<uint64_t> block_;
  void* handle_ = nullptr;
};

// The arguments are static because the lambdas run long after this function has returned: gtest
// copies the rows at registration and calls them from the tests.
std::vector<ParserRow> Rows() {
  static Mpeg2DemuxProcessPara para{};
  static Mpeg2DemuxProcessPara null_data{nullptr, 5, 0, 0, nullptr, 0};
  static Mpeg2ProcessExOutput ex{};
  static Mpeg2StreamInfo info{};
  // Keeps the parser behind h alive for the lambdas that capture h by value.
  static std::unique_ptr<Subject> live = std::make_unique<Mpeg2Subject>();
  static void* out = nullptr;
  static Mpeg2DemuxCreatePara no_memory{};
  void* h = live->handle();
  return {
      {"mpeg2_demux",
       [] { return std::unique_ptr<Subject>(new Mpeg2Subject()); },
       {0x800E0003u, 0x800E0005u},
       {
           {"size query, null record", [] { return MPEG2Demux_GetMemSize(nullptr); }, 0x80000001u},
           {"create, null record", [] { return MPEG2Demux_Create(nullptr, &out); }, 0x80000001u},
           {"create, null out", [] { return MPEG2Demux_Create(&no_memory, nullptr); }, 0x80000001u},
           {"create, null memory", [] { return MPEG2Demux_Create(&no_memory, &out); }, 0x80000001u},
           {"callback, null handle",
            [] { return MPEG2Demux_SetErrorCallBack(nullptr, &Reports::Callback, nullptr); }, 0x80000001u},
           {"process, null handle", [] { return MPEG2Demux_Process(&para, nullptr); }, 0x80000000u},
           {"process, null record", [h] { return MPEG2Demux_Process(nullptr, h); }, 0x80000000u},
           {"process, null data with a length", [h] { return MPEG2Demux_Process(&null_data, h); }, 0x80000000u},
           {"process-ex, null record", [h] { return MPEG2Demux_ProcessEx(nullptr, &ex, h); }, 0x80000001u},
           {"process-ex, null handle", [] { return MPEG2Demux_ProcessEx(&para, &ex, nullptr); }, 0x80000001u},
           {"stream info, null record", [h] { return MPEG2Demux_GetStreamInfo(nullptr, h); }, 0x80000001u},
           {"stream info, null handle", [] { return MPEG2Demux_GetStreamInfo(&info, nullptr); }, 0x80000001u},
       }},
  };
}

class ParserConventions : public ::testing::TestWithParam<ParserRow> {};

TEST_P(ParserConventions, NullArguments) {
  for (const NullCall& c : GetParam().null_calls) EXPECT_EQ(c.call(), c.want) << c.what;
}

TEST_P(ParserConventions, NullCallbackIsRefusedAndTheEarlierStays) {
  std::unique_ptr<Subject> s = GetParam().make();
  Reports first;
  ASSERT_EQ(s->SetCallBack(s->handle(), &Reports::Callback, &first), 0u);
  // The refusal must leave the first registration in place; the single report collected below
  // proves that it did.
  EXPECT_NE(s->SetCallBack(s->handle(), nullptr, nullptr), 0u);
  uint32_t flags = 0;
  s->ProcessTwoErrors(&flags);
  EXPECT_EQ(first.codes.size(), 1u);
}

TEST_P(ParserConventions, OneReportPerCallWithTheFirstCode) {
  const ParserRow& row = GetParam();
  std::unique_ptr<Subject> s = row.make();
  Reports got;
  ASSERT_EQ(s->SetCallBack(s->handle(), &Reports::Callback, &got), 0u);
  uint32_t flags = 0;
  uint32_t result = s->ProcessTwoErrors(&flags);
  ASSERT_EQ(got.codes, std::vector<uint32_t>({row.two_error_codes[0]}));
  // The next call can report again.
  s->ProcessTwoErrors(&flags);
  EXPECT_EQ(got.codes, std::vector<uint32_t>({row.two_error_codes[0], row.two_error_codes[0]}));
  // Without a callback the result and the flags are the same.
  std::unique_ptr<Subject> quiet = row.make();
  uint32_t quiet_flags = 0;
  // By now flags holds the value of the second call, so the quiet parser's first call is also
  // compared with a repeated call on the same input.
  EXPECT_EQ(quiet->ProcessTwoErrors(&quiet_flags), result);
  EXPECT_EQ(quiet_flags, flags);
}

// gtest builds test names from the row name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Parsers, ParserConventions, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<ParserRow>& i) { return std::string(i.param.name); });

// The shared reporting rule itself.
TEST(ParserReport, LatchAndMissingCallback) {
  // Starts zeroed, with no callback and an open latch.
  ParserErrorSink sink{};
  ParserReport(&sink, 0x800E0001u, "a", 1, "f", 2);
  EXPECT_EQ(sink.detail.reported, 0u);  // no callback: nothing written, latch stays 0
  EXPECT_EQ(sink.detail.code, 0u);
  Reports got;
  EXPECT_FALSE(ParserSetErrorCallBack(&sink, nullptr, &got));
  EXPECT_TRUE(ParserSetErrorCallBack(&sink, &Reports::Callback, &got));
  ParserReport(&sink, 0x800E0002u, "a", 2, "first", 2);
  // Dropped, because the report before it set the latch: the code list and the function text both
  // stay with "first".
  ParserReport(&sink, 0x800E0003u, "a", 3, "second", 1);
  EXPECT_EQ(got.codes, std::vector<uint32_t>({0x800E0002u}));
  EXPECT_EQ(sink.detail.reported, 1u);
  EXPECT_STREQ(sink.detail.function, "first");
  // Opens the latch again, as at the start of a process call, so the same report now gets through.
  ParserBeginCall(&sink);
  ParserReport(&sink, 0x800E0003u, "a", 3, "second", 1);
  EXPECT_EQ(got.codes, std::vector<uint32_t>({0x800E0002u, 0x800E0003u}));
  EXPECT_EQ(sink.detail.level, 1);
}

TEST(ParserReport, ModuleCodes) {
  // The number fills the low 16 bits, below the module's part and the set top bit: 0x17 for MPEG-2
  // gives 0x800E0017.
  EXPECT_EQ(ModuleErrorCode(kModuleMpeg2, 0x17), 0x800E0017u);
  EXPECT_EQ(ModuleErrorCode(kModuleRawData, 1), 0x80200001u);
  EXPECT_EQ(ModuleOfErrorCode(0x80190004u), kModuleZav);
  ASSERT_NE(FindParserModule(kModuleMpeg2), nullptr);
  EXPECT_STREQ(FindParserModule(kModuleMpeg2)->name, "mpeg2_demux");
  EXPECT_EQ(FindParserModule(0x42), nullptr);
}

}  // namespace
