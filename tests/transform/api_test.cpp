// The public interface as an application meets it: handles, lifecycle, bad
// arguments, nested calls from callbacks, and conversions checked by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_records.h"
#include "feeder.h"
#include "files.h"
#include "peer.h"
#include "veltrane.h"

namespace {

// Drives the VELTRA_ interface through real handles and judges it by status codes, callback data
// and what ffprobe and ffmpeg make of the written files. The smaller tests describe a source in a
// header, create a handle for a target and check single calls or states. The conversion tests
// mostly share Convert, which runs the path of create, register, start, feed, stop and release on
// a fixture and leaves the output bytes and closing statuses in a Sink. That order matters: input
// before Start is refused, and a callback registered late would miss output. Log callbacks are
// registered without a handle, so they are shared by the tests.
std::string ReadFile(const std::string& path) {
  const std::vector<uint8_t> bytes = vt::test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

using vt::test::Ffprobe;
using vt::test::FixturePath;
using vt::test::KeyValues;
using vt::test::RunPeer;
using vt::test::ScratchDir;
using vt::test::ValuesOf;
using vt::test::VideoFrameMd5;

// The records of a source description (api_records.h).
MediaInfoHeader Header(uint16_t system, uint16_t video, uint16_t audio) {
  return vt::test::SourceHeader(system, video, audio);
}
// The result points at *h and does not copy it, so the header has to stay alive while the record
// is in use. Creation may write through that pointer, as CreationGate checks.
TransInfo Info(MediaInfoHeader* h, uint32_t target) { return vt::test::TransInfoFor(h, target); }

// A handle on a TS source with H.264 and AAC, released at scope end.
struct Handle {
  // A test that releases the handle itself sets this to null afterwards, or the destructor would
  // release the same value again.
  void* h = nullptr;
  // Initialised before the constructor body takes its address, and destroyed only after the
  // destructor has released the handle.
  MediaInfoHeader header = Header(SYSTEM_TS, VIDEO_H264, AUDIO_AAC);
  explicit Handle(uint32_t target = SYSTEM_PS) {
    TransInfo info = Info(&header, target);
    EXPECT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  }
  ~Handle() {
    if (h != nullptr) VELTRA_Release(h);
  }
};

TEST(Api, VersionIsConstant) { EXPECT_EQ(VELTRA_GetVersion(), 0x73673453u); }

// Log lines name a handle once, as "0X" and its value: never "0X0x...".
TEST(Api, LogLinesNameTheHandleOnceInTheirOwnForm) {
  // Static so that the lambda below can use it without a capture; only a lambda with no captures
  // converts to the plain function pointer a callback needs. Clearing it makes a repeated run in
  // one process start empty.
  static std::vector<std::string> lines;
  lines.clear();
  VELTRA_RegisterLogCallBack(
      [](int32_t, const char* format, va_list* args, void*) {
        char text[1024];
        // Longer lines are cut to 1023 characters and always terminated.
        std::vsnprintf(text, sizeof(text), format, *args);
        lines.push_back(text);
      },
      nullptr);
  std::string handle;
  {
    // The inner scope releases the handle while the collector is still registered, so lines from
    // its whole life, creation and release included, can be gathered.
    Handle h;
    char value[32];
    // The prefix is literal because PRIXPTR adds none, and the value is padded to 16 upper-case
    // digits: 0x7F12AB becomes 0X00000000007F12AB.
    std::snprintf(value, sizeof(value), "0X%016" PRIXPTR, reinterpret_cast<uintptr_t>(h.h));
    handle = value;
    EXPECT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    EXPECT_EQ(VELTRA_Stop(h.h), VELTRA_OK);
  }
  // Replaces the collector before the vector is read, so that the checks and later tests do not
  // meet lines still being added.
  VELTRA_RegisterLogCallBack(nullptr, nullptr);
  size_t named = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("0X0x"), std::string::npos) << line;
    if (line.find(handle) != std::string::npos) ++named;
  }
  // The closing brackets are part of the pattern, so the value must stand alone between them: a
  // second prefix or extra digits would fail the match.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find("[VELTRA_Create success, Handle[" + handle + "]]") !=
                                                            std::string::npos; }),
            lines.end());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find("][" + handle + "] [") != std::string::npos; }),
            lines.end())
      << "a proxy or manager line with the handle";
  // Counts lines, not occurrences; a line with the handle in it twice adds one.
  EXPECT_GE(named, 3u);
}

// Every export that takes a handle refuses handles that name no live proxy.
TEST(Api, BadHandlesAreRefusedByEveryExport) {
  Handle other;  // a live handle to find the table by
  void* released = nullptr;
  {
    Handle live;
    released = live.h;
    ASSERT_NE(released, nullptr);
  }
  uint8_t data[4] = {0};
  // Four kinds of bad value: null, one byte past a live handle, an address on this test's stack,
  // and a handle that was valid until its release. No handle may be created between that release
  // and the calls, since a freed slot is handed out again as the same value.
  const std::vector<void*> bad = {nullptr, static_cast<uint8_t*>(other.h) + 1, reinterpret_cast<void*>(&data),
                                  released};
  struct Call {
    const char* name;
    // The lambdas capture nothing and so convert to this one pointer type, which lets exports with
    // different parameters run in the same loop.
    uint32_t (*fn)(void*);
  };
  const Call calls[] = {
      {"Start", [](void* h) { return VELTRA_Start(h, nullptr, nullptr); }},
      {"Stop", [](void* h) { return VELTRA_Stop(h); }},
      {"Release", [](void* h) { return VELTRA_Release(h); }},
      {"InputData", [](void* h) {
         uint8_t b[4] = {0};
         return VELTRA_InputData(h, STREAM_DATA, b, 4);
       }},
      {"RegisterOutputDataCallBack", [](void* h) { return VELTRA_RegisterOutputDataCallBack(h, nullptr, nullptr); }},
      {"RegisterOutputDataCallBackEx",
       [](void* h) { return VELTRA_RegisterOutputDataCallBackEx(h, nullptr, nullptr); }},
      {"RegisterDetailDataCallBack", [](void* h) { return VELTRA_RegisterDetailDataCallBack(h, nullptr, nullptr); }},
      {"RegisterErrDetailCallBack", [](void* h) { return VELTRA_RegisterErrDetailCallBack(h, nullptr, nullptr); }},
  };
  for (const Call& c : calls)
    for (void* h : bad) EXPECT_EQ(c.fn(h), VELTRA_E_HANDLE) << c.name << " " << h;
}

