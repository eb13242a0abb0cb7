/*
 * Reads MP4 samples through the ISO reader in one of two ways, chosen in Init. With a path,
 * GetFrame runs the reader itself until a usable sample or the end comes. Without one, InputData
 * feeds the reader and leaves the sample in m_stProcess for GetFrame, so a sample not fetched
 * before the next input is lost. Both ways end in FillFrame, which maps the codec and has
 * StampTime derive the time. Seek notes its target for the next GetFrame in file mode, but runs
 * the reader at once in stream mode.
 */
#include "Demux/IDMXMP4Demux.h"

#include <cstdlib>
#include <cstring>

#include "bitstream/byte_io.h"

namespace {

constexpr uint32_t kFirstReadBuffer = 1u << 20;
// The values index the per-kind time arrays used by StampTime.
enum Kind : uint32_t { kVideo = 0, kAudio = 1, kPrivate = 2 };

struct TagCodec {
  uint32_t nTag;
  uint32_t nCodec;
  uint32_t nKind;
};
const TagCodec kTags[] = {
    {ISO_CODEC_H264, IDMX_CODEC_H264, kVideo},       {ISO_CODEC_H265, IDMX_CODEC_H265, kVideo},
    {ISO_CODEC_MP4V, IDMX_CODEC_MPEG4, kVideo},      {ISO_CODEC_AAC, IDMX_CODEC_AAC, kAudio},
    {ISO_CODEC_MP3, IDMX_CODEC_MPEG_AUDIO, kAudio},  {ISO_CODEC_G711A, 0x7111, kAudio},
    {ISO_CODEC_G711U, 0x7110, kAudio},               {ISO_CODEC_PRIVATE, IDMX_CODEC_PRIVATE, kPrivate},
};

const TagCodec* FindTag(uint32_t nTag) {
  for (const TagCodec& t : kTags)
    if (t.nTag == nTag) return &t;
  return nullptr;
}

// The 16-bit number at offset 2 counts the 4-byte words behind the 4-byte head: with 3 there, the
// length must be 4 + 4 * 3 = 16. The length test comes first so that a shorter sample is not read
// past its end.
bool PrivateWellFormed(const IsoFrameInfo* s) {
  return s->length >= 4 && s->length == 4 + 4 * uint32_t(vt::LoadBE16(s->data + 2));
}

}  // namespace

IDMXMP4Demux::~IDMXMP4Demux() { FreeParser(); }

// The reader lives in m_stCreate.memory, so it is destroyed before that block is freed. Clearing
// the structure and the pointers makes a repeated call harmless, which CreateParser relies on.
void IDMXMP4Demux::FreeParser() {
  if (m_hParser != nullptr) ISODemux_Destroy(m_hParser);
  m_hParser = nullptr;
  std::free(m_stCreate.memory);
  std::memset(&m_stCreate, 0, sizeof(m_stCreate));
  std::free(m_pbyRead);
  m_pbyRead = nullptr;
  m_nReadCapacity = 0;
}

void IDMXMP4Demux::ErrorCbf(ErrorDetail* pstDetail, void* pUser) {
  if (pUser != nullptr) static_cast<IDMXMP4Demux*>(pUser)->ReportError(pstDetail);
}

uint32_t IDMXMP4Demux::CreateParser(const char* szPath) {
  FreeParser();
  m_stCreate.mode = szPath != nullptr ? ISO_MODE_FILE : ISO_MODE_STREAM;
  m_stCreate.path = szPath;
  m_stCreate.buffer_size = m_nBufferSize;
  if (ISODemux_GetMemSize(&m_stCreate) != ISO_OK) {
    FreeParser();
    return IDMX_E_PARSER;
  }
  if (szPath != nullptr && !GrowBuffer(&m_pbyRead, &m_nReadCapacity, kFirstReadBuffer, 0)) {
    FreeParser();
    return IDMX_E_CREATE;
  }
  m_stCreate.memory = std::malloc(m_stCreate.memory_size);
  if (m_stCreate.memory == nullptr) {
    FreeParser();
    return IDMX_E_CREATE;
  }
  if (ISODemux_Create(&m_stCreate, &m_hParser) != ISO_OK) {
    // Without this, FreeParser would try to destroy a reader that was not created.
    m_hParser = nullptr;
    FreeParser();
    return IDMX_E_PARSER;
  }
  if (ISODemux_SetErrorCallBack(m_hParser, &IDMXMP4Demux::ErrorCbf, this) != ISO_OK) {
    FreeParser();
    return IDMX_E_PARA;
  }
  return IDMX_OK;
}

