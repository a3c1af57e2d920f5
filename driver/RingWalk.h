// The in-order walk over the frames of the blocks of a TPACKET_V3 receive
// ring, apart from the ring's socket and mapping, so that it runs the same
// over blocks built in memory.
//
// The kernel writes the block descriptors and frame headers, but a wrong
// offset or length in them must not make the walk read outside the ring:
// a frame that does not lie wholly inside its block ends that block.
#pragma once

#include <linux/if_packet.h>

#include <cstdint>

#include "driver/RingGeometry.h"

class TRingWalk {
 public:
  TRingWalk() = default;
  // ring holds geometry.Bytes() bytes, block 0 first, and outlives the walk.
  TRingWalk(uint8_t* ring, const TRingGeometry& geometry) : FRing(ring), FGeometry(geometry) {}

  const TRingGeometry& Geometry() const { return FGeometry; }

  // The oldest frame not yet taken, in a block the kernel has handed over;
  // nullptr when there is none, and while every block is held (below).
  // Stays the same until TakeFrame. The frame is writable: a frame lent in
  // place gets its VLAN tag back where it was.
  tpacket3_hdr* PeekFrame();
  // Moves past the frame PeekFrame gave; a block whose frames are all taken
  // ends: it goes back to the kernel at once, or is held (below).
  void TakeFrame();
  // Whether the block the walk is in was entered: the next frame comes
  // from it, not from a block the kernel hands over later.
  bool InBlock() const { return FBlockOpen; }

  // While holding, a block that ends stays ours, its frames intact, until
  // ReleaseHeld gives it back: frames lent in place must outlive their
  // walk. Held blocks are the ones right before the walk's, oldest first.
  void HoldEndedBlocks(bool hold) { FHold = hold; }
  uint32_t HeldBlocks() const { return FHeld; }
  // Gives the oldest count held blocks back to the kernel (at most all).
  void ReleaseHeld(uint32_t count);
  uint32_t BlockCount() const { return FGeometry.BlockCount; }
  // A loan takes the frames of one block: its end ends the loan.
  static constexpr bool LoanEndsWithItsBlock = true;
  uint32_t LoanBound() const { return UINT32_MAX; }

  // Blocks given back since the walk began.
  uint64_t BlocksReleased() const { return FBlocksReleased; }
  // Frames taken since the walk began.
  uint64_t FramesTaken() const { return FFramesTaken; }

 private:
  tpacket_block_desc* Block(uint32_t index) const;
  bool OpenReadyBlock();
  // The walk is done with its block: released or held, and on to the next.
  void EndBlock();
  void Release(uint32_t index);
  bool FrameInBounds(const tpacket3_hdr* frame) const;

  uint8_t* FRing = nullptr;
  TRingGeometry FGeometry;
  uint32_t FBlockIndex = 0;   // the block the walk is in or waits for
  bool FBlockOpen = false;    // FBlockIndex has been handed over to us
  uint32_t FFrameIndex = 0;   // frames of the open block already taken
  uint32_t FFrameOffset = 0;  // the next frame, from the block start
  bool FHold = false;
  uint32_t FHeld = 0;  // ended blocks not yet given back
  uint64_t FBlocksReleased = 0;
  uint64_t FFramesTaken = 0;
};

// The packet type (PACKET_HOST, PACKET_OUTGOING, ...) the kernel stored with
// a frame, in the address that follows its header.
uint8_t FramePacketType(const tpacket3_hdr* frame);
// The unused bytes between that address and the frame's MAC header, of a
// frame the walk gave: room to put a VLAN tag back in place. The kernel
// leaves at least 14 (it pads the header for a MAC header of 16 bytes).
uint32_t FrameHeadRoom(const tpacket3_hdr* frame);
