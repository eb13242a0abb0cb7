/*
 * Turns program or transport stream bytes into video, audio and private frames. InputData runs the
 * MPEG-2 parser step by step and passes each packet to ProcessPacket, or to ProcessPacketAndPacks
 * when the container bytes are wanted too. These pick a Slot, close the frame before when
 * IsNewFrame sees a boundary, and collect the payload until CompleteFrame marks the slot ready in
 * m_pReady. GetFrame then describes that slot without copying its bytes, so they hold only until
 * the next InputData call releases them. The caller offers the bytes reported as remaining again
 * each time.
 */
#include "Demux/IDMXPSDemux.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Manager/IDMXHelpers.h"

namespace {

// All ones stands for "no value" in time stamps and unit ids, for a start-code list that
// overflowed in nOffsetCount, and for a private unit that was overrun in nUnitToCome.
const uint32_t kUnset = 0xFFFFFFFFu;

uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

}  // namespace

// Several stream types share a codec, so the mapping loses information: 0x24 and 0xB2 both give 5.
// An unknown type gives 0.
uint32_t IdmxStreamTypeToCodec(uint32_t t) {
  switch (t) {
    case 0x02: return 2;
    case 0x03: case 0x04: return 0x2000;
    case 0x0F: return 0x2001;
    case 0x10: return 3;
    case 0x1B: return 0x100;
    case 0x24: case 0xB2: return 5;
    case 0x80: return 6;
    case 0x90: return 0x7111;
    case 0x91: return 0x7110;
    case 0x92: return 0x7221;
    case 0x93: return 0x7231;
    case 0x96: return 0x7260;
    case 0x98: return 0x7262;
    case 0x99: return 0x7290;
    case 0x9C: case 0x9D: return 0x7001;
    case 0x9E: return 0x1000;
    case 0xA5: return 0x3002;
    case 0xA6: return 0x2002;
    case 0xA8: return 0x301;
    case 0xA9: return 0x302;
    case 0xAA: return 0x303;
    case 0xB0: return 1;
    case 0xB1: return 4;
    case 0xBD: case 0xBF: return 0xBDBF;
    case 0x1011: case 0x1012: case 0x1013: return 0x7221;
    default: return 0;
  }
}

// Picks one stream type where several lead to the codec, so a round trip can change the value:
// 0x24 becomes codec 5, which comes back as 0xB2. An unknown codec gives 0.
uint32_t IdmxCodecToStreamType(uint32_t c) {
  switch (c) {
    case 1: return 0xB0;
    case 2: return 0x02;
    case 3: return 0x10;
    case 4: return 0xB1;
    case 5: return 0xB2;
    case 6: return 0x80;
    case 0x100: return 0x1B;
    case 0x301: return 0xA8;
    case 0x302: return 0xA9;
    case 0x303: return 0xAA;
    case 0x1000: return 0x9E;
    case 0x2000: return 0x04;
    case 0x2001: return 0x0F;
    case 0x2002: return 0xA6;
    case 0x3002: return 0xA5;
    case 0x7001: return 0x9C;
    case 0x7110: return 0x91;
    case 0x7111: return 0x90;
    case 0x7221: return 0x92;
    case 0x7231: return 0x93;
    case 0x7260: return 0x96;
    case 0x7262: return 0x98;
    case 0x7290: return 0x99;
    case 0xBDBF: return 0xBF;
    default: return 0;
  }
}

// Sorts a stream type into 1 video, 2 audio or 3 private. Slots, frame ends and the layout of the
// stream information all depend on this value; a frame of kind 0 is dropped in CompleteFrame.
uint32_t IdmxGetFrameKind(uint32_t t) {
  switch (t) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x80:
    case 0xA8: case 0xA9: case 0xAA: case 0xB0: case 0xB1: case 0xB2:
      return 1;
    case 0x03: case 0x04: case 0x0F: case 0x81: case 0x90: case 0x91: case 0x92: case 0x93:
    case 0x96: case 0x98: case 0x99: case 0x9C: case 0x9D: case 0x9E: case 0xA5: case 0xA6:
      return 2;
    case 0xBD: case 0xBF:
      return 3;
    default:
      return 0;
  }
}

// Joins the units of a private frame in place: the first stays whole, the others lose their heads
// and move up behind it. *pnLen and *pnSubType are written only on success. A failure in the
// second loop can leave the buffer partly moved, so the caller must then discard it, as
// CompleteFrame does.
bool IdmxMergePrivatePieces(uint8_t* pBuf, uint32_t* pnLen, uint32_t* pnSubType, bool bStopAtList) {
  if (pBuf == nullptr || pnLen == nullptr || *pnLen < 4) return false;
  const uint32_t nTotal = *pnLen;
  struct Unit {
    uint32_t nPos, nLen;
  } astUnit[64];
  uint32_t nUnits = 0, nPos = 0;
  // Up to 4 bytes left at the end cannot hold a unit with a body and are ignored.
  while (nTotal - nPos > 4) {
    if (nUnits == 64) return false;
    // A unit is a 2-byte type, a 2-byte count and that many 4-byte words: a count of 3 gives 4 +
    // 12 = 16 bytes. The result is at least 4, so the loop always advances.
    const uint32_t nLen = 4 + 4 * Be16(pBuf + nPos + 2);
    if (nLen > nTotal - nPos) return false;
    if (nUnits == 0) {
      // Bytes 4 to 7 of the first unit are compared with every later unit, so they must exist.
      if (nLen < 8) return false;
      // A unit of type 21 is left as it stands: nothing is joined and *pnLen keeps the full
      // length.
      if (bStopAtList && Be16(pBuf) == 21) {
        *pnSubType = 21;
        return true;
      }
    }
    astUnit[nUnits++] = {nPos, nLen};
    nPos += nLen;
  }
  if (nUnits == 0) return false;
  const uint32_t nType = Be16(pBuf);
  uint32_t nOut = astUnit[0].nLen;
  for (uint32_t i = 1; i < nUnits; ++i) {
    const uint8_t* u = pBuf + astUnit[i].nPos;
    if (Be16(u) != nType) return false;
    // A continuation of the first unit repeats its head (bytes 4 to 7 equal);
    // a unit too short to show those bytes, or shorter than its head, breaks
    // the frame.
    if (astUnit[i].nLen < 8) return false;
    // With a first unit of 16 bytes and a second of 20 that repeats bytes 4 to 7, 12 bytes are
    // dropped and 8 appended, 24 in all. The first unit's own count is not rewritten; the joined
    // length is told by *pnLen alone.
    const uint32_t nHead = std::memcmp(u + 4, pBuf + 4, 4) == 0 ? 12 : 4;
    if (astUnit[i].nLen < nHead) return false;
    const uint32_t nBody = astUnit[i].nLen - nHead;
    // Source and target may overlap. The write position never passes the start of the unit being
    // read, so units still to come stay intact.
    std::memmove(pBuf + nOut, u + nHead, nBody);
    nOut += nBody;
  }
  *pnLen = nOut;
  *pnSubType = nType;
  return true;
}

IDMXPSDemux::IDMXPSDemux(bool bTransport) : m_bTransport(bTransport) {
  for (Slot& s : m_astSlot) {
    // The slot is zeroed first because ResetSlot reads the buffer and splitter pointers in order
    // to keep them.
    std::memset(&s, 0, sizeof(s));
    ResetSlot(&s);
  }
}

// Forgets everything about the slot's stream but keeps its buffer and splitter, so that a reused
// slot need not allocate again. Fields whose unset state is not zero are set after the memset.
void IDMXPSDemux::ResetSlot(Slot* S) {
  uint8_t* pBuf = S->pBuf;
  const uint32_t nCapacity = S->nCapacity;
  void* pSplitter = S->pSplitter;
  const uint32_t nSplitCodec = S->nSplitCodec;
  if (pSplitter != nullptr) RawDataDemux_Reset(pSplitter);
  std::memset(S, 0, sizeof(*S));
  S->pBuf = pBuf;
  S->nCapacity = nCapacity;
  S->pSplitter = pSplitter;
  S->nSplitCodec = nSplitCodec;
  S->nLastPesTime = S->nInterpTime = kUnset;
  S->nSavedTs = kUnset;
  S->nUnitId = kUnset;
}

// Chooses where a packet is assembled and marks the slot as taken. Null comes back only for a
// transport stream with every slot in use, which callers must check.
IDMXPSDemux::Slot* IDMXPSDemux::SlotFor(const Mpeg2EsOutput* P) {
  Slot* S = nullptr;
  if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
    // With the container packets one frame is under assembly at a time.
    S = &m_astSlot[0];
    if (!S->nInUse) S->nInUse = 1;
    return S;
  }
  if (!m_bTransport) {
    // Audio and private packets share slot 1 of a program stream. A change between them shows in
    // IsNewFrame as another stream type and closes the frame held there.
    S = &m_astSlot[IdmxGetFrameKind(P->stream_type) == 1 ? 0 : 1];
  } else {
    // A slot per elementary PID; the reader holds at most 16 streams.
    Slot* pFree = nullptr;
    // The scan goes on past the first free slot, because a later slot may already belong to this
    // stream.
    for (Slot& s : m_astSlot) {
      if (s.nInUse && s.nStreamId == P->stream_id) return &s;
      if (!s.nInUse && pFree == nullptr) pFree = &s;
    }
    S = pFree;
  }
  if (S != nullptr && !S->nInUse) {
    S->nInUse = 1;
    S->nStreamId = P->stream_id;
  }
  return S;
}

IDMXPSDemux::~IDMXPSDemux() { FreeAll(); }

// Returns the object to its state without a parser or buffers. Frames handed out earlier lose
// their memory here. It may run repeatedly, since each pointer is cleared after its block is
// freed.
void IDMXPSDemux::FreeAll() {
  std::free(m_pStreamInfo);
  m_pStreamInfo = nullptr;
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  // The parser was created in m_pParserMem, so its handle goes with that block.
  m_pParser = nullptr;
  std::free(m_pPkt);
  m_pPkt = nullptr;
  std::free(m_pCopy);
  m_pCopy = nullptr;
  m_nCopyLen = 0;
  m_nPktCap = m_nPktLen = m_nPktTrailing = 0;
  for (Slot& s : m_astSlot) {
    std::free(s.pBuf);
    RawDataDemux_Destroy(s.pSplitter);
    // Without this memset ResetSlot would carry the freed pointers over.
    std::memset(&s, 0, sizeof(s));
    ResetSlot(&s);
  }
  m_pReady = nullptr;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = m_nPacketsReady = 0;
}

