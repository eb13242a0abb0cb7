/*
 * Feeds frames to the MP4 writer and rebuilds in memory the file that its output makes. Create
 * sizes the memory, opens the writer and keeps the configuration, which Feed copies into its frame
 * parameters, so Create has to come first. Successful Feed calls add their bytes to one growing
 * buffer. Assemble asks Index for the index and joins it to that buffer by mode and reserved size,
 * returning an empty file when the index fails.
 */
#include "writer_harness.h"

#include <algorithm>
#include <cstring>

namespace vt::test {

Mp4MuxConfig VideoAudioConfig(uint32_t video_type, uint32_t audio_type, uint32_t rate, uint32_t channels) {
  Mp4MuxConfig c{};
  c.dwTrackFlags = (video_type ? uint32_t(TRACK_VIDEO) : 0u) | (audio_type ? uint32_t(TRACK_AUDIO) : 0u);
  c.dwVideoType = video_type;
  c.dwAudioType = audio_type;
  c.dwWidth = 320;
  c.dwHeight = 240;
  c.dwChannelsMinus1 = channels - 1;
  c.dwSampleRate = rate;
  return c;
}

WriterRun::~WriterRun() {
  if (h_) MP4MUX_Detroy(h_);
}

uint32_t WriterRun::Create(const Mp4MuxConfig& cfg, uint8_t udta) {
  cfg_ = cfg;
  Mp4MuxCreatePara p{};
  p.dwMode = mode_;
  MP4MUX_GetMemSize(&p);
  block_.assign(p.dwMemSize, 0xCD);
  p.pMem = block_.data();
  p.stConfig = cfg;
  p.dwReservedIndexSize = reserved_;
  p.dwStartTime = 1234;
  uint32_t rc = MP4MUX_Create_Ex(&p, &udta, &h_);
  if (rc != 0) {
    // A failed create can still leave a handle behind; it is released and cleared here so that the
    // destructor does not release it again.
    if (h_) MP4MUX_Detroy(h_);
    h_ = nullptr;
  }
  return rc;
}

uint32_t WriterRun::Feed(uint32_t type, bool key, uint32_t stamp, const uint8_t* data, size_t len,
                         uint32_t interval, const NalSizeTable* nal, int32_t comp, size_t out_cap) {
  // Without an explicit cap the room is one and a half times the frame plus slack: 1000 bytes with
  // nothing reserved give 1000 + 500 + 64 + 28 = 1592.
  size_t cap = out_cap ? out_cap : len + len / 2 + 64 + reserved_ + 28;
  if (out_.size() < cap) out_.resize(cap);
  std::memset(&fp_, 0, sizeof fp_);
  fp_.dwFrameType = type;
  fp_.dwKey = key;
  fp_.dwTimeStamp = stamp;
  fp_.dwCompOffset = uint32_t(comp);
  fp_.dwOffsetValid = comp != 0;
  fp_.dwFrameInterval = interval;
  fp_.pData = data;
  fp_.dwDataLen = uint32_t(len);
  fp_.pOut = out_.data();
  fp_.dwOutCap = uint32_t(cap);
  fp_.adwAudioPara[0] = cfg_.dwChannelsMinus1;
  fp_.adwAudioPara[1] = cfg_.dwSampleRate;
  fp_.adwAudioPara[2] = cfg_.dwBitsPerSample;
  fp_.adwAudioPara[3] = cfg_.dwAudioFlag;
  uint32_t rc = process(h_, &fp_, nal);
  if (rc == 0 && keep_) file_.insert(file_.end(), out_.begin(), out_.begin() + fp_.dwOutLen);
  return rc;
}

uint32_t WriterRun::Index(bool final, std::vector<uint8_t>* index) {
  index->assign(reserved_ ? reserved_ : 4096, 0);
  for (;;) {
    Mp4MuxIndexBuf ib{};
    ib.pBuf = index->data();
    ib.dwCapacity = uint32_t(index->size());
    ib.dwFinal = final;
    uint32_t rc = MP4MUX_BuildIndex(h_, &ib);
    if (rc == MP4MUX_E_MEMORY && index->size() < (1u << 28)) {
      index->assign(index->size() * 2, 0);
      continue;
    }
    if (rc == 0) index->resize(ib.dwUsed + ib.dwPadLen + ib.dwMdatHdrLen + ib.dwTailLen);
    return rc;
  }
}

std::vector<uint8_t> WriterRun::Assemble(bool final) {
  std::vector<uint8_t> index;
  if (Index(final, &index) != 0) return {};
  std::vector<uint8_t> f;
  if (mode_ == 0) {
    f = file_;
    f.insert(f.end(), index.begin(), index.end());
  } else if (reserved_) {
    // The area over the start of the file; an index that outgrew it after
    // the samples.
    f = file_;
    // With 4096 reserved, a 5000-byte index puts 4096 bytes over the start and its last 904 after
    // the samples.
    const size_t area = std::min<size_t>(index.size(), reserved_);
    if (f.size() < area) f.resize(area);
    std::memcpy(f.data(), index.data(), area);
    f.insert(f.end(), index.begin() + area, index.end());
  } else {
    f = index;
    f.insert(f.end(), file_.begin(), file_.end());
  }
  return f;
}

}  // namespace vt::test
