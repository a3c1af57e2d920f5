// The walk over TPACKET_V3 blocks built in memory: well-formed blocks give
// their frames in order and go back to the kernel; a corrupted descriptor or
// frame header ends its block instead of being read past or misread.
#include "driver/RingWalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace gander {

namespace {

constexpr uint32_t BlockSize = 1024;
// Where the kernel puts things: the first frame after the 48-byte block
// descriptor, the MAC header after the frame header and its address.
constexpr uint32_t FirstFrame = 48;
constexpr uint16_t MacOffset = 82;

struct TFrameSpec {
  uint32_t Offset;  // from the block start
  uint32_t NextOffset;
  uint32_t SnapLen;
  uint16_t Mac = MacOffset;
};

// A ring of blocks in ordinary memory, written as the kernel would (or as
// a corrupted ring would read).
class TBlocks {
 public:
  explicit TBlocks(uint32_t count) : FBytes(uint64_t{count} * BlockSize), FCount(count) {}

  TRingGeometry Geometry() const { return {BlockSize, FCount}; }
  uint8_t* Data() { return FBytes.data(); }

  void HandOver(uint32_t block, uint32_t frames, uint32_t firstOffset) {
    tpacket_block_desc desc{};
    desc.version = TPACKET_V3;
    desc.hdr.bh1.block_status = TP_STATUS_USER;
    desc.hdr.bh1.num_pkts = frames;
    desc.hdr.bh1.offset_to_first_pkt = firstOffset;
    std::memcpy(At(block, 0), &desc, sizeof desc);
  }

  // Copied byte-wise: a corrupted offset may leave the header unaligned.
  void PutFrame(uint32_t block, const TFrameSpec& spec) {
    tpacket3_hdr header{};
    header.tp_next_offset = spec.NextOffset;
    header.tp_snaplen = spec.SnapLen;
    header.tp_len = spec.SnapLen;
    header.tp_mac = spec.Mac;
    std::memcpy(At(block, spec.Offset), &header, sizeof header);
  }

  uint32_t Status(uint32_t block) {
    tpacket_block_desc desc;
    std::memcpy(&desc, At(block, 0), sizeof desc);
    return desc.hdr.bh1.block_status;
  }

  // The offsets from their block start of the frames the walk hands out,
  // each taken at once; at most limit of them.
  std::vector<uint32_t> Walk(TRingWalk& walk, size_t limit = 64) {
    std::vector<uint32_t> offsets;
    while (offsets.size() < limit) {
      const tpacket3_hdr* frame = walk.PeekFrame();
      if (frame == nullptr) {
        break;
      }
      const auto fromRing = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(frame) - Data());
      offsets.push_back(static_cast<uint32_t>(fromRing % BlockSize));
      walk.TakeFrame();
    }
    return offsets;
  }

 private:
  uint8_t* At(uint32_t block, uint32_t offset) {
    return FBytes.data() + uint64_t{block} * BlockSize + offset;
  }

  std::vector<uint8_t> FBytes;
  uint32_t FCount;
};

struct TBlockCase {
  std::string FName;
  uint32_t FFrames;  // num_pkts
  uint32_t FFirstOffset;
  std::vector<TFrameSpec> FSpecs;
  std::vector<uint32_t> FExpected;  // offsets handed out
};

void PrintTo(const TBlockCase& c, std::ostream* out) {
  *out << c.FName;
}

class TBlockTest : public testing::TestWithParam<TBlockCase> {};

TEST_P(TBlockTest, HandsOutTheFramesThatLieInTheBlockThenHandsItBack) {
  const TBlockCase& c = GetParam();
  TBlocks blocks(1);
  blocks.HandOver(0, c.FFrames, c.FFirstOffset);
  for (const TFrameSpec& spec : c.FSpecs) {
    blocks.PutFrame(0, spec);
  }
  TRingWalk walk(blocks.Data(), blocks.Geometry());

  EXPECT_EQ(blocks.Walk(walk), c.FExpected);
  EXPECT_EQ(blocks.Status(0), uint32_t{TP_STATUS_KERNEL});
}

