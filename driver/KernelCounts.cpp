#include "driver/KernelCounts.h"

#include <sys/socket.h>

#include <linux/if_packet.h>

#include <cerrno>
#include <limits>

bpf_stat SaturatedCounts(uint64_t received, uint64_t dropped) {
  const auto saturated = [](uint64_t count) {
    return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(count);
  };
  return bpf_stat{saturated(received), saturated(dropped)};
}

std::expected<bpf_stat, int> TKernelCounts::Query() {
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
  return SaturatedCounts(FReceived, FDropped);
}