// Creation: the acceptance of source and target, and what is written back.
TEST(Api, CreationGate) {
  // A successful creation may still alter the caller's records. Enhanced RTMP with H.264 succeeds
  // but enTgtType comes back as TRANS_SYSTEM_RTMP, and ASF with AAC succeeds with wAudioCodec set
  // to 0. In the refused cases both fields must keep the values they were given.
  struct Case {
    const char* what;
    uint16_t system, video, audio;
    uint32_t target;
    uint32_t status;
    uint32_t target_after;  // the caller's record after the call
    uint16_t audio_after;   // the caller's header after the call
  };
  const Case cases[] = {
      {"DHAV is a source only", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_DHAV, VELTRA_E_SUPPORT, SYSTEM_DHAV,
       AUDIO_AAC},
      {"enhanced RTMP needs H.265", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, TRANS_SYSTEM_RTMP_ENHANCED,
       VELTRA_OK, TRANS_SYSTEM_RTMP, AUDIO_AAC},
      {"MP4 needs video", SYSTEM_TS, 0, AUDIO_AAC, SYSTEM_MPEG4, VELTRA_E_SUPPORT, SYSTEM_MPEG4, AUDIO_AAC},
      {"ASF drops AAC", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_ASF, VELTRA_OK, SYSTEM_ASF, 0},
      {"PS source with IYUV", SYSTEM_PS, VIDEO_IYUV, 0, SYSTEM_TS, VELTRA_E_SUPPORT, SYSTEM_TS, 0},
      {"the own format is no target", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_ZAV, VELTRA_E_SUPPORT, SYSTEM_ZAV,
       AUDIO_AAC},
      {"target out of range", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, 24, VELTRA_E_PARA, 24, AUDIO_AAC},
      {"PS takes any codec", SYSTEM_TS, VIDEO_MPEG2, 0x7262, SYSTEM_PS, VELTRA_OK, SYSTEM_PS, 0x7262},
      {"WAV carries no AAC", SYSTEM_TS, VIDEO_H264, AUDIO_AAC, SYSTEM_WAV, VELTRA_E_SUPPORT, SYSTEM_WAV, AUDIO_AAC},
      {"WAV carries G.711", SYSTEM_TS, VIDEO_H264, AUDIO_G711U, SYSTEM_WAV, VELTRA_OK, SYSTEM_WAV, AUDIO_G711U},
  };
  for (const Case& c : cases) {
    // Header and record are built anew for each case, because a creation can rewrite both and
    // would spoil the next case's input.
    MediaInfoHeader h = Header(c.system, c.video, c.audio);
    TransInfo info = Info(&h, c.target);
    void* handle = nullptr;
    const uint32_t status = VELTRA_Create(&handle, &info);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(info.enTgtType, c.target_after) << c.what;
    EXPECT_EQ(h.wAudioCodec, c.audio_after) << c.what;
    if (status == VELTRA_OK) {
      EXPECT_NE(handle, nullptr);
      EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
    } else {
      // The handle went in as null and must still be null, so a caller who tests only the handle
      // also notices the refusal.
      EXPECT_EQ(handle, nullptr) << c.what;
    }
  }
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(nullptr, nullptr), VELTRA_E_PARA);
  EXPECT_EQ(VELTRA_Create(&handle, nullptr), VELTRA_E_PARA);
  // The session type is a supported one here, so the missing record alone decides the status.
  EXPECT_EQ(VELTRA_CreateEx(&handle, SESSION_MEDIA_HEADER, nullptr), VELTRA_E_PARA);
}

TEST(Api, CreateExTakesAMediaHeaderAndHasASecondName) {
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264, 0);
  SessionInfo s;
  std::memset(&s, 0, sizeof(s));
  s.dwSessionType = SESSION_MEDIA_HEADER;
  s.pData = reinterpret_cast<uint8_t*>(&h);
  s.dwDataLen = sizeof(h);
  s.enTgtType = SYSTEM_TS;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(VELTRA_CreateEx(&a, SESSION_MEDIA_HEADER, &s), VELTRA_OK);
  // The second name gets the same arguments and must open a separate handle, hence the comparison
  // and the two releases below.
  ASSERT_EQ(VELTRA_OpenStreamAdvanced(&b, SESSION_MEDIA_HEADER, &s), VELTRA_OK);
  EXPECT_NE(a, b);
  // Only the argument is 7 while the record still says SESSION_MEDIA_HEADER, so the argument
  // decides. The refused call must also leave the value in a untouched, because the next line
  // releases it.
  EXPECT_EQ(VELTRA_CreateEx(&a, 7, &s), VELTRA_E_SUPPORT);
  EXPECT_EQ(VELTRA_Release(a), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(b), VELTRA_OK);
}

