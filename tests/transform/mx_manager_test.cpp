// The mux manager against a recording IMux: set-up, the frame path, output
// cutting, frame buffers and the error-detail reports.
#include <gtest/gtest.h>
#include <libavcodec/codec_id.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>
#include <cstring>
#include <limits>

#include "fake_imux.h"
#include "files.h"
#include "mx_test_util.h"
#include "peer.h"

using namespace mxtest;
using fake_imux::CallsOf;
using fake_imux::S;

namespace {

class MxFake : public ::testing::Test {
 protected:
  // The fake keeps its calls and settings in one global state, shared by all managers. This clears
  // it once per test, so tests that loop over rows or use a second manager call Reset themselves
  // before they count calls.
  void SetUp() override { fake_imux::Reset(); }
};

// Only type and bytes are set. A test that needs a time stamp or a last-piece mark fills in a
// Piece of its own.
fake_imux::Piece P(uint32_t type, std::vector<uint8_t> bytes) {
  fake_imux::Piece p;
  p.type = type;
  p.bytes = std::move(bytes);
  return p;
}

// The frame record is taken by value, so a test can send the same one again without seeing changes
// from an earlier call. Size and content of the default data do not matter to the tests that use
// it.
uint32_t In(CMXManager& m, FrameInfo f, std::vector<uint8_t> data = std::vector<uint8_t>(64, 0x11)) {
  return m.InputData(data.data(), static_cast<uint32_t>(data.size()), &f, nullptr);
}

// ---- set-up ---------------------------------------------------------------

TEST_F(MxFake, CheckPackSizeRowsAndBounds) {
  // A size inside the target's range is kept. One below it gives the target's default, and one
  // above gives the default or the upper bound, depending on the target. Target 2 keeps 1024 to
  // 8192 and turns 1023 and 9000 into 5120, while target 14 turns 10239 into 0x100000 but holds
  // 0x2000001 to 0x2000000.
  struct Row {
    uint32_t target, size, ret, kept;
  } rows[] = {
      {2, 1024, 0, 1024},         {2, 1023, 0, 5120},         {2, 8192, 0, 8192},
      {2, 9000, 0, 5120},         {3, 8193, 0, 5120},         {8, 4000, 0, 4000},
      {9, 0, 0, 5120},            {15, 2000, 0, 2000},        {4, 512, 0, 512},
      {4, 511, 0, 5120},          {6, 9000, 0, 4096},         {6, 1024, 0, 1024},
      {7, 5000, 0, 0x100000},     {7, 10240, 0, 10240},       {7, 0x300001, 0, 0x100000},
      {5, 7, 0, 7},               {11, 0xFFFFFFFF, 0, 0xFFFFFFFF}, {12, 0, 0, 0},
      {10, 0x1000000, 0, 0x800000}, {22, 0x800000, 0, 0x800000}, {10, 0x80000000, 0, 0x800000},
      {13, 128, 0, 128},          {13, 127, 0, 4096},         {21, 0x10001, 0, 4096},
      {14, 10239, 0, 0x100000},   {14, 0x2000001, 0, 0x2000000}, {14, 0x80000000, 0, 0x2000000},
      // Signed comparison: 0x80000000 is below every lower bound.
      {2, 0x80000000, 0, 5120},   {13, 0x80000000, 0, 4096},  {7, 0x80000000, 0, 0x100000},
      {1, 4096, VELTRA_E_SUPPORT, 77}, {16, 4096, VELTRA_E_SUPPORT, 77}, {20, 4096, VELTRA_E_SUPPORT, 77},
      {23, 4096, VELTRA_E_SUPPORT, 77},
  };
  for (const Row& r : rows) {
    CMXManager m;
    // Target 5 takes any size, so it plants the odd value 77. A refused target must leave it in
    // place, and a row that expects 77 shows just that.
    m.CheckPackSize(5, 77);
    EXPECT_EQ(m.CheckPackSize(r.target, r.size), r.ret) << r.target << "/" << r.size;
    EXPECT_EQ(m.GetPackSize(), r.kept) << r.target << "/" << r.size;
  }
  // Target 0 keeps what was set.
  CMXManager m;
  m.CheckPackSize(5, 77);
  EXPECT_EQ(m.CheckPackSize(0, 9), 0u);
  EXPECT_EQ(m.GetPackSize(), 77u);
}

TEST_F(MxFake, ToMuxTargetMap) {
  // Of the values tried, 0 to 15 stay as they are, 21 and 22 move down by one, and 16, 20 and 23
  // have no counterpart and give 0.
  const uint32_t in[] = {0, 1, 9, 15, 16, 20, 21, 22, 23};
  const uint32_t out[] = {0, 1, 9, 15, 0, 0, 20, 21, 0};
  for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) EXPECT_EQ(CMXManager::ToMuxTarget(in[i]), out[i]);
}

TEST_F(MxFake, InitPackRtmpDefaultsAndRefusal) {
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264);
  TransInfo t = Trans(TRANS_SYSTEM_RTMP);
  {
    CMXManager m;
    ASSERT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
    uint32_t at28, at32;
    // InitPack writes its defaults back into the caller's record. Reading them by byte offset also
    // pins the layout of the structure, which a lookup by field name would not.
    std::memcpy(&at28, reinterpret_cast<uint8_t*>(&t) + 28, 4);
    std::memcpy(&at32, reinterpret_cast<uint8_t*>(&t) + 32, 4);
    EXPECT_EQ(at28, 1u);
    EXPECT_EQ(at32, 5u);
  }
  // The first manager has created a handle, so without this the check for no IMUX_Create call
  // below would fail. The record is built anew as well, because the first InitPack has filled in
  // its defaults.
  fake_imux::Reset();
  t = Trans(TRANS_SYSTEM_RTMP);
  const uint32_t three = 3;
  // The value 3 in the field that defaults to 5 must be refused before the handle is created, so
  // that a refused set-up leaves nothing behind.
  std::memcpy(reinterpret_cast<uint8_t*>(&t) + 32, &three, 4);
  CMXManager m;
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), VELTRA_E_PARA);
  EXPECT_TRUE(CallsOf("IMUX_Create").empty());
}

TEST_F(MxFake, InitPackTargetsAndNulls) {
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264, 0x1012);
  TransInfo t = Trans(SYSTEM_RAW);
  CMXManager m;
  EXPECT_EQ(m.InitPack(nullptr, &t), VELTRA_E_PARA);
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), nullptr), VELTRA_E_PARA);
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
  EXPECT_TRUE(CallsOf("IMUX_Create").empty()) << "raw output needs no IMux handle";
  t = Trans(SYSTEM_ZAV);
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), VELTRA_E_SUPPORT);
  // The fake refuses to create a handle for one call. The same manager must then accept a further
  // InitPack, which shows that a failed set-up can be repeated.
  S().create_fails = 1;
  t = Trans(SYSTEM_PS);
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), VELTRA_E_MODULE);
  S().create_fails = 0;
  EXPECT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
  m.SetStatus(VL_TRANS);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  const MuxFramePara& p = CallsOf("IMUX_InputData_Ex").back()->para;
  EXPECT_EQ(p.dwTargetFormat, 2u);
  // This is the size CheckPackSize falls back to for target 2. The audio codec number 0x1012 from
  // the header has also been translated to the one the muxer uses.
  EXPECT_EQ(p.dwPacketSize, 5120u);
  EXPECT_EQ(p.dwAudioCodec, static_cast<uint32_t>(AUDIO_G7221));
  EXPECT_EQ(p.dwPrivateCodec, 0xBDBFu);
}

TEST_F(MxFake, InitPackFromFfmpegInspection) {
  // A codec without a counterpart, such as VP9 or Opus here, becomes 0 and does not make the
  // set-up fail. Both AAC variants end up as the same audio codec.
  struct Row {
    uint32_t video_id, audio_id;
    uint16_t video, audio;
  } rows[] = {
      {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, VIDEO_H264, AUDIO_AAC},
      {AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC_LATM, VIDEO_H265, AUDIO_AAC},
      {AV_CODEC_ID_MPEG4, AV_CODEC_ID_PCM_ALAW, VIDEO_MPEG4, AUDIO_G711A},
      {AV_CODEC_ID_MJPEG, AV_CODEC_ID_PCM_MULAW, VIDEO_MJPEG, AUDIO_G711U},
      {AV_CODEC_ID_VP9, AV_CODEC_ID_MP2, 0, AUDIO_MPEG},
      {AV_CODEC_ID_H264, AV_CODEC_ID_OPUS, VIDEO_H264, 0},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    uint8_t info[568] = {};
    std::memset(info, 0x77, 136);  // not read
    std::memcpy(info + 136, &r.video_id, 4);
    const uint32_t audio[5] = {r.audio_id, 2, 16, 44100, 128000};
    // The video record starts at byte 136 and the audio record at 136 + 8 * 28 = 360. The five
    // words are codec, channels, bits per sample, sample rate and bit rate, in the order in which
    // the checks below find them again.
    std::memcpy(info + 136 + 8 * 28, audio, sizeof(audio));
    TransInfo t = Trans(SYSTEM_RAW);
    // The header length tells InitPack that the bytes are an inspection result and not a
    // MediaInfoHeader.
    t.dwHeaderLen = 568;
    Recorder rec;  // outlives the manager, whose end still calls it
    CMXManager m;
    ASSERT_EQ(m.InitPack(info, &t), 0u);
    m.SetStatus(VL_TRANS);
    m.SetOutputCallBack(&Recorder::Output, &rec);
    // With a raw target the first frame brings out the 40-byte header, so the result of the
    // translation can be read from the callback without a look inside the manager.
    ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
    ASSERT_GE(rec.got.size(), 1u);
    MediaInfoHeader out;
    ASSERT_EQ(rec.got[0].bytes.size(), 40u);
    std::memcpy(&out, rec.got[0].bytes.data(), 40);
    EXPECT_EQ(std::memcmp(out.byMagic, "IMVZ", 4), 0);
    EXPECT_EQ(out.wSystemFormat, 0);
    EXPECT_EQ(out.wVideoCodec, r.video) << r.video_id;
    EXPECT_EQ(out.wAudioCodec, r.audio) << r.audio_id;
    EXPECT_EQ(out.byAudioChannels, 2);
    EXPECT_EQ(out.byAudioBitsPerSample, 16);
    EXPECT_EQ(out.dwAudioSampleRate, 44100u);
    EXPECT_EQ(out.dwAudioBitRate, 128000u);
  }
}

