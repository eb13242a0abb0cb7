// CDMXManager: object, configuration, creation of the IDemux handle and the
// stream road (input buffer and the three feeding loops).
#include "DMXManager.h"

#include <cstdlib>
#include "crypto/aes.h"
#include <cstring>
#include <ctime>
#include <new>

#include "CError.h"
#include "IDemux.h"
#include "MXManager.h"
#include "bitstream/byte_io.h"
#include "mx_log.h"

namespace {

constexpr uint32_t kMinBufSize = 0x80000;
constexpr uint32_t kMaxBufSize = 0xC00000;
// How often one RTP packet is fed again while the demuxer hands out frames
// without taking it.
constexpr uint32_t kMaxRtpRefeeds = 16;

bool IsMagic(const MediaInfoHeader& h, const char* szMagic) { return std::memcmp(h.byMagic, szMagic, 4) == 0; }

}  // namespace

CDMXManager::CDMXManager() {
  std::memset(&m_stLogSettings, 0, sizeof(m_stLogSettings));
  std::memset(&m_stHeader, 0, sizeof(m_stHeader));
  std::memset(&m_stConfig, 0, sizeof(m_stConfig));
  std::memset(&m_stStartTime, 0, sizeof(m_stStartTime));
  std::memset(m_abyKey, 0, sizeof(m_abyKey));
  std::memset(&m_stSession, 0, sizeof(m_stSession));
  std::memset(m_abyParamSets, 0, sizeof(m_abyParamSets));
  std::memset(m_adwInternalFilter, 0, sizeof(m_adwInternalFilter));
  std::memset(&m_stFrame, 0, sizeof(m_stFrame));
  std::memset(&m_stDmxFrame, 0, sizeof(m_stDmxFrame));
  std::memset(&m_stDmxExtra, 0, sizeof(m_stDmxExtra));
  std::memset(&m_stLastAbsTime, 0, sizeof(m_stLastAbsTime));
}

CDMXManager::~CDMXManager() {
  Stop();
  Release();
  vt::SecureZero(m_abyKey, sizeof(m_abyKey));
}

uint32_t CDMXManager::Release() {
  std::free(m_pBuf);
  m_pBuf = nullptr;
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  if (m_hDemux != nullptr) IDMX_Destroy(m_hDemux);
  m_hDemux = nullptr;
  CloseDumpFiles();
  delete m_pstStreamInfo;
  m_pstStreamInfo = nullptr;
  m_bStreamInfoValid = false;
  m_bHeaderSent = false;
  // A new IDemux handle begins a new stream, whose video stream is chosen anew.
  m_bVideoIdKept = false;
  m_bLeftOutLogged = false;
  return 0;
}

