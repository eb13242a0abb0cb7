// The MP4 reader in file mode on hand-built files: creation, the box tree and
// track roles, sample descriptions, table lookups and times, seeks, the
// caller's buffer, and the samples as elementary frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "iso_builder.h"
#include "iso_context.h"
#include "iso_reader_util.h"

namespace {

using namespace vt::test::iso;
using vt::test::ScratchDir;

std::string Write(const ScratchDir& dir, const std::string& name, const Bytes& b) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(WriteFile(path, b));
  return path;
}

iso::Context* Ctx(const Reader& r) { return static_cast<iso::Context*>(r.handle()); }

// ---- creation ----

TEST(IsoFile, CreationIsRefusedWithTheCodeOfTheFault) {
  ScratchDir dir;
  const Bytes good = BuildFile({Video({Pic(1, true)})});
  const std::string no_moov = Write(dir, "no_moov.mp4", Cat({Box("ftyp", Str("isom")), Box("mdat", Zeros(32))}));
  const std::string moov_last =
      Write(dir, "last.mp4", BuildFile({Video({Pic(1, true), Pic(2, false)})}, Layout{false, {}, {}}));
  EXPECT_EQ(Reader(moov_last).status(), ISO_OK) << "the index behind the media is read as well";
  EXPECT_EQ(Reader(no_moov).status(), ISO_E_DATA);
  EXPECT_EQ(Reader(dir.file("missing.mp4")).status(), ISO_E_FILE);

  // A path of 4096 bytes or more cannot be used.
  EXPECT_EQ(Reader(std::string(4096, 'a')).status(), ISO_E_PARA);

  IsoDemuxCreatePara p = {};
  p.mode = 2;
  EXPECT_EQ(ISODemux_GetMemSize(&p), ISO_E_SUPPORT);
  uint8_t block[64];
  void* h = nullptr;
  p.memory = block;
  EXPECT_EQ(ISODemux_Create(&p, &h), ISO_E_SUPPORT);
  EXPECT_EQ(ISODemux_GetMemSize(nullptr), ISO_E_PARA);
  EXPECT_EQ(ISODemux_Create(nullptr, &h), ISO_E_PARA);
  EXPECT_EQ(ISODemux_Process(nullptr, nullptr), ISO_E_PARA);
  EXPECT_EQ(ISODemux_Destroy(nullptr), ISO_E_PARA);
  (void)good;
}

// The moov size is checked against the file and a cap before the block is
// sized: a lying size in a sparse file must not make a 4-GiB block.
TEST(IsoFile, MoovSizeIsBoundedBeforeTheBlockIsSized) {
  ScratchDir dir;
  const std::string path = dir.file("sparse.mp4");
  const Bytes head = Cat({Box("ftyp", Str("isom")), U32(0xFFFFFF00u), Str("moov")});
  ASSERT_TRUE(WriteFile(path, head));
  ASSERT_EQ(truncate(path.c_str(), off_t(0x100000000ll)), 0);
  IsoDemuxCreatePara p = {};
  p.mode = ISO_MODE_FILE;
  p.path = path.c_str();
  EXPECT_EQ(ISODemux_GetMemSize(&p), ISO_E_DATA);
  EXPECT_EQ(p.memory_size, 0u);
  // Larger than the file: refused too.
  const std::string small = Write(dir, "small.mp4", Cat({Box("ftyp", Str("isom")), U32(4096), Str("moov")}));
  EXPECT_EQ(Reader(small).status(), ISO_E_DATA);
}

// ---- box tree and roles ----

TEST(IsoFile, AtMostFourTracks) {
  ScratchDir dir;
  std::vector<TrackSpec> four = {Video({Pic(1, true)}), Audio({Aac(2)}), Audio({Aac(3)}), Audio({Aac(4)})};
  Reader r4(Write(dir, "four.mp4", BuildFile(four)));
  ASSERT_EQ(r4.status(), ISO_OK);
  EXPECT_EQ(Ctx(r4)->track_count, 4u);
  EXPECT_EQ(Ctx(r4)->role[iso::kRoleAudio], 3u) << "a later audio track takes the role over";
  four.push_back(Audio({Aac(5)}));
  EXPECT_EQ(Reader(Write(dir, "five.mp4", BuildFile(four))).status(), ISO_E_SUPPORT);
}

