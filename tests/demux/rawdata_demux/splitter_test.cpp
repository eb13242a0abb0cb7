// The raw-data splitter through its C functions, driven the way its callers
// drive it: the caller keeps the bytes from the start of the frame being
// collected, appends new data, takes each ready frame and drops its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "RawDataDemux.h"
#include "codec_builders.h"
#include "files.h"
#include "va_test_util.h"

namespace vt::test {
namespace {

// Start-code positions of `b` (a four-byte code counted from its first zero).
std::vector<size_t> UnitStarts(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      at.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  return at;
}

// The start codes as a caller that knows them passes them; false when there
// are more than fit.
bool HintOf(const Bytes& b, NalOffsetHint* hint) {
  *hint = NalOffsetHint{};
  const std::vector<size_t> at = UnitStarts(b);
  if (at.size() > VA_MAX_NALS) return false;
  hint->bUse = 1;
  for (size_t a : at) hint->anOffset[hint->nCount++] = static_cast<uint32_t>(a);
  return true;
}

// The splitter's caller. Each call sees an exact-size heap copy of the kept
// bytes, so that a read past them is caught under the sanitizers.
class Caller {
 public:
  explicit Caller(uint32_t codec) : codec_(codec) { EXPECT_EQ(RawDataDemux_Create(codec, &h_), 0u); }
  ~Caller() { RawDataDemux_Destroy(h_); }
  void* handle() const { return h_; }
  const Bytes& kept() const { return kept_; }
  uint64_t consumed() const { return consumed_; }
  bool hints = false;
  bool tolerant = false;  // failures are expected (damaged input)
  int failures = 0;
  std::vector<SplitFrame> frames;

  // Appends `n` bytes and takes every frame that becomes complete.
  void Feed(const uint8_t* p, size_t n) {
    kept_.insert(kept_.end(), p, p + n);
    for (;;) {
      Present();
      NalOffsetHint hint;
      const bool with_hint = hints && HintOf(kept_, &hint);
      uint32_t remaining = 7;
      const uint32_t r = RawDataDemux_InputData(h_, data(), size(), &remaining,
                                                with_hint ? &hint : nullptr);
      if (r == RAWDATA_E_NEED_MORE_DATA) {
        EXPECT_EQ(remaining, 0u);
        return;
      }
      if (r != 0) {
        ASSERT_TRUE(tolerant) << "input failed with " << r << " at " << consumed_;
        ++failures;
      }
      // After a failure the bytes it concerns are ready to be dropped. The
      // bytes behind them are reported, and behind a frame except for H.264
      // and H.265.
      const size_t before = kept_.size();
      ASSERT_EQ(Take(false), 0u);
      const bool reported = r != 0 || (codec_ != VA_CODEC_H264 && codec_ != VA_CODEC_H265);
      EXPECT_EQ(remaining, reported ? kept_.size() : 0u) << "of " << before;
    }
  }
  void Feed(const Bytes& b) { Feed(b.data(), b.size()); }
  // Appends bytes without offering them to the search.
  void Hold(const Bytes& b) { kept_.insert(kept_.end(), b.begin(), b.end()); }

  // Takes the ready frame; with `flush`, the next frame of the kept bytes.
  uint32_t Take(bool flush) {
    RawFrameInfo f{};
    CodecInfo ci{};
    const uint32_t r = RawDataDemux_OutputData(h_, flush ? 1 : 0, data(), size(), &f, &ci);
    if (r == 0) Record(f, ci);
    return r;
  }

  // Flushes until nothing is kept.
  void Finish() {
    for (;;) {
      Present();
      const uint32_t r = Take(true);
      if (r == RAWDATA_E_NEED_MORE_DATA) break;
      if (r != 0) {
        ASSERT_TRUE(tolerant) << "flush failed with " << r << " at " << consumed_;
        ++failures;
        ASSERT_EQ(Take(false), 0u);
      }
    }
    EXPECT_TRUE(kept_.empty());
  }

  void Present() {
    copy_.reset(new uint8_t[kept_.empty() ? 1 : kept_.size()]);
    if (!kept_.empty()) std::memcpy(copy_.get(), kept_.data(), kept_.size());
    size_ = kept_.size();
  }
  const uint8_t* data() const { return copy_.get(); }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

