// The MP4 reader in stream mode: the moov box fed in pieces, sample-table
// streams, fragments, restoration in place and seeking.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "iso_builder.h"
#include "iso_context.h"
#include "iso_reader_util.h"

namespace {

using namespace vt::test::iso;

uint32_t Be32At(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::vector<uint8_t> Markers(const std::vector<Frame>& frames) {
  std::vector<uint8_t> m;
  for (const Frame& f : frames) m.push_back(f.data.back());
  return m;
}

const std::vector<TrackSpec> kMovie = {
    Video({Pic(1, true), Pic(2, false), Pic(3, false), Pic(4, true), Pic(5, false)}),
    Audio({Aac(11), Aac(12), Aac(13), Aac(14)})};

// ---- the moov box and sample-table streams ----

// A moov split over many calls is copied piece by piece: each call takes
// its whole input and asks for more; the samples follow.
TEST(IsoStream, MoovSplitOverManyCalls) {
  const Bytes file = BuildFile(kMovie);
  const size_t moov_at = std::string(file.begin(), file.end()).find("moov") - 4;
  Reader r(uint64_t(0));
  uint32_t remain = 0;
  ASSERT_EQ(r.Feed(file.data(), uint32_t(moov_at + 8), &remain, nullptr), ISO_NEED_MORE);
  size_t pos = moov_at + 8 - remain;
  const size_t moov_end = moov_at + Be32At(file, moov_at);
  while (pos + 50 < moov_end) {
    EXPECT_EQ(r.Feed(file.data() + pos, 50, &remain, nullptr), ISO_NEED_MORE);
    EXPECT_EQ(remain, 0u);
    EXPECT_EQ(r.last().header_flag, 0u);
    pos += 50;
  }
  Bytes rest(file.begin() + long(pos), file.end());
  Frame f;
  EXPECT_EQ(r.Feed(rest.data(), uint32_t(rest.size()), &remain, &f), ISO_OK);
  EXPECT_EQ(r.last().header_flag, 1u);
  EXPECT_EQ(f.data.back(), 1);
}

// The same frames whatever the pieces, with gaps (boxes) between samples.
TEST(IsoStream, SampleTableStreamInPiecesOfAnySize) {
  Layout gaps;
  gaps.between = Box("free", Zeros(5));
  const Bytes plain = BuildFile(kMovie), spaced = BuildFile(kMovie, gaps);
  Reader whole(uint64_t(0));
  const std::vector<Frame> expected = whole.Stream(plain, 0);
  ASSERT_EQ(Markers(expected), (std::vector<uint8_t>{1, 11, 2, 12, 3, 13, 4, 14, 5}));
  for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000), size_t(0)}) {
    for (const Bytes* file : {&plain, &spaced}) {
      Reader r(uint64_t(0));
      bool stalled = false;
      const std::vector<Frame> got = r.Stream(*file, piece, nullptr, &stalled);
      EXPECT_FALSE(stalled) << piece;
      ASSERT_EQ(got.size(), expected.size()) << piece;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, expected[i].data) << piece << " frame " << i;
        EXPECT_EQ(got[i].time, expected[i].time) << piece << " frame " << i;
      }
    }
  }
}

// With the index behind the media nothing can be read from a stream; the
// bytes are taken all the same.
TEST(IsoStream, IndexBehindTheMediaGivesNothing) {
  Reader r(uint64_t(0));
  bool stalled = false;
  EXPECT_TRUE(r.Stream(BuildFile(kMovie, Layout{false, {}, {}}), 4096, nullptr, &stalled).empty());
  EXPECT_FALSE(stalled);
}