TEST_F(MxFake, SetEncryptKeyChecksBeforeChanging) {
  // A wrong key length gives VELTRA_E_PARA and an unknown or decrypting type gives
  // VELTRA_E_SUPPORT. In both cases the expected class is 22, that of the AES-256 key set before.
  struct Row {
    uint32_t type, bits, ret, key_type;
  } rows[] = {
      {ENCRYPT_AES128, 128, 0, 21}, {ENCRYPT_AES128, 192, VELTRA_E_PARA, 22},
      {ENCRYPT_AES256, 256, 0, 22}, {ENCRYPT_AES256, 257, VELTRA_E_PARA, 22},
      {ENCRYPT_AES256_KEY128, 128, 0, 22}, {ENCRYPT_AES256_KEY128, 129, VELTRA_E_PARA, 22},
      {DECRYPT_AES128, 128, VELTRA_E_SUPPORT, 22}, {9, 128, VELTRA_E_SUPPORT, 22},
  };
  uint8_t old_key[32], new_key[32];
  std::memset(old_key, 0xA1, sizeof(old_key));
  std::memset(new_key, 0xB2, sizeof(new_key));
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    ASSERT_EQ(m.SetEncryptKey(ENCRYPT_AES256, old_key, 256), 0u);
    EXPECT_EQ(m.SetEncryptKey(r.type, new_key, r.bits), r.ret) << r.type << "/" << r.bits;
    // The class in force is visible only in the parameters of a frame, so one has to be sent after
    // the key change.
    ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
    EXPECT_EQ(CallsOf("IMUX_InputData_Ex").back()->para.dwEncryptType, r.key_type);
    const auto keys = CallsOf("IMUX_SetEncryptKey");
    // The class alone cannot tell the keys apart where old and new are both 22. The first key byte
    // can: 0xB2 belongs to the new key and 0xA1 to the earlier one.
    EXPECT_EQ(keys.back()->data[0], r.ret == 0 ? 0xB2 : 0xA1) << "a refused key leaves the earlier one";
  }
  CMXManager m;
  EXPECT_EQ(m.SetEncryptKey(ENCRYPT_NONE, nullptr, 0), VELTRA_E_PARA);
}

TEST_F(MxFake, ConfigFlagsBecomeOptions) {
  // The options are compared in order, and that order is not the one of the flag bits: with all
  // flags set they come as 5, 7, 3, 9, 10. The flags 0x1, 0x4, 0x800 and 0x1000 give no option.
  struct Row {
    uint32_t flags;
    std::vector<uint32_t> options;
  } rows[] = {
      {0x40, {5}}, {0x80, {7}}, {0x200, {3}}, {0x4000, {9}}, {0x2000, {10}},
      {0x40 | 0x80 | 0x200 | 0x4000 | 0x2000 | 0x1 | 0x4 | 0x800, {5, 7, 3, 9, 10}}, {0x1 | 0x1000, {}},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ConfigInfo c;
    std::memset(&c, 0, sizeof(c));
    c.dwFlags = r.flags;
    ASSERT_EQ(m.Config(&c), 0u);  // before set-up: no handle to tell yet
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    ASSERT_EQ(m.Config(&c), 0u);
    std::vector<uint32_t> got;
    // The list covers everything since Reset, so it also shows that neither the early Config nor
    // the set-up sends an option; only the Config with a live handle does.
    for (const auto* call : CallsOf("IMUX_SetOption")) got.push_back(call->value);
    EXPECT_EQ(got, r.options) << std::hex << r.flags;
  }
  CMXManager m;
  EXPECT_EQ(m.Config(nullptr), VELTRA_E_PARA);
}

TEST_F(MxFake, AudioDropAndOverride) {
  AudioOverride ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.dwEnable = 1;
  ov.dwAudioCodec = AUDIO_G711U;
  ov.dwChannels = 2;
  ov.dwBitRate = 64000;
  ov.dwSampleRate = 16000;
  ov.dwBitsPerSample = 8;
  struct Row {
    uint32_t flags;
    bool override_on;
    uint32_t codec;
  } rows[] = {{0, false, AUDIO_AAC}, {0x1, false, 0}, {0, true, AUDIO_G711U}};
  // Flag 0x1 does not hold back the audio frame. It still reaches the muxer, but with audio codec
  // 0.
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_AAC)), 0u);
    ConfigInfo c;
    std::memset(&c, 0, sizeof(c));
    c.dwFlags = r.flags;
    if (r.override_on) {
      // The record sits in entry 3 behind empty entries, so the manager has to look for its kind
      // in the table and must not stop at the first entry.
      c.stEntry[3].dwKind = CONFIG_ENTRY_AUDIO;
      c.stEntry[3].pRecord = &ov;
    }
    ASSERT_EQ(m.Config(&c), 0u);
    ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 0)), 0u);
    ASSERT_EQ(CallsOf("IMUX_InputData_Ex").size(), 1u);
    const MuxFramePara& p = CallsOf("IMUX_InputData_Ex")[0]->para;
    EXPECT_EQ(p.dwAudioCodec, r.codec);
    if (r.override_on) {
      EXPECT_EQ(p.byChannels, 2);
      EXPECT_EQ(p.dwSampleRate, 16000u);
      EXPECT_EQ(p.byBitsPerSample, 8);
    }
  }
}

TEST_F(MxFake, SettersReachTheFramePath) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_AAC)), 0u);
  EXPECT_EQ(m.RegisterModifyGlobalTimeCallBack(nullptr, nullptr), VELTRA_E_SUPPORT) << "PS targets only";
  EXPECT_EQ(m.SetRTPSessionInfo(nullptr), VELTRA_E_PARA);
  auto* sdp = new SdpSessionInfo();
  sdp->track_info[2].nCameraMark = STREAM_KIND_CAMERA_MARK;
  ASSERT_EQ(m.SetRTPSessionInfo(sdp), 0u);
  // The record is freed before the first frame is sent, yet its camera mark shows up in that
  // frame's parameters, so the manager must have copied what it needs.
  delete sdp;
  EXPECT_EQ(m.FMP4PackType(nullptr), VELTRA_E_PARA);
  const FMP4PackPara fmp4 = {1, 2};
  ASSERT_EQ(m.FMP4PackType(&fmp4), 0u);
  // The muxer takes six words where the caller gives two; the rest must be zero and not whatever
  // the memory held.
  const uint32_t six[6] = {1, 2, 0, 0, 0, 0};
  EXPECT_EQ(CallsOf("IMUX_SetFMP4Para").back()->data,
            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(six), reinterpret_cast<const uint8_t*>(six + 6)));
  ASSERT_EQ(m.EnableCapacity(CAPACITY_MUX_2), 0u);
  EXPECT_EQ(CallsOf("IMUX_SetOption").back()->value, 2u);
  // From here the fake refuses options, and the manager turns its code into VELTRA_E_MODULE. The
  // refused capacity does not disturb the frames that follow.
  S().option_code = IMUX_E_MEMORY;
  EXPECT_EQ(m.EnableCapacity(CAPACITY_MUX_5), VELTRA_E_MODULE);
  ASSERT_EQ(m.GetFmp4Index(), 0u);
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  f.nCropFlag = 1;
  f.nCropX = 8;
  f.nCropY = 4;
  f.nCropWidth = 300;
  f.nCropHeight = 200;
  ASSERT_EQ(In(m, f), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 0)), 0u);
  const auto in = CallsOf("IMUX_InputData_Ex");
  EXPECT_EQ(in[0]->para.dwStreamKind, static_cast<uint32_t>(STREAM_KIND_CAMERA_MARK));
  EXPECT_EQ(in[0]->para.dwTrackCount, 1u);
  EXPECT_EQ(in[0]->para.stTrack[0].wPicWidth, 320);
  // The output width stays the picture's 320 and does not become the crop's 300; the crop travels
  // separately through its pointer.
  EXPECT_EQ(in[0]->para.wOutWidth, 320);
  EXPECT_NE(in[0]->para.pCrop, nullptr);
  EXPECT_EQ(in[1]->para.dwAudioCodec, 0u) << "capacity 2 drops the audio codec";
}

struct TimeShift {
  int calls = 0;
  static void Cb(GlobalTime* t, void* u) {
    // The callback changes the hour and leaves the other fields, so a test can tell which fields
    // came from it and which from the kept time.
    ++static_cast<TimeShift*>(u)->calls;
    t->dwHour = 5;
  }
};

