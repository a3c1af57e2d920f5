// An adapter's frame counts since open, as the kernel keeps them for its
// socket. The kernel's own counters restart at every query, so they are
// added up here.
//
// Thread rules: Query may be called from any thread at any time while the
// socket is open, beside a receive on another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>

#include "base/bpf.h"

namespace gander {

// The counts as the driver reports them: 32 bits each, the largest value
// standing for any larger one rather than wrapping round.
bpf_stat SaturatedCounts(uint64_t received, uint64_t dropped);

// The frames the kernel counted that went with a ring rebuilt or reset
// before anyone took them: they count as dropped, so that every frame
// counted and not dropped is one that was handed out, and neither count
// ever goes down.
//
// Thread rules: Settle on the adapter's thread; Apply from any thread.
class TRingLoss {
 public:
  // Right after a ring was swapped with intake stopped, when every frame
  // kept since open (received minus dropped) was either taken from a ring
  // or went with one.
  void Settle(uint64_t received, uint64_t dropped, uint64_t taken);
  // The counts since open, those frames among the dropped ones.
  bpf_stat Apply(uint64_t received, uint64_t dropped) const;

 private:
  std::atomic<uint64_t> FLost{0};
};

class TKernelCounts {
 public:
  explicit TKernelCounts(int socket) : FSocket(socket) {}

  // Frames received (the dropped ones included) and dropped since open,
  // those that went with a ring among the dropped, each at most the largest
  // 32-bit value; the error is an errno.
  std::expected<bpf_stat, int> Query();
  // After a ring swap (TRingLoss::Settle): taken frames since open.
  int SettleRingLoss(uint64_t taken);

 private:
  // The sums since open, brought up to date.
  std::expected<std::pair<uint64_t, uint64_t>, int> Totals();

  TRingLoss FLoss;
  int FSocket;
  // Guards only the sums, the one state a query from another thread
  // shares; a receive never takes it, so it never waits under it.
  std::mutex FLock;
  uint64_t FReceived = 0;  // guarded by FLock
  uint64_t FDropped = 0;   // guarded by FLock
};

}  // namespace gander
