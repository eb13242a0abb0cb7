/*
 * Builds a RIFF/WAVE header in memory and passes no audio on. Each accepted InputData adds the
 * frame's length to a running total and rewrites the header from its start, so GetFileHeader can
 * follow any frame and reflects the latest one's format. GetOutputData succeeds with a null
 * pointer and length 0.
 */
#include "wav_muxer.h"

#include "bitstream/byte_io.h"
#include "muxer_common.h"
#include "mux_helpers.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

// Size fields hold 32 bits; past that they stay at the largest value, which
// readers take as "to the end of the file".
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

bool IsPcm(uint32_t c) { return c == AUDIO_CODEC_7000 || c == AUDIO_PCM; }
bool IsG711(uint32_t c) { return c == AUDIO_G711U || c == AUDIO_G711A; }

}  // namespace

CWAVMuxer::~CWAVMuxer() { imux_mem_free(m_pbyHeader); }

uint32_t CWAVMuxer::InputData(MuxFramePara* p, MuxFrameExtra* /*extra*/, uint8_t* data,
                              uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  // The G.711 sample count divides by the bits per sample.
  if (IsG711(p->dwAudioCodec) && p->byBitsPerSample == 0) return IMUX_E_PARA;
  if (m_pbyHeader == nullptr) {
    m_pbyHeader = static_cast<uint8_t*>(imux_mem_alloc(16, kHeaderCapacity));
    if (m_pbyHeader == nullptr) return IMUX_E_MEMORY;
  }
  m_ullTotal += len;
  m_dwAudioCodec = p->dwAudioCodec;
  // Stays 0 if the codec is refused below, so GetFileHeader then answers IMUX_E_SUPPORT instead of
  // giving out a half-written header.
  m_dwHeaderLen = 0;

  vt::ByteWriter w(m_pbyHeader, kHeaderCapacity);
  const bool g711 = IsG711(m_dwAudioCodec);
  w.bytes("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 for PCM, 58 - 8 = 50 for
  // G.711. 1000 bytes of PCM give 1036.
  w.le32(Clamp32(m_ullTotal + (g711 ? 50 : 36)));
  w.bytes("WAVEfmt ", 8);
  if (!IsPcm(m_dwAudioCodec) && !g711) return IMUX_E_SUPPORT;

  const uint32_t channels = p->byChannels;
  const uint32_t bits = p->byBitsPerSample;
  const uint32_t rate = p->dwSampleRate;
  w.le32(g711 ? 18 : 16);
  w.le16(g711 ? (m_dwAudioCodec == AUDIO_G711U ? 7 : 6) : 1);
  w.le16(static_cast<uint16_t>(channels));
  w.le32(rate);
  // The product is formed in 64 bits so that it is clamped, not wrapped. 16 bits, 2 channels and
  // 48000 Hz give 192000.
  w.le32(Clamp32(uint64_t(bits / 8) * channels * rate));
  w.le16(static_cast<uint16_t>(channels * bits / 8));
  w.le16(static_cast<uint16_t>(bits));
  if (g711) {
    w.le16(0);
    w.bytes("fact", 4);
    w.le32(4);
    w.le32(Clamp32(m_ullTotal * 8 / bits));
  }
  w.bytes("data", 4);
  w.le32(Clamp32(m_ullTotal));
  m_dwHeaderLen = static_cast<uint32_t>(w.pos());
  return IMUX_OK;
}

uint32_t CWAVMuxer::GetOutputData(MuxOutputInfo* /*info*/, uint8_t** data, uint32_t* len) {
  if (data) *data = nullptr;
  if (len) *len = 0;
  return IMUX_OK;
}

uint32_t CWAVMuxer::GetFileHeader(uint8_t** data, uint32_t* len) {
  if (data == nullptr || len == nullptr) return IMUX_E_PARA;
  *data = m_pbyHeader;
  *len = 0;
  if (m_pbyHeader == nullptr) return IMUX_E_NOT_READY;
  if (m_dwHeaderLen == 0) return IMUX_E_SUPPORT;
  *len = m_dwHeaderLen;
  return IMUX_OK;
}

}  // namespace vt::imux
