// ganderdump's capture files, run as a whole in the private test network:
// frames sent on the veth peer are written with -w (to a file, to a pipe,
// cut with -s, onto a disk that fills up), read back by libpcap, tshark and
// ganderdump -r, and a damaged file read with -r; whose the files are after
// a start as root, and what is planted at their names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/Gander.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"
#include "tests/system/DumpProcess.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;
using gander_test::TDumpProcess;

struct TRecord {
  uint32_t Captured;
  uint32_t Original;
  TBytes Bytes;
  bool operator==(const TRecord&) const = default;
};

struct TFileRead {
  std::vector<TRecord> Records;
  int SnapLength = -1;
  std::string Error;
};

TFileRead ReadHandle(pcap_t* handle, const char* openError) {
  TFileRead read;
  if (handle == nullptr) {
    read.Error = openError;
    return read;
  }
  read.SnapLength = pcap_snapshot(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    read.Records.push_back({header->caplen, header->len, TBytes(data, data + header->caplen)});
  }
  if (result != PCAP_ERROR_BREAK) {
    read.Error = pcap_geterr(handle);
  }
  pcap_close(handle);
  return read;
}

TFileRead ReadWithLibpcap(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  return ReadHandle(pcap_open_offline(path.c_str(), error), error);
}

TFileRead ReadWithLibpcap(std::string& bytes) {
  char error[PCAP_ERRBUF_SIZE] = {};
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
  pcap_t* handle = pcap_fopen_offline(stream, error);
  if (handle == nullptr && stream != nullptr) {
    std::fclose(stream);
  }
  return ReadHandle(handle, error);
}

// Frames of the given lengths from the peer to the capture end, each one
// different, with the row ganderdump prints for it.
std::vector<TFrameBytes> TestFrames(std::initializer_list<size_t> lengths) {
  std::vector<TFrameBytes> frames;
  for (const size_t length : lengths) {
    frames.push_back(EthernetFrame(
        TestCaptureMac, TestPeerMac, 0x88B5,
        PatternBytes(length - 14, static_cast<uint8_t>(frames.size() * 17 + length))));
  }
  return frames;
}

std::string RowsOf(const std::vector<TFrameBytes>& frames) {
  // All of them go from the peer to the capture end.
  std::string rows;
  for (size_t i = 0; i < frames.size(); ++i) {
    rows += "02474E-440002 02474E-440001 88B5\n";
  }
  return rows;
}

class TGanderDumpFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    GANDER_SKIP_WHERE_ROOT_CANNOT_BE_GIVEN_UP();
    ASSERT_TRUE(FDirectory.Valid());
    // Capture started as root writes as the user it drops to once the
    // adapter is open: nobody, or the user who ran sudo.
    chmod(FDirectory.Path().c_str(), 0777);
  }

  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  // Runs ganderdump with args, sends frames once it captures, and returns
  // its exit status; the program stays for its streams.
  int CaptureWhileSending(TDumpProcess& program, const std::vector<TFrameBytes>& frames) {
    EXPECT_TRUE(program.WaitForError("capturing on")) << program.Err();
    TFrameSender peer(TestPeerInterface);
    for (const TFrameBytes& frame : frames) {
      peer.Send(frame);
    }
    return program.Wait();
  }

  // Sends up to 4,000 full-size frames (about 6 MB) from the peer, stopping
  // early once it cannot send; returns the frame sent.
  static std::vector<TFrameBytes> SendFullFrames() {
    const auto frames = TestFrames({1514});
    TFrameSender peer(TestPeerInterface);
    for (int i = 0; i < 4000 && peer.TrySend(frames[0]) == 0; ++i) {
      if (i % 100 == 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return frames;
  }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

TEST_F(TGanderDumpFilesTest, WrittenFileHoldsTheSentFramesAndReadsBackAsTheSameRows) {
  const auto frames = TestFrames({60, 61, 500, 1514, 60, 1000});
  const std::string path = PathOf("capture.pcap");
  const std::string count = std::to_string(frames.size());
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", count, "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // With -w, no rows unless --print.
  EXPECT_EQ(capture.Out(), "");
  EXPECT_NE(capture.Err().find("ganderdump: " + count + " frames"), std::string::npos);

  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.SnapLength, 262144);
  std::vector<TRecord> expected;
  for (const TFrameBytes& frame : frames) {
    const auto length = static_cast<uint32_t>(frame.size());
    expected.push_back({length, length, frame});
  }
  EXPECT_EQ(read.Records, expected);

  TDumpProcess reading({"-r", path});
  EXPECT_EQ(reading.Wait(), 0) << reading.Err();
  EXPECT_EQ(reading.Out(), RowsOf(frames));
  TDumpProcess counted({"-r", path, "-c", "2"});
  EXPECT_EQ(counted.Wait(), 0);
  EXPECT_EQ(counted.Out(), RowsOf({frames[0], frames[1]}));
  TDumpProcess quiet({"-r", path, "-q"});
  EXPECT_EQ(quiet.Wait(), 0);
  EXPECT_EQ(quiet.Out(), count + "\n");

  if (access("/usr/bin/tshark", X_OK) != 0) {
    GTEST_SKIP() << "tshark is not installed: the file was not opened in tshark";
  }
  TDumpProcess tshark(
      {"-r", path, "-T", "fields", "-e", "frame.len", "-e", "frame.cap_len", "-e", "eth.src"}, {},
      TDumpProcess::TOutput::Read, "/usr/bin/tshark");
  EXPECT_EQ(tshark.Wait(), 0) << tshark.Err();
  std::string lines;
  for (const TFrameBytes& frame : frames) {
    lines += std::to_string(frame.size()) + "\t" + std::to_string(frame.size()) +
             "\t02:47:4e:44:00:02\n";
  }
  EXPECT_EQ(tshark.Out(), lines);
}

// The counts at the end of a pcapng file: its last block, an interface
// statistics block, option code to value; empty when the file ends otherwise.
std::map<uint16_t, uint64_t> FinalCounts(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::map<uint16_t, uint64_t> counts;
  uint32_t length = 0;
  if (bytes.size() < 4) {
    return counts;
  }
  std::memcpy(&length, bytes.data() + bytes.size() - 4, 4);
  uint32_t type = 0;
  if (length < 24 || length > bytes.size()) {
    return counts;
  }
  const size_t start = bytes.size() - length;
  std::memcpy(&type, bytes.data() + start, 4);
  if (type != 5) {
    return counts;
  }
  for (size_t offset = start + 20; offset + 4 <= bytes.size() - 4;) {
    uint16_t code = 0;
    uint16_t size = 0;
    std::memcpy(&code, bytes.data() + offset, 2);
    std::memcpy(&size, bytes.data() + offset + 2, 2);
    if (code == 0 || size != 8) {
      break;
    }
    std::memcpy(&counts[code], bytes.data() + offset + 4, 8);
    offset += 12;
  }
  return counts;
}

TEST_F(TGanderDumpFilesTest, APcapngFileNamesTheAdapterAndEndsWithTheCounts) {
  const auto frames = TestFrames({60, 61, 500, 1514});
  const std::string path = PathOf("capture.pcapng");
  TDumpProcess capture(
      {"-i", TestCaptureInterface, "-c", "4", "-w", path, "--capture-comment", "four frames"});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();

  // The library's own reader, through -r, and libpcap's.
  TDumpProcess reading({"-r", path});
  EXPECT_EQ(reading.Wait(), 0) << reading.Err();
  EXPECT_EQ(reading.Out(), RowsOf(frames));
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(read.Records[i].Bytes, frames[i]) << i;
  }
  // received, dropped and delivered as the capture counted them: the
  // frames sent, nothing dropped, all handed out.
  const auto counts = FinalCounts(path);
  ASSERT_EQ(counts.size(), 3u) << "no statistics block at the end";
  EXPECT_GE(counts.at(4), 4u);
  EXPECT_EQ(counts.at(5), 0u);
  EXPECT_GE(counts.at(8), 4u);
  EXPECT_NE(capture.Err().find("ganderdump: 4 frames, " + std::to_string(counts.at(4)) +
                               " received, 0 dropped"),
            std::string::npos)
      << capture.Err();

  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/capinfos", X_OK) != 0) {
    GTEST_SKIP() << "tshark or capinfos is not installed (scripts/install-deps installs them)";
  }
  TDumpProcess tshark({"-r", path, "-T", "fields", "-e", "frame.interface_name", "-e", "frame.len",
                       "-e", "eth.src"},
                      {}, TDumpProcess::TOutput::Read, "/usr/bin/tshark");
  EXPECT_EQ(tshark.Wait(), 0) << tshark.Err();
  std::string lines;
  for (const TFrameBytes& frame : frames) {
    lines += std::string(TestCaptureInterface) + "\t" + std::to_string(frame.size()) +
             "\t02:47:4e:44:00:02\n";
  }
  EXPECT_EQ(tshark.Out(), lines);
  TDumpProcess capinfos({"-M", path}, {}, TDumpProcess::TOutput::Read, "/usr/bin/capinfos");
  EXPECT_EQ(capinfos.Wait(), 0) << capinfos.Err();
  for (const std::string& wanted :
       {std::string("Number of packets:   4\n"), std::string("Capture comment:     four frames\n"),
        std::string("Capture application: ganderdump "),
        std::string("Number of interfaces in file: 1\n"),
        std::string("Name = ") + TestCaptureInterface + "\n",
        std::string("Time precision = nanoseconds (9)\n"),
        std::string("Number of stat entries = 1\n")}) {
    EXPECT_NE(capinfos.Out().find(wanted), std::string::npos) << wanted << capinfos.Out();
  }
}

