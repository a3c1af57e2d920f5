// The in-order walk over the frames of a TPACKET_V2 receive ring, the ring
// an adapter uses when frames must reach the reader at once (immediate
// mode): one frame a slot, each slot handed over by itself, and a wake-up
// for each frame, where the TPACKET_V3 ring (driver/RingWalk.h) hands over
// whole blocks. Apart from the ring's socket and mapping, so that it runs
// the same over slots built in memory; a slot whose header says the frame
// lies outside it is skipped, never read past.
#pragma once

#include <linux/if_packet.h>

#include <cstdint>

namespace gander {

// The shape of a TPACKET_V2 ring: blocks of whole slots.
struct TSlotGeometry {
  uint32_t BlockSize = 0;  // bytes, a power of two of at least a page
  uint32_t BlockCount = 0;
  uint32_t SlotSize = 0;  // bytes, a multiple of 16 that divides BlockSize

  uint32_t SlotsPerBlock() const { return SlotSize == 0 ? 0 : BlockSize / SlotSize; }
  uint32_t SlotCount() const { return SlotsPerBlock() * BlockCount; }
  uint64_t Bytes() const { return uint64_t{BlockSize} * BlockCount; }
  bool operator==(const TSlotGeometry&) const = default;
};

class TSlotWalk {
 public:
  TSlotWalk() = default;
  // ring holds geometry.Bytes() bytes and outlives the walk.
  TSlotWalk(uint8_t* ring, const TSlotGeometry& geometry) : FRing(ring), FGeometry(geometry) {}

  // The oldest frame not yet taken, in a slot the kernel has handed over;
  // nullptr when there is none, and while every slot is held. Writable, as
  // for TRingWalk.
  tpacket2_hdr* PeekFrame();
  // Moves past the frame PeekFrame gave: its slot goes back to the kernel,
  // or is held.
  void TakeFrame();
  // A slot is a block here: the walk is never inside one.
  bool InBlock() const { return false; }
  // Holding as TRingWalk's, a slot at a time.
  void HoldEndedBlocks(bool hold) { FHold = hold; }
  uint32_t HeldBlocks() const { return FHeld; }
  void ReleaseHeld(uint32_t count);
  uint32_t BlockCount() const { return FGeometry.SlotCount(); }
  // A loan takes up to a sixteenth of the ring's slots, so that a reader
  // with a few loans out leaves the kernel most of it.
  static constexpr bool LoanEndsWithItsBlock = false;
  uint32_t LoanBound() const;

  uint64_t BlocksReleased() const { return FReleased; }
  uint64_t FramesTaken() const { return FFramesTaken; }

 private:
  tpacket2_hdr* Slot(uint32_t index) const;
  bool FrameInBounds(const tpacket2_hdr* frame) const;
  void EndSlot();
  void Release(uint32_t index);

  uint8_t* FRing = nullptr;
  TSlotGeometry FGeometry;
  uint32_t FIndex = 0;  // the slot the walk waits for
  bool FHold = false;
  uint32_t FHeld = 0;
  uint64_t FReleased = 0;
  uint64_t FFramesTaken = 0;
};

// As for TPACKET_V3 frames (driver/RingWalk.h).
uint8_t FramePacketType(const tpacket2_hdr* frame);
uint32_t FrameHeadRoom(const tpacket2_hdr* frame);

}  // namespace gander