uint32_t CDMXManager::InitDemux(MediaInfoHeader* pstHeader, TransInfo* pstInfo) {
  static const char* const kTag = "CDMXManager::InitDemux";
  if (pstHeader == nullptr || pstInfo == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  std::memset(&m_stHeader, 0, sizeof(m_stHeader));
  std::memcpy(&m_stHeader, pstHeader, sizeof(m_stHeader));
  if (IsMagic(m_stHeader, VELTRA_MEDIA_HEADER_MAGIC)) {
    if (m_stHeader.wSystemFormat == TRANS_SYSTEM_RTMP) m_dwRtmpNum = pstInfo->dwRtmpAggregate;
    if (m_stHeader.wSystemFormat == TRANS_SYSTEM_FLV_ENHANCED) m_stHeader.wSystemFormat = SYSTEM_FLV;
    m_dwSrcSystem = m_stHeader.wSystemFormat;
  } else {
    // An older header describes a stream of the own format.
    m_dwSrcSystem = SYSTEM_ZAV;
  }
  m_dwTarget = pstInfo->enTgtType;
  return 0;
}

uint32_t CDMXManager::Config(const ConfigInfo* pstConfig) {
  if (pstConfig == nullptr) return VELTRA_E_PARA;
  std::memcpy(&m_stConfig, pstConfig, sizeof(m_stConfig));
  for (const ConfigEntry& e : m_stConfig.stEntry) {
    if (e.dwKind != CONFIG_ENTRY_INSPECT || e.pRecord == nullptr) continue;
    const uint32_t v = static_cast<const InspectConfig*>(e.pRecord)->dwBufferSize;
    m_dwBufSize = v >= kMaxBufSize ? kMaxBufSize : (v <= kMinBufSize ? kMinBufSize : v);
  }
  // The codes of the flag word are rebuilt from it on every call: a code
  // given twice would toggle its option back.
  const uint32_t f = m_stConfig.dwFlags;
  m_vecFlagCodes.clear();
  if (f == 0) {
    m_dwOptionMode = 0;
    m_vecCapacityCodes.clear();
    return 0;
  }
  static const struct {
    uint32_t dwBit, dwCode;
  } kCodes[] = {{1, 8}, {3, 6}, {4, 1}, {8, 0x100}, {10, 4}, {13, 2}, {15, 1}};
  for (const auto& c : kCodes) {
    if ((f & (1u << c.dwBit)) == 0) continue;
    m_vecFlagCodes.push_back(c.dwCode);
    if (c.dwCode == 8 || c.dwCode == 6) m_dwOptionMode = c.dwCode;
  }
  return 0;
}

uint32_t CDMXManager::SetMuxManager(CMXManager* pcPack) {
  m_pcPack = pcPack;
  return 0;
}

uint32_t CDMXManager::SetStatus(uint32_t dwStatus) {
  m_dwStatus = dwStatus;
  return 0;
}

uint32_t CDMXManager::SetOptionMode(uint32_t dwMode) {
  m_dwOptionMode = dwMode;
  return 0;
}

uint32_t CDMXManager::EnableCapacity(uint32_t dwCode) {
  m_dwOptionMode = dwCode;
  m_vecCapacityCodes.push_back(dwCode);
  // Without a handle the code waits for the next creation.
  return IDMX_SetOption(m_hDemux, dwCode, 0) == 0 ? 0 : VELTRA_E_MODULE;
}

uint32_t CDMXManager::SetOutputCallBack(OutputDataCallBack pfCallBack, void* pUser) {
  std::lock_guard<std::mutex> lock(m_mtxCallBacks);
  m_pfOutput = pfCallBack;
  m_pOutputUser = pUser;
  m_dwOutputMode = 1;
  return 0;
}

uint32_t CDMXManager::SetDetailCallBack(DetailDataCallBack pfCallBack, void* pUser) {
  std::lock_guard<std::mutex> lock(m_mtxCallBacks);
  m_pfDetail = pfCallBack;
  m_pDetailUser = pUser;
  m_dwOutputMode = 2;
  return 0;
}

uint32_t CDMXManager::SetErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser, ErrDetailInfo* pstInfo) {
  m_cErrDetail.Set(pfCallBack, pUser, pstInfo);
  return 0;
}

uint32_t CDMXManager::SetInternalErrInfoCallBack(InternalErrInfoCallBack pfCallBack, const uint32_t* pdwFilter,
                                                 void* pUser) {
  m_pfInternalErr = pfCallBack;
  m_pInternalErrUser = pUser;
  if (pdwFilter != nullptr) std::memcpy(m_adwInternalFilter, pdwFilter, sizeof(m_adwInternalFilter));
  return 0;
}

uint32_t CDMXManager::SetErrorCollector(CError* pcError) {
  if (m_dwSrcSystem != SYSTEM_RTP) return VELTRA_E_SUPPORT;
  m_pcError = pcError;
  return 0;
}

uint32_t CDMXManager::SetModifyGlobalTimeFlag(uint32_t dwOn) {
  m_dwModifyTime = dwOn;
  return 0;
}

