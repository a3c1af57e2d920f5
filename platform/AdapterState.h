// What the system says of a network adapter: index, up, running, loopback,
// Ethernet, its hardware address, MTU and IP addresses. On Linux the
// kernel's interface flags and address list; on Windows
// (AdapterStateWindows.cpp) nothing is asked, since the packet driver's
// adapter names are not the system's interface names: all stays unknown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// An IP address the adapter holds, with the length of its network prefix.
struct TIpAddress {
  bool IPv6 = false;
  std::array<uint8_t, 16> Bytes{};  // network byte order; an IPv4 address fills the first 4
  uint8_t PrefixLength = 0;         // bits of network part: 24 for mask 255.255.255.0

  bool operator==(const TIpAddress&) const = default;
};

namespace gander {

struct TAdapterState {
  unsigned Index = 0;     // the system's interface index; 0 when unknown or gone
  bool Up = false;        // administratively up
  bool Running = false;   // up with a carrier
  bool Loopback = false;  // the loopback interface
  bool Ethernet = false;  // delivers Ethernet frames
  // The hardware address of an Ethernet adapter; all zeros for loopback,
  // another kind, or when unknown.
  std::array<uint8_t, 6> Mac{};
  uint32_t Mtu = 0;  // bytes an Ethernet frame carries past its header; 0 when unknown
  // IPv4 addresses first, then IPv6 ones, each in the kernel's order.
  std::vector<TIpAddress> Addresses;
};

// Any thread; no privilege needed.
TAdapterState ReadAdapterState(const std::string& name);

}  // namespace gander
