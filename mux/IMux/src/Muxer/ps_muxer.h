// Program-stream muxer (targets 2 and 8): the media header once, then one
// PS pack per output call, each unit of the frame continuing across calls.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "crypto/unit_forms.h"
#include "decode_clock.h"
#include "mux_helpers.h"
#include "mux_private_unit.h"
#include "muxer_common.h"
#include "ps_mux.h"
#include "veltrane.h"

namespace vt::imux {

class CPSMuxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputCapacity = 9216;

  CPSMuxer() : m_cPrivate(kPrivateRulePS) {}
  ~CPSMuxer() override;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t SetStreamEnd() override { return IMUX_E_SUPPORT; }
  uint32_t GetIndex(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen) override;
  uint32_t SetOption(uint32_t dwOption) override;

 private:
  uint32_t Setup(MuxFramePara* pstPara);
  void Release();
  uint32_t DerivePara(MuxFramePara* pstPara);
  uint32_t PrepareFrame(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                        uint32_t dwDataLen);
  uint32_t EncryptFrame(MuxFramePara* pstPara);
  void HoldUnitList(const MuxFramePara* pstPara);
  void CutUnitsByHeldList(const MuxFramePara* pstPara, bool bHeld);
  uint32_t SendUnitRecord(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen);
  uint32_t SplitUnits(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                      uint32_t dwDataLen);

  SetupOnce m_cSetup;
  bool m_bHeaderPending = false;
  bool m_bFirstPieceOfUnit = true;
  bool m_bFirstPieceOfFrame = true;
  bool m_bKey = false;
  bool m_bNoSplit = false;
  bool m_bPieceOption = false;
  bool m_bPieceMode = false;  // this frame
  bool m_bPieceUnit = false;  // the input is one piece of a frame
  uint32_t m_dwPieceMode = 0;
  uint32_t m_dwPieceFlags = 0;  // bit 0 piece start, bit 1 piece end
  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwReady = 0;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwTimeStamp = 0;
  uint32_t m_dwStreamType = 0;
  uint32_t m_dwUnitIndex = 0;
  uint32_t m_dwAacRate = 0;
  const uint8_t* m_pKey = nullptr;
  uint32_t m_dwKeyLen = 0;
  PrivateUnitWriter m_cPrivate;
  void* m_pPackerMem = nullptr;
  void* m_hPacker = nullptr;
  PsMuxPara m_stPara = {};
  MediaInfoHeader m_stHeader = {};
  MuxUnitTable m_stUnits = {};
  MuxUnitInfo m_stUnitInfo = {};
  bool m_bMfiUnits = false;
  uint32_t m_dwMfiSum = 0;
  PsMuxFrame m_stFrame = {};
  // Decode times per video track; a frame given in pieces keeps the times of
  // its first piece.
  VideoDecodeClock m_acClock[16];
  VideoDecodeClock::Times m_stPieceTimes = {};
  uint8_t m_byVz[15] = {};  // count byte and the PES private bytes
  bool m_bVz = false;
  // Encryption: the unit-length record sent ahead of the frame; whether a
  // packet with the key flag has gone out; the list of the last type-21
  // frame given (a passed-through stream brings its own).
  uint8_t m_byUnitRecord[vt::units::kListRecordCapacity] = {};
  uint32_t m_dwUnitRecordLen = 0;
  bool m_bUnitRecordPending = false;
  bool m_bKeyPacketOut = false;
  bool m_bHeldList = false;
  uint32_t m_dwHeldListTs = 0;
  vt::units::ParsedList m_stHeldList = {};
};

}  // namespace vt::imux
