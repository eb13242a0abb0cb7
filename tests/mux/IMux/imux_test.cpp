// The IMux C interface and its manager, driven through the own-format muxer
// (which needs no packer) and through a test double of the muxer base.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base_interface.h"
#include "imux.h"
#include "imux_manager.h"

namespace {

// Checks the IMux layer at two levels. The first tests go through the C functions with real
// own-format or WAV targets and compare result codes and output sizes; the later ones build a
// `CIMUXManager` directly and give it a factory that makes test doubles. The parameters built here
// are zeroed first, so a test sets just the fields it varies, and the muxer key picks which muxer
// inside a handle gets the frame. The recording double writes to one global log, which a test has
// to clear after its set-up calls and before the calls it checks.
MuxFramePara VideoPara(uint32_t key, uint32_t target = IMUX_TARGET_ZAV) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  p.dwMuxerKey = key;
  p.dwTargetFormat = target;
  p.dwVideoCodec = 0x100;
  p.dwFrameType = 0x1003;
  p.fFrameRate = 25.0f;
  return p;
}

// Ties the handle to a scope: a failed ASSERT returns from the test early, and the destructor
// still releases the handle then.
struct Handle {
  void* h = IMUX_Create();
  ~Handle() { IMUX_Destroy(h); }
};

// A P-frame that already begins with a block header.
std::vector<uint8_t> BlockFrame(uint32_t payload = 16) {
  // 20 header bytes and then the payload, so the default frame is 36 bytes long. The first two
  // bytes hold the block type 0x1004, low byte first.
  std::vector<uint8_t> f(20 + payload, 0xAB);
  f[0] = 0x04;
  f[1] = 0x10;
  return f;
}

// Passes the muxer's result code straight back. The `OutData` wrapper lives just for this call,
// while the frame bytes belong to the caller.
uint32_t Input(void* h, MuxFramePara* p, uint8_t* data, uint32_t len) {
  OutData d{data, len};
  return IMUX_InputData(h, p, &d);
}

