/*
 * Turns each input frame into AVI chunks through the AVI packer. InputData sets the packer up on
 * first use, drops any unfetched piece, makes sure the output buffer is large enough, and sends
 * the frame through Pack: private data is wrapped by m_cPrivate first, and AAC is split by
 * PackAac. m_dwPending counts the bytes waiting in m_pbyOutput, so GetOutputData must be called
 * after each InputData and before the next.
 */
#include "avi_muxer.h"

#include <cstring>

#include "bitstream/adts.h"
#include "mux_helpers.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

uint32_t MapPacker(uint32_t rc) {
  if (rc == AVIMUX_OK) return IMUX_OK;
  // The index or the file reached the sizes the format holds.
  return rc == AVIMUX_E_SPACE ? IMUX_E_MEMORY : IMUX_E_PACKER;
}

}  // namespace

void CAVIMuxer::Release() {
  // The packer was created in m_pbyPackerMem, so it must be destroyed before that memory is freed.
  if (m_pPacker) AVIMUX_Destroy(m_pPacker);
  m_pPacker = nullptr;
  imux_mem_free(m_pbyPackerMem);
  imux_mem_free(m_pbyOutput);
  m_pbyPackerMem = m_pbyOutput = nullptr;
  m_dwOutputCap = m_dwPending = 0;
  m_dwFirstISeen = 0;
  m_cSetup.reset();
}

