// Test helpers for the UI-thread side of hand-offs.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/MainThread.h"

// Serves hand-offs on the UI thread until done() or a generous limit that
// only catches a hang; returns done().
template <class TDone>
bool ServeUntil(TDone done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    CheckSynchronize(10);
  }
  return true;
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
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FCalls.load() < count) {
      if (std::chrono::steady_clock::now() > limit) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<int> FCalls{0};
};
