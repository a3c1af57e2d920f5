// The counts over a driver that empties its buffer and zeroes its counts on
// every program and buffer size (Npcap's), against the fake driver made to
// do so: frames thrown away count as dropped, intake ends without a
// program, and what was handed out plus what the driver still holds is
// always what it received less what it dropped.
#include "capture/DriverCounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FakeDriver.h"
#include "tests/support/RecordBuilder.h"

namespace gander {

namespace {

// The fake driver, resetting as Npcap does: its Stats are what the driver
// counted since the last reset.
class TDriverCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedTraits = PacketDriverTraits;
    PacketDriverTraits.ResetsCounts = true;
    Current = this;
    FFakeSetBpf = Packet32.PacketSetBpf;
    FFakeSetBuff = Packet32.PacketSetBuff;
    Packet32.PacketSetBpf = [](ADAPTER* adapter, bpf_program* program) -> PacketBool {
      return Current->Reset(Current->FFakeSetBpf(adapter, program));
    };
    Packet32.PacketSetBuff = [](ADAPTER* adapter, int bytes) -> PacketBool {
      return Current->Reset(Current->FFakeSetBuff(adapter, bytes));
    };
    std::string error;
    FPcap = PcapOpen("eth0", 68, true, 100, error);
    ASSERT_NE(FPcap, nullptr) << error;
  }

  void TearDown() override {
    PcapClose(FPcap);
    PacketDriverTraits = FSavedTraits;
  }

  PacketBool Reset(PacketBool done) {
    if (done) {
      FDriver.Stats = {};
      ++FResets;
    }
    return done;
  }

  // frames arrive: the driver counts them, keeping those with room.
  void Arrive(uint32_t frames, uint32_t dropped = 0) {
    FDriver.Stats.bs_recv += frames;
    FDriver.Stats.bs_drop += dropped;
  }

  // One receive bringing count frames; how many the walk handed out.
  int Receive(int count) {
    TRecordBuilder records;
    for (int i = 0; i < count; ++i) {
      records.Add(60, static_cast<uint8_t>(i));
    }
    FDriver.PushRecords(records.Bytes());
    const int handed = PcapRead(
        FPcap, 0, [](void*, const bpf_hdr*, const uint8_t*) {}, nullptr);
    EXPECT_GE(handed, 0);
    FHanded += static_cast<uint64_t>(handed);
    return handed;
  }

  bpf_stat Stats() {
    bpf_stat stats{};
    EXPECT_TRUE(PcapGetStats(FPcap, stats));
    return stats;
  }

  void SetFilter() {
    TCaptureFailure error;
    ASSERT_TRUE(PcapSetFilter(FPcap, "", error)) << error.Message();
  }

  // Handed out plus still held is what was kept.
  void ExpectAccounted(uint64_t stillHeld) {
    const bpf_stat stats = Stats();
    EXPECT_EQ(FHanded + stillHeld, uint64_t{stats.bs_recv} - stats.bs_drop)
        << "received " << stats.bs_recv << ", dropped " << stats.bs_drop;
  }

  static inline TDriverCountsTest* Current = nullptr;
  TFakeDriver FDriver;
  TPacketDriverTraits FSavedTraits{};
  decltype(Packet32.PacketSetBpf) FFakeSetBpf = nullptr;
  decltype(Packet32.PacketSetBuff) FFakeSetBuff = nullptr;
  PPcap FPcap = nullptr;
  int FResets = 0;
  uint64_t FHanded = 0;
};

TEST_F(TDriverCountsTest, ResetCountsWhatItThrewAwayAsDropped) {
  Arrive(10, 2);  // 8 kept
  EXPECT_EQ(Receive(3), 3);
  const int resets = FResets;
  SetFilter();  // the 5 still held are gone
  EXPECT_EQ(FResets, resets + 1);
  EXPECT_EQ(Stats().bs_recv, 10u);
  EXPECT_EQ(Stats().bs_drop, 7u);
  ExpectAccounted(0);
  Arrive(4);
  EXPECT_EQ(Receive(4), 4);
  EXPECT_EQ(Stats().bs_recv, 14u);
  ExpectAccounted(0);
}

TEST_F(TDriverCountsTest, BufferSizeResetsAsAProgramDoes) {
  Arrive(6);
  EXPECT_EQ(Receive(2), 2);
  ASSERT_TRUE(PcapSetDriverBuffer(FPcap, 2000000));
  EXPECT_EQ(Stats().bs_recv, 6u);
  EXPECT_EQ(Stats().bs_drop, 4u);
  ExpectAccounted(0);
}

TEST_F(TDriverCountsTest, StopIntakeInstallsNoProgramAndHandsOutOnlyWhatWasHeld) {
  Arrive(5);
  EXPECT_EQ(Receive(2), 2);
  const int programs = FDriver.Calls().Count("PacketSetBpf");
  TCaptureFailure error;
  ASSERT_TRUE(PcapStopIntake(FPcap, error)) << error.Message();
  EXPECT_EQ(FDriver.Calls().Count("PacketSetBpf"), programs);
  // Frames that came after: neither counted nor handed out.
  Arrive(100);
  EXPECT_EQ(Receive(10), 3);
  EXPECT_EQ(Receive(10), 0);
  EXPECT_EQ(Stats().bs_recv, 5u);
  EXPECT_EQ(Stats().bs_drop, 0u);
  ExpectAccounted(0);
}

TEST_F(TDriverCountsTest, ResetAfterStopIntakeDropsWhatWasStillToCome) {
  Arrive(5);
  TCaptureFailure error;
  ASSERT_TRUE(PcapStopIntake(FPcap, error)) << error.Message();
  EXPECT_EQ(Receive(2), 2);
  SetFilter();
  EXPECT_EQ(Receive(5), 0);
  EXPECT_EQ(Stats().bs_drop, 3u);
  ExpectAccounted(0);
}

// A driver that keeps its counts (libPacket.so) is asked as it is, and
// intake still ends with a program.
TEST(DriverCountsKeptTest, CallsGoStraightToTheDriver) {
  TFakeDriver driver;
  driver.Stats = {7, 2};
  TCaptureFailure error;
  PPcap pcap = PcapOpen("eth0", 68, true, 100, error);
  ASSERT_NE(pcap, nullptr) << error.Message();
  EXPECT_EQ(pcap->counts, nullptr);
  bpf_stat stats{};
  ASSERT_TRUE(PcapGetStats(pcap, stats));
  EXPECT_EQ(stats.bs_recv, 7u);
  EXPECT_EQ(stats.bs_drop, 2u);
  const int programs = driver.Calls().Count("PacketSetBpf");
  ASSERT_TRUE(PcapStopIntake(pcap, error)) << error.Message();
  EXPECT_EQ(driver.Calls().Count("PacketSetBpf"), programs + 1);
  PcapClose(pcap);
}

}  // namespace

}  // namespace gander
