// The AVI muxer: pieces, chunks and pad bytes, the index, the header areas
// and their frame rates, AAC and G.711 values, and the 32-bit limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi_muxer.h"
#include "avimux.h"
#include "bitstream/byte_io.h"
#include "mp4_para.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vt::imux::CAVIMuxer;

// An audio codec of 0 is passed by the tests that feed video only. The sample size and bit rate
// are the G.711 values and stay the same for AAC.
MuxFramePara Para(uint32_t type, uint32_t ms, uint32_t audio = AUDIO_G711A) {
  MuxFramePara p = vt::test::Mp4Para(IMUX_TARGET_AVI, VIDEO_H264, audio, audio == AUDIO_AAC ? 44100 : 8000);
  p.dwFrameType = type;
  p.dwTimeStamp = ms;
  p.byBitsPerSample = 8;
  p.dwBitRate = 64000;
  return p;
}

struct Out {
  uint32_t rc;
  Bytes piece;
};

// Takes the data by value because InputData wants a writable pointer. The piece stays empty when
// the input is refused or no output is ready, so tests check rc as well.
Out Feed(CAVIMuxer* m, MuxFramePara p, Bytes data) {
  Out o;
  o.rc = m->InputData(&p, nullptr, data.data(), uint32_t(data.size()));
  MuxOutputInfo info{};
  uint8_t* d = nullptr;
  uint32_t n = 0;
  if (o.rc == 0 && m->GetOutputData(&info, &d, &n) == 0) o.piece.assign(d, d + n);
  return o;
}

// The header's sizes and rates depend on the frames fed so far, so the tests ask for it after the
// last frame.
Bytes Header(CAVIMuxer* m) {
  uint8_t* d = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(m->GetFileHeader(&d, &n), 0u);
  return Bytes(d, d + n);
}

Bytes Index(CAVIMuxer* m) {
  uint8_t* d = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(m->GetIndex(&d, &n), 0u);
  return Bytes(d, d + n);
}

// Offset of a FourCC in the header area (the first one from `from`).
size_t Find(const Bytes& b, const char* id, size_t from = 0) {
  // A plain byte search that knows nothing of chunk borders; pass a starting offset to reach a
  // later chunk with the same id. The bound is written as a sum so that a buffer shorter than four
  // bytes cannot wrap it.
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, id, 4) == 0) return i;
  return std::string::npos;
}

