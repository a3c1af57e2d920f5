#include "driver/Ring.h"

#include <cerrno>

#include "driver/KernelRing.h"

namespace gander {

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
  auto mapping = MapKernelRing(socket, &request, sizeof request, geometry.Bytes());
  if (!mapping) {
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
  FreeKernelRing(FSocket, FMapping);
}

}  // namespace gander
