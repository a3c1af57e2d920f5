/*
 * Walks the slots in ring order: PeekFrame gives the frame at FIndex and TakeFrame moves past it.
 * An ended slot goes back to the kernel through its status word, or stays counted in FHeld until
 * ReleaseHeld. TakeFrame checks nothing itself, so it must follow a PeekFrame that gave a frame.
 */
#include "driver/SlotWalk.h"

#include <sys/socket.h>

#include <cstddef>

#include "driver/RingStatus.h"

namespace gander {

namespace {

// Where the kernel puts a frame's sockaddr_ll: right after the header.
constexpr uint32_t AddressOffset = TPACKET_ALIGN(sizeof(tpacket2_hdr));

}  // namespace

tpacket2_hdr* TSlotWalk::Slot(uint32_t index) const {
  const uint32_t perBlock = FGeometry.SlotsPerBlock();
  const uint64_t at = uint64_t{index / perBlock} * FGeometry.BlockSize +
                      uint64_t{index % perBlock} * FGeometry.SlotSize;
  return reinterpret_cast<tpacket2_hdr*>(FRing + at);
}

bool TSlotWalk::FrameInBounds(const tpacket2_hdr* frame) const {
  // The sum is 64 bits wide, so a huge tp_snaplen cannot wrap and pass.
  return frame->tp_mac >= AddressOffset + sizeof(sockaddr_ll) &&
         uint64_t{frame->tp_mac} + frame->tp_snaplen <= FGeometry.SlotSize;
}

tpacket2_hdr* TSlotWalk::PeekFrame() {
  // Each pass returns or ends one slot, and an ended slot stops the walk
  // until the kernel fills it again.
  for (uint32_t pass = 0; pass < FGeometry.SlotCount(); ++pass) {
    if (FHeld >= FGeometry.SlotCount()) {
      return nullptr;  // the slot waited for is the oldest held one
    }
    tpacket2_hdr* frame = Slot(FIndex);
    if ((LoadStatus(frame->tp_status) & TP_STATUS_USER) == 0) {
      return nullptr;
    }
    if (FrameInBounds(frame)) {
      return frame;
    }
    // A skipped slot is held like a taken one, which keeps the held slots one unbroken run before
    // FIndex.
    EndSlot();
  }
  return nullptr;
}

void TSlotWalk::TakeFrame() {
  ++FFramesTaken;
  EndSlot();
}

void TSlotWalk::EndSlot() {
  if (FHold) {
    ++FHeld;
  } else {
    Release(FIndex);
  }
  FIndex = (FIndex + 1) % FGeometry.SlotCount();
}

void TSlotWalk::Release(uint32_t index) {
  StoreStatus(Slot(index)->tp_status, TP_STATUS_KERNEL);
  ++FReleased;
}

void TSlotWalk::ReleaseHeld(uint32_t count) {
  count = count < FHeld ? count : FHeld;
  const uint32_t slots = FGeometry.SlotCount();
  // With 8 slots, FIndex 1 and 3 held, (1 + 8 - 3) % 8 starts at slot 6.
  uint32_t oldest = (FIndex + slots - FHeld % slots) % slots;
  for (uint32_t i = 0; i < count; ++i) {
    Release(oldest);
    oldest = (oldest + 1) % slots;
  }
  FHeld -= count;
}

uint32_t TSlotWalk::LoanBound() const {
  const uint32_t bound = FGeometry.SlotCount() / 16;
  return bound == 0 ? 1 : bound;
}

uint8_t FramePacketType(const tpacket2_hdr* frame) {
  return reinterpret_cast<const uint8_t*>(
      frame)[AddressOffset + offsetof(sockaddr_ll, sll_pkttype)];
}

uint32_t FrameHeadRoom(const tpacket2_hdr* frame) {
  // Cannot wrap for a frame PeekFrame gave, as FrameInBounds required tp_mac to clear the address.
  return frame->tp_mac - static_cast<uint32_t>(AddressOffset + sizeof(sockaddr_ll));
}

}  // namespace gander