TEST(AviMuxer, PiecesChunksPadBytesAndIndex) {
  CAVIMuxer m;
  // Nothing before the first I-frame.
  EXPECT_EQ(Feed(&m, Para(FRAME_TYPE_P, 0), Bytes(10, 1)).rc, uint32_t(IMUX_E_PACKER));
  EXPECT_EQ(Feed(&m, Para(FRAME_TYPE_AUDIO, 0), Bytes(10, 1)).rc, uint32_t(IMUX_E_PACKER));
  const Out i = Feed(&m, Para(FRAME_TYPE_I, 1000), Bytes(101, 0x11));
  ASSERT_EQ(i.rc, 0u);
  // The first piece also carries the 8204 bytes in front of the chunks: the area up to 8192 and
  // the 12-byte start of the movi list. Then come 8 bytes of chunk header, the 101 bytes and a pad
  // byte to an even length.
  ASSERT_EQ(i.piece.size(), 8204u + 8 + 101 + 1);
  EXPECT_EQ(0, std::memcmp(i.piece.data(), "RIFF", 4));
  EXPECT_EQ(0, std::memcmp(i.piece.data() + 8192, "LIST", 4));
  EXPECT_EQ(0, std::memcmp(i.piece.data() + 8200, "movi", 4));
  EXPECT_EQ(0, std::memcmp(i.piece.data() + 8204, "00dc", 4));
  EXPECT_EQ(i.piece.back(), 0);  // the pad byte
  // One frame, one piece.
  MuxOutputInfo info{};
  uint8_t* d;
  uint32_t n;
  EXPECT_EQ(m.GetOutputData(&info, &d, &n), uint32_t(IMUX_E_NOT_READY));
  const Out a = Feed(&m, Para(FRAME_TYPE_AUDIO, 1000), Bytes(160, 0xD5));
  ASSERT_EQ(a.piece.size(), 8u + 160);
  EXPECT_EQ(0, std::memcmp(a.piece.data(), "01wb", 4));
  const Out p = Feed(&m, Para(FRAME_TYPE_P, 1040), Bytes(7, 0x22));
  ASSERT_EQ(p.piece.size(), 8u + 7 + 1);

  const Bytes idx = Index(&m);
  ASSERT_EQ(idx.size(), 8u + 3 * 16);
  EXPECT_EQ(vt::LoadLE32(idx.data() + 4), 3u * 16);
  struct Entry {
    const char* id;
    // Offsets count from the movi id at 8200, so the chunk at 8204 has offset 4, the audio chunk 4
    // + 110 = 114 and the P-frame 114 + 168 = 282. The lengths leave out the pad byte, and flag
    // 0x10 marks a key frame.
    uint32_t flags, offset, len;
  } want[] = {{"00dc", 0x10, 4, 101}, {"01wb", 0x10, 4 + 8 + 101 + 1, 160}, {"00dc", 0, 4 + 110 + 168, 7}};
  for (int e = 0; e < 3; ++e) {
    const uint8_t* x = idx.data() + 8 + 16 * e;
    EXPECT_EQ(0, std::memcmp(x, want[e].id, 4));
    EXPECT_EQ(vt::LoadLE32(x + 4), want[e].flags);
    EXPECT_EQ(vt::LoadLE32(x + 8), want[e].offset);
    EXPECT_EQ(vt::LoadLE32(x + 12), want[e].len);
  }
  const Bytes h = Header(&m);
  ASSERT_EQ(h.size(), 8204u);
  // 8204 + 110 + 168 + 16 + 56 = 8554 bytes. The RIFF size leaves out its own 8 bytes and gives
  // 8546; the movi list size also leaves out the first 8192 bytes and the index, and gives 298.
  const uint64_t file = 8204 + (8 + 102) + 168 + 16 + idx.size();
  EXPECT_EQ(vt::LoadLE32(h.data() + 4), file - 8);
  EXPECT_EQ(vt::LoadLE32(h.data() + 8196), file - 8192 - 8 - idx.size());
  EXPECT_EQ(vt::LoadLE32(h.data() + 24 + 24), 2u);  // streams with chunks
}

