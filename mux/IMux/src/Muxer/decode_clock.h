// Decode times of a video track whose frames arrive in decode order with
// their presentation stamps (ms). One clock serves every muxer that writes
// decode times:
//   - DecodeSlot: the n-th frame decodes at the n-th presentation slot (the
//     stamps sorted in a short window). An MP4 track takes these as they are;
//     a reordered frame then has a negative composition offset.
//   - DecodeBeforePresentation: the same slots moved back by the stream's
//     reorder delay, so that no frame is decoded after it is presented, as
//     program and transport streams (and FLV) require. A stream that does
//     not reorder decodes each frame at its presentation time.
#pragma once
#include <cstdint>

#include "imux.h"

namespace vt::imux {

class VideoDecodeClock {
 public:
  static constexpr uint32_t kReorderWindow = 4;  // frames a decode slot lags its stamp
  static constexpr uint32_t kMaxReorderFrames = 16;

  struct Times {
    uint32_t dwDecode;  // decode time, ms (same clock as the stamps given)
    int32_t nOffset;    // presentation minus decode time, ms
  };

  // Milliseconds per frame: the interval when given, else from the frame
  // rate, else 40.
  static uint32_t IntervalMs(const MuxFramePara* pstPara);

  // dwStamp: presentation stamp; with bByFrameNum the decode order comes
  // from the frame numbers instead of the sorted stamps.
  Times DecodeSlot(uint32_t dwStamp, uint32_t dwFrameNum, bool bByFrameNum, uint32_t dwInterval);
  // dwReorderFrames: how many frames the stream declares it reorders (0 when
  // it declares none or says nothing); bBFrame: the frame is a B-frame, the
  // kind that shows reordering the stream did not declare.
  Times DecodeBeforePresentation(uint32_t dwStamp, uint32_t dwFrameNum, bool bByFrameNum, uint32_t dwInterval,
                                 uint32_t dwReorderFrames, bool bBFrame);
  // The same, with everything taken from the frame parameters of a video frame.
  Times DecodeBeforePresentation(const MuxFramePara* pstPara);

 private:
  // The slot and the stamp, unwrapped and re-anchored after a step back.
  void Advance(uint32_t dwStamp, uint32_t dwFrameNum, bool bByFrameNum, uint32_t dwInterval, int64_t* pllStamp,
               int64_t* pllSlot);

  uint32_t m_dwCount = 0;
  uint32_t m_dwFirstFrameNum = 0;
  int64_t m_llFirstStamp = 0;  // unwrapped
  int64_t m_llLastStamp = 0;
  uint32_t m_dwLastRawStamp = 0;
  int64_t m_llLastSlot = 0;
  uint32_t m_dwPendingCount = 0;
  int64_t m_llPending[kReorderWindow + 1] = {};
  // DecodeBeforePresentation only.
  uint32_t m_dwDeclaredFrames = 0;  // the largest reorder count declared so far
  int64_t m_llLearnedLag = 0;       // delay shown by reordering the stream did not declare
  bool m_bHaveDecode = false;
  int64_t m_llLastDecode = 0;
};

}  // namespace vt::imux