// Starts afresh and may be called again on a used object; the old buffers and parser go even when
// the new format is then refused. The parser itself is made at the first data.
uint32_t IDMXPSDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  FreeAll();
  const uint32_t f = pstPara->nSystemFormat;
  // A transport object takes transport streams only, while the other kind takes both formats and
  // hands the format on to the parser.
  if (m_bTransport ? f != IDMX_SYSTEM_TS : (f != IDMX_SYSTEM_PS && f != IDMX_SYSTEM_TS)) return IDMX_E_SUPPORT;
  m_nSystemFormat = pstPara->nSystemFormat;
  m_nVideoCodec = pstPara->nVideoCodec;
  m_nAudioCodec = pstPara->nAudioCodec;
  // A nonzero value makes CompleteBlockFrame deliver the parts of a block frame one by one.
  m_nNoMerge = pstPara->unCountOrPath.nValue != 0 ? 1 : 0;
  m_nFirstInput = 1;
  m_nHeaderFound = 0;
  m_nEnd = m_nEndReported = m_nStop = m_nDamaged = 0;
  return SetFlags(pstPara->nFlags);
}

// A refused value leaves the flags in force as they were.
uint32_t IDMXPSDemux::SetFlags(uint32_t nFlags) {
  if (nFlags > 255) return IDMX_E_PARA;
  if (FlagsRefused(FlagClass::kPsTsRtpZav, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXPSDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXPSDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

uint32_t IDMXPSDemux::SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) {
  m_pfnNotice = fn;
  m_nNoticeMask = nMask;
  m_pNoticeUser = pUser;
  return IDMX_OK;
}

// Code 2 flips the pass-through switch whatever value is given, so two calls cancel out.
// ProcessPacket may also turn the switch off by itself.
uint32_t IDMXPSDemux::SetOption(uint32_t nCode, uint32_t) {
  if (nCode != 2) return IDMX_E_SUPPORT;
  m_nPassThrough ^= 1u;
  return IDMX_OK;
}

uint32_t IDMXPSDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = static_cast<uint32_t>(m_nFrameLength);
  return IDMX_OK;
}

// Copies the parser's view of the streams into the caller's table. On every error answer of the
// program stream path the table is left unwritten. The parser must exist, so data has to be fed
// first.
uint32_t IDMXPSDemux::GetStreamInfo(StreamInfoTable* T) {
  if (m_bTransport) return IDMXBaesDemux::GetStreamInfo(T);
  if (T == nullptr) return IDMX_E_PARA;
  if (m_pParser == nullptr) return IDMX_E_HANDLE;
  // Asked at every I-frame: the record is allocated once, then reused.
  if (m_pStreamInfo == nullptr) {
    m_pStreamInfo = static_cast<Mpeg2StreamInfo*>(std::calloc(1, sizeof(Mpeg2StreamInfo)));
    if (m_pStreamInfo == nullptr) return IDMX_E_CREATE;
  }
  Mpeg2StreamInfo* pInfo = m_pStreamInfo;
  std::memset(pInfo, 0, sizeof(*pInfo));
  uint32_t r = MPEG2Demux_GetStreamInfo(pInfo, m_pParser) != 0 ? uint32_t(IDMX_E_PARSER) : uint32_t(IDMX_OK);
  // More than 64 entries are refused before the copy loop starts.
  if (r == IDMX_OK && pInfo->count > 64) r = IDMX_E_DATA;
  if (r == IDMX_OK) {
    T->nCount = pInfo->count;
    for (uint32_t i = 0; i < pInfo->count; ++i) {
      const Mpeg2StreamInfoEntry& e = pInfo->streams[i];
      StreamInfoEntry& o = T->astEntry[i];
      std::memset(&o, 0, sizeof(o));
      o.nStreamId = e.stream_id;
      o.nCodec = IdmxStreamTypeToCodec(e.stream_type);
      o.nDescriptorBits = pInfo->program.flags;
      o.nKind = IdmxGetFrameKind(e.stream_type);
      if (o.nKind == 1) {
        const Mpeg2VideoDetail& v = e.detail.video;
        o.u.video.wWidth = static_cast<uint16_t>(v.width);
        o.u.video.wHeight = static_cast<uint16_t>(v.height);
        o.u.video.fFrameRate = v.frame_rate;
        // The interval is in whole milliseconds: 25 frames a second give 40, 30 give 33. A rate
        // near zero gets 40 instead of a division by zero.
        o.u.video.nFrameInterval = v.frame_rate < 0.001f ? 40 : static_cast<uint32_t>(1000.0f / v.frame_rate);
        o.u.video.nFlags = v.field_flag == 1 ? 0x20 : pInfo->program.video_flags;
        o.u.video.nPartCount = v.part_count;
        o.u.video.nStreamKind = pInfo->program.stream_kind;
        o.u.video.nAnalysisWord = e.detail.flags;
        for (int k = 0; k < 4; ++k) o.u.video.anCrop[k] = e.detail.clip[k] & 0xFFFFu;
      } else if (o.nKind == 2) {
        const Mpeg2AudioDetail& a = e.detail.audio;
        o.u.audio.wChannels = static_cast<uint16_t>(a.channels);
        o.u.audio.wBitsPerSample = static_cast<uint16_t>(a.bits_per_sample);
        o.u.audio.nSampleRate = a.sample_rate;
        o.u.audio.nBitRate = a.bit_rate;
        o.u.audio.awValues[0] = a.flag1;
        o.u.audio.awValues[1] = a.flag2;
      } else if (o.nKind == 3) {
        std::memcpy(o.u.priv.anWords, &e.detail, sizeof(o.u.priv.anWords));
      }
    }
  }
  return r;
}

// Empties the frame but keeps the stream type, id and time stamp, since IsNewFrame compares the
// next packet with them. A splitter in use has read this buffer, so it starts over along with it.
void IDMXPSDemux::ClearSlotFrame(Slot* S) {
  S->nBuffered = 0;
  S->nPending = 0;
  S->nOffsetCount = 0;
  S->nCutLen = 0;
  S->nPesCount = 0;
  if (S->nResplit && S->pSplitter != nullptr) RawDataDemux_Reset(S->pSplitter);
}

// Mode 0 restarts the byte positions of a program stream, mode 1 breaks off the joining of block
// parts, and mode 2 also empties the slots. The parser and all allocations survive every mode.
uint32_t IDMXPSDemux::Reset(uint32_t nMode) {
  switch (nMode) {
    case 0:
      if (!m_bTransport) m_nBytesConsumed = m_nFrameOffset = m_nNextFrameOffset = m_nFrameLength = 0;
      return IDMX_OK;
    case 1:
    case 2:
      // Mode 2 empties every slot, so that no partial frame joins new data.
      for (Slot& s : m_astSlot) {
        s.nSavedTs = kUnset;
        s.nPartCounter = 0;
        if (nMode == 2) ResetSlot(&s);
      }
      if (nMode == 2) {
        m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
        m_pReady = nullptr;
        m_nPktLen = m_nPktTrailing = 0;
      }
      return IDMX_OK;
    default:
      return IDMX_E_PARA;
  }
}

void IDMXPSDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXPSDemux*>(pUser)->ReportError(pstDetail);
}

// The notice record is a member that the next notice overwrites, so a callback must copy what it
// wants to keep.
void IDMXPSDemux::Notice(uint32_t nCode, const void* pData) {
  if (m_pfnNotice == nullptr) return;
  m_stNotice.nCode = nCode;
  m_stNotice.pData = pData;
  m_stNotice.nReserved = 0;
  m_pfnNotice(&m_stNotice, m_pNoticeUser);
}

// Asks the parser for its memory size, allocates that block and creates the parser in it. After a
// failure no half-made parser stays behind, so the next input tries again.
uint32_t IDMXPSDemux::CreateParser() {
  Mpeg2DemuxCreatePara stPara = {};
  stPara.system = m_nSystemFormat == IDMX_SYSTEM_TS ? kMpeg2SystemTs : kMpeg2SystemPs;
  // With this flag the codecs given to Init are passed on as stream types; without it both stay 0.
  if (m_nFlags & IDMX_FLAG_NO_KEY_WAIT) {
    stPara.video_stream_type = IdmxCodecToStreamType(m_nVideoCodec);
    stPara.audio_stream_type = IdmxCodecToStreamType(m_nAudioCodec);
  }
  stPara.stream_capacity = 16;
  if (MPEG2Demux_GetMemSize(&stPara) != 0) return IDMX_E_PARSER;
  m_pParserMem = static_cast<uint8_t*>(std::malloc(stPara.memory_size));
  if (m_pParserMem == nullptr) {
    FreeAll();
    return IDMX_E_CREATE;
  }
  stPara.memory = m_pParserMem;
  if (MPEG2Demux_Create(&stPara, &m_pParser) != 0) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (MPEG2Demux_SetErrorCallBack(m_pParser, &IDMXPSDemux::ErrorCbf, this) != 0) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

// Ends the life of the frame handed out last, whether or not GetFrame fetched it. It must run
// before new data is appended, because the record points straight into the slot and packet
// buffers.
void IDMXPSDemux::ReleaseHandedOut() {
  if (!AnyReady()) return;
  if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
    // Container units behind the frame's last packet belong to the next frame. Of 1000 bytes with
    // 120 trailing, the last 120 move to the front and are still counted as trailing.
    if (m_nPktTrailing < m_nPktLen && !m_nEnd) {
      std::memmove(m_pPkt, m_pPkt + m_nPktLen - m_nPktTrailing, m_nPktTrailing);
      m_nPktLen = m_nPktTrailing;
    } else {
      m_nPktLen = 0;
      m_nPktTrailing = 0;
    }
  }
  // After a cut only the front of the buffer was handed out, and the rest is the start of later
  // frames.
  if (m_pReady != nullptr && m_pReady->nCutLen != 0)
    KeepCarry(m_pReady);
  else if (m_pReady != nullptr)
    ClearSlotFrame(m_pReady);
  m_pReady = nullptr;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = m_nPacketsReady = 0;
}

// Acts on what the parser saw in one step. Loss handling comes before the callback test, so a
// damaged frame is dropped even when nobody listens for notices.
void IDMXPSDemux::HandleParseFlags(uint32_t nFlags) {
  // More start codes than the list holds loses nothing: the frame stays, and
  // the analysis scans it itself.
  m_nNalOverflow = (nFlags & kMpeg2FlagNalIndexFull) ? 1 : 0;
  // Null packets and the reserved PIDs are legal packets that lose nothing.
  const uint32_t nLoss = nFlags & ~uint32_t(kMpeg2FlagNalIndexFull | kMpeg2FlagReservedPid);
  // Video under assembly is dropped on any loss, unless damaged frames or container packets are
  // wanted or the pass-through switch is on.
  if ((m_nFlags & (IDMX_FLAG_WITH_PACKETS | IDMX_FLAG_DAMAGED_FRAMES)) == 0 && nLoss != 0 && !m_nPassThrough) {
    for (Slot& s : m_astSlot) {
      if (!s.nInUse || s.nKind != 1) continue;
      // The remaining packets of the frame are skipped until the next boundary, where
      // CompleteFrame clears the mark. m_nDamaged tells of the loss in the next frame delivered.
      s.nDiscard = 1;
      m_nDamaged = 1;
      ClearSlotFrame(&s);
      // A program stream keeps its video in a single slot, so there is no other to look for.
      if (!m_bTransport) break;
    }
  }
  if (m_pfnNotice == nullptr) return;
  if (nFlags & 0x01) Notice(IDMX_NOTICE_PACK, nullptr);
  if (nFlags & 0x02) Notice(IDMX_NOTICE_MAP, nullptr);
  if (nFlags & 0x04) Notice(m_nSystemFormat == IDMX_SYSTEM_PS && !m_bTransport ? IDMX_NOTICE_PES_PS : IDMX_NOTICE_PES_TS, nullptr);
  if (nFlags & 0x08) Notice(IDMX_NOTICE_PAT, nullptr);
  if (nFlags & 0x10) Notice(IDMX_NOTICE_PMT, nullptr);
  if (nFlags & 0x20) Notice(IDMX_NOTICE_RESERVED_PID, nullptr);
  if (nFlags & 0x40) Notice(IDMX_NOTICE_SYNC, nullptr);
}