LogSettings* CDMXManager::GetLogSettings() { return &m_stLogSettings; }

void CDMXManager::InternalErrInfoCbf(DemuxErrorMsg* pstMsg, void* pUser, ErrorDetail*) {
  if (pUser != nullptr) ReportInternalErrInfo(pUser, pstMsg);
}

void CDMXManager::ReportInternalErrInfo(void* pUser, const DemuxErrorMsg* pstMsg) {
  CDMXManager* self = static_cast<CDMXManager*>(pUser);
  if (pstMsg == nullptr) return;
  // The RTP packets collected for the frame under way are reported once the
  // demuxer has handed that frame out.
  if (self->m_pcError != nullptr) self->m_bReportPending = true;
  if (self->m_pfInternalErr == nullptr) return;
  InternalErrInfo stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  stInfo.nErrCode = pstMsg->nCode;
  stInfo.nLine = pstMsg->nLine;
  stInfo.szSourcePath = pstMsg->pszSource;
  stInfo.szFunction = pstMsg->pszFunction;
  stInfo.nLevel = pstMsg->byLevel;
  self->m_pfInternalErr(&stInfo, self->m_pInternalErrUser);
}

// ---- creation ---------------------------------------------------------------

uint32_t CDMXManager::CreateStreamDemux() {
  IdmxCreatePara stPara;
  std::memset(&stPara, 0, sizeof(stPara));
  const uint32_t src = SourceFormat();
  if (src == SYSTEM_RTP) {
    if (m_dwSessionSet) {
      uint32_t n = m_stSession.nTrackCount;
      if (n > sizeof(m_stSession.track_info) / sizeof(m_stSession.track_info[0]))
        n = sizeof(m_stSession.track_info) / sizeof(m_stSession.track_info[0]);
      stPara.unCountOrPath.nValue = n;
      for (uint32_t i = 0; i < n; ++i) {
        vt::StoreLE32(stPara.abyStreamTable + i * 8, m_stSession.track_info[i].nCodec);
        vt::StoreLE32(stPara.abyStreamTable + i * 8 + 4, m_stSession.track_info[i].nPayloadType);
      }
      stPara.pbyParamSets = m_dwParamSetLen ? m_abyParamSets : nullptr;
      stPara.nParamSetLen = m_dwParamSetLen;
      stPara.nCameraMark = m_dwCameraMark;
    }
    stPara.nOnePacket = 1;
  } else if (src == TRANS_SYSTEM_RTMP) {
    stPara.unCountOrPath.nValue = m_dwRtmpNum;
  }

  std::free(m_pBuf);
  m_pBuf = static_cast<uint8_t*>(std::malloc(m_dwBufSize));
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  m_qwInputBytes = 0;
  m_qwFrames = 0;
  m_bNoFrameReported = false;
  if (m_pBuf == nullptr) {
    Release();
    return VELTRA_E_RESOURCE;
  }

  if (IsMagic(m_stHeader, VELTRA_MEDIA_HEADER_MAGIC)) {
    stPara.nSystemFormat = m_stHeader.wSystemFormat;
    stPara.nVideoCodec = m_stHeader.wVideoCodec;
    stPara.nAudioCodec = m_stHeader.wAudioCodec;
  } else {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m_stHeader);
    stPara.nSystemFormat = SYSTEM_ZAV;
    stPara.nVideoCodec = IsMagic(m_stHeader, VELTRA_OLD_HEADER_MAGIC_4QVZ) ? VIDEO_ZAV264 : VIDEO_MPEG4;
    stPara.nAudioCodec = vt::LoadLE16(p + VELTRA_OLD_HEADER_OFF_AUDIO_CODEC);
  }
  if (src == SYSTEM_MPEG4 || src == SYSTEM_MPEG4_FRONT_INDEX || src == SYSTEM_MPEG4_FRAG ||
      src == SYSTEM_MPEG4_RESERVED_INDEX) {
    stPara.nSystemFormat = SYSTEM_MPEG4;
    vt::StoreLE32(stPara.abyStreamTable, m_dwBufSize);
  }

  const uint32_t f = m_stConfig.dwFlags;
  if (f & CONFIG_FLAG_DEMUX_8) m_dwOptionMode = 6;
  const bool bPs = src == SYSTEM_PS;
  if (m_dwOptionMode == 6 && bPs && !m_dwKeySet) {
    stPara.nFlags |= IDMX_FLAG_KEEP_ENCRYPTED | IDMX_FLAG_RESPLIT;
  } else if (!m_dwKeySet) {
    stPara.nFlags |= IDMX_FLAG_KEEP_ENCRYPTED;
  }
  if (src != SYSTEM_RTP || m_dwSkip) stPara.nFlags |= IDMX_FLAG_DAMAGED_FRAMES;
  if (bPs && m_dwNoPack) stPara.nFlags |= IDMX_FLAG_WITH_PACKETS;
  if (bPs) stPara.unCountOrPath.nValue = 1;
  if (f & CONFIG_FLAG_DEMUX_2) m_dwOptionMode = 8;
  if ((src == SYSTEM_FLV || src == SYSTEM_RTP || src == TRANS_SYSTEM_RTMP || bPs) && !m_dwSkip &&
      m_dwOptionMode == 8)
    stPara.nFlags |= IDMX_FLAG_NO_KEY_WAIT;

  const uint32_t nOpen = OpenDemux(&stPara);
  if (nOpen != 0) return nOpen;
  for (uint32_t c : m_vecFlagCodes) IDMX_SetOption(m_hDemux, c, 0);
  for (uint32_t c : m_vecCapacityCodes) IDMX_SetOption(m_hDemux, c, 0);
  if (m_dwKeySet) IDMX_SetDecryptKey(m_hDemux, m_abyKey, m_dwKeyBits, m_dwKeyMode);
  uint32_t nRet = ApplyStartTime();
  if (nRet == 0) nRet = FeedHeader();
  if (nRet != 0) Release();
  return nRet;
}

