// What the kernel tells about a network interface through socket ioctls.
// Any socket of the interface's network namespace serves; none needs a
// privilege.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace gander {

// The ARPHRD_* type of the named interface; the error is an errno (ENODEV
// for an unknown name).
std::expected<int, int> InterfaceHardwareType(int socket, const std::string& name);

// The index of the named interface; the error is an errno (ENODEV for an
// unknown name).
std::expected<int, int> InterfaceIndex(int socket, const std::string& name);

// Capture records promise Ethernet frames: only Ethernet-type interfaces and
// loopback (which frames its packets with an Ethernet header) deliver them.
bool DeliversEthernetFrames(int hardwareType);

// The interface's current name; follows a rename, unlike a stored name.
std::expected<std::string, int> InterfaceName(int socket, int index);

// The index of the interface the packet socket is bound to, as the kernel
// keeps it: -1 once that interface went away (deleted, or moved to another
// network namespace), even when another one of that name comes. Costs one
// system call; the error is an errno.
std::expected<int, int> BoundInterfaceIndex(int packetSocket);

// The interface's MTU; the error is an errno.
std::expected<uint32_t, int> InterfaceMtu(int socket, const std::string& name);

// The link speed in bits per second as the kernel's ethtool interface knows
// it; 0 when it does not.
uint32_t LinkSpeed(int socket, const std::string& name);

// Megabits per second (ethtool's unit, SPEED_UNKNOWN for unknown) as bits per
// second in 32 bits: unknown is 0, and anything faster than 32 bits can hold
// reads as the largest 32-bit value rather than wrapping to a slow link.
uint32_t BitsPerSecond(uint32_t megabits);

}  // namespace gander
