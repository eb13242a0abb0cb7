// The object behind an IDemux handle: drives one demuxer, analyses every
// frame, gates streams until their key frame and fills the output records.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "Manager/IDMXAnalysis.h"
#include "Manager/IDMXDecrypt.h"
#include "Manager/IDMXFrameSecrets.h"
#include "Manager/IDMXPrivate.h"

// Makes the demuxer of a system format; nullptr for formats without one.
typedef IDMXBaesDemux* (*IdmxDemuxFactory)(uint32_t nSystemFormat);
IDMXBaesDemux* IdmxCreateDemux(uint32_t nSystemFormat);
// Replaces the factory (tests plug in scripted demuxers); nullptr restores it.
void IdmxSetDemuxFactory(IdmxDemuxFactory fn);

class CIDMXManager {
 public:
  CIDMXManager();
  ~CIDMXManager();
  CIDMXManager(const CIDMXManager&) = delete;
  CIDMXManager& operator=(const CIDMXManager&) = delete;

  uint32_t Init(IdmxCreatePara* pstPara);
  uint32_t SetFlags(uint32_t nFlags);
  uint32_t Release();
  void FreeDemux();
  uint32_t InputData(const uint8_t* pData, uint32_t nSize, uint32_t* pnRemaining);
  uint32_t OutputData(DemuxFrameInfo* pstFrame, DemuxFrameExtra* pstExtra);
  uint32_t SetDecryptKey(const uint8_t* pbyKey, uint32_t nKeyBits, uint32_t nMode);
  uint32_t Reset(uint32_t nMode);
  uint32_t Seek(IdmxSeekPara* pstPara);
  uint32_t SetGlobalTime(const GlobalTime16* pstTime);
  uint32_t EnableLocalTime();
  uint32_t SetOption(uint32_t nCode, uint32_t nArg);
  uint32_t GetProgress();
  uint32_t GetStreamInfo(StreamInfoTable* pstTable);
  uint32_t SetErrorCallBack(IdmxMessageCallback fn, const uint8_t* pbyMinLevel, void* pUser);
  bool HasDemux() const { return m_pDemux != nullptr; }

  // Frame pipeline.
  uint32_t ProcessFrame(DemuxerFrameRecord* R);
  uint32_t FindStream(DemuxerFrameRecord* R);
  uint32_t FillFrameInfo(DemuxFrameInfo* pstFrame, DemuxerFrameRecord* R);

  // Video frames.
  uint32_t GetVideoFrameInfo(DemuxerFrameRecord* R);
  uint32_t GetMfiCodecResolution(const uint8_t* pData, uint32_t nLen, uint32_t nCodec, MfiInfo* pstMfi);
  uint32_t GetFrameType(const uint8_t* pData, uint32_t nLen, uint32_t nAnalysedType, DemuxerFrameRecord* R);
  uint32_t CheckDecordParam(uint32_t nWidth, uint32_t nHeight, float fRate, DemuxerFrameRecord* R);
  struct StreamState;
  uint32_t UpdateAbsoluteTime(uint32_t nFrameType, DemuxerFrameRecord* R, StreamState* S);
  static uint32_t GetReferenceLevel(uint32_t nCodec, const uint8_t* pData, uint32_t nLen);

  // Audio and private frames.
  uint32_t GetAudioFrameInfo(DemuxerFrameRecord* R);
  uint32_t GetAudioFrameDuration(const DemuxerFrameRecord* R) const;
  void ParseAdtsHeader(DemuxAudioBlock* pstAudio, const uint8_t* pData, uint32_t nLen);
  uint32_t GetPrivateFrameInfo(DemuxerFrameRecord* R);
  uint32_t ProcessIntelFrame(const uint8_t* pPayload, uint32_t nLen, uint32_t nType);
  uint32_t ProcessPrivtFrameCom(const uint8_t* pPayload, uint32_t nLen, uint32_t nType);
  uint32_t ProcessCodecFrame(const uint8_t* pPayload, uint32_t nLen, uint32_t nTimeStampMs);
  uint32_t ProcessPOSFrame(uint8_t* pPayload, uint32_t nLen);
  uint32_t ProcessNalLengthList(const uint8_t* pPayload, uint32_t nLen);
  void TakeCodecSample(const uint8_t* pData, uint32_t nLen, const DemuxerFrameRecord* R);