  void Record(const RawFrameInfo& f, const CodecInfo& ci) {
    EXPECT_EQ(f.pData, data());
    ASSERT_LE(f.nLength, kept_.size());
    ASSERT_GT(f.nLength, 0u);
    // Unit entries point into the frame for MPEG-4 and SVAC, nowhere for H.264 and H.265.
    const bool pointers = codec_ == VA_CODEC_MPEG4 || codec_ == VA_CODEC_SVAC;
    uint64_t offset = f.nLength;
    for (uint32_t i = f.nUnitCount; i-- > 0 && i < VA_MAX_FRAME_UNITS;) offset -= f.astUnits[i].nLength;
    for (uint32_t i = 0; i < f.nUnitCount && i < VA_MAX_FRAME_UNITS; ++i) {
      EXPECT_EQ(f.astUnits[i].pData, pointers ? f.pData + offset : nullptr);
      offset += f.astUnits[i].nLength;
    }
    frames.push_back(FrameOf(consumed_, f, ci));
    kept_.erase(kept_.begin(), kept_.begin() + f.nLength);
    consumed_ += f.nLength;
  }

 private:
  uint32_t codec_;
  void* h_ = nullptr;
  Bytes kept_;
  uint64_t consumed_ = 0;
  std::unique_ptr<uint8_t[]> copy_;
  size_t size_ = 0;
};

const VideoFixture& H264Ibp() { return kVideoFixtures[0]; }
const VideoFixture& H265Ibp() { return kVideoFixtures[7]; }

struct Loaded {
  Bytes bytes;
  ProbedStream probed;
  std::vector<ProbedFrame> expect;  // ffprobe's frames as the splitter cuts them
};

Loaded Load(const VideoFixture& s) {
  Loaded l;
  const std::string path = FixturePath(s.file);
  bool ok = false;
  l.bytes = ReadFileBytes(path, &ok);
  EXPECT_TRUE(ok) << path;
  l.probed = ProbeStream(path);
  l.expect = ExpectedFrames(s.codec, l.bytes, l.probed.frames);
  return l;
}

// Feeds `b` in pieces of `piece` bytes (0: whole), or with a seed in random
// pieces of 1 to 3000 bytes.
void FeedInPieces(Caller* c, const Bytes& b, size_t piece, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t at = 0; at < b.size();) {
    size_t n = seed ? 1 + rng() % 3000 : (piece ? piece : b.size());
    n = std::min(n, b.size() - at);
    c->Feed(b.data() + at, n);
    at += n;
  }
}

// H.264, H.265 and MPEG-2 keep size and rate of the last parameter sets for
// the frames after them; MPEG-4 and MJPEG frames give what they carry (an
// MPEG-4 VOL comes with the I-frames); MPEG-2 gives no rate.
void ExpectSizeAndRate(uint32_t codec, const SplitFrame& f, const ProbedStream& probed) {
  const bool carried = codec != VA_CODEC_MPEG4 || f.type == VA_FRAME_I;
  if (carried) {
    EXPECT_EQ(f.info.nWidth - f.info.nCropLeft - f.info.nCropRight, probed.width);
    EXPECT_EQ(f.info.nHeight - f.info.nCropTop - f.info.nCropBottom, probed.height);
  } else {
    EXPECT_EQ(f.info.nWidth, 0);
  }
  if (codec == VA_CODEC_H264 || codec == VA_CODEC_H265) {
    EXPECT_NEAR(f.info.fFrameRate, probed.rate, 1.0);
  } else if (codec == VA_CODEC_MPEG2 || codec == VA_CODEC_MJPEG) {
    EXPECT_EQ(f.info.fFrameRate, 0.0f);
  }
}

class SplitterStreams : public ::testing::TestWithParam<VideoFixture> {};

TEST_P(SplitterStreams, FramesMatchFfprobeHoweverTheInputIsCut) {
  const Loaded l = Load(GetParam());
  ASSERT_FALSE(l.expect.empty());
  struct Mode {
    const char* name;
    size_t piece;   // 0: the whole stream in one input
    bool per_unit;  // one NAL unit per input, with hints
    unsigned seed;  // not 0: random pieces of 1 to 3000 bytes
  };
  // The raw demuxer's test cuts every codec at 2, 3, 4 and 5 bytes as well.
  const Mode modes[] = {{"byte by byte", 1, false, 0},
                        {"7 bytes", 7, false, 0},
                        {"188 bytes", 188, false, 0},
                        {"4096 bytes", 4096, false, 0},
                        {"65536 bytes", 65536, false, 0},
                        {"whole", 0, false, 0},
                        {"one unit per input, with hints", 0, true, 0},
                        {"random pieces, seed 1", 0, false, 1},
                        {"random pieces, seed 2", 0, false, 2}};
  const uint32_t codec = GetParam().codec;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    Caller c(codec);
    if (m.per_unit) {
      c.hints = true;
      std::vector<size_t> at = UnitStarts(l.bytes);
      at.push_back(l.bytes.size());
      if (at.front() != 0) at.insert(at.begin(), 0);
      for (size_t i = 0; i + 1 < at.size(); ++i) c.Feed(l.bytes.data() + at[i], at[i + 1] - at[i]);
    } else {
      FeedInPieces(&c, l.bytes, m.piece, m.seed);
    }
    c.Finish();
    ASSERT_EQ(c.frames.size(), l.expect.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const SplitFrame& f = c.frames[i];
      EXPECT_EQ(f.pos, l.expect[i].pos);
      EXPECT_EQ(f.size, l.expect[i].size);
      EXPECT_EQ(f.type, TypeCode(l.expect[i].type));
      if (HasUnits(codec)) EXPECT_EQ(f.unit_bytes, f.size);
      ExpectSizeAndRate(codec, f, l.probed);
    }
    if (HasFailure()) return;
  }
}

