/*
 * Rewrites frame time stamps so that jumps in the source disappear, and can replace the absolute
 * time too. Apply sorts a frame by kind and, by mode, passes it to the origin or the increment
 * method. Video, and audio in origin mode, absorb a jump by changing a per-kind offset; private
 * frames and B-frames borrow the video offset. The absolute time advances by the video step found
 * on the way. The state carries over from frame to frame without a lock, so calls must not
 * overlap.
 */
#include "PackInfoRewrite.h"

#include <cmath>

#include "vl_log.h"
#include "vl_time.h"

namespace {

constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
constexpr uint32_t kPrivate = 2;

// a is after b on the 32-bit clock: the forward distance is below half the
// range (exactly half counts when a is the larger).
bool After(uint32_t a, uint32_t b) {
  if (a == b) return false;
  // Unsigned subtraction carries over the wrap: 5 is 10 after 0xFFFFFFFB.
  const uint32_t d = a - b;
  return d < 0x80000000u || (d == 0x80000000u && a > b);
}

// A duration cut to an integer on the 32-bit clock.
uint32_t Cut(double d) {
  // Written as a negation so that NaN gives 0 as well.
  if (!(d > 0.0) || d >= 4294967296.0) return 0;
  return static_cast<uint32_t>(d);
}

}  // namespace

void PackInfoRewrite::Configure(const PackInitInfo& s) {
  // Offsets and last stamps are not reset, so new settings in mid-stream continue the running
  // clocks.
  m_dwTolerance = s.dwJumpTolerance;
  m_dwStartAtZero = s.dwStartAtZero;
  m_dwVideoMs = s.dwVideoFrameMs;
  m_dwTimeRewrite = s.dwGlobalTimeRewrite;
  m_dwAudioMs = s.dwAudioFrameMs;
  m_dwMode = s.dwRewriteMode;
  // The caller's record need not outlive the call.
  m_bHasStartTime = s.pstGlobalTime != nullptr;
  if (m_bHasStartTime) {
    m_stStartTime = *s.pstGlobalTime;
    m_stCurTime = m_stStartTime;
  }
}

void PackInfoRewrite::Apply(PackInfo* p) {
  if (p == nullptr) return;
  uint32_t dwKind;
  switch (p->nType) {
    case PACK_FRAME_B: case PACK_FRAME_P: case PACK_FRAME_I: dwKind = kVideo; break;
    case PACK_FRAME_AUDIO: dwKind = kAudio; break;
    case PACK_FRAME_PRIVATE: dwKind = kPrivate; break;
    default:
      VL_WriteLog(m_pstLog, 2, "[%s][%d] [err type]", "CTransformProxy::VELTRAPackInfoCbf", __LINE__);
      return;
  }
  if (m_dwMode == 0) {
    PackInfoModifyOrigin(dwKind, p);
  } else if (m_dwMode == 1 || m_dwMode == 2) {
    PackInfoModifyIncrease(dwKind, p);
  }
}

void PackInfoRewrite::LogJump(const char* szTag, int nLine, uint32_t dwKind, uint32_t dwTs, uint32_t dwLast) const {
  VL_WriteLog(m_pstLog, 4,
              "[%s][%d][" VL_HANDLE_FMT "] [Exception TimeStampInfo, nType:%d, nTimeStamp:%u, nLastTimeStamp:%u]",
              szTag, nLine, VL_HandleValue(m_hHandle), static_cast<int>(dwKind), dwTs, dwLast);
}

void PackInfoRewrite::TakeFirst(uint32_t k, PackInfo* p) {
  m_abyFirstSeen[k] = 1;
  m_adwLast[k] = p->nTimeStamp;
  if (m_dwStartAtZero) {
    // Subtracting this offset puts the later frames on a clock that begins at 0.
    m_adwOffset[k] = p->nTimeStamp;
    p->nTimeStamp = 0;
  }
  if (k == kVideo) m_dwLastWrittenVideo = p->nTimeStamp;
}

double PackInfoRewrite::VideoDuration(const PackInfo* p) const {
  // A configured duration wins over the frame's own interval, which is cut to whole milliseconds
  // (33.37 gives 33). An unusable interval gives 0.
  if (m_dwVideoMs != 0) return m_dwVideoMs;
  const float f = p->fFrameInterval;
  if (!std::isfinite(f) || f <= 0.0f || f >= 4294967296.0f) return 0.0;
  return std::floor(static_cast<double>(f));
}

