/*
 * Lays out decoder configuration data byte by byte for AVC, HEVC and AAC. The two size functions
 * add up the same fixed fields and length-prefixed sets that the matching writers emit, so a
 * layout change has to be made in both. The HEVC writer parses the SPS for its header fields and
 * has fixed values to fall back on, while the AVC writer copies them straight from the SPS bytes.
 */
#include "bitstream/codec_config.h"

#include <cstring>
#include <initializer_list>

#include "bitstream/h26x_sps.h"

namespace vt {

uint32_t AvcConfigSize(uint32_t sps_len, uint32_t pps_len) {
  // A set that is present costs a 16-bit length plus its bytes: an SPS of 20 and a PPS of 4 give 7
  // + 22 + 6 = 35.
  return 7 + (sps_len ? 2 + sps_len : 0) + (pps_len ? 2 + pps_len : 0);
}

bool WriteAvcConfig(ByteWriter& w, const uint8_t* sps, uint32_t sps_len, const uint8_t* pps, uint32_t pps_len) {
  w.u8(1);  // configurationVersion
  if (sps_len >= 4) {
    w.bytes(sps + 1, 3);
  } else {
    w.fill(0, 3);
  }
  w.u8(0xFF);  // 4-byte NAL lengths
  w.u8(uint8_t(0xE0 | (sps_len ? 1 : 0)));
  if (sps_len) {
    w.be16(uint16_t(sps_len));
    w.bytes(sps, sps_len);
  }
  w.u8(pps_len ? 1 : 0);
  if (pps_len) {
    w.be16(uint16_t(pps_len));
    w.bytes(pps, pps_len);
  }
  return !w.error();
}

uint32_t HevcConfigSize(uint32_t vps_len, uint32_t sps_len, uint32_t pps_len) {
  uint32_t n = 23;
  for (uint32_t len : {vps_len, sps_len, pps_len}) n += 3 + (len ? 2 + len : 0);
  return n;
}

bool WriteHevcConfig(ByteWriter& w, const uint8_t* vps, uint32_t vps_len, const uint8_t* sps, uint32_t sps_len,
                     const uint8_t* pps, uint32_t pps_len, bool complete_arrays) {
  HevcSpsHeader h;
  // A failed read can leave h partly filled, so the fallback sets every field used below.
  if (!(sps_len && ReadHevcSpsHeader(sps, sps_len, &h))) {
    // Main profile at level 3.1 until a parameter set has been seen.
    static const uint8_t kDefault[12] = {0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
    std::memcpy(h.ptl, kDefault, 12);
    h.chroma_format = 1;
    h.luma_minus8 = h.chroma_minus8 = 0;
    h.temporal_layers = 1;
    h.nested = 1;
  }
  w.u8(1);  // configurationVersion
  w.bytes(h.ptl, 12);
  w.u8(0xF0), w.u8(0x00);  // min_spatial_segmentation_idc 0
  w.u8(0xFC);              // parallelismType 0
  w.u8(uint8_t(0xFC | h.chroma_format));
  w.u8(uint8_t(0xF8 | h.luma_minus8));
  w.u8(uint8_t(0xF8 | h.chroma_minus8));
  w.be16(0);  // avgFrameRate
  w.u8(uint8_t(((h.temporal_layers & 7) << 3) | ((h.nested & 1) << 2) | 3));
  w.u8(3);
  const struct {
    uint8_t type;
    const uint8_t* p;
    uint32_t n;
  } arrays[3] = {{32, vps, vps_len}, {33, sps, sps_len}, {34, pps, pps_len}};
  // An empty array still writes its type and a zero count, the 3 bytes HevcConfigSize adds for it.
  for (const auto& a : arrays) {
    w.u8(uint8_t((complete_arrays ? 0x80 : 0) | a.type));
    w.be16(a.n ? 1 : 0);
    if (a.n) {
      w.be16(uint16_t(a.n));
      w.bytes(a.p, a.n);
    }
  }
  return !w.error();
}

uint32_t WriteAudioSpecificConfig(uint8_t* out, uint32_t aot, uint32_t idx, uint32_t chan) {
  if (aot < 31) {
    // The index straddles both bytes: type 2, index 4, channels 2 give 12 10 hex.
    out[0] = uint8_t((aot << 3) | ((idx & 0xF) >> 1));
    out[1] = uint8_t(((idx & 1) << 7) | ((chan & 0xF) << 3));
    return 2;
  }
  // Escape 31 (5 bits), type - 32 (6), index (4), channels (4), five zero bits.
  uint32_t v = (31u << 19) | (((aot - 32) & 0x3F) << 13) | ((idx & 0xF) << 9) | ((chan & 0xF) << 5);
  // Type 42, index 4, channels 2 make v F94840 hex, written high byte first.
  out[0] = uint8_t(v >> 16);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v);
  return 3;
}

}  // namespace vt
