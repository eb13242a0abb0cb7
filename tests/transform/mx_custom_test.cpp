// The mux manager against a recording IMux: private-data units, the custom
// stream and the switch to a new target file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <thread>

#include "fake_imux.h"
#include "files.h"
#include "mx_test_util.h"

using namespace mxtest;
using fake_imux::CallsOf;
using fake_imux::S;

namespace {

class MxUnits : public ::testing::Test {
 protected:
  void SetUp() override { fake_imux::Reset(); }
};

uint32_t In(CMXManager& m, FrameInfo f, std::vector<uint8_t> data = std::vector<uint8_t>(64, 0x11)) {
  return m.InputData(data.data(), static_cast<uint32_t>(data.size()), &f, nullptr);
}

// A frame whose one output piece is the byte mark.
uint32_t Marked(CMXManager& m, uint32_t kind, uint8_t mark) {
  S().per_input = {fake_imux::Piece{MUX_OUTPUT_VIDEO, {mark}, 0, 1}};
  return In(m, Frame(kind, 0));
}

// The frame types IMux was given, in order: I, P, B, A(udio), U(nit).
std::string FedKinds() {
  std::string s;
  for (const fake_imux::Call* c : CallsOf("IMUX_InputData_Ex")) {
    switch (c->para.dwFrameType) {
      case FRAME_TYPE_I: s += 'I'; break;
      case FRAME_TYPE_P: s += 'P'; break;
      case FRAME_TYPE_B: s += 'B'; break;
      case FRAME_TYPE_AUDIO: s += 'A'; break;
      case FRAME_TYPE_PRIVATE: s += 'U'; break;
      default: s += '?'; break;
    }
  }
  return s;
}

uint32_t KindOf(char c) {
  switch (c) {
    case 'I': return FRAME_KIND_I;
    case 'P': return FRAME_KIND_P;
    case 'B': return FRAME_KIND_B;
    default: return FRAME_KIND_AUDIO;
  }
}

std::vector<uint8_t> Unit(uint8_t first, uint32_t len) {
  std::vector<uint8_t> d(len);
  for (uint32_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(first + i);
  return d;
}

// Where a unit given before frame `at` goes out: the sending rules over the
// early flag, the first I-frame, the frame kind, the B-frame counter and the
// older codec.
TEST_F(MxUnits, SendingRules) {
  struct Row {
    const char* name;
    uint32_t flags;
    uint16_t video;
    const char* frames;  // I, P, B, A
    size_t at;           // the unit is given before this frame
    const char* fed;     // what IMux got
  } rows[] = {
      {"before the first I-frame: waits for the next I or P after it", 0, VIDEO_H264, "IBBP", 0, "IBBUP"},
      {"early flag: before the first I-frame", CONFIG_FLAG_PRIVATE_EARLY, VIDEO_H264, "IBBP", 0, "UIBBP"},
      {"early flag and P first", CONFIG_FLAG_PRIVATE_EARLY, VIDEO_H264, "PI", 0, "UPI"},
      {"after the first I-frame: before a P", 0, VIDEO_H264, "IAP", 1, "IAUP"},
      {"the second B after a P", 0, VIDEO_H264, "IPBBB", 2, "IPBUBB"},
      {"older codec: not before a P", 0, VIDEO_ZAV264, "IPBBP", 1, "IPBUBP"},
      {"older codec: before an I", 0, VIDEO_ZAV264, "IPI", 1, "IPUI"},
      {"never followed by a suitable frame", 0, VIDEO_H264, "IABA", 1, "IABA"},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, r.video, AUDIO_AAC)), 0u);
    ConfigInfo c{};
    c.dwFlags = r.flags;
    m.Config(&c);
    const std::vector<uint8_t> d = Unit(1, 16);
    for (size_t i = 0; r.frames[i] != '\0'; ++i) {
      if (i == r.at) {
        ASSERT_EQ(m.InputPrivateData(7, 100, d.data(), 16), 0u);
      }
      ASSERT_EQ(In(m, Frame(KindOf(r.frames[i]), static_cast<uint32_t>(i * 40))), 0u) << r.name;
    }
    EXPECT_EQ(FedKinds(), r.fed) << r.name;
  }
}

