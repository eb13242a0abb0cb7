// Encrypted RTP: frames encrypted by the RTP target are declared in every
// media packet's extension and come back from the RTP source, decrypted
// with the key, as the frames of the same road without keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api_records.h"
#include "files.h"
#include "imux.h"
#include "mpeg2_feed.h"
#include "veltrane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;
using vt::test::FixturePath;
using vt::test::ReadFileBytes;

const Bytes kKey128 = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const Bytes kKey256 = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                       0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

struct Key {
  uint32_t type;
  const Bytes* bytes;
  uint32_t bits;
};

// What an RTP target gives: its media header and its RTP packets.
struct RtpOutput {
  Bytes header;
  Packets packets;
};

void CollectRtp(OutputDataInfo* info, void* user) {
  auto* o = static_cast<RtpOutput*>(user);
  if (info->DataType == OUTPUT_DATA_HEADER) {
    o->header.assign(info->pData, info->pData + info->DataLen);
  } else if (info->DataType != OUTPUT_DATA_RTP_PARAM) {
    o->packets.emplace_back(info->pData, info->pData + info->DataLen);
  }
}

struct Frames {
  std::vector<Bytes> video, audio;
  uint32_t status = VELTRA_OK;  // the first failing input
  uint32_t stop = VELTRA_E_UNKNOWN;
};

void CollectFrames(OutputDataInfo* info, void* user) {
  auto* f = static_cast<Frames*>(user);
  if (info->DataType == OUTPUT_DATA_VIDEO) f->video.emplace_back(info->pData, info->pData + info->DataLen);
  if (info->DataType == OUTPUT_DATA_AUDIO) f->audio.emplace_back(info->pData, info->pData + info->DataLen);
}

void SetKey(void* handle, const Key* key, uint32_t* status) {
  if (key == nullptr) return;
  const uint32_t r = VELTRA_SetEncryptKey(handle, key->type, const_cast<uint8_t*>(key->bytes->data()), key->bits);
  if (r != VELTRA_OK && *status == VELTRA_OK) *status = r;
}

// A transport stream in 4 KiB pieces into an RTP target of packet size 1400.
RtpOutput TsToRtp(const std::string& fixture, uint16_t video, uint16_t audio, const Key* key) {
  RtpOutput out;
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_TS, video, audio);
  TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_RTP);
  info.dwTgtPacketSize = 1400;
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  if (handle == nullptr) return out;
  uint32_t status = VELTRA_OK;
  SetKey(handle, key, &status);
  EXPECT_EQ(status, VELTRA_OK);
  VELTRA_RegisterOutputDataCallBack(handle, &CollectRtp, &out);
  EXPECT_EQ(VELTRA_Start(handle, nullptr, nullptr), VELTRA_OK);
  Bytes src = ReadFileBytes(FixturePath(fixture));
  for (size_t at = 0; at < src.size(); at += 4096) {
    const int32_t n = int32_t(std::min<size_t>(4096, src.size() - at));
    EXPECT_EQ(VELTRA_InputData(handle, STREAM_DATA, src.data() + at, n), VELTRA_OK);
  }
  EXPECT_EQ(VELTRA_Stop(handle), VELTRA_OK);
  VELTRA_Release(handle);
  return out;
}

// RTP packets, one per call, from a source described by `header` into
// `target`, the output handed to `output`; the first failing call and the
// answer of Stop.
Frames RunRtp(const Bytes& header, const Packets& packets, uint32_t target, const Key* key, OutputDataCallBack output,
              void* user) {
  Frames run;
  MediaInfoHeader h;
  EXPECT_EQ(header.size(), sizeof(h));
  if (header.size() != sizeof(h)) return run;
  std::memcpy(&h, header.data(), sizeof(h));
  TransInfo info = vt::test::TransInfoFor(&h, target);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  if (handle == nullptr) return run;
  SetKey(handle, key, &run.status);
  VELTRA_RegisterOutputDataCallBack(handle, output, user);
  EXPECT_EQ(VELTRA_Start(handle, nullptr, nullptr), VELTRA_OK);
  for (Bytes p : packets) {
    const uint32_t r = VELTRA_InputData(handle, STREAM_DATA, p.data(), int32_t(p.size()));
    if (r != VELTRA_OK && run.status == VELTRA_OK) run.status = r;
  }
  run.stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return run;
}

