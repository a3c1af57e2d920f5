// The built ganderdump in the private test network: it inherits the test's
// namespace, captures on the veth end while the test sends frames from the
// other, and is judged by its output streams and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "component/Gander.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"
#include "tests/system/DumpProcess.h"
#include "tools/DumpOptions.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using gander_test::TDumpProcess;
using gander_test::TFd;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string Text(const TMacAddress& address) {
  uint8_t bytes[6];
  std::copy(address.begin(), address.end(), bytes);
  return MacAddrToStr(bytes);
}

// A type no one else in the namespace sends: lines of other types are the
// kernel's, not the test's.
constexpr uint16_t TestType = 0x88B5;
constexpr const char* TestTypeText = " 88B5";

// Sends count frames on the peer, each with its sequence number in the
// source address; returns the row the window would show for each.
std::vector<std::string> SendFrames(int count, const std::string& peerName = TestPeerInterface) {
  const TMacAddress otherHost{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
  TFrameSender peer(peerName);
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i) {
    const TMacAddress source{0x02, 0x47, 0x4e, 0x44, 0x10, static_cast<uint8_t>(i)};
    const TMacAddress& to = i % 3 == 0 ? BroadcastMac : (i % 3 == 1 ? TestCaptureMac : otherHost);
    peer.Send(EthernetFrame(to, source, TestType, PatternBytes(46, static_cast<uint8_t>(i))));
    rows.push_back(Text(source) + " " + Text(to) + TestTypeText);
  }
  return rows;
}

// "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806": uppercase hex digits, a hyphen in
// each address, one space between the texts.
bool IsRow(const std::string& line) {
  constexpr std::string_view Form = "XXXXXX-XXXXXX XXXXXX-XXXXXX XXXX";
  if (line.size() != Form.size()) {
    return false;
  }
  for (size_t i = 0; i < Form.size(); ++i) {
    const char c = line[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (Form[i] == 'X' ? !hex : c != Form[i]) {
      return false;
    }
  }
  return true;
}

// The test's own rows among the output lines; every line must be a row.
std::vector<std::string> OwnRows(const std::vector<std::string>& lines) {
  std::vector<std::string> own;
  for (const std::string& line : lines) {
    EXPECT_TRUE(IsRow(line)) << "not a row: \"" << line << "\"";
    if (line.ends_with(TestTypeText)) {
      own.push_back(line);
    }
  }
  return own;
}

struct TCounts {
  unsigned long Frames;
  unsigned long Received;
  unsigned long Dropped;
};

// The counts of the last line on standard error, which must have its form.
TCounts LastErrorLine(const std::string& err) {
  const std::vector<std::string> lines = Lines(err);
  TCounts counts{};
  if (!lines.empty() &&
      std::sscanf(lines.back().c_str(), "ganderdump: %lu frames, %lu received, %lu dropped",
                  &counts.Frames, &counts.Received, &counts.Dropped) == 3) {
    // Written back, the numbers must give the very line: nothing more, no
    // signs or spaces of sscanf's lenience.
    char line[128];
    std::snprintf(line, sizeof line, "ganderdump: %lu frames, %lu received, %lu dropped",
                  counts.Frames, counts.Received, counts.Dropped);
    if (lines.back() == line) {
      return counts;
    }
  }
  ADD_FAILURE() << "last line on standard error is not the counts:\n" << err;
  return {};
}

std::string Capturing(const std::string& adapter) {
  return "ganderdump: capturing on " + adapter + "\n";
}

class TGanderDumpTest : public testing::Test {
 protected:
  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }
};

// Tests in which ganderdump, started as root, captures.
class TGanderDumpCaptureTest : public TGanderDumpTest {
 protected:
  void SetUp() override {
    TGanderDumpTest::SetUp();
    GANDER_SKIP_WHERE_ROOT_CANNOT_BE_GIVEN_UP();
  }
};

// --- Listing and choosing the adapter --------------------------------------

