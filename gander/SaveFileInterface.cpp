// DescribeInterface (declared in gander/SaveFileWriter.h): what the system
// says of an interface, for a pcapng file's interface description.
#include <algorithm>
#include <array>
#include <string>

#include "gander/SaveFileWriter.h"
#include "platform/AdapterState.h"

namespace gander {

namespace {

// The IPv4 mask of a prefix length, as a pcapng file states it.
std::array<uint8_t, 4> MaskOf(uint8_t prefixLength) {
  std::array<uint8_t, 4> mask{};
  for (size_t i = 0; i < mask.size(); ++i) {
    const int bits = std::clamp(prefixLength - static_cast<int>(8 * i), 0, 8);
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
  }
  return mask;
}

}  // namespace

TSaveFileInterface DescribeInterface(const std::string& name) {
  TSaveFileInterface interface { .Name = name };
  const TAdapterState state = ReadAdapterState(name);
  // Loopback's address is all zeros: it has none worth saying.
  if (std::ranges::any_of(state.Mac, [](uint8_t byte) { return byte != 0; })) {
    interface.Mac = state.Mac;
  }
  for (const TIpAddress& address : state.Addresses) {
    if (address.IPv6) {
      interface.IPv6.push_back({.Address = address.Bytes, .PrefixLength = address.PrefixLength});
    } else {
      TSaveFileInterface::TIPv4 ipv4{.Mask = MaskOf(address.PrefixLength)};
      std::copy_n(address.Bytes.begin(), ipv4.Address.size(), ipv4.Address.begin());
      interface.IPv4.push_back(ipv4);
    }
  }
  return interface;
}

}  // namespace gander