// Needs an otherwise empty table: one handle left live elsewhere in the process would take a slot
// and make one of the 4096 creations fail.
TEST(Api, TableHolds4096HandlesAndReusesFreedSlots) {
  std::vector<void*> handles;
  MediaInfoHeader h = Header(SYSTEM_TS, VIDEO_H264, AUDIO_AAC);
  for (int i = 0; i < 4096; ++i) {
    // A fresh record for each creation, since the call may write to it; the header can be shared
    // because a TS to PS creation leaves its codecs as they are.
    TransInfo info = Info(&h, SYSTEM_PS);
    void* handle = nullptr;
    ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK) << i;
    handles.push_back(handle);
  }
  TransInfo info = Info(&h, SYSTEM_PS);
  void* extra = nullptr;
  // This is handle number 4097, one more than the table holds.
  EXPECT_EQ(VELTRA_Create(&extra, &info), VELTRA_E_RESOURCE);
  // The last slot is a handle like any other.
  void* last = *std::max_element(handles.begin(), handles.end());
  EXPECT_EQ(VELTRA_Start(last, nullptr, nullptr), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(last), VELTRA_OK);
  // A freed slot is handed out again, as the same value.
  void* freed = handles[100];
  ASSERT_EQ(VELTRA_Release(freed), VELTRA_OK);
  // Until the slot is handed out again its old value must be refused like any other dead handle.
  EXPECT_EQ(VELTRA_Stop(freed), VELTRA_E_HANDLE);
  void* again = nullptr;
  ASSERT_EQ(VELTRA_Create(&again, &info), VELTRA_OK);
  // The table was full, so the slot just freed is the only one available and the result does not
  // depend on how free slots are searched.
  EXPECT_EQ(again, freed);
  // The entry at index 100 equals the new handle, so this loop releases that one too; releasing it
  // separately would be a second release.
  for (void* handle : handles) EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
}

// The stream-mode states of a handle created with a media header.
TEST(Api, Lifecycle) {
  // A TS null packet: sync byte 0x47, then 0x1F and 0xFF giving PID 0x1FFF, then 0x10 for payload
  // only with counter 0. It is valid transport data that carries no stream, so it is accepted as
  // input but yields no frame.
  uint8_t data[188] = {0x47, 0x1F, 0xFF, 0x10};
  struct Step {
    const char* what;
    int call;  // 0 input, 1 start, 2 stop
    uint32_t status;
  };
  // The steps run on one handle, so each status depends on the ones before and the order cannot be
  // changed. Input is refused with VELTRA_E_PRECONDITION before the first start but with
  // VELTRA_E_STOP after a stop, and a stopped handle can be started again. The last two steps
  // leave it running for the release below.
  const Step steps[] = {
      {"stop when ready", 2, VELTRA_E_PRECONDITION}, {"input before start", 0, VELTRA_E_PRECONDITION},
      {"start", 1, VELTRA_OK},                       {"start twice", 1, VELTRA_E_PRECONDITION},
      {"input while running", 0, VELTRA_OK},
      {"stop: a null packet gave no frame", 2, VELTRA_E_INSPECT},
      {"stop twice", 2, VELTRA_E_PRECONDITION},      {"input after stop", 0, VELTRA_E_STOP},
      {"start again", 1, VELTRA_OK},                 {"input again", 0, VELTRA_OK},
  };
  Handle h;
  for (const Step& s : steps) {
    uint32_t status = 0;
    switch (s.call) {
      case 0: status = VELTRA_InputData(h.h, STREAM_DATA, data, sizeof(data)); break;
      case 1: status = VELTRA_Start(h.h, nullptr, nullptr); break;
      case 2: status = VELTRA_Stop(h.h); break;
    }
    EXPECT_EQ(status, s.status) << s.what;
  }
  // Release works in every state: running here, stopped and ready below.
  EXPECT_EQ(VELTRA_Release(h.h), VELTRA_OK);
  // Keeps the destructor from releasing it a second time.
  h.h = nullptr;
  Handle ready;
  EXPECT_EQ(VELTRA_Release(ready.h), VELTRA_OK);
  ready.h = nullptr;
  Handle stopped;
  ASSERT_EQ(VELTRA_Start(stopped.h, nullptr, nullptr), VELTRA_OK);
  // Nothing was fed, so this stop succeeds, unlike the one above that followed a null packet and
  // answered VELTRA_E_INSPECT.
  ASSERT_EQ(VELTRA_Stop(stopped.h), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(stopped.h), VELTRA_OK);
  stopped.h = nullptr;
}

TEST(Api, BadInputData) {
  Handle h;
  // Started first, so that the statuses below come from the arguments and not from a handle that
  // is not running.
  ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
  uint8_t data[16] = {0};
  struct Case {
    const char* what;
    uint32_t type;
    uint8_t* data;
    int32_t len;
    uint32_t status;
  };
  // Null data with length -1 is the finish marker, which an MP4 target accepts and this PS target
  // refuses. With a data pointer, -1 is just another negative length.
  const Case cases[] = {
      {"no data", STREAM_DATA, nullptr, 16, VELTRA_E_PARA},
      {"length 0", STREAM_DATA, data, 0, VELTRA_E_PARA},
      {"negative length", STREAM_DATA, data, -8, VELTRA_E_PARA},
      {"-1 with data", STREAM_DATA, data, -1, VELTRA_E_PARA},
      {"end signal on a PS target", STREAM_DATA, nullptr, -1, VELTRA_E_PARA},
      {"type 8", 8, data, 16, VELTRA_E_PARA},
      {"a raw frame without its parameters", VIDEO_DATA, data, 16, VELTRA_E_PRECONDITION},
      {"raw data type 3", 3, data, 16, VELTRA_E_SUPPORT},
  };
  for (const Case& c : cases) EXPECT_EQ(VELTRA_InputData(h.h, c.type, c.data, c.len), c.status) << c.what;
  // The refused inputs have left the handle running, so this start is refused for its state and
  // the path that does not exist does not change the answer.
  EXPECT_EQ(VELTRA_Start(h.h, "/no/such/source.ts", nullptr), VELTRA_E_PRECONDITION);
}

