/*
 * Turns video, audio and private frames into MPEG program stream packets. InputData sets the
 * packer up on the first frame, cuts each frame into units and encrypts them where asked;
 * GetOutputData is then called until it answers IMUX_E_NO_MORE, and gives the media header first,
 * then a waiting unit record, then the packets of the units. Units can point straight into the
 * caller's frame, so that data must stay in place until the output is drained. A new frame drops
 * the units still left from the one before.
 */
#include "ps_muxer.h"

#include <cstring>

#include "bitstream/byte_io.h"
#include "mpeg2_track.h"
#include "mux_encrypt.h"

namespace vt::imux {

namespace {

constexpr uint32_t kPiecePacketSize = 0xFFFFFFFFu;
constexpr uint32_t kDescMask = 79;  // 0x40, 0x41, 0x42, 0x43 and 0x80
constexpr uint32_t kStreamKindCamera = 130;
constexpr uint32_t kStreamKindMultiTrack = 133;
constexpr uint32_t kPrivateTypeNalRecord = 21;

bool IsVideoFrame(uint32_t t) {
  return t == FRAME_TYPE_I || t == FRAME_TYPE_P || t == FRAME_TYPE_B;
}
bool IsAudioFrame(uint32_t t) { return t == FRAME_TYPE_AUDIO || t == FRAME_TYPE_AUDIO_1007; }

// A NAL size table is used only when it describes the data exactly.
bool NalTableFits(const NalSizeTable& t, uint32_t len) {
  if (t.nCount == 0 || t.nCount > VT_NAL_SIZE_MAX) return false;
  // Summed in 64 bits, as two sizes of 0x80000000 would wrap to 0 in 32.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < t.nCount; ++i) {
    if (t.anSize[i] == 0) return false;
    sum += t.anSize[i];
  }
  return sum == len;
}

}  // namespace

CPSMuxer::~CPSMuxer() { Release(); }

// Serves the destructor and the rollback of a failed set-up. The pointers are cleared so that a
// later call does not free them again, and a null m_pbyOutput makes GetOutputData answer
// IMUX_E_NOT_READY.
void CPSMuxer::Release() {
  imux_mem_free(m_pPackerMem);
  imux_mem_free(m_pbyOutput);
  m_pPackerMem = nullptr;
  m_pbyOutput = nullptr;
  m_hPacker = nullptr;
  m_dwReady = 0;
  m_bHeaderPending = false;
}

uint32_t CPSMuxer::SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen) {
  if (pKey == nullptr || dwKeyLen == 0) return IMUX_E_PARA;
  // The pointer is kept, not the bytes, so the key must stay in memory as long as frames are put
  // in.
  m_pKey = pKey;
  m_dwKeyLen = dwKeyLen;
  return IMUX_OK;
}

// Options add up and cannot be taken back; an unknown one is accepted without effect. With both
// set, no-split wins over piece mode (see InputData).
uint32_t CPSMuxer::SetOption(uint32_t dwOption) {
  if (dwOption == IMUX_OPTION_PS_NO_NAL_SPLIT) m_bNoSplit = true;
  if (dwOption == IMUX_OPTION_PS_PIECE_MODE) m_bPieceOption = true;
  return IMUX_OK;
}

