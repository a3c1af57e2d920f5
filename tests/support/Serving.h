// Test helpers for the UI-thread side of hand-offs.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/MainThread.h"

namespace gander {

// Runs step() until done() or a generous limit that only catches a hang;
// returns done().
template <class TDone, class TStep>
bool RepeatUntil(TDone done, TStep step) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    step();
  }
  return true;
}

// Serves hand-offs on the UI thread until done() (bounded, see RepeatUntil).
template <class TDone>
bool ServeUntil(TDone done) {
  return RepeatUntil(done, [] { CheckSynchronize(10); });
}

// Waits without serving hand-offs until done() (bounded): for a UI thread
// that must not run a queued hand-off yet.
template <class TDone>
bool WaitUntil(TDone done) {
  return RepeatUntil(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

// Installs a wake hook that counts its calls; removes it again when it goes.
class TWakeCounter {
 public:
  TWakeCounter() {
    SetWakeMainThread([this] { FCalls.fetch_add(1); });
  }
  ~TWakeCounter() { SetWakeMainThread(nullptr); }
  TWakeCounter(const TWakeCounter&) = delete;
  TWakeCounter& operator=(const TWakeCounter&) = delete;

  int Calls() const { return FCalls.load(); }

  // Waits, without serving, until at least count calls happened (bounded).
  bool AwaitCalls(int count) const {
    return WaitUntil([&] { return FCalls.load() >= count; });
  }

 private:
  std::atomic<int> FCalls{0};
};

}  // namespace gander