uint32_t CAVIMuxer::Setup(MuxFramePara* p, const uint8_t* data, uint32_t len) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  AviPackParam& a = m_stParam;
  a = AviPackParam{};
  a.dwStreamFlags = AVIMUX_STREAM_VIDEO;
  a.dwVideoType = imux_codec_to_stream_type(p->dwVideoCodec);
  a.dwVideoFourccType = a.dwVideoType;
  a.dwAudioType = imux_codec_to_stream_type(p->dwAudioCodec);
  a.dwPrivateType = imux_codec_to_stream_type(p->dwPrivateCodec);
  if (a.dwPrivateType) a.dwStreamFlags |= AVIMUX_STREAM_PRIVATE;
  a.dwWidth = p->wPicWidth;
  a.dwHeight = p->wPicHeight;
  a.dwFrameInterval = FrameDuration90k(p->fFrameRate);
  m_dwAudioCodec = p->dwAudioCodec;
  if (a.dwAudioType) {
    a.dwStreamFlags |= AVIMUX_STREAM_AUDIO;
    a.dwChannels = p->byChannels;
    a.dwSampleRate = p->dwSampleRate;
    if (p->dwAudioCodec == AUDIO_AAC && imux_frame_kind(p->dwFrameType) == 4) {
      // The rate in the stream's own ADTS header wins over the caller's parameter; a result of 0
      // keeps the parameter.
      const uint32_t adts = AdtsSampleRate(data, len);
      if (adts) a.dwSampleRate = adts;
    }
    a.dwBitRate = p->dwBitRate;
    a.dwBitsPerSample = p->byBitsPerSample;
  }
  uint32_t size = 0;
  if (AVIMUX_GetMemSize(&size) != AVIMUX_OK) return IMUX_E_PACKER;
  m_pbyPackerMem = static_cast<uint8_t*>(imux_mem_alloc(32, size));
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(16, kOutputSize));
  if (!m_pbyPackerMem || !m_pbyOutput) return IMUX_E_MEMORY;
  m_dwOutputCap = kOutputSize;
  AviCreatePara cp{size, m_pbyPackerMem, a};
  if (AVIMUX_Create(&cp, &m_pPacker) != AVIMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CAVIMuxer::Pack(uint32_t kind, uint32_t time, const uint8_t* data, uint32_t len) {
  AviPackFrame f{};
  f.dwKind = kind;
  f.dwTimeStamp = time;
  f.pData = data;
  f.dwDataLen = len;
  // Appends behind earlier chunks of the same input: with 500 bytes pending, the next chunk starts
  // at offset 500 and has 500 bytes less room. A failed call leaves m_dwPending as it was, so
  // earlier chunks stay usable.
  f.pOut = m_pbyOutput + m_dwPending;
  f.dwOutCap = m_dwOutputCap - m_dwPending;
  const uint32_t rc = AVIMUX_Process(m_pPacker, &f);
  if (rc != AVIMUX_OK) return MapPacker(rc);
  m_dwPending += f.dwOutLen;
  return IMUX_OK;
}

uint32_t CAVIMuxer::PackAac(uint32_t time, const uint8_t* data, uint32_t len) {
  if (len < 7) return IMUX_E_PARA;
  // AAC without an ADTS header is one raw frame.
  if (AdtsHeaderLen(data, len) == 0) return Pack(AVIMUX_KIND_AUDIO, time, data, len);
  // Each ADTS frame is one chunk without its header.
  uint32_t at = 0, n = 0;
  while (at < len) {
    const uint8_t* f = data + at;
    const uint32_t hl = AdtsHeaderLen(f, len - at);
    if (hl == 0) break;
    const uint32_t fl = AdtsFrameLen(f);
    // A frame without payload or one running past the input ends the loop, so each round moves
    // forward. Frames of 200 and 180 bytes with 7-byte headers give chunks of 193 and 173.
    if (fl <= hl || fl > len - at) break;
    const uint32_t rc = Pack(AVIMUX_KIND_AUDIO, time, f + hl, fl - hl);
    // Once one chunk is stored, a later failure still returns IMUX_OK and the rest of the input is
    // dropped.
    if (rc != IMUX_OK) return n ? IMUX_OK : rc;
    at += fl;
    ++n;
  }
  return n ? IMUX_OK : IMUX_E_DATA;
}

uint32_t CAVIMuxer::InputData(MuxFramePara* p, MuxFrameExtra* /*extra*/, uint8_t* data, uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  ret = m_cSetup.Run([&] { return Setup(p, data, len); }, [&] { Release(); });
  if (ret != IMUX_OK) return ret;
  m_dwPending = 0;

  uint32_t kind;
  uint32_t key = 0;
  uint32_t data_kind = MUX_OUTPUT_VIDEO;
  switch (p->dwFrameType) {
    case FRAME_TYPE_I:
      kind = AVIMUX_KIND_I;
      key = 1;
      // Later I-frames leave the time base alone. Release clears the mark, so a new setup takes a
      // new base.
      if (!m_dwFirstISeen) {
        m_dwFirstISeen = 1;
        m_dwBaseTime = p->dwTimeStamp;
      }
      break;
    case FRAME_TYPE_P: kind = AVIMUX_KIND_P; break;
    case FRAME_TYPE_B: kind = AVIMUX_KIND_B; break;
    case FRAME_TYPE_AUDIO: case FRAME_TYPE_AUDIO_1007:
      kind = AVIMUX_KIND_AUDIO;
      data_kind = MUX_OUTPUT_AUDIO;
      break;
    case FRAME_TYPE_PRIVATE:
      kind = AVIMUX_KIND_PRIVATE;
      data_kind = MUX_OUTPUT_PRIVATE;
      break;
    default:
      return IMUX_E_SUPPORT;
  }

  // Leaves room for what the packer adds. 2000000 bytes need 2512288, more than the initial
  // 2097152, so the buffer is replaced; nothing is copied over because m_dwPending is 0 here.
  const uint64_t need = uint64_t(len) + len / 4 + kOutputSpare;
  if (need > m_dwOutputCap) {
    uint8_t* out = static_cast<uint8_t*>(imux_mem_alloc(16, size_t(need)));
    if (!out) return IMUX_E_MEMORY;
    imux_mem_free(m_pbyOutput);
    m_pbyOutput = out;
    m_dwOutputCap = uint32_t(need);
  }
  // Unsigned subtraction keeps the distance right across the 32-bit wrap: 0x10 less 0xFFFFFFF0 is
  // 0x20.
  const uint32_t time = p->dwTimeStamp - m_dwBaseTime;
  // The AAC path below depends on the codec remembered by Setup, not on the one in this frame's
  // parameters.
  if (kind == AVIMUX_KIND_PRIVATE) {
    ret = m_cPrivate.Write(p, data, len);
    if (ret == IMUX_OK) ret = Pack(kind, time, m_cPrivate.data(), m_cPrivate.size());
  } else if (kind == AVIMUX_KIND_AUDIO && m_dwAudioCodec == AUDIO_AAC) {
    // The first frames tell what the stream description left open.
    vt::AdtsHeader h{};
    if (AdtsHeaderLen(data, len) && vt::ReadAdtsHeader(data, len, &h))
      AVIMUX_UpdateAudio(m_pPacker, h.channel_config, vt::AacSampleRateOfIndex(h.sampling_index), p->dwBitRate,
                         p->byBitsPerSample, 1);
    ret = PackAac(time, data, len);
  } else {
    if (kind == AVIMUX_KIND_AUDIO)
      AVIMUX_UpdateAudio(m_pPacker, p->byChannels, p->dwSampleRate, p->dwBitRate, p->byBitsPerSample, 0);
    ret = Pack(kind, time, data, len);
  }
  if (ret != IMUX_OK) {
    m_dwPending = 0;
    return ret;
  }
  m_dwKeyFlag = key;
  m_dwDataKind = data_kind;
  m_dwTimeStamp = p->dwTimeStamp;
  return IMUX_OK;
}

uint32_t CAVIMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (!info || !data || !len) return IMUX_E_PARA;
  // A piece is handed out once: a second call finds m_dwPending at 0 and answers IMUX_E_NOT_READY.
  if (!m_pbyOutput || m_dwPending == 0) return IMUX_E_NOT_READY;
  *data = m_pbyOutput;
  *len = m_dwPending;
  info->dwRes = 0;
  info->dwDataType = m_dwDataKind;
  info->dwKeyFrame = m_dwKeyFlag;
  info->dwTimeStamp = m_dwTimeStamp;
  info->dwFirstPiece = 1;
  info->dwLastPiece = 1;
  m_dwPending = 0;
  return IMUX_OK;
}

// Clears the results before asking the packer, so a failure there leaves null and 0 instead of
// stale values. Needs the packer, which exists from Setup until Release.
uint32_t CAVIMuxer::GetIndex(uint8_t** data, uint32_t* len) {
  if (!data || !len) return IMUX_E_PARA;
  *data = nullptr;
  *len = 0;
  if (!m_pbyOutput || !m_pPacker) return IMUX_E_PARA;
  AviBuffer b{};
  if (AVIMUX_GetIndex(m_pPacker, &b) != AVIMUX_OK) return IMUX_E_PACKER;
  *data = b.pData;
  *len = b.dwLength;
  return IMUX_OK;
}

// The final header has to be fetched after the last frame, since an AVI header holds sizes and
// frame counts known only then.
uint32_t CAVIMuxer::GetFileHeader(uint8_t** data, uint32_t* len) {
  if (!data || !len) return IMUX_E_PARA;
  *data = nullptr;
  *len = 0;
  if (!m_pPacker) return IMUX_E_PARA;
  AviBuffer b{};
  if (AVIMUX_GetHeader(m_pPacker, &b) != AVIMUX_OK) return IMUX_E_PACKER;
  *data = b.pData;
  *len = b.dwLength;
  return IMUX_OK;
}

}  // namespace vt::imux
