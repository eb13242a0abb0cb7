// ASF target: an ASF stream of fixed-size data packets written through the
// ASF packer, without index. GetOutputData hands out what the frames since
// the last call finished (often nothing: a packet leaves when it is full);
// SetStreamEnd closes the last packet.
#pragma once
#include <cstdint>

#include "asfmux.h"
#include "base_interface.h"
#include "muxer_common.h"

namespace vt::imux {

class CASFMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputSize = 0x200000;

  // Seconds since 1970-01-01 UTC for the Creation Date; replaceable in tests.
  using Clock = int64_t (*)();
  static void SetClock(Clock pfClock);

  CASFMuxer() = default;
  ~CASFMuxer() override { Release(); }

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override;
  uint32_t GetIndex(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }

  uint32_t output_capacity() const { return m_dwOutputCap; }

 private:
  uint32_t Setup(MuxFramePara* p);
  void Release();
  static uint32_t OutputCbf(const AsfOutputRecord* pstRecord, void* pUser);
  uint32_t AppendOutput(const AsfOutputRecord* pstRecord);

  SetupOnce m_cSetup;
  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwOutputCap = 0;
  uint32_t m_dwOutputLen = 0;
  uint8_t* m_pbyIndex = nullptr;
  uint32_t m_dwIndexLen = 0;
  uint32_t m_dwDataKind = 0;
  uint32_t m_dwTimeStamp = 0;
  uint32_t m_dwKeyFlag = 0;
  // Presentation times count from the first frame written.
  bool m_bBaseSet = false;
  uint32_t m_dwBaseTime = 0;
  AsfPackContext m_stPacker{};
};

}  // namespace vt::imux
