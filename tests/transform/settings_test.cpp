// Settings, keys, controls and registrations through the public interface:
// each call's gate in every state of a handle, and its codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "veltrane.h"

namespace {

using vt::test::FixturePath;
using vt::test::ScratchDir;

// The order matters: StateTable lists its expected answers in this order, so a new state needs a
// column there and an entry in its array of states.
enum class State { kAwaiting, kReady, kRunning, kFileRunning, kStopped };

// Used only in failure messages. The switch has no default, so a compiler that checks enum
// switches can point at a state added without a name; the empty string after it satisfies the
// return type.
const char* Name(State s) {
  switch (s) {
    case State::kAwaiting: return "awaiting inspection";
    case State::kReady: return "ready";
    case State::kRunning: return "running";
    case State::kFileRunning: return "running with a source file";
    case State::kStopped: return "stopped after a run";
  }
  return "";
}

// A handle brought into a state; released at scope end.
struct Handle {
  void* h = nullptr;
  // A member rather than a local, so the address handed to TransInfoFor stays valid as long as the
  // handle does.
  MediaInfoHeader header;
  // Each state is reached through the public calls alone: create, then start with or without a
  // file, then stop. The checks are EXPECT because gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  Handle(State state, uint32_t target = SYSTEM_PS, uint16_t system = SYSTEM_PS) {
    header = vt::test::SourceHeader(system, VIDEO_H264, AUDIO_AAC);
    // Leaving out the source header is what puts a handle into kAwaiting; the other states all
    // describe their source here.
    TransInfo info = vt::test::TransInfoFor(state == State::kAwaiting ? nullptr : &header, target);
    EXPECT_EQ(VELTRA_Create(&h, &info), VELTRA_OK);
    // kStopped takes the same start as kRunning and is stopped below, so it stands for a handle
    // that has run, not for a fresh one.
    if (state == State::kRunning || state == State::kStopped) {
      EXPECT_EQ(VELTRA_Start(h, nullptr, nullptr), VELTRA_OK);
    }
    if (state == State::kFileRunning) {
      // The source path is the only difference from kRunning, and it is enough to change many
      // answers in the state table.
      EXPECT_EQ(VELTRA_Start(h, FixturePath("filemode/ps_h264_aac.ps").c_str(), nullptr), VELTRA_OK);
    }
    if (state == State::kStopped) {
      EXPECT_EQ(VELTRA_Stop(h), VELTRA_OK);
    }
  }
  // Release must answer VELTRA_OK from whatever state the test left, including a handle still
  // running, since several tests end without calling Stop.
  ~Handle() { EXPECT_EQ(VELTRA_Release(h), VELTRA_OK); }
};

void Output(OutputDataInfo*, void*) {}
// The count lives in the int registered as the user pointer, so no global is needed and each test
// counts its own pieces.
void CountPieces(OutputDataInfo*, void* user) { ++*static_cast<int*>(user); }
void ErrDetail(ErrDetailInfo*, void*) {}
void InternalErr(InternalErrInfo*, void*) {}

