// The capture helper run for real, as the unprivileged user nobody, from a
// copy placed as `make install` places it: root-owned, group-runnable, with
// CAP_NET_RAW. It checks its argument and every request as hostile, refuses
// callers outside its group, captures on the one interface it was started
// for and copies the frames into memory it shares with its caller. The
// packet socket never leaves it, it never sends, and its own user cannot
// reach into it.
//
// Each test of what the helper does after its start says in its first
// comment line how a helper that hands its caller a packet socket and ends
// would fail it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"
#include "driver/Adapter.h"
#include "driver/Mapping.h"
#include "driver/RingWalk.h"
#include "helper/CaptureLimits.h"
#include "helper/HelperProtocol.h"
#include "helper/MemberLimit.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* Setpriv = "/usr/bin/setpriv";
// Only catches a hang: a helper answers at once.
constexpr int ReplyBoundMs = 10000;

// Who runs the helper.
enum class TCaller {
  NobodyInGroup,  // nobody, a member of TestCaptureGroup, through setpriv
  NobodyOutside,  // nobody in no group at all
  Itself,         // this process, which already is nobody in the group
};

// What the helper finds as descriptor 3.
enum class TChannel { Seqpacket, Stream, Datagram, DevNull, Closed, Udp };

// Waits for pid to end, within a bound that only catches a hang; its exit
// status, or -1 when it was killed or had to be.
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

// What a descriptor of this process is, as /proc names it.
std::string DescriptorKind(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// The descriptors of this process that are packet sockets.
std::vector<int> PacketSockets() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int domain = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_PACKET) {
      found.push_back(fd);
    }
  }
  return found;
}

// One reply: its fields and the descriptors that came with it.
struct TReply {
  THelperReply Fields{};
  std::vector<TFileDescriptor> Passed;
};

