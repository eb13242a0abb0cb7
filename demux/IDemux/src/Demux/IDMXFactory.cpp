// The demuxer classes by system format.
#include "Demux/IDMXPSDemux.h"
#include "Demux/IDMXTSDemux.h"

IDMXBaesDemux* IdmxCreateDemux(uint32_t nSystemFormat) {
  switch (nSystemFormat) {
    case IDMX_SYSTEM_PS:
      return new IDMXPSDemux();
    case IDMX_SYSTEM_TS:
      return new IDMXTSDemux();
    default:
      return nullptr;  // formats whose demuxer is not built
  }
}