TEST(IsoFile, RolesAndTracksThatAreNotDelivered) {
  ScratchDir dir;
  // A track of an unknown handler counts and is never delivered (file mode).
  TrackSpec meta = Audio({Aac(9)});
  meta.handler = "meta";
  Reader r(Write(dir, "meta.mp4", BuildFile({meta, Video({Pic(1, true), Pic(2, false)})})));
  ASSERT_EQ(r.status(), ISO_OK);
  EXPECT_EQ(Ctx(r)->track_count, 2u);
  uint32_t last = 0;
  const std::vector<Frame> frames = r.All(&last);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].codec, ISO_CODEC_H264);
  EXPECT_EQ(last, ISO_E_END);

  // Two video tracks: the first with a duration keeps the role; one with
  // duration 0 is replaced by a later one.
  TrackSpec zero = Video({Pic(1, true)});
  zero.duration = 0;
  zero.samples[0].duration = 0;
  Reader two(Write(dir, "two.mp4", BuildFile({zero, Video({Pic(2, true)}), Video({Pic(3, true)})})));
  ASSERT_EQ(two.status(), ISO_OK);
  EXPECT_EQ(Ctx(two)->role[iso::kRoleVideo], 1u);

  // An stbl whose first child is not one it reads is refused.
  Bytes moov = BuildFile({Video({Pic(1, true)})});
  const size_t at = std::string(moov.begin(), moov.end()).find("stsd");
  ASSERT_NE(at, std::string::npos);
  std::memcpy(&moov[at], "sgpd", 4);
  EXPECT_EQ(Reader(Write(dir, "sgpd.mp4", moov)).status(), ISO_E_DATA);
}

// An audio track whose chunk table is empty is dropped in file mode; the
// video is read on.
TEST(IsoFile, EmptyChunkTableDropsItsTrack) {
  ScratchDir dir;
  Bytes file = BuildFile({Video({Pic(1, true), Pic(2, false)}), Audio({Aac(3)})});
  // Rewrite the audio stco to no entries (its payload keeps its size).
  std::string s(file.begin(), file.end());
  const size_t stco = s.rfind("stco");
  ASSERT_NE(stco, std::string::npos);
  file[stco + 8] = file[stco + 9] = file[stco + 10] = file[stco + 11] = 0;
  Reader r(Write(dir, "drop.mp4", file));
  ASSERT_EQ(r.status(), ISO_OK);
  EXPECT_EQ(Ctx(r)->role[iso::kRoleAudio], iso::kNone);
  const std::vector<Frame> frames = r.All();
  ASSERT_EQ(frames.size(), 2u);
  for (const Frame& f : frames) EXPECT_EQ(f.codec, ISO_CODEC_H264);
}

// Tables must lie inside their box, counted in 64 bits from where their
// entries begin: a count of 0x20000001 (x 8 wraps to 8 in 32 bits) and a
// table that runs 8 bytes past its box are refused.
TEST(IsoFile, TablesMustFitTheirBox) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* box;
    uint32_t count;
  } cases[] = {
      {"count wraps in 32 bits", "stts", 0x20000001u},
      {"entries end 8 bytes past the box", "stts", 2},  // one entry held, two claimed
      {"sizes past the box", "stsz", 3},
      {"offsets past the box", "stco", 0x40000001u},
  };
  for (const Case& c : cases) {
    Bytes file = BuildFile({Video({Pic(1, true)})});
    std::string s(file.begin(), file.end());
    const size_t at = s.find(c.box);
    ASSERT_NE(at, std::string::npos);
    const size_t count_at = at + 8 + (std::string(c.box) == "stsz" ? 4 : 0);
    const Bytes v = U32(c.count);
    std::copy(v.begin(), v.end(), file.begin() + long(count_at));
    EXPECT_EQ(Reader(Write(dir, "t.mp4", file)).status(), ISO_E_DATA) << c.name;
  }
}