TEST(Api, HandleWithoutHeaderWaitsForInspection) {
  TransInfo info;
  // Zeroing leaves a null header pointer and length 0, which is how a source is declared unknown
  // at creation.
  std::memset(&info, 0, sizeof(info));
  info.enTgtType = SYSTEM_PS;
  void* h = nullptr;
  ASSERT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);  // awaiting inspection: logged as failed
  // The stop above must not have ended the wait for inspection, so a start is still accepted.
  EXPECT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
  uint8_t data[16] = {0};
  // Collected until enough data for a try have come.
  EXPECT_EQ(VELTRA_InputData(h, STREAM_DATA, data, sizeof(data)), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
}

// ---- conversions ----

struct Sink {
  std::string bytes;
  // Filled in by Convert right after creation, so that a callback can make calls on the very
  // handle that is running it.
  void* handle = nullptr;
  int nested_calls = 0;
  uint32_t nested_status[3] = {0, 0, 0};
  // Stop and release results are kept apart because Convert returns only the first failure, and a
  // test may need to know how the handle closed after bad input.
  uint32_t stop_status = 0;
  uint32_t release_status = 0;
};

void CollectOutput(OutputDataInfo* info, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Copies the piece during the callback, so the sink does not rely on the library's buffer after
  // the callback returns.
  sink->bytes.append(reinterpret_cast<const char*>(info->pData), info->DataLen);
}

void NestedOutput(OutputDataInfo* info, void* user) {
  auto* sink = static_cast<Sink*>(user);
  CollectOutput(info, user);
  // Only the first callback makes nested calls, but each one is counted, so the final number tells
  // how many pieces arrived. Release comes last because, if it were accepted, the handle would be
  // gone for the others.
  if (sink->nested_calls++ == 0) {
    uint8_t b[4] = {0};
    sink->nested_status[0] = VELTRA_InputData(sink->handle, STREAM_DATA, b, 4);
    sink->nested_status[1] = VELTRA_Stop(sink->handle);
    sink->nested_status[2] = VELTRA_Release(sink->handle);
  }
}

// Feeds the file in pieces cut by `cut` (0: whole, 1: bytes, else random up to that size).
uint32_t Convert(const std::string& src, uint16_t system, uint16_t video, uint32_t target, const std::string& dst,
                 size_t cut, Sink* sink, OutputDataCallBack cb = CollectOutput) {
  std::string in = ReadFile(src);
  // The audio codec is fixed to AAC, so a source passed to Convert is declared as AAC whatever it
  // holds. The header lives until the function returns, beyond the release of the handle.
  MediaInfoHeader h = Header(system, video, AUDIO_AAC);
  TransInfo info = Info(&h, target);
  void* handle = nullptr;
  uint32_t status = VELTRA_Create(&handle, &info);
  if (status != VELTRA_OK) return status;
  sink->handle = handle;
  // Registered before Start so that output written from the very beginning reaches the sink.
  if ((status = VELTRA_RegisterOutputDataCallBack(handle, cb, sink)) != VELTRA_OK) return status;
  // The source path stays null because the data come through VELTRA_InputData; only the target is
  // a file.
  if ((status = VELTRA_Start(handle, nullptr, dst.c_str())) != VELTRA_OK) return status;
  // A fixed seed gives the same cuts in each run and in each thread that uses the same size, so
  // failures repeat and results can be compared.
  std::mt19937 rng(1234);
  // Each piece reaches the library in a block of its own size.
  vt::test::StreamFeeder feeder;
  // Stores the result in the outer status, which the feeding loop tests: the first refused piece
  // ends the feeding.
  auto input = [&](const uint8_t* p, size_t n) {
    status = VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(p), int32_t(n));
    return vt::test::Step{n, vt::test::StepKind::kMore};  // the handle keeps what its demuxer leaves
  };
  for (size_t pos = 0; pos < in.size() && status == VELTRA_OK;) {
    size_t n = in.size() - pos;
    if (cut == 1) {
      n = 1;
    } else if (cut > 1) {
      // The remainder is 0 to cut - 1, so adding one gives 1 to cut, for example 1 to 7000. A
      // length of 0 would be refused by VELTRA_InputData, and the minimum keeps the last piece
      // inside the file.
      n = std::min(n, size_t(rng() % cut) + 1);
    }
    feeder.Push(reinterpret_cast<const uint8_t*>(&in[pos]), n, input);
    pos += n;
  }
  // Runs after a refused piece too, so that damaged input still closes the handle and gives its
  // slot back.
  uint32_t stop = VELTRA_Stop(handle);
  uint32_t release = VELTRA_Release(handle);
  sink->stop_status = stop;
  sink->release_status = release;
  // The earliest failure wins: feeding, then stop, then release. If feeding succeeds and Stop
  // answers VELTRA_E_INSPECT, that is returned even though Release succeeded.
  if (status != VELTRA_OK) return status;
  return stop != VELTRA_OK ? stop : release;
}

