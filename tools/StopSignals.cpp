#include "tools/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace gander {

namespace {

sigset_t WatchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

}  // namespace

TStopSignals::TStopSignals(std::function<void(int signal)> onStop) : FOnStop(std::move(onStop)) {
  const sigset_t signals = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  FWatcher = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals() {
  FEnding.store(true);
  // Aimed at the watcher alone; it stays pending there until taken.
  pthread_kill(FWatcher.native_handle(), SIGUSR1);
  FWatcher.join();
}

void TStopSignals::Watch() {
  const sigset_t signals = WatchedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) {
      continue;
    }
    if (signal != SIGUSR1) {
      FOnStop(signal);
    } else if (FEnding.load()) {
      return;
    }
    // A SIGUSR1 from someone else is not a stop request: ignored.
  }
}

}  // namespace gander