// The state table: what each call answers in each state of a handle.
TEST(Settings, StateTable) {
  // Handed to each call as an argument because the lambdas capture nothing; only then do they
  // convert to the plain function pointer in Call.
  const uint32_t filter[8] = {0};
  struct Call {
    const char* name;
    uint32_t (*fn)(void* h, const uint32_t* filter);
    // Column i belongs to states[i] below; the two orders must be changed together.
    uint32_t expected[5];  // awaiting, ready, running, file running, stopped
  } calls[] = {
      {"Stop", [](void* h, const uint32_t*) { return VELTRA_Stop(h); },
       {VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION}},
      {"Start again", [](void* h, const uint32_t*) { return VELTRA_Start(h, nullptr, nullptr); },
       {VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"GetTransPercent",
       [](void* h, const uint32_t*) {
         // Only the return code counts here; the value written is checked in ControlGates.
         uint32_t p = 0;
         return VELTRA_GetTransPercent(h, &p);
       },
       {VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_E_SUPPORT, VELTRA_OK, VELTRA_E_STOP}},
      {"EnableCapacity 4",
       [](void* h, const uint32_t*) {
         uint32_t c = CAPACITY_DEMUX_4;
         return VELTRA_EnableCapacity(h, &c);
       },
       {VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"EnableCapacity 9",
       [](void* h, const uint32_t*) {
         uint32_t c = 9;
         return VELTRA_EnableCapacity(h, &c);
       },
       {VELTRA_OK, VELTRA_E_SUPPORT, VELTRA_E_SUPPORT, VELTRA_E_PRECONDITION, VELTRA_E_SUPPORT}},
      {"ModifyMediaField 1", [](void* h, const uint32_t*) { return VELTRA_ModifyMediaField(h, 1, 5.0f); },
       {VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"ModifyMediaField 4", [](void* h, const uint32_t*) { return VELTRA_ModifyMediaField(h, 4, 2.0f); },
       {VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK}},
      {"NoPack", [](void* h, const uint32_t*) { return VELTRA_NoPack(h, 1); },
       {VELTRA_E_PRECONDITION, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"SkipErrorData", [](void* h, const uint32_t*) { return VELTRA_SkipErrorData(h, 0); },
       {VELTRA_E_PRECONDITION, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"ClearBuffer", [](void* h, const uint32_t*) { return VELTRA_ClearBuffer(h); },
       {VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK, VELTRA_E_SUPPORT, VELTRA_E_PRECONDITION}},
      {"StreamEnd 1 (PS)", [](void* h, const uint32_t*) { return VELTRA_StreamEnd(h, 1); },
       // Nothing fed yet: no demuxer to flush.
       {VELTRA_E_PRECONDITION, VELTRA_E_MODULE, VELTRA_E_MODULE, VELTRA_E_SUPPORT, VELTRA_E_MODULE}},
      {"FMP4PackType",
       [](void* h, const uint32_t*) {
         FMP4PackPara p = {0, 0};
         return VELTRA_FMP4PackType(h, &p);
       },
       // Refused only while a file worker owns the mux side.
       {VELTRA_E_PRECONDITION, VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"RegisterOutputDataCallBack NULL",
       [](void* h, const uint32_t*) { return VELTRA_RegisterOutputDataCallBack(h, nullptr, nullptr); },
       {VELTRA_OK, VELTRA_OK, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_OK}},
      {"RegisterOutputDataCallBack",
       [](void* h, const uint32_t*) { return VELTRA_RegisterOutputDataCallBack(h, Output, nullptr); },
       {VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK}},
      {"RegisterErrDetailCallBack", [](void* h, const uint32_t*) { return VELTRA_RegisterErrDetailCallBack(h, ErrDetail, nullptr); },
       {VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK}},
      {"RegisterInternalErrInfoCB",
       [](void* h, const uint32_t* f) { return VELTRA_RegisterInternalErrInfoCB(h, InternalErr, f, nullptr); },
       {VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK, VELTRA_OK}},
      {"RegisterInternalErrInfoCB without filter",
       [](void* h, const uint32_t*) { return VELTRA_RegisterInternalErrInfoCB(h, InternalErr, nullptr, nullptr); },
       {VELTRA_E_PARA, VELTRA_E_PARA, VELTRA_E_PARA, VELTRA_E_PARA, VELTRA_E_PARA}},
      {"RegisterStreamInforCB (PS source)",
       [](void* h, const uint32_t*) { return VELTRA_RegisterStreamInforCB(h, nullptr, nullptr); },
       {VELTRA_E_PRECONDITION, VELTRA_E_SUPPORT, VELTRA_E_PRECONDITION, VELTRA_E_PRECONDITION, VELTRA_E_SUPPORT}},
  };
  const State states[] = {State::kAwaiting, State::kReady, State::kRunning, State::kFileRunning, State::kStopped};
  for (const Call& c : calls) {
    for (size_t i = 0; i < 5; ++i) {
      // Each cell gets a fresh handle, because the call under test may itself change the state:
      // Start on a ready handle leaves it running, which would spoil the next column.
      Handle h(states[i]);
      EXPECT_EQ(c.fn(h.h, filter), c.expected[i]) << c.name << " in state " << Name(states[i]);
      // The answer is ignored on purpose: it depends on the state the call left, and is
      // VELTRA_E_PRECONDITION when the handle was already stopped.
      VELTRA_Stop(h.h);
    }
  }
}

// Capacity codes: 2, 3, 5, 7 reach the mux side, 4, 6, 8 the demux side, 0
// does nothing; the rest are refused where managers exist and kept unchecked
// while the handle waits for its source to be recognised.
TEST(Settings, CapacityCodes) {
  for (uint32_t code = 0; code <= 9; ++code) {
    // The loop runs from 0 to 9, so 1 and 9 are the two refused codes, one inside the range of
    // known codes and one just above it.
    const bool known = code != 1 && code != 9;
    // Built anew for each code because three rows depend on known. Code 1 gives OK, SUPPORT,
    // SUPPORT, PRECONDITION, SUPPORT. With a source file running the state decides before the code
    // does, so even a known code is refused.
    const struct {
      State state;
      uint32_t expected;
    } rows[] = {
        {State::kAwaiting, VELTRA_OK},
        {State::kReady, known ? VELTRA_OK : VELTRA_E_SUPPORT},
        {State::kRunning, known ? VELTRA_OK : VELTRA_E_SUPPORT},
        {State::kFileRunning, VELTRA_E_PRECONDITION},
        {State::kStopped, known ? VELTRA_OK : VELTRA_E_SUPPORT},
    };
    for (const auto& row : rows) {
      Handle h(row.state);
      uint32_t c = code;
      EXPECT_EQ(VELTRA_EnableCapacity(h.h, &c), row.expected) << "code " << code << " in state " << Name(row.state);
      VELTRA_Stop(h.h);
    }
  }
}

TEST(Settings, EncryptKeys) {
  // 32 bytes cover the longest accepted key, 256 bits; the bytes after the sixteenth are zero.
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    uint32_t target;
    uint32_t type;
    // Key length in bits, not bytes. The rows try the fitting length and one bit more, such as 128
    // and 129, and 0 bits for a decryption type.
    uint32_t bits;
    uint32_t expected;
  } cases[] = {
      {SYSTEM_PS, ENCRYPT_AES128, 128, VELTRA_OK},
      {SYSTEM_RTP, ENCRYPT_AES128, 128, VELTRA_OK},
      {SYSTEM_PS, ENCRYPT_NONE, 0, VELTRA_OK},
      {SYSTEM_TS, ENCRYPT_AES128, 128, VELTRA_E_SUPPORT},
      {SYSTEM_PS, ENCRYPT_AES128, 129, VELTRA_E_SUPPORT},
      {SYSTEM_PS, ENCRYPT_AES256, 256, VELTRA_OK},
      {SYSTEM_PS, ENCRYPT_AES256, 257, VELTRA_E_SUPPORT},
      {SYSTEM_TS, ENCRYPT_AES256, 256, VELTRA_E_SUPPORT},
      {SYSTEM_PS, ENCRYPT_AES256_KEY128, 128, VELTRA_OK},
      {SYSTEM_PS, ENCRYPT_AES256_KEY128, 129, VELTRA_E_SUPPORT},
      {SYSTEM_TS, DECRYPT_AES128, 128, VELTRA_OK},
      {SYSTEM_TS, DECRYPT_AES128, 0, VELTRA_E_SUPPORT},
      {SYSTEM_TS, DECRYPT_AES256, 256, VELTRA_OK},
      {SYSTEM_TS, 8, 128, VELTRA_E_PARA},
  };
  // A new handle for each row, since an accepted key blocks a second one. The encryption rows are
  // refused for a TS target, while the decryption rows are accepted with it.
  for (const Case& c : cases) {
    Handle h(State::kReady, c.target);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, c.type, key, c.bits), c.expected)
        << "type " << c.type << " bits " << c.bits << " target " << c.target;
  }
  {
    // A key is taken once per handle; a refused type changes nothing, so
    // NoPack still works after it.
    Handle h(State::kReady, SYSTEM_PS);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, 9, key, 128), VELTRA_E_PARA);
    // A known type with a null key is refused as well, and like the unknown type above it must not
    // use up the handle's one key.
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES256, nullptr, 256), VELTRA_E_PARA);
    EXPECT_EQ(VELTRA_NoPack(h.h, 1), VELTRA_OK);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES256, key, 256), VELTRA_OK);
    // The same call worked two lines earlier; the accepted key in between is what closes NoPack.
    EXPECT_EQ(VELTRA_NoPack(h.h, 1), VELTRA_E_PRECONDITION);
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    // The refusal must hold while running and, below, after the stop: ending a run does not free
    // the place of the key.
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES256, key, 256), VELTRA_E_PRECONDITION);
    ASSERT_EQ(VELTRA_Stop(h.h), VELTRA_OK);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES256, key, 256), VELTRA_E_PRECONDITION);
  }
  {
    // Before inspection both keys are kept; the last of a kind wins.
    Handle h(State::kAwaiting, SYSTEM_PS);
    // One decryption and one encryption key can be held side by side. Once both are in, a further
    // call of either kind is refused, even ENCRYPT_NONE.
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES128, key, 128), VELTRA_OK);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, ENCRYPT_AES128, key, 128), VELTRA_OK);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, ENCRYPT_NONE, key, 128), VELTRA_E_PRECONDITION);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, DECRYPT_AES128, key, 128), VELTRA_E_PRECONDITION);
  }
  {
    // An encryption key is taken once; a second one on the started handle is not.
    Handle h(State::kReady, SYSTEM_PS);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, ENCRYPT_AES256, key, 256), VELTRA_OK);
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    ASSERT_EQ(VELTRA_Stop(h.h), VELTRA_OK);
    EXPECT_EQ(VELTRA_SetEncryptKey(h.h, ENCRYPT_AES256, key, 256), VELTRA_E_PRECONDITION);
  }
}