// Any path that is not null selects file mode, so a caller with stream input must leave it null.
// In stream mode the first four bytes of the stream table, little-endian, give the buffer size.
uint32_t IDMXMP4Demux::Init(IdmxCreatePara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  uint32_t r = SetFlags(pstPara->nFlags);
  if (r != IDMX_OK) return r;
  const char* szPath = pstPara->unCountOrPath.pszPath;
  m_nFileMode = szPath != nullptr ? 1 : 0;
  m_nBufferSize = szPath != nullptr ? 0 : vt::LoadLE32(pstPara->abyStreamTable);
  return CreateParser(szPath);
}

uint32_t IDMXMP4Demux::SetFlags(uint32_t nFlags) {
  if (FlagsRefused(FlagClass::kFileLike, nFlags)) return IDMX_E_PARA;
  m_nFlags = nFlags;
  return IDMX_OK;
}

uint32_t IDMXMP4Demux::Release() {
  FreeParser();
  return IDMX_OK;
}

// Mode 1 restarts the frame numbers and mode 2 drops a sample not yet fetched; the reader and the
// time state go on unchanged.
uint32_t IDMXMP4Demux::Reset(uint32_t nMode) {
  switch (nMode) {
    case 0:
      return IDMX_OK;
    case 1:
      m_nFrameNum = 0;
      return IDMX_OK;
    case 2:
      m_nFrameReady = 0;
      return IDMX_OK;
    default:
      return IDMX_E_PARA;
  }
}

uint32_t IDMXMP4Demux::SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) { return IDMX_OK; }

// Covers the same cases in which FillFrame fails. GetFrame ignores the result of FillFrame in
// stream mode, so the two must be kept in step.
bool IDMXMP4Demux::Unusable(const IsoFrameInfo* s) {
  const TagCodec* t = FindTag(s->codec);
  return t == nullptr || (t->nKind == kPrivate && !PrivateWellFormed(s));
}

uint32_t IDMXMP4Demux::InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) {
  if (pData == nullptr || pnRemaining == nullptr) return IDMX_E_PARA;
  if (m_nFileMode) return IDMX_E_SUPPORT;
  // The test ends once the reader has used bytes; otherwise sample data that looks like a media
  // header would be cut out later on.
  if (!m_nHeaderChecked && nLen >= 40 && IsMediaHeader(pData, nLen)) {
    pData += 40;
    nLen -= 40;
  }
  if (nLen == 0) {
    m_nHeaderChecked = 1;
    *pnRemaining = 0;
    return IDMX_E_NEED_MORE;
  }
  if (m_hParser == nullptr) return IDMX_E_HANDLE;
  // Goes on while the reader takes input without handing out a frame: a
  // fragment without samples, or a sample no frame can be made of.
  for (;;) {
    std::memset(&m_stProcess, 0, sizeof(m_stProcess));
    m_stProcess.data = const_cast<uint8_t*>(pData);
    m_stProcess.length = nLen;
    const uint32_t r = ISODemux_Process(&m_stProcess, m_hParser);
    if (m_stProcess.header_flag) m_nIndexReady = 1;
    const uint32_t nRemain = m_stProcess.remain < nLen ? m_stProcess.remain : nLen;
    const uint32_t nUsed = nLen - nRemain;
    if (nUsed != 0) m_nHeaderChecked = 1;
    *pnRemaining = nRemain;
    bool bNoFrame = r == ISO_EMPTY_FRAGMENT;
    if (r == ISO_OK) {
      if (m_stProcess.frame != nullptr && !Unusable(m_stProcess.frame)) {
        m_nFrameReady = 1;
        return IDMX_OK;
      }
      bNoFrame = true;
    }
    // Goes on only after progress with bytes left: the input gets shorter in each round, so the
    // loop comes to an end.
    if (bNoFrame && nUsed != 0 && nRemain != 0) {
      pData += nUsed;
      nLen = nRemain;
      continue;
    }
    if (bNoFrame || r == ISO_NEED_MORE || r == ISO_E_END) return IDMX_E_NEED_MORE;
    // A fault in the data: the bytes behind it are read on by the next call.
    return IDMX_E_DATA;
  }
}