// Each interface statistics block of a pcapng file: its interface and
// its counts by option code (4 received, 5 dropped, 8 delivered).
std::vector<std::pair<uint32_t, std::map<uint16_t, uint64_t>>> StatisticsBlocks(
    const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  };
  std::vector<std::pair<uint32_t, std::map<uint16_t, uint64_t>>> blocks;
  for (size_t at = 0; at + 12 <= bytes.size();) {
    const uint32_t length = word(at + 4);
    if (length < 12 || at + length > bytes.size()) {
      ADD_FAILURE() << "a torn block at " << at;
      break;
    }
    if (word(at) == 5) {
      std::map<uint16_t, uint64_t> counts;
      for (size_t option = at + 20; option + 4 <= at + length - 4;) {
        uint16_t code = 0;
        uint16_t size = 0;
        std::memcpy(&code, bytes.data() + option, 2);
        std::memcpy(&size, bytes.data() + option + 2, 2);
        if (code == 0) {
          break;
        }
        if (size == 8) {
          std::memcpy(&counts[code], bytes.data() + option + 4, 8);
        }
        option += 4 + (size + 3u) / 4 * 4;
      }
      blocks.emplace_back(word(at + 8), counts);
    }
    at += length;
  }
  return blocks;
}

// Two adapters into one pcapng file: the file names both, each frame is
// the one sent to its adapter, in the order sent there, and each adapter's
// counts end the file as the program's lines at exit say them. A pcap file
// cannot say which interface a frame came from: refused, saying so.
TEST_F(TGanderDumpFilesTest, SeveralAdaptersWriteOnePcapngWithEachFramesInterface) {
  TSpareLink link("gndboth0");
  const std::string refused = PathOf("both.pcap");
  TDumpProcess pcap({"-i", TestCaptureInterface, "-i", link.Name(), "-w", refused});
  EXPECT_EQ(pcap.Wait(), 2) << pcap.Err();
  EXPECT_NE(pcap.Err().find("a pcap file cannot say which interface a frame came from"),
            std::string::npos)
      << pcap.Err();
  EXPECT_NE(access(refused.c_str(), F_OK), 0) << "a file was made";

  const auto here = TestFrames({60, 500, 1514, 61, 1000});
  const auto there = TestFrames({1514, 60, 700, 62, 300});
  const std::string path = PathOf("both.pcapng");
  TDumpProcess capture({"-i", TestCaptureInterface, "-i", link.Name(), "-c", "10", "-w", path,
                        "ether", "proto", "0x88b5"});
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  {
    const TFrameSender peer(TestPeerInterface);
    const TFrameSender otherPeer(link.Peer());
    for (size_t i = 0; i < here.size(); ++i) {
      peer.Send(here[i]);
      otherPeer.Send(there[i]);
    }
  }
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();

  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/capinfos", X_OK) != 0) {
    GTEST_SKIP() << "tshark or capinfos is not installed (scripts/install-deps installs them)";
  }
  // The interface of each frame as tshark reads it, beside its bytes as
  // libpcap reads them, in the file's order.
  TDumpProcess tshark({"-r", path, "-T", "fields", "-e", "frame.interface_name"}, {},
                      TDumpProcess::TOutput::Read, "/usr/bin/tshark");
  EXPECT_EQ(tshark.Wait(), 0) << tshark.Err();
  std::vector<std::string> names;
  std::istringstream lines(tshark.Out());
  for (std::string line; std::getline(lines, line);) {
    names.push_back(line);
  }
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), here.size() + there.size());
  ASSERT_EQ(names.size(), read.Records.size()) << tshark.Out();
  std::vector<TBytes> readHere;
  std::vector<TBytes> readThere;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == TestCaptureInterface) {
      readHere.push_back(read.Records[i].Bytes);
    } else {
      EXPECT_EQ(names[i], link.Name()) << i;
      readThere.push_back(read.Records[i].Bytes);
    }
  }
  EXPECT_TRUE(readHere == std::vector<TBytes>(here.begin(), here.end()));
  EXPECT_TRUE(readThere == std::vector<TBytes>(there.begin(), there.end()));

  // A statistics block per adapter, in their order, with the counts the
  // lines at exit say.
  const auto blocks = StatisticsBlocks(path);
  ASSERT_EQ(blocks.size(), 2u);
  uint64_t received = 0;
  for (uint32_t interface = 0; interface < 2; ++interface) {
    const auto& [id, counts] = blocks[interface];
    EXPECT_EQ(id, interface);
    ASSERT_EQ(counts.size(), 3u) << interface;
    EXPECT_GE(counts.at(4), 5u);
    EXPECT_EQ(counts.at(5), 0u);
    EXPECT_GE(counts.at(8), 5u);
    const std::string name = interface == 0 ? TestCaptureInterface : link.Name();
    EXPECT_NE(capture.Err().find("ganderdump: " + name + ": 5 frames, " +
                                 std::to_string(counts.at(4)) + " received, 0 dropped\n"),
              std::string::npos)
        << capture.Err();
    received += counts.at(4);
  }
  EXPECT_TRUE(capture.Err().ends_with("ganderdump: 10 frames, " + std::to_string(received) +
                                      " received, 0 dropped\n"))
      << capture.Err();
  TDumpProcess capinfos({"-M", path}, {}, TDumpProcess::TOutput::Read, "/usr/bin/capinfos");
  EXPECT_EQ(capinfos.Wait(), 0) << capinfos.Err();
  for (const std::string& wanted :
       {std::string("Number of packets:   10\n"), std::string("Number of interfaces in file: 2\n"),
        std::string("Name = ") + TestCaptureInterface + "\n",
        std::string("Name = ") + link.Name() + "\n"}) {
    EXPECT_NE(capinfos.Out().find(wanted), std::string::npos) << wanted << capinfos.Out();
  }
}

