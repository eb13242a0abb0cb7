// Fragmented MP4 through IMux, assembled as the mux manager does: the init
// segment after the first I-frame, then each index piece followed by the
// bytes that left between the previous piece and it. The file is read back by
// ffprobe and ffmpeg, and walked by an index check of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "es_split.h"
#include "files.h"
#include "imux.h"
#include "mp4_file.h"
#include "mp4_para.h"
#include "mp4mux.h"
#include "peer.h"
#include "veltrane.h"

namespace vt::test {
namespace {

MuxFramePara FragPara(uint32_t rate) {
  return Mp4Para(IMUX_TARGET_MP4_FRAG, VIDEO_H264, AUDIO_AAC, rate);
}

// Gathers IMux output into one file. Media bytes wait in pending_ until an index piece arrives, by
// the detail callback or from IMUX_OutputData, and then follow that piece into body_. The init
// segment is kept apart in init_ and goes in front only in File().
class FragFile {
 public:
  FragFile(uint32_t seg_header, uint32_t cut_rule, bool detail) : h_(IMUX_Create()) {
    uint32_t para[6] = {seg_header, cut_rule, 0, 0, 0, 0};
    IMUX_SetFMP4Para(h_, para);
    if (detail) IMUX_SetDetailCallBack(h_, &FragFile::OnDetail, this);
  }
  ~FragFile() { IMUX_Destroy(h_); }
  void* handle() const { return h_; }

  uint32_t Input(MuxFramePara p, const std::vector<uint8_t>& frame) {
    buf_ = frame;
    buf_.resize(frame.size() + 64);
    OutData d{buf_.data(), uint32_t(frame.size())};
    uint32_t rc = IMUX_InputData(h_, &p, &d);
    if (rc != IMUX_OK) return rc;
    for (;;) {
      MuxOutputInfo info;
      std::memset(&info, 0, sizeof info);
      OutData out{};
      if (IMUX_OutputData(h_, &info, &out) != IMUX_OK) break;
      if (info.dwDataType == MUX_OUTPUT_SEGMENT_INDEX) {
        // An index piece describes bytes handed out before it, so it goes in ahead of what is
        // pending; output that comes after it belongs to the next fragment.
        Piece(out.pData, out.nDataLen);
      } else {
        pending_.insert(pending_.end(), out.pData, out.pData + out.nDataLen);
      }
    }
    // The init segment is asked for after an accepted I-frame, and only until one is held: a
    // failed or empty answer leaves init_ empty, so the next I-frame asks again.
    if (init_.empty() && p.dwFrameType == FRAME_TYPE_I) {
      OutData idx{};
      if (IMUX_GetIndex(h_, &idx) == IMUX_OK) init_.assign(idx.pData, idx.pData + idx.nDataLen);
    }
    return rc;
  }
  // Closes the last fragment. Its piece comes through OnDetail when the callback is set, otherwise
  // from the loop below. Input has already drained the media bytes, so only index pieces are
  // looked for here.
  uint32_t Finish() {
    uint32_t rc = IMUX_BuildSegmentIndex(h_);
    MuxOutputInfo info{};
    OutData out{};
    while (IMUX_OutputData(h_, &info, &out) == IMUX_OK) {
      if (info.dwDataType == MUX_OUTPUT_SEGMENT_INDEX) Piece(out.pData, out.nDataLen);
      info = MuxOutputInfo{};
    }
    return rc;
  }
  // Bytes still in pending_ are left out, because no moof describes them yet; a complete file
  // needs Finish first.
  std::vector<uint8_t> File() const {
    std::vector<uint8_t> f = init_;
    f.insert(f.end(), body_.begin(), body_.end());
    return f;
  }
  int pieces() const { return pieces_; }
  size_t pending() const { return pending_.size(); }

