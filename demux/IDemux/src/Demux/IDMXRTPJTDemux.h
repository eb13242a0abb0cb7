// Demuxer of JT/T 1078 RTP packets, one packet behind its 4-byte length per
// call: checks the media header block at input start, drives the packet
// reader, joins the packets of a frame until the reader marks the last one,
// maps the payload types to codecs, puts an ADTS header before AAC frames and
// gives video frames the UTC time of the packets' millisecond time stamp.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "rtpjt_demux.h"

class IDMXRTPJTDemux : public IDMXBaesDemux {
 public:
  IDMXRTPJTDemux() = default;
  ~IDMXRTPJTDemux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) override;
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t SetOption(uint32_t nCode, uint32_t nArg) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);

  // Result of InputData while no media header block has been seen.
  static constexpr uint32_t kNoMediaHeader = 0x80000009u;
  // SetOption code that selects the 10-byte SIM number.
  static constexpr uint32_t kOptionLongSim = 4;

  // The payload type of a codec (0 for none) and the codec of a payload type.
  static uint32_t PayloadTypeOfCodec(uint32_t nCodec);
  static uint32_t CodecOfPayloadType(uint32_t nPayloadType);

 private:
  struct FrameState {
    uint32_t nCodec;
    uint32_t nTimeStampMs;  // low word of the packets' time stamp
    uint32_t nStreamId;     // always 0
    uint32_t nTimeStampHigh;
    uint32_t anFurther[4];
  };
  struct Buffer {
    uint8_t* pData;
    uint32_t nCap;
    uint32_t nUsed;
  };

  uint32_t CreateParser();
  uint32_t HandlePacket(const RtpJtDemuxOutput* o);
  uint32_t CompleteFrame();
  static bool Append(Buffer* b, const uint8_t* pData, uint32_t nLen);
  void FreeAll();
  bool AnyReady() const { return m_nVideoReady || m_nAudioReady; }

  uint32_t m_nFlags = 0;
  uint8_t m_abyHeader[40] = {};
  uint32_t m_nHeaderSeen = 0;
  void* m_pParser = nullptr;
  RtpJtDemuxCreatePara m_stCreate = {};
  uint8_t* m_pParserMem = nullptr;
  RtpJtDemuxProcessPara m_stProc = {};
  Buffer m_stVideo = {};
  Buffer m_stAudio = {};
  FrameState m_stFrame = {};
  uint32_t m_nVideoReady = 0;
  uint32_t m_nAudioReady = 0;
  uint32_t m_nLongSim = 0;
};
