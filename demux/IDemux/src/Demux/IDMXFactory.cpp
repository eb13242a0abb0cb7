// The demuxer classes by system format.
#include "Demux/IDMXPSDemux.h"

IDMXBaesDemux* IdmxCreateDemux(uint32_t nSystemFormat) {
  switch (nSystemFormat) {
    case IDMX_SYSTEM_PS:
      return new IDMXPSDemux();
    default:
      return nullptr;  // formats whose demuxer is not built
  }
}
