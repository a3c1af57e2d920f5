#include "tools/AdapterDescription.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <string>

namespace gander {

namespace {

struct TDescriptionCase {
  const char* Name;
  unsigned Flags;
  int HardwareType;
  std::string Expected;
};

class TDescribeAdapterTest : public testing::TestWithParam<TDescriptionCase> {};

TEST_P(TDescribeAdapterTest, SaysStateAndLinkType) {
  const TDescriptionCase& c = GetParam();
  EXPECT_EQ(DescribeAdapter(c.Flags, c.HardwareType), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, TDescribeAdapterTest,
    testing::Values(
        TDescriptionCase{"EthernetUpAndRunning", IFF_UP | IFF_RUNNING | IFF_BROADCAST, ARPHRD_ETHER,
                         "[Up, Running, Ethernet]"},
        TDescriptionCase{"UpWithoutCarrier", IFF_UP, ARPHRD_ETHER, "[Up, Ethernet]"},
        TDescriptionCase{"Down", IFF_BROADCAST | IFF_MULTICAST, ARPHRD_ETHER, "[Ethernet]"},
        TDescriptionCase{"Loopback", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, ARPHRD_LOOPBACK,
                         "[Up, Running, Loopback]"},
        TDescriptionCase{"LoopbackDown", IFF_LOOPBACK, ARPHRD_LOOPBACK, "[Loopback]"},
        TDescriptionCase{"OtherLinkType", IFF_UP, ARPHRD_NONE, "[Up, link type 65534]"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AdapterDescriptionTest, AnInterfaceThatIsNotThereIsGone) {
  EXPECT_EQ(AdapterDescription("gander-no-such"), "[gone]");
  EXPECT_EQ(AdapterDescription("a-name-longer-than-any-interface-name"), "[gone]");
}

TEST(AdapterDescriptionTest, LoopbackIsAskedOfTheKernel) {
  const std::string text = AdapterDescription("lo");
  EXPECT_TRUE(text.ends_with("Loopback]")) << text;
}

}  // namespace

}  // namespace gander
