// The RTMP chunk-stream reader: chunk headers in every form, messages per
// chunk stream (interleaved, aborted, too long), the payload kinds, and the
// frames of an ffmpeg FLV sent as chunk streams of many shapes against the
// FLV reader's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "files.h"
#include "flv_demux.h"
#include "flv_rtmp.h"
#include "rtmp_demux.h"

namespace {

using vt::test::Bytes;
using vt::test::ChunkPlan;
using vt::test::FlvVideoBody;
using vt::test::RtmpMessage;

struct Frame {
  RtmpDemuxOutput out;
  Bytes data;
};

struct Reader {
  std::vector<uint8_t> mem;
  void* h = nullptr;
  std::vector<uint32_t> reports;
  explicit Reader(uint32_t chunk = 128) {
    RtmpDemuxCreatePara cp{};
    cp.dwChunkSize = chunk;
    EXPECT_EQ(RTMPDemux_GetMemSize(&cp), RTMPDEMUX_OK);
    mem.resize(cp.dwMemSize);
    cp.pMem = mem.data();
    EXPECT_EQ(RTMPDemux_Create(&cp, &h), RTMPDEMUX_OK);
    RTMPDemux_SetErrorCallBack(h, [](ErrorDetail* d, void* u) { static_cast<Reader*>(u)->reports.push_back(d->code); },
                               this);
  }
  // Reads `in` from `*at` until it is used up or needs more; frames copied.
  uint32_t Read(const Bytes& in, size_t* at, std::vector<Frame>* frames) {
    for (int guard = 0; guard < 1000000; ++guard) {
      RtmpDemuxProcessPara p{in.data() + *at, uint32_t(in.size() - *at), 0, nullptr};
      const uint32_t r = RTMPDemux_Process(&p, h);
      const size_t used = (in.size() - *at) - p.dwRemaining;
      *at += used;
      if (r != RTMPDEMUX_OK) return r;
      if (p.pstOutput) frames->push_back({*p.pstOutput, Bytes(p.pstOutput->pData, p.pstOutput->pData + p.pstOutput->dwLength)});
      else if (used == 0) return r;
    }
    return 0xFFFFFFFFu;
  }
  std::vector<Frame> All(const Bytes& in) {
    std::vector<Frame> f;
    size_t at = 0;
    Read(in, &at, &f);
    EXPECT_EQ(at, in.size());
    return f;
  }
};

RtmpMessage Msg(uint8_t type, uint32_t time, Bytes data, uint32_t csid = 0) {
  return RtmpMessage{csid, type, time, 1, std::move(data)};
}

TEST(RtmpDemux, ChunkBoundaries) {
  ChunkPlan plan;
  plan.chunk_size = 4096;
  Bytes body(10000, 0x41);
  body[0] = 0x27, body[1] = 1, body[2] = body[3] = body[4] = 0;
  body[5] = 0, body[6] = 0, body[7] = 0x27, body[8] = 0x07;  // one unit of 9991 bytes
  Bytes in = ChunkRtmp({Msg(9, 1000, body)}, plan);
  ASSERT_EQ(in.size(), 12u + 10000 + 2) << "two continuation bytes";
  Reader r(4096);
  std::vector<Frame> frames;
  size_t at = 0;
  Bytes part(in.begin(), in.end() - 1);
  EXPECT_EQ(r.Read(part, &at, &frames), RTMPDEMUX_E_NEED_MORE);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(at, 12u + 4096 + 1 + 4096) << "whole chunks are taken";
  EXPECT_EQ(r.Read(in, &at, &frames), RTMPDEMUX_OK);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 9991u + 4);
  EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.begin() + 4), (Bytes{0, 0, 0, 1}));
  // Exactly one chunk: no continuation header.
  Bytes one(4096, 0x41);
  one[0] = 0x27, one[1] = 1, one[5] = 0, one[6] = 0, one[7] = 0x0F, one[8] = 0xF7;
  EXPECT_EQ(ChunkRtmp({Msg(9, 0, one)}, plan).size(), 12u + 4096);
}