// ---- sample descriptions ----

TEST(IsoFile, ParameterSetsAndAudioDescriptionsFromTheSampleEntries) {
  ScratchDir dir;
  const Bytes pps2 = {0x68, 0xCE, 0x01};
  TrackSpec v = Video({Pic(1, true)});
  v.entry = Avc1Entry({kSps}, {kPps, pps2});
  Sample aac = Aac(7, 249);
  TrackSpec a = Audio({aac});
  Reader r(Write(dir, "desc.mp4", BuildFile({v, a})));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(f.data, Cat({AnnexB({kSps, kPps, pps2}), AnnexB({Nal(0x65, 6, 1)})}));
  const IsoFrameInfo& info = Ctx(r)->frame;
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(f.codec, ISO_CODEC_AAC);
  ASSERT_EQ(f.data.size(), 256u);
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 4), (Bytes{0xFF, 0xF9, 0x50, 0x80}));
  EXPECT_EQ(((f.data[3] & 3u) << 11) | (uint32_t(f.data[4]) << 3) | (f.data[5] >> 5), 256u) << "ADTS frame length";
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.bits_per_sample, 16u);
}

TEST(IsoFile, DescriptionsThatGiveNoBlock) {
  ScratchDir dir;
  struct Case {
    const char* name;
    Bytes entry;
  } cases[] = {
      {"avcC over 1024 bytes", Avc1Entry({Cat({kSps, Bytes(1100, 0x55)})}, {kPps})},
      {"hvcC units not in the order VPS, SPS, PPS", Hvc1Entry({0x40, 0x01, 1}, {0x42, 0x01, 2}, {0x44, 0x01, 3})},
      {"hvcC cut short", Hvc1Entry({0x40, 0x01, 1}, {0x42, 0x01, 2}, {0x44, 0x01, 3})},
  };
  // hvcC box offsets: arrays from 31, each {type, count, length, unit}.
  auto hvcc = [](Bytes& e) { return std::string(e.begin(), e.end()).find("hvcC") - 4; };
  cases[1].entry[hvcc(cases[1].entry) + 31] = 0x80 | 33;  // an SPS array first
  cases[2].entry[hvcc(cases[2].entry) + 50] = 0x40;       // the PPS runs past the box
  for (const Case& c : cases) {
    TrackSpec v = Video({Pic(1, true)});
    v.entry = c.entry;
    const bool h265 = std::string(c.name).rfind("hvcC", 0) == 0;
    if (h265) {
      Sample s;
      s.data = Lengths({Nal265(19, 6)});
      v.samples = {s};
    }
    Reader r(Write(dir, "nb.mp4", BuildFile({v})));
    ASSERT_EQ(r.status(), ISO_OK) << c.name;
    Frame f;
    ASSERT_EQ(r.Next(&f), ISO_OK) << c.name;
    EXPECT_EQ(Ctx(r)->track[0].block_len, 0u) << c.name;
    EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 4), kStartCode) << c.name;
    EXPECT_EQ(f.data.size(), v.samples[0].data.size()) << c.name << ": no block in front";
  }
}

TEST(IsoFile, Mp3InMp4aLeavesAsStored) {
  ScratchDir dir;
  TrackSpec a = Audio({Aac(5, 40)});
  a.entry = Mp4aEntry(0x6B, {0x11, 0x90});
  Reader r(Write(dir, "mp3.mp4", BuildFile({Video({Pic(1, true)}), a})));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  ASSERT_EQ(r.Next(&f), ISO_OK);
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(f.codec, ISO_CODEC_MP3);
  EXPECT_EQ(f.data, a.samples[0].data);
}

