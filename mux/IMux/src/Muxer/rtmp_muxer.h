// RTMP targets: 13 (RTMP) and 20 (enhanced RTMP, H.265 only) through the
// RTMP chunk packer. Each input gives at most one output piece: the chunks
// of the frame (in aggregate mode, of the aggregates it completed).
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "decode_clock.h"
#include "rtmp_mux.h"

namespace vt::imux {

class CRTMPMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputSize = 0x200000;

  explicit CRTMPMuxer(uint32_t dwTarget) : m_dwTarget(dwTarget) {}
  ~CRTMPMuxer() override { Release(); }

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  // Aggregate mode: the open aggregate is closed and becomes ready output.
  uint32_t SetStreamEnd() override;
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }
  uint32_t Seek(MuxFramePara* pstPara) override;

 private:
  uint32_t Setup(const MuxFramePara* p);
  void Release();
  uint32_t PackVideo(MuxFramePara* p, const uint8_t* data, uint32_t len);
  uint32_t PackAudio(MuxFramePara* p, const uint8_t* data, uint32_t len);
  // Copies a frame into the work buffer with 4-byte start codes, leaving
  // out delimiters (and H.265 prefix SEI); false when memory runs out.
  bool Normalise(bool hevc, const uint8_t* data, uint32_t len, uint32_t* out_len);
  uint32_t Run(RtmpMuxFrame* f, uint64_t need);
  bool Grow(uint8_t** buf, uint32_t* cap, uint64_t need, bool keep);

  uint32_t m_dwTarget;
  void* m_hPacker = nullptr;
  uint8_t* m_pbyPackerMem = nullptr;
  RtmpMuxPara m_stPara{};
  uint8_t* m_pbyOut = nullptr;
  uint32_t m_dwOutCap = 0;
  uint32_t m_dwReady = 0;
  uint32_t m_dwPending = 0;  // aggregate mode: bytes the packer keeps at the buffer's front
  uint8_t* m_pbyWork = nullptr;
  uint32_t m_dwWorkCap = 0;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwKeyFrame = 0;
  uint32_t m_dwTimeStamp = 0;
  bool m_bRebase = false;
  uint32_t m_dwFirstVideo = 0xFFFFFFFFu;  // re-base points, unset until known
  uint32_t m_dwFirstAudio = 0xFFFFFFFFu;
  // Decode times go on from here: the last one, or the seek point; before
  // the first frame they start at 0 at the earliest.
  uint32_t m_dwFloor = 0;
  bool m_bFloorSet = false;
  VideoDecodeClock m_cClock;
};

}  // namespace vt::imux
