// Recognition of a stream source given without a usable media header: the
// first data are collected and inspected, the managers are built from what
// the inspection found, the settings given meanwhile are replayed and the
// handle starts.
#include <cstring>
#include <new>

#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"
#include "ffmpeg_inspect.h"
#include "media_inspect.h"
#include "proxy_log.h"
#include "video_analysis.h"

namespace {

constexpr uint32_t kThresholdStep = 10240;
constexpr uint32_t kThresholdFFmpegOnly = 307200;

// System formats of the inspection's numbering that a stream source may have.
bool StreamSystemTaken(uint32_t dwSystem) {
  switch (dwSystem) {
    case INSPECT_SYSTEM_ZAV: case INSPECT_SYSTEM_PS: case INSPECT_SYSTEM_TS: case INSPECT_SYSTEM_MPEG4:
    case INSPECT_SYSTEM_MPEG4_FRAG: case INSPECT_SYSTEM_FLV: case INSPECT_SYSTEM_FLV_FOURCC:
    case INSPECT_SYSTEM_DHAV:
      return true;
    default:
      return false;
  }
}

struct SystemRow {
  uint32_t inspect;
  uint32_t system;
};
const SystemRow kSystems[] = {
    {INSPECT_SYSTEM_ZAV, SYSTEM_ZAV},
    {INSPECT_SYSTEM_PS, SYSTEM_PS},
    {INSPECT_SYSTEM_TS, SYSTEM_TS},
    {INSPECT_SYSTEM_MPEG4, SYSTEM_MPEG4},
    {INSPECT_SYSTEM_MPEG4_FRAG, SYSTEM_MPEG4_FRAG},
    {INSPECT_SYSTEM_AVI, SYSTEM_AVI},
    {INSPECT_SYSTEM_ASF, SYSTEM_ASF},
    {INSPECT_SYSTEM_MPEG4_FRONT, SYSTEM_MPEG4_FRONT_INDEX},
    {INSPECT_SYSTEM_FLV, SYSTEM_FLV},
    {INSPECT_SYSTEM_FLV_FOURCC, SYSTEM_FLV},
    {INSPECT_SYSTEM_DHAV, SYSTEM_DHAV},
};

bool IsAviData(const uint8_t* p, uint32_t n) {
  return n >= 11 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "AVI", 3) == 0;
}

}  // namespace

