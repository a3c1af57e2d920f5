// The programs of examples/, run as a whole in the private test network
// against frames the test sends: exact counts by EtherType, a filtered file
// that libpcap reads back byte for byte, a capture whose interface is
// deleted under it, and two adapters into one pcapng file.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"
#include "tests/system/DumpProcess.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using gander_test::TDumpProcess;

constexpr uint16_t CountedType = 0x88B5;  // local experimental
constexpr uint16_t OtherType = 0x88B6;

class TExamplesTest : public testing::Test {
 protected:
  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }

  static TFrameBytes Numbered(uint16_t etherType, uint8_t sequence) {
    return EthernetFrame(TestCaptureMac, TestPeerMac, etherType,
                         PatternBytes(46 + sequence, sequence));
  }
};

TEST_F(TExamplesTest, EtherTypeCountCountsExactly) {
  TDumpProcess count({TestCaptureInterface, "3"}, {}, TDumpProcess::TOutput::Read,
                     EXAMPLES_DIR "/ethertype_count");
  ASSERT_TRUE(count.WaitForError("capturing on")) << count.Err();
  const TFrameSender peer(TestPeerInterface);
  for (uint8_t i = 0; i < 25; ++i) {
    peer.Send(Numbered(CountedType, i));
  }
  for (uint8_t i = 0; i < 10; ++i) {
    peer.Send(Numbered(OtherType, i));
  }
  ASSERT_EQ(count.Wait(), 0) << count.Err();
  EXPECT_NE(count.Out().find("88b5 25\n"), std::string::npos) << count.Out();
  EXPECT_NE(count.Out().find("88b6 10\n"), std::string::npos) << count.Out();
}

TEST_F(TExamplesTest, FilteredSaveWritesWhatPassesAndLibpcapReadsItBack) {
  const TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  const std::string file = directory.Path() + "/arp.pcap";
  TDumpProcess save({TestCaptureInterface, "ether proto 0x88b6", file, "10", "30"}, {},
                    TDumpProcess::TOutput::Read, EXAMPLES_DIR "/filtered_save");
  ASSERT_TRUE(save.WaitForError("capturing on")) << save.Err();
  const TFrameSender peer(TestPeerInterface);
  std::vector<TFrameBytes> passing;
  for (uint8_t i = 0; i < 10; ++i) {
    peer.Send(Numbered(CountedType, i));
    passing.push_back(Numbered(OtherType, i));
    peer.Send(passing.back());
  }
  ASSERT_EQ(save.Wait(), 0) << save.Err();
  EXPECT_EQ(save.Out(), "10 frames written to " + file + "\n");

  char error[PCAP_ERRBUF_SIZE];
  pcap_t* reader = pcap_open_offline(file.c_str(), error);
  ASSERT_NE(reader, nullptr) << error;
  pcap_pkthdr* header;
  const u_char* data;
  size_t read = 0;
  while (pcap_next_ex(reader, &header, &data) == 1) {
    ASSERT_LT(read, passing.size());
    const TFrameBytes& sent = passing[read++];
    EXPECT_EQ(header->caplen, sent.size());
    EXPECT_EQ(header->len, sent.size());
    EXPECT_EQ(TFrameBytes(data, data + header->caplen), sent);
    EXPECT_GT(header->ts.tv_sec, 0);
  }
  pcap_close(reader);
  EXPECT_EQ(read, passing.size());
}

TEST_F(TExamplesTest, SurviveUnplugOutlivesItsInterface) {
  TSpareLink link("gndplug0");
  TDumpProcess capture({link.Name(), "3"}, {}, TDumpProcess::TOutput::Read,
                       EXAMPLES_DIR "/survive_unplug");
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  {
    const TFrameSender peer(link.Peer());
    for (uint8_t i = 0; i < 5; ++i) {
      peer.Send(EthernetFrame(BroadcastMac, TestPeerMac, CountedType, PatternBytes(46, i)));
    }
  }
  link.Delete();
  ASSERT_TRUE(capture.WaitForError("Adapter \"gndplug0\" went away; waiting for it to come back"))
      << capture.Err();
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  // The five frames at least; the kernel may add its own to a new link.
  EXPECT_GE(std::stoul(capture.Out()), 5u) << capture.Out();
}