TEST(RtmpDemux, TimesPerChunkStream) {
  // Two video messages 40 ms apart on one stream; a dropped message's delta
  // still counts: the audio after an AudioSpecificConfig keeps its own time.
  std::vector<RtmpMessage> m = {
      Msg(9, 1000, FlvVideoBody(0x17, {{0x65, 0x88}})), Msg(8, 1000, {0xAF, 0x00, 0x12, 0x10}),
      Msg(8, 1023, {0xAF, 0x01, 0x21}),             Msg(9, 1040, FlvVideoBody(0x27, {{0x41, 0x9A}}, 80)),
      Msg(8, 1046, {0xAF, 0x01, 0x22}),
  };
  Reader r;
  auto f = r.All(ChunkRtmp(m, ChunkPlan{}));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].out.dwTimeStamp, 1000u);
  EXPECT_EQ(f[0].out.dwTimeDelta, 1000u);
  EXPECT_EQ(f[1].out.dwTimeStamp, 1023u);
  EXPECT_EQ(f[2].out.dwTimeStamp, 1040u + 80) << "presentation time";
  EXPECT_EQ(f[2].out.dwTimeDelta, 120u);
  EXPECT_EQ(f[2].out.nCompTime, 80);
  EXPECT_EQ(f[3].out.dwTimeStamp, 1046u);
}

TEST(RtmpDemux, AacAndG711) {
  std::vector<RtmpMessage> m = {Msg(8, 0, {0xAF, 0x01, 0x21, 0x33})};  // before its configuration
  Bytes raw(100, 0x5A);
  Bytes frame = {0xAF, 0x01};
  frame.insert(frame.end(), raw.begin(), raw.end());
  m.push_back(Msg(8, 10, {0xAF, 0x00, 0x12, 0x10}));
  m.push_back(Msg(8, 20, frame));
  m.push_back(Msg(8, 30, {0x72, 0xD5, 0xD5, 0xD5}, 5));  // G.711 A-law, mono bit
  Reader r;
  auto f = r.All(ChunkRtmp(m, ChunkPlan{}));
  ASSERT_EQ(f.size(), 2u) << "no frame before the AudioSpecificConfig";
  ASSERT_EQ(f[0].data.size(), 107u);
  EXPECT_EQ(Bytes(f[0].data.begin(), f[0].data.begin() + 4), (Bytes{0xFF, 0xF9, 0x50, 0x80}));
  EXPECT_EQ(Bytes(f[0].data.begin() + 7, f[0].data.end()), raw);
  EXPECT_EQ(f[0].out.dwSampleRate, 44100u);
  EXPECT_EQ(f[0].out.dwChannels, 2u);
  EXPECT_EQ(f[1].out.dwAudioFormat, 7u);
  EXPECT_EQ(f[1].out.dwSampleRate, 8000u);
  EXPECT_EQ(f[1].data, (Bytes{0xD5, 0xD5, 0xD5}));
  // The channel count comes from the type bit (bit 0): 0x73 is stereo.
  Reader s;
  auto g = s.All(ChunkRtmp({Msg(8, 0, {0x73, 1, 2})}, ChunkPlan{}));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].out.dwChannels, 2u);
}