TEST_F(MxFake, AbsoluteTimeKeptAdvancedAndRewritten) {
  GlobalTime owner{};
  // The manager writes its kept time into this record too, so the record has to outlive the
  // manager.
  CMXManager m(&owner);
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_RAW, VIDEO_H264)), 0u);
  FrameInfo i0 = Frame(FRAME_KIND_I, 1000);
  i0.nExistGlbTime = 1;
  i0.stGlobalTime = {2025, 1, 31, 23, 59, 59, 980, 0};
  // A frame that brings its own time sets the kept one, and frames without one advance it by the
  // difference of the time stamps.
  ASSERT_EQ(In(m, i0), 0u);
  FrameInfo p1 = Frame(FRAME_KIND_P, 1040);  // no time of its own: advanced by 40 ms
  ASSERT_EQ(In(m, p1), 0u);
  const auto in = CallsOf("IMUX_InputData_Ex");
  EXPECT_EQ(in[0]->para.stGlobalTime.wSecond, 59);
  EXPECT_EQ(in[1]->para.stGlobalTime.wYear, 2025);
  // 23:59:59.980 on 31 January plus 1040 - 1000 = 40 ms is 00:00:00.020 on 1 February, so the
  // carry has to run through every field up to the month.
  EXPECT_EQ(in[1]->para.stGlobalTime.wMonth, 2);
  EXPECT_EQ(in[1]->para.stGlobalTime.wDay, 1);
  EXPECT_EQ(in[1]->para.stGlobalTime.wMilliseconds, 20);
  EXPECT_EQ(owner.dwMonth, 2u) << "the owner sees the kept time";

  // A callback that moves the time at I-frames takes over for good.
  TimeShift shift;
  ASSERT_EQ(m.RegisterModifyGlobalTimeCallBack(&TimeShift::Cb, &shift), 0u);
  FrameInfo i2 = Frame(FRAME_KIND_I, 1080);
  i2.nExistGlbTime = 1;
  i2.stGlobalTime = {2025, 1, 31, 23, 59, 59, 980, 0};
  ASSERT_EQ(In(m, i2), 0u);
  EXPECT_EQ(shift.calls, 1);
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[2]->para.stGlobalTime.wHour, 5);
  // From now on the stream's own time no longer resets the kept one.
  FrameInfo i3 = i2;
  // The frame still claims 23:59:59.980, but that no longer counts. The stamp is 1120 - 1080 = 40
  // ms later, and this is what moves the kept time on.
  i3.nTimeStamp = 1120;
  ASSERT_EQ(In(m, i3), 0u);
  EXPECT_EQ(shift.calls, 2);
  const MuxFramePara& last = CallsOf("IMUX_InputData_Ex")[3]->para;
  // 05:59:59.980 advanced by 40 ms, then the callback's hour again.
  EXPECT_EQ(last.stGlobalTime.wDay, 31);
  EXPECT_EQ(last.stGlobalTime.wHour, 5);
  // 05:59:59.980 plus 40 ms is 06:00:00.020, and the callback sets the hour back to 5. Minute 0 is
  // the proof: had the stream's time been taken again, it would read 59.
  EXPECT_EQ(last.stGlobalTime.wMinute, 0);
  EXPECT_EQ(last.stGlobalTime.wMilliseconds, 20);
}

TEST_F(MxFake, Mp4FinishMarkerEndsTheFileAndKeepsRunning) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_MPEG4, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.StartFileMode(dir.file("a.mp4").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  S().per_input = {P(MUX_OUTPUT_VIDEO, {'m', 'd', 'a', 't'})};
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  S().index = {'m', 'o', 'o', 'v'};
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  // The calls are counted beforehand and compared as a difference, so the check holds whatever
  // number of stream ends was recorded earlier.
  const size_t ends = CallsOf("IMUX_SetStreamEnd").size();
  // No data together with the length 0xFFFFFFFF is the end marker. For this target it closes the
  // file, whereas a PS target refuses it for an ordinary frame, as InputRefusals shows.
  ASSERT_EQ(m.InputData(nullptr, 0xFFFFFFFFu, &f, nullptr), 0u);
  EXPECT_EQ(CallsOf("IMUX_SetStreamEnd").size(), ends + 1);
  // The index stands behind the media data before Stop is called, so the marker alone must have
  // completed the file.
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("a.mp4")), std::vector<uint8_t>({'m', 'd', 'a', 't', 'm', 'o', 'o', 'v'}));
  EXPECT_EQ(m.GetStatus(), static_cast<uint32_t>(VL_TRANS));
}

TEST_F(MxFake, OutputDumpFileInItsFolder) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  auto* settings = new LogSettings();
  settings->byDumpSwitch = 1;
  // Neither folder exists yet, and the manager has to create both levels before it can open the
  // dump.
  const std::string folder = dir.file("d1/d2");
  std::snprintf(settings->szLogPath, sizeof(settings->szLogPath), "%s", folder.c_str());
  std::vector<uint8_t> record(1123 + 8, 0);
  int handle_word;
  ASSERT_EQ(m.BlindHandle(&handle_word, settings, record.data()), 0u);
  // The manager writes the name of the dump file to the start of the record, from where a caller
  // learns it.
  const std::string name(reinterpret_cast<const char*>(record.data()));
  char prefix[200];
  std::snprintf(prefix, sizeof(prefix), "%s/Pack_0X2_0X%016" PRIXPTR "_0x", folder.c_str(),
                reinterpret_cast<uintptr_t>(&handle_word));
  // A search with rfind limited to position 0 tests for the beginning of the name. The part after
  // the prefix is not foreseeable and stays unchecked.
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  S().per_input = {P(MUX_OUTPUT_VIDEO, {1, 2, 3})};
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 40)), 0u);
  settings->byDumpSwitch = 0;
  // Calling again with the switch off closes the dump, and no record is needed for that. The third
  // frame is sent afterwards and must not appear in the file.
  ASSERT_EQ(m.BlindHandle(&handle_word, settings, nullptr), 0u);  // closes it
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 80)), 0u);
  delete settings;
  const std::vector<uint8_t> dump = vt::test::ReadFileBytes(name);
  // The dump starts with the 40-byte media header, and the two frames sent while it was open add 3
  // bytes each.
  ASSERT_EQ(dump.size(), 40u + 6u);
  EXPECT_EQ(std::memcmp(dump.data(), "IMVZ", 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(dump.begin() + 40, dump.end()), std::vector<uint8_t>({1, 2, 3, 1, 2, 3}));
}

// ---- frame path -------------------------------------------------------------

TEST_F(MxFake, EncryptionVerdicts) {
  // An encrypted PS stream passes unchanged into PS, but TS gives VELTRA_E_ENCRYPT and raw
  // VELTRA_E_DECRYPT unless it has been decrypted. Without keys the refusal also holds for the
  // clear frame after it. With only an encryption key, just the encrypted frame is refused and the
  // clear one goes through.
  struct Row {
    const char* name;
    uint32_t target;
    bool dec_key, enc_key;
    uint32_t first, later;  // results for an encrypted frame, then a clear one
  } rows[] = {
      {"PS into TS, no keys", SYSTEM_TS, false, false, VELTRA_E_ENCRYPT, VELTRA_E_ENCRYPT},
      {"PS into PS, no keys", SYSTEM_PS, false, false, 0, 0},
      {"PS into raw, no keys", SYSTEM_RAW, false, false, VELTRA_E_DECRYPT, VELTRA_E_DECRYPT},
      {"PS into raw, decrypted", SYSTEM_RAW, true, false, 0, 0},
      {"PS into TS, decrypted", SYSTEM_TS, true, false, 0, 0},
      {"only an encryption key", SYSTEM_PS, false, true, VELTRA_E_ENCRYPT, 0},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    ErrRecorder err;
    CMXManager m;
    ASSERT_EQ(Start(m, r.target, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    err.Attach(m);
    m.SetDecryptKeySet(r.dec_key);
    const uint8_t key[16] = {1, 2, 3};
    if (r.enc_key) {
      ASSERT_EQ(m.SetEncryptKey(ENCRYPT_AES128, key, 128), 0u);
    }
    FrameInfo f = Frame(FRAME_KIND_I, 0);
    f.nEncryptTypeRecv = 2;
    // The two fields tell how the frame was received and how it reaches the muxer. Received with 2
    // and passed on with 0 means that it was decrypted on the way.
    f.nEncryptTypeMux = r.dec_key ? 0 : 2;
    std::vector<uint8_t> data(100, 0x42);
    EXPECT_EQ(m.InputData(data.data(), 100, &f, nullptr), r.first) << r.name;
    FrameInfo clear = Frame(FRAME_KIND_P, 40);
    EXPECT_EQ(m.InputData(data.data(), 100, &clear, nullptr), r.later) << r.name;
    // A refused frame is also reported through the error callback, with the same code and the full
    // data, so that a caller can recover the bytes.
    if (r.first != 0) {
      ASSERT_FALSE(err.codes.empty()) << r.name;
      EXPECT_EQ(err.codes[0], r.first);
      EXPECT_EQ(err.data[0], data);
      EXPECT_EQ(err.info.dwDataLen, 100u);
    }
    if (r.target == SYSTEM_PS && r.first == 0) {
      // Passed through as it came: the source's own class, no key of ours.
      EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[0]->para.dwEncryptType, 21u) << r.name;
      EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[0]->para.bySourceEncrypted, 1) << r.name;
    }
  }
}

TEST_F(MxFake, EncryptionKeyRefusesCodecsAndMfi) {
  const uint8_t key[16] = {};
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_MPEG2)), 0u);
  // The key itself is accepted even though the codec cannot be encrypted; the refusal comes with
  // each frame. A caller must not take the 0 here as a promise for the stream.
  ASSERT_EQ(m.SetEncryptKey(ENCRYPT_AES128, key, 128), 0u);
  EXPECT_EQ(In(m, Frame(FRAME_KIND_I, 0)), VELTRA_E_ENCRYPT);
  CMXManager m2;
  ASSERT_EQ(Start(m2, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H265)), 0u);
  // AES-256 takes a key of 128 bits as well, so the refusal below comes from the MFI fields and
  // not from the key length.
  ASSERT_EQ(m2.SetEncryptKey(ENCRYPT_AES256, key, 128), 0u);
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  f.nMfiSum = 4;
  f.nMfiVersion = 2;
  EXPECT_EQ(In(m2, f), VELTRA_E_ENCRYPT);
  // The refusal belongs to the single frame: without the MFI fields the next one passes on the
  // same manager.
  EXPECT_EQ(In(m2, Frame(FRAME_KIND_I, 0)), 0u);
}

