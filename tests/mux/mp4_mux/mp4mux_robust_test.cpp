// MP4 writer under hostile input, long recordings and very large files:
// every call gives a code or succeeds, refused frames leave no trace, and the
// timing of an hour of audio does not drift.
#include <gtest/gtest.h>

#include <cstring>

#include "es_split.h"
#include "files.h"
#include "mp4_file.h"
#include "peer.h"
#include "writer_harness.h"

namespace vt::test {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// One hostile frame and the code it must get. `out_cap` is a selector and not a byte count; the
// test turns it into a real capacity.
struct Hostile {
  const char* name;
  uint32_t codec;
  std::vector<uint8_t> data;
  uint32_t nal_count;        // 0: no table
  std::vector<uint32_t> nal; // entries
  size_t out_cap;            // 0: ample
  int stamp_step;            // stamp of the hostile frame minus the previous
  uint32_t want;             // expected code; 0xFFFFFFFF: any
};

TEST(Mp4MuxRobust, HostileFramesLeaveTheFileWhole) {
  ScratchDir dir;
  auto h264 = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  auto hevc = SplitAnnexB(ReadFileBytes(FixturePath("mp4/hevc_bf0.hevc")), 0x24);
  auto mp4v = SplitMpeg4(ReadFileBytes(FixturePath("mp4/mpeg4.m4v")));
  // Refers into `h264`, which must stay alive and unchanged while the cases are built.
  const std::vector<uint8_t>& p1 = h264[1].data;
  std::vector<uint8_t> long_sps = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F};
  // A 4-byte start code and a 255-byte unit, 259 bytes in all; resize fills everything after the
  // first 8 bytes with 0x42.
  long_sps.resize(4 + 255, 0x42);
  std::vector<uint8_t> truncated(p1.begin(), p1.begin() + long(p1.size() / 2));
  std::vector<uint8_t> flipped = p1;
  // Flips one bit in every 97th byte, starting at byte 20 so that the beginning of the frame stays
  // intact.
  for (size_t i = 20; i < flipped.size(); i += 97) flipped[i] ^= 0x10;
  const uint32_t any = 0xFFFFFFFFu;
  const Hostile cases[] = {
      {"two zero bytes", 0x1B, Bytes({0, 0}), 0, {}, 0, 40, MP4MUX_E_DATA},
      {"bare start code", 0x1B, Bytes({0, 0, 1}), 0, {}, 0, 40, MP4MUX_E_DATA},
      {"no start code", 0x1B, Bytes({0x41, 0x9A, 0, 0, 1, 0x41}), 0, {}, 0, 40, MP4MUX_E_DATA},
      {"NAL count 65", 0x1B, p1, 65, std::vector<uint32_t>(64, 4), 0, 40, MP4MUX_E_DATA},
      {"NAL count 0xFFFFFFFF", 0x1B, p1, 0xFFFFFFFFu, {}, 0, 40, MP4MUX_E_DATA},
      {"NAL entry past the end", 0x1B, p1, 1, {uint32_t(p1.size() + 1)}, 0, 40, MP4MUX_E_DATA},
      {"NAL entry shorter than its start code", 0x1B, p1, 1, {2}, 0, 40, MP4MUX_E_DATA},
      {"NAL table covering part of the frame", 0x1B, p1, 1, {6}, 0, 40, MP4MUX_OK},
      {"255-byte SPS", 0x1B, long_sps, 0, {}, 0, 40, MP4MUX_E_MISSING},
      {"zero-length H.265 unit", 0x24, Bytes({0, 0, 1, 0, 0, 1, 0x02, 0x01, 0xD0}), 0, {}, 0, 40, MP4MUX_E_DATA},
      {"3-byte MPEG-4 key frame", 0x10, Bytes({0, 0, 1}), 0, {}, 0, 40, MP4MUX_E_DATA},
      {"output capacity 0", 0x1B, p1, 0, {}, 1, 40, MP4MUX_E_OUTPUT},
      {"output capacity 1", 0x1B, p1, 0, {}, 2, 40, MP4MUX_E_OUTPUT},
      {"output capacity exact - 1", 0x1B, p1, 0, {}, 3, 40, MP4MUX_E_OUTPUT},
      {"equal stamp", 0x1B, p1, 0, {}, 0, 0, MP4MUX_OK},
      {"stamp going back", 0x1B, p1, 0, {}, 0, -500, MP4MUX_OK},
      {"stamp jumping by 2^31", 0x1B, p1, 0, {}, 0, int(0x80000000u), MP4MUX_OK},
      {"truncated frame", 0x1B, truncated, 0, {}, 0, 40, any},
      {"bit-flipped frame", 0x1B, flipped, 0, {}, 0, 40, any},
  };
  // A fresh writer per case and mode, so one case can't hide or cause the outcome of another.
  for (uint32_t mode : {0u, 1u}) {
    for (const Hostile& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode ? " (front index)" : " (end index)"));
      const auto& stream = c.codec == 0x1B ? h264 : c.codec == 0x24 ? hevc : mp4v;
      WriterRun run(mode);
      ASSERT_EQ(run.Create(VideoAudioConfig(c.codec, 0)), 0u);
      // A good key frame comes first, so the writer already has its parameter sets and the hostile
      // frame is judged on its own.
      ASSERT_EQ(run.Feed(3, true, 0, stream[0].data), 0u);
      NalSizeTable nal{};
      nal.nCount = c.nal_count;
      // The count keeps its hostile value while the copy stops at 64 entries. For "NAL count 65"
      // all 64 slots hold 4 and nCount says 65.
      for (size_t i = 0; i < c.nal.size() && i < 64; ++i) nal.anSize[i] = c.nal[i];
      // Capacities 1..3 stand for 0, 1 and one byte short of what the frame needs.
      size_t exact = 0;
      // Each unit is stored with a 4-byte length in place of its start code, so a frame with a
      // single 996-byte unit needs 1000 bytes.
      for (auto& u : NalPayloads(c.data)) exact += 4 + u.size();
      size_t cap = c.out_cap == 0 ? 0 : c.out_cap == 1 ? 0 : c.out_cap == 2 ? 1 : exact - 1;
      // One byte more than the capacity keeps the vector non-empty when the capacity is 0.
      std::vector<uint8_t> sink(cap + 1);
      uint32_t stamp = uint32_t(int64_t(40) + c.stamp_step);
      uint32_t rc;
      if (c.out_cap) {
        Mp4MuxFramePara fp{};
        fp.dwFrameType = 1;
        fp.dwKey = c.codec == 0x10;
        fp.dwTimeStamp = stamp;
        fp.dwFrameInterval = 40;
        fp.pData = c.data.data();
        fp.dwDataLen = uint32_t(c.data.size());
        // Capacity 0 is passed together with a null buffer.
        fp.pOut = cap ? sink.data() : nullptr;
        fp.dwOutCap = uint32_t(cap);
        rc = process(run.handle(), &fp, nullptr);
      } else {
        rc = run.Feed(1, c.codec == 0x10, stamp, c.data.data(), c.data.size(), 40, c.nal_count ? &nal : nullptr);
      }
      // Damaged payloads may be taken or refused; for those rows just the packet count and, after
      // a refusal, the decoding are checked.
      if (c.want != any) {
        EXPECT_EQ(rc, c.want);
      }
      // Counts the opening key frame, plus the hostile one if it was taken. With the three frames
      // that follow, the file must hold 4 packets after a refusal and 5 after an acceptance.
      int accepted = 1 + (rc == 0);
      // The writer goes on as if a refused frame had never come.
      for (size_t i = 1; i < 4 && i < stream.size(); ++i) {
        // Stamps continue from the hostile frame's stamp even if it was refused, so a refusal also
        // leaves a gap in time that the writer has to bridge.
        ASSERT_EQ(run.Feed(1, false, stamp + uint32_t(i) * 40, stream[i].data), 0u);
        accepted++;
      }
      auto file = run.Assemble();
      ASSERT_FALSE(file.empty());
      std::string path = dir.file("robust.mp4");
      WriteFileBytes(path, file.data(), file.size());
      ProbedStream v = Probe(path, "v");
      EXPECT_EQ(v.packets, accepted);
      // An accepted frame may itself be damaged and make the decoder complain, so clean decoding
      // is demanded only after a refusal.
      if (rc != 0) {
        EXPECT_EQ(DecodeErrors(path), "");
      }
    }
  }
}

