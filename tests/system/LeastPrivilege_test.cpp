// The programs run for real as the unprivileged user nobody in the private
// test network, with the capture helper placed at its installed path in a
// private mount: no program of ours holds a capability; a member of the
// helper's group captures through it, anyone else is told how to get
// permission; a helper planted anywhere else is never run; a GUI plugin
// planted through Qt's variables gets no capability from the window; and a
// program given a capability anyway never loads a libPacket.so that an
// unprivileged user could have planted.
//
// The programs are copied into directories the test makes, so that the
// outcome does not hang on the checkout's owner and modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

using namespace gander;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t Nobody = 65534;
constexpr const char* Setpriv = "/usr/bin/setpriv";
constexpr const char* MarkerVariable = "GANDER_PLANTED_MARKER=";

std::string Setcap() {
  return SetcapProgram();
}

// Set by main(): why the helper's installed path cannot be given a private
// tmpfs, or empty when it has one.
std::string PrivatePrefixProblem = "not tried";

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A copy of source at path, which only root can change and anyone can run.
void Install(const std::string& source, const std::string& path) {
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

bool GrantNetRaw(const std::string& path) {
  return RunProgram({Setcap(), "cap_net_raw+ep", path}) == 0;
}

// Whether the loader finds a libPacket.so of the system's own, which a
// privileged program may rightly load in place of a refused one.
bool SystemDriverPresent() {
  std::string cache;
  for (const char* ldconfig : {"/usr/sbin/ldconfig", "/sbin/ldconfig"}) {
    if (access(ldconfig, X_OK) == 0 && RunProgram({ldconfig, "-p"}, &cache) == 0 &&
        cache.find("libPacket.so ") != std::string::npos) {
      return true;
    }
  }
  for (const char* dir : {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu",
                          "/usr/lib/x86_64-linux-gnu"}) {
    if (std::filesystem::exists(std::string(dir) + "/libPacket.so")) {
      return true;
    }
  }
  return false;
}

struct TRunResult {
  int Status = -1;  // exit status; -1 when killed or not started
  std::string Out;
  std::string Err;
};

enum class TMembership { Outside, InCaptureGroup };

// Runs program as nobody (user and group 65534, in the helper's group or in
// none) with exactly the given environment; calls whileRunning with what it
// wrote to standard error so far about every 20 ms until it ends, and kills
// it after 20 s.
TRunResult RunAsNobody(const std::string& program, const std::vector<std::string>& args,
                       std::vector<std::string> environment,
                       const std::function<void(const std::string&)>& whileRunning = {},
                       TMembership membership = TMembership::Outside,
                       bool ownProcessGroup = false) {
  TRunResult result;
  TTempDirectory streams = TTempDirectory::Under(std::filesystem::temp_directory_path());
  if (!streams.Valid()) {
    ADD_FAILURE() << "no directory for the output";
    return result;
  }
  const std::string outPath = streams.Path() + "/out";
  const std::string errPath = streams.Path() + "/err";

  std::vector<std::string> argv = {Setpriv,
                                   "--reuid=65534",
                                   "--regid=65534",
                                   membership == TMembership::InCaptureGroup
                                       ? "--groups=" + std::to_string(TestCaptureGroup)
                                       : "--clear-groups",
                                   "--",
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argPointers;
  for (std::string& arg : argv) {
    argPointers.push_back(arg.data());
  }
  argPointers.push_back(nullptr);
  environment.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envPointers;
  for (std::string& variable : environment) {
    envPointers.push_back(variable.data());
  }
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  // A group of its own, as a shell's job or a service is, can be signalled
  // as a whole.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, Setpriv, &actions, &attributes, argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << Setpriv;
    return result;
  }

  int status = 0;
  pid_t ended = 0;
  for (int tick = 0; tick < 1000 && ended == 0; ++tick) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) {
      if (whileRunning) {
        whileRunning(FileText(errPath));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  if (ended == 0) {
    ADD_FAILURE() << program << " did not end within 20 s";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  result.Status = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = FileText(outPath);
  result.Err = FileText(errPath);
  return result;
}

// The copies live in a directory that only root can change, from it up to
// "/"; ganderdump there has CAP_NET_RAW and no driver beside it yet.
class TLeastPrivilegeTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to grant CAP_NET_RAW and to run programs as nobody";
    }
    if (!PrivatePrefixProblem.empty()) {
      GTEST_SKIP() << "no private install prefix: " << PrivatePrefixProblem;
    }
    if (access(Setpriv, X_OK) != 0 || Setcap().empty()) {
      GTEST_SKIP() << "needs setpriv (util-linux) and setcap (libcap2-bin)";
    }
    FTrusted = TTempDirectory::InTrustedBase();
    if (!FTrusted.Valid()) {
      GTEST_SKIP() << "no directory whose every parent only root can write";
    }
    FGranted = FTrusted.Path() + "/ganderdump";
    Install(GANDERDUMP_PATH, FGranted);
    if (!GrantNetRaw(FGranted)) {
      GTEST_SKIP() << "setcap fails in " << FTrusted.Path()
                   << ": its file system keeps no extended attributes";
    }
    // Marker files of planted libraries go where nobody may write.
    FMarkers = TTempDirectory::Under(std::filesystem::temp_directory_path());
    ASSERT_TRUE(FMarkers.Valid());
    ASSERT_EQ(chmod(FMarkers.Path().c_str(), 0777), 0);
    FMarker = FMarkers.Path() + "/loaded";
  }

  void TearDown() override {
    std::filesystem::remove(GANDER_HELPER_PATH);
    std::filesystem::remove(HelperSettingsUnder(GANDER_INSTALL_PREFIX));
  }

  // The helper as `make install` leaves it, at the path the driver runs.
  void InstallHelper() {
    ASSERT_EQ(HelperPathUnder(GANDER_INSTALL_PREFIX), GANDER_HELPER_PATH);
    ASSERT_EQ(PlaceInstalledHelper(GANDER_HELPER_PROGRAM, GANDER_INSTALL_PREFIX), "");
  }

  // A copy of a program without any capability, with libPacket.so beside it.
  std::string PlainCopy(const std::string& source, const std::string& name) {
    const std::string path = FTrusted.Path() + "/" + name;
    Install(source, path);
    Install(GANDER_PACKET_LIBRARY, FTrusted.Path() + "/libPacket.so");
    return path;
  }

  // LD_LIBRARY_PATH for sanitizer builds, whose dlopen() skips $ORIGIN.
  std::vector<std::string> PlainEnvironment() const {
    return {"LD_LIBRARY_PATH=" + FTrusted.Path()};
  }

  TTempDirectory FTrusted;
  TTempDirectory FMarkers;
  std::string FGranted;
  std::string FMarker;
};