TEST(Settings, ConfigFlagsAndEntries) {
  struct Case {
    uint32_t flags;
    uint32_t expected;
  } cases[] = {
      {0x40, VELTRA_E_SUPPORT}, {0x41, VELTRA_OK}, {0x10, VELTRA_E_SUPPORT}, {0x10000, VELTRA_E_SUPPORT},
      {0x0, VELTRA_OK},         {0x2002, VELTRA_OK},
  };
  // Flag 0x40 is refused alone but accepted as 0x41, so the answer depends on the combination of
  // bits and not on each bit by itself.
  for (const Case& c : cases) {
    Handle h(State::kReady);
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.dwFlags = c.flags;
    EXPECT_EQ(VELTRA_Config(h.h, &cfg), c.expected) << std::hex << c.flags;
  }
  EXPECT_EQ(VELTRA_Config(nullptr, nullptr), VELTRA_E_PARA);
  {
    Handle h(State::kReady);
    EXPECT_EQ(VELTRA_Config(h.h, nullptr), VELTRA_E_PARA);
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    // The memset left the record pointer null, so naming the kind is enough to make the entry
    // incomplete.
    cfg.stEntry[0].dwKind = CONFIG_ENTRY_INSPECT;
    EXPECT_EQ(VELTRA_Config(h.h, &cfg), VELTRA_E_PARA) << "kind 1 without its record";
  }
  {
    // A kind-1 buffer size below the least is raised to 0x80000 bytes; the
    // record the caller gave may go away after the call.
    Handle h(State::kReady, SYSTEM_PS);
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    {
      InspectConfig ic;
      std::memset(&ic, 0, sizeof(ic));
      // 0x1000 is far below the least size of 0x80000, so the overflow check further down can tell
      // whether it was raised.
      ic.dwBufferSize = 0x1000;
      AudioOverride ao;
      std::memset(&ao, 0, sizeof(ao));
      cfg.stEntry[0] = {CONFIG_ENTRY_INSPECT, 0, &ic};
      cfg.stEntry[1] = {CONFIG_ENTRY_AUDIO, 0, &ao};
      ASSERT_EQ(VELTRA_Config(h.h, &cfg), VELTRA_OK);
      // Overwriting both records before they go out of scope makes a kept pointer show: the handle
      // would then read 0xEE bytes instead of the settings.
      std::memset(&ic, 0xEE, sizeof(ic));
      std::memset(&ao, 0xEE, sizeof(ao));
    }
    ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
    // 0x80001 bytes is one more than the raised buffer holds. The refused call must leave nothing
    // behind, because the next one fills the buffer exactly with 0x80000 bytes.
    std::vector<uint8_t> data(0x80001, 0);
    EXPECT_EQ(VELTRA_InputData(h.h, STREAM_DATA, data.data(), int32_t(data.size())), VELTRA_E_OVERFLOW);
    EXPECT_EQ(VELTRA_InputData(h.h, STREAM_DATA, data.data(), 0x80000), VELTRA_OK);
  }
  {
    Handle h(State::kFileRunning);
    ConfigInfo cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    // An all-zero configuration is accepted on a ready handle, so only the running file can cause
    // this refusal.
    EXPECT_EQ(VELTRA_Config(h.h, &cfg), VELTRA_E_PRECONDITION);
  }
}

