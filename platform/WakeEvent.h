// An event a worker signals its owner with (the queued capture of gander/): set by any thread,
// waited for and cleared by the owner's thread. On Linux an eventfd, so a
// caller can also poll its descriptor; on Windows (WakeEventWindows.cpp) a
// flag under a lock, with no descriptor (Descriptor() is -1).
//
// Thread rules: Signal from any thread; Clear, WaitUntil and Descriptor on
// the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/FileDescriptor.h"

namespace gander {

class TWakeEvent {
 public:
  // Throws std::system_error when the system gives no event.
  TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void Signal() noexcept;
  void Clear() noexcept;
  // True once signalled, false when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  int Descriptor() const noexcept;

 private:
  TFileDescriptor FEvent;  // Linux
  std::mutex FLock;        // Windows
  std::condition_variable FChanged;
  bool FSignalled = false;
};

}  // namespace gander
