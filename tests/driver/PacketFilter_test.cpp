// The hardware filter (promiscuous, directed) and the caller's BPF program,
// through libPacket.so on the test network's veth pair.
#include <gtest/gtest.h>

#include <linux/filter.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

constexpr TMacAddress OtherHostMac{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
constexpr uint16_t MarkerType = 0x88b6;

class TFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FAdapter = OpenAdapter(TestCaptureInterface);
    ASSERT_NE(FAdapter, nullptr);
    FPeer.emplace(TestPeerInterface);
  }

  // Sends the frames, then a marker frame that passes every filter the
  // tests set, and returns what arrived up to the marker: anything a filter
  // let through would have arrived before it.
  std::vector<TRecord> SendAndCollect(const std::vector<TFrameBytes>& frames,
                                      const TFrameBytes& marker) {
    TReceiver receiver(FAdapter.get());
    for (const TFrameBytes& frame : frames) {
      FPeer->Send(frame);
    }
    FPeer->Send(marker);
    std::vector<TRecord> got = receiver.ReceiveUntil([](const std::vector<TRecord>& records) {
      return !records.empty() && records.back().EtherType() == MarkerType;
    });
    EXPECT_FALSE(got.empty()) << "the marker frame never arrived";
    return got;
  }

  TAdapterPtr FAdapter;
  std::optional<TFrameSender> FPeer;
};

TFrameBytes Frame(const TMacAddress& destination, uint16_t etherType, uint8_t seed) {
  return EthernetFrame(destination, TestPeerMac, etherType, PatternBytes(46, seed));
}

std::vector<uint16_t> EtherTypes(const std::vector<TRecord>& records) {
  std::vector<uint16_t> types;
  for (const TRecord& record : records) {
    types.push_back(record.EtherType());
  }
  return types;
}

TEST_F(TFilterTest, PromiscuousModeLastsWhileTheAdapterIsOpen) {
  int before = InterfacePromiscuity(TestCaptureInterface);
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS));
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before + 1);
  // Asking again does not stack.
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS));
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before + 1);
  FAdapter.reset();
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before);
}

TEST_F(TFilterTest, DirectedModeLeavesPromiscuousMode) {
  int before = InterfacePromiscuity(TestCaptureInterface);
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS));
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_DIRECTED));
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before);
}

TEST_F(TFilterTest, PromiscuousModeShowsFramesForOtherHosts) {
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS));
  std::vector<TRecord> got =
      SendAndCollect({Frame(OtherHostMac, 0x0800, 1), Frame(BroadcastMac, 0x0806, 2)},
                     Frame(TestCaptureMac, MarkerType, 3));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0800, 0x0806, MarkerType}));
}

TEST_F(TFilterTest, DirectedModeKeepsOnlyFramesForThisHost) {
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_DIRECTED));
  std::vector<TRecord> got =
      SendAndCollect({Frame(OtherHostMac, 0x0800, 4), Frame(BroadcastMac, 0x0806, 5),
                      Frame(TestCaptureMac, 0x86dd, 6)},
                     Frame(TestCaptureMac, MarkerType, 7));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x86dd, MarkerType}));
}

TEST_F(TFilterTest, LeavingDirectedModeWithoutAProgramTakesEveryFrameAgain) {
  // Nothing left to run: the directed check is detached, not replaced (it
  // once failed with EINVAL and stayed on).
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_DIRECTED));
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS))
      << std::strerror(errno);
  std::vector<TRecord> got =
      SendAndCollect({Frame(OtherHostMac, 0x0800, 19), Frame(BroadcastMac, 0x0806, 20)},
                     Frame(TestCaptureMac, MarkerType, 21));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0800, 0x0806, MarkerType}));
}

TEST_F(TFilterTest, OtherFilterBitsAreRefused) {
  for (uint32_t filter : {0x00u, 0x02u, 0x04u, 0x08u, 0x40u, 0x23u, 0xffffffffu}) {
    errno = 0;
    EXPECT_FALSE(PacketSetHwFilter(FAdapter.get(), filter)) << filter;
    EXPECT_EQ(errno, EINVAL) << filter;
  }
  // Both bits: promiscuous already takes the directed frames.
  EXPECT_TRUE(
      PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED));
}

// ldh [12]; jeq #type, accept, drop
std::vector<bpf_insn> AcceptOnlyEtherTypes(uint16_t first, uint16_t second) {
  return {
      {0x28, 0, 0, 12},          // ldh [12]
      {0x15, 1, 0, first},       // jeq #first, accept
      {0x15, 0, 1, second},      // jeq #second, accept, drop
      {0x06, 0, 0, 0xffffffff},  // accept
      {0x06, 0, 0, 0},           // drop
  };
}

