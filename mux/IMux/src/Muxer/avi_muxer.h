// AVI target: an AVI 1.0 file written through the AVI packer. Each frame
// gives one piece (the first with the header area in front); at the end the
// caller appends the index and writes the final header area at offset 0.
#pragma once
#include <cstdint>

#include "avimux.h"
#include "base_interface.h"
#include "muxer_common.h"
#include "mux_private_unit.h"

namespace vt::imux {

class CAVIMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputSize = 0x200000;
  static constexpr uint32_t kOutputSpare = 12288;

  CAVIMuxer() : m_cPrivate(kPrivateRuleAVI) {}
  ~CAVIMuxer() override { Release(); }

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t GetFileHeader(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }

 private:
  uint32_t Setup(MuxFramePara* p, const uint8_t* data, uint32_t len);
  void Release();
  // Writes one chunk behind the pending piece.
  uint32_t Pack(uint32_t dwKind, uint32_t dwTime, const uint8_t* data, uint32_t len);
  uint32_t PackAac(uint32_t dwTime, const uint8_t* data, uint32_t len);

  SetupOnce m_cSetup;
  uint32_t m_dwKeyFlag = 0;
  AviMuxContext* m_pPacker = nullptr;
  uint32_t m_dwPending = 0;
  uint32_t m_dwDataKind = 0;
  uint32_t m_dwTimeStamp = 0;
  uint32_t m_dwBaseTime = 0;
  uint32_t m_dwOutputCap = 0;
  uint8_t* m_pbyOutput = nullptr;
  uint8_t* m_pbyPackerMem = nullptr;
  AviPackParam m_stParam{};
  uint32_t m_dwFirstISeen = 0;
  uint32_t m_dwAudioCodec = 0;
  PrivateUnitWriter m_cPrivate;
};

}  // namespace vt::imux
