// The DHAV demuxer class on chunks written byte for byte: one frame per
// video or audio chunk with its codec, time, picture size and date-time, the
// codecs of the create record, the stream information, whole chunks on
// request, chunks that are no frame, bad chunks and the error relay.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Demux/IDMXDHAVDemux.h"
#include "dhav_builder.h"
#include "idmx_class_driver.h"

namespace {

using namespace dhavtest;
using Driver = idmxtest::ClassDriver<IDMXDHAVDemux>;


// A 0xFD chunk that states its own picture size, codec and rate. The payload pattern starts from
// the chunk number, so frames of different chunks can be told apart.
Bytes Key(uint32_t number, uint16_t ms, size_t n) {
  return Chunk(Fields(0xFD, number, ms), Cat({PictureSize8(320, 240), VideoCodec(2, 25)}), Payload(n, uint8_t(number)));
}
// A 0xFC chunk without extension fields: size and codec have to come from elsewhere. The pattern
// starts at number + 50, so Other(1, ...) carries Payload(n, 51).
Bytes Other(uint32_t number, uint16_t ms, size_t n) {
  return Chunk(Fields(0xFC, number, ms), {}, Payload(n, uint8_t(number + 50)));
}
// A 0xF0 chunk whose format field reads as one channel at 8000 Hz. The pattern starts at number +
// 100, apart from those of the two video builders.
Bytes Sound(uint32_t number, uint16_t ms, size_t n) {
  return Chunk(Fields(0xF0, number, ms), AudioFormat(1, 14, 0), Payload(n, uint8_t(number + 100)));
}
// The length field is forced to 20, less than the 24 bytes of a DHAV chunk's fixed header, so no
// valid chunk can have it.
Bytes BadChunk() {
  ChunkFields f = Fields(0xFD, 0, 0);
  f.length = 20;
  return Chunk(f, {}, Payload(16));
}

TEST(IdmxDhav, EveryMediaChunkIsAFrame) {
  const std::vector<Bytes> chunks = {Key(0, 0, 300), Sound(0, 0, 320), Other(1, 40, 120), Sound(1, 40, 320)};
  const Bytes stream = Cat({chunks[0], chunks[1], chunks[2], chunks[3]});
  Driver dm(0, 0x100, 0x7111);
  // Each call gives one frame, the rest of the input remaining.
  Bytes held = stream;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    uint32_t rem = 0;
    ASSERT_EQ(dm.Input(held, &rem), 0u);
    // Input must stop right behind the first chunk: after the first call the remainder is the size
    // of the other three together.
    EXPECT_EQ(rem, held.size() - chunks[i].size());
    ASSERT_TRUE(dm.Take());
    held.erase(held.begin(), held.begin() + long(chunks[i].size()));
  }
  // With all chunks used up, held is empty, and the answer is 0x80000002 instead of a frame.
  EXPECT_EQ(dm.Input(held), 0x80000002u);
  ASSERT_EQ(dm.frames.size(), 4u);
  const idmxtest::ClassFrame& v = dm.frames[0];
  EXPECT_EQ(v.data, Payload(300, 0));
  // elem is filled only when whole chunks are requested; with flags 0 the payload is in data.
  EXPECT_TRUE(v.elem.empty());
  EXPECT_EQ(v.codec, 0x100u);
  EXPECT_EQ(v.stream_id, 0u);
  EXPECT_EQ(v.info.video.nWidth, 320u);
  EXPECT_EQ(v.info.video.nHeight, 240u);
  EXPECT_FLOAT_EQ(v.info.video.fFrameRate, 25.0f);
  const uint32_t date[7] = {2024, 5, 6, 7, 8, 9, 0};
  // Compares seven consecutive 32-bit fields starting at nYear, so the order and width of these
  // fields in the record matter here.
  EXPECT_EQ(std::memcmp(&v.desc.nYear, date, sizeof date), 0);
  EXPECT_EQ(v.desc.nCompanyMark, 0u);
  const idmxtest::ClassFrame& p = dm.frames[2];
  EXPECT_EQ(p.data, Payload(120, 51));
  EXPECT_EQ(p.ts, 40u);
  EXPECT_EQ(p.ts_ms, 40u);
  EXPECT_EQ(p.info.video.nFrameNum, 1u);
  EXPECT_EQ(p.info.video.nWidth, 320u);  // kept from the key chunk
  const idmxtest::ClassFrame& a = dm.frames[3];
  EXPECT_EQ(a.codec, 0x7111u);
  EXPECT_EQ(a.data, Payload(320, 101));
  EXPECT_EQ(a.ts, 40u);
  EXPECT_EQ(a.info.audio.nChannels, 1u);
  EXPECT_EQ(a.info.audio.nSampleRate, 8000u);
  EXPECT_EQ(a.info.audio.nBitsPerSample, 0u);
  EXPECT_EQ(a.desc.nYear, 0u);  // audio frames carry no date-time
}

