#include "base/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace gander {

TFileDescriptor::~TFileDescriptor() {
  Close();
}

TFileDescriptor::TFileDescriptor(TFileDescriptor&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)) {}

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

void TFileDescriptor::Close() noexcept {
  if (FFd < 0) {
    return;
  }
  // A failed call's errno is what the C entries report, and a close on the
  // way out of that call must not overwrite it. Linux releases the
  // descriptor even when close fails, so there is nothing to retry.
  int savedErrno = errno;
  close(FFd);
  FFd = -1;
  errno = savedErrno;
}

}  // namespace gander
