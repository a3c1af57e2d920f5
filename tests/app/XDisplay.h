// A real X server for the window's tests: an Xvfb of the test's own, a
// window manager (openbox) on it, and what the X server itself says about a
// window, so that a test checks where the window really is and what it
// really shows, not only what Qt believes.
//
// Thread rules: one thread, before and around the QApplication; start the
// server and the window manager before QApplication exists, since it
// connects to the display named in DISPLAY.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

struct xcb_connection_t;

namespace gander {

// A child process stopped (SIGTERM, then waited for) with the object.
class TChildProcess {
 public:
  TChildProcess() = default;
  explicit TChildProcess(pid_t pid) : FPid(pid) {}
  ~TChildProcess();
  TChildProcess(TChildProcess&& other) noexcept : FPid(other.FPid) { other.FPid = -1; }
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

 private:
  pid_t FPid = -1;
};

// An Xvfb server on a display number it picks itself, 800 x 600 x 24.
class TXvfb {
 public:
  TXvfb();
  bool Running() const { return !FDisplay.empty(); }
  // ":N", empty when it did not start.
  const std::string& Display() const { return FDisplay; }
  // Why it did not start.
  const std::string& Problem() const { return FProblem; }

 private:
  TChildProcess FServer;
  std::string FDisplay;
  std::string FProblem;
};

// openbox on display, started and waited for until it manages the screen
// (it announces itself on the root window), stopped with the object.
class TWindowManager {
 public:
  explicit TWindowManager(const std::string& display);
  bool Running() const { return FProblem.empty(); }
  const std::string& Problem() const { return FProblem; }

 private:
  TChildProcess FManager;
  std::string FProblem;
};

// A connection of the test's own to the X server, asking it directly.
class TXConnection {
 public:
  explicit TXConnection(const std::string& display);
  ~TXConnection();
  TXConnection(const TXConnection&) = delete;
  TXConnection& operator=(const TXConnection&) = delete;

  bool Connected() const;
  // Whether a window manager announces itself on the root window.
  bool WindowManagerRunning() const;
  // Where the window's client area is on the screen, by the X server.
  std::optional<QRect> ClientOnScreen(uint32_t window) const;
  // The window manager's frame around window (its top-level ancestor), on
  // the screen; the window itself when it has no frame.
  std::optional<QRect> FrameOnScreen(uint32_t window) const;
  // The screen as the X server holds it, from its root window.
  QImage Screen() const;

 private:
  uint32_t Root() const;
  xcb_connection_t* FConnection = nullptr;
};

}  // namespace gander
