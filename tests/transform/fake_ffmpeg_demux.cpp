/*
 * Answers the demuxer calls from one global state that a test scripts beforehand and reads
 * afterwards. In stream mode an input step sets how much of the window is taken and parks its
 * frame, and the next output call hands that frame out once; in file mode the output calls draw
 * their own steps and leave the parked frame alone. The handle passed in is ignored, so all
 * handles share one script until Reset replaces the state.
 */
#include "fake_ffmpeg_demux.h"

#include <chrono>
#include <thread>

namespace fake_ff {
namespace {
State g_state;
int g_handle;
// A P slice in start-code form, so that the analysis finds no B-frame.
const uint8_t kSlice[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03, 0x04, 0x05};
const uint8_t kAdts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x00};
}  // namespace

State& S() { return g_state; }
void Reset() { g_state = State(); }

FFmpegFrameInfo Video(uint32_t type, uint32_t ts, float rate, const GlobalTime16& t) {
  FFmpegFrameInfo f{};
  f.pData = kSlice;
  f.dwLength = sizeof(kSlice);
  f.dwCodecId = 27;
  f.dwMediaType = FFMPEG_MEDIA_VIDEO;
  f.stAbsTime = t;
  f.stVideo.dwFrameType = type;
  f.stVideo.dwTimeStamp = ts;
  f.stVideo.wWidth = 320;
  f.stVideo.wHeight = 240;
  f.stVideo.fFrameRate = rate;
  return f;
}

FFmpegFrameInfo Audio(uint32_t ts) {
  FFmpegFrameInfo f{};
  f.pData = kAdts;
  f.dwLength = sizeof(kAdts);
  f.dwCodecId = 0x15002;
  f.dwMediaType = FFMPEG_MEDIA_AUDIO;
  f.stAudio.dwTimeStamp = ts;
  f.stAudio.wChannels = 2;
  f.stAudio.dwSampleRate = 44100;
  return f;
}

}  // namespace fake_ff

using fake_ff::g_state;

uint32_t FFMPEG_DEMX_CheckLibPath(const char*, int32_t) { return 0; }

uint32_t FFMPEG_DEMX_Create(const FFmpegDemuxCreatePara* p, void** h) {
  // Copied before the failure check, so a refused creation still shows its parameters; the mode
  // kept here steers FFMPEG_DEMX_OutputData.
  g_state.para = *p;
  if (g_state.create_code != 0) return g_state.create_code;
  ++g_state.creates;
  *h = &fake_ff::g_handle;
  return 0;
}

uint32_t FFMPEG_DEMX_InputData(void*, FFmpegDemuxInputData* in) {
  g_state.windows.push_back(in->dwSize);
  in->dwRemaining = in->dwSize;
  if (g_state.inputs.empty()) return FFMPEG_DEMX_E_NEED_DATA;
  const fake_ff::Step s = g_state.inputs.front();
  g_state.inputs.pop_front();
  // The take is capped at the window so the subtraction cannot wrap: with a window of 100, a take
  // of 30 leaves 70 and a take of 500 leaves 0.
  in->dwRemaining = in->dwSize - (s.take < in->dwSize ? s.take : in->dwSize);
  g_state.pending = s.frame;
  g_state.next = s.info;
  return s.code;
}

uint32_t FFMPEG_DEMX_OutputData(void*, FFmpegFrameInfo* f) {
  ++g_state.output_calls;
  if (g_state.para.dwMode == FFMPEG_DEMX_MODE_FILE) {
    if (g_state.output_delay_ms != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(g_state.output_delay_ms));
    if (g_state.outputs.empty()) {
      f->dwEndOfFile = 1;
      return FFMPEG_DEMX_E_FAIL;
    }
    const fake_ff::Step s = g_state.outputs.front();
    g_state.outputs.pop_front();
    // A step without a frame leaves the caller's record as it was, apart from the end flag.
    if (s.frame) *f = s.info;
    if (s.eof) f->dwEndOfFile = 1;
    return s.code;
  }
  if (!g_state.pending) return FFMPEG_DEMX_E_FAIL;
  g_state.pending = false;
  *f = g_state.next;
  return 0;
}

uint32_t FFMPEG_DEMX_Destroy(void*) {
  ++g_state.destroys;
  return 0;
}
uint32_t FFMPEG_DEMX_SetGlobalTime(void*, const GlobalTime16*) { return 0; }
uint32_t FFMPEG_DEMX_EnableLocalTime(void*) { return 0; }
uint32_t FFMPEG_DEMX_GetProgress(void*) { return g_state.progress; }
