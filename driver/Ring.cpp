#include "driver/Ring.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

namespace {

uint32_t LoadAcquire(uint32_t& status) {
  return std::atomic_ref<uint32_t>(status).load(std::memory_order_acquire);
}

// The kernel reads the status before it writes into the block again, so our
// reads of the block must all happen before it sees TP_STATUS_KERNEL.
void StoreRelease(uint32_t& status, uint32_t value) {
  std::atomic_ref<uint32_t>(status).store(value, std::memory_order_release);
}

// Where the kernel puts a frame's sockaddr_ll: right after the header.
constexpr uint32_t AddressOffset = TPACKET_ALIGN(sizeof(tpacket3_hdr));

int FreeKernelRing(int socket) {
  tpacket_req3 none{};
  return setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &none, sizeof none) == 0 ? 0 : errno;
}

}  // namespace

TRingGeometry RingGeometryFor(uint64_t bytes, uint32_t blockSize) {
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
  return std::has_single_bit(geometry.FBlockSize) && geometry.FBlockSize >= pageSize &&
         geometry.FBlockCount >= 1 && geometry.FBlockCount <= (1u << 20);
}

std::expected<TRing, int> TRing::Create(int socket, const TRingGeometry& geometry,
                                        uint32_t retireTimeoutMs) {
  if (!ValidRingGeometry(geometry)) {
    return std::unexpected(EINVAL);
  }
  tpacket_req3 request{};
  request.tp_block_size = geometry.FBlockSize;
  request.tp_block_nr = geometry.FBlockCount;
  // TPACKET_V3 places frames freely inside a block; the frame fields only
  // have to pass the kernel's checks, one "frame" per block does.
  request.tp_frame_size = geometry.FBlockSize;
  request.tp_frame_nr = geometry.FBlockCount;
  request.tp_retire_blk_tov = retireTimeoutMs;
  if (setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
    return std::unexpected(errno);
  }
  auto mapping = TMapping::Map(socket, geometry.Bytes());
  if (!mapping) {
    FreeKernelRing(socket);
    return std::unexpected(mapping.error());
  }
  return TRing(socket, std::move(*mapping), geometry, retireTimeoutMs);
}

TRing::TRing(int socket, TMapping mapping, const TRingGeometry& geometry, uint32_t retireTimeoutMs)
    : FSocket(socket),
      FMapping(std::move(mapping)),
      FGeometry(geometry),
      FRetireTimeoutMs(retireTimeoutMs) {}

TRing::TRing(TRing&& other) noexcept
    : FSocket(other.FSocket),
      FMapping(std::move(other.FMapping)),
      FGeometry(other.FGeometry),
      FRetireTimeoutMs(other.FRetireTimeoutMs),
      FBlockIndex(other.FBlockIndex),
      FBlockOpen(other.FBlockOpen),
      FFrameIndex(other.FFrameIndex),
      FFrameOffset(other.FFrameOffset) {}

TRing::~TRing() {
  if (FMapping.Data() == nullptr) {
    return;  // moved from
  }
  // The kernel refuses to drop a ring that is still mapped.
  FMapping = TMapping();
  int savedErrno = errno;
  FreeKernelRing(FSocket);
  errno = savedErrno;
}

tpacket_block_desc* TRing::Block(uint32_t index) const {
  return reinterpret_cast<tpacket_block_desc*>(FMapping.Data() +
                                               uint64_t{index} * FGeometry.FBlockSize);
}

bool TRing::OpenReadyBlock() {
  tpacket_block_desc* block = Block(FBlockIndex);
  if ((LoadAcquire(block->hdr.bh1.block_status) & TP_STATUS_USER) == 0) {
    return false;
  }
  FBlockOpen = true;
  FFrameIndex = 0;
  FFrameOffset = block->hdr.bh1.offset_to_first_pkt;
  return true;
}

void TRing::ReleaseBlock() {
  StoreRelease(Block(FBlockIndex)->hdr.bh1.block_status, TP_STATUS_KERNEL);
  FBlockOpen = false;
  FBlockIndex = (FBlockIndex + 1) % FGeometry.FBlockCount;
}

// The kernel writes these offsets, but a wrong one must not make us read
// outside the mapping.
bool TRing::FrameInBounds(const tpacket3_hdr* frame) const {
  uint64_t blockSize = FGeometry.FBlockSize;
  uint64_t offset = FFrameOffset;
  return offset + sizeof(tpacket3_hdr) <= blockSize &&
         frame->tp_mac >= AddressOffset + sizeof(sockaddr_ll) &&
         offset + frame->tp_mac + frame->tp_snaplen <= blockSize;
}

const tpacket3_hdr* TRing::PeekFrame() {
  // Each pass either returns or hands one block back, and a handed-back
  // block stops the walk until the kernel fills it again.
  for (uint32_t pass = 0; pass <= FGeometry.FBlockCount; ++pass) {
    if (!FBlockOpen && !OpenReadyBlock()) {
      return nullptr;
    }
    tpacket_block_desc* block = Block(FBlockIndex);
    if (FFrameIndex < block->hdr.bh1.num_pkts &&
        uint64_t{FFrameOffset} + sizeof(tpacket3_hdr) <= FGeometry.FBlockSize) {
      auto* frame = reinterpret_cast<const tpacket3_hdr*>(reinterpret_cast<const uint8_t*>(block) +
                                                          FFrameOffset);
      if (FrameInBounds(frame)) {
        return frame;
      }
    }
    ReleaseBlock();
  }
  return nullptr;
}

void TRing::TakeFrame() {
  if (!FBlockOpen) {
    return;
  }
  tpacket_block_desc* block = Block(FBlockIndex);
  auto* frame =
      reinterpret_cast<const tpacket3_hdr*>(reinterpret_cast<const uint8_t*>(block) + FFrameOffset);
  ++FFrameIndex;
  FFrameOffset += frame->tp_next_offset;
  if (FFrameIndex >= block->hdr.bh1.num_pkts || frame->tp_next_offset == 0) {
    ReleaseBlock();
  }
}

uint8_t FramePacketType(const tpacket3_hdr* frame) {
  sockaddr_ll address;
  std::memcpy(&address, reinterpret_cast<const uint8_t*>(frame) + AddressOffset, sizeof address);
  return address.sll_pkttype;
}
