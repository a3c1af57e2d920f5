// gander-capture: captures on one interface for its caller and copies the
// frames to it (helper/HelperProtocol.h). It is the only file of Gander
// that holds CAP_NET_RAW, installed root-owned, runnable by the members of
// one group, so it trusts nothing it is given: not its environment (it
// reads none), not its descriptors beyond 3, not its argument, not a
// request, not the memory it shares with the caller. It holds the
// capability from start to the socket() call only, and the socket never
// leaves it: bound to the interface it was started for, it only receives.
// A member runs only as many helpers at once as root allows
// (helper/MemberLimit.h), since each pins kernel memory.
//
// It links nothing but the C library and loads nothing.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "helper/HelperProtocol.h"
#include "helper/InterfaceBinding.h"
#include "helper/MemberLimit.h"

namespace gander {

namespace {

constexpr int MaxGroups = 65536;
gid_t Groups[MaxGroups];

// How often a quiet helper looks whether its interface went away: one
// deleted while down leaves no socket error to wake it.
constexpr int GoneCheckIntervalMs = 1000;

void Say(const char* what, const char* detail) {
  std::fprintf(stderr, "gander-capture: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
}

// Descriptors 0 to 2 open, so nothing written later lands in a file that
// happens to get one of their numbers; everything above the channel
// closed, so nothing the caller left open stays open here.
bool SettleDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
      return false;
    }
  }
  return close_range(HelperChannelFd + 1, ~0U, 0) == 0;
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

bool IsChannel(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
    return false;
  }
  length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX &&
         type == SOCK_SEQPACKET;
}

// Empties every capability set of this process (it has one thread).
void DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);
}