uint32_t CTransformProxy::GetMediaInfo(const InspectMediaInfo* pstInfo, MediaInfoHeader* pstHeader) {
  static const char kTag[] = "CTransformProxy::GetMediaInfo";
  if (pstInfo == nullptr || pstHeader == nullptr) return VELTRA_E_PARA;
  uint32_t dwSystem = 0xFFFFFFFFu;
  for (const SystemRow& r : kSystems)
    if (r.inspect == pstInfo->wSystemFormat) dwSystem = r.system;
  if (dwSystem == 0xFFFFFFFFu) {
    PROXY_LOG(5, kTag, "[GetMediaInfo failed,errcode:%x]", VELTRA_E_MEDIAINFO);
    return VELTRA_E_MEDIAINFO;
  }
  std::memset(pstHeader, 0, sizeof(*pstHeader));
  std::memcpy(pstHeader->byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  pstHeader->wVersion = 0x0102;
  pstHeader->wSystemFormat = static_cast<uint16_t>(dwSystem);
  pstHeader->wVideoCodec = static_cast<uint16_t>(pstInfo->stVideo[0].dwCodec);
  const InspectAudioRecord& a = pstInfo->stAudio[0];
  pstHeader->wAudioCodec = a.wCodec;
  pstHeader->byAudioChannels = a.byChannels;
  pstHeader->byAudioBitsPerSample = a.byBitsPerSample;
  pstHeader->dwAudioSampleRate = a.dwSampleRate;
  pstHeader->dwAudioBitRate = a.dwBitRate;
  return VELTRA_OK;
}

uint32_t CTransformProxy::BuildMediaHeader(const uint8_t* pData, uint32_t dwDataLen, MediaInfoHeader* pstHeader) {
  static const char kTag[] = "CTransformProxy::BuildMediaHeader";
  InspectMediaInfo stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  const uint32_t r = Media_Inspect_Stream(pData, dwDataLen, &stInfo);
  if (r == kMediaInspectNeedMoreData) return VELTRA_E_NEED_MORE_DATA;
  if (r != kMediaInspectOk) {
    if (stInfo.wSystemFormat == INSPECT_SYSTEM_AVI) m_bAviFound = 1;
    return VELTRA_E_INSPECT;
  }
  if (!StreamSystemTaken(stInfo.wSystemFormat)) return VELTRA_E_MEDIAINFO;
  if (stInfo.wSystemFormat == INSPECT_SYSTEM_MPEG4 && (m_stConfig.dwFlags & CONFIG_FLAG_MP4_DURATION) != 0 &&
      m_pfOutputCallBack != nullptr) {
    // The movie's duration, in whole seconds on this road, before any output.
    uint32_t dwDuration = stInfo.stVideo[0].dwDuration;
    PROXY_LOG(5, kTag, "[MP4 time_duration success,:%d]", dwDuration);
    OutputDataInfo stPiece;
    std::memset(&stPiece, 0, sizeof(stPiece));
    stPiece.pData = reinterpret_cast<uint8_t*>(&dwDuration);
    stPiece.DataLen = sizeof(dwDuration);
    stPiece.DataType = 14;
    stPiece.Flag = 1;
    m_pfOutputCallBack(&stPiece, m_pOutputUser);
  }
  return GetMediaInfo(&stInfo, pstHeader);
}

uint32_t CTransformProxy::TakeInspectedHeader(const MediaInfoHeader& stHeader) {
  static const char kTag[] = "CTransformProxy::CreateHeadleByInspect";
  std::memcpy(m_abyHeaderCopy, &stHeader, sizeof(stHeader));
  m_stSrcRecord.pMediaHeader = m_abyHeaderCopy;
  m_stSrcRecord.dwHeaderLen = VELTRA_MEDIA_HEADER_LEN;
  if (std::memcmp(stHeader.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4) != 0) {
    PROXY_LOG(5, kTag, "[IsMediaInfo failed]");
    return VELTRA_E_FILE;
  }
  m_dwSrcSystemFormat = stHeader.wSystemFormat;
  m_dwSrcVideoCodec = stHeader.wVideoCodec;
  m_bIsMediaHeader = 1;
  return VELTRA_OK;
}

// FFmpeg recognises the held data. Where it names A-law and the own probe
// reads mu-law on the same data, the own probe is believed.
uint32_t CTransformProxy::InspectStreamByFFmpeg() {
  const uint8_t* pData = m_vecStreamInspect.data();
  const uint32_t dwLen = m_dwInspectHeld;
  const uint32_t ret = FFmpegInspect(pData, dwLen, nullptr);
  if (ret != VELTRA_OK) return ret;
  if (m_stFFInspect.stAudio[0].dwCodecId == FFMPEG_ID_PCM_ALAW) {
    InspectMediaInfo stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    if (Media_Inspect_Stream(pData, dwLen, &stInfo) == kMediaInspectOk && stInfo.stAudio[0].wCodec == AUDIO_G711U)
      FFmpegAudioIsMuLaw();
  }
  return VELTRA_OK;
}

// FFmpeg recognises the source file, with the same A-law check on the file.
uint32_t CTransformProxy::InspectFileByFFmpeg(const char* szSrcPath) {
  const uint32_t ret = FFmpegInspect(nullptr, 0, szSrcPath);
  if (ret != VELTRA_OK) return ret;
  if (m_stFFInspect.stAudio[0].dwCodecId == FFMPEG_ID_PCM_ALAW && !m_vecInspectBuf.empty()) {
    InspectMediaInfo stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    if (Media_Inspect_File(szSrcPath, &stInfo, m_vecInspectBuf.data(), uint32_t(m_vecInspectBuf.size())) ==
            kMediaInspectOk &&
        stInfo.stAudio[0].wCodec == AUDIO_G711U)
      FFmpegAudioIsMuLaw();
  }
  return VELTRA_OK;
}

uint32_t CTransformProxy::CreateHeadleByInspect() {
  static const char kTag[] = "CTransformProxy::CreateHeadleByInspect";
  if (m_vecStreamInspect.empty()) {
    PROXY_LOG(5, kTag, "[CreateHeadleByInspect failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  const uint8_t* pData = m_vecStreamInspect.data();
  const uint32_t dwLen = m_dwInspectHeld;
  const uint32_t dwMode = m_stInspectConfig.enInspectMode;
  MediaInfoHeader stHeader;
  std::memset(&stHeader, 0, sizeof(stHeader));
  if (dwMode == INSPECT_OWN_FFMPEG_RAW || dwMode == INSPECT_OWN_RAW) {
    const uint32_t r = BuildMediaHeader(pData, dwLen, &stHeader);
    if (r == VELTRA_OK) {
      PROXY_LOG(2, kTag, "[Media_Inspect_Stream success!]");
      return TakeInspectedHeader(stHeader);
    }
    if (r == VELTRA_E_NEED_MORE_DATA) return r;
  }
  if (dwMode == INSPECT_OWN_FFMPEG_RAW || dwMode == INSPECT_FFMPEG_RAW) {
    const uint32_t r = InspectStreamByFFmpeg();
    if (r == VELTRA_OK || r == VELTRA_E_SUPPORT) return r;
  }
  if (m_bAviFound) return VELTRA_E_SUPPORT;
  if (IsAviData(pData, dwLen)) return VELTRA_E_INSPECT;  // AVI is read from files only
  uint32_t dwCodec = 0;
  CodecInfoFast stInfo;
  std::memset(&stInfo, 0, sizeof(stInfo));
  const uint32_t r = Rawdata_Inspect_Stream(pData, dwLen, &dwCodec, &stInfo);
  if (r != 0) {
    PROXY_LOG(5, kTag, "[Rawdata_Inspect_Stream failed, errcode:%x]", r);
    return VELTRA_E_INSPECT;
  }
  PROXY_LOG(2, kTag, "[rawdata_Inspect_stream success!]");
  std::memcpy(stHeader.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  stHeader.wVersion = 0x0102;
  stHeader.wSystemFormat = SYSTEM_RAW;
  stHeader.wVideoCodec = static_cast<uint16_t>(dwCodec);
  if (dwCodec != VIDEO_H264 && dwCodec != VIDEO_H265) {
    PROXY_LOG(5, kTag, "[GetMediaInfo failed (rawdata), dwCodecType:0x%04x]", dwCodec);
    return VELTRA_E_SUPPORT;
  }
  return TakeInspectedHeader(stHeader);
}

void CTransformProxy::DropCollected() {
  std::vector<uint8_t>().swap(m_vecStreamInspect);
  m_dwInspectHeld = 0;
  m_dwInspectThreshold = kThresholdStep;
  m_bCollectPending = 0;
}

// Collects one call's data while the source is not yet recognised. *pdwTaken
// is the number of the call's bytes that went into the collection; the rest
// is fed after the collected data. VELTRA_OK with no managers built means
// "wait for more".
uint32_t CTransformProxy::CollectForInspect(uint8_t* pData, uint32_t dwDataLen, uint32_t* pdwTaken) {
  static const char kTag[] = "CTransformProxy::InputData";
  *pdwTaken = 0;
  // The buffer may already hold what the MP4 index estimate prepared.
  const uint32_t dwCap = InspectCapacity();
  if (m_vecStreamInspect.size() < dwCap) {
    try {
      m_vecStreamInspect.resize(dwCap);
    } catch (...) {
      Release();
      PROXY_LOG(5, kTag, "[Resource request failed]");
      return VELTRA_E_RESOURCE;
    }
  }
  uint32_t ret;
  if (uint64_t(m_dwInspectHeld) + dwDataLen > dwCap) {
    // The try runs on a full buffer: the free room is filled from this call
    // first, so a first call larger than the buffer is inspected too.
    const uint32_t dwRoom = m_dwInspectHeld < dwCap ? dwCap - m_dwInspectHeld : 0;
    std::memcpy(m_vecStreamInspect.data() + m_dwInspectHeld, pData, dwRoom);
    m_dwInspectHeld += dwRoom;
    *pdwTaken = dwRoom;
    ret = CreateHeadleByInspect();
    if (ret != VELTRA_OK) {
      m_dwInspectThreshold = kThresholdStep;
      m_dwInspectHeld = 0;
      *pdwTaken = 0;
      PROXY_LOG(5, kTag, "[CreateHeadleByInspect failed,errcode:%x]", ret);
      return ret;
    }
  } else {
    std::memcpy(m_vecStreamInspect.data() + m_dwInspectHeld, pData, dwDataLen);
    m_dwInspectHeld += dwDataLen;
    *pdwTaken = dwDataLen;
    if (m_stInspectConfig.enInspectMode == INSPECT_FFMPEG_RAW && m_dwInspectThreshold == kThresholdStep)
      m_dwInspectThreshold = kThresholdFFmpegOnly;
    if (m_dwInspectHeld < m_dwInspectThreshold) return VELTRA_OK;
    ret = CreateHeadleByInspect();
    if (ret == VELTRA_E_SUPPORT) return ret;
    if (ret != VELTRA_OK) {
      m_dwInspectThreshold += kThresholdStep;
      return VELTRA_OK;
    }
    PROXY_LOG(2, kTag, "[CreateHeadleByInspect success]");
  }
  m_bCollectPending = 1;
  ret = Init();
  if (ret != VELTRA_OK) {
    // Nothing half-built stays: the next data are collected afresh.
    m_nStatus = VL_STOP;
    Release();
    DropCollected();
  }
  return ret;
}

// The collected data, then what the call kept back, go to the demux side of
// whichever kind the inspection built.
uint32_t CTransformProxy::FeedCollected(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen, uint32_t dwTaken) {
  auto feed = [&](uint8_t* p, uint32_t n) {
    return m_pcFFDemux != nullptr ? m_pcFFDemux->InputData(dwType, p, n) : m_pcDemux->InputData(dwType, p, n);
  };
  uint32_t ret = feed(m_vecStreamInspect.data(), m_dwInspectHeld);
  if (ret == VELTRA_OK && dwTaken < dwDataLen) ret = feed(pData + dwTaken, dwDataLen - dwTaken);
  DropCollected();
  if (m_bCapacitySaved) EnableCapacity(m_dwSavedCapacity);
  m_bNeedInspect = 0;
  return ret;
}

uint32_t CTransformProxy::Init() {
  static const char kTag[] = "CTransformProxy::Init";
  uint32_t ret = InitSource(&m_stSrcRecord);
  if (ret != VELTRA_OK) return ret;
  SetHandle(m_hHandle);
  ret = ReplaySavedSettings(true);
  if (ret != VELTRA_OK) return ret;
  ret = Start(nullptr, m_pszDeferredTgtPath);
  if (ret != VELTRA_OK) PROXY_LOG(5, kTag, "[Start failed, errcode:%x]", ret);
  return ret;
}
