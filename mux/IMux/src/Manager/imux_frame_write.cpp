// Which muxers change the frame they are given.
#include "imux.h"
#include "mux_encrypt.h"

namespace {

// Kind of a frame for the encryption checks.
uint32_t EncryptKind(uint32_t dwFrameType) {
  switch (dwFrameType) {
    case 0x1001:
    case 0x1003:
    case 0x1008: return vt::imux::kEncryptKindVideo;
    case 0x1006:
    case 0x1007: return vt::imux::kEncryptKindAudio;
    default: return 0;
  }
}

}  // namespace

extern "C" uint32_t IMUX_WritesIntoFrame(const MuxFramePara* pstPara) {
  if (pstPara == nullptr) return 0;
  switch (pstPara->dwTargetFormat) {
    case IMUX_TARGET_PS:
    case IMUX_TARGET_PS_ALT:
    case IMUX_TARGET_RTP: {
      // Encryption works on the frame in place; only the length prefixes
      // grow it.
      const uint32_t type = pstPara->dwEncryptType;
      if (type == 0 || !vt::imux::imux_encrypt_allowed(pstPara, EncryptKind(pstPara->dwFrameType))) return 0;
      return vt::imux::EncryptTypeHasPrefix(type) ? IMUX_WRITES_GROWING : IMUX_WRITES_IN_PLACE;
    }
    case IMUX_TARGET_AVI:
    case IMUX_TARGET_ASF:
      // Both copy the frame into chunks or packets of their own.
      return 0u;
    default:
      // The TS muxer sends its delimiter as a unit of its own; the FLV muxer
      // builds private units apart and the RTMP muxer copies each frame.
      return 0u;
  }
}
