#include "driver/RingWalk.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "driver/RingStatus.h"

namespace gander {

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

uint32_t FrameHeadRoom(const tpacket3_hdr* frame) {
  return frame->tp_mac - static_cast<uint32_t>(FrameAddressOffset + sizeof(sockaddr_ll));
}

}  // namespace gander
