#include "driver/CaptureHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/Retry.h"
#include "base/TrustedPath.h"
#include "helper/RingGroup.h"

namespace gander {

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

  // Standard streams on /dev/null, the channel and the program file
  // at their numbers, nothing else.
  bool Arrange(int channelFd, int programFd) {
    return FValid &&
           posix_spawn_file_actions_addopen(&FActions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&FActions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&FActions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&FActions, channelFd, HelperChannelFd) == 0 &&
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

// 0 once fd is readable (or has ended), otherwise the errno.
int WaitForReply(int fd) {
  pollfd request{fd, POLLIN, 0};
  const int ready = PollUntil({&request, 1}, TClock::now() + HelperReplyTimeout);
  if (ready > 0) {
    return 0;
  }
  return ready == 0 ? ETIMEDOUT : errno;
}

// Waits up to HelperReplyTimeout for the helper to end, kills it if it has
// not, and reaps it.
void Reap(pid_t pid) {
  TFileDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.Valid()) {
    pollfd ended{process.Get(), POLLIN, 0};
    PollUntil({&ended, 1}, TClock::now() + HelperReplyTimeout);
  }
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    RetryOnEintr([pid] { return waitpid(pid, nullptr, 0); });
  }
}

// Kills and reaps a helper that is not handed over to a TCaptureHelper.
class TStartingHelper {
 public:
  explicit TStartingHelper(pid_t pid) : FPid(pid) {}
  ~TStartingHelper() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      RetryOnEintr([this] { return waitpid(FPid, nullptr, 0); });
    }
  }
  TStartingHelper(const TStartingHelper&) = delete;
  TStartingHelper& operator=(const TStartingHelper&) = delete;
  pid_t Release() { return std::exchange(FPid, -1); }

 private:
  pid_t FPid;
};

bool IsSeqPacketSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

bool IsEventFd(int fd) {
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
  return length > 0 &&
         std::string_view(link, static_cast<size_t>(length)) == "anon_inode:[eventfd]";
}

}  // namespace

std::expected<std::unique_ptr<TCaptureHelper>, int> TCaptureHelper::Start(
    const std::string& helperPath, const char* interfaceName) {
  auto started = StartRings(helperPath, interfaceName, 1, RingsByFlow);
  if (!started) {
    return std::unexpected(started.error());
  }
  return std::move(started->front());
}

std::expected<std::vector<std::unique_ptr<TCaptureHelper>>, int> TCaptureHelper::StartRings(
    const std::string& helperPath, const char* interfaceName, uint32_t rings, uint32_t spread) {
  if (!ValidRingCount(rings) || !ValidRingSpread(spread)) {
    return std::unexpected(EINVAL);
  }
  if (!ValidInterfaceName(interfaceName)) {
    return std::unexpected(ENODEV);
  }
  // Only root may have put it there: anyone else could plant a program
  // that lies about the frames.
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
  TFileDescriptor channel = HighCopy(theirs.Get());
  TFileDescriptor programFile = HighCopy(program->Fd());
  if (!channel.Valid() || !programFile.Valid()) {
    return std::unexpected(errno);
  }
  TSpawnActions actions;
  TSpawnAttributes attributes;
  if (!actions.Arrange(channel.Get(), programFile.Get()) || !attributes.Reset()) {
    return std::unexpected(ENOMEM);
  }
  char name[] = "gander-capture";
  std::string ringCount = std::to_string(rings);
  std::string spreadName = HelperSpreadName(spread);
  char* argv[] = {name, const_cast<char*>(interfaceName), nullptr, nullptr, nullptr};
  if (rings > 1) {
    argv[2] = ringCount.data();
    argv[3] = spreadName.data();
  }
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  const std::string programPath = "/proc/self/fd/" + std::to_string(HelperProgramFd);
  if (int error = posix_spawn(&pid, programPath.c_str(), actions.Get(), attributes.Get(), argv,
                              noEnvironment)) {
    // EACCES: the caller is not in the group that may run it.
    return std::unexpected(error);
  }
  TStartingHelper starting(pid);
  // Only the helper holds the other end now, so its exit reads as an end.
  theirs = TFileDescriptor();
  channel = TFileDescriptor();
  auto helper = std::make_unique<TCaptureHelper>(TStartKey{}, std::move(ours), pid);
  std::vector<TFileDescriptor> channels;
  auto started = helper->ReadReply(rings - 1, channels);
  if (!started) {
    return std::unexpected(started.error() == EPIPE ? EPERM : started.error());
  }
  if (int error = helper->TakeStartReply(*started)) {
    return std::unexpected(error);
  }
  std::vector<std::unique_ptr<TCaptureHelper>> helpers;
  helpers.push_back(std::move(helper));
  for (TFileDescriptor& channel : channels) {
    if (!IsSeqPacketSocket(channel.Get())) {
      return std::unexpected(EPROTO);
    }
    auto ring = std::make_unique<TCaptureHelper>(TStartKey{}, std::move(channel), -1);
    ring->TakeStartReply(*started);
    helpers.push_back(std::move(ring));
  }
  starting.Release();
  return helpers;
}