uint32_t CDMXManager::OpenDemux(IdmxCreatePara* pstPara) {
  if (IDMX_Create(pstPara, &m_hDemux) != 0) {
    m_hDemux = nullptr;
    Release();
    return VELTRA_E_MODULE;
  }
  // The message callback also raises the report of collected RTP input.
  if (m_pfInternalErr != nullptr || m_pcError != nullptr) {
    uint8_t abyLevel[20] = {0};
    abyLevel[0] = static_cast<uint8_t>(m_adwInternalFilter[0] & 0xFF);
    IDMX_SetErrorCallBack(m_hDemux, &CDMXManager::InternalErrInfoCbf, abyLevel, this);
  }
  return 0;
}

uint32_t CDMXManager::ApplyStartTime() {
  if (m_dwStartTimeSet) {
    IDMX_SetGlobalTime(m_hDemux, &m_stStartTime);
  } else if (SourceFormat() != SYSTEM_RTPJT) {
    time_t tNow = time(nullptr);
    struct tm stLocal;
    if (localtime_r(&tNow, &stLocal) == nullptr) return VELTRA_E_MODULE;
    GlobalTime16 t;
    std::memset(&t, 0, sizeof(t));
    t.wYear = static_cast<uint16_t>(stLocal.tm_year + 1900);
    t.wMonth = static_cast<uint16_t>(stLocal.tm_mon + 1);
    t.wDayOfWeek = static_cast<uint16_t>(stLocal.tm_wday);
    t.wDay = static_cast<uint16_t>(stLocal.tm_mday);
    t.wHour = static_cast<uint16_t>(stLocal.tm_hour);
    t.wMinute = static_cast<uint16_t>(stLocal.tm_min);
    t.wSecond = static_cast<uint16_t>(stLocal.tm_sec);
    IDMX_SetGlobalTime(m_hDemux, &t);
  }
  if (m_dwLocalClock) IDMX_EnableLocalTime(m_hDemux);
  return 0;
}

