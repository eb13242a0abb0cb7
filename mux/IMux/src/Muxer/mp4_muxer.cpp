/*
 * Builds MP4 files, plain or fragmented, by feeding frames to the MP4MUX writer and holding its
 * output until the caller fetches it. The first frame sets up writer and buffers; each frame then
 * passes through PackVideo, PackAudio or PackPrivate into Write, which repeats the writer call
 * with larger buffers when needed. Output can wait as a frame piece, a segment index or an index
 * tail, and GetOutputData or GetOutputParts gives one of them per call. A file is closed with
 * SetStreamEnd, then GetIndex, then fetching any tail; the next input after that releases
 * everything and begins a new file.
 */
#include "mp4_muxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/start_code.h"
#include "muxer_common.h"
#include "mux_helpers.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

// Any other target, the reserved-index one included, gets the front-index mode. The rest of the
// class compares modes by order: fragmented and above use the segment buffer, up to front index
// may carry the private track.
uint32_t WriterMode(uint32_t target) {
  switch (target) {
    case IMUX_TARGET_MP4: return MP4MUX_MODE_END_INDEX;
    case IMUX_TARGET_MP4_FRAG: return MP4MUX_MODE_FRAGMENTED;
    default: return MP4MUX_MODE_FRONT_INDEX;
  }
}

uint32_t MapWriterError(uint32_t rc) { return rc == MP4MUX_OK ? IMUX_OK : IMUX_E_PACKER; }

// True when the frame's first listed unit begins at its start with a start
// code and is of a kind the file keeps: then nothing in front is skipped and
// the frame need not be searched for it.
bool FirstUnitKnown(const uint8_t* d, uint32_t len, uint32_t first) {
  if (first > len) return false;
  const unsigned sc = vt::StartCodeLengthAt(d, first, 0);
  // A start code that fills the whole unit leaves no type byte to read.
  if (sc == 0 || sc >= first) return false;
  const uint32_t type = d[sc] & 0x1F;
  // H.264 slices (1, 5), SEI, SPS, PPS and access unit delimiter (6 to 9). PackVideo's search uses
  // the same test, and the two must agree.
  return type == 1 || (type >= 5 && type <= 9);
}

}  // namespace

// The writer is destroyed before its memory is freed, because it lives in m_pbyWriterMem. Options,
// fragment parameters and the detail callback are kept and apply to the next file.
void CMP4Muxer::Release() {
  if (m_hWriter) MP4MUX_Detroy(m_hWriter);
  m_hWriter = nullptr;
  imux_mem_free(m_pbyWriterMem);
  imux_mem_free(m_pbyOutput);
  imux_mem_free(m_pbyIndex);
  imux_mem_free(m_stSeg.pBuf);
  imux_mem_free(m_pbySegPending);
  imux_mem_free(m_pbyJoined);
  m_pbyWriterMem = m_pbyOutput = m_pbyIndex = m_pbySegPending = m_pbyJoined = nullptr;
  m_dwJoinedCap = m_dwInserts = m_dwInsertLen = 0;
  m_stSeg = Mp4MuxSegIndexPara{};
  m_dwSegPendingCap = m_dwSegPending = 0;
  m_dwOutputCap = m_dwIndexCap = m_dwReady = m_dwTailLen = 0;
  m_bStreamEnd = m_bIndexTaken = m_bVideoStarted = m_bFirstWritten = false;
  m_dwFirstVideoStamp = 0;
  // Marks that no audio frame has been seen yet; PackAudio tests for it.
  m_dwFirstAudioStamp = 0xFFFFFFFFu;
  m_cClock = VideoDecodeClock{};
}

// m_dwReady as last argument covers the samples already waiting, which must survive when the
// buffer grows in the middle of an input.
bool CMP4Muxer::EnsureOutput(uint64_t need) { return GrowBuffer(&m_pbyOutput, &m_dwOutputCap, need, m_dwReady); }

