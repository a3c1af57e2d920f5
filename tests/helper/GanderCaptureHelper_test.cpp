// The capture helper run for real, as the unprivileged user nobody, from a
// copy placed as `make install` places it: root-owned, group-runnable, with
// CAP_NET_RAW. It checks its argument as hostile, refuses callers outside
// its group, and passes a working packet socket before it exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "helper/HelperProtocol.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

namespace {

constexpr const char* Setpriv = "/usr/bin/setpriv";

enum class TMembership { InGroup, Outside };

struct THelperRun {
  int Status = -1;  // exit status; -1 when it did not start or end
  bool Replied = false;
  int32_t Error = 0;  // the reply's errno
  TFileDescriptor Socket;
};

// Reads one reply and the descriptor attached to it, if any.
void ReadReply(int fd, THelperRun& run) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1) {
    return;
  }
  THelperReply reply{};
  iovec data{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(fd, &message, MSG_CMSG_CLOEXEC) != sizeof reply) {
    return;
  }
  run.Replied = true;
  run.Error = reply.Error;
  if (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr) {
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(rights), sizeof passed);
    run.Socket = TFileDescriptor(passed);
  }
}

int WaitBounded(pid_t pid) {
  int status = 0;
  for (int tick = 0; tick < 1000; ++tick) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Runs helper as nobody, a member of TestCaptureGroup or not, with the
// reply socket as descriptor 3 (or /dev/null there when !replySocket).
THelperRun RunHelper(const std::string& helper, const std::vector<std::string>& args,
                     TMembership membership, bool replySocket = true) {
  THelperRun run;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return run;
  }
  TFileDescriptor ours(pair[0]);
  TFileDescriptor theirs(pair[1]);
  std::vector<std::string> argv = {Setpriv, "--reuid=65534", "--regid=65534"};
  argv.push_back(membership == TMembership::InGroup ? "--groups=" + std::to_string(TestCaptureGroup)
                                                    : "--clear-groups");
  // setpriv keeps root's capabilities up to its own exec, so the exec
  // check would still pass as root; a shell in between runs the helper as
  // plain nobody.
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", "exec \"$0\" \"$@\""});
  argv.push_back(helper);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  char* noEnvironment[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (replySocket) {
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), HelperChannelFd);
  } else {
    posix_spawn_file_actions_addopen(&actions, HelperChannelFd, "/dev/null", O_RDWR, 0);
  }
  pid_t pid = -1;
  const int error = posix_spawn(&pid, Setpriv, &actions, nullptr, pointers.data(), noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return run;
  }
  theirs = TFileDescriptor();
  ReadReply(ours.Get(), run);
  run.Status = WaitBounded(pid);
  return run;
}

class TGanderCaptureHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to install the helper and run it as nobody";
    }
    if (access(Setpriv, X_OK) != 0 || SetcapProgram().empty()) {
      GTEST_SKIP() << "needs setpriv (util-linux) and setcap (libcap2-bin)";
    }
    FDirectory = TTempDirectory::InTrustedBase();
    if (!FDirectory.Valid()) {
      GTEST_SKIP() << "no directory whose every parent only root can write";
    }
  }

  // A copy as `make install` makes it, or with other mode bits.
  std::string Installed(mode_t mode = 0750) {
    const std::string path = FDirectory.Path() + "/gander-capture";
    const std::string problem =
        PlaceHelperCopy(GANDER_HELPER_PROGRAM, path, TestCaptureGroup, mode, true);
    EXPECT_EQ(problem, "");
    return path;
  }

  TTempDirectory FDirectory;
};

struct TArgumentCase {
  const char* Name;
  std::vector<std::string> Args;
  int Status;
  int32_t Error;
};