// Broadcast frames of a type no one else sends, one per call.
class TPeerTraffic {
 public:
  void operator()(const std::string& /*errSoFar*/) {
    if (FSent < 200) {
      FPeer.Send(EthernetFrame(BroadcastMac, TestPeerMac, 0x88B5,
                               PatternBytes(46, static_cast<uint8_t>(FSent))));
      ++FSent;
    }
  }

 private:
  TFrameSender FPeer{TestPeerInterface};
  int FSent = 0;
};

void ExpectPermissionHint(const std::string& text) {
  EXPECT_THAT(text, HasSubstr("needs the capture helper " GANDER_HELPER_PATH));
  // The group the build names, which make install gives the helper.
  EXPECT_THAT(text, HasSubstr("usermod -aG " GANDER_GROUP " "));
  EXPECT_THAT(text, Not(HasSubstr("setcap")));
}

TEST_F(TLeastPrivilegeTest, WithoutTheHelperItSaysWhyAndHowToGetPermission) {
  const TRunResult run = RunAsNobody(PlainCopy(GANDERDUMP_PATH, "ganderdump-plain"),
                                     {"-i", TestCaptureInterface, "-c", "1"}, PlainEnvironment(),
                                     {}, TMembership::InCaptureGroup);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_THAT(run.Err, HasSubstr("Operation not permitted"));
  ExpectPermissionHint(run.Err);
}

