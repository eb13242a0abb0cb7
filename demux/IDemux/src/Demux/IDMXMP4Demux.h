// Demuxer of MP4 (ISO base media) sources over the iso_demux reader: in file
// mode the reader opens the file and every GetFrame pulls one sample; in
// stream mode the caller's bytes are fed to the reader. Each sample becomes
// a frame record with its codec and a time stamp in milliseconds.
#pragma once
#include <cstdint>

#include "Demux/IDMXBaesDemux.h"
#include "IDMXDefine.h"
#include "iso_demux.h"

class IDMXMP4Demux : public IDMXBaesDemux {
 public:
  IDMXMP4Demux() = default;
  ~IDMXMP4Demux() override;

  uint32_t Init(IdmxCreatePara* pstPara) override;
  uint32_t InputData(const uint8_t* pData, uint32_t nLen, uint32_t* pnRemaining) override;
  uint32_t GetFrame(DemuxerFrameRecord* pstRecord) override;
  uint32_t SetFlags(uint32_t nFlags) override;
  uint32_t Release() override;
  uint32_t Reset(uint32_t nMode) override;
  uint32_t SetEventCallBack(IdmxNoticeCallback fn, uint32_t nMask, void* pUser) override;
  uint32_t Seek(IdmxSeekPara* pstPara) override;
  uint32_t GetProgress() override;
  uint32_t GetFramePosition(IdmxFramePosition* pstPos) override;

  static void ErrorCbf(ErrorDetail* pstDetail, void* pUser);
  // The frame record of one sample; 0x80000005 for a tag without codec,
  // 0x80000006 for a malformed private sample.
  uint32_t FillFrame(const IsoFrameInfo* pstSample, DemuxerFrameRecord* pstRecord);

 private:
  uint32_t CreateParser(const char* szPath);
  void FreeParser();
  // A sample FillFrame would refuse: passed over like a sample that is not there.
  static bool Unusable(const IsoFrameInfo* pstSample);
  uint32_t StampTime(uint32_t nKind, uint32_t nTime, uint32_t nComposition, float fFrameRate);

  uint32_t m_nFlags = 0;
  uint32_t m_nFileMode = 0;
  IsoDemuxCreatePara m_stCreate = {};
  void* m_hParser = nullptr;
  IsoDemuxProcessPara m_stProcess = {};
  uint8_t* m_pbyRead = nullptr;  // file mode: the buffer samples are read into
  uint32_t m_nReadCapacity = 0;
  uint32_t m_nFrameReady = 0;
  uint32_t m_nFrameNum = 0;
  uint32_t m_nSeekMode = 0;
  uint32_t m_nSeekIndex = 0;
  uint32_t m_nSeekTime = 0;
  uint32_t m_nIndexReady = 0;
  uint32_t m_nEndOfFile = 0;
  uint32_t m_nHeaderChecked = 0;
  // Per kind (video, audio, private): last time, first time and whether one
  // was seen, and the re-base flag of a seek.
  uint32_t m_anLastTime[3] = {};
  uint32_t m_anFirstTime[3] = {};
  uint32_t m_anFirstSeen[3] = {};
  uint32_t m_anRebase[3] = {};
  uint32_t m_nBufferSize = 0;
};
