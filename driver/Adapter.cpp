#include "driver/Adapter.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "driver/CaptureHelper.h"
#include "driver/Interface.h"
#include "driver/SocketFilter.h"

namespace {

using TClock = std::chrono::steady_clock;

// A read timeout of 0 means "wait for data", which leaves the block timeout
// to the kernel (it derives one from the link speed, a few milliseconds).
uint32_t RetireTimeout(int readTimeoutMs) {
  return readTimeoutMs > 0 ? static_cast<uint32_t>(readTimeoutMs) : 0;
}

uint32_t Saturated(uint64_t count) {
  return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(count);
}

int SetOption(int socket, int level, int name, const void* value, socklen_t length) {
  return setsockopt(socket, level, name, value, length) == 0 ? 0 : errno;
}

// Milliseconds left until deadline, rounded up so that a wait never ends
// early and then spins through a sub-millisecond remainder.
int RemainingMs(TClock::time_point deadline) {
  auto left = deadline - TClock::now();
  if (left <= TClock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

enum class TWaitResult { Readable, TimedOut };

// Waits for the kernel to hand over a block. poll() on a TPACKET_V3 socket
// reports readable once a block is ours; an interface that goes down
// shows as POLLERR with the socket error set.
std::expected<TWaitResult, int> WaitReadable(int socket,
                                             std::optional<TClock::time_point> deadline) {
  for (;;) {
    int timeoutMs = deadline ? RemainingMs(*deadline) : -1;
    if (timeoutMs == 0) {
      return TWaitResult::TimedOut;
    }
    pollfd request{socket, POLLIN, 0};
    int ready = poll(&request, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;  // the deadline stands; the next pass waits only what is left
      }
      return std::unexpected(errno);
    }
    if (ready == 0) {
      return TWaitResult::TimedOut;
    }
    if ((request.revents & POLLERR) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return std::unexpected(errno);
      }
      if (error != 0) {
        return std::unexpected(error);
      }
    }
    return TWaitResult::Readable;
  }
}

// Protocol 0: the socket receives nothing until StartCapture, once the
// ring is there to take the frames. Without CAP_NET_RAW the capture helper
// opens it instead; everything after the opening needs no capability.
std::expected<TFileDescriptor, int> OpenPacketSocket(const char* name, const char* helperPath) {
  TFileDescriptor socketFd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (socketFd.Valid()) {
    return socketFd;
  }
  const int error = errno;
  if (error != EPERM || helperPath == nullptr) {
    return std::unexpected(error);
  }
  return OpenSocketThroughHelper(helperPath, name);
}

}  // namespace

