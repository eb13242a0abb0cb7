/*
 * Wraps encoded video, audio and private pieces into an MPEG program stream inside a buffer the
 * caller owns. Creation places one context in caller memory, and the parameter call prepares
 * descriptors there that later stream maps copy. Each process call decides which headers precede
 * the data, proves that they and the first PES packet fit, writes them, then loops through
 * planning, header writing and payload copying. The frame structure carries progress back through
 * its consumed and fill counts, so a piece can be continued over several calls. Clocks, the map
 * version and the state of a split private piece live in the context between calls.
 */
#include "ps_mux.h"

#include <cstring>
#include <new>

#include "bitstream/byte_io.h"
#include "bitstream/crc32.h"

namespace {

constexpr uint32_t kSlots = 2 * PSMUX_MAX_TRACKS;  // video tracks, then audio tracks
// Marks a clock that has not seen a frame yet; zero cannot serve, because it is a valid time.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;
// Presentation times are 45 kHz ticks (they are doubled when written), so this is one tick more
// than two seconds.
constexpr uint32_t kAudioMapTicks = 90001;
constexpr uint32_t kPackHeaderLen = 20;
constexpr uint32_t kSystemHeaderLen = 24;
constexpr uint32_t kPrivateHeadLen = 12;
// Keeps the PES limit at 244 or more. The largest header, 9 bytes plus 10 of time, 18 of VZ unit
// and 5 of stuffing, still leaves payload, so the subtraction in PlanPes cannot wrap.
constexpr uint32_t kMinPacketSize = 256;

const uint8_t kSystemHeader[kSystemHeaderLen] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0x7D,
                                                 0x03, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0x80, 0xC0,
                                                 0xC0, 0x08, 0xBD, 0xE0, 0x80, 0xBF, 0xE0, 0x80};

struct PsMuxContext {
  uint32_t dwStreamFlags;
  uint32_t dwMuxRate;
  // A multiple of 4 that bounds a packet without its repeated private head.
  uint32_t dwPesLimit;
  uint32_t dwDescMask;
  uint32_t bAudioOnly, bFrameNum, dwEncryptFlag, bSingleTrackDesc;
  uint32_t dwMfiVersion;
  uint32_t dwVideoCount, dwAudioCount;
  uint32_t bNoSystemHeader, bTimeSync;
  uint32_t dwAudioStreamType, dwPrivateStreamType;
  uint32_t dwVideoStreamType[PSMUX_MAX_TRACKS];
  uint32_t bTrackDesc[PSMUX_MAX_TRACKS];
  uint32_t bClip;
  uint32_t dwBasicVersion;
  uint32_t dwMapVersion;
  // Prepared descriptors.
  uint8_t byProgTrackDesc[MUX_DESC_TRACK_LEN];
  uint8_t byTrackDesc[PSMUX_MAX_TRACKS][MUX_DESC_TRACK_LEN];
  uint8_t byVideoDesc[PSMUX_MAX_TRACKS][MUX_DESC_VIDEO_LEN];
  // Survives later parameter calls, so a track whose new scan field is zero keeps the scan bits it
  // had.
  uint8_t byScanKeep[PSMUX_MAX_TRACKS];
  uint8_t byAudioDesc[MUX_DESC_AUDIO_LEN];
  uint8_t byClipDesc[MUX_DESC_CLIP_LEN];
  uint8_t byTimingDesc[MUX_DESC_TIMING_LEN];
  // Stream clocks.
  uint32_t dwLatest[kSlots];
  // Ticks of audio track 0 since the last map; used in audio-only streams.
  uint32_t dwAudioAcc;
  uint32_t dwFirstTrackTime;
  // Private piece state.
  uint8_t byPrivHead[kPrivateHeadLen];
  uint32_t dwPrivHeadLen;
  uint32_t bCut;          // the piece is carried as self-contained units
  uint32_t dwCutIndex;    // units written so far
  uint32_t dwCutRoom;     // room each further call is planned with
};

// A count of zero is taken as one track.
inline uint32_t Count16(uint32_t n) { return n == 0 ? 1 : n; }

// Bytes that, followed by the zero byte in front of the next start code,
// would form 00 00 01 inside the pack stuffing.
bool FrameNumberMimicsStartCode(uint32_t n) {
  // The bytes before the number are 0xFF, so only these two positions matter. 300 is stored as 00
  // 00 01 2C and is caught by the second test, as is every number from 256 to 511.
  return (n & 0xFFFFFF) == 1 || (n >> 8) == 1;
}

