/*
 * Turns DHAV chunks from stream input into frames, one video or audio chunk per frame. InputData
 * creates the parser on first use, steps it over the input and passes its output to TakeChunk,
 * which gathers the bytes and lets TakeChunkInfo record the values and raise a ready flag. While a
 * flag is up, InputData takes nothing, so callers alternate it with GetFrame, which hands out the
 * buffers and lowers the flags. The caller offers the unread tail, counted in *pnRemaining, again
 * with the next input.
 */
#include "Demux/IDMXDHAVDemux.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kChunkHeaderLen = 24;
constexpr uint32_t kChunkTrailerLen = 8;

}  // namespace

IDMXDHAVDemux::~IDMXDHAVDemux() { FreeAll(); }

void IDMXDHAVDemux::FreeAll() {
  // The parser was created in this memory, so its handle becomes invalid with it and is cleared
  // too.
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  m_pParser = nullptr;
  std::free(m_pFrame);
  m_pFrame = nullptr;
  m_nFrameCap = m_nFrameUsed = 0;
  std::free(m_pPkt);
  m_pPkt = nullptr;
  m_nPktCap = m_nPktUsed = 0;
  m_nVideoReady = m_nAudioReady = 0;
}

uint32_t IDMXDHAVDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  // These codecs stand in later for chunks that name none themselves.
  m_nInitVideoCodec = pstPara->nVideoCodec;
  m_nInitAudioCodec = pstPara->nAudioCodec;
  return SetFlags(pstPara->nFlags);
}

