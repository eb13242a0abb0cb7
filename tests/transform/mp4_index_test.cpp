// The MP4 index estimate: where an MP4 file's index lies, told from the
// start of the file, and the stream prepared with the index in front.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TransformProxy.h"
#include "api_records.h"
#include "files.h"
#include "peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as box fields are stored: U32(0x1C) gives 00 00 00 1C. U64 builds on this with the
// high word first.
Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes U64(uint64_t v) {
  Bytes b = U32(uint32_t(v >> 32));
  const Bytes l = U32(uint32_t(v));
  b.insert(b.end(), l.begin(), l.end());
  return b;
}
// Joins the parts in the order given; the test files are built from nested calls of this.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A box header alone. The size counts these 8 bytes too and is not checked against what follows,
// so a case can announce a large box and supply only its start.
Bytes Head(uint32_t size, const char* type) { return Cat({U32(size), Bytes(type, type + 4)}); }
// A complete box with a zeroed payload: Box("ftyp", 16) is 24 bytes long, Box("free", 0) just the
// 8-byte header.
Bytes Box(const char* type, size_t payload) { return Cat({Head(uint32_t(payload + 8), type), Bytes(payload, 0)}); }

// A proxy of a handle created without a media header.
struct Proxy {
  CTransformProxy p;
  // A failed Create is reported but does not stop the test, since a constructor cannot use the
  // ASSERT macros.
  Proxy() {
    TransInfo info = vt::test::TransInfoFor(nullptr, SYSTEM_TS);
    EXPECT_EQ(p.Create(&info), VELTRA_OK);
  }
  uint32_t Feed(const Bytes& b, Mp4IndexInfo* out) { return p.InputDataEx(b.data(), uint32_t(b.size()), out); }
  // Copies what the proxy holds for inspection, so the result stays valid after later feeds.
  Bytes Held() const {
    uint32_t n = 0;
    const uint8_t* d = p.StreamInspectData(&n);
    return Bytes(d, d + n);
  }
};

// The ftyp box expected ahead of the index in the prepared stream; its size field 0x1C is its full
// 28 bytes.
const Bytes kFtyp28 = {0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                       'm', 'p', '4', '2', 'i', 's', 'o', 'm', 'Z', 'V', 'M', 'I'};

// The start of a file: ftyp (24), free (8), then an mdat of a million bytes.
const Bytes kEndLayout = Cat({Box("ftyp", 16), Box("free", 0), Head(1000000, "mdat"), Bytes(40, 0x55)});

