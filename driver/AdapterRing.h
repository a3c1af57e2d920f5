// An adapter's receive ring and the settings it is built with: its geometry
// and the read timeout. Capture is hooked on the interface from the first
// ring on.
//
// A new geometry rebuilds the ring, discarding the frames it held; a new
// read timeout only changes how long a receive waits. The socket stays
// hooked meanwhile (binding to protocol 0 keeps the protocol bound), so the
// adapter stops its intake with its filter first (TAdapterFilter::StopIntake)
// and counts the discarded frames as dropped (TRingLoss). When a rebuild
// fails, the ring the adapter had is built again, so the adapter stays usable with its old
// settings; should that fail too, the adapter is left without a ring, and the next Ensure (every
// receive) builds it again or says why it cannot.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/Ring.h"
#include "driver/SlotRing.h"

namespace gander {

// What a fresh adapter has before anyone sets it: what the capture layer
// asks for (100 ms, 1000000 bytes: the least ring, 6 MiB), so its requests
// find the ring already right. Every other setting builds the ring again
// while capture runs, which costs the kernel the clearing of its memory
// once more, and the frames that come during the swap.
inline constexpr int DefaultReadTimeout = 100;
inline constexpr uint64_t DefaultRingBytes = 1000000;

// How long a frame may wait in a partly filled block before the kernel
// hands the block over: the longest a frame waits unseen at low rates. At
// full rate blocks fill long before it runs out (a 256 KiB block holds
// 0.1 ms of 1514-byte frames at line rate), so it costs nothing there; on a
// quiet link it costs at most one wake-up per timeout while frames come.
// It is not the read timeout: a receive may wait 100 ms for data, but a
// frame that arrived must not wait that long to be seen.
inline constexpr uint32_t RingBlockTimeoutMs = 2;

class TAdapterRing {
 public:
  // For the socket (TPACKET_V3, protocol 0) of the interface with that
  // index; no ring until Ensure.
  // hooked: one ring of a group (helper/RingGroup.h), whose socket was
  // hooked on as it joined and is never bound again.
  TAdapterRing(int socket, int index, bool hooked = false)
      : FSocket(socket), FIndex(index), FHooked(hooked) {}

  // Builds the ring with the current settings and hooks capture on, unless
  // there is a ring already. The error is an errno.
  int Ensure();
  // The ring, a TPACKET_V3 one of blocks, or in immediate mode a TPACKET_V2
  // one of slots; one of them after a successful Ensure.
  TRing* Blocks() { return FRing ? &*FRing : nullptr; }
  TSlotRing* Slots() { return FSlots ? &*FSlots : nullptr; }

  // Returns the error of the change, or, when going back to the old ring
  // failed as well, the error of that (see above).
  int SetGeometry(const TRingGeometry& geometry);
  // Never rebuilds the ring.
  void SetReadTimeout(int milliseconds) { FReadTimeoutMs = milliseconds; }
  // Discards every frame captured and not yet handed out.
  int Reset();
  // Immediate mode: a ring of slots, each frame handed over as it comes, a
  // wake-up for each; otherwise blocks, handed over full or after
  // RingBlockTimeoutMs. A change rebuilds the ring, as a new geometry does.
  int SetImmediate(bool immediate);
  bool Immediate() const { return FImmediate; }

  const TRingGeometry& Geometry() const { return FGeometry; }
  int ReadTimeout() const { return FReadTimeoutMs; }
  bool HasRing() const { return FRing.has_value() || FSlots.has_value(); }
  // Whether this geometry differs from the ring's, so that setting it
  // rebuilds the ring.
  bool Rebuilds(const TRingGeometry& geometry) const;
  // Frames taken from this adapter's rings, the current one included.
  uint64_t FramesTaken() const;

 private:
  int HookCapture();
  void DropRing();
  int Build(const TRingGeometry& geometry, bool immediate);
  int BuildRing(const TRingGeometry& geometry, bool immediate);
  int Rebuild(const TRingGeometry& geometry, bool immediate);
  int Change(const TRingGeometry& geometry, bool immediate);

  int FSocket;
  int FIndex;
  bool FHooked;
  std::optional<TRing> FRing;
  std::optional<TSlotRing> FSlots;
  uint64_t FTakenEarlier = 0;  // from the rings dropped before this one
  bool FImmediate = false;
  TRingGeometry FGeometry = RingGeometryFor(DefaultRingBytes);
  int FReadTimeoutMs = DefaultReadTimeout;
};

}  // namespace gander