uint32_t IDMXMP4Demux::GetFrame(DemuxerFrameRecord* pstRecord) {
  if (pstRecord == nullptr) return IDMX_E_PARA;
  if (m_hParser == nullptr) return IDMX_E_HANDLE;
  if (!m_nFileMode) {
    if (!m_nFrameReady) return IDMX_E_HANDLE;
    m_nFrameReady = 0;
    const IsoFrameInfo* s = m_stProcess.frame;
    if (s == nullptr) return IDMX_OK;
    m_nFrameOffset = s->offset;
    m_nFrameLength = s->length;
    m_nReported = 0;
    FillFrame(s, pstRecord);
    return IDMX_OK;
  }
  // The call that meets the end returns IDMX_OK with nEndOfInput set and no frame, so the caller
  // must check that field first. Later calls fail here until a seek clears the mark.
  if (m_nEndOfFile) {
    pstRecord->nEndOfInput = 1;
    return IDMX_E_HANDLE;
  }
  std::memset(&m_stProcess, 0, sizeof(m_stProcess));
  if (m_nSeekMode == ISO_SEEK_INDEX) {
    m_stProcess.seek_mode = ISO_SEEK_INDEX;
    m_stProcess.seek_index = m_nSeekIndex;
    m_nFrameNum = m_nSeekIndex;
  } else if (m_nSeekMode == ISO_SEEK_TIME) {
    m_stProcess.seek_mode = ISO_SEEK_TIME;
    m_stProcess.seek_time = m_nSeekTime;
  }
  // After a jump the last time of a kind belongs to the old place, so StampTime has to start
  // afresh for all of them.
  if (m_nSeekMode != 0) {
    for (uint32_t& f : m_anRebase) f = 1;
    m_nSeekMode = 0;
  }
  for (;;) {
    m_stProcess.data = m_pbyRead;
    m_stProcess.length = m_nReadCapacity;
    const uint32_t r = ISODemux_Process(&m_stProcess, m_hParser);
    if (r == ISO_E_BUFFER) {
      // The sample does not fit: the buffer doubles and the step is repeated.
      std::free(m_pbyRead);
      m_pbyRead = nullptr;
      // A 3 MiB sample takes two rounds, from 1 to 2 to 4 MiB. The seek mode is still set here, so
      // the repeated step carries a pending seek with it.
      const uint64_t nNeed = uint64_t(m_nReadCapacity) * 2;
      m_nReadCapacity = 0;
      if (!GrowBuffer(&m_pbyRead, &m_nReadCapacity, nNeed, 0)) return IDMX_E_CREATE;
      continue;
    }
    // A seek is tried once; what follows reads on.
    m_stProcess.seek_mode = ISO_SEEK_NONE;
    if (r == ISO_E_END) {
      pstRecord->nEndOfInput = 1;
      m_nEndOfFile = 1;
      return IDMX_OK;
    }
    if (r == ISO_E_DATA) continue;
    if (r != ISO_OK) return IDMX_E_FRAME_TYPE;
    const IsoFrameInfo* s = m_stProcess.frame;
    if (s == nullptr) continue;
    m_nFrameOffset = s->offset;
    m_nFrameLength = s->length;
    m_nReported = 0;
    // A sample that FillFrame refuses is passed over and the next one is read.
    if (FillFrame(s, pstRecord) == IDMX_OK) return IDMX_OK;
  }
}

// With a composition offset, times count from the first one of the kind: after a first time of 80,
// 200 gives 120 and 40 gives 0. Without one, reader times 40, 80, 120 become 0, 40, 80.
uint32_t IDMXMP4Demux::StampTime(uint32_t nKind, uint32_t nTime, uint32_t nComposition, float fFrameRate) {
  if (nComposition != 0) {
    if (!m_anFirstSeen[nKind]) {
      m_anFirstSeen[nKind] = 1;
      m_anFirstTime[nKind] = nTime;
    }
    m_anRebase[nKind] = 0;
    return nTime >= m_anFirstTime[nKind] ? nTime - m_anFirstTime[nKind] : 0;
  }
  // Each frame takes the time of the one before it (the reader times a
  // sample at its end); the first of a kind takes 0.
  uint32_t nStamp;
  if (m_anRebase[nKind]) {
    m_anRebase[nKind] = 0;
    nStamp = nTime;
    // After a seek there is no earlier time to take, so for video one frame length is subtracted:
    // at 25 frames per second 2000 becomes 1960. A rate of 0 counts as 25, and the result does not
    // go below 0. Other kinds keep the reader's time.
    if (nKind == kVideo) {
      const uint32_t nFrame = static_cast<uint32_t>(1000.0f / (fFrameRate == 0.0f ? 25.0f : fFrameRate));
      nStamp = nFrame > nTime ? 0 : nTime - nFrame;
    }
  } else {
    nStamp = m_anFirstSeen[nKind] ? m_anLastTime[nKind] : 0;
  }
  m_anFirstSeen[nKind] = 1;
  m_anLastTime[nKind] = nTime;
  return nStamp;
}

