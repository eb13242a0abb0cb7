// Demuxer of RTMP chunk streams (system format 13; stream input only):
// drives the RTMP chunk-stream reader and makes a frame of each video, audio
// and private message. A video sequence header is kept and put in front of
// the next key frame, and of every later key frame that comes without one.
#pragma once
#include <cstdint>

#include "Demux/IDMXAudioValues.h"
#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "rtmp_demux.h"

class IDMXRTMPDemux : public IDMXBaesDemux {
 public:
  static constexpr uint32_t kMinChunkSize = 128;
  static constexpr uint32_t kSeqHeaderStore = 3 * (4 + 1023) + 16;

  IDMXRTMPDemux() = default;
  ~IDMXRTMPDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) override { return IDMX_OK; }
  uint32_t Seek(IdmxSeekPara*) override { return IDMX_E_SUPPORT; }
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

 private:
  enum State : uint32_t { kNone = 0, kVideo = 1, kAudio = 2, kPrivate = 3 };

  uint32_t CreateParser();
  void FreeAll();
  uint32_t HandleMessage(const RtmpDemuxOutput* M, uint64_t nEnd);
  uint32_t Append(const uint8_t* pData, uint32_t nLen);
  uint32_t CompleteFrame();
  bool Ready() const { return m_nVideoReady || m_nAudioReady || m_nPrivateReady; }

  uint32_t m_nFlags = 0;
  uint32_t m_nChunkSize = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nHeaderSeen = 0;
  void* m_hParser = nullptr;
  uint8_t* m_pbyParserMem = nullptr;
  uint32_t m_nCodec = 0;  // the message's codec id, or 0xBDBF for private data
  uint32_t m_nTimeStamp = 0;
  State m_enState = kNone;
  uint8_t* m_pbyFrame = nullptr;
  uint32_t m_nFrameCap = 0, m_nFrameUsed = 0;
  uint8_t m_abySeqHeader[kSeqHeaderStore] = {};
  uint32_t m_nSeqHeaderUsed = 0;
  uint32_t m_nSeqHeaderPending = 0;
  uint32_t m_nVideoReady = 0, m_nAudioReady = 0, m_nPrivateReady = 0;
  IdmxAudioValues m_stAudio = {};
  uint32_t m_nPrivateType = 0;
};
