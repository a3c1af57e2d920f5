// An adapter's frame counts since open, as the kernel keeps them for its
// socket. The kernel's own counters restart at every query, so they are
// added up here.
//
// Thread rules: Query may be called from any thread at any time while the
// socket is open, beside a receive on another thread.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>

#include "base/bpf.h"

// The counts as the driver reports them: 32 bits each, the largest value
// standing for any larger one rather than wrapping round.
bpf_stat SaturatedCounts(uint64_t received, uint64_t dropped);

class TKernelCounts {
 public:
  explicit TKernelCounts(int socket) : FSocket(socket) {}

  // Frames received (the dropped ones included) and dropped since open,
  // each at most the largest 32-bit value; the error is an errno.
  std::expected<bpf_stat, int> Query();

 private:
  int FSocket;
  // Guards only the sums, the one state a query from another thread
  // shares; a receive never takes it, so it never waits under it.
  std::mutex FLock;
  uint64_t FReceived = 0;  // guarded by FLock
  uint64_t FDropped = 0;   // guarded by FLock
};
