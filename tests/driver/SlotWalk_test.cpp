// The walk over the slots of a TPACKET_V2 ring built in memory: slots come
// in order as the kernel hands them over, one whose frame would lie outside
// it is skipped, and held slots stay ours until released, oldest first.
#include "driver/SlotWalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace gander {

namespace {

constexpr uint32_t SlotSize = 256;
constexpr uint16_t MacOffset = 66;  // where the kernel puts it in a V2 slot

class TSlots {
 public:
  explicit TSlots(uint32_t count) : FBytes(uint64_t{count} * SlotSize), FCount(count) {}
  // One block of all the slots.
  TSlotGeometry Geometry() const { return {FCount * SlotSize, 1, SlotSize}; }
  uint8_t* Data() { return FBytes.data(); }

  void HandOver(uint32_t slot, uint32_t snapLen, uint16_t mac = MacOffset) {
    tpacket2_hdr header{};
    header.tp_status = TP_STATUS_USER;
    header.tp_snaplen = snapLen;
    header.tp_len = snapLen;
    header.tp_mac = mac;
    std::memcpy(At(slot), &header, sizeof header);
  }
  uint32_t Status(uint32_t slot) {
    tpacket2_hdr header;
    std::memcpy(&header, At(slot), sizeof header);
    return header.tp_status;
  }
  // The slots of the frames the walk hands out, each taken at once.
  std::vector<uint32_t> Walk(TSlotWalk& walk) {
    std::vector<uint32_t> slots;
    while (const tpacket2_hdr* frame = walk.PeekFrame()) {
      slots.push_back(
          static_cast<uint32_t>((reinterpret_cast<const uint8_t*>(frame) - Data()) / SlotSize));
      walk.TakeFrame();
    }
    return slots;
  }

 private:
  uint8_t* At(uint32_t slot) { return FBytes.data() + uint64_t{slot} * SlotSize; }
  std::vector<uint8_t> FBytes;
  uint32_t FCount;
};

TEST(SlotWalk, HandsOutSlotsInOrderAndSkipsOnesWhoseFrameLiesOutside) {
  TSlots slots(4);
  slots.HandOver(0, 60);
  slots.HandOver(1, SlotSize);  // runs past its slot
  slots.HandOver(2, 60, 40);    // MAC header inside the address
  slots.HandOver(3, 60);
  TSlotWalk walk(slots.Data(), slots.Geometry());
  EXPECT_EQ(slots.Walk(walk), (std::vector<uint32_t>{0, 3}));
  for (uint32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(slots.Status(slot), uint32_t{TP_STATUS_KERNEL}) << slot;
  }
  EXPECT_EQ(walk.PeekFrame(), nullptr) << "slot 0 is the kernel's again";
}

TEST(SlotWalk, HeldSlotsStayOursUntilReleasedOldestFirst) {
  TSlots slots(2);
  slots.HandOver(0, 60);
  slots.HandOver(1, 60);
  TSlotWalk walk(slots.Data(), slots.Geometry());
  walk.HoldEndedBlocks(true);
  EXPECT_EQ(slots.Walk(walk), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(walk.HeldBlocks(), 2u);
  EXPECT_EQ(walk.PeekFrame(), nullptr) << "every slot is held";
  walk.ReleaseHeld(1);
  EXPECT_EQ(slots.Status(0), uint32_t{TP_STATUS_KERNEL});
  EXPECT_EQ(slots.Status(1), uint32_t{TP_STATUS_USER});
  slots.HandOver(0, 60);
  EXPECT_EQ(slots.Walk(walk), std::vector<uint32_t>{0});
  walk.ReleaseHeld(5);
  EXPECT_EQ(walk.HeldBlocks(), 0u);
  EXPECT_EQ(slots.Status(1), uint32_t{TP_STATUS_KERNEL});
  EXPECT_EQ(slots.Status(0), uint32_t{TP_STATUS_KERNEL});
}

}  // namespace

}  // namespace gander
