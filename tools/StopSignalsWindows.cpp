// Stop requests on Windows: Ctrl+C becomes SIGINT; Ctrl+Break and the
// console closing become SIGTERM, through SetConsoleCtrlHandler. Windows
// calls the handler on a thread of its own, the counterpart of the Linux
// build's watcher thread.
#include <windows.h>

#include <csignal>
#include <mutex>
#include <system_error>

#include "tools/StopSignals.h"

namespace gander {

namespace {

std::mutex ActiveLock;
std::function<void(int)>* ActiveStop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::lock_guard lock(ActiveLock);
  if (ActiveStop == nullptr) {
    return FALSE;
  }
  (*ActiveStop)(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  // Taken: the program ends by itself once capture has stopped. (Windows
  // still ends it after a few seconds when the console closes.)
  return TRUE;
}

}  // namespace

TStopSignals::TStopSignals(std::function<void(int signal)> onStop) : FOnStop(std::move(onStop)) {
  std::lock_guard lock(ActiveLock);
  if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "Cannot watch for Ctrl+C");
  }
  ActiveStop = &FOnStop;
}

TStopSignals::~TStopSignals() {
  // Under the lock: a handler running now finishes before this returns, and
  // none starts after.
  std::lock_guard lock(ActiveLock);
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  if (ActiveStop == &FOnStop) {
    ActiveStop = nullptr;
  }
}

void TStopSignals::Watch() {}

}  // namespace gander
