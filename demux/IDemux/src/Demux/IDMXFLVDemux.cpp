/*
 * Cuts a stream of FLV tags into frames that the caller fetches one at a time. InputData runs the
 * tag parser in a loop and passes its output to HandleTag, by way of HandleTagBytes when whole
 * tags are wanted too. HandleTag compares the tag with the frame under assembly; on a change
 * CompleteFrame raises a ready flag, InputData stops and the tag stays unread. GetFrame hands the
 * frame out and empties the buffers, then the caller presents the unread bytes again. The last
 * frame has no tag behind it to close it, so it needs the end flush.
 */
#include "Demux/IDMXFLVDemux.h"

#include <cstdlib>
#include <cstring>

#include "Manager/IDMXHelpers.h"
#include "bitstream/byte_io.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kFlvPrivate = 3;  // codec word of a private frame under assembly

// Adds the signed offset in 64 bits, because a negative sum would wrap in 32: time 10 with offset
// -40 gives -30 and is returned as 0, not as 4294967266.
uint32_t PresentationOf(const FlvDemuxOutput* T) {
  const int64_t t = int64_t(T->dwTimeStamp) + T->nCompTime;
  return t < 0 ? 0 : uint32_t(t);
}

}  // namespace

IDMXFLVDemux::~IDMXFLVDemux() { FreeAll(); }

// The handle is cleared without a call into the parser, which was created inside m_pbyParserMem.
// Pointers, capacities and fill counts go to zero together, so a second call does no harm and the
// next input builds a new parser.
void IDMXFLVDemux::FreeAll() {
  std::free(m_pbyParserMem);
  std::free(m_pbyPackets);
  std::free(m_pbyFrame);
  std::free(m_pbyParamSets);
  m_pbyParserMem = m_pbyPackets = m_pbyFrame = m_pbyParamSets = nullptr;
  m_hParser = nullptr;
  m_nPacketCap = m_nPacketUsed = m_nFrameCap = m_nFrameUsed = m_nParamCap = m_nParamUsed = 0;
  m_nSeqHeaderUsed = 0;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
}

uint32_t IDMXFLVDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  return SetFlags(pstPara->nFlags);
}

uint32_t IDMXFLVDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kFlv, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXFLVDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

// Modes 0 and 1 are accepted without effect. Mode 2 drops the frame under assembly or waiting, but
// keeps the parser, the parameter sets and the stream values for the frames to come.
uint32_t IDMXFLVDemux::Reset(uint32_t nMode) {
  if (nMode > 2) return IDMX_E_PARA;
  if (nMode == 2) {
    m_nFrameUsed = m_nPacketUsed = 0;
    m_nCodec = m_nTimeStamp = m_nTagTime = 0;
    m_nCompTime = 0;
    m_enState = kNone;
    m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
  }
  return IDMX_OK;
}

// The argument is ignored, so passing 0 does not switch the option off; other codes are accepted
// without effect.
uint32_t IDMXFLVDemux::SetOption(uint32_t nCode, uint32_t) {
  if (nCode == kOptionOneFramePerTag) m_nOneFramePerTag = 1;
  return IDMX_OK;
}

uint32_t IDMXFLVDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = static_cast<uint32_t>(m_nFrameLength);
  return IDMX_OK;
}

void IDMXFLVDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser != nullptr) static_cast<IDMXFLVDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXFLVDemux::CreateParser() {
  FlvDemuxCreatePara cp{};
  if (FLVDemux_GetMemSize(&cp) != FLVDEMUX_OK) return IDMX_E_PARSER;
  m_pbyParserMem = static_cast<uint8_t*>(std::malloc(cp.dwSize));
  if (m_pbyParserMem == nullptr) return IDMX_E_CREATE;
  cp.pMem = m_pbyParserMem;
  if (FLVDemux_Create(&cp, &m_hParser) != FLVDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (FLVDemux_SetErrorCallBack(m_hParser, &IDMXFLVDemux::ErrorCbf, this) != FLVDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

uint32_t IDMXFLVDemux::Append(uint8_t** ppBuf, uint32_t* pnCap, uint32_t* pnUsed, const uint8_t* p, uint32_t n) {
  return AppendBytes(ppBuf, pnCap, pnUsed, p, n) ? IDMX_OK : IDMX_E_CREATE;
}

// With data, IDMX_OK means that a frame waits for GetFrame. *pnRemaining counts the unused bytes
// at the end of the input, which must come first in the next call: if a 300-byte tag out of 1000
// bytes joins the frame and the next tag starts a new one, it is 700. The flush returns IDMX_OK
// even with nothing buffered; GetFrame then answers IDMX_E_HANDLE.
uint32_t IDMXFLVDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr) {
    if (nLen != 0xFFFFFFFFu) return IDMX_E_PARA;
    // End flush: a frame not taken is completed again from its bytes.
    m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
    return CompleteFrame();
  }
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  uint32_t nConsumed = 0;
  if (!m_nHeaderSeen && IsMediaHeader(pData, nLen)) {
    std::memcpy(m_abyHeader, pData, 40);
    m_nHeaderSeen = 1;
    pData += 40;
    nLen -= 40;
    nConsumed += 40;
  }
  if (nLen == 0) {
    *pnRemaining = 0;
    m_nBytesConsumed += nConsumed;
    return IDMX_E_NEED_MORE;
  }
  // A tag held back by the last call is judged anew. Once GetFrame has emptied the buffer,
  // CompleteFrame finds nothing to finish and the tag is taken in.
  m_nBoundaryPending = 0;
  if (m_hParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  uint32_t nResult = IDMX_E_NEED_MORE;
  for (;;) {
    if (nLen == 0) break;
    FlvDemuxProcessPara rec{pData, nLen, 0, nullptr};
    const uint32_t r = FLVDemux_Process(&rec, m_hParser);
    if (r == FLVDEMUX_E_NEED_MORE) break;
    if (r != FLVDEMUX_OK) {
      nResult = r;
      break;
    }
    const uint32_t nStep = nLen - rec.dwRemaining;
    uint32_t h = IDMX_OK;
    if (m_nFlags & IDMX_FLAG_WITH_PACKETS) {
      h = HandleTagBytes(rec.pstOutput, pData, nStep);
    } else if (rec.pstOutput != nullptr) {
      h = HandleTag(rec.pstOutput);
    }
    if (h != IDMX_OK) {
      // The tag is stepped over and the frame it belonged to dropped.
      m_nFrameUsed = 0;
      m_enState = kNone;
      nConsumed += nStep;
      pData += nStep;
      nLen -= nStep;
      nResult = h;
      break;
    }
    if (m_nBoundaryPending) {
      // The tag begins the next frame: it stays in the input.
      nResult = IDMX_OK;
      break;
    }
    nConsumed += nStep;
    pData += nStep;
    nLen -= nStep;
    if (Ready()) {
      nResult = IDMX_OK;
      break;
    }
  }
  *pnRemaining = nLen;
  m_nBytesConsumed += nConsumed;
  return nResult;
}

// Must run after the boundary test in HandleTag, as it overwrites the codec and times compared
// there. Parameter sets stamped 0 leave the times alone: inside a frame at 3000 they would set the
// tag time to 0, and the frame's next tag at 3000 would look like a new frame.
void IDMXFLVDemux::TakeTagInfo(const FlvDemuxOutput* T) {
  const bool bSetsAtZero = T->dwKind == FLVDEMUX_KIND_PARAM_SETS && T->dwTimeStamp == 0;
  if (!bSetsAtZero) {
    m_nTimeStamp = PresentationOf(T);
    m_nTagTime = T->dwTimeStamp;
    m_nCompTime = T->nCompTime;
  }
  const FlvStreamInfo* I = T->pstInfo;
  switch (T->dwCodec) {
    case FLVDEMUX_CODEC_PRIVATE:
      m_nCodec = kFlvPrivate;
      m_enState = kPrivate;
      m_nPrivateType = I ? I->dwPrivateType : 0;
      break;
    case IDMX_CODEC_H264:
    case IDMX_CODEC_H265:
      m_nCodec = T->dwCodec;
      m_enState = kVideo;
      if (I != nullptr) {
        m_stVideo.nWidth = I->dwWidth;
        m_stVideo.nHeight = I->dwHeight;
        m_stVideo.fFrameRate = I->fFrameRate;
        // A year above 1900 marks a date as present. Without one the last date is kept and goes
        // out with this frame too.
        if (I->dwYear > 1900) {
          std::memset(&m_stDescriptor, 0, sizeof m_stDescriptor);
          m_stDescriptor.nPresent = 1;
          m_stDescriptor.nYear = I->dwYear;
          m_stDescriptor.nMonth = I->dwMonth;
          m_stDescriptor.nDay = I->dwDay;
          m_stDescriptor.nHour = I->dwHour;
          m_stDescriptor.nMinute = I->dwMinute;
          m_stDescriptor.nSecond = I->dwSecond;
          m_stDescriptor.nMillisecond = I->dwMillisecond;
        }
      }
      break;
    case IDMX_CODEC_AAC:
    case 0x7111:
      m_nCodec = T->dwCodec;
      m_enState = kAudio;
      if (I != nullptr) {
        m_stAudio.nChannels = I->dwChannels;
        m_stAudio.nBitsPerSample = I->dwBitsPerSample;
        m_stAudio.nSampleRate = I->dwSampleRate;
        m_stAudio.nBitRate = 0;
      }
      break;
    default:
      break;
  }
}

// Replaces the 4-byte big-endian length of a unit by a start code. The first pass looks for
// parameter sets in the tag, the second copies. In H.264, 00 00 00 02 65 88 is a 2-byte unit of
// type 0x65 & 0x1F = 5, an IDR, so the stored sets go in first and then 00 00 00 01 65 88.
uint32_t IDMXFLVDemux::AppendUnits(const FlvDemuxOutput* T) {
  const bool bHevc = T->dwCodec == IDMX_CODEC_H265;
  const uint8_t* p = T->pData;
  const uint32_t n = T->dwLength;
  // A frame that carries its own parameter sets takes none of the stored.
  bool bOwnSets = false;
  for (uint32_t at = 0; at + 4 < n;) {
    const uint32_t len = vt::LoadBE32(p + at);
    // Tested by subtraction, since at + 4 + len could wrap for a huge length; the loop condition
    // keeps the difference from going below zero.
    if (len > n - at - 4) return IDMX_E_DATA;
    const uint32_t t = bHevc ? (p[at + 4] >> 1) & 0x3F : p[at + 4] & 0x1F;
    if (bHevc ? (t == 32 || t == 33) : t == 7) bOwnSets = true;
    at += 4 + len;
  }
  bool bSetsDone = bOwnSets || m_nParamUsed == 0;
  for (uint32_t at = 0; at + 4 <= n;) {
    const uint32_t len = vt::LoadBE32(p + at);
    if (len > n - at - 4) return IDMX_E_DATA;
    if (len == 0) {
      at += 4;
      continue;
    }
    const uint32_t t = bHevc ? (p[at + 4] >> 1) & 0x3F : p[at + 4] & 0x1F;
    const bool bIrap = bHevc ? (t >= 16 && t <= 21) : t == 5;
    uint32_t r;
    if (bIrap && !bSetsDone) {
      r = Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, m_pbyParamSets, m_nParamUsed);
      if (r != IDMX_OK) return r;
      bSetsDone = true;
    }
    r = Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, kStartCode, 4);
    if (r == IDMX_OK) r = Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, p + at + 4, len);
    if (r != IDMX_OK) return r;
    at += 4 + len;
  }
  m_nParamSetsPending = 0;
  return IDMX_OK;
}

