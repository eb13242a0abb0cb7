// Creation of the transform proxy: source analysis, acceptance of source and
// target, creation of the managers, release.
#include "TransformProxy.h"

#include "crypto/aes.h"
#include <cstring>
#include <new>

#include "CError.h"
#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "bitstream/byte_io.h"
#include "proxy_log.h"

namespace {

// A source record whose dwHeaderLen equals this value carries an FFmpegInspectInfo in pMediaHeader
// instead of a media header. InitSource, InitDemux's counterpart for FFmpeg and InitPack all
// depend on that distinction.
constexpr uint32_t kFFmpegInspectLen = 568;

// Compares exactly four bytes without looking for a terminator, so p must have at least four
// readable bytes.
bool HasMagic(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, 4) == 0; }

// An empty list matches nothing. The target rules use an empty list for "any", so their callers
// test the size before asking here.
bool InList(uint32_t v, std::initializer_list<uint32_t> list) {
  for (uint32_t x : list)
    if (x == v) return true;
  return false;
}

// What a target accepts: refused video fails the creation, refused audio is
// dropped from the target.
struct TargetRule {
  // Matched against the target after InitPack has applied its fallback from the enhanced types,
  // not against the type first asked for.
  uint32_t dwTarget;
  const char* szName;
  std::initializer_list<uint32_t> video;  // empty: any
  std::initializer_list<uint32_t> audio;  // empty: any
  bool bAudioRange;                       // audio list holds [lo, hi] pairs
  bool bKeepRefusedAudio;                 // FLV: logged but kept
};

// The table is static, so the returned pointer stays valid for the life of the process. Null only
// says that no rule exists: InitPack still accepts the targets on its own list of unrestricted
// types and refuses the rest.
const TargetRule* FindTargetRule(uint32_t dwTarget) {
  static const TargetRule kRules[] = {
      {4, "SYSTEM_RTP", {0, 1, 3, 4, 5, 6, 0x100},
       {0, 0, 0x1011, 0x1013, 0x2000, 0x2002, 0x3002, 0x3002, 0x7000, 0x7001, 0x7110, 0x7111,
        0x7221, 0x7221, 0x7231, 0x7231, 0x7260, 0x7262, 0x7290, 0x7290},
       true, false},
      {5, "SYSTEM_MPEG4", {1, 3, 5, 0x100}, {0, 0x2001, 0x7110, 0x7111}, false, false},
      {11, "SYSTEM_MPEG4", {1, 3, 5, 0x100}, {0, 0x2001, 0x7110, 0x7111}, false, false},
      {14, "SYSTEM_MPEG4", {1, 3, 5, 0x100}, {0, 0x2001, 0x7110, 0x7111}, false, false},
      {6, "SYSTEM_ASF", {0x100}, {0, 0x7110, 0x7111, 0x7221}, false, false},
      {7, "SYSTEM_AVI", {1, 3, 4, 5, 0x100}, {0, 0x2001, 0x7110, 0x7111}, false, false},
      {10, "SYSTEM_FLV", {0, 1, 5, 0x100}, {0, 0x2001}, false, true},
      {12, "SYSTEM_MPEG4_FRAG", {1, 3, 5, 0x100}, {0, 0x2001}, false, false},
      {13, "TRANS_SYSTEM_RTMP", {1, 5, 0x100}, {0, 0x2001, 0x7110, 0x7111}, false, false},
      {21, "TRANS_SYSTEM_RTMP_ENHANCED", {5}, {}, false, false},
      {22, "TRANS_SYSTEM_FLV_ENHANCED", {5}, {}, false, false},
  };
  for (const TargetRule& r : kRules)
    if (r.dwTarget == dwTarget) return &r;
  return nullptr;
}

// For a range rule the list is read two entries at a time. With target 4, audio 0x2001 falls
// inside the pair 0x2000 to 0x2002 and is accepted, while 0x7232 lies above 0x7231 and below
// 0x7260 and is refused. A range list needs an even number of entries, since a last entry without
// a partner is skipped.
bool AudioAccepted(const TargetRule& rule, uint32_t a) {
  if (rule.audio.size() == 0) return true;
  if (!rule.bAudioRange) return InList(a, rule.audio);
  const uint32_t* v = rule.audio.begin();
  for (size_t i = 0; i + 1 < rule.audio.size(); i += 2)
    if (a >= v[i] && a <= v[i + 1]) return true;
  return false;
}

}  // namespace