// What a unit brings to IMux: its type and sub-type, its own time stamp or
// the last video one, the payload behind the private head (types other than
// 8 and 13) or the whole data, and no private bytes of the source's frame.
TEST_F(MxUnits, UnitPayloadTypeAndTime) {
  struct Row {
    uint32_t type, ts, len;
    uint32_t wantTs;
    uint32_t skip;  // payload starts this far into the data
  } rows[] = {
      {7, 500, 10, 500, 8},         {0x1007, 0xFFFFFFFFu, 20, 80, 8}, {8, 7, 10, 7, 0},
      {13, 0xFFFFFFFFu, 7, 80, 0},  {2, 9, 8, 9, 8},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    FrameInfo i = Frame(FRAME_KIND_I, 80);
    std::memset(i.byPrivateHead, 0x5A, sizeof(i.byPrivateHead));
    ASSERT_EQ(In(m, i), 0u);
    const std::vector<uint8_t> d = Unit(0x31, r.len);
    ASSERT_EQ(m.InputPrivateData(r.type, r.ts, d.data(), r.len), 0u);
    FrameInfo p = Frame(FRAME_KIND_P, 120);
    std::memset(p.byPrivateHead, 0x5A, sizeof(p.byPrivateHead));
    ASSERT_EQ(In(m, p), 0u);
    const auto calls = CallsOf("IMUX_InputData_Ex");
    ASSERT_EQ(calls.size(), 3u) << r.type;
    const fake_imux::Call& u = *calls[1];
    EXPECT_EQ(u.para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_PRIVATE));
    EXPECT_EQ(u.para.dwPrivateType, r.type);
    EXPECT_EQ(u.para.wPrivateSubType, (0x31 << 8) | 0x32) << r.type;
    EXPECT_EQ(u.para.dwTimeStamp, r.wantTs) << r.type;
    EXPECT_EQ(u.data, std::vector<uint8_t>(d.begin() + r.skip, d.end())) << r.type;
    EXPECT_EQ(u.extra.byPesPrivCount, 0u) << r.type;
    // Sent once.
    ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 160)), 0u);
    EXPECT_EQ(FedKinds(), "IUPP");
  }
}

TEST_F(MxUnits, UnitRefusalsAndTheFullStore) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  const std::vector<uint8_t> d(64, 1);
  struct Row {
    uint32_t type, len;
    const uint8_t* data;
    uint32_t code;
  } rows[] = {
      {7, 0, d.data(), VELTRA_E_PARA},
      {7, 10, nullptr, VELTRA_E_PARA},
      {7, 7, d.data(), VELTRA_E_PARA},  // shorter than the private head it completes
      {8, 7, d.data(), 0},
      // Unit and spare room would pass 32 bits (refused before the data are read).
      {8, 0xFFFFFFF0u, d.data(), VELTRA_E_PARA},
      {7, 0xFFFFEFFCu, d.data(), VELTRA_E_PARA},
  };
  for (const Row& r : rows) EXPECT_EQ(m.InputPrivateData(r.type, 0, r.data, r.len), r.code) << r.len;
  for (int i = 1; i < 32; ++i) ASSERT_EQ(m.InputPrivateData(7, 0, d.data(), 16), 0u) << i;
  EXPECT_EQ(m.InputPrivateData(7, 0, d.data(), 16), VELTRA_E_UNKNOWN);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  EXPECT_EQ(FedKinds(), "I");
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 40)), 0u);
  EXPECT_EQ(FedKinds(), "I" + std::string(32, 'U') + "P");
  // Every slot is free again, and a longer unit gets a larger buffer.
  const std::vector<uint8_t> big(70000, 3);
  EXPECT_EQ(m.InputPrivateData(8, 0, big.data(), 70000), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 80)), 0u);
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[34]->data, big);
}

// A unit added from a callback of a unit being packed goes out too; the walk
// over the store survives it.
TEST_F(MxUnits, UnitAddedWhileTheStoreIsSent) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  struct Ctx {
    CMXManager* m;
    int added = 0;
  } ctx{&m};
  m.SetOutputCallBack(
      [](OutputDataInfo* p, void* u) {
        auto* c = static_cast<Ctx*>(u);
        if (p->DataType == OUTPUT_DATA_PRIVATE && c->added < 40) {
          const uint8_t d[12] = {0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
          ++c->added;
          c->m->InputPrivateData(7, 0, d, 12);
        }
      },
      &ctx);
  S().per_input = {fake_imux::Piece{MUX_OUTPUT_PRIVATE, {1}, 0, 1}};
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  const uint8_t d[12] = {0, 1};
  ASSERT_EQ(m.InputPrivateData(7, 0, d, 12), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 40)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 80)), 0u);
  EXPECT_GT(ctx.added, 1);
  const std::string fed = FedKinds();
  EXPECT_EQ(fed.substr(0, 2), "IU");
  EXPECT_EQ(std::count(fed.begin(), fed.end(), 'P'), 2);
}

