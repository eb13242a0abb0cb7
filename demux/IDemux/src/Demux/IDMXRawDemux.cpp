#include "Demux/IDMXRawDemux.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitstream/byte_io.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kVideoStreamId = 0xE0;

// A rate the time stamps can follow: finite, above 0 and below 1000.
bool UsableRate(float f) { return std::isfinite(f) && f > 0.0f && f < 1000.0f; }

}  // namespace

IDMXRawDemux::~IDMXRawDemux() { FreeAll(); }

void IDMXRawDemux::FreeAll() {
  RawDataDemux_Destroy(m_pSplitter);
  m_pSplitter = nullptr;
  std::free(m_pFrame);
  m_pFrame = nullptr;
  m_nFrameCap = 0;
  m_nFrameLen = 0;
  m_nFrameReady = 0;
}

void IDMXRawDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXRawDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXRawDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  m_nVideoCodec = pstPara->nVideoCodec;
  return IDMX_OK;
}

uint32_t IDMXRawDemux::SetFlags(uint32_t nFlags) {
  // There are no container bytes to hand out with a frame.
  if (FlagsRefused(FlagClass::kRaw, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXRawDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXRawDemux::Reset(uint32_t nMode) {
  switch (nMode) {
    case 0:
      return IDMX_OK;
    case 1:
      m_nTimeStamp = 0;
      m_nRateBaseTime = 0;
      m_nFramesSinceRate = 0;
      return IDMX_OK;
    case 2:
      m_nProgress = 0;
      m_nFrameLen = 0;
      m_nFrameReady = 0;
      if (m_pSplitter != nullptr) RawDataDemux_Reset(m_pSplitter);
      return IDMX_OK;
    default:
      return IDMX_E_PARA;
  }
}

uint32_t IDMXRawDemux::SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) { return IDMX_E_SUPPORT; }
uint32_t IDMXRawDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

uint32_t IDMXRawDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}

uint32_t IDMXRawDemux::CreateSplitter() {
  if (m_nVideoCodec == 0) return IDMX_E_HANDLE;
  FreeAll();
  if (RawDataDemux_Create(m_nVideoCodec, &m_pSplitter) != 0) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (RawDataDemux_SetErrorCallBack(m_pSplitter, &IDMXRawDemux::ErrorCbf, this) != 0) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

uint32_t IDMXRawDemux::AppendFrame(const RawFrameInfo& stFrame) {
  if (!AppendBytes(&m_pFrame, &m_nFrameCap, &m_nFrameLen, stFrame.pData, stFrame.nLength)) return IDMX_E_CREATE;
  // The frame is ready; it was the next bytes of the input.
  m_nFrameReady = 1;
  m_nFrameLength = stFrame.nLength;
  m_nFrameOffset = m_nBytesConsumed;
  m_nBytesConsumed += stFrame.nLength;
  return IDMX_OK;
}

uint32_t IDMXRawDemux::TakeFrame(const uint8_t* pData, uint32_t nLen) {
  std::memset(&m_stCodec, 0, sizeof(m_stCodec));
  std::memset(&m_stRaw, 0, sizeof(m_stRaw));
  const uint32_t r = RawDataDemux_OutputData(m_pSplitter, 0, pData, nLen, &m_stRaw, &m_stCodec);
  if (r != 0 || m_stRaw.pData == nullptr || m_stRaw.nLength == 0 || m_stRaw.nLength > nLen) return IDMX_E_DATA;
  return AppendFrame(m_stRaw);
}

uint32_t IDMXRawDemux::DropDamaged(const uint8_t* pData, uint32_t nLen) {
  RawFrameInfo stFrame{};
  CodecInfo stInfo{};
  if (RawDataDemux_OutputData(m_pSplitter, 0, pData, nLen, &stFrame, &stInfo) != 0 || stFrame.nLength == 0 ||
      stFrame.nLength > nLen) {
    RawDataDemux_Reset(m_pSplitter);
    m_nBytesConsumed += nLen;
    return nLen;  // nothing to tell apart: the input is dropped
  }
  m_nBytesConsumed += stFrame.nLength;
  return stFrame.nLength;
}

uint32_t IDMXRawDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr) return nLen == 0xFFFFFFFFu ? FlushLastFrame() : IDMX_E_PARA;
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  m_nReported = 0;
  // A media header in front of the data names the codec; it is consumed
  // once, and the counts below refer to the bytes behind it. The start of
  // one waits for the rest (no elementary stream begins with "I").
  if (MayBeMediaHeader(pData, nLen)) {
    *pnRemaining = nLen;
    return IDMX_E_NEED_MORE;
  }
  if (nLen >= kHeaderLen && std::memcmp(pData, "IMVZ", 4) == 0) {
    m_nVideoCodec = vt::LoadLE16(pData + 10);
    m_nHeaderSeen = 1;
    m_nBytesConsumed += kHeaderLen;
    pData += kHeaderLen;
    nLen -= kHeaderLen;
  }
  *pnRemaining = nLen;
  if (nLen == 0) return IDMX_E_NEED_MORE;
  if (m_pSplitter == nullptr) {
    const uint32_t r = CreateSplitter();
    if (r != IDMX_OK) return r;
  }
  m_nFrameLen = 0;
  m_nFrameReady = 0;
  const uint32_t r = RawDataDemux_InputData(m_pSplitter, pData, nLen, &m_nProgress, nullptr);
  if (r == RAWDATA_E_NEED_MORE_DATA) return IDMX_E_NEED_MORE;
  if (r != 0) {
    // Only the frame that failed is lost; the bytes behind it come again.
    *pnRemaining = nLen - DropDamaged(pData, nLen);
    return IDMX_E_DATA;
  }
  const uint32_t t = TakeFrame(pData, nLen);
  if (t != IDMX_OK) return t;
  *pnRemaining = nLen - static_cast<uint32_t>(m_nFrameLength);
  return IDMX_OK;
}

