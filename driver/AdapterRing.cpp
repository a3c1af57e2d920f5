#include "driver/AdapterRing.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <utility>

int TAdapterRing::HookCapture() {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = FIndex;
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  // Binding to an interface that is down leaves ENETDOWN pending; capture
  // simply starts when it comes up, so that is no error of ours.
  int pending = 0;
  socklen_t length = sizeof pending;
  getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &pending, &length);
  return 0;
}

void TAdapterRing::DropRing() {
  if (FRing) {
    FTakenEarlier += FRing->Walk().FramesTaken();
    FRing.reset();
  }
}

uint64_t TAdapterRing::FramesTaken() const {
  return FTakenEarlier + (FRing ? FRing->Walk().FramesTaken() : 0);
}

bool TAdapterRing::Rebuilds(const TRingGeometry& geometry) const {
  return !FRing || FRing->Geometry() != geometry;
}

int TAdapterRing::Build(const TRingGeometry& geometry) {
  auto ring = TRing::Create(FSocket, geometry, RingBlockTimeoutMs);
  if (!ring) {
    return ring.error();
  }
  FRing.emplace(std::move(*ring));
  if (int error = HookCapture()) {
    // A ring that nothing feeds would pass for a quiet link; without one,
    // the next Ensure tries again.
    DropRing();
    return error;
  }
  return 0;
}

int TAdapterRing::Ensure() {
  return FRing ? 0 : Build(FGeometry);
}

int TAdapterRing::Rebuild(const TRingGeometry& geometry) {
  if (!Rebuilds(geometry)) {
    return 0;
  }
  DropRing();
  return Build(geometry);
}

int TAdapterRing::Change(const TRingGeometry& geometry) {
  const int error = Rebuild(geometry);
  if (error == 0) {
    FGeometry = geometry;
    return 0;
  }
  // Back to the ring we had, so the adapter stays usable.
  DropRing();
  if (int fallbackError = Build(FGeometry)) {
    return fallbackError;
  }
  return error;
}

int TAdapterRing::SetGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  return Change(geometry);
}

int TAdapterRing::Reset() {
  // A partly filled block stays the kernel's until it retires; a new ring
  // is the only way to drop its frames too.
  DropRing();
  return Ensure();
}
