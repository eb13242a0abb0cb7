// Writer of the own stream format: the media header once, then per frame a
// 48-byte frame header and the data behind a 20-byte block header.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "muxer_common.h"
#include "veltrane.h"

namespace vt::imux {

class CZAVMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputCapacity = 2u << 20;
  static constexpr uint32_t kFrameHeaderLen = 48;
  static constexpr uint32_t kBlockHeaderLen = 20;

  CZAVMuxer() = default;
  ~CZAVMuxer() override;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }

  // Field encodings of the frame header.
  static uint32_t TimeStamp64(uint32_t dwMs);
  static uint32_t FrameRateCode(float fRate);
  static uint32_t PackTime(const GlobalTime16& t);
  // True when the frame's data already begins with a block header.
  static bool HasBlockHeader(const uint8_t* pData, uint32_t dwLen);

 private:
  uint32_t Setup(MuxFramePara* pstPara);

  SetupOnce m_cSetup;
  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwReady = 0;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwKeyFrame = 0;
  uint32_t m_dwTimeStamp = 0;
  MediaInfoHeader m_stHeader = {};
};

}  // namespace vt::imux