// Rebuilds the packer parameters from nothing but this frame, the stored key, the ADTS rate and
// the piece mode. It also writes into the caller's frame: with several tracks, track 0's picture
// becomes the frame's, otherwise the frame's picture is copied to track entry 0, so that the loop
// below can read the entries in both cases.
uint32_t CPSMuxer::DerivePara(MuxFramePara* p) {
  PsMuxPara& q = m_stPara;
  q = PsMuxPara{};
  const uint32_t video_type = imux_codec_to_stream_type(p->dwVideoCodec);
  const uint32_t audio_type = imux_codec_to_stream_type(p->dwAudioCodec);
  q.dwDescMask = kDescMask;
  if (p->pCrop) q.dwDescMask |= PSMUX_DESC_CLIP;

  uint32_t tracks = 0;
  if (p->dwMultiTrack == 1) {
    if (p->dwTrackCount > PSMUX_MAX_TRACKS || p->dwTrackCount == 0) return IMUX_E_PARA;
    tracks = p->dwTrackCount;
    for (uint32_t t = 0; t < tracks; ++t) {
      q.stTrack[t].dwStreamType = imux_codec_to_stream_type(p->stTrack[t].dwVideoCodec);
      if (q.stTrack[t].dwStreamType == 0) return IMUX_E_PARA;
    }
    // Track 0's picture is the frame's.
    CopyPictureFields(p->stTrack[0], p);
  } else if (video_type) {
    tracks = 1;
    q.stTrack[0].dwStreamType = video_type;
    CopyPictureFields(*p, &p->stTrack[0]);
  }

  if (tracks) {
    q.dwStreamFlags |= PSMUX_STREAM_VIDEO;
    q.dwVideoStreamType = q.stTrack[0].dwStreamType;
    q.dwKindCode = KindCodeOf(p->dwPackerWord[1]);
    for (uint32_t t = 0; t < tracks; ++t) {
      PictureFields pic{};
      CopyPictureFields(p->stTrack[t], &pic);
      FillTrackBody(pic, p->pCrop, &q.stTrack[t].stBody);
      if (p->dwStreamKind == kStreamKindMultiTrack) {
        q.stTrack[t].dwTrackDescPresent = 1;
        // Stored high byte first: 0x01020304 becomes 01 02 03 04.
        vt::StoreBE32(q.stTrack[t].byTrackInfo, p->stTrack[t].dwPsTrackPara[0]);
        vt::StoreBE32(q.stTrack[t].byTrackInfo + 4, p->stTrack[t].dwPsTrackPara[1]);
      }
    }
    // A single track of this stream kind is described twice and the count becomes 2. The copy has
    // to wait until the loop above has filled entry 0.
    if (p->dwStreamKind == kStreamKindCamera && tracks == 1) {
      q.stTrack[1] = q.stTrack[0];
      tracks = 2;
    }
    q.stFirstTrack = q.stTrack[0].stBody;
    q.dwVideoTrackCount = tracks;
  }
  if (audio_type) {
    q.dwStreamFlags |= PSMUX_STREAM_AUDIO;
    q.dwAudioStreamType = audio_type;
    // A rate read from an ADTS header wins over the one the frame states.
    q.dwAudioSampleRate = m_dwAacRate ? m_dwAacRate : p->dwSampleRate;
    q.dwAudioBitRate = p->dwBitRate;
    q.dwAudioChannelsMinus1 = ChannelsMinusOne(p->byChannels);
    q.dwAudioTrackCount = 1;
  }
  if (p->dwPrivateCodec) {
    q.dwStreamFlags |= PSMUX_STREAM_PRIVATE;
    q.dwPrivateStreamType = imux_codec_to_stream_type(p->dwPrivateCodec);
  }
  // Set whenever there is no video track, so also for private data alone.
  q.dwAudioOnly = tracks == 0;
  q.dwFrameNumFlag = 1;
  q.dwMfiVersion = p->dwMfiInnerCount ? p->dwMfiInnerCount : p->dwMfiCount;
  // Needs both a key and an encryption type.
  q.dwEncryptFlag = (m_pKey != nullptr && p->dwEncryptType != 0) ? 1 : 0;
  q.dwPacketSize = m_bPieceMode ? kPiecePacketSize : p->dwPacketSize;
  return IMUX_OK;
}

