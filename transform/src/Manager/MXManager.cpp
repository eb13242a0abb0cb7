// CMXManager: construction, IMux set-up and the setters.
#include "MXManager.h"

#include <cstdlib>
#include "crypto/aes.h"
#include <cstring>

#include "ffmpeg_inspect.h"
#include "mx_log.h"

namespace {

// Inspection result of the FFmpeg road, in place of a media header.
constexpr uint32_t kFfmpegInspectLen = 568;
// The inspection record is read by byte offset. Eight video entries of 28 bytes start at 136, so
// the audio entries begin at 136 + 224 = 360.
constexpr size_t kFfmpegVideoOff = 136;
constexpr size_t kFfmpegAudioOff = kFfmpegVideoOff + 8 * 28;

// Puts the value together byte by byte, so it works at any alignment and on any host byte order:
// 1B 00 00 00 gives 27.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}


}  // namespace

// pstOwnerTime is borrowed, not owned, and must outlive the manager. ResetMembers gives the arrays
// and records without initialisers their first values.
CMXManager::CMXManager(GlobalTime* pstOwnerTime) : m_pstOwnerTime(pstOwnerTime) {
  m_pcCustomList = new VL_ArrayList(2);
  ResetMembers();
}

CMXManager::CMXManager() : CMXManager(nullptr) {}

// Work is stopped and the pack released while the members they may use are still there; the custom
// list goes last, after FiniCustomStream.
CMXManager::~CMXManager() {
  Stop();
  ReleasePack();
  // The key is wiped explicitly: a plain memset on an object about to end may be dropped by the
  // compiler as a dead store.
  vt::SecureZero(m_byKey, sizeof(m_byKey));
  std::free(m_pFrameCopy);
  std::free(m_pJoin);
  FiniCustomStream();
  delete m_pcCustomList;
}

// Overwrites handles, files and buffer pointers without closing or freeing them, so it may run
// only while none is held, as in the constructor. The owner's time pointer, the custom list, the
// frame copy, the join buffer and the private store are left alone.
void CMXManager::ResetMembers() {
  std::memset(&m_stOutHeader, 0, sizeof(m_stOutHeader));
  std::memset(&m_stSrcHeader, 0, sizeof(m_stSrcHeader));
  m_dwPackSize = 0;
  m_dwRtmpAggregate = m_dwRtmpPara1 = m_dwRtmpPara2 = 0;
  m_pHandle = nullptr;
  m_hImux = nullptr;
  m_hTargetFile = nullptr;
  m_nStatus = VL_STOP;
  std::memset(m_szTargetPath, 0, sizeof(m_szTargetPath));
  m_hTempFile = nullptr;
  std::memset(m_szTempPath, 0, sizeof(m_szTempPath));
  m_pCopyBuf = nullptr;
  m_hDumpFile = nullptr;
  m_bFileError = false;
  {
    // Path and flag are cleared under one lock, so whoever takes it cannot find the flag set
    // beside an emptied path.
    std::lock_guard<std::mutex> lock(m_mtxSwitch);
    std::memset(m_szSwitchPath, 0, sizeof(m_szSwitchPath));
    m_bSwitch = false;
  }
  m_bRenumber = false;
  m_dwNextFrameNum = 0;
  m_bTimeOffset = false;
  m_dwTimeOffset = 0;
  m_bTimeFactor = false;
  m_fTimeFactor = 1.0f;
  std::memset(&m_stGlobalTime, 0, sizeof(m_stGlobalTime));
  m_bGlbTimeFirst = m_bExistGlbTime = m_bGlbTimeModified = false;
  m_dwLastVideoTs = 0;
  m_dwLastAudioTs = 0xFFFF;
  m_dwLastPrivTs = 0xFFFF;
  m_bFirstAudio = m_bFirstPriv = true;
  std::memset(&m_stPara, 0, sizeof(m_stPara));
  std::memset(&m_stExtra, 0, sizeof(m_stExtra));
  std::memset(m_wCrop, 0, sizeof(m_wCrop));
  vt::SecureZero(m_byKey, sizeof(m_byKey));
  m_bKeySet = false;
  m_dwKeyBits = m_dwKeyBytes = m_dwKeyType = 0;
  m_bDecryptKeySet = false;
  m_dwVerdict = MX_VERDICT_NONE;
  m_bCameraMark = false;
  m_dwOutputMethod = OUTPUT_METHOD_NONE;
  m_pfOutput = nullptr;
  m_pOutputUser = nullptr;
  m_pfPlain = nullptr;
  m_dwPlainUser = 0;
  m_pfDetail = nullptr;
  m_pDetailUser = nullptr;
  m_pfPackInfo = nullptr;
  m_pPackInfoUser = nullptr;
  std::memset(&m_stPackInfo, 0, sizeof(m_stPackInfo));
  m_pfModifyTime = nullptr;
  m_pModifyTimeUser = nullptr;
  m_cErrDetail.Set(nullptr, nullptr, nullptr);
  m_bAudioDrop = m_bSeekMark = m_bFlvHeaderSent = m_bFmp4InitSent = false;
  m_bRawHeaderSent = m_bFirstIFrame = false;
  m_dwBCount = 0;
  std::memset(&m_stConfig, 0, sizeof(m_stConfig));
  std::memset(&m_stAudioOverride, 0, sizeof(m_stAudioOverride));
  std::memset(&m_stLogSettings, 0, sizeof(m_stLogSettings));
}