TEST(Imux, InputCases) {
  std::vector<uint8_t> frame = BlockFrame();
  // Really holds 32 MiB + 1 bytes, so both lengths at the limit describe readable memory. The two
  // cases fail differently: exactly 0x2000000 bytes gives "buffer full", one byte more is a
  // parameter error.
  static std::vector<uint8_t> big(0x2000001, 0);
  big[0] = 0x04;
  big[1] = 0x10;
  struct Case {
    const char* name;
    uint8_t* data;
    uint32_t len;
    // Null data is accepted in one combination only: length 0xFFFFFFFF, MFI version 2 and no
    // encryption. The three null-data cases after the first each change one of these and must
    // fail.
    uint32_t mfi_version;
    uint32_t encrypt;
    uint32_t target;
    uint32_t want;
  } cases[] = {
      {"null data end marker, MFI 2", nullptr, 0xFFFFFFFFu, 2, 0, 1, IMUX_OK},
      {"null data end marker, encrypted", nullptr, 0xFFFFFFFFu, 2, 2, 1, IMUX_E_PARA},
      {"null data end marker, MFI 1", nullptr, 0xFFFFFFFFu, 1, 0, 1, IMUX_E_PARA},
      {"null data, other length", nullptr, 8, 2, 0, 1, IMUX_E_PARA},
      {"length 0", frame.data(), 0, 0, 0, 1, IMUX_E_PARA},
      {"target 0", frame.data(), uint32_t(frame.size()), 0, 0, 0, IMUX_E_SUPPORT},
      {"target 16", frame.data(), uint32_t(frame.size()), 0, 0, 16, IMUX_E_SUPPORT},
      {"target 17", frame.data(), uint32_t(frame.size()), 0, 0, 17, IMUX_E_SUPPORT},
      {"target 18", frame.data(), uint32_t(frame.size()), 0, 0, 18, IMUX_E_SUPPORT},
      {"target 19", frame.data(), uint32_t(frame.size()), 0, 0, 19, IMUX_E_SUPPORT},
      {"target 22", frame.data(), uint32_t(frame.size()), 0, 0, 22, IMUX_E_SUPPORT},
      {"32 MiB", big.data(), 0x2000000u, 0, 0, 1, IMUX_E_BUF_FULL},
      {"32 MiB + 1", big.data(), 0x2000001u, 0, 0, 1, IMUX_E_PARA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle per case keeps a muxer made by one case from affecting the next, since they all
    // use key 7.
    Handle h;
    MuxFramePara p = VideoPara(7, c.target);
    p.dwMfiVersion = c.mfi_version;
    p.dwEncryptType = c.encrypt;
    EXPECT_EQ(Input(h.h, &p, c.data, c.len), c.want);
  }
}

// The missing inner frame reaches the muxer as "NULLDATA" behind a block header.
TEST(Imux, NullDataBehindBlockHeader) {
  Handle h;
  MuxFramePara p = VideoPara(1);
  p.dwMfiVersion = 2;
  p.dwFrameType = 0x1008;  // B: no frame header
  ASSERT_EQ(Input(h.h, &p, nullptr, 0xFFFFFFFFu), IMUX_OK);
  MuxOutputInfo info{};
  OutData out{};
  ASSERT_EQ(IMUX_OutputData(h.h, &info, &out), IMUX_OK);
  ASSERT_EQ(out.nDataLen, 40u + 20u + 8u);
  EXPECT_EQ(out.pData[40], 0x05);  // block type 0x1005
  EXPECT_EQ(out.pData[41], 0x10);
  // Byte 16 of the block header, as that header starts at 40. The length counts the payload alone,
  // not the 20 header bytes.
  EXPECT_EQ(out.pData[56], 8);  // length field
  EXPECT_EQ(std::memcmp(out.pData + 60, "NULLDATA", 8), 0);
}

TEST(Imux, MuxerEntries) {
  Handle h;
  std::vector<uint8_t> frame = BlockFrame();
  MuxOutputInfo info{};
  OutData out{};
  // No input has created a muxer yet, so there is nothing to read from; this is "not ready" and
  // not a parameter error.
  EXPECT_EQ(IMUX_OutputData(h.h, &info, &out), IMUX_E_NOT_READY);
  EXPECT_EQ(IMUX_GetIndex(h.h, &out), IMUX_E_NOT_READY);

  // A refused target leaves its key in an empty entry, which the next key reuses.
  MuxFramePara bad = VideoPara(100, 16);
  EXPECT_EQ(Input(h.h, &bad, frame.data(), uint32_t(frame.size())), IMUX_E_SUPPORT);

  // Eight different keys fill the handle, and key 0 counts as an ordinary key. That all eight fit
  // after the refused key 100 shows that the refusal used up no entry.
  for (uint32_t key = 0; key < 8; ++key) {
    MuxFramePara p = VideoPara(key);
    ASSERT_EQ(Input(h.h, &p, frame.data(), uint32_t(frame.size())), IMUX_OK) << key;
    ASSERT_EQ(IMUX_OutputData(h.h, &info, &out), IMUX_OK);
    // 40 + 48 + 36 = 124 bytes. Each key has a muxer of its own, so the media header comes out
    // again for every new key.
    EXPECT_EQ(out.nDataLen, 40u + 48u + frame.size()) << "media header with the first frame";
  }
  MuxFramePara ninth = VideoPara(8);
  EXPECT_EQ(Input(h.h, &ninth, frame.data(), uint32_t(frame.size())), IMUX_E_MEMORY);

  // A repeated key reuses its muxer: no second media header.
  MuxFramePara again = VideoPara(3);
  ASSERT_EQ(Input(h.h, &again, frame.data(), uint32_t(frame.size())), IMUX_OK);
  ASSERT_EQ(IMUX_OutputData(h.h, &info, &out), IMUX_OK);
  // 48 + 36 = 84 bytes: the 40-byte media header went out with this key's first frame.
  EXPECT_EQ(out.nDataLen, 48u + frame.size());
  // The one frame put in has been fetched, so a second read finds nothing.
  EXPECT_EQ(IMUX_OutputData(h.h, &info, &out), IMUX_E_NOT_READY);
}

TEST(Imux, StoredKey) {
  Handle h;
  std::vector<uint8_t> frame = BlockFrame();
  // 33 bytes long, so that even the refused length stays inside the array.
  uint8_t key[33] = {1, 2, 3};
  EXPECT_EQ(IMUX_SetEncryptKey(h.h, nullptr, 16), IMUX_E_PARA);
  EXPECT_EQ(IMUX_SetEncryptKey(h.h, key, 0), IMUX_E_PARA);
  EXPECT_EQ(IMUX_SetEncryptKey(h.h, key, 33), IMUX_E_PARA);
  MuxFramePara p = VideoPara(1);
  // The three refused calls must leave no key behind, or this input would fail like the one after
  // the key is stored.
  EXPECT_EQ(Input(h.h, &p, frame.data(), uint32_t(frame.size())), IMUX_OK) << "no key stored";
  ASSERT_EQ(IMUX_SetEncryptKey(h.h, key, 16), IMUX_OK);
  EXPECT_EQ(IMUX_SetEncryptKey(h.h, key, 33), IMUX_E_PARA);
  // The 16-byte key stays: own-format and WAV input now fail.
  EXPECT_EQ(Input(h.h, &p, frame.data(), uint32_t(frame.size())), IMUX_E_SUPPORT);
  MuxFramePara wav = VideoPara(2, IMUX_TARGET_WAV);
  wav.dwAudioCodec = 0x7001;
  EXPECT_EQ(Input(h.h, &wav, frame.data(), uint32_t(frame.size())), IMUX_E_SUPPORT);
}

TEST(Imux, NullHandleAndArguments) {
  MuxFramePara p = VideoPara(1);
  OutData d{};
  MuxOutputInfo info{};
  // The other arguments are valid here, so the null handle alone causes "not ready". Further down,
  // a real handle with a null argument gives a parameter error instead.
  EXPECT_EQ(IMUX_InputData(nullptr, &p, &d), IMUX_E_NOT_READY);
  EXPECT_EQ(IMUX_OutputData(nullptr, &info, &d), IMUX_E_NOT_READY);
  EXPECT_EQ(IMUX_GetFileHeader(nullptr, &d), IMUX_E_NOT_READY);
  IMUX_Destroy(nullptr);
  Handle h;
  EXPECT_EQ(IMUX_InputData(h.h, nullptr, &d), IMUX_E_PARA);
  EXPECT_EQ(IMUX_InputData(h.h, &p, nullptr), IMUX_E_PARA);
  EXPECT_EQ(IMUX_OutputData(h.h, nullptr, &d), IMUX_E_PARA);
  EXPECT_EQ(IMUX_GetIndex(h.h, nullptr), IMUX_E_PARA);
  EXPECT_EQ(IMUX_SetFMP4Para(h.h, nullptr), IMUX_E_PARA);
  // Ending the stream succeeds even though this handle has no muxer yet.
  EXPECT_EQ(IMUX_SetStreamEnd(h.h), IMUX_OK);
  EXPECT_EQ(IMUX_GetVersion(), 0x70331040u);
}

// Records what the manager hands a new muxer.
struct Calls {
  std::vector<std::string> log;
};
// Global because the factory receives nothing but the target and so cannot be handed a log. All
// recording muxers append to it, which also shows the order of calls across muxers.
Calls g_calls;

class RecordingMuxer : public vt::imux::IBaseInterface {
 public:
  explicit RecordingMuxer(uint32_t target) : target_(target) {}
  uint32_t InputData(MuxFramePara*, MuxFrameExtra*, uint8_t*, uint32_t len) override {
    g_calls.log.push_back("input " + std::to_string(len));
    return 0;
  }
  uint32_t GetOutputData(MuxOutputInfo*, uint8_t**, uint32_t*) override { return 0; }
  uint32_t SetStreamEnd() override {
    // Logs the target instead of a bare "end", so that a test can tell which muxer was ended.
    g_calls.log.push_back("end " + std::to_string(target_));
    return 0;
  }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return 0; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return 0; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t len) override {
    g_calls.log.push_back("key " + std::to_string(len));
    return 0;
  }
  uint32_t SetOption(uint32_t code) override {
    g_calls.log.push_back("option " + std::to_string(code));
    // Answering with an error proves that the manager carries on with the remaining settings and
    // still reports success.
    return IMUX_E_SUPPORT;  // results are ignored
  }
  uint32_t SetDetailCallBack(ImuxDetailCallBack, void* user) override {
    g_calls.log.push_back(user ? "detail user" : "detail none");
    return IMUX_E_SUPPORT;
  }
  uint32_t SetFMP4Para(const uint32_t* six) override {
    // The first and last values are enough to show that the six arrive in order.
    g_calls.log.push_back("fmp4 " + std::to_string(six[0]) + "," + std::to_string(six[5]));
    return 0;
  }

 private:
  uint32_t target_;
};

