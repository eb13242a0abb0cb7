// AVI probe. In a buffer only the RIFF header is recognised, since AVI is
// read from files only; on a file the header list of the first MiB gives
// codecs, picture size, frame rate, frame count, durations and audio values.
#include <string.h>

#include "inspect_probes.h"
#include "inspect_util.h"
#include "veltrane.h"

namespace {

// One read of this size is all the file road looks at, so a header list reaching past the first
// MiB fails its size check and is not read.
constexpr uint32_t kRead = 0x100000;

// The first character lands in the lowest byte, which matches what Le32 returns for the same four
// bytes in a file: "H264" becomes 0x34363248.
constexpr uint32_t Four(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | (uint32_t(uint8_t(t[1])) << 8) | (uint32_t(uint8_t(t[2])) << 16) |
         (uint32_t(uint8_t(t[3])) << 24);
}

// One map for the video handler FourCC and the audio format tag.
struct CodeRow {
  uint32_t value;
  uint16_t codec;
};
const CodeRow kCodes[] = {
    {Four("MP4V"), VIDEO_MPEG4}, {Four("DIVX"), VIDEO_MPEG4}, {Four("FMP4"), VIDEO_MPEG4},
    {Four("XVID"), VIDEO_MPEG4}, {Four("xvid"), VIDEO_MPEG4}, {Four("IYUV"), VIDEO_IYUV},
    {Four("MJPG"), VIDEO_MJPEG}, {Four("hevc"), VIDEO_H265},  {Four("HEVC"), VIDEO_H265},
    {Four("H265"), VIDEO_H265},  {Four("HM10"), VIDEO_H265},  {Four("hev1"), VIDEO_H265},
    {Four("h264"), VIDEO_H264},  {Four("H264"), VIDEO_H264},  {Four("s264"), VIDEO_H264},
    {Four("S264"), VIDEO_H264},  {Four("x264"), VIDEO_H264},  {Four("X264"), VIDEO_H264},
    {Four("avc1"), VIDEO_H264},  {1, AUDIO_PCM},              {6, AUDIO_G711A},
    {7, AUDIO_G711U},            {0x50, AUDIO_MPEG},          {0x55, AUDIO_MPEG},
    {0xFF, AUDIO_AAC},
};

// The match is exact, so upper and lower case need rows of their own. 0 means an unknown code, and
// inspect_avi_file reports a miss when both codecs end up 0.
uint16_t CodecOf(uint32_t v) {
  for (const CodeRow& r : kCodes)
    if (r.value == v) return r.codec;
  return 0;
}

enum : uint32_t { kRiffFail = 0xFFFFFFFFu, kRiffMiss = 0xFFFFFFFEu };

// Offset of the header list behind "RIFF" .. "AVI ".
uint32_t RiffSearch(const uint8_t* data, uint32_t n) {
  // The length check also keeps n - 12 below from wrapping.
  if (data == nullptr || n < 12) return kRiffFail;
  size_t at = 0;
  if (memcmp(data, "RIFF", 4) != 0) {
    at = vt::inspect::Find(data, n, 0, n - 12, "RIFF", 4);
    if (at == n) return kRiffMiss;
  }
  if (memcmp(data + at + 8, "AVI ", 4) != 0) return kRiffFail;
  // A header at the very start gives 12, the only result inspect_avi_stream accepts.
  return uint32_t(at + 12);
}

struct AviState {
  uint16_t video, audio;
  uint32_t channels, bits, sample_rate, bit_rate;
  float frame_rate;
  uint32_t width, height;
  uint32_t ms_per_unit;
  uint32_t total_frames;
  uint32_t audio_length;
  uint32_t streams;
};

uint32_t Le32(const uint8_t* p, size_t n, size_t off) {
  vt::ByteReader r(p, n);
  return r.seek(off) ? r.le32() : 0;
}
uint16_t Le16(const uint8_t* p, size_t n, size_t off) {
  vt::ByteReader r(p, n);
  return r.seek(off) ? r.le16() : 0;
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// One stream list; false ends the header list.
bool ReadStream(const uint8_t* p, size_t n, AviState& st) {
  if (n < 20 || memcmp(p, "LIST", 4) != 0 || memcmp(p + 8, "strl", 4) != 0) return false;
  // A RIFF size field leaves out its own eight bytes of id and size, hence the + 8.
  const size_t list_end = size_t(Le32(p, n, 4)) + 8;
  if (list_end > n) return false;
  const uint8_t* h = p + 12;
  if (memcmp(h, "strh", 4) != 0) return false;
  const uint32_t strh_size = Le32(h, 8, 4);
  if (strh_size < 56 || 8u + strh_size > list_end - 12) return false;
  const uint8_t* sh = h + 8;
  // Chunks are padded to an even length. A strh of 56 bytes puts strf at 76, one of 57 bytes at
  // 78.
  const size_t f_at = 12 + 8 + size_t(strh_size) + (strh_size & 1);
  if (f_at + 8 > list_end || memcmp(p + f_at, "strf", 4) != 0) return false;
  const uint32_t strf_size = Le32(p, list_end, f_at + 4);
  if (f_at + 8 + size_t(strf_size) > list_end) return false;
  const uint8_t* sf = p + f_at + 8;
  const bool video = memcmp(sh, "vids", 4) == 0;
  const bool audio = memcmp(sh, "auds", 4) == 0;
  const uint32_t scale = Le32(sh, strh_size, 20);
  const uint32_t rate = Le32(sh, strh_size, 24);
  if (video) {
    if (strf_size < 40) return false;
    st.video = CodecOf(Le32(sh, strh_size, 4));
    // Rate over scale gives fractional rates, such as 30000 / 1001 for about 29.97; a scale of 0
    // counts as 25 frames per second.
    st.frame_rate = scale == 0 ? 25.0f : float(rate) / float(scale);
    return true;
  }
  // Any stream that is neither video nor audio ends the walk here; what earlier streams stored in
  // st stays valid.
  if (!audio || strf_size > 40) return false;
  // Fields beyond a short format chunk read as 0.
  st.audio = CodecOf(Le16(sf, strf_size, 0));
  // This counts stream units, not bytes or time; inspect_avi_file multiplies it by ms_per_unit.
  st.audio_length = Le32(sh, strh_size, 32);
  st.channels = Le16(sf, strf_size, 2);
  st.sample_rate = Le32(sf, strf_size, 4);
  // The format chunk gives bytes per second, so 16000 becomes 128000 bits per second.
  st.bit_rate = Clamp32(uint64_t(Le32(sf, strf_size, 8)) * 8);
  st.bits = Le16(sf, strf_size, 14);
  // Milliseconds per stream unit in 64 bits; no rate gives 0.
  uint64_t per = 0;
  // The factor depends on the codec: scale 1024 at rate 16000 gives 64 for AAC, scale 1 at rate
  // 8000 gives 40 for G.711. An unknown tag clears the format values as well.
  if (st.audio == AUDIO_MPEG || st.audio == AUDIO_AAC || st.audio == AUDIO_PCM)
    per = rate == 0 ? 0 : uint64_t(scale) * 1000u / rate;
  else if (st.audio == AUDIO_G711U || st.audio == AUDIO_G711A)
    per = rate == 0 ? 0 : uint64_t(scale) * 320000u / rate;
  else
    st.channels = st.bits = st.sample_rate = st.bit_rate = 0;
  st.ms_per_unit = Clamp32(per);
  return true;
}

// Nothing is returned because the caller judges by the codecs in st; a stop halfway keeps what was
// read so far.
void ReadHeaderList(const uint8_t* p, size_t n, AviState& st) {
  if (n < 12 || memcmp(p, "LIST", 4) != 0 || memcmp(p + 8, "hdrl", 4) != 0) return;
  const size_t end = size_t(Le32(p, n, 4)) + 8;
  if (end > n) return;
  // The main header must have exactly 56 bytes. It starts at 20, behind the list head and its own
  // chunk head, and the first stream list follows at 76.
  if (end < 12 + 64 || memcmp(p + 12, "avih", 4) != 0 || Le32(p, end, 16) != 56) return;
  const uint8_t* a = p + 20;
  st.total_frames = Le32(a, 56, 16);
  st.streams = Le32(a, 56, 24);
  st.width = Le32(a, 56, 32);
  st.height = Le32(a, 56, 36);
  size_t pos = 12 + 64;
  // The stream count comes from the file, so the end of the list bounds the loop too. A later
  // stream of the same kind overwrites the values of an earlier one.
  for (uint32_t i = 0; i < st.streams && pos < end; ++i) {
    if (!ReadStream(p + pos, end - pos, st)) return;
    const size_t list = size_t(Le32(p, end, pos + 4)) + 8;
    pos += list + (list & 1);
  }
}

}  // namespace

extern "C" {

uint32_t inspect_avi_stream(const uint8_t* data, uint32_t length, InspectSummary* s, InspectMediaInfo* info) {
  (void)info;
  if (data == nullptr || s == nullptr) return kInspectBadArgument;
  // Comparing with 12 turns down both error values and also a header found further into the
  // buffer.
  if (RiffSearch(data, length) != 12) return kInspectMiss;
  s->wSystemFormat = INSPECT_SYSTEM_AVI;
  // The format is already in the summary at this point; the result tells the caller that the
  // buffer alone gives no more.
  return kInspectUnsupported;
}

uint32_t inspect_avi_file(ZV_FILE_HANDLE file, InspectSummary* s, uint8_t* work, uint32_t work_size,
                          InspectMediaInfo* info) {
  if (file == nullptr || s == nullptr || info == nullptr || work == nullptr || work_size < kRead)
    return kInspectMiss;
  // There is no seek before this read, so the caller must have placed the file at its start.
  const uint32_t n = ZV_ReadFile(file, kRead, work);
  if (n < 1024) return kInspectFileError;
  const uint32_t at = RiffSearch(work, n);
  if (at == kRiffFail || at == kRiffMiss) return kInspectMiss;
  AviState st;
  memset(&st, 0, sizeof(st));
  ReadHeaderList(work + at, n - at, st);
  if (st.video == 0 && st.audio == 0) return kInspectMiss;
  // Only the whole part is reported, 29 for 29.97; the duration below uses the full rate.
  const uint32_t rate = uint32_t(st.frame_rate);
  s->wSystemFormat = INSPECT_SYSTEM_AVI;
  s->wVideoCodec = st.video;
  s->wAudioCodec = st.audio;
  s->byChannels = uint8_t(st.channels);
  s->byBitsPerSample = uint8_t(st.bits);
  s->dwSampleRate = st.sample_rate;
  s->dwBitRate = st.bit_rate;
  s->wVideoValue = uint16_t(rate);
  info->wSystemFormat = INSPECT_SYSTEM_AVI;
  if (st.video != 0) {
    InspectVideoRecord& v = info->stVideo[0];
    info->dwVideoCount = 1;
    vt::inspect::SetVideo(&v, st.video, st.width, st.height, rate);
    v.dwFrameCount = st.total_frames;
    // No frame rate gives no duration instead of an infinite one.
    const double ms = st.frame_rate > 0.0f ? 1000.0 / double(st.frame_rate) * st.total_frames : 0.0;
    // 250 frames at 25 per second give 40 ms each and 10000 in all; values too large for 32 bits
    // stop at the maximum.
    v.dwDuration = ms >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ms);
  }
  if (st.audio != 0) {
    InspectAudioRecord& a = info->stAudio[0];
    info->dwAudioCount = 1;
    // The audio record is copied from the summary, so the summary fields must be filled before
    // this call.
    vt::inspect::SetAudioFromSummary(&a, *s);
    a.dwDuration = Clamp32(uint64_t(st.audio_length) * st.ms_per_unit);
  }
  return kInspectOk;
}

}  // extern "C"
