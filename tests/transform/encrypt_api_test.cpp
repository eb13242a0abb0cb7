// Encryption and decryption of elementary data through the public
// interface: PS targets encrypted with the application's key, encrypted
// sources decrypted back to the elementary stream, keys changed on the way,
// encrypted streams passed through, wrong keys reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "IDemux.h"
#include "api_records.h"
#include "files.h"
#include "mpeg2_feed.h"
#include "peer.h"
#include "ps_fixture.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vt::test::FixturePath;
using vt::test::ScratchDir;

struct Key {
  uint32_t type;
  Bytes bytes;
  uint32_t bits;
};

const Bytes kKey1 = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const Bytes kKey2 = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66};
const Bytes kKey256 = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                       0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

struct Output {
  Bytes stream;                     // every piece in order
  std::vector<Bytes> video, audio;  // raw target: the frames
  std::vector<uint32_t> errors;     // error-detail reports
  uint32_t status = VELTRA_OK;      // first failure of a call
};

void OnOutput(OutputDataInfo* o, void* user) {
  Output* out = static_cast<Output*>(user);
  out->stream.insert(out->stream.end(), o->pData, o->pData + o->DataLen);
  if (o->DataType == OUTPUT_DATA_VIDEO) out->video.emplace_back(o->pData, o->pData + o->DataLen);
  if (o->DataType == OUTPUT_DATA_AUDIO) out->audio.emplace_back(o->pData, o->pData + o->DataLen);
}
void OnError(ErrDetailInfo* e, void* user) { static_cast<Output*>(user)->errors.push_back(e->nErrCode); }

struct Source {
  std::string file;  // below tests/fixtures, or an absolute path
  uint16_t system, video, audio;
};

std::string PathOf(const std::string& f) { return f[0] == '/' ? f : FixturePath(f); }

// Converts a source through the interface: stream mode in 64 KiB pieces, or
// file mode.
Output Convert(const Source& s, uint32_t target, const std::vector<Key>& keys, bool file_mode = false) {
  Output out;
  MediaInfoHeader h = vt::test::SourceHeader(s.system, s.video, s.audio);
  TransInfo info = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  if (handle == nullptr) return out;
  for (const Key& k : keys) {
    const uint32_t r = VELTRA_SetEncryptKey(handle, k.type, k.bytes.data(), k.bits);
    if (r != VELTRA_OK && out.status == VELTRA_OK) out.status = r;
  }
  EXPECT_EQ(VELTRA_RegisterOutputDataCallBack(handle, OnOutput, &out), VELTRA_OK);
  EXPECT_EQ(VELTRA_RegisterErrDetailCallBack(handle, OnError, &out), VELTRA_OK);
  const std::string path = PathOf(s.file);
  if (file_mode) {
    EXPECT_EQ(VELTRA_Start(handle, path.c_str(), nullptr), VELTRA_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint32_t p = 0;
    while (VELTRA_GetTransPercent(handle, &p) == VELTRA_OK && p < 100 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else {
    EXPECT_EQ(VELTRA_Start(handle, nullptr, nullptr), VELTRA_OK);
    Bytes data = vt::test::ReadFileBytes(path);
    for (size_t at = 0; at < data.size(); at += 65536) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(65536, data.size() - at));
      const uint32_t r = VELTRA_InputData(handle, STREAM_DATA, data.data() + at, n);
      if (r != VELTRA_OK && out.status == VELTRA_OK) out.status = r;
    }
  }
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  EXPECT_EQ(VELTRA_Release(handle), VELTRA_OK);
  return out;
}

std::string Save(const ScratchDir& dir, const std::string& name, const Bytes& data) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(vt::test::WriteFileBytes(path, data.data(), data.size()));
  return path;
}

// The frames of a program stream as IDemux reads it: left encrypted
// (flags 0x08) without a key.
std::vector<idmxtest::Frame> ReadPs(const Bytes& ps, uint32_t flags = 0x08) {
  void* h = idmxtest::CreatePs(flags);
  idmxtest::FeedResult r = idmxtest::Feed(h, ps, {});
  IDMX_Destroy(h);
  EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " errors, the first " << std::hex << r.errors[0];
  std::vector<idmxtest::Frame> out;
  for (const idmxtest::Frame& f : r.frames)
    if (f.codec != CODEC_PRIVATE) out.push_back(f);
  return out;
}

bool IsAudio(uint32_t codec) { return codec >= 0x1000; }

