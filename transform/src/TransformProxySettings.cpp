// Settings and controls of the transform proxy: configuration, log
// settings, keys, media fields and the stream controls. Each checks the
// handle's state and hands the setting to the managers, or keeps it for the
// replay when the handle still waits for its source to be recognised.
#include <cstdlib>
#include <cstring>

#include "CError.h"
#include "DMXManager.h"
#include "FFmpegDMXManager.h"
#include "MXManager.h"
#include "TransformProxy.h"

#include "crypto/aes.h"
#include "proxy_log.h"

namespace {

// Passes settings down to the demux and mux managers after checking them against the life of the
// handle. The running state, the file worker and the existence of the managers decide what is
// accepted: a key needs a handle that isn't running, clearing the buffer needs a running one.
// While m_bNeedInspect is set and no managers exist, keys, one media field and the internal error
// callback are kept in members instead. Log settings also change the shared log state, under its
// own lock.
constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kDumpMaxMiB = 500;
constexpr uint32_t kLogMinBytes = 512u * 1024u;
// Longest FFmpeg library directory a handle keeps.
constexpr size_t kFFmpegDirMax = 256;

// Of the types up to 7 this leaves 2, 3, 5 and 6, the same four that SetEncryptKey treats as
// encryption. The two lists must stay complements, or its two paths would sort a type differently.
bool IsDecryptType(uint32_t dwType) { return dwType == 0 || dwType == 1 || dwType == 4 || dwType == 7; }

// Longest key in bits per type; 0: any length.
uint32_t MaxKeyBits(uint32_t dwType) {
  switch (dwType) {
    case 1: case 3: case 6: case 7: return 128;
    case 4: case 5: return 256;
    default: return 0;
  }
}

// Where a limit exists, zero bits is refused too: type 1 takes 1 to 128. Types 0 and 2 pass with
// any count, and so would types above 7, so SetEncryptKey tests the type range separately.
bool KeyLengthAccepted(uint32_t dwType, uint32_t dwBits) {
  const uint32_t dwMax = MaxKeyBits(dwType);
  return dwMax == 0 || (dwBits >= 1 && dwBits <= dwMax);
}

// pDst needs room for 32 bytes; all are cleared first, so a shorter key leaves no tail of a longer
// one. Bits round up to whole bytes: 100 bits copy 13 bytes, while 512 bits give 64, cut to 32.
void KeepKey(uint8_t* pDst, const uint8_t* pKey, uint32_t dwBits) {
  vt::SecureZero(pDst, 32);
  uint32_t dwBytes = (dwBits + 7) / 8;
  if (dwBytes > 32) dwBytes = 32;
  std::memcpy(pDst, pKey, dwBytes);
}

}  // namespace

