#include "platform/AdapterState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "base/FileDescriptor.h"

namespace gander {

namespace {

// The system's address structures are read by copy: the list holds them as
// plain sockaddr, not aligned for the longer kinds.
template <class TAddress>
TAddress Copied(const sockaddr* address) {
  TAddress copy;
  std::memcpy(&copy, address, sizeof copy);
  return copy;
}

uint8_t PrefixLength(std::span<const uint8_t> mask) {
  int bits = 0;
  for (const uint8_t byte : mask) {
    bits += std::popcount(byte);
  }
  return static_cast<uint8_t>(bits);
}

// The entry's address, when it is an IP address with a mask.
bool AddressOf(const ifaddrs& entry, TIpAddress& address) {
  if (entry.ifa_addr == nullptr || entry.ifa_netmask == nullptr) {
    return false;
  }
  if (entry.ifa_addr->sa_family == AF_INET) {
    const in_addr ip = Copied<sockaddr_in>(entry.ifa_addr).sin_addr;
    const in_addr mask = Copied<sockaddr_in>(entry.ifa_netmask).sin_addr;
    std::memcpy(address.Bytes.data(), &ip, sizeof ip);
    address.PrefixLength = PrefixLength(std::bit_cast<std::array<uint8_t, 4>>(mask));
    return true;
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const in6_addr ip = Copied<sockaddr_in6>(entry.ifa_addr).sin6_addr;
    const in6_addr mask = Copied<sockaddr_in6>(entry.ifa_netmask).sin6_addr;
    address.IPv6 = true;
    std::memcpy(address.Bytes.data(), ip.s6_addr, sizeof ip.s6_addr);
    address.PrefixLength = PrefixLength(mask.s6_addr);
    return true;
  }
  return false;
}

// The IP addresses of the interface, IPv4 first; none when the list cannot
// be had.
std::vector<TIpAddress> ReadAddresses(const std::string& name) {
  std::vector<TIpAddress> addresses;
  ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0) {
    return addresses;
  }
  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    TIpAddress address;
    if (entry->ifa_name != nullptr && name == entry->ifa_name && AddressOf(*entry, address)) {
      addresses.push_back(address);
    }
  }
  freeifaddrs(entries);
  std::ranges::stable_partition(addresses, [](const TIpAddress& a) { return !a.IPv6; });
  return addresses;
}

}  // namespace

// The kernel's view of one interface, through an ordinary datagram socket
// (no privilege needed).
TAdapterState ReadAdapterState(const std::string& name) {
  const TFileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  TAdapterState adapter;
  adapter.Index = if_nametoindex(name.c_str());
  ifreq request{};
  if (name.size() >= sizeof request.ifr_name) {
    return adapter;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  if (ioctl(socket.Get(), SIOCGIFFLAGS, &request) == 0) {
    const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
    adapter.Up = (flags & IFF_UP) != 0;
    adapter.Running = (flags & IFF_RUNNING) != 0;
    adapter.Loopback = (flags & IFF_LOOPBACK) != 0;
  }
  if (ioctl(socket.Get(), SIOCGIFHWADDR, &request) == 0) {
    const int type = request.ifr_hwaddr.sa_family;
    adapter.Ethernet = type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK;
    if (type == ARPHRD_ETHER) {
      std::memcpy(adapter.Mac.data(), request.ifr_hwaddr.sa_data, adapter.Mac.size());
    }
  }
  if (ioctl(socket.Get(), SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) {
    adapter.Mtu = static_cast<uint32_t>(request.ifr_mtu);
  }
  adapter.Addresses = ReadAddresses(name);
  return adapter;
}

}  // namespace gander
