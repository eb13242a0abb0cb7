/*
 * Cuts elementary frames into PES packets and those into 188-byte transport packets, all written
 * into the caller's buffer. TSMux_Process decides whether PAT and PMT lead the piece, builds a PES
 * header per round and hands header and payload to tsmux_write_pes_packets, which moves the shared
 * fill offset on. The context that TSMux_Create places in caller memory keeps what must last
 * between calls: continuity counters, table version, PCR PID and descriptors rendered in advance
 * by Apply. TSMux_GetMemSize gives the size to provide, and TSMux_Create must succeed before
 * TSMux_SetPara or TSMux_Process is called.
 */
#include "ts_mux.h"

#include <cstring>
#include <new>

#include "bitstream/byte_io.h"
#include "bitstream/crc32.h"

namespace {

constexpr uint32_t kNoTime = 0xFFFFFFFFu;
// At 45 kHz, 90000 ticks are two seconds, so the tables repeat once more than two seconds have
// passed.
constexpr uint32_t kTableTicks = 90001;  // tables of streams without video
constexpr uint32_t kMinPacketSize = 256;
// The length field counts only the bytes behind it, six fewer than the packet has: 65540 - 6 =
// 65534 still fits 16 bits.
constexpr uint32_t kMaxBoundedPes = 65540;  // PES_packet_length stays 16-bit

// State of one PID. dwCc must run on across calls, because receivers take a jump in the counter
// for lost packets; bPcrDue is set anew by each TSMux_Process call and cleared after its first PES
// packet.
struct TsStream {
  uint32_t dwPid;
  uint32_t dwType;
  uint32_t dwCc;
  uint8_t byId;
  uint8_t bPcrDue;
  uint8_t byRes[2];
};

struct TsMuxContext {
  uint32_t dwProgram;
  uint32_t dwPmtPid;
  uint32_t dwVersion;
  uint32_t dwPcrPid;
  uint32_t dwPatCc, dwPmtCc;
  uint32_t dwStreamFlags;
  uint32_t dwPacketSize;
  uint32_t dwDescMask;
  uint32_t dwEncryptFlag;
  uint32_t bClip;
  uint32_t bWholeFrame;
  TsStream stVideo, stAudio, stPrivate;
  uint8_t byTrackDesc[MUX_DESC_TRACK_LEN];
  uint8_t byVideoDesc[MUX_DESC_VIDEO_LEN];
  uint8_t byAudioDesc[MUX_DESC_AUDIO_LEN];
  uint8_t byClipDesc[MUX_DESC_CLIP_LEN];
  uint32_t dwLastTables;  // time of the last tables without video
};

// Takes over the parameters for TSMux_Create and TSMux_SetPara. Descriptors that don't depend on a
// frame are rendered here once, so WritePmt only copies them. The PIDs must be set before, as the
// PCR PID is picked from them.
void Apply(TsMuxContext* c, const TsMuxPara* p) {
  c->dwStreamFlags = p->dwStreamFlags;
  uint32_t size = p->dwPacketSize < kMinPacketSize ? kMinPacketSize : p->dwPacketSize;
  c->dwPacketSize = size;
  c->dwDescMask = p->dwDescMask;
  c->dwEncryptFlag = p->dwEncryptFlag;
  c->bClip = p->dwClipFlag != 0;
  c->stVideo.dwType = p->dwVideoStreamType;
  c->stAudio.dwType = p->dwAudioStreamType;
  c->stPrivate.dwType = p->dwPrivateStreamType;
  // Later tests overwrite earlier ones, so the PCR PID is the video's if there is video, else the
  // audio's, else the private stream's.
  if (p->dwStreamFlags & TSMUX_STREAM_PRIVATE) c->dwPcrPid = c->stPrivate.dwPid;
  if (p->dwStreamFlags & TSMUX_STREAM_AUDIO) {
    c->dwPcrPid = c->stAudio.dwPid;
    if (p->dwDescMask & TSMUX_DESC_AUDIO)
      tsmux_write_audio_descriptor(c->byAudioDesc, p->dwAudioValue, p->dwAudioChannelsMinus1,
                                   p->dwAudioSampleRate, p->dwAudioBitRate);
  }
  if (p->dwStreamFlags & TSMUX_STREAM_VIDEO) {
    c->dwPcrPid = c->stVideo.dwPid;
    if (p->dwDescMask & TSMUX_DESC_VIDEO) tsmux_write_video_descriptor(c->byVideoDesc, &p->stVideo);
    if (c->bClip) tsmux_write_clip_descriptor(c->byClipDesc, p->stVideo.dwClip);
  }
  if (p->dwDescMask & TSMUX_DESC_TRACK) tsmux_write_track_descriptor(c->byTrackDesc, p->byTrackInfo);
}

// Returns the position behind the 4-byte header. The counter advances on each call because each
// packet made here carries payload (bit 0x10).
uint8_t* PacketHead(uint8_t* q, uint32_t pid, bool start, uint32_t* cc, bool adaptation) {
  q[0] = 0x47;
  q[1] = static_cast<uint8_t>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  q[2] = static_cast<uint8_t>(pid);
  q[3] = static_cast<uint8_t>(0x10 | (adaptation ? 0x20 : 0) | (*cc & 0x0F));
  *cc = (*cc + 1) & 0x0F;
  return q + 4;
}

// Fills a whole packet: 4 header bytes, 167 of adaptation field, 1 pointer byte and a 16-byte
// section make 188. The stuffing puts the section at the packet's end.
void WritePat(TsMuxContext* c, uint8_t* q) {
  uint8_t* p = PacketHead(q, 0, true, &c->dwPatCc, true);
  p[0] = 166;
  p[1] = 0;
  std::memset(p + 2, 0xFF, 165);
  p += 167;
  *p++ = 0;  // pointer_field
  uint8_t* s = p;
  s[0] = 0x00;
  s[1] = 0xB0;
  s[2] = 0x0D;
  s[3] = 0x00;
  s[4] = 0x01;
  s[5] = static_cast<uint8_t>(0xC1 | ((c->dwVersion & 0x1F) << 1));
  s[6] = 0;
  s[7] = 0;
  vt::StoreBE16(s + 8, static_cast<uint16_t>(c->dwProgram));
  s[10] = static_cast<uint8_t>(0xE0 | ((c->dwPmtPid >> 8) & 0x1F));
  s[11] = static_cast<uint8_t>(c->dwPmtPid);
  vt::StoreBE32(s + 12, vt::Crc32Mpeg2(s, 12));
}

// Must add up exactly what WritePmt writes, since the stuffing is sized from it before the section
// exists. The 16 are 12 bytes up to the program descriptors plus the CRC; video and audio without
// descriptors give 16 + 5 + 5 = 26.
uint32_t PmtSectionLength(const TsMuxContext* c) {
  uint32_t s = 16;
  if (c->dwDescMask & TSMUX_DESC_BASIC) s += MUX_DESC_BASIC_LEN;
  if (c->dwDescMask & TSMUX_DESC_TRACK) s += MUX_DESC_TRACK_LEN;
  if (c->dwStreamFlags & TSMUX_STREAM_VIDEO) {
    s += 5;
    if (c->dwDescMask & TSMUX_DESC_VIDEO) s += MUX_DESC_VIDEO_LEN;
    if (c->bClip) s += MUX_DESC_CLIP_LEN;
  }
  if (c->dwStreamFlags & TSMUX_STREAM_AUDIO) {
    s += 5;
    if (c->dwDescMask & TSMUX_DESC_AUDIO) s += MUX_DESC_AUDIO_LEN;
  }
  if (c->dwStreamFlags & TSMUX_STREAM_PRIVATE) s += 5;
  return s;
}

uint8_t* EsEntry(uint8_t* s, const TsStream& st, uint32_t info_len) {
  s[0] = static_cast<uint8_t>(st.dwType);
  s[1] = static_cast<uint8_t>(0xE0 | ((st.dwPid >> 8) & 0x1F));
  s[2] = static_cast<uint8_t>(st.dwPid);
  s[3] = static_cast<uint8_t>(0xF0 | ((info_len >> 8) & 0x0F));
  s[4] = static_cast<uint8_t>(info_len);
  return s + 5;
}

// The section ends the packet: 1 + (182 - S) bytes of adaptation field, the pointer byte and S
// section bytes fill 184. S = 26 gives a field length of 156 with 155 stuffing bytes. S must not
// pass 181, or the unsigned stuffing length wraps.
void WritePmt(TsMuxContext* c, const TsMuxFrame* f, uint8_t* q) {
  const uint32_t S = PmtSectionLength(c);
  uint8_t* p = PacketHead(q, c->dwPmtPid, true, &c->dwPmtCc, true);
  p[0] = static_cast<uint8_t>(182 - S);
  p[1] = 0;
  std::memset(p + 2, 0xFF, 181 - S);
  p += 183 - S;
  *p++ = 0;  // pointer_field
  uint8_t* s = p;
  s[0] = 0x02;
  s[1] = static_cast<uint8_t>(0xB0 | (((S - 3) >> 8) & 0x03));
  s[2] = static_cast<uint8_t>(S - 3);
  vt::StoreBE16(s + 3, static_cast<uint16_t>(c->dwProgram));
  s[5] = static_cast<uint8_t>(0xC1 | ((c->dwVersion & 0x1F) << 1));
  // In whole-frame mode the next pair of tables gets a new version. The step comes after s[5] is
  // written, and WritePat ran before, so the PAT and PMT of one pair agree.
  if (c->bWholeFrame) c->dwVersion = (c->dwVersion + 1) & 0x1F;
  s[6] = 0;
  s[7] = 0;
  s[8] = static_cast<uint8_t>(0xE0 | ((c->dwPcrPid >> 8) & 0x1F));
  s[9] = static_cast<uint8_t>(c->dwPcrPid);
  uint32_t pil = ((c->dwDescMask & TSMUX_DESC_BASIC) ? MUX_DESC_BASIC_LEN : 0) +
                 ((c->dwDescMask & TSMUX_DESC_TRACK) ? MUX_DESC_TRACK_LEN : 0);
  s[10] = static_cast<uint8_t>(0xF0 | ((pil >> 8) & 0x0F));
  s[11] = static_cast<uint8_t>(pil);
  uint8_t* d = s + 12;
  // Built for each PMT because it holds the frame's time. The returned length has to equal
  // MUX_DESC_BASIC_LEN, which PmtSectionLength and pil have already counted.
  if (c->dwDescMask & TSMUX_DESC_BASIC)
    d += tsmux_write_basic_descriptor(d, f->dwCompanyMark, &f->stTime, f->dwStreamKind);
  if (c->dwDescMask & TSMUX_DESC_TRACK) {
    std::memcpy(d, c->byTrackDesc, MUX_DESC_TRACK_LEN);
    d += MUX_DESC_TRACK_LEN;
  }
  if (c->dwStreamFlags & TSMUX_STREAM_VIDEO) {
    uint32_t vd = (c->dwDescMask & TSMUX_DESC_VIDEO) ? MUX_DESC_VIDEO_LEN : 0;
    uint32_t cd = c->bClip ? MUX_DESC_CLIP_LEN : 0;
    d = EsEntry(d, c->stVideo, vd + cd);
    std::memcpy(d, c->byVideoDesc, vd);
    d += vd;
    std::memcpy(d, c->byClipDesc, cd);
    d += cd;
  }
  if (c->dwStreamFlags & TSMUX_STREAM_AUDIO) {
    uint32_t ad = (c->dwDescMask & TSMUX_DESC_AUDIO) ? MUX_DESC_AUDIO_LEN : 0;
    d = EsEntry(d, c->stAudio, ad);
    std::memcpy(d, c->byAudioDesc, ad);
    d += ad;
  }
  if (c->dwStreamFlags & TSMUX_STREAM_PRIVATE) d = EsEntry(d, c->stPrivate, 0);
  vt::StoreBE32(d, vt::Crc32Mpeg2(s, static_cast<size_t>(d - s)));
}

// Bytes of one PES packet: its header, then payload from the piece.
struct PesSource {
  const uint8_t* hdr;
  uint32_t hdr_len;
  const uint8_t* data;
  uint32_t pos = 0;
  uint32_t total() const { return hdr_len + data_len; }
  uint32_t data_len;
  uint32_t left() const { return total() - pos; }
  // Hands out the next n bytes as if header and payload were one run, so a packet may span both.
  // The caller keeps n within left(); no bound is checked here.
  uint8_t* Copy(uint8_t* q, uint32_t n) {
    if (pos < hdr_len) {
      uint32_t h = hdr_len - pos < n ? hdr_len - pos : n;
      std::memcpy(q, hdr + pos, h);
      q += h;
      pos += h;
      n -= h;
    }
    if (n) {
      std::memcpy(q, data + (pos - hdr_len), n);
      q += n;
      pos += n;
    }
    return q;
  }
};

// Adaptation field of flags 0 and `stuff` stuffing bytes (the first 0xFE
// when asked).
uint8_t* PlainField(uint8_t* p, uint32_t stuff, bool fe_first) {
  // The length byte does not count itself, so the field takes 2 + stuff bytes; stuffing of 182 -
  // pay thus leaves exactly pay bytes of the 184.
  p[0] = static_cast<uint8_t>(1 + stuff);
  p[1] = 0;
  if (stuff) {
    std::memset(p + 2, 0xFF, stuff);
    if (fe_first) p[2] = 0xFE;
  }
  return p + 2 + stuff;
}

}  // namespace

