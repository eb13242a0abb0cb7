/*
 * Cuts one unit of video, audio or private data into RTP packets in the caller's buffer, each
 * packet behind its own 4-byte big-endian length. The context lives in caller memory: creation
 * seeds the random generator and applies the parameters, and applying them prebuilds the
 * descriptors that later calls copy. Each processing call decides whether descriptor packets go
 * first, strips headers RTP does not carry, then picks a packetizer by frame kind and stream type.
 * The packetizers share one writer that holds the output position and a failure flag. When room
 * runs out, the context is restored from a copy, so sequence numbers are not used up by a failed
 * call.
 */
#include "rtp_mux.h"

#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/start_code.h"

namespace {

constexpr uint32_t kHeader = 12;
constexpr uint32_t kExtension = 12;  // the encryption extension
// Timestamp ticks: 2 s at 90 kHz.
constexpr uint32_t kAudioDescriptorEvery = 180000;

// Plain data without pointers to itself: Create clears it with memset, and Process copies it whole
// as its rollback point.
struct RtpPackContext {
  RtpPackParam para;
  // Upper limit for one packet, RTP header included, the 4-byte length in front of it not.
  uint32_t packet_size;
  uint32_t ts;
  uint32_t rng;
  uint32_t video_seq[RTPMUX_MAX_STREAMS];
  uint32_t audio_seq[RTPMUX_MAX_STREAMS];
  uint32_t private_seq;
  uint32_t video_drawn;  // bit per stream: a counter was drawn
  uint32_t audio_drawn;
  uint32_t version;
  uint8_t scan_keep;
  uint8_t video_desc[MUX_DESC_VIDEO_LEN];
  uint8_t clip_desc[MUX_DESC_CLIP_LEN];
  uint8_t audio_desc[MUX_DESC_AUDIO_LEN];
  uint8_t marker_desc[MUX_DESC_TRACK_LEN];
  // JPEG: scan bytes of the frame sent, headers already counted as sent.
  uint32_t jpeg_sent;
  // Number of 64-byte tables to send with the first packet of the frame; 0 leaves out the table
  // header as well.
  uint32_t jpeg_tables;
  uint8_t jpeg_table[4 * 64];
  uint32_t jpeg_restart;
  uint32_t jpeg_parsed;
  // 1 while the next AMR speech frame has to carry the marker bit as the start of a talk spurt.
  uint32_t amr_silence;
  // 0xFFFFFFFF means that the stream has had no frame yet.
  uint32_t last_ts[2][RTPMUX_MAX_STREAMS];  // video, audio
  // Ticks of audio stream 0 since the last descriptor packets that the audio rule caused.
  uint32_t audio_acc;
};

RtpPackContext* Ctx(void* h) { return static_cast<RtpPackContext*>(h); }

// Xorshift generator: a state of 0 would give 0 forever, which is why Create replaces a zero seed.
uint32_t NextRandom(RtpPackContext* c) {
  uint32_t x = c->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  c->rng = x;
  return x;
}

// A count out of range becomes 1 rather than the maximum, so loops over the result stay inside the
// per-stream arrays and the 32-bit masks.
uint32_t StreamCount(uint32_t n) { return n == 0 || n > RTPMUX_MAX_STREAMS ? 1 : n; }

// Runs whenever parameters are set, so a change reaches the next descriptor packets. Descriptors
// of a stream that is switched off are not rebuilt, and WriteDescriptorPackets leaves them out by
// the same flags.
void BuildDescriptors(RtpPackContext* c) {
  const RtpPackParam& p = c->para;
  const uint32_t w4 = p.stVideo.dwWord[3];
  // The MFI setting wins: with a nonzero MFI count the version is 0x0102 even if the fourth video
  // word is 1 or 2.
  c->version = p.dwMfiCount != 0 ? 0x0102 : (w4 == 1 || w4 == 2) ? 0x0101 : 0x0100;
  psmux_write_track_descriptor(c->marker_desc, p.byMarkerContent);
  if (p.dwStreamFlags & RTPMUX_STREAM_VIDEO) {
    PsMuxTrackPara t{};
    t.dwEncVersion = p.stVideo.dwEncVersion;
    t.dwEncYear = p.stVideo.dwEncYear;
    t.dwEncMonth = p.stVideo.dwEncMonth;
    t.dwEncDay = p.stVideo.dwEncDay;
    t.dwWidth = p.stVideo.dwWidth;
    t.dwHeight = p.stVideo.dwHeight;
    t.dwA = p.stVideo.dwFieldA;
    t.dwB = p.stVideo.dwFieldB;
    t.dwC = p.stVideo.dwWord[0] != 0 ? 1 : 0;  // written inverted: 1 when W1 is 0
    t.dwD = p.stVideo.dwWord[1];
    t.dwE = 2;
    t.dwI = p.stVideo.dwWord[2];
    t.dwScan = w4;
    t.dwFrameInterval = p.stVideo.dwFrameInterval;
    const uint32_t mode = p.dwVideoDescMode >= 1 && p.dwVideoDescMode <= 3 ? p.dwVideoDescMode : 0;
    psmux_write_video_descriptor(c->video_desc, &t, mode, &c->scan_keep);
    if (p.stVideo.dwClipFlag) psmux_write_clip_descriptor(c->clip_desc, p.stVideo.dwClip);
  }
  if (p.dwStreamFlags & RTPMUX_STREAM_AUDIO)
    psmux_write_audio_descriptor(c->audio_desc, 0, p.dwAudioChannelsMinus1, p.dwAudioSampleRate, p.dwAudioBitRate,
                                 0);
}

// The bytes behind the RTP header of the packet being written.
struct Packet {
  uint8_t* p;  // the packet (behind its 4-byte length)
  // Counts from the start of the RTP header, so it is also the offset of the next byte to write.
  uint32_t n;  // bytes so far
};

// Begin, then Put and Byte, then End make one packet. The failure flag is never cleared; Process
// reads it to undo the call.
struct Writer {
  RtpPackContext* c;
  RtpPackUnit* u;
  uint32_t written = 0;
  uint32_t packets = 0;
  bool failed = false;

