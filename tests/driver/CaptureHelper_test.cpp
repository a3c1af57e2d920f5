// The driver's side of the capture helper: it runs only a helper that root
// alone could have put in place, hands it nothing of the caller's
// environment or descriptors, never waits on it for long, and, for a caller
// without CAP_NET_RAW, captures through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/bpf.h"
#include "driver/Adapter.h"
#include "driver/CaptureHelper.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A shell script standing in for the helper; it writes what it saw to
// marker and answers nothing.
void WriteScript(const std::string& path, const std::string& marker) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << "{ echo ran; env; echo fds; ls /proc/$$/fd; } > " << marker << "\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

class TCaptureHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to place helpers that root owns";
    }
    FTrusted = TTempDirectory::InTrustedBase();
    if (!FTrusted.Valid()) {
      GTEST_SKIP() << "no directory whose every parent only root can write";
    }
    FMarkers = TTempDirectory::Under(std::filesystem::temp_directory_path());
    ASSERT_TRUE(FMarkers.Valid());
    ASSERT_EQ(chmod(FMarkers.Path().c_str(), 0777), 0);
    FMarker = FMarkers.Path() + "/ran";
  }

  TTempDirectory FTrusted;
  TTempDirectory FMarkers;
  std::string FMarker;
};

// The real helper, placed in the trusted directory with the capability it
// runs with when installed.
class TRealHelperTest : public TCaptureHelperTest {
 protected:
  void SetUp() override {
    TCaptureHelperTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (SetcapProgram().empty()) {
      GTEST_SKIP() << "needs setcap (libcap2-bin)";
    }
    ASSERT_EQ(PlaceInstalledHelper(GANDER_HELPER_PROGRAM, FTrusted.Path()), "");
    FHelper = HelperPathUnder(FTrusted.Path());
  }

  std::string FHelper;
};

TEST_F(TCaptureHelperTest, RunsATrustedHelperWithNothingOfTheCallers) {
  const std::string helper = FTrusted.Path() + "/gander-capture";
  WriteScript(helper, FMarker);
  setenv("LD_LIBRARY_PATH", FMarkers.Path().c_str(), 1);
  setenv("GANDER_SECRET", "kept", 1);
  // A descriptor the caller left open to its children.
  ASSERT_EQ(dup2(STDERR_FILENO, 57), 57);

  const auto opened = TCaptureHelper::Start(helper, TestCaptureInterface);
  close(57);
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("GANDER_SECRET");

  // The script ran, answered nothing: that reads as no helper.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), EPERM);
  const std::string seen = FileText(FMarker);
  ASSERT_THAT(seen, HasSubstr("ran\n"));
  EXPECT_THAT(seen, Not(HasSubstr("LD_LIBRARY_PATH")));
  EXPECT_THAT(seen, Not(HasSubstr("GANDER_SECRET")));
  EXPECT_THAT(seen, Not(HasSubstr("\n57\n")));
}

enum class TPlace {
  OwnedByNobody,     // the file belongs to nobody
  GroupWritable,     // the file is writable by its group
  WorldWritableDir,  // in a directory anyone can write
  DirOwnedByNobody,  // in a directory nobody owns
  BelowStickyTmp,    // in root's 0755 directory in /tmp
  SymbolicLink,      // a link to a trusted copy
  Missing,           // nothing there
};

struct TPlantCase {
  const char* Name;
  TPlace Place;
};

void PrintTo(const TPlantCase& c, std::ostream* os) {
  *os << c.Name;
}

class TPlantedHelperTest : public TCaptureHelperTest,
                           public testing::WithParamInterface<TPlantCase> {
 protected:
  // Where the case plants its helper; the directory stays until the test ends.
  std::string Plant() {
    const TPlace place = GetParam().Place;
    FPlantDir = place == TPlace::BelowStickyTmp ? TTempDirectory::Under("/tmp")
                                                : TTempDirectory::Under(FTrusted.Path());
    EXPECT_TRUE(FPlantDir.Valid());
    const std::string path = FPlantDir.Path() + "/gander-capture";
    if (place == TPlace::Missing) {
      return path;
    }
    if (place == TPlace::SymbolicLink) {
      WriteScript(FTrusted.Path() + "/trusted", FMarker);
      EXPECT_EQ(symlink((FTrusted.Path() + "/trusted").c_str(), path.c_str()), 0);
      return path;
    }
    WriteScript(path, FMarker);
    if (place == TPlace::OwnedByNobody) {
      EXPECT_EQ(chown(path.c_str(), NobodyUid, NobodyGid), 0);
    } else if (place == TPlace::GroupWritable) {
      EXPECT_EQ(chmod(path.c_str(), 0775), 0);
    } else if (place == TPlace::WorldWritableDir) {
      EXPECT_EQ(chmod(FPlantDir.Path().c_str(), 0777), 0);
    } else if (place == TPlace::DirOwnedByNobody) {
      EXPECT_EQ(chown(FPlantDir.Path().c_str(), NobodyUid, NobodyGid), 0);
    }
    return path;
  }

  TTempDirectory FPlantDir;
};