// The end of a program stream hands out the frame the demuxer holds at once,
// and the stream goes on after it.
TEST(Settings, StreamEndFlushesTheLastProgramStreamFrame) {
  auto data = vt::test::ReadFileBytes(FixturePath("filemode/ps_h264_aac.ps"));
  Handle h(State::kReady, SYSTEM_RAW);
  int pieces = 0;
  ASSERT_EQ(VELTRA_RegisterOutputDataCallBack(h.h, CountPieces, &pieces), VELTRA_OK);
  ASSERT_EQ(VELTRA_Start(h.h, nullptr, nullptr), VELTRA_OK);
  ASSERT_EQ(VELTRA_InputData(h.h, STREAM_DATA, data.data(), int32_t(data.size())), VELTRA_OK);
  // Pieces delivered by the input alone. A higher count right after StreamEnd shows that the held
  // frame came out during that call, not at Stop.
  const int fed = pieces;
  EXPECT_EQ(VELTRA_StreamEnd(h.h, 1), VELTRA_OK);
  EXPECT_GT(pieces, fed);
  EXPECT_EQ(VELTRA_StreamEnd(h.h, 0), VELTRA_E_SUPPORT);
  EXPECT_EQ(VELTRA_InputData(h.h, STREAM_DATA, data.data(), int32_t(data.size())), VELTRA_OK);
  EXPECT_EQ(VELTRA_Stop(h.h), VELTRA_OK);
}

