/*
 * Joins the RTP packets of a JT/T 1078 stream into video and audio frames. InputData takes the
 * media header once, creates the packet reader from the codecs named there, then passes packet
 * after packet to HandlePacket, which appends the payload to the video or the audio buffer. A
 * packet with the marker bit ends the frame: CompleteFrame marks it ready and InputData stops. One
 * description of codec and time stamp serves both kinds, so no more input is taken until GetFrame
 * has handed the ready frame out.
 */
#include "Demux/IDMXRTPJTDemux.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "Manager/IDMXHelpers.h"
#include "bitstream/byte_io.h"
#include "zv_platform.h"

namespace {

constexpr uint32_t kPrefixLen = 4;
constexpr uint32_t kHeaderLen = 40;
constexpr uint32_t kAdtsLen = 7;
constexpr uint32_t kAacPayloadType = 19;
constexpr uint32_t kFirstVideoPayloadType = 98;

// JT/T 1078 payload types, the codec a packet of each carries, and the codecs
// of a media header that ask for it.
struct PayloadTypeMap {
  uint32_t nPayloadType;
  uint32_t nCodec;
  uint32_t anFrom[3];  // 0 ends the list
};
// Several header codecs may share one payload type, and its packets then report the row's own
// codec: a header with 0x7262 asks for type 8, whose frames come out as 0x7261.
const PayloadTypeMap kPayloadTypes[] = {
    {2, 0x7221, {0x7221}},                  // G.722.1
    {6, 0x7111, {0x7111}},                  // G.711 A-law
    {7, 0x7110, {0x7110}},                  // G.711 mu-law
    {8, 0x7261, {0x7260, 0x7261, 0x7262}},  // G.726
    {17, 0x2000, {0x2000}},                 // MPEG audio
    {19, 0x2001, {0x2001}},                 // AAC
    {23, 0x7001, {0x7000, 0x7001}},         // PCM
    {26, 0x1000, {0x1000}},                 // ADPCM
    {98, 0x100, {0x100, 1}},                // H.264
    {99, 5, {5}},                           // H.265
    {101, 6, {6}},                          // SVAC
};

bool IsVideoCodec(uint32_t c) { return (c >= 2 && c <= 6) || c == 0x100; }

bool IsAudioCodec(uint32_t c) {
  static const uint32_t kCodecs[] = {0x1000, 0x2000, 0x2001, 0x3000, 0x7000, 0x7001, 0x7110,
                                     0x7111, 0x7221, 0x7231, 0x7260, 0x7261, 0x7262, 0x7290};
  for (uint32_t k : kCodecs)
    if (k == c) return true;
  return false;
}

}  // namespace

uint32_t IDMXRTPJTDemux::PayloadTypeOfCodec(uint32_t nCodec) {
  // Zero fills the unused places of anFrom, so without this test codec 0 would match the first row
  // and ask for type 2.
  if (nCodec == 0) return 0;
  for (const PayloadTypeMap& m : kPayloadTypes)
    for (uint32_t c : m.anFrom)
      if (c == nCodec) return m.nPayloadType;
  return 0;
}

uint32_t IDMXRTPJTDemux::CodecOfPayloadType(uint32_t nPayloadType) {
  for (const PayloadTypeMap& m : kPayloadTypes)
    if (m.nPayloadType == nPayloadType) return m.nCodec;
  return 0;
}

IDMXRTPJTDemux::~IDMXRTPJTDemux() { FreeAll(); }

// Pointers are cleared along with the memory, so Release followed by the destructor frees nothing
// twice. With m_pParser null, the next InputData that brings packets creates a new reader from the
// stored media header.
void IDMXRTPJTDemux::FreeAll() {
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  m_pParser = nullptr;
  for (Buffer* b : {&m_stVideo, &m_stAudio}) {
    std::free(b->pData);
    *b = Buffer{};
  }
}

uint32_t IDMXRTPJTDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  return SetFlags(pstPara->nFlags);
}

uint32_t IDMXRTPJTDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kFileLike, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXRTPJTDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

// Modes 0 and 1 change nothing. Mode 2 drops the bytes gathered so far but keeps the buffers'
// memory, the media header and the reader, so packets can follow without a new header.
uint32_t IDMXRTPJTDemux::Reset(uint32_t nMode) {
  switch (nMode) {
    case 0:
    case 1:
      return IDMX_OK;
    case 2:
      m_stVideo.nUsed = m_stAudio.nUsed = 0;
      std::memset(&m_stFrame, 0, sizeof(m_stFrame));
      return IDMX_OK;
    default:
      return IDMX_E_PARA;
  }
}

uint32_t IDMXRTPJTDemux::SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) { return IDMX_OK; }

uint32_t IDMXRTPJTDemux::Seek(IdmxSeekPara*) { return IDMX_E_SUPPORT; }