TEST_P(SplitterStreams, DamagedStreamsLoseNoByteAndNeverStall) {
  // Mutated and truncated streams, split as either codec: every byte is handed
  // out exactly once (as a frame or as damaged bytes) and nothing crashes.
  bool ok = false;
  const Bytes stream = ReadFileBytes(FixturePath(GetParam().file), &ok);
  ASSERT_TRUE(ok);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const Bytes mutant = Mutate(stream, rng);
    for (uint32_t codec : {VA_CODEC_H264, VA_CODEC_H265, VA_CODEC_MPEG2, VA_CODEC_MPEG4,
                           VA_CODEC_MJPEG, VA_CODEC_SVAC}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", codec " + std::to_string(codec));
      Caller c(codec);
      c.tolerant = true;
      FeedInPieces(&c, mutant, 0, seed);
      c.Finish();
      EXPECT_EQ(c.consumed(), mutant.size());
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SplitterStreams, ::testing::ValuesIn(kAllFixtures),
                         [](const ::testing::TestParamInfo<VideoFixture>& p) {
                           return FixtureName(p.param);
                         });

// The first `n` frames of a fixture, by ffprobe's positions.
Bytes Head(const Loaded& l, size_t n) {
  const ProbedFrame& last = l.expect[n - 1];
  return Bytes(l.bytes.begin(), l.bytes.begin() + static_cast<long>(last.pos + last.size));
}

TEST(Splitter, FlushHandsOutEveryHeldFrameOnItsOwn) {
  // Bytes that were never searched (a carry holding several frames) leave one
  // frame per flush instead of one merged frame.
  for (const VideoFixture& s : {H264Ibp(), H265Ibp()}) {
    SCOPED_TRACE(s.file);
    const Loaded l = Load(s);
    ASSERT_GE(l.expect.size(), 4u);
    Caller c(s.codec);
    c.Finish();  // nothing held: an empty flush
    EXPECT_TRUE(c.frames.empty());
    c.Hold(Head(l, 4));
    c.Finish();
    ASSERT_EQ(c.frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c.frames[i].pos, l.expect[i].pos);
      EXPECT_EQ(c.frames[i].size, l.expect[i].size);
      EXPECT_EQ(c.frames[i].type, TypeCode(l.expect[i].type));
    }
  }
}

