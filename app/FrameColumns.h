// The list's columns, as both windows (Qt's and the Win32 one) show them:
// their titles, widths and each row's text from the frame's stored header
// bytes (the texts themselves are component/FrameText.h's, which ganderdump
// shares).
//
// Standard C++ only; no state. Any thread.
#pragma once

#include <span>
#include <string_view>

#include "app/FrameRowStore.h"
#include "component/FrameText.h"

namespace gander {

enum TFrameColumn { ColumnSource, ColumnDestination, ColumnProtocol, ColumnCount };

inline constexpr std::string_view FrameColumnTitles[ColumnCount] = {"Source", "Destination",
                                                                    "Protocol"};
// In pixels, as the form was designed.
inline constexpr int FrameColumnWidths[ColumnCount] = {100, 100, 50};

// The longest text of a column: an address.
inline constexpr size_t FrameColumnTextLength = MacAddrTextLength;

// The text of one column for a row, written into buffer; empty for a column
// that is none of the three.
std::string_view FrameColumnText(const TFrameHeaderBytes& row, int column,
                                 std::span<char, FrameColumnTextLength> buffer);

}  // namespace gander
