// DescribeInterface (declared in gander/SaveFileWriter.h): what the system
// says of an interface, for a pcapng file's interface description.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "gander/SaveFileWriter.h"

namespace gander {

namespace {

// The system's address structures are read by copy: the list holds them
// as plain sockaddr.
template <class TAddress>
TAddress Copied(const sockaddr* address) {
  TAddress copy;
  std::memcpy(&copy, address, sizeof copy);
  return copy;
}

uint8_t PrefixLength(const sockaddr_in6& mask) {
  int bits = 0;
  for (const uint8_t byte : mask.sin6_addr.s6_addr) {
    bits += std::popcount(byte);
  }
  return static_cast<uint8_t>(bits);
}

void AddAddress(const ifaddrs& entry, TSaveFileInterface& interface) {
  const int family = entry.ifa_addr->sa_family;
  if (family == AF_PACKET) {
    const auto link = Copied<sockaddr_ll>(entry.ifa_addr);
    // Loopback's address is all zeros: it has none worth saying.
    if (link.sll_halen == 6 && std::ranges::any_of(link.sll_addr, link.sll_addr + 6,
                                                   [](uint8_t byte) { return byte != 0; })) {
      interface.Mac.emplace();
      std::copy(link.sll_addr, link.sll_addr + 6, interface.Mac->begin());
    }
  } else if (family == AF_INET && entry.ifa_netmask != nullptr) {
    interface.IPv4.push_back({.Address = std::bit_cast<std::array<uint8_t, 4>>(
                                  Copied<sockaddr_in>(entry.ifa_addr).sin_addr),
                              .Mask = std::bit_cast<std::array<uint8_t, 4>>(
                                  Copied<sockaddr_in>(entry.ifa_netmask).sin_addr)});
  } else if (family == AF_INET6 && entry.ifa_netmask != nullptr) {
    interface.IPv6.push_back(
        {.Address =
             std::bit_cast<std::array<uint8_t, 16>>(Copied<sockaddr_in6>(entry.ifa_addr).sin6_addr),
         .PrefixLength = PrefixLength(Copied<sockaddr_in6>(entry.ifa_netmask))});
  }
}

}  // namespace

TSaveFileInterface DescribeInterface(const std::string& name) {
  TSaveFileInterface interface { .Name = name };
  ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0) {
    return interface;
  }
  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_name != nullptr && name == entry->ifa_name) {
      AddAddress(*entry, interface);
    }
  }
  freeifaddrs(entries);
  return interface;
}

}  // namespace gander