TEST(Mp4Index, FirstDataOfAFile) {
  // The offset is the sum of the box sizes ahead of the index. For kEndLayout that is 24 + 8 +
  // 1000000 = 1000032, known once the mdat header is held: 40 bytes are enough, 39 are not. A size
  // field of 1 means the real size is in the 8 bytes after the header, hence 24 + 0x123456789.
  struct Case {
    const char* name;
    Bytes data;
    uint32_t status;
    uint32_t position;
    uint64_t offset;
  } cases[] = {
      {"index in front", Cat({Box("ftyp", 24), Head(5000, "moov"), Bytes(20, 0)}), VELTRA_OK, VL_FRONT_INDEX, 32},
      {"index behind, 49 bytes", Bytes(kEndLayout.begin(), kEndLayout.begin() + 49), VELTRA_E_INDEX_POSITION,
       VL_END_INDEX, 1000032},
      {"48 bytes", Bytes(kEndLayout.begin(), kEndLayout.begin() + 48), VELTRA_E_INDEX_POSITION, VL_END_INDEX, 1000032},
      {"41 bytes", Bytes(kEndLayout.begin(), kEndLayout.begin() + 41), VELTRA_E_INDEX_POSITION, VL_END_INDEX, 1000032},
      {"the mdat header just held", Bytes(kEndLayout.begin(), kEndLayout.begin() + 40), VELTRA_E_INDEX_POSITION,
       VL_END_INDEX, 1000032},
      {"a header not held", Bytes(kEndLayout.begin(), kEndLayout.begin() + 39), VELTRA_E_NEED_MORE_DATA, 0, 0},
      {"mdat with a 64-bit size", Cat({Box("ftyp", 16), Head(1, "mdat"), U64(0x123456789ull)}),
       VELTRA_E_INDEX_POSITION, VL_END_INDEX, 24 + 0x123456789ull},
      {"a first box free passes", Cat({Box("free", 0), Box("ftyp", 8), Head(16, "mdat"), Bytes(8, 0)}),
       VELTRA_E_INDEX_POSITION, VL_END_INDEX, 40},
      {"a first box moov is refused", Cat({Head(100, "moov"), Bytes(20, 0)}), VELTRA_E_SUPPORT, 0, 0},
      {"a box of size 0", Cat({Box("ftyp", 8), Head(0, "free"), Bytes(8, 0)}), VELTRA_E_UNKNOWN, 0, 0},
      {"a box of size 3", Cat({Box("ftyp", 8), Head(3, "free"), Bytes(8, 0)}), VELTRA_E_UNKNOWN, 0, 0},
      {"fewer than 8 bytes", Bytes(7, 0), VELTRA_E_NEED_MORE_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    // A new proxy for each case, so no bytes or decision carry over from the one before.
    Proxy p;
    Mp4IndexInfo out = {};
    EXPECT_EQ(p.Feed(c.data, &out), c.status) << c.name;
    // Position 0 marks the cases that end without a decision; their record is not examined.
    if (c.position == 0) continue;
    EXPECT_EQ(out.dwDecided, 1u) << c.name;
    EXPECT_EQ(out.enIndexPosition, c.position) << c.name;
    // The system format goes with the position: 11 for an index in front, 5 for one behind the
    // media.
    EXPECT_EQ(out.dwSystemFormat, c.position == VL_FRONT_INDEX ? 11u : 5u) << c.name;
    EXPECT_EQ(out.ullIndexOffset, c.offset) << c.name;
    // This status still carries a full answer: the caller has to feed again from the offset told,
    // and until then nothing is held.
    if (c.status == VELTRA_E_INDEX_POSITION) {
      EXPECT_TRUE(p.Held().empty()) << c.name << ": nothing prepended";
    }
  }
}

TEST(Mp4Index, ArgumentsAndStates) {
  Proxy p;
  Mp4IndexInfo out = {};
  EXPECT_EQ(p.p.InputDataEx(nullptr, 8, &out), VELTRA_E_PARA);
  const Bytes b(8, 0);
  // A length of zero asks for more data, while a null pointer on either side is a parameter error.
  EXPECT_EQ(p.p.InputDataEx(b.data(), 0, &out), VELTRA_E_NEED_MORE_DATA);
  EXPECT_EQ(p.p.InputDataEx(b.data(), 8, nullptr), VELTRA_E_PARA);
  // The buffer holds 0x200000 bytes by default.
  const Bytes big(0x200000, 0);
  // A feed as large as the whole buffer is already refused.
  EXPECT_EQ(p.Feed(big, &out), VELTRA_E_OVERFLOW);
  // A handle created with a media header awaits no inspection.
  MediaInfoHeader h = vt::test::SourceHeader(SYSTEM_MPEG4, VIDEO_H264, AUDIO_AAC);
  TransInfo info = vt::test::TransInfoFor(&h, SYSTEM_TS);
  CTransformProxy with_header;
  ASSERT_EQ(with_header.Create(&info), VELTRA_OK);
  EXPECT_EQ(with_header.InputDataEx(b.data(), 8, &out), VELTRA_E_PRECONDITION);
}

// The moov box of an MP4 file: offset and size as ffprobe's trace names them.
void TraceMoov(const std::string& file, uint64_t* offset, uint32_t* size) {
  // ffprobe writes its trace to stderr, so the box is looked up in r.err. The second number after
  // "sz:" is where the payload starts, 8 bytes past the start of the box. A failed ASSERT leaves
  // only this function, and the caller goes on with both values at 0.
  auto r = vt::test::RunPeer({"ffprobe", "-v", "trace", file});
  const std::string& t = r.err;
  const size_t at = t.find("type:'moov' parent:'root' sz: ");
  ASSERT_NE(at, std::string::npos);
  unsigned long long sz = 0, data = 0;
  ASSERT_EQ(std::sscanf(t.c_str() + at, "type:'moov' parent:'root' sz: %llu %llu", &sz, &data), 2);
  *size = uint32_t(sz);
  *offset = data - 8;
}

// The application feeds the start, then the data at the offset it was told,
// in two calls: the record stays, and the buffer holds one ftyp box and the
// index, exactly.
TEST(Mp4Index, RealFilesAndTheStreamPrepared) {
  for (const char* name : {"end.mp4", "front.mp4"}) {
    const std::string path = vt::test::FixturePath(std::string("iso_demux/") + name);
    const Bytes file = vt::test::ReadFileBytes(path);
    uint64_t moov_at = 0;
    uint32_t moov_size = 0;
    TraceMoov(path, &moov_at, &moov_size);
    Proxy p;
    Mp4IndexInfo out = {};
    // In front.mp4 these 64 bytes reach the moov header, so the index size is known along with its
    // offset.
    const uint32_t first = p.Feed(Bytes(file.begin(), file.begin() + 64), &out);
    if (std::string(name) == "front.mp4") {
      EXPECT_EQ(first, VELTRA_OK);
      EXPECT_EQ(out.enIndexPosition, VL_FRONT_INDEX);
      EXPECT_EQ(out.ullIndexOffset, moov_at);
      EXPECT_EQ(out.dwIndexSize, moov_size);
      // With the index in front there is no second place to feed from, so the rest applies to
      // end.mp4 only.
      continue;
    }
    ASSERT_EQ(first, VELTRA_E_INDEX_POSITION) << name;
    EXPECT_EQ(out.ullIndexOffset, moov_at) << name;
    const Bytes moov(file.begin() + long(moov_at), file.begin() + long(moov_at + moov_size));
    // The first half already contains the moov header, which is why the full index size is
    // expected before the second half arrives.
    const size_t half = moov.size() / 2;
    Mp4IndexInfo again = {};
    ASSERT_EQ(p.Feed(Bytes(moov.begin(), moov.begin() + long(half)), &again), VELTRA_OK) << name;
    EXPECT_EQ(again.ullIndexOffset, moov_at);
    EXPECT_EQ(again.dwIndexSize, moov_size);
    Mp4IndexInfo third = {};
    ASSERT_EQ(p.Feed(Bytes(moov.begin() + long(half), moov.end()), &third), VELTRA_OK) << name;
    // Both records start zeroed, so fields the call leaves alone compare equal too.
    EXPECT_EQ(std::memcmp(&third, &again, sizeof(third)), 0) << "the same record";
    // The 64 bytes fed first must not show up here: neither their mdat header nor any media.
    EXPECT_EQ(p.Held(), Cat({kFtyp28, moov})) << name;
  }
}

// An index more than 4 GiB into a sparse file.
TEST(Mp4Index, OffsetBeyondFourGiB) {
  vt::test::ScratchDir dir;
  const std::string path = dir.file("sparse.mp4");
  // Above 2^32 on purpose: an offset cut to 32 bits would come out as 0x13000018 instead of
  // 0x113000018.
  const uint64_t mdat = 0x113000000ull;  // 4.3 GiB
  // The 64-bit size covers the 16-byte mdat header as well, so the index lies at 24 + mdat.
  const Bytes head = Cat({Box("ftyp", 16), Head(1, "mdat"), U64(mdat)});
  ASSERT_TRUE(vt::test::WriteFileBytes(path, head.data(), head.size()));
  ASSERT_EQ(truncate(path.c_str(), off_t(24 + mdat)), 0);
  Proxy p;
  Mp4IndexInfo out = {};
  ASSERT_EQ(p.Feed(head, &out), VELTRA_E_INDEX_POSITION);
  EXPECT_EQ(out.ullIndexOffset, 24 + mdat);
  const Bytes moov = Cat({Head(16, "moov"), Bytes(8, 0)});
  ASSERT_EQ(p.Feed(moov, &out), VELTRA_OK);
  // The second feed does not say where its bytes come from; the offset has to be the one
  // remembered from the first.
  EXPECT_EQ(out.ullIndexOffset, 24 + mdat);
  EXPECT_EQ(out.dwIndexSize, 16u);
}

}  // namespace
