// Test helpers of the program-stream demuxer: re-wraps a transport stream
// with one PES per frame into a frame-aligned program stream, and feeds an
// IDemux handle the way the demux-side manager does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "IDMXDefine.h"

namespace idmxtest {

struct TsPes {
  uint32_t pid = 0;
  uint8_t stream_type = 0;
  bool key = false;
  bool has_pts = false, has_dts = false;
  uint64_t pts = 0, dts = 0;  // 90 kHz
  std::vector<uint8_t> es;    // the elementary bytes
};

// The PES packets of a transport stream, in order, with the PMT's types.
std::vector<TsPes> ReadTsPes(const std::vector<uint8_t>& ts);

struct PsOptions {
  bool interleave_audio = false;  // put each audio PES inside the video frame before it
  uint32_t max_pes_payload = 0xFF00;
};

struct PsLayout {
  std::vector<uint8_t> bytes;
  std::vector<size_t> unit_starts;  // offsets of every pack header and PES
};

// Writes a pack header per PES and a stream map before each key frame;
// video on 0xE0, audio on 0xC0 (G.711 A-law typed 0x90).
PsLayout WritePs(const std::vector<TsPes>& pes, const PsOptions& opt);

struct Frame {
  std::vector<uint8_t> data;
  uint32_t codec = 0, type = 0, ts = 0, ts_ms = 0, stream_id = 0;
  uint32_t width = 0, height = 0, frame_num = 0, ts_offset = 0;
  float rate = 0;
  uint32_t channels = 0, sample_rate = 0, duration = 0;
  uint32_t private_type = 0, sub_type = 0;
  uint32_t mfi_sum = 0;
  GlobalTime16 abs = {};
  std::vector<uint16_t> mfi_widths;
  std::vector<uint32_t> mfi_lefts;
  uint32_t mfi_total_width = 0;
  std::vector<uint32_t> unit_sizes;  // the frame's unit table, start codes included
  bool operator==(const Frame& o) const;
  std::string Describe() const;
};

struct FeedResult {
  std::vector<Frame> frames;
  std::vector<uint32_t> errors;  // non-zero results other than "more data"
  bool stalled = false;          // more data asked for while holding too much, or no progress
  uint32_t final_code = 0;       // result of the last end signal
};

// Feeds the pieces one after another, keeping the unconsumed tail, then sends
// end signals until 0x80000007 (0x80000001 from a demuxer that takes none).
FeedResult Feed(void* handle, const std::vector<uint8_t>& data, const std::vector<size_t>& cuts,
                size_t max_held = 65541);
// An RTP demuxer of the stream's own 40-byte media header, fed the header
// and then one packet per call.
FeedResult FeedRtp(const std::vector<uint8_t>& header, const std::vector<std::vector<uint8_t>>& packets);
// Cut points: none, every byte, random pieces of 1 byte to 64 KiB.
std::vector<size_t> CutsEvery(size_t size, size_t step);
std::vector<size_t> CutsRandom(size_t size, uint32_t seed, size_t max_piece = 65536);

void* CreatePs(uint32_t flags = 0, uint32_t video_codec = 0, uint32_t audio_codec = 0, uint32_t format = 2);
FeedResult FeedPs(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts, uint32_t flags = 0);
// The same for a transport-stream handle; more data may be asked for only
// while at most 188 bytes are held.
FeedResult FeedTs(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts, uint32_t flags = 0,
                  std::vector<uint32_t>* messages = nullptr);

// The 64-byte sample of an H.264 frame a codec check frame is keyed on: 32
// bytes from its first slice NAL header on and its last 32 bytes.
std::vector<uint8_t> CodecSampleOf(const std::vector<uint8_t>& frame);
// The payload a writer gives a codec check frame (behind the sub-type and
// the six bytes after it): two bytes, the length of the encrypted part in
// two bytes, and the frame (a magic, its content length, the content) of
// `part` bytes encrypted with the key text and the CRC-32 of the sample, in
// three rounds (version 1) or ten. The second magic for version 2.
std::vector<uint8_t> CodecCheckPayload(const std::vector<uint8_t>& sample, uint16_t version, uint32_t part);

}  // namespace idmxtest
