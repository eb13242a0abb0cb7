/*
 * Plays an AVI file by path, handing out one chunk per successful GetFrame as a frame record. Init
 * stores flags and path and opens the reader; m_stPara is the one block through which sizes,
 * buffers, seek requests and chunk values pass to and from it, and FillFrame turns that block into
 * the caller's record. Seek only notes a request, which the next GetFrame gives to the reader.
 * m_nEnd moves from reading to end reached to end reported, so the end is told in a record of its
 * own before further calls fail.
 */
#include "Demux/IDMXAVIDemux.h"

#include <cstdlib>
#include <cstring>

#include "bitstream/byte_io.h"

IDMXAVIDemux::~IDMXAVIDemux() { FreeAll(); }

void IDMXAVIDemux::FreeAll() {
  // The reader is destroyed while its context memory still exists; freeing m_pContext first would
  // leave it working on released memory.
  if (m_hParser) AVIDemux_Destroy(m_hParser);
  m_hParser = nullptr;
  std::free(m_pContext);
  m_pContext = nullptr;
  std::free(m_stPara.pFrame);
  // The frame buffer is owned through m_stPara.pFrame, so it must be freed before this reset wipes
  // the pointer.
  m_stPara = AviDemuxPara{};
  m_nFrameCap = 0;
}

void IDMXAVIDemux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser == nullptr || pstDetail == nullptr) return;
  static_cast<IDMXAVIDemux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXAVIDemux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kFileLike, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXAVIDemux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr || pstPara->unCountOrPath.pszPath == nullptr) return IDMX_E_PARA;
  const uint32_t r = SetFlags(pstPara->nFlags);
  if (r != IDMX_OK) return r;
  m_strPath = pstPara->unCountOrPath.pszPath;
  return OpenFile();
}

uint32_t IDMXAVIDemux::OpenFile() {
  FreeAll();
  // The reader gets a pointer into m_strPath, not a copy made here, so the string must not change
  // while this block is in use.
  m_stPara.pszPath = m_strPath.c_str();
  if (AVIDemux_GetMemSize(&m_stPara) != AVIDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARSER;
  }
  m_pContext = static_cast<uint8_t*>(std::malloc(m_stPara.nContextSize));
  uint8_t* pFrame = nullptr;
  uint32_t nCap = 0;
  // The first block is at least 512 KiB: a stated length of 1000 gives a capacity of 524288. The
  // buffer sits in a local until both allocations succeed, so the failure path frees it itself;
  // FreeAll would not see it.
  if (m_pContext == nullptr || !GrowBuffer(&pFrame, &nCap, m_stPara.nFrameLength, 0)) {
    std::free(pFrame);
    FreeAll();
    return IDMX_E_CREATE;
  }
  m_stPara.pContext = m_pContext;
  m_stPara.pFrame = pFrame;
  m_stPara.nFrameCapacity = nCap;
  m_nFrameCap = nCap;
  if (AVIDemux_Create(&m_stPara, &m_hParser) != AVIDEMUX_OK) {
    // Cleared so that FreeAll does not destroy a reader that was never created.
    m_hParser = nullptr;
    FreeAll();
    return IDMX_E_PARSER;
  }
  if (AVIDemux_SetErrorCallBack(m_hParser, &IDMXAVIDemux::ErrorCbf, this) != AVIDEMUX_OK) {
    FreeAll();
    return IDMX_E_PARA;
  }
  m_nEnd = kReading;
  m_nPendingSeek = 0;
  return IDMX_OK;
}

uint32_t IDMXAVIDemux::Release() {
  FreeAll();
  return IDMX_OK;
}

uint32_t IDMXAVIDemux::Seek(IdmxSeekPara* p) {
  if (p == nullptr) return IDMX_E_PARA;
  switch (p->nMode) {
    case 0:
      // Mode 0 withdraws a noted seek and leaves the end state alone; modes 1 and 2 set it back to
      // reading, so a file that has ended can be read again.
      m_nPendingSeek = 0;
      return IDMX_OK;
    case 1:
      m_nPendingSeek = 1;
      m_nPendingFrame = static_cast<uint32_t>(p->nPosition);
      break;
    case 2:
      m_nPendingSeek = 2;
      m_nPendingTime = p->nTimeMs;
      break;
    default:
      return IDMX_E_SUPPORT;
  }
  m_nEnd = kReading;
  return IDMX_OK;
}

uint32_t IDMXAVIDemux::GetProgress() {
  if (m_hParser == nullptr) return IDMX_E_HANDLE;
  return AVIDemux_GetProgress(m_hParser);
}

uint32_t IDMXAVIDemux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}

