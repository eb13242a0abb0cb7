// Raw frames: whole video and audio frames that the application cut itself,
// each after its parameter record, go to the mux side without demuxing.
// Video frames are typed by the codec analysis; inner frames of a composite
// (MFI) picture are checked for order, time and type.
#include <cmath>
#include <cstring>

#include "MXManager.h"
#include "TransformProxy.h"
#include "proxy_log.h"
#include "video_analysis.h"

namespace {

// Works in pairs of calls: a parameter record fills the shared m_stRawFrame and raises a flag, and
// the data call that follows needs this flag, clears it and passes the frame with its description
// to the mux manager. A data call that fails after clearing the flag has used up its record too.
// Audio fields are also kept apart, so that a video record can put them back. For composite
// pictures the last sequence number, picture time and picture kind carry over between calls until
// a single frame resets them. kNoSequence means that no inner frame has been accepted since that
// reset.
constexpr uint32_t kNoSequence = 0xFFFFFFFFu;

// A rate the interval can follow; NaN, negative and out-of-range rates
// count as absent.
bool RateUsable(float fRate, float fMax) { return fRate >= 0.001f && fRate <= fMax; }

// Returns 0 for a type it does not know. The full analysis path refuses such a frame, while the
// quick path only logs it.
uint32_t FrameKindOf(uint32_t dwType) {
  switch (dwType) {
    case VA_FRAME_I: return FRAME_KIND_I;
    case VA_FRAME_P: return FRAME_KIND_P;
    case VA_FRAME_B: return FRAME_KIND_B;
    default: return 0;
  }
}

}  // namespace

uint32_t CTransformProxy::RawDemux(uint32_t dwType, uint8_t* pData, uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::RawDemux";
  if (dwType < VIDEO_DATA || dwType > VIDEO_PARA_EX) {
    PROXY_LOG(5, kTag, "[Input rawdata type error: %u]", dwType);
    return VELTRA_E_PARA;
  }
  if (dwDataLen == 0) {
    PROXY_LOG(5, kTag, "[Parameter error, data length is 0]");
    return VELTRA_E_PARA;
  }
  if (pData == nullptr) {
    // A null pointer passes only with the length 0xFFFFFFFF, and only while a composite picture is
    // described or the target is MP4. Parameter records are not let through without data, so the
    // casts below have a record to read.
    const bool bEndSignal = dwType <= 3 && dwDataLen == 0xFFFFFFFFu &&
                            (m_stRawFrame.nMfiVersion != 0 || m_enTgtType == SYSTEM_MPEG4);
    if (!bEndSignal) {
      PROXY_LOG(5, kTag, "[Input rawdata %s NULL]", dwType >= 4 ? "PARAM" : "DATA");
      return VELTRA_E_PARA;
    }
  }
  switch (dwType) {
    case VIDEO_DATA:
      return InputVideoRawFrameData(pData, dwDataLen);
    case AUDIO_DATA:
      return InputAudioRawFrameData(pData, dwDataLen);
    case VIDEO_PARA:
      // The length is a minimum: a longer buffer is accepted and the bytes after the record are
      // ignored.
      if (dwDataLen < sizeof(VideoPara)) {
        PROXY_LOG(5, kTag, "[Input rawdata VIDEO_PARA length error: %u < %lu]", dwDataLen,
                  static_cast<unsigned long>(sizeof(VideoPara)));
        return VELTRA_E_PARA;
      }
      return SaveVideoPackPara(reinterpret_cast<const VideoPara*>(pData));
    case AUDIO_PARA:
      if (dwDataLen < sizeof(AudioPara)) {
        PROXY_LOG(5, kTag, "[Input rawdata AUDIO_PARA length error: %u < %lu]", dwDataLen,
                  static_cast<unsigned long>(sizeof(AudioPara)));
        return VELTRA_E_PARA;
      }
      return SaveAudioPackPara(reinterpret_cast<const AudioPara*>(pData));
    case VIDEO_PARA_EX:
      if (dwDataLen < sizeof(VideoParaEx)) {
        PROXY_LOG(5, kTag, "[Input rawdata VIDEO_PARA_EX length error: %u < %lu]", dwDataLen,
                  static_cast<unsigned long>(sizeof(VideoParaEx)));
        return VELTRA_E_PARA;
      }
      return SaveVideoPackExPara(reinterpret_cast<const VideoParaEx*>(pData));
    default:  // 3 and 6
      return VELTRA_E_SUPPORT;
  }
}

