/*
 * Gathers RTP packets into video, audio and private frames. InputData needs a 40-byte media header
 * first, builds the RTPDemux reader from it or from Init's stream table, and gives each packet to
 * ProcessPacket. Every kind has its own Assembly; a marker, or a change of time stamp or source,
 * lets CompleteFrame move its buffer into a ring queue that GetFrame empties. InputData reads
 * nothing new while frames are queued, so callers must alternate the two. Buffers pass between
 * assembly, queue, handed-out frame and pool with one owner at a time. ParsePacket is a second
 * entry that only describes one packet.
 */
#include "Demux/IDMXRTPDemux.h"

#include <cstdlib>
#include <cstring>

#include "Manager/IDMXHelpers.h"
#include "bitstream/byte_io.h"
#include "bitstream/start_code.h"
#include "video_analysis.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kCopyCap = 0x2800;
// An ADTS header without its optional checksum takes 7 bytes.
constexpr uint32_t kAdtsLen = 7;

enum : uint32_t {
  kNoticeGap = 0x01040101,
  kNoticeMalformed = 0x01040100,
  kNoticePrivate = 0x01FF0007,
  kNoticeMediaHeader = 0x01FF0002,
};

// These codecs travel as NAL units, so AppendVideoUnits puts a four-byte start code before each
// unit and restores fragmented NAL headers.
bool IsNalWord(uint32_t w) { return w == kRtpWordH264 || w == kRtpWordH265 || w == kRtpWordSvac; }

}  // namespace

// Widens a 32-bit time stamp to 64 bits and returns its distance from the first one. After a first
// stamp of 0xFFFFFF00, a stamp of 0x100 is 0x200 ahead in modulo arithmetic but numerically
// smaller, so nHigh grows by 2^32 and the result is 512. A late 0xFFFFFFF0 then takes the branch
// for the time before the wrap and gives 240.
uint64_t IDMXRTPDemux::Clock::Extend(uint32_t ts) {
  if (!nValid) {
    nValid = 1;
    nLast = ts;
    nFirst = ts;
    nHigh = 0;
  }
  uint64_t ext;
  if (ts - nLast < 0x80000000u) {
    if (ts < nLast) nHigh += 1ull << 32;  // forward across the wrap
    nLast = ts;
    ext = nHigh | ts;
  } else if (ts > nLast && nHigh != 0) {
    ext = (nHigh - (1ull << 32)) | ts;  // behind the last one, before the wrap
  } else {
    // A late stamp from the same side of the wrap. Neither late branch moves nLast, so one
    // reordered packet cannot make the next one look like another wrap.
    ext = nHigh | ts;
  }
  // A stamp older than the first gives 0, since the unsigned subtraction would otherwise produce a
  // huge time.
  return ext >= nFirst ? ext - nFirst : 0;
}

IDMXRTPDemux::~IDMXRTPDemux() { FreeAll(); }

// Frees the buffers wherever they are held: assemblies, queue, handed-out frame and pool. No block
// is freed twice, because a buffer's old place is blanked whenever it moves on. The kept media
// header stays.
void IDMXRTPDemux::FreeAll() {
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  m_pParser = nullptr;
  for (Assembly& a : m_astKind) {
    std::free(a.buf.p);
    a = Assembly();
  }
  // All slots are visited, not just the queued ones; a slot already emptied holds a null pointer,
  // which free ignores.
  for (uint32_t i = 0; i < kQueue; ++i) {
    std::free(m_astQueue[i].buf.p);
    m_astQueue[i] = Ready();
  }
  m_nQueueHead = m_nQueueCount = 0;
  std::free(m_stOut.buf.p);
  m_stOut = Ready();
  m_nOutValid = 0;
  for (uint32_t i = 0; i < m_nPoolCount; ++i) std::free(m_astPool[i].p);
  m_nPoolCount = 0;
  std::free(m_pCopy);
  m_pCopy = nullptr;
  m_nCopyLen = 0;
}

void IDMXRTPDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXRTPDemux*>(pUser)->ReportError(pstDetail);
}

// Several codec ids share one word, so the mapping cannot be fully undone: 0x1011 becomes the
// G.722 word, and CodecWordToCodec turns that into 0x7221. An unknown id gives 0.
uint32_t IDMXRTPDemux::CodecToCodecWord(uint32_t c) {
  switch (c) {
    case 1: case 0x100: return kRtpWordH264;
    case 2: return kRtpWordMp2v;
    case 3: return kRtpWordMp4v;
    case 4: return kRtpWordJpeg;
    case 5: return kRtpWordH265;
    case 6: return kRtpWordSvac;
    case 0x1000: return kRtpWordDvi4;
    case 0x1011: case 0x1012: case 0x1013: case 0x7221: return kRtpWordG722;
    case 0x2000: return kRtpWordMpa;
    case 0x2001: return kRtpWordAac;
    case 0x2002: return kRtpWordAacRaw;
    case 0x3002: return kRtpWordOpus;
    case 0x7000: case 0x7001: return kRtpWordRpcm;
    case 0x7110: return kRtpWordPcmu;
    case 0x7111: return kRtpWordPcma;
    case 0x7231: return kRtpWordG723;
    case 0x7260: case 0x7261: case 0x7262: return kRtpWordG726;
    case 0x7290: return kRtpWordG729;
    default: return 0;
  }
}

uint32_t IDMXRTPDemux::CodecWordToCodec(uint32_t w) const {
  switch (w) {
    case kRtpWordH264: return 0x100;
    case kRtpWordMp2v: return 2;
    case kRtpWordMp4v: return 3;
    case kRtpWordJpeg: return 4;
    case kRtpWordH265: return 5;
    case kRtpWordSvac: return 6;
    case kRtpWordDvi4: return 0x1000;
    case kRtpWordG722: return 0x7221;
    case kRtpWordMpa: return 0x2000;
    case kRtpWordAac: return 0x2001;
    case kRtpWordAacRaw: return 0x2002;
    case kRtpWordOpus: return 0x3002;
    case kRtpWordRpcm: return 0x7001;
    case kRtpWordPcmu: return 0x7110;
    case kRtpWordPcma: return 0x7111;
    case kRtpWordG723: return 0x7231;
    // The word alone does not tell the G.726 variants apart, so the media header's audio codec
    // decides. 0x7262 is kept, and anything else, 0x7261 included, is reported as 0x7260.
    case kRtpWordG726: return vt::LoadLE16(m_abyHeader + 12) == 0x7262 ? 0x7262 : 0x7260;
    case kRtpWordG729: return 0x7290;
    case kRtpWordPrivate: return IDMX_CODEC_PRIVATE;
    default: return 0;
  }
}