  // A unit-length list of at most nMax entries whose lengths, summed
  // without wrapping, are the frame's length.
  static bool NalListMatchesFrame(const uint32_t* pnLengths, uint32_t nCount, uint32_t nFrameLen,
                                  uint32_t nMax = kIdmxMaxUnits);

  struct StreamState {
    uint32_t nKeySeen;
    uint32_t nTimeFromStream;
    uint32_t nStreamId;
    uint32_t nCodec;
    uint32_t nFirstTs;
    uint32_t nFirstFrameNum;
    uint32_t nLastTs;
    uint32_t nMsClock;
    uint32_t nFrameCounter;
    uint32_t nPrevTs;
    GlobalTime16 stAbsTime;
  };

  // Read-only views for tests.
  const DemuxerFrameRecord& Record() const { return m_stRecord; }
  uint32_t StreamCount() const { return m_nStreamCount; }
  uint32_t KeyNeeded() const { return m_nKeyNeeded; }
  uint32_t Flags() const { return m_nFlags; }

 private:
  void SendMessage(uint32_t nCode, uint8_t byLevel, const char* pszFunction, uint32_t nLine);
  uint32_t TakePrivateHead(const uint8_t* pPayload, uint32_t nLen, uint32_t nType, const char* pszFunction);
  void ClearKeyFrames();
  // The held unit-length list when it belongs to the frame (time stamp and
  // stream), else NULL.
  IdmxNalList* ListFor(const DemuxerFrameRecord* R);
  // In-place decryption of an encrypted frame; the new length of a
  // length-prefixed one in *pnLen.
  uint32_t DecryptFrame(DemuxerFrameRecord* R, uint8_t* pData, uint32_t* pnLen);

  uint32_t m_nFileMode = 0;
  uint32_t m_nKeyPresent = 0;
  uint32_t m_nSystemFormat = 0;
  uint8_t m_abyKey[32] = {};
  IDMXBaesDemux* m_pDemux = nullptr;
  uint32_t m_nFlags = 0;
  DemuxerFrameRecord m_stRecord;
  uint32_t m_nAnyKeySeen = 0;
  uint32_t m_nFrameComplete = 0;
  uint32_t m_nStreamCount = 0;
  uint32_t m_nCurStream = 0;
  uint32_t m_nCurFrameType = 0;
  StreamState m_astStream[17];  // one past the last: the audio path's last container time
  uint32_t m_nDescriptorFlags = 0;
  uint32_t m_nFrameInterval = 0;
  float m_fFrameRate = 0.0f;
  uint32_t m_nLastHeight = 0;
  uint32_t m_nLastWidth = 0;
  DemuxVideoBlock m_astVideo[16];
  DemuxAudioBlock m_stAudio;
  uint32_t m_nPrivateFirstTs = 0xFFFFFFFF;
  DemuxPrivateBlock m_stPrivate;
  IdmxCodecCheck m_stCheck = {};
  IdmxFrameSecrets m_stSecrets = IdmxDefaultFrameSecrets();
  uint32_t m_nKeyNeeded = 0;
  uint32_t m_nTimeSet = 0;
  uint32_t m_nTimePending = 0;
  GlobalTime16 m_stStartTime = {};
  uint32_t m_nLocalClock = 0;
  uint32_t m_nSkipCheckDecrypt = 0;
  uint32_t m_nFailCount = 0;
  uint32_t m_nWindow = 50;
  uint32_t m_nEncryptedCount = 0;
  uint32_t m_nFramesInWindow = 0;
  uint32_t m_nLastPpsId = 0xFFFFFFFF;
  uint32_t m_anSvac[3] = {};
  IdmxNalList m_stNalList = {};
  uint32_t m_nNalListTs = 0;
  IdmxUnitList m_stUnits = {};
  uint32_t m_nStartCodeCheck = 0;
  IdmxVideoAnalysis m_stLastAnalysis = {};
  IdmxMessageCallback m_pfnMessage = nullptr;
  void* m_pMessageUser = nullptr;
  DemuxErrorMsg m_stMsg = {};
  uint32_t m_nMinLevel = 1;
};