// Consumes input until a frame is ready, an error occurs or the data runs out. IDMX_OK means that
// GetFrame has something to fetch, and *pnRemaining counts the bytes at the end of the input to
// offer again. A null pointer with length 0xFFFFFFFF signals the end of the stream.
uint32_t IDMXPSDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  if (pData == nullptr) {
    if (nLen != 0xFFFFFFFFu) return IDMX_E_PARA;
    *pnRemaining = 0;
    return FlushLastFrame();
  }
  // 1. The media header at the start of the input (a transport stream looks
  // for it at the start of every call until one is found). The first bytes
  // of the input wait while they may still become one.
  if (m_nFirstInput && m_nBytesConsumed == 0 && MayBeMediaHeader(pData, nLen)) {
    *pnRemaining = nLen;
    return IDMX_E_NEED_MORE;
  }
  if (m_nFirstInput) {
    if (!m_bTransport) m_nFirstInput = 0;
    if (IsMediaHeader(pData, nLen)) {
      m_nFirstInput = 0;
      std::memcpy(m_abyHeader, pData, 40);
      m_nHeaderFound = 1;
      pData += 40;
      nLen -= 40;
      // The 40 header bytes count as consumed, so frame positions refer to the whole input.
      m_nBytesConsumed += 40;
    }
  }
  if (nLen == 0) {
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  // 2. The parser.
  m_nStop = 0;
  // The parser is made only now, so flags set after Init still shape it.
  if (m_pParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) {
      *pnRemaining = nLen;
      return r;
    }
  }
  // 3. Release what was handed out. The bytes behind a cut frame are offered
  // to its splitter again first, so that every frame they hold leaves alone.
  Slot* pReleased = m_pReady;
  // ReleaseHandedOut clears m_pReady, which is why the slot was remembered just before.
  ReleaseHandedOut();
  m_nEnd = 0;
  m_nEndReported = 0;
  // Bytes kept behind a cut may already hold another whole frame. If so it leaves now, and the new
  // input is returned unread.
  if (pReleased != nullptr && pReleased->nResplit && pReleased->nBuffered != 0) {
    const uint32_t r = CutFrame(pReleased, pReleased->nSegmentEnd != 0);
    if (r != IDMX_OK || AnyReady()) {
      *pnRemaining = nLen;
      return r;
    }
  }

  // 4-5. Parse step by step.
  std::memset(&m_stStep, 0, sizeof(m_stStep));
  m_stStep.data = pData;
  m_stStep.length = nLen;
  uint32_t nResult = IDMX_OK;
  uint32_t nStepStartLen = nLen;
  uint32_t nStopSkip = 0;  // bytes of the stopping step before its packet
  // In each round m_stStep.data and length describe the part not yet parsed, and m_nBytesConsumed
  // counts what lies before it.
  for (;;) {
    nStepStartLen = m_stStep.length;
    m_stStep.remaining = m_stStep.length;
    // Cleared so that a step without a packet cannot show the packet of the step before.
    m_stStep.output = nullptr;
    uint32_t r;
    if (m_bTransport) {
      // The plain call does not take m_stEx, yet SetupPacket and AppendSubFrameOffsets read it, so
      // nothing old may remain there.
      m_stEx.private_data = nullptr;
      m_stEx.nal_index = nullptr;
      r = MPEG2Demux_Process(&m_stStep, m_pParser);
    } else {
      r = MPEG2Demux_ProcessEx(&m_stStep, &m_stEx, m_pParser);
    }
    // Runs before the result is tested, so that losses seen by a failing step still drop the
    // frame.
    HandleParseFlags(m_stStep.flags);
    if (r >= 0x80000000u) {
      // In a transport stream a failing step that took no bytes counts as a lack of data, not as
      // an error.
      if (m_bTransport)
        nResult = m_stStep.remaining >= m_stStep.length ? IDMX_E_NEED_MORE : r;
      else
        nResult = r == 0x80000000u ? IDMX_E_PARSER : r == 0x80000001u ? IDMX_E_PARA : 0x80000000u;
      break;
    }
    // Clamped so that the subtraction below cannot wrap.
    uint32_t nRemaining = m_stStep.remaining <= m_stStep.length ? m_stStep.remaining : m_stStep.length;
    const uint32_t nUsed = m_stStep.length - nRemaining;
    if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
      // All ones says that the step gave no unit start, which differs from a start at offset 0.
      const uint32_t nPackStart = m_stStep.unit_offset >= 0 ? uint32_t(m_stStep.unit_offset) : 0xFFFFFFFFu;
      const uint32_t p = ProcessPacketAndPacks(m_stStep.output, nPackStart, nRemaining);
      if (p != IDMX_OK || AnyReady() || m_nRemainingOverride != 0xFFFFFFFFu) {
        if (m_nRemainingOverride != 0xFFFFFFFFu)
          m_nBytesConsumed += m_stStep.length - m_nRemainingOverride;
        else if (!m_nStop)
          m_nBytesConsumed += nUsed;
        nResult = p;
        m_stStep.remaining = nRemaining;
        break;
      }
    } else if (m_stStep.output != nullptr) {
      const uint32_t nPackStart = m_stStep.unit_offset >= 0 ? uint32_t(m_stStep.unit_offset) : 0;
      const uint32_t p = ProcessPacket(m_stStep.output, nPackStart);
      if (p != IDMX_OK || AnyReady()) {
        // When m_nStop is set the packet was not taken: it opened the next frame and will be
        // offered again, so the position must not move past it.
        if (!m_nStop) m_nBytesConsumed += nUsed;
        // A transport packet that opened the next frame is parsed again from
        // its own start: the bytes the reader stepped over to find it are
        // not searched twice (a second search could take another start).
        if (m_nStop && m_bTransport && nPackStart < nStepStartLen) nStopSkip = nPackStart;
        nResult = p;
        m_stStep.remaining = nRemaining;
        break;
      }
    } else if (m_stStep.unit_offset >= 0 && uint64_t(uint32_t(m_stStep.unit_offset)) + nRemaining < m_stStep.length) {
      // Adds up units that brought no packet, without the bytes skipped before them. A step of
      // 1000 bytes with its unit at 100 and 700 remaining adds 200.
      m_nTrailing += m_stStep.length - uint32_t(m_stStep.unit_offset) - nRemaining;
    }
    m_nBytesConsumed += nUsed;
    m_stStep.data += nUsed;
    m_stStep.length = nRemaining;
    m_stStep.remaining = nRemaining;
    // A step that takes nothing would repeat forever, so it ends the loop and its bytes wait for
    // the next call.
    if (nUsed == 0 || nRemaining == 0) break;
  }
  // The stopping step is returned to the caller. If it began with 5000 bytes left and its
  // transport packet started at 188, 4812 remain and the position moves on by 188.
  if (m_nStop) {
    m_nBytesConsumed += nStopSkip;
    *pnRemaining = nStepStartLen - nStopSkip;
  } else if (m_nRemainingOverride != 0xFFFFFFFFu) {
    // A cut: the unit at the cut is parsed again with the next call.
    *pnRemaining = m_nRemainingOverride;
  } else {
    *pnRemaining = m_stStep.remaining;
  }
  // The override holds for one call only.
  m_nRemainingOverride = 0xFFFFFFFFu;
  // Success without a frame is reported as a need for more data, which keeps IDMX_OK reserved for
  // a frame that can be fetched.
  if (nResult == IDMX_OK && !AnyReady()) return IDMX_E_NEED_MORE;
  return nResult;
}

// Serves the end signal and delivers at most one frame per call, so the caller repeats signal and
// GetFrame until nothing comes.
uint32_t IDMXPSDemux::FlushLastFrame() {
  m_nEnd = 1;
  ReleaseHandedOut();
  // Each end signal completes the next slot holding data: in a program stream
  // the video frame first, then the side frame; in a transport stream every
  // PID in turn, until none is left.
  for (Slot& s : m_astSlot) {
    if (s.nBuffered == 0 && s.nPending == 0) {
      if (!(m_nFlags & IDMX_FLAG_WITH_PACKETS) || m_nPktLen == 0 || &s != &m_astSlot[0]) continue;
    }
    m_nSegmentEnd = 1;
    s.nSegmentEnd = 1;
    const uint32_t r = CompleteFrame(&s);
    if (r != IDMX_OK) {
      // The failing slot is emptied so that the next end signal can move on to the slots after it.
      ClearSlotFrame(&s);
      return r;
    }
    if (AnyReady()) return IDMX_OK;
    ClearSlotFrame(&s);
  }
  // With no data left the two stream kinds answer differently. GetFrame then returns
  // IDMX_E_NEED_MORE once and IDMX_E_HANDLE after that.
  return m_bTransport ? IDMX_E_HANDLE : IDMX_OK;
}