  // A new packet, when the output room holds a whole one.
  bool Begin(Packet* k, uint32_t pt, uint32_t* seq, uint32_t ssrc, uint32_t marker, bool x) {
    // Room for a full-size packet is demanded up front, because Put and Byte do not check. With a
    // packet size of 1400, 1404 bytes must be free even for a short packet. The first comparison
    // keeps the subtraction from wrapping.
    const uint32_t need = 4 + c->packet_size;
    if (u->dwOutCap < written || u->dwOutCap - written < need) {
      failed = true;
      return false;
    }
    k->p = u->pOut + written + 4;
    // 0x80 is RTP version 2 without contributing sources, 0x10 the extension bit. Pad may add the
    // padding bit 0x20 later.
    k->p[0] = uint8_t(0x80 | (x ? 0x10 : 0));
    k->p[1] = uint8_t((marker ? 0x80 : 0) | (pt & 0x7F));
    vt::StoreBE16(k->p + 2, uint16_t(*seq));
    *seq = (*seq + 1) & 0xFFFF;
    vt::StoreBE32(k->p + 4, c->ts);
    vt::StoreBE32(k->p + 8, ssrc);
    k->n = kHeader;
    return true;
  }
  void Put(Packet* k, const void* d, uint32_t n) {
    std::memcpy(k->p + k->n, d, n);
    k->n += n;
  }
  void Byte(Packet* k, uint8_t b) { k->p[k->n++] = b; }
  // The length is known only now, so padding has to be written before this call. It does not count
  // its own 4 bytes.
  void End(Packet* k) {
    vt::StoreBE32(k->p - 4, k->n);
    written += 4 + k->n;
    ++packets;
  }
};

// Plain padding up to a multiple of 4, or the MFI trailer.
void Pad(RtpPackContext* c, const RtpPackUnit* u, Packet* k, bool media, bool ends_unit) {
  // Works on the finished payload, since the fill depends on the packet's length so far.
  if (!c->para.dwPadding) return;
  if (media && (c->para.dwMfiCount & 0xFF) != 0) {
    const uint32_t v = u->wMfiVersion == 2 ? 2 : 1;
    const uint32_t m = k->n % 4;
    // Version 1 aligns first and adds 4 bytes: 1001 bytes get 3 of fill and end at 1008. Version 2
    // adds 5 bytes, so the fill differs: 1001 gets 2 and ends at 1008, while 1003 gets 4 and ends
    // at 1012.
    const uint32_t fill = v == 1 ? (4 - m) % 4 : (m == 0 ? 3 : m == 1 ? 2 : m == 2 ? 1 : 4);
    for (uint32_t i = 0; i < fill; ++i) k->p[k->n++] = 0xFF;
    const uint32_t kind = u->dwFrameKind == 4 ? 1 : 0;
    const uint32_t type = u->dwFrameKind == 3 ? 0 : u->dwFrameKind == 0 ? 2 : 1;
    const bool last_of_inner = ends_unit && u->dwLastUnit;
    // Example: version 1, frame kind 0, new flag set, last packet of the last unit gives 0x40 + 8
    // + 4 + 2 = 0x4E.
    const uint8_t flags = uint8_t(v << 6 | kind << 4 | (u->dwMfiNew ? 8 : 0) | (last_of_inner ? 4 : 0) | type);
    if (v == 1) {
      k->p[k->n++] = 0xFF;
      k->p[k->n++] = flags;
      // Index and count share one byte here, 4 bits each; version 2 gives each a full byte.
      k->p[k->n++] = uint8_t((u->dwMfiIndex & 15) << 4 | (u->dwMfiCount & 15));
      // RTP takes the last byte as the padding length, itself included, so a receiver that does
      // not know the trailer drops it together with the fill.
      k->p[k->n++] = uint8_t(4 + fill);
    } else {
      k->p[k->n++] = 'Z';
      k->p[k->n++] = flags;
      k->p[k->n++] = uint8_t(u->dwMfiIndex);
      k->p[k->n++] = uint8_t(u->dwMfiCount);
      k->p[k->n++] = uint8_t(5 + fill);
    }
    k->p[0] |= 0x20;
    return;
  }
  // 1001 bytes get 0, 0, 3. An aligned packet gets nothing, and its padding bit stays clear.
  const uint32_t pad = (4 - k->n % 4) % 4;
  if (pad == 0) return;
  for (uint32_t i = 1; i < pad; ++i) k->p[k->n++] = 0;
  k->p[k->n++] = uint8_t(pad);
  k->p[0] |= 0x20;
}

// Bytes the padding or the MFI trailer may add to a media packet.
uint32_t TrailerReserve(const RtpPackContext* c, const RtpPackUnit* u) {
  if (!c->para.dwPadding) return 0;
  // These suffice because the packet size is a multiple of 4. Version 1 may add 7 bytes, but a
  // payload ending at least 4 below the limit still aligns to at most limit - 4 before the
  // trailer. Version 2 needs the full 9 when the length leaves remainder 3.
  if ((c->para.dwMfiCount & 0xFF) != 0) return u->wMfiVersion == 2 ? 9 : 4;
  return c->packet_size % 4 == 0 ? 0 : 3;
}

// The first four bytes must all be nonzero and the fifth 1 or 3; otherwise the unit is sent as
// clear data.
bool Encrypted(const RtpPackUnit* u) {
  const uint8_t* e = u->abyEncrypt;
  return e[0] && e[1] && e[2] && e[3] && (e[4] == 1 || e[4] == 3);
}

// Writes two packets on the private sequence counter, with their content in the RTP header
// extension. Either may run out of room; the early return leaves the undoing to Process.
void WriteDescriptorPackets(Writer* w, uint32_t video_count, uint32_t audio_present) {
  RtpPackContext* c = w->c;
  const RtpPackUnit* u = w->u;
  const RtpPackParam& p = c->para;
  Packet k;
  if (!w->Begin(&k, RTPMUX_PRIVATE_PT, &c->private_seq, p.dwPrivateSsrc, 1, true)) return;
  // Extension header: a 16-bit identifier, then the length in 32-bit words. It is fixed at 12
  // words, 48 bytes, while the second packet computes its own.
  w->Byte(&k, 0);
  w->Byte(&k, 1);
  w->Byte(&k, 0);
  w->Byte(&k, 12);
  uint8_t basic[MUX_DESC_BASIC_LEN];
  mux_write_basic_descriptor(basic, MUX_DESC_PS, u->dwCompanyMark, c->version, &u->stTime, u->abyEncrypt[1],
                             u->dwStreamKind);
  // Has to follow the call above, which fills the array.
  if (p.stVideo.dwWord[3] == 1) basic[5] = 3;
  w->Put(&k, basic, sizeof(basic));
  // The second byte counts the 10 bytes behind it. The frame number stays 0 without video.
  uint8_t types[12] = {0x45, 10, uint8_t(p.dwVideoStreamType), uint8_t(p.dwAudioStreamType), 0, 0, 0, 0,
                       0xFF, 0xFF, 0xFF, 0xFF};
  if (video_count) vt::StoreBE32(types + 4, u->dwFrameNum);
  w->Put(&k, types, sizeof(types));
  w->Put(&k, c->marker_desc, sizeof(c->marker_desc));
  w->End(&k);
  if (!w->Begin(&k, RTPMUX_PRIVATE_PT, &c->private_seq, p.dwPrivateSsrc, 1, true)) return;
  // Remembers where the extension header starts, because its length depends on which descriptors
  // follow.
  const uint32_t at = k.n;
  w->Byte(&k, 0);
  w->Byte(&k, 1);
  w->Byte(&k, 0);
  w->Byte(&k, 0);
  if (video_count) {
    w->Put(&k, c->video_desc, sizeof(c->video_desc));
    if (p.stVideo.dwClipFlag) w->Put(&k, c->clip_desc, sizeof(c->clip_desc));
  }
  if ((p.dwMfiCount & 0xFF) != 0 && u->wMfiVersion == 2) {
    MuxMfiRecord m{};
    m.wVersion = 2;
    std::memcpy(m.dwSplice, u->dwMfiSplice, sizeof(m.dwSplice));
    uint8_t splice[MUX_DESC_SPLICE_LEN];
    psmux_write_splice_descriptor(splice, &m);
    w->Put(&k, splice, sizeof(splice));
  }
  if (audio_present) w->Put(&k, c->audio_desc, sizeof(c->audio_desc));
  // Length in words without the 4-byte extension header: 40 bytes of descriptors give 10. The
  // division drops a remainder, so the descriptors must add up to a multiple of 4.
  vt::StoreBE16(k.p + at + 2, uint16_t((k.n - at - 4) / 4));
  w->End(&k);
}

// Media packets of one unit.
void WriteMedia(Writer* w, uint32_t st, uint32_t pt, uint32_t* seq, uint32_t ssrc, const uint8_t* d, uint32_t n) {
  // Three ways by stream type: NAL units, whole or in fragments; JPEG; and everything else in
  // plain pieces. All go through the two lambdas below, so extension, marker and trailer are
  // handled alike.
  RtpPackContext* c = w->c;
  RtpPackUnit* u = w->u;
  const bool enc = Encrypted(u) && c->para.dwExtension;
  const uint32_t head = kHeader + (enc ? kExtension : 0);
  const uint32_t reserve = TrailerReserve(c, u);
  // Payload bytes per packet, payload headers included. Size 1400, encrypted, with the version 2
  // trailer: 1400 - 24 - 9 = 1367.
  const uint32_t room = c->packet_size > head + reserve + 16 ? c->packet_size - head - reserve : 16;
  const bool nal_codec = st == 0x1B || st == 0x80 || st == 0x24;
  // With MFI on, a NAL codec's last unit ends just one inner frame, so the marker waits for the
  // last index: 3 when the count is 4.
  const bool last_of_frame = u->dwLastUnit &&
                             (!nal_codec || (c->para.dwMfiCount & 0xFF) == 0 || u->dwMfiIndex + 1 == u->dwMfiCount);
  uint32_t pos = 0;
  auto begin = [&](Packet* k, bool ends) {
    if (!w->Begin(k, pt, seq, ssrc, ends && last_of_frame, enc)) return false;
    if (enc) {
      const uint8_t* e = u->abyEncrypt;
      // The length field of 2 words covers the 8 bytes from 0x80 on. Encryption bytes 1, 2, 3, 4,
      // 1 are packed as 0x13, 0x14, 0x02.
      const uint8_t ext[kExtension] = {0x40, 0x00, 0x00, 0x02, 0x80, 6, 0x00, 0x01, uint8_t(e[4] << 4 | e[2]),
                                       uint8_t(e[0] << 4 | e[3]), e[1], 0x01};
      w->Put(k, ext, sizeof(ext));
    }
    return true;
  };
  auto finish = [&](Packet* k, bool ends) {
    Pad(c, u, k, true, ends);
    // Cleared in the caller's unit, and only after the last packet, since Pad reads it for each
    // packet of the unit.
    if (ends) u->dwMfiNew = 0;
    w->End(k);
  };
  if (st == 0x1B || st == 0x80 || st == 0x24) {
    // Packet boundaries delimit NAL units in RTP, so the Annex B start code is dropped.
    const unsigned sc = vt::StartCodeLengthAt(d, n, 0);
    d += sc;
    n -= sc;
    const uint32_t hl = st == 0x24 ? 2 : 1;
    // A unit too short for its NAL header yields no packet, and the call still succeeds.
    if (n < hl) return;
    // H.265 keeps its 2-byte NAL header clear; an encrypted H.264 or SVAC
    // unit names its header by the clear NAL byte.
    const uint8_t h0 = enc && st != 0x24 ? u->byClearNal : d[0];
    const uint8_t h1 = st == 0x24 ? d[1] : 0;
    // The clear NAL byte goes in front of the encrypted data and counts against the room: with
    // room for 1376, an encrypted unit of 1376 bytes is already fragmented.
    const uint32_t single = enc && st != 0x24 ? n + 1 : n;
    if (single <= room) {
      Packet k;
      if (!begin(&k, true)) return;
      if (enc && st != 0x24) w->Byte(&k, h0);
      w->Put(&k, d, n);
      finish(&k, true);
      return;
    }
    // Fragments carry the bytes after the NAL header (after the start code
    // for an encrypted unit).
    const uint8_t* body = enc && st != 0x24 ? d : d + hl;
    const uint32_t len = enc && st != 0x24 ? n : n - hl;
    // H.265 fragments need a 2-byte payload header and the FU header; the others need an indicator
    // byte and the FU header.
    const uint32_t fu_head = st == 0x24 ? 3 : 2;
    uint32_t at = 0;
    while (at < len) {
      // With room 1376, a clear H.264 unit of 3000 bytes has 2999 after its header and goes out as
      // 1374, 1374 and 251.
      const uint32_t take = len - at < room - fu_head ? len - at : room - fu_head;
      const bool first = at == 0, last = at + take == len;
      Packet k;
      if (!begin(&k, last)) return;
      if (st == 0x24) {
        const uint8_t type = (h0 >> 1) & 0x3F;
        // Type 49 marks a fragment; the mask keeps the forbidden bit and the top layer id bit. A
        // header byte 0x26 (type 19) becomes 0x62, and the first FU header is 0x93.
        w->Byte(&k, uint8_t((h0 & 0x81) | (49 << 1)));
        w->Byte(&k, h1);
        w->Byte(&k, uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      } else {
        // Type 28 is FU-A, with the importance bits kept. Header 0x65 gives 0x7C 0x85 first, 0x7C
        // 0x05 in the middle and 0x7C 0x45 last.
        w->Byte(&k, uint8_t((first ? (h0 & 0xE0) : (h0 & 0x60)) | 28));
        w->Byte(&k, uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (h0 & 0x1F)));
      }
      w->Put(&k, body + at, take);
      finish(&k, last);
      at += take;
    }
    return;
  }
  if (st == 0xB1) {
    // RFC 2435: the main header in every packet, the scan data behind it.
    uint32_t at = 0;
    do {
      Packet k;
      const bool first = c->jpeg_sent == 0;
      uint32_t extra = 0;
      uint8_t main[8];
      std::memcpy(main, u->abyJpeg, 8);
      // A Q value of 128 or more means the tables travel in the stream, so they are taken from the
      // JPEG headers and the headers are skipped. If parsing fails, the data goes out from its
      // first byte without tables.
      if (first && u->dwJpeg && main[5] >= 128 && !c->jpeg_parsed) {
        uint32_t restart = 0, tables = 0;
        const uint32_t sos = rtpmux_parse_jpeg_header(d, n, c->jpeg_table, &tables, &restart);
        c->jpeg_parsed = 1;
        if (sos != 0) {
          // Types 0 and 1 name a luma and a chroma table: a picture with one
          // table for every component sends it for both.
          if (tables == 1) {
            std::memcpy(c->jpeg_table + 64, c->jpeg_table, 64);
            tables = 2;
          }
          c->jpeg_tables = tables;
          c->jpeg_restart = restart;
          at = sos;
        }
      }
      if (first && c->jpeg_tables != 0) extra = 4 + 64 * c->jpeg_tables;
      const bool restart_hdr = (c->jpeg_restart & 0xFF) != 0;
      // RFC 2435 types 64 to 127 announce a restart header behind the main header.
      if (restart_hdr) {
        main[4] = uint8_t(main[4] | 0x40);
        extra += 4;
      }
      // The 24-bit fragment offset counts scan bytes only: 70000 is 0x011170, stored as 0x01 and
      // 0x1170.
      vt::StoreBE16(main + 2, uint16_t(c->jpeg_sent));
      main[1] = uint8_t(c->jpeg_sent >> 16);
      // The first packet holds less: with room 1388 and two tables, 1388 - 8 - 132 = 1248 scan
      // bytes.
      const uint32_t space = room > 8 + extra ? room - 8 - extra : 1;
      const uint32_t take = n - at < space ? n - at : space;
      const bool last = at + take == n;
      if (!begin(&k, last)) return;
      w->Put(&k, main, 8);
      if (restart_hdr) {
        const uint8_t r[4] = {0, uint8_t(c->jpeg_restart), 0, 0};
        w->Put(&k, r, 4);
      }
      if (first && c->jpeg_tables != 0) {
        const uint8_t q[4] = {0, 0, uint8_t((64 * c->jpeg_tables) >> 8), uint8_t(64 * c->jpeg_tables)};
        w->Put(&k, q, 4);
        w->Put(&k, c->jpeg_table, 64 * c->jpeg_tables);
      }
      w->Put(&k, d + at, take);
      finish(&k, last);
      c->jpeg_sent += take;
      at += take;
    } while (at < n);
    return;
  }
  // Formats with a payload header of their own, then plain pieces.
  uint32_t header = 0;
  if (st == 0x02 || st == 0x03 || st == 0x04) header = 4;
  if (st == 0x0F) header = 4;
  if (st == 0x9A) header = 1;
  const bool enc_mp4 = enc && st == 0x10 && u->dwUnitStart;
  // Tests at the end, so an empty unit still produces one packet.
  do {
    const uint32_t lead = (enc_mp4 && pos == 0) ? 2 : 0;
    const uint32_t space = room > header + lead ? room - header - lead : 1;
    const uint32_t take = n - pos < space ? n - pos : space;
    const bool last = pos + take == n;
    bool marker_extra = false;
    if (st == 0x9A && n != 0) {
      const uint32_t ft = (d[0] >> 3) & 15;
      // Frame types 0 to 7 use up the flag, 9 to 11 set it again, and others leave it alone. Only
      // the first packet of a speech frame can get the extra marker.
      if (ft < 8 && c->amr_silence) {
        marker_extra = true;
        c->amr_silence = 0;
      }
      if (ft == 9 || ft == 10 || ft == 11) c->amr_silence = 1;
    }
    Packet k;
    if (!begin(&k, last)) return;
    if (marker_extra) k.p[1] |= 0x80;
    if (st == 0x02) {
      const bool starts = pos == 0 && u->dwUnitStart;
      // The first packet of a key unit with frame kind 3 gets 0x39, its later packets 0x09.
      const uint8_t s = uint8_t((starts && u->dwKey ? 0x20 : 0) | (starts ? 0x10 : 0) | 0x08 |
                                (u->dwFrameKind == 3 ? 1 : 2));
      const uint8_t h[4] = {0, 0, s, uint8_t(u->dwKey ? 0x00 : 0x0F)};
      w->Put(&k, h, 4);
    } else if (st == 0x03 || st == 0x04) {
      // Byte offset of this piece within the audio frame, which a receiver needs to join the
      // fragments.
      const uint8_t h[4] = {0, 0, uint8_t(pos >> 8), uint8_t(pos)};
      w->Put(&k, h, 4);
    } else if (st == 0x0F) {
      // Every packet carries the AU header with the whole unit's size.
      const uint8_t h[4] = {0x00, 0x10, uint8_t(n >> 5), uint8_t((n & 31) << 3)};
      w->Put(&k, h, 4);
    } else if (st == 0x9A) {
      w->Byte(&k, 0);
    }
    if (lead) {
      w->Byte(&k, u->byClearNal);
      w->Byte(&k, 0);
    }
    w->Put(&k, d + pos, take);
    finish(&k, last);
    pos += take;
  } while (pos < n);
}

// Private-data units: whole behind the RTP header, or cut into fragments
// that each carry a copy of the unit's 12-byte head.
void WritePrivate(Writer* w, const uint8_t* d, uint32_t n) {
  RtpPackContext* c = w->c;
  const RtpPackParam& p = c->para;
  const uint32_t s = c->packet_size;
  // The 24 bytes are the RTP header and the 12-byte head that each fragment repeats. The extension
  // bit is set, so the unit's own first 4 bytes serve as the extension header.
  if (n <= s - 24) {
    Packet k;
    if (!w->Begin(&k, RTPMUX_PRIVATE_PT, &c->private_seq, p.dwPrivateSsrc, 1, true)) return;
    w->Put(&k, d, n);
    Pad(c, w->u, &k, false, true);
    w->End(&k);
    return;
  }
  if (n < 12) return;
  const uint32_t type = vt::LoadBE16(d);
  const bool every_marker = type == 0x1002 || type == 0x0101;
  const uint32_t data = n - 12, piece = s - 24;
  // Rounds up: packet size 1400 gives pieces of 1376, so a unit of 3000 bytes, 2988 behind its
  // head, takes 3 fragments.
  const uint32_t count = (data + piece - 1) / piece;
  for (uint32_t i = 0, at = 0; at < data; ++i) {
    const uint32_t take = data - at < piece ? data - at : piece;
    const bool last = at + take == data;
    Packet k;
    if (!w->Begin(&k, RTPMUX_PRIVATE_PT, &c->private_seq, p.dwPrivateSsrc, last || every_marker, true)) return;
    uint8_t head[12];
    std::memcpy(head, d, 12);
    // Length in words behind the first 4 bytes: the other 8 bytes of the head plus the data, 346
    // for a piece of 1376.
    vt::StoreBE16(head + 2, uint16_t((take + 8) / 4));
    // These two types carry fragment count and index in the head and the marker on every fragment;
    // other types mark just the last.
    if (every_marker) {
      head[7] = uint8_t(count);
      head[8] = uint8_t(i);
    }
    w->Put(&k, head, 12);
    w->Put(&k, d + 12 + at, take);
    Pad(c, w->u, &k, false, last);
    w->End(&k);
    at += take;
  }
}

}  // namespace