// An mdat whose size field is 1 has a 16-byte header.
TEST(IsoStream, LargeSizeMdatHeader) {
  Bytes file = BuildFile(kMovie);
  const std::string s(file.begin(), file.end());
  const size_t mdat = s.find("mdat") - 4;
  const uint64_t size = Be32At(file, mdat);
  // mdat with a 64-bit size and every chunk offset 8 bytes on.
  Bytes moved = Cat({Bytes(file.begin(), file.begin() + long(mdat)), U32(1), Str("mdat"), U64(size + 8),
                     Bytes(file.begin() + long(mdat + 8), file.end())});
  for (size_t at = s.find("stco"); at != std::string::npos; at = s.find("stco", at + 1)) {
    const uint32_t n = Be32At(file, at + 8);
    for (uint32_t k = 0; k < n; ++k) {
      const Bytes v = U32(Be32At(file, at + 12 + 4 * k) + 8);
      std::copy(v.begin(), v.end(), moved.begin() + long(at + 12 + 4 * k));
    }
  }
  Reader r(uint64_t(0));
  EXPECT_EQ(Markers(r.Stream(moved, 3)), (std::vector<uint8_t>{1, 11, 2, 12, 3, 13, 4, 14, 5}));
  vt::test::ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir.file("m.mp4"), moved));
  Reader f(dir.file("m.mp4"));
  ASSERT_EQ(f.status(), ISO_OK);
  EXPECT_EQ(f.All().size(), 9u);
}

// A moov larger than the stream buffer ends the stream: every call takes its
// input and answers 0x80000004; nothing is copied past the buffer.
TEST(IsoStream, MoovOverTheBufferEndsTheStream) {
  const Bytes head = Cat({Box("ftyp", Str("isom")), U32(0xC00001), Str("moov"), Zeros(100)});
  Reader r(uint64_t(0xC00000));
  uint32_t remain = 1;
  EXPECT_EQ(r.Feed(head.data(), uint32_t(head.size()), &remain, nullptr), ISO_E_BUFFER);
  EXPECT_EQ(remain, 0u);
  EXPECT_EQ(r.Feed(head.data(), uint32_t(head.size()), &remain, nullptr), ISO_E_BUFFER);
  EXPECT_EQ(remain, 0u);
}

// ---- restoration in place ----

TEST(IsoStream, SamplesRestoredInPlace) {
  const Bytes aud = {0x09, 0xF0}, sei = {0x06, 0x05, 0x01, 0x80}, idr = Nal(0x65, 6, 1);
  Sample key;
  key.data = Lengths({aud, sei, idr});
  Sample own;
  own.data = Lengths({kSps, kPps, Nal(0x65, 6, 2)});
  Sample sc;
  sc.data = AnnexB({Nal(0x41, 6, 3)});
  sc.sync = false;
  Sample aac = Aac(9, 249);
  const Bytes file = BuildFile({Video({key, own, sc}), Audio({aac})});
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(file, 0);
  ASSERT_EQ(frames.size(), 4u);
  // The key sample's AUD moves into the block, which goes in front.
  EXPECT_EQ(frames[0].data, AnnexB({aud, kSps, kPps, sei, idr}));
  EXPECT_EQ(frames[1].data.size(), 256u);
  EXPECT_EQ(Bytes(frames[1].data.begin(), frames[1].data.begin() + 4), (Bytes{0xFF, 0xF9, 0x50, 0x80}));
  EXPECT_EQ(frames[2].data, AnnexB({kSps, kPps, Nal(0x65, 6, 2)})) << "own parameter sets: no block";
  EXPECT_EQ(frames[3].data, sc.data) << "start-code form stays";

  // A NAL length past the sample is reported once and the sample refused.
  Sample bad;
  bad.data = Cat({U32(100), Nal(0x65, 6, 1)});
  Reader b(uint64_t(0));
  std::vector<uint32_t> faults;
  EXPECT_TRUE(b.Stream(BuildFile({Video({bad, Pic(5, false)})}), 0, &faults).size() == 1);
  EXPECT_EQ(faults, (std::vector<uint32_t>{ISO_E_DATA}));
  EXPECT_EQ(b.reports(), (std::vector<uint32_t>{ISO_ERR_NAL_LENGTH}));
}