uint32_t IDMXMP4Demux::FillFrame(const IsoFrameInfo* s, DemuxerFrameRecord* R) {
  std::memset(R, 0, sizeof(*R));
  // The record gets the reader's own pointer, not a copy of the data.
  R->pData = s->data;
  R->nLength = s->length;
  const TagCodec* t = FindTag(s->codec);
  if (t == nullptr) return IDMX_E_SUPPORT;
  R->nCodec = t->nCodec;
  reinterpret_cast<uint32_t*>(&R->unInfo)[4] = s->composition;
  R->fRotation = s->rotation;
  const uint32_t nStamp = StampTime(t->nKind, s->time_stamp, s->composition, s->frame_rate);
  R->nTimeStamp = nStamp;
  R->nTimeStampMs = nStamp;
  if (t->nKind == kVideo) {
    R->nStreamId = 0xE0;
    R->unInfo.video.nFrameNum = m_nFrameNum++;
    R->unInfo.video.fFrameRate = s->frame_rate;
    R->unInfo.video.nWidth = s->width;
    R->unInfo.video.nHeight = s->height;
    R->stDescriptor.nStreamKind = s->stereo ? 0x88 : 0;
  } else if (t->nKind == kAudio) {
    R->nStreamId = 0xC0;
    R->unInfo.audio.nChannels = s->channels;
    R->unInfo.audio.nBitsPerSample = s->bits_per_sample;
    R->unInfo.audio.nSampleRate = s->sample_rate;
    R->unInfo.audio.nBitRate = 0;
  } else {
    if (!PrivateWellFormed(s)) return IDMX_E_DATA;
    R->unInfo.priv.nPrivateType = vt::LoadBE16(s->data);
    R->nStreamId = 0;
  }
  return IDMX_OK;
}

// File mode just stores the target, and mode 0 cancels one not yet used. Stream mode needs an
// index already read; it makes no sample ready but returns the offset of the frame found in
// nResultPosition and overwrites the position and time passed in. Positions beyond 32 bits are cut
// to 0xFFFFFFFF.
uint32_t IDMXMP4Demux::Seek(IdmxSeekPara* pstPara) {
  if (pstPara == nullptr) return IDMX_E_PARA;
  if (m_nFileMode) {
    switch (pstPara->nMode) {
      case 0:
        m_nSeekMode = 0;
        return IDMX_OK;
      case ISO_SEEK_INDEX:
      case ISO_SEEK_TIME:
        m_nSeekMode = pstPara->nMode;
        m_nSeekIndex = pstPara->nPosition > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pstPara->nPosition);
        m_nSeekTime = pstPara->nTimeMs;
        m_nEndOfFile = 0;
        return IDMX_OK;
      default:
        return IDMX_E_SUPPORT;
    }
  }
  if (!m_nIndexReady || m_hParser == nullptr) return IDMX_E_HANDLE;
  std::memset(&m_stProcess, 0, sizeof(m_stProcess));
  m_stProcess.seek_mode = pstPara->nMode;
  m_stProcess.seek_index = pstPara->nPosition > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pstPara->nPosition);
  m_stProcess.seek_time = pstPara->nTimeMs;
  for (uint32_t& f : m_anRebase) f = 1;
  m_nFrameReady = 0;
  const uint32_t r = ISODemux_Process(&m_stProcess, m_hParser);
  if (r != ISO_OK || m_stProcess.frame == nullptr) return IDMX_E_PARA;
  pstPara->nResultPosition = m_stProcess.frame->offset;
  pstPara->nPosition = m_stProcess.seek_index;
  pstPara->nTimeMs = m_stProcess.seek_time;
  return IDMX_OK;
}

// Progress and the missing-reader error share one return value, so the caller has to tell them
// apart.
uint32_t IDMXMP4Demux::GetProgress() {
  if (m_hParser == nullptr) return IDMX_E_HANDLE;
  return ISODemux_GetProgress(m_hParser);
}

uint32_t IDMXMP4Demux::GetFramePosition(IdmxFramePosition* pstPos) {
  if (pstPos == nullptr) return IDMX_E_PARA;
  pstPos->nOffset = m_nFrameOffset;
  pstPos->nLength = m_nFrameLength;
  return IDMX_OK;
}
