// The demux manager through the IDemux interface, driven by a scripted
// demuxer that hands out prepared frame records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "Demux/IDMXBaesDemux.h"
#include "Demux/IDMXPSDemux.h"
#include "IDemux.h"
#include "Manager/IDMXManager.h"
#include "crypto/aes.h"
#include "files.h"
#include "ps_fixture.h"

using namespace idmxtest;

namespace {

// Hands out one prepared record per input.
class ScriptedDemux : public IDMXBaesDemux {
 public:
  // The interface creates the demuxer itself, so a test has no object to fill. It shares its queue
  // through this static pointer instead, which must be set before the first input.
  static std::deque<DemuxerFrameRecord>* queue;
  uint32_t Init(IdmxCreatePara*) override { return 0; }
  // The bytes are ignored; input only reports whether a record is waiting, and GetFrame takes it
  // off the queue. All input counts as consumed. Null is refused unless the length is 0xFFFFFFFF,
  // the end signal.
  uint32_t InputData(const uint8_t* p, uint32_t n, uint32_t* rem) override {
    *rem = 0;
    if (p == nullptr && n != 0xFFFFFFFFu) return 0x80000001;
    if (queue->empty()) return 0x80000002;
    return 0;
  }
  // Only the record is copied. Its data pointer still refers to the test's own vector, which must
  // therefore outlive the push.
  uint32_t GetFrame(DemuxerFrameRecord* r) override {
    if (queue->empty()) return 0x80000007;
    *r = queue->front();
    queue->pop_front();
    return 0;
  }
  uint32_t SetFlags(uint32_t f) override { return f > 255 ? 0x80000001 : 0; }
  uint32_t Release() override { return 0; }
  uint32_t Reset(uint32_t) override { return 0; }
  uint32_t SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) override { return 0; }
  uint32_t Seek(IdmxSeekPara*) override { return 0x80000005; }
};
std::deque<DemuxerFrameRecord>* ScriptedDemux::queue = nullptr;

// Ignores the format, so whichever one a test passes to Create gets the scripted demuxer.
IDMXBaesDemux* MakeScripted(uint32_t) { return new ScriptedDemux(); }

struct Messages {
  std::vector<uint32_t> codes;
};
// The user pointer registered with the callback is the fixture's message list, so the order of the
// codes is the order in which they were reported.
void OnMessage(DemuxErrorMsg* m, void* user, ErrorDetail*) { static_cast<Messages*>(user)->codes.push_back(m->nCode); }

// Frames of a real H.264 stream: the I-frame first, then P- and B-frames.
const std::vector<TsPes>& Pes() {
  // Read and parsed once, on first use, then shared. The references VideoEs returns stay valid
  // because the list is not changed afterwards.
  static std::vector<TsPes> pes = ReadTsPes(vt::test::ReadFileBytes(vt::test::FixturePath("ps/h264_aac.ts")));
  return pes;
}
// Counts only records of stream type 0x1B, H.264 in a transport stream; the audio between them
// does not advance n. Past the last one it returns an empty vector.
const std::vector<uint8_t>& VideoEs(size_t n) {
  size_t i = 0;
  for (const TsPes& p : Pes())
    if (p.stream_type == 0x1B && i++ == n) return p.es;
  static std::vector<uint8_t> none;
  return none;
}