extern "C" {

// A size that is not a multiple of 4 is rounded up; a rounded size of 1004
// (what 1001 to 1003 give) up to 8192 is kept, any other becomes 5120.
uint32_t rtpmux_packet_size(uint32_t s) {
  if (s % 4 == 0) return s;
  // 1402 becomes 1404 and is kept; 998 becomes 1000 and so 5120; 8193 becomes 8196 and also 5120.
  s = (s + 3) & ~3u;
  return s < 1004 || s > 8192 ? 5120 : s;
}

uint32_t RTPMUX_GetMemSize(uint32_t* pdwSize) {
  if (pdwSize == nullptr) return RTPMUX_E_HANDLE;
  *pdwSize = uint32_t(sizeof(RtpPackContext));
  return RTPMUX_OK;
}

// Can be called again on a running context: streams that already have a counter keep it, so their
// numbering goes on without a jump.
uint32_t RTPMUX_SetPara(void* h, const RtpPackParam* p) {
  if (h == nullptr || p == nullptr) return RTPMUX_E_HANDLE;
  RtpPackContext* c = Ctx(h);
  c->para = *p;
  c->packet_size = rtpmux_packet_size(p->dwPacketSize);
  c->amr_silence = 1;
  // Streams added since the last parameters get their first sequence number.
  const uint32_t nv = (p->dwStreamFlags & RTPMUX_STREAM_VIDEO) ? StreamCount(p->dwVideoStreamCount) : 0;
  const uint32_t na = (p->dwStreamFlags & RTPMUX_STREAM_AUDIO) ? StreamCount(p->dwAudioStreamCount) : 0;
  for (uint32_t i = 0; i < nv; ++i)
    if (!(c->video_drawn & (1u << i))) {
      // Starting in the lower half leaves at least 32768 packets before the 16-bit number first
      // wraps.
      c->video_seq[i] = NextRandom(c) & 0x7FFF;
      c->video_drawn |= 1u << i;
    }
  for (uint32_t i = 0; i < na; ++i)
    if (!(c->audio_drawn & (1u << i))) {
      c->audio_seq[i] = NextRandom(c) & 0x7FFF;
      c->audio_drawn |= 1u << i;
    }
  BuildDescriptors(c);
  return RTPMUX_OK;
}

// The handle is the caller's memory itself, which must outlive its use. The seed has to be set
// before the first draw, and SetPara needs the cleared masks to draw counters for all streams.
uint32_t RTPMUX_Create(RtpPackCreate* cr, void** out) {
  if (cr == nullptr || out == nullptr || cr->pMem == nullptr || cr->dwSize < sizeof(RtpPackContext))
    return RTPMUX_E_HANDLE;
  std::memset(cr->pMem, 0, sizeof(RtpPackContext));
  RtpPackContext* c = Ctx(cr->pMem);
  c->rng = cr->dwSeed != 0 ? cr->dwSeed : 0x9E3779B9u;
  c->private_seq = NextRandom(c) & 0x7FFF;
  // 0 is a valid timestamp, so the cleared memory cannot stand for "none yet".
  for (auto& row : c->last_ts)
    for (uint32_t& t : row) t = 0xFFFFFFFFu;
  RTPMUX_SetPara(c, &cr->stPara);
  *out = c;
  return RTPMUX_OK;
}

// On success the unit receives packet and byte counts. On lack of room these are not updated,
// though the buffer may already hold some packets.
uint32_t RTPMUX_Process(void* h, RtpPackUnit* u) {
  if (h == nullptr || u == nullptr) return RTPMUX_E_HANDLE;
  RtpPackContext* c = Ctx(h);
  const RtpPackParam& p = c->para;
  c->ts = u->dwTimeStamp;
  c->jpeg_sent = 0;
  c->jpeg_tables = 0;
  c->jpeg_parsed = 0;
  // A failed call leaves the counters as they were.
  const RtpPackContext saved = *c;
  Writer w{c, u};
  const uint8_t* d = u->pData;
  uint32_t n = u->dwLen;
  // An index out of range falls back to stream 0.
  const uint32_t idx = u->dwStreamIndex < RTPMUX_MAX_STREAMS ? u->dwStreamIndex : 0;
  const bool video = u->dwFrameKind <= 3 && u->dwFrameKind != 2;
  const uint32_t nvideo = (p.dwStreamFlags & RTPMUX_STREAM_VIDEO) ? StreamCount(p.dwVideoStreamCount) : 0;
  const uint32_t audio_present = (p.dwStreamFlags & RTPMUX_STREAM_AUDIO) ? 1 : 0;

  // 1. Descriptor packets before key frames (or, without video, before the
  // first audio frame and every 2 s of audio).
  bool due = false;
  if (nvideo != 0) {
    due = video && u->dwKey && u->dwFirstUnit && u->dwUnitStart && p.dwExtension;
    if (video) c->last_ts[0][idx] = c->ts;
  } else if (u->dwFrameKind == 4) {
    uint32_t& last = c->last_ts[1][idx];
    if (last == 0xFFFFFFFFu) {
      due = true;
    } else if (idx == 0) {
      // Only stream 0 advances the sum, so parallel streams do not shorten the interval. The
      // unsigned difference survives a timestamp wrap. Frames of 1920 ticks make it due at the
      // 94th step, 180480.
      c->audio_acc += c->ts - last;
      if (c->audio_acc > kAudioDescriptorEvery) due = true;
    }
    if (due) c->audio_acc = 0;
    last = c->ts;
  }
  // The caller can ask for descriptors at any unit, provided extensions are enabled.
  if (u->dwDescriptors && p.dwExtension) due = true;
  if (due) WriteDescriptorPackets(&w, nvideo, audio_present);

  if (!w.failed) {
    if (u->dwFrameKind == 5) {
      WritePrivate(&w, d, n);
    } else {
      uint32_t st, pt;
      uint32_t* seq;
      uint32_t ssrc;
      if (u->dwFrameKind == 4) {
        st = p.dwAudioStreamType;
        pt = p.dwAudioPt;
        seq = &c->audio_seq[idx];
        ssrc = p.dwAudioSsrc[idx];
      } else {
        st = p.dwVideoStreamType;
        pt = p.dwVideoPt;
        seq = &c->video_seq[idx];
        ssrc = p.dwVideoSsrc[idx];
      }
      uint32_t cut = 0;
      if (st == 0xB1 && u->dwJpeg && u->abyJpeg[5] <= 127 && c->jpeg_sent == 0 && !c->jpeg_parsed) {
        // Q below 128: the receiver rebuilds the headers; they are dropped.
        if (n < 3) {
          *c = saved;
          return 0;
        }
        uint32_t restart = 0;
        for (uint32_t i = 0; i + 5 < n; ++i) {
          if (d[i] != 0xFF) continue;
          if (d[i + 1] == 0xDD && i + 5 < n) restart = d[i + 5];
          if (d[i + 1] == 0xDA) {
            // First byte behind the scan header: marker at 600 with length 12 gives 614. A result
            // past the end means nothing is cut.
            cut = i + 2 + vt::LoadBE16(d + i + 2);
            if (cut > n) cut = 0;
            break;
          }
        }
        // Stored even when 0, so an interval from an earlier frame does not carry over.
        c->jpeg_restart = restart;
        c->jpeg_parsed = 1;
      }
      if (st == 0x0F) {
        // Only a real ADTS header is cut: 7 bytes, 9 with its CRC.
        vt::AdtsHeader adts;
        // Cut before packetizing, so the AU header's size counts the raw AAC data alone.
        if (vt::ReadAdtsHeader(d, n, &adts)) cut = adts.protection_absent ? 7 : 9;
        if (cut > n) cut = n;
      }
      WriteMedia(&w, st, pt, seq, ssrc, d + cut, n - cut);
    }
  }
  if (w.failed) {
    *c = saved;
    return RTPMUX_E_ROOM;
  }
  u->dwPackets = w.packets;
  u->dwWritten = w.written;
  return RTPMUX_OK;
}

// Walks the JPEG segments and returns the offset of the first scan byte, or 0 if there is no scan
// header, a segment overruns the data or there are more than 4 tables. Tables and count may then
// be partly filled, so the caller must test the result first.
uint32_t rtpmux_parse_jpeg_header(const uint8_t* d, uint32_t n, uint8_t* tables, uint32_t* count,
                                  uint32_t* restart) {
  *count = 0;
  *restart = 0;
  uint32_t i = 0;
  while (i + 1 < n) {
    if (d[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t m = d[i + 1];
    if (m == 0xDA) {
      if (i + 4 > n) return 0;
      const uint32_t end = i + 2 + vt::LoadBE16(d + i + 2);
      return end <= n ? end : 0;
    }
    // These segments are stepped over by their length, so an 0xFF inside them is not taken for a
    // marker.
    if (m == 0xC0 || m == 0xC4 || m == 0xDB || m == 0xDD || m == 0xE0 || m == 0xEF || m == 0xFE) {
      if (i + 4 > n) return 0;
      const uint32_t len = vt::LoadBE16(d + i + 2);
      if (len < 2 || i + 2 + len > n) return 0;
      if (m == 0xDB) {
        // A table takes 65 bytes, one for precision and id and 64 values: length 132 holds two.
        // They are stored in order of appearance, across several segments too.
        for (uint32_t t = 0; t < len / 65; ++t) {
          if (*count == 4) return 0;
          std::memcpy(tables + 64 * *count, d + i + 4 + 1 + 65 * t, 64);
          ++*count;
        }
      } else if (m == 0xDD && len >= 4) {
        *restart = vt::LoadBE16(d + i + 4);
      }
      i += 2 + len;
      continue;
    }
    ++i;
  }
  return 0;
}

}  // extern "C"
