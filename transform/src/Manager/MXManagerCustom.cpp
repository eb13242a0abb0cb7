// CMXManager: the application's private-data units, sent before video
// frames, and the custom stream, stored video frames that take the place of
// the incoming ones.
#include <cstdlib>
#include <cstring>
#include <new>

#include "MXManager.h"
#include "bitstream/byte_io.h"
#include "mx_log.h"

namespace {

// A stored custom frame; its data are a copy owned by the record.
struct CustomFrame {
  uint8_t* pData;
  uint32_t dwLen;
  uint32_t dwKind;  // FrameKind 1 I, 2 P, 3 B
  uint16_t wRes1, wRes2;
  uint32_t dwRes1, dwRes2;
};

constexpr uint32_t kPrivMinCap = 32768;
constexpr uint32_t kPrivSpare = 4096;
constexpr uint32_t kUnitHead = 4;
constexpr uint32_t kPrivateHead = 12;  // unit head + the 8 bytes that complete a private head

bool HeadInData(uint32_t dwType) { return dwType != 8 && dwType != 13; }

}  // namespace

// ---- custom stream ----

// The state changes alone take no lock: the frame path reads the state again
// under the lock before it takes a stored frame.
uint32_t CMXManager::InitCustomStream() {
  m_nCustomState = 0;
  return 0;
}

uint32_t CMXManager::InputCustomStream(const CustomStreamData* pstData) {
  std::lock_guard<std::recursive_mutex> lock(m_mtxCustom);
  if (m_nCustomState.load() != 0) return VELTRA_E_PRECONDITION;
  if (pstData == nullptr || pstData->pData == nullptr || pstData->dwDataLen == 0) return VELTRA_E_PARA;
  uint32_t dwKind;
  switch (pstData->dwFrameType) {
    case PACK_FRAME_I: dwKind = FRAME_KIND_I; break;
    case PACK_FRAME_P: dwKind = FRAME_KIND_P; break;
    case PACK_FRAME_B: dwKind = FRAME_KIND_B; break;
    default: return VELTRA_E_SUPPORT;
  }
  if (dwKind != FRAME_KIND_I && !m_bCustomIStored) return VELTRA_E_SUPPORT;
  CustomFrame* pRec = new (std::nothrow) CustomFrame();
  if (pRec == nullptr) return VELTRA_E_RESOURCE;
  pRec->pData = static_cast<uint8_t*>(std::malloc(pstData->dwDataLen));
  if (pRec->pData == nullptr) {
    delete pRec;
    return VELTRA_E_RESOURCE;
  }
  std::memcpy(pRec->pData, pstData->pData, pstData->dwDataLen);
  pRec->dwLen = pstData->dwDataLen;
  pRec->dwKind = dwKind;
  pRec->wRes1 = pstData->wRes1;
  pRec->wRes2 = pstData->wRes2;
  pRec->dwRes1 = pstData->dwRes1;
  pRec->dwRes2 = pstData->dwRes2;
  if (m_pcCustomList == nullptr || m_pcCustomList->Add(pRec) != 0) {
    std::free(pRec->pData);
    delete pRec;
    return VELTRA_E_RESOURCE;
  }
  if (dwKind == FRAME_KIND_I) m_bCustomIStored = true;
  return 0;
}

uint32_t CMXManager::StartCustomStream() {
  uint32_t dwFrom = 0;
  return m_nCustomState.compare_exchange_strong(dwFrom, 2) ? 0 : VELTRA_E_PRECONDITION;
}

uint32_t CMXManager::StopCustomStream() {
  uint32_t dwFrom = 2;
  return m_nCustomState.compare_exchange_strong(dwFrom, 3) ? 0 : VELTRA_E_PRECONDITION;
}

uint32_t CMXManager::FiniCustomStream() {
  // Waits while the file worker packs a stored frame.
  std::lock_guard<std::recursive_mutex> lock(m_mtxCustom);
  m_nCustomState = 1;
  if (m_pcCustomList == nullptr) return 0;
  const int32_t n = m_pcCustomList->GetCount();
  for (int32_t i = 0; i < n; ++i) {
    CustomFrame* pRec = static_cast<CustomFrame*>(m_pcCustomList->GetAt(static_cast<uint32_t>(i)));
    if (pRec == nullptr) continue;
    std::free(pRec->pData);
    delete pRec;
  }
  m_pcCustomList->Clear();
  return 0;
}

