// Demuxer of raw elementary video streams (H.264, H.265, MPEG-2 video,
// MPEG-4 Part 2, SVAC, MJPEG): the raw-data splitter cuts the input into
// frames, each is copied once into the frame buffer and handed out with a
// frame number and a time stamp counted here. The splitter keeps no bytes:
// the end flush hands out what remains of the last input, so a caller that
// moved those bytes offers them once more before the end signal.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "RawDataDemux.h"

class IDMXRawDemux : public IDMXBaesDemux {
 public:
  IDMXRawDemux() = default;
  ~IDMXRawDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) override;
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

 private:
  uint32_t CreateSplitter();
  uint32_t TakeFrame(const uint8_t* pData, uint32_t nLen);
  uint32_t FlushLastFrame();
  // Copies the splitter's frame into the frame buffer and makes it ready.
  uint32_t AppendFrame(const RawFrameInfo& stFrame);
  // Takes the range the splitter could not analyse, so that only it is lost.
  uint32_t DropDamaged(const uint8_t* pData, uint32_t nLen);
  void FreeAll();

  uint32_t m_nFlags = 0;
  uint32_t m_nVideoCodec = 0;
  uint32_t m_nHeaderSeen = 0;
  void* m_pSplitter = nullptr;
  uint8_t* m_pFrame = nullptr;
  uint32_t m_nFrameCap = 0;
  uint32_t m_nFrameLen = 0;
  uint32_t m_nFrameReady = 0;
  uint32_t m_nProgress = 0;
  uint32_t m_nFrameNum = 0;
  uint32_t m_nTimeStamp = 0;
  // Time stamps count from the frame at which the rate last changed: that
  // frame's time plus n x 1000 / rate for the n-th frame after it.
  float m_fRate = 0;
  uint32_t m_nRateBaseTime = 0;
  uint32_t m_nFramesSinceRate = 0;
  CodecInfo m_stCodec{};
  RawFrameInfo m_stRaw{};
  uint32_t m_nEnd = 0;
};
