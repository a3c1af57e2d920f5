#include "tools/DumpOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/Retry.h"

namespace gander {

namespace {

bool PipeIsEmpty(int fd) {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

TDumpOutput::TDumpOutput(FILE* file, size_t bufferSize)
    : FFile(file),
      FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FBuffer(std::make_unique_for_overwrite<char[]>(bufferSize)),
      FSize(bufferSize) {
  if (!FWake.Valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot make a wake-up descriptor");
  }
  std::fflush(file);
  const int fd = fileno(file);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    return;
  }
  FFd = fd;
  const bool terminal = isatty(fd) != 0;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) ||
      (S_ISCHR(status.st_mode) && !terminal)) {
    FKind = TKind::Steady;
    return;
  }
  FLineByLine = terminal;
  FKind = S_ISFIFO(status.st_mode) ? TKind::Pipe : TKind::Other;
  if (FKind == TKind::Pipe) {
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    FPipeCapacity = capacity > PIPE_BUF ? static_cast<size_t>(capacity) : PIPE_BUF;
  }
}

void TDumpOutput::OpenOwnDescriptor() {
  if (FKind != TKind::Pipe && FKind != TKind::Other) {
    return;
  }
  // An opening of our own, non-blocking, so that even a write that loses a
  // race with the reader (a Ctrl-S between poll() and write()) returns
  // instead of waiting; the shared opening keeps its flags, which the shell
  // and the other programs on the output rely on. Sockets cannot be opened
  // this way: they keep the shared opening and the small race. A path
  // through /proc opens the file anew, with whatever access the opener's
  // permissions allow: so never more than the descriptor had.
  const int access = fcntl(FFd, F_GETFL);
  if (access < 0 || (access & O_ACCMODE) == O_RDONLY) {
    return;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(FFd);
  FOwnFd = TFileDescriptor(open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (FOwnFd.Valid()) {
    FFd = FOwnFd.Get();
  }
}

bool TDumpOutput::AppendAndWrite(std::span<const char> line) {
  if (FKind == TKind::Stream) {
    if (fwrite_unlocked(line.data(), line.size(), 1, FFile) != 1) {
      FError = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }
  // Lines are never split across writes, but for one longer than the whole
  // buffer (a long message), which goes in pieces.
  if (FSize - FEnd < line.size() && !Flush()) {
    return false;
  }
  for (size_t copied = 0; copied < line.size();) {
    if (FEnd == FSize && !Flush()) {
      return false;
    }
    const size_t piece = std::min(FSize - FEnd, line.size() - copied);
    std::memcpy(FBuffer.get() + FEnd, line.data() + copied, piece);
    FEnd += piece;
    copied += piece;
  }
  return !FLineByLine || Flush();
}

bool TDumpOutput::Flush() {
  if (FKind == TKind::Stream) {
    if (std::fflush(FFile) != 0 && FError == 0) {
      FError = errno != 0 ? errno : EIO;
    }
    return FError == 0;
  }
  bool dropped = false;
  while (FStart < FEnd && FError == 0) {
    const size_t chunk = ChunkNow(FEnd - FStart);
    if (chunk == 0) {
      Drop();
      dropped = true;
      break;
    }
    const ssize_t written = write(FFd, FBuffer.get() + FStart, chunk);
    if (written > 0) {
      FStart += static_cast<size_t>(written);
    } else if (written == 0) {
      FError = EIO;
    } else if (errno == EAGAIN) {
      FMustWait = true;
    } else if (errno != EINTR) {
      FError = errno;
    }
  }
  if (FStart == FEnd) {
    FStart = FEnd = 0;
  }
  return FError == 0 && !dropped;
}

void TDumpOutput::Abandon() {
  FAbandoned.store(true);
  const uint64_t one = 1;
  // The counter never fills up from this, and a readable eventfd is all the
  // writer looks at.
  [[maybe_unused]] const ssize_t ignored = write(FWake.Get(), &one, sizeof one);
}

// The bytes to write next: all that is pending on an output that never
// stalls; on a pipe found empty, as much as it holds; otherwise, once
// poll() says there is room, one write that the output takes whole (for a
// pipe at most PIPE_BUF bytes). Cut after the last whole line. 0 when the
// output was abandoned and takes nothing now.
size_t TDumpOutput::ChunkNow(size_t pending) {
  size_t limit = PIPE_BUF;
  if (FKind == TKind::Steady && !FMustWait) {
    return pending;
  }
  if (FKind == TKind::Pipe && !FMustWait && PipeIsEmpty(FFd)) {
    limit = FPipeCapacity;
  } else if (!WaitWritable()) {
    return 0;
  }
  FMustWait = false;
  if (pending <= limit) {
    return pending;
  }
  const char* start = FBuffer.get() + FStart;
  const void* newline = memrchr(start, '\n', limit);
  return newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1
                            : limit;
}

// Waits until the output has room, for as long as it takes, or until
// Abandon; once abandoned, only looks. False when there is no room (or
// poll() itself failed, then with FError set).
bool TDumpOutput::WaitWritable() {
  pollfd fds[2] = {{FFd, POLLOUT, 0}, {FWake.Get(), POLLIN, 0}};
  for (;;) {
    bool abandoned = false;
    const int ready = RetryOnEintr([&] {
      abandoned = FAbandoned.load();
      return poll(fds, 2, abandoned ? 0 : -1);
    });
    if (ready < 0) {
      FError = errno;
      return false;
    }
    // Room, or an error or hang-up that the write will report.
    if (fds[0].revents != 0) {
      return true;
    }
    if (abandoned) {
      return false;
    }
  }
}

void TDumpOutput::Drop() {
  FDroppedLines +=
      static_cast<uint64_t>(std::count(FBuffer.get() + FStart, FBuffer.get() + FEnd, '\n'));
  FStart = FEnd = 0;
}

}  // namespace gander
