// Demuxer of MPEG-2 program streams: drives the MPEG-2 reader and assembles
// its PES payloads into whole video, audio and private frames.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "Demux/IDMXMfi.h"
#include "IDMXDefine.h"
#include "RawDataDemux.h"
#include "mpeg2_demux.h"

struct DemuxNoticeInfo {
  uint32_t nCode;
  const void* pData;
  uint64_t nReserved;
};

enum DemuxNoticeCode : uint32_t {
  IDMX_NOTICE_PACK = 0x01020100,
  IDMX_NOTICE_MAP = 0x01020200,
  IDMX_NOTICE_PES_PS = 0x01020300,
  IDMX_NOTICE_PES_TS = 0x01030400,
  IDMX_NOTICE_PAT = 0x01030200,
  IDMX_NOTICE_PMT = 0x01030300,
  IDMX_NOTICE_RESERVED_PID = 0x01030100,
  IDMX_NOTICE_SYNC = 0x01FF0001,
  IDMX_NOTICE_MEDIA_HEADER = 0x01FF0002,
  IDMX_NOTICE_PRIVATE_MERGE = 0x01FF0007,
};

// Codec and frame-kind maps of MPEG-2 stream types.
uint32_t IdmxStreamTypeToCodec(uint32_t nStreamType);
uint32_t IdmxCodecToStreamType(uint32_t nCodec);
uint32_t IdmxGetFrameKind(uint32_t nStreamType);  // 1 video, 2 audio, 3 private, 0 other

// Merges the private-data units of one frame in place. Returns false when the
// units do not form one frame; *pnLen and *pnSubType describe the result.
// A unit of type 21 first ends the scan (the whole buffer is the frame) when
// bStopAtList is set.
bool IdmxMergePrivatePieces(uint8_t* pBuf, uint32_t* pnLen, uint32_t* pnSubType, bool bStopAtList = true);