TEST(RtmpDemux, VideoKindsAndPrivateMessages) {
  std::vector<RtmpMessage> m = {
      // AVC sequence header: SPS and PPS behind start codes.
      Msg(9, 0, {0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x00, 1, 0, 2, 0x68, 0xEE}),
      // An IDR with an SEI behind it is a key frame.
      Msg(9, 0, FlvVideoBody(0x17, {{0x65, 0x88}, {0x06, 0x05}})),
      Msg(9, 40, FlvVideoBody(0x27, {{0x01, 0x9E}})),  // non-reference slice
      Msg(9, 80, FlvVideoBody(0x2C, {{0x02, 0x01, 0xD0}})),
      Msg(9, 120, FlvVideoBody(0x1C, {{0x02, 0x01, 0xD0}, {0x26, 0x01, 0xAF}})),  // HEVC: any IRAP unit is key
      Msg(9, 160, {0x17, 0x02, 0, 0, 0, 0}),  // end of sequence: nothing
      Msg(0xBD, 200, {0, 7, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}),
      Msg(0xBD, 210, {0, 7, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}),  // length does not match
  };
  Reader r;
  auto f = r.All(ChunkRtmp(m, ChunkPlan{}));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0].out.dwFrameType, uint32_t(RTMPDEMUX_FRAME_PARAM_SETS));
  EXPECT_EQ(f[0].data, (Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0, 0, 0, 1, 0x68, 0xEE}));
  EXPECT_EQ(f[1].out.dwFrameType, uint32_t(RTMPDEMUX_FRAME_KEY));
  EXPECT_EQ(f[1].data, (Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x06, 0x05}));
  EXPECT_EQ(f[2].out.dwFrameType, uint32_t(RTMPDEMUX_FRAME_NON_REF));
  EXPECT_EQ(f[3].out.dwFrameType, uint32_t(RTMPDEMUX_FRAME_INTER));
  EXPECT_EQ(f[3].out.dwCodecId, 12u);
  EXPECT_EQ(f[4].out.dwFrameType, uint32_t(RTMPDEMUX_FRAME_KEY));
  EXPECT_EQ(f[5].out.dwKind, uint32_t(RTMPDEMUX_KIND_PRIVATE));
  EXPECT_EQ(f[5].out.dwPrivateType, 7u);
  EXPECT_EQ(f[5].out.dwPrivateLength, 8u);
  EXPECT_EQ(f[5].data.size(), 12u);
}

TEST(RtmpDemux, ProtocolMessagesAndBasicHeaders) {
  Bytes body(600, 0x41);
  body[0] = 0x27, body[1] = 1, body[2] = body[3] = body[4] = 0;
  body[5] = 0, body[6] = 0, body[7] = 0x02, body[8] = 0x4F;  // one unit of 591 bytes
  std::vector<RtmpMessage> m = {
      Msg(1, 0, {0, 0, 0x01, 0x00}, 2),    // Set Chunk Size 256
      Msg(5, 0, {0, 0x26, 0x25, 0xA0}, 2),  // window acknowledgement size: stepped over
      Msg(20, 0, {2, 0, 4, 'p', 'l', 'a', 'y'}, 3),  // a command: reported and dropped
      Msg(9, 40, body, 70),                 // chunk stream 70: two-byte basic header
      Msg(9, 80, body, 400),                // chunk stream 400: three-byte basic header
  };
  ChunkPlan plan;
  plan.chunk_size = 128;
  // The chunker switches to 256 once it wrote the Set Chunk Size message.
  Bytes in;
  {
    Bytes a = ChunkRtmp({m[0]}, plan);
    plan.chunk_size = 256;
    Bytes b = ChunkRtmp({m[1], m[2], m[3], m[4]}, plan);
    in = a;
    in.insert(in.end(), b.begin(), b.end());
  }
  Reader r(128);
  auto f = r.All(in);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data.size(), 591u + 4);
  EXPECT_EQ(f[1].out.dwTimeStamp, 80u);
  EXPECT_EQ(r.reports, (std::vector<uint32_t>{0x80160003}));
  // Abort: the message under way on a chunk stream is dropped, and fmt-3
  // chunks behind it begin a new message of the same length.
  Bytes abort_in = ChunkRtmp({Msg(9, 0, body, 6)}, ChunkPlan{});
  abort_in.resize(12 + 128);  // its first chunk only
  Bytes ab = ChunkRtmp({Msg(2, 0, {0, 0, 0, 6}, 2), Msg(8, 5, {0x72, 1}, 4)}, ChunkPlan{});
  abort_in.insert(abort_in.end(), ab.begin(), ab.end());
  for (size_t at = 0; at < body.size(); at += 128) {
    abort_in.push_back(0xC6);
    abort_in.insert(abort_in.end(), body.begin() + long(at), body.begin() + long(std::min(body.size(), at + 128)));
  }
  Reader s;
  auto g = s.All(abort_in);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].out.dwKind, uint32_t(RTMPDEMUX_KIND_AUDIO));
  EXPECT_EQ(g[1].data.size(), 591u + 4);
}

