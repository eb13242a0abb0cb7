// Entry points of the video analysis: argument checks and dispatch by codec.
#include "video_analysis.h"

#include "h264_analysis.h"
#include "h265_analysis.h"

using namespace vt::va;

uint32_t GetVideoCodecInfoFast(uint32_t codec, const uint8_t* data, uint32_t len,
                               CodecInfoFast* info) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  switch (codec) {
    case VA_CODEC_H265:
      return H265QuickAnalysis(data, len, info);
    case VA_CODEC_H264:
      return H264QuickAnalysis(data, len, info);
    default:  // the other codecs join as their analysers land
      return VA_E_UNSUPPORTED;
  }
}

uint32_t GetVideoCodecInfoEx(uint32_t codec, const uint8_t* data, uint32_t len, CodecInfo* info,
                             NalContext* ctx) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  switch (codec) {
    case VA_CODEC_H265:
      return H265FullAnalysis(data, len, info, ctx);
    case VA_CODEC_H264:
      return H264FullAnalysis(data, len, info, ctx);
    default:
      return VA_E_UNSUPPORTED;
  }
}

uint32_t GetVideoCodecInfoIntra(uint32_t codec, const uint8_t* data, uint32_t len,
                                CodecInfo* info) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  return GetVideoCodecInfoEx(codec, data, len, info, nullptr);
}

uint32_t GetVideoCodecPpsId(uint32_t codec, const uint8_t* data, uint32_t len, uint32_t* has_pps,
                            uint32_t* pps_id) {
  if (codec != VA_CODEC_H265) return VA_E_UNSUPPORTED;
  if (data == nullptr || len == 0 || has_pps == nullptr || pps_id == nullptr) return VA_E_ARGUMENT;
  return H265PpsId(data, len, has_pps, pps_id);
}

uint32_t Rawdata_Inspect_Stream(const uint8_t* data, uint32_t len, uint32_t* codec,
                                CodecInfoFast* info) {
  if (data == nullptr || codec == nullptr || info == nullptr) return VA_E_ARGUMENT;
  // Probes in their fixed order; the first that accepts the data decides.
  // MPEG-2 goes before H.264, and MPEG-4, SVAC and MJPEG follow H.265, as
  // their analysers land.
  struct Probe {
    uint32_t codec;
    uint32_t (*run)(const uint8_t*, size_t, CodecInfoFast*);
  };
  static constexpr Probe kProbes[] = {
      {VA_CODEC_H264, H264Probe},
      {VA_CODEC_H265, H265Probe},
  };
  for (const Probe& probe : kProbes) {
    if (probe.run(data, len, info) == VA_OK) {
      *codec = probe.codec;
      return VA_OK;
    }
  }
  return VA_E_UNSUPPORTED;
}