TEST(IsoFile, RotationOfTheVideoTrack) {
  ScratchDir dir;
  TrackSpec v = Video({Pic(1, true)});
  v.matrix = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
  Reader r(Write(dir, "rot.mp4", BuildFile({v})));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_FLOAT_EQ(r.last().frame->rotation, -90.0f);
}

// ---- times ----

TEST(IsoFile, SampleTimes) {
  ScratchDir dir;
  // Without composition offsets a sample is timed at its end; with them at
  // its presentation time (decode start plus offset, signed).
  TrackSpec plain = Video({Pic(1, true), Pic(2, false), Pic(3, false)});
  TrackSpec comp = Video({Pic(1, true, 40, 80), Pic(2, false, 40, 0), Pic(3, false, 40, -20)});
  comp.ctts = true;
  struct Case {
    const char* name;
    TrackSpec t;
    std::vector<uint32_t> times;
  } cases[] = {{"end times", plain, {40, 80, 120}}, {"presentation times", comp, {80, 40, 60}}};
  for (const Case& c : cases) {
    Reader r(Write(dir, "t.mp4", BuildFile({c.t})));
    ASSERT_EQ(r.status(), ISO_OK);
    std::vector<uint32_t> times;
    for (const Frame& f : r.All()) times.push_back(f.time);
    EXPECT_EQ(times, c.times) << c.name;
  }
}

// A video sample with a zero delta leaves with the one after it, timed as
// that one.
TEST(IsoFile, ZeroDeltaSamplesAreJoined) {
  ScratchDir dir;
  Reader r(Write(dir, "z.mp4", BuildFile({Video({Pic(1, true, 0), Pic(2, false, 40), Pic(3, false, 40)})})));
  ASSERT_EQ(r.status(), ISO_OK);
  const std::vector<Frame> frames = r.All();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].time, 40u);
  EXPECT_EQ(frames[0].data, Cat({kBlock, AnnexB({Nal(0x65, 6, 1), Nal(0x41, 6, 2)})}));
  EXPECT_EQ(frames[1].time, 80u);
}

// One byte per stored sample (G.711): every chunk is one frame, as long as
// its own stsc entry says, timed at its end.
TEST(IsoFile, ByteSizedAudioIsReadChunkByChunk) {
  ScratchDir dir;
  const uint64_t base = 24 + 8;  // ftyp, then the mdat header
  Bytes media;
  for (size_t k = 0; k < 1024 + 1024 + 800; ++k) media.push_back(uint8_t(k / 1024 + 1));
  const Bytes video_sample = Lengths({Nal(0x65, 6, 9)});
  const uint64_t video_at = base + media.size();
  TrackSpec v = Video({Pic(9, true, 356)});
  // The audio trak by hand: stsc {1, 1024}, {3, 800}; stsz constant 1.
  auto audio_trak = [&](uint64_t a0) {
    const Bytes stbl = Box(
        "stbl", Cat({Full("stsd", 0, 0, Cat({U32(1), AlawEntry(1, 8000)})),
                     Full("stts", 0, 0, Cat({U32(1), U32(2848), U32(1)})),
                     Full("stsc", 0, 0, Cat({U32(2), U32(1), U32(1024), U32(1), U32(3), U32(800), U32(1)})),
                     Full("stsz", 0, 0, Cat({U32(1), U32(2848)})),
                     Full("stco", 0, 0, Cat({U32(3), U32(uint32_t(a0)), U32(uint32_t(a0 + 1024)),
                                            U32(uint32_t(a0 + 2048))}))}));
    Bytes matrix;
    for (int32_t m : {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}) matrix = Cat({matrix, U32(uint32_t(m))});
    return Box("trak", Cat({Full("tkhd", 0, 3, Cat({U32(0), U32(0), U32(2), U32(0), U32(2848), Zeros(16), matrix,
                                                    U32(0), U32(0)})),
                            Box("mdia", Cat({Full("mdhd", 0, 0, Cat({U32(0), U32(0), U32(8000), U32(2848), U32(0)})),
                                             Full("hdlr", 0, 0, Cat({U32(0), Str("soun"), Zeros(12), U8(0)})),
                                             Box("minf", stbl)}))}));
  };
  const Bytes ftyp = Box("ftyp", Cat({Str("isom"), U32(0x200), Str("isom"), Str("mp41")}));
  const Bytes mdat = Box("mdat", Cat({media, video_sample}));
  Bytes moov = Moov({v}, {{video_at}}, audio_trak(base));
  // Moov's size changes nothing above: it lies behind the media.
  const Bytes file = Cat({ftyp, mdat, moov});
  Reader r(Write(dir, "alaw.mov", file));
  ASSERT_EQ(r.status(), ISO_OK);
  std::vector<size_t> sizes;
  std::vector<uint32_t> times;
  for (const Frame& f : r.All()) {
    if (f.codec != ISO_CODEC_G711A) continue;
    sizes.push_back(f.data.size());
    times.push_back(f.time);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 800}));
  EXPECT_EQ(times, (std::vector<uint32_t>{128, 256, 356}));
}

