#include "capture/Packet32.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture/Pcap.h"

namespace {

using ::testing::HasSubstr;

// One call through a table slot with harmless arguments; the result as an
// integer (0 for entries without one).
struct TSlotCall {
  const char* Name;
  std::function<intptr_t(const TPacketEntries&)> Call;
};

const std::vector<TSlotCall>& SlotCalls() {
  static const std::vector<TSlotCall> calls = {
      {"PacketGetAdapterNames",
       [](const TPacketEntries& e) { return intptr_t{e.PacketGetAdapterNames(nullptr, nullptr)}; }},
      {"PacketOpenAdapter",
       [](const TPacketEntries& e) {
         return reinterpret_cast<intptr_t>(e.PacketOpenAdapter("eth0"));
       }},
      {"PacketCloseAdapter",
       [](const TPacketEntries& e) {
         e.PacketCloseAdapter(nullptr);
         return intptr_t{0};
       }},
      {"PacketAllocatePacket",
       [](const TPacketEntries& e) {
         return reinterpret_cast<intptr_t>(e.PacketAllocatePacket());
       }},
      {"PacketInitPacket",
       [](const TPacketEntries& e) {
         e.PacketInitPacket(nullptr, nullptr, 0);
         return intptr_t{0};
       }},
      {"PacketFreePacket",
       [](const TPacketEntries& e) {
         e.PacketFreePacket(nullptr);
         return intptr_t{0};
       }},
      {"PacketReceivePacket",
       [](const TPacketEntries& e) {
         return intptr_t{e.PacketReceivePacket(nullptr, nullptr, 1)};
       }},
      {"PacketWaitPacket",
       [](const TPacketEntries& e) { return intptr_t{e.PacketWaitPacket(nullptr, nullptr)}; }},
      {"PacketSendPacket",
       [](const TPacketEntries& e) { return intptr_t{e.PacketSendPacket(nullptr, nullptr, 1)}; }},
      {"PacketResetAdapter",
       [](const TPacketEntries& e) { return intptr_t{e.PacketResetAdapter(nullptr)}; }},
      {"PacketSetHwFilter",
       [](const TPacketEntries& e) { return intptr_t{e.PacketSetHwFilter(nullptr, 0x20)}; }},
      {"PacketRequest",
       [](const TPacketEntries& e) { return intptr_t{e.PacketRequest(nullptr, 0, nullptr)}; }},
      {"PacketSetBuff",
       [](const TPacketEntries& e) { return intptr_t{e.PacketSetBuff(nullptr, 1000000)}; }},
      {"PacketSetBpf",
       [](const TPacketEntries& e) { return intptr_t{e.PacketSetBpf(nullptr, nullptr)}; }},
      {"PacketGetStats",
       [](const TPacketEntries& e) { return intptr_t{e.PacketGetStats(nullptr, nullptr)}; }},
      {"PacketGetNetType",
       [](const TPacketEntries& e) { return intptr_t{e.PacketGetNetType(nullptr, nullptr)}; }},
      {"PacketSetReadTimeout",
       [](const TPacketEntries& e) { return intptr_t{e.PacketSetReadTimeout(nullptr, 100)}; }},
  };
  return calls;
}

bool IsAllStandIns(const TPacketEntries& table) {
  const TPacketEntries missing = MissingPacketEntries();
  return std::memcmp(&table, &missing, sizeof table) == 0;
}

// Every test leaves the table as it found it.
class TLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { FSaved = Packet32; }
  void TearDown() override { Packet32 = FSaved; }

 private:
  TPacketEntries FSaved{};
};

TEST(MissingPacketEntriesTest, EveryEntryFailsWithEnosys) {
  const TPacketEntries missing = MissingPacketEntries();
  ASSERT_EQ(SlotCalls().size(), sizeof(TPacketEntries) / sizeof(void*));
  for (const TSlotCall& slot : SlotCalls()) {
    errno = 0;
    EXPECT_EQ(slot.Call(missing), 0) << slot.Name;
    EXPECT_EQ(errno, ENOSYS) << slot.Name;
  }
}

TEST(MissingPacketEntriesTest, AdapterNamesReportsAnEmptyListAndWritesNothing) {
  char16_t names[4] = {u'x', u'x', u'x', u'x'};
  uint32_t size = 4;
  EXPECT_EQ(MissingPacketEntries().PacketGetAdapterNames(names, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(std::u16string(names, 4), u"xxxx");
}

TEST_F(TLoaderTest, MissingLibraryLeavesStandInsAndNamesTheLibrary) {
  EXPECT_FALSE(LoadPacketDriver("libGanderNoSuchDriver.so"));
  EXPECT_THAT(PacketDriverError(), HasSubstr("libGanderNoSuchDriver.so"));
  EXPECT_TRUE(IsAllStandIns(Packet32));

  std::string errtext;
  PPcap p = PcapOpen("eth0", 68, true, 100, errtext);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(errtext, "Cannot Open Adapter \"eth0\"");
  EXPECT_EQ(GetAdapterNameList(','), "");
}

TEST_F(TLoaderTest, MissingEntryLeavesOnlyStandInsAndNamesTheSymbol) {
  EXPECT_FALSE(LoadPacketDriver(GANDER_TEST_PACKET_PARTIAL));
  EXPECT_THAT(PacketDriverError(), HasSubstr("undefined symbol: PacketSetBpf"));
  // The entries found before the missing one are not kept either.
  EXPECT_TRUE(IsAllStandIns(Packet32));
  errno = 0;
  EXPECT_EQ(Packet32.PacketOpenAdapter("eth0"), nullptr);
  EXPECT_EQ(errno, ENOSYS);
}

TEST_F(TLoaderTest, CompleteLibraryFillsEverySlotWithItsOwnEntry) {
  ASSERT_TRUE(LoadPacketDriver(GANDER_TEST_PACKET_FULL)) << PacketDriverError();
  EXPECT_EQ(PacketDriverError(), "");

  void* library = dlopen(GANDER_TEST_PACKET_FULL, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the loaded library stays loaded";
  auto lastEntry = reinterpret_cast<const char* (*)()>(dlsym(library, "GanderTestLastEntry"));
  ASSERT_NE(lastEntry, nullptr);
  for (const TSlotCall& slot : SlotCalls()) {
    slot.Call(Packet32);
    EXPECT_STREQ(lastEntry(), slot.Name);
  }
  dlclose(library);  // only the reference taken above
}

TEST_F(TLoaderTest, FailedLoadAfterASuccessfulOneLeavesNothingOfTheFirst) {
  ASSERT_TRUE(LoadPacketDriver(GANDER_TEST_PACKET_FULL)) << PacketDriverError();
  EXPECT_FALSE(LoadPacketDriver(GANDER_TEST_PACKET_PARTIAL));
  EXPECT_TRUE(IsAllStandIns(Packet32));
  EXPECT_THAT(PacketDriverError(), HasSubstr("PacketSetBpf"));
}

}  // namespace
