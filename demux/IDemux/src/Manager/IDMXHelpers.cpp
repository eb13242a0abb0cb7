/*
 * Stateless conversions for the demux classes: clock arithmetic that survives a wrapping time
 * stamp, searches for slices and image data in coded frames, and mappings between container codes
 * and library codes. No call order is needed. Times are in ms but come from a 32-bit tick clock,
 * so the point where they wrap depends on the container format.
 */
#include "Manager/IDMXHelpers.h"

#include <cstring>

#include "bitstream/adts.h"
#include "crypto/unit_forms.h"

namespace {

// Ticks per ms of the 32-bit clock behind a format's time stamps.
uint32_t ClockTicksPerMs(uint32_t nSystemFormat) {
  return (nSystemFormat == IDMX_SYSTEM_PS || nSystemFormat == IDMX_SYSTEM_TS) ? 45 : 90;
}

}  // namespace

uint32_t idmx_aac_rate_index(uint32_t nSampleRate) { return vt::AacIndexOfSampleRate(nSampleRate, 8); }

uint32_t idmx_build_adts_header(uint8_t* pbyOut, uint32_t nFrameLen, uint32_t nSampleRate, uint8_t byChannels) {
  if (pbyOut == nullptr) return IDMX_E_PARA;
  vt::WriteAdtsHeader(pbyOut, nFrameLen, idmx_aac_rate_index(nSampleRate), byChannels);
  return IDMX_OK;
}

// Clock ticks per ms: a rate of 44100 gives 44.1, while an unknown rate of 0 falls back to 8.0 so
// that the result is not zero.
double idmx_get_audio_clock_rate(uint32_t nCodec, uint32_t nSampleRate) {
  switch (nCodec) {
    case 0x7221:
      return 16.0;
    case 0x2000:
      return 90.0;
    case 0x2001:
    case 0x2002:
    case 0x3002:
    case 0x7000:
    case 0x7001:
    case 0x7260:
    case 0x7261:
    case 0x7262:
      return nSampleRate == 0 ? 8.0 : nSampleRate / 1000.0;
    default:
      return 8.0;
  }
}

void idmx_update_global_time(uint32_t nNew, uint32_t nOld, uint32_t nSystemFormat, GlobalTime16* pstTime) {
  if (pstTime == nullptr) return;
  if (nNew >= nOld) {
    idmx_time_forward(pstTime, nNew - nOld);
    return;
  }
  const uint32_t nTicks = ClockTicksPerMs(nSystemFormat);
  // A fall by more than half the clock's range is a wrap of the clock.
  if (static_cast<uint64_t>(nNew) + 0x7FFFFFFFu / nTicks < nOld) {
    // With 45 ticks per ms the clock wraps at 95443717 ms, so nOld 95443000 and nNew 283 give 717
    // + 283 = 1000 ms forward. A smaller fall counts as a real step back.
    idmx_time_forward(pstTime, 0xFFFFFFFFu / nTicks - nOld + nNew);
  } else {
    idmx_time_backward(pstTime, nOld - nNew);
  }
}

// Returns the offset of the slice's NAL header byte, not of its start code: H.264 bytes 00 00 00
// 01 65 give 4, because 0x65 & 0x1F is 5. Parameter sets are passed over.
int32_t idmx_find_slice(const uint8_t* pbyData, uint32_t nLen, uint32_t nCodec) {
  if (pbyData == nullptr || nLen < 5 || (nCodec != IDMX_CODEC_H264 && nCodec != IDMX_CODEC_H265)) return -1;
  auto qualifies = [nCodec](uint8_t byHeader) {
    if (nCodec == IDMX_CODEC_H264) {
      const uint32_t t = byHeader & 0x1Fu;
      return t == 1 || t == 5;
    }
    const uint32_t t = (byHeader >> 1) & 0x3Fu;
    return t <= 9 || (t >= 16 && t <= 21);
  };
  for (uint32_t i = 0; i < nLen - 4; ++i) {
    if (pbyData[i] == 0 && pbyData[i + 1] == 0 && pbyData[i + 2] == 0 && pbyData[i + 3] == 1) {
      if (qualifies(pbyData[i + 4])) return static_cast<int32_t>(i + 4);
      continue;  // the 3-byte form is looked for at the next position
    }
    if (pbyData[i] == 0 && pbyData[i + 1] == 0 && pbyData[i + 2] == 1 && qualifies(pbyData[i + 3]))
      return static_cast<int32_t>(i + 3);
  }
  return -1;
}

