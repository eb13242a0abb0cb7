/*
 * Turns video, audio and private frames into MPEG transport packets through the TSMux packer.
 * InputData sets the packer up on the first frame, then PrepareFrame cuts the frame into units and
 * fills m_stFrame with its times and flags. GetOutputData makes one packer call at a time on the
 * unit at m_dwUnitIndex and is to be repeated until it returns IMUX_E_NO_MORE, since the next
 * accepted frame replaces units not yet fetched. The media header and the packets share
 * m_pbyOutput, so each output must be used before the next call.
 */
#include "ts_muxer.h"

#include <cstring>

#include "mpeg2_track.h"

namespace vt::imux {

namespace {

constexpr uint32_t kDescMask = 79;
constexpr uint32_t kMaxDelimitedLen = 0x1FFFF8;
const uint8_t kAvcDelimiter[8] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00};
const uint8_t kHevcDelimiter[7] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

bool IsAudioFrame(uint32_t t) { return t == FRAME_TYPE_AUDIO || t == FRAME_TYPE_AUDIO_1007; }

}  // namespace

// out_len is written only when a delimiter is returned. The pointer leads to a constant array,
// which the caller must neither free nor change.
const uint8_t* CTSMuxer::DelimiterFor(uint32_t st, const uint8_t* d, uint32_t len,
                                      uint32_t* out_len) {
  if (st != 0x1B && st != 0x24) return nullptr;
  // The checks below read up to d[4], so five bytes are the least they need.
  if (len < 5 || len > kMaxDelimitedLen) return nullptr;
  if (d[0] != 0 || d[1] != 0 || (d[2] != 0 && d[2] != 1)) return nullptr;
  uint32_t i = 0;
  while (i < len && d[i] == 0) ++i;
  // A buffer of zeros alone passes the start test above but holds no NAL unit.
  if (i == len) return nullptr;
  if (st == 0x1B) {
    if (d[3] == 9 || d[4] == 9) return nullptr;
    *out_len = sizeof kAvcDelimiter;
    return kAvcDelimiter;
  }
  // H.265: a first NAL unit of type 35 is a delimiter already.
  uint32_t head = d[2] == 1 ? 3 : (d[3] == 1 ? 4 : 0);
  // For 00 00 00 01 46, head is 4 and (0x46 >> 1) & 0x3F gives 35, so nothing is added. Without a
  // three- or four-byte start code head is 0 and the delimiter is still returned.
  if (head && ((d[head] >> 1) & 0x3F) == 35) return nullptr;
  *out_len = sizeof kHevcDelimiter;
  return kHevcDelimiter;
}

CTSMuxer::~CTSMuxer() { Release(); }

// Serves the destructor and a setup that fails. Clearing the pointers keeps a second call from
// freeing the same blocks again and makes GetOutputData answer IMUX_E_NOT_READY.
void CTSMuxer::Release() {
  imux_mem_free(m_pPackerMem);
  imux_mem_free(m_pbyOutput);
  m_pPackerMem = nullptr;
  m_pbyOutput = nullptr;
  m_hPacker = nullptr;
  m_bHeaderPending = false;
}

void CTSMuxer::DerivePara(const MuxFramePara* p) {
  TsMuxPara& q = m_stPara;
  // The rate in hand outlives the rebuild, because PrepareFrame may have taken it from an ADTS
  // header. With 16000 held and 8000 in the frame, 16000 stays; the frame's value counts only
  // while the held one is 0.
  const uint32_t sample_rate = q.dwAudioSampleRate;
  q = TsMuxPara{};
  q.dwVideoStreamType = imux_codec_to_stream_type(p->dwVideoCodec);
  q.dwAudioStreamType = imux_codec_to_stream_type(p->dwAudioCodec);
  q.dwPrivateStreamType = imux_codec_to_stream_type(p->dwPrivateCodec);
  // A stream is declared only when the frame names its codec: an
  // audio-only stream has no video entry and no video PCR.
  if (q.dwVideoStreamType) q.dwStreamFlags |= TSMUX_STREAM_VIDEO;
  if (q.dwAudioStreamType) q.dwStreamFlags |= TSMUX_STREAM_AUDIO;
  if (q.dwPrivateStreamType && !m_bWholeFrame) q.dwStreamFlags |= TSMUX_STREAM_PRIVATE;
  q.dwPacketSize = m_bWholeFrame ? TSMUX_WHOLE_FRAME_PACKET : p->dwPacketSize;
  q.dwDescMask = m_bWholeFrame ? 0 : kDescMask;
  PictureFields pic{};
  CopyPictureFields(*p, &pic);
  FillTrackBody(pic, nullptr, &q.stVideo);
  q.dwAudioSampleRate = sample_rate ? sample_rate : p->dwSampleRate;
  q.dwAudioBitRate = p->dwBitRate;
  q.dwAudioChannelsMinus1 = ChannelsMinusOne(p->byChannels);
}

