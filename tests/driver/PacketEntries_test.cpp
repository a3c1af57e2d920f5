// Open errors, null arguments, the network type and the entries the
// capture layer never calls, through libPacket.so.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

TEST(OpenAdapter, UnknownNamesGiveNullAndEnodev) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  for (const std::string& name : {std::string("gndnone"), std::string(""), std::string(200, 'x'),
                                  std::string(TestCaptureInterface) + "-longer-than-ifnamsiz"}) {
    errno = 0;
    EXPECT_EQ(PacketOpenAdapter(name.c_str()), nullptr) << name;
    EXPECT_EQ(errno, ENODEV) << name;
  }
}

TEST(OpenAdapter, InterfaceWithoutEthernetFramesIsRefused) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  if (!AddTunInterface("gndtun0")) {
    GTEST_SKIP() << "no tun device here";
  }
  errno = 0;
  EXPECT_EQ(PacketOpenAdapter("gndtun0"), nullptr);
  EXPECT_EQ(errno, EMEDIUMTYPE);
}

TEST(OpenAdapter, WithoutCapNetRawGivesEperm) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  int status = RunWithoutCapabilities([] {
    errno = 0;
    ADAPTER* adapter = PacketOpenAdapter(TestCaptureInterface);
    return adapter == nullptr ? errno : 0;
  });
  if (status == HelperNotHidden) {
    GTEST_SKIP() << "cannot hide the capture helper installed on this machine";
  }
  EXPECT_EQ(status, EPERM);
}

TEST(NetType, VethIsEthernetFasterThan32BitsCanSay) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TAdapterPtr adapter = OpenAdapter(TestCaptureInterface);
  ASSERT_NE(adapter, nullptr);
  NetType type{99, 99};
  ASSERT_TRUE(PacketGetNetType(adapter.get(), &type));
  EXPECT_EQ(type.LinkType, 0u);
  // veth reports 10 Gbit/s: beyond 32 bits, so the largest value, not a
  // wrapped one.
  EXPECT_EQ(type.LinkSpeed, UINT32_MAX);
}

TEST(NetType, LoopbackIsEthernetOfUnknownSpeed) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TAdapterPtr adapter = OpenAdapter("lo");
  ASSERT_NE(adapter, nullptr);
  NetType type{99, 99};
  ASSERT_TRUE(PacketGetNetType(adapter.get(), &type));
  EXPECT_EQ(type.LinkType, 0u);
  EXPECT_EQ(type.LinkSpeed, 0u);
}

class TOpenAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FAdapter = OpenAdapter(TestCaptureInterface);
    ASSERT_NE(FAdapter, nullptr);
    FPacket.reset(PacketAllocatePacket());
    ASSERT_NE(FPacket, nullptr);
  }

  TAdapterPtr FAdapter;
  TPacketPtr FPacket;
};

