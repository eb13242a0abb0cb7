/*
 * Turns video, audio and private frames into FLV tags by running the FLVMux packer over one output
 * buffer. The first input creates the packer in Setup; after that InputData routes each frame by
 * type to a Pack method, which makes room in m_pbyOut and calls Process. m_dwReady counts the tag
 * bytes waiting there: every accepted input starts it again at zero, Process moves it on, and
 * GetOutputData hands the bytes out and clears it. Output therefore has to be fetched before the
 * next input. GetIndex has the packer write the file header into a separate buffer, so waiting
 * tags are not disturbed.
 */
#include "flv_muxer.h"

#include <algorithm>
#include <cstring>

#include "bitstream/adts.h"
#include "bitstream/start_code.h"
#include "mpeg2_track.h"
#include "muxer_common.h"
#include "ps_descriptors.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

constexpr uint32_t kUnitRoom = 8192;  // kept free behind each unit

bool IsVideoType(uint32_t t) { return t == FRAME_TYPE_I || t == FRAME_TYPE_P || t == FRAME_TYPE_B; }
bool IsAudioType(uint32_t t) { return t == 0x1006 || t == 0x1007; }
bool IsPrivateType(uint32_t t) {
  return t == 0x2001 || t == 0x3001 || t == 0x4001 || t == 0x5001 || t == 0x6001;
}

// NAL unit type behind the unit's start code.
uint32_t NalType(const MuxUnit& u, bool hevc) {
  const unsigned sc = vt::StartCodeLengthAt(u.pData, u.dwLen, 0);
  // 0xFF matches no parameter set and no left-out type, so a unit without a start code is treated
  // as picture data.
  if (sc == 0 || u.dwLen <= sc) return 0xFF;
  const uint8_t b = u.pData[sc];
  // H.265 keeps the type in bits 1 to 6 of the first header byte (0x40 gives 32), H.264 in the low
  // five bits (0x67 gives 7).
  return hevc ? (b >> 1) & 0x3F : b & 0x1F;
}

// H.265: VPS, SPS, PPS; H.264: SPS, PPS.
bool IsParamSet(uint32_t type, bool hevc) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }
// H.265: access unit delimiter and prefix SEI; H.264: SEI and access unit delimiter. These never
// reach the packer.
bool IsLeftOut(uint32_t type, bool hevc) { return hevc ? (type == 35 || type == 39) : (type == 6 || type == 9); }

}  // namespace

// The packer lives in m_pbyPackerMem, so its handle is dropped together with that memory. A null
// m_hPacker makes the next input run Setup again; the private-tag option and the first-I-frame
// flag survive.
void CFLVMuxer::Release() {
  imux_mem_free(m_pbyPackerMem);
  imux_mem_free(m_pbyOut);
  imux_mem_free(m_pbyHeader);
  m_pbyPackerMem = m_pbyOut = m_pbyHeader = nullptr;
  m_hPacker = nullptr;
  m_dwOutCap = m_dwReady = m_dwFrameAt = 0;
}

// The whole present capacity is passed as the last argument because earlier tags and units of the
// same input already lie in the buffer. Growth can move it, so Process works out its write address
// afresh on each call.
bool CFLVMuxer::EnsureOutput(uint64_t need) { return GrowBuffer(&m_pbyOut, &m_dwOutCap, need, m_dwOutCap); }

