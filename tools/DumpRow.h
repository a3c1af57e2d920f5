// The text of one frame as ganderdump prints it: the window's three columns
// (source, destination, EtherType) separated by one space, and a newline.
#pragma once

#include <array>
#include <cstddef>

#include "component/Gander.h"

// "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806\n"
inline constexpr size_t DumpRowLength = 13 + 1 + 13 + 1 + 4 + 1;
using TDumpRow = std::array<char, DumpRowLength>;

// Writes into a caller's fixed buffer, so a frame costs no allocation. The
// addresses read exactly as MacAddrToStr gives them; the EtherType is the
// header's big-endian bytes as 4 uppercase hex digits.
void FormatDumpRow(const ETHERNET_HDR& header, TDumpRow& row);
