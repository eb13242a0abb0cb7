// Entry points of the video analysis: argument checks and dispatch by codec.
#include "video_analysis.h"

#include "h264_analysis.h"
#include "h265_analysis.h"
#include "mjpeg_analysis.h"
#include "mpeg2_analysis.h"
#include "mpeg4_analysis.h"
#include "nal_walk.h"
#include "svac_analysis.h"

using namespace vt::va;

namespace {

// The older codec's frames begin with a little-endian frame-type word.
uint32_t ZavFrameType(const uint8_t* data, uint32_t len, CodecInfoFast* info) {
  // The frame-type word takes two bytes, so a single byte is refused before `data[1]` is read.
  if (len < 2) return VA_E_ARGUMENT;
  // Bytes 03 10 give 0x1003, an I-frame here. These words are the stream's own numbering and must
  // not be passed on as they stand: 0x1003 as a result code is VA_FRAME_P.
  switch (data[0] | (data[1] << 8)) {
    case 0x1003: info->nFrameType = VA_FRAME_I; return VA_OK;
    case 0x1004: info->nFrameType = VA_FRAME_P; return VA_OK;
    case 0x1005: info->nFrameType = VA_FRAME_B; return VA_OK;
    default: return VA_E_UNSUPPORTED;
  }
}

}  // namespace

uint32_t GetVideoCodecInfoFast(uint32_t codec, const uint8_t* data, uint32_t len,
                               CodecInfoFast* info) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  switch (codec) {
    case VA_CODEC_ZAV264:
      return ZavFrameType(data, len, info);
    case VA_CODEC_MPEG2:
      return Mpeg2QuickAnalysis(data, len, info);
    case VA_CODEC_MPEG4:
      return Mpeg4QuickAnalysis(data, len, info);
    case VA_CODEC_MJPEG:
      return MjpegQuickAnalysis(data, len, info);
    case VA_CODEC_H265:
      return H265QuickAnalysis(data, len, info);
    case VA_CODEC_SVAC:
      return SvacQuickAnalysis(data, len, info);
    case VA_CODEC_H264:
      return H264QuickAnalysis(data, len, info);
    default:
      return VA_E_UNSUPPORTED;
  }
}

uint32_t GetVideoCodecInfoEx(uint32_t codec, const uint8_t* data, uint32_t len, CodecInfo* info,
                             NalContext* ctx) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  // Codecs 1 to 4 are analysed into a fresh quick record whose six fields
  // then replace those of the full record (0 where nothing was found).
  CodecInfoFast fast{};
  uint32_t r;
  switch (codec) {
    case VA_CODEC_ZAV264:
      r = ZavFrameType(data, len, &fast);
      break;
    case VA_CODEC_MPEG2:
      r = Mpeg2QuickAnalysis(data, len, &fast);
      break;
    case VA_CODEC_MPEG4:
      r = Mpeg4FullAnalysis(data, len, &fast);
      break;
    // MJPEG gets both records: the head fields belong in `fast`, since the copy below replaces
    // those in `info`.
    case VA_CODEC_MJPEG:
      r = MjpegFullAnalysis(data, len, &fast, info);
      break;
    // H.265, SVAC and H.264 fill `info` themselves and return at once; falling through to the copy
    // would overwrite their results with the zeros of the unused `fast`.
    case VA_CODEC_H265:
      return H265FullAnalysis(data, len, info, ctx);
    case VA_CODEC_SVAC:
      return SvacFullAnalysis(data, len, info);
    case VA_CODEC_H264:
      return H264FullAnalysis(data, len, info, ctx);
    default:
      return VA_E_UNSUPPORTED;
  }
  // The copy runs even when `r` is an error, so a record kept across frames loses its former size
  // and type then too. An unknown codec has returned earlier and leaves `info` as it was.
  CopyHeadFields(fast, info);
  return r;
}

uint32_t GetVideoCodecInfoIntra(uint32_t codec, const uint8_t* data, uint32_t len,
                                CodecInfo* info) {
  if (data == nullptr || len == 0 || info == nullptr) return VA_E_ARGUMENT;
  return GetVideoCodecInfoEx(codec, data, len, info, nullptr);
}

uint32_t GetVideoCodecPpsId(uint32_t codec, const uint8_t* data, uint32_t len, uint32_t* has_pps,
                            uint32_t* pps_id) {
  // The codec is tested before the pointers, so another codec gives VA_E_UNSUPPORTED even with
  // null arguments.
  if (codec != VA_CODEC_H265) return VA_E_UNSUPPORTED;
  if (data == nullptr || len == 0 || has_pps == nullptr || pps_id == nullptr) return VA_E_ARGUMENT;
  return H265PpsId(data, len, has_pps, pps_id);
}

uint32_t Rawdata_Inspect_Stream(const uint8_t* data, uint32_t len, uint32_t* codec,
                                CodecInfoFast* info) {
  if (data == nullptr || codec == nullptr || info == nullptr) return VA_E_ARGUMENT;
  // Probes in their fixed order; the first that accepts the data decides.
  struct Probe {
    uint32_t codec;
    uint32_t (*run)(const uint8_t*, size_t, CodecInfoFast*);
  };
  // VA_CODEC_ZAV264 has no probe and is therefore never reported.
  static constexpr Probe kProbes[] = {
      {VA_CODEC_MPEG2, Mpeg2Probe}, {VA_CODEC_H264, H264Probe}, {VA_CODEC_H265, H265Probe},
      {VA_CODEC_MPEG4, Mpeg4Probe}, {VA_CODEC_SVAC, SvacProbe}, {VA_CODEC_MJPEG, MjpegProbe},
  };
  for (const Probe& probe : kProbes) {
    // A probe's own error code is dropped: SvacProbe returning VA_E_START_CODE just moves on to
    // MJPEG. `*codec` is written only on success.
    if (probe.run(data, len, info) == VA_OK) {
      *codec = probe.codec;
      return VA_OK;
    }
  }
  return VA_E_UNSUPPORTED;
}
