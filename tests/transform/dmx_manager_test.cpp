// The demux manager against a scripted IDemux and a recording IMux: option
// codes and create records, the input buffer, the three feeding loops, frame
// records, the multi-frame split, the road without the muxer, flush at stop,
// settings replayed at creation, and the dump files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CError.h"
#include "DMXManager.h"
#include "bitstream/byte_io.h"
#include "fake_idmx.h"
#include "fake_imux.h"
#include "files.h"
#include "mx_test_util.h"
#include "peer.h"
#include "vl_dumpfile.h"

using fake_idmx::Step;
using Bytes = std::vector<uint8_t>;

namespace {

MediaInfoHeader Hdr(uint16_t sys, uint16_t video = VIDEO_H264, uint16_t audio = AUDIO_AAC) {
  return mxtest::Header(sys, video, audio);
}

// An older 40-byte header with its magic and the audio codec at offset 32.
MediaInfoHeader OldHdr(const char* magic, uint16_t audio) {
  MediaInfoHeader h;
  // Everything but the magic, the codec and the marker byte stays zero. The codec takes bytes 32
  // and 33, so a reader that took four bytes there would pick up the 0x5A at 34 and miss the
  // expected codec.
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, magic, 4);
  uint8_t* p = reinterpret_cast<uint8_t*>(&h);
  vt::StoreLE16(p + VELTRA_OLD_HEADER_OFF_AUDIO_CODEC, audio);
  p[34] = 0x5A;  // whatever follows the codec field
  return h;
}

// The record is placed at entry 3, behind three zeroed entries, so it has to be found by its kind
// and not by being first. Only its address is stored, so the caller keeps the InspectConfig alive
// through the Config calls.
ConfigInfo Cfg(uint32_t flags, InspectConfig* inspect = nullptr) {
  ConfigInfo c;
  std::memset(&c, 0, sizeof(c));
  c.dwFlags = flags;
  if (inspect != nullptr) {
    c.stEntry[3].dwKind = CONFIG_ENTRY_INSPECT;
    c.stEntry[3].pRecord = inspect;
  }
  return c;
}

// With consume at -1 the step takes all bytes it is given. The stamp is set twice, in milliseconds
// for the video record and as nTimeStamp in 45 ticks per millisecond: 40 ms gives 1800.
Step Video(uint32_t type, uint32_t ts_ms, Bytes bytes, GlobalTime16 t = GlobalTime16{}, int64_t consume = -1) {
  Step s = fake_idmx::FrameStep(VIDEO_H264, std::move(bytes), 0, consume);
  s.info.stVideo.nFrameType = type;
  s.info.stVideo.nTimeStampMs = ts_ms;
  s.info.stVideo.wWidth = 320;
  s.info.stVideo.wHeight = 240;
  s.info.stVideo.fFrameRate = 25.0f;
  s.info.nTimeStamp = ts_ms * 45;
  s.info.stAbsTime = t;
  s.info.byTimeFromStream = 1;
  return s;
}

// A P-frame that takes the bytes given; out is the code of IDMX_OutputData.
Step PFrame(int64_t consume, uint32_t out = 0) {
  // The input call itself succeeds here; a non-zero out makes the following IDMX_OutputData fail,
  // which lets a test tell the two failures apart.
  Step s = Video(FRAME_TYPE_P, 40, Bytes(32, 0x11), GlobalTime16{}, consume);
  s.out_code = out;
  return s;
}

Step Audio(uint32_t codec, Bytes bytes, uint32_t rate, uint16_t channels) {
  Step s = fake_idmx::FrameStep(codec, std::move(bytes));
  s.info.stAudio.nSampleRate = rate;
  s.info.stAudio.wChannels = channels;
  s.info.stAudio.nTimeStamp = 20;
  return s;
}

// A step without a frame: the input call answers the code and takes consume bytes, or all of them
// at -1. Code and byte count are independent, so an error can still move the read position.
Step Code(uint32_t code, int64_t consume = -1) {
  Step s;
  s.in_code = code;
  s.consume = consume;
  return s;
}

// The codes come in the order of the calls and pile up across handles until the fake is reset or
// its calls are cleared.
std::vector<uint32_t> OptionCodes() {
  std::vector<uint32_t> v;
  for (const auto* c : fake_idmx::CallsOf("IDMX_SetOption")) v.push_back(c->value);
  return v;
}

// The pointers lead into the fake's own records and must not be used after a Reset or a clear of
// its calls. Inputs also counts the header that some formats feed at creation, before the caller's
// first bytes.
std::vector<const fake_idmx::Call*> Inputs() { return fake_idmx::CallsOf("IDMX_InputData"); }
std::vector<const fake_imux::Call*> Muxed() { return fake_imux::CallsOf("IMUX_InputData_Ex"); }

// A demux side set up as the transform proxy does it (Config before and after
// InitDemux), connected to a started mux side for a PS target, and started.
struct Rig {
  // The header is a member because TransInfo carries its address. It stands before both managers,
  // so it is destroyed after them.
  MediaInfoHeader header{};
  ConfigInfo config{};
  CMXManager pack;
  CDMXManager dmx;  // destroyed first: its stop flushes into the mux side

  // With connect false there is no mux side, and a frame would fail for want of one; that form is
  // for tests that only look at creation. The expectations here report a failed setup but do not
  // stop the test.
  explicit Rig(MediaInfoHeader h, ConfigInfo cfg = Cfg(0), bool connect = true, uint32_t rtmp = 0)
      : header(h), config(cfg) {
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    t.pMediaHeader = reinterpret_cast<uint8_t*>(&header);
    t.dwRtmpAggregate = rtmp;
    EXPECT_EQ(dmx.Config(&config), 0u);
    EXPECT_EQ(dmx.InitDemux(&header, &t), 0u);
    EXPECT_EQ(dmx.Config(&config), 0u);
    if (connect) {
      pack.Config(&config);
      EXPECT_EQ(mxtest::Start(pack, SYSTEM_PS, header), 0u);
      dmx.SetMuxManager(&pack);
    }
    // Input is answered with VELTRA_E_STOP while the status is stopped, and Stop brings that state
    // back, so tests that go on after a Stop set the status again.
    dmx.SetStatus(VL_TRANS);
  }
  // The cast only meets the signature of InputData; several tests compare d with what the demuxer
  // got after the call.
  uint32_t Feed(const Bytes& d) { return dmx.InputData(STREAM_DATA, const_cast<uint8_t*>(d.data()), d.size()); }
};

// Steps are appended, not replaced, and each input call of the demuxer uses up one. For RTP, RTPJT
// and the old headers the first step is spent on the header fed at creation, so their scripts
// start with a step for it.
void Script(std::vector<Step> steps) {
  for (auto& s : steps) fake_idmx::S().script.push_back(std::move(s));
}

class Dmx : public ::testing::Test {
 protected:
  // GoogleTest runs this once for each test, so tests that loop over a table call it again for
  // every row to keep calls, scripts and codes of one row out of the next.
  void SetUp() override {
    fake_idmx::Reset();
    fake_imux::Reset();
  }
};

// The values wrap at 256. Different start values keep two buffers apart, so bytes copied from the
// wrong one or to the wrong place are noticed.
Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// ---- configuration and creation ------------------------------------------------