class Manager : public ::testing::Test {
 protected:
  // The factory has to be in place before IDMX_Create, or the handle would not get the scripted
  // demuxer. The queue belongs to the fixture, so each test starts with an empty one.
  void SetUp() override {
    ScriptedDemux::queue = &queue_;
    IdmxSetDemuxFactory(MakeScripted);
  }
  // Tests that create several handles destroy each one and set h_ to null, so the last is not
  // destroyed twice here. Clearing the factory keeps the scripted demuxer out of tests that run
  // later in the same program.
  void TearDown() override {
    if (h_) IDMX_Destroy(h_);
    IdmxSetDemuxFactory(nullptr);
  }
  void Create(uint32_t flags, uint32_t format = 2) {
    IdmxCreatePara p;
    std::memset(&p, 0, sizeof p);
    p.nFlags = flags;
    p.nSystemFormat = format;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(IDMX_Create(&p, &h_), 0u);
    const uint8_t level = 1;
    ASSERT_EQ(IDMX_SetErrorCallBack(h_, OnMessage, &level, &msgs_), 0u);
  }
  // The stamp is given twice, as 45-kHz ticks and as milliseconds, and the two must agree: 40 ms
  // is 1800 ticks. Size, rate and frame kind stay zero, so whatever a test sees in them comes from
  // the stream data or from its own settings.
  DemuxerFrameRecord Video(const std::vector<uint8_t>& es, uint32_t ts_ms, uint32_t id = 0xE0) {
    DemuxerFrameRecord r;
    std::memset(&r, 0, sizeof r);
    r.pData = es.data();
    r.nLength = uint32_t(es.size());
    r.nCodec = 0x100;
    r.nTimeStamp = ts_ms * 45;
    r.nTimeStampMs = ts_ms;
    r.nStreamId = id;
    return r;
  }
  DemuxerFrameRecord Audio(const std::vector<uint8_t>& data, uint32_t ts_ms, uint32_t id = 0xC0,
                           uint32_t codec = 0x2001) {
    DemuxerFrameRecord r;
    std::memset(&r, 0, sizeof r);
    r.pData = data.data();
    r.nLength = uint32_t(data.size());
    r.nCodec = codec;
    r.nTimeStamp = ts_ms * 45;
    r.nTimeStampMs = ts_ms;
    r.nStreamId = id;
    // Deliberately not what kAdts48kMono says (48000 Hz, one channel), so AudioState can tell
    // whether the values came from the header or from the container.
    r.unInfo.audio.nSampleRate = 8000;
    r.unInfo.audio.nChannels = 2;
    return r;
  }
  // The type is passed separately from the one written in the unit's head, so a test can make them
  // differ. Only the millisecond stamp is set.
  DemuxerFrameRecord Private(const std::vector<uint8_t>& unit, uint32_t type, uint32_t ts_ms) {
    DemuxerFrameRecord r;
    std::memset(&r, 0, sizeof r);
    r.pData = unit.data();
    r.nLength = uint32_t(unit.size());
    r.nCodec = 0xBDBF;
    r.nTimeStampMs = ts_ms;
    r.nStreamId = 0xBD;
    r.unInfo.priv.nPrivateType = type;
    return r;
  }
  // Feeds one record; returns the input result and fills the frame on success.
  uint32_t Push(const DemuxerFrameRecord& r, DemuxFrameInfo* f = nullptr, DemuxFrameExtra* x = nullptr) {
    queue_.push_back(r);
    // One dummy byte is enough to make the manager ask for the queued record.
    const uint8_t byte = 0;
    IdmxInputData in = {&byte, 1, 0};
    const uint32_t res = IDMX_InputData(h_, &in);
    DemuxFrameInfo fi;
    DemuxFrameExtra xi;
    std::memset(&fi, 0, sizeof fi);
    std::memset(&xi, 0, sizeof xi);
    // 0x8000000D is fetched as well: an encrypted frame that was refused still leaves a record
    // with its codec and encryption class. For other errors the caller gets zeroed structures, not
    // leftovers.
    if (res == 0 || res == 0x8000000D) IDMX_OutputData(h_, &fi, &xi);
    if (f) *f = fi;
    if (x) *x = xi;
    return res;
  }
  std::deque<DemuxerFrameRecord> queue_;
  void* h_ = nullptr;
  Messages msgs_;
};

// In the 7-byte ADTS header, 0x4C carries rate index 3 (48000 Hz) and 0x40 channel configuration
// 1.
const std::vector<uint8_t> kAdts48kMono = {0xFF, 0xF1, 0x4C, 0x40, 0x02, 0x1F, 0xFC, 1, 2, 3, 4, 5, 6, 7};