// Describes the tracks from the first frame, allocates the buffers and creates the writer. A
// failure part way leaves the clean-up to InputData, which calls Release.
uint32_t CMP4Muxer::Setup(MuxFramePara* p, const uint8_t* data, uint32_t len) {
  // The reserved area defaults to 2 MiB.
  if (m_dwTarget == IMUX_TARGET_MP4_RESERVED_INDEX && p->dwPacketSize == 0) p->dwPacketSize = 0x200000;
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  m_dwMode = WriterMode(m_dwTarget);
  // Zero for every other target, so later code also uses it as the test for a reserved index area.
  m_dwReservedSize = m_dwTarget == IMUX_TARGET_MP4_RESERVED_INDEX ? p->dwPacketSize : 0;

  Mp4MuxConfig& c = m_stConfig;
  c = Mp4MuxConfig{};
  c.dwTrackFlags = TRACK_VIDEO;
  c.dwVideoType = imux_codec_to_stream_type(p->dwVideoCodec);
  // Configuration words by number: word n of the record is adwInfo[n - 5].
  auto word = [&c](uint32_t n) -> uint32_t& { return c.adwInfo[n - 5]; };
  word(7) = kEncoderVersion;
  word(8) = kEncoderYear, word(9) = kEncoderMonth, word(10) = kEncoderDay;
  word(11) = p->wPicWidth, word(12) = p->wPicHeight, word(13) = p->wPicFieldA, word(14) = p->wPicFieldB;
  word(15) = p->wOutWidth, word(16) = p->wOutHeight;
  word(17) = 2, word(18) = 1;
  word(19) = FrameDuration90k(p->fFrameRate);
  c.dwWidth = p->wPicWidth;
  c.dwHeight = p->wPicHeight;
  // Without a crop rectangle from the container, the picture is what the
  // stream's own cropping leaves of the coded size.
  if (p->pCrop == nullptr && p->wDisplayWidth != 0 && p->wDisplayHeight != 0) {
    c.dwWidth = p->wDisplayWidth;
    c.dwHeight = p->wDisplayHeight;
  }
  if (p->dwAudioCodec) {
    c.dwTrackFlags |= TRACK_AUDIO;
    c.dwAudioType = imux_codec_to_stream_type(p->dwAudioCodec);
    uint32_t rate = p->dwSampleRate;
    // Only an audio frame has an ADTS header to read, so when the file starts with video the rate
    // comes from the parameters.
    if (p->dwAudioCodec == AUDIO_AAC && imux_frame_kind(p->dwFrameType) == 4) {
      uint32_t adts = AdtsSampleRate(data, len);
      if (adts) rate = adts;
    }
    c.dwSampleRate = rate;
    c.dwChannelsMinus1 = ChannelsMinusOne(p->byChannels);
    c.dwBitsPerSample = p->byBitsPerSample;
  }
  // The track list is fixed here, so the private-track option has to be set before the first
  // frame.
  if (p->dwPrivateCodec && m_bPrivateTrack && m_dwMode <= MP4MUX_MODE_FRONT_INDEX) {
    c.dwTrackFlags |= TRACK_HINT;
    c.dwHintCodec = 189;
  }

  Mp4MuxCreatePara cp{};
  // The mode goes in with the size request; the writer answers in dwMemSize.
  cp.dwMode = m_dwMode;
  if (MP4MUX_GetMemSize(&cp) != MP4MUX_OK) return IMUX_E_PACKER;
  m_pbyWriterMem = static_cast<uint8_t*>(imux_mem_alloc(16, cp.dwMemSize));
  // The reserved area goes out with the first frame, so the output buffer has to hold it on top of
  // the normal size.
  m_dwOutputCap = kOutputSize + m_dwReservedSize;
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(16, m_dwOutputCap));
  // The index buffer must take the whole reserved area, since GetIndex hands that area out in one
  // piece.
  m_dwIndexCap = std::max(kIndexSize, m_dwReservedSize);
  m_pbyIndex = static_cast<uint8_t*>(imux_mem_alloc(16, m_dwIndexCap));
  if (!m_pbyWriterMem || !m_pbyOutput || !m_pbyIndex) return IMUX_E_MEMORY;
  if (m_dwMode >= MP4MUX_MODE_FRAGMENTED) {
    if (!GrowSegment(kSegmentSize)) return IMUX_E_MEMORY;
    m_stSeg.pfnCallback = &CMP4Muxer::SegmentIndexCbf;
    // The writer calls back with this pointer, so the object must stay at the same address while
    // the writer exists.
    m_stSeg.pUser = this;
  }
  cp.pMem = m_pbyWriterMem;
  cp.stConfig = c;
  cp.dwReservedIndexSize = m_dwReservedSize;
  cp.dwStartTime = p->dwTimeStamp;
  if (MP4MUX_Create_Ex(&cp, &m_byUdta, &m_hWriter) != MP4MUX_OK) return IMUX_E_PACKER;
  if (m_dwMode >= MP4MUX_MODE_FRAGMENTED &&
      MP4MUX_SetFMP4Para(m_hWriter, m_dwFmp4Para[0], m_dwFmp4Para[1]) != MP4MUX_OK)
    return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CMP4Muxer::InputData(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data, uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  // Both flags are needed: until the final index has been fetched, the writer and its buffers are
  // still in use.
  if (m_bStreamEnd && m_bIndexTaken) Release();  // the next file begins
  // A frame piece that was not fetched is dropped here; a waiting segment index or index tail is
  // not.
  m_dwReady = 0;
  m_dwInserts = 0;
  m_dwInsertLen = 0;
  if (!m_hWriter) {
    ret = Setup(p, data, len);
    if (ret != IMUX_OK) {
      Release();
      return ret;
    }
  }
  const int32_t kind = imux_frame_kind(p->dwFrameType);
  switch (kind) {
    case 4: return PackAudio(p, data, len);
    case 5: return PackPrivate(p, data, len);
    // Kind 3 is an I-frame, 1 a P-frame and 0 a B-frame.
    case 0: case 1: case 3: return PackVideo(p, extra, data, len, kind);
    default: return IMUX_E_SUPPORT;
  }
}

