// An IMux that packs nothing: each input yields one fixed piece. It lets the
// manager's own work be measured and its allocations counted.
#include <cstring>

#include "imux.h"

namespace {
int g_handle;
uint8_t g_piece[188];
// Shared by every handle: an input call sets it, and the output call that hands out the piece
// clears it.
bool g_pending = false;
}  // namespace

extern "C" {
// Each handle is the address of the same static int, so creating one allocates nothing and
// destroying it has nothing to free.
void* IMUX_Create(void) { return &g_handle; }
void IMUX_Destroy(void*) {}
uint32_t IMUX_InputData(void*, MuxFramePara*, OutData*) {
  // A flag and not a count: two inputs with no output call between them yield one piece.
  g_pending = true;
  return 0;
}
uint32_t IMUX_InputData_Ex(void*, MuxFramePara*, MuxFrameExtra*, OutData*) {
  g_pending = true;
  return 0;
}
uint32_t IMUX_OutputData(void*, MuxOutputInfo* info, OutData* data) {
  // Ends a caller's drain loop: the second output call after an input gets this code.
  if (!g_pending) return IMUX_E_NO_MORE;
  g_pending = false;
  info->dwDataType = MUX_OUTPUT_VIDEO;
  info->dwLastPiece = 1;
  // The caller receives a pointer to static storage, which it must not free.
  data->pData = g_piece;
  data->nDataLen = sizeof(g_piece);
  return 0;
}
// Pieces come whole, as IMUX_OutputData hands them out.
uint32_t IMUX_OutputDataParts(void* h, MuxOutputInfo* info, MuxPieceParts* parts) {
  OutData data = {nullptr, 0};
  const uint32_t r = IMUX_OutputData(h, info, &data);
  // When nothing is pending, parts is left untouched and only the code goes back.
  if (r == 0) *parts = MuxPieceParts{data.pData, data.nDataLen, 0, nullptr, data.nDataLen};
  return r;
}
uint32_t IMUX_SetStreamEnd(void*) { return 0; }
uint32_t IMUX_GetIndex(void*, OutData*) { return IMUX_E_NOT_READY; }
uint32_t IMUX_GetFileHeader(void*, OutData*) { return IMUX_E_NOT_READY; }
uint32_t IMUX_SetEncryptKey(void*, const uint8_t*, uint32_t) { return 0; }
uint32_t IMUX_SetFMP4Para(void*, const uint32_t*) { return 0; }
uint32_t IMUX_BuildSegmentIndex(void*) { return 0; }
uint32_t IMUX_SetDetailCallBack(void*, ImuxDetailCallBack, void*) { return 0; }
uint32_t IMUX_SetOption(void*, uint32_t) { return 0; }
uint32_t IMUX_Seek(void*, MuxFramePara*) { return 0; }
uint32_t IMUX_GetVersion(void) { return IMUX_VERSION; }
uint32_t IMUX_WritesIntoFrame(const MuxFramePara*) { return 0; }
}
