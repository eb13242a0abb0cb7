// The process-wide table of handle slots. A handle is the address of its slot;
// every exported call on a handle runs inside that slot's recursive lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "zv_platform.h"

class CTransformProxy;

constexpr uint32_t kHandleSlotCount = 4096;

struct HandleSlot {
  // Peeked without the lock by the free-slot search, confirmed under it.
  std::atomic<CTransformProxy*> pProxy{nullptr};
  ZV_CRITICAL_SECTION stLock;
  // Calls on the frame path (InputData, Stop, Release) running on this slot;
  // read and written only under stLock, so only a nested call from a user
  // callback on the same thread can ever see it non-zero.
  uint32_t dwFramePathDepth = 0;
  // Non-zero while VELTRA_Stop or VELTRA_Release runs on this slot; read
  // without the lock by the handle's file worker, which must not wait for a
  // lock held by a thread that is joining it.
  std::atomic<uint32_t> dwStopping{0};
};

// Slot 0 of the table; the table is built before any export can run.
HandleSlot* VL_HandleTable();

// The slot a handle names, or NULL when it is not exactly a slot's address.
HandleSlot* VL_SlotFromHandle(const void* hHandle);

// Takes the lowest free slot and returns it with its lock held, or NULL when
// all slots are taken.
HandleSlot* VL_TakeFreeSlot();
