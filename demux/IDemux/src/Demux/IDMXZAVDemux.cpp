/*
 * Cuts a block stream behind a 40-byte header into frames. InputData settles the header, builds
 * the block reader and steps it over the input; each unit it yields has its codec, time and values
 * noted, its payload gathered in the frame buffer and, once the frame is whole, its kind marked
 * ready. While a frame is ready InputData consumes nothing, so the caller alternates it with
 * GetFrame, which clears the ready flags. Null data with length 0xFFFFFFFF closes the frame still
 * under assembly.
 */
#include "Demux/IDMXZAVDemux.h"

#include <cstdlib>
#include <cstring>

#include "bitstream/byte_io.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kBlockHeaderLen = 20;
// Marks the first block's time as not known; 0 cannot serve because it is a valid time stamp.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
const char* const kMagics[] = {"IMVZ", "4QVZ", "4MVZ", "2MSQ", "4MSQ"};

// Reads four bytes, so the callers first make sure that a whole header is there.
bool KnownMagic(const uint8_t* p) {
  for (const char* m : kMagics)
    if (std::memcmp(p, m, 4) == 0) return true;
  return false;
}

// True when the n (< 4) bytes at p may still grow into a known magic.
bool MagicPrefix(const uint8_t* p, uint32_t n) {
  // With n 0 nothing is compared and the first magic matches, so empty input also counts as a
  // possible start.
  for (const char* m : kMagics)
    if (std::memcmp(p, m, n < 4 ? n : 4) == 0) return true;
  return false;
}

bool IsVideoCodec(uint32_t c) { return (c >= IDMX_CODEC_ZAV264 && c <= IDMX_CODEC_MJPEG) || c == IDMX_CODEC_H264; }

bool IsAudioCodec(uint32_t c) {
  return c == 0x7001 || c == 0x7110 || c == 0x7111 || c == 0x7221 || (c >= 0x7260 && c <= 0x7262) ||
         (c >= 0x1011 && c <= 0x1013) || c == IDMX_CODEC_MPEG_AUDIO || c == IDMX_CODEC_AAC;
}

}  // namespace

IDMXZAVDemux::~IDMXZAVDemux() { FreeAll(); }

// The reader lives in m_pParserMem and ends with it. m_nHeaderSeen and m_abyHeader are kept, so
// input after a Release builds a new reader from the stored header.
void IDMXZAVDemux::FreeAll() {
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  m_pParser = nullptr;
  std::free(m_pFrame);
  m_pFrame = nullptr;
  m_nFrameUsed = m_nFrameCap = m_nPending = 0;
  std::free(m_pPkt);
  m_pPkt = nullptr;
  m_nPktUsed = m_nPktCap = 0;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = m_nEnd = 0;
}

uint32_t IDMXZAVDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  FreeAll();
  const uint32_t r = SetFlags(pstPara->nFlags);
  if (r != IDMX_OK) return r;
  m_nVideoCodec = pstPara->nVideoCodec;
  m_nAudioCodec = pstPara->nAudioCodec;
  // With the value 1, blocks of the older codec are not joined: each becomes a frame of its own.
  m_nNoMerge = pstPara->unCountOrPath.nValue == 1 ? 1 : 0;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kPsTsRtpZav, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

// Mode 1 forgets the codecs and times of the slots; mode 2 also drops the frame under assembly and
// one that is ready but not taken. Both keep the header and the reader.
uint32_t IDMXZAVDemux::Reset(uint32_t nMode) {
  switch (nMode) {
    case 0:
      return IDMX_OK;
    case 1:
    case 2:
      std::memset(m_astSlot, 0, sizeof(m_astSlot));
      if (nMode == 2) {
        // Nothing of the frame under assembly joins the data that follows.
        m_nFrameUsed = m_nPktUsed = m_nPending = 0;
        m_nVideoReady = m_nAudioReady = m_nPrivateReady = m_nEnd = 0;
        m_nBlockCounter = 0;
        m_nFirstBlockTs = kUnset;
      }
      return IDMX_OK;
    default:
      return IDMX_E_PARA;
  }
}

uint32_t IDMXZAVDemux::SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) { return IDMX_OK; }

uint32_t IDMXZAVDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

