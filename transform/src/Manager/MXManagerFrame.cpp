// CMXManager: the frame path, from the frame record to IMux.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "MXManager.h"
#include "bitstream/global_time.h"
#include "mx_log.h"
#include "vl_time.h"

namespace {

bool IsVideo(uint32_t dwKind) { return dwKind >= FRAME_KIND_I && dwKind <= FRAME_KIND_B; }

// A usable frame interval: NaN, infinite, zero or negative intervals count
// as 40 ms, so that no muxer converts such a value to an integer.
float SaneInterval(float fInterval) {
  // Both tests are needed: NaN compares false with everything, so the second alone would let it
  // through, as it would positive infinity.
  if (!std::isfinite(fInterval) || fInterval <= 0.0f) return 40.0f;
  return fInterval;
}


}  // namespace

// Translates the internal kind for the pack info callback; a kind outside the five gives 0.
uint32_t CMXManager::ToPackFrameType(uint32_t dwKind) {
  switch (dwKind) {
    case FRAME_KIND_I: return PACK_FRAME_I;
    case FRAME_KIND_P: return PACK_FRAME_P;
    case FRAME_KIND_B: return PACK_FRAME_B;
    case FRAME_KIND_AUDIO: return PACK_FRAME_AUDIO;
    case FRAME_KIND_PRIVATE: return PACK_FRAME_PRIVATE;
    default: return 0;
  }
}

// Fills gaps for G.711 and leaves other codecs alone. A field is touched only when it is 0, so
// call this after the frame's or header's own values are in place. With nothing given, the result
// is 8000 Hz, one channel, 8 bits.
void CMXManager::CompleteAudioPara(MuxFramePara* p) {
  if (p->dwAudioCodec != AUDIO_G711U && p->dwAudioCodec != AUDIO_G711A) return;
  if (p->dwSampleRate == 0) p->dwSampleRate = 8000;
  if (p->byChannels == 0) p->byChannels = 1;
  if (p->byBitsPerSample == 0) p->byBitsPerSample = 8;
}

// A class outside 1 to 4, including 0 for an unencrypted frame, gives 0.
uint32_t CMXManager::ToMuxEncryptType(uint32_t dwClass) {
  switch (dwClass) {
    case 1: return 20;
    case 2: return 21;
    case 3: return 3;
    case 4: return 22;
    default: return 0;
  }
}

// The low two bits of the subtype choose the result, and types 2 and 7 use the two codes in
// opposite order. Subtype 5 has low bits 1, so type 2 gives 20 and type 7 gives 21. Low bits 0 or
// 3, another type, or a null frame give 0.
uint32_t CMXManager::PrivateEncryptType(const FrameInfo* pstFrame) {
  if (pstFrame == nullptr) return 0;
  const uint32_t dwType = pstFrame->nPrivateType;
  if (dwType != 2 && dwType != 7) return 0;
  switch (pstFrame->nPrivateSubType & 3) {
    case 1: return dwType == 2 ? 20 : 21;
    case 2: return dwType == 2 ? 21 : 20;
    default: return 0;
  }
}

// Decides whether a frame may go to the target as the keys stand now. Some outcomes are kept in
// m_dwVerdict, and nothing here takes them back: once one is recorded, later frames are judged by
// it too, even if they carry no encryption mark themselves. A return of 0 lets the frame through.
uint32_t CMXManager::CheckDecryptAndEncrypt(const FrameInfo* pstFrame) {
  static const char* const kTag = "CMXManager::CheckDecryptAndEncrypt";
  if (pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pstFrameInfo is NULL]");
    return VELTRA_E_PARA;
  }
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  // With a decryption key set, the source's encryption mark no longer counts against the frame.
  const bool bEncrypted = pstFrame->nEncryptTypeRecv != 0 && !m_bDecryptKeySet;
  if (dwTarget != SYSTEM_RAW) {
    // Length fields would go out under a declaration without them, and a
    // reader would take them for encrypted data.
    if (m_dwVerdict == MX_VERDICT_LENGTH_FIELDS || (pstFrame->nLengthFields != 0 && !m_bDecryptKeySet)) {
      MXLOG(5, kTag, "[Encrypt stream with length fields needs its key, ret VELTRA_E_ENCRYPT]");
      m_dwVerdict = MX_VERDICT_LENGTH_FIELDS;
      return VELTRA_E_ENCRYPT;
    }
    // An encrypted source that is not decrypted goes out as it came; a key of
    // our own would encrypt it a second time under a key it does not declare.
    if ((m_dwVerdict == MX_VERDICT_PASSED_THROUGH || bEncrypted) && m_bKeySet) {
      MXLOG(5, kTag, "[Encrypt stream do not support encrypt again, ret VELTRA_E_ENCRYPT]");
      return VELTRA_E_ENCRYPT;
    }
    if (m_dwVerdict == MX_VERDICT_PASSED_THROUGH || bEncrypted) {
      // Recorded before the target is tested, so with any target but PS later frames are refused
      // too, marked or not.
      m_dwVerdict = MX_VERDICT_PASSED_THROUGH;
      if (dwTarget != SYSTEM_PS) {
        MXLOG(5, kTag, "[Encrypt stream do not support format transform to 0x%04x, ret VELTRA_E_ENCRYPT]",
              m_stPara.dwTargetFormat);
        return VELTRA_E_ENCRYPT;
      }
    }
    // An encrypted source has already returned by now, so from here the question is whether our
    // own key can be applied: one of the five codecs is needed, and a frame with a nonzero nMfiSum
    // is refused.
    if (m_bKeySet) {
      const uint32_t v = m_stOutHeader.wVideoCodec;
      if (v != VIDEO_MPEG4 && v != VIDEO_MJPEG && v != VIDEO_H264 && v != VIDEO_H265 && v != VIDEO_ZAV264) {
        MXLOG(5, kTag, "[Video format 0x%04x do not support encrypt, ret VELTRA_E_ENCRYPT]", v);
        return VELTRA_E_ENCRYPT;
      }
      if (pstFrame->nMfiSum != 0) {
        MXLOG(5, kTag, "[do not support encrypt mfi, ret VELTRA_E_ENCRYPT]");
        return VELTRA_E_ENCRYPT;
      }
    }
    return 0;
  }
  // Raw output has no container to declare the encryption in, so the frame must be decrypted
  // first. The refusal has its own code, VELTRA_E_DECRYPT, unlike those above.
  if (m_dwVerdict == MX_VERDICT_RAW_REFUSED || bEncrypted) {
    MXLOG(5, kTag, "[Encrypt stream do not support output rawdata without decrypt, ret VELTRA_E_DECRYPT]");
    m_dwVerdict = MX_VERDICT_RAW_REFUSED;
    return VELTRA_E_DECRYPT;
  }
  return 0;
}