 private:
  // Static because IMux takes a plain function pointer; user is the object given at registration.
  // Any other data type fails the test, though its bytes are still placed.
  static void OnDetail(DetailFrameInfo* info, void* user) {
    auto* self = static_cast<FragFile*>(user);
    EXPECT_EQ(info->wDataType, OUTPUT_DATA_FMP4_SIDX);
    self->Piece(info->pData, info->raw_len);
  }
  // With frames 0 to 24 pending, their piece is written first and the 25 frames behind it, which
  // puts the samples where the moof's offsets point. Clearing pending_ keeps them out of the next
  // fragment.
  void Piece(const uint8_t* p, uint32_t n) {
    body_.insert(body_.end(), p, p + n);
    body_.insert(body_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    pieces_++;
  }
  void* h_;
  std::vector<uint8_t> buf_, init_, body_, pending_;
  int pieces_ = 0;
};

// What a media-source parser relies on, checked apart from the writer.
struct WalkResult {
  int fragments = 0;
  std::string error;
};

// Splits the file into top-level boxes, then checks each moof with the mdat behind it: timing per
// track, sample bytes against the mdat, and the styp and sidx in front if seg_header is set.
// Expected times carry over from one fragment to the next, so a jump between two pieces shows.
WalkResult WalkFragments(const std::vector<uint8_t>& f, bool seg_header) {
  WalkResult res;
  auto fail = [&](const std::string& e) {
    if (res.error.empty()) res.error = e;
  };
  std::vector<Box> top;
  std::vector<std::string> types;
  for (size_t at = 0; at + 8 <= f.size();) {
    uint64_t size = Be32(f, at);
    size_t head = 8;
    // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the head 16 bytes.
    // A size of 0 is below the head and fails, so the loop moves forward on every pass.
    if (size == 1) size = Be64(f, at + 8), head = 16;
    if (size < head || at + size > f.size()) {
      fail("bad box at " + std::to_string(at));
      return res;
    }
    Box b{at, at + head, size, true};
    top.push_back(b);
    types.emplace_back(reinterpret_cast<const char*>(&f[at + 4]), 4);
    at += size_t(size);
  }
  // Decode time at which each track's next fragment must start, by track ID. A track seen for the
  // first time has no entry and may start anywhere.
  std::map<uint32_t, uint64_t> next_tfdt;
  int64_t next_ept = -1;
  int64_t last_seq = -1;
  for (size_t i = 0; i < top.size(); ++i) {
    if (types[i] != "moof") continue;
    res.fragments++;
    if (i + 1 >= top.size() || types[i + 1] != "mdat") {
      fail("moof without mdat");
      break;
    }
    const Box& moof = top[i];
    const Box& mdat = top[i + 1];
    // A copy of the moof alone, so that offsets count from its first byte; moof.at has to be added
    // back to get a position in the file.
    std::vector<uint8_t> m(f.begin() + long(moof.at), f.begin() + long(moof.at + moof.size));
    Box mfhd = FindBox(m, {"moof", "mfhd"});
    int64_t seq = Be32(m, mfhd.body + 4);
    if (seq <= last_seq) fail("mfhd sequence does not rise");
    last_seq = seq;
    uint64_t video_duration = 0, video_tfdt = 0;
    int64_t min_cts = INT64_MAX;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (size_t t = 0;; ++t) {
      Box traf = FindBox(m, {"moof", "traf"}, t);
      if (!traf.found) break;
      std::vector<uint8_t> tr(m.begin() + long(traf.at), m.begin() + long(traf.at + traf.size));
      Box tfhd = FindBox(tr, {"traf", "tfhd"});
      uint32_t flags = Be32(tr, tfhd.body) & 0xFFFFFF;
      uint32_t id = Be32(tr, tfhd.body + 4);
      // Flag 0x020000 makes the moof's first byte the base of data offsets, and 0x000001 would
      // announce an explicit base instead. The start computed from moof.at below relies on the
      // first being set and the second clear.
      if (!(flags & 0x020000) || (flags & 0x000001)) fail("tfhd is not moof-based");
      Box tfdt = FindBox(tr, {"traf", "tfdt"});
      uint64_t base = tr[tfdt.body] == 1 ? Be64(tr, tfdt.body + 4) : Be32(tr, tfdt.body + 4);
      // A fragment of 25 frames of 40 that starts at 0 requires the track's next one to start at
      // 1000.
      if (next_tfdt.count(id) && next_tfdt[id] != base) fail("tfdt of track " + std::to_string(id) + " jumps");
      uint64_t sum = 0;
      for (size_t r = 0;; ++r) {
        Box trun = FindBox(tr, {"traf", "trun"}, r);
        if (!trun.found) break;
        // The flags tell which fields are present: 0x1 a data offset and 0x4 first-sample flags,
        // once per run; then 0x100 duration, 0x200 size, 0x400 flags and 0x800 composition offset
        // for each sample. The cursor has to step over them in this order.
        uint32_t tf = Be32(tr, trun.body) & 0xFFFFFF;
        uint32_t n = Be32(tr, trun.body + 4);
        size_t at = trun.body + 8;
        int32_t data_offset = (tf & 1) ? int32_t(Be32(tr, at)) : 0;
        if (tf & 1) at += 4;
        if (tf & 4) at += 4;
        uint64_t bytes = 0;
        for (uint32_t k = 0; k < n; ++k) {
          uint32_t d = (tf & 0x100) ? Be32(tr, at) : 0;
          if (tf & 0x100) at += 4;
          // A missing duration counts as 0 and fails too. The upper bound catches a backward step
          // stored as unsigned: -300 becomes 0xFFFFFED4.
          if (d == 0 || d > 0x7FFFFFFF) fail("duration 0 or wrapped");
          if (tf & 0x200) bytes += Be32(tr, at), at += 4;
          if (tf & 0x400) at += 4;
          if (tf & 0x800) {
            int32_t cts = int32_t(Be32(tr, at));
            at += 4;
            // sum is the sample's decode time from the start of the fragment, so the lowest sum +
            // cts is the earliest presentation time. The offset is signed and may lie below zero.
            if (id == 1) min_cts = std::min<int64_t>(min_cts, int64_t(sum) + cts);
          } else if (id == 1) {
            min_cts = std::min<int64_t>(min_cts, int64_t(sum));
          }
          sum += d;
        }
        uint64_t start = moof.at + uint64_t(data_offset);
        if (start < mdat.body || start + bytes > mdat.at + mdat.size) fail("trun bytes outside mdat");
        ranges.push_back({start, start + bytes});
      }
      next_tfdt[id] = base + sum;
      if (id == 1) video_duration = sum, video_tfdt = base;
    }
    // Runs were gathered track by track, while the tracks interleave in the mdat. Once sorted,
    // each must start where the one before ended, so no byte is unclaimed and none is claimed
    // twice.
    std::sort(ranges.begin(), ranges.end());
    uint64_t cover = mdat.body;
    for (auto& r : ranges) {
      if (r.first != cover) fail("trun ranges leave a gap or overlap");
      cover = r.second;
    }
    if (cover != mdat.at + mdat.size) fail("trun ranges do not cover the mdat");
    if (seg_header) {
      if (i < 2 || types[i - 2] != "styp" || types[i - 1] != "sidx") {
        fail("fragment without styp and sidx");
        continue;
      }
      const Box& sidx = top[i - 1];
      std::vector<uint8_t> s(f.begin() + long(sidx.at), f.begin() + long(sidx.at + sidx.size));
      bool v1 = s[8] == 1;
      // Box head, version and flags, then reference ID and timescale come before the earliest
      // time. That time and the first offset take 8 bytes each in version 1 and 4 in version 0,
      // hence the step of 16 or 8.
      size_t at = 8 + 4 + 8;
      uint64_t ept = v1 ? Be64(s, at) : Be32(s, at);
      at += v1 ? 16 : 8;
      at += 4;  // reserved, count
      uint32_t ref = Be32(s, at);
      uint32_t dur = Be32(s, at + 4);
      if (ref >> 31) fail("sidx reference type 1");
      // Up to the next styp or the end.
      uint64_t end = f.size();
      for (size_t j = i; j < top.size(); ++j)
        if (types[j] == "styp") {
          end = top[j].at;
          break;
        }
      // The size counts from the moof, which directly follows the sidx, up to the next styp or the
      // end of the file. The top bit is masked off because it holds the reference type.
      if ((ref & 0x7FFFFFFF) != end - moof.at) fail("sidx referenced size");
      if (dur != video_duration) fail("sidx duration differs from the video truns");
      if (next_ept >= 0 && int64_t(ept) != next_ept) fail("sidx earliest time does not follow on");
      // The fragment's decode time plus the smallest composition time in it: tfdt 1000 with a
      // minimum of 80 needs an earliest time of 1080.
      if (min_cts != INT64_MAX && int64_t(ept) != int64_t(video_tfdt) + min_cts) fail("sidx earliest time");
      next_ept = int64_t(ept) + dur;
    }
  }
  return res;
}

struct FragCase {
  const char* name;
  const char* video;
  uint32_t codec;
  const char* pts;
  uint32_t seg_header, cut_rule;
  bool detail;
  int request_every;  // cut rule 2: frames between requests
};

class Mp4FragPeer : public ::testing::TestWithParam<FragCase> {};

TEST_P(Mp4FragPeer, FragmentsReadBack) {
  const FragCase& c = GetParam();
  ScratchDir dir;
  const std::string raw = FixturePath(std::string("mp4/") + c.video);
  auto video = SplitAnnexB(ReadFileBytes(raw), c.codec == VIDEO_H265 ? 0x24 : 0x1B);
  if (c.pts) {
    ASSERT_TRUE(ApplyPts(&video, FixturePath(std::string("mp4/") + c.pts)));
  }
  uint32_t rate = 0;
  auto audio = SplitAdts(ReadFileBytes(FixturePath("mp4/aac_44100.adts")), &rate);
  // Audio as long as the video, repeated.
  const uint32_t span = uint32_t(video.size()) * 40;
  std::vector<EsFrame> a;
  // Each AAC frame holds 1024 samples. Stamps are computed from the frame count, so rounding down
  // to whole milliseconds does not add up: at 44100 Hz they run 0, 23, 46, 69.
  for (size_t n = 0; uint64_t(n) * 1024 * 1000 / rate < span; ++n) {
    EsFrame e = audio[n % audio.size()];
    e.pts_ms = uint32_t(uint64_t(n) * 1024 * 1000 / rate);
    a.push_back(std::move(e));
  }
  FragFile out(c.seg_header, c.cut_rule, c.detail);
  MuxFramePara base = FragPara(rate);
  base.dwVideoCodec = c.codec;
  size_t vi = 0, ai = 0;
  int keys = 0;
  while (vi < video.size() || ai < a.size()) {
    // The video's place comes from its decode index at 40 ms a frame, since the stamps of a
    // B-frame stream do not rise steadily. A tie goes to the video, so video frame 0 is in before
    // any audio.
    bool take_video = vi < video.size() && (ai >= a.size() || vi * 40 <= a[ai].pts_ms);
    MuxFramePara p = base;
    if (take_video) {
      const EsFrame& f = video[vi];
      keys += f.key;
      p.dwFrameType = f.key ? FRAME_TYPE_I : FRAME_TYPE_P;
      p.dwTimeStamp = 5000 + f.pts_ms;
      p.dwFrameNum = uint32_t(vi);
      ASSERT_EQ(out.Input(p, f.data), IMUX_OK) << "video " << vi;
      ++vi;
      // vi has already moved on: with 30, requests follow frames 29, 59 and so on. The first test
      // keeps 0 from being used as a divisor.
      if (c.request_every && vi % size_t(c.request_every) == 0) {
        ASSERT_EQ(IMUX_BuildSegmentIndex(out.handle()), IMUX_OK);
      }
    } else {
      p.dwFrameType = FRAME_TYPE_AUDIO;
      p.dwTimeStamp = 5000 + a[ai].pts_ms;
      ASSERT_EQ(out.Input(p, a[ai].data), IMUX_OK) << "audio " << ai;
      ++ai;
    }
  }
  ASSERT_EQ(out.Finish(), IMUX_OK);
  EXPECT_EQ(out.pending(), 0u);
  auto file = out.File();
  std::string path = dir.file("frag.mp4");
  ASSERT_TRUE(WriteFileBytes(path, file.data(), file.size()));

  WalkResult walk = WalkFragments(file, c.seg_header != 0);
  EXPECT_EQ(walk.error, "");
  EXPECT_GE(walk.fragments, 3);
  EXPECT_EQ(walk.fragments, out.pieces());
  if (!c.seg_header) {
    auto top = TopLevel(file);
    EXPECT_EQ(std::count(top.begin(), top.end(), "styp"), 0);
  }
  EXPECT_EQ(DecodeErrors(path), "");
  ProbedStream v = Probe(path, "v");
  ASSERT_EQ(v.packets, int(video.size()));
  EXPECT_EQ(v.keys, keys);
  for (size_t i = 0; i < video.size(); ++i)
    ASSERT_EQ(v.pts[i] - v.pts[0], int64_t(video[i].pts_ms) - int64_t(video[0].pts_ms)) << "frame " << i;
  EXPECT_EQ(FrameMd5(path, "v"), FrameMd5(raw, "v"));
  if (c.codec == VIDEO_H264) {
    auto copied = NalPayloads(CopyAnnexB(path, "h264"));
    EXPECT_TRUE(copied == NalPayloads(ReadFileBytes(raw)));
  }
  ProbedStream s = Probe(path, "a");
  EXPECT_EQ(s.packets, int(a.size()));
  int64_t audio_sum = 0;
  KeyValues kv;
  ASSERT_TRUE(Ffprobe({"-select_streams", "a", "-show_entries", "packet=duration"}, path, &kv).ok());
  for (auto& d : ValuesOf(kv, "duration")) audio_sum += std::stoll(d);
  // The audio track counts in samples, so the durations must sum to 1024 a frame. The tolerance of
  // 44 is about one millisecond at 44.1 kHz: stamp rounding may shift the end but must not build
  // up.
  EXPECT_NEAR(double(audio_sum), double(a.size()) * 1024, 44.0);
}

// Rule 0 cuts at key frames and rule 2 only on request, so request_every is set just for rule 2.
// The B-frame streams bring a stamp file of their own.
const FragCase kFragCases[] = {
    {"key_cuts", "h264_bf0.h264", VIDEO_H264, nullptr, 0, 0, true, 0},
    {"key_cuts_sidx", "h264_bf0.h264", VIDEO_H264, nullptr, 1, 0, true, 0},
    {"every_frame_sidx", "h264_bf0.h264", VIDEO_H264, nullptr, 1, 1, true, 0},
    {"requested_sidx", "h264_bf0.h264", VIDEO_H264, nullptr, 1, 2, true, 30},
    {"requested", "h264_bf0.h264", VIDEO_H264, nullptr, 0, 2, true, 30},
    {"b_frames_sidx", "h264_bf2.h264", VIDEO_H264, "h264_bf2.pts", 1, 0, true, 0},
    {"no_detail_callback", "h264_bf0.h264", VIDEO_H264, nullptr, 1, 0, false, 0},
    {"gop_10s", "h264_gop250.h264", VIDEO_H264, nullptr, 1, 0, true, 0},
    {"hevc_key_cuts_sidx", "hevc_bf0.hevc", VIDEO_H265, nullptr, 1, 0, true, 0},
    {"hevc_b_frames", "hevc_bf3.hevc", VIDEO_H265, "hevc_bf3.pts", 1, 0, true, 0},
};

INSTANTIATE_TEST_SUITE_P(All, Mp4FragPeer, ::testing::ValuesIn(kFragCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Frag, CutRulesAndRefusals) {
  auto video = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  // Cut rule 2 without a request delivers nothing.
  {
    // The 60 frames include the key frames 25 and 50, at which rule 0 would cut. Finish is not
    // called, since it would itself request a piece.
    FragFile out(1, 2, true);
    MuxFramePara p = FragPara(48000);
    for (size_t i = 0; i < 60; ++i) {
      p.dwFrameType = video[i].key ? FRAME_TYPE_I : FRAME_TYPE_P;
      p.dwTimeStamp = uint32_t(i) * 40;
      ASSERT_EQ(out.Input(p, video[i].data), IMUX_OK);
    }
    EXPECT_EQ(out.pieces(), 0);
  }
  // Audio only: refused at set-up, by IMux and by the writer.
  {
    FragFile out(0, 0, true);
    MuxFramePara p = FragPara(48000);
    p.dwVideoCodec = 0;
    p.dwFrameType = FRAME_TYPE_AUDIO;
    std::vector<uint8_t> aac(100, 0x21);
    EXPECT_NE(out.Input(p, aac), IMUX_OK);
    Mp4MuxCreatePara cp{};
    cp.dwMode = MP4MUX_MODE_FRAGMENTED;
    MP4MUX_GetMemSize(&cp);
    std::vector<uint8_t> block(cp.dwMemSize);
    cp.pMem = block.data();
    cp.stConfig.dwTrackFlags = TRACK_AUDIO;
    cp.stConfig.dwAudioType = 0x0F;
    Mp4MuxHandle h = nullptr;
    EXPECT_EQ(MP4MUX_Create_Ex(&cp, nullptr, &h), MP4MUX_E_SUPPORT);
    if (h) MP4MUX_Detroy(h);
  }
}

// Key frames lie at 0, 25 and 50, and a fragment is closed by the key frame that opens the next.
// The test pins the numbers written: sequence, start times, sample count, durations and flags.
TEST(Mp4Frag, FirstPieceAtTheSecondKeyFrame) {
  auto video = SplitAnnexB(ReadFileBytes(FixturePath("mp4/h264_bf0.h264")), 0x1B);
  FragFile out(0, 0, true);
  MuxFramePara p = FragPara(48000);
  p.dwAudioCodec = 0;
  for (size_t i = 0; i < 51; ++i) {
    p.dwFrameType = video[i].key ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwTimeStamp = uint32_t(i) * 40;
    ASSERT_EQ(out.Input(p, video[i].data), IMUX_OK);
    // Frame 25 triggers the piece for frames 0 to 24 and itself waits for the piece that frame 50
    // triggers. Frame 50 stays pending and is not in File().
    EXPECT_EQ(out.pieces(), i < 25 ? 0 : i < 50 ? 1 : 2) << i;
  }
  auto f = out.File();
  Box moof = FindBox(f, {"moof"});
  ASSERT_TRUE(moof.found);
  std::vector<uint8_t> m(f.begin() + long(moof.at), f.begin() + long(moof.at + moof.size));
  EXPECT_EQ(Be32(m, FindBox(m, {"moof", "mfhd"}).body + 4), 0u);
  Box tfdt = FindBox(m, {"moof", "traf", "tfdt"});
  EXPECT_EQ(Be64(m, tfdt.body + 4), 0u);
  Box trun = FindBox(m, {"moof", "traf", "trun"});
  ASSERT_EQ(Be32(m, trun.body + 4), 25u);
  for (uint32_t k = 0; k < 25; ++k) {
    // The sample table starts 12 bytes into the body, after version and flags, count and data
    // offset. Every entry takes 12 bytes, so the flags of sample k lie at 20 + 12 * k.
    EXPECT_EQ(Be32(m, trun.body + 12 + 12 * k), 40u);  // duration, size, flags per sample
    // 0x02000000 marks a sample that depends on no other, 0x01010000 one that depends on others
    // and is no sync sample.
    EXPECT_EQ(Be32(m, trun.body + 20 + 12 * k), k == 0 ? 0x02000000u : 0x01010000u);
  }
  Box moof2 = FindBox(f, {"moof"}, 1);
  std::vector<uint8_t> m2(f.begin() + long(moof2.at), f.begin() + long(moof2.at + moof2.size));
  EXPECT_EQ(Be64(m2, FindBox(m2, {"moof", "traf", "tfdt"}).body + 4), 1000u);
}

// The writer alone: a flush closes the fragment without taking the frame, and
// a requested close gives the last samples one frame each.
TEST(Mp4Frag, FlushAndRequestedClose) {
  Mp4MuxCreatePara cp{};
  cp.dwMode = MP4MUX_MODE_FRAGMENTED;
  MP4MUX_GetMemSize(&cp);
  std::vector<uint8_t> block(cp.dwMemSize), out(4096);
  cp.pMem = block.data();
  cp.stConfig.dwTrackFlags = TRACK_VIDEO | TRACK_AUDIO;
  cp.stConfig.dwVideoType = 0x1B;
  cp.stConfig.dwAudioType = 0x0F;
  cp.stConfig.dwSampleRate = 48000;
  Mp4MuxHandle h = nullptr;
  ASSERT_EQ(MP4MUX_Create_Ex(&cp, nullptr, &h), 0u);
  ASSERT_EQ(MP4MUX_SetFMP4Para(h, 0, 0), 0u);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> seg_buf(4096);
  Mp4MuxSegIndexPara seg{seg_buf.data(), uint32_t(seg_buf.size()), 0, 0, &pieces,
                         [](Mp4MuxSegIndexPara* p, void* user) -> uint32_t {
                           static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(p->pBuf, p->pBuf + p->dwUsed);
                           return 0;
                         }};
  // A 4-byte start code and four bytes of unit: a length word of 4 bytes takes the start code's
  // place, so the output is as long as the input.
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const uint8_t aac[] = {0x21, 0x10, 0x05};
  // Types 3 and 1 are video with and without the key mark, 4 is audio. Returns the output length,
  // or 0xFFFFFFFF on an error, so that the 0 of a frame not taken can be told from a failure.
  auto feed = [&](uint32_t type, uint32_t stamp, uint32_t flush) {
    Mp4MuxFramePara fp{};
    fp.dwFrameType = type;
    fp.dwKey = type == 3;
    fp.dwTimeStamp = stamp;
    fp.dwFrameInterval = type == 4 ? 0 : 40;
    fp.pData = type == 4 ? aac : frame;
    fp.dwDataLen = type == 4 ? sizeof aac : sizeof frame;
    fp.pOut = out.data();
    fp.dwOutCap = uint32_t(out.size());
    fp.pstSegIndex = &seg;
    fp.adwAudioPara[1] = 48000;
    seg.dwFlush = flush;
    uint32_t rc = process(h, &fp, nullptr);
    return rc == 0 ? fp.dwOutLen : 0xFFFFFFFFu;
  };
  EXPECT_EQ(feed(3, 0, 0), sizeof frame);
  EXPECT_EQ(feed(4, 0, 0), sizeof aac);
  EXPECT_EQ(feed(1, 40, 0), sizeof frame);
  // 21 ms at 48 kHz is only 1008 samples, yet 1024 is expected below: whole-millisecond stamps
  // must not shorten the AAC durations.
  EXPECT_EQ(feed(4, 21, 0), sizeof aac);
  EXPECT_EQ(feed(1, 80, 1), 0u);  // flushed: not taken
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(feed(3, 80, 0), sizeof frame);
  ASSERT_EQ(MP4MUX_BuildSegmentIndex(h, &seg), 0u);
  ASSERT_EQ(pieces.size(), 2u);
  // Samples come in turns, so each track has two runs of one sample; the last
  // durations are 40 for the video and 1024 for the AAC track.
  const auto& m = pieces[0];
  for (size_t t = 0; t < 2; ++t) {
    Box traf = FindBox(m, {"moof", "traf"}, t);
    std::vector<uint8_t> tr(m.begin() + long(traf.at), m.begin() + long(traf.at + traf.size));
    std::vector<uint32_t> durations;
    for (size_t r = 0;; ++r) {
      Box run = FindBox(tr, {"traf", "trun"}, r);
      if (!run.found) break;
      for (uint32_t k = 0; k < Be32(tr, run.body + 4); ++k) durations.push_back(Be32(tr, run.body + 12 + 12 * k));
    }
    EXPECT_EQ(durations, t == 0 ? (std::vector<uint32_t>{40, 40}) : (std::vector<uint32_t>{1024, 1024}));
  }
  MP4MUX_Detroy(h);
}

// Synthetic frames under hostile timing and calls: every piece passes the
// index check and no sample is lost.
TEST(Mp4Frag, HostileTimingAndRequests) {
  struct Case {
    const char* name;
    uint32_t cut_rule;
    int gop;           // frames per key frame
    int frames;
    int request_mod;   // a request after frames whose number % mod == 1, 0: none
    int back_at;       // frame whose stamp steps back 300 ms, -1: none
    int jump_at;       // frame whose stamp jumps by 2^31 ms, -1: none
    int bad_at;        // frame given with a malformed body, -1: none
  } cases[] = {
      {"random requests", 2, 25, 300, 7, -1, -1, -1},
      {"requests under key cuts", 0, 25, 300, 11, -1, -1, -1},
      {"stamp steps back", 0, 25, 200, 0, 60, -1, -1},
      {"stamp jumps", 0, 25, 200, 0, -1, 90, -1},
      {"refused frame inside a fragment", 0, 25, 200, 0, -1, -1, 40},
      {"2000-sample fragments", 0, 2000, 4100, 0, -1, -1, -1},
      {"ten minutes at 44.1 kHz", 0, 25, 15000, 0, -1, -1, -1},
  };
  // Access unit delimiter, SPS, PPS and IDR slice, with both 4-byte and 3-byte start codes. The
  // filler 0x5A cannot form another start code, so the number of units stays fixed.
  std::vector<uint8_t> idr = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0xD9,
                              0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
  idr.resize(200, 0x5A);
  std::vector<uint8_t> p_frame = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A};
  p_frame.resize(120, 0x5B);
  const std::vector<uint8_t> bad = {0x12, 0x34, 0x56, 0x78, 0x9A};
  std::vector<uint8_t> aac(180, 0x21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragFile out(1, c.cut_rule, true);
    MuxFramePara base = FragPara(44100);
    int64_t stamp = 0;
    uint64_t audio_n = 0;
    int video_taken = 0, audio_taken = 0;
    for (int i = 0; i < c.frames; ++i) {
      // At frame 60 the stamp is 2100 after 2360, where 2400 was due. At frame 90 it passes 2^31,
      // which still fits the unsigned 32-bit field, but the step from frame 89 does not fit a
      // signed one.
      if (i == c.back_at) stamp -= 300;
      if (i == c.jump_at) stamp += int64_t(1) << 31;
      MuxFramePara p = base;
      p.dwFrameType = i % c.gop == 0 ? FRAME_TYPE_I : FRAME_TYPE_P;
      p.dwTimeStamp = uint32_t(stamp);
      uint32_t rc = out.Input(p, i == c.bad_at ? bad : (i % c.gop == 0 ? idr : p_frame));
      if (i == c.bad_at) {
        // The refused frame is not counted, and stamp still moves on, so the next frame comes 80
        // ms after the last accepted one.
        EXPECT_NE(rc, IMUX_OK);
      } else {
        ASSERT_EQ(rc, IMUX_OK) << i;
        video_taken++;
      }
      // Audio of 44.1 kHz in whole-ms stamps, up to this video frame.
      while (audio_n * 1024 * 1000 / 44100 <= uint64_t(i) * 40) {
        // Audio time follows the frame number, not stamp, so it runs on evenly where the video
        // steps back or jumps.
        MuxFramePara a = base;
        a.dwFrameType = FRAME_TYPE_AUDIO;
        a.dwTimeStamp = uint32_t(audio_n * 1024 * 1000 / 44100);
        ASSERT_EQ(out.Input(a, aac), IMUX_OK);
        audio_n++;
        audio_taken++;
      }
      if (c.request_mod && i % c.request_mod == 1) {
        ASSERT_EQ(IMUX_BuildSegmentIndex(out.handle()), IMUX_OK);
      }
      stamp += 40;
    }
    ASSERT_EQ(out.Finish(), IMUX_OK);
    auto file = out.File();
    WalkResult walk = WalkFragments(file, true);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.fragments, out.pieces());
    // Every sample taken is described once.
    int described[3] = {};
    uint64_t audio_sum = 0;
    for (size_t m = 0;; ++m) {
      Box moof = FindBox(file, {"moof"}, m);
      if (!moof.found) break;
      std::vector<uint8_t> mb(file.begin() + long(moof.at), file.begin() + long(moof.at + moof.size));
      for (size_t t = 0;; ++t) {
        Box traf = FindBox(mb, {"moof", "traf"}, t);
        if (!traf.found) break;
        std::vector<uint8_t> tr(mb.begin() + long(traf.at), mb.begin() + long(traf.at + traf.size));
        uint32_t id = Be32(tr, FindBox(tr, {"traf", "tfhd"}).body + 4);
        for (size_t r = 0;; ++r) {
          Box trun = FindBox(tr, {"traf", "trun"}, r);
          if (!trun.found) break;
          uint32_t n = Be32(tr, trun.body + 4);
          // Indexed by track ID, 1 for video and 2 for audio; entry 0 stays unused.
          described[id] += int(n);
          if (id == 2)
            for (uint32_t k = 0; k < n; ++k) audio_sum += Be32(tr, trun.body + 12 + 12 * k);
        }
      }
    }
    EXPECT_EQ(described[1], video_taken);
    EXPECT_EQ(described[2], audio_taken);
    // Cases with a broken video stamp are left out here. In the ten-minute case more than 25,000
    // AAC frames must sum to within a millisecond, so an error of one sample per frame would show.
    if (c.back_at < 0 && c.jump_at < 0) {
      EXPECT_NEAR(double(audio_sum), double(audio_taken) * 1024, 44.0);
    }
  }
}

}  // namespace
}  // namespace vt::test
