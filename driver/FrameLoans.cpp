/*
 * Queues one block count per loan still out, so a ticket follows from its loan's place in the
 * queue and loans must come back oldest first.
 */
#include "driver/FrameLoans.h"

#include <cerrno>

namespace gander {

TFrameLoans::TLent TFrameLoans::Lent(uint32_t frames, uint32_t blocksEnded) {
  if (frames == 0) {
    if (FEnded.empty()) {
      return {0, blocksEnded};
    }
    // Blocks come back in order: these wait for the newest loan.
    FEnded.back() += blocksEnded;
    FHeld += blocksEnded;
    return {};
  }
  FEnded.push_back(blocksEnded);
  FHeld += blocksEnded;
  // With tickets 4 and 5 already out, the push makes three entries: 4 + 3 - 1 gives ticket 6.
  return {FOldestTicket + FEnded.size() - 1, 0};
}

std::expected<uint32_t, int> TFrameLoans::Return(uint64_t ticket) {
  if (FEnded.empty() || ticket != FOldestTicket) {
    return std::unexpected(EINVAL);
  }
  const uint32_t blocks = FEnded.front();
  FEnded.pop_front();
  ++FOldestTicket;
  FHeld -= blocks;
  return blocks;
}

}  // namespace gander