CTransformProxy::CTransformProxy() {
  // No path is kept for a deferred start until Start gives one.
  m_pszDeferredTgtPath = nullptr;
}

CTransformProxy::~CTransformProxy() {
  // Stop comes before Release because Release deletes the managers that a run works with.
  Stop();
  Release();
  // The keys are wiped through SecureZero because a compiler may drop a plain memset on memory
  // that is about to cease to exist.
  vt::SecureZero(m_abyDecryptKey, sizeof(m_abyDecryptKey));
  vt::SecureZero(m_abyEncryptKey, sizeof(m_abyEncryptKey));
}

// Managers that do not exist yet are skipped, so the handle reaches only those present at the time
// of the call. The mux side comes first because the name buffer handed to it is passed on to the
// demux side afterwards.
void CTransformProxy::SetHandle(void* hHandle) {
  m_hHandle = hHandle;
  m_cRewrite.SetLog(&m_stLogSettings, hHandle);
  uint8_t abyName[1123 + sizeof(void*)] = {0};
  if (m_pcPack != nullptr) m_pcPack->BlindHandle(hHandle, nullptr, abyName);
  if (m_pcDemux != nullptr) {
    m_pcDemux->OpenDumpFiles(hHandle, nullptr);
    m_pcDemux->AddPackDumpName(reinterpret_cast<char*>(abyName));
  }
  if (m_pcFFDemux != nullptr) m_pcFFDemux->OpenDumpFiles(hHandle, nullptr);
}

uint32_t CTransformProxy::Create(TransInfo* pstTransInfo) {
  static const char kTag[] = "CTransformProxy::Create";
  if (pstTransInfo == nullptr) {
    PROXY_LOG(5, kTag, "[pstTransInf Null,VELTRA_E_PARA]");
    return VELTRA_E_PARA;
  }
  const uint32_t dwTarget = pstTransInfo->enTgtType;
  // Passing this range check does not make a target supported. Type 16, for example, gets through
  // here, but InitPack finds neither a rule nor an unrestricted entry for it and answers
  // VELTRA_E_SUPPORT.
  if (dwTarget >= 24 && dwTarget != SYSTEM_RTPJT && dwTarget != SYSTEM_DHAV) {
    PROXY_LOG(5, kTag, "[Invalid target type: 0x%04x]", dwTarget);
    return VELTRA_E_PARA;
  }
  // Up to 5 is accepted; 6 already fails. Other target types ignore the field here.
  if (dwTarget == TRANS_SYSTEM_RTMP && pstTransInfo->dwRtmpAggregate > 5) {
    PROXY_LOG(5, kTag, "[Unsupport rtmp Aggregate num: %u]", pstTransInfo->dwRtmpAggregate);
    return VELTRA_E_SUPPORT;
  }
  m_enTgtType = dwTarget;
  // Placed after the parameter checks, so a call refused by them leaves earlier managers in place,
  // and before the analysis, so no manager of a former source survives into the new one.
  Release();
  uint32_t ret = AnalyzeSrcInfo(pstTransInfo);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[AnalyzeSrcInfo failed, errcode:%x]", ret);
    Release();
    return ret;
  }
  // Success on this path does not mean that managers exist. The record is kept by value, but its
  // pMediaHeader is still the caller's pointer.
  if (m_bNeedInspect) {
    m_stSrcRecord = *pstTransInfo;
    PROXY_LOG(2, kTag, "[UnHeader detect create!!!]");
    return VELTRA_OK;
  }
  ret = InitSource(pstTransInfo);
  // InitSource may fail with one manager already built; releasing here leaves either a complete
  // pair or nothing.
  if (ret != VELTRA_OK) Release();
  return ret;
}