// ---- damaged entries and the caller's buffer ----

TEST(IsoFile, SamplesThatCannotBeReadArePassedOver) {
  ScratchDir dir;
  // The second sample's offset lies past the end of the file.
  Bytes file = BuildFile({Video({Pic(1, true), Pic(2, false), Pic(3, false)})});
  std::string s(file.begin(), file.end());
  // Box fields from the type's position t: payload at t + 4, the count of a
  // table at t + 8, its entries from t + 12.
  const size_t stco = s.find("stco");
  const Bytes far = U32(0x7FFFFFF0u);
  std::copy(far.begin(), far.end(), file.begin() + long(stco + 16));
  Reader r(Write(dir, "past.mp4", file));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  EXPECT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(r.Next(&f), ISO_E_DATA);
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(f.data.back(), 3);
  EXPECT_EQ(r.Next(&f), ISO_E_END);

  // A constant sample size of 0xFFFFFFF0 is no reason to grow any buffer:
  // every sample is passed over.
  Bytes lying = BuildFile({Video({Pic(1, true), Pic(2, false)})});
  s.assign(lying.begin(), lying.end());
  const size_t stsz = s.find("stsz");
  const Bytes huge = U32(0xFFFFFFF0u);
  std::copy(huge.begin(), huge.end(), lying.begin() + long(stsz + 8));
  Reader l(Write(dir, "lying.mp4", lying));
  ASSERT_EQ(l.status(), ISO_OK);
  EXPECT_EQ(l.Next(&f, 1u << 20), ISO_E_DATA);
  EXPECT_EQ(l.Next(&f, 1u << 20), ISO_E_DATA);
  EXPECT_EQ(l.Next(&f, 1u << 20), ISO_E_END);
}

