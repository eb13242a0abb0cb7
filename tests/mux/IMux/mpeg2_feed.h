// Feeds elementary sources through IMux the way the mux manager does and
// collects the output pieces; splitters for the committed sources.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "imux.h"

namespace vt::test {

using Bytes = std::vector<uint8_t>;

struct SourceFrame {
  Bytes data;
  bool video = false;
  bool key = false;
  uint32_t ms = 0;
};

// Access units of an Annex B stream that carries access unit delimiters.
std::vector<Bytes> SplitAnnexB(const Bytes& es, bool hevc);
// True when the access unit holds an IDR (H.264) or IRAP (H.265) picture.
bool IsKeyUnit(const Bytes& au, bool hevc);
// ADTS frames; MPEG audio frames (layer II, no padding); fixed chunks.
std::vector<Bytes> SplitAdts(const Bytes& es);
std::vector<Bytes> SplitMpegAudio(const Bytes& es);
std::vector<Bytes> SplitFixed(const Bytes& es, size_t chunk);

struct Piece {
  MuxOutputInfo info;
  Bytes data;
};

struct FeedConfig {
  uint32_t target = IMUX_TARGET_PS;
  uint32_t video_codec = 0;  // CodecType, 0 none
  uint32_t audio_codec = 0;
  uint32_t sample_rate = 0;
  uint32_t packet_size = 8192;
  uint16_t width = 320, height = 240;
  std::vector<uint32_t> options;
};

// Drives one IMux handle; every input is copied into a buffer with room
// behind it, as the mux manager's frame buffer has.
class MuxFeed {
 public:
  explicit MuxFeed(const FeedConfig& cfg);
  ~MuxFeed();
  MuxFeed(const MuxFeed&) = delete;
  MuxFeed& operator=(const MuxFeed&) = delete;

  void* handle() const { return h_; }
  MuxFramePara BasePara() const;
  // Inputs one frame and drains the output: the input's result (0 on
  // success); the drain stops at the first non-zero result, kept in last_output().
  uint32_t Input(MuxFramePara* para, const Bytes& data, MuxFrameExtra* extra = nullptr);
  uint32_t InputFrame(const SourceFrame& f, uint32_t frame_num);
  uint32_t last_output() const { return last_output_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // All output bytes; with_header false leaves out the 40-byte media header.
  Bytes Stream(bool with_header = true) const;

 private:
  FeedConfig cfg_;
  void* h_;
  std::vector<Piece> pieces_;
  uint32_t last_output_ = 0;
};

// Interleaves video (25 fps) and audio frames by time.
std::vector<SourceFrame> Interleave(const std::vector<Bytes>& video, bool hevc,
                                    const std::vector<Bytes>& audio, double audio_ms);

// Payload bytes of the PES packets of one stream id in a program stream.
Bytes PsStreamPayload(const Bytes& ps, uint8_t stream_id, size_t* packets = nullptr);
// Payload bytes of the PES packets on one PID of a transport stream.
Bytes TsStreamPayload(const Bytes& ts, uint16_t pid, size_t* packets = nullptr);
// The media header and the RTP packets of an RTP target's pieces (each
// packet behind a 4-byte big-endian length); the parameter record left out.
void RtpPackets(const std::vector<Piece>& pieces, Bytes* header, std::vector<Bytes>* packets);

}  // namespace vt::test
