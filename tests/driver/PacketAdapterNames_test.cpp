// PacketGetAdapterNames in the test network: lo and the veth pair, as
// 16-bit names in index order, and never a unit past the size given.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

constexpr char16_t Canary = 0xcafe;

// The names up to the double NUL, reading at most size units.
std::vector<std::string> SplitNames(const std::vector<char16_t>& buffer, uint32_t size) {
  std::vector<std::string> names;
  std::string current;
  for (uint32_t i = 0; i < size; ++i) {
    char16_t unit = buffer[i];
    if (unit != 0) {
      EXPECT_LT(unit, 0x80) << "interface names here are ASCII";
      current.push_back(static_cast<char>(unit));
      continue;
    }
    if (current.empty()) {
      return names;  // the second NUL in a row
    }
    names.push_back(current);
    current.clear();
  }
  ADD_FAILURE() << "no double NUL within " << size << " units";
  return names;
}

uint32_t UnitsFor(const std::vector<std::string>& names) {
  uint32_t units = 1;
  for (const std::string& name : names) {
    units += static_cast<uint32_t>(name.size()) + 1;
  }
  return units;
}

class TAdapterNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    // A non-Ethernet interface must stay out of the list.
    FHaveTun = AddTunInterface("gndtun1");
    std::vector<char16_t> buffer(1024, Canary);
    FSize = 1024;
    ASSERT_TRUE(PacketGetAdapterNames(buffer.data(), &FSize)) << std::strerror(errno);
    FNames = SplitNames(buffer, FSize);
  }

  bool FHaveTun = false;
  uint32_t FSize = 0;
  std::vector<std::string> FNames;
};

TEST_F(TAdapterNamesTest, ListsLoopbackAndTheVethPairInIndexOrder) {
  EXPECT_EQ(FSize, UnitsFor(FNames));
  ASSERT_FALSE(FNames.empty());
  EXPECT_EQ(FNames.front(), "lo");
  EXPECT_NE(std::find(FNames.begin(), FNames.end(), TestCaptureInterface), FNames.end());
  EXPECT_NE(std::find(FNames.begin(), FNames.end(), TestPeerInterface), FNames.end());
  std::vector<unsigned> indexes;
  for (const std::string& name : FNames) {
    indexes.push_back(if_nametoindex(name.c_str()));
  }
  EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
  EXPECT_EQ(std::adjacent_find(indexes.begin(), indexes.end()), indexes.end());
  if (FHaveTun) {
    EXPECT_EQ(std::find(FNames.begin(), FNames.end(), "gndtun1"), FNames.end());
  }
}

TEST_F(TAdapterNamesTest, TooSmallBufferGetsWholeNamesAndTheSizeNeeded) {
  const uint32_t needed = FSize;
  for (uint32_t size = 0; size < needed; ++size) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<char16_t> buffer(needed + 8, Canary);
    uint32_t inOut = size;
    errno = 0;
    EXPECT_FALSE(PacketGetAdapterNames(buffer.data(), &inOut));
    EXPECT_EQ(inOut, needed);
    EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](char16_t unit) {
      return unit == Canary;
    })) << "wrote past the size given";
    if (size < 2) {
      continue;  // no room for even the closing double NUL
    }
    // What was written is a list of its own: whole names from the front.
    std::vector<std::string> written = SplitNames(buffer, size);
    ASSERT_LE(written.size(), FNames.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), FNames.begin()));
    EXPECT_LE(UnitsFor(written), size);
    if (written.size() < FNames.size()) {
      EXPECT_GT(UnitsFor(written) + FNames[written.size()].size() + 1, size)
          << "a name that fit was left out";
    }
  }
}

TEST_F(TAdapterNamesTest, NullBufferWithSizeZeroAsksForTheSize) {
  uint32_t size = 0;
  EXPECT_FALSE(PacketGetAdapterNames(nullptr, &size));
  EXPECT_EQ(size, FSize);
}

TEST_F(TAdapterNamesTest, WorksWithoutPrivileges) {
  uint32_t expected = FSize;
  int status = RunWithoutCapabilities([expected] {
    std::vector<char16_t> buffer(1024);
    uint32_t size = 1024;
    if (!PacketGetAdapterNames(buffer.data(), &size)) {
      return errno == 0 ? 1 : errno;
    }
    return size == expected ? 0 : 2;
  });
  if (status == HelperNotHidden) {
    GTEST_SKIP() << "cannot hide the capture helper installed on this machine";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace

}  // namespace gander
