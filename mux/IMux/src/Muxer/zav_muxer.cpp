/*
 * Wraps video and audio frames in the stream's headers and gathers them in one buffer. The first
 * InputData allocates it and puts the media header at its start; each accepted frame is appended
 * at m_dwReady, so several may go in before one GetOutputData hands over all of them and marks the
 * buffer empty. B frames get no frame header, and video data that already begins with a block
 * header gets no second one.
 */
#include "zav_muxer.h"

#include <cstring>

#include "bitstream/byte_io.h"
#include "mux_helpers.h"

namespace vt::imux {

namespace {

constexpr uint16_t kBlockI = 0x1003;
constexpr uint16_t kBlockP = 0x1004;
constexpr uint16_t kBlockB = 0x1005;
constexpr uint16_t kBlockAudio = 0x1001;

uint32_t CodecWord(const MuxFramePara* p) {
  if (p->dwVideoCodec == VIDEO_H264 || p->dwVideoCodec == VIDEO_ZAV264)
    return p->wPicFieldA ? 53 : 21;
  return 0;
}

// The fields add up to kBlockHeaderLen, which InputData counts on for its space check. The length
// lands at offset 16, where HasBlockHeader reads it.
void PutBlockHeader(vt::ByteWriter& w, uint16_t type, const MuxFramePara* p, uint32_t len) {
  w.le16(type);
  w.u8(7);
  w.u8(0);
  w.le32(0);
  w.le32(CodecWord(p));
  w.u8(15);
  w.u8(2);
  w.le16(0);
  w.le32(len);
}

// Writes exactly kFrameHeaderLen bytes; a field added here must be added to that constant too.
void PutFrameHeader(vt::ByteWriter& w, const MuxFramePara* p, bool audio, uint32_t type) {
  w.le32(1);
  w.le32(p->dwFrameNum + 0x1000);
  w.le32(CZAVMuxer::TimeStamp64(p->dwTimeStamp));
  w.le32(audio ? 0x1001 : 0x1000);
  w.le32(0x1001);
  w.le16(p->wPicWidth);
  w.le16(p->wPicHeight);
  w.le32(type);
  w.le32(CZAVMuxer::FrameRateCode(p->fFrameRate));
  w.le16(0);
  w.le16(p->stGlobalTime.wMilliseconds);
  w.le64(0);
  w.le32(audio ? 0 : CZAVMuxer::PackTime(p->stGlobalTime));
}

}  // namespace

CZAVMuxer::~CZAVMuxer() { imux_mem_free(m_pbyOutput); }

uint32_t CZAVMuxer::TimeStamp64(uint32_t dwMs) {
  // Counts 64ths of a second: 1500 ms give 96. A 32-bit product would wrap from 67108864 ms on.
  return static_cast<uint32_t>(uint64_t(dwMs) * 64u / 1000u);
}

uint32_t CZAVMuxer::FrameRateCode(float fRate) {
  if (!FrameRateInRange(fRate)) return 0x1019;
  if (fRate < 1.0f) return 0x1001;
  // The fraction is cut off, so 29.97 becomes 0x101D.
  return static_cast<uint32_t>(fRate) + 0x1000;
}

uint32_t CZAVMuxer::PackTime(const GlobalTime16& t) {
  // From the top: 6 bits of years since 2000, 4 of month, 5 of day, 5 of hour, 6 each of minute
  // and second. The year wraps after 2063.
  return ((uint32_t(t.wYear) - 2000u) & 63u) << 26 | (t.wMonth & 15u) << 22 |
         (t.wDay & 31u) << 17 | (t.wHour & 31u) << 12 | (t.wMinute & 63u) << 6 |
         (t.wSecond & 63u);
}

bool CZAVMuxer::HasBlockHeader(const uint8_t* d, uint32_t len) {
  // The header's 20 bytes and at least one of data; this also covers the read at offset 16.
  if (len < 21) return false;
  const uint16_t type = vt::LoadLE16(d);
  const uint32_t field = vt::LoadLE32(d + 16);
  switch (type) {
    case 0x1003:
    case 0x1004:
    case 0x1005:
      return true;
    case 0x1001:
    case 0x1002:
      return field <= 1024;
    case 0x2001:
    case 0x2002:
    case 0x3001:
    case 0x3002:
    case 0x3003:
      return field <= 5120;
    default:
      return false;
  }
}

uint32_t CZAVMuxer::Setup(MuxFramePara* p) {
  uint32_t ret = imux_check_para(p);
  if (ret != IMUX_OK) return ret;
  m_pbyOutput = static_cast<uint8_t*>(imux_mem_alloc(64, kOutputCapacity));
  if (m_pbyOutput == nullptr) return IMUX_E_MEMORY;
  m_stHeader = MediaInfoHeader{};
  ret = imux_write_media_header(p, &m_stHeader);
  if (ret != IMUX_OK) return ret;
  m_stHeader.wSystemFormat = SYSTEM_ZAV;
  std::memcpy(m_pbyOutput, &m_stHeader, sizeof(m_stHeader));
  m_dwReady = sizeof(m_stHeader);
  return IMUX_OK;
}

uint32_t CZAVMuxer::InputData(MuxFramePara* p, MuxFrameExtra* /*extra*/, uint8_t* data,
                              uint32_t len) {
  uint32_t ret = CheckInput(p, data, len);
  if (ret != IMUX_OK) return ret;
  ret = m_cSetup.Run([&] { return Setup(p); },
                     [&] {
                       imux_mem_free(m_pbyOutput);
                       m_pbyOutput = nullptr;
                       // With nothing ready, GetOutputData answers IMUX_E_NOT_READY and does not
                       // hand out the freed buffer.
                       m_dwReady = 0;
                     });
  if (ret != IMUX_OK) return ret;

  bool audio = false;
  bool frame_header = true;
  uint16_t block = 0;
  uint32_t type = 0;
  switch (p->dwFrameType) {
    case FRAME_TYPE_I: block = kBlockI; type = 0x1001; break;
    case FRAME_TYPE_P: block = kBlockP; type = 0x1003; break;
    case FRAME_TYPE_B: block = kBlockB; frame_header = false; break;
    case FRAME_TYPE_AUDIO:
    case FRAME_TYPE_AUDIO_1007: block = kBlockAudio; type = 0x1006; audio = true; break;
    default: return IMUX_E_SUPPORT;
  }
  // Audio always gets a block header, without a look at its data.
  const bool block_header = audio || !HasBlockHeader(data, len);

  // The whole frame or nothing.
  const uint64_t need = uint64_t(frame_header ? kFrameHeaderLen : 0) +
                        (block_header ? kBlockHeaderLen : 0) + len;
  // m_dwReady grows only by amounts checked here, so the subtraction cannot wrap. A refused frame
  // leaves the buffer as it was and can be put in again after GetOutputData.
  if (need > kOutputCapacity - m_dwReady) return IMUX_E_BUF_FULL;

  vt::ByteWriter w(m_pbyOutput + m_dwReady, kOutputCapacity - m_dwReady);
  if (frame_header) PutFrameHeader(w, p, audio, type);
  if (block_header) PutBlockHeader(w, block, p, len);
  w.bytes(data, len);
  m_dwReady += static_cast<uint32_t>(w.pos());
  m_dwDataType = audio ? MUX_OUTPUT_AUDIO : MUX_OUTPUT_VIDEO;
  m_dwKeyFrame = p->dwFrameType == FRAME_TYPE_I ? 1 : 0;
  m_dwTimeStamp = p->dwTimeStamp;
  return IMUX_OK;
}

uint32_t CZAVMuxer::GetOutputData(MuxOutputInfo* info, uint8_t** data, uint32_t* len) {
  if (info == nullptr || data == nullptr || len == nullptr) return IMUX_E_PARA;
  if (m_dwReady == 0) return IMUX_E_NOT_READY;
  *data = m_pbyOutput;
  *len = m_dwReady;
  info->dwRes = 0;
  info->dwDataType = m_dwDataType;
  info->dwKeyFrame = m_dwKeyFrame;
  info->dwTimeStamp = m_dwTimeStamp;
  // The next InputData writes from the buffer's start again, so the caller must be done with the
  // data by then.
  m_dwReady = 0;
  return IMUX_OK;
}

}  // namespace vt::imux