TEST(IdmxDhav, ChunksThatNameNoCodecTakeTheCreateRecords) {
  const Bytes stream = Cat({Chunk(Fields(0xFD, 0, 0), {}, Payload(10)), Chunk(Fields(0xF0, 0, 0), {}, Payload(10)),
                            Chunk(Fields(0xFC, 1, 40), VideoCodec(2, 25), Payload(10)),
                            Chunk(Fields(0xF0, 1, 40), AudioFormat(1, 22, 0), Payload(10))});
  // The create record's codecs, 5 and 0x7111, differ from those the last two chunks name, 0x100
  // and 0x7110, so each frame shows which source won.
  Driver dm(0, 5, 0x7111);
  dm.Feed(stream);
  ASSERT_EQ(dm.frames.size(), 4u);
  EXPECT_EQ(dm.frames[0].codec, 5u);
  EXPECT_EQ(dm.frames[1].codec, 0x7111u);
  EXPECT_EQ(dm.frames[2].codec, 0x100u);
  EXPECT_EQ(dm.frames[3].codec, 0x7110u);
}

TEST(IdmxDhav, StreamInformationOfTheAudioSeen) {
  StreamInfoTable t;
  // Fills the table with a pattern before each query. A count still at 77 proves that the call
  // left it alone, and a zero read later was really written.
  auto fresh = [&] {
    std::memset(&t, 0xEE, sizeof t);
    t.nCount = 77;
  };
  Driver dm(0, 0x100, 0);
  EXPECT_EQ(dm.d.GetStreamInfo(nullptr), 0x80000001u);
  fresh();
  EXPECT_EQ(dm.d.GetStreamInfo(&t), 0u);
  // The call succeeds with nothing to report, so the return value alone does not tell a caller
  // whether the table was filled.
  EXPECT_EQ(t.nCount, 77u) << "before any chunk";
  dm.Feed(Cat({Key(3, 0, 50), Other(4, 40, 50)}));
  ASSERT_EQ(dm.frames.size(), 2u);
  fresh();
  EXPECT_EQ(dm.d.GetStreamInfo(&t), 0u);
  EXPECT_EQ(t.nCount, 77u) << "after video only";
  dm.Feed(Chunk(Fields(0xF0, 0, 80), AudioFormat(2, 26, 9), Payload(30)));
  // A video chunk after the audio must neither add an entry nor replace the audio one.
  dm.Feed(Other(5, 120, 50));
  ASSERT_EQ(dm.frames.size(), 4u);
  fresh();
  EXPECT_EQ(dm.d.GetStreamInfo(&t), 0u);
  ASSERT_EQ(t.nCount, 1u);
  const StreamInfoEntry& e = t.astEntry[0];
  EXPECT_EQ(e.nCodec, 0x2001u);
  EXPECT_EQ(e.u.audio.wChannels, 2u);
  EXPECT_EQ(e.u.audio.nSampleRate, 48000u);
  EXPECT_EQ(e.u.audio.wBitsPerSample, 0u);
  EXPECT_EQ(e.u.audio.nBitRate, 0u);
  EXPECT_EQ(e.nKind, 2u);
}

TEST(IdmxDhav, WholeChunksWithFlagBit0) {
  const Bytes k = Key(0, 0, 100), s = Sound(0, 0, 320);
  Driver dm(IDMX_FLAG_WITH_PACKETS, 0x100, 0x7111);
  // The 0xF5 chunk stands between the two media chunks, so bytes of it kept by mistake would show
  // up in the second frame.
  dm.Feed(Cat({k, Chunk(Fields(0xF5, 9, 0), {}, Payload(7)), s}));
  ASSERT_EQ(dm.frames.size(), 2u);
  EXPECT_EQ(dm.frames[0].data, k);
  EXPECT_EQ(dm.frames[0].elem, Payload(100, 0));
  EXPECT_EQ(dm.frames[1].data, s);  // nothing of the chunk of another type
  EXPECT_EQ(dm.frames[1].elem, Payload(320, 100));
}