TEST_F(Dmx, ConfigGivesOptionCodesOnceAndClampsTheBuffer) {
  // Sizes: no entry gives 0x200000, 0x1000 is raised to 0x80000, 0xFFFFFFFF is cut to 0xC00000,
  // and 0x80001 stays as it is. Modes: flag 0x2 gives 8 and flag 0x8 gives 6; with both (0x000A)
  // both codes go out, 8 first, and the later 6 is the mode kept. Code 2 from flag 0x2000 leaves
  // the mode alone.
  struct Row {
    uint32_t flags;
    uint32_t buffer_word;  // 0: no inspection entry
    uint32_t size;
    std::vector<uint32_t> codes;
    uint32_t mode;
  } rows[] = {
      {0x2002, 0, 0x200000, {8, 2}, 8},
      {0x0008, 0x1000, 0x80000, {6}, 6},
      {0x000A, 0x300000, 0x300000, {8, 6}, 6},
      {0x8510, 0xFFFFFFFF, 0xC00000, {1, 0x100, 4, 1}, 0},
      {0, 0x80001, 0x80001, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    SetUp();
    CDMXManager m;
    InspectConfig ic{};
    ic.dwBufferSize = r.buffer_word;
    ConfigInfo c = Cfg(r.flags, r.buffer_word ? &ic : nullptr);
    MediaInfoHeader h = Hdr(SYSTEM_TS);
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    m.Config(&c);
    m.InitDemux(&h, &t);
    m.Config(&c);  // the second call must not give the codes again
    EXPECT_EQ(m.GetBufferSize(), r.size);
    EXPECT_EQ(m.GetOptionMode(), r.mode);
    m.SetStatus(VL_TRANS);
    uint8_t b = 0x47;
    // The options are held back until the first input creates the demuxer, so the codes can only
    // be read after this call.
    ASSERT_EQ(m.InputData(0, &b, 1), 0u);
    EXPECT_EQ(OptionCodes(), r.codes);
  }
}

TEST_F(Dmx, CapacityCodesWaitForTheHandleAndAFlagWordZeroDropsThem) {
  // Flag 0x2000 stands for code 2. The capacity call is answered with an error for lack of a
  // handle, yet its value is kept and goes out behind the 2 when the first input creates one.
  Rig g(Hdr(SYSTEM_TS), Cfg(0x2000));
  EXPECT_EQ(g.dmx.EnableCapacity(4), VELTRA_E_MODULE);  // no handle yet
  EXPECT_EQ(g.dmx.GetOptionMode(), 4u);
  ASSERT_EQ(g.Feed(Bytes(10, 0x47)), 0u);
  EXPECT_EQ(OptionCodes(), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(g.dmx.EnableCapacity(6), 0u);  // applied at once
  EXPECT_EQ(OptionCodes(), (std::vector<uint32_t>{2, 4, 6}));

  // Stop frees the handle, so the next input creates a new one and would replay 2 and 6. The zero
  // flag word must wipe both kinds of code; the calls are cleared below so that codes of the first
  // handle do not count.
  g.dmx.Stop();
  ConfigInfo zero = Cfg(0);
  g.dmx.Config(&zero);
  g.dmx.SetStatus(VL_TRANS);
  fake_idmx::S().calls.clear();
  ASSERT_EQ(g.Feed(Bytes(10, 0x47)), 0u);
  EXPECT_TRUE(OptionCodes().empty());
}

TEST_F(Dmx, CreateRecordPerSource) {
  // The two tracks must end up in the create record as pairs of codec and payload type, H.264 with
  // 96 and G.711 A-law with 8. The four extra bytes of the video track become the parameter sets.
  SdpSessionInfo sdp{};
  sdp.nTrackCount = 2;
  sdp.track_info[0] = {1, VIDEO_H264, 96, 90000, 0, 0, 0, 4, {0, 0, 1, 0x67}};
  sdp.track_info[1] = {2, AUDIO_G711A, 8, 8000, 1, 0, 0, 0, {}};
  uint8_t key[16] = {1};
  // Each row is one create record. The plain flags are 0x0A, or 0x08 for RTP. Mode 6 adds 0x10,
  // mode 8 adds 0x04, no-pack adds 0x01, and a decrypt key takes 0x08 away. SkipErrorData(0)
  // removes the 0x04 of mode 8 for PS (0x0E to 0x0A) but adds 0x02 for RTP (0x08 to 0x0A). The two
  // old headers differ in their video codec, 1 or 3, which only the magic can decide.
  struct Row {
    const char* name;
    MediaInfoHeader h;
    std::function<void(CDMXManager&)> setup;
    ConfigInfo cfg;
    uint32_t sys, video, audio, flags, count, one_packet;
    uint32_t rtmp;
  } rows[] = {
      {"ps", Hdr(SYSTEM_PS), nullptr, Cfg(0), 2, 0x100, 0x2001, 0x0A, 1, 0, 0},
      {"ts", Hdr(SYSTEM_TS, VIDEO_H265), nullptr, Cfg(0), 3, 5, 0x2001, 0x0A, 0, 0, 0},
      {"4qvz", OldHdr("4QVZ", 0x7110), nullptr, Cfg(0), 1, 1, 0x7110, 0x0A, 0, 0, 0},
      {"4msq", OldHdr("4MSQ", 0x2000), nullptr, Cfg(0), 1, 3, 0x2000, 0x0A, 0, 0, 0},
      {"rtp", Hdr(SYSTEM_RTP), nullptr, Cfg(0), 4, 0x100, 0x2001, 0x08, 0, 1, 0},
      {"rtp sdp", Hdr(SYSTEM_RTP), [&](CDMXManager& m) { m.SetRTPSessionInfo(&sdp); }, Cfg(0), 4, 0x100,
       0x2001, 0x08, 2, 1, 0},
      {"mp4 front", Hdr(SYSTEM_MPEG4_FRONT_INDEX), nullptr, Cfg(0), 5, 0x100, 0x2001, 0x0A, 0, 0, 0},
      {"rtmp", Hdr(TRANS_SYSTEM_RTMP), nullptr, Cfg(0), 13, 0x100, 0x2001, 0x0A, 3, 0, 3},
      {"flv enhanced", Hdr(TRANS_SYSTEM_FLV_ENHANCED, VIDEO_H265), nullptr, Cfg(0x2), 10, 5, 0x2001, 0x0E, 0, 0, 0},
      {"ps mode 6", Hdr(SYSTEM_PS), nullptr, Cfg(0x8), 2, 0x100, 0x2001, 0x1A, 1, 0, 0},
      {"ps mode 8", Hdr(SYSTEM_PS), nullptr, Cfg(0x2), 2, 0x100, 0x2001, 0x0E, 1, 0, 0},
      {"ps mode 8 skip", Hdr(SYSTEM_PS), [](CDMXManager& m) { m.SkipErrorData(0); }, Cfg(0x2), 2, 0x100, 0x2001,
       0x0A, 1, 0, 0},
      {"ps key", Hdr(SYSTEM_PS), [&](CDMXManager& m) { m.SetDecryptKey(DECRYPT_AES128, key, 128); }, Cfg(0), 2,
       0x100, 0x2001, 0x02, 1, 0, 0},
      {"ps no pack", Hdr(SYSTEM_PS), [](CDMXManager& m) { m.SetNoPackFlag(1); }, Cfg(0), 2, 0x100, 0x2001, 0x0B,
       1, 0, 0},
      {"rtp skip", Hdr(SYSTEM_RTP), [](CDMXManager& m) { m.SkipErrorData(0); }, Cfg(0), 4, 0x100, 0x2001, 0x0A, 0,
       1, 0},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    CDMXManager m;
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    t.dwRtmpAggregate = r.rtmp;
    m.Config(&r.cfg);
    m.InitDemux(&r.h, &t);
    m.Config(&r.cfg);
    // These settings have to be made after the configuration and before the first input, because
    // the create record is built once, when that input arrives.
    if (r.setup) r.setup(m);
    m.SetStatus(VL_TRANS);
    // Twelve bytes are the length of a plain RTP header; 0x80 is version 2 and 96 the payload
    // type, so the same bytes pass as a packet in the RTP rows.
    uint8_t b[12] = {0x80, 96};
    ASSERT_EQ(m.InputData(0, b, sizeof(b)), 0u);
    const IdmxCreatePara& p = fake_idmx::S().para;
    EXPECT_EQ(p.nSystemFormat, r.sys);
    EXPECT_EQ(p.nVideoCodec, r.video);
    EXPECT_EQ(p.nAudioCodec, r.audio);
    EXPECT_EQ(p.nFlags, r.flags);
    EXPECT_EQ(p.unCountOrPath.nValue, r.count);
    EXPECT_EQ(p.nOnePacket, r.one_packet);
    // For MP4 the first word of the stream table carries the size of the input buffer and no
    // codec.
    if (r.sys == SYSTEM_MPEG4) {
      EXPECT_EQ(vt::LoadLE32(p.abyStreamTable), m.GetBufferSize());
    }
    // Only the row with session information has a count of 2 for RTP, so only there does the table
    // hold codec and payload type pairs of 8 bytes each.
    if (r.count == 2 && r.sys == SYSTEM_RTP) {
      EXPECT_EQ(vt::LoadLE32(p.abyStreamTable), VIDEO_H264);
      EXPECT_EQ(vt::LoadLE32(p.abyStreamTable + 4), 96u);
      EXPECT_EQ(vt::LoadLE32(p.abyStreamTable + 8), uint32_t(AUDIO_G711A));
      EXPECT_EQ(vt::LoadLE32(p.abyStreamTable + 12), 8u);
      ASSERT_EQ(p.nParamSetLen, 4u);
    }
  }
}

TEST_F(Dmx, HeaderFedAtCreationByRtpOwnFormatAndRtpJt) {
  // PS gets no header input. RTP and the old header get the 40 header bytes as an input of their
  // own before the data, and RTPJT gets 44, the same 40 behind a 4-byte little-endian length.
  struct Row {
    MediaInfoHeader h;
    size_t header_len;  // 0: no header input
  } rows[] = {
      {Hdr(SYSTEM_PS), 0}, {Hdr(SYSTEM_RTP), 40}, {OldHdr("4QVZ", 0), 40}, {Hdr(SYSTEM_RTPJT), 44},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.h.wSystemFormat);
    SetUp();
    CDMXManager m;
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    m.InitDemux(&r.h, &t);
    m.SetStatus(VL_TRANS);
    uint8_t b[16] = {0x80, 96};
    ASSERT_EQ(m.InputData(0, b, sizeof(b)), 0u);
    auto in = Inputs();
    ASSERT_EQ(in.size(), r.header_len ? 2u : 1u);
    if (r.header_len == 0) continue;
    ASSERT_EQ(in[0]->data.size(), r.header_len);
    const uint8_t* hp = in[0]->data.data() + (r.header_len == 44 ? 4 : 0);
    if (r.header_len == 44) {
      EXPECT_EQ(vt::LoadLE32(in[0]->data.data()), 40u);
    }
    EXPECT_EQ(std::memcmp(hp, &r.h, 40), 0);
  }
  // A refused header frees the handle again.
  SetUp();
  CDMXManager m;
  MediaInfoHeader h = Hdr(SYSTEM_RTP);
  TransInfo t = mxtest::Trans(SYSTEM_PS);
  m.InitDemux(&h, &t);
  m.SetStatus(VL_TRANS);
  // The step is met by the header input, the first one after creation, so the call fails before
  // the packet is fed. The fake's count of live handles proves that the handle was destroyed and
  // not just forgotten.
  Script({Code(IDMX_E_KEY)});
  uint8_t b[16] = {0x80};
  EXPECT_EQ(m.InputData(0, b, sizeof(b)), VELTRA_E_DECRYPT);
  EXPECT_FALSE(m.HasDemux());
  EXPECT_EQ(fake_idmx::S().live, 0);
}

TEST_F(Dmx, StartTimeKeyAndLocalClockReplayedAtEachCreation) {
  Rig g(Hdr(SYSTEM_PS));
  GlobalTime gt = {2024, 5, 6, 12, 30, 15, 250, 1};
  ASSERT_EQ(g.dmx.SetGlobalTime(&gt), 0u);
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  // 192 bits are accepted for AES-256: 24 key bytes are copied and the rest is filled with zeros,
  // but the demuxer is told 256 bits.
  ASSERT_EQ(g.dmx.SetDecryptKey(DECRYPT_AES256, key, 192), 0u);
  // Run 0 works on the first handle, run 1 on the one created after Stop. Nothing is set again in
  // between, so the second run passes only if time, key and local clock are kept outside the
  // handle. The calls are cleared in each run so that one call means one for each creation.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fake_idmx::S().calls.clear();
    ASSERT_EQ(g.Feed(Bytes(8, 0)), 0u);
    const GlobalTime16& st = fake_idmx::S().start_time;
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 5);
    EXPECT_EQ(st.wDay, 6);
    EXPECT_EQ(st.wHour, 12);
    EXPECT_EQ(st.wMinute, 30);
    EXPECT_EQ(st.wSecond, 15);
    EXPECT_EQ(st.wMilliseconds, 250);
    EXPECT_EQ(fake_idmx::CallsOf("IDMX_EnableLocalTime").size(), 1u);
    auto k = fake_idmx::CallsOf("IDMX_SetDecryptKey");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0]->value, 256u);
    EXPECT_EQ(k[0]->value2, uint32_t(IDMX_KEY_AES256));
    EXPECT_EQ(std::memcmp(fake_idmx::S().key.data(), key, 24), 0);
    EXPECT_EQ(fake_idmx::S().key[24], 0);  // zero-padded to 32 bytes
    g.dmx.Stop();
    EXPECT_EQ(g.Feed(Bytes(8, 0)), VELTRA_E_STOP);
    g.dmx.SetStatus(VL_TRANS);
  }
}