TEST_P(TPlantedHelperTest, IsNeverRun) {
  const auto opened = TCaptureHelper::Start(Plant(), TestCaptureInterface);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), EPERM);
  EXPECT_FALSE(std::filesystem::exists(FMarker)) << "the planted helper ran";
}

const TPlantCase PlantCases[] = {
    {"OwnedByNobody", TPlace::OwnedByNobody},
    {"GroupWritable", TPlace::GroupWritable},
    {"InAWorldWritableDirectory", TPlace::WorldWritableDir},
    {"InADirectoryNobodyOwns", TPlace::DirOwnedByNobody},
    {"InRootsDirectoryBelowTmp", TPlace::BelowStickyTmp},
    {"ThroughASymbolicLink", TPlace::SymbolicLink},
    {"Missing", TPlace::Missing},
};

INSTANTIATE_TEST_SUITE_P(Places, TPlantedHelperTest, testing::ValuesIn(PlantCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TCaptureHelperTest, AHelperThatNeverAnswersIsStoppedAfterTheTimeout) {
  const std::string helper = FTrusted.Path() + "/gander-capture";
  std::ofstream(helper) << "#!/bin/sh\nexec sleep 60\n";
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto opened = TCaptureHelper::Start(helper, TestCaptureInterface);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ETIMEDOUT);
  // Bounded, not timed: the call returns rather than waiting out the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
}

TEST_F(TCaptureHelperTest, AnInvalidNameNeverStartsTheHelper) {
  const std::string helper = FTrusted.Path() + "/gander-capture";
  WriteScript(helper, FMarker);
  for (const char* name : {"", "a/b", "..", "sixteen-bytes-xx"}) {
    const auto opened = TCaptureHelper::Start(helper, name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), ENODEV) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(FMarker));
}

// In a child that becomes nobody, a member of the helper's group: the
// adapter opens through the helper and receives the frame the parent sends
// byte for byte. The child's exit status says how far it got.
enum TChildStatus {
  ChildPassed = 0,
  ChildNoDrop = 10,
  ChildNoOpen,
  ChildNoFrame,
  ChildNoHelper,
  ChildWrongError
};

// Waits for a child that exits with a TChildStatus.
void ExpectChildPassed(pid_t child) {
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ChildPassed);
}

int CaptureAsNobody(const std::string& helper, int readyFd, const TFrameBytes& expected) {
  const gid_t groups[] = {TestCaptureGroup};
  if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
      setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
    return ChildNoDrop;
  }
  auto adapter = ADAPTER::Open(TestCaptureInterface, helper.c_str());
  if (!adapter || (*adapter)->SetReadTimeout(200) != 0) {
    return ChildNoOpen;
  }
  char ready = 'r';
  if (write(readyFd, &ready, 1) != 1) {
    return ChildNoOpen;
  }
  std::vector<uint8_t> buffer(1 << 16);
  for (int attempt = 0; attempt < 25; ++attempt) {
    auto received = (*adapter)->Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
    for (uint32_t at = 0; received && at < *received;) {
      bpf_hdr header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      const uint8_t* frame = buffer.data() + at + header.bh_hdrlen;
      if (header.bh_caplen == expected.size() &&
          std::memcmp(frame, expected.data(), expected.size()) == 0) {
        return ChildPassed;
      }
      at += WordAlign(header.bh_hdrlen + header.bh_caplen);
    }
  }
  return ChildNoFrame;
}

// The helper a child of ours started: the adapter's, since it starts none
// other.
pid_t OnlyChild() {
  std::ifstream children("/proc/self/task/" + std::to_string(gettid()) + "/children");
  pid_t pid = -1;
  children >> pid;
  return pid;
}

// As nobody in the group: once the helper is killed, a waiting receive
// says EPIPE rather than waiting for frames that can no longer come.
int ReceiveAfterTheHelperEnded(const std::string& helper) {
  const gid_t groups[] = {TestCaptureGroup};
  if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
      setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
    return ChildNoDrop;
  }
  auto adapter = ADAPTER::Open(TestCaptureInterface, helper.c_str());
  if (!adapter || (*adapter)->SetReadTimeout(0) != 0) {
    return ChildNoOpen;
  }
  const pid_t helperPid = OnlyChild();
  if (helperPid <= 0 || kill(helperPid, SIGKILL) != 0) {
    return ChildNoHelper;
  }
  std::vector<uint8_t> buffer(1 << 16);
  auto received = (*adapter)->Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
  if (received || received.error() != EPIPE) {
    return ChildWrongError;
  }
  // So does every later request.
  return (*adapter)->Statistics() ? ChildWrongError : ChildPassed;
}

