#include "decode_clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "muxer_common.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

int32_t ClampOffset(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

}  // namespace

uint32_t VideoDecodeClock::IntervalMs(const MuxFramePara* p) {
  if (p->fFrameInterval > 0.0f && p->fFrameInterval < 100000.0f)
    return std::max<uint32_t>(1, uint32_t(std::lround(p->fFrameInterval)));
  if (FrameRateInRange(p->fFrameRate)) return std::max<uint32_t>(1, uint32_t(std::lround(1000.0 / p->fFrameRate)));
  return 40;
}

void VideoDecodeClock::Advance(uint32_t raw, uint32_t frame_num, bool by_frame_num, uint32_t iv, int64_t* stamp_out,
                               int64_t* slot_out) {
  int64_t stamp;
  if (m_dwCount == 0) {
    stamp = raw;
    m_llFirstStamp = stamp;
    m_dwFirstFrameNum = frame_num;
  } else {
    stamp = m_llLastStamp + int32_t(raw - m_dwLastRawStamp);
    // A step back of more than a second is a new start of the source's
    // clock: continue one frame after the last stamp.
    if (stamp < m_llLastStamp - 1000) {
      const int64_t shift = m_llLastStamp + iv - stamp;
      stamp += shift;
      for (uint32_t i = 0; i < m_dwPendingCount; ++i) m_llPending[i] = std::min(m_llPending[i], stamp);
    }
  }
  m_llLastStamp = stamp;
  m_dwLastRawStamp = raw;

  int64_t slot;
  if (by_frame_num) {
    slot = m_llFirstStamp + int64_t(int32_t(frame_num - m_dwFirstFrameNum)) * iv;
  } else {
    // Sorted stamps, lagging a few frames: the slot of frame n is the
    // smallest stamp not yet used, moved forward by the lag.
    int64_t* q = m_llPending;
    uint32_t i = m_dwPendingCount++;
    while (i > 0 && q[i - 1] > stamp) {
      q[i] = q[i - 1];
      --i;
    }
    q[i] = stamp;
    if (m_dwCount < kReorderWindow) {
      slot = m_llFirstStamp + int64_t(m_dwCount) * iv;
    } else {
      slot = q[0] + int64_t(kReorderWindow) * iv;
      std::memmove(q, q + 1, sizeof(int64_t) * --m_dwPendingCount);
    }
  }
  if (m_dwCount > 0 && slot < m_llLastSlot) slot = m_llLastSlot;
  m_llLastSlot = slot;
  m_dwCount++;
  *stamp_out = stamp;
  *slot_out = slot;
}

VideoDecodeClock::Times VideoDecodeClock::DecodeSlot(uint32_t raw, uint32_t frame_num, bool by_frame_num,
                                                     uint32_t iv) {
  int64_t stamp, slot;
  Advance(raw, frame_num, by_frame_num, iv, &stamp, &slot);
  return Times{uint32_t(slot), ClampOffset(stamp - slot)};
}

VideoDecodeClock::Times VideoDecodeClock::DecodeBeforePresentation(uint32_t raw, uint32_t frame_num,
                                                                   bool by_frame_num, uint32_t iv,
                                                                   uint32_t reorder_frames, bool b_frame) {
  int64_t stamp, slot;
  Advance(raw, frame_num, by_frame_num, iv, &stamp, &slot);
  m_dwDeclaredFrames = std::max(m_dwDeclaredFrames, std::min(reorder_frames, kMaxReorderFrames));
  const int64_t lag = std::max(int64_t(m_dwDeclaredFrames) * iv, m_llLearnedLag);
  int64_t decode;
  if (lag == 0) {
    // Nothing reorders: each frame decodes when it is shown. A B-frame shown
    // before a frame already decoded reveals a delay nobody declared; it is
    // learnt for the frames that follow.
    decode = stamp;
    if (b_frame && m_bHaveDecode && stamp < m_llLastDecode) m_llLearnedLag = std::max<int64_t>(iv, slot - stamp);
  } else {
    decode = slot - lag;
    if (decode > stamp) {
      m_llLearnedLag = std::max(m_llLearnedLag, slot - stamp);
      decode = stamp;
    }
    // Decode times never go back; only right after undeclared reordering
    // was learnt can this put one past its stamp.
    if (m_bHaveDecode && decode < m_llLastDecode) decode = m_llLastDecode;
  }
  m_bHaveDecode = true;
  m_llLastDecode = decode;
  // Back on the caller's clock: the stamp as given, less the offset.
  const int32_t offset = ClampOffset(stamp - decode);
  return Times{raw - uint32_t(offset), offset};
}

VideoDecodeClock::Times VideoDecodeClock::DecodeBeforePresentation(const MuxFramePara* p) {
  return DecodeBeforePresentation(p->dwTimeStamp, p->dwFrameNum, p->wPicFieldB != 0, IntervalMs(p),
                                  p->dwReorderFrames, p->dwFrameType == FRAME_TYPE_B);
}

}  // namespace vt::imux