TEST_F(Dmx, WithoutStartTimeTheLocalTimeStartsAllButRtpJt) {
  for (uint16_t sys : {uint16_t(SYSTEM_PS), uint16_t(SYSTEM_RTPJT)}) {
    SCOPED_TRACE(sys);
    SetUp();
    Rig g(Hdr(sys), Cfg(0), false);
    CDMXManager& m = g.dmx;
    // The clock is read just before the input that creates the demuxer. Only year and month are
    // compared, so the test can fail by chance only if the month changes between the two readings.
    // tm_year counts from 1900 and tm_mon from 0.
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    uint8_t b[8] = {};
    ASSERT_EQ(m.InputData(0, b, sizeof(b)), 0u);
    if (sys == SYSTEM_RTPJT) {
      EXPECT_FALSE(fake_idmx::S().start_time_set);
      continue;
    }
    ASSERT_TRUE(fake_idmx::S().start_time_set);
    EXPECT_EQ(fake_idmx::S().start_time.wYear, lt.tm_year + 1900);
    EXPECT_EQ(fake_idmx::S().start_time.wMonth, lt.tm_mon + 1);
    EXPECT_EQ(fake_idmx::S().start_time.wMilliseconds, 0);
  }
}

TEST_F(Dmx, DecryptKeyRows) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
  // One bit above the limit, 129 or 257, is refused, and so is an encryption type. Shorter keys
  // are taken: 64 bits copy 8 bytes and are passed on as a 128-bit key. DECRYPT_NONE succeeds
  // without setting a key. After a refusal the stream still starts, only without a key.
  struct Row {
    uint32_t type, bits, ret;
    bool set;
    uint32_t kept_bits, mode, bytes;
  } rows[] = {
      {DECRYPT_AES128_ALT, 128, 0, true, 128, 1, 16}, {DECRYPT_AES128, 129, VELTRA_E_PARA, false, 0, 0, 0},
      {DECRYPT_AES256, 192, 0, true, 256, 2, 24},     {DECRYPT_AES256, 257, VELTRA_E_PARA, false, 0, 0, 0},
      {DECRYPT_AES128, 64, 0, true, 128, 1, 8},       {ENCRYPT_AES128, 128, VELTRA_E_PARA, false, 0, 0, 0},
      {DECRYPT_NONE, 128, 0, false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type * 1000 + r.bits);
    SetUp();
    Rig g(Hdr(SYSTEM_PS), Cfg(0), false);
    CDMXManager& m = g.dmx;
    EXPECT_EQ(m.SetDecryptKey(r.type, key, r.bits), r.ret);
    uint8_t b = 0;
    ASSERT_EQ(m.InputData(0, &b, 1), 0u);
    auto k = fake_idmx::CallsOf("IDMX_SetDecryptKey");
    ASSERT_EQ(k.size(), r.set ? 1u : 0u);
    if (!r.set) continue;
    EXPECT_EQ(k[0]->value, r.kept_bits);
    EXPECT_EQ(k[0]->value2, r.mode);
    // The source key has no zero byte, so copying more than r.bytes would show at once in the part
    // that must be zero.
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(fake_idmx::S().key[i], i < r.bytes ? key[i] : 0) << i;
  }
  CDMXManager m;
  EXPECT_EQ(m.SetDecryptKey(DECRYPT_AES128, nullptr, 128), VELTRA_E_PARA);
}

TEST_F(Dmx, SessionParameterSetsAndCameraMark) {
  // 1024 bytes of parameter sets are the most that is accepted. At 1025 the call is refused,
  // nothing of the session is kept, and input still works. A camera mark of 130 is passed on as 1.
  struct Row {
    uint32_t extra_len;
    uint32_t camera;
    uint32_t ret;
  } rows[] = {{300, 0, 0}, {1024, 130, 0}, {1025, 0, VELTRA_E_PARA}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.extra_len);
    SetUp();
    CDMXManager m;
    MediaInfoHeader h = Hdr(SYSTEM_RTP);
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    m.InitDemux(&h, &t);
    SdpSessionInfo s{};
    s.nTrackCount = 1;
    s.track_info[0].nKind = 1;
    s.track_info[0].nCodec = VIDEO_H264;
    s.track_info[0].nCameraMark = r.camera;
    s.track_info[0].extra_len = r.extra_len;
    // Steps of 7 go through all 256 byte values before they repeat, so a copy that is cut or
    // shifted does not match by accident.
    for (uint32_t i = 0; i < sizeof(s.track_info[0].extra); ++i) s.track_info[0].extra[i] = uint8_t(i * 7);
    EXPECT_EQ(m.SetRTPSessionInfo(&s), r.ret);
    m.SetStatus(VL_TRANS);
    uint8_t b[12] = {0x80};
    ASSERT_EQ(m.InputData(0, b, sizeof(b)), 0u);
    const IdmxCreatePara& p = fake_idmx::S().para;
    if (r.ret != 0) {
      EXPECT_EQ(p.nParamSetLen, 0u);
      continue;
    }
    ASSERT_EQ(p.nParamSetLen, r.extra_len);
    EXPECT_EQ(std::memcmp(p.pbyParamSets, s.track_info[0].extra, r.extra_len), 0);
    EXPECT_EQ(p.nCameraMark, r.camera == 130 ? 1u : 0u);
  }
}

// ---- input buffer --------------------------------------------------------------------

TEST_F(Dmx, BufferEdge) {
  // 0x80000 is also the lower limit of the size, so it is used unchanged. RTPJT puts a 4-byte
  // length before the packet in the same buffer: a packet of size - 4 just fits and one of size -
  // 3 does not.
  InspectConfig ic{};
  ic.dwBufferSize = 0x80000;
  const uint32_t size = 0x80000;
  struct Row {
    uint16_t sys;
    uint32_t len;
    uint32_t ret;
  } rows[] = {
      {SYSTEM_PS, size, 0},       {SYSTEM_PS, size + 1, VELTRA_E_OVERFLOW},
      {SYSTEM_RTP, size, 0},      {SYSTEM_RTP, size + 1, VELTRA_E_OVERFLOW},
      {SYSTEM_RTPJT, size - 4, 0}, {SYSTEM_RTPJT, size - 3, VELTRA_E_OVERFLOW},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sys * 10 + r.ret);
    SetUp();
    CDMXManager m;
    MediaInfoHeader h = Hdr(r.sys);
    TransInfo t = mxtest::Trans(SYSTEM_PS);
    ConfigInfo c = Cfg(0, &ic);
    m.Config(&c);
    m.InitDemux(&h, &t);
    m.SetStatus(VL_TRANS);
    Bytes d = Seq(r.len);
    // The header of the RTP formats is fed when the handle is created, which happens before the
    // length is checked, so it is counted even in rows where the data are refused.
    const size_t header_inputs = r.sys == SYSTEM_PS ? 0 : 1;
    EXPECT_EQ(m.InputData(0, d.data(), r.len), r.ret);
    auto in = Inputs();
    ASSERT_EQ(in.size(), header_inputs + (r.ret == 0 ? 1 : 0));
    if (r.ret != 0) continue;
    const Bytes& got = in.back()->data;
    const size_t off = r.sys == SYSTEM_RTPJT ? 4 : 0;
    ASSERT_EQ(got.size(), r.len + off);
    if (off) {
      EXPECT_EQ(vt::LoadLE32(got.data()), r.len);
    }
    EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin() + off));
  }
}

TEST_F(Dmx, UnreadBytesMoveToTheFrontWhenNeeded) {
  InspectConfig ic{};
  ic.dwBufferSize = 0x80000;
  Rig g(Hdr(SYSTEM_TS), Cfg(0, &ic));
  // 0x60000 bytes are written and 0x50000 taken, which leaves 0x10000 unread. The 0x30000 bytes
  // that follow would end at 0x90000, beyond the 0x80000 buffer, so the unread ones move to the
  // front and the write position becomes 0x40000.
  Bytes a = Seq(0x60000, 1);
  Script({Code(IDMX_E_NEED_MORE, 0x50000)});
  ASSERT_EQ(g.Feed(a), 0u);
  EXPECT_EQ(g.dmx.GetReadPos(), 0x50000u);
  Bytes b = Seq(0x30000, 7);
  // Nothing taken of the unread bytes and the first new ones: the demuxer
  // gets them again with every new byte behind them.
  Script({Code(IDMX_E_NEED_MORE, 0), Code(IDMX_E_NEED_MORE, 0)});
  ASSERT_EQ(g.Feed(b), 0u);
  EXPECT_EQ(g.dmx.GetReadPos(), 0u);
  EXPECT_EQ(g.dmx.GetWritePos(), 0x40000u);
  const Bytes& got = Inputs().back()->data;
  ASSERT_EQ(got.size(), 0x40000u);
  EXPECT_TRUE(std::equal(a.begin() + 0x50000, a.end(), got.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 0x10000));
  // Unread plus new above the size is refused and changes nothing.
  Bytes c(0x40001, 0);
  // 0x40000 unread plus 0x40001 new is one byte more than the buffer holds even after moving. The
  // refusal must come before anything is moved or copied.
  EXPECT_EQ(g.Feed(c), VELTRA_E_OVERFLOW);
  EXPECT_EQ(g.dmx.GetWritePos(), 0x40000u);
  EXPECT_EQ(g.dmx.ClearBuffer(), 0u);
  EXPECT_EQ(g.dmx.GetWritePos(), 0u);
  EXPECT_EQ(fake_idmx::CallsOf("IDMX_Reset").back()->value, 2u);
}

