/*
 * Stands in for the muxer behind the C interface: input calls are logged and can queue output
 * pieces, which IMUX_OutputData then hands out one at a time in queue order. Both input functions
 * share one helper, which can copy the frame into the log before it optionally overwrites it.
 * Result codes, header, index and pieces come from a single state shared by all handles, so Reset
 * must separate tests.
 */
#include "fake_imux.h"

#include <cstring>

namespace fake_imux {

State& S() {
  static State s;
  return s;
}

void Reset() { S() = State(); }

// The pointers lead into the log and can dangle after the next logged call, which may reallocate
// it, so use them before driving the muxer further.
std::vector<const Call*> CallsOf(const std::string& fn) {
  std::vector<const Call*> out;
  for (const Call& c : S().calls) {
    if (c.fn == fn) out.push_back(&c);
  }
  return out;
}

}  // namespace fake_imux

using fake_imux::S;

namespace {
int g_handle;

uint32_t Input(MuxFramePara* para, MuxFrameExtra* extra, OutData* data, const char* fn) {
  fake_imux::Call c;
  c.fn = fn;
  c.para = *para;
  if (extra != nullptr) {
    c.extra = *extra;
    c.has_extra = true;
  }
  c.ptr = data->pData;
  c.len = data->nDataLen;
  if (data->pData != nullptr && S().record_data) c.data.assign(data->pData, data->pData + data->nDataLen);
  if (data->pData != nullptr && S().scribble && S().writes_into_frame) {
    // As a writing muxer may: change the frame and, when it grows frames,
    // use the spare room.
    const uint32_t room = S().writes_into_frame == IMUX_WRITES_IN_PLACE ? 0 : IMUX_FRAME_SPARE;
    // The overwrite comes after the copy above, so recorded data keeps the bytes as they arrived.
    // A frame of 100 bytes has just those 100 changed in place, or 100 plus IMUX_FRAME_SPARE
    // otherwise, so the caller's buffer must really have that room.
    std::memset(data->pData, 0x5A, data->nDataLen + room);
  }
  S().calls.push_back(std::move(c));
  // Pieces are queued even when input_code reports a failure, and per_input is not used up, so
  // each input adds the same set again.
  for (const auto& p : S().per_input) S().queue.push_back(p);
  return S().input_code;
}

void Note(const char* fn, uint32_t value = 0) {
  fake_imux::Call c;
  c.fn = fn;
  c.value = value;
  S().calls.push_back(std::move(c));
}
}  // namespace

extern "C" {

void* IMUX_Create(void) {
  Note("IMUX_Create");
  if (S().create_fails) return nullptr;
  return &g_handle;
}
void IMUX_Destroy(void* h) {
  if (h != nullptr) Note("IMUX_Destroy");
}
uint32_t IMUX_InputData(void*, MuxFramePara* para, OutData* data) {
  return Input(para, nullptr, data, "IMUX_InputData");
}
uint32_t IMUX_InputData_Ex(void*, MuxFramePara* para, MuxFrameExtra* extra, OutData* data) {
  return Input(para, extra, data, "IMUX_InputData_Ex");
}
uint32_t IMUX_OutputData(void*, MuxOutputInfo* info, OutData* data) {
  if (S().queue.empty()) return IMUX_E_NO_MORE;
  fake_imux::Piece p = S().queue.front();
  S().queue.pop_front();
  // The state keeps its own copy because the caller receives a bare pointer, valid until the next
  // piece replaces the buffer.
  S().out_buf = p.bytes;
  info->dwDataType = p.type;
  info->dwTimeStamp = p.ts;
  info->dwLastPiece = p.last;
  data->pData = S().out_buf.data();
  data->nDataLen = static_cast<uint32_t>(S().out_buf.size());
  return 0;
}
// Pieces come whole, as IMUX_OutputData hands them out.
uint32_t IMUX_OutputDataParts(void* h, MuxOutputInfo* info, MuxPieceParts* parts) {
  OutData data = {nullptr, 0};
  const uint32_t r = IMUX_OutputData(h, info, &data);
  if (r == 0) *parts = MuxPieceParts{data.pData, data.nDataLen, 0, nullptr, data.nDataLen};
  return r;
}
uint32_t IMUX_SetStreamEnd(void*) {
  Note("IMUX_SetStreamEnd");
  return 0;
}
uint32_t IMUX_GetIndex(void*, OutData* data) {
  Note("IMUX_GetIndex");
  data->pData = S().index.empty() ? nullptr : S().index.data();
  data->nDataLen = static_cast<uint32_t>(S().index.size());
  return S().index_code;
}
uint32_t IMUX_GetFileHeader(void*, OutData* data) {
  Note("IMUX_GetFileHeader");
  data->pData = S().header.empty() ? nullptr : S().header.data();
  data->nDataLen = static_cast<uint32_t>(S().header.size());
  return S().header_code;
}
uint32_t IMUX_SetEncryptKey(void*, const uint8_t* key, uint32_t len) {
  fake_imux::Call c;
  c.fn = "IMUX_SetEncryptKey";
  c.value = len;
  c.data.assign(key, key + len);
  S().calls.push_back(std::move(c));
  return S().key_code;
}
uint32_t IMUX_SetFMP4Para(void*, const uint32_t* para) {
  fake_imux::Call c;
  c.fn = "IMUX_SetFMP4Para";
  // The parameter block is taken as six 32-bit values, 24 bytes, so the caller must supply all
  // six.
  c.data.assign(reinterpret_cast<const uint8_t*>(para), reinterpret_cast<const uint8_t*>(para + 6));
  S().calls.push_back(std::move(c));
  return 0;
}
uint32_t IMUX_BuildSegmentIndex(void*) {
  Note("IMUX_BuildSegmentIndex");
  return 0;
}
uint32_t IMUX_SetDetailCallBack(void*, ImuxDetailCallBack, void*) {
  Note("IMUX_SetDetailCallBack");
  return 0;
}
uint32_t IMUX_SetOption(void*, uint32_t code) {
  Note("IMUX_SetOption", code);
  return S().option_code;
}
uint32_t IMUX_Seek(void*, MuxFramePara*) {
  Note("IMUX_Seek");
  return 0;
}
uint32_t IMUX_GetVersion(void) { return IMUX_VERSION; }
uint32_t IMUX_WritesIntoFrame(const MuxFramePara*) { return S().writes_into_frame; }
}
