/*
 * Small stateless helpers for the muxer classes: they refuse unusable input, read the first bytes
 * of ADTS audio, turn a frame rate into ticks and fill the output description. GrowBuffer is the
 * one that handles memory, replacing the caller's buffer and capacity together.
 */
#include "muxer_common.h"

#include <cmath>
#include <cstring>

#include "bitstream/adts.h"
#include "mux_helpers.h"

namespace vt::imux {

uint32_t CheckInput(const MuxFramePara* pstPara, const uint8_t* pData, uint32_t dwDataLen) {
  if (pstPara == nullptr || pData == nullptr || dwDataLen > IMUX_MAX_INPUT_LEN) return IMUX_E_PARA;
  return IMUX_OK;
}

bool FrameRateInRange(float fRate) {
  // Written so that NaN fails both comparisons.
  return fRate >= 0.0625f && fRate <= 480.0f;
}

uint32_t FrameDuration90k(float fRate) {
  if (!FrameRateInRange(fRate)) return 3600;
  // A rate of 29.97 gives 3003.003, cut to 3003.
  return static_cast<uint32_t>(90000.0 / static_cast<double>(fRate));
}

uint32_t AdtsSampleRate(const uint8_t* pData, uint32_t dwDataLen) {
  // The sampling index stands in byte 2: three bytes are enough.
  if (pData == nullptr || dwDataLen < 3 || pData[0] != 0xFF || (pData[1] & 0xF0) != 0xF0) return 0;
  // Bits 5 to 2 hold the index: 0x50 gives 4, which is 44100 Hz.
  return vt::AacSampleRateOfIndex((pData[2] >> 2) & 0x0F);
}

uint32_t AdtsHeaderLen(const uint8_t* p, uint32_t len) {
  // Mask 0xF6 also wants the two layer bits zero, which AdtsSampleRate does not check.
  if (p == nullptr || len < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
  return (p[1] & 1) ? 7 : 9;
}

uint32_t AdtsFrameLen(const uint8_t* p) {
  vt::AdtsHeader h;
  return vt::ReadAdtsHeader(p, 7, &h) ? h.frame_length : 0;
}

uint32_t TrackMask(const MuxFramePara* pstPara) {
  uint32_t mask = 0;
  if (pstPara->dwVideoCodec) mask |= 1;
  if (pstPara->dwAudioCodec) mask |= 2;
  if (pstPara->dwPrivateCodec) mask |= 4;
  return mask;
}

void HandOutPiece(MuxOutputInfo* info, uint8_t** data, uint32_t* len, uint8_t* piece, uint32_t piece_len,
                  uint32_t type, uint32_t key, uint32_t time) {
  *data = piece;
  *len = piece_len;
  info->dwRes = 0;
  info->dwDataType = type;
  info->dwKeyFrame = key;
  info->dwTimeStamp = time;
  info->dwFirstPiece = 1;
  info->dwLastPiece = 1;
}

bool GrowBuffer(uint8_t** buf, uint32_t* cap, uint64_t need, uint32_t keep) {
  if (need <= *cap) return true;
  // A capacity of 100 grows to 200 for a need of 120, and to 500 for a need of 500.
  uint64_t n = std::max<uint64_t>(need, uint64_t(*cap) * 2);
  if (n > 0xFFFFFFFFull) n = need;
  if (n > 0xFFFFFFFFull) return false;
  uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, size_t(n)));
  if (p == nullptr) return false;
  if (*buf != nullptr && keep != 0) std::memcpy(p, *buf, std::min(keep, *cap));
  // Pointers into the old buffer are dead from here on.
  imux_mem_free(*buf);
  *buf = p;
  *cap = uint32_t(n);
  return true;
}

}  // namespace vt::imux