// In-band H.265 parameter sets give way to the stored ones, which go in
// front of a key sample, behind a leading delimiter.
TEST(IsoStream, H265ParameterSetsInPlace) {
  const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
  const Bytes aud = Nal265(35, 1), idr = Nal265(19, 6, 1);
  TrackSpec v = Video({});
  v.entry = Hvc1Entry(vps, sps, pps, "hev1");
  Sample key;
  key.data = Lengths({aud, {0x40, 0x01, 0x77}, {0x42, 0x01, 0x77}, {0x44, 0x01, 0x77}, idr});
  Sample p;
  p.data = Lengths({Nal265(1, 6, 2)});
  p.sync = false;
  v.samples = {key, p};
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(BuildFile({v}), 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, AnnexB({aud, vps, sps, pps, idr}));
  EXPECT_EQ(frames[1].data, AnnexB({Nal265(1, 6, 2)}));
}

// ---- seeking ----

// A seek answers the sample's file offset; fed from there, that sample
// comes first and the rest follow, forward and backward.
TEST(IsoStream, SeekGivesTheOffsetToFeedFrom) {
  const Bytes file = BuildFile(kMovie);
  Reader r(uint64_t(0));
  // Up to the second audio sample, then forward to the key frame 4, then
  // back to the first.
  std::vector<Frame> got;
  uint32_t remain = 0;
  const size_t media = std::string(file.begin(), file.end()).find("mdat") + 4;
  Bytes pending(file.begin(), file.begin() + long(media + 40));
  for (int i = 0; i < 40 && !pending.empty(); ++i) {
    Frame f;
    const uint32_t res = r.Feed(pending.data(), uint32_t(pending.size()), &remain, &f);
    if (res == ISO_OK && r.last().frame) got.push_back(f);
    pending.erase(pending.begin(), pending.end() - remain);
    if (res == ISO_NEED_MORE) break;
  }
  ASSERT_GE(got.size(), 2u);
  struct Step {
    uint32_t mode, value;
    std::vector<uint8_t> markers;
  } steps[] = {{ISO_SEEK_INDEX, 3, {4, 14, 5}}, {ISO_SEEK_TIME, 0, {1, 11, 2, 12, 3, 13, 4, 14, 5}}};
  for (const Step& s : steps) {
    Frame f;
    ASSERT_EQ(r.Feed(nullptr, 0, &remain, &f, s.mode, s.value), ISO_OK);
    EXPECT_EQ(f.data.size(), 0u);
    const uint64_t from = r.last().frame->offset;
    EXPECT_EQ(r.last().seek_index, s.markers[0] - 1u);
    const std::vector<Frame> rest = [&] {
      std::vector<Frame> out;
      Bytes in(file.begin() + long(from), file.end());
      for (int i = 0; i < 100 && !in.empty(); ++i) {
        Frame g;
        const uint32_t res = r.Feed(in.data(), uint32_t(in.size()), &remain, &g);
        if (res == ISO_OK && r.last().frame) out.push_back(g);
        in.erase(in.begin(), in.end() - remain);
        if (res != ISO_OK) break;
      }
      return out;
    }();
    EXPECT_EQ(Markers(rest), s.markers);
  }
}

// ---- fragments ----

std::vector<TrackSpec> FragTracks() {
  TrackSpec v = Video({});
  TrackSpec a = Audio({});
  return {v, a};
}

