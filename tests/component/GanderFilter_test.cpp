// TGander's capture filter over the real libPacket.so: each expression lets
// through exactly its frames of a mix, VLAN-tagged ones judged with the tag
// in place as OnCapture sees them; the kernel keeps the rejected untagged
// frames from the driver; and a change while capturing loses and repeats
// nothing that passes both filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

// Frame i of a test comes from 02:47:4e:44:01:i, so OnCapture tells the
// test's frames from any the kernel sends and knows which one it got.
TMacAddress SourceOf(uint8_t index) {
  return {0x02, 0x47, 0x4e, 0x44, 0x01, index};
}
const TMacAddress OtherHost{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
const TMacAddress LldpMulticast{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};

// An IPv4 header and a UDP header to port, enough for libpcap's checks.
TFrameBytes UdpPacket(uint16_t port) {
  TFrameBytes ip = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  const TFrameBytes udp = {
      0x30, 0x39, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 8, 0, 0};
  ip.insert(ip.end(), udp.begin(), udp.end());
  return ip;
}

// An IPv4 header and a UDP header from 10.9.8.2 to destination.
TFrameBytes UdpTo(std::array<uint8_t, 4> destination) {
  TFrameBytes packet = UdpPacket(53);
  std::copy(destination.begin(), destination.end(), packet.begin() + 16);
  packet[12] = 10;
  packet[13] = 9;
  packet[14] = 8;
  packet[15] = 2;
  return packet;
}

TFrameBytes ArpRequest() {
  return {0,  1, 8, 0, 6, 4, 0, 1, 0x02, 0x47, 0x4e, 0x44, 0x01, 0x01,
          10, 0, 0, 1, 0, 0, 0, 0, 0,    0,    10,   0,    0,    2};
}

// The mix every expression is judged over, by index.
std::vector<TFrameBytes> Mix() {
  return {
      EthernetFrame(TestCaptureMac, SourceOf(0), 0x0800, UdpPacket(53)),        // 0 IPv4 UDP 53
      EthernetFrame(BroadcastMac, SourceOf(1), 0x0806, ArpRequest()),           // 1 ARP
      EthernetFrame(TestCaptureMac, SourceOf(2), 0x86dd, PatternBytes(40, 2)),  // 2 IPv6
      VlanFrame(BroadcastMac, SourceOf(3), 10, 0x0806, ArpRequest()),           // 3 vlan 10 ARP
      VlanFrame(TestCaptureMac, SourceOf(4), 20, 0x0800, UdpPacket(53)),        // 4 vlan 20 IPv4
      EthernetFrame(LldpMulticast, SourceOf(5), 0x88cc, PatternBytes(40, 5)),   // 5 LLDP
      EthernetFrame(OtherHost, SourceOf(6), 0x0800, UdpPacket(54)),             // 6 to another host
  };
}
constexpr uint8_t UntaggedInMix[] = {0, 1, 2, 5, 6};

class TGanderFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FGander.SetThreadSafe(false);
    FGander.SetAdapterName(TestCaptureInterface);
    ASSERT_EQ(FGander.AdapterName(), TestCaptureInterface);
    FGander.SetOnCapture([this](TCustomGander*, PETHERNET_HDR header, const char*) {
      const uint8_t* source = header->SrcAddr;
      if (std::equal(source, source + 5, SourceOf(0).begin())) {
        std::lock_guard lock(FMutex);
        FSeen.push_back(source[5]);
      }
    });
  }

  std::vector<uint8_t> Seen() {
    std::lock_guard lock(FMutex);
    return FSeen;
  }

  // Sends frames and waits until expected frames came (bounded), then a
  // read timeout more for anything extra.
  void SendAndWait(const std::vector<TFrameBytes>& frames, size_t expected) {
    TFrameSender peer(TestPeerInterface);
    for (const TFrameBytes& frame : frames) {
      peer.Send(frame);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Seen().size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
  }

  TGander FGander{nullptr};
  std::mutex FMutex;
  std::vector<uint8_t> FSeen;
};

struct TCase {
  const char* Expression;
  std::vector<uint8_t> Passing;  // indexes into Mix, in sending order
};