// Packet checksums of every stream, as ffprobe sees them.
std::vector<std::string> PacketHashes(const std::string& file) {
  KeyValues kv;
  // Asks only for stream index and payload hash. Equal lists therefore mean the same payloads in
  // the same streams and order, while timestamps and file positions are not compared.
  auto r = Ffprobe({"-show_packets", "-show_data_hash", "MD5", "-show_entries", "packet=stream_index,data_hash"},
                   file, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> out;
  auto idx = ValuesOf(kv, "stream_index");
  auto hash = ValuesOf(kv, "data_hash");
  // Pairs the two lists by position into entries such as "0:" and the hash, and stops at the
  // shorter one.
  for (size_t i = 0; i < hash.size() && i < idx.size(); ++i) out.push_back(idx[i] + ":" + hash[i]);
  return out;
}

// The fixture name is relative to stream/, and system and video must match what the fixture really
// holds because they become its declared header. The extension only goes into the output name.
struct Road {
  const char* fixture;
  uint16_t system;
  uint16_t video;
  uint32_t target;
  const char* ext;
};

class Conversion : public ::testing::TestWithParam<Road> {};

TEST_P(Conversion, SamePacketsHoweverTheInputIsCut) {
  const Road road = GetParam();
  const std::string src = FixturePath(std::string("stream/") + road.fixture);
  ScratchDir dir;
  std::vector<std::string> first;
  std::string first_file;
  // The uncut run comes first and becomes the reference; random pieces of up to 7000 bytes and
  // then single bytes must give the same packets. Only the reference file is decoded below, as the
  // others are tied to it by their hashes.
  for (size_t cut : {size_t(0), size_t(7000), size_t(1)}) {
    const std::string dst = dir.file("out" + std::to_string(cut) + road.ext);
    Sink sink;
    ASSERT_EQ(Convert(src, road.system, road.video, road.target, dst, cut, &sink), VELTRA_OK) << cut;
    std::string file = ReadFile(dst);
    ASSERT_FALSE(file.empty());
    if (road.target == SYSTEM_PS || road.target == SYSTEM_TS || road.target == SYSTEM_MPEG4) {
      EXPECT_EQ(sink.bytes, file) << "callback pieces joined differ from the file, cut " << cut;
    }
    if (road.target == SYSTEM_MPEG4_FRONT_INDEX) {
      // A file with no moov fails as well, because find then returns npos, the largest value.
      EXPECT_LT(file.find("moov"), file.find("mdat")) << "the index comes first";
    }
    auto hashes = PacketHashes(dst);
    if (first.empty()) {
      first = hashes;
      first_file = dst;
      // Without this an empty reference would be replaced by the next run and the cuts would never
      // be compared.
      ASSERT_FALSE(first.empty());
    } else {
      EXPECT_EQ(hashes, first) << "cut " << cut;
    }
  }
  // Decodes cleanly, and the video is the source's picture for picture.
  auto decode = RunPeer({"ffmpeg", "-v", "error", "-i", first_file, "-f", "null", "-"});
  // Empty error output is required besides the exit status, because ffmpeg can report damaged
  // frames and still exit with success.
  EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;
  // Comparing decoded pictures works across containers, whose packaging of the same video differs,
  // and shows that the video kept its content.
  EXPECT_EQ(VideoFrameMd5(first_file), VideoFrameMd5(src));

  // Programs list their streams again: the first entry is the stream itself.
  KeyValues kv;
  // With -count_frames ffprobe decodes the stream and counts real frames, so the number does not
  // come from container metadata.
  auto r = Ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"},
                   first_file, &kv);
  ASSERT_TRUE(r.ok()) << r.err;
  auto codec = ValuesOf(kv, "codec_name");
  auto frames = ValuesOf(kv, "nb_read_frames");
  ASSERT_FALSE(codec.empty());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(codec[0], road.video == VIDEO_H265 ? "hevc" : "h264");
  EXPECT_EQ(frames[0], "100");

  // The source's key frames, and presentation times 40 ms apart.
  auto video_packets = [](const std::string& file, std::vector<double>* pts) {
    KeyValues p;
    auto res = Ffprobe({"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"}, file, &p);
    EXPECT_TRUE(res.ok()) << res.err;
    int keys = 0;
    // Each comparison adds 0 or 1, so the sum is the number of packets flagged K, the mark ffprobe
    // gives key frames.
    for (const auto& f : ValuesOf(p, "flags")) keys += f.find('K') != std::string::npos;
    for (const auto& t : ValuesOf(p, "pts_time")) pts->push_back(std::stod(t));
    // Packets are stored in decoding order, which can differ from presentation order, so the times
    // are sorted before neighbours are compared.
    std::sort(pts->begin(), pts->end());
    return keys;
  };
  std::vector<double> ours, theirs;
  EXPECT_EQ(video_packets(first_file, &ours), video_packets(src, &theirs));
  ASSERT_EQ(ours.size(), 100u);
  // At 25 frames a second neighbours lie 1 / 25 = 0.040 s apart; the 1.5 ms margin absorbs
  // rounding to a container's clock. Only differences are tested, so the output may begin at
  // another time than the source.
  for (size_t i = 1; i < ours.size(); ++i) EXPECT_NEAR(ours[i] - ours[i - 1], 0.040, 0.0015) << i;
}