// The samples of one fragment leave while the whole input is presented
// again; after its last sample the remain is what follows its media.
TEST(IsoStream, FragmentSamplesAndTheRemain) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  RunSpec v{1, 0, 0, 0, 0x301, 0, {Pic(1, true), Pic(2, false)}};
  RunSpec a{2, 0, 0, 0, 0x301, 0, {Aac(11), Aac(12)}};
  const Bytes frag1 = Fragment({v, a}, 1);
  const Bytes tail = Str("next");
  const Bytes input = Cat({Box("ftyp", Str("isom")), moov, frag1, tail});
  Reader r(uint64_t(0));
  std::vector<uint32_t> remains;
  std::vector<uint8_t> markers;
  for (int i = 0; i < 10; ++i) {
    uint32_t remain = 0;
    Frame f;
    const uint32_t res = r.Feed(input.data(), uint32_t(input.size()), &remain, &f);
    ASSERT_EQ(res, ISO_OK) << i;
    markers.push_back(f.data.back());
    remains.push_back(remain);
    if (remain != input.size()) break;
  }
  // The video track opens; audio follows while the video clock is ahead.
  EXPECT_EQ(markers, (std::vector<uint8_t>{1, 11, 12, 2}));
  EXPECT_EQ(remains, (std::vector<uint32_t>{uint32_t(input.size()), uint32_t(input.size()), uint32_t(input.size()),
                                            uint32_t(tail.size())}));
}

// Run fields are taken by their flags, missing ones from tfhd, else trex:
// ffmpeg writes video runs with sizes and composition offsets (0xa05) and
// audio runs with sizes (0x201), durations in tfhd (0x39).
TEST(IsoStream, RunFieldsByTheirFlags) {
  const Bytes moov = EmptyMoov(FragTracks(), {{0, 0}, {7, 0}});
  Sample i0 = Pic(1, true), b1 = Pic(2, false), p2 = Pic(3, false);
  i0.cto = 80, b1.cto = 0, p2.cto = 40;
  RunSpec v{1, 0x39, 40, 999, 0xa05, 0, {i0, b1, p2}};
  RunSpec a{2, 0x39, 1024, 999, 0x201, 0, {Aac(11, 30), Aac(12, 31)}};
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(Cat({moov, Fragment({v, a})}), 0);
  ASSERT_EQ(frames.size(), 5u);
  std::vector<uint32_t> video_times;
  std::vector<size_t> audio_sizes;
  for (const Frame& f : frames) {
    if (f.codec == ISO_CODEC_H264) video_times.push_back(f.time);
    else audio_sizes.push_back(f.data.size());
  }
  EXPECT_EQ(video_times, (std::vector<uint32_t>{80, 40, 120})) << "start plus composition offset";
  EXPECT_EQ(audio_sizes, (std::vector<size_t>{37, 38})) << "sizes from the runs, with ADTS headers";
}

// Composition offsets of a version-1 run are signed: -1024 puts a picture
// before its decode time, not near 2^32 units after it.
TEST(IsoStream, SignedRunOffsets) {
  const Bytes moov = EmptyMoov({Video({})}, {{0, 0}});
  Sample i0 = Pic(1, true, 2000), p1 = Pic(2, false, 2000), b2 = Pic(3, false, 2000);
  i0.cto = 1024, p1.cto = 3072, b2.cto = -1024;
  RunSpec v{1, 0, 0, 0, 0xb01, 1, {i0, p1, b2}};
  Reader r(uint64_t(0));
  std::vector<uint32_t> times;
  for (const Frame& f : r.Stream(Cat({moov, Fragment({v})}), 0)) times.push_back(f.time);
  EXPECT_EQ(times, (std::vector<uint32_t>{1024, 5072, 2976}));
}

// Track IDs map through the tkhd IDs: the runs of an ID no track has are
// counted (their bytes passed over) and not handed out, and those behind
// them keep their place.
TEST(IsoStream, UnknownTrackIdsAreCountedNotHandedOut) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  RunSpec zero{0, 0, 0, 0, 0x301, 0, {Aac(90, 33)}};
  RunSpec nine{9, 0, 0, 0, 0x301, 0, {Aac(91, 17), Aac(92, 5)}};
  RunSpec v{1, 0, 0, 0, 0x301, 0, {Pic(1, true)}};
  RunSpec a{2, 0, 0, 0, 0x301, 0, {Aac(11)}};
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(Cat({moov, Fragment({zero, v, nine, a})}), 0);
  EXPECT_EQ(Markers(frames), (std::vector<uint8_t>{1, 11}));
}