void PrintTo(const TCase& c, std::ostream* os) {
  *os << '"' << c.Expression << '"';
}

class TGanderFilterMixTest : public TGanderFilterTest, public testing::WithParamInterface<TCase> {};

TEST_P(TGanderFilterMixTest, PassesExactlyTheFramesTheExpressionSelects) {
  const TCase& c = GetParam();
  FGander.SetFilter(c.Expression);
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  SendAndWait(Mix(), c.Passing.size());
  FGander.Close();
  EXPECT_EQ(Seen(), c.Passing);
}

const TCase MixCases[] = {
    {"", {0, 1, 2, 3, 4, 5, 6}},
    {"arp", {1}},  // a tagged ARP frame is 802.1Q first, as tcpdump -r reads it
    {"ip", {0, 6}},
    {"ip6", {2}},
    {"udp port 53", {0}},
    {"ether proto 0x88cc", {5}},
    {"ether dst 02:47:4e:44:00:99", {6}},
    {"ether broadcast", {1, 3}},
    {"ether src 02:47:4e:44:01:03", {3}},
    {"vlan", {3, 4}},
    {"vlan 10", {3}},
    {"vlan 20", {4}},
    {"vlan and arp", {3}},
    {"vlan 20 and udp port 53", {4}},
    {"not vlan", {0, 1, 2, 5, 6}},
    {"arp or vlan", {1, 3, 4}},
    // libpcap reads the terms after "vlan", negated or not, 4 bytes further
    // on, so "not arp" here looks past an untagged ARP frame's type.
    {"not vlan and not arp", {0, 1, 2, 5, 6}},
    {"not arp and not vlan", {0, 2, 5, 6}},
};