TEST_F(TLeastPrivilegeTest, OutsideTheHelpersGroupItIsRefused) {
  InstallHelper();
  const TRunResult run = RunAsNobody(PlainCopy(GANDERDUMP_PATH, "ganderdump-plain"),
                                     {"-i", TestCaptureInterface, "-c", "1"}, PlainEnvironment());
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_THAT(run.Err, HasSubstr("Permission denied"));
  ExpectPermissionHint(run.Err);
}

TEST_F(TLeastPrivilegeTest, InTheHelpersGroupItCapturesWithoutACapabilityOfItsOwn) {
  InstallHelper();
  const std::string program = PlainCopy(GANDERDUMP_PATH, "ganderdump-plain");
  TPeerTraffic traffic;
  const TRunResult run =
      RunAsNobody(program, {"-i", TestCaptureInterface, "-c", "3"}, PlainEnvironment(),
                  std::ref(traffic), TMembership::InCaptureGroup);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::istringstream lines(run.Out);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, testing::EndsWith(" 88B5"));
    ++rows;
  }
  EXPECT_EQ(rows, 3) << run.Out;
  EXPECT_THAT(run.Err, HasSubstr("ganderdump: 3 frames"));
  std::string capabilities;
  RunProgram({Setcap().substr(0, Setcap().rfind('/')) + "/getcap", program}, &capabilities);
  EXPECT_EQ(capabilities, "");
}

// The network namespace a process is in, as /proc names it; empty when it
// cannot be read.
std::string NetworkNamespace(const std::string& process) {
  std::error_code error;
  return std::filesystem::read_symlink(process + "/ns/net", error).string();
}

// The capture helper started for the test interface in this test's own
// network, found by its command line ("gander-capture IFACE"); -1 while
// there is none. Other tests' helpers, in networks of their own, run at
// the same time under the same command line.
pid_t CaptureHelperPid() {
  const std::string wanted = std::string("gander-capture") + '\0' + TestCaptureInterface + '\0';
  const std::string ours = NetworkNamespace("/proc/self");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        FileText(entry.path().string() + "/cmdline") == wanted && !ours.empty() &&
        NetworkNamespace(entry.path().string()) == ours) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// The bound on a member's captures, reached: ganderdump says which bound
// and where root sets it.
TEST_F(TLeastPrivilegeTest, AtTheBoundOnAMembersCapturesItSaysWhichAndWhereItIsSet) {
  InstallHelper();
  ASSERT_EQ(HelperSettingsUnder(GANDER_INSTALL_PREFIX), GANDER_HELPER_SETTINGS);
  ASSERT_EQ(PlaceHelperSettings(GANDER_INSTALL_PREFIX, "captures-per-user 0\n"), "");
  const TRunResult run = RunAsNobody(PlainCopy(GANDERDUMP_PATH, "ganderdump-plain"),
                                     {"-i", TestCaptureInterface, "-c", "1"}, PlainEnvironment(),
                                     {}, TMembership::InCaptureGroup);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_THAT(run.Err, HasSubstr("ganderdump: The capture helper lets each user run only as many "
                                 "captures at once as captures-per-user in " GANDER_HELPER_SETTINGS
                                 " allows"));
}

TEST_F(TLeastPrivilegeTest, WhenTheHelperIsKilledGanderdumpSaysSoAndEnds) {
  InstallHelper();
  bool killed = false;
  const TRunResult run = RunAsNobody(
      PlainCopy(GANDERDUMP_PATH, "ganderdump-plain"), {"-i", TestCaptureInterface},
      PlainEnvironment(),
      [&killed](const std::string& errSoFar) {
        if (killed || errSoFar.find("capturing on") == std::string::npos) {
          return;
        }
        if (const pid_t helper = CaptureHelperPid(); helper > 0) {
          killed = kill(helper, SIGKILL) == 0;
        }
      },
      TMembership::InCaptureGroup);
  ASSERT_TRUE(killed);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_THAT(run.Err, HasSubstr(std::string("The capture helper for \"") + TestCaptureInterface +
                                 "\" ended"));
}

