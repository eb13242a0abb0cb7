#include "Demux/IDMXASFDemux.h"

#include <cstdlib>
#include <cstring>

IDMXASFDemux::~IDMXASFDemux() { FreeAll(); }

void IDMXASFDemux::FreeAll() {
  std::free(m_pParserMem);
  m_pParserMem = nullptr;
  m_hParser = nullptr;
  for (Gather* g : {&m_stVideo, &m_stAudio}) {
    std::free(g->pBuf);
    *g = Gather{};
  }
  m_pReady = nullptr;
  m_nHeaderDone = 0;
  m_nRestore = 0;
  m_nRefused = 0;
}

void IDMXASFDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXASFDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXASFDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  return SetFlags(pstPara->nFlags);
}

uint32_t IDMXASFDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kFileLike, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXASFDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXASFDemux::Reset(uint32_t nMode) {
  if (nMode > 2) return IDMX_E_PARA;
  if (nMode == 2) {
    for (Gather* g : {&m_stVideo, &m_stAudio}) {
      g->nLen = g->nObjectSize = g->nReady = 0;
    }
    m_pReady = nullptr;
  }
  return IDMX_OK;
}

uint32_t IDMXASFDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}

uint32_t IDMXASFDemux::CreateParser() {
  uint32_t size = 0;
  if (ASFDemux_GetMemSize(&size) != ASFDEMUX_OK) return IDMX_E_PARSER;
  m_pParserMem = static_cast<uint8_t*>(std::malloc(size));
  if (m_pParserMem == nullptr) return IDMX_E_CREATE;
  if (ASFDemux_Create(m_pParserMem, size, &m_hParser) != ASFDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (ASFDemux_SetErrorCallBack(m_hParser, &IDMXASFDemux::ErrorCbf, this) != ASFDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

uint32_t IDMXASFDemux::Append(Gather* g, const uint8_t* p, uint32_t n) {
  if (!GrowBuffer(&g->pBuf, &g->nCap, uint64_t(g->nLen) + n, g->nLen)) return IDMX_E_CREATE;
  std::memcpy(g->pBuf + g->nLen, p, n);
  g->nLen += n;
  return IDMX_OK;
}

uint32_t IDMXASFDemux::Assemble(const AsfDemuxOutput& o, uint32_t nStepStart) {
  const bool video = o.nKind == kAsfVideoKey || o.nKind == kAsfVideo;
  Gather* g = video ? &m_stVideo : &m_stAudio;
  const uint32_t codec = video ? o.nVideoCodec : o.stAudio.nCodec;
  if (codec == 0) return IDMX_E_SUPPORT;
  const bool same = g->nObjectSize != 0 && o.nObjectNumber == g->nObjectNumber && o.nObjectOffset == g->nObjectGot &&
                    o.nObjectSize == g->nObjectSize;
  if (g->nObjectSize != 0 && !same) {
    // A new object while one is open: what was gathered is the frame, and
    // this payload comes again after it.
    g->nReady = 1;
    g->nObjectSize = 0;
    m_pReady = g;
    m_nFrameOffset = m_nNextFrameOffset;
    m_nFrameLength = m_nBytesConsumed + nStepStart - m_nFrameOffset;
    m_nNextFrameOffset = m_nBytesConsumed + nStepStart;
    return 1;
  }
  if (g->nObjectSize == 0) {
    // Only an object's first payload opens a frame; pieces of one whose
    // start was lost are dropped.
    if (o.nObjectOffset != 0) return IDMX_OK;
    g->nLen = 0;
    g->nObjectGot = 0;
    g->nObjectSize = o.nObjectSize;
    g->nObjectNumber = o.nObjectNumber;
    g->nCodec = codec;
    g->nTimeStamp = o.nTimeStamp >= o.nPreroll ? o.nTimeStamp - o.nPreroll : 0;
    g->nKey = o.nKind == kAsfVideoKey;
    if (video) {
      m_wWidth = o.wWidth;
      m_wHeight = o.wHeight;
      // The parameter sets of the header go in front of an H.264 key frame
      // that does not carry its own.
      uint32_t n = 0;
      const uint8_t* ps = ASFDemux_ParamSets(m_hParser, &n);
      const uint8_t* d = o.pData;
      const bool own = o.nLength > 4 && d[0] == 0 && d[1] == 0 &&
                       ((d[2] == 1 && (d[3] & 0x1F) == 7) || (d[2] == 0 && d[3] == 1 && (d[4] & 0x1F) == 7));
      if (g->nKey && codec == 0x100 && n != 0 && !own) {
        const uint32_t r = Append(g, ps, n);
        if (r != IDMX_OK) return r;
      }
    } else {
      m_stAudioPara = o.stAudio;
    }
  }
  const uint32_t r = Append(g, o.pData, o.nLength);
  if (r != IDMX_OK) return r;
  g->nObjectGot += o.nLength;
  if (g->nObjectGot >= g->nObjectSize) {
    g->nReady = 1;
    g->nObjectSize = 0;
    m_pReady = g;
  }
  return IDMX_OK;
}

uint32_t IDMXASFDemux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr && nLen == 0xFFFFFFFFu) {
    // The end: a frame still open comes out as it stands.
    for (Gather* g : {&m_stVideo, &m_stAudio}) {
      if (g->nLen != 0 && !g->nReady) {
        g->nReady = 1;
        g->nObjectSize = 0;
        m_pReady = g;
        return IDMX_OK;
      }
    }
    return IDMX_E_HANDLE;  // nothing held
  }
  if (pData == nullptr || pnRemaining == nullptr) return IDMX_E_PARA;
  m_nReported = 0;
  *pnRemaining = nLen;
  if (m_nEnd) {
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  // A stream whose header was refused stays refused, whatever follows, so
  // that what comes out does not depend on how the caller cut its bytes.
  if (m_nRefused) {
    m_nBytesConsumed += nLen;
    *pnRemaining = 0;
    return IDMX_E_DATA;
  }
  // The header's first bytes wait for the rest.
  if (!m_nHeaderDone && nLen < 24) return IDMX_E_NEED_MORE;
  if (m_hParser == nullptr) {
    const uint32_t r = CreateParser();
    if (r != IDMX_OK) return r;
  }
  m_pReady = nullptr;
  uint32_t used = 0;
  for (;;) {
    AsfDemuxProcessPara p{};
    p.pData = pData + used;
    p.nLength = nLen - used;
    p.nRestore = m_nRestore;
    m_nRestore = 0;
    const uint32_t r = ASFDemux_Process(&p, m_hParser);
    m_nHeaderDone = p.nHeaderDone;
    if (r == ASFDEMUX_NEED_MORE) break;
    if (r == ASFDEMUX_END) {
      // The index behind the data: the stream is over, without error.
      m_nEnd = 1;
      used = nLen;
      break;
    }
    if (r != ASFDEMUX_OK) {
      // The input is no ASF (or its header cannot be read): it is dropped,
      // and so is all input after it.
      m_nRefused = 1;
      m_nBytesConsumed += nLen - used;
      *pnRemaining = 0;
      return IDMX_E_DATA;
    }
    const uint32_t step = p.nLength - p.nRemaining;
    if (p.pOutput != nullptr && p.pOutput->nKind != kAsfOther) {
      const uint32_t a = Assemble(*p.pOutput, used);
      if (a == 1) {
        m_nRestore = 1;  // the payload stays in the input
        *pnRemaining = nLen - used;
        m_nBytesConsumed += used;
        return IDMX_OK;
      }
      if (a != IDMX_OK && a != IDMX_E_SUPPORT) {
        *pnRemaining = nLen - used;
        m_nBytesConsumed += used;
        return a;
      }
    }
    used += step;
    if (m_pReady != nullptr) {
      m_nFrameOffset = m_nNextFrameOffset;
      m_nFrameLength = m_nBytesConsumed + used - m_nFrameOffset;
      m_nNextFrameOffset = m_nBytesConsumed + used;
      *pnRemaining = nLen - used;
      m_nBytesConsumed += used;
      return IDMX_OK;
    }
    if (step == 0) break;
  }
  *pnRemaining = nLen - used;
  m_nBytesConsumed += used;
  return IDMX_E_NEED_MORE;
}

uint32_t IDMXASFDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  std::memset(R, 0, sizeof(*R));
  Gather* g = m_pReady;
  if (g == nullptr || !g->nReady) return IDMX_E_HANDLE;
  R->pData = g->pBuf;
  R->nLength = g->nLen;
  R->nCodec = g->nCodec;
  R->nTimeStamp = g->nTimeStamp;
  R->nTimeStampMs = g->nTimeStamp;
  if (g == &m_stVideo) {
    R->unInfo.video.nWidth = m_wWidth;
    R->unInfo.video.nHeight = m_wHeight;
  } else {
    FrameAudioInfo& a = R->unInfo.audio;
    a.nChannels = m_stAudioPara.nChannels;
    a.nBitsPerSample = m_stAudioPara.nBitsPerSample;
    a.nSampleRate = m_stAudioPara.nSampleRate;
    a.nBitRate = m_stAudioPara.nBitRate;
  }
  g->nReady = 0;
  g->nLen = 0;
  m_pReady = nullptr;
  return IDMX_OK;
}
