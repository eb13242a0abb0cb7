#include "HandleTable.h"

#include <cstddef>

namespace {

struct HandleTable {
  HandleSlot aSlots[kHandleSlotCount];
  HandleTable() {
    for (HandleSlot& slot : aSlots) ZV_InitCriticalSection(&slot.stLock);
  }
  // The locks are never deleted: handles still alive at unload are neither
  // stopped nor destroyed, and a thread may still be inside one.
};

HandleTable& Table() {
  static HandleTable table;  // trivially destructible: nothing runs at unload
  return table;
}

// Build the table while the library loads, so no export races its creation.
const bool g_bTableBuilt = (Table(), true);

}  // namespace

HandleSlot* VL_HandleTable() { return Table().aSlots; }

HandleSlot* VL_SlotFromHandle(const void* hHandle) {
  if (hHandle == nullptr) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(VL_HandleTable());
  const uintptr_t addr = reinterpret_cast<uintptr_t>(hHandle);
  if (addr < first) return nullptr;
  const uintptr_t offset = addr - first;
  if (offset % sizeof(HandleSlot) != 0) return nullptr;
  const uintptr_t index = offset / sizeof(HandleSlot);
  if (index >= kHandleSlotCount) return nullptr;
  return VL_HandleTable() + index;
}

HandleSlot* VL_TakeFreeSlot() {
  (void)g_bTableBuilt;
  HandleSlot* slots = VL_HandleTable();
  for (uint32_t i = 0; i < kHandleSlotCount; ++i) {
    HandleSlot* slot = &slots[i];
    if (slot->pProxy.load(std::memory_order_acquire) != nullptr) continue;
    ZV_EnterCriticalSection(&slot->stLock);
    // A slot is reserved while its lock is held with a NULL proxy; a second
    // creator on this thread cannot reach here while the first holds it.
    if (slot->pProxy.load(std::memory_order_relaxed) == nullptr) return slot;
    ZV_LeaveCriticalSection(&slot->stLock);
  }
  return nullptr;
}