void PrintTo(const TArgumentCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderCaptureHelperArgumentTest : public TGanderCaptureHelperTest,
                                  public testing::WithParamInterface<TArgumentCase> {};

TEST_P(TGanderCaptureHelperArgumentTest, RefusesWhatNamesNoInterfaceAndPassesNothing) {
  const TArgumentCase& c = GetParam();
  const THelperRun run = RunHelper(Installed(), c.Args, TMembership::InGroup);
  EXPECT_EQ(run.Status, c.Status);
  EXPECT_TRUE(run.Replied);
  EXPECT_EQ(run.Error, c.Error) << std::strerror(run.Error);
  EXPECT_FALSE(run.Socket.Valid());
}

const TArgumentCase ArgumentCases[] = {
    {"NoArgument", {}, HelperExitUsage, EINVAL},
    {"TwoArguments", {"lo", "lo"}, HelperExitUsage, EINVAL},
    {"Empty", {""}, HelperExitUsage, EINVAL},
    {"SixteenBytes", {"abcdefghijklmnop"}, HelperExitUsage, EINVAL},
    {"LongPath", {std::string(5000, 'a')}, HelperExitUsage, EINVAL},
    {"Slash", {"gnd0/../lo"}, HelperExitUsage, EINVAL},
    {"DotDot", {".."}, HelperExitUsage, EINVAL},
    {"Colon", {"gnd0:1"}, HelperExitUsage, EINVAL},
    {"WhiteSpace", {"gnd 0"}, HelperExitUsage, EINVAL},
    {"Unknown", {"nosuch0"}, HelperExitFailed, ENODEV},
};

INSTANTIATE_TEST_SUITE_P(Arguments, TGanderCaptureHelperArgumentTest, testing::ValuesIn(ArgumentCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TGanderCaptureHelperTest, PassesAPacketSocketThatCapturesAndExits) {
  THelperRun run = RunHelper(Installed(), {TestCaptureInterface}, TMembership::InGroup);
  ASSERT_EQ(run.Status, HelperExitDone);
  ASSERT_TRUE(run.Replied);
  ASSERT_EQ(run.Error, 0);
  ASSERT_TRUE(run.Socket.Valid());

  // Bound by its new owner, without any capability: the frame sent on the
  // peer arrives byte for byte.
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(TestCaptureInterface));
  ASSERT_EQ(bind(run.Socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const TFrameBytes frame =
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(100, 7));
  TFrameSender(TestPeerInterface).Send(frame);
  for (;;) {
    pollfd ready{run.Socket.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the frame never arrived";
    std::vector<uint8_t> received(2048);
    const ssize_t length = recv(run.Socket.Get(), received.data(), received.size(), 0);
    ASSERT_GT(length, 0);
    received.resize(static_cast<size_t>(length));
    if (received == frame) {
      break;
    }
  }
}

TEST_F(TGanderCaptureHelperTest, RefusesCallersOutsideItsGroupEvenWhenTheyMayRunIt) {
  // Mode 0755 by mistake: the helper's own check still holds.
  const THelperRun run = RunHelper(Installed(0755), {TestCaptureInterface}, TMembership::Outside);
  EXPECT_EQ(run.Status, HelperExitFailed);
  EXPECT_TRUE(run.Replied);
  EXPECT_EQ(run.Error, EACCES);
  EXPECT_FALSE(run.Socket.Valid());
}

TEST_F(TGanderCaptureHelperTest, CannotBeRunFromOutsideItsGroupAsInstalled) {
  const THelperRun run = RunHelper(Installed(), {TestCaptureInterface}, TMembership::Outside);
  EXPECT_NE(run.Status, HelperExitDone);
  EXPECT_FALSE(run.Replied);
  EXPECT_FALSE(run.Socket.Valid());
}

TEST_F(TGanderCaptureHelperTest, WithoutAReplySocketItOpensNothing) {
  const THelperRun run =
      RunHelper(Installed(), {TestCaptureInterface}, TMembership::InGroup, false);
  EXPECT_EQ(run.Status, HelperExitUsage);
}

}  // namespace