int TCaptureHelper::TakeStartReply(const THelperReply& started) {
  if (started.Error != 0) {
    return started.Error;
  }
  if (started.Index <= 0 || started.Loopback > 1) {
    return EPROTO;
  }
  FIndex = started.Index;
  FLoopback = started.Loopback == 1;
  return 0;
}

TCaptureHelper::TCaptureHelper(TStartKey, TFileDescriptor channel, pid_t pid)
    : FChannel(std::move(channel)), FPid(pid) {}

TCaptureHelper::~TCaptureHelper() {
  FChannel = TFileDescriptor();
  if (FIndex > 0 && FPid > 0) {
    Reap(FPid);
  }
}

std::expected<THelperReply, int> TCaptureHelper::Ask(const THelperRequest& request,
                                                     std::span<const sock_filter> program,
                                                     std::array<TFileDescriptor, 3>* passed) {
  std::lock_guard lock(FLock);
  if (FBroken) {
    return std::unexpected(EPIPE);
  }
  iovec parts[2] = {{const_cast<THelperRequest*>(&request), sizeof request},
                    {const_cast<sock_filter*>(program.data()), program.size_bytes()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = program.empty() ? 1 : 2;
  const ssize_t sent =
      RetryOnEintr([&] { return sendmsg(FChannel.Get(), &message, MSG_NOSIGNAL); });
  if (sent < 0) {
    return std::unexpected(errno == ECONNRESET ? EPIPE : errno);
  }
  std::vector<TFileDescriptor> fds;
  auto reply = ReadReply(passed != nullptr ? passed->size() : 0, fds);
  if (!reply && reply.error() == ETIMEDOUT) {
    FBroken = true;
  }
  if (reply && !fds.empty()) {
    if (!IsEventFd(fds[1].Get()) || !IsEventFd(fds[2].Get())) {
      return std::unexpected(EPROTO);
    }
    std::move(fds.begin(), fds.end(), passed->begin());
  }
  return reply;
}

// The helper's answer. One that is not exactly one THelperReply, or whose
// descriptors are not the ones promised, is refused with EPROTO.
std::expected<THelperReply, int> TCaptureHelper::ReadReply(size_t wanted,
                                                           std::vector<TFileDescriptor>& passed) {
  if (int error = WaitForReply(FChannel.Get())) {
    return std::unexpected(error);
  }
  THelperReply reply{};
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(MaximumRings * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = RetryOnEintr(
      [&] { return recvmsg(FChannel.Get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
  if (received < 0) {
    return std::unexpected(errno == ECONNRESET ? EPIPE : errno);
  }
  std::vector<TFileDescriptor> fds;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);  // closed unless the reply is as it should be
    }
  }
  // A message of no bytes is the helper's end.
  if (received == 0) {
    return std::unexpected(EPIPE);
  }
  if (received != sizeof reply || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return std::unexpected(EPROTO);
  }
  if (fds.size() != (reply.Error == 0 ? wanted : 0)) {
    return std::unexpected(EPROTO);
  }
  passed = std::move(fds);
  return reply;
}

}  // namespace gander