uint32_t CMXManager::ProcessCustom(uint8_t** ppData, uint32_t* pdwLen, uint32_t* pdwKind) {
  if (ppData == nullptr || pdwLen == nullptr || pdwKind == nullptr) return VELTRA_E_SUPPORT;
  if (!IsVideoKind(*pdwKind) || m_pcCustomList == nullptr || m_pcCustomList->GetCount() == 0)
    return VELTRA_E_SUPPORT;
  CustomFrame* pRec = static_cast<CustomFrame*>(m_pcCustomList->RemoveAt(0));
  if (pRec == nullptr) return VELTRA_E_SUPPORT;
  // The slot it left is free again: this never grows the list.
  m_pcCustomList->Add(pRec);
  *ppData = pRec->pData;
  *pdwLen = pRec->dwLen;
  *pdwKind = pRec->dwKind;
  return 0;
}

// ---- private data ----

uint32_t CMXManager::AllocPrivateBuffer(uint32_t dwSize, uint32_t dwSlot) {
  if (dwSlot == m_dwPrivSlots) {
    if (m_dwPrivSlots >= kPrivSlots) return VELTRA_E_PARA;
    const uint32_t dwCap = dwSize > kPrivMinCap ? dwSize : kPrivMinCap;
    if (static_cast<uint64_t>(dwCap) + kPrivSpare > UINT32_MAX) return VELTRA_E_PARA;
    uint8_t* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dwCap) + kPrivSpare));
    if (p == nullptr) return VELTRA_E_RESOURCE;
    std::memset(p, 0xAC, static_cast<size_t>(dwCap) + kPrivSpare);
    m_apPrivBuf[dwSlot] = p;
    m_adwPrivCap[dwSlot] = dwCap;
    m_adwPrivPending[dwSlot] = 0;
    ++m_dwPrivSlots;
    return 0;
  }
  if (dwSlot > m_dwPrivSlots) return VELTRA_E_PARA;
  if (static_cast<uint64_t>(dwSize) + kPrivSpare > UINT32_MAX) return VELTRA_E_PARA;
  uint8_t* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dwSize) + kPrivSpare));
  if (p == nullptr) return VELTRA_E_RESOURCE;
  std::memset(p, 0xAC, static_cast<size_t>(dwSize) + kPrivSpare);
  std::free(m_apPrivBuf[dwSlot]);
  m_apPrivBuf[dwSlot] = p;
  m_adwPrivCap[dwSlot] = dwSize;
  return 0;
}

