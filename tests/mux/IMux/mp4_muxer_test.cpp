// MP4 targets through IMux: files assembled as the mux manager lays them out
// (index last for 5, first for 11, written over the reserved area for 14),
// read back by ffprobe and ffmpeg; the muxer's own cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bitstream/start_code.h"
#include "es_split.h"
#include "files.h"
#include "imux.h"
#include "mp4_file.h"
#include "mp4_muxer.h"
#include "mp4_para.h"
#include "peer.h"
#include "veltrane.h"

namespace vt::test {
namespace {

MuxFramePara BasePara(uint32_t target, uint32_t video, uint32_t audio, uint32_t rate = 48000) {
  return Mp4Para(target, video, audio, rate);
}

// One IMux handle writing one MP4 file in memory.
class ImuxFile {
 public:
  explicit ImuxFile(uint32_t target) : target_(target), h_(IMUX_Create()) {}
  ~ImuxFile() { IMUX_Destroy(h_); }
  void* handle() const { return h_; }

  // Feeds one frame and appends everything IMux hands out to file_. The parameters come by value,
  // so the caller can reuse its own set for the next frame.
  uint32_t Input(MuxFramePara p, const std::vector<uint8_t>& frame, MuxFrameExtra* extra = nullptr) {
    buf_ = frame;
    buf_.resize(frame.size() + 64);  // room behind the data, as the manager gives
    OutData d{buf_.data(), uint32_t(frame.size())};
    uint32_t rc = IMUX_InputData_Ex(h_, &p, extra, &d);
    if (rc != IMUX_OK) return rc;
    // Sums all pieces of this input, while last_type_ keeps the type of the last one. A refused
    // input returns earlier and leaves both as they were.
    last_out_ = 0;
    MuxOutputInfo info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      OutData out{};
      if (IMUX_OutputData(h_, &info, &out) != IMUX_OK) break;
      file_.insert(file_.end(), out.pData, out.pData + out.nDataLen);
      last_out_ += out.nDataLen;
      last_type_ = info.dwDataType;
    }
    return rc;
  }
  // Takes the index and places it; false when none came.
  uint32_t Index() {
    OutData idx{};
    uint32_t rc = IMUX_GetIndex(h_, &idx);
    // OK with no bytes means that there is no index to place, and the file stays as it is.
    if (rc != IMUX_OK || idx.nDataLen == 0) return rc;
    // Appending and inserting change the file's length, so with these two targets the index is
    // taken once, at the end. The reserved area is overwritten in place, which lets that index be
    // taken again and again as the file grows.
    if (target_ == IMUX_TARGET_MP4) {
      file_.insert(file_.end(), idx.pData, idx.pData + idx.nDataLen);
    } else if (target_ == IMUX_TARGET_MP4_FRONT_INDEX) {
      file_.insert(file_.begin(), idx.pData, idx.pData + idx.nDataLen);
    } else {
      if (file_.size() < idx.nDataLen) file_.resize(idx.nDataLen);
      std::memcpy(file_.data(), idx.pData, idx.nDataLen);
    }
    return rc;
  }
  std::vector<uint8_t>& file() { return file_; }
  size_t last_out() const { return last_out_; }
  uint32_t last_type() const { return last_type_; }