// Stopped by SIGTERM, alone or with its whole process group (as a service
// manager or timeout(1) stops a job), ganderdump reports the helper's
// counts: the helper leaves that signal to its caller, and never fewer
// frames received than ganderdump printed.
class TLeastPrivilegeStopTest : public TLeastPrivilegeTest,
                                public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Targets, TLeastPrivilegeStopTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Group" : "Process"; });

TEST_P(TLeastPrivilegeStopTest, SigtermThroughTheHelperReportsTheCounts) {
  InstallHelper();
  const bool group = GetParam();
  TPeerTraffic traffic;
  bool stopped = false;
  const TRunResult run = RunAsNobody(
      PlainCopy(GANDERDUMP_PATH, "ganderdump-plain"), {"-i", TestCaptureInterface, "-q"},
      PlainEnvironment(),
      [&](const std::string& errSoFar) {
        if (stopped || errSoFar.find("capturing on") == std::string::npos) {
          return;
        }
        for (int i = 0; i < 20; ++i) {
          traffic(errSoFar);
        }
        std::this_thread::sleep_for(300ms);
        // ganderdump started the helper: its parent, and its group's leader.
        const pid_t helper = CaptureHelperPid();
        std::string status =
            helper > 0 ? FileText("/proc/" + std::to_string(helper) + "/stat") : "";
        const size_t fields = status.rfind(')');
        if (fields == std::string::npos) {
          return;
        }
        const pid_t dump = static_cast<pid_t>(std::stol(status.substr(fields + 4)));
        stopped = (group ? kill(-dump, SIGTERM) : kill(dump, SIGTERM)) == 0;
      },
      TMembership::InCaptureGroup, true);
  ASSERT_TRUE(stopped);
  const size_t frames = std::stoul(run.Out.empty() ? "0" : run.Out);
  EXPECT_GE(frames, 20u) << run.Out;
  const std::string counts = "ganderdump: " + std::to_string(frames) + " frames, ";
  const size_t at = run.Err.rfind(counts);
  ASSERT_NE(at, std::string::npos) << run.Err;
  ASSERT_NE(run.Err.substr(at + counts.size()), "received and dropped unknown\n")
      << "the helper's counts lost with it";
  EXPECT_GE(std::stoul(run.Err.substr(at + counts.size())), frames) << run.Err;
  EXPECT_EQ(run.Status, 0) << run.Err;
}

// The window, under Qt's offscreen platform; leak checks of Qt's own
// process-long buffers are not this test's business.
std::vector<std::string> WindowEnvironment(const std::string& settingsDir) {
  return {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0", "HOME=" + settingsDir,
          "XDG_RUNTIME_DIR=" + settingsDir};
}

TEST_F(TLeastPrivilegeTest, WindowOutsideTheHelpersGroupSaysHowToGetPermission) {
  InstallHelper();
  std::vector<std::string> environment = WindowEnvironment(FMarkers.Path());
  environment.push_back("LD_LIBRARY_PATH=" + FTrusted.Path());
  const TRunResult run =
      RunAsNobody(PlainCopy(WINDOW_OPEN_PROBE_PATH, "WindowOpenProbe"),
                  {TestCaptureInterface, FMarkers.Path() + "/GanderTest.ini"}, environment);
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  EXPECT_THAT(run.Out, HasSubstr("status Capture did not start: "));
  EXPECT_THAT(run.Out, HasSubstr("Permission denied"));
  ExpectPermissionHint(run.Out);
}