const TBlockCase BlockCases[] = {
    {"WellFormed", 2, FirstFrame, {{48, 144, 60}, {192, 0, 42}}, {48, 192}},
    {"NoFrames", 0, FirstFrame, {{48, 0, 60}}, {}},
    {"LastFrameEndsTheBlockBeforeTheCount", 5, FirstFrame, {{48, 0, 60}}, {48}},
    {"SnapLenPastTheBlockEnd", 1, FirstFrame, {{48, 0, BlockSize}}, {}},
    {"MacHeaderInsideTheAddress", 1, FirstFrame, {{48, 0, 60, 60}}, {}},
    {"FirstFramePastTheBlockEnd", 1, BlockSize - 8, {}, {}},
    // Found by fuzzing: reading such a header was undefined behaviour.
    {"FirstFrameOffItsAlignment", 1, 50, {{50, 0, 60}}, {}},
    {"NextFrameOffItsAlignment", 2, FirstFrame, {{48, 146, 60}, {194, 0, 42}}, {48}},
    // Found by fuzzing: an offset that led back handed the same frames out
    // again, up to num_pkts of them.
    {"NextOffsetLeadsBack", 6, FirstFrame, {{48, 144, 60}, {192, 0u - 144u, 42}}, {48, 192}},
};

INSTANTIATE_TEST_SUITE_P(Blocks, TBlockTest, testing::ValuesIn(BlockCases),
                         [](const testing::TestParamInfo<TBlockCase>& info) {
                           return info.param.FName;
                         });

TEST(RingWalk, WaitsForABlockAndGoesOnOnceItIsHandedOver) {
  TBlocks blocks(2);
  blocks.HandOver(0, 1, FirstFrame);
  blocks.PutFrame(0, {48, 0, 60});
  blocks.PutFrame(1, {48, 0, 42});
  TRingWalk walk(blocks.Data(), blocks.Geometry());

  EXPECT_EQ(blocks.Walk(walk), std::vector<uint32_t>{48});
  EXPECT_EQ(walk.PeekFrame(), nullptr);

  blocks.HandOver(1, 1, FirstFrame);
  const tpacket3_hdr* frame = walk.PeekFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->tp_snaplen, 42u);
  EXPECT_EQ(walk.PeekFrame(), frame) << "a peek does not move on";
}

// Frames lent in place: the blocks they lie in stay ours until given back,
// oldest first, and a walk that holds every block waits instead of reading
// a held block's frames again.
TEST(RingWalk, HeldBlocksStayOursUntilReleasedOldestFirst) {
  TBlocks blocks(3);
  for (uint32_t block = 0; block < 3; ++block) {
    blocks.HandOver(block, 1, FirstFrame);
    blocks.PutFrame(block, {48, 0, 60});
  }
  TRingWalk walk(blocks.Data(), blocks.Geometry());
  walk.HoldEndedBlocks(true);

  EXPECT_EQ(blocks.Walk(walk), (std::vector<uint32_t>{48, 48, 48}));
  EXPECT_EQ(walk.HeldBlocks(), 3u);
  EXPECT_EQ(walk.PeekFrame(), nullptr) << "every block is held: nothing new to walk";
  for (uint32_t block = 0; block < 3; ++block) {
    EXPECT_EQ(blocks.Status(block), uint32_t{TP_STATUS_USER}) << block;
  }

  walk.ReleaseHeld(2);
  EXPECT_EQ(blocks.Status(0), uint32_t{TP_STATUS_KERNEL});
  EXPECT_EQ(blocks.Status(1), uint32_t{TP_STATUS_KERNEL});
  EXPECT_EQ(blocks.Status(2), uint32_t{TP_STATUS_USER});
  EXPECT_EQ(walk.HeldBlocks(), 1u);

  // The kernel fills block 0 again: the walk goes on there, and releasing
  // more than is held releases what is.
  blocks.HandOver(0, 1, FirstFrame);
  EXPECT_EQ(blocks.Walk(walk), std::vector<uint32_t>{48});
  walk.ReleaseHeld(10);
  EXPECT_EQ(walk.HeldBlocks(), 0u);
  EXPECT_EQ(blocks.Status(2), uint32_t{TP_STATUS_KERNEL});
  EXPECT_EQ(blocks.Status(0), uint32_t{TP_STATUS_KERNEL});
}

}  // namespace

}  // namespace gander