 private:
  uint32_t target_;
  void* h_;
  std::vector<uint8_t> buf_, file_;
  size_t last_out_ = 0;
  uint32_t last_type_ = 0;
};

// One pair of sources, run against each of the three targets. With field_b set, pts still supplies
// the stamps that the finished file is compared with.
struct Stream {
  const char* name;
  const char* video;
  uint32_t codec;
  const char* pts;  // decode-order stamps of a B-frame stream
  bool field_b;     // stamps from frame numbers
  const char* audio;
};

class Mp4MuxerPeer : public ::testing::TestWithParam<std::tuple<Stream, uint32_t>> {};

// Feeds both streams in time order, places the index as the target asks, and compares what ffprobe
// and ffmpeg read with the source: packet counts, presentation stamps and decoded pictures.
TEST_P(Mp4MuxerPeer, TargetFileReadsBack) {
  const Stream& s = std::get<0>(GetParam());
  const uint32_t target = std::get<1>(GetParam());
  ScratchDir dir;
  const std::string raw = FixturePath(std::string("mp4/") + s.video);
  auto video = SplitAnnexB(ReadFileBytes(raw), s.codec == VIDEO_H264 ? 0x1B : 0x24);
  if (s.pts) {
    ASSERT_TRUE(ApplyPts(&video, FixturePath(std::string("mp4/") + s.pts)));
  }
  uint32_t rate = 0;
  auto audio = SplitAdts(ReadFileBytes(FixturePath(std::string("mp4/") + s.audio)), &rate);

  ImuxFile out(target);
  MuxFramePara base = BasePara(target, s.codec, AUDIO_AAC, rate);
  base.wPicFieldB = s.field_b ? 1 : 0;
  const uint32_t first_pts = video.front().pts_ms;
  size_t vi = 0, ai = 0;
  std::string path = dir.file("out.mp4");
  while (vi < video.size() || ai < audio.size()) {
    // Audio follows the video's decode order closely enough by stamp.
    bool take_video = vi < video.size() && (ai >= audio.size() || vi * 40 <= audio[ai].pts_ms);
    MuxFramePara p = base;
    if (take_video) {
      const EsFrame& f = video[vi];
      // A frame counts as B when its stamp is below that of the frame before it in decode order:
      // stamps 0, 120, 40 make 120 a P-frame and 40 a B-frame. The first frame is compared with 0
      // and so cannot become one.
      p.dwFrameType = f.key ? FRAME_TYPE_I : (f.pts_ms < (vi ? video[vi - 1].pts_ms : 0) ? FRAME_TYPE_B : FRAME_TYPE_P);
      p.dwTimeStamp = 1000 + f.pts_ms;
      p.dwFrameNum = uint32_t(vi);
      ASSERT_EQ(out.Input(p, f.data), IMUX_OK) << "video " << vi;
      ++vi;
      // With a reserved area the file has to be playable while it is still being written, so the
      // index is refreshed and the file decoded at each later key frame. vi has already moved on,
      // hence vi > 1 leaves out the first.
      if (target == IMUX_TARGET_MP4_RESERVED_INDEX && f.key && vi > 1) {
        ASSERT_EQ(out.Index(), IMUX_OK);
        WriteFileBytes(path, out.file().data(), out.file().size());
        ASSERT_EQ(DecodeErrors(path), "") << "after video frame " << vi;
      }
    } else {
      p.dwFrameType = FRAME_TYPE_AUDIO;
      p.dwTimeStamp = 1000 + audio[ai].pts_ms;
      ASSERT_EQ(out.Input(p, audio[ai].data), IMUX_OK) << "audio " << ai;
      ++ai;
    }
  }
  ASSERT_EQ(IMUX_SetStreamEnd(out.handle()), IMUX_OK);
  ASSERT_EQ(out.Index(), IMUX_OK);
  ASSERT_TRUE(WriteFileBytes(path, out.file().data(), out.file().size()));

  auto top = TopLevel(out.file());
  // A box that is missing gets the position past the end, so a file without a moov fails the order
  // check below.
  auto pos = [&](const char* t) { return std::find(top.begin(), top.end(), t) - top.begin(); };
  if (target == IMUX_TARGET_MP4) {
    EXPECT_EQ(top.back(), "moov");
  } else {
    EXPECT_LT(pos("moov"), pos("mdat"));
  }
  EXPECT_EQ(DecodeErrors(path), "");
  ProbedStream v = Probe(path, "v");
  // Asserted rather than expected, because the loop below indexes v.pts by the source's frame
  // count.
  ASSERT_EQ(v.packets, int(video.size()));
  // Presentation stamps, relative to the first frame, are the source's.
  for (size_t i = 0; i < video.size(); ++i)
    ASSERT_EQ(v.pts[i] - v.pts[0], int64_t(video[i].pts_ms) - first_pts) << "frame " << i;
  EXPECT_EQ(FrameMd5(path, "v"), FrameMd5(raw, "v"));
  ProbedStream a = Probe(path, "a");
  EXPECT_EQ(a.packets, int(audio.size()));
}

// Each B-frame source appears twice, once timed by stamps and once by frame numbers, and both ways
// must give the same presentation times. The audio files vary the sample rate.
const Stream kStreams[] = {
    {"h264", "h264_bf0.h264", VIDEO_H264, nullptr, false, "aac_48000.adts"},
    {"h264_b_stamps", "h264_bf2.h264", VIDEO_H264, "h264_bf2.pts", false, "aac_44100.adts"},
    {"h264_b_numbers", "h264_bf2.h264", VIDEO_H264, "h264_bf2.pts", true, "aac_48000.adts"},
    {"hevc_b_stamps", "hevc_bf3.hevc", VIDEO_H265, "hevc_bf3.pts", false, "aac_16000.adts"},
    {"hevc_b_numbers", "hevc_bf3.hevc", VIDEO_H265, "hevc_bf3.pts", true, "aac_8000.adts"},
};

INSTANTIATE_TEST_SUITE_P(All, Mp4MuxerPeer,
                         ::testing::Combine(::testing::ValuesIn(kStreams),
                                            ::testing::Values(IMUX_TARGET_MP4, IMUX_TARGET_MP4_FRONT_INDEX,
                                                              IMUX_TARGET_MP4_RESERVED_INDEX)),
                         [](const auto& info) {
                           // The target's number behind the stream's name keeps the 15
                           // combinations apart, as in h264_5 and h264_11.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

std::vector<uint8_t> FirstIdr() {
  auto frames = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  return frames.front().data;
}

// The frame comes with its ADTS header, 7 bytes in this fixture. An index beyond the fixture
// throws instead of reading past the end.
std::vector<uint8_t> AdtsFrame(size_t i) {
  auto frames = SplitAdts(ReadFileBytes(FixturePath("mp4/aac_48000.adts")));
  return frames.at(i).data;
}

// Drives CMP4Muxer directly, without an IMux handle, to see its sizes. No size for the reserved
// area is set here, so the default applies.
TEST(Mp4Muxer, ReservedAreaDefaultsTo2MiB) {
  vt::imux::CMP4Muxer m(IMUX_TARGET_MP4_RESERVED_INDEX);
  MuxFramePara p = BasePara(IMUX_TARGET_MP4_RESERVED_INDEX, VIDEO_H264, 0);
  p.dwFrameType = FRAME_TYPE_I;
  auto f = FirstIdr();
  ASSERT_EQ(m.InputData(&p, nullptr, f.data(), uint32_t(f.size())), IMUX_OK);
  EXPECT_EQ(m.reserved_size(), 0x200000u);
  EXPECT_EQ(m.output_capacity(), 0x400000u);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  MuxOutputInfo info{};
  ASSERT_EQ(m.GetOutputData(&info, &out, &len), IMUX_OK);
  // The first piece carries the whole reserved area as well as the frame, so it must be longer
  // than 2 MiB. The input yields one piece, and a second call has nothing ready.
  EXPECT_GT(len, 0x200000u);
  EXPECT_EQ(m.GetOutputData(&info, &out, &len), IMUX_E_NOT_READY);
  ASSERT_EQ(m.GetIndex(&out, &len), IMUX_OK);
  // The index is as long as the area it replaces, so writing it at the start of the file covers
  // that area exactly and leaves the media behind it in place.
  EXPECT_EQ(len, 0x200000u);
}

// The track's picture: the size after the stream's own cropping when the
// container gives no crop rectangle, else the picture size as given.
TEST(Mp4Muxer, PictureSizeIsTheSizeAfterTheStreamsCropping) {
  struct Case {
    const char* what;
    uint16_t display_w, display_h;
    bool crop_rect;
    uint32_t want_w, want_h;
  } cases[] = {
      {"no cropping known", 0, 0, false, 320, 240},
      {"cropped by the parameter sets", 320, 232, false, 320, 232},
      {"a crop rectangle from the container", 320, 232, true, 320, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImuxFile out(IMUX_TARGET_MP4);
    MuxFramePara p = BasePara(IMUX_TARGET_MP4, VIDEO_H264, 0);
    p.dwFrameType = FRAME_TYPE_I;
    p.wDisplayWidth = c.display_w;
    p.wDisplayHeight = c.display_h;
    // The rectangle's height of 200 differs from both the coded 240 and the display height of 232,
    // so the result tells which of the three sizes was used.
    uint16_t rect[4] = {0, 0, 320, 200};
    if (c.crop_rect) p.pCrop = rect;
    ASSERT_EQ(out.Input(p, FirstIdr()), IMUX_OK);
    ASSERT_EQ(IMUX_SetStreamEnd(out.handle()), IMUX_OK);
    ASSERT_EQ(out.Index(), IMUX_OK);
    const auto& f = out.file();
    const Box tkhd = FindBox(f, {"moov", "trak", "tkhd"});
    ASSERT_TRUE(tkhd.found);
    // In a version 0 tkhd the width follows 76 bytes of fixed fields and the height comes 4 bytes
    // later. Both are 16.16 fixed point, so the shift keeps the whole pixels.
    EXPECT_EQ(Be32(f, tkhd.body + 76) >> 16, c.want_w);
    EXPECT_EQ(Be32(f, tkhd.body + 80) >> 16, c.want_h);
    const Box avc1 = FindBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
    ASSERT_TRUE(avc1.found);
    // stsd: version and count, then the avc1 entry whose width follows 8 + 24 bytes.
    const size_t entry = avc1.body + 8;
    EXPECT_EQ((uint32_t(f[entry + 32]) << 8) | f[entry + 33], c.want_w);
    EXPECT_EQ((uint32_t(f[entry + 34]) << 8) | f[entry + 35], c.want_h);
  }
}

TEST(Mp4Muxer, IndexOptionAndRestartAfterStreamEnd) {
  ImuxFile out(IMUX_TARGET_MP4);
  MuxFramePara p = BasePara(IMUX_TARGET_MP4, VIDEO_H264, 0);
  p.dwFrameType = FRAME_TYPE_I;
  auto f = FirstIdr();
  ASSERT_EQ(out.Input(p, f), IMUX_OK);
  std::vector<uint8_t> first(out.file().begin(), out.file().begin() + 8);
  EXPECT_EQ(std::string(first.begin() + 4, first.end()), "ftyp");
  ASSERT_EQ(IMUX_SetStreamEnd(out.handle()), IMUX_OK);
  OutData idx{};
  ASSERT_EQ(IMUX_GetIndex(out.handle(), &idx), IMUX_OK);
  EXPECT_GT(idx.nDataLen, 0u);
  // The index was taken after the end: the next frame starts a new file.
  size_t before = out.file().size();
  // The second frame is stamped 40 and goes to the same handle; its output must begin with a new
  // ftyp, found 4 bytes behind the old end of the collected bytes.
  p.dwTimeStamp = 40;
  ASSERT_EQ(out.Input(p, f), IMUX_OK);
  EXPECT_EQ(std::string(out.file().begin() + long(before) + 4, out.file().begin() + long(before) + 8), "ftyp");

  ImuxFile quiet(IMUX_TARGET_MP4);
  ASSERT_EQ(IMUX_SetOption(quiet.handle(), IMUX_OPTION_MP4_INDEX_TOGGLE), IMUX_OK);
  ASSERT_EQ(quiet.Input(p, f), IMUX_OK);
  // Filled with a bogus pointer and length beforehand, so the checks below pass only if the call
  // itself clears both.
  OutData none{reinterpret_cast<uint8_t*>(1), 5};
  EXPECT_EQ(IMUX_GetIndex(quiet.handle(), &none), IMUX_OK);
  EXPECT_EQ(none.nDataLen, 0u);
  EXPECT_EQ(none.pData, nullptr);
}

TEST(Mp4Muxer, FrameCases) {
  ScratchDir dir;
  auto idr = FirstIdr();
  std::vector<uint8_t> big = idr;
  // A 6-MiB I-frame: the slice grows with filler bytes inside its unit.
  big.resize(6 << 20, 0x5A);
  struct Case {
    // Each case gets a fresh handle and gives one frame as its first input. The 6-byte AAC frame
    // is one byte short of the smallest ADTS header, which takes 7 bytes.
    const char* name;
    uint32_t frame_type;
    std::vector<uint8_t> data;
    uint32_t want;
    uint32_t out_type;  // data type of the output, 0 for none
  } cases[] = {
      {"6-byte AAC", FRAME_TYPE_AUDIO, {0xFF, 0xF1, 0x4C, 0x40, 0x00, 0xBF}, IMUX_E_PARA, 0},
      {"private before the first I-frame", FRAME_TYPE_PRIVATE, std::vector<uint8_t>(40, 0x11), IMUX_OK,
       MUX_OUTPUT_PRIVATE},
      {"6-MiB I-frame", FRAME_TYPE_I, big, IMUX_OK, MUX_OUTPUT_VIDEO},
      {"unknown frame type", 0x7777, idr, IMUX_E_SUPPORT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuxFile out(IMUX_TARGET_MP4);
    ASSERT_EQ(IMUX_SetOption(out.handle(), IMUX_OPTION_MP4_PRIVATE_TRACK), IMUX_OK);
    MuxFramePara p = BasePara(IMUX_TARGET_MP4, VIDEO_H264, AUDIO_AAC);
    p.dwPrivateCodec = CODEC_PRIVATE;
    p.dwPrivateType = 7;
    p.dwFrameType = c.frame_type;
    p.dwTimeStamp = 500;
    EXPECT_EQ(out.Input(p, c.data), c.want);
    if (c.out_type) {
      EXPECT_EQ(out.last_type(), c.out_type);
      // Strictly greater, since the first output also carries the file's head and box bytes in
      // front of the sample.
      EXPECT_GT(out.last_out(), c.data.size());
    }
  }
}

TEST(Mp4Muxer, AdtsHeadersAndPackedFrames) {
  ScratchDir dir;
  // Three ADTS frames in one input, the second with a CRC (9-byte header).
  auto a0 = AdtsFrame(0), a1 = AdtsFrame(1), a2 = AdtsFrame(2);
  std::vector<uint8_t> crc = a1;
  // A cleared lowest bit of byte 1 announces a CRC, whose two bytes go in right behind the 7-byte
  // header. The frame length counts the header too, so it has to be rewritten for the longer
  // frame.
  crc[1] &= 0xFE;  // protection_absent 0
  crc.insert(crc.begin() + 7, {0x12, 0x34});
  size_t n = crc.size();
  // The 13-bit length is spread over the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
  // byte 5. A length of 300 gives 0, 37 and 0x80; the other bits of bytes 3 and 5 are kept.
  crc[3] = uint8_t((crc[3] & 0xFC) | ((n >> 11) & 3));
  crc[4] = uint8_t(n >> 3);
  crc[5] = uint8_t((crc[5] & 0x1F) | ((n & 7) << 5));
  std::vector<uint8_t> packed = a0;
  packed.insert(packed.end(), crc.begin(), crc.end());
  packed.insert(packed.end(), a2.begin(), a2.end());

  ImuxFile out(IMUX_TARGET_MP4);
  MuxFramePara p = BasePara(IMUX_TARGET_MP4, VIDEO_H264, AUDIO_AAC);
  p.dwFrameType = FRAME_TYPE_I;
  ASSERT_EQ(out.Input(p, FirstIdr()), IMUX_OK);
  p.dwFrameType = FRAME_TYPE_AUDIO;
  ASSERT_EQ(out.Input(p, packed), IMUX_OK);
  ASSERT_EQ(IMUX_SetStreamEnd(out.handle()), IMUX_OK);
  ASSERT_EQ(out.Index(), IMUX_OK);
  std::string path = dir.file("adts.mp4");
  WriteFileBytes(path, out.file().data(), out.file().size());
  ProbedStream a = Probe(path, "a");
  ASSERT_EQ(a.packets, 3);
  // The second size is also a1 less 7, not less 9: a1 is the frame before the CRC went in, and the
  // payload is the same.
  EXPECT_EQ(a.sizes, (std::vector<int>{int(a0.size()) - 7, int(a1.size()) - 7, int(a2.size()) - 7}));
  // All three frames came in under one stamp, so their times must be spaced by the 1024 samples of
  // each AAC frame.
  EXPECT_EQ(a.pts, (std::vector<int64_t>{0, 1024, 2048}));
  // One I-frame and these: every stream decodes, nothing has a zero duration.
  EXPECT_EQ(DecodeErrors(path), "");
  KeyValues kv;
  ASSERT_TRUE(Ffprobe({"-show_entries", "packet=duration"}, path, &kv).ok());
  for (auto& d : ValuesOf(kv, "duration")) EXPECT_NE(d, "0");
}

// A lone sample has no successor from which a duration could be taken, yet each must get one that
// is not 0. The private track is only checked for being there, as the third trak.
TEST(Mp4Muxer, OneSamplePerStream) {
  ScratchDir dir;
  for (uint32_t target : {IMUX_TARGET_MP4, IMUX_TARGET_MP4_FRONT_INDEX, IMUX_TARGET_MP4_RESERVED_INDEX}) {
    SCOPED_TRACE(target);
    ImuxFile out(target);
    ASSERT_EQ(IMUX_SetOption(out.handle(), IMUX_OPTION_MP4_PRIVATE_TRACK), IMUX_OK);
    MuxFramePara p = BasePara(target, VIDEO_H264, AUDIO_AAC);
    p.dwPrivateCodec = CODEC_PRIVATE;
    p.dwPrivateType = 7;
    p.dwFrameType = FRAME_TYPE_I;
    ASSERT_EQ(out.Input(p, FirstIdr()), IMUX_OK);
    p.dwFrameType = FRAME_TYPE_AUDIO;
    ASSERT_EQ(out.Input(p, AdtsFrame(0)), IMUX_OK);
    p.dwFrameType = FRAME_TYPE_PRIVATE;
    ASSERT_EQ(out.Input(p, std::vector<uint8_t>(24, 0x22)), IMUX_OK);
    ASSERT_EQ(IMUX_SetStreamEnd(out.handle()), IMUX_OK);
    ASSERT_EQ(out.Index(), IMUX_OK);
    std::string path = dir.file("one.mp4");
    WriteFileBytes(path, out.file().data(), out.file().size());
    EXPECT_EQ(DecodeErrors(path), "");
    for (const char* stream : {"v", "a"}) {
      KeyValues kv;
      ASSERT_TRUE(Ffprobe({"-select_streams", stream, "-show_entries", "packet=duration"}, path, &kv).ok());
      auto d = ValuesOf(kv, "duration");
      ASSERT_EQ(d.size(), 1u) << stream;
      EXPECT_NE(d[0], "0");
    }
    EXPECT_EQ(FindBox(out.file(), {"moov", "trak"}, 2).found, true);  // the private track
  }
}

// The MP4 pieces in parts: the frame's bytes are referenced where the frame
// lies, the muxer's own bytes are the boxes and length words, and the piece
// joined is the one IMUX_OutputData hands out whole.
TEST(Mp4Muxer, PiecesReferenceTheFrameInsteadOfCopyingIt) {
  auto video = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  auto audio = SplitAdts(ReadFileBytes(FixturePath("mp4/aac_48000.adts")));
  for (uint32_t target : {IMUX_TARGET_MP4, IMUX_TARGET_MP4_FRONT_INDEX, IMUX_TARGET_MP4_RESERVED_INDEX,
                          IMUX_TARGET_MP4_FRAG}) {
    SCOPED_TRACE(target);
    // Two handles get the same frames: one hands out whole pieces, the other the same pieces in
    // parts. Each joined piece is then compared with its whole counterpart.
    void* whole = IMUX_Create();
    void* parts = IMUX_Create();
    for (size_t i = 0; i < 30; ++i) {
      // Frames 2, 5, 8 and so on are audio, and the video frames with those numbers are skipped.
      // Only bytes are compared here, nothing is decoded.
      const bool is_audio = i % 3 == 2;
      MuxFramePara p = BasePara(target, VIDEO_H264, AUDIO_AAC);
      const std::vector<uint8_t>& src = is_audio ? audio[i].data : video[i].data;
      p.dwFrameType = is_audio ? FRAME_TYPE_AUDIO : (video[i].key ? FRAME_TYPE_I : FRAME_TYPE_P);
      p.dwTimeStamp = uint32_t(1000 + 40 * i);
      // Each handle gets its own copy of the frame, so neither sees what the other does to it, and
      // the inserts can be checked against the bounds of b.
      std::vector<uint8_t> a = src, b = src;
      OutData da{a.data(), uint32_t(a.size())}, db{b.data(), uint32_t(b.size())};
      MuxFramePara pa = p, pb = p;
      ASSERT_EQ(IMUX_InputData(whole, &pa, &da), IMUX_OK);
      ASSERT_EQ(IMUX_InputData(parts, &pb, &db), IMUX_OK);
      std::vector<uint8_t> joined_all, whole_all;
      size_t own = 0, inserted = 0;
      for (;;) {
        MuxOutputInfo ia{}, ib{};
        OutData out{};
        MuxPieceParts pp{};
        const uint32_t ra = IMUX_OutputData(whole, &ia, &out);
        const uint32_t rb = IMUX_OutputDataParts(parts, &ib, &pp);
        // Both handles must agree on each step, including the one where the output ends; otherwise
        // the two byte streams could not be compared piece by piece.
        ASSERT_EQ(ra, rb);
        if (ra != IMUX_OK) break;
        EXPECT_EQ(ia.dwDataType, ib.dwDataType);
        whole_all.insert(whole_all.end(), out.pData, out.pData + out.nDataLen);
        std::vector<uint8_t> j(pp.dwTotalLen);
        IMUX_JoinParts(&pp, j.data());
        joined_all.insert(joined_all.end(), j.begin(), j.end());
        for (uint32_t k = 0; k < pp.dwInsertCount; ++k) {
          const MuxPieceInsert& ins = pp.pstInsert[k];
          EXPECT_TRUE(ins.pData >= b.data() && ins.pData + ins.dwLen <= b.data() + b.size()) << "in the frame";
          inserted += ins.dwLen;
        }
        // Pieces without inserts, such as a fragment's index, hold no sample bytes and would spoil
        // the count of length words.
        if (pp.dwInsertCount != 0) own += pp.dwOwnLen;
      }
      EXPECT_TRUE(joined_all == whole_all) << "frame " << i;
      if (i == 0) continue;  // the file's head goes with the first frame
      // Every sample byte stays in the frame: audio without its ADTS header,
      // video without its start codes, each unit behind a length word.
      size_t codes = 0, units = 0;
      // len receives the length of the start code found, 3 or 4 bytes. The search goes on behind
      // it and ends when the returned position reaches the size.
      unsigned len = 0;
      for (size_t at = vt::FindStartCode(src.data(), src.size(), 0, &len); at < src.size();
           at = vt::FindStartCode(src.data(), src.size(), at + len, &len)) {
        codes += len;
        ++units;
      }
      // With the plain MP4 target each sample piece carries an 8-byte mdat head of its own; with
      // the other targets the sample pieces have none.
      const size_t mdat = target == IMUX_TARGET_MP4 ? 8 : 0;
      EXPECT_EQ(inserted, is_audio ? src.size() - 7 : src.size() - codes) << "frame " << i;
      // Every start code gives way to a 4-byte length word, whatever its own length: two units
      // behind codes of 4 and 3 bytes take 7 bytes out of the frame and add 8 of the muxer's own.
      // Audio needs no length word.
      EXPECT_EQ(own, is_audio ? mdat : mdat + 4 * units) << "frame " << i;
    }
    IMUX_Destroy(whole);
    IMUX_Destroy(parts);
  }
}

}  // namespace
}  // namespace vt::test