uint32_t IDMXZAVDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = static_cast<uint32_t>(m_nFrameLength);
  return IDMX_OK;
}

// Static so that the reader can call it; pUser is the object that NewReader registered.
void IDMXZAVDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXZAVDemux*>(pUser)->ReportError(pstDetail);
}

// Takes the first 40 bytes as the header. When the magic is unknown, a header built from the Init
// codecs stands in for them; without a video codec nothing is consumed, and the next call tries
// again.
uint32_t IDMXZAVDemux::CheckMediaHeader(const uint8_t** ppData, uint32_t* pnLen) {
  const uint8_t* p = *ppData;
  if (*pnLen < kHeaderLen) return kNoStreamHeader;
  if (KnownMagic(p)) {
    std::memcpy(m_abyHeader, p, kHeaderLen);
  } else if (m_nVideoCodec != 0) {
    // A media header of the own format with the codecs given at Init.
    std::memset(m_abyHeader, 0, kHeaderLen);
    std::memcpy(m_abyHeader, "IMVZ", 4);
    vt::StoreLE16(m_abyHeader + 4, 0x0101);
    vt::StoreLE16(m_abyHeader + 8, IDMX_SYSTEM_ZAV);
    vt::StoreLE16(m_abyHeader + 10, static_cast<uint16_t>(m_nVideoCodec));
    vt::StoreLE16(m_abyHeader + 12, static_cast<uint16_t>(m_nAudioCodec));
  } else {
    return kNoStreamHeader;
  }
  // Header bytes count too, so frame offsets are measured from the start of the stream, not from
  // the first block.
  m_nBytesConsumed += kHeaderLen;
  *ppData += kHeaderLen;
  *pnLen -= kHeaderLen;
  m_nHeaderSeen = 1;
  return IDMX_OK;
}

// After a header that came alone, a stream that begins with its own header
// repeats it: those 40 bytes are consumed, and the reader takes the stream's
// own description (its audio values set the limits of the audio blocks) when
// it accepts it. *pbWait while the bytes in hand may still become a header.
bool IDMXZAVDemux::SkipRepeatedHeader(const uint8_t** ppData, uint32_t* pnLen, bool* pbWait) {
  *pbWait = false;
  if (*pnLen < kHeaderLen) {
    *pbWait = MagicPrefix(*ppData, *pnLen);
    // These bytes can no longer become a header, so the question is closed for the rest of the
    // stream.
    if (!*pbWait) m_nHeaderMayFollow = 0;
    return false;
  }
  m_nHeaderMayFollow = 0;
  if (!KnownMagic(*ppData)) return false;
  uint8_t abyOwn[kHeaderLen];
  std::memcpy(abyOwn, *ppData, kHeaderLen);
  m_nBytesConsumed += kHeaderLen;
  *ppData += kHeaderLen;
  *pnLen -= kHeaderLen;
  if (std::memcmp(abyOwn, m_abyHeader, kHeaderLen) == 0) return true;
  // The new reader is built aside and swapped in only on success; a header it refuses is still
  // consumed, but the working reader and the stored header stay.
  uint8_t* pMem = nullptr;
  void* h = nullptr;
  if (NewReader(abyOwn, &pMem, &h) != IDMX_OK) return true;
  std::free(m_pParserMem);
  m_pParserMem = pMem;
  m_pParser = h;
  std::memcpy(m_abyHeader, abyOwn, kHeaderLen);
  return true;
}

// A reader context on its own memory for the 40-byte header.
uint32_t IDMXZAVDemux::NewReader(const uint8_t* pbyHeader, uint8_t** ppMem, void** ppHandle) {
  // The reader first states how much memory it needs for this header, then is created in a block
  // of that size. The outputs are written only on success, and the caller then owns the memory.
  ZavDemuxCreatePara stPara = {};
  stPara.header = pbyHeader;
  if (ZAVDemux_GetMemSize(&stPara) != 0) return IDMX_E_PARSER;
  uint8_t* pMem = static_cast<uint8_t*>(std::malloc(stPara.memory_size));
  if (pMem == nullptr) return IDMX_E_CREATE;
  stPara.memory = pMem;
  void* h = nullptr;
  // The reader keeps this pointer for its error calls, so the object must stay at its address as
  // long as the reader lives.
  if (ZAVDemux_Create(&stPara, &h) != 0 || ZAVDemux_SetErrorCallBack(h, &IDMXZAVDemux::ErrorCbf, this) != 0) {
    std::free(pMem);
    return IDMX_E_PARA;
  }
  *ppMem = pMem;
  *ppHandle = h;
  return IDMX_OK;
}

