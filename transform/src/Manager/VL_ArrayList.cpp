/*
 * Keeps pointers packed at the front of a zeroed slot block that grows on demand. Add refuses null
 * items, so a null from RemoveAt or GetAt means that the index found nothing. Slots past the count
 * stay null, which Add, RemoveAt and Clear each preserve. There is no locking, so shared use needs
 * a lock outside.
 */
#include "VL_ArrayList.h"

#include <cstdlib>
#include <cstring>

VL_ArrayList::VL_ArrayList(int32_t nCapacity) {
  m_nCapacity = nCapacity < 1 ? 2 : nCapacity;
  m_ppSlots = static_cast<void**>(std::calloc(static_cast<size_t>(m_nCapacity), sizeof(void*)));
  // Capacity 0 makes the next Add try again, since realloc on a null block allocates.
  if (m_ppSlots == nullptr) m_nCapacity = 0;
}

VL_ArrayList::~VL_ArrayList() { std::free(m_ppSlots); }

int32_t VL_ArrayList::Add(void* pItem) {
  if (pItem == nullptr) return -1;
  if (m_nCount >= m_nCapacity) {
    // capacity * 3 / 2 + 1, computed wide so a huge list cannot wrap.
    int64_t nNew = static_cast<int64_t>(m_nCapacity) * 3 / 2 + 1;
    if (nNew > INT32_MAX / static_cast<int64_t>(sizeof(void*))) return static_cast<int32_t>(0x80000002u);
    // A second pointer is used because a failed realloc leaves the old block valid. Capacity 2
    // grows to 4, then 7, then 11.
    void** pNew = static_cast<void**>(std::realloc(m_ppSlots, static_cast<size_t>(nNew) * sizeof(void*)));
    if (pNew == nullptr) return static_cast<int32_t>(0x80000002u);
    std::memset(pNew + m_nCapacity, 0, static_cast<size_t>(nNew - m_nCapacity) * sizeof(void*));
    m_ppSlots = pNew;
    m_nCapacity = static_cast<int32_t>(nNew);
  }
  m_ppSlots[m_nCount++] = pItem;
  return 0;
}

void* VL_ArrayList::RemoveAt(uint32_t nIndex) {
  if (m_nCount <= 0) return nullptr;
  if (nIndex == 0xFFFFFFFFu) nIndex = static_cast<uint32_t>(m_nCount - 1);
  if (nIndex >= static_cast<uint32_t>(m_nCount)) return nullptr;
  void* pItem = m_ppSlots[nIndex];
  // Moves the spare slots too, so only the last slot needs clearing.
  if (nIndex + 1 < static_cast<uint32_t>(m_nCapacity)) {
    std::memmove(m_ppSlots + nIndex, m_ppSlots + nIndex + 1,
                 (static_cast<size_t>(m_nCapacity) - nIndex - 1) * sizeof(void*));
  }
  m_ppSlots[m_nCapacity - 1] = nullptr;
  --m_nCount;
  return pItem;
}

void* VL_ArrayList::GetAt(uint32_t nIndex) const {
  if (m_nCount <= 0) return nullptr;
  if (nIndex == 0xFFFFFFFFu) nIndex = static_cast<uint32_t>(m_nCount - 1);
  if (nIndex >= static_cast<uint32_t>(m_nCount)) return nullptr;
  return m_ppSlots[nIndex];
}

void VL_ArrayList::Clear() {
  if (m_ppSlots != nullptr) std::memset(m_ppSlots, 0, static_cast<size_t>(m_nCapacity) * sizeof(void*));
  m_nCount = 0;
}