void WritePackHeader(const PsMuxContext* c, uint8_t* p, uint32_t dwScr, uint32_t dwFrameNum) {
  uint64_t base = 2ull * dwScr;
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x01;
  p[3] = 0xBA;
  // The 33-bit clock is cut into 3, 15 and 15 bits with a marker bit after each group. A time of
  // 45000 becomes base 90000 and gives 44 00 16 FC 84, then 01 for a zero extension.
  p[4] = static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
  p[5] = static_cast<uint8_t>(base >> 20);
  p[6] = static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03));
  p[7] = static_cast<uint8_t>(base >> 5);
  p[8] = static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04);
  p[9] = 0x01;
  uint32_t rate = c->dwMuxRate & 0x3FFFFF;
  p[10] = static_cast<uint8_t>(rate >> 14);
  p[11] = static_cast<uint8_t>(rate >> 6);
  p[12] = static_cast<uint8_t>((rate << 2) | 3);
  // The low three bits announce six stuffing bytes, which bring the header to 20 bytes. The last
  // four of them carry the frame number, or 0xFF when it is disabled or would imitate a start
  // code.
  p[13] = 0xFE;
  p[14] = 0xFF;
  p[15] = 0xFF;
  if (c->bFrameNum && !FrameNumberMimicsStartCode(dwFrameNum))
    vt::StoreBE32(p + 16, dwFrameNum);
  else
    std::memset(p + 16, 0xFF, 4);
}

// One zero among these four bytes suppresses the descriptor. The prefix type is not consulted.
bool EncryptDeclared(const PsMuxContext* c, const PsMuxFrame* f) {
  const MuxEncryptBytes& e = f->stEncrypt;
  return (c->dwDescMask & PSMUX_DESC_ENCRYPT) && e.byAlgorithm && e.byVariant && e.byMode &&
         e.byKeyClass;
}

bool MfiSplice(const PsMuxContext* c, const PsMuxFrame* f) {
  return c->dwMfiVersion != 0 && f->stMfi.wVersion == 2;
}

// Repeats the conditions of WriteMap. A descriptor added in one place must be added in the other,
// or the length fields and the space check no longer match the bytes written.
uint32_t ProgramInfoLength(const PsMuxContext* c, const PsMuxFrame* f) {
  uint32_t n = 0;
  if (c->dwDescMask & PSMUX_DESC_BASIC) n += MUX_DESC_BASIC_LEN;
  // For stream kind 133 the track descriptor moves from the program level to the individual video
  // streams, so it is counted in VideoInfoLength instead.
  if ((c->dwDescMask & PSMUX_DESC_TRACK) && f->dwStreamKind != 133) n += MUX_DESC_TRACK_LEN;
  if (EncryptDeclared(c, f)) n += MUX_DESC_ENCRYPT_LEN;
  return n;
}

uint32_t VideoInfoLength(const PsMuxContext* c, const PsMuxFrame* f, uint32_t t) {
  uint32_t n = 0;
  if (c->dwDescMask & PSMUX_DESC_VIDEO) n += MUX_DESC_VIDEO_LEN;
  if (MfiSplice(c, f)) n += MUX_DESC_SPLICE_LEN;
  if (f->stExtra.dwPresent) n += MUX_DESC_EXTRA_LEN;
  if (c->bClip && (c->dwDescMask & PSMUX_DESC_CLIP)) n += MUX_DESC_CLIP_LEN;
  if (c->dwDescMask & PSMUX_DESC_TIMING) n += MUX_DESC_TIMING_LEN;
  if ((c->dwDescMask & PSMUX_DESC_TRACK) && f->dwStreamKind == 133 && c->bTrackDesc[t])
    n += MUX_DESC_TRACK_LEN;
  return n;
}

// Sums the 10 fixed bytes, program descriptors, the 2-byte stream list length, 4 bytes per stream
// plus its descriptors, and the 4-byte CRC. One video and one audio stream without descriptors
// come to 24.
uint32_t MapLength(const PsMuxContext* c, const PsMuxFrame* f) {
  uint32_t n = 10 + ProgramInfoLength(c, f) + 2;
  if (c->dwStreamFlags & PSMUX_STREAM_VIDEO)
    for (uint32_t t = 0; t < c->dwVideoCount; ++t) n += 4 + VideoInfoLength(c, f, t);
  if (c->dwStreamFlags & PSMUX_STREAM_AUDIO)
    n += c->dwAudioCount * (4 + ((c->dwDescMask & PSMUX_DESC_AUDIO) ? MUX_DESC_AUDIO_LEN : 0));
  if (c->dwStreamFlags & PSMUX_STREAM_PRIVATE) n += 4;
  return n + 4;
}

