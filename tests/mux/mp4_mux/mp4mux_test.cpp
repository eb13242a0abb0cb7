// MP4 writer: creation, layout, tables, configuration records, and files
// checked by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstring>

#include "es_split.h"
#include "files.h"
#include "mp4_file.h"
#include "mp4mux.h"
#include "peer.h"
#include "writer_harness.h"

namespace vt::test {
namespace {

// `total` includes the bytes of `head`, start code and all. A head already longer than `total` is
// returned unpadded.
std::vector<uint8_t> Unit(std::initializer_list<uint8_t> head, size_t total, uint8_t fill = 0x55) {
  std::vector<uint8_t> u(head);
  while (u.size() < total) u.push_back(fill);
  return u;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// A tiny H.264 access unit: SPS, PPS and a slice of `slice` bytes.
std::vector<uint8_t> H264Frame(bool idr, size_t slice = 100) {
  // Sizes matter to the tests below. The units hold 12, 4 and `slice` bytes behind their start
  // codes; with a 4-byte length before each, a default key frame becomes a sample of 16 + 8 + 104
  // = 128 bytes, and a non-key frame one of `slice` + 4.
  auto sps = Unit({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC}, 16);
  auto pps = Unit({0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}, 8);
  auto vcl = Unit({0, 0, 1, uint8_t(idr ? 0x65 : 0x41)}, slice + 3);
  return idr ? Cat({sps, pps, vcl}) : vcl;
}

// Each row changes one thing about a creation call. The reserved size is tried on both sides of
// its limits, 2048 and 32 MiB, and both limits themselves are accepted.
TEST(Mp4MuxCreate, ChecksItsParameters) {
  struct Case {
    const char* name;
    uint32_t mode, reserved, flags, audio_type;
    int mem_delta;
    uint32_t want;
  } cases[] = {
      {"reserved 2047", 1, 2047, 1, 0, 0, MP4MUX_E_RESERVED_SIZE},
      {"reserved 2048", 1, 2048, 1, 0, 0, MP4MUX_OK},
      {"reserved 32 MiB", 1, 0x2000000, 1, 0, 0, MP4MUX_OK},
      {"reserved 32 MiB + 1", 1, 0x2000001, 1, 0, 0, MP4MUX_E_RESERVED_SIZE},
      {"no track flags", 0, 0, 0, 0, 0, MP4MUX_E_PARA},
      {"audio without its type", 0, 0, 3, 0, 0, MP4MUX_E_PARA},
      {"unknown audio type", 0, 0, 3, 0x55, 0, MP4MUX_E_SUPPORT},
      {"short block", 0, 0, 1, 0, -1, MP4MUX_E_PARA},
      {"fragmented with hint track", 2, 0, 5, 0, 0, MP4MUX_E_SUPPORT},
  };
  for (const Case& c : cases) {
    Mp4MuxCreatePara p{};
    p.dwMode = c.mode;
    // The required size is asked for after the mode is set, since the parameter block is the only
    // input of that call.
    ASSERT_EQ(MP4MUX_GetMemSize(&p), 0u);
    std::vector<uint8_t> block(p.dwMemSize + 16);
    // Lowers the declared size by one byte for the "short block" row; the buffer itself stays
    // large enough.
    p.dwMemSize = uint32_t(int(p.dwMemSize) + c.mem_delta);
    p.pMem = block.data();
    p.stConfig = VideoAudioConfig(0x1B, c.audio_type);
    p.stConfig.dwTrackFlags = c.flags;
    p.stConfig.dwHintCodec = 189;
    p.dwReservedIndexSize = c.reserved;
    Mp4MuxHandle h = nullptr;
    EXPECT_EQ(MP4MUX_Create_Ex(&p, nullptr, &h), c.want) << c.name;
    // Refused rows leave the handle null, so there is nothing to release.
    if (h) MP4MUX_Detroy(h);
  }
  EXPECT_EQ(MP4MUX_GetMemSize(nullptr), MP4MUX_E_PARA);
}

TEST(Mp4MuxProcess, FrameTypesAndMissingTracks) {
  WriterRun run(0);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  auto f = H264Frame(true);
  EXPECT_EQ(run.Feed(7, true, 0, f), MP4MUX_E_SUPPORT);
  EXPECT_EQ(run.Feed(4, true, 0, f), 0u);  // no audio track: taken, nothing written
  EXPECT_EQ(run.last().dwOutLen, 0u);
  Mp4MuxSegIndexPara seg{};
  // Starts from a value other than 0, so that the 0 checked below proves the call wrote the field.
  seg.dwUsed = 77;
  EXPECT_EQ(MP4MUX_BuildSegmentIndex(run.handle(), &seg), 0u);
  EXPECT_EQ(seg.dwUsed, 0u);
  EXPECT_EQ(process(nullptr, nullptr, nullptr), MP4MUX_E_PARA);
}

TEST(Mp4MuxLayout, EndIndexOneFrame) {
  WriterRun run(0);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  auto frame = Unit({0, 0, 0, 1, 0x65}, 1000);  // one unit: 996 bytes behind its start code
  // First frame needs room for ftyp and the mdat header: otherwise retried.
  EXPECT_EQ(run.Feed(3, true, 0, frame.data(), frame.size(), 40, nullptr, 0, 1000 + 28 + 7), MP4MUX_E_OUTPUT);
  // The refused attempt offered 1035 bytes, one short of the 28 + 8 + 1000 needed. Feeding the
  // same frame again must succeed and produce the file head as if the first try had not happened,
  // which the offsets below confirm.
  ASSERT_EQ(run.Feed(3, true, 0, frame), 0u);
  EXPECT_EQ(run.last().dwMdatStart, 28u);
  auto f = run.Assemble();
  EXPECT_EQ(TopLevel(f), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  EXPECT_EQ(Be32(f, 0), 28u);
  // An 8-byte header and a 1000-byte sample, as the 4-byte start code turned into a 4-byte length.
  // The mdat starts at 28, so moov follows at 28 + 1008 = 1036.
  EXPECT_EQ(Be32(f, 28), 1008u);
  Box moov = FindBox(f, {"moov"});
  EXPECT_EQ(moov.at, 1036u);
  Box co64 = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "co64"});
  ASSERT_TRUE(co64.found);
  EXPECT_EQ(Be32(f, co64.body + 4), 1u);
  // The offset points at the sample and not at the mdat box: 28 + 8.
  EXPECT_EQ(Be64(f, co64.body + 8), 36u);
  // A single sample still lasts one frame interval.
  Box stts = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
  EXPECT_EQ(Be32(f, stts.body + 4), 1u);
  EXPECT_EQ(Be32(f, stts.body + 8), 1u);
  EXPECT_EQ(Be32(f, stts.body + 12), 40u);
}

// Three frames 40 ms apart, with a key frame larger than the two that follow, so durations, sizes
// and sync samples each show their table form.
TEST(Mp4MuxTables, DurationsSizesAndSyncSamples) {
  WriterRun run(0);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  ASSERT_EQ(run.Feed(3, true, 0, H264Frame(true)), 0u);
  ASSERT_EQ(run.Feed(1, false, 40, H264Frame(false, 120)), 0u);
  ASSERT_EQ(run.Feed(1, false, 80, H264Frame(false, 120)), 0u);
  auto f = run.Assemble();
  const std::vector<std::string> stbl = {"moov", "trak", "mdia", "minf", "stbl"};
  auto in = [&](const char* b) { auto p = stbl; p.push_back(b); return FindBox(f, p); };
  Box stts = in("stts");
  EXPECT_EQ(Be32(f, stts.body + 4), 1u);
  // A single run covers all three samples. The last one has no successor to measure against and
  // gets 40 as well, which makes the track 120 long.
  EXPECT_EQ(Be32(f, stts.body + 8), 3u);
  EXPECT_EQ(Be32(f, stts.body + 12), 40u);
  Box mdhd = FindBox(f, {"moov", "trak", "mdia", "mdhd"});
  EXPECT_EQ(Be32(f, mdhd.body + 16), 120u);
  // The first size differs from the others: every size is listed.
  Box stsz = in("stsz");
  // A common size of 0 announces a table, whose entries start at offset 12. The checks at 16 and
  // 20 read the second and third: a 120-byte slice plus its 4-byte length.
  EXPECT_EQ(Be32(f, stsz.body + 4), 0u);
  EXPECT_EQ(Be32(f, stsz.body + 8), 3u);
  EXPECT_EQ(Be32(f, stsz.body + 16), 124u);
  EXPECT_EQ(Be32(f, stsz.body + 20), 124u);
  Box stss = in("stss");
  EXPECT_EQ(Be32(f, stss.body + 4), 1u);
  EXPECT_EQ(Be32(f, stss.body + 8), 1u);
  Box mvhd = FindBox(f, {"moov", "mvhd"});
  // In a version 0 mvhd the next track ID is the last field, at offset 96 of the payload. With one
  // track in the file it must be 2.
  EXPECT_EQ(Be32(f, mvhd.body + 96), 2u);  // next track ID
}

// The reserved area takes the index while it fits; a stream whose index
// outgrows it loses no frame, and its last index follows the samples with
// the area left as ftyp, free and the mdat header.
TEST(Mp4MuxLayout, ReservedAreaRewritesAndAnIndexThatOutgrowsIt) {
  ScratchDir dir;
  WriterRun run(1, 2048);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  auto idr = H264Frame(true);
  // Equal sizes let stsz hold one common value instead of a list, which keeps the index small
  // enough for a 2048-byte area at first.
  auto p = H264Frame(false, 124);  // same sample size as the I-frame
  ASSERT_EQ(run.Feed(3, true, 0, idr), 0u);
  // The first output carries the whole reserved area and then the sample: SPS 4 + 12, PPS 4 + 4,
  // slice 4 + 100, so 2048 + 128 bytes.
  EXPECT_EQ(run.last().dwOutLen, 2048u + 100 + 4 + 12 + 4 + 4 + 4);
  for (int i = 1; i < 23; ++i) ASSERT_EQ(run.Feed(1, false, uint32_t(i) * 40, p), 0u) << i;
  std::vector<uint8_t> a, b;
  ASSERT_EQ(run.Index(false, &a), 0u);
  ASSERT_EQ(run.Index(false, &b), 0u);
  EXPECT_EQ(a.size(), 2048u);
  EXPECT_EQ(a, b);  // repeated indexes keep their offsets
  auto file = run.Assemble(false);
  // The unused rest of the area shows up as a skip box, so mdat starts at the same place however
  // large moov is.
  EXPECT_EQ(TopLevel(file), (std::vector<std::string>{"ftyp", "moov", "skip", "mdat"}));
  Box stts = FindBox(file, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
  EXPECT_EQ(Be32(file, stts.body + 8), 23u);  // interim index: every sample has a duration
  std::string path = dir.file("growing.mp4");
  WriteFileBytes(path, file.data(), file.size());
  EXPECT_EQ(Probe(path, "v").packets, 23);

  // Frames go on past what the area can index; meanwhile no index is built.
  const int kFrames = 400;
  for (int i = 23; i < kFrames; ++i) ASSERT_EQ(run.Feed(1, false, uint32_t(i) * 40, p), 0u) << i;
  // Building an index is refused from here on, yet all the frames above were accepted: outgrowing
  // the area must not stop the recording.
  EXPECT_EQ(run.Index(false, &a), MP4MUX_E_RESERVED_SIZE);
  auto whole = run.Assemble(true);
  // The final index is appended behind the samples, so the assembled file is longer than the bytes
  // collected while feeding.
  ASSERT_GT(whole.size(), run.bytes().size());
  EXPECT_EQ(TopLevel(whole), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  path = dir.file("outgrown.mp4");
  WriteFileBytes(path, whole.data(), whole.size());
  EXPECT_EQ(Probe(path, "v").packets, kFrames);
}

TEST(Mp4MuxEntries, AudioSpecificConfigAndEsds) {
  // `asc` is the expected AudioSpecificConfig. For 44100 Hz stereo the bits are 00010 for AAC LC,
  // 0100 for rate index 4, 0010 for two channels and three zeros, which gives 0x12 0x10. At 50000
  // Hz mono, index 8 and one channel give 0x14 0x08.
  struct Case {
    uint32_t type, rate, channels;
    std::vector<uint8_t> asc;
  } cases[] = {
      {0x0F, 44100, 2, {0x12, 0x10}},
      {0x03, 48000, 1, {0xF8, 0x06, 0x20}},
      {0x0F, 50000, 1, {0x14, 0x08}},  // unknown rate: index 8
  };
  for (const Case& c : cases) {
    WriterRun run(0);
    ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, c.type, c.rate, c.channels)), 0u);
    // One audio frame is enough, since the expected record depends on the creation parameters and
    // not on the frame's content. The video track stays empty.
    ASSERT_EQ(run.Feed(4, true, 0, Unit({0x21}, 50)), 0u);
    auto f = run.Assemble();
    Box esds = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"}, 0);
    if (!esds.found) esds = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"}, 0);
    // The audio trak is the second one.
    Box trak2 = FindBox(f, {"moov", "trak"}, 1);
    ASSERT_TRUE(trak2.found);
    // The first trak is video and has no mp4a entry, and a path always enters the first trak, so
    // the second is cut out and searched by itself.
    std::vector<uint8_t> t(f.begin() + long(trak2.at), f.begin() + long(trak2.at + trak2.size));
    esds = FindBox(t, {"trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"});
    ASSERT_TRUE(esds.found);
    // 03 80 80 80 n ... 04 80 80 80 n ... 05 80 80 80 len asc
    size_t d = esds.body + 4;
    EXPECT_EQ(t[d], 0x03);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(d + 1), t.begin() + long(d + 4)),
              (std::vector<uint8_t>{0x80, 0x80, 0x80}));
    // Steps over the ES descriptor's tag and 4 length bytes, its ID and flags (3), the decoder
    // config's tag and length (5) and that descriptor's 13 fixed bytes, to land on the tag of the
    // decoder specific info.
    size_t dsi = d + 5 + 3 + 5 + 13;
    EXPECT_EQ(t[dsi], 0x05);
    EXPECT_EQ(t[dsi + 4], c.asc.size());
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(dsi + 5), t.begin() + long(dsi + 5 + c.asc.size())), c.asc);
  }
}

