/*
 * Runs an X server and a window manager as child processes, and asks the server over XCB where
 * windows are and what the screen shows. The server comes first: its display number arrives
 * through a pipe and becomes the name that the window manager and the connections use. The window
 * manager counts as started once its property shows on the root window. A failed start leaves a
 * problem text, and a failed query gives an empty optional or image.
 */
#include "tests/app/XDisplay.h"

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gander {

namespace {

constexpr int PatienceMs = 10000;  // only catches a hang

template <class T>
using TReply = std::unique_ptr<T, decltype(&std::free)>;

// XCB replies are malloc'ed and owned by the caller, so free releases them. A failed request gives
// null, which callers must test for.
template <class T>
TReply<T> Reply(T* reply) {
  return TReply<T>(reply, &std::free);
}

// Starts program with args, its output to /dev/null; descriptor 3 of the
// child is displayFd when that is not -1.
pid_t Spawn(const char* program, const char* const* args, int displayFd) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (displayFd >= 0) {
      dup2(displayFd, 3);
    }
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 1);
    dup2(devNull, 2);
    execvp(program, const_cast<char* const*>(args));
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; TWindowManager reads 127 as "not installed".
    _exit(127);
  }
  return pid;
}

}  // namespace

TChildProcess::~TChildProcess() {
  // An empty or moved-from object holds -1, which kill would take as every process it may signal.
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the child held so far, which is stopped and waited for when this block ends.
    TChildProcess old(FPid);
    FPid = other.FPid;
    other.FPid = -1;
  }
  return *this;
}

TXvfb::TXvfb() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    FProblem = "pipe failed";
    return;
  }
  // Xvfb writes the display number it took to descriptor 3.
  const char* const args[] = {"Xvfb",    "-displayfd", "3",          "-nolisten", "tcp",
                              "-screen", "0",          "800x600x24", nullptr};
  const pid_t pid = Spawn("Xvfb", args, pipeFds[1]);
  // With the parent's copy closed, read sees end of file if Xvfb exits without writing, instead of
  // waiting out the timeout.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    FProblem = "fork failed";
    return;
  }
  FServer = TChildProcess(pid);
  std::string number;
  pollfd wait{pipeFds[0], POLLIN, 0};
  char c = 0;
  // Reads a byte at a time up to the newline, each wait bounded by PatienceMs: "99\n" becomes
  // ":99".
  while (poll(&wait, 1, PatienceMs) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  close(pipeFds[0]);
  if (number.empty()) {
    FProblem = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  FDisplay = ":" + number;
}

TWindowManager::TWindowManager(const std::string& display) {
  const TXConnection x(display);
  if (!x.Connected()) {
    FProblem = "no X server on " + display;
    return;
  }
  const char* const args[] = {"openbox", "--sm-disable", nullptr};
  // The child inherits this environment, so it must be set before the fork in Spawn.
  setenv("DISPLAY", display.c_str(), 1);
  const pid_t pid = Spawn("openbox", args, -1);
  if (pid < 0) {
    FProblem = "fork failed";
    return;
  }
  FManager = TChildProcess(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PatienceMs);
  while (!x.WindowManagerRunning()) {
    int status = 0;
    // WNOHANG returns 0 while openbox still runs, so the loop goes on polling; its pid means it
    // has ended.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      FManager = TChildProcess();
      FProblem = WIFEXITED(status) && WEXITSTATUS(status) == 127
                     ? "openbox is not installed (scripts/install-deps installs it)"
                     : "openbox exited at start";
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      FProblem = "openbox did not take the screen";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TXConnection::TXConnection(const std::string& display)
    : FConnection(xcb_connect(display.c_str(), nullptr)) {}

TXConnection::~TXConnection() {
  xcb_disconnect(FConnection);
}

bool TXConnection::Connected() const {
  // xcb_connect never returns null; a failed connection is an object in an error state, which
  // still has to be disconnected.
  return xcb_connection_has_error(FConnection) == 0;
}

uint32_t TXConnection::Root() const {
  return xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
}

bool TXConnection::WindowManagerRunning() const {
  const char name[] = "_NET_SUPPORTING_WM_CHECK";
  // The 1 asks for the atom only if it already exists, so a missing name gives XCB_ATOM_NONE.
  const auto atom = Reply(xcb_intern_atom_reply(
      FConnection, xcb_intern_atom(FConnection, 1, std::strlen(name), name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) {
    return false;
  }
  const auto property = Reply(xcb_get_property_reply(
      FConnection, xcb_get_property(FConnection, 0, Root(), atom->atom, XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  // One window id is 4 bytes; an unset property has length 0.
  return property && xcb_get_property_value_length(property.get()) == 4;
}

std::optional<QRect> TXConnection::ClientOnScreen(uint32_t window) const {
  const auto geometry =
      Reply(xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, window), nullptr));
  // The geometry's own position is relative to the parent, which is a frame once the window is
  // managed, so the window's origin is translated to the root instead.
  const auto origin = Reply(xcb_translate_coordinates_reply(
      FConnection, xcb_translate_coordinates(FConnection, window, Root(), 0, 0), nullptr));
  if (!geometry || !origin) {
    return std::nullopt;
  }
  return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

std::optional<QRect> TXConnection::FrameOnScreen(uint32_t window) const {
  uint32_t topLevel = window;
  // Climbs until the parent is the root: from client through frame to root, it stops at the frame.
  for (;;) {
    const auto tree =
        Reply(xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, topLevel), nullptr));
    if (!tree) {
      return std::nullopt;
    }
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) {
      break;
    }
    topLevel = tree->parent;
  }
  const auto geometry =
      Reply(xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, topLevel), nullptr));
  if (!geometry) {
    return std::nullopt;
  }
  // A top-level window's position is its parent's, the root's, coordinates.
  const int border = geometry->border_width;
  // X sizes leave out the border, while the position is the border's outer corner: 640 wide with a
  // border of 1 covers 642.
  return QRect(geometry->x, geometry->y, geometry->width + 2 * border,
               geometry->height + 2 * border);
}

QImage TXConnection::Screen() const {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data;
  const auto image = Reply(
      xcb_get_image_reply(FConnection,
                          xcb_get_image(FConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                        screen->width_in_pixels, screen->height_in_pixels, ~0u),
                          nullptr));
  if (!image || image->depth != 24) {
    return {};
  }
  // Depth 24 comes as 32 bits a pixel, blue first: Qt's RGB32 on x86.
  const QImage view(xcb_get_image_data(image.get()), screen->width_in_pixels,
                    screen->height_in_pixels, QImage::Format_RGB32);
  // The view only borrows the reply's buffer, which is freed on return, so the pixels are copied.
  return view.copy();
}

}  // namespace gander