TEST_F(MxFake, InputRefusals) {
  CMXManager m;
  std::vector<uint8_t> d(10, 1);
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  // The address is no media header at all. That does no harm, as the missing second argument must
  // be refused before the first one is read.
  ASSERT_EQ(m.InitPack(reinterpret_cast<const uint8_t*>(&d), nullptr), VELTRA_E_PARA);
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264);
  TransInfo t = Trans(SYSTEM_PS);
  // InitPack is called directly here and no status is set, because the next check needs a manager
  // that is set up but not yet running.
  ASSERT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
  EXPECT_EQ(m.InputData(d.data(), 10, &f, nullptr), VELTRA_E_STOP);
  m.SetStatus(VL_TRANS);
  EXPECT_EQ(m.InputData(d.data(), 10, nullptr, nullptr), VELTRA_E_PARA);
  EXPECT_EQ(m.InputData(nullptr, 10, &f, nullptr), VELTRA_E_PARA);
  EXPECT_EQ(m.InputData(d.data(), 0, &f, nullptr), VELTRA_E_PARA);
  EXPECT_EQ(m.InputData(nullptr, 0xFFFFFFFFu, &f, nullptr), VELTRA_E_PARA) << "no MFI: no end signal here";
  f.nMfiVersion = 2;
  // MFI alone does not make an empty frame valid. The end signal needs the length 0xFFFFFFFF; a
  // length of 0 stays a parameter error.
  EXPECT_EQ(m.InputData(d.data(), 0, &f, nullptr), VELTRA_E_PARA);
  EXPECT_TRUE(CallsOf("IMUX_InputData_Ex").empty());
}

TEST_F(MxFake, MissingMfiInnerFrameArrivesAsEndSignal) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  // The MFI version is what turns the empty call from a refused one into a signal for the muxer.
  // Pointer and length are handed on as they are, together with the position of the inner frame.
  f.nMfiVersion = 2;
  f.nMfiSum = 4;
  f.nMfiSeq = 2;
  f.nMfiLeftTop[0] = 7;
  f.nMfiTotalWidth = 1920;
  ASSERT_EQ(m.InputData(nullptr, 0xFFFFFFFFu, &f, nullptr), 0u);
  const auto in = CallsOf("IMUX_InputData_Ex");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]->ptr, nullptr);
  EXPECT_EQ(in[0]->len, 0xFFFFFFFFu);
  EXPECT_EQ(in[0]->para.dwMfiVersion, 2u);
  EXPECT_EQ(in[0]->para.dwMfiSeq, 2u);
  EXPECT_EQ(in[0]->para.dwMfiField[0], 7u);
  // The MFI fields arrive as a row of words in which the left-top value comes first and the total
  // width is word 4.
  EXPECT_EQ(in[0]->para.dwMfiField[4], 1920u);
}

TEST_F(MxFake, AudioIntervalsRenumberingAndTimeFactor) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264, AUDIO_G711A)), 0u);
  // Renumbering starts at the given value and replaces the numbers 7, 8 and 9 of the frames. The
  // two audio frames sent before the I-frame use up none, so the I-frame gets 100.
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_FRAME_NUM, 100.0f), 0u);
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_TIME_SCALE, 1.0f), 0u);
  EXPECT_EQ(m.ModifyMediaField(3, 1.0f), VELTRA_E_SUPPORT);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 95000000)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 95001000)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 95000000, 7)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 95000040, 8)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_B, 95000080, 9)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 95001020)), 0u);
  const auto in = CallsOf("IMUX_InputData_Ex");
  ASSERT_EQ(in.size(), 6u);
  // The first audio frame has no predecessor and gets 40 ms. The second gets 95001000 - 95000000 =
  // 1000.
  EXPECT_EQ(in[0]->para.fFrameInterval, 40.0f);
  EXPECT_EQ(in[1]->para.fFrameInterval, 1000.0f);
  // The interval runs from the last audio frame, 95001020 - 95001000 = 20. The three video frames
  // in between do not count.
  EXPECT_EQ(in[5]->para.fFrameInterval, 20.0f);
  EXPECT_EQ(in[0]->para.dwTimeStamp, 95000000u) << "a factor of 1.0 keeps late time stamps exact";
  EXPECT_EQ(in[1]->para.dwTimeStamp, 95001000u);
  EXPECT_EQ(in[4]->para.dwTimeStamp, 95000080u);
  EXPECT_EQ(in[2]->para.dwFrameNum, 100u);
  EXPECT_EQ(in[3]->para.dwFrameNum, 101u);
  EXPECT_EQ(in[4]->para.dwFrameNum, 102u);
  EXPECT_EQ(in[2]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_I));
  EXPECT_EQ(in[3]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_P));
  EXPECT_EQ(in[4]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_B));
  EXPECT_EQ(in[0]->para.dwFrameType, static_cast<uint32_t>(FRAME_TYPE_AUDIO));
}

TEST_F(MxFake, TimeOffsetAndHalfFactor) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_TIME_OFFSET, 1000.0f), 0u);
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_TIME_SCALE, 0.5f), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 3000)), 0u);
  // The offset is added before the factor applies: (3000 + 1000) * 0.5 = 2000. The other order
  // would give 2500.
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[0]->para.dwTimeStamp, 2000u);
  // Values no integer holds count as 0.
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_TIME_OFFSET, std::numeric_limits<float>::quiet_NaN()), 0u);
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_FRAME_NUM, 1e30f), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 3000, 5)), 0u);
  // With the offset back at 0, what remains is 3000 * 0.5 = 1500. The frame number 1e30 counts as
  // 0 too and replaces the frame's own 5.
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[1]->para.dwTimeStamp, 1500u);
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[1]->para.dwFrameNum, 0u);
}

struct PackCb {
  float interval;
  uint32_t new_ts;
  int calls = 0;
  static void Cb(PackInfo* p, void* u) {
    auto* s = static_cast<PackCb*>(u);
    ++s->calls;
    // Both fields are overwritten in place. The manager reads the record again after the callback,
    // so each one can be accepted or rejected separately.
    p->fFrameInterval = s->interval;
    p->nTimeStamp = s->new_ts;
  }
};

TEST_F(MxFake, PackInfoCallbackIntervals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // An interval that is not a number, not finite, or not above zero is replaced by 40 ms. This
  // keeps the frame rate, 1000 / interval, finite: 20 ms give 50 and the fallback gives 25.
  struct Row {
    float interval, expect;
  } rows[] = {{20.0f, 20.0f}, {nan, 40.0f}, {-5.0f, 40.0f}, {0.0f, 40.0f}, {inf, 40.0f}};
  for (const Row& r : rows) {
    fake_imux::Reset();
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    PackCb cb{r.interval, 777};
    m.RegisterPackInfoCallBack(&PackCb::Cb, &cb);
    ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
    FrameInfo multi = Frame(FRAME_KIND_P, 40);
    multi.nStreamKind = STREAM_KIND_MULTI_TRACK;  // not shown to the callback
    ASSERT_EQ(In(m, multi), 0u);
    EXPECT_EQ(cb.calls, 1);
    const MuxFramePara& p = CallsOf("IMUX_InputData_Ex")[0]->para;
    EXPECT_EQ(p.fFrameInterval, r.expect) << r.interval;
    EXPECT_EQ(p.fFrameRate, 1000.0f / r.expect) << r.interval;
    // The new time stamp is taken over even in the rows where the interval is rejected.
    EXPECT_EQ(p.dwTimeStamp, 777u);
  }
}