// Puts the audio fields back when a video record arrives, as audio and video share one FrameInfo.
// The last audio record has priority; before the first one, the media header serves as the source.
void CTransformProxy::RestoreRawAudioPart() {
  FrameInfo& fi = m_stRawFrame;
  if (m_bRawAudioSaved) {
    fi.nAudioCodec = m_adwRawAudio[0];
    fi.nChannels = m_adwRawAudio[1];
    fi.nSampleRate = m_adwRawAudio[2];
    fi.nBitRate = m_adwRawAudio[3];
    fi.nBitsPerSample = m_adwRawAudio[4];
    fi.nAudioWord6 = m_adwRawAudio[5];
    fi.nAudioWord7 = m_adwRawAudio[6];
    return;
  }
  // The header is copied out of the byte array because the array need not be aligned for the
  // struct.
  MediaInfoHeader stHeader;
  std::memcpy(&stHeader, m_abyHeaderCopy, sizeof(stHeader));
  // A sample rate of 0 counts as no audio in the header, and the fields stay as they are. The
  // codec and the bits per sample are not touched on this branch in either case.
  if (stHeader.dwAudioSampleRate != 0) {
    fi.nSampleRate = stHeader.dwAudioSampleRate;
    fi.nBitRate = stHeader.dwAudioBitRate;
    fi.nChannels = stHeader.byAudioChannels;
    fi.nAudioWord6 = 1;
    fi.nAudioWord7 = 1;
  }
}

void CTransformProxy::EndRawMfiPicture() {
  // A frame of its own ends any composite picture: its MFI fields go.
  m_stRawFrame.nMfiVersion = 0;
  m_stRawFrame.nReserved1[0] = 0;
  // Only the composite kind is turned back; another stream kind set by a record stays.
  if (m_stRawFrame.nStreamKind == STREAM_KIND_MFI_V1) m_stRawFrame.nStreamKind = STREAM_KIND_ORDINARY;
  // After this reset the next composite picture must begin with sequence 0, and its first analysed
  // inner frame may fix a new picture kind.
  m_dwRawMfiLastSeq = kNoSequence;
  m_dwRawMfiPictureKind = 0;
}

static void SetAbsoluteTime(FrameInfo* fi, const VideoPara* p) {
  fi->stGlobalTime.dwYear = p->dwYear;
  fi->stGlobalTime.dwMonth = p->dwMonth;
  fi->stGlobalTime.dwDay = p->dwDay;
  fi->stGlobalTime.dwHour = p->dwHour;
  fi->stGlobalTime.dwMinute = p->dwMinute;
  fi->stGlobalTime.dwSecond = p->dwSecond;
  fi->stGlobalTime.dwMs = p->dwMs;
}

uint32_t CTransformProxy::SaveVideoPackPara(const VideoPara* p) {
  static const char kTag[] = "CTransformProxy::SaveVideoPackPara";
  PROXY_LOG(1, kTag,
            "[VIDEO_PARA ==> frame_no:%u, timestamp:%u, glb_time:%04u/%02u/%02u %02u:%02u:%02u.%03u, W*H:%u*%u, "
            "fps:%f]",
            p->dwFrameNum, p->dwTimeStamp, p->dwYear, p->dwMonth, p->dwDay, p->dwHour, p->dwMinute, p->dwSecond,
            p->dwMs, p->dwWidth, p->dwHeight, double(p->fFrameRate));
  FrameInfo& fi = m_stRawFrame;
  fi.nTimeStamp = p->dwTimeStamp;
  // The interval is in milliseconds, so 50 frames per second give 20. An unusable rate such as 0
  // falls back to 25 and 40, which also avoids a division by zero.
  if (RateUsable(p->fFrameRate, 480.0f)) {
    fi.fFrameInterval = 1000.0f / p->fFrameRate;
    fi.fFrameRate = p->fFrameRate;
  } else {
    fi.fFrameInterval = 40.0f;
    fi.fFrameRate = 25.0f;
  }
  fi.nWidth = p->dwWidth;
  fi.nHeight = p->dwHeight;
  if (m_dwSrcSystemFormat == SYSTEM_RAW_FRAME_QUICK) {
    // The latch remembers that the previous record named a pack mode. Records with modes 5, 0, 0
    // therefore give 5, then 2, then 3; a nonzero mode overrides the choice and sets the latch
    // again.
    if (m_bRawPackLatch) {
      fi.nRawPackMode = 2;
      m_bRawPackLatch = 0;
    } else {
      fi.nRawPackMode = 3;
    }
    if (p->dwPackMode != 0) {
      fi.nRawPackMode = p->dwPackMode;
      m_bRawPackLatch = 1;
    }
  }
  fi.nFrameNum = p->dwFrameNum;
  SetAbsoluteTime(&fi, p);
  RestoreRawAudioPart();
  EndRawMfiPicture();
  m_bRawVideoParaGiven = 1;
  return VELTRA_OK;
}