TEST_F(TGanderDumpCaptureTest, ListsTheAdaptersByIndexAndChoosesByEither) {
  TDumpProcess list({"-D"});
  ASSERT_EQ(list.Wait(), 0) << list.Err();
  EXPECT_EQ(list.Err(), "");
  const std::vector<std::string> lines = Lines(list.Out());
  std::string captureIndex;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = std::to_string(i) + " ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    // INDEX NAME, then what tcpdump -D says of it: state and link type.
    if (lines[i] == prefix + TestCaptureInterface + " [Up, Running, Ethernet]") {
      captureIndex = std::to_string(i);
    }
  }
  ASSERT_FALSE(captureIndex.empty()) << list.Out();
  EXPECT_EQ(lines.front(), "0 lo [Up, Running, Loopback]");

  // By index, counting only: stdout holds the number of frames and nothing else.
  TDumpProcess dump({"-i", captureIndex, "-q", "-c", "10"});
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  SendFrames(10);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  EXPECT_EQ(dump.Out(), "10\n");
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_EQ(counts.Frames, 10u);
  EXPECT_GE(counts.Received, 10u);
}

// tcpdump's everyday options on a real capture: -p leaves the adapter out
// of promiscuous mode and takes only the frames addressed to it (the
// driver's directed mode: no broadcast), -B sizes the ring, -tt puts the
// time before each row and -x the payload after it, -v says the counts
// every second, and -n, -e and -l change nothing a test can see but are
// taken.
TEST_F(TGanderDumpCaptureTest, TcpdumpsEverydayOptionsOnARealCapture) {
  TDumpProcess dump({"-i", TestCaptureInterface, "-c", "3", "-p", "-B", "4096", "-tt", "-x", "-v",
                     "-n", "-e", "-l", "ether", "proto", "0x88b5"});
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), 0);
  // Long enough for -v's first counts.
  std::this_thread::sleep_for(1500ms);
  const auto before = std::chrono::system_clock::now();
  // Every third of them goes to the capture end itself.
  const std::vector<std::string> sent = SendFrames(9);
  const std::string rows[] = {sent[1], sent[4], sent[7]};
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();

  // Each frame: "SECONDS.MICROS ROW", then its 46 bytes past the Ethernet
  // header in three lines of hex.
  const std::vector<std::string> lines = Lines(dump.Out());
  ASSERT_EQ(lines.size(), 3u * 4) << dump.Out();
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i * 4];
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(line.substr(space + 1), rows[i]);
    const double seconds = std::stod(line.substr(0, space));
    EXPECT_EQ(line[space - 7], '.') << line;
    EXPECT_NEAR(seconds, std::chrono::duration<double>(before.time_since_epoch()).count(), 10.0);
    EXPECT_TRUE(lines[i * 4 + 1].starts_with("\t0x0000:  ")) << lines[i * 4 + 1];
    EXPECT_TRUE(lines[i * 4 + 2].starts_with("\t0x0010:  ")) << lines[i * 4 + 2];
    EXPECT_TRUE(lines[i * 4 + 3].starts_with("\t0x0020:  ")) << lines[i * 4 + 3];
    EXPECT_EQ(lines[i * 4 + 3].size(), 9 + 7 * 5) << lines[i * 4 + 3];
  }
  // The counts once a second while capturing, and at the end.
  const std::vector<std::string> messages = Lines(dump.Err());
  ASSERT_GE(messages.size(), 3u) << dump.Err();
  EXPECT_TRUE(messages[1].starts_with("ganderdump: 0 frames, ")) << dump.Err();
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_EQ(counts.Frames, 3u);
}

TEST_F(TGanderDumpTest, AnUnknownAdapterIsBadUsage) {
  TDumpProcess dump({"-i", "nosuch0"});
  EXPECT_EQ(dump.Wait(), 2);
  EXPECT_EQ(dump.Out(), "");
  // One line, pointing to the list of adapters rather than the usage.
  EXPECT_EQ(dump.Err(), "ganderdump: no adapter \"nosuch0\"; ganderdump -D lists them\n");
}