TEST_F(Dmx, NewBytesBehindUnreadOnesAreReadWhereTheyLieOnceTheUnreadAreTaken) {
  // The first call leaves 10 bytes unread; the second call's bytes follow
  // them. Offsets count in that stream, unread bytes first.
  const uint32_t bridge = DMX_INPUT_BRIDGE;
  // Offsets here count from the first unread byte, so offset 10 is the first byte of the second
  // call. The demuxer first gets the 10 unread bytes joined with a bridge of new ones. Once it has
  // taken the 10, it can read the rest in the caller's memory without a copy.
  struct Range {
    uint32_t from, size;
    bool in_place;  // lies in the caller's bytes
  };
  // Second row: 110 bytes are taken, so reading goes on in place at 110 with 20010 - 110 = 19900
  // bytes. Third row: a frame takes 30, the rest of the bridge is offered once more, and only when
  // nothing is taken of it do the 19980 bytes in place follow. Fourth row: 5 of the 10 old bytes
  // remain, so the rest must be copied behind them; 5 and 7 taken leave 19998.
  struct Row {
    const char* name;
    size_t len;                  // the second call
    std::vector<Step> steps;     // what the demuxer takes of it
    std::vector<Range> ranges;   // what the demuxer is given
    size_t held;                 // bytes of the stream left unread
  } rows[] = {
      {"unread taken with the bridge", 20000,
       {Code(IDMX_E_NEED_MORE, 10 + bridge), Code(IDMX_E_NEED_MORE, 20000 - bridge - 50)},
       {{0, 10 + bridge, false}, {10 + bridge, 20000 - bridge, true}}, 50},
      {"unread and part of the bridge taken", 20000, {Code(IDMX_E_NEED_MORE, 110), Code(IDMX_E_NEED_MORE)},
       {{0, 10 + bridge, false}, {110, 19900, true}}, 0},
      {"a frame taken with the bridge", 20000,
       {PFrame(30), Code(IDMX_E_NEED_MORE, 0), Code(IDMX_E_NEED_MORE, 0)},
       {{0, 10 + bridge, false}, {30, bridge - 20, false}, {30, 19980, true}}, 19980},
      {"unread not taken with the bridge", 20000, {Code(IDMX_E_NEED_MORE, 5), Code(IDMX_E_NEED_MORE, 7)},
       {{0, 10 + bridge, false}, {5, 20005, false}}, 19998},
      {"a call no longer than the bridge", bridge, {Code(IDMX_E_NEED_MORE, 4)}, {{0, 10 + bridge, false}},
       bridge + 6},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Rig g(Hdr(SYSTEM_TS));
    const Bytes a = Seq(100, 3);
    Script({Code(IDMX_E_NEED_MORE, 90)});
    ASSERT_EQ(g.Feed(a), 0u);
    const Bytes b = Seq(r.len, 11);
    // This is the stream as the demuxer should see it: the 10 bytes left of the first call, then
    // the whole second call.
    Bytes stream(a.end() - 10, a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    const size_t before = Inputs().size();
    Script(std::move(r.steps));
    ASSERT_EQ(g.Feed(b), 0u);
    const auto in = Inputs();
    ASSERT_EQ(in.size() - before, r.ranges.size());
    for (size_t i = 0; i < r.ranges.size(); ++i) {
      SCOPED_TRACE(i);
      const fake_idmx::Call& c = *in[before + i];
      const Range& want = r.ranges[i];
      ASSERT_EQ(c.size, want.size);
      // The address shows whether the bytes were copied: it lies inside b only when the demuxer
      // was given the caller's own memory.
      EXPECT_EQ(c.ptr >= b.data() && c.ptr < b.data() + b.size(), want.in_place);
      EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), stream.begin() + want.from));
    }
    // Positions as with the whole call copied behind the unread bytes.
    EXPECT_EQ(g.dmx.GetWritePos(), 100 + r.len);
    // The position has to advance over bytes read in place as well, although they never went
    // through the buffer on their way to the demuxer.
    EXPECT_EQ(g.dmx.GetReadPos(), 100 + r.len - r.held);
    // The bytes left unread lead the next call's range.
    const Bytes c = Seq(8, 200);
    // Taking nothing makes the fake record the full range offered, which is the r.held bytes
    // followed by the 8 new ones. Bytes left unread in the caller's memory must have been saved
    // before that call returned.
    Script({Code(IDMX_E_NEED_MORE, 0)});
    ASSERT_EQ(g.Feed(c), 0u);
    Bytes next(stream.end() - static_cast<long>(r.held), stream.end());
    next.insert(next.end(), c.begin(), c.end());
    EXPECT_TRUE(Inputs().back()->data == next);
  }
}

TEST_F(Dmx, RefusalsBeforeTheBuffer) {
  // Null, zero length and the stopped state are turned down before a demuxer is touched, so no
  // input is recorded. A failed creation answers VELTRA_E_MODULE and leaves no handle behind.
  Rig g(Hdr(SYSTEM_PS));
  EXPECT_EQ(g.dmx.InputData(0, nullptr, 4), VELTRA_E_PARA);
  uint8_t b = 0;
  EXPECT_EQ(g.dmx.InputData(0, &b, 0), VELTRA_E_PARA);
  g.dmx.SetStatus(VL_STOP);
  EXPECT_EQ(g.dmx.InputData(0, &b, 1), VELTRA_E_STOP);
  EXPECT_TRUE(Inputs().empty());
  g.dmx.SetStatus(VL_TRANS);
  fake_idmx::S().create_code = IDMX_E_CREATE;
  EXPECT_EQ(g.dmx.InputData(0, &b, 1), VELTRA_E_MODULE);
  EXPECT_FALSE(g.dmx.HasDemux());
}

// ---- the feeding loops -------------------------------------------------------------------

TEST_F(Dmx, ParseStreamCodesAndReadPosition) {
  // The bound is only reached if there are more steps than 1 + DMX_MAX_IDLE_PASSES, so a higher
  // limit would need a longer script here.
  std::vector<Step> many;
  for (int i = 0; i < 200; ++i) many.push_back(PFrame(0));
  // Neither bytes taken nor bytes given out means no progress at all, and the loop must end after
  // this one pass without waiting for the idle limit.
  Step empty = PFrame(0);
  empty.bytes.clear();
  // The read position moves by what was taken even when the call fails, as with the key code at
  // 40. Bad data end the call only if nothing was taken; after 30 bytes the loop reads on. The
  // parser code ends it in spite of its 10 bytes. Three frames taking 30, 30 and 40 use up the 100
  // bytes, so there is no fourth input.
  struct Row {
    const char* name;
    std::vector<Step> steps;
    uint32_t ret, read;
    size_t inputs, muxed;
  } rows[] = {
      {"need more", {Code(IDMX_E_NEED_MORE)}, 0, 100, 1, 0},
      {"key", {Code(IDMX_E_KEY, 40)}, VELTRA_E_DECRYPT, 40, 1, 0},
      {"bad data, nothing taken", {Code(IDMX_E_DATA, 0)}, VELTRA_E_MODULE, 0, 1, 0},
      {"bad data skipped", {Code(IDMX_E_DATA, 30), Code(IDMX_E_NEED_MORE)}, 0, 100, 2, 0},
      {"parser", {Code(IDMX_E_PARSER, 10)}, VELTRA_E_MODULE, 10, 1, 0},
      {"output fails", {PFrame(50, IDMX_E_HANDLE)}, VELTRA_E_MODULE, 50, 1, 0},
      {"frame then more", {PFrame(60), Code(IDMX_E_NEED_MORE)}, 0, 100, 2, 1},
      {"frames until all taken", {PFrame(30), PFrame(30), PFrame(40)}, 0, 100, 3, 3},
      {"nothing taken, nothing out", {empty}, 0, 0, 1, 0},
      {"frames without input", many, 0, 0, 1 + DMX_MAX_IDLE_PASSES, 1 + DMX_MAX_IDLE_PASSES},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Rig g(Hdr(SYSTEM_PS));
    CDMXManager& m = g.dmx;
    m.SetStatus(VL_TRANS);
    Script(std::move(r.steps));
    Bytes d = Seq(100);
    EXPECT_EQ(m.InputData(0, d.data(), 100), r.ret);
    EXPECT_EQ(m.GetReadPos(), r.read);
    EXPECT_EQ(Inputs().size(), r.inputs);
    EXPECT_EQ(Muxed().size(), r.muxed);
  }
}

// A damaged MP4 sample costs only itself: the pass reads on behind it. The
// call answers the fault for system 5 and where nothing was taken; passes
// that take nothing are bounded by the bytes held.
TEST_F(Dmx, Mp4DamagedSamplesAreReadOn) {
  // Each of these steps reports bad data and takes nothing, which for a program stream would end
  // the call at the first one.
  const auto damaged = [](size_t n) { return std::vector<Step>(n, Code(IDMX_E_DATA, 0)); };
  const auto then = [](std::vector<Step> v, std::initializer_list<Step> more) {
    v.insert(v.end(), more);
    return v;
  };
  // Frames behind the damage still reach the muxer, even when the call answers a fault. With bytes
  // taken, the fragmented form answers 0 and the plain MP4 form the fault. 150 passes without
  // progress are allowed although they exceed the idle limit, because the 100 bytes held are added
  // to it; 400 in a row stop at 1 + DMX_MAX_IDLE_PASSES + 100 inputs.
  struct Row {
    const char* name;
    uint16_t system;
    std::vector<Step> steps;
    uint32_t ret, read;
    size_t inputs, muxed;
  } rows[] = {
      {"nothing taken, frames behind", SYSTEM_MPEG4, then(damaged(1), {PFrame(50), PFrame(50)}), VELTRA_E_MODULE,
       100, 3, 2},
      {"nothing taken, fragmented", SYSTEM_MPEG4_FRAG, then(damaged(1), {PFrame(50), PFrame(50)}), VELTRA_E_MODULE,
       100, 3, 2},
      {"bytes taken", SYSTEM_MPEG4, {Code(IDMX_E_DATA, 30), PFrame(70)}, VELTRA_E_MODULE, 100, 2, 1},
      {"bytes taken, fragmented", SYSTEM_MPEG4_FRAG, {Code(IDMX_E_DATA, 30), PFrame(70)}, 0, 100, 2, 1},
      {"more in a row than idle passes", SYSTEM_MPEG4_FRAG, then(damaged(150), {PFrame(100)}), VELTRA_E_MODULE, 100,
       151, 1},
      {"no end of them", SYSTEM_MPEG4_FRAG, damaged(400), VELTRA_E_MODULE, 0, 1 + DMX_MAX_IDLE_PASSES + 100, 0},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Rig g(Hdr(r.system));
    Script(std::move(r.steps));
    Bytes d = Seq(100);
    EXPECT_EQ(g.dmx.InputData(0, d.data(), 100), r.ret);
    EXPECT_EQ(g.dmx.GetReadPos(), r.read);
    EXPECT_EQ(Inputs().size(), r.inputs);
    EXPECT_EQ(Muxed().size(), r.muxed);
  }
}

TEST_F(Dmx, AFailedFrameDoesNotFeedItsBytesAgain) {
  Rig g(Hdr(SYSTEM_PS));
  g.dmx.SetMuxManager(nullptr);  // every frame now fails
  // The demuxer takes 60 of the 100 bytes before the frame fails at the missing mux side. The
  // position must stay at 60, or the same frame would be produced again by the next call.
  Script({Video(FRAME_TYPE_I, 0, Bytes(16, 0x22), GlobalTime16{}, 60)});
  Bytes d = Seq(100);
  EXPECT_EQ(g.Feed(d), VELTRA_E_PRECONDITION);
  EXPECT_EQ(g.dmx.GetReadPos(), 60u);
  Script({Code(IDMX_E_NEED_MORE)});
  Bytes e = Seq(10, 200);
  ASSERT_EQ(g.Feed(e), 0u);
  const Bytes& got = Inputs().back()->data;
  // 40 bytes left over and 10 new ones: the next call goes on right behind the failed frame.
  ASSERT_EQ(got.size(), 50u);
  EXPECT_TRUE(std::equal(d.begin() + 60, d.end(), got.begin()));
  EXPECT_TRUE(std::equal(e.begin(), e.end(), got.begin() + 40));
}