// Clocks run in track units: 1024-sample AAC frames at 44100 Hz are timed
// without drift over 4 s of fragments (ms per frame rounded would lose 1 %).
TEST(IsoStream, FragmentClocksDoNotDrift) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  Bytes stream = moov;
  for (int k = 0; k < 4; ++k) {
    RunSpec v{1, 0, 0, 0, 0x301, 0, {}};
    RunSpec a{2, 0, 0, 0, 0x301, 0, {}};
    for (int i = 0; i < 25; ++i) v.samples.push_back(Pic(uint8_t(i), i == 0));
    for (int i = 0; i < 43; ++i) a.samples.push_back(Aac(uint8_t(i)));
    stream = Cat({stream, Fragment({v, a}, uint32_t(k + 1))});
  }
  Reader r(uint64_t(0));
  uint32_t n = 0, last_video = 0;
  for (const Frame& f : r.Stream(stream, 4096)) {
    if (f.codec == ISO_CODEC_AAC) {
      ++n;
      EXPECT_EQ(f.time, uint32_t(uint64_t(n) * 1024 * 1000 / 44100)) << n;
    } else {
      last_video = f.time;
    }
  }
  EXPECT_EQ(n, 172u);
  EXPECT_EQ(last_video, 4000u);
}

// A moof over the stream buffer, and runs over 32 MiB, drop their
// fragment: nothing is copied past a buffer and the next fragment is read.
TEST(IsoStream, OversizedFragmentsAreDropped) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  RunSpec good{1, 0, 0, 0, 0x301, 0, {Pic(7, true)}};
  RunSpec lying{1, 0, 0, 0, 0x301, 0, {Pic(1, true), Pic(2, false)}};
  Bytes over = Fragment({lying});
  // Claim 20 MiB for each sample of the runs.
  const std::string s(over.begin(), over.end());
  const size_t trun = s.find("trun");
  for (size_t e : {trun + 4 + 12 + 4, trun + 4 + 12 + 12}) {
    const Bytes v = U32(20u << 20);
    std::copy(v.begin(), v.end(), over.begin() + long(e));
  }
  // A moof of 5 MiB (over the 4-MiB buffer) with its mdat.
  const Bytes big_moof = Cat({U32(0x500000), Str("moof"), Zeros(0x500000 - 8), Box("mdat", Zeros(64))});
  struct Case {
    const char* name;
    Bytes before;
  } cases[] = {{"runs over 32 MiB", over}, {"moof over the buffer", big_moof}};
  for (const Case& c : cases) {
    Reader r(uint64_t(0));
    std::vector<uint32_t> faults;
    bool stalled = false;
    const std::vector<Frame> frames = r.Stream(Cat({moov, c.before, Fragment({good}, 2)}), 65536, &faults, &stalled);
    EXPECT_EQ(Markers(frames), (std::vector<uint8_t>{7})) << c.name;
    EXPECT_EQ(faults, (std::vector<uint32_t>{ISO_E_BUFFER})) << c.name;
    EXPECT_FALSE(stalled) << c.name;
  }
}

// The fragment area grows with the media bytes that arrive, not with the
// size the runs claim: a cut-off fragment of a 3-MiB sample takes nothing
// beyond the sample buffer, a whole one grows the area once and is read.
TEST(IsoStream, FragmentAreaGrowsWithTheBytesHeld) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  const Bytes frag = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {Pic(9, true, 40, 0, 3u << 20)}}});
  const size_t media = std::string(frag.begin(), frag.end()).find("mdat") + 4;
  struct Case {
    const char* name;
    size_t media_bytes;  // of the fragment's media fed
    std::vector<uint8_t> markers;
    uint32_t area;  // bytes allocated for the area at the end
  } cases[] = {{"cut off after 4 KiB of media", 4096, {}, 0},
               {"whole", frag.size() - media, {9}, iso::kFragAreaFirst}};
  for (const Case& c : cases) {
    Reader r(uint64_t(0));
    const Bytes fed(frag.begin(), frag.begin() + long(media + c.media_bytes));
    EXPECT_EQ(Markers(r.Stream(Cat({moov, fed}), 65536)), c.markers) << c.name;
    EXPECT_EQ(static_cast<iso::Context*>(r.handle())->frag_alloc_size, c.area) << c.name;
  }
}

