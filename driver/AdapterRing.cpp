#include "driver/AdapterRing.h"

#include <sys/socket.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <utility>

#include "driver/Interface.h"
#include "helper/InterfaceBinding.h"

namespace gander {

int TAdapterRing::HookCapture() {
  // A new ring keeps a hooked socket hooked on.
  if (FHooked) {
    return 0;
  }
  // An interface that is down is no error of ours: capture simply starts
  // when it comes up.
  int pending = 0;
  return BindToInterface(FSocket, FIndex, ETH_P_ALL, &pending);
}

void TAdapterRing::DropRing() {
  FTakenEarlier = FramesTaken();
  FRing.reset();
  FSlots.reset();
}

uint64_t TAdapterRing::FramesTaken() const {
  return FTakenEarlier + (FRing ? FRing->Walk().FramesTaken() : 0) +
         (FSlots ? FSlots->Walk().FramesTaken() : 0);
}

bool TAdapterRing::Rebuilds(const TRingGeometry& geometry) const {
  return !HasRing() || FGeometry != geometry;
}

int TAdapterRing::BuildRing(const TRingGeometry& geometry, bool immediate) {
  // The socket's ring version is set while it has no ring.
  int version = immediate ? TPACKET_V2 : TPACKET_V3;
  if (setsockopt(FSocket, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    return errno;
  }
  if (!immediate) {
    auto ring = TRing::Create(FSocket, geometry, RingBlockTimeoutMs);
    if (!ring) {
      return ring.error();
    }
    FRing.emplace(std::move(*ring));
    return 0;
  }
  auto name = InterfaceName(FSocket, FIndex);
  if (!name) {
    return name.error();
  }
  auto mtu = InterfaceMtu(FSocket, *name);
  if (!mtu) {
    return mtu.error();
  }
  auto slots = TSlotRing::Create(FSocket, SlotGeometryFor(geometry, *mtu));
  if (!slots) {
    return slots.error();
  }
  FSlots.emplace(std::move(*slots));
  return 0;
}

int TAdapterRing::Build(const TRingGeometry& geometry, bool immediate) {
  if (int error = BuildRing(geometry, immediate)) {
    return error;
  }
  if (int error = HookCapture()) {
    // A ring that nothing feeds would pass for a quiet link; without one,
    // the next Ensure tries again.
    DropRing();
    return error;
  }
  return 0;
}

int TAdapterRing::Ensure() {
  return HasRing() ? 0 : Build(FGeometry, FImmediate);
}

int TAdapterRing::Rebuild(const TRingGeometry& geometry, bool immediate) {
  if (!Rebuilds(geometry) && immediate == FImmediate) {
    return 0;
  }
  DropRing();
  return Build(geometry, immediate);
}

int TAdapterRing::Change(const TRingGeometry& geometry, bool immediate) {
  const int error = Rebuild(geometry, immediate);
  if (error == 0) {
    FGeometry = geometry;
    FImmediate = immediate;
    return 0;
  }
  // Back to the ring we had, so the adapter stays usable.
  DropRing();
  if (int fallbackError = Build(FGeometry, FImmediate)) {
    return fallbackError;
  }
  return error;
}

int TAdapterRing::SetGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  return Change(geometry, FImmediate);
}

int TAdapterRing::SetImmediate(bool immediate) {
  return Change(FGeometry, immediate);
}

int TAdapterRing::Reset() {
  // A partly filled block stays the kernel's until it retires; a new ring
  // is the only way to drop its frames too.
  DropRing();
  return Ensure();
}

}  // namespace gander
