// gander-socket: opens an AF_PACKET socket for its caller and passes it
// over descriptor 3 (see helper/HelperProtocol.h). It is the only file of
// Gander that holds CAP_NET_RAW, installed root-owned, runnable by the
// members of one group, so it trusts nothing it is given: not its
// environment (it reads none), not its descriptors beyond 3, not its
// argument. It holds the capability from start to the socket() call only.
//
// It links nothing but the C library and loads nothing.
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/HelperProtocol.h"

namespace {

constexpr int MaxGroups = 65536;
gid_t Groups[MaxGroups];

void Say(const char* what, const char* detail) {
  std::fprintf(stderr, "gander-socket: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
}

// Descriptors 0 to 2 open, so nothing written later lands in a file that
// happens to get one of their numbers; everything above the reply socket
// closed, so nothing the caller left open stays open here.
bool SettleDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
      return false;
    }
  }
  return close_range(HelperReplyFd + 1, ~0U, 0) == 0;
}

bool InGroup(gid_t group) {
  if (getgid() == group) {
    return true;
  }
  const int count = getgroups(MaxGroups, Groups);
  for (int i = 0; i < count; ++i) {
    if (Groups[i] == group) {
      return true;
    }
  }
  return false;
}

// Root, or a member of the group that owns this program: the mode bits
// already keep everyone else from running it, and this holds even if they
// were set wrong.
bool CallerMayCapture() {
  if (getuid() == 0) {
    return true;
  }
  struct stat self {};
  return stat("/proc/self/exe", &self) == 0 && InGroup(self.st_gid);
}

bool IsUnixSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// Empties every capability set of this process (it has one thread).
void DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);
}

void Reply(int32_t error, int passedFd) {
  THelperReply reply{error};
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (passedFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passedFd, sizeof passedFd);
  }
  while (sendmsg(HelperReplyFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int Refuse(int32_t error, const char* why, const char* detail) {
  Say(why, detail);
  Reply(error, -1);
  return HelperExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SettleDescriptors()) {
    DropCapabilities();
    return HelperExitUsage;
  }
  if (!IsUnixSocket(HelperReplyFd)) {
    DropCapabilities();
    Say("descriptor 3 must be the Unix socket to pass the capture socket on", "");
    return HelperExitUsage;
  }
  if (!CallerMayCapture()) {
    DropCapabilities();
    return Refuse(EACCES, "not allowed to capture", "not a member of this program's group");
  }
  if (argc != 2 || !ValidInterfaceName(argv[1])) {
    DropCapabilities();
    Say("usage: gander-socket INTERFACE (a valid interface name)", "");
    Reply(EINVAL, -1);
    return HelperExitUsage;
  }
  // Protocol 0: the socket receives nothing until its new owner binds it.
  const int packetSocket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  const int socketError = errno;
  DropCapabilities();
  if (packetSocket < 0) {
    return Refuse(socketError, "cannot open a packet socket", std::strerror(socketError));
  }
  ifreq request{};
  std::memcpy(request.ifr_name, argv[1], std::strlen(argv[1]));
  if (ioctl(packetSocket, SIOCGIFINDEX, &request) != 0) {
    const int error = errno;
    return Refuse(error, argv[1], std::strerror(error));
  }
  Reply(0, packetSocket);
  return HelperExitPassed;
}