// H.265 key pictures of any IRAP type get the block once per sample; in-band
// parameter sets are removed; the fragment's first track may be any.
TEST(IsoStream, H265FragmentKeyPictures) {
  const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
  TrackSpec v = Video({});
  v.entry = Hvc1Entry(vps, sps, pps, "hev1");
  const Bytes moov = EmptyMoov({v}, {{40, 0}});
  Sample idr_n_lp, cra, trail;
  idr_n_lp.data = Lengths({Nal265(20, 6, 1), Nal265(20, 6, 1)});  // two slices
  cra.data = Lengths({{0x42, 0x01, 0x99}, Nal265(21, 6, 2)});
  trail.data = Lengths({Nal265(1, 6, 3)});
  Reader r(uint64_t(0));
  const Bytes block = AnnexB({vps, sps, pps});
  const std::vector<Frame> frames = r.Stream(Cat({moov, Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {idr_n_lp, cra, trail}}})}), 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, Cat({block, AnnexB({Nal265(20, 6, 1), Nal265(20, 6, 1)})}));
  EXPECT_EQ(frames[1].data, Cat({block, AnnexB({Nal265(21, 6, 2)})}));
  EXPECT_EQ(frames[2].data, AnnexB({Nal265(1, 6, 3)}));
}

// Runs lie where their data offsets put them: runs of two tracks
// interleaved in one mdat, the traf of each in turn (as this library's
// fragmented writer makes them).
TEST(IsoStream, FragmentRunsAtTheirDataOffsets) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  std::vector<RunSpec> runs = {RunSpec{1, 0x20000, 0, 0, 0x301, 0, {Pic(1, true)}},
                               RunSpec{1, 0x20000, 0, 0, 0x301, 0, {Pic(2, false), Pic(3, false)}},
                               RunSpec{2, 0x20000, 0, 0, 0x301, 0, {Aac(11, 30)}},
                               RunSpec{2, 0x20000, 0, 0, 0x301, 0, {Aac(12, 31)}}};
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(Cat({moov, Fragment(runs, 1, {0, 2, 1, 3})}), 0);
  EXPECT_EQ(Markers(frames), (std::vector<uint8_t>{1, 11, 12, 2, 3}));
}

// A sample with its own SPS gets no block, also behind a leading SEI.
TEST(IsoStream, OwnParameterSetsBehindAnSei) {
  const Bytes sei = {0x06, 0x05, 0x01, 0x80}, idr = Nal(0x65, 6, 1);
  Sample s;
  s.data = Lengths({sei, kSps, kPps, idr});
  Reader r(uint64_t(0));
  const std::vector<Frame> frames = r.Stream(BuildFile({Video({s})}), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, AnnexB({sei, kSps, kPps, idr}));
}

// A fragment without samples is no frame; the call's remain leaves the bytes
// behind it, which are read next.
TEST(IsoStream, FragmentWithoutSamples) {
  const Bytes moov = EmptyMoov(FragTracks(), {{40, 0}, {1024, 0}});
  const Bytes empty = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {}}});
  const Bytes good = Fragment({RunSpec{1, 0, 0, 0, 0x301, 0, {Pic(5, true)}}}, 2);
  const Bytes input = Cat({moov, empty, good});
  Reader r(uint64_t(0));
  uint32_t remain = 0;
  Frame f;
  EXPECT_EQ(r.Feed(input.data(), uint32_t(input.size()), &remain, &f), ISO_EMPTY_FRAGMENT);
  EXPECT_EQ(remain, good.size());
  EXPECT_EQ(r.Feed(good.data(), uint32_t(good.size()), &remain, &f), ISO_OK);
  EXPECT_EQ(f.data.back(), 5);
}

}  // namespace