uint32_t CTSMuxer::Setup(MuxFramePara* p) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  // DerivePara reads this flag, so it is set first. Clearing m_stPara next makes the sample rate
  // come from this frame.
  m_bWholeFrame = p->dwTargetFormat == IMUX_TARGET_TS_FRAME;
  m_stPara = TsMuxPara{};
  DerivePara(p);
  if (m_stPara.dwStreamFlags == 0) return IMUX_E_SUPPORT;
  TsMuxCreate cr{};
  if (TSMux_GetMemSize(&cr) != TSMUX_OK) return IMUX_E_PACKER;
  m_pPackerMem = imux_mem_alloc(64, cr.dwSize);
  m_dwCapacity = m_bWholeFrame ? kWholeFrameCapacity : kOutputCapacity;
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(64, m_dwCapacity));
  if (m_pPackerMem == nullptr || m_pbyOutput == nullptr) return IMUX_E_MEMORY;
  imux_mem_set(m_pPackerMem, 0, cr.dwSize);
  // This changes the caller's structure, so the target must already have been read into
  // m_bWholeFrame.
  if (m_bWholeFrame) p->dwTargetFormat = IMUX_TARGET_TS;
  m_stHeader = MediaInfoHeader{};
  ret = imux_write_media_header(p, &m_stHeader);
  if (ret != IMUX_OK) return ret;
  m_stHeader.wSystemFormat = SYSTEM_TS;
  // The header waits in the packet buffer itself, so GetOutputData has to give it out before the
  // packer writes there.
  std::memcpy(m_pbyOutput, &m_stHeader, sizeof m_stHeader);
  m_bHeaderPending = true;
  cr.pMem = m_pPackerMem;
  cr.stPara = m_stPara;
  cr.bWholeFrame = m_bWholeFrame;
  if (TSMux_Create(&cr, &m_hPacker) != TSMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CTSMuxer::InputData(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data,
                             uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  m_dwUnitIndex = 0;
  m_stUnits.dwUnitCount = 0;
  m_bFirstPiece = true;
  m_bFirstCallOfUnit = true;
  m_bKey = false;
  m_dwDataType = 0;
  ret = m_cSetup.Run([&] { return Setup(p); }, [&] { Release(); });
  if (ret != IMUX_OK) return ret;
  ret = PrepareFrame(p, extra, data, len);
  // PrepareFrame can fail with units already in the table; emptying it keeps GetOutputData from
  // packing half a frame.
  if (ret != IMUX_OK) m_stUnits.dwUnitCount = 0;
  return ret;
}

uint32_t CTSMuxer::PrepareFrame(MuxFramePara* p, const MuxFrameExtra* extra, uint8_t* data, uint32_t len) {
  m_stUnits.dwUnitCount = 0;
  TsMuxFrame& f = m_stFrame;
  f = TsMuxFrame{};
  const uint32_t t = p->dwFrameType;
  const bool video = t == FRAME_TYPE_I || t == FRAME_TYPE_P || t == FRAME_TYPE_B;

  // Target 9: the delimiter goes out as a unit of its own ahead of the
  // frame's units, so the frame stays where it is.
  if (m_bWholeFrame && video) {
    uint32_t dlen = 0;
    const uint8_t* d = DelimiterFor(m_stPara.dwVideoStreamType, data, len, &dlen);
    if (d) {
      // The cast only fits the table's pointer type: the bytes are constant, so nothing may write
      // through this unit.
      m_stUnits.stUnit[0] = MuxUnit{const_cast<uint8_t*>(d), dlen, 0};
      m_stUnits.dwUnitCount = 1;
    }
  }

  if (IsAudioFrame(t) && m_stPara.dwAudioStreamType == 0x0F) {
    // Stream type 0x0F is AAC with ADTS headers, whose own rate wins over the frame's field. A
    // result of 0 leaves the present rate, and the packer is told only of a change.
    uint32_t rate = AdtsSampleRate(data, len);
    if (rate && rate != m_stPara.dwAudioSampleRate) {
      m_stPara.dwAudioSampleRate = rate;
      if (TSMux_SetPara(m_hPacker, &m_stPara) != TSMUX_OK) return IMUX_E_PACKER;
    }
  }

  uint8_t* unit_data = data;
  uint32_t unit_len = len;
  if (t == FRAME_TYPE_I || t == FRAME_TYPE_P) {
    m_dwDataType = MUX_OUTPUT_VIDEO;
    m_dwStreamType = m_stPara.dwVideoStreamType;
    m_bKey = t == FRAME_TYPE_I;
  } else if (t == FRAME_TYPE_B) {
    m_dwDataType = MUX_OUTPUT_VIDEO;
    m_dwStreamType = m_stPara.dwVideoStreamType;
  } else if (IsAudioFrame(t)) {
    m_dwDataType = MUX_OUTPUT_AUDIO;
    m_dwStreamType = m_stPara.dwAudioStreamType;
  } else if (t == FRAME_TYPE_PRIVATE) {
    m_dwDataType = MUX_OUTPUT_PRIVATE;
    m_dwStreamType = imux_codec_to_stream_type(CODEC_PRIVATE);
    uint32_t ret = m_cPrivate.Write(p, data, len);
    if (ret != IMUX_OK) return ret;
    unit_data = m_cPrivate.data();
    unit_len = m_cPrivate.size();
  } else {
    return IMUX_E_SUPPORT;
  }
  m_dwTimeStamp = p->dwTimeStamp;
  // The demux side found the units already: the frame is searched only
  // when its table does not cut it as the search would.
  if (!(video && extra != nullptr &&
        imux_units_from_table(p, m_dwStreamType, &extra->stNalSize, &m_stUnits, unit_data, unit_len))) {
    uint32_t ret = imux_split_units(p, m_dwStreamType, &m_stUnits, unit_data, unit_len);
    if (ret != IMUX_OK) return ret;
  }

  int32_t kind = imux_frame_kind(t);
  f.dwKind = kind < 0 ? 0 : static_cast<uint32_t>(kind);
  f.dwFrameNum = p->dwFrameNum;
  f.bKey = m_bKey;
  f.dwPcr = f.dwPts = Time45k(p->dwTimeStamp);
  if (video) {
    // Reordered video carries its decode time, and the clock follows the
    // decode times, which never go back.
    const VideoDecodeClock::Times dt = m_cClock.DecodeBeforePresentation(p);
    f.dwPcr = Time45k(dt.dwDecode);
    f.bDts = dt.nOffset > 0;
    f.dwDts = f.dwPcr;
  }
  f.dwCompanyMark = kCompanyMark;
  f.dwStreamKind = p->dwStreamKind;
  f.stTime = AbsTimeOf(p);
  f.bOnePes = 1;
  if (m_bKey) {
    // A key frame rebuilds the stream description, so a changed picture size reaches the packer
    // here.
    DerivePara(p);
    if (TSMux_SetPara(m_hPacker, &m_stPara) != TSMUX_OK) return IMUX_E_PACKER;
  }
  return IMUX_OK;
}

uint32_t CTSMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (info == nullptr || data == nullptr || len == nullptr) return IMUX_E_PARA;
  if (m_pbyOutput == nullptr) return IMUX_E_NOT_READY;
  if (TakePendingHeader(&m_bHeaderPending, m_pbyOutput, info, data, len)) return IMUX_OK;
  if (m_dwUnitIndex >= m_stUnits.dwUnitCount) return IMUX_E_NO_MORE;
  MuxUnit& u = m_stUnits.stUnit[m_dwUnitIndex];
  TsMuxFrame& f = m_stFrame;
  f.pData = u.pData;
  f.dwDataLen = u.dwLen;
  f.pOut = m_pbyOutput;
  f.dwOutCap = m_dwCapacity;
  f.dwOutFill = 0;
  // Set for the first call of a frame only, which in target 9 may be the delimiter's.
  // m_bFirstPiece is the separate mark for the caller's info.
  f.bFirstPiece = (m_dwUnitIndex == 0 && m_bFirstCallOfUnit) ? 1 : 0;
  uint32_t ret = TSMux_Process(m_hPacker, &f);
  // Consuming more than the unit holds would take ConsumeUnit past its end, and an empty output
  // would give the caller nothing to write.
  if (ret != TSMUX_OK || f.dwOutFill == 0 || f.dwConsumed > u.dwLen) return IMUX_E_PACKER;
  // A unit may need several calls. If 5000 bytes go as 3000 and 2000, the index moves on after the
  // second, and SetPieceInfo below then sees whether that was the frame's last piece.
  m_bFirstCallOfUnit = ConsumeUnit(&u, f.dwConsumed);
  if (m_bFirstCallOfUnit) ++m_dwUnitIndex;
  *data = m_pbyOutput;
  *len = f.dwOutFill;
  SetPieceInfo(info, m_dwDataType, m_bKey, m_dwTimeStamp, m_bFirstPiece,
               m_dwUnitIndex == m_stUnits.dwUnitCount);
  m_bFirstPiece = false;
  return IMUX_OK;
}

}  // namespace vt::imux