uint32_t CTransformProxy::AnalyzeSrcInfo(const TransInfo* pstTransInfo) {
  static const char kTag[] = "CTransformProxy::AnalyzeSrcInfo";
  // A missing header or one of another length is not an error: it marks the source for later
  // recognition, and the header copy and source fields keep their values.
  if (pstTransInfo->pMediaHeader == nullptr || pstTransInfo->dwHeaderLen != VELTRA_MEDIA_HEADER_LEN) {
    m_bNeedInspect = 1;
    return VELTRA_OK;
  }
  const uint8_t* h = pstTransInfo->pMediaHeader;
  std::memcpy(m_abyHeaderCopy, h, VELTRA_MEDIA_HEADER_LEN);
  // For the two older layouts the magic alone decides system format and video codec. Clearing
  // m_bIsMediaHeader tells InitSource, InitDemux and InitPack to convert the copy with
  // FileHeaderToMediaInfo before reading it as a MediaInfoHeader.
  if (HasMagic(h, VELTRA_OLD_HEADER_MAGIC_4QVZ)) {
    m_dwSrcSystemFormat = SYSTEM_ZAV;
    m_dwSrcVideoCodec = VIDEO_H264;
    m_bIsMediaHeader = 0;
  } else if (HasMagic(h, VELTRA_OLD_HEADER_MAGIC_4MSQ)) {
    m_dwSrcSystemFormat = SYSTEM_ZAV;
    m_dwSrcVideoCodec = VIDEO_MPEG4;
    m_bIsMediaHeader = 0;
  } else if (HasMagic(h, VELTRA_MEDIA_HEADER_MAGIC)) {
    // Only this layout states its formats itself: little-endian 16-bit values at offsets 8
    // (system) and 10 (video).
    m_dwSrcSystemFormat = vt::LoadLE16(h + 8);
    m_dwSrcVideoCodec = vt::LoadLE16(h + 10);
    m_bIsMediaHeader = 1;
  } else {
    PROXY_LOG(5, kTag, "[AnalyzeSrcInfo failed, media_fourcc err, errcode:%x]", VELTRA_E_PARA);
    return VELTRA_E_PARA;
  }
  return VELTRA_OK;
}

// The type argument and the type inside the record must agree. A known type that contradicts the
// record gets VELTRA_E_SUPPORT without a log line, an unknown one is logged as well.
uint32_t CTransformProxy::CreateEx(uint32_t dwType, SessionInfo* pstSessionInfo) {
  static const char kTag[] = "CTransformProxy::Create";
  if (pstSessionInfo == nullptr) {
    PROXY_LOG(5, kTag, "[pstSessInf Null,VELTRA_E_PARA]");
    return VELTRA_E_PARA;
  }
  if (dwType == SESSION_SDP && pstSessionInfo->dwSessionType == SESSION_SDP) {
    m_bSdpExpected = 0;
    m_enTgtType = pstSessionInfo->enTgtType;
    return SDPCreate(reinterpret_cast<const char*>(pstSessionInfo->pData), pstSessionInfo->dwDataLen,
                     pstSessionInfo->dwTgtPacketSize);
  }
  if (dwType == SESSION_MEDIA_HEADER && pstSessionInfo->dwSessionType == SESSION_MEDIA_HEADER) {
    TransInfo stInfo{};
    stInfo.pMediaHeader = pstSessionInfo->pData;
    stInfo.dwHeaderLen = pstSessionInfo->dwDataLen;
    stInfo.enTgtType = pstSessionInfo->enTgtType;
    stInfo.dwTgtPacketSize = pstSessionInfo->dwTgtPacketSize;
    m_enTgtType = stInfo.enTgtType;
    if (stInfo.pMediaHeader != nullptr && stInfo.dwHeaderLen != 0)
      VL_HeaderInfo(stInfo.pMediaHeader, stInfo.dwHeaderLen);
    // A null header is let through on purpose of the interface: Create then defers to recognition
    // instead of failing.
    return Create(&stInfo);
  }
  if (dwType == SESSION_SDP || dwType == SESSION_MEDIA_HEADER) return VELTRA_E_SUPPORT;
  PROXY_LOG(5, kTag, "[Type unsupported, session protocol type is not supported!]");
  return VELTRA_E_SUPPORT;
}