// --rings 4: the frames of many flows spread over four rings, each on a
// thread of its own, all into one pcap file of the one adapter: every frame
// once, each flow's in the order sent, and one count line that adds up.
TEST_F(TGanderDumpFilesTest, RingsWriteEveryFrameOnceEachFlowInOrder) {
  constexpr uint32_t Flows = 32;
  constexpr uint32_t PerFlow = 50;
  const std::string path = PathOf("rings.pcap");
  const std::string count = std::to_string(Flows * PerFlow);
  TDumpProcess capture({"-i", TestCaptureInterface, "--rings", "4", "-c", count, "-w", path, "udp",
                        "dst", "port", std::to_string(UdpFlowPort)});
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  {
    const TFrameSender peer(TestPeerInterface);
    for (uint32_t number = 0; number < PerFlow; ++number) {
      for (uint32_t flow = 0; flow < Flows; ++flow) {
        peer.Send(UdpFlowFrame(flow, number));
      }
    }
  }
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  EXPECT_TRUE(capture.Err().ends_with("ganderdump: " + count + " frames, " + count +
                                      " received, 0 dropped\n"))
      << capture.Err();

  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), size_t{Flows} * PerFlow);
  std::map<uint32_t, uint32_t> next;
  for (const TRecord& record : read.Records) {
    ASSERT_GE(record.Bytes.size(), UdpFlowPayload + 8);
    uint32_t flow = 0;
    uint32_t number = 0;
    std::memcpy(&flow, record.Bytes.data() + UdpFlowPayload, sizeof flow);
    std::memcpy(&number, record.Bytes.data() + UdpFlowPayload + 4, sizeof number);
    EXPECT_EQ(number, next[flow]++) << "flow " << flow;
  }
  EXPECT_EQ(next.size(), Flows);
}

// -G 1 with a strftime name: a file a second, named by the second it
// starts on, each under its name only once complete, none left hidden.
TEST_F(TGanderDumpFilesTest, MinusGWritesAFileAnIntervalNamedByItsStart) {
  const auto frames = TestFrames({60, 61, 62});
  TDumpProcess capture(
      {"-i", TestCaptureInterface, "-c", "3", "-G", "1", "-w", PathOf("cap-%s.pcapng")});
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  TFrameSender peer(TestPeerInterface);
  std::vector<std::string> expected;
  for (const TFrameBytes& frame : frames) {
    // Well inside a second, so the frame's own second names its file.
    std::this_thread::sleep_for(1s);
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(
        1100 -
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000));
    expected.push_back("cap-" +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) +
                       ".pcapng");
    peer.Send(frame);
  }
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FDirectory.Path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    EXPECT_FALSE(name.starts_with(".")) << name << " left hidden";
  }
  // The frames' files, among those of the seconds in between (empty ones
  // for seconds without a frame are not made: a file starts with a frame
  // of its interval, or with the capture).
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(std::ranges::binary_search(names, expected[i])) << expected[i];
    const TFileRead read = ReadWithLibpcap(PathOf(expected[i]));
    EXPECT_EQ(read.Error, "") << expected[i];
    ASSERT_EQ(read.Records.size(), 1u) << expected[i];
    EXPECT_EQ(read.Records[0].Bytes, frames[i]) << expected[i];
  }
}

