// A block's or slot's status word, by which the kernel and the reader hand
// ring memory to each other; both walks (driver/RingWalk.h,
// driver/SlotWalk.h) use it.
#pragma once

#include <atomic>
#include <cstdint>

namespace gander {

// A status word the kernel writes: read before anything it guards.
inline uint32_t LoadStatus(uint32_t& status) {
  return std::atomic_ref<uint32_t>(status).load(std::memory_order_acquire);
}

// The kernel reads the status before it writes into the block or slot
// again, so our reads of it must all happen before it sees TP_STATUS_KERNEL.
inline void StoreStatus(uint32_t& status, uint32_t value) {
  std::atomic_ref<uint32_t>(status).store(value, std::memory_order_release);
}

}  // namespace gander
