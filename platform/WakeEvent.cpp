#include "platform/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/Retry.h"

namespace gander {

TWakeEvent::TWakeEvent() : FEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!FEvent.Valid()) {
    throw std::system_error(errno, std::generic_category(), "Cannot make the capture's descriptor");
  }
}

void TWakeEvent::Signal() noexcept {
  const uint64_t one = 1;
  // Nonblocking: a counter that is full is readable already.
  RetryOnEintr([&] { return write(FEvent.Get(), &one, sizeof one); });
}

void TWakeEvent::Clear() noexcept {
  uint64_t count;
  RetryOnEintr([&] { return read(FEvent.Get(), &count, sizeof count); });
}

bool TWakeEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  pollfd watched{FEvent.Get(), POLLIN, 0};
  return PollUntil({&watched, 1}, deadline) > 0;
}

int TWakeEvent::Descriptor() const noexcept {
  return FEvent.Get();
}

}  // namespace gander
