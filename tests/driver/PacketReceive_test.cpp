// Frames sent on the veth peer arrive through libPacket.so as capture
// records with the right bytes, lengths, timestamps and layout.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

constexpr TMacAddress OtherHostMac{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
constexpr TMacAddress Ipv6AllNodesMac{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

class TCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FAdapter = OpenAdapter(TestCaptureInterface);
    ASSERT_NE(FAdapter, nullptr);
    FPeer.emplace(TestPeerInterface);
  }

  void Send(const TFrameBytes& frame) { FPeer->Send(frame); }

  TAdapterPtr FAdapter;
  std::optional<TFrameSender> FPeer;
};

struct TFrameKind {
  std::string FName;
  TFrameBytes FFrame;
};

void PrintTo(const TFrameKind& kind, std::ostream* out) {
  *out << kind.FName;
}

std::vector<TFrameKind> FrameKinds() {
  return {
      {"Ipv4ToHost", EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(46, 1))},
      {"ArpBroadcast", EthernetFrame(BroadcastMac, TestPeerMac, 0x0806, PatternBytes(28, 2))},
      {"Ipv6Multicast", EthernetFrame(Ipv6AllNodesMac, TestPeerMac, 0x86dd, PatternBytes(72, 3))},
      // The receiving veth takes the tag out; the record must show it again.
      {"Vlan8021Q", VlanFrame(TestCaptureMac, TestPeerMac, 0x2005, 0x0800, PatternBytes(60, 4))},
      {"Vlan8021ad",
       EthernetFrame(TestCaptureMac, TestPeerMac, 0x88a8,
                     TFrameBytes{0x00, 0x07, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0xaa, 0xbb}, 64)},
      {"Minimum60", EthernetFrame(OtherHostMac, TestPeerMac, 0x88b5, PatternBytes(0, 5))},
      {"Full1514", EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(1500, 6))},
  };
}

class TFrameKindTest : public TCaptureTest, public testing::WithParamInterface<TFrameKind> {};

TEST_P(TFrameKindTest, ArrivesAsOneRecordWithTheSentBytes) {
  const TFrameBytes& sent = GetParam().FFrame;
  TReceiver receiver(FAdapter.get());
  int64_t before = NowMicroseconds();
  Send(sent);
  std::vector<TRecord> records = receiver.ReceiveCount(1);
  int64_t after = NowMicroseconds();

  ASSERT_EQ(records.size(), 1u);
  const TRecord& record = records[0];
  EXPECT_EQ(record.FFrame, sent);
  EXPECT_EQ(record.FHeader.bh_caplen, sent.size());
  EXPECT_EQ(record.FHeader.bh_datalen, sent.size());
  EXPECT_EQ(record.FHeader.bh_hdrlen, 18);
  // Microseconds, taken when the frame arrived.
  EXPECT_GE(RecordMicroseconds(record), before - 1000);
  EXPECT_LE(RecordMicroseconds(record), after + 1000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TFrameKindTest, testing::ValuesIn(FrameKinds()),
                         [](const auto& info) { return info.param.FName; });

TEST_F(TCaptureTest, BurstArrivesInOrderWithRecordsAtAlignedPositions) {
  std::vector<TFrameKind> kinds = FrameKinds();
  TReceiver receiver(FAdapter.get());
  for (const TFrameKind& kind : kinds) {
    Send(kind.FFrame);
  }
  std::vector<TRecord> records = receiver.ReceiveCount(kinds.size());
  ASSERT_EQ(records.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(records[i].FFrame, kinds[i].FFrame) << kinds[i].FName;
  }
}

TEST_F(TCaptureTest, ConsecutiveRecordsFollowAtTheWordAlignedEnd) {
  TReceiver receiver(FAdapter.get());
  // 61 bytes: 18 + 61 = 79 is not a multiple of 4, so padding shows.
  TFrameBytes odd = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(47, 7), 61);
  Send(odd);
  Send(odd);
  // Both frames handed over before the receive, in one block or two: one
  // receive takes them both.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<TRecord> records = receiver.ReceiveCount(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].FOffset, 0u);
  EXPECT_EQ(records[1].FOffset, 80u);
}

