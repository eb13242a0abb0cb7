// Muxer classes by target. A target whose class is not built yet answers
// "unsupported" through HasMuxerClass.
#include <new>

#include "asf_muxer.h"
#include "avi_muxer.h"
#include "base_interface.h"
#include "flv_muxer.h"
#include "mp4_muxer.h"
#include "ps_muxer.h"
#include "rtmp_muxer.h"
#include "rtp_muxer.h"
#include "ts_muxer.h"
#include "wav_muxer.h"
#include "zav_muxer.h"

namespace vt::imux {

// The targets listed here must match the cases of CreateMuxer: one listed here alone would be
// announced as supported and then give a null muxer, and one listed there alone would be reported
// as missing.
bool HasMuxerClass(uint32_t dwTarget) {
  switch (dwTarget) {
    case IMUX_TARGET_ZAV:
    case IMUX_TARGET_PS:
    case IMUX_TARGET_PS_ALT:
    case IMUX_TARGET_TS:
    case IMUX_TARGET_TS_FRAME:
    case IMUX_TARGET_RTP:
    case IMUX_TARGET_WAV:
    case IMUX_TARGET_MP4:
    case IMUX_TARGET_MP4_FRONT_INDEX:
    case IMUX_TARGET_MP4_RESERVED_INDEX:
    case IMUX_TARGET_MP4_FRAG:
    case IMUX_TARGET_FLV:
    case IMUX_TARGET_FLV_ENHANCED:
    case IMUX_TARGET_RTMP:
    case IMUX_TARGET_RTMP_ENHANCED:
    case IMUX_TARGET_ASF:
    case IMUX_TARGET_AVI:
      return true;
    default:
      return false;
  }
}

// The caller owns the returned object. Null stands both for an unknown target and for a failed
// construction; HasMuxerClass tells the two apart.
IBaseInterface* CreateMuxer(uint32_t dwTarget) {
  try {
    switch (dwTarget) {
      case IMUX_TARGET_ZAV:
        return new CZAVMuxer();
      case IMUX_TARGET_PS:
      case IMUX_TARGET_PS_ALT:
        // Both PS targets get the same kind of object, which is not told which of them was asked
        // for.
        return new CPSMuxer();
      case IMUX_TARGET_TS:
      case IMUX_TARGET_TS_FRAME:
        return new CTSMuxer();
      case IMUX_TARGET_RTP:
        return new CRTPMuxer();
      case IMUX_TARGET_WAV:
        return new CWAVMuxer();
      case IMUX_TARGET_MP4:
      case IMUX_TARGET_MP4_FRONT_INDEX:
      case IMUX_TARGET_MP4_RESERVED_INDEX:
      case IMUX_TARGET_MP4_FRAG:
        // One class serves four targets, so it must be given the target to tell them apart.
        return new CMP4Muxer(dwTarget);
      case IMUX_TARGET_FLV:
      case IMUX_TARGET_FLV_ENHANCED:
        return new CFLVMuxer(dwTarget);
      case IMUX_TARGET_RTMP:
      case IMUX_TARGET_RTMP_ENHANCED:
        return new CRTMPMuxer(dwTarget);
      case IMUX_TARGET_ASF:
        return new CASFMuxer();
      case IMUX_TARGET_AVI:
        return new CAVIMuxer();
      default:
        return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace vt::imux