TEST_F(TFilterTest, ProgramThatAcceptsOnlyArpDropsTheRest) {
  std::vector<bpf_insn> instructions = AcceptOnlyEtherTypes(0x0806, MarkerType);
  bpf_program program{static_cast<uint32_t>(instructions.size()), instructions.data()};
  ASSERT_TRUE(PacketSetBpf(FAdapter.get(), &program));
  std::vector<TRecord> got =
      SendAndCollect({Frame(TestCaptureMac, 0x0800, 8), Frame(BroadcastMac, 0x0806, 9),
                      Frame(TestCaptureMac, 0x86dd, 10)},
                     Frame(TestCaptureMac, MarkerType, 11));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0806, MarkerType}));
}

TEST_F(TFilterTest, ProgramAndDirectedModeBothApply) {
  std::vector<bpf_insn> instructions = AcceptOnlyEtherTypes(0x0806, MarkerType);
  bpf_program program{static_cast<uint32_t>(instructions.size()), instructions.data()};
  ASSERT_TRUE(PacketSetBpf(FAdapter.get(), &program));
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_DIRECTED));
  std::vector<TRecord> got =
      SendAndCollect({Frame(BroadcastMac, 0x0806, 12), Frame(TestCaptureMac, 0x0800, 13),
                      Frame(TestCaptureMac, 0x0806, 14)},
                     Frame(TestCaptureMac, MarkerType, 15));
  ASSERT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0806, MarkerType}));
  EXPECT_EQ(got[0].FFrame, Frame(TestCaptureMac, 0x0806, 14));

  // Back to promiscuous: the program alone decides again.
  ASSERT_TRUE(PacketSetHwFilter(FAdapter.get(), NDIS_PACKET_TYPE_PROMISCUOUS));
  got = SendAndCollect({Frame(BroadcastMac, 0x0806, 16), Frame(TestCaptureMac, 0x0800, 17)},
                       Frame(TestCaptureMac, MarkerType, 18));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0806, MarkerType}));
}

// A snapshot program cuts every frame to its length, a tagged one too:
// the tag the kernel took out goes back in within those bytes.
TEST_F(TFilterTest, ASnapshotProgramCutsTaggedFramesToItsLength) {
  constexpr uint32_t Snapshot = 68;
  bpf_insn cut[] = {{0x06, 0, 0, Snapshot}};  // ret #68
  bpf_program program{1, cut};
  ASSERT_TRUE(PacketSetBpf(FAdapter.get(), &program));
  const TFrameBytes tagged =
      VlanFrame(TestCaptureMac, TestPeerMac, 0x2005, 0x0800, PatternBytes(100, 19));
  const TFrameBytes untagged =
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(100, 20));
  std::vector<TRecord> got =
      SendAndCollect({tagged, untagged}, Frame(TestCaptureMac, MarkerType, 21));
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const TFrameBytes& sent = i == 0 ? tagged : untagged;
    SCOPED_TRACE(i == 0 ? "tagged" : "untagged");
    EXPECT_EQ(got[i].FHeader.bh_caplen, Snapshot);
    EXPECT_EQ(got[i].FHeader.bh_datalen, sent.size());
    EXPECT_EQ(got[i].FFrame, TFrameBytes(sent.begin(), sent.begin() + Snapshot));
  }
}

TEST_F(TFilterTest, MalformedProgramsAreRefused) {
  bpf_insn jumpPastEnd[] = {{0x15, 5, 5, 0}, {0x06, 0, 0, 0}};
  bpf_insn noReturn[] = {{0x28, 0, 0, 12}};
  std::vector<bpf_insn> tooLong(BPF_MAXINSNS + 1, bpf_insn{0x06, 0, 0, 0});
  bpf_program programs[] = {
      {2, jumpPastEnd},
      {1, noReturn},
      {0, noReturn},
      {static_cast<uint32_t>(tooLong.size()), tooLong.data()},
  };
  for (bpf_program& program : programs) {
    errno = 0;
    EXPECT_FALSE(PacketSetBpf(FAdapter.get(), &program)) << program.bf_len;
    EXPECT_EQ(errno, EINVAL) << program.bf_len;
  }
  // A refused program leaves capture as it was.
  std::vector<TRecord> got =
      SendAndCollect({Frame(TestCaptureMac, 0x0800, 19)}, Frame(TestCaptureMac, MarkerType, 20));
  EXPECT_EQ(EtherTypes(got), (std::vector<uint16_t>{0x0800, MarkerType}));
}

}  // namespace

}  // namespace gander