INSTANTIATE_TEST_SUITE_P(Expressions, TGanderFilterMixTest, testing::ValuesIn(MixCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Untagged frames the filter rejects never reach the driver's ring, so the
// driver does not count them as received.
TEST_F(TGanderFilterTest, KernelKeepsRejectedUntaggedFramesFromTheDriver) {
  FGander.SetFilter("ether src 02:47:4e:44:01:05");
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  const std::vector<TFrameBytes> mix = Mix();
  std::vector<TFrameBytes> untagged;
  for (uint8_t i : UntaggedInMix) {
    untagged.push_back(mix[i]);
  }
  SendAndWait(untagged, 1);
  const TCaptureStatistics counts = FGander.Statistics();
  FGander.Close();
  EXPECT_EQ(Seen(), std::vector<uint8_t>{5});
  EXPECT_EQ(counts.Received, 1u);
}

// An IPv4 address of the capture adapter's for the test's span.
class TAdapterAddress {
 public:
  explicit TAdapterAddress(std::string address) : FAddress(std::move(address)) {
    RunIp({"addr", "add", FAddress, "dev", TestCaptureInterface});
  }
  ~TAdapterAddress() {
    try {
      RunIp({"addr", "del", FAddress, "dev", TestCaptureInterface});
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  TAdapterAddress(const TAdapterAddress&) = delete;
  TAdapterAddress& operator=(const TAdapterAddress&) = delete;

 private:
  std::string FAddress;
};

// `ip broadcast` needs the network mask, which the capture takes from its
// adapter: in 10.9.8.0/24 the directed broadcast passes, as do the all-ones
// and all-zeros host and the limited broadcast, while a unicast does not.
// With no mask (0) the directed broadcast would be taken for a unicast.
TEST_F(TGanderFilterTest, IpBroadcastTakesTheAdaptersNetworkMask) {
  const TAdapterAddress address("10.9.8.1/24");
  FGander.SetFilter("ip broadcast");
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  const std::vector<TFrameBytes> frames = {
      EthernetFrame(BroadcastMac, SourceOf(0), 0x0800, UdpTo({10, 9, 8, 255})),       // directed
      EthernetFrame(TestCaptureMac, SourceOf(1), 0x0800, UdpTo({10, 9, 8, 1})),       // unicast
      EthernetFrame(BroadcastMac, SourceOf(2), 0x0800, UdpTo({255, 255, 255, 255})),  // limited
      EthernetFrame(BroadcastMac, SourceOf(3), 0x0800, UdpTo({10, 9, 8, 0})),         // all zeros
      EthernetFrame(OtherHost, SourceOf(4), 0x0800, UdpTo({10, 9, 9, 254})),  // another net's
      EthernetFrame(BroadcastMac, SourceOf(5), 0x0806, ArpRequest()),         // no IPv4
  };
  SendAndWait(frames, 3);
  FGander.Close();
  EXPECT_EQ(Seen(), (std::vector<uint8_t>{0, 2, 3}));
}

TEST_F(TGanderFilterTest, BadExpressionFailsOpenAndTheRunningFilterStays) {
  FGander.SetFilter("tcp prot 80");
  FGander.Open();
  EXPECT_FALSE(FGander.Active());
  EXPECT_TRUE(FGander.LastError().starts_with("Bad filter \"tcp prot 80\": "))
      << FGander.LastError();

  FGander.SetFilter("arp");
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  EXPECT_THROW(FGander.SetFilter("vlan and"), EGanderError);
  EXPECT_EQ(FGander.Filter(), "arp");
  SendAndWait(Mix(), 1);
  FGander.Close();
  EXPECT_EQ(Seen(), std::vector<uint8_t>{1});
}

// Frames from source 1 pass both filters and are numbered; frames from
// source 2 pass only the second. The change comes while frames flow: every
// numbered frame arrives once and in order, no source-2 frame sent before the
// change began arrives, and every one sent after it returned does.
TEST_F(TGanderFilterTest, ChangeWhileCapturingLosesAndRepeatsNothing) {
  constexpr uint32_t Numbered = 4000;
  std::mutex orderMutex;
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> lateSeen;
  FGander.SetOnCapture([&](TCustomGander*, PETHERNET_HDR header, const char* data) {
    uint32_t n;
    std::memcpy(&n, data, sizeof n);
    std::lock_guard lock(orderMutex);
    if (header->SrcAddr[5] == 1) {
      numbers.push_back(n);
    } else if (header->SrcAddr[5] == 2) {
      lateSeen.push_back(n);
    }
  });
  FGander.SetFilter("ether src 02:47:4e:44:01:01");
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();

  std::atomic<int> phase{0};  // 0 before the change, 1 during it, 2 after
  std::vector<uint32_t> sentAfter;
  std::thread sender([&] {
    TFrameSender peer(TestPeerInterface);
    for (uint32_t n = 0; n < Numbered; ++n) {
      TFrameBytes payload(46, 0);
      std::memcpy(payload.data(), &n, sizeof n);
      peer.Send(EthernetFrame(TestCaptureMac, SourceOf(1), 0x88b5, payload));
      const int when = phase.load();
      uint32_t mark = n | (when == 0 ? 0x80000000u : 0);
      std::memcpy(payload.data(), &mark, sizeof mark);
      peer.Send(EthernetFrame(TestCaptureMac, SourceOf(2), 0x88b5, payload));
      if (when == 2) {
        sentAfter.push_back(mark);
      }
      if (n == Numbered / 4) {
        phase.store(1);  // tells the main thread to change the filter
      }
    }
  });
  while (phase.load() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  FGander.SetFilter("ether src 02:47:4e:44:01:01 or ether src 02:47:4e:44:01:02");
  phase.store(2);
  sender.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto allNumbered = [&] {
    std::lock_guard lock(orderMutex);
    return numbers.size() >= Numbered;
  };
  while (!allNumbered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  FGander.Close();

  std::vector<uint32_t> expected(Numbered);
  for (uint32_t n = 0; n < Numbered; ++n) {
    expected[n] = n;
  }
  EXPECT_EQ(numbers, expected);
  const std::set<uint32_t> late(lateSeen.begin(), lateSeen.end());
  EXPECT_EQ(late.size(), lateSeen.size()) << "a frame came twice";
  for (uint32_t mark : lateSeen) {
    EXPECT_EQ(mark & 0x80000000u, 0u)
        << "frame " << (mark & 0x7fffffff) << " came though sent before the change";
  }
  for (uint32_t mark : sentAfter) {
    EXPECT_TRUE(late.contains(mark)) << "frame " << mark << " sent after the change is missing";
  }
  EXPECT_FALSE(sentAfter.empty());
}

}  // namespace

}  // namespace gander
