// The own-format demuxer class on streams written byte for byte: the stream
// header at input start, frames joined from blocks, the frame record, the
// container bytes, the end flush and the relay of reader errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Demux/IDMXZAVDemux.h"
#include "idmx_class_driver.h"
#include "zav_builder.h"

namespace {

using namespace zavtest;

using Frame = idmxtest::ClassFrame;

// The class as the demux manager creates it for system format 1; Feed ends
// with the end signal unless told otherwise.
struct Demux : idmxtest::ClassDriver<IDMXZAVDemux> {
  explicit Demux(uint32_t video = 0, uint32_t audio = 0, uint32_t flags = 0, uint32_t no_merge = 0)
      : ClassDriver(Zav(video, audio, flags, no_merge)) {}
  // Static because the constructor calls it to build the base class's argument, before the object
  // itself exists. The no-merge flag travels in unCountOrPath.nValue.
  static IdmxCreatePara Zav(uint32_t video, uint32_t audio, uint32_t flags, uint32_t no_merge) {
    IdmxCreatePara p = Para(flags, video, audio, 1);
    p.unCountOrPath.nValue = no_merge;
    return p;
  }
  // Hides the base class's Feed and passes an empty list of cuts. With flush false the end signal
  // is left to the test.
  void Feed(const Bytes& b, bool flush = true) { ClassDriver::Feed(b, {}, flush); }
};

// The usual stream start of these tests: system format 1, H.264 video and audio codec 0x7111.
const Bytes kImvz = MediaHeader(1, 0x100, 0x7111);

// Group times count in 1/64 s, so the default 64 stands for 1000 ms. blocks is the number of
// blocks the group announces, which decides when a joined frame is complete.
GroupFields VideoGroup(uint32_t time = 64, uint32_t blocks = 1, uint32_t type = 0x1001) {
  GroupFields g;
  g.time = time;
  g.blocks = blocks;
  g.type = type;
  g.frame = 9;
  g.date_time = 0x60DEA51E;
  return g;
}
GroupFields AudioGroup(uint32_t time = 64) {
  GroupFields g;
  g.group_kind = 0x1001;
  g.type = 0x1006;
  g.time = time;
  return g;
}
// The payload opens with a start code and 0x65, an IDR slice. The start code matters: it makes the
// demuxer report H.264 even behind an older header, while blocks without one keep the older codec.
Bytes H264(size_t n) { return Payload(n, {0, 0, 0, 1, 0x65}); }

TEST(IdmxZav, StreamHeaderAtInputStart) {
  // q keeps the default magic, 4QVZ; the other three differ from it in the magic alone.
  OldHeaderFields q, m2, m4, mv;
  m2.magic = "2MSQ";
  m4.magic = "4MSQ";
  mv.magic = "4MVZ";
  // 4 + 36 bytes make a full 40-byte header, so this one is judged by its magic and not held back
  // as too short.
  Bytes other = Cat({Bytes{'X', 'Y', 'Z', 'W'}, Bytes(36, 0)});
  const Bytes body = Cat({Group(VideoGroup()), Block(0x1003, H264(100))});
  struct Row {
    const char* what;
    Bytes header;
    uint32_t init_video;
    uint32_t result;  // of every call
    uint32_t codec;   // of the frame read when accepted
  };
  // The last two rows use the same header bytes. With a video codec from Init the header is
  // accepted and the frame gets that codec; with 0 it is answered with kNoStreamHeader.
  const Row rows[] = {
      {"IMVZ", kImvz, 0, 0, 0x100},
      {"4QVZ: the older codec, turned H.264 by the start code", OldHeader(q), 0, 0, 0x100},
      {"2MSQ", OldHeader(m2), 0, 0, 2},
      {"4MSQ", OldHeader(m4), 0, 0, 3},
      {"4MVZ is refused by the reader", OldHeader(mv), 0, 0x80000001u, 0},
      {"IMVZ with system format 2", MediaHeader(2, 0x100, 0), 0, 0x80000001u, 0},
      {"another magic with an Init codec: a header of the Init codecs", other, 0x100, 0, 0x100},
      {"another magic without one", other, 0, IDMXZAVDemux::kNoStreamHeader, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Demux dm(r.init_video, 0x7111);
    if (r.result != 0) {
      // A refused header must give the same code on each call; the demuxer may not skip it and
      // carry on with the good group behind it.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(dm.Input(Cat({r.header, body})), r.result) << "call " << i;
      continue;
    }
    dm.Feed(Cat({r.header, body}));
    ASSERT_EQ(dm.frames.size(), 1u);
    EXPECT_EQ(dm.frames[0].codec, r.codec);
    EXPECT_TRUE(dm.results.empty());
  }
  // Under 40 bytes: no header yet, checked again with the next call.
  Demux dm;
  uint32_t rem = 0;
  // One byte short of a header, nothing is consumed: rem is the full 39. The feed below therefore
  // hands in the header again from its first byte, to the same object.
  EXPECT_EQ(dm.Input(Bytes(kImvz.begin(), kImvz.begin() + 39), &rem), IDMXZAVDemux::kNoStreamHeader);
  EXPECT_EQ(rem, 39u);
  dm.Feed(Cat({kImvz, body}));
  EXPECT_EQ(dm.frames.size(), 1u);
}

TEST(IdmxZav, FrameRecord) {
  GroupFields priv;
  priv.type = 0x3001;
  priv.time = 320;
  priv.date_time = 0x60DEA51E;
  // One video, one audio and one private group, so a single pass covers the three kinds of record.
  // The 53 in the video block is binary 110101, which has bit 5 set for the interlace check below.
  const Bytes stream = Cat({kImvz, Group(VideoGroup(64, 1, 0x1001)), Block(0x1003, H264(100), 53),
                            Group(AudioGroup(128)), Block(0x1001, Payload(320)), Group(priv),
                            Block(0x3001, Payload(24))});
  Demux dm;
  dm.Feed(stream);
  ASSERT_EQ(dm.frames.size(), 3u);
  const Frame& v = dm.frames[0];
  EXPECT_EQ(v.data, H264(100));
  EXPECT_EQ(v.codec, 0x100u);
  EXPECT_EQ(v.stream_id, 0xE0u);
  // 64 * 1000 / 64 = 1000 ms. In the same way the audio time 128 gives 2000 and the private time
  // 320 gives 5000.
  EXPECT_EQ(v.ts, 1000u);
  EXPECT_EQ(v.ts_ms, 1000u);
  EXPECT_EQ(v.present, 1u);
  EXPECT_EQ(v.encrypt, 0u);
  // The date comes from the group's 0x60DEA51E. Split from the top into 6, 4, 5, 5, 6 and 6 bits
  // it gives 24, 3, 15, 10, 20 and 30, with the year counted from 2000.
  EXPECT_EQ(v.desc.nYear, 2024u);
  EXPECT_EQ(v.desc.nMonth, 3u);
  EXPECT_EQ(v.desc.nDay, 15u);
  EXPECT_EQ(v.desc.nHour, 10u);
  EXPECT_EQ(v.desc.nMinute, 20u);
  EXPECT_EQ(v.desc.nSecond, 30u);
  EXPECT_EQ(v.desc.nMillisecond, 0u);
  EXPECT_EQ(v.desc.nCompanyMark, 0u);
  EXPECT_EQ(v.info.video.nFrameNum, 9u);
  EXPECT_EQ(v.info.video.nWidth, 320u);
  EXPECT_EQ(v.info.video.nHeight, 240u);
  EXPECT_EQ(v.info.video.nInterlace, 1u);  // bit 5 of the block's flag word
  EXPECT_EQ(v.info.video.nSvcType, 0u);
  EXPECT_FLOAT_EQ(v.info.video.fFrameRate, 25.0f);
  EXPECT_EQ(v.info.video.nFrameKind, 1u);  // group type 0x1001
  const Frame& a = dm.frames[1];
  EXPECT_EQ(a.codec, 0x7111u);
  EXPECT_EQ(a.stream_id, 0xC0u);
  EXPECT_EQ(a.ts, 2000u);
  EXPECT_EQ(a.data, Payload(320));
  EXPECT_EQ(a.info.audio.nChannels, 1u);
  EXPECT_EQ(a.info.audio.nBitsPerSample, 16u);
  EXPECT_EQ(a.info.audio.nSampleRate, 8000u);
  EXPECT_EQ(a.info.audio.nBitRate, 64000u);
  // A private unit: its time converted from 1/64 s, stream id 0.
  const Frame& p = dm.frames[2];
  EXPECT_EQ(p.codec, 0xBDBFu);
  EXPECT_EQ(p.stream_id, 0u);
  EXPECT_EQ(p.ts, 5000u);
  EXPECT_EQ(p.ts_ms, 5000u);
  // A private frame keeps its whole block, header included, whereas the H.264 and audio frames
  // above hold the payload alone.
  EXPECT_EQ(p.data, Block(0x3001, Payload(24)));
}

TEST(IdmxZav, OlderCodecFramesOfSeveralBlocks) {
  // Blocks without start codes keep the older codec: 0x1004 opens a frame of
  // two more blocks, 0x1005 follows.
  const Bytes b1 = Block(0x1004, Payload(40)), b2 = Block(0x1005, Payload(30)), b3 = Block(0x1005, Payload(20), 53);
  // The first group announces three blocks and the second one. Only b3, the last of the three,
  // carries the flag word 53.
  const Bytes stream = Cat({OldHeader(OldHeaderFields{}), Group(VideoGroup(64, 3, 0x1003)), b1, b2, b3,
                            Group(VideoGroup(128, 1, 0x1001)), Block(0x1003, Payload(10))});
  struct Row {
    const char* what;
    uint32_t no_merge;
    std::vector<Bytes> data;
    std::vector<uint32_t> ts, kind;
  };
  // Joined, the frame takes its kind from the group: type 0x1003 gives 3 and 0x1001 gives 1.
  // Unjoined, the block type decides: 0x1004 gives 2, 0x1005 gives 3 and 0x1003 gives 1. Later
  // blocks of a group then move on by 40 ms, one frame at 25 per second: 1000, 1040, 1080.
  const Row rows[] = {
      {"joined into one frame with the first block's time", 0, {Cat({b1, b2, b3}), Block(0x1003, Payload(10))},
       {1000, 2000}, {3, 1}},
      {"the no-merge flag: every block a frame", 1, {b1, b2, b3, Block(0x1003, Payload(10))},
       {1000, 1040, 1080, 2000}, {2, 3, 3, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Demux dm(1, 0x7111, 0, r.no_merge);
    dm.Feed(stream);
    ASSERT_EQ(dm.frames.size(), r.data.size());
    for (size_t i = 0; i < r.data.size(); ++i) {
      EXPECT_EQ(dm.frames[i].codec, 1u) << i;
      // Older-codec frames consist of whole blocks with their headers, joined or not.
      EXPECT_EQ(dm.frames[i].data, r.data[i]) << i;
      EXPECT_EQ(dm.frames[i].ts, r.ts[i]) << i;
      EXPECT_EQ(dm.frames[i].info.video.nFrameKind, r.kind[i]) << i;
    }
    if (r.no_merge == 0) {
      EXPECT_EQ(dm.frames[0].desc.nFlags & 0x20u, 0x20u);  // the last block's flag bit 5
    }
  }
}

TEST(IdmxZav, EndFlush) {
  // Nothing buffered: 0 and no frame.
  Demux empty;
  // Fed without the end signal, so that the test can send it by hand and look at its results.
  empty.Feed(Cat({kImvz, Group(VideoGroup()), Block(0x1003, H264(10))}), false);
  ASSERT_EQ(empty.frames.size(), 1u);
  // Starts at a value other than 0 to show that the call really writes it.
  uint32_t rem = 7;
  EXPECT_EQ(empty.d.InputData(nullptr, 0xFFFFFFFFu, &rem), 0u);
  EXPECT_EQ(rem, 0u);
  DemuxerFrameRecord r;
  EXPECT_EQ(empty.d.GetFrame(&r), 0x80000007u);
  // A null buffer is accepted only as the end signal; with another length it is a parameter error.
  EXPECT_EQ(empty.d.InputData(nullptr, 5, &rem), 0x80000001u);
  // An older-codec frame still waiting for its last block leaves at the end.
  Demux partial(1);
  const Bytes b1 = Block(0x1004, Payload(40)), b2 = Block(0x1005, Payload(30));
  // The group announces three blocks but two arrive, so the frame is given out only because Feed
  // ends with the end signal.
  partial.Feed(Cat({OldHeader(OldHeaderFields{}), Group(VideoGroup(64, 3, 0x1003)), b1, b2}));
  ASSERT_EQ(partial.frames.size(), 1u);
  EXPECT_EQ(partial.frames[0].data, Cat({b1, b2}));
  EXPECT_EQ(partial.frames[0].ts, 1000u);
  // A second end signal finds nothing: the partial frame was handed out once and is not kept.
  EXPECT_EQ(partial.d.InputData(nullptr, 0xFFFFFFFFu, &rem), 0u);
  EXPECT_EQ(partial.d.GetFrame(&r), 0x80000007u);
}

TEST(IdmxZav, ContainerBytesJoinedAreTheStream) {
  GroupFields priv;
  priv.type = 0x2001;
  GroupFields b;
  b.type = 0x1003;
  // Gives six frames: the H.264 block of 300, the audio, the blocks of 90 and 50, the private unit
  // and the block of 70. Blocks 0x1004 and 0x1005 of one group stay separate here, since H.264
  // blocks are not joined as the older codec's are.
  const Bytes body = Cat({Group(VideoGroup(64)), Block(0x1003, H264(300)), Group(AudioGroup(66)),
                          Block(0x1001, Payload(320)), Group(b), Block(0x1004, H264(90)), Block(0x1005, H264(50)),
                          Group(priv), Block(0x2001, Payload(16)), Group(b), Block(0x1004, H264(70))});
  Demux plain;
  plain.Feed(Cat({kImvz, body}));
  // With this flag, data holds the container bytes and elem the elementary frame, which must equal
  // what the plain demuxer puts into data.
  Demux packets(0, 0, IDMX_FLAG_WITH_PACKETS);
  packets.Feed(Cat({kImvz, body}));
  ASSERT_EQ(packets.frames.size(), 6u);
  ASSERT_EQ(plain.frames.size(), packets.frames.size());
  Bytes joined;
  for (size_t i = 0; i < packets.frames.size(); ++i) {
    joined.insert(joined.end(), packets.frames[i].data.begin(), packets.frames[i].data.end());
    EXPECT_EQ(packets.frames[i].elem, plain.frames[i].data) << i;
    EXPECT_EQ(packets.frames[i].codec, plain.frames[i].codec) << i;
  }
  // Group headers and block headers must each be in exactly one frame for this to hold. The stream
  // header is in none, so the comparison is with body alone.
  EXPECT_EQ(joined, body);
}

TEST(IdmxZav, ReaderErrorsReachTheMessageCallback) {
  Demux dm;
  // The 60 stray bytes stand between the header and the first group. They cost a single message,
  // not one per byte or call, and the frame behind them still arrives.
  dm.Feed(Cat({kImvz, Bytes(60, 0x55), Group(VideoGroup()), Block(0x1003, H264(20))}));
  EXPECT_EQ(dm.messages, std::vector<uint32_t>{0x80190001u});
  EXPECT_EQ(dm.frames.size(), 1u);
}

// The demux manager hands the header in alone, then the stream, which begins
// with its own header: those 40 bytes are no group and raise no error.
TEST(IdmxZav, AHeaderFedAloneIsNotReadAgainAsAGroup) {
  const Bytes stream = Cat({kImvz, Group(VideoGroup()), Block(0x1003, H264(20)), Group(VideoGroup(96)),
                            Block(0x1003, H264(30))});
  // The pieces split the repeated header at each byte, into threes, or not at all; the last size
  // hands over the stream in one call.
  for (size_t piece : {size_t(1), size_t(3), size_t(40), stream.size()}) {
    SCOPED_TRACE(piece);
    Demux dm;
    uint32_t rem = 0;
    EXPECT_EQ(dm.Input(kImvz, &rem), 0x80000002u);
    EXPECT_EQ(rem, 0u);
    // Bytes not consumed stay here and are offered again in front of the next piece. The demuxer
    // relies on its caller for this.
    Bytes held;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      held.insert(held.end(), stream.begin() + long(pos), stream.begin() + long(std::min(stream.size(), pos + piece)));
      for (;;) {
        const uint32_t r = dm.d.InputData(held.data(), uint32_t(held.size()), &rem);
        const size_t used = held.size() - rem;
        held.erase(held.begin(), held.begin() + long(used));
        // Result 0 means that a frame is ready: it is taken before the next call, which offers the
        // rest without new input. The only other result allowed is 0x80000002, which asks for the
        // next piece.
        if (r == 0) {
          dm.Take();
          continue;
        }
        EXPECT_EQ(r, 0x80000002u);
        break;
      }
    }
    EXPECT_TRUE(dm.messages.empty());
    ASSERT_EQ(dm.frames.size(), 2u);
    // 96 * 1000 / 64 = 1500. No end signal is sent in this loop, so the last frame has to leave as
    // soon as its block is complete.
    EXPECT_EQ(dm.frames[1].ts, 1500u);
  }
  // A header handed in without audio values: the stream's own header sets
  // the limit of its audio blocks.
  Demux dm;
  uint32_t rem = 0;
  EXPECT_EQ(dm.Input(MediaHeader(1, 0x100, 0x7111, 0, 0, 0, 0), &rem), 0x80000002u);
  // The audio group comes first, directly behind the second header, so the values of that header
  // must already be in force when its 320-byte block is read.
  dm.Feed(Cat({kImvz, Group(AudioGroup()), Block(0x1001, Payload(320)), Group(VideoGroup()), Block(0x1003, H264(20))}));
  ASSERT_EQ(dm.frames.size(), 2u);
  EXPECT_EQ(dm.frames[0].codec, 0x7111u);
  EXPECT_EQ(dm.frames[0].info.audio.nSampleRate, 8000u);
  EXPECT_TRUE(dm.messages.empty());
}

TEST(IdmxZav, Operations) {
  IDMXZAVDemux d;
  EXPECT_EQ(d.Init(nullptr), 0x80000001u);
  // The flags take 8 bits: 255 is the highest value accepted and 256 the first one refused.
  EXPECT_EQ(d.SetFlags(256), 0x80000001u);
  EXPECT_EQ(d.SetFlags(255), 0u);
  EXPECT_EQ(d.Reset(3), 0x80000001u);
  EXPECT_EQ(d.Reset(2), 0u);
  // 0x80000005 is a different answer from the parameter error 0x80000001: GetProgress, which takes
  // no argument, returns it too.
  EXPECT_EQ(d.Seek(nullptr), 0x80000005u);
  EXPECT_EQ(d.GetProgress(), 0x80000005u);
  EXPECT_EQ(d.GetStreamInfo(nullptr), 0x80000005u);
  EXPECT_EQ(d.SetOption(2, 0), 0x80000005u);
  EXPECT_EQ(d.SetEventCallBack(nullptr, 0, nullptr), 0u);
  EXPECT_EQ(d.GetFramePosition(nullptr), 0x80000001u);
  uint32_t rem = 0;
  // The pointer for the remaining count is required, even when the data is a valid header.
  EXPECT_EQ(d.InputData(kImvz.data(), 40, nullptr), 0x80000001u);
  EXPECT_EQ(d.GetFrame(nullptr), 0x80000001u);
  // Reset 2 drops a frame under assembly.
  Demux dm(1);
  // The group announces three blocks and one arrives. EndFlush shows that such a frame leaves with
  // the end signal, so getting none here is the work of the reset.
  dm.Feed(Cat({OldHeader(OldHeaderFields{}), Group(VideoGroup(64, 3, 0x1003)), Block(0x1004, Payload(40))}), false);
  EXPECT_EQ(dm.d.Reset(2), 0u);
  EXPECT_EQ(dm.d.InputData(nullptr, 0xFFFFFFFFu, &rem), 0u);
  DemuxerFrameRecord r;
  EXPECT_EQ(dm.d.GetFrame(&r), 0x80000007u);
}

}  // namespace
