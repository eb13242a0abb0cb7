// MP4 writer: sample descriptions and codec configuration records.
#include "bitstream/adts.h"
#include "bitstream/codec_config.h"
#include "mp4mux_internal.h"

namespace vt::mp4 {
namespace {

// Unknown rates are described as 16 kHz.
uint32_t FrequencyIndex(uint32_t rate) { return vt::AacIndexOfSampleRate(rate, 8); }

// Descriptor length in the expandable form: `min_bytes` bytes at least.
void DescriptorLength(ByteWriter& w, uint32_t len, int min_bytes) {
  // The loop counts the 7-bit groups that len needs, four at most, and min_bytes can only raise
  // that count.
  int n = 1;
  while (n < 4 && (len >> (7 * n)) != 0) ++n;
  if (n < min_bytes) n = min_bytes;
  // The highest group goes first, and each byte but the last carries the continuation bit 0x80. A
  // len of 200 gives 81 48, or 80 80 81 48 when min_bytes is 4.
  for (int i = n - 1; i > 0; --i) w.u8(uint8_t(0x80 | ((len >> (7 * i)) & 0x7F)));
  w.u8(uint8_t(len & 0x7F));
}

// Bytes taken by a whole descriptor. The count of length bytes must follow the same rule as
// DescriptorLength, or the enclosing lengths in WriteEsds would not match what is written.
uint32_t DescriptorSize(uint32_t len, int min_bytes) {
  int n = 1;
  while (n < 4 && (len >> (7 * n)) != 0) ++n;
  if (n < min_bytes) n = min_bytes;
  return 1 + uint32_t(n) + len;  // tag, length, body
}

// The descriptors nest, so their sizes are worked out from the innermost outwards before a byte is
// written. For audio with 2 config bytes: dsi 1+4+2 = 7, dcd 1+4+20 = 25, sl 1+4+1 = 6, and the
// outer length is 3+25+6 = 34.
void WriteEsds(const Track* t, ByteWriter& w) {
  // Audio descriptors use four length bytes at least, the others the shortest form.
  const int lb = t->role == ROLE_AUDIO ? 4 : 1;
  uint8_t oti, stream;
  switch (t->stream_type) {
    case 0x03: case 0x04: oti = 0x69, stream = 0x15; break;
    case 0x0F: case 0x90: case 0x91: oti = 0x40, stream = 0x15; break;
    case 0x10: case 0x1B: case 0x24: oti = 0x20, stream = 0x11; break;
    default: oti = 0xC0, stream = 0x15; break;
  }
  const uint32_t dsi = DescriptorSize(t->dsi_len, lb);
  const uint32_t dcd = DescriptorSize(13 + dsi, lb);
  const uint32_t sl = DescriptorSize(1, lb);
  size_t b = BeginBox(w, Fourcc("esds"));
  FullBoxHead(w, 0, 0);
  w.u8(0x03);
  // The 3 counts the 16-bit ID and the flag byte that follow.
  DescriptorLength(w, 3 + dcd + sl, lb);
  w.be16(0);
  w.u8(0x1F);
  w.u8(0x04);
  // The 13 counts the fixed fields up to the next tag: 1 + 1 + 3 + 4 + 4 bytes.
  DescriptorLength(w, 13 + dsi, lb);
  w.u8(oti);
  w.u8(stream);
  w.be24(0);
  w.be32(0x00800000);
  w.be32(0);
  w.u8(0x05);
  DescriptorLength(w, t->dsi_len, lb);
  w.bytes(t->dsi, t->dsi_len);
  w.u8(0x06);
  DescriptorLength(w, 1, lb);
  w.u8(0x02);
  EndBox(w, b);
}

void WriteAvcC(const Track* t, ByteWriter& w) {
  size_t b = BeginBox(w, Fourcc("avcC"));
  WriteAvcConfig(w, t->sps, t->sps_len, t->pps, t->pps_len);
  EndBox(w, b);
}

void WriteHvcC(const Track* t, ByteWriter& w) {
  size_t b = BeginBox(w, Fourcc("hvcC"));
  WriteHevcConfig(w, t->vps, t->vps_len, t->sps, t->sps_len, t->pps, t->pps_len, true);
  EndBox(w, b);
}

// A fixed 32-byte field: a length byte, the name, then zeros. The name may have at most 31
// characters, since the copy is not bounded here; null gives 32 zero bytes.
void CompressorName(ByteWriter& w, const char* name) {
  uint8_t buf[32] = {};
  size_t n = name ? std::strlen(name) : 0;
  buf[0] = uint8_t(n);
  if (n) std::memcpy(buf + 1, name, n);
  w.bytes(buf, 32);
}

}  // namespace

// Reads the track's sample rate and channel count, so both must be set first, as RebuildAudioEntry
// does.
void BuildAudioSpecificConfig(Track* t, uint32_t stream_type) {
  const uint32_t aot = stream_type == 0x03 ? 32 : stream_type == 0x04 ? 33 : 2;
  t->dsi_len = WriteAudioSpecificConfig(t->dsi, aot, FrequencyIndex(t->sample_rate), t->channels);
}

uint32_t InitSampleEntry(Context* c, Track* t) {
  switch (t->role) {
    case ROLE_VIDEO:
      t->timescale = 1000;
      if (t->stream_type == 0x1B) t->entry_type = Fourcc("avc1");
      else if (t->stream_type == 0x24) t->entry_type = Fourcc("hvc1");
      else if (t->stream_type == 0x10) t->entry_type = Fourcc("mp4v");
      else return MP4MUX_E_SUPPORT;
      return MP4MUX_OK;
    case ROLE_AUDIO:
      if (t->stream_type == 0x03 || t->stream_type == 0x04 || t->stream_type == 0x0F) t->entry_type = Fourcc("mp4a");
      else if (t->stream_type == 0x90) t->entry_type = Fourcc("alaw");
      else if (t->stream_type == 0x91) t->entry_type = Fourcc("ulaw");
      else return MP4MUX_E_SUPPORT;
      // Needs entry_type already set, because the AAC and MPEG audio configuration is built only
      // for mp4a.
      RebuildAudioEntry(c, t);
      return MP4MUX_OK;
    case ROLE_HINT:
      t->timescale = 1000;
      t->entry_type = Fourcc("rtp ");
      return MP4MUX_OK;
    default:
      t->timescale = 1000;
      t->entry_type = Fourcc("text");
      return MP4MUX_OK;
  }
}

void RebuildAudioEntry(Context* c, Track* t) {
  const uint32_t rate = c->cfg.dwSampleRate ? c->cfg.dwSampleRate : 48000;
  // The clock is rebased before the new rate takes effect, so a rate change in mid-stream keeps
  // the decode times continuous.
  ChangeTimescale(t, rate);
  t->sample_rate = rate;
  t->channels = c->cfg.dwChannelsMinus1 + 1;
  if (t->entry_type == Fourcc("mp4a")) BuildAudioSpecificConfig(t, t->stream_type);
}

bool WriteStsd(const Context* c, const Track* t, ByteWriter& w) {
  size_t b = BeginBox(w, Fourcc("stsd"));
  FullBoxHead(w, 0, 0);
  w.be32(1);
  size_t e = BeginBox(w, t->entry_type);
  if (t->role == ROLE_AUDIO) {
    w.fill(0, 6);
    // Data reference 1, the single dref entry that WriteTrak writes.
    w.be16(1);
    w.fill(0, 8);
    w.be16(uint16_t(t->channels));
    w.be16(16);
    w.be32(0);
    // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000. A rate above 65535 does not fit
    // the integer half and is written as 0.
    w.be32(t->sample_rate > 0xFFFF ? 0 : t->sample_rate << 16);
    if (t->entry_type == Fourcc("mp4a")) WriteEsds(t, w);
  } else {
    // Hint and text tracks share the visual layout, with zero width and height, an empty name and
    // no codec box.
    const bool video = t->role == ROLE_VIDEO;
    w.fill(0, 6);
    w.be16(1);
    w.fill(0, 16);
    w.be16(video ? uint16_t(c->cfg.dwWidth) : 0);
    w.be16(video ? uint16_t(c->cfg.dwHeight) : 0);
    w.be32(0x00480000);
    w.be32(0x00480000);
    w.be32(0);
    w.be16(1);
    const char* name = t->entry_type == Fourcc("avc1")   ? "AVC Coding"
                       : t->entry_type == Fourcc("hvc1") ? "HEVC Coding"
                       : t->entry_type == Fourcc("mp4v") ? "MPEG4Coding"
                                                         : nullptr;
    CompressorName(w, name);
    w.be16(0x0018);
    w.be16(0xFFFF);
    if (t->entry_type == Fourcc("avc1")) WriteAvcC(t, w);
    else if (t->entry_type == Fourcc("hvc1")) WriteHvcC(t, w);
    else if (t->entry_type == Fourcc("mp4v")) WriteEsds(t, w);
  }
  EndBox(w, e);
  EndBox(w, b);
  // WriteStbl and WriteEmptyStbl drop this result; WriteMoov tests the writer's error state itself
  // at its end.
  return !w.error();
}

}  // namespace vt::mp4
