// Transport-stream muxer: target 3 (transport packets of one PES per
// output call) and target 9 (one PES per frame unit, an access unit
// delimiter in front of each video frame). The media header comes first.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "decode_clock.h"
#include "mux_helpers.h"
#include "mux_private_unit.h"
#include "muxer_common.h"
#include "ts_mux.h"
#include "veltrane.h"

namespace vt::imux {

class CTSMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputCapacity = 9216;
  // Target 9: one whole PES of the largest size, with PAT and PMT.
  static constexpr uint32_t kWholeFrameCapacity =
      ((TSMUX_WHOLE_FRAME_PACKET + 32) / 184 + 2) * TSMUX_PACKET + 2 * TSMUX_PACKET;

  CTSMuxer() : m_cPrivate(kPrivateRuleTS) {}
  ~CTSMuxer() override;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }

  // The delimiter target 9 puts in front of a video frame, or null when
  // the frame needs none (it has one, or is not a frame it can tell).
  static const uint8_t* DelimiterFor(uint32_t dwStreamType, const uint8_t* pData,
                                     uint32_t dwDataLen, uint32_t* pdwLen);

 private:
  uint32_t Setup(MuxFramePara* pstPara);
  void Release();
  void DerivePara(const MuxFramePara* pstPara);
  uint32_t PrepareFrame(MuxFramePara* pstPara, const MuxFrameExtra* pstExtra, uint8_t* pData, uint32_t dwDataLen);

  SetupOnce m_cSetup;
  bool m_bHeaderPending = false;
  bool m_bKey = false;
  bool m_bFirstPiece = true;
  bool m_bFirstCallOfUnit = true;
  bool m_bWholeFrame = false;
  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwCapacity = 0;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwStreamType = 0;
  uint32_t m_dwTimeStamp = 0;
  uint32_t m_dwUnitIndex = 0;
  PrivateUnitWriter m_cPrivate;
  void* m_pPackerMem = nullptr;
  void* m_hPacker = nullptr;
  TsMuxPara m_stPara = {};
  MediaInfoHeader m_stHeader = {};
  MuxUnitTable m_stUnits = {};
  TsMuxFrame m_stFrame = {};
  VideoDecodeClock m_cClock;
};

}  // namespace vt::imux