uint32_t CTransformProxy::SaveVideoPackExPara(const VideoParaEx* px) {
  static const char kTag[] = "CTransformProxy::SaveVideoPackExPara";
  const VideoPara* p = &px->stPara;
  PROXY_LOG(1, kTag,
            "[VIDEO_PARA_EX ==> frame_no:%u, timestamp:%u, glb_time:%04u/%02u/%02u %02u:%02u:%02u.%03u, W*H:%u*%u, "
            "fps:%f]",
            p->dwFrameNum, p->dwTimeStamp, p->dwYear, p->dwMonth, p->dwDay, p->dwHour, p->dwMinute, p->dwSecond,
            p->dwMs, p->dwWidth, p->dwHeight, double(p->fFrameRate));
  FrameInfo& fi = m_stRawFrame;
  // The upper limit is 100 here and 480 in the plain record, so a rate of 120 gives 40 ms here but
  // about 8.3 ms there.
  fi.fFrameInterval = RateUsable(p->fFrameRate, 100.0f) ? 1000.0f / p->fFrameRate : 40.0f;
  fi.nDescBit2 = px->byFlag;
  fi.nStreamKind = px->byStreamKind;
  fi.nFrameNum = p->dwFrameNum;
  fi.nTimeStamp = p->dwTimeStamp;
  fi.nWidth = p->dwWidth;
  fi.nHeight = p->dwHeight;
  SetAbsoluteTime(&fi, p);
  RestoreRawAudioPart();
  // Cleared before the pack type is looked at, so a refused record leaves no composite version
  // behind. The last sequence number stays, since the next inner frame is checked against it.
  fi.nMfiVersion = 0;
  fi.nReserved1[0] = 0;
  switch (px->byPackType) {
    case VIDEO_PACK_SINGLE:
      EndRawMfiPicture();
      // Written again because EndRawMfiPicture may just have turned the kind from the record into
      // the ordinary one.
      fi.nStreamKind = px->byStreamKind;
      break;
    case VIDEO_PACK_MULTI:
      // Refusals return before the flag is raised, but m_stRawFrame already holds the size, time
      // and rate of the refused record.
      PROXY_LOG(5, kTag, "[Set VIDEO_PARA_EX pack type MULTI failed, temporary not support]");
      return VELTRA_E_SUPPORT;
    case VIDEO_PACK_COMB: {
      if (m_dwSrcVideoCodec != VIDEO_H264 && m_dwSrcVideoCodec != VIDEO_H265) return VELTRA_E_SUPPORT;
      const uint32_t r = SaveMulPackCombPara(px);
      if (r != VELTRA_OK) return r;
      break;
    }
    default:
      return VELTRA_E_SUPPORT;
  }
  std::memcpy(fi.byRawExt, px->byExtension, sizeof(fi.byRawExt));
  m_bRawVideoParaGiven = 1;
  return VELTRA_OK;
}