// Codes other than kOptionLongSim are accepted without effect, and the argument is ignored. Once
// set, the long form stays on.
uint32_t IDMXRTPJTDemux::SetOption(uint32_t nCode, uint32_t) {
  // Takes effect when the reader is created, at the first packet.
  if (nCode == kOptionLongSim) m_nLongSim = 1;
  return IDMX_OK;
}

// The reader knows only a plain function, so the object travels as pUser, registered in
// CreateParser.
void IDMXRTPJTDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXRTPJTDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXRTPJTDemux::CreateParser() {
  FreeAll();
  std::memset(&m_stCreate, 0, sizeof(m_stCreate));
  // The video type first, then the audio type; a codec without one is left out.
  for (uint32_t nCodec : {uint32_t(vt::LoadLE16(m_abyHeader + 10)), uint32_t(vt::LoadLE16(m_abyHeader + 12))}) {
    const uint32_t pt = PayloadTypeOfCodec(nCodec);
    if (pt != 0) m_stCreate.payload_types[m_stCreate.stream_count++] = pt;
  }
  m_stCreate.sim_length_flag = m_nLongSim ? 1 : 0;
  // The reader reports its need in memory_size first; the caller allocates and owns that block.
  if (RTPJTDemux_GetMemSize(&m_stCreate) != 0) return IDMX_E_PARSER;
  m_pParserMem = static_cast<uint8_t*>(std::malloc(m_stCreate.memory_size));
  if (m_pParserMem == nullptr) return IDMX_E_CREATE;
  m_stCreate.memory = m_pParserMem;
  uint32_t r = IDMX_OK;
  if (RTPJTDemux_Create(&m_stCreate, &m_pParser) != 0)
    r = IDMX_E_PARSER;
  else if (RTPJTDemux_SetErrorCallBack(m_pParser, &IDMXRTPJTDemux::ErrorCbf, this) != 0)
    r = IDMX_E_PARA;
  // A failure leaves m_pParser null, so the next InputData tries again from the start.
  if (r != IDMX_OK) FreeAll();
  return r;
}

