// Helpers for the video analysis tests: ffprobe's view of a raw stream, a
// driver that runs the boundary steps the way the raw-data splitter does, and
// a NAL builder whose payload gets emulation-prevention bytes.
#pragma once
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_io.h"
#include "video_analysis.h"

namespace vt::test {

using Bytes = std::vector<uint8_t>;

struct ProbedFrame {
  uint64_t pos = 0;
  uint64_t size = 0;
  char type = '?';  // ffprobe's pict_type
};

struct ProbedStream {
  int width = 0, height = 0;
  double rate = 0;              // r_frame_rate
  int reorder = -1;             // has_b_frames: the frames the decoder holds back
  std::vector<ProbedFrame> frames;  // in stream order
};

// The committed raw streams: H.264 and H.265 in kVideoFixtures, the other
// codecs in kOtherFixtures, both in kAllFixtures.
struct VideoFixture {
  const char* file;
  uint32_t codec;
};
extern const std::vector<VideoFixture> kVideoFixtures;
extern const std::vector<VideoFixture> kOtherFixtures;
extern const std::vector<VideoFixture> kAllFixtures;
// Codecs whose frame records list their units.
bool HasUnits(uint32_t codec);
// Test name of a fixture: its file name with other characters as '_'.
std::string FixtureName(const VideoFixture& f);

// One frame through the full analysis (with the start-code check flag as
// given) and the quick analysis; a status other than VA_OK skips the type.
struct TypeCase {
  const char* name;
  Bytes frame;
  bool check;
  uint32_t full_status;
  uint16_t full_type;
  uint32_t quick_status;
  uint16_t quick_type;
  int quick_width = -1;  // -1: not checked
};
void CheckTypes(uint32_t codec, const std::vector<TypeCase>& cases);

// Runs ffprobe on a fixture; fails the calling test when it does not run.
ProbedStream ProbeStream(const std::string& path);

// One frame as the boundary steps cut it.
struct SplitFrame {
  uint64_t pos = 0;
  uint64_t size = 0;
  uint16_t type = 0;
  uint32_t units = 0;
  uint64_t unit_bytes = 0;  // sum of the unit lengths
  CodecInfo info{};
};

// The summary of one frame record, at stream offset `pos`.
SplitFrame FrameOf(uint64_t pos, const RawFrameInfo& frame, const CodecInfo& info);

// ffprobe's pict_type as a frame type code (0 for others).
uint16_t TypeCode(char t);

// ffprobe's frames as the boundary steps cut them: ffprobe leaves the zero
// byte of a four-byte start code in front of an H.265 picture with the
// picture before, the boundary steps give it to the picture it belongs to;
// its MJPEG positions are those of its reads, so they follow from the sizes,
// and its MJPEG pictures are all I-frames (ffprobe lists them in order).
std::vector<ProbedFrame> ExpectedFrames(uint32_t codec, const Bytes& stream,
                                        const std::vector<ProbedFrame>& probed);

// Feeds `stream` in pieces of `piece` bytes (0: whole) through the boundary
// search and frame-record step of `codec`, keeping the bytes from the frame
// start as the splitter's caller does, and flushes the last frame. Each call
// gets an exact-size heap copy of the kept bytes. Returns false (with
// *error) when a step fails.
// With `tolerant`, a failed frame-record step drops the bytes up to the
// boundary and the split goes on, as a caller that skips bad data would.
bool SplitStream(uint32_t codec, const Bytes& stream, size_t piece, std::vector<SplitFrame>* out,
                 std::string* error, bool tolerant = false);

// Splits the concatenated groups in several piece sizes (1, 2, 3, 7 and
// whole) and expects each group to come out as one frame of the given type.
void ExpectSplit(uint32_t codec, const std::vector<Bytes>& groups, const std::vector<uint16_t>& types);

// A copy of `in` with 1 to 8 random edits: flipped bits, random bytes, a
// start code with a random header, a run of zeros, or a cut.
Bytes Mutate(const Bytes& in, std::mt19937& rng);

// Annex B unit: start code (3 or 4 bytes), header bytes, then the RBSP with
// emulation-prevention bytes inserted.
Bytes Nal(const Bytes& header, const Bytes& rbsp, unsigned start_code = 4);
// Inserts emulation-prevention bytes.
Bytes Escape(const Bytes& rbsp);

// Collects bits of an RBSP.
class Rbsp {
 public:
  Rbsp() : buf_(4096), w_(buf_.data(), buf_.size()) {}
  Rbsp& u(unsigned n, uint32_t v) { w_.bits(n, v); return *this; }
  Rbsp& ue(uint32_t v) { w_.ue(v); return *this; }
  Rbsp& se(int32_t v) { w_.se(v); return *this; }
  // rbsp_trailing_bits and the bytes.
  Bytes done() {
    w_.trailing();
    return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(w_.bytes()));
  }
  Bytes raw() { w_.align_zero(); return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(w_.bytes())); }

 private:
  Bytes buf_;
  BitWriter w_;
};

Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace vt::test