// Decides whether a packet begins another frame than the one in its slot. It compares with the
// values SetupPacket stored for the packet before, so it must run ahead of SetupPacket. It is not
// a pure test: it also updates the private-unit tracking and the boundary bits.
bool IDMXPSDemux::IsNewFrame(const Mpeg2EsOutput* P, Slot* S) {
  const uint32_t T = P->stream_type, L = P->payload_length;
  const bool bPrivate = IdmxGetFrameKind(T) == 3;
  // Reads the head of a private unit from the payload's first 6 bytes, so the callers check the
  // length first. Only types 3, 4, 7 and 13 carry an id; the others get kUnset.
  auto readUnit = [&](uint32_t* pnType, uint32_t* pnId, uint32_t* pnUnitLen) {
    const uint8_t* u = P->payload;
    *pnType = Be16(u);
    *pnUnitLen = 4 + 4 * Be16(u + 2);
    *pnId = (*pnType == 3 || *pnType == 4 || *pnType == 7 || *pnType == 13) ? Be16(u + 4) : kUnset;
  };
  // 1. Private-unit tracking.
  if (!bPrivate) {
    S->nUnitType = 0;
    S->nUnitId = kUnset;
    S->nUnitToCome = 0;
  } else if (L > 12 && (T != S->nStreamType || P->stream_id != S->nStreamId || P->pts != S->nPts)) {
    uint32_t nType, nId, nUnitLen;
    readUnit(&nType, &nId, &nUnitLen);
    S->nUnitType = nType;
    S->nUnitId = nId;
    // A unit of 2000 bytes with 1400 in this packet leaves 600 to come.
    S->nUnitToCome = nUnitLen > L ? nUnitLen - L : 0;
  }
  // 2-4. Another type, stream or time stamp.
  if (T != S->nStreamType || P->stream_id != S->nStreamId) {
    // No more data of the old stream will join the frame, so a splitter may flush what it still
    // holds. A slot just reset has type 0 and also lands here, which does no harm because there is
    // nothing to complete.
    m_nSegmentEnd = 1;
    S->nSegmentEnd = 1;
    S->nBoundary |= IDMX_BOUNDARY_SEEN;
    return true;
  }
  // This test stands before the time stamp test, because a packet to be re-split may change its
  // time in the middle of a frame.
  if (S->nResplit && ResplitWanted(P)) {
    // The splitter finds the frames; a dropped frame ends at the next packet.
    if (S->nDiscard) {
      S->nDiscard = 0;
      if (S->pSplitter != nullptr) RawDataDemux_Reset(S->pSplitter);
    }
    return false;
  }
  if (P->pts != S->nPts) {
    S->nBoundary |= IDMX_BOUNDARY_SEEN;
    return true;
  }
  // 5. Private units continued over several packets.
  if (!bPrivate) return false;
  if (S->nUnitToCome != 0) {
    // With 600 bytes to come, a packet of 600 brings the count to 0 and the next head is read
    // again. A packet of 700 sets kUnset, and from then on units no longer mark a boundary in this
    // run of equal time stamps.
    if (S->nUnitToCome != kUnset) S->nUnitToCome = L > S->nUnitToCome ? kUnset : S->nUnitToCome - L;
    return false;
  }
  if (L > 12) {
    uint32_t nType, nId, nUnitLen;
    readUnit(&nType, &nId, &nUnitLen);
    // A unit of a type without an id is compared by type alone.
    const bool bNew = nType != S->nUnitType || (nId != kUnset && nId != S->nUnitId);
    S->nUnitType = nType;
    S->nUnitId = nId;
    S->nUnitToCome = nUnitLen > L ? nUnitLen - L : 0;
    if (bNew) S->nBoundary |= IDMX_BOUNDARY_SEEN;
    return bNew;
  }
  return false;
}

// Brings the stored media header into line with the stream map and sends it out if anything
// changed. The old copy exists only for that comparison, so an unchanged map causes no repeated
// notices.
void IDMXPSDemux::UpdateMediaHeader(const Mpeg2EsOutput* P) {
  if (!m_nHeaderFound || P->summary == nullptr || !P->summary->map_seen) return;
  const Mpeg2ProgramSummary& s = *P->summary;
  uint8_t abyOld[40];
  std::memcpy(abyOld, m_abyHeader, 40);
  auto put16 = [this](uint32_t off, uint32_t v) {
    m_abyHeader[off] = uint8_t(v);
    m_abyHeader[off + 1] = uint8_t(v >> 8);
  };
  // Fields are stored low byte first: 44100, or 0xAC44, becomes 44 AC 00 00. CompleteFrame reads
  // them back in the same order.
  auto put32 = [this](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) m_abyHeader[off + i] = uint8_t(v >> (8 * i));
  };
  put16(8, m_nSystemFormat);
  put16(10, IdmxStreamTypeToCodec(s.video_type));
  put16(12, IdmxStreamTypeToCodec(s.audio_type));
  // A zero means that the map does not tell the value, so what the header held stays.
  if (s.audio_channels != 0) m_abyHeader[14] = s.audio_channels;
  if (s.audio_bits_per_sample != 0) m_abyHeader[15] = uint8_t(s.audio_bits_per_sample);
  if (s.audio_sample_rate != 0) put32(16, s.audio_sample_rate);
  if (s.audio_bit_rate != 0) put32(20, s.audio_bit_rate);
  if (std::memcmp(abyOld, m_abyHeader, 40) != 0) Notice(IDMX_NOTICE_MEDIA_HEADER, m_abyHeader);
}

// Works only for packets with extended information and after the stream details were copied, since
// width and height come from the slot. The slot's length and discard mark are passed by address so
// that a broken inner frame can be taken back.
uint32_t IDMXPSDemux::UpdateMfiState(const Mpeg2EsOutput* P, Slot* S) {
  const Mpeg2ExtendedInfo* x = P->extended;
  return IdmxMfiUpdate(&S->mfi, x->mfi, x->splice, S->nKind == 1, S->unInfo.video.nWidth, S->unInfo.video.nHeight,
                       &S->nBuffered, &S->nDiscard);
}

// Finds out which part of a block frame starts here, for CompleteBlockFrame to act on. A payload
// under 20 bytes is refused before any field is read.
uint32_t IDMXPSDemux::ParseBlockHeader(const uint8_t* pData, uint32_t nLen, Slot* S) {
  if (pData == nullptr || nLen < 20) return IDMX_E_DATA;
  S->nPictureBit = (pData[8] >> 5) & 1u;
  // The type is stored low byte first: 04 10 reads as 0x1004. A value outside the listed ranges
  // leaves the earlier type in force.
  const uint32_t t = pData[0] | (uint32_t(pData[1]) << 8);
  if ((t >= 0x1001 && t <= 0x1005) || (t >= 0x2001 && t <= 0x2002) || (t >= 0x3001 && t <= 0x3005)) S->nBlockType = t;
  return IDMX_OK;
}

// Stores the packet's description in the slot, where GetFrame later picks it up and IsNewFrame
// compares the next packet with it. The frame before must therefore be completed first, or it
// would leave with this packet's time and type.
uint32_t IDMXPSDemux::SetupPacket(const Mpeg2EsOutput* P, Slot* S) {
  S->nStreamType = P->stream_type;
  S->nStreamId = P->stream_id;
  S->nProgramRole = P->program_role;
  S->nPts = P->pts;
  S->nEncryptType = P->scrambling;
  // A packet without the value does not erase the one an earlier packet brought.
  if (P->private_value != 0) S->nPrivateValue = P->private_value;
  // The first byte is the count of bytes behind it, so a count of 14 copies 15 bytes. Larger
  // counts are treated as no private data.
  if (m_stEx.private_data != nullptr && m_stEx.private_data[0] <= 14) {
    std::memcpy(S->abyPrivate, m_stEx.private_data, 1u + m_stEx.private_data[0]);
  } else {
    S->abyPrivate[0] = 0;
  }
  const Mpeg2ExtendedInfo* x = P->extended;
  if (x == nullptr) {
    S->nDescriptorPresent = 0;
  } else {
    if (x->extra.present != 0) {
      S->anExtension[0] = x->extra.present;
      for (int i = 0; i < 5; ++i) S->anExtension[1 + i] = x->extra.values[i];
    }
    S->nDescriptorPresent = 1;
    // The extended information has the last word over the scrambling bits stored above.
    S->nEncryptType = x->encrypt_value;
    // The block is copied byte by byte between two types, so a size that drifts apart must stop
    // the build.
    static_assert(sizeof(Mpeg2ProgramInfo) == sizeof(GlobalDescriptorBlock), "descriptor block");
    std::memcpy(&S->stDescriptor, &x->program, sizeof(S->stDescriptor));
    static_assert(sizeof(Mpeg2StreamDetail) == sizeof(FrameStreamInfo), "stream information");
    if (S->nKind == 1) {
      // The frame kind comes with the frame's first packet; the packets that
      // continue the frame keep it.
      const bool bContinues = S->nBuffered != 0 || S->nPending != 0;
      const uint32_t nKind = x->frame_start ? x->detail.key_class : (bContinues ? S->unInfo.video.nFrameKind : 0);
      std::memcpy(&S->unInfo, &x->detail, sizeof(S->unInfo));
      S->unInfo.video.nFrameKind = nKind;
    } else if (S->nKind == 2) {
      // Audio fills just the first 24 bytes of the shared record; clearing it first removes what
      // another kind of stream left there.
      std::memset(&S->unInfo, 0, sizeof(S->unInfo));
      std::memcpy(&S->unInfo, &x->detail, 24);
    } else if (S->nKind == 3) {
      std::memcpy(&S->nSubType, &x->detail, 4);
    }
    uint32_t r = UpdateMfiState(P, S);
    if (r != IDMX_OK) return r;
    if (P->stream_type == 0xB0 && x->frame_start) {
      r = ParseBlockHeader(P->payload, P->payload_length, S);
      if (r != IDMX_OK) return r;
    }
  }
  // Without extended information no inner frame can be tracked, so AppendPayload must not insert
  // headers.
  if (x == nullptr) S->mfi.nActive = 0;
  UpdateMediaHeader(P);
  if ((m_nFlags & IDMX_FLAG_NO_KEY_WAIT) && S->nKind == 1 && S->unInfo.video.nFrameKind != 0)
    S->unInfo.video.nFrameNum = P->private_value;
  return IDMX_OK;
}

// Notes where the payload's start codes will lie in the frame buffer. It must run before
// AppendPayload, as it takes the bytes held so far for the position of the new payload.
void IDMXPSDemux::AppendSubFrameOffsets(Slot* S, uint32_t) {
  // Once the list has overflowed it stays so until the frame is cleared, because a partial list
  // would pass for a complete one.
  if (S->nOffsetCount == kUnset) return;
  if (m_nNalOverflow) {
    S->nOffsetCount = kUnset;
    return;
  }
  if (m_stEx.nal_index == nullptr) return;
  // The entry after the 64 offsets holds their count.
  const uint32_t n = m_stEx.nal_index[64];
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    if (S->nOffsetCount >= 64) {
      S->nOffsetCount = kUnset;
      return;
    }
    // With 3000 bytes held, a start code at offset 4 of the payload is noted as 3004.
    S->anOffset[S->nOffsetCount++] = S->nBuffered + S->nPending + m_stEx.nal_index[i];
  }
}