// Demuxer of MPEG-2 program streams. The transport-stream class shares its
// frame assembly and differs where the formats differ (see IDMXTSDemux).
class IDMXPSDemux : public IDMXBaesDemux {
 public:
  IDMXPSDemux() : IDMXPSDemux(false) {}
  ~IDMXPSDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) override;
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t SetOption(uint32_t nCode, uint32_t nArg) override;
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;
  uint32_t GetStreamInfo(StreamInfoTable* pstTable) override;
  // Describes the next packet of the input without assembling frames.
  uint32_t ParsePacket(IdmxInputData* pstInput, void* pOutput) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

  // One frame under assembly. In a program stream video is assembled in slot
  // 0 and audio and private frames, which may arrive inside a video frame, in
  // slot 1; in a transport stream every elementary PID has a slot of its own.
  struct Slot {
    uint32_t nInUse;
    uint8_t* pBuf;
    uint32_t nCapacity;
    uint32_t nBuffered;
    uint32_t nPending;
    uint32_t nStreamType;
    uint32_t nPts;
    uint32_t nStreamId;
    uint32_t nProgramRole;  // place of the stream among the programs (transport streams)
    uint32_t nEncryptType;
    uint32_t nKind;
    uint32_t nPrivateValue;
    uint32_t nDescriptorPresent;
    GlobalDescriptorBlock stDescriptor;
    FrameStreamInfo unInfo;
    uint32_t nSubType;
    uint32_t nBlockType;
    uint32_t nPictureBit;
    uint32_t nPartCounter;
    uint32_t nSavedTs;
    uint32_t anExtension[6];
    uint8_t abyPrivate[15];
    // Multi-frame pictures.
    IdmxMfiAssembly mfi;
    // Private-unit tracking.
    uint32_t nUnitType;
    uint32_t nUnitId;
    uint32_t nUnitToCome;
    uint32_t anOffset[64];
    uint32_t nOffsetCount;  // 0xFFFFFFFF: more start codes than the list holds
    uint32_t nBoundary;
    uint32_t nDiscard;
    // Re-splitting: the slot's own splitter, the frame it cut (at the start of
    // the buffer) and the bytes behind it, and the times of the PES whose
    // payloads lie in the buffer.
    uint32_t nResplit;
    void* pSplitter;
    uint32_t nSplitCodec;
    uint32_t nCutLen;
    uint32_t nCutTime;
    uint32_t nSegmentEnd;
    RawFrameInfo stRaw;
    CodecInfo stCodec;
    float fInterpRate;
    uint32_t nLastPesTime;
    uint32_t nInterpTime;
    struct PesTime {
      int64_t nOffset;
      uint32_t nPts;
      uint32_t nUsed;
    } astPes[64];
    uint32_t nPesCount;
  };

 protected:
  explicit IDMXPSDemux(bool bTransport);

 private:
  static const uint32_t kSlots = 16;
  uint32_t CreateParser();
  void FreeAll();
  uint32_t FlushLastFrame();
  void ReleaseHandedOut();
  void HandleParseFlags(uint32_t nFlags);
  uint32_t ProcessPacket(const Mpeg2EsOutput* P, uint32_t nPackStart);
  bool IsNewFrame(const Mpeg2EsOutput* P, Slot* S);
  uint32_t SetupPacket(const Mpeg2EsOutput* P, Slot* S);
  void UpdateMediaHeader(const Mpeg2EsOutput* P);
  bool IsFrameEnd(const Mpeg2EsOutput* P, const Slot* S) const;
  // The side slot holds one whole unit-length list (private type 21).
  bool HoldsWholeList(const Slot* S) const;
  // The packet begins a codec check frame (private type 2).
  bool OpensCheckFrame(const Mpeg2EsOutput* P) const;
  // Completes the slot's frame ahead of the packet that begins at nPackStart;
  // *pbReady when a frame is then ready (the packet is parsed again).
  uint32_t FinishFrameBefore(Slot* S, uint32_t nPackStart, uint32_t nTrailing, bool* pbReady);
  uint32_t AppendPayload(Slot* S, const uint8_t* pData, uint32_t nLen);
  void AppendSubFrameOffsets(Slot* S, uint32_t nPayloadLen);
  uint32_t UpdateMfiState(const Mpeg2EsOutput* P, Slot* S);
  uint32_t ParseBlockHeader(const uint8_t* pData, uint32_t nLen, Slot* S);
  bool CompleteBlockFrame(Slot* S);
  uint32_t CompleteFrame(Slot* S);
  void ClearSlotFrame(Slot* S);
  void Notice(uint32_t nCode, const void* pData);
  Slot* SlotFor(const Mpeg2EsOutput* P);
  bool ResplitWanted(const Mpeg2EsOutput* P) const;
  uint32_t ResplitPacket(const Mpeg2EsOutput* P, Slot* S);
  uint32_t CutFrame(Slot* S, bool bFlush);
  uint32_t ProcessPacketAndPacks(const Mpeg2EsOutput* P, uint32_t nPackStart, uint32_t nRemaining);
  uint32_t AppendPackets(const uint8_t* pData, uint32_t nLen);
  uint32_t FillPacketInfo(const Mpeg2EsOutput* P, const Slot* S, PsPacketInfo* pstInfo);
  void KeepCarry(Slot* S);
  void ResetSlot(Slot* S);
  bool AnyReady() const { return m_nVideoReady || m_nAudioReady || m_nPrivateReady || m_nPacketsReady; }
  uint32_t CutPackets(uint32_t nPackStart);
  // Completes the slot's frame when the packet opens a new one; *pbReady when
  // a frame is then ready (the packet is parsed again with the next call).
  uint32_t OpenFrame(const Mpeg2EsOutput* P, Slot* S, uint32_t nPackStart, uint32_t nTrailing, bool* pbReady);

  const bool m_bTransport;
  uint32_t m_nSystemFormat = 0;
  uint32_t m_nFlags = 0;
  uint32_t m_nVideoCodec = 0;
  uint32_t m_nAudioCodec = 0;
  uint32_t m_nNoMerge = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nHeaderFound = 0;
  uint32_t m_nFirstInput = 1;
  uint8_t* m_pParserMem = nullptr;
  void* m_pParser = nullptr;
  Mpeg2StreamInfo* m_pStreamInfo = nullptr;  // reused by GetStreamInfo
  Mpeg2DemuxProcessPara m_stStep = {};
  Mpeg2ProcessExOutput m_stEx = {};
  Slot m_astSlot[kSlots];
  // Container packets of the frame under assembly (flag 1); the trailing bytes
  // at its end belong to the next frame.
  uint8_t* m_pPkt = nullptr;
  uint32_t m_nPktCap = 0;
  uint32_t m_nPktLen = 0;
  uint32_t m_nPktTrailing = 0;
  // Packet parsing: the head of the first payload of each frame, kept for the
  // quick analysis, and the absolute time per video stream id 0xE0..0xEF.
  uint32_t m_nCopyNeeded = 1;
  uint32_t m_nEndSeen = 0;
  uint8_t* m_pCopy = nullptr;
  uint32_t m_nCopyLen = 0;
  GlobalTime16 m_astPacketTime[16] = {};
  uint32_t m_anPacketTimeTs[16] = {};
  Slot* m_pReady = nullptr;
  uint32_t m_nVideoReady = 0;
  uint32_t m_nAudioReady = 0;
  uint32_t m_nPrivateReady = 0;
  uint32_t m_nPacketsReady = 0;
  uint32_t m_nRemainingOverride = 0xFFFFFFFFu;
  uint32_t m_nStop = 0;
  uint32_t m_nDamaged = 0;
  uint32_t m_nEnd = 0;
  uint32_t m_nEndReported = 0;
  uint32_t m_nPassThrough = 0;
  uint32_t m_nSegmentEnd = 0;
  uint32_t m_nNalOverflow = 0;
  uint32_t m_nTrailing = 0;
  uint32_t m_nVideoFrameCount = 0;
  IdmxNoticeCallback m_pfnNotice = nullptr;
  uint32_t m_nNoticeMask = 0;
  void* m_pNoticeUser = nullptr;
  DemuxNoticeInfo m_stNotice = {};
};