// IDMX_OK means that a frame is waiting for GetFrame; IDMX_E_NEED_MORE means that the input ended
// without completing one. The caller passes the last *pnRemaining bytes again.
uint32_t IDMXRTPJTDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr || pnRemaining == nullptr) return IDMX_E_PARA;
  *pnRemaining = nLen;
  // A frame not yet taken stays as it is.
  if (AnyReady()) return IDMX_OK;
  if (!m_nHeaderSeen) {
    // The media header behind its 4-byte length.
    if (nLen < kPrefixLen + kHeaderLen || !IsMediaHeader(pData + kPrefixLen, nLen - kPrefixLen)) return kNoMediaHeader;
    // The header is kept because later steps read it: the codecs when the reader is created, the
    // sample rate and channels for ADTS headers and audio records.
    std::memcpy(m_abyHeader, pData + kPrefixLen, kHeaderLen);
    m_nHeaderSeen = 1;
    pData += kPrefixLen + kHeaderLen;
    nLen -= kPrefixLen + kHeaderLen;
  }
  if (nLen == 0) {
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  if (m_pParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  m_stProc = RtpJtDemuxProcessPara{pData, nLen, nLen, nullptr};
  uint32_t nResult = IDMX_E_NEED_MORE;
  for (;;) {
    const uint32_t nBefore = m_stProc.length;
    // Preset to the full length, so a reader that leaves the field alone counts as having consumed
    // nothing.
    m_stProc.remaining = nBefore;
    m_stProc.output = nullptr;
    const uint32_t r = RTPJTDemux_Process(&m_stProc, m_pParser);
    // A reader status with the top bit set ends the loop, while the result stays IDMX_E_NEED_MORE.
    if (r >= 0x80000000u) break;
    // Keeps the unsigned subtraction below from wrapping: 100 bytes before and 120 remaining would
    // make a step of 4294967276.
    if (m_stProc.remaining > nBefore) m_stProc.remaining = nBefore;
    const uint32_t nStep = nBefore - m_stProc.remaining;
    if (m_stProc.output != nullptr) {
      const uint32_t u = HandlePacket(m_stProc.output);
      // The packet just handled counts as consumed even on an error. If the first 400 of 1000
      // bytes complete a frame, the caller gets 600 back and continues with the next packet.
      if (u != IDMX_OK || AnyReady()) {
        nResult = u;
        break;
      }
    }
    m_stProc.data += nStep;
    m_stProc.length = m_stProc.remaining;
    // Without progress the same bytes would be read forever.
    if (nStep == 0) break;
  }
  *pnRemaining = m_stProc.remaining;
  return nResult;
}

bool IDMXRTPJTDemux::Append(Buffer* b, const uint8_t* pData, uint32_t nLen) {
  return AppendBytes(&b->pData, &b->nCap, &b->nUsed, pData, nLen);
}

uint32_t IDMXRTPJTDemux::HandlePacket(const RtpJtDemuxOutput* o) {
  const uint32_t pt = o->payload_type;
  const uint32_t nCodec = (pt >= 2 && pt <= 101) ? CodecOfPayloadType(pt) : 0;
  if (nCodec == 0) return IDMX_E_SUPPORT;
  // Overwritten by each supported packet, so a finished frame carries the codec and time stamp of
  // its last packet.
  m_stFrame.nCodec = nCodec;
  m_stFrame.nTimeStampMs = o->time_stamp_low;
  m_stFrame.nTimeStampHigh = o->time_stamp_high;
  // Separate buffers let audio packets arrive between the packets of one video frame without
  // mixing the bytes.
  Buffer* b = pt >= kFirstVideoPayloadType ? &m_stVideo : &m_stAudio;
  // An AAC frame keeps the place of its ADTS header in front, once.
  if (pt == kAacPayloadType && b->nUsed == 0) {
    static const uint8_t kPlace[kAdtsLen] = {};
    if (!Append(b, kPlace, kAdtsLen)) return IDMX_E_CREATE;
  }
  if (!Append(b, o->payload, o->payload_length)) return IDMX_E_CREATE;
  return o->marker ? CompleteFrame() : IDMX_OK;
}

// A marker on an empty buffer makes no frame ready and is no error; InputData just reads on.
uint32_t IDMXRTPJTDemux::CompleteFrame() {
  const uint32_t c = m_stFrame.nCodec;
  if (IsVideoCodec(c)) {
    if (m_stVideo.nUsed != 0) m_nVideoReady = 1;
  } else if (IsAudioCodec(c)) {
    if (m_stAudio.nUsed != 0) {
      if (c == IDMX_CODEC_AAC) {
        const uint32_t nRate = vt::LoadLE32(m_abyHeader + 16);
        const uint8_t byChannels = m_abyHeader[14];
        // An ADTS header can't be built without rate and channels, so the frame is dropped and the
        // buffer starts afresh.
        if (nRate == 0 || byChannels == 0) {
          m_stAudio.nUsed = 0;
          return IDMX_E_PARA;
        }
        // nUsed already includes the 7 reserved bytes, as the ADTS length field requires: payloads
        // of 200 and 100 bytes give 307.
        idmx_build_adts_header(m_stAudio.pData, m_stAudio.nUsed, nRate, byChannels);
      }
      m_nAudioReady = 1;
    }
  } else {
    return IDMX_E_SUPPORT;
  }
  if (AnyReady()) m_nReported = 0;
  return IDMX_OK;
}

// The record borrows the internal buffer instead of copying it. Its bytes must be used before the
// next InputData, which may overwrite or move them, and before Release.
uint32_t IDMXRTPJTDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  std::memset(R, 0, sizeof(*R));
  if (!AnyReady()) return IDMX_E_HANDLE;
  R->nCodec = m_stFrame.nCodec;
  R->nStreamId = 0;
  // Only the low 32 bits fit here, and they wrap after about 49.7 days of milliseconds; for video
  // the full time goes into the descriptor.
  R->nTimeStamp = m_stFrame.nTimeStampMs;
  R->nTimeStampMs = m_stFrame.nTimeStampMs;
  if (m_nVideoReady) {
    R->pData = m_stVideo.pData;
    R->nLength = m_stVideo.nUsed;
    // The UTC time of the 64-bit millisecond time stamp; a time the calendar
    // refuses, or a year past 16 bits, leaves it 0.
    const uint64_t nMs = (uint64_t(m_stFrame.nTimeStampHigh) << 32) | m_stFrame.nTimeStampMs;
    struct tm stUtc;
    // High word 1 and low word 0 make 4294967296 ms, split into 4294967 s for the calendar and 296
    // for nMillisecond.
    if (ZV_GmTime64(int64_t(nMs / 1000), &stUtc) && stUtc.tm_year + 1900 <= 0xFFFF) {
      GlobalDescriptorBlock& d = R->stDescriptor;
      d.nYear = uint32_t(stUtc.tm_year + 1900);
      d.nMonth = uint32_t(stUtc.tm_mon + 1);
      d.nDay = uint32_t(stUtc.tm_mday);
      d.nHour = uint32_t(stUtc.tm_hour);
      d.nMinute = uint32_t(stUtc.tm_min);
      d.nSecond = uint32_t(stUtc.tm_sec);
      d.nMillisecond = uint32_t(nMs % 1000);
    }
    m_nVideoReady = 0;
    // Only the count is cleared; the memory stays for the next frame, and the pointer in the
    // record still reaches the bytes.
    m_stVideo.nUsed = 0;
  } else {
    R->pData = m_stAudio.pData;
    R->nLength = m_stAudio.nUsed;
    // The audio parameters of the media header.
    R->unInfo.audio.nChannels = m_abyHeader[14];
    R->unInfo.audio.nBitsPerSample = m_abyHeader[15];
    R->unInfo.audio.nSampleRate = vt::LoadLE32(m_abyHeader + 16);
    R->unInfo.audio.nBitRate = vt::LoadLE32(m_abyHeader + 20);
    m_nAudioReady = 0;
    m_stAudio.nUsed = 0;
  }
  return IDMX_OK;
}
