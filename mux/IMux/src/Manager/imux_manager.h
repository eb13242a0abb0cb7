// The object behind an IMux handle: up to eight muxers chosen by key and
// target, and the settings handed to muxers as they are created.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "imux.h"

namespace vt::imux {

class CIMUXManager {
 public:
  static constexpr uint32_t kMaxMuxers = 8;
  static constexpr uint32_t kMaxOptions = 16;
  static constexpr uint32_t kMaxKeyLen = 32;

  // Creates the muxer class of a target (CreateMuxer unless replaced).
  using MuxerCreator = IBaseInterface* (*)(uint32_t dwTarget);

  CIMUXManager() = default;
  explicit CIMUXManager(MuxerCreator pfCreate) : m_pfCreate(pfCreate) {}
  ~CIMUXManager();
  CIMUXManager(const CIMUXManager&) = delete;
  CIMUXManager& operator=(const CIMUXManager&) = delete;

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen);
  uint32_t GetMuxer(uint32_t dwKey, uint32_t dwTarget);
  uint32_t SetEncryptKey(const uint8_t* pKey, uint32_t dwKeyLen);
  uint32_t SetOption(uint32_t dwOption);
  uint32_t SetFMP4Para(const uint32_t* pdwPara);
  uint32_t SetDetailCallBack(ImuxDetailCallBack pfCallBack, void* pUser);
  uint32_t SetStreamEnd();

  IBaseInterface* current() const { return m_pcCurrent; }
  const uint32_t* options() const { return m_dwOption; }
  uint32_t option_count() const { return m_dwOptionCount; }

 private:
  struct Entry {
    uint32_t dwKey = 0;
    IBaseInterface* pcMuxer = nullptr;
  };

  MuxerCreator m_pfCreate = nullptr;
  IBaseInterface* m_pcCurrent = nullptr;
  Entry m_stEntry[kMaxMuxers];
  uint8_t* m_pbyKey = nullptr;
  uint32_t m_dwKeyLen = 0;
  uint32_t m_dwOption[kMaxOptions] = {};
  uint32_t m_dwOptionCount = 0;
  ImuxDetailCallBack m_pfDetail = nullptr;
  void* m_pDetailUser = nullptr;
  uint32_t m_dwFmp4Para[6] = {};
  // "NULLDATA" and the room behind it that muxers writing into frames may use.
  uint8_t m_byNullData[8 + IMUX_FRAME_SPARE];
};

}  // namespace vt::imux