// Writes the stream map (MapLength bytes) and advances its version.
void WriteMap(PsMuxContext* c, const PsMuxFrame* f, uint8_t* p) {
  uint32_t total = MapLength(c, f);
  uint8_t* q = p;
  q[0] = 0x00;
  q[1] = 0x00;
  q[2] = 0x01;
  q[3] = 0xBC;
  // The length field counts what follows it, so the start code and the field itself, 6 bytes, are
  // left out.
  vt::StoreBE16(q + 4, static_cast<uint16_t>(total - 6));
  q[6] = static_cast<uint8_t>(0xE0 | (c->dwMapVersion & 0x1F));
  // The version has five bits and wraps from 31 to 0. It moves with each map, even if the contents
  // are unchanged.
  c->dwMapVersion = (c->dwMapVersion + 1) & 0x1F;
  q[7] = 0xFF;
  vt::StoreBE16(q + 8, static_cast<uint16_t>(ProgramInfoLength(c, f)));
  q += 10;
  if (c->dwDescMask & PSMUX_DESC_BASIC) {
    uint32_t version = c->dwBasicVersion;
    // Scan bits are read back from the first track's prepared descriptor, so a kept scan value
    // counts too. Scan 1 or 2 turns 256, 257 or 258 into 259.
    uint8_t scan = (c->byVideoDesc[0][12] >> 6) & 3;
    if (scan == 1 || scan == 2) version = (version & 0xFF00) | 3;
    q += psmux_write_basic_descriptor(q, f->dwCompanyMark, version, &f->stTime, c->dwEncryptFlag,
                                      f->dwStreamKind);
  }
  if ((c->dwDescMask & PSMUX_DESC_TRACK) && f->dwStreamKind != 133) {
    std::memcpy(q, c->byProgTrackDesc, MUX_DESC_TRACK_LEN);
    q += MUX_DESC_TRACK_LEN;
  }
  if (EncryptDeclared(c, f)) q += psmux_write_encrypt_descriptor(q, &f->stEncrypt);
  // The stream list length is known only after the loops, so its place is reserved here and filled
  // in below.
  uint8_t* es_len = q;
  q += 2;
  uint8_t* es_start = q;
  if (c->dwStreamFlags & PSMUX_STREAM_VIDEO) {
    for (uint32_t t = 0; t < c->dwVideoCount; ++t) {
      q[0] = static_cast<uint8_t>(c->dwVideoStreamType[t]);
      q[1] = static_cast<uint8_t>(0xE0 + t);
      vt::StoreBE16(q + 2, static_cast<uint16_t>(VideoInfoLength(c, f, t)));
      q += 4;
      if (c->dwDescMask & PSMUX_DESC_VIDEO) {
        std::memcpy(q, c->byVideoDesc[t], MUX_DESC_VIDEO_LEN);
        q += MUX_DESC_VIDEO_LEN;
      }
      if (MfiSplice(c, f)) q += psmux_write_splice_descriptor(q, &f->stMfi);
      if (f->stExtra.dwPresent) q += psmux_write_extra_descriptor(q, &f->stExtra);
      if (c->bClip && (c->dwDescMask & PSMUX_DESC_CLIP)) {
        std::memcpy(q, c->byClipDesc, MUX_DESC_CLIP_LEN);
        q += MUX_DESC_CLIP_LEN;
      }
      if (c->dwDescMask & PSMUX_DESC_TIMING) {
        std::memcpy(q, c->byTimingDesc, MUX_DESC_TIMING_LEN);
        q += MUX_DESC_TIMING_LEN;
      }
      if ((c->dwDescMask & PSMUX_DESC_TRACK) && f->dwStreamKind == 133 && c->bTrackDesc[t]) {
        std::memcpy(q, c->byTrackDesc[t], MUX_DESC_TRACK_LEN);
        q += MUX_DESC_TRACK_LEN;
      }
    }
  }
  if (c->dwStreamFlags & PSMUX_STREAM_AUDIO) {
    for (uint32_t t = 0; t < c->dwAudioCount; ++t) {
      bool desc = (c->dwDescMask & PSMUX_DESC_AUDIO) != 0;
      q[0] = static_cast<uint8_t>(c->dwAudioStreamType);
      q[1] = static_cast<uint8_t>(0xC0 + t);
      q[2] = 0;
      q[3] = desc ? MUX_DESC_AUDIO_LEN : 0;
      q += 4;
      if (desc) {
        std::memcpy(q, c->byAudioDesc, MUX_DESC_AUDIO_LEN);
        q += MUX_DESC_AUDIO_LEN;
      }
    }
  }
  if (c->dwStreamFlags & PSMUX_STREAM_PRIVATE) {
    q[0] = static_cast<uint8_t>(c->dwPrivateStreamType);
    q[1] = 0xBD;
    q[2] = q[3] = 0;
    q += 4;
  }
  vt::StoreBE16(es_len, static_cast<uint16_t>(q - es_start));
  // The checksum runs from the start code to the last stream entry, so the list length must be
  // stored before this line.
  vt::StoreBE32(q, vt::Crc32Mpeg2(p, static_cast<size_t>(q - p)));
}

