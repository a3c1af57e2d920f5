#include "driver/AdapterRing.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <utility>

uint32_t RetireTimeout(int readTimeoutMs) {
  return readTimeoutMs > 0 ? static_cast<uint32_t>(readTimeoutMs) : 0;
}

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

bool TAdapterRing::Rebuilds(const TRingGeometry& geometry, int readTimeoutMs) const {
  return !FRing || FRing->Geometry() != geometry ||
         FRing->RetireTimeout() != RetireTimeout(readTimeoutMs);
}

int TAdapterRing::Build(const TRingGeometry& geometry, int readTimeoutMs) {
  auto ring = TRing::Create(FSocket, geometry, RetireTimeout(readTimeoutMs));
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
  return FRing ? 0 : Build(FGeometry, FReadTimeoutMs);
}

int TAdapterRing::Rebuild(const TRingGeometry& geometry, int readTimeoutMs) {
  if (!Rebuilds(geometry, readTimeoutMs)) {
    return 0;
  }
  DropRing();
  return Build(geometry, readTimeoutMs);
}

int TAdapterRing::Change(const TRingGeometry& geometry, int readTimeoutMs) {
  const int error = Rebuild(geometry, readTimeoutMs);
  if (error == 0) {
    FGeometry = geometry;
    FReadTimeoutMs = readTimeoutMs;
    return 0;
  }
  // Back to the ring we had, so the adapter stays usable.
  DropRing();
  if (int fallbackError = Build(FGeometry, FReadTimeoutMs)) {
    return fallbackError;
  }
  return error;
}

int TAdapterRing::SetGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  return Change(geometry, FReadTimeoutMs);
}

int TAdapterRing::SetReadTimeout(int milliseconds) {
  return Change(FGeometry, milliseconds);
}

int TAdapterRing::Reset() {
  // A partly filled block stays the kernel's until it retires; a new ring
  // is the only way to drop its frames too.
  DropRing();
  return Ensure();
}
