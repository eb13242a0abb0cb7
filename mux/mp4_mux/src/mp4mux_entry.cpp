// MP4 writer: sample descriptions and codec configuration records.
#include "bitstream/adts.h"
#include "bitstream/bit_io.h"
#include "mp4mux_internal.h"

namespace vt::mp4 {
namespace {

// Unknown rates are described as 16 kHz.
uint32_t FrequencyIndex(uint32_t rate) { return vt::AacIndexOfSampleRate(rate, 8); }

// Descriptor length in the expandable form: `min_bytes` bytes at least.
void DescriptorLength(ByteWriter& w, uint32_t len, int min_bytes) {
  int n = 1;
  while (n < 4 && (len >> (7 * n)) != 0) ++n;
  if (n < min_bytes) n = min_bytes;
  for (int i = n - 1; i > 0; --i) w.u8(uint8_t(0x80 | ((len >> (7 * i)) & 0x7F)));
  w.u8(uint8_t(len & 0x7F));
}

uint32_t DescriptorSize(uint32_t len, int min_bytes) {
  int n = 1;
  while (n < 4 && (len >> (7 * n)) != 0) ++n;
  if (n < min_bytes) n = min_bytes;
  return 1 + uint32_t(n) + len;  // tag, length, body
}

void WriteEsds(const Track* t, ByteWriter& w) {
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
  DescriptorLength(w, 3 + dcd + sl, lb);
  w.be16(0);
  w.u8(0x1F);
  w.u8(0x04);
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
  w.u8(1);
  if (t->sps_len >= 4) {
    w.bytes(t->sps + 1, 3);
  } else {
    w.fill(0, 3);
  }
  w.u8(0xFF);
  w.u8(uint8_t(0xE0 | (t->sps_len ? 1 : 0)));
  if (t->sps_len) {
    w.be16(uint16_t(t->sps_len));
    w.bytes(t->sps, t->sps_len);
  }
  w.u8(t->pps_len ? 1 : 0);
  if (t->pps_len) {
    w.be16(uint16_t(t->pps_len));
    w.bytes(t->pps, t->pps_len);
  }
  EndBox(w, b);
}

// The general fields of an H.265 sequence parameter set that the hvcC header repeats.
struct HevcHeader {
  uint8_t ptl[12];  // profile space/tier/idc, 4 compatibility bytes, 6 constraint bytes, level
  uint32_t chroma_format;
  uint32_t luma_minus8, chroma_minus8;
  uint32_t temporal_layers;
  uint32_t nested;
};

bool ParseHevcSps(const uint8_t* sps, uint32_t len, HevcHeader* h) {
  if (len < 3) return false;
  BitReader r(sps + 2, len - 2, true);
  r.bits(4);
  uint32_t max_sub = r.bits(3);
  h->nested = r.bits(1);
  for (int i = 0; i < 12; ++i) h->ptl[i] = uint8_t(r.bits(8));
  bool prof[8] = {}, lev[8] = {};
  for (uint32_t i = 0; i < max_sub; ++i) {
    prof[i] = r.flag();
    lev[i] = r.flag();
  }
  if (max_sub > 0)
    for (uint32_t i = max_sub; i < 8; ++i) r.bits(2);
  for (uint32_t i = 0; i < max_sub; ++i) {
    if (prof[i]) r.skip(88);
    if (lev[i]) r.skip(8);
  }
  r.ue();  // sps id
  h->chroma_format = r.ue();
  if (h->chroma_format == 3) r.bits(1);
  r.ue(), r.ue();  // picture size
  if (r.flag()) r.ue(), r.ue(), r.ue(), r.ue();
  h->luma_minus8 = r.ue();
  h->chroma_minus8 = r.ue();
  h->temporal_layers = max_sub + 1;
  return !r.error() && h->chroma_format <= 3 && h->luma_minus8 <= 8 && h->chroma_minus8 <= 8;
}

void WriteHvcC(const Track* t, ByteWriter& w) {
  HevcHeader h;
  if (!(t->sps_len && ParseHevcSps(t->sps, t->sps_len, &h))) {
    // Main profile at level 3.1 until a parameter set has been seen.
    static const uint8_t kDefault[12] = {0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
    std::memcpy(h.ptl, kDefault, 12);
    h.chroma_format = 1;
    h.luma_minus8 = h.chroma_minus8 = 0;
    h.temporal_layers = 1;
    h.nested = 1;
  }
  size_t b = BeginBox(w, Fourcc("hvcC"));
  w.u8(1);
  w.bytes(h.ptl, 12);
  w.u8(0xF0), w.u8(0x00);
  w.u8(0xFC);
  w.u8(uint8_t(0xFC | h.chroma_format));
  w.u8(uint8_t(0xF8 | h.luma_minus8));
  w.u8(uint8_t(0xF8 | h.chroma_minus8));
  w.be16(0);
  w.u8(uint8_t(((h.temporal_layers & 7) << 3) | ((h.nested & 1) << 2) | 3));
  w.u8(3);
  const struct {
    uint8_t type;
    const uint8_t* p;
    uint32_t n;
  } arrays[3] = {{0xA0, t->vps, t->vps_len}, {0xA1, t->sps, t->sps_len}, {0xA2, t->pps, t->pps_len}};
  for (const auto& a : arrays) {
    w.u8(a.type);
    w.be16(a.n ? 1 : 0);
    if (a.n) {
      w.be16(uint16_t(a.n));
      w.bytes(a.p, a.n);
    }
  }
  EndBox(w, b);
}

void CompressorName(ByteWriter& w, const char* name) {
  uint8_t buf[32] = {};
  size_t n = name ? std::strlen(name) : 0;
  buf[0] = uint8_t(n);
  if (n) std::memcpy(buf + 1, name, n);
  w.bytes(buf, 32);
}

}  // namespace

void BuildAudioSpecificConfig(Track* t, uint32_t stream_type) {
  const uint32_t aot = stream_type == 0x03 ? 32 : stream_type == 0x04 ? 33 : 2;
  const uint32_t idx = FrequencyIndex(t->sample_rate);
  const uint32_t chan = t->channels;
  if (aot < 31) {
    t->dsi[0] = uint8_t((aot << 3) | (idx >> 1));
    t->dsi[1] = uint8_t(((idx & 1) << 7) | ((chan & 0xF) << 3));
    t->dsi_len = 2;
  } else {
    // Escape 31 (5 bits), type - 32 (6), index (4), channels (4), five zero bits.
    uint32_t v = (31u << 19) | ((aot - 32) << 13) | (idx << 9) | ((chan & 7) << 5);
    t->dsi[0] = uint8_t(v >> 16);
    t->dsi[1] = uint8_t(v >> 8);
    t->dsi[2] = uint8_t(v);
    t->dsi_len = 3;
  }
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
    w.be16(1);
    w.fill(0, 8);
    w.be16(uint16_t(t->channels));
    w.be16(16);
    w.be32(0);
    w.be32(t->sample_rate > 0xFFFF ? 0 : t->sample_rate << 16);
    if (t->entry_type == Fourcc("mp4a")) WriteEsds(t, w);
  } else {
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
  return !w.error();
}

}  // namespace vt::mp4