uint32_t CDMXManager::FeedHeader() {
  const uint32_t src = SourceFormat();
  uint8_t abyBlock[4 + sizeof(MediaInfoHeader)];
  IdmxInputData stIn = {};
  if (src == SYSTEM_RTP || src == SYSTEM_ZAV) {
    stIn.pData = reinterpret_cast<const uint8_t*>(&m_stHeader);
    stIn.nSize = sizeof(m_stHeader);
  } else if (src == SYSTEM_RTPJT) {
    vt::StoreLE32(abyBlock, sizeof(m_stHeader));
    std::memcpy(abyBlock + 4, &m_stHeader, sizeof(m_stHeader));
    stIn.pData = abyBlock;
    stIn.nSize = sizeof(abyBlock);
  } else {
    return 0;
  }
  stIn.nRemaining = stIn.nSize;
  const uint32_t r = IDMX_InputData(m_hDemux, &stIn);
  if (r == 0 || r == IDMX_E_NEED_MORE) return 0;
  return r == IDMX_E_KEY ? VELTRA_E_DECRYPT : VELTRA_E_MODULE;
}

// ---- stream input -------------------------------------------------------------

uint32_t CDMXManager::InputData(uint32_t, uint8_t* pData, uint32_t dwDataLen) {
  static const char* const kTag = "CDMXManager::InputData";
  if (m_dwStatus == VL_STOP) {
    MXLOG(5, kTag, "[Stop state, transform status is stopped]");
    return VELTRA_E_STOP;
  }
  if (pData == nullptr) {
    MXLOG(5, kTag, "[Parameter error, the data pointer pData is NULL!]");
    return VELTRA_E_PARA;
  }
  if (dwDataLen == 0) {
    MXLOG(5, kTag, "[Parameter error, the DataLenr  is %d]", dwDataLen);
    return VELTRA_E_PARA;
  }
  WriteInputDump(pData, dwDataLen);
  if (m_hDemux == nullptr) {
    const uint32_t nRet = CreateStreamDemux();
    if (nRet != 0) {
      MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
      return nRet;
    }
  }
  const uint32_t src = SourceFormat();
  const uint64_t qwLen = dwDataLen;
  uint32_t nRet;
  if (src == SYSTEM_RTP || src == SYSTEM_RTPJT) {
    // One whole packet per call, placed at the buffer start (an RTP-JT packet
    // behind its length word); the packet must fit before anything is written.
    const uint64_t qwNeed = qwLen + (src == SYSTEM_RTPJT ? 4 : 0);
    if (qwNeed > m_dwBufSize) {
      MXLOG(5, kTag, "[Buffer overflow, data length is greater than the set buffer size]");
      return VELTRA_E_OVERFLOW;
    }
    m_dwReadPos = 0;
    m_dwWritePos = 0;
    if (src == SYSTEM_RTP) {
      std::memcpy(m_pBuf, pData, dwDataLen);
      nRet = ParseRtpPacket(m_pBuf, dwDataLen);
    } else {
      std::memcpy(m_pBuf, &dwDataLen, 4);
      std::memcpy(m_pBuf + 4, pData, dwDataLen);
      nRet = ParseRtpJTPacket(m_pBuf, dwDataLen + 4);
    }
  } else {
    if (qwLen + m_dwWritePos > m_dwBufSize) CompactBuffer();
    if (qwLen > m_dwBufSize || (m_dwWritePos - m_dwReadPos) + qwLen > m_dwBufSize) {
      MXLOG(5, kTag, "[Buffer overflow, data length is greater than the set buffer size]");
      return VELTRA_E_OVERFLOW;
    }
    if (m_dwReadPos == m_dwWritePos) {
      // Nothing unread: the demuxer reads the caller's bytes where they are,
      // and only what it leaves is copied, to where the copy of the whole
      // call would have put it. The positions end as with that copy.
      const uint32_t dwBase = m_dwWritePos;
      uint32_t dwRead = 0;
      nRet = ParseRange(pData, &dwRead, dwDataLen);
      std::memcpy(m_pBuf + dwBase + dwRead, pData + dwRead, dwDataLen - dwRead);
      m_dwReadPos = dwBase + dwRead;
      m_dwWritePos = dwBase + dwDataLen;
    } else {
      nRet = ParseBehindUnread(pData, dwDataLen);
    }
  }
  NoteInput(dwDataLen);
  if (nRet != 0) MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
  return nRet;
}

