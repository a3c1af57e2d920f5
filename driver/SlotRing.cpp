#include "driver/SlotRing.h"

#include <linux/if_packet.h>

#include <bit>
#include <cerrno>

#include "driver/KernelRing.h"

namespace gander {

namespace {

// The header, its address and the kernel's padding before a frame: what the
// kernel puts in a slot ahead of the MAC header, with room to spare.
constexpr uint32_t SlotHeadRoom = 128;
// A VLAN tag the kernel takes out still counts against the slot.
constexpr uint32_t LinkHeaderBytes = 14 + 4;

}  // namespace

TSlotGeometry SlotGeometryFor(const TRingGeometry& blocks, uint32_t mtu) {
  // A power of two, so that slots divide the block exactly.
  uint32_t slot = std::bit_ceil(SlotHeadRoom + LinkHeaderBytes + mtu);
  if (slot > blocks.BlockSize || slot == 0) {
    slot = blocks.BlockSize;
  }
  return {blocks.BlockSize, blocks.BlockCount, slot};
}

std::expected<TSlotRing, int> TSlotRing::Create(int socket, const TSlotGeometry& geometry) {
  if (geometry.SlotSize == 0 || geometry.SlotSize % TPACKET_ALIGNMENT != 0 ||
      geometry.SlotCount() == 0) {
    return std::unexpected(EINVAL);
  }
  tpacket_req request{};
  request.tp_block_size = geometry.BlockSize;
  request.tp_block_nr = geometry.BlockCount;
  request.tp_frame_size = geometry.SlotSize;
  request.tp_frame_nr = geometry.SlotCount();
  auto mapping = MapKernelRing(socket, &request, sizeof request, geometry.Bytes());
  if (!mapping) {
    return std::unexpected(mapping.error());
  }
  return TSlotRing(socket, std::move(*mapping), geometry);
}

TSlotRing::TSlotRing(int socket, TMapping mapping, const TSlotGeometry& geometry)
    : FSocket(socket), FMapping(std::move(mapping)), FWalk(FMapping.Data(), geometry) {}

TSlotRing::TSlotRing(TSlotRing&& other) noexcept
    : FSocket(other.FSocket), FMapping(std::move(other.FMapping)), FWalk(other.FWalk) {}

TSlotRing::~TSlotRing() {
  if (FMapping.Data() == nullptr) {
    return;  // moved from
  }
  FreeKernelRing(FSocket, FMapping);
}

}  // namespace gander
