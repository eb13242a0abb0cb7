// Demuxer of AVI files: the AVI reader opens and indexes the file, and every
// GetFrame reads the next chunk into the frame buffer. Files only: there is
// no stream input. Seeks by video frame number or by time, and progress.
#pragma once
#include <cstdint>
#include <string>

#include "Demux/IDMXBaesDemux.h"
#include "avi_demux.h"

class IDMXAVIDemux : public IDMXBaesDemux {
 public:
  IDMXAVIDemux() = default;
  ~IDMXAVIDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t*, uint32_t, uint32_t*) override { return IDMX_E_SUPPORT; }
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t) override { return IDMX_OK; }
  uint32_t SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) override { return IDMX_OK; }
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t GetProgress() override;
  uint32_t GetStreamInfo(StreamInfoTable*) override { return IDMX_E_SUPPORT; }
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

 private:
  uint32_t OpenFile();
  uint32_t FillFrame(DemuxerFrameRecord* R);
  void FreeAll();

  enum EndState : uint32_t { kReading = 0, kEndReached = 1, kEndReported = 2 };

  uint32_t m_nFlags = 0;
  std::string m_strPath;  // kept whole, whatever its length
  AviDemuxPara m_stPara{};
  uint8_t* m_pContext = nullptr;
  void* m_hParser = nullptr;
  uint32_t m_nFrameCap = 0;
  uint32_t m_nPendingSeek = 0;
  uint32_t m_nEnd = kReading;
  uint32_t m_nPendingFrame = 0;
  uint32_t m_nPendingTime = 0;
};