// Takes the stream's parameters from the first frame, whatever its kind. It returns at the first
// failure without cleaning up, because InputData then calls Release.
uint32_t CFLVMuxer::Setup(MuxFramePara* p, const uint8_t* data, uint32_t len) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  FlvMuxPara& q = m_stPara;
  q = FlvMuxPara{};
  q.dwVideoType = imux_codec_to_stream_type(p->dwVideoCodec);
  q.dwAudioType = imux_codec_to_stream_type(p->dwAudioCodec);
  if (p->dwVideoCodec) q.dwStreamFlags |= FLVMUX_STREAM_VIDEO;
  if (p->dwAudioCodec) q.dwStreamFlags |= FLVMUX_STREAM_AUDIO;
  q.dwWidth = p->wPicWidth;
  q.dwHeight = p->wPicHeight;
  q.dwFrameInterval = FrameDuration90k(p->fFrameRate);
  q.dwSampleRate = p->dwSampleRate;
  q.dwAudioBitRate = p->dwBitRate;
  q.dwBitsPerSample = p->byBitsPerSample;
  // For AAC this must be the plain channel count: PackAudio compares it with the channel_config of
  // each ADTS header.
  q.dwChannels = q.dwAudioType == 0x0F ? p->byChannels : ChannelsMinusOne(p->byChannels);
  // This applies only when the very first input is audio. If video comes first, PackAudio corrects
  // rate and channels at the first ADTS frame that differs.
  if (p->dwAudioCodec == AUDIO_AAC && IsAudioType(p->dwFrameType)) {
    vt::AdtsHeader h;
    if (vt::ReadAdtsHeader(data, len, &h) && vt::AacSampleRateOfIndex(h.sampling_index)) {
      q.dwSampleRate = vt::AacSampleRateOfIndex(h.sampling_index);
      // A channel_config of 0 gives no count, so the one from the frame parameters stays.
      if (h.channel_config) q.dwChannels = h.channel_config;
    }
  }
  uint32_t size = 0;
  if (FLVMux_GetMemSize(&size) != FLVMUX_OK) return IMUX_E_PACKER;
  m_pbyPackerMem = static_cast<uint8_t*>(imux_mem_alloc(16, size));
  m_pbyHeader = static_cast<uint8_t*>(imux_mem_alloc(16, kHeaderSize));
  if (!m_pbyPackerMem || !m_pbyHeader || !EnsureOutput(kOutputSize)) return IMUX_E_MEMORY;
  FlvMuxCreatePara cp{};
  cp.dwMemSize = size;
  cp.pMem = m_pbyPackerMem;
  cp.stPara = q;
  cp.dwEnhanced = m_dwTarget == IMUX_TARGET_FLV_ENHANCED ? 1 : 0;
  if (FLVMux_Create(&cp, &m_hPacker) != FLVMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

// An input can succeed and still leave nothing to fetch, as the first feed of the first I-frame
// does; GetOutputData then returns IMUX_E_NOT_READY.
uint32_t CFLVMuxer::InputData(MuxFramePara* p, MuxFrameExtra*, uint8_t* data, uint32_t len) {
  if (CheckInput(p, data, len) != IMUX_OK || len == 0) return IMUX_E_PARA;
  m_dwReady = 0;
  if (!m_hPacker) {
    const uint32_t ret = Setup(p, data, len);
    if (ret != IMUX_OK) {
      Release();
      return ret;
    }
  }
  const uint32_t type = p->dwFrameType;
  if (IsVideoType(type)) {
    // The first feed of the first I-frame only sets up; the caller hands it
    // in again.
    if (type == FRAME_TYPE_I && !m_bFirstIFrameFed) {
      m_bFirstIFrameFed = true;
      return IMUX_OK;
    }
    return PackVideo(p, data, len, uint32_t(imux_frame_kind(type)));
  }
  if (IsAudioType(type)) return PackAudio(p, data, len);
  if (IsPrivateType(type)) return PackPrivate(p, data, len);
  return IMUX_E_SUPPORT;
}

// Audio and private tags are appended at m_dwReady. The units of a video frame all share the start
// m_dwFrameAt, and f->dwOutLen carries the fill so far, so m_dwReady is set from that total
// instead of being added to. With m_dwFrameAt at 100 and a fill growing from 40 to 5040, m_dwReady
// goes from 140 to 5140.
uint32_t CFLVMuxer::Process(FlvMuxFrame* f, bool video) {
  uint8_t* base = video ? m_pbyOut + m_dwFrameAt : m_pbyOut + m_dwReady;
  f->pOut = base;
  f->dwOutCap = m_dwOutCap - uint32_t(base - m_pbyOut);
  if (!video) f->dwOutLen = 0;
  if (FLVMux_Process(m_hPacker, f) != FLVMUX_OK) {
    // One failed call discards the whole input, including tags finished before it.
    m_dwReady = 0;
    return IMUX_E_PACKER;
  }
  m_dwReady = uint32_t(base - m_pbyOut) + f->dwOutLen;
  return IMUX_OK;
}

// Needs no EnsureOutput: it runs first in a key frame, when m_dwReady is 0 and the buffer has at
// least the kOutputSize bytes from Setup.
uint32_t CFLVMuxer::WriteDescriptorTag(const MuxFramePara* p) {
  uint8_t tag[kDescriptorTagLen];
  const MuxAbsTime t = AbsTimeOf(p);
  psmux_write_basic_descriptor(tag, MUX_COMPANY_MARK, 0x0100, &t, p->bySourceEncrypted & 3u, p->dwStreamKind);
  FlvMuxFrame f{};
  f.dwKind = 5;
  f.dwTimeStamp = p->dwTimeStamp;
  f.pData = tag;
  f.dwDataLen = kDescriptorTagLen;
  return Process(&f, false);
}

// Goes over the units twice: first to find the last one that will be packed, then to feed the
// packer, which has to be told which piece ends the tag.
uint32_t CFLVMuxer::PackVideo(MuxFramePara* p, uint8_t* data, uint32_t len, uint32_t kind) {
  const bool hevc = p->dwVideoCodec == VIDEO_H265;
  m_dwDataType = MUX_OUTPUT_VIDEO;
  m_dwKeyFrame = kind == 3 ? 1 : 0;
  m_dwTimeStamp = p->dwTimeStamp;
  if (kind == 3 && m_bPrivateTags) {
    const uint32_t ret = WriteDescriptorTag(p);
    if (ret != IMUX_OK) return ret;
  }
  m_stUnits.dwUnitCount = 0;
  uint32_t ret = imux_split_units(p, imux_codec_to_stream_type(p->dwVideoCodec), &m_stUnits, data, len);
  if (ret != IMUX_OK) {
    m_dwReady = 0;
    return ret;
  }
  // Which units go to the packer, and the one that ends the tag.
  const uint32_t n = m_stUnits.dwUnitCount;
  // With H.264 units 9, 7, 8, 5, 6 this ends as 3, the slice, since the SEI behind it is left out.
  // If every unit is left out it stays n and no unit is packed.
  uint32_t last = n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t t = NalType(m_stUnits.stUnit[i], hevc);
    if (IsLeftOut(t, hevc)) continue;
    last = i;
  }
  // Decode times never above the stamps; the tag carries the difference.
  const VideoDecodeClock::Times t = m_cClock.DecodeBeforePresentation(p);
  uint32_t dts = t.dwDecode;
  int64_t offset = t.nOffset;
  // A frame behind undeclared reordering decodes with the one before it.
  if (m_bDecodeSeen) KeepDecodeAtLeast(m_dwLastDecode, &dts, &offset);
  m_dwLastDecode = dts;
  m_bDecodeSeen = true;
  // The composition time field of an FLV video tag is a signed 24-bit number.
  const int32_t cts = int32_t(std::clamp<int64_t>(offset, -0x800000, 0x7FFFFF));

  // The video tag starts behind the descriptor tag if one was written, else at 0.
  m_dwFrameAt = m_dwReady;
  FlvMuxFrame f{};
  f.dwKind = kind;
  f.dwKey = kind == 3 ? 1 : 0;
  f.dwTimeStamp = dts;
  f.nCompTime = cts;
  f.dwOutLen = 0;
  bool picture_seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    const MuxUnit& u = m_stUnits.stUnit[i];
    const uint32_t nal = NalType(u, hevc);
    if (IsLeftOut(nal, hevc)) continue;
    const bool param = IsParamSet(nal, hevc) && !picture_seen;
    // Units 7, 8, 5, 5 give first-piece flags 0, 0, 1, 0. This has to be set before picture_seen
    // changes on the next line. A parameter set behind the first picture unit counts as picture
    // data.
    f.dwFirstPiece = (!param && !picture_seen) ? 1 : 0;
    if (!param) picture_seen = true;
    f.dwLastPiece = i == last ? 1 : 0;
    f.pData = u.pData;
    f.dwDataLen = u.dwLen;
    if (!EnsureOutput(uint64_t(m_dwFrameAt) + f.dwOutLen + u.dwLen + kUnitRoom)) {
      m_dwReady = 0;
      return IMUX_E_MEMORY;
    }
    // The fill is kept across the units of the frame (the packer resets it
    // at the first picture unit, behind the descriptor tag).
    ret = Process(&f, true);
    if (ret != IMUX_OK) return ret;
  }
  return IMUX_OK;
}

