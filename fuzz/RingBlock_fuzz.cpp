// The driver's walk over TPACKET_V3 blocks and its record writer, over ring
// memory whose block descriptors and frame headers are arbitrary bytes: the
// walk must hand out only frames that lie inside their block, in order, and
// the records written from them must read back as those frames. Or, lending
// in place, every lent frame (its VLAN tag put back) lies inside its block
// past its header, and a held block is never walked again.
//
// Input: ring shape and reader settings (FuzzedDataProvider), then the ring
// bytes from block 0 on. Blocks are handed over as the ready mask says.
#include <fuzzer/FuzzedDataProvider.h>

#include <linux/if_packet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bpf.h"
#include "driver/FrameInPlace.h"
#include "driver/RecordWriter.h"
#include "driver/RingWalk.h"
#include "driver/SlotWalk.h"
#include "fuzz/Require.h"

using namespace gander;

namespace {

constexpr uint32_t BlockSizes[] = {128, 256, 1024, 4096};
constexpr uint32_t MaxBlocks = 4;
constexpr int MaxReceives = 8;

struct TRingShape {
  TRingGeometry Geometry;
  uint8_t ReadyMask = 0;
  bool Loopback = false;
  uint32_t BufferLength = BPF_HDR_LEN;
  bool Lend = false;
  uint32_t SlotSize = 0;  // nonzero: the ring is one of TPACKET_V2 slots
};

// Checks each frame the walk hands out: inside its block, and, once taken,
// after the block's previous frame without overlapping its header.
class TFrameCheck {
 public:
  TFrameCheck(const uint8_t* ring, const TRingGeometry& geometry)
      : FRing(ring), FGeometry(geometry) {}

  void Peeked(const tpacket3_hdr* frame) const {
    const auto* at = reinterpret_cast<const uint8_t*>(frame);
    GANDER_REQUIRE(at >= FRing && at < FRing + FGeometry.Bytes());
    const uint64_t offset = OffsetInBlock(at);
    GANDER_REQUIRE(offset + sizeof(tpacket3_hdr) <= FGeometry.BlockSize);
    GANDER_REQUIRE(offset + frame->tp_mac + frame->tp_snaplen <= FGeometry.BlockSize);
  }

  void Taken(const tpacket3_hdr* frame) {
    const auto* at = reinterpret_cast<const uint8_t*>(frame);
    const uint64_t block = static_cast<uint64_t>(at - FRing) / FGeometry.BlockSize;
    const uint64_t offset = OffsetInBlock(at);
    if (block == FLastBlock) {
      GANDER_REQUIRE(offset >= FLastOffset + sizeof(tpacket3_hdr));
    }
    FLastBlock = block;
    FLastOffset = offset;
    ++FFrames;
  }

  uint64_t Frames() const { return FFrames; }

 private:
  uint64_t OffsetInBlock(const uint8_t* at) const {
    return static_cast<uint64_t>(at - FRing) % FGeometry.BlockSize;
  }