// An expression judges a file's frames as it judges a live capture's:
// frames it rejects are neither printed nor counted.
TEST_F(TGanderDumpFilesTest, AnExpressionPicksTheFramesOfAFile) {
  const auto frames = TestFrames({60, 61, 500, 1514, 60, 1000});
  const std::string path = PathOf("capture.pcap");
  TDumpProcess capture(
      {"-i", TestCaptureInterface, "-c", std::to_string(frames.size()), "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  const struct {
    std::vector<std::string> Expression;
    std::string Rows;
  } cases[] = {
      {{"less", "100"}, RowsOf({frames[0], frames[1], frames[4]})},
      {{"greater", "1000"}, RowsOf({frames[3], frames[5]})},
      {{"ether", "proto", "0x88b5"}, RowsOf(frames)},
      {{"arp"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-r", path};
    args.insert(args.end(), c.Expression.begin(), c.Expression.end());
    TDumpProcess reading(args);
    EXPECT_EQ(reading.Wait(), 0) << reading.Err();
    EXPECT_EQ(reading.Out(), c.Rows) << c.Expression[0];
  }
  TDumpProcess bad({"-r", path, "tcp", "prot", "80"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Err().find("Bad filter \"tcp prot 80\""), std::string::npos) << bad.Err();
}

TEST_F(TGanderDumpFilesTest, StandardOutputTakesTheFileAndPrintAddsRowsToFiles) {
  const auto frames = TestFrames({60, 1514, 200});
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", "-"});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  std::string bytes = capture.Out();
  const TFileRead read = ReadWithLibpcap(bytes);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.Records[i].Bytes, frames[i]);
  }

  TDumpProcess printing({"-i", TestCaptureInterface, "-c", "3", "-w", PathOf("p.pcap"), "--print"});
  ASSERT_EQ(CaptureWhileSending(printing, frames), 0) << printing.Err();
  EXPECT_EQ(printing.Out(), RowsOf(frames));
  EXPECT_EQ(ReadWithLibpcap(PathOf("p.pcap")).Records.size(), 3u);
}

TEST_F(TGanderDumpFilesTest, SnapLengthCutsTheFramesInTheFile) {
  const auto frames = TestFrames({60, 100, 1514});
  const std::string path = PathOf("cut.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", path, "-s", "64"});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // libpcap's reader would cut longer records itself: the size shows what
  // was written.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 3 * 16 + 60 + 64 + 64);
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.SnapLength, 64);
  ASSERT_EQ(read.Records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto length = static_cast<uint32_t>(frames[i].size());
    const uint32_t kept = std::min<uint32_t>(length, 64);
    EXPECT_EQ(read.Records[i],
              (TRecord{kept, length, TBytes(frames[i].begin(), frames[i].begin() + kept)}));
  }
}

// The kernel's nanoseconds reach a file that asks for them, pcap or pcapng,
// and libpcap reads them back; micro cuts them in either format.
TEST_F(TGanderDumpFilesTest, TheTimeStampPrecisionChoosesTheFilesTimes) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Options;
    bool Nanoseconds;
  };
  const TCase cases[] = {
      {"nano.pcap", {"--time-stamp-precision=nano"}, true},
      {"micro.pcapng", {"--time-stamp-precision", "micro"}, false},
      {"default.pcapng", {}, true},
      {"nano-again.pcap", {"--nano"}, true},
  };
  const auto frames = TestFrames({60, 61, 62, 63, 64, 65, 66, 67});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = PathOf(c.Name);
    std::vector<std::string> args = {"-i", TestCaptureInterface, "-c", "8", "-w", path};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    TDumpProcess capture(args);
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
    const auto after = std::chrono::system_clock::now();

    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(handle, nullptr) << error;
    std::vector<int64_t> times;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(handle, &header, &data) == 1) {
      times.push_back(int64_t{header->ts.tv_sec} * 1'000'000'000 + header->ts.tv_usec);
    }
    pcap_close(handle);
    ASSERT_EQ(times.size(), frames.size());
    // Eight kernel times all whole microseconds by chance: about 1 in 10^24.
    const bool belowMicroseconds =
        std::ranges::any_of(times, [](int64_t time) { return time % 1000 != 0; });
    EXPECT_EQ(belowMicroseconds, c.Nanoseconds);
    const auto nanoseconds = [](auto time) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    };
    EXPECT_GE(times.front(), nanoseconds(before) / 1000 * 1000);
    EXPECT_LE(times.back(), nanoseconds(after));
    EXPECT_TRUE(std::ranges::is_sorted(times));
  }
}