// Layout of one PES packet.
struct PesPlan {
  uint32_t dwHdl;      // header_data_length
  uint32_t dwTail;     // stuffing, flag byte and MFI bytes
  uint32_t dwV;        // VZ unit bytes
  uint32_t dwM;        // MFI bytes
  uint32_t dwInsert;   // repeated private head of a further unit
  uint32_t dwPayload;  // bytes of the piece
  uint32_t Total() const { return 9 + dwHdl + dwInsert + dwPayload; }
};

// Sizes one packet for bytes_left bytes of the piece within `room` bytes of
// output. False when not even one payload byte (or unit word) fits.
bool PlanPes(const PsMuxContext* c, uint32_t bytes_left, uint32_t v, uint32_t t, uint32_t m,
             bool cut, bool further_unit, uint32_t room, PesPlan* out) {
  PesPlan pl{};
  pl.dwV = v;
  pl.dwM = m;
  pl.dwInsert = (cut && further_unit) ? kPrivateHeadLen : 0;
  // The 11 is the 9-byte PES header plus the smallest tail of 2. MFI bytes are not part of this
  // sum.
  uint64_t L = uint64_t(bytes_left) + v + t + 11;
  // Pads to a multiple of 4. With a 5-byte time field and no VZ or MFI bytes, 100 bytes give L =
  // 116 and tail 2; 101 bytes give L = 117, tail 5 and a packet of 120.
  uint32_t tail = (L % 4 == 0 || L == c->dwPesLimit) ? 2 : 6 - uint32_t(L % 4);
  pl.dwTail = tail + m;
  pl.dwHdl = t + v + pl.dwTail;
  if (L <= c->dwPesLimit)
    pl.dwPayload = bytes_left;
  else
    pl.dwPayload = c->dwPesLimit - pl.dwHdl - 9;
  if (cut) pl.dwPayload &= ~3u;
  uint32_t fixed = 9 + pl.dwHdl + pl.dwInsert;
  if (fixed >= room) return false;
  if (pl.Total() > room) {
    // Shorten to what the output holds; the packet then does not end the
    // piece, and stays a multiple of 4 long.
    pl.dwPayload = room - fixed;
    if (cut)
      pl.dwPayload &= ~3u;
    else
      pl.dwPayload -= pl.Total() % 4 <= pl.dwPayload ? pl.Total() % 4 : 0;
  }
  if (pl.dwPayload == 0 && bytes_left != 0) return false;
  // The first unit has its head rewritten in place, so all 12 head bytes must lie within its
  // payload.
  if (cut && !further_unit && pl.dwPayload < kPrivateHeadLen) return false;
  *out = pl;
  return true;
}

// A decode time goes beside the presentation time only where they differ.
bool HasDts(const PsMuxFrame* f) { return f->bDts && f->dwDts != f->dwPts; }
// Bytes of the time fields of a piece's first packet.
uint32_t TimeFieldLen(const PsMuxFrame* f) { return HasDts(f) ? 10 : 5; }

// Kinds 0 to 3 are video, 4 is audio and 5 is private.
uint32_t MfiClass(uint32_t kind) { return kind <= 3 ? 0 : (kind == 4 ? 1 : 2); }
uint32_t MfiType(uint32_t kind) {
  switch (kind) {
    case 3: return 0;
    case 0: return 2;
    case 5: return 3;
    default: return 1;
  }
}