// Constant-size tables can claim millions of samples in a few bytes. Where
// the failure that makes a sample unreadable holds for the samples behind it
// (no chunk offsets, chunks run out, a chunk lying past the end of the
// file), they are passed over together, not one call each.
TEST(IsoFile, UnreadableRunsOfClaimedSamplesCostOneCall) {
  ScratchDir dir;
  struct Patch {
    const char* box;
    size_t at;  // from the box type's position
    uint32_t value;
  };
  const uint32_t kMany = 0x00FFFFFF;
  const std::vector<Patch> constant_many = {{"stsz", 8, 16}, {"stsz", 12, kMany}, {"stts", 12, kMany}};
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    bool no_stco;
  } cases[] = {
      {"no chunk offsets", constant_many, true},
      {"one chunk past the end of the file",
       {{"stsz", 8, 16}, {"stsz", 12, kMany}, {"stts", 12, kMany}, {"stsc", 16, kMany}, {"stco", 12, 0x7FFFFFF0u}},
       false},
      {"more samples than the chunks hold", constant_many, false},
  };
  for (const Case& c : cases) {
    Bytes file = BuildFile({Video({Pic(1, true), Pic(2, false)}), Audio({Aac(3)})});
    std::string s(file.begin(), file.end());
    for (const Patch& p : c.patches) {
      const size_t t = s.rfind(p.box);  // the audio track's box
      ASSERT_NE(t, std::string::npos);
      const Bytes v = U32(p.value);
      std::copy(v.begin(), v.end(), file.begin() + long(t + p.at));
    }
    if (c.no_stco) file[s.rfind("stco")] = 'x';  // an unknown box in its place
    Reader r(Write(dir, "claims.mp4", file));
    ASSERT_EQ(r.status(), ISO_OK) << c.name;
    size_t calls = 0, video = 0;
    uint32_t st = ISO_OK;
    while (calls < (1u << 20)) {
      Frame f;
      ++calls;
      st = r.Next(&f);
      if (st == ISO_OK && f.codec == ISO_CODEC_H264) ++video;
      if (st != ISO_OK && st != ISO_E_DATA) break;
    }
    EXPECT_EQ(st, ISO_E_END) << c.name;
    EXPECT_EQ(video, 2u) << c.name;
    EXPECT_LE(calls, 16u) << c.name;
  }
}

// The room asked of the caller's buffer counts the block put in front: a
// buffer of exactly a key sample's size is too small, and the sample comes
// again whole with a larger one.
TEST(IsoFile, SampleLargerThanTheBufferComesAgain) {
  ScratchDir dir;
  Sample big = Pic(1, true);
  big.data = Lengths({Nal(0x65, 5000, 1)});
  Reader r(Write(dir, "big.mp4", BuildFile({Video({big, Pic(2, false)})})));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  EXPECT_EQ(r.Next(&f, uint32_t(big.data.size())), ISO_E_BUFFER);
  EXPECT_EQ(r.Next(&f, 100), ISO_E_BUFFER);
  ASSERT_EQ(r.Next(&f, uint32_t(big.data.size() + kBlock.size())), ISO_OK);
  EXPECT_EQ(f.data.size(), big.data.size() + kBlock.size());
  ASSERT_EQ(r.Next(&f), ISO_OK);
  EXPECT_EQ(f.data.back(), 2);
}

// ---- order of the roles ----

TEST(IsoFile, SamplesLeaveInTimeOrderVideoFirst) {
  ScratchDir dir;
  TrackSpec v = Video({Pic(1, true, 40), Pic(2, false, 40)});
  TrackSpec a = Audio({Aac(3, 10, 20), Aac(4, 10, 20), Aac(5, 10, 20), Aac(6, 10, 20)}, 1000);
  const TrackSpec t = Plain("text", "text", {Sample{{0, 1, 'x'}, 40}, Sample{{0, 1, 'y'}, 40}});
  Reader r(Write(dir, "order.mp4", BuildFile({a, t, v})));
  ASSERT_EQ(r.status(), ISO_OK);
  std::vector<std::string> order;
  for (const Frame& f : r.All()) {
    const std::string kind = f.codec == ISO_CODEC_H264 ? "v" : f.codec == ISO_CODEC_AAC ? "a" : "t";
    order.push_back(kind + std::to_string(f.time));
  }
  // Video opens (frames before the first key picture would be lost
  // downstream); then by time, ties to video, then audio, then text.
  EXPECT_EQ(order, (std::vector<std::string>{"v40", "a20", "a40", "t40", "a60", "v80", "a80", "t80"}));
}

// ---- seeks ----