// May return at any step without cleaning up, because m_cSetup then calls Release and the next
// frame starts over.
uint32_t CPSMuxer::Setup(MuxFramePara* p) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  m_dwAacRate = 0;
  // The frame's ADTS header has not been read yet, so the audio rate is the stated one here;
  // PrepareFrame corrects it if the header differs.
  ret = DerivePara(p);
  if (ret != IMUX_OK) return ret;
  uint32_t size = 0;
  if (PSMux_GetMemSize(&size) != PSMUX_OK) return IMUX_E_PACKER;
  m_pPackerMem = imux_mem_alloc(64, size);
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(64, kOutputCapacity));
  if (m_pPackerMem == nullptr || m_pbyOutput == nullptr) return IMUX_E_MEMORY;
  m_stHeader = MediaInfoHeader{};
  ret = imux_write_media_header(p, &m_stHeader);
  if (ret != IMUX_OK) return ret;
  m_stHeader.wSystemFormat = SYSTEM_PS;
  std::memcpy(m_pbyOutput, &m_stHeader, sizeof m_stHeader);
  m_dwReady = sizeof m_stHeader;
  // The header waits at the start of the output buffer, which the packets use too, so
  // GetOutputData must hand it out before it packs anything.
  m_bHeaderPending = true;
  PsMuxCreate cr{};
  cr.dwSize = size;
  cr.pMem = m_pPackerMem;
  cr.stPara = m_stPara;
  if (PSMux_Create(&cr, &m_hPacker) != PSMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CPSMuxer::InputData(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data,
                             uint32_t len) {
  // A frame refused here leaves the previous frame's units in place; past this point they are
  // gone.
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  if (!m_bHeaderPending) m_dwReady = 0;
  m_dwUnitIndex = 0;
  m_stUnits.dwUnitCount = 0;
  m_bFirstPieceOfUnit = true;
  m_bFirstPieceOfFrame = true;
  m_bKey = false;
  m_dwDataType = 0;
  // Decided anew for each frame and ahead of the set-up, since DerivePara takes the packet size
  // from it. Encrypted frames are never handled as pieces.
  m_bPieceMode = m_bPieceOption && !m_bNoSplit && p->dwEncryptType == 0;
  ret = m_cSetup.Run([&] { return Setup(p); }, [&] { Release(); });
  if (ret != IMUX_OK) return ret;
  ret = PrepareFrame(p, extra, data, len);
  if (ret != IMUX_OK) {
    // Without this, GetOutputData could pack a half-built unit list of the refused frame.
    m_stUnits.dwUnitCount = 0;
    return ret;
  }
  ret = EncryptFrame(p);
  if (ret != IMUX_OK) m_stUnits.dwUnitCount = 0;
  return ret;
}

uint32_t CPSMuxer::PrepareFrame(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data,
                                uint32_t len) {
  const uint32_t audio_type = imux_codec_to_stream_type(p->dwAudioCodec);
  bool rate_changed = false;
  if (IsAudioFrame(p->dwFrameType) && audio_type == 0x0F) {
    // With 16000 in the parameters and 44100 in the header, the rate counts as changed,
    // m_dwAacRate becomes 44100 and DerivePara below passes it on; the next such frame matches and
    // changes nothing. A frame without a usable header keeps the last rate.
    uint32_t rate = AdtsSampleRate(data, len);
    if (rate && rate != m_stPara.dwAudioSampleRate) rate_changed = true;
    if (rate) m_dwAacRate = rate;
  }
  if (p->dwFrameType == FRAME_TYPE_I || rate_changed) {
    uint32_t ret = DerivePara(p);
    if (ret != IMUX_OK) return ret;
    if (PSMux_SetPara(m_hPacker, &m_stPara) != PSMUX_OK) return IMUX_E_PACKER;
  }
  // Bounds the index into m_acClock below.
  if (p->dwTrackIndex >= 16) return IMUX_E_PARA;

  PsMuxFrame& f = m_stFrame;
  f = PsMuxFrame{};
  uint8_t* unit_data = data;
  uint32_t unit_len = len;
  if (IsAudioFrame(p->dwFrameType)) {
    m_dwDataType = MUX_OUTPUT_AUDIO;
    m_dwStreamType = audio_type;
  } else if (p->dwFrameType == FRAME_TYPE_PRIVATE) {
    m_dwDataType = MUX_OUTPUT_PRIVATE;
    m_dwStreamType = imux_codec_to_stream_type(CODEC_PRIVATE);
    uint32_t ret = m_cPrivate.Write(p, data, len);
    if (ret != IMUX_OK) return ret;
    // From here the units refer to the buffer of m_cPrivate, not to the caller's data, so it must
    // not be written again before the output is drained.
    unit_data = m_cPrivate.data();
    unit_len = m_cPrivate.size();
    if (p->dwPrivateType == kPrivateTypeNalRecord) m_bKey = true;
  } else if (IsVideoFrame(p->dwFrameType)) {
    m_dwDataType = MUX_OUTPUT_VIDEO;
    m_dwStreamType = imux_codec_to_stream_type(TrackVideoCodec(p));
    if (p->dwFrameType == FRAME_TYPE_I) {
      m_bKey = true;
      if (p->dwIFrameExtraFlag == 1) {
        f.stExtra.dwPresent = 1;
        for (int i = 0; i < 4; ++i) f.stExtra.dwValue[i] = p->dwIFrameExtra[i];
      }
    }
  } else {
    return IMUX_E_SUPPORT;
  }
  int32_t kind = imux_frame_kind(p->dwFrameType);
  f.dwKind = kind < 0 ? 0 : static_cast<uint32_t>(kind);
  f.bKey = m_bKey;
  // 1000 ms become 45000. Audio and private frames keep this value as pack clock too.
  f.dwScr = f.dwPts = Time45k(p->dwTimeStamp);
  if (m_dwDataType == MUX_OUTPUT_VIDEO) {
    // Reordered video carries its decode time, and the pack clock follows
    // the decode times, which never go back.
    const bool first_piece = !m_bPieceMode || extra == nullptr || extra->byPieceMode == 1 ||
                             extra->byPieceMode == 4;
    // Only a piece that begins a frame (mode 1 or 4) moves the clock on; later pieces reuse its
    // times, or one frame would count as several. A frame shown at 1080 ms and decoded at 1000
    // gets clock and DTS 45000 and PTS 48600.
    if (first_piece) m_stPieceTimes = m_acClock[p->dwTrackIndex].DecodeBeforePresentation(p);
    f.dwScr = Time45k(m_stPieceTimes.dwDecode);
    f.bDts = m_stPieceTimes.nOffset > 0;
    f.dwDts = f.dwScr;
  }
  f.dwFrameNum = p->dwFrameNum;
  f.dwCompanyMark = kCompanyMark;
  f.dwStreamKind = p->dwStreamKind;
  f.stTime = AbsTimeOf(p);
  f.dwTrack = m_dwDataType == MUX_OUTPUT_VIDEO ? p->dwTrackIndex : 0;
  f.pOut = m_pbyOutput;
  f.dwOutCap = kOutputCapacity;
  f.bOnePes = 1;
  m_dwTimeStamp = p->dwTimeStamp;
  m_bVz = false;
  // Stored as a count byte followed by that many bytes, and given to the packer with each unit of
  // the frame. A count outside 1 to 13 leaves it out.
  if (extra && extra->byPesPrivCount >= 1 && extra->byPesPrivCount <= 13) {
    m_byVz[0] = extra->byPesPrivCount;
    std::memcpy(m_byVz + 1, extra->byPesPrivData, extra->byPesPrivCount);
    m_bVz = true;
  }
  return SplitUnits(p, extra, unit_data, unit_len);
}

// The first way that applies cuts the frame: MFI blocks for video that has them, the no-split
// option, the caller's NAL sizes, one unit per piece in piece mode, and last the general splitter.
// MFI units carry their own numbering in m_stUnitInfo, which GetOutputData reads by the same
// index.
uint32_t CPSMuxer::SplitUnits(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data,
                              uint32_t len) {
  m_stUnits.dwUnitCount = 0;
  m_bMfiUnits = false;
  m_bPieceUnit = false;
  m_dwPieceFlags = 0;
  const bool video = m_dwDataType == MUX_OUTPUT_VIDEO;
  if (video && (p->dwMfiInnerCount || p->dwMfiCount)) {
    m_stUnitInfo.dwCount = 0;
    uint32_t ret;
    if (p->dwMfiInnerCount) {
      ret = imux_split_mfi_blocks(p, m_dwStreamType, &m_stUnits, &m_stUnitInfo, data, len);
      if (ret != IMUX_OK) return ret;
      // The blocks found must be as many as the frame announces, as that number goes out as the
      // sum with each of them.
      if (m_stUnitInfo.dwCount != p->dwMfiInnerCount) return IMUX_E_DATA;
      m_dwMfiSum = p->dwMfiInnerCount;
    } else {
      ret = imux_split_mfi_frame(p, m_dwStreamType, &m_stUnits, &m_stUnitInfo, data, len);
      if (ret != IMUX_OK) return ret;
      m_dwMfiSum = p->dwMfiCount;
      if (p->dwMfiVersion == 2) {
        m_stFrame.stMfi.wVersion = 2;
        for (int i = 0; i < 6; ++i) m_stFrame.stMfi.dwSplice[i] = p->dwMfiField[i];
      }
    }
    m_bMfiUnits = true;
    return IMUX_OK;
  }
  if (m_bNoSplit) return imux_split_units_flag(p, m_dwStreamType, &m_stUnits, data, len, 0);
  // Stream types 0x1B and 0x24 are H.264 and H.265. Sizes 30, 8 and 962 for 1000 bytes give units
  // at offsets 0, 30 and 38. A table that does not add up is passed over and the general splitter
  // does the work.
  if (video && extra && !m_bPieceMode && extra->stNalSize.nCount &&
      (m_dwStreamType == 0x1B || m_dwStreamType == 0x24) && NalTableFits(extra->stNalSize, len)) {
    uint8_t* d = data;
    for (uint32_t i = 0; i < extra->stNalSize.nCount; ++i) {
      MuxUnit& u = m_stUnits.stUnit[i];
      u.pData = d;
      u.dwLen = extra->stNalSize.anSize[i];
      u.dwClearNalByte = 0;
      d += u.dwLen;
    }
    m_stUnits.dwUnitCount = extra->stNalSize.nCount;
    return IMUX_OK;
  }
  if (m_bPieceMode && extra) {
    m_stUnits.stUnit[0] = MuxUnit{data, len, 0};
    m_stUnits.dwUnitCount = 1;
    // Bit 0 marks the start and bit 1 the end of a frame; GetOutputData turns them into the
    // packer's flags. Other modes, such as a middle piece, set neither.
    switch (extra->byPieceMode) {
      case 1: m_dwPieceFlags = 1; break;  // start
      case 3: m_dwPieceFlags = 2; break;  // end
      case 4: m_dwPieceFlags = 3; break;  // start and end
      default: m_dwPieceFlags = 0; break;
    }
    m_dwPieceMode = extra->byPieceMode;
    m_bPieceUnit = true;
    return IMUX_OK;
  }
  return imux_split_units(p, m_dwStreamType, &m_stUnits, data, len);
}

uint32_t CPSMuxer::EncryptFrame(MuxFramePara* p) {
  m_bUnitRecordPending = false;
  if (m_dwDataType == MUX_OUTPUT_PRIVATE && p->dwPrivateType == kPrivateTypeNalRecord) {
    // A passed-through stream's own list: it describes the next frame, whose
    // record is written here from that frame's units; the list itself is
    // not packed again.
    HoldUnitList(p);
    m_stUnits.dwUnitCount = 0;
    return IMUX_OK;
  }
  const bool video = m_dwDataType == MUX_OUTPUT_VIDEO;
  // A held list is good for one video frame. It is taken and cleared before the returns below, so
  // a video frame that is not encrypted uses it up as well, while audio in between leaves it
  // alone.
  const bool held = m_bHeldList;
  if (video) m_bHeldList = false;
  if (p->dwEncryptType == 0) return IMUX_OK;
  const uint32_t kind = video ? kEncryptKindVideo : (m_dwDataType == MUX_OUTPUT_AUDIO ? kEncryptKindAudio : 0);
  // The frame then goes out as it is, with the empty encryption bytes PrepareFrame gave it.
  if (!imux_encrypt_allowed(p, kind)) return IMUX_OK;
  EncryptDeclaration d{};
  if (!EncryptDeclarationOf(p->dwEncryptType, &d)) return IMUX_E_SUPPORT;
  const uint32_t type = p->dwEncryptType;
  if (m_pKey == nullptr) {
    // Without a key: declared, left as they are; the prefixed forms cannot
    // be declared without changing the units.
    if (EncryptTypeHasPrefix(type)) return IMUX_E_PARA;
    if (video && EncryptTypeHasRecord(type)) CutUnitsByHeldList(p, held);
  } else {
    const uint32_t ret = imux_encrypt_units(p, &m_stUnits, m_pKey, m_dwKeyLen, kind);
    if (ret != IMUX_OK) return ret;
  }
  m_stUnits.dwFrameKind = kind;
  m_stFrame.stEncrypt = MuxEncryptBytes{d.byAlgorithm, d.byVariant, d.byMode, d.byKeyClass, d.byPrefixType};
  // Has to come after the encryption or the cut by the held list, because the record is built from
  // the final units.
  if (video && EncryptTypeHasRecord(type) && imux_units_need_record(p, &m_stUnits, kind)) {
    m_dwUnitRecordLen = imux_build_unit_record(p, &m_stUnits, m_byUnitRecord);
    m_bUnitRecordPending = m_dwUnitRecordLen != 0;
  }
  return IMUX_OK;
}

// Keeps the list for the next video frame together with its time. The list is read behind the
// private head, and whatever goes wrong on the way leaves no list held.
void CPSMuxer::HoldUnitList(const MuxFramePara* p) {
  m_bHeldList = false;
  if (m_stUnits.dwUnitCount != 1) return;
  const MuxUnit& u = m_stUnits.stUnit[0];
  const uint32_t head = PrivateHeadLen(kPrivateRulePS, kPrivateTypeNalRecord);
  if (u.dwLen <= head) return;
  if (vt::units::ParseList(u.pData + head, u.dwLen - head, true, &m_stHeldList) != vt::units::ListResult::kOk)
    return;
  // CutUnitsByHeldList writes this many entries into m_stUnits, so the count must stay below its
  // limit.
  m_bHeldList = m_stHeldList.count != 0 && m_stHeldList.count < kMaxUnits;
  m_dwHeldListTs = p->dwTimeStamp;
}

void CPSMuxer::CutUnitsByHeldList(const MuxFramePara* p, bool held) {
  // The units of a passed-through frame as its source listed them, when the
  // list belongs to it (time, track) and covers its bytes exactly: a cut at
  // start codes would also cut where the encrypted bytes mimic one.
  const uint32_t n = m_stUnits.dwUnitCount;
  if (!held || n == 0 || m_dwHeldListTs != p->dwTimeStamp) return;
  const uint32_t ref = m_stHeldList.reference;
  // Reference 0 fits any track; otherwise it must be the track's stream id, such as 0xE1 for track
  // 1.
  if (ref != 0 && ref != 0xE0 + p->dwTrackIndex) return;
  uint8_t* start = m_stUnits.stUnit[0].pData;
  const MuxUnit& last = m_stUnits.stUnit[n - 1];
  // Measured from the first unit's start to the last unit's end: lengths of 40 and 60 fit a span
  // of 100.
  const uint64_t span = static_cast<uint64_t>(last.pData + last.dwLen - start);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < m_stHeldList.count; ++i) {
    if (m_stHeldList.lengths[i] == 0) return;
    sum += m_stHeldList.lengths[i];
  }
  // The last check before the first write, so a list that does not fit leaves the existing cut
  // whole.
  if (sum != span) return;
  for (uint32_t i = 0; i < m_stHeldList.count; ++i) {
    m_stUnits.stUnit[i] = MuxUnit{start, m_stHeldList.lengths[i], 0};
    start += m_stHeldList.lengths[i];
  }
  m_stUnits.dwUnitCount = m_stHeldList.count;
}