TEST_F(TGanderDumpTest, ARefusedOpenExits1WithTheReasonAndTheHint) {
  constexpr const char* Setpriv = "/usr/bin/setpriv";
  if (access(Setpriv, X_OK) != 0) {
    GTEST_SKIP() << Setpriv << " is missing: cannot take CAP_NET_RAW away";
  }
  TDumpProcess dump({"-i", TestCaptureInterface},
                    {Setpriv, "--bounding-set=-net_raw", "--inh-caps=-net_raw"});
  EXPECT_EQ(dump.Wait(), 1);
  EXPECT_EQ(dump.Out(), "");
  // Refused for want of a helper (EPERM), or by an installed helper this
  // user may not run (EACCES): whichever the machine has, the reason and
  // the hint.
  using ::testing::AnyOf;
  using ::testing::HasSubstr;
  EXPECT_THAT(dump.Err(),
              AnyOf(HasSubstr("Operation not permitted"), HasSubstr("Permission denied")));
  EXPECT_THAT(dump.Err(), HasSubstr("needs the capture helper"));
}

// --- Capture in either delivery mode ---------------------------------------

class TGanderDumpModeTest : public TGanderDumpCaptureTest,
                            public testing::WithParamInterface<const char*> {
 protected:
  std::vector<std::string> Args(std::vector<std::string> args) const {
    if (*GetParam() != '\0') {
      args.push_back(GetParam());
    }
    return args;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderDumpModeTest, testing::Values("", "--thread-safe"),
                         [](const auto& info) { return *info.param ? "ThreadSafe" : "Direct"; });

TEST_P(TGanderDumpModeTest, PrintsExactlyCountRowsThenStops) {
  constexpr int Count = 25;
  TDumpProcess dump(Args({"-i", TestCaptureInterface, "-c", std::to_string(Count)}));
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  // More than the count: the ones past it must not show.
  const std::vector<std::string> sent = SendFrames(Count + 5);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();

  const std::vector<std::string> lines = Lines(dump.Out());
  ASSERT_EQ(lines.size(), static_cast<size_t>(Count)) << dump.Out();
  // A frame of the kernel's own would take one of the places, never reorder
  // or repeat the test's.
  const std::vector<std::string> own = OwnRows(lines);
  EXPECT_EQ(own, std::vector<std::string>(sent.begin(), sent.begin() + own.size()));
  EXPECT_EQ(own.size(), static_cast<size_t>(Count)) << "frames the test did not send came";
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_EQ(counts.Frames, static_cast<uint64_t>(Count));
  EXPECT_GE(counts.Received, static_cast<uint64_t>(Count));
}

// The counts of one adapter's line at exit, "ganderdump: NAME: N frames, R
// received, D dropped", which must be there once.
TCounts AdapterLine(const std::string& err, const std::string& adapter) {
  TCounts counts{};
  int found = 0;
  const std::string form = "ganderdump: " + adapter + ": %lu frames, %lu received, %lu dropped";
  for (const std::string& line : Lines(err)) {
    TCounts read{};
    if (std::sscanf(line.c_str(), form.c_str(), &read.Frames, &read.Received, &read.Dropped) == 3) {
      counts = read;
      ++found;
    }
  }
  EXPECT_EQ(found, 1) << "no single counts line of " << adapter << ":\n" << err;
  return counts;
}

// Two adapters at once, frames sent to both in turn: each row starts with
// its adapter's name, each adapter's rows come in the order sent, -c counts
// the frames of both, and the counts at exit are a line per adapter, then
// the total as with one.
TEST_P(TGanderDumpModeTest, SeveralAdaptersNameEachRowAndCountEach) {
  TSpareLink link("gndrows0");
  TDumpProcess dump(Args(
      {"-i", TestCaptureInterface, "-i", link.Name(), "-c", "12", "ether", "proto", "0x88b5"}));
  ASSERT_TRUE(dump.WaitForError(Capturing(std::string(TestCaptureInterface) + ", " + link.Name())))
      << dump.Err();
  std::vector<std::string> sentHere;
  std::vector<std::string> sentThere;
  for (int i = 0; i < 6; ++i) {
    sentHere.push_back(SendFrames(1).front());
    sentThere.push_back(SendFrames(1, link.Peer()).front());
  }
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();

  std::vector<std::string> rowsHere;
  std::vector<std::string> rowsThere;
  for (const std::string& line : Lines(dump.Out())) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string name = line.substr(0, space);
    const std::string row = line.substr(space + 1);
    EXPECT_TRUE(IsRow(row)) << line;
    if (name == TestCaptureInterface) {
      rowsHere.push_back(row);
    } else {
      EXPECT_EQ(name, link.Name()) << line;
      rowsThere.push_back(row);
    }
  }
  EXPECT_EQ(rowsHere, sentHere);
  EXPECT_EQ(rowsThere, sentThere);
  const TCounts here = AdapterLine(dump.Err(), TestCaptureInterface);
  const TCounts there = AdapterLine(dump.Err(), link.Name());
  EXPECT_EQ(here.Frames, 6u);
  EXPECT_EQ(there.Frames, 6u);
  EXPECT_GE(here.Received, 6u);
  EXPECT_GE(there.Received, 6u);
  const TCounts total = LastErrorLine(dump.Err());
  EXPECT_EQ(total.Frames, 12u);
  EXPECT_EQ(total.Received, here.Received + there.Received);
  EXPECT_EQ(total.Dropped, here.Dropped + there.Dropped);
}