TEST_F(TGanderDumpFilesTest, ADamagedFilePrintsTheRowsBeforeTheDamageThenFails) {
  const auto frames = TestFrames({60, 60, 60});
  const std::string path = PathOf("whole.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // Into the third record's frame: header 24, records of 16 + 60.
  std::filesystem::resize_file(path, 24 + 2 * 76 + 30);
  TDumpProcess reading({"-r", path});
  EXPECT_EQ(reading.Wait(), 1);
  EXPECT_EQ(reading.Out(), RowsOf({frames[0], frames[1]}));
  EXPECT_NE(reading.Err().find("ganderdump: " + path + ": truncated dump file"), std::string::npos)
      << reading.Err();

  TDumpProcess missing({"-r", PathOf("none.pcap")});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Err().find(PathOf("none.pcap") + ": "), std::string::npos);
}

TEST_F(TGanderDumpFilesTest, AFileThatCannotBeWrittenStopsCaptureWithItsReason) {
  const std::string path = PathOf("no/such/dir.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-w", path});
  EXPECT_EQ(capture.Wait(), 1);
  EXPECT_NE(capture.Err().find("ganderdump: cannot write " + path + ": No such file or directory"),
            std::string::npos)
      << capture.Err();
  EXPECT_EQ(capture.Err().find("capturing on"), std::string::npos) << capture.Err();
}

// The environment ganderdump starts in: as root by hand, or through sudo by
// the user given.
std::vector<std::string> StartedAs(std::optional<uid_t> sudoUid, gid_t sudoGid = 0) {
  if (!sudoUid) {
    return {"/usr/bin/env", "-u", "SUDO_UID", "-u", "SUDO_GID"};
  }
  return {"/usr/bin/env", "SUDO_UID=" + std::to_string(*sudoUid),
          "SUDO_GID=" + std::to_string(sudoGid)};
}

std::optional<passwd> User(const char* name) {
  const passwd* entry = getpwnam(name);
  return entry != nullptr ? std::optional(*entry) : std::nullopt;
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Started as root, the file belongs to the user capture drops to: the one
// who ran sudo, else nobody, or -Z's; and it is theirs alone.
TEST_F(TGanderDumpFilesTest, AFileWrittenAfterAStartAsRootIsTheUsersAndPrivate) {
  const auto daemon = User("daemon");
  const auto nobody = User("nobody");
  if (geteuid() != 0 || !daemon || !nobody || access("/usr/bin/env", X_OK) != 0) {
    GTEST_SKIP() << "wants root, the users daemon and nobody, and env";
  }
  const struct {
    const char* Name;
    std::vector<std::string> Launcher;
    std::vector<std::string> Options;
    uid_t Uid;
    gid_t Gid;
  } cases[] = {
      {"sudo", StartedAs(daemon->pw_uid, daemon->pw_gid), {}, daemon->pw_uid, daemon->pw_gid},
      {"root by hand", StartedAs(std::nullopt), {}, nobody->pw_uid, nobody->pw_gid},
      {"sudo from root", StartedAs(0, 0), {}, nobody->pw_uid, nobody->pw_gid},
      {"sudo and -Z",
       StartedAs(daemon->pw_uid, daemon->pw_gid),
       {"-Z", "nobody"},
       nobody->pw_uid,
       nobody->pw_gid},
  };
  const auto frames = TestFrames({60});
  for (const auto& c : cases) {
    const std::string path = PathOf(std::string(c.Name) + ".pcap");
    std::vector<std::string> args{"-i", TestCaptureInterface, "-c", "1", "-w", path};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    TDumpProcess capture(args, c.Launcher);
    ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << c.Name << ": " << capture.Err();
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << c.Name;
    EXPECT_EQ(status.st_uid, c.Uid) << c.Name;
    EXPECT_EQ(status.st_gid, c.Gid) << c.Name;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << c.Name;
    EXPECT_EQ(ReadWithLibpcap(path).Records.size(), 1u) << c.Name;
  }
}

// What someone planted at the name is refused before capture starts: the
// link would lead root's capture into a file of the user's, the file that
// anyone may write would hand the capture to its owner.
// Started as root, -r reads as the user it becomes: a file only root may
// read is refused with what to do, and standard input, opened by the
// caller, takes it.
TEST_F(TGanderDumpFilesTest, AFileTheReadingUserMayNotOpenSaysWhatToDo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a start as root";
  }
  const std::string path = PathOf("roots.pcap");
  {
    std::ofstream file(path, std::ios::binary);
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 1};
    file.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  TDumpProcess refused({"-r", path}, StartedAs(std::nullopt));
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find(path + ": Permission denied\n"), std::string::npos) << refused.Err();
  EXPECT_NE(refused.Err().find("-r reads the file as nobody"), std::string::npos) << refused.Err();
  EXPECT_NE(refused.Err().find("with -Z, or give it on standard input: ganderdump -r - < " + path),
            std::string::npos)
      << refused.Err();

  TDumpProcess fromInput({"-r", "-"}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + path});
  EXPECT_EQ(fromInput.Wait(), 0) << fromInput.Err();
  EXPECT_EQ(fromInput.Err(), "ganderdump: 0 frames\n");
}

