// RTP muxer (target 4): the media header first, the parameter-set record of
// the first I-frame that has one, then the RTP packets of each frame, one
// packet (the descriptor packets in front of a key frame's first one) per
// output call. The packer packs a whole unit at a time into the output
// buffer, which grows to hold it.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "crypto/unit_forms.h"
#include "mux_encrypt.h"
#include "mux_helpers.h"
#include "mux_private_unit.h"
#include "muxer_common.h"
#include "rtp_mux.h"
#include "veltrane.h"

namespace vt::imux {

class CRTPMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputCapacity = 9216;
  static constexpr uint32_t kRecordCapacity = 512;

  // The seed of the first sequence numbers; 0 draws one.
  explicit CRTPMuxer(uint32_t dwSeed = 0);
  ~CRTPMuxer() override;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen) override;

  // RTP clock of a frame's stream in ticks per ms, and its time stamp.
  static uint32_t AudioClockHz(uint32_t dwAudioCodec, uint32_t dwSampleRate);
  static uint32_t RtpTimeStamp(uint32_t dwMs, uint32_t dwClockHz);
  static uint32_t PayloadType(uint32_t dwCodec);

 private:
  uint32_t Setup(MuxFramePara* pstPara);
  void Release();
  uint32_t FillPara(MuxFramePara* pstPara);
  uint32_t CollectParamSets(const MuxFramePara* pstPara, const uint8_t* pData, uint32_t dwLen);
  uint32_t AppendRecord(const uint8_t* pData, uint32_t dwLen);
  void SplitAdtsFrames(uint8_t* pData, uint32_t dwLen);
  uint32_t EncryptFrame(const MuxFramePara* pstPara);
  uint32_t PackUnit();
  uint32_t PackUnitRecord();
  uint32_t EnsureOutput(uint32_t dwNeed);

  const uint32_t m_dwSeed;
  SetupOnce m_cSetup;
  bool m_bHeaderPending = true;
  bool m_bRecordPending = true;
  bool m_bParamSetsFound = false;
  bool m_bKey = false;
  bool m_bFirstPiece = true;
  uint32_t m_dwPieceMode = 0;
  void* m_pPackerMem = nullptr;
  void* m_hPacker = nullptr;
  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwCapacity = 0;
  uint32_t m_dwOutLen = 0;  // packets of the unit in hand
  uint32_t m_dwOutPos = 0;  // the next packet to give out
  uint32_t m_dwDataType = 0;
  uint32_t m_dwTimeStampMs = 0;
  uint32_t m_dwUnitIndex = 0;
  uint32_t m_dwStreamType = 0;
  uint32_t m_dwClockHz = 0;
  const uint8_t* m_pKey = nullptr;
  uint32_t m_dwKeyLen = 0;
  // The unit-length record sent ahead of a frame whose encrypted units
  // would read as start codes.
  uint8_t m_byUnitRecord[vt::units::kListRecordCapacity] = {};
  uint32_t m_dwUnitRecordLen = 0;
  bool m_bUnitRecordPending = false;
  uint8_t* m_pbyRecord = nullptr;
  uint32_t m_dwRecordLen = 12;
  uint32_t m_dwRecordCap = 0;
  PrivateUnitWriter m_cPrivate;
  RtpPackParam m_stPara = {};
  MediaInfoHeader m_stHeader = {};
  MuxUnitTable m_stUnits = {};
  MuxUnitInfo m_stMfi = {};
  uint32_t m_dwMfiSum = 0;  // inner frames of the MFI picture in hand, 0 without
  bool m_bAccessUnits = false;  // the units are AAC frames of their own
  uint32_t m_dwFrameRtpTs = 0;
  RtpPackUnit m_stUnit = {};
  uint32_t m_dwVideoCodec = 0;
  uint32_t m_dwAudioCodec = 0;
  uint32_t m_dwSampleRate = 0;
  uint32_t m_dwAacRate = 0;      // from the last ADTS header, 0 before one
  uint32_t m_dwAacChannels = 0;
  bool m_bDescriptorsDue = false;
  bool m_bJpegOverride = false;
  uint8_t m_byJpegQ = 0;
  uint8_t m_byJpegType = 0;
};

}  // namespace vt::imux