// The interface being captured is deleted: capture ends with the frames it
// took, says which adapter went away, and the exit status is 1.
TEST_P(TGanderDumpModeTest, AnAdapterThatGoesAwayEndsCaptureWithExit1AndSaysWhich) {
  TSpareLink link("gndaway0");
  TDumpProcess dump(Args({"-i", link.Name()}));
  ASSERT_TRUE(dump.WaitForError(Capturing(link.Name()))) << dump.Err();
  const std::vector<std::string> sent = SendFrames(7, link.Peer());
  // As with a signal: the frames reach the program well within this.
  std::this_thread::sleep_for(1s);
  link.Delete();
  ASSERT_EQ(dump.Wait(), 1) << dump.Err();

  const std::vector<std::string> lines = Lines(dump.Out());
  EXPECT_EQ(OwnRows(lines), sent);
  const std::vector<std::string> messages = Lines(dump.Err());
  ASSERT_GE(messages.size(), 2u) << dump.Err();
  EXPECT_EQ(messages[messages.size() - 2], "ganderdump: Adapter \"gndaway0\" went away");
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_EQ(counts.Frames, lines.size());
  EXPECT_GE(counts.Received, counts.Frames);
}

struct TStopCase {
  int Signal;
  const char* Mode;
};

class TGanderDumpStopTest : public TGanderDumpCaptureTest,
                            public testing::WithParamInterface<TStopCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, TGanderDumpStopTest,
                         testing::Values(TStopCase{SIGTERM, ""},
                                         TStopCase{SIGINT, "--thread-safe"}),
                         [](const auto& info) {
                           return std::string(info.param.Signal == SIGTERM ? "Term" : "Int") +
                                  (*info.param.Mode ? "ThreadSafe" : "Direct");
                         });

TEST_P(TGanderDumpStopTest, ASignalEndsCaptureCleanlyWithTheCounts) {
  constexpr int Sent = 12;
  std::vector<std::string> args{"-i", TestCaptureInterface};
  if (*GetParam().Mode != '\0') {
    args.push_back(GetParam().Mode);
  }
  TDumpProcess dump(args);
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  const std::vector<std::string> sent = SendFrames(Sent);
  // The rows stay in the program's buffer until it ends; a frame waits at
  // most one read timeout (100 ms) in the ring, so this is ample.
  std::this_thread::sleep_for(1s);
  dump.Signal(GetParam().Signal);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();

  const std::vector<std::string> lines = Lines(dump.Out());
  const std::vector<std::string> own = OwnRows(lines);
  EXPECT_EQ(own, sent);
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_EQ(counts.Frames, lines.size());
  EXPECT_GE(counts.Received, counts.Frames);
}

// --- An output that does not drain -----------------------------------------

// More rows than the program's buffer and the pipe hold together, so that
// the writing thread itself finds the pipe full.
constexpr int StallFrames = 40000;