TEST(Splitter, LastFrameOfTheLastInput) {
  const Loaded l = Load(H264Ibp());
  Caller c(VA_CODEC_H264);
  const Bytes head = Head(l, 3);
  c.Feed(head);
  ASSERT_EQ(c.frames.size(), 2u);  // the third has no end yet
  RawFrameInfo f{};
  CodecInfo ci{};
  EXPECT_EQ(RawDataDemux_GetLastFrame(c.handle(), nullptr, &ci), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_GetLastFrame(c.handle(), &f, nullptr), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_GetLastFrame(nullptr, &f, &ci), RAWDATA_E_HANDLE);
  ASSERT_EQ(RawDataDemux_GetLastFrame(c.handle(), &f, &ci), 0u);
  c.Record(f, ci);
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[2].pos, l.expect[2].pos);
  EXPECT_EQ(c.frames[2].size, l.expect[2].size);
  EXPECT_EQ(c.frames[2].type, TypeCode(l.expect[2].type));
  EXPECT_TRUE(c.kept().empty());
  // Handing out cleared the search: there is no last input any more.
  EXPECT_EQ(RawDataDemux_GetLastFrame(c.handle(), &f, &ci), RAWDATA_E_ARGUMENT);
}

TEST(Splitter, StreamChangeHandsOutWhatIsHeldAndStartsAfresh) {
  // A caller whose stream changes codec flushes the old stream's bytes, resets
  // and switches the splitter, and the new stream is cut from its first byte.
  const Loaded h264 = Load(H264Ibp());
  const Loaded h265 = Load(H265Ibp());
  Caller c(VA_CODEC_H264);
  const size_t cut = h264.expect[5].pos + h264.expect[5].size / 2;  // inside frame 5
  for (size_t at = 0; at < cut; at += 188) c.Feed(h264.bytes.data() + at, std::min<size_t>(188, cut - at));
  c.Finish();
  ASSERT_EQ(c.frames.size(), 6u);
  EXPECT_EQ(c.frames[5].pos, h264.expect[5].pos);
  EXPECT_EQ(c.frames[5].size, cut - h264.expect[5].pos);

  const uint16_t h265_codec = VA_CODEC_H265;
  ASSERT_EQ(RawDataDemux_Reset(c.handle()), 0u);
  ASSERT_EQ(RawDataDemux_SetCodecType(c.handle(), &h265_codec), 0u);
  c.frames.clear();
  for (size_t at = 0; at < h265.bytes.size(); at += 188) {
    c.Feed(h265.bytes.data() + at, std::min<size_t>(188, h265.bytes.size() - at));
  }
  c.Finish();
  ASSERT_EQ(c.frames.size(), h265.expect.size());
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(c.frames[i].pos - cut, h265.expect[i].pos) << i;
    EXPECT_EQ(c.frames[i].size, h265.expect[i].size) << i;
    EXPECT_EQ(c.frames[i].type, TypeCode(h265.expect[i].type)) << i;
  }
}

