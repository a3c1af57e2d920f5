// System calls that a signal cuts short (EINTR) are tried again here, in
// one place, and a wait keeps its deadline through such signals. Header
// only; any thread may call these.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <span>

namespace gander {

// Calls call() again for as long as it fails with EINTR, and returns what it
// returned last: a system call's result, with errno set when that is
// negative. A signal whose handler returned is no reason to give up.
template <typename TCall>
auto RetryOnEintr(TCall&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

// Milliseconds from now until deadline as poll() takes them: rounded up, so
// that a wait never ends early and then spins through a sub-millisecond
// remainder; 0 once the deadline has passed; at most INT_MAX.
inline int RemainingMs(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (deadline <= now) {
    return 0;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

// poll() on fds until one of them is ready or the deadline has passed. A
// signal does not move the deadline: the next look waits only what is left.
// Looks at least once, also when the deadline has passed already. Returns
// what poll() returned last: > 0 ready, 0 the deadline passed, -1 with errno.
inline int PollUntil(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline) {
  return RetryOnEintr([&] { return poll(fds.data(), fds.size(), RemainingMs(deadline)); });
}

}  // namespace gander
