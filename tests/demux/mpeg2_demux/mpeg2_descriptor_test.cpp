// The maker's private descriptors, built from their written layouts.
#include <gtest/gtest.h>

#include "mpeg2_descriptor.h"
#include "mpeg2_test_util.h"

namespace {

using namespace mpeg2test;

// Builds descriptors byte by byte, has mpeg2_parse_descriptors walk them and checks the fields it
// fills, the number of bytes walked and the faults reported. Targets owns the structures the
// parser writes to and keeps them from one Walk to the next, so a marker, version or stream kind
// held from before can decide how a later descriptor is read. All tests but the last call the
// parser directly; the last sends descriptors inside a stream map through the demuxer and looks
// for them in its output.
Bytes Basic(uint32_t version, uint8_t kind, uint8_t zone, uint8_t length = 14) {
  Bytes b = {0x40, length, 0x5A, 0x56, uint8_t(version >> 8), uint8_t(version),
             0x1A, 0x77, 0xB6, 0xD7, 0xA7, 0xD0, kind, zone, 0xFF, 0xFF};
  // The list above has 16 bytes, 14 plus the tag and length bytes; a length of 10 cuts it to 12.
  b.resize(size_t(length) + 2, 0xFF);
  return b;
}

// Video descriptor with the frame interval `ticks` (23 bits).
Bytes Video(uint32_t ticks, uint8_t b10 = 0x82, uint8_t b11 = 0x41, uint8_t b12 = 0x57) {
  // The interval sits above a low bit that is always 1: 3600 gives 7201, stored as 00 1C 21.
  uint32_t v = (ticks << 1) | 1;
  return {0x42, 14, 0x4D, 0x58, 0x27, 0x64, 0x07, 0x80, 0x04, 0x38, b10, b11, b12,
          uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

struct Targets {
  Mpeg2ProgramInfo program{};
  Mpeg2StreamDetail detail{};
  Mpeg2SpliceInfo splice{};
  Mpeg2ExtraInfo extra{};
  uint32_t frame_field = 0;
  uint8_t track[16] = {};
  ParserErrorSink errors{};
  Reports reports;
  Mpeg2DescriptorTargets t{};
  explicit Targets(uint32_t rules = kMpeg2DescriptorsMpeg2) {
    ParserSetErrorCallBack(&errors, &Reports::Callback, &reports);
    // Both detail slots get the same object, so a test finds the result there whichever one is
    // written. The pointers lead into this Targets; a copy of it would go on writing to the
    // original's fields.
    t = {&program, &detail, &detail, &splice, &extra, &frame_field, track, &errors, rules};
  }
  uint32_t Walk(const Bytes& b) {
    ParserBeginCall(&errors);
    return mpeg2_parse_descriptors(b.data(), uint32_t(b.size()), &t);
  }
};

// The zone byte has its sign in bit 7, hours in bits 6-3 and quarter hours in bits 2-0, and the
// result is in minutes: 0x48 is 9 hours, 540, and 0x84 is minus 4 quarters, -60. The mfi_flag is
// -1 for versions 256 and 257; in the cases from 258 on it is 1 for kind 132 and 0 for 130 and
// 133.
TEST(Mpeg2Descriptors, BasicDescriptor) {
  struct Case {
    uint32_t version;
    uint8_t kind, zone;
    int32_t time_zone, mfi_flag;
  } cases[] = {
      {256, 130, 0x04, 60, -1},  {257, 132, 0x84, -60, -1}, {258, 132, 0x48, 540, 1},
      {258, 130, 0x00, 0, 0},    {259, 133, 0xFF, -(7 + 15 * 4) * 15, 0},
  };
  for (const Case& c : cases) {
    Targets t;
    EXPECT_EQ(t.Walk(Basic(c.version, c.kind, c.zone)), 16u);
    const Mpeg2ProgramInfo& p = t.program;
    EXPECT_EQ(p.flags & kMpeg2ProgramBasicRead, 1u);
    EXPECT_EQ(p.marker, 0x5A56u);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.stream_kind, c.kind);
    EXPECT_EQ(p.time_zone, c.time_zone) << int(c.zone);
    EXPECT_EQ(p.mfi_flag, c.mfi_flag) << c.version << " " << int(c.kind);
    // 2026-07-15 13:45:30.250, as the writer lays it out.
    EXPECT_EQ(std::vector<uint32_t>({p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
              std::vector<uint32_t>({2026, 7, 15, 13, 45, 30, 250}));
  }
  // Shorter than 14: stepped over by its length + 2, nothing taken.
  Targets t;
  EXPECT_EQ(t.Walk(Basic(258, 132, 0, 10)), 12u);
  EXPECT_EQ(t.program.flags, 0u);
  EXPECT_EQ(t.program.version, 0u);
  // Unlike a video or audio descriptor that is too short, this one raises no report.
  EXPECT_TRUE(t.reports.codes.empty());
}

// The rate is 90000 / ticks for 187 to 1530000 ticks; 186 and 1530001 are the first values outside
// and give 25. The two largest 23-bit values are divided again. They can share one expected rate
// because their quotients differ by about one part in 8 million, within the tolerance of
// EXPECT_FLOAT_EQ.
TEST(Mpeg2Descriptors, VideoFrameRate) {
  struct Case {
    uint32_t ticks;
    float rate;
  } cases[] = {
      {3003, 90000.0f / 3003}, {3600, 25.0f},  {0, 25.0f},     {100, 25.0f},    {186, 25.0f},
      {187, 90000.0f / 187},   {1530000, 90000.0f / 1530000}, {1530001, 25.0f}, {0x7FFFFE, 90000.0f / 0x7FFFFF},
      {0x7FFFFF, 90000.0f / 0x7FFFFF},
  };
  for (const Case& c : cases) {
    Targets t;
    t.Walk(Video(c.ticks));
    EXPECT_FLOAT_EQ(t.detail.video.frame_rate, c.rate) << c.ticks;
  }
  Targets t;
  // Basic goes first because the video flags depend on the marker and version it leaves in the
  // program information.
  t.Walk(Cat({Basic(257, 130, 0), Video(3600, 0x82, 0x41, 0x57)}));
  const Mpeg2VideoDetail& v = t.detail.video;
  EXPECT_EQ(v.mark, 0xFFFFFFFFu);
  EXPECT_EQ(v.width, 1920u);
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.field_flag, 1u);   // byte 10 bit 7
  EXPECT_EQ(v.part_count, 0u);   // bits 6-5
  EXPECT_EQ(v.frame_kind, 2u);   // byte 11 bits 7-5
  EXPECT_EQ(t.frame_field, 2u);  // byte 12 bits 5-3
  // ZV, version 257: bit 1 ((byte 11 & 3) = 1), bit 0 (byte 10 bit 4 clear), bit 3 (byte 12 >> 6 = 1).
  EXPECT_EQ(t.program.video_flags, 0x0Bu);
  // With bit 1 set, a later descriptor keeps the larger rate.
  t.Walk(Video(7200, 0x82, 0x41, 0x57));
  // 7200 ticks would be 12.5, less than the 25 already held.
  EXPECT_FLOAT_EQ(t.detail.video.frame_rate, 25.0f);
  // Without the marker and version, no flags.
  Targets plain;
  plain.Walk(Video(3600, 0x8A, 0x41, 0x97));
  EXPECT_EQ(plain.program.video_flags, 0u);
}

TEST(Mpeg2Descriptors, AudioClipSpliceExtraEncryption) {
  Targets t;
  // Sample rate and bit rate are 24-bit fields whose value lies above the two lowest bits:
  // 0x02EE03 >> 2 is 48000 and 0x01F401 >> 2 is 32000. The channel count follows the lowest bit of
  // byte 4, 0x03 giving 2 and 0xFE giving 1.
  t.Walk({0x43, 10, 0, 0, 0x03, 0x02, 0xEE, 0x03, 0x01, 0xF4, 0x01, 0xFF});
  const Mpeg2AudioDetail& a = t.detail.audio;
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.bits_per_sample, 16u);
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.bit_rate, 32000u);
  EXPECT_EQ(a.flag1, 1u);
  EXPECT_EQ(a.flag2, 1u);
  t.Walk({0x43, 10, 0, 0, 0xFE, 0x02, 0xEE, 0x03, 0x01, 0xF4, 0x03, 0xFF});
  EXPECT_EQ(a.channels, 1u);
  EXPECT_EQ(a.flag1, 0u);

  // Clip value 2 is written with its top bit forced: 0x80 | (v >> 8), v & 255.
  t.Walk({0x44, 10, 0x01, 0x02, 0x80 | 0x12, 0x34, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF});
  EXPECT_EQ(t.detail.flags & kMpeg2DetailClipRead, uint32_t(kMpeg2DetailClipRead));
  // The forced top bit is taken off again: 0x92 0x34 reads as 0x1234.
  EXPECT_EQ(std::vector<uint32_t>(t.detail.clip, t.detail.clip + 4),
            std::vector<uint32_t>({0x0102, 0x1234, 0x0506, 0x0708}));

  B splice;
  // The length 22 counts four 32-bit and three 16-bit values; right and bottom have 16 bits where
  // left and top have 32.
  splice.u8(0x47).u8(22).be32(1920).be32(1080).be32(10).be32(20).be16(30).be16(40).be16(0xFFFF);
  t.Walk(splice.b);
  EXPECT_EQ(t.splice.total_width, 1920u);
  EXPECT_EQ(t.splice.total_height, 1080u);
  EXPECT_EQ(t.splice.left, 10u);
  EXPECT_EQ(t.splice.top, 20u);
  EXPECT_EQ(t.splice.right, 30u);
  EXPECT_EQ(t.splice.bottom, 40u);

  t.Walk({0x48, 6, 1, 2, 3, 4, 5, 0xFF});
  EXPECT_EQ(t.extra.present, 1u);
  EXPECT_EQ(std::vector<uint32_t>(t.extra.values, t.extra.values + 5), std::vector<uint32_t>({1, 2, 3, 4, 5}));

  struct Enc {
    uint8_t b4, b5;
    uint32_t type;
  } enc[] = {{0x11, 0x33, 3},  {0x31, 0x33, 19}, {0x00, 0x10, 1}, {0x30, 0x20, 18},
             {0x01, 0x21, 2},  {0x31, 0x21, 18}, {0x01, 0x33, 3}, {0x00, 0x00, 0}, {0x30, 0x40, 0}};
  // In these cases the high digit of b5 gives the type if it is 1 to 3, and a high digit of 3 in
  // b4 adds 16: 0x31, 0x21 is 2 + 16 = 18. Any other b5 gives 0 whatever b4 says. As t is shared,
  // the 0 after a 3 also shows that an old type is overwritten.
  for (const Enc& e : enc) {
    t.Walk({0x80, 6, 0, 1, e.b4, e.b5, 2, 1});
    EXPECT_EQ(t.program.encrypt_type, e.type) << int(e.b4) << " " << int(e.b5);
  }
}

TEST(Mpeg2Descriptors, TrackBytesForMultiTrackStreams) {
  Bytes track = {0x41, 18, 'Z', 'V', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Targets t;
  t.Walk(track);
  // The track descriptor sets this flag by itself; no 0x40 descriptor has been walked.
  EXPECT_EQ(t.program.flags & kMpeg2ProgramBasicRead, 1u);
  EXPECT_EQ(t.track[0], 0);  // stream kind is not 133: nothing copied
  t.program.stream_kind = 133;
  t.Walk(track);
  EXPECT_EQ(Bytes(t.track, t.track + 16), Bytes(track.begin() + 4, track.end()));
  // The RTP rules store the marker and copy nothing.
  Targets rtp(kMpeg2DescriptorsRtp);
  // With kind 133 set, the kind cannot be what prevents the copy.
  rtp.program.stream_kind = 133;
  rtp.Walk({0x41, 4, 'A', 'B', 1, 2});
  EXPECT_EQ(rtp.program.marker, uint32_t('A' << 8 | 'B'));
  EXPECT_EQ(rtp.program.flags, 0u);
  EXPECT_EQ(rtp.track[0], 0);
}

TEST(Mpeg2Descriptors, ShortAndOverlongDescriptors) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t walked;
    uint32_t report;  // 0: none
  } cases[] = {
      {"short video", Cat({{0x42, 13}, Bytes(13, 0)}), 15, 0x800E000Au},
      {"short audio", Cat({{0x43, 9}, Bytes(9, 0)}), 11, 0x800E000Cu},
      {"short clip", Cat({{0x44, 9}, Bytes(9, 0)}), 11, 0x800E000Du},
      {"short splice", Cat({{0x47, 21}, Bytes(21, 0)}), 23, 0x800E000Bu},
      {"short encryption", Cat({{0x80, 5}, Bytes(5, 0)}), 7, 0x800E000Du},
      {"short extra", Cat({{0x48, 5}, Bytes(5, 0)}), 7, 0},
      {"unknown tags stepped over", {0x45, 2, 0, 0, 0x0A, 0, 0x46, 1, 9}, 9, 0},
      {"runs past the loop", {0x0A, 2, 0, 0, 0x42, 14, 0, 0}, 8, 0},
      {"lone tag byte", {0x0A, 0, 0x43}, 3, 0},
  };
  // The short cases are one byte below the lengths accepted in the tests above, and are still
  // stepped over whole: 13 + 2 = 15. Clip and encryption share one report code, so the code alone
  // does not tell them apart. A descriptor that claims more than is left, or a tag without a
  // length byte, ends the walk with all the input counted: 4 + 4 = 8 and 2 + 1 = 3.
  for (const Case& c : cases) {
    Targets t;
    EXPECT_EQ(t.Walk(c.bytes), c.walked) << c.what;
    EXPECT_EQ(t.detail.flags, 0u) << c.what;
    EXPECT_EQ(t.extra.present, 0u) << c.what;
    if (c.report) {
      // This must stop the test on failure, since codes[0] and levels[0] are read next.
      ASSERT_EQ(t.reports.codes.size(), 1u) << c.what;
      EXPECT_EQ(t.reports.codes[0], c.report) << c.what;
      EXPECT_EQ(t.reports.levels[0], 1) << c.what;
    } else {
      EXPECT_TRUE(t.reports.codes.empty()) << c.what;
    }
    // The RTP rules report nothing.
    Targets rtp(kMpeg2DescriptorsRtp);
    rtp.Walk(c.bytes);
    EXPECT_TRUE(rtp.reports.codes.empty()) << c.what;
  }
}

