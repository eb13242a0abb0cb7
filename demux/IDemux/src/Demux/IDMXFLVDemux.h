// Demuxer of FLV (system format 10; enhanced FLV is read the same way):
// drives the FLV tag reader and turns its tags into elementary frames. Video
// units get start codes and the stored parameter sets before an IDR or IRAP
// unit, AAC frames an ADTS header, private tags become private frames. Tags
// with the same time make one frame; a tag that begins a new frame while one
// is buffered stays in the input until that frame was handed out.
#pragma once
#include <cstdint>

#include "Demux/IDMXAudioValues.h"
#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "flv_demux.h"

class IDMXFLVDemux : public IDMXBaesDemux {
 public:
  static constexpr uint32_t kSeqHeaderStore = 8192;
  static constexpr uint32_t kOptionOneFramePerTag = 256;

  IDMXFLVDemux() = default;
  ~IDMXFLVDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback, uint32_t, void*) override { return IDMX_E_SUPPORT; }
  uint32_t Seek(IdmxSeekPara*) override { return IDMX_E_SUPPORT; }
  uint32_t SetOption(uint32_t nCode, uint32_t nArg) override;
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

 private:
  enum State : uint32_t { kNone = 0, kVideo = 1, kAudio = 2, kPrivate = 3 };

  uint32_t CreateParser();
  void FreeAll();
  uint32_t HandleTag(const FlvDemuxOutput* T);
  uint32_t HandleTagBytes(const FlvDemuxOutput* T, const uint8_t* pTag, uint32_t nTagLen);
  void TakeTagInfo(const FlvDemuxOutput* T);
  uint32_t AppendUnits(const FlvDemuxOutput* T);
  uint32_t Append(uint8_t** ppBuf, uint32_t* pnCap, uint32_t* pnUsed, const uint8_t* pData, uint32_t nLen);
  uint32_t CompleteFrame();
  bool Ready() const { return m_nVideoReady || m_nAudioReady || m_nPrivateReady; }

  uint32_t m_nFlags = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nHeaderSeen = 0;
  uint8_t* m_pbyPackets = nullptr;
  uint32_t m_nPacketCap = 0, m_nPacketUsed = 0;
  uint8_t m_abySeqHeader[kSeqHeaderStore] = {};
  uint32_t m_nSeqHeaderUsed = 0;
  void* m_hParser = nullptr;
  uint8_t* m_pbyParserMem = nullptr;
  uint32_t m_nVideoReady = 0, m_nAudioReady = 0, m_nPrivateReady = 0;
  uint32_t m_nParamSetsPending = 0;
  uint32_t m_nOneFramePerTag = 0;
  // The frame under assembly.
  uint32_t m_nCodec = 0;      // 3 for private data until GetFrame
  uint32_t m_nTimeStamp = 0;  // presentation time, ms
  uint32_t m_nTagTime = 0;    // decode time and composition time of its tags
  int32_t m_nCompTime = 0;
  State m_enState = kNone;
  FrameVideoInfo m_stVideo = {};
  IdmxAudioValues m_stAudio = {};
  uint32_t m_nPrivateType = 0;
  GlobalDescriptorBlock m_stDescriptor = {};
  uint32_t m_nFrameCount = 0;
  uint8_t* m_pbyFrame = nullptr;
  uint32_t m_nFrameCap = 0, m_nFrameUsed = 0;
  uint8_t* m_pbyParamSets = nullptr;
  uint32_t m_nParamCap = 0, m_nParamUsed = 0;
  uint32_t m_nBoundaryPending = 0;
};