// Refused only while a file worker runs, so a running handle without one can still be configured.
// The loop works on the proxy's copy, checks entries in array order and repoints the inspect and
// audio ones at members. The first entry that fails ends the call before a manager sees the new
// configuration.
uint32_t CTransformProxy::Config(const ConfigInfo* pstConfig) {
  static const char kTag[] = "CTransformProxy::Config";
  if (WorkerRuns()) {
    PROXY_LOG(5, kTag, "[Not allow to set config after VELTRA_Start: %x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  if (pstConfig == nullptr) return VELTRA_E_PARA;
  const uint32_t dwFlags = pstConfig->dwFlags;
  if (dwFlags == CONFIG_FLAG_MUX_OPTION_5 || (dwFlags & CONFIG_FLAG_REFUSED_MASK) != 0) return VELTRA_E_SUPPORT;
  m_stConfig = *pstConfig;
  for (uint32_t i = 0; i < 8; ++i) {
    ConfigEntry& e = m_stConfig.stEntry[i];
    switch (e.dwKind) {
      case CONFIG_ENTRY_INSPECT: {
        if (e.pRecord == nullptr) {
          PROXY_LOG(5, kTag, "[The pConfig is null,errcode:%x]", VELTRA_E_PARA);
          return VELTRA_E_PARA;
        }
        std::memcpy(&m_stInspectConfig, e.pRecord, sizeof(m_stInspectConfig));
        // Brings the size into 512 KiB to 12 MiB, in the proxy's copy only: 0 becomes 0x80000 and
        // 0x1000000 becomes 0xC00000.
        if (m_stInspectConfig.dwBufferSize >= 0xC00000u) m_stInspectConfig.dwBufferSize = 0xC00000u;
        else if (m_stInspectConfig.dwBufferSize <= 0x80000u) m_stInspectConfig.dwBufferSize = 0x80000u;
        e.pRecord = &m_stInspectConfig;
        if (m_stInspectConfig.enInspectMode == INSPECT_FFMPEG_RAW && m_pcDemux != nullptr)
          return VELTRA_E_PRECONDITION;
        break;
      }
      case CONFIG_ENTRY_FFMPEG_DIR: {
        if (e.pRecord == nullptr) {
          PROXY_LOG(5, kTag, "[The config info is null,errcode:%x]", VELTRA_E_PARA);
          return VELTRA_E_PARA;
        }
        // The text is judged before any library of it is loaded and run.
        const char* szDir = static_cast<const FFmpegLibDir*>(e.pRecord)->szLibPath;
        // A missing path is only logged: the directory kept so far stays and the loop goes on,
        // whereas a missing record fails the call.
        if (szDir == nullptr) {
          PROXY_LOG(5, kTag, "[The ffmpeg lib path is null,errcode:%x]", VELTRA_E_PARA);
          break;
        }
        // Looks at no more than 257 bytes, so a text without an end isn't read further. Exactly
        // 256 characters pass, and m_szFFmpegLibDir then needs 257 bytes with the terminator.
        const size_t nLen = strnlen(szDir, kFFmpegDirMax + 1);
        if (nLen > kFFmpegDirMax) {
          PROXY_LOG(5, kTag, "[The ffmpeg lib path is over limit,errcode:%x]", VELTRA_E_PARA);
          return VELTRA_E_PARA;
        }
        const uint32_t dwCheck = FFMPEG_DEMX_CheckLibPath(szDir, static_cast<int32_t>(nLen));
        if (dwCheck != 0) {
          PROXY_LOG(5, kTag, "[The Dll path check error:%x]", VELTRA_E_PARA);
          PROXY_LOG(2, kTag, "[FFmpegLibPath:  \"%s\"]", szDir);
          return VELTRA_E_PARA;
        }
        std::memcpy(m_szFFmpegLibDir, szDir, nLen);
        m_szFFmpegLibDir[nLen] = '\0';
        break;
      }
      case CONFIG_ENTRY_AUDIO:
        // Kept in the proxy: managers made later read it from this copy.
        if (e.pRecord != nullptr) {
          std::memcpy(&m_stAudioOverride, e.pRecord, sizeof(m_stAudioOverride));
          e.pRecord = &m_stAudioOverride;
        }
        break;
      case CONFIG_ENTRY_LOG: {
        const uint32_t ret = ApplyLogSettings(static_cast<LogSettings*>(e.pRecord));
        if (ret != VELTRA_OK) return ret;
        break;
      }
      default:
        break;
    }
  }
  // The managers get the proxy's copy, whose entries point at records that
  // live as long as the proxy.
  if (m_pcDemux != nullptr) {
    const uint32_t ret = m_pcDemux->Config(&m_stConfig);
    if (ret != VELTRA_OK) return ret;
  }
  if (m_pcPack != nullptr) {
    const uint32_t ret = m_pcPack->Config(&m_stConfig);
    if (ret != VELTRA_OK) return ret;
  }
  return VELTRA_OK;
}

// Before the start the settings are only stored, unchecked. On a running handle the dump limits
// are corrected in the caller's record and given to each existing manager, then the log file is
// closed and, with byLogSwitch equal to 1, opened anew. Each early return after the lock is taken
// has to leave it.
uint32_t CTransformProxy::ApplyLogSettings(LogSettings* pstSettings) {
  if (pstSettings == nullptr) return VELTRA_E_PARA;
  if (m_dwFileModeBits != 0) return VELTRA_E_SUPPORT;
  if (!IsRunning()) {
    std::memcpy(&m_stLogSettings, pstSettings, sizeof(m_stLogSettings));
    return VELTRA_OK;
  }
  // Limits compared in 64 bits: a large value never wraps into range.
  const uint64_t qwDumpBytes = uint64_t(pstSettings->dwDumpFileSize) * kMiB;
  // Sizes outside 1 to 500 MiB become 500. In 32 bits 4097 times 2^20 would wrap to exactly 1 MiB
  // and pass; here it is seen as too large.
  if (qwDumpBytes > uint64_t(kDumpMaxMiB) * kMiB || qwDumpBytes < kMiB) pstSettings->dwDumpFileSize = kDumpMaxMiB;
  if (pstSettings->byDumpFileNum < 2 || pstSettings->byDumpFileNum > 10) pstSettings->byDumpFileNum = 2;

  // BlindHandle gets this buffer before AddPackDumpName reads it as text, so the mux manager has
  // to come first. The zeroes make it an empty text when there is no mux manager.
  uint8_t abyName[1123 + sizeof(void*)] = {0};
  if (m_pcPack != nullptr) m_pcPack->BlindHandle(m_hHandle, pstSettings, abyName);
  if (m_pcDemux != nullptr) {
    m_pcDemux->OpenDumpFiles(m_hHandle, pstSettings);
    m_pcDemux->AddPackDumpName(reinterpret_cast<char*>(abyName));
  }
  if (m_pcFFDemux != nullptr) m_pcFFDemux->OpenDumpFiles(m_hHandle, pstSettings);

  LogState* log = VL_GetLogState();
  ZV_EnterCriticalSection(VL_GetLogLock());
  log->dwLogOnByConfig.store(0);
  if (log->pLogFile != nullptr) {
    VL_RollLogFile(1);
    if (log->pLogFile != nullptr) {
      fclose(log->pLogFile);
      log->pLogFile = nullptr;
    }
  }
  if (pstSettings->byLogSwitch == 1) {
    std::memcpy(&m_stLogSettings, pstSettings, sizeof(m_stLogSettings));
    const uint8_t byLevel = pstSettings->byLogLevel;
    log->nMinLevel.store(byLevel >= 1 && byLevel <= 6 ? byLevel : 1);
    const uint8_t byFiles = pstSettings->byLogFileNum;
    log->dwFilesKept = byFiles >= 2 && byFiles <= VL_LOG_MAX_FILES_KEPT ? byFiles : VL_LOG_DEFAULT_FILES_KEPT;
    const uint64_t qwLogBytes = uint64_t(pstSettings->dwLogFileSize) * 1024u;
    // The size arrives in units of 1024 bytes: 512 gives 524288, the smallest accepted, while 511
    // gives 523264 and falls back to the default.
    const uint32_t dwLimit = qwLogBytes >= kLogMinBytes && qwLogBytes <= VL_LOG_MAX_SIZE_LIMIT
                                 ? uint32_t(qwLogBytes)
                                 : VL_LOG_DEFAULT_SIZE_LIMIT;
    // From here the field holds bytes, in the caller's record as in the kept copy.
    pstSettings->dwLogFileSize = dwLimit;
    m_stLogSettings.dwLogFileSize = dwLimit;
    // The buffer only grows, and the new one is allocated before the old is freed, so a failed
    // calloc leaves pCopyBuffer and its recorded size matching.
    if (dwLimit > log->dwCopyBufferSize) {
      // The log owns this buffer and frees it with free().
      uint8_t* pNew = static_cast<uint8_t*>(std::calloc(dwLimit + 32, 1));
      if (pNew == nullptr) {
        ZV_LeaveCriticalSection(VL_GetLogLock());
        return VELTRA_E_RESOURCE;
      }
      std::free(log->pCopyBuffer);
      log->pCopyBuffer = pNew;
      log->dwCopyBufferSize = dwLimit;
    }
    log->dwSizeLimit = dwLimit;
    char szFolder[sizeof(log->szFolderPrefix)];
    size_t nPath = strnlen(pstSettings->szLogPath, sizeof(pstSettings->szLogPath));
    if (nPath > sizeof(szFolder) - 2) nPath = sizeof(szFolder) - 2;
    if (nPath == 0) {
      std::strcpy(szFolder, "VLLog/");
    } else {
      std::memcpy(szFolder, pstSettings->szLogPath, nPath);
      szFolder[nPath] = '/';
      szFolder[nPath + 1] = '\0';
    }
    // If the folder can't be made, the prefix is emptied and the log opens as VL.log in the
    // working directory.
    if (!VL_CreateDirectories(szFolder)) szFolder[0] = '\0';
    std::strcpy(log->szFolderPrefix, szFolder);
    char szFile[sizeof(szFolder) + 8];
    std::snprintf(szFile, sizeof(szFile), "%sVL.log", szFolder);
    // Mode wb+ empties an existing file. The log is switched on only after the open has succeeded.
    log->pLogFile = std::fopen(szFile, "wb+");
    if (log->pLogFile == nullptr) {
      log->dwLogOn.store(0);
      ZV_LeaveCriticalSection(VL_GetLogLock());
      return VELTRA_E_PARA;
    }
    log->dwLogOn.store(1);
  } else {
    log->dwLogOn.store(0);
  }
  ZV_LeaveCriticalSection(VL_GetLogLock());
  return VELTRA_OK;
}

// With managers the key goes to the muxer for types 2, 3, 5 and 6, or to the demuxer for 0, 1, 4
// and 7. Without them, while the source waits to be recognised, key, type and length are stored
// and m_bKeySaved is set. Types above 7 skip the length test and are refused on either path.
uint32_t CTransformProxy::SetEncryptKey(uint32_t dwType, const uint8_t* pKey, uint32_t dwKeyBits) {
  static const char kTag[] = "CTransformProxy::SetEncryptKey";
  const bool bEncryptType = dwType == 2 || dwType == 3 || dwType == 5 || dwType == 6;
  if ((dwType == 3 || dwType == 5 || dwType == 6) && m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_RTP)
    return VELTRA_E_SUPPORT;
  if (dwType <= 7 && !KeyLengthAccepted(dwType, dwKeyBits)) {
    PROXY_LOG(5, kTag, "[Key length is %u, unsupported!]", dwKeyBits);
    return VELTRA_E_SUPPORT;
  }
  if (HasManagers()) {
    if (IsRunning()) {
      PROXY_LOG(5, kTag, "[Pre-conditions not met, VL_TRANS == m_nStatus]");
      return VELTRA_E_PRECONDITION;
    }
    if (pKey == nullptr) {
      PROXY_LOG(5, kTag, "[Parameter error, pointer pKey is NULL!]");
      return VELTRA_E_PARA;
    }
    // Type checked before any state changes: a refused call leaves NoPack usable.
    if (dwType > 7) {
      PROXY_LOG(5, kTag, "[Parameter error, decrypt or encrypt type(%u) is not supported!]", dwType);
      return VELTRA_E_PARA;
    }
    if (bEncryptType) {
      // m_bNeedInspect lifts this test, so a key that was stored earlier, and has already set its
      // flag, can still be passed on once the managers exist.
      if (m_bEncryptSet && !m_bNeedInspect) {
        PROXY_LOG(5, kTag, "[ Encrypted now!!!]");
        return VELTRA_E_PRECONDITION;
      }
    } else {
      // An earlier encrypt key blocks a decrypt key, but the encrypt branch doesn't look at
      // m_bDecryptSet: decrypt then encrypt is accepted, the reverse is refused. The path without
      // managers keeps the same order.
      if (m_bEncryptSet && !m_bNeedInspect) {
        PROXY_LOG(5, kTag, "[ Encrypted now!!!]");
        return VELTRA_E_PRECONDITION;
      }
      if (m_bDecryptSet && !m_bNeedInspect) {
        PROXY_LOG(5, kTag, "[ Decrypted now!!!]");
        return VELTRA_E_PRECONDITION;
      }
    }
    // The FFmpeg road decrypts nothing.
    if (m_pcDemux == nullptr && !bEncryptType) return VELTRA_E_SUPPORT;
    // A key cancels an earlier NoPack, and m_bKeyGiven makes later NoPack calls fail, so the two
    // exclude each other.
    if (m_pcDemux != nullptr) m_pcDemux->SetNoPackFlag(0);
    m_bKeyGiven = 1;
    if (bEncryptType) {
      m_bEncryptSet = 1;
      return m_pcPack->SetEncryptKey(dwType, pKey, dwKeyBits);
    }
    m_bDecryptSet = 1;
    const uint32_t ret = m_pcDemux->SetDecryptKey(dwType, pKey, dwKeyBits);
    // The muxer is told only after the demuxer has accepted the key. Type 0 reaches the demuxer
    // like the others but counts as no decrypt key for the muxer.
    if (ret == VELTRA_OK) m_pcPack->SetDecryptKeySet(dwType != 0);
    return ret;
  }
  if (!m_bNeedInspect) {
    PROXY_LOG(5, kTag,
              "[Pre-conditions not met, pointer m_pcDemux or m_pcPack is NULL and m_bNeedInspect is false!]");
    return VELTRA_E_PRECONDITION;
  }
  if (pKey == nullptr) {
    PROXY_LOG(5, kTag, "[Parameter error, pointer pKey is NULL!\n]");
    return VELTRA_E_PARA;
  }
  if (dwType > 7) return VELTRA_E_SUPPORT;
  if (IsDecryptType(dwType)) {
    if (m_bEncryptSet) {
      PROXY_LOG(5, kTag, "[ Encrypted now!!!]");
      return VELTRA_E_PRECONDITION;
    }
    if (m_bDecryptSet) {
      PROXY_LOG(5, kTag, "[ Decrypted now!!!]");
      return VELTRA_E_PRECONDITION;
    }
    KeepKey(m_abyDecryptKey, pKey, dwKeyBits);
    m_dwDecryptKeyBits = dwKeyBits;
    m_enDecryptType = dwType;
    m_bDecryptSet = 1;
  } else {
    if (m_bEncryptSet) {
      PROXY_LOG(5, kTag, "[ Encrypted now!!!]");
      return VELTRA_E_PRECONDITION;
    }
    KeepKey(m_abyEncryptKey, pKey, dwKeyBits);
    m_dwEncryptKeyBits = dwKeyBits;
    m_enEncryptType = dwType;
    m_bEncryptSet = 1;
  }
  m_bKeySaved = 1;
  return VELTRA_OK;
}

// A running handle accepts only the time scale. The value's range isn't tested here:
// VELTRA_ModifyMediaField has already refused negatives, NaN and time scales outside 0.0625 to 16.
uint32_t CTransformProxy::ModifyMediaField(uint32_t dwType, float fValue) {
  static const char kTag[] = "CTransformProxy::ModifyMediaField";
  if (m_pcPack != nullptr) {
    if (IsRunning() && dwType != MEDIA_FIELD_TIME_SCALE) {
      PROXY_LOG(5, kTag, "[ModifyMediaField failed,errcode:%x]", VELTRA_E_PRECONDITION);
      return VELTRA_E_PRECONDITION;
    }
    // The offset is added to time stamps that the library's own rewrite
    // makes continuous from zero.
    if (dwType == MEDIA_FIELD_TIME_OFFSET) RegisterOwnRewrite(kTag);
    return m_pcPack->ModifyMediaField(dwType, fValue);
  }
  if (m_bNeedInspect) {
    if (dwType != MEDIA_FIELD_FRAME_NUM && dwType != MEDIA_FIELD_TIME_OFFSET && dwType != MEDIA_FIELD_TIME_SCALE)
      return VELTRA_E_SUPPORT;
    // There is one slot for a kept field, so a second call before recognition replaces the first,
    // even if it names another field.
    m_dwMediaFieldType = dwType;
    m_fMediaFieldValue = fValue;
    m_bMediaFieldSaved = 1;
    return VELTRA_OK;
  }
  PROXY_LOG(5, kTag, "[ModifyMediaField failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::NoPack(int32_t nFlag) {
  static const char kTag[] = "CTransformProxy::NoPack";
  if (!IsRunning() && m_pcDemux != nullptr) {
    if (m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_PS_ALT) {
      PROXY_LOG(5, kTag, "[NoPack failed,errcode:%x]", VELTRA_E_SUPPORT);
      return VELTRA_E_SUPPORT;
    }
    if (m_bKeyGiven) {
      PROXY_LOG(5, kTag, "[SetNoPackFlag failed,EncryptKey has been true ,errcode:%x]", VELTRA_E_PRECONDITION);
      return VELTRA_E_PRECONDITION;
    }
    return m_pcDemux->SetNoPackFlag(nFlag);
  }
  PROXY_LOG(5, kTag, "[NoPack failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::SkipErrorData(int32_t nFlag) {
  static const char kTag[] = "CTransformProxy::SkipErrorData";
  if (!IsRunning() && m_pcDemux != nullptr) return m_pcDemux->SkipErrorData(nFlag);
  PROXY_LOG(5, kTag, "[SkipErrorData failed,errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::ClearBuffer() {
  static const char kTag[] = "CTransformProxy::ClearBuffer";
  // Tested before the demuxer, so a file source gets VELTRA_E_SUPPORT even when no demuxer exists.
  if (SourceIsFile()) {
    PROXY_LOG(5, kTag, "[ClearBuffer operation is forbidden when source is file\n]");
    return VELTRA_E_SUPPORT;
  }
  if (m_pcDemux == nullptr) return VELTRA_E_PRECONDITION;
  if (IsRunning()) return m_pcDemux->ClearBuffer();
  PROXY_LOG(5, kTag, "[Not allow to set config before VELTRA_Start: %x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}

uint32_t CTransformProxy::StreamEnd(int32_t nFlag) {
  static const char kTag[] = "CTransformProxy::StreamEnd";
  if (SourceIsFile()) {
    PROXY_LOG(5, kTag, "[StreamEnd operation is forbidden when source is file\n]");
    return VELTRA_E_SUPPORT;
  }
  if (m_pcDemux == nullptr) return VELTRA_E_PRECONDITION;
  return m_pcDemux->StreamEnd(nFlag);
}

uint32_t CTransformProxy::Seek() {
  static const char kTag[] = "CTransformProxy::Seek";
  if (SourceIsFile()) {
    PROXY_LOG(5, kTag, "[Seek operation is forbidden when source is file\n]");
    return VELTRA_E_SUPPORT;
  }
  if (!HasManagers()) return VELTRA_E_PRECONDITION;
  if (m_pcDemux == nullptr) return VELTRA_E_SUPPORT;
  if (m_dwSrcSystemFormat != SYSTEM_RTP && m_dwSrcSystemFormat != SYSTEM_PS) return VELTRA_E_SUPPORT;
  uint32_t ret = m_pcDemux->ResetBufferPositions();
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[Seek failed, errcode:%x]", ret);
    return ret;
  }
  if (m_enTgtType != TRANS_SYSTEM_RTMP) return VELTRA_E_SUPPORT;
  ret = m_pcPack->Seek();
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[Seek failed, errcode:%x]", ret);
    return ret;
  }
  return VELTRA_OK;
}

uint32_t CTransformProxy::GetTransPercent(uint32_t* pdwPercent) {
  static const char kTag[] = "CTransformProxy::GetTransPercent";
  if (pdwPercent == nullptr) {
    PROXY_LOG(5, kTag, "[GetTransPercent failed,errcode:%x]", VELTRA_E_PARA);
    return VELTRA_E_PARA;
  }
  if (!IsRunning()) {
    // Tells a handle that has been stopped from one that was never started.
    const uint32_t ret = m_bStartedOnce ? VELTRA_E_STOP : VELTRA_E_PRECONDITION;
    PROXY_LOG(5, kTag, "[GetTransPercent failed,errcode:%x]", ret);
    return ret;
  }
  if (!SourceIsFile()) {
    *pdwPercent = 0xFFFFFFFFu;
    PROXY_LOG(5, kTag, "[GetTransPercent failed,errcode:%x]", VELTRA_E_SUPPORT);
    return VELTRA_E_SUPPORT;
  }
  // m_pcDemux is used without a null test, so a running file handle must have one of the two
  // demuxers.
  if (m_pcFFDemux != nullptr) return m_pcFFDemux->GetTransPercent(pdwPercent);
  return m_pcDemux->GetTransPercent(pdwPercent);
}

uint32_t CTransformProxy::FMP4PackType(const FMP4PackPara* pstPara) {
  if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
  // While a file worker packs, the mux side belongs to it.
  if (WorkerRuns()) return VELTRA_E_PRECONDITION;
  return m_pcPack->FMP4PackType(pstPara);
}

uint32_t CTransformProxy::GetFmp4Index() {
  if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
  if (WorkerRuns()) return VELTRA_E_PRECONDITION;
  return m_pcPack->GetFmp4Index();
}

// Has to come before the start, with a demuxer present. Proxy and demuxer share one error
// collector: the demuxer is given it first, and the callback is set on it last.
uint32_t CTransformProxy::RegisterStreamInforCB(StreamInforCallBack pfCallBack, void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterStreamInforCB";
  if (IsRunning() || m_pcDemux == nullptr) {
    PROXY_LOG(5, kTag, "[RegisterStreamInforCB failed,errcode:%x]", VELTRA_E_PRECONDITION);
    return VELTRA_E_PRECONDITION;
  }
  uint32_t ret = InitError();
  if (ret != VELTRA_OK) {
    PROXY_LOG(5, kTag, "[InitError failed,errcode:%x]", ret);
    return ret;
  }
  ret = m_pcDemux->SetErrorCollector(m_pcError);
  if (ret != VELTRA_OK) {
    delete m_pcError;
    // Cleared along with the delete, so that a later call doesn't meet a freed collector.
    m_pcError = nullptr;
    PROXY_LOG(5, kTag, "[SetErrorPara failed,errcode:%x]", ret);
    return ret;
  }
  return m_pcError->SetStreamInforCallBack(pfCallBack, pUser);
}

// A null callback cancels, yet the filter is still required and must be as large as
// m_adwInternalFilter. The values are stored before the demuxer is looked for, so a handle waiting
// for its source keeps them and returns VELTRA_OK.
uint32_t CTransformProxy::RegisterInternalErrCallBack(InternalErrInfoCallBack pfCallBack, const uint32_t* pdwFilter,
                                                      void* pUser) {
  static const char kTag[] = "CTransformProxy::RegisterInternalErrCallBack";
  if (pfCallBack == nullptr) PROXY_LOG(4, kTag, "[RegisterInternalErrCallBack cancel]");
  if (pdwFilter == nullptr) return VELTRA_E_PARA;
  m_pfInternalErr = pfCallBack;
  std::memcpy(m_adwInternalFilter, pdwFilter, sizeof(m_adwInternalFilter));
  m_pInternalErrUser = pUser;
  if (m_pcDemux != nullptr) {
    m_pcDemux->SetInternalErrInfoCallBack(pfCallBack, m_adwInternalFilter, pUser);
    return VELTRA_OK;
  }
  if (m_bNeedInspect) return VELTRA_OK;
  PROXY_LOG(5, kTag, "[RegisterInternalErrCallBack failed2, errcode:%x]", VELTRA_E_PRECONDITION);
  return VELTRA_E_PRECONDITION;
}
