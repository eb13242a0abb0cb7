#include "mux_encrypt.h"

namespace vt::imux {

uint32_t TrackVideoCodec(const MuxFramePara* p) {
  if (p->dwMultiTrack == 1 && p->dwTrackIndex < 16) return p->stTrack[p->dwTrackIndex].dwVideoCodec;
  return p->dwVideoCodec;
}

uint32_t imux_encrypt_allowed(const MuxFramePara* p, uint32_t dwKind) {
  if (p == nullptr) return 0;
  if (dwKind != kEncryptKindVideo && dwKind != kEncryptKindAudio) return 0;
  if (p->dwTrackIndex >= 16 || p->dwMfiCount != 0 || p->dwMfiInnerCount != 0) return 0;
  switch (TrackVideoCodec(p)) {
    case 3:
    case 4:
    case 0x100:
    case 5:
    case 1:
      return 1;
    default:
      return 0;
  }
}

bool EncryptDeclarationOf(uint32_t type, EncryptDeclaration* d) {
  switch (type) {
    case 1:
    case 20: *d = {1, 1, 1, 1, 0}; return true;
    case 2:
    case 21: *d = {2, 2, 1, 1, 0}; return true;
    case 4:
    case 22: *d = {3, 2, 1, 3, 0}; return true;
    case 18: *d = {2, 2, 1, 1, 18}; return true;
    case 19: *d = {3, 2, 1, 3, 19}; return true;
    default: return false;
  }
}

}  // namespace vt::imux