TEST(IsoFile, SeekByTimeTakesTheNearestSyncSampleTheEarlierOnATie) {
  ScratchDir dir;
  std::vector<Sample> samples;
  for (int i = 0; i < 75; ++i) samples.push_back(Pic(uint8_t(i), i == 0 || i == 50, 40, 0));
  TrackSpec v = Video(samples);
  v.ctts = true;  // presentation times: the sync samples lie at 0 and 2000 ms
  const std::string path = Write(dir, "seek.mp4", BuildFile({v}));
  struct Case {
    uint32_t target;
    uint8_t marker;
    uint32_t time;
  } cases[] = {{0, 0, 0}, {1000, 0, 0}, {1001, 50, 2000}, {2000, 50, 2000}, {9999, 50, 2000}};
  for (const Case& c : cases) {
    Reader r(path);
    Frame f;
    ASSERT_EQ(r.Next(&f, 1u << 16, ISO_SEEK_TIME, c.target), ISO_OK) << c.target;
    EXPECT_EQ(f.data.back(), c.marker) << c.target;
    EXPECT_EQ(f.time, c.time) << c.target;
    ASSERT_EQ(r.Next(&f), ISO_OK);
    EXPECT_EQ(f.data.back(), c.marker + 1) << "reading goes on behind the sample";
  }
}

// The other roles follow the video sample: stts {10 x 100} at 1000 Hz and a
// video time of 250 ms give the audio index 3 (the first starting after it).
TEST(IsoFile, SeekAlignsTheOtherRolesByTime) {
  ScratchDir dir;
  std::vector<Sample> video, audio;
  for (int i = 0; i < 10; ++i) video.push_back(Pic(uint8_t(i), true, 50));
  for (int i = 0; i < 10; ++i) audio.push_back(Aac(uint8_t(100 + i), 10, 100));
  Reader r(Write(dir, "align.mp4", BuildFile({Video(video), Audio(audio, 1000)})));
  ASSERT_EQ(r.status(), ISO_OK);
  Frame f;
  ASSERT_EQ(r.Next(&f, 1u << 16, ISO_SEEK_INDEX, 4), ISO_OK);
  EXPECT_EQ(f.time, 250u);
  EXPECT_EQ(Ctx(r)->next_index[iso::kRoleAudio], 3u);
  EXPECT_EQ(Ctx(r)->next_time[iso::kRoleAudio], 300u);
  std::vector<uint8_t> audio_seen;
  for (const Frame& g : r.All())
    if (g.codec == ISO_CODEC_AAC) audio_seen.push_back(g.data.back());
  ASSERT_FALSE(audio_seen.empty());
  EXPECT_EQ(audio_seen.front(), 103);

  // An index past the end takes the last sample; index 0 reads the audio
  // entry's channels and rate again.
  Reader last(Write(dir, "align2.mp4", BuildFile({Video(video), Audio(audio, 1000)})));
  ASSERT_EQ(last.Next(&f, 1u << 16, ISO_SEEK_INDEX, 1000), ISO_OK);
  EXPECT_EQ(f.data.back(), 9);
  Ctx(last)->frame.channels = 0;
  ASSERT_EQ(last.Next(&f, 1u << 16, ISO_SEEK_INDEX, 0), ISO_OK);
  EXPECT_EQ(Ctx(last)->frame.channels, 2u);
  EXPECT_EQ(Ctx(last)->frame.sample_rate, 44100u);
}

// ---- progress ----

TEST(IsoFile, ProgressReachesHundredAtTheEnd) {
  ScratchDir dir;
  Reader r(Write(dir, "p.mp4", BuildFile({Video({Pic(1, true), Pic(2, false)})})));
  EXPECT_LT(ISODemux_GetProgress(r.handle()), 100u);
  r.All();
  EXPECT_EQ(ISODemux_GetProgress(r.handle()), 100u);
  Reader a(Write(dir, "a.mp4", BuildFile({Audio({Aac(1)})})));
  ASSERT_EQ(a.status(), ISO_OK);
  EXPECT_EQ(ISODemux_GetProgress(a.handle()), 0u) << "no video track";
  Frame f;
  EXPECT_EQ(a.Next(&f), ISO_E_PARA) << "files without video are not delivered";
  Reader s(uint64_t(0));
  EXPECT_EQ(ISODemux_GetProgress(s.handle()), ISO_E_SUPPORT);
}