TEST_F(TCaptureTest, FrameThatDoesNotFitComesWithTheNextReceive) {
  TFrameBytes first = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 8));
  TFrameBytes second = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 9));
  // Room for the first record (80 bytes aligned) and part of the second.
  TReceiver receiver(FAdapter.get(), 80 + 18 + 30);
  Send(first);
  Send(second);

  std::vector<TRecord> got = receiver.ReceiveCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FFrame, first);
  std::vector<TRecord> next = receiver.ReceiveCount(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].FFrame, second);
  EXPECT_EQ(next[0].FOffset, 0u);
}

TEST_F(TCaptureTest, FrameLargerThanTheWholeBufferIsCut) {
  TFrameBytes large = EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(1500, 10));
  TFrameBytes small = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 11));
  constexpr uint32_t bufferSize = 101;
  TReceiver receiver(FAdapter.get(), bufferSize);
  Send(large);
  Send(small);

  std::vector<TRecord> got = receiver.ReceiveCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FHeader.bh_caplen, bufferSize - 18);
  EXPECT_EQ(got[0].FHeader.bh_datalen, large.size());
  EXPECT_EQ(got[0].FFrame, TFrameBytes(large.begin(), large.begin() + (bufferSize - 18)));
  EXPECT_EQ(receiver.Packet()->ulBytesReceived, bufferSize);
  // The cut frame is done with; the next receive brings the next frame.
  std::vector<TRecord> next = receiver.ReceiveCount(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].FFrame, small);
}

TEST_F(TCaptureTest, ReadTimeoutReturnsSuccessWithNoData) {
  ASSERT_TRUE(PacketSetReadTimeout(FAdapter.get(), 300));
  TReceiver receiver(FAdapter.get());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PacketReceivePacket(FAdapter.get(), receiver.Packet(), 1));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(receiver.Packet()->ulBytesReceived, 0u);
  // It waited (not an instant return) and it came back (no hang).
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

void IgnoreSignal(int) {}

TEST_F(TCaptureTest, SignalsDuringTheWaitDoNotCutItShort) {
  ASSERT_TRUE(PacketSetReadTimeout(FAdapter.get(), 300));
  TReceiver receiver(FAdapter.get());
  // No SA_RESTART: every tick interrupts the wait with EINTR.
  struct sigaction tick {};
  tick.sa_handler = IgnoreSignal;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &tick, &previous), 0);
  itimerval every20ms{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

  auto start = std::chrono::steady_clock::now();
  PacketBool received = PacketReceivePacket(FAdapter.get(), receiver.Packet(), 1);
  auto waited = std::chrono::steady_clock::now() - start;

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(received) << std::strerror(errno);
  EXPECT_EQ(receiver.Packet()->ulBytesReceived, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(TCaptureTest, NoWaitReturnsAtOnceWithWhatIsThere) {
  ASSERT_TRUE(PacketSetReadTimeout(FAdapter.get(), 60000));
  TReceiver receiver(FAdapter.get());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PacketReceivePacket(FAdapter.get(), receiver.Packet(), 0));
  EXPECT_EQ(receiver.Packet()->ulBytesReceived, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TCaptureTest, ResetDiscardsWhatWasCapturedButNotHandedOut) {
  TFrameBytes before = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 12));
  TFrameBytes after = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 13));
  TReceiver receiver(FAdapter.get());
  Send(before);
  Send(before);
  ASSERT_TRUE(PacketResetAdapter(FAdapter.get()));
  Send(after);
  std::vector<TRecord> got = receiver.ReceiveCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FFrame, after);
}

TEST_F(TCaptureTest, LargerRingStillCaptures) {
  ASSERT_TRUE(PacketSetBuff(FAdapter.get(), 64 * 1024 * 1024));
  ASSERT_TRUE(PacketSetBuff(FAdapter.get(), 1));
  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 14));
  TReceiver receiver(FAdapter.get());
  Send(frame);
  std::vector<TRecord> got = receiver.ReceiveCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FFrame, frame);
}