uint32_t IDMXAVIDemux::GetFrame(DemuxerFrameRecord* R) {
  if (R == nullptr) return IDMX_E_PARA;
  if (m_hParser == nullptr) return IDMX_E_HANDLE;
  if (m_nEnd != kReading) {
    std::memset(R, 0, sizeof(*R));
    R->nEndOfInput = 1;
    // The first call after the end returns IDMX_OK with nEndOfInput set; later ones still set it
    // but return IDMX_E_HANDLE, until a Seek.
    if (m_nEnd == kEndReported) return IDMX_E_HANDLE;
    m_nEnd = kEndReported;
    return IDMX_OK;
  }
  m_stPara.nSeekMode = m_nPendingSeek;
  m_stPara.nSeekFrame = m_nPendingFrame;
  m_stPara.nSeekTime = m_nPendingTime;
  // A seek is used up by one GetFrame; the values were copied into m_stPara just before.
  m_nPendingSeek = 0;
  for (;;) {
    const uint32_t r = AVIDemux_Process(&m_stPara, m_hParser);
    if (r == AVIDEMUX_E_SPACE) {
      // The chunk stays in the reader: the buffer doubles and the step is repeated.
      uint8_t* p = m_stPara.pFrame;
      uint32_t cap = m_stPara.nFrameCapacity;
      // Nothing of the old buffer is kept (used is 0), because the reader writes the chunk afresh.
      // Doubling goes from 512 KiB to 1 MiB and on, and fails beyond the 64 MiB frame cap, which
      // ends the reading.
      if (!GrowBuffer(&p, &cap, uint64_t(cap) * 2, 0)) {
        m_nEnd = kEndReached;
        return IDMX_E_CREATE;
      }
      m_stPara.pFrame = p;
      m_stPara.nFrameCapacity = cap;
      m_nFrameCap = cap;
      continue;
    }
    // Cleared only after the step got past the space check, so a repeated step still carries its
    // seek.
    m_stPara.nSeekMode = 0;
    if (r != AVIDEMUX_OK) {
      m_nEnd = kEndReached;
      return IDMX_E_FRAME_TYPE;
    }
    break;
  }
  if (m_stPara.nFrameLength == 0) {
    // Nothing more: the end is told now.
    std::memset(R, 0, sizeof(*R));
    R->nEndOfInput = 1;
    m_nEnd = kEndReported;
    return IDMX_OK;
  }
  m_nReported = 0;
  // Position and length are the reader's own, taken before FillFrame trims zeros or the private
  // header.
  m_nFrameOffset = m_stPara.nFilePosition;
  m_nFrameLength = m_stPara.nFrameLength;
  // The last chunk still goes out as a frame; the following call tells the end.
  if (m_stPara.nEnd) m_nEnd = kEndReached;
  return FillFrame(R);
}

// Points the record into m_stPara.pFrame without copying, so its data holds only until the next
// GetFrame reads over it.
uint32_t IDMXAVIDemux::FillFrame(DemuxerFrameRecord* R) {
  std::memset(R, 0, sizeof(*R));
  const uint8_t* p = m_stPara.pFrame;
  uint32_t n = m_stPara.nFrameLength;
  if (p == nullptr || n == 0) return IDMX_E_PARA;
  const uint32_t codec = m_stPara.nCodec;
  if (codec == 0x100 || codec == 5 || codec == 3) {
    // A frame begins with its first start code.
    while (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && n > 4) {
      // Drops one leading zero per turn: 00 00 00 00 00 01 becomes 00 00 00 01 after two. Data of
      // zeros alone stops at four bytes.
      ++p;
      --n;
    }
  }
  R->pData = p;
  R->nLength = n;
  R->nTimeStamp = m_stPara.nTimeStamp;
  R->nTimeStampMs = m_stPara.nTimeStamp;
  switch (codec) {
    case 3: case 4: case 5: case 0x100: case 0x802: {
      R->nCodec = codec;
      FrameVideoInfo& v = R->unInfo.video;
      v.nFrameNum = m_stPara.nVideoNumber;
      v.fFrameRate = m_stPara.fFrameRate;
      v.nWidth = m_stPara.nWidth;
      v.nHeight = m_stPara.nHeight;
      if (codec == 0x802) v.nFrameKind = 1;  // every raw picture stands alone
      return IDMX_OK;
    }
    case 0x2001: case 0x3001: case 0x7001: case 0x7110: case 0x7111: {
      R->nCodec = codec == 0x3001 ? IDMX_CODEC_MPEG_AUDIO : codec;
      FrameAudioInfo& a = R->unInfo.audio;
      a.nChannels = m_stPara.nChannels;
      a.nBitsPerSample = m_stPara.nBitsPerSample;
      a.nSampleRate = m_stPara.nSampleRate;
      a.nBitRate = m_stPara.nBitRate;
      return IDMX_OK;
    }
    case kAviPrivateCodec: {
      // Private data opens with a big-endian type and a big-endian count of 4-byte words, and the
      // length must match exactly: 00 01 00 02 means type 1 and 8 bytes, so n must be 12.
      if (n < 4 || n != 4 + 4 * uint32_t(vt::LoadBE16(p + 2))) return IDMX_E_DATA;
      R->nCodec = IDMX_CODEC_PRIVATE;
      R->unInfo.priv.nPrivateType = vt::LoadBE16(p);
      R->pData = p + 4;
      R->nLength = n - 4;
      return IDMX_OK;
    }
    default:
      return IDMX_E_SUPPORT;
  }
}
