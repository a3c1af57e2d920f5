#include "driver/ReadableWait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/Retry.h"

namespace gander {

std::expected<TWaitResult, int> WaitReadable(int socket,
                                             std::optional<TClock::time_point> deadline) {
  pollfd request{socket, POLLIN, 0};
  const int ready = RetryOnEintr([&] {
    const int timeoutMs = deadline ? RemainingMs(*deadline) : -1;
    // Once the deadline has passed, also after a signal, it says so without
    // looking: a caller that waits again after an error must not spin.
    return timeoutMs == 0 ? 0 : poll(&request, 1, timeoutMs);
  });
  if (ready < 0) {
    return std::unexpected(errno);
  }
  if (ready == 0) {
    return TWaitResult::TimedOut;
  }
  if ((request.revents & POLLERR) != 0) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(errno);
    }
    if (error != 0) {
      return std::unexpected(error);
    }
  }
  return TWaitResult::Readable;
}

}  // namespace gander
