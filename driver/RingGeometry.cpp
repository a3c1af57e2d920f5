/*
 * Turns a byte count into a ring shape and checks a shape against page size and block count
 * limits.
 */
#include "driver/RingGeometry.h"

#include <unistd.h>

#include <bit>

namespace gander {

TRingGeometry RingGeometryFor(uint64_t bytes, uint32_t blockSize) {
  // Rounds up: 7000000 bytes in 262144-byte blocks take 27, while 1000000 take 4, raised to 24
  // below.
  uint64_t count = (bytes + blockSize - 1) / blockSize;
  if (count < RingMinimumBlocks) {
    count = RingMinimumBlocks;
  }
  if (count > UINT32_MAX) {
    count = UINT32_MAX;
  }
  return {blockSize, static_cast<uint32_t>(count)};
}

bool ValidRingGeometry(const TRingGeometry& geometry) {
  auto pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return std::has_single_bit(geometry.BlockSize) && geometry.BlockSize >= pageSize &&
         geometry.BlockCount >= 1 && geometry.BlockCount <= (1u << 20);
}

}  // namespace gander
