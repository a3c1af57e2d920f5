#include "capture/Packet32.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/DriverSearch.h"
#include "capture/Pcap.h"
#include "tests/support/TempDirectory.h"

namespace gander {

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

// ---- Where the program's own driver lies -----------------------------------

TEST(DriverSearchTest, SearchPathsSplitAsTheLoaderSplitsThem) {
  using TDirs = std::vector<std::string>;
  EXPECT_EQ(SearchPathDirectories(nullptr), TDirs{});
  EXPECT_EQ(SearchPathDirectories(""), TDirs{});
  EXPECT_EQ(SearchPathDirectories("/a"), TDirs{"/a"});
  EXPECT_EQ(SearchPathDirectories(":/a::/b;/c:"), (TDirs{"/a", "/b", "/c"}));
}

TEST(DriverSearchTest, TheRunPathIsTheProgramsOwn) {
  EXPECT_EQ(OwnRunPath(), std::vector<std::string>{GANDER_TEST_RUN_PATH});
  const std::string own = std::string(GANDER_TEST_RUN_PATH) + "/libPacket.so";
  EXPECT_EQ(FirstHolding({"/nonexistent", GANDER_TEST_RUN_PATH}, "libPacket.so"), own);
  EXPECT_EQ(FirstHolding({"/nonexistent"}, "libPacket.so"), "");
}

// ---- The trusted search of a privileged program ---------------------------

class TTrustedLoadTest : public TLoaderTest {
 protected:
  // A copy of the library in a new directory of mode dirMode under base.
  std::string Copy(const char* library, TTempDirectory base, mode_t dirMode) {
    FDirectories.push_back(std::move(base));
    const std::string& dir = FDirectories.back().Path();
    EXPECT_EQ(chmod(dir.c_str(), dirMode), 0);
    const std::string copy = dir + "/libPacket.so";
    std::filesystem::copy_file(library, copy);
    EXPECT_EQ(chmod(copy.c_str(), 0644), 0);
    return copy;
  }

  std::vector<TTempDirectory> FDirectories;
};

TEST_F(TTrustedLoadTest, AFileOnlyRootCanChangeIsLoaded) {
  TTempDirectory base = TTempDirectory::InTrustedBase();
  if (geteuid() != 0 || !base.Valid()) {
    GTEST_SKIP() << "needs root and a directory whose every parent only root can write";
  }
  const std::string copy = Copy(GANDER_TEST_PACKET_FULL, std::move(base), 0755);
  ASSERT_TRUE(LoadPacketDriver(copy.c_str(), TDriverSearch::Trusted)) << PacketDriverError();
  EXPECT_EQ(PacketDriverError(), "");
  EXPECT_FALSE(IsAllStandIns(Packet32));
}

// The planted library would leave a marker when loaded: the trusted search
// must refuse it before that, and say which file and why.
TEST_F(TTrustedLoadTest, APlantedFileIsNeverLoadedAndTheRefusalSaysWhy) {
  TTempDirectory scratch = TTempDirectory::Under(std::filesystem::temp_directory_path());
  ASSERT_TRUE(scratch.Valid());
  const std::string marker = scratch.Path() + "/loaded";
  ASSERT_EQ(setenv("GANDER_PLANTED_MARKER", marker.c_str(), 1), 0);
  const std::string planted = Copy(GANDER_TEST_PACKET_PLANTED, std::move(scratch), 0777);

  EXPECT_FALSE(LoadPacketDriver(planted.c_str(), TDriverSearch::Trusted));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted library was loaded";
  EXPECT_THAT(PacketDriverError(),
              HasSubstr(planted + " was not loaded into a program with raised privilege: "));
  // Root's copy fails on the directory's mode; anyone else's on its owner,
  // which is checked first.
  EXPECT_THAT(PacketDriverError(),
              HasSubstr(geteuid() == 0 ? " is writable by others"
                                       : " is owned by uid " + std::to_string(geteuid())));
  EXPECT_TRUE(IsAllStandIns(Packet32));

  // The marker works: the ordinary search loads the very same file.
  EXPECT_FALSE(LoadPacketDriver(planted.c_str(), TDriverSearch::Ordinary));
  EXPECT_TRUE(std::filesystem::exists(marker));
  unsetenv("GANDER_PLANTED_MARKER");
}

}  // namespace

}  // namespace gander
