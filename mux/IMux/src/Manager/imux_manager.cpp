/*
 * Routes each frame to the muxer of its key, creating that muxer on first use, and keeps the
 * settings that muxers are given. InputData selects through GetMuxer, which also sets the current
 * muxer that the C functions read output from. Options, detail callback and fragment parameters
 * are only stored here and reach a muxer when it is created, so they must be set before the first
 * frame of its key. The encryption key differs: it is passed on again before every input.
 */
#include "imux_manager.h"

#include <cstring>
#include <new>

#include "crypto/aes.h"
#include "mux_helpers.h"

namespace vt::imux {

CIMUXManager::~CIMUXManager() {
  for (Entry& e : m_stEntry) {
    delete e.pcMuxer;
    e.pcMuxer = nullptr;
  }
  // The whole buffer is wiped, not just m_dwKeyLen bytes, and before it is freed, while it still
  // belongs to the manager.
  if (m_pbyKey != nullptr) vt::SecureZero(m_pbyKey, kMaxKeyLen);
  imux_mem_free(m_pbyKey);
}

uint32_t CIMUXManager::InputData(MuxFramePara* para, MuxFrameExtra* extra, uint8_t* data,
                                 uint32_t len) {
  if (para == nullptr) return IMUX_E_PARA;
  if (data != nullptr) {
    if (len == 0) return IMUX_E_PARA;
  } else {
    // A missing inner frame of an MFI picture travels as "NULLDATA".
    if (len != IMUX_NULL_DATA_LEN || para->dwMfiVersion != 2 || para->dwEncryptType != 0)
      return IMUX_E_PARA;
    // Copied anew each time, since a muxer may have written into the buffer during an earlier
    // input.
    std::memcpy(m_byNullData, kNullData, sizeof(kNullData));
    data = m_byNullData;
    len = sizeof(kNullData);
  }
  uint32_t ret = GetMuxer(para->dwMuxerKey, para->dwTargetFormat);
  if (ret != IMUX_OK) return ret;
  if (m_dwKeyLen != 0) {
    ret = m_pcCurrent->SetEncryptKey(m_pbyKey, m_dwKeyLen);
    if (ret != IMUX_OK) return ret;
  }
  return m_pcCurrent->InputData(para, extra, data, len);
}

uint32_t CIMUXManager::GetMuxer(uint32_t key, uint32_t target) {
  // A known key returns its muxer whatever the target says; the target counts only at creation.
  for (Entry& e : m_stEntry) {
    if (e.pcMuxer != nullptr && e.dwKey == key) {
      m_pcCurrent = e.pcMuxer;
      return IMUX_OK;
    }
  }
  Entry* slot = nullptr;
  for (Entry& e : m_stEntry) {
    if (e.pcMuxer == nullptr) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) return IMUX_E_MEMORY;
  // Storing the key before the checks below is harmless: an entry without a muxer counts as free
  // and its key is not compared.
  slot->dwKey = key;
  if (target < 1 || target > 21 || (target >= 16 && target <= 19)) return IMUX_E_SUPPORT;
  // Asking first keeps the two failures apart: a target without a class is IMUX_E_SUPPORT, a null
  // from the creator is IMUX_E_MEMORY.
  if (m_pfCreate == nullptr && !HasMuxerClass(target)) return IMUX_E_SUPPORT;
  IBaseInterface* muxer = m_pfCreate ? m_pfCreate(target) : CreateMuxer(target);
  if (muxer == nullptr) return IMUX_E_MEMORY;
  slot->pcMuxer = muxer;
  m_pcCurrent = muxer;
  for (uint32_t i = 0; i < m_dwOptionCount; ++i) muxer->SetOption(m_dwOption[i]);
  muxer->SetDetailCallBack(m_pfDetail, m_pDetailUser);
  if (target == IMUX_TARGET_MP4_FRAG) muxer->SetFMP4Para(m_dwFmp4Para);
  return IMUX_OK;
}

uint32_t CIMUXManager::SetEncryptKey(const uint8_t* key, uint32_t len) {
  if (key == nullptr || len < 1 || len > kMaxKeyLen) return IMUX_E_PARA;
  if (m_pbyKey == nullptr) {
    m_pbyKey = static_cast<uint8_t*>(imux_mem_alloc(16, kMaxKeyLen));
    if (m_pbyKey == nullptr) return IMUX_E_MEMORY;
  }
  // Clears the tail of an earlier key: a 16-byte key set after a 32-byte one leaves bytes 16 to 31
  // zero.
  vt::SecureZero(m_pbyKey, kMaxKeyLen);
  std::memcpy(m_pbyKey, key, len);
  m_dwKeyLen = len;
  return IMUX_OK;
}

uint32_t CIMUXManager::SetOption(uint32_t code) {
  // A repeated code moves to the end without leaving an empty entry, so
  // settings given again never use up the list.
  uint32_t n = 0;
  // With 3, 5, 7 stored, setting 3 again gives 5, 7, 3, which is the order in which a new muxer
  // receives them.
  for (uint32_t i = 0; i < m_dwOptionCount; ++i) {
    if (m_dwOption[i] != code) m_dwOption[n++] = m_dwOption[i];
  }
  if (n >= kMaxOptions) {
    m_dwOptionCount = n;
    return IMUX_E_MEMORY;
  }
  m_dwOption[n++] = code;
  m_dwOptionCount = n;
  return IMUX_OK;
}

uint32_t CIMUXManager::SetFMP4Para(const uint32_t* para) {
  if (para == nullptr) return IMUX_E_PARA;
  std::memcpy(m_dwFmp4Para, para, sizeof(m_dwFmp4Para));
  return IMUX_OK;
}

uint32_t CIMUXManager::SetDetailCallBack(ImuxDetailCallBack cb, void* user) {
  m_pfDetail = cb;
  m_pDetailUser = user;
  return IMUX_OK;
}

uint32_t CIMUXManager::SetStreamEnd() {
  // Ends the stream in every muxer of the handle, not only the current one.
  for (Entry& e : m_stEntry) {
    if (e.pcMuxer != nullptr) e.pcMuxer->SetStreamEnd();
  }
  return IMUX_OK;
}

}  // namespace vt::imux