INSTANTIATE_TEST_SUITE_P(
    StreamSources, Conversion,
    ::testing::Values(Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_PS, ".ps"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_TS, ".ts"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_MPEG4, ".mp4"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_MPEG4_RESERVED_INDEX, ".mp4"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_PS_ALT, ".ps"},
                      Road{"ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, SYSTEM_TS_FRAME, ".ts"},
                      Road{"ts_h265_aac.ts", SYSTEM_TS, VIDEO_H265, SYSTEM_MPEG4, ".mp4"},
                      Road{"ts_h265_aac.ts", SYSTEM_TS, VIDEO_H265, SYSTEM_TS, ".ts"},
                      Road{"ps_h264_aac.ps", SYSTEM_PS, VIDEO_H264, SYSTEM_PS, ".ps"},
                      Road{"ps_h264_aac.ps", SYSTEM_PS, VIDEO_H264, SYSTEM_TS, ".ts"},
                      Road{"ps_h264_aac.ps", SYSTEM_PS, VIDEO_H264, SYSTEM_MPEG4, ".mp4"},
                      Road{"ps_h264_aac.ps", SYSTEM_PS, VIDEO_H264, SYSTEM_MPEG4_FRONT_INDEX, ".mp4"}),
    [](const ::testing::TestParamInfo<Road>& info) {
      // Builds names like TsH264To followed by the target number. Googletest needs them unique, so
      // a second road with the same system, codec and target would need something more in its
      // name.
      return std::string(info.param.system == SYSTEM_PS ? "Ps" : "Ts") +
             (info.param.video == VIDEO_H265 ? "H265" : "H264") + "To" + std::to_string(info.param.target);
    });

// Raw output is the media header followed by the video frames themselves.
TEST(Api, RawTargetIsTheHeaderAndTheFrames) {
  ScratchDir dir;
  Sink sink;
  const std::string src = FixturePath("stream/ts_h264_aac.ts");
  ASSERT_EQ(Convert(src, SYSTEM_TS, VIDEO_H264, SYSTEM_RAW, dir.file("out.raw"), 7000, &sink), VELTRA_OK);
  const std::string out = ReadFile(dir.file("out.raw"));
  // The media header takes 40 bytes; this makes sure something follows it before the subtraction
  // below.
  ASSERT_GT(out.size(), 40u);
  EXPECT_EQ(out.substr(0, 4), "IMVZ");
  // What remains after the header is a bare H.264 stream with no container around it, and the file
  // name gives ffmpeg a hint of that.
  const std::string es = dir.file("out.h264");
  vt::test::WriteFileBytes(es, out.data() + 40, out.size() - 40);
  EXPECT_EQ(VideoFrameMd5(es), VideoFrameMd5(src));
}

// The MP4 finish marker hands in the frames the demux side still holds and
// completes the file before Stop, which then adds nothing.
TEST(Api, FinishMarkerCompletesMp4BeforeStop) {
  ScratchDir dir;
  // Spelled out instead of using Convert, because the marker has to go in between the last data
  // and the stop.
  const std::string in = ReadFile(FixturePath("stream/ts_h264_aac.ts"));
  MediaInfoHeader h = Header(SYSTEM_TS, VIDEO_H264, AUDIO_AAC);
  TransInfo info = Info(&h, SYSTEM_MPEG4);
  void* handle = nullptr;
  ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  Sink sink;
  ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(handle, CollectOutput, &sink), VELTRA_OK);
  const std::string dst = dir.file("f.mp4");
  ASSERT_EQ(VELTRA_Start(handle, nullptr, dst.c_str()), VELTRA_OK);
  ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, reinterpret_cast<uint8_t*>(const_cast<char*>(in.data())),
                             int32_t(in.size())),
            VELTRA_OK);
  // Null data with length -1 is the marker itself. It must come while the handle is running, after
  // all the input.
  ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, nullptr, -1), VELTRA_OK);
  // Measured between marker and stop, so any byte that Stop still delivered would show as a
  // difference.
  const size_t finished = sink.bytes.size();
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  EXPECT_EQ(sink.bytes.size(), finished) << "Stop added output after the finish marker";
  EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
  KeyValues kv;
  auto r = Ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames"}, dst, &kv);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ValuesOf(kv, "nb_read_frames"), std::vector<std::string>{"100"}) << "every frame of the source";
}

TEST(Api, NestedFramePathCallsFromACallbackAreRefused) {
  ScratchDir dir;
  Sink sink;
  // Success here also covers the outer calls: Convert's own stop and release still worked, so the
  // refused nested ones had not closed the handle.
  ASSERT_EQ(Convert(FixturePath("stream/ts_h264_aac.ts"), SYSTEM_TS, VIDEO_H264, SYSTEM_PS, dir.file("n.ps"), 0,
                    &sink, NestedOutput),
            VELTRA_OK);
  EXPECT_GT(sink.nested_calls, 1) << "the conversion went on after the nested calls";
  for (uint32_t s : sink.nested_status) EXPECT_EQ(s, VELTRA_E_PRECONDITION);
}