uint32_t CTransformProxy::SDPCreate(const char* pszText, uint32_t dwLen, uint32_t dwPacketSize) {
  static const char kTag[] = "CTransformProxy::SDPCreate";
  if (pszText == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  // The text need not be terminated: it is logged and read by its length.
  const int nShown = dwLen > 0x7FFFFFFFu ? 0x7FFFFFFF : int(dwLen);
  PROXY_LOG(2, kTag, "[SDP info is:\n%.*s]", nShown, pszText);
  // Cleared before parsing, so that neither tracks nor header bytes of an earlier SDP can be
  // picked up by the checks below.
  std::memset(&m_stSdpSession, 0, sizeof(m_stSdpSession));
  sdp_parse(pszText, int32_t(nShown), &m_stSdpSession);
  uint8_t h[VELTRA_MEDIA_HEADER_LEN] = {'I', 'M', 'V', 'Z'};
  vt::StoreLE16(h + 4, 0x0102);
  vt::StoreLE16(h + 8, SYSTEM_RTP);
  // A complete media header carried in the SDP wins and replaces the defaults set above, the
  // system format included. Only without one is the header put together from the tracks.
  if (std::memcmp(m_stSdpSession.byMediaHeader, "IMVZ", 4) == 0) {
    std::memcpy(h, m_stSdpSession.byMediaHeader, sizeof(h));
  } else {
    // At most three tracks are read. When two of them have the same kind, the later one overwrites
    // the fields of the earlier one, and byte 25 ends with the mark of the last track read.
    for (uint32_t i = 0; i < m_stSdpSession.nTrackCount && i < 3; ++i) {
      const SdpTrackInfo& t = m_stSdpSession.track_info[i];
      if (t.nKind == 2) {
        vt::StoreLE16(h + 12, uint16_t(t.nCodec));
        h[15] = 16;
        vt::StoreLE32(h + 16, t.nClockRate);
        h[14] = uint8_t(t.nChannels);
      } else if (t.nKind == 1) {
        vt::StoreLE16(h + 10, uint16_t(t.nCodec));
      }
      h[25] = uint8_t(t.nCameraMark);
    }
  }
  // The header moves into a member because the record that points to it is kept after this
  // function returns. InitPack may also write to it through the record when it drops the audio.
  std::memcpy(m_abySdpHeader, h, sizeof(h));
  VL_HeaderInfo(m_abySdpHeader, VELTRA_MEDIA_HEADER_LEN);
  TransInfo stInfo{};
  stInfo.pMediaHeader = m_abySdpHeader;
  stInfo.dwHeaderLen = VELTRA_MEDIA_HEADER_LEN;
  stInfo.enTgtType = m_enTgtType;
  stInfo.dwTgtPacketSize = dwPacketSize;
  const uint32_t ret = Create(&stInfo);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[SDPCreate error!!!]");
    return ret;
  }
  m_stSdpText = SdpTextRecord{0, uint32_t(nShown), pszText};
  m_stSdpSession.pSdpText = &m_stSdpText;
  // The session can be handed over only now, since Create deletes the old managers and builds new
  // ones.
  if (m_pcDemux != nullptr) m_pcDemux->SetRTPSessionInfo(&m_stSdpSession);
  if (m_pcPack != nullptr) m_pcPack->SetRTPSessionInfo(&m_stSdpSession);
  // Saved after Create, so it holds the target type that InitPack settled on: a request for 21
  // with a video codec other than H.265 is recorded as 13.
  m_stSrcRecord = stInfo;
  return VELTRA_OK;
}

