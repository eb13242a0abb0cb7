// Demuxer of RTP sources: the media header first, then one RTP packet per
// call (or runs of packets behind 4-byte lengths). The RTP reader hands out
// one unit per packet; this class joins the units of each kind (video,
// audio, private) into frames, ending a frame at the marker bit or at a
// change of time stamp or SSRC. A lost packet drops the frame it belongs
// to; the next frame of video is marked damaged. Frames that are ready wait
// in a short queue and leave one per call; the end signal hands out what is
// still held.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "Demux/IDMXMfi.h"
#include "Demux/IDMXPSDemux.h"
#include "rtp_demux.h"

class IDMXRTPDemux : public IDMXBaesDemux {
 public:
  IDMXRTPDemux() = default;
  ~IDMXRTPDemux() override;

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
  uint32_t ParsePacket(IdmxInputData* pstInput, void* pOutput) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

  // Codec maps between the library's codec numbers and the reader's words.
  static uint32_t CodecToCodecWord(uint32_t nCodec);
  uint32_t CodecWordToCodec(uint32_t nWord) const;
  static uint32_t CodecWordKind(uint32_t nWord);  // 0 video, 1 audio, 2 private, 3 none
  uint32_t CodecToPayloadType(uint32_t nCodec) const;

 private:
  enum { kVideo = 0, kAudio = 1, kPrivate = 2, kKinds = 3, kNone = 3 };
  enum { kMaxStreams = 16, kMaxParamSets = 1024, kQueue = 4, kPool = 8 };

  struct Buf {
    uint8_t* p = nullptr;
    uint32_t cap = 0;
    uint32_t len = 0;
  };
  // RTP time stamps start anywhere, independently per stream, and wrap:
  // each kind counts its ticks from its first frame in 64 bits, so that its
  // ms times run on and the kinds start together (as without sender reports
  // receivers align them).
  struct Clock {
    uint32_t nValid = 0;
    uint32_t nLast = 0;
    uint32_t nFirst = 0;
    uint64_t nHigh = 0;
    uint64_t Extend(uint32_t ts);  // ticks since the first frame
  };
  struct Assembly {
    Buf buf;
    uint32_t nHas = 0;  // codec, time stamp and SSRC below belong to a frame
    uint32_t nCodec = 0;
    uint32_t nTs = 0;
    uint32_t nSsrc = 0;
    uint32_t nSkip = 0;
    uint32_t nEncrypt = 0;
    uint32_t nFrameField = 0;
    uint32_t nPrivateType = 0;
    uint32_t nPayloadType = 0;
    uint32_t nDescriptorPresent = 0;
    uint32_t nContainerKind = 0;  // 1 key, 2 other, 0 unknown: from the units' hints
    GlobalDescriptorBlock stDescriptor{};
    FrameStreamInfo unInfo{};
    Clock stClock;
  };
  struct Ready {
    Buf buf;
    uint32_t nKind = 0;
    uint32_t nCodec = 0;
    uint32_t nTs = 0;
    uint32_t nTsMs = 0;
    uint32_t nSsrc = 0;
    uint32_t nDamaged = 0;
    uint32_t nEncrypt = 0;
    uint32_t nFrameField = 0;
    uint32_t nPrivateType = 0;
    uint32_t nPayloadType = 0;
    uint32_t nDescriptorPresent = 0;
    uint32_t nMfiSum = 0;
    MfiInfo stMfi{};
    GlobalDescriptorBlock stDescriptor{};
    FrameStreamInfo unInfo{};
  };

  uint32_t CheckMediaHeader(const uint8_t** ppData, uint32_t* pnLen);
  uint32_t CreateParser();
  void FreeAll();
  void Notice(uint32_t nCode, const void* pData);
  uint32_t ProcessPacket(const RtpPacketRecord* P);
  void MarkLost(uint32_t nKind);
  bool BeginsFrame(const RtpPacketRecord* P, bool bNewStamp) const;
  void SetupPacket(uint32_t nKind, const RtpPacketRecord* P);
  void ScanVideoUnit(const RtpPacketRecord* P);
  uint32_t AppendVideoPayload(const RtpPacketRecord* P);
  uint32_t AppendVideoUnits(const RtpPacketRecord* P);
  uint32_t AppendPrivatePayload(const RtpPacketRecord* P);
  uint32_t Append(Buf* b, const uint8_t* pData, uint32_t nLen);
  uint32_t AppendSplitUnits(const uint8_t* p, uint32_t n, uint32_t nExtra);
  uint32_t CompleteFrame(uint32_t nKind);
  void ReleaseHandedOut();
  Buf TakePooled();
  void GiveBack(Buf b);

  uint32_t m_nFlags = 0;
  uint32_t m_nOnePacket = 0;
  uint32_t m_nStreamCount = 0;
  uint32_t m_anStreams[kMaxStreams][2] = {};
  uint32_t m_nCameraMark = 0;
  uint8_t m_abyParamSets[kMaxParamSets] = {};
  uint32_t m_nParamSetLen = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nHeaderFound = 0;
  uint32_t m_nAudioHeaderLatch = 0;
  uint8_t* m_pParserMem = nullptr;
  void* m_pParser = nullptr;
  RtpDemuxCreatePara m_stCreate{};

  Assembly m_astKind[kKinds];
  Ready m_astQueue[kQueue];
  uint32_t m_nQueueHead = 0;
  uint32_t m_nQueueCount = 0;
  Ready m_stOut;  // the frame handed out last; its buffer lives until the next call
  uint32_t m_nOutValid = 0;
  Buf m_astPool[kPool];
  uint32_t m_nPoolCount = 0;

  uint32_t m_nDamaged = 0;
  IdmxMfiAssembly m_stMfi{};  // multi-frame pictures of the video kind
  uint32_t m_nPassThrough = 0;
  uint32_t m_nPictureSeen = 1;
  uint32_t m_nParamSetsPresent = 0;
  uint32_t m_nInsertParamSets = 0;
  uint32_t m_nFirstPrivate = 1;
  uint32_t m_nBoundary = 0;
  uint32_t m_nFrameCounter = 1;
  // The video of the first video payload type is the source's main video,
  // whatever SSRCs it comes with.
  uint32_t m_nMainVideoPt = 0xFFFFFFFFu;
  uint32_t m_nEnd = 0;

  // Packet parsing: the head of each frame's first payload for the quick
  // analysis, and the absolute time per SSRC slot (0x55667788 and others).
  uint32_t m_nCopyNeeded = 1;
  uint8_t* m_pCopy = nullptr;
  uint32_t m_nCopyLen = 0;
  GlobalTime16 m_astPacketTime[2] = {};
  uint32_t m_anPacketTimeTs[2] = {};

  IdmxNoticeCallback m_pfnNotice = nullptr;
  uint32_t m_nNoticeMask = 0;
  void* m_pNoticeUser = nullptr;
  DemuxNoticeInfo m_stNotice = {};
};
