/*
 * Plays a scripted demuxer behind the C interface and keeps a log of calls it accepts. An input
 * call takes a step from the script, reports the bytes left over and may leave a frame pending,
 * which one output call then hands out. Everything lives in a single state shared by all handles,
 * so Reset has to run between tests that must not affect each other. Calls refused for a null
 * argument return before logging and change nothing.
 */
#include "fake_idmx.h"

#include <cstring>

#include "IDemux.h"

namespace fake_idmx {

State& S() {
  static State s;
  return s;
}

void Reset() { S() = State(); }

// The pointers lead into the log itself, so a further logged call may reallocate it and leave them
// dangling; fetch them again after more calls, and do not keep them across a Reset.
std::vector<const Call*> CallsOf(const std::string& fn) {
  std::vector<const Call*> out;
  for (const Call& c : S().calls) {
    if (c.fn == fn) out.push_back(&c);
  }
  return out;
}

void Message(uint32_t code, uint8_t level) {
  if (S().cb == nullptr) return;
  DemuxErrorMsg m;
  std::memset(&m, 0, sizeof(m));
  m.nCode = code;
  m.pszSource = "demuxer.cpp";
  m.nLine = 77;
  m.pszFunction = "Demux::Step";
  m.byLevel = level;
  S().cb(&m, S().cb_user, nullptr);
}

Step FrameStep(uint32_t codec, std::vector<uint8_t> bytes, uint32_t in_code, int64_t consume) {
  Step s;
  s.in_code = in_code;
  s.consume = consume;
  s.frame = true;
  s.info.nCodec = codec;
  s.bytes = std::move(bytes);
  return s;
}

}  // namespace fake_idmx

using fake_idmx::S;

namespace {
int g_handle;

void Note(const char* fn, uint32_t value = 0, uint32_t value2 = 0) {
  fake_idmx::Call c;
  c.fn = fn;
  c.value = value;
  c.value2 = value2;
  S().calls.push_back(std::move(c));
}
}  // namespace

extern "C" {

uint32_t IDMX_GetVersion(void) { return IDMX_VERSION; }

uint32_t IDMX_Create(IdmxCreatePara* para, void** handle) {
  if (para == nullptr || handle == nullptr) return IDMX_E_PARA;
  Note("IDMX_Create");
  S().para = *para;
  if (S().create_code != 0) return S().create_code;
  ++S().live;
  *handle = &g_handle;
  return 0;
}

uint32_t IDMX_Destroy(void* h) {
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_Destroy");
  --S().live;
  S().has_pending = false;
  return 0;
}

uint32_t IDMX_InputData(void* h, IdmxInputData* in) {
  if (in == nullptr) return IDMX_E_PARA;
  if (h == nullptr) return IDMX_E_HANDLE;
  fake_idmx::Call c;
  c.fn = "IDMX_InputData";
  c.ptr = in->pData;
  c.size = in->nSize;
  if (in->pData != nullptr && in->nSize != 0xFFFFFFFFu) c.data.assign(in->pData, in->pData + in->nSize);
  S().calls.push_back(std::move(c));
  // With the script used up this default step applies: the whole window is taken, no frame is made
  // and the answer is IDMX_E_NEED_MORE.
  fake_idmx::Step step;
  if (!S().script.empty()) {
    step = std::move(S().script.front());
    S().script.pop_front();
  }
  const uint32_t size = in->nSize == 0xFFFFFFFFu ? 0 : in->nSize;
  const uint64_t used = step.consume < 0 ? size : static_cast<uint64_t>(step.consume);
  // A step asking for more than the window leaves 0 instead of wrapping: of 100 bytes, a consume
  // of 30 leaves 70 and a consume of 500 leaves 0.
  in->nRemaining = used >= size ? 0 : static_cast<uint32_t>(size - used);
  const uint32_t code = step.in_code;
  S().has_pending = step.frame;
  if (step.frame) S().pending = std::move(step);
  return code;
}

uint32_t IDMX_OutputData(void* h, DemuxFrameInfo* f, DemuxFrameExtra* e) {
  if (f == nullptr || e == nullptr) return IDMX_E_PARA;
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_OutputData");
  if (!S().has_pending) return IDMX_E_HANDLE;
  // Cleared before the scripted code is looked at, so a failing step uses up its frame as well.
  S().has_pending = false;
  fake_idmx::Step& p = S().pending;
  if (p.out_code != 0) return p.out_code;
  *f = p.info;
  *e = p.extra;
  // Points into the pending step, so the bytes stay valid until an input call brings another frame
  // or Reset runs.
  f->pData = p.bytes.empty() ? nullptr : p.bytes.data();
  f->nLength = static_cast<uint32_t>(p.bytes.size());
  return 0;
}

uint32_t IDMX_SetDecryptKey(void* h, const uint8_t* key, uint32_t bits, uint32_t mode) {
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_SetDecryptKey", bits, mode);
  // Reads 32 bytes whatever bits says, so the caller must pass a buffer that long even for a
  // shorter key.
  S().key.assign(key, key + 32);
  return 0;
}

uint32_t IDMX_Reset(void* h, uint32_t mode) {
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_Reset", mode);
  return S().reset_code;
}

uint32_t IDMX_Seek(void* h, IdmxSeekPara*) { return h == nullptr ? IDMX_E_HANDLE : IDMX_E_SUPPORT; }

uint32_t IDMX_SetGlobalTime(void* h, const GlobalTime16* t) {
  if (h == nullptr) return IDMX_E_HANDLE;
  if (t == nullptr) return IDMX_E_PARA;
  Note("IDMX_SetGlobalTime");
  S().start_time = *t;
  S().start_time_set = true;
  return 0;
}

uint32_t IDMX_EnableLocalTime(void* h) {
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_EnableLocalTime");
  return 0;
}

uint32_t IDMX_SetOption(void* h, uint32_t code, uint32_t) {
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_SetOption", code);
  return S().option_code;
}

uint32_t IDMX_GetProgress(void* h) { return h == nullptr ? IDMX_E_HANDLE : IDMX_E_SUPPORT; }

uint32_t IDMX_GetStreamInfo(void* h, StreamInfoTable* t) {
  if (t == nullptr) return IDMX_E_PARA;
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_GetStreamInfo");
  if (S().stream_info_code == 0) *t = S().stream_info;
  return S().stream_info_code;
}

uint32_t IDMX_SetErrorCallBack(void* h, IdmxMessageCallback fn, const uint8_t* level, void* user) {
  if (fn == nullptr) return IDMX_E_PARA;
  if (h == nullptr) return IDMX_E_HANDLE;
  Note("IDMX_SetErrorCallBack");
  S().cb = fn;
  S().cb_user = user;
  // Just the first level byte is kept, and a null level counts as 0.
  S().cb_level = level != nullptr ? level[0] : 0;
  return 0;
}
}
