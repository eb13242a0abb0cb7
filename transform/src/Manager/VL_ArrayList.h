// Growable array of pointers. It holds the pointers only and never frees the
// items it holds.
#pragma once
#include <cstdint>

class VL_ArrayList {
 public:
  explicit VL_ArrayList(int32_t nCapacity);
  virtual ~VL_ArrayList();
  VL_ArrayList(const VL_ArrayList&) = delete;
  VL_ArrayList& operator=(const VL_ArrayList&) = delete;

  int32_t GetCount() const { return m_nCount; }
  int32_t GetCapacity() const { return m_nCapacity; }
  // 0; -1 for a NULL item; 0x80000002 when the slots cannot grow (the list
  // then stays as it was).
  int32_t Add(void* pItem);
  // The removed item, NULL out of range; 0xFFFFFFFF means the last item.
  void* RemoveAt(uint32_t nIndex);
  // The item, NULL out of range; 0xFFFFFFFF means the last item.
  void* GetAt(uint32_t nIndex) const;
  // Empties the list and zeroes its slots.
  void Clear();

 private:
  int32_t m_nCapacity = 0;
  int32_t m_nCount = 0;
  void** m_ppSlots = nullptr;
};