TEST(Mp4MuxEntries, AvcCAndLongMpeg4Configuration) {
  {
    WriterRun run(0);
    ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
    ASSERT_EQ(run.Feed(3, true, 0, H264Frame(true)), 0u);
    auto f = run.Assemble();
    Box avcc = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"});
    ASSERT_TRUE(avcc.found);
    // Version 1, then profile, compatibility and level copied from the SPS (0x64, 0x00, 0x1F).
    // 0xFF ends in the bits 11, meaning 4-byte unit lengths, and 0xE1 carries a count of one SPS.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(avcc.body), f.begin() + long(avcc.body + 6)),
              (std::vector<uint8_t>{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1}));
  }
  // A 200-byte configuration needs two-byte descriptor lengths.
  WriterRun run(0);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x10, 0)), 0u);
  // Headers padded to exactly 200 bytes, followed by a VOP of 300. The writer has to cut the frame
  // at the VOP start code: the first part goes into esds, the second is the sample.
  auto head = Unit({0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20}, 200, 0x11);
  auto frame = Cat({head, Unit({0, 0, 1, 0xB6, 0x10}, 300)});
  ASSERT_EQ(run.Feed(3, true, 0, frame), 0u);
  auto f = run.Assemble();
  Box esds = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4v", "esds"});
  ASSERT_TRUE(esds.found);
  // Skips version and flags. Lengths hold 7 bits per byte, with the top bit set while more follow:
  // 0x81 0x61 is 128 + 97 = 225, 0x81 0x58 is 216 and 0x81 0x48 is 200. With two length bytes a
  // descriptor's head takes 3 bytes, which puts the inner ones at d + 6 and d + 22.
  size_t d = esds.body + 4;
  // ES: 3 + (decoder config: 1 + 2 + 13 + (1 + 2 + 200)) + (SL: 3) = 225
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(d), f.begin() + long(d + 3)),
            (std::vector<uint8_t>{0x03, 0x81, 0x61}));
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(d + 6), f.begin() + long(d + 9)),
            (std::vector<uint8_t>{0x04, 0x81, 0x58}));
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(d + 22), f.begin() + long(d + 25)),
            (std::vector<uint8_t>{0x05, 0x81, 0x48}));
  EXPECT_EQ(0, std::memcmp(&f[d + 25], head.data(), 200));
  // The sample starts at the VOP.
  Box stsz = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  // A lone sample has a common size, so the value stands in the size field itself; 300 shows that
  // the 200 header bytes were left out.
  EXPECT_EQ(Be32(f, stsz.body + 4), 300u);
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

