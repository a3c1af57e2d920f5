// An adapter's receive ring and the settings it is built with: its geometry
// and the read timeout, which is its block timeout. Capture is hooked on the
// interface exactly while there is a ring to take the frames.
//
// A new geometry or read timeout rebuilds the ring, discarding the frames it
// held. When that fails, the ring the adapter had is built again, so the
// adapter stays usable with its old settings; should that fail too, the
// adapter is left without a ring, and the next Ensure (every receive) builds
// it again or says why it cannot.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/Ring.h"

// What a fresh adapter has before anyone sets it: what the capture layer
// asks for (100 ms, 1000000 bytes), so its requests find the ring already
// right. Every other setting builds the ring again, which costs the kernel
// the clearing of its memory (4 MiB) once more.
inline constexpr int DefaultReadTimeout = 100;
inline constexpr uint64_t DefaultRingBytes = 1000000;

// The block timeout for a read timeout. 0 means "wait for data", which
// leaves the block timeout to the kernel (it derives one from the link
// speed, a few milliseconds).
uint32_t RetireTimeout(int readTimeoutMs);

class TAdapterRing {
 public:
  // For the socket (TPACKET_V3, protocol 0) of the interface with that
  // index; no ring until Ensure.
  TAdapterRing(int socket, int index) : FSocket(socket), FIndex(index) {}

  // Builds the ring with the current settings and hooks capture on, unless
  // there is a ring already. The error is an errno.
  int Ensure();
  // The ring; only after a successful Ensure.
  TRing& Ring() { return *FRing; }

  // Each returns the error of the change, or, when going back to the old
  // ring failed as well, the error of that (see above).
  int SetGeometry(const TRingGeometry& geometry);
  int SetReadTimeout(int milliseconds);
  // Discards every frame captured and not yet handed out.
  int Reset();

  const TRingGeometry& Geometry() const { return FGeometry; }
  int ReadTimeout() const { return FReadTimeoutMs; }

 private:
  int HookCapture();
  int UnhookCapture();
  int Build(const TRingGeometry& geometry, int readTimeoutMs);
  int Rebuild(const TRingGeometry& geometry, int readTimeoutMs);
  int Change(const TRingGeometry& geometry, int readTimeoutMs);

  int FSocket;
  int FIndex;
  std::optional<TRing> FRing;
  TRingGeometry FGeometry = RingGeometryFor(DefaultRingBytes);
  int FReadTimeoutMs = DefaultReadTimeout;
};
