#include "driver/CaptureSocket.h"

#include <net/if_arp.h>

#include <linux/if_packet.h>

#include <cerrno>
#include <utility>

#include "driver/Interface.h"

namespace gander {

namespace {

// Protocol 0: the socket receives nothing until capture is hooked on, once
// the ring is there to take the frames.
std::expected<TFileDescriptor, int> OpenPacketSocket() {
  TFileDescriptor socketFd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!socketFd.Valid()) {
    return std::unexpected(errno);
  }
  return socketFd;
}

}  // namespace

int SetSocketOption(int socket, int level, int name, const void* value, socklen_t length) {
  return setsockopt(socket, level, name, value, length) == 0 ? 0 : errno;
}

std::expected<TCaptureSocket, int> OpenCaptureSocket(const char* name) {
  if (name == nullptr) {
    return std::unexpected(EINVAL);
  }
  auto opened = OpenPacketSocket();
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
  if (int error =
          SetSocketOption(socketFd.Get(), SOL_PACKET, PACKET_VERSION, &version, sizeof version)) {
    return std::unexpected(error);
  }
  bool loopback = *hardwareType == ARPHRD_LOOPBACK;
  if (loopback) {
    // On lo the kernel shows each frame twice, leaving and arriving; keep
    // only the arrival. Kernels before 4.20 lack the option, and the
    // receive skips the outgoing copy itself.
    int on = 1;
    SetSocketOption(socketFd.Get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  }
  return TCaptureSocket{std::move(socketFd), *index, loopback};
}

}  // namespace gander
