// Abstract base of the demuxer classes, and the conventions they share:
// buffer growth, the media header at input start, the error relay and the
// flag refusals.
#pragma once
#include <cstddef>
#include <cstdint>

#include "IDMXDefine.h"
#include "parser_conventions.h"


struct IdmxFramePosition {
  uint64_t nOffset;
  uint64_t nLength;
};

typedef void (*IdmxNoticeCallback)(void* pstNotice, void* pUser);

class IDMXBaesDemux {
 public:
  IDMXBaesDemux();
  virtual ~IDMXBaesDemux();

  virtual uint32_t Init(IdmxCreatePara* pstPara) = 0;
  virtual uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) = 0;
  virtual uint32_t GetFrame(DemuxerFrameRecord* pstRecord) = 0;
  virtual uint32_t SetFlags(uint32_t nFlags) = 0;
  virtual uint32_t Release() = 0;
  virtual uint32_t Reset(uint32_t nMode) = 0;
  virtual uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) = 0;
  virtual uint32_t Seek(IdmxSeekPara* pstPara) = 0;
  virtual uint32_t ParsePacket(IdmxInputData* pstInput, void* pOutput);
  virtual uint32_t SetOption(uint32_t nCode, uint32_t nArg);
  virtual uint32_t GetProgress();
  virtual uint32_t GetStreamInfo(StreamInfoTable* pstTable);
  virtual uint32_t GetFramePosition(IdmxFramePosition* pstPos);

  void SetMessageCallBack(IdmxMessageCallback fn, void* pUser) {
    m_pfnMessage = fn;
    m_pMessageUser = pUser;
  }
  void SetMinimumLevel(uint32_t nLevel) { m_nMinLevel = nLevel; }

  // Forwards one parser error to the message callback: once until the latch
  // is cleared, and only at or above the minimum level.
  void ReportError(ErrorDetail* pstDetail);

  // Demuxer classes and the flag words each refuses.
  enum class FlagClass { kPsTsRtpZav, kRaw, kFlv, kFileLike, kRtmp, kDhav };
  static bool FlagsRefused(FlagClass enClass, uint32_t nFlags);

  // Grows a buffer to hold nNeed bytes: the first block is at least 512 KiB,
  // every block has 8192 spare bytes filled with 0xAC, content is kept.
  // Sizes above the frame cap are refused, so a frame that never ends fails.
  static constexpr uint64_t kFrameCap = 64ull << 20;
  static bool GrowBuffer(uint8_t** ppBuf, uint32_t* pnCapacity, uint64_t nNeed, uint32_t nUsed);
  // Appends nLen bytes behind the *pnUsed bytes of a buffer grown as above;
  // false (the buffer as it was) when it cannot grow.
  static bool AppendBytes(uint8_t** ppBuf, uint32_t* pnCapacity, uint32_t* pnUsed, const uint8_t* pData,
                          uint32_t nLen);

  // The frame's bytes in a record: with flag bit 0 the container bytes that
  // carried it as the data and the elementary bytes beside them, else the
  // elementary bytes alone.
  static void PutFrameData(DemuxerFrameRecord* R, uint32_t nFlags, const uint8_t* pPkt, uint32_t nPkt,
                           const uint8_t* pFrame, uint32_t nFrame);

  // The 40-byte media header at input start: true when one was found (magic
  // IMVZ, at least 40 bytes, a video or an audio codec named).
  static bool IsMediaHeader(const uint8_t* pData, uint32_t nLen);
  // Fewer than 40 bytes that could still begin a media header: a reader
  // at input start waits for the rest, so that a header split over calls
  // is taken as a whole one is.
  static bool MayBeMediaHeader(const uint8_t* pData, uint32_t nLen);

 protected:
  IdmxMessageCallback m_pfnMessage = nullptr;
  void* m_pMessageUser = nullptr;
  union {
    DemuxErrorMsg m_stLastMsg;
    uint8_t m_abyLastMsgArea[64];
  };
  uint32_t m_nReported = 0;
  uint32_t m_nMinLevel = 1;
  uint64_t m_nBytesConsumed = 0;
  uint64_t m_nFrameOffset = 0;
  uint64_t m_nNextFrameOffset = 0;
  uint64_t m_nFrameLength = 0;
};
