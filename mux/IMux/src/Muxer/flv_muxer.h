// FLV targets: 10 (FLV) and 21 (enhanced FLV, H.265 only) through the FLV
// packer. Each input gives at most one output piece, all tags of the frame
// together; the file header comes through GetIndex at the end.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "decode_clock.h"
#include "flv_mux.h"
#include "mux_helpers.h"
#include "mux_private_unit.h"

namespace vt::imux {

class CFLVMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputSize = 0x200000;
  static constexpr uint32_t kHeaderSize = 512;
  static constexpr uint32_t kDescriptorTagLen = 16;

  explicit CFLVMuxer(uint32_t dwTarget) : m_dwTarget(dwTarget) {}
  ~CFLVMuxer() override { Release(); }

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }
  uint32_t SetOption(uint32_t dwOption) override;

  uint32_t output_capacity() const { return m_dwOutCap; }

 private:
  uint32_t Setup(MuxFramePara* p, const uint8_t* data, uint32_t len);
  void Release();
  uint32_t PackVideo(MuxFramePara* p, uint8_t* data, uint32_t len, uint32_t kind);
  uint32_t PackAudio(MuxFramePara* p, uint8_t* data, uint32_t len);
  uint32_t PackPrivate(MuxFramePara* p, uint8_t* data, uint32_t len);
  uint32_t WriteDescriptorTag(const MuxFramePara* p);
  // One packer call writing behind what is ready (video: behind m_dwFrameAt).
  uint32_t Process(FlvMuxFrame* f, bool video);
  bool EnsureOutput(uint64_t need);

  uint32_t m_dwTarget;
  void* m_hPacker = nullptr;
  uint8_t* m_pbyPackerMem = nullptr;
  FlvMuxPara m_stPara{};
  uint8_t* m_pbyOut = nullptr;
  uint32_t m_dwOutCap = 0;
  uint32_t m_dwReady = 0;
  uint32_t m_dwFrameAt = 0;  // where the frame's video tag begins in the output
  uint8_t* m_pbyHeader = nullptr;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwKeyFrame = 0;
  uint32_t m_dwTimeStamp = 0;
  bool m_bPrivateTags = false;    // option 3
  bool m_bFirstIFrameFed = false; // the set-up feed of the first I-frame is not packed
  VideoDecodeClock m_cClock;
  uint32_t m_dwLastDecode = 0;
  bool m_bDecodeSeen = false;
  PrivateUnitWriter m_cPrivate{kPrivateRuleFLV};
  MuxUnitTable m_stUnits{};
};

}  // namespace vt::imux