vt::imux::IBaseInterface* CreateRecording(uint32_t target) { return new RecordingMuxer(target); }

// The list is checked by what a new muxer is given. For {5, 3, 5} it grows to 5, then 5, 3; the
// second 5 removes the old entry and is appended, leaving 3, 5. A repeated code therefore needs no
// extra room, even when 16 are stored.
TEST(Imux, OptionList) {
  struct Case {
    const char* name;
    std::vector<uint32_t> given;
    std::vector<uint32_t> want;
    uint32_t last_result;
  } cases[] = {
      {"repeated code moves to the end", {5, 3, 5}, {3, 5}, IMUX_OK},
      {"same code twice toggles once", {5, 5}, {5}, IMUX_OK},
      {"16 codes given again stay 16", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2},
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2}, IMUX_OK},
      {"17th distinct code refused", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, IMUX_E_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::imux::CIMUXManager m(CreateRecording);
    uint32_t last = 0;
    // Keeps the last result only, which in the 17-code case is that of the refused code.
    for (uint32_t code : c.given) last = m.SetOption(code);
    EXPECT_EQ(last, c.last_result);
    g_calls.log.clear();
    ASSERT_EQ(m.GetMuxer(1, IMUX_TARGET_MP4), 0u);
    std::vector<std::string> want;
    for (uint32_t code : c.want) want.push_back("option " + std::to_string(code));
    // The detail callback is passed on after the options even when none was set, so the log ends
    // with this entry.
    want.push_back("detail none");
    EXPECT_EQ(g_calls.log, want);
  }
}