TEST_F(TRealHelperTest, WhenTheHelperEndsAReceiveSaysSoInsteadOfWaiting) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(ReceiveAfterTheHelperEnded(FHelper));
  }
  ExpectChildPassed(child);
}

// As nobody in the group: the helper the adapter started shows by its own
// name, not by the number of the descriptor it was started through.
int HelperProcessName(const std::string& helper) {
  const gid_t groups[] = {TestCaptureGroup};
  if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
      setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
    return ChildNoDrop;
  }
  auto adapter = ADAPTER::Open(TestCaptureInterface, helper.c_str());
  if (!adapter) {
    return ChildNoOpen;
  }
  const pid_t helperPid = OnlyChild();
  if (helperPid <= 0) {
    return ChildNoHelper;
  }
  return FileText("/proc/" + std::to_string(helperPid) + "/comm") == "gander-capture\n"
             ? ChildPassed
             : ChildWrongError;
}

TEST_F(TRealHelperTest, TheHelperShowsByItsNameInPsTopAndPgrep) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(HelperProcessName(FHelper));
  }
  ExpectChildPassed(child);
}

constexpr TMacAddress ForeignMac{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
constexpr uint16_t ForeignType = 0x88B5;

// The EtherTypes of the frames received within about ms milliseconds.
std::vector<uint16_t> EtherTypesReceived(ADAPTER& adapter, int ms) {
  std::vector<uint16_t> types;
  std::vector<uint8_t> buffer(1 << 16);
  for (int waited = 0; waited < ms; waited += 100) {
    auto received = adapter.Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
    for (uint32_t at = 0; received && at < *received;) {
      bpf_hdr header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      if (header.bh_caplen >= 14) {
        const uint8_t* frame = buffer.data() + at + header.bh_hdrlen;
        types.push_back(static_cast<uint16_t>(frame[12] << 8 | frame[13]));
      }
      at += WordAlign(header.bh_hdrlen + header.bh_caplen);
    }
  }
  return types;
}

bool Has(const std::vector<uint16_t>& types, uint16_t type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Each step of a capture through the helper, as nobody in the group, while
// the parent keeps sending a frame for another host, an ARP frame and an
// IPv4 frame for this one: the exit status names the first step that
// failed (0: none).
int EntriesThroughTheHelper(const std::string& helper) {
  const gid_t groups[] = {TestCaptureGroup};
  if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
      setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
    return 1;
  }
  auto opened = ADAPTER::Open(TestCaptureInterface, helper.c_str());
  if (!opened || (*opened)->SetReadTimeout(100) != 0) {
    return 2;
  }
  ADAPTER& adapter = **opened;
  // Directed only: no frame for another host.
  if (adapter.SetHwFilter(NDIS_PACKET_TYPE_DIRECTED) != 0 || adapter.Reset() != 0) {
    return 3;
  }
  if (const auto types = EtherTypesReceived(adapter, 500);
      Has(types, ForeignType) || !Has(types, 0x0806)) {
    return 4;
  }
  if (adapter.SetHwFilter(NDIS_PACKET_TYPE_PROMISCUOUS) != 0 ||
      !Has(EtherTypesReceived(adapter, 500), ForeignType)) {
    return 5;
  }
  // The program: ARP alone.
  const bpf_insn arpOnly[] = {
      {0x28, 0, 0, 12}, {0x15, 0, 1, 0x0806}, {0x06, 0, 0, 0xffffffff}, {0x06, 0, 0, 0}};
  if (adapter.SetProgram(arpOnly) != 0 || adapter.Reset() != 0) {
    return 6;
  }
  if (const auto types = EtherTypesReceived(adapter, 500);
      types.empty() || std::count(types.begin(), types.end(), 0x0806) != std::ssize(types)) {
    return 7;
  }
  // A ring within the helper's bound is built; one beyond it is refused
  // and the ring stays as it was.
  if (adapter.SetBuffer(8 << 20) != 0 || adapter.RingGeometry().Bytes() < (8u << 20) ||
      adapter.SetBuffer(512 << 20) != ENOBUFS || adapter.RingGeometry().Bytes() < (8u << 20) ||
      !Has(EtherTypesReceived(adapter, 500), 0x0806)) {
    return 8;
  }
  auto counts = adapter.Statistics();
  if (!counts || counts->bs_recv == 0) {
    return 9;
  }
  const uint8_t frame[60] = {};
  if (adapter.Send(frame) != EPERM) {
    return 10;
  }
  return 0;
}

TEST_F(TRealHelperTest, TheEntriesKeepTheirMeaningThroughTheHelper) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(EntriesThroughTheHelper(FHelper));
  }
  TFrameSender peer(TestPeerInterface);
  const TFrameBytes frames[] = {
      EthernetFrame(ForeignMac, TestPeerMac, ForeignType, PatternBytes(46, 1)),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0806, PatternBytes(46, 2)),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(46, 3))};
  int status = 0;
  // Bounded: the child's steps take a few seconds.
  for (int tick = 0; tick < 3000 && waitpid(child, &status, WNOHANG) == 0; ++tick) {
    for (const TFrameBytes& frame : frames) {
      peer.Send(frame);
    }
    usleep(10000);
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

// One byte each way between the test and its child, bounded.
bool Tell(int fd, char what) {
  return write(fd, &what, 1) == 1;
}

bool Heard(int fd, char what) {
  pollfd ready{fd, POLLIN, 0};
  char got = 0;
  return poll(&ready, 1, 10000) == 1 && read(fd, &got, 1) == 1 && got == what;
}

// As nobody in the group, on a link the parent deletes: the frame the ring
// held comes out first, then every receive, waiting or not, says ENODEV,
// as on a socket of one's own. The pipes: toParent, fromParent.
int ReceiveUntilTheLinkIsGone(const std::string& helper, const std::string& link, int toParent,
                              int fromParent, const TFrameBytes& frame) {
  const gid_t groups[] = {TestCaptureGroup};
  if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
      setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
    return ChildNoDrop;
  }
  auto opened = ADAPTER::Open(link.c_str(), helper.c_str());
  if (!opened || (*opened)->SetReadTimeout(100) != 0 || !Tell(toParent, 'r')) {
    return ChildNoOpen;
  }
  ADAPTER& adapter = **opened;
  // The frame is in the ring before the link goes: the count says so.
  if (!Heard(fromParent, 's')) {
    return ChildNoFrame;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto counts = adapter.Statistics(); counts && counts->bs_recv > 0) {
      break;
    }
    usleep(10000);
  }
  if (!Tell(toParent, 'i') || !Heard(fromParent, 'd')) {
    return ChildNoFrame;
  }
  std::vector<uint8_t> buffer(1 << 16);
  bool found = false;
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    auto received = adapter.Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
    if (!received) {
      break;
    }
    for (uint32_t at = 0; at < *received;) {
      bpf_hdr header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      found = found ||
              (header.bh_caplen == frame.size() &&
               std::memcmp(buffer.data() + at + header.bh_hdrlen, frame.data(), frame.size()) == 0);
      at += WordAlign(header.bh_hdrlen + header.bh_caplen);
    }
  }
  if (!found) {
    return ChildNoFrame;
  }
  for (const bool wait : {true, false, true}) {
    auto received = adapter.Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), wait);
    if (received || received.error() != ENODEV) {
      return ChildWrongError;
    }
  }
  return ChildPassed;
}