TEST(Splitter, ArgumentsAndCodecs) {
  void* h = reinterpret_cast<void*>(1);
  struct CodecCase {
    uint32_t codec;
    uint32_t expect;
  };
  const CodecCase codecs[] = {{0, RAWDATA_E_CODEC}, {1, RAWDATA_E_CODEC},     {2, 0},
                              {3, 0},                {4, 0},                   {5, 0},
                              {6, 0},                {7, RAWDATA_E_CODEC},     {0xFF, RAWDATA_E_CODEC},
                              {0x101, RAWDATA_E_CODEC}, {VA_CODEC_H264, 0}};
  for (const CodecCase& k : codecs) {
    h = reinterpret_cast<void*>(1);
    EXPECT_EQ(RawDataDemux_Create(k.codec, &h), k.expect) << k.codec;
    EXPECT_EQ(h != nullptr, k.expect == 0) << k.codec;
    RawDataDemux_Destroy(h);
  }
  EXPECT_EQ(RawDataDemux_Create(VA_CODEC_H264, nullptr), RAWDATA_E_ARGUMENT);

  ASSERT_EQ(RawDataDemux_Create(VA_CODEC_H264, &h), 0u);
  const uint8_t data[8] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0};
  uint32_t remaining = 0;
  RawFrameInfo f{};
  CodecInfo ci{};
  const uint16_t zav = 1, seven = 7, h265 = VA_CODEC_H265;
  EXPECT_EQ(RawDataDemux_SetCodecType(h, nullptr), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_SetCodecType(nullptr, &h265), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_SetCodecType(h, &zav), RAWDATA_E_CODEC);
  EXPECT_EQ(RawDataDemux_SetCodecType(h, &seven), RAWDATA_E_CODEC);
  EXPECT_EQ(RawDataDemux_SetCodecType(h, &h265), 0u);
  const uint16_t h264 = VA_CODEC_H264;
  EXPECT_EQ(RawDataDemux_SetCodecType(h, &h264), 0u);
  EXPECT_EQ(RawDataDemux_InputData(nullptr, data, 8, &remaining, nullptr), RAWDATA_E_HANDLE);
  EXPECT_EQ(RawDataDemux_InputData(h, nullptr, 8, &remaining, nullptr), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_InputData(h, data, 8, nullptr, nullptr), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_OutputData(nullptr, 1, data, 8, &f, &ci), RAWDATA_E_HANDLE);
  EXPECT_EQ(RawDataDemux_OutputData(h, 1, nullptr, 8, &f, &ci), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_OutputData(h, 1, data, 8, nullptr, &ci), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_OutputData(h, 1, data, 8, &f, nullptr), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_InputData(h, data, 8, &remaining, nullptr), RAWDATA_E_NEED_MORE_DATA);
  // No frame ready: without flush there is nothing to take.
  EXPECT_EQ(RawDataDemux_OutputData(h, 0, data, 8, &f, &ci), RAWDATA_E_ARGUMENT);
  EXPECT_EQ(RawDataDemux_Reset(nullptr), RAWDATA_E_HANDLE);
  EXPECT_EQ(RawDataDemux_Reset(h), 0u);
  EXPECT_EQ(RawDataDemux_SetErrorCallBack(nullptr, nullptr, nullptr), RAWDATA_E_HANDLE);
  EXPECT_EQ(RawDataDemux_SetErrorCallBack(h, nullptr, nullptr), 0u);
  RawDataDemux_Destroy(h);
  RawDataDemux_Destroy(nullptr);
}

struct Reports {
  std::vector<ErrorDetail> seen;
  static void Callback(ErrorDetail* d, void* user) { static_cast<Reports*>(user)->seen.push_back(*d); }
};

void ExpectReport(const Reports& r, uint32_t line, const char* function) {
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].code, RAWDATA_ERROR_CODE);
  EXPECT_STREQ(r.seen[0].source, "demux/rawdata_demux/src/ParseManager");
  EXPECT_EQ(r.seen[0].line, line);
  EXPECT_STREQ(r.seen[0].function, function);
  EXPECT_EQ(r.seen[0].level, 2);
}