// The final rate follows the largest time stamp; the last frame lasts one
// interval; gaps and resets count one interval.
TEST(AviMuxer, FinalFrameRateFromTheTimeStamps) {
  struct Case {
    const char* name;
    float source_rate;
    std::vector<uint32_t> stamps;
    uint32_t scale, rate;
  };
  std::vector<uint32_t> steady, bframes, ntsc;
  for (uint32_t i = 0; i < 100; ++i) steady.push_back(i * 40);
  // ffmpeg's -bf 2 in decode order: I0 P3 B1 B2 P6 B4 B5 ...
  bframes.push_back(0);
  for (uint32_t g = 0; g < 33; ++g) {
    // Each group adds the stamps 120, 40 and 80 ms plus its start, so time runs backwards inside a
    // group. The largest stamp is 3960 ms, and with one interval for the last frame 100 frames
    // take 4000 ms.
    bframes.push_back((3 * g + 3) * 40);
    bframes.push_back((3 * g + 1) * 40);
    bframes.push_back((3 * g + 2) * 40);
  }
  // The division drops the fraction, as whole-millisecond stamps do: frame 1 is at 33 ms, frame 2
  // at 66, frame 30 at 1001.
  for (uint32_t i = 0; i < 1798; ++i) ntsc.push_back(uint32_t(i * 1001 / 30));
  // The source rate gives the interval, 40 ms at 25 frames per second. The 500 ms gap is replaced
  // by it, so two frames take 80 ms; 300 ms is kept, so two frames take 340 ms, about 5.88 per
  // second. The reset case adds up to four intervals, 160 ms for four frames.
  const Case cases[] = {
      {"100 frames 40 ms apart", 25.0f, steady, 1, 25},
      {"B-frames in decode order", 25.0f, bframes, 1, 25},
      {"a 500-ms gap counts one interval", 25.0f, {0, 500}, 1, 25},
      {"300 ms counts whole", 25.0f, {0, 300}, 1000000, uint32_t(1000000.0 * 2000 / 340)},
      {"a reset counts one interval", 25.0f, {10000, 10040, 0, 40}, 1, 25},
      {"29.97 frames per second", 29.97f, ntsc, 1000000, 29970000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAVIMuxer m;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      MuxFramePara p = Para(i == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, c.stamps[i], 0);
      p.fFrameRate = c.source_rate;
      ASSERT_EQ(Feed(&m, p, Bytes(20, 1)).rc, 0u);
    }
    const Bytes h = Header(&m);
    const size_t strh = Find(h, "strh");
    ASSERT_NE(strh, std::string::npos);
    EXPECT_EQ(vt::LoadLE32(h.data() + strh + 8 + 20), c.scale);
    // A rate over scale 1 must match exactly. Over a scale of 1000000 the tolerance of 3000 is
    // 0.003 frames per second, which covers the milliseconds cut off in the stamps.
    EXPECT_NEAR(double(vt::LoadLE32(h.data() + strh + 8 + 24)), double(c.rate), c.scale == 1 ? 0 : 3000);
    EXPECT_EQ(vt::LoadLE32(h.data() + strh + 8 + 32), uint32_t(c.stamps.size()));
  }
}

TEST(AviMuxer, AacChunksPerAdtsFrameAndItsStreamValues) {
  CAVIMuxer m;
  ASSERT_EQ(Feed(&m, Para(FRAME_TYPE_I, 0, AUDIO_AAC), Bytes(20, 1)).rc, 0u);
  // Two ADTS frames (44100 Hz, stereo) in one input: two chunks.
  auto adts = [](uint32_t payload) {
    const uint32_t len = payload + 7;
    // A 7-byte ADTS header without a CRC: 0x50 holds AAC LC and rate index 4, 44100 Hz, and the
    // 0x80 bits give two channels. The 13-bit length counts the header too and is spread over
    // three bytes: for a payload of 100 it is 107, stored as 0x80, 0x0D and 0x7F.
    Bytes f = {0xFF, 0xF1, 0x50, uint8_t(0x80 | (len >> 11)), uint8_t(len >> 3), uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
    f.resize(len, 0x5A);
    return f;
  };
  Bytes two = adts(100);
  const Bytes b = adts(51);
  two.insert(two.end(), b.begin(), b.end());
  const Out a = Feed(&m, Para(FRAME_TYPE_AUDIO, 0, AUDIO_AAC), two);
  ASSERT_EQ(a.rc, 0u);
  // The ADTS headers are dropped, so the chunks hold 100 and 51 bytes, the second with a pad byte.
  // The second chunk header therefore starts at 108.
  ASSERT_EQ(a.piece.size(), 8u + 100 + 8 + 51 + 1);
  EXPECT_EQ(vt::LoadLE32(a.piece.data() + 4), 100u);
  EXPECT_EQ(0, std::memcmp(a.piece.data() + 108, "01wb", 4));
  // Six bytes cannot hold an ADTS header. The frame count of 2 checked below also shows that the
  // refused input was not counted.
  EXPECT_EQ(Feed(&m, Para(FRAME_TYPE_AUDIO, 0, AUDIO_AAC), Bytes(6, 0xFF)).rc, uint32_t(IMUX_E_PARA));
  const Bytes h = Header(&m);
  // The auds id is the first field of the audio stream header, so the offsets below are those of
  // the fields inside that header.
  const size_t auds = Find(h, "auds");
  ASSERT_NE(auds, std::string::npos);
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 8), 0u);       // not disabled
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 20), 1024u);   // scale
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 24), 44100u);  // rate
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 32), 2u);      // frames
  const size_t strf = Find(h, "strf", auds);
  EXPECT_EQ(vt::LoadLE16(h.data() + strf + 8), 0xFFu);
  EXPECT_EQ(vt::LoadLE16(h.data() + strf + 10), 2u);
  // The decoder configuration follows the 18 bytes of the wave format: 0x12 0x10 is object type 2,
  // rate index 4 and two channels, the same values as in the ADTS headers.
  EXPECT_EQ(h[strf + 8 + 18], 0x12);
  EXPECT_EQ(h[strf + 8 + 19], 0x10);
}