TEST_F(TLeastPrivilegeTest, WindowInTheHelpersGroupCaptures) {
  InstallHelper();
  std::vector<std::string> environment = WindowEnvironment(FMarkers.Path());
  environment.push_back("LD_LIBRARY_PATH=" + FTrusted.Path());
  TPeerTraffic traffic;
  const TRunResult run = RunAsNobody(PlainCopy(WINDOW_OPEN_PROBE_PATH, "WindowOpenProbe"),
                                     {TestCaptureInterface, FMarkers.Path() + "/GanderTest.ini"},
                                     environment, std::ref(traffic), TMembership::InCaptureGroup);
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_THAT(run.Out, HasSubstr("status \n"));
  EXPECT_THAT(run.Out, testing::ContainsRegex("rows [1-9]"));
}

// A gander-capture of the user's own, where a search would find it: on PATH,
// beside the program, under LD_LIBRARY_PATH. The driver runs only the one
// at the installed path, so with none there none runs.
TEST_F(TLeastPrivilegeTest, AHelperPlantedWhereASearchWouldFindItIsNeverRun) {
  TTempDirectory planted = TTempDirectory::Under(std::filesystem::temp_directory_path());
  ASSERT_TRUE(planted.Valid());
  ASSERT_EQ(chown(planted.Path().c_str(), NobodyUid, NobodyGid), 0);
  const std::string program = PlainCopy(GANDERDUMP_PATH, "ganderdump-plain");
  for (const std::string& dir : {planted.Path(), FTrusted.Path()}) {
    const std::string path = dir + "/gander-capture";
    std::ofstream(path) << "#!/bin/sh\ntouch " << FMarker << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  const TRunResult run = RunAsNobody(
      program, {"-i", TestCaptureInterface, "-c", "1"},
      {"LD_LIBRARY_PATH=" + FTrusted.Path() + ":" + planted.Path(), "PATH=" + planted.Path()}, {},
      TMembership::InCaptureGroup);
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_FALSE(std::filesystem::exists(FMarker)) << "a planted helper ran";
}

// A Qt plugin that nobody plants through Qt's own variables is loaded into
// the window; given CAP_NET_RAW against our advice, the window gives it up
// before Qt starts, so the plugin cannot open a packet socket.
TEST_F(TLeastPrivilegeTest, AQtPluginPlantedInTheWindowGetsNoCapability) {
  const std::string window = FTrusted.Path() + "/GanderTest";
  Install(GANDER_TEST_PATH, window);
  ASSERT_TRUE(GrantNetRaw(window));
  TTempDirectory plugins = TTempDirectory::Under(std::filesystem::temp_directory_path());
  ASSERT_TRUE(plugins.Valid());
  std::filesystem::create_directories(plugins.Path() + "/styles");
  Install(GANDER_TEST_PLANTED_STYLE, plugins.Path() + "/styles/libplantedstyle.so");
  ASSERT_EQ(chown(plugins.Path().c_str(), NobodyUid, NobodyGid), 0);

  std::vector<std::string> environment = WindowEnvironment(FMarkers.Path());
  environment.push_back("QT_PLUGIN_PATH=" + plugins.Path());
  environment.push_back("QT_STYLE_OVERRIDE=planted");
  environment.push_back(MarkerVariable + FMarker);
  const TRunResult run = RunAsNobody(window, {}, environment);

  const std::string seen = FileText(FMarker);
  ASSERT_THAT(seen, HasSubstr("loaded")) << "the plugin was never loaded: " << run.Err;
  EXPECT_THAT(seen, HasSubstr("packet socket: refused"));
  EXPECT_THAT(seen, HasSubstr("CapEff:\t0000000000000000"));
  EXPECT_THAT(seen, HasSubstr("CapPrm:\t0000000000000000"));
}

// ---- Planted libraries ----------------------------------------------------

enum class TPlace {
  LdLibraryPath,         // a directory named by LD_LIBRARY_PATH
  BesideWorldWritable,   // beside the executable, directory mode 0777
  BesideOwnedByNobody,   // beside the executable, directory nobody owns
  BesideBelowStickyTmp,  // beside the executable, root's 0755 directory in /tmp
};

struct TPlantCase {
  const char* Name;
  TPlace Place;
  const char* Reason;  // what the refusal says about the directory
};

void PrintTo(const TPlantCase& c, std::ostream* os) {
  *os << c.Name;
}

class TPlantedLibraryTest : public TLeastPrivilegeTest,
                            public testing::WithParamInterface<TPlantCase> {
 protected:
  // The directory the case plants in, made as the case says.
  TTempDirectory PlantDirectory() const {
    const TPlace place = GetParam().Place;
    TTempDirectory dir =
        place == TPlace::BesideBelowStickyTmp
            ? TTempDirectory::Under("/tmp")
            : TTempDirectory::Under(std::filesystem::path(FTrusted.Path()).parent_path().string());
    if (!dir.Valid()) {
      return dir;
    }
    if (place == TPlace::LdLibraryPath || place == TPlace::BesideWorldWritable) {
      EXPECT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    } else if (place == TPlace::BesideOwnedByNobody) {
      EXPECT_EQ(chown(dir.Path().c_str(), Nobody, Nobody), 0);
    }
    return dir;
  }
};

TEST_P(TPlantedLibraryTest, IsNeverLoadedByThePrivilegedProgram) {
  const TPlantCase& c = GetParam();
  TTempDirectory dir = PlantDirectory();
  ASSERT_TRUE(dir.Valid());
  const std::string planted = dir.Path() + "/libPacket.so";
  Install(GANDER_TEST_PACKET_PLANTED, planted);

  std::string program = FGranted;
  std::vector<std::string> environment = {MarkerVariable + FMarker};
  if (c.Place == TPlace::LdLibraryPath) {
    environment.push_back("LD_LIBRARY_PATH=" + dir.Path());
  } else {
    program = dir.Path() + "/ganderdump";
    Install(GANDERDUMP_PATH, program);
    ASSERT_TRUE(GrantNetRaw(program));
  }

  const TRunResult run = RunAsNobody(program, {"-i", TestCaptureInterface, "-c", "1"}, environment);
  EXPECT_FALSE(std::filesystem::exists(FMarker)) << "the planted library was loaded";
  if (SystemDriverPresent()) {
    std::cout << "note: the system has a libPacket.so of its own, which the program may load\n";
  } else {
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("Cannot use the packet driver library"));
    EXPECT_THAT(run.Err, HasSubstr("libPacket.so: cannot open shared object file"));
    if (c.Place != TPlace::LdLibraryPath) {
      EXPECT_THAT(run.Err,
                  HasSubstr(planted + " was not loaded into a program with raised privilege: "));
      EXPECT_THAT(run.Err, HasSubstr(c.Reason));
    }
  }

  // The marker works: the same program without the capability loads the
  // planted library (LD_LIBRARY_PATH too for sanitizer builds, as above).
  const std::string plain = dir.Path() + "/ganderdump-plain";
  Install(GANDERDUMP_PATH, plain);
  environment.push_back("LD_LIBRARY_PATH=" + dir.Path());
  RunAsNobody(plain, {"-i", TestCaptureInterface, "-c", "1"}, environment);
  EXPECT_TRUE(std::filesystem::exists(FMarker)) << "the planted library never runs";
}

const TPlantCase PlantCases[] = {
    {"ThroughLdLibraryPath", TPlace::LdLibraryPath, ""},
    {"BesideInAWorldWritableDirectory", TPlace::BesideWorldWritable, " is writable by others"},
    {"BesideInADirectoryNobodyOwns", TPlace::BesideOwnedByNobody,
     " is owned by uid 65534, not root"},
    {"BesideInRootsDirectoryInTmp", TPlace::BesideBelowStickyTmp,
     "/tmp is writable by others (sticky)"},
};

INSTANTIATE_TEST_SUITE_P(Places, TPlantedLibraryTest, testing::ValuesIn(PlantCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

int main(int argc, char** argv) {
  // Both before any thread exists: neither namespace can be entered later.
  if (!EnterTestNetwork()) {
    std::fprintf(stderr, "Tests that need a network will be skipped: %s\n",
                 TestNetworkProblem().c_str());
  }
  PrivatePrefixProblem = MountPrivatePrefix(GANDER_INSTALL_PREFIX);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