// Appends one sample behind what is ready. It tries up to four times, enlarging the output or the
// segment buffer according to the writer's error; the counters move only after a call that
// succeeded.
uint32_t CMP4Muxer::Write(Mp4MuxFramePara* fp, const NalSizeTable* nal) {
  // Room for the sample as written (3-byte start codes grow by one byte
  // each), plus the file head that goes with the first frame.
  uint64_t head = m_bFirstWritten ? 0 : (m_dwMode == MP4MUX_MODE_END_INDEX ? 28 : m_dwReservedSize);
  // A start code takes at least 3 bytes, so a third of the length covers the worst growth. A first
  // frame of 3000 bytes in end-index mode asks for 3000 + 1000 + 28 + 64 = 4092.
  uint64_t need = uint64_t(m_dwReady) + fp->dwDataLen + fp->dwDataLen / 3 + head + 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!EnsureOutput(need)) return IMUX_E_MEMORY;
    // Set on each attempt, because EnsureOutput may have moved the buffer.
    fp->pOut = m_pbyOutput + m_dwReady;
    fp->dwOutCap = m_dwOutputCap - m_dwReady;
    fp->pstInserts = m_astWriterInsert;
    // Only the entries still free in m_astInsert are offered, so several samples of one input
    // cannot overrun it.
    fp->dwInsertCap = kMaxInserts - m_dwInserts;
    if (m_dwMode >= MP4MUX_MODE_FRAGMENTED) {
      // Cleared before each attempt, since a dwUsed above dwCapacity afterwards is the sign that
      // the segment buffer was too small.
      m_stSeg.dwUsed = 0;
      m_stSeg.dwFlush = 0;
      fp->pstSegIndex = &m_stSeg;
    }
    uint32_t rc = process(m_hWriter, fp, nal);
    if (rc == MP4MUX_E_OUTPUT) {
      need = need * 2;
      continue;
    }
    // A fragment piece larger than its buffer: grow it to the size the writer asks for.
    if (rc == MP4MUX_E_MEMORY && m_dwMode >= MP4MUX_MODE_FRAGMENTED && m_stSeg.dwUsed > m_stSeg.dwCapacity) {
      if (!GrowSegment(m_stSeg.dwUsed)) return IMUX_E_MEMORY;
      continue;
    }
    if (rc != MP4MUX_OK) return MapWriterError(rc);
    for (uint32_t i = 0; i < fp->dwInsertCount; ++i) {
      const Mp4MuxInsert& ins = m_astWriterInsert[i];
      // The writer counts positions from the start of this sample, the piece from the start of the
      // buffer: with 200 bytes ready, position 10 becomes 210. Only the pointer is stored, so the
      // bytes it refers to must stay in place until the piece has been used.
      m_astInsert[m_dwInserts++] = MuxPieceInsert{m_dwReady + ins.dwAt, ins.dwLen, ins.pData};
    }
    m_dwInsertLen += fp->dwInsertLen;
    m_dwReady += fp->dwOutLen;
    // Until some bytes have come out, the file head is still due and Write keeps room for it.
    if (fp->dwOutLen || fp->dwInsertLen) m_bFirstWritten = true;
    return IMUX_OK;
  }
  return IMUX_E_PACKER;
}