TEST(AviMuxer, G711LengthCountsSamples) {
  CAVIMuxer m;
  ASSERT_EQ(Feed(&m, Para(FRAME_TYPE_I, 0), Bytes(20, 1)).rc, 0u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(&m, Para(FRAME_TYPE_AUDIO, 20 * i), Bytes(160, 0xD5)).rc, 0u);
  const Bytes h = Header(&m);
  const size_t auds = Find(h, "auds");
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 4), 6u);   // A-law
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 20), 1u);
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 24), 8000u);
  // One byte is one sample in G.711, so five inputs of 160 bytes give a length of 800. The scale
  // of 1 and the sample size of 1 go with counting samples instead of chunks.
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 32), 800u);  // samples
  EXPECT_EQ(vt::LoadLE32(h.data() + auds + 44), 1u);    // sample size
}

TEST(AviMuxer, FramesPastTheFileLimitAreRefusedAndTheFileStaysWhole) {
  CAVIMuxer m;
  const Bytes big(IMUX_MAX_INPUT_LEN, 0x42);
  uint64_t written = 0;
  uint32_t rc = 0;
  int frames = 0;
  // The bound only ends the loop if no frame is ever refused. The break skips the increment, so
  // frames counts the accepted ones, which the index size below relies on.
  for (; frames < 200; ++frames) {
    MuxFramePara p = Para(frames == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, 40 * frames, 0);
    // The cast saves a copy of the large block for each frame; it holds only as long as the muxer
    // does not write to its input.
    rc = m.InputData(&p, nullptr, const_cast<uint8_t*>(big.data()), uint32_t(big.size()));
    if (rc != 0) break;
    MuxOutputInfo info{};
    uint8_t* d;
    uint32_t n;
    ASSERT_EQ(m.GetOutputData(&info, &d, &n), 0u);
    written += n;  // the sink discards the bytes
  }
  EXPECT_EQ(rc, uint32_t(IMUX_E_MEMORY));
  const Bytes idx = Index(&m);
  const Bytes h = Header(&m);
  const uint64_t file = written + idx.size();
  // The index is written after the last frame, so the muxer has to refuse a frame while there is
  // still room for the entries of those already taken.
  EXPECT_LE(file, AVIMUX_FILE_MAX);
  EXPECT_EQ(idx.size(), 8u + 16u * frames);
  EXPECT_EQ(vt::LoadLE32(h.data() + 4), file - 8);
  EXPECT_EQ(vt::LoadLE32(h.data() + 8196), written - 8192 - 8);
  // The last entry's offset and length end where the index begins.
  const uint8_t* last = idx.data() + idx.size() - 16;
  // 8200 turns the offset into a file position, and 8 is the chunk header. There is no term for a
  // pad byte, so the sum holds only for an input length that is even.
  EXPECT_EQ(uint64_t(vt::LoadLE32(last + 8)) + 8 + vt::LoadLE32(last + 12) + 8200, written);
}

}  // namespace
