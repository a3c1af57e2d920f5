// The TPACKET_V2 receive ring of one AF_PACKET socket (driver/SlotWalk.h):
// one slot a frame, handed over by itself, for immediate mode. Frames
// larger than a slot are cut to fit (their captured length says so), so a
// slot holds the interface's largest frame: its MTU, an Ethernet header and
// a VLAN tag.
#pragma once

#include <cstdint>
#include <expected>

#include "driver/Mapping.h"
#include "driver/RingGeometry.h"
#include "driver/SlotWalk.h"

namespace gander {

// The slot ring for a block ring's geometry, with slots that hold a frame
// of mtu bytes of payload.
TSlotGeometry SlotGeometryFor(const TRingGeometry& blocks, uint32_t mtu);

class TSlotRing {
 public:
  // Sets up the ring on socket, which must already use TPACKET_V2, and maps
  // it. The error is an errno.
  static std::expected<TSlotRing, int> Create(int socket, const TSlotGeometry& geometry);

  // Unmaps the ring and gives its memory back to the kernel.
  ~TSlotRing();
  TSlotRing(TSlotRing&& other) noexcept;
  TSlotRing& operator=(TSlotRing&&) = delete;
  TSlotRing(const TSlotRing&) = delete;
  TSlotRing& operator=(const TSlotRing&) = delete;

  TSlotWalk& Walk() { return FWalk; }
  const TSlotWalk& Walk() const { return FWalk; }

 private:
  TSlotRing(int socket, TMapping mapping, const TSlotGeometry& geometry);

  int FSocket;
  TMapping FMapping;
  TSlotWalk FWalk;
};

}  // namespace gander
