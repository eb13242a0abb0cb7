/*
 * Turns an RTMP chunk stream into single video, audio and private frames. InputData feeds bytes to
 * the RTMPDemux reader and passes each finished message to HandleMessage, which fills one shared
 * frame buffer and lets CompleteFrame raise a ready flag. Once a flag is up InputData stops, so
 * the caller takes the frame with GetFrame and then offers the bytes that remained. A video
 * sequence header waits in the buffer for the next video message, while a copy is stored for later
 * key frames. Init must come first, because the reader is built on first input from the chunk size
 * saved there.
 */
#include "Demux/IDMXRTMPDemux.h"

#include <cstdlib>
#include <cstring>

IDMXRTMPDemux::~IDMXRTMPDemux() { FreeAll(); }

// The reader lives inside m_pbyParserMem, so its handle is only cleared; the null handle makes the
// next InputData build a new reader. The media header, the stored sequence header and the byte
// count stay.
void IDMXRTMPDemux::FreeAll() {
  std::free(m_pbyParserMem);
  std::free(m_pbyFrame);
  m_pbyParserMem = m_pbyFrame = nullptr;
  m_hParser = nullptr;
  m_nFrameCap = m_nFrameUsed = 0;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
}

uint32_t IDMXRTMPDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  const uint32_t r = SetFlags(pstPara->nFlags);
  if (r != IDMX_OK) return r;
  // The chunk size is only checked and saved here, and CreateParser uses it later. A value such as
  // 127 is refused, but by then the flags have already been replaced.
  if (pstPara->unCountOrPath.nValue < kMinChunkSize) return IDMX_E_PARA;
  m_nChunkSize = pstPara->unCountOrPath.nValue;
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kRtmp, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::Reset(uint32_t nMode) {
  if (nMode > 2) return IDMX_E_PARA;
  // Modes 0 and 1 are accepted and change nothing. Mode 2 drops the gathered frame but keeps the
  // reader, its memory and the stored sequence header.
  if (nMode == 2) {
    m_nFrameUsed = 0;
    m_nCodec = m_nTimeStamp = 0;
    m_enState = kNone;
    m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
  }
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = static_cast<uint32_t>(m_nFrameLength);
  return IDMX_OK;
}

void IDMXRTMPDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser != nullptr) static_cast<IDMXRTMPDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXRTMPDemux::CreateParser() {
  FreeAll();
  // The reader names its memory need for this chunk size, and the class allocates and owns the
  // block. Later failures free it again, so a failed call leaves m_hParser null.
  RtmpDemuxCreatePara cp{};
  cp.dwChunkSize = m_nChunkSize;
  if (RTMPDemux_GetMemSize(&cp) != RTMPDEMUX_OK) return IDMX_E_PARSER;
  m_pbyParserMem = static_cast<uint8_t*>(std::malloc(cp.dwMemSize));
  if (m_pbyParserMem == nullptr) return IDMX_E_CREATE;
  cp.pMem = m_pbyParserMem;
  if (RTMPDemux_Create(&cp, &m_hParser) != RTMPDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (RTMPDemux_SetErrorCallBack(m_hParser, &IDMXRTMPDemux::ErrorCbf, this) != RTMPDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::Append(const uint8_t* p, uint32_t n) {
  return AppendBytes(&m_pbyFrame, &m_nFrameCap, &m_nFrameUsed, p, n) ? IDMX_OK : IDMX_E_CREATE;
}

uint32_t IDMXRTMPDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr) {
    // A null pointer with length 0xFFFFFFFF marks the end of the source. This branch does not
    // touch pnRemaining, so it may be null here.
    if (nLen != 0xFFFFFFFFu) return IDMX_E_PARA;
    // The messages of an aggregate the reader is still walking come first.
    if (m_hParser != nullptr) {
      static const uint8_t kNone = 0;
      RtmpDemuxProcessPara rec{&kNone, 0, 0, nullptr};
      if (RTMPDemux_Process(&rec, m_hParser) == RTMPDEMUX_OK && rec.pstOutput != nullptr) {
        const uint32_t r = HandleMessage(rec.pstOutput, m_nBytesConsumed);
        if (r != IDMX_OK || Ready()) return r;
      }
    }
    // With no message left, bytes still held are completed as they are. A sequence header that no
    // video message followed can thus leave as a frame of its own.
    if (m_nFrameUsed == 0) return IDMX_E_NEED_MORE;
    return CompleteFrame();
  }
  if (pnRemaining == nullptr) return IDMX_E_PARA;
  uint32_t nConsumed = 0;
  // A media header comes as a call of its own between messages; inside a
  // message the same bytes are chunks of the stream.
  uint32_t nGathering = 0;
  if (m_hParser != nullptr && RTMPDemux_GetGathering(m_hParser, &nGathering) != RTMPDEMUX_OK) return IDMX_E_PARSER;
  if (!nGathering && IsMediaHeader(pData, nLen)) {
    std::memcpy(m_abyHeader, pData, 40);
    m_nHeaderSeen = 1;
    pData += 40;
    nLen -= 40;
    nConsumed += 40;
  }
  if (m_hParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  uint32_t nResult = IDMX_E_NEED_MORE;
  while (nLen > 0) {
    RtmpDemuxProcessPara rec{pData, nLen, 0, nullptr};
    const uint32_t r = RTMPDemux_Process(&rec, m_hParser);
    // The bytes offered in this step count as unread and go back to the caller through
    // *pnRemaining.
    if (r == RTMPDEMUX_E_NEED_MORE) break;
    if (r != RTMPDEMUX_OK) {
      nResult = r;
      break;
    }
    const uint32_t nStep = nLen - rec.dwRemaining;
    nConsumed += nStep;
    pData += nStep;
    nLen -= nStep;
    if (rec.pstOutput != nullptr) {
      const uint32_t h = HandleMessage(rec.pstOutput, m_nBytesConsumed + nConsumed);
      if (h != IDMX_OK || Ready()) {
        nResult = h;
        break;
      }
    } else if (nStep == 0) {
      // A step that used no bytes and gave no message would repeat forever.
      break;
    }
  }
  *pnRemaining = nLen;
  m_nBytesConsumed += nConsumed;
  return nResult;
}

uint32_t IDMXRTMPDemux::HandleMessage(const RtmpDemuxOutput* M, uint64_t nEnd) {
  m_nTimeStamp = M->dwTimeStamp;
  switch (M->dwKind) {
    case RTMPDEMUX_KIND_VIDEO: {
      m_nCodec = M->dwCodecId;
      m_enState = kVideo;
      if (M->dwFrameType == RTMPDEMUX_FRAME_PARAM_SETS) {
        // Kept for later key frames, and put in front of the next one now.
        if (M->dwLength <= kSeqHeaderStore) {
          std::memcpy(m_abySeqHeader, M->pData, M->dwLength);
          m_nSeqHeaderUsed = M->dwLength;
        }
        m_nFrameUsed = 0;
        m_nFrameOffset = m_nBytesConsumed;
        // The sets already open the next frame, and the return below skips CompleteFrame so that
        // they do not leave alone. The offset noted here stays, so the frame's span covers both
        // messages.
        m_nSeqHeaderPending = 1;
        return Append(M->pData, M->dwLength);
      }
      // Without waiting sets the message starts a new frame, and a key frame gets the stored ones
      // first: 40 stored bytes and a 5000-byte key frame make 5040. With waiting sets the message
      // is just appended, whatever its frame type.
      if (!m_nSeqHeaderPending) {
        m_nFrameUsed = 0;
        m_nFrameOffset = m_nBytesConsumed;
        if (M->dwFrameType == RTMPDEMUX_FRAME_KEY && m_nSeqHeaderUsed) {
          const uint32_t r = Append(m_abySeqHeader, m_nSeqHeaderUsed);
          if (r != IDMX_OK) return r;
        }
      }
      m_nSeqHeaderPending = 0;
      const uint32_t r = Append(M->pData, M->dwLength);
      if (r != IDMX_OK) return r;
      break;
    }
    case RTMPDEMUX_KIND_AUDIO: {
      // All kinds share one buffer. Were the flag left set, the next video message would be
      // appended behind the audio bytes.
      if (m_nSeqHeaderPending) {
        m_nSeqHeaderPending = 0;  // the sets wait in their store
        m_nFrameUsed = 0;
      }
      m_nCodec = M->dwAudioFormat;
      m_enState = kAudio;
      m_stAudio = IdmxAudioValues{M->dwChannels, 0, M->dwSampleRate, 0};
      m_nFrameUsed = 0;
      m_nFrameOffset = m_nBytesConsumed;
      // Other formats return with an empty buffer and no ready flag, so InputData goes on to the
      // next message.
      if (M->dwAudioFormat != 7 && M->dwAudioFormat != 10) return IDMX_OK;
      const uint32_t r = Append(M->pData, M->dwLength);
      if (r != IDMX_OK) return r;
      break;
    }
    case RTMPDEMUX_KIND_PRIVATE: {
      if (m_nSeqHeaderPending) {
        m_nSeqHeaderPending = 0;
        m_nFrameUsed = 0;
      }
      m_nCodec = IDMX_CODEC_PRIVATE;
      m_enState = kPrivate;
      m_nPrivateType = M->dwPrivateType;
      m_nFrameUsed = 0;
      m_nFrameOffset = m_nBytesConsumed;
      const uint32_t r = Append(M->pData, M->dwLength);
      if (r != IDMX_OK) return r;
      break;
    }
    default:
      return IDMX_E_SUPPORT;
  }
  const uint32_t r = CompleteFrame();
  // nEnd is an absolute stream position. If the frame's offset is 1000 and its message ends 300
  // bytes into the same call, nEnd is 1300 and the length 300.
  if (r == IDMX_OK && Ready()) m_nFrameLength = nEnd - m_nFrameOffset;
  return r;
}

uint32_t IDMXRTMPDemux::CompleteFrame() {
  if (m_nFrameUsed == 0) return IDMX_OK;
  // The state must be checked before the codec id, because the id ranges overlap: 7 is H.264 in a
  // video message and A-law in an audio one.
  switch (m_enState) {
    case kVideo:
      if (m_nCodec == 7 || m_nCodec == 8 || m_nCodec == 12) m_nVideoReady = 1;
      break;
    case kAudio:
      if (m_nCodec != 7 && m_nCodec != 10) return IDMX_OK;
      IdmxCompleteAudioValues(&m_stAudio, m_nCodec == 7 ? 0x7111u : IDMX_CODEC_AAC, m_nHeaderSeen ? m_abyHeader : nullptr);
      // Audio without a sample rate or channel count, even after the media header was consulted,
      // is dropped instead of being handed out.
      if (m_stAudio.nSampleRate == 0 || m_stAudio.nChannels == 0) {
        m_nFrameUsed = 0;
        return IDMX_E_PARA;
      }
      m_nAudioReady = 1;
      break;
    case kPrivate:
      m_nPrivateReady = 1;
      break;
    default:
      return IDMX_OK;
  }
  if (Ready()) m_nReported = 0;
  return IDMX_OK;
}

uint32_t IDMXRTMPDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  std::memset(R, 0, sizeof(*R));
  if (!Ready()) return IDMX_E_HANDLE;
  if (m_nAudioReady) {
    R->nCodec = m_nCodec == 7 ? 0x7111u : m_nCodec == 10 ? uint32_t(IDMX_CODEC_AAC) : 0u;
    R->unInfo.audio.nChannels = m_stAudio.nChannels;
    R->unInfo.audio.nBitsPerSample = m_stAudio.nBitsPerSample;
    R->unInfo.audio.nSampleRate = m_stAudio.nSampleRate;
    R->unInfo.audio.nBitRate = m_stAudio.nBitRate;
  } else if (m_nPrivateReady) {
    R->nCodec = IDMX_CODEC_PRIVATE;
    R->unInfo.priv.nPrivateType = m_nPrivateType;
  } else {
    R->nCodec = m_nCodec == 7 ? uint32_t(IDMX_CODEC_H264) : (m_nCodec == 8 || m_nCodec == 12) ? uint32_t(IDMX_CODEC_H265) : 0u;
  }
  R->nTimeStamp = m_nTimeStamp;
  R->nTimeStampMs = m_nTimeStamp;
  // The record points into the demuxer's own buffer. Clearing m_nFrameUsed keeps the memory but
  // lets the next message overwrite it, so the caller must be done with the bytes before more
  // input. The length for GetFramePosition is cleared too, so the position has to be read before
  // this call.
  R->pData = m_pbyFrame;
  R->nLength = m_nFrameUsed;
  m_nVideoReady = m_nAudioReady = m_nPrivateReady = 0;
  m_nFrameUsed = 0;
  m_nFrameLength = 0;
  return IDMX_OK;
}