TEST(Api, HandlesConvertInParallel) {
  const std::string src = FixturePath("stream/ts_h264_aac.ts");
  ScratchDir dir;
  Sink reference;
  // Converted alone, with the same cut size and therefore the same pieces as the workers, so that
  // any difference later comes from running in parallel.
  ASSERT_EQ(Convert(src, SYSTEM_TS, VIDEO_H264, SYSTEM_PS, dir.file("ref.ps"), 5000, &reference), VELTRA_OK);
  constexpr int kThreads = 16;
  // Sized before the threads start: each worker writes only its own element, so no lock is needed
  // and nothing is reallocated under them.
  std::vector<Sink> sinks(kThreads);
  std::vector<uint32_t> status(kThreads, 1);
  std::atomic<bool> done{false};
  // Keeps creating and releasing handles and resetting the shared log callback, so the handle
  // table and the log registration change while the conversions run.
  std::thread churn([&] {
    MediaInfoHeader h = Header(SYSTEM_TS, VIDEO_H264, AUDIO_AAC);
    while (!done) {
      TransInfo info = Info(&h, SYSTEM_TS);
      void* handle = nullptr;
      if (VELTRA_Create(&handle, &info) == VELTRA_OK) VELTRA_Release(handle);
      VELTRA_RegisterLogCallBack(nullptr, nullptr);
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i)
    workers.emplace_back([&, i] {
      status[i] = Convert(src, SYSTEM_TS, VIDEO_H264, SYSTEM_PS, dir.file("p" + std::to_string(i) + ".ps"), 5000,
                          &sinks[i]);
    });
  for (auto& t : workers) t.join();
  // Set only after the workers are joined, so the churn lasts through all the conversions; setting
  // it is also what lets the next join return.
  done = true;
  churn.join();
  const auto expected = PacketHashes(dir.file("ref.ps"));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(status[i], VELTRA_OK) << i;
    EXPECT_EQ(PacketHashes(dir.file("p" + std::to_string(i) + ".ps")), expected) << i;
  }
}


// Damaged input never stops a handle: truncated and mutated streams in random
// pieces, every call returns, Stop and Release succeed, and what was written
// still opens.
TEST(Api, DamagedStreamsEndCleanly) {
  ScratchDir dir;
  struct Source {
    const char* fixture;
    uint16_t system;
  };
  const Source sources[] = {{"stream/ts_h264_aac.ts", SYSTEM_TS}, {"stream/ps_h264_aac.ps", SYSTEM_PS}};
  const uint32_t targets[] = {SYSTEM_PS, SYSTEM_TS, SYSTEM_MPEG4};
  // The fixed seed makes the damage repeatable, so a failing round can be run again with the same
  // bytes.
  std::mt19937 rng(77);
  int round = 0;
  for (const Source& source : sources) {
    const std::string clean = ReadFile(FixturePath(source.fixture));
    for (int variant = 0; variant < 6; ++variant) {
      std::string data = clean;
      if (variant % 2 == 0) {
        // The new length is 0 to size - 1, so at least one byte is lost and the result may even be
        // empty.
        data.resize(rng() % data.size());  // truncated
      }
      // Variant 0 is only truncated and variant 1 is left intact. From 2 on, 40, 60, 80 and 100
      // bytes are overwritten, with truncation as well in variants 2 and 4.
      const int flips = variant < 2 ? 0 : 20 * variant;
      // The test for empty data avoids a remainder by zero. A place may be hit twice or get its
      // old value back, so the count is an upper limit.
      for (int i = 0; i < flips && !data.empty(); ++i) data[rng() % data.size()] = char(rng());
      for (uint32_t target : targets) {
        const std::string src = dir.file("in" + std::to_string(round));
        vt::test::WriteFileBytes(src, data.data(), data.size());
        // The round number is raised here, after the input name has used it, so in7 and out7
        // belong together and no run meets the files of another.
        const std::string dst = dir.file("out" + std::to_string(round++) + (target == SYSTEM_MPEG4 ? ".mp4" : ".bin"));
        Sink sink;
        const uint32_t status = Convert(src, source.system, VIDEO_H264, target, dst, 3000, &sink);
        // Input the demuxer cannot use is refused, never fatal; Stop and
        // Release must still have succeeded, unless not one frame came, which
        // Stop tells and which leaves no target behind.
        EXPECT_TRUE(status == VELTRA_OK || status == VELTRA_E_MODULE || status == VELTRA_E_INSPECT) << std::hex
                                                                                                      << status;
        EXPECT_TRUE(sink.stop_status == VELTRA_OK || sink.stop_status == VELTRA_E_INSPECT);
        if (sink.stop_status == VELTRA_E_INSPECT) {
          bool exists = false;
          vt::test::ReadFileBytes(dst, &exists);
          EXPECT_FALSE(exists) << dst;
        }
        EXPECT_EQ(sink.release_status, VELTRA_OK);
        // Empty output is accepted, for example when truncation left no input, so ffprobe is asked
        // only about files that have content.
        if (status == VELTRA_OK && !ReadFile(dst).empty()) {
          KeyValues kv;
          auto r = Ffprobe({"-show_entries", "format=format_name"}, dst, &kv);
          EXPECT_TRUE(r.ok()) << source.fixture << " variant " << variant << " target " << target << ": " << r.err;
        }
      }
    }
  }
}


// A source that is not the format its header declares gives no frame: every
// call answers as usual, the error-detail callback says so once (as soon as
// 4 MiB gave nothing, else at Stop), Stop answers VELTRA_E_INSPECT and no
// target file is left behind.
struct NoFrameReports {
  std::vector<uint32_t> codes;
  // Static, so that it fits a plain callback pointer; the object to fill comes through the user
  // argument.
  static void Cb(ErrDetailInfo* info, void* user) { static_cast<NoFrameReports*>(user)->codes.push_back(info->nErrCode); }
};

TEST(Api, SourcesThatGiveNoFrameAreToldAndLeaveNoTarget) {
  std::mt19937 rng(9);
  // 5 << 20 is 5,242,880 bytes, one MiB over the 4 MiB at which missing frames are reported, so
  // the last case gets its report while still being fed.
  std::vector<uint8_t> random(5u << 20);
  for (auto& b : random) b = uint8_t(rng());
  const std::vector<uint8_t> small_random(random.begin(), random.begin() + 200000);
  const std::vector<uint8_t> ts = vt::test::ReadFileBytes(FixturePath("stream/ts_h264_aac.ts"));
  const std::vector<uint8_t> ps = vt::test::ReadFileBytes(FixturePath("stream/ps_h264_aac.ps"));
  const std::vector<uint8_t> mp4 = vt::test::ReadFileBytes(FixturePath("peer/small.mp4"));
  const std::vector<uint8_t> tables = vt::test::ReadFileBytes(FixturePath("peer/tables_only.ts"));
  struct Case {
    const char* what;
    // A reference, to avoid copying the large buffers; the vectors above must therefore outlive
    // the table.
    const std::vector<uint8_t>& data;
    uint16_t system;
    uint32_t target;
    size_t reports_before_stop;
  } cases[] = {
      {"a TS declared as PS", ts, SYSTEM_PS, SYSTEM_MPEG4, 0},
      {"a PS declared as TS", ps, SYSTEM_TS, SYSTEM_PS, 0},
      {"an MP4 given as PS", mp4, SYSTEM_PS, SYSTEM_TS, 0},
      {"an MP4 given as TS", mp4, SYSTEM_TS, SYSTEM_MPEG4, 0},
      {"random bytes as TS", small_random, SYSTEM_TS, SYSTEM_MPEG4_FRONT_INDEX, 0},
      {"a TS of tables alone", tables, SYSTEM_TS, SYSTEM_MPEG4, 0},
      {"5 MiB of random bytes as PS: told at 4 MiB", random, SYSTEM_PS, SYSTEM_PS, 1},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.data.empty());
    MediaInfoHeader h = Header(c.system, VIDEO_H264, AUDIO_AAC);
    TransInfo info = Info(&h, c.target);
    void* handle = nullptr;
    ASSERT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
    NoFrameReports reports;
    ASSERT_EQ(VELTRA_RegisterErrDetailCallBack(handle, &NoFrameReports::Cb, &reports), VELTRA_OK);
    // The distance from the start of the array is the case's index, giving t0.out to t6.out. It
    // works only because c is a reference into that array and not a copy.
    const std::string dst = dir.file(std::string("t") + std::to_string(&c - cases) + ".out");
    ASSERT_EQ(VELTRA_Start(handle, nullptr, dst.c_str()), VELTRA_OK);
    for (size_t pos = 0; pos < c.data.size(); pos += 65536) {
      const size_t n = std::min<size_t>(65536, c.data.size() - pos);
      // Input must still be accepted after the report: the 5 MiB case makes 80 pieces, and 64 of
      // them already make up 4 MiB.
      ASSERT_EQ(VELTRA_InputData(handle, STREAM_DATA, const_cast<uint8_t*>(c.data.data() + pos), int32_t(n)),
                VELTRA_OK);
    }
    EXPECT_EQ(reports.codes.size(), c.reports_before_stop);
    EXPECT_EQ(VELTRA_Stop(handle), VELTRA_E_INSPECT);
    // Exactly one code in total, so where the report came during feeding, Stop must not repeat it.
    EXPECT_EQ(reports.codes, std::vector<uint32_t>{VELTRA_E_INSPECT});
    // Starts as true so that the check passes only if the read attempt clears it.
    bool exists = true;
    vt::test::ReadFileBytes(dst, &exists);
    EXPECT_FALSE(exists);
    // The handle starts again, and a source with frames converts as before.
    const std::string again = dir.file("again.ps");
    ASSERT_EQ(VELTRA_Start(handle, nullptr, again.c_str()), VELTRA_OK);
    EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK) << "no bytes given: a stop as any other";
    EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
  }
}