TEST(IdmxDhav, ChunksThatAreNoFrameJoinNone) {
  for (uint32_t flags : {0u, uint32_t(IDMX_FLAG_WITH_PACKETS)}) {
    SCOPED_TRACE(flags);
    const Bytes next = Other(1, 40, 60);
    // The two skipped chunks have times 20 and 30 and patterns from 0xA0 and 0xB0, unlike those of
    // the frame that follows, so anything carried over from them would be seen.
    const Bytes stream = Cat({Key(0, 0, 80), Chunk(Fields(0xF5, 7, 20), VideoCodec(3, 5), Payload(9, 0xA0)),
                              Chunk(Fields(0xF1, 8, 30), {}, Payload(12, 0xB0)), next});
    Driver dm(flags, 0x100, 0);
    dm.Feed(stream);
    ASSERT_EQ(dm.frames.size(), 2u);
    const idmxtest::ClassFrame& f = dm.frames[1];
    // With bit 0 set the payload moves to elem and data holds the whole chunk.
    EXPECT_EQ(flags ? f.elem : f.data, Payload(60, 51));
    if (flags) {
      EXPECT_EQ(f.data, next);
    }
    EXPECT_EQ(f.ts, 40u);
    // Chunks of other types are passed over silently; they are not errors.
    EXPECT_TRUE(dm.results.empty());
  }
}

TEST(IdmxDhav, BadChunksAndTheErrorRelay) {
  Bytes bad_ext = Chunk(Fields(0xFD, 0, 0), Bytes{0x82, 0, 0, 0}, Payload(10));  // a field past the extensions
  const Bytes stream = Cat({BadChunk(), BadChunk(), Key(0, 0, 40), BadChunk(), bad_ext, Other(1, 40, 40)});
  Driver dm(0, 0x100, 0);
  dm.Feed(stream);
  ASSERT_EQ(dm.frames.size(), 2u);
  EXPECT_EQ(dm.frames[0].data, Payload(40, 0));
  EXPECT_EQ(dm.frames[1].data, Payload(40, 51));
  // Two bad headers before the first frame, one after: reported once per frame.
  EXPECT_EQ(dm.messages, (std::vector<uint32_t>{0x80180002u, 0x80180002u}));
  // Each of the four bad chunks, bad_ext included, makes a call return 0x80000006, while the relay
  // above gets only two messages.
  EXPECT_EQ(dm.results, (std::vector<uint32_t>{0x80000006u, 0x80000006u, 0x80000006u, 0x80000006u}));
  // A bad header costs one byte.
  Driver one(0, 0x100, 0);
  const Bytes b = Cat({BadChunk(), Key(0, 0, 10)});
  uint32_t rem = 0;
  EXPECT_EQ(one.Input(b, &rem), 0x80000006u);
  // Only one byte is consumed, so the search for the next chunk goes on inside the bad one, and a
  // false header cannot swallow a real chunk behind it.
  EXPECT_EQ(rem, b.size() - 1);
}

TEST(IdmxDhav, MediaHeaderAtInputStart) {
  Bytes header(40, 0);
  std::memcpy(header.data(), "IMVZ", 4);
  header[8] = 0x01, header[9] = 0x80;  // system format 0x8001
  // Bytes 10 and 11 hold 0x0100 in little-endian order, the video codec the driver is also created
  // with.
  header[10] = 0x00, header[11] = 0x01;
  Driver dm(0, 0x100, 0);
  uint32_t rem = 0;
  EXPECT_EQ(dm.Input(header, &rem), 0x80000002u);
  EXPECT_EQ(rem, 0u);
  dm.Feed(Key(0, 0, 10));
  ASSERT_EQ(dm.frames.size(), 1u);
  EXPECT_EQ(dm.frames[0].data, Payload(10, 0));
  // A header cut short is data: the reader steps over it.
  Driver cut(0, 0x100, 0);
  EXPECT_EQ(cut.Input(Bytes(header.begin(), header.begin() + 39), &rem), 0x80000002u);
  // Of the 39 bytes 35 are stepped over and the last four stay with the caller, as a chunk's
  // four-byte mark could begin there.
  EXPECT_EQ(rem, 4u);
  // Continues at byte 35, where the first call stopped: the four bytes left over, the missing last
  // header byte, then a chunk.
  cut.Feed(Cat({Bytes(header.begin() + 35, header.end()), Key(0, 0, 10)}));
  ASSERT_EQ(cut.frames.size(), 1u);
  EXPECT_EQ(cut.frames[0].data, Payload(10, 0));
}