// A request as bytes, with instructionCount zero instructions after it
// (whatever its InstructionCount says) and extraBytes zeros after those.
std::vector<uint8_t> Message(const THelperRequest& request, size_t instructionCount = 0,
                             size_t extraBytes = 0) {
  std::vector<uint8_t> bytes(sizeof request + instructionCount * sizeof(sock_filter) + extraBytes);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

// A program request with its instructions.
std::vector<uint8_t> ProgramMessage(std::span<const sock_filter> program) {
  THelperRequest request{};
  request.Kind = HelperSetProgram;
  request.InstructionCount = static_cast<uint32_t>(program.size());
  std::vector<uint8_t> bytes = Message(request, program.size());
  std::memcpy(bytes.data() + sizeof request, program.data(), program.size_bytes());
  return bytes;
}

THelperRequest Request(THelperRequestKind kind) {
  THelperRequest request{};
  request.Kind = kind;
  return request;
}

THelperRequest RingRequest(const TRingGeometry& geometry, uint32_t readTimeoutMs) {
  THelperRequest request = Request(HelperSetRing);
  request.BlockSize = geometry.BlockSize;
  request.BlockCount = geometry.BlockCount;
  request.ReadTimeoutMs = readTimeoutMs;
  return request;
}

// The next reply on a channel to the helper, or to one of its ring
// processes; nothing when none came in time or it is not exactly one
// THelperReply.
std::optional<TReply> ReadReplyOn(int channel) {
  pollfd ready{channel, POLLIN, 0};
  if (poll(&ready, 1, ReplyBoundMs) != 1) {
    return std::nullopt;
  }
  TReply reply;
  iovec data{&reply.Fields, sizeof reply.Fields};
  // Room for more than any reply carries, so that one too many shows.
  alignas(cmsghdr) char control[CMSG_SPACE(80 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t length = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS) {
      for (size_t i = 0; i < (item->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
        reply.Passed.emplace_back(fd);
      }
    }
  }
  if (length != sizeof reply.Fields || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return std::nullopt;
  }
  return reply;
}

// One run of the helper, and our end of its channel. Going, it closes the
// channel and reaps the helper, killing one that does not end.
class THelperRun {
 public:
  // uid: the user the caller runs as, unless it is Itself.
  THelperRun(const std::string& helper, const std::vector<std::string>& args, TCaller caller,
             TChannel channel = TChannel::Seqpacket, uid_t uid = NobodyUid) {
    TFileDescriptor theirs;
    if (channel == TChannel::Seqpacket || channel == TChannel::Stream ||
        channel == TChannel::Datagram) {
      const int type = channel == TChannel::Seqpacket ? SOCK_SEQPACKET
                       : channel == TChannel::Stream  ? SOCK_STREAM
                                                      : SOCK_DGRAM;
      int pair[2];
      if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
      }
      FChannel = TFileDescriptor(pair[0]);
      theirs = TFileDescriptor(pair[1]);
    } else if (channel == TChannel::Udp) {
      theirs = TFileDescriptor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    std::vector<std::string> argv;
    if (caller != TCaller::Itself) {
      argv = {Setpriv, "--reuid=" + std::to_string(uid), "--regid=65534",
              caller == TCaller::NobodyInGroup ? "--groups=" + std::to_string(TestCaptureGroup)
                                               : "--clear-groups"};
      // setpriv keeps root's capabilities up to its own exec, so the
      // helper's group check would still pass as root; a shell in between
      // runs the helper as plain nobody.
      argv.insert(argv.end(), {"--", "/bin/sh", "-c", "exec \"$0\" \"$@\""});
    }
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
    if (theirs.Valid()) {
      posix_spawn_file_actions_adddup2(&actions, theirs.Get(), HelperChannelFd);
    } else if (channel == TChannel::DevNull) {
      posix_spawn_file_actions_addopen(&actions, HelperChannelFd, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, HelperChannelFd);
    }
    if (posix_spawn(&FPid, argv[0].c_str(), &actions, nullptr, pointers.data(), noEnvironment) !=
        0) {
      FPid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~THelperRun() { End(); }
  THelperRun(const THelperRun&) = delete;
  THelperRun& operator=(const THelperRun&) = delete;

  bool Started() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }

  // Sends bytes as one message; 0 or the errno.
  int Send(std::span<const uint8_t> message) const {
    return send(FChannel.Get(), message.data(), message.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(message.size())
               ? 0
               : errno;
  }

  // The next reply; nothing when the helper ended without one, did not
  // answer in time, or sent something that is not exactly one THelperReply.
  std::optional<TReply> Read() const { return ReadReplyOn(FChannel.Get()); }

  // The reply to request; nothing as Read.
  std::optional<TReply> Ask(const THelperRequest& request) const {
    if (Send(Message(request)) != 0) {
      return std::nullopt;
    }
    return Read();
  }

  // Whether a message waits on our end of the channel, without waiting.
  bool MessageWaiting() const {
    char byte = 0;
    return FChannel.Valid() && recv(FChannel.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Waits, bounded, for the helper to end on its own; its exit status.
  int Status() {
    if (FPid > 0 && !FReaped) {
      FStatus = WaitBounded(FPid);
      FReaped = true;
    }
    return FStatus;
  }

  // Closes our end, which tells the helper to end; its exit status.
  int End() {
    FChannel = TFileDescriptor();
    return Status();
  }

 private:
  TFileDescriptor FChannel;
  pid_t FPid = -1;
  bool FReaped = false;
  int FStatus = -1;
};

// The memory the helper passes frames in, mapped as the driver maps it.
struct TSharedRing {
  TMapping Memory;
  TFileDescriptor Data;
  TFileDescriptor Space;
  TRingWalk Walk;

  THelperRingHeader* Header() const { return reinterpret_cast<THelperRingHeader*>(Memory.Data()); }
  // Tells the helper there are free blocks, as the driver does each time
  // it has given blocks back.
  void GiveBack() const { SignalEvent(Space.Get()); }
};

// Maps the memory of a ring reply's descriptors; nothing when they are
// not a memory of the ring's size and two descriptors more.
std::optional<TSharedRing> MapRing(std::vector<TFileDescriptor>& passed,
                                   const TRingGeometry& geometry) {
  if (passed.size() != 3) {
    return std::nullopt;
  }
  const size_t bytes = HelperRingHeaderBytes + geometry.Bytes();
  struct stat memory {};
  if (fstat(passed[0].Get(), &memory) != 0 || static_cast<size_t>(memory.st_size) != bytes) {
    return std::nullopt;
  }
  auto mapping = TMapping::Map(passed[0].Get(), bytes);
  if (!mapping) {
    return std::nullopt;
  }
  uint8_t* blocks = mapping->Data() + HelperRingHeaderBytes;
  return TSharedRing{std::move(*mapping), std::move(passed[1]), std::move(passed[2]),
                     TRingWalk(blocks, geometry)};
}

// Asks for a ring and maps it; nothing when the helper refuses.
std::optional<TSharedRing> SetRing(const THelperRun& run, const TRingGeometry& geometry,
                                   uint32_t readTimeoutMs = 10) {
  auto reply = run.Ask(RingRequest(geometry, readTimeoutMs));
  if (!reply || reply->Fields.Error != 0) {
    return std::nullopt;
  }
  return MapRing(reply->Passed, geometry);
}

// A frame as the shared ring holds it.
struct TCopiedFrame {
  TFrameBytes Bytes;
  uint32_t Length = 0;  // the kernel's tp_len: the frame's whole length
  uint8_t PacketType = 0;
};

std::vector<TFrameBytes> BytesOf(const std::vector<TCopiedFrame>& frames) {
  std::vector<TFrameBytes> bytes;
  for (const TCopiedFrame& frame : frames) {
    bytes.push_back(frame.Bytes);
  }
  return bytes;
}

// Walks the shared ring, giving blocks back as the driver does, until
// marker has come; every frame up to it, the marker last. Fails the test
// when the marker does not come within a bound that only catches a hang.
std::vector<TCopiedFrame> FramesUntil(TSharedRing& ring, const TFrameBytes& marker) {
  std::vector<TCopiedFrame> frames;
  for (;;) {
    while (const tpacket3_hdr* frame = ring.Walk.PeekFrame()) {
      const uint8_t* data = reinterpret_cast<const uint8_t*>(frame) + frame->tp_mac;
      frames.push_back(
          {TFrameBytes(data, data + frame->tp_snaplen), frame->tp_len, FramePacketType(frame)});
      ring.Walk.TakeFrame();
      if (frames.back().Bytes == marker) {
        ring.GiveBack();
        return frames;
      }
    }
    ring.GiveBack();
    pollfd ready{ring.Data.Get(), POLLIN, 0};
    if (poll(&ready, 1, ReplyBoundMs) != 1) {
      ADD_FAILURE() << "the marker frame never came; " << frames.size() << " frames before";
      return frames;
    }
    ConsumeEvent(ring.Data.Get());
  }
}

// Runs body in a child process that became nobody, a member of
// TestCaptureGroup, holding nothing of ours; what body returns (empty when
// all held) comes back through a pipe.
std::string AsMember(const std::function<std::string()>& body) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) {
    return "no pipe";
  }
  const pid_t child = fork();
  if (child < 0) {
    return "no fork";
  }
  if (child == 0) {
    // The pipe's end at a number of its own, and nothing else of this test
    // process: a member's program holds only what it opened itself.
    constexpr int ResultFd = 100;
    dup3(result[1], ResultFd, O_CLOEXEC);
    close_range(3, ResultFd - 1, 0);
    close_range(ResultFd + 1, ~0U, 0);
    const gid_t groups[] = {TestCaptureGroup};
    std::string said;
    if (setgroups(1, groups) != 0 || setresgid(NobodyGid, NobodyGid, NobodyGid) != 0 ||
        setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
      said = "cannot become nobody";
    } else {
      // Dropped from root, this process was made non-dumpable; a member's
      // own programs are not, as after any exec.
      prctl(PR_SET_DUMPABLE, 1);
      try {
        said = body();
      } catch (const std::exception& error) {
        said = error.what();
      }
    }
    for (size_t at = 0; at < said.size();) {
      const ssize_t written = write(ResultFd, said.data() + at, said.size() - at);
      if (written <= 0) {
        break;
      }
      at += static_cast<size_t>(written);
    }
    _exit(0);
  }
  close(result[1]);
  std::string said;
  for (;;) {
    pollfd ready{result[0], POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) {
      said += "the member's process hangs";
      break;
    }
    char chunk[512];
    const ssize_t got = read(result[0], chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    said.append(chunk, static_cast<size_t>(got));
  }
  close(result[0]);
  if (WaitBounded(child) != 0) {
    said += " (the member's process did not exit cleanly)";
  }
  return said;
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

  // A copy as `make install` makes it, or with other mode bits, with the
  // tests' own settings.
  std::string Installed(mode_t mode = 0750) {
    EXPECT_EQ(PlaceInstalledHelper(GANDER_HELPER_PROGRAM, FDirectory.Path()), "");
    const std::string path = HelperPathUnder(FDirectory.Path());
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // A helper for the test capture interface, started as a member, that
  // has answered its start; fails the test otherwise.
  std::unique_ptr<THelperRun> StartedHelper() {
    auto run = std::make_unique<THelperRun>(
        Installed(), std::vector<std::string>{TestCaptureInterface}, TCaller::NobodyInGroup);
    auto started = run->Read();
    EXPECT_TRUE(started && started->Fields.Error == 0) << "the helper did not start";
    return run;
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

TEST_P(TGanderCaptureHelperArgumentTest, RefusesWhatNamesNoInterfaceAndStartsNothing) {
  const TArgumentCase& c = GetParam();
  THelperRun run(Installed(), c.Args, TCaller::NobodyInGroup);
  ASSERT_TRUE(run.Started());
  const auto reply = run.Read();
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->Fields.Error, c.Error) << std::strerror(reply->Fields.Error);
  EXPECT_THAT(reply->Passed, IsEmpty());
  EXPECT_EQ(run.Status(), c.Status);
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
    {"RingsWithoutSpread", {"lo", "2"}, HelperExitUsage, EINVAL},
    {"OneRing", {"lo", "1", "flow"}, HelperExitUsage, EINVAL},
    {"TooManyRings", {"lo", "65", "flow"}, HelperExitUsage, EINVAL},
    {"RingsNotANumber", {"lo", "2x", "flow"}, HelperExitUsage, EINVAL},
    {"RingsSigned", {"lo", "+2", "flow"}, HelperExitUsage, EINVAL},
    {"NoSuchSpread", {"lo", "2", "hash"}, HelperExitUsage, EINVAL},
    {"RingsOfAnUnknownInterface", {"nosuch0", "2", "flow"}, HelperExitFailed, ENODEV},
};

INSTANTIATE_TEST_SUITE_P(Arguments, TGanderCaptureHelperArgumentTest,
                         testing::ValuesIn(ArgumentCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TGanderCaptureHelperTest, RefusesCallersOutsideItsGroupEvenWhenTheyMayRunIt) {
  // Mode 0755 by mistake: the helper's own check still holds.
  THelperRun run(Installed(0755), {TestCaptureInterface}, TCaller::NobodyOutside);
  const auto reply = run.Read();
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->Fields.Error, EACCES);
  EXPECT_THAT(reply->Passed, IsEmpty());
  EXPECT_EQ(run.Status(), HelperExitFailed);
}

TEST_F(TGanderCaptureHelperTest, CannotBeRunFromOutsideItsGroupAsInstalled) {
  THelperRun run(Installed(), {TestCaptureInterface}, TCaller::NobodyOutside);
  EXPECT_FALSE(run.Read());
  EXPECT_NE(run.Status(), HelperExitDone);
}

struct TChannelCase {
  const char* Name;
  TChannel Channel;
};

void PrintTo(const TChannelCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderCaptureHelperChannelTest : public TGanderCaptureHelperTest,
                                        public testing::WithParamInterface<TChannelCase> {};

TEST_P(TGanderCaptureHelperChannelTest, WithoutASeqpacketChannelItOpensNothing) {
  THelperRun run(Installed(), {TestCaptureInterface}, TCaller::NobodyInGroup, GetParam().Channel);
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Status(), HelperExitUsage);
  EXPECT_FALSE(run.MessageWaiting());
}

const TChannelCase ChannelCases[] = {
    {"DevNull", TChannel::DevNull},     {"Closed", TChannel::Closed},
    {"StreamSocket", TChannel::Stream}, {"DatagramSocket", TChannel::Datagram},
    {"InternetSocket", TChannel::Udp},
};

INSTANTIATE_TEST_SUITE_P(Channels, TGanderCaptureHelperChannelTest, testing::ValuesIn(ChannelCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TGanderCaptureHelperTest, TheCallerGetsSealedMemoryAndEventsButNeverAPacketSocket) {
  // Fails where the helper passes its socket: the start reply carries one.
  THelperRun run(Installed(), {TestCaptureInterface}, TCaller::NobodyInGroup);
  auto started = run.Read();
  ASSERT_TRUE(started) << "no start reply";
  ASSERT_EQ(started->Fields.Error, 0) << std::strerror(started->Fields.Error);
  EXPECT_EQ(started->Fields.Index, static_cast<int32_t>(if_nametoindex(TestCaptureInterface)));
  EXPECT_EQ(started->Fields.Loopback, 0u);
  EXPECT_THAT(started->Passed, IsEmpty());

  const TRingGeometry geometry{65536, 4};
  ASSERT_EQ(run.Send(Message(RingRequest(geometry, 10))), 0);
  auto ring = run.Read();
  ASSERT_TRUE(ring) << "no ring reply";
  ASSERT_EQ(ring->Fields.Error, 0) << std::strerror(ring->Fields.Error);
  ASSERT_EQ(ring->Passed.size(), 3u);
  const int memory = ring->Passed[0].Get();
  EXPECT_THAT(DescriptorKind(memory), StartsWith("/memfd:"));
  EXPECT_EQ(DescriptorKind(ring->Passed[1].Get()), "anon_inode:[eventfd]");
  EXPECT_EQ(DescriptorKind(ring->Passed[2].Get()), "anon_inode:[eventfd]");

  // Sealed, so that the caller can never shrink the memory under the
  // helper and make it fault, nor seal it further.
  constexpr int WantedSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  EXPECT_EQ(fcntl(memory, F_GET_SEALS) & WantedSeals, WantedSeals);
  struct stat size {};
  ASSERT_EQ(fstat(memory, &size), 0);
  EXPECT_EQ(static_cast<uint64_t>(size.st_size), HelperRingHeaderBytes + geometry.Bytes());
  EXPECT_NE(ftruncate(memory, HelperRingHeaderBytes), 0);
  EXPECT_NE(ftruncate(memory, size.st_size * 2), 0);

  EXPECT_THAT(PacketSockets(), IsEmpty()) << "the caller holds a packet socket";
  auto counts = run.Ask(Request(HelperStatistics));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Fields.Error, 0);
}

// The processes the helper pid started: its children, by /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid && state != 'Z') {
      children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
  }
  return children;
}

// Whether every process of pids has ended, waiting up to the reply bound.
bool AllEnded(const std::vector<pid_t>& pids) {
  for (int waited = 0; waited < ReplyBoundMs; waited += 10) {
    if (std::ranges::none_of(pids, [](pid_t pid) {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
        })) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

std::optional<TReply> AskOn(int channel, const THelperRequest& request) {
  const std::vector<uint8_t> message = Message(request);
  if (send(channel, message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    return std::nullopt;
  }
  return ReadReplyOn(channel);
}

// Three rings: the start reply passes a channel for each ring but the
// first, each to a process of the helper's named as it is, which serves its
// own ring as the helper serves the first. The caller still never holds a
// packet socket, and the ring processes end with their channels.
TEST_F(TGanderCaptureHelperTest, EachRingComesWithAChannelToAProcessOfItsOwn) {
  THelperRun run(Installed(), {TestCaptureInterface, "3", "flow"}, TCaller::NobodyInGroup);
  auto started = run.Read();
  ASSERT_TRUE(started) << "no start reply";
  ASSERT_EQ(started->Fields.Error, 0) << std::strerror(started->Fields.Error);
  EXPECT_EQ(started->Fields.Index, static_cast<int32_t>(if_nametoindex(TestCaptureInterface)));
  ASSERT_EQ(started->Passed.size(), 2u);
  const std::vector<pid_t> rings = ChildrenOf(run.Pid());
  ASSERT_EQ(rings.size(), 2u);
  for (const pid_t ring : rings) {
    std::ifstream comm("/proc/" + std::to_string(ring) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, HelperProcessName);
  }
  std::vector<int> channels = {-1};
  for (const TFileDescriptor& channel : started->Passed) {
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(channel.Get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    EXPECT_EQ(DescriptorKind(channel.Get()).rfind("socket:", 0), 0u);
    channels.push_back(channel.Get());
  }
  const TRingGeometry geometry{65536, 4};
  for (const int channel : channels) {
    auto ring = channel < 0 ? run.Ask(RingRequest(geometry, 10))
                            : AskOn(channel, RingRequest(geometry, 10));
    ASSERT_TRUE(ring) << "no ring reply";
    ASSERT_EQ(ring->Fields.Error, 0) << std::strerror(ring->Fields.Error);
    EXPECT_TRUE(MapRing(ring->Passed, geometry)) << "not a ring's memory and events";
    auto counts = channel < 0 ? run.Ask(Request(HelperStatistics))
                              : AskOn(channel, Request(HelperStatistics));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Fields.Error, 0);
  }
  EXPECT_THAT(PacketSockets(), IsEmpty()) << "the caller holds a packet socket";
  started->Passed.clear();
  run.End();
  EXPECT_TRUE(AllEnded(rings)) << "a ring's process outlived its channel";
}

TEST_F(TGanderCaptureHelperTest, CapturesOnlyTheInterfaceItWasStartedFor) {
  // Fails where the helper passes its socket: there is no ring to read, and
  // the socket, bound anywhere by its receiver, captures every interface.
  TSpareLink other("gndother0");
  auto run = StartedHelper();
  auto ring = SetRing(*run, {65536, 4});
  ASSERT_TRUE(ring) << "no ring";

  const TFrameBytes elsewhere =
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(90, 21));
  TFrameSender(other.Peer()).Send(elsewhere);
  TFrameSender(other.Name()).Send(elsewhere);
  TFrameSender("lo").Send(elsewhere);
  // Sent last on the helper's own interface: once it is in the ring, so
  // would any frame before it be.
  const TFrameBytes marker =
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(70, 22));
  TFrameSender(TestPeerInterface).Send(marker);

  const std::vector<TFrameBytes> frames = BytesOf(FramesUntil(*ring, marker));
  EXPECT_THAT(frames, Contains(marker));
  EXPECT_THAT(frames, Not(Contains(elsewhere)));
}

struct TCopyCase {
  size_t Length;
  TMacAddress Destination;
  uint8_t PacketType;
};

TEST_F(TGanderCaptureHelperTest, CopiesEachFrameWithTheKernelsRecordByteForByte) {
  // Fails where the helper passes its socket: it builds no ring to copy into.
  // One block each side, so the copies wrap both rings again and again.
  auto run = StartedHelper();
  auto ring = SetRing(*run, {4096, 1});
  ASSERT_TRUE(ring) << "no ring";
  const TMacAddress elsewhere{0x02, 0x47, 0x4e, 0x44, 0x00, 0x09};
  const TCopyCase cases[] = {
      {60, TestCaptureMac, PACKET_HOST},   {61, BroadcastMac, PACKET_BROADCAST},
      {1000, TestCaptureMac, PACKET_HOST}, {128, elsewhere, PACKET_OTHERHOST},
      {1514, TestCaptureMac, PACKET_HOST},
  };
  TFrameSender peer(TestPeerInterface);
  uint8_t seed = 0;
  for (int round = 0; round < 3; ++round) {
    for (const TCopyCase& c : cases) {
      const TFrameBytes frame =
          EthernetFrame(c.Destination, TestPeerMac, 0x88B5, PatternBytes(c.Length - 14, ++seed));
      ASSERT_EQ(frame.size(), c.Length);
      peer.Send(frame);
      const std::vector<TCopiedFrame> frames = FramesUntil(*ring, frame);
      ASSERT_THAT(BytesOf(frames), ElementsAre(frame)) << "length " << c.Length;
      EXPECT_EQ(frames[0].Length, c.Length);
      EXPECT_EQ(frames[0].PacketType, c.PacketType) << "length " << c.Length;
    }
  }
}

TEST_F(TGanderCaptureHelperTest, AMemberCannotSendThroughIt) {
  // Fails where the helper passes its socket: the member sends on it.
  const std::string helper = Installed();
  // Root's own view of the peer, opened before the member starts.
  TFileDescriptor peerView(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  ASSERT_TRUE(peerView.Valid());
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(TestPeerInterface));
  ASSERT_EQ(bind(peerView.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const TFrameBytes forged =
      EthernetFrame(TestPeerMac, TestCaptureMac, 0x0806, PatternBytes(28, 31));
  const std::string problem = AsMember([&]() -> std::string {
    auto adapter = ADAPTER::Open(TestCaptureInterface, helper.c_str());
    if (!adapter) {
      return std::string("cannot open through the helper: ") + std::strerror(adapter.error());
    }
    if (!PacketSockets().empty()) {
      return "the member holds a packet socket";
    }
    if (const int sent = (*adapter)->Send(forged); sent != EPERM) {
      return "Send gave " + std::to_string(sent) + " instead of EPERM";
    }
    return {};
  });
  EXPECT_EQ(problem, "");

  // A frame of root's after the member's attempt: once it is seen, so
  // would the forged one be.
  const TFrameBytes marker =
      EthernetFrame(TestPeerMac, TestCaptureMac, 0x88B5, PatternBytes(60, 32));
  TFrameSender(TestCaptureInterface).Send(marker);
  for (;;) {
    pollfd ready{peerView.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, ReplyBoundMs), 1) << "root's own frame never came";
    TFrameBytes received(65536);
    const ssize_t length = recv(peerView.Get(), received.data(), received.size(), 0);
    ASSERT_GT(length, 0);
    received.resize(static_cast<size_t>(length));
    ASSERT_NE(received, forged) << "the member's frame went out";
    if (received == marker) {
      break;
    }
  }
}

struct TRequestCase {
  const char* Name;
  std::vector<uint8_t> Message;
};

void PrintTo(const TRequestCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderCaptureHelperRequestTest : public TGanderCaptureHelperTest,
                                        public testing::WithParamInterface<TRequestCase> {};

TEST_P(TGanderCaptureHelperRequestTest, RefusesAMalformedRequestOnceAndKeepsServing) {
  // Fails where the helper passes its socket and ends: nothing answers.
  auto run = StartedHelper();
  ASSERT_EQ(run->Send(GetParam().Message), 0);
  auto refused = run->Read();
  ASSERT_TRUE(refused) << "no reply";
  EXPECT_EQ(refused->Fields.Error, EINVAL) << std::strerror(refused->Fields.Error);
  EXPECT_THAT(refused->Passed, IsEmpty());
  // Exactly one reply: a second one would stand here in the counts' place.
  auto counts = run->Ask(Request(HelperStatistics));
  ASSERT_TRUE(counts) << "the helper stopped serving";
  EXPECT_EQ(counts->Fields.Error, 0) << std::strerror(counts->Fields.Error);
}

// The terminal's signals reach the caller's whole process group; a caller
// stopping on Ctrl-C still asks for its counts, so the helper must outlive
// them (it once died of SIGINT before ganderdump could ask).
TEST_F(TGanderCaptureHelperTest, KeepsServingThroughTheTerminalsSignals) {
  auto run = StartedHelper();
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP}) {
    ASSERT_EQ(kill(run->Pid(), signal), 0);
    auto counts = run->Ask(Request(HelperStatistics));
    ASSERT_TRUE(counts) << strsignal(signal);
    EXPECT_EQ(counts->Fields.Error, 0);
  }
}

THelperRequest With(THelperRequest request, uint32_t THelperRequest::*field, uint32_t value) {
  request.*field = value;
  return request;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Well-formed requests, which the cases below spoil a field or a length at
// a time.
const THelperRequest GoodStatistics = Request(HelperStatistics);
const THelperRequest GoodPromiscuous =
    With(Request(HelperSetPromiscuous), &THelperRequest::Promiscuous, 1);
const THelperRequest GoodProgram = Request(HelperSetProgram);
const THelperRequest GoodRing = RingRequest({65536, 4}, 10);

const TRequestCase RequestCases[] = {
    {"NoBytes", {}},
    {"KindZero", Message(Request(THelperRequestKind{0}))},
    {"KindFive", Message(Request(THelperRequestKind{5}))},
    {"KindAllOnes", Message(Request(THelperRequestKind{0xffffffff}))},
    {"OneByte", Cut(Message(GoodStatistics), 1)},
    {"ShortByOne", Cut(Message(GoodStatistics), sizeof(THelperRequest) - 1)},
    {"StatisticsLong", Message(GoodStatistics, 0, 4)},
    {"RingLong", Message(GoodRing, 0, 8)},
    {"PromiscuousLongByOne", Message(GoodPromiscuous, 0, 1)},
    {"StatisticsWithABlockSize", Message(With(GoodStatistics, &THelperRequest::BlockSize, 4096))},
    {"StatisticsWithPromiscuous", Message(With(GoodStatistics, &THelperRequest::Promiscuous, 1))},
    {"RingWithPromiscuous", Message(With(GoodRing, &THelperRequest::Promiscuous, 1))},
    {"RingWithInstructions", Message(With(GoodRing, &THelperRequest::InstructionCount, 1), 1)},
    {"ProgramWithABlockCount", Message(With(GoodProgram, &THelperRequest::BlockCount, 1))},
    {"ProgramWithAReadTimeout", Message(With(GoodProgram, &THelperRequest::ReadTimeoutMs, 5))},
    {"PromiscuousWithABlockSize", Message(With(GoodPromiscuous, &THelperRequest::BlockSize, 4096))},
    {"PromiscuousTwo", Message(With(GoodPromiscuous, &THelperRequest::Promiscuous, 2))},
    {"RingAboveTheBound", Message(RingRequest({HelperMaximumBlockSize, 33}, 10))},
    {"RingOfTooManySmallBlocks", Message(RingRequest({4096, (128u << 20) / 4096 + 1}, 10))},
    {"RingWrappingThirtyTwoBits", Message(RingRequest({HelperMaximumBlockSize, 1024}, 10))},
    {"RingOfNoBlocks", Message(RingRequest({65536, 0}, 10))},
    {"BlockNotAPowerOfTwo", Message(RingRequest({12288, 4}, 10))},
    {"BlockTooSmall", Message(RingRequest({2048, 4}, 10))},
    {"BlockTooBig", Message(RingRequest({2 * HelperMaximumBlockSize, 1}, 10))},
    {"BlockOfTwoToThe31", Message(RingRequest({0x80000000u, 2}, 10))},
    {"ReadTimeoutAboveInt32", Message(RingRequest({65536, 4}, 0x80000000u))},
    {"ProgramCountAboveItsInstructions",
     Message(With(GoodProgram, &THelperRequest::InstructionCount, 2), 1)},
    {"ProgramCountBelowItsInstructions",
     Message(With(GoodProgram, &THelperRequest::InstructionCount, 1), 2)},
    {"ProgramCountZeroWithAnInstruction", Message(GoodProgram, 1)},
    {"ProgramCountWithAStrayByte",
     Message(With(GoodProgram, &THelperRequest::InstructionCount, 1), 1, 1)},
    {"ProgramAboveTheMaximum",
     Message(With(GoodProgram, &THelperRequest::InstructionCount, HelperMaximumInstructions + 1),
             HelperMaximumInstructions + 1)},
};

INSTANTIATE_TEST_SUITE_P(Requests, TGanderCaptureHelperRequestTest, testing::ValuesIn(RequestCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TGanderCaptureHelperTest, GrantsEachWellFormedRequest) {
  // Fails where the helper passes its socket and ends: nothing answers.
  // Granted, so that each case above is refused for what it spoils.
  const sock_filter acceptAll[] = {{BPF_RET | BPF_K, 0, 0, 0xffffffff}};
  const struct {
    const char* Name;
    std::vector<uint8_t> Message;
    size_t Passed;
  } requests[] = {
      {"ring", Message(GoodRing), 3},
      {"program", ProgramMessage(acceptAll), 0},
      {"no program, after one", Message(GoodProgram), 0},
      {"no program, again", Message(GoodProgram), 0},
      {"promiscuous", Message(GoodPromiscuous), 0},
      {"not promiscuous", Message(With(GoodPromiscuous, &THelperRequest::Promiscuous, 0)), 0},
      {"statistics", Message(GoodStatistics), 0},
  };
  auto run = StartedHelper();
  for (const auto& request : requests) {
    ASSERT_EQ(run->Send(request.Message), 0) << request.Name;
    auto reply = run->Read();
    ASSERT_TRUE(reply) << "no reply to " << request.Name;
    EXPECT_EQ(reply->Fields.Error, 0) << request.Name << ": " << std::strerror(reply->Fields.Error);
    EXPECT_EQ(reply->Passed.size(), request.Passed) << request.Name;
  }
}

// Each way a process of nobody's might reach into pid's descriptors, memory
// or execution, with the errno it met (0: it got in). fd is one of pid's
// descriptors.
std::vector<std::pair<std::string, int>> WaysIn(pid_t pid, int fd) {
  const std::string process = "/proc/" + std::to_string(pid);
  TFileDescriptor handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.Valid()) {
    return {{"pidfd_open", errno}};
  }
  const auto outcome = [](bool reached) { return reached ? 0 : errno; };
  std::vector<std::pair<std::string, int>> ways;
  TFileDescriptor taken(static_cast<int>(syscall(SYS_pidfd_getfd, handle.Get(), fd, 0)));
  ways.emplace_back("pidfd_getfd", outcome(taken.Valid()));
  // Looked at, not opened: a socket's link does not open even for root.
  const std::string link = process + "/fd/" + std::to_string(fd);
  struct stat seen {};
  ways.emplace_back(link, outcome(lstat(link.c_str(), &seen) == 0));
  const std::string mem = process + "/mem";
  TFileDescriptor memory(open(mem.c_str(), O_RDONLY | O_CLOEXEC));
  ways.emplace_back(mem, outcome(memory.Valid()));
  // Seized rather than attached: a wrong outcome leaves the helper running.
  ways.emplace_back("ptrace", outcome(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0));
  return ways;
}

// The ways whose outcome is not one of wanted, with what they met.
std::string Unlike(const std::vector<std::pair<std::string, int>>& ways,
                   std::initializer_list<int> wanted) {
  std::string unlike;
  for (const auto& [way, error] : ways) {
    if (std::find(wanted.begin(), wanted.end(), error) == wanted.end()) {
      unlike += way + ": " + (error == 0 ? "got in" : std::strerror(error)) + "; ";
    }
  }
  return unlike;
}

TEST_F(TGanderCaptureHelperTest, ItsOwnUserCannotReachIntoIt) {
  // Fails where the helper passes its socket and ends: there is no helper
  // left to serve after the probes. This one holds the socket for the whole
  // capture, so nobody, who runs it, must not be able to take it.
  const std::string helper = Installed();
  const std::string problem = AsMember([&]() -> std::string {
    // Started by the prober itself, so that a rule allowing a parent to
    // trace its children cannot be what stops it.
    THelperRun run(helper, {TestCaptureInterface}, TCaller::Itself);
    auto started = run.Read();
    if (!started || started->Fields.Error != 0) {
      return "the helper did not start";
    }
    if (!SetRing(run, {65536, 4})) {
      return "no ring";
    }
    // A control: a child of nobody's own, dumpable, which every way
    // reaches, so that a refusal below is the helper's doing.
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) {
      return "no pipe";
    }
    const pid_t control = fork();
    if (control == 0) {
      char byte = 0;
      [[maybe_unused]] ssize_t got = read(hold[0], &byte, 1);
      _exit(0);
    }
    std::string said = Unlike(WaysIn(control, hold[0]), {0});
    kill(control, SIGKILL);
    waitpid(control, nullptr, 0);
    close(hold[0]);
    close(hold[1]);
    if (!said.empty()) {
      return "the control is not reachable: " + said;
    }
    // The helper's packet socket: the first descriptor it opens after the
    // channel. The kernel checks access before it looks the number up.
    said = Unlike(WaysIn(run.Pid(), HelperChannelFd + 1), {EPERM, EACCES});
    auto counts = run.Ask(Request(HelperStatistics));
    if (!counts || counts->Fields.Error != 0) {
      said += "the helper stopped serving";
    }
    return said;
  });
  EXPECT_EQ(problem, "");
}

enum class TClosing { RightAfterStart, WithARing, WhileItWaitsForSpace };

struct TClosingCase {
  const char* Name;
  TClosing When;
};

void PrintTo(const TClosingCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderCaptureHelperClosingTest : public TGanderCaptureHelperTest,
                                        public testing::WithParamInterface<TClosingCase> {};

TEST_P(TGanderCaptureHelperClosingTest, EndsWhenTheCallerClosesItsEnd) {
  // Fails where the helper passes its socket and ends: it builds no ring,
  // so the cases with one never get there.
  auto run = StartedHelper();
  std::optional<TSharedRing> ring;
  if (GetParam().When != TClosing::RightAfterStart) {
    ring = SetRing(*run, {4096, 1});
    ASSERT_TRUE(ring) << "no ring";
  }
  if (GetParam().When == TClosing::WhileItWaitsForSpace) {
    // Neither block taken: the helper copies the first and then waits for
    // the shared one to come back.
    TFrameSender peer(TestPeerInterface);
    const TFrameBytes frame =
        EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(1000, 41));
    const auto waits = [&] {
      return std::atomic_ref<uint32_t>(ring->Header()->HelperWaitsForSpace).load() != 0;
    };
    for (int sent = 0; sent < 2000 && !waits(); ++sent) {
      peer.Send(frame);
      usleep(2000);
    }
    ASSERT_TRUE(waits()) << "the helper never waited for space";
  }
  EXPECT_EQ(run->End(), HelperExitDone);
}

const TClosingCase ClosingCases[] = {
    {"RightAfterStart", TClosing::RightAfterStart},
    {"WithARing", TClosing::WithARing},
    {"WhileItWaitsForSpace", TClosing::WhileItWaitsForSpace},
};

INSTANTIATE_TEST_SUITE_P(Closing, TGanderCaptureHelperClosingTest, testing::ValuesIn(ClosingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The bound on the captures a member runs at once ----------------------

// The users of the bound's tests, each its own so that the helpers other
// test programs run as nobody at the same time never count, and of this
// test program's own (by its process id), so that two trees testing on one
// machine at once do not count each other's; no account of the machine has
// them.
const uid_t LimitedUser = 62000 + 2 * static_cast<uid_t>(getpid() % 1000);
const uid_t OtherLimitedUser = LimitedUser + 1;
// More than any bound a case sets: where a user is stopped shows.
constexpr int MostTried = 6;

// Whether pid has ended and waits to be reaped, within a bound that only
// catches a hang.
bool BecomesZombie(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int tick = 0; tick < 1000; ++tick) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name != std::string::npos && text.compare(name, 3, ") Z") == 0) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

class TGanderCaptureHelperLimitTest : public TGanderCaptureHelperTest {
 protected:
  // The helper with settings as its settings file (none: no file).
  std::string InstalledWith(const std::optional<std::string>& settings) {
    const std::string helper = Installed();
    if (!settings) {
      std::filesystem::remove(HelperSettingsUnder(FDirectory.Path()));
    } else {
      EXPECT_EQ(PlaceHelperSettings(FDirectory.Path(), *settings), "");
    }
    return helper;
  }

  std::unique_ptr<THelperRun> Run(const std::string& helper, uid_t uid,
                                  TCaller caller = TCaller::NobodyInGroup) {
    return std::make_unique<THelperRun>(helper, std::vector<std::string>{TestCaptureInterface},
                                        caller, TChannel::Seqpacket, uid);
  }

  // Starts helpers as uid one after another until one is refused or most
  // run; those admitted keep running in FHeld. How many were admitted. A
  // refusal must be EDQUOT, the helper then ending with its failure status.
  int AdmittedInARow(const std::string& helper, uid_t uid, int most = MostTried,
                     TCaller caller = TCaller::NobodyInGroup) {
    for (int admitted = 0; admitted < most; ++admitted) {
      auto run = Run(helper, uid, caller);
      const auto started = run->Read();
      if (!started) {
        ADD_FAILURE() << "no start reply";
        return admitted;
      }
      if (started->Fields.Error != 0) {
        EXPECT_EQ(started->Fields.Error, EDQUOT) << std::strerror(started->Fields.Error);
        EXPECT_EQ(run->Status(), HelperExitFailed);
        return admitted;
      }
      FHeld.push_back(std::move(run));
    }
    return most;
  }

  std::vector<std::unique_ptr<THelperRun>> FHeld;
};

// How the settings file, or the helper, is placed.
enum class TSettingsPlace {
  AsInstalled,        // root's, 0644, in root's directories
  GroupWritable,      // writable by its group
  OwnedByNobody,      // another user's
  SymbolicLink,       // a link to a file that is as installed
  WritableDirectory,  // in a directory anyone can write
  Unreadable,         // mode 0600: the helper, running as the member, cannot read it
  HelperElsewhere,    // the helper not in PREFIX/libexec/gander
};

struct TSettingsCase {
  const char* Name;
  std::optional<std::string> Settings;  // none: no settings file
  TSettingsPlace Place;
  int Admitted;
};

void PrintTo(const TSettingsCase& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderCaptureHelperSettingsTest : public TGanderCaptureHelperLimitTest,
                                         public testing::WithParamInterface<TSettingsCase> {};

TEST_P(TGanderCaptureHelperSettingsTest, AMemberRunsAsManyCapturesAtOnceAsRootsSettingsAllow) {
  const TSettingsCase& c = GetParam();
  std::string helper = InstalledWith(c.Settings);
  const std::string settings = HelperSettingsUnder(FDirectory.Path());
  switch (c.Place) {
    case TSettingsPlace::AsInstalled:
      break;
    case TSettingsPlace::GroupWritable:
      ASSERT_EQ(chmod(settings.c_str(), 0664), 0);
      break;
    case TSettingsPlace::OwnedByNobody:
      ASSERT_EQ(chown(settings.c_str(), NobodyUid, NobodyGid), 0);
      break;
    case TSettingsPlace::SymbolicLink:
      ASSERT_EQ(rename(settings.c_str(), (settings + ".real").c_str()), 0);
      ASSERT_EQ(symlink((settings + ".real").c_str(), settings.c_str()), 0);
      break;
    case TSettingsPlace::WritableDirectory:
      ASSERT_EQ(chmod(std::filesystem::path(settings).parent_path().c_str(), 0777), 0);
      break;
    case TSettingsPlace::Unreadable:
      ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
      break;
    case TSettingsPlace::HelperElsewhere:
      helper = FDirectory.Path() + "/gander-capture";
      ASSERT_EQ(PlaceHelperCopy(GANDER_HELPER_PROGRAM, helper, TestCaptureGroup, 0750, true), "");
      break;
  }
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), c.Admitted);
}

const TSettingsCase SettingsCases[] = {
    {"NoFileGivesTheDefault", std::nullopt, TSettingsPlace::AsInstalled,
     static_cast<int>(HelperDefaultCapturesPerUser)},
    {"Two", "captures-per-user 2\n", TSettingsPlace::AsInstalled, 2},
    {"CommentsBlanksAndNoNewline", "# the bound\n\n  captures-per-user\t3  ",
     TSettingsPlace::AsInstalled, 3},
    {"Zero", "captures-per-user 0\n", TSettingsPlace::AsInstalled, 0},
    {"Unlimited", "captures-per-user unlimited\n", TSettingsPlace::AsInstalled, MostTried},
    {"OnlyComments", "# nothing set\n", TSettingsPlace::AsInstalled,
     static_cast<int>(HelperDefaultCapturesPerUser)},
    {"UnknownSetting", "captures 2\n", TSettingsPlace::AsInstalled, 0},
    {"SetTwice", "captures-per-user 2\ncaptures-per-user 5\n", TSettingsPlace::AsInstalled, 0},
    {"NotANumber", "captures-per-user many\n", TSettingsPlace::AsInstalled, 0},
    {"Negative", "captures-per-user -1\n", TSettingsPlace::AsInstalled, 0},
    {"TooLarge", "captures-per-user 1000001\n", TSettingsPlace::AsInstalled, 0},
    {"NoValue", "captures-per-user\n", TSettingsPlace::AsInstalled, 0},
    {"NulByte", std::string("captures-per-user 5\n\0", 21), TSettingsPlace::AsInstalled, 0},
    {"TooLong", "captures-per-user 5\n" + std::string(5000, '#'), TSettingsPlace::AsInstalled, 0},
    {"GroupWritable", "captures-per-user 5\n", TSettingsPlace::GroupWritable, 0},
    {"OwnedByNobody", "captures-per-user 5\n", TSettingsPlace::OwnedByNobody, 0},
    {"SymbolicLink", "captures-per-user 5\n", TSettingsPlace::SymbolicLink, 0},
    {"InAWritableDirectory", "captures-per-user 5\n", TSettingsPlace::WritableDirectory, 0},
    {"Unreadable", "captures-per-user 5\n", TSettingsPlace::Unreadable, 0},
    {"HelperOutsideLibexecGander", "captures-per-user 5\n", TSettingsPlace::HelperElsewhere, 0},
};

INSTANTIATE_TEST_SUITE_P(Settings, TGanderCaptureHelperSettingsTest,
                         testing::ValuesIn(SettingsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// What make install puts there says what the helper does without it.
TEST(TShippedSettingsTest, SetTheDefaultBound) {
  std::ifstream file(GANDER_SHIPPED_SETTINGS);
  ASSERT_TRUE(file) << GANDER_SHIPPED_SETTINGS;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const TCaptureLimitsParse parse = ParseCaptureLimits(text.data(), text.size());
  EXPECT_EQ(parse.BadLine, 0u) << parse.Problem;
  EXPECT_EQ(parse.CapturesPerUser, HelperDefaultCapturesPerUser);
  EXPECT_NE(text.find("\ncaptures-per-user " + std::to_string(HelperDefaultCapturesPerUser)),
            std::string::npos);
}

TEST_F(TGanderCaptureHelperLimitTest, EachMemberHasTheBoundToThemselves) {
  const std::string helper = InstalledWith("captures-per-user 2\n");
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 2);
  EXPECT_EQ(AdmittedInARow(helper, OtherLimitedUser), 2);
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 0);
  // Ending one gives its place back.
  FHeld.erase(FHeld.begin());
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 1);
}

// Each ring holds a ring of kernel memory, so each counts as one capture:
// with 3 allowed, 2 rings leave room for one capture more, and no capture
// on more rings than allowed starts at all.
TEST_F(TGanderCaptureHelperLimitTest, EachRingCountsAsOneCapture) {
  const std::string helper = InstalledWith("captures-per-user 3\n");
  THelperRun two(helper, {TestCaptureInterface, "2", "flow"}, TCaller::NobodyInGroup,
                 TChannel::Seqpacket, LimitedUser);
  auto started = two.Read();
  ASSERT_TRUE(started && started->Fields.Error == 0) << "two rings were refused";
  const std::vector<pid_t> rings = ChildrenOf(two.Pid());
  for (const char* count : {"2", "4"}) {
    THelperRun more(helper, {TestCaptureInterface, count, "flow"}, TCaller::NobodyInGroup,
                    TChannel::Seqpacket, LimitedUser);
    auto refused = more.Read();
    ASSERT_TRUE(refused) << count << " rings: no start reply";
    EXPECT_EQ(refused->Fields.Error, EDQUOT) << count << " rings";
    EXPECT_THAT(refused->Passed, IsEmpty());
    EXPECT_EQ(more.Status(), HelperExitFailed);
  }
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 1);
  FHeld.clear();
  started->Passed.clear();
  two.End();
  ASSERT_TRUE(AllEnded(rings));
  THelperRun four(helper, {TestCaptureInterface, "4", "flow"}, TCaller::NobodyInGroup,
                  TChannel::Seqpacket, LimitedUser);
  auto overTheBound = four.Read();
  ASSERT_TRUE(overTheBound);
  EXPECT_EQ(overTheBound->Fields.Error, EDQUOT);
  EXPECT_EQ(four.Status(), HelperExitFailed);
  THelperRun three(helper, {TestCaptureInterface, "3", "flow"}, TCaller::NobodyInGroup,
                   TChannel::Seqpacket, LimitedUser);
  auto admitted = three.Read();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->Fields.Error, 0) << std::strerror(admitted->Fields.Error);
}

TEST_F(TGanderCaptureHelperLimitTest, RootsOwnCapturesAreNeverLimited) {
  const std::string helper = InstalledWith("captures-per-user 0\n");
  EXPECT_EQ(AdmittedInARow(helper, 0, 3, TCaller::Itself), 3);
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 0);
}

TEST_F(TGanderCaptureHelperLimitTest, HelpersKilledMidCountGiveTheirPlacesBackAndNoMore) {
  const std::string helper = InstalledWith("captures-per-user 2\n");
  ASSERT_EQ(AdmittedInARow(helper, LimitedUser), 2);
  // Killed and not reaped yet: a zombie holds no ring, so its place is free.
  ASSERT_EQ(kill(FHeld[0]->Pid(), SIGKILL), 0);
  ASSERT_TRUE(BecomesZombie(FHeld[0]->Pid()));
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 1);
  FHeld.clear();

  // Starts killed at every moment of their own count and of the others'.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::unique_ptr<THelperRun>> burst;
    for (int i = 0; i < 4; ++i) {
      burst.push_back(Run(helper, LimitedUser));
    }
    usleep(static_cast<useconds_t>(round) * 250);
    for (const auto& run : burst) {
      kill(run->Pid(), SIGKILL);
    }
  }
  // Every place came back, and the bound still holds.
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 2);
}