// Builds the demux side, then the mux side, then links them. On failure it leaves what was already
// built for the caller to release, as Create does.
uint32_t CTransformProxy::InitSource(TransInfo* pstRecord) {
  static const char kTag[] = "CTransformProxy::InitSource";
  if (pstRecord == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  uint32_t ret;
  if (pstRecord->dwHeaderLen == kFFmpegInspectLen) {
    ret = InitFFmpegDemux(pstRecord);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[InitFFDemux failed, errcode:%x]", ret);
      return ret;
    }
  } else {
    ret = InitDemux(pstRecord);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[InitDemux failed, errcode:%x]", ret);
      return ret;
    }
  }
  ret = InitPack(pstRecord);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[InitPack failed, errcode:%x]", ret);
    return ret;
  }
  // Has to follow InitPack, which may have cleared the audio codec of the source header because
  // the target refuses it.
  TakeSourceAudio();
  // DHAV frames carry a 16-bit millisecond clock: the library's own rewrite
  // makes it continuous.
  if (m_dwSrcSystemFormat == SYSTEM_DHAV && m_pcPack != nullptr) RegisterOwnRewrite(kTag);
  if (m_pcDemux == nullptr && m_pcFFDemux == nullptr) {
    PROXY_LOG(5, kTag, "[Connect failed, errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  // The link is set last because InitPack deletes and recreates the mux manager; a pointer handed
  // over earlier would be stale. Release cuts the link again before it deletes anything.
  if (m_pcDemux != nullptr) m_pcDemux->SetMuxManager(m_pcPack);
  if (m_pcFFDemux != nullptr) m_pcFFDemux->SetMuxManager(m_pcPack);

  std::memset(&m_stErrDetail, 0, sizeof(m_stErrDetail));
  MediaInfoHeader stHeader{};
  std::memcpy(&stHeader, m_abyHeaderCopy, sizeof(stHeader));
  if (pstRecord->dwHeaderLen == kFFmpegInspectLen) stHeader = FFmpegMediaHeader(m_stFFInspect);
  else if (m_bIsMediaHeader == 0) FileHeaderToMediaInfo(m_abyHeaderCopy, &stHeader);
  // Filled in after InitPack, so the target is the one left after any fallback, and audio dropped
  // from a media header shows as 0.
  m_stErrDetail.wSrcSystemFormat = stHeader.wSystemFormat;
  m_stErrDetail.wSrcVideoCodec = stHeader.wVideoCodec;
  m_stErrDetail.wSrcAudioCodec = stHeader.wAudioCodec;
  m_stErrDetail.wTgtSystemFormat = static_cast<uint16_t>(pstRecord->enTgtType);
  return VELTRA_OK;
}

// Checks the pair of system format and video codec before creating a manager, so a refused source
// costs no allocation. If the manager's own InitDemux fails, the object stays in m_pcDemux until
// the caller releases it.
uint32_t CTransformProxy::InitDemux(TransInfo* pstRecord) {
  static const char kTag[] = "CTransformProxy::InitDemux";
  ReleaseDemux();
  MediaInfoHeader stHeader{};
  std::memcpy(&stHeader, m_abyHeaderCopy, sizeof(stHeader));
  if (m_bIsMediaHeader == 0) FileHeaderToMediaInfo(m_abyHeaderCopy, &stHeader);
  uint32_t dwSource = m_dwSrcSystemFormat;
  // Folded only in the local variable, to share the FLV check; m_dwSrcSystemFormat keeps the
  // enhanced type.
  if (dwSource == TRANS_SYSTEM_FLV_ENHANCED) dwSource = SYSTEM_FLV;
  const uint32_t v = m_dwSrcVideoCodec;

  bool bAccepted;
  bool bLogVideo = false;
  bool bLogSource = false;
  if (dwSource == SYSTEM_RAW) {
    bAccepted = InList(v, {2, 3, 4, 5, 0x100});
    bLogVideo = !bAccepted;
  } else if (dwSource == SYSTEM_FLV) {
    bAccepted = InList(v, {0, 5, 0x100});
    bLogVideo = !bAccepted;
  } else if ((dwSource >= 1 && dwSource <= 7) || (dwSource >= 11 && dwSource <= 14) ||
             dwSource == 16 || dwSource == 17 || dwSource == SYSTEM_RTPJT ||
             dwSource == SYSTEM_DHAV) {
    // These containers take any video codec except IYUV. That refusal has no line of its own here,
    // but InitSource logs the returned code.
    bAccepted = v != VIDEO_IYUV;
  } else {
    bAccepted = false;
    bLogSource = true;
  }
  if (!bAccepted) {
    if (bLogVideo)
      PROXY_LOG(5, kTag, "[Type unsupported , Video encode type is not supported, errcode:%x]",
                VELTRA_E_SUPPORT);
    if (bLogSource)
      PROXY_LOG(5, kTag, "[Type unsupported , Source system type is not supported, errcode:%x]",
                VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }

  m_pcDemux = new (std::nothrow) CDMXManager();
  if (m_pcDemux == nullptr) {
    ReleaseDemux();
    PROXY_LOG(5, kTag, "[Resource request failed, errcode:%x]", VELTRA_E_RESOURCE);
    return VELTRA_E_RESOURCE;
  }
  m_pcDemux->Config(&m_stConfig);
  MediaInfoHeader stCopy{};
  std::memcpy(&stCopy, m_abyHeaderCopy, sizeof(stCopy));
  uint32_t ret = m_pcDemux->InitDemux(&stCopy, pstRecord);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[Demux Init failed, errcode:%x]", ret);
    return ret;
  }
  m_pcDemux->Config(&m_stConfig);
  return VELTRA_OK;
}

uint32_t CTransformProxy::InitFFmpegDemux(TransInfo* pstRecord) {
  static const char kTag[] = "CTransformProxy::InitFFmpegDemux";
  // Removes a manager of either kind, which keeps the rule that m_pcDemux and m_pcFFDemux are
  // never both set.
  ReleaseDemux();
  // The record is the proxy's own inspection result, kept for the manager.
  if (pstRecord->pMediaHeader != reinterpret_cast<uint8_t*>(&m_stFFInspect))
    std::memcpy(&m_stFFInspect, pstRecord->pMediaHeader, sizeof(m_stFFInspect));
  m_pcFFDemux = new (std::nothrow) CFFmpegDMXManager();
  if (m_pcFFDemux == nullptr) {
    PROXY_LOG(5, kTag, "[Resource request failed, errcode:%x]", VELTRA_E_RESOURCE);
    return VELTRA_E_RESOURCE;
  }
  const uint32_t ret = m_pcFFDemux->Init(&m_stFFInspect, pstRecord, m_szFFmpegLibDir);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[FFDemux Init failed, errcode:%x]", ret);
    return ret;
  }
  return VELTRA_OK;
}