// Checks one inner frame in three steps: the limits of its version, its place in the picture, and
// its time stamp. A failed check leaves nMfiVersion at 0 and the last sequence number unchanged,
// so the expected inner frame can still follow.
uint32_t CTransformProxy::SaveMulPackCombPara(const VideoParaEx* px) {
  static const char kTag[] = "CTransformProxy::SaveMulPackCombPara";
  if (m_enTgtType != SYSTEM_PS && m_enTgtType != SYSTEM_RTP) {
    PROXY_LOG(5, kTag, "[Set VIDEO_PARA_EX pack type COMB failed, not support target format: 0x%04x]", m_enTgtType);
    return VELTRA_E_SUPPORT;
  }
  FrameInfo& fi = m_stRawFrame;
  const uint32_t seq = px->byMfiSeq, sum = px->byMfiSum;
  bool bValid;
  switch (px->byMfiVersion) {
    case 2: {
      const uint32_t* lt = px->dwLeftTop;
      PROXY_LOG(1, kTag, "[MFI para(ver2), seq:%u, sum:%u, left_top:[%u,%u,%u,%u], total:%u*%u]", seq, sum, lt[0],
                lt[1], lt[2], lt[3], px->dwTotalWidth, px->dwTotalHeight);
      // seq < sum also refuses a sum of 0. The first two values must lie below the total size,
      // while the last two may equal it: 0, 0, 1920, 1080 in a total of 1920*1080 passes for a
      // picture with one inner frame.
      bValid = sum <= 64 && seq < sum && px->dwTotalWidth != 0 && px->dwTotalHeight != 0 &&
               lt[0] < px->dwTotalWidth && lt[1] < px->dwTotalHeight && lt[2] <= px->dwTotalWidth &&
               lt[3] <= px->dwTotalHeight;
      if (bValid) {
        fi.nMfiVersion = 2;
        std::memcpy(fi.nMfiLeftTop, lt, sizeof(fi.nMfiLeftTop));
        fi.nMfiTotalWidth = px->dwTotalWidth;
        fi.nMfiTotalHeight = px->dwTotalHeight;
      }
      break;
    }
    case 1:
      PROXY_LOG(1, kTag, "[MFI para(ver1), seq:%u, sum:%u]", seq, sum);
      bValid = sum <= 16 && seq < sum;
      if (bValid) fi.nMfiVersion = 1;
      break;
    case 0:
      // Without a version the sum decides: 16 gives version 1, 17 gives version 2, and 65 is
      // refused.
      if (sum > 64) {
        bValid = false;
      } else {
        if (sum > 16) {
          PROXY_LOG(4, kTag, "[MFI type none, auto change to MFI 3 bytes version, seq:%u, sum:%u]", seq, sum);
          fi.nMfiVersion = 2;
        } else {
          PROXY_LOG(4, kTag, "[MFI type none, auto change to MFI 2 bytes version, seq:%u, sum:%u]", seq, sum);
          fi.nMfiVersion = 1;
        }
        bValid = seq < sum;
      }
      break;
    default:
      PROXY_LOG(5, kTag, "[MFI type unknown %u]", px->byMfiVersion);
      fi.nMfiVersion = 0;
      return VELTRA_E_PARA;
  }
  if (!bValid) {
    PROXY_LOG(5, kTag, "[MFI para check invalid]");
    fi.nMfiVersion = 0;
    return VELTRA_E_PARA;
  }
  if (m_dwRawMfiLastSeq != kNoSequence) {
    uint32_t dwExpected = m_dwRawMfiLastSeq + 1;
    // The previous picture is complete once its last number reaches the sum. With last 3 and sum 4
    // the next must be 0 and the picture kind is forgotten; with last 1 and sum 4 the next must be
    // 2. The sum comes from the current record.
    if (m_dwRawMfiLastSeq + 1 >= sum) {
      dwExpected = 0;
      m_dwRawMfiPictureKind = 0;
    }
    if (seq != dwExpected) {
      PROXY_LOG(5, kTag, "[MFI input sequence order error: %u -> %u]", m_dwRawMfiLastSeq, seq);
      fi.nMfiVersion = 0;
      return VELTRA_E_PARA;
    }
  } else if (seq != 0) {
    PROXY_LOG(5, kTag, "[MFI input sequence error: first inner frame sequence should be 0, but is %u]", seq);
    fi.nMfiVersion = 0;
    return VELTRA_E_PARA;
  }
  // The first inner frame fixes the time stamp for the whole picture, and the others must carry
  // the same one.
  if (seq == 0) m_dwRawMfiPictureTs = px->stPara.dwTimeStamp;
  if (px->stPara.dwTimeStamp != m_dwRawMfiPictureTs) {
    PROXY_LOG(5, kTag, "[MFI input timestamp diff from other sub frames: %u -> %u]", m_dwRawMfiPictureTs,
              px->stPara.dwTimeStamp);
    fi.nMfiVersion = 0;
    return VELTRA_E_PARA;
  }
  // The sequence moves on only after all checks have passed. Advancing it earlier would make a
  // corrected record fail the order check.
  m_dwRawMfiLastSeq = seq;
  fi.nMfiSeq = seq;
  fi.nMfiSum = sum;
  // Replaces the stream kind that SaveVideoPackExPara took from the record.
  fi.nStreamKind = STREAM_KIND_MFI_V1;
  return VELTRA_OK;
}

