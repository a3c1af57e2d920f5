// The directory of the running executable, as /proc/self/exe names it:
// where the capture layer looks for the driver beside the program and the
// window keeps its settings file.
//
// Standard and POSIX headers only, and no <expected> (the fuzz build's
// compiler lacks it), so any layer may include it. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gander {

// The absolute directory; empty, with why in reason, when the link cannot
// be read or names no absolute path.
inline std::string ReadExecutableDirectory(std::string& reason) {
  char target[4096];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  if (length < 0) {
    reason = std::string("/proc/self/exe: ") + std::strerror(errno);
    return {};
  }
  if (length == 0 || static_cast<size_t>(length) == sizeof target || target[0] != '/') {
    reason = "/proc/self/exe: no usable path";
    return {};
  }
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace gander