// Descriptors in a stream map reach the program information and the stream
// detail that the output record and the stream information carry.
TEST(Mpeg2Descriptors, ReachTheOutputThroughTheStreamMap) {
  Reader r(kMpeg2SystemPs);
  Bytes audio = {0x43, 10, 0, 0, 0x02, 0x02, 0xEE, 0x03, 0x01, 0xF4, 0x01, 0xFF};
  Bytes clip = {0x44, 10, 0, 1, 0x80, 2, 0, 3, 0, 4, 0xFF, 0xFF};
  Mpeg2DemuxProcessPara p;
  // The basic descriptor goes in the program part of the map, the others with their streams. The
  // map has to come before the packet, whose output record carries what was read from it.
  r.Process(Map(Basic(257, 130, 0), {{0x1B, 0xE0, Cat({Video(3600), clip})}, {0x0F, 0xC0, audio}}), &p);
  EXPECT_EQ(p.flags, 0u);
  r.Process(Pes(0xE0, 0x80, TimeStamp(2, 9000), {0, 0, 1, 9}), &p);
  ASSERT_NE(p.output, nullptr);
  ASSERT_NE(p.output->extended, nullptr);
  EXPECT_EQ(p.output->extended->detail.video.width, 1920u);
  EXPECT_FLOAT_EQ(p.output->extended->detail.video.frame_rate, 25.0f);
  EXPECT_EQ(p.output->extended->detail.clip[1], 2u);
  EXPECT_EQ(p.output->frame_field, 2u);
  // Only a video packet was sent, so the audio values here come from the map alone.
  EXPECT_EQ(p.output->summary->audio_sample_rate, 48000u);
  EXPECT_EQ(p.output->summary->audio_channels, 1u);
  Mpeg2StreamInfo info{};
  ASSERT_EQ(MPEG2Demux_GetStreamInfo(&info, r.handle()), 0u);
  // The entries follow the order of the map, video first, and are indexed below.
  ASSERT_EQ(info.count, 2u);
  EXPECT_EQ(info.program.version, 257u);
  EXPECT_EQ(info.streams[0].detail.video.height, 1080u);
  EXPECT_EQ(info.streams[1].detail.audio.sample_rate, 48000u);
  // A later map clears the clip values before reading the stream's descriptors.
  r.Process(Map(Basic(257, 130, 0), {{0x1B, 0xE0, Video(3600)}}), &p);
  MPEG2Demux_GetStreamInfo(&info, r.handle());
  // The second map names only the video stream, so the audio entry is gone as well.
  ASSERT_EQ(info.count, 1u);
  EXPECT_EQ(info.streams[0].detail.flags, 0u);
  EXPECT_EQ(info.streams[0].detail.clip[1], 0u);
}

}  // namespace
