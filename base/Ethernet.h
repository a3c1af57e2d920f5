// The layout of an Ethernet frame's start, as every layer that looks into a
// frame reads it: two addresses, then the EtherType, or a VLAN tag whose
// protocol identifier stands where the EtherType would.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <cstdint>

namespace gander {

inline constexpr uint32_t EthernetAddressLength = 6;
// Destination, then source address: the EtherType, or a VLAN tag, starts
// right after them.
inline constexpr uint32_t EthernetTypeOffset = 2 * EthernetAddressLength;
// The addresses and the EtherType: a shorter frame has no whole header.
inline constexpr uint32_t EthernetHeaderLength = EthernetTypeOffset + 2;

// A VLAN tag, right after the addresses: its protocol identifier (TPID),
// then the tag control information, 2 bytes each.
inline constexpr uint32_t VlanTagLength = 4;
inline constexpr uint16_t VlanTpid = 0x8100;         // 802.1Q
inline constexpr uint16_t ServiceVlanTpid = 0x88a8;  // 802.1ad, the outer tag of two

}  // namespace gander
