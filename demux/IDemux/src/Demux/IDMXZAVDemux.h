// Demuxer of the maker's own block stream: checks the 40-byte stream header,
// drives the block reader, joins the blocks of one frame and classifies it.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "zav_stream.h"

class IDMXZAVDemux : public IDMXBaesDemux {
 public:
  IDMXZAVDemux() = default;
  ~IDMXZAVDemux() override;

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

  // Result of InputData while no stream header has been seen.
  static constexpr uint32_t kNoStreamHeader = 0x80000009u;

 private:
  // One frame slot: codec and time stamp in milliseconds.
  struct FrameSlot {
    uint32_t nCodec;
    uint32_t nTimeStampMs;
    uint32_t nZero;
    uint32_t anUnused[5];
  };
  enum SlotKind : uint32_t { kVideo = 0, kAudio = 1, kPrivate = 2 };

  uint32_t CheckMediaHeader(const uint8_t** ppData, uint32_t* pnLen);
  bool SkipRepeatedHeader(const uint8_t** ppData, uint32_t* pnLen, bool* pbWait);
  uint32_t NewReader(const uint8_t* pbyHeader, uint8_t** ppMem, void** ppHandle);
  uint32_t CreateParser();
  uint32_t ProcessUnit();
  uint32_t ProcessUnitAndPackets();
  uint32_t TakeFrameInfo(const ZavDemuxOutput* pstOut);
  uint32_t ParseBlockHeader(const uint8_t* pData, uint32_t nLen);
  uint32_t AppendPayload(const ZavDemuxOutput* pstOut);
  uint32_t AppendPackets(const uint8_t* pData, uint32_t nLen);
  bool CompleteBlockFrame();
  uint32_t CompleteFrame();
  uint32_t FlushLastFrame();
  void TakePending();
  void FreeAll();
  bool AnyReady() const { return m_nVideoReady || m_nAudioReady || m_nPrivateReady; }
  uint32_t StepLength() const { return m_stProc.length - m_stProc.remaining; }

  uint32_t m_nHeaderSeen = 0;
  uint32_t m_nHeaderMayFollow = 0;  // the header came alone: the stream may repeat it
  uint32_t m_nFlags = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nVideoCodec = 0;
  uint32_t m_nAudioCodec = 0;
  void* m_pParser = nullptr;
  uint8_t* m_pParserMem = nullptr;
  ZavDemuxProcessPara m_stProc = {};
  // Elementary data of the frame under assembly.
  uint32_t m_nFrameUsed = 0;
  uint32_t m_nFrameCap = 0;
  uint8_t* m_pFrame = nullptr;
  // Container bytes of the frame under assembly (flag bit 0).
  uint32_t m_nPktUsed = 0;
  uint32_t m_nPktCap = 0;
  uint8_t* m_pPkt = nullptr;
  uint32_t m_nPending = 0;  // an older-codec block copied behind the frame, not yet counted
  uint32_t m_nVideoReady = 0;
  uint32_t m_nAudioReady = 0;
  uint32_t m_nPrivateReady = 0;
  uint32_t m_nEnd = 0;
  uint32_t m_nBlockFlag = 0;
  uint32_t m_nNoMerge = 0;
  uint32_t m_nEncryptType = 0;
  uint32_t m_nFrameTypeCode = 0;
  uint32_t m_nBlockCounter = 0;
  uint32_t m_nFirstBlockTs = 0xFFFFFFFFu;
  uint32_t m_nBlockType = 0;
  uint32_t m_nUnitCodec = 0;
  uint32_t m_nUnitKind = 0;
  FrameSlot m_astSlot[2] = {};
  GlobalDescriptorBlock m_stDescriptor = {};
  FrameStreamInfo m_unInfo = {};
};