// The bytes a writer covers in one unit: the whole blocks of the first 4096
// bytes behind its clear head.
void CoveredRanges(const Bytes& frame, uint32_t codec, std::vector<std::pair<size_t, size_t>>* out) {
  auto add = [&](size_t start, size_t len, size_t head) {
    if (len < head + 16) return;
    out->push_back({start + head, std::min<size_t>(len - head, 4096) & ~size_t(15)});
  };
  if (IsAudio(codec)) {
    add(0, frame.size(), codec == AUDIO_AAC ? 7 : 0);
    return;
  }
  size_t pos = 0;
  while (pos + 4 < frame.size()) {
    const size_t sc = frame[pos + 2] == 1 ? 3 : 4;
    size_t next = pos + sc;
    while (next + 3 <= frame.size() && !(frame[next] == 0 && frame[next + 1] == 0 && frame[next + 2] == 1)) ++next;
    if (next + 3 > frame.size()) next = frame.size();
    if (next < frame.size() && next > pos + sc && frame[next - 1] == 0) --next;
    add(pos, next - pos, codec == VIDEO_H265 ? sc + 2 : sc);
    pos = next;
  }
}

// Encrypted and clear frames are the same frames: count, codec and time,
// and bytes that differ only in the whole blocks behind each head.
void ExpectSameFramesButCovered(const std::vector<idmxtest::Frame>& enc, const std::vector<idmxtest::Frame>& clear) {
  ASSERT_EQ(enc.size(), clear.size());
  size_t blocks = 0;
  for (size_t i = 0; i < enc.size(); ++i) {
    const Bytes& e = enc[i].data;
    const Bytes& c = clear[i].data;
    ASSERT_EQ(enc[i].codec, clear[i].codec) << i;
    ASSERT_EQ(enc[i].ts, clear[i].ts) << i;
    ASSERT_EQ(e.size(), c.size()) << i;
    std::vector<bool> covered(c.size(), false);
    std::vector<std::pair<size_t, size_t>> ranges;
    CoveredRanges(c, clear[i].codec, &ranges);
    for (const auto& r : ranges) {
      for (size_t b = 0; b < r.second; b += 16) {
        ++blocks;
        EXPECT_NE(0, std::memcmp(e.data() + r.first + b, c.data() + r.first + b, 16)) << "frame " << i;
      }
      std::fill(covered.begin() + r.first, covered.begin() + r.first + r.second, true);
    }
    for (size_t k = 0; k < c.size(); ++k)
      if (!covered[k] && e[k] != c[k]) {
        ADD_FAILURE() << "frame " << i << " differs at " << k << " outside the covered blocks";
        break;
      }
  }
  EXPECT_GT(blocks, enc.size());
}

// Descriptor 0x80 with the given four bytes, and the scrambling control of
// every video and audio PES.
void ExpectDeclared(const Bytes& ps, const Bytes& desc) {
  Bytes pattern = {0x80, 6, 0, 1};
  pattern.insert(pattern.end(), desc.begin(), desc.end());
  EXPECT_NE(std::search(ps.begin(), ps.end(), pattern.begin(), pattern.end()), ps.end());
  std::map<uint8_t, size_t> scrambled, total;
  size_t i = 40;
  while (i + 6 <= ps.size()) {
    if (!(ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1)) {
      ADD_FAILURE() << "lost sync at " << i;
      return;
    }
    const uint8_t code = ps[i + 3];
    const size_t len = code == 0xBA ? 14 + (ps[i + 13] & 7) : 6 + ((ps[i + 4] << 8) | ps[i + 5]);
    if (code == 0xE0 || code == 0xC0 || code == 0xBD) {
      ++total[code];
      if (((ps[i + 6] >> 4) & 3) == 2) ++scrambled[code];
    }
    i += len;
  }
  EXPECT_GT(total[0xE0], 0u);
  EXPECT_EQ(scrambled[0xE0], total[0xE0]);
  EXPECT_EQ(scrambled[0xC0], total[0xC0]);
  EXPECT_EQ(scrambled[0xBD], 0u);
}

