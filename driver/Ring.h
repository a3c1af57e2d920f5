// The TPACKET_V3 receive ring of one AF_PACKET socket: its geometry, the
// kernel ring mapped into our memory, and the in-order walk over the frames
// of the blocks the kernel has handed over.
//
// The kernel fills one block at a time and hands it over (TP_STATUS_USER)
// when it is full or when tp_retire_blk_tov milliseconds have passed since
// the block was opened: the block timeout is how long a frame may sit
// unseen (RingBlockTimeoutMs, driver/AdapterRing.h).
#pragma once

#include <linux/if_packet.h>

#include <cstdint>
#include <expected>

#include "driver/Mapping.h"
#include "driver/RingWalk.h"

namespace gander {

class TRing {
 public:
  // Sets up the ring on socket, which must already use TPACKET_V3, and maps
  // it. retireTimeoutMs 0 lets the kernel pick the block timeout from the
  // link speed. The error is an errno.
  static std::expected<TRing, int> Create(int socket, const TRingGeometry& geometry,
                                          uint32_t retireTimeoutMs);

  // Unmaps the ring and gives its memory back to the kernel, so that the
  // socket can take a new ring.
  ~TRing();
  TRing(TRing&& other) noexcept;
  TRing& operator=(TRing&&) = delete;
  TRing(const TRing&) = delete;
  TRing& operator=(const TRing&) = delete;

  const TRingGeometry& Geometry() const { return FWalk.Geometry(); }

  // The walk over the frames the kernel has handed over.
  TRingWalk& Walk() { return FWalk; }
  const TRingWalk& Walk() const { return FWalk; }

 private:
  TRing(int socket, TMapping mapping, const TRingGeometry& geometry);

  int FSocket;
  TMapping FMapping;
  TRingWalk FWalk;
};

}  // namespace gander