TEST_F(TOpenAdapterTest, RequestIsNotOffered) {
  PACKET_OID_DATA oid{0x00010202, 4, {0}};
  errno = 0;
  EXPECT_FALSE(PacketRequest(FAdapter.get(), 0, &oid));
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(TOpenAdapterTest, WaitSucceedsSinceReceivesCompleteAtOnce) {
  EXPECT_TRUE(PacketWaitPacket(FAdapter.get(), FPacket.get()));
}

TEST_F(TOpenAdapterTest, InitPacketBindsTheBufferAndClearsTheCount) {
  std::vector<uint8_t> buffer(64);
  FPacket->ulBytesReceived = 1234;
  PacketInitPacket(FPacket.get(), buffer.data(), 64);
  EXPECT_EQ(FPacket->Buffer, buffer.data());
  EXPECT_EQ(FPacket->Length, 64u);
  EXPECT_EQ(FPacket->ulBytesReceived, 0u);
}

TEST_F(TOpenAdapterTest, BadSizesFailWithEinval) {
  std::vector<uint8_t> buffer(BPF_HDR_LEN - 1);
  PacketInitPacket(FPacket.get(), buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::vector<std::pair<const char*, std::function<PacketBool()>>> calls = {
      {"receive into a buffer smaller than a header",
       [&] { return PacketReceivePacket(FAdapter.get(), FPacket.get(), 0); }},
      {"send nothing",
       [&] {
         PacketInitPacket(FPacket.get(), buffer.data(), 0);
         return PacketSendPacket(FAdapter.get(), FPacket.get(), 1);
       }},
      {"zero buffer", [&] { return PacketSetBuff(FAdapter.get(), 0); }},
      {"negative buffer", [&] { return PacketSetBuff(FAdapter.get(), -1); }},
  };
  for (auto& [what, call] : calls) {
    errno = 0;
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(errno, EINVAL) << what;
  }
}

TEST_F(TOpenAdapterTest, NullArgumentsFailWithEinval) {
  ADAPTER* adapter = FAdapter.get();
  PACKET* packet = FPacket.get();
  PACKET unbound{};
  bpf_program noInstructions{1, nullptr};
  uint32_t size = 16;
  std::vector<std::pair<const char*, std::function<PacketBool()>>> calls = {
      {"GetAdapterNames size", [&] { return PacketGetAdapterNames(nullptr, nullptr); }},
      {"GetAdapterNames buffer", [&] { return PacketGetAdapterNames(nullptr, &size); }},
      {"ReceivePacket adapter", [&] { return PacketReceivePacket(nullptr, packet, 1); }},
      {"ReceivePacket packet", [&] { return PacketReceivePacket(adapter, nullptr, 1); }},
      {"ReceivePacket unbound", [&] { return PacketReceivePacket(adapter, &unbound, 0); }},
      {"WaitPacket adapter", [&] { return PacketWaitPacket(nullptr, packet); }},
      {"WaitPacket packet", [&] { return PacketWaitPacket(adapter, nullptr); }},
      {"SendPacket adapter", [&] { return PacketSendPacket(nullptr, packet, 1); }},
      {"SendPacket packet", [&] { return PacketSendPacket(adapter, nullptr, 1); }},
      {"SendPacket unbound", [&] { return PacketSendPacket(adapter, &unbound, 1); }},
      {"ResetAdapter", [&] { return PacketResetAdapter(nullptr); }},
      {"SetHwFilter", [&] { return PacketSetHwFilter(nullptr, NDIS_PACKET_TYPE_PROMISCUOUS); }},
      {"Request adapter", [&] { return PacketRequest(nullptr, 0, nullptr); }},
      {"Request data", [&] { return PacketRequest(adapter, 0, nullptr); }},
      {"SetBuff", [&] { return PacketSetBuff(nullptr, 1000000); }},
      {"SetBpf adapter", [&] { return PacketSetBpf(nullptr, &noInstructions); }},
      {"SetBpf program", [&] { return PacketSetBpf(adapter, nullptr); }},
      {"SetBpf instructions", [&] { return PacketSetBpf(adapter, &noInstructions); }},
      {"GetStats adapter",
       [&] {
         bpf_stat stats{};
         return PacketGetStats(nullptr, &stats);
       }},
      {"GetStats stats", [&] { return PacketGetStats(adapter, nullptr); }},
      {"GetNetType adapter",
       [&] {
         NetType type{};
         return PacketGetNetType(nullptr, &type);
       }},
      {"GetNetType type", [&] { return PacketGetNetType(adapter, nullptr); }},
      {"SetReadTimeout", [&] { return PacketSetReadTimeout(nullptr, 100); }},
  };
  for (auto& [what, call] : calls) {
    errno = 0;
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(errno, EINVAL) << what;
  }

  std::vector<std::pair<const char*, std::function<void()>>> procedures = {
      {"OpenAdapter", [] { EXPECT_EQ(PacketOpenAdapter(nullptr), nullptr); }},
      {"CloseAdapter", [] { PacketCloseAdapter(nullptr); }},
      {"InitPacket", [] { PacketInitPacket(nullptr, nullptr, 0); }},
      {"FreePacket", [] { PacketFreePacket(nullptr); }},
  };
  for (auto& [what, call] : procedures) {
    errno = 0;
    call();
    EXPECT_EQ(errno, EINVAL) << what;
  }
}

}  // namespace

}  // namespace gander