TEST_F(TRealHelperTest, WhenTheLinkGoesAwayItsFramesComeFirstThenEveryReceiveSaysNoDevice) {
  for (const bool downFirst : {false, true}) {
    SCOPED_TRACE(downFirst ? "deleted while down" : "deleted while up");
    TSpareLink link("gndgone0");
    const TFrameBytes frame =
        EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 23));
    int up[2];
    int down[2];
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      _exit(ReceiveUntilTheLinkIsGone(FHelper, link.Name(), up[1], down[0], frame));
    }
    close(up[1]);
    close(down[0]);
    if (Heard(up[0], 'r')) {
      TFrameSender(link.Peer()).Send(frame);
      if (Tell(down[1], 's') && Heard(up[0], 'i')) {
        if (downFirst) {
          RunIp({"link", "set", link.Name(), "down"});
        }
        link.Delete();
        Tell(down[1], 'd');
      }
    }
    close(up[0]);
    close(down[1]);
    ExpectChildPassed(child);
  }
}

TEST_F(TRealHelperTest, WithoutTheCapabilityTheAdapterOpensThroughTheHelper) {
  const TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(80, 9));
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    _exit(CaptureAsNobody(FHelper, ready[1], frame));
  }
  close(ready[1]);
  char signal = 0;
  const bool opened = read(ready[0], &signal, 1) == 1;
  close(ready[0]);
  if (opened) {
    TFrameSender peer(TestPeerInterface);
    for (int i = 0; i < 20; ++i) {
      peer.Send(frame);
      usleep(20000);
    }
  }
  ExpectChildPassed(child);
}

}  // namespace

}  // namespace gander