// Returns the 23 fixed bytes of hvcC, up to and including the number of arrays. A missing or too
// short box gives an empty vector, so callers should check the size before comparing two results.
std::vector<uint8_t> HvcCHeader(const std::vector<uint8_t>& f) {
  Box b = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"});
  if (!b.found || b.size < 8 + 23) return {};
  return std::vector<uint8_t>(f.begin() + long(b.body), f.begin() + long(b.body + 23));
}

// The expected header comes from ffmpeg's own remux of the same stream, so profile, level and bit
// depth fields are compared without being spelled out here, once for an 8-bit and once for a
// 10-bit stream.
TEST(Mp4MuxEntries, HvcCFollowsTheSequenceParameterSet) {
  ScratchDir dir;
  for (const char* name : {"mp4/hevc_bf0.hevc", "mp4/hevc_main10.hevc"}) {
    SCOPED_TRACE(name);
    std::string ref = dir.file("ref.mp4");
    // ffmpeg tags H.265 in MP4 as hev1 by default; the tag is forced because HvcCHeader looks for
    // hvc1.
    PeerResult r = RunPeer({"ffmpeg", "-v", "error", "-y", "-i", FixturePath(name), "-c", "copy", "-tag:v", "hvc1", ref});
    ASSERT_TRUE(r.ok()) << r.err;
    auto want = HvcCHeader(ReadFileBytes(ref));
    // Without this check two missing boxes would compare as equal.
    ASSERT_EQ(want.size(), 23u);
    auto frames = SplitAnnexB(ReadFileBytes(FixturePath(name)), 0x24);
    WriterRun run(0);
    ASSERT_EQ(run.Create(VideoAudioConfig(0x24, 0)), 0u);
    // Before any parameter set: the arrays are empty.
    {
      std::vector<uint8_t> index;
      // A second writer is used, so asking for a final index before the first frame does not touch
      // `run`.
      WriterRun empty(0);
      ASSERT_EQ(empty.Create(VideoAudioConfig(0x24, 0)), 0u);
      ASSERT_EQ(empty.Index(true, &index), 0u);
      Box b = FindBox(index, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"});
      ASSERT_TRUE(b.found);
      // Three arrays of 3 bytes each: a type byte and a 16-bit count of 0. The type byte is 0x80,
      // marking the array complete, plus the unit type, so 0xA0, 0xA1 and 0xA2 stand for VPS 32,
      // SPS 33 and PPS 34.
      EXPECT_EQ(std::vector<uint8_t>(index.begin() + long(b.body + 22), index.begin() + long(b.at + b.size)),
                (std::vector<uint8_t>{3, 0xA0, 0, 0, 0xA1, 0, 0, 0xA2, 0, 0}));
    }
    ASSERT_EQ(run.Feed(3, true, 0, frames[0].data), 0u);
    auto got = HvcCHeader(run.Assemble());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vt::test