// Adds one payload to the slot's frame and enlarges the buffer when needed. Growing may move the
// block, so pointers into pBuf must not be kept across this call.
uint32_t IDMXPSDemux::AppendPayload(Slot* S, const uint8_t* pData, uint32_t nLen) {
  if (pData == nullptr && nLen != 0) return IDMX_E_PARA;
  // A payload that opens with this marker is accepted but not stored.
  if (nLen >= 8 && std::memcmp(pData, "NULLDATA", 8) == 0) return IDMX_OK;
  const uint64_t nMfiExtra = IdmxMfiExtra(S->mfi);
  // The sum is formed in 64 bits, so that it cannot wrap below the limit tested next.
  const uint64_t nNeed = uint64_t(S->nPending) + S->nBuffered + nLen + nMfiExtra;
  if (nNeed > kFrameCap) {
    // A frame that never ends: drop it, the stream goes on.
    ClearSlotFrame(S);
    S->nDiscard = 1;
    return IDMX_E_DATA;
  }
  if (S->pBuf == nullptr || nNeed > S->nCapacity) {
    // A growing frame at least doubles the block, so that its bytes are
    // copied a bounded number of times however many packets it spans.
    uint64_t nRequest = S->pBuf == nullptr ? nNeed : std::max<uint64_t>(nNeed, 2ull * S->nCapacity);
    const uint64_t nMfi = IdmxMfiGrowRequest(S->mfi, S->pBuf == nullptr, S->nCapacity, 0, S->nPending, nLen);
    // Replaces the doubling rule for a multi-frame picture. It is asked with a need of 0, so the
    // two lines below apply the limit and then the true need.
    if (nMfi != 0) nRequest = nMfi;
    if (nRequest > kFrameCap) nRequest = kFrameCap;
    if (nRequest < nNeed) nRequest = nNeed;
    if (!GrowBuffer(&S->pBuf, &S->nCapacity, nRequest, S->nBuffered + S->nPending)) return IDMX_E_CREATE;
  }
  // Must come before the copy, since it may reserve 12 bytes and move nBuffered behind them.
  IdmxMfiBeforeAppend(&S->mfi, S->pBuf, &S->nBuffered, nLen);
  std::memcpy(S->pBuf + S->nBuffered + S->nPending, pData, nLen);
  // Block streams wait in nPending behind the joined data until CompleteBlockFrame knows whether
  // they replace it or extend it.
  if (S->nStreamType == 0xB0)
    S->nPending += nLen;
  else
    S->nBuffered += nLen;
  IdmxMfiAfterAppend(&S->mfi, S->pBuf, S->nBuffered);
  return IDMX_OK;
}

// True for a program stream's private packet whose first unit is of type 2. ProcessPacket then
// completes the video frame before it.
bool IDMXPSDemux::OpensCheckFrame(const Mpeg2EsOutput* P) const {
  return !m_bTransport && IdmxGetFrameKind(P->stream_type) == 3 && P->payload_length >= 4 && Be16(P->payload) == 2;
}

// The buffer must hold exactly one unit of type 21. A head of 00 15 00 10 asks for 4 + 4 x 16 = 68
// bytes, so the test succeeds at 68 and at no other length.
bool IDMXPSDemux::HoldsWholeList(const Slot* S) const {
  if (m_bTransport || S->nKind != 3 || S->nBuffered < 4) return false;
  return Be16(S->pBuf) == 21 && 4 + 4 * Be16(S->pBuf + 2) == S->nBuffered;
}

// Tells whether the packet just stored carries a usable end mark. Where it says no, the frame
// waits until the next packet shows a boundary or the stream ends.
bool IDMXPSDemux::IsFrameEnd(const Mpeg2EsOutput* P, const Slot* S) const {
  const Mpeg2ExtendedInfo* x = P->extended;
  // Transport-stream frames end only at boundaries and at the end flush.
  if (x == nullptr || m_bTransport) return false;
  const uint32_t T = P->stream_type;
  if (S->nKind == 1) {
    // For these stream types end marks are passed over, and the frame closes only when the next
    // one opens.
    if (T == 0x1B || T == 0xB2 || T == 0x24 || (T == 0x02 && S->nResplit)) return false;
    if (T == 0xB1) return x->piece_end || x->frame_end;
    return x->frame_end != 0;
  }
  if (S->nKind == 2 || S->nKind == 3) return x->piece_end || x->frame_end;
  return false;
}

// Decides what happens to the bytes waiting in nPending and returns true when the slot holds a
// frame to deliver. A part 0x1004 starts a group, 0x1005 parts extend it, and other types stand
// alone. With 3 parts announced, the frame is ready after 0x1004 and three 0x1005, and carries the
// time of the first.
bool IDMXPSDemux::CompleteBlockFrame(Slot* S) {
  if (S->nPending == 0) return false;
  const uint32_t nParts = S->unInfo.video.nSvcType;
  // Moves the waiting bytes over the joined data, which is lost. The caller clears nPending
  // afterwards, since the length is still needed here.
  auto takePending = [S]() {
    std::memmove(S->pBuf, S->pBuf + S->nBuffered, S->nPending);
    S->nBuffered = S->nPending;
    S->nOffsetCount = 0;
  };
  if (S->nBlockType == 0x1004 && nParts != 0) {
    takePending();
    S->nSavedTs = S->nPts;
    S->nPartCounter = 0;
    S->nPending = 0;
    return m_nNoMerge != 0;
  }
  if (S->nBlockType == 0x1005) {
    S->nBuffered += S->nPending;
    S->nPending = 0;
    // Without merging every part leaves at once with its own time.
    if (m_nNoMerge) return true;
    ++S->nPartCounter;
    if (S->nPartCounter >= nParts) {
      if (S->nSavedTs != kUnset) S->nPts = S->nSavedTs;
      return true;
    }
    return false;
  }
  takePending();
  S->nSavedTs = S->nPts;
  S->nPartCounter = 0;
  S->nPending = 0;
  return true;
}

// Describes the next packet without assembling frames. It shares the parser, the slots and the
// step record with InputData, so mixing both on one object would disturb the frame tracking.
uint32_t IDMXPSDemux::ParsePacket(IdmxInputData* pstInput, void* pOutput) {
  if (m_bTransport) return IDMXBaesDemux::ParsePacket(pstInput, pOutput);
  PsPacketInfo* pstInfo = static_cast<PsPacketInfo*>(pOutput);
  if (pstInput == nullptr || pstInput->pData == nullptr || pstInfo == nullptr) return IDMX_E_PARA;
  const uint8_t* pData = pstInput->pData;
  uint32_t nLen = pstInput->nSize;
  if (m_nFirstInput) {
    m_nFirstInput = 0;
    if (IsMediaHeader(pData, nLen)) {
      std::memcpy(m_abyHeader, pData, 40);
      m_nHeaderFound = 1;
      pData += 40;
      nLen -= 40;
    }
  }
  bool bCreated = false;
  if (m_pParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
    bCreated = true;
  }
  std::memset(&m_stStep, 0, sizeof(m_stStep));
  m_stStep.data = pData;
  m_stStep.length = nLen;
  const uint8_t* pPacket = nullptr;
  uint32_t nParsed = 0, r = 0;
  for (;;) {
    m_stStep.remaining = m_stStep.length;
    m_stStep.output = nullptr;
    r = MPEG2Demux_Process(&m_stStep, m_pParser);
    if (r >= 0x80000000u) return r == 0x80000000u ? IDMX_E_PARSER : r;
    const uint32_t nRemaining = std::min(m_stStep.remaining, m_stStep.length);
    const uint32_t nUsed = m_stStep.length - nRemaining;
    // Limited to the bytes used, so that the subtraction for nParsed below cannot wrap.
    const uint32_t nStart = m_stStep.unit_offset >= 0 ? std::min(uint32_t(m_stStep.unit_offset), nUsed) : 0;
    // The packet is reported from the first unit met, so packs and maps ahead of the payload
    // packet are part of its address and length.
    if (pPacket == nullptr) pPacket = m_stStep.data + nStart;
    nParsed += nUsed - nStart;
    if (m_stStep.output != nullptr) {
      m_stStep.remaining = nRemaining;
      break;
    }
    if (nUsed == 0 || nRemaining == 0) {
      // Nothing was described, so the caller is told to offer the whole input again.
      pstInput->nRemaining = pstInput->nSize;
      return IDMX_E_NEED_MORE;
    }
    m_stStep.data += nUsed;
    m_stStep.length = nRemaining;
  }
  const Mpeg2EsOutput* P = m_stStep.output;
  Slot* S = SlotFor(P);
  if (S == nullptr) return IDMX_E_DATA;
  // A frame also starts after a packet with an end mark, even if type, stream and time stay the
  // same.
  uint32_t nNew = (IsNewFrame(P, S) || m_nEndSeen) ? 1 : 0;
  // The first packet after the parser was made differs from an empty slot in any case, which says
  // nothing about a frame start.
  if (bCreated) nNew = 0;
  if (nNew) {
    m_nCopyNeeded = 1;
    m_nEndSeen = 0;
  }
  S->nKind = IdmxGetFrameKind(P->stream_type);
  const uint32_t rs = SetupPacket(P, S);
  if (rs != IDMX_OK) return rs;
  // The first video packet of a frame is copied, up to 0x2800 bytes, for FillPacketInfo to find
  // the frame type. The request stays open while audio or private packets come in between.
  if (m_nCopyNeeded && S->nKind == 1) {
    if (m_pCopy == nullptr) m_pCopy = static_cast<uint8_t*>(std::malloc(0x4800));
    if (m_pCopy == nullptr) return IDMX_E_CREATE;
    m_nCopyLen = std::min<uint32_t>(P->payload_length, 0x2800);
    if (m_nCopyLen != 0) std::memcpy(m_pCopy, P->payload, m_nCopyLen);
    m_nCopyNeeded = 0;
  }
  if (P->extended != nullptr && IsFrameEnd(P, S)) m_nEndSeen = 1;
  pstInfo->nPacketAddress = reinterpret_cast<uintptr_t>(pPacket);
  pstInfo->nParsedLength = nParsed;
  pstInfo->nNewFrame = nNew;
  pstInput->nRemaining = m_stStep.remaining;
  const uint32_t rf = FillPacketInfo(P, S, pstInfo);
  return rf != IDMX_OK ? rf : r;
}