// Writes everything up to the payload and returns the position behind it. A repeated private head
// is included in the length field, but the caller writes it.
uint8_t* WritePes(const PsMuxContext* c, const PsMuxFrame* f, uint8_t* q, uint8_t id,
                  const PesPlan& pl, bool with_pts, bool first_of_piece, bool ends_piece,
                  uint32_t mfi_flag, const uint8_t* vz) {
  // The data may end with this call while the piece goes on in the next one, so the end marks also
  // need bPieceEnd.
  uint8_t flag = mux_pes_flag_byte(first_of_piece, ends_piece && f->bPieceEnd,
                                   ends_piece && f->bPieceEnd && f->bLastPiece);
  q[0] = 0x00;
  q[1] = 0x00;
  q[2] = 0x01;
  q[3] = id;
  // Counts the bytes after the length field: three header bytes, the optional header, the repeated
  // head and the payload.
  vt::StoreBE16(q + 4, static_cast<uint16_t>(pl.dwPayload + pl.dwHdl + 3 + pl.dwInsert));
  uint8_t scramble = static_cast<uint8_t>(f->stEncrypt.byVariant & 3);
  bool align = (flag & 0x02) == 0;
  q[6] = static_cast<uint8_t>(0x80 | (scramble << 4) | ((f->dwKind != 0) << 3) | (align << 2));
  const bool with_dts = with_pts && HasDts(f);
  q[7] = with_dts ? 0xC0 : (with_pts ? 0x80 : 0x00);
  q[8] = static_cast<uint8_t>(pl.dwHdl);
  q += 9;
  if (with_pts) {
    mux_write_pes_time(q, with_dts ? 3 : 2, f->dwPts);
    q += 5;
  }
  if (with_dts) {
    mux_write_pes_time(q, 1, f->dwDts);
    q += 5;
  }
  // The first byte of vz is the count and the data follow it. The writer returns the same count +
  // 4 that the plan reserved.
  if (pl.dwV) q += psmux_write_vz_unit(q, vz + 1, vz[0]);
  if (pl.dwM) {
    MuxMfiBytes m{};
    m.bLongForm = pl.dwM == 5;
    m.dwClass = MfiClass(f->dwKind);
    m.dwMfiFlag = mfi_flag;
    m.dwEndFlag = (f->bLastPiece && ends_piece) ? 1 : 0;
    m.dwType = MfiType(f->dwKind);
    m.dwSeq = f->dwMfiSeq;
    m.dwSum = f->dwMfiSum;
    q += psmux_write_mfi_bytes(q, &m);
  }
  // Between 2 and 5 bytes remain, so there is at least one 0xFF in front of the flag byte.
  uint32_t rest = pl.dwTail - pl.dwM;
  if (c->bFrameNum) {
    std::memset(q, 0xFF, rest - 1);
    q[rest - 1] = flag;
  } else {
    std::memset(q, 0xFF, rest);
  }
  return q + rest;
}

bool IsCutHead(const uint8_t* h, uint32_t n) {
  return n >= 2 && ((h[0] == 0x01 && h[1] == 0x01) || (h[0] == 0x08 && h[1] == 0x04));
}

}  // namespace