uint32_t CDMXManager::ParseBehindUnread(const uint8_t* pData, uint32_t dwDataLen) {
  // Only the first bytes of the call go behind the unread ones. Once the
  // demuxer has taken every unread byte, it reads the rest where it lies and
  // only what it leaves is copied; otherwise the rest follows the bridge as
  // one copy. Either way the buffer ends as with copying the whole call.
  const uint32_t dwBase = m_dwWritePos;
  const uint32_t dwBridge = dwDataLen < DMX_INPUT_BRIDGE ? dwDataLen : DMX_INPUT_BRIDGE;
  std::memcpy(m_pBuf + dwBase, pData, dwBridge);
  m_dwWritePos = dwBase + dwBridge;
  uint32_t nRet = ParseStream();
  if (nRet == 0 && dwBridge < dwDataLen && m_dwReadPos >= dwBase && m_dwWritePos == dwBase + dwBridge) {
    const uint32_t dwTaken = m_dwReadPos - dwBase;
    uint32_t dwRead = 0;
    nRet = ParseRange(pData + dwTaken, &dwRead, dwDataLen - dwTaken);
    const uint32_t dwLeft = dwTaken + dwRead;
    std::memcpy(m_pBuf + dwBase + dwLeft, pData + dwLeft, dwDataLen - dwLeft);
    m_dwReadPos = dwBase + dwLeft;
    m_dwWritePos = dwBase + dwDataLen;
    return nRet;
  }
  std::memcpy(m_pBuf + m_dwWritePos, pData + dwBridge, dwDataLen - dwBridge);
  m_dwWritePos += dwDataLen - dwBridge;
  if (nRet != 0 || dwBridge == dwDataLen) return nRet;
  return ParseStream();
}

uint32_t CDMXManager::CompactBuffer() {
  if (m_dwReadPos != 0) {
    if (m_dwWritePos > m_dwReadPos) std::memmove(m_pBuf, m_pBuf + m_dwReadPos, m_dwWritePos - m_dwReadPos);
    m_dwWritePos -= m_dwReadPos;
    m_dwReadPos = 0;
  }
  return 0;
}

uint32_t CDMXManager::ClearBuffer() {
  if (m_dwFileMode) return VELTRA_E_SUPPORT;
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  return m_hDemux != nullptr ? IDMX_Reset(m_hDemux, 2) : 0;
}

uint32_t CDMXManager::ResetBufferPositions() {
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  return 0;
}

uint32_t CDMXManager::ParseStream() { return ParseRange(m_pBuf, &m_dwReadPos, m_dwWritePos); }