TEST(IdmxDhav, SameFramesHoweverTheInputIsCut) {
  Bytes stream;
  for (uint32_t i = 0; i < 30; ++i) {
    // Numbers 0, 10 and 20 are key chunks, odd ones sound, the other even ones 0xFC: 3, 15 and 12
    // of the 30.
    const Bytes c = i % 10 == 0 ? Key(i, uint16_t(i * 40), 200 + i) : i % 2 ? Sound(i, uint16_t(i * 40), 320)
                                                                             : Other(i, uint16_t(i * 40), 90 + i);
    stream.insert(stream.end(), c.begin(), c.end());
  }
  Driver whole(0, 0x100, 0x7111);
  whole.Feed(stream);
  ASSERT_EQ(whole.frames.size(), 30u);
  std::vector<size_t> every;
  // A cut at every offset from 1 to size - 1 makes each piece a single byte.
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  Driver pieces(0, 0x100, 0x7111);
  pieces.Feed(stream, every);
  ASSERT_EQ(pieces.frames.size(), 30u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(pieces.frames[i].data, whole.frames[i].data) << i;
}

TEST(IdmxDhav, Slots) {
  IDMXDHAVDemux d;
  EXPECT_EQ(d.Init(nullptr), 0x80000001u);
  IdmxCreatePara p;
  std::memset(&p, 0, sizeof p);
  p.nFlags = 0x20;
  EXPECT_EQ(d.Init(&p), 0x80000001u);
  // Bit 0x20 is refused even beside a permitted bit. 0x1DF below sets every bit up to 0x100 except
  // that one.
  EXPECT_EQ(d.SetFlags(0x21), 0x80000001u);
  EXPECT_EQ(d.SetFlags(0x1DF), 0u);  // no upper limit
  EXPECT_EQ(d.SetFlags(0), 0u);
  // Operations this demuxer does not offer answer 0x80000005; ParsePacket does so even for null
  // arguments.
  EXPECT_EQ(d.Seek(nullptr), 0x80000005u);
  EXPECT_EQ(d.SetOption(4, 0), 0x80000005u);
  EXPECT_EQ(d.GetProgress(), 0x80000005u);
  EXPECT_EQ(d.ParsePacket(nullptr, nullptr), 0x80000005u);
  EXPECT_EQ(d.Reset(2), 0u);
  EXPECT_EQ(d.SetEventCallBack(nullptr, 0, nullptr), 0u);
  DemuxerFrameRecord r;
  EXPECT_EQ(d.GetFrame(nullptr), 0x80000001u);
  // No input has been given yet, so there is no frame to hand out.
  EXPECT_EQ(d.GetFrame(&r), 0x80000007u);
  uint32_t rem = 0;
  // The null pointer must be refused before the huge length is used for any read.
  EXPECT_EQ(d.InputData(nullptr, 0xFFFFFFFFu, &rem), 0x80000001u);
  const Bytes k = Key(0, 0, 10);
  EXPECT_EQ(d.InputData(k.data(), uint32_t(k.size()), nullptr), 0x80000001u);
  // The position of the frame last handed out.
  const Bytes two = Cat({Bytes(7, 0), k, k});
  EXPECT_EQ(d.InputData(two.data(), uint32_t(two.size()), &rem), 0u);
  ASSERT_EQ(d.GetFrame(&r), 0u);
  EXPECT_EQ(d.InputData(two.data() + 7 + k.size(), uint32_t(k.size()), &rem), 0u);
  IdmxFramePosition pos = {};
  EXPECT_EQ(d.GetFramePosition(&pos), 0u);
  EXPECT_EQ(pos.nOffset, 7u + k.size());
  EXPECT_EQ(pos.nLength, k.size());
  EXPECT_EQ(d.Release(), 0u);
}

}  // namespace