uint32_t CFLVMuxer::PackAudio(MuxFramePara* p, uint8_t* data, uint32_t len) {
  m_dwDataType = MUX_OUTPUT_AUDIO;
  m_dwKeyFrame = 0;
  m_dwTimeStamp = p->dwTimeStamp;
  FlvMuxFrame f{};
  f.dwKind = 4;
  if (p->dwAudioCodec != AUDIO_AAC) {
    f.dwTimeStamp = p->dwTimeStamp;
    f.pData = data;
    f.dwDataLen = len;
    if (!EnsureOutput(uint64_t(m_dwReady) + len + kUnitRoom)) return IMUX_E_MEMORY;
    return Process(&f, false);
  }
  vt::AdtsHeader h;
  if (!vt::ReadAdtsHeader(data, len, &h)) {
    // Raw AAC: the frame as it is, in the configuration already known.
    f.dwTimeStamp = p->dwTimeStamp;
    f.pData = data;
    f.dwDataLen = len;
    if (!EnsureOutput(uint64_t(m_dwReady) + len + kUnitRoom)) return IMUX_E_MEMORY;
    return Process(&f, false);
  }
  // One tag per ADTS frame, each 1024 samples after the one before.
  uint32_t at = 0, i = 0;
  while (at < len) {
    if (!vt::ReadAdtsHeader(data + at, len - at, &h)) break;
    // An ADTS header has 7 bytes, or 9 with its CRC; frame_length includes it.
    const uint32_t head = h.protection_absent ? 7 : 9;
    const uint32_t rate = vt::AacSampleRateOfIndex(h.sampling_index);
    if (h.frame_length <= head || h.frame_length > len - at || rate == 0) {
      // A bad first frame refuses the input; a bad later one only ends the loop, and the tags
      // already made are kept.
      if (i == 0) {
        m_dwReady = 0;
        return IMUX_E_PARA;
      }
      break;
    }
    const uint32_t channels = h.channel_config ? h.channel_config : m_stPara.dwChannels;
    // m_stPara mirrors what the packer was last told, so it is called only on a change.
    if (rate != m_stPara.dwSampleRate || channels != m_stPara.dwChannels) {
      m_stPara.dwSampleRate = rate;
      m_stPara.dwChannels = channels;
      if (FLVMux_SetPara(m_hPacker, &m_stPara) != FLVMUX_OK) return IMUX_E_PARA;
    }
    p->dwSampleRate = rate;
    // Computed from the frame index, so rounding does not add up: at 48000 Hz the frames start at
    // 0, 21, 42 and 64 ms.
    f.dwTimeStamp = p->dwTimeStamp + uint32_t(uint64_t(i) * 1024000 / rate);
    f.pData = data + at + head;
    f.dwDataLen = h.frame_length - head;
    if (!EnsureOutput(uint64_t(m_dwReady) + f.dwDataLen + kUnitRoom)) return IMUX_E_MEMORY;
    // Several frames of one input leave as one piece.
    const uint32_t ret = Process(&f, false);
    if (ret != IMUX_OK) return ret;
    at += h.frame_length;
    ++i;
  }
  return IMUX_OK;
}

