// Demuxer of DHAV chunk streams: drives the chunk reader, makes every video
// or audio chunk one frame with the chunk's codec, time stamp, picture size
// and date-time, and answers the stream-information request with the audio
// stream it has seen.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "dhav_demux.h"

class IDMXDHAVDemux : public IDMXBaesDemux {
 public:
  IDMXDHAVDemux() = default;
  ~IDMXDHAVDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) override;
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t GetStreamInfo(StreamInfoTable* pstTable) override;
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

 private:
  // Parameters of the audio stream, as the last audio chunk gave them.
  struct AudioStream {
    uint32_t nCodec;
    uint32_t nChannels;
    uint32_t nBitsPerSample;
    uint32_t nSampleRate;
    uint32_t nBitRate;
    uint32_t anFurther[2];
  };
  // The frame under assembly: codec and time stamp in milliseconds.
  struct FrameState {
    uint32_t nCodec;
    uint32_t nTimeStamp;
    uint32_t nStreamId;  // always 0
    uint32_t anFurther[5];
  };

  uint32_t CreateParser();
  uint32_t TakeChunk(const DhavDemuxOutput* o);
  void TakeChunkInfo(const DhavDemuxOutput* o);
  static bool IsMediaChunk(uint32_t nType);
  uint32_t Append(uint8_t** ppBuf, uint32_t* pnCap, uint32_t* pnUsed, const uint8_t* pData, uint32_t nLen);
  void FreeAll();
  bool AnyReady() const { return m_nVideoReady || m_nAudioReady; }

  DhavDemuxCreatePara m_stCreate = {};
  void* m_pParser = nullptr;
  uint8_t* m_pParserMem = nullptr;
  uint32_t m_nHeaderSeen = 0;
  uint32_t m_nFlags = 0;
  // Whole chunks of the frame (flag bit 0).
  uint8_t* m_pPkt = nullptr;
  uint32_t m_nPktCap = 0;
  uint32_t m_nPktUsed = 0;
  uint32_t m_nInitVideoCodec = 0;
  uint32_t m_nInitAudioCodec = 0;
  AudioStream m_stAudio = {};
  uint32_t m_nAudioSeen = 0;
  FrameState m_stFrame = {};
  FrameStreamInfo m_unInfo = {};
  // Year, month, day, hour, minute, second, millisecond of the last video chunk.
  uint32_t m_anDateTime[7] = {};
  // Elementary data of the frame.
  uint8_t* m_pFrame = nullptr;
  uint32_t m_nFrameCap = 0;
  uint32_t m_nFrameUsed = 0;
  uint32_t m_nVideoReady = 0;
  uint32_t m_nAudioReady = 0;
};
