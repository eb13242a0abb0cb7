#include "rtmp_muxer.h"

#include <algorithm>
#include <cstring>

#include "bitstream/start_code.h"
#include "mux_helpers.h"
#include "muxer_common.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

bool KeepUnit(bool hevc, uint32_t type) {
  if (hevc) return type != 35 && type != 39;
  return type == 1 || type == 5 || type == 6 || type == 7 || type == 8;
}

// Signed difference on the wrapping ms clock, negative taken as 0.
uint32_t Since(uint32_t time, uint32_t base) {
  const int32_t d = int32_t(time - base);
  return d > 0 ? uint32_t(d) : 0;
}

}  // namespace

void CRTMPMuxer::Release() {
  imux_mem_free(m_pbyPackerMem);
  imux_mem_free(m_pbyOut);
  imux_mem_free(m_pbyWork);
  m_pbyPackerMem = m_pbyOut = m_pbyWork = nullptr;
  m_hPacker = nullptr;
  m_dwOutCap = m_dwWorkCap = m_dwReady = 0;
}

bool CRTMPMuxer::Grow(uint8_t** buf, uint32_t* cap, uint64_t need, bool keep) {
  return GrowBuffer(buf, cap, need, keep ? *cap : 0);
}

uint32_t CRTMPMuxer::Setup(const MuxFramePara* p) {
  RtmpMuxPara& q = m_stPara;
  q = RtmpMuxPara{};
  q.dwChunkSize = p->dwPacketSize;
  q.dwAggregate = p->dwRtmpMode;
  q.dwMsgStreamId = p->dwRtmpPara2;
  q.dwVideoCsid = p->dwRtmpPara1;
  q.dwVideoCodec = p->dwVideoCodec;
  q.dwAudioCodec = p->dwAudioCodec;
  q.dwSampleRate = p->dwSampleRate;
  q.dwBitsPerSample = p->byBitsPerSample;
  q.dwChannels = p->byChannels;
  q.dwEnhanced = m_dwTarget == IMUX_TARGET_RTMP_ENHANCED ? 1 : 0;
  m_bRebase = p->dwRtmpMode != 0;
  if (RTMPMux_GetMemSize(&q) != RTMPMUX_OK) return IMUX_E_PACKER;
  m_pbyPackerMem = static_cast<uint8_t*>(imux_mem_alloc(16, q.dwMemSize));
  if (!m_pbyPackerMem || !Grow(&m_pbyOut, &m_dwOutCap, kOutputSize, false)) return IMUX_E_MEMORY;
  q.pMem = m_pbyPackerMem;
  if (RTMPMux_Create(&m_hPacker, &q) != RTMPMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::InputData(MuxFramePara* p, MuxFrameExtra*, uint8_t* data, uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  m_dwReady = 0;
  if (!m_hPacker) {
    ret = imux_check_para(p);
    if (ret == IMUX_OK) ret = Setup(p);
    if (ret != IMUX_OK) {
      Release();
      return ret;
    }
  }
  switch (p->dwFrameType) {
    case FRAME_TYPE_I: case FRAME_TYPE_P: case FRAME_TYPE_B:
      return PackVideo(p, data, len);
    case 0x1006: case 0x1007:
      return PackAudio(p, data, len);
    default:
      return IMUX_E_SUPPORT;
  }
}

bool CRTMPMuxer::Normalise(bool hevc, const uint8_t* d, uint32_t n, uint32_t* out_len) {
  // Every 3-byte start code grows by one byte at most.
  if (!Grow(&m_pbyWork, &m_dwWorkCap, uint64_t(n) + n / 3 + 1024, false)) return false;
  uint8_t* w = m_pbyWork;
  unsigned sc = 0;
  size_t at = vt::FindStartCode(d, n, 0, &sc);
  std::memcpy(w, d, at);  // bytes before the first unit stay as they are
  w += at;
  while (at < n) {
    const size_t body = at + sc;
    unsigned next_sc = 0;
    const size_t next = vt::FindStartCode(d, n, body, &next_sc);
    if (next > body) {
      const uint32_t type = hevc ? (d[body] >> 1) & 0x3F : d[body] & 0x1F;
      // The last unit of the frame always stays.
      if (KeepUnit(hevc, type) || next >= n) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        std::memcpy(w, kStart, 4);
        std::memcpy(w + 4, d + body, next - body);
        w += 4 + (next - body);
      }
    }
    at = next;
    sc = next_sc;
  }
  *out_len = uint32_t(w - m_pbyWork);
  return true;
}

uint32_t CRTMPMuxer::Run(RtmpMuxFrame* f, uint64_t need) {
  // Room for the frame in chunks, behind what an open aggregate left.
  const uint64_t chunks = need / (m_stPara.dwChunkSize ? m_stPara.dwChunkSize : 128) + 4;
  if (!Grow(&m_pbyOut, &m_dwOutCap,
            m_dwPending + need + chunks * RTMPMUX_CHUNK_OVERHEAD + 8192 + 4 * RTMPMUX_PARAM_SET_MAX, true))
    return IMUX_E_MEMORY;
  f->pOut = m_pbyOut;
  f->dwOutLen = 0;
  f->dwOutCap = m_dwOutCap;
  if (RTMPMux_Process(m_hPacker, f) != RTMPMUX_OK) {
    m_dwReady = 0;
    m_dwPending = f->dwPending;
    return IMUX_E_PACKER;
  }
  m_dwReady = f->dwOutLen;
  m_dwPending = f->dwPending;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::PackVideo(MuxFramePara* p, const uint8_t* data, uint32_t len) {
  const bool hevc = p->dwVideoCodec == VIDEO_H265;
  const bool key = p->dwFrameType == FRAME_TYPE_I;
  if (m_bRebase) {
    if (m_dwFirstVideo == 0xFFFFFFFFu) m_dwFirstVideo = p->dwTimeStamp;
    p->dwTimeStamp = Since(p->dwTimeStamp, m_dwFirstVideo);
  }
  if (key || !m_bRebase) m_dwTimeStamp = p->dwTimeStamp;
  m_dwDataType = MUX_OUTPUT_VIDEO;
  m_dwKeyFrame = key ? 1 : 0;
  if (len < 4) return IMUX_E_DATA;
  uint32_t n = 0;
  if (!Normalise(hevc, data, len, &n)) return IMUX_E_BUF_FULL;
  // Decode times never above the stamps, never before the start (or the
  // seek point); the message carries the difference.
  const VideoDecodeClock::Times t = m_cClock.DecodeBeforePresentation(p);
  uint32_t dts = t.dwDecode;
  int64_t offset = t.nOffset;
  if (m_bFloorSet) {
    // A frame behind undeclared reordering decodes with the one before it.
    KeepDecodeAtLeast(m_dwFloor, &dts, &offset);
  } else if (offset > 0 && uint32_t(offset) > p->dwTimeStamp) {
    dts = 0;  // would fall below 0
    offset = p->dwTimeStamp;
  }
  m_dwFloor = dts;
  m_bFloorSet = true;
  const int64_t cts = std::clamp<int64_t>(offset, -0x800000, 0x7FFFFF);
  RtmpMuxFrame f{};
  f.nKind = key ? 0 : 1;
  f.pData = m_pbyWork;
  f.dwDataLen = n;
  f.dwTimeStamp = dts;
  f.dwCompTime = uint32_t(cts) & 0xFFFFFF;
  return Run(&f, n);
}

uint32_t CRTMPMuxer::PackAudio(MuxFramePara* p, const uint8_t* data, uint32_t len) {
  // Audio before the first video frame does not go out (the packer drops
  // it): it sets no re-base point.
  if (m_bRebase && m_dwFirstVideo != 0xFFFFFFFFu) {
    if (m_dwFirstAudio == 0xFFFFFFFFu) {
      // Audio counts from the video's start when video runs and the frame is
      // not earlier, so both keep their distance.
      m_dwFirstAudio = (m_dwFirstVideo != 0xFFFFFFFFu && int32_t(p->dwTimeStamp - m_dwFirstVideo) >= 0)
                           ? m_dwFirstVideo
                           : p->dwTimeStamp;
    }
    p->dwTimeStamp = Since(p->dwTimeStamp, m_dwFirstAudio);
  }
  if (!m_bRebase) m_dwTimeStamp = p->dwTimeStamp;
  m_dwDataType = MUX_OUTPUT_AUDIO;
  m_dwKeyFrame = 0;
  RtmpMuxFrame f{};
  f.nKind = 2;
  f.pData = data;
  f.dwDataLen = len;
  f.dwTimeStamp = p->dwTimeStamp;
  return Run(&f, len);
}

uint32_t CRTMPMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (!info || !data || !len) return IMUX_E_PARA;
  if (m_pbyOut == nullptr || m_dwReady == 0) return IMUX_E_NOT_READY;
  HandOutPiece(info, data, len, m_pbyOut, m_dwReady, m_dwDataType, m_dwKeyFrame, m_dwTimeStamp);
  m_dwKeyFrame = 0;
  m_dwReady = 0;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::SetStreamEnd() {
  if (!m_hPacker) return IMUX_OK;
  RtmpMuxFrame f{};
  f.pOut = m_pbyOut;
  f.dwOutCap = m_dwOutCap;
  if (RTMPMux_Flush(m_hPacker, &f) != RTMPMUX_OK) return IMUX_E_PACKER;
  m_dwReady = f.dwOutLen;
  m_dwPending = 0;
  m_dwDataType = MUX_OUTPUT_VIDEO;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::Seek(MuxFramePara* p) {
  if (p == nullptr) return IMUX_E_PARA;
  if (!m_hPacker) return IMUX_OK;
  // With re-basing, the frame at the seek point starts the clocks again at 0.
  RtmpMuxResetPara r{m_bRebase ? 0 : p->dwTimeStamp};
  if (RTMPMux_Reset(m_hPacker, &r) != RTMPMUX_OK) return IMUX_E_PACKER;
  m_dwFirstVideo = m_dwFirstAudio = 0xFFFFFFFFu;
  m_cClock = VideoDecodeClock{};
  m_dwFloor = r.dwTimeStamp;
  m_bFloorSet = true;
  m_dwReady = m_dwPending = 0;
  return IMUX_OK;
}

}  // namespace vt::imux
