#include "driver/KernelCounts.h"

#include <sys/socket.h>

#include <linux/if_packet.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace gander {

bpf_stat SaturatedCounts(uint64_t received, uint64_t dropped) {
  const auto saturated = [](uint64_t count) {
    return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(count);
  };
  return bpf_stat{saturated(received), saturated(dropped)};
}

void TRingLoss::Settle(uint64_t received, uint64_t dropped, uint64_t taken) {
  const uint64_t kept = received - std::min(dropped, received);
  FLost.store(kept > taken ? kept - taken : 0, std::memory_order_relaxed);
}

bpf_stat TRingLoss::Apply(uint64_t received, uint64_t dropped) const {
  const uint64_t lost = FLost.load(std::memory_order_relaxed);
  // At most received - dropped went with a ring (Settle).
  return SaturatedCounts(received, dropped + lost);
}

std::expected<bpf_stat, int> TKernelCounts::Query() {
  const auto totals = Totals();
  if (!totals) {
    return std::unexpected(totals.error());
  }
  return FLoss.Apply(totals->first, totals->second);
}

int TKernelCounts::SettleRingLoss(uint64_t taken) {
  const auto totals = Totals();
  if (!totals) {
    return totals.error();
  }
  FLoss.Settle(totals->first, totals->second, taken);
  return 0;
}

std::expected<std::pair<uint64_t, uint64_t>, int> TKernelCounts::Totals() {
  tpacket_stats_v3 counts{};
  socklen_t length = sizeof counts;
  if (getsockopt(FSocket, SOL_PACKET, PACKET_STATISTICS, &counts, &length) != 0) {
    return std::unexpected(errno);
  }
  // Each query takes the kernel's counts since the previous one, whichever
  // thread asked, so only the sum needs the lock; the kernel guards its side.
  std::lock_guard lock(FLock);
  // tp_packets already includes the drops: every frame that reached us.
  FReceived += counts.tp_packets;
  FDropped += counts.tp_drops;
  return std::pair{FReceived, FDropped};
}

}  // namespace gander