const Source kSources[] = {
    {"stream/ts_h264_aac.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC},
    {"stream/ts_h265_aac.ts", SYSTEM_TS, VIDEO_H265, AUDIO_AAC},
    {"encrypt/slices75.ts", SYSTEM_TS, VIDEO_H264, AUDIO_AAC},
};

struct Row {
  const char* name;
  Key enc;
  Key dec;
  Bytes desc;  // descriptor 0x80 bytes 4 to 7
};
const Row kRows[] = {
    {"3 then 1", {ENCRYPT_AES128, kKey1, 128}, {DECRYPT_AES128, kKey1, 128}, {0x01, 0x21, 0x02, 0x01}},
    {"5 then 4", {ENCRYPT_AES256, kKey256, 256}, {DECRYPT_AES256, kKey256, 256}, {0x01, 0x33, 0x02, 0x01}},
    {"6 then 4 with its 16 bytes", {ENCRYPT_AES256_KEY128, kKey1, 128}, {DECRYPT_AES256, kKey1, 128},
     {0x01, 0x33, 0x02, 0x01}},
    {"3 then 7", {ENCRYPT_AES128, kKey2, 128}, {DECRYPT_AES128_ALT, kKey2, 128}, {0x01, 0x21, 0x02, 0x01}},
};

class EncryptRoad : public ::testing::TestWithParam<int> {};

// Each source through each row: encrypted to PS and declared there, read
// back without a key as the same frames covered block by block, decrypted
// to raw frames equal to the road without keys, and to a PS that ffmpeg
// decodes to the source's pictures.
TEST_P(EncryptRoad, EncryptsAndDecryptsBack) {
  const Source& src = kSources[GetParam()];
  ScratchDir dir;
  const Output clear_raw = Convert(src, SYSTEM_RAW, {});
  const Output clear_ps = Convert(src, SYSTEM_PS, {});
  ASSERT_GT(clear_raw.video.size(), 40u);
  const std::vector<idmxtest::Frame> clear_frames = ReadPs(clear_ps.stream);
  const std::vector<std::string> source_md5 = vt::test::VideoFrameMd5(PathOf(src.file));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Output enc = Convert(src, SYSTEM_PS, {row.enc});
    ASSERT_EQ(enc.status, VELTRA_OK);
    ASSERT_TRUE(enc.errors.empty());
    ExpectDeclared(enc.stream, row.desc);
    ExpectSameFramesButCovered(ReadPs(enc.stream), clear_frames);

    const Source enc_src = {Save(dir, "enc.ps", enc.stream), SYSTEM_PS, src.video, src.audio};
    for (bool file_mode : {false, true}) {
      SCOPED_TRACE(file_mode ? "file mode" : "stream mode");
      const Output raw = Convert(enc_src, SYSTEM_RAW, {row.dec}, file_mode);
      EXPECT_EQ(raw.status, VELTRA_OK);
      EXPECT_TRUE(raw.errors.empty());
      EXPECT_EQ(raw.video.size(), clear_raw.video.size());
      EXPECT_TRUE(raw.video == clear_raw.video);
      EXPECT_TRUE(raw.audio == clear_raw.audio);
    }
    const Output ps = Convert(enc_src, SYSTEM_PS, {row.dec});
    const std::string ps_file = Save(dir, "dec.ps", ps.stream);
    auto decode = vt::test::RunPeer({"ffmpeg", "-v", "error", "-i", ps_file, "-f", "null", "-"});
    EXPECT_TRUE(decode.ok() && decode.err.empty()) << decode.err;
    EXPECT_EQ(vt::test::VideoFrameMd5(ps_file), source_md5);
  }
}

