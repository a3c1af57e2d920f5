#include "tests/support/TestNetwork.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace gander {

namespace {

struct TNetworkState {
  bool FEntered = false;
  bool FReady = false;
  bool FUserNamespace = false;
  std::string FProblem = "EnterTestNetwork() was not called from main()";
};

TNetworkState& NetworkState() {
  static TNetworkState state;
  return state;
}

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Writes text to a file that exists (a /proc entry); returns errno or 0.
int WriteExistingFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  ssize_t written = write(fd, text.data(), text.size());
  int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  close(fd);
  return error;
}

// A user namespace maps our own ids to root inside it, which gives the
// process CAP_NET_RAW and CAP_NET_ADMIN over the new network namespace.
std::string EnterUserNamespace() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return ErrnoText("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno);
  }
  // The kernel refuses a gid map from an unprivileged writer unless
  // setgroups is denied first; older kernels lack the file.
  if (int error = WriteExistingFile("/proc/self/setgroups", "deny");
      error != 0 && error != ENOENT) {
    return ErrnoText("write /proc/self/setgroups", error);
  }
  if (int error = WriteExistingFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) {
    return ErrnoText("write /proc/self/uid_map", error);
  }
  if (int error = WriteExistingFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return ErrnoText("write /proc/self/gid_map", error);
  }
  return {};
}

std::string EnterNamespace() {
  if (unshare(CLONE_NEWNET) == 0) {
    return {};
  }
  std::string rootProblem = ErrnoText("unshare(CLONE_NEWNET)", errno);
  std::string userProblem = EnterUserNamespace();
  if (userProblem.empty()) {
    NetworkState().FUserNamespace = true;
    return {};
  }
  return rootProblem + "; " + userProblem;
}

