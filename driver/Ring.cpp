#include "driver/Ring.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

int FreeKernelRing(int socket) {
  tpacket_req3 none{};
  return setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &none, sizeof none) == 0 ? 0 : errno;
}

}  // namespace

std::expected<TRing, int> TRing::Create(int socket, const TRingGeometry& geometry,
                                        uint32_t retireTimeoutMs) {
  if (!ValidRingGeometry(geometry)) {
    return std::unexpected(EINVAL);
  }
  tpacket_req3 request{};
  request.tp_block_size = geometry.BlockSize;
  request.tp_block_nr = geometry.BlockCount;
  // TPACKET_V3 places frames freely inside a block; the frame fields only
  // have to pass the kernel's checks, one "frame" per block does.
  request.tp_frame_size = geometry.BlockSize;
  request.tp_frame_nr = geometry.BlockCount;
  request.tp_retire_blk_tov = retireTimeoutMs;
  if (setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
    return std::unexpected(errno);
  }
  auto mapping = TMapping::Map(socket, geometry.Bytes());
  if (!mapping) {
    FreeKernelRing(socket);
    return std::unexpected(mapping.error());
  }
  return TRing(socket, std::move(*mapping), geometry);
}

TRing::TRing(int socket, TMapping mapping, const TRingGeometry& geometry)
    : FSocket(socket), FMapping(std::move(mapping)), FWalk(FMapping.Data(), geometry) {}

TRing::TRing(TRing&& other) noexcept
    : FSocket(other.FSocket), FMapping(std::move(other.FMapping)), FWalk(other.FWalk) {}

TRing::~TRing() {
  if (FMapping.Data() == nullptr) {
    return;  // moved from
  }
  // The kernel refuses to drop a ring that is still mapped.
  FMapping = TMapping();
  int savedErrno = errno;
  FreeKernelRing(FSocket);
  errno = savedErrno;
}
