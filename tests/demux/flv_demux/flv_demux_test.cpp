// The FLV tag reader: the header, each kind of tag, what it refuses (a whole
// refused tag is stepped over and reported), and the frames of an ffmpeg
// file against ffprobe's packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "files.h"
#include "flv_demux.h"
#include "flv_rtmp.h"
#include "peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v, most significant first: Be(1023, 2) gives 03 FF.
Bytes Be(uint32_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

Bytes Tag(uint8_t type, uint32_t time, const Bytes& data) { return vt::test::FlvTagBytes(type, time, data); }

const Bytes kHeader = vt::test::FlvFileHeader();

// Builds the video tag data that carries parameter sets. The count sits in the low bits of the E0
// byte, so two gives E2, and the same SPS is then written that many times so that count and
// content agree. Both kinds of set get a 2-byte length in front.
Bytes AvcRecord(const Bytes& sps, const Bytes& pps, uint8_t sps_count = 1) {
  Bytes r = {0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, uint8_t(0xE0 | sps_count)};
  for (uint8_t i = 0; i < sps_count; ++i) {
    Bytes l = Be(uint32_t(sps.size()), 2);
    r.insert(r.end(), l.begin(), l.end());
    r.insert(r.end(), sps.begin(), sps.end());
  }
  r.push_back(1);
  Bytes l = Be(uint32_t(pps.size()), 2);
  r.insert(r.end(), l.begin(), l.end());
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// Holds one demuxer with the memory it runs in and the error codes it reported. The handle works
// in mem and the callback holds this object's address, so a Reader must not be copied, moved or
// have mem resized once built.
struct Reader {
  std::vector<uint8_t> mem;
  void* h = nullptr;
  std::vector<uint32_t> reports;
  Reader() {
    // The first call fills in dwSize, which has to be known before the memory is allocated and
    // handed to Create.
    FlvDemuxCreatePara cp{};
    EXPECT_EQ(FLVDemux_GetMemSize(&cp), FLVDEMUX_OK);
    mem.resize(cp.dwSize);
    cp.pMem = mem.data();
    EXPECT_EQ(FLVDemux_Create(&cp, &h), FLVDEMUX_OK);
    EXPECT_EQ(FLVDemux_SetErrorCallBack(
                  h, [](ErrorDetail* d, void* u) { static_cast<Reader*>(u)->reports.push_back(d->code); }, this),
              FLVDEMUX_OK);
  }
  // One call over `in` from `at`; advances `at` by what it consumed.
  uint32_t Step(const Bytes& in, size_t* at, FlvDemuxOutput* out = nullptr) {
    // The input is offered from the current position to its end; what the call leaves unread moves
    // the position afterwards.
    FlvDemuxProcessPara p{in.data() + *at, uint32_t(in.size() - *at), 0, nullptr};
    const uint32_t r = FLVDemux_Process(&p, h);
    *at = in.size() - p.dwRemaining;
    // Without an output the caller's struct is zeroed, so a dwKind of 0 means that the call
    // delivered nothing and no old result can be mistaken for a new one.
    if (out) {
      if (p.pstOutput) *out = *p.pstOutput;
      else *out = FlvDemuxOutput{};
    }
    return r;
  }
  // All outputs of `in`, copied.
  std::vector<std::pair<FlvDemuxOutput, Bytes>> All(const Bytes& in) {
    // Payload bytes are copied, so they stay valid after later calls. The pstInfo pointer is
    // copied only as a pointer, so reading it after the loop shows the state left by the last tag.
    std::vector<std::pair<FlvDemuxOutput, Bytes>> out;
    size_t at = 0;
    while (at < in.size()) {
      FlvDemuxOutput o;
      const size_t before = at;
      if (Step(in, &at, &o) != FLVDEMUX_OK) break;
      if (o.dwKind) out.push_back({o, Bytes(o.pData, o.pData + o.dwLength)});
      // An OK that consumes nothing would otherwise repeat forever.
      if (at == before) break;
    }
    return out;
  }
};

TEST(FlvDemux, Header) {
  Reader r;
  size_t at = 0;
  EXPECT_EQ(r.Step(Bytes(kHeader.begin(), kHeader.end() - 1), &at), FLVDEMUX_E_NEED_MORE);
  // The file header is 9 bytes, so three more make twelve, one short of what the reader needs
  // before it judges the header.
  Bytes twelve = kHeader;
  twelve.insert(twelve.end(), {0, 0, 0});
  EXPECT_EQ(r.Step(twelve, &at), FLVDEMUX_E_NEED_MORE) << "fewer than 13 bytes";
  EXPECT_EQ(at, 0u);
  // Byte 3 is the version. With the thirteenth byte in place the answer changes from needing more
  // to not being FLV, yet no error is reported for this case.
  Bytes v2 = twelve;
  v2[3] = 2;
  v2.push_back(0);
  EXPECT_EQ(r.Step(v2, &at), FLVDEMUX_E_NOT_FLV);
  EXPECT_TRUE(r.reports.empty());
  // A wrong signature gives the same result code as the wrong version but also a report, the only
  // one so far.
  Bytes other = v2;
  other[0] = 'G';
  EXPECT_EQ(r.Step(other, &at), FLVDEMUX_E_NOT_FLV);
  EXPECT_EQ(r.reports, (std::vector<uint32_t>{0x80150001}));
  // The header is taken with the tag behind it, and not again.
  Bytes in = kHeader;
  // The tag goes in without its last byte first, to show that header and tag are consumed together
  // or not at all.
  Bytes t = Tag(8, 0, {0x72, 1, 2, 3});
  in.insert(in.end(), t.begin(), t.end() - 1);
  EXPECT_EQ(r.Step(in, &at), FLVDEMUX_E_NEED_MORE);
  EXPECT_EQ(at, 0u) << "an incomplete tag leaves the header unconsumed";
  in.push_back(t.back());
  // 15 is the size of the tag just written: 11 bytes of tag header and 4 of data.
  in.insert(in.end(), {0, 0, 0, 15});
  FlvDemuxOutput o;
  EXPECT_EQ(r.Step(in, &at, &o), FLVDEMUX_OK);
  EXPECT_EQ(at, in.size() - 4) << "the last tag size stays";
  EXPECT_EQ(o.dwCodec, 0x7111u);
  // Four data bytes went in; the first describes the sound and is not part of the payload.
  EXPECT_EQ(o.dwLength, 3u);
}

struct RefusedRow {
  const char* name;
  Bytes tag_data;
  uint8_t type;
};

// Each row puts a bad tag in front of a good one. The bad tag must return OK with no output and
// exactly one report, and the next call must deliver the good tag, recognised by its time of 40.
TEST(FlvDemux, WholeRefusedTagsAreSteppedOverAndReported) {
  const Bytes sps = {0x67, 0x64, 0, 0x1F, 0xAC};
  const Bytes pps = {0x68, 0xEE};
  // The rows fail in different places: counts and sizes in the record, codec and frame type, data
  // too short for its fixed fields, and a unit that claims 9 bytes where 1 is left.
  const RefusedRow kRows[] = {
      {"two SPS in the record", AvcRecord(sps, pps, 2), 9},
      {"SPS of 1023 bytes", AvcRecord(Bytes(1023, 0x67), pps), 9},
      {"FourCC other than hvc1", {0x90, 'a', 'v', '0', '1', 1, 2}, 9},
      {"frame type 3", {0x37, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41}, 9},
      {"codec id 2", {0x12, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41}, 9},
      {"four bytes of video", {0x17, 0x01, 0, 0}, 9},
      {"unit length past the tag", {0x27, 0x01, 0, 0, 0, 0, 0, 0, 9, 0x41}, 9},
      {"AAC without packet type", {0xAF}, 8},
      {"empty audio tag", {}, 8},
  };
  for (const RefusedRow& row : kRows) {
    Reader r;
    Bytes in = kHeader;
    Bytes a = Tag(row.type, 0, row.tag_data);
    Bytes b = Tag(8, 40, {0x72, 9, 9});
    in.insert(in.end(), a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    in.insert(in.end(), {0, 0, 0, 14});
    size_t at = 0;
    FlvDemuxOutput o;
    ASSERT_EQ(r.Step(in, &at, &o), FLVDEMUX_OK) << row.name;
    EXPECT_EQ(o.dwKind, 0u) << row.name;
    EXPECT_EQ(r.reports, (std::vector<uint32_t>{0x80150003})) << row.name;
    // The tag after it comes out.
    ASSERT_EQ(r.Step(in, &at, &o), FLVDEMUX_OK) << row.name;
    EXPECT_EQ(o.dwTimeStamp, 40u) << row.name;
  }
}

TEST(FlvDemux, ParameterSetsFitTheArea) {
  // SPS and PPS behind their 2-byte lengths: 1024 bytes are taken, 1025 refused.
  for (uint32_t total : {1024u, 1025u}) {
    Reader r;
    const Bytes sps(1000, 0x67);
    // The 4 stands for the two 2-byte lengths, so the PPS has 20 bytes in the accepted case and 21
    // in the refused one.
    const Bytes pps(total - 4 - 1000, 0x68);
    Bytes in = kHeader;
    Bytes t = Tag(9, 0, AvcRecord(sps, pps));
    in.insert(in.end(), t.begin(), t.end());
    size_t at = 0;
    FlvDemuxOutput o;
    ASSERT_EQ(r.Step(in, &at, &o), FLVDEMUX_OK);
    if (total == 1024) {
      EXPECT_EQ(o.dwKind, uint32_t(FLVDEMUX_KIND_PARAM_SETS));
      ASSERT_EQ(o.dwLength, 1024u);
      // 03 E8 is 1000, the SPS length: the sets come out with their 2-byte lengths still in front.
      EXPECT_EQ(Bytes(o.pData, o.pData + 3), (Bytes{0x03, 0xE8, 0x67}));
    } else {
      // Too large a record is stepped over like other refused tags, so the call itself still
      // succeeds.
      EXPECT_EQ(o.dwKind, 0u);
    }
  }
}

TEST(FlvDemux, TagsAndWhatTheyGive) {
  Reader r;
  Bytes in = kHeader;
  auto add = [&](uint8_t type, uint32_t time, const Bytes& d) {
    Bytes t = Tag(type, time, d);
    in.insert(in.end(), t.begin(), t.end());
  };
  // 12 10 packs object type 2, sampling index 4 and 2 channels, which is where the 44100 Hz
  // checked below comes from. This tag sets the format and gives no output.
  add(8, 0, {0xAF, 0x00, 0x12, 0x10});                           // AudioSpecificConfig
  // The time needs more than 24 bits: if the extension byte were lost, 16777472 would come out as
  // 256.
  add(8, 0x01000100, {0xAF, 0x01, 0x21, 0x00});                  // extended time stamp
  // FF FF D8 is a signed 24-bit number: 0x1000000 minus 0xFFFFD8 is 40, hence -40.
  add(9, 40, {0x27, 0x01, 0xFF, 0xFF, 0xD8, 0, 0, 0, 2, 0x41, 0x9A});  // composition time -40
  add(9, 80, {0x91, 'h', 'v', 'c', '1', 0, 0, 40, 0, 0, 0, 1, 0x26});   // enhanced coded frames
  add(9, 120, {0xA3, 'h', 'v', 'c', '1', 0, 0, 0, 1, 0x02});            // enhanced, no composition time
  // The last head byte counts 4-byte words after the 4-byte head: 3 words make 16 bytes, exactly
  // this tag. With 4 words the next tag would need 20 bytes and so gives nothing.
  add(0xBF, 160, {0, 7, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});   // private, 3 words
  add(0xBF, 170, {0, 7, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});   // 4 words: more than the tag
  add(0xBF, 180, {0x40, 0x0E, 0, 2, 0, 0, 25, 0x11});                    // device time cut short
  // Device time: 2025-03-14 15:09:26.535.
  add(0xBF, 190, {0x40, 0x0E, 0, 3, 0, 0, 25, 0x37, 0x3C, 0x96, 0x90, 0xB8, 0, 0, 0, 0});
  auto out = r.All(in);
  // Nine tags give five outputs: the audio configuration, the private tag that is too short and
  // both device time tags deliver none.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].first.dwTimeStamp, 16777472u);
  EXPECT_EQ(out[0].first.pstInfo->dwSampleRate, 44100u);
  EXPECT_EQ(out[0].first.pstInfo->dwChannels, 2u);
  EXPECT_EQ(out[0].second, (Bytes{0x21, 0x00}));
  EXPECT_EQ(out[1].first.nCompTime, -40);
  EXPECT_EQ(out[1].first.dwKind, uint32_t(FLVDEMUX_KIND_INTER));
  EXPECT_EQ(out[2].first.dwCodec, 5u);
  EXPECT_EQ(out[2].first.dwKind, uint32_t(FLVDEMUX_KIND_KEY));
  EXPECT_EQ(out[2].first.nCompTime, 40);
  EXPECT_EQ(out[2].second, (Bytes{0, 0, 0, 1, 0x26}));
  EXPECT_EQ(out[3].first.nCompTime, 0);
  EXPECT_EQ(out[3].second, (Bytes{0, 0, 0, 1, 0x02}));
  EXPECT_EQ(out[4].first.dwKind, uint32_t(FLVDEMUX_KIND_PRIVATE));
  EXPECT_EQ(out[4].first.dwLength, 16u);
  EXPECT_EQ(out[4].first.pstInfo->dwPrivateType, 7u);
  // This output comes from the tag at 160, yet the device time arrived at 190; the info is shared
  // and shows the latest state. The year byte 25 gives 2025, and the bits after it, 0011 01110
  // 01111, are month 3, day 14 and hour 15.
  const FlvStreamInfo* info = out[4].first.pstInfo;
  EXPECT_EQ(info->dwYear, 2025u);
  EXPECT_EQ(info->dwMonth, 3u);
  EXPECT_EQ(info->dwDay, 14u);
  EXPECT_EQ(info->dwHour, 15u);
  EXPECT_EQ(info->dwMinute, 9u);
  EXPECT_EQ(info->dwSecond, 26u);
  EXPECT_EQ(info->dwMillisecond, 535u);
}

TEST(FlvDemux, MetadataWalkEndsWhereItCannotStep) {
  Reader r;
  // A property name has a 2-byte length and no type marker, unlike the string values below.
  auto key = [](const char* k) {
    Bytes b = Be(uint32_t(std::strlen(k)), 2);
    b.insert(b.end(), k, k + std::strlen(k));
    return b;
  };
  // A number is the marker 0 and the eight bytes of a double, high byte first. 640 becomes 40 84
  // followed by six zero bytes.
  auto number = [](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Bytes b = {0};
    Bytes be = Be(uint32_t(bits >> 32), 4), lo = Be(uint32_t(bits), 4);
    b.insert(b.end(), be.begin(), be.end());
    b.insert(b.end(), lo.begin(), lo.end());
    return b;
  };
  Bytes d = {2, 0, 10};
  d.insert(d.end(), {'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8, 0, 0, 0, 4});
  // The string and the boolean lie between width and height, so height is found only if both are
  // stepped over by their right size. The object comes before the frame rate, which therefore
  // stays unread.
  for (auto part : {key("width"), number(640), key("encoder"), Bytes{2, 0, 3, 'x', 'y', 'z'}, key("stereo"),
                    Bytes{1, 1}, key("height"), number(480), key("odd"), Bytes{3, 0, 0, 9}, key("framerate"),
                    number(30)}) {
    d.insert(d.end(), part.begin(), part.end());
  }
  Bytes in = kHeader;
  Bytes t = Tag(18, 0, d);
  in.insert(in.end(), t.begin(), t.end());
  // Metadata gives no output of its own; this picture is there to deliver one whose pstInfo can be
  // read.
  Bytes v = Tag(9, 0, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65});
  in.insert(in.end(), v.begin(), v.end());
  auto out = r.All(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first.pstInfo->dwWidth, 640u);
  EXPECT_EQ(out[0].first.pstInfo->dwHeight, 480u);
  EXPECT_EQ(out[0].first.pstInfo->fFrameRate, 0.0f) << "the walk ended at the object";
}

TEST(FlvDemux, FramesOfAnFfmpegFileMatchFfprobe) {
  const std::string path = vt::test::FixturePath("flv/h264_aac.flv");
  const Bytes in = vt::test::ReadFileBytes(path);
  // Each pass compares one kind of stream, with a fresh Reader over the whole file.
  for (const char* stream : {"v", "a"}) {
    vt::test::KeyValues kv;
    ASSERT_TRUE(vt::test::Ffprobe({"-select_streams", stream, "-show_entries", "packet=pts,size,flags"}, path, &kv).ok());
    const auto pts = vt::test::ValuesOf(kv, "pts");
    const auto sizes = vt::test::ValuesOf(kv, "size");
    Reader r;
    std::vector<std::pair<uint32_t, uint32_t>> got;  // presentation time, length
    for (auto& [o, data] : r.All(in)) {
      const bool video = o.dwCodec == 0x100;
      // Drops the other stream's frames and the parameter sets, which ffprobe does not list as
      // packets.
      if ((stream[0] == 'v') != video || o.dwKind == FLVDEMUX_KIND_PARAM_SETS || o.dwCodec == 4) continue;
      // The sum is made in signed 64 bits because the composition time can be negative: 40 with
      // -40 gives 0.
      got.push_back({uint32_t(int64_t(o.dwTimeStamp) + o.nCompTime), o.dwLength});
    }
    // Equal counts are required first, so the loop below cannot index past either list.
    ASSERT_EQ(got.size(), pts.size()) << stream;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, std::stoul(pts[i])) << stream << " packet " << i;
      ASSERT_EQ(got[i].second, std::stoul(sizes[i])) << stream << " packet " << i;
    }
  }
}

}  // namespace