// Closes the old frame before taking anything from the new tag. If that makes a frame ready, the
// tag is left for the next call; if not, the same tag goes on to open the next frame at once.
uint32_t IDMXFLVDemux::HandleTag(const FlvDemuxOutput* T) {
  const uint32_t kind = T->dwKind;
  const bool bSets = kind == FLVDEMUX_KIND_PARAM_SETS;
  bool bBoundary;
  if (m_nOneFramePerTag) {
    bBoundary = m_enState != kNone;
  } else if (m_enState == kVideo) {
    // Both times must match: a frame at 40 with offset 0 is ended by a tag at 80, and also by one
    // at 40 with offset 40. Parameter sets stamped 0 join the open video frame.
    const bool bContinues = (bSets && T->dwTimeStamp == 0) ||
                            (T->dwCodec == m_nCodec && T->dwTimeStamp == m_nTagTime && T->nCompTime == m_nCompTime);
    bBoundary = !bContinues;
  } else {
    // An audio or private frame is one tag.
    bBoundary = m_enState != kNone;
  }
  if (bBoundary) {
    const uint32_t r = CompleteFrame();
    if (r != IDMX_OK) {
      m_nFrameUsed = 0;
      return r;
    }
    if (Ready()) {
      m_nFrameOffset = m_nNextFrameOffset;
      m_nNextFrameOffset = m_nBytesConsumed;
      m_nBoundaryPending = 1;
      return IDMX_OK;
    }
  }
  TakeTagInfo(T);
  switch (kind) {
    case FLVDEMUX_KIND_KEY:
    case FLVDEMUX_KIND_INTER:
      return AppendUnits(T);
    case FLVDEMUX_KIND_AUDIO:
      if (T->dwCodec == IDMX_CODEC_AAC) {
        // The ADTS header's place; written when the frame is complete.
        static const uint8_t kPlace[7] = {};
        const uint32_t r = Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, kPlace, 7);
        if (r != IDMX_OK) return r;
      }
      return Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, T->pData, T->dwLength);
    case FLVDEMUX_KIND_PRIVATE:
      return Append(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, T->pData, T->dwLength);
    case FLVDEMUX_KIND_PARAM_SETS: {
      m_nParamSetsPending = 1;
      // A new tag replaces the stored sets altogether. They wait here until AppendUnits puts them
      // before a random-access unit. Lengths in this tag have 2 bytes, not 4.
      m_nParamUsed = 0;
      const uint8_t* p = T->pData;
      for (uint32_t at = 0; at + 3 <= T->dwLength;) {
        const uint32_t len = vt::LoadBE16(p + at);
        if (len > T->dwLength - at - 2) return IDMX_E_DATA;
        uint32_t r = Append(&m_pbyParamSets, &m_nParamCap, &m_nParamUsed, kStartCode, 4);
        if (r == IDMX_OK) r = Append(&m_pbyParamSets, &m_nParamCap, &m_nParamUsed, p + at + 2, len);
        if (r != IDMX_OK) return r;
        at += 2 + len;
      }
      return IDMX_OK;
    }
    default:
      return IDMX_OK;
  }
}