// Targets 1 to 15 have the same number in IMux; only the two enhanced ones are translated. 0 means
// that there is no such target.
uint32_t CMXManager::ToMuxTarget(uint32_t dwTarget) {
  if (dwTarget >= 1 && dwTarget <= 15) return dwTarget;
  if (dwTarget == TRANS_SYSTEM_RTMP_ENHANCED) return IMUX_TARGET_RTMP_ENHANCED;
  if (dwTarget == TRANS_SYSTEM_FLV_ENHANCED) return IMUX_TARGET_FLV_ENHANCED;
  return 0;
}

// A size out of range is replaced by the target's default, not refused: 600 becomes 5120 for PS
// but stays 600 for RTP, whose lower bound is 512. Raw and unsupported targets leave m_dwPackSize
// as it was.
uint32_t CMXManager::CheckPackSize(uint32_t dwTarget, uint32_t dwSize) {
  // Bounds compared as signed values, but for 10, 14 and 22.
  const int32_t nSize = static_cast<int32_t>(dwSize);
  // Sizes from 0x80000000 up turn negative here, fall below the lower bound and so get the
  // default.
  auto within = [nSize](int32_t lo, int32_t hi) { return nSize >= lo && nSize <= hi; };
  switch (dwTarget) {
    case SYSTEM_RAW:
      return 0;
    case SYSTEM_PS: case SYSTEM_TS: case SYSTEM_PS_ALT: case SYSTEM_TS_FRAME: case SYSTEM_WAV:
      m_dwPackSize = within(1024, 8192) ? dwSize : 5120;
      return 0;
    case SYSTEM_RTP:
      m_dwPackSize = within(512, 8192) ? dwSize : 5120;
      return 0;
    case SYSTEM_MPEG4: case SYSTEM_MPEG4_FRONT_INDEX: case SYSTEM_MPEG4_FRAG:
      // Taken as given, 0 included.
      m_dwPackSize = dwSize;
      return 0;
    case SYSTEM_ASF:
      m_dwPackSize = within(1024, 8192) ? dwSize : 4096;
      return 0;
    case SYSTEM_AVI:
      m_dwPackSize = within(10240, 0x300000) ? dwSize : 0x100000;
      return 0;
    case SYSTEM_FLV: case TRANS_SYSTEM_FLV_ENHANCED:
      // Only capped, at 8 MiB; there is no lower bound, so 0 stays 0.
      m_dwPackSize = dwSize > 0x800000u ? 0x800000u : dwSize;
      return 0;
    case TRANS_SYSTEM_RTMP: case TRANS_SYSTEM_RTMP_ENHANCED:
      m_dwPackSize = within(128, 0x10000) ? dwSize : 4096;
      return 0;
    case SYSTEM_MPEG4_RESERVED_INDEX:
      // Too large is capped, too small gets the default: 40 MiB becomes 32 MiB, while 4096 becomes
      // 1 MiB.
      if (dwSize > 0x2000000u) m_dwPackSize = 0x2000000u;
      else m_dwPackSize = dwSize >= 10240u ? dwSize : 0x100000u;
      return 0;
    default:
      return VELTRA_E_SUPPORT;
  }
}