void Reply(const THelperReply& reply, const int* fds, int count) {
  THelperReply copy = reply;
  iovec data{&copy, sizeof copy};
  alignas(cmsghdr) char control[CMSG_SPACE(MaximumRings * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(rights), fds, count * sizeof(int));
  }
  while (sendmsg(HelperChannelFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void ReplyError(int32_t error) {
  THelperReply reply{};
  reply.Error = error;
  Reply(reply, nullptr, 0);
}

uint32_t LoadAcquire(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void StoreRelease(uint32_t* word, uint32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Blocks of TPACKET_V3 layout, handed over in order.
struct TBlocks {
  uint8_t* Start = nullptr;
  uint32_t BlockSize = 0;
  uint32_t BlockCount = 0;
  uint32_t Next = 0;  // the oldest block not yet passed on

  tpacket_block_desc* Block(uint32_t index) const {
    return reinterpret_cast<tpacket_block_desc*>(Start + uint64_t{index} * BlockSize);
  }
  tpacket_block_desc* Current() const { return Block(Next); }
  bool CurrentHandedOver() const {
    return (LoadAcquire(&Current()->hdr.bh1.block_status) & TP_STATUS_USER) != 0;
  }
  void Advance() { Next = (Next + 1) % BlockCount; }
};

// What this process serves: its one interface's socket, the ring and its
// copy shared with the caller, and the counts.
struct THelperState {
  int Socket = -1;
  int Index = 0;
  bool Promiscuous = false;
  // The kernel's ring, and the memory shared with the caller: its header
  // page, then the blocks.
  void* KernelMap = nullptr;
  size_t KernelBytes = 0;
  TBlocks Kernel;
  void* SharedMap = nullptr;
  size_t SharedBytes = 0;
  THelperRingHeader* Header = nullptr;
  TBlocks Shared;
  int DataEvent = -1;
  int SpaceEvent = -1;
  uint32_t ReadTimeoutMs = 0;
  bool WaitsForSpace = false;
  uint64_t Received = 0;
  uint64_t Dropped = 0;
  long long GoneAtMs = -1;  // when the interface was seen gone
  bool GoneReported = false;
  // One ring of a group (helper/RingGroup.h): hooked on and joined at
  // start, never bound again; its intake held until its first ring.
  bool InRingGroup = false;
  bool IntakeHeld = false;
};
THelperState State;

int SetSocketOption(int socket, int level, int name, const void* value, socklen_t length) {
  return setsockopt(socket, level, name, value, length) == 0 ? 0 : errno;
}

int SetOption(int level, int name, const void* value, socklen_t length) {
  return SetSocketOption(State.Socket, level, name, value, length);
}

// The interface this socket is bound to, as the kernel keeps it: -1 once
// it was deleted or moved to another network namespace.
int BoundIndex() {
  sockaddr_ll address{};
  socklen_t length = sizeof address;
  if (getsockname(State.Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return address.sll_ifindex;
}

// On the one interface the helper was started for: ETH_P_ALL hooks capture
// on; 0 binds a fresh socket without hooking it (later, 0 keeps the
// protocol that is bound).
int BindSocket(int socket, uint16_t protocol) {
  int pending = 0;
  return BindToInterface(socket, State.Index, protocol, &pending);
}

int Bind(uint16_t protocol) {
  return BindSocket(State.Socket, protocol);
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

void FreeRings() {
  if (State.KernelMap != nullptr) {
    munmap(State.KernelMap, State.KernelBytes);
    tpacket_req3 none{};
    SetOption(SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
  }
  if (State.SharedMap != nullptr) {
    munmap(State.SharedMap, State.SharedBytes);
  }
  CloseIfOpen(State.DataEvent);
  CloseIfOpen(State.SpaceEvent);
  State.KernelMap = nullptr;
  State.SharedMap = nullptr;
  State.Header = nullptr;
  State.Kernel = TBlocks{};
  State.Shared = TBlocks{};
  State.WaitsForSpace = false;
}

int BuildKernelRing(const THelperRequest& request) {
  tpacket_req3 ring{};
  ring.tp_block_size = request.BlockSize;
  ring.tp_block_nr = request.BlockCount;
  ring.tp_frame_size = request.BlockSize;
  ring.tp_frame_nr = request.BlockCount;
  ring.tp_retire_blk_tov = request.ReadTimeoutMs;
  if (int error = SetOption(SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring)) {
    return error;
  }
  const size_t bytes = size_t{request.BlockSize} * request.BlockCount;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, State.Socket, 0);
  if (map == MAP_FAILED) {
    const int error = errno;
    tpacket_req3 none{};
    SetOption(SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
    return error;
  }
  State.KernelMap = map;
  State.KernelBytes = bytes;
  State.Kernel = TBlocks{static_cast<uint8_t*>(map), request.BlockSize, request.BlockCount, 0};
  return 0;
}

// The shared memory, sealed so the caller can neither shrink it under the
// helper (a write past its end would kill the helper) nor grow it.
int BuildSharedRing(const THelperRequest& request, int& memory) {
  const size_t bytes = HelperRingHeaderBytes + size_t{request.BlockSize} * request.BlockCount;
  memory = memfd_create("gander-capture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0 || ftruncate(memory, static_cast<off_t>(bytes)) != 0 ||
      fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return errno;
  }
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  if (map == MAP_FAILED) {
    return errno;
  }
  State.SharedMap = map;
  State.SharedBytes = bytes;
  State.Header = static_cast<THelperRingHeader*>(map);
  State.Shared = TBlocks{static_cast<uint8_t*>(map) + HelperRingHeaderBytes, request.BlockSize,
                         request.BlockCount, 0};
  State.DataEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State.SpaceEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (State.DataEvent < 0 || State.SpaceEvent < 0) {
    return errno;
  }
  return 0;
}

void SetRing(const THelperRequest& request) {
  // The socket stays hooked while the ring is swapped (binding to protocol
  // 0 keeps the protocol bound): the caller stops the intake with its
  // filter meanwhile, and counts what went with the old ring.
  FreeRings();
  int memory = -1;
  int error = BuildKernelRing(request);
  if (error == 0) {
    error = BuildSharedRing(request, memory);
  }
  if (error == 0 && !State.InRingGroup) {
    error = Bind(ETH_P_ALL);
  }
  if (error == 0 && State.IntakeHeld) {
    error = OpenRingIntake(State.Socket);
    State.IntakeHeld = error != 0;
  }
  if (error != 0) {
    // No ring: the caller asks again, for the one it had.
    FreeRings();
    CloseIfOpen(memory);
    ReplyError(error);
    return;
  }
  State.ReadTimeoutMs = request.ReadTimeoutMs;
  THelperReply reply{};
  const int fds[3] = {memory, State.DataEvent, State.SpaceEvent};
  Reply(reply, fds, 3);
  close(memory);
}

void SetProgram(const THelperRequest& request, const sock_filter* instructions) {
  // Any program of the caller's replaces the one that held the intake.
  State.IntakeHeld = false;
  if (request.InstructionCount == 0) {
    // The kernel refuses any option shorter than an int with EINVAL, this
    // one too, though it reads no value; ENOENT: there was none.
    const int unused = 0;
    const int error = SetOption(SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    ReplyError(error == ENOENT ? 0 : error);
    return;
  }
  // The kernel checks the program itself; a classic one can only read the
  // frame and say how much of it to keep.
  sock_fprog program{static_cast<unsigned short>(request.InstructionCount),
                     const_cast<sock_filter*>(instructions)};
  ReplyError(SetOption(SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program));
}

void SetPromiscuous(bool promiscuous) {
  if (promiscuous == State.Promiscuous) {
    ReplyError(0);
    return;
  }
  // A membership, not the interface's IFF_PROMISC flag: the kernel drops it
  // when the socket closes, even if the helper is killed.
  packet_mreq membership{};
  membership.mr_ifindex = State.Index;
  membership.mr_type = PACKET_MR_PROMISC;
  const int option = promiscuous ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
  const int error = SetOption(SOL_PACKET, option, &membership, sizeof membership);
  if (error == 0) {
    State.Promiscuous = promiscuous;
  }
  ReplyError(error);
}

void ReportStatistics() {
  tpacket_stats_v3 counts{};
  socklen_t length = sizeof counts;
  THelperReply reply{};
  if (getsockopt(State.Socket, SOL_PACKET, PACKET_STATISTICS, &counts, &length) != 0) {
    reply.Error = errno;
  } else {
    // The kernel's counts restart at every query.
    State.Received += counts.tp_packets;
    State.Dropped += counts.tp_drops;
    reply.Received = State.Received;
    reply.Dropped = State.Dropped;
    reply.InterfaceGone = BoundIndex() != State.Index ? 1 : 0;
  }
  Reply(reply, nullptr, 0);
}

// Whether the caller has closed its end or shut it for writing.
bool CallerGone() {
  pollfd channel{HelperChannelFd, POLLRDHUP, 0};
  return poll(&channel, 1, 0) == 1 && (channel.revents & (POLLHUP | POLLRDHUP)) != 0;
}

// One request; false once the caller has closed its end.
bool ServeRequest() {
  alignas(8) static unsigned char message[HelperMaximumRequestBytes + 1];
  const ssize_t length = recv(HelperChannelFd, message, sizeof message, MSG_DONTWAIT);
  if (length == 0) {
    // A message of no bytes reads as the end does; it is malformed.
    if (CallerGone()) {
      return false;
    }
    ReplyError(EINVAL);
    return true;
  }
  if (length < 0) {
    return errno == EAGAIN || errno == EINTR;
  }
  THelperRequest request{};
  const sock_filter* instructions = nullptr;
  if (!ParseHelperRequest(message, static_cast<size_t>(length), &request, &instructions)) {
    ReplyError(EINVAL);
    return true;
  }
  switch (request.Kind) {
    case HelperSetRing:
      SetRing(request);
      break;
    case HelperSetProgram:
      SetProgram(request, instructions);
      break;
    case HelperSetPromiscuous:
      SetPromiscuous(request.Promiscuous == 1);
      break;
    case HelperStatistics:
      ReportStatistics();
      break;
  }
  return true;
}

// Copies one handed-over kernel block into a free shared one and hands
// that over; the kernel's block goes back at once. The status word is
// written last, so the caller never sees a half-copied block.
void CopyBlock(tpacket_block_desc* from, tpacket_block_desc* to, uint32_t blockSize) {
  constexpr size_t statusAt = offsetof(tpacket_block_desc, hdr.bh1.block_status);
  constexpr size_t afterStatus = statusAt + sizeof(uint32_t);
  size_t used = from->hdr.bh1.blk_len;
  if (used < sizeof(tpacket_block_desc) || used > blockSize) {
    used = blockSize;
  }
  auto* source = reinterpret_cast<const uint8_t*>(from);
  auto* target = reinterpret_cast<uint8_t*>(to);
  std::memcpy(target, source, statusAt);
  std::memcpy(target + afterStatus, source + afterStatus, used - afterStatus);
  StoreRelease(&from->hdr.bh1.block_status, TP_STATUS_KERNEL);
  StoreRelease(&to->hdr.bh1.block_status, TP_STATUS_USER);
}

bool SharedBlockFree() {
  return !State.Shared.CurrentHandedOver();
}

// Passes every block the kernel has handed over on to the caller, as far
// as there are free blocks; with none, waits for the space eventfd, which
// the caller writes each time it gave blocks back, so no wake-up is lost.
void PassBlocks() {
  bool passed = false;
  State.WaitsForSpace = false;
  while (State.Kernel.CurrentHandedOver()) {
    if (!SharedBlockFree()) {
      State.WaitsForSpace = true;
      break;
    }
    CopyBlock(State.Kernel.Current(), State.Shared.Current(), State.Kernel.BlockSize);
    State.Kernel.Advance();
    State.Shared.Advance();
    passed = true;
  }
  __atomic_store_n(&State.Header->HelperWaitsForSpace, State.WaitsForSpace ? 1 : 0,
                   __ATOMIC_RELAXED);
  if (passed) {
    SignalEvent(State.DataEvent);
  }
}

// An interface that went down; one that went away says so once its
// frames are passed on (WatchInterface).
void ReportSocketError() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(State.Socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0 &&
      BoundIndex() == State.Index) {
    __atomic_store_n(&State.Header->PendingError, error, __ATOMIC_RELEASE);
    SignalEvent(State.DataEvent);
  }
}

// Once the interface went away the kernel feeds the ring no more; the
// block it was filling still retires at its timeout, so the helper waits
// that out and says "gone" once every frame is passed on.
void WatchInterface() {
  if (State.GoneReported) {
    return;
  }
  if (State.GoneAtMs < 0) {
    if (BoundIndex() == State.Index) {
      return;
    }
    State.GoneAtMs = NowMs();
  }
  if (NowMs() - State.GoneAtMs < State.ReadTimeoutMs + 20LL) {
    return;
  }
  PassBlocks();
  if (!State.Kernel.CurrentHandedOver()) {
    __atomic_store_n(&State.Header->InterfaceGone, 1, __ATOMIC_RELEASE);
    SignalEvent(State.DataEvent);
    State.GoneReported = true;
  }
}

int PollTimeoutMs() {
  if (State.KernelMap == nullptr || State.GoneReported) {
    return -1;
  }
  if (State.GoneAtMs >= 0) {
    return 20;
  }
  return GoneCheckIntervalMs;
}

// Serves requests and passes frames until the caller closes its end.
void Run() {
  for (;;) {
    pollfd watched[2] = {{HelperChannelFd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (State.KernelMap != nullptr && !State.GoneReported) {
      watched[1].fd = State.WaitsForSpace ? State.SpaceEvent : State.Socket;
    }
    const int ready = poll(watched, 2, PollTimeoutMs());
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) {
      return;
    }
    if ((watched[0].revents & POLLIN) != 0 && !ServeRequest()) {
      return;
    }
    if (State.KernelMap == nullptr) {
      continue;
    }
    if (watched[1].fd == State.SpaceEvent && (watched[1].revents & POLLIN) != 0) {
      ConsumeEvent(State.SpaceEvent);
    }
    if (watched[1].fd == State.Socket && (watched[1].revents & POLLERR) != 0) {
      ReportSocketError();
    }
    PassBlocks();
    if (ready == 0 || (watched[1].revents & POLLERR) != 0 || State.GoneAtMs >= 0) {
      WatchInterface();
    }
  }
}

// A socket of the interface's, set up to receive once a ring is there.
int ConfigureSocket(int socket, bool loopback) {
  int version = TPACKET_V3;
  if (int error = SetSocketOption(socket, SOL_PACKET, PACKET_VERSION, &version, sizeof version)) {
    return error;
  }
  if (loopback) {
    // On lo the kernel shows each frame leaving and arriving; the caller
    // skips the leaving copy itself where this option is missing.
    int on = 1;
    SetSocketOption(socket, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  }
  // Protocol 0 and bound to this interface: it receives nothing until
  // SetRing hooks capture on, and is never bound anywhere else.
  return BindSocket(socket, 0);
}

// The sockets for the interface, one per ring, the first the capture's.
// The capability is dropped right after the last socket(), whatever
// happens.
int OpenSockets(const char* name, uint32_t rings, int* sockets, bool& loopback) {
  int socketError = 0;
  for (uint32_t i = 0; i < rings; ++i) {
    sockets[i] = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (sockets[i] < 0 && socketError == 0) {
      socketError = errno;
    }
  }
  DropCapabilities();
  if (socketError != 0) {
    return socketError;
  }
  State.Socket = sockets[0];
  ifreq request{};
  std::memcpy(request.ifr_name, name, std::strlen(name));
  if (ioctl(State.Socket, SIOCGIFINDEX, &request) != 0) {
    return errno;
  }
  State.Index = request.ifr_ifindex;
  if (ioctl(State.Socket, SIOCGIFHWADDR, &request) != 0) {
    return errno;
  }
  const int type = request.ifr_hwaddr.sa_family;
  if (type != ARPHRD_ETHER && type != ARPHRD_LOOPBACK) {
    return EMEDIUMTYPE;
  }
  loopback = type == ARPHRD_LOOPBACK;
  for (uint32_t i = 0; i < rings; ++i) {
    if (int error = ConfigureSocket(sockets[i], loopback)) {
      return error;
    }
  }
  return 0;
}

// Joins every socket to one group of this caller's own, each with its
// intake held until its first ring.
int JoinRings(const int* sockets, uint32_t rings, uint32_t spread) {
  TRingGroup group{spread};
  for (uint32_t i = 0; i < rings; ++i) {
    if (int error = JoinRing(sockets[i], State.Index, &group)) {
      return error;
    }
  }
  State.InRingGroup = true;
  State.IntakeHeld = true;
  return 0;
}

// The process that serves one more ring: the same helper, on socket, with
// channel as its only way to the caller. Never returns.
[[noreturn]] void ServeRing(int channel, int socket) {
  dup2(channel, HelperChannelFd);
  // Nothing of the other rings' stays open here: neither their sockets
  // nor the caller's ends of their channels.
  close_range(HelperChannelFd + 1, static_cast<unsigned>(socket) - 1, 0);
  close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
  State.Socket = socket;
  Run();
  _exit(HelperExitDone);
}

// Starts a process for each ring but the first; channels receives the
// caller's end of each one's channel. The rings' sockets are theirs then.
int StartRingProcesses(int* sockets, uint32_t rings, int* channels) {
  // They end by themselves once their caller closes their channel; none
  // is left a zombie for this process to reap.
  signal(SIGCHLD, SIG_IGN);
  for (uint32_t i = 1; i < rings; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return errno;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      return errno;
    }
    if (pid == 0) {
      ServeRing(pair[1], sockets[i]);
    }
    close(pair[1]);
    close(sockets[i]);
    sockets[i] = -1;
    channels[i - 1] = pair[0];
  }
  return 0;
}

}  // namespace

}  // namespace gander

int main(int argc, char** argv) {
  using namespace gander;
  // First of all: the count of a user's captures knows helpers by their
  // name, and started through its descriptor the process would show as
  // that descriptor's number in ps, top and pgrep.
  NameThisProcess();
  // Started with a capability, the process is not dumpable already; said
  // again, so that its own user can never take its socket through
  // /proc/PID/fd, ptrace or pidfd_getfd.
  prctl(PR_SET_DUMPABLE, 0);
  // The terminal's signals reach the caller's whole process group, and are
  // the caller's to act on: a caller stopping on Ctrl-C still asks for its
  // counts, then ends the helper by closing the channel. So is the SIGTERM
  // a service manager or timeout(1) sends the whole group: a caller that
  // dies of it closes the channel all the same.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  if (!SettleDescriptors()) {
    DropCapabilities();
    return HelperExitUsage;
  }
  if (!IsChannel(HelperChannelFd)) {
    DropCapabilities();
    Say("descriptor 3 must be a SOCK_SEQPACKET Unix socket to the caller", "");
    return HelperExitUsage;
  }
  if (!CallerMayCapture()) {
    DropCapabilities();
    Say("not allowed to capture", "not a member of this program's group");
    ReplyError(EACCES);
    return HelperExitFailed;
  }
  uint32_t rings = 1;
  uint32_t spread = RingsByFlow;
  if ((argc != 2 && argc != 4) || !ValidInterfaceName(argv[1]) ||
      (argc == 4 && !ParseHelperRings(argv[2], argv[3], &rings, &spread))) {
    DropCapabilities();
    Say("usage: gander-capture INTERFACE [RINGS flow|cpu] (a valid interface name, 2 to 64 rings)",
        "");
    ReplyError(EINVAL);
    return HelperExitUsage;
  }
  bool loopback = false;
  int sockets[MaximumRings];
  if (int error = OpenSockets(argv[1], rings, sockets, loopback)) {
    Say(argv[1], std::strerror(error));
    ReplyError(error);
    return HelperExitFailed;
  }
  // Counted with the sockets open but before any ring: more helpers of
  // this user would pin more kernel memory than root allows.
  char why[1024] = {};
  if (int error = CheckMemberLimit(rings, why, sizeof why)) {
    Say("refused", why);
    ReplyError(error);
    return HelperExitFailed;
  }
  int channels[MaximumRings] = {};
  if (rings > 1) {
    if (int error = JoinRings(sockets, rings, spread)) {
      Say(argv[1], std::strerror(error));
      ReplyError(error);
      return HelperExitFailed;
    }
    if (int error = StartRingProcesses(sockets, rings, channels)) {
      Say("cannot start the processes for the other rings", std::strerror(error));
      ReplyError(error);
      return HelperExitFailed;
    }
  }
  THelperReply started{};
  started.Index = State.Index;
  started.Loopback = loopback ? 1 : 0;
  Reply(started, channels, static_cast<int>(rings - 1));
  for (uint32_t i = 0; i + 1 < rings; ++i) {
    close(channels[i]);
  }
  Run();
  return HelperExitDone;
}