// Fills the part of the record that fits the packet's kind. Fields of other kinds are left alone.
uint32_t IDMXPSDemux::FillPacketInfo(const Mpeg2EsOutput* P, const Slot* S, PsPacketInfo* I) {
  I->nCodec = IdmxStreamTypeToCodec(P->stream_type);
  switch (S->nEncryptType) {
    case 1: I->nEncryptClass = 1; break;
    case 2: I->nEncryptClass = 2; break;
    case 3: I->nEncryptClass = 4; break;
    default: I->nEncryptClass = 0;
  }
  // Time stamps run at 45 ticks a millisecond: 90000 gives 2000 ms.
  const uint32_t nMs = P->pts / 45;
  if (S->nKind == 1) {
    const FrameVideoInfo& v = S->unInfo.video;
    // Starts from the type already in the caller's record. Packets that continue a frame have no
    // copy to analyse and keep it, so the caller should pass the same record on.
    uint32_t nType = I->nFrameType;
    if (m_nCopyLen != 0) {
      // Only unencrypted bytes are analysed. Otherwise the type follows from the frame kind in the
      // stream details.
      if (S->nEncryptType == 0) {
        CodecInfoFast stFast;
        std::memset(&stFast, 0, sizeof(stFast));
        nType = GetVideoCodecInfoFast(I->nCodec, m_pCopy, m_nCopyLen, &stFast) == 0
                    ? stFast.nFrameType
                    : idmx_map_frame_type(I->nCodec, v.nFrameKind);
        if (nType == IDMX_FRAME_P && (S->stDescriptor.nFlags & 0x04) &&
            idmx_get_h264_p_frame_type(m_pCopy, m_nCopyLen, &nType) != IDMX_OK)
          return IDMX_OK;  // the rest of the description is left out
      } else {
        nType = idmx_map_frame_type(I->nCodec, v.nFrameKind);
      }
      // The copy serves one packet; a length of 0 tells the following ones to keep the type.
      m_nCopyLen = 0;
    }
    // Only the video stream ids 0xE0..0xEF have an absolute-time slot.
    const bool bSlot = P->stream_id >= 0xE0 && P->stream_id <= 0xEF;
    GlobalTime16* pTime = bSlot ? &m_astPacketTime[P->stream_id - 0xE0] : nullptr;
    if (pTime != nullptr) {
      // An I-frame with a descriptor sets the absolute time of its stream. Later frames move it on
      // by the time passed since the stored stamp, which is why the stamp is renewed with each
      // update.
      if (nType == IDMX_FRAME_I && S->nDescriptorPresent) {
        const GlobalDescriptorBlock& d = S->stDescriptor;
        *pTime = GlobalTime16{uint16_t(d.nYear), uint16_t(d.nMonth), 0, uint16_t(d.nDay), uint16_t(d.nHour),
                              uint16_t(d.nMinute), uint16_t(d.nSecond), uint16_t(d.nMillisecond)};
        m_anPacketTimeTs[P->stream_id - 0xE0] = nMs;
      } else if (S->nDescriptorPresent) {
        idmx_update_global_time(nMs, m_anPacketTimeTs[P->stream_id - 0xE0], m_nSystemFormat, pTime);
        m_anPacketTimeTs[P->stream_id - 0xE0] = nMs;
      }
      I->stAbsTime = *pTime;
    }
    // Rates outside 0.0625 to 480 are replaced by 25, which gives an interval of 40 ms.
    const float fRate = (v.fFrameRate >= 0.0625f && v.fFrameRate <= 480.0f) ? v.fFrameRate : 25.0f;
    I->wWidth = static_cast<uint16_t>(v.nWidth);
    I->wHeight = static_cast<uint16_t>(v.nHeight);
    I->nFrameNum = v.nFrameNum;
    I->nTimeStampMs = nMs;
    I->nFrameType = nType;
    I->fFrameRate = fRate;
    I->nFrameInterval = fRate < 0.001f ? 40 : static_cast<uint32_t>(1000.0f / fRate);
    I->nStreamId = P->stream_id;
    I->nFlags = v.nInterlace == 1 ? 0x20 : S->stDescriptor.nFlags;
    I->nMfiSum = S->mfi.nActive ? S->mfi.stMfi.nSum : 0;
    if (S->stDescriptor.nStreamKind == 0x82) I->nStreamKind = 0x82;
  } else if (S->nKind == 2) {
    const FrameAudioInfo& a = S->unInfo.audio;
    I->stAudio.nSampleRate = a.nSampleRate;
    I->stAudio.wBitsPerSample = static_cast<uint16_t>(a.nBitsPerSample);
    I->stAudio.nBitRate = a.nBitRate;
    I->stAudio.wChannels = static_cast<uint16_t>(a.nChannels);
    I->stAudio.nTimeStampMs = nMs;
    I->stAudio.nStreamId = P->stream_id;
  } else if (S->nKind == 3) {
    I->stPrivate.nSubType = S->nSubType;
    I->stPrivate.nWord = 0;
    I->stPrivate.nTimeStampMs = nMs;
  }
  return IDMX_OK;
}

// Completes the frame before when this packet starts another. IsNewFrame is evaluated ahead of the
// switch, so its tracking stays current even when the answer is not used.
uint32_t IDMXPSDemux::OpenFrame(const Mpeg2EsOutput* P, Slot* S, uint32_t nPackStart, uint32_t nTrailing,
                               bool* pbReady) {
  *pbReady = false;
  // The pass-through switch keeps the packets of one frame together.
  if (!IsNewFrame(P, S) || m_nPassThrough) return IDMX_OK;
  return FinishFrameBefore(S, nPackStart, nTrailing, pbReady);
}

// Closes a frame because of a packet that does not belong to it. If a frame becomes ready, that
// packet is left unread; when it is parsed again the slot is empty, so nothing more is completed
// and its payload is stored.
uint32_t IDMXPSDemux::FinishFrameBefore(Slot* S, uint32_t nPackStart, uint32_t nTrailing, bool* pbReady) {
  const uint32_t r = CompleteFrame(S);
  if (r != IDMX_OK) {
    ClearSlotFrame(S);
    return r;
  }
  // The second condition covers a frame that already left through its own end mark: both offsets
  // are then equal, and the start of the next frame has to be set here.
  if (AnyReady() || m_nFrameOffset == m_nNextFrameOffset) {
    m_nFrameOffset = m_nNextFrameOffset;
    const uint64_t nStart = m_nBytesConsumed + nPackStart;
    // Container units waiting for the next frame are part of it. At position 10000 with 120
    // trailing bytes it starts at 9880.
    m_nNextFrameOffset = nTrailing < nStart ? nStart - nTrailing : nStart;
    m_nFrameLength = m_nBytesConsumed - m_nFrameOffset;
  }
  if (AnyReady()) {
    // The packet that opened the next frame is parsed again with it.
    m_nStop = 1;
    *pbReady = true;
  }
  return IDMX_OK;
}

// Delivers the bytes skipped before a unit as a frame of packets only. The unit itself is not
// taken and returns to the caller as remaining.
uint32_t IDMXPSDemux::CutPackets(uint32_t nPackStart) {
  if (!m_bTransport && nPackStart < 0x1F7800 && nPackStart == m_stStep.length - 3) {
    // Three bytes that may begin a start code: wait for more data.
    m_nRemainingOverride = m_stStep.length;
    return IDMX_OK;
  }
  const uint32_t r = AppendPackets(m_stStep.data, nPackStart);
  if (r != IDMX_OK) return r;
  // With 2000 bytes in the step and the unit at 300, 1700 bytes remain to be parsed again.
  m_nRemainingOverride = m_stStep.length - nPackStart;
  m_nPktTrailing = 0;
  m_nPacketsReady = 1;
  // GetFrame needs a slot even for a frame without payload, and here it is always the first one.
  m_pReady = &m_astSlot[0];
  return IDMX_OK;
}

// Collects container bytes with the same doubling growth as AppendPayload. Above the limit
// everything collected so far is dropped.
uint32_t IDMXPSDemux::AppendPackets(const uint8_t* pData, uint32_t nLen) {
  if (pData == nullptr) return IDMX_E_PARA;
  const uint64_t nNeed = uint64_t(m_nPktLen) + nLen;
  if (nNeed > kFrameCap) {
    m_nPktLen = m_nPktTrailing = 0;
    return IDMX_E_DATA;
  }
  if (m_pPkt == nullptr || nNeed > m_nPktCap) {
    const uint64_t nRequest =
        m_pPkt == nullptr ? nNeed : std::min<uint64_t>(kFrameCap, std::max<uint64_t>(nNeed, 2ull * m_nPktCap));
    if (!GrowBuffer(&m_pPkt, &m_nPktCap, nRequest, m_nPktLen)) return IDMX_E_CREATE;
  }
  std::memcpy(m_pPkt + m_nPktLen, pData, nLen);
  m_nPktLen += nLen;
  return IDMX_OK;
}

// Handles one parser step when frames leave together with their container bytes. The payload goes
// to the slot and the whole unit to the packet buffer, and both must cover the same packets.
uint32_t IDMXPSDemux::ProcessPacketAndPacks(const Mpeg2EsOutput* P, uint32_t nPackStart, uint32_t nRemaining) {
  if (m_nFlags & IDMX_FLAG_RESPLIT) return 0x80000000u;  // not together with the container packets
  m_nPassThrough = 0;  // frames with their packets are assembled by their boundaries
  const uint32_t nLen = m_stStep.length;
  // A step whose unit start the reader does not give (the program end code)
  // still carries its bytes: they join the packets from the step's start.
  if (nPackStart == 0xFFFFFFFFu) nPackStart = 0;
  if (uint64_t(nPackStart) + nRemaining > nLen) return IDMX_E_DATA;
  const uint8_t* pUnit = m_stStep.data + nPackStart;
  // A step of 2000 bytes with its unit at 100 and 500 remaining holds a unit of 1400.
  const uint32_t nUnit = nLen - nRemaining - nPackStart;
  // With damaged frames asked for, bytes skipped before a unit leave as a
  // packets-only frame (in a transport stream only when sync was lost).
  const bool bCut = (m_nFlags & IDMX_FLAG_DAMAGED_FRAMES) && nPackStart > 0 &&
                    (!m_bTransport || (m_stStep.flags & kMpeg2FlagSyncLost));
  if (bCut) return CutPackets(nPackStart);
  if (P == nullptr) {
    // Packs, maps and other units between PES: they begin the next frame
    // unless a PES of this frame follows.
    if (nUnit == 0) return IDMX_OK;
    const uint32_t r = AppendPackets(pUnit, nUnit);
    // Counted apart, so that GetFrame can leave these bytes out if the frame ends before another
    // packet joins it.
    if (r == IDMX_OK) m_nPktTrailing += nUnit;
    return r;
  }
  // This mode uses the first slot alone, so the result cannot be null.
  Slot* S = SlotFor(P);
  S->nBoundary = (S->nBoundary & IDMX_BOUNDARY_END_MARK) ? uint32_t(IDMX_BOUNDARY_SEEN) : 0u;
  bool bReady = false;
  uint32_t r = OpenFrame(P, S, nPackStart, m_nPktTrailing, &bReady);
  if (r != IDMX_OK || bReady) return r;
  if (S->nDiscard) return IDMX_OK;
  S->nKind = IdmxGetFrameKind(P->stream_type);
  S->nResplit = 0;
  r = SetupPacket(P, S);
  if (r != IDMX_OK) return r;
  AppendSubFrameOffsets(S, P->payload_length);
  r = AppendPayload(S, P->payload, P->payload_length);
  if (r != IDMX_OK) return r;
  r = AppendPackets(pUnit, nUnit);
  if (r != IDMX_OK) return r;
  // A packet of this frame followed, so the units before it belong to this frame too.
  m_nPktTrailing = 0;
  if ((P->extended != nullptr && IsFrameEnd(P, S)) || HoldsWholeList(S)) {
    if (P->extended->frame_end) S->nBoundary |= IDMX_BOUNDARY_END_MARK;
    r = CompleteFrame(S);
    if (r != IDMX_OK) {
      ClearSlotFrame(S);
      return r;
    }
    if (AnyReady()) {
      m_nFrameOffset = m_nNextFrameOffset;
      m_nFrameLength = m_nBytesConsumed + (nLen - nRemaining) - m_nFrameOffset;
    }
  }
  return IDMX_OK;
}

