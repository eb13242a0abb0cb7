/*
 * Turns frames into an ASF stream by feeding them to the ASF packer and collecting what it
 * finishes. The first accepted InputData runs Setup, which registers OutputCbf with this object as
 * user pointer; finished data then comes back through it into AppendOutput, which gathers it in
 * m_pbyOutput. GetOutputData hands that buffer out and empties it. GetOutputData and SetStreamEnd
 * are refused until setup is done.
 */
#include "asf_muxer.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

#include "bitstream/asf_guids.h"
#include "mux_helpers.h"
#include "veltrane.h"

namespace vt::imux {

namespace {

int64_t SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<CASFMuxer::Clock> g_pfClock{&SystemClock};

uint32_t DurationMs(const MuxFramePara* p) {
  const float f = p->fFrameInterval;
  // The range test comes before the cast because converting NaN, infinity or an out-of-range float
  // to an integer is undefined. 33.37 gives 33; a refused value gives 0.
  return (std::isfinite(f) && f > 0.0f && f < 65535.0f) ? uint32_t(f) : 0;
}

}  // namespace

void CASFMuxer::SetClock(Clock pfClock) { g_pfClock.store(pfClock ? pfClock : &SystemClock); }

void CASFMuxer::Release() {
  imux_mem_free(m_stPacker.pbyHeader);
  imux_mem_free(m_stPacker.pbyPacket);
  imux_mem_free(m_pbyOutput);
  m_stPacker = AsfPackContext{};
  m_pbyOutput = nullptr;
  m_dwOutputCap = m_dwOutputLen = 0;
  m_bBaseSet = false;
  m_cSetup.reset();
}

uint32_t CASFMuxer::Setup(MuxFramePara* p) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  AsfPackContext& c = m_stPacker;
  c = AsfPackContext{};
  c.pfnOutput = &CASFMuxer::OutputCbf;
  c.pUser = this;
  c.dwMode = 1;
  c.dwWidth = p->wPicWidth;
  c.dwHeight = p->wPicHeight;
  c.dwMaxBitRate = ASFMUX_MAX_BITRATE;
  c.dwPacketSize = p->dwPacketSize;
  c.dwVideoStream = 1;
  c.dwVideoCodec = p->dwVideoCodec;
  if (p->dwAudioCodec != 0) {
    c.dwAudioStream = 2;
    c.dwChannels = p->byChannels;
    c.dwBitsPerSample = p->byBitsPerSample;
    c.dwSampleRate = p->dwSampleRate;
    c.dwBitRate = p->dwBitRate;
    c.dwAudioCodec = p->dwAudioCodec;
  }
  const int64_t now = g_pfClock.load()();
  // A FILETIME counts 100 ns steps from 1601, so the seconds are moved to that epoch and
  // multiplied by 10000000. A clock before 1970 counts as 0, which keeps the unsigned sum from
  // wrapping.
  c.qwCreationDate = (uint64_t(now < 0 ? 0 : now) + vt::asf::kFiletimeUnixOffset) * 10000000ull;
  // Must precede the allocations: the context was reset above and this method never sets
  // dwHeaderCap or dwPacketCap, so their values come from this check.
  if (ASFMUX_CheckPara(&c) != ASFMUX_OK) return IMUX_E_PARA;
  c.pbyHeader = static_cast<uint8_t*>(imux_mem_alloc(16, c.dwHeaderCap));
  c.pbyPacket = static_cast<uint8_t*>(imux_mem_alloc(16, c.dwPacketCap));
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(16, kOutputSize));
  if (!c.pbyHeader || !c.pbyPacket || !m_pbyOutput) return IMUX_E_MEMORY;
  // The output buffer and its capacity are in place before ASFMUX_Create, since the packer holds a
  // callback that appends to them.
  m_dwOutputCap = kOutputSize;
  if (ASFMUX_Create(&c) != ASFMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CASFMuxer::OutputCbf(const AsfOutputRecord* r, void* user) {
  if (r == nullptr || user == nullptr) return 0;
  return static_cast<CASFMuxer*>(user)->AppendOutput(r);
}

uint32_t CASFMuxer::AppendOutput(const AsfOutputRecord* r) {
  if (r->pData == nullptr) return IMUX_E_PARA;
  const uint64_t need = uint64_t(m_dwOutputLen) + r->dwLength;
  if (need > m_dwOutputCap) {
    // Grows geometrically, so a run of large frames copies each byte a
    // bounded number of times; the buffer is kept for the next frames.
    uint64_t cap = uint64_t(m_dwOutputCap) * 2;
    // With 0x200000 bytes of capacity and nothing pending, a record of 0x500000 bytes exceeds the
    // doubled 0x400000, so the new capacity is 0x500400.
    if (cap < need + 1024) cap = need + 1024;
    if (cap > 0xFFFFFFFFull) return IMUX_E_MEMORY;
    uint8_t* p = static_cast<uint8_t*>(imux_mem_alloc(16, size_t(cap)));
    if (!p) return IMUX_E_MEMORY;
    if (m_dwOutputLen) std::memcpy(p, m_pbyOutput, m_dwOutputLen);
    imux_mem_free(m_pbyOutput);
    m_pbyOutput = p;
    m_dwOutputCap = uint32_t(cap);
  }
  std::memcpy(m_pbyOutput + m_dwOutputLen, r->pData, r->dwLength);
  m_dwOutputLen += r->dwLength;
  m_dwKeyFlag = r->dwKeyFlag;
  return 0;
}

uint32_t CASFMuxer::InputData(MuxFramePara* p, MuxFrameExtra* /*extra*/, uint8_t* data, uint32_t len) {
  if (p == nullptr || data == nullptr || len == 0) return IMUX_E_PARA;
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  ret = m_cSetup.Run([&] { return Setup(p); }, [&] { Release(); });
  if (ret != IMUX_OK) return ret;
  AsfPackFrame f{};
  switch (p->dwFrameType) {
    case FRAME_TYPE_I: f.dwKind = ASFMUX_KIND_I; break;
    case FRAME_TYPE_P: f.dwKind = ASFMUX_KIND_P; break;
    case FRAME_TYPE_B: f.dwKind = ASFMUX_KIND_B; break;
    case FRAME_TYPE_AUDIO: case FRAME_TYPE_AUDIO_1007: f.dwKind = ASFMUX_KIND_AUDIO; break;
    default: return IMUX_E_PACKER;
  }
  // Frame types refused above have already returned, so they never set the time base.
  if (!m_bBaseSet) {
    m_bBaseSet = true;
    m_dwBaseTime = p->dwTimeStamp;
  }
  // Relative to the first frame, across the 32-bit wrap; earlier frames at 0.
  const int32_t rel = int32_t(p->dwTimeStamp - m_dwBaseTime);
  f.pData = data;
  f.dwLength = len;
  f.dwWidth = p->wPicWidth;
  f.dwHeight = p->wPicHeight;
  // With base 0xFFFFFFF0, a stamp of 0x10 gives 32, while a stamp of 0xFFFFFFE0 gives -16 and is
  // passed on as 0.
  f.dwTimeStamp = rel > 0 ? uint32_t(rel) : 0;
  f.dwDuration = DurationMs(p);
  m_dwDataKind = f.dwKind == ASFMUX_KIND_AUDIO ? MUX_OUTPUT_AUDIO : MUX_OUTPUT_VIDEO;
  if (ASFMUX_Process(&m_stPacker, &f) != ASFMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CASFMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (!info || !data || !len) return IMUX_E_PARA;
  if (!m_cSetup.done()) return IMUX_E_NOT_READY;
  *data = m_pbyOutput;
  *len = m_dwOutputLen;
  info->dwRes = 0;
  info->dwDataType = m_dwDataKind;
  info->dwKeyFrame = m_dwKeyFlag;
  info->dwTimeStamp = 0;
  info->dwFirstPiece = 1;
  info->dwLastPiece = 1;
  // Empties the buffer without freeing it. The next record is written from its start, so the
  // caller must use the data before the next InputData or SetStreamEnd.
  m_dwOutputLen = 0;
  return IMUX_OK;
}

uint32_t CASFMuxer::SetStreamEnd() {
  if (!m_cSetup.done()) return IMUX_E_PARA;
  // What the flush completes arrives through OutputCbf, so GetOutputData has to be called once
  // more afterwards.
  return ASFMUX_Flush(&m_stPacker) == ASFMUX_OK ? IMUX_OK : IMUX_E_MEMORY;
}

// m_pbyIndex and m_dwIndexLen keep their initial values, so the caller gets null and 0 with
// IMUX_OK.
uint32_t CASFMuxer::GetIndex(uint8_t** data, uint32_t* len) {
  if (!data || !len) return IMUX_E_PARA;
  *data = m_pbyIndex;
  *len = m_dwIndexLen;
  return IMUX_OK;
}

}  // namespace vt::imux