TEST_F(TCaptureTest, StatisticsCountReceivedFramesSinceOpen) {
  constexpr size_t count = 25;
  TReceiver receiver(FAdapter.get());
  for (size_t i = 0; i < count; ++i) {
    Send(EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, uint8_t(i))));
  }
  ASSERT_EQ(receiver.ReceiveCount(count).size(), count);
  bpf_stat first{};
  ASSERT_TRUE(PacketGetStats(FAdapter.get(), &first));
  EXPECT_GE(first.bs_recv, count);
  EXPECT_EQ(first.bs_drop, 0u);
  // The kernel restarts its counters at every query; ours go on.
  bpf_stat second{};
  ASSERT_TRUE(PacketGetStats(FAdapter.get(), &second));
  EXPECT_GE(second.bs_recv, first.bs_recv);
}

TEST_F(TCaptureTest, StatisticsCountDropsWhenTheRingOverflows) {
  // The smallest ring (6 MiB), and nobody reading: 12 MB cannot fit.
  ASSERT_TRUE(PacketSetBuff(FAdapter.get(), 1));
  constexpr uint32_t count = 8000;
  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(1500, 15));
  for (uint32_t i = 0; i < count; ++i) {
    Send(frame);
  }
  bpf_stat stats{};
  ASSERT_TRUE(PacketGetStats(FAdapter.get(), &stats));
  EXPECT_GE(stats.bs_recv, count);
  EXPECT_GT(stats.bs_drop, 0u);
  EXPECT_LT(stats.bs_drop, count);
}

TEST_F(TCaptureTest, SendPutsOneFrameOnTheWire) {
  TAdapterPtr peer = OpenAdapter(TestPeerInterface);
  ASSERT_NE(peer, nullptr);
  TFrameBytes frame = EthernetFrame(TestPeerMac, TestPeerMac, 0x88b5, PatternBytes(80, 16));
  TFrameBytes marker = EthernetFrame(TestPeerMac, TestPeerMac, 0x88b6, PatternBytes(46, 17));
  TReceiver receiver(peer.get());

  TPacketPtr packet(PacketAllocatePacket());
  PacketInitPacket(packet.get(), frame.data(), static_cast<uint32_t>(frame.size()));
  ASSERT_TRUE(PacketSendPacket(FAdapter.get(), packet.get(), 1));
  PacketInitPacket(packet.get(), marker.data(), static_cast<uint32_t>(marker.size()));
  ASSERT_TRUE(PacketSendPacket(FAdapter.get(), packet.get(), 1));

  std::vector<TRecord> got = receiver.ReceiveCount(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FFrame, frame);
  EXPECT_EQ(got[1].FFrame, marker);
}

TEST_F(TCaptureTest, InterfaceGoingDownFailsAReceiveAndCaptureResumesWhenUp) {
  TReceiver receiver(FAdapter.get());
  RunIp({"link", "set", TestCaptureInterface, "down"});
  errno = 0;
  PacketBool received = PacketReceivePacket(FAdapter.get(), receiver.Packet(), 1);
  int error = errno;
  RunIp({"link", "set", TestCaptureInterface, "up"});
  EXPECT_FALSE(received);
  EXPECT_EQ(error, ENETDOWN);

  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 21));
  std::vector<TRecord> got;
  // A frame sent while the link is still settling may be lost; a bounded
  // number of tries keeps that from failing the test.
  for (int attempt = 0; attempt < 20 && got.empty(); ++attempt) {
    Send(frame);
    got = FromPeer(receiver.ReceiveOnce());
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].FFrame, frame);
}