uint32_t CFLVMuxer::PackPrivate(MuxFramePara* p, uint8_t* data, uint32_t len) {
  if (!m_bPrivateTags) return IMUX_E_SUPPORT;
  m_dwDataType = MUX_OUTPUT_PRIVATE;
  m_dwKeyFrame = 0;
  m_dwTimeStamp = p->dwTimeStamp;
  uint32_t ret = m_cPrivate.Write(p, data, len);
  if (ret != IMUX_OK) return ret;
  FlvMuxFrame f{};
  f.dwKind = 5;
  f.dwTimeStamp = p->dwTimeStamp;
  f.pData = m_cPrivate.data();
  f.dwDataLen = m_cPrivate.size();
  // m_dwReady is not added because a private unit is the only tag of its input and starts at 0.
  if (!EnsureOutput(uint64_t(f.dwDataLen) + kUnitRoom)) return IMUX_E_MEMORY;
  return Process(&f, false);
}

uint32_t CFLVMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (!info || !data || !len) return IMUX_E_PARA;
  if (m_dwReady == 0 || m_pbyOut == nullptr) return IMUX_E_NOT_READY;
  HandOutPiece(info, data, len, m_pbyOut, m_dwReady, m_dwDataType, m_dwKeyFrame, m_dwTimeStamp);
  m_dwReady = 0;
  return IMUX_OK;
}

// Works only after an input has set up the packer; on failure the caller is left with a null
// pointer and length 0.
uint32_t CFLVMuxer::GetIndex(uint8_t** data, uint32_t* len) {
  if (!data || !len) return IMUX_E_PARA;
  *data = nullptr;
  *len = 0;
  if (!m_hPacker || !m_pbyHeader) return IMUX_E_PARA;
  FlvMuxFrame f{};
  f.dwHeader = 1;
  f.pOut = m_pbyHeader;
  f.dwOutCap = kHeaderSize;
  if (FLVMux_Process(m_hPacker, &f) != FLVMUX_OK) return IMUX_E_PACKER;
  *data = m_pbyHeader;
  *len = f.dwOutLen;
  return IMUX_OK;
}

uint32_t CFLVMuxer::SetOption(uint32_t option) {
  // Private tags stay on once asked for, whatever other codes follow.
  if (option == IMUX_OPTION_FLV_PRIVATE_TAGS) m_bPrivateTags = true;
  return IMUX_OK;
}

}  // namespace vt::imux
