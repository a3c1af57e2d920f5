#include "driver/ReadableWait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

int RemainingMs(TClock::time_point deadline) {
  auto left = deadline - TClock::now();
  if (left <= TClock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

std::expected<TWaitResult, int> WaitReadable(int socket,
                                             std::optional<TClock::time_point> deadline) {
  for (;;) {
    int timeoutMs = deadline ? RemainingMs(*deadline) : -1;
    if (timeoutMs == 0) {
      return TWaitResult::TimedOut;
    }
    pollfd request{socket, POLLIN, 0};
    int ready = poll(&request, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;  // the deadline stands; the next pass waits only what is left
      }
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
}