// Two adapters into one pcapng file: each frame is named after the adapter
// it was sent to, each adapter's frames come in the order sent, and each
// adapter's counts account for every frame it received.
TEST_F(TExamplesTest, InterfacesSaveKeepsEachFramesAdapterAndItsCounts) {
  const TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  TSpareLink link("gndsave0");
  const std::string file = directory.Path() + "/both.pcapng";
  TDumpProcess save({file, "10", "30", TestCaptureInterface, link.Name()}, {},
                    TDumpProcess::TOutput::Read, EXAMPLES_DIR "/interfaces_save");
  ASSERT_TRUE(save.WaitForError("capturing on")) << save.Err();
  std::vector<TFrameBytes> here;
  std::vector<TFrameBytes> there;
  {
    const TFrameSender peer(TestPeerInterface);
    const TFrameSender otherPeer(link.Peer());
    for (uint8_t i = 0; i < 5; ++i) {
      here.push_back(Numbered(CountedType, i));
      peer.Send(here.back());
      there.push_back(Numbered(OtherType, i));
      otherPeer.Send(there.back());
    }
  }
  ASSERT_EQ(save.Wait(), 0) << save.Err();
  for (const std::string& adapter : {std::string(TestCaptureInterface), link.Name()}) {
    unsigned long written = 0;
    unsigned long received = 0;
    unsigned long dropped = 0;
    unsigned long delivered = 0;
    unsigned long discarded = 0;
    const size_t at = save.Out().find(adapter + ": ");
    ASSERT_NE(at, std::string::npos) << save.Out();
    ASSERT_EQ(std::sscanf(save.Out().c_str() + at + adapter.size() + 2,
                          "%lu written, %lu received, %lu dropped, %lu delivered, %lu discarded",
                          &written, &received, &dropped, &delivered, &discarded),
              5)
        << save.Out();
    EXPECT_EQ(written, 5u) << adapter;
    EXPECT_EQ(delivered, written) << adapter;
    EXPECT_EQ(delivered + discarded, received - dropped) << adapter;
  }

  if (access("/usr/bin/tshark", X_OK) != 0) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  }
  TDumpProcess tshark({"-r", file, "-T", "fields", "-e", "frame.interface_name", "-e", "eth.type"},
                      {}, TDumpProcess::TOutput::Read, "/usr/bin/tshark");
  ASSERT_EQ(tshark.Wait(), 0) << tshark.Err();
  std::string herePart;
  std::string therePart;
  std::istringstream lines(tshark.Out());
  for (std::string line; std::getline(lines, line);) {
    (line.starts_with(std::string(TestCaptureInterface) + "\t") ? herePart : therePart) +=
        line + "\n";
  }
  std::string hereWanted;
  std::string thereWanted;
  for (size_t i = 0; i < 5; ++i) {
    hereWanted += std::string(TestCaptureInterface) + "\t0x88b5\n";
    thereWanted += link.Name() + "\t0x88b6\n";
  }
  EXPECT_EQ(herePart, hereWanted);
  EXPECT_EQ(therePart, thereWanted);
  // Each adapter's frames in the order sent, byte for byte, as libpcap
  // reads them (it hands out each frame of a pcapng file, whatever its
  // interface).
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* reader = pcap_open_offline(file.c_str(), error);
  ASSERT_NE(reader, nullptr) << error;
  pcap_pkthdr* header;
  const u_char* data;
  std::vector<TFrameBytes> readHere;
  std::vector<TFrameBytes> readThere;
  while (pcap_next_ex(reader, &header, &data) == 1) {
    TFrameBytes frame(data, data + header->caplen);
    (frame[13] == (CountedType & 0xff) ? readHere : readThere).push_back(std::move(frame));
  }
  pcap_close(reader);
  EXPECT_EQ(readHere, here);
  EXPECT_EQ(readThere, there);
}

}  // namespace

}  // namespace gander