std::string MacText(const TMacAddress& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string BuildNetwork() {
  // Best effort: without IPv6 the kernel stays silent on the new links.
  WriteExistingFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  WriteExistingFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  try {
    RunIp({"link", "set", "lo", "up"});
    RunIp({"link", "add", TestCaptureInterface, "address", MacText(TestCaptureMac), "type", "veth",
           "peer", "name", TestPeerInterface, "address", MacText(TestPeerMac)});
    RunIp({"link", "set", TestCaptureInterface, "up"});
    RunIp({"link", "set", TestPeerInterface, "up"});
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

const char* IpProgram() {
  // Fixed places only: nothing from the environment decides what runs.
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
}

int WaitForChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ReadAll(int fd, std::string& output) {
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      output.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

bool EnterTestNetwork() {
  TNetworkState& state = NetworkState();
  if (state.FEntered) {
    return state.FReady;
  }
  state.FEntered = true;
  state.FProblem = EnterNamespace();
  if (state.FProblem.empty()) {
    state.FProblem = BuildNetwork();
  }
  state.FReady = state.FProblem.empty();
  return state.FReady;
}

bool TestNetworkReady() {
  return NetworkState().FReady;
}

bool TestNetworkInUserNamespace() {
  return NetworkState().FReady && NetworkState().FUserNamespace;
}

const std::string& TestNetworkProblem() {
  static const std::string none;
  return TestNetworkReady() ? none : NetworkState().FProblem;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  char locale[] = "LC_ALL=C";
  char* environment[] = {locale, nullptr};

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t child = 0;
  int spawnError =
      posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  if (spawnError == 0) {
    ReadAll(pipeFds[0], text);
  }
  close(pipeFds[0]);
  if (spawnError != 0) {
    return -1;
  }
  int status = WaitForChild(child);
  if (output != nullptr) {
    *output = std::move(text);
  }
  return status;
}

std::string RunIp(const std::vector<std::string>& arguments) {
  const char* program = IpProgram();
  if (program == nullptr) {
    throw std::runtime_error("the iproute2 program ip is not installed");
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  int status = RunProgram(argv, &output);
  if (status != 0) {
    std::string command = "ip";
    for (const std::string& argument : arguments) {
      command += " " + argument;
    }
    throw std::runtime_error(command + " failed (status " + std::to_string(status) +
                             "): " + output);
  }
  return output;
}

TSpareLink::TSpareLink(std::string name) : FName(std::move(name)) {
  RunIp({"link", "add", FName, "type", "veth", "peer", "name", Peer()});
  RunIp({"link", "set", FName, "up"});
  RunIp({"link", "set", Peer(), "up"});
}

TSpareLink::~TSpareLink() {
  if (FDeleted) {
    return;
  }
  try {
    RunIp({"link", "del", FName});
  } catch (const std::exception&) {
    // Gone already; the namespace goes with the process anyway.
  }
}

void TSpareLink::Delete() {
  RunIp({"link", "del", FName});
  FDeleted = true;
}

int InterfacePromiscuity(const std::string& name) {
  std::string output = RunIp({"-d", "link", "show", "dev", name});
  static constexpr std::string_view key = "promiscuity ";
  size_t at = output.find(key);
  size_t digits =
      at == std::string::npos ? 0 : output.find_first_not_of("0123456789", at + key.size());
  if (at == std::string::npos || digits == at + key.size()) {
    throw std::runtime_error("no promiscuity count in: " + output);
  }
  return std::stoi(output.substr(at + key.size(), digits - at - key.size()));
}

bool AddTunInterface(const std::string& name) {
  const char* program = IpProgram();
  return program != nullptr &&
         RunProgram({program, "tuntap", "add", "dev", name, "mode", "tun"}) == 0;
}

TFrameSender::TFrameSender(const std::string& interfaceName) {
  unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) {
    throw std::system_error(errno, std::generic_category(), "no interface " + interfaceName);
  }
  // Protocol 0: the socket only sends, so no frame is ever queued on it.
  FSocket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    throw std::system_error(errno, std::generic_category(), "AF_PACKET socket");
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = static_cast<int>(index);
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(FSocket);
    throw std::system_error(error, std::generic_category(), "bind to " + interfaceName);
  }
}

TFrameSender::~TFrameSender() {
  if (FSocket >= 0) {
    close(FSocket);
  }
}

TFrameSender::TFrameSender(TFrameSender&& other) noexcept
    : FSocket(std::exchange(other.FSocket, -1)) {}

TFrameSender& TFrameSender::operator=(TFrameSender&& other) noexcept {
  if (this != &other) {
    if (FSocket >= 0) {
      close(FSocket);
    }
    FSocket = std::exchange(other.FSocket, -1);
  }
  return *this;
}

int TFrameSender::TrySend(std::span<const uint8_t> frame) const {
  for (;;) {
    ssize_t sent = send(FSocket, frame.data(), frame.size(), 0);
    if (sent == static_cast<ssize_t>(frame.size())) {
      return 0;
    }
    if (sent >= 0) {
      return EMSGSIZE;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

void TFrameSender::Send(std::span<const uint8_t> frame) const {
  if (int error = TrySend(frame)) {
    throw std::system_error(error, std::generic_category(), "send a frame");
  }
}

TFrameBytes EthernetFrame(const TMacAddress& destination, const TMacAddress& source,
                          uint16_t etherType, std::span<const uint8_t> payload,
                          size_t minimumLength) {
  TFrameBytes frame(destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  frame.push_back(static_cast<uint8_t>(etherType >> 8));
  frame.push_back(static_cast<uint8_t>(etherType & 0xff));
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (frame.size() < minimumLength) {
    frame.resize(minimumLength, 0);
  }
  return frame;
}

TFrameBytes VlanFrame(const TMacAddress& destination, const TMacAddress& source, uint16_t tci,
                      uint16_t etherType, std::span<const uint8_t> payload, size_t minimumLength) {
  TFrameBytes inner{static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci & 0xff),
                    static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType & 0xff)};
  inner.insert(inner.end(), payload.begin(), payload.end());
  return EthernetFrame(destination, source, 0x8100, inner, minimumLength);
}

TFrameBytes UdpFlowFrame(uint32_t flow, uint32_t number) {
  std::vector<uint8_t> packet(20 + 8 + 8, 0);
  packet[0] = 0x45;  // IPv4, a 20-byte header
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 17;  // UDP
  const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&packet[12], addresses, sizeof addresses);
  const uint16_t sourcePort = static_cast<uint16_t>(20000 + flow);
  packet[20] = static_cast<uint8_t>(sourcePort >> 8);
  packet[21] = static_cast<uint8_t>(sourcePort);
  packet[22] = UdpFlowPort >> 8;
  packet[23] = UdpFlowPort & 0xff;
  packet[25] = 16;  // the UDP length
  std::memcpy(&packet[28], &flow, sizeof flow);
  std::memcpy(&packet[32], &number, sizeof number);
  return EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, packet);
}

TFrameBytes PatternBytes(size_t length, uint8_t seed) {
  TFrameBytes bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  }
  return bytes;
}

}  // namespace gander