// A key changed on the way (the decryption key first), and an encrypted
// stream passed through without keys: its units go out as they came and
// decrypt with the first key.
TEST_P(EncryptRoad, ReKeysAndPassesThrough) {
  const Source& src = kSources[GetParam()];
  ScratchDir dir;
  const Output clear_raw = Convert(src, SYSTEM_RAW, {});
  const Output enc = Convert(src, SYSTEM_PS, {{ENCRYPT_AES128, kKey1, 128}});
  const Source enc_src = {Save(dir, "enc.ps", enc.stream), SYSTEM_PS, src.video, src.audio};

  const Output rekeyed = Convert(enc_src, SYSTEM_PS, {{DECRYPT_AES128, kKey1, 128}, {ENCRYPT_AES128, kKey2, 128}});
  ASSERT_EQ(rekeyed.status, VELTRA_OK);
  const Source rekeyed_src = {Save(dir, "rekeyed.ps", rekeyed.stream), SYSTEM_PS, src.video, src.audio};
  EXPECT_TRUE(Convert(rekeyed_src, SYSTEM_RAW, {{DECRYPT_AES128, kKey2, 128}}).video == clear_raw.video);

  const Output passed = Convert(enc_src, SYSTEM_PS, {});
  ASSERT_EQ(passed.status, VELTRA_OK);
  ASSERT_TRUE(passed.errors.empty());
  // Video and audio frames each in their order (their interleaving may differ).
  auto by_kind = [](const std::vector<idmxtest::Frame>& frames, bool audio) {
    std::vector<Bytes> out;
    for (const idmxtest::Frame& f : frames)
      if (IsAudio(f.codec) == audio) out.push_back(f.data);
    return out;
  };
  const std::vector<idmxtest::Frame> a = ReadPs(enc.stream), b = ReadPs(passed.stream);
  for (bool audio : {false, true}) {
    const std::vector<Bytes> x = by_kind(a, audio), y = by_kind(b, audio);
    EXPECT_GT(x.size(), 5u);
    EXPECT_TRUE(x == y) << (audio ? "audio" : "video");
  }
  const Source passed_src = {Save(dir, "passed.ps", passed.stream), SYSTEM_PS, src.video, src.audio};
  const Output dec = Convert(passed_src, SYSTEM_RAW, {{DECRYPT_AES128, kKey1, 128}});
  EXPECT_TRUE(dec.video == clear_raw.video);
  EXPECT_TRUE(dec.audio == clear_raw.audio);
}

// A wrong key: VELTRA_E_DECRYPT from the input call, or in file mode an
// error-detail report.
TEST_P(EncryptRoad, WrongKeyIsReported) {
  const Source& src = kSources[GetParam()];
  ScratchDir dir;
  const Output enc = Convert(src, SYSTEM_PS, {{ENCRYPT_AES128, kKey1, 128}});
  const Source enc_src = {Save(dir, "enc.ps", enc.stream), SYSTEM_PS, src.video, src.audio};
  EXPECT_EQ(Convert(enc_src, SYSTEM_RAW, {{DECRYPT_AES128, kKey2, 128}}).status, VELTRA_E_DECRYPT);
  const Output file = Convert(enc_src, SYSTEM_PS, {{DECRYPT_AES128, kKey2, 128}}, true);
  EXPECT_NE(std::find(file.errors.begin(), file.errors.end(), VELTRA_E_DECRYPT), file.errors.end());
}

// A stream with length fields (type 18, which only IMux itself writes):
// passed on without a key it is refused for good, since no declaration the
// mux side writes has the fields; with the key it is decrypted and the
// fields are removed.
TEST(EncryptApi, LengthFieldsNeedTheKey) {
  const std::vector<Bytes> au =
      vt::test::SplitAnnexB(vt::test::ReadFileBytes(FixturePath("video/h264_slices4_aud.h264")), false);
  vt::test::FeedConfig cfg;
  cfg.video_codec = VIDEO_H264;
  vt::test::MuxFeed mux(cfg);
  ASSERT_EQ(IMUX_SetEncryptKey(mux.handle(), kKey1.data(), 16), 0u);
  for (size_t i = 0; i < 25; ++i) {
    MuxFramePara p = mux.BasePara();
    p.dwFrameType = vt::test::IsKeyUnit(au[i], false) ? FRAME_TYPE_I : FRAME_TYPE_P;
    p.dwEncryptType = 18;
    p.dwTimeStamp = uint32_t(40 * i);
    p.dwFrameNum = uint32_t(i);
    ASSERT_EQ(mux.Input(&p, au[i]), 0u);
  }
  ScratchDir dir;
  const Source src = {Save(dir, "fields.ps", mux.Stream(true)), SYSTEM_PS, VIDEO_H264, 0};
  for (bool file_mode : {false, true}) {
    const Output passed = Convert(src, SYSTEM_PS, {}, file_mode);
    ASSERT_FALSE(passed.errors.empty());
    EXPECT_TRUE(std::all_of(passed.errors.begin(), passed.errors.end(),
                            [](uint32_t e) { return e == VELTRA_E_ENCRYPT; }));
    EXPECT_TRUE(ReadPs(passed.stream).empty());
  }
  const Output raw = Convert(src, SYSTEM_RAW, {{DECRYPT_AES128, kKey1, 128}});
  EXPECT_EQ(raw.status, VELTRA_OK);
  ASSERT_EQ(raw.video.size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_TRUE(raw.video[i] == au[i]) << "frame " << i;
}

std::string SourceName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"H264", "H265", "Slices75"};
  return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(Sources, EncryptRoad, ::testing::Values(0, 1, 2), SourceName);

}  // namespace