uint32_t CDMXManager::ParseRange(const uint8_t* pBase, uint32_t* pdwRead, uint32_t dwWrite, bool bFinal) {
  static const char* const kTag = "CDMXManager::ParseStream";
  if (m_hDemux == nullptr) return VELTRA_E_PRECONDITION;
  uint32_t dwIdle = 0;
  uint64_t qwDamagedIdle = 0;
  bool bDamaged = false;
  while (*pdwRead < dwWrite) {
    if (m_dwStatus == VL_STOP && !bFinal) {
      MXLOG(2, kTag, "[ParseStream Stop!]");
      return VELTRA_E_STOP;
    }
    const uint32_t dwLen = dwWrite - *pdwRead;
    IdmxInputData stIn = {pBase + *pdwRead, dwLen, dwLen};
    uint32_t r = IDMX_InputData(m_hDemux, &stIn);
    const uint32_t dwUsed = dwLen - (stIn.nRemaining < dwLen ? stIn.nRemaining : dwLen);
    // The read position moves before the frame is processed: consumed bytes
    // are never fed twice, whatever becomes of the frame.
    *pdwRead += dwUsed;
    bool bFrame = false;
    if (r == 0) {
      r = NextFrame(kTag);
      if (r == 0) {
        bFrame = m_stDmxFrame.nLength != 0;
        const uint32_t nRet = ProcessFrame(&m_stDmxFrame, &m_stDmxExtra);
        if (nRet != 0) {
          MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
          return nRet;
        }
      }
    }
    if (r == IDMX_E_NEED_MORE) return bDamaged ? VELTRA_E_MODULE : 0;
    if (r == IDMX_E_KEY) {
      // A frame that the key failed to decrypt is a frame of the declared
      // source: the key is reported, not the source.
      ++m_qwFrames;
      MXLOG(5, kTag, "[DECRYPT ERROR\xA3\xAC" "IDMX_InputData error,nRet = 0x%x]", r);
      return VELTRA_E_DECRYPT;
    }
    if (r == VELTRA_E_ENCRYPT) return r;
    if (r == IDMX_E_DATA && IsMp4Source()) {
      // A damaged MP4 sample costs only itself: the reader has passed over
      // it (also where it took no byte of this pass), so the samples behind
      // it are read on. The call still answers the fault where it did
      // before (system 5, or nothing taken). Every damaged sample the bytes
      // held describe (a table entry, a run entry) may cost such a pass:
      // passes that take nothing are bounded by those bytes.
      MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", r);
      if (dwUsed == 0 || SourceFormat() == SYSTEM_MPEG4) bDamaged = true;
      if (dwUsed != 0) {
        qwDamagedIdle = 0;
      } else if (++qwDamagedIdle > DMX_MAX_IDLE_PASSES + uint64_t(dwLen)) {
        return VELTRA_E_MODULE;
      }
      continue;
    }
    if (r == IDMX_E_DATA && dwUsed == 0) return VELTRA_E_MODULE;
    if (r != 0 && r != IDMX_E_DATA) {
      MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", r);
      return VELTRA_E_MODULE;
    }
    // A pass that takes nothing and hands out nothing ends the loop; so does
    // a long run of frames handed out without any input taken. An MP4
    // fragment hands out all its samples over input it holds on to.
    if (dwUsed == 0) {
      if (!bFrame || (++dwIdle > DMX_MAX_IDLE_PASSES && !IsMp4Source())) return bDamaged ? VELTRA_E_MODULE : 0;
    } else {
      dwIdle = 0;
    }
  }
  return bDamaged ? VELTRA_E_MODULE : 0;
}

uint32_t CDMXManager::MapRtpInputCode(uint32_t r) {
  static const char* const kTag = "CDMXManager::ParseRtpPacket";
  if (r == IDMX_E_CREATE) return VELTRA_E_RESOURCE;
  if (r == IDMX_E_SUPPORT) {
    MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", r);
    return VELTRA_E_SUPPORT;
  }
  if (r == IDMX_E_KEY) {
    MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", r);
    return VELTRA_E_DECRYPT;
  }
  MXLOG(5, kTag, "[IDMX_InputData error,nRet = 0x%x]", r);
  return VELTRA_E_MODULE;
}