// Works on a copy of m_stFrame, so the changes made for the record do not reach the frame's own
// packets.
uint32_t CPSMuxer::SendUnitRecord(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  // One private unit with the frame's time, ahead of the frame's packets.
  PsMuxFrame r = m_stFrame;
  r.dwKind = 5;
  // Marked as key only while no key packet has gone out yet.
  r.bKey = !m_bKeyPacketOut;
  r.bFirstPiece = r.bLastPiece = 1;
  r.bPieceStart = r.bPieceEnd = 1;
  r.pData = m_byUnitRecord;
  r.dwDataLen = m_dwUnitRecordLen;
  r.pOut = m_pbyOutput;
  r.dwOutFill = 0;
  r.dwOutCap = kOutputCapacity;
  r.stEncrypt = MuxEncryptBytes{};
  r.bDts = 0;  // the frame's presentation time only
  r.dwTrack = 0;
  r.dwMfiSeq = r.dwMfiSum = r.dwMfiFlag = 0;
  r.stMfi = MuxMfiRecord{};
  r.stExtra = MuxExtraRecord{};
  r.bOnePes = 1;
  // Cleared before the packer runs, so a failure is reported once and the next call goes on with
  // the units.
  m_bUnitRecordPending = false;
  const uint32_t ret = PSMux_Process(m_hPacker, &r, nullptr);
  // The record has to fit one packet; a part of it counts as a failure.
  if (ret != PSMUX_OK || r.dwOutFill == 0 || r.dwConsumed != m_dwUnitRecordLen) return IMUX_E_PACKER;
  if (r.bKey) m_bKeyPacketOut = true;
  *data = m_pbyOutput;
  *len = r.dwOutFill;
  SetPieceInfo(info, MUX_OUTPUT_PRIVATE, r.bKey, m_dwTimeStamp, true, true);
  return IMUX_OK;
}

