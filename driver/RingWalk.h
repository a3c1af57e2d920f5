// The in-order walk over the frames of the blocks of a TPACKET_V3 receive
// ring, apart from the ring's socket and mapping, so that it runs the same
// over blocks built in memory.
//
// The kernel writes the block descriptors and frame headers, but a wrong
// offset or length in them must not make the walk read outside the ring:
// a frame that does not lie wholly inside its block ends that block.
#pragma once

#include <linux/if_packet.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "driver/RingGeometry.h"
#include "driver/RingStatus.h"

namespace gander {

// Where the kernel puts a frame's sockaddr_ll: right after the header.
inline constexpr uint32_t FrameAddressOffset = TPACKET_ALIGN(sizeof(tpacket3_hdr));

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
inline uint8_t FramePacketType(const tpacket3_hdr* frame) {
  return reinterpret_cast<const uint8_t*>(
      frame)[FrameAddressOffset + offsetof(sockaddr_ll, sll_pkttype)];
}
// The unused bytes between that address and the frame's MAC header, of a
// frame the walk gave: room to put a VLAN tag back in place. The kernel
// leaves at least 14 (it pads the header for a MAC header of 16 bytes).
uint32_t FrameHeadRoom(const tpacket3_hdr* frame);

// The walk runs once per frame: inline, so that a reader's loop over it
// is one loop.
inline tpacket_block_desc* TRingWalk::Block(uint32_t index) const {
  return reinterpret_cast<tpacket_block_desc*>(FRing + uint64_t{index} * FGeometry.BlockSize);
}

inline bool TRingWalk::FrameInBounds(const tpacket3_hdr* frame) const {
  uint64_t blockSize = FGeometry.BlockSize;
  uint64_t offset = FFrameOffset;
  return offset + sizeof(tpacket3_hdr) <= blockSize &&
         frame->tp_mac >= FrameAddressOffset + sizeof(sockaddr_ll) &&
         offset + frame->tp_mac + frame->tp_snaplen <= blockSize;
}

inline tpacket3_hdr* TRingWalk::PeekFrame() {
  // Each pass either returns or ends one block, and an ended block stops
  // the walk until the kernel fills it again.
  for (uint32_t pass = 0; pass <= FGeometry.BlockCount; ++pass) {
    if (!FBlockOpen && !OpenReadyBlock()) {
      return nullptr;
    }
    tpacket_block_desc* block = Block(FBlockIndex);
    // The kernel puts frames on 8-byte boundaries; a header off its
    // alignment could not even be read.
    if (FFrameIndex < block->hdr.bh1.num_pkts && FFrameOffset % alignof(tpacket3_hdr) == 0 &&
        uint64_t{FFrameOffset} + sizeof(tpacket3_hdr) <= FGeometry.BlockSize) {
      auto* frame =
          reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(block) + FFrameOffset);
      if (FrameInBounds(frame)) {
        return frame;
      }
    }
    EndBlock();
  }
  return nullptr;
}

inline void TRingWalk::TakeFrame() {
  if (!FBlockOpen) {
    return;
  }
  tpacket_block_desc* block = Block(FBlockIndex);
  auto* frame =
      reinterpret_cast<const tpacket3_hdr*>(reinterpret_cast<const uint8_t*>(block) + FFrameOffset);
  ++FFrameIndex;
  ++FFramesTaken;
  // Frames follow one another: a next offset that does not clear this
  // frame's header (0 marks the last frame) or that runs past the block
  // ends the block, so a corrupted one cannot hand out a frame twice.
  const uint64_t next = uint64_t{FFrameOffset} + frame->tp_next_offset;
  if (FFrameIndex >= block->hdr.bh1.num_pkts || frame->tp_next_offset < sizeof(tpacket3_hdr) ||
      next >= FGeometry.BlockSize) {
    EndBlock();
    return;
  }
  FFrameOffset = static_cast<uint32_t>(next);
}

}  // namespace gander