// The same into raw frames.
Frames RtpToRaw(const Bytes& header, const Packets& packets, const Key* key) {
  Frames out;
  const Frames run = RunRtp(header, packets, SYSTEM_RAW, key, &CollectFrames, &out);
  out.status = run.status;
  out.stop = run.stop;
  return out;
}

void CollectStream(OutputDataInfo* info, void* user) {
  auto* b = static_cast<Bytes*>(user);
  b->insert(b->end(), info->pData, info->pData + info->DataLen);
}

// The same into a program stream, without keys.
Bytes RtpToPs(const Bytes& header, const Packets& packets) {
  Bytes out;
  const Frames run = RunRtp(header, packets, SYSTEM_PS, nullptr, &CollectStream, &out);
  EXPECT_EQ(run.status, VELTRA_OK);
  EXPECT_EQ(run.stop, VELTRA_OK);
  return out;
}

// A program stream in 4 KiB pieces into raw frames.
Frames PsToRaw(const Bytes& ps, uint16_t video, uint16_t audio, const Key* key) {
  Frames out;
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_PS, video, audio);
  TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_RAW);
  void* handle = nullptr;
  EXPECT_EQ(VELTRA_Create(&handle, &info), VELTRA_OK);
  if (handle == nullptr) return out;
  SetKey(handle, key, &out.status);
  VELTRA_RegisterOutputDataCallBack(handle, &CollectFrames, &out);
  EXPECT_EQ(VELTRA_Start(handle, nullptr, nullptr), VELTRA_OK);
  for (size_t at = 0; at < ps.size(); at += 4096) {
    Bytes piece(ps.begin() + long(at), ps.begin() + long(std::min(ps.size(), at + 4096)));
    const uint32_t r = VELTRA_InputData(handle, STREAM_DATA, piece.data(), int32_t(piece.size()));
    if (r != VELTRA_OK && out.status == VELTRA_OK) out.status = r;
  }
  out.stop = VELTRA_Stop(handle);
  VELTRA_Release(handle);
  return out;
}

// The encrypt descriptor of a media packet's extension (bytes 8 to 10 of
// it), or empty for a packet without one; payload type 112 is left out.
Bytes Declaration(const Bytes& p) {
  if (p.size() < 24 || (p[1] & 0x7F) == 112 || !(p[0] & 0x10)) return {};
  if (p[12] != 0x40 || p[13] != 0x00) return {};
  return Bytes(p.begin() + 20, p.begin() + 23);
}