TEST_F(MxFake, FlvFirstIFrameTwiceAndIndexPieces) {
  {
    Recorder rec;  // outlives the manager, whose end still calls it
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_FLV, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    // Four bytes for a tag size come before the 13 bytes that start with the FLV mark. The
    // callback must get the header without those four, as the last check of this block shows.
    S().index = {0, 0, 0, 9, 'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    m.SetOutputCallBack(&Recorder::Output, &rec);
    ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 0)), 0u);
    ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 40)), 0u);
    ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 80)), 0u);
    // Three frames make four calls: the first I-frame goes in once through IMUX_InputData and
    // again through IMUX_InputData_Ex. The second I-frame must not repeat this.
    EXPECT_EQ(CallsOf("IMUX_InputData").size(), 1u);
    EXPECT_EQ(CallsOf("IMUX_InputData_Ex").size(), 3u);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].type, static_cast<uint32_t>(OUTPUT_DATA_HEADER));
    EXPECT_EQ(rec.got[0].bytes, std::vector<uint8_t>(S().index.begin() + 4, S().index.end()));
  }
  struct Row {
    uint32_t target, flags;
    size_t indexes;
  } rows[] = {{SYSTEM_MPEG4_RESERVED_INDEX, 0, 3}, {SYSTEM_MPEG4_RESERVED_INDEX, 0x800, 0},
              {SYSTEM_MPEG4_FRAG, 0, 1}, {SYSTEM_MPEG4, 0, 0}};
  for (const Row& r : rows) {
    fake_imux::Reset();
    Recorder rec;  // outlives the manager, whose end still calls it
    CMXManager m;
    ASSERT_EQ(Start(m, r.target, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    ConfigInfo c;
    std::memset(&c, 0, sizeof(c));
    c.dwFlags = r.flags;
    m.Config(&c);
    S().index = {1, 2, 3};
    m.SetDetailCallBack(&Recorder::Detail, &rec);
    // Kind 1 occurs three times, at frames 0, 3 and 5, which matches the three index pieces of the
    // reserved-index target. The fragmented target hands out one, and flag 0x800 or the plain MP4
    // target none during the stream.
    const uint32_t kinds[] = {1, 2, 2, 1, 3, 1};
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(In(m, Frame(kinds[i], i * 40)), 0u);
    EXPECT_EQ(CallsOf("IMUX_GetIndex").size(), r.indexes) << r.target << "/" << r.flags;
    EXPECT_EQ(rec.got.size(), r.indexes);
    for (const auto& g : rec.got) {
      EXPECT_EQ(g.type, static_cast<uint32_t>(OUTPUT_DATA_INDEX));
      EXPECT_EQ(g.detail.nMp4Index, r.target == SYSTEM_MPEG4_RESERVED_INDEX ? 1u : 0u);
    }
  }
}

TEST_F(MxFake, MultiTrackTableStopsAtSixteen) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  auto* table = new StreamInfoTable();
  table->nCount = 22;
  for (uint32_t i = 0; i < 22; ++i) {
    StreamInfoEntry& e = table->astEntry[i];
    // Entries 3 and 9 are audio, so the track number falls behind the entry number by one after
    // entry 3 and by two after entry 9.
    e.nKind = (i == 3 || i == 9) ? 2 : 1;  // 20 video entries, 2 audio
    e.u.video.wWidth = static_cast<uint16_t>(100 + i);
    e.u.video.wHeight = 50;
    e.u.video.fFrameRate = 25.0f;
    e.u.video.anValues[0] = 0x100 + i;
  }
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  f.nStreamKind = STREAM_KIND_MULTI_TRACK;
  f.nStreamId = 0xE2;
  std::vector<uint8_t> d(50, 1);
  ASSERT_EQ(m.InputData(d.data(), 50, &f, table), 0u);
  const MuxFramePara& p = CallsOf("IMUX_InputData_Ex")[0]->para;
  // The 20 video entries are cut to the 16 places of the track array; without the limit the copy
  // would run past its end.
  EXPECT_EQ(p.dwTrackCount, 16u);
  EXPECT_EQ(p.dwMultiTrack, 1u);
  EXPECT_EQ(p.dwTrackIndex, 2u);
  EXPECT_EQ(p.stTrack[0].wPicWidth, 100);
  EXPECT_EQ(p.stTrack[3].wPicWidth, 104) << "audio entries add no track";
  // Track 15 is filled from entry 15 + 2 = 17, hence the width 117. Of the value 0x111 set for
  // that entry, only the low byte 0x11 is passed on.
  EXPECT_EQ(p.stTrack[15].wPicWidth, 117);
  EXPECT_EQ(p.stTrack[15].dwPsTrackPara[0], static_cast<uint32_t>((0x100 + 17) & 0xFF));
  delete table;

  // Other targets keep track 0 only.
  fake_imux::Reset();
  CMXManager ts;
  ASSERT_EQ(Start(ts, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  StreamInfoTable one{};
  one.nCount = 1;
  one.astEntry[0].nKind = 1;
  // For TS the frame with id 0xE2 is dropped and the call still answers 0. The same frame with id
  // 0xE8 reaches the muxer, without the multi-track mark.
  ASSERT_EQ(ts.InputData(d.data(), 50, &f, &one), 0u);
  EXPECT_TRUE(CallsOf("IMUX_InputData_Ex").empty());
  f.nStreamId = 0xE8;
  ASSERT_EQ(ts.InputData(d.data(), 50, &f, &one), 0u);
  ASSERT_EQ(CallsOf("IMUX_InputData_Ex").size(), 1u);
  EXPECT_EQ(CallsOf("IMUX_InputData_Ex")[0]->para.dwMultiTrack, 0u);
}

TEST_F(MxFake, LostFrameReachesErrorDetailAndStreamGoesOn) {
  ErrRecorder err;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  err.Attach(m);
  S().input_code = IMUX_E_SUPPORT;
  std::vector<uint8_t> d(33, 9);
  FrameInfo f = Frame(FRAME_KIND_I, 0);
  // The caller gets 0 although the frame is lost, so that one bad frame does not end the stream.
  // The error callback, which receives the code and the whole input frame, is the one place where
  // the loss shows.
  EXPECT_EQ(m.InputData(d.data(), 33, &f, nullptr), 0u);
  ASSERT_EQ(err.codes.size(), 1u);
  EXPECT_EQ(err.codes[0], VELTRA_E_MODULE);
  EXPECT_EQ(err.data[0], d);
  S().input_code = 0;
  EXPECT_EQ(m.InputData(d.data(), 33, &f, nullptr), 0u);
  EXPECT_EQ(err.codes.size(), 1u);
}

TEST_F(MxFake, RtmpSeekDropsUntilIFrameAndMarksFirstPiece) {
  Recorder rec;  // outlives the manager, whose end still calls it
  CMXManager m;
  MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264, AUDIO_AAC);
  TransInfo t = Trans(TRANS_SYSTEM_RTMP, 4096);
  t.dwRtmpAggregate = 2;
  ASSERT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
  m.SetStatus(VL_TRANS);
  ASSERT_EQ(m.ModifyMediaField(MEDIA_FIELD_TIME_SCALE, 2.0f), 0u);
  m.SetDetailCallBack(&Recorder::Detail, &rec);
  fake_imux::Piece piece;
  piece.bytes.assign(20, 0x44);
  piece.bytes[0] = 0x44;  // format 1 chunk, no sequence header
  piece.last = 1;
  S().per_input = {piece};
  // After Seek, frames are dropped with a result of 0 until an I-frame comes. This covers audio as
  // well as P-frames.
  m.Seek();
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 100)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_AUDIO, 100)), 0u);
  EXPECT_TRUE(CallsOf("IMUX_InputData_Ex").empty());
  ASSERT_EQ(In(m, Frame(FRAME_KIND_I, 200)), 0u);
  ASSERT_EQ(In(m, Frame(FRAME_KIND_P, 240)), 0u);
  EXPECT_EQ(CallsOf("IMUX_Seek").size(), 1u);
  ASSERT_EQ(rec.got.size(), 2u);
  // The first piece after the seek carries an extra bit: 1 for the last piece plus 2 makes 3. The
  // next frame's piece is back to 1.
  EXPECT_EQ(rec.got[0].detail.wLastPiece, 3);
  EXPECT_EQ(rec.got[1].detail.wLastPiece, 1);
  const auto in = CallsOf("IMUX_InputData_Ex");
  EXPECT_EQ(in[0]->para.dwRtmpMode, 2u);
  // The aggregate mode comes from the caller, while 5 and 1 are the defaults that InitPack puts
  // into a record without values of its own.
  EXPECT_EQ(in[0]->para.dwRtmpPara1, 5u);
  EXPECT_EQ(in[0]->para.dwRtmpPara2, 1u);
  // 240 * 2 = 480, so a seek must not reset the settings made with ModifyMediaField.
  EXPECT_EQ(in[1]->para.dwTimeStamp, 480u) << "the factor stays after a seek";
}

// ---- output cutting -----------------------------------------------------------

std::vector<uint8_t> RtpRun(const std::vector<uint32_t>& lengths) {
  std::vector<uint8_t> run;
  uint16_t seq = 10;
  for (uint32_t len : lengths) {
    // The length goes in front with the highest byte first and does not count its own four bytes.
    const uint8_t l[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    run.insert(run.end(), l, l + 4);
    // The packet is filled with the low byte of its sequence number, so that packets differ and a
    // cut at the wrong place is noticed. Lengths must be at least 4, because the header bytes
    // below are written without a check.
    std::vector<uint8_t> pkt(len, static_cast<uint8_t>(seq));
    pkt[0] = 0x80;
    pkt[1] = 96;
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq++);
    run.insert(run.end(), pkt.begin(), pkt.end());
  }
  return run;
}

TEST_F(MxFake, RtpPiecesAreCutIntoPackets) {
  Recorder rec;  // outlives the manager, whose end still calls it
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_RTP, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  m.SetOutputCallBack(&Recorder::Output, &rec);
  const std::vector<uint8_t> run = RtpRun({1400, 1400, 300});
  OutData out = {const_cast<uint8_t*>(run.data()), static_cast<uint32_t>(run.size())};
  MuxOutputInfo info = {};
  info.dwDataType = MUX_OUTPUT_VIDEO;
  // The run is handed to OutputData directly, as the muxer would do it, so the fake's settings
  // play no part in the cutting.
  ASSERT_EQ(m.OutputData(&out, &info, nullptr), 0u);
  ASSERT_EQ(rec.got.size(), 3u);
  EXPECT_EQ(rec.got[0].bytes, std::vector<uint8_t>(run.begin() + 4, run.begin() + 1404));
  // The second length stands at 1404 to 1407, behind 4 + 1400 bytes, so the second packet runs
  // from 1408 to 2808 and the third starts at 2812.
  EXPECT_EQ(rec.got[1].bytes, std::vector<uint8_t>(run.begin() + 1408, run.begin() + 2808));
  EXPECT_EQ(rec.got[2].bytes, std::vector<uint8_t>(run.begin() + 2812, run.end()));

  // The last row guards against a sum that wraps: 108 + 0xFFFFFFF0 in 32 bits gives 92, which lies
  // inside the 109 bytes of the run. The length has to be compared with what is left instead.
  struct Bad {
    const char* name;
    std::vector<uint8_t> run;
  } bad[] = {
      {"length cut short", std::vector<uint8_t>(run.begin(), run.begin() + 1406)},
      {"packet under 12 bytes", RtpRun({100, 11})},
      {"three bytes of a length", [&] { auto v = RtpRun({100}); v.insert(v.end(), {0, 0, 1}); return v; }()},
      {"length past the end", [&] { auto v = RtpRun({100}); v.insert(v.end(), {0xFF, 0xFF, 0xFF, 0xF0, 1}); return v; }()},
  };
  for (const Bad& b : bad) {
    OutData o = {const_cast<uint8_t*>(b.run.data()), static_cast<uint32_t>(b.run.size())};
    EXPECT_EQ(m.OutputData(&o, &info, nullptr), VELTRA_E_MODULE) << b.name;
  }
}