// The one SOS search, shared with the clear heads of encrypted MJPEG units.
int32_t idmx_find_sos_end(const uint8_t* pbyData, uint32_t nLen) { return vt::units::FindSosEnd(pbyData, nLen); }

uint32_t idmx_get_h264_p_frame_type(const uint8_t* pbyData, uint32_t nLen, uint32_t* pnFrameType) {
  if (pbyData == nullptr || pnFrameType == nullptr || nLen < 6) return IDMX_E_PARA;
  if (nLen == 6) {
    *pnFrameType = IDMX_FRAME_P_23;
    return IDMX_OK;
  }
  struct Pattern {
    uint8_t b0, b1;
    uint8_t n;      // bytes after the start code
    uint8_t b0_3;   // first byte after a 3-byte start code
    uint32_t type;
  };
  static const Pattern kPatterns[] = {
      {0x21, 0, 1, 0x21, IDMX_FRAME_P_23}, {0x41, 0, 1, 0x41, IDMX_FRAME_P_13},
      {0x01, 0, 1, 0x01, IDMX_FRAME_P_23}, {0x61, 0, 1, 0x61, IDMX_FRAME_P_23},
      {0x02, 0x03, 2, 0x03, IDMX_FRAME_P_23}, {0x02, 0x02, 2, 0x02, IDMX_FRAME_P_13},
      {0x02, 0x05, 2, 0x03, IDMX_FRAME_P_23}, {0x02, 0x04, 2, 0x02, IDMX_FRAME_P_23},
  };
  // The bound keeps d[0] to d[6] inside the frame. The earliest position that matches decides;
  // without a match the default below applies.
  for (uint32_t p = 0; p + 7 <= nLen; ++p) {
    const uint8_t* d = pbyData + p;
    for (const Pattern& pat : kPatterns) {
      // Four-byte start code, then the pattern bytes.
      if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 && d[4] == pat.b0 && (pat.n == 1 || d[5] == pat.b1)) {
        *pnFrameType = pat.type;
        return IDMX_OK;
      }
      // Three-byte start code; for two-byte patterns its first byte differs in places.
      if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == pat.b0_3 && (pat.n == 1 || d[4] == pat.b1)) {
        *pnFrameType = pat.type;
        return IDMX_OK;
      }
    }
  }
  *pnFrameType = IDMX_FRAME_P_23;
  return IDMX_OK;
}

uint32_t idmx_map_frame_type(uint32_t nCodec, uint32_t nFrameKind) {
  switch (nFrameKind) {
    case 1:
      return IDMX_FRAME_I;
    case 2:
      return IDMX_FRAME_P;
    case 3:
      return IDMX_FRAME_B;
    default:
      // An MJPEG picture stands alone, so an unknown kind still counts as an I-frame there.
      return nCodec == IDMX_CODEC_MJPEG ? IDMX_FRAME_I : IDMX_FRAME_P;
  }
}

uint32_t idmx_swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Order on a wrapping clock: 5 is after 0xFFFFFFFB because the difference modulo 2^32 is 10, under
// half the range. At exactly half the range the larger value wins, so just one of the two orders
// holds.
bool idmx_ts_after(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  if (d == 0x80000000u) return a > b;
  return a != b && d < 0x80000000u;
}