// The keys of the public interface: the RTP target encrypts with the
// record-announcing forms (21 for AES-128, 22 for AES-256); the source
// decrypts by what each packet declares.
TEST(RtpEncrypt, ThroughTheInterfaceAndBack) {
  struct Row {
    const char* name;
    Key enc, dec;
    Bytes declared;  // (e5 << 4 | e3), (e1 << 4 | e4), e2
  } rows[] = {
      {"AES-128", {ENCRYPT_AES128, &kKey128, 128}, {DECRYPT_AES128, &kKey128, 128}, {0x11, 0x21, 0x02}},
      {"AES-256", {ENCRYPT_AES256, &kKey256, 256}, {DECRYPT_AES256, &kKey256, 256}, {0x11, 0x33, 0x02}},
  };
  struct Source {
    const char* fixture;
    uint16_t video, audio;
  } sources[] = {{"stream/ts_h264_aac.ts", VIDEO_H264, AUDIO_AAC}, {"stream/ts_h265_aac.ts", VIDEO_H265, AUDIO_AAC}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.fixture);
    const RtpOutput clear = TsToRtp(s.fixture, s.video, s.audio, nullptr);
    const Frames expected = RtpToRaw(clear.header, clear.packets, nullptr);
    EXPECT_EQ(expected.status, VELTRA_OK);
    EXPECT_EQ(expected.stop, VELTRA_OK);
    ASSERT_EQ(expected.video.size(), 100u);
    ASSERT_GT(expected.audio.size(), 180u);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const RtpOutput enc = TsToRtp(s.fixture, s.video, s.audio, &row.enc);
      size_t declared = 0, media = 0;
      for (const Bytes& p : enc.packets) {
        ASSERT_LE(p.size(), 1400u);
        if ((p[1] & 0x7F) == 112) continue;
        ++media;
        const Bytes d = Declaration(p);
        if (d.empty()) continue;
        EXPECT_EQ(d, row.declared);
        ++declared;
      }
      // Every video and audio packet is declared.
      EXPECT_EQ(declared, media);
      // Without the key no clear frame leaves.
      for (const Bytes& v : RtpToRaw(enc.header, enc.packets, nullptr).video)
        EXPECT_EQ(std::find(expected.video.begin(), expected.video.end(), v), expected.video.end());
      // Passed on into PS without keys, every frame goes out as it came,
      // still encrypted and declared, and decrypts there with the key.
      const Bytes ps = RtpToPs(enc.header, enc.packets);
      const Frames passed = PsToRaw(ps, s.video, s.audio, &row.dec);
      EXPECT_EQ(passed.status, VELTRA_OK);
      EXPECT_TRUE(passed.video == expected.video) << passed.video.size() << " of " << expected.video.size();
      EXPECT_TRUE(passed.audio == expected.audio) << passed.audio.size() << " of " << expected.audio.size();
      const Frames back = RtpToRaw(enc.header, enc.packets, &row.dec);
      EXPECT_EQ(back.status, VELTRA_OK);
      EXPECT_EQ(back.stop, VELTRA_OK);
      EXPECT_TRUE(back.video == expected.video) << back.video.size() << " of " << expected.video.size();
      EXPECT_TRUE(back.audio == expected.audio) << back.audio.size() << " of " << expected.audio.size();
    }
  }
}

void SplitPieces(const std::vector<vt::test::Piece>& pieces, RtpOutput* out) {
  vt::test::RtpPackets(pieces, &out->header, &out->packets);
}

