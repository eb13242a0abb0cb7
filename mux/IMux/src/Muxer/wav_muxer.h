// Keeps the RIFF/WAVE header of a PCM or G.711 stream up to date; the caller
// writes the audio itself and takes the header at the end.
#pragma once
#include <cstdint>

#include "base_interface.h"

namespace vt::imux {

class CWAVMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kHeaderCapacity = 256;
  static constexpr uint32_t kPcmHeaderLen = 44;
  static constexpr uint32_t kG711HeaderLen = 58;

  CWAVMuxer() = default;
  ~CWAVMuxer() override;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }

 private:
  uint8_t* m_pbyHeader = nullptr;
  uint64_t m_ullTotal = 0;  // sum of all frame lengths
  uint32_t m_dwAudioCodec = 0;
  uint32_t m_dwHeaderLen = 0;  // 0 while no valid header stands
};

}  // namespace vt::imux
