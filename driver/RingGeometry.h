// The shape of a TPACKET_V3 receive ring: how many blocks of what size, and
// the shape an adapter asks the kernel for.
#pragma once

#include <cstdint>

namespace gander {

struct TRingGeometry {
  uint32_t BlockSize = 0;  // bytes, a power of two of at least a page
  uint32_t BlockCount = 0;

  uint64_t Bytes() const { return uint64_t{BlockSize} * BlockCount; }
  bool operator==(const TRingGeometry&) const = default;
};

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
// At least 6 MiB (24 blocks), whatever is asked for: with full-size frames
// a 1 MiB ring lost 0.2 to 0.9 % of a blast to a bare reader and up to 15 %
// to a slower one, 2 MiB still lost some, and 4 MiB lost none in 29 of 32
// runs; and the capture layer lends frames from the ring in place, so the
// frames waiting for delivery (up to 8 blocks, what its receive buffers
// held when it copied) wait in the ring too: 2 MiB more. So
// PacketSetBuff(1000000), the capture layer's request, gets 6 MiB: "at
// least" the bytes asked for, and little memory for that.
inline constexpr uint32_t RingMinimumBlocks = 24;

// The geometry that gives at least bytes bytes in blocks of blockSize.
TRingGeometry RingGeometryFor(uint64_t bytes, uint32_t blockSize = RingBlockSize);

// Whether the kernel can take the geometry at all (block size a power of two
// and a multiple of the page size, a sane block count).
bool ValidRingGeometry(const TRingGeometry& geometry);

}  // namespace gander