// The result is also the index into m_astKind, so callers must test for kNone before using it.
uint32_t IDMXRTPDemux::CodecWordKind(uint32_t w) {
  if (RtpIsVideoWord(w)) return kVideo;
  if (RtpIsAudioWord(w) || w == kRtpWordDvi4) return kAudio;
  if (w == kRtpWordPrivate) return kPrivate;
  return kNone;
}

// Gives the payload type to expect when the streams come from the media header and not from a
// table. Values below 96 are the static types of the RTP audio/video profile, the rest lie in the
// dynamic range.
uint32_t IDMXRTPDemux::CodecToPayloadType(uint32_t c) const {
  switch (c) {
    case 0x7110: return 0;
    case 0x7231: return 4;
    case 0x1000: {
      const uint32_t r = vt::LoadLE32(m_abyHeader + 16);
      // DVI4 has one static type per sample rate: 16000 gives 6, 11025 gives 16, 22050 gives 17,
      // and other rates fall back to 5, the 8000 Hz type.
      return r == 16000 ? 6 : r == 11025 ? 16 : r == 22050 ? 17 : 5;
    }
    case 0x7111: return 8;
    case 0x7000: case 0x7001: return 11;
    case 0x2000: return 14;
    case 0x7290: return 18;
    case 4: return 26;
    case 2: return 32;
    case 0x7221: case 0x1011: case 0x1012: case 0x1013: return 98;
    case 6: return 99;
    case 0x2002: return 100;
    case 0x7260: case 0x7261: case 0x7262: return 102;
    case 0x2001: return 104;
    case 0x3002: return 115;
    default: return 96;
  }
}

uint32_t IDMXRTPDemux::Init(IdmxCreatePara* pstPara) {
  // Old state goes before the parameters are checked, so a refused Init also drops frames and
  // reader.
  FreeAll();
  if (pstPara == nullptr || pstPara->unCountOrPath.nValue > kMaxStreams || pstPara->nParamSetLen > kMaxParamSets ||
      (pstPara->nParamSetLen != 0 && pstPara->pbyParamSets == nullptr))
    return IDMX_E_PARA;
  m_nParamSetLen = pstPara->nParamSetLen;
  if (m_nParamSetLen != 0) std::memcpy(m_abyParamSets, pstPara->pbyParamSets, m_nParamSetLen);
  m_nStreamCount = pstPara->unCountOrPath.nValue;
  for (uint32_t i = 0; i < m_nStreamCount; ++i) {
    // Each table entry is 8 bytes, a little-endian codec id and then the payload type: entry 2 is
    // read at offsets 16 and 20. A count of 0 makes CreateParser use the media header instead.
    m_anStreams[i][0] = vt::LoadLE32(pstPara->abyStreamTable + 8 * i);
    m_anStreams[i][1] = vt::LoadLE32(pstPara->abyStreamTable + 8 * i + 4);
  }
  m_nCameraMark = pstPara->nCameraMark;
  m_nOnePacket = pstPara->nOnePacket;
  return SetFlags(pstPara->nFlags);
}

uint32_t IDMXRTPDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kPsTsRtpZav, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::Reset(uint32_t nMode) {
  if (nMode == 0 || nMode == 1) return IDMX_OK;
  if (nMode != 2) return IDMX_E_PARA;
  for (uint32_t k = 0; k < kKinds; ++k) {
    Assembly& a = m_astKind[k];
    a.buf.len = 0;
    a.nSkip = 0;
    // The private assembly loses its bytes but keeps its stamp, source and codec.
    if (k != kPrivate) {
      a.nHas = 0;
      a.nCodec = a.nTs = a.nSsrc = 0;
      a.nFrameField = 0;
    }
  }
  while (m_nQueueCount != 0) {
    // The buffer goes to the pool for reuse, and the slot must then forget it, or FreeAll would
    // free the same block through both.
    GiveBack(m_astQueue[m_nQueueHead].buf);
    m_astQueue[m_nQueueHead].buf = Buf();
    m_nQueueHead = (m_nQueueHead + 1) % kQueue;
    --m_nQueueCount;
  }
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) {
  m_pfnNotice = fn;
  m_nNoticeMask = nMask;  // kept; notices are not filtered
  m_pNoticeUser = pUser;
  return IDMX_OK;
}

// The callback runs synchronously inside the input call. The notice record is a member that the
// next notice overwrites, so a receiver must copy what it wants to keep.
void IDMXRTPDemux::Notice(uint32_t nCode, const void* pData) {
  if (m_pfnNotice == nullptr) return;
  m_stNotice.nCode = nCode;
  m_stNotice.pData = pData;
  m_pfnNotice(&m_stNotice, m_pNoticeUser);
}

uint32_t IDMXRTPDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

uint32_t IDMXRTPDemux::SetOption(uint32_t nCode, uint32_t) {
  if (nCode != 2) return IDMX_E_SUPPORT;
  // The option is a toggle and ignores its value, so a second call undoes the first. In
  // pass-through mode each packet completes a frame. ProcessPacket switches the mode off at the
  // first encrypted or multi-frame packet.
  m_nPassThrough = !m_nPassThrough;
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}

// Takes the media header once from the start of the input; later calls return at once. On success
// the caller's pointer and length move past it, and on failure they stay as they were.
uint32_t IDMXRTPDemux::CheckMediaHeader(const uint8_t** ppData, uint32_t* pnLen) {
  if (m_nHeaderFound) return IDMX_OK;
  // In stream mode 4 bytes stand before the header, so 44 bytes are needed; in one-packet mode 40
  // are enough.
  const uint32_t nSkip = m_nOnePacket ? 0 : 4;
  if (*pnLen < kHeaderLen + nSkip) return IDMX_E_PPS;
  const uint8_t* h = *ppData + nSkip;
  // Offsets 10 and 12 hold the video and audio codec ids. A header with audio alone is accepted
  // only under IDMX_FLAG_NO_KEY_WAIT.
  const bool bVideo = vt::LoadLE16(h + 10) != 0;
  const bool bAudio = vt::LoadLE16(h + 12) != 0;
  if (std::memcmp(h, "IMVZ", 4) != 0 || !(bVideo || (bAudio && (m_nFlags & IDMX_FLAG_NO_KEY_WAIT))))
    return IDMX_E_PPS;
  std::memcpy(m_abyHeader, h, kHeaderLen);
  m_nHeaderFound = 1;
  *ppData += kHeaderLen + nSkip;
  *pnLen -= kHeaderLen + nSkip;
  return IDMX_OK;
}

