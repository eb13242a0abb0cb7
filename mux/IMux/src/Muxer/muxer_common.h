// Conventions the muxer classes share: input checks, first-input set-up that
// is rolled back whole on failure, frame duration, the ADTS sampling index,
// and 45 kHz times.
#pragma once
#include <cstdint>

#include "imux.h"

namespace vt::imux {

// Encoder version and date every class gives its packer.
constexpr uint32_t kEncoderVersion = 19800;
constexpr uint32_t kEncoderYear = 2019;
constexpr uint32_t kEncoderMonth = 11;
constexpr uint32_t kEncoderDay = 4;
constexpr uint32_t kCompanyMark = 23126;

// Data and para present, length at most 32 MiB: 0, else IMUX_E_PARA.
uint32_t CheckInput(const MuxFramePara* pstPara, const uint8_t* pData, uint32_t dwDataLen);

// True when the frame rate lies in 0.0625..480 (NaN and infinities do not).
bool FrameRateInRange(float fRate);

// Frame duration in 90 kHz ticks: 90000 / rate truncated, 3600 out of range.
uint32_t FrameDuration90k(float fRate);

// Channel count for packers: channels minus 1, 0 when the count is 0.
inline uint32_t ChannelsMinusOne(uint8_t byChannels) { return byChannels ? byChannels - 1u : 0u; }

// Sampling rate carried by an ADTS header at the start of the frame, or 0
// when the frame has no usable one.
uint32_t AdtsSampleRate(const uint8_t* pData, uint32_t dwDataLen);

// ADTS header length at pData (7, or 9 with CRC), 0 when no sync word stands there.
uint32_t AdtsHeaderLen(const uint8_t* pData, uint32_t dwDataLen);

// Frame length (header included) of the ADTS header at pData, which holds 7 bytes.
uint32_t AdtsFrameLen(const uint8_t* pData);

// Millisecond time stamp on the 45 kHz clock of the MPEG-2 packers.
inline uint32_t Time45k(uint32_t dwMs) { return dwMs * 45u; }

// Track mask: 1 video, 2 audio, 4 private data.
uint32_t TrackMask(const MuxFramePara* pstPara);

// Keeps a decode time from falling below `floor` (on the wrapping ms clock):
// it rises to the floor and the presentation offset shrinks by as much, so
// the presentation time stays.
inline void KeepDecodeAtLeast(uint32_t floor, uint32_t* decode, int64_t* offset) {
  const int32_t behind = int32_t(floor - *decode);
  if (behind > 0) {
    *decode = floor;
    *offset -= behind;
  }
}

// Hands out `data` as one whole piece (first and last) of the given type.
void HandOutPiece(MuxOutputInfo* info, uint8_t** data, uint32_t* len, uint8_t* piece, uint32_t piece_len,
                  uint32_t type, uint32_t key, uint32_t time);

// Grows *buf (16-aligned, IMux memory) to hold `need` bytes, at least
// doubling it so that growth stops early; the first `keep` bytes move along.
// False, with the buffer left as it was, when it cannot.
bool GrowBuffer(uint8_t** buf, uint32_t* cap, uint64_t need, uint32_t keep);

// First-input set-up guard: Run() calls the set-up while it has not
// succeeded; a failed set-up calls the rollback so the next input retries
// from a clean state.
class SetupOnce {
 public:
  bool done() const { return done_; }
  void reset() { done_ = false; }
  template <typename Setup, typename Rollback>
  uint32_t Run(Setup setup, Rollback rollback) {
    if (done_) return IMUX_OK;
    uint32_t ret = setup();
    if (ret != IMUX_OK) {
      rollback();
      return ret;
    }
    done_ = true;
    return IMUX_OK;
  }

 private:
  bool done_ = false;
};

}  // namespace vt::imux