uint32_t CTransformProxy::SaveAudioPackPara(const AudioPara* p) {
  static const char kTag[] = "CTransformProxy::SaveAudioPackPara";
  PROXY_LOG(1, kTag, "[AUDIO_PARA ==> timestamp:%u, sample_rate:%u, bitrate:%u, chan:%u]", p->dwTimeStamp,
            p->dwSampleRate, p->dwBitRate, p->dwChannels);
  FrameInfo& fi = m_stRawFrame;
  // The time stamp field is shared with video, so it holds the value of whichever record came
  // last.
  fi.nTimeStamp = p->dwTimeStamp;
  fi.nSampleRate = p->dwSampleRate;
  fi.nBitRate = p->dwBitRate;
  fi.nChannels = p->dwChannels;
  fi.nAudioWord6 = 1;
  fi.nAudioWord7 = 1;
  m_bRawAudioParaGiven = 1;
  // The order of these seven values must match the indexes in RestoreRawAudioPart. The codec and
  // the bits per sample are not in the record and are taken as m_stRawFrame holds them.
  const uint32_t adwPart[7] = {fi.nAudioCodec, fi.nChannels,   fi.nSampleRate, fi.nBitRate,
                               fi.nBitsPerSample, fi.nAudioWord6, fi.nAudioWord7};
  std::memcpy(m_adwRawAudio, adwPart, sizeof(m_adwRawAudio));
  m_bRawAudioSaved = 1;
  return VELTRA_OK;
}

