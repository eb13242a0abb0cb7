// CDMXManager: frames of the demuxer into frame records of the mux side, the
// split of multi-frame pictures, and the road that bypasses the muxer.
#include <cstring>
#include <new>

#include "DMXManager.h"
#include "IDemux.h"
#include "MXManager.h"
#include "bitstream/adts.h"
#include "bitstream/byte_io.h"
#include "bitstream/global_time.h"
#include "mx_log.h"
#include "vl_time.h"

namespace {

// Codes in this set take the video road. ProcessFrame drops a frame whose code is in neither set
// nor CODEC_PRIVATE and returns 0, so a codec has to be listed here before its frames reach the
// muxer.
bool IsVideoCodec(uint32_t c) { return (c >= 1 && c <= 6) || c == VIDEO_H264; }

bool IsAudioCodec(uint32_t c) {
  switch (c) {
    case 0x1000: case 0x1001: case 0x1002: case 0x1011: case 0x1012: case 0x1013:
    case 0x2000: case 0x2001: case 0x2002: case 0x3000: case 0x3002: case 0x4000:
    case 0x7000: case 0x7001: case 0x7110: case 0x7111: case 0x7221: case 0x7231:
    case 0x7260: case 0x7261: case 0x7262: case 0x7290:
      return true;
    default:
      return false;
  }
}

// The narrower audio set of the road without the muxer.
bool IsNoPackAudioCodec(uint32_t c) {
  switch (c) {
    case 0x1000: case 0x2000: case 0x2001: case 0x2002: case 0x3000: case 0x3002: case 0x4000:
    case 0x7110: case 0x7111: case 0x7221: case 0x7231: case 0x7260: case 0x7261: case 0x7262: case 0x7290:
      return true;
    default:
      return false;
  }
}

// FillStreamInfo gives these codecs fixed parameters of 8000 Hz, mono and 16 bits. Code 0x7221 is
// kept out because it gets 16000 Hz there.
bool IsNarrowbandSpeech(uint32_t c) { return c == 0x7110 || c == 0x7111 || c == 0x7231 || c == 0x7261; }


// Callers divide 1000 by the result to get the frame interval, so an unset rate must not stay 0:
// it becomes 25, which gives 40 ms.
float RateOr25(float f) { return f == 0.0f ? 25.0f : f; }

// Frames of the demuxer may be changed in place by the muxer up to their length.
MxFrameBuffer Writable(uint32_t dwLen) {
  MxFrameBuffer b;
  b.dwCapacity = dwLen;
  return b;
}

}  // namespace

// The result becomes the first summary word of a private frame. Types 3, 4 and 0x1007 are told
// apart by subtype, so type 4 with subtype 2 gives 0x10; 0x1002 gives 0x40 whatever the subtype.
// Any other pair falls back to 0x99.
uint32_t CDMXManager::GetPrivateSummaryCode(uint32_t dwType, uint32_t dwSubType) {
  if (dwType == 3) {
    switch (dwSubType) {
      case 1: return 0x20;
      case 2: return 0x21;
      case 3: return 0x22;
      case 5: return 0x23;
      default: return 0x99;
    }
  }
  if (dwType == 4 || dwType == 0x1007) {
    switch (dwSubType) {
      case 1: return 0x12;
      case 2: return 0x10;
      case 3: return 0x11;
      case 5: return 0x13;
      default: return 0x99;
    }
  }
  return dwType == 0x1002 ? 0x40 : 0x99;
}

// Returns the frame length from the header, or -1, in which case pstOut has not been touched. The
// bit rate is the one this single frame would give if all frames had its size: 44100 Hz, 512 bytes
// and one block of 1024 samples make 44100 * 512 * 8 / 1024 = 176400.
int32_t CDMXManager::ParseAdtsHeader(AdtsInfo* pstOut, const uint8_t* pData, uint32_t dwDataLen) {
  vt::AdtsHeader h;
  if (pstOut == nullptr || !vt::ReadAdtsHeader(pData, dwDataLen, &h)) return -1;
  const uint32_t dwRate = vt::AacSampleRateOfIndex(h.sampling_index);
  if (dwRate == 0) return -1;
  std::memset(pstOut, 0, sizeof(*pstOut));
  pstOut->nProtectionAbsent = h.protection_absent;
  // The ADTS profile field holds the MPEG-4 audio object type less one, so 1 (AAC LC) becomes 2.
  pstOut->nProfile = h.profile + 1;
  pstOut->nSampleRate = dwRate;
  pstOut->nChannels = h.channel_config;
  pstOut->nFrameLength = h.frame_length;
  // The header stores the block count less one. Adding it back keeps nSamples at 1024 or more, so
  // the division for the bit rate below cannot be by zero.
  pstOut->nBlocks = h.raw_blocks + 1;
  pstOut->nSamples = pstOut->nBlocks * 1024;
  // 96 kHz x 8191 bytes x 8 passes 32 bits.
  pstOut->nBitRate =
      static_cast<uint32_t>(static_cast<uint64_t>(dwRate) * h.frame_length * 8 / pstOut->nSamples);
  return static_cast<int32_t>(h.frame_length);
}