// Describes the expected streams to the reader, asks how much memory it needs, and creates it in a
// block owned here.
uint32_t IDMXRTPDemux::CreateParser() {
  RtpDemuxCreatePara& c = m_stCreate;
  c = RtpDemuxCreatePara{};
  if (m_nStreamCount != 0) {
    for (uint32_t i = 0; i < m_nStreamCount; ++i) c.streams[i] = {CodecToCodecWord(m_anStreams[i][0]), m_anStreams[i][1]};
    c.stream_count = m_nStreamCount;
  } else {
    const uint32_t v = vt::LoadLE16(m_abyHeader + 10), a = vt::LoadLE16(m_abyHeader + 12);
    if (v != 0) {
      c.streams[c.stream_count++] = {CodecToCodecWord(v), CodecToPayloadType(v)};
      // A second video stream with the same codec and payload type is announced when the high byte
      // of the word at offset 24 is 0x81, as in 0x8101, or when the caller set the camera mark.
      if ((vt::LoadLE16(m_abyHeader + 24) & 0xFF00) == 0x8100 || m_nCameraMark)
        c.streams[c.stream_count++] = {CodecToCodecWord(v), CodecToPayloadType(v)};
    }
    if (a != 0) c.streams[c.stream_count++] = {CodecToCodecWord(a), CodecToPayloadType(a)};
    c.streams[c.stream_count++] = {kRtpWordPrivate, kRtpPrivatePayloadType};
  }
  c.single_packet = m_nOnePacket;
  if (RTPDemux_GetMemSize(&c) != 0) return IDMX_E_PARSER;
  m_pParserMem = static_cast<uint8_t*>(std::calloc(1, c.memory_size + 0x40));
  if (m_pParserMem == nullptr) return IDMX_E_CREATE;
  c.memory = m_pParserMem;
  // The callback can only be set once the handle exists, which the order of the two tests ensures.
  // FreeAll on failure leaves m_pParser null, so the next input tries again.
  if (RTPDemux_Create(&c, &m_pParser) != 0 ||
      RTPDemux_SetErrorCallBack(m_pParser, &IDMXRTPDemux::ErrorCbf, this) != 0) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

// The pooled block keeps its capacity and only its length is reset, so steady streams rarely need
// new memory. An empty pool gives an empty Buf, which the first Append fills.
IDMXRTPDemux::Buf IDMXRTPDemux::TakePooled() {
  if (m_nPoolCount == 0) return Buf();
  Buf b = m_astPool[--m_nPoolCount];
  b.len = 0;
  return b;
}

// Takes over the block; the caller must blank its own copy of the Buf afterwards. When the pool is
// full the block is freed.
void IDMXRTPDemux::GiveBack(Buf b) {
  if (b.p == nullptr) return;
  if (m_nPoolCount < kPool) {
    m_astPool[m_nPoolCount++] = b;
  } else {
    std::free(b.p);
  }
}

// Ends the life of the frame last given by GetFrame. Its bytes may be reused from here on, so a
// caller must copy them before the next input.
void IDMXRTPDemux::ReleaseHandedOut() {
  if (!m_nOutValid) return;
  GiveBack(m_stOut.buf);
  m_stOut.buf = Buf();
  m_nOutValid = 0;
}

uint32_t IDMXRTPDemux::Append(Buf* b, const uint8_t* pData, uint32_t nLen) {
  if (nLen == 0) return IDMX_OK;
  return AppendBytes(&b->p, &b->cap, &b->len, pData, nLen) ? IDMX_OK : IDMX_E_CREATE;
}

uint32_t IDMXRTPDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  ReleaseHandedOut();
  if (pData == nullptr && nLen == 0xFFFFFFFFu) {
    // End of the source: each held frame leaves (video only with a picture),
    // one per call.
    if (!m_nEnd) {
      m_nEnd = 1;
      // The first end call completes the three kinds in index order, and later calls only report
      // whether frames are still queued. Bytes of a kind that is skipping after a loss are
      // discarded first. IDMX_E_PARA just means that a kind held nothing.
      for (uint32_t k = 0; k < kKinds; ++k) {
        if (m_astKind[k].nSkip) m_astKind[k].buf.len = 0;
        const uint32_t r = CompleteFrame(k);
        if (r != IDMX_OK && r != IDMX_E_PARA) return r;
      }
    }
    return m_nQueueCount != 0 ? IDMX_OK : IDMX_E_HANDLE;
  }
  if (pData == nullptr || pnRemaining == nullptr) return IDMX_E_PARA;
  // New data ends the end-of-source state, so a later end call flushes again.
  m_nEnd = 0;
  m_nReported = 0;
  *pnRemaining = nLen;
  if (nLen == 0) return IDMX_E_NEED_MORE;
  // Frames left by the last packet leave before this one is read.
  if (m_nQueueCount != 0) return IDMX_OK;
  uint32_t r = CheckMediaHeader(&pData, &nLen);
  if (r != IDMX_OK) return r;
  if (!m_nHeaderFound) return IDMX_E_PPS;
  if (nLen == 0) {
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  if (m_pParser == nullptr) {
    r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  const uint8_t* p = pData;
  uint32_t left = nLen;
  uint32_t nResult = IDMX_E_NEED_MORE;
  // The fixed RTP header is 12 bytes long, so a shorter rest cannot be a packet and goes back to
  // the caller.
  while (left >= 12) {
    RtpDemuxProcessPara step{};
    step.data = p;
    step.length = left;
    const uint32_t pr = RTPDemux_Process(&step, m_pParser);
    // Notices go out before the result is tested, so the cause is reported even when the reader
    // fails.
    if (step.error_flags & kRtpFlagGap) Notice(kNoticeGap, nullptr);
    if (step.error_flags & kRtpFlagMalformed) Notice(kNoticeMalformed, nullptr);
    if (step.error_flags & kRtpFlagPrivate) Notice(kNoticePrivate, nullptr);
    if (int32_t(pr) < 0) {
      nResult = IDMX_E_DATA;
      break;
    }
    // The reader's remainder is capped at what was offered. With 100 bytes offered and 120
    // reported, used becomes 0 instead of wrapping round.
    const uint32_t used = left - (step.remaining <= left ? step.remaining : left);
    if (step.output != nullptr) {
      r = ProcessPacket(step.output);
      if (r != IDMX_OK) {
        // A packet that fails in ProcessPacket still counts as read; otherwise the caller would
        // offer it again and meet the same error.
        m_nBytesConsumed += used;
        left -= used;
        nResult = r;
        break;
      }
    }
    m_nBytesConsumed += used;
    p += used;
    left -= used;
    // Stopping at the first packet that queued something keeps the queue short. The rest of the
    // input waits until GetFrame has emptied it.
    if (m_nQueueCount != 0) {
      nResult = IDMX_OK;
      break;
    }
    if (used == 0) break;
  }
  *pnRemaining = left;
  return nResult;
}

// Decides whether output may resume at this packet after a loss. NAL codecs need a unit start or
// an aggregate, MPEG video a start code at the first payload byte, and AAC a whole frame, because
// a fragment may come from the middle of one. For the other audio codecs a new time stamp is
// enough.
bool IDMXRTPDemux::BeginsFrame(const RtpPacketRecord* P, bool bNewStamp) const {
  const uint32_t w = P->codec_word;
  if (IsNalWord(w)) return P->start || P->kind == kRtpKindAggregate || P->kind == kRtpKindMtap16 ||
                            P->kind == kRtpKindMtap24;
  if (w == kRtpWordPrivate) return P->kind != kRtpKindPrivateMore;
  if (w == kRtpWordMp4v || w == kRtpWordMp2v)
    return vt::StartCodeLengthAt(P->payload, P->payload_length, 0) != 0;
  if (w == kRtpWordJpeg) return P->start;
  if (w == kRtpWordAac) return bNewStamp && P->kind == kRtpKindWhole;
  return bNewStamp;
}

// Drops the bytes gathered for a kind and makes ProcessPacket skip until a frame begins. For
// private data the first-piece flag is raised again, so the next unit is stored with its head.
void IDMXRTPDemux::MarkLost(uint32_t k) {
  Assembly& a = m_astKind[k];
  a.nSkip = 1;
  // Whatever was lost, the next video frame may refer to it.
  if (k == kVideo) m_nDamaged = 1;
  // A multi-frame picture keeps its whole inner frames.
  const bool bMfi = k == kVideo && m_stMfi.nActive && m_stMfi.nHeaderPos <= a.buf.len;
  a.buf.len = bMfi ? m_stMfi.nHeaderPos : 0;
  if (k == kVideo) m_stMfi.nInnerStart = m_stMfi.nInnerEnd = m_stMfi.nOpen = 0;
  if (k == kPrivate) m_nFirstPrivate = 1;
}

uint32_t IDMXRTPDemux::ProcessPacket(const RtpPacketRecord* P) {
  if (P->mfi->version != 0 || P->encrypt_type != 0) m_nPassThrough = 0;
  // Bit 0 of the previous packet's value moves to bit 1 and all other bits fall away: 1 and 3 both
  // become 2, and 2 becomes 0.
  m_nBoundary = (m_nBoundary & 1) << 1;
  const uint32_t k = CodecWordKind(P->codec_word);
  if (k == kNone) return IDMX_OK;
  Assembly& a = m_astKind[k];
  // A change of source or time stamp starts a new frame, which also ends frames whose sender sets
  // no marker.
  const bool bNew = !a.nHas || P->ssrc != a.nSsrc || P->timestamp != a.nTs;
  // A packet after a gap first drops the frame it may belong to, so a frame
  // whose last packet was lost never leaves as whole.
  if (P->loss && !(m_nFlags & IDMX_FLAG_DAMAGED_FRAMES) && !m_nPassThrough) {
    // Audio packets but AAC fragments carry whole frames: a frame held for
    // its time stamp to change lost nothing and leaves first.
    if (k == kAudio && bNew && a.nHas && !a.nSkip && a.nCodec != IDMX_CODEC_AAC) {
      m_nBoundary |= IDMX_BOUNDARY_SEEN;
      const uint32_t r = CompleteFrame(k);
      if (r != IDMX_OK && r != IDMX_E_PARA) return r;
    }
    MarkLost(k);
  }
  if (bNew && a.nHas) {
    m_nBoundary |= IDMX_BOUNDARY_SEEN;
    if (!m_nPassThrough) {
      m_nParamSetsPresent = 0;
      // After a marker the buffer is usually empty already, and the resulting IDMX_E_PARA is not
      // an error here.
      const uint32_t r = CompleteFrame(k);
      if (r != IDMX_OK && r != IDMX_E_PARA) return r;
    }
  }
  if (a.nSkip) {
    // Output resumes with a packet that begins a frame; until then only the
    // marker ends the skip.
    if (!(bNew && BeginsFrame(P, true))) {
      if (P->marker) a.nSkip = 0;
      a.nHas = 1;
      // The skipped packet's stamp and source are still recorded, so that further packets of the
      // same broken frame do not pass as new.
      a.nTs = P->timestamp;
      a.nSsrc = P->ssrc;
      return IDMX_OK;
    }
    a.nSkip = 0;
  }
  // This has to run before the payload is appended: it finds out whether parameter sets must be
  // inserted and fills in the picture size used below.
  SetupPacket(k, P);
  uint32_t r = IDMX_OK;
  if (k == kVideo) {
    uint32_t nDiscard = 0;
    if (IdmxMfiUpdate(&m_stMfi, *P->mfi, *P->splice, true, a.unInfo.video.nWidth, a.unInfo.video.nHeight,
                      &a.buf.len, &nDiscard) != IDMX_OK) {
      // Inner frames out of order: the picture is damaged.
      MarkLost(kVideo);
      return IDMX_OK;
    }
    r = AppendVideoPayload(P);
  } else if (k == kAudio) {
    // AAC frames get their ADTS header at completion: 7 bytes are reserved
    // once, in front of the first piece.
    if (P->codec_word == kRtpWordAac && a.buf.len == 0) {
      static const uint8_t kReserve[kAdtsLen] = {};
      // The reserved bytes let CompleteFrame write the header in place, without shifting the
      // frame.
      r = Append(&a.buf, kReserve, kAdtsLen);
    }
    if (r == IDMX_OK) r = Append(&a.buf, P->payload, P->payload_length);
  } else {
    r = AppendPrivatePayload(P);
  }
  if (r != IDMX_OK) return r;
  if (!P->marker && !m_nPassThrough) return IDMX_OK;
  if (P->marker) m_nBoundary |= IDMX_BOUNDARY_END_MARK;
  r = CompleteFrame(k);
  // An empty video or private buffer is no failure. For audio the code is passed on, since it can
  // also mean AAC without a usable sample rate or channel count.
  return r == IDMX_E_PARA && k != kAudio ? IDMX_OK : r;
}

// Copies what the packet says about its stream into the assembly of its kind, without touching the
// payload buffer. Both ProcessPacket and ParsePacket depend on it.
void IDMXRTPDemux::SetupPacket(uint32_t k, const RtpPacketRecord* P) {
  Assembly& a = m_astKind[k];
  a.nHas = 1;
  a.nCodec = CodecWordToCodec(P->codec_word);
  a.nSsrc = P->ssrc;
  a.nTs = P->timestamp;
  a.nPayloadType = P->payload_type;
  // The first video payload type seen becomes the main one, which GetFrame uses to set the program
  // role. 0xFFFFFFFF cannot be a real type, as RTP gives it 7 bits.
  if (k == kVideo && m_nMainVideoPt == 0xFFFFFFFFu) m_nMainVideoPt = P->payload_type;
  if (k == kVideo && P->frame_field != 0) a.nFrameField = P->frame_field;
  a.nEncrypt = P->encrypt_type;
  const bool bDesc = (P->program->flags & kMpeg2ProgramBasicRead) != 0;
  // Without a new descriptor the old contents stay in place, so readers must look at
  // nDescriptorPresent first.
  if (bDesc) std::memcpy(&a.stDescriptor, P->program, sizeof(a.stDescriptor));
  a.nDescriptorPresent = bDesc ? 1 : 0;
  static_assert(sizeof(Mpeg2StreamDetail) == sizeof(FrameStreamInfo), "stream information");
  if (k == kVideo) {
    std::memcpy(&a.unInfo, P->detail, sizeof(a.unInfo));
    if (P->start) a.unInfo.video.nFrameKind = P->detail->key_class;
    // The reader's hint of each unit start types a frame that stays
    // encrypted and cannot be analysed: a key unit anywhere makes it a key
    // frame. The hint's values are the container frame kinds (1 I, 2 P).
    if (a.buf.len == 0) a.nContainerKind = kRtpHintUnknown;
    const bool bUnitStart = P->start || P->kind == kRtpKindAggregate || P->kind == kRtpKindMtap16 ||
                            P->kind == kRtpKindMtap24;
    if (bUnitStart && P->hint == kRtpHintKey) a.nContainerKind = kRtpHintKey;
    if (bUnitStart && P->hint == kRtpHintOther && a.nContainerKind == kRtpHintUnknown)
      a.nContainerKind = kRtpHintOther;
  } else if (k == kAudio) {
    const Mpeg2AudioDetail& d = P->detail->audio;
    FrameAudioInfo& i = a.unInfo.audio;
    i.nChannels = d.channels;
    i.nBitsPerSample = d.bits_per_sample;
    i.nSampleRate = d.sample_rate;
    i.nBitRate = d.bit_rate;
    i.awValues[0] = d.flag1;
    i.awValues[1] = d.flag2;
    if (!m_nAudioHeaderLatch) {
      // The stream's own audio values, where it gives them, replace the
      // kept header's once.
      m_nAudioHeaderLatch = 1;
      uint8_t h[kHeaderLen];
      // The changes are made on a copy so that the two headers can be compared, and the notice is
      // sent only if a value really differs. Fields the stream leaves at 0 keep the header's
      // value.
      std::memcpy(h, m_abyHeader, kHeaderLen);
      if (a.nCodec != 0) vt::StoreLE16(h + 12, uint16_t(a.nCodec));
      if (d.channels != 0) h[14] = uint8_t(d.channels);
      if (d.bits_per_sample != 0) h[15] = uint8_t(d.bits_per_sample);
      if (d.sample_rate != 0) vt::StoreLE32(h + 16, d.sample_rate);
      if (d.bit_rate != 0) vt::StoreLE32(h + 20, d.bit_rate);
      if (std::memcmp(h, m_abyHeader, kHeaderLen) != 0) {
        std::memcpy(m_abyHeader, h, kHeaderLen);
        Notice(kNoticeMediaHeader, m_abyHeader);
      }
    }
  } else {
    // The type is the big-endian word that opens a private unit. A continuation has no such word,
    // so the earlier type stays valid.
    if (P->payload_length >= 2 && P->kind != kRtpKindPrivateMore)
      a.nPrivateType = vt::LoadBE16(P->payload);
    a.unInfo.priv.nPrivateType = a.nPrivateType;
  }
  // Only packets that begin a unit are scanned, because a later fragment holds no NAL type.
  // Multi-time aggregates count as pictures without a scan.
  if (k == kVideo && (P->start || P->kind == kRtpKindAggregate || P->kind == kRtpKindMtap16 ||
                      P->kind == kRtpKindMtap24)) {
    if (P->kind == kRtpKindMtap16 || P->kind == kRtpKindMtap24)
      m_nPictureSeen = 1;
    else
      ScanVideoUnit(P);
  }
  if (m_nPassThrough) m_nPictureSeen = 1;
}

// Whether the video buffer holds a picture yet: a frame of parameter sets
// alone stays and leads the next picture's frame.
void IDMXRTPDemux::ScanVideoUnit(const RtpPacketRecord* P) {
  const uint32_t w = P->codec_word;
  // Encrypted payloads and other codecs cannot be inspected here, so they are taken to hold a
  // picture; otherwise CompleteFrame would hold them back.
  if ((w != kRtpWordH264 && w != kRtpWordH265) || P->encrypt_type != 0 || m_nPassThrough) {
    m_nPictureSeen = 1;
    return;
  }
  const uint8_t* b = P->payload;
  const uint32_t n = P->payload_length;
  if (n == 0) return;
  const bool h264 = w == kRtpWordH264;
  // The NAL type is the low 5 bits in H.264 and bits 1 to 6 in H.265: 0x67 gives 7, and 0x40 gives
  // 32. At offset 0 the rebuilt header is preferred, because a fragment's payload does not begin
  // with the real one. Past the end 0xFF is returned, which matches none of the tests below.
  auto type_at = [&](uint32_t at) -> uint32_t {
    if (at >= n) return 0xFF;
    if (at == 0 && P->nal_header_length != 0) return h264 ? (P->nal_header[0] & 31u) : ((P->nal_header[0] >> 1) & 63u);
    return h264 ? (b[at] & 31u) : ((b[at] >> 1) & 63u);
  };
  // Coded slices: types 1 and 5 in H.264, types up to 21 in H.265. The lead types are parameter
  // sets, supplemental information and access unit delimiters.
  auto is_picture = [&](uint32_t t) { return h264 ? (t == 5 || t == 1) : (t <= 21); };
  auto is_lead = [&](uint32_t t) { return h264 ? (t == 7 || t == 8 || t == 6 || t == 9) : (t == 32 || t == 33 || t == 34 || t == 39 || t == 35); };
  auto is_idr = [&](uint32_t t) { return h264 ? t == 5 : (t == 19 || t == 20); };
  auto is_first_set = [&](uint32_t t) { return h264 ? t == 7 : t == 32; };
  if (P->kind == kRtpKindAggregate) {
    // Aggregated units are walked by their 16-bit sizes.
    bool first = true;
    uint32_t at = 0;
    // The payload must open with a size field: a first size of 10 puts the next one at offset 12.
    // Only the first unit can clear m_nPictureSeen, so an aggregate that opens with parameter sets
    // counts as a picture only if a slice follows in it.
    while (at + 2 < n) {
      const uint32_t size = vt::LoadBE16(b + at);
      const uint32_t t = type_at(at + 2);
      if (first) {
        if (is_first_set(t)) m_nParamSetsPresent = 1;
        if (is_lead(t)) m_nPictureSeen = 0;
        first = false;
      }
      if (is_picture(t)) {
        m_nPictureSeen = 1;
        break;
      }
      if (size == 0) break;
      at += 2 + size;
    }
    return;
  }
  const uint32_t t = type_at(0);
  if (is_lead(t)) {
    if (is_first_set(t)) m_nParamSetsPresent = 1;
    m_nPictureSeen = 0;
    // One payload may hold several units separated by start codes, so a slice behind the parameter
    // sets is looked for as well. FindStartCode reports the length of the code it found, or 0 for
    // none.
    size_t from = 1;
    unsigned code = 0;
    while (from < n) {
      const size_t at = vt::FindStartCode(b, n, from, &code);
      if (code == 0) break;
      const uint32_t u = type_at(uint32_t(at + code));
      if (is_picture(u)) {
        m_nPictureSeen = 1;
        break;
      }
      from = at + code;
    }
  } else if (is_picture(t)) {
    // An IDR picture that came without sets asks for the ones given to Init. AppendVideoUnits
    // inserts them while handling this same packet, ahead of the slice.
    if (is_idr(t) && m_nParamSetLen != 0 && !m_nParamSetsPresent) m_nInsertParamSets = 1;
    m_nPictureSeen = 1;
  }
}

// Rewrites size-prefixed units as start-code units: sizes 5 and 8 become 9 and 12 bytes. nExtra is
// the number of bytes between a size and its unit. On an error the units already appended stay in
// the buffer.
uint32_t IDMXRTPDemux::AppendSplitUnits(const uint8_t* p, uint32_t n, uint32_t nExtra) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  Buf& b = m_astKind[kVideo].buf;
  uint32_t at = 0;
  while (n - at >= 2) {
    const uint32_t size = vt::LoadBE16(p + at);
    at += 2;
    // Testing nExtra first keeps the second subtraction from wrapping. With 18 bytes left, 3 extra
    // and a size of 16, only 15 remain and the packet is refused.
    if (nExtra > n - at || size > n - at - nExtra) return IDMX_E_DATA;
    at += nExtra;
    uint32_t r = Append(&b, kStart, 4);
    if (r == IDMX_OK) r = Append(&b, p + at, size);
    if (r != IDMX_OK) return r;
    at += size;
  }
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::AppendVideoPayload(const RtpPacketRecord* P) {
  Buf& b = m_astKind[kVideo].buf;
  // A payload that starts with this text is filler and adds nothing to the frame.
  if (P->payload_length >= 8 && std::memcmp(P->payload, "NULLDATA", 8) == 0) return IDMX_OK;
  // An inner frame of a multi-frame picture opens with its header; its
  // length counts every byte appended for it, start codes included.
  if (m_stMfi.nActive && m_stMfi.nInnerStart) {
    static const uint8_t kHeader[12] = {};
    // Appending and then taking back 12 bytes only makes room: IdmxMfiBeforeAppend gets the plain
    // pointer and cannot enlarge the buffer itself.
    const uint32_t r = Append(&b, kHeader, 12);
    if (r != IDMX_OK) return r;
    b.len -= 12;
  }
  IdmxMfiBeforeAppend(&m_stMfi, b.p, &b.len, 0);
  // Measured after the header step, so the inner length counts only what AppendVideoUnits adds.
  const uint32_t nInnerFrom = b.len;
  const uint32_t r = AppendVideoUnits(P);
  if (r != IDMX_OK) return r;
  m_stMfi.nInnerLen += m_stMfi.nActive ? b.len - nInnerFrom : 0;
  IdmxMfiAfterAppend(&m_stMfi, b.p, b.len);
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::AppendVideoUnits(const RtpPacketRecord* P) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  Buf& b = m_astKind[kVideo].buf;
  const uint32_t w = P->codec_word;
  // The sets go in before the unit's start code. Clearing the request and marking them present
  // stops a second IDR slice of the same frame from inserting them again.
  if (m_nInsertParamSets && m_nParamSetLen >= 1 && m_nParamSetLen <= 1023) {
    m_nInsertParamSets = 0;
    m_nParamSetsPresent = 1;
    const uint32_t r = Append(&b, m_abyParamSets, m_nParamSetLen);
    if (r != IDMX_OK) return r;
  }
  // The range test relies on the three aggregate kinds having neighbouring values. Multi-time
  // units carry a one-byte order number and a time offset of 2 or 3 bytes, hence 3 or 4 extra
  // bytes.
  if (w == kRtpWordH264 && P->kind >= kRtpKindAggregate && P->kind <= kRtpKindMtap24)
    return AppendSplitUnits(P->payload, P->payload_length,
                            P->kind == kRtpKindAggregate ? 0 : P->kind == kRtpKindMtap16 ? 3 : 4);
  if (w == kRtpWordH265 && P->kind == kRtpKindAggregate) return AppendSplitUnits(P->payload, P->payload_length, 0);
  if (w == kRtpWordMp2v && P->payload_length == 0) return IDMX_E_PARA;
  uint32_t r = IDMX_OK;
  // Later fragments of a unit get no start code, as it would split the unit in two.
  if (IsNalWord(w) && P->start) r = Append(&b, kStart, 4);
  if (r != IDMX_OK) return r;
  // An index is kept instead of a pointer, because Append may move the buffer. With nAt 4 and a
  // one-byte header 0x65, byte 4 becomes 0x65 and the length stays the same.
  const uint32_t nAt = b.len;
  r = Append(&b, P->payload, P->payload_length);
  if (r != IDMX_OK) return r;
  // The rebuilt NAL header of a first fragment goes over its FU header.
  if (IsNalWord(w) && P->nal_header_length != 0) {
    if (P->nal_header == nullptr) return IDMX_E_PARA;
    if (P->nal_header_length > P->payload_length) return IDMX_E_DATA;
    std::memcpy(b.p + nAt, P->nal_header, P->nal_header_length);
  }
  return IDMX_OK;
}

// The first piece and continuations are stored whole, other pieces without their head: two
// 200-byte pieces give 200 + 188 = 388 bytes.
uint32_t IDMXRTPDemux::AppendPrivatePayload(const RtpPacketRecord* P) {
  Buf& b = m_astKind[kPrivate].buf;
  if (m_nFirstPrivate || P->kind == kRtpKindPrivateMore) {
    m_nFirstPrivate = 0;
    return Append(&b, P->payload, P->payload_length);
  }
  // Later pieces repeat the unit's 12-byte head.
  if (P->payload_length < 12) return IDMX_E_DATA;
  return Append(&b, P->payload + 12, P->payload_length - 12);
}

uint32_t IDMXRTPDemux::CompleteFrame(uint32_t k) {
  Assembly& a = m_astKind[k];
  if (a.buf.len == 0) return IDMX_E_PARA;
  // Not an error: the bytes stay in the assembly, and the next picture is appended behind them.
  if (k == kVideo && !m_nPictureSeen) return IDMX_OK;
  // A full queue refuses the frame but leaves it in the assembly.
  if (m_nQueueCount == kQueue) return IDMX_E_DATA;
  Ready f;
  f.nKind = k;
  f.nCodec = a.nCodec;
  f.nTs = a.nTs;
  f.nSsrc = a.nSsrc;
  f.nEncrypt = a.nEncrypt;
  f.nFrameField = a.nFrameField;
  f.nDescriptorPresent = a.nDescriptorPresent;
  f.stDescriptor = a.stDescriptor;
  f.unInfo = a.unInfo;
  f.nPrivateType = a.nPrivateType;
  f.nPayloadType = a.nPayloadType;
  const uint64_t ext = a.stClock.Extend(a.nTs);
  if (k == kAudio) {
    FrameAudioInfo& i = f.unInfo.audio;
    // Values the stream did not give are taken from the media header.
    if (i.nSampleRate == 0) i.nSampleRate = vt::LoadLE32(m_abyHeader + 16);
    if (i.nChannels == 0) i.nChannels = m_abyHeader[14];
    if (i.nBitRate == 0) i.nBitRate = vt::LoadLE32(m_abyHeader + 20);
    if (i.nBitsPerSample == 0) i.nBitsPerSample = m_abyHeader[15];
    if (a.nCodec == IDMX_CODEC_AAC) {
      if (i.nSampleRate == 0 || i.nChannels == 0 || a.buf.len < kAdtsLen) {
        a.buf.len = 0;
        return IDMX_E_PARA;
      }
      // The length passed includes the 7 reserved bytes, as an ADTS frame length counts its own
      // header.
      idmx_build_adts_header(a.buf.p, a.buf.len, i.nSampleRate, uint8_t(i.nChannels));
    }
    const double rate = idmx_get_audio_clock_rate(a.nCodec, i.nSampleRate);
    // The rate is in ticks per millisecond, so 160 ticks at the fallback of 8.0 are 20 ms. Video
    // and private stamps use the 90 kHz clock, where 3600 ticks are 40 ms.
    f.nTsMs = uint32_t(uint64_t(double(ext) / (rate > 0 ? rate : 8.0)));
  } else {
    f.nTsMs = uint32_t(ext / 90);
  }
  if (k == kVideo) {
    // The damage mark is used up by the first video frame queued after a loss.
    f.nDamaged = m_nDamaged;
    m_nDamaged = 0;
    if (f.nEncrypt != 0) f.unInfo.video.nFrameKind = a.nContainerKind;
    f.nMfiSum = m_stMfi.nActive ? m_stMfi.stMfi.nSum : 0;
    if (m_stMfi.stMfi.nVersion != 0) f.stMfi = m_stMfi.stMfi;
    m_stMfi.nActive = 0;
    m_stMfi.nHeaderPos = 0;
  }
  if (k == kPrivate) m_nFirstPrivate = 1;
  // The queue entry takes over the block and the assembly continues with a pooled one, so the
  // payload is not copied.
  f.buf = a.buf;
  a.buf = TakePooled();
  // The index wraps: with the head on the last slot and one frame queued, the new frame goes to
  // slot 0.
  const uint32_t nAt = (m_nQueueHead + m_nQueueCount) % kQueue;
  m_astQueue[nAt] = f;
  ++m_nQueueCount;
  return IDMX_OK;
}

uint32_t IDMXRTPDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  // This reads the record as the caller passed it in, so it must come before the memset, and a new
  // record has to be zeroed before its first use.
  IdmxMfiTakeBack(&m_stMfi, R->stMfi);
  std::memset(R, 0, sizeof(*R));
  if (m_nQueueCount == 0) return IDMX_E_HANDLE;
  ReleaseHandedOut();
  m_stOut = m_astQueue[m_nQueueHead];
  // Blanking the slot leaves m_stOut as the only owner of the block.
  m_astQueue[m_nQueueHead] = Ready();
  m_nQueueHead = (m_nQueueHead + 1) % kQueue;
  --m_nQueueCount;
  m_nOutValid = 1;
  const Ready& f = m_stOut;
  R->nBoundary = m_nBoundary;
  R->nEncryptType = f.nEncrypt;
  R->nDescriptorPresent = f.nDescriptorPresent;
  R->stDescriptor = f.stDescriptor;
  // RTP frames have no container bytes: the frame stands for both.
  PutFrameData(R, IDMX_FLAG_WITH_PACKETS, f.buf.p, f.buf.len, f.buf.p, f.buf.len);
  R->nCodec = f.nCodec;
  R->nStreamId = f.nSsrc;
  R->nTimeStamp = f.nTs;
  R->nTimeStampMs = f.nTsMs;
  R->unInfo = f.unInfo;
  if (f.nKind == kVideo) {
    R->nMfiSum = f.nMfiSum;
    if (f.stMfi.nVersion != 0) R->stMfi = f.stMfi;
    R->nDamaged = f.nDamaged;
    R->nPacketWord = f.nFrameField;
    R->unInfo.video.nFrameNum = m_nFrameCounter++;
    R->nProgramRole = f.nPayloadType == m_nMainVideoPt ? IDMX_ROLE_MAIN : IDMX_ROLE_OTHER;
  }
  m_nFrameLength = f.buf.len;
  // The offset is the count of packet bytes read so far, so it lies behind the frame's packets and
  // not at their start.
  m_nFrameOffset = m_nBytesConsumed;
  return IDMX_OK;
}

// Reads one packet and describes it in the caller's PsPacketInfo without building a frame. It
// shares the reader and the assemblies' stream data with InputData. A packet that fails or has an
// unknown codec still returns IDMX_OK, with address and parsed length left at 0.
uint32_t IDMXRTPDemux::ParsePacket(IdmxInputData* pstInput, void* pOutput) {
  if (pstInput == nullptr || pstInput->pData == nullptr || pOutput == nullptr) return IDMX_E_PARA;
  PsPacketInfo* I = static_cast<PsPacketInfo*>(pOutput);
  const uint8_t* pData = pstInput->pData;
  uint32_t nLen = pstInput->nSize;
  uint32_t r = CheckMediaHeader(&pData, &nLen);
  if (r != IDMX_OK) return r;
  if (m_pParser == nullptr) {
    r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  I->nPacketAddress = 0;
  I->nParsedLength = 0;
  if (nLen < 12) {
    pstInput->nRemaining = nLen;
    return IDMX_E_NEED_MORE;
  }
  RtpDemuxProcessPara step{};
  step.data = pData;
  step.length = nLen;
  const uint32_t pr = RTPDemux_Process(&step, m_pParser);
  pstInput->nRemaining = step.remaining;
  const RtpPacketRecord* P = step.output;
  if (int32_t(pr) < 0 || P == nullptr) return IDMX_OK;
  const uint32_t k = CodecWordKind(P->codec_word);
  if (k == kNone) return IDMX_OK;
  SetupPacket(k, P);
  const Assembly& a = m_astKind[k];
  // The start of a frame's video data is copied for the frame type analysis below, with a start
  // code in front for NAL codecs.
  if (m_nCopyNeeded && k == kVideo) {
    if (m_pCopy == nullptr) m_pCopy = static_cast<uint8_t*>(std::malloc(kCopyCap));
    if (m_pCopy == nullptr) return IDMX_E_CREATE;
    uint32_t at = 0;
    if (IsNalWord(P->codec_word)) {
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      std::memcpy(m_pCopy, kStart, 4);
      at = 4;
    }
    // The copy is cut to fit: behind a 4-byte start code at most 10236 of the 10240 bytes are left
    // for payload.
    const uint32_t n = P->payload_length < kCopyCap - at ? P->payload_length : kCopyCap - at;
    std::memcpy(m_pCopy + at, P->payload, n);
    if (IsNalWord(P->codec_word) && P->nal_header_length != 0 && P->nal_header_length <= n)
      std::memcpy(m_pCopy + at, P->nal_header, P->nal_header_length);
    m_nCopyLen = at + n;
    m_nCopyNeeded = 0;
  }
  // After a packet with the marker, the next video packet is copied again.
  if (P->marker) m_nCopyNeeded = 1;
  I->nPacketAddress = uint64_t(uintptr_t(pData));
  I->nParsedLength = nLen - step.remaining;
  I->nNewFrame = P->marker;
  I->nEncryptClass = P->encrypt_type == 1 ? 1 : P->encrypt_type == 2 ? 2 : P->encrypt_type == 3 ? 4 : 0;
  if (k == kVideo) {
    const FrameVideoInfo& v = a.unInfo.video;
    I->nCodec = a.nCodec;
    // Packets that bring no new copy keep the type already in the record, so a caller should reuse
    // one record for a whole frame.
    uint32_t nType = I->nFrameType;
    if (m_nCopyLen != 0) {
      if (P->encrypt_type == 0) {
        CodecInfoFast stFast;
        std::memset(&stFast, 0, sizeof(stFast));
        // If the analysis fails, the kind reported by the reader is mapped instead. Encrypted data
        // goes straight to that mapping, as its bytes cannot be parsed.
        nType = GetVideoCodecInfoFast(a.nCodec, m_pCopy, m_nCopyLen, &stFast) == 0
                    ? stFast.nFrameType
                    : idmx_map_frame_type(a.nCodec, v.nFrameKind);
      } else {
        nType = idmx_map_frame_type(a.nCodec, v.nFrameKind);
      }
      m_nCopyLen = 0;
    }
    const uint32_t nSlot = P->ssrc == 0x55667788u ? 0 : 1;
    const uint32_t nMs = P->timestamp / 90;
    if (nType == IDMX_FRAME_I && a.nDescriptorPresent) {
      const GlobalDescriptorBlock& d = a.stDescriptor;
      m_astPacketTime[nSlot] = GlobalTime16{uint16_t(d.nYear),   uint16_t(d.nMonth),  0, uint16_t(d.nDay),
                                            uint16_t(d.nHour),   uint16_t(d.nMinute), uint16_t(d.nSecond),
                                            uint16_t(d.nMillisecond)};
      m_anPacketTimeTs[nSlot] = nMs;
    } else if (a.nDescriptorPresent) {
      idmx_update_global_time(nMs, m_anPacketTimeTs[nSlot], IDMX_SYSTEM_RTP, &m_astPacketTime[nSlot]);
      m_anPacketTimeTs[nSlot] = nMs;
    }
    I->stAbsTime = m_astPacketTime[nSlot];
    I->wWidth = uint16_t(v.nWidth);
    I->wHeight = uint16_t(v.nHeight);
    // Only GetFrame advances this counter; ParsePacket just reads it.
    I->nFrameNum = m_nFrameCounter;
    I->nTimeStampMs = nMs;
    I->nFrameType = nType;
    I->fFrameRate = v.fFrameRate;
    I->nStreamId = P->ssrc;
    I->nFlags = a.stDescriptor.nFlags;
    if (a.stDescriptor.nStreamKind == 0x82) I->nStreamKind = 0x82;
  } else if (k == kAudio) {
    const FrameAudioInfo& i = a.unInfo.audio;
    I->nCodec = a.nCodec;
    I->stAudio.nSampleRate = i.nSampleRate;
    I->stAudio.wBitsPerSample = uint16_t(i.nBitsPerSample);
    I->stAudio.nBitRate = i.nBitRate;
    I->stAudio.wChannels = uint16_t(i.nChannels);
    const double rate = idmx_get_audio_clock_rate(a.nCodec, i.nSampleRate);
    // The raw 32-bit stamp is converted here, so unlike the frame times of CompleteFrame this
    // value does not start at zero and wraps with the stamp.
    I->stAudio.nTimeStampMs = uint32_t(double(P->timestamp) / (rate > 0 ? rate : 8.0));
  } else {
    I->nCodec = IDMX_CODEC_PRIVATE;
    I->stPrivate.nSubType = a.nPrivateType;
    I->stPrivate.nTimeStampMs = P->timestamp / 90;
  }
  return IDMX_OK;
}
