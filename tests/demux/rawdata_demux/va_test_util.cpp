/*
 * Supports the tests of the raw-data splitter with reference data, test input and a small splitter
 * of its own. ProbeStream asks ffprobe for the frames of a file, and ExpectedFrames shifts them to
 * the borders the splitter uses. SplitStream drives the boundary and record functions of a codec
 * directly: it appends a piece to the kept bytes, searches, records the range found and drops a
 * finished frame, while the scan state carries an unfinished search over to the next piece.
 * ExpectSplit compares its result with known frames at several piece sizes. Mutate damages
 * streams, and Nal and Escape build units by hand.
 */
#include "va_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "peer.h"

namespace vt::test {

// The order matters: the splitter test picks its H.264 and H.265 samples by index, 0 and 7, so new
// entries belong behind those they must not shift.
const std::vector<VideoFixture> kVideoFixtures = {
    {"video/h264_ibp.h264", VA_CODEC_H264},       {"video/h264_aud.h264", VA_CODEC_H264},
    {"video/h264_slices.h264", VA_CODEC_H264},    {"video/h264_mbaff.h264", VA_CODEC_H264},
    {"video/h264_crop2997.h264", VA_CODEC_H264},  {"video/h264_444.h264", VA_CODEC_H264},
    {"video/h264_slices4_aud.h264", VA_CODEC_H264}, {"video/h265_ibp.h265", VA_CODEC_H265},
    {"video/h265_aud_slices.h265", VA_CODEC_H265},
};
const std::vector<VideoFixture> kOtherFixtures = {
    {"raw/m2v.m2v", VA_CODEC_MPEG2},
    {"raw/m4v.m4v", VA_CODEC_MPEG4},
    {"raw/mjpeg.mjpeg", VA_CODEC_MJPEG},
};
// Copies the two lists above, so it has to stay below them: objects in one source file are
// initialised in the order of their definitions.
const std::vector<VideoFixture> kAllFixtures = [] {
  std::vector<VideoFixture> all = kVideoFixtures;
  all.insert(all.end(), kOtherFixtures.begin(), kOtherFixtures.end());
  return all;
}();

// True for the codecs whose unit lengths must add up to the frame length; the tests skip that sum
// for the others.
bool HasUnits(uint32_t codec) {
  return codec == VA_CODEC_H264 || codec == VA_CODEC_H265 || codec == VA_CODEC_MPEG4 ||
         codec == VA_CODEC_SVAC;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so
// "video/h264_ibp.h264" becomes "h264_ibp_h264". Without a slash, npos + 1 wraps to 0 and the
// whole name is kept.
std::string FixtureName(const VideoFixture& f) {
  std::string name = f.file;
  name = name.substr(name.find('/') + 1);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Runs each case through the full and the quick parser, which have their own expected status and
// type because they may differ. Types are compared only after VA_OK, and a negative quick_width
// means that the width is not checked.
void CheckTypes(uint32_t codec, const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.frame.size());
    CodecInfo info{};
    NalContext ctx{};
    ctx.bStartCodeCheck = c.check ? 1 : 0;
    EXPECT_EQ(GetVideoCodecInfoEx(codec, c.frame.data(), n, &info, &ctx), c.full_status);
    if (c.full_status == VA_OK) {
      EXPECT_EQ(info.nFrameType, c.full_type);
    }
    CodecInfoFast fast{};
    EXPECT_EQ(GetVideoCodecInfoFast(codec, c.frame.data(), n, &fast), c.quick_status);
    if (c.quick_status == VA_OK) {
      EXPECT_EQ(fast.nFrameType, c.quick_type);
      if (c.quick_width >= 0) {
        EXPECT_EQ(fast.nWidth, c.quick_width);
      }
    }
  }
}

ProbedStream ProbeStream(const std::string& path) {
  ProbedStream s;
  KeyValues kv;
  PeerResult r = Ffprobe({"-show_streams", "-show_entries", "stream=width,height,r_frame_rate,has_b_frames"},
                         path, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  for (auto& [k, v] : kv) {
    if (k == "width") s.width = std::atoi(v.c_str());
    if (k == "height") s.height = std::atoi(v.c_str());
    if (k == "has_b_frames") s.reorder = std::atoi(v.c_str());
    if (k == "r_frame_rate") {
      // The rate arrives as a fraction: "30000/1001" gives about 29.97, a plain number is divided
      // by 1, and a zero denominator gives 0.
      double num = std::atof(v.c_str()), den = 1;
      auto slash = v.find('/');
      if (slash != std::string::npos) den = std::atof(v.c_str() + slash + 1);
      s.rate = den ? num / den : 0;
    }
  }
  r = Ffprobe({"-show_packets", "-show_entries", "packet=pos,size"}, path, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  auto pos = ValuesOf(kv, "pos");
  auto size = ValuesOf(kv, "size");
  EXPECT_EQ(pos.size(), size.size());
  // ffprobe lists packets in file order but frames in display order, so with B-frames the two
  // lists do not run in parallel. The byte position joins them.
  std::map<uint64_t, size_t> by_pos;
  for (size_t i = 0; i < pos.size() && i < size.size(); ++i) {
    ProbedFrame f;
    f.pos = std::strtoull(pos[i].c_str(), nullptr, 10);
    f.size = std::strtoull(size[i].c_str(), nullptr, 10);
    by_pos[f.pos] = s.frames.size();
    s.frames.push_back(f);
  }
  r = Ffprobe({"-show_frames", "-show_entries", "frame=pict_type,pkt_pos"}, path, &kv);
  EXPECT_TRUE(r.ok()) << r.err;
  auto types = ValuesOf(kv, "pict_type");
  auto pkt_pos = ValuesOf(kv, "pkt_pos");
  EXPECT_EQ(types.size(), pkt_pos.size());
  for (size_t i = 0; i < types.size() && i < pkt_pos.size(); ++i) {
    // A frame whose position matches no packet is skipped, and a packet without a match keeps its
    // initial type.
    auto it = by_pos.find(std::strtoull(pkt_pos[i].c_str(), nullptr, 10));
    if (it != by_pos.end() && !types[i].empty()) s.frames[it->second].type = types[i][0];
  }
  return s;
}

SplitFrame FrameOf(uint64_t pos, const RawFrameInfo& frame, const CodecInfo& info) {
  SplitFrame f;
  f.pos = pos;
  f.size = frame.nLength;
  f.type = info.nFrameType;
  f.units = frame.nUnitCount;
  // The count is bounded here because the record's array ends at VA_MAX_FRAME_UNITS, whatever
  // nUnitCount says; units keeps the reported number.
  for (uint32_t i = 0; i < frame.nUnitCount && i < VA_MAX_FRAME_UNITS; ++i) {
    f.unit_bytes += frame.astUnits[i].nLength;
  }
  f.info = info;
  return f;
}

// Gives 0 for other letters, the same type the tests expect of a damaged range.
uint16_t TypeCode(char t) {
  switch (t) {
    case 'I': return VA_FRAME_I;
    case 'P': return VA_FRAME_P;
    case 'B': return VA_FRAME_B;
    default: return 0;
  }
}

// Turns ffprobe's packets into the frames the splitter is expected to cut. MJPEG positions are
// rebuilt by adding up the sizes; only H.265 borders are moved, and other codecs pass through
// unchanged.
std::vector<ProbedFrame> ExpectedFrames(uint32_t codec, const Bytes& stream,
                                        const std::vector<ProbedFrame>& probed) {
  std::vector<ProbedFrame> expect = probed;
  if (codec == VA_CODEC_MJPEG) {
    // Its frame positions cannot pair the types with the packets either:
    // they are taken in order.
    uint64_t pos = 0;
    for (ProbedFrame& f : expect) {
      f.pos = pos;
      pos += f.size;
      f.type = 'I';
    }
    return expect;
  }
  if (codec != VA_CODEC_H265) return expect;
  for (size_t i = 1; i < expect.size(); ++i) {
    const uint64_t at = expect[i].pos;
    // A zero before a three-byte start code makes it a four-byte one, and the splitter counts that
    // zero to the new frame. With frames at 0 (100 bytes) and 100 (50 bytes) and such a zero at
    // 99, they become 0 (99 bytes) and 99 (51 bytes). The first frame has no predecessor to take a
    // byte from.
    if (at >= 1 && at + 3 <= stream.size() && stream[at - 1] == 0 && stream[at] == 0 &&
        stream[at + 1] == 0 && stream[at + 2] == 1) {
      expect[i].pos -= 1;
      expect[i].size += 1;
      expect[i - 1].size -= 1;
    }
  }
  return expect;
}

// Applies one to eight random edits, drawn from the caller's generator so that a seed repeats the
// same damage. Edits near the end are clipped, and truncation keeps at least one byte, so input
// that is not empty stays so.
Bytes Mutate(const Bytes& in, std::mt19937& rng) {
  Bytes out = in;
  std::uniform_int_distribution<int> kind(0, 4);
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !out.empty(); ++e) {
    size_t at = rng() % out.size();
    switch (kind(rng)) {
      case 0: out[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: out[at] = static_cast<uint8_t>(rng()); break;
      case 2: {  // a start code with a random header
        const uint8_t sc[] = {0, 0, 1, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        for (size_t i = 0; i < sizeof sc && at + i < out.size(); ++i) out[at + i] = sc[i];
        break;
      }
      case 3: for (size_t i = 0; i < 16 && at + i < out.size(); ++i) out[at + i] = 0; break;
      default: out.resize(at + 1); break;
    }
  }
  return out;
}

namespace {

// The state of one split. The offsets in st count from the first kept byte, so kept and st must
// change together.
struct Splitter {
  uint32_t codec;
  FrameScanState st{};
  RawFrameInfo frame{};
  CodecInfo info{};
  uint64_t consumed = 0;  // stream offset of the kept bytes
  Bytes kept;

  // The offset returned is relative to st.nBoundary, not to the start of the data. Codecs not
  // listed are treated as MJPEG, here and in Record.
  uint32_t Boundary(int64_t* off) {
    switch (codec) {
      case VA_CODEC_H264: return rawdata_h264_find_boundary(&st, off);
      case VA_CODEC_H265: return rawdata_h265_find_boundary(&st, off);
      case VA_CODEC_MPEG2: return rawdata_mpeg2_find_boundary(&st, off);
      case VA_CODEC_MPEG4: return rawdata_mpeg4_find_boundary(&st, off);
      case VA_CODEC_SVAC: return rawdata_svac_find_boundary(&st, off);
      default: return rawdata_mjpeg_find_boundary(&st, off);
    }
  }
  uint32_t Record() {
    switch (codec) {
      case VA_CODEC_H264: return rawdata_h264_record_frame(&st, &frame, &info);
      case VA_CODEC_H265: return rawdata_h265_record_frame(&st, &frame, &info);
      case VA_CODEC_MPEG2: return rawdata_mpeg2_record_frame(&st, &frame, &info);
      case VA_CODEC_MPEG4: return rawdata_mpeg4_record_frame(&st, &frame, &info);
      case VA_CODEC_SVAC: return rawdata_svac_record_frame(&st, &frame, &info);
      default: return rawdata_mjpeg_record_frame(&st, &frame, &info);
    }
  }
  void Emit(std::vector<SplitFrame>* out) {
    out->push_back(FrameOf(consumed, frame, info));
    size_t drop = frame.nLength <= kept.size() ? frame.nLength : kept.size();
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(drop));
    consumed += drop;
    // The next frame starts at offset 0 of the remaining bytes, so the scan starts over. Of info
    // only the type is cleared: size and rate stay for following frames that carry no parameter
    // sets.
    st = FrameScanState{};
    frame = RawFrameInfo{};
    info.nFrameType = 0;
  }
};

}  // namespace

// Splits the stream in pieces of the given size, 0 meaning all at once, and appends the frames to
// out without clearing it. error is written only when the result is false. With tolerant, failing
// ranges are skipped, so a true result does not mean that the frames cover the whole stream.
bool SplitStream(uint32_t codec, const Bytes& stream, size_t piece, std::vector<SplitFrame>* out,
                 std::string* error, bool tolerant) {
  Splitter sp;
  sp.codec = codec;
  if (piece == 0) piece = stream.size();
  size_t fed = 0;
  std::unique_ptr<uint8_t[]> copy;
  auto present = [&]() {
    // An exact-size copy of the kept bytes, so that a read past them is caught.
    copy.reset(new uint8_t[sp.kept.size() ? sp.kept.size() : 1]);
    if (!sp.kept.empty()) std::memcpy(copy.get(), sp.kept.data(), sp.kept.size());
    // Set again before every search or record, because the previous copy has just been freed and
    // Emit clears st.
    sp.st.pData = copy.get();
    sp.st.nDataLen = static_cast<uint32_t>(sp.kept.size());
  };
  while (fed < stream.size()) {
    size_t n = std::min(piece, stream.size() - fed);
    sp.kept.insert(sp.kept.end(), stream.begin() + static_cast<long>(fed),
                   stream.begin() + static_cast<long>(fed + n));
    fed += n;
    for (;;) {
      present();
      // Fails even when tolerant, since the boundary must lie within the kept bytes.
      if (sp.st.nDataLen < sp.st.nBoundary) {
        *error = "data shorter than the boundary offset";
        return false;
      }
      int64_t off = 0;
      uint32_t r = sp.Boundary(&off);
      if (r == VA_E_NO_BOUNDARY) {
        // The bytes up to here are searched; the next round goes on from this point with the rest
        // of the state intact.
        sp.st.nBoundary = sp.st.nDataLen;
        break;
      }
      if (r != VA_OK && tolerant) {
        // The kept bytes stay, and the search begins again at their start once the next piece has
        // arrived.
        sp.st = FrameScanState{};
        sp.frame = RawFrameInfo{};
        break;
      }
      if (r != VA_OK) {
        *error = "boundary search failed: " + std::to_string(r);
        return false;
      }
      // The sum is signed because a boundary may lie before the point where the search resumed:
      // 100 with an offset of -2 gives 98.
      sp.st.nBoundary = static_cast<uint32_t>(int64_t(sp.st.nBoundary) + off);
      r = sp.Record();
      if (r != VA_OK && tolerant) {
        // At least one byte goes, or a failure at boundary 0 would repeat without end.
        size_t drop = std::max<size_t>(sp.st.nBoundary, 1);
        drop = std::min(drop, sp.kept.size());
        sp.kept.erase(sp.kept.begin(), sp.kept.begin() + static_cast<long>(drop));
        sp.consumed += drop;
        sp.st = FrameScanState{};
        sp.frame = RawFrameInfo{};
        continue;
      }
      if (r != VA_OK) {
        *error = "frame record failed at " + std::to_string(sp.consumed) + ": " + std::to_string(r);
        return false;
      }
      // An incomplete record leaves st and frame as they are, and the loop searches on for the
      // next boundary.
      if (sp.st.bComplete) sp.Emit(out);
    }
  }
  // Flush: everything from the unit start to the end is the last range.
  while (!sp.kept.empty()) {
    present();
    sp.st.nBoundary = sp.st.nDataLen;
    uint32_t r = sp.Record();
    if (r != VA_OK && tolerant) break;
    if (r != VA_OK) {
      *error = "flush failed: " + std::to_string(r);
      return false;
    }
    size_t before = sp.kept.size();
    sp.Emit(out);
    // A frame of length zero removes nothing, so the loop would not end.
    if (sp.kept.size() == before) break;
  }
  return true;
}

// Each group is one expected frame, and types is read by the same index. Pieces of 1, 2 and 3
// bytes cut through the start codes, 7 drifts across them, and 0 feeds everything at once.
void ExpectSplit(uint32_t codec, const std::vector<Bytes>& groups, const std::vector<uint16_t>& types) {
  Bytes stream;
  for (const Bytes& g : groups) stream = Cat({stream, g});
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(0)}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    std::vector<SplitFrame> frames;
    std::string error;
    ASSERT_TRUE(SplitStream(codec, stream, piece, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), groups.size());
    uint64_t pos = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].pos, pos);
      EXPECT_EQ(frames[i].size, groups[i].size());
      if (HasUnits(codec)) EXPECT_EQ(frames[i].unit_bytes, groups[i].size());
      EXPECT_EQ(frames[i].type, types[i]);
      pos += groups[i].size();
    }
  }
}

// Puts a 3 before a byte of 0 to 3 that follows two zeros, so the payload cannot imitate a start
// code: 0 0 1 becomes 0 0 3 1. The count restarts after the inserted byte, so 0 0 0 0 becomes 0 0
// 3 0 0. Zeros at the very end get nothing behind them.
Bytes Escape(const Bytes& rbsp) {
  Bytes out;
  unsigned zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Only the payload is escaped, and its run of zeros is counted without the header. Header 0x65
// with payload 0 0 1 and a start code of 4 gives 0 0 0 1 0x65 0 0 3 1; other values of start_code
// give the three-byte form.
Bytes Nal(const Bytes& header, const Bytes& rbsp, unsigned start_code) {
  Bytes out;
  if (start_code == 4) out.push_back(0);
  out.insert(out.end(), {0, 0, 1});
  out.insert(out.end(), header.begin(), header.end());
  Bytes esc = Escape(rbsp);
  out.insert(out.end(), esc.begin(), esc.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vt::test