uint32_t CMP4Muxer::PackAudio(MuxFramePara* p, uint8_t* data, uint32_t len) {
  if (m_dwFirstAudioStamp == 0xFFFFFFFFu) {
    m_dwFirstAudioStamp = p->dwTimeStamp;
    // Audio that starts at or after the video counts from the first I-frame and so keeps its
    // delay: video at 1000 and audio at 1040 give a first time of 40. The signed difference also
    // holds when the 32-bit stamps wrap.
    if (m_bVideoStarted && int32_t(p->dwTimeStamp - m_dwFirstVideoStamp) >= 0)
      m_dwFirstAudioStamp = m_dwFirstVideoStamp;
  }
  const int32_t rel = int32_t(p->dwTimeStamp - m_dwFirstAudioStamp);
  // A stamp before the base is placed at 0 instead of wrapping to a huge time.
  const uint32_t time = rel > 0 ? uint32_t(rel) : 0;

  Mp4MuxFramePara fp{};
  fp.dwFrameType = MP4MUX_FRAME_AUDIO;
  fp.dwFrameNum = p->dwFrameNum;
  fp.dwFrameInterval = p->fFrameInterval > 0.0f ? uint32_t(std::lround(p->fFrameInterval)) : 0;
  fp.dwCompanyMark = kCompanyMark;
  uint32_t rate = p->dwSampleRate;
  uint32_t channels_m1 = ChannelsMinusOne(p->byChannels);

  m_dwDataType = MUX_OUTPUT_AUDIO;
  m_dwKeyFrame = 0;
  m_dwTimeStamp = p->dwTimeStamp;
  // An ADTS header alone takes 7 bytes.
  if (p->dwAudioCodec == AUDIO_AAC && len < 7) return IMUX_E_PARA;
  if (p->dwAudioCodec != AUDIO_AAC || AdtsHeaderLen(data, len) == 0) {
    // Other audio, and AAC without ADTS header: the frame is the sample.
    fp.adwAudioPara[0] = channels_m1;
    fp.adwAudioPara[1] = rate;
    fp.adwAudioPara[2] = p->byBitsPerSample;
    fp.dwTimeStamp = time;
    fp.pData = data;
    fp.dwDataLen = len;
    return Write(&fp, nullptr);
  }
  // One sample per ADTS frame, 1024 samples apart.
  const uint32_t ready_before = m_dwReady, inserts_before = m_dwInserts, insert_len_before = m_dwInsertLen;
  uint32_t at = 0, n = 0;
  while (at < len) {
    const uint8_t* f = data + at;
    uint32_t hl = AdtsHeaderLen(f, len - at);
    if (hl == 0) break;
    uint32_t fl = AdtsFrameLen(f);
    // The length includes the header, so a frame must be longer than it and end inside the input.
    // Once a sample has been written, a broken frame ends the input as a success.
    if (fl <= hl || fl > len - at) return n ? IMUX_OK : IMUX_E_DATA;
    uint32_t adts_rate = AdtsSampleRate(f, fl);
    if (adts_rate) rate = adts_rate;
    // The three-bit channel configuration lies across two bytes: low bit 0 in the third and top
    // bits 10 in the fourth give 2. Zero keeps the count known so far.
    uint32_t cc = ((f[2] & 1u) << 2) | (f[3] >> 6);
    if (cc) {
      channels_m1 = cc - 1;
      p->byChannels = uint8_t(cc);
    }
    fp.adwAudioPara[0] = channels_m1;
    fp.adwAudioPara[1] = rate;
    fp.adwAudioPara[2] = p->byBitsPerSample;
    // Counted from the frame index to avoid summing rounding errors: the third frame at 48000 Hz
    // starts 42 ms after the first. The fallback rate prevents a division by zero.
    fp.dwTimeStamp = time + uint32_t(uint64_t(n) * 1024000 / (rate ? rate : 48000));
    fp.pData = f + hl;
    fp.dwDataLen = fl - hl;
    uint32_t rc = Write(&fp, nullptr);
    if (rc != IMUX_OK) {
      // Frames already taken stay; a failure on the first leaves nothing.
      if (n == 0) {
        m_dwReady = ready_before;
        m_dwInserts = inserts_before;
        m_dwInsertLen = insert_len_before;
      }
      return n ? IMUX_OK : rc;
    }
    at += fl;
    ++n;
  }
  p->dwSampleRate = rate;
  return IMUX_OK;
}

