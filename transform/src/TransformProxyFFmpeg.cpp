// The FFmpeg steps of the inspection: FFmpeg recognises the held data or the
// source file, and the source record becomes the inspection result.
#include <cstring>

#include "TransformProxy.h"
#include "ffmpeg_inspect.h"
#include "proxy_log.h"

namespace {

constexpr uint32_t kFFmpegInspectLen = 568;

// The video the FFmpeg road converts: H.264, H.265 and MJPEG.
bool RoadTakesVideo(uint32_t dwId) {
  return dwId == FFMPEG_ID_H264 || dwId == FFMPEG_ID_HEVC || dwId == FFMPEG_ID_MJPEG;
}

}  // namespace

uint32_t CTransformProxy::FFmpegInspect(const uint8_t* pData, uint32_t dwLen, const char* szPath) {
  static const char kTag[] = "CTransformProxy::FFmpegInspect";
  // Each try starts from a clean record: the inspectors add to its counts.
  std::memset(&m_stFFInspect, 0, sizeof(m_stFFInspect));
  const char* szDir = m_szFFmpegLibDir[0] != '\0' ? m_szFFmpegLibDir : nullptr;
  const uint32_t ret = szPath != nullptr ? FFmpeg_Inspect_File(szPath, &m_stFFInspect, szDir)
                                         : FFmpeg_Inspect_Stream(pData, dwLen, &m_stFFInspect, szDir);
  if (ret != 0) {
    // The inspector's own codes overlap the library's: a failed try reads as
    // "not recognised", so the inspection goes on to its next step.
    PROXY_LOG(5, kTag, "[%s failed, errcode:%x]", szPath != nullptr ? "FFmpeg_Inspect_File" : "FFmpeg_Inspect_Stream",
              ret);
    return VELTRA_E_INSPECT;
  }
  if (szPath != nullptr) PROXY_LOG(2, kTag, "[FFmpeg_Inspect_File success!]");
  else PROXY_LOG(2, kTag, "[FFmpeg_Inspect_Stream success!]");
  const uint32_t dwVideo = m_stFFInspect.stVideo[0].dwCodecId;
  if (!RoadTakesVideo(dwVideo)) {
    PROXY_LOG(5, kTag, "[FFmpeg_Inspect_Stream failed: unsupported video format %u]", dwVideo);
    return VELTRA_E_SUPPORT;
  }
  m_stSrcRecord.pMediaHeader = reinterpret_cast<uint8_t*>(&m_stFFInspect);
  m_stSrcRecord.dwHeaderLen = kFFmpegInspectLen;
  return VELTRA_OK;
}

void CTransformProxy::FFmpegAudioIsMuLaw() {
  if (m_stFFInspect.stAudio[0].dwCodecId == FFMPEG_ID_PCM_ALAW) m_stFFInspect.stAudio[0].dwCodecId = FFMPEG_ID_PCM_MULAW;
}