extern "C" {

uint32_t tsmux_write_basic_descriptor(uint8_t* p, uint32_t dwCompanyMark, const MuxAbsTime* t,
                                      uint32_t dwStreamKind) {
  return mux_write_basic_descriptor(p, MUX_DESC_TS, dwCompanyMark, 256, t, 0, dwStreamKind);
}

uint32_t tsmux_write_track_descriptor(uint8_t* p, const uint8_t* pInfo16) {
  return psmux_write_track_descriptor(p, pInfo16);
}

uint32_t tsmux_write_video_descriptor(uint8_t* p, const PsMuxTrackPara* v) {
  return mux_write_video_descriptor(p, MUX_DESC_TS, v, 0, nullptr);
}

uint32_t tsmux_write_audio_descriptor(uint8_t* p, uint32_t dwAudioValue,
                                      uint32_t dwChannelsMinus1, uint32_t dwSampleRate,
                                      uint32_t dwBitRate) {
  return mux_write_audio_descriptor(p, MUX_DESC_TS, dwAudioValue, dwChannelsMinus1, dwSampleRate,
                                    dwBitRate, 0);
}

uint32_t tsmux_write_clip_descriptor(uint8_t* p, const uint32_t* c) {
  return psmux_write_clip_descriptor(p, c);
}

uint32_t tsmux_write_pes_packets(void* hHandle, TsMuxFrame* f, const uint8_t* pHdr,
                                 uint32_t dwHdrLen, const uint8_t* pPayload, uint32_t dwPayloadLen,
                                 int bFirstOfCall, int bEnds, int bPcr, uint32_t* pdwFill) {
  // Each round writes one packet. With bEnds, the last packet must hold at least one stuffing
  // byte, the first of them 0xFE, so the cases below push bytes into a further packet where the
  // rest would leave no room for it.
  auto* c = static_cast<TsMuxContext*>(hHandle);
  TsStream* st = f->dwKind <= 3 ? &c->stVideo : (f->dwKind == 4 ? &c->stAudio : &c->stPrivate);
  PesSource src{pHdr, dwHdrLen, pPayload, 0, dwPayloadLen};
  bool first_packet = true;
  while (src.left()) {
    if (uint64_t(*pdwFill) + TSMUX_PACKET > f->dwOutCap) return TSMUX_E_ROOM;
    uint8_t* q = f->pOut + *pdwFill;
    const uint32_t B = src.left();
    const bool pusi = first_packet;
    if (first_packet && bFirstOfCall) {
      const bool pcr = bPcr != 0;
      uint8_t flags = static_cast<uint8_t>((pcr ? 0x10 : 0) | 0x02);
      if (f->bKey) flags |= 0x40 | (bEnds ? 0 : 0x20);
      const uint32_t R = 184 - 2 - (pcr ? 6 : 0) - 5;
      uint32_t pay, stuff;
      bool fe = false;
      if (!bEnds) {
        pay = B < R ? B : R;
        stuff = R - pay;
      } else if (B < R) {
        pay = B;
        stuff = R - B;
        fe = true;
      } else if (B == R) {
        // An exact fit has no room for the 0xFE byte, so one payload byte moves on to the next
        // packet: with a PCR, 171 bytes split into 170 and 1.
        pay = R - 1;
        stuff = 1;
      } else {
        pay = R;
        stuff = 0;
      }
      uint8_t* p = PacketHead(q, st->dwPid, pusi, &st->dwCc, true);
      p[0] = static_cast<uint8_t>(1 + (pcr ? 6 : 0) + 1 + 4 + stuff);
      p[1] = flags;
      p += 2;
      if (pcr) {
        // The PCR base runs at 90 kHz, twice the input clock, and needs 33 bits, hence the 64-bit
        // product. 45000 becomes 90000, written as 00 00 AF C8 7E; the extension stays 0.
        uint64_t base = 2ull * f->dwPcr;
        p[0] = static_cast<uint8_t>(base >> 25);
        p[1] = static_cast<uint8_t>(base >> 17);
        p[2] = static_cast<uint8_t>(base >> 9);
        p[3] = static_cast<uint8_t>(base >> 1);
        p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
        p[5] = 0x00;
        p += 6;
      }
      p[0] = 4;
      vt::StoreBE32(p + 1, f->dwFrameNum);
      p += 5;
      if (stuff) {
        std::memset(p, 0xFF, stuff);
        if (fe) p[0] = 0xFE;
        p += stuff;
      }
      src.Copy(p, pay);
    } else if (!bEnds) {
      if (B >= 184) {
        src.Copy(PacketHead(q, st->dwPid, pusi, &st->dwCc, false), 184);
      } else {
        uint32_t pay = B < 182 ? B : 182;
        uint8_t* p = PacketHead(q, st->dwPid, pusi, &st->dwCc, true);
        src.Copy(PlainField(p, 182 - pay, false), pay);
      }
    } else {
      // From 185 up, a full packet still leaves a byte for the closing one. 183 and 184 bytes send
      // 182 and leave 1 or 2; 182 bytes send 181 beside one 0xFF and leave 1.
      if (B >= 185) {
        src.Copy(PacketHead(q, st->dwPid, pusi, &st->dwCc, false), 184);
      } else if (B <= 181) {
        uint8_t* p = PacketHead(q, st->dwPid, pusi, &st->dwCc, true);
        src.Copy(PlainField(p, 182 - B, true), B);
      } else if (B == 182) {
        uint8_t* p = PacketHead(q, st->dwPid, pusi, &st->dwCc, true);
        src.Copy(PlainField(p, 1, false), 181);
      } else {
        uint8_t* p = PacketHead(q, st->dwPid, pusi, &st->dwCc, true);
        src.Copy(PlainField(p, 0, false), 182);
      }
    }
    *pdwFill += TSMUX_PACKET;
    first_packet = false;
  }
  return TSMUX_OK;
}

uint32_t TSMux_GetMemSize(TsMuxCreate* pstCreate) {
  if (!pstCreate) return TSMUX_E_NULL;
  pstCreate->dwSize = sizeof(TsMuxContext);
  return TSMUX_OK;
}

uint32_t TSMux_Create(TsMuxCreate* pstCreate, void** phHandle) {
  if (!pstCreate || !phHandle || !pstCreate->pMem) return TSMUX_E_NULL;
  if (pstCreate->dwSize < sizeof(TsMuxContext)) return TSMUX_E_CAPACITY;
  if (!(pstCreate->stPara.dwStreamFlags & 7)) return TSMUX_E_STREAMS;
  // Value-initialisation zeroes the counters and descriptors. pMem must be aligned for the context
  // and stay valid as long as the handle is used.
  auto* c = new (pstCreate->pMem) TsMuxContext();
  c->dwProgram = 1;
  c->dwPmtPid = TSMUX_PMT_PID;
  c->dwVersion = 0;
  c->stVideo.dwPid = TSMUX_VIDEO_PID;
  c->stVideo.byId = 0xE0;
  c->stAudio.dwPid = TSMUX_AUDIO_PID;
  c->stAudio.byId = 0xC0;
  c->stPrivate.dwPid = TSMUX_PRIVATE_PID;
  c->stPrivate.byId = 0xBD;
  c->bWholeFrame = pstCreate->bWholeFrame != 0;
  c->dwLastTables = kNoTime;
  Apply(c, &pstCreate->stPara);
  *phHandle = c;
  return TSMUX_OK;
}

uint32_t TSMux_SetPara(void* hHandle, const TsMuxPara* pstPara) {
  if (!hHandle || !pstPara) return TSMUX_E_NULL;
  auto* c = static_cast<TsMuxContext*>(hHandle);
  // The new version tells receivers that the tables changed; it goes out with the next tables.
  // PIDs and counters carry on.
  c->dwVersion = (c->dwVersion + 1) & 0x1F;
  Apply(c, pstPara);
  return TSMUX_OK;
}

uint32_t TSMux_Process(void* hHandle, TsMuxFrame* f) {
  if (!hHandle || !f || !f->pOut) return TSMUX_E_NULL;
  auto* c = static_cast<TsMuxContext*>(hHandle);
  f->dwConsumed = 0;
  if (f->dwKind > 5) return TSMUX_E_KIND;
  if (!f->pData || f->dwDataLen == 0) return TSMUX_EMPTY;
  const bool has_video = (c->dwStreamFlags & TSMUX_STREAM_VIDEO) != 0;
  TsStream* st;
  bool clock_stream;  // paces the tables when there is no video
  if (f->dwKind <= 3) {
    st = &c->stVideo;
    st->bPcrDue = 1;
    clock_stream = false;
  } else if (f->dwKind == 4) {
    st = &c->stAudio;
    st->bPcrDue = !has_video;
    clock_stream = true;
  } else {
    st = &c->stPrivate;
    st->bPcrDue = 0;
    clock_stream = !(c->dwStreamFlags & TSMUX_STREAM_AUDIO);
  }
  bool tables = f->bKey && f->bFirstPiece;
  if (!has_video && f->bFirstPiece) {
    // The unsigned difference stays right across a PTS wrap; a PTS slightly before the last tables
    // gives a huge difference and so brings new tables.
    if (c->dwLastTables == kNoTime ||
        (clock_stream && f->dwPts - c->dwLastTables >= kTableTicks))
      tables = true;
  }
  // Checked before a byte is written or a counter advanced: two tables and one media packet take 3
  // * 188 = 564 bytes.
  if (tables && f->dwOutCap < TSMUX_TABLES_MIN_CAP) return TSMUX_E_CAPACITY;

  uint8_t* const out = f->pOut;
  uint32_t fill = 0;
  if (tables) {
    WritePat(c, out);
    WritePmt(c, f, out + TSMUX_PACKET);
    fill = 2 * TSMUX_PACKET;
    if (!has_video) c->dwLastTables = f->dwPts;
  }

  uint32_t psize = c->dwPacketSize;
  // Only video in whole-frame mode goes without a length, which MPEG-2 allows for video PES
  // packets in a transport stream.
  bool bounded = !(c->bWholeFrame && st == &c->stVideo);
  if (bounded && psize > kMaxBoundedPes) psize = kMaxBoundedPes;

  const uint8_t* data = f->pData;
  uint32_t left = f->dwDataLen;
  bool first_pes = true;
  while (left) {
    // A decode time goes beside the presentation time only where they differ.
    const bool dts = first_pes && f->bDts && f->dwDts != f->dwPts;
    const uint32_t T = first_pes ? (dts ? 10 : 5) : 0;
    uint32_t payload, tail;
    bool ends;
    if (uint64_t(left) + T + 12 <= psize) {
      payload = left;
      // Pads the PES packet to a multiple of 4 and keeps tail between 1 and 4, since its last byte
      // holds the flag. 100 bytes with a PTS: 114 % 4 = 2, so tail is 2 and the packet 116 bytes.
      tail = 4 - ((left + T + 9) % 4);
      ends = true;
    } else {
      tail = 4 - ((T + 1) % 4);
      payload = psize - (T + tail) - 9;
      ends = false;
    }
    const uint32_t H = T + tail;
    uint8_t hdr[9 + 10 + 4];
    hdr[0] = 0x00;
    hdr[1] = 0x00;
    hdr[2] = 0x01;
    hdr[3] = st->byId;
    // Counts hdr[6] to hdr[8], the header data and the payload: the 100 bytes above give 100 + 7 +
    // 3 = 110, six less than 116.
    uint32_t pes_len = bounded ? payload + H + 3 : 0;
    vt::StoreBE16(hdr + 4, static_cast<uint16_t>(pes_len));
    uint8_t flag = mux_pes_flag_byte(first_pes, ends, 0);
    bool align = (flag & 0x02) == 0;
    hdr[6] = static_cast<uint8_t>(0x80 | ((f->dwScramble & 3) << 4) | ((f->dwKind != 0) << 3) |
                                  (align << 2));
    hdr[7] = dts ? 0xC0 : (T ? 0x80 : 0x00);
    hdr[8] = static_cast<uint8_t>(H);
    uint8_t* h = hdr + 9;
    if (T) {
      mux_write_pes_time(h, dts ? 3 : 2, f->dwPts);
      h += 5;
    }
    if (dts) {
      mux_write_pes_time(h, 1, f->dwDts);
      h += 5;
    }
    std::memset(h, 0xFF, tail - 1);
    h[tail - 1] = flag;

    uint32_t r = tsmux_write_pes_packets(hHandle, f, hdr, 9 + H, data, payload, first_pes, ends,
                                         first_pes && st->bPcrDue, &fill);
    // On failure dwOutFill keeps its old value, while dwConsumed counts the PES packets finished
    // before.
    if (r != TSMUX_OK) return r;
    st->bPcrDue = 0;
    data += payload;
    left -= payload;
    f->dwConsumed += payload;
    first_pes = false;
    // dwConsumed tells the caller where to go on. The next call treats its PES packet as a first
    // one again, with time stamp and frame number; a zero bFirstPiece keeps the tables out.
    if (f->bOnePes) break;
  }
  f->dwOutFill = fill;
  return TSMUX_OK;
}

}  // extern "C"