// Drops leading bytes of an H.264 frame up to the first unit of a known kind, takes the decode
// time from the clock and writes the sample. H.265 frames are written from their first byte.
uint32_t CMP4Muxer::PackVideo(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data, uint32_t len, int32_t kind) {
  uint32_t skip = 0;
  const NalSizeTable* table = (extra && extra->stNalSize.nCount) ? &extra->stNalSize : nullptr;
  if (p->dwVideoCodec == VIDEO_H264 && !(len >= 5 && table && FirstUnitKnown(data, len, table->anSize[0]))) {
    // Bytes in front of the first unit of a known kind are left out.
    if (len < 5) return IMUX_E_PARA;
    size_t at = 0;
    for (;;) {
      unsigned sc = 0;
      at = FindStartCode(data, len, at, &sc);
      if (at >= len) return IMUX_E_PARA;
      // A start code at the very end has no type byte behind it.
      if (at + sc >= len) return IMUX_E_PARA;
      uint32_t type = data[at + sc] & 0x1F;
      if (type == 1 || (type >= 5 && type <= 9)) break;
      // Moves past this start code; otherwise the next search would find the same one again.
      at += sc;
    }
    skip = uint32_t(at);
  }
  const uint32_t iv = VideoDecodeClock::IntervalMs(p);
  Mp4MuxFramePara fp{};
  fp.dwFrameType = kind == 3 ? MP4MUX_FRAME_I : kind == 1 ? MP4MUX_FRAME_P : MP4MUX_FRAME_B;
  fp.dwKey = kind == 3;
  // The clock changes with each call, so its state is copied before the frame is known to be
  // accepted.
  const VideoDecodeClock saved = m_cClock;
  const VideoDecodeClock::Times t = m_cClock.DecodeSlot(p->dwTimeStamp, p->dwFrameNum, p->wPicFieldB != 0, iv);
  fp.dwTimeStamp = t.dwDecode;
  // A reordered frame can have a negative offset, passed on as its 32-bit pattern: -40 becomes
  // 0xFFFFFFD8.
  fp.dwCompOffset = uint32_t(t.nOffset);
  fp.dwOffsetValid = t.nOffset != 0;
  fp.dwFrameInterval = iv;
  fp.dwFrameNum = p->dwFrameNum;
  fp.dwCompanyMark = kCompanyMark;
  fp.pData = data + skip;
  fp.dwDataLen = len - skip;
  m_dwDataType = MUX_OUTPUT_VIDEO;
  m_dwKeyFrame = fp.dwKey;
  m_dwTimeStamp = p->dwTimeStamp;
  // The size table describes the frame from its first byte, so it no longer fits once bytes were
  // skipped.
  const NalSizeTable* nal = skip == 0 ? table : nullptr;
  uint32_t rc = Write(&fp, nal);
  if (rc != IMUX_OK) {
    m_cClock = saved;  // a refused frame leaves no trace
    return rc;
  }
  // The first I-frame written sets the zero point for private data and for audio that starts
  // later. It is recorded only after Write succeeded.
  if (kind == 3 && !m_bVideoStarted) {
    m_bVideoStarted = true;
    m_dwFirstVideoStamp = p->dwTimeStamp;
  }
  return IMUX_OK;
}