// Keeps the running clock m_stGlobalTime and writes it back into the frame. The clock is seeded
// from the first frame if the stream has no time of its own, copied from the frame where that time
// can be used, and otherwise advanced by the time stamp difference to the previous video frame.
// InputData calls it for video frames alone.
uint32_t CMXManager::GlobalTimeCallBack(GlobalTime* pstTime, uint32_t dwTs, uint32_t dwKind) {
  if (pstTime == nullptr) {
    MXLOG(5, "CMXManager::GlobalTimeCallBack", "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  const uint32_t sf = m_stSrcHeader.wSystemFormat;
  // Time stamp ticks per millisecond of the source system: 40 ms between two frames is 1800 ticks
  // at 45, 3600 at 90 and 40 at 1.
  const uint32_t dwTicks = (sf == SYSTEM_PS || sf == SYSTEM_TS) ? 45 : (sf == SYSTEM_RTP ? 90 : 1);
  if (!m_bExistGlbTime && m_bGlbTimeFirst) {
    m_stGlobalTime = *pstTime;
    m_bGlbTimeFirst = false;
  } else if ((!m_bExistGlbTime && dwKind != FRAME_KIND_I) || m_bGlbTimeModified) {
    // Once the application has changed the time, frames must go on from the changed clock; copying
    // the frame's own time here would undo the change with the next frame.
    VL_UpdateGlobalTime(&m_stGlobalTime, dwTs, m_dwLastVideoTs, dwTicks);
  } else {
    m_stGlobalTime = *pstTime;
  }
  if (dwKind == FRAME_KIND_I && m_pfModifyTime != nullptr) {
    const GlobalTime stBefore = m_stGlobalTime;
    m_pfModifyTime(&m_stGlobalTime, m_pModifyTimeUser);
    // The first seven 32-bit words are compared; a change the callback makes behind them does not
    // set the flag.
    if (std::memcmp(&stBefore, &m_stGlobalTime, 7 * sizeof(uint32_t)) != 0) m_bGlbTimeModified = true;
  }
  // Stored after the clock update, which needs the previous frame's stamp to measure the step.
  m_dwLastVideoTs = dwTs;
  *pstTime = m_stGlobalTime;
  return 0;
}

// Takes one frame through the whole path: state and encryption checks, the pack info callback, the
// clock, offset and factor, a stored custom frame, waiting private data, then ProcessFrame. The
// raw target leaves early and skips all the steps after the checks. A frame the muxer refuses is
// reported but still returns 0, so the caller goes on; failed checks, clock or custom stream
// errors and file errors are returned.
uint32_t CMXManager::InputData(uint8_t* pData, uint32_t dwLen, FrameInfo* pstFrame,
                               const StreamInfoTable* pstTable, MxFrameBuffer stBuf) {
  static const char* const kTag = "CMXManager::InputData";
  if (m_nStatus.load() == VL_STOP) {
    MXLOG(5, kTag, "[Stop state, transform status is stopped]");
    return VELTRA_E_STOP;
  }
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  // For the MPEG4 target, null data with length 0xFFFFFFFF marks the end of the stream. It is
  // handled before the frame is tested for null, so an end mark needs no frame.
  if (dwTarget == SYSTEM_MPEG4 && pData == nullptr && dwLen == 0xFFFFFFFFu) {
    const uint32_t nRet = Stop();
    if (nRet != 0) {
      MXLOG(5, kTag, "[Stop error, %x]", nRet);
      return nRet;
    }
    // Lets the next input pass the VL_STOP test at the top.
    m_nStatus = VL_TRANS;
    return 0;
  }
  if (pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer pstFrameInfo is NULL]");
    return VELTRA_E_PARA;
  }
  // The same null and 0xFFFFFFFF pair means a lost frame when the frame has an MFI version. It
  // travels on as an input without data, so code further down must not read pData or trust dwLen
  // unchecked.
  if (pstFrame->nMfiVersion != 0 && pData == nullptr && dwLen == 0xFFFFFFFFu) {
    MXLOG(4, kTag, "[Create a blank packet for MFI frame loss: seq=%u]", pstFrame->nMfiSeq);
  } else if (pData == nullptr || dwLen == 0 || dwLen == 0xFFFFFFFFu) {
    MXLOG(5, kTag, "[Parameter error, the data pointer pData is NULL or data length is 0]");
    return VELTRA_E_PARA;
  }
  // Runs before anything in the frame or the clock is changed, so a refused frame leaves those
  // untouched.
  uint32_t nRet = CheckDecryptAndEncrypt(pstFrame);
  if (nRet != 0) {
    ReportError(nRet, pData, dwLen);
    return nRet;
  }

  if (dwTarget == SYSTEM_RAW) {
    // Raw output: the media header once, then the frames themselves. Only
    // file failures count here.
    m_bFileError = false;
    MuxOutputInfo stInfo = {};
    if (!m_bRawHeaderSent) {
      // Set before the output call, so the header is not sent a second time even if that output
      // fails.
      m_bRawHeaderSent = true;
      OutData stHead = {reinterpret_cast<uint8_t*>(&m_stOutHeader), sizeof(m_stOutHeader)};
      stInfo.dwDataType = MUX_OUTPUT_HEADER;
      stInfo.dwLastPiece = 1;
      OutputData(&stHead, &stInfo, nullptr);
    }
    // A lost-frame input has no bytes to write; it can still bring out the header.
    if (pData != nullptr) {
      const uint32_t k = pstFrame->nFrameKind;
      stInfo.dwDataType = k == FRAME_KIND_AUDIO ? MUX_OUTPUT_AUDIO
                          : (k == FRAME_KIND_PRIVATE ? MUX_OUTPUT_PRIVATE : MUX_OUTPUT_VIDEO);
      stInfo.dwTimeStamp = pstFrame->nTimeStamp;
      stInfo.dwLastPiece = 1;
      OutData stFrame = {pData, dwLen};
      OutputData(&stFrame, &stInfo, pstFrame);
    }
    return TakeFileError();
  }

  const uint32_t dwKind = pstFrame->nFrameKind;
  // Frames with a container frame kind and frames of a multi-track stream are not shown to the
  // callback and keep their values.
  if (m_pfPackInfo != nullptr && pstFrame->nContainerFrameKind == 0 &&
      pstFrame->nStreamKind != STREAM_KIND_MULTI_TRACK) {
    if (dwKind == FRAME_KIND_AUDIO) {
      MXLOG(3, kTag, "[Callback out AFrame, TimeStamp:%d]", pstFrame->nTimeStamp);
    } else if (dwKind == FRAME_KIND_PRIVATE) {
      MXLOG(3, kTag, "[Callback out PFrame, TimeStamp:%d]", pstFrame->nTimeStamp);
    } else {
      MXLOG(3, kTag, "[Callback out VFrameType:%d, TimeStamp:%d]", dwKind, pstFrame->nTimeStamp);
    }
    // The structure is a member used again for each callback, so whatever the last call left in it
    // is cleared first.
    std::memset(&m_stPackInfo, 0, sizeof(m_stPackInfo));
    m_stPackInfo.nType = ToPackFrameType(dwKind);
    m_stPackInfo.nTimeStamp = pstFrame->nTimeStamp;
    m_stPackInfo.pstGlobalTime = &pstFrame->stGlobalTime;
    m_stPackInfo.fFrameInterval = pstFrame->fFrameInterval;
    m_stPackInfo.dwSampleRate = pstFrame->nSampleRate;
    // A lost frame is shown with length 0, not with the marker 0xFFFFFFFF.
    m_stPackInfo.dwDataLen = pData != nullptr ? dwLen : 0;
    m_pfPackInfo(&m_stPackInfo, m_pPackInfoUser);
    // Sample rate, time stamp and interval are what the callback can change; the type and the
    // length are not read back.
    pstFrame->nSampleRate = m_stPackInfo.dwSampleRate;
    pstFrame->nTimeStamp = m_stPackInfo.nTimeStamp;
    pstFrame->fFrameInterval = SaneInterval(m_stPackInfo.fFrameInterval);
    // SaneInterval has ruled out zero, so the division holds. An interval of 0 from the callback
    // becomes 40 ms and thus 25 frames a second.
    pstFrame->fFrameRate = 1000.0f / pstFrame->fFrameInterval;
    if (dwKind == FRAME_KIND_AUDIO) {
      MXLOG(3, kTag, "[Callback in AFrame, TimeStamp:%d]", pstFrame->nTimeStamp);
    } else if (dwKind == FRAME_KIND_PRIVATE) {
      MXLOG(3, kTag, "[Callback in PFrame, TimeStamp:%d]", pstFrame->nTimeStamp);
    } else {
      MXLOG(3, kTag, "[Callback in VFrameType:%d, TimeStamp:%d]", dwKind, pstFrame->nTimeStamp);
    }
  }

  if (IsVideo(dwKind)) {
    m_bExistGlbTime = pstFrame->nExistGlbTime != 0;
    // Comes before the offset and the factor, while the stamp is still in the source's ticks; a
    // scaled stamp would move the clock by the wrong amount.
    nRet = GlobalTimeCallBack(&pstFrame->stGlobalTime, pstFrame->nTimeStamp, dwKind);
    if (nRet != 0) {
      MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
      return nRet;
    }
  }
  // Done for audio and private frames too; they hand on the clock as the last video frame left it.
  if (m_pstOwnerTime != nullptr) *m_pstOwnerTime = m_stGlobalTime;

  // Added before the factor, so the offset is scaled as well: stamp 1000, offset 500 and factor 2
  // give 3000. The unsigned sum wraps at 32 bits.
  if (m_bTimeOffset) pstFrame->nTimeStamp += m_dwTimeOffset;
  if (m_bTimeFactor.load(std::memory_order_relaxed)) {
    // Loaded once, so the log lines and the multiplication use the same value even if another
    // thread sets a new factor meanwhile.
    const float fFactor = m_fTimeFactor.load(std::memory_order_relaxed);
    MXLOG(3, kTag, "[SetTimePerFrame before, TimeStamp:%u, TimePer:%x]", pstFrame->nTimeStamp,
          FloatToU32(fFactor));
    // In double: a float keeps 24 bits and would shift late time stamps.
    const double dTs = static_cast<double>(pstFrame->nTimeStamp) * static_cast<double>(fFactor);
    // A product past 32 bits wraps like a running counter: 4000000000 times 2 gives 3705032704.
    // Negative and non-finite products become 0, because converting them to an unsigned integer is
    // undefined.
    pstFrame->nTimeStamp = (std::isfinite(dTs) && dTs > 0.0)
                               ? static_cast<uint32_t>(static_cast<uint64_t>(dTs) & 0xFFFFFFFFu)
                               : 0;
    MXLOG(3, kTag, "[SetTimePerFrame after, TimeStamp:%u, TimePer:%x]", pstFrame->nTimeStamp,
          FloatToU32(fFactor));
  }

  // A started custom stream puts its stored frames in place of the video.
  // The lock is held until the stored frame is packed, so the list cannot
  // be emptied under it.
  std::unique_lock<std::recursive_mutex> lockCustom(m_mtxCustom, std::defer_lock);
  // The kind that is really packed. dwKind stays the kind the caller sent, and the two differ once
  // a stored frame takes its place.
  uint32_t dwKind2 = dwKind;
  // The first look needs no lock, which spares streams without a custom stream the cost. The state
  // can change before the lock is taken, so it is read again under it.
  if (m_nCustomState.load(std::memory_order_acquire) == 2) {
    lockCustom.lock();
    if (m_nCustomState.load() == 2) {
      // May exchange data, length and kind. On an error return the lock is released by its
      // destructor.
      nRet = ProcessCustom(&pData, &dwLen, &dwKind2);
      if (nRet != 0) {
        MXLOG(5, kTag, "[ProcessCustom error,nRet = 0x%x]", nRet);
        return nRet;
      }
      pstFrame->nFrameKind = dwKind2;
      // The stored data are not the frame's: their units are found anew.
      pstFrame->stNalSize.nCount = 0;
      // Stored frames are used again: a muxer that writes into frames gets a copy.
      stBuf = MxFrameBuffer();
    } else {
      lockCustom.unlock();
    }
  }

  // Position in the run after a P frame: P, B, B, B gives 1, 2, 3, 0. A B frame that follows a
  // count of 0 stays at 0.
  if (dwKind2 == FRAME_KIND_P) {
    m_dwBCount = 1;
  } else if (dwKind2 == FRAME_KIND_B) {
    m_dwBCount = (m_dwBCount == 1 || m_dwBCount == 2) ? m_dwBCount + 1 : 0;
  } else {
    m_dwBCount = 0;
  }
  // Cleared before the private data go out, so a file failure there counts for this call as well.
  m_bFileError = false;
  if (m_nPrivPending.load(std::memory_order_acquire) != 0 &&
      ((m_stConfig.dwFlags & CONFIG_FLAG_PRIVATE_EARLY) || m_bFirstIFrame)) {
    SendPrivateData(pstFrame, pstTable);
  }
  if (dwKind2 == FRAME_KIND_I) m_bFirstIFrame = true;

  nRet = ProcessFrame(pData, dwLen, pstFrame, pstTable, stBuf);
  // A file failure is handed to the caller and outranks the result of ProcessFrame, which would
  // only be reported.
  if (m_bFileError) return TakeFileError();
  if (nRet != 0) {
    MXLOG(5, kTag, "[ProcessFrame error,nRet = 0x%x]", nRet);
    // The frame is lost, the stream goes on; the application hears of it.
    ReportError(nRet, pData, pData != nullptr ? dwLen : 0);
  }
  return 0;
}

// Copies the MFI values into the muxer parameters. The six field words are written for version 2
// alone: four left-top values, then total width and height.
void CMXManager::ProcMfiInfo(const FrameInfo* f) {
  m_stPara.dwMfiVersion = f->nMfiVersion;
  m_stPara.dwMfiSeq = f->nMfiSeq;
  m_stPara.dwMfiCount = f->nMfiSum;
  if (f->nMfiVersion == 2) {
    for (int i = 0; i < 4; ++i) m_stPara.dwMfiField[i] = f->nMfiLeftTop[i];
    m_stPara.dwMfiField[4] = f->nMfiTotalWidth;
    m_stPara.dwMfiField[5] = f->nMfiTotalHeight;
  }
  MXLOG(1, "CMXManager::ProcMfiInfo",
        "[MX MFI: ver:%u, seq:%u, sum:%u, ts:%u, glb_time:%04d/%02d/%02d %02d:%02d:%02d.%03d, frame_type:%u, "
        "frame_no:%u, W*H:%u*%u, left_top:[%u,%u,%u,%u], total:%u*%u]",
        f->nMfiVersion, f->nMfiSeq, f->nMfiSum, f->nTimeStamp, f->stGlobalTime.dwYear, f->stGlobalTime.dwMonth,
        f->stGlobalTime.dwDay, f->stGlobalTime.dwHour, f->stGlobalTime.dwMinute, f->stGlobalTime.dwSecond,
        f->stGlobalTime.dwMs, f->nFrameKind, f->nFrameNum, f->nWidth, f->nHeight, f->nMfiLeftTop[0],
        f->nMfiLeftTop[1], f->nMfiLeftTop[2], f->nMfiLeftTop[3], f->nMfiTotalWidth, f->nMfiTotalHeight);
}

void CMXManager::ProcSeek(const FrameInfo* f) {
  const uint32_t dwTs = f->nTimeStamp;
  // The difference goes to the log and nowhere else. A stamp before the offset gets a constant
  // added to stay positive: stamp 100 and offset 300 give 95443517.
  const uint32_t dwDiff = dwTs >= m_dwTimeOffset ? dwTs - m_dwTimeOffset : dwTs - m_dwTimeOffset + 95443717u;
  VL_WriteLog(nullptr, 2, "[%s][%d][" VL_HANDLE_FMT "] [seek cur time[%u], start time[%u], seek time[%u]\n]",
             "CMXManager::ProcSeek", __LINE__, VL_HandleValue(m_pHandle), dwTs, m_dwTimeOffset, dwDiff);
  // The time-stamp factor stays as set: 0 would zero every later time stamp.
  m_dwLastVideoTs = dwTs;
  // The next audio interval is measured from the seek point instead of taking the 40 ms default: a
  // seek at 5000 and audio at 5023 give 23.
  m_dwLastAudioTs = dwTs;
  m_bFirstAudio = false;
  IMUX_Seek(m_hImux, &m_stPara);
}

// Fills m_stPara from the frame according to its kind, applies the manager's overrides, feeds the
// muxer and sends on what it produced. m_stPara lives on between frames, so a field that a branch
// does not set keeps its value from an earlier frame; that is why some fields are reset
// explicitly. Frames the target has no use for return 0 without reaching the muxer.
uint32_t CMXManager::ProcessFrame(uint8_t* pData, uint32_t dwLen, FrameInfo* pstFrame,
                                  const StreamInfoTable* pstTable, MxFrameBuffer stBuf) {
  static const char* const kTag = "CMXManager::ProcessFrame";
  if ((pData == nullptr && dwLen != 0xFFFFFFFFu) || pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  if (m_hImux == nullptr) return VELTRA_E_PRECONDITION;
  const uint32_t dwTarget = m_stOutHeader.wSystemFormat;
  const bool bRtmp = dwTarget == TRANS_SYSTEM_RTMP || dwTarget == TRANS_SYSTEM_RTMP_ENHANCED;
  const uint32_t dwKind = pstFrame->nFrameKind;
  MuxFramePara& p = m_stPara;

  if (IsVideo(dwKind)) {
    // A WAV target takes audio alone; a video frame is dropped without an error.
    if (dwTarget == SYSTEM_WAV) return 0;
    vt::NarrowTime(pstFrame->stGlobalTime, &p.stGlobalTime);
    p.dwVideoCodec = m_stOutHeader.wVideoCodec;
    p.dwTimeStamp = pstFrame->nTimeStamp;
    p.dwTrackIndex = pstFrame->nCameraVideoIndex;
    p.dwStreamKind = m_bCameraMark ? static_cast<uint32_t>(STREAM_KIND_CAMERA_MARK) : pstFrame->nStreamKind;
    p.dwFrameNum = pstFrame->nFrameNum;
    p.wPicWidth = static_cast<uint16_t>(pstFrame->nWidth);
    p.wPicHeight = static_cast<uint16_t>(pstFrame->nHeight);
    p.wDisplayWidth = static_cast<uint16_t>(pstFrame->nDisplayWidth);
    p.wDisplayHeight = static_cast<uint16_t>(pstFrame->nDisplayHeight);
    p.dwReorderFrames = pstFrame->nReorderFrames;
    // Matches the 40 ms default interval; a rate of 0 would leave the muxer without a usable one.
    p.fFrameRate = pstFrame->fFrameRate == 0.0f ? 25.0f : pstFrame->fFrameRate;
    p.wPicFieldA = static_cast<uint16_t>(pstFrame->nInterlace);
    p.wPicFieldB = static_cast<uint16_t>(pstFrame->nContainerFrameKind);
    // The order is not numeric: bit 2 comes before bit 1. The multi-track entries below are filled
    // in the same order, so change both together.
    p.dwPicWord[0] = pstFrame->nDescBit0;
    p.dwPicWord[1] = pstFrame->nDescBit2;
    p.dwPicWord[2] = pstFrame->nDescBit1;
    p.dwPicWord[3] = pstFrame->nDescBit34;
    p.fFrameInterval = pstFrame->fFrameInterval;
    p.bySourceEncrypted = pstFrame->nEncryptTypeMux != 0 ? 1 : 0;
    // Our own key takes precedence over what the source declares.
    p.dwEncryptType = m_bKeySet ? m_dwKeyType : ToMuxEncryptType(pstFrame->nEncryptTypeMux);
    // Audio details that come with a video frame also set the output header's codec, which decides
    // below whether audio frames are packed at all.
    if (pstFrame->nAudioCodec != 0) {
      m_stOutHeader.wAudioCodec = static_cast<uint16_t>(pstFrame->nAudioCodec);
      p.dwAudioCodec = pstFrame->nAudioCodec;
      p.byChannels = static_cast<uint8_t>(pstFrame->nChannels);
      p.byBitsPerSample = static_cast<uint8_t>(pstFrame->nBitsPerSample);
      p.dwSampleRate = pstFrame->nSampleRate;
      p.dwBitRate = pstFrame->nBitRate;
      CompleteAudioPara(&p);
    } else if ((m_stConfig.dwFlags & CONFIG_FLAG_PS_NO_AUDIO) &&
               (m_stSrcHeader.wSystemFormat == SYSTEM_PS || m_stSrcHeader.wSystemFormat == SYSTEM_PS_ALT)) {
      // For a PS source whose video frames name no audio, this makes the audio branch drop audio
      // frames, unless an audio override is enabled.
      m_stOutHeader.wAudioCodec = 0;
      p.dwAudioCodec = 0;
    }
    MXLOG(3, kTag, "[Video FRAME:  FrameType: %x; time_stamp:%d]", dwKind, pstFrame->nTimeStamp);
    if (m_bRenumber) {
      // The number goes into the frame as well as the parameters, so the output step, which gets
      // the frame, sees the same one.
      pstFrame->nFrameNum = m_dwNextFrameNum++;
      p.dwFrameNum = pstFrame->nFrameNum;
    }
    // Track 0 describes the frame's own picture unless a multi-track table
    // fills the tracks below.
    std::memset(&p.stTrack[0], 0, sizeof(p.stTrack[0]));
    p.stTrack[0].dwVideoCodec = p.dwVideoCodec;
    // A crop without width or height is treated as no crop.
    if (pstFrame->nCropFlag != 0 && pstFrame->nCropWidth != 0 && pstFrame->nCropHeight != 0) {
      m_wCrop[0] = static_cast<uint16_t>(pstFrame->nCropX);
      m_wCrop[1] = static_cast<uint16_t>(pstFrame->nCropY);
      m_wCrop[2] = static_cast<uint16_t>(pstFrame->nCropWidth);
      m_wCrop[3] = static_cast<uint16_t>(pstFrame->nCropHeight);
      // Points to the member array, not into the frame, because the parameters outlive the frame.
      p.pCrop = m_wCrop;
      // A cropped picture is declared as a multi-track stream with a single track, whose entry
      // carries the picture size.
      p.dwMultiTrack = 1;
      p.dwTrackCount = 1;
      MuxTrackPara& t = p.stTrack[0];
      t.dwVideoCodec = p.dwVideoCodec;
      t.dwPsTrackPara[0] = 1;
      t.wPicWidth = t.wOutWidth = p.wPicWidth;
      t.wPicHeight = t.wOutHeight = p.wPicHeight;
      t.fFrameRate = p.fFrameRate;
      p.wOutWidth = p.wPicWidth;
      p.wOutHeight = p.wPicHeight;
    } else {
      // Undoes what an earlier cropped frame left in the parameters.
      p.pCrop = nullptr;
      p.dwMultiTrack = 0;
      p.dwTrackCount = 0;
      p.wOutWidth = p.wPicWidth;
      p.wOutHeight = p.wPicHeight;
    }
    if (bRtmp) {
      if (m_bSeekMark) {
        if (dwKind != FRAME_KIND_I) return 0;
        ProcSeek(pstFrame);
      }
      p.dwRtmpMode = m_dwRtmpAggregate;
      p.dwRtmpPara1 = m_dwRtmpPara2;
      p.dwRtmpPara2 = m_dwRtmpPara1;
    }
    if (dwKind == FRAME_KIND_I) {
      p.dwFrameType = FRAME_TYPE_I;
      char szDest[260];
      bool bSwitch = false;
      {
        std::lock_guard<std::mutex> lock(m_mtxSwitch);
        if (m_bSwitch) {
          std::memcpy(szDest, m_szSwitchPath, sizeof(szDest));
          m_bSwitch = false;
          bSwitch = true;
        }
      }
      if (bSwitch) SwitchFile(szDest);
    } else {
      p.dwFrameType = dwKind == FRAME_KIND_P ? FRAME_TYPE_P : FRAME_TYPE_B;
    }
    // Cleared for each video frame, so an ordinary frame after an MFI frame does not carry the old
    // values.
    p.dwMfiCount = 0;
    p.dwMfiVersion = 0;
    p.dwMfiSeq = 0;
    if (pstFrame->nMfiVersion == 2) {
      ProcMfiInfo(pstFrame);
    } else if (pstFrame->nMfiVersion == 1) {
      // The inner frame's index goes along: without it every inner frame
      // would count as the first, and no RTP packet would close a picture.
      p.dwStreamKind = STREAM_KIND_MFI_V1;
      p.dwMfiCount = pstFrame->nMfiSum;
      p.dwMfiSeq = pstFrame->nMfiSeq;
    }
    if (pstFrame->nStreamKind == STREAM_KIND_MULTI_TRACK && pstTable != nullptr && pstTable->nCount > 0) {
      // At most 64 entries are read, whatever count the table gives.
      const uint32_t dwEntries = pstTable->nCount < 64 ? pstTable->nCount : 64;
      uint32_t dwTracks = 0;
      // The track table holds 16 entries; further video entries are left out.
      for (uint32_t i = 0; i < dwEntries && dwTracks < 16; ++i) {
        const StreamInfoEntry& e = pstTable->astEntry[i];
        if (e.nKind != 1) continue;
        // Tracks are filled without gaps: a table with video, audio, video uses tracks 0 and 1.
        MuxTrackPara& t = p.stTrack[dwTracks++];
        std::memset(&t, 0, sizeof(t));
        t.dwVideoCodec = m_stOutHeader.wVideoCodec;
        t.dwPsTrackPara[0] = static_cast<uint8_t>(e.u.video.anValues[0]);
        t.wPicWidth = t.wOutWidth = e.u.video.wWidth;
        t.wPicHeight = t.wOutHeight = e.u.video.wHeight;
        t.fFrameRate = e.u.video.fFrameRate;
        t.wPicFieldA = static_cast<uint16_t>(pstFrame->nInterlace);
        t.wPicFieldB = static_cast<uint16_t>(pstFrame->nContainerFrameKind);
        t.dwPicWord[0] = pstFrame->nDescBit0;
        t.dwPicWord[1] = pstFrame->nDescBit2;
        t.dwPicWord[2] = pstFrame->nDescBit1;
        t.dwPicWord[3] = pstFrame->nDescBit34;
      }
      p.dwMultiTrack = 1;
      p.dwTrackCount = dwTracks;
      // The low three bits of the stream id are the track: id 9 gives track 1.
      p.dwTrackIndex = pstFrame->nStreamId & 7;
      // Other targets than the two PS ones carry a single picture, so track 0 goes out as an
      // ordinary stream and frames of the other tracks are dropped.
      if (dwTarget != SYSTEM_PS && dwTarget != SYSTEM_PS_ALT) {
        p.dwMultiTrack = 0;
        if (p.dwTrackIndex != 0) return 0;
      }
    }
    m_stExtra.stNalSize = pstFrame->stNalSize;
    // Caps the count, so that a reader of the list stays within its entries.
    if (m_stExtra.stNalSize.nCount > VT_NAL_SIZE_MAX) m_stExtra.stNalSize.nCount = VT_NAL_SIZE_MAX;
  } else if (dwKind == FRAME_KIND_AUDIO) {
    if (dwTarget == TRANS_SYSTEM_RTMP && m_bSeekMark) return 0;
    // Without an audio codec in the output there is no track for the frame; an enabled override
    // supplies one.
    if (m_stOutHeader.wAudioCodec == 0 && m_stAudioOverride.dwEnable == 0) return 0;
    // With no video codec there is no video frame to set the time, so the audio frame does it.
    if (m_stOutHeader.wVideoCodec == 0) vt::NarrowTime(pstFrame->stGlobalTime, &p.stGlobalTime);
    p.dwTrackIndex = 0;
    p.dwTimeStamp = pstFrame->nTimeStamp;
    p.bySourceEncrypted = pstFrame->nEncryptTypeMux != 0 ? 1 : 0;
    p.dwEncryptType = m_bKeySet ? m_dwKeyType : pstFrame->nEncryptTypeMux;
    p.dwFrameType = FRAME_TYPE_AUDIO;
    // The first audio frame has no predecessor and counts as 40 ms. The subtraction is unsigned,
    // so a wrap does no harm: from 4294967290 to 10 is 16.
    p.fFrameInterval = m_bFirstAudio ? 40.0f : static_cast<float>(pstFrame->nTimeStamp - m_dwLastAudioTs);
    m_bFirstAudio = false;
    m_dwLastAudioTs = pstFrame->nTimeStamp;
    // What the frame gives; what it leaves out stays as the media header or
    // the source's stream information said.
    if (pstFrame->nSampleRate != 0) p.dwSampleRate = pstFrame->nSampleRate;
    if (pstFrame->nChannels != 0) p.byChannels = static_cast<uint8_t>(pstFrame->nChannels);
    const bool bPcm = p.dwAudioCodec == AUDIO_CODEC_7000 || p.dwAudioCodec == AUDIO_PCM ||
                      p.dwAudioCodec == AUDIO_G711U || p.dwAudioCodec == AUDIO_G711A;
    // The bit depth from the header or an earlier frame wins, then the frame's; CompleteAudioPara
    // comes last and fills what is still 0 for G.711.
    if (bPcm && p.byBitsPerSample == 0) p.byBitsPerSample = static_cast<uint8_t>(pstFrame->nBitsPerSample);
    CompleteAudioPara(&p);
    MXLOG(3, kTag, "[Audio FRAME:  FrameType: %x; time_stamp:%d]", dwKind, pstFrame->nTimeStamp);
  } else if (dwKind == FRAME_KIND_PRIVATE) {
    if (dwTarget == SYSTEM_WAV) return 0;
    if (dwTarget == TRANS_SYSTEM_RTMP && m_bSeekMark) return 0;
    p.dwTimeStamp = pstFrame->nTimeStamp;
    p.dwPrivateType = pstFrame->nPrivateType;
    p.wPrivateSubType = static_cast<uint16_t>(pstFrame->nPrivateSubType);
    p.dwEncryptType = (m_stConfig.dwFlags & CONFIG_FLAG_PRIVATE_ENCRYPT) ? PrivateEncryptType(pstFrame) : 0;
    p.dwFrameType = FRAME_TYPE_PRIVATE;
    // Private frames keep a last stamp of their own, so audio or video in between does not shorten
    // the interval.
    p.fFrameInterval = m_bFirstPriv ? 40.0f : static_cast<float>(pstFrame->nTimeStamp - m_dwLastPrivTs);
    m_bFirstPriv = false;
    m_dwLastPrivTs = pstFrame->nTimeStamp;
    // The first byte of the head is the count, the data start at the second.
    m_stExtra.byPesPrivCount = pstFrame->byPrivateHead[0];
    std::memcpy(m_stExtra.byPesPrivData, pstFrame->byPrivateHead + 1, sizeof(m_stExtra.byPesPrivData));
    MXLOG(3, kTag, "[Private FRAME:  FrameType: %x; time_stamp:%d]", dwKind, pstFrame->nTimeStamp);
  }

  if (dwTarget == SYSTEM_PS) p.dwPackerWord[1] = 1;
  if (m_bAudioDrop) p.dwAudioCodec = 0;
  // Stands after the branches by kind and after the audio drop, so an enabled override wins over
  // the frame's values and over the drop.
  if (m_stAudioOverride.dwEnable != 0) {
    p.dwAudioCodec = m_stAudioOverride.dwAudioCodec;
    p.byChannels = static_cast<uint8_t>(m_stAudioOverride.dwChannels);
    p.dwBitRate = m_stAudioOverride.dwBitRate;
    p.dwSampleRate = m_stAudioOverride.dwSampleRate;
    p.byBitsPerSample = static_cast<uint8_t>(m_stAudioOverride.dwBitsPerSample);
  }

  const bool bFlv = dwTarget == SYSTEM_FLV || dwTarget == TRANS_SYSTEM_FLV_ENHANCED;
  if (bFlv && dwKind == FRAME_KIND_I && !m_bFlvHeaderSent) {
    // The first input only sets the FLV muxer up; the frame goes in again
    // below, so this input must not change it where it lies.
    uint32_t nRet = FeedImux(pData, dwLen, nullptr, MxFrameBuffer());
    if (nRet != 0) {
      MXLOG(5, kTag, "[IMUX_InputData error,nRet = 0x%x]", nRet);
      return VELTRA_E_MODULE;
    }
    m_bFlvHeaderSent = true;
    if (m_hTargetFile == nullptr) {
      OutData stHead = {nullptr, 0};
      nRet = IMUX_GetIndex(m_hImux, &stHead);
      // A length of 4 or less is refused, since the next step takes 4 bytes off the front: 17
      // bytes leave 13, while 3 would wrap to a huge length.
      if (nRet != 0 || stHead.pData == nullptr || stHead.nDataLen <= 4) {
        if (nRet != 0) MXLOG(5, kTag, "[IMUX_OutputData error,nRet = 0x%x]", nRet);
        return VELTRA_E_MODULE;
      }
      OutData stRest = {stHead.pData + 4, stHead.nDataLen - 4};
      MuxOutputInfo stInfo = {};
      stInfo.dwDataType = MUX_OUTPUT_HEADER;
      OutputData(&stRest, &stInfo, nullptr);
    }
  }

  uint32_t nRet = FeedImux(pData, dwLen, pstFrame, stBuf);
  if (dwTarget == SYSTEM_WAV) {
    // The manager writes the samples; the muxer only counts them for its
    // header, so a frame it refused must not reach the file.
    if (nRet != 0) {
      MXLOG(5, kTag, "[IMUX_InputData error,nRet = 0x%x]", nRet);
      return VELTRA_E_MODULE;
    }
    MuxOutputInfo stInfo = {};
    stInfo.dwDataType = MUX_OUTPUT_AUDIO;
    stInfo.dwTimeStamp = pstFrame->nTimeStamp;
    stInfo.dwLastPiece = 1;
    // These are the samples as they came in: FeedImux changes its own copy of the pointer, not
    // this one.
    OutData stFrame = {pData, dwLen};
    OutputData(&stFrame, &stInfo, pstFrame);
    return 0;
  }
  if (nRet != 0) {
    MXLOG(5, kTag, "[IMUX_InputData error,nRet = 0x%x]", nRet);
    return VELTRA_E_MODULE;
  }
  // Emptied after each input, so the pieces go out together with the frame that caused them.
  nRet = DrainImux(pstFrame);
  if (nRet != 0) return nRet;
  if (dwTarget == SYSTEM_MPEG4_RESERVED_INDEX && dwKind == FRAME_KIND_I &&
      !(m_stConfig.dwFlags & CONFIG_FLAG_NO_INDEX_AT_I)) {
    nRet = IndexPiece(pstFrame);
    if (nRet != 0) return nRet;
  }
  if (dwTarget == SYSTEM_MPEG4_FRAG && dwKind == FRAME_KIND_I && !m_bFmp4InitSent) {
    nRet = IndexPiece(pstFrame);
    if (nRet != 0) return nRet;
    m_bFmp4InitSent = true;
  }
  return 0;
}

// Hands one frame to the muxer, through the manager's copy if the muxer writes into it and the
// caller's buffer has too little room. A null pstFrame selects the input without the extra data.
uint32_t CMXManager::FeedImux(uint8_t* pData, uint32_t dwLen, const FrameInfo* pstFrame, MxFrameBuffer stBuf) {
  // A muxer that writes into the frame gets it in a buffer it may change
  // (and grow, with room behind the data); every other frame goes in where
  // it lies.
  const uint32_t dwWrites = pData != nullptr ? IMUX_WritesIntoFrame(&m_stPara) : 0;
  if (dwWrites != 0) {
    // Summed in 64 bits, so a length near the 32-bit limit cannot wrap and pass as a small need.
    const uint64_t qwNeed = static_cast<uint64_t>(dwLen) + (dwWrites == IMUX_WRITES_IN_PLACE ? 0 : IMUX_FRAME_SPARE);
    // A caller's buffer with enough room is written into directly, which saves the copy.
    if (stBuf.dwCapacity < qwNeed) {
      if (qwNeed > m_dwFrameCopyCap) {
        // The buffer grows and is kept for later frames. The result goes to pNew first, so on
        // failure m_pFrameCopy still holds the old block.
        void* pNew = std::realloc(m_pFrameCopy, static_cast<size_t>(qwNeed));
        if (pNew == nullptr) return VELTRA_E_RESOURCE;
        m_pFrameCopy = static_cast<uint8_t*>(pNew);
        m_dwFrameCopyCap = static_cast<uint32_t>(qwNeed);
      }
      std::memcpy(m_pFrameCopy, pData, dwLen);
      pData = m_pFrameCopy;
    }
  }
  OutData stIn = {pData, dwLen};
  if (pstFrame == nullptr) return IMUX_InputData(m_hImux, &m_stPara, &stIn);
  return IMUX_InputData_Ex(m_hImux, &m_stPara, &m_stExtra, &stIn);
}

// Puts a piece made of several parts into one block and returns it, or null when memory runs out.
// The caller does not own the block, and the manager's buffer is overwritten by the next piece
// joined there.
uint8_t* CMXManager::JoinPiece(const MuxPieceParts& stParts, uint32_t dwMuxType) {
  // Joined where the file gathers it, the piece's bytes are copied once on
  // their way from the frame to the file; elsewhere (no file, or a piece
  // written at a place of its own) in the manager's buffer.
  uint8_t* pDst = nullptr;
  if (CFileBlockWriter* pcFile = AppendingFile(dwMuxType)) {
    pDst = pcFile->Reserve(stParts.dwTotalLen, &CMXManager::LostPiece, this, nullptr);
  }
  // Also reached when the file could not reserve the space, so a failed reservation is not an
  // error.
  if (pDst == nullptr) {
    if (stParts.dwTotalLen > m_dwJoinCap) {
      void* pNew = std::realloc(m_pJoin, stParts.dwTotalLen);
      if (pNew == nullptr) return nullptr;
      m_pJoin = static_cast<uint8_t*>(pNew);
      m_dwJoinCap = stParts.dwTotalLen;
    }
    pDst = m_pJoin;
  }
  IMUX_JoinParts(&stParts, pDst);
  return pDst;
}

// Takes pieces from the muxer until it has none left and passes them to OutputData. An error from
// the muxer ends the loop just as an empty piece does, without a failure code.
uint32_t CMXManager::DrainImux(const FrameInfo* pstFrame) {
  uint32_t nResult = 0;
  for (;;) {
    MuxOutputInfo stInfo = {};
    MuxPieceParts stParts = {};
    if (IMUX_OutputDataParts(m_hImux, &stInfo, &stParts) != 0 || stParts.dwTotalLen == 0) break;
    OutData stOut = {stParts.pOwn, stParts.dwOwnLen};
    // A piece without inserted parts already lies in one block and goes out where it is.
    if (stParts.dwInsertCount != 0) {
      stOut.pData = JoinPiece(stParts, stInfo.dwDataType);
      if (stOut.pData == nullptr) return VELTRA_E_RESOURCE;
      stOut.nDataLen = stParts.dwTotalLen;
    }
    if (stOut.pData == nullptr) break;
    const uint32_t nRet = OutputData(&stOut, &stInfo, pstFrame);
    // The first failure is remembered and the loop goes on, so no pieces stay behind to mix with
    // the next frame's.
    if (nRet != 0 && nResult == 0) nResult = nRet;
  }
  return nResult;
}

void CMXManager::ReportIndexArea() {
  if (m_bIndexAreaReported) return;
  m_bIndexAreaReported = true;
  MXLOG(4, "CMXManager::ProcessFrame",
        "[The index outgrew the reserved area of %u bytes: it follows the samples at the end]", m_dwPackSize);
  ReportError(VELTRA_E_INDEX_POSITION, nullptr, 0);
}

uint32_t CMXManager::IndexPiece(const FrameInfo* pstFrame) {
  OutData stIndex = {nullptr, 0};
  const uint32_t nRet = IMUX_GetIndex(m_hImux, &stIndex);
  // An index too large for its area is no failure of the frame, so it is reported and 0 is
  // returned.
  if (nRet == IMUX_E_INDEX_AREA) {
    // The frames go on; the index is placed when the stream ends.
    ReportIndexArea();
    return 0;
  }
  if (nRet != 0) {
    MXLOG(5, "CMXManager::ProcessFrame", "[IMUX_OutputData error,nRet = 0x%x]", nRet);
    return VELTRA_E_MODULE;
  }
  // Success without any bytes still counts as a module error, so no empty index piece is sent.
  if (stIndex.pData == nullptr || stIndex.nDataLen == 0) return VELTRA_E_MODULE;
  MuxOutputInfo stInfo = {};
  stInfo.dwDataType = MUX_OUTPUT_INDEX;
  return OutputData(&stIndex, &stInfo, pstFrame);
}
