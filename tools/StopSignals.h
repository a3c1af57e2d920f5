// SIGINT and SIGTERM as a stop request instead of the end of the program.
//
// The constructor blocks both signals (and SIGUSR1, its own wake-up) in the
// calling thread, so every thread started after it inherits the block and
// the kernel leaves the signals to a watcher thread that waits for them and
// calls onStop with the signal's number, once a signal, on that thread. Construct it before any
// other thread starts. The block stays after destruction: a late signal must not kill the program
// while it writes what it captured.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace gander {

class TStopSignals {
 public:
  // Throws std::system_error when the watcher cannot start.
  explicit TStopSignals(std::function<void(int signal)> onStop);
  // Stops and joins the watcher; onStop is not called after this returns.
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

 private:
  void Watch();

  std::function<void(int signal)> FOnStop;
  std::atomic<bool> FEnding{false};
  std::thread FWatcher;
};

}  // namespace gander