// Starts a new stream: checks, release of the old pack, headers, then the IMux handle. pHeader is
// a media header or, when dwHeaderLen is 568, an FFmpeg inspection record. A refused parameter
// leaves both the manager and pstInfo unchanged.
uint32_t CMXManager::InitPack(const uint8_t* pHeader, TransInfo* pstInfo) {
  static const char* const kTag = "CMXManager::InitPack";
  if (pHeader == nullptr || pstInfo == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  // Every check comes before anything changes.
  const uint32_t dwTarget = pstInfo->enTgtType;
  // CheckPackSize writes its result into m_dwPackSize. The old value is put back at once, because
  // the RTMP check below can still refuse the call; the new one is installed after that.
  const uint32_t dwSavedPack = m_dwPackSize;
  uint32_t nRet = CheckPackSize(dwTarget, pstInfo->dwTgtPacketSize);
  const uint32_t dwNewPack = m_dwPackSize;
  m_dwPackSize = dwSavedPack;
  if (nRet != 0) {
    MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
    return nRet;
  }
  const bool bRtmp = dwTarget == TRANS_SYSTEM_RTMP || dwTarget == TRANS_SYSTEM_RTMP_ENHANCED;
  // Worked on as copies, so that pstInfo gets the completed values only once nothing can be
  // refused any more.
  uint32_t dwPara1 = pstInfo->dwRtmpPara1, dwPara2 = pstInfo->dwRtmpPara2;
  if (bRtmp) {
    if (dwPara2 == 0) dwPara2 = 5;
    if (dwPara2 != 4 && dwPara2 != 5) {
      MXLOG(5, kTag, "[Parameter error, RTMP parameter %u]", dwPara2);
      return VELTRA_E_PARA;
    }
    if (dwPara1 == 0) dwPara1 = 1;
  }

  ReleasePack();
  // A new stream: its headers and first-frame steps come again.
  m_bFlvHeaderSent = m_bFmp4InitSent = m_bRawHeaderSent = false;
  m_dwPackSize = dwNewPack;
  std::memcpy(&m_stOutHeader, pHeader, sizeof(m_stOutHeader));
  std::memcpy(&m_stSrcHeader, pHeader, sizeof(m_stSrcHeader));
  // The bytes just copied are no media header in this case. Both headers are cleared, and the
  // output header is built from the first video and first audio entry: video codec at 136, then
  // audio codec at 360, channels at 364, bits at 368, sample rate at 372 and bit rate at 376. The
  // source header stays zero.
  if (pstInfo->dwHeaderLen == kFfmpegInspectLen) {
    std::memset(&m_stOutHeader, 0, sizeof(m_stOutHeader));
    std::memset(&m_stSrcHeader, 0, sizeof(m_stSrcHeader));
    std::memcpy(m_stOutHeader.byMagic, "IMVZ", 4);
    m_stOutHeader.wVideoCodec = FFmpegVideoCodecType(Le32(pHeader + kFfmpegVideoOff));
    const uint8_t* pAudio = pHeader + kFfmpegAudioOff;
    m_stOutHeader.wAudioCodec = FFmpegAudioCodecType(Le32(pAudio));
    m_stOutHeader.byAudioChannels = static_cast<uint8_t>(Le32(pAudio + 4));
    m_stOutHeader.byAudioBitsPerSample = static_cast<uint8_t>(Le32(pAudio + 8));
    m_stOutHeader.dwAudioSampleRate = Le32(pAudio + 12);
    m_stOutHeader.dwAudioBitRate = Le32(pAudio + 16);
  }
  // Must follow the block above, which clears the header. CreateImux reads the target back from
  // this field.
  m_stOutHeader.wSystemFormat = static_cast<uint16_t>(dwTarget);
  if (bRtmp) {
    // The caller sees the values in force: a pair given as 0 and 0 comes back as 1 and 5.
    pstInfo->dwRtmpPara1 = dwPara1;
    pstInfo->dwRtmpPara2 = dwPara2;
    m_dwRtmpAggregate = pstInfo->dwRtmpAggregate;
    m_dwRtmpPara1 = dwPara1;
    m_dwRtmpPara2 = dwPara2;
  }
  // Raw output is not muxed, so no IMux handle is created for it.
  if (dwTarget == SYSTEM_RAW) return 0;

  return CreateImux();
}

// Works from the stored members alone, so it can be repeated without the caller's TransInfo. It
// overwrites m_hImux, so an earlier handle must have been released before.
uint32_t CMXManager::CreateImux() {
  m_hImux = IMUX_Create();
  if (m_hImux == nullptr) return VELTRA_E_MODULE;
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  m_stPara.dwPacketSize = m_dwPackSize;
  m_stPara.dwTargetFormat = ToMuxTarget(dwTarget);
  m_stPara.dwVideoCodec = m_stOutHeader.wVideoCodec;
  uint16_t wAudio = m_stOutHeader.wAudioCodec;
  // These three codes all go to IMux as AUDIO_G7221. Only the local copy changes; the output
  // header keeps the exact code.
  if (wAudio == 0x1011 || wAudio == 0x1012 || wAudio == 0x1013) wAudio = AUDIO_G7221;
  m_stPara.dwAudioCodec = wAudio;
  m_stPara.dwPrivateCodec = CODEC_PRIVATE;
  m_stPara.byChannels = m_stOutHeader.byAudioChannels;
  m_stPara.byBitsPerSample = m_stOutHeader.byAudioBitsPerSample;
  m_stPara.dwSampleRate = m_stOutHeader.dwAudioSampleRate;
  m_stPara.dwBitRate = m_stOutHeader.dwAudioBitRate;
  // Has to come after the assignments above, which would otherwise overwrite what it completes.
  CompleteAudioPara(&m_stPara);
  // Settings given before this handle existed reach it now.
  if (m_bKeySet) IMUX_SetEncryptKey(m_hImux, m_byKey, m_dwKeyBytes);
  if (m_dwOutputMethod == OUTPUT_METHOD_DETAIL_CB && m_pfDetail != nullptr) {
    IMUX_SetDetailCallBack(m_hImux, reinterpret_cast<ImuxDetailCallBack>(m_pfDetail), m_pDetailUser);
  }
  return 0;
}

// Passes on only the flags that are set; a flag that is clear makes no call to IMux.
void CMXManager::ApplyImuxOptions() {
  static const struct { uint32_t dwFlag, dwOption; } kOptions[] = {
      {CONFIG_FLAG_MUX_OPTION_5, IMUX_OPTION_MP4_INDEX_TOGGLE},
      {CONFIG_FLAG_MUX_OPTION_7, IMUX_OPTION_MP4_PRIVATE_TRACK},
      {CONFIG_FLAG_MUX_OPTION_3, IMUX_OPTION_FLV_PRIVATE_TAGS},
      {CONFIG_FLAG_MUX_OPTION_9, IMUX_OPTION_MP4_UDTA_TOGGLE},
      {CONFIG_FLAG_MUX_OPTION_10, IMUX_OPTION_PS_PIECE_MODE},
  };
  // Without a handle nothing is sent; the flags remain in m_stConfig.
  if (m_hImux == nullptr) return;
  for (const auto& o : kOptions) {
    if (m_stConfig.dwFlags & o.dwFlag) IMUX_SetOption(m_hImux, o.dwOption);
  }
}

uint32_t CMXManager::Config(const ConfigInfo* pstConfig) {
  if (pstConfig == nullptr) return VELTRA_E_PARA;
  // A shallow copy: the pRecord pointers still refer to the caller's memory. Only the audio record
  // is copied out, below.
  m_stConfig = *pstConfig;
  // Overwrites the value each time, so a Config without this flag also ends a drop that
  // EnableCapacity switched on.
  m_bAudioDrop = (pstConfig->dwFlags & CONFIG_FLAG_DROP_AUDIO) != 0;
  ApplyImuxOptions();
  // With several audio entries the last one wins. Each record must hold at least
  // sizeof(AudioOverride) bytes.
  for (const ConfigEntry& e : pstConfig->stEntry) {
    if (e.dwKind == CONFIG_ENTRY_AUDIO && e.pRecord != nullptr) {
      std::memcpy(&m_stAudioOverride, e.pRecord, sizeof(m_stAudioOverride));
    }
  }
  return 0;
}

// The code is noted before the handle is looked at, so audio dropping and the code's bit take
// effect even when the call returns VELTRA_E_MODULE.
uint32_t CMXManager::EnableCapacity(uint32_t dwCode) {
  if (dwCode == CAPACITY_MUX_2) m_bAudioDrop = true;
  // Code 7 sets bit 0x80. The limit is needed because shifting a 32-bit value by 32 or more is
  // undefined.
  if (dwCode < 32) m_dwCapacityCodes |= 1u << dwCode;
  if (m_hImux == nullptr || IMUX_SetOption(m_hImux, dwCode) != 0) return VELTRA_E_MODULE;
  return 0;
}

uint32_t CMXManager::ModifyMediaField(uint32_t dwType, float fValue) {
  switch (dwType) {
    case MEDIA_FIELD_FRAME_NUM:
      m_bRenumber = true;
      // A float holds every whole number only up to 2^24: 16777217 arrives as 16777216.
      m_dwNextFrameNum = FloatToU32(fValue);
      return 0;
    case MEDIA_FIELD_TIME_OFFSET:
      m_bTimeOffset = true;
      // A negative offset wraps: -40 is stored as 0xFFFFFFD8, which in 32-bit unsigned sums takes
      // 40 ms off.
      m_dwTimeOffset = FloatToU32(fValue);
      return 0;
    case MEDIA_FIELD_TIME_SCALE:
      // The factor is stored before its flag. Both are atomic, so a thread that sees the flag set
      // also sees this factor.
      m_fTimeFactor = fValue;
      m_bTimeFactor = true;
      return 0;
    default:
      return VELTRA_E_SUPPORT;
  }
}

// Reads dwBits / 8 bytes from pKey, rounding down: 100 bits give 12 bytes. pKey must not be NULL
// even for ENCRYPT_NONE, since the pointer is checked first.
uint32_t CMXManager::SetEncryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwBits) {
  static const char* const kTag = "CMXManager::SetEncryptKey";
  if (pKey == nullptr) {
    MXLOG(5, kTag, "[Parameter error, the key pointer is NULL!]");
    return VELTRA_E_PARA;
  }
  uint32_t dwMaxBits = 0, dwLen = 0, dwKeyType = 0;
  switch (dwType) {
    case ENCRYPT_NONE:
      vt::SecureZero(m_byKey, sizeof(m_byKey));
      m_bKeySet = false;
      m_dwKeyType = 0;
      return 0;
    case ENCRYPT_AES128: dwMaxBits = 128; dwLen = 128; dwKeyType = 21; break;
    case ENCRYPT_AES256: dwMaxBits = 256; dwLen = 256; dwKeyType = 22; break;
    // Same key type as AES-256, but at most 128 bits of key are accepted.
    case ENCRYPT_AES256_KEY128: dwMaxBits = 128; dwLen = 128; dwKeyType = 22; break;
    default:
      MXLOG(5, kTag, "[Type unsupported, encrypt type unsupported]");
      return VELTRA_E_SUPPORT;
  }
  // The checks come first: a refused key leaves the earlier one in place.
  if (dwBits > dwMaxBits) return VELTRA_E_PARA;
  if (m_hImux != nullptr) {
    // At most 256 / 8 = 32 bytes get here, so the key fits; a shorter one is followed by zeros.
    // IMux is asked before m_byKey changes, so its refusal keeps the stored key.
    uint8_t byKey[32] = {};
    std::memcpy(byKey, pKey, dwBits / 8);
    const uint32_t nRet = IMUX_SetEncryptKey(m_hImux, byKey, dwBits / 8);
    // Wiped before the result is looked at, so that no copy stays on the stack on either way out.
    vt::SecureZero(byKey, sizeof(byKey));
    if (nRet != 0) return VELTRA_E_MODULE;
  }
  // Clears the rest of a longer earlier key: when 16 bytes follow 32, bytes 16 to 31 end up zero.
  vt::SecureZero(m_byKey, sizeof(m_byKey));
  std::memcpy(m_byKey, pKey, dwBits / 8);
  m_bKeySet = true;
  // The nominal length of the type, not the length given: ENCRYPT_AES128 with 64 bits stores 128
  // here and 8 in m_dwKeyBytes.
  m_dwKeyBits = dwLen;
  m_dwKeyBytes = dwBits / 8;
  m_dwKeyType = dwKeyType;
  return 0;
}