TEST_F(Dmx, RtpPacketLoop) {
  // The script holds more steps than the 16 feeds allowed, so it is the loop's own limit that ends
  // the row and not the end of the script.
  std::vector<Step> stuck;
  for (int i = 0; i < 40; ++i) stuck.push_back(PFrame(0));
  // A frame that leaves the packet untaken was closed by it, so the same packet is fed again to
  // start the next frame. If the frame took the packet, or more is needed, one feed is enough. The
  // feeds column leaves out the header.
  struct Row {
    const char* name;
    std::vector<Step> steps;
    uint32_t ret;
    size_t feeds, muxed;
  } rows[] = {
      {"closes a frame, then starts the next", {PFrame(0), Code(IDMX_E_NEED_MORE)}, 0, 2, 1},
      {"needs more", {Code(IDMX_E_NEED_MORE)}, 0, 1, 0},
      {"frame, packet taken", {PFrame(-1)}, 0, 1, 1},
      {"creation code", {Code(IDMX_E_CREATE)}, VELTRA_E_RESOURCE, 1, 0},
      {"not supported", {Code(IDMX_E_SUPPORT)}, VELTRA_E_SUPPORT, 1, 0},
      {"key", {Code(IDMX_E_KEY)}, VELTRA_E_DECRYPT, 1, 0},
      {"other", {Code(IDMX_E_PARSER)}, VELTRA_E_MODULE, 1, 0},
      {"output fails", {PFrame(0, IDMX_E_HANDLE)}, VELTRA_E_MODULE, 1, 0},
      {"re-feeds bounded", stuck, 0, 16, 16},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Rig g(Hdr(SYSTEM_RTP));
    CDMXManager& m = g.dmx;
    m.SetStatus(VL_TRANS);
    Bytes pkt = Seq(60, 0x80);
    Script({Code(IDMX_E_NEED_MORE)});  // the header fed at creation
    Script(std::move(r.steps));
    EXPECT_EQ(m.InputData(0, pkt.data(), 60), r.ret);
    auto in = Inputs();
    ASSERT_EQ(in.size(), 1 + r.feeds);
    // Every repeated feed offers the whole packet from its first byte, not a remainder.
    for (size_t i = 1; i < in.size(); ++i) EXPECT_EQ(in[i]->data, pkt);
    EXPECT_EQ(Muxed().size(), r.muxed);
  }
}

TEST_F(Dmx, RtpFrameFailureIsLostAndCollectedPacketsReportedOnce) {
  Rig g(Hdr(SYSTEM_RTP));
  CError collector;
  ASSERT_EQ(collector.Init(), 0u);
  std::vector<Bytes> reports;
  collector.SetStreamInforCallBack(
      [](StreamInforData* d, void* u) { static_cast<std::vector<Bytes>*>(u)->emplace_back(d->pData, d->pData + d->dwDataLen); },
      &reports);
  // Packets are collected from the start of a frame until it is complete. The message sent between
  // p1 and p2 marks the collected ones for a report, and finishing the frame hands over both at
  // once.
  ASSERT_EQ(g.dmx.SetErrorCollector(&collector), 0u);
  Bytes p1 = Seq(30, 1), p2 = Seq(30, 100), p3 = Seq(30, 50);
  Script({Code(IDMX_E_NEED_MORE)});  // header
  ASSERT_EQ(g.Feed(p1), 0u);            // first packet of a frame
  fake_idmx::Message(0x80150001, 2);  // the RTP demuxer reports a problem
  Script({Video(FRAME_TYPE_P, 40, Bytes(8, 1))});
  ASSERT_EQ(g.Feed(p2), 0u);  // completes the frame: both packets reported
  ASSERT_EQ(reports.size(), 1u);
  Bytes both = p1;
  both.insert(both.end(), p2.begin(), p2.end());
  EXPECT_EQ(reports[0], both);
  g.dmx.SetMuxManager(nullptr);  // a failing frame is lost, the call succeeds
  Script({Video(FRAME_TYPE_P, 80, Bytes(8, 1))});
  EXPECT_EQ(g.Feed(p3), 0u);
  EXPECT_EQ(reports.size(), 1u);  // nothing raised the report this time
  // The collected packet is dropped along with the lost frame, so it cannot turn up in the report
  // of a later one.
  EXPECT_EQ(collector.GetUsedLength(), 0u);

  CDMXManager ps;
  MediaInfoHeader h = Hdr(SYSTEM_PS);
  TransInfo t = mxtest::Trans(SYSTEM_PS);
  ps.InitDemux(&h, &t);
  EXPECT_EQ(ps.SetErrorCollector(&collector), VELTRA_E_SUPPORT);
}

TEST_F(Dmx, RtpJtIsOnePassOverLengthAndPacket) {
  Rig g(Hdr(SYSTEM_RTPJT));
  // The first step answers the header. The frame then takes none of its input and is still fed
  // once only, where the RTP loop would offer the packet again.
  Script({Code(IDMX_E_NEED_MORE), Video(FRAME_TYPE_I, 0, Bytes(8, 2), GlobalTime16{}, 0)});
  Bytes pkt = Seq(50, 9);
  EXPECT_EQ(g.Feed(pkt), 0u);
  auto in = Inputs();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(in[1]->data.size(), 54u);
  EXPECT_EQ(vt::LoadLE32(in[1]->data.data()), 50u);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), in[1]->data.begin() + 4));
  EXPECT_EQ(Muxed().size(), 1u);
}

