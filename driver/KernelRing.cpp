#include "driver/KernelRing.h"

#include <linux/if_packet.h>

#include <cerrno>

namespace gander {

namespace {

// Large enough for either request: the kernel reads the one of the
// socket's ring version.
int ReleaseRing(int socket) {
  tpacket_req3 none{};
  return setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &none, sizeof none) == 0 ? 0 : errno;
}

}  // namespace

std::expected<TMapping, int> MapKernelRing(int socket, const void* request, socklen_t length,
                                           uint64_t bytes) {
  if (setsockopt(socket, SOL_PACKET, PACKET_RX_RING, request, length) != 0) {
    return std::unexpected(errno);
  }
  auto mapping = TMapping::Map(socket, bytes);
  if (!mapping) {
    ReleaseRing(socket);
  }
  return mapping;
}

void FreeKernelRing(int socket, TMapping& mapping) {
  const int savedErrno = errno;
  mapping = TMapping();
  ReleaseRing(socket);
  errno = savedErrno;
}

}  // namespace gander