uint32_t CMP4Muxer::PackPrivate(MuxFramePara* p, uint8_t* data, uint32_t len) {
  const int32_t rel = int32_t(p->dwTimeStamp - m_dwFirstVideoStamp);
  // Private data stamped before the zero point would need a negative time, so it is refused.
  if (rel < 0) return IMUX_E_PARA;
  uint32_t ret = m_cPrivate.Write(p, data, len);
  if (ret != IMUX_OK) return ret;
  Mp4MuxFramePara fp{};
  fp.dwFrameType = MP4MUX_FRAME_PRIVATE;
  fp.dwTimeStamp = uint32_t(rel);
  fp.dwFrameInterval = VideoDecodeClock::IntervalMs(p);
  fp.dwCompanyMark = kCompanyMark;
  fp.pData = m_cPrivate.data();
  fp.dwDataLen = m_cPrivate.size();
  m_dwDataType = MUX_OUTPUT_PRIVATE;
  m_dwKeyFrame = 0;
  m_dwTimeStamp = p->dwTimeStamp;
  return Write(&fp, nullptr);
}

// Does not keep the old contents, because its callers run the writer again after growing. If the
// allocation fails, the old buffer stays in use.
bool CMP4Muxer::GrowSegment(uint32_t need) {
  if (need <= m_stSeg.dwCapacity) return true;
  uint32_t cap = std::max(need, m_stSeg.dwCapacity * 2);
  uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, cap));
  if (!p) return false;
  imux_mem_free(m_stSeg.pBuf);
  m_stSeg.pBuf = p;
  m_stSeg.dwCapacity = cap;
  return true;
}

uint32_t CMP4Muxer::SegmentIndexCbf(Mp4MuxSegIndexPara* para, void* user) {
  return static_cast<CMP4Muxer*>(user)->OutputSegmentIndex(para);
}

// Runs inside a writer call, during Write or BuildSegmentIndex. With a detail callback the piece
// is passed on at once; without one it waits for GetOutputData.
uint32_t CMP4Muxer::OutputSegmentIndex(Mp4MuxSegIndexPara* para) {
  if (m_pfDetail) {
    DetailFrameInfo info;
    std::memset(&info, 0, sizeof info);
    info.pData = para->pBuf;
    info.raw_len = para->dwUsed;
    info.wDataType = OUTPUT_DATA_FMP4_SIDX;
    info.wFrameType = 5;  // private-data kind
    info.wLastPiece = 4;  // a whole piece
    m_pfDetail(&info, m_pDetailUser);
    return MP4MUX_OK;
  }
  // No detail callback: the piece leaves as an output piece of its own.
  if (para->dwUsed > m_dwSegPendingCap) {
    uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, para->dwUsed));
    if (!p) return MP4MUX_E_MEMORY;
    imux_mem_free(m_pbySegPending);
    m_pbySegPending = p;
    m_dwSegPendingCap = para->dwUsed;
  }
  // Copied because the next writer call reuses the segment buffer. There is room for one waiting
  // piece, so it should be fetched before another is built.
  std::memcpy(m_pbySegPending, para->pBuf, para->dwUsed);
  m_dwSegPending = para->dwUsed;
  return MP4MUX_OK;
}