// Nothing is remembered here, so the call needs an existing IMux handle and has to come after
// InitPack.
uint32_t CMXManager::FMP4PackType(const FMP4PackPara* pstPara) {
  if (pstPara == nullptr) {
    MXLOG(5, "CMXManager::FMP4PackType", "[Parameter error]");
    return VELTRA_E_PARA;
  }
  const uint32_t dwPara[6] = {pstPara->dwSegmentBoxes, pstPara->dwCutRule, 0, 0, 0, 0};
  if (m_hImux == nullptr || IMUX_SetFMP4Para(m_hImux, dwPara) != 0) return VELTRA_E_MODULE;
  return 0;
}

// Returns only whether IMux could build the index; any error of its own becomes VELTRA_E_MODULE.
uint32_t CMXManager::GetFmp4Index() {
  if (m_hImux == nullptr || IMUX_BuildSegmentIndex(m_hImux) != 0) return VELTRA_E_MODULE;
  return 0;
}

uint32_t CMXManager::SetRTPSessionInfo(const SdpSessionInfo* pstSession) {
  if (pstSession == nullptr) {
    MXLOG(5, "CMXManager::SetRTPSessionInfo", "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  // Looks at all three entries whatever nTrackCount says, so unused ones must not carry the mark.
  // The flag is only ever set here, not cleared.
  for (const SdpTrackInfo& t : pstSession->track_info) {
    if (t.nCameraMark == STREAM_KIND_CAMERA_MARK) m_bCameraMark = true;
  }
  return 0;
}

// The target is taken from the output header, so InitPack must have run first.
uint32_t CMXManager::RegisterModifyGlobalTimeCallBack(ModifyGlobalTimeCallBack pfCallBack, void* pUser) {
  if (m_stOutHeader.wSystemFormat != SYSTEM_PS) {
    MXLOG(5, "CMXManager::RegisterModifyGlobalTimeCallBack",
          "[RegisterModifyGlobalTimeCallBack,errcode:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  m_pfModifyTime = pfCallBack;
  m_pModifyTimeUser = pUser;
  // Set again by each registration, also when a callback was registered before.
  m_bGlbTimeFirst = true;
  return 0;
}

uint32_t CMXManager::RegisterPackInfoCallBack(PackInfoCallBack pfCallBack, void* pUser) {
  m_pfPackInfo = pfCallBack;
  m_pPackInfoUser = pUser;
  return 0;
}

uint32_t CMXManager::SetErrDetailCallBack(ErrDetailCallBack pfCallBack, void* pUser, ErrDetailInfo* pstInfo) {
  m_cErrDetail.Set(pfCallBack, pUser, pstInfo);
  return 0;
}

uint32_t CMXManager::SetStatus(uint32_t dwStatus) {
  m_nStatus = dwStatus;
  return 0;
}

// Changes only the output header, cut to 16 bits; CreateImux copies it from there into the IMux
// parameters.
uint32_t CMXManager::SetVideoCodec(uint32_t dwCodec) {
  m_stOutHeader.wVideoCodec = static_cast<uint16_t>(dwCodec);
  return 0;
}

uint32_t CMXManager::SetDecryptKeySet(bool bSet) {
  m_bDecryptKeySet = bSet;
  return 0;
}

// Only leaves a mark; nothing is flushed or reset at this point.
uint32_t CMXManager::Seek() {
  m_bSeekMark = true;
  return 0;
}

// Goes to whatever SetErrDetailCallBack set last; until then the reporter holds the NULL values
// from ResetMembers.
void CMXManager::ReportError(uint32_t dwCode, const uint8_t* pData, uint32_t dwDataLen) {
  m_cErrDetail.Report(dwCode, pData, dwDataLen);
}