uint32_t CTransformProxy::InputVideoRawFrameData(uint8_t* pData, uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::RawDemux";
  if (!m_bRawVideoParaGiven) return VELTRA_E_PRECONDITION;
  // Cleared before any further check, so after a refused frame the application must send a new
  // parameter record.
  m_bRawVideoParaGiven = 0;
  PROXY_LOG(1, kTag, "[VIDEO_DATA, dwDataLen:%u]", dwDataLen);
  FrameInfo& fi = m_stRawFrame;
  if (pData == nullptr) {
    // A missing inner frame takes the kind already fixed for its picture, or FRAME_KIND_I when no
    // inner frame has fixed one yet.
    if (dwDataLen == 0xFFFFFFFFu && (fi.nMfiVersion != 0 || m_enTgtType == SYSTEM_MPEG4)) {
      // A missing inner frame of the picture, or the MP4 finish marker.
      if (fi.nMfiVersion != 0) fi.nFrameKind = m_dwRawMfiPictureKind != 0 ? m_dwRawMfiPictureKind : uint32_t(FRAME_KIND_I);
      if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
      return m_pcPack->InputData(nullptr, 0xFFFFFFFFu, &fi, nullptr);
    }
    PROXY_LOG(5, kTag, "[UnRecognized input rawdata: ptr=%p, len=%u]", static_cast<void*>(pData), dwDataLen);
    return VELTRA_E_PARA;
  }
  const uint32_t dwCodec = m_dwSrcVideoCodec;
  uint16_t wInterlace = 0, wWidth = 0, wHeight = 0;
  float fRate = 0;
  if ((dwCodec >= 0x301 && dwCodec <= 0x303) || dwCodec == VIDEO_IYUV) {
    fi.nFrameKind = FRAME_KIND_I;
  } else if (m_dwSrcSystemFormat != SYSTEM_RAW_FRAME_QUICK) {
    CodecInfo stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    // Analysis comes before the mux call because the frame kind must be known there; data that
    // cannot be analysed is refused.
    const uint32_t r = GetVideoCodecInfoIntra(dwCodec, pData, dwDataLen, &stInfo);
    if (r != 0) {
      PROXY_LOG(1, kTag, "[RawData GetVideoCodecInfoIntra failed(0x%08x) as video format 0x%04x]", r, dwCodec);
      return VELTRA_E_SUPPORT;
    }
    const uint32_t dwKind = FrameKindOf(stInfo.nFrameType);
    if (dwKind == 0) {
      PROXY_LOG(5, kTag, "[RawData GetVideoCodecInfoIntra unknown frame type: 0x%08x]", stInfo.nFrameType);
      return VELTRA_E_SUPPORT;
    }
    // A kind of 0 means not fixed yet; SaveMulPackCombPara sets it back to 0 when a new picture
    // begins.
    if (fi.nMfiVersion != 0) {
      // The inner frames of one picture share its type; the first fixes it.
      if (m_dwRawMfiPictureKind == 0) {
        m_dwRawMfiPictureKind = dwKind;
      } else if (dwKind != m_dwRawMfiPictureKind) {
        PROXY_LOG(5, kTag, "[MFI input frame type diff from other sub frames: %u -> %u]", m_dwRawMfiPictureKind,
                  dwKind);
        return VELTRA_E_PARA;
      }
    }
    fi.nFrameKind = dwKind;
    wInterlace = stInfo.nInterlace;
    wWidth = stInfo.nWidth;
    wHeight = stInfo.nHeight;
    fRate = stInfo.fFrameRate;
  } else {
    // Accepts the start codes 00 00 01 and 00 00 00 01. Four bytes are required even for the short
    // form, which keeps the read of pData[3] within the buffer.
    const bool bStartCode = dwDataLen >= 4 && pData[0] == 0 && pData[1] == 0 &&
                            (pData[2] == 1 || (pData[2] == 0 && pData[3] == 1));
    if (!bStartCode) return VELTRA_E_SUPPORT;
    CodecInfoFast stFast;
    std::memset(&stFast, 0, sizeof(stFast));
    const uint32_t r = GetVideoCodecInfoFast(dwCodec, pData, dwDataLen, &stFast);
    if (r != 0) {
      PROXY_LOG(1, kTag, "[RawData GetVideoCodecInfoFast failed(0x%08x) as video format 0x%04x]", r, dwCodec);
      return VELTRA_E_SUPPORT;
    }
    const uint32_t dwKind = FrameKindOf(stFast.nFrameType);
    if (dwKind != 0) {
      fi.nFrameKind = dwKind;
    } else {
      PROXY_LOG(5, kTag, "[CTransformProxy::RawDemux GetVideoCodecInfoFast unknown frame type: 0x%08x]",
                stFast.nFrameType);
    }
    wInterlace = stFast.nInterlace;
    wWidth = stFast.nWidth;
    wHeight = stFast.nHeight;
    fRate = stFast.fFrameRate;
  }
  fi.nInterlace = wInterlace;
  // The size found in the stream replaces the one from the record, but only when both parts are
  // known; a width without a height changes nothing.
  if (wWidth != 0 && wHeight != 0) {
    fi.nWidth = wWidth;
    fi.nHeight = wHeight;
  }
  // A rate of 0 from the analysis leaves the values of the record in place. The upper limit is far
  // looser than for the records, so a high rate found in the stream is still followed.
  if (RateUsable(fRate, 1e9f)) {
    fi.fFrameRate = fRate;
    fi.fFrameInterval = 1000.0f / fRate;
  }
  // Tested only here, so a frame sent without a mux manager has already used up its parameter
  // record.
  if (m_pcPack == nullptr) {
    PROXY_LOG(5, kTag, "[MXManager not init!]");
    return VELTRA_E_PRECONDITION;
  }
  // The application's buffer is read-only to the mux side.
  return m_pcPack->InputData(pData, dwDataLen, &fi, nullptr);
}

uint32_t CTransformProxy::InputAudioRawFrameData(uint8_t* pData, uint32_t dwDataLen) {
  static const char kTag[] = "CTransformProxy::RawDemux";
  if (!m_bRawAudioParaGiven) return VELTRA_E_PRECONDITION;
  m_bRawAudioParaGiven = 0;
  PROXY_LOG(1, kTag, "[AUDIO_DATA, dwDataLen:%u]", dwDataLen);
  // The kind must be set for each audio frame, because a video frame before it leaves its own kind
  // in the shared description.
  m_stRawFrame.nFrameKind = FRAME_KIND_AUDIO;
  if (m_pcPack == nullptr) {
    PROXY_LOG(5, kTag, "[MXManager not init!]");
    return VELTRA_E_PRECONDITION;
  }
  // Audio data is not analysed: the description rests on the parameter record and on the fields
  // already in m_stRawFrame.
  return m_pcPack->InputData(pData, dwDataLen, &m_stRawFrame, nullptr);
}
