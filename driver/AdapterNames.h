// The adapter name list PacketGetAdapterNames hands out: the machine's
// Ethernet-type and loopback interfaces, as 16-bit text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Names of the interfaces that deliver Ethernet frames, in interface-index
// order. Needs no privilege. The error is an errno.
std::expected<std::vector<std::string>, int> CaptureInterfaceNames();

// UTF-16 for a UTF-8 name; nullopt when the bytes are not UTF-8 (such a name
// could not come back through the capture layer's conversion unchanged).
std::optional<std::u16string> Utf16FromUtf8(std::string_view text);

// Writes the names into buffer, which holds size 16-bit units: each name
// followed by a NUL, then one more NUL (an empty list is two NULs). When the
// list does not fit, writes the whole names that fit, still terminated,
// never touching a unit at or past size, and returns false. Either way size
// becomes the number of units the whole list takes.
bool WriteAdapterNames(std::span<const std::u16string> names, char16_t* buffer, uint32_t& size);
