// The mux manager's own work per frame: frame record to IMux parameters and
// the output piece to the callback, with an IMux that packs nothing and the
// log off.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "MXManager.h"
#include "PackInfoRewrite.h"

namespace {

void Sink(OutputDataInfo* p, void*) { benchmark::DoNotOptimize(p->DataLen); }

void Rewrite(PackInfo* p, void* u) { static_cast<PackInfoRewrite*>(u)->Apply(p); }

// Argument 1: the library's own time-stamp rewrite runs on every frame.
void BM_FramePath(benchmark::State& state) {
  CMXManager m;
  PackInfoRewrite rewrite;
  PackInitInfo init;
  std::memset(&init, 0, sizeof(init));
  init.dwJumpTolerance = 1000;
  init.dwStartAtZero = 1;
  rewrite.Configure(init);
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, "IMVZ", 4);
  h.wSystemFormat = SYSTEM_PS;
  h.wVideoCodec = VIDEO_H264;
  h.wAudioCodec = AUDIO_G711A;
  TransInfo t;
  std::memset(&t, 0, sizeof(t));
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  t.dwHeaderLen = 40;
  t.enTgtType = SYSTEM_TS;
  m.InitPack(reinterpret_cast<uint8_t*>(&h), &t);
  m.SetOutputCallBack(&Sink, nullptr);
  if (state.range(0) != 0) m.RegisterPackInfoCallBack(&Rewrite, &rewrite);
  m.SetStatus(VL_TRANS);
  std::vector<uint8_t> video(4000, 0x11);
  FrameInfo f;
  std::memset(&f, 0, sizeof(f));
  f.fFrameRate = 25.0f;
  f.fFrameInterval = 40.0f;
  f.nWidth = 1920;
  f.nHeight = 1080;
  uint32_t i = 0;
  for (auto _ : state) {
    f.nFrameKind = i % 25 == 0 ? FRAME_KIND_I : FRAME_KIND_P;
    f.nTimeStamp = i * 40;
    f.nFrameNum = i++;
    benchmark::DoNotOptimize(m.InputData(video.data(), static_cast<uint32_t>(video.size()), &f, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePath)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