TEST(Splitter, DamagedRangeIsReportedAndCostsOnlyItsFrame) {
  // Frame 1 gets a delimiter and 33 filler units in front: more units than a
  // frame record holds. That range is reported and offered for dropping; the
  // frames around it come out intact.
  const Loaded l = Load(H264Ibp());
  const Bytes head = Head(l, 4);
  auto frame = [&](size_t i) {
    return Bytes(head.begin() + static_cast<long>(l.expect[i].pos),
                 head.begin() + static_cast<long>(l.expect[i].pos + l.expect[i].size));
  };
  Bytes bad = {0, 0, 0, 1, 0x09, 0x10};
  for (int i = 0; i < 33; ++i) bad.insert(bad.end(), {0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80});
  const Bytes stream = Cat({frame(0), bad, frame(1), frame(2), frame(3)});

  Caller c(VA_CODEC_H264);
  Reports reports;
  ASSERT_EQ(RawDataDemux_SetErrorCallBack(c.handle(), &Reports::Callback, &reports), 0u);
  // A null function keeps the registration.
  ASSERT_EQ(RawDataDemux_SetErrorCallBack(c.handle(), nullptr, nullptr), 0u);
  c.Hold(stream);
  c.Present();
  uint32_t remaining = 0;
  ASSERT_EQ(RawDataDemux_InputData(c.handle(), c.data(), c.size(), &remaining, nullptr), 0u);
  ASSERT_EQ(c.Take(false), 0u);
  c.Present();
  EXPECT_EQ(RawDataDemux_InputData(c.handle(), c.data(), c.size(), &remaining, nullptr),
            VA_E_START_CODE);
  ExpectReport(reports, 125, "_RAW_DATA_DEMUX_NAMESPACE_::CFrameManager::InputData");
  // The damaged range is what the end of the stream would hand out next.
  RawFrameInfo f{};
  CodecInfo ci{};
  ASSERT_EQ(RawDataDemux_GetLastFrame(c.handle(), &f, &ci), 0u);
  c.Record(f, ci);
  c.Feed(nullptr, 0);
  c.Finish();
  EXPECT_EQ(reports.seen.size(), 1u);
  ASSERT_EQ(c.frames.size(), 4u);
  EXPECT_EQ(c.frames[0].size, l.expect[0].size);
  EXPECT_EQ(c.frames[1].size, bad.size() + l.expect[1].size);
  EXPECT_EQ(c.frames[1].type, 0);
  EXPECT_EQ(c.frames[1].units, 0u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(c.frames[i].size, l.expect[i].size);
    EXPECT_EQ(c.frames[i].type, TypeCode(l.expect[i].type));
  }
}

TEST(Splitter, FlushOfBytesWithoutAFrameIsReported) {
  struct Case {
    uint32_t codec;
    uint32_t expect;
  };
  for (const Case& k : {Case{VA_CODEC_H264, VA_E_START_CODE}, Case{VA_CODEC_H265, VA_E_UNSUPPORTED}}) {
    SCOPED_TRACE(k.codec);
    Caller c(k.codec);
    Reports reports;
    ASSERT_EQ(RawDataDemux_SetErrorCallBack(c.handle(), &Reports::Callback, &reports), 0u);
    c.Hold({1, 2, 3, 4, 5, 0, 0});
    c.Present();
    EXPECT_EQ(c.Take(true), k.expect);
    ExpectReport(reports, 192, "_RAW_DATA_DEMUX_NAMESPACE_::CFrameManager::OutputData");
    // The bytes are offered for dropping.
    ASSERT_EQ(c.Take(false), 0u);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].size, 7u);
    EXPECT_EQ(c.frames[0].type, 0);
    EXPECT_TRUE(c.kept().empty());
  }
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

TEST(Splitter, SpriteVopCostsOnlyItsFrame) {
  // A sprite VOP starts no frame, and the range holding it fails its record:
  // that range is offered for dropping with the bytes behind it as
  // remaining, and the frames after it come out whole.
  using namespace m4v;
  const Bytes first = Cat({Headers({}), Vop(0)});
  const Bytes bad = Cat({Vop(1), Vop(3)});
  const std::vector<Bytes> after = {Vop(1), Vop(2), Cat({Headers({}), Vop(0)}), Vop(1)};
  Bytes stream = Cat({first, bad});
  for (const Bytes& b : after) stream = Cat({stream, b});
  for (size_t piece : {size_t(1), size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    Caller c(VA_CODEC_MPEG4);
    c.tolerant = true;
    Reports reports;
    ASSERT_EQ(RawDataDemux_SetErrorCallBack(c.handle(), &Reports::Callback, &reports), 0u);
    for (size_t at = 0; at < stream.size(); at += piece) c.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    c.Finish();
    EXPECT_EQ(c.failures, 1);
    ASSERT_EQ(reports.seen.size(), 1u);
    EXPECT_EQ(reports.seen[0].line, 125u);
    ASSERT_EQ(c.frames.size(), 2 + after.size());
    EXPECT_EQ(c.frames[0].size, first.size());
    EXPECT_EQ(c.frames[1].size, bad.size());
    EXPECT_EQ(c.frames[1].type, 0);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(c.frames[2 + i].size, after[i].size()) << i;
  }
}

}  // namespace
}  // namespace vt::test