struct TStallCase {
  const char* Name;
  int Signal;  // SIGTERM once, or SIGINT until the program ends
  const char* Mode;
};

void PrintTo(const TStallCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderDumpStallTest : public TGanderDumpCaptureTest,
                             public testing::WithParamInterface<TStallCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, TGanderDumpStallTest,
                         testing::Values(TStallCase{"TermDirect", SIGTERM, ""},
                                         TStallCase{"TermThreadSafe", SIGTERM, "--thread-safe"},
                                         TStallCase{"IntIntDirect", SIGINT, ""},
                                         TStallCase{"IntIntThreadSafe", SIGINT, "--thread-safe"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A pipe nobody reads: SIGTERM, or a second SIGINT (the first waits for the
// output), ends the program all the same; what it left in the pipe is whole
// rows, and every frame it counted is either there or reported lost.
TEST_P(TGanderDumpStallTest, ASignalEndsItThoughNobodyReadsTheOutput) {
  const TStallCase& c = GetParam();
  std::vector<std::string> args{"-i", TestCaptureInterface};
  if (*c.Mode != '\0') {
    args.push_back(c.Mode);
  }
  TDumpProcess dump(args, {}, TDumpProcess::TOutput::Unread);
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  SendFrames(StallFrames);
  // Stalled for sure once the pipe holds much: the rows sent are many times
  // what it takes.
  const auto deadline = TClock::now() + 10s;
  while (dump.OutputWaiting() < 32768 && TClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(dump.OutputWaiting(), 32768) << "the rows never reached the pipe\n" << dump.Err();

  dump.Signal(c.Signal);
  const int status = dump.Wait(20s, [&dump, &c] {
    if (c.Signal == SIGINT) {
      dump.Signal(SIGINT);
    }
  });
  ASSERT_EQ(status, 1) << dump.Err();

  const std::vector<std::string> lines = Lines(dump.Out());
  EXPECT_TRUE(dump.Out().ends_with('\n')) << "a torn row at the end";
  OwnRows(lines);
  const std::string lost = "ganderdump: the output took nothing more: ";
  const size_t at = dump.Err().find(lost);
  ASSERT_NE(at, std::string::npos) << dump.Err();
  const unsigned long notWritten = std::stoul(dump.Err().substr(at + lost.size()));
  const TCounts counts = LastErrorLine(dump.Err());
  EXPECT_GT(notWritten, 0u);
  EXPECT_EQ(counts.Frames, lines.size() + notWritten) << dump.Err();
}

// --- Filter expressions ------------------------------------------------------

struct TFilterCase {
  const char* Expression;
  std::vector<int> Passing;  // indexes into the mix FilterMix sends
};

void PrintTo(const TFilterCase& c, std::ostream* os) {
  *os << '"' << c.Expression << '"';
}

class TGanderDumpFilterTest : public TGanderDumpCaptureTest,
                              public testing::WithParamInterface<TFilterCase> {};

// Frame i comes from 02:47:4e:44:20:i. Returns the rows the window would
// show for them: a tagged frame's type is its tag's.
std::vector<std::string> FilterMixRows(std::vector<TFrameBytes>& frames) {
  struct TKind {
    const TMacAddress& To;
    uint16_t Type;
    uint16_t Vlan;  // 0: untagged
  };
  const TMacAddress lldp{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
  const TKind kinds[] = {{TestCaptureMac, 0x0800, 0},  {BroadcastMac, 0x0806, 0},
                         {TestCaptureMac, 0x86dd, 0},  {BroadcastMac, 0x0806, 10},
                         {TestCaptureMac, 0x0800, 20}, {lldp, 0x88cc, 0}};
  std::vector<std::string> rows;
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const TKind& kind = kinds[i];
    const TMacAddress source{0x02, 0x47, 0x4e, 0x44, 0x20, static_cast<uint8_t>(i)};
    const TFrameBytes payload = PatternBytes(46, static_cast<uint8_t>(i));
    frames.push_back(kind.Vlan == 0 ? EthernetFrame(kind.To, source, kind.Type, payload)
                                    : VlanFrame(kind.To, source, kind.Vlan, kind.Type, payload));
    char type[8];
    std::snprintf(type, sizeof type, " %04X", kind.Vlan == 0 ? kind.Type : 0x8100);
    rows.push_back(Text(source) + " " + Text(kind.To) + type);
  }
  return rows;
}

// The expression is wrapped so that one last frame, from a source no other
// frame has, passes whatever it says: ganderdump stops on it (-c), and any
// frame of the mix let through wrongly shows before it.
TEST_P(TGanderDumpFilterTest, PrintsExactlyTheFramesTheExpressionSelects) {
  const TFilterCase& c = GetParam();
  const TMacAddress last{0x02, 0x47, 0x4e, 0x44, 0x20, 0xee};
  TDumpProcess dump({"-i", TestCaptureInterface, "-c", std::to_string(c.Passing.size() + 1), "(",
                     c.Expression, ")", "or", "ether", "src", "02:47:4e:44:20:ee"});
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  std::vector<TFrameBytes> frames;
  const std::vector<std::string> rows = FilterMixRows(frames);
  TFrameSender peer(TestPeerInterface);
  for (const TFrameBytes& frame : frames) {
    peer.Send(frame);
  }
  peer.Send(EthernetFrame(BroadcastMac, last, TestType, PatternBytes(46, 0xee)));
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();

  std::vector<std::string> expected;
  for (int i : c.Passing) {
    expected.push_back(rows[static_cast<size_t>(i)]);
  }
  expected.push_back(Text(last) + " " + Text(BroadcastMac) + TestTypeText);
  EXPECT_EQ(Lines(dump.Out()), expected);
}

INSTANTIATE_TEST_SUITE_P(Expressions, TGanderDumpFilterTest,
                         testing::Values(TFilterCase{"arp", {1}}, TFilterCase{"vlan", {3, 4}},
                                         TFilterCase{"vlan 10 and arp", {3}},
                                         TFilterCase{"not vlan", {0, 1, 2, 5}},
                                         TFilterCase{"ip6 or ether proto 0x88cc", {2, 5}}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// -Q takes the frames of one direction: the peer's frames arrive on the
// capture end (in), the capture end's own leave it (out). ganderdump stops
// after four frames of the test's type, so a frame of the other direction
// let through shows among them.
TEST_F(TGanderDumpCaptureTest, MinusQTakesTheFramesOfOneDirection) {
  const TFrameBytes in = EthernetFrame(TestCaptureMac, TestPeerMac, TestType, PatternBytes(46, 1));
  const TFrameBytes out = EthernetFrame(TestPeerMac, TestCaptureMac, TestType, PatternBytes(46, 2));
  const std::string inRow = Text(TestPeerMac) + " " + Text(TestCaptureMac) + TestTypeText;
  const std::string outRow = Text(TestCaptureMac) + " " + Text(TestPeerMac) + TestTypeText;
  struct TCase {
    const char* Direction;
    std::vector<std::string> Rows;
  };
  const TCase cases[] = {
      {"in", {inRow, inRow, inRow, inRow}},
      {"out", {outRow, outRow, outRow, outRow}},
      {"inout", {outRow, inRow, outRow, inRow}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Direction);
    TDumpProcess dump(
        {"-i", TestCaptureInterface, "-Q", c.Direction, "-c", "4", "ether", "proto", "0x88b5"});
    ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
    const TFrameSender peer(TestPeerInterface);
    const TFrameSender self(TestCaptureInterface);
    for (int i = 0; i < 4; ++i) {
      self.Send(out);
      // One at a time, so that inout's rows come in the order sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peer.Send(in);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(dump.Wait(), 0) << dump.Err();
    EXPECT_EQ(Lines(dump.Out()), c.Rows);
  }
}

// -d with -i compiles as a capture on that adapter would: with its network
// mask, which `ip broadcast` needs (in a /24 it tests the last byte); an
// adapter without an IPv4 address gives mask 0, as -d alone does.
TEST_F(TGanderDumpTest, ShowsTheProgramWithTheAdaptersNetworkMask) {
  RunIp({"addr", "add", "10.9.8.1/24", "dev", TestCaptureInterface});
  TDumpProcess alone({"-d", "ip", "broadcast"});
  TDumpProcess unaddressed({"-d", "-i", TestPeerInterface, "ip", "broadcast"});
  // Options after the expression, as tcpdump takes them.
  TDumpProcess masked({"ip", "broadcast", "-i", TestCaptureInterface, "-d"});
  TDumpProcess unknown({"-d", "-i", "nosuch0", "ip", "broadcast"});
  EXPECT_EQ(alone.Wait(), 0) << alone.Err();
  EXPECT_EQ(unaddressed.Wait(), 0) << unaddressed.Err();
  EXPECT_EQ(masked.Wait(), 0) << masked.Err();
  EXPECT_EQ(unknown.Wait(), 2);
  RunIp({"addr", "del", "10.9.8.1/24", "dev", TestCaptureInterface});

  EXPECT_NE(alone.Out().find("jeq      #0xffffffff"), std::string::npos) << alone.Out();
  EXPECT_EQ(unaddressed.Out(), alone.Out());
  EXPECT_NE(masked.Out().find("and      #0xff\n"), std::string::npos) << masked.Out();
  EXPECT_EQ(masked.Err(), "");
  EXPECT_EQ(unknown.Out(), "");
  EXPECT_NE(unknown.Err().find("no adapter \"nosuch0\""), std::string::npos) << unknown.Err();
}

TEST_F(TGanderDumpTest, ABadExpressionExits1WithLibpcapsMessage) {
  TDumpProcess dump({"-i", TestCaptureInterface, "vlan", "and"});
  EXPECT_EQ(dump.Wait(), 1);
  EXPECT_EQ(dump.Out(), "");
  EXPECT_TRUE(dump.Err().starts_with("ganderdump: Bad filter \"vlan and\": ")) << dump.Err();
}

// --- Started as root: becomes another user once the adapter is open --------

// The lines of /proc/PID/status for each of the process's threads.
std::vector<std::string> ThreadStatuses(pid_t pid) {
  std::vector<std::string> statuses;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "status");
    statuses.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return statuses;
}

// The value of one "Name:\tvalue" line of a status text.
std::string StatusField(const std::string& status, const std::string& name) {
  for (const std::string& line : Lines(status)) {
    if (line.starts_with(name + ":")) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "(no " + name + ")";
}

// Every thread of the process runs as nobody with no capability at all.
void ExpectNobodyWithoutCapabilities(pid_t pid) {
  const std::vector<std::string> statuses = ThreadStatuses(pid);
  ASSERT_FALSE(statuses.empty()) << "no process " << pid;
  for (const std::string& status : statuses) {
    SCOPED_TRACE(StatusField(status, "Name") + " thread " + StatusField(status, "Pid"));
    EXPECT_EQ(StatusField(status, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusField(status, "Gid"), "65534\t65534\t65534\t65534");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(StatusField(status, set), "0000000000000000") << set;
    }
  }
}

class TGanderDumpRootTest : public TGanderDumpCaptureTest,
                            public testing::WithParamInterface<std::vector<std::string>> {
 protected:
  void SetUp() override {
    TGanderDumpCaptureTest::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: a program started as root gives it up";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Users, TGanderDumpRootTest,
                         testing::Values(std::vector<std::string>{"-Z", "nobody"},
                                         std::vector<std::string>{}),
                         [](const auto& info) { return info.param.empty() ? "Default" : "Named"; });

TEST_P(TGanderDumpRootTest, BecomesNobodyOnceOpenAndStillCaptures) {
  constexpr int Count = 10;
  std::vector<std::string> args{"-i", TestCaptureInterface, "-c", std::to_string(Count)};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  TDumpProcess dump(args);
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  ExpectNobodyWithoutCapabilities(dump.Pid());
  const std::vector<std::string> sent = SendFrames(Count);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  EXPECT_EQ(OwnRows(Lines(dump.Out())), sent);
}

TEST_F(TGanderDumpTest, AUserItCannotBecomeExits1BeforeCapturing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "-Z counts only for a program started as root";
  }
  const std::vector<std::string> withoutSudo{"/usr/bin/env", "-u", "SUDO_UID", "-u", "SUDO_GID"};
  // As a sudo rule for nobody would start it.
  const std::vector<std::string> nobodysSudo{"/usr/bin/env", "SUDO_UID=65534", "SUDO_GID=65534"};
  const struct {
    const char* User;
    std::vector<std::string> Launcher;
    const char* Message;
  } cases[] = {
      {"no-such-user-gander", withoutSudo, "ganderdump: -Z: no user \"no-such-user-gander\""},
      {"root", nobodysSudo,
       "ganderdump: -Z: through sudo, only the user who ran sudo or nobody may be named, not "
       "\"root\""},
      {"daemon", nobodysSudo,
       "ganderdump: -Z: through sudo, only the user who ran sudo or nobody may be named, not "
       "\"daemon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User);
    TDumpProcess dump({"-i", TestCaptureInterface, "-Z", c.User}, c.Launcher);
    EXPECT_EQ(dump.Wait(), 1);
    EXPECT_EQ(dump.Out(), "");
    EXPECT_EQ(dump.Err(), std::string(c.Message) + "\n");
  }
}

// Logged in as root, without sudo, -Z root keeps root, as tcpdump's does:
// a capture file can then go where only root may write.
TEST_F(TGanderDumpCaptureTest, ZRootWithoutSudoStaysRootAndCaptures) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "-Z counts only for a program started as root";
  }
  constexpr int Count = 3;
  TDumpProcess dump({"-i", TestCaptureInterface, "-c", std::to_string(Count), "-Z", "root"},
                    {"/usr/bin/env", "-u", "SUDO_UID", "-u", "SUDO_GID"});
  ASSERT_TRUE(dump.WaitForError(Capturing(TestCaptureInterface))) << dump.Err();
  for (const std::string& status : ThreadStatuses(dump.Pid())) {
    EXPECT_EQ(StatusField(status, "Uid"), "0\t0\t0\t0");
  }
  const std::vector<std::string> sent = SendFrames(Count);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  EXPECT_EQ(OwnRows(Lines(dump.Out())), sent);
}

// Someone gave a copy the capability against all advice; run by nobody, it
// clears it before anything else. Caught while blocked writing its usage
// text into a full pipe, well after the start.
TEST_F(TGanderDumpTest, AGrantedCopyRunByAUserClearsEveryCapabilityAtStart) {
  constexpr const char* Setpriv = "/usr/bin/setpriv";
  const char* setcap = access("/usr/sbin/setcap", X_OK) == 0 ? "/usr/sbin/setcap" : "/sbin/setcap";
  if (geteuid() != 0 || access(Setpriv, X_OK) != 0 || access(setcap, X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and setcap";
  }
  TTempDirectory trusted = TTempDirectory::InTrustedBase();
  if (!trusted.Valid()) {
    GTEST_SKIP() << "no directory whose every parent only root can write";
  }
  const std::string granted = trusted.Path() + "/ganderdump";
  std::filesystem::copy_file(GANDERDUMP_PATH, granted);
  ASSERT_EQ(chmod(granted.c_str(), 0755), 0);
  if (RunProgram({setcap, "cap_net_raw,cap_net_admin+eip", granted}) != 0) {
    GTEST_SKIP() << "setcap fails in " << trusted.Path();
  }

  TDumpProcess dump({"--help"}, {Setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                    TDumpProcess::TOutput::FullPipe, granted);
  const std::string warning = "ganderdump: warning: started with capabilities";
  ASSERT_TRUE(dump.WaitForError(warning)) << dump.Err();
  ExpectNobodyWithoutCapabilities(dump.Pid());
  dump.ReadOutput();
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  EXPECT_TRUE(dump.Out().ends_with(DumpUsage));
  EXPECT_EQ(Lines(dump.Err()).size(), 1u) << dump.Err();
}

}  // namespace

}  // namespace gander
