// MP4 writing through IMux: a 2-s 1080p H.264 clip with 48-kHz AAC, looped
// with advancing stamps, pieces consumed in memory (fragmented: a fragment per
// 1-s GOP, its index piece handed out with the output). Also the time to build
// the index of one hour of frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "../bench_input.h"
#include "bitstream/start_code.h"
#include "imux.h"
#include "mp4mux.h"
#include "veltrane.h"

namespace {

// Times MP4 writing in two ways. Clip cuts an H.264 stream and an ADTS file into frames and merges
// them by stamp; BM_Mux loops that clip through one IMUX handle and drains the output after each
// frame. BM_IndexOfOneHour instead feeds made-up frames straight to the MP4 writer before the
// timed loop and times only the index build. In a Frame the payload is len bytes, since data also
// holds the spare room.
struct Frame {
  std::vector<uint8_t> data;  // with room behind
  uint32_t len;
  bool key;
  bool audio;
  uint32_t pts;
  NalSizeTable nal;
};

// Access units (split at delimiters after a picture) and ADTS frames, in stamp order.
std::vector<Frame> Clip() {
  std::vector<Frame> out;
  auto es = vt::bench::Input("mp4", "mp4_bench_1080p.h264");
  auto aac = vt::bench::Input("mp4", "mp4_bench_48k.adts");
  if (es.empty() || aac.empty()) return out;
  std::vector<Frame> video, audio;
  unsigned sc = 0;
  // Here at and sc are the position and length of the current start code, while start stays at the
  // beginning of the access unit being gathered.
  size_t at = vt::FindStartCode(es.data(), es.size(), 0, &sc), start = at;
  bool vcl = false, key = false;
  NalSizeTable nal{};
  // Closes the access unit from start to end. The stamp follows from the pictures already stored,
  // 40 ms each, so the third one gets 80.
  auto flush = [&](size_t end) {
    Frame f;
    f.data.assign(es.begin() + long(start), es.begin() + long(end));
    f.len = uint32_t(f.data.size());
    f.data.resize(f.len + 64);
    f.key = key;
    f.audio = false;
    f.pts = uint32_t(video.size() * 40);
    f.nal = nal;
    video.push_back(std::move(f));
  };
  while (at < es.size()) {
    unsigned next_sc = 0;
    size_t next = vt::FindStartCode(es.data(), es.size(), at + sc, &next_sc);
    uint32_t type = es[at + sc] & 0x1F;
    // A delimiter cuts only if a slice was seen since the last cut. The one that opens the stream
    // therefore yields no empty frame, and the cutting delimiter becomes the first NAL of the next
    // unit.
    if (type == 9 && vcl) {
      flush(at);
      start = at;
      vcl = key = false;
      nal = NalSizeTable{};
    }
    if (type >= 1 && type <= 5) vcl = true;
    if (type == 5) key = true;
    // Each size runs from one start code to the next and so includes the start code. Entries
    // beyond VT_NAL_SIZE_MAX are left out.
    if (nal.nCount < VT_NAL_SIZE_MAX) nal.anSize[nal.nCount++] = uint32_t(next - at);
    at = next;
    sc = next_sc;
  }
  // No delimiter follows the last access unit, so it is closed here.
  flush(es.size());
  for (size_t p = 0; p + 7 <= aac.size();) {
    // The 13-bit ADTS frame length lies across three bytes. With 0x80, 0x2E, 0x7F it is 0 + 368 +
    // 3 = 371, header included.
    uint32_t n = ((aac[p + 3] & 3u) << 11) | (uint32_t(aac[p + 4]) << 3) | (aac[p + 5] >> 5);
    // A length below the 7-byte header cannot be a frame, and zero would keep the loop in place; a
    // frame cut off by the file's end is dropped.
    if (n < 7 || p + n > aac.size()) break;
    Frame f;
    f.data.assign(aac.begin() + long(p), aac.begin() + long(p + n));
    f.len = n;
    f.data.resize(n + 64);
    f.key = false;
    f.audio = true;
    // A frame of 1024 samples lasts 21.33 ms. Working from the frame count gives 0, 21, 42, 64, so
    // the rounding does not add up.
    f.pts = uint32_t(audio.size() * 1024 * 1000 / 48000);
    f.nal = NalSizeTable{};
    audio.push_back(std::move(f));
    p += n;
  }
  // On equal stamps audio goes first: audio 0, video 0, audio 21, video 40, audio 42, audio 64,
  // video 80.
  size_t a = 0;
  for (auto& v : video) {
    while (a < audio.size() && audio[a].pts <= v.pts) out.push_back(audio[a++]);
    out.push_back(v);
  }
  while (a < audio.size()) out.push_back(audio[a++]);
  return out;
}

void BM_Mux(benchmark::State& state, uint32_t target, bool with_table) {
  static std::vector<Frame> clip = Clip();
  if (clip.empty()) {
    state.SkipWithError("benchmark input could not be made");
    return;
  }
  void* h = IMUX_Create();
  const uint32_t fmp4[6] = {1, 0, 0, 0, 0, 0};  // sidx per fragment, cut at key frames
  IMUX_SetFMP4Para(h, fmp4);
  MuxFramePara base;
  std::memset(&base, 0, sizeof base);
  base.dwTargetFormat = target;
  base.dwVideoCodec = VIDEO_H264;
  base.dwAudioCodec = AUDIO_AAC;
  base.fFrameInterval = 40;
  base.fFrameRate = 25;
  base.wPicWidth = 1920;
  base.wPicHeight = 1080;
  base.dwSampleRate = 48000;
  base.byChannels = 1;
  base.byBitsPerSample = 16;
  MuxFrameExtra extra;
  std::memset(&extra, 0, sizeof extra);
  uint64_t payload = 0, out_bytes = 0;
  uint32_t loop = 0;
  const uint32_t clip_ms = 2000;
  for (auto _ : state) {
    for (Frame& f : clip) {
      MuxFramePara p = base;
      p.dwFrameType = f.audio ? FRAME_TYPE_AUDIO : f.key ? FRAME_TYPE_I : FRAME_TYPE_P;
      // Loops follow each other on one handle, so the stamps must go on rising: a frame at 40 ms
      // gets 6040 in the fourth loop.
      p.dwTimeStamp = loop * clip_ms + f.pts;
      OutData d{f.data.data(), f.len};
      // Stays null for audio and for runs without the table, so those frames go in without NAL
      // sizes.
      MuxFrameExtra* x = nullptr;
      if (with_table && !f.audio) {
        extra.stNalSize = f.nal;
        x = &extra;
      }
      if (IMUX_InputData_Ex(h, &p, x, &d) != IMUX_OK) {
        state.SkipWithError("frame refused");
        IMUX_Destroy(h);
        return;
      }
      MuxOutputInfo info;
      OutData o{};
      std::memset(&info, 0, sizeof info);
      while (IMUX_OutputData(h, &info, &o) == IMUX_OK) {
        out_bytes += o.nDataLen;
        benchmark::DoNotOptimize(o.pData[0]);
      }
      payload += f.len;
    }
    ++loop;
  }
  IMUX_Destroy(h);
  state.SetBytesProcessed(int64_t(payload));
  state.counters["out_MB"] = double(out_bytes) / 1e6;
}

// Index of one hour of 25-fps video and 48-kHz AAC, built while the file grows.
void BM_IndexOfOneHour(benchmark::State& state) {
  Mp4MuxCreatePara cp{};
  cp.dwMode = MP4MUX_MODE_FRONT_INDEX;
  MP4MUX_GetMemSize(&cp);
  std::vector<uint8_t> block(cp.dwMemSize);
  cp.pMem = block.data();
  cp.stConfig.dwTrackFlags = TRACK_VIDEO | TRACK_AUDIO;
  cp.stConfig.dwVideoType = 0x1B;
  cp.stConfig.dwAudioType = 0x0F;
  cp.stConfig.dwSampleRate = 48000;
  cp.dwReservedIndexSize = 0x2000000;
  Mp4MuxHandle h = nullptr;
  if (MP4MUX_Create_Ex(&cp, nullptr, &h) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  // Sized as dwReservedIndexSize plus 4096 bytes, so the two belong together when either is
  // changed.
  std::vector<uint8_t> out(0x2000000 + 4096);
  uint8_t frame[300] = {0, 0, 0, 1, 0x65};
  uint8_t aac[200] = {0x21};
  uint32_t a = 0;
  bool first = true;
  // 3600 s at 25 fps make 90000 pictures, with a key frame every 25th, or once a second.
  for (uint32_t v = 0; v < 90000; ++v) {
    Mp4MuxFramePara fp{};
    fp.dwFrameType = v % 25 ? 1 : 3;
    fp.dwKey = v % 25 == 0;
    fp.dwTimeStamp = v * 40;
    fp.dwFrameInterval = 40;
    fp.pData = frame;
    // Lengths cycle from 300 down to 294, so the samples do not share one size.
    fp.dwDataLen = sizeof frame - uint32_t(v % 7);
    fp.pOut = out.data();
    fp.dwOutCap = uint32_t(out.size());
    if (process(h, &fp, nullptr) != 0 && first) {
      state.SkipWithError("frame refused");
      return;
    }
    first = false;
    // Adds the audio due up to this picture's stamp. The product needs 64 bits, as it passes the
    // 32-bit range from a = 4195 on, about 90 s in.
    for (; uint64_t(a) * 1024 * 1000 / 48000 <= uint64_t(v) * 40; ++a) {
      Mp4MuxFramePara ap{};
      ap.dwFrameType = 4;
      ap.dwTimeStamp = uint32_t(uint64_t(a) * 1024 * 1000 / 48000);
      ap.pData = aac;
      ap.dwDataLen = sizeof aac - a % 5;
      ap.pOut = out.data();
      ap.dwOutCap = uint32_t(out.size());
      ap.adwAudioPara[1] = 48000;
      process(h, &ap, nullptr);
    }
  }
  std::vector<uint8_t> index(0x2000000);
  for (auto _ : state) {
    // Filled in anew for each pass, so no build sees the counts of the one before.
    Mp4MuxIndexBuf ib{index.data(), uint32_t(index.size()), 0, 0, 0, 0, 0};
    if (MP4MUX_BuildIndex(h, &ib) != 0) {
      state.SkipWithError("index failed");
      break;
    }
    benchmark::DoNotOptimize(index[ib.dwUsed - 1]);
  }
  MP4MUX_Detroy(h);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Mux, end_index, IMUX_TARGET_MP4, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Mux, end_index_nal_table, IMUX_TARGET_MP4, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Mux, front_index, IMUX_TARGET_MP4_FRONT_INDEX, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Mux, front_index_nal_table, IMUX_TARGET_MP4_FRONT_INDEX, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Mux, fragmented, IMUX_TARGET_MP4_FRAG, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfOneHour)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