uint32_t IDMXDHAVDemux::SetFlags(uint32_t nFlags) {
  // The mask for this class is 0xFFFFFFDF, so bit 0x20 alone is refused. A refused word leaves the
  // earlier flags in force.
  if (FlagsRefused(FlagClass::kDhav, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXDHAVDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXDHAVDemux::Reset(uint32_t) { return IDMX_OK; }

uint32_t IDMXDHAVDemux::SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) { return IDMX_OK; }

uint32_t IDMXDHAVDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

uint32_t IDMXDHAVDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}

void IDMXDHAVDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXDHAVDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXDHAVDemux::CreateParser() {
  std::memset(&m_stCreate, 0, sizeof(m_stCreate));
  if (DHAVDemux_GetMemSize(&m_stCreate) != 0) return IDMX_E_PARSER;
  m_pParserMem = static_cast<uint8_t*>(std::malloc(m_stCreate.memory_size));
  if (m_pParserMem == nullptr) return IDMX_E_CREATE;
  m_stCreate.memory = m_pParserMem;
  uint32_t r = IDMX_OK;
  if (DHAVDemux_Create(&m_stCreate, &m_pParser) != 0)
    r = IDMX_E_PARSER;
  else if (DHAVDemux_SetErrorCallBack(m_pParser, &IDMXDHAVDemux::ErrorCbf, this) != 0)
    r = IDMX_E_PARA;
  // A failure at either step drops memory and handle together, so the next InputData finds no
  // parser and starts creation anew.
  if (r != IDMX_OK) FreeAll();
  return r;
}

// Returns IDMX_OK when a frame waits for GetFrame, including one left from before; in that case
// *pnRemaining equals nLen and no input is used. IDMX_E_NEED_MORE means the input held no further
// complete frame.
uint32_t IDMXDHAVDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr || pnRemaining == nullptr) return IDMX_E_PARA;
  *pnRemaining = nLen;
  if (m_pParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  // A frame not yet taken stays as it is.
  if (AnyReady()) return IDMX_OK;
  // Looked for at the start of each call until one has been skipped. The length test comes first,
  // so the compare never reads past short input.
  if (!m_nHeaderSeen && nLen >= kHeaderLen && std::memcmp(pData, "IMVZ", 4) == 0) {
    m_nBytesConsumed += kHeaderLen;
    pData += kHeaderLen;
    nLen -= kHeaderLen;
    m_nHeaderSeen = 1;
  }
  // Reached with empty input, or when the input was just the 40-byte header.
  if (nLen == 0) {
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  for (;;) {
    DhavDemuxProcessPara stProc = {pData, nLen, nLen, nullptr};
    const uint32_t r = DHAVDemux_Process(m_pParser, &stProc);
    // Keeps the subtraction below from wrapping to a huge step if the parser reports more left
    // than it was given.
    if (stProc.remaining > nLen) stProc.remaining = nLen;
    const uint32_t nStep = nLen - stProc.remaining;
    if (r != kDhavOk) {
      // Bytes the parser passed over count as consumed even when the step fails, which keeps later
      // frame offsets in line with the stream.
      m_nBytesConsumed += nStep;
      *pnRemaining = stProc.remaining;
      return r == kDhavMore ? IDMX_E_NEED_MORE : IDMX_E_DATA;
    }
    const uint32_t u = TakeChunk(stProc.output);
    // An error from TakeChunk also ends the call, and the step still counts as consumed, so that
    // chunk is not offered again.
    if (u != IDMX_OK || AnyReady()) {
      // Taken before the step is added: after a 40-byte header, a first step of 1000 bytes gives
      // offset 40, length 1000 and 1040 bytes consumed.
      m_nFrameOffset = m_nBytesConsumed;
      m_nReported = 0;
      m_nFrameLength = nStep;
      m_nBytesConsumed += nStep;
      *pnRemaining = stProc.remaining;
      return u;
    }
    m_nBytesConsumed += nStep;
    pData += nStep;
    nLen = stProc.remaining;
    // A step that moves nothing would repeat forever on the same bytes.
    if (nStep == 0 || nLen == 0) break;
  }
  *pnRemaining = nLen;
  return IDMX_E_NEED_MORE;
}

bool IDMXDHAVDemux::IsMediaChunk(uint32_t nType) {
  return nType == kDhavChunkAudio || nType == kDhavChunkVideoP || nType == kDhavChunkVideoKey;
}

uint32_t IDMXDHAVDemux::Append(uint8_t** ppBuf, uint32_t* pnCap, uint32_t* pnUsed, const uint8_t* pData,
                               uint32_t nLen) {
  return AppendBytes(ppBuf, pnCap, pnUsed, pData, nLen) ? IDMX_OK : IDMX_E_CREATE;
}

// One chunk read: a video or audio chunk becomes the frame; a chunk of
// another type joins no frame, its bytes are left out of both buffers.
uint32_t IDMXDHAVDemux::TakeChunk(const DhavDemuxOutput* o) {
  const bool bPackets = (m_nFlags & IDMX_FLAG_WITH_PACKETS) != 0;
  // With the packet flag a missing output is an error, as the chunk's bytes are needed; without it
  // the step just yields no frame.
  if (o == nullptr) return bPackets ? IDMX_E_PARA : IDMX_OK;
  if (!IsMediaChunk(o->chunk_type)) {
    m_stFrame.nCodec = 0;
    return IDMX_OK;
  }
  // Remembered so that a failed packet copy can take back the payload already appended.
  const uint32_t nFrameBefore = m_nFrameUsed;
  uint32_t r = Append(&m_pFrame, &m_nFrameCap, &m_nFrameUsed, o->payload, o->payload_length);
  if (r == IDMX_OK && bPackets) {
    // The whole chunk: header, extension fields, payload and trailer.
    const uint32_t nHead = kChunkHeaderLen + o->extension_length;
    // Reaches back from the payload to the chunk's start, so header, extension, payload and
    // trailer must lie in one run of memory. With 12 extension bytes and a payload of 1000, nHead
    // is 36 and 1044 bytes are copied.
    r = Append(&m_pPkt, &m_nPktCap, &m_nPktUsed, o->payload - nHead, nHead + o->payload_length + kChunkTrailerLen);
  }
  if (r != IDMX_OK) {
    // Otherwise this payload would stand in front of the next frame. The packet count needs no
    // such step, as a failed append leaves it unchanged.
    m_nFrameUsed = nFrameBefore;
    return r;
  }
  TakeChunkInfo(o);
  return IDMX_OK;
}

void IDMXDHAVDemux::TakeChunkInfo(const DhavDemuxOutput* o) {
  m_stFrame.nTimeStamp = o->time_stamp;
  m_stFrame.nStreamId = 0;
  // Audio and video values share this storage, so it is cleared before the new kind is written.
  std::memset(&m_unInfo, 0, sizeof(m_unInfo));
  if (o->chunk_type == kDhavChunkAudio) {
    const uint32_t nCodec = o->audio_codec != 0 ? o->audio_codec : m_nInitAudioCodec;
    m_stFrame.nCodec = nCodec;
    // The chunks carry no bits per sample nor bit rate: both stay 0.
    m_unInfo.audio.nChannels = o->channels;
    m_unInfo.audio.nSampleRate = o->sample_rate;
    // Kept apart from m_unInfo, which the next video chunk overwrites, so GetStreamInfo can still
    // describe the audio.
    std::memset(&m_stAudio, 0, sizeof(m_stAudio));
    m_stAudio.nCodec = nCodec;
    m_stAudio.nChannels = o->channels;
    m_stAudio.nSampleRate = o->sample_rate;
    // Unlike the ready flag, this one stays set after GetFrame.
    m_nAudioSeen = 1;
    m_nAudioReady = 1;
  } else {
    m_stFrame.nCodec = o->video_codec != 0 ? o->video_codec : m_nInitVideoCodec;
    m_unInfo.video.nFrameNum = o->number;
    m_unInfo.video.nWidth = o->width;
    m_unInfo.video.nHeight = o->height;
    m_unInfo.video.fFrameRate = static_cast<float>(o->frame_rate);
    // The chunks' clock gives whole seconds: the millisecond stays 0.
    const uint32_t anTime[7] = {o->year, o->month, o->day, o->hour, o->minute, o->second, 0};
    // The order of anTime must match the indexes GetFrame reads, year at 0 through millisecond at
    // 6.
    std::memcpy(m_anDateTime, anTime, sizeof(anTime));
    m_nVideoReady = 1;
  }
}

uint32_t IDMXDHAVDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  // Cleared before the ready check, so the record is all zero when no frame is waiting.
  std::memset(R, 0, sizeof(*R));
  if (!AnyReady()) return IDMX_E_HANDLE;
  // The record points into the two buffers without a copy; its data holds until InputData takes
  // another chunk or the buffers are freed.
  PutFrameData(R, m_nFlags, m_pPkt, m_nPktUsed, m_pFrame, m_nFrameUsed);
  R->nCodec = m_stFrame.nCodec;
  R->nStreamId = 0;
  R->nTimeStamp = m_stFrame.nTimeStamp;
  R->nTimeStampMs = m_stFrame.nTimeStamp;
  R->unInfo = m_unInfo;
  // Audio chunks store no date, so their descriptor stays zero instead of showing the last video
  // chunk's time.
  if (m_nVideoReady) {
    GlobalDescriptorBlock& d = R->stDescriptor;
    d.nYear = m_anDateTime[0];
    d.nMonth = m_anDateTime[1];
    d.nDay = m_anDateTime[2];
    d.nHour = m_anDateTime[3];
    d.nMinute = m_anDateTime[4];
    d.nSecond = m_anDateTime[5];
    d.nMillisecond = m_anDateTime[6];
  }
  // Only the counts return to 0; the memory stays for the next frame and the bytes just handed out
  // remain readable.
  m_nPktUsed = 0;
  m_nFrameUsed = 0;
  m_nVideoReady = m_nAudioReady = 0;
  return IDMX_OK;
}

// One audio entry, once an audio chunk has been read: the frame information
// of a video chunk says nothing of an audio stream.
uint32_t IDMXDHAVDemux::GetStreamInfo(StreamInfoTable* pstTable) {
  if (pstTable == nullptr) return IDMX_E_PARA;
  // Succeeds without touching the table, so the caller must set nCount beforehand to tell this
  // case apart.
  if (!m_nAudioSeen) return IDMX_OK;
  pstTable->nCount = 1;
  StreamInfoEntry& e = pstTable->astEntry[0];
  std::memset(&e, 0, sizeof(e));
  e.nCodec = m_stAudio.nCodec;
  e.u.audio.wChannels = static_cast<uint16_t>(m_stAudio.nChannels);
  // Bits per sample and bit rate come out as 0, since TakeChunkInfo clears them and the chunks do
  // not state them.
  e.u.audio.wBitsPerSample = static_cast<uint16_t>(m_stAudio.nBitsPerSample);
  e.u.audio.nSampleRate = m_stAudio.nSampleRate;
  e.u.audio.nBitRate = m_stAudio.nBitRate;
  e.nKind = 2;
  return IDMX_OK;
}