// Makes one packer call at most. The result lies in m_pbyOutput and is overwritten by the next
// call, so the caller must use or copy it first.
uint32_t CPSMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (info == nullptr || data == nullptr || len == nullptr) return IMUX_E_PARA;
  if (m_pbyOutput == nullptr) return IMUX_E_NOT_READY;
  if (TakePendingHeader(&m_bHeaderPending, m_pbyOutput, info, data, len)) {
    m_dwReady = 0;
    return IMUX_OK;
  }
  if (m_dwUnitIndex >= m_stUnits.dwUnitCount) return IMUX_E_NO_MORE;
  if (m_bUnitRecordPending) return SendUnitRecord(info, data, len);

  MuxUnit& u = m_stUnits.stUnit[m_dwUnitIndex];
  PsMuxFrame& f = m_stFrame;
  const bool last_unit = m_dwUnitIndex + 1 == m_stUnits.dwUnitCount;
  if (m_bMfiUnits) {
    const MuxUnitInfoEntry& e = m_stUnitInfo.stEntry[m_dwUnitIndex];
    f.bFirstPiece = e.dwFirst;
    f.bLastPiece = e.dwLast;
    f.dwMfiSeq = e.dwSeq;
    f.dwMfiSum = m_dwMfiSum;
    // Set on the first packet of a unit whose entry is marked first, not on the packets that
    // continue it.
    f.dwMfiFlag = (e.dwFirst && m_bFirstPieceOfUnit) ? 1 : 0;
  } else {
    f.bFirstPiece = m_dwUnitIndex == 0;
    f.bLastPiece = last_unit;
  }
  f.bPieceStart = m_bFirstPieceOfUnit;
  f.bPieceEnd = 1;
  if (m_bPieceUnit) {
    // A piece is one unit, so its place in the frame is told by the start and end flags instead.
    f.bFirstPiece = f.bLastPiece = 1;
    f.bPieceStart = m_bFirstPieceOfUnit && (m_dwPieceFlags & 1);
    f.bPieceEnd = (m_dwPieceFlags & 2) ? 1 : 0;
  }
  f.pData = u.pData;
  f.dwDataLen = u.dwLen;
  f.dwOutFill = 0;
  f.pOut = m_pbyOutput;
  f.dwOutCap = kOutputCapacity;
  f.bOnePes = 1;
  uint32_t ret = PSMux_Process(m_hPacker, &f, m_bVz ? m_byVz : nullptr);
  // No output is an error too, as a caller looping until IMUX_E_NO_MORE might otherwise never get
  // there.
  if (ret != PSMUX_OK || f.dwOutFill == 0 || f.dwConsumed > u.dwLen) return IMUX_E_PACKER;
  if (f.bKey) m_bKeyPacketOut = true;

  // If the packer takes 2000 of 5000 bytes, the unit moves on by 2000 with 3000 left, the index
  // stays, and the next call continues the same unit.
  const bool unit_done = ConsumeUnit(&u, f.dwConsumed);
  if (unit_done) ++m_dwUnitIndex;
  m_bFirstPieceOfUnit = unit_done;
  *data = m_pbyOutput;
  *len = f.dwOutFill;
  bool first = m_bFirstPieceOfFrame;
  // Compared after the index has moved on, so it holds for the packet that ends the last unit.
  bool last = unit_done && m_dwUnitIndex == m_stUnits.dwUnitCount;
  m_bFirstPieceOfFrame = false;
  if (m_bPieceUnit) {
    const uint32_t mode = m_dwPieceMode;
    // First and last speak of the whole frame, which can span several InputData calls: a start
    // piece reports no last packet, an end piece no first one.
    first = first && (mode == 1 || mode == 4);
    last = unit_done && (mode == 3 || mode == 4);
  }
  SetPieceInfo(info, m_dwDataType, m_bKey, m_dwTimeStamp, first, last);
  return IMUX_OK;
}

}  // namespace vt::imux