// The source format is tested before the value, so a bad flag on another source gives
// VELTRA_E_SUPPORT, not VELTRA_E_PARA. On failure the old flag stays.
uint32_t CDMXManager::SetNoPackFlag(int32_t nFlag) {
  static const char* const kTag = "CDMXManager::SetNoPackFlag";
  if (m_dwSrcSystem != SYSTEM_PS && m_dwSrcSystem != SYSTEM_PS_ALT) return VELTRA_E_SUPPORT;
  if (nFlag != 0 && nFlag != 1) {
    MXLOG(5, kTag, "[SetNoPackFlag failed,errcode:%x]", VELTRA_E_PARA);
    return VELTRA_E_PARA;
  }
  m_dwNoPack = static_cast<uint32_t>(nFlag);
  return 0;
}

// Keeps the codec in the media header and in the packer the same, acting on a change alone. The
// header side matters twice more: a codec of 0 there lets audio frames set the global time, and
// the road without the muxer sends this very header to the caller.
void CDMXManager::NoteVideoCodec(uint32_t dwCodec) {
  if (dwCodec == m_stHeader.wVideoCodec) return;
  m_stHeader.wVideoCodec = static_cast<uint16_t>(dwCodec);
  if (m_pcPack != nullptr) m_pcPack->SetVideoCodec(dwCodec);
}

// The error record may be absent, and then nothing is noted. Both values are cut to one byte.
void CDMXManager::NoteErrDetail(const DemuxFrameInfo* f) {
  ErrDetailInfo* pstInfo = m_cErrDetail.Record();
  if (pstInfo == nullptr) return;
  pstInfo->byEncryptClass = static_cast<uint8_t>(f->nEncryptClass);
  pstInfo->byMfiCount = static_cast<uint8_t>(f->nMfiSum);
}

void CDMXManager::TakeAbsTime(const GlobalTime16& t) { vt::WidenTime(t, &m_stFrame.stGlobalTime); }