// Re-splitting needs readable video of a type listed below, so scrambled packets, two special
// stream kinds and multi-frame pictures keep the container's frame bounds.
bool IDMXPSDemux::ResplitWanted(const Mpeg2EsOutput* P) const {
  if ((m_nFlags & IDMX_FLAG_RESPLIT) == 0 || P->scrambling != 0) return false;
  const uint32_t T = P->stream_type;
  if (T != 0x1B && T != 0x24 && T != 0xB2 && T != 0x02) return false;
  const Mpeg2ExtendedInfo* x = P->extended;
  if (x != nullptr && (x->program.stream_kind == 0x82 || x->program.stream_kind == 0x84 || x->mfi.version != 0))
    return false;
  return true;
}

// Feeds one packet to the splitter, which finds frame bounds from the video data itself. The
// buffer may hold the end of one frame and the start of others; CutFrame hands out the front one.
uint32_t IDMXPSDemux::ResplitPacket(const Mpeg2EsOutput* P, Slot* S) {
  const uint32_t T = P->stream_type;
  const uint32_t nCodec = T == 0x1B ? uint32_t(VA_CODEC_H264) : T == 0x02 ? uint32_t(VA_CODEC_MPEG2) : uint32_t(VA_CODEC_H265);
  if (S->pSplitter == nullptr) {
    if (RawDataDemux_Create(nCodec, &S->pSplitter) != 0) S->pSplitter = nullptr;
    S->nSplitCodec = nCodec;
  } else if (S->nSplitCodec != nCodec) {
    // A splitter from an earlier stream is switched over and reset instead of being made anew.
    const uint16_t w = static_cast<uint16_t>(nCodec);
    RawDataDemux_SetCodecType(S->pSplitter, &w);
    RawDataDemux_Reset(S->pSplitter);
    S->nSplitCodec = nCodec;
  }
  if (S->pSplitter == nullptr) return IDMX_OK;  // no splitter: no frame for this packet
  if (!S->nResplit) {
    S->nResplit = 1;
    S->nLastPesTime = S->nInterpTime = kUnset;
  }
  uint32_t r = SetupPacket(P, S);
  if (r != IDMX_OK) return r;
  // Inner-frame headers would land in the middle of the data the splitter reads, so they are
  // turned off.
  S->mfi.nActive = 0;
  // The time of a PES belongs to the first frame that begins in it. A packet
  // with the time of the one before (a PES without time stamp, or a
  // transport packet continuing a PES) brings no new time.
  if (S->nPesCount == 0 || S->astPes[S->nPesCount - 1].nPts != P->pts) {
    // With the list full the oldest time is given up, as the newest ones apply to data still to
    // come.
    if (S->nPesCount == 64) {
      std::memmove(S->astPes, S->astPes + 1, 63 * sizeof(S->astPes[0]));
      --S->nPesCount;
    }
    // The entry holds the position at which this packet's payload will start, so it must be made
    // before the append.
    S->astPes[S->nPesCount++] = {int64_t(S->nBuffered), P->pts, 0};
  }
  AppendSubFrameOffsets(S, P->payload_length);
  r = AppendPayload(S, P->payload, P->payload_length);
  if (r != IDMX_OK) return r;
  S->nSegmentEnd = 0;
  NalOffsetHint stHint;
  std::memset(&stHint, 0, sizeof(stHint));
  // The start codes of H.264 and H.265 payloads are known; MPEG-2 video is searched.
  if (!m_bTransport && S->nOffsetCount <= 64 && nCodec != VA_CODEC_MPEG2) {
    // A list of at most 64 is complete; an overflowed one holds kUnset and fails the test above,
    // and then the splitter gets no hint.
    stHint.bUse = 1;
    stHint.nCount = S->nOffsetCount;
    std::memcpy(stHint.anOffset, S->anOffset, S->nOffsetCount * sizeof(uint32_t));
  }
  uint32_t nRemaining = 0;
  r = RawDataDemux_InputData(S->pSplitter, S->pBuf, S->nBuffered, &nRemaining, &stHint);
  if (r == RAWDATA_E_NEED_MORE_DATA) return IDMX_OK;
  // A frame is ready, or a damaged range the splitter leaves to drop.
  return CutFrame(S, false);
}

// Asks the splitter for the frame at the start of the buffer and gives it a time. The slot becomes
// ready with nCutLen bytes, and what lies behind them stays for KeepCarry. Returning IDMX_OK with
// nothing ready means that the frame is not complete yet.
uint32_t IDMXPSDemux::CutFrame(Slot* S, bool bFlush) {
  if (S->pSplitter == nullptr || S->nBuffered == 0) return IDMX_OK;
  std::memset(&S->stRaw, 0, sizeof(S->stRaw));
  const uint32_t r = RawDataDemux_OutputData(S->pSplitter, bFlush ? 1 : 0, S->pBuf, S->nBuffered, &S->stRaw,
                                             &S->stCodec);
  if (r == RAWDATA_E_NEED_MORE_DATA || (r == RAWDATA_E_ARGUMENT && !bFlush)) return IDMX_OK;
  // A length of 0 or beyond the buffer cannot be cut, so buffer, times and splitter all start over
  // together.
  if (r != 0 || S->stRaw.nLength == 0 || S->stRaw.nLength > S->nBuffered) {
    ClearSlotFrame(S);
    S->nPesCount = 0;
    RawDataDemux_Reset(S->pSplitter);
    return IDMX_E_DATA;
  }
  S->nCutLen = S->stRaw.nLength;
  // The rate of the interpolation is chosen at I-frames.
  if (S->stCodec.nFrameType == IDMX_FRAME_I || S->fInterpRate == 0.0f) {
    // The container's rate goes first if it is within range, then the splitter's unless the flag
    // forbids it, then 25.
    const float fDesc = S->nDescriptorPresent ? S->unInfo.video.fFrameRate : 0.0f;
    const float fSplit = S->stCodec.fFrameRate;
    if (fDesc >= 0.0625f && fDesc <= 480.0f)
      S->fInterpRate = fDesc;
    else if (fSplit >= 0.0625f && fSplit <= 480.0f && (m_nFlags & IDMX_FLAG_TRUST_CONTAINER) == 0)
      S->fInterpRate = fSplit;
    else
      S->fInterpRate = 25.0f;
  }
  // The frame at the start of the buffer takes the time of the PES in which
  // it begins, unless an earlier frame began there too: then it follows the
  // frame before by one interval.
  S->nCutTime = kUnset;
  // Searched from the newest entry back: the first one at or before offset 0 is the PES in which
  // this frame begins. It gives its time once, and older entries are not tried.
  for (uint32_t i = S->nPesCount; i-- > 0;) {
    if (S->astPes[i].nOffset > 0) continue;
    if (!S->astPes[i].nUsed) {
      S->astPes[i].nUsed = 1;
      S->nCutTime = S->astPes[i].nPts / 45;
    }
    break;
  }
  if (S->nCutTime == kUnset) {
    // At 25 frames a second a frame that follows one at 2000 ms gets 2040.
    const uint32_t nStep = S->fInterpRate >= 0.001f ? static_cast<uint32_t>(1000.0f / S->fInterpRate) : 40;
    S->nCutTime = S->nInterpTime == kUnset ? S->nPts / 45 : S->nInterpTime + nStep;
  }
  S->nInterpTime = S->nCutTime;
  S->nLastPesTime = S->nCutTime;
  m_nVideoReady = 1;
  m_nReported = 0;
  m_pReady = S;
  return IDMX_OK;
}

// Moves the bytes behind a cut to the front once the cut frame is released. Start-code offsets and
// PES positions count from the buffer start, so they have to shift by the same amount.
void IDMXPSDemux::KeepCarry(Slot* S) {
  const uint32_t nCut = S->nCutLen;
  const uint32_t nCarry = S->nBuffered - nCut;
  std::memmove(S->pBuf, S->pBuf + nCut, nCarry);
  S->nBuffered = nCarry;
  S->nPending = 0;
  S->nCutLen = 0;
  if (S->nOffsetCount != kUnset) {
    // After a cut of 5000, offsets 4800, 5000 and 5040 become 0 and 40; the first lay in the frame
    // that left.
    uint32_t n = 0;
    for (uint32_t i = 0; i < S->nOffsetCount; ++i)
      if (S->anOffset[i] >= nCut) S->anOffset[n++] = S->anOffset[i] - nCut;
    S->nOffsetCount = n;
  }
  // Keep the PES times that can still apply: the last one at or before the
  // new start, and every later one.
  uint32_t nKeep = 0;
  for (uint32_t i = 0; i < S->nPesCount; ++i) {
    S->astPes[i].nOffset -= nCut;
    // The next entry has not been shifted yet, hence the subtraction. With entries at 0, 3000 and
    // 6000 and a cut of 5000, the first goes and the others stay at -2000 and 1000.
    if (i + 1 < S->nPesCount && S->astPes[i + 1].nOffset - int64_t(nCut) <= 0) continue;
    S->astPes[nKeep++] = S->astPes[i];
  }
  S->nPesCount = nKeep;
  // With nothing left over the flush of the old segment is finished, and new data must not be
  // flushed early.
  if (nCarry == 0) S->nSegmentEnd = 0;
}

