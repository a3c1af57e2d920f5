#include "driver/RingWalk.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "driver/RingStatus.h"

namespace {

// Where the kernel puts a frame's sockaddr_ll: right after the header.
constexpr uint32_t AddressOffset = TPACKET_ALIGN(sizeof(tpacket3_hdr));

}  // namespace

tpacket_block_desc* TRingWalk::Block(uint32_t index) const {
  return reinterpret_cast<tpacket_block_desc*>(FRing + uint64_t{index} * FGeometry.BlockSize);
}

bool TRingWalk::OpenReadyBlock() {
  // Every block held: the one at FBlockIndex is the oldest of them, whose
  // frames are lent, not a new one.
  if (FHeld >= FGeometry.BlockCount) {
    return false;
  }
  tpacket_block_desc* block = Block(FBlockIndex);
  if ((LoadStatus(block->hdr.bh1.block_status) & TP_STATUS_USER) == 0) {
    return false;
  }
  FBlockOpen = true;
  FFrameIndex = 0;
  FFrameOffset = block->hdr.bh1.offset_to_first_pkt;
  return true;
}

void TRingWalk::Release(uint32_t index) {
  StoreStatus(Block(index)->hdr.bh1.block_status, TP_STATUS_KERNEL);
  ++FBlocksReleased;
}

void TRingWalk::EndBlock() {
  if (FHold) {
    ++FHeld;
  } else {
    Release(FBlockIndex);
  }
  FBlockOpen = false;
  FBlockIndex = (FBlockIndex + 1) % FGeometry.BlockCount;
}

void TRingWalk::ReleaseHeld(uint32_t count) {
  count = count < FHeld ? count : FHeld;
  const uint32_t blocks = FGeometry.BlockCount;
  // The held blocks end right before the walk's own.
  uint32_t oldest = (FBlockIndex + blocks - FHeld % blocks) % blocks;
  for (uint32_t i = 0; i < count; ++i) {
    Release(oldest);
    oldest = (oldest + 1) % blocks;
  }
  FHeld -= count;
}

bool TRingWalk::FrameInBounds(const tpacket3_hdr* frame) const {
  uint64_t blockSize = FGeometry.BlockSize;
  uint64_t offset = FFrameOffset;
  return offset + sizeof(tpacket3_hdr) <= blockSize &&
         frame->tp_mac >= AddressOffset + sizeof(sockaddr_ll) &&
         offset + frame->tp_mac + frame->tp_snaplen <= blockSize;
}

tpacket3_hdr* TRingWalk::PeekFrame() {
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

void TRingWalk::TakeFrame() {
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

uint8_t FramePacketType(const tpacket3_hdr* frame) {
  return reinterpret_cast<const uint8_t*>(
      frame)[AddressOffset + offsetof(sockaddr_ll, sll_pkttype)];
}

uint32_t FrameHeadRoom(const tpacket3_hdr* frame) {
  return frame->tp_mac - static_cast<uint32_t>(AddressOffset + sizeof(sockaddr_ll));
}
