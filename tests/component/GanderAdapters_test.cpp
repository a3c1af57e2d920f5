// TGander's adapter list over the real libPacket.so: every interface the
// test network holds is listed with its name unchanged, however long the
// list and however odd the name, and each entry opens the interface it
// names (seen by that interface's promiscuity count).
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "component/Gander.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

// Every interface in the namespace, in index order: all are veth or lo, so
// all deliver Ethernet frames and belong in the list.
std::vector<std::string> InterfacesInIndexOrder() {
  std::vector<std::pair<unsigned, std::string>> found;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) {
    ADD_FAILURE() << "if_nameindex failed";
    return {};
  }
  for (const struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
    found.emplace_back(entry->if_index, entry->if_name);
  }
  if_freenameindex(list);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& entry : found) {
    names.push_back(std::move(entry.second));
  }
  return names;
}

std::vector<std::string> Listed(const TGander& gander) {
  std::vector<std::string> names;
  for (int i = 0; i < gander.Adapters().Count(); ++i) {
    names.push_back(gander.Adapters().Strings(i));
  }
  return names;
}

// Runs many ip commands in one process; the namespace takes them all back
// when the test program ends.
void RunIpBatch(const std::vector<std::string>& commands) {
  char path[] = "/tmp/gander-ip-batch-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "w"), &fclose);
  ASSERT_NE(file, nullptr);
  for (const std::string& command : commands) {
    std::fputs((command + "\n").c_str(), file.get());
  }
  file.reset();
  try {
    RunIp({"-batch", path});
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  std::remove(path);
}

// Opens the selected adapter and checks that the named interface, and only
// it among those given, went promiscuous.
void ExpectOpensOnly(TGander& gander, const std::string& name,
                     const std::vector<std::string>& others) {
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  EXPECT_EQ(InterfacePromiscuity(name), 1) << name;
  for (const std::string& other : others) {
    if (other != name) {
      EXPECT_EQ(InterfacePromiscuity(other), 0) << other << " opened for " << name;
    }
  }
  gander.Close();
}

// 100 interfaces of 15 characters: the list takes 1700 16-bit units, far
// more than the first buffer the names are fetched into.
TEST(GanderAdapterListTest, HundredLongNamesAreAllListedAndOpenByNameAndIndex) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  std::vector<std::string> created;
  std::vector<std::string> commands;
  for (int pair = 0; pair < 50; ++pair) {
    char a[16];
    char b[16];
    std::snprintf(a, sizeof a, "ganderlonga%04d", pair);
    std::snprintf(b, sizeof b, "ganderlongb%04d", pair);
    commands.push_back(std::string("link add ") + a + " type veth peer name " + b);
    created.insert(created.end(), {a, b});
  }
  RunIpBatch(commands);
  ASSERT_EQ(created.front().size(), 15u);

  TGander gander(nullptr);
  const std::vector<std::string> listed = Listed(gander);
  EXPECT_EQ(listed, InterfacesInIndexOrder());
  for (const std::string& name : created) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), name), 1) << name;
  }

  for (const std::string& name : created) {
    SCOPED_TRACE(name);
    gander.SetAdapterName(name);
    ASSERT_EQ(gander.AdapterName(), name);
    gander.Open();
    EXPECT_TRUE(gander.Active()) << gander.LastError();
    EXPECT_EQ(InterfacePromiscuity(name), 1);
    gander.Close();

    gander.SetAdapterIndex(-1);
    gander.SetAdapterIndex(
        static_cast<int>(std::find(listed.begin(), listed.end(), name) - listed.begin()));
    ASSERT_EQ(gander.AdapterName(), name);
    gander.Open();
    EXPECT_TRUE(gander.Active()) << gander.LastError();
    EXPECT_EQ(InterfacePromiscuity(name), 1);
    gander.Close();
  }

  std::vector<std::string> removals;
  for (size_t i = 0; i < created.size(); i += 2) {
    removals.push_back("link del " + created[i]);
  }
  RunIpBatch(removals);
}

// Names the kernel allows that comma text cannot carry as they stand, and
// names whose pieces are other interfaces' names.
const std::vector<std::string> AwkwardNames = {
    "a,b",  // a comma: once split into the two interfaces below
    "a",
    "b",
    "\"q\"x",  // a leading quote
    "x\"y",    // a quote further in
    "\"",      // a quote alone
    ",",       // a comma alone
    "q",
    "\x01q",             // a control character: once skipped as blank
    "caf\xc3\xa9",       // UTF-8
    "\xff\xfe",          // bytes that are not UTF-8
    "n\xe9",             // a Latin-1 byte
    "fifteen,chars\"1",  // as long as a name can be
};

class TGanderAwkwardNameTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    if (!TestNetworkReady()) {
      return;
    }
    for (size_t i = 0; i < AwkwardNames.size(); ++i) {
      RunIp({"link", "add", "name", AwkwardNames[i], "type", "veth", "peer", "name",
             "gndodd" + std::to_string(i)});
    }
  }

  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }
};

TEST_P(TGanderAwkwardNameTest, IsListedUnchangedAndOpensItsOwnInterface) {
  const std::string& name = GetParam();
  TGander gander(nullptr);
  const std::vector<std::string> listed = Listed(gander);
  EXPECT_EQ(listed, InterfacesInIndexOrder());
  ASSERT_EQ(std::count(listed.begin(), listed.end(), name), 1);

  gander.SetAdapterName(name);
  ASSERT_EQ(gander.AdapterName(), name);
  ExpectOpensOnly(gander, name, AwkwardNames);

  const int index = gander.AdapterIndex();
  gander.SetAdapterIndex(-1);
  gander.SetAdapterIndex(index);
  ASSERT_EQ(gander.AdapterName(), name);
  ExpectOpensOnly(gander, name, AwkwardNames);
}

INSTANTIATE_TEST_SUITE_P(Names, TGanderAwkwardNameTest, testing::ValuesIn(AwkwardNames),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

}  // namespace

}  // namespace gander