// Turns the slot's content into a ready frame according to its kind. IDMX_OK alone does not mean a
// frame: an empty slot, an unfinished block frame or a rejected private frame also return it, so
// callers test AnyReady.
uint32_t IDMXPSDemux::CompleteFrame(Slot* S) {
  // A boundary has been reached, so the packets that follow are accepted again.
  S->nDiscard = 0;
  switch (S->nKind) {
    case 1:
      if (S->nResplit) return CutFrame(S, S->nSegmentEnd != 0);
      if (S->nStreamType == 0xB0) {
        if (!CompleteBlockFrame(S)) return IDMX_OK;
      } else if (S->nBuffered == 0) {
        return IDMX_OK;
      }
      m_nVideoReady = 1;
      m_nReported = 0;
      m_pReady = S;
      return IDMX_OK;
    case 2:
      if (S->nBuffered == 0) return IDMX_OK;
      // Audio values that the stream did not give are filled in from the media header.
      if (m_nHeaderFound) {
        FrameAudioInfo& a = S->unInfo.audio;
        if (a.nChannels == 0) a.nChannels = m_abyHeader[14];
        if (a.nBitsPerSample == 0) a.nBitsPerSample = m_abyHeader[15];
        if (a.nSampleRate == 0)
          a.nSampleRate = m_abyHeader[16] | (uint32_t(m_abyHeader[17]) << 8) | (uint32_t(m_abyHeader[18]) << 16) |
                          (uint32_t(m_abyHeader[19]) << 24);
        if (a.nBitRate == 0)
          a.nBitRate = m_abyHeader[20] | (uint32_t(m_abyHeader[21]) << 8) | (uint32_t(m_abyHeader[22]) << 16) |
                       (uint32_t(m_abyHeader[23]) << 24);
      }
      m_nAudioReady = 1;
      m_nReported = 0;
      m_pReady = S;
      return IDMX_OK;
    case 3: {
      if (S->nBuffered == 0) return IDMX_OK;
      uint32_t nLen = S->nBuffered, nType = 0;
      if (IdmxMergePrivatePieces(S->pBuf, &nLen, &nType, !m_bTransport)) {
        S->nBuffered = nLen;
        S->unInfo.priv.nPrivateType = nType;
        m_nPrivateReady = 1;
      m_nReported = 0;
        m_pReady = S;
      } else {
        // A private frame that cannot be joined is announced and dropped without an error, so the
        // input goes on.
        Notice(IDMX_NOTICE_PRIVATE_MERGE, nullptr);
        ClearSlotFrame(S);
      }
      return IDMX_OK;
    }
    default:
      ClearSlotFrame(S);
      return IDMX_OK;
  }
}

// Takes one packet through boundary check, set-up and storage, and completes the frame if the
// packet ends it. The order matters: the frame before must be closed before SetupPacket overwrites
// the slot's description.
uint32_t IDMXPSDemux::ProcessPacket(const Mpeg2EsOutput* P, uint32_t nPackStart) {
  Slot* S = SlotFor(P);
  if (S == nullptr) return IDMX_OK;  // a 17th stream: its packets are ignored
  // 1. The pass-through switch does not apply to multi-frame or scrambled input.
  if ((P->extended != nullptr && P->extended->mfi.version != 0) || P->scrambling != 0 ||
      (m_nFlags & (IDMX_FLAG_RESPLIT | IDMX_FLAG_WITH_PACKETS)))
    m_nPassThrough = 0;
  // 2. Boundary bits.
  S->nBoundary = (S->nBoundary & IDMX_BOUNDARY_END_MARK) ? uint32_t(IDMX_BOUNDARY_SEEN) : 0u;
  // 3. A packet that opens a new frame completes the one before. A codec
  // check frame is read against the video frame it follows: that frame is
  // completed first.
  {
    bool bReady = false;
    Slot* V = &m_astSlot[0];
    // The video slot is flushed only while it holds data, so when the same private packet is
    // parsed again it passes on to its own slot.
    if (S != V && OpensCheckFrame(P) && V->nKind == 1 && !V->nResplit && (V->nBuffered != 0 || V->nPending != 0)) {
      V->nSegmentEnd = 1;
      m_nSegmentEnd = 1;
      const uint32_t r = FinishFrameBefore(V, nPackStart, 0, &bReady);
      if (r != IDMX_OK || bReady) return r;
    }
    const uint32_t r = OpenFrame(P, S, nPackStart, 0, &bReady);
    if (r != IDMX_OK || bReady) return r;
  }
  // 4. Packets of a dropped frame.
  if (S->nDiscard) return IDMX_OK;
  // 5. Set-up and payload.
  S->nKind = IdmxGetFrameKind(P->stream_type);
  if (ResplitWanted(P)) return ResplitPacket(P, S);
  S->nResplit = 0;
  uint32_t r = SetupPacket(P, S);
  if (r != IDMX_OK) return r;
  AppendSubFrameOffsets(S, P->payload_length);
  r = AppendPayload(S, P->payload, P->payload_length);
  if (r != IDMX_OK) return r;
  // 6. Frames end by the descriptor's end marks; a unit-length list as soon
  // as it is whole, ahead of the video frame it describes.
  if (!HoldsWholeList(S)) {
    if (P->extended == nullptr && !m_nPassThrough) return IDMX_OK;
    // With the pass-through switch on neither test holds the packet back, so it completes the slot
    // at once.
    if (!m_nPassThrough && !IsFrameEnd(P, S)) return IDMX_OK;
  }
  // 7-8.
  if (P->extended != nullptr && P->extended->frame_end) S->nBoundary |= IDMX_BOUNDARY_END_MARK;
  r = CompleteFrame(S);
  if (r != IDMX_OK) {
    ClearSlotFrame(S);
    return r;
  }
  if (AnyReady()) {
    m_nReported = 0;
    m_nFrameOffset = m_nNextFrameOffset;
    // The frame reaches to the end of this step, which m_nBytesConsumed does not include yet.
    m_nFrameLength = m_nBytesConsumed + (m_stStep.length - m_stStep.remaining) - m_nFrameOffset;
  }
  return IDMX_OK;
}

// Describes the ready frame in the caller's record. The data stays in the slot or packet buffer
// and remains ready until the next input, so it has to be used or copied before then.
uint32_t IDMXPSDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  if (!AnyReady() || m_pReady == nullptr) {
    if (m_nEnd && !m_nEndReported) {
      // The first call after the end without a frame answers differently from the later ones,
      // which marks the end exactly once.
      m_nEndReported = 1;
      return IDMX_E_NEED_MORE;
    }
    return IDMX_E_HANDLE;
  }
  Slot* S = m_pReady;
  if (m_nPacketsReady) {
    // The packets of a damaged stretch: the frame under assembly is dropped.
    std::memset(R, 0, sizeof(*R));
    R->pData = m_pPkt;
    R->nLength = m_nPktLen;
    R->nCodec = IDMX_CODEC_END;
    R->nDamaged = 1;
    // Only the slot is emptied; the record points into the packet buffer, which stays until the
    // release.
    ClearSlotFrame(S);
    S->nDiscard = 1;
    m_nDamaged = 0;
    return IDMX_OK;
  }
  // Inner-picture sizes measured by the manager come back through the record.
  IdmxMfiTakeBack(&S->mfi, R->stMfi);
  // Must follow the take-back above, which reads the sizes out of the same record. The caller
  // therefore has to pass an initialised record even on the first call.
  std::memset(R, 0, sizeof(*R));
  if (S->nOffsetCount == kUnset) {
    R->nSubFrameCount = kUnset;
  } else {
    R->nSubFrameCount = S->nOffsetCount;
    std::memcpy(R->anSubFrameOffset, S->anOffset, S->nOffsetCount * sizeof(uint32_t));
  }
  R->nBoundary = S->nBoundary;
  R->pData = S->pBuf;
  // Behind a cut lies data of later frames, so the buffer length would be too long.
  R->nLength = S->nCutLen != 0 ? S->nCutLen : S->nBuffered;
  if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
    // The packets that carried the frame, less those that begin the next;
    // at the end of the stream all of them.
    R->pElemData = R->pData;
    R->nElemLength = R->nLength;
    R->pData = m_pPkt;
    R->nLength = (m_nPktTrailing < m_nPktLen && !m_nEnd) ? m_nPktLen - m_nPktTrailing : m_nPktLen;
  }
  R->nCodec = IdmxStreamTypeToCodec(S->nStreamType);
  R->nStreamId = S->nStreamId;
  R->nProgramRole = S->nProgramRole;
  R->nTimeStamp = S->nPts;
  R->nTimeStampMs = S->nPts / 45;
  R->nEncryptType = S->nEncryptType;
  R->nDescriptorPresent = S->nDescriptorPresent;
  R->nMfiSum = S->mfi.nActive ? S->mfi.stMfi.nSum : 0;
  if (S->mfi.stMfi.nVersion != 0) R->stMfi = S->mfi.stMfi;
  R->nDamaged = m_nDamaged;
  R->stDescriptor = S->stDescriptor;
  R->nTrailingCount = m_nTrailing;
  if (m_nVideoReady) {
    if (S->anExtension[0] != 0) std::memcpy(R->anExtension, S->anExtension, sizeof(R->anExtension));
    R->unInfo = S->unInfo;
    // The bit was found in the block header and is passed on through the descriptor flags.
    if (S->nPictureBit) R->stDescriptor.nFlags |= 0x20;
    // A transport stream numbers frames without descriptors itself.
    if (m_bTransport && !S->nDescriptorPresent) R->unInfo.video.nFrameNum = m_nVideoFrameCount++;
    if (S->nCutLen != 0) {
      // A cut frame carries the splitter's analysis and its own time.
      FrameVideoInfo& v = R->unInfo.video;
      v.nWidth = S->stCodec.nWidth;
      v.nHeight = S->stCodec.nHeight;
      v.nFrameKind = S->stCodec.nFrameType;
      v.nInterlace = S->stCodec.nInterlace;
      // The container's rate is kept when it gave one.
      if (v.fFrameRate == 0.0f) v.fFrameRate = S->stCodec.fFrameRate;
      R->nParamSetWord = S->stCodec.nParamSetLen;
      if (S->stCodec.nInterlace) R->stDescriptor.nFlags |= 0x80;
      // Converted back to 45 ticks a millisecond: 2040 ms become 91800.
      R->nTimeStamp = S->nCutTime * 45;
      R->nTimeStampMs = S->nCutTime;
      // The slot's offsets cover the whole buffer, the bytes behind the cut included, so they are
      // not offered for the cut frame.
      R->nSubFrameCount = 0;
      // The splitter's units, when they make up the frame, are its unit table.
      const RawFrameInfo& raw = S->stRaw;
      uint64_t nSum = 0;
      for (uint32_t i = 0; i < raw.nUnitCount && i < VA_MAX_FRAME_UNITS; ++i) nSum += raw.astUnits[i].nLength;
      // The table is given only if the unit lengths add up to exactly the cut length; otherwise
      // its count stays 0.
      if (raw.nUnitCount != 0 && raw.nUnitCount <= VA_MAX_FRAME_UNITS && nSum == S->nCutLen) {
        R->stNalTable.stTable.nCount = raw.nUnitCount;
        for (uint32_t i = 0; i < raw.nUnitCount; ++i) R->stNalTable.stTable.anSize[i] = raw.astUnits[i].nLength;
      }
    }
    R->nPacketWord = S->nPrivateValue;
  } else if (m_nAudioReady) {
    R->unInfo = S->unInfo;
  } else if (m_nPrivateReady) {
    const uint32_t n = S->abyPrivate[0];
    // Byte 0 is the length, so one more byte than it says is copied.
    if (n >= 1 && n <= 14) std::memcpy(R->abyPrivate, S->abyPrivate, 1 + n);
    R->unInfo.priv.nPrivateType = S->unInfo.priv.nPrivateType;
    R->unInfo.priv.anWords[0] = S->nSubType;
  }
  // Both values tell what happened since the last frame and are reported once.
  m_nTrailing = 0;
  m_nDamaged = 0;
  return IDMX_OK;
}
