// Waiting for the kernel to hand a capture socket's ring block over, up to
// a deadline, through signals.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

namespace gander {

using TClock = std::chrono::steady_clock;

enum class TWaitResult { Readable, TimedOut };

// Waits until socket is readable or the deadline (none: for ever) passes.
// poll() on a TPACKET_V3 socket reports readable once a block is ours; an
// interface that goes down shows as POLLERR with the socket error set,
// which comes back as the error (an errno).
std::expected<TWaitResult, int> WaitReadable(int socket,
                                             std::optional<TClock::time_point> deadline);

}  // namespace gander