TEST(RtmpDemux, ExtendedTimeStamps) {
  Bytes body(300, 0x41);
  body[0] = 0x27, body[1] = 1, body[2] = body[3] = body[4] = 0;
  body[5] = 0, body[6] = 0, body[7] = 0x01, body[8] = 0x23;  // one unit of 291 bytes
  const uint32_t t0 = 0xFFFFFF;
  std::vector<RtmpMessage> m = {Msg(9, t0, body), Msg(9, t0 + 40, body), Msg(9, t0 + 40 + 0x01000000, body)};
  ChunkPlan plan;
  Bytes in = ChunkRtmp(m, plan);
  // fmt 0 with FF FF FF and the field behind the stream id; its fmt-3 chunks repeat it.
  EXPECT_EQ(Bytes(in.begin() + 1, in.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(in.begin() + 16 + 128, in.begin() + 16 + 128 + 5), (Bytes{0xC6, 0x00, 0xFF, 0xFF, 0xFF}));
  Reader r;
  auto f = r.All(in);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].out.dwTimeStamp, t0);
  EXPECT_EQ(f[1].out.dwTimeStamp, t0 + 40);
  EXPECT_EQ(f[2].out.dwTimeStamp, t0 + 40 + 0x01000000) << "an extended delta in fmt 1";
  // A writer that does not repeat the field on fmt 3 is read too.
  plan.repeat_extended = false;
  Reader s;
  auto g = s.All(ChunkRtmp(m, plan));
  ASSERT_EQ(g.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g[i].out.dwTimeStamp, f[i].out.dwTimeStamp);
    EXPECT_EQ(g[i].data, f[i].data);
  }
}

TEST(RtmpDemux, TooManyStreamsAndTooLongMessages) {
  std::vector<RtmpMessage> m;
  for (uint32_t i = 0; i < 40; ++i) m.push_back(Msg(8, i, {0x72, uint8_t(i)}, 10 + i));
  Reader r;
  auto f = r.All(ChunkRtmp(m, ChunkPlan{}));
  EXPECT_EQ(f.size(), 40u) << "a chunk stream beyond the table takes an idle entry";
  EXPECT_TRUE(r.reports.empty());
  // Messages of another stream in the middle of a long one, and a message too long to keep.
  Bytes huge(RTMPDEMUX_MAX_MESSAGE + 1, 0);
  huge[0] = 0x27;
  std::vector<RtmpMessage> n = {Msg(9, 0, huge), Msg(8, 3, {0x72, 7}), Msg(9, 40, FlvVideoBody(0x27, {{0x41, 2}}))};
  ChunkPlan plan;
  plan.chunk_size = 60000;
  plan.interleave_audio = true;
  Bytes in = ChunkRtmp({Msg(1, 0, {0, 0, 0xEA, 0x60}, 2)}, ChunkPlan{});
  Bytes rest = ChunkRtmp(n, plan);
  in.insert(in.end(), rest.begin(), rest.end());
  Reader s;
  auto g = s.All(in);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].out.dwKind, uint32_t(RTMPDEMUX_KIND_AUDIO)) << "between the chunks of the long message";
  EXPECT_EQ(g[1].out.dwTimeStamp, 40u);
  EXPECT_EQ(s.reports, (std::vector<uint32_t>{0x80160004}));
}