// A new muxer gets options, detail callback and, for target 12 only, the
// fMP4 values; the key goes to the muxer before every input.
TEST(Imux, SettingsReachNewMuxers) {
  vt::imux::CIMUXManager m(CreateRecording);
  int user = 0;
  const uint32_t six[6] = {1, 0, 0, 0, 0, 6};
  ASSERT_EQ(m.SetOption(7), 0u);
  ASSERT_EQ(m.SetDetailCallBack(nullptr, &user), 0u);
  ASSERT_EQ(m.SetFMP4Para(six), 0u);
  uint8_t key[16] = {};
  ASSERT_EQ(m.SetEncryptKey(key, 16), 0u);
  MuxFramePara p{};
  uint8_t data[4] = {};
  g_calls.log.clear();
  p.dwMuxerKey = 1;
  p.dwTargetFormat = IMUX_TARGET_MP4_FRAG;
  ASSERT_EQ(m.InputData(&p, nullptr, data, 4), 0u);
  p.dwMuxerKey = 2;
  p.dwTargetFormat = IMUX_TARGET_MP4;
  ASSERT_EQ(m.InputData(&p, nullptr, data, 4), 0u);
  // The target field still says MP4 from the previous input, but the key decides: the muxer made
  // for target 12 is used again. No options are replayed, and the log later still has "end 12".
  p.dwMuxerKey = 1;
  ASSERT_EQ(m.InputData(&p, nullptr, data, 4), 0u);
  // Reaches both muxers, in the order in which they were created.
  ASSERT_EQ(m.SetStreamEnd(), 0u);
  const std::vector<std::string> want = {
      "option 7", "detail user", "fmp4 1,6", "key 16", "input 4",  // target 12
      "option 7", "detail user", "key 16", "input 4",              // target 5
      "key 16", "input 4",                                          // key 1 again
      "end 12", "end 5"};
  EXPECT_EQ(g_calls.log, want);
}

