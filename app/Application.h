// Program start: the hand-off to the UI thread drained by Qt's event loop,
// and the main window run until it closes.
//
// Thread rules: UI thread only, inside the life of a QApplication.
#pragma once

#include <QString>

namespace gander {

// While it lives, a hand-off queued for the UI thread wakes Qt's event loop,
// which then runs it. An error a hand-off raises is shown; the program goes on.
class TEventLoopHandOff {
 public:
  TEventLoopHandOff();
  ~TEventLoopHandOff();
  TEventLoopHandOff(const TEventLoopHandOff&) = delete;
  TEventLoopHandOff& operator=(const TEventLoopHandOff&) = delete;
};

// Builds the main window on settingsPath, shows it and runs the event loop
// until it closes; returns the loop's status. An error raised while the
// window is built is shown (ShowMessage) and gives status 1.
int RunMainForm(const QString& settingsPath);

}  // namespace gander