CustomStreamData Custom(std::vector<uint8_t>& d, uint32_t type) {
  CustomStreamData c{};
  c.pData = d.data();
  c.dwDataLen = static_cast<uint32_t>(d.size());
  c.dwFrameType = type;
  return c;
}

TEST_F(MxUnits, CustomStreamStates) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  std::vector<uint8_t> a(32, 0xA1);
  CustomStreamData p = Custom(a, PACK_FRAME_P), b = Custom(a, PACK_FRAME_B), i = Custom(a, PACK_FRAME_I),
                   odd = Custom(a, PACK_FRAME_AUDIO), none = Custom(a, PACK_FRAME_I);
  none.pData = nullptr;
  struct Step {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t code;
  } steps[] = {
      {"P before an I-frame", [&] { return m.InputCustomStream(&p); }, VELTRA_E_SUPPORT},
      {"B before an I-frame", [&] { return m.InputCustomStream(&b); }, VELTRA_E_SUPPORT},
      {"audio", [&] { return m.InputCustomStream(&odd); }, VELTRA_E_SUPPORT},
      {"no record", [&] { return m.InputCustomStream(nullptr); }, VELTRA_E_PARA},
      {"no data", [&] { return m.InputCustomStream(&none); }, VELTRA_E_PARA},
      {"stop before start", [&] { return m.StopCustomStream(); }, VELTRA_E_PRECONDITION},
      {"I", [&] { return m.InputCustomStream(&i); }, 0},
      {"P", [&] { return m.InputCustomStream(&p); }, 0},
      {"start", [&] { return m.StartCustomStream(); }, 0},
      {"input while started", [&] { return m.InputCustomStream(&i); }, VELTRA_E_PRECONDITION},
      {"start twice", [&] { return m.StartCustomStream(); }, VELTRA_E_PRECONDITION},
      {"stop", [&] { return m.StopCustomStream(); }, 0},
      {"input while stopped", [&] { return m.InputCustomStream(&i); }, VELTRA_E_PRECONDITION},
      {"fini", [&] { return m.FiniCustomStream(); }, 0},
      {"start after fini", [&] { return m.StartCustomStream(); }, VELTRA_E_PRECONDITION},
      {"init", [&] { return m.InitCustomStream(); }, 0},
      {"P after fini: the I-frame flag stays", [&] { return m.InputCustomStream(&p); }, 0},
      {"start again", [&] { return m.StartCustomStream(); }, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.code) << s.what;
}

// Stored A (I) and B (P) take the place of the incoming video: A, B, A, B
// with the live time stamps; audio is refused while they run; a muxer that
// writes into frames gets copies, so the stored frames stay as given.
TEST_F(MxUnits, StoredFramesReplaceTheVideo) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_AAC)), 0u);
  S().writes_into_frame = IMUX_WRITES_IN_PLACE;
  S().scribble = true;
  std::vector<uint8_t> a(40, 0xAA), b(24, 0xBB);
  CustomStreamData ca = Custom(a, PACK_FRAME_I), cb = Custom(b, PACK_FRAME_P);
  ASSERT_EQ(m.InputCustomStream(&ca), 0u);
  ASSERT_EQ(m.InputCustomStream(&cb), 0u);
  a.assign(a.size(), 0);  // stored as copies
  ASSERT_EQ(m.StartCustomStream(), 0u);
  FrameInfo live = Frame(FRAME_KIND_P, 1000);
  live.stNalSize.nCount = 1;
  live.stNalSize.anSize[0] = 64;
  for (uint32_t n = 0; n < 5; ++n) {
    live.nFrameKind = n == 0 ? FRAME_KIND_I : FRAME_KIND_B;
    live.nTimeStamp = 1000 + n * 40;
    ASSERT_EQ(In(m, live), 0u);
  }
  EXPECT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 1100)), VELTRA_E_SUPPORT);
  const auto calls = CallsOf("IMUX_InputData_Ex");
  ASSERT_EQ(calls.size(), 5u);
  for (uint32_t n = 0; n < 5; ++n) {
    const bool isA = n % 2 == 0;
    EXPECT_EQ(calls[n]->data, std::vector<uint8_t>(isA ? 40 : 24, isA ? 0xAA : 0xBB)) << n;
    EXPECT_EQ(calls[n]->para.dwFrameType, static_cast<uint32_t>(isA ? FRAME_TYPE_I : FRAME_TYPE_P)) << n;
    EXPECT_EQ(calls[n]->para.dwTimeStamp, 1000 + n * 40) << n;
    EXPECT_EQ(calls[n]->extra.stNalSize.nCount, 0u) << n;
  }
  ASSERT_EQ(m.StopCustomStream(), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 1200)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 1240)), 0u);
  EXPECT_EQ(FedKinds(), "IPIPIAP");
}

