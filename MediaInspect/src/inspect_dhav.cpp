// DHAV probe: chunks that begin with "DHAV", their type and the extension
// fields behind the 24-byte chunk header. The file road scans the file
// through a window over the caller's work buffer.
#include <string.h>

#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

constexpr uint32_t kStepLimit = 0x200000;
constexpr uint32_t kChunkHead = 24;

struct DhavState {
  uint32_t chunk_length;
  bool key_seen;
  uint16_t video;
  uint32_t frame_rate, width, height;
  uint16_t audio;
  uint32_t channels, bits, sample_rate, bit_rate;
};

struct CodeRow {
  uint8_t number;
  uint16_t codec;
};
const CodeRow kVideoCodecs[] = {
    {1, VIDEO_MPEG4}, {2, VIDEO_H264}, {4, VIDEO_H264}, {8, VIDEO_H264}, {3, VIDEO_MJPEG}, {12, VIDEO_H265},
};
const CodeRow kAudioCodecs[] = {
    {7, 0x7000},      {10, AUDIO_G711U}, {22, AUDIO_G711U}, {12, AUDIO_PCM},  {16, AUDIO_PCM},
    {13, AUDIO_ADPCM}, {14, AUDIO_G711A}, {26, AUDIO_AAC},   {31, AUDIO_MPEG}, {33, AUDIO_MPEG},
};
const uint32_t kRates[13] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 192000, 64000};

template <size_t N>
uint16_t CodecOf(const CodeRow (&rows)[N], uint32_t v) {
  for (const CodeRow& r : rows)
    if (r.number == v) return r.codec;
  return 0;
}
uint32_t RateOf(uint32_t index) { return index < 13 ? kRates[index] : 8000; }

struct FieldRow {
  uint8_t tag;
  uint8_t size;
};
const FieldRow kFields[] = {
    {0x80, 4}, {0x81, 4}, {0x82, 8}, {0x83, 4}, {0x8C, 8}, {0x84, 4}, {0x85, 4}, {0x8B, 4}, {0x94, 4},
    {0x96, 4}, {0xA0, 4}, {0xB2, 4}, {0xB4, 4}, {0x88, 8}, {0x91, 8}, {0x92, 8}, {0x93, 8}, {0x95, 8},
    {0x9A, 8}, {0x9B, 8}, {0xB3, 8},
};
uint32_t FieldSize(uint8_t tag) {
  for (const FieldRow& f : kFields)
    if (f.tag == tag) return f.size;
  return 0;
}

enum : uint32_t { kChunkStop = 0, kChunkStep = 1, kChunkBad = 0x80000004u, kChunkShort = 0x80000002u };

// One chunk at p ("DHAV") with n bytes available.
uint32_t ReadChunk(const uint8_t* p, size_t n, DhavState& st) {
  if (n < 16) return kChunkShort;
  st.chunk_length = vt::LoadLE32(p + 12);
  if (st.chunk_length < kChunkHead) return kChunkStep;
  const size_t end = st.chunk_length < n ? st.chunk_length : n;
  size_t pos = kChunkHead;
  bool ended = false;  // an unknown tag byte ends the fields
  while (pos < end) {
    const uint8_t* f = p + pos;
    const uint32_t size = FieldSize(f[0]);
    if (size == 0) {
      ended = true;
      break;
    }
    if (size > end - pos) return kChunkStep;
    switch (f[0]) {
      case 0x80: st.width = f[2] * 8u; st.height = f[3] * 8u; break;
      case 0x81: st.video = CodecOf(kVideoCodecs, f[2]); st.frame_rate = f[3]; break;
      case 0x82: st.width = vt::LoadLE16(f + 4); st.height = vt::LoadLE16(f + 6); break;
      case 0x83: st.channels = f[1]; st.audio = CodecOf(kAudioCodecs, f[2]); st.sample_rate = RateOf(f[3]); break;
      case 0x8C: st.channels = f[2]; st.audio = CodecOf(kAudioCodecs, f[3]); st.sample_rate = RateOf(f[4]); break;
      default: break;
    }
    pos += size;
  }
  // The fields ran into the end of the available bytes inside the chunk.
  if (!ended && end < st.chunk_length) return kChunkStep;
  switch (p[4]) {
    case 0xFD: st.key_seen = true; return kChunkStep;
    case 0xFC: case 0xF1: return kChunkStep;
    case 0xF0: return st.key_seen ? kChunkStop : kChunkStep;
    default: return kChunkBad;
  }
}