TEST(RtmpDemux, AggregatesAreWalkedOneFrameAtATime) {
  auto sub = [](uint8_t type, uint32_t time, const Bytes& d) {
    Bytes t = {type, uint8_t(d.size() >> 16), uint8_t(d.size() >> 8), uint8_t(d.size()),
               uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time), uint8_t(time >> 24), 0, 0, 1};
    t.insert(t.end(), d.begin(), d.end());
    const uint32_t back = uint32_t(11 + d.size());
    t.insert(t.end(), {uint8_t(back >> 24), uint8_t(back >> 16), uint8_t(back >> 8), uint8_t(back)});
    return t;
  };
  Bytes agg;
  for (const Bytes& s : {sub(9, 500, FlvVideoBody(0x17, {{0x65, 1}})), sub(8, 510, {0xAF, 0x00, 0x12, 0x10}),
                         sub(8, 520, {0xAF, 0x01, 0x21, 0x22}), sub(9, 540, FlvVideoBody(0x27, {{0x41, 2}}))}) {
    agg.insert(agg.end(), s.begin(), s.end());
  }
  Reader r;
  // The aggregate's own time renormalises the sub-messages' times.
  auto f = r.All(ChunkRtmp({Msg(22, 2000, agg)}, ChunkPlan{}));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].out.dwTimeStamp, 2000u);
  EXPECT_EQ(f[1].out.dwTimeStamp, 2020u);
  EXPECT_EQ(f[1].data.size(), 7u + 2);
  EXPECT_EQ(f[2].out.dwTimeStamp, 2040u);
}

