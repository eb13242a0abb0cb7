// Demuxer of ASF streams (stream input; a file is fed through InputData):
// the ASF reader hands out one payload at a time, and the payloads of one
// media object are joined into a frame, with one buffer for video and one
// for audio. A payload that begins a new object while that kind's frame is
// still open closes the frame; it stays in the input and comes again once.
// H.264 key frames get the stream's parameter sets in front when the header
// alone carried them. A stream whose header is refused yields nothing more.
#pragma once
#include <cstdint>
#include <vector>

#include "Demux/IDMXBaesDemux.h"
#include "asf_demux.h"

class IDMXASFDemux : public IDMXBaesDemux {
 public:
  IDMXASFDemux() = default;
  ~IDMXASFDemux() override;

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
  // What one kind (video or audio) has gathered.
  struct Gather {
    uint8_t* pBuf = nullptr;
    uint32_t nCap = 0;
    uint32_t nLen = 0;
    uint32_t nObjectSize = 0;   // 0: no frame open
    uint32_t nObjectGot = 0;    // bytes of the object gathered
    uint32_t nObjectNumber = 0;
    uint32_t nCodec = 0;
    uint32_t nTimeStamp = 0;
    uint32_t nKey = 0;
    uint32_t nReady = 0;
  };

  uint32_t CreateParser();
  // Takes a payload: 0 taken, 1 not taken (it closed an open frame), or a code.
  uint32_t Assemble(const AsfDemuxOutput& o, uint32_t nStepStart);
  uint32_t Append(Gather* g, const uint8_t* p, uint32_t n);
  void FreeAll();

  uint32_t m_nFlags = 0;
  uint32_t m_nHeaderDone = 0;
  uint8_t* m_pParserMem = nullptr;
  void* m_hParser = nullptr;
  uint32_t m_nRestore = 0;
  uint32_t m_nEnd = 0;
  uint32_t m_nRefused = 0;  // the header was refused: all input is dropped
  Gather m_stVideo, m_stAudio;
  Gather* m_pReady = nullptr;  // the frame GetFrame hands out
  AsfAudioPara m_stAudioPara{};
  uint16_t m_wWidth = 0, m_wHeight = 0;
};