// FLV tags of a real file, without the file header and the first tag size.
std::vector<uint8_t> FlvBody(std::vector<size_t>* tag_sizes) {
  const std::vector<uint8_t> flv = vt::test::ReadFileBytes(vt::test::FixturePath("transform/av.flv"));
  EXPECT_GT(flv.size(), 13u);
  // Bytes 5 to 8 of an FLV file hold the size of its header, highest byte first. The body starts
  // there, and the size behind the last tag is cut off at the other end.
  const size_t head = (static_cast<size_t>(flv[5]) << 24 | flv[6] << 16 | flv[7] << 8 | flv[8]);
  // The body as the muxer hands it: each tag behind the size of the one before.
  std::vector<uint8_t> body(flv.begin() + static_cast<long>(head), flv.end() - 4);
  // Each step covers the 4-byte size of the previous tag, the 11-byte tag header and the payload.
  // The payload length stands in bytes 5 to 7, so a payload of 10 bytes moves on by 25. The sizes
  // collected are those of the payload alone.
  for (size_t off = 0; off + 8 <= body.size();) {
    const size_t size = static_cast<size_t>(body[off + 5]) << 16 | body[off + 6] << 8 | body[off + 7];
    tag_sizes->push_back(size);
    off += size + 15;
  }
  return body;
}

TEST_F(MxFake, FlvBodyGivesOneSubPiecePerTag) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> body = FlvBody(&sizes);
  // ffprobe counts the audio and video packets; the script tag, the two codec
  // configuration tags and the end-of-sequence tag come on top.
  vt::test::KeyValues kv;
  ASSERT_TRUE(vt::test::Ffprobe({"-show_packets"}, vt::test::FixturePath("transform/av.flv"), &kv).ok());
  const size_t packets = vt::test::ValuesOf(kv, "codec_type").size();
  EXPECT_EQ(sizes.size(), packets + 4);

  Recorder rec;  // outlives the manager, whose end still calls it
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_FLV, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  m.SetOutputCallBack(&Recorder::Output, &rec);
  // A private tag among them.
  std::vector<uint8_t> priv = {0, 0, 0, 11, 0xBF, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD};
  body.insert(body.end(), priv.begin(), priv.end());
  OutData out = {body.data(), static_cast<uint32_t>(body.size())};
  MuxOutputInfo info = {};
  info.dwDataType = MUX_OUTPUT_VIDEO;
  ASSERT_EQ(m.OutputData(&out, &info, nullptr), 0u);
  ASSERT_EQ(rec.got.size(), sizes.size() + 1);
  size_t off = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(rec.got[i].bytes, std::vector<uint8_t>(body.begin() + static_cast<long>(off),
                                                     body.begin() + static_cast<long>(off + sizes[i] + 15)));
    // Every tag of the file, audio and script included, takes the type given with the piece. The
    // private tag alone is marked differently.
    EXPECT_EQ(rec.got[i].type, static_cast<uint32_t>(OUTPUT_DATA_VIDEO));
    off += sizes[i] + 15;
  }
  EXPECT_EQ(rec.got.back().bytes, priv);
  EXPECT_EQ(rec.got.back().type, static_cast<uint32_t>(OUTPUT_DATA_PRIVATE));
}