std::expected<std::unique_ptr<ADAPTER>, int> ADAPTER::Open(const char* name,
                                                           const char* helperPath) {
  if (name == nullptr) {
    return std::unexpected(EINVAL);
  }
  auto opened = OpenPacketSocket(name, helperPath);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  TFileDescriptor socketFd = std::move(*opened);
  auto index = InterfaceIndex(socketFd.Get(), name);
  if (!index) {
    return std::unexpected(index.error());
  }
  auto hardwareType = InterfaceHardwareType(socketFd.Get(), name);
  if (!hardwareType) {
    return std::unexpected(hardwareType.error());
  }
  if (!DeliversEthernetFrames(*hardwareType)) {
    return std::unexpected(EMEDIUMTYPE);
  }
  int version = TPACKET_V3;
  if (int error = SetOption(socketFd.Get(), SOL_PACKET, PACKET_VERSION, &version, sizeof version)) {
    return std::unexpected(error);
  }
  bool loopback = *hardwareType == ARPHRD_LOOPBACK;
  if (loopback) {
    // On lo the kernel shows each frame twice, leaving and arriving; keep
    // only the arrival. Kernels before 4.20 lack the option, and Drain
    // skips the outgoing copy itself.
    int on = 1;
    SetOption(socketFd.Get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  }
  auto adapter = std::make_unique<ADAPTER>(TOpenKey{}, std::move(socketFd), *index, loopback);
  if (int error = adapter->EnsureRing()) {
    return std::unexpected(error);
  }
  return adapter;
}

ADAPTER::ADAPTER(TOpenKey, TFileDescriptor socket, int index, bool loopback)
    : FSocket(std::move(socket)), FIndex(index), FLoopback(loopback) {}

int ADAPTER::StartCapture() {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = FIndex;
  if (bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  // Binding to an interface that is down leaves ENETDOWN pending; capture
  // simply starts when it comes up, so that is no error of ours.
  int pending = 0;
  socklen_t length = sizeof pending;
  getsockopt(FSocket.Get(), SOL_SOCKET, SO_ERROR, &pending, &length);
  return 0;
}

int ADAPTER::StopCapture() {
  // Protocol 0 unhooks the socket from the interface but keeps it bound
  // there, so sending still works.
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = FIndex;
  return bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             ? 0
             : errno;
}

int ADAPTER::EnsureRing() {
  if (FRing) {
    return 0;
  }
  auto ring = TRing::Create(FSocket.Get(), FGeometry, RetireTimeout(FReadTimeoutMs));
  if (!ring) {
    return ring.error();
  }
  FRing.emplace(std::move(*ring));
  return StartCapture();
}

int ADAPTER::Rebuild(const TRingGeometry& geometry, int readTimeoutMs) {
  if (FRing && FRing->Geometry() == geometry &&
      FRing->RetireTimeout() == RetireTimeout(readTimeoutMs)) {
    return 0;
  }
  // Unhooked while the ring is swapped, so no frame lands in the plain
  // socket queue, where nobody would ever read it.
  if (int error = StopCapture()) {
    return error;
  }
  FRing.reset();
  auto ring = TRing::Create(FSocket.Get(), geometry, RetireTimeout(readTimeoutMs));
  if (!ring) {
    return ring.error();
  }
  FRing.emplace(std::move(*ring));
  return StartCapture();
}

int ADAPTER::SetRingGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  if (int error = Rebuild(geometry, FReadTimeoutMs)) {
    // Back to the ring we had, so the adapter stays usable; should even
    // that fail, the next receive tries again.
    FRing.reset();
    EnsureRing();
    return error;
  }
  FGeometry = geometry;
  return 0;
}

int ADAPTER::SetBuffer(int bytes) {
  if (bytes <= 0) {
    return EINVAL;
  }
  return SetRingGeometry(RingGeometryFor(static_cast<uint64_t>(bytes)));
}

int ADAPTER::SetReadTimeout(int milliseconds) {
  if (int error = Rebuild(FGeometry, milliseconds)) {
    FRing.reset();
    EnsureRing();
    return error;
  }
  FReadTimeoutMs = milliseconds;
  return 0;
}

int ADAPTER::Reset() {
  if (int error = StopCapture()) {
    return error;
  }
  // A partly filled block stays the kernel's until it retires; a new ring
  // is the only way to drop its frames too.
  FRing.reset();
  return EnsureRing();
}

void ADAPTER::Drain(TRecordWriter& writer) {
  while (const tpacket3_hdr* frame = FRing->PeekFrame()) {
    if (FLoopback && FramePacketType(frame) == PACKET_OUTGOING) {
      FRing->TakeFrame();
      continue;
    }
    if (!writer.Append(CapturedFrameOf(frame))) {
      return;  // stays first in line for the next receive
    }
    FRing->TakeFrame();
  }
}

std::expected<uint32_t, int> ADAPTER::Receive(uint8_t* buffer, uint32_t length, bool wait) {
  if (buffer == nullptr || length < BPF_HDR_LEN) {
    return std::unexpected(EINVAL);
  }
  if (int error = EnsureRing()) {
    return std::unexpected(error);
  }
  std::optional<TClock::time_point> deadline;
  if (FReadTimeoutMs > 0) {
    deadline = TClock::now() + std::chrono::milliseconds(FReadTimeoutMs);
  }
  TRecordWriter writer(buffer, length);
  // Never more than length, so it fits the 32 bits the entries report in.
  const auto written = [&writer] { return static_cast<uint32_t>(writer.BytesWritten()); };
  bool mayWait = wait && FReadTimeoutMs >= 0;
  for (;;) {
    Drain(writer);
    if (written() > 0 || !mayWait) {
      return written();
    }
    auto waited = WaitReadable(FSocket.Get(), deadline);
    if (!waited) {
      return std::unexpected(waited.error());
    }
    if (*waited == TWaitResult::TimedOut) {
      // The block timer runs as long as the read timeout, so a block may
      // have retired just as the wait ended.
      Drain(writer);
      return written();
    }
  }
}

int ADAPTER::Send(std::span<const uint8_t> frame) {
  if (frame.empty()) {
    return EINVAL;
  }
  for (;;) {
    ssize_t sent = send(FSocket.Get(), frame.data(), frame.size(), 0);
    if (sent == static_cast<ssize_t>(frame.size())) {
      return 0;
    }
    if (sent >= 0) {
      return EMSGSIZE;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int ADAPTER::AttachFilter(bool directedOnly, std::span<const bpf_insn> program) {
  std::vector<sock_filter> filter = ComposeFilter(directedOnly, program);
  if (filter.empty()) {
    if (setsockopt(FSocket.Get(), SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0) != 0 &&
        errno != ENOENT) {
      return errno;
    }
    return 0;
  }
  sock_fprog fprog{static_cast<unsigned short>(filter.size()), filter.data()};
  return SetOption(FSocket.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog);
}

int ADAPTER::SetPromiscuous(bool promiscuous) {
  if (promiscuous == FPromiscuous) {
    return 0;
  }
  // A membership, not the interface's IFF_PROMISC flag: the kernel counts
  // it and drops it when the socket closes, even if we crash.
  packet_mreq request{};
  request.mr_ifindex = FIndex;
  request.mr_type = PACKET_MR_PROMISC;
  int option = promiscuous ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
  if (int error = SetOption(FSocket.Get(), SOL_PACKET, option, &request, sizeof request)) {
    return error;
  }
  FPromiscuous = promiscuous;
  return 0;
}

int ADAPTER::SetHwFilter(uint32_t filter) {
  // Filter bits name the frame kinds accepted; promiscuous already accepts
  // the directed ones, so both together mean promiscuous.
  bool promiscuous;
  if (filter == NDIS_PACKET_TYPE_PROMISCUOUS ||
      filter == (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED)) {
    promiscuous = true;
  } else if (filter == NDIS_PACKET_TYPE_DIRECTED) {
    promiscuous = false;
  } else {
    return EINVAL;
  }
  bool directedOnly = !promiscuous;
  if (directedOnly != FDirectedOnly) {
    if (int error = AttachFilter(directedOnly, FProgram)) {
      return error;
    }
  }
  if (int error = SetPromiscuous(promiscuous)) {
    if (directedOnly != FDirectedOnly) {
      AttachFilter(FDirectedOnly, FProgram);
    }
    return error;
  }
  FDirectedOnly = directedOnly;
  return 0;
}

int ADAPTER::SetProgram(std::span<const bpf_insn> program) {
  if (program.empty() || program.size() > MaximumProgramLength) {
    return EINVAL;
  }
  if (int error = AttachFilter(FDirectedOnly, program)) {
    return error;
  }
  FProgram.assign(program.begin(), program.end());
  return 0;
}

std::expected<bpf_stat, int> ADAPTER::Statistics() {
  tpacket_stats_v3 counts{};
  socklen_t length = sizeof counts;
  if (getsockopt(FSocket.Get(), SOL_PACKET, PACKET_STATISTICS, &counts, &length) != 0) {
    return std::unexpected(errno);
  }
  // Each query takes the kernel's counts since the previous one, whichever
  // thread asked, so only the sum needs the lock; the kernel guards its side.
  std::lock_guard lock(FStatisticsLock);
  // tp_packets already includes the drops: every frame that reached us.
  FReceived += counts.tp_packets;
  FDropped += counts.tp_drops;
  return bpf_stat{Saturated(FReceived), Saturated(FDropped)};
}

NetType ADAPTER::NetworkType() const {
  // Loopback frames carry an Ethernet header, so both are medium 0.
  NetType type{0, 0};
  if (auto name = InterfaceName(FSocket.Get(), FIndex)) {
    type.LinkSpeed = LinkSpeed(FSocket.Get(), *name);
  }
  return type;
}