// HandleTag goes first because a held-back tag comes again in the next call; storing its bytes now
// would put them into the wrong frame and later store them twice.
uint32_t IDMXFLVDemux::HandleTagBytes(const FlvDemuxOutput* T, const uint8_t* pTag, uint32_t nTagLen) {
  if (pTag == nullptr) return IDMX_E_PARA;
  if (m_nFlags & IDMX_FLAG_RESPLIT) return 0x80000000u;
  if (T != nullptr) {
    const uint32_t r = HandleTag(T);
    if (r != IDMX_OK || m_nBoundaryPending) return r;
  }
  // The bytes of an AAC sequence-header tag go in front of the next frame's.
  const uint8_t* h = pTag;
  uint32_t n = nTagLen;
  // The 9-byte file header is stepped over for the test alone; the stored copy includes it. Then
  // come the 4-byte size of the previous tag and the 11-byte tag header, so h[4] is the tag type,
  // 8 for audio, and h[15] the first data byte: 0xAF >> 4 is 10, AAC, and h[16] == 0 marks the
  // sequence header.
  if (n >= 9 && std::memcmp(h, "FLV", 3) == 0) h += 9, n -= 9;
  if (n >= 17 && h[4] == 8 && (h[15] >> 4) == 10 && h[16] == 0 && nTagLen <= kSeqHeaderStore) {
    std::memcpy(m_abySeqHeader, pTag, nTagLen);
    m_nSeqHeaderUsed = nTagLen;
    return IDMX_OK;
  }
  if (m_nSeqHeaderUsed) {
    const uint32_t r = Append(&m_pbyPackets, &m_nPacketCap, &m_nPacketUsed, m_abySeqHeader, m_nSeqHeaderUsed);
    if (r != IDMX_OK) return r;
    m_nSeqHeaderUsed = 0;
  }
  return Append(&m_pbyPackets, &m_nPacketCap, &m_nPacketUsed, pTag, nTagLen);
}

