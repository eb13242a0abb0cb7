// Base of every muxer class: one target format each, driven by the IMux
// manager. Operations keep their slot order; the later ones answer
// "unsupported" unless a class implements them.
#pragma once
#include <cstdint>

#include "imux.h"

namespace vt::imux {

class IBaseInterface {
 public:
  virtual ~IBaseInterface() = default;
  virtual uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                             uint32_t dwDataLen) = 0;
  virtual uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) = 0;
  virtual uint32_t SetStreamEnd() = 0;
  virtual uint32_t GetIndex(uint8_t** ppData, uint32_t* pdwLen) = 0;
  virtual uint32_t GetFileHeader(uint8_t** ppData, uint32_t* pdwLen) = 0;
  virtual uint32_t SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen) = 0;
  virtual uint32_t SetFMP4Para(const uint32_t* /*pdwPara*/) { return IMUX_E_SUPPORT; }
  virtual uint32_t BuildSegmentIndex() { return IMUX_E_SUPPORT; }
  virtual uint32_t SetDetailCallBack(ImuxDetailCallBack /*pfCallBack*/, void* /*pUser*/) {
    return IMUX_E_SUPPORT;
  }
  virtual uint32_t SetOption(uint32_t /*dwOption*/) { return IMUX_E_SUPPORT; }
  virtual uint32_t Seek(MuxFramePara* /*pstPara*/) { return IMUX_E_SUPPORT; }
  // The ready piece in parts (imux.h). A class that references the frame's
  // data instead of copying it overrides this; any other hands out its piece
  // whole, as GetOutputData does.
  virtual uint32_t GetOutputParts(MuxOutputInfo* pstInfo, MuxPieceParts* pstParts) {
    uint8_t* pData = nullptr;
    uint32_t dwLen = 0;
    const uint32_t ret = GetOutputData(pstInfo, &pData, &dwLen);
    if (ret != IMUX_OK) return ret;
    *pstParts = MuxPieceParts{pData, dwLen, 0, nullptr, dwLen};
    return IMUX_OK;
  }
};

// Creates the muxer class of a target, or null for a target without one (or
// when allocation fails). Never throws.
IBaseInterface* CreateMuxer(uint32_t dwTarget);

// True when the factory knows a class for the target.
bool HasMuxerClass(uint32_t dwTarget);

}  // namespace vt::imux
