// H.265 (Annex B) analysis.
#include "h265_analysis.h"

namespace vt::va {

uint32_t H265QuickAnalysis(const uint8_t*, size_t, CodecInfoFast*) { return VA_E_UNSUPPORTED; }
uint32_t H265Probe(const uint8_t*, size_t, CodecInfoFast*) { return VA_E_UNSUPPORTED; }
uint32_t H265FullAnalysis(const uint8_t*, size_t, CodecInfo*, NalContext*) { return VA_E_UNSUPPORTED; }
uint32_t H265PpsId(const uint8_t*, size_t, uint32_t*, uint32_t*) { return VA_E_UNSUPPORTED; }

}  // namespace vt::va

uint32_t rawdata_h265_find_boundary(FrameScanState*, int64_t*) { return VA_E_UNSUPPORTED; }
uint32_t rawdata_h265_record_frame(FrameScanState*, RawFrameInfo*, CodecInfo*) {
  return VA_E_UNSUPPORTED;
}