// Describes the first video and first audio stream only and reports the source as SYSTEM_RAW, so
// the target rules can be applied to an FFmpeg source like any other.
MediaInfoHeader CTransformProxy::FFmpegMediaHeader(const FFmpegInspectInfo& stInfo) {
  MediaInfoHeader stHeader{};
  std::memcpy(stHeader.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  stHeader.wSystemFormat = SYSTEM_RAW;
  stHeader.wVideoCodec = FFmpegVideoCodecType(stInfo.stVideo[0].dwCodecId);
  stHeader.wAudioCodec = FFmpegAudioCodecType(stInfo.stAudio[0].dwCodecId);
  return stHeader;
}

uint32_t CTransformProxy::FileHeaderToMediaInfo(const uint8_t* pOldHeader, MediaInfoHeader* pstOut) {
  if (pOldHeader == nullptr || pstOut == nullptr) return VELTRA_E_PARA;
  // Whatever is not 4QVZ is treated as the MPEG-4 variant, so the caller must have checked the
  // magic, as AnalyzeSrcInfo does. The output is zeroed before the input is read, hence the two
  // must not overlap.
  const bool b4QVZ = HasMagic(pOldHeader, VELTRA_OLD_HEADER_MAGIC_4QVZ);
  std::memset(pstOut, 0, sizeof(*pstOut));
  std::memcpy(pstOut->byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4);
  pstOut->wSystemFormat = SYSTEM_ZAV;
  pstOut->wVideoCodec = b4QVZ ? VIDEO_ZAV264 : VIDEO_MPEG4;
  pstOut->wAudioCodec = vt::LoadLE16(pOldHeader + VELTRA_OLD_HEADER_OFF_AUDIO_CODEC);
  pstOut->byAudioChannels = pOldHeader[VELTRA_OLD_HEADER_OFF_CHANNELS];
  pstOut->byAudioBitsPerSample = pOldHeader[VELTRA_OLD_HEADER_OFF_BITS];
  pstOut->dwAudioSampleRate = vt::LoadLE32(pOldHeader + VELTRA_OLD_HEADER_OFF_SAMPLE_RATE);
  if (b4QVZ && pstOut->wAudioCodec == AUDIO_CODEC_1011) {
    pstOut->dwAudioBitRate = 16000;
  } else {
    // The product is formed in 64 bits, as three header fields can exceed 32: 16 bits, 2 channels
    // and 44100 Hz give 1411200, while extreme values are capped at UINT32_MAX instead of
    // wrapping.
    const uint64_t rate = uint64_t(pstOut->byAudioBitsPerSample) * pstOut->byAudioChannels *
                          pstOut->dwAudioSampleRate;
    pstOut->dwAudioBitRate = rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
  }
  return VELTRA_OK;
}

uint32_t CTransformProxy::InitPack(TransInfo* pstRecord) {
  static const char kTag[] = "CTransformProxy::InitPack";
  // Cleared first, so every refusal below leaves no mux manager behind.
  delete m_pcPack;
  m_pcPack = nullptr;

  // The header the target is checked against: an older stream header is
  // converted first, so its codecs are read where that layout has them and
  // the caller's bytes are never rewritten.
  MediaInfoHeader stHeader{};
  std::memcpy(&stHeader, m_abyHeaderCopy, sizeof(stHeader));
  const bool bFFmpeg = pstRecord->dwHeaderLen == kFFmpegInspectLen;
  if (bFFmpeg) {
    stHeader = FFmpegMediaHeader(m_stFFInspect);
  } else if (m_bIsMediaHeader == 0) {
    uint32_t ret = FileHeaderToMediaInfo(m_abyHeaderCopy, &stHeader);
    if (ret != VELTRA_OK) {
      PROXY_LOG(5, kTag, "[FileHeaderToMediaInfo failed,errcode:%x]", ret);
      return ret;
    }
  }
  const uint32_t v = stHeader.wVideoCodec;
  // A reference, so the fallback below also changes the caller's record. Target 21 with video
  // 0x100 becomes 13, whose rule accepts that codec; target 22 becomes 10 in the same way.
  uint32_t& target = pstRecord->enTgtType;
  if (target == TRANS_SYSTEM_RTMP_ENHANCED && v != VIDEO_H265) target = TRANS_SYSTEM_RTMP;
  if (target == TRANS_SYSTEM_FLV_ENHANCED && v != VIDEO_H265) target = SYSTEM_FLV;
  m_enTgtType = target;

  if (target == SYSTEM_ZAV) {
    PROXY_LOG(5, kTag, "[InitPack failed,unsupported enTgtType:%x, errcode:%x]", target,
              VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  // A WAV file carries PCM or G.711 and nothing else: any other audio is
  // refused here, once, rather than frame by frame.
  if (target == SYSTEM_WAV && !InList(stHeader.wAudioCodec, {0, AUDIO_CODEC_7000, AUDIO_PCM, AUDIO_G711U, AUDIO_G711A})) {
    PROXY_LOG(5, kTag, "[Type unsupported, SYSTEM_WAV audio type is not supported!audio_format:%x]",
              stHeader.wAudioCodec);
    return VELTRA_E_SUPPORT;
  }
  // These targets have no entry in the rule table and take any video and, apart from the WAV check
  // above, any audio. A target that is neither here nor in the table is refused.
  const bool bAny = InList(target, {0, 2, 3, 8, 9, 15});
  const TargetRule* rule = FindTargetRule(target);
  if (!bAny && rule == nullptr) {
    PROXY_LOG(5, kTag, "[Type unsupported , Target type is not supported!enTgtType:%x]", target);
    return VELTRA_E_SUPPORT;
  }
  if (rule != nullptr) {
    if (rule->video.size() != 0 && !InList(v, rule->video)) {
      PROXY_LOG(5, kTag, "[Type unsupported, %s video type is not supported!video_format:%x]",
                rule->szName, v);
      return VELTRA_E_SUPPORT;
    }
    const uint32_t a = stHeader.wAudioCodec;
    if (!AudioAccepted(*rule, a)) {
      PROXY_LOG(5, kTag, "[Type unsupported, %s audio type is not supported!audio_format:%x]",
                rule->szName, a);
      // Unlike refused video, refused audio never fails the creation. For target 13, audio 0x2002
      // is not listed and is set to 0, whereas target 10 logs it and passes it on.
      if (!rule->bKeepRefusedAudio) {
        // The audio is left out of the target.
        stHeader.wAudioCodec = 0;
        if (bFFmpeg) {
          // The mux side reads the audio of the inspection record.
          m_stFFInspect.stAudio[0].dwCodecId = 0;
        } else if (m_bIsMediaHeader) {
          // The kept copy and the header behind the record are cleared together, so later readers
          // of either see the same audio. The memory behind pMediaHeader must therefore be
          // writable. An older header is left as it is, since only its local conversion was
          // changed.
          reinterpret_cast<MediaInfoHeader*>(m_abyHeaderCopy)->wAudioCodec = 0;
          if (pstRecord->pMediaHeader != nullptr && pstRecord->dwHeaderLen == VELTRA_MEDIA_HEADER_LEN)
            vt::StoreLE16(pstRecord->pMediaHeader + 12, 0);
        }
      }
    }
  }

  // The manager receives the address of a member of this proxy, so it must not outlive the proxy.
  m_pcPack = new (std::nothrow) CMXManager(&m_stCurrentTime);
  if (m_pcPack == nullptr) {
    PROXY_LOG(5, kTag, "[Resource request failed\n]");
    return VELTRA_E_RESOURCE;
  }
  m_pcPack->Config(&m_stConfig);
  // For sources other than FFmpeg this points to a local variable, valid only until this function
  // returns.
  const uint8_t* pPackHeader = bFFmpeg ? reinterpret_cast<const uint8_t*>(&m_stFFInspect)
                                       : reinterpret_cast<const uint8_t*>(&stHeader);
  uint32_t ret = m_pcPack->InitPack(pPackHeader, pstRecord);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[InitPack failed,errcode:%x]", ret);
    return ret;
  }
  // The configuration is applied again once InitPack has succeeded, and only the result of this
  // second call is checked.
  ret = m_pcPack->Config(&m_stConfig);
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[InitPack EnableCapacity failed,errcode:%x]", ret);
    return ret;
  }
  return VELTRA_OK;
}

// Replaces any earlier error object. After a failure m_pcError is null, never an object whose Init
// did not succeed.
uint32_t CTransformProxy::InitError() {
  static const char kTag[] = "CTransformProxy::InitError";
  delete m_pcError;
  m_pcError = new (std::nothrow) CError();
  if (m_pcError == nullptr) return VELTRA_E_RESOURCE;
  uint32_t ret = m_pcError->Init();
  if (ret != 0) {
    PROXY_LOG(5, kTag, "[InitError failed, errcode:%x]", ret);
    delete m_pcError;
    m_pcError = nullptr;
    return ret;
  }
  return VELTRA_OK;
}

void CTransformProxy::ReleaseDemux() {
  static const char kTag[] = "CTransformProxy::ReleaseDemux";
  if (m_pcDemux != nullptr) {
    delete m_pcDemux;
    m_pcDemux = nullptr;
    PROXY_LOG(3, kTag, "[parser pointer release!]");
  }
  if (m_pcFFDemux != nullptr) {
    delete m_pcFFDemux;
    m_pcFFDemux = nullptr;
    PROXY_LOG(3, kTag, "[parser pointer release!]");
  }
}

// Only the managers and the error object go; configuration, callbacks, keys and source description
// stay for the next creation. Pointers are reset to null, so repeated calls do no harm.
void CTransformProxy::Release() {
  // The demux side must let go of the mux manager before either is deleted, so that it holds no
  // pointer to a destroyed object.
  if (m_pcDemux != nullptr) m_pcDemux->SetMuxManager(nullptr);
  if (m_pcFFDemux != nullptr) m_pcFFDemux->SetMuxManager(nullptr);
  ReleaseDemux();
  delete m_pcPack;
  m_pcPack = nullptr;
  delete m_pcError;
  m_pcError = nullptr;
  // Lines still buffered reach the log file now.
  LogState* log = VL_GetLogState();
  // The test of the file pointer and the flush share one hold of the log lock, so no other holder
  // of it can close the file in between.
  ZV_EnterCriticalSection(VL_GetLogLock());
  if (log->pLogFile != nullptr) fflush(log->pLogFile);
  ZV_LeaveCriticalSection(VL_GetLogLock());
}