TEST_F(Manager, StreamsWaitForTheirKeyFrame) {
  struct Case {
    uint32_t flags;
    // Without flags, audio and P-frames both get 0x80000002 until a video I-frame has arrived; the
    // audio has no key frame of its own and waits for the video's. Flag 0x04 lets both out at
    // once.
    bool audio_first_out, p_first_out;
  } cases[] = {{0, false, false}, {0x04, true, true}};
  for (const Case& c : cases) {
    Create(c.flags);
    DemuxFrameInfo f;
    DemuxFrameExtra x;
    EXPECT_EQ(Push(Audio(kAdts48kMono, 0), &f), c.audio_first_out ? 0u : 0x80000002u);
    EXPECT_EQ(Push(Video(VideoEs(1), 0), &f), c.p_first_out ? 0u : 0x80000002u);
    ASSERT_EQ(Push(Video(VideoEs(0), 40), &f, &x), 0u);
    EXPECT_EQ(f.stVideo.nFrameType, 0x1001u);
    if (c.flags == 0) {
      EXPECT_EQ(x.byKind, 1);  // the I-frame that opens a stream carries boundary bit 1
    }
    EXPECT_EQ(Push(Audio(kAdts48kMono, 60), &f), 0u);
    EXPECT_EQ(f.nCodec, 0x2001u);
    // The same P-frame that was held back before the I-frame now passes, and it must not be
    // reported as an I-frame.
    EXPECT_EQ(Push(Video(VideoEs(1), 80), &f), 0u);
    EXPECT_NE(f.stVideo.nFrameType, 0x1001u);
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

TEST_F(Manager, SeventeenthStreamFails) {
  Create(0x04);
  // Ids 0xC0 to 0xCF fill the sixteen places. Flag 0x04 is needed here, as no video comes to let
  // the audio out.
  for (uint32_t id = 0; id < 16; ++id) EXPECT_EQ(Push(Audio(kAdts48kMono, 0, 0xC0 + id)), 0u) << id;
  EXPECT_EQ(Push(Audio(kAdts48kMono, 0, 0xD0)), 0x80000006u);
  // The sixteen known streams go on; another codec on a known id is a new stream.
  EXPECT_EQ(Push(Audio(kAdts48kMono, 20, 0xC3)), 0u);
  EXPECT_EQ(Push(Audio(kAdts48kMono, 20, 0xC3, 0x7111)), 0x80000006u);
}

TEST_F(Manager, FrameRateChoice) {
  struct Case {
    float container;
    uint32_t flags;
    float rate;
    // The interval is 1000 / rate cut to whole milliseconds: 30 gives 33, and 480.05 gives 2. The
    // upper limit lies between 480.05 and 480.07; above it, or at 0.05 and below, the rate becomes
    // 25 with 40 ms. Flag 0x80 makes no difference to a rate of 0.
    uint32_t interval;
  } cases[] = {
      {480.05f, 0, 480.05f, 2}, {480.07f, 0, 25.0f, 40}, {30.0f, 0, 30.0f, 33},
      {0.0f, 0, 25.0f, 40},     {0.0f, 0x80, 25.0f, 40}, {0.05f, 0, 25.0f, 40},
  };
  for (const Case& c : cases) {
    Create(c.flags);
    DemuxerFrameRecord r = Video(VideoEs(0), 0);
    r.unInfo.video.fFrameRate = c.container;
    DemuxFrameInfo f;
    ASSERT_EQ(Push(r, &f), 0u);
    EXPECT_FLOAT_EQ(f.stVideo.fFrameRate, c.rate) << c.container;
    EXPECT_EQ(f.stVideo.nFrameInterval, c.interval) << c.container;
    // The record carries no size, so 320 x 240 has to be read from the frame's own data.
    EXPECT_EQ(f.stVideo.wWidth, 320);
    EXPECT_EQ(f.stVideo.wHeight, 240);
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

// A damaged frame behind an I-frame keeps size and rate but not the I type,
// and cannot open another stream's gate.
TEST_F(Manager, StartCodeCheckFailureDoesNotMakeAnIFrame) {
  Create(0);
  // The toggle is the manager's; the scripted demuxer answers "not supported".
  EXPECT_EQ(IDMX_SetOption(h_, IDMX_OPTION_START_CODE_CHECK, 0), 0x80000005u);
  DemuxFrameInfo f;
  ASSERT_EQ(Push(Video(VideoEs(0), 0), &f), 0u);
  ASSERT_EQ(f.stVideo.nFrameType, 0x1001u);
  // Ten bytes without a 00 00 01 sequence, so no start code can be found.
  const std::vector<uint8_t> garbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
  ASSERT_EQ(Push(Video(garbage, 40), &f), 0u);
  EXPECT_EQ(f.stVideo.nFrameType, 0x1003u);
  EXPECT_EQ(f.stVideo.wWidth, 320);
  EXPECT_FLOAT_EQ(f.stVideo.fFrameRate, 25.0f);
  EXPECT_EQ(Push(Video(garbage, 40, 0xE1)), 0x80000002u);  // the other stream still waits
  DemuxerFrameRecord k = Video(garbage, 80);
  // With a frame kind from the container the class no longer depends on the damaged data: kind 3
  // becomes 0x1008, as idmx_map_frame_type gives it for codec 0x100.
  k.unInfo.video.nFrameKind = 3;
  ASSERT_EQ(Push(k, &f), 0u);
  EXPECT_EQ(f.stVideo.nFrameType, 0x1008u);
}

TEST_F(Manager, DamagedFrameMakesEveryStreamWaitAgain) {
  Create(0);
  ASSERT_EQ(Push(Video(VideoEs(0), 0)), 0u);
  DemuxerFrameRecord d = Video(VideoEs(1), 40);
  // The video was already running, so only this mark explains the refusals that follow. They reach
  // the audio stream too, and the next P-frame, which is undamaged itself, stays back until an
  // I-frame comes.
  d.nDamaged = 1;
  EXPECT_EQ(Push(d), 0x80000002u);
  EXPECT_EQ(Push(Audio(kAdts48kMono, 50)), 0x80000002u);
  EXPECT_EQ(Push(Video(VideoEs(2), 80)), 0x80000002u);
  EXPECT_EQ(Push(Video(VideoEs(0), 120)), 0u);
}

TEST_F(Manager, AudioState) {
  Create(0x04);
  DemuxFrameInfo f;
  ASSERT_EQ(Push(Audio(kAdts48kMono, 100), &f), 0u);
  EXPECT_EQ(f.stAudio.nSampleRate, 48000u);
  EXPECT_EQ(f.stAudio.wChannels, 1);
  // An AAC frame holds 1024 samples: 1024 / 48000 s is 21.3 ms, cut to 21.
  EXPECT_EQ(f.stAudio.nFrameDuration, 21u);
  std::vector<uint8_t> six = kAdts48kMono;
  six[2] |= 1;  // channel configuration 4 + 2
  six[3] = 0x80;
  ASSERT_EQ(Push(Audio(six, 121), &f), 0u);
  EXPECT_EQ(f.stAudio.wChannels, 6);
  // The distance from the stream's previous frame: 121 - 100.
  EXPECT_EQ(f.stAudio.nTimeStampOffset, 21u);
  // Without an ADTS header the container's values stand; G.711 lasts 40 ms.
  ASSERT_EQ(Push(Audio({1, 2, 3}, 0, 0xC1, 0x7111), &f), 0u);
  EXPECT_EQ(f.stAudio.nSampleRate, 8000u);
  EXPECT_EQ(f.stAudio.wChannels, 2);
  EXPECT_EQ(f.stAudio.nFrameDuration, 40u);
}

TEST_F(Manager, PrivateFrames) {
  Create(0x04);
  DemuxFrameInfo f;
  // Three bytes cannot hold the 4-byte head.
  EXPECT_EQ(Push(Private({0, 9, 0}, 9, 0), &f), 0x80000006u);
  const std::vector<uint8_t> short_unit = {0x00, 0x09, 0x00, 0x02, 0x12, 0x34, 0x80, 0, 0, 0xFF};
  // Ten bytes are short of the 12-byte head that type 9 has, which gives another code than the
  // missing 4-byte head above.
  EXPECT_EQ(Push(Private(short_unit, 9, 0), &f), 0x80000001u);
  const std::vector<uint8_t> unit = {0x00, 0x09, 0x00, 0x03, 0x12, 0x34, 0x80, 0, 0, 0xFF, 0, 0, 'a', 'b', 'c', 'd'};
  ASSERT_EQ(Push(Private(unit, 9, 40), &f), 0u);
  // Sixteen bytes less the 12-byte head leave "abcd". The sub-type is read big-endian from bytes 4
  // and 5.
  EXPECT_EQ(f.nLength, 4u);
  EXPECT_EQ(0, std::memcmp(f.pData, "abcd", 4));
  EXPECT_EQ(f.stPrivate.nPrivateType, 9u);
  EXPECT_EQ(f.stPrivate.nSubType, 0x1234u);
  // Short-form types lose only the 4-byte head.
  ASSERT_EQ(Push(Private(unit, 8, 40), &f), 0u);
  EXPECT_EQ(f.nLength, 12u);
  // One message for each of the two refused units; the accepted ones add none.
  EXPECT_EQ(std::count(msgs_.codes.begin(), msgs_.codes.end(), 0x80210007u), 2);
}

TEST_F(Manager, EncryptedFramesNeedTheirKey) {
  struct Case {
    uint32_t flags;
    uint32_t result;
  } cases[] = {{0, 0x8000000D}, {0x08, 0}};
  for (const Case& c : cases) {
    Create(c.flags | 0x04);
    // A P-frame marked as kind 1 by the container. If the manager looked into the data instead,
    // the type checked below would not be 0x1001.
    DemuxerFrameRecord r = Video(VideoEs(1), 40);
    r.nEncryptType = 2;
    r.unInfo.video.nFrameKind = 1;
    DemuxFrameInfo f;
    // Flag 0x08 hands the frame out still encrypted, at full length. Without it and without a key
    // the push is refused, though the encryption class is reported in both cases.
    EXPECT_EQ(Push(r, &f), c.result);
    EXPECT_EQ(f.nEncryptClass, 2u);
    if (c.result == 0) {
      EXPECT_EQ(f.nLength, VideoEs(1).size());
      EXPECT_EQ(f.stVideo.nFrameType, 0x1001u);  // from the container's frame kind
    } else {
      EXPECT_EQ(f.nLength, 0u);  // the refused frame leaves empty, with its codec
      EXPECT_EQ(f.nCodec, 0x100u);
      EXPECT_EQ(msgs_.codes.back(), 0x80210003u);
    }
    DemuxerFrameRecord a = Audio(kAdts48kMono, 40);
    a.nEncryptType = 2;
    EXPECT_EQ(Push(a, &f), c.result);
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

TEST_F(Manager, MessagesFilteredByLevel) {
  for (uint8_t level : {1, 2}) {
    Create(0);
    msgs_.codes.clear();
    // Replaces the level 1 that Create set.
    IDMX_SetErrorCallBack(h_, OnMessage, &level, &msgs_);
    ASSERT_EQ(Push(Video(VideoEs(0), 1000)), 0u);
    ASSERT_EQ(Push(Video(VideoEs(1), 1040)), 0u);
    ASSERT_EQ(Push(Video(VideoEs(2), 5000)), 0u);  // a jump
    // The stamps go from 1040 to 5000, a jump of 3960 ms. The frame comes out at either level;
    // only the message is filtered, at level 2.
    const bool jump = std::count(msgs_.codes.begin(), msgs_.codes.end(), 0x8021000Eu) == 1;
    EXPECT_EQ(jump, level == 1);
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

TEST_F(Manager, AbsoluteTimeFromStartTime) {
  Create(0);
  // The zero between month and day is a separate field, not the day.
  GlobalTime16 start = {2024, 2, 0, 28, 23, 59, 59, 900};
  ASSERT_EQ(IDMX_SetGlobalTime(h_, &start), 0u);
  DemuxFrameInfo f;
  // The first frame takes the start time as it is, whatever its own stamp. From then on stamp
  // differences move the clock: 200 ms after 23:59:59.900 is 00:00:00.100 on 29 February, 2024
  // being a leap year.
  ASSERT_EQ(Push(Video(VideoEs(0), 1000), &f), 0u);
  EXPECT_EQ(f.stAbsTime.wDay, 28);
  ASSERT_EQ(Push(Video(VideoEs(1), 1200), &f), 0u);
  EXPECT_EQ(f.stAbsTime.wMonth, 2);
  EXPECT_EQ(f.stAbsTime.wDay, 29);
  EXPECT_EQ(f.stAbsTime.wMilliseconds, 100);
  EXPECT_EQ(f.byTimeFromStream, 0);
}

TEST_F(Manager, LocalClock) {
  // With the zone set to UTC, local time equals what gmtime_r returns. tzset must follow, so that
  // the C library takes over the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  Create(0);
  ASSERT_EQ(IDMX_EnableLocalTime(h_), 0u);
  DemuxFrameInfo f;
  const time_t before = time(nullptr);
  ASSERT_EQ(Push(Video(VideoEs(0), 0), &f), 0u);
  struct tm t;
  gmtime_r(&before, &t);
  EXPECT_EQ(f.stAbsTime.wYear, t.tm_year + 1900);
  EXPECT_EQ(f.stAbsTime.wMonth, t.tm_mon + 1);
  const int secs = f.stAbsTime.wHour * 3600 + f.stAbsTime.wMinute * 60 + f.stAbsTime.wSecond;
  // Two seconds of room, since the clock can tick between reading it here and the manager's own
  // reading.
  EXPECT_LE(std::abs(secs - (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec)), 2);
  unsetenv("TZ");
  tzset();
}

TEST_F(Manager, MultiFrameInnerSizes) {
  Create(0x04);
  // Two inner pictures and a missing one (its payload dropped to nothing).
  std::vector<uint8_t> mfi;
  // Each inner frame gets a 12-byte head: byte 2 is its sequence number, and bytes 4 to 7 its
  // length, big-endian, without the head.
  auto inner = [&](uint8_t seq, const std::vector<uint8_t>& es) {
    const uint32_t n = uint32_t(es.size());
    const uint8_t h[12] = {0, 0, seq, 3, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0};
    mfi.insert(mfi.end(), h, h + 12);
    mfi.insert(mfi.end(), es.begin(), es.end());
  };
  inner(0, VideoEs(0));
  inner(1, {});
  inner(2, VideoEs(0));
  // Built only after the last inner frame is added, because the record points into mfi and growing
  // the vector could move its data.
  DemuxerFrameRecord r = Video(mfi, 0);
  r.nMfiSum = 3;
  r.stMfi.nVersion = 1;
  r.stMfi.nSum = 3;
  DemuxFrameInfo f;
  ASSERT_EQ(Push(r, &f), 0u);
  EXPECT_EQ(f.nMfiSum, 3u);
  EXPECT_EQ(f.stVideo.stMfi.awWidth[0], 320);
  EXPECT_EQ(f.stVideo.stMfi.awWidth[1], 0);
  // Left edges add up the widths before them: 320 for the first and 0 for the empty one. The total
  // still counts three places of 320, hence 960.
  EXPECT_EQ(f.stVideo.stMfi.anLeft[2], 320u);
  EXPECT_EQ(f.stVideo.stMfi.nSequence, 3u);
  EXPECT_EQ(f.stVideo.wWidth, 960);
  EXPECT_EQ(f.stVideo.stMfi.nTotalWidth, 960u);
  // An inner frame longer than the data left, or a sequence of 64.
  mfi[4 + 0] = 0x7F;
  // The first inner length now has 0x7F as its top byte, more than two billion, far beyond the
  // data. The record sees the change because it points into mfi.
  EXPECT_EQ(Push(r), 0x8000000Au);
  mfi[4] = 0;
  mfi[2] = 64;
  EXPECT_EQ(Push(r), 0x8000000Au);
  // Each of the two faults reports a message of its own, once.
  EXPECT_EQ(std::count(msgs_.codes.begin(), msgs_.codes.end(), 0x80210002u), 1);
  EXPECT_EQ(std::count(msgs_.codes.begin(), msgs_.codes.end(), 0x80210001u), 1);
}

TEST_F(Manager, ResetForgetsKeyFrames) {
  Create(0);
  ASSERT_EQ(Push(Video(VideoEs(0), 0)), 0u);
  ASSERT_EQ(Push(Video(VideoEs(1), 40)), 0u);
  EXPECT_EQ(IDMX_Reset(h_, 5), 0x80000001u);
  // The refused mode changed nothing: P-frames still pass. After mode 2 they wait for an I-frame
  // as on a new handle.
  ASSERT_EQ(Push(Video(VideoEs(2), 80)), 0u);
  ASSERT_EQ(IDMX_Reset(h_, 2), 0u);
  EXPECT_EQ(Push(Video(VideoEs(1), 120)), 0x80000002u);
}

// ---- codec check frames, point-of-sale text and unit-length lists ---------------------

using Bytes = std::vector<uint8_t>;

// A private-data unit of the type: the 4-byte head and the payload.
Bytes Unit(uint16_t type, const Bytes& payload) {
  // The length is a big-endian count of 4-byte words and a remainder is dropped: a 56-byte payload
  // is written as 14, a one-byte payload as 0.
  Bytes u = {uint8_t(type >> 8), uint8_t(type), uint8_t((payload.size() / 4) >> 8), uint8_t(payload.size() / 4)};
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// A codec check frame as a whole unit: the 12-byte head the PS writer puts
// in front (its sub-type the version) and the check payload.
Bytes CheckFrame(const Bytes& sample, uint16_t version, uint32_t part = 48) {
  // Eight bytes which, with the four from Unit, make up the 12-byte head. The first two are the
  // sub-type.
  Bytes payload = {uint8_t(version >> 8), uint8_t(version), 0x80, 0, 0, 0xFF, 0, 0};
  const Bytes body = CodecCheckPayload(sample, version, part);
  payload.insert(payload.end(), body.begin(), body.end());
  return Unit(2, payload);
}

struct CheckMode {
  const char* name;
  uint32_t flags;
  bool skip_option;
};
// Flag 0x04 is in every mode so that no unit has to wait for a key frame. 0x0C adds bit 3 and 0x44
// adds bit 6; the last mode keeps the plain flags and turns option 1 off.
const CheckMode kModes[] = {{"flags 0", 0x04, false},
                            {"bit 3", 0x0C, false},
                            {"bit 6", 0x44, false},
                            {"option 1", 0x04, true}};

TEST_F(Manager, CodecCheckFrames) {
  const Bytes video = VideoEs(0);
  const Bytes sample = CodecSampleOf(video);
  for (const CheckMode& m : kModes) {
    SCOPED_TRACE(m.name);
    Create(m.flags);
    if (m.skip_option) IDMX_SetOption(h_, 1, 0);  // the manager's toggle; the demuxer knows no option 1
    Bytes early = CheckFrame(sample, 1);
    // Before any sample: also with bit 6; not with bit 3, which passes it on.
    EXPECT_EQ(Push(Private(early, 2, 40)), m.flags & 0x08 ? 0u : 0x80000006u);
    // The check frame is compared with this video frame, so the units below use its stamp, 40.
    ASSERT_EQ(Push(Video(video, 40)), 0u);
    for (uint16_t version : {1, 2}) {
      Bytes unit = CheckFrame(sample, version);
      DemuxFrameInfo f;
      const uint32_t want = m.skip_option ? 0x80000006u : 0u;
      ASSERT_EQ(Push(Private(unit, 2, 40), &f), want) << version;
      if (want != 0) continue;
      EXPECT_EQ(f.stPrivate.nPrivateType, 2u);
      EXPECT_EQ(f.stPrivate.nSubType, version);
      if (m.flags & 0x40) {
        // With bit 6 the 12-byte head stays in front of the data; with bit 3 it is removed but the
        // payload is left encrypted.
        EXPECT_EQ(f.nLength, unit.size());  // not moved
      } else if (m.flags & 0x08) {
        EXPECT_EQ(f.nLength, unit.size() - 12);
        EXPECT_EQ(0, std::memcmp(f.pData, unit.data() + 12, f.nLength));
      } else {
        // The decrypted frame behind its magic and length.
        ASSERT_EQ(f.nLength, 42u);
        // The first and last byte follow the pattern 0x30 + index, so a wrong key or a shifted
        // start would show.
        EXPECT_EQ(f.pData[0], 0x30);
        EXPECT_EQ(f.pData[41], 0x30 + 41);
      }
    }
    // Refusals, as the frame stands checked (flags 0 only).
    struct Refusal {
      const char* name;
      Bytes unit;
      uint32_t ts;
      // 0 means that no message is checked, only the result.
      uint32_t message;
    } refusals[] = {
        {"18 bytes", CheckFrame(sample, 2, 18), 40, 0x8021000A},
        {"272 bytes", CheckFrame(sample, 2, 272), 40, 0x8021000A},
        {"another time stamp", CheckFrame(sample, 2), 80, 0x80210009},
        {"version 3", CheckFrame(sample, 3), 40, 0},
        {"8 bytes claiming 256", Unit(2, {0, 1, 0x80, 0, 0, 0xFF, 0, 0}), 40, 0x8021000A},
    };
    for (Refusal& r : refusals) {
      // Cleared for each case, so that back() cannot find a code left by the one before.
      msgs_.codes.clear();
      const uint32_t res = Push(Private(r.unit, 2, r.ts));
      if (m.flags & 0x48) {
        EXPECT_EQ(res, 0u) << r.name;
      } else {
        EXPECT_EQ(res, 0x80000006u) << r.name;
        // With option 1 off every unit is refused anyway, and only the time-stamp message is still
        // checked.
        if ((!m.skip_option || r.message == 0x80210009) && r.message != 0) {
          EXPECT_EQ(msgs_.codes.back(), r.message) << r.name;
        }
      }
    }
    // A changed byte in the sampled range: the key differs and the magic
    // is lost.
    Bytes changed = video;
    // The changed picture is pushed at 80 and the unit uses 80 as well, so the stamps agree and
    // only the content can cause the refusal.
    changed[changed.size() - 3] ^= 0x01;
    ASSERT_EQ(Push(Video(changed, 80)), 0u);
    msgs_.codes.clear();
    Bytes unit = CheckFrame(sample, 2);
    const uint32_t res = Push(Private(unit, 2, 80));
    if (m.flags & 0x48) {
      EXPECT_EQ(res, 0u);
    } else {
      EXPECT_EQ(res, 0x80000006u);
      EXPECT_EQ(msgs_.codes.back(), 0x8021000Bu);
    }
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

TEST_F(Manager, PointOfSaleText) {
  const Bytes text = vt::test::ReadFileBytes(vt::test::FixturePath("cipher/pos_plain.txt"));
  const Bytes mode1 = vt::test::ReadFileBytes(vt::test::FixturePath("cipher/pos_mode1.bin"));
  ASSERT_EQ(text.size(), 48u);
  ASSERT_EQ(mode1.size(), 48u);
  // These bytes follow the 48 of text and must come out unchanged. They also show that decryption
  // stops after three 16-byte blocks.
  const Bytes tail = {'!', '!', '!', '!'};
  // Mode 2: our three rounds with the same key text.
  Bytes mode2 = text;
  vt::AesSchedule s;
  // The key text is the manager's own default, and the round count of 3 must match what it
  // decrypts with. Blocks are encrypted one by one, in place, without chaining.
  vt::Aes128ExpandKeyRounds(IdmxDefaultFrameSecrets().abyPosKeyText, 3, &s);
  for (size_t i = 0; i < 48; i += 16) vt::AesEncryptBlock(s, mode2.data() + i, mode2.data() + i);
  struct Text {
    uint16_t sub_type;
    const Bytes* body;
  } const kTexts[] = {{0x11, &mode1}, {0x12, &mode2}, {0x13, &text}};
  // Sub-types 0x11 and 0x12 arrive encrypted and 0x13 as plain text, so all three must give the
  // same 48 bytes wherever the manager decrypts.
  for (const CheckMode& m : kModes) {
    SCOPED_TRACE(m.name);
    Create(m.flags);
    if (m.skip_option) IDMX_SetOption(h_, 1, 0);  // the manager's toggle; the demuxer knows no option 1
    ASSERT_EQ(Push(Video(VideoEs(0), 0)), 0u);
    for (const Text& t : kTexts) {
      Bytes payload = {uint8_t(t.sub_type >> 8), uint8_t(t.sub_type), 0x80, 0, 0, 0xFF, 0, 0};
      payload.insert(payload.end(), t.body->begin(), t.body->end());
      payload.insert(payload.end(), tail.begin(), tail.end());
      Bytes unit = Unit(7, payload);
      DemuxFrameInfo f;
      ASSERT_EQ(Push(Private(unit, 7, 40), &f), 0u);
      EXPECT_EQ(f.stPrivate.nPrivateType, 7u);
      EXPECT_EQ(f.stPrivate.nSubType, t.sub_type);
      // Bit 6 and option 1 leave the text as it came; bit 3 does not stop it.
      const bool read = (m.flags & 0x40) == 0 && !m.skip_option;
      // Where the text is not decrypted, the encrypted bytes are expected as they were sent; for
      // 0x13 the two are the same.
      const Bytes& want = read || t.body == &text ? text : *t.body;
      // Bit 6 leaves the 12-byte head in front, so the text starts behind it.
      const uint8_t* got = (m.flags & 0x40) ? f.pData + 12 : f.pData;
      EXPECT_EQ(0, std::memcmp(got, want.data(), 48)) << t.sub_type;
      EXPECT_EQ(0, std::memcmp(got + 48, tail.data(), 4)) << t.sub_type;
    }
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

// Unit-length lists feed the decryption and are handed out only with flags
// bit 0 or 3; a frame left encrypted carries a list that fits its table.
TEST_F(Manager, UnitLengthLists) {
  struct Case {
    const char* name;
    // After 0x2F come the count and the entries; 0x3F puts a 4-byte reference before the count. An
    // entry's top three bits say how many bytes follow, and its low five bits are the highest part
    // of the value: 0x21 0x00 is 1 * 256 + 0, and 0x41 0x02 0x03 is 0x10203.
    Bytes payload;
    uint32_t result;  // 0: a list
    std::vector<uint32_t> lengths;
  } const kCases[] = {
      {"one byte", {0x2F, 1, 0x05, 0}, 0, {5}},
      {"two bytes", {0x2F, 1, 0x21, 0x00}, 0, {256}},
      {"three bytes", {0x2F, 1, 0x41, 0x02, 0x03, 0, 0, 0}, 0, {0x10203}},
      {"reference 00 00 01 E1", {0x3F, 0, 0, 1, 0xE1, 2, 0x05, 0x06}, 0, {5, 6}},
      {"an entry past the end", {0x2F, 2, 0x05, 0x21}, 0x80000006, {}},
      {"too short", {0x2F}, 0x80000001, {}},
  };
  for (uint32_t flags : {0x04u, 0x0Cu}) {
    SCOPED_TRACE(flags);
    Create(flags);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      Bytes unit = Unit(21, c.payload);
      DemuxFrameInfo f;
      // A good list is taken in either way, but without bit 3 no frame comes out and the result is
      // 0x80000002.
      const uint32_t want = c.result != 0 ? c.result : (flags & 0x08 ? 0u : 0x80000002u);
      ASSERT_EQ(Push(Private(unit, 21, 40), &f), want);
      if (want == 0) {
        EXPECT_EQ(f.stPrivate.nPrivateType, 21u);
      }
      if (c.lengths.empty() || (flags & 0x08) == 0) continue;
      // An encrypted frame of these lengths on the list's stream and time.
      uint32_t total = 0;
      for (uint32_t n : c.lengths) total += n;
      // The frame is exactly as long as its units together, for example 5 + 6 = 11 bytes.
      Bytes frame(total, 0x11);
      DemuxerFrameRecord r = Video(frame, 40, 0xE1);
      r.nEncryptType = 2;
      r.unInfo.video.nFrameKind = 1;
      DemuxFrameExtra x;
      ASSERT_EQ(Push(r, nullptr, &x), 0u);
      ASSERT_EQ(x.stNalTable.stTable.nCount, c.lengths.size());
      for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(x.stNalTable.stTable.anSize[i], c.lengths[i]);
    }
    // 128 entries are read, 129 are not; 128 do not fit a frame's table.
    for (uint32_t n : {128u, 129u}) {
      Bytes payload = {0x2F, uint8_t(n)};
      // Every entry is 0x02, a length of 2, so the 128 entries add up to the 256 bytes of the
      // frame below.
      payload.insert(payload.end(), n, 0x02);
      Bytes unit = Unit(21, payload);
      const uint32_t want = n == 129 ? 0x80000006u : (flags & 0x08 ? 0u : 0x80000002u);
      EXPECT_EQ(Push(Private(unit, 21, 80)), want) << n;
    }
    if (flags & 0x08) {
      Bytes frame(256, 0x11);
      DemuxerFrameRecord r = Video(frame, 80);
      r.nEncryptType = 2;
      r.unInfo.video.nFrameKind = 1;
      DemuxFrameExtra x;
      ASSERT_EQ(Push(r, nullptr, &x), 0u);
      // A list too long for the table is left out whole, not cut short, and the frame still goes
      // out.
      EXPECT_EQ(x.stNalTable.stTable.nCount, 0u);
    }
    IDMX_Destroy(h_);
    h_ = nullptr;
  }
}

}  // namespace