// The interface goes away under an open adapter: the frames its ring still
// holds come out first, then every receive, waiting or not, says ENODEV
// instead of reporting an empty capture for ever. Deleted while up, the
// kernel sets a socket error; deleted while down, it sets none.
TEST(InterfaceGone, FramesHeldComeFirstThenEveryReceiveSaysNoDevice) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  struct TCase {
    const char* FName;
    bool FDownFirst;
  };
  const TCase cases[] = {{"deleted while up", false}, {"deleted while down", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FName);
    TSpareLink link("gndgone0");
    TAdapterPtr adapter = OpenAdapter(link.Name());
    ASSERT_NE(adapter, nullptr);
    TReceiver receiver(adapter.get());
    TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 22));
    {
      TFrameSender peer(link.Peer());
      peer.Send(frame);
    }
    // In the ring before the interface goes: the driver's count says so.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      bpf_stat counts{};
      if (PacketGetStats(adapter.get(), &counts) && counts.bs_recv > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.FDownFirst) {
      RunIp({"link", "set", link.Name(), "down"});
    }
    link.Delete();

    std::vector<TRecord> got;
    errno = 0;
    for (int attempt = 0; attempt < 20 && got.empty(); ++attempt) {
      if (!PacketReceivePacket(adapter.get(), receiver.Packet(), 1)) {
        break;
      }
      got = FromPeer(ParseRecords(static_cast<const uint8_t*>(receiver.Packet()->Buffer),
                                  receiver.Packet()->ulBytesReceived));
    }
    ASSERT_EQ(got.size(), 1u) << std::strerror(errno);
    EXPECT_EQ(got[0].FFrame, frame);
    for (const PacketBool wait : {1, 0, 1}) {
      errno = 0;
      EXPECT_FALSE(PacketReceivePacket(adapter.get(), receiver.Packet(), wait)) << wait;
      EXPECT_EQ(errno, ENODEV) << wait;
    }
  }
}

TEST(LoopbackCapture, ShowsEachFrameOnce) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TAdapterPtr adapter = OpenAdapter("lo");
  ASSERT_NE(adapter, nullptr);
  TFrameSender loopback("lo");
  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 18));
  TFrameBytes marker = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b6, PatternBytes(46, 19));
  TReceiver receiver(adapter.get());
  loopback.Send(frame);
  loopback.Send(marker);
  // Once the marker is in, a second copy of the frame would be too.
  std::vector<TRecord> got = receiver.ReceiveUntil([](const std::vector<TRecord>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const TRecord& record) { return record.EtherType() == 0x88b6; });
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FFrame, frame);
  EXPECT_EQ(got[1].FFrame, marker);
}

TEST(LoopbackCapture, LargestLoopbackFrameArrivesWhole) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TAdapterPtr adapter = OpenAdapter("lo");
  ASSERT_NE(adapter, nullptr);
  TFrameSender loopback("lo");
  // lo's MTU is 65536: a block must hold such a frame whole.
  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(65536, 20));
  TReceiver receiver(adapter.get());
  loopback.Send(frame);
  std::vector<TRecord> got = receiver.ReceiveCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FHeader.bh_caplen, frame.size());
  EXPECT_EQ(got[0].FFrame, frame);
}

// The interface goes away under an open adapter, so a ring change fails and
// so does the way back to the ring the adapter had. The adapter is then left
// without a ring, and every later receive says why; a ring that nothing
// feeds would report an empty capture forever instead. Both ring changes.
// (A read timeout is no ring change: it only bounds a receive's wait.)
TEST(RingChange, FailedFallbackIsReportedByEveryLaterReceive) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  struct TChange {
    const char* FName;
    std::function<PacketBool(ADAPTER*)> FCall;
  };
  const TChange changes[] = {
      {"reset", [](ADAPTER* adapter) { return PacketResetAdapter(adapter); }},
      // The default ring is 6 MiB: this one differs.
      {"ring size", [](ADAPTER* adapter) { return PacketSetBuff(adapter, 8 * 1024 * 1024); }},
  };
  for (const TChange& change : changes) {
    SCOPED_TRACE(change.FName);
    RunIp({"link", "add", "gndgone0", "type", "veth", "peer", "name", "gndgone1"});
    TAdapterPtr adapter = OpenAdapter("gndgone0");
    ASSERT_NE(adapter, nullptr);
    RunIp({"link", "del", "gndgone0"});
    errno = 0;
    EXPECT_FALSE(change.FCall(adapter.get()));
    EXPECT_EQ(errno, ENODEV);
    TReceiver receiver(adapter.get());
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      EXPECT_FALSE(PacketReceivePacket(adapter.get(), receiver.Packet(), 0));
      EXPECT_EQ(errno, ENODEV);
    }
  }
}

}  // namespace

}  // namespace gander
