// The demuxer classes by system format.
#include "Demux/IDMXDHAVDemux.h"
#include "Demux/IDMXFLVDemux.h"
#include "Demux/IDMXASFDemux.h"
#include "Demux/IDMXAVIDemux.h"
#include "Demux/IDMXMP4Demux.h"
#include "Demux/IDMXPSDemux.h"
#include "Demux/IDMXRTMPDemux.h"
#include "Demux/IDMXRTPJTDemux.h"
#include "Demux/IDMXRawDemux.h"
#include "Demux/IDMXRTPDemux.h"
#include "Demux/IDMXTSDemux.h"
#include "Demux/IDMXZAVDemux.h"

// The caller owns the returned object and has to delete it; the destructors are virtual, so this
// works through the base pointer. The object is only constructed here, and Init still has to give
// it its flags or source. A null result stands for an unknown format, not for lack of memory, as
// plain new throws in that case.
IDMXBaesDemux* IdmxCreateDemux(uint32_t nSystemFormat) {
  switch (nSystemFormat) {
    case IDMX_SYSTEM_RAW:
      return new IDMXRawDemux();
    case IDMX_SYSTEM_PS:
      return new IDMXPSDemux();
    case IDMX_SYSTEM_TS:
      return new IDMXTSDemux();
    case IDMX_SYSTEM_ZAV:
      return new IDMXZAVDemux();
    case IDMX_SYSTEM_FLV:
      return new IDMXFLVDemux();
    case IDMX_SYSTEM_RTMP:
      return new IDMXRTMPDemux();
    case IDMX_SYSTEM_AVI:
      return new IDMXAVIDemux();
    case IDMX_SYSTEM_ASF:
      return new IDMXASFDemux();
    case IDMX_SYSTEM_RTPJT:
      return new IDMXRTPJTDemux();
    case IDMX_SYSTEM_DHAV:
      return new IDMXDHAVDemux();
    case IDMX_SYSTEM_MPEG4:
      return new IDMXMP4Demux();
    case IDMX_SYSTEM_RTP:
      return new IDMXRTPDemux();
    default:
      return nullptr;  // formats whose demuxer is not built
  }
}