TEST_F(TGanderCaptureHelperLimitTest, StartsAtOnceNeverGetPastTheBound) {
  const std::string helper = InstalledWith("captures-per-user 3\n");
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<THelperRun>> burst;
    for (int i = 0; i < 8; ++i) {
      burst.push_back(Run(helper, LimitedUser));
    }
    int admitted = 0;
    for (const auto& run : burst) {
      const auto started = run->Read();
      ASSERT_TRUE(started) << "no start reply";
      if (started->Fields.Error == 0) {
        ++admitted;
      } else {
        EXPECT_EQ(started->Fields.Error, EDQUOT) << std::strerror(started->Fields.Error);
      }
    }
    EXPECT_LE(admitted, 3) << "round " << round;
  }
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 3);
}

// The count knows helpers by their name, which the caller's exec chose (a
// descriptor's number, when the driver runs it): a member must not run
// helpers that go uncounted under another name.
TEST_F(TGanderCaptureHelperLimitTest, NamesItselfWhateverNameItWasRunBy) {
  const std::string helper = InstalledWith("captures-per-user 1\n");
  const std::string renamed = FDirectory.Path() + "/4";
  ASSERT_EQ(symlink(helper.c_str(), renamed.c_str()), 0);
  ASSERT_EQ(AdmittedInARow(renamed, LimitedUser), 1);
  std::ifstream comm("/proc/" + std::to_string(FHeld[0]->Pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, HelperProcessName);
  EXPECT_EQ(AdmittedInARow(helper, LimitedUser), 0);
}

// With hidepid, /proc shows a process only the processes it may trace, and
// a helper, not dumpable, none of its user's other helpers: it could not
// count them, so it refuses members unless root set no bound.
TEST_F(TGanderCaptureHelperLimitTest, WhereProcHidesProcessesItRefusesMembersUnlessUnbounded) {
  // The child's exit statuses besides the helper's errno.
  constexpr int NoPrivateProc = 200;
  constexpr int NoStartReply = 201;
  for (const bool unbounded : {false, true}) {
    const std::string helper =
        InstalledWith(unbounded ? "captures-per-user unlimited\n" : "captures-per-user 2\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
        _exit(NoPrivateProc);
      }
      THelperRun run(helper, {TestCaptureInterface}, TCaller::NobodyInGroup, TChannel::Seqpacket,
                     LimitedUser);
      const auto started = run.Read();
      _exit(started ? started->Fields.Error : NoStartReply);
    }
    const int status = WaitBounded(child);
    if (status == NoPrivateProc) {
      GTEST_SKIP() << "cannot mount /proc with hidepid in a mount namespace of its own";
    }
    ASSERT_NE(status, NoStartReply) << "no start reply";
    EXPECT_EQ(status, unbounded ? 0 : EDQUOT) << (unbounded ? "unbounded" : "bounded");
  }
}

}  // namespace

}  // namespace gander