extern "C" {

uint32_t PSMux_GetMemSize(uint32_t* pdwSize) {
  if (!pdwSize) return PSMUX_E_NULL;
  *pdwSize = sizeof(PsMuxContext);
  return PSMUX_OK;
}

// Can be called again on a live context: clocks, map version and split state are left as they are,
// while the prepared descriptors are rebuilt.
uint32_t PSMux_SetPara(void* hHandle, const PsMuxPara* p) {
  if (!hHandle || !p) return PSMUX_E_NULL;
  if (p->dwVideoTrackCount > PSMUX_MAX_TRACKS || p->dwAudioTrackCount > PSMUX_MAX_TRACKS) return 0;
  auto* c = static_cast<PsMuxContext*>(hHandle);
  c->dwStreamFlags = p->dwStreamFlags;
  // The pack header counts in units of 50 bytes per second. Adding one rounds up and keeps the
  // rate from being zero: 1000000 gives 20001.
  c->dwMuxRate = p->dwRateWord / 50 + 1;
  uint32_t size = p->dwPacketSize;
  if (size > PSMUX_MAX_PACKET) size = PSMUX_MAX_PACKET;
  // Applied after the upper bound, so the minimum has the last word.
  if (size < kMinPacketSize) size = kMinPacketSize;
  // The 12 bytes taken off make room for the head repeated in further private units. A requested
  // size of 100 is raised to 256 and gives 244, and a full further unit is then 256 bytes long.
  c->dwPesLimit = (size & ~3u) - 12;
  c->dwDescMask = p->dwDescMask;
  c->bAudioOnly = p->dwAudioOnly != 0;
  c->bFrameNum = p->dwFrameNumFlag != 0;
  c->dwEncryptFlag = p->dwEncryptFlag;
  c->bSingleTrackDesc = p->dwSingleTrackDesc != 0;
  c->dwMfiVersion = p->dwMfiVersion;
  c->dwVideoCount = Count16(p->dwVideoTrackCount);
  c->dwAudioCount = Count16(p->dwAudioTrackCount);
  c->bNoSystemHeader = p->dwNoSystemHeader != 0;
  c->bTimeSync = p->dwTimeSync != 0;
  c->dwAudioStreamType = p->dwAudioStreamType;
  c->dwPrivateStreamType = p->dwPrivateStreamType;
  // Prepares all slots, not just the tracks in use, so the map writer can copy by index.
  for (uint32_t t = 0; t < PSMUX_MAX_TRACKS; ++t) {
    const PsMuxVideoTrack& tr = p->stTrack[t];
    c->dwVideoStreamType[t] = tr.dwStreamType ? tr.dwStreamType : p->dwVideoStreamType;
    c->bTrackDesc[t] = tr.dwTrackDescPresent && !c->bSingleTrackDesc;
    psmux_write_track_descriptor(c->byTrackDesc[t], tr.byTrackInfo);
    psmux_write_video_descriptor(c->byVideoDesc[t], &tr.stBody, p->dwKindCode, &c->byScanKeep[t]);
  }
  psmux_write_track_descriptor(c->byProgTrackDesc, p->byTrackInfo);
  psmux_write_audio_descriptor(c->byAudioDesc, p->dwAudioValue, p->dwAudioChannelsMinus1,
                               p->dwAudioSampleRate, p->dwAudioBitRate, p->dwAudioMode);
  // Clip and timing values come from this one record and are shared by all video tracks in the
  // map.
  const PsMuxTrackPara& first = p->stFirstTrack;
  c->bClip = first.dwClipFlag != 0;
  psmux_write_clip_descriptor(c->byClipDesc, first.dwClip);
  psmux_write_timing_descriptor(c->byTimingDesc, first.dwFrameInterval, first.dwWidth,
                                first.dwHeight);
  uint32_t scan = first.dwScan & 3;
  c->dwBasicVersion = p->dwMfiVersion ? 258 : ((scan == 1 || scan == 2) ? 257 : 256);
  return PSMUX_OK;
}

uint32_t PSMux_Create(PsMuxCreate* pstCreate, void** phHandle) {
  if (!pstCreate || !phHandle || !pstCreate->pMem) return PSMUX_E_NULL;
  if (pstCreate->dwSize < sizeof(PsMuxContext)) return PSMUX_E_CAPACITY;
  // The context lives in the caller's block, which must be aligned for it and outlive the handle.
  // Value initialization zeroes it, so the scan bytes start empty before the parameters are
  // applied.
  auto* c = new (pstCreate->pMem) PsMuxContext();
  uint32_t ret = PSMux_SetPara(c, &pstCreate->stPara);
  if (ret != PSMUX_OK) return ret;
  c->dwMapVersion = 0;
  // Zeroed clocks would pass for real times, and the first audio frame would then not trigger its
  // map.
  for (uint32_t& t : c->dwLatest) t = kNoTime;
  c->dwAudioAcc = 0;
  c->dwFirstTrackTime = kNoTime;
  *phHandle = c;
  return PSMUX_OK;
}

// Handles one piece, or part of one. The caller continues behind dwConsumed, with bPieceStart
// cleared for the rest. The input buffer must be writable, since the head of a split private piece
// is changed in place.
uint32_t PSMux_Process(void* hHandle, PsMuxFrame* f, const uint8_t* pVz) {
  if (!hHandle || !f) return PSMUX_E_NULL;
  auto* c = static_cast<PsMuxContext*>(hHandle);
  f->dwConsumed = 0;
  if (f->dwKind > 5) return PSMUX_E_KIND;
  if (!f->pOut || (!f->pData && f->dwDataLen)) return PSMUX_E_NULL;
  if (f->dwOutFill > f->dwOutCap) return PSMUX_E_CAPACITY;
  const bool video = f->dwKind <= 3;
  const bool audio = f->dwKind == 4;
  const bool priv = f->dwKind == 5;
  uint8_t id;
  uint32_t slot = 0;
  if (video) {
    if (f->dwTrack >= c->dwVideoCount) return PSMUX_E_KIND;
    id = static_cast<uint8_t>(0xE0 + f->dwTrack);
    slot = f->dwTrack;
    // Track 0 sets the reference time, so with time sync it has to be sent before the other tracks
    // of the same instant; tracks with another time are skipped.
    if (f->dwTrack == 0)
      c->dwFirstTrackTime = f->dwPts;
    else if (c->bTimeSync && f->dwPts != c->dwFirstTrackTime)
      return PSMUX_SKIPPED;
  } else if (audio) {
    if (f->dwTrack >= c->dwAudioCount) return PSMUX_E_KIND;
    id = static_cast<uint8_t>(0xC0 + f->dwTrack);
    // Audio clocks follow the video tracks in use, so the slot depends on the current video count.
    slot = c->dwVideoCount + f->dwTrack;
  } else {
    // Unit lengths are stored in 4-byte words, so private data must be whole words.
    if (f->dwDataLen % 4) return PSMUX_E_PRIVATE_LEN;
    id = 0xBD;
  }
  if (f->dwDataLen == 0) return PSMUX_SKIPPED;

  const bool start = f->bFirstPiece && f->bPieceStart;
  uint32_t packs = 0;
  // The two conditions can add up: a key audio frame in an audio-only stream gets two pack
  // headers, other audio there gets one, and non-key audio in a mixed stream gets none.
  if (start && (f->bKey || video)) ++packs;
  if (start && c->bAudioOnly && !video) ++packs;

  // Stream map decision; committed only once the call is known to fit.
  bool map = false;
  bool reset_acc = false;
  uint32_t acc = c->dwAudioAcc;
  if (start) {
    if (!c->bAudioOnly) {
      map = f->bKey != 0;
    } else if (audio) {
      // Only track 0 advances the sum, so parallel tracks do not count time twice. With steps of
      // 960 ticks, the map returns after 94 frames (90240).
      if (f->dwTrack == 0 && c->dwLatest[slot] != kNoTime) acc += f->dwPts - c->dwLatest[slot];
      if (c->dwLatest[slot] == kNoTime || acc >= kAudioMapTicks) {
        map = true;
        reset_acc = true;
      }
    }
  }
  uint32_t sys = (map && !c->bNoSystemHeader) ? kSystemHeaderLen : 0;
  uint32_t map_len = map ? MapLength(c, f) : 0;
  uint32_t head = packs * kPackHeaderLen + sys + map_len;

  // The 5-byte form depends on the frame's record version, but no MFI bytes appear unless the
  // context enables them.
  const uint32_t mfi_m = c->dwMfiVersion ? (f->stMfi.wVersion == 2 ? 5 : 4) : 0;
  // The same 1..14 range as in the VZ writer, so a unit that is planned is also written. MFI bytes
  // and a VZ unit exclude each other.
  const uint32_t vz_v =
      (priv && !c->dwMfiVersion && pVz && pVz[0] >= 1 && pVz[0] <= 14) ? pVz[0] + 4u : 0;
  uint32_t room = f->dwOutCap - f->dwOutFill;

  // Private pieces: keep the head; long units of the cut kinds become
  // self-contained units, their count planned before the first goes out.
  bool cut = false;
  if (priv) {
    if (f->bPieceStart) {
      c->dwPrivHeadLen = f->dwDataLen < kPrivateHeadLen ? f->dwDataLen : kPrivateHeadLen;
      std::memcpy(c->byPrivHead, f->pData, c->dwPrivHeadLen);
      c->bCut = 0;
      c->dwCutIndex = 0;
      if (c->dwPrivHeadLen == kPrivateHeadLen && IsCutHead(c->byPrivHead, c->dwPrivHeadLen)) {
        // Plan the packets as the calls will make them.
        uint32_t left = f->dwDataLen;
        uint32_t units = 0;
        uint32_t r = room > head ? room - head : 0;
        bool first = true;
        while (left) {
          PesPlan pl;
          if (!PlanPes(c, left, vz_v, first && start ? TimeFieldLen(f) : 0, mfi_m, true, !first, r, &pl)) {
            // If the simulation runs out of space, the piece is not split into units and goes on
            // as ordinary packets.
            units = 0;
            break;
          }
          left -= pl.dwPayload;
          ++units;
          // With one packet per call, each later call is assumed to offer the same room again;
          // otherwise all packets share what is left of this buffer.
          if (f->bOnePes) {
            r = room;
          } else {
            r -= pl.Total();
          }
          first = false;
        }
        // A piece that fits one packet keeps its original head. Otherwise byte 7 takes the unit
        // count and byte 8 the index, starting at 0.
        if (units > 1) {
          c->bCut = 1;
          c->byPrivHead[7] = static_cast<uint8_t>(units);
          c->byPrivHead[8] = 0;
          c->dwCutRoom = room;
        }
      }
    } else if (c->bCut) {
      // Less room would change the split and contradict the count already sent. More room is
      // ignored for the same reason.
      if (room < c->dwCutRoom) return PSMUX_E_CAPACITY;
      room = c->dwCutRoom;
    }
    cut = c->bCut != 0;
  }

  // The headers and the first packet must fit, else nothing is written.
  PesPlan first_pl;
  if (head >= room ||
      !PlanPes(c, f->dwDataLen, vz_v, start ? TimeFieldLen(f) : 0, mfi_m, cut, cut && c->dwCutIndex > 0,
               room - head, &first_pl))
    return PSMUX_E_CAPACITY;

  uint8_t* const out0 = f->pOut + f->dwOutFill;
  uint8_t* q = out0;
  for (uint32_t i = 0; i < packs; ++i) {
    // Repeated pack headers are identical.
    WritePackHeader(c, q, f->dwScr, f->dwFrameNum);
    q += kPackHeaderLen;
  }
  if (map) {
    if (sys) {
      std::memcpy(q, kSystemHeader, kSystemHeaderLen);
      q += kSystemHeaderLen;
    }
    WriteMap(c, f, q);
    // Relies on WriteMap having written exactly the length computed above.
    q += map_len;
    if (reset_acc) acc = 0;
  }
  // Clocks move only after the fit check, so a call refused for space can be repeated without
  // counting its time twice.
  if (start && (video || audio)) {
    c->dwAudioAcc = acc;
    c->dwLatest[slot] = f->dwPts;
  }

  uint8_t* data = f->pData;
  uint32_t left = f->dwDataLen;
  bool with_pts = start;
  bool first_packet = true;
  uint32_t ret = PSMUX_OK;
  while (left) {
    PesPlan pl;
    uint32_t r = room - static_cast<uint32_t>(q - out0);
    if (first_packet) {
      pl = first_pl;
    } else if (!PlanPes(c, left, vz_v, 0, mfi_m, cut, cut && c->dwCutIndex > 0, r, &pl)) {
      // Packets already written stay valid and are counted below, so the caller must look at
      // dwConsumed even with this result.
      ret = PSMUX_E_CAPACITY;
      break;
    }
    const bool ends = pl.dwPayload == left;
    q = WritePes(c, f, q, id, pl, with_pts, first_packet && f->bPieceStart, ends,
                 first_packet ? f->dwMfiFlag : 0, pVz);
    if (cut) {
      if (c->dwCutIndex == 0) {
        // The length is in words without the first four bytes. A payload of 228 gives 56, and the
        // patched head goes into the input so that the copy below carries it out.
        vt::StoreBE16(c->byPrivHead + 2, static_cast<uint16_t>((pl.dwPayload - 4) / 4));
        std::memcpy(data, c->byPrivHead, kPrivateHeadLen);
      } else {
        // A further unit has 12 head bytes on top of its payload, and less the first four that
        // adds 8: a payload of 232 gives 60.
        vt::StoreBE16(c->byPrivHead + 2, static_cast<uint16_t>((pl.dwPayload + 8) / 4));
        c->byPrivHead[8] = static_cast<uint8_t>(c->byPrivHead[8] + 1);
        std::memcpy(q, c->byPrivHead, kPrivateHeadLen);
        q += kPrivateHeadLen;
      }
      ++c->dwCutIndex;
    }
    std::memcpy(q, data, pl.dwPayload);
    q += pl.dwPayload;
    data += pl.dwPayload;
    left -= pl.dwPayload;
    f->dwConsumed += pl.dwPayload;
    with_pts = false;
    first_packet = false;
    // Clears the caller's flag as well, so only the first packet carries it, even when the piece
    // continues in another call.
    f->dwMfiFlag = 0;
    // Returns success with data left over; dwConsumed tells where the next call starts.
    if (f->bOnePes) break;
  }
  f->dwOutFill += static_cast<uint32_t>(q - out0);
  return ret;
}

}  // extern "C"