// Called only while m_pParser is null. The handle and its memory are set and cleared together, so
// no older block is overwritten here.
uint32_t IDMXZAVDemux::CreateParser() {
  const uint32_t r = NewReader(m_abyHeader, &m_pParserMem, &m_pParser);
  if (r != IDMX_OK) {
    FreeAll();
    return r;
  }
  m_nBlockCounter = 0;
  m_nFirstBlockTs = kUnset;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  if (pData == nullptr) {
    if (nLen != 0xFFFFFFFFu) return IDMX_E_PARA;
    *pnRemaining = 0;
    return FlushLastFrame();
  }
  *pnRemaining = nLen;
  // A frame not yet taken stays as it is.
  if (AnyReady()) return IDMX_OK;
  if (!m_nHeaderSeen) {
    const uint32_t r = CheckMediaHeader(&pData, &nLen);
    if (r != IDMX_OK) return r;
    // The input held the header and nothing else, so the next input is checked for a copy of it.
    if (nLen == 0) m_nHeaderMayFollow = 1;
  } else if (m_nHeaderMayFollow) {
    bool bWait = false;
    SkipRepeatedHeader(&pData, &nLen, &bWait);
    if (bWait) {
      *pnRemaining = nLen;
      return IDMX_E_NEED_MORE;
    }
  }
  *pnRemaining = nLen;
  if (m_pParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }

  std::memset(&m_stProc, 0, sizeof(m_stProc));
  m_stProc.data = pData;
  m_stProc.length = nLen;
  m_stProc.remaining = nLen;
  uint32_t nResult = IDMX_OK;
  uint32_t nStep = 0;
  for (;;) {
    // Preset to the full length, so a reader that takes nothing gives a step of 0, which ends the
    // loop below.
    m_stProc.remaining = m_stProc.length;
    m_stProc.output = nullptr;
    const uint32_t r = ZAVDemux_Process(&m_stProc, m_pParser);
    if (r != 0) {
      nResult = IDMX_E_PARSER;
      nStep = 0;
      break;
    }
    // Keeps StepLength from wrapping below zero.
    if (m_stProc.remaining > m_stProc.length) m_stProc.remaining = m_stProc.length;
    // With length 300 and 180 remaining the step is 120: the data moves on by 120 and the next
    // round has length 180.
    nStep = StepLength();
    uint32_t u = IDMX_OK;
    // In this mode a step without a unit is handled as well, since its container bytes belong to
    // the frame.
    if (m_nFlags & IDMX_FLAG_WITH_PACKETS)
      u = ProcessUnitAndPackets();
    else if (m_stProc.output != nullptr)
      u = ProcessUnit();
    // Counted only after the unit is handled, because both process methods read m_nBytesConsumed
    // as the start of this step.
    m_nBytesConsumed += nStep;
    if (u != IDMX_OK || AnyReady()) {
      nResult = u;
      break;
    }
    m_stProc.data += nStep;
    m_stProc.length = m_stProc.remaining;
    if (nStep == 0) break;
  }
  *pnRemaining = m_stProc.remaining;
  if (nResult == IDMX_OK && nStep == 0 && !AnyReady()) return IDMX_E_NEED_MORE;
  return nResult;
}

