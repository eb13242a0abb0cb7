/*
 * Packs frame, track and encryption values into the fixed byte layouts of the map descriptors, and
 * builds the small private fields of a PES header. The functions keep no state of their own and do
 * not check the destination's size, so the caller reserves the full length beforehand. In each
 * descriptor the second byte counts the bytes after it, two less than the length returned. Three
 * shared writers take a variant for PS or TS; their psmux_ wrappers fix it to PS.
 */
#include "ps_descriptors.h"

#include <cstring>

#include "bitstream/byte_io.h"

namespace {

inline uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

extern "C" {

uint32_t mux_write_basic_descriptor(uint8_t* p, MuxDescVariant enVariant, uint32_t dwCompanyMark,
                                    uint32_t dwVersion, const MuxAbsTime* t,
                                    uint32_t dwEncryptFlag, uint32_t dwStreamKind) {
  p[0] = 0x40;
  p[1] = 14;
  vt::StoreBE16(p + 2, static_cast<uint16_t>(dwCompanyMark));
  // The TS form ignores the caller's version and encryption flag, so both are replaced before any
  // byte is packed.
  if (enVariant == MUX_DESC_TS) {
    dwVersion = 256;
    dwEncryptFlag = 0;
  }
  vt::StoreBE16(p + 4, static_cast<uint16_t>(dwVersion));
  // Day, minute, second and millisecond each straddle two bytes. Month 5, day 21, 13:37 gives p[7]
  // = 0x5A (month 5, day >> 1 = 10) and p[8] = 0xB6 (low day bit 1, hour 13, minute >> 4 = 2). The
  // year must lie in 2000..2255 to fit its byte.
  p[6] = Lo(t->dwYear - 2000);
  p[7] = Lo((t->dwMonth << 4) | ((t->dwDay >> 1) & 0x0F));
  p[8] = Lo(((t->dwDay & 1) << 7) | ((t->dwHour & 0x1F) << 2) | ((t->dwMinute >> 4) & 3));
  p[9] = Lo(((t->dwMinute & 0x0F) << 4) | ((t->dwSecond >> 2) & 0x0F));
  p[10] = Lo(((t->dwSecond & 3) << 6) | 0x20 | ((t->dwMs >> 5) & 0x1F));
  p[11] = Lo(((t->dwMs & 0x1F) << 3) | (dwEncryptFlag & 7));
  p[12] = Lo(dwStreamKind);
  p[13] = p[14] = p[15] = 0xFF;
  return MUX_DESC_BASIC_LEN;
}

uint32_t psmux_write_basic_descriptor(uint8_t* p, uint32_t dwCompanyMark, uint32_t dwVersion,
                                      const MuxAbsTime* t, uint32_t dwEncryptFlag,
                                      uint32_t dwStreamKind) {
  return mux_write_basic_descriptor(p, MUX_DESC_PS, dwCompanyMark, dwVersion, t, dwEncryptFlag,
                                    dwStreamKind);
}

uint32_t psmux_write_track_descriptor(uint8_t* p, const uint8_t* pInfo16) {
  p[0] = 0x41;
  p[1] = 18;
  p[2] = 'Z';
  p[3] = 'V';
  std::memcpy(p + 4, pInfo16, 16);
  return MUX_DESC_TRACK_LEN;
}

uint32_t mux_write_video_descriptor(uint8_t* p, MuxDescVariant enVariant,
                                    const PsMuxTrackPara* v, uint32_t dwKindCode,
                                    uint8_t* pbyScanKeep) {
  p[0] = 0x42;
  p[1] = 14;
  vt::StoreBE16(p + 2, static_cast<uint16_t>(v->dwEncVersion));
  // The year has seven bits here, so 2000..2127. The month is split: month 10 (1010b) leaves its
  // top bit in this byte and 010b in the next.
  p[4] = Lo(((v->dwEncYear - 2000) << 1) | ((v->dwEncMonth >> 3) & 1));
  p[5] = Lo(((v->dwEncMonth & 7) << 5) | (v->dwEncDay & 0x1F));
  vt::StoreBE16(p + 6, static_cast<uint16_t>(v->dwWidth));
  vt::StoreBE16(p + 8, static_cast<uint16_t>(v->dwHeight));
  uint32_t c = v->dwC & 1;
  if (enVariant == MUX_DESC_PS) c ^= 1;
  p[10] = Lo(((v->dwA & 1) << 7) | ((v->dwB & 3) << 5) | (c << 4) | ((v->dwD & 1) << 3) |
             (v->dwE & 7));
  p[11] = Lo(((v->dwF & 7) << 5) | ((v->dwG & 1) << 4) | ((v->dwH & 3) << 2) | (v->dwI & 3));
  if (enVariant == MUX_DESC_TS) {
    p[12] = 0xFF;
  } else {
    uint8_t b = Lo(((dwKindCode & 7) << 3) | 7);
    uint8_t keep = pbyScanKeep ? *pbyScanKeep : 0;
    // A nonzero scan goes into the top two bits. Scan 2 with kind code 1 gives 0x8F, which is
    // stored; a later call with scan 0 ORs it back in and again writes 0x8F.
    if (v->dwScan & 3)
      b = Lo(b | ((v->dwScan & 3) << 6));
    else
      b = Lo(b | keep);
    if (pbyScanKeep) *pbyScanKeep = b;
    p[12] = b;
  }
  // The 23-bit interval and the single low bit fill exactly three bytes: 3600 with low bit 0 is
  // written as 00 1C 20.
  uint32_t t = ((v->dwFrameInterval & 0x7FFFFF) << 1) | (v->dwLowBit & 1);
  p[13] = Lo(t >> 16);
  p[14] = Lo(t >> 8);
  p[15] = Lo(t);
  return MUX_DESC_VIDEO_LEN;
}

uint32_t psmux_write_video_descriptor(uint8_t* p, const PsMuxTrackPara* v, uint32_t dwKindCode,
                                      uint8_t* pbyScanKeep) {
  return mux_write_video_descriptor(p, MUX_DESC_PS, v, dwKindCode, pbyScanKeep);
}

uint32_t mux_write_audio_descriptor(uint8_t* p, MuxDescVariant enVariant, uint32_t dwAudioValue,
                                    uint32_t dwChannelsMinus1, uint32_t dwSampleRate,
                                    uint32_t dwBitRate, uint32_t dwAudioMode) {
  p[0] = 0x43;
  p[1] = 10;
  vt::StoreBE16(p + 2, static_cast<uint16_t>(dwAudioValue));
  // Only bit 0 of the channel value shows in either form; the two differ in whether the upper six
  // bits are ones or zeros.
  if (enVariant == MUX_DESC_TS)
    p[4] = Lo(0xFE | dwChannelsMinus1);
  else
    p[4] = Lo(0x02 | (dwChannelsMinus1 & 1));
  // A 22-bit value followed by two set bits: 48000 is written as 02 EE 03.
  uint32_t r = ((dwSampleRate & 0x3FFFFF) << 2) | 3;
  p[5] = Lo(r >> 16);
  p[6] = Lo(r >> 8);
  p[7] = Lo(r);
  uint32_t low = (enVariant == MUX_DESC_PS && dwAudioMode == 1) ? 1 : 3;
  uint32_t b = ((dwBitRate & 0x3FFFFF) << 2) | low;
  p[8] = Lo(b >> 16);
  p[9] = Lo(b >> 8);
  p[10] = Lo(b);
  p[11] = 0xFF;
  return MUX_DESC_AUDIO_LEN;
}

uint32_t psmux_write_audio_descriptor(uint8_t* p, uint32_t dwAudioValue,
                                      uint32_t dwChannelsMinus1, uint32_t dwSampleRate,
                                      uint32_t dwBitRate, uint32_t dwAudioMode) {
  return mux_write_audio_descriptor(p, MUX_DESC_PS, dwAudioValue, dwChannelsMinus1, dwSampleRate,
                                    dwBitRate, dwAudioMode);
}

uint32_t psmux_write_clip_descriptor(uint8_t* p, const uint32_t* c) {
  p[0] = 0x44;
  p[1] = 10;
  vt::StoreBE16(p + 2, static_cast<uint16_t>(c[0]));
  // The top bit is forced to 1, which leaves 15 bits for the second clip value.
  p[4] = Lo(0x80 | (c[1] >> 8));
  p[5] = Lo(c[1]);
  vt::StoreBE16(p + 6, static_cast<uint16_t>(c[2]));
  vt::StoreBE16(p + 8, static_cast<uint16_t>(c[3]));
  p[10] = p[11] = 0xFF;
  return MUX_DESC_CLIP_LEN;
}

uint32_t psmux_write_timing_descriptor(uint8_t* p, uint32_t dwFrameInterval, uint32_t dwWidth,
                                       uint32_t dwHeight) {
  // Frames per second from the interval; at least 1, so intervals above one
  // second do not divide by zero.
  uint32_t r = dwFrameInterval ? 90000u / dwFrameInterval : 25u;
  if (r == 0) r = 1;
  p[0] = 0x2A;
  p[1] = 10;
  p[2] = 0x7F;
  p[3] = 0xFF;
  // Half a frame interval, computed from the whole-number rate: 3600 ticks give 25 and then 1800.
  // Both divisions truncate, so 3003 ticks give 29 and then 1551.
  vt::StoreBE32(p + 4, 90000u / (2u * r));
  p[8] = 0x1F;
  p[9] = 0xFE;
  p[10] = Lo(dwWidth >> 3);
  p[11] = Lo(dwHeight >> 3);
  return MUX_DESC_TIMING_LEN;
}

uint32_t psmux_write_splice_descriptor(uint8_t* p, const MuxMfiRecord* m) {
  p[0] = 0x47;
  p[1] = 22;
  // The record's order is not the byte order: values 4 and 5 lead, then 0 and 1, and values 2 and
  // 3 keep only 16 bits.
  vt::StoreBE32(p + 2, m->dwSplice[4]);
  vt::StoreBE32(p + 6, m->dwSplice[5]);
  vt::StoreBE32(p + 10, m->dwSplice[0]);
  vt::StoreBE32(p + 14, m->dwSplice[1]);
  vt::StoreBE16(p + 18, static_cast<uint16_t>(m->dwSplice[2]));
  vt::StoreBE16(p + 20, static_cast<uint16_t>(m->dwSplice[3]));
  p[22] = p[23] = 0xFF;
  return MUX_DESC_SPLICE_LEN;
}

uint32_t psmux_write_extra_descriptor(uint8_t* p, const MuxExtraRecord* e) {
  p[0] = 0x48;
  p[1] = 6;
  p[2] = Lo(e->dwPresent);
  for (int i = 0; i < 4; ++i) p[3 + i] = Lo(e->dwValue[i]);
  p[7] = 0xFF;
  return MUX_DESC_EXTRA_LEN;
}

uint32_t psmux_write_encrypt_descriptor(uint8_t* p, const MuxEncryptBytes* e) {
  p[0] = 0x80;
  p[1] = 6;
  p[2] = 0x00;
  p[3] = 0x01;
  p[4] = Lo(e->byMode + (e->byPrefixType ? 0x30 : 0));
  // Both values share one byte, so the key class must stay below 16 or it runs into the
  // algorithm's bits.
  p[5] = Lo((e->byAlgorithm << 4) | e->byKeyClass);
  p[6] = e->byVariant;
  p[7] = 1;
  return MUX_DESC_ENCRYPT_LEN;
}

// A middle packet gets 0xFF, and a packet holding a whole one-piece frame gets 0xF8. bEndsFrame
// counts only together with bEndsPiece.
uint8_t mux_pes_flag_byte(int bFirstOfPiece, int bEndsPiece, int bEndsFrame) {
  uint8_t b = 0xFF;
  if (bFirstOfPiece) b &= ~0x02;
  if (bEndsPiece) {
    b &= ~0x01;
    if (bEndsFrame) b &= ~0x04;
  }
  return b;
}

void mux_write_pes_time(uint8_t* p, uint32_t prefix, uint32_t t45) {
  // Doubling can need 33 bits, hence the 64-bit type. For 45000 the value is 90000, and prefix 2
  // yields 21 00 05 BF 21.
  const uint64_t v = 2ull * t45;
  p[0] = Lo((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  p[1] = Lo(v >> 22);
  p[2] = Lo(((v >> 14) & 0xFE) | 1);
  p[3] = Lo(v >> 7);
  p[4] = Lo(((v << 1) & 0xFE) | 1);
}

uint32_t psmux_write_mfi_bytes(uint8_t* p, const MuxMfiBytes* m) {
  uint32_t version = m->bLongForm ? 2 : 1;
  // The version sits in the top two bits. A long form of class 0 and type 0 with both flags set
  // gives 0x8C.
  uint8_t mfi = Lo((version << 6) | ((m->dwClass & 3) << 4) | ((m->dwMfiFlag & 1) << 3) |
                   ((m->dwEndFlag & 1) << 2) | (m->dwType & 3));
  if (m->bLongForm) {
    p[0] = 'Z';
    p[1] = mfi;
    p[2] = Lo(m->dwSeq);
    p[3] = Lo(m->dwSum);
    p[4] = 'V';
    return 5;
  }
  p[0] = 0xFF;
  p[1] = mfi;
  // The short form keeps only four bits of each counter: sequence 18 and sum 3 give 0x23.
  p[2] = Lo((m->dwSeq << 4) | (m->dwSum & 0x0F));
  p[3] = 0xFF;
  return 4;
}

uint32_t psmux_write_vz_unit(uint8_t* p, const uint8_t* pBytes, uint32_t dwCount) {
  // The length in p[2] is the count plus one and has four bits, so 14 is the largest count that
  // fits. Nothing is written on rejection.
  if (dwCount < 1 || dwCount > 14 || !pBytes) return 0;
  p[0] = 'V';
  p[1] = 'Z';
  p[2] = Lo(0x10 | (dwCount + 1));
  p[3] = Lo(dwCount);
  std::memcpy(p + 4, pBytes, dwCount);
  return dwCount + 4;
}

}  // extern "C"