uint32_t CDMXManager::NextFrame(const char* kTag) {
  std::memset(&m_stDmxFrame, 0, sizeof(m_stDmxFrame));
  std::memset(&m_stDmxExtra, 0, sizeof(m_stDmxExtra));
  const uint32_t r = IDMX_OutputData(m_hDemux, &m_stDmxFrame, &m_stDmxExtra);
  if (r != 0) {
    MXLOG(5, kTag, "[IDMX_OutputData error,nRet = 0x%x]", r);
    return r;
  }
  const DemuxVideoBlock& v = m_stDmxFrame.stVideo;
  MXLOG(2, kTag, "[Color Space: %d - %d - %d - %d - %d]", v.nColourPresent, v.awColour[0], v.awColour[1],
        v.awColour[2], v.awColour[3]);
  MXLOG(2, kTag, "[SVC Type: %d]", v.nSvcType);
  return 0;
}

uint32_t CDMXManager::PacketFrame(const char* kTag) {
  const uint32_t r = NextFrame(kTag);
  if (r != 0) return r;
  // A frame that fails here is lost; the packet road goes on.
  const uint32_t nRet = ProcessFrame(&m_stDmxFrame, &m_stDmxExtra);
  if (nRet != 0) MXLOG(5, kTag, "[ProcessFrame error,nRet = 0x%x]", nRet);
  CollectorAfterFrame();
  return 0;
}

void CDMXManager::CollectorAfterFrame() {
  if (m_pcError == nullptr) return;
  if (m_bReportPending) {
    VL_ErrorReport(m_pcError);
    m_bReportPending = false;
  }
  VL_ErrorReset(m_pcError);
}

uint32_t CDMXManager::ParseRtpPacket(uint8_t* pPacket, uint32_t dwLen) {
  static const char* const kTag = "CDMXManager::ParseRtpPacket";
  if (pPacket == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  if (dwLen >= 12) {
    MXLOG(3, kTag, "[RTPInfo:Lenth:[%d] PT[%d] Seq[%d] Markbit[%d] Timestamp[%u] SSRC[%x]]", dwLen, pPacket[1] & 0x7F,
          vt::LoadBE16(pPacket + 2), pPacket[1] >> 7, vt::LoadBE32(pPacket + 4), vt::LoadBE32(pPacket + 8));
  }
  if (m_hDemux == nullptr) {
    MXLOG(5, kTag, "[ParseRtpPacket Error!!,nRet = 0x%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (m_pcError != nullptr) VL_ErrorAppendData(m_pcError, pPacket, dwLen);
  for (uint32_t dwFeeds = 0;; ++dwFeeds) {
    IdmxInputData stIn = {pPacket, dwLen, dwLen};
    uint32_t r = IDMX_InputData(m_hDemux, &stIn);
    if (r == IDMX_E_NEED_MORE) return 0;
    if (r != 0) return MapRtpInputCode(r);
    if (PacketFrame(kTag) != 0) return VELTRA_E_MODULE;
    // The demuxer closed a frame without taking the packet: the packet starts
    // the next one and goes in again.
    if (stIn.nRemaining != dwLen || dwFeeds + 1 >= kMaxRtpRefeeds) return 0;
  }
}

uint32_t CDMXManager::ParseRtpJTPacket(uint8_t* pBuffer, uint32_t dwLen) {
  static const char* const kTag = "CDMXManager::ParseRtpJTPacket";
  if (pBuffer == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  if (m_hDemux == nullptr) {
    MXLOG(5, kTag, "[ParseRtpPacket Error!!,nRet = 0x%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (m_pcError != nullptr) VL_ErrorAppendData(m_pcError, pBuffer, dwLen);
  IdmxInputData stIn = {pBuffer, dwLen, dwLen};
  uint32_t r = IDMX_InputData(m_hDemux, &stIn);
  if (r == IDMX_E_NEED_MORE) return 0;
  if (r != 0) return MapRtpInputCode(r);
  return PacketFrame(kTag) != 0 ? VELTRA_E_MODULE : 0;
}