bool Evaluate(const DhavState& st) { return st.key_seen || (st.video != 0 && st.audio != 0); }

void FillSummary(const DhavState& st, InspectSummary* s) {
  s->wSystemFormat = INSPECT_SYSTEM_DHAV;
  s->wVideoCodec = st.video;
  s->wAudioCodec = st.audio;
  s->byChannels = uint8_t(st.channels);
  s->byBitsPerSample = 0;
  s->dwSampleRate = st.sample_rate;
  s->dwBitRate = 0;
}

size_t FindMagic(const uint8_t* data, size_t n, size_t from) { return vt::inspect::Find(data, n, from, n, "DHAV", 4); }

}  // namespace

extern "C" {

uint32_t inspect_dhav_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  (void)info;
  if (data == nullptr || s == nullptr) return kInspectBadArgument;
  DhavState st;
  memset(&st, 0, sizeof(st));
  const size_t n = length;
  size_t pos = 0;
  while (n - pos >= 4) {
    const size_t at = FindMagic(data, n, pos);
    if (at == n) break;
    const uint32_t r = ReadChunk(data + at, n - at, st);
    if (r == kChunkStop) break;
    if (r == kChunkStep) {
      if (st.chunk_length > n - at) break;
      pos = at + (st.chunk_length != 0 ? st.chunk_length : 4);
    } else {
      pos = at + 4;
    }
  }
  if (!Evaluate(st)) return kInspectMiss;
  FillSummary(st, s);
  return kInspectOk;
}

// The file is scanned through a window that slides over it: a chunk cut by
// the end of one buffer is read whole from the next, at most 0x200000 bytes
// are stepped over, and a first buffer without "DHAV" decides alone.
uint32_t inspect_dhav_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                           InspectMediaInfo* info) {
  if (file == nullptr || s == nullptr || info == nullptr || work == nullptr || work_size < 64) return kInspectMiss;
  DhavState st;
  memset(&st, 0, sizeof(st));
  uint64_t base = 0;  // file offset of work[0]
  size_t held = 0;
  size_t pos = 0;     // scan position in the window
  bool eof = false;
  bool first = true;
  uint64_t stepped = 0;
  for (;;) {
    // Keep at least half a buffer ahead of the scan position.
    if (!eof && (pos > held || held - pos < work_size / 2)) {
      if (pos > held) {
        base += pos;
        if (ZV_SeekFile(file, int64_t(base), ZV_SEEK_BEGIN) != int64_t(base)) break;
        held = 0;
      } else {
        memmove(work, work + pos, held - pos);
        base += pos;
        held -= pos;
      }
      pos = 0;
      const uint32_t got = ZV_ReadFile(file, uint32_t(work_size - held), work + held);
      if (got == 0) eof = true;
      held += got;
    }
    if (pos >= held || held - pos < 4) break;
    const size_t at = FindMagic(work, held, pos);
    if (at == held) {
      if (first) break;
      if (eof) break;
      stepped += held - 3 - pos;
      pos = held - 3;
      if (stepped >= kStepLimit) break;
      continue;
    }
    first = false;
    stepped += at - pos;
    pos = at;
    if (!eof && held - pos < work_size / 2) continue;  // slide the chunk to the front first
    const uint32_t r = ReadChunk(work + pos, held - pos, st);
    if (r == kChunkStop) break;
    size_t step = 4;
    if (r == kChunkStep) {
      if (eof && st.chunk_length > held - pos) break;
      if (st.chunk_length != 0) step = st.chunk_length;
    }
    stepped += step;
    pos += step;
    if (stepped >= kStepLimit) break;
  }
  if (!Evaluate(st)) return kInspectMiss;
  FillSummary(st, s);
  info->wSystemFormat = INSPECT_SYSTEM_DHAV;
  if (st.video != 0) {
    info->dwVideoCount = 1;
    vt::inspect::SetVideo(&info->stVideo[0], st.video, st.width, st.height, st.frame_rate);
  }
  if (st.audio != 0) {
    info->dwAudioCount = 1;
    vt::inspect::SetAudioFromSummary(&info->stAudio[0], *s);
  }
  return kInspectOk;
}

}  // extern "C"