// The ffmpeg FLV as chunk streams of several shapes: the frames equal the
// FLV reader's (video as Annex B, AAC behind ADTS).
TEST(RtmpDemux, FramesEqualTheFlvReaders) {
  const Bytes flv = vt::test::ReadFileBytes(vt::test::FixturePath("flv/h264_aac.flv"));
  std::vector<vt::test::FlvTag> tags;
  ASSERT_TRUE(vt::test::WalkFlvTags(flv, true, &tags));
  // Expected frames from the FLV reader.
  struct Want {
    bool video;
    uint32_t pts;
    Bytes data;
  };
  std::vector<Want> want;
  {
    FlvDemuxCreatePara cp{};
    FLVDemux_GetMemSize(&cp);
    std::vector<uint8_t> mem(cp.dwSize);
    cp.pMem = mem.data();
    void* h = nullptr;
    ASSERT_EQ(FLVDemux_Create(&cp, &h), FLVDEMUX_OK);
    size_t at = 0;
    while (at < flv.size()) {
      FlvDemuxProcessPara p{flv.data() + at, uint32_t(flv.size() - at), 0, nullptr};
      if (FLVDemux_Process(&p, h) != FLVDEMUX_OK) break;
      at = flv.size() - p.dwRemaining;
      const FlvDemuxOutput* o = p.pstOutput;
      if (!o || o->dwKind == FLVDEMUX_KIND_PARAM_SETS || o->dwCodec == 4) continue;
      Want w{o->dwCodec == 0x100, uint32_t(int64_t(o->dwTimeStamp) + o->nCompTime), {}};
      if (w.video) {
        for (uint32_t i = 0; i + 4 <= o->dwLength;) {
          const uint32_t n = (uint32_t(o->pData[i]) << 24) | (o->pData[i + 1] << 16) | (o->pData[i + 2] << 8) | o->pData[i + 3];
          w.data.insert(w.data.end(), {0, 0, 0, 1});
          w.data.insert(w.data.end(), o->pData + i + 4, o->pData + i + 4 + n);
          i += 4 + n;
        }
      } else {
        w.data.assign(o->pData, o->pData + o->dwLength);
      }
      want.push_back(std::move(w));
    }
  }
  ASSERT_GT(want.size(), 200u);
  struct Shape {
    const char* name;
    ChunkPlan plan;
    uint32_t offset;  // added to every time stamp
    bool controls;    // window acknowledgements and commands between the messages
  };
  ChunkPlan full;
  full.smallest_header = false;
  ChunkPlan small;
  small.chunk_size = 128;
  ChunkPlan inter;
  inter.chunk_size = 256;
  inter.interleave_audio = true;
  ChunkPlan changing;
  changing.chunk_size = 200;
  changing.change_chunk_every = 7;
  ChunkPlan high;
  high.csid_video = 330;
  high.csid_audio = 70;
  const Shape kShapes[] = {
      {"fmt 0 only", full, 0, false},
      {"fmt 1 to 3", small, 0, true},
      {"audio inside video messages", inter, 0, false},
      {"Set Chunk Size every 7 messages", changing, 0, true},
      {"chunk streams 70 and 330", high, 0, false},
      {"stamps from 0xFFFFF0", small, 0xFFFFF0, false},
  };
  for (const Shape& s : kShapes) {
    std::vector<RtmpMessage> msgs;
    for (RtmpMessage m : vt::test::TagsToRtmpMessages(tags)) {
      m.time += s.offset;
      if (s.controls && m.type == 9) {
        msgs.push_back(Msg(5, m.time, {0, 0x26, 0x25, 0xA0}, 2));
        msgs.push_back(Msg(20, m.time, {2, 0, 1, 'x'}, 3));
      }
      msgs.push_back(std::move(m));
    }
    Bytes in = ChunkRtmp(msgs, s.plan);
    Reader r(s.plan.chunk_size);
    std::vector<Frame> f;
    for (Frame& x : r.All(in))
      if (x.out.dwFrameType != RTMPDEMUX_FRAME_PARAM_SETS) f.push_back(std::move(x));
    ASSERT_EQ(f.size(), want.size()) << s.name;
    // Per medium in order (audio inside a video message comes out before it).
    for (bool video : {true, false}) {
      std::vector<const Frame*> got;
      std::vector<const Want*> exp;
      for (const Frame& x : f)
        if ((x.out.dwKind == RTMPDEMUX_KIND_VIDEO) == video) got.push_back(&x);
      for (const Want& w : want)
        if (w.video == video) exp.push_back(&w);
      ASSERT_EQ(got.size(), exp.size()) << s.name;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i]->out.dwTimeStamp, exp[i]->pts + s.offset) << s.name << " frame " << i;
        const Bytes body = video ? got[i]->data : Bytes(got[i]->data.begin() + 7, got[i]->data.end());
        ASSERT_EQ(body, exp[i]->data) << s.name << " frame " << i;
      }
    }
  }
}

TEST(RtmpDemux, Creation) {
  RtmpDemuxCreatePara cp{};
  ASSERT_EQ(RTMPDemux_GetMemSize(&cp), RTMPDEMUX_OK);
  EXPECT_EQ(RTMPDemux_GetMemSize(nullptr), RTMPDEMUX_E_NULL);
  std::vector<uint8_t> mem(cp.dwMemSize);
  cp.pMem = mem.data();
  void* h = nullptr;
  cp.dwMemSize -= 1;
  EXPECT_EQ(RTMPDemux_Create(&cp, &h), RTMPDEMUX_E_MEMORY);
  cp.dwMemSize += 1;
  EXPECT_EQ(RTMPDemux_Create(&cp, &h), RTMPDEMUX_OK);
  EXPECT_EQ(RTMPDemux_SetErrorCallBack(h, nullptr, nullptr), RTMPDEMUX_E_NULL);
  RtmpDemuxProcessPara p{nullptr, 0, 0, nullptr};
  EXPECT_EQ(RTMPDemux_Process(&p, h), RTMPDEMUX_OK) << "an empty input";
  EXPECT_EQ(RTMPDemux_Process(nullptr, h), RTMPDEMUX_E_NULL);
}

}  // namespace