uint32_t IDMXRawDemux::FlushLastFrame() {
  std::memset(&m_stCodec, 0, sizeof(m_stCodec));
  std::memset(&m_stRaw, 0, sizeof(m_stRaw));
  m_nEnd = 1;
  m_nFrameLen = 0;
  m_nFrameReady = 0;
  if (m_pSplitter == nullptr) return IDMX_E_PARA;
  uint32_t r = RawDataDemux_GetLastFrame(m_pSplitter, &m_stRaw, &m_stCodec);
  if (r != 0 && r != RAWDATA_E_ARGUMENT && r != RAWDATA_E_NEED_MORE_DATA) {
    // The held bytes failed their analysis: they are taken and lost.
    RawFrameInfo stDrop{};
    CodecInfo stInfo{};
    RawDataDemux_GetLastFrame(m_pSplitter, &stDrop, &stInfo);
    m_nBytesConsumed += stDrop.nLength;
    return IDMX_E_DATA;
  }
  if (r != 0 || m_stRaw.pData == nullptr || m_stRaw.nLength == 0) return IDMX_E_PARA;
  return AppendFrame(m_stRaw);
}

uint32_t IDMXRawDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  std::memset(R, 0, sizeof(*R));
  if (!m_nFrameReady) return IDMX_E_HANDLE;
  R->pData = m_pFrame;
  R->nLength = m_nFrameLen;
  R->nCodec = m_nVideoCodec;
  R->nStreamId = kVideoStreamId;
  R->nTimeStamp = m_nTimeStamp;
  R->nTimeStampMs = m_nTimeStamp;
  FrameVideoInfo& v = R->unInfo.video;
  v.nFrameNum = m_nFrameNum;
  v.nWidth = m_stCodec.nWidth;
  v.nHeight = m_stCodec.nHeight;
  v.nInterlace = m_stCodec.nInterlace;
  v.fFrameRate = m_stCodec.fFrameRate;
  v.nFrameKind = m_stCodec.nFrameType;
  ++m_nFrameNum;
  // The rate a frame gives holds until another one comes (MPEG-4 P-VOPs and
  // MPEG-2 give none); without any, a frame lasts 40 ms. Each time follows
  // from the frame where the rate was set, so no rounding adds up.
  const float fRate = m_stCodec.fFrameRate;
  if (UsableRate(fRate) && fRate != m_fRate) {
    m_fRate = fRate;
    m_nRateBaseTime = m_nTimeStamp;
    m_nFramesSinceRate = 0;
  }
  ++m_nFramesSinceRate;
  const double dStep = m_fRate != 0.0f ? 1000.0 / double(m_fRate) : 40.0;
  const uint64_t nSince = static_cast<uint64_t>(std::floor(double(m_nFramesSinceRate) * dStep));
  m_nTimeStamp = m_nRateBaseTime + static_cast<uint32_t>(nSince);  // wraps as a 32-bit ms clock
  m_nFrameLen = 0;
  m_nEnd = 0;
  m_nFrameReady = 0;
  return IDMX_OK;
}
