// The WAV muxer through IMux: the header it keeps, checked byte for byte and
// by ffprobe and ffmpeg on files written as the mux manager writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "imux.h"
#include "peer.h"

namespace {

using vt::test::FixturePath;
using vt::test::ReadFileBytes;

// Owns one muxer handle and destroys it at scope exit, even when an ASSERT leaves the test early.
// It must not be copied, as both copies would destroy the same handle.
struct Handle {
  void* h = IMUX_Create();
  ~Handle() { IMUX_Destroy(h); }
};

// The memset leaves the remaining fields zero, dwMuxerKey among them; a test that needs another
// value sets it afterwards.
MuxFramePara AudioPara(uint32_t codec, uint8_t channels, uint8_t bits, uint32_t rate) {
  MuxFramePara p;
  std::memset(&p, 0, sizeof(p));
  p.dwTargetFormat = IMUX_TARGET_WAV;
  p.dwAudioCodec = codec;
  p.dwFrameType = 0x1006;
  p.byChannels = channels;
  p.byBitsPerSample = bits;
  p.dwSampleRate = rate;
  return p;
}

// The data is passed by pointer, and the return code goes back unchecked so that refusals can be
// tested too.
uint32_t Input(void* h, MuxFramePara* p, uint8_t* data, uint32_t len) {
  OutData d{data, len};
  return IMUX_InputData(h, p, &d);
}

// The length starts at 0xDEAD, so a failing call has to clear it itself to pass. On success the
// bytes are copied out, which lets a test compare headers taken at different times. On failure the
// result is empty and the code is in ret, if given.
std::vector<uint8_t> Header(void* h, uint32_t* ret = nullptr) {
  OutData d{nullptr, 0xDEAD};
  uint32_t r = IMUX_GetFileHeader(h, &d);
  if (ret) *ret = r;
  if (r != 0) {
    EXPECT_EQ(d.nDataLen, 0u);
    return {};
  }
  return std::vector<uint8_t>(d.pData, d.pData + d.nDataLen);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. The vector must hold four bytes from off.
uint32_t LE32(const std::vector<uint8_t>& v, size_t off) {
  return uint32_t(v[off]) | uint32_t(v[off + 1]) << 8 | uint32_t(v[off + 2]) << 16 |
         uint32_t(v[off + 3]) << 24;
}

// Parts are measured with strlen, so they cannot contain zero bytes; numbers go through Put32 and
// Put16.
std::vector<uint8_t> Bytes(std::initializer_list<const char*> parts) {
  std::vector<uint8_t> v;
  for (const char* p : parts) v.insert(v.end(), p, p + std::strlen(p));
  return v;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

TEST(WavMuxer, PcmHeaderBytes) {
  Handle h;
  MuxFramePara p = AudioPara(0x7001, 1, 16, 8000);
  std::vector<uint8_t> frame(3200, 0x11);
  ASSERT_EQ(Input(h.h, &p, frame.data(), 3200), 0u);
  ASSERT_EQ(Input(h.h, &p, frame.data(), 3200), 0u);
  std::vector<uint8_t> want = Bytes({"RIFF"});
  // The RIFF size leaves out its own first 8 bytes: 44 of header less 8, plus two frames of 3200,
  // is 6436.
  Put32(want, 6436);
  auto fmt = Bytes({"WAVEfmt "});
  want.insert(want.end(), fmt.begin(), fmt.end());
  Put32(want, 16);
  Put16(want, 1);
  Put16(want, 1);
  Put32(want, 8000);
  // Byte rate: 8000 samples of one channel at 2 bytes each.
  Put32(want, 16000);
  Put16(want, 2);
  Put16(want, 16);
  want.insert(want.end(), {'d', 'a', 't', 'a'});
  Put32(want, 6400);
  EXPECT_EQ(Header(h.h), want);
}

TEST(WavMuxer, G711HeaderBytes) {
  Handle h;
  MuxFramePara p = AudioPara(0x7111, 1, 8, 8000);
  std::vector<uint8_t> frame(800, 0xD5);
  ASSERT_EQ(Input(h.h, &p, frame.data(), 800), 0u);
  ASSERT_EQ(Input(h.h, &p, frame.data(), 800), 0u);
  std::vector<uint8_t> want = Bytes({"RIFF"});
  // This header is 58 bytes long, so the size is 50 + 1600.
  Put32(want, 1650);
  auto fmt = Bytes({"WAVEfmt "});
  want.insert(want.end(), fmt.begin(), fmt.end());
  // The fmt chunk has 18 bytes instead of 16 because an extension size, zero here, follows the
  // bits per sample.
  Put32(want, 18);
  Put16(want, 6);
  Put16(want, 1);
  Put32(want, 8000);
  Put32(want, 8000);
  Put16(want, 1);
  Put16(want, 8);
  Put16(want, 0);
  want.insert(want.end(), {'f', 'a', 'c', 't'});
  Put32(want, 4);
  // The fact chunk counts samples, which equals the byte count at 8 bits and one channel.
  Put32(want, 1600);
  want.insert(want.end(), {'d', 'a', 't', 'a'});
  Put32(want, 1600);
  EXPECT_EQ(Header(h.h), want);
  // Mu-law differs only in its format tag.
  Handle u;
  MuxFramePara q = AudioPara(0x7110, 1, 8, 8000);
  ASSERT_EQ(Input(u.h, &q, frame.data(), 800), 0u);
  auto hu = Header(u.h);
  ASSERT_EQ(hu.size(), 58u);
  // Byte 20 is the low byte of the format tag, after 12 bytes of RIFF head and 8 of chunk head; 7
  // is mu-law and 6 A-law.
  EXPECT_EQ(hu[20], 7);
}

TEST(WavMuxer, RefusalsAndNoOutput) {
  Handle h;
  uint32_t ret = 0;
  MuxFramePara p = AudioPara(0x7111, 1, 8, 8000);
  std::vector<uint8_t> frame(160, 0xD5);
  ASSERT_EQ(Input(h.h, &p, frame.data(), 160), 0u);
  auto before = Header(h.h);
  ASSERT_EQ(before.size(), 58u);

  // A G.711 frame of 0 bits per sample changes nothing.
  MuxFramePara zero = AudioPara(0x7111, 1, 0, 8000);
  EXPECT_EQ(Input(h.h, &zero, frame.data(), 160), IMUX_E_PARA);
  EXPECT_EQ(Header(h.h), before);

  // Nothing goes out through the output call.
  MuxOutputInfo info{};
  // The length is preset to 77 so that the call is seen to clear it.
  OutData out{frame.data(), 77};
  EXPECT_EQ(IMUX_OutputData(h.h, &info, &out), 0u);
  EXPECT_EQ(out.nDataLen, 0u);
  OutData idx{};
  EXPECT_EQ(IMUX_GetIndex(h.h, &idx), IMUX_E_SUPPORT);

  // Another codec leaves no valid header.
  MuxFramePara aac = AudioPara(0x2001, 1, 16, 8000);
  // The refusal outlasts the call: asking for the header afterwards returns the same error,
  // although valid G.711 frames came before.
  EXPECT_EQ(Input(h.h, &aac, frame.data(), 160), IMUX_E_SUPPORT);
  Header(h.h, &ret);
  EXPECT_EQ(ret, IMUX_E_SUPPORT);

  // Before any input there is no header at all.
  Handle fresh;
  MuxFramePara other = AudioPara(0x7001, 1, 16, 8000);
  other.dwMuxerKey = 1;
  // A refused input does not count as input, so the header is reported as not ready rather than
  // unsupported.
  ASSERT_EQ(Input(fresh.h, &other, nullptr, 5), IMUX_E_PARA);
  EXPECT_EQ(IMUX_GetFileHeader(fresh.h, &idx), IMUX_E_NOT_READY);
}

// One 32 MiB buffer given 129 times: nothing is copied, the sample count is
// right past 512 MiB and the sizes stop at 0xFFFFFFFF past 4 GiB.
TEST(WavMuxer, LargeTotals) {
  Handle h;
  MuxFramePara p = AudioPara(0x7111, 1, 8, 8000);
  // The bytes stay uninitialised, as only the lengths matter for the header.
  std::unique_ptr<uint8_t[]> big(new uint8_t[0x2000000]);
  for (int i = 1; i <= 129; ++i) {
    ASSERT_EQ(Input(h.h, &p, big.get(), 0x2000000), 0u) << i;
    // At 17 buffers the total in bits passes 32 bits (0x22000000 * 8 = 0x110000000), so a sample
    // count worked out from bits in 32-bit arithmetic would wrap. The offsets are 4 for the RIFF
    // size, 46 for the sample count and 54 for the data size.
    if (i == 17) {
      auto hd = Header(h.h);
      EXPECT_EQ(LE32(hd, 46), 17u * 0x2000000u) << "sample count";
      EXPECT_EQ(LE32(hd, 54), 17u * 0x2000000u);
      EXPECT_EQ(LE32(hd, 4), 17u * 0x2000000u + 50u);
    }
    // The last total that fits: 0xFE000000, and still so with the 50 header bytes added.
    if (i == 127) {
      auto hd = Header(h.h);
      EXPECT_EQ(LE32(hd, 54), 127u * 0x2000000u);
      EXPECT_EQ(LE32(hd, 4), 127u * 0x2000000u + 50u);
    }
    if (i == 128) {
      auto hd = Header(h.h);
      EXPECT_EQ(LE32(hd, 54), 0xFFFFFFFFu) << "4 GiB no longer fits";
      EXPECT_EQ(LE32(hd, 4), 0xFFFFFFFFu);
    }
  }
  auto hd = Header(h.h);
  EXPECT_EQ(LE32(hd, 4), 0xFFFFFFFFu);
  EXPECT_EQ(LE32(hd, 46), 0xFFFFFFFFu);
  EXPECT_EQ(LE32(hd, 54), 0xFFFFFFFFu);
}

// Decodes to headerless 16-bit samples on standard output, so files in different containers can be
// compared by their sound alone.
std::string Decode(const std::vector<std::string>& input_args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.insert(argv.end(), {"-f", "s16le", "-c:a", "pcm_s16le", "-"});
  auto r = vt::test::RunPeer(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(WavMuxer, PeersAcceptTheFiles) {
  struct Case {
    const char* fixture;
    uint32_t codec;
    uint8_t channels, bits;
    uint32_t rate;
    const char* codec_name;
    const char* raw_format;
  } cases[] = {
      {"audio/sine8k.alaw", 0x7111, 1, 8, 8000, "pcm_alaw", "alaw"},
      {"audio/sine8k.mulaw", 0x7110, 1, 8, 8000, "pcm_mulaw", "mulaw"},
      {"audio/sine8k.s16le", 0x7001, 1, 16, 8000, "pcm_s16le", "s16le"},
      {"audio/sine16k_stereo.s16le", 0x7000, 2, 16, 16000, "pcm_s16le", "s16le"},
  };
  vt::test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    bool ok = false;
    auto raw = ReadFileBytes(FixturePath(c.fixture), &ok);
    ASSERT_TRUE(ok);
    Handle h;
    MuxFramePara p = AudioPara(c.codec, c.channels, c.bits, c.rate);
    std::vector<uint8_t> data;  // what the mux manager writes behind the header
    std::vector<uint8_t> early, midway;
    for (size_t off = 0; off < raw.size(); off += 160) {
      uint32_t n = uint32_t(std::min<size_t>(160, raw.size() - off));
      ASSERT_EQ(Input(h.h, &p, raw.data() + off, n), 0u);
      data.insert(data.end(), raw.begin() + long(off), raw.begin() + long(off + n));
      if (off == 0) early = Header(h.h);
      // Half the size is rounded down to a multiple of 160, since the loop only stops at those
      // offsets. For 16,000 bytes this is offset 8000, and the header then covers 8160 bytes
      // because that chunk has already gone in.
      if (off == raw.size() / 2 / 160 * 160) midway = Header(h.h);
    }
    // Headers taken early fit the data so far.
    const size_t hl = early.size();
    // The data size is the last field in both the 44-byte and the 58-byte header, so it is found
    // from the end.
    EXPECT_EQ(LE32(early, uint32_t(hl - 4)), 160u);
    EXPECT_EQ(LE32(early, 4), uint32_t(hl - 8 + 160));
    EXPECT_EQ(LE32(midway, uint32_t(hl - 4)), uint32_t(raw.size() / 2 / 160 * 160 + 160));

    // The final header is fetched after the last input, when its sizes cover all the data, and
    // then placed in front.
    std::vector<uint8_t> file = Header(h.h);
    file.insert(file.end(), data.begin(), data.end());
    // The rate is part of the name because two cases share the s16le format.
    const std::string path = dir.file(std::string(c.raw_format) + std::to_string(c.rate) + ".wav");
    ASSERT_TRUE(vt::test::WriteFileBytes(path, file.data(), file.size()));

    vt::test::KeyValues kv;
    auto r = vt::test::Ffprobe({"-show_entries", "stream=codec_name,sample_rate,channels,duration"},
                               path, &kv);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(vt::test::ValuesOf(kv, "codec_name"), std::vector<std::string>{c.codec_name});
    EXPECT_EQ(vt::test::ValuesOf(kv, "sample_rate"),
              std::vector<std::string>{std::to_string(c.rate)});
    EXPECT_EQ(vt::test::ValuesOf(kv, "channels"),
              std::vector<std::string>{std::to_string(c.channels)});
    // The duration comes out right only if the byte rate and data size agree with the samples.
    EXPECT_EQ(vt::test::ValuesOf(kv, "duration"), std::vector<std::string>{"2.000000"});

    std::string from_wav = Decode({"-i", path});
    // Raw input has no header, so the rate and channel count that the WAV file carries must be
    // given here.
    std::string from_raw = Decode({"-f", c.raw_format, "-ar", std::to_string(c.rate), "-ac",
                                   std::to_string(c.channels), "-i", FixturePath(c.fixture)});
    // Two seconds at 2 bytes per decoded sample: 8000 Hz mono gives 32,000 bytes, even for G.711,
    // which holds one byte per sample in the file.
    EXPECT_EQ(from_wav.size(), size_t(c.rate) * c.channels * 2 * 2);
    EXPECT_TRUE(from_wav == from_raw) << "decoded samples differ";
  }
}

}  // namespace
