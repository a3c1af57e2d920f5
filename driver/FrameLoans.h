// Which ring blocks each loan of frames holds (driver/PacketExtraEntries.def),
// so that giving a loan back gives exactly its blocks back to the kernel.
// Loans are made and given back in order, and so are the blocks they end:
// the walk holds the blocks (TRingWalk::HoldEndedBlocks) and this counts,
// per loan, how many of them it ended.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>

namespace gander {

class TFrameLoans {
 public:
  // A walk just lent frames (0: none) and ended blocksEnded blocks. The
  // ticket of the new loan (0 when frames is 0) and how many held blocks
  // can go back at once: those no loan needs (ended while none was out).
  struct TLent {
    uint64_t Ticket = 0;
    uint32_t ReleaseNow = 0;
  };
  TLent Lent(uint32_t frames, uint32_t blocksEnded);

  // The blocks to give back for ticket; EINVAL unless it is the oldest loan
  // still out.
  std::expected<uint32_t, int> Return(uint64_t ticket);

  bool AnyOut() const { return !FEnded.empty(); }
  // Blocks the loans still out hold.
  uint32_t HeldBlocks() const { return FHeld; }

 private:
  std::deque<uint32_t> FEnded;  // per loan out, oldest first: the blocks it ended
  uint64_t FOldestTicket = 1;   // the ticket of FEnded.front()
  uint32_t FHeld = 0;
};

}  // namespace gander