TEST(Mp4MuxRobust, ChangingG711LengthsAreWrittenWhole) {
  ScratchDir dir;
  auto pcm = ReadFileBytes(FixturePath("mp4/g711a.alaw"));
  WriterRun run(0);
  ASSERT_EQ(run.Create(VideoAudioConfig(0, 0x90, 8000)), 0u);
  // The lengths add up to 1601 bytes a round, so 12 rounds read 19212 bytes; the fixture must be
  // at least that long, as the pointer below is not checked against its end.
  const size_t lengths[] = {160, 161, 320, 80, 160, 161, 159, 400};
  size_t at = 0, samples = 0;
  uint32_t ms = 0;
  for (int round = 0; round < 12; ++round) {
    for (size_t n : lengths) {
      ASSERT_EQ(run.Feed(4, false, ms, pcm.data() + at, n), 0u);
      at += n;
      samples += n;
      // Whole milliseconds drop the remainder: 161 samples count as 20 ms and 159 as 19. A round
      // advances the stamps by 199 ms for 200.125 ms of sound, and the writer must still keep all
      // samples.
      ms += uint32_t(n / 8);
    }
  }
  auto file = run.Assemble();
  std::string path = dir.file("g711.mp4");
  WriteFileBytes(path, file.data(), file.size());
  EXPECT_EQ(DecodeErrors(path), "");
  // Every byte fed is a sample of the file.
  PeerResult r = RunPeer({"ffmpeg", "-v", "error", "-i", path, "-f", "alaw", "-"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out.size(), samples);
  EXPECT_EQ(0, std::memcmp(r.out.data(), pcm.data(), samples));
}

// The sum of a track's stts entries.
uint64_t SttsSum(const std::vector<uint8_t>& f, size_t trak) {
  Box t = FindBox(f, {"moov", "trak"}, trak);
  // FindBox can't descend into the n-th trak, so the trak is copied out and searched as a file of
  // its own. If it is missing the copy is empty, the reads give 0 and so does the sum.
  std::vector<uint8_t> sub(f.begin() + long(t.at), f.begin() + long(t.at + t.size));
  Box stts = FindBox(sub, {"trak", "mdia", "minf", "stbl", "stts"});
  uint64_t sum = 0;
  uint32_t n = Be32(sub, stts.body + 4);
  // Entries of 8 bytes, a sample count then a duration, start behind the version word and the
  // entry count. An entry of 3 samples lasting 40 adds 120.
  for (uint32_t i = 0; i < n; ++i) sum += uint64_t(Be32(sub, stts.body + 8 + 8 * i)) * Be32(sub, stts.body + 12 + 8 * i);
  return sum;
}

// Feeds an hour of frames with stamps cut to whole milliseconds and checks the track's total
// length. At 44100 Hz that is 155039 frames, so an error of a single sample per frame would
// already add up to about 3.5 s.
TEST(Mp4MuxRobust, NoDriftOverAnHour) {
  struct Case {
    const char* fixture;
    uint32_t type, rate, frame_samples;
  } cases[] = {
      {"mp4/aac_8000.adts", 0x0F, 8000, 1024},   {"mp4/aac_16000.adts", 0x0F, 16000, 1024},
      {"mp4/aac_44100.adts", 0x0F, 44100, 1024}, {"mp4/aac_48000.adts", 0x0F, 48000, 1024},
      {"mp4/g711a.alaw", 0x90, 8000, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto es = ReadFileBytes(FixturePath(c.fixture));
    std::vector<EsFrame> frames = c.type == 0x0F ? SplitAdts(es) : SplitFixed(es, 160);
    if (c.type == 0x0F) {
      for (auto& f : frames) f.data.erase(f.data.begin(), f.data.begin() + 7);
    }
    WriterRun run(0);
    run.set_keep(false);
    ASSERT_EQ(run.Create(VideoAudioConfig(0, c.type, c.rate)), 0u);
    const uint64_t count = uint64_t(3600) * c.rate / c.frame_samples;
    uint32_t last = 0;
    for (uint64_t n = 0; n < count; ++n) {
      // Each stamp is computed from the frame number, so the cut never accumulates. At 44100 Hz
      // the stamps run 0, 23, 46, 69, 92, 116: steps of 23 or 24 ms for a frame of 23.22 ms.
      last = uint32_t(n * c.frame_samples * 1000 / c.rate);  // start of the frame in whole ms
      // The short fixture is repeated; the content doesn't matter here, as nothing is decoded.
      const auto& f = frames[n % frames.size()].data;
      ASSERT_EQ(run.Feed(4, false, last, f.data(), f.size(), 0), 0u);
    }
    std::vector<uint8_t> index;
    ASSERT_EQ(run.Index(true, &index), 0u);
    Box mdhd = FindBox(index, {"moov", "trak", "mdia", "mdhd"});
    // In a version 0 mdhd the duration follows version and flags, two times and the timescale, 4
    // bytes each. It is counted in samples here, as the conversion below divides by the rate.
    const uint64_t duration = Be32(index, mdhd.body + 16);
    EXPECT_EQ(duration, SttsSum(index, 0));
    // The last frame's start plus its own length. The 1 ms tolerance covers the cut in `last`.
    const double span_ms = last + 1000.0 * c.frame_samples / c.rate;
    EXPECT_NEAR(1000.0 * double(duration) / c.rate, span_ms, 1.0);
  }
}

TEST(Mp4MuxRobust, TenMinutesAt44100KeepWholeFrames) {
  ScratchDir dir;
  auto frames = SplitAdts(ReadFileBytes(FixturePath("mp4/aac_44100.adts")));
  for (auto& f : frames) f.data.erase(f.data.begin(), f.data.begin() + 7);
  WriterRun run(1);
  ASSERT_EQ(run.Create(VideoAudioConfig(0, 0x0F, 44100)), 0u);
  // 25839 whole frames; the division drops the partial one.
  const uint64_t count = 600ull * 44100 / 1024;
  for (uint64_t n = 0; n < count; ++n) {
    const auto& f = frames[n % frames.size()].data;
    ASSERT_EQ(run.Feed(4, false, uint32_t(n * 1024 * 1000 / 44100), f.data(), f.size(), 0), 0u);
  }
  auto file = run.Assemble();
  std::string path = dir.file("long.mp4");
  WriteFileBytes(path, file.data(), file.size());
  ProbedStream a = Probe(path, "a");
  EXPECT_EQ(a.packets, int(count));
  // 44 samples are about 1 ms at 44100 Hz, the resolution of the stamps that were fed.
  EXPECT_NEAR(double(a.duration_ts), double(count * 1024), 44.0);
}

TEST(Mp4MuxRobust, FrontIndexPast4GiB) {
  WriterRun run(1);
  run.set_keep(false);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  // One unit fills the whole frame: the 0x33 filler forms no further start code, and the 4-byte
  // start code gives way to a 4-byte length, so the sample is as large as the frame.
  std::vector<uint8_t> frame(32u << 20, 0x33);
  const uint8_t head[] = {0, 0, 0, 1, 0x65};
  std::memcpy(frame.data(), head, sizeof head);
  const int frames = 130;  // 130 x 32 MiB > 4 GiB
  for (int i = 0; i < frames; ++i) ASSERT_EQ(run.Feed(i == 0 ? 3 : 1, i == 0, uint32_t(i) * 40, frame), 0u);
  std::vector<uint8_t> index;
  ASSERT_EQ(run.Index(true, &index), 0u);
  const uint64_t samples = uint64_t(frames) * frame.size();
  ASSERT_GE(index.size(), 16u);
  // The index handed back ends with the mdat header in its 16-byte form: a size field of 1, the
  // type, then the 64-bit size, which includes the header itself.
  const size_t h = index.size() - 16;
  EXPECT_EQ(Be32(index, h), 1u);
  EXPECT_EQ(std::string(index.begin() + long(h) + 4, index.begin() + long(h) + 8), "mdat");
  EXPECT_EQ(Be64(index, h + 8), samples + 16);
  Box co64 = FindBox(index, {"moov", "trak", "mdia", "minf", "stbl", "co64"});
  // One chunk per frame is expected, so the offsets advance by the frame size from the end of the
  // index. Frames 128 and 129 start beyond 4 GiB, where a 32-bit offset would have wrapped.
  ASSERT_EQ(Be32(index, co64.body + 4), uint32_t(frames));
  for (int i = 0; i < frames; ++i)
    ASSERT_EQ(Be64(index, co64.body + 8 + 8 * size_t(i)), index.size() + uint64_t(i) * frame.size());
}

TEST(Mp4MuxRobust, TinyIndexBufferIsRetried) {
  WriterRun run(1, 4096);
  ASSERT_EQ(run.Create(VideoAudioConfig(0x1B, 0)), 0u);
  auto frames = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  ASSERT_EQ(run.Feed(3, true, 0, frames[0].data), 0u);
  uint8_t tiny[16];
  Mp4MuxIndexBuf ib{tiny, sizeof tiny, 0, 0, 0, 0, 0};
  // The failed call must leave the writer usable: the request below repeats it with a proper
  // buffer and gets an index that fills the whole reserved area.
  EXPECT_EQ(MP4MUX_BuildIndex(run.handle(), &ib), MP4MUX_E_MEMORY);
  std::vector<uint8_t> index;
  ASSERT_EQ(run.Index(false, &index), 0u);
  EXPECT_EQ(index.size(), 4096u);
}

}  // namespace
}  // namespace vt::test
