// The adapter name list PacketGetAdapterNames hands out: the machine's
// Ethernet-type and loopback interfaces, as 16-bit text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gander {

// Names of the interfaces that deliver Ethernet frames, in interface-index
// order. Needs no privilege. The error is an errno.
std::expected<std::vector<std::string>, int> CaptureInterfaceNames();

// UTF-16 for an interface name. The kernel takes any bytes in a name, not
// only UTF-8: UTF-8 sequences become their code points, and every other
// byte b (from 0x80 up) becomes the lone low surrogate U+DC00 + b, which no
// UTF-8 text yields. The capture layer turns such a surrogate back into its
// byte, so every name comes back unchanged and no two names meet.
std::u16string Utf16FromName(std::string_view name);

// Writes the names into buffer, which holds size 16-bit units: each name
// followed by a NUL, then one more NUL (an empty list is two NULs). When the
// list does not fit, writes the whole names that fit, still terminated,
// never touching a unit at or past size, and returns false. Either way size
// becomes the number of units the whole list takes.
bool WriteAdapterNames(std::span<const std::u16string> names, char16_t* buffer, uint32_t& size);

}  // namespace gander