// Gives one piece per call, in the order segment index, index tail, frame data, so a caller
// repeats it until IMUX_E_NOT_READY.
uint32_t CMP4Muxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (!info || !data || !len) return IMUX_E_PARA;
  // One whole piece; what it was is taken and counts as handed out.
  auto hand = [&](uint8_t* p, uint32_t* n, uint32_t type, uint32_t key) {
    HandOutPiece(info, data, len, p, *n, type, key, m_dwTimeStamp);
    *n = 0;
    return IMUX_OK;
  };
  if (m_dwSegPending) return hand(m_pbySegPending, &m_dwSegPending, MUX_OUTPUT_SEGMENT_INDEX, 0);
  // The tail lies in the index buffer directly behind the reserved area.
  if (m_dwTailLen) return hand(m_pbyIndex + m_dwReservedSize, &m_dwTailLen, MUX_OUTPUT_TRAILER, 0);
  if (m_dwInserts == 0) {
    if (m_dwReady == 0) return IMUX_E_NOT_READY;
    return hand(m_pbyOutput, &m_dwReady, m_dwDataType, m_dwKeyFrame);
  }
  // Whole for this caller: the referenced bytes are copied in behind the
  // writer's own.
  const uint64_t total = uint64_t(m_dwReady) + m_dwInsertLen;
  // The buffer is grown before GetOutputParts clears the counters, so a failed allocation leaves
  // the piece waiting. A total above 32 bits skips the growth and is refused by GetOutputParts.
  if (total <= 0xFFFFFFFFull && !GrowBuffer(&m_pbyJoined, &m_dwJoinedCap, total, 0)) return IMUX_E_MEMORY;
  MuxPieceParts parts{};
  uint32_t ret = GetOutputParts(info, &parts);
  if (ret != IMUX_OK) return ret;
  IMUX_JoinParts(&parts, m_pbyJoined);
  *data = m_pbyJoined;
  *len = parts.dwTotalLen;
  return IMUX_OK;
}

uint32_t CMP4Muxer::GetOutputParts(MuxOutputInfo* info, MuxPieceParts* parts) {
  if (!info || !parts) return IMUX_E_PARA;
  // GetOutputData calls back here only when there are inserts and nothing else is waiting, so the
  // two cannot call each other endlessly.
  if (m_dwSegPending || m_dwTailLen || m_dwInserts == 0) {
    // Pieces of the writer's own bytes alone.
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t ret = GetOutputData(info, &data, &len);
    *parts = MuxPieceParts{data, len, 0, nullptr, len};
    return ret;
  }
  const uint64_t total = uint64_t(m_dwReady) + m_dwInsertLen;
  if (total > 0xFFFFFFFFull) return IMUX_E_DATA;
  uint8_t* own = nullptr;
  uint32_t own_len = 0;
  HandOutPiece(info, &own, &own_len, m_pbyOutput, m_dwReady, m_dwDataType, m_dwKeyFrame, m_dwTimeStamp);
  *parts = MuxPieceParts{own, own_len, m_dwInserts, m_astInsert, uint32_t(total)};
  // The counters are cleared, but the returned list still points into m_astInsert, which the next
  // input writes over.
  m_dwReady = 0;
  m_dwInserts = 0;
  m_dwInsertLen = 0;
  return IMUX_OK;
}

// The first call only marks the end, leaving the writer alive for GetIndex. A second call releases
// everything, so the index has to be fetched in between.
uint32_t CMP4Muxer::SetStreamEnd() {
  if (!m_bStreamEnd) {
    m_bStreamEnd = true;
  } else {
    Release();
  }
  return IMUX_OK;
}