// ---- samples as elementary frames ----

TEST(IsoFile, VideoSamplesInStartCodeForm) {
  ScratchDir dir;
  const Bytes aud = {0x09, 0xF0}, sei = {0x06, 0x05, 0x01, 0x80};
  const Bytes idr = Nal(0x65, 6, 1);
  const Bytes vps = {0x40, 0x01, 0x0C}, sps5 = {0x42, 0x01, 0x01}, pps5 = {0x44, 0x01, 0xC1};
  const Bytes block5 = AnnexB({vps, sps5, pps5});
  const Bytes aud5 = Nal265(35, 1), irap = Nal265(20, 6), trail = Nal265(1, 6);
  struct Case {
    const char* name;
    bool h265;
    Bytes sample;
    bool key;
    Bytes expected;
  } cases[] = {
      {"AUD, SEI, IDR: the block before the IDR", false, Lengths({aud, sei, idr}), true,
       Cat({AnnexB({aud, sei}), kBlock, AnnexB({idr})})},
      {"own parameter sets: no block", false, Lengths({kSps, kPps, idr}), true, AnnexB({kSps, kPps, idr})},
      {"a second AUD is left out", false, Lengths({aud, aud, Nal(0x41, 6, 1)}), false,
       AnnexB({aud, Nal(0x41, 6, 1)})},
      {"already in start-code form", false, AnnexB({idr}), true, AnnexB({idr})},
      {"H.265 AUD then the block", true, Lengths({aud5, irap}), true, Cat({AnnexB({aud5}), block5, AnnexB({irap})})},
      {"H.265 in-band parameter sets", true, Lengths({vps, sps5, pps5, irap}), true, AnnexB({vps, sps5, pps5, irap})},
      {"H.265 non-key", true, Lengths({trail}), false, AnnexB({trail})},
  };
  for (const Case& c : cases) {
    Sample s;
    s.data = c.sample;
    s.sync = c.key;
    TrackSpec v = Video({s});
    if (c.h265) v.entry = Hvc1Entry(vps, sps5, pps5);
    Reader r(Write(dir, "v.mp4", BuildFile({v})));
    ASSERT_EQ(r.status(), ISO_OK) << c.name;
    Frame f;
    ASSERT_EQ(r.Next(&f), ISO_OK) << c.name;
    EXPECT_EQ(f.data, c.expected) << c.name;
  }
}

TEST(IsoFile, TextAndPrivateSamples) {
  ScratchDir dir;
  const TrackSpec t = Plain("text", "text", {Sample{{0, 3, 'a', 'b', 'c'}, 40}, Sample{{7}, 40}, Sample{{0, 0}, 40}});
  const TrackSpec h = Plain("hint", "rtp ", {Sample{{0x10, 0x07, 0, 1, 1, 2, 3, 4}, 40}});
  Reader r(Write(dir, "text.mp4", BuildFile({Video({Pic(1, true, 200)}), t, h})));
  ASSERT_EQ(r.status(), ISO_OK);
  std::vector<Bytes> text;
  std::vector<uint32_t> results;
  for (int i = 0; i < 8; ++i) {
    Frame f;
    const uint32_t res = r.Next(&f);
    results.push_back(res);
    if (res == ISO_E_END) break;
    if (res != ISO_OK) continue;
    if (f.codec == ISO_CODEC_TEXT) text.push_back(f.data);
    if (f.codec == ISO_CODEC_PRIVATE) EXPECT_EQ(Ctx(r)->frame.private_type, 0x1007u);
  }
  EXPECT_EQ(text, (std::vector<Bytes>{Str("abc")})) << "a 1-byte text is damaged, an empty one carries nothing";
  EXPECT_NE(std::find(results.begin(), results.end(), ISO_E_DATA), results.end());
}

}  // namespace