// A muxer that writes into its frames may use the promised room behind the
// data; the manager's stand-in for a missing MFI inner frame must have it too.
class GrowingMuxer : public vt::imux::IBaseInterface {
 public:
  uint32_t InputData(MuxFramePara* p, MuxFrameExtra*, uint8_t* data, uint32_t len) override {
    if (len != 8 || std::memcmp(data, "NULLDATA", 8) != 0) return IMUX_E_PARA;
    // Fills the whole promised room behind the 8 bytes, so the manager's buffer must hold at least
    // 8 + `IMUX_FRAME_SPARE` bytes. A shorter one would be overrun here.
    if (IMUX_WritesIntoFrame(p)) std::memset(data + len, 0xEE, IMUX_FRAME_SPARE);
    return 0;
  }
  uint32_t GetOutputData(MuxOutputInfo*, uint8_t**, uint32_t*) override { return 0; }
  uint32_t SetStreamEnd() override { return 0; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return 0; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return 0; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return 0; }
};

TEST(Imux, NullDataLeavesRoomForWritersBehindIt) {
  auto create = [](uint32_t) -> vt::imux::IBaseInterface* { return new GrowingMuxer(); };
  for (uint32_t target : {uint32_t(IMUX_TARGET_FLV), uint32_t(IMUX_TARGET_FLV_ENHANCED), uint32_t(IMUX_TARGET_PS)}) {
    SCOPED_TRACE(target);
    std::unique_ptr<vt::imux::CIMUXManager> m(new vt::imux::CIMUXManager(create));
    MuxFramePara p{};
    p.dwTargetFormat = target;
    p.dwMfiVersion = 2;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m->InputData(&p, nullptr, nullptr, IMUX_NULL_DATA_LEN), 0u);
  }
}

// Operations a class does not implement answer "unsupported".
TEST(Imux, BaseDefaults) {
  // Overrides just what a muxer has to provide to be instantiated; the operations called below
  // fall through to the base class.
  class Minimal : public vt::imux::IBaseInterface {
    uint32_t InputData(MuxFramePara*, MuxFrameExtra*, uint8_t*, uint32_t) override { return 0; }
    uint32_t GetOutputData(MuxOutputInfo*, uint8_t**, uint32_t*) override { return 0; }
    uint32_t SetStreamEnd() override { return 0; }
    uint32_t GetIndex(uint8_t**, uint32_t*) override { return 0; }
    uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return 0; }
    uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return 0; }
  } r;
  vt::imux::IBaseInterface& b = r;
  uint32_t six[6] = {};
  EXPECT_EQ(b.SetFMP4Para(six), IMUX_E_SUPPORT);
  EXPECT_EQ(b.BuildSegmentIndex(), IMUX_E_SUPPORT);
  EXPECT_EQ(b.SetDetailCallBack(nullptr, nullptr), IMUX_E_SUPPORT);
  EXPECT_EQ(b.Seek(nullptr), IMUX_E_SUPPORT);
}

}  // namespace