// An older stream header keeps its audio codec at offset 32: the target is
// checked against that, and the caller's bytes are never rewritten.
TEST(Api, OlderStreamHeaderIsConvertedBeforeTheTargetCheck) {
  // Bytes not set here are zero. The pairs below are little-endian: 0x34, 0x12 at offset 12 read
  // as 0x1234, and 0x01, 0x20 at offset 32 as 0x2001.
  uint8_t old[40] = {'4', 'Q', 'V', 'Z'};
  old[12] = 0x34;  // a value the older layout does not define here
  old[13] = 0x12;
  old[32] = 0x01;  // AAC, little-endian u16
  old[33] = 0x20;
  uint8_t copy[40];
  std::memcpy(copy, old, sizeof(old));
  struct Case {
    uint32_t target;
    uint32_t status;
  };
  for (const Case& c : {Case{SYSTEM_ASF, VELTRA_E_SUPPORT} /* needs H.264 */, Case{SYSTEM_PS, VELTRA_OK},
                        Case{SYSTEM_MPEG4, VELTRA_OK}}) {
    TransInfo info;
    std::memset(&info, 0, sizeof(info));
    // Hands over the caller's own array, not a copy, so any rewriting by the library would show in
    // the comparison below.
    info.pMediaHeader = old;
    info.dwHeaderLen = sizeof(old);
    info.enTgtType = c.target;
    void* h = nullptr;
    EXPECT_EQ(VELTRA_Create(&h, &info), c.status) << c.target;
    if (h != nullptr) {
      EXPECT_EQ(VELTRA_Release(h), VELTRA_OK);
    }
    // Checked after refused and accepted creations alike, and after the release, so no stage may
    // write the converted header back.
    EXPECT_EQ(std::memcmp(old, copy, sizeof(old)), 0) << c.target;
  }
}

}  // namespace