void PackInfoRewrite::DecideAudioOrigin(uint32_t dwTs, uint32_t dwRateSeen) {
  const uint32_t dwLast = m_adwLast[kAudio];
  // The measured gap comes first, if it is positive and below the tolerance; the configured
  // duration and the codec are fallbacks.
  if (dwLast < dwTs && static_cast<uint64_t>(dwTs) < static_cast<uint64_t>(dwLast) + m_dwTolerance) {
    m_dAudioDur = dwTs - dwLast;
  } else if (m_dwAudioMs != 0) {
    m_dAudioDur = m_dwAudioMs;
  } else if (m_dwSrcCodec == AUDIO_AAC) {
    const uint32_t dwRate = dwRateSeen;
    // At 44100 Hz, 44100 / 1000 is 44 and 1024 / 44 gives 23 ms in integers. The 8000 limit also
    // keeps the divisor from being 0.
    m_dAudioDur = dwRate >= 8000 ? 1024 / (dwRate / 1000) : 64;
  } else {
    m_dAudioDur = 40;
  }
  m_bAudioDecided = true;
}

void PackInfoRewrite::PackInfoModifyOrigin(uint32_t k, PackInfo* p) {
  static const char kTag[] = "CTransformProxy::PackInfoModifyOrigin";
  uint32_t dwDelta = 0;
  const bool bB = k == kVideo && p->nType == PACK_FRAME_B;
  if (k == kPrivate) {
    // Private frames follow the video clock from their first frame on.
    m_abyFirstSeen[k] = 1;
    p->nTimeStamp -= m_adwOffset[kVideo];
  } else if (!m_abyFirstSeen[k]) {
    TakeFirst(k, p);
  } else if (bB) {
    // A B-frame lies before the reference decoded ahead of it: it takes the
    // offset and is never a step of the clock.
    p->nTimeStamp -= m_adwOffset[kVideo];
  } else {
    const uint32_t ts = p->nTimeStamp;
    if (k == kVideo) {
      m_dVideoDur = VideoDuration(p);
    } else if (!m_bAudioDecided) {
      DecideAudioOrigin(ts, p->dwSampleRate);
    }
    const double d = k == kVideo ? m_dVideoDur : m_dAudioDur;
    const uint32_t dwLast = m_adwLast[k];
    // Compared as doubles so that the upper bound cannot wrap. A source clock that wraps fails the
    // first test and takes the jump branch.
    if (dwLast < ts && static_cast<double>(ts) <= static_cast<double>(dwLast) + d + m_dwTolerance) {
      if (k == kVideo) dwDelta = ts - dwLast;
      m_adwLast[k] = ts;
      p->nTimeStamp = ts - m_adwOffset[k];
    } else {
      LogJump(kTag, __LINE__, k, ts, dwLast);
      // Places the frame one duration after the last one: with last 1000, stamp 9000, duration 40
      // and offset 0, the offset becomes 7960 and 1040 is written. Backward jumps work the same
      // way through unsigned wrap.
      m_adwOffset[k] += ts - (dwLast + Cut(d));
      m_adwLast[k] = ts;
      p->nTimeStamp = ts - m_adwOffset[k];
      if (k == kVideo) dwDelta = Cut(d);
    }
    if (k == kVideo) m_dwLastWrittenVideo = p->nTimeStamp;
  }
  if (k == kVideo) RewriteAbsoluteTime(p, dwDelta);
}