// Video access units through IMux into RTP with every encryption type the
// muxer applies, then back through the RTP source with the key.
TEST(RtpEncrypt, EveryTypeOfTheMuxer) {
  struct Type {
    uint32_t type;
    const Bytes* key;
    Key dec;
    Bytes declared;
  } types[] = {
      {1, &kKey128, {DECRYPT_AES128, &kKey128, 128}, {0x11, 0x11, 0x01}},
      {2, &kKey128, {DECRYPT_AES128, &kKey128, 128}, {0x11, 0x21, 0x02}},
      {4, &kKey256, {DECRYPT_AES256, &kKey256, 256}, {0x11, 0x33, 0x02}},
      {18, &kKey128, {DECRYPT_AES128, &kKey128, 128}, {0x31, 0x21, 0x02}},
      {19, &kKey256, {DECRYPT_AES256, &kKey256, 256}, {0x31, 0x33, 0x02}},
      {20, &kKey128, {DECRYPT_AES128, &kKey128, 128}, {0x11, 0x11, 0x01}},
      {21, &kKey128, {DECRYPT_AES128, &kKey128, 128}, {0x11, 0x21, 0x02}},
      {22, &kKey256, {DECRYPT_AES256, &kKey256, 256}, {0x11, 0x33, 0x02}},
  };
  struct Source {
    const char* fixture;
    uint32_t codec;
    bool hevc;
  } sources[] = {{"video/h264_slices4_aud.h264", VIDEO_H264, false}, {"video/h265_slices2_aud.h265", VIDEO_H265, true}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.fixture);
    const std::vector<Bytes> au = vt::test::SplitAnnexB(ReadFileBytes(FixturePath(s.fixture)), s.hevc);
    ASSERT_GT(au.size(), 10u);
    auto run = [&](uint32_t type, const Bytes* key) {
      vt::test::FeedConfig cfg;
      cfg.target = IMUX_TARGET_RTP;
      cfg.video_codec = s.codec;
      cfg.packet_size = 1400;
      vt::test::MuxFeed mux(cfg);
      if (key != nullptr) {
        EXPECT_EQ(IMUX_SetEncryptKey(mux.handle(), key->data(), uint32_t(key->size())), 0u);
      }
      for (size_t i = 0; i < au.size(); ++i) {
        MuxFramePara p = mux.BasePara();
        p.dwFrameType = vt::test::IsKeyUnit(au[i], s.hevc) ? FRAME_TYPE_I : FRAME_TYPE_P;
        p.dwEncryptType = type;
        p.dwTimeStamp = uint32_t(40 * i);
        p.dwFrameNum = uint32_t(i);
        EXPECT_EQ(mux.Input(&p, au[i]), 0u) << "frame " << i;
      }
      RtpOutput out;
      SplitPieces(mux.pieces(), &out);
      return out;
    };
    const RtpOutput clear = run(0, nullptr);
    const Frames expected = RtpToRaw(clear.header, clear.packets, nullptr);
    EXPECT_EQ(expected.status, VELTRA_OK);
    ASSERT_EQ(expected.video.size(), au.size());
    for (const Type& t : types) {
      SCOPED_TRACE(t.type);
      const RtpOutput enc = run(t.type, t.key);
      size_t declared = 0;
      for (const Bytes& p : enc.packets) {
        const Bytes d = Declaration(p);
        if (d.empty()) continue;
        EXPECT_EQ(d, t.declared);
        ++declared;
      }
      EXPECT_GE(declared, au.size());
      const Frames back = RtpToRaw(enc.header, enc.packets, &t.dec);
      EXPECT_EQ(back.status, VELTRA_OK);
      ASSERT_EQ(back.video.size(), expected.video.size());
      for (size_t i = 0; i < back.video.size(); ++i) EXPECT_TRUE(back.video[i] == expected.video[i]) << "frame " << i;
    }
  }
}

// Types the muxer does not apply are refused with a key; without a key the
// frame goes out clear.
TEST(RtpEncrypt, OtherTypesAreRefused) {
  const std::vector<Bytes> au =
      vt::test::SplitAnnexB(ReadFileBytes(FixturePath("video/h264_slices4_aud.h264")), false);
  ASSERT_FALSE(au.empty());
  for (uint32_t type : {3u, 5u, 17u}) {
    vt::test::FeedConfig cfg;
    cfg.target = IMUX_TARGET_RTP;
    cfg.video_codec = VIDEO_H264;
    vt::test::MuxFeed keyed(cfg), keyless(cfg);
    ASSERT_EQ(IMUX_SetEncryptKey(keyed.handle(), kKey128.data(), 16), 0u);
    MuxFramePara p = keyed.BasePara();
    p.dwFrameType = FRAME_TYPE_I;
    p.dwEncryptType = type;
    EXPECT_EQ(keyed.Input(&p, au[0]), uint32_t(IMUX_E_SUPPORT)) << type;
    EXPECT_EQ(keyless.Input(&p, au[0]), 0u) << type;
    RtpOutput out;
    SplitPieces(keyless.pieces(), &out);
    ASSERT_FALSE(out.packets.empty());
    for (const Bytes& pkt : out.packets) EXPECT_TRUE(Declaration(pkt).empty()) << type;
  }
}

}  // namespace
