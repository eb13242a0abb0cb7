// Builders of RTP packets for the reader, demuxer and packer tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtp_demux.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// Turns field values into RTP packet bytes and runs packets through a demuxer context one call at
// a time. Packet serializes a PacketSpec and a payload, and Cat joins byte strings. Reader asks
// for the memory size, creates the context in a block it owns and hooks its Reports to the error
// callback. Feed then processes one buffer and returns the resulting record. Check ok() before the
// first Feed, because a failed creation leaves no usable handle.
struct PacketSpec {
  uint32_t pt = 96;
  uint32_t seq = 1;
  uint32_t ts = 0;
  uint32_t ssrc = 0x1234;
  uint32_t marker = 0;
  uint32_t cc = 0;
  Bytes extension;  // whole extension (profile, length, words); sets X
  Bytes padding;    // bytes of the padding, the count byte last; sets P
};

inline Bytes Packet(const PacketSpec& s, const Bytes& payload) {
  // 0x80 is version 2. With padding, an extension and cc = 2 the byte is 0x80 | 0x20 | 0x10 | 2 =
  // 0xB2. cc is not masked, so it must stay within 0 to 15 or it spills into the X bit.
  Bytes p = {uint8_t(0x80 | (s.padding.empty() ? 0 : 0x20) | (s.extension.empty() ? 0 : 0x10) | s.cc),
             uint8_t((s.marker << 7) | s.pt),
             uint8_t(s.seq >> 8),
             uint8_t(s.seq),
             uint8_t(s.ts >> 24),
             uint8_t(s.ts >> 16),
             uint8_t(s.ts >> 8),
             uint8_t(s.ts),
             uint8_t(s.ssrc >> 24),
             uint8_t(s.ssrc >> 16),
             uint8_t(s.ssrc >> 8),
             uint8_t(s.ssrc)};
  for (uint32_t i = 0; i < 4 * s.cc; ++i) p.push_back(0);
  p.insert(p.end(), s.extension.begin(), s.extension.end());
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), s.padding.begin(), s.padding.end());
  return p;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Reports {
  std::vector<uint32_t> codes;
  static void Callback(ErrorDetail* d, void* user) { static_cast<Reports*>(user)->codes.push_back(d->code); }
};

// One reader context in its own block, one packet per call.
class Reader {
 public:
  explicit Reader(std::vector<RtpStreamPair> streams, uint32_t single = 1) {
    para_.stream_count = uint32_t(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) para_.streams[i] = streams[i];
    para_.single_packet = single;
    create_ = RTPDemux_GetMemSize(&para_);
    if (create_ != 0) return;
    // Whole 64-bit words keep the block 8-byte aligned, and the extra word covers the remainder:
    // 20 bytes give 20 / 8 + 1 = 3 words.
    block_.reset(new uint64_t[para_.memory_size / 8 + 1]);
    para_.memory = block_.get();
    create_ = RTPDemux_Create(&para_, &handle_);
    if (create_ == 0) RTPDemux_SetErrorCallBack(handle_, &Reports::Callback, &reports);
  }
  bool ok() const { return create_ == 0; }
  void* handle() const { return handle_; }
  const RtpDemuxCreatePara& para() const { return para_; }

  // One call over an exact-size heap copy of `data`; the record or null.
  const RtpPacketRecord* Feed(const Bytes& data, uint32_t* result = nullptr) {
    // This frees the buffer of the previous call, so use whatever points into it before calling
    // Feed again.
    copy_.reset(new uint8_t[data.size() + 1]);
    if (!data.empty()) std::memcpy(copy_.get(), data.data(), data.size());
    step = RtpDemuxProcessPara{};
    step.data = copy_.get();
    step.length = uint32_t(data.size());
    uint32_t r = RTPDemux_Process(&step, handle_);
    if (result != nullptr) *result = r;
    return step.output;
  }
  static Bytes Unit(const RtpPacketRecord* r) {
    return r == nullptr ? Bytes() : Bytes(r->payload, r->payload + r->payload_length);
  }

  // The context holds this member's address, so a Reader must not be moved once built.
  Reports reports;
  RtpDemuxProcessPara step{};

 private:
  RtpDemuxCreatePara para_{};
  std::unique_ptr<uint64_t[]> block_;
  std::unique_ptr<uint8_t[]> copy_;
  void* handle_ = nullptr;
  uint32_t create_ = 0;
};

}  // namespace rtptest