uint32_t IDMXZAVDemux::ParseBlockHeader(const uint8_t* pData, uint32_t nLen) {
  if (pData == nullptr || nLen < kBlockHeaderLen) return IDMX_E_DATA;
  const uint32_t t = vt::LoadLE16(pData);
  if (!((t >= 0x1001 && t <= 0x1005) || (t >= 0x2001 && t <= 0x2002) || (t >= 0x3001 && t <= 0x3005)))
    return IDMX_E_DATA;
  m_nBlockType = t;
  // Bit 5 of byte 8 is kept as 0 or 1; GetFrame puts it back as 0x20 in the descriptor flags.
  m_nBlockFlag = (pData[8] >> 5) & 1u;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::TakeFrameInfo(const ZavDemuxOutput* o) {
  const uint32_t c = o->codec;
  uint32_t nSlot, nKind;
  if (IsVideoCodec(c)) {
    nSlot = nKind = kVideo;
  } else if (IsAudioCodec(c) || c == IDMX_CODEC_PRIVATE) {
    // Private data shares the audio slot, as there are only two slots; nKind keeps the two apart.
    nSlot = kAudio;
    nKind = c == IDMX_CODEC_PRIVATE ? kPrivate : kAudio;
  } else {
    return IDMX_E_SUPPORT;
  }
  FrameSlot& s = m_astSlot[nSlot];
  // A private time of 128 becomes 128 * 1000 / 64 = 2000 ms. The product is taken in 64 bits, as
  // 32 bits would overflow from 4294968 on.
  s.nCodec = c;
  // Private blocks carry the group's time in 1/64 s.
  s.nTimeStampMs = nKind == kPrivate ? static_cast<uint32_t>(uint64_t(o->time_stamp) * 1000 / 64) : o->time_stamp;
  s.nZero = 0;
  m_nFrameTypeCode = o->block_type;
  if (c == IDMX_CODEC_ZAV264) {
    const uint32_t r = ParseBlockHeader(o->data, o->length);
    if (r != IDMX_OK) return r;
  } else if (nKind == kVideo) {
    // Otherwise the flag of an earlier older-codec block would show up in this frame.
    m_nBlockFlag = 0;
  }
  m_nUnitCodec = c;
  m_nUnitKind = nKind;
  // The descriptor and the frame information, field by field from what the
  // reader gives; the format declares no encryption.
  std::memset(&m_stDescriptor, 0, sizeof(m_stDescriptor));
  // Cleared for each unit, so a unit without values reports zeros; nSvcType is then 0 and an
  // older-codec block does not wait for others.
  std::memset(&m_unInfo, 0, sizeof(m_unInfo));
  m_nEncryptType = 0;
  if (o->extra != nullptr) {
    m_stDescriptor.nYear = o->extra->year;
    m_stDescriptor.nMonth = o->extra->month;
    m_stDescriptor.nDay = o->extra->day;
    m_stDescriptor.nHour = o->extra->hour;
    m_stDescriptor.nMinute = o->extra->minute;
    m_stDescriptor.nSecond = o->extra->second;
  }
  if (o->values != nullptr) {
    if (nKind == kVideo) {
      const ZavVideoValues& v = o->values->video;
      m_unInfo.video.nFrameNum = v.frame_number;
      m_unInfo.video.nWidth = v.width;
      m_unInfo.video.nHeight = v.height;
      m_unInfo.video.nInterlace = v.one_bit;
      // Also the number of further blocks that CompleteBlockFrame waits for.
      m_unInfo.video.nSvcType = v.blocks_minus_one;
      m_unInfo.video.fFrameRate = v.frame_rate;
    } else if (nKind == kAudio) {
      const ZavAudioValues& a = o->values->audio;
      m_unInfo.audio.nChannels = a.channels;
      m_unInfo.audio.nBitsPerSample = a.bits_per_sample;
      m_unInfo.audio.nSampleRate = a.sample_rate;
      m_unInfo.audio.nBitRate = a.bit_rate;
    }
  }
  return IDMX_OK;
}

// Copies the payload behind the bytes already held. An older-codec block stays pending, because
// only CompleteBlockFrame can tell whether it extends the frame or replaces it; other payloads
// count at once.
uint32_t IDMXZAVDemux::AppendPayload(const ZavDemuxOutput* o) {
  if (o->data == nullptr && o->length != 0) return IDMX_E_PARA;
  // Only older-codec blocks join a frame under assembly: another unit drops
  // the unfinished frame rather than hand it out with its own bytes.
  if (m_nFrameUsed != 0 && m_nUnitCodec != IDMX_CODEC_ZAV264) m_nFrameUsed = 0;
  // Summed in 64 bits so that a large length cannot wrap into a small need.
  const uint64_t nNeed = uint64_t(m_nFrameUsed) + o->length;
  if (!GrowBuffer(&m_pFrame, &m_nFrameCap, nNeed, m_nFrameUsed)) return IDMX_E_CREATE;
  if (o->length != 0) std::memcpy(m_pFrame + m_nFrameUsed, o->data, o->length);
  if (m_nUnitCodec == IDMX_CODEC_ZAV264)
    m_nPending = o->length;
  else
    m_nFrameUsed += o->length;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::AppendPackets(const uint8_t* pData, uint32_t nLen) {
  if (nLen == 0) return IDMX_OK;
  return AppendBytes(&m_pPkt, &m_nPktCap, &m_nPktUsed, pData, nLen) ? IDMX_OK : IDMX_E_CREATE;
}

// The pending block becomes the whole frame: what the buffer held is dropped.
void IDMXZAVDemux::TakePending() {
  // The ranges can overlap, hence memmove: with 100 bytes held and 300 pending, bytes 100 to 399
  // move to 0 to 299.
  if (m_nFrameUsed != 0) std::memmove(m_pFrame, m_pFrame + m_nFrameUsed, m_nPending);
  m_nFrameUsed = m_nPending;
  m_nPending = 0;
}

// True when the buffer holds a whole frame. With nSvcType 2, block 0x1004 starts the frame and
// gives false, the first 0x1005 raises the counter to 1 and gives false, the second raises it to 2
// and gives true.
bool IDMXZAVDemux::CompleteBlockFrame() {
  if (m_nUnitCodec != IDMX_CODEC_ZAV264) return true;
  // The blocks that follow the first of an older-codec frame.
  const uint32_t nParts = m_unInfo.video.nSvcType;
  FrameSlot& v = m_astSlot[kVideo];
  if (m_nBlockType == 0x1004 && nParts != 0 && !m_nNoMerge) {
    TakePending();
    m_nBlockCounter = 0;
    m_nFirstBlockTs = v.nTimeStampMs;
    return false;
  }
  if (m_nBlockType == 0x1005 && !m_nNoMerge) {
    m_nFrameUsed += m_nPending;
    m_nPending = 0;
    ++m_nBlockCounter;
    if (m_nBlockCounter < nParts) return false;
    // TakeFrameInfo has put this block's own time in the slot; the joined frame carries the time
    // of its first block.
    if (m_nFirstBlockTs != kUnset) v.nTimeStampMs = m_nFirstBlockTs;
    return true;
  }
  // Any other block, or each block when merging is off, is a frame by itself and replaces an
  // unfinished one.
  TakePending();
  m_nBlockCounter = 0;
  m_nFirstBlockTs = v.nTimeStampMs;
  return true;
}

// The group's type code must be a known one, but the kind found from the codec decides which ready
// flag is set. With an unknown code no flag is set and the caller gets the error.
uint32_t IDMXZAVDemux::CompleteFrame() {
  const uint32_t t = m_nFrameTypeCode;
  uint32_t nKind;
  if (t >= 0x1001 && t <= 0x1005)
    nKind = kVideo;
  else if (t == 0x1006 || t == 0x1007)
    nKind = kAudio;
  else if (t == 0x2001 || t == 0x3001 || t == 0x4001 || t == 0x5001 || t == 0x6001)
    nKind = kPrivate;
  else
    return IDMX_E_SUPPORT;
  // A block whose group names another kind is handed out as what it is.
  if (nKind != m_nUnitKind) nKind = m_nUnitKind;
  switch (nKind) {
    case kVideo: {
      // For the older codec the last block decides: a joined frame ends with 0x1005 and gets 3,
      // while one flushed after its 0x1004 alone gets 2.
      uint32_t k;
      if (m_nUnitCodec == IDMX_CODEC_ZAV264)
        k = m_nBlockType == 0x1003 ? 1 : m_nBlockType == 0x1005 ? 3 : 2;
      else
        k = (t == 0x1001 || t == 0x1002) ? 1 : 2;
      m_unInfo.video.nFrameKind = k;
      m_nVideoReady = 1;
      break;
    }
    case kAudio:
      m_nAudioReady = 1;
      break;
    default:
      m_nPrivateReady = 1;
      break;
  }
  m_nReported = 0;
  return IDMX_OK;
}

uint32_t IDMXZAVDemux::ProcessUnit() {
  const ZavDemuxOutput* o = m_stProc.output;
  uint32_t r = TakeFrameInfo(o);
  if (r != IDMX_OK) return r;
  // Noted only while the buffer is empty, so a joined frame keeps the offset of its first block.
  if (m_nFrameUsed == 0) m_nFrameOffset = m_nBytesConsumed;
  r = AppendPayload(o);
  if (r != IDMX_OK) return r;
  if (CompleteBlockFrame() && m_nFrameUsed != 0) {
    // InputData has not counted this step yet, so it is added here. A frame at offset 40 with
    // steps of 120 and 80 gives 160 + 80 - 40 = 200.
    m_nFrameLength = m_nBytesConsumed + StepLength() - m_nFrameOffset;
    r = CompleteFrame();
  }
  return r;
}

uint32_t IDMXZAVDemux::ProcessUnitAndPackets() {
  // Bytes of the step in front of this offset are not part of the unit's container data. The check
  // below keeps the copied length from going negative.
  const int32_t nOffset = m_stProc.frame_offset;
  if (m_stProc.data == nullptr || nOffset < 0 ||
      uint64_t(uint32_t(nOffset)) + m_stProc.remaining > m_stProc.length)
    return IDMX_E_DATA;
  if (m_nPktUsed == 0) m_nFrameOffset = m_nBytesConsumed;
  // With length 500, offset 10 and 380 remaining, 500 - 380 - 10 = 110 bytes are kept.
  uint32_t r = AppendPackets(m_stProc.data + nOffset, m_stProc.length - m_stProc.remaining - uint32_t(nOffset));
  if (r != IDMX_OK) return r;
  const ZavDemuxOutput* o = m_stProc.output;
  if (o == nullptr) return IDMX_OK;
  r = TakeFrameInfo(o);
  if (r != IDMX_OK) return r;
  r = AppendPayload(o);
  if (r != IDMX_OK) return r;
  if (CompleteBlockFrame() && m_nPktUsed != 0) r = CompleteFrame();
  return r;
}

uint32_t IDMXZAVDemux::FlushLastFrame() {
  // Measured on container bytes when they were asked for, otherwise on elementary data. With
  // nothing held, or a frame still waiting to be taken, the flush changes nothing.
  const uint32_t nUsed = (m_nFlags & IDMX_FLAG_WITH_PACKETS) ? m_nPktUsed : m_nFrameUsed;
  if (nUsed == 0 || AnyReady()) return IDMX_OK;
  m_nEnd = 1;
  // An older-codec frame cut short by the end keeps its first block's time.
  if (m_nUnitCodec == IDMX_CODEC_ZAV264 && m_nFirstBlockTs != kUnset) m_astSlot[kVideo].nTimeStampMs = m_nFirstBlockTs;
  // Classified by the type code, codec and kind that the last unit left behind.
  return CompleteFrame();
}

uint32_t IDMXZAVDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  // Cleared before the ready test, so a failed call leaves an empty record and not an old frame.
  std::memset(R, 0, sizeof(*R));
  if (!AnyReady()) return IDMX_E_HANDLE;
  PutFrameData(R, m_nFlags, m_pPkt, m_nPktUsed, m_pFrame, m_nFrameUsed);
  R->nDescriptorPresent = 1;
  R->nMfiSum = 0;
  R->nEncryptType = m_nEncryptType;
  R->stDescriptor = m_stDescriptor;
  R->unInfo = m_unInfo;
  const FrameSlot* s;
  // One kind at most is ready here, since no input is processed until the frame has been taken.
  if (m_nVideoReady) {
    s = &m_astSlot[kVideo];
    R->nStreamId = 0xE0;
    if (m_nBlockFlag == 1) R->stDescriptor.nFlags |= 0x20;
  } else {
    // Private data is read from here too, and is told from audio by stream id 0.
    s = &m_astSlot[kAudio];
    R->nStreamId = m_nAudioReady ? 0xC0 : 0;
  }
  R->nCodec = s->nCodec;
  R->nTimeStamp = s->nTimeStampMs;
  R->nTimeStampMs = s->nTimeStampMs;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
  // Only the fill counts go back to 0; the buffers keep their capacity for the next frame.
  m_nFrameUsed = m_nPktUsed = 0;
  if (m_nEnd) {
    m_nFrameLength = 0;
    m_nEnd = 0;
  }
  return IDMX_OK;
}
