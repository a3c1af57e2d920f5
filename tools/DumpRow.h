// The text of one frame as ganderdump prints it: the window's row text
// (component/FrameText.h) and a newline.
#pragma once

#include <array>
#include <cstddef>

#include "component/FrameText.h"

namespace gander {

// "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806\n"
inline constexpr size_t DumpRowLength = FrameRowTextLength + 1;
using TDumpRow = std::array<char, DumpRowLength>;

// Writes into a caller's fixed buffer, so a frame costs no allocation.
void FormatDumpRow(const ETHERNET_HDR& header, TDumpRow& row);

}  // namespace gander
