// The TPACKET_V3 receive ring of one AF_PACKET socket: its geometry, the
// kernel ring mapped into our memory, and the in-order walk over the frames
// of the blocks the kernel has handed over.
//
// The kernel fills one block at a time and hands it over (TP_STATUS_USER)
// when it is full or when tp_retire_blk_tov milliseconds have passed since
// the block was opened: the block timeout is how long a frame may sit
// unseen, so it is kept equal to the read timeout.
#pragma once

#include <linux/if_packet.h>

#include <cstdint>
#include <expected>

#include "driver/Mapping.h"
#include "driver/RingWalk.h"

// Chosen by measurement: docs/benchmarks.md has the figures, from
// bench/ring_loss (a veth peer blasting 1,000,000 frames at a receiver that
// drains into a 256000-byte buffer, on 2 cores).
//
// 256 KiB blocks: a block must hold the largest frame whole (65550 bytes on
// lo, whose MTU is 65536, and as much for a GRO super-frame on veth) or the
// kernel cuts it, and the kernel closes a block when the next frame does
// not fit, so 128 KiB blocks would carry one such frame each. At equal ring
// size, 128 KiB and 256 KiB blocks lost alike; 1 MiB blocks lost more
// (2.2 % against 0 % at 4 MiB with a slow reader): what matters is having
// many blocks, so the kernel can fill some while the reader empties others.
inline constexpr uint32_t RingBlockSize = 256 * 1024;
// At least 4 MiB (16 blocks), whatever is asked for: with full-size frames
// a 1 MiB ring lost 0.2 to 0.9 % of a blast to a bare reader and up to 15 %
// to a slower one, 2 MiB still lost some, and 4 MiB lost none in 29 of 32
// runs. So PacketSetBuff(1000000), the capture layer's request, gets 4 MiB:
// "at least" the bytes asked for, and 4 MiB is little memory for that.
inline constexpr uint32_t RingMinimumBlocks = 16;

// The geometry that gives at least bytes bytes in blocks of blockSize.
TRingGeometry RingGeometryFor(uint64_t bytes, uint32_t blockSize = RingBlockSize);

// Whether the kernel can take the geometry at all (block size a power of two
// and a multiple of the page size, a sane block count).
bool ValidRingGeometry(const TRingGeometry& geometry);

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
  uint32_t RetireTimeout() const { return FRetireTimeoutMs; }

  // The walk over the frames the kernel has handed over.
  TRingWalk& Walk() { return FWalk; }

 private:
  TRing(int socket, TMapping mapping, const TRingGeometry& geometry, uint32_t retireTimeoutMs);

  int FSocket;
  TMapping FMapping;
  uint32_t FRetireTimeoutMs;
  TRingWalk FWalk;
};