  const uint8_t* FRing;
  TRingGeometry FGeometry;
  uint64_t FLastBlock = UINT64_MAX;
  uint64_t FLastOffset = 0;
  uint64_t FFrames = 0;
};

// Walks the records back: each where the last one's aligned end says, an
// 18-byte header, the frame as captured (with its VLAN tag put back, within
// the kernel's cut when there was one), and
// the last ending exactly where the writer says.
void CheckRecords(const std::vector<uint8_t>& buffer, uint32_t written,
                  const std::vector<TCapturedFrame>& frames) {
  uint32_t pos = 0;
  for (const TCapturedFrame& frame : frames) {
    GANDER_REQUIRE(pos + BPF_HDR_LEN <= written);
    bpf_hdr header{};
    std::memcpy(&header, buffer.data() + pos, BPF_HDR_LEN);
    GANDER_REQUIRE(header.bh_hdrlen == BPF_HDR_LEN);
    GANDER_REQUIRE(uint64_t{pos} + BPF_HDR_LEN + header.bh_caplen <= written);
    const bool tagged = frame.HasVlanTag && frame.Captured >= 12;
    // A frame the kernel cut keeps the cut's length, tag and all.
    const bool cut = frame.Captured < frame.WireLength;
    const uint64_t whole = uint64_t{frame.Captured} + (tagged && !cut ? 4 : 0);
    // Only a frame larger than the whole buffer is cut, and only as the
    // first record.
    GANDER_REQUIRE(header.bh_caplen == whole || (pos == 0 && header.bh_caplen < whole));
    GANDER_REQUIRE(header.bh_datalen >= header.bh_caplen);
    const uint8_t* data = buffer.data() + pos + BPF_HDR_LEN;
    if (!tagged) {
      GANDER_REQUIRE(std::memcmp(data, frame.Data, header.bh_caplen) == 0);
    } else {
      const uint32_t head = std::min<uint32_t>(header.bh_caplen, 12);
      GANDER_REQUIRE(std::memcmp(data, frame.Data, head) == 0);
      if (header.bh_caplen > 16) {
        GANDER_REQUIRE(std::memcmp(data + 16, frame.Data + 12, header.bh_caplen - 16) == 0);
      }
    }
    pos = WordAlign(pos + BPF_HDR_LEN + header.bh_caplen);
  }
  GANDER_REQUIRE(frames.empty() ? written == 0 : WordAlign(written) == pos);
}

// One receive as the adapter drains the ring into the caller's buffer.
void Receive(TRingWalk& walk, TFrameCheck& check, const TRingShape& shape) {
  std::vector<uint8_t> buffer(shape.BufferLength);
  TRecordWriter writer(buffer.data(), shape.BufferLength);
  std::vector<TCapturedFrame> frames;
  while (const tpacket3_hdr* frame = walk.PeekFrame()) {
    GANDER_REQUIRE(walk.PeekFrame() == frame);
    check.Peeked(frame);
    if (shape.Loopback && FramePacketType(frame) == PACKET_OUTGOING) {
      check.Taken(frame);
      walk.TakeFrame();
      continue;
    }
    const TCapturedFrame captured = CapturedFrameOf(frame);
    if (!writer.Append(captured)) {
      break;
    }
    frames.push_back(captured);
    check.Taken(frame);
    walk.TakeFrame();
  }
  CheckRecords(buffer, writer.BytesWritten(), frames);
}

// One loan as the adapter lends: frames in place, their blocks held; every
// other loan gives the held blocks back.
void Lend(TRingWalk& walk, TFrameCheck& check, const TRingGeometry& geometry, const uint8_t* ring,
          int round) {
  walk.HoldEndedBlocks(true);
  while (tpacket3_hdr* frame = walk.PeekFrame()) {
    check.Peeked(frame);
    const auto* at = reinterpret_cast<const uint8_t*>(frame);
    const uint64_t blockStart =
        static_cast<uint64_t>(at - ring) / geometry.BlockSize * geometry.BlockSize;
    if (const auto lent = FrameInPlace(frame)) {
      const auto start = static_cast<uint64_t>(lent->Data - ring);
      GANDER_REQUIRE(lent->Data >= at + sizeof(tpacket3_hdr));
      GANDER_REQUIRE(start + lent->Captured <= blockStart + geometry.BlockSize);
    }
    check.Taken(frame);
    walk.TakeFrame();
  }
  GANDER_REQUIRE(walk.HeldBlocks() <= geometry.BlockCount);
  if (round % 2 == 1) {
    walk.ReleaseHeld(walk.HeldBlocks());
  }
  walk.HoldEndedBlocks(false);
}

// The slots of a TPACKET_V2 ring, walked and lent in place: every frame
// handed out lies inside its slot, past its header.
void WalkSlots(uint8_t* ring, const TRingShape& shape) {
  const TSlotGeometry geometry{shape.Geometry.BlockSize, shape.Geometry.BlockCount, shape.SlotSize};
  TSlotWalk walk(ring, geometry);
  walk.HoldEndedBlocks(shape.Lend);
  for (int round = 0; round < MaxReceives; ++round) {
    while (tpacket2_hdr* frame = walk.PeekFrame()) {
      const auto* at = reinterpret_cast<const uint8_t*>(frame);
      const uint64_t slot = static_cast<uint64_t>(at - ring) / shape.SlotSize;
      GANDER_REQUIRE(slot < geometry.SlotCount());
      if (const auto lent = FrameInPlace(frame)) {
        GANDER_REQUIRE(lent->Data >= at + sizeof(tpacket2_hdr));
        GANDER_REQUIRE(static_cast<uint64_t>(lent->Data - ring) + lent->Captured <=
                       (slot + 1) * shape.SlotSize);
      }
      walk.TakeFrame();
    }
    GANDER_REQUIRE(walk.HeldBlocks() <= geometry.SlotCount());
    walk.ReleaseHeld(walk.HeldBlocks() / 2);
  }
}

TRingShape ConsumeShape(FuzzedDataProvider& input) {
  TRingShape shape;
  shape.Geometry.BlockSize = input.PickValueInArray(BlockSizes);
  shape.Geometry.BlockCount = input.ConsumeIntegralInRange<uint32_t>(1, MaxBlocks);
  shape.ReadyMask = input.ConsumeIntegral<uint8_t>();
  shape.Loopback = input.ConsumeBool();
  shape.BufferLength = input.ConsumeIntegralInRange<uint32_t>(BPF_HDR_LEN, 8192);
  shape.Lend = input.ConsumeBool();
  constexpr uint32_t SlotSizes[] = {0, 64, 128};
  shape.SlotSize = input.PickValueInArray(SlotSizes);
  return shape;
}

// The ring's bytes from the input; the ready mask hands blocks over.
std::vector<uint8_t> ConsumeRing(FuzzedDataProvider& input, const TRingShape& shape) {
  std::vector<uint8_t> ring(shape.Geometry.Bytes());
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  std::copy_n(bytes.begin(), std::min(bytes.size(), ring.size()), ring.begin());
  for (uint32_t i = 0; i < shape.Geometry.BlockCount; ++i) {
    auto* block =
        reinterpret_cast<tpacket_block_desc*>(ring.data() + uint64_t{i} * shape.Geometry.BlockSize);
    if ((shape.ReadyMask >> i) & 1) {
      block->hdr.bh1.block_status |= TP_STATUS_USER;
    } else {
      block->hdr.bh1.block_status &= ~uint32_t{TP_STATUS_USER};
    }
  }
  return ring;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const TRingShape shape = ConsumeShape(input);
  std::vector<uint8_t> ring = ConsumeRing(input, shape);
  if (shape.SlotSize != 0) {
    WalkSlots(ring.data(), shape);
    return 0;
  }

  TRingWalk walk(ring.data(), shape.Geometry);
  TFrameCheck check(ring.data(), shape.Geometry);
  for (int i = 0; i < MaxReceives; ++i) {
    if (shape.Lend) {
      Lend(walk, check, shape.Geometry, ring.data(), i);
    } else {
      Receive(walk, check, shape);
    }
  }
  // Headers never overlap, so no block yields more frames than it can hold.
  GANDER_REQUIRE(check.Frames() <= uint64_t{shape.Geometry.BlockCount} *
                                       (shape.Geometry.BlockSize / sizeof(tpacket3_hdr)));
  return 0;
}