TEST(Settings, ControlGates) {
  // Seek: a PS source drops its input; only the RTMP target then restarts.
  {
    // Source and state are the same as in the next block; only the target differs, and it decides
    // between OK and SUPPORT.
    Handle h(State::kRunning, TRANS_SYSTEM_RTMP);
    EXPECT_EQ(VELTRA_Seek(h.h), VELTRA_OK);
  }
  {
    Handle h(State::kRunning, SYSTEM_TS);
    EXPECT_EQ(VELTRA_Seek(h.h), VELTRA_E_SUPPORT);
  }
  {
    Handle h(State::kRunning, SYSTEM_TS, SYSTEM_TS);
    EXPECT_EQ(VELTRA_Seek(h.h), VELTRA_E_SUPPORT) << "TS source";
    EXPECT_EQ(VELTRA_StreamEnd(h.h, 1), VELTRA_E_SUPPORT) << "TS source";
  }
  {
    Handle h(State::kReady, SYSTEM_TS);
    EXPECT_EQ(VELTRA_NoPack(h.h, 1), VELTRA_E_SUPPORT);
  }
  {
    Handle h(State::kRunning);
    uint32_t p = 0;
    EXPECT_EQ(VELTRA_GetTransPercent(h.h, &p), VELTRA_E_SUPPORT);
    // p starts at 0, so this value proves that the call writes its result even when it answers
    // with an error.
    EXPECT_EQ(p, 0xFFFFFFFFu);
    EXPECT_EQ(VELTRA_GetTransPercent(h.h, nullptr), VELTRA_E_PARA);
    // Just above the upper limit for field 4; the next line tries 0.0625, a sixteenth, which is
    // still accepted.
    EXPECT_EQ(VELTRA_ModifyMediaField(h.h, 4, 16.01f), VELTRA_E_PARA);
    EXPECT_EQ(VELTRA_ModifyMediaField(h.h, 4, 0.0625f), VELTRA_OK);
    // StateTable gets PRECONDITION for field 1 with 5.0 in this same state, so a bad value is
    // reported ahead of the wrong state.
    EXPECT_EQ(VELTRA_ModifyMediaField(h.h, 1, -1.0f), VELTRA_E_PARA);
  }
  // Code 0 is accepted on a ready handle, which leaves the null handle as the only reason for the
  // refusal.
  uint32_t code = 0;
  EXPECT_EQ(VELTRA_EnableCapacity(nullptr, &code), VELTRA_E_PARA);
  EXPECT_EQ(VELTRA_GetFmp4Index(nullptr), VELTRA_E_PARA);
  FMP4PackPara para = {0, 0};
  EXPECT_EQ(VELTRA_FMP4PackType(nullptr, &para), VELTRA_E_PARA);
}

}  // namespace
