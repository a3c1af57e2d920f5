// The texts of a captured frame exactly as the window shows them: source and
// destination address as "0A1B2C-3D4E5F", EtherType as "0806". The window's
// columns, its copied rows and ganderdump's output are all made here, so
// they cannot drift apart.
//
// The formatters write into a caller's fixed buffer of exactly the text's
// length (no terminating NUL) and allocate nothing, so they suit a loop over
// millions of frames. They read the header byte by byte: a header at any
// alignment is fine. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gander {

// The 14 bytes at the start of an Ethernet frame.
struct ETHERNET_HDR {
  uint8_t DestAddr[6];
  uint8_t SrcAddr[6];
  uint16_t EtherType;  // network byte order
};
using PETHERNET_HDR = const ETHERNET_HDR*;

// "0A1B2C-3D4E5F"
inline constexpr size_t MacAddrTextLength = 13;
// "0806"
inline constexpr size_t EtherTypeTextLength = 4;
// "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806": source, destination, EtherType, one
// space between them.
inline constexpr size_t FrameRowTextLength =
    MacAddrTextLength + 1 + MacAddrTextLength + 1 + EtherTypeTextLength;

// Two uppercase hex digits a byte, a hyphen after the third.
void FormatMacAddr(const uint8_t (&address)[6], std::span<char, MacAddrTextLength> text);
// The header's big-endian EtherType as 4 uppercase hex digits.
void FormatEtherType(const ETHERNET_HDR& header, std::span<char, EtherTypeTextLength> text);
// The whole row: source, destination, EtherType.
void FormatFrameRow(const ETHERNET_HDR& header, std::span<char, FrameRowTextLength> text);

// A row and its newline, as ganderdump prints it and the window copies
// rows: "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806\n".
inline constexpr size_t FrameLineLength = FrameRowTextLength + 1;
using TFrameLine = std::array<char, FrameLineLength>;
void FormatFrameLine(const ETHERNET_HDR& header, TFrameLine& line);

// FormatMacAddr's text as a string, for callers that want one.
std::string MacAddrToStr(const uint8_t (&address)[6]);

}  // namespace gander
