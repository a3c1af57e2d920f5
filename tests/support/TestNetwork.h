// A private network for tests that capture real frames.
//
// EnterTestNetwork() moves the whole test process into a network namespace
// of its own (as root a plain network namespace, otherwise a user namespace
// that grants CAP_NET_RAW over it), brings lo up and adds a veth pair: a
// frame sent on TestPeerInterface arrives on TestCaptureInterface and the
// other way round. Nothing needs cleaning up: the namespace dies with the
// process. IPv6 is off in the namespace so that the kernel sends no frames
// of its own (router solicitations, duplicate-address probes) that a test
// would have to tell from its own.
//
// Thread rules: EnterTestNetwork runs in main() before any thread starts;
// the rest may be called from any thread once it has run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gander {

using TMacAddress = std::array<uint8_t, 6>;
using TFrameBytes = std::vector<uint8_t>;

inline constexpr const char* TestCaptureInterface = "gnd0";
inline constexpr const char* TestPeerInterface = "gnd1";
// Locally administered, so they never clash with a real card's address.
inline constexpr TMacAddress TestCaptureMac{0x02, 0x47, 0x4e, 0x44, 0x00, 0x01};
inline constexpr TMacAddress TestPeerMac{0x02, 0x47, 0x4e, 0x44, 0x00, 0x02};
inline constexpr TMacAddress BroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Builds the test network once; later calls return the first outcome.
bool EnterTestNetwork();
// Whether EnterTestNetwork succeeded.
bool TestNetworkReady();
// Whether the test network is a user namespace, made by a user other than
// root: the process is root there, but no other user exists in it.
bool TestNetworkInUserNamespace();
// Why there is no test network; empty when there is one.
const std::string& TestNetworkProblem();

// Skips the current GoogleTest test when the process has no test network.
#define GANDER_SKIP_WITHOUT_TEST_NETWORK()                                 \
  do {                                                                     \
    if (!TestNetworkReady()) {                                             \
      GTEST_SKIP() << "no private test network: " << TestNetworkProblem(); \
    }                                                                      \
  } while (false)

// Skips a test of a program that gives root up once its adapter is open
// (ganderdump): in a user namespace there is no other user to become, so
// the program rightly refuses to go on as root.
#define GANDER_SKIP_WHERE_ROOT_CANNOT_BE_GIVEN_UP()                                         \
  do {                                                                                      \
    if (TestNetworkInUserNamespace()) {                                                     \
      GTEST_SKIP() << "the test network is a user namespace, which maps no user but root, " \
                      "so ganderdump started as its root cannot give root up; run as root"; \
    }                                                                                       \
  } while (false)

// Runs a program given by absolute path with the given arguments (argv[0]
// included), without a shell; returns its exit status (-1 when it could not
// be started or was killed) and its standard output in *output when asked.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs the iproute2 `ip` program with the given arguments; throws
// std::runtime_error with its output when it fails.
std::string RunIp(const std::vector<std::string>& arguments);

// A veth pair of a test's own, NAME and NAMEp, both up; deleted with the
// object unless the test deleted it. Throws as RunIp does.
class TSpareLink {
 public:
  explicit TSpareLink(std::string name);
  ~TSpareLink();
  TSpareLink(const TSpareLink&) = delete;
  TSpareLink& operator=(const TSpareLink&) = delete;

  const std::string& Name() const { return FName; }
  std::string Peer() const { return FName + "p"; }
  // Deletes the pair now, as an administrator would.
  void Delete();

 private:
  std::string FName;
  bool FDeleted = false;
};

// The promiscuity count the kernel keeps for the interface, as
// `ip -d link show dev NAME` reports it; throws when it cannot be read.
int InterfacePromiscuity(const std::string& name);

// Adds a tun interface (no Ethernet framing) to the test network; false when
// the machine does not offer one (no /dev/net/tun, or not allowed).
bool AddTunInterface(const std::string& name);

// Sends exact frames on one interface through a raw AF_PACKET socket that
// receives nothing itself. Move-only; the socket closes with the object.
class TFrameSender {
 public:
  // Throws std::system_error when the socket cannot be opened or bound.
  explicit TFrameSender(const std::string& interfaceName);
  ~TFrameSender();
  TFrameSender(TFrameSender&& other) noexcept;
  TFrameSender& operator=(TFrameSender&& other) noexcept;
  TFrameSender(const TFrameSender&) = delete;
  TFrameSender& operator=(const TFrameSender&) = delete;

  // Sends the bytes as one frame; throws std::system_error on failure.
  void Send(std::span<const uint8_t> frame) const;
  // Sends as Send does; returns errno on failure instead of throwing.
  int TrySend(std::span<const uint8_t> frame) const;

 private:
  int FSocket = -1;
};

// Frames from byte arrays. The frame is padded with zeros up to
// minimumLength (60: the Ethernet minimum without the check sequence).
TFrameBytes EthernetFrame(const TMacAddress& destination, const TMacAddress& source,
                          uint16_t etherType, std::span<const uint8_t> payload,
                          size_t minimumLength = 60);
// An 802.1Q-tagged frame: tag protocol 0x8100 and tci after the addresses.
TFrameBytes VlanFrame(const TMacAddress& destination, const TMacAddress& source, uint16_t tci,
                      uint16_t etherType, std::span<const uint8_t> payload,
                      size_t minimumLength = 64);
// length bytes that differ from frame to frame (seed) and along the frame.
TFrameBytes PatternBytes(size_t length, uint8_t seed);

// An IPv4 UDP frame from the peer to the capture end, one of many flows:
// flow picks its source port, the destination port is UdpFlowPort, and its
// payload carries flow and number (each 4 bytes, host order, from offset
// UdpFlowPayload).
inline constexpr uint16_t UdpFlowPort = 9999;
inline constexpr size_t UdpFlowPayload = 42;
TFrameBytes UdpFlowFrame(uint32_t flow, uint32_t number);

}  // namespace gander
