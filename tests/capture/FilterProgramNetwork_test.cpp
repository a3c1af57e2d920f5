// The network mask a capture's filter is compiled with, read from real
// interfaces in the private test network, and what `ip broadcast` then
// passes: the broadcast addresses of the adapter's network, judged on the
// frame's bytes, so a mask in the wrong byte order would show.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/FilterProgram.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

// An IPv4 frame to destination, as FilterAccepts judges it.
TFrameBytes Ipv4To(std::array<uint8_t, 4> destination) {
  TFrameBytes packet = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 8, 2};
  packet.insert(packet.end(), destination.begin(), destination.end());
  packet.resize(28, 0);
  return EthernetFrame(BroadcastMac, TestPeerMac, 0x0800, packet);
}

bool BroadcastPasses(uint32_t netmask, std::array<uint8_t, 4> destination) {
  TFilterProgram program;
  std::string error;
  EXPECT_TRUE(CompileFilter("ip broadcast", netmask, program, error)) << error;
  const TFrameBytes frame = Ipv4To(destination);
  const auto length = static_cast<uint32_t>(frame.size());
  return FilterAccepts(program, frame.data(), length, length);
}

class TAdapterNetmaskTest : public testing::Test {
 protected:
  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }
};

TEST_F(TAdapterNetmaskTest, IsTheInterfacesIpv4MaskOr0) {
  TSpareLink wide("gndmask");
  RunIp({"addr", "add", "10.9.8.1/24", "dev", TestCaptureInterface});
  RunIp({"addr", "add", "172.16.5.9/20", "dev", wide.Name()});
  RunIp({"addr", "add", "192.0.2.7/32", "dev", wide.Peer()});
  const struct {
    std::string Name;
    uint32_t Netmask;
  } cases[] = {
      {TestCaptureInterface, 0xffffff00},
      {wide.Name(), 0xfffff000},
      {wide.Peer(), 0xffffffff},
      {"lo", 0xff000000},
      {TestPeerInterface, 0},  // no IPv4 address
      {"nosuch0", 0},
      {"", 0},
      {std::string(TestCaptureInterface) + std::string(20, 'x'), 0},  // no interface name
      {std::string(TestCaptureInterface) + std::string(1, '\0'), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdapterNetmask(c.Name), c.Netmask) << '"' << c.Name << '"';
  }
  RunIp({"addr", "del", "10.9.8.1/24", "dev", TestCaptureInterface});
  EXPECT_EQ(AdapterNetmask(TestCaptureInterface), 0u) << "asked afresh each call";
}

TEST_F(TAdapterNetmaskTest, IpBroadcastPassesTheBroadcastsOfTheAdaptersNetwork) {
  RunIp({"addr", "add", "10.9.8.1/24", "dev", TestCaptureInterface});
  const uint32_t netmask = AdapterNetmask(TestCaptureInterface);
  RunIp({"addr", "del", "10.9.8.1/24", "dev", TestCaptureInterface});
  const struct {
    std::array<uint8_t, 4> Destination;
    bool WithMask;     // passes with the adapter's mask
    bool WithoutMask;  // passes with mask 0, as for a file or -d
  } cases[] = {
      {{10, 9, 8, 255}, true, false},  // directed broadcast
      {{10, 9, 8, 0}, true, false},    // all-zeros host
      {{255, 255, 255, 255}, true, true}, {{0, 0, 0, 0}, true, true},
      {{10, 9, 8, 1}, false, false},    // unicast
      {{10, 9, 9, 254}, false, false},  // a host of another network
      {{255, 9, 8, 1}, false, false},   // the mask's bytes turned round would pass it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Destination));
    EXPECT_EQ(BroadcastPasses(netmask, c.Destination), c.WithMask);
    EXPECT_EQ(BroadcastPasses(0, c.Destination), c.WithoutMask);
  }
}

}  // namespace

}  // namespace gander