// Fini on another thread while the frame path packs stored frames: the
// records are freed only between two frames.
TEST_F(MxUnits, FiniWhileStoredFramesArePacked) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  S().record_data = false;
  std::atomic<bool> done{false};
  std::thread app([&] {
    std::vector<uint8_t> d(4000, 0x42);
    CustomStreamData c = Custom(d, PACK_FRAME_I);
    while (!done.load()) {
      m.InitCustomStream();
      m.InputCustomStream(&c);
      m.StartCustomStream();
      std::this_thread::yield();
      m.StopCustomStream();
      m.FiniCustomStream();
    }
  });
  for (uint32_t i = 0; i < 3000; ++i) In(m, Frame(i % 4 == 0 ? FRAME_KIND_I : FRAME_KIND_P, i * 40));
  done = true;
  app.join();
  EXPECT_EQ(m.Stop(), 0u);
}

// ---- switching -------------------------------------------------------------

TEST_F(MxUnits, SwitchIntoAMissingFolderKeepsTheOldFile) {
  vt::test::ScratchDir dir;
  ErrRecorder err;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  err.Attach(m);
  ASSERT_EQ(m.StartFileMode(dir.file("old.ps").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  ASSERT_EQ(Marked(m, FRAME_KIND_I, 1), 0u);
  ASSERT_EQ(m.ManualSwitch(dir.file("no/such/folder/new.ps").c_str()), 0u);
  ASSERT_EQ(Marked(m, FRAME_KIND_P, 2), 0u);
  ASSERT_EQ(Marked(m, FRAME_KIND_I, 3), 0u);
  ASSERT_EQ(Marked(m, FRAME_KIND_P, 4), 0u);
  ASSERT_EQ(err.codes, std::vector<uint32_t>({VELTRA_E_FILE}));
  ASSERT_EQ(m.Stop(), 0u);
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("old.ps")), std::vector<uint8_t>({1, 2, 3, 4}));
}

// An AVI file is finished (index, then header) and the next one gets a
// muxer of its own.
TEST_F(MxUnits, AviSwitchFinishesTheFileAndStartsAnewMuxer) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_AVI, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.StartFileMode(dir.file("a.avi").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  S().index = {0x1D};
  S().header = {0x4D};
  ASSERT_EQ(Marked(m, FRAME_KIND_I, 1), 0u);
  ASSERT_EQ(Marked(m, FRAME_KIND_P, 2), 0u);
  ASSERT_EQ(m.ManualSwitch(dir.file("b.avi").c_str()), 0u);
  ASSERT_EQ(Marked(m, FRAME_KIND_I, 3), 0u);
  EXPECT_EQ(CallsOf("IMUX_Create").size(), 2u);
  EXPECT_EQ(CallsOf("IMUX_Destroy").size(), 1u);
  ASSERT_EQ(m.Stop(), 0u);
  // The header piece is written over the start of each file.
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("a.avi")), std::vector<uint8_t>({0x4D, 2, 0x1D}));
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("b.avi")), std::vector<uint8_t>({0x4D, 0x1D}));
}

// A switch asked for and not carried out before the stop is dropped.
TEST_F(MxUnits, DroppedSwitchLeavesTheNextTargetWhole) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.StartFileMode(dir.file("one.ps").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  S().per_input = {fake_imux::Piece{MUX_OUTPUT_VIDEO, {1}, 0, 1}};
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  ASSERT_EQ(m.ManualSwitch(dir.file("late.ps").c_str()), 0u);
  ASSERT_EQ(m.Stop(), 0u);
  m.DropSwitch();
  ASSERT_EQ(m.StartFileMode(dir.file("two.ps").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 40)), 0u);
  ASSERT_EQ(m.Stop(), 0u);
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("two.ps")), std::vector<uint8_t>({1}));
  EXPECT_NE(access(dir.file("late.ps").c_str(), F_OK), 0);
}

}  // namespace