TEST_F(MxFake, FlvAndRtmpCutShortStayInside) {
  std::vector<size_t> sizes;
  const std::vector<uint8_t> body = FlvBody(&sizes);
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_FLV, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  size_t whole = 0, total = 0;
  // Each possible length is tried, so the cut falls at least once inside every size field, tag
  // header and payload.
  for (size_t cut = 1; cut <= body.size(); ++cut) {
    // An exact copy, so that AddressSanitizer sees any read past the cut.
    uint8_t* piece = new uint8_t[cut];
    std::memcpy(piece, body.data(), cut);
    OutData out = {piece, static_cast<uint32_t>(cut)};
    MuxOutputInfo info = {};
    info.dwDataType = MUX_OUTPUT_VIDEO;
    const uint32_t ret = m.OutputData(&out, &info, nullptr);
    if (ret == 0) ++whole;
    ++total;
    delete[] piece;
  }
  EXPECT_EQ(whole, sizes.size() + 1) << "only cuts at tag ends (and the lone first tag size) are whole";

  CMXManager r;
  ASSERT_EQ(Start(r, TRANS_SYSTEM_RTMP, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  // Format 0 chunk: message length 200, type 9, AVC sequence header.
  std::vector<uint8_t> chunk = {0x06, 0, 0, 0, 0, 0, 200, 9, 1, 0, 0, 0, 0x17, 0x00};
  // The 14 bytes above are the 12-byte chunk header and the first two message bytes; the filler
  // completes the 200 bytes that the header announces.
  chunk.resize(12 + 200, 0x33);
  for (size_t cut = 1; cut < chunk.size(); ++cut) {
    uint8_t* piece = new uint8_t[cut];
    std::memcpy(piece, chunk.data(), cut);
    OutData out = {piece, static_cast<uint32_t>(cut)};
    MuxOutputInfo info = {};
    info.dwDataType = MUX_OUTPUT_VIDEO;
    const uint32_t ret = r.OutputData(&out, &info, nullptr);
    // Up to 14 bytes the piece goes through with 0. From 15 to 211 it is recognised as a sequence
    // header whose announced 200 bytes are not all there, and it is refused.
    EXPECT_EQ(ret, cut > 14 ? VELTRA_E_MODULE : 0u) << cut;
    delete[] piece;
  }
}

TEST_F(MxFake, RtmpSequenceHeaderThenVideo) {
  // The top two bits of the first byte give the chunk format: 0x06 is format 0 with a 12-byte
  // header and 0x46 is format 1 with 8. The two message bytes b0 and b1 decide whether it is a
  // sequence header, and their meaning depends on the target.
  struct Row {
    uint32_t target;
    uint8_t fmt_byte, b0, b1;
    size_t head;
    bool seq;
  } rows[] = {
      {TRANS_SYSTEM_RTMP, 0x06, 0x17, 0x00, 12, true},
      {TRANS_SYSTEM_RTMP, 0x46, 0x17, 0x00, 8, true},
      {TRANS_SYSTEM_RTMP, 0x06, 0x17, 0x01, 12, false},
      {TRANS_SYSTEM_RTMP, 0x86, 0x17, 0x00, 12, false},  // format 2: no message length
      {TRANS_SYSTEM_RTMP_ENHANCED, 0x06, 0x90, 0x00, 12, true},
      {TRANS_SYSTEM_RTMP_ENHANCED, 0x06, 0x91, 0x00, 12, false},
  };
  for (const Row& r : rows) {
    Recorder rec;  // outlives the manager, whose end still calls it
    CMXManager m;
    ASSERT_EQ(Start(m, r.target, Header(SYSTEM_PS, VIDEO_H265)), 0u);
    m.SetOutputCallBack(&Recorder::Output, &rec);
    std::vector<uint8_t> piece(r.head, 0);
    piece[0] = r.fmt_byte;
    // The message length takes bytes 4 to 6 with the highest first, so 30 fits in byte 6. Both
    // header forms tested keep it at the same place.
    piece[6] = 30;  // message length
    piece[7] = 9;
    std::vector<uint8_t> msg(30, 0x55);
    msg[0] = r.b0;
    msg[1] = r.b1;
    piece.insert(piece.end(), msg.begin(), msg.end());
    std::vector<uint8_t> video(50, 0x66);
    video[0] = 0x46;
    piece.insert(piece.end(), video.begin(), video.end());
    OutData out = {piece.data(), static_cast<uint32_t>(piece.size())};
    MuxOutputInfo info = {};
    info.dwDataType = MUX_OUTPUT_VIDEO;
    ASSERT_EQ(m.OutputData(&out, &info, nullptr), 0u);
    if (r.seq) {
      ASSERT_EQ(rec.got.size(), 2u);
      EXPECT_EQ(rec.got[0].type, static_cast<uint32_t>(OUTPUT_DATA_RTP_PARAM));
      // The first part is the chunk header plus the 30 message bytes and the second is the
      // remaining 50 bytes. A piece without a sequence header stays whole, as the other branch
      // checks.
      EXPECT_EQ(rec.got[0].bytes.size(), r.head + 30);
      EXPECT_EQ(rec.got[1].type, static_cast<uint32_t>(OUTPUT_DATA_VIDEO));
      EXPECT_EQ(rec.got[1].bytes, video);
    } else {
      ASSERT_EQ(rec.got.size(), 1u);
      EXPECT_EQ(rec.got[0].bytes, piece);
    }
  }
}

TEST_F(MxFake, RtmpSequenceHeaderWithExtendedTimeAndOverChunks) {
  // A sequence header at 0x01000000 ms (16 header bytes) of 300 bytes in
  // chunks of 128: two continuations, each repeating the extended field.
  for (bool ext : {false, true}) {
    Recorder rec;
    CMXManager m;
    // InitPack is called here with a size of 128 because the manager needs the chunk size to find
    // the end of a message that is spread over several chunks.
    TransInfo t = Trans(TRANS_SYSTEM_RTMP, 128);
    MediaInfoHeader h = Header(SYSTEM_PS, VIDEO_H264);
    t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
    ASSERT_EQ(m.InitPack(reinterpret_cast<uint8_t*>(&h), &t), 0u);
    m.SetStatus(VL_TRANS);
    m.SetOutputCallBack(&Recorder::Output, &rec);
    // The length bytes 0, 0x01, 0x2C make 300. Three time bytes of 0xFF, set below for the second
    // round, mean that the real time follows in four extra bytes.
    std::vector<uint8_t> piece = {0x05, 0, 0, 0, 0, 0x01, 0x2C, 9, 1, 0, 0, 0};
    if (ext) {
      piece[1] = piece[2] = piece[3] = 0xFF;
      piece.insert(piece.end(), {0x01, 0, 0, 0});
    }
    std::vector<uint8_t> body(300, 0x44);
    body[0] = 0x17, body[1] = 0x00;
    // The 300 bytes go out as 128 + 128 + 44, with 0xC5, a format 3 header, before each later
    // part. The sequence header thus takes 12 + 300 + 2 = 314 bytes, or 16 + 300 + 2 * 5 = 326
    // with the extended time.
    for (size_t at = 0; at < body.size(); at += 128) {
      if (at) {
        piece.push_back(0xC5);
        if (ext) piece.insert(piece.end(), {0x01, 0, 0, 0});
      }
      piece.insert(piece.end(), body.begin() + long(at), body.begin() + long(std::min(body.size(), at + 128)));
    }
    const size_t seq = piece.size();
    // A format 1 chunk with an 8-byte header and a 9-byte message follows. If the continuation
    // headers were left out of the count, the cut would come too early and this chunk would not
    // start at its first byte.
    std::vector<uint8_t> video = {0x45, 0, 0, 0, 0, 0, 9, 9, 0x27, 1, 0, 0, 0, 0, 0, 0, 0};
    piece.insert(piece.end(), video.begin(), video.end());
    OutData out = {piece.data(), static_cast<uint32_t>(piece.size())};
    MuxOutputInfo info = {};
    info.dwDataType = MUX_OUTPUT_VIDEO;
    ASSERT_EQ(m.OutputData(&out, &info, nullptr), 0u);
    ASSERT_EQ(rec.got.size(), 2u) << ext;
    EXPECT_EQ(rec.got[0].bytes.size(), seq) << ext;
    EXPECT_EQ(rec.got[0].type, static_cast<uint32_t>(OUTPUT_DATA_RTP_PARAM));
    EXPECT_EQ(rec.got[1].bytes, video);
  }
}

TEST_F(MxFake, DetailRecordOfFramesAndEndIndex) {
  Recorder rec;  // outlives the manager, whose end still calls it
  CMXManager m;
  m.SetDetailCallBack(&Recorder::Detail, &rec);  // before the IMux handle exists
  ASSERT_EQ(Start(m, SYSTEM_MPEG4, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  // The manager remembers a callback given before set-up and passes it on once the handle exists.
  // A later registration reaches the muxer at once.
  EXPECT_EQ(CallsOf("IMUX_SetDetailCallBack").size(), 1u);
  m.SetDetailCallBack(&Recorder::Detail, &rec);
  EXPECT_EQ(CallsOf("IMUX_SetDetailCallBack").size(), 2u);
  fake_imux::Piece piece;
  piece.bytes.assign(10, 1);
  piece.ts = 1234;
  piece.last = 1;
  S().per_input = {piece};
  FrameInfo f = Frame(FRAME_KIND_I, 1234, 42);
  f.fFrameRate = 24.6f;
  f.stGlobalTime = {2024, 3, 15, 10, 20, 30, 500, 0};
  f.nExistGlbTime = 1;
  f.nEncryptTypeRecv = 0;
  f.nSummary[1] = 11;
  f.nSummary[5] = 55;
  std::vector<uint8_t> d(10, 2);
  ASSERT_EQ(m.InputData(d.data(), 10, &f, nullptr), 0u);
  S().index = {9, 9, 9};
  // The pieces for frames are removed so that Stop hands out just the index, and the second record
  // can be nothing else.
  S().per_input.clear();
  ASSERT_EQ(m.Stop(), 0u);
  ASSERT_EQ(rec.got.size(), 2u);
  const DetailFrameInfo& v = rec.got[0].detail;
  EXPECT_EQ(v.wDataType, static_cast<uint16_t>(OUTPUT_DATA_VIDEO));
  EXPECT_EQ(v.wFrameType, static_cast<uint16_t>(PACK_FRAME_I));
  EXPECT_EQ(v.nTimeStamp, 1234u);
  EXPECT_EQ(v.nFrameNum, 42u);
  EXPECT_EQ(v.nGlobalTime[0], 2024u);
  EXPECT_EQ(v.nGlobalTime[6], 500u);
  // The rate of 24.6 is rounded to the nearest whole number and not cut down to 24.
  EXPECT_EQ(v.nFrameRate, 25u);
  EXPECT_EQ(v.nSummary[0], 11u);
  // The summary moves down by one place: entry 1 of the frame becomes entry 0 of the record and
  // entry 5 becomes entry 4.
  EXPECT_EQ(v.nSummary[4], 55u);
  EXPECT_EQ(v.nExistGlbTime, 1u);
  EXPECT_EQ(v.nMp4Index, 0u);
  const DetailFrameInfo& idx = rec.got[1].detail;
  EXPECT_EQ(idx.wDataType, static_cast<uint16_t>(OUTPUT_DATA_INDEX));
  EXPECT_EQ(idx.nMp4Index, 1u);
  EXPECT_EQ(idx.wFrameType, 0);
}

// ---- frame buffers ----------------------------------------------------------------

TEST_F(MxFake, FramesAreCopiedOnlyWhenTheMuxerWritesAndTheBufferForbids) {
  // The capacity needed depends on how the muxer writes. A general writer needs the length plus
  // IMUX_FRAME_SPARE, an in-place writer just the length, and a muxer that does not write needs
  // none. A copy is made when the buffer offers less than that.
  struct Row {
    const char* name;
    uint32_t writes;
    uint32_t capacity_extra;  // 0: read-only
    bool writable;
    bool copied;
  } rows[] = {
      {"writer, read-only frame", 1, 0, false, true},
      {"writer, writable to its length", 1, 0, true, true},
      {"writer, room for the spare", 1, IMUX_FRAME_SPARE, true, false},
      // An encrypting muxer changes the frame within its length only.
      {"in-place writer, read-only frame", IMUX_WRITES_IN_PLACE, 0, false, true},
      {"in-place writer, writable to its length", IMUX_WRITES_IN_PLACE, 0, true, false},
      {"no writer, read-only frame", 0, 0, false, false},
      {"no writer, writable frame", 0, 0, true, false},
  };
  const long page = sysconf(_SC_PAGESIZE);
  for (const Row& r : rows) {
    fake_imux::Reset();
    S().writes_into_frame = r.writes;
    // The fake really writes into the frame where its mode allows it, so a missing copy faults on
    // the read-only pages or changes bytes that are checked below.
    S().scribble = true;
    CMXManager m;
    ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    const uint32_t len = 300;
    const size_t room = len + r.capacity_extra;
    // The frame ends where a protected page begins.
    const size_t span = ((room + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) + 1) * page;
    uint8_t* map = static_cast<uint8_t*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* guard = map + span - page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    // The room, spare included, ends right at the guard page, so a write even one byte beyond the
    // stated capacity faults.
    uint8_t* frame = guard - room;
    std::memset(frame, 0x21, room);
    if (!r.writable) {
      ASSERT_EQ(mprotect(map, span - page, PROT_READ), 0);
    }
    FrameInfo f = Frame(FRAME_KIND_I, 0);
    MxFrameBuffer buf;
    // A capacity of 0 marks the frame as read-only, whatever its length is.
    buf.dwCapacity = r.writable ? static_cast<uint32_t>(room) : 0;
    ASSERT_EQ(m.InputData(frame, len, &f, nullptr, buf), 0u) << r.name;
    const auto in = CallsOf("IMUX_InputData_Ex");
    ASSERT_EQ(in.size(), 1u);
    // The address the muxer saw tells whether it got a copy. Its content must be the same in
    // either case.
    EXPECT_EQ(in[0]->ptr != frame, r.copied) << r.name;
    EXPECT_EQ(in[0]->data, std::vector<uint8_t>(len, 0x21)) << r.name;
    if (r.copied) {
      // Where a copy was made, the caller's buffer, spare bytes included, must still hold its
      // original value.
      for (size_t i = 0; i < room; ++i) ASSERT_EQ(frame[i], 0x21) << r.name << " byte " << i;
    }
    munmap(map, span);
  }
}

// ---- write failures -------------------------------------------------------------

TEST_F(MxFake, WriteFailureOnDevFull) {
  ErrRecorder err;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  err.Attach(m);
  // /dev/full can be opened, but each write to it fails as on a full disk. Opening therefore works
  // for PS, and the error has to come back with the frame that is written, not first at Stop.
  ASSERT_EQ(m.StartFileMode("/dev/full"), 0u);
  m.SetStatus(VL_TRANS);
  fake_imux::Piece piece;
  piece.bytes.assign(500, 0x31);
  S().per_input = {piece};
  EXPECT_EQ(In(m, Frame(FRAME_KIND_I, 0)), VELTRA_E_FILE);
  ASSERT_EQ(err.codes.size(), 1u);
  EXPECT_EQ(err.codes[0], VELTRA_E_FILE);
  // The error record holds the 500 bytes of muxer output that could not be written, not the 64
  // bytes of the input frame.
  EXPECT_EQ(err.data[0], piece.bytes);

  // Raw output: only file failures count.
  fake_imux::Reset();
  CMXManager raw;
  ASSERT_EQ(Start(raw, SYSTEM_RAW, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  EXPECT_EQ(raw.StartFileMode("/dev/full"), VELTRA_E_FILE);
}

// ---- target files, merge and switching ---------------------------------------------

TEST_F(MxFake, TemporaryFileMergedBehindTheFinalPiece) {
  // The media data waits in the temporary file because the piece that belongs in front is known
  // only at the end. For FLV that piece is split: its first four bytes, the size of the last tag,
  // go to the very end of the file, and the rest goes to the front.
  struct Row {
    uint32_t target;
    std::vector<uint8_t> end;     // what the stream end hands over
    std::vector<uint8_t> expect;  // the whole target file
  } rows[] = {
      {SYSTEM_MPEG4_FRONT_INDEX, {'M', 'O', 'O', 'V'}, {'M', 'O', 'O', 'V', 'a', 'a', 'b'}},
      {SYSTEM_WAV, {'R', 'I', 'F', 'F'}, {'R', 'I', 'F', 'F', 'a', 'a', 'b'}},
      // FLV: the last tag size first, then the file header.
      {SYSTEM_FLV, {0, 0, 0, 7, 'F', 'L', 'V', 1}, {'F', 'L', 'V', 1, 'a', 'a', 'b', 0, 0, 0, 7}},
      {TRANS_SYSTEM_FLV_ENHANCED, {0, 0, 0, 7, 'F', 'L', 'V', 1}, {'F', 'L', 'V', 1, 'a', 'a', 'b', 0, 0, 0, 7}},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    vt::test::ScratchDir dir;
    CMXManager m;
    ASSERT_EQ(Start(m, r.target, Header(SYSTEM_PS, VIDEO_H265, AUDIO_G711A)), 0u);
    const std::string path = dir.file("rec.bin");
    ASSERT_EQ(m.StartFileMode(path.c_str()), 0u);
    m.SetStatus(VL_TRANS);
    const bool flv = r.target == SYSTEM_FLV || r.target == TRANS_SYSTEM_FLV_ENHANCED;
    if (flv) {
      // Media data as tags: a lone tag size, then a tag of one byte.
      OutData a = {nullptr, 0};
      std::vector<uint8_t> tag = {'a', 'a', 'b'};
      a.pData = tag.data();
      a.nDataLen = 3;
      // The manager writes what it is given; the muxer's tags are whole.
      MuxOutputInfo info = {};
      info.dwDataType = MUX_OUTPUT_VIDEO;
      ASSERT_EQ(m.DumpFile(&a, &info), 0u);
      S().index = r.end;
    } else {
      OutData a = {nullptr, 0};
      std::vector<uint8_t> data = {'a', 'a', 'b'};
      a.pData = data.data();
      a.nDataLen = 3;
      MuxOutputInfo info = {};
      info.dwDataType = MUX_OUTPUT_AUDIO;
      ASSERT_EQ(m.DumpFile(&a, &info), 0u);
      S().index = r.end;
      // Index and header get the same bytes, so the row holds whichever of the two the target asks
      // the muxer for.
      S().header = r.end;
    }
    // Until Stop the data must be in the temporary file. Afterwards this file must be gone and the
    // target complete.
    EXPECT_EQ(access(dir.file("rec.vltmp").c_str(), F_OK), 0);
    ASSERT_EQ(m.Stop(), 0u) << r.target;
    EXPECT_EQ(vt::test::ReadFileBytes(path), r.expect) << r.target;
    EXPECT_NE(access(dir.file("rec.vltmp").c_str(), F_OK), 0) << r.target;
  }
}

TEST_F(MxFake, StreamEndByTarget) {
  // The targets differ in how the end is told to the muxer and in what is fetched afterwards. AVI
  // asks for the index before the header, and TS needs nothing at all.
  struct Row {
    uint32_t target;
    std::vector<std::string> calls;      // IMux calls of the stream end
    std::vector<uint32_t> types;         // data types handed out
  } rows[] = {
      {SYSTEM_ASF, {"IMUX_SetStreamEnd"}, {OUTPUT_DATA_VIDEO}},  // the last data packet is kept
      {SYSTEM_AVI, {"IMUX_GetIndex", "IMUX_GetFileHeader"}, {OUTPUT_DATA_INDEX, OUTPUT_DATA_HEADER}},
      {SYSTEM_MPEG4_FRAG, {"IMUX_BuildSegmentIndex"}, {}},
      {SYSTEM_MPEG4_RESERVED_INDEX, {"IMUX_SetStreamEnd", "IMUX_GetIndex"}, {OUTPUT_DATA_INDEX}},
      {SYSTEM_TS, {}, {}},
  };
  for (const Row& r : rows) {
    fake_imux::Reset();
    Recorder rec;
    CMXManager m;
    ASSERT_EQ(Start(m, r.target, Header(SYSTEM_PS, VIDEO_H264)), 0u);
    m.SetOutputCallBack(&Recorder::Output, &rec);
    S().index = {1, 2};
    S().header = {3, 4};
    // A piece is left waiting in the fake. Among these rows it comes out for ASF alone; the others
    // hand out only what they fetch themselves, or nothing.
    S().queue.push_back(P(MUX_OUTPUT_VIDEO, {5, 6}));
    // The calls made at set-up are dropped so that the list holds those of Stop and can be
    // compared as a whole.
    S().calls.clear();
    ASSERT_EQ(m.Stop(), 0u) << r.target;
    std::vector<std::string> calls;
    for (const auto& c : S().calls) calls.push_back(c.fn);
    EXPECT_EQ(calls, r.calls) << r.target;
    std::vector<uint32_t> types;
    for (const auto& g : rec.got) types.push_back(g.type);
    EXPECT_EQ(types, r.types) << r.target;
  }
}

TEST_F(MxFake, ManualSwitchPathLimit) {
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  // The path is kept in 260 bytes with its closing zero, so 259 characters are the most that fit.
  // A longer one is refused and not cut short, as a cut path would name another file.
  EXPECT_EQ(m.ManualSwitch(std::string(259, 'a').c_str()), 0u);
  EXPECT_EQ(m.ManualSwitch(std::string(260, 'a').c_str()), VELTRA_E_OVERFLOW);
  EXPECT_EQ(m.ManualSwitch(std::string(300, 'a').c_str()), VELTRA_E_OVERFLOW);
  EXPECT_EQ(m.ManualSwitch(nullptr), VELTRA_E_PARA);
}

TEST_F(MxFake, SwitchTakesEffectAtTheNextIFrame) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_PS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.StartFileMode(dir.file("old.ps").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  // Each frame yields its mark twice, so the content of the files shows which frames went where
  // and in what order.
  auto frame = [&](uint32_t kind, uint8_t mark) {
    S().per_input = {P(MUX_OUTPUT_VIDEO, {mark, mark})};
    return In(m, Frame(kind, 0));
  };
  ASSERT_EQ(frame(FRAME_KIND_I, 1), 0u);
  ASSERT_EQ(frame(FRAME_KIND_P, 2), 0u);
  // The call just stores the path. Frames 3 and 4 still go to the old file, since the new one has
  // to begin with an I-frame to be playable by itself.
  ASSERT_EQ(m.ManualSwitch(dir.file("first.ps").c_str()), 0u);
  ASSERT_EQ(m.ManualSwitch(dir.file("new.ps").c_str()), 0u);  // the later call wins
  ASSERT_EQ(frame(FRAME_KIND_P, 3), 0u);
  ASSERT_EQ(frame(FRAME_KIND_B, 4), 0u);
  ASSERT_EQ(frame(FRAME_KIND_I, 5), 0u);
  ASSERT_EQ(frame(FRAME_KIND_P, 6), 0u);
  ASSERT_EQ(m.Stop(), 0u);
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("old.ps")), std::vector<uint8_t>({1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(vt::test::ReadFileBytes(dir.file("new.ps")), std::vector<uint8_t>({5, 5, 6, 6}));
  // A path replaced before it took effect must not leave even an empty file behind.
  EXPECT_NE(access(dir.file("first.ps").c_str(), F_OK), 0);
}

TEST_F(MxFake, ManualSwitchRacesTheFramePath) {
  vt::test::ScratchDir dir;
  CMXManager m;
  ASSERT_EQ(Start(m, SYSTEM_TS, Header(SYSTEM_PS, VIDEO_H264)), 0u);
  ASSERT_EQ(m.StartFileMode(dir.file("t0.ts").c_str()), 0u);
  m.SetStatus(VL_TRANS);
  S().per_input = {P(MUX_OUTPUT_VIDEO, {7})};
  S().record_data = false;
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    // The second thread changes the path and the time factor without pause while the main thread
    // feeds frames, so both settings must be guarded within the manager. The paths repeat after
    // four, so a file can be chosen again that is in use or was written before.
    for (int i = 0; !done.load(); ++i) {
      m.ManualSwitch(dir.file("t" + std::to_string(i % 4) + ".ts").c_str());
      m.ModifyMediaField(MEDIA_FIELD_TIME_SCALE, 1.0f);
    }
  });
  // With an I-frame at every fifth place there are 80 points at which a switch can happen. Which
  // file gets which frame depends on timing, so only the return codes are checked.
  for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(In(m, Frame(i % 5 == 0 ? FRAME_KIND_I : FRAME_KIND_P, i * 40)), 0u);
  done = true;
  // The thread has to end before Stop, and before the folder and the manager it uses go out of
  // scope.
  switcher.join();
  EXPECT_EQ(m.Stop(), 0u);
}

}  // namespace