// Sorts a demuxed frame by codec, fills the shared m_stFrame and hands both to the packer.
// m_stFrame lives on between frames, so a field that a branch does not set still holds the value
// of an earlier frame. Video returns the result of ProcessVideoFrame; audio and private frames
// return 0 whatever the packer answers.
uint32_t CDMXManager::ProcessFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra) {
  static const char* const kTag = "CDMXManager::ProcessFrame";
  if (pstFrame == nullptr || pstExtra == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  if (m_pcPack == nullptr) return VELTRA_E_PRECONDITION;
  // A record without data carries no frame.
  if (pstFrame->pData == nullptr || pstFrame->nLength == 0) return 0;
  // Counted before TakesPart, so frames of streams left out are included, while records without
  // data are not.
  ++m_qwFrames;
  // This road branches off before TakesPart, so its frames are not filtered by stream.
  if (m_dwNoPack && SourceFormat() == SYSTEM_PS) return ProcessNoPackFrame(pstFrame, pstExtra);
  if (!TakesPart(pstFrame)) return 0;

  const uint32_t c = pstFrame->nCodec;
  uint8_t* pData = const_cast<uint8_t*>(pstFrame->pData);
  const uint32_t dwLen = pstFrame->nLength;
  FrameInfo& fi = m_stFrame;
  if (IsVideoCodec(c)) {
    // The dump has to come before the muxer gets the frame, because the muxer may change these
    // bytes in place.
    WriteRawDump(pData, dwLen);
    NoteVideoCodec(c);
    NoteErrDetail(pstFrame);
    fi.nExistGlbTime = pstFrame->byTimeFromStream;
    const uint32_t nRet = ProcessVideoFrame(pstFrame, pstExtra);
    if (nRet != 0) MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
    return nRet;
  }
  if (IsAudioCodec(c)) {
    const DemuxAudioBlock& a = pstFrame->stAudio;
    uint32_t dwRate = a.nSampleRate, dwChannels = a.wChannels, dwBitRate = a.nBitRate, dwBits = a.wBitsPerSample;
    AdtsInfo stAdts;
    // An ADTS header takes 7 bytes without its checksum, so a frame must be longer than that to
    // hold audio as well. Values from the header replace those of the demuxer; if parsing fails,
    // the demuxer's stay. ADTS has no sample depth, hence the 16 when none is known.
    if (c == AUDIO_AAC && dwLen > 7 && ParseAdtsHeader(&stAdts, pData, dwLen) >= 0) {
      dwRate = stAdts.nSampleRate;
      dwChannels = stAdts.nChannels;
      dwBitRate = stAdts.nBitRate;
      if (dwBits == 0) dwBits = 16;
    }
    // Audio without parameters of its own (G.711, PCM) in a stream that does
    // not describe them: the caller's media header does.
    if (std::memcmp(m_stHeader.byMagic, VELTRA_MEDIA_HEADER_MAGIC, 4) == 0) {
      if (dwRate == 0) dwRate = m_stHeader.dwAudioSampleRate;
      if (dwChannels == 0) dwChannels = m_stHeader.byAudioChannels;
      if (dwBits == 0) dwBits = m_stHeader.byAudioBitsPerSample;
      if (dwBitRate == 0) dwBitRate = m_stHeader.dwAudioBitRate;
    }
    NoteErrDetail(pstFrame);
    fi.nFrameKind = FRAME_KIND_AUDIO;
    fi.nFrameNum = 0xFFFFFFFFu;
    fi.nTimeStamp = a.nTimeStamp;
    fi.nAudioCodec = c;
    fi.nChannels = dwChannels;
    fi.nSampleRate = dwRate;
    fi.nBitRate = dwBitRate;
    fi.nBitsPerSample = dwBits;
    // With a key set the demuxer is given that key to decrypt with, so the mux side is told 0. The
    // class found in the source is still kept in nEncryptTypeRecv.
    fi.nEncryptTypeMux = m_dwKeySet ? 0 : pstFrame->nEncryptClass;
    fi.nEncryptTypeRecv = pstFrame->nEncryptClass;
    // These belong to video but sit in the shared record; without the reset an audio frame would
    // carry the values of the last picture.
    fi.nLengthFields = 0;
    fi.nMfiVersion = 0;
    fi.nMfiSum = 0;
    fi.nMfiSeq = 0;
    fi.nExistGlbTime = pstFrame->byTimeFromStream;
    fi.nExtraKind = pstExtra->byKind;
    std::memset(fi.nSummary, 0, sizeof(fi.nSummary));
    fi.nSummary[1] = c;
    fi.nSummary[2] = (dwBits & 0xF) | (a.nValue << 16);
    fi.nSummary[3] = dwRate;
    fi.nSummary[4] = dwBitRate;
    // When a video codec is known, video frames drive the global time, and audio must not
    // overwrite it. In a stream without video the audio frames are the source of it.
    if (m_stHeader.wVideoCodec == 0) TakeAbsTime(pstFrame->stAbsTime);
    m_pcPack->InputData(pData, dwLen, &fi, nullptr, Writable(dwLen));
    return 0;
  }
  if (c == CODEC_PRIVATE) {
    const DemuxPrivateBlock& p = pstFrame->stPrivate;
    fi.nFrameKind = FRAME_KIND_PRIVATE;
    fi.nFrameNum = 0xFFFFFFFFu;
    fi.nTimeStamp = p.nTimeStamp;
    fi.nPrivateType = p.nPrivateType;
    fi.nPrivateSubType = p.nSubType;
    std::memcpy(fi.byPrivateHead, pstExtra->abyPrivate, sizeof(fi.byPrivateHead));
    fi.nMfiVersion = 0;
    fi.nMfiSum = 0;
    fi.nMfiSeq = 0;
    fi.nEncryptTypeMux = 0;
    fi.nEncryptTypeRecv = pstFrame->nEncryptClass;
    fi.nLengthFields = 0;
    fi.nExtraKind = pstExtra->byKind;
    std::memset(fi.nSummary, 0, sizeof(fi.nSummary));
    // The address of the data is split over two 32-bit words, high half first: 0x7F0012345678
    // gives 0x7F00 and 0x12345678. The words point into the demuxer's frame and hold no copy of
    // it.
    const uint64_t qwAddr = reinterpret_cast<uintptr_t>(pData);
    fi.nSummary[0] = GetPrivateSummaryCode(p.nPrivateType, p.nSubType);
    fi.nSummary[1] = static_cast<uint32_t>(qwAddr >> 32);
    fi.nSummary[2] = static_cast<uint32_t>(qwAddr);
    fi.nSummary[3] = dwLen;
    m_pcPack->InputData(pData, dwLen, &fi, nullptr, Writable(dwLen));
    return 0;
  }
  return 0;
}

// Decides whether a stream is converted. Marked tracks pass first, then the program role decides:
// IDMX_ROLE_OTHER is out, IDMX_ROLE_MAIN is in, and anything that is not video is in. Video with
// no such role is compared with the id of the first such video frame: if 0xE0 came first, frames
// of 0xE1 are left out.
bool CDMXManager::TakesPart(const DemuxFrameInfo* f) {
  const bool bVideo = IsVideoCodec(f->nCodec);
  // Streams the maker marks as tracks of their own all go on.
  if (bVideo && (f->stVideo.nStreamKind == STREAM_KIND_CAMERA_MARK ||
                 f->stVideo.nStreamKind == STREAM_KIND_MULTI_TRACK))
    return true;
  uint32_t dwId = bVideo ? f->stVideo.nStreamId : f->stAudio.nStreamId;
  bool bTakes;
  if (f->nProgramRole == IDMX_ROLE_OTHER) {
    bTakes = false;
  } else if (!bVideo || f->nProgramRole == IDMX_ROLE_MAIN) {
    bTakes = true;
  } else {
    // Without program information (program streams) the first video stream
    // that comes is the one converted.
    if (!m_bVideoIdKept) {
      m_bVideoIdKept = true;
      m_dwKeptVideoId = dwId;
    }
    bTakes = dwId == m_dwKeptVideoId;
  }
  // Logged once per flag, not per frame, as a second stream would otherwise fill the log.
  if (!bTakes && !m_bLeftOutLogged) {
    m_bLeftOutLogged = true;
    MXLOG(4, "CDMXManager::ProcessFrame",
          "[Stream 0x%x left out: of video streams not marked as tracks, the first is converted with its program]",
          dwId);
  }
  return bTakes;
}

void CDMXManager::FillStreamInfo(const DemuxFrameInfo*) {
  m_bStreamInfoValid = false;
  if (m_pstStreamInfo == nullptr) m_pstStreamInfo = new (std::nothrow) StreamInfoTable;
  if (m_pstStreamInfo == nullptr) return;
  std::memset(m_pstStreamInfo, 0, sizeof(*m_pstStreamInfo));
  if (IDMX_GetStreamInfo(m_hDemux, m_pstStreamInfo) != 0) return;
  m_bStreamInfoValid = true;
  if ((m_stConfig.dwFlags & CONFIG_FLAG_PS_NO_AUDIO) == 0) return;
  FrameInfo& fi = m_stFrame;
  const uint32_t n = m_pstStreamInfo->nCount < 64 ? m_pstStreamInfo->nCount : 64;
  bool bAudio = false;
  for (uint32_t i = 0; i < n; ++i) {
    const StreamInfoEntry& e = m_pstStreamInfo->astEntry[i];
    // Only audio entries carry audio parameters; the same words of a video
    // entry are its picture size.
    if (e.nKind != 2) continue;
    bAudio = true;
    const auto& a = e.u.audio;
    // The speech codecs qualify even with an empty entry, since their parameters follow from the
    // codec. With several audio entries that qualify, the last one wins.
    if (IsNarrowbandSpeech(e.nCodec) || e.nCodec == 0x7221 || a.wChannels || a.nSampleRate || a.nBitRate ||
        a.wBitsPerSample) {
      fi.nAudioCodec = e.nCodec;
      fi.nChannels = a.wChannels;
      fi.nSampleRate = a.nSampleRate;
      fi.nBitRate = a.nBitRate;
      fi.nBitsPerSample = a.wBitsPerSample;
      // These values replace whatever the entry says: 0x7221 always ends up as 16000 Hz, the
      // others as 8000 Hz, all mono with 16 bits.
      if (IsNarrowbandSpeech(e.nCodec) || e.nCodec == 0x7221) {
        fi.nSampleRate = e.nCodec == 0x7221 ? 16000 : 8000;
        fi.nBitsPerSample = 16;
        fi.nChannels = 1;
      }
    }
    // An AAC entry with no parameters at all fails the test above. Here it still sets the codec,
    // while the earlier channels, rate and depth stay as they were.
    if (e.nCodec == AUDIO_AAC) {
      fi.nAudioCodec = e.nCodec;
      if (a.wChannels) fi.nChannels = a.wChannels;
      if (a.nSampleRate) fi.nSampleRate = a.nSampleRate;
      if (a.nBitRate) fi.nBitRate = a.nBitRate;
      if (a.wBitsPerSample) fi.nBitsPerSample = a.wBitsPerSample;
    }
  }
  // In a program stream whose table lists no audio, the codec must be cleared, or one noted
  // earlier would live on.
  if (!bAudio && (SourceFormat() == SYSTEM_PS || SourceFormat() == SYSTEM_PS_ALT)) fi.nAudioCodec = 0;
}

// Translates one picture into m_stFrame, settles its absolute time and passes it to the packer
// whole or, for MFI version 2, in pieces. m_pcPack is used without a test, so the caller must have
// checked it, as ProcessFrame does.
uint32_t CDMXManager::ProcessVideoFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra) {
  static const char* const kTag = "CDMXManager::ProcessVideoFrame";
  if (pstFrame == nullptr || pstExtra == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  FrameInfo& fi = m_stFrame;
  const DemuxVideoBlock& v = pstFrame->stVideo;
  const uint32_t dwType = v.nFrameType;
  const uint32_t dwDesc = v.nDescriptorFlags;
  // The words below are put together with OR, so they must start from zero.
  std::memset(fi.nSummary, 0, sizeof(fi.nSummary));
  switch (dwType) {
    case FRAME_TYPE_I:
      fi.nFrameKind = FRAME_KIND_I;
      fi.nSummary[4] |= dwDesc & 1u;
      fi.nSummary[5] |= (dwDesc >> 2) & 1u;
      break;
    case FRAME_TYPE_B:
      fi.nFrameKind = FRAME_KIND_B;
      break;
    // Unknown frame types are handled as P frames.
    default:
      fi.nFrameKind = FRAME_KIND_P;
      if (dwType == FRAME_TYPE_VIDEO_1013) fi.nSummary[5] |= 1u;
      break;
  }
  if (dwType == FRAME_TYPE_I) FillStreamInfo(pstFrame);

  fi.nExtraKind = pstExtra->byKind;
  const NalSizeTable& nal = pstExtra->stNalTable.stTable;
  // The whole array is copied, so nCount alone tells how many sizes are meant. It is capped to
  // stay inside the array.
  fi.stNalSize.nCount = nal.nCount <= VT_NAL_SIZE_MAX ? nal.nCount : VT_NAL_SIZE_MAX;
  std::memcpy(fi.stNalSize.anSize, nal.anSize, sizeof(fi.stNalSize.anSize));
  fi.nSummary[1] = pstFrame->nCodec;
  if (v.nStreamKind == STREAM_KIND_CAMERA_MARK) fi.nSummary[5] |= 2u;
  if (v.nStreamKind == STREAM_KIND_MFI_V1 || pstFrame->nMfiSum != 0) fi.nSummary[5] |= 4u;
  fi.nSummary[5] |= dwDesc & 0x38u;

  fi.nFrameNum = v.nFrameNum;
  fi.nTimeStamp = v.nTimeStampMs;
  fi.nWidth = v.wWidth;
  fi.nHeight = v.wHeight;
  fi.nDisplayWidth = v.wDisplayWidth;
  fi.nDisplayHeight = v.wDisplayHeight;
  fi.nReorderFrames = v.nReorderFrames;
  fi.nSvcType = v.nSvcType;
  fi.fFrameRate = RateOr25(v.fFrameRate);
  fi.fFrameInterval = 1000.0f / fi.fFrameRate;
  fi.nContainerFrameKind = v.nDescriptorWord;
  fi.nEncryptTypeMux = m_dwKeySet ? 0 : pstFrame->nEncryptClass;
  fi.nEncryptTypeRecv = pstFrame->nEncryptClass;
  fi.nLengthFields = pstFrame->nLengthFields;
  fi.nInterlace = (dwDesc >> 5) & 1u;
  fi.nDescBit0 = dwDesc & 1u;
  // Bit 3 wins over bit 4: 0x08 and 0x18 give 1, 0x10 gives 2, neither gives 0.
  fi.nDescBit34 = (dwDesc & 8u) ? 1u : ((dwDesc & 0x10u) ? 2u : 0u);
  fi.nDescBit2 = (dwDesc >> 2) & 1u;
  fi.nDescBit1 = (dwDesc >> 1) & 1u;
  fi.nStreamId = v.nStreamId;

  const GlobalTime16& t = pstFrame->stAbsTime;
  // A year of 1900 or less counts as no time. The record then keeps the global time it already
  // had, and the base for later frames is not moved.
  if (t.wYear > 1900) {
    if (dwType == FRAME_TYPE_I) {
      TakeAbsTime(t);
      m_stLastAbsTime = fi.stGlobalTime;
      m_dwLastTs = fi.nTimeStamp;
    } else if (dwType == FRAME_TYPE_P || dwType == FRAME_TYPE_VIDEO_1013 || dwType == FRAME_TYPE_VIDEO_1023 ||
               dwType == FRAME_TYPE_B) {
      VL_UpdateGlobalTime(&m_stLastAbsTime, fi.nTimeStamp, m_dwLastTs, 45);
      // The struct assignment below overwrites the whole time, so this field is saved and put
      // back.
      const uint32_t dwEighth = fi.stGlobalTime.dwLocalClock;
      fi.stGlobalTime = m_stLastAbsTime;
      fi.stGlobalTime.dwLocalClock = dwEighth;
      m_dwLastTs = fi.nTimeStamp;
    }
  }

  fi.nCropFlag = (v.awCrop[0] | v.awCrop[1] | v.awCrop[2] | v.awCrop[3]) != 0 ? 1u : 0u;
  fi.nCropX = v.awCrop[0];
  fi.nCropY = v.awCrop[1];
  fi.nCropWidth = v.awCrop[2];
  fi.nCropHeight = v.awCrop[3];
  fi.nStreamKind = v.nStreamKind;
  fi.nCameraVideoIndex = 0;
  if (v.nStreamKind == STREAM_KIND_CAMERA_MARK) {
    // Video stream ids of a program stream start at 0xE0, so 0xE1 gives index 1. For RTP a single
    // id gives 1 and the rest 0; other sources keep the 0 set above.
    if (SourceFormat() == SYSTEM_PS) fi.nCameraVideoIndex = v.nStreamId - 0xE0;
    else if (SourceFormat() == SYSTEM_RTP) fi.nCameraVideoIndex = v.nStreamId == 0x11223344u ? 1u : 0u;
  }

  uint32_t nRet = 0;
  // A raw target gets a version 2 picture undivided, inner headers included, with sequence 0.
  // Other targets get it split.
  if (v.stMfi.nVersion == 2 && m_dwTarget != SYSTEM_RAW) {
    nRet = ProcMfiFrame(pstFrame);
  } else {
    fi.nMfiVersion = v.stMfi.nVersion;
    fi.nMfiSum = pstFrame->nMfiSum;
    fi.nMfiSeq = 0;
    m_pcPack->InputData(const_cast<uint8_t*>(pstFrame->pData), pstFrame->nLength, &fi,
                        m_bStreamInfoValid ? m_pstStreamInfo : nullptr, Writable(pstFrame->nLength));
  }
  // The packer receives the record by pointer and may have changed its time. Taking it over after
  // the call makes the following P and B frames count on from the changed time, not from the one
  // stored before the call.
  if (m_dwModifyTime && dwType == FRAME_TYPE_I) m_stLastAbsTime = fi.stGlobalTime;
  return nRet;
}

// Takes most values from m_stFrame, so the caller must have filled it for this slot. The index i
// selects the size and has to be below the entry count of the MFI arrays.
void CDMXManager::LogMfi(bool bNullData, const DemuxFrameInfo* f, uint32_t i, uint32_t dwRet) {
  const FrameInfo& fi = m_stFrame;
  const MfiInfo& m = f->stVideo.stMfi;
  const GlobalTime& t = fi.stGlobalTime;
  const char* const kTag = "CDMXManager::ProcMfiFrame";
  MXLOG(1, kTag,
        "[DMX MFI%s: ver:%u, seq:%u, sum:%u, ts:%u, glb_time:%04d/%02d/%02d %02d:%02d:%02d.%03d, "
        "frame_type:0x%04x, frame_no:%u, W*H:%u*%u, encrypt:%u, left_top:[%u,%u,%u,%u], total:%u*%u, "
        "pack_ret:0x%08x]",
        bNullData ? "( NULLDATA )" : "", fi.nMfiVersion, fi.nMfiSeq, fi.nMfiSum, fi.nTimeStamp, t.dwYear, t.dwMonth,
        t.dwDay, t.dwHour, t.dwMinute, t.dwSecond, t.dwMs, f->stVideo.nFrameType, fi.nFrameNum, m.awWidth[i],
        m.awHeight[i], fi.nEncryptTypeRecv, fi.nMfiLeftTop[0], fi.nMfiLeftTop[1], fi.nMfiLeftTop[2],
        fi.nMfiLeftTop[3], fi.nMfiTotalWidth, fi.nMfiTotalHeight, dwRet);
}

// Splits a picture into inner frames, each an MfiInnerHeader followed by its data. Byte 2 of the
// header is the sequence number, bytes 4 to 7 the data length in big-endian order. Both loops
// share i: the first passes what arrived, the second fills up the rest. With a sum of 4 and data
// for two frames, slots 2 and 3 go out empty.
uint32_t CDMXManager::ProcMfiFrame(DemuxFrameInfo* pstFrame) {
  static const char* const kTag = "CDMXManager::ProcMfiFrame";
  if (pstFrame == nullptr) {
    MXLOG(5, kTag, "[Parameter error, pointer is NULL]");
    return VELTRA_E_PARA;
  }
  FrameInfo& fi = m_stFrame;
  const MfiInfo& m = pstFrame->stVideo.stMfi;
  // Caps the index used on the per-slot position and size arrays, whatever sum the stream states.
  const uint32_t dwSum = m.nSum < 64 ? m.nSum : 64;
  fi.nMfiVersion = m.nVersion;
  fi.nMfiSum = dwSum;
  fi.nMfiTotalWidth = m.nTotalWidth;
  fi.nMfiTotalHeight = m.nTotalHeight;
  if (dwSum == 0) return 0;
  auto leftTop = [&](uint32_t i) {
    fi.nMfiLeftTop[0] = m.anLeft[i];
    fi.nMfiLeftTop[1] = m.anTop[i];
    fi.nMfiLeftTop[2] = m.awRight[i];
    fi.nMfiLeftTop[3] = m.awBottom[i];
  };
  const uint8_t* p = pstFrame->pData;
  uint32_t dwLeft = pstFrame->nLength;
  uint32_t i = 0;
  for (; i < dwSum; ++i) {
    // The header must fit before any byte of it is read. This test and the one on the data also
    // keep dwLeft, which is unsigned, from wrapping below zero.
    if (dwLeft < sizeof(MfiInnerHeader)) {
      MXLOG(4, kTag, "[MFI inner frame head loss, stop at %u/%u]", i + 1, dwSum);
      break;
    }
    const uint32_t dwSeq = p[2];
    // A wrong order is logged and tolerated. The packer then gets the number from the header, but
    // the rectangle of slot i.
    if (dwSeq != i) MXLOG(4, kTag, "[Inner frame MFI header sequence is not in right order: %u -> %u]", i, dwSeq);
    fi.nMfiSeq = dwSeq;
    leftTop(i);
    const uint32_t dwInner = vt::LoadBE32(p + 4);
    dwLeft -= sizeof(MfiInnerHeader);
    p += sizeof(MfiInnerHeader);
    // The break leaves i unchanged, so a frame cut short is itself handed on as missing by the
    // loop below.
    if (dwLeft < dwInner) {
      MXLOG(4, kTag, "[MFI inner frame data loss, stop at %u/%u, size diff %u/%u]", i + 1, dwSum, dwLeft, dwInner);
      break;
    }
    const uint32_t nRet = m_pcPack->InputData(const_cast<uint8_t*>(p), dwInner, &fi, nullptr, Writable(dwInner));
    // This error ends the picture at once, without filling the remaining slots. Other errors are
    // logged, and the next inner frame is still tried.
    if (nRet == VELTRA_E_ENCRYPT) return nRet;
    LogMfi(false, pstFrame, i, nRet);
    p += dwInner;
    dwLeft -= dwInner;
  }
  // Every inner frame that did not arrive keeps its slot.
  for (; i < dwSum; ++i) {
    fi.nMfiSeq = i;
    leftTop(i);
    // A null pointer with the length 0xFFFFFFFF stands for an inner frame that is missing.
    const uint32_t nRet = m_pcPack->InputData(nullptr, 0xFFFFFFFFu, &fi, nullptr);
    LogMfi(true, pstFrame, i, nRet);
  }
  return 0;
}

// Hands the demuxed frame straight to the caller's callback, without a copy and without the
// packer: mode 2 uses the detailed record, mode 1 the plain one. It returns 0 in all cases, also
// when no callback is set.
uint32_t CDMXManager::ProcessNoPackFrame(DemuxFrameInfo* pstFrame, DemuxFrameExtra*) {
  static const char* const kTag = "CDMXManager::ProcessFrame";
  const uint32_t c = pstFrame->nCodec;
  FrameInfo& fi = m_stFrame;
  uint32_t dwDataType = OUTPUT_DATA_VIDEO;
  if (IsNoPackAudioCodec(c)) {
    dwDataType = OUTPUT_DATA_AUDIO;
    fi.nFrameKind = FRAME_KIND_AUDIO;
    fi.nFrameNum = 0xFFFFFFFFu;
    if (m_stHeader.wVideoCodec == 0) TakeAbsTime(pstFrame->stAbsTime);
  } else if (IsVideoCodec(c)) {
    const DemuxVideoBlock& v = pstFrame->stVideo;
    // Has to come before the header is sent below, so that a header going out with a first video
    // frame already names its codec.
    NoteVideoCodec(c);
    switch (v.nFrameType) {
      case FRAME_TYPE_I: fi.nFrameKind = PACK_FRAME_I; break;
      case FRAME_TYPE_B: fi.nFrameKind = PACK_FRAME_B; break;
      default: fi.nFrameKind = PACK_FRAME_P; break;
    }
    fi.nFrameNum = v.nFrameNum;
    TakeAbsTime(pstFrame->stAbsTime);
    fi.nWidth = v.wWidth;
    fi.nHeight = v.wHeight;
    fi.fFrameRate = RateOr25(v.fFrameRate);
    fi.fFrameInterval = 1000.0f / fi.fFrameRate;
  } else if (c == CODEC_PRIVATE) {
    dwDataType = OUTPUT_DATA_PRIVATE;
    fi.nFrameKind = FRAME_KIND_PRIVATE;
    fi.nFrameNum = 0xFFFFFFFFu;
  }
  if (IsNoPackAudioCodec(c) || IsVideoCodec(c)) {
    fi.nExistGlbTime = pstFrame->byTimeFromStream;
    NoteErrDetail(pstFrame);
  }
  uint32_t dwOutputMode;
  DetailDataCallBack pfDetail;
  void* pDetailUser;
  OutputDataCallBack pfOutput;
  void* pOutputUser;
  {
    // The mode, the functions and their user pointers are copied as one set, so a function is not
    // paired with the pointer of another. The lock is released before the calls, so a callback
    // does not run with this mutex held.
    std::lock_guard<std::mutex> lock(m_mtxCallBacks);
    dwOutputMode = m_dwOutputMode;
    pfDetail = m_pfDetail;
    pDetailUser = m_pDetailUser;
    pfOutput = m_pfOutput;
    pOutputUser = m_pOutputUser;
  }
  uint8_t* pData = const_cast<uint8_t*>(pstFrame->pData);
  if (dwOutputMode == 2) {
    if (pfDetail == nullptr) {
      MXLOG(5, kTag, "[m_pfDetailCallBack Null!]");
      return 0;
    }
    DetailFrameInfo d;
    // The media header goes out once, ahead of the first frame. Both modes share the flag, so
    // changing the mode does not send it again. It is set after the null test, so the header waits
    // until a callback exists.
    if (!m_bHeaderSent) {
      std::memset(&d, 0, sizeof(d));
      d.pData = reinterpret_cast<uint8_t*>(&m_stHeader);
      d.raw_len = sizeof(m_stHeader);
      d.wDataType = OUTPUT_DATA_HEADER;
      d.wFrameType = PACK_FRAME_PRIVATE;
      m_bHeaderSent = true;
      pfDetail(&d, pDetailUser);
    }
    std::memset(&d, 0, sizeof(d));
    d.pData = pData;
    d.raw_len = pstFrame->nLength;
    d.wDataType = static_cast<uint16_t>(dwDataType);
    d.wFrameType = static_cast<uint16_t>(fi.nFrameKind);
    // Whole division, which drops the remainder: 90000 and 90044 both give 2000.
    d.nTimeStamp = pstFrame->nTimeStamp / 45;
    d.wLastPiece = 1;
    d.nFrameNum = fi.nFrameNum;
    const GlobalTime& t = fi.stGlobalTime;
    const uint32_t adwTime[7] = {t.dwYear, t.dwMonth, t.dwDay, t.dwHour, t.dwMinute, t.dwSecond, t.dwMs};
    // Copies seven 32-bit words, so nGlobalTime must have room for them and keeps the order from
    // year to milliseconds.
    std::memcpy(d.nGlobalTime, adwTime, sizeof(adwTime));
    // Size and rate come from the shared record, so an audio or private frame shows those of an
    // earlier video frame.
    d.nWidth = fi.nWidth;
    d.nHeight = fi.nHeight;
    // Adding 0.5 before the cut rounds to the nearest whole rate: 29.97 gives 30 and 12.5 gives
    // 13.
    d.nFrameRate = static_cast<uint32_t>(fi.fFrameRate + 0.5f);
    d.nEncryptType = pstFrame->nEncryptClass;
    d.nExistGlbTime = fi.nExistGlbTime;
    pfDetail(&d, pDetailUser);
    return 0;
  }
  if (dwOutputMode == 1) {
    if (pfOutput == nullptr) return 0;
    OutputDataInfo o;
    if (!m_bHeaderSent) {
      std::memset(&o, 0, sizeof(o));
      o.pData = reinterpret_cast<uint8_t*>(&m_stHeader);
      o.DataLen = sizeof(m_stHeader);
      o.DataType = OUTPUT_DATA_HEADER;
      m_bHeaderSent = true;
      pfOutput(&o, pOutputUser);
    }
    std::memset(&o, 0, sizeof(o));
    o.pData = pData;
    o.DataLen = pstFrame->nLength;
    o.DataType = dwDataType;
    pfOutput(&o, pOutputUser);
    return 0;
  }
  MXLOG(5, kTag, "[OutputMethod unsupport!]");
  return 0;
}