uint32_t CMXManager::InputPrivateData(uint32_t dwType, uint32_t dwTs, const uint8_t* pData, uint32_t dwLen) {
  static const char* const kTag = "CMXManager::InputPrivateData";
  if (dwLen == 0) {
    MXLOG(5, kTag, "[Parameter error, data length nDataLen is less than 0]");
    return VELTRA_E_PARA;
  }
  if (pData == nullptr) {
    MXLOG(5, kTag, "[Parameter error, data pointer pData is NULL!]");
    return VELTRA_E_PARA;
  }
  // The payload of these types starts 8 bytes into the data, and the unit
  // with its head and the spare room must fit 32 bits.
  if ((HeadInData(dwType) && dwLen < kPrivateHead - kUnitHead) ||
      static_cast<uint64_t>(dwLen) + kUnitHead + kPrivSpare > UINT32_MAX) {
    MXLOG(5, kTag, "[Parameter error, data length %u does not fit a unit]", dwLen);
    return VELTRA_E_PARA;
  }
  std::lock_guard<std::recursive_mutex> lock(m_mtxCustom);
  if (m_dwPrivSlots == kPrivSlots && m_adwPrivPending[kPrivSlots - 1] != 0) return VELTRA_E_UNKNOWN;
  uint32_t dwSlot = 0;
  while (dwSlot < m_dwPrivSlots && m_adwPrivPending[dwSlot] != 0) ++dwSlot;
  if (dwSlot == kPrivSlots) return VELTRA_E_UNKNOWN;
  const uint32_t dwUnit = dwLen + kUnitHead;
  if (dwSlot == m_dwPrivSlots || m_adwPrivCap[dwSlot] < dwUnit || m_apPrivBuf[dwSlot] == nullptr) {
    const uint32_t nRet = AllocPrivateBuffer(dwUnit, dwSlot);
    if (nRet != 0) {
      MXLOG(5, kTag, "[Fuction Error!!,nRet = 0x%x]", nRet);
      return nRet;
    }
  }
  m_adwPrivTs[dwSlot] = dwTs == 0xFFFFFFFFu ? m_dwLastVideoTs : dwTs;
  uint8_t* pUnit = m_apPrivBuf[dwSlot];
  vt::StoreBE16(pUnit, static_cast<uint16_t>(dwType));
  vt::StoreBE16(pUnit + 2, static_cast<uint16_t>(dwLen / 4));
  std::memcpy(pUnit + kUnitHead, pData, dwLen);
  m_adwPrivPending[dwSlot] = dwUnit;
  m_nPrivPending.fetch_add(1);
  return 0;
}

void CMXManager::SendPrivateData(const FrameInfo* pstFrame, const StreamInfoTable* pstTable) {
  const uint32_t k = pstFrame->nFrameKind;
  bool bSend = k == FRAME_KIND_I || k == FRAME_KIND_P || m_dwBCount == 3;
  if (m_stOutHeader.wVideoCodec == VIDEO_ZAV264 && m_dwBCount != 0 && m_dwBCount != 3) bSend = false;
  if (!bSend) return;
  std::lock_guard<std::recursive_mutex> lock(m_mtxCustom);
  // The count is read again each round: a callback of a packed unit may add one.
  for (uint32_t i = 0; i < m_dwPrivSlots; ++i) {
    const uint32_t dwUnit = m_adwPrivPending[i];
    if (dwUnit == 0) continue;
    uint8_t* pUnit = m_apPrivBuf[i];
    const uint32_t dwType = vt::LoadBE16(pUnit);
    const uint32_t dwOff = HeadInData(dwType) ? kPrivateHead : kUnitHead;
    m_stPrivFrame = *pstFrame;
    m_stPrivFrame.nFrameKind = FRAME_KIND_PRIVATE;
    m_stPrivFrame.nTimeStamp = m_adwPrivTs[i];
    m_stPrivFrame.nPrivateType = dwType;
    m_stPrivFrame.nPrivateSubType = vt::LoadBE16(pUnit + kUnitHead);
    // The unit brings its own head: none of the source's private bytes.
    std::memset(m_stPrivFrame.byPrivateHead, 0, sizeof(m_stPrivFrame.byPrivateHead));
    m_stPrivFrame.stNalSize.nCount = 0;
    MxFrameBuffer stBuf;
    stBuf.dwCapacity = m_adwPrivCap[i] + kPrivSpare - dwOff;
    const uint32_t nRet = ProcessFrame(pUnit + dwOff, dwUnit - dwOff, &m_stPrivFrame, pstTable, stBuf);
    if (nRet != 0) MXLOG(5, "CMXManager::InputData", "[ProcessFrame error,nRet = 0x%x]", nRet);
    // Freed only now: while it was packed the slot could not be reused.
    m_adwPrivPending[i] = 0;
    m_nPrivPending.fetch_sub(1);
  }
}

void CMXManager::FreePrivateBuffers() {
  std::lock_guard<std::recursive_mutex> lock(m_mtxCustom);
  for (uint32_t i = 0; i < m_dwPrivSlots; ++i) {
    std::free(m_apPrivBuf[i]);
    m_apPrivBuf[i] = nullptr;
    m_adwPrivCap[i] = 0;
    if (m_adwPrivPending[i] != 0) m_nPrivPending.fetch_sub(1);
    m_adwPrivPending[i] = 0;
  }
}