TEST_F(TGanderDumpFilesTest, ALinkOrAnotherUsersFileAtTheNameIsRefused) {
  const auto daemon = User("daemon");
  const auto nobody = User("nobody");
  if (geteuid() != 0 || !daemon || !nobody || access("/usr/bin/env", X_OK) != 0) {
    GTEST_SKIP() << "wants root, the users daemon and nobody, and env";
  }
  // The user capture becomes (nobody) owns the victim; daemon plants.
  const std::string victim = PathOf("victim");
  std::ofstream(victim) << "mine";
  ASSERT_EQ(chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string link = PathOf("link.pcap");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string planted = PathOf("planted.pcap");
  std::ofstream(planted) << "theirs";
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
  const struct {
    std::string Path;
    std::string Reason;
  } cases[] = {
      {link, "it is a symbolic link, which is not followed"},
      {planted, "it belongs to user " + std::to_string(daemon->pw_uid) +
                    ", not to the writing user " + std::to_string(nobody->pw_uid) +
                    "; not replaced"},
  };
  for (const auto& c : cases) {
    TDumpProcess capture({"-i", TestCaptureInterface, "-w", c.Path}, StartedAs(std::nullopt));
    EXPECT_EQ(capture.Wait(), 1) << c.Path;
    EXPECT_NE(capture.Err().find("ganderdump: cannot write " + c.Path + ": " + c.Reason),
              std::string::npos)
        << capture.Err();
    EXPECT_EQ(capture.Err().find("capturing on"), std::string::npos) << capture.Err();
  }
  EXPECT_EQ(Contents(victim), "mine");
  EXPECT_EQ(Contents(planted), "theirs");
}

// A ring's later names are predictable: a link planted at one ends the
// capture there, and the user's file it points at stays as it was.
TEST_F(TGanderDumpFilesTest, ALinkAtALaterFileOfTheRingEndsCaptureThere) {
  const std::string victim = PathOf("victim");
  std::ofstream(victim) << "mine";
  if (geteuid() == 0) {
    const auto nobody = User("nobody");
    ASSERT_TRUE(nobody);
    ASSERT_EQ(chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string ring = PathOf("ring.pcap");
  ASSERT_EQ(symlink(victim.c_str(), (ring + "1").c_str()), 0);
  std::vector<std::string> launcher;
  if (geteuid() == 0 && access("/usr/bin/env", X_OK) == 0) {
    launcher = StartedAs(std::nullopt);
  }
  TDumpProcess capture({"-i", TestCaptureInterface, "-Z", "nobody", "-C", "1", "-w", ring},
                       launcher);
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  // A million bytes take about 660 of these; the program ends at the link.
  const auto frames = SendFullFrames();
  EXPECT_EQ(capture.Wait(), 1) << capture.Err();
  EXPECT_NE(capture.Err().find("ganderdump: cannot write " + ring +
                               "1: it is a symbolic link, which is not followed"),
            std::string::npos)
      << capture.Err();
  EXPECT_EQ(Contents(victim), "mine");
  const TFileRead read = ReadWithLibpcap(ring);
  EXPECT_EQ(read.Error, "");
  EXPECT_GT(read.Records.size(), 100u);
}

// Standard output that is the read end of a pipe takes no rows: the
// program's own opening of it is for no more than the descriptor allows.
TEST_F(TGanderDumpFilesTest, AReadOnlyStandardOutputStaysUnwritable) {
  const auto frames = TestFrames({60, 60});
  const std::string path = PathOf("two.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "2", "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // The shell gives ganderdump the pipe's read end as standard output.
  TDumpProcess reading({"-r", path}, {"/bin/sh", "-c", "true | exec \"$0\" \"$@\" 1<&0"});
  EXPECT_EQ(reading.Wait(), 1) << reading.Err();
  EXPECT_NE(reading.Err().find("ganderdump: cannot write the output: Bad file descriptor"),
            std::string::npos)
      << reading.Err();
}

// Whether a packet socket of this network namespace captures every protocol
// on the interface (/proc/net/packet: protocol 0003, that interface index).
bool SomeoneCapturesOn(const char* interface) {
  std::ifstream table("/proc/self/net/packet");
  const std::string index = std::to_string(if_nametoindex(interface));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string socket, references, type, protocol, iface;
    fields >> socket >> references >> type >> protocol >> iface;
    if (protocol == "0003" && iface == index) {
      return true;
    }
  }
  return false;
}

// ganderdump captures from Open on, but takes frames only once its file is
// open, which a FIFO holds up until a reader comes: frames that arrive
// meanwhile wait for it rather than vanish uncounted (and leave -c waiting
// for ever).
TEST_F(TGanderDumpFilesTest, FramesThatArriveWhileTheFileOpensAreKept) {
  const auto nobody = User("nobody");
  if (geteuid() == 0 && !nobody) {
    GTEST_SKIP() << "started as root, ganderdump writes as nobody, who is missing";
  }
  const std::string path = PathOf("waiting.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::vector<std::string> args{"-i", TestCaptureInterface, "-c", "3", "-w", path};
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    args.insert(args.end(), {"-Z", "nobody"});
  }
  TDumpProcess capture(args);
  bool capturing = false;
  for (int i = 0; i < 500 && !(capturing = SomeoneCapturesOn(TestCaptureInterface)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(capturing) << capture.Err();
  const auto frames = TestFrames({60, 61, 62});
  TFrameSender peer(TestPeerInterface);
  for (const TFrameBytes& frame : frames) {
    peer.Send(frame);
  }
  // The ring hands a block over at the latest after the 100 ms read
  // timeout: by then the capture thread holds the frames. Only now may the
  // file open, and the frames be taken.
  std::this_thread::sleep_for(500ms);
  // Never blocks, so a ganderdump that waits for ever is only killed.
  const int fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const int status = capture.Wait();
  std::string bytes;
  char chunk[4096];
  for (ssize_t got; (got = read(fifo, chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(fifo);
  ASSERT_EQ(status, 0) << capture.Err();
  const TFileRead read = ReadWithLibpcap(bytes);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(read.Records[i].Bytes, frames[i]) << i;
  }
}

// A disk that fills while capturing: a small tmpfs in a mount namespace of
// the program's own, the file copied out once it ended.
TEST_F(TGanderDumpFilesTest, AFullDiskStopsCaptureWithAnErrorAndLeavesAReadableFile) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "a private tmpfs needs root and unshare";
  }
  const std::string disk = PathOf("disk");
  std::filesystem::create_directory(disk);
  const std::string script =
      "mount -t tmpfs -o size=2m,mode=1777 tmpfs \"$1\" || exit 77; \"$2\" "
      "-i \"$3\" -w \"$1/full.pcap\"; status=$?; cp \"$1/full.pcap\" "
      "\"$4\"; exit $status";
  // unshare runs the script, which runs ganderdump with the arguments after it.
  TDumpProcess capture({TestCaptureInterface, PathOf("copy.pcap")},
                       {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", disk});
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  // 2 MB hold about 1,300 of these; the program ends when it finds no room.
  const auto frames = SendFullFrames();
  const int status = capture.Wait();
  if (status == 77) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << capture.Err();
  }
  EXPECT_EQ(status, 1) << capture.Err();
  EXPECT_NE(capture.Err().find("ganderdump: cannot write " + disk +
                               "/full.pcap: No space left on device"),
            std::string::npos)
      << capture.Err();
  const TFileRead read = ReadWithLibpcap(PathOf("copy.pcap"));
  EXPECT_EQ(read.Error, "");
  EXPECT_GT(read.Records.size(), 100u);
  for (const TRecord& record : read.Records) {
    EXPECT_EQ(record.Bytes, frames[0]);
  }
}

}  // namespace

}  // namespace gander
