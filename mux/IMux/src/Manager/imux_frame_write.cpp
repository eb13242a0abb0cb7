// Which muxers change the frame they are given.
#include "imux.h"

extern "C" uint32_t IMUX_WritesIntoFrame(const MuxFramePara* pstPara) {
  if (pstPara == nullptr) return 0;
  switch (pstPara->dwTargetFormat) {
    case IMUX_TARGET_PS:
    case IMUX_TARGET_PS_ALT:
    case IMUX_TARGET_RTP:
      // Encryption works on the frame in place.
      return pstPara->dwEncryptType != 0 ? 1u : 0u;
    default:
      // The TS muxer sends its delimiter as a unit of its own; the FLV muxer
      // builds private units apart and the RTMP muxer copies each frame.
      return 0u;
  }
}
