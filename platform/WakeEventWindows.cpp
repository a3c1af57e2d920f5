// The wake-up event on Windows: a flag under a lock. A Windows event handle
// would not fit the descriptor the interface hands out, so there is none.
#include "platform/WakeEvent.h"

namespace gander {

TWakeEvent::TWakeEvent() = default;

void TWakeEvent::Signal() noexcept {
  {
    std::lock_guard lock(FLock);
    FSignalled = true;
  }
  FChanged.notify_all();
}

void TWakeEvent::Clear() noexcept {
  std::lock_guard lock(FLock);
  FSignalled = false;
}

bool TWakeEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(FLock);
  return FChanged.wait_until(lock, deadline, [this] { return FSignalled; });
}

int TWakeEvent::Descriptor() const noexcept {
  return -1;
}

}  // namespace gander
