#include "driver/CaptureHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/TrustedPath.h"
#include "helper/HelperProtocol.h"

const char* const CaptureHelperPath = GANDER_HELPER_PATH;

namespace {

using TClock = std::chrono::steady_clock;

// The helper's own descriptor for the program file: it runs
// /proc/self/fd/4, the file that passed the trust check, whatever has
// happened to the path since.
constexpr int HelperProgramFd = 4;
// Parent-side copies start above the numbers the child gets, so that
// arranging the child's descriptors never overwrites one still needed.
constexpr int FirstHighFd = 10;

TFileDescriptor HighCopy(int fd) {
  return TFileDescriptor(fcntl(fd, F_DUPFD_CLOEXEC, FirstHighFd));
}

class TSpawnActions {
 public:
  TSpawnActions() { FValid = posix_spawn_file_actions_init(&FActions) == 0; }
  ~TSpawnActions() {
    if (FValid) {
      posix_spawn_file_actions_destroy(&FActions);
    }
  }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;

  // Standard streams on /dev/null, the reply socket and the program file
  // at their numbers, nothing else.
  bool Arrange(int replyFd, int programFd) {
    return FValid &&
           posix_spawn_file_actions_addopen(&FActions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&FActions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&FActions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&FActions, replyFd, HelperReplyFd) == 0 &&
           posix_spawn_file_actions_adddup2(&FActions, programFd, HelperProgramFd) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&FActions, HelperProgramFd + 1) == 0;
  }
  const posix_spawn_file_actions_t* Get() const { return &FActions; }

 private:
  posix_spawn_file_actions_t FActions;
  bool FValid = false;
};

class TSpawnAttributes {
 public:
  TSpawnAttributes() { FValid = posix_spawnattr_init(&FAttributes) == 0; }
  ~TSpawnAttributes() {
    if (FValid) {
      posix_spawnattr_destroy(&FAttributes);
    }
  }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;

  // No signal blocked and every one at its default: a caller that ignores
  // SIGPIPE or blocks SIGTERM passes none of that on.
  bool Reset() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return FValid && posix_spawnattr_setsigmask(&FAttributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&FAttributes, &all) == 0 &&
           posix_spawnattr_setflags(&FAttributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
               0;
  }
  const posix_spawnattr_t* Get() const { return &FAttributes; }

 private:
  posix_spawnattr_t FAttributes;
  bool FValid = false;
};

// Reaps the helper when the request is done with it, killing it first if
// it has not ended by then.
class THelperProcess {
 public:
  explicit THelperProcess(pid_t pid) : FPid(pid) {}
  ~THelperProcess() {
    if (waitpid(FPid, nullptr, WNOHANG) == 0) {
      kill(FPid, SIGKILL);
      while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  THelperProcess(const THelperProcess&) = delete;
  THelperProcess& operator=(const THelperProcess&) = delete;

 private:
  pid_t FPid;
};

int RemainingMs(TClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// 0 once the reply can be read, otherwise the errno.
int WaitForReply(int fd) {
  const TClock::time_point deadline = TClock::now() + HelperReplyTimeout;
  for (;;) {
    pollfd request{fd, POLLIN, 0};
    const int ready = poll(&request, 1, RemainingMs(deadline));
    if (ready > 0) {
      return 0;
    }
    if (ready == 0) {
      return ETIMEDOUT;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

bool IsPacketSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_PACKET;
}

// The helper's answer: the socket, or why not. A reply that is not exactly
// one THelperReply with at most one descriptor attached is refused.
std::expected<TFileDescriptor, int> ReadReply(int fd) {
  THelperReply reply{};
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    return std::unexpected(errno);
  }
  TFileDescriptor passed;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
        item->cmsg_len == CMSG_LEN(sizeof(int))) {
      int passedFd = -1;
      std::memcpy(&passedFd, CMSG_DATA(item), sizeof passedFd);
      passed = TFileDescriptor(passedFd);
    }
  }
  // An empty read: the helper ended (or was never run) without a word.
  if (received == 0) {
    return std::unexpected(EPERM);
  }
  if (received != sizeof reply || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return std::unexpected(EPROTO);
  }
  if (reply.Error != 0) {
    return std::unexpected(reply.Error);
  }
  if (!passed.Valid() || !IsPacketSocket(passed.Get())) {
    return std::unexpected(EPROTO);
  }
  return passed;
}

}  // namespace

std::expected<TFileDescriptor, int> OpenSocketThroughHelper(const std::string& helperPath,
                                                            const char* interfaceName) {
  if (!ValidInterfaceName(interfaceName)) {
    return std::unexpected(ENODEV);
  }
  // Only root may have put it there: anyone else could plant a program
  // that keeps the socket or lies about it.
  auto program = OpenTrustedFile(helperPath, TTrustedOwners{});
  if (!program) {
    // EACCES: there is one, and the caller is not in the group that may
    // run it.
    return std::unexpected(program.error().OpenError == EACCES ? EACCES : EPERM);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(errno);
  }
  TFileDescriptor ours(pair[0]);
  TFileDescriptor theirs(pair[1]);
  TFileDescriptor reply = HighCopy(theirs.Get());
  TFileDescriptor programFile = HighCopy(program->Fd());
  if (!reply.Valid() || !programFile.Valid()) {
    return std::unexpected(errno);
  }
  TSpawnActions actions;
  TSpawnAttributes attributes;
  if (!actions.Arrange(reply.Get(), programFile.Get()) || !attributes.Reset()) {
    return std::unexpected(ENOMEM);
  }
  char name[] = "gander-socket";
  char* argv[] = {name, const_cast<char*>(interfaceName), nullptr};
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  const std::string programPath = "/proc/self/fd/" + std::to_string(HelperProgramFd);
  if (int error = posix_spawn(&pid, programPath.c_str(), actions.Get(), attributes.Get(), argv,
                              noEnvironment)) {
    // EACCES: the caller is not in the group that may run it.
    return std::unexpected(error);
  }
  THelperProcess helper(pid);
  // Only the helper holds the other end now, so its exit reads as an end.
  theirs = TFileDescriptor();
  reply = TFileDescriptor();
  if (int error = WaitForReply(ours.Get())) {
    return std::unexpected(error);
  }
  return ReadReply(ours.Get());
}