// IDMX_OK does not prove that a frame is ready: an empty buffer, an unknown codec and a left-out
// AAC frame return it too, so Ready() has to be tested.
uint32_t IDMXFLVDemux::CompleteFrame() {
  if (m_nFrameUsed == 0) return IDMX_OK;
  switch (m_nCodec) {
    case kFlvPrivate:
      m_nPrivateReady = 1;
      break;
    case IDMX_CODEC_H264:
    case IDMX_CODEC_H265:
      ++m_nFrameCount;
      m_nVideoReady = 1;
      break;
    case IDMX_CODEC_AAC:
    case 0x7111: {
      IdmxCompleteAudioValues(&m_stAudio, m_nCodec, m_nHeaderSeen ? m_abyHeader : nullptr);
      if (m_nCodec == IDMX_CODEC_AAC) {
        // Without a sampling rate from the stream or the header there is no
        // header to write: the frame is left out.
        if (m_stAudio.nSampleRate == 0 || m_nFrameUsed > 0x1FFF) {
          m_nFrameUsed = 0;
          return IDMX_OK;
        }
        const uint32_t r =
            idmx_build_adts_header(m_pbyFrame, m_nFrameUsed, m_stAudio.nSampleRate, uint8_t(m_stAudio.nChannels));
        if (r != IDMX_OK) return r;
      }
      m_nAudioReady = 1;
      break;
    }
    default:
      return IDMX_OK;
  }
  m_nReported = 0;
  return IDMX_OK;
}

uint32_t IDMXFLVDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  std::memset(R, 0, sizeof(*R));
  if (!Ready()) return IDMX_E_HANDLE;
  PutFrameData(R, m_nFlags, m_pbyPackets, m_nPacketUsed, m_pbyFrame, m_nFrameUsed);
  R->nCodec = m_nCodec == kFlvPrivate ? IDMX_CODEC_PRIVATE : m_nCodec;
  R->nTimeStamp = m_nTimeStamp;
  R->nTimeStampMs = m_nTimeStamp;
  if (m_nVideoReady) {
    R->unInfo.video = m_stVideo;
    R->unInfo.video.nFrameNum = m_nFrameCount - 1;
    R->stDescriptor = m_stDescriptor;
    R->nDescriptorPresent = m_stDescriptor.nYear > 1900 ? 1 : 0;
  } else if (m_nAudioReady) {
    R->unInfo.audio.nChannels = m_stAudio.nChannels;
    R->unInfo.audio.nBitsPerSample = m_stAudio.nBitsPerSample;
    R->unInfo.audio.nSampleRate = m_stAudio.nSampleRate;
    R->unInfo.audio.nBitRate = m_stAudio.nBitRate;
  } else {
    R->unInfo.priv.nPrivateType = m_nPrivateType;
  }
  // m_enState and the tag times are left as they are, so the held-back tag is found to be a
  // boundary again and passes because the buffer is empty. The buffers keep their memory for the
  // next frame.
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
  m_nFrameLength = 0;
  m_nFrameUsed = 0;
  m_nPacketUsed = 0;
  return IDMX_OK;
}