// Can also be called while frames still come in; dwFinal tells the writer whether this index is
// the last one. With the index switched off it succeeds with a null pointer and length 0.
uint32_t CMP4Muxer::GetIndex(uint8_t** data, uint32_t* len) {
  if (!data || !len) return IMUX_E_PARA;
  *data = nullptr;
  *len = 0;
  if (!m_hWriter || !m_pbyIndex) return IMUX_E_PARA;
  if (!m_bIndexEnabled) return IMUX_OK;
  Mp4MuxIndexBuf ib{};
  for (;;) {
    ib = Mp4MuxIndexBuf{};
    ib.pBuf = m_pbyIndex;
    ib.dwCapacity = m_dwIndexCap;
    ib.dwFinal = m_bStreamEnd ? 1 : 0;
    uint32_t rc = MP4MUX_BuildIndex(m_hWriter, &ib);
    if (rc == MP4MUX_OK) break;
    // The reserved area no longer holds the index: nothing to write over it
    // until the stream ends.
    if (rc == MP4MUX_E_RESERVED_SIZE && m_dwReservedSize) return IMUX_E_INDEX_AREA;
    if (rc != MP4MUX_E_MEMORY) return IMUX_E_PACKER;
    // Tested before doubling, so the buffer stays below kIndexMax.
    if (m_dwIndexCap >= kIndexMax / 2) return IMUX_E_DATA;
    uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, size_t(m_dwIndexCap) * 2));
    if (!p) return IMUX_E_MEMORY;
    // Nothing is copied over, because the next round builds the index from the start.
    imux_mem_free(m_pbyIndex);
    m_pbyIndex = p;
    m_dwIndexCap *= 2;
  }
  *data = m_pbyIndex;
  *len = m_dwReservedSize ? ib.dwUsed + ib.dwPadLen + ib.dwMdatHdrLen : ib.dwUsed;
  // An index that outgrew the reserved area follows the samples: it waits as
  // output, while the area itself is handed out here.
  m_dwTailLen = ib.dwTailLen;
  // Only an index taken after the stream end lets the next input begin a new file.
  if (m_bStreamEnd) m_bIndexTaken = true;
  return IMUX_OK;
}

// The two values reach the writer in Setup, so they take effect with the next file if one is
// already open.
uint32_t CMP4Muxer::SetFMP4Para(const uint32_t* para) {
  if (!para) return IMUX_E_PARA;
  m_dwFmp4Para[0] = para[0];
  m_dwFmp4Para[1] = para[1];
  return IMUX_OK;
}

// The result is not returned here: a finished piece arrives through the callback set in m_stSeg.
// Outside fragmented modes the writer gets an empty record without buffer or callback.
uint32_t CMP4Muxer::BuildSegmentIndex() {
  if (!m_hWriter) return IMUX_E_NOT_READY;
  if (m_dwMode < MP4MUX_MODE_FRAGMENTED) {
    Mp4MuxSegIndexPara none{};
    return MP4MUX_BuildSegmentIndex(m_hWriter, &none) == MP4MUX_OK ? IMUX_OK : IMUX_E_PACKER;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    m_stSeg.dwUsed = 0;
    m_stSeg.dwFlush = 0;
    uint32_t rc = MP4MUX_BuildSegmentIndex(m_hWriter, &m_stSeg);
    if (rc == MP4MUX_OK) return IMUX_OK;
    // Growing helps only if the writer asked for more than the buffer holds; any other failure
    // ends the attempts.
    if (rc != MP4MUX_E_MEMORY || m_stSeg.dwUsed <= m_stSeg.dwCapacity) return IMUX_E_PACKER;
    if (!GrowSegment(m_stSeg.dwUsed)) return IMUX_E_MEMORY;
  }
  return IMUX_E_PACKER;
}

uint32_t CMP4Muxer::SetDetailCallBack(ImuxDetailCallBack cb, void* user) {
  m_pfDetail = cb;
  m_pDetailUser = user;
  return IMUX_OK;
}

// The index and udta codes are toggles, so giving one twice restores the earlier state, while the
// private track stays on. The index switch is read at each GetIndex, the other two only in Setup.
// Unknown codes are accepted without effect.
uint32_t CMP4Muxer::SetOption(uint32_t option) {
  switch (option) {
    case IMUX_OPTION_MP4_INDEX_TOGGLE: m_bIndexEnabled = !m_bIndexEnabled; break;
    case IMUX_OPTION_MP4_PRIVATE_TRACK: m_bPrivateTrack = true; break;
    case IMUX_OPTION_MP4_UDTA_TOGGLE: m_byUdta = m_byUdta ? 0 : 1; break;
    default: break;
  }
  return IMUX_OK;
}

}  // namespace vt::imux