TEST_F(Dmx, InternalErrorCallbackGetsTheMessage) {
  struct Got {
    std::vector<InternalErrInfo> infos;
    // The record is copied during the callback, so the checks below do not depend on how long the
    // pointer stays valid.
    static void Cb(InternalErrInfo* i, void* u) { static_cast<Got*>(u)->infos.push_back(*i); }
  } got;
  Rig g(Hdr(SYSTEM_PS));
  // Only the first word takes effect here, as the level given to the demuxer; the nines are there
  // to show that the other words do not replace it.
  uint32_t filter[8] = {2, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(g.dmx.SetInternalErrInfoCallBack(&Got::Cb, filter, &got), 0u);
  // The callback is put on the demuxer when it is created, so some input has to come before the
  // message can be sent.
  ASSERT_EQ(g.Feed(Bytes(4, 0)), 0u);
  EXPECT_EQ(fake_idmx::S().cb_level, 2);
  fake_idmx::Message(0x80210003, 1);
  ASSERT_EQ(got.infos.size(), 1u);
  EXPECT_EQ(got.infos[0].nErrCode, 0x80210003u);
  EXPECT_EQ(got.infos[0].nLine, 77u);
  EXPECT_EQ(got.infos[0].nLevel, 1u);
  EXPECT_STREQ(got.infos[0].szSourcePath, "demuxer.cpp");
  EXPECT_STREQ(got.infos[0].szFunction, "Demux::Step");
}

// ---- frames ---------------------------------------------------------------------------------

GlobalTime16 T16(uint16_t y, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
  GlobalTime16 t{};
  t.wYear = y;
  t.wMonth = 6;
  t.wDay = 1;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

TEST_F(Dmx, AbsoluteTimeAdvancesFromTheLastIFrame) {
  Rig g(Hdr(SYSTEM_PS));
  // The I-frame at 1000 ms sets the base of 12:00:00.000, and the time carried by each later frame
  // is ignored. The P-frame at 1040 ms is 40 ms on. The B-frame at 1080 ms repeats the 40 of the
  // frame before it, not 80. The last one, at 1120 ms, is 120 ms on from the I-frame and is passed
  // on as a P-frame.
  Script({Video(FRAME_TYPE_I, 1000, Bytes(16, 1), T16(2024, 12, 0, 0, 0), 10),
          Video(FRAME_TYPE_P, 1040, Bytes(16, 2), T16(2024, 3, 3, 3, 3), 10),
          Video(FRAME_TYPE_B, 1080, Bytes(16, 3), T16(1900, 9, 9, 9, 9), 10),
          Video(FRAME_TYPE_VIDEO_1013, 1120, Bytes(16, 4), T16(2024, 1, 1, 1, 1), 10),
          Code(IDMX_E_NEED_MORE)});
  ASSERT_EQ(g.Feed(Bytes(100, 0)), 0u);
  auto mx = Muxed();
  ASSERT_EQ(mx.size(), 4u);
  struct Want {
    uint32_t type;
    uint16_t s, ms;
  } want[] = {{FRAME_TYPE_I, 0, 0}, {FRAME_TYPE_P, 0, 40}, {FRAME_TYPE_B, 0, 40}, {FRAME_TYPE_P, 0, 120}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const GlobalTime16& g = mx[i]->para.stGlobalTime;
    EXPECT_EQ(mx[i]->para.dwFrameType, want[i].type);
    EXPECT_EQ(g.wYear, 2024);
    EXPECT_EQ(g.wHour, 12);
    EXPECT_EQ(g.wMinute, 0);
    EXPECT_EQ(g.wSecond, want[i].s);
    EXPECT_EQ(g.wMilliseconds, want[i].ms);
  }
}

TEST_F(Dmx, VideoRecordFromTheDemuxFrame) {
  Rig g(Hdr(SYSTEM_PS, VIDEO_H264));
  Step s = Video(FRAME_TYPE_I, 400, Bytes(24, 5), T16(2024, 8, 0, 0, 0));
  s.info.nCodec = VIDEO_H265;  // the stream turned out to be H.265
  // A rate of 0 must not reach the muxer: the record falls back to 25 frames per second, and the
  // interval is 1000 / 25 = 40 ms.
  s.info.stVideo.fFrameRate = 0;
  s.info.stVideo.nDescriptorFlags = 0x21 | 0x08;
  s.info.stVideo.nFrameNum = 77;
  s.info.stVideo.awCrop[2] = 300;
  s.info.stVideo.awCrop[3] = 200;
  // The two NAL sizes add up to the 24 bytes of the frame and must arrive unchanged with the mux
  // input.
  s.extra.stNalTable.stTable.nCount = 2;
  s.extra.stNalTable.stTable.anSize[0] = 10;
  s.extra.stNalTable.stTable.anSize[1] = 14;
  s.extra.byKind = 4;
  Script({s});
  ASSERT_EQ(g.Feed(Bytes(10, 0)), 0u);
  auto mx = Muxed();
  ASSERT_EQ(mx.size(), 1u);
  const MuxFramePara& p = mx[0]->para;
  EXPECT_EQ(p.dwVideoCodec, uint32_t(VIDEO_H265));
  EXPECT_EQ(p.dwTimeStamp, 400u);
  EXPECT_EQ(p.dwFrameNum, 77u);
  EXPECT_FLOAT_EQ(p.fFrameRate, 25.0f);
  EXPECT_FLOAT_EQ(p.fFrameInterval, 40.0f);
  EXPECT_EQ(p.wPicWidth, 320);
  ASSERT_NE(p.pCrop, nullptr);
  EXPECT_EQ(mx[0]->extra.stNalSize.nCount, 2u);
  EXPECT_EQ(mx[0]->extra.stNalSize.anSize[1], 14u);
  EXPECT_EQ(mx[0]->data, Bytes(24, 5));
}

// Of video streams not marked as tracks of their own one is converted, with
// the audio of its program: the one the demuxer names the main one, or
// without program information the first that comes. Marked streams all go
// on; a new stream (after Stop) chooses again.
TEST_F(Dmx, OneUnmarkedVideoStreamIsConverted) {
  struct In {
    uint32_t id;
    uint32_t role;
    uint32_t kind;  // StreamKind
    bool audio;
  };
  // In the first case 0xE1 wins because it comes first, not because of its number, and 0xE0 is
  // dropped. In the TS case the first frame belongs to another program and is left out, and so is
  // that program's audio 0x103, while 0x100 and 0x102 of the main program pass. A dropped frame
  // still answers 0.
  struct Case {
    const char* what;
    uint16_t system;
    std::vector<In> frames;
    std::vector<uint32_t> muxed;  // ids that reach the muxer, in order
  } cases[] = {
      {"PS: the first video stream id", SYSTEM_PS,
       {{0xE1, 0, 0, false}, {0xE0, 0, 0, false}, {0xE1, 0, 0, false}, {0xC0, 0, 0, true}},
       {0xE1, 0xE1, 0xC0}},
      {"PS: camera-marked streams", SYSTEM_PS,
       {{0xE0, 0, STREAM_KIND_CAMERA_MARK, false}, {0xE1, 0, STREAM_KIND_CAMERA_MARK, false}},
       {0xE0, 0xE1}},
      {"PS: multi-track streams", SYSTEM_PS,
       {{0xE0, 0, STREAM_KIND_MULTI_TRACK, false}, {0xE1, 0, STREAM_KIND_MULTI_TRACK, false}},
       {0xE0, 0xE1}},
      {"TS: the main program's, whichever comes first", SYSTEM_TS,
       {{0x101, IDMX_ROLE_OTHER, 0, false}, {0x100, IDMX_ROLE_MAIN, 0, false}, {0x103, IDMX_ROLE_OTHER, 0, true},
        {0x102, IDMX_ROLE_MAIN, 0, true}},
       {0x100, 0x102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    {
      Rig g(Hdr(c.system));
      std::vector<Step> steps;
      for (const In& f : c.frames) {
        // Every frame is filled with the low byte of its stream id, so the muxed bytes tell which
        // stream they came from.
        Step s = f.audio ? Audio(AUDIO_AAC, Bytes(16, uint8_t(f.id)), 48000, 1)
                         : Video(FRAME_TYPE_P, 40, Bytes(16, uint8_t(f.id)));
        s.info.nProgramRole = f.role;
        s.info.stVideo.nStreamId = f.id;
        s.info.stVideo.nStreamKind = f.kind;
        s.info.stAudio.nStreamId = f.id;
        steps.push_back(s);
      }
      Script(steps);
      for (size_t i = 0; i < c.frames.size(); ++i) ASSERT_EQ(g.Feed(Bytes(4)), 0u);
      // Each frame's bytes are the low byte of its stream id (PIDs 0x100..0x103).
      std::vector<uint32_t> ids;
      for (const auto* m : Muxed()) ids.push_back(m->data.at(0) | (c.system == SYSTEM_TS ? 0x100u : 0u));
      EXPECT_EQ(ids, c.muxed);
    }
  }
  // After a stop the next stream chooses its own.
  SetUp();
  Rig g(Hdr(SYSTEM_PS));
  // Stop between the two frames clears the choice. Without that the second stream id would be
  // dropped, as in the first case above, and only one frame would reach the muxer.
  for (uint32_t id : {0xE0u, 0xE1u}) {
    Step s = Video(FRAME_TYPE_P, 40, Bytes(16, uint8_t(id)));
    s.info.stVideo.nStreamId = id;
    Script({s});
    ASSERT_EQ(g.Feed(Bytes(4)), 0u);
    g.dmx.Stop();
    g.dmx.SetStatus(VL_TRANS);
  }
  ASSERT_EQ(Muxed().size(), 2u);
}

TEST_F(Dmx, StreamInfoOfIFramesGivesTheAudioParameters) {
  // A rate or channel count of zero is filled in by codec: 8000 Hz mono for G.711, 16000 Hz mono
  // for G.722.1. Values that are given, as for AAC, are kept. In the last row the demuxer lists
  // only video, and with the no-audio flag the AAC of the header gives way to 0.
  struct Row {
    uint32_t kind, codec, rate;
    uint16_t channels, bits;
    uint32_t want_codec, want_rate, want_channels;
  } rows[] = {
      {2, AUDIO_G711U, 0, 0, 0, AUDIO_G711U, 8000, 1},
      {2, AUDIO_G7221, 0, 0, 0, AUDIO_G7221, 16000, 1},
      {2, AUDIO_AAC, 44100, 2, 0, AUDIO_AAC, 44100, 2},
      {1, VIDEO_H264, 0, 320, 240, 0, 0, 0},  // no audio entry: a PS source has no audio
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codec);
    SetUp();
    Rig g(Hdr(SYSTEM_PS, VIDEO_H264, AUDIO_AAC), Cfg(CONFIG_FLAG_PS_NO_AUDIO));
    CDMXManager& m = g.dmx;
    m.SetStatus(VL_TRANS);
    auto& si = fake_idmx::S().stream_info;
    si.nCount = 1;
    si.astEntry[0].nKind = r.kind;
    si.astEntry[0].nCodec = r.codec;
    si.astEntry[0].u.audio.nSampleRate = r.rate;
    si.astEntry[0].u.audio.wChannels = r.channels;
    si.astEntry[0].u.audio.wBitsPerSample = r.bits;
    fake_idmx::S().stream_info_code = 0;
    Script({Video(FRAME_TYPE_I, 0, Bytes(16, 1))});
    // The temporary buffer lives until the end of the full expression, so its pointer is valid for
    // the whole call but not after it.
    ASSERT_EQ(m.InputData(0, Bytes(4).data(), 4), 0u);
    auto mx = Muxed();
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_EQ(mx[0]->para.dwAudioCodec, r.want_codec);
    if (r.want_codec != 0) {
      EXPECT_EQ(mx[0]->para.dwSampleRate, r.want_rate);
      EXPECT_EQ(mx[0]->para.byChannels, r.want_channels);
    }
  }
}

// An inner frame of a multi-frame picture: its 12-byte head, then its bytes.
void Inner(Bytes* out, uint8_t seq, uint8_t sum, const Bytes& data, uint32_t declared = 0xFFFFFFFF) {
  uint8_t head[12] = {0x4D, 0x46, seq, sum};
  // The length is big-endian at offset 4, and the last four bytes of the head stay zero. A
  // declared value of 0xFFFFFFFF means the true size; another value lets a test announce more
  // bytes than follow.
  vt::StoreBE32(head + 4, declared == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : declared);
  out->insert(out->end(), head, head + 12);
  out->insert(out->end(), data.begin(), data.end());
}

TEST_F(Dmx, MultiFramePictureSplit) {
  const Bytes a(40, 0xA1), b(25, 0xB2);
  // Every frame announced but not found is signalled by an input of its own, so two of four give
  // four mux inputs. Five bytes cannot hold a 12-byte head and end the split. 40 bytes where 100
  // are declared are not passed on in part; both frames of that picture count as missing.
  struct Row {
    const char* name;
    uint32_t sum;
    std::function<Bytes()> payload;
    std::vector<uint32_t> seqs;       // sequence of each mux input
    std::vector<Bytes> data;          // empty: the missing-frame signal
  } rows[] = {
      {"two of four",
       4,
       [&] {
         Bytes p;
         Inner(&p, 0, 4, a);
         Inner(&p, 1, 4, b);
         return p;
       },
       {0, 1, 2, 3},
       {a, b, {}, {}}},
      {"head cut",
       3,
       [&] {
         Bytes p;
         Inner(&p, 0, 3, a);
         p.insert(p.end(), 5, 0x4D);
         return p;
       },
       {0, 1, 2},
       {a, {}, {}}},
      {"data cut",
       2,
       [&] {
         Bytes p;
         Inner(&p, 0, 2, a, 100);
         return p;
       },
       {0, 1},
       {{}, {}}},
      {"wrong sequence byte",
       1,
       [&] {
         Bytes p;
         Inner(&p, 5, 1, a);
         return p;
       },
       {5},
       {a}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    Rig g(Hdr(SYSTEM_PS));
    CDMXManager& m = g.dmx;
    m.SetStatus(VL_TRANS);
    Step s = Video(FRAME_TYPE_I, 0, r.payload());
    MfiInfo& mfi = s.info.stVideo.stMfi;
    mfi.nVersion = 2;
    mfi.nSum = r.sum;
    s.info.nMfiSum = r.sum;
    for (uint32_t i = 0; i < r.sum; ++i) {
      // Each index gets its own geometry, so a mux input that carries the rectangle of another
      // frame is noticed.
      mfi.anLeft[i] = 100 * i;
      mfi.anTop[i] = 10 + i;
      mfi.awRight[i] = static_cast<uint16_t>(100 * i + 99);
      mfi.awBottom[i] = 50;
    }
    mfi.nTotalWidth = 400;
    mfi.nTotalHeight = 50;
    Script({s});
    ASSERT_EQ(m.InputData(0, Bytes(4).data(), 4), 0u);
    auto mx = Muxed();
    ASSERT_EQ(mx.size(), r.seqs.size());
    for (size_t i = 0; i < mx.size(); ++i) {
      SCOPED_TRACE(i);
      const MuxFramePara& q = mx[i]->para;
      EXPECT_EQ(q.dwMfiVersion, 2u);
      EXPECT_EQ(q.dwMfiSeq, r.seqs[i]);
      EXPECT_EQ(q.dwMfiCount, r.sum);
      // The rectangle follows the place in the picture, not the sequence byte: the frame that
      // claims sequence 5 keeps that number but gets the geometry of index 0.
      EXPECT_EQ(q.dwMfiField[0], 100 * i);
      EXPECT_EQ(q.dwMfiField[1], 10 + i);
      EXPECT_EQ(q.dwMfiField[4], 400u);
      // A missing frame is announced by a null pointer with the length 0xFFFFFFFF, which sets it
      // apart from an empty buffer.
      if (r.data[i].empty()) {
        EXPECT_EQ(mx[i]->ptr, nullptr);
        EXPECT_EQ(mx[i]->len, 0xFFFFFFFFu);
      } else {
        EXPECT_EQ(mx[i]->data, r.data[i]);
      }
    }
  }
}

TEST_F(Dmx, AdtsHeaderAgainstFfprobe) {
  for (const char* name : {"transform/aac44_stereo.adts", "transform/aac96_stereo.adts"}) {
    SCOPED_TRACE(name);
    const std::string path = vt::test::FixturePath(name);
    Bytes d = vt::test::ReadFileBytes(path);
    ASSERT_FALSE(d.empty());
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-show_entries", "packet=size:stream=sample_rate,channels"}, path, &kv).ok());
    std::vector<std::string> sizes;
    for (const auto& s : vt::test::ValuesOf(kv, "size")) sizes.push_back(s);
    const uint32_t rate = std::stoul(vt::test::ValuesOf(kv, "sample_rate").at(0));
    const uint32_t channels = std::stoul(vt::test::ValuesOf(kv, "channels").at(0));
    std::vector<std::string> ours;
    size_t pos = 0;
    // The return value is the length of the whole ADTS frame, so adding it leads to the next
    // header. The assertion that it is positive also keeps this loop from running forever.
    while (pos < d.size()) {
      AdtsInfo a;
      const int32_t n = CDMXManager::ParseAdtsHeader(&a, d.data() + pos, static_cast<uint32_t>(d.size() - pos));
      ASSERT_GT(n, 0);
      EXPECT_EQ(a.nSampleRate, rate);
      EXPECT_EQ(a.nChannels, channels);
      EXPECT_EQ(a.nSamples, 1024u);
      // The product is formed in 64 bits before the division, and the result is rounded down, as
      // the parser is expected to do.
      EXPECT_EQ(a.nBitRate, static_cast<uint32_t>(uint64_t(rate) * n * 8 / 1024));
      ours.push_back(std::to_string(n));
      pos += static_cast<size_t>(n);
    }
    EXPECT_EQ(ours, sizes);
  }
}

// A 7-byte ADTS header: LC, sampling index, channels, frame length, blocks.
Bytes AdtsHead(uint32_t index, uint32_t channels, uint32_t length, uint32_t blocks = 0) {
  // The head starts with the 12-bit sync word and says that no checksum follows. The profile field
  // holds the object type less one, so the 1 written here is read back as profile 2.
  Bytes h(7);
  h[0] = 0xFF;
  h[1] = 0xF1;
  h[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | (channels >> 2));
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. 6000 gives 2, then 238, then
  // 0: 2 * 2048 + 238 * 8 = 6000. The channel count is split too, with its top bit in the byte
  // before.
  h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
  h[4] = static_cast<uint8_t>(length >> 3);
  h[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  h[6] = static_cast<uint8_t>(0xFC | blocks);
  return h;
}

TEST_F(Dmx, AdtsHeaderRows) {
  // The parser is given only the 7 header bytes although up to 8191 are announced, so it must not
  // insist on the whole frame. The blocks field counts from zero: 3 means four blocks of 1024
  // samples, and 96000 * 8191 * 8 / 4096 is 1535812 rounded down. Index 13 has no sampling rate,
  // and 0xE1 in the last row breaks the sync word.
  struct Row {
    Bytes data;
    int32_t ret;
    uint32_t rate, channels, bit_rate, samples;
  } rows[] = {
      {AdtsHead(0, 2, 6000), 6000, 96000, 2, 4500000, 1024},  // above 32 bits before the division
      {AdtsHead(0, 2, 8191, 3), 8191, 96000, 2, 1535812, 4096},
      {AdtsHead(4, 1, 300), 300, 44100, 1, 103359, 1024},
      {AdtsHead(13, 2, 300), -1, 0, 0, 0, 0},
      {Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x25, 0x9F}, -1, 0, 0, 0, 0},  // one byte short
      {Bytes{0xFF, 0xE1, 0x50, 0x80, 0x25, 0x9F, 0xFC}, -1, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ret);
    AdtsInfo a{};
    EXPECT_EQ(CDMXManager::ParseAdtsHeader(&a, r.data.data(), static_cast<uint32_t>(r.data.size())), r.ret);
    if (r.ret < 0) continue;
    EXPECT_EQ(a.nSampleRate, r.rate);
    EXPECT_EQ(a.nChannels, r.channels);
    EXPECT_EQ(a.nBitRate, r.bit_rate);
    EXPECT_EQ(a.nSamples, r.samples);
    EXPECT_EQ(a.nProfile, 2u);
  }
}

TEST_F(Dmx, AacFramesTakeTheirAdtsValues) {
  Rig g(Hdr(SYSTEM_PS));
  // The demuxer says 8000 Hz mono in both steps, and the ADTS head says 44100 Hz stereo. Only a
  // frame longer than its 7-byte head is trusted to correct the demuxer, so the two sizes sit on
  // either side of that limit.
  Bytes eight = AdtsHead(4, 2, 8);
  eight.push_back(0);
  Bytes seven = AdtsHead(4, 2, 7);
  Script({Audio(AUDIO_AAC, eight, 8000, 1)});
  ASSERT_EQ(g.Feed(Bytes(4)), 0u);
  Script({Audio(AUDIO_AAC, seven, 8000, 1)});
  ASSERT_EQ(g.Feed(Bytes(4)), 0u);
  auto mx = fake_imux::CallsOf("IMUX_InputData_Ex");
  ASSERT_EQ(mx.size(), 2u);
  EXPECT_EQ(mx[0]->para.dwSampleRate, 44100u);
  EXPECT_EQ(mx[0]->para.byChannels, 2);
  EXPECT_EQ(mx[1]->para.dwSampleRate, 8000u);  // a 7-byte frame keeps the demuxer's values
  EXPECT_EQ(mx[1]->para.byChannels, 1);
}

TEST_F(Dmx, CodecClassesOnTheMuxRoad) {
  Rig g(Hdr(SYSTEM_PS));
  Step priv = fake_idmx::FrameStep(CODEC_PRIVATE, Bytes(12, 0x7E));
  priv.info.stPrivate.nPrivateType = 3;
  priv.info.stPrivate.nSubType = 2;
  priv.info.stPrivate.nTimeStamp = 80;
  // Four frames go in, one for each Feed, and two come out. Dropping a frame by its codec is no
  // error, so all four calls answer 0.
  Script({Audio(AUDIO_PCM, Bytes(64, 1), 8000, 1), fake_idmx::FrameStep(0, Bytes(10, 2)),
          fake_idmx::FrameStep(IDMX_CODEC_END, Bytes(10, 3)), priv});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(g.Feed(Bytes(4)), 0u);
  auto mx = Muxed();
  ASSERT_EQ(mx.size(), 2u);  // codec 0 and packets-only frames are dropped
  EXPECT_EQ(mx[0]->para.dwFrameType, uint32_t(FRAME_TYPE_AUDIO));
  EXPECT_EQ(mx[1]->para.dwFrameType, uint32_t(FRAME_TYPE_PRIVATE));
  EXPECT_EQ(mx[1]->para.dwPrivateType, 3u);
  EXPECT_EQ(mx[1]->para.wPrivateSubType, 2);
  EXPECT_EQ(mx[1]->data, Bytes(12, 0x7E));
  EXPECT_EQ(CDMXManager::GetPrivateSummaryCode(3, 2), 0x21u);
  EXPECT_EQ(CDMXManager::GetPrivateSummaryCode(0x1007, 5), 0x13u);
  EXPECT_EQ(CDMXManager::GetPrivateSummaryCode(0x1002, 9), 0x40u);
  EXPECT_EQ(CDMXManager::GetPrivateSummaryCode(4, 4), 0x99u);
}

// ---- the road without the muxer --------------------------------------------------------------

TEST_F(Dmx, NoPackRoadHandsFramesToTheCallbacks) {
  std::vector<Step> frames = {Video(FRAME_TYPE_I, 0, Bytes(20, 1)), Audio(AUDIO_AAC, Bytes(9, 2), 8000, 1),
                              Audio(AUDIO_PCM, Bytes(9, 3), 8000, 1), fake_idmx::FrameStep(CODEC_PRIVATE, Bytes(5, 4)),
                              Video(FRAME_TYPE_B, 40, Bytes(20, 5))};
  // 45 * 1234 ticks are 1234 ms, while the millisecond field of the same frame says 40. The detail
  // record must therefore take its stamp from nTimeStamp.
  frames[4].info.nTimeStamp = 45 * 1234;
  // Both callbacks receive the 40-byte media header first as type 1, so five frames give six
  // records and the B-frame is at index 5. In detail mode without a callback nothing is delivered,
  // and the input calls still succeed.
  struct Row {
    uint32_t mode;  // 1 output callback, 2 detail callback, 3 detail mode without callback
    std::vector<uint32_t> types;
  } rows[] = {{1, {1, 2, 3, 2, 4, 2}}, {2, {1, 2, 3, 2, 4, 2}}, {3, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    SetUp();
    Rig g(Hdr(SYSTEM_PS));
    CDMXManager& m = g.dmx;
    const MediaInfoHeader& h = g.header;
    // The rig is connected to a working mux side, so the empty list of mux inputs below shows that
    // the flag really leads around it.
    ASSERT_EQ(m.SetNoPackFlag(1), 0u);
    mxtest::Recorder rec;
    if (r.mode == 1) m.SetOutputCallBack(&mxtest::Recorder::Output, &rec);
    if (r.mode == 2) m.SetDetailCallBack(&mxtest::Recorder::Detail, &rec);
    if (r.mode == 3) m.SetDetailCallBack(nullptr, nullptr);
    m.SetStatus(VL_TRANS);
    Script(frames);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(m.InputData(0, Bytes(4).data(), 4), 0u);
    EXPECT_TRUE(Muxed().empty());
    ASSERT_EQ(rec.got.size(), r.types.size());
    for (size_t i = 0; i < rec.got.size(); ++i) EXPECT_EQ(rec.got[i].type, r.types[i]) << i;
    if (r.types.empty()) continue;
    EXPECT_EQ(rec.got[0].bytes.size(), 40u);
    EXPECT_EQ(std::memcmp(rec.got[0].bytes.data(), &h, 40), 0);
    EXPECT_EQ(rec.got[1].bytes, Bytes(20, 1));
    if (r.mode == 2) {
      EXPECT_EQ(rec.got[0].detail.wFrameType, 5);
      EXPECT_EQ(rec.got[1].detail.wFrameType, uint32_t(PACK_FRAME_I));
      EXPECT_EQ(rec.got[5].detail.wFrameType, uint32_t(PACK_FRAME_B));
      EXPECT_EQ(rec.got[5].detail.nTimeStamp, 1234u);
      EXPECT_EQ(rec.got[5].detail.wLastPiece, 1);
      EXPECT_EQ(rec.got[5].detail.nFrameRate, 25u);
    }
  }
  CDMXManager ts;
  MediaInfoHeader h = Hdr(SYSTEM_TS);
  TransInfo t = mxtest::Trans(SYSTEM_PS);
  ts.InitDemux(&h, &t);
  // Leaving out the muxer is offered for program streams only; there a value other than 0 and 1,
  // such as this 2 further down, is a parameter error.
  EXPECT_EQ(ts.SetNoPackFlag(1), VELTRA_E_SUPPORT);
  CDMXManager ps;
  MediaInfoHeader h2 = Hdr(SYSTEM_PS);
  ps.InitDemux(&h2, &t);
  EXPECT_EQ(ps.SetNoPackFlag(2), VELTRA_E_PARA);
}

// ---- stop, flush and stream end ----------------------------------------------------------------

TEST_F(Dmx, StopFlushesUntilNothingIsLeft) {
  // Each end signal can release one frame, and the one that releases none ends the flush: 3 held
  // frames need 4 signals. With 30 held, DMX_MAX_FLUSH_FRAMES ends it and the remaining frames are
  // lost.
  struct Row {
    size_t held;
    size_t end_signals, flushed;
  } rows[] = {{0, 1, 0}, {1, 2, 1}, {3, 4, 3}, {30, DMX_MAX_FLUSH_FRAMES, DMX_MAX_FLUSH_FRAMES}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.held);
    SetUp();
    Rig g(Hdr(SYSTEM_TS));
    CDMXManager& m = g.dmx;
    m.SetStatus(VL_TRANS);
    ASSERT_EQ(m.InputData(0, Bytes(4).data(), 4), 0u);
    fake_idmx::S().calls.clear();
    for (size_t i = 0; i < r.held; ++i) Script({Video(FRAME_TYPE_P, 40 * uint32_t(i), Bytes(8, uint8_t(i)))});
    // Bytes that gave no frame at all were no stream of the declared format.
    EXPECT_EQ(m.Stop(), r.held == 0 ? VELTRA_E_INSPECT : 0u);
    size_t ends = 0;
    // A null pointer with the size 0xFFFFFFFF is the end signal; the comparison adds 1 for each
    // such call.
    for (const auto* c : Inputs()) ends += c->ptr == nullptr && c->size == 0xFFFFFFFFu;
    EXPECT_EQ(ends, r.end_signals);
    EXPECT_EQ(Muxed().size(), r.flushed);
    EXPECT_FALSE(m.HasDemux());
    EXPECT_EQ(fake_idmx::S().live, 0);
    EXPECT_EQ(m.Stop(), 0u);  // a second stop has nothing to flush
  }
}

// Bytes that a failed frame left unread are fed once more at Stop, and a
// frame that fails during the flush does not end it: the frames behind both
// are kept.
TEST_F(Dmx, StopFeedsWhatAFailedFrameLeftAndFlushesPastAFailedFrame) {
  Rig g(Hdr(SYSTEM_TS));
  // Bad data with nothing taken leave all 10 bytes in the buffer, which is the state Stop has to
  // deal with.
  Script({Code(IDMX_E_DATA, 0)});
  const Bytes d = Seq(10);
  ASSERT_EQ(g.Feed(d), VELTRA_E_MODULE);
  ASSERT_EQ(g.dmx.GetReadPos(), 0u);
  fake_idmx::S().calls.clear();
  // The first step answers the bytes fed again and gives a frame. The second fails during the
  // flush, the third still delivers, and the handle error then ends it. Stop answers 0 because
  // frames did come out.
  Script({Video(FRAME_TYPE_P, 0, Bytes(8, 1)), Code(IDMX_E_DATA), Video(FRAME_TYPE_P, 40, Bytes(8, 2)),
          Code(IDMX_E_HANDLE)});
  EXPECT_EQ(g.dmx.Stop(), 0u);
  ASSERT_FALSE(Inputs().empty());
  EXPECT_EQ(Inputs().front()->data, d);
  EXPECT_EQ(Muxed().size(), 2u);
}

TEST_F(Dmx, StreamEndOnlyForProgramStreams) {
  {
    // The inner scope destroys this rig before SetUp resets the fakes, since its destructor still
    // stops the demuxer and may flush into them.
    Rig ts(Hdr(SYSTEM_TS));
    EXPECT_EQ(ts.dmx.StreamEnd(1), VELTRA_E_SUPPORT);
  }
  SetUp();
  Rig g(Hdr(SYSTEM_PS));
  CDMXManager& m = g.dmx;
  m.SetStatus(VL_TRANS);
  // 10 of the 50 bytes are taken and 40 stay unread, so the stream end has something left to
  // clear.
  Script({Code(IDMX_E_NEED_MORE, 10)});
  ASSERT_EQ(m.InputData(0, Bytes(50).data(), 50), 0u);
  EXPECT_EQ(m.StreamEnd(0), VELTRA_E_SUPPORT);
  Script({Video(FRAME_TYPE_P, 40, Bytes(8, 1))});
  // Unlike Stop, this flushes and empties the buffer but keeps the handle, so the stream could go
  // on. A second call finds no frame and answers an error.
  EXPECT_EQ(m.StreamEnd(1), 0u);
  EXPECT_EQ(Muxed().size(), 1u);
  EXPECT_EQ(m.GetWritePos(), 0u);
  EXPECT_TRUE(m.HasDemux());
  EXPECT_EQ(m.StreamEnd(1), VELTRA_E_MODULE);  // nothing left to flush
}

// ---- dumps ----------------------------------------------------------------------------------------

std::vector<std::string> FilesWith(const std::string& dir, const std::string& prefix) {
  // readdir promises no order, so the names are sorted to give the same result on each run. A
  // directory that cannot be opened gives an empty list.
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The pieces of an input dump: the media g.header, then length and bytes.
std::vector<Bytes> DumpPieces(const Bytes& f, bool* ok) {
  // A length or a piece cut off at the end sets ok to false, and the pieces read before it are
  // still returned. The remaining size is compared with the length before any byte is copied, so a
  // damaged length cannot lead past the end.
  std::vector<Bytes> out;
  *ok = f.size() >= 40;
  size_t pos = 40;
  while (*ok && pos < f.size()) {
    if (f.size() - pos < 4) {
      *ok = false;
      break;
    }
    const uint32_t n = vt::LoadLE32(f.data() + pos);
    pos += 4;
    if (f.size() - pos < n) {
      *ok = false;
      break;
    }
    out.emplace_back(f.begin() + pos, f.begin() + pos + n);
    pos += n;
  }
  return out;
}

TEST_F(Dmx, DumpsRollOverAndKeepTwoOfEachKind) {
  // The directory is declared before the rig and is thus destroyed after it, when the managers no
  // longer hold dump files open in it.
  vt::test::ScratchDir dir;
  Rig g(Hdr(SYSTEM_PS));
  LogSettings ls{};
  ls.byDumpSwitch = 1;
  ls.byDumpFileNum = 2;
  ls.dwDumpFileSize = 1;
  std::snprintf(ls.szLogPath, sizeof(ls.szLogPath), "%s", dir.path().c_str());
  void* handle = reinterpret_cast<void*>(0x1234);
  uint8_t rec[VL_DUMP_NAME_SIZE + sizeof(void*)] = {};
  // BlindHandle opens the pack dump and fills rec with its name, which the demux side takes over
  // below. The order of these calls therefore matters, as rec is still all zeros before this one.
  g.pack.BlindHandle(handle, &ls, rec);
  ASSERT_EQ(g.dmx.OpenDumpFiles(handle, &ls), 0u);
  ASSERT_EQ(g.dmx.AddPackDumpName(reinterpret_cast<char*>(rec)), 0u);

  // Pieces of 300 KiB: three fit a 1-MiB dump, the fourth starts a new one.
  std::vector<Bytes> fed;
  // Three pieces with their lengths and the header make 40 + 3 * 307204 = 921652 bytes, and a
  // fourth would pass 1048576. The 13 pieces fall into dumps of 3, 3, 3, 3 and 1, so the two that
  // are kept hold pieces 9 to 11 and piece 12, counted from 0.
  for (int i = 0; i < 13; ++i) {
    // A start value of i * 17 differs for all 13 pieces, which lets the search below find each
    // dump's place without doubt.
    Bytes piece = Seq(300 * 1024, static_cast<uint8_t>(i * 17));
    Script({Video(FRAME_TYPE_P, 40 * i, Bytes(1000, static_cast<uint8_t>(i)))});
    ASSERT_EQ(g.Feed(piece), 0u);
    fed.push_back(piece);
    // Three pauses make 1080 ms, so two dumps in a row start more than a second apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(360));
  }
  const auto inputs = FilesWith(dir.path(), "Demux_");
  const auto raws = FilesWith(dir.path(), "Raw_");
  const auto packs = FilesWith(dir.path(), "Pack_");
  EXPECT_EQ(inputs.size(), 2u);
  // The raw frames come to 13 * 1000 bytes, far below the size limit, so two raw files can only
  // come from changing them together with the input dumps.
  EXPECT_EQ(raws.size(), 2u);
  EXPECT_EQ(packs.size(), 2u);
  // Each kept dump parses into a run of the pieces fed; the runs follow each
  // other up to the last piece.
  std::vector<std::pair<size_t, size_t>> runs;
  for (const auto& f : inputs) {
    bool ok = false;
    auto pieces = DumpPieces(vt::test::ReadFileBytes(f), &ok);
    EXPECT_TRUE(ok) << f;
    ASSERT_GE(pieces.size(), 1u);
    EXPECT_LE(pieces.size(), 3u);
    size_t start = 0;
    while (start < fed.size() && fed[start] != pieces[0]) ++start;
    // If the first piece is not found, start ends at fed.size() and this check fails, which also
    // keeps the comparison below inside the vector.
    ASSERT_LE(start + pieces.size(), fed.size()) << f;
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i] == fed[start + i]) << f << " " << i;
    runs.emplace_back(start, start + pieces.size());
  }
  std::sort(runs.begin(), runs.end());
  ASSERT_EQ(runs.size(), 2u);
  // The older run must end where the newer one begins: no piece is lost or written twice when the
  // file changes.
  EXPECT_EQ(runs[0].second, runs[1].first);
  EXPECT_EQ(runs[1].second, fed.size());
  // A raw-frame dump holds its header and the video frames back to back.
  for (const auto& f : raws) {
    Bytes raw = vt::test::ReadFileBytes(f);
    ASSERT_GE(raw.size(), 40u + 1000u) << f;
    EXPECT_EQ(std::memcmp(raw.data(), &g.header, 40), 0);
    // Whole frames of 1000 bytes behind the header show that no frame is split between two raw
    // files.
    EXPECT_EQ((raw.size() - 40) % 1000, 0u);
  }

  // Switched off: both close at once and the next data are not recorded.
  LogSettings off = ls;
  off.byDumpSwitch = 0;
  g.dmx.OpenDumpFiles(handle, &off);
  // The size is read after the dumps were closed, so data still buffered for the file cannot make
  // it grow later and spoil the comparison.
  const auto size_before = vt::test::ReadFileBytes(inputs.back()).size();
  ASSERT_EQ(g.Feed(Bytes(1000, 1)), 0u);
  EXPECT_EQ(vt::test::ReadFileBytes(inputs.back()).size(), size_before);
  g.pack.BlindHandle(handle, &off, nullptr);
}

}  // namespace