void PackInfoRewrite::PackInfoModifyIncrease(uint32_t k, PackInfo* p) {
  static const char kTag[] = "CTransformProxy::PackInfoModifyIncrease";
  uint32_t dwDelta = 0;
  const uint32_t ts = p->nTimeStamp;
  if (k == kPrivate) {
    m_abyFirstSeen[k] = 1;
    p->nTimeStamp -= m_adwOffset[kVideo];
  } else if (!m_abyFirstSeen[k]) {
    TakeFirst(k, p);
    if (k == kAudio) m_dAudioClock = p->nTimeStamp;
  } else if (k == kVideo && p->nType == PACK_FRAME_B) {
    p->nTimeStamp -= m_adwOffset[kVideo];
  } else if (k == kVideo) {
    m_dVideoDur = VideoDuration(p);
    const uint32_t dwLast = m_adwLast[kVideo];
    const uint32_t dwLimit = dwLast + Cut(m_dVideoDur + m_dwTolerance);
    if (After(ts, dwLast) && !After(ts, dwLimit)) {
      dwDelta = ts - dwLast;
    } else {
      LogJump(kTag, __LINE__, k, ts, dwLast);
      m_adwOffset[kVideo] += ts - (dwLast + Cut(m_dVideoDur));
      dwDelta = Cut(m_dVideoDur);
    }
    m_adwLast[kVideo] = ts;
    p->nTimeStamp = ts - m_adwOffset[kVideo];
    m_dwLastWrittenVideo = p->nTimeStamp;
    // Video more than 100 ms ahead pulls the audio clock up to it, and the next audio frame works
    // out its duration anew. With the audio clock at 1000, 1101 triggers this and 1100 does not.
    if (m_dwMode == 2 && m_abyFirstSeen[kAudio] &&
        After(m_dwLastWrittenVideo, static_cast<uint32_t>(static_cast<uint64_t>(m_dAudioClock)) + 100)) {
      m_bAudioDecided = false;
      m_dAudioClock = m_dwLastWrittenVideo;
    }
  } else {
    if (!m_bAudioDecided) {
      double d = EstimateFrameDuration(p);
      if (d == 0.0) {
        // Still the stamp of the previous audio frame; it is replaced only after the estimate.
        const uint32_t dwLast = m_adwLast[kAudio];
        if (After(ts, dwLast) && After(dwLast + m_dwTolerance, ts)) {
          d = ts - dwLast;
        } else {
          d = m_dwAudioMs != 0 ? m_dwAudioMs : 40;
        }
      }
      m_dAudioDur = d;
      m_bAudioDecided = true;
    }
    m_adwLast[kAudio] = ts;
    // The clock keeps the fraction, so cutting does not add up: five frames of 23.22 ms from 0
    // reach 116, not 115.
    m_dAudioClock += m_dAudioDur;
    // The clock runs in whole milliseconds on 32 bits, as the stamps do.
    p->nTimeStamp = static_cast<uint32_t>(static_cast<uint64_t>(m_dAudioClock));
    if (m_dwMode == 2 && m_abyFirstSeen[kVideo] && After(p->nTimeStamp, m_dwLastWrittenVideo + 100)) {
      m_dwLastWrittenVideo = p->nTimeStamp;
      m_bAudioDecided = false;
    }
  }
  // Audio and private frames come with a step of 0, so they take the current absolute time without
  // moving it. The origin method does this for video only.
  RewriteAbsoluteTime(p, dwDelta);
}

void PackInfoRewrite::RewriteAbsoluteTime(PackInfo* p, uint32_t dwDelta) {
  if (!m_dwTimeRewrite || p->pstGlobalTime == nullptr) return;
  if (m_byTimeState == 0) {
    // The rewrite starts at an I-frame; frames before it keep their own time.
    if (p->nType != PACK_FRAME_I) return;
    if (!m_bHasStartTime) m_stCurTime = *p->pstGlobalTime;
    m_byTimeState = 1;
  } else {
    VL_AddGlobalTimeMs(&m_stCurTime, dwDelta);
  }
  *p->pstGlobalTime = m_stCurTime;
}

float PackInfoRewrite::EstimateFrameDuration(const PackInfo* p) const {
  const uint64_t R = m_dwSrcRate;
  const uint64_t L = p->dwDataLen;
  const uint64_t dwDiv = m_dwSrcBits == 8 ? 1 : 2;
  // L * x * 1000 / (1 or 2) / R, wide so that no product wraps.
  auto F = [&](uint64_t x) -> float {
    if (L == 0 || x == 0 || R == 0) return 0.0f;
    // For example, 320 bytes through F(1) at 16 bits and 8000 Hz: 320 * 1000 / 2 / 8000 gives 20
    // ms.
    return static_cast<float>(L * x * 1000 / dwDiv / R);
  };
  switch (m_dwSrcCodec) {
    case 0x1000: case 0x1001: return 20.0f;
    case 0x1002: return F(16);
    case 0x1011: case 0x1012: case 0x1013: return 40.0f;
    case 0x2000: return R == 0 ? 0.0f : static_cast<float>(1152000.0 / static_cast<double>(R));
    case 0x2001:
      return p->dwSampleRate == 0 ? 0.0f : static_cast<float>(1024000.0 / static_cast<double>(p->dwSampleRate));
    case 0x7000: case 0x7001: return F(1);
    case 0x7110: case 0x7111: return F(2);
    case 0x7221: return F(16);
    case 0x7260: return F(4);
    case 0x7261: case 0x7262: return F(8);
    case 0x7290: return F(16);
    default: return 0.0f;
  }
}
